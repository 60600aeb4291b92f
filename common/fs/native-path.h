#pragma once
// Where a path given to the file layer is opened. Windows paths ("C:\...", "\ProgramData\...", any
// path holding a backslash) keep their text in messages and are translated under the root directory
// only here; other paths are used as they stand.
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace vyr::fs {

// The path to hand to the operating system. A Windows path that has no place under the root
// (relative, device or network path, ".." component) sets `error` to invalid argument and returns
// an empty path.
boost::filesystem::path ToNativePath(const boost::filesystem::path& path,
                                     boost::system::error_code& error);

// The path as messages show it: in double quotes, with '&' put before every '"' or '&' in it.
std::string QuotePath(const boost::filesystem::path& path);

}  // namespace vyr::fs
