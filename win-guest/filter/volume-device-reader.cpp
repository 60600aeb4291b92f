#include "win-guest/filter/volume-device-reader.h"

#include <span>
#include <system_error>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "platform/win-error.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::win_guest {
namespace {

// The alignment assumed when the volume's stack does not answer the query.
constexpr std::uint64_t kDefaultAccessAlignment = 4096;

}  // namespace

WinHandle OpenFilterDeviceForReading(std::u16string_view path) {
    return OpenDevice(path, kGenericRead, "Failed to read filter driver ");
}

VolumeDeviceReader::VolumeDeviceReader(std::string name, std::u16string controlPath)
    : mName(std::move(name)), mControlPath(std::move(controlPath)) {
}

std::uint64_t VolumeDeviceReader::GetAccessAlignment() {
    WinHandle device = OpenDeviceNoPerm(mControlPath);
    // StorageAccessAlignmentProperty (6), PropertyStandardQuery (0).
    const std::uint8_t query[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t descriptor[28] = {};
    try {
        const std::uint64_t bytes = SendIoctl(*device.Get(), kStorageQueryProperty, query,
                                              sizeof query, descriptor, sizeof descriptor);
        if (bytes < 24) {
            VYR_THROW("Incomplete operation result.");
        }
    } catch (const WinException& e) {
        if (e.Code() != platform::HResultFromWin32(platform::ERROR_INVALID_FUNCTION)) {
            throw;
        }
        GetLoggerFrontend().LogFormat(
            2, "[%1%] [VolumeDeviceReader] Access alignment query is not supported, assuming %2%",
            mName, kDefaultAccessAlignment);
        return kDefaultAccessAlignment;
    }
    return filter_api::LoadU32(descriptor + 20);
}

AsyncTask<std::uint64_t> VolumeDeviceReader::Read(void* buffer, std::uint64_t offset,
                                                  std::uint64_t size) {
    GetLoggerFrontend().LogFormat(
        4, "[%1%] [VolumeDeviceReader] Read: offset: 0x%2$x, size: %3%, buffer: %4$p", mName,
        offset, size, buffer);
    std::unique_ptr<WinHandle> file;
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        if (!mPool.empty()) {
            file = std::move(mPool.back());
            mPool.pop_back();
        }
    }
    if (!file) {
        file = std::make_unique<WinHandle>(OpenFilterDeviceForReading(mControlPath));
    }
    // The device socket carries one read per frame; a failed read drops its handle with it.
    const platform::DeviceIoResult result =
        file->Get()->Read(offset, std::span(static_cast<std::uint8_t*>(buffer), size));
    if (!platform::NtSuccess(result.status)) {
        // A read at the end of the device gives ERROR_HANDLE_EOF.
        ThrowWinException(platform::HResultFromWin32(platform::DeviceStatusToWin32(result.status)),
                          "Failed to read filter driver " + ToUtf8Lenient(mControlPath), VYR_HERE);
    }
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        mPool.push_back(std::move(file));
    }
    co_return result.bytes;
}

std::size_t VolumeDeviceReader::PooledHandles() {
    AsyncMutex::ScopedLock lock = mMutex.LockBlocking();
    return mPool.size();
}

std::shared_ptr<guest::IVolumeSyncBlockDeviceReader> FilterVolumeDeviceReaders::Create(
    std::string name, std::u16string volumePath) {
    return std::make_shared<VolumeDeviceReader>(std::move(name),
                                                GetControlDeviceForVolume(volumePath));
}

}  // namespace vyr::win_guest
