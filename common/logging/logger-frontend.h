#pragma once
// The logger front end every component writes to. A front end filters records by level, composes each
// record as one line (the configured record attributes, each followed by a blank, then the message), hands it
// to one back end and keeps the texts of its latest records. Logging never throws into its caller: a failure
// while a record is built or written is counted, and the next record that gets through is preceded by a
// level-0 report of how many were lost.
//
// Levels: 0 PANIC "(!)", 1 ERR "(E)", 2 WARNING "(W)", 3 INFO "(I)", 4 VERBOSE "(V)", 5 TRIVIA "(D)". A record
// is written when its level is at most the configured one (signed): -1 lets nothing through.
//
// Any thread may log through any front end at any time; a record is composed on the caller's stack, and a
// record that does not pass costs one load and one comparison, with no allocation and no lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/abstract.h"

namespace vyr {

namespace string {

// A pattern or fixed text: a pointer and a length. Built implicitly from a string literal (the length
// without the terminator) and explicitly from any other text that outlives the call.
class ConstCharArrayView {
public:
    template <std::size_t N>
    constexpr ConstCharArrayView(const char (&literal)[N]) noexcept  // NOLINT: implicit by design
        : mData(literal), mSize(N - 1) {}
    constexpr explicit ConstCharArrayView(std::string_view text) noexcept
        : mData(text.data()), mSize(text.size()) {}

    constexpr const char* data() const noexcept { return mData; }
    constexpr std::size_t size() const noexcept { return mSize; }
    constexpr std::string_view view() const noexcept { return {mData, mSize}; }

private:
    const char* mData;
    std::size_t mSize;
};

}  // namespace string

enum LogLevel : std::int32_t {
    kLogPanic = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogInfo = 3,
    kLogVerbose = 4,
    kLogTrivia = 5,
};

// One prefix of every log record. Implementations hold no state that changes after construction and are
// called concurrently by every logging thread.
class LogRecordAttribute : public Abstract<LogRecordAttribute> {
public:
    // Writes the attribute's text for a record of `level`.
    virtual std::ostream& Write(std::int32_t level, std::ostream& stream) const = 0;
};

// Where finished records go. Write may be called from any thread at once; serialising the output is the
// back end's business. `text` has no line terminator: the back end adds it.
class ILoggerBackend : public Abstract<ILoggerBackend> {
public:
    virtual void Write(std::int32_t level, const std::string& text) = 0;
    // Writes out the records the back end still holds in a buffer, waiting at most `wait` for a writer
    // that holds the back end. False when the back end stayed taken for the whole wait (nothing is then
    // flushed) or the flush failed. A back end without a buffer has nothing to do.
    virtual bool TryFlush(std::chrono::milliseconds /*wait*/) noexcept { return true; }
};

// Shared by the front ends made from it; immutable after set-up except for the level, which may be replaced
// (one atomic store) while records are being written.
struct LoggerFrontendStaticConfig {
    LoggerFrontendStaticConfig(std::int32_t initialLevel, std::uint32_t initialHistorySize,
                               std::vector<std::shared_ptr<LogRecordAttribute>> initialAttributes)
        : level(initialLevel), historySize(initialHistorySize), attributes(std::move(initialAttributes)) {}

    std::atomic<std::int32_t> level;
    const std::uint32_t historySize;
    const std::vector<std::shared_ptr<LogRecordAttribute>> attributes;
};

// The texts of a front end's latest records, kept in heap memory so that crash dumps include them.
struct LogHistory {
    static constexpr std::uint64_t kMarker = 0xC2E3E0087105E035ULL;

    explicit LogHistory(std::shared_ptr<LoggerFrontendStaticConfig> historyConfig)
        : config(std::move(historyConfig)) {}
    // A copy shares the configuration and starts with no texts.
    LogHistory(const LogHistory& other) : marker(other.marker), config(other.config) {}
    LogHistory& operator=(const LogHistory&) = delete;

    // Keeps `text` as the newest of at most historySize texts; takes no lock when historySize is 0.
    void Push(std::string&& text);
    std::vector<std::string> Texts() const;

    std::uint64_t marker = kMarker;
    std::shared_ptr<LoggerFrontendStaticConfig> config;
    std::deque<std::string> texts;
    mutable std::mutex mutex;
};

class LoggerFrontendBase;

// One record being composed: a local object of one log call.
struct LogRecord {
    std::int32_t level;
    LoggerFrontendBase* frontEnd;
    std::ostringstream stream;
};

namespace detail {

// Wide text reaches the log as UTF-8; an unpaired surrogate becomes "?".
std::string WideToLogText(std::u16string_view text);

template <class T>
const T& AsLogArg(const T& value) {
    return value;
}
inline std::string AsLogArg(std::u16string_view value) {
    return WideToLogText(value);
}
inline std::string AsLogArg(const std::u16string& value) {
    return WideToLogText(value);
}
inline std::string AsLogArg(const char16_t* value) {
    return WideToLogText(value != nullptr ? std::u16string_view(value) : std::u16string_view());
}
// Error codes read "0x<value> <message>" in log lines.
std::string ErrorCodeLogText(const std::error_code& code);
inline std::string AsLogArg(const std::error_code& value) {
    return ErrorCodeLogText(value);
}

// One argument of a formatted record: the address of the caller's value and the function that writes it
// (through AsLogArg) to a stream. It refers to the value, so it lives only during the log call.
class LogArg {
public:
    template <class T>
    LogArg(const T& value) noexcept  // NOLINT: implicit by design
        : mValue(std::addressof(value)), mWrite(&WriteValue<T>) {}

    void WriteTo(std::ostream& stream) const { mWrite(stream, mValue); }

private:
    template <class T>
    static void WriteValue(std::ostream& stream, const void* value) {
        stream << AsLogArg(*static_cast<const T*>(value));
    }

    const void* mValue;
    void (*mWrite)(std::ostream&, const void*);
};

std::ostream& operator<<(std::ostream& stream, const LogArg& arg);

}  // namespace detail

namespace logPolicies {

// Boost.Format patterns: positional placeholders "%1%", "%2%" ... and printf-like directives ("%s", "%d",
// "%3$#x"). When formatting fails, nothing of the formatted text is written; the stream receives instead
// the failure, the pattern and the arguments (a formatting failure is no lost record). An argument whose
// insertion operator throws loses the record, which is counted like any other failure.
struct BoostFormater {
    static void Format(std::ostream& stream, string::ConstCharArrayView pattern,
                       std::span<const detail::LogArg> args);
};

// Arguments inserted one after another with their insertion operators.
struct StreamWriter {
    template <class... Args>
    static void Write(std::ostream& stream, const Args&... args) {
        (stream << ... << detail::AsLogArg(args));
    }
};

}  // namespace logPolicies

class LoggerFrontendBase {
public:
    LoggerFrontendBase(std::shared_ptr<LoggerFrontendStaticConfig> config, std::shared_ptr<ILoggerBackend> backend);
    // Shares the other's configuration and back end; the copy has its own, empty history.
    LoggerFrontendBase(const LoggerFrontendBase& other);
    LoggerFrontendBase& operator=(const LoggerFrontendBase&) = delete;
    virtual ~LoggerFrontendBase();

    bool IsEnabled(std::int32_t level) const noexcept {
        return level <= mConfig->level.load(std::memory_order_relaxed);
    }
    std::int32_t GetLevel() const noexcept { return mConfig->level.load(std::memory_order_relaxed); }

    // Returns a record whose stream holds the attributes; first reports lost records, if any.
    LogRecord BeginRecord(std::int32_t level);
    // Hands the record to the back end and the history; never throws.
    void EndRecord(LogRecord& record) noexcept;

    void Write(std::int32_t level, std::string_view text) noexcept;

    // The arguments are handed on as a list of references on the caller's stack; the record is composed
    // out of line.
    template <class... Args>
    void LogFormat(std::int32_t level, string::ConstCharArrayView pattern, const Args&... args) noexcept {
        if (!IsEnabled(level)) {
            return;
        }
        if constexpr (sizeof...(Args) == 0) {
            WriteFormatted(level, pattern, {});
        } else {
            const detail::LogArg list[] = {detail::LogArg(args)...};
            WriteFormatted(level, pattern, list);
        }
    }

    template <class... Args>
    void LogStreamed(std::int32_t level, const Args&... args) noexcept {
        if (!IsEnabled(level)) {
            return;
        }
        try {
            LogRecord record = BeginRecord(level);
            logPolicies::StreamWriter::Write(record.stream, args...);
            EndRecord(record);
        } catch (const std::exception& e) {
            OnWriteError(e);
        } catch (...) {
            OnUnknownWriteError(std::current_exception());
        }
    }

    // Count a lost record; more than 1000 accumulated losses stop the process with an assertion.
    void OnWriteError(const std::exception& e) noexcept;
    void OnUnknownWriteError(std::exception_ptr exception) noexcept;

    const std::shared_ptr<LoggerFrontendStaticConfig>& GetConfig() const noexcept { return mConfig; }
    const std::shared_ptr<ILoggerBackend>& GetBackend() const noexcept { return mBackend; }
    // The kept record texts, oldest first.
    std::vector<std::string> GetHistory() const { return mHistory.Texts(); }

private:
    // LogFormat's record once it passed the level: the pattern filled with `args`; never throws.
    void WriteFormatted(std::int32_t level, string::ConstCharArrayView pattern,
                        std::span<const detail::LogArg> args) noexcept;
    void WriteAttributes(std::int32_t level, std::ostream& stream) const;
    void ReportLostRecords();

    std::shared_ptr<LoggerFrontendStaticConfig> mConfig;
    std::shared_ptr<ILoggerBackend> mBackend;
    LogHistory mHistory;
    std::atomic<std::int64_t> mErrorCount{0};
};

// A front end of one composition policy; it adds neither state nor virtual operations.
template <class Policy>
class LoggerFrontend : public LoggerFrontendBase {
public:
    using LoggerFrontendBase::LoggerFrontendBase;
    explicit LoggerFrontend(const LoggerFrontendBase& other) : LoggerFrontendBase(other) {}
};

using FormatLogger = LoggerFrontend<logPolicies::BoostFormater>;
using StreamLogger = LoggerFrontend<logPolicies::StreamWriter>;

}  // namespace vyr
