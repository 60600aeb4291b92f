/*
 * Turns changes in a stored registry key into callback reports by comparing snapshots. Start takes
 * the first snapshot and hands the watch to a thread, which sleeps until the watch or the stop
 * event becomes readable and then calls Relay or ends. The snapshot needs no lock: Start fills it
 * before the thread exists, and afterwards only that thread uses it.
 */
#include "host/registry-relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/host-log.h"
#include "platform/registry-watch.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/registry-notify.h"

namespace vyr::host {

RegistryRelay::RegistryRelay(std::filesystem::path registryDir, std::u16string keyPath)
    : registryDir_(std::move(registryDir)), keyPath_(std::move(keyPath)) {
}

RegistryRelay::~RegistryRelay() {
    Stop();
}

// A failure returns before the thread is created, so Stop then has nothing to do. Call Start again
// only after Stop, since assigning to a joinable std::thread terminates the process.
platform::NtStatus RegistryRelay::Start() {
    platform::RegistryKey machine;
    platform::NtStatus status = platform::RegistryKey::OpenMachine(registryDir_, machine);
    if (status == platform::STATUS_SUCCESS) {
        status = machine.OpenSubkey(keyPath_, key_);
    }
    if (status != platform::STATUS_SUCCESS) {
        return status;
    }
    stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_.Valid()) {
        return platform::STATUS_INSUFFICIENT_RESOURCES;
    }
    platform::RegistryWatch watch;
    status = platform::RegistryWatch::Open(key_, watch);
    if (status != platform::STATUS_SUCCESS) {
        return status;
    }
    // The snapshot is taken after the watch exists, so no change falls between the two.
    values_.clear();
    std::u16string name;
    platform::RegistryValue value;
    for (uint32_t i = 0; key_.EnumerateValue(i, name, value) == platform::STATUS_SUCCESS; ++i) {
        values_[kshim::RegistryFoldCase(name)] = {name, value};
    }
    thread_ = std::thread([this, w = std::move(watch)]() mutable {
        for (;;) {
            pollfd fds[2] = {{w.Fd(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            // A signal can interrupt poll; the wait is then repeated.
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            // Stop is looked at first, so changes still pending at that moment are not relayed.
            if (fds[1].revents != 0) {
                return;
            }
            const uint32_t changes = w.Wait(0);
            if ((changes & platform::kRegistryKeyDeleted) != 0) {
                // The values went with the key: their deletions come first, whether or not the
                // watch saw them apart.
                Relay();
                kshim::ReportKeyDeleted(keyPath_);
                HostLog("Registry key deleted; no longer watched");
                return;
            }
            if ((changes & platform::kRegistryValuesChanged) != 0) {
                Relay();
            }
        }
    });
    return platform::STATUS_SUCCESS;
}

void RegistryRelay::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Nothing reads the counter back, so the event stays readable and the thread sees it even
        // if it was busy relaying.
        [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof(one));
        thread_.join();
    }
}

// Sets are reported before deletions, each group in order of folded name. Only the end states
// count: a value that went from 3 to 4 and back between two calls gives no report, nor does a name
// respelled in another case with the same type and data.
void RegistryRelay::Relay() {
    std::map<std::u16string, std::pair<std::u16string, platform::RegistryValue>> now;
    std::u16string name;
    platform::RegistryValue value;
    for (uint32_t i = 0; key_.EnumerateValue(i, name, value) == platform::STATUS_SUCCESS; ++i) {
        now[kshim::RegistryFoldCase(name)] = {name, value};
    }
    for (const auto& [folded, entry] : now) {
        const auto old = values_.find(folded);
        if (old == values_.end() || old->second.second.type != entry.second.type ||
            old->second.second.data != entry.second.data) {
            kshim::ReportValueChange(keyPath_, entry.first, false);
        }
    }
    for (const auto& [folded, entry] : values_) {
        if (now.find(folded) == now.end()) {
            kshim::ReportValueChange(keyPath_, entry.first, true);
        }
    }
    values_ = std::move(now);
}

}  // namespace vyr::host
