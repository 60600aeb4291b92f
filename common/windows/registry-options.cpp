/*
 * Reads optional text settings through one registry key that is opened once, in the constructor,
 * and kept for the object's life. A null mKey stands for both a missing key and a failed open, so
 * both getters test it before they query.
 */
#include "common/windows/registry-options.h"

#include "common/logging/log-singleton.h"
#include "common/utf16.h"

namespace vyr {

RegistryOptions::RegistryOptions(const std::u16string& keyPath) {
    try {
        // If the open throws, this assignment never happens and mKey stays null, so the object is
        // still constructed and usable.
        mKey = win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | KEY_WOW64_64KEY);
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "Unable to open registry key with product options. Registry path: %1%. %2%",
            ToUtf8Lenient(keyPath), e.what());
    }
}

std::string RegistryOptions::GetString(const char* name, const std::string& defaultValue) const {
    if (mKey == nullptr) {
        return defaultValue;
    }
    try {
        std::string value;
        return mKey->TryQueryAStr(name, value) ? value : defaultValue;
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(
            kLogError, "Unable to retrieve registry option value, option '%1%', type 'string'. %2%",
            name, e.what());
        return defaultValue;
    }
}

bool RegistryOptions::TryGetString(const std::u16string& name, std::string& out) const {
    if (mKey == nullptr) {
        return false;
    }
    try {
        std::u16string value;
        if (!mKey->TryQueryWStr(name, value)) {
            return false;
        }
        // Assigned only once the conversion has succeeded: when the value is missing, or the query
        // or ToUtf8 throws, the caller's string keeps its old content.
        out = ToUtf8(value);
        return true;
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "Unable to retrieve registry option '%1%'. %2%",
                                      ToUtf8Lenient(name), e.what());
        return false;
    }
}

}  // namespace vyr
