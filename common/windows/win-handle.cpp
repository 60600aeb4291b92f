/*
 * Closes the held device handle when asked, or before a move assignment takes over another.
 */
#include "common/windows/win-handle.h"

#include <utility>

namespace vyr {

WinHandle& WinHandle::operator=(WinHandle&& other) noexcept {
    // Without this test, self-assignment would close the handle and leave the wrapper empty.
    if (this != &other) {
        Close();
        mHandle = std::move(other.mHandle);
    }
    return *this;
}

void WinHandle::Close() noexcept {
    std::unique_ptr<platform::DeviceHandle> handle = std::exchange(mHandle, nullptr);
    if (handle != nullptr) {
        handle->Close();
    }
}

}  // namespace vyr
