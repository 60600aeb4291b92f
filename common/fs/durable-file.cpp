/*
 * Syncs a file or its directory through one helper that opens, fsyncs and closes, and chains both
 * around a rename, stopping at the first failing step.
 */
#include "common/fs/durable-file.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>

namespace vyr::fs {
namespace {

std::error_code SyncPath(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {errno, std::system_category()};
    }
    std::error_code result;
    if (::fsync(fd) != 0) {
        // Stored before close, which may change errno.
        result.assign(errno, std::system_category());
    }
    ::close(fd);
    return result;
}

}  // namespace

std::error_code SyncFile(const boost::filesystem::path& path) {
    return SyncPath(path.c_str(), 0);
}

std::error_code SyncParentDirectory(const boost::filesystem::path& path) {
    const boost::filesystem::path parent = path.parent_path();
    // A bare name such as "data" has no parent part, so its directory is the current one.
    return SyncPath(parent.empty() ? "." : parent.c_str(), O_DIRECTORY);
}

std::error_code DurableRename(const boost::filesystem::path& from,
                              const boost::filesystem::path& to) {
    if (std::error_code error = SyncFile(from)) {
        return error;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return {errno, std::system_category()};
    }
    // An error from here comes after the rename, so `to` already names the new file.
    return SyncParentDirectory(to);
}

}  // namespace vyr::fs
