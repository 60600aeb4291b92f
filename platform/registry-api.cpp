/*
 * Adapts RegistryKey operations to two calling styles: Win32 value calls that return Win32Error,
 * and information queries that return NtStatus and fill packed records. The Win32 functions
 * convert string data between the stored UTF-16LE and narrow text where the caller asks for it,
 * then translate the status with NtStatusToWin32. The three information queries first fetch what
 * they need from the key, then pass a fixed part and an optional variable tail to FillRecord,
 * which alone decides how short buffers are answered. No state is kept between calls.
 */
#include "platform/registry-api.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/little-endian.h"
#include "platform/utf16.h"

namespace vyr::platform {
namespace {

bool IsStringType(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The result is dereferenced unchecked, which relies on lenient conversion yielding text even for
// malformed input. A stored terminator is converted along with the rest, so it counts in the
// narrow size.
std::vector<uint8_t> WideToNarrow(const std::vector<uint8_t>& data) {
    const std::string narrow = *Utf16ToUtf8(FromUtf16Le(data), Utf16Mode::Lenient);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

std::vector<uint8_t> NarrowToWide(const uint8_t* data, size_t size) {
    return Utf16LeBytes(
        *Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), Utf16Mode::Lenient));
}

// Copies a record of fixed part `header` and variable part `tail` into the caller's buffer with the
// kernel's short-buffer rules. write_header fills the fixed part into a buffer of header bytes.
template <typename WriteHeader>
NtStatus FillRecord(void* buffer, uint32_t length, uint32_t* result_length, uint32_t header,
                    const uint8_t* tail, size_t tail_size, WriteHeader&& write_header) {
    const uint64_t full = static_cast<uint64_t>(header) + tail_size;
    // A null buffer is accepted together with length 0, so a caller can ask for the size first and
    // allocate afterwards.
    if (result_length == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *result_length = static_cast<uint32_t>(full);
    // The full size has been reported by now, so this early return still tells the caller how much
    // to allocate. With a 12-byte header and a 20-byte tail, 32 is reported; length 11 stops here,
    // 12 copies no tail, 24 copies 12 bytes of it and 32 copies it all.
    if (length < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    write_header(out);
    const size_t room = length - header;
    const size_t copied = tail_size < room ? tail_size : room;
    // A record without a tail passes a null pointer, which memcpy must not be given.
    if (copied != 0) {
        std::memcpy(out + header, tail, copied);
    }
    return copied == tail_size ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

Win32Error RegOpenKeyWin32(const RegistryKey& parent, std::u16string_view path, RegistryKey& out) {
    return NtStatusToWin32(parent.OpenSubkey(path, out));
}

Win32Error RegQueryValueWin32(const RegistryKey& key, std::u16string_view name, uint32_t* type,
                              void* data, uint32_t* size, RegText text) {
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryValue value;
    if (const NtStatus status = key.QueryValue(name, value); !NtSuccess(status)) {
        return NtStatusToWin32(status);
    }
    // Conversion comes before the size is taken, so the sizes reported and compared below are
    // those of the narrow text. Binary and number types keep their bytes even in a narrow call.
    if (text == RegText::Narrow && IsStringType(value.type)) {
        value.data = WideToNarrow(value.data);
    }
    if (type != nullptr) {
        *type = value.type;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const auto needed = static_cast<uint32_t>(value.data.size());
    if (data != nullptr) {
        // A short buffer is left untouched: unlike FillRecord, this call copies the whole value or
        // none of it. The type has already been delivered.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed != 0) {
            std::memcpy(data, value.data.data(), needed);
        }
    }
    *size = needed;
    return ERROR_SUCCESS;
}

Win32Error RegSetValueWin32(const RegistryKey& key, std::u16string_view name, uint32_t type,
                            const void* data, uint32_t size, RegText text) {
    // Null data with size 0 passes and stores an empty value.
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The declared type alone decides on conversion. Size counts narrow bytes, and no terminator
    // is added when the caller's size leaves it out.
    if (text == RegText::Narrow && IsStringType(type)) {
        const std::vector<uint8_t> wide = NarrowToWide(bytes, size);
        return NtStatusToWin32(key.SetValue(name, type, wide));
    }
    return NtStatusToWin32(key.SetValue(name, type, std::span<const uint8_t>(bytes, size)));
}

NtStatus QueryValuePartialInformation(const RegistryKey& key, std::u16string_view name, void* buffer,
                                      uint32_t length, uint32_t* result_length) {
    RegistryValue value;
    if (const NtStatus status = key.QueryValue(name, value); !NtSuccess(status)) {
        return status;
    }
    return FillRecord(buffer, length, result_length, kValuePartialInformationHeader,
                      value.data.data(), value.data.size(), [&](uint8_t* out) {
                          StoreLe32(out, 0);
                          StoreLe32(out + 4, value.type);
                          StoreLe32(out + 8, static_cast<uint32_t>(value.data.size()));
                      });
}

NtStatus EnumerateKeyBasicInformation(const RegistryKey& key, uint32_t index, void* buffer,
                                      uint32_t length, uint32_t* result_length) {
    std::u16string name;
    if (const NtStatus status = key.EnumerateSubkey(index, name); !NtSuccess(status)) {
        return status;
    }
    RegistryKey subkey;
    RegistryKeyInfo info;
    // The name and the write time come from separate calls. If the subkey cannot be opened, for
    // instance because it was deleted in between, the record is still returned with the time that
    // info started with.
    if (NtSuccess(key.OpenSubkey(name, subkey))) {
        subkey.QueryInfo(info);
    }
    // The length field and the tail both use this byte form, so a name of 5 UTF-16 units is
    // reported as 10.
    const std::vector<uint8_t> name_bytes = Utf16LeBytes(name);
    return FillRecord(buffer, length, result_length, kKeyBasicInformationHeader, name_bytes.data(),
                      name_bytes.size(), [&](uint8_t* out) {
                          StoreLe64(out, static_cast<uint64_t>(info.last_write_time));
                          StoreLe32(out + 8, 0);
                          StoreLe32(out + 12, static_cast<uint32_t>(name_bytes.size()));
                      });
}

NtStatus QueryKeyFullInformation(const RegistryKey& key, void* buffer, uint32_t length,
                                 uint32_t* result_length) {
    RegistryKeyInfo info;
    if (const NtStatus status = key.QueryInfo(info); !NtSuccess(status)) {
        return status;
    }
    // With no tail the answer is either success or STATUS_BUFFER_TOO_SMALL; a cut record cannot
    // occur.
    return FillRecord(buffer, length, result_length, kKeyFullInformationSize, nullptr, 0,
                      [&](uint8_t* out) {
                          StoreLe64(out, static_cast<uint64_t>(info.last_write_time));
                          StoreLe32(out + 8, 0);
                          StoreLe32(out + 12, 0xFFFFFFFF);  // no class
                          StoreLe32(out + 16, 0);
                          StoreLe32(out + 20, info.subkeys);
                          StoreLe32(out + 24, info.max_subkey_name_bytes);
                          StoreLe32(out + 28, 0);
                          StoreLe32(out + 32, info.values);
                          StoreLe32(out + 36, info.max_value_name_bytes);
                          StoreLe32(out + 40, info.max_value_data_bytes);
                      });
}

}  // namespace vyr::platform
