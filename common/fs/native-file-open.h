#pragma once
// Opening a native file for the reader and writer objects, which report failures as exceptions.
#include <boost/filesystem/path.hpp>

#include "common/fs/native-file.h"

namespace vyr::fs::detail {

// Opens `path` (a Windows path is translated under the root) through the process-wide CrtAllocator.
// Throws SystemException "Failed to open file: <path>" with the system's code.
nocpplib::NativeFile* OpenNativeFile(const boost::filesystem::path& path,
                                     const nocpplib::NativeFileOptions& options);

}  // namespace vyr::fs::detail
