/*
 * Gives access by offset to a disk held in a regular file or a block device. The constructor opens
 * it and settles its size, and throws on failure; the other operations return 0 or an errno value.
 * Reads and writes share one loop that completes short transfers, and each carries its own offset,
 * so the file position FindData moves does not affect them.
 */
#include "host/disk-file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vyr::host {

namespace {

std::runtime_error OpenError(const std::string& path, const char* what, int error) {
    return std::runtime_error("Failed to open disk " + path + ": " + what + ": " +
                              std::strerror(error));
}

}  // namespace

DiskFile::DiskFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw OpenError(path, "open", errno);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Saved first because close may change errno. The descriptor is closed by hand since the
        // destructor does not run when a constructor throws.
        const int error = errno;
        ::close(fd_);
        throw OpenError(path, "fstat", error);
    }
    if (S_ISBLK(st.st_mode)) {
        blockDevice_ = true;
        // st_size does not hold a block device's capacity, so the kernel is asked for it.
        uint64_t bytes = 0;
        int sector = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd_, BLKSSZGET, &sector) != 0) {
            const int error = errno;
            ::close(fd_);
            throw OpenError(path, "block device size", error);
        }
        size_ = bytes;
        sectorSize_ = sector > 0 ? static_cast<uint32_t>(sector) : 512;
    } else if (S_ISREG(st.st_mode)) {
        size_ = static_cast<uint64_t>(st.st_size);
    } else {
        ::close(fd_);
        throw std::runtime_error("Failed to open disk " + path +
                                 ": neither a regular file nor a block device");
    }
}

DiskFile::~DiskFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// Repeats a positional transfer until `size` bytes are done; 0 or an errno value (EIO when the file
// ends first).
template <typename Transfer>
int TransferAll(uint64_t offset, size_t size, Transfer transfer) {
    // A transfer may stop short: if 4096 bytes are asked for and 1000 arrive, the next call asks
    // for 3096 at offset + 1000.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int DiskFile::ReadAt(uint64_t offset, std::span<std::byte> data) const {
    return TransferAll(offset, data.size(), [&](size_t done, off_t at) {
        return ::pread(fd_, data.data() + done, data.size() - done, at);
    });
}

int DiskFile::WriteAt(uint64_t offset, std::span<const std::byte> data) const {
    return TransferAll(offset, data.size(), [&](size_t done, off_t at) {
        return ::pwrite(fd_, data.data() + done, data.size() - done, at);
    });
}

int DiskFile::Flush() const {
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int DiskFile::FindData(uint64_t offset, uint64_t limit, uint64_t& start, uint64_t& end) const {
    // Preset to the empty range at limit, which is what the caller gets when no data is found or a
    // seek fails.
    start = end = limit;
    if (offset >= limit) {
        return 0;
    }
    if (blockDevice_) {
        start = offset;
        return 0;
    }
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            return 0;  // nothing but a hole from offset to the end of the file
        }
        if (errno == EINVAL) {
            start = offset;  // holes not supported: all data
            return 0;
        }
        return errno;
    }
    if (static_cast<uint64_t>(data) >= limit) {
        return 0;
    }
    // The end of the file counts as a hole, so a file without gaps still yields an end. With data
    // from 64 to 192 KiB, offset 0 and limit 128 KiB, the result is 64 to 128 KiB.
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) {
        return errno;
    }
    start = static_cast<uint64_t>(data);
    end = std::min<uint64_t>(static_cast<uint64_t>(hole), limit);
    return 0;
}

}  // namespace vyr::host
