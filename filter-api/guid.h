#pragma once
// The standard 16-byte GUID layout as records carry it.
#include <cstdint>
#include <cstring>

namespace vyr::filter_api {

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace vyr::filter_api
