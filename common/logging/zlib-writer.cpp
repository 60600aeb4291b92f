/*
 * Wraps a zlib gzFile in a shared writer and turns zlib and errno failures into FileStatus values.
 * A writer exists only if the file opened; close gives up the handle and nulls it, which tells the
 * destructor that nothing is left to close. The reporting calls zero errno before they enter zlib,
 * so that an old value is not taken for the cause.
 */
#include "common/logging/zlib-writer.h"

#include <cerrno>
#include <limits>

#include <zlib.h>

namespace vyr {

std::shared_ptr<ZlibWriter> ZlibWriter::open(const std::filesystem::path& path, FileStatus& status) {
    status = {};
    errno = 0;
    gzFile file = gzopen(path.c_str(), "wb9");
    if (file == nullptr) {
        status = FileStatus::FromErrno("ZlibWriter::open File: " + QuotePath(path));
        return nullptr;
    }
    return std::shared_ptr<ZlibWriter>(new ZlibWriter(file, path));
}

ZlibWriter::~ZlibWriter() {
    if (mFile != nullptr) {
        gzclose(static_cast<gzFile>(mFile));
    }
}

FileStatus ZlibWriter::close() {
    errno = 0;
    const int result = gzclose(static_cast<gzFile>(mFile));
    mFile = nullptr;
    if (result != Z_OK) {
        // The handle is gone, so zlib holds no message for it; a lost trailer is an I/O error.
        if (errno == 0) {
            errno = EIO;
        }
        return FileStatus::FromErrno("ZlibWriter::close File: " + QuotePath(mPath));
    }
    return {};
}

FileStatus ZlibWriter::ErrorStatus(const char* operation) const {
    // Saved first, since the gzerror call may change errno.
    const int savedErrno = errno;
    int number = 0;
    const char* message = gzerror(static_cast<gzFile>(mFile), &number);
    // Z_ERRNO means the cause is in errno; other zlib codes are returned as the number, with
    // zlib's own text.
    if (number == Z_ERRNO || number == Z_OK) {
        errno = savedErrno;
        return FileStatus::FromErrno(std::string(operation) + " File: " + QuotePath(mPath));
    }
    return {std::error_code(), number, std::string(operation) + ": " + (message != nullptr ? message : "")};
}

FileStatus ZlibWriter::addData(const void* bytes, std::size_t count) {
    // gzwrite takes an unsigned count; pieces larger than that go in several calls.
    const auto* data = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // Capped at INT_MAX because gzwrite returns the count as an int: 3,000,000,000 bytes go as
        // 2,147,483,647 and then 852,516,353.
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
        errno = 0;
        if (gzwrite(static_cast<gzFile>(mFile), data, piece) == 0) {
            return ErrorStatus("ZlibWriter::addData");
        }
        data += piece;
        count -= piece;
    }
    return {};
}

}  // namespace vyr
