#pragma once
// A disk of the machine model: an image file or a block device, read and written at byte offsets.
// Thread-safe: positional I/O only, so several threads may read and write concurrently.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vyr::host {

class DiskFile {
public:
    // Opens `path` for reading and writing. Throws std::runtime_error naming the path on failure,
    // or when the file is neither a regular file nor a block device.
    explicit DiskFile(const std::string& path);
    ~DiskFile();
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    const std::string& Path() const { return path_; }
    // Size in bytes, taken at opening.
    uint64_t Size() const { return size_; }
    // Logical sector size: the device's for a block device, 512 for an image file.
    uint32_t SectorSize() const { return sectorSize_; }
    bool IsBlockDevice() const { return blockDevice_; }

    // Reads or writes exactly data.size() bytes at `offset`, retrying short transfers and EINTR.
    // Return 0 or an errno value; a read past the end of the file gives EIO.
    int ReadAt(uint64_t offset, std::span<std::byte> data) const;
    int WriteAt(uint64_t offset, std::span<const std::byte> data) const;
    // fdatasync; 0 or an errno value.
    int Flush() const;

    // The first run of bytes the file holds data for inside [offset, limit): [start, end), with
    // start == end == limit when the rest is a hole. A file system that cannot tell holes from
    // data, and a block device, report data everywhere. 0 or an errno value.
    int FindData(uint64_t offset, uint64_t limit, uint64_t& start, uint64_t& end) const;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint32_t sectorSize_ = 512;
    bool blockDevice_ = false;
};

}  // namespace vyr::host
