/*
 * Builds and takes apart integers one byte at a time with shifts, so the result does not depend on
 * the machine's own byte order. No length is passed or checked: the buffer must hold sizeof(T)
 * bytes.
 */
#pragma once
// Little- and big-endian loads and stores on byte buffers (no alignment required).
#include <cstddef>
#include <cstdint>

namespace vyr::host {

template <typename T>
T LoadLe(const std::byte* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(std::to_integer<uint8_t>(p[i])) << (8 * i));
    }
    return value;
}

template <typename T>
void StoreLe(std::byte* p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::byte>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T LoadBe(const std::byte* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Earlier bytes move up as each new one enters: 12 34 read as uint16_t gives 0x12, then
        // 0x1234.
        value =
            static_cast<T>((static_cast<uint64_t>(value) << 8) | std::to_integer<uint8_t>(p[i]));
    }
    return value;
}

template <typename T>
void StoreBe(std::byte* p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        p[sizeof(T) - 1 - i] = static_cast<std::byte>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

}  // namespace vyr::host
