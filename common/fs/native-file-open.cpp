/*
 * Brings the two ways an open can fail, an untranslatable path and a refused native open, into one
 * exception. The caller owns the returned file and must hand it to NativeFileClose.
 */
#include "common/fs/native-file-open.h"

#include <system_error>

#include "common/exception.h"
#include "common/fs/native-path.h"
#include "common/memory/nocpplib/crt-allocator.h"

namespace vyr::fs::detail {

nocpplib::NativeFile* OpenNativeFile(const boost::filesystem::path& path,
                                     const nocpplib::NativeFileOptions& options) {
    boost::system::error_code map_error;
    const boost::filesystem::path native = ToNativePath(path, map_error);
    nocpplib::NativeFile* file = nullptr;
    // A failed translation goes on as its plain value, EINVAL, since the native layer reports
    // errno values too.
    int rc = map_error ? map_error.value() : nocpplib::kOk;
    if (rc == nocpplib::kOk) {
        rc = nocpplib::NativeFileOpen(&file, nocpplib::GetCrtAllocator(), native.c_str(), options);
    }
    if (rc != nocpplib::kOk) {
        VYR_THROW_SYSTEM(std::error_code(rc, std::system_category()),
                         "Failed to open file: " + QuotePath(path));
    }
    return file;
}

}  // namespace vyr::fs::detail
