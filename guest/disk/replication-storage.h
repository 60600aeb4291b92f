#pragma once
// The persistent state of every replicated volume, kept in one CBOR document in the state file
// "KelvoVyrAgent.VolumeStorage.dat": {replication id: {volume name: volume state}}. The document
// lives in memory; the file is read once at construction and replaced whole (temporary file,
// fsync, rename, directory fsync) whenever it is written, so a crash leaves the old or the new
// document, never a mix. Thread-safe: one mutex guards the document and the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/async-task.h"
#include "async/unit.h"
#include "guest/volume/replication-persistent-state.h"

namespace vyr {
class IAsyncTimer;
namespace fs {
class Fs;
}  // namespace fs
}  // namespace vyr

namespace vyr::guest {

inline constexpr const char* kReplicationStateFileName = "KelvoVyrAgent.VolumeStorage.dat";
// Created beside the state directory for the filter's data; nothing here keeps files in it.
inline constexpr const char* kGuestFilterDataDirectory = "C:\\ProgramData\\Kelvo\\VyrGuestData\\Filter";

// Creates `storageDirectory` (a Windows path, mapped under the root where it is opened) and the
// guest filter data directory, with their parents; returns `storageDirectory`. Throws the file
// layer's error ("Failed to create directories: ...").
std::string PrepareReplicationStorageDirectory(fs::Fs& fs, const std::string& storageDirectory);
// The same for the configured StorageDirectory (an unset value throws std::bad_optional_access).
std::string PrepareReplicationStorageDirectory();

class ReplicationStorage {
public:
    // Prepares the configured directory and reads the state file in it.
    ReplicationStorage();
    // Reads the state file in `storageDirectory` (a Windows or native path), which must exist. A
    // missing file gives an empty document; an unreadable or malformed one is logged as a warning
    // and gives an empty document too.
    explicit ReplicationStorage(const std::string& storageDirectory);
    ReplicationStorage(const ReplicationStorage&) = delete;
    ReplicationStorage& operator=(const ReplicationStorage&) = delete;

    // The saved state of one volume, or nothing (also when the stored value cannot be read: that
    // is logged as a warning with its cause).
    std::optional<ReplicationPersistentState> LoadState(const std::string& replicationId,
                                                        const std::string& volumeName);
    // Stores one volume's state in the document, replacing an earlier one. Throws when the
    // replication's member holds something other than an object.
    void SaveState(const std::string& replicationId, const std::string& volumeName,
                   const ReplicationPersistentState& state);
    // Drops every volume state of a replication (when it is reset or removed for good). Returns
    // whether there was any.
    bool RemoveReplication(const std::string& replicationId);

    // Replaces the state file with the document. Returns false, after logging an error, when the
    // file could not be written; the previous file then stays as it was.
    bool WriteFile();
    // WriteFile when the document changed since it was last written or read.
    bool WriteFileIfChanged();
    // Writes the document every `periodMs` milliseconds when it changed, until the task is
    // interrupted (the wait then throws Interrupt). The storage must outlive the task.
    AsyncTask<Unit> RunPeriodicWrites(IAsyncTimer& timer, std::uint64_t periodMs);

    const std::filesystem::path& Path() const noexcept { return mPath; }

    // The document as it would be written, for tests and diagnostics.
    nlohmann::json Document() const;

private:
    void ReadFile();
    bool WriteFileLocked();

    mutable std::mutex mMutex;
    nlohmann::json mDocument = nlohmann::json::object();
    std::filesystem::path mPath;  // native path of the state file
    bool mChanged = false;
};

}  // namespace vyr::guest
