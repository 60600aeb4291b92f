#pragma once
// The enumerations that management contracts and coordinator events carry. Values are the numbers
// the records hold; each has a stream output operator writing its text, which is also how logs
// print it. A value outside its list is written as "Unknown(<n>)" by TrafficType and
// FirstSyncState; the other output operators throw std::out_of_range "invalid array<T, N>
// subscript" for it.
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vyr {

enum class TrafficType : std::uint32_t {
    CLEAN_TRAFFIC = 0,
    DIRTY_TRAFFIC = 1,
    UNINITED_TRAFFIC = 2
};
enum class FirstSyncState : std::uint32_t { IN_PROGRESS = 0, SUCCEED = 1, FAILED = 2 };
enum class RestorePointType : std::uint32_t {
    CRASH_CONSISTENT = 0,
    APP_CONSISTENT = 1,
    TECHNICAL = 2
};
enum class VyrNode : std::uint32_t { DAEMON = 0, PROXY = 1 };
enum class VyrComponent : std::uint32_t {
    SOURCE_REPLICATOR = 0,
    TARGET_REPLICATOR = 1,
    MANAGEMENT_SERVER = 2,
    SOURCE_FILE_TRANSMITTER = 3,
    TARGET_FILE_TRANSMITTER = 4,
};
enum class RequireConfigReason : std::uint32_t {
    NO_CONFIG = 0,
    CONNECTION_LOST = 1,
    CONNECTION_ESTABLISHED = 2,
    CONNECTION_ID_MISMATCH = 3,
    REMOTE_NODE_DISABLED = 4,
    ENCRYPTION_FAILED = 5,
};

std::ostream& operator<<(std::ostream& stream, TrafficType value);
std::ostream& operator<<(std::ostream& stream, FirstSyncState value);
std::ostream& operator<<(std::ostream& stream, RestorePointType value);
std::ostream& operator<<(std::ostream& stream, VyrNode value);
std::ostream& operator<<(std::ostream& stream, VyrComponent value);
std::ostream& operator<<(std::ostream& stream, RequireConfigReason value);

inline constexpr std::string_view kRestorePointTypeName = "RestorePointType";

// "CRASH_CONSISTENT", "APP_CONSISTENT" or "TECHNICAL" exactly. Throws std::runtime_error
// "Unknown RestorePointType: <word>" for another word and boost::bad_lexical_cast when anything
// follows the name (a trailing blank included).
RestorePointType ParseRestorePointType(std::string_view text);

}  // namespace vyr

namespace VyrGuestContracts {

// The guest report's numbering, not the system's (which has MBR 0, GPT 1, RAW 2).
enum class PartitionStyle : std::uint32_t { RAW = 0, MBR = 1, GPT = 2 };
enum class GuestOsType : std::uint32_t { Windows = 0, Linux = 1 };
enum class GuestFilterStatus : std::uint32_t { NOT_INSTALLED = 0, INSTALLED = 1, ACTIVE = 2 };

std::ostream& operator<<(std::ostream& stream, PartitionStyle value);
std::ostream& operator<<(std::ostream& stream, GuestOsType value);
std::ostream& operator<<(std::ostream& stream, GuestFilterStatus value);

inline constexpr std::string_view kPartitionStyleName = "PartitionStyle";

// "RAW", "MBR" or "GPT" exactly; fails as vyr::ParseRestorePointType does, naming "PartitionStyle".
PartitionStyle ParsePartitionStyle(std::string_view text);

}  // namespace VyrGuestContracts
