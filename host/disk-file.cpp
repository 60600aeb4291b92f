#include "host/disk-file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        const int error = errno;
        ::close(fd_);
        throw OpenError(path, "fstat", error);
    }
    if (S_ISBLK(st.st_mode)) {
        blockDevice_ = true;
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

}  // namespace vyr::host
