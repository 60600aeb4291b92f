#pragma once
// A dotted version number: major.minor[.build[.revision]].
#include <cstdint>
#include <optional>
#include <ostream>

namespace vyr {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::optional<std::uint32_t> build;
    std::optional<std::uint32_t> revision;

    // Writes the first `count` components joined by "."; a count of 0 or less writes nothing. Throws
    // RuntimeException "Invalid field format count" when a component asked for is absent or count > 4.
    void Format(std::ostream& stream, int count) const;

    friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace vyr
