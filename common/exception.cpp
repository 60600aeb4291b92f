/*
 * Throws the program's exceptions and reads chains of nested ones back. The throw functions attach
 * the source location and, where context is added, nest the exception being handled.
 * FindSystemErrorCode stops at the first system error from the outside, whereas
 * CollectExceptionMessages walks on to the end and lets later codes overwrite earlier ones.
 * ExceptionInfo's factories start that walk, and WriteErrorRecord prints the outcome.
 */
#include "common/exception.h"

#include <boost/system/system_error.hpp>

#include "common/generic-errc.h"

namespace vyr {

void ThrowRuntimeException(const std::string& message, const SourceLocation& location) {
    throw RuntimeException(message, location);
}

void ThrowRuntimeExceptionNested(const std::string& message, const SourceLocation& location) {
    std::throw_with_nested(RuntimeException(message, location));
}

void ThrowRuntimeExceptionWithCause(std::exception_ptr cause, const std::string& message,
                                    const SourceLocation& location) {
    if (!cause) {
        throw RuntimeException(message, location);
    }
    try {
        // Rethrowing makes `cause` the exception being handled, which is what
        // std::throw_with_nested stores.
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(RuntimeException(message, location));
    }
}

void ThrowSystemException(std::error_code code, const std::string& message, const SourceLocation& location) {
    throw SystemException(code, message, location);
}

void ThrowNoTaskContext() {
    throw std::logic_error("An unexpected error occurred: no task context found");
}

// Handler order decides the result: an exception that is both a std::system_error and a
// nested_exception reports its own code. A RuntimeException nested over broken_pipe goes to the
// second handler, and the recursion finds broken_pipe. An empty nested pointer ends in the null
// check.
bool FindSystemErrorCode(std::exception_ptr exception, std::optional<std::error_code>& code) {
    if (!exception) {
        return false;
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::system_error& e) {
        code = e.code();
        return true;
    } catch (const std::nested_exception& e) {
        return FindSystemErrorCode(e.nested_ptr(), code);
    } catch (...) {
        return false;
    }
}

std::optional<std::error_code> GetCurrentExceptionErrorCode() {
    std::optional<std::error_code> code;
    if (auto current = std::current_exception()) {
        FindSystemErrorCode(current, code);
    }
    return code;
}

namespace {

void Record(ExceptionInfo& info, const std::error_code& code, const char* text) {
    // Linux errno values leave the process in the numbering the peers know.
    const std::error_code wire = ToWireErrorCode(code);
    info.category = wire.category().name();
    // A code such as 0xF0000007 is negative as an int; the cast restores the unsigned pattern.
    info.code = static_cast<std::uint32_t>(wire.value());
    info.msg.emplace_back(text);
}

// Returns the nested exception to visit next, or null at the end of the chain.
std::exception_ptr CollectOne(const std::exception_ptr& exception, ExceptionInfo& info) {
    const std::nested_exception* nested = nullptr;
    try {
        std::rethrow_exception(exception);
    } catch (const std::system_error& e) {
        // SystemException is a std::system_error and is recorded the same way.
        Record(info, e.code(), e.what());
        // std::throw_with_nested derives a class from both the thrown type and
        // std::nested_exception, so a cross-cast finds the link. It gives null for an exception
        // thrown plainly, and the walk ends.
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const boost::system::system_error& e) {
        const auto& category = e.code().category();
        if (category == boost::system::generic_category() || category == boost::system::system_category()) {
            // On Linux both Boost categories hold errno values, so they are recast as std's
            // generic category and renumbered like the rest: 110 leaves as 138.
            Record(info, std::error_code(e.code().value(), std::generic_category()), e.what());
        } else {
            info.category = category.name();
            info.code = static_cast<std::uint32_t>(e.code().value());
            info.msg.emplace_back(e.what());
        }
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (const std::exception& e) {
        info.msg.emplace_back(e.what());
        nested = dynamic_cast<const std::nested_exception*>(&e);
    } catch (...) {
        // Without a std::exception base there is no text to read, and `nested` stays null, so the
        // walk stops here.
        info.msg.emplace_back("Unknown exception");
    }
    return nested ? nested->nested_ptr() : nullptr;
}

}  // namespace

void CollectExceptionMessages(std::exception_ptr exception, ExceptionInfo& info) {
    while (exception) {
        exception = CollectOne(exception, info);
    }
}

ExceptionInfo ExceptionInfo::FromException(std::exception_ptr exception) {
    ExceptionInfo info;
    CollectExceptionMessages(std::move(exception), info);
    return info;
}

ExceptionInfo ExceptionInfo::FromExceptionWithContext(std::exception_ptr exception, std::string_view context) {
    ExceptionInfo info;
    info.msg.emplace_back(context);
    CollectExceptionMessages(std::move(exception), info);
    return info;
}

std::ostream& WriteErrorRecord(std::ostream& stream, const ExceptionInfo& info) {
    stream << info.category << '-' << info.code << ": ";
    for (std::size_t i = 0; i < info.msg.size(); ++i) {
        if (i != 0) {
            stream << ", ";
        }
        stream << info.msg[i];
    }
    return stream;
}

}  // namespace vyr
