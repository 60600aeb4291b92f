#pragma once
// ICoordinator: how the agent's components tell the coordinator service what they need and what
// happened. Each operation stores one event request in the event storage; the coordinator client
// delivers it and the management side can read it. Operations never throw a standard exception: a
// failure is logged as a warning and the caller carries on (an owned operation then returns an
// empty owner). Any thread may call.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/datetime.h"
#include "common/exception.h"
#include "common/uuid.h"
#include "contracts/enumerations.h"
#include "events/event-storage.h"

namespace vyr::events {

// Where an error happened: the node and component that report it, and either the replication or the
// target disk it concerns.
struct ErrorOrigin {
    VyrNode node = VyrNode::DAEMON;
    VyrComponent component = VyrComponent::SOURCE_REPLICATOR;
    std::variant<std::string, Uuid> subject;
};

class ICoordinator {
public:
    virtual ~ICoordinator() = default;

    // Unique: a repeated request replaces the stored one.
    virtual void requireDiskTargetConfig(const std::string& diskPath,
                                         RequireConfigReason reason) = 0;
    // Owned (and unique): the request stays stored until the returned owner is dropped.
    virtual EventOwner requireDiskSourceConfig(const std::string& replicationId,
                                               RequireConfigReason reason) = 0;
    virtual EventOwner requireDiskSourceProxyConfig(const std::string& replicationId,
                                                    RequireConfigReason reason) = 0;
    virtual EventOwner requireDiskTargetProxyConfig(const std::string& replicationId,
                                                    RequireConfigReason reason) = 0;
    // The rest are plain, except onErrorOccurred, which is unique: the same error in the same place
    // is one event, whatever its time.
    virtual void requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) = 0;
    virtual void onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                                       Datetime timestamp) = 0;
    virtual void onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) = 0;
    virtual void onSwitchSourceProxyComplete(const std::string& replicationId,
                                             const std::string& exProxyId) = 0;
    virtual void sourceHostConfigure(const std::string& hostId,
                                     const std::string& replicationId) = 0;
    virtual void onFirstSyncCompleted(const std::string& replicationId, FirstSyncState state) = 0;
    virtual void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                 const ErrorOrigin& where) = 0;
    // The text is only logged; the event carries the kind of device alone.
    virtual void onBlockDeviceNotification(const std::string& text) = 0;
    virtual void onNetworkDeviceNotification(const std::string& text) = 0;
};

// The process's coordinator: stores every request in the event storage, which it never keeps alive.
// Once the storage is gone, operations do nothing and log nothing.
class Coordinator final : public ICoordinator {
public:
    // `component` is this node's own id, written into requests as "daemon-id" or "proxy-id".
    Coordinator(std::weak_ptr<EventStorage> storage, std::string component,
                Clock clock = &Datetime::Now);
    ~Coordinator() override;
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // The coordinator registered for the process; throws RuntimeException "Coordinator has not been
    // inited" when none is.
    static std::shared_ptr<ICoordinator> Instance();
    // Registers `coordinator` for the process (empty: none); returns the one registered before.
    static std::shared_ptr<ICoordinator> Register(std::shared_ptr<ICoordinator> coordinator);

    void requireDiskTargetConfig(const std::string& diskPath, RequireConfigReason reason) override;
    EventOwner requireDiskSourceConfig(const std::string& replicationId,
                                       RequireConfigReason reason) override;
    EventOwner requireDiskSourceProxyConfig(const std::string& replicationId,
                                            RequireConfigReason reason) override;
    EventOwner requireDiskTargetProxyConfig(const std::string& replicationId,
                                            RequireConfigReason reason) override;
    void requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) override;
    void onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                               Datetime timestamp) override;
    void onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) override;
    void onSwitchSourceProxyComplete(const std::string& replicationId,
                                     const std::string& exProxyId) override;
    void sourceHostConfigure(const std::string& hostId, const std::string& replicationId) override;
    void onFirstSyncCompleted(const std::string& replicationId, FirstSyncState state) override;
    void onErrorOccurred(const ExceptionInfo& error, Datetime time,
                         const ErrorOrigin& where) override;
    void onBlockDeviceNotification(const std::string& text) override;
    void onNetworkDeviceNotification(const std::string& text) override;

private:
    enum class AddMode { kPlain, kUnique, kOwned };

    template <class LogCall, class Build>
    EventOwner Raise(AddMode mode, const char* warning, LogCall&& log, Build&& build,
                     const Datetime* time = nullptr);

    const std::weak_ptr<EventStorage> mStorage;
    const std::string mComponent;
    const Clock mClock;
};

}  // namespace vyr::events
