#pragma once
// Reads of a volume's blocks through its filter's control device, which the driver serves from the
// volume beneath it. A reader keeps a pool of open handles: a read takes one (opening a new one
// when none is free) and gives it back when it succeeded, so concurrent reads never share a handle
// and the pool grows to the most reads that were ever in flight at once.
//
// A read is asynchronous: its request and reply travel on the handle's connection through an I/O
// context, so no thread waits for the device, and an interruption of the reading task cancels it.
// Opening a new handle is asynchronous in the same way.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/async-mutex.h"
#include "async/async-task.h"
#include "win-guest/filter/win-ioctl.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr::guest {

class IVolumeSyncBlockDeviceReader {
public:
    virtual ~IVolumeSyncBlockDeviceReader() = default;
    // The alignment, in bytes, that offsets, sizes and buffers of reads must respect.
    virtual std::uint64_t GetAccessAlignment() = 0;
    // Reads `size` bytes at byte `offset` into `buffer`; yields the bytes read. Only inside a task.
    // A cancelled read throws Interrupt.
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

class VolumeDeviceReader final : public guest::IVolumeSyncBlockDeviceReader {
public:
    // Reads complete on `context`'s threads; it must outlive the reader.
    VolumeDeviceReader(boost::asio::io_context& context, std::string name,
                       std::u16string controlPath);
    ~VolumeDeviceReader() override;

    std::uint64_t GetAccessAlignment() override;
    AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset, std::uint64_t size) override;

    // Handles waiting in the pool.
    std::size_t PooledHandles();

    // An open handle with its connection watched on the I/O context, and one request with its
    // reply on it. Classes of the reader: the read's coroutine frame holds them.
    class File;
    class Exchange;

private:
    // Opens a new handle for reading on a connection of its own to the device server, without
    // waiting on a thread: the connection, the open and its answer all go through the I/O context,
    // and an interruption of the task cancels them (Interrupt). Failure: WinException "Failed to
    // read filter driver <path>" with the open's error.
    AsyncTask<std::unique_ptr<File>> Open();

    boost::asio::io_context& mContext;
    std::string mName;
    std::u16string mControlPath;
    AsyncMutex mMutex;
    std::vector<std::unique_ptr<File>> mPool;  // guarded by mMutex
};

class FilterVolumeDeviceReaders final : public guest::IVolumeSyncBlockDeviceReaders {
public:
    // `context`: the agent's main I/O context; it must outlive the readers.
    explicit FilterVolumeDeviceReaders(boost::asio::io_context& context) noexcept
        : mContext(context) {}

    std::shared_ptr<guest::IVolumeSyncBlockDeviceReader> Create(std::string name,
                                                                std::u16string volumePath) override;

private:
    boost::asio::io_context& mContext;
};

}  // namespace vyr::win_guest
