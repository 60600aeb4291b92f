// Settings of the kernel log library: validation, reading the "Logging" key at initialisation,
// choosing between registry, driver defaults and built-in values, writing back, and following
// registry changes.
#include <cstring>

#include "win-filter/kshim/format.h"
#include "win-filter/kshim/registry-notify.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/kshim/system-routine.h"
#include "win-filter/log/log-internal.h"

namespace {

using ValidateRoutine = NTSTATUS (*)(const void* data, ULONG size);

// One row of the settings table. Sizes are in bytes of raw registry data, so for strings they
// include the terminating zero, while NameBytes leaves the name's terminator out.
struct LogSettingDescriptor {
    const WCHAR* Name;
    ULONG NameBytes;
    ULONG Type;
    ULONG MinSize;
    ULONG MaxSize;
    ULONG MinValue;  // DWORD settings
    ULONG MaxValue;
    bool Live;  // follows registry changes
    // logConfig_Store writes a setting to the registry only when this is set; it passes such
    // values as REG_DWORD, so a string setting must not have it.
    bool WrittenBack;
};

// Fills two fields, Name and NameBytes, from one literal. "LogFileSize" has 11 characters, so
// NameBytes becomes 22.
#define KLL_NAME(text) u##text, sizeof(u##text) - sizeof(WCHAR)

// Indexed by the LogSetting constants, whose values are also the bit positions in a record's Mask,
// so the rows must stay in the order of those constants. The smallest directory, 18 bytes, is the
// 7-character drive prefix, one more character and the terminator. The control row's range is not
// consulted: ValidateSetting checks that value as a bit mask.
const LogSettingDescriptor kSettings[LogSettingCount] = {
    {KLL_NAME("LogOutputControl"), REG_DWORD, 4, 4, 0, LOG_CONTROL_ACCEPTED, true, false},
    {KLL_NAME("LogOutputLevel"), REG_DWORD, 4, 4, 1, 4, true, false},
    {KLL_NAME("LogFileSize"), REG_DWORD, 4, 4, 1048576, 209715200, false, false},
    {KLL_NAME("LogFileNumberLimit"), REG_DWORD, 4, 4, 1, 100, false, false},
    {KLL_NAME("LogFileDirectory"), REG_SZ, 18, 4096, 0, 0, false, false},
    {KLL_NAME("LogFileTemplateName"), REG_SZ, 4, 496, 0, 0, false, false},
    {KLL_NAME("LogOutputDumpSize"), REG_DWORD, 4, 4, 1, 16384, false, false},
    {KLL_NAME("LogFileCurrentNumber"), REG_DWORD, 4, 4, 1, 100, false, true},
    {KLL_NAME("LogQuotaAllocatedMemory"), REG_DWORD, 4, 4, 8192, 16777216, true, true},
};

const WCHAR kParametersSuffix[] = u"\\Parameters";
const WCHAR kLoggingSuffix[] = u"\\Logging";
const WCHAR kBuiltInDirectory[] = u"\\SystemRoot";
const WCHAR kBuiltInTemplate[] = u"KelvoKLL";

// Maps a setting to its number in a record. The nullptr for the two string settings doubles as the
// test by which callers tell strings from numbers, so a new DWORD setting needs a case here or it
// would be handled as a string.
ULONG* DwordField(LogConfigRecord* record, ULONG setting) {
    switch (setting) {
        case LogSettingControl:
            return &record->Control;
        case LogSettingLevel:
            return &record->Level;
        case LogSettingFileSize:
            return &record->FileSize;
        case LogSettingNumberLimit:
            return &record->NumberLimit;
        case LogSettingDumpSize:
            return &record->DumpSize;
        case LogSettingCurrentNumber:
            return &record->CurrentNumber;
        case LogSettingQuota:
            return &record->Quota;
        default:
            return nullptr;
    }
}

WCHAR Upcase(WCHAR c) {
    return RtlUpcaseUnicodeChar(c);
}

// Compares exactly chars characters and does not stop at a zero, so callers must first make sure
// that both buffers are that long.
bool EqualNoCase(const WCHAR* a, const WCHAR* b, ULONG chars) {
    for (ULONG i = 0; i < chars; ++i) {
        if (Upcase(a[i]) != Upcase(b[i])) {
            return false;
        }
    }
    return true;
}

// Checks raw registry data of setting i: type and size first, then the value.
NTSTATUS ValidateSetting(ULONG setting, ULONG type, const void* data, ULONG size) {
    const LogSettingDescriptor& d = kSettings[setting];
    // The later steps rely on these limits: a DWORD has exactly 4 bytes to copy, and a string has
    // at least two characters, so the index chars - 1 cannot wrap around.
    if (type != d.Type || size < d.MinSize || size > d.MaxSize || data == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (d.Type == REG_DWORD) {
        ULONG value = 0;
        std::memcpy(&value, data, sizeof(value));
        if (setting == LogSettingControl) {
            // The control value is a set of flags, so one unknown bit refuses the whole value
            // instead of being masked away.
            return (value & ~LOG_CONTROL_ACCEPTED) == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
        }
        // The "unlimited" value is accepted before the range check, independently of the row's
        // limits.
        if (setting == LogSettingQuota && value == LOG_QUOTA_UNLIMITED) {
            return STATUS_SUCCESS;
        }
        return value >= d.MinValue && value <= d.MaxValue ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    // Strings: whole wide characters ending in a zero character.
    const auto* text = static_cast<const WCHAR*>(data);
    const ULONG chars = size / sizeof(WCHAR);
    // The size test comes first because an odd size would leave half a character after the last
    // one examined.
    if (size % sizeof(WCHAR) != 0 || text[chars - 1] != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (setting == LogSettingDirectory) {
        static const WCHAR kPrefix[] = u"\\??\\C:\\";
        // Seven characters of prefix are compared without regard to case, so a path beginning with
        // a lower-case drive letter passes as well. The eighth character that is asked for may be
        // the terminator.
        if (chars < 8 || !EqualNoCase(text, kPrefix, 7)) {
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

// Stores a checked value into a record. A string is copied (paged pool) without its terminator, and
// a directory also without one trailing backslash.
NTSTATUS SetSetting(LogConfigRecord* record, ULONG setting, const void* data, ULONG size) {
    // Numbers and strings part here. The Mask bit is set after the value is in place, so a set bit
    // means that the record really holds that setting.
    if (ULONG* field = DwordField(record, setting)) {
        std::memcpy(field, data, sizeof(ULONG));
        record->Mask |= 1u << setting;
        return STATUS_SUCCESS;
    }
    const auto* text = static_cast<const WCHAR*>(data);
    ULONG chars = size / sizeof(WCHAR);
    // Drops all trailing zeros, not just one: "ab" followed by two zeros arrives as 4 characters
    // and is stored as 2.
    while (chars > 0 && text[chars - 1] == 0) {
        --chars;
    }
    UNICODE_STRING* target =
        setting == LogSettingDirectory ? &record->Directory : &record->Template;
    if (setting == LogSettingDirectory && chars > 0 && text[chars - 1] == u'\\') {
        --chars;
    }
    // Releases an earlier value of the same setting, so storing it twice does not leak. The record
    // must therefore start zeroed.
    kllFreeString(target);
    const NTSTATUS status = kllCopyString(target, text, chars * sizeof(WCHAR), PagedPool);
    if (!NT_SUCCESS(status)) {
        kllReportError(setting == LogSettingDirectory ? "LogConfig_Query_FileDirectory"
                                                      : "LogConfig_Query_FileTemplate",
                       1, status);
        return status;
    }
    record->Mask |= 1u << setting;
    return STATUS_SUCCESS;
}

// Puts a checked value into the state that the getters read. It serves both initialisation and the
// registry callback, and handles just the three settings that may change at run time; others are
// ignored. The stores are atomic because the logging code can read them at the same moment.
void ApplyLive(ULONG setting, ULONG value) {
    LogSettings& s = g_kll.Settings;
    switch (setting) {
        case LogSettingControl: {
            // Bits 0 to 29 come from the setting; "file output active" and "initialised" are kept.
            ULONG old = __atomic_load_n(&s.Control, __ATOMIC_SEQ_CST);
            ULONG next = 0;
            do {
                // With old 0xC0000003 and value 5 the result is 0xC0000005. If another thread
                // changes Control in between, the exchange fails, reloads old and the merge is
                // done again, so a bit set concurrently by logConfig_SetControlBits in the upper
                // two is not lost.
                next = (old & 0xC0000000) | (value & 0x3FFFFFFF);
            } while (!__atomic_compare_exchange_n(&s.Control, &old, next, false, __ATOMIC_SEQ_CST,
                                                  __ATOMIC_SEQ_CST));
            break;
        }
        case LogSettingLevel:
            __atomic_store_n(&s.Level, value, __ATOMIC_SEQ_CST);
            break;
        case LogSettingQuota:
            __atomic_store_n(&s.Quota, ULONG64{value}, __ATOMIC_SEQ_CST);
            break;
        default:
            break;
    }
}

// The value a live setting falls back to when its registry value or key goes away. Whatever is
// neither control nor level gets the quota default, so callers must pass one of the three live
// settings.
ULONG RecordedDefault(ULONG setting) {
    const LogSettings& s = g_kll.Settings;
    return setting == LogSettingControl ? s.DefaultControl
           : setting == LogSettingLevel ? s.DefaultLevel
                                        : s.DefaultQuota;
}

// Carries the record being filled and the number of settings stored so far through the
// enumeration.
struct EnumerationContext {
    LogConfigRecord* Record;
    ULONG Found;
};

// Matches one value against the settings. STATUS_MORE_ENTRIES continues the enumeration.
NTSTATUS logConfig_QueryValueCb(EnumerationContext* context, const WCHAR* name, ULONG name_bytes,
                                ULONG type, const void* data, ULONG data_size) {
    for (ULONG i = 0; i < LogSettingCount; ++i) {
        const LogSettingDescriptor& d = kSettings[i];
        // The byte lengths are compared first, which keeps EqualNoCase inside both names. A value
        // whose name matches no row leaves the loop untouched and is passed over.
        if (name_bytes != d.NameBytes || !EqualNoCase(name, d.Name, d.NameBytes / sizeof(WCHAR))) {
            continue;
        }
        // A wrong type or size skips the value silently, whereas a value refused further down
        // gives a warning. Neither ends the enumeration, and the setting later comes from the
        // defaults.
        if (type != d.Type || data_size < d.MinSize || data_size > d.MaxSize) {
            break;
        }
        NTSTATUS status = ValidateSetting(i, type, data, data_size);
        if (NT_SUCCESS(status)) {
            status = SetSetting(context->Record, i, data, data_size);
        }
        if (!NT_SUCCESS(status)) {
            kllReportWarning("logConfig_QueryValueCb", 1, status);
            break;
        }
        ++context->Found;
        break;
    }
    // Once all settings have been stored there is nothing left to look for, so success stops the
    // enumeration before the key's remaining values are read.
    return context->Found == LogSettingCount ? STATUS_SUCCESS : STATUS_MORE_ENTRIES;
}

// Calls the callback once per value of the key. STATUS_NOT_FOUND after the last value.
NTSTATUS soRegEnumerateValue(HANDLE key, EnumerationContext* context) {
    // The buffer starts at the size of the key's largest value and grows when a value needs more.
    ULONG size = static_cast<ULONG>(sizeof(KEY_VALUE_FULL_INFORMATION)) + 512 + 24;
    ULONG needed = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Bounds the growth of the buffer. A value that needs more ends the enumeration with the
    // overflow status, which logConfig_Read passes on as a failure.
    constexpr ULONG kLimit = 65536;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, KLL_TAG_SETTINGS));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG index = 0;;) {
        status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, size, &needed);
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            // Grows by at least 1024 bytes, so the retry makes progress even if needed is not
            // larger than size. From 1000 bytes, a need of 1200 gives 2024 and a need of 5000
            // gives 5000.
            ULONG grown = needed > size + 1024 ? needed : size + 1024;
            if (grown > kLimit) {
                break;
            }
            ExFreePoolWithTag(buffer, KLL_TAG_SETTINGS);
            buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, grown, KLL_TAG_SETTINGS));
            // The old buffer is already freed, so this path must return directly and not reach the
            // free at the end.
            if (buffer == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            size = grown;
            // The index stays the same, so the value that did not fit is read again.
            continue;
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            // Turned into a status of its own so that the caller can tell "all values seen" from a
            // real failure.
            status = STATUS_NOT_FOUND;
            break;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        const auto* value = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
        // Checks that name and data lie inside the buffer before the callback reads them.
        // DataOffset is tested first, so the subtraction after it cannot wrap, and comparing
        // against the remainder avoids a sum that could overflow.
        if (value->DataOffset > size || value->DataLength > size - value->DataOffset ||
            value->NameLength > size - offsetof(KEY_VALUE_FULL_INFORMATION, Name)) {
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        status = logConfig_QueryValueCb(context, value->Name, value->NameLength, value->Type,
                                        buffer + value->DataOffset, value->DataLength);
        // Here success means that all settings were found; a status other than STATUS_MORE_ENTRIES
        // ends the loop and is returned as it is.
        if (status != STATUS_MORE_ENTRIES) {
            break;
        }
        ++index;
    }
    ExFreePoolWithTag(buffer, KLL_TAG_SETTINGS);
    return status;
}

// Joins a key path and a suffix, dropping one trailing backslash of the path. Non-paged pool.
NTSTATUS JoinKeyPath(const UNICODE_STRING* path, const WCHAR* suffix, ULONG suffix_bytes,
                     UNICODE_STRING* out) {
    // The suffixes begin with a backslash of their own, so keeping the path's trailing one would
    // double it. suffix_bytes must not count the suffix's terminator, since one is added below.
    ULONG chars = path->Length / sizeof(WCHAR);
    if (chars > 0 && path->Buffer[chars - 1] == u'\\') {
        --chars;
    }
    const ULONG bytes = chars * sizeof(WCHAR) + suffix_bytes;
    // Both lengths must fit a USHORT, the larger one including the terminator. On this and the
    // next failure out is left untouched, so a caller that frees it regardless must have zeroed
    // it.
    if (bytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, bytes + sizeof(WCHAR), KLL_TAG_SETTINGS));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, path->Buffer, chars * sizeof(WCHAR));
    std::memcpy(buffer + chars, suffix, suffix_bytes);
    buffer[bytes / sizeof(WCHAR)] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Opens the key or creates it when it does not exist. ZwCreateKey creates just the last component
// of a path, so the parent has to exist already.
NTSTATUS CreateKey(const UNICODE_STRING* name, HANDLE* key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       &disposition);
}

// The key's full name into the live state.
NTSTATUS QueryKeyName(HANDLE key, ULONG initial_bytes) {
    // The 6 extra bytes are the 4-byte NameLength and one spare wide character. The length of the
    // path used to open the key is a first guess, since the name the system reports can differ,
    // for instance when a link in the path was resolved.
    ULONG size = initial_bytes + 6;
    for (;;) {
        auto* info = static_cast<KEY_NAME_INFORMATION*>(
            ExAllocatePoolWithTag(PagedPool, size, KLL_TAG_SETTINGS));
        if (info == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG needed = 0;
        NTSTATUS status = ZwQueryKey(key, KeyNameInformation, info, size, &needed);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING& name = g_kll.Settings.KeyName;
            // Replaces the name kept before. IsLoggingKey compares callback names with this one,
            // and logConfig_Store reopens the key by it.
            kllFreeString(&name);
            status = kllCopyString(&name, info->Name, info->NameLength, NonPagedPoolNx);
            ExFreePoolWithTag(info, KLL_TAG_SETTINGS);
            return status;
        }
        ExFreePoolWithTag(info, KLL_TAG_SETTINGS);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
            return status;
        }
        // Doubles when the reported need is no larger than the present size, so the loop cannot
        // repeat with the same buffer. At 4096 bytes or more it gives up with the last status.
        const ULONG grown = needed > size ? needed : 2 * size;
        if (grown >= 4096) {
            return status;
        }
        size = grown;
    }
}

// Fills the record with the valid values under the service's key and stores the key's full name in
// the live state. It creates the "Parameters" and "Logging" keys when they are absent, so a first
// start finds an empty key and not an error. The record must come in zeroed; after a failure it
// may hold part of the settings, which the caller has to free.
NTSTATUS logConfig_Read(const UNICODE_STRING* service_path, LogConfigRecord* record) {
    if (service_path == nullptr || service_path->Length == 0 || service_path->Buffer == nullptr ||
        record == nullptr) {
        kllReportError("logConfig_Read", 1, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING parameters{};
    NTSTATUS status =
        JoinKeyPath(service_path, kParametersSuffix, sizeof(kParametersSuffix) - 2, &parameters);
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Read", 2, status);
        return status;
    }
    HANDLE key = nullptr;
    status = CreateKey(&parameters, &key);
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Read", 3, status);
        kllFreeString(&parameters);
        return status;
    }
    // The "Parameters" key only had to exist for the next creation, so its handle is not kept.
    ZwClose(key);
    UNICODE_STRING logging{};
    status = JoinKeyPath(&parameters, kLoggingSuffix, sizeof(kLoggingSuffix) - 2, &logging);
    kllFreeString(&parameters);
    if (NT_SUCCESS(status)) {
        // The status of the join or of the creation, whichever failed, is reported once below,
        // after the path has been freed on either outcome.
        status = CreateKey(&logging, &key);
    }
    // Taken before the string is freed, because the name query needs it as its size guess.
    const ULONG logging_bytes = logging.Length;
    kllFreeString(&logging);
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Read", 4, status);
        return status;
    }
    status = QueryKeyName(key, logging_bytes);
    // Not fatal: the settings can still be read. Without a name, though, logConfig_Store and
    // LogConfig_InitMonitorLoggingKey refuse to work.
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Read", 5, status);
    }
    EnumerationContext context{record, 0};
    status = soRegEnumerateValue(key, &context);
    ZwClose(key);
    // Reaching the last value is the normal end, including for a key without values.
    if (status == STATUS_NOT_FOUND) {
        status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Read", 7, status);
    }
    return status;
}

// Frees both strings and clears Mask, so the record then counts as holding no setting and its
// leftover numbers are ignored.
void FreeRecord(LogConfigRecord* record) {
    kllFreeString(&record->Directory);
    kllFreeString(&record->Template);
    record->Mask = 0;
}

// Makes a copy for the live state, because the source string belongs to the driver's parameters. A
// directory loses one trailing backslash, as it does when it comes from the registry.
NTSTATUS CopyRecordString(UNICODE_STRING* target, const UNICODE_STRING* source, bool directory,
                          int step) {
    ULONG chars = source->Length / sizeof(WCHAR);
    if (directory && chars > 0 && source->Buffer[chars - 1] == u'\\') {
        --chars;
    }
    const NTSTATUS status = kllCopyString(target, source->Buffer, chars * sizeof(WCHAR), PagedPool);
    if (!NT_SUCCESS(status)) {
        kllReportError("logInitialize", step, status);
    }
    return status;
}

// A counted default string checked as the registry data it stands for (with its terminator).
bool ValidDefaultString(ULONG setting, const UNICODE_STRING& text) {
    // At most 4096 bytes are 2048 characters, which with the terminator just fill the local array.
    // The stricter size limits of the table still apply afterwards: 4096 bytes become 4098 with
    // the terminator and are refused as a directory.
    if (text.Buffer == nullptr || text.Length == 0 || text.Length > 4096) {
        return false;
    }
    WCHAR data[2049];
    const ULONG chars = text.Length / sizeof(WCHAR);
    std::memcpy(data, text.Buffer, chars * sizeof(WCHAR));
    data[chars] = 0;
    return NT_SUCCESS(ValidateSetting(setting, REG_SZ, data, (chars + 1) * sizeof(WCHAR)));
}

NTSTATUS KeyObjectName(void* object, uintptr_t* id, const UNICODE_STRING** name, bool* release) {
    using GetEx = NTSTATUS (*)(LARGE_INTEGER*, void*, uintptr_t*, const UNICODE_STRING**, ULONG);
    *release = false;
    // The newer lookup is used only when its release routine exists too, because a name obtained
    // from it has to be given back. The flag tells ReleaseKeyObjectName which lookup produced the
    // name.
    if (g_kll.GetKeyObjectIdEx != nullptr && g_kll.ReleaseKeyObjectIdEx != nullptr) {
        *release = true;
        return reinterpret_cast<GetEx>(g_kll.GetKeyObjectIdEx)(&g_kll.Settings.Cookie, object, id,
                                                               name, 0);
    }
    return CmCallbackGetKeyObjectID(&g_kll.Settings.Cookie, object, id, name);
}

// Must follow each successful KeyObjectName once the name is no longer used; for a name from the
// older call it does nothing.
void ReleaseKeyObjectName(const UNICODE_STRING* name, bool release) {
    using ReleaseEx = void (*)(const UNICODE_STRING*);
    if (release && name != nullptr) {
        reinterpret_cast<ReleaseEx>(g_kll.ReleaseKeyObjectIdEx)(name);
    }
}

// Tells whether a key reported by the system is the one the settings were read from. Without a
// stored name nothing matches.
bool IsLoggingKey(const UNICODE_STRING* name) {
    const UNICODE_STRING& key = g_kll.Settings.KeyName;
    if (key.Buffer == nullptr || name->Length != key.Length) {
        return false;
    }
    const ULONG chars = key.Length / sizeof(WCHAR);
    // The suffix "\Logging" has 8 characters, so its backslash stands at chars - 8; in a
    // 10-character name that is index 2. The length test keeps that index from wrapping, and the
    // single character rejects many other keys of equal length before the full comparison.
    return chars > 7 && name->Buffer[chars - 8] == u'\\' &&
           EqualNoCase(name->Buffer, key.Buffer, chars);
}

// Returns the three live settings to the defaults recorded at initialisation, for when the key is
// deleted or renamed away. The registry is not read again.
void ResetLiveSettings() {
    static const ULONG kLive[] = {LogSettingControl, LogSettingLevel, LogSettingQuota};
    for (ULONG setting : kLive) {
        const ULONG value = RecordedDefault(setting);
        ApplyLive(setting, value);
        logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                    u"Registry CB: reset key value [%s], new value [0x%08x]\n",
                    kSettings[setting].Name, value);
    }
}

// The pre-rename record (not offered by every system).
struct RenameKeyInformation {
    void* Object;
    const UNICODE_STRING* NewName;
    // Set before the rename and handed back by the system in the completion record, which is how
    // the two callbacks are paired.
    void* CallContext;
    void* ObjectContext;
    void* Reserved;
};

// Applies a changed or deleted value of the "Logging" key if it is one of the live settings; other
// names fall through without effect. For a deletion the type and data are not looked at.
void OnValueChange(bool deleted, const UNICODE_STRING* value_name, ULONG type, const void* data,
                   ULONG size) {
    static const ULONG kLive[] = {LogSettingControl, LogSettingLevel, LogSettingQuota};
    if (value_name == nullptr || value_name->Buffer == nullptr) {
        return;
    }
    for (ULONG setting : kLive) {
        const LogSettingDescriptor& d = kSettings[setting];
        if (value_name->Length != d.NameBytes ||
            !EqualNoCase(value_name->Buffer, d.Name, d.NameBytes / sizeof(WCHAR))) {
            continue;
        }
        // Stands as the new value for a deletion, and is overwritten below when a value was set.
        ULONG value = RecordedDefault(setting);
        if (!deleted) {
            // A refused value leaves the live setting as it was; it does not bring back the
            // default.
            if (type != d.Type || size < d.MinSize || size > d.MaxSize) {
                kllReportWarning("LogConfig_MonitorLoggingKey", 7, STATUS_INVALID_PARAMETER);
                return;
            }
            const NTSTATUS status = ValidateSetting(setting, type, data, size);
            if (!NT_SUCCESS(status)) {
                kllReportWarning("LogConfig_MonitorLoggingKey", 8, status);
                return;
            }
            std::memcpy(&value, data, sizeof(value));
        }
        ApplyLive(setting, value);
        logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                    u"Registry CB: update key value [%s], new value [0x%08x]\n", d.Name, value);
        return;
    }
}

// Registry callback for the whole system, so it must sort out foreign keys quickly. It returns
// success on all paths, since it only observes and must not block an operation. A name that was
// looked up is released before each return that follows.
NTSTATUS LogConfig_MonitorLoggingKey(void* /*context*/, void* argument1, void* argument2) {
    const auto notify = static_cast<REG_NOTIFY_CLASS>(reinterpret_cast<uintptr_t>(argument1));
    if (notify != RegNtPostSetValueKey && notify != RegNtPostDeleteValueKey &&
        notify != RegNtPostDeleteKey && notify != RegNtPreRenameKey &&
        notify != RegNtPostRenameKey) {
        return STATUS_SUCCESS;
    }
    void* object = nullptr;
    REG_POST_OPERATION_INFORMATION* post = nullptr;
    RenameKeyInformation* pre = nullptr;
    // The pre-rename notification carries a different record from the completions, so argument2
    // may be read as one or the other depending on the class.
    if (notify == RegNtPreRenameKey) {
        pre = static_cast<RenameKeyInformation*>(argument2);
        object = pre != nullptr ? pre->Object : nullptr;
    } else {
        post = static_cast<REG_POST_OPERATION_INFORMATION*>(argument2);
        // A failed operation changed nothing in the registry, so the live settings stay.
        if (post != nullptr && !NT_SUCCESS(post->Status)) {
            return STATUS_SUCCESS;
        }
        object = post != nullptr ? post->Object : nullptr;
    }
    if (object == nullptr) {
        kllReportWarning("LogConfig_MonitorLoggingKey", 1, STATUS_INTERNAL_ERROR);
        return STATUS_SUCCESS;
    }
    uintptr_t id = 0;
    const UNICODE_STRING* name = nullptr;
    bool release = false;
    NTSTATUS status = KeyObjectName(object, &id, &name, &release);
    if (!NT_SUCCESS(status) || name == nullptr) {
        kllReportWarning("LogConfig_MonitorLoggingKey", 2, status);
        return STATUS_SUCCESS;
    }
    if (name->Length < 2) {
        kllReportWarning("LogConfig_MonitorLoggingKey", 3, STATUS_INTERNAL_ERROR);
        ReleaseKeyObjectName(name, release);
        return STATUS_SUCCESS;
    }
    LogSettings& s = g_kll.Settings;
    // Handled before the name filter, because after a rename the key may no longer carry the name
    // that IsLoggingKey looks for.
    if (notify == RegNtPostRenameKey) {
        // The address of RenameMarker serves as the token that says this rename was noted at its
        // start; the value stored there is the key's id.
        if (post->CallContext == &s.RenameMarker) {
            const ULONG64 marker = __atomic_load_n(&s.RenameMarker, __ATOMIC_SEQ_CST);
            logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                        u"Registry CB: rename completion: previous [%p], new key UID [%p][%wZ]\n",
                        reinterpret_cast<void*>(marker), reinterpret_cast<void*>(id), name);
            // The settings are reset only if the id noted at the start is still that of the
            // renamed key; a later rename start could have replaced it.
            if (marker == id) {
                ResetLiveSettings();
            } else {
                kllReportWarning("LogConfig_MonitorLoggingKey", 5, STATUS_UNSUCCESSFUL);
            }
            __atomic_store_n(&s.RenameMarker, ULONG64{0}, __ATOMIC_SEQ_CST);
        } else if (IsLoggingKey(name)) {
            logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                        u"Registry CB: rename: key UID [%p][%wZ]\n", reinterpret_cast<void*>(id),
                        name);
        }
        ReleaseKeyObjectName(name, release);
        return STATUS_SUCCESS;
    }
    if (!IsLoggingKey(name)) {
        ReleaseKeyObjectName(name, release);
        return STATUS_SUCCESS;
    }
    switch (notify) {
        case RegNtPreRenameKey: {
            const ULONG64 previous =
                __atomic_exchange_n(&s.RenameMarker, ULONG64{id}, __ATOMIC_SEQ_CST);
            // A marker other than 0 means that an earlier rename start was not cleared by its
            // completion. The new id has already replaced it, so this rename is the one followed.
            if (previous != 0) {
                kllReportWarning("LogConfig_MonitorLoggingKey", 4, STATUS_UNSUCCESSFUL);
            }
            pre->CallContext = const_cast<ULONG64*>(&s.RenameMarker);
            logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                        u"Registry CB: rename start: previous [%p], new key UID [%p][%wZ]\n",
                        reinterpret_cast<void*>(previous), reinterpret_cast<void*>(id), name);
            break;
        }
        case RegNtPostDeleteKey:
            logPrintExW(LOG_COMPONENT_LIBRARY, kLogWarn,
                        u"Registry CB: delete: key UID [%p][%wZ]\n", reinterpret_cast<void*>(id),
                        name);
            ResetLiveSettings();
            break;
        // The completion record points back to the record of the original request, which holds the
        // value's name, type and data.
        case RegNtPostSetValueKey: {
            const auto* info =
                static_cast<const REG_SET_VALUE_KEY_INFORMATION*>(post->PreInformation);
            if (info != nullptr) {
                OnValueChange(false, info->ValueName, info->Type, info->Data, info->DataSize);
            }
            break;
        }
        case RegNtPostDeleteValueKey: {
            const auto* info =
                static_cast<const REG_DELETE_VALUE_KEY_INFORMATION*>(post->PreInformation);
            if (info != nullptr) {
                OnValueChange(true, info->ValueName, 0, nullptr, 0);
            }
            break;
        }
        default:
            break;
    }
    ReleaseKeyObjectName(name, release);
    return STATUS_SUCCESS;
}

}  // namespace

// Built-in values, to be set before logConfig_ChooseAtInit, which leaves a number alone when
// neither registry nor driver supplies it. Control is overwritten whole, including the two upper
// bits that ApplyLive preserves, so this belongs at the start only. CurrentNumber 0 lies outside
// the 1 to 100 that the registry may supply.
void logConfig_InitDefaults() {
    LogSettings& s = g_kll.Settings;
    s.Control = 3;
    s.Level = 3;
    s.FileSize = 16777216;
    s.NumberLimit = 10;
    s.CurrentNumber = 0;
    s.DumpSize = 4096;
    s.Quota = 1048576;
}

// Looks up the two newer routines at run time, so that the driver also loads where the kernel
// lacks them. A missing one costs a warning, and KeyObjectName then takes the older call.
void logInitializeCmAPI() {
    UNICODE_STRING get = RTL_CONSTANT_STRING(u"CmCallbackGetKeyObjectIDEx");
    UNICODE_STRING release = RTL_CONSTANT_STRING(u"CmCallbackReleaseKeyObjectIDEx");
    g_kll.GetKeyObjectIdEx = MmGetSystemRoutineAddress(&get);
    g_kll.ReleaseKeyObjectIdEx = MmGetSystemRoutineAddress(&release);
    if (g_kll.GetKeyObjectIdEx == nullptr) {
        kllReportWarning("logInitializeCmAPI", 1, STATUS_NOT_IMPLEMENTED);
    }
    if (g_kll.ReleaseKeyObjectIdEx == nullptr) {
        kllReportWarning("logInitializeCmAPI", 2, STATUS_NOT_IMPLEMENTED);
    }
}

// Picks a source for each setting separately: the registry first, then the driver's default, then
// the built-in value. A registry level of 4 with a driver default of 2 gives a live level of 4 and
// a recorded default of 2. Problems are reported but do not fail initialisation.
NTSTATUS logConfig_ChooseAtInit(const LogInitParameters* parameters) {
    LogSettings& s = g_kll.Settings;
    // Driver defaults that their own validator refuses are dropped.
    LogConfigRecord defaults = parameters->Defaults;
    // Works on a copy of the caller's record, so clearing Mask bits does not touch the original.
    // The strings are shared with it, though, and must not be freed here.
    for (ULONG i = 0; i < LogSettingCount; ++i) {
        if ((defaults.Mask & (1u << i)) == 0) {
            continue;
        }
        bool valid = false;
        if (ULONG* field = DwordField(&defaults, i)) {
            valid = NT_SUCCESS(ValidateSetting(i, REG_DWORD, field, sizeof(ULONG)));
        } else {
            valid = ValidDefaultString(
                i, i == LogSettingDirectory ? defaults.Directory : defaults.Template);
        }
        if (!valid) {
            defaults.Mask &= ~(1u << i);
        }
    }
    LogConfigRecord registry{};
    const NTSTATUS read = logConfig_Read(parameters->RegistryPath, &registry);
    if (!NT_SUCCESS(read)) {
        // Drops whatever was read before the failure, so the settings do not mix a partial read
        // with defaults.
        FreeRecord(&registry);
    }
    // Must come before the loop below: at this point the live values are still the built-in ones,
    // so a registry value cannot end up recorded as the default to fall back to.
    s.DefaultControl = (defaults.Mask & (1u << LogSettingControl)) ? defaults.Control : s.Control;
    s.DefaultLevel = (defaults.Mask & (1u << LogSettingLevel)) ? defaults.Level : s.Level;
    s.DefaultQuota =
        (defaults.Mask & (1u << LogSettingQuota)) ? defaults.Quota : static_cast<ULONG>(s.Quota);
    for (ULONG i = 0; i < LogSettingCount; ++i) {
        const ULONG bit = 1u << i;
        const LogConfigRecord* source = (registry.Mask & bit)   ? &registry
                                        : (defaults.Mask & bit) ? &defaults
                                                                : nullptr;
        // A number with a source is applied here. The three live ones go through ApplyLive, which
        // for control keeps the state bits; the others are plain stores.
        if (ULONG* field =
                source != nullptr ? DwordField(const_cast<LogConfigRecord*>(source), i) : nullptr) {
            const ULONG value = *field;
            switch (i) {
                case LogSettingControl:
                    ApplyLive(i, value);
                    break;
                case LogSettingLevel:
                case LogSettingQuota:
                    ApplyLive(i, value);
                    break;
                case LogSettingFileSize:
                    s.FileSize = value;
                    break;
                case LogSettingNumberLimit:
                    s.NumberLimit = value;
                    break;
                case LogSettingCurrentNumber:
                    s.CurrentNumber = value;
                    break;
                case LogSettingDumpSize:
                    s.DumpSize = value;
                    break;
                default:
                    break;
            }
            continue;
        }
        // A number without a source keeps the value from logConfig_InitDefaults.
        if (i != LogSettingDirectory && i != LogSettingTemplate) {
            continue;
        }
        UNICODE_STRING* target = i == LogSettingDirectory ? &s.Directory : &s.Template;
        kllFreeString(target);
        // The buffer moves to the live state and the record's field is cleared, otherwise
        // FreeRecord below would free a string still in use.
        if (source == &registry) {
            // Taken over from the registry record.
            UNICODE_STRING* from =
                i == LogSettingDirectory ? &registry.Directory : &registry.Template;
            *target = *from;
            *from = UNICODE_STRING{};
        } else if (source == &defaults) {
            CopyRecordString(target,
                             i == LogSettingDirectory ? &defaults.Directory : &defaults.Template,
                             i == LogSettingDirectory, i == LogSettingDirectory ? 3 : 4);
        } else {
            const WCHAR* text = i == LogSettingDirectory ? kBuiltInDirectory : kBuiltInTemplate;
            // Byte count without the terminator, as kllCopyString is given elsewhere: 22 for the
            // 11 characters of "\SystemRoot".
            const ULONG bytes = static_cast<ULONG>(
                (i == LogSettingDirectory ? sizeof(kBuiltInDirectory) : sizeof(kBuiltInTemplate)) -
                sizeof(WCHAR));
            if (!NT_SUCCESS(kllCopyString(target, text, bytes, PagedPool))) {
                kllReportError("logInitialize", i == LogSettingDirectory ? 3 : 4,
                               STATUS_INSUFFICIENT_RESOURCES);
            }
        }
    }
    FreeRecord(&registry);
    // Without a directory or a file name template no log file can be named, so file output is
    // switched off while the rest of the library goes on.
    if (s.Directory.Buffer == nullptr || s.Template.Buffer == nullptr) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportWarning("logInitialize", 5, STATUS_INVALID_PARAMETER);
    }
    return STATUS_SUCCESS;
}

// Writes the settings marked in Mask to the key and clears the bit of each one written, so the
// bits left over show the caller what failed. One failure does not stop the others; the last
// failing status is returned.
NTSTATUS logConfig_Store(LogConfigRecord* record) {
    if (record == nullptr || record->Mask == 0) {
        kllReportError("logConfig_Store", 1, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The name is set by logConfig_Read, so storing before a successful read has no key to go to.
    if (g_kll.Settings.KeyName.Buffer == nullptr) {
        kllReportError("logConfig_Store", 2, STATUS_OBJECT_NAME_NOT_FOUND);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &g_kll.Settings.KeyName,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) {
        kllReportError("logConfig_Store", 3, status);
        return status;
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < LogSettingCount; ++i) {
        if ((record->Mask & (1u << i)) == 0) {
            continue;
        }
        // Remains the result for a setting that the table does not mark as written back, so asking
        // for one counts as a failure and its bit stays set.
        status = STATUS_NOT_IMPLEMENTED;
        if (kSettings[i].WrittenBack) {
            UNICODE_STRING name{static_cast<USHORT>(kSettings[i].NameBytes),
                                static_cast<USHORT>(kSettings[i].NameBytes),
                                const_cast<WCHAR*>(kSettings[i].Name)};
            status = ZwSetValueKey(key, &name, 0, REG_DWORD, DwordField(record, i), sizeof(ULONG));
        }
        if (NT_SUCCESS(status)) {
            record->Mask &= ~(1u << i);
        } else {
            // Steps 1 to 3 are taken by the checks above, so the setting at index 7 reports as
            // step 11.
            kllReportError("logConfig_Store", static_cast<int>(i + 4), status);
            result = status;
        }
    }
    ZwClose(key);
    return result;
}

// Starts following the key. It needs the control bits and the key name, so it comes after
// logConfig_ChooseAtInit.
NTSTATUS LogConfig_InitMonitorLoggingKey(void* driver_object) {
    LogSettings& s = g_kll.Settings;
    if ((logConfig_GetControl() & LOG_CONTROL_WATCH_KEY) == 0 || driver_object == nullptr ||
        s.KeyName.Buffer == nullptr || s.KeyName.Length < 2) {
        kllReportError("LogConfig_InitMonitorLoggingKey", 1, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR text[20];
    // The low 32 bits of the driver object's address make the altitude differ between drivers that
    // use this library, as two callbacks cannot share one. The text has at most 7 + 10 = 17
    // characters, so it fits the array with its terminator.
    const int chars = _snwprintf(text, 20, u"429998.%u",
                                 static_cast<ULONG>(reinterpret_cast<uintptr_t>(driver_object)));
    if (chars < 0 || chars > 18) {
        kllReportError("LogConfig_InitMonitorLoggingKey", 2, STATUS_INTERNAL_ERROR);
        return STATUS_INTERNAL_ERROR;
    }
    UNICODE_STRING altitude{static_cast<USHORT>(chars * sizeof(WCHAR)),
                            static_cast<USHORT>(sizeof(text)), text};
    const NTSTATUS status = CmRegisterCallbackEx(&LogConfig_MonitorLoggingKey, &altitude,
                                                 driver_object, nullptr, &s.Cookie, nullptr);
    if (!NT_SUCCESS(status)) {
        // A cookie of 0 is the mark for "not registered" that logConfig_UnregisterCallback tests.
        s.Cookie.QuadPart = 0;
        kllReportError("LogConfig_InitMonitorLoggingKey", 3, status);
        return status;
    }
    logPrintExA(LOG_COMPONENT_LIBRARY, kLogTrac, "INIT: Registry CB: altitude [%wZ]\n", &altitude);
    return STATUS_SUCCESS;
}

// Call this before logConfig_FreeLive, because the callback reads the key name which that routine
// frees. A second call, or one without a registration, does nothing.
void logConfig_UnregisterCallback() {
    LogSettings& s = g_kll.Settings;
    if (s.Cookie.QuadPart == 0) {
        return;
    }
    const NTSTATUS status = CmUnRegisterCallback(s.Cookie);
    if (!NT_SUCCESS(status)) {
        kllReportError("logDestroy", 1, status);
    }
    // Cleared even when unregistering failed, so it is not tried again.
    s.Cookie.QuadPart = 0;
}

// Frees the strings of the live state. Nothing may read the directory, template or key name while
// it runs.
void logConfig_FreeLive() {
    kllFreeString(&g_kll.Settings.Directory);
    kllFreeString(&g_kll.Settings.Template);
    kllFreeString(&g_kll.Settings.KeyName);
}

// An atomic OR, so it can run alongside ApplyLive. Bits 0 to 29 set or cleared through these two
// routines last until the next registry change of the control value, which replaces them; the
// upper two survive it.
void logConfig_SetControlBits(ULONG bits) {
    __atomic_fetch_or(&g_kll.Settings.Control, bits, __ATOMIC_SEQ_CST);
}

void logConfig_ClearControlBits(ULONG bits) {
    __atomic_fetch_and(&g_kll.Settings.Control, ~bits, __ATOMIC_SEQ_CST);
}

// Changes the live number only; it reaches the registry when a record holding it goes through
// logConfig_Store.
void logConfig_SetCurrentNumber(ULONG number) {
    __atomic_store_n(&g_kll.Settings.CurrentNumber, number, __ATOMIC_SEQ_CST);
}

// Each getter is one atomic load. Two calls in a row can see values from before and after a
// registry change, so code that needs several decisions from the same value should read it once
// and keep it.
ULONG logConfig_GetControl() {
    return __atomic_load_n(&g_kll.Settings.Control, __ATOMIC_SEQ_CST);
}
ULONG logConfig_GetLevel() {
    return __atomic_load_n(&g_kll.Settings.Level, __ATOMIC_SEQ_CST);
}
// Held in 64 bits although the setting is a DWORD; ApplyLive widens the value when it stores it.
ULONG64 logConfig_GetQuota() {
    return __atomic_load_n(&g_kll.Settings.Quota, __ATOMIC_SEQ_CST);
}
ULONG logConfig_GetFileSize() {
    return __atomic_load_n(&g_kll.Settings.FileSize, __ATOMIC_SEQ_CST);
}
ULONG logConfig_GetNumberLimit() {
    return __atomic_load_n(&g_kll.Settings.NumberLimit, __ATOMIC_SEQ_CST);
}
ULONG logConfig_GetCurrentNumber() {
    return __atomic_load_n(&g_kll.Settings.CurrentNumber, __ATOMIC_SEQ_CST);
}
ULONG logConfig_GetDumpSize() {
    return __atomic_load_n(&g_kll.Settings.DumpSize, __ATOMIC_SEQ_CST);
}
