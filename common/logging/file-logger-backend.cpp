/*
 * CreateFileLoggerBackend prepares the directory, opens the log and hands it to a
 * FileLoggerBackend; if either step reports a failure, the caller gets the reserved back end
 * instead. From then on Write takes each record under the mutex: append, flush if the level asks
 * for it, then test the size. A due rotation goes through Rotate, which has Shift free the first
 * archive name by ageing the older ones through AgeFile, and then compresses the log into that
 * name. The private methods take no lock themselves and count on their caller holding it.
 */
#include "common/logging/file-logger-backend.h"

#include <mutex>

#include "common/fs/durable-file.h"
#include "common/fs/native-path.h"
#include "common/logging/log-file-stream.h"
#include "common/utf16.h"

namespace vyr {
namespace {

constexpr const char* kArchiveExtension = ".log.gz";

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class FileLoggerBackend final : public ILoggerBackend {
public:
    // The flush level is read through mConfig because config has been moved from by then; this
    // works because mConfig is declared, and so initialised, before mFlushLevel.
    FileLoggerBackend(std::shared_ptr<IFileLoggerBackendConfig> config, std::unique_ptr<LogFileStream> file,
                      std::shared_ptr<ILoggerBackend> reserved, IRetryClock& clock)
        : mConfig(std::move(config)),
          mFile(std::move(file)),
          mReserved(std::move(reserved)),
          mFlushLevel(static_cast<std::int32_t>(mConfig->GetFlushLoggingLevel())),
          mClock(clock) {
        std::lock_guard lock(mMutex);
        // With a limit of 0 this rotates before the first record.
        if (RotationDue()) {
            Rotate();
        }
    }

    void Write(std::int32_t level, const std::string& text) override {
        std::lock_guard lock(mMutex);
        try {
            // A failed write leaves early, so neither the flush nor the size test runs for that
            // record.
            if (mFile->WriteRecord(text).Failed()) {
                // The next record tries the file again.
                WriteReserved(level, text);
                return;
            }
            // Lower numbers are more urgent: with a flush level of 2, levels 1 and 2 are flushed
            // here and level 3 is not.
            if (level <= mFlushLevel) {
                mFile->FlushWithRetry();
            }
            // Tested after the append, so the record that crosses the limit stays in the log being
            // archived. With a limit of 1000, a count of exactly 1000 does not rotate, while 1040
            // does.
            if (RotationDue()) {
                Rotate();
            }
        } catch (const std::exception& e) {
            // Nothing may escape a back end; the record is kept on the reserved one.
            WriteReserved(kLogError, std::string("[FileLoggerBackend::Write] unexpected error: ") + e.what());
            // The exception may also come from the flush or the rotation, in which case the record
            // is in the log as well as here.
            WriteReserved(level, text);
        }
    }

    bool TryFlush(std::chrono::milliseconds wait) noexcept override {
        // False means either that the lock was not obtained in time or that the flush failed; the
        // caller cannot tell which.
        std::unique_lock lock(mMutex, wait);
        if (!lock.owns_lock()) {
            return false;
        }
        try {
            // One attempt: the caller is on its way out and cannot wait out the retries.
            return !mFile->Flush().Failed();
        } catch (...) {
            return false;
        }
    }

private:
    bool RotationDue() const {
        const std::uint32_t limit = mConfig->GetMaxLogSize();
        return limit == 0 || mFile->Written() > limit;
    }

    void WriteReserved(std::int32_t level, const std::string& text) noexcept {
        try {
            mReserved->Write(level, text);
        } catch (...) {
            // The last resort has failed too; the record is lost.
        }
    }

    void Rotate() {
        mFile->FlushWithRetry();
        // "D/P.log" gives "D/P.log.gz", the name that carries index 0 in Shift.
        const std::string archive = mFile->Path().string() + ".gz";
        Shift(archive, kArchiveExtension);
        const FileStatus status = mFile->CompressInto(archive);
        if (status.Failed()) {
            WriteReserved(kLogError,
                          "[FileLoggerBackend::Rotate] unable to compress log file, error: " + status.Text());
        }
    }

    // Moves every archive up one number, from the oldest down, so that each rename finds its
    // target already vacated. With a count of 3, number 3 is removed, 2 becomes 3, 1 becomes 2 and
    // the unnumbered archive becomes 1. With a count of 0 the unnumbered archive is simply
    // removed.
    void Shift(const std::string& name, const std::string& extension) {
        const std::uint32_t count = mConfig->GetMaxLogCount();
        // The signed 64-bit counter holds any 32-bit count and can still drop to -1, which ends
        // the loop; an unsigned one would never fall below 0.
        for (std::int64_t i = count; i >= 0; --i) {
            const auto index = static_cast<std::uint32_t>(i);
            const std::string from = IndexedLogName(name, extension, index);
            if (index == mConfig->GetMaxLogCount()) {
                std::error_code ignored;
                std::filesystem::remove(from, ignored);
            } else {
                AgeFile(from, IndexedLogName(name, extension, index + 1));
            }
        }
    }

    bool AgeFile(const std::string& from, const std::string& to) {
        std::error_code error;
        const bool exists = std::filesystem::exists(from, error);
        if (error) {
            WriteReserved(kLogError, "[FileLoggerBackend::AgeFile] unable to test compressed log file, error: " +
                                         FileStatus{error, 0, QuotePath(from)}.Text());
            return false;
        }
        // A gap in the numbering is normal until enough rotations have taken place, so a missing
        // source counts as success.
        if (!exists) {
            return true;
        }
        // The retries run with the mutex held, so writers wait through them too.
        const FileStatus status = RetryOnTransientError(
            [&] {
                // Durable: a crash during rotation leaves every archive whole under one of its names.
                const std::error_code renameError = fs::DurableRename(from, to);
                return FileStatus{renameError, 0, renameError ? "Failed to rename " + from + " -> " + to : ""};
            },
            mClock);
        if (status.Failed()) {
            WriteReserved(kLogError, "[FileLoggerBackend::AgeFile] unable to rename compressed log file, error: " +
                                         status.Text());
            return false;
        }
        return true;
    }

    const std::shared_ptr<IFileLoggerBackendConfig> mConfig;
    const std::unique_ptr<LogFileStream> mFile;
    const std::shared_ptr<ILoggerBackend> mReserved;
    const std::int32_t mFlushLevel;
    // Held by reference: the clock must outlive this object.
    IRetryClock& mClock;
    // Timed, so that a flush at the end of the process never waits for ever on a writer that is stuck.
    std::timed_mutex mMutex;
};

}  // namespace

std::string IndexedLogName(const std::string& name, const std::string& extension, std::uint32_t n) {
    if (n == 0) {
        return name;
    }
    const std::string number = std::to_string(n);
    // Tried before the search for the last dot, because an extension such as ".log.gz" holds two
    // dots and that search would find only ".gz".
    if (EndsWith(name, extension)) {
        return name.substr(0, name.size() - extension.size()) + "." + number + extension;
    }
    const auto lastDot = name.rfind('.');
    if (lastDot == std::string::npos) {
        return name + "." + number;
    }
    // A name that already ends in a dot gets no second one: "P." with 3 gives "P.3".
    if (lastDot + 1 == name.size()) {
        return name + number;
    }
    if (name.substr(lastDot) == extension) {
        return name.substr(0, lastDot) + "." + number + name.substr(lastDot);
    }
    // Another extension stays in front of the number: "P.txt" with ".log.gz" and 3 gives
    // "P.txt.3".
    return name + "." + number;
}

// Both pointers are used without a test, so neither may be null.
std::shared_ptr<ILoggerBackend> CreateFileLoggerBackend(std::shared_ptr<IFileLoggerBackendConfig> config,
                                                        std::shared_ptr<ILoggerBackend> reserved,
                                                        IRetryClock& clock) {
    const std::string directoryText = ToUtf8Lenient(config->GetLogDirectory());
    boost::system::error_code mapError;
    const std::filesystem::path directory(fs::ToNativePath(directoryText, mapError).native());
    FileStatus status;
    if (mapError) {
        // The mapping error is replaced by a standard code, since FileStatus carries a
        // std::error_code; the text keeps the directory as configured.
        status = {std::make_error_code(std::errc::invalid_argument), 0,
                  "Failed to create directory " + QuotePath(directoryText)};
    } else if (!std::filesystem::exists(directory)) {
        status = RetryOnTransientError(
            [&] {
                std::error_code error;
                // Creates missing parents as well, and reports no error if the directory has
                // appeared since the test.
                std::filesystem::create_directories(directory, error);
                return FileStatus{error, 0, error ? "Failed to create directory " + QuotePath(directoryText) : ""};
            },
            clock);
    }
    std::unique_ptr<LogFileStream> file;
    // The status is still a success if the directory already existed, so the log is opened in that
    // case too.
    if (!status.Failed()) {
        status = LogFileStream::Open(directory / (config->GetFilenamePrefix() + ".log"), file, clock);
    }
    if (status.Failed()) {
        try {
            reserved->Write(kLogError, status.Text() + ". Logger switched to reserved backend");
        } catch (...) {
            // Nothing more can be reported.
        }
        return reserved;
    }
    return std::make_shared<FileLoggerBackend>(std::move(config), std::move(file), std::move(reserved), clock);
}

}  // namespace vyr
