#pragma once
// The replication engine's error: a SystemException whose code is normally of the category "guest".
// The category's name and values cross the wire, so they are fixed.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "common/exception.h"

namespace vyr {

enum class GuestErrorCode : std::int32_t {
    DataProtocolMismatch = 1,
    InvalidFilterState = 2,
};

// "guest": 1 "Data protocol mismatch", 2 "Invalid filter state", any other value "Unknown error".
const std::error_category& GetGuestCategory();
std::error_code MakeErrorCode(GuestErrorCode code);

class GuestError : public SystemException {
public:
    using SystemException::SystemException;

    [[noreturn]] static void ThrowDataProtocolMismatch(std::uint64_t received,
                                                       std::uint64_t expected);
    [[noreturn]] static void ThrowInvalidFilterState(std::string_view filterName);
    [[noreturn]] static void Throw(GuestErrorCode code, const std::string& message,
                                   const SourceLocation& location);
    [[noreturn]] static void ThrowWithErrorCode(std::error_code code, const std::string& message,
                                                const SourceLocation& location);
};

// Whether the exception, or one nested in it at any depth, is a GuestError. `error` must not be
// empty.
bool IsGuestError(const std::exception_ptr& error);

}  // namespace vyr
