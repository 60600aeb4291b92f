/*
 * Feeds the logging library's file back end from the service's configuration and keeps records
 * going somewhere when a log cannot be opened. The settings classes ask the process-wide
 * configuration on every call, and hold nothing themselves but a suffix. A failed open ends in a
 * reserve back end, and the lazy back end puts the open off until the first record. The flush
 * functions push out buffered text and give up on a lock that stays held.
 */
#include "win-guest/service/service-logs.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "common/logging/console-logger-backend.h"
#include "common/logging/log-singleton.h"
#include "common/logging/system-logger.h"
#include "common/utf16.h"
#include "service/config-impl.h"

namespace vyr::win_daemon {
namespace {

using Record = VyrGuestContracts::Config;

const service::config::ServiceConfig& Config() {
    return *service::config::ServiceConfig::Instance();
}

}  // namespace

std::uint32_t LoggerBackendConfig::GetMaxLogSize() const {
    return Config().GetAgentMaxLogSize();
}

std::uint32_t LoggerBackendConfig::GetMaxLogCount() const {
    return Config().GetAgentMaxLogCount();
}

std::u16string LoggerBackendConfig::GetLogDirectory() const {
    return ToUtf16(Config().GetLogDirectory());
}

std::string LoggerBackendConfig::GetFilenamePrefix() const {
    return Config().GetFilenamePrefix();
}

std::uint32_t LoggerBackendConfig::GetFlushLoggingLevel() const {
    return Config().GetFlushLoggingLevel();
}

std::string GuestLoggerBackendConfig::GetFilenamePrefix() const {
    // The base class is named so that the call does not come back to this override. Prefix "Svc"
    // with suffix ".Env" gives "Svc.Env".
    return LoggerBackendConfig::GetFilenamePrefix() + mSuffix;
}

std::shared_ptr<ILoggerBackend> CreateServiceFileLoggerBackend(std::shared_ptr<IFileLoggerBackendConfig> config,
                                                               std::shared_ptr<ILoggerBackend> reserve) {
    try {
        // `reserve` is copied, not moved, because the catch branch still writes to it and returns
        // it; it must not be null.
        return CreateFileLoggerBackend(std::move(config), reserve);
    } catch (const std::exception& e) {
        reserve->Write(kLogError, std::string("Failed to open the log: ") + e.what() +
                                      ". Logger switched to reserved backend");
        return reserve;
    }
}

LazyLoggerBackend::LazyLoggerBackend(Factory factory)
    : LazyLoggerBackend(std::move(factory), CreateConsoleLoggerBackend()) {}

LazyLoggerBackend::LazyLoggerBackend(Factory factory, std::shared_ptr<ILoggerBackend> fallback)
    : mFactory(std::move(factory)), mFallback(std::move(fallback)) {}

// Runs inside mOnce, called from Write. An exception of the factory is caught here because one
// that left call_once would keep the flag unset, and the next Write would run the factory again.
void LazyLoggerBackend::Create() {
    try {
        mBackend = mFactory();
    } catch (const std::exception& e) {
        mFallback->Write(kLogError, std::string("Failed to create the log: ") + e.what() +
                                        ". Logger switched to reserved backend");
    } catch (...) {
        mFallback->Write(kLogError, "Failed to create the log: unknown error. Logger switched to reserved backend");
    }
    // Covers a factory that threw as well as one that returned null, so that Write can use
    // mBackend without a check.
    if (!mBackend) {
        mBackend = mFallback;
    }
    // Frees whatever the factory captured; mOnce lets no second call reach it.
    mFactory = nullptr;
    // Stored last: a thread that reads true in TryFlush is then certain to see the finished
    // mBackend.
    mCreated.store(true);
}

void LazyLoggerBackend::Write(std::int32_t level, const std::string& text) {
    // Once call_once returns, the creation is visible to this thread, so mBackend needs no lock of
    // its own.
    std::call_once(mOnce, [this] { Create(); });
    mBackend->Write(level, text);
}

// Stays out of mOnce, so a flush neither creates the log nor waits for a factory still at work.
bool LazyLoggerBackend::TryFlush(std::chrono::milliseconds wait) noexcept {
    // Set after mBackend, inside the once.
    if (!mCreated.load()) {
        return true;
    }
    return mBackend->TryFlush(wait);
}

bool LazyLoggerBackend::Created() const {
    return mCreated.load();
}

bool FlushServiceLogs(std::chrono::milliseconds wait) {
    bool all = true;
    // A front end that was never set counts as flushed. The wait applies to each log in turn: with
    // 500 ms, two stuck logs can take about a second.
    const auto flush = [&](const std::shared_ptr<FormatLogger>& frontEnd, const char* name) {
        if (frontEnd && !frontEnd->GetBackend()->TryFlush(wait)) {
            all = false;
            // Straight to the descriptor: the stream's lock may be held by the same stuck thread.
            const std::string line = std::string("The ") + name + " log could not be flushed within " +
                                     std::to_string(wait.count()) + " ms\n";
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        }
    };
    flush(GetGlobalLoggerFrontend(), "main");
    flush(GetSystemLogger(), ".System");
    return all;
}

namespace {

// Flushes `stream` once its lock is free, giving up at `until`.
bool FlushStream(std::FILE* stream, std::chrono::steady_clock::time_point until) {
    // Polls because stdio has no lock call with a timeout. The time is checked only after a failed
    // attempt, so even a deadline already past allows one try.
    while (::ftrylockfile(stream) != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lock is already held here, so the variant that takes none is enough.
    const bool flushed = ::fflush_unlocked(stream) == 0;
    ::funlockfile(stream);
    return flushed;
}

}  // namespace

bool FlushStandardStreams(std::chrono::milliseconds wait) {
    // Both streams share one deadline: if standard output uses 150 of 200 ms, standard error has
    // 50 left. Both calls come before the &&, so a failure of the first does not skip the second.
    const auto until = std::chrono::steady_clock::now() + wait;
    const bool out = FlushStream(stdout, until);
    const bool err = FlushStream(stderr, until);
    return out && err;
}

std::shared_ptr<LazyLoggerBackend> MakeLazyLoggerBackend(std::string suffix) {
    // Captures only the suffix; the settings object and the console reserve are made when the
    // factory runs.
    return std::make_shared<LazyLoggerBackend>([suffix = std::move(suffix)] {
        return CreateServiceFileLoggerBackend(std::make_shared<GuestLoggerBackendConfig>(suffix),
                                              CreateConsoleLoggerBackend());
    });
}

}  // namespace vyr::win_daemon
