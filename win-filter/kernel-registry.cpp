/*
 * Wraps the kernel's registry calls and checks the sizes they report before any data is used. The
 * typed reads share one path: QueryValue fills a ValueRead, the reader checks the type and
 * converts the data, and the out parameter is written once everything has succeeded. Failing steps
 * of the reads and of the enumeration note their line in a local variable, so that one log call at
 * the end can name the step. No state is kept between calls.
 */
#include "win-filter/kernel-registry.h"

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/logging.h"

namespace {

// Size of the first query of a value's partial information; values of up to 12 data bytes fit in it.
constexpr ULONG kValueProbeSize = 24;
// Size of the key's full information (its fixed part and a class name that is never set).
constexpr ULONG kKeyInfoSize = 48;
// Room beyond the longest subkey name for the basic information's fixed part.
constexpr ULONG kSubkeyInfoSlack = 24;

// The attributes hold the name by pointer, so it must stay valid until the Zw call that uses them
// returns.
void InitKeyAttributes(OBJECT_ATTRIBUTES* attributes, HANDLE parent, const UNICODE_STRING* name) {
    InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
}

bool IsBufferStatus(NTSTATUS status) {
    return status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL;
}

// A value's partial information: in the probe when it fits, else in a pool block of the reported size.
struct ValueRead {
    alignas(8) uint8_t probe[kValueProbeSize];
    // Owned and freed by the destructor on every return path. Hand the struct on by pointer: a
    // copy would free the same block again.
    uint8_t* block = nullptr;

    ~ValueRead() {
        if (block != nullptr) {
            DriverFree(block);
        }
    }
    const KEY_VALUE_PARTIAL_INFORMATION* Info() const {
        return reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(block != nullptr ? block : probe);
    }
};

// Reads a value; *line receives the failing step's line for the caller's message.
NTSTATUS QueryValue(HANDLE key, const UNICODE_STRING* name, ValueRead* read, int* line) {
    ULONG needed = 0;
    // A small value takes just this one call. For a larger one the call gives a buffer status and
    // leaves the whole size in needed: 100 data bytes behind the 12 bytes of header give 112.
    NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, read->probe, kValueProbeSize,
                                      &needed);
    if (IsBufferStatus(status)) {
        if (needed < kValueProbeSize) {
            *line = __LINE__;
            return STATUS_INTERNAL_ERROR;
        }
        read->block = static_cast<uint8_t*>(DriverAllocate(needed));
        if (read->block == nullptr) {
            *line = __LINE__;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The second call overwrites needed, so the block's real size is kept apart for the bounds
        // check. If the value grew between the calls, the buffer status is returned as a failure,
        // without another attempt.
        ULONG size = needed;
        status = ZwQueryValueKey(key, name, KeyValuePartialInformation, read->block, size, &needed);
        // DataLength is checked against the room behind the header, so the readers can copy that
        // many bytes without a check of their own. A block of 112 bytes accepts at most 100.
        if (NT_SUCCESS(status) &&
            read->Info()->DataLength > size - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
            *line = __LINE__;
            return STATUS_INTERNAL_ERROR;
        }
    } else if (NT_SUCCESS(status) &&
               read->Info()->DataLength > kValueProbeSize - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        *line = __LINE__;
        return STATUS_INTERNAL_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
    }
    return status;
}

void LogGetFailure(const char* kind, const UNICODE_STRING* name, NTSTATUS status, int line) {
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return;
    }
    logPrintExA(kLogNone, kLogErr, "[Registry] Failed to get %s value %wZ: 0x%x (:%d)", kind, name, status,
                line);
}

}  // namespace

NTSTATUS KernelRegistry::CreateSubkey(KernelHandle* key, HANDLE parent, const UNICODE_STRING* name) {
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, parent, name);
    HANDLE handle = nullptr;
    // No disposition is asked for, so the caller can't tell a new key from one that was already
    // there.
    NTSTATUS status = ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  nullptr);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Registry] Failed to create subkey %wZ: 0x%x (:%d)", name, status,
                    __LINE__);
        return status;
    }
    key->Reset(handle);
    return STATUS_SUCCESS;
}

NTSTATUS KernelRegistry::OpenSubkey(KernelHandle* key, HANDLE parent, const UNICODE_STRING* name) {
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, parent, name);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwOpenKey(&handle, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Registry] Failed to open existing subkey %wZ: 0x%x (:%d)", name,
                    status, __LINE__);
        return status;
    }
    key->Reset(handle);
    return STATUS_SUCCESS;
}

NTSTATUS KernelRegistry::SubkeyExists(bool* exists, HANDLE parent, const UNICODE_STRING* name) {
    OBJECT_ATTRIBUTES attributes;
    InitKeyAttributes(&attributes, parent, name);
    HANDLE handle = nullptr;
    // Existence is tested by opening with the same access as OpenSubkey, so a key that exists but
    // refuses this access gives an error, not an answer.
    NTSTATUS status = ZwOpenKey(&handle, KEY_ALL_ACCESS, &attributes);
    if (NT_SUCCESS(status)) {
        KernelHandle::Close(handle);
        *exists = true;
        return STATUS_SUCCESS;
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        *exists = false;
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogNone, kLogErr, "[Registry] Failed to check subkey for existence %wZ: 0x%x (:%d)", name,
                status, __LINE__);
    return status;
}

// Reads the subkey count and the longest name first, then fetches the names by index into one
// block that each round reuses. Every exit runs through done, which frees the block and logs a
// failing status.
NTSTATUS KernelRegistry::EnumerateSubkeys(HANDLE key, SubkeyCallback* callback, void* context) {
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    uint8_t* block = nullptr;
    alignas(8) uint8_t info_buffer[kKeyInfoSize];
    ULONG needed = 0;
    ULONG count = 0;
    ULONG block_size = 0;

    status = ZwQueryKey(key, KeyFullInformation, info_buffer, kKeyInfoSize, &needed);
    if (IsBufferStatus(status)) {
        if (needed < kKeyInfoSize) {
            status = STATUS_INTERNAL_ERROR;
            line = __LINE__;
            goto done;
        }
        status = STATUS_SUCCESS;  // the fixed part, all that is used, is filled in
    } else if (!NT_SUCCESS(status)) {
        // Reported rather than taken as a key without subkeys.
        line = __LINE__;
        goto done;
    }
    {
        const auto* info = reinterpret_cast<const KEY_FULL_INFORMATION*>(info_buffer);
        count = info->SubKeys;
        block_size = info->MaxNameLen + kSubkeyInfoSlack;
        // The unsigned addition can wrap round: 0xFFFFFFF0 plus 24 gives 8, which is smaller than
        // the name length and is caught here. A longest name of 20 bytes gives a block of 44.
        if (block_size < info->MaxNameLen) {
            status = STATUS_INTERNAL_ERROR;
            line = __LINE__;
            goto done;
        }
    }
    if (count == 0) {
        goto done;
    }
    block = static_cast<uint8_t*>(DriverAllocate(block_size));
    if (block == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto done;
    }
    for (ULONG index = 0; index < count; ++index) {
        // Running out of entries before count is reached also counts as a failure and ends the
        // enumeration with that status.
        status = ZwEnumerateKey(key, index, KeyBasicInformation, block, block_size, &needed);
        if (!NT_SUCCESS(status)) {
            line = __LINE__;
            goto done;
        }
        const auto* basic = reinterpret_cast<const KEY_BASIC_INFORMATION*>(block);
        ULONG name_length = basic->NameLength;
        // The name must lie inside the block and also fit the 16-bit Length of a UNICODE_STRING.
        // Without the second limit the cast below would cut the length short.
        if (name_length > block_size - offsetof(KEY_BASIC_INFORMATION, Name) || name_length > 0xFFFE) {
            status = STATUS_INTERNAL_ERROR;
            line = __LINE__;
            goto done;
        }
        UNICODE_STRING name;
        name.Buffer = const_cast<WCHAR*>(basic->Name);
        name.Length = static_cast<USHORT>(name_length & ~1u);
        name.MaximumLength = name.Length;
        // One zero character at the end is dropped from Length. Testing for at least one character
        // first keeps an empty name from being read at index -1.
        if (name.Length >= sizeof(WCHAR) && name.Buffer[name.Length / sizeof(WCHAR) - 1] == 0) {
            name.Length -= sizeof(WCHAR);
        }
        // The name points into block, which the next round overwrites, so a callback has to copy
        // what it wants to keep.
        if (!callback(context, &name, 0)) {
            status = STATUS_SUCCESS;
            goto done;
        }
    }
    // Asks for one entry past the count. With 3 subkeys, index 3 should report no more entries; an
    // entry there, even one too large for the block, means the walk was incomplete.
    status = ZwEnumerateKey(key, count, KeyBasicInformation, block, block_size, &needed);
    if (status == STATUS_NO_MORE_ENTRIES) {
        status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status) || IsBufferStatus(status)) {
        // The key gained a subkey since its count was read.
        status = STATUS_BUFFER_OVERFLOW;
        line = __LINE__;
    } else {
        line = __LINE__;
    }

done:
    if (block != nullptr) {
        DriverFree(block);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Registry] Failed to enumerate key %p: 0x%x (:%d)", key, status, line);
    }
    return status;
}

NTSTATUS KernelRegistry::GetBinary(OwnedBuffer* buffer, HANDLE key, const UNICODE_STRING* name) {
    ValueRead read;
    int line = 0;
    NTSTATUS status = QueryValue(key, name, &read, &line);
    if (NT_SUCCESS(status) && read.Info()->Type != REG_BINARY) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
        line = __LINE__;
    }
    OwnedBuffer copy;
    if (NT_SUCCESS(status)) {
        status = copy.Allocate(read.Info()->DataLength);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        LogGetFailure("binary", name, status, line);
        return status;
    }
    // An empty value succeeds with length 0, and no pointer is handed to memcpy.
    if (copy.length != 0) {
        std::memcpy(copy.pointer, read.Info()->Data, copy.length);
    }
    buffer->Take(&copy);
    return STATUS_SUCCESS;
}

NTSTATUS KernelRegistry::GetDword(uint64_t* value, HANDLE key, const UNICODE_STRING* name) {
    ValueRead read;
    int line = 0;
    NTSTATUS status = QueryValue(key, name, &read, &line);
    uint64_t result = 0;
    if (NT_SUCCESS(status)) {
        const KEY_VALUE_PARTIAL_INFORMATION* info = read.Info();
        // A number whose data has another size than its type's is as unusable as one of another type.
        if (info->Type == REG_DWORD && info->DataLength == sizeof(uint32_t)) {
            uint32_t dword;
            std::memcpy(&dword, info->Data, sizeof dword);
            result = dword;
        } else if (info->Type == REG_QWORD && info->DataLength == sizeof(uint64_t)) {
            // Data starts at offset 12, which is no multiple of 8, so the number is copied rather
            // than read through a uint64_t pointer.
            std::memcpy(&result, info->Data, sizeof result);
        } else {
            status = STATUS_OBJECT_TYPE_MISMATCH;
            line = __LINE__;
        }
    }
    if (!NT_SUCCESS(status)) {
        LogGetFailure("DWORD", name, status, line);
        return status;
    }
    *value = result;
    return STATUS_SUCCESS;
}

NTSTATUS KernelRegistry::GetString(WDFSTRING* string, HANDLE key, const UNICODE_STRING* name) {
    ValueRead read;
    int line = 0;
    NTSTATUS status = QueryValue(key, name, &read, &line);
    if (NT_SUCCESS(status) && read.Info()->Type != REG_SZ) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
        line = __LINE__;
    }
    WDFSTRING created = nullptr;
    if (NT_SUCCESS(status)) {
        const KEY_VALUE_PARTIAL_INFORMATION* info = read.Info();
        // The division drops an odd byte at the end. For example, 10 bytes holding four letters
        // and a zero give 5 characters, then 4 without the zero, and a Length of 8.
        size_t characters = info->DataLength / sizeof(WCHAR);
        // The data need not be aligned for WCHAR: look at the last character through a copy.
        if (characters != 0) {
            WCHAR last;
            std::memcpy(&last, info->Data + (characters - 1) * sizeof(WCHAR), sizeof last);
            if (last == 0) {
                --characters;
            }
        }
        // Limits the text to 0xFFFC bytes, or 32766 characters, not counting the dropped zero. The
        // check must precede the cast to USHORT, which would wrap a larger length.
        if (characters * sizeof(WCHAR) > 0xFFFC) {
            status = STATUS_INVALID_PARAMETER;
            line = __LINE__;
        } else {
            UNICODE_STRING text;
            text.Buffer = reinterpret_cast<WCHAR*>(const_cast<UCHAR*>(info->Data));
            text.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
            text.MaximumLength = text.Length;
            status = WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &created);
            line = __LINE__;
        }
    }
    if (!NT_SUCCESS(status)) {
        LogGetFailure("string", name, status, line);
        return status;
    }
    *string = created;
    return STATUS_SUCCESS;
}

NTSTATUS KernelRegistry::SetBinary(HANDLE key, const UNICODE_STRING* name, const void* data, ULONG length) {
    return ZwSetValueKey(key, name, 0, REG_BINARY, data, length);
}

NTSTATUS KernelRegistry::SetDword(HANDLE key, const UNICODE_STRING* name, uint32_t value) {
    return ZwSetValueKey(key, name, 0, REG_DWORD, &value, sizeof value);
}

NTSTATUS KernelRegistry::SetString(HANDLE key, const UNICODE_STRING* name, const UNICODE_STRING* string) {
    // A text of 4 characters with a Length of 8 and a MaximumLength of 10 is stored as 10 bytes.
    // When the last two are zero, GetString gives the 4 characters back.
    return ZwSetValueKey(key, name, 0, REG_SZ, string->Buffer, string->MaximumLength);
}
