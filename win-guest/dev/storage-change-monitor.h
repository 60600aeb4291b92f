#pragma once
// Watches disks and volumes: the arrival and removal of their device interfaces, and per device
// (one listener a device path) its own events. Interface notifications and device events arrive on
// the platform's notification thread; listeners are subscribed and released on the monitor's own
// worker thread, so that no notification waits for a subscription.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/guid.h"
#include "threading/function.h"
#include "win-guest/dev/cm-notification-handle.h"
#include "win-guest/dev/device-monitor-calls.h"

namespace vyr::win_guest {

class StorageChangeMonitor {
public:
    enum class DeviceKind : uint32_t { Volume = 0, Disk = 1 };

    struct Device {
        DeviceKind kind = DeviceKind::Volume;
        std::u16string path;
    };

    struct Event {
        enum class Type : uint32_t { Add = 0, Remove = 1, Change = 2 };
        Type type = Type::Add;
        Guid custom;  // the custom event of a change
    };

    using Handler = Function<void(const Device&, const Event&)>;

    class Listener;
    class Impl;
};

// "volume", "disk"; "unknown" for any other value.
std::string ToString(StorageChangeMonitor::DeviceKind kind);
// The kind's text, " at " and the path.
std::string ToString(const StorageChangeMonitor::Device& device);
// "add", "remove", "change{<name>}" for a known custom event, "change{<guid>}" otherwise.
std::string ToString(const StorageChangeMonitor::Event& event);
// The name of a known custom event ("IO_VOLUME_MOUNT" ...); empty for others.
std::string CustomEventName(const Guid& event);
// The GUID of a known custom event by name; throws std::out_of_range for an unknown name.
Guid CustomEventGuid(std::string_view name);

// One device path's subscription to its own events.
class StorageChangeMonitor::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Impl& owner, DeviceKind kind, std::u16string lowerCasePath,
             std::shared_ptr<const DeviceMonitorCalls> calls)
        : owner(owner), kind(kind), path(std::move(lowerCasePath)), handle(std::move(calls)) {}

    Impl& owner;
    const DeviceKind kind;
    const std::u16string path;
    CmNotificationHandle handle;  // made and released on the worker thread only
    bool registered = false;
    std::atomic<bool> deactivate{false};
};

class StorageChangeMonitor::Impl {
public:
    // Starts the worker, subscribes to the disk and volume interface classes and adds a listener
    // for every present disk and volume (reporting nothing for them). On failure everything made is
    // stopped again and the failure propagates.
    Impl(std::shared_ptr<const DeviceMonitorCalls> calls, Handler handler);
    // Stop.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Releases the class subscriptions, deactivates every listener, stops the worker and deletes
    // the listeners it had not come to. A second call finds nothing left to do. Never throws.
    void Stop() noexcept;

    // The notifications, as the platform calls them.
    static uint32_t OnInterfaceNotification(platform::CmNotification*, void* context,
                                            uint32_t action,
                                            const platform::CmNotifyEventData* data, uint32_t size);
    static uint32_t OnDeviceNotification(platform::CmNotification*, void* context, uint32_t action,
                                         const platform::CmNotifyEventData* data, uint32_t size);

    void OnInterfaceArrival(const Guid& interfaceClass, const std::u16string& path);
    void OnInterfaceRemoval(const Guid& interfaceClass, const std::u16string& path);
    void OnDeviceEvent(Listener& listener, uint32_t action,
                       const platform::CmNotifyEventData& data);

    // Listeners in the active set (registered ones), for tests.
    size_t ActiveListeners() const;

private:
    void AddListener(DeviceKind kind, const std::u16string& path);
    void QueueListenerRequest(const std::shared_ptr<Listener>& listener);  // REQUIRES: mMutex held
    void Deactivate(Listener& listener);
    void ProcessListenerRequests(std::stop_token stop);
    void Activate(const std::shared_ptr<Listener>& listener);

    std::shared_ptr<const DeviceMonitorCalls> mCalls;
    Handler mHandler;
    mutable std::mutex mMutex;
    std::condition_variable_any mQueued;
    std::unordered_multimap<std::u16string, std::shared_ptr<Listener>> mActive;
    std::list<std::shared_ptr<Listener>> mQueue;
    CmNotificationHandle mDiskInterfaces;
    CmNotificationHandle mVolumeInterfaces;
    std::jthread mWorker;
    bool mStopped = false;
};

}  // namespace vyr::win_guest
