/*
 * Converts the contract enumerations to text and reads two of them, the restore point type and the
 * partition style, back. Names sit in arrays indexed by the enumeration's value, and there are two
 * policies for a value without a name. The traffic type and the first sync state write a
 * placeholder with the number, while the others throw std::out_of_range. A parser uses the same
 * array as its writer, so a written name reads back as the same value.
 */
#include "contracts/enumerations.h"

#include <array>
#include <ostream>

#include "contracts/enum-text.h"

namespace vyr {
namespace {

// The position is the value: "TECHNICAL" stands at 2 and parses to 2. A new name belongs at the
// position of its value, as moving an entry changes both what is written and what is read.
constexpr std::array<const char*, 3> kRestorePointTypeNames = {"CRASH_CONSISTENT", "APP_CONSISTENT",
                                                               "TECHNICAL"};
constexpr std::array<const char*, 2> kVyrNodeNames = {"DAEMON", "PROXY"};
constexpr std::array<const char*, 5> kVyrComponentNames = {
    "SOURCE_REPLICATOR", "TARGET_REPLICATOR", "MANAGEMENT_SERVER", "SOURCE_FILE_TRANSMITTER",
    "TARGET_FILE_TRANSMITTER"};
// Six names for the values 0 to 5; a new reason needs an entry here, or writing it throws.
constexpr std::array<const char*, 6> kRequireConfigReasonNames = {"NO_CONFIG",
                                                                  "CONNECTION_LOST",
                                                                  "CONNECTION_ESTABLISHED",
                                                                  "CONNECTION_ID_MISMATCH",
                                                                  "REMOTE_NODE_DISABLED",
                                                                  "ENCRYPTION_FAILED"};

// The fixed texts of a switch enumeration, with "Unknown(<n>)" for any other value.
template <std::size_t N>
std::ostream& WriteFixedText(std::ostream& stream, const std::array<const char*, N>& texts,
                             std::uint32_t value) {
    // The value is unsigned, so this single comparison covers the whole range. With three texts, 2
    // gives the last one and 3 gives "Unknown(3)".
    if (value < N) {
        return stream << texts[value];
    }
    return stream << "Unknown(" << value << ')';
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, TrafficType value) {
    // Kept inside the function because no parser reads this enumeration back.
    static constexpr std::array<const char*, 3> kTexts = {"CLEAN_TRAFFIC", "DIRTY_TRAFFIC",
                                                          "UNINITED_TRAFFIC"};
    return WriteFixedText(stream, kTexts, static_cast<std::uint32_t>(value));
}

// The fallback lets a state without a name be written, so a first sync event with state 5 still
// goes out.
std::ostream& operator<<(std::ostream& stream, FirstSyncState value) {
    static constexpr std::array<const char*, 3> kTexts = {"IN_PROGRESS", "SUCCEED", "FAILED"};
    return WriteFixedText(stream, kTexts, static_cast<std::uint32_t>(value));
}

std::ostream& operator<<(std::ostream& stream, RestorePointType value) {
    // The name is looked up before anything is inserted, so a value past the table throws and adds
    // nothing to the stream.
    return stream << contracts::TableName(kRestorePointTypeNames, value);
}

std::ostream& operator<<(std::ostream& stream, VyrNode value) {
    return stream << contracts::TableName(kVyrNodeNames, value);
}

std::ostream& operator<<(std::ostream& stream, VyrComponent value) {
    return stream << contracts::TableName(kVyrComponentNames, value);
}

std::ostream& operator<<(std::ostream& stream, RequireConfigReason value) {
    return stream << contracts::TableName(kRequireConfigReasonNames, value);
}

// The type name serves only the error message, as in "Unknown RestorePointType: DAILY". The result
// is one of the positions in the table, so the cast cannot give a value without a name.
RestorePointType ParseRestorePointType(std::string_view text) {
    return contracts::ParseTableEnum<RestorePointType>(text, kRestorePointTypeNames,
                                                       kRestorePointTypeName);
}

}  // namespace vyr

namespace VyrGuestContracts {
namespace {

// Shared by the writer and the parser of the partition style; the two tables after it serve
// writers only.
constexpr std::array<const char*, 3> kPartitionStyleNames = {"RAW", "MBR", "GPT"};
constexpr std::array<const char*, 2> kGuestOsTypeNames = {"Windows", "Linux"};
constexpr std::array<const char*, 3> kGuestFilterStatusNames = {"NOT_INSTALLED", "INSTALLED",
                                                                "ACTIVE"};

}  // namespace

std::ostream& operator<<(std::ostream& stream, PartitionStyle value) {
    return stream << vyr::contracts::TableName(kPartitionStyleNames, value);
}

std::ostream& operator<<(std::ostream& stream, GuestOsType value) {
    return stream << vyr::contracts::TableName(kGuestOsTypeNames, value);
}

std::ostream& operator<<(std::ostream& stream, GuestFilterStatus value) {
    return stream << vyr::contracts::TableName(kGuestFilterStatusNames, value);
}

// Matching is exact: "GPT" gives 2, "gpt" is unknown, and "GPT " with its trailing space is a bad
// cast.
PartitionStyle ParsePartitionStyle(std::string_view text) {
    return vyr::contracts::ParseTableEnum<PartitionStyle>(text, kPartitionStyleNames,
                                                          kPartitionStyleName);
}

}  // namespace VyrGuestContracts
