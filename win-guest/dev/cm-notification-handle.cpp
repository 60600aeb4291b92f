/*
 * Registers for device notifications by interface class or by opened device, and owns the
 * resulting registration. The Subscribe functions throw on failure and otherwise return a raw
 * handle that the caller must see unregistered, for instance by passing it to Set. Teardown
 * through Reset logs failures instead of throwing.
 */
#include "win-guest/dev/cm-notification-handle.h"

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"

namespace vyr::win_guest {

namespace {

// The error a configuration manager result without its own Win32 error reads as.
constexpr platform::Win32Error kErrorInvalidOperation = 4317;

// A result with no Win32 mapping takes the fallback, so 4317 (0x10DD) becomes HRESULT 0x800710DD.
int32_t ResultCode(platform::ConfigRet result) {
    return platform::HResultFromWin32(platform::CM_MapCrToWin32Err(result, kErrorInvalidOperation));
}

}  // namespace

// Any earlier registration is removed before the new handle is stored, so replacing it does not
// leak.
void CmNotificationHandle::Set(platform::CmNotification* handle) noexcept {
    Reset();
    mHandle.store(handle);
}

void CmNotificationHandle::Reset() noexcept {
    // The atomic exchange hands the handle to one caller only, so concurrent or repeated resets
    // cannot unregister it twice. A failed unregistration is not retried, as the member is already
    // null.
    platform::CmNotification* handle = mHandle.exchange(nullptr);
    if (handle == nullptr) {
        return;
    }
    try {
        const platform::ConfigRet result = mCalls->unregisterNotification(handle);
        if (result != platform::CR_SUCCESS) {
            ThrowWinException(ResultCode(result), "Failed to unsubscribe from event notifications.",
                              VYR_HERE);
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(), "[DeviceMonitor]");
    }
}

platform::CmNotification* SubscribeInterface(const DeviceMonitorCalls& calls,
                                             const Guid& interfaceClass, void* context,
                                             platform::CmNotifyCallback callback) {
    platform::CmNotifyFilter filter;
    filter.filterType = platform::CmNotifyFilterType::DeviceInterface;
    filter.classGuid = ToEventGuid(interfaceClass);
    platform::CmNotification* handle = nullptr;
    const platform::ConfigRet result =
        calls.registerNotification(&filter, context, callback, &handle);
    if (result != platform::CR_SUCCESS) {
        ThrowWinException(ResultCode(result),
                          "Failed to subscribe to event notifications for interface class " +
                              interfaceClass.ToString(),
                          VYR_HERE);
    }
    return handle;
}

platform::CmNotification* SubscribeHandle(const DeviceMonitorCalls& calls, std::u16string_view path,
                                          void* context, platform::CmNotifyCallback callback) {
    WinHandle device = calls.openDeviceNoPerm(path);
    platform::CmNotifyFilter filter;
    filter.filterType = platform::CmNotifyFilterType::DeviceHandle;
    filter.target = device.Get();
    filter.targetPath = std::u16string(path);
    platform::CmNotification* handle = nullptr;
    const platform::ConfigRet result =
        calls.registerNotification(&filter, context, callback, &handle);
    // The device stays open just across registration; closing it before the check releases it on
    // both outcomes.
    device.Close();
    if (result != platform::CR_SUCCESS) {
        ThrowWinException(
            ResultCode(result),
            "Failed to subscribe to event notifications for volume " + ToUtf8Lenient(path),
            VYR_HERE);
    }
    return handle;
}

// Walks the chain of nested exceptions from the outside in and stops at the first matching code; a
// null pointer gives false.
bool IsDeviceGoneError(std::exception_ptr error) noexcept {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const WinException& e) {
            // HRESULT failures are negative as int32_t, so the cast lets them compare with the
            // unsigned constants, which wrap Win32 errors 55, 2 and 1168.
            const auto code = static_cast<uint32_t>(e.Code());
            if (code == 0x80070037u || code == 0x80070002u || code == 0x80070490u) {
                return true;
            }
            try {
                // Throws only if e carries a nested exception, which then becomes the next one
                // examined; otherwise the chain ends here.
                std::rethrow_if_nested(e);
            } catch (...) {
                error = std::current_exception();
                continue;
            }
            return false;
        } catch (const std::nested_exception& nested) {
            // A wrapper of another type has no code to test, so only its cause matters; a null
            // cause ends the loop.
            error = nested.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace vyr::win_guest
