/*
 * Implements the native file calls on POSIX descriptors. Opening turns the creation mode and
 * access bits into open flags, takes an flock that stands for the share mode, and only then
 * empties the file if asked; the file record and its path copy are blocks from the caller's
 * allocator. Reads and writes share one loop that collects partial transfers and retries transient
 * errors. The offset travels with each call, so a file keeps no position of its own.
 */
#include "common/fs/native-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace vyr::nocpplib {
namespace {

// kEndOfFile is a plain number in the header; a platform whose ENODATA differs fails to build here
// instead of reporting a wrong system error.
static_assert(kEndOfFile == ENODATA);
static_assert(kOutOfMemory == ENOMEM);

constexpr int kMaxFailures = 100;
constexpr auto kMaxDuration = std::chrono::seconds(300);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Errors that no retry can cure: the call itself is wrong for this file or buffer.
bool IsPermanent(int error) {
    switch (error) {
        case EBADF:
        case EINVAL:
        case EFAULT:
        case EISDIR:
        case EFBIG:
        case ESPIPE:
        case EOVERFLOW:
            return true;
        default:
            return false;
    }
}

// Looping against the steady clock keeps the full pause even if a sleep ends early.
void Pause() {
    const auto until = std::chrono::steady_clock::now() + kRetryPause;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_until(until);
    }
}

int OpenFlags(const NativeFileOptions& options, int* flags) {
    int result = O_CLOEXEC;
    switch (options.creation) {
        case kCreateNew:
            result |= O_CREAT | O_EXCL;
            break;
        case kCreateAlways:
            result |= O_CREAT | O_TRUNC;
            break;
        case kOpenAlways:
            result |= O_CREAT;
            break;
        case kOpenExisting:
            break;
        case kTruncateExisting:
            result |= O_TRUNC;
            break;
        default:
            return EINVAL;
    }
    // Append-data access is write access; positional writes still go to the given offsets (O_APPEND
    // would send them all to the end).
    const bool read = (options.access & kAccessRead) != 0;
    const bool write =
        (options.access & kAccessWrite) != 0 || (options.flags & kFlagAppendData) != 0;
    // Emptying needs write access, so kCreateAlways with kAccessRead alone gives EACCES before
    // anything is opened.
    if ((result & O_TRUNC) != 0 && !write) {
        return EACCES;
    }
    // With neither access bit nor the append flag set, the file is opened for reading only.
    result |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if ((options.flags & kFlagNoBuffering) != 0) {
        result |= O_DIRECT;
    }
    *flags = result;
    return kOk;
}

// The share mode: other openers may read, never write. Writers hold an exclusive lock, readers a
// shared one; a conflict is a busy file, which callers may retry.
int LockForAccess(int fd, bool write) {
    // An flock lock belongs to the open file description, so two opens within one process conflict
    // just as two processes do. LOCK_NB makes a conflict return at once instead of waiting.
    while (flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? EBUSY : errno;
    }
    return kOk;
}

// Repeats call(done, position) until size bytes are through; a size of 0 succeeds without a system
// call. For 10 bytes at offset 100 where the first call moves 4, the next is call(4, 104) for the
// other 6.
template <typename Call>
int TransferAll(Call call, std::size_t size, std::uint64_t offset, std::size_t* transferred,
                bool reading) {
    const auto start = std::chrono::steady_clock::now();
    *transferred = 0;
    int failures = 0;
    while (*transferred < size) {
        const ssize_t n = call(*transferred, offset + *transferred);
        if (n > 0) {
            *transferred += static_cast<std::size_t>(n);
            continue;
        }
        int error;
        // Zero from pread means the end of the file. Zero from pwrite is a lack of progress, so it
        // counts as an I/O error and is retried.
        if (n == 0) {
            if (reading) {
                return kEndOfFile;
            }
            error = EIO;
        } else {
            error = errno;
            // An interrupted call is repeated at once and doesn't use up a retry.
            if (error == EINTR) {
                continue;
            }
        }
        ++failures;
        // The 101st failure ends the loop, after 100 pauses. Progress in between doesn't reset the
        // count, and the time limit is looked at only after a failure.
        if (failures > kMaxFailures || std::chrono::steady_clock::now() - start > kMaxDuration ||
            IsPermanent(error)) {
            return error;
        }
        Pause();
    }
    return kOk;
}

}  // namespace

int NativeFileOpen(NativeFile** slot, IAllocator* allocator, const char* path,
                   const NativeFileOptions& options) {
    const std::size_t length = std::strlen(path);
    void* path_block = nullptr;
    int rc = AllocateBlock(allocator, length + 1, &path_block);
    if (rc != kOk) {
        return rc;
    }
    std::memcpy(path_block, path, length + 1);

    int flags = 0;
    rc = OpenFlags(options, &flags);
    int fd = -1;
    // open() would empty the file before the share lock is taken.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    if (rc == kOk) {
        fd = ::open(path, flags, 0644);
        if (fd < 0) {
            rc = errno;
        }
    }
    if (rc == kOk) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            rc = errno;
        } else if (S_ISDIR(st.st_mode)) {
            // A directory opens without error for reading, so it has to be refused here.
            rc = EISDIR;
        } else {
            const bool write = (flags & O_ACCMODE) != O_RDONLY;
            rc = LockForAccess(fd, write);
        }
        // Emptying waits for the share check: a file that another writer holds must keep its content.
        if (rc == kOk && truncate) {
            while (::ftruncate(fd, 0) != 0) {
                if (errno != EINTR) {
                    rc = errno;
                    break;
                }
            }
        }
        if (rc == kOk && (options.flags & kFlagNoBuffering) == 0) {
            (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        }
    }
    if (rc != kOk) {
        if (fd >= 0) {
            ::close(fd);
        }
        // The slot hasn't been touched yet, so a failed open leaves the caller's earlier file in
        // place.
        FreeBlock(path_block);
        return rc;
    }

    void* file_block = nullptr;
    rc = AllocateBlock(allocator, sizeof(NativeFile), &file_block);
    if (rc != kOk) {
        ::close(fd);
        FreeBlock(path_block);
        return rc;
    }
    auto* file = static_cast<NativeFile*>(file_block);
    file->fd = fd;
    file->path = static_cast<char*>(path_block);
    file->reserved = nullptr;
    NativeFile* previous = *slot;
    *slot = file;
    NativeFileClose(previous);
    return kOk;
}

int NativeFileRead(NativeFile* file, void* buffer, std::size_t size, std::uint64_t offset,
                   std::size_t* transferred) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    return TransferAll(
        [&](std::size_t done, std::uint64_t at) {
            return ::pread(file->fd, bytes + done, size - done, static_cast<off_t>(at));
        },
        size, offset, transferred, true);
}

int NativeFileWrite(NativeFile* file, const void* buffer, std::size_t size, std::uint64_t offset,
                    std::size_t* transferred) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return TransferAll(
        [&](std::size_t done, std::uint64_t at) {
            return ::pwrite(file->fd, bytes + done, size - done, static_cast<off_t>(at));
        },
        size, offset, transferred, false);
}

int NativeFileGetSize(NativeFile* file, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) {
        return errno;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return kOk;
}

int NativeFileSetSize(NativeFile* file, std::uint64_t size) {
    // off_t is signed; a larger size would not fit and could turn negative in the cast below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return EFBIG;
    }
    while (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return kOk;
}

int NativeFileFlush(NativeFile* file) {
    return ::fsync(file->fd) == 0 ? kOk : errno;
}

void NativeFileClose(NativeFile* file) {
    if (file == nullptr) {
        return;
    }
    // The path pointer and descriptor live in the file block, so that block is freed last. Closing
    // the descriptor also gives up its share lock.
    FreeBlock(file->path);
    if (file->fd >= 0) {
        ::close(file->fd);
    }
    FreeBlock(file);
}

}  // namespace vyr::nocpplib
