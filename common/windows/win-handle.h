#pragma once
// An owned open device handle (a connection to the filter host's device server); empty stands for
// INVALID_HANDLE_VALUE. Movable, not copyable. Not thread-safe itself; the device handle it holds
// serialises requests from several threads.
#include <memory>

#include "platform/devio-client.h"

namespace vyr {

class WinHandle {
public:
    WinHandle() = default;
    explicit WinHandle(std::unique_ptr<platform::DeviceHandle> handle)
        : mHandle(std::move(handle)) {}
    ~WinHandle() { Close(); }
    WinHandle(WinHandle&&) noexcept = default;
    WinHandle& operator=(WinHandle&& other) noexcept;
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;

    bool IsValid() const { return mHandle != nullptr; }
    // The device handle; null when empty. Owned by this wrapper.
    platform::DeviceHandle* Get() const { return mHandle.get(); }
    // Takes the handle out (the wrapper is empty first) and closes it; an empty wrapper does
    // nothing.
    void Close() noexcept;

private:
    std::unique_ptr<platform::DeviceHandle> mHandle;
};

}  // namespace vyr
