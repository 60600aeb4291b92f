#pragma once
// Registry values as an administrator reads and writes them on a command line: type names ("REG_SZ" ...),
// strings as text, numbers in decimal or 0x-hexadecimal, bytes as hexadecimal pairs.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace vyr::platform {

// "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_MULTI_SZ", "REG_QWORD", "REG_NONE"; any other
// number as "type N".
std::string RegistryTypeName(uint32_t type);
// The inverse, without regard to case; std::nullopt for an unknown name.
std::optional<uint32_t> ParseRegistryTypeName(std::string_view name);

// The value's data as text: strings without their terminator (UTF-16 shown as UTF-8; a REG_MULTI_SZ as
// its strings, each in double quotes, separated by spaces), numbers in decimal followed by their
// hexadecimal form in parentheses, other types and malformed numbers as hexadecimal pairs.
std::string FormatRegistryData(const RegistryValue& value);

// Builds a value from command-line words: strings are stored as UTF-16LE with a terminator (one word; a
// REG_MULTI_SZ takes each word as one string), numbers from one decimal or 0x-hexadecimal word in range,
// bytes from hexadecimal pairs (spaces allowed). std::nullopt when the words do not fit the type.
std::optional<RegistryValue> ParseRegistryData(uint32_t type, const std::vector<std::string>& words);

}  // namespace vyr::platform
