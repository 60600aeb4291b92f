/*
 * Turns an exception pointer into log records by rethrowing it, writing what its type offers and
 * moving on to the exception nested in it. The LogException functions write a head record and then
 * run LogExceptionChain, which calls LogOne until no nested exception is left. The sink carries
 * the front end, the level and the running number through that loop. The shorter entry points
 * differ in which front end they use and where the exception comes from. They are all noexcept, so
 * whatever may throw in them sits inside a try block; an escaping exception would end the process.
 */
#include "common/logging/log-exception.h"

#include <boost/system/system_error.hpp>

#include "common/exception.h"
#include "common/logging/log-singleton.h"

namespace vyr {
namespace {

// Writes the record of one exception and returns its nested exception, or null at the end of the chain.
std::exception_ptr LogOne(ExceptionLogSink& sink, const std::exception_ptr& exception) {
    LoggerFrontendBase& log = sink.frontEnd;
    const std::uint64_t number = sink.count;
    const std::nested_exception* nested = nullptr;
    try {
        // An exception_ptr does not tell its type, so the object is thrown again and sorted by the
        // handlers. Their order matters: std::system_error is also a std::exception, and behind
        // the wider handler its category and value would be lost.
        std::rethrow_exception(exception);
    } catch (const SystemException& e) {
        log.LogStreamed(sink.level, '#', number, ' ', e.what(), " (", e.code().category().name(), ':',
                        e.code().value(), "), at ", e.Location().file_name(), ':',
                        static_cast<std::uint32_t>(e.Location().line()));
        // The cast finds the std::nested_exception base that throw_with_nested adds, and gives
        // null for an exception thrown without one.
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const RuntimeException& e) {
        log.LogStreamed(sink.level, '#', number, ' ', e.what(), ", at ", e.Location().file_name(), ':',
                        static_cast<std::uint32_t>(e.Location().line()));
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const std::system_error& e) {
        log.LogStreamed(sink.level, '#', number, ' ', e.what(), " (", e.code().category().name(), ':',
                        e.code().value(), ')');
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const boost::system::system_error& e) {
        log.LogStreamed(sink.level, '#', number, ' ', e.what(), " (", e.code().to_string(), ')');
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const std::exception& e) {
        log.LogStreamed(sink.level, '#', number, ' ', e.what());
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (...) {
        // An object of unknown type cannot be searched for a nested exception, so the chain ends
        // here.
        log.LogStreamed(sink.level, '#', number, " Unknown exception");
    }
    ++sink.count;
    // On Linux the rethrown object is the one `exception` refers to, so `nested` is still valid
    // after its handler has ended. nested_ptr() can itself be null, which also ends the chain.
    return nested != nullptr ? nested->nested_ptr() : nullptr;
}

}  // namespace

void LogExceptionChain(ExceptionLogSink& sink, std::exception_ptr exception) noexcept {
    try {
        while (exception) {
            exception = LogOne(sink, exception);
        }
    } catch (...) {
        // Only the copy of a caught object can fail here (out of memory); the record is lost.
        sink.frontEnd.OnUnknownWriteError(std::current_exception());
    }
}

void LogException(LoggerFrontendBase& frontEnd, std::int32_t level, std::exception_ptr exception,
                  std::string_view context) noexcept {
    // Tested before the head is written, so that no head stands without an exception below it.
    if (!exception) {
        return;
    }
    frontEnd.LogStreamed(level, context, ':');
    ExceptionLogSink sink{frontEnd, level};
    LogExceptionChain(sink, std::move(exception));
}

void LogException(LoggerFrontendBase& frontEnd, std::exception_ptr exception, std::string_view context) noexcept {
    LogException(frontEnd, kLogError, std::move(exception), context);
}

void LogExceptionWithoutHistory(const LoggerFrontendBase& frontEnd, std::exception_ptr exception,
                                std::string_view context) noexcept {
    try {
        // The copy collects the records in its own history, which goes away with it at the end of
        // the block.
        StreamLogger copy(frontEnd);
        LogException(copy, kLogError, std::move(exception), context);
    } catch (...) {
        // Only copying the front end can fail here (out of memory); the report is lost.
    }
}

namespace {

// The stream front end can only be had by allocating; without it the report is lost, as any other record
// that cannot be built.
void LogThroughStreamFrontEnd(std::int32_t level, std::exception_ptr exception, std::string_view context) noexcept {
    try {
        const std::shared_ptr<StreamLogger> log = GetStreamLoggerFrontend();
        LogException(*log, level, std::move(exception), context);
    } catch (...) {
    }
}

}  // namespace

void LogExceptionDefault(std::exception_ptr exception, std::string_view context) noexcept {
    LogThroughStreamFrontEnd(kLogError, std::move(exception), context);
}

void LogCurrentExceptionGlobal(std::string_view context) noexcept {
    // Outside a handler current_exception() is null, and then nothing is written.
    LogThroughStreamFrontEnd(kLogError, std::current_exception(), context);
}

void LogCurrentException(std::int32_t level, std::string_view context) noexcept {
    LogThroughStreamFrontEnd(level, std::current_exception(), context);
}

void LogExceptionWithPrefix(std::exception_ptr exception, std::string_view prefix, const std::string& name) noexcept {
    if (!exception) {
        return;
    }
    try {
        const std::shared_ptr<StreamLogger> log = GetStreamLoggerFrontend();
        // Prefix and name are passed as separate parts, so no joined string has to be built first.
        log->LogStreamed(kLogError, prefix, name, ':');
        ExceptionLogSink sink{*log, kLogError};
        LogExceptionChain(sink, std::move(exception));
    } catch (...) {
    }
}

}  // namespace vyr
