/*
 * Reads through a handle opened once in the constructor. The position is kept in the object and
 * passed to each native read, so moving it costs no system call. Error codes from below leave as
 * SystemException naming the path. size() asks by path instead of by handle and is retried by
 * policy, while read() relies on the retries of the native layer.
 */
#include "common/fs/native-file-reader.h"

#include <boost/filesystem/operations.hpp>
#include <system_error>

#include "common/exception.h"
#include "common/fs/native-file-open.h"
#include "common/fs/native-path.h"
#include "common/fs/retry-policy.h"

namespace vyr {

NativeFileReader::NativeFileReader(boost::filesystem::path path)
    : mPath(std::move(path)),
      mFile(
          fs::detail::OpenNativeFile(mPath, {nocpplib::kOpenExisting, nocpplib::kAccessRead, 0})) {
}

NativeFileReader::~NativeFileReader() {
    nocpplib::NativeFileClose(mFile);
}

std::uint64_t NativeFileReader::size() {
    return fs::RetryWithPolicy(fs::FilePolicy("NativeFileReader::sizeImpl"), [this] {
        boost::system::error_code error;
        const boost::filesystem::path native = fs::ToNativePath(mPath, error);
        std::uint64_t result = 0;
        if (!error) {
            result = boost::filesystem::file_size(native, error);
        }
        if (error) {
            VYR_THROW_SYSTEM(std::error_code(error),
                             "Failed to get file size: " + fs::QuotePath(mPath));
        }
        return result;
    });
}

bool NativeFileReader::eof() {
    VYR_THROW("An unexpected error occurred: invalid operation");
}

void NativeFileReader::read(void* buffer, std::size_t size) {
    std::size_t transferred = 0;
    const int rc = nocpplib::NativeFileRead(mFile, buffer, size, mPos, &transferred);
    if (rc != nocpplib::kOk) {
        VYR_THROW_SYSTEM(std::error_code(rc, std::system_category()),
                         "Failed to read file: " + fs::QuotePath(mPath) + ". Offset: " +
                             std::to_string(mPos) + ". Size: " + std::to_string(size));
    }
    // Reached only when all the bytes arrived: asking for 10 bytes of a 4-byte file throws above
    // and leaves the position at 0.
    mPos += size;
}

}  // namespace vyr
