/*
 * Carries out file operations on native paths and turns their failures into exceptions. The usual
 * path is to build the failure message, map the caller's path with Native, run the Boost call with
 * an error code, and hand a set code to Fail. Listing and type queries go through
 * NativeOrBoostError instead, so their mapping failures have the same exception type as their
 * Boost failures. File creation drops its errors, and readers, writers and stream storage receive
 * the caller's path unmapped. Nothing is kept between calls, so they need no particular order.
 */
#include "common/fs/fs-impl.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>

#include "common/error-category.h"
#include "common/exception.h"
#include "common/fs/durable-file.h"
#include "common/fs/native-file-reader.h"
#include "common/fs/native-file-writer.h"
#include "common/fs/native-path.h"
#include "common/fs/retry-clock.h"
#include "common/fs/stream-storage.h"

namespace vyr::fs {
namespace bfs = boost::filesystem;
namespace {

// With a pause of 50 ms, 10 seconds allow about 200 attempts at a busy directory, fewer when the
// reads themselves take time.
constexpr auto kBusyListingDeadline = std::chrono::seconds(10);
constexpr auto kBusyListingPause = std::chrono::milliseconds(50);
// Both values are compared with the raw value() of a Boost error code in listDirectory.
constexpr int kBusyError = 16;
constexpr int kVanishedError = 2;

// The location comes from the calling method, so the exception points at the failed operation and
// not at this helper. Since it never returns, callers can use their results right after the error
// check.
[[noreturn]] void Fail(const boost::system::error_code& error, const std::string& message,
                       const SourceLocation& location) {
    ThrowSystemException(ToStdErrorCode(error), message, location);
}

// The native path, or a failure with the operation's message when the path cannot be placed.
bfs::path Native(const bfs::path& path, const std::string& message,
                 const SourceLocation& location) {
    boost::system::error_code error;
    bfs::path native = ToNativePath(path, error);
    if (error) {
        Fail(error, message, location);
    }
    return native;
}

// The native path for operations that report Boost's own filesystem_error.
bfs::path NativeOrBoostError(const char* operation, const bfs::path& path) {
    boost::system::error_code error;
    bfs::path native = ToNativePath(path, error);
    if (error) {
        // Carries the caller's path, not the native one, because the mapping produced no usable
        // result.
        throw bfs::filesystem_error(operation, path, error);
    }
    return native;
}

}  // namespace

std::shared_ptr<IFileReader> FsImpl::openFileReader(const bfs::path& path) {
    // The path is handed over as given; Native is not applied here.
    return std::make_shared<NativeFileReader>(path);
}

std::shared_ptr<IFileWriter> FsImpl::openFileWriter(const bfs::path& path, bool truncate) {
    return std::make_shared<NativeFileWriter>(path, truncate);
}

bool FsImpl::exists(const bfs::path& path) {
    const std::string message = "Failed to get file status: " + QuotePath(path);
    const bfs::path native = Native(path, message, VYR_HERE);
    boost::system::error_code error;
    const bfs::file_status status = bfs::status(native, error);
    // Must come before the error check: Boost also sets the error code for a missing path, so the
    // reverse order would turn a plain "no" into an exception. Links are followed, so a link whose
    // target is gone counts as not existing.
    if (status.type() == bfs::file_not_found) {
        return false;
    }
    if (error) {
        Fail(error, message, VYR_HERE);
    }
    return true;
}

std::uint64_t FsImpl::size(const bfs::path& path) {
    const std::string message = "Failed to get file size: " + QuotePath(path);
    boost::system::error_code error;
    // On failure Boost returns the largest unsigned value as the size, so the result means nothing
    // until the error has been checked.
    const std::uint64_t result = bfs::file_size(Native(path, message, VYR_HERE), error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
    return result;
}

void FsImpl::remove(const bfs::path& path) {
    const std::string message = "Failed to remove file: " + QuotePath(path);
    boost::system::error_code error;
    bfs::remove(Native(path, message, VYR_HERE), error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

void FsImpl::truncate(const bfs::path& path, std::uint64_t size) {
    const std::string message =
        "Failed to truncate file: " + QuotePath(path) + " to size: " + std::to_string(size);
    boost::system::error_code error;
    // Works in both directions: a 10-byte file cut to 4 keeps its first 4 bytes, while a size of
    // 20 extends it.
    bfs::resize_file(Native(path, message, VYR_HERE), size, error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

void FsImpl::copyFile(const bfs::path& from, const bfs::path& to, bool overwrite) {
    const std::string message = "Failed to copy file. Original location: " + QuotePath(from) +
                                ". New location: " + QuotePath(to);
    // Both paths are mapped before the copy starts, so a bad target path fails with neither file
    // touched.
    const bfs::path native_from = Native(from, message, VYR_HERE);
    const bfs::path native_to = Native(to, message, VYR_HERE);
    boost::system::error_code error;
    bfs::copy_file(native_from, native_to,
                   overwrite ? bfs::copy_options::overwrite_existing : bfs::copy_options::none,
                   error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

void FsImpl::rename(const bfs::path& from, const bfs::path& to) {
    const std::string message =
        "Failed to rename file. Original name: " + QuotePath(from) + ". New name: " + QuotePath(to);
    const bfs::path native_from = Native(from, message, VYR_HERE);
    const bfs::path native_to = Native(to, message, VYR_HERE);
    // DurableRename already returns a std::error_code, so the error is thrown directly, without
    // the conversion that Fail does for Boost codes.
    if (const std::error_code error = DurableRename(native_from, native_to)) {
        ThrowSystemException(error, message, VYR_HERE);
    }
}

void FsImpl::createFile(const bfs::path& path) {
    boost::system::error_code error;
    const bfs::path native = ToNativePath(path, error);
    if (error) {
        return;
    }
    // Opening for output alone creates a missing file and cuts an existing one to zero length; the
    // destructor closes it at the end of the scope. The stream state is not examined, so callers
    // who need certainty must check the file themselves.
    bfs::ofstream stream(native, std::ios_base::out);
}

std::shared_ptr<StreamStorage> FsImpl::streamStorage(const bfs::path& path,
                                                     std::shared_ptr<LoggerFrontendBase> logger) {
    return std::make_shared<StreamStorageImpl>(path, std::move(logger));
}

void FsImpl::createDirectory(const bfs::path& path) {
    const std::string message = "Failed to create directory: " + QuotePath(path);
    boost::system::error_code error;
    const bfs::path native = Native(path, message, VYR_HERE);
    bfs::create_directory(native, error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

void FsImpl::createDirectories(const bfs::path& path) {
    const std::string message = "Failed to create directories: " + QuotePath(path);
    boost::system::error_code error;
    bfs::create_directories(Native(path, message, VYR_HERE), error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

void FsImpl::ReadDirectory(const bfs::path& native, std::deque<bfs::directory_entry>& entries) {
    // The iterator's construction and increment both throw filesystem_error, so a failure can come
    // after some entries have already been appended.
    for (bfs::directory_iterator it(native), end; it != end; ++it) {
        entries.push_back(*it);
    }
}

// Works in two stages: the whole directory is collected first, with retries, and only then is each
// entry typed and offered to the filter. A retry therefore never shows the filter the same entry
// twice. The returned paths start with the native directory path, not with the text the caller
// passed.
std::vector<bfs::path> FsImpl::listDirectory(const bfs::path& path, const ListFilter& filter) {
    const bfs::path native = NativeOrBoostError("directory_iterator::construct", path);
    IRetryClock& clock = GetRetryClock();
    // Fixed once before the loop, so the limit covers all attempts together rather than each one.
    const auto deadline = clock.Now() + kBusyListingDeadline;
    std::deque<bfs::directory_entry> entries;
    for (;;) {
        try {
            ReadDirectory(native, entries);
            break;
        } catch (const bfs::filesystem_error& error) {
            // Any error other than busy is rethrown at once. A busy failure 9.9 s after the start
            // still leads to a pause and another read; one at 10.05 s is rethrown. The time is
            // checked only after a failure, so a slow read that succeeds is always accepted.
            if (error.code().value() != kBusyError || clock.Now() > deadline) {
                throw;
            }
            // A failed read may have left part of the listing behind; without this the next
            // attempt would add the same entries again.
            entries.clear();
            PauseFor(kBusyListingPause);
        }
    }

    std::vector<bfs::path> result;
    for (const bfs::directory_entry& entry : entries) {
        // The status cached by the iteration, or a fresh query when it holds none.
        boost::system::error_code error;
        const bfs::file_status status = entry.status(error);
        // Tested before the general error check, since a missing entry sets the error code too and
        // would otherwise fail the whole listing.
        if (error.value() == kVanishedError || status.type() == bfs::file_not_found) {
            continue;  // removed between the iteration and now
        }
        if (error) {
            throw bfs::filesystem_error("status", entry.path(), error);
        }
        // The status follows links, so a link to a directory reaches the filter as
        // kFileTypeDirectory.
        if (filter(ToFileType(status), entry.path())) {
            result.push_back(entry.path());
        }
    }
    return result;
}

// Boost takes the target first and the new link second, the reverse of this method's parameters.
void FsImpl::createSymlink(const bfs::path& link, const bfs::path& target) {
    const std::string message =
        "Failed to create symlink: " + QuotePath(link) + ". Target: " + QuotePath(target);
    boost::system::error_code error;
    // The target is stored as given: a link's text is resolved relative to the link, not
    // translated.
    bfs::create_symlink(target, Native(link, message, VYR_HERE), error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
}

bool FsImpl::isSymlink(const bfs::path& path) {
    const std::string message = "Failed to get symlink:" + QuotePath(path);
    boost::system::error_code error;
    // Looks at the link itself instead of following it, so a link with a missing target still
    // gives true.
    const bfs::file_status status = bfs::symlink_status(Native(path, message, VYR_HERE), error);
    // A missing path sets the error as well, but it is let through and ends as false.
    if (error && status.type() != bfs::file_not_found) {
        Fail(error, message, VYR_HERE);
    }
    return status.type() == bfs::symlink_file;
}

bfs::path FsImpl::readSymlink(const bfs::path& path) {
    const std::string message = "Failed to read symlink: " + QuotePath(path);
    boost::system::error_code error;
    bfs::path target = bfs::read_symlink(Native(path, message, VYR_HERE), error);
    if (error) {
        Fail(error, message, VYR_HERE);
    }
    // The link's text comes back as stored, which matches createSymlink writing it untranslated.
    return target;
}

FileType FsImpl::fileType(const bfs::path& path) {
    // This overload of status throws on failure, yet reports a missing path as a status, which
    // becomes kFileTypeNone.
    return ToFileType(bfs::status(NativeOrBoostError("status", path)));
}

FileType FsImpl::ToFileType(const bfs::file_status& status) {
    switch (status.type()) {
        case bfs::regular_file:
            return kFileTypeRegular;
        case bfs::directory_file:
            return kFileTypeDirectory;
        // Reached only for a status taken without following links, such as one from
        // symlink_status.
        case bfs::symlink_file:
            return kFileTypeSymlink;
        case bfs::block_file:
            return kFileTypeBlock;
        case bfs::character_file:
            return kFileTypeCharacter;
        case bfs::fifo_file:
            return kFileTypeFifo;
        case bfs::socket_file:
            return kFileTypeSocket;
        default:
            return kFileTypeNone;
    }
}

}  // namespace vyr::fs
