#pragma once
// The store behind the substitute's registry calls. Key paths are below HKEY_LOCAL_MACHINE, components
// separated by '\', and compared ignoring case (the case of creation is kept). Results are NT statuses:
// STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value.
// Implementations are thread-safe. The default backend is an in-memory registry; the host installs one over
// the registry store shared with the other processes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win-filter/kshim/base.h"

namespace kshim {

struct RegistryValue {
    std::u16string name;
    ULONG type = 0;
    std::vector<uint8_t> data;
};

class IRegistryBackend {
public:
    virtual ~IRegistryBackend() = default;

    // Succeeds when the key exists; stores the key's path as created.
    virtual NTSTATUS OpenKey(std::u16string_view path, std::u16string* stored_path) = 0;

    // Creates the key when missing (its parent must exist, else STATUS_OBJECT_NAME_NOT_FOUND); created tells
    // which happened.
    virtual NTSTATUS CreateKey(std::u16string_view path, bool* created, std::u16string* stored_path) = 0;

    virtual NTSTATUS QueryValue(std::u16string_view path, std::u16string_view name, RegistryValue* value) = 0;
    virtual NTSTATUS SetValue(std::u16string_view path, const RegistryValue& value) = 0;
    virtual NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name) = 0;

    // Subkey names and values of a key, each in a stable order (case-insensitive name order).
    virtual NTSTATUS ListSubkeys(std::u16string_view path, std::vector<std::u16string>* names) = 0;
    virtual NTSTATUS ListValues(std::u16string_view path, std::vector<RegistryValue>* values) = 0;
};

// An in-memory registry holding only the root key.
class MemoryRegistry : public IRegistryBackend {
public:
    MemoryRegistry();
    ~MemoryRegistry() override;
    MemoryRegistry(const MemoryRegistry&) = delete;
    MemoryRegistry& operator=(const MemoryRegistry&) = delete;

    NTSTATUS OpenKey(std::u16string_view path, std::u16string* stored_path) override;
    NTSTATUS CreateKey(std::u16string_view path, bool* created, std::u16string* stored_path) override;
    NTSTATUS QueryValue(std::u16string_view path, std::u16string_view name, RegistryValue* value) override;
    NTSTATUS SetValue(std::u16string_view path, const RegistryValue& value) override;
    NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name) override;
    NTSTATUS ListSubkeys(std::u16string_view path, std::vector<std::u16string>* names) override;
    NTSTATUS ListValues(std::u16string_view path, std::vector<RegistryValue>* values) override;

private:
    struct Key;
    struct State;
    State* state_;
};

// Installs the backend the registry calls use (nullptr: a fresh in-memory one). The caller keeps ownership
// and keeps it alive while it is installed. Install while no registry call runs.
void SetRegistryBackend(IRegistryBackend* backend);
IRegistryBackend& RegistryBackend();

// Upper-cases a name for comparison (the same rule as RtlUpcaseUnicodeChar).
std::u16string RegistryFoldCase(std::u16string_view name);

}  // namespace kshim
