/*
 * Writes the leading components of a version, checking the whole request first so that a refused
 * one leaves the stream untouched.
 */
#include "common/version.h"

#include "common/exception.h"

namespace vyr {

void Version::Format(std::ostream& stream, int count) const {
    if (count > 4) {
        ThrowRuntimeException("Invalid field format count", VYR_HERE);
    }
    if (count >= 3 && !build) {
        ThrowRuntimeException("Invalid field format count", VYR_HERE);
    }
    if (count == 4 && !revision) {
        ThrowRuntimeException("Invalid field format count", VYR_HERE);
    }
    // Zeros from value_or are never written: the checks above reject counts that reach an absent
    // field.
    const std::uint32_t parts[] = {major, minor, build.value_or(0), revision.value_or(0)};
    for (int i = 0; i < count; ++i) {
        if (i != 0) {
            stream << '.';
        }
        stream << parts[i];
    }
}

}  // namespace vyr
