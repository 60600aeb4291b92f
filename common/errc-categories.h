#pragma once
// The replication engine's error categories. Their codes travel between nodes as a category name and a
// value; the receiving side maps the name back to the same category object (FindErrorCategoryByName), so a
// received code compares equal to the local one. Equality compares category objects and values only.
#include <system_error>

namespace vyr::errc {

enum class ReplicatorErrc : int {
    SessionCompleted = 1,
    ReplicationStopped = 2,
    ReconnectInProgress = 3,
    ReplicationDisabled = 4,
    ReplicationEnabled = 5,
    ClientUnauthorized = 6,
    ConnectionIdChanged = 7,
    AnotherClientConnected = 8,
    DieResponseDropped = 9,
    AnotherNodeNotConfigured = 10,
    ReplicationReset = 11,
    TestFailoverInProgress = 12,
    DataLossDetected = 13,
};

enum class EncryptionErrc : int {
    NotEnabledOnCurrentNode = 1,
    NotRequestedByAnotherNode = 2,
    CannotDecrypt = 3,
};

enum class GateErrc : int {
    TargetNotRecognized = 1,
    GateError = 2,
};

// "replicator": messages of codes 1 to 13; any other value "replicator category: unknown message".
class ReplicatorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// "encryption": messages of codes 1 to 3; any other value "encryption category: unknown message".
class EncryptionCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// "gate": code 1 "Connection target is not recognized. No rule exists.", any other value "Gate error".
class GateCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const ReplicatorCategory& GetReplicatorCategory();
const EncryptionCategory& GetEncryptionCategory();
const GateCategory& GetGateCategory();

std::error_code make_error_code(ReplicatorErrc value) noexcept;
std::error_code make_error_code(EncryptionErrc value) noexcept;
std::error_code make_error_code(GateErrc value) noexcept;

}  // namespace vyr::errc

template <>
struct std::is_error_code_enum<vyr::errc::ReplicatorErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<vyr::errc::EncryptionErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<vyr::errc::GateErrc> : std::true_type {};
