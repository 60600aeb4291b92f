#pragma once
// The agent's watch on the machine: network interfaces and storage devices that come, go or change.
// Events that matter are folded into a set of pending change bits and a wake-up event; a worker
// thread of the monitor takes the set and tells the consumer, once per kind of change, however many
// events came in between. Start replaces a running session; Stop (also run by the destructor) ends
// it. Start and Stop are called from one thread at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/windows/win-event-object.h"
#include "threading/function.h"
#include "win-guest/dev/device-monitor-calls.h"
#include "win-guest/dev/network-change-monitor.h"
#include "win-guest/dev/storage-change-monitor.h"

namespace vyr::win_guest {

class SystemChangeMonitor {
public:
    enum class ChangeEvent : uint32_t { Network = 1, BlockDevice = 2 };
    using Consumer = Function<void(ChangeEvent)>;

    // The pending change bits, one a kind.
    static constexpr uint64_t kPendingStop = 1;
    static constexpr uint64_t kPendingNetwork = 2;
    static constexpr uint64_t kPendingStorage = 4;

    explicit SystemChangeMonitor(std::shared_ptr<const DeviceMonitorCalls> calls = nullptr);
    ~SystemChangeMonitor();
    SystemChangeMonitor(const SystemChangeMonitor&) = delete;
    SystemChangeMonitor& operator=(const SystemChangeMonitor&) = delete;

    // Starts a session that calls `consumer` on the monitor's worker thread. Failure:
    // RuntimeException "Failed to start volume monitor." with the cause nested.
    void Start(Consumer consumer);
    // Ends the session, if any: when it returns, the consumer is not running and will not run.
    // Never throws.
    void Stop() noexcept;

    class Impl;
    // The running session, for tests; null when idle.
    Impl* Session() { return mImpl.get(); }

private:
    std::shared_ptr<const DeviceMonitorCalls> mCalls;
    std::unique_ptr<Impl> mImpl;
};

class SystemChangeMonitor::Impl {
public:
    Impl(std::shared_ptr<const DeviceMonitorCalls> calls, Consumer consumer);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Stops the monitors and the worker: Stop's steps between its two log lines.
    void Shutdown() noexcept;

    void OnNetworkEvent(NetworkChangeMonitor::Event event,
                        const std::optional<NetworkInterfaceEntry>& entry);
    void OnStorageEvent(const StorageChangeMonitor::Device& device,
                        const StorageChangeMonitor::Event& event);
    // ORs `bits` into the pending set and sets the wake-up event when the set was empty. Never
    // throws.
    void Signal(uint64_t bits) noexcept;

    uint64_t Pending() const { return mPending.load(); }
    const platform::Event& WakeEvent() const { return mWake.Get(); }
    NetworkChangeMonitor& Network() { return mNetwork; }
    StorageChangeMonitor::Impl* Storage() { return mStorage.get(); }
    // Starts the worker that hands the pending changes to the consumer.
    void StartWorker();

private:
    void DeliverChanges() noexcept;

    WinEventObject mWake;
    std::atomic<uint64_t> mPending{0};
    Consumer mConsumer;
    NetworkChangeMonitor mNetwork;
    std::unique_ptr<StorageChangeMonitor::Impl> mStorage;
    std::thread mWorker;
    bool mShutDown = false;
};

}  // namespace vyr::win_guest
