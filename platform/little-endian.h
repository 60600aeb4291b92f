#pragma once
// Little-endian byte encodings shared by the platform's file and wire formats: fixed-width integers and
// UTF-16LE text (as Windows stores strings). Callers check lengths before loading.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::platform {

inline void StoreLe16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void StoreLe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint16_t LoadLe16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | in[1] << 8);
}

inline uint32_t LoadLe32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline uint64_t LoadLe64(const uint8_t* in) {
    return LoadLe32(in) | static_cast<uint64_t>(LoadLe32(in + 4)) << 32;
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    StoreLe32(out.data() + out.size() - 4, value);
}

inline void AppendLe64(std::vector<uint8_t>& out, uint64_t value) {
    out.resize(out.size() + 8);
    StoreLe64(out.data() + out.size() - 8, value);
}

// Appends text as UTF-16LE bytes (no terminator is added).
inline void AppendUtf16Le(std::vector<uint8_t>& out, std::u16string_view text) {
    out.reserve(out.size() + 2 * text.size());
    for (const char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

inline std::vector<uint8_t> Utf16LeBytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    AppendUtf16Le(out, text);
    return out;
}

// The UTF-16 units of bytes; an odd last byte is ignored.
inline std::u16string FromUtf16Le(std::span<const uint8_t> bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return text;
}

}  // namespace vyr::platform
