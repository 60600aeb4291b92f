/*
 * Opens volumes and filter devices, finds the control device that serves a volume, and works out
 * where a volume's file system starts its clusters. A control device is first asked of the volume
 * by a request; when that throws, the control-device interfaces are listed and their unique ids
 * compared with the volume's. The byte offset of the clusters comes from a sector size and a base
 * sector, read through one volume handle. Failures are mostly wrapped on the way up, so the outer
 * message names the volume or the task and the inner one the cause.
 */
#include "win-guest/filter/device-utils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/device-setup/win-setup-dev-enumerator.h"
#include "common/windows/storage/win-volume.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-module.h"
#include "filter-api/control-codes.h"
#include "filter-api/wire.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/filter-state.h"

namespace vyr::win_guest {

// Access mask 0 matters for the unique id query, which also runs on control devices during the
// search: opening those for reading and writing would make this handle the controlling one.
WinHandle OpenDeviceNoPerm(std::u16string_view path) {
    return OpenDevice(path, 0, "Failed to open volume ");
}

WinHandle OpenFilterDeviceForControl(std::u16string_view path) {
    return OpenDevice(path, kGenericRead | kGenericWrite,
                      "Failed to open control interface for filter driver ");
}

// Asks for the same rights as OpenFilterDeviceForControl; only the text of the failure differs
// here.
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
        // The reply has no length field, so the returned byte count sets the length: 84 bytes make
        // 42 UTF-16 units. An odd last byte is dropped by the division.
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
        // The reply starts with a 16-bit length. Without this check the unsigned `bytes - 2` below
        // would wrap to a huge number for a reply of 0 or 1 bytes.
        if (bytes < 2) {
            VYR_THROW("Incomplete operation result.");
        }
        std::uint16_t length = 0;
        std::memcpy(&length, reply.data(), sizeof length);
        // The id is what the reply holds of the declared length, never more than the buffer's 510
        // bytes.
        const std::uint64_t taken = std::min<std::uint64_t>(length, bytes - 2);
        // Skips the length field. A declared length of 16 with 18 bytes returned gives bytes 2 to
        // 17; with only 10 returned it gives bytes 2 to 9.
        return {reply.begin() + 2, reply.begin() + 2 + static_cast<std::ptrdiff_t>(taken)};
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve ID for volume " + ToUtf8Lenient(path));
    }
}

namespace {

// Both the buffer length offered to the volume-data request and the fewest bytes accepted back.
// The larger ReFS size also dimensions the buffer that both requests share.
constexpr std::size_t kNtfsVolumeDataSize = 96;
constexpr std::size_t kRefsVolumeDataSize = 152;
constexpr std::size_t kFsSizeInformationSize = 24;
constexpr std::uint32_t kFileFsSizeInformation = 3;

// The native volume query of "ntdll": {status, information} block, then the buffer and the class.
struct IoStatusBlock {
    // A full 64-bit word, because the native block keeps its status in a union with a pointer.
    std::uint64_t status = 0;
    std::uint64_t information = 0;
};
using NtQueryVolumeInformationFileFn = platform::NtStatus(platform::DeviceHandle* file,
                                                          IoStatusBlock* ioStatus,
                                                          void* information, std::uint32_t length,
                                                          std::uint32_t informationClass);

// {bytes per sector, bytes per cluster} from the file system's own description of the volume.
std::pair<std::uint64_t, std::uint64_t> QueryFsGeometry(WinFileSystemType type,
                                                        platform::DeviceHandle& volume) {
    // NTFS and ReFS describe themselves through a request of their own; other types fall through
    // to the generic native query.
    if (type == WinFileSystemType::NTFS || type == WinFileSystemType::ReFS) {
        const bool ntfs = type == WinFileSystemType::NTFS;
        std::uint8_t data[kRefsVolumeDataSize] = {};
        const std::size_t size = ntfs ? kNtfsVolumeDataSize : kRefsVolumeDataSize;
        const std::uint64_t bytes = SendIoctl(
            volume, ntfs ? kGetNtfsVolumeData : kGetRefsVolumeData, nullptr, 0, data, size);
        // The buffer starts zeroed, so a short reply would otherwise pass for a sector or cluster
        // size of 0.
        if (bytes < size) {
            VYR_THROW("Incomplete operation result.");
        }
        // The two sizes are adjacent 32-bit fields: NTFS has them at 40 and 44, ReFS at 56 and 60.
        const std::size_t at = ntfs ? 40 : 56;  // BytesPerSector, then BytesPerCluster
        return {filter_api::LoadU32(data + at), filter_api::LoadU32(data + at + 4)};
    }
    const WinModule ntdll(u"ntdll");
    auto* query = ntdll.GetProcAddr<NtQueryVolumeInformationFileFn>("NtQueryVolumeInformationFile");
    IoStatusBlock io;
    std::uint8_t info[kFsSizeInformationSize] = {};
    const platform::NtStatus status =
        query(&volume, &io, info, sizeof info, kFileFsSizeInformation);
    // Any status but 0 counts as failure, warnings included. Setting bit 28 turns an NTSTATUS into
    // its HRESULT form: 0xC0000022 becomes 0xD0000022.
    if (status != 0) {
        ThrowWinException(static_cast<std::int32_t>(status | 0x10000000),
                          "Failed to query filesystem information.", VYR_HERE);
    }
    // TotalAllocationUnits, AvailableAllocationUnits, SectorsPerAllocationUnit, BytesPerSector.
    const std::uint64_t sector = filter_api::LoadU32(info + 20);
    // Cluster size is sectors per unit times sector size: 8 sectors of 512 bytes give 4096.
    // `sector` is 64 bits wide, so the product of the two 32-bit fields cannot overflow.
    return {sector, sector * filter_api::LoadU32(info + 16)};
}

// The device installer's calls, listing on the device socket this layer uses (DeviceSocketPath).
std::shared_ptr<const SetupApiCalls> DeviceInstaller() {
    // Built on first use, under the language's guard for concurrent callers, then shared. As it
    // outlives a change of the socket path, it is given the function and not a path read at that
    // moment.
    static const std::shared_ptr<const SetupApiCalls> calls =
        SetupApiCalls::OnSocket(&DeviceSocketPath);
    return calls;
}

}  // namespace

std::vector<std::u16string> EnumerateFilterControlInterfaces(const Guid& interfaceClass) {
    std::vector<std::u16string> paths;
    WinSetupDevEnumerator devices(WinDevInfoSet::Create(interfaceClass, true, DeviceInstaller()));
    // An empty optional ends the list; if the first call returns one, the result is an empty
    // vector and not an error.
    while (std::optional<std::u16string> path = devices.FindNextDevice()) {
        paths.push_back(std::move(*path));
    }
    return paths;
}

namespace {

std::vector<std::u16string> EnumerateControlDevices() {
    const filter_api::Guid& id = filter_api::kControlDeviceInterface;
    Guid interfaceClass;
    // The driver interface has a GUID type of its own, so the id is carried over field by field.
    interfaceClass.Data1 = id.data1;
    interfaceClass.Data2 = id.data2;
    interfaceClass.Data3 = id.data3;
    std::copy(std::begin(id.data4), std::end(id.data4), interfaceClass.Data4.begin());
    return EnumerateFilterControlInterfaces(interfaceClass);
}

}  // namespace

std::u16string GetControlDeviceForVolumeDevice_ViaSearch(
    std::u16string_view volumePath, const ControlInterfaceEnumerator& enumerate) {
    // Read before the loop and outside its try: if the volume's own id cannot be had, the search
    // ends at once, even when the cause is a denied access.
    const std::vector<std::uint8_t> id = DeviceQueryUniqueId(volumePath);
    const std::vector<std::u16string> interfaces =
        enumerate ? enumerate() : EnumerateControlDevices();
    for (const std::u16string& path : interfaces) {
        try {
            // Ids must agree in length and in content, and the first match in enumeration order
            // wins.
            if (DeviceQueryUniqueId(path) == id) {
                return path;
            }
        } catch (...) {
            // Only a denied access moves on to the next interface, since that device may belong to
            // another volume. Other failures end the search. DeviceQueryUniqueId nests the cause
            // under its own message, so the whole exception is handed to the test.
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
    // Reached when the list is empty or when no interface matched, including those skipped as
    // denied; the log tells these cases apart.
    VYR_THROW("Cannot find filter driver control interface for volume " +
              ToUtf8Lenient(volumePath));
}

std::u16string GetControlDeviceForVolume(std::u16string_view volumePath,
                                         const ControlInterfaceEnumerator& enumerate) {
    try {
        return GetControlDeviceForVolumeDevice_ViaIoctl(volumePath);
    } catch (...) {
        // The direct query's failure is kept only in the log, because a caller sees either the
        // search's result or the search's failure.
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
        // Runs only if the driver check returned without throwing, and passes on the search's
        // failure unchanged.
        throw;
    }
}

std::uint64_t DeviceGetFsClusterBase(platform::DeviceHandle& volume) {
    try {
        std::uint8_t reply[8] = {};
        const std::uint64_t bytes =
            SendIoctl(volume, kGetRetrievalPointerBase, nullptr, 0, reply, sizeof reply);
        // A reply under 8 bytes would leave zeros in the buffer and read as a wrong base.
        if (bytes < sizeof reply) {
            VYR_THROW("Incomplete operation result.");
        }
        return filter_api::LoadU64(reply);
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve filesystem logical cluster number.");
    }
}

FsLayoutInfo DeviceGetFsLayout(std::u16string_view volumePath) {
    try {
        // The type is found first because it decides which query QueryFsGeometry sends.
        const WinFileSystemType type = WinVolume(std::u16string(volumePath)).GetFileSystemType();
        WinHandle volume = OpenDeviceRwShared(volumePath);
        const auto [sectorSize, clusterSize] = QueryFsGeometry(type, *volume.Get());
        const std::uint64_t base = DeviceGetFsClusterBase(*volume.Get());
        // The base counts sectors, not clusters, so it is multiplied by the sector size: base 8192
        // with 512-byte sectors gives offset 4194304, and base 0 gives 0.
        FsLayoutInfo layout;
        // A reply whose offset does not fit in 64 bits describes no volume.
        if (__builtin_mul_overflow(sectorSize, base, &layout.dataAreaOffset)) {
            VYR_THROW("Invalid filesystem layout: cluster base " + std::to_string(base) + " of " +
                      std::to_string(sectorSize) + "-byte sectors.");
        }
        layout.clusterSize = clusterSize;
        return layout;
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve volume cluster size. ");
    }
}

}  // namespace vyr::win_guest
