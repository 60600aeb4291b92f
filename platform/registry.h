#pragma once
// The machine's registry (HKEY_LOCAL_MACHINE only), kept in files under one directory and shared by every
// process of the system: the filter host, the agent, the tool and the vyr-reg command.
//
// Layout: each key is a directory named after the key (case preserved); its values live in the file
// ".values" inside it as {name -> type number, raw bytes}. Key and value names are compared without regard to
// ASCII case. Strings are stored as Windows stores them: UTF-16LE bytes, with whatever terminator the writer
// gave. Every change rewrites the values file through a temporary file (write, fsync, rename, fsync of the
// directory) while holding an exclusive advisory lock (flock) on "<root>/.lock", so concurrent writers in any
// process lose nothing and a killed writer leaves the old file or the new one, never a torn one. Readers take
// no lock: a rename replaces the file atomically.
//
// Results are NTSTATUS values (see win-error.h); the Win32-shaped helpers in registry-api.h turn them into
// the results of the user-mode calls. Thread-safe: a RegistryKey may be used from several threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win-error.h"

namespace vyr::platform {

// Value types, with their Windows numbers.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Limits: longer names and larger values are refused with STATUS_INVALID_PARAMETER, and a values file beyond
// kRegistryMaxFileBytes is reported as STATUS_REGISTRY_CORRUPT.
constexpr size_t kRegistryMaxKeyNameChars = 255;
constexpr size_t kRegistryMaxValueNameChars = 16383;
constexpr size_t kRegistryMaxValueBytes = 16u << 20;
constexpr size_t kRegistryMaxFileBytes = 64u << 20;

struct RegistryValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegistryKeyInfo {
    uint32_t subkeys = 0;
    uint32_t max_subkey_name_bytes = 0;  // UTF-16 bytes of the longest subkey name
    uint32_t values = 0;
    uint32_t max_value_name_bytes = 0;  // UTF-16 bytes of the longest value name
    uint32_t max_value_data_bytes = 0;
    int64_t last_write_time = 0;  // 100 ns units since 1601-01-01 UTC
};

// An open key. Holds the key's directory open, so a key deleted meanwhile answers STATUS_KEY_DELETED.
// Movable, not copyable; an empty (default-constructed or moved-from) key answers STATUS_INVALID_HANDLE.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens the machine key whose keys live under registry_dir, creating the directory when missing.
    static NtStatus OpenMachine(const std::filesystem::path& registry_dir, RegistryKey& out);
    // The same under VyrRoot()/"registry".
    static NtStatus OpenMachine(RegistryKey& out);

    bool IsOpen() const { return fd_ >= 0; }
    // The key's path below the machine key, with the case of the names on disk ("" for the machine key).
    const std::u16string& Path() const { return path_; }
    // The key's directory.
    const std::filesystem::path& Directory() const { return dir_; }

    // Opens an existing key at path (names separated by '\', relative to this key; "" opens this key
    // again). A missing last name gives STATUS_OBJECT_NAME_NOT_FOUND, a missing name before it
    // STATUS_OBJECT_PATH_NOT_FOUND; an empty name, a name beginning with '.', holding '/' or NUL, or longer
    // than kRegistryMaxKeyNameChars gives STATUS_OBJECT_NAME_INVALID.
    NtStatus OpenSubkey(std::u16string_view path, RegistryKey& out) const;
    // Opens the key at path, creating it and every missing key before it; created (optional) tells whether
    // the last key was created.
    NtStatus CreateSubkey(std::u16string_view path, RegistryKey& out, bool* created = nullptr) const;
    // Deletes this key, which must have no subkeys (STATUS_CANNOT_DELETE); the machine key cannot be deleted
    // (STATUS_ACCESS_DENIED). This object stays open and answers STATUS_KEY_DELETED afterwards.
    NtStatus Delete() const;

    // Reads a value; a missing value gives STATUS_OBJECT_NAME_NOT_FOUND. name "" is the key's default value.
    NtStatus QueryValue(std::u16string_view name, RegistryValue& out) const;
    // Creates or replaces a value (the name keeps the case of its first writer).
    NtStatus SetValue(std::u16string_view name, uint32_t type, std::span<const uint8_t> data) const;
    // Deletes a value; a missing one gives STATUS_OBJECT_NAME_NOT_FOUND.
    NtStatus DeleteValue(std::u16string_view name) const;

    // The index-th subkey name in case-insensitive name order; past the end STATUS_NO_MORE_ENTRIES.
    NtStatus EnumerateSubkey(uint32_t index, std::u16string& name) const;
    // The index-th value in the order of the values file (creation order); past the end
    // STATUS_NO_MORE_ENTRIES.
    NtStatus EnumerateValue(uint32_t index, std::u16string& name, RegistryValue& value) const;
    // Counts and maxima of the key's subkeys and values.
    NtStatus QueryInfo(RegistryKeyInfo& out) const;

private:
    struct Root;
    NtStatus CheckLive() const;
    NtStatus OpenPath(std::u16string_view path, bool create, RegistryKey& out, bool* created) const;
    template <typename Change>
    NtStatus ChangeValues(Change&& change) const;

    std::shared_ptr<const Root> root_;
    int fd_ = -1;
    std::filesystem::path dir_;
    std::u16string path_;
};

// Compares registry names as Windows does for the names this system uses: ASCII letters without case.
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace vyr::platform
