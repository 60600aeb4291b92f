#pragma once
// The registry calls in the shapes Windows gives them, over RegistryKey:
// - user-mode value queries and writes with Win32 results (wide or narrow text);
// - kernel-mode information queries that fill the caller's buffer with the documented record layouts and
//   answer short buffers with STATUS_BUFFER_TOO_SMALL (the fixed part does not fit) or
//   STATUS_BUFFER_OVERFLOW (the fixed part fits, the rest is cut), reporting the full size either way.
// Thread-safe as RegistryKey is.
#include <cstdint>
#include <string_view>

#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr::platform {

// How string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) crosses a user-mode call: as stored (UTF-16LE) or
// converted to and from narrow text (UTF-8 stands for the ANSI code page).
enum class RegText { Wide, Narrow };

// Opens path below parent: ERROR_FILE_NOT_FOUND when the last name is missing, ERROR_PATH_NOT_FOUND when a
// name before it is.
Win32Error RegOpenKeyWin32(const RegistryKey& parent, std::u16string_view path, RegistryKey& out);

// Reads a value as RegQueryValueEx does: type (optional) receives the type whenever the value exists;
// with data null, *size receives the data's size; with data given, *size is the buffer's capacity on entry
// and the data's size on return, and a short buffer gives ERROR_MORE_DATA (checked before any type test a
// caller makes). A missing value gives ERROR_FILE_NOT_FOUND; data without size ERROR_INVALID_PARAMETER.
Win32Error RegQueryValueWin32(const RegistryKey& key, std::u16string_view name, uint32_t* type,
                              void* data, uint32_t* size, RegText text);

// Writes a value as RegSetValueEx does: size bytes of data; narrow string data is stored as UTF-16LE.
Win32Error RegSetValueWin32(const RegistryKey& key, std::u16string_view name, uint32_t type,
                            const void* data, uint32_t size, RegText text);

// Record layouts (little-endian, offsets in bytes):
//   value partial information: u32 title index @0, u32 type @4, u32 data length @8, data @12;
//   key basic information: i64 last write time @0, u32 title index @8, u32 name length in bytes @12,
//     UTF-16 name (no terminator) @16;
//   key full information: i64 last write time @0, u32 title index @8, u32 class offset @12,
//     u32 class length @16, u32 subkeys @20, u32 longest subkey name @24, u32 longest class @28,
//     u32 values @32, u32 longest value name @36, u32 longest value data @40 (44 bytes; no class).
constexpr uint32_t kValuePartialInformationHeader = 12;
constexpr uint32_t kKeyBasicInformationHeader = 16;
constexpr uint32_t kKeyFullInformationSize = 44;

NtStatus QueryValuePartialInformation(const RegistryKey& key, std::u16string_view name, void* buffer,
                                      uint32_t length, uint32_t* result_length);
NtStatus EnumerateKeyBasicInformation(const RegistryKey& key, uint32_t index, void* buffer,
                                      uint32_t length, uint32_t* result_length);
NtStatus QueryKeyFullInformation(const RegistryKey& key, void* buffer, uint32_t length,
                                 uint32_t* result_length);

}  // namespace vyr::platform
