/*
 * Writes through one exclusively locked handle and keeps position and file size in the object, so
 * asking for them needs no system call. That holds because write() and truncate() update mSize
 * whenever they change the length, and the share mode keeps other openers of this layer out. The
 * position stays between 0 and mSize, so a write leaves no gap.
 */
#include "common/fs/native-file-writer.h"

#include <algorithm>
#include <system_error>

#include "common/exception.h"
#include "common/fs/native-file-open.h"
#include "common/fs/native-path.h"
#include "common/fs/retry-policy.h"

namespace vyr {
namespace {

std::error_code SystemCode(int rc) {
    return std::error_code(rc, std::system_category());
}

}  // namespace

NativeFileWriter::NativeFileWriter(boost::filesystem::path path, bool truncate)
    : mPath(std::move(path)) {
    // Opened without emptying even when truncate is set; the size is set to 0 below, once the
    // handle and its exclusive lock are held.
    mFile = fs::detail::OpenNativeFile(mPath, {nocpplib::kOpenAlways, nocpplib::kAccessWrite, 0});
    // From here on the constructor may throw after the file is open: close it on the way out.
    try {
        int rc;
        if (truncate) {
            rc = nocpplib::NativeFileSetSize(mFile, 0);
            if (rc != nocpplib::kOk) {
                VYR_THROW_SYSTEM(SystemCode(rc),
                                 "Failed to set file size: " + fs::QuotePath(mPath));
            }
        } else {
            rc = nocpplib::NativeFileGetSize(mFile, &mSize);
            if (rc != nocpplib::kOk) {
                VYR_THROW_SYSTEM(SystemCode(rc),
                                 "Failed to get file size: " + fs::QuotePath(mPath));
            }
            mPos = mSize;
        }
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws.
        nocpplib::NativeFileClose(mFile);
        throw;
    }
}

NativeFileWriter::~NativeFileWriter() {
    nocpplib::NativeFileClose(mFile);
}

void NativeFileWriter::setPos(std::uint64_t position) {
    if (position > mSize) {
        VYR_THROW("Attempted to set write position beyond current file size for " +
                  fs::QuotePath(mPath) + ". Offset: " + std::to_string(position) +
                  ". Size: " + std::to_string(mSize));
    }
    mPos = position;
}

void NativeFileWriter::write(const void* buffer, std::size_t size) {
    std::size_t transferred = 0;
    const int rc = nocpplib::NativeFileWrite(mFile, buffer, size, mPos, &transferred);
    if (rc != nocpplib::kOk) {
        // Some bytes may have landed before the error: at position 90 of a 100-byte file, 20
        // written bytes raise mSize to 110 while mPos stays 90.
        mSize = std::max(mSize, mPos + transferred);
        VYR_THROW_SYSTEM(SystemCode(rc), "Failed to write file: " + fs::QuotePath(mPath) +
                                             ". Offset: " + std::to_string(mPos) +
                                             ". Size: " + std::to_string(size));
    }
    mPos += size;
    // Overwriting inside the file leaves the size alone: 10 bytes at 50 of 100 give position 60,
    // size 100.
    mSize = std::max(mSize, mPos);
}

void NativeFileWriter::truncate(std::uint64_t size) {
    fs::RetryWithPolicy(fs::FilePolicy("NativeFileWriter::truncateImpl"), [&] {
        flush();
        const int rc = nocpplib::NativeFileSetSize(mFile, size);
        if (rc != nocpplib::kOk) {
            VYR_THROW_SYSTEM(SystemCode(rc), "Failed to truncate file " + fs::QuotePath(mPath) +
                                                 " to size " + std::to_string(size));
        }
    });
    // Reached only after the resize succeeded. Shrinking from 100 to 10 pulls a position of 50
    // back to 10.
    mSize = size;
    mPos = std::min(mPos, size);
}

void NativeFileWriter::flush() {
    fs::RetryWithPolicy(fs::FilePolicy("NativeFileWriter::flushImpl"), [&] {
        const int rc = nocpplib::NativeFileFlush(mFile);
        if (rc != nocpplib::kOk) {
            VYR_THROW_SYSTEM(SystemCode(rc), "Failed to flush file: " + fs::QuotePath(mPath));
        }
    });
}

}  // namespace vyr
