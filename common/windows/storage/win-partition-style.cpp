/*
 * Maps partition style texts to the system's numbers and back through one shared table, so both
 * directions agree.
 */
#include "common/windows/storage/win-partition-style.h"

#include <array>
#include <string>

#include "common/exception.h"

namespace vyr {
namespace {

struct StyleName {
    const char* name;
    std::int32_t value;
};

constexpr std::array<StyleName, 3> kStyleNames = {{
    {"MBR", WinPartitionStyle::MBR},
    {"GPT", WinPartitionStyle::GPT},
    {"RAW", WinPartitionStyle::RAW},
}};

}  // namespace

WinPartitionStyle WinPartitionStyle::FromString(std::string_view text) {
    for (const StyleName& row : kStyleNames) {
        if (text == row.name) {
            return WinPartitionStyle{row.value};
        }
    }
    // No row matched, as happens for "mbr" or an empty text.
    ThrowRuntimeException("Unknown partition style: " + std::string(text), VYR_HERE);
}

const char* WinPartitionStyle::ToString(WinPartitionStyle style) {
    for (const StyleName& row : kStyleNames) {
        if (style.value == row.value) {
            return row.name;
        }
    }
    // Unlike FromString, an unknown value such as 3 does not throw.
    return "RAW";
}

}  // namespace vyr
