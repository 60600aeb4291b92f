#pragma once
// Change notification for one registry key through inotify on the key's directory: a value set or deleted,
// a subkey created or deleted, or the key itself deleted. The descriptor can be polled (or waited on by an
// Asio descriptor) by code that wants to sleep on several sources.
// Not thread-safe: one thread waits on one watch.
#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr::platform {

// What a watched key saw change.
constexpr uint32_t kRegistryValuesChanged = 1;   // a value was set or deleted
constexpr uint32_t kRegistrySubkeysChanged = 2;  // a subkey was created or deleted
constexpr uint32_t kRegistryKeyDeleted = 4;      // the key itself was deleted

class RegistryWatch {
public:
    RegistryWatch() = default;
    ~RegistryWatch();
    RegistryWatch(RegistryWatch&& other) noexcept;
    RegistryWatch& operator=(RegistryWatch&& other) noexcept;
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // Starts watching key. Changes made before this call are not reported.
    static NtStatus Open(const RegistryKey& key, RegistryWatch& out);

    // The inotify descriptor: readable while changes are pending. Owned by this object.
    int Fd() const { return fd_; }

    // Waits up to timeout_ms milliseconds (negative: no limit) for a change and consumes every change
    // pending; returns what changed (a mask of the kRegistry... bits), 0 when nothing did. Wait(0) only
    // consumes.
    uint32_t Wait(int timeout_ms);

private:
    int fd_ = -1;
    // The key's own directory is watched for its contents; its parent for the key's removal, which the
    // directory itself reports only once nothing holds it open any more.
    int parent_watch_ = -1;
    std::string name_;
};

}  // namespace vyr::platform
