/*
 * Keeps the configuration record in a registry key, one named value per field. Load and Save open
 * the key anew on each call and walk the fields, and the field's type selects the ReadField or
 * WriteField overload that converts it. A failed open ends the call, whereas a failed field is
 * logged with its index and the walk goes on. ServiceConfigRegistry forwards both calls to such a
 * storage bound to the service's own key path.
 */
#include "service/registry-config-storage.h"

#include <cstdint>
#include <exception>
#include <sstream>
#include <string_view>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr {
namespace {

using Record = VyrGuestContracts::Config;
using Level = Record::ProcessPriorityLevel;

// The first word of a stored priority text: leading white space skipped, the word ends at white
// space.
std::string_view FirstWord(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t begin = text.find_first_not_of(kSpace);
    // Text of nothing but white space gives an empty word.
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_first_of(kSpace, begin);
    // For "  LOW  " begin is 2 and end is 5, so the word is 3 characters long. The result points
    // into text and must not outlive it.
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Each reader sets the field only when the value exists with an accepted type; failures throw.
void ReadField(const win_reg_key_t& key, const char* name, std::optional<std::uint32_t>& field) {
    std::uint32_t value = 0;
    if (key.TryQueryDword(name, value)) {
        field = value;
    }
}

void ReadField(const win_reg_key_t& key, const char* name, std::optional<bool>& field) {
    std::uint32_t value = 0;
    if (key.TryQueryDword(name, value)) {
        // The number itself is lost: a stored 2 becomes true, and WriteField later stores it as 1.
        field = value != 0;
    }
}

void ReadField(const win_reg_key_t& key, const char* name, std::optional<std::uint64_t>& field) {
    std::uint64_t value = 0;
    if (key.TryQueryQword(name, value)) {
        field = value;
    }
}

void ReadField(const win_reg_key_t& key, const char* name, std::optional<std::string>& field) {
    std::string value;
    if (key.TryQueryAStr(name, value)) {
        field = std::move(value);
    }
}

void ReadField(const win_reg_key_t& key, const char* name, std::optional<Level>& field) {
    std::string value;
    if (key.TryQueryAStr(name, value)) {
        // An unknown name throws before the assignment, so the field keeps its earlier value and
        // Load logs the name.
        field = VyrGuestContracts::ParseProcessPriorityName(FirstWord(value));
    }
}

void WriteField(const win_reg_key_t& key, const char* name, std::uint32_t value) {
    key.SetDword(name, value);
}

void WriteField(const win_reg_key_t& key, const char* name, bool value) {
    key.SetDword(name, value ? 1 : 0);
}

void WriteField(const win_reg_key_t& key, const char* name, std::uint64_t value) {
    key.SetQword(name, value);
}

void WriteField(const win_reg_key_t& key, const char* name, const std::string& value) {
    key.SetString(name, value);
}

// Stores the level as the text its stream operator prints, which has to stay a name that
// ParseProcessPriorityName accepts, or the next Load refuses it.
void WriteField(const win_reg_key_t& key, const char* name, Level value) {
    std::ostringstream text;
    text << value;
    key.SetString(name, text.str());
}

// Call it only inside a catch handler: the bare throw rethrows the exception being handled, and
// with none active it ends the process through std::terminate.
std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace

RegistryConfigStorage<Record>::RegistryConfigStorage(RegRootKey root, std::u16string keyPath)
    : mRoot(root), mKeyPath(std::move(keyPath)) {
}

void RegistryConfigStorage<Record>::Load(Record& record) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::shared_ptr<win_reg_key_t> key;
    try {
        key = win_reg_key_t::OpenKey(mRoot, mKeyPath, KEY_READ);
    } catch (...) {
        log.LogFormat(kLogError, "[RegistryConfigStorage::Load] %1%", CurrentExceptionText());
        // The record is left exactly as the caller passed it.
        return;
    }
    VyrGuestContracts::ForEachConfigField([&](std::size_t index, auto member) {
        // The try block sits inside the walk so that one unusable value costs just its own field.
        try {
            ReadField(*key, VyrGuestContracts::GetConfigFieldName(index), record.*member);
        } catch (...) {
            log.LogFormat(kLogError,
                          "[RegistryConfigStorage::Load] Failed to get field by index %1%: %2%",
                          index, CurrentExceptionText());
        }
    });
}

bool RegistryConfigStorage<Record>::Save(const Record& record) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::shared_ptr<win_reg_key_t> key;
    try {
        // Opens an existing key and does not create one, so saving to a missing key fails here.
        key = win_reg_key_t::OpenKey(mRoot, mKeyPath, KEY_WRITE);
    } catch (...) {
        log.LogFormat(kLogError, "[RegistryConfigStorage::Save] %1%", CurrentExceptionText());
        return false;
    }
    bool saved = true;
    VyrGuestContracts::ForEachConfigField([&](std::size_t index, auto member) {
        const auto& field = record.*member;
        if (!field.has_value()) {
            // Leaves the lambda, not Save: the walk continues with the next field.
            return;
        }
        try {
            WriteField(*key, VyrGuestContracts::GetConfigFieldName(index), *field);
        } catch (...) {
            log.LogFormat(kLogError,
                          "[RegistryConfigStorage::Save] Failed to set field by index %1%: %2%",
                          index, CurrentExceptionText());
            // Fields written before or after the failed one stay written; nothing is rolled back.
            saved = false;
        }
    });
    return saved;
}

namespace win_daemon {

ServiceConfigRegistry::ServiceConfigRegistry(RegRootKey root)
    : mStorage(std::make_shared<RegistryConfigStorage<Record>>(root, kServiceConfigKeyPath)) {
}

void ServiceConfigRegistry::Load(Record& record) {
    mStorage->Load(record);
}

bool ServiceConfigRegistry::Save(const Record& record) {
    return mStorage->Save(record);
}

}  // namespace win_daemon
}  // namespace vyr
