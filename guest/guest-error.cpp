/*
 * Maps guest codes to texts and throws errors that carry them. The two helpers with fixed wording
 * build their message and go through Throw, which attaches the guest category by way of
 * MakeErrorCode. ThrowWithErrorCode skips that step and takes a code of any category.
 */
#include "guest/guest-error.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vyr {
namespace {

class GuestCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "guest"; }
    std::string message(int value) const override {
        // Must stay sorted by value, because the lookup is a binary search.
        static constexpr std::array<std::pair<int, const char*>, 2> kTexts = {{
            {1, "Data protocol mismatch"},
            {2, "Invalid filter state"},
        }};
        const auto* it =
            std::lower_bound(kTexts.begin(), kTexts.end(), value,
                             [](const auto& entry, int code) { return entry.first < code; });
        // lower_bound finds the first entry not below `value`: 3 gives the end, and 0 gives the
        // entry for 1, so both tests are needed.
        return it != kTexts.end() && it->first == value ? it->second : "Unknown error";
    }
};

}  // namespace

const std::error_category& GetGuestCategory() {
    // Error categories compare by address, so there must be exactly one instance for codes to
    // compare equal.
    static const GuestCategory category;
    return category;
}

std::error_code MakeErrorCode(GuestErrorCode code) {
    return {static_cast<int>(code), GetGuestCategory()};
}

void GuestError::ThrowDataProtocolMismatch(std::uint64_t received, std::uint64_t expected) {
    Throw(GuestErrorCode::DataProtocolMismatch,
          "Invalid filter driver protocol. Received: " + std::to_string(received) +
              ". Expected: " + std::to_string(expected),
          VYR_HERE);
}

void GuestError::ThrowInvalidFilterState(std::string_view filterName) {
    Throw(GuestErrorCode::InvalidFilterState,
          "Unable to communicate with filter driver " + std::string(filterName) +
              ": filter driver is not ready.",
          VYR_HERE);
}

void GuestError::Throw(GuestErrorCode code, const std::string& message,
                       const SourceLocation& location) {
    throw GuestError(MakeErrorCode(code), message, location);
}

void GuestError::ThrowWithErrorCode(std::error_code code, const std::string& message,
                                    const SourceLocation& location) {
    throw GuestError(code, message, location);
}

bool IsGuestError(const std::exception_ptr& error) {
    // The predicate accepts whatever it is given, so the type match alone decides.
    return FirstInChainIs<GuestError>(error, [](const GuestError&) { return true; });
}

}  // namespace vyr
