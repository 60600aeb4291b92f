#pragma once
// The program's exception types. Every throw site records where it threw; context is added by catching
// around a step and throwing a RuntimeException nested over the exception being handled, so a chain reads
// from the outermost context to the innermost cause.
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/source-location.h"

namespace vyr {

// A runtime error with a message; what() is the message unchanged.
class RuntimeException : public std::runtime_error {
public:
    RuntimeException(const std::string& message, const SourceLocation& location)
        : std::runtime_error(message), mLocation(location) {}

    const SourceLocation& Location() const noexcept { return mLocation; }

private:
    SourceLocation mLocation;
};

// A system error with an error code; what() is "<message>: <category message>", or the category message
// alone when the message is empty.
class SystemException : public std::system_error {
public:
    SystemException(std::error_code code, const std::string& message, const SourceLocation& location)
        : std::system_error(message.empty() ? std::system_error(code) : std::system_error(code, message)),
          mLocation(location) {}

    const SourceLocation& Location() const noexcept { return mLocation; }

private:
    SourceLocation mLocation;
};

[[noreturn]] void ThrowRuntimeException(const std::string& message, const SourceLocation& location);

// Throws the RuntimeException with the exception now being handled nested in it. Call only from inside a
// handler: outside one the nested pointer would be empty and descending the chain would end the program.
[[noreturn]] void ThrowRuntimeExceptionNested(const std::string& message, const SourceLocation& location);

// Throws the RuntimeException with `cause` as its nested exception. An empty cause throws it without nesting.
[[noreturn]] void ThrowRuntimeExceptionWithCause(std::exception_ptr cause, const std::string& message,
                                                 const SourceLocation& location);

[[noreturn]] void ThrowSystemException(std::error_code code, const std::string& message,
                                       const SourceLocation& location);

// The task runtime's error for an operation that needs the current task context on a thread without one.
[[noreturn]] void ThrowNoTaskContext();

// Finds the code of the outermost std::system_error in the chain held by `exception` (a system error's own
// code wins over anything nested inside it). Returns false, leaving `code` untouched, when there is none.
bool FindSystemErrorCode(std::exception_ptr exception, std::optional<std::error_code>& code);

// Whether the first exception of type E met walking the chain held by `error` (outermost first, through
// nested exceptions) passes `accept`; false when the chain holds no E. Never throws when `accept` does not.
template <class E, class Accept>
bool FirstInChainIs(std::exception_ptr error, Accept accept) noexcept {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return accept(e);
        } catch (const std::nested_exception& nested) {
            error = nested.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

// The code of the exception being handled, found as FindSystemErrorCode finds it; empty outside a handler.
std::optional<std::error_code> GetCurrentExceptionErrorCode();

// A flat description of an exception chain, as error replies and events carry it: the innermost system
// error's category name and value (as an unsigned 32-bit pattern), and one text per exception, outermost
// first, after an optional leading context text.
struct ExceptionInfo {
    std::string category;
    std::uint32_t code = 0;
    std::vector<std::string> msg;

    static ExceptionInfo FromException(std::exception_ptr exception);
    static ExceptionInfo FromExceptionWithContext(std::exception_ptr exception, std::string_view context);

    friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

// Appends the texts of the chain held by `exception` to `info`; every system error met sets the category and
// code, so the innermost one decides them. Never throws for any kind of exception in the chain.
void CollectExceptionMessages(std::exception_ptr exception, ExceptionInfo& info);

// Writes "<category>-<code>: <msg joined with ", ">".
std::ostream& WriteErrorRecord(std::ostream& stream, const ExceptionInfo& info);

}  // namespace vyr

#define VYR_THROW(message) ::vyr::ThrowRuntimeException((message), VYR_HERE)
#define VYR_THROW_NESTED(message) ::vyr::ThrowRuntimeExceptionNested((message), VYR_HERE)
#define VYR_THROW_WITH_CAUSE(cause, message) ::vyr::ThrowRuntimeExceptionWithCause((cause), (message), VYR_HERE)
#define VYR_THROW_SYSTEM(code, message) ::vyr::ThrowSystemException((code), (message), VYR_HERE)
