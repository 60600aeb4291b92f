/*
 * Keeps a process-wide list of device notification registrations and calls them back from a single
 * background thread. Registering checks and copies the filter, then starts the thread if none is
 * running; the thread waits on the host's storage events device, turns each event into one or two
 * actions and calls the matching registrations. Callbacks run without a lock, so a
 * per-registration count of calls in flight decides when an entry may be freed. Unregistering
 * waits for that count to reach zero, except from inside the registration's own delivery, where
 * freeing is left to the thread.
 */
#include "platform/cm-notify.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/counted-text.h"
#include "platform/device-setup.h"
#include "platform/devio-server.h"
#include "platform/utf16.h"

namespace vyr::platform {

// One registration; its address is the handle its owner holds.
class CmNotification {
public:
    CmNotifyFilterType type = CmNotifyFilterType::DeviceInterface;
    // Compared for DeviceInterface registrations; DeviceHandle ones are matched by `path` instead.
    EventGuid classGuid;
    std::u16string path;
    CmNotifyCallback callback = nullptr;
    void* context = nullptr;
    // Both guarded by the dispatcher's mutex.
    bool active = true;
    // Raised when Deliver picks this registration and lowered when its turn is over. The object
    // must not be freed while it is above zero.
    int inFlight = 0;
    bool released = false;  // unregistered by its own callback: freed when that returns
};

namespace {

// How long one wait on the events device lasts: the longest a stop waits for the thread.
constexpr uint32_t kWaitSliceMs = 200;

// Owns the registrations and the thread that serves them. The thread runs only while there are
// registrations. Where both mutexes are needed, lifeMutex_ is taken before mutex_.
class Dispatcher {
public:
    static Dispatcher& Instance() {
        // Never destroyed: registrations may be released by static destructors of other objects.
        static Dispatcher* const instance = new Dispatcher;
        return *instance;
    }

    // An empty sink brings back the one that writes to standard error.
    void SetLogSink(LogSink sink) {
        std::lock_guard lock(mutex_);
        log_ = sink ? std::move(sink) : StderrLogSink();
    }

    ConfigRet Register(std::unique_ptr<CmNotification> registration, CmNotification** out) {
        std::lock_guard life(lifeMutex_);
        {
            std::lock_guard lock(mutex_);
            *out = registration.get();
            // get() is evaluated before the pointer is really moved, since std::move is only a
            // cast and the move happens inside emplace.
            registrations_.emplace(registration.get(), std::move(registration));
            // A running thread finds the new entry in the map by itself. A thread that has set
            // exited_ will not look again, although it is still joinable.
            if (thread_.joinable() && !exited_) {
                return CR_SUCCESS;
            }
        }
        // An ended thread must be joined first: assigning to a joinable std::thread terminates the
        // process.
        if (thread_.joinable()) {
            thread_.join();
        }
        // Subscribed before the caller goes on, so that what happens after the call is reported.
        std::unique_ptr<StorageEventSubscription> subscription;
        if (StorageEventSubscription::Open(DefaultDeviceSocketPath(), subscription) !=
            STATUS_SUCCESS) {
            // Not an error for the caller: Run starts without a subscription and keeps trying to
            // open one.
            subscription.reset();
        }
        std::lock_guard lock(mutex_);
        // Both flags may still be set from the previous thread's end.
        stop_ = false;
        exited_ = false;
        try {
            thread_ =
                std::thread([this, s = std::move(subscription)]() mutable { Run(std::move(s)); });
        } catch (const std::system_error&) {
            // Takes the entry out again, so a failed call leaves neither a registration nor a
            // handle.
            registrations_.erase(*out);
            *out = nullptr;
            return CR_OUT_OF_MEMORY;
        }
        // Still under mutex_, which Run takes first, so no callback can run before Unregister is
        // able to recognise the thread.
        threadId_ = thread_.get_id();
        return CR_SUCCESS;
    }

    // After success the callback is not started again. From another thread it also waits for a
    // call in progress, so the caller must not hold a lock which that callback needs.
    ConfigRet Unregister(CmNotification* registration) {
        bool onThread = false;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            const auto it = registrations_.find(registration);
            // The address is looked up before it is followed, so an unknown or freed handle is
            // refused without being read. An entry that is already being released counts as
            // unknown.
            if (it == registrations_.end() || !registration->active) {
                return CR_INVALID_POINTER;
            }
            registration->active = false;
            onThread = std::this_thread::get_id() == threadId_;
            // Waiting here would be the thread waiting for itself. Deliver erases the entry once
            // its turn ends.
            if (onThread && registration->inFlight != 0) {
                registration->released = true;
                return CR_SUCCESS;
            }
            // The iterator stays valid across the wait: other map changes do not affect it, and
            // Deliver erases only entries marked released.
            idle_.wait(lock, [registration] { return registration->inFlight == 0; });
            registrations_.erase(it);
            last = registrations_.empty();
        }
        if (last && !onThread) {
            std::lock_guard life(lifeMutex_);
            {
                std::lock_guard lock(mutex_);
                // mutex_ was free for a moment, so a new registration may have arrived or another
                // caller may have joined the thread already.
                if (!registrations_.empty() || !thread_.joinable()) {
                    return CR_SUCCESS;
                }
                stop_ = true;
            }
            // Ends the pause between two attempts to subscribe. A wait on the events device is not
            // interrupted and runs out within 200 ms.
            wake_.notify_all();
            // Done without mutex_, which the thread needs in order to see stop_.
            thread_.join();
        }
        return CR_SUCCESS;
    }

private:
    Dispatcher() = default;

    void Run(std::unique_ptr<StorageEventSubscription> subscription) {
        const std::filesystem::path socket = DefaultDeviceSocketPath();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The decision to end and exited_ share one lock with Register's insert, so a new
                // entry either keeps this thread going or finds exited_ set and starts another.
                if (stop_ || registrations_.empty()) {
                    exited_ = true;
                    return;
                }
                if (!subscription) {
                    // No host answered: try again a little later.
                    wake_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs),
                                   [this] { return stop_; });
                    if (stop_) {
                        continue;
                    }
                }
            }
            if (!subscription) {
                // Opened without mutex_, so that registering and unregistering are not held up by
                // a slow host.
                if (StorageEventSubscription::Open(socket, subscription) != STATUS_SUCCESS) {
                    subscription.reset();
                }
                continue;
            }
            StorageEventBatch batch;
            std::string detail;
            const NtStatus status = subscription->Wait(kWaitSliceMs, batch, detail);
            // Nothing happened in this slice; going round again is what lets the thread notice a
            // stop.
            if (status == STATUS_TIMEOUT) {
                continue;
            }
            if (status != STATUS_SUCCESS) {
                Log(LogSeverity::Warning,
                    "Device notifications: the storage events device failed (" +
                        (detail.empty() ? std::to_string(static_cast<uint32_t>(status)) : detail) +
                        "); subscribing again");
                // Without a subscription the next pass pauses for 200 ms before opening a new one,
                // so a failing host is not asked in a tight loop.
                subscription.reset();
                continue;
            }
            // Lost events are only logged; no callbacks are made up for them.
            if (batch.lost != 0) {
                Log(LogSeverity::Warning, "Device notifications: " + std::to_string(batch.lost) +
                                              " storage events were lost");
            }
            for (const StorageEvent& event : batch.events) {
                Dispatch(event);
            }
        }
    }

    // A removal is told to holders of the device before the interface class. A change goes only to
    // registrations for that device, so class registrations do not hear of it.
    void Dispatch(const StorageEvent& event) {
        const EventGuid interfaceClass =
            event.kind == StorageDeviceKind::Disk ? kDiskInterfaceClass : kVolumeInterfaceClass;
        switch (event.type) {
            case StorageEventType::Add:
                Deliver(CmNotifyFilterType::DeviceInterface, interfaceClass, event,
                        CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
                break;
            case StorageEventType::Remove:
                Deliver(CmNotifyFilterType::DeviceHandle, interfaceClass, event,
                        CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
                Deliver(CmNotifyFilterType::DeviceInterface, interfaceClass, event,
                        CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
                break;
            case StorageEventType::Change:
                Deliver(CmNotifyFilterType::DeviceHandle, interfaceClass, event,
                        CM_NOTIFY_ACTION_DEVICECUSTOMEVENT);
                break;
        }
    }

    // Picks the targets under the lock, then calls them without it.
    void Deliver(CmNotifyFilterType type, const EventGuid& interfaceClass,
                 const StorageEvent& event, uint32_t action) {
        // Lives on this stack frame and is shared by the targets, so a callback must copy what it
        // wants to keep.
        CmNotifyEventData data;
        data.filterType = type;
        if (type == CmNotifyFilterType::DeviceInterface) {
            data.classGuid = interfaceClass;
            data.symbolicLink = event.path;
        } else {
            data.eventGuid = event.custom;
        }
        std::vector<CmNotification*> targets;
        {
            std::lock_guard lock(mutex_);
            for (auto& [handle, registration] : registrations_) {
                const bool match = type == CmNotifyFilterType::DeviceInterface
                                       ? registration->classGuid == interfaceClass
                                       : EqualsIgnoringAsciiCase(registration->path, event.path);
                if (registration->active && registration->type == type && match) {
                    // Keeps the raw pointer in `targets` valid after the lock is released.
                    ++registration->inFlight;
                    targets.push_back(handle);
                }
            }
        }
        for (CmNotification* target : targets) {
            bool active = false;
            {
                std::lock_guard lock(mutex_);
                active = target->active;
            }
            // An earlier callback of this event may have unregistered it: its owner was told
            // that it will not be called again.
            if (active) {
                // No lock is held, so the callback may register or unregister. If another thread
                // unregisters the target just now, it waits, since inFlight is still raised.
                target->callback(target, target->context, action, &data, sizeof data);
            }
            std::lock_guard lock(mutex_);
            if (--target->inFlight == 0) {
                if (target->released) {
                    registrations_.erase(target);
                }
                // All waiting Unregister calls share this condition, so each is woken to check its
                // own registration.
                idle_.notify_all();
            }
        }
    }

    // Must be called without mutex_. The sink is copied so that it also runs unlocked and may
    // itself call SetLogSink.
    void Log(LogSeverity severity, const std::string& line) {
        LogSink sink;
        {
            std::lock_guard lock(mutex_);
            sink = log_;
        }
        sink(severity, line);
    }

    std::mutex lifeMutex_;  // serialises starting and stopping the thread
    std::mutex mutex_;
    std::condition_variable idle_;
    std::condition_variable wake_;
    std::map<CmNotification*, std::unique_ptr<CmNotification>> registrations_;
    std::thread thread_;
    // Kept apart from thread_ so that Unregister can compare it under mutex_ alone, while thread_
    // may be being joined elsewhere.
    std::thread::id threadId_;
    bool stop_ = false;
    bool exited_ = false;
    LogSink log_ = StderrLogSink();
};

}  // namespace

// The filter is copied and may go away after the call; `context` is passed on as it is and has to
// stay usable until the registration is released. Flags are checked before the rest, so a filter
// with both a flag and a wrong size gets CR_INVALID_FLAG.
ConfigRet CM_Register_Notification(const CmNotifyFilter* filter, void* context,
                                   CmNotifyCallback callback, CmNotification** out) {
    if (filter == nullptr || callback == nullptr || out == nullptr) {
        return CR_INVALID_POINTER;
    }
    if (filter->flags != 0) {
        return CR_INVALID_FLAG;
    }
    if (filter->size != kCmNotifyFilterSize ||
        filter->filterType == CmNotifyFilterType::DeviceInstance ||
        (filter->filterType == CmNotifyFilterType::DeviceHandle &&
         (filter->target == nullptr || filter->targetPath.empty())) ||
        (filter->filterType != CmNotifyFilterType::DeviceHandle &&
         filter->filterType != CmNotifyFilterType::DeviceInterface)) {
        return CR_INVALID_DATA;
    }
    auto registration = std::unique_ptr<CmNotification>(new (std::nothrow) CmNotification);
    if (!registration) {
        return CR_OUT_OF_MEMORY;
    }
    registration->type = filter->filterType;
    registration->classGuid = filter->classGuid;
    registration->path = filter->targetPath;
    registration->callback = callback;
    registration->context = context;
    return Dispatcher::Instance().Register(std::move(registration), out);
}

ConfigRet CM_Unregister_Notification(CmNotification* notification) {
    if (notification == nullptr) {
        return CR_INVALID_POINTER;
    }
    return Dispatcher::Instance().Unregister(notification);
}

Win32Error CM_MapCrToWin32Err(ConfigRet result, Win32Error defaultError) {
    switch (result) {
        case CR_SUCCESS:
            return ERROR_SUCCESS;
        case CR_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CR_INVALID_POINTER:
            return ERROR_INVALID_USER_BUFFER;
        case CR_INVALID_FLAG:
            return ERROR_INVALID_FLAGS;
        case CR_INVALID_DATA:
            return ERROR_INVALID_DATA;
        // Codes without a Win32 counterpart here, such as CR_FAILURE, take the caller's choice.
        default:
            return defaultError;
    }
}

void SetCmNotifyLogSink(LogSink sink) {
    Dispatcher::Instance().SetLogSink(std::move(sink));
}

}  // namespace vyr::platform
