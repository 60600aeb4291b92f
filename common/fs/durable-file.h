#pragma once
// Durability steps for replacing files: data first, then the directory entry. Return the system's
// error (errno in the system category) instead of throwing, so that non-throwing code (log
// rotation) can use them too.
#include <boost/filesystem/path.hpp>
#include <system_error>

namespace vyr::fs {

// Makes the data of the file at `path` (native path) durable.
std::error_code SyncFile(const boost::filesystem::path& path);

// Makes the entries of the directory that holds `path` (native path) durable.
std::error_code SyncParentDirectory(const boost::filesystem::path& path);

// Renames `from` onto `to` (native paths), replacing it, without ever leaving `to` empty or partial
// after a crash: syncs `from`, renames, syncs the directory of `to`.
std::error_code DurableRename(const boost::filesystem::path& from,
                              const boost::filesystem::path& to);

}  // namespace vyr::fs
