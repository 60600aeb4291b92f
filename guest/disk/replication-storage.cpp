/*
 * Reads, changes and rewrites a JSON document of volume states that mirrors one file. Saving and
 * removing alter only memory and set a change flag; the write functions encode the whole document
 * and clear the flag once the new file is in place. Reading happens once, in the constructor, and
 * ends in a usable document even if the file is damaged. One mutex covers document, flag and file,
 * and conversion between states and JSON is done outside it.
 */
#include "guest/disk/replication-storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "async/async-timers.h"
#include "common/exception.h"
#include "common/fs/durable-file.h"
#include "common/fs/fs.h"
#include "common/fs/native-path.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "guest/disk/state-document.h"
#include "service/config-impl.h"

namespace vyr::guest {
namespace {

// Far above any real document (a volume's state takes about 150 bytes) and small enough to read
// into memory at once.
constexpr std::uintmax_t kMaxStateFileSize = 64u << 20;

// Throws on a path that cannot be mapped, since the constructor has no file to work with then.
// Boost and std have separate error and path types, so the error number and the path text are
// carried over by hand.
std::filesystem::path NativeDirectory(const std::string& directory) {
    boost::system::error_code error;
    const boost::filesystem::path native = fs::ToNativePath(directory, error);
    if (error) {
        VYR_THROW_SYSTEM(std::error_code(error.value(), std::system_category()),
                         "Invalid replication storage directory \"" + directory + "\"");
    }
    return std::filesystem::path(native.string());
}

// Writes all of `bytes` to a new file at `path`. Returns the system's error, if any.
std::error_code WriteNewFile(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& bytes) {
    int fd;
    do {
        // O_TRUNC empties a temporary file left by a writer that was killed, and mode 0600 limits
        // a new one to its owner. A signal can interrupt the open, which is then simply tried
        // again.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {errno, std::system_category()};
    }
    std::error_code result;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round
        // starts at 4096 with 5904 to go. An interrupted call moves nothing and is repeated.
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.assign(errno, std::system_category());
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // Closing can report a write error that was held back until now, so it counts as a failure. An
    // earlier error is kept, being nearer to the cause.
    if (::close(fd) != 0 && !result) {
        result.assign(errno, std::system_category());
    }
    return result;
}

}  // namespace

std::string PrepareReplicationStorageDirectory(fs::Fs& fs, const std::string& storageDirectory) {
    fs.createDirectories(storageDirectory);
    fs.createDirectories(kGuestFilterDataDirectory);
    return storageDirectory;
}

std::string PrepareReplicationStorageDirectory() {
    return PrepareReplicationStorageDirectory(*fs::GetFs(),
        service::config::ConfigImpl<VyrGuestContracts::Config>::Instance()->GetStorageDirectory());
}

ReplicationStorage::ReplicationStorage()
    : ReplicationStorage(PrepareReplicationStorageDirectory()) {
}

ReplicationStorage::ReplicationStorage(const std::string& storageDirectory)
    : mPath(NativeDirectory(storageDirectory) / kReplicationStateFileName) {
    ReadFile();
}

void ReplicationStorage::ReadFile() {
    std::lock_guard lock(mMutex);
    LoggerFrontendBase& log = GetLoggerFrontend();
    // Set first, so each way out below leaves a valid empty document. With the flag off, a file
    // that could not be read is not replaced by WriteFileIfChanged until something is saved or
    // removed.
    mDocument = nlohmann::json::object();
    mChanged = false;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(mPath, error);
    if (error == std::errc::no_such_file_or_directory) {
        log.LogFormat(kLogInfo, "[ReplicationStorage] No state file %1%; starting empty",
                      mPath.string());
        return;
    }
    std::string why;
    std::vector<std::uint8_t> bytes;
    if (error) {
        why = error.message();
    } else if (size > kMaxStateFileSize) {
        why = "the file holds " + std::to_string(size) + " bytes, more than " +
              std::to_string(kMaxStateFileSize);
    } else {
        std::ifstream in(mPath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Reaching the end of the file does not set bad(); a read error does. The open check
        // covers a file that cannot be opened although its size could be read.
        if (in.bad() || !in.is_open()) {
            why = "the file cannot be read";
        }
    }
    // An empty `why` means the bytes were read. From here the parser fills it when it refuses
    // them, which includes a file of zero bytes.
    if (why.empty()) {
        if (std::optional<nlohmann::json> document = ParseStateDocument(bytes, why)) {
            mDocument = std::move(*document);
            return;
        }
    }
    log.LogFormat(kLogWarning,
                  "[ReplicationStorage] Failed to read state file %1%: %2%; starting empty",
                  mPath.string(), why);
}

std::optional<ReplicationPersistentState> ReplicationStorage::LoadState(
    const std::string& replicationId, const std::string& volumeName) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    try {
        nlohmann::json saved;
        {
            // The lock covers just the lookup and the copy, so deserializing and logging do not
            // hold up other threads. find() is used because operator[] would insert a member for
            // an unknown id.
            std::lock_guard lock(mMutex);
            const auto replication = mDocument.find(replicationId);
            if (replication != mDocument.end() && replication->is_object()) {
                const auto volume = replication->find(volumeName);
                if (volume != replication->end()) {
                    saved = *volume;
                }
            }
        }
        // `saved` is still null when no entry was found, so a stored null counts as no state too.
        if (saved.is_null()) {
            log.LogFormat(kLogInfo, "[%1%] [ReplicationStorage] No saved state for %2%",
                          replicationId, volumeName);
            return std::nullopt;
        }
        ReplicationPersistentState state = ReplicationPersistentState::Deserialize(saved);
        log.LogFormat(kLogInfo, "[%1%] [ReplicationStorage] Loaded state for %2%: %3%",
                      replicationId, volumeName, state);
        return state;
    } catch (...) {
        LogException(log, kLogWarning, std::current_exception(),
                     "[" + replicationId + "][ReplicationStorage] Failed to deserialize state for " +
                         volumeName);
        return std::nullopt;
    }
}

void ReplicationStorage::SaveState(const std::string& replicationId,
                                   const std::string& volumeName,
                                   const ReplicationPersistentState& state) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [ReplicationStorage] Saving state for %2%: %3%",
                                  replicationId, volumeName, state);
    nlohmann::json value;
    // Done before the lock is taken: an exception from here leaves the document as it was.
    state.Serialize(value);
    std::lock_guard lock(mMutex);
    nlohmann::json& replication = mDocument[replicationId];
    // operator[] has just inserted a null for an id seen for the first time; it becomes an object
    // that can take volumes.
    if (replication.is_null()) {
        replication = nlohmann::json::object();
    }
    // A member that is not an object makes the library throw here, before anything changed.
    replication[volumeName] = std::move(value);
    mChanged = true;
}

bool ReplicationStorage::RemoveReplication(const std::string& replicationId) {
    std::lock_guard lock(mMutex);
    if (mDocument.erase(replicationId) == 0) {
        return false;
    }
    // Reached only if something was erased, so removing an unknown id does not cause a write.
    mChanged = true;
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [ReplicationStorage] Removed saved states",
                                  replicationId);
    return true;
}

bool ReplicationStorage::WriteFile() {
    std::lock_guard lock(mMutex);
    return WriteFileLocked();
}

bool ReplicationStorage::WriteFileIfChanged() {
    std::lock_guard lock(mMutex);
    return !mChanged || WriteFileLocked();
}

// The caller must hold mMutex, which is not recursive. It stays locked through the file work, so
// two threads never write the same temporary file.
bool ReplicationStorage::WriteFileLocked() {
    std::vector<std::uint8_t> bytes;
    nlohmann::json::to_cbor(mDocument, bytes);
    // The temporary file lies in the directory of the state file, so the rename stays within one
    // file system and can replace the old file in one step.
    std::filesystem::path temporary = mPath;
    temporary += ".tmp";
    std::error_code error = WriteNewFile(temporary, bytes);
    if (!error) {
        error = fs::DurableRename(boost::filesystem::path(temporary.string()),
                                  boost::filesystem::path(mPath.string()));
    }
    if (error) {
        // Cleanup gets an error variable of its own, so the log line below still names the
        // original failure.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        GetLoggerFrontend().LogFormat(kLogError,
                                      "[ReplicationStorage] Failed to write state file %1%: %2%",
                                      mPath.string(), error.message());
        return false;
    }
    // Cleared only after the rename succeeded; after a failure the flag stays as it was and a
    // pending change is tried again.
    mChanged = false;
    return true;
}

AsyncTask<Unit> ReplicationStorage::RunPeriodicWrites(IAsyncTimer& timer, std::uint64_t periodMs) {
    for (;;) {
        // The wait comes first, so nothing is written at the start. An interruption leaves the
        // loop from here, so changes made since the last period are not written by this task.
        co_await timer.Wait(periodMs);
        // The result can be dropped: a failure has been logged, and the change is still pending
        // for the next period.
        WriteFileIfChanged();
    }
}

nlohmann::json ReplicationStorage::Document() const {
    // The copy is made under the lock, so the caller gets the document of one moment and can read
    // it freely afterwards.
    std::lock_guard lock(mMutex);
    return mDocument;
}

}  // namespace vyr::guest
