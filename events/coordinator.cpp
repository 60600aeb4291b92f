/*
 * Turns each coordinator operation into one request in the event storage. The operations hold no
 * logic of their own: each passes Raise an add mode, a warning format and two lambdas, one that
 * writes the log line and one that builds the request. Raise locks the storage, logs, settles the
 * creation time, builds and adds, in that order, and turns a standard exception into a warning. A
 * coordinator's members are const, so concurrent calls share only the storage, the clock and the
 * logger. Separately, one process-wide slot holds the coordinator that Register puts in and
 * Instance hands out.
 */
#include "events/coordinator.h"

#include <ostream>
#include <utility>

#include "common/logging/log-singleton.h"
#include "common/timezone.h"
#include "threading/spin-locked-shared-ptr.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;

// A function-local static is constructed on first use, and thread-safely, so registration does not
// depend on the order in which other statics are initialised. The slot owns its coordinator until
// another pointer, or an empty one, is exchanged in.
SpinLockedSharedPtr<ICoordinator>& Registered() {
    static SpinLockedSharedPtr<ICoordinator> slot;
    return slot;
}

// Log arguments written by their own insertion operators, so that a value without a text (an
// enumeration out of its range) spoils only the log line, inside the logger, never the event.
struct ErrorText {
    // Only a reference: the object must not outlive the log call it is created for.
    const ExceptionInfo& error;
    friend std::ostream& operator<<(std::ostream& stream, const ErrorText& text) {
        return WriteErrorRecord(stream, text.error);
    }
};

struct OriginText {
    const ErrorOrigin& where;
    friend std::ostream& operator<<(std::ostream& stream, const OriginText& text) {
        stream << "node: " << text.where.node << ", component: " << text.where.component;
        // get_if gives null when the subject holds a string, so the std::get below then finds the
        // alternative it asks for. The result reads, for example, "node: DAEMON, component:
        // SOURCE_REPLICATOR, replicationId: r-1".
        if (const Uuid* disk = std::get_if<Uuid>(&text.where.subject)) {
            return stream << ", targetDiskUuid: " << disk->ToString();
        }
        return stream << ", replicationId: " << std::get<std::string>(text.where.subject);
    }
};

// Splits the subject variant into the two optional fields of the context. Exactly one of them is
// set, and the other stays empty and so is absent from the JSON.
cc::ErrorContext ContextOf(const ErrorOrigin& where) {
    cc::ErrorContext context{where.node, where.component, std::nullopt, std::nullopt};
    if (const Uuid* disk = std::get_if<Uuid>(&where.subject)) {
        context.targetDiskUuid = *disk;
    } else {
        context.sourceReplicationId = std::get<std::string>(where.subject);
    }
    return context;
}

}  // namespace

Coordinator::Coordinator(std::weak_ptr<EventStorage> storage, std::string component, Clock clock)
    : mStorage(std::move(storage)), mComponent(std::move(component)), mClock(std::move(clock)) {
    // Uses the member, because the parameter has already been moved from.
    GetLoggerFrontend().LogFormat(kLogInfo, "[Coordinator::Coordinator] component: %1%",
                                  mComponent);
}

Coordinator::~Coordinator() {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Coordinator::~Coordinator] component: %1%",
                                  mComponent);
}

std::shared_ptr<ICoordinator> Coordinator::Instance() {
    // The caller gets its own strong reference, so a coordinator that another thread replaces in
    // the meantime stays alive while it is in use.
    std::shared_ptr<ICoordinator> coordinator = Registered().Load();
    if (!coordinator) {
        VYR_THROW("Coordinator has not been inited");
    }
    return coordinator;
}

std::shared_ptr<ICoordinator> Coordinator::Register(std::shared_ptr<ICoordinator> coordinator) {
    // The previous coordinator goes to the caller instead of being released here; if nobody else
    // holds it, it is destroyed when the caller drops the result.
    return Registered().Exchange(std::move(coordinator));
}

// The steps every operation shares: nothing without a storage; the log line; the request stored at
// `time` (now when none is given) as `mode` says; a standard exception from any step becomes the
// warning line.
template <class LogCall, class Build>
EventOwner Coordinator::Raise(AddMode mode, const char* warning, LogCall&& log, Build&& build,
                              const Datetime* time) {
    // The strong reference keeps the storage alive until the call ends, even if its owner lets go
    // of it meanwhile. The check comes before the log call, so an operation that can store nothing
    // also leaves no line.
    const std::shared_ptr<EventStorage> storage = mStorage.lock();
    if (!storage) {
        return {};
    }
    try {
        // Logged before the add, so the operation's line is there even when the add then fails and
        // a warning follows it.
        log(GetLoggerFrontend());
        // Only onErrorOccurred passes a time; the other operations read the clock here, inside the
        // try block, so a throwing clock is handled like any other failed step.
        const Datetime createdAt = time != nullptr ? *time : mClock();
        // Building copies the arguments into the request, which can throw, so it also belongs
        // inside the try block. The lambda returns a concrete request type that converts to the
        // variant here.
        cc::EventVariant request = build();
        switch (mode) {
            case AddMode::kPlain:
                // The flag says whether a matching stored event is replaced: false here, true for
                // the two other modes.
                storage->Add(std::move(request), false, createdAt);
                break;
            case AddMode::kUnique:
                storage->Add(std::move(request), true, createdAt);
                break;
            case AddMode::kOwned:
                // The only path that returns a real owner. The caller must keep it, because the
                // event is withdrawn when the owner is dropped.
                return storage->AddOwn(std::move(request), true, createdAt);
        }
    } catch (const std::exception& e) {
        // The warning text is itself a format whose %1% takes the exception's message, giving for
        // example "[Coordinator::requireTargetQuota] count is not set".
        GetGlobalLoggerFrontend()->LogFormat(kLogWarning, string::ConstCharArrayView(warning),
                                             e.what());
    }
    // Reached after a plain or unique add and after a failure, so an empty owner from an owned
    // operation means that nothing is being held in the storage.
    return {};
}

// Here and in the operations below, the lambdas capture by reference. That holds because Raise
// calls them before it returns and does not keep them.
void Coordinator::requireDiskTargetConfig(const std::string& diskPath, RequireConfigReason reason) {
    Raise(
        AddMode::kUnique, "[Coordinator::requireDiskTargetConfig] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(kLogInfo,
                          "[Coordinator::requireDiskTargetConfig]: diskPath: %1%, reason: %2%",
                          diskPath, reason);
        },
        [&] {
            // The fields are filled by position. The path and the component are both strings, so
            // swapping them would still compile and send wrong values.
            return cc::RequireDiskTargetConfigRequest{diskPath, mComponent, reason};
        });
}

EventOwner Coordinator::requireDiskSourceConfig(const std::string& replicationId,
                                                RequireConfigReason reason) {
    return Raise(
        AddMode::kOwned, "[Coordinator::requireDiskSourceConfig] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(kLogInfo,
                          "[Coordinator::requireDiskSourceConfig]: replicationId: %1%, reason: %2%",
                          replicationId, reason);
        },
        [&] {
            // Here the replication id comes before the component; the order differs between
            // request types, so check each one when copying an operation.
            return cc::RequireDiskSourceConfigRequest{replicationId, mComponent, reason};
        });
}

EventOwner Coordinator::requireDiskSourceProxyConfig(const std::string& replicationId,
                                                     RequireConfigReason reason) {
    return Raise(
        AddMode::kOwned, "[Coordinator::requireDiskSourceProxyConfig] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::requireDiskSourceProxyConfig]: replicationId: %1%, reason: %2%",
                replicationId, reason);
        },
        [&] {
            // This request type carries the component as proxy-id, where the one for
            // requireDiskSourceConfig carries it as daemon-id.
            return cc::RequireDiskSourceProxyConfigRequest{replicationId, mComponent, reason};
        });
}

EventOwner Coordinator::requireDiskTargetProxyConfig(const std::string& replicationId,
                                                     RequireConfigReason reason) {
    return Raise(
        AddMode::kOwned, "[Coordinator::requireDiskTargetProxyConfig] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::requireDiskTargetProxyConfig]: replicationId: %1%, reason: %2%",
                replicationId, reason);
        },
        [&] {
            // Same layout as the source proxy request, with the replication id again sent as
            // source-replication-id; only the request type tells the two apart.
            return cc::RequireDiskTargetProxyConfigRequest{replicationId, mComponent, reason};
        });
}

// Plain, so repeated calls for one quota are all stored, each with its own size.
void Coordinator::requireTargetQuota(const std::string& quotaId, std::uint64_t quotaSize) {
    Raise(
        AddMode::kPlain, "[Coordinator::requireTargetQuota] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::requireTargetQuota]: daemonId: %1%, quotaId: %2%, quotaSize: %3%",
                mComponent, quotaId, quotaSize);
        },
        [&] {
            // The component leads here, ahead of the quota id.
            return cc::RequireTargetQuotaRequest{mComponent, quotaId, quotaSize};
        });
}

void Coordinator::onRestorePointCreated(const Uuid& diskId, const std::string& pointId,
                                        Datetime timestamp) {
    Raise(
        AddMode::kPlain, "[Coordinator::onRestorePointCreated] %1%",
        [&](LoggerFrontendBase& log) {
            // The log shows the time as 2025-03-01T13:05:09.000Z, while the request's JSON has
            // 2025-03-01T13:05:09+00:00.
            log.LogFormat(
                kLogInfo,
                "[Coordinator::onRestorePointCreated]: diskId: %1%, pointId: %2%, timestamp: %3%",
                diskId.ToString(), pointId, TimestampToString(timestamp, true));
        },
        [&] {
            // The restore point's own time travels in the request; the event's creation time still
            // comes from the clock, so the two can differ.
            return cc::OnRestorePointCreatedRequest{diskId, pointId, timestamp};
        });
}

void Coordinator::onVmConfigSaveComplete(const std::string& pointId, const Uuid& diskId) {
    Raise(
        AddMode::kPlain, "[Coordinator::onVmConfigSaveComplete] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(kLogInfo,
                          "[Coordinator::onVmConfigSaveComplete]: pointId: %1%, diskId: %2%",
                          pointId, diskId.ToString());
        },
        [&] {
            // The third field is optional and left empty, so the JSON holds just the point id and
            // the disk id.
            return cc::OnVmConfigSaveCompleteRequest{pointId, diskId, std::nullopt};
        });
}

void Coordinator::onSwitchSourceProxyComplete(const std::string& replicationId,
                                              const std::string& exProxyId) {
    Raise(
        AddMode::kPlain, "[Coordinator::onSwitchSourceProxyComplete] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::onSwitchSourceProxyComplete]: replicationId: %1%, ex-proxyId: %2%",
                replicationId, exProxyId);
        },
        [&] {
            // The component is not part of this request: the proxy id it carries is that of the
            // former proxy, passed in by the caller.
            return cc::OnSwitchSourceProxyCompleteRequest{replicationId, exProxyId};
        });
}

void Coordinator::sourceHostConfigure(const std::string& hostId, const std::string& replicationId) {
    Raise(
        AddMode::kPlain, "[Coordinator::sourceHostConfigure] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(kLogInfo,
                          "[Coordinator::sourceHostConfigure]: hostId: %1%, replicationId: %2%",
                          hostId, replicationId);
        },
        [&] {
            // Three strings in a row, with the component between the host id and the replication
            // id, so their order needs care.
            return cc::SourceHostConfigureRequest{hostId, mComponent, replicationId};
        });
}

void Coordinator::onFirstSyncCompleted(const std::string& replicationId, FirstSyncState state) {
    Raise(
        AddMode::kPlain, "[Coordinator::onFirstSyncCompleted] %1%",
        [&](LoggerFrontendBase& log) {
            // The state is written by its own insertion operator, so SUCCEED appears by name in
            // the line.
            log.LogFormat(
                kLogInfo,
                "[Coordinator::onFirstSyncCompleted]: sourceReplicationId: %1%, state: %2%",
                replicationId, state);
        },
        [&] {
            return cc::OnFirstSyncCompletedRequest{replicationId, state};
        });
}

// The one operation that supplies its own time. Because it is also unique, a repeated error leaves
// a single event that carries the time of the latest report: reports at 13:05:09 and 13:06:39
// leave the second one.
void Coordinator::onErrorOccurred(const ExceptionInfo& error, Datetime time,
                                  const ErrorOrigin& where) {
    Raise(
        AddMode::kUnique, "[Coordinator::onErrorOccurred] %1%",
        [&](LoggerFrontendBase& log) {
            // Logged at error level, unlike the other operations, which use info.
            log.LogFormat(kLogError, "[Coordinator::onErrorOccurred]: error: %1%, %2%",
                          ErrorText{error}, OriginText{where});
        },
        [&] {
            // The time goes into the request as well as to Raise, so the event's creation time and
            // the time in its JSON agree.
            return cc::OnErrorOccurredRequest{time, error, ContextOf(where)};
        },
        &time);
}

void Coordinator::onBlockDeviceNotification(const std::string& text) {
    Raise(
        AddMode::kPlain, "[Coordinator::onBlockDeviceNotification] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::onBlockDeviceNotification]: Sending disk notification: %1%", text);
        },
        [] {
            // The lambda captures nothing, as the text stays out of the request. Notifications
            // with different texts therefore store equal requests, and the plain mode keeps each
            // of them.
            return cc::OnDeviceNotificationRequest{
                cc::OnDeviceNotificationRequest::NotificationType::Disk};
        });
}

void Coordinator::onNetworkDeviceNotification(const std::string& text) {
    Raise(
        AddMode::kPlain, "[Coordinator::onNetworkDeviceNotification] %1%",
        [&](LoggerFrontendBase& log) {
            log.LogFormat(
                kLogInfo,
                "[Coordinator::onNetworkDeviceNotification]: Sending net notification: %1%", text);
        },
        [] {
            // Shares its request type with the block device notification; the notification type,
            // "Net" instead of "Disk" in the JSON, is the only difference.
            return cc::OnDeviceNotificationRequest{
                cc::OnDeviceNotificationRequest::NotificationType::Net};
        });
}

}  // namespace vyr::events
