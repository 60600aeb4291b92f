/*
 * Reduces bursts of network and storage notifications to single consumer calls. OnNetworkEvent and
 * OnStorageEvent drop what does not matter and pass a bit to Signal, which merges it into mPending
 * and sets mWake if nothing was pending. DeliverChanges, on the session's own thread, takes the
 * whole set and passes on just the kind of change, without the device or interface. The consumer
 * must not call Start or Stop, because ending a session joins the thread the consumer runs on.
 */
#include "win-guest/dev/system-change-monitor.h"

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "platform/net-adapters.h"
#include "win-guest/dev/device-monitor-log.h"

namespace vyr::win_guest {

namespace {

// The custom events that change what the agent reports about a device.
bool IsReportedChange(const Guid& event) {
    // Built once, on the first call; initialization of a local static is thread-safe, so handlers
    // may race to it.
    static const Guid reported[] = {
        CustomEventGuid("IO_VOLUME_PHYSICAL_CONFIGURATION_CHANGE"),
        CustomEventGuid("IO_VOLUME_UNIQUE_ID_CHANGE"),
        CustomEventGuid("IO_VOLUME_CHANGE_SIZE"),
        CustomEventGuid("IO_VOLUME_FVE_STATUS_CHANGE"),
        CustomEventGuid("IO_DISK_LAYOUT_CHANGE"),
    };
    for (const Guid& known : reported) {
        if (known == event) {
            return true;
        }
    }
    return false;
}

}  // namespace

SystemChangeMonitor::SystemChangeMonitor(std::shared_ptr<const DeviceMonitorCalls> calls)
    : mCalls(calls ? std::move(calls) : SystemDeviceMonitorCalls()) {
}

SystemChangeMonitor::~SystemChangeMonitor() {
    Stop();
}

void SystemChangeMonitor::Start(Consumer consumer) {
    try {
        // The new session has its worker before it replaces the old one, so a failure here leaves
        // the old one running. Until the old one ends, both may deliver.
        auto session = std::make_unique<Impl>(mCalls, std::move(consumer));
        session->StartWorker();
        std::swap(mImpl, session);
        // The replaced session, if any, ends here.
    } catch (...) {
        VYR_THROW_NESTED("Failed to start volume monitor.");
    }
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Started monitoring session");
}

void SystemChangeMonitor::Stop() noexcept {
    // Emptying mImpl first makes a second Stop, or the destructor after a Stop, return without
    // logging.
    std::unique_ptr<Impl> session = std::move(mImpl);
    if (!session) {
        return;
    }
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Stopping monitoring session...");
    session->Shutdown();
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Stopped monitoring session");
}

SystemChangeMonitor::Impl::Impl(std::shared_ptr<const DeviceMonitorCalls> calls, Consumer consumer)
    : mWake(WinEventObject::Create(false)),
      mConsumer(std::move(consumer)),
      mNetwork(calls, [this](NetworkChangeMonitor::Event event,
                             const std::optional<NetworkInterfaceEntry>& entry) {
          OnNetworkEvent(event, entry);
      }) {
    // Subscribing waits for the constructor body, when the members the handler uses exist. Events
    // that come before StartWorker stay as bits in mPending.
    mNetwork.Subscribe();
    mStorage = std::make_unique<StorageChangeMonitor::Impl>(
        calls, [this](const StorageChangeMonitor::Device& device,
                      const StorageChangeMonitor::Event& event) { OnStorageEvent(device, event); });
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Storage: started monitoring");
}

SystemChangeMonitor::Impl::~Impl() {
    Shutdown();
    mNetwork.ResetHandler();
    mConsumer = nullptr;
}

// mShutDown lets the destructor repeat this call after Stop; it is a plain bool, so calls must not
// overlap.
void SystemChangeMonitor::Impl::Shutdown() noexcept {
    if (mShutDown) {
        return;
    }
    mShutDown = true;
    mNetwork.Unsubscribe();
    if (mStorage) {
        mStorage->Stop();
    }
    Signal(kPendingStop);
    // Not joinable when the session is dropped before its thread started.
    if (mWorker.joinable()) {
        mWorker.join();
    }
    mStorage.reset();
}

void SystemChangeMonitor::Impl::StartWorker() {
    mWorker = std::thread([this] { DeliverChanges(); });
}

void SystemChangeMonitor::Impl::DeliverChanges() noexcept {
    for (;;) {
        if (mWake.Get().Wait(-1) == platform::Event::WaitResult::Failed) {
            GetLoggerFrontend().Write(kLogPanic,
                                      "[DeviceMonitor]: Failed to wait for changes; no more "
                                      "changes are delivered");
            return;
        }
        // Reads and clears in one atomic step: a bit added earlier is handled now, and the next
        // one added finds 0 and sets the event again.
        const uint64_t pending = mPending.exchange(0);
        // Stop wins over undelivered changes: 3 (stop and network) ends the worker without a
        // consumer call.
        if ((pending & kPendingStop) != 0) {
            return;
        }
        const std::pair<uint64_t, ChangeEvent> kinds[] = {
            {kPendingNetwork, ChangeEvent::Network}, {kPendingStorage, ChangeEvent::BlockDevice}};
        for (const auto& [bit, change] : kinds) {
            if ((pending & bit) == 0) {
                continue;
            }
            // An exception leaving this noexcept method would end the process. The failed change
            // is not retried, but the other kind is still delivered.
            try {
                mConsumer(change);
            } catch (...) {
                LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                             "[DeviceMonitor] The change consumer failed");
            }
        }
    }
}

void SystemChangeMonitor::Impl::Signal(uint64_t bits) noexcept {
    uint64_t before = mPending.load();
    // A failed exchange reloads `before`, so no other thread's bit is lost. With 2 pending, adding
    // 4 stores 6 and leaves the event to the caller that found 0.
    while (!mPending.compare_exchange_weak(before, before | bits)) {
    }
    if (before != 0) {
        return;
    }
    try {
        WinEventObject::Set(mWake.Get());
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogPanic, "[DeviceMonitor]: Failed to signal event: %1%",
                                      e.what());
    }
}

void SystemChangeMonitor::Impl::OnNetworkEvent(NetworkChangeMonitor::Event event,
                                               const std::optional<NetworkInterfaceEntry>& entry) {
    // Without an entry there is no interface type to filter by, so the event counts as a change.
    if (!entry) {
        LogSystem(kLogInfo, "[DeviceMonitor] Network: Event: %1%, interface: unspecified",
                  ToString(event));
        Signal(kPendingNetwork);
        return;
    }
    if (entry->IfType() == platform::kIfTypeSoftwareLoopback ||
        entry->IfType() == platform::kIfTypeTunnel) {
        LogSystem(kLogInfo, "[DeviceMonitor] Network: Skipping event: %1%, interface: %2%",
                  ToString(event), entry->ToString());
        return;
    }
    LogSystem(kLogInfo, "[DeviceMonitor] Network: Event: %1%, interface: %2%", ToString(event),
              entry->ToString());
    Signal(kPendingNetwork);
}

void SystemChangeMonitor::Impl::OnStorageEvent(const StorageChangeMonitor::Device& device,
                                               const StorageChangeMonitor::Event& event) {
    // Just the Change type is checked against the list; other types signal regardless of `custom`.
    if (event.type == StorageChangeMonitor::Event::Type::Change &&
        !IsReportedChange(event.custom)) {
        LogSystem(kLogInfo, "[DeviceMonitor] Storage: Skipping event: %1%, device: %2%",
                  ToString(event), ToString(device));
        return;
    }
    LogSystem(kLogInfo, "[DeviceMonitor] Storage: Event: %1%, device: %2%", ToString(event),
              ToString(device));
    Signal(kPendingStorage);
}

}  // namespace vyr::win_guest
