#include "win-guest/filter/device-utils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/device-setup/win-setup-dev-enumerator.h"
#include "common/windows/win-exception.h"
#include "filter-api/control-codes.h"
#include "filter-api/wire.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/filter-state.h"

namespace vyr::win_guest {

WinHandle OpenDeviceNoPerm(std::u16string_view path) {
    return OpenDevice(path, 0, "Failed to open volume ");
}

WinHandle OpenFilterDeviceForControl(std::u16string_view path) {
    return OpenDevice(path, kGenericRead | kGenericWrite,
                      "Failed to open control interface for filter driver ");
}

WinHandle OpenDeviceRwShared(std::u16string_view path) {
    return OpenDevice(path, kGenericRead | kGenericWrite, "Failed to open volume ");
}

WinHandle OpenFilterControlDevice() {
    try {
        return OpenDeviceRwShared(filter_api::kGlobalControlDevicePath);
    } catch (...) {
        // A driver that is missing or stopped says more than the failed open.
        win_daemon::CheckFilterIsActive();
        throw;
    }
}

std::u16string GetControlDeviceForVolumeDevice_ViaIoctl(std::u16string_view volumePath) {
    try {
        WinHandle volume = OpenDeviceNoPerm(volumePath);
        std::vector<std::uint8_t> reply(filter_api::kControlDevicePathBufferSize);
        const std::uint64_t bytes =
            SendIoctl(*volume.Get(), kGetControlDevice, nullptr, 0, reply.data(), reply.size());
        std::u16string path(bytes / 2, u'\0');
        std::memcpy(path.data(), reply.data(), path.size() * 2);
        return path;
    } catch (...) {
        VYR_THROW_NESTED("Failed to query filter driver control interface for volume " +
                         ToUtf8Lenient(volumePath));
    }
}

std::vector<std::uint8_t> DeviceQueryUniqueId(std::u16string_view path) {
    try {
        WinHandle device = OpenDeviceNoPerm(path);
        std::vector<std::uint8_t> reply(512);
        const std::uint64_t bytes =
            SendIoctl(*device.Get(), kQueryUniqueId, nullptr, 0, reply.data(), reply.size());
        if (bytes < 2) {
            VYR_THROW("Incomplete operation result.");
        }
        std::uint16_t length = 0;
        std::memcpy(&length, reply.data(), sizeof length);
        // The id is what the reply holds of the declared length, never more than the buffer's 510
        // bytes.
        const std::uint64_t taken = std::min<std::uint64_t>(length, bytes - 2);
        return {reply.begin() + 2, reply.begin() + 2 + static_cast<std::ptrdiff_t>(taken)};
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve ID for volume " + ToUtf8Lenient(path));
    }
}

namespace {

// The device installer's calls, listing on the device socket this layer uses (DeviceSocketPath).
std::shared_ptr<const SetupApiCalls> DeviceInstaller() {
    static const std::shared_ptr<const SetupApiCalls> calls =
        SetupApiCalls::OnSocket(&DeviceSocketPath);
    return calls;
}

}  // namespace

std::vector<std::u16string> EnumerateFilterControlInterfaces(const Guid& interfaceClass) {
    std::vector<std::u16string> paths;
    WinSetupDevEnumerator devices(WinDevInfoSet::Create(interfaceClass, true, DeviceInstaller()));
    while (std::optional<std::u16string> path = devices.FindNextDevice()) {
        paths.push_back(std::move(*path));
    }
    return paths;
}

namespace {

std::vector<std::u16string> EnumerateControlDevices() {
    const filter_api::Guid& id = filter_api::kControlDeviceInterface;
    Guid interfaceClass;
    interfaceClass.Data1 = id.data1;
    interfaceClass.Data2 = id.data2;
    interfaceClass.Data3 = id.data3;
    std::copy(std::begin(id.data4), std::end(id.data4), interfaceClass.Data4.begin());
    return EnumerateFilterControlInterfaces(interfaceClass);
}

}  // namespace

std::u16string GetControlDeviceForVolumeDevice_ViaSearch(
    std::u16string_view volumePath, const ControlInterfaceEnumerator& enumerate) {
    const std::vector<std::uint8_t> id = DeviceQueryUniqueId(volumePath);
    const std::vector<std::u16string> interfaces =
        enumerate ? enumerate() : EnumerateControlDevices();
    for (const std::u16string& path : interfaces) {
        try {
            if (DeviceQueryUniqueId(path) == id) {
                return path;
            }
        } catch (...) {
            if (!IsAccessDeniedError(std::current_exception())) {
                throw;
            }
            GetLoggerFrontend().LogFormat(
                4,
                "[GetControlDeviceForVolume] Access to filter device %1% for volume %2% "
                "is denied, trying next",
                path, std::u16string(volumePath));
        }
    }
    VYR_THROW("Cannot find filter driver control interface for volume " +
              ToUtf8Lenient(volumePath));
}

std::u16string GetControlDeviceForVolume(std::u16string_view volumePath,
                                         const ControlInterfaceEnumerator& enumerate) {
    try {
        return GetControlDeviceForVolumeDevice_ViaIoctl(volumePath);
    } catch (...) {
        LoggerFrontendBase& log = GetLoggerFrontend();
        log.Write(2, "[GetControlDeviceForVolume] Failed to query control device for " +
                         ToUtf8Lenient(volumePath) + " directly, falling back to search:");
        ExceptionLogSink sink{log, 2};
        LogExceptionChain(sink, std::current_exception());
    }
    try {
        return GetControlDeviceForVolumeDevice_ViaSearch(volumePath, enumerate);
    } catch (...) {
        win_daemon::CheckFilterIsActive();
        throw;
    }
}

}  // namespace vyr::win_guest
