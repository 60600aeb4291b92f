/*
 * Turns a missing or stopped filter driver into an exception that carries an error code of its own
 * category. CheckFilterIsActive asks for the service state and throws with a code from
 * MakeErrorCode, whose category finds the matching text in a small table. The enum's values and
 * the table's codes therefore have to stay the same numbers.
 */
#include "win-guest/filter/filter-state.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/exception.h"
#include "common/windows/win-service.h"
#include "guest/guest-error.h"

namespace vyr::win_daemon {
namespace {

struct CodeText {
    int code;
    std::string_view text;
};

// Sorted by code.
constexpr std::array<CodeText, 2> kCodeTexts = {{
    {1, "I/O filter is not installed"},
    {2, "I/O filter is not running"},
}};

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "win_guest"; }
    std::string message(int value) const override {
        // The search finds the first code not below the value, so equality must still be tested;
        // it also needs the table to stay sorted.
        const auto* it =
            std::lower_bound(kCodeTexts.begin(), kCodeTexts.end(), value,
                             [](const CodeText& entry, int code) { return entry.code < code; });
        return it != kCodeTexts.end() && it->code == value ? std::string(it->text)
                                                           : "Unknown error";
    }
};

}  // namespace

const std::error_category& GetErrorCategory() {
    // One shared object is required, because error codes compare their categories by address.
    static const ErrorCategory category;
    return category;
}

std::error_code MakeErrorCode(FilterStateError code) {
    return {static_cast<int>(code), GetErrorCategory()};
}

void CheckFilterIsActive() {
    int state = 0;
    try {
        state = GetFilterServiceState();
    } catch (...) {
        VYR_THROW_NESTED("Failed to determine filter driver status.");
    }
    // States and error codes are numbered differently: state 0 gives code 1 and state 1 gives code
    // 2. Any other state returns normally.
    if (state == 0) {
        GuestError::ThrowWithErrorCode(MakeErrorCode(FilterStateError::NotInstalled),
                                       "The filter driver is not installed.", VYR_HERE);
    }
    if (state == 1) {
        GuestError::ThrowWithErrorCode(MakeErrorCode(FilterStateError::NotRunning),
                                       "The filter driver is installed but not running.", VYR_HERE);
    }
}

}  // namespace vyr::win_daemon
