/*
 * Reports disks and volumes that come, go or change. Two class subscriptions bring arrivals and
 * removals; each arrival, and each device present at the start, gets a listener that is queued for
 * one worker thread. The worker subscribes to the device's own events and puts the listener in the
 * active set; when the device goes, the listener is flagged and queued again, and the worker
 * releases it. One mutex guards queue and active set. Registrations are released without it,
 * because a release waits for a callback that may itself want the mutex.
 */
#include "win-guest/dev/storage-change-monitor.h"

#include <cwctype>
#include <stdexcept>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "platform/device-setup.h"
#include "win-guest/dev/device-monitor-log.h"

namespace vyr::win_guest {

namespace {

// One row of the table that translates both ways between event names and GUIDs.
struct NamedEvent {
    const char* name;
    Guid guid;
};

// Sets the fields as numbers, so the table entries do not depend on byte order.
constexpr Guid MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    Guid guid;
    guid.Data1 = d1;
    guid.Data2 = d2;
    guid.Data3 = d3;
    guid.Data4 = d4;
    return guid;
}

// The system's published custom volume and disk events.
const NamedEvent kCustomEvents[] = {
    {"IO_VOLUME_CHANGE",
     MakeGuid(0x7373654A, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F})},
    {"IO_VOLUME_DISMOUNT",
     MakeGuid(0xD16A55E8, 0x1059, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_DISMOUNT_FAILED",
     MakeGuid(0xE3C5B178, 0x105D, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_MOUNT",
     MakeGuid(0xB5804878, 0x1A96, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_LOCK",
     MakeGuid(0x50708874, 0xC9AF, 0x11D1, {0x8F, 0xEF, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_LOCK_FAILED",
     MakeGuid(0xAE2EED10, 0x0BA8, 0x11D2, {0x8F, 0xFB, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_UNLOCK",
     MakeGuid(0x9A8C3D68, 0xD0CB, 0x11D1, {0x8F, 0xEF, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32})},
    {"IO_VOLUME_NAME_CHANGE",
     MakeGuid(0x2DE97F83, 0x4C06, 0x11D2, {0xA5, 0x32, 0x00, 0x60, 0x97, 0x13, 0x05, 0x5A})},
    {"IO_VOLUME_PHYSICAL_CONFIGURATION_CHANGE",
     MakeGuid(0x2DE97F84, 0x4C06, 0x11D2, {0xA5, 0x32, 0x00, 0x60, 0x97, 0x13, 0x05, 0x5A})},
    {"IO_VOLUME_UNIQUE_ID_CHANGE",
     MakeGuid(0xAF39DA42, 0x6622, 0x41F5, {0x97, 0x0B, 0x13, 0x9D, 0x09, 0x2F, 0xA3, 0xD9})},
    {"IO_VOLUME_FVE_STATUS_CHANGE",
     MakeGuid(0x062998B2, 0xEE1F, 0x4B6A, {0xB8, 0x57, 0xE7, 0x6C, 0xBB, 0xE9, 0xA6, 0xDA})},
    {"IO_VOLUME_CHANGE_SIZE",
     MakeGuid(0x3A1625BE, 0xAD03, 0x49F1, {0x8E, 0xF8, 0x6B, 0xBA, 0xC1, 0x82, 0xD1, 0xFD})},
    {"IO_VOLUME_BACKGROUND_FORMAT",
     MakeGuid(0xA2E5FC86, 0xD5CD, 0x4038, {0xB2, 0xE3, 0x44, 0x45, 0x06, 0x5C, 0x23, 0x77})},
    {"IO_VOLUME_NEED_CHKDSK",
     MakeGuid(0x799A0960, 0x0A0B, 0x4E03, {0xAD, 0x88, 0x2F, 0xA7, 0xC6, 0xCE, 0x74, 0x8A})},
    {"IO_VOLUME_FORCE_CLOSED",
     MakeGuid(0x411AD84F, 0x433E, 0x4DC2, {0xA5, 0xAE, 0x4A, 0x2D, 0x1A, 0x2D, 0xE6, 0x54})},
    {"IO_DEVICE_BECOMING_READY",
     MakeGuid(0xD07433F0, 0xA98E, 0x11D2, {0x91, 0x7A, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0xF3})},
    {"IO_DISK_LAYOUT_CHANGE",
     MakeGuid(0x11DFF54C, 0x8469, 0x41F9, {0xB3, 0xDE, 0xEF, 0x83, 0x64, 0x87, 0xC5, 0x4A})},
};

// Gives two spellings of a device path one key, since the active set compares paths exactly. It
// works unit by unit, so the length stays the same, and what counts as a capital depends on the C
// locale.
std::u16string LowerCase(const std::u16string& path) {
    std::u16string lower = path;
    for (char16_t& unit : lower) {
        unit = static_cast<char16_t>(std::towlower(static_cast<wint_t>(unit)));
    }
    return lower;
}

const Guid& DiskClass() {
    // Converted on first use, so it does not depend on the order in which globals are initialised.
    static const Guid guid = ToGuid(platform::kDiskInterfaceClass);
    return guid;
}

const Guid& VolumeClass() {
    static const Guid guid = ToGuid(platform::kVolumeInterfaceClass);
    return guid;
}

// Throws for a class that is neither of the two; the interface callbacks catch that and log it.
StorageChangeMonitor::DeviceKind KindOfClass(const Guid& interfaceClass) {
    if (interfaceClass == VolumeClass()) {
        return StorageChangeMonitor::DeviceKind::Volume;
    }
    if (interfaceClass == DiskClass()) {
        return StorageChangeMonitor::DeviceKind::Disk;
    }
    VYR_THROW("Unexpected device interface class " + interfaceClass.ToString(true));
}

}  // namespace

std::string ToString(StorageChangeMonitor::DeviceKind kind) {
    switch (kind) {
        case StorageChangeMonitor::DeviceKind::Volume:
            return "volume";
        case StorageChangeMonitor::DeviceKind::Disk:
            return "disk";
    }
    return "unknown";
}

std::string ToString(const StorageChangeMonitor::Device& device) {
    return ToString(device.kind) + " at " + ToUtf8Lenient(device.path);
}

// An empty result means that the event is not in the table, and ToString relies on this to fall
// back to the GUID.
std::string CustomEventName(const Guid& event) {
    for (const NamedEvent& known : kCustomEvents) {
        if (known.guid == event) {
            return known.name;
        }
    }
    return {};
}

// The reverse look-up, case-sensitive. It throws because there is no GUID that could stand for an
// unknown name.
Guid CustomEventGuid(std::string_view name) {
    for (const NamedEvent& known : kCustomEvents) {
        if (name == known.name) {
            return known.guid;
        }
    }
    throw std::out_of_range("No custom event named " + std::string(name));
}

std::string ToString(const StorageChangeMonitor::Event& event) {
    switch (event.type) {
        case StorageChangeMonitor::Event::Type::Add:
            return "add";
        case StorageChangeMonitor::Event::Type::Remove:
            return "remove";
        case StorageChangeMonitor::Event::Type::Change: {
            // A known event gives, for example, "change{IO_VOLUME_MOUNT}"; for an unknown one the
            // text of the GUID follows "change" directly.
            const std::string name = CustomEventName(event.custom);
            return "change" + (name.empty() ? event.custom.ToString(true) : "{" + name + "}");
        }
    }
    return "unknown";
}

// The callbacks can start as soon as the first subscription stands, while this constructor is
// still running, so the handler and the worker must be ready before it.
StorageChangeMonitor::Impl::Impl(std::shared_ptr<const DeviceMonitorCalls> calls, Handler handler)
    : mCalls(std::move(calls)),
      mHandler(std::move(handler)),
      mActive(32),
      mDiskInterfaces(mCalls),
      mVolumeInterfaces(mCalls) {
    try {
        mWorker = std::jthread([this](std::stop_token stop) { ProcessListenerRequests(stop); });
    } catch (const std::system_error&) {
        VYR_THROW_SYSTEM(std::make_error_code(std::errc::resource_unavailable_try_again),
                         "Failed to start the storage monitor's worker");
    }
    try {
        // Subscribing comes before listing. A device that arrives between the two is then at worst
        // found twice, and Activate replaces the first listener with the second; in the opposite
        // order it could be missed.
        mDiskInterfaces.Set(
            SubscribeInterface(*mCalls, DiskClass(), this, &Impl::OnInterfaceNotification));
        mVolumeInterfaces.Set(
            SubscribeInterface(*mCalls, VolumeClass(), this, &Impl::OnInterfaceNotification));
        // Devices already present get a listener, but the handler is not told of them as added.
        for (const std::u16string& path : mCalls->enumerateInterfaces(DiskClass())) {
            AddListener(DeviceKind::Disk, path);
        }
        for (const std::u16string& path : mCalls->enumerateInterfaces(VolumeClass())) {
            AddListener(DeviceKind::Volume, path);
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the subscriptions and the
        // worker that point to this object must be ended here.
        Stop();
        throw;
    }
}

StorageChangeMonitor::Impl::~Impl() {
    Stop();
}

// Shuts down in a fixed order: first the source of new listeners, then the active ones, then the
// worker, and last whatever is left over. A second call returns at once.
void StorageChangeMonitor::Impl::Stop() noexcept {
    if (mStopped) {
        return;
    }
    mStopped = true;
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Storage: stopping monitoring...");
    // After these two resets no arrival callback is running, so no further listener is queued from
    // there.
    mDiskInterfaces.Reset();
    mVolumeInterfaces.Reset();
    {
        std::lock_guard lock(mMutex);
        // Both branches take the entry out of the set, the first through QueueListenerRequest, so
        // the loop comes to an end.
        while (!mActive.empty()) {
            // A copy and not a reference, because the entry that holds the listener is erased
            // below.
            const std::shared_ptr<Listener> listener = mActive.begin()->second;
            if (!listener->deactivate.exchange(true)) {
                QueueListenerRequest(listener);
            } else {
                mActive.erase(mActive.begin());
            }
        }
    }
    if (mWorker.joinable()) {
        // The worker finishes the request it is working on and then leaves, even with requests
        // still queued. After the join no other thread sets or resets the listeners' handles.
        mWorker.request_stop();
        mWorker.join();
    }
    // What the worker had not come to, and a listener it was still activating when the stop came
    // (it entered the active set after the set was emptied above).
    std::list<std::shared_ptr<Listener>> left;
    {
        std::lock_guard lock(mMutex);
        // Emptied under the lock but released after it: a device callback may be waiting for this
        // mutex in Deactivate, and Reset waits for that callback.
        left.swap(mQueue);
        for (auto& [path, listener] : mActive) {
            left.push_back(listener);
        }
        mActive.clear();
    }
    for (const std::shared_ptr<Listener>& listener : left) {
        // Does nothing for a listener that was not activated. The list keeps the listeners alive
        // until their callbacks have ended, as the callbacks use them through a plain pointer.
        listener->handle.Reset();
    }
    left.clear();
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Storage: stopped monitoring");
}

uint32_t StorageChangeMonitor::Impl::OnInterfaceNotification(
    platform::CmNotification*, void* context, uint32_t action,
    const platform::CmNotifyEventData* data, uint32_t) {
    auto* self = static_cast<Impl*>(context);
    if (data == nullptr || data->filterType != platform::CmNotifyFilterType::DeviceInterface) {
        // Logs 0xFFFFFFFF in place of a filter type when there is no data at all.
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[DeviceMonitor] Storage: unexpected interface event: %1%",
            data == nullptr ? 0xFFFFFFFFu : static_cast<uint32_t>(data->filterType));
        return 0;
    }
    const Guid interfaceClass = ToGuid(data->classGuid);
    if (action == platform::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
        self->OnInterfaceArrival(interfaceClass, data->symbolicLink);
    } else if (action == platform::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
        self->OnInterfaceRemoval(interfaceClass, data->symbolicLink);
    } else {
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[DeviceMonitor] Storage: unexpected interface notification action %1%",
            action);
    }
    return 0;
}

void StorageChangeMonitor::Impl::OnInterfaceArrival(const Guid& interfaceClass,
                                                    const std::u16string& path) {
    try {
        const DeviceKind kind = KindOfClass(interfaceClass);
        // Catches its own failures, so the handler hears of the arrival even when no listener
        // could be made. The handler gets the path as the system spelled it, while later device
        // events carry it in lower case.
        AddListener(kind, path);
        mHandler(Device{kind, path}, Event{Event::Type::Add, {}});
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[DeviceMonitor] Storage: failed to process interface arrival event for " +
                         ToUtf8Lenient(path));
    }
}

// Tells the handler and leaves the listener alone; that one is retired by the removal events of
// the device itself.
void StorageChangeMonitor::Impl::OnInterfaceRemoval(const Guid& interfaceClass,
                                                    const std::u16string& path) {
    try {
        mHandler(Device{KindOfClass(interfaceClass), path}, Event{Event::Type::Remove, {}});
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[DeviceMonitor] Storage: failed to process interface removal event");
    }
}

// Only queues the work, so the notification thread does not have to open the device. Failures stay
// in here, so one bad path does not stop the constructor from going through the rest.
void StorageChangeMonitor::Impl::AddListener(DeviceKind kind, const std::u16string& path) {
    try {
        auto listener = std::make_shared<Listener>(*this, kind, LowerCase(path), mCalls);
        std::lock_guard lock(mMutex);
        QueueListenerRequest(listener);
    } catch (...) {
        LogException(
            GetLoggerFrontend(), kLogError, std::current_exception(),
            "[DeviceMonitor] Storage: failed to create event listener for " + ToUtf8Lenient(path));
    }
}

// Needs mMutex held. Activation and release share this queue; the listener's deactivate flag tells
// the worker which of the two is meant.
void StorageChangeMonitor::Impl::QueueListenerRequest(const std::shared_ptr<Listener>& listener) {
    // Looks for this very listener and not just its path. A new listener is not in the set yet,
    // and an older one under the same path must stay there for Activate to replace.
    const auto [first, last] = mActive.equal_range(listener->path);
    for (auto it = first; it != last; ++it) {
        if (it->second == listener) {
            mActive.erase(listener->path);
            break;
        }
    }
    // One worker waits, and only while the queue is empty, so a wake-up is needed just for the
    // first request.
    const bool wasEmpty = mQueue.empty();
    mQueue.push_back(listener);
    if (wasEmpty) {
        mQueued.notify_one();
    }
}

// The worker's loop. As requests run one after another, the activation of a listener cannot
// overlap with its release.
void StorageChangeMonitor::Impl::ProcessListenerRequests(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<Listener> listener;
        {
            std::unique_lock lock(mMutex);
            // Wakes for a request or for the stop. The stop is checked first, so requests still
            // queued are left for Stop to release.
            mQueued.wait(lock, stop, [this] { return !mQueue.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            listener = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // Read when the request is taken, not when it was queued, so a listener flagged in the
        // meantime is released and not activated.
        if (listener->deactivate.load()) {
            LogSystem(kLogInfo, "[DeviceMonitor] Storage: deactivating event listener for %1%",
                      listener->path);
            // No lock is held here, since the reset may wait for a callback that is about to take
            // it.
            listener->handle.Reset();
            continue;
        }
        Activate(listener);
    }
}

// Subscribes without the lock and then enters the listener in the active set. On failure nothing
// is entered, and the listener goes when the worker drops its reference.
void StorageChangeMonitor::Impl::Activate(const std::shared_ptr<Listener>& listener) {
    LogSystem(kLogInfo, "[DeviceMonitor] Storage: activating event listener for %1%",
              listener->path);
    try {
        listener->handle.Reset();
        // The context is a plain pointer, so something must own the listener while it is
        // registered: the worker's reference now, later the active set or the queue. Events can
        // arrive before Set has stored the handle.
        listener->handle.Set(
            SubscribeHandle(*mCalls, listener->path, listener.get(), &Impl::OnDeviceNotification));
        listener->registered = true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A device may vanish between its arrival and this point; that is ordinary and logged as
        // information, other failures as errors.
        LogException(GetLoggerFrontend(), IsDeviceGoneError(error) ? kLogInfo : kLogError, error,
                     "[DeviceMonitor] Storage: failed to activate event listener for " +
                         ToUtf8Lenient(listener->path));
        return;
    }
    // Deactivate sets the flag under this same mutex, so a removal either shows in the check below
    // or comes later and finds the listener in the set.
    std::lock_guard lock(mMutex);
    if (listener->deactivate.load()) {
        return;  // a removal came while it subscribed: its queued deactivation releases it
    }
    const auto existing = mActive.find(listener->path);
    if (existing != mActive.end()) {
        const std::shared_ptr<Listener> older = existing->second;
        LogSystem(kLogInfo, "[DeviceMonitor] Storage: Replacing existing listener for %1%",
                  listener->path);
        // Whoever turns the flag from false to true queues the release, so it is queued once. If
        // the flag was already set, just the entry has to go.
        if (!older->deactivate.exchange(true)) {
            QueueListenerRequest(older);
        } else {
            mActive.erase(existing);
        }
    }
    mActive.emplace(listener->path, listener);
}

uint32_t StorageChangeMonitor::Impl::OnDeviceNotification(platform::CmNotification*, void* context,
                                                          uint32_t action,
                                                          const platform::CmNotifyEventData* data,
                                                          uint32_t) {
    // The context is the listener here, not the monitor as in the interface callback; its owner
    // leads back to the monitor.
    auto* listener = static_cast<Listener*>(context);
    if (data == nullptr || data->filterType != platform::CmNotifyFilterType::DeviceHandle) {
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[DeviceMonitor] Storage: unexpected device event: %1%",
            data == nullptr ? 0xFFFFFFFFu : static_cast<uint32_t>(data->filterType));
        return 0;
    }
    listener->owner.OnDeviceEvent(*listener, action, *data);
    // The result is zero for a removal query too, which means success to the platform: the monitor
    // does not object to a device being removed.
    return 0;
}

// Runs inside the registration's own callback, so it leaves the release to the worker. Releasing
// here would mean waiting for the very callback that asks for it.
void StorageChangeMonitor::Impl::Deactivate(Listener& listener) {
    std::lock_guard lock(mMutex);
    // Pending and complete may both arrive for one removal; the exchange lets the first queue the
    // listener and makes the second do nothing.
    if (!listener.deactivate.exchange(true)) {
        // The callback has just a reference, and the queue needs shared ownership to keep the
        // listener alive until its release.
        QueueListenerRequest(listener.shared_from_this());
    }
}

void StorageChangeMonitor::Impl::OnDeviceEvent(Listener& listener, uint32_t action,
                                               const platform::CmNotifyEventData& data) {
    const Device device{listener.kind, listener.path};
    try {
        switch (action) {
            // A query and its cancellation are only logged: the device may stay, so the listener
            // does too.
            case platform::CM_NOTIFY_ACTION_DEVICEQUERYREMOVE:
                LogSystem(kLogInfo,
                          "[DeviceMonitor] Storage: device: %1%, event: TARGET_DEVICE_QUERY_REMOVE",
                          ToString(device));
                break;
            case platform::CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED:
                LogSystem(
                    kLogInfo,
                    "[DeviceMonitor] Storage: device: %1%, event: TARGET_DEVICE_REMOVE_CANCELLED",
                    ToString(device));
                break;
            case platform::CM_NOTIFY_ACTION_DEVICEREMOVEPENDING:
                LogSystem(
                    kLogInfo,
                    "[DeviceMonitor] Storage: device: %1%, event: TARGET_DEVICE_REMOVE_PENDING",
                    ToString(device));
                Deactivate(listener);
                break;
            case platform::CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE:
                LogSystem(
                    kLogInfo,
                    "[DeviceMonitor] Storage: device: %1%, event: TARGET_DEVICE_REMOVE_COMPLETE",
                    ToString(device));
                Deactivate(listener);
                break;
            case platform::CM_NOTIFY_ACTION_DEVICECUSTOMEVENT:
                // Called on the notification thread without the mutex. The GUID is passed on
                // whether or not the table knows it.
                mHandler(device, Event{Event::Type::Change, ToGuid(data.eventGuid)});
                break;
            default:
                // Caught just below, so an unknown action ends up as a log entry and does not
                // reach the platform.
                VYR_THROW("Invalid notification type for volume " + ToUtf8Lenient(listener.path) +
                          ": " + std::to_string(action));
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[DeviceMonitor] Storage: failed to process device event");
    }
}

// A snapshot that leaves out listeners still waiting for activation and those already queued for
// release.
size_t StorageChangeMonitor::Impl::ActiveListeners() const {
    std::lock_guard lock(mMutex);
    return mActive.size();
}

}  // namespace vyr::win_guest
