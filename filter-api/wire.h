#pragma once
// Little-endian loads and stores of the interface's integers. Records are read through these, never
// by casting a buffer, so that an unaligned or short buffer is never dereferenced as a structure.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyr::filter_api {

static_assert(std::endian::native == std::endian::little, "the interface's integers are little-endian");
static_assert(sizeof(size_t) == sizeof(uint64_t), "buffer lengths are 64-bit");

inline uint64_t LoadU64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t LoadU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreU64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

inline void StoreU32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Offset of element `index` in a record with a fixed part of `fixed` bytes and elements of `width`
// bytes. Callers only pass indexes below a count that a Check... function accepted.
constexpr size_t ElementOffset(size_t fixed, size_t width, uint64_t index) {
    return fixed + width * index;
}

}  // namespace vyr::filter_api
