/*
 * Gives the three replication error categories their names and message texts, and builds
 * std::error_code values from their enums. The standard library calls the matching make_error_code
 * when an enum value is converted, and that function pairs the number with the one object its
 * getter returns. Category equality is by object address, so codes must be built through these
 * getters: a second object of the same class would make equal numbers compare unequal.
 */
#include "common/errc-categories.h"

#include <map>
#include <string>

namespace vyr::errc {
namespace {

using MessageMap = std::map<int, std::string>;

// Uses find so that an unlisted value neither throws nor adds an entry. The fallback must not be
// null, because a std::string is built from it.
std::string Lookup(const MessageMap& messages, int value, const char* unknown) {
    const auto it = messages.find(value);
    return it != messages.end() ? it->second : std::string(unknown);
}

}  // namespace

const char* ReplicatorCategory::name() const noexcept {
    return "replicator";
}

std::string ReplicatorCategory::message(int value) const {
    // Built once on the first call and only read afterwards, so concurrent callers need no lock.
    // The keys repeat the ReplicatorErrc values by hand; an enumerator added without an entry here
    // yields the unknown text.
    static const MessageMap kMessages = {
        {1, "Session is completed"},
        {2, "Replication stopped"},
        {3, "Reconnect is in progress"},
        {4, "Replication is disabled"},
        {5, "Replication is enabled"},
        {6, "Client unauthorized"},
        {7, "Connection id changed"},
        {8, "Another client connected"},
        {9, "DIE response dropped"},
        {10, "Another node is not configured"},
        {11, "Replication is reset"},
        {12, "Test Failover is in progress"},
        {13, "Replication data loss detected. Retransmission of missing data will be initiated"},
    };
    return Lookup(kMessages, value, "replicator category: unknown message");
}

const char* EncryptionCategory::name() const noexcept {
    return "encryption";
}

std::string EncryptionCategory::message(int value) const {
    static const MessageMap kMessages = {
        {1, "Another node has requested an encryption, but it is not enabled on current node"},
        {2, "Current node has an encryption enabled, but another node does not request it"},
        {3, "Cannot decrypt message, possible due mismatching keys"},
    };
    return Lookup(kMessages, value, "encryption category: unknown message");
}

const char* GateCategory::name() const noexcept {
    return "gate";
}

std::string GateCategory::message(int value) const {
    // GateErrc::GateError (2) has no branch of its own: it shares the fallback text with 0 and
    // unlisted values.
    return value == 1 ? "Connection target is not recognized. No rule exists." : "Gate error";
}

const ReplicatorCategory& GetReplicatorCategory() {
    // A function-local static is created on first use, so the getter also works during static
    // initialisation of other files.
    static const ReplicatorCategory category;
    return category;
}

const EncryptionCategory& GetEncryptionCategory() {
    static const EncryptionCategory category;
    return category;
}

const GateCategory& GetGateCategory() {
    static const GateCategory category;
    return category;
}

std::error_code make_error_code(ReplicatorErrc value) noexcept {
    return {static_cast<int>(value), GetReplicatorCategory()};
}

std::error_code make_error_code(EncryptionErrc value) noexcept {
    return {static_cast<int>(value), GetEncryptionCategory()};
}

std::error_code make_error_code(GateErrc value) noexcept {
    return {static_cast<int>(value), GetGateCategory()};
}

}  // namespace vyr::errc
