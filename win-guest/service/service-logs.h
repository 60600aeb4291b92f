#pragma once
// The service's log files: the main log and the two auxiliary logs ".Env" and ".System", all in
// LogDirectory and named from FilenamePrefix, rotating by AgentMaxLogSize and AgentMaxLogCount.
// Their settings are read from the process-wide configuration when the back end asks for them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/logging/file-logger-backend.h"
#include "common/logging/logger-frontend.h"

namespace vyr::win_daemon {

// The main log's settings.
class LoggerBackendConfig : public IFileLoggerBackendConfig {
public:
    std::uint32_t GetMaxLogSize() const override;
    std::uint32_t GetMaxLogCount() const override;
    std::u16string GetLogDirectory() const override;
    std::string GetFilenamePrefix() const override;
    std::uint32_t GetFlushLoggingLevel() const override;
};

// An auxiliary log's settings: the main log's, with the file name FilenamePrefix + suffix.
class GuestLoggerBackendConfig final : public LoggerBackendConfig {
public:
    explicit GuestLoggerBackendConfig(std::string suffix) : mSuffix(std::move(suffix)) {}
    std::string GetFilenamePrefix() const override;

private:
    const std::string mSuffix;
};

// The file back end over `config` with `reserve` behind it. A log folder that cannot even be
// examined leaves the service on `reserve` alone, after one ERROR line there, instead of failing.
std::shared_ptr<ILoggerBackend> CreateServiceFileLoggerBackend(std::shared_ptr<IFileLoggerBackendConfig> config,
                                                               std::shared_ptr<ILoggerBackend> reserve);

// A back end made on its first record, so that a log nobody writes to leaves no file. The factory
// runs once; threads that write meanwhile wait for it. A factory that fails leaves the log on the
// console back end, after one ERROR line there that tells why.
class LazyLoggerBackend final : public ILoggerBackend {
public:
    using Factory = std::function<std::shared_ptr<ILoggerBackend>()>;

    explicit LazyLoggerBackend(Factory factory);
    // The same, with `fallback` in place of the console (tests).
    LazyLoggerBackend(Factory factory, std::shared_ptr<ILoggerBackend> fallback);

    void Write(std::int32_t level, const std::string& text) override;
    // The real back end's flush; nothing to do before it has been made.
    bool TryFlush(std::chrono::milliseconds wait) noexcept override;

    // Whether the real back end has been made.
    bool Created() const;

private:
    void Create();

    Factory mFactory;
    std::shared_ptr<ILoggerBackend> mFallback;
    std::once_flag mOnce;
    std::shared_ptr<ILoggerBackend> mBackend;  // set once, inside mOnce
    std::atomic<bool> mCreated{false};
};

// Before the process ends without running destructors: flushes the main log's and the ".System" log's
// buffered records, waiting at most `wait` for each. A log whose writer holds it past that (a thread left
// stuck inside a write) is skipped with one line on standard error naming it. Returns whether both were
// flushed.
bool FlushServiceLogs(std::chrono::milliseconds wait);

// Before the process ends without running destructors: flushes standard output and standard error, waiting
// at most `wait` in all for their locks (a thread left stuck inside a write to one of them holds it).
// Returns whether both were flushed.
bool FlushStandardStreams(std::chrono::milliseconds wait);

// The lazy back end of the auxiliary log `suffix` (".Env", ".System"): a file back end with a
// GuestLoggerBackendConfig for the suffix and the console as its reserve.
std::shared_ptr<LazyLoggerBackend> MakeLazyLoggerBackend(std::string suffix);

}  // namespace vyr::win_daemon
