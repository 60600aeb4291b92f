// The node configuration setters, the next node and the message that opens a transfer.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <set>
#include <utility>

#include "common/logging/logger-frontend.h"
#include "common/text.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-verifier.h"
#include "replication/replicator-config.h"
#include "transport/message-builders.h"
#include "transport/message-converter.h"
#include "transport/route-info.h"

namespace vyr {
namespace {

// Takes in new node configuration for three roles, works out what changed against the previous
// record, and uses the stored records to choose the next node and build the message that opens a
// transfer. Each setter updates the role bits, swaps its record in and passes a summary to
// ApplyChange, which may toggle replication, drop the cached node or raise the reconnect flag.
// NextNode and StartTransfer then read the same role bits and records under the same mutex. Call
// order matters: SourceDaemon and SourceProxy overwrite the role, while TargetProxy adds its bit
// to whatever is there.
std::string Join(const std::vector<std::string>& entries) {
    return JoinStrings(entries, ",");
}

std::string Join(const std::set<std::string>& entries) {
    return Join(std::vector<std::string>(entries.begin(), entries.end()));
}

// The trusted thumbprints of one side, when it has a verifier.
const BlobSet* VerifierSet(const std::shared_ptr<ITls>& tls,
                           std::shared_ptr<ITlsVerifier>& holder) {
    // The returned pointer refers into the verifier, so the caller must keep holder alive for as
    // long as it uses the set. Null means no TLS object or no verifier, which is distinct from a
    // verifier with an empty set.
    if (!tls) {
        return nullptr;
    }
    holder = tls->Verifier();
    return holder ? &holder->Fingerprints() : nullptr;
}

// A missing TLS object and a TLS object without a certificate give the same text, so a move
// between those two states does not count as a certificate change.
std::string CertificateText(const std::shared_ptr<ITls>& tls) {
    if (tls) {
        if (const auto certificate = tls->Certificate()) {
            return certificate->Thumbprint();
        }
    }
    return "<not set>";
}

bool SameBlobs(const BlobSet& a, const BlobSet& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Testing x alone against the end is enough because the sizes were found equal above. Each
    // pair is compared by length before content, so std::equal never reads past the shorter blob.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->size() != y->size() || !std::equal(x->data(), x->data() + x->size(), y->data())) {
            return false;
        }
    }
    return true;
}

}  // namespace

// What one setter found when it compared the new record with the old one.
struct ReplicatorConfig::Change {
    // A view, not a copy: the setters pass string literals, which outlive the call to ApplyChange.
    std::string_view tag;
    bool hadOld = false;
    bool oldEnabled = false;
    bool newEnabled = false;
    // Both pointers borrow from records that the setter keeps alive through its local shared
    // pointers. This one is null when hadOld is false, so it may be dereferenced only after that
    // flag has been checked.
    const NodeAddress* oldNode = nullptr;
    const NodeAddress* newNode = nullptr;
    std::shared_ptr<ITls> newOutgoingTls;
};

// Order is ignored but length counts: {A, B} equals {B, A}, while {A, A} differs from {A} because
// the sizes are compared before the sets are built.
bool ReplicatorConfig::AddressListsEqual(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Compares what the two objects contain, not their identity: a new ITls with the same certificate
// thumbprint and the same verifier fingerprints counts as unchanged, so reloading identical
// settings does not cause a reconnect.
bool ReplicatorConfig::TlsSettingsChanged(const std::shared_ptr<ITls>& current,
                                          const std::shared_ptr<ITls>& next) const {
    // These holders keep both verifiers alive while the raw set pointers below are compared and
    // logged.
    std::shared_ptr<ITlsVerifier> currentVerifier;
    std::shared_ptr<ITlsVerifier> nextVerifier;
    const BlobSet* currentSet = VerifierSet(current, currentVerifier);
    const BlobSet* nextSet = VerifierSet(next, nextVerifier);
    // Gaining or losing a verifier is a change in itself, even if its set is empty. The contents
    // are compared only when both sides have one.
    const bool verifiersChanged =
        (currentSet == nullptr) != (nextSet == nullptr) ||
        (currentSet != nullptr && nextSet != nullptr && !SameBlobs(*currentSet, *nextSet));
    if (verifiersChanged) {
        const auto text = [](const BlobSet* set) {
            return set ? JoinBlobsHex(*set) : std::string("<not set>");
        };
        mLogger->LogFormat(
            kLogInfo,
            "[ReplicatorConfig::TlsSettingsChanged] Old verifier thumbprint(s): %1%; new verifier "
            "thumbprint(s): %2%",
            text(currentSet), text(nextSet));
    }
    const std::string currentCertificate = CertificateText(current);
    const std::string nextCertificate = CertificateText(next);
    const bool certificateChanged = currentCertificate != nextCertificate;
    if (certificateChanged) {
        mLogger->LogFormat(kLogInfo,
                           "[ReplicatorConfig::TlsSettingsChanged] Old certificate thumbprint: "
                           "%1%, new certificate "
                           "thumbprint: %2%",
                           currentCertificate, nextCertificate);
    }
    return verifiersChanged || certificateChanged;
}

// Steps shared by the three setters once the record is stored; the caller holds the mutex.
void ReplicatorConfig::ApplyChange(const Change& change) {
    // With a first record there is nothing to compare and oldNode is null, so the function must
    // leave here. An enabled first record needs no action; a disabled one goes through DISABLING,
    // and DISABLED follows only if that first step succeeds.
    if (!change.hadOld) {
        if (!change.newEnabled) {
            if (ChangeReplicationState(vyr::ReplicationState::DISABLING)) {
                ChangeReplicationState(vyr::ReplicationState::DISABLED);
            }
        }
        return;
    }
    if (change.oldEnabled != change.newEnabled) {
        mLogger->LogFormat(kLogInfo, "%1% Enabled: %2% -> %3%", change.tag, change.oldEnabled,
                           change.newEnabled);
        SetEnabled(change.newEnabled);
    }
    const bool addressesEqual =
        AddressListsEqual(change.oldNode->addresses, change.newNode->addresses);
    if (!addressesEqual) {
        mLogger->LogFormat(kLogInfo, "%1% IP list has been changed: { %2% } -> { %3% }", change.tag,
                           Join(change.oldNode->addresses), Join(change.newNode->addresses));
    }
    // Filling in a list that was empty is not a reason to reconnect. For {} -> {A}, addressesEqual
    // is false and the cached node is dropped, but ipChanged stays false, so no switch is
    // scheduled unless the gate or TLS also changed.
    const bool ipChanged = !addressesEqual && !change.oldNode->addresses.empty();
    const bool gateEqual = change.oldNode->gateId == change.newNode->gateId;
    if (!gateEqual) {
        mLogger->LogFormat(kLogInfo, "%1% Gate ID has been changed: { %2% } -> { %3% }", change.tag,
                           change.oldNode->gateId, change.newNode->gateId);
    }
    // mOutgoingTls still has the previous value here because the setters assign it after
    // ApplyChange returns. Assigning it earlier would compare the new settings with themselves and
    // hide the change.
    const bool tlsChanged = TlsSettingsChanged(mOutgoingTls, change.newOutgoingTls);
    if (tlsChanged) {
        mLogger->LogFormat(kLogInfo, "%1% TLS settings has been changed", change.tag);
    }
    // Dropping the cache makes the following NextNode call build from the new record. A TLS change
    // alone keeps it, since the node holds no TLS settings.
    if (!(addressesEqual && gateEqual)) {
        mNextNode.reset();
    }
    // A reconnect is scheduled only if replication was enabled and stays enabled; a flip of the
    // flag has already been handled by SetEnabled above.
    if (change.newEnabled && change.oldEnabled == change.newEnabled &&
        (ipChanged || !gateEqual || tlsChanged)) {
        mSwitchRequired.exchange(1);
        // Taken from the old record, which has already been replaced in the member and is
        // reachable only through the pointer in change.
        mState->SetPreviousConnectionId(change.oldNode->connectionId);
        mLogger->LogFormat(kLogInfo, "%1% Scheduling reconnect", change.tag);
    }
}

void ReplicatorConfig::SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config) {
    std::lock_guard lock(*mMutex);
    mRole.store(ReplicatorRole::SourceDaemon);
    mMicrosnapshotFeatures |= MicrosnapshotFeature::TakeReadyMicrosnapshots;
    mLogger->LogFormat(
        kLogInfo, "[ReplicatorConfig::SourceDaemon] Current replicator now works as SOURCE daemon");
    // The exchange copies config into the member, so config remains usable below, while old keeps
    // the previous record alive for the pointer in change.
    const auto old = std::exchange(mSourceDaemon, config);
    Change change{
        "[ReplicatorConfig::SourceDaemon]", old != nullptr, old && old->enabled, config->enabled,
        old ? &old->node : nullptr,         &config->node,  config->outgoingTls};
    ApplyChange(change);
    mOutgoingTls = config->outgoingTls;
}

void ReplicatorConfig::SourceProxy(std::shared_ptr<const SourceProxyConfig> config) {
    // Resolving the host's addresses may block: done before the mutex is taken.
    const std::vector<std::string> stripped = StripPorts(config->node.addresses);
    mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::SourceProxy] New config IP list: { %1% }",
                       Join(stripped));
    // If this call throws, the role, records and TLS members are still untouched, because nothing
    // is stored until the mutex is taken further down.
    const std::set<std::string> host = mHostAddresses();
    mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::SourceProxy] Host IP list: { %1% }",
                       Join(host));
    std::vector<std::string> intersections;
    // The match is on exact text. With stripped {A, B} and host {B, C}, the intersection is {B},
    // and one match is enough to select the Local role.
    for (const auto& address : stripped) {
        if (host.count(address) != 0) {
            intersections.push_back(address);
        }
    }
    mLogger->LogFormat(kLogInfo,
                       "[ReplicatorConfig::SourceProxy] IP lists have %1% intersections: { %2% }",
                       intersections.size(), Join(intersections));
    const std::uint8_t role =
        intersections.empty() ? ReplicatorRole::SourceProxy : ReplicatorRole::Local;

    std::lock_guard lock(*mMutex);
    mRole.store(role);
    mMicrosnapshotFeatures |= MicrosnapshotFeature::TakeReadyMicrosnapshots;
    mLogger->LogFormat(kLogInfo,
                       "[ReplicatorConfig::SourceProxy] Current replicator now works as %1% proxy",
                       (role & ReplicatorRole::TargetProxy) != 0 ? "SOURCE + TARGET" : "SOURCE");
    const auto old = std::exchange(mSourceProxy, config);
    Change change{
        "[ReplicatorConfig::SourceProxy]", old != nullptr, old && old->enabled, config->enabled,
        old ? &old->node : nullptr,        &config->node,  config->outgoingTls};
    ApplyChange(change);
    mIncomingTls = config->incomingTls;
    // When the role carries the TargetProxy bit, the outgoing settings belong to the TargetProxy
    // setter, so this record must not overwrite them.
    if ((role & ReplicatorRole::TargetProxy) == 0) {
        mOutgoingTls = config->outgoingTls;
    }
}

void ReplicatorConfig::TargetProxy(std::shared_ptr<const TargetProxyConfig> config) {
    std::lock_guard lock(*mMutex);
    // fetch_or returns the value from before the update, so the bit is added again to get the role
    // now in force. Earlier bits survive, which is how a SourceProxy role becomes the combined
    // one.
    const std::uint8_t role =
        mRole.fetch_or(ReplicatorRole::TargetProxy) | ReplicatorRole::TargetProxy;
    mLogger->LogFormat(kLogInfo,
                       "[ReplicatorConfig::TargetProxy] Current replicator now works as %1% proxy",
                       (role & ReplicatorRole::SourceProxy) != 0 ? "SOURCE + TARGET" : "TARGET");
    const auto old = std::exchange(mTargetProxy, config);
    Change change{
        "[ReplicatorConfig::TargetProxy]", old != nullptr, old && old->enabled, config->enabled,
        old ? &old->node : nullptr,        &config->node,  config->outgoingTls};
    ApplyChange(change);
    mIncomingTls = config->incomingTls;
    mOutgoingTls = config->outgoingTls;
}

// Writes mNextNode, so the caller must hold the mutex. The connection id is not copied into the
// node; StartTransfer reads it from the record instead.
std::shared_ptr<const Node> ReplicatorConfig::BuildNode(const NodeAddress& address) {
    auto node = std::make_shared<Node>();
    node->addresses = address.addresses;
    node->gateId = address.gateId;
    node->timeoutMs = address.connectTimeoutMs;
    node->reserved = address.nodeOption;
    mNextNode = node;
    return node;
}

std::shared_ptr<const Node> ReplicatorConfig::NextNode() {
    std::lock_guard lock(*mMutex);
    // The same node is returned until ApplyChange resets the cache. Callers that still hold an
    // older node keep a valid object, since the reset only releases this class's reference.
    if (mNextNode) {
        return mNextNode;
    }
    const std::uint8_t role = mRole.load();
    if ((role & ReplicatorRole::SourceDaemon) != 0) {
        mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::NextNode] Next node is source proxy");
        return mSourceDaemon ? BuildNode(mSourceDaemon->node) : nullptr;
    }
    const bool target = (role & ReplicatorRole::TargetProxy) != 0;
    mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::NextNode] Next node is target %1%",
                       target ? "daemon" : "proxy");
    if (target) {
        // A null result is not cached, so a later call succeeds once the record has been set.
        if (!mTargetProxy) {
            mLogger->LogFormat(
                kLogWarning,
                "[ReplicatorConfig::NextNode] Target proxy config for local mode is not set");
            return nullptr;
        }
        return BuildNode(mTargetProxy->node);
    }
    // Without a source proxy configuration there is nothing to dial.
    return mSourceProxy ? BuildNode(mSourceProxy->node) : nullptr;
}

// Only an exact match with PROTOCOL_VERSION_V12 selects the V12 messages; every other version gets
// the hello form. The TargetProxy bit is tested before SourceProxy, so a replicator with both
// roles opens the transfer as the target side.
Message ReplicatorConfig::StartTransfer(std::uint16_t version) {
    std::lock_guard lock(*mMutex);
    const bool v12 = version == PROTOCOL_VERSION_V12;
    const std::uint8_t role = mRole.load();
    // A role whose record has not arrived yet has nothing to say: NextNode gives no node to dial
    // either.
    const auto hello = [&](const std::string& first, const std::string& second) {
        mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::StartTransfer] TargetHello: %1%, %2%",
                           first, second);
    };
    if ((role & ReplicatorRole::TargetProxy) != 0) {
        if (!mTargetProxy) {
            return Message();
        }
        // The target side identifies itself by the id in its record, whereas the other branches
        // use mName. These references stay valid because the setters need the mutex held here
        // before they can replace the record.
        const std::string& replicationId = mTargetProxy->replicationId;
        const std::string& connectionId = mTargetProxy->node.connectionId;
        hello(replicationId, connectionId);
        Message message =
            v12 ? BuildV12TargetDaemonStartTransfer(ReplicationIdToUuid(mName), replicationId,
                                                    connectionId, replicationId)
                : BuildTargetHelloDaemonStartTransfer(replicationId, connectionId);
        mLogger->LogFormat(
            kLogInfo,
            "[ReplicatorConfig::StartTransfer] TargetDaemonStartTransfer: replicaPath: %1%",
            replicationId);
        return message;
    }
    if ((role & ReplicatorRole::SourceProxy) != 0) {
        if (!mSourceProxy) {
            return Message();
        }
        const std::string& connectionId = mSourceProxy->node.connectionId;
        hello(mName, connectionId);
        if (!v12) {
            return BuildTargetHello(mName, connectionId);
        }
        Message message =
            BuildV12TargetProxyStartTransfer(ReplicationIdToUuid(mName), mName, connectionId);
        mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::StartTransfer] TargetProxyStartTransfer");
        return message;
    }
    if ((role & ReplicatorRole::SourceDaemon) != 0) {
        if (!mSourceDaemon) {
            return Message();
        }
        const std::string& connectionId = mSourceDaemon->node.connectionId;
        hello(mName, connectionId);
        if (!v12) {
            return BuildTargetHello(mName, connectionId);
        }
        Message message =
            BuildV12SourceProxyStartTransfer(ReplicationIdToUuid(mName), mName, connectionId, 1, 2);
        mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::StartTransfer] SourceProxyStartTransfer");
        return message;
    }
    // Reached when none of the three role bits is set, for which the result is an empty message.
    return Message();
}

std::set<std::string> ReplicatorConfig::GetHostAddresses() {
    char name[1024] = {};
    // The buffer is zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it is cut short.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "gethostname");
    }
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    // This overload reports failure through error, which is turned into an exception below. The
    // call is synchronous, so the context never has to be run, but it can block on name lookup.
    const auto results = resolver.resolve(name, "", error);
    if (error) {
        throw boost::system::system_error(error, "resolve");
    }
    std::set<std::string> addresses;
    for (const auto& entry : results) {
        // The port is left out and repeated addresses collapse in the set, leaving plain address
        // text.
        addresses.insert(entry.endpoint().address().to_string());
    }
    return addresses;
}

}  // namespace vyr
