#pragma once
// Reads of a volume's blocks through its filter's control device, which the driver serves from the
// volume beneath it. A reader keeps a pool of open handles: a read takes one (opening a new one
// when none is free) and gives it back when it succeeded, so concurrent reads never share a handle
// and the pool grows to the most reads that were ever in flight at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/async-mutex.h"
#include "async/async-task.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::guest {

class IVolumeSyncBlockDeviceReader {
public:
    virtual ~IVolumeSyncBlockDeviceReader() = default;
    // The alignment, in bytes, that offsets, sizes and buffers of reads must respect.
    virtual std::uint64_t GetAccessAlignment() = 0;
    // Reads `size` bytes at byte `offset` into `buffer`; yields the bytes read. Only inside a task.
    virtual AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset,
                                          std::uint64_t size) = 0;
};

class IVolumeSyncBlockDeviceReaders {
public:
    virtual ~IVolumeSyncBlockDeviceReaders() = default;
    // A reader of the volume at `volumePath` (its control device is found at once; nothing is
    // opened).
    virtual std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string name,
                                                                 std::u16string volumePath) = 0;
};

}  // namespace vyr::guest

namespace vyr::win_guest {

// Opens a device for reading. Failure: WinException "Failed to read filter driver <path>".
WinHandle OpenFilterDeviceForReading(std::u16string_view path);

class VolumeDeviceReader final : public guest::IVolumeSyncBlockDeviceReader {
public:
    VolumeDeviceReader(std::string name, std::u16string controlPath);

    std::uint64_t GetAccessAlignment() override;
    AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset, std::uint64_t size) override;

    // Handles waiting in the pool.
    std::size_t PooledHandles();

private:
    std::string mName;
    std::u16string mControlPath;
    AsyncMutex mMutex;
    std::vector<std::unique_ptr<WinHandle>> mPool;  // guarded by mMutex
};

class FilterVolumeDeviceReaders final : public guest::IVolumeSyncBlockDeviceReaders {
public:
    std::shared_ptr<guest::IVolumeSyncBlockDeviceReader> Create(std::string name,
                                                                std::u16string volumePath) override;
};

}  // namespace vyr::win_guest
