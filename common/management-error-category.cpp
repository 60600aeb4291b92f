/*
 * Turns 32-bit management codes into std::error_code values and their text. MakeErrorCode stores
 * the code as an int beside the category, and message undoes that cast before its lookup. Error
 * codes are equal only if they refer to the same category object, hence the single static
 * instance.
 */
#include "common/management-error-category.h"

#include <map>
#include <string>

namespace vyr {

const char* ErrorCategory::name() const noexcept {
    return "zqk";
}

std::string ErrorCategory::message(int value) const {
    static const std::map<std::uint32_t, std::string> kMessages = {
        {0xF0000003, "Cannot find a replicator"},
        {0xF0000004, "Replication is in progress"},
        {0xF0000005, "Hash calculation is in progress"},
        {0xF0000006, "Another task is in progress"},
        {0xF0000007, "Timeout exceeded"},
        {0xF0000008, "I/O filter failed"},
        {0xF0000009, "I/O filter not connected"},
        {0xF000000A, "Replication is stopped"},
        {0xF000000B, "Cannot find a restore point"},
        {0xF000000E, "Task execution has been interrupted"},
        {0xF000000F, "Failed to acquire datastore quota"},
        {0xF0000010, "Replica is managed by another VYR daemon"},
    };
    // The int is negative for the listed codes: 0xF0000007 arrives as -268435449 and must be
    // unsigned again to match its key.
    const auto code = static_cast<std::uint32_t>(value);
    const auto it = kMessages.find(code);
    return it != kMessages.end() ? it->second : "Unknown code " + std::to_string(code);
}

const ErrorCategory& GetManagementErrorCategory() {
    static const ErrorCategory category;
    return category;
}

std::error_code MakeErrorCode(std::uint32_t code) noexcept {
    return {static_cast<int>(code), GetManagementErrorCategory()};
}

}  // namespace vyr
