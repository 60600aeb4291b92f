#pragma once
// ICoordinatorClient: the coordinator as a replicator sees it. Besides forwarding to ICoordinator,
// it reports errors in the replicator's own name (node and component from its settings), builds
// error reports from an error code, and keeps the three kinds of configuration request pending
// until the replicator discards them: the stored event of a pending request stays in the event
// storage while its entry is queued, and is withdrawn when the entry is discarded or the client
// destroyed. Any thread may call.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "contracts/enumerations.h"
#include "events/coordinator.h"

namespace vyr::events {

class ICoordinatorClientComponent {
public:
    virtual ~ICoordinatorClientComponent() = default;
    virtual VyrComponent Get() const = 0;
};

class CoordinatorClientComponent final : public ICoordinatorClientComponent {
public:
    explicit CoordinatorClientComponent(VyrComponent component) noexcept : mComponent(component) {}
    VyrComponent Get() const override { return mComponent; }

private:
    const VyrComponent mComponent;
};

class ICoordinatorClientSettings {
public:
    virtual ~ICoordinatorClientSettings() = default;
    virtual VyrNode GetNode() const = 0;
    virtual VyrComponent GetComponent() const = 0;
    // The coordinator to report to; throws when there is none.
    virtual std::shared_ptr<ICoordinator> GetCoordinator() const = 0;
};

class CoordinatorClientSettings final : public ICoordinatorClientSettings {
public:
    // An empty `coordinator` means the process-wide one (Coordinator::Instance), asked at every
    // use.
    CoordinatorClientSettings(VyrNode node, VyrComponent component,
                              std::shared_ptr<ICoordinator> coordinator);

    VyrNode GetNode() const override { return mNode; }
    VyrComponent GetComponent() const override { return mComponent->Get(); }
    std::shared_ptr<ICoordinator> GetCoordinator() const override;

private:
    const VyrNode mNode;
    const std::shared_ptr<ICoordinatorClientComponent> mComponent;
    const std::shared_ptr<ICoordinator> mCoordinator;
};

class ICoordinatorClient {
public:
    // Withdraws the events of all requests still pending.
    virtual ~ICoordinatorClient() = default;

    virtual void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                 const Uuid& targetDisk) = 0;
    // The error is the code's category name and value; its messages are `context` and the code's
    // message.
    virtual void onErrorOccurred(std::error_code code, const std::string& context,
                                 const std::string& replicationId) = 0;
    virtual void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                 const std::string& replicationId) = 0;

    // A request with reason CONNECTION_ESTABLISHED first discards every older request of its kind.
    virtual void requireDiskSourceProxyConfig(const std::string& replicationId,
                                              RequireConfigReason reason) = 0;
    virtual void requireDiskTargetProxyConfig(const std::string& replicationId,
                                              RequireConfigReason reason) = 0;
    virtual void requireDiskSourceConfig(const std::string& replicationId,
                                         RequireConfigReason reason) = 0;
    // Discard the pending requests of one kind, whichever replication raised them, except a lone
    // request made because the connection was established. `replicationId` names the caller in the
    // log line only.
    virtual void discardDiskSourceProxyConfig(const std::string& replicationId) = 0;
    virtual void discardDiskTargetProxyConfig(const std::string& replicationId) = 0;
    virtual void discardDiskSourceConfig(const std::string& replicationId) = 0;

    virtual void requireDiskTargetConfig(const std::string& diskPath,
                                         RequireConfigReason reason) = 0;
    virtual void requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) = 0;
    virtual void onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                                       Datetime timestamp) = 0;
    virtual void onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) = 0;
    virtual void onSwitchSourceProxyComplete(const std::string& replicationId,
                                             const std::string& exProxyId) = 0;
    virtual void sourceHostConfigure(const std::string& hostId,
                                     const std::string& replicationId) = 0;
    virtual void onFirstSyncCompleted(const std::string& replicationId, FirstSyncState state) = 0;
};

class CoordinatorClient final : public ICoordinatorClient {
public:
    explicit CoordinatorClient(std::shared_ptr<ICoordinatorClientSettings> settings,
                               Clock clock = &Datetime::Now);
    CoordinatorClient(const CoordinatorClient&) = delete;
    CoordinatorClient& operator=(const CoordinatorClient&) = delete;

    void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                         const Uuid& targetDisk) override;
    void onErrorOccurred(std::error_code code, const std::string& context,
                         const std::string& replicationId) override;
    void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                         const std::string& replicationId) override;
    void requireDiskSourceProxyConfig(const std::string& replicationId,
                                      RequireConfigReason reason) override;
    void requireDiskTargetProxyConfig(const std::string& replicationId,
                                      RequireConfigReason reason) override;
    void requireDiskSourceConfig(const std::string& replicationId,
                                 RequireConfigReason reason) override;
    void discardDiskSourceProxyConfig(const std::string& replicationId) override;
    void discardDiskTargetProxyConfig(const std::string& replicationId) override;
    void discardDiskSourceConfig(const std::string& replicationId) override;
    void requireDiskTargetConfig(const std::string& diskPath, RequireConfigReason reason) override;
    void requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) override;
    void onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                               Datetime timestamp) override;
    void onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) override;
    void onSwitchSourceProxyComplete(const std::string& replicationId,
                                     const std::string& exProxyId) override;
    void sourceHostConfigure(const std::string& hostId, const std::string& replicationId) override;
    void onFirstSyncCompleted(const std::string& replicationId, FirstSyncState state) override;

private:
    // Pending requests of one kind, oldest first. Destroying the queue withdraws their events.
    struct RequestQueue {
        struct Entry {
            RequireConfigReason reason;
            EventOwner withdraw;
            Datetime insertedAt;
        };

        explicit RequestQueue(std::string queueName) : name(std::move(queueName)) {}

        const std::string name;
        std::mutex lock;  // guards `entries` only; withdrawals run outside it
        std::deque<Entry> entries;
    };

    using Request = EventOwner (ICoordinator::*)(const std::string&, RequireConfigReason);

    void Require(RequestQueue& queue, Request request, const std::string& replicationId,
                 RequireConfigReason reason);
    void Discard(RequestQueue& queue, const std::string& replicationId, bool keepLoneEstablished);

    const std::shared_ptr<ICoordinatorClientSettings> mSettings;
    const Clock mClock;
    const std::shared_ptr<RequestQueue> mSourceProxyRequests;
    const std::shared_ptr<RequestQueue> mTargetProxyRequests;
    const std::shared_ptr<RequestQueue> mSourceRequests;
};

}  // namespace vyr::events
