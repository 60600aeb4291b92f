#pragma once
// The management error category "zqk": the codes of management failures as error replies carry them
// ("category" "zqk", "code" the value as an unsigned 32-bit number).
#include <cstdint>
#include <system_error>

namespace vyr {

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    // The table text of the value, or "Unknown code " and the value in unsigned decimal.
    std::string message(int value) const override;
};

// The process-wide management category.
const ErrorCategory& GetManagementErrorCategory();

// A code of the management category with the given value (not checked).
std::error_code MakeErrorCode(std::uint32_t code) noexcept;

// The management time-out, 0xF0000007 "Timeout exceeded".
inline constexpr std::uint32_t kManagementTimeoutCode = 0xF0000007;

}  // namespace vyr
