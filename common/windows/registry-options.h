#pragma once
// Optional text values of one registry key under HKEY_LOCAL_MACHINE, read with defaults: registry
// trouble is logged, never thrown. Thread-safe once constructed.
#include <memory>
#include <string>

#include "common/windows/win-reg-key.h"

namespace vyr {

class RegistryOptions {
public:
    // Opens the key for reading (64-bit view). A missing key leaves the reader without one; any
    // other failure is logged as a WARNING and does the same.
    explicit RegistryOptions(const std::u16string& keyPath);

    bool HasKey() const { return mKey != nullptr; }
    // The value as narrow text; the default when there is no key or value, or (logged as an ERROR)
    // when it cannot be read.
    std::string GetString(const char* name, const std::string& defaultValue) const;
    // The value in UTF-8; false when there is no key or value, or (logged as an ERROR) when it
    // cannot be read.
    bool TryGetString(const std::u16string& name, std::string& out) const;

private:
    std::shared_ptr<win_reg_key_t> mKey;
};

}  // namespace vyr
