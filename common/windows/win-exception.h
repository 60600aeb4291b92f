#pragma once
// The error of a failed Windows call: a runtime error carrying the Windows code next to a text that
// already holds the system's own message for it. Throwers pass codes in HRESULT form (see
// HResultFromWin32 in platform/win-error.h): Win32 errors converted, COM results and HRESULTs as
// they are. Immutable once built.
#include <cstdint>
#include <exception>
#include <string>

#include "common/exception.h"
#include "platform/win-error.h"

namespace vyr {

class WinException : public RuntimeException {
public:
    // what(): message + ". " + system message + ". (system:" + code + ")".
    WinException(int32_t code, const std::string& message, const SourceLocation& location);
    // what(): system message + ". (system:" + code + ")".
    WinException(int32_t code, const SourceLocation& location);

    // The code exactly as the thrower passed it.
    int32_t Code() const noexcept { return mCode; }

private:
    int32_t mCode;
};

// The two text forms of WinException, for log lines that report a code without throwing. The system
// message is the one for the code's HRESULT form; the code is written as a signed decimal number of
// that form. When the system message ends in a full stop, ". (system:" follows it directly.
std::string FormatWinError(int32_t code);
std::string FormatWinError(const std::string& message, int32_t code);

[[noreturn]] void ThrowWinException(int32_t code, const std::string& message,
                                    const SourceLocation& location);

// Tells whether the first WinException met going down the exception's nesting chain has the code
// E_ACCESSDENIED (0x80070005). Never throws; an empty pointer gives false.
bool IsAccessDeniedError(std::exception_ptr exception) noexcept;

}  // namespace vyr

// Throws a WinException for a Win32 error, converted to its HRESULT form.
#define VYR_THROW_WIN32(error, message) \
    ::vyr::ThrowWinException(::vyr::platform::HResultFromWin32(error), (message), VYR_HERE)
