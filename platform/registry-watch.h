#pragma once
// Change notification for one registry key through inotify on the key's directory: a value set or deleted,
// a subkey created or deleted, or the key itself deleted. The descriptor can be polled (or waited on by an
// Asio descriptor) by code that wants to sleep on several sources.
// Not thread-safe: one thread waits on one watch.
#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr::platform {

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
    // pending; true when at least one change happened. Wait(0) only consumes.
    bool Wait(int timeout_ms);

private:
    int fd_ = -1;
};

}  // namespace vyr::platform
