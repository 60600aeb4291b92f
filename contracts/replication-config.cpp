#include "contracts/replication-config.h"

#include <array>
#include <ostream>

#include "contracts/enum-text.h"

namespace VyrGuestContracts {
namespace {

constexpr std::array<const char*, 2> kDigestPolicyNames = {"DISABLE", "USE_ON_MAPPING"};

}  // namespace

std::ostream& operator<<(std::ostream& stream, ReplicationConfig::DigestPolicy value) {
    return stream << vyr::contracts::TableName(kDigestPolicyNames, value);
}

ReplicationConfig::DigestPolicy ParseDigestPolicy(std::string_view text) {
    return vyr::contracts::ParseTableEnum<ReplicationConfig::DigestPolicy>(text, kDigestPolicyNames,
                                                                           kDigestPolicyName);
}

}  // namespace VyrGuestContracts
