#pragma once
// The kernel's registry calls over the substitute's registry backend (registry-backend.h). Key names are
// "\Registry\Machine\<path>" or relative to an open key handle; comparisons ignore case. Key handles are
// closed with ZwClose. Results follow the kernel: STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value,
// STATUS_BUFFER_TOO_SMALL when the buffer does not hold the fixed part of an answer and
// STATUS_BUFFER_OVERFLOW when it holds the fixed part but not the whole (the fixed part is then filled in),
// with the needed size in result_length; STATUS_NO_MORE_ENTRIES past the last index of an enumeration.
#include <string>

#include "win-filter/kshim/object.h"
#include "win-filter/kshim/unicode-string.h"

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_INFORMATION_CLASS : ULONG {
    KeyBasicInformation = 0,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
};

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;  // bytes of the longest subkey name
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;  // bytes
    WCHAR Class[1];
};

struct KEY_NAME_INFORMATION {
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, ULONG title_index,
                     UNICODE_STRING* class_name, ULONG options, ULONG* disposition);
NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, void* information, ULONG length,
                    ULONG* result_length);
NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS information_class, void* information,
                        ULONG length, ULONG* result_length);
NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information, ULONG length,
                         ULONG* result_length);
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS information_class,
                             void* information, ULONG length, ULONG* result_length);
NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* value_name, ULONG title_index, ULONG type,
                       const void* data, ULONG data_size);
NTSTATUS ZwDeleteValueKey(HANDLE key, const UNICODE_STRING* value_name);

namespace kshim {
// The full path (below HKEY_LOCAL_MACHINE) of an open key handle, for the registry callbacks and tests.
NTSTATUS KeyPathOfHandle(HANDLE key, std::u16string* path);
}  // namespace kshim
