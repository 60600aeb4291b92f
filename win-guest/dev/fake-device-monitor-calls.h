/*
 * Stands in for the platform beneath the monitors: Calls() makes a record of lambdas that work on
 * this object's maps and lists, and the Fire methods call the recorded callbacks back. One mutex
 * guards the state, and it is let go before a callback runs, because the callback may come back
 * into the fake. A count of callbacks under way makes unregistering wait as the real call does. A
 * test fills in the result fields, starts the monitor, fires events, and then checks the recorded
 * lists.
 */
#pragma once
// For tests: the monitors' system calls played by the test. Registrations are recorded and the test
// fires notifications into them from its own thread, as the platform's notification thread would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "platform/device-setup.h"
#include "win-guest/dev/device-monitor-calls.h"

namespace vyr::win_guest::testing {

// The lambdas from Calls() hold a plain pointer to this object, so it must outlive the monitors
// that use them and must not be moved.
class FakeDeviceMonitorCalls {
public:
    // What the look-ups answer for one LUID, which is the key in the interfaces map.
    struct Interface {
        uint32_t index = 0;
        std::u16string name;
    };
    // What a registration was made with. For an interface class the class decides who gets an
    // event; for a device the path does.
    struct Registration {
        platform::CmNotifyFilterType type;
        Guid interfaceClass;
        std::u16string path;
        platform::CmNotifyCallback callback;
        void* context;
    };

    // Each call makes a new record, but the records work on the same state of this fake.
    std::shared_ptr<const DeviceMonitorCalls> Calls() {
        auto calls = std::make_shared<DeviceMonitorCalls>();
        calls->notifyIpInterfaceChange =
            [this](uint16_t, platform::IpInterfaceChangeCallback callback, void* context, bool,
                   platform::IpInterfaceNotification** handle) {
                std::lock_guard lock(mMutex);
                // A failing result leaves no callback recorded and the caller's handle untouched.
                if (notifyResult != platform::ERROR_SUCCESS) {
                    return notifyResult;
                }
                // There is room for one network subscription, so a second replaces the first. The
                // handle given out is this member's address, a non-null token that is not read
                // through.
                mNetworkCallback = callback;
                mNetworkContext = context;
                *handle = reinterpret_cast<platform::IpInterfaceNotification*>(&mNetworkCallback);
                return platform::ERROR_SUCCESS;
            };
        calls->cancelMibChangeNotify2 = [this](platform::IpInterfaceNotification*) {
            std::lock_guard lock(mMutex);
            // With the callback cleared, a later FireNetwork fails its assertion instead of
            // calling a monitor that has unsubscribed.
            mNetworkCallback = nullptr;
            ++networkCancels;
            return platform::ERROR_SUCCESS;
        };
        calls->getIpInterfaceEntry = [this](platform::MibIpInterfaceRow& row) {
            std::lock_guard lock(mMutex);
            // The map is keyed by LUID, so finding an interface by index takes a scan. With LUID 5
            // stored under index 7, a row asking for index 7 comes back with LUID 5.
            for (const auto& [luid, entry] : interfaces) {
                if (entry.index == row.interfaceIndex) {
                    row.interfaceLuid = luid;
                    return platform::ERROR_SUCCESS;
                }
            }
            // No interface has this index: the test chooses the error, and so whether the monitor
            // takes it as gone or logs a failure.
            return entryResult;
        };
        calls->convertInterfaceLuidToIndex = [this](platform::NetLuid luid, uint32_t& index) {
            std::lock_guard lock(mMutex);
            const auto it = interfaces.find(luid);
            if (it == interfaces.end()) {
                return platform::ERROR_FILE_NOT_FOUND;
            }
            index = it->second.index;
            return platform::ERROR_SUCCESS;
        };
        calls->convertInterfaceLuidToName = [this](platform::NetLuid luid, char16_t* name,
                                                   size_t length) {
            std::lock_guard lock(mMutex);
            const auto it = interfaces.find(luid);
            // The terminator needs a unit too: a buffer of 257 units takes a name of 256, while
            // one of 257 is refused before anything is written.
            if (it == interfaces.end() || it->second.name.size() + 1 > length) {
                return platform::ERROR_FILE_NOT_FOUND;
            }
            std::copy(it->second.name.begin(), it->second.name.end(), name);
            name[it->second.name.size()] = u'\0';
            return platform::ERROR_SUCCESS;
        };
        calls->registerNotification = [this](const platform::CmNotifyFilter* filter, void* context,
                                             platform::CmNotifyCallback callback,
                                             platform::CmNotification** out) {
            std::lock_guard lock(mMutex);
            // A filter of the wrong size fails the test here, though the registration still goes
            // ahead.
            EXPECT_EQ(filter->size, platform::kCmNotifyFilterSize);
            // Handles are made-up numbers, the first being 0x1001. They serve as map keys and must
            // not be dereferenced; counting up keeps a released handle from being mistaken for a
            // newer one.
            auto* handle = reinterpret_cast<platform::CmNotification*>(++mNextHandle);
            mRegistrations[handle] = {filter->filterType, ToGuid(filter->classGuid),
                                      filter->targetPath, callback, context};
            if (filter->filterType == platform::CmNotifyFilterType::DeviceHandle) {
                handleRegistrations.push_back(filter->targetPath);
            }
            *out = handle;
            // Wakes a test in WaitUntil, since a monitor may register from its own worker thread.
            mChanged.notify_all();
            return platform::CR_SUCCESS;
        };
        calls->unregisterNotification = [this](platform::CmNotification* handle) {
            // As the platform does: a callback of the registration under way finishes first.
            std::unique_lock lock(mMutex);
            // The wait gives up the mutex, so the callback under way can still call into the fake.
            // Unregistering from within that same callback would wait for itself and hang.
            mChanged.wait(lock, [&] { return mInFlight.count(handle) == 0; });
            const auto it = mRegistrations.find(handle);
            EXPECT_NE(it, mRegistrations.end()) << "a registration released twice";
            if (it != mRegistrations.end()) {
                if (it->second.type == platform::CmNotifyFilterType::DeviceHandle) {
                    handleReleases.push_back(it->second.path);
                }
                mRegistrations.erase(it);
            }
            mChanged.notify_all();
            return platform::CR_SUCCESS;
        };
        calls->enumerateInterfaces = [this](const Guid& interfaceClass) {
            std::lock_guard lock(mMutex);
            // Any class other than the disk class is answered with the volumes.
            return interfaceClass == ToGuid(platform::kDiskInterfaceClass) ? presentDisks
                                                                           : presentVolumes;
        };
        calls->openDeviceNoPerm = [this](std::u16string_view path) {
            std::lock_guard lock(mMutex);
            // Paths are compared exactly, and the storage monitor passes them in lower case, so
            // the keys must be in lower case as well.
            const auto it = openFailures.find(std::u16string(path));
            if (it != openFailures.end()) {
                VYR_THROW_WIN32(it->second, "Failed to open volume " + ToUtf8Lenient(path));
            }
            // An empty handle is enough, because registerNotification here looks at the path and
            // not at the handle.
            return WinHandle();
        };
        return calls;
    }

    // A network notification, as the platform's thread would give it.
    void FireNetwork(const platform::MibIpInterfaceRow* row, platform::MibNotificationType type) {
        platform::IpInterfaceChangeCallback callback;
        void* context;
        {
            // Copies the pair under the lock and calls after it. The mutex is not recursive, so a
            // handler that looks up an interface name would otherwise deadlock.
            std::lock_guard lock(mMutex);
            callback = mNetworkCallback;
            context = mNetworkContext;
        }
        ASSERT_NE(callback, nullptr) << "no network subscription";
        callback(context, row, type);
    }

    // Calls the registrations of this class in turn on the test's thread. They are not counted as
    // in flight, so a release does not wait for these callbacks.
    void FireInterface(const platform::EventGuid& interfaceClass, uint32_t action,
                       const std::u16string& path) {
        platform::CmNotifyEventData data;
        data.filterType = platform::CmNotifyFilterType::DeviceInterface;
        data.classGuid = interfaceClass;
        data.symbolicLink = path;
        for (const Registration& r :
             Matching(platform::CmNotifyFilterType::DeviceInterface, ToGuid(interfaceClass), {})) {
            r.callback(nullptr, r.context, action, &data, sizeof data);
        }
    }

    // Gives the device registrations of the path each action in turn, as one uninterrupted run of
    // callbacks (a release waits for it); returns how many registrations got them.
    size_t FireDevice(const std::u16string& path, std::initializer_list<uint32_t> actions,
                      const Guid& event = {}) {
        platform::CmNotifyEventData data;
        data.filterType = platform::CmNotifyFilterType::DeviceHandle;
        data.eventGuid = ToEventGuid(event);
        // Copies, so that the callbacks can run without the lock and a change to the map meanwhile
        // does no harm.
        std::vector<std::pair<platform::CmNotification*, Registration>> targets;
        {
            std::lock_guard lock(mMutex);
            for (const auto& [handle, r] : mRegistrations) {
                if (r.type == platform::CmNotifyFilterType::DeviceHandle && r.path == path) {
                    targets.emplace_back(handle, r);
                    // Counted in the same locked section that picks the target, so no release can
                    // slip in between the two. It is a count and not a flag because two threads
                    // may fire at one handle.
                    ++mInFlight[handle];
                }
            }
        }
        // The outer loop goes over the actions: with two registrations and two actions, both get
        // the first action before either gets the second.
        for (uint32_t action : actions) {
            for (const auto& [handle, r] : targets) {
                r.callback(handle, r.context, action, &data, sizeof data);
            }
        }
        std::lock_guard lock(mMutex);
        for (const auto& [handle, r] : targets) {
            // The entry goes at zero, and the waiting release is woken below to look again.
            if (--mInFlight[handle] == 0) {
                mInFlight.erase(handle);
            }
        }
        mChanged.notify_all();
        return targets.size();
    }
    // The one-action form; it returns the same count, which is 0 when nothing is registered for
    // the path.
    size_t FireDevice(const std::u16string& path, uint32_t action, const Guid& event = {}) {
        return FireDevice(path, {action}, event);
    }

    // Takes the fake's lock itself, so it must not be called from a WaitUntil condition, which
    // already runs under that lock.
    size_t Registered(platform::CmNotifyFilterType type) {
        std::lock_guard lock(mMutex);
        size_t count = 0;
        for (const auto& [handle, r] : mRegistrations) {
            count += r.type == type ? 1 : 0;
        }
        return count;
    }

    // Waits (at most 10 s) until `done` holds, checked under the fake's lock after each change.
    void WaitUntil(const std::function<bool()>& done, const std::string& what) {
        // The condition may read the recorded lists directly. It is tested once before waiting, so
        // a change that has already happened is not missed.
        std::unique_lock lock(mMutex);
        ASSERT_TRUE(mChanged.wait_for(lock, std::chrono::seconds(10), done))
            << "timed out waiting: " << what;
    }

    // Set by the test before the monitor starts (or under Lock()).
    platform::Win32Error notifyResult = platform::ERROR_SUCCESS;
    // What getIpInterfaceEntry returns for an index that is not in the map below.
    platform::Win32Error entryResult = platform::ERROR_NOT_FOUND;
    std::map<platform::NetLuid, Interface> interfaces;
    std::vector<std::u16string> presentDisks;
    std::vector<std::u16string> presentVolumes;
    std::map<std::u16string, platform::Win32Error> openFailures;
    // Recorded, read under WaitUntil or after the monitor stopped.
    std::vector<std::u16string> handleRegistrations;
    // Paths in the order of their release, device registrations only.
    std::vector<std::u16string> handleReleases;
    int networkCancels = 0;

private:
    // Returns copies, which stay usable after the lock is gone. The path counts for device
    // registrations and the class for the others; the argument that does not apply is ignored.
    std::vector<Registration> Matching(platform::CmNotifyFilterType type,
                                       const Guid& interfaceClass, const std::u16string& path) {
        std::lock_guard lock(mMutex);
        std::vector<Registration> found;
        for (const auto& [handle, r] : mRegistrations) {
            if (r.type == type && (type == platform::CmNotifyFilterType::DeviceHandle
                                       ? r.path == path
                                       : r.interfaceClass == interfaceClass)) {
                found.push_back(r);
            }
        }
        return found;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    platform::IpInterfaceChangeCallback mNetworkCallback = nullptr;
    void* mNetworkContext = nullptr;
    std::map<platform::CmNotification*, Registration> mRegistrations;
    // Callbacks under way for each handle; a handle without an entry has none.
    std::map<platform::CmNotification*, int> mInFlight;
    uintptr_t mNextHandle = 0x1000;
};

}  // namespace vyr::win_guest::testing
