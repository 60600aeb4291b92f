/*
 * Moves one volume's settings between a registry subkey, a request and the in-memory record. Load
 * and Apply are the two ways in: Load falls back to the default value by value, while Apply checks
 * the whole request before it touches the record. Both set block_shift together with block_size,
 * as its base-2 logarithm. Store leaves the shift out, since Load derives it again from the size.
 */
#include "win-filter/volume-config.h"

#include <bit>

#include "win-filter/kernel-registry.h"
#include "win-filter/kshim/format.h"
#include "win-filter/logging.h"

namespace {

constexpr UNICODE_STRING kActiveName = RTL_CONSTANT_STRING(u"Active");
constexpr UNICODE_STRING kSessionIdName = RTL_CONSTANT_STRING(u"SessionId");
constexpr UNICODE_STRING kBlockSizeName = RTL_CONSTANT_STRING(u"BlockSize");

// The fixed widths add up to kSessionIdChars: 32 digits, four hyphens and two braces make 38. The
// first two bytes of Data4 form the fourth group, the other six the last.
const char kGuidFormat[] =
    "{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}";

// An absent value is the normal case for a new subkey, so only other failures are logged.
void LogLoadFailure(const UNICODE_STRING* name, NTSTATUS status) {
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        logPrintExA(kLogNone, kLogWarn, "[Config] Failed to load %wZ: 0x%x; will use default", name, status);
    }
}

}  // namespace

bool VolumeConfig::IsValidBlockSize(uint64_t block_size) {
    // The lower bound also rules out zero. For example, 4096 passes, 256 is too small and 4608 has
    // two bits set.
    return block_size >= kMinimumBlockSize && block_size <= kMaximumBlockSize && std::has_single_bit(block_size);
}

void VolumeConfig::FormatSessionId(const GUID& guid, char (&text)[kSessionIdChars + 1]) {
    // _snprintf writes no terminator when the text fills the buffer. The text takes 38 of the 39
    // characters, so there is room for it.
    _snprintf(text, kSessionIdChars + 1, kGuidFormat, guid.Data1, guid.Data2, guid.Data3, guid.Data4[0],
              guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
              guid.Data4[7]);
}

void VolumeConfig::FormatSessionId(const GUID& guid, WCHAR (&text)[kSessionIdChars + 1]) {
    char narrow[kSessionIdChars + 1];
    FormatSessionId(guid, narrow);
    // The loop includes index kSessionIdChars, so the terminating zero is copied too. Widening
    // character by character is enough because the text is plain ASCII.
    for (size_t i = 0; i <= kSessionIdChars; ++i) {
        text[i] = static_cast<WCHAR>(narrow[i]);
    }
}

void VolumeConfig::Load(VolumeConfig* record, HANDLE subkey) {
    *record = VolumeConfig{};

    uint64_t value = 0;
    NTSTATUS status = KernelRegistry::GetDword(&value, subkey, &kActiveName);
    if (NT_SUCCESS(status)) {
        record->active = value != 0 ? 1 : 0;
    } else {
        LogLoadFailure(&kActiveName, status);
    }

    WDFSTRING text = nullptr;
    status = KernelRegistry::GetString(&text, subkey, &kSessionIdName);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING session_text;
        WdfStringGetUnicodeString(text, &session_text);
        // Parsed into a local, so a failed parse cannot leave a half-written GUID in the record.
        GUID session_id;
        NTSTATUS parsed = RtlGUIDFromString(&session_text, &session_id);
        if (NT_SUCCESS(parsed)) {
            record->session_id = session_id;
        } else {
            logPrintExA(kLogNone, kLogWarn, "[Config] Loaded invalid value for %wZ: '%wZ': 0x%x; will use default",
                        &kSessionIdName, &session_text, parsed);
        }
        // On success the string object belongs to this function. session_text points into it, so
        // it is deleted only after the parse and the warning have used it.
        WdfObjectDelete(text);
    } else {
        LogLoadFailure(&kSessionIdName, status);
    }

    status = KernelRegistry::GetDword(&value, subkey, &kBlockSizeName);
    if (NT_SUCCESS(status)) {
        if (value != 0 && std::has_single_bit(value) && value >= kMinimumBlockSize) {
            record->block_size = value;
            // With a single bit set, the number of trailing zeros is the exponent: 16384 is 2 to
            // the 14th and gives 14.
            record->block_shift = static_cast<uint8_t>(std::countr_zero(value));
        } else {
            logPrintExA(kLogNone, kLogWarn, "[Config] Loaded invalid value for %wZ: %llu; will use default",
                        &kBlockSizeName, static_cast<unsigned long long>(value));
        }
    } else {
        LogLoadFailure(&kBlockSizeName, status);
    }
}

NTSTATUS VolumeConfig::Store(const VolumeConfig* record, HANDLE subkey) {
    // These variables are declared ahead of the first goto because C++ does not let a jump skip an
    // initialised declaration. line keeps the place of the failing step for the shared message at
    // the end.
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    WCHAR text[kSessionIdChars + 1];
    UNICODE_STRING session_text;

    // With the flag cleared first, a failure in a later step still leaves the subkey inactive.
    if (record->active == 0) {
        status = KernelRegistry::SetDword(subkey, &kActiveName, 0);
        if (!NT_SUCCESS(status)) {
            line = __LINE__;
            goto failed;
        }
    }
    FormatSessionId(record->session_id, text);
    session_text.Buffer = text;
    // Length leaves out the terminating zero and MaximumLength includes it: 76 and 78 bytes.
    session_text.Length = kSessionIdChars * sizeof(WCHAR);
    session_text.MaximumLength = sizeof text;
    status = KernelRegistry::SetString(subkey, &kSessionIdName, &session_text);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        goto failed;
    }
    // The cast loses nothing for sizes that Apply accepts, as the largest, 2 to the 31st, fits in
    // 32 bits.
    status = KernelRegistry::SetDword(subkey, &kBlockSizeName, static_cast<uint32_t>(record->block_size));
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        goto failed;
    }
    if (record->active != 0) {
        status = KernelRegistry::SetDword(subkey, &kActiveName, 1);
        if (!NT_SUCCESS(status)) {
            line = __LINE__;
            goto failed;
        }
    }
    return STATUS_SUCCESS;

failed:
    logPrintExA(kLogNone, kLogErr, "[Config] Failed to store: 0x%x (:%d)", status, line);
    return status;
}

NTSTATUS VolumeConfig::Apply(VolumeConfig* record, uint8_t active, const GUID& session_id, uint64_t block_size,
                             const uint64_t* options, uint64_t option_count) {
    if (!IsValidBlockSize(block_size)) {
        logPrintExA(kLogNone, kLogWarn, "[Config] Invalid block size value: %llu",
                    static_cast<unsigned long long>(block_size));
        return STATUS_INVALID_PARAMETER;
    }
    if (option_count != 0) {
        // A null options pointer with a non-zero count is refused as well; the message then shows
        // 0.
        logPrintExA(kLogNone, kLogWarn, "[Config] Unexpected option: %llu",
                    static_cast<unsigned long long>(options == nullptr ? 0 : options[0]));
        return STATUS_INVALID_PARAMETER;
    }
    // Any non-zero request value is stored as 1. From here on nothing can fail, so the record
    // changes as a whole or not at all.
    record->active = active != 0 ? 1 : 0;
    record->session_id = session_id;
    record->block_size = block_size;
    record->block_shift = static_cast<uint8_t>(std::countr_zero(block_size));
    return STATUS_SUCCESS;
}

void VolumeConfig::Print(const VolumeConfig* record, uint64_t device_id) {
    char text[kSessionIdChars + 1];
    FormatSessionId(record->session_id, text);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config]    \"%wZ\": %u", static_cast<unsigned long long>(device_id),
                &kActiveName, static_cast<unsigned>(record->active));
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config]    \"%wZ\": %s", static_cast<unsigned long long>(device_id),
                &kSessionIdName, text);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config]    \"%wZ\": %llu",
                static_cast<unsigned long long>(device_id), &kBlockSizeName,
                static_cast<unsigned long long>(record->block_size));
}
