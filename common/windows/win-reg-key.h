#pragma once
// An open key of the machine's registry (the platform layer's registry store) with typed readers
// and writers whose rules are the same for every caller:
// - a reader returns true with the value when it exists with an accepted type, and false, leaving
// its
//   output alone, when the value (or the key's path) is missing; QueryWstr fails instead;
// - a value of another type, a value longer than a number reader's buffer, any other failure and a
// key
//   without a handle all fail with RuntimeException "Cannot retrieve a registry value. Value name:
//   [name]. " followed by the cause's text;
// - a writer's failure is a WinException naming the type, the value and the data.
// Keys are always held through std::shared_ptr; the handle closes when the last owner goes. A key
// may be shared between threads: every query and write is one call on the store. No state survives
// a failed call.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.h"

namespace vyr {

// The predefined root keys; the registry store holds the local machine's keys only.
enum class RegRootKey { LocalMachine };
inline constexpr RegRootKey HKEY_LOCAL_MACHINE = RegRootKey::LocalMachine;

// Access rights of an open key. A reader needs KEY_QUERY_VALUE, a writer KEY_SET_VALUE; without
// them the store answers ERROR_ACCESS_DENIED. The registry-view flags are accepted and change
// nothing: the store has one view.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

class win_reg_key_t {
public:
    // A key without a handle ("not initialized"): every reader fails.
    win_reg_key_t() = default;
    // Takes an open key of the store with the rights it was opened for.
    win_reg_key_t(platform::RegistryKey key, uint32_t access);
    win_reg_key_t(const win_reg_key_t&) = delete;
    win_reg_key_t& operator=(const win_reg_key_t&) = delete;

    // Opens an existing key (never creates it). Failure: WinException "Failed to open registry key
    // [path]" with the HRESULT form of the result.
    static std::shared_ptr<win_reg_key_t> OpenKey(RegRootKey root, const std::u16string& path,
                                                  uint32_t access);
    // Opens an existing key below HKEY_LOCAL_MACHINE; a missing key or path gives an empty pointer.
    // Any other failure: WinException "Failed to open subkey. Path: [path]".
    static std::shared_ptr<win_reg_key_t> TryOpenKey(RegRootKey root, const std::u16string& path,
                                                     uint32_t access);

    bool IsInitialized() const { return mKey.IsOpen(); }

    // REG_SZ or REG_EXPAND_SZ (references not expanded) as narrow text, up to the first NUL.
    bool TryQueryAStr(const char* name, std::string& out) const;
    // REG_SZ or REG_EXPAND_SZ as wide text, up to the first NUL.
    bool TryQueryWStr(const std::u16string& name, std::u16string& out) const;
    // REG_DWORD.
    bool TryQueryDword(const char* name, uint32_t& out) const;
    // REG_QWORD.
    bool TryQueryQword(const char* name, uint64_t& out) const;
    // As TryQueryWStr, but a missing value is an error too; an empty value gives "".
    std::u16string QueryWstr(const std::u16string& name) const;

    // REG_SZ with the text's bytes and no terminating NUL (the readers accept either form).
    void SetString(const char* name, const std::string& value) const;
    void SetDword(const char* name, uint32_t value) const;
    void SetQword(const char* name, uint64_t value) const;

private:
    enum class Missing { ReturnFalse, Fail };
    enum class Width { Narrow, Wide };

    uint32_t Query(std::u16string_view name, uint32_t* type, void* data, uint32_t* size,
                   Width width) const;
    bool ReadString(std::u16string_view name, Width width, Missing missing, std::string& narrow,
                    std::u16string& wide) const;
    template <typename Number>
    bool ReadNumber(std::u16string_view name, uint32_t expectedType, const char* typeClosing,
                    Number& out) const;
    void CheckInitialized() const;
    [[noreturn]] void FailQuery(uint32_t result) const;
    template <typename Data>
    void Store(const char* typeName, const char* name, uint32_t type, const void* bytes,
               uint32_t size, Width width, const Data& data) const;

    platform::RegistryKey mKey;
    uint32_t mAccess = 0;
};

}  // namespace vyr
