#pragma once
// Everything one replicator knows about itself and its neighbours: its replication id, the role it
// plays, the node configuration of each neighbour, TLS settings, whether replication is enabled,
// the microsnapshot settings and features, timing values, prebuilt ERROR_CODE messages and the
// last ERROR_CODE that the next node sent. It owns the replication state and hands it out.
//
// Every operation may be called from any thread. One mutex guards the node configurations, the
// next-node cache, the TLS settings and the scalar settings; the role and the two one-shot flags
// are atomic bytes. The mutex is always taken before the state's own mutex, never after it.
//
// Node configuration records are immutable once handed over: a change (even the address reset
// that the next node may ask for) stores a new record, so a reader that took a record keeps a
// consistent one.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/abstract.h"
#include "replication/replicator-state.h"
#include "transport/connectors/transmitter-config.h"
#include "transport/message.h"

namespace vyr {

class ITls;
class Throttling;
namespace events {
class ICoordinator;
class CoordinatorClient;
}  // namespace events

// Where and how to reach a neighbour.
struct NodeAddress {
    std::string connectionId;            // sent in TARGET_HELLO
    std::vector<std::string> addresses;  // each "address:port"
    std::string gateId;                  // for the pass-through gate; empty for none
    std::uint32_t connectTimeoutMs = 0;
    std::uint32_t nodeOption = 0;
    friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

// This node's own settings as the source daemon; its next node is the source proxy.
struct SourceDaemonConfig {
    std::string name;
    bool enabled = false;
    NodeAddress node;
    std::uint32_t rpo = 0;
    std::uint32_t throttling = 0;
    std::uint64_t vmotion = 0;
    std::string properties;
    std::shared_ptr<ITls> outgoingTls;  // empty: plain TCP
    friend bool operator==(const SourceDaemonConfig&, const SourceDaemonConfig&) = default;
};

// The settings received as a source proxy (next node: the target proxy) or as a target proxy
// (next node: the target daemon).
struct SourceProxyConfig {
    std::string name;
    std::string replicationId;  // sent in TARGET_HELLO in the TARGET role; also the replica path
    NodeAddress node;
    bool enabled = false;
    std::uint32_t option = 0;
    std::shared_ptr<ITls> incomingTls;
    std::shared_ptr<ITls> outgoingTls;
    std::uint64_t limitA = 0;
    std::uint64_t limitB = 0;
    friend bool operator==(const SourceProxyConfig&, const SourceProxyConfig&) = default;
};
using TargetProxyConfig = SourceProxyConfig;


enum class ReplicationState : std::uint32_t {
    DISABLED = 0,
    ENABLED = 1,
    DISABLING = 2,
    ENABLING = 3
};
// "DISABLED", "ENABLED", "DISABLING", "ENABLING"; "UNKNOWN" for other values.
std::string_view ReplicationStateText(ReplicationState state) noexcept;

namespace MicrosnapshotFeature {
inline constexpr std::uint8_t BuildFromTransactions = 0x1;
inline constexpr std::uint8_t TakeReadyMicrosnapshots = 0x2;
inline constexpr std::uint8_t SeparateMeta = 0x4;
}  // namespace MicrosnapshotFeature

// The transmitter's view (name, role, next node, start of transfer, predefined errors, logger)
// comes from the base.
class IReplicatorConfig : public ITransmitterConfig {
public:
    // The source proxy configuration's name in a SOURCE role, else the target proxy's in a TARGET
    // role, else empty.
    virtual std::string ProxyName() const = 0;
    // The target proxy configuration's replication id in a TARGET role, else Name().
    virtual std::string ReplicationId() const = 0;
    // Whether `message` is an ERROR_CODE message of a "replicator" code.
    virtual bool IsReplicatorError(const Message& message) const = 0;
    // One-shot flags: true once after they were set.
    virtual bool SwitchRequired() = 0;
    virtual bool StateChangeRequired() = 0;
    virtual void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config) = 0;
    virtual std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const = 0;
    // May block while the host's own addresses are resolved; a failure throws before anything
    // changed.
    virtual void SourceProxy(std::shared_ptr<const SourceProxyConfig> config) = 0;
    virtual std::shared_ptr<const SourceProxyConfig> SourceProxyConfiguration() const = 0;
    virtual void TargetProxy(std::shared_ptr<const TargetProxyConfig> config) = 0;
    virtual std::shared_ptr<const TargetProxyConfig> TargetProxyConfiguration() const = 0;
    virtual std::shared_ptr<IReplicatorState> ReplicatorState() const = 0;
    virtual std::shared_ptr<vyr::Throttling> Throttling() const = 0;
    virtual std::uint32_t SourceProxyOption() const = 0;
    // k = 0: "Replication stopped", k = 1: "Replication is disabled".
    virtual void SetLastError(std::uint8_t k) = 0;
    virtual std::error_code LastError() const = 0;
    // Moves along ENABLED -> DISABLING -> DISABLED -> ENABLING -> ENABLED only; anything else is
    // logged and ignored.
    virtual void SetReplicationState(vyr::ReplicationState state) = 0;
    virtual vyr::ReplicationState ReplicationState() const = 0;
    virtual void SetValueB(std::uint64_t value) = 0;
    virtual std::uint64_t ValueB() const = 0;
    virtual void SetValueA(std::uint32_t value) = 0;
    virtual void SetMicrosnapshotSetting0(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting0() const = 0;
    virtual void SetMicrosnapshotSetting1(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting1() const = 0;
    virtual void SetMicrosnapshotSetting3(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting3() const = 0;
    virtual void SetMicrosnapshotSetting2(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting2() const = 0;
    virtual void SetMicrosnapshotSetting4(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting4() const = 0;
    virtual void SetMicrosnapshotSetting5(std::uint32_t value) = 0;
    virtual std::uint32_t MicrosnapshotSetting5() const = 0;
    virtual void SetValueD(std::uint64_t value) = 0;
    virtual std::uint64_t ValueD() const = 0;
    virtual void SetValueC(std::uint64_t value) = 0;
    virtual std::uint64_t ValueC() const = 0;
    // How long the transmitter waits for outstanding operations after a BYE.
    virtual void SetByeWaitMs(std::uint64_t value) = 0;
    virtual std::uint64_t ByeWaitMs() const = 0;
    // std::out_of_range for a key that holds no message.
    virtual Message NodeMessage(int key) const = 0;
    virtual void SetNodeMessage(int key, Message message) = 0;
    virtual std::uint32_t DefaultLimit() const = 0;
    virtual std::uint64_t SourceProxyLimitA() const = 0;
    virtual std::uint64_t SourceProxyLimitB() const = 0;
    virtual void SetValueE(std::uint64_t value) = 0;
    virtual std::uint64_t ValueE() const = 0;
    virtual void SetByteA(std::uint8_t value) = 0;
    virtual std::uint8_t ByteA() const = 0;
    virtual void SetByteB(std::uint8_t value) = 0;
    virtual std::uint8_t ByteB() const = 0;
    virtual void SetIncomingTls(std::shared_ptr<ITls> tls) = 0;
    virtual std::shared_ptr<ITls> IncomingTls() const = 0;
    virtual void SetOutgoingTls(std::shared_ptr<ITls> tls) = 0;
    virtual std::shared_ptr<ITls> OutgoingTls() const = 0;
    virtual void SetValueF(std::uint32_t value) = 0;
    virtual std::uint32_t ValueF() const = 0;
    virtual void SetByteC(std::uint8_t value) = 0;
    virtual std::uint8_t ByteC() const = 0;
    virtual void SetMicrosnapshotFeatures(std::uint8_t value) = 0;
    virtual std::uint8_t MicrosnapshotFeatures() const = 0;
    virtual void SetMetaCompression(std::uint8_t value) = 0;
    virtual std::uint8_t MetaCompression() const = 0;

    // The coordinator client of the guest replicator role, reporting as node 0 (daemon) and
    // component 0 (source replicator) to `coordinator`, or to the process's coordinator when it is
    // empty.
    virtual std::shared_ptr<events::CoordinatorClient> CreateCoordinatorClient(
        std::shared_ptr<events::ICoordinator> coordinator) const = 0;
};

class ReplicatorConfig final : public IReplicatorConfig {
public:
    // The host's own addresses (ordered, without duplicates); may throw.
    using HostAddresses = std::function<std::set<std::string>()>;

    // Every line written through Logger() carries the replication id as a tag. `hostAddresses`
    // replaces the resolution of the host name (tests); empty means GetHostAddresses.
    ReplicatorConfig(std::string replicationId, const std::shared_ptr<LoggerFrontendBase>& logger,
                     HostAddresses hostAddresses = {});
    ~ReplicatorConfig() override;

    const std::string& Name() const override { return mName; }
    std::string ProxyName() const override;
    std::string ReplicationId() const override;
    bool IsReplicatorError(const Message& message) const override;
    Message PredefinedMessage(int key) const override;
    bool SwitchRequired() override;
    bool StateChangeRequired() override;
    std::uint8_t Role() const override { return mRole.load(); }
    std::shared_ptr<const Node> NextNode() override;
    Message StartTransfer(std::uint16_t version) override;
    void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config) override;
    std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const override;
    void SourceProxy(std::shared_ptr<const SourceProxyConfig> config) override;
    std::shared_ptr<const SourceProxyConfig> SourceProxyConfiguration() const override;
    void TargetProxy(std::shared_ptr<const TargetProxyConfig> config) override;
    std::shared_ptr<const TargetProxyConfig> TargetProxyConfiguration() const override;
    std::shared_ptr<IReplicatorState> ReplicatorState() const override { return mState; }
    std::string TakePreviousConnectionId() override {
        return mState->TakePreviousConnectionId();
    }
    std::shared_ptr<LoggerFrontendBase> Logger() const override { return mLogger; }
    std::shared_ptr<vyr::Throttling> Throttling() const override { return mThrottling; }
    std::uint32_t SourceProxyOption() const override;
    void SetLastError(std::uint8_t k) override;
    std::error_code LastError() const override;
    void SetReplicationState(vyr::ReplicationState state) override;
    vyr::ReplicationState ReplicationState() const override;
    void SetValueB(std::uint64_t value) override { Set(mValueB, value); }
    std::uint64_t ValueB() const override { return Get(mValueB); }
    void SetValueA(std::uint32_t value) override { Set(mValueA, value); }
    std::uint32_t ValueA() const override { return Get(mValueA); }
    void SetMicrosnapshotSetting0(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[0], value);
    }
    std::uint32_t MicrosnapshotSetting0() const override { return Get(mMicrosnapshotSettings[0]); }
    void SetMicrosnapshotSetting1(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[1], value);
    }
    std::uint32_t MicrosnapshotSetting1() const override { return Get(mMicrosnapshotSettings[1]); }
    void SetMicrosnapshotSetting3(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[3], value);
    }
    std::uint32_t MicrosnapshotSetting3() const override { return Get(mMicrosnapshotSettings[3]); }
    void SetMicrosnapshotSetting2(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[2], value);
    }
    std::uint32_t MicrosnapshotSetting2() const override { return Get(mMicrosnapshotSettings[2]); }
    void SetMicrosnapshotSetting4(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[4], value);
    }
    std::uint32_t MicrosnapshotSetting4() const override { return Get(mMicrosnapshotSettings[4]); }
    void SetMicrosnapshotSetting5(std::uint32_t value) override {
        Set(mMicrosnapshotSettings[5], value);
    }
    std::uint32_t MicrosnapshotSetting5() const override { return Get(mMicrosnapshotSettings[5]); }
    void SetValueD(std::uint64_t value) override { Set(mValueD, value); }
    std::uint64_t ValueD() const override { return Get(mValueD); }
    void SetValueC(std::uint64_t value) override { Set(mValueC, value); }
    std::uint64_t ValueC() const override { return Get(mValueC); }
    void SetByeWaitMs(std::uint64_t value) override { Set(mByeWaitMs, value); }
    std::uint64_t ByeWaitMs() const override { return Get(mByeWaitMs); }
    Message NodeMessage(int key) const override;
    void SetNodeMessage(int key, Message message) override;
    std::uint32_t DefaultLimit() const override { return 0xFFFFFFFFu; }
    std::uint64_t SourceProxyLimitA() const override;
    std::uint64_t SourceProxyLimitB() const override;
    void SetValueE(std::uint64_t value) override { Set(mValueE, value); }
    std::uint64_t ValueE() const override { return Get(mValueE); }
    void SetByteA(std::uint8_t value) override { Set(mByteA, value); }
    std::uint8_t ByteA() const override { return Get(mByteA); }
    void SetByteB(std::uint8_t value) override { Set(mByteB, value); }
    std::uint8_t ByteB() const override { return Get(mByteB); }
    void SetIncomingTls(std::shared_ptr<ITls> tls) override { Set(mIncomingTls, std::move(tls)); }
    std::shared_ptr<ITls> IncomingTls() const override { return Get(mIncomingTls); }
    void SetOutgoingTls(std::shared_ptr<ITls> tls) override { Set(mOutgoingTls, std::move(tls)); }
    std::shared_ptr<ITls> OutgoingTls() const override { return Get(mOutgoingTls); }
    void SetValueF(std::uint32_t value) override { Set(mValueF, value); }
    std::uint32_t ValueF() const override { return Get(mValueF); }
    void SetByteC(std::uint8_t value) override { Set(mByteC, value); }
    std::uint8_t ByteC() const override { return Get(mByteC); }
    void SetMicrosnapshotFeatures(std::uint8_t value) override {
        Set(mMicrosnapshotFeatures, value);
    }
    std::uint8_t MicrosnapshotFeatures() const override { return Get(mMicrosnapshotFeatures); }
    void SetMetaCompression(std::uint8_t value) override { Set(mMetaCompression, value); }
    std::uint8_t MetaCompression() const override { return Get(mMetaCompression); }
    std::shared_ptr<events::CoordinatorClient> CreateCoordinatorClient(
        std::shared_ptr<events::ICoordinator> coordinator) const override;

    // The host's own addresses: every address its name resolves to, as text (IPv6 with its scope
    // id).
    static std::set<std::string> GetHostAddresses();
    // Equal lengths and the same set of distinct entries.
    static bool AddressListsEqual(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b);

private:
    template <class T>
    void Set(T& member, T value) {
        std::lock_guard lock(*mMutex);
        member = std::move(value);
    }
    template <class T>
    T Get(const T& member) const {
        std::lock_guard lock(*mMutex);
        return member;
    }

    // The caller holds the mutex.
    bool ChangeReplicationState(vyr::ReplicationState next);
    void SetEnabled(bool enable);
    bool TlsSettingsChanged(const std::shared_ptr<ITls>& current,
                            const std::shared_ptr<ITls>& next) const;
    struct Change;
    void ApplyChange(const Change& change);
    std::shared_ptr<const Node> BuildNode(const NodeAddress& address);

    const std::string mName;
    const std::shared_ptr<LoggerFrontendBase> mLogger;
    const HostAddresses mHostAddresses;
    const std::shared_ptr<std::mutex> mMutex;
    std::shared_ptr<const SourceProxyConfig> mSourceProxy;
    std::shared_ptr<const TargetProxyConfig> mTargetProxy;
    std::shared_ptr<const SourceDaemonConfig> mSourceDaemon;
    std::shared_ptr<const Node> mNextNode;
    const std::shared_ptr<ProxyReplicatorState> mState;
    const std::shared_ptr<vyr::Throttling> mThrottling;
    std::shared_ptr<ITls> mIncomingTls;
    std::shared_ptr<ITls> mOutgoingTls;
    std::array<std::uint32_t, 6> mMicrosnapshotSettings{1, 0, 128, 50, 0, 0};
    std::error_code mLastError;
    std::uint32_t mValueA = 0;
    std::uint64_t mValueB = 0xFFFFFFFFFFFFFFFFull;
    std::uint64_t mValueC = 1;
    std::uint64_t mValueD = 5000;
    std::uint64_t mByeWaitMs = 5000;
    std::uint64_t mValueE = 60;
    std::atomic<std::uint8_t> mSwitchRequired{0};
    std::atomic<std::uint8_t> mStateChangeRequired{0};
    std::atomic<std::uint8_t> mRole{0};
    std::uint8_t mByteA = 0;
    std::uint8_t mByteB = 0;
    std::uint8_t mByteC = 0;
    std::uint8_t mMicrosnapshotFeatures = MicrosnapshotFeature::BuildFromTransactions;
    std::uint8_t mMetaCompression = 0x1;
    vyr::ReplicationState mReplicationState = vyr::ReplicationState::ENABLED;
    std::uint32_t mValueF = 4;
    const std::map<int, Message> mPredefinedMessages;
    std::map<int, Message> mNodeMessages;
};

}  // namespace vyr
