#pragma once
// A GUID in its Windows binary layout (Data1..Data3 little-endian, Data4 as bytes) and its text
// form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (upper case when formatted; braces optional when
// parsed).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::host {

struct Guid {
    std::array<uint8_t, 16> bytes{};

    bool IsZero() const;
    // Upper-case text without braces.
    std::string ToString() const;
    // Accepts the text with or without braces, any case; std::nullopt for anything else.
    static std::optional<Guid> Parse(std::string_view text);
    // A random (version 4) GUID from the system's random source.
    static Guid Random();

    friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace vyr::host
