/*
 * Builds the text of a Windows error and searches an exception chain for access denied. Both
 * constructors and both FormatWinError forms end in SystemPart, so thrown and logged errors read
 * alike.
 */
#include "common/windows/win-exception.h"

#include "platform/win-error.h"

namespace vyr {
namespace {

// Converts first, so a raw 5 and 0x80070005 both end in "(system:-2147024891)".
std::string SystemPart(int32_t code) {
    const platform::HResult hresult = platform::HResultFromWin32(code);
    return platform::SystemMessage(hresult) + ". (system:" + std::to_string(hresult) + ")";
}

}  // namespace

WinException::WinException(int32_t code, const std::string& message, const SourceLocation& location)
    : RuntimeException(FormatWinError(message, code), location), mCode(code) {
}

WinException::WinException(int32_t code, const SourceLocation& location)
    : RuntimeException(FormatWinError(code), location), mCode(code) {
}

std::string FormatWinError(int32_t code) {
    return SystemPart(code);
}

std::string FormatWinError(const std::string& message, int32_t code) {
    return message + ". " + SystemPart(code);
}

void ThrowWinException(int32_t code, const std::string& message, const SourceLocation& location) {
    throw WinException(code, message, location);
}

bool IsAccessDeniedError(std::exception_ptr exception) noexcept {
    // A WinException decides by its own code; any other exception by the one nested in it, if any.
    while (exception) {
        try {
            // Rethrowing is how the type behind an exception_ptr is found. WinException is caught
            // before nested_exception, so one that also nests another still decides by its own
            // code.
            std::rethrow_exception(exception);
        } catch (const WinException& e) {
            return e.Code() == platform::E_ACCESSDENIED;
        } catch (const std::nested_exception& e) {
            // A null nested pointer ends the loop, and the answer is false.
            exception = e.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace vyr
