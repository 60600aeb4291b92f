/*
 * Tracks how far one replicator has come, as words in time-stamped cells, and takes the decisions
 * that depend on them. Connects, BYEs and disconnects reported from either side go through
 * SetStreamState and SetFlag, which log and store only real changes. StartTransfer,
 * CanPassFilterStartSending, StartTransceiver and FilterDie then read those states, flags and BYE
 * times under mMutex. That mutex is not recursive, so the two setters take no lock and count on
 * the caller holding it. MetricsView hands the same cells to a metrics tree, which reads them
 * without the mutex.
 */
#include "replication/replicator-state.h"

#include <utility>

#include "common/logging/logger-frontend.h"
#include "common/timezone.h"
#include "metrics/registry.h"
#include "replication/time-value-groups.h"
#include "transport/message-bodies.h"
#include "transport/throttling.h"

namespace vyr {
namespace {

// The cells hold 64-bit words and a scoped enum has no implicit conversion, so states are widened
// here before they are compared or stored.
constexpr std::uint64_t State(StreamState state) {
    return static_cast<std::uint64_t>(state);
}

// "<not set>" for a BYE time that was never recorded.
std::string ByeTimeText(const std::shared_ptr<const Datetime>& time) {
    // The pointer is null until a TargetBye for that side, and again after the side has
    // disconnected.
    return time ? TimestampToString(*time, true) : std::string("<not set>");
}

// The "disconnect" entry: keeps the counter alive for as long as the tree holds the group.
class DisconnectGroup final : public metrics::Group {
public:
    // mGroup has to be built from *mCounter, not *counter: the parameter has been moved from by
    // then and is null.
    explicit DisconnectGroup(std::shared_ptr<StateValueT<std::uint64_t>> counter)
        : mCounter(std::move(counter)), mGroup(*mCounter, "in", "updated", "count") {}
    bool forEachChild(metrics::Visitor& visitor) override { return mGroup.forEachChild(visitor); }

private:
    // Must stay declared before mGroup. Members are initialised in declaration order, so with the
    // two swapped mGroup would be built through a pointer that is not yet set.
    const std::shared_ptr<StateValueT<std::uint64_t>> mCounter;
    metrics::OptionalGroup<StateValueT<std::uint64_t>&, metrics::TimeValueGroup<std::uint64_t>>
        mGroup;
};

// The group gets the shared cell and not its current number, so packets recorded after the view
// was built can still show up in it.
std::shared_ptr<metrics::Node> PacketGroup(const std::shared_ptr<TimeValue<std::uint64_t>>& cell) {
    return std::make_shared<metrics::TimeValueGroup<std::uint64_t>>(cell, "updated", "packet");
}

std::shared_ptr<metrics::Node> InOutGroup(const InOutTimeValues& pair) {
    return metrics::ImmutableGroup::Create(
        {{"in", PacketGroup(pair.in)}, {"out", PacketGroup(pair.out)}});
}

}  // namespace

// Takes the raw word because that is what a cell yields. The case numbers have to follow the
// values of StreamState, as nothing ties the two together at compile time.
std::string_view StreamStateText(std::uint64_t state) noexcept {
    switch (state) {
        case 0:
            return "OFFLINE";
        case 1:
            return "CONNECTING";
        case 2:
            return "ONLINE";
        case 3:
            return "BYE";
        case 4:
            return "DIE";
        default:
            return "UNKNOWN";
    }
}

// The same step of either stream has the same text, so the log needs the hex value beside it to
// tell 0x2 from 0x20. A whole flags word must be masked to one stream first: 0x102 gives UNKNOWN,
// while its traffic part 0x2 gives NEW_CONNECTION.
std::string_view TransferFlagText(std::uint64_t flag) noexcept {
    switch (flag) {
        case 0x1:
        case 0x10:
            return "OFFLINE";
        case 0x2:
        case 0x20:
            return "NEW_CONNECTION";
        case 0x4:
        case 0x40:
            return "TARGET_START_TRANSFER_PASSED";
        case 0x8:
        case 0x80:
            return "FILTER_START_SENDING_PASSED";
        case 0x100:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}

// The numbers mirror ReconnectDecision, which StartTransceiver casts to an integer before asking
// for the text; a new decision needs a case here too.
std::string_view ReconnectDecisionText(std::uint32_t decision) noexcept {
    switch (decision) {
        case 0:
            return "skipping reconnect";
        case 1:
            return "reconnecting now";
        case 2:
            return "disconnecting client";
        default:
            return "UNKNOWN";
    }
}

ProxyReplicatorState::ProxyReplicatorState(std::shared_ptr<LoggerFrontendBase> logger)
    : mLogger(std::move(logger)), mPacingLimit(std::make_shared<ThrottlingLimit>()) {
    // Read once so that both initial values carry the same time stamp.
    const Datetime now = Datetime::Now();
    // Gives the word a defined marker before the first message, so that TargetSetMarker has an old
    // value to compare with and to print.
    mLastMarker.cell->Store(now,
                            Marker::Make(static_cast<std::uint8_t>(Traffic::UNINITED_TRAFFIC), 0));
    // The word starts as 0x101: traffic offline, command stream disabled. The disabled bit is set
    // here only, and the first command flag to be set removes it.
    mFlags.cell->Store(now, TransferFlag::Initial);
}

// Moves one stream to a new step and leaves the other stream's bits alone. From 0x101, setting 0x2
// gives old = 0x1, base = 0x100 and a stored word of 0x102; setting 0x20 after that drops 0x100
// and gives 0x22. Pass a single flag, since the bits given replace the whole part of that stream.
void ProxyReplicatorState::SetFlag(std::uint64_t flag) {
    const std::uint64_t flags = mFlags.cell->Load().value;
    // A repeated report neither logs nor stores.
    if ((flags & flag) == flag) {
        return;
    }
    std::uint64_t old = 0;
    std::uint64_t base = flags;
    // True when the flag lies wholly within the traffic bits. old keeps that stream's former step
    // for the log, and base keeps the other stream's bits for the new word.
    if ((flag & TransferFlag::TrafficBits) == flag) {
        old = flags & ~TransferFlag::CommandBits;
        base = flags & ~TransferFlag::TrafficBits;
    } else {
        old = flags & ~TransferFlag::TrafficBits;
        base = flags & ~TransferFlag::CommandBits;
    }
    mFlags.cell->Store(base | flag);
    mLogger->LogFormat(kLogInfo,
                       "[ReplicatorState::CanPassFilterStartSending] %1% -> %2% (%3$#x -> %4$#x)",
                       TransferFlagText(old), TransferFlagText(flag), old, flag);
}

// The caller must hold mMutex: the load, the comparison and the store are separate steps, and
// another change between them would be overwritten. The operation is only the tag of the log line.
void ProxyReplicatorState::SetStreamState(std::string_view operation, const Cell& cell,
                                          StreamState state) {
    const std::uint64_t old = cell->Load().value;
    if (old == State(state)) {
        return;
    }
    mLogger->LogFormat(kLogInfo, "[%1%] %2% -> %3%", operation, StreamStateText(old),
                       StreamStateText(State(state)));
    cell->Store(State(state));
}

void ProxyReplicatorState::Record(const InOutTimeValues& pair, StateSide side,
                                  std::uint64_t packetNumber) {
    (side == StateSide::In ? pair.in : pair.out)->Store(packetNumber);
}

// The answer depends on the transmitter alone; the flags are a side effect. Even when the transfer
// will start later, a stream at its new-connection step moves on, for example traffic from 0x102
// to 0x104. A stream at another step keeps its flag, so a repeated call does not set it back.
bool ProxyReplicatorState::StartTransfer(int transferMode, ClientStreamKind stream,
                                         std::string_view streamName) {
    std::lock_guard lock(mMutex);
    const std::uint64_t transmitter = mTransmitterState.cell->Load().value;
    // BYE counts as running, while CONNECTING and DIE make the transfer wait.
    const bool now =
        transmitter == State(StreamState::ONLINE) || transmitter == State(StreamState::BYE);
    mLogger->LogFormat(kLogInfo,
                       "[%1%Stream::%2%StartTransfer] Transfer mode: %3%, transmitter: %4%, %5%",
                       streamName, streamName, transferMode, StreamStateText(transmitter),
                       now ? "starting now" : "will start later");
    const std::uint64_t flags = mFlags.cell->Load().value;
    if (stream == ClientStreamKind::Traffic && (flags & TransferFlag::TrafficNewConnection) != 0) {
        SetFlag(TransferFlag::TrafficStartTransferPassed);
    } else if (stream == ClientStreamKind::Command &&
               (flags & TransferFlag::CommandNewConnection) != 0) {
        SetFlag(TransferFlag::CommandStartTransferPassed);
    }
    return now;
}

// Passing the message moves traffic to its start-sending step, and that step opens none of the
// branches, so the next call answers false until a stream starts its transfer again. Without a
// command stream, 0x104 becomes 0x108 and a second call fails the first check.
bool ProxyReplicatorState::CanPassFilterStartSending(ClientStreamKind stream) {
    std::lock_guard lock(mMutex);
    // One snapshot serves all the checks, so a flag set in one branch cannot open another within
    // the same call.
    const std::uint64_t flags = mFlags.cell->Load().value;
    if ((flags & TransferFlag::CommandDisabled) != 0) {
        // With the command stream disabled only the traffic stream's own start transfer counts,
        // and the stream argument is not looked at.
        if ((flags & TransferFlag::TrafficStartTransferPassed) == 0) {
            return false;
        }
        SetFlag(TransferFlag::TrafficStartSendingPassed);
        return true;
    }
    // The command stream goes first and takes traffic along: 0x42 becomes 0x82 and then 0x88. A
    // call for the traffic stream does not pass here, so it has to wait for the command stream.
    if ((flags & TransferFlag::CommandStartTransferPassed) != 0 &&
        stream == ClientStreamKind::Command) {
        SetFlag(TransferFlag::CommandStartSendingPassed);
        SetFlag(TransferFlag::TrafficStartSendingPassed);
        return true;
    }
    // Covers a traffic stream that starts its transfer again after the command stream has been let
    // through: 0x84 becomes 0x88.
    if ((flags & TransferFlag::CommandStartSendingPassed) != 0 &&
        (flags & TransferFlag::TrafficStartTransferPassed) != 0) {
        SetFlag(TransferFlag::TrafficStartSendingPassed);
        return true;
    }
    return false;
}

// Only picks and logs the decision; no state changes here, so acting on it is left to the caller.
ReconnectDecision ProxyReplicatorState::StartTransceiver(bool queueNotEmpty) {
    std::lock_guard lock(mMutex);
    const std::uint64_t client = mClientState.cell->Load().value;
    const std::uint64_t transmitter = mTransmitterState.cell->Load().value;
    ReconnectDecision decision = ReconnectDecision::Skip;
    // A transmitter in any other state, CONNECTING included, already has a stream or an attempt,
    // so the decision stays Skip.
    if (transmitter == State(StreamState::OFFLINE)) {
        if (client == State(StreamState::ONLINE)) {
            decision = ReconnectDecision::ReconnectNow;
        } else if (client == State(StreamState::BYE)) {
            // After the client's BYE a reconnect is worth it only while the queue still holds
            // something to send; with an empty queue the client can go.
            decision = queueNotEmpty ? ReconnectDecision::ReconnectNow
                                     : ReconnectDecision::DisconnectClient;
        }
    }
    mLogger->LogFormat(
        kLogInfo,
        "[Replicator::StartTransceiver] Receiver: %1%, transmitter: %2%, queue: %3%empty, %4%",
        StreamStateText(client), StreamStateText(transmitter), queueNotEmpty ? "not " : "",
        ReconnectDecisionText(static_cast<std::uint32_t>(decision)));
    return decision;
}

// Only a message that arrived here concerns the transmitter; for the other side nothing is
// recorded.
void ProxyReplicatorState::FilterStopSending(StateSide side) {
    if (side != StateSide::In) {
        return;
    }
    std::lock_guard lock(mMutex);
    SetStreamState("TransmitterStream::FilterStopSending", mTransmitterState.cell,
                   StreamState::DIE);
}

void ProxyReplicatorState::FilterStartSendingPassed(StateSide side, std::uint64_t packetNumber) {
    std::lock_guard lock(mMutex);
    Record(mFilterStart, side, packetNumber);
}

// Reads the cell without mMutex, so it can be called from code that already holds other locks of
// its own.
std::uint64_t ProxyReplicatorState::LastFilterStartSending(StateSide side) const {
    return (side == StateSide::In ? mFilterStart.in : mFilterStart.out)->Load().value;
}

void ProxyReplicatorState::DeliveryConfirmPassed(StateSide side, std::uint64_t packetNumber) {
    Record(mFilterConfirmed, side, packetNumber);
}

// For a DIE that arrived here the answer is false in every case, and the transmitter becomes DIE.
// Towards the client it passes only if both BYE times are recorded and equal: BYEs stamped 500 and
// 500 let it through, 500 and 501 do not, nor does a BYE missing on one side.
bool ProxyReplicatorState::FilterDie(StateSide side) {
    std::lock_guard lock(mMutex);
    if (side != StateSide::Out) {
        SetStreamState("TransmitterStream::FilterDie", mTransmitterState.cell, StreamState::DIE);
        return false;
    }
    // Decided on the stamps themselves: their texts drop everything below a millisecond, so two
    // different BYEs could print alike.
    const bool canPass =
        mIncomingByeTime && mOutgoingByeTime && *mIncomingByeTime == *mOutgoingByeTime;
    mLogger->LogFormat(
        kLogInfo,
        "[BackwardStream::FilterDie] Last incoming BYE from client has timestamp '%1%', last "
        "outgoing bye from this node has timestamp '%2%', DIE can%3% pass",
        ByeTimeText(mIncomingByeTime), ByeTimeText(mOutgoingByeTime), canPass ? "" : "not");
    // The client state moves only when the DIE really passes; a refused one leaves it at BYE, or
    // wherever it was.
    if (canPass) {
        SetStreamState("ReplicatorClient::FilterDie", mClientState.cell, StreamState::DIE);
    }
    return canPass;
}

// Traffic and rpo are both taken from one load of the packed word, so they belong to the same
// marker.
MarkerRecord ProxyReplicatorState::LastMarker() const {
    const std::uint64_t word = mLastMarker.cell->Load().value;
    return {Marker::Traffic(word), 0, Marker::Rpo(word), 0};
}

// Only an incoming marker becomes the last marker, but the packet number is recorded for either
// side, even when the marker itself is the same as before.
void ProxyReplicatorState::TargetSetMarker(StateSide side, const ProtocolTargetSetMarker& marker) {
    if (side == StateSide::In) {
        const std::uint64_t word =
            Marker::Make(static_cast<std::uint8_t>(marker.traffic), marker.rpo);
        const std::uint64_t old = mLastMarker.cell->Load().value;
        if (old != word) {
            mLogger->LogFormat(kLogInfo, "[%1%] %2% -> %3%", "ReplicatorState::TargetSetMarker",
                               Marker::Text(old), Marker::Text(word));
            mLastMarker.cell->Store(word);
        }
    }
    Record(mMarker, side, marker.packetNumber);
}

// The side is ignored: there is one cell for transactions, which the metrics show under "in".
void ProxyReplicatorState::TransactionPassed(StateSide, std::uint64_t packetNumber) {
    mTransactionsIn.cell->Store(packetNumber);
}

void ProxyReplicatorState::MicrosnapshotPassed(StateSide side, std::uint64_t packetNumber) {
    Record(mMicrosnapshot, side, packetNumber);
}

void ProxyReplicatorState::IntervalEndPassed(StateSide side, std::uint64_t packetNumber) {
    Record(mEnd, side, packetNumber);
}

void ProxyReplicatorState::SyncPassed(StateSide side, std::uint64_t packetNumber) {
    Record(mSync, side, packetNumber);
}

// An incoming BYE belongs to the client and an outgoing one to the transmitter. The time is kept
// for FilterDie, and a later BYE on the same side replaces it.
void ProxyReplicatorState::TargetBye(StateSide side, std::uint64_t timestamp) {
    std::lock_guard lock(mMutex);
    auto time = std::make_shared<const Datetime>(Datetime{static_cast<std::int64_t>(timestamp)});
    if (side == StateSide::In) {
        mIncomingByeTime = std::move(time);
        SetStreamState("ReplicatorClient::TargetBye", mClientState.cell, StreamState::BYE);
    } else {
        mOutgoingByeTime = std::move(time);
        SetStreamState("TransmitterStream::TargetBye", mTransmitterState.cell, StreamState::BYE);
    }
}

void ProxyReplicatorState::TransmitterConnecting() {
    std::lock_guard lock(mMutex);
    SetStreamState("TransmitterStream::StateChanged", mTransmitterState.cell,
                   StreamState::CONNECTING);
}

void ProxyReplicatorState::TransmitterOnline() {
    std::lock_guard lock(mMutex);
    SetStreamState("TransmitterStream::TransmitterStream", mTransmitterState.cell,
                   StreamState::ONLINE);
}

void ProxyReplicatorState::TransmitterOffline(bool streamDestroyed) {
    std::lock_guard lock(mMutex);
    // Forgotten with the connection, so that a DIE on a later one cannot match a BYE sent on this
    // one.
    mOutgoingByeTime.reset();
    SetStreamState(streamDestroyed ? "TransmitterStream::~TransmitterStream"
                                   : "TransmitterStream::StateChanged",
                   mTransmitterState.cell, StreamState::OFFLINE);
}

// Leaves the disabled mode for good: from here on CanPassFilterStartSending waits for the command
// stream's handshake.
void ProxyReplicatorState::CommandStreamConnected() {
    std::lock_guard lock(mMutex);
    SetFlag(TransferFlag::CommandNewConnection);
}

void ProxyReplicatorState::CommandStreamDisconnected() {
    std::lock_guard lock(mMutex);
    SetFlag(TransferFlag::CommandOffline);
}

void ProxyReplicatorState::TargetStartTransferPassed() {
    std::lock_guard lock(mMutex);
    // The handshake is credited to the command stream if there is one, otherwise to traffic: 0x102
    // becomes 0x104, and 0x22 becomes 0x42. Unlike StartTransfer, this asks for no new-connection
    // step first.
    const bool disabled = (mFlags.cell->Load().value & TransferFlag::CommandDisabled) != 0;
    SetFlag(disabled ? TransferFlag::TrafficStartTransferPassed
                     : TransferFlag::CommandStartTransferPassed);
}

void ProxyReplicatorState::ClientConnected() {
    std::lock_guard lock(mMutex);
    SetStreamState("ReplicatorClient::StateChanged", mClientState.cell, StreamState::ONLINE);
    SetFlag(TransferFlag::TrafficNewConnection);
}

void ProxyReplicatorState::ClientDisconnected(bool clean) {
    // The count is a read and a store: under the mutex so that two disconnects never lose one.
    std::lock_guard lock(mMutex);
    if (!clean) {
        const std::uint64_t count = mUncleanShutdowns->cell->Load().value + 1;
        mUncleanShutdowns->cell->Store(count);
        mLogger->LogFormat(
            kLogInfo, "[ReplicatorClient::StateChanged] Unclean socket shutdown count: %1%", count);
    }
    // Cleared for the same reason as the outgoing time in TransmitterOffline: FilterDie must not
    // pair it with a BYE of the next client connection.
    mIncomingByeTime.reset();
    SetStreamState("ReplicatorClient::StateChanged", mClientState.cell, StreamState::OFFLINE);
    SetFlag(TransferFlag::TrafficOffline);
}

StreamStatesRecord ProxyReplicatorState::StreamStates() const {
    // Narrowing loses nothing, as SetStreamState stores only values of StreamState, which is 16
    // bits wide.
    const auto client = static_cast<std::uint16_t>(mClientState.cell->Load().value);
    const auto transmitter = static_cast<std::uint16_t>(mTransmitterState.cell->Load().value);
    return {client, transmitter};
}

void ProxyReplicatorState::Throttling(std::uint64_t value) {
    std::lock_guard lock(mThrottlingMutex);
    const std::uint64_t old = mThrottling.cell->Load().value;
    // An unchanged value returns before the pacing limit is touched.
    if (old == value) {
        return;
    }
    mLogger->LogFormat(kLogInfo, "[%1%] %2% -> %3%", "ReplicatorConfig::Throttling", old, value);
    mThrottling.cell->Store(value);
    mPacingLimit->Set(static_cast<std::int64_t>(value));
}

void ProxyReplicatorState::SetPreviousConnectionId(const std::string& connectionId) {
    std::lock_guard lock(mMutex);
    mPreviousConnectionId = connectionId;
}

// Hands the id out once: it is swapped for an empty string under the mutex, so of two callers only
// one gets it, and the other sees an empty string.
std::string ProxyReplicatorState::TakePreviousConnectionId() {
    std::lock_guard lock(mMutex);
    return std::exchange(mPreviousConnectionId, std::string());
}

std::shared_ptr<IVisibleInMetrics> ProxyReplicatorState::MetricsView() const {
    using metrics::ImmutableGroup;
    auto filter = ImmutableGroup::Create(
        {{"start", InOutGroup(mFilterStart)}, {"confirmed_number", InOutGroup(mFilterConfirmed)}});
    auto target = ImmutableGroup::Create(
        {{"marker", InOutGroup(mMarker)},
         {"end", InOutGroup(mEnd)},
         {"microsnapshot", InOutGroup(mMicrosnapshot)},
         {"sync", InOutGroup(mSync)},
         {"transactions", ImmutableGroup::Create({{"in", PacketGroup(mTransactionsIn.cell)}})}});
    auto passed = ImmutableGroup::Create({{"filter", filter}, {"target", target}});
    auto connections =
        ImmutableGroup::Create({{"in", std::make_shared<metrics::TimeValueGroup<std::uint64_t>>(
                                           mClientState.cell, "updated", "state")},
                                {"out", std::make_shared<metrics::TimeValueGroup<std::uint64_t>>(
                                            mTransmitterState.cell, "updated", "state")}});
    // Passes the shared pointer rather than the bare cell, because this group refers to the
    // counter object itself.
    auto disconnect = std::make_shared<DisconnectGroup>(mUncleanShutdowns);
    // Both decoders are applied to the one packed word, so the tree shows its parts as separate
    // values under a single update time.
    auto marker = std::make_shared<
        metrics::MultiTimeValueGroup<std::uint64_t, &Marker::Rpo, &Marker::Traffic>>(
        mLastMarker.cell, "updated");
    return std::make_shared<VisibleInMetrics>(
        std::vector<IVisibleInMetrics::Entry>{{"passed_packets", passed},
                                              {"connections", connections},
                                              {"disconnect", disconnect},
                                              {"marker", marker}});
}

}  // namespace vyr
