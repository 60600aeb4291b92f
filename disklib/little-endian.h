/*
 * Converts integers to and from bytes by shifting, lowest byte first, so the result does not
 * depend on the host's byte order.
 */
#pragma once
// Little-endian stores and loads of on-disk integer fields.
#include <cstddef>
#include <cstdint>

namespace vyr::disklib {

template <typename T>
inline void StoreLe(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
inline T LoadLe(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widened before the shift, because a promoted int cannot be shifted by 32 or more.
        value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace vyr::disklib
