#pragma once
// The replication state of one replicator: where its client (the previous node) and its
// transmitter (towards the next node) stand, which of the client's streams have passed their
// start-transfer handshake, and the packet numbers and markers that went through. The client's
// streams and the transmitter report here; the decisions (may the transfer start, may
// FILTER_START_SENDING go back to the client, what to do with the client when the transceiver
// restarts) are taken under one mutex together with the reports that change what they read.
// Every value is a time-stamped cell, so metric readers never take that mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/abstract.h"
#include "common/datetime.h"
#include "replication/time-value.h"

namespace vyr {

class LoggerFrontendBase;
struct ProtocolTargetSetMarker;
struct ThrottlingLimit;

// Which way a recorded message went: In = it arrived at this node, anything else counts as Out.
enum class StateSide : std::uint32_t { In = 16, Out = 32 };

// The client's two streams.
enum class ClientStreamKind : std::uint32_t { Command = 1024, Traffic = 2048 };

enum class StreamState : std::uint16_t {
    OFFLINE = 0,
    CONNECTING = 1,
    ONLINE = 2,
    BYE = 3,
    DIE = 4
};
// "OFFLINE" ... "DIE", "UNKNOWN" for other values.
std::string_view StreamStateText(std::uint64_t state) noexcept;

// One-hot progress of each client stream: bits 0-3 the traffic stream, bits 4-8 the command stream.
namespace TransferFlag {
inline constexpr std::uint64_t TrafficOffline = 0x1;
inline constexpr std::uint64_t TrafficNewConnection = 0x2;
inline constexpr std::uint64_t TrafficStartTransferPassed = 0x4;
inline constexpr std::uint64_t TrafficStartSendingPassed = 0x8;
inline constexpr std::uint64_t CommandOffline = 0x10;
inline constexpr std::uint64_t CommandNewConnection = 0x20;
inline constexpr std::uint64_t CommandStartTransferPassed = 0x40;
inline constexpr std::uint64_t CommandStartSendingPassed = 0x80;
inline constexpr std::uint64_t CommandDisabled = 0x100;
inline constexpr std::uint64_t TrafficBits = 0xF;
inline constexpr std::uint64_t CommandBits = 0x1F0;
inline constexpr std::uint64_t Initial = TrafficOffline | CommandDisabled;
}  // namespace TransferFlag
// The name of one flag ("OFFLINE", "NEW_CONNECTION", "TARGET_START_TRANSFER_PASSED",
// "FILTER_START_SENDING_PASSED", "DISABLED"); "UNKNOWN" for anything that is not a single flag.
std::string_view TransferFlagText(std::uint64_t flag) noexcept;

enum class ReconnectDecision : std::uint32_t { Skip = 0, ReconnectNow = 1, DisconnectClient = 2 };
// "skipping reconnect", "reconnecting now", "disconnecting client", "UNKNOWN" for other values.
std::string_view ReconnectDecisionText(std::uint32_t decision) noexcept;

// The last marker as callers receive it.
struct MarkerRecord {
    std::uint32_t traffic = 0;
    std::uint64_t reserved1 = 0;
    std::uint32_t rpo = 0;
    std::uint64_t reserved2 = 0;
};

struct StreamStatesRecord {
    std::uint16_t client = 0;
    std::uint16_t transmitter = 0;
};

class IReplicatorState : public Abstract<IReplicatorState> {
public:
    // Whether the transfer of the named client stream starts now (the transmitter is ONLINE or
    // BYE); a stream that has just connected is marked as having passed its start transfer.
    virtual bool StartTransfer(int transferMode, ClientStreamKind stream,
                               std::string_view streamName) = 0;
    // Whether a FILTER_START_SENDING from the next node may go back to the client now; true at
    // most once per stream connection.
    virtual bool CanPassFilterStartSending(ClientStreamKind stream) = 0;
    virtual ReconnectDecision StartTransceiver(bool queueNotEmpty) = 0;
    virtual void FilterStopSending(StateSide side) = 0;
    virtual void FilterStartSendingPassed(StateSide side, std::uint64_t packetNumber) = 0;
    // The packet number last recorded by FilterStartSendingPassed for `side`; 0 when none.
    virtual std::uint64_t LastFilterStartSending(StateSide side) const = 0;
    virtual void DeliveryConfirmPassed(StateSide side, std::uint64_t packetNumber) = 0;
    // Whether a DIE may pass; for a DIE towards the client only when it answers this node's own
    // last BYE.
    virtual bool FilterDie(StateSide side) = 0;
    virtual MarkerRecord LastMarker() const = 0;
    virtual void TargetSetMarker(StateSide side, const ProtocolTargetSetMarker& marker) = 0;
    virtual void TransactionPassed(StateSide side, std::uint64_t packetNumber) = 0;
    virtual void MicrosnapshotPassed(StateSide side, std::uint64_t packetNumber) = 0;
    virtual void IntervalEndPassed(StateSide side, std::uint64_t packetNumber) = 0;
    virtual void TargetBye(StateSide side, std::uint64_t timestamp) = 0;
    virtual void SyncPassed(StateSide side, std::uint64_t packetNumber) = 0;
    virtual void TransmitterConnecting() = 0;
    virtual void TransmitterOnline() = 0;
    virtual void TransmitterOffline(bool streamDestroyed) = 0;
    virtual void CommandStreamConnected() = 0;
    virtual void CommandStreamDisconnected() = 0;
    virtual void ClientConnected() = 0;
    virtual void ClientDisconnected(bool clean) = 0;
    virtual void TargetStartTransferPassed() = 0;
    virtual StreamStatesRecord StreamStates() const = 0;
    virtual std::shared_ptr<TimeValue<std::uint64_t>> ThrottlingValue() const = 0;
    virtual void Throttling(std::uint64_t value) = 0;
    virtual void SetPreviousConnectionId(const std::string& connectionId) = 0;
    virtual std::string TakePreviousConnectionId() = 0;
    virtual std::shared_ptr<IVisibleInMetrics> MetricsView() const = 0;
};

class ProxyReplicatorState final : public IReplicatorState {
public:
    explicit ProxyReplicatorState(std::shared_ptr<LoggerFrontendBase> logger);

    bool StartTransfer(int transferMode, ClientStreamKind stream,
                       std::string_view streamName) override;
    bool CanPassFilterStartSending(ClientStreamKind stream) override;
    ReconnectDecision StartTransceiver(bool queueNotEmpty) override;
    void FilterStopSending(StateSide side) override;
    void FilterStartSendingPassed(StateSide side, std::uint64_t packetNumber) override;
    std::uint64_t LastFilterStartSending(StateSide side) const override;
    void DeliveryConfirmPassed(StateSide side, std::uint64_t packetNumber) override;
    bool FilterDie(StateSide side) override;
    MarkerRecord LastMarker() const override;
    void TargetSetMarker(StateSide side, const ProtocolTargetSetMarker& marker) override;
    void TransactionPassed(StateSide side, std::uint64_t packetNumber) override;
    void MicrosnapshotPassed(StateSide side, std::uint64_t packetNumber) override;
    void IntervalEndPassed(StateSide side, std::uint64_t packetNumber) override;
    void TargetBye(StateSide side, std::uint64_t timestamp) override;
    void SyncPassed(StateSide side, std::uint64_t packetNumber) override;
    void TransmitterConnecting() override;
    void TransmitterOnline() override;
    void TransmitterOffline(bool streamDestroyed) override;
    void CommandStreamConnected() override;
    void CommandStreamDisconnected() override;
    void ClientConnected() override;
    void ClientDisconnected(bool clean) override;
    void TargetStartTransferPassed() override;
    StreamStatesRecord StreamStates() const override;
    std::shared_ptr<TimeValue<std::uint64_t>> ThrottlingValue() const override {
        return mThrottling.cell;
    }
    void Throttling(std::uint64_t value) override;
    void SetPreviousConnectionId(const std::string& connectionId) override;
    std::string TakePreviousConnectionId() override;
    std::shared_ptr<IVisibleInMetrics> MetricsView() const override;

    // The limit record that socket pacing reads; it follows every Throttling() change.
    const std::shared_ptr<ThrottlingLimit>& PacingLimit() const noexcept { return mPacingLimit; }
    // The flags word (for inspection).
    std::uint64_t Flags() const noexcept { return mFlags.cell->Load().value; }

private:
    using Cell = std::shared_ptr<TimeValue<std::uint64_t>>;

    void SetFlag(std::uint64_t flag);  // caller holds mMutex
    void SetStreamState(std::string_view operation, const Cell& cell, StreamState state);
    static void Record(const InOutTimeValues& pair, StateSide side, std::uint64_t packetNumber);

    const std::shared_ptr<LoggerFrontendBase> mLogger;
    InOutTimeValues mFilterStart;
    InOutTimeValues mFilterConfirmed;
    InOutTimeValues mMarker;
    InOutTimeValues mMicrosnapshot;
    InOutTimeValues mEnd;
    InOutTimeValues mSync;
    StateValueT<std::uint64_t> mTransactionsIn;
    StateValueT<std::uint64_t> mClientState;
    StateValueT<std::uint64_t> mTransmitterState;
    // Shared so that a metrics view that outlives this object still reads valid cells.
    std::shared_ptr<StateValueT<std::uint64_t>> mUncleanShutdowns =
        std::make_shared<StateValueT<std::uint64_t>>();
    StateValueT<std::uint64_t> mThrottling;
    StateValueT<std::uint64_t> mLastMarker;
    StateValueT<std::uint64_t> mFlags;
    const std::shared_ptr<ThrottlingLimit> mPacingLimit;

    std::mutex mMutex;  // guards the decisions, the BYE times and the previous connection id
    // Makes each Throttling() change whole: the comparison, its log line, the cell and the pacing
    // limit, so that concurrent changes leave the cell and the limit at the same value.
    std::mutex mThrottlingMutex;
    std::shared_ptr<const Datetime> mIncomingByeTime;
    std::shared_ptr<const Datetime> mOutgoingByeTime;
    std::string mPreviousConnectionId;
};

}  // namespace vyr
