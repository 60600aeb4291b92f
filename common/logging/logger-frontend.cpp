/*
 * Composes each record in a local stream and hands the finished text to the back end. Write and
 * WriteFormatted share one path: BeginRecord reports earlier losses and writes the attributes, the
 * message is added, and EndRecord writes the text and then keeps it in the history. Exceptions on
 * this path end in OnWriteError or OnUnknownWriteError, which raise an atomic counter that
 * ReportLostRecords empties before a later record. Write checks the level itself, while
 * WriteFormatted relies on LogFormat having done so.
 */
#include "common/logging/logger-frontend.h"

#include <array>
#include <locale>

#include <boost/format.hpp>

#include "common/assert.h"
#include "common/text.h"
#include "common/utf16.h"

namespace vyr {

namespace {

// The standard library's ctype<char> facet fills its narrow and widen tables lazily, on the first
// call of each, and every thread that formats a record (boost::format narrows its pattern) may be
// the first: a harmless but real unsynchronised write. Filling both tables of the locales in use
// once, while the program is still single-threaded (static initialisation of the logger), leaves
// the formatting threads only reading them.
const bool kCharacterTablesFilled = [] {
    for (const std::locale& locale : {std::locale(), std::locale::classic()}) {
        const auto& ctype = std::use_facet<std::ctype<char>>(locale);
        std::array<char, 256> all{};
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = static_cast<char>(i);
        }
        std::array<char, 256> out{};
        ctype.narrow(all.data(), all.data() + all.size(), '\0', out.data());
        ctype.widen(all.data(), all.data() + all.size(), out.data());
    }
    return true;
}();

}  // namespace

namespace detail {

std::string WideToLogText(std::u16string_view text) {
    return ToUtf8Lenient(text);
}

std::string ErrorCodeLogText(const std::error_code& code) {
    return ErrorCodeText(code);
}

// Boost.Format inserts an argument through this operator, so flags set by a directive, such as
// hexadecimal for %x, apply when the caller's value is written.
std::ostream& operator<<(std::ostream& stream, const LogArg& arg) {
    arg.WriteTo(stream);
    return stream;
}

}  // namespace detail

namespace logPolicies {

void BoostFormater::Format(std::ostream& stream, string::ConstCharArrayView pattern,
                           std::span<const detail::LogArg> args) {
    // Built aside and inserted only after success, so a failure halfway leaves no partial message
    // in `stream`.
    std::string text;
    try {
        boost::format format(std::string(pattern.view()));
        for (const detail::LogArg& arg : args) {
            format % arg;
        }
        text = format.str();
    } catch (const std::exception& e) {
        stream << "Error on trace building: \"" << e.what() << "\". Format string: \"" << pattern.view()
               << "\" with " << args.size() << " args: ";
        // If an argument's own insertion caused the failure, it throws again here and the
        // exception leaves Format, so the caller counts the record as lost.
        for (const detail::LogArg& arg : args) {
            stream << '"' << arg << "\", ";
        }
        return;
    }
    stream << text;
}

}  // namespace logPolicies

void LogHistory::Push(std::string&& text) {
    const std::uint32_t limit = config->historySize;
    if (limit == 0) {
        return;
    }
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
    while (texts.size() > limit) {
        texts.pop_front();
    }
}

std::vector<std::string> LogHistory::Texts() const {
    std::lock_guard lock(mutex);
    return {texts.begin(), texts.end()};
}

// The history takes mConfig because the parameter has already been moved from; this needs mConfig
// to stay declared before mHistory.
LoggerFrontendBase::LoggerFrontendBase(std::shared_ptr<LoggerFrontendStaticConfig> config,
                                       std::shared_ptr<ILoggerBackend> backend)
    : mConfig(std::move(config)), mBackend(std::move(backend)), mHistory(mConfig) {}

// The loss counter is not copied: the copy starts at 0 and the original still reports its own
// losses.
LoggerFrontendBase::LoggerFrontendBase(const LoggerFrontendBase& other)
    : mConfig(other.mConfig), mBackend(other.mBackend), mHistory(other.mHistory) {}

LoggerFrontendBase::~LoggerFrontendBase() = default;

void LoggerFrontendBase::WriteAttributes(std::int32_t level, std::ostream& stream) const {
    for (const auto& attribute : mConfig->attributes) {
        attribute->Write(level, stream);
        stream << ' ';
    }
}

void LoggerFrontendBase::ReportLostRecords() {
    // Reading and clearing in one step means that of several threads logging at once only one
    // reports these losses.
    const std::int64_t lost = mErrorCount.exchange(0);
    if (lost == 0) {
        return;
    }
    // Written at level 0 whatever the configured level.
    try {
        // Built without BeginRecord, which would call this function again.
        LogRecord report{kLogPanic, this, {}};
        WriteAttributes(kLogPanic, report.stream);
        report.stream << lost << " messages skipped because of errors...";
        EndRecord(report);
    } catch (...) {
        // Adds instead of storing, since other threads may have counted losses meanwhile.
        mErrorCount.fetch_add(lost);
    }
}

LogRecord LoggerFrontendBase::BeginRecord(std::int32_t level) {
    ReportLostRecords();
    LogRecord record{level, this, {}};
    WriteAttributes(level, record.stream);
    return record;
}

void LoggerFrontendBase::EndRecord(LogRecord& record) noexcept {
    try {
        std::string text = std::move(record.stream).str();
        // The back end comes first: a record it refuses never enters the history, and the text can
        // be moved away only after it was written.
        mBackend->Write(record.level, text);
        mHistory.Push(std::move(text));
    } catch (const std::exception& e) {
        OnWriteError(e);
    } catch (...) {
        OnUnknownWriteError(std::current_exception());
    }
}

void LoggerFrontendBase::WriteFormatted(std::int32_t level, string::ConstCharArrayView pattern,
                                        std::span<const detail::LogArg> args) noexcept {
    try {
        LogRecord record = BeginRecord(level);
        logPolicies::BoostFormater::Format(record.stream, pattern, args);
        EndRecord(record);
    } catch (const std::exception& e) {
        OnWriteError(e);
    } catch (...) {
        OnUnknownWriteError(std::current_exception());
    }
}

void LoggerFrontendBase::Write(std::int32_t level, std::string_view text) noexcept {
    if (!IsEnabled(level)) {
        return;
    }
    try {
        LogRecord record = BeginRecord(level);
        record.stream << text;
        EndRecord(record);
    } catch (const std::exception& e) {
        OnWriteError(e);
    } catch (...) {
        OnUnknownWriteError(std::current_exception());
    }
}

namespace {
constexpr std::int64_t kMaxLostRecords = 1000;
}

void LoggerFrontendBase::OnWriteError(const std::exception& e) noexcept {
    // fetch_add returns the value before the addition, hence the + 1: the 1000th unreported loss
    // passes and the 1001st stops the process.
    if (mErrorCount.fetch_add(1) + 1 > kMaxLostRecords) {
        AssertWithMessage(e.what(), __FILE__, __LINE__);
    }
}

void LoggerFrontendBase::OnUnknownWriteError(std::exception_ptr exception) noexcept {
    exception = nullptr;
    if (mErrorCount.fetch_add(1) + 1 > kMaxLostRecords) {
        AssertWithMessage("Unknown exception", __FILE__, __LINE__);
    }
}

}  // namespace vyr
