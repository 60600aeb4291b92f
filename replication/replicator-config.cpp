/*
 * Keeps the settings and the changing state of one replicator and hands out copies or shared
 * pointers to const records. Most shared fields are guarded by one mutex; the role and the two
 * request flags are atomic and can be read without it. SetEnabled moves the replication state and
 * raises a flag that StateChangeRequired later takes. An error stored with SetNodeMessage can
 * empty the address list of the node being dialled and drop the cached next node, so that the
 * following one is built without addresses.
 */
#include "replication/replicator-config.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/errc-categories.h"
#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"
#include "common/text.h"
#include "events/coordinator-client.h"
#include "transport/throttling.h"

namespace vyr {
namespace {

// Codes above this, such as DataLossDetected, are still replicator errors but have no prepared
// message.
constexpr int kLastPredefinedMessage = 11;
// The only node message key whose error can wipe addresses; the constructor fills keys 0 and 1.
constexpr int kNextNodeErrorKey = 2;

// Uses the code's number as the key, so message 7 carries replicator code 7.
std::map<int, Message> BuildPredefinedMessages() {
    std::map<int, Message> messages;
    for (int k = 1; k <= kLastPredefinedMessage; ++k) {
        messages.emplace(
            k, Message::FromErrorCode(make_error_code(static_cast<errc::ReplicatorErrc>(k)), 2));
    }
    return messages;
}

// The maps answer a missing key with the same exception whoever asks.
const Message& At(const std::map<int, Message>& messages, int key) {
    // The reference returned points into the map. NodeMessage therefore copies the message while
    // it holds the lock, since a later SetNodeMessage may replace the entry.
    const auto found = messages.find(key);
    if (found == messages.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

}  // namespace

std::string_view ReplicationStateText(ReplicationState state) noexcept {
    switch (state) {
        case ReplicationState::DISABLED:
            return "DISABLED";
        case ReplicationState::ENABLED:
            return "ENABLED";
        case ReplicationState::DISABLING:
            return "DISABLING";
        case ReplicationState::ENABLING:
            return "ENABLING";
    }
    // Reached only by a value that is none of the enumerators, for example one made by a cast.
    return "UNKNOWN";
}

// The members build on each other: the logger is tagged with mName because the parameter has been
// moved from, the state needs that logger, and the throttling paces by the state's limit. They
// must be declared in this order. An empty hostAddresses falls back to GetHostAddresses.
ReplicatorConfig::ReplicatorConfig(std::string replicationId,
                                   const std::shared_ptr<LoggerFrontendBase>& logger,
                                   HostAddresses hostAddresses)
    : mName(std::move(replicationId)),
      mLogger(MakeTaggedLoggerFrontend(logger, mName)),
      mHostAddresses(hostAddresses ? std::move(hostAddresses)
                                   : HostAddresses(&ReplicatorConfig::GetHostAddresses)),
      mMutex(std::make_shared<std::mutex>()),
      mState(std::make_shared<ProxyReplicatorState>(mLogger)),
      mThrottling(std::make_shared<vyr::Throttling>(1000, mState->PacingLimit())),
      mLastError(4, std::generic_category()),
      mPredefinedMessages(BuildPredefinedMessages()) {
    mNodeMessages.emplace(0, At(mPredefinedMessages, 2));
    mNodeMessages.emplace(1, Message::FromErrorCode(std::error_code(0, std::system_category()), 0));
}

ReplicatorConfig::~ReplicatorConfig() = default;

// The source role is tested first and wins when both are set. If its record is absent the result
// is empty; the target's name is not tried.
std::string ReplicatorConfig::ProxyName() const {
    std::lock_guard lock(*mMutex);
    const std::uint8_t role = mRole.load();
    if ((role & ReplicatorRole::SourceProxy) != 0) {
        return mSourceProxy ? mSourceProxy->name : std::string();
    }
    if ((role & ReplicatorRole::TargetProxy) != 0) {
        return mTargetProxy ? mTargetProxy->name : std::string();
    }
    return {};
}

std::string ReplicatorConfig::ReplicationId() const {
    std::lock_guard lock(*mMutex);
    // Needs both the role and the record. A target record without the role bit does not change the
    // id that is reported.
    if ((mRole.load() & ReplicatorRole::TargetProxy) != 0 && mTargetProxy) {
        return mTargetProxy->replicationId;
    }
    return mName;
}

bool ReplicatorConfig::IsReplicatorError(const Message& message) const {
    // The empty test must come first, because the type is read from the message's header.
    if (message.Empty() || MessageHeader::Type(message) != protocol::ERROR_CODE) {
        return false;
    }
    const auto code = static_cast<std::error_code>(message);
    return &code.category() == &errc::GetReplicatorCategory();
}

Message ReplicatorConfig::PredefinedMessage(int key) const {
    return At(mPredefinedMessages, key);
}

// Takes the request as well as reporting it: after one call returns true, the next returns false
// until the flag is raised again. The strong exchange does not fail spuriously, so a pending
// request is not missed.
bool ReplicatorConfig::SwitchRequired() {
    std::uint8_t expected = 1;
    return mSwitchRequired.compare_exchange_strong(expected, 0);
}

// Works like SwitchRequired. SetEnabled raises this flag; SetReplicationState does not.
bool ReplicatorConfig::StateChangeRequired() {
    std::uint8_t expected = 1;
    return mStateChangeRequired.compare_exchange_strong(expected, 0);
}

// The caller may keep the record as a snapshot, because a wipe replaces the record and leaves the
// old object as it was.
std::shared_ptr<const SourceDaemonConfig> ReplicatorConfig::SourceDaemonConfiguration() const {
    return Get(mSourceDaemon);
}

std::shared_ptr<const SourceProxyConfig> ReplicatorConfig::SourceProxyConfiguration() const {
    return Get(mSourceProxy);
}

std::shared_ptr<const TargetProxyConfig> ReplicatorConfig::TargetProxyConfiguration() const {
    return Get(mTargetProxy);
}

std::uint32_t ReplicatorConfig::SourceProxyOption() const {
    std::lock_guard lock(*mMutex);
    return mSourceProxy ? mSourceProxy->option : 0;
}

void ReplicatorConfig::SetLastError(std::uint8_t k) {
    // Looked up before locking and assigning, so a selector without a message throws and leaves
    // the last error alone. 0 gives key 2, 1 gives key 4, and 5 gives key 12, which does not
    // exist.
    const auto code = static_cast<std::error_code>(PredefinedMessage(2 * k + 2));
    std::lock_guard lock(*mMutex);
    mLastError = code;
}

std::error_code ReplicatorConfig::LastError() const {
    return Get(mLastError);
}

void ReplicatorConfig::SetReplicationState(vyr::ReplicationState state) {
    std::lock_guard lock(*mMutex);
    ChangeReplicationState(state);
}

vyr::ReplicationState ReplicatorConfig::ReplicationState() const {
    return Get(mReplicationState);
}

bool ReplicatorConfig::ChangeReplicationState(vyr::ReplicationState next) {
    using S = vyr::ReplicationState;
    const S current = mReplicationState;
    // The four permitted steps form a ring; staying in the same state is not among them, so asking
    // for the current state is refused.
    const bool allowed = (current == S::DISABLED && next == S::ENABLING) ||
                         (current == S::ENABLING && next == S::ENABLED) ||
                         (current == S::ENABLED && next == S::DISABLING) ||
                         (current == S::DISABLING && next == S::DISABLED);
    // Written before the change, while the old state is still at hand, and for refused requests
    // too.
    mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::ReplicationState] %1%%2% -> %3%",
                       allowed ? "" : "Disallowed state change, ignoring it: ",
                       ReplicationStateText(current), ReplicationStateText(next));
    if (allowed) {
        mReplicationState = next;
    }
    return allowed;
}

// Asks only for the intermediate state, ENABLING or DISABLING; the final one is a separate step of
// the ring. Enabling while already ENABLED is therefore refused and raises no flag.
void ReplicatorConfig::SetEnabled(bool enable) {
    if (!ChangeReplicationState(enable ? vyr::ReplicationState::ENABLING
                                       : vyr::ReplicationState::DISABLING)) {
        return;
    }
    mLogger->LogFormat(kLogInfo, "[ReplicatorConfig::ReplicationState] %sabling replication",
                       enable ? "En" : "Dis");
    // Stored last, so whoever takes the flag finds the state already moved.
    mStateChangeRequired.store(1);
}

Message ReplicatorConfig::NodeMessage(int key) const {
    std::lock_guard lock(*mMutex);
    return At(mNodeMessages, key);
}

void ReplicatorConfig::SetNodeMessage(int key, Message message) {
    // Read before the message is moved into the map below.
    const auto code = static_cast<std::error_code>(message);
    std::lock_guard lock(*mMutex);
    mNodeMessages.insert_or_assign(key, std::move(message));
    const bool reset = key == kNextNodeErrorKey && mNextNode &&
                       (code == errc::ReplicatorErrc::ReplicationReset ||
                        code == errc::ReplicatorErrc::ConnectionIdChanged);
    if (!reset) {
        return;
    }
    // The reset empties the record that NextNode dials, chosen by the same role test, so that the
    // next node it builds has no addresses. The records are shared with readers: the reset goes
    // into a copy that replaces the record.
    const auto wipe = [](auto& record) {
        // The type is stripped of const and reference so that the copy can be changed; the rest of
        // the record, such as the connection id, carries over.
        auto copy = std::make_shared<std::remove_cvref_t<decltype(*record)>>(*record);
        copy->node.addresses.clear();
        record = std::move(copy);
    };
    const std::uint8_t role = mRole.load();
    // Stays null when the role's record is absent. The warning then says "no configuration", and
    // the cached node is dropped all the same.
    const char* which = nullptr;
    if ((role & ReplicatorRole::SourceDaemon) != 0) {
        if (mSourceDaemon) {
            wipe(mSourceDaemon);
            which = "SOURCE daemon";
        }
    } else if ((role & ReplicatorRole::TargetProxy) != 0) {
        if (mTargetProxy) {
            wipe(mTargetProxy);
            which = "TARGET proxy";
        }
    } else if (mSourceProxy) {
        wipe(mSourceProxy);
        which = "SOURCE proxy";
    }
    // Replication stalls until a new configuration arrives: say which node asked for it and why.
    mLogger->LogFormat(
        kLogWarning,
        "[ReplicatorConfig::Node] IP list has been reset for %1%: next node { %2% } sent "
        "\"%3%\" (%4% %5%)",
        which != nullptr ? which : "no configuration", JoinStrings(mNextNode->addresses, ","),
        code.message(), code.category().name(), code.value());
    // Must follow the warning, which still reads this node's addresses.
    mNextNode.reset();
}

// Without a source proxy the default applies, not zero.
std::uint64_t ReplicatorConfig::SourceProxyLimitA() const {
    std::lock_guard lock(*mMutex);
    return mSourceProxy ? mSourceProxy->limitA : DefaultLimit();
}

std::uint64_t ReplicatorConfig::SourceProxyLimitB() const {
    std::lock_guard lock(*mMutex);
    return mSourceProxy ? mSourceProxy->limitB : DefaultLimit();
}

// Each call makes new settings and a new client, so callers do not share one.
std::shared_ptr<events::CoordinatorClient> ReplicatorConfig::CreateCoordinatorClient(
    std::shared_ptr<events::ICoordinator> coordinator) const {
    auto settings = std::make_shared<events::CoordinatorClientSettings>(
        VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR, std::move(coordinator));
    return std::make_shared<events::CoordinatorClient>(std::move(settings));
}

}  // namespace vyr
