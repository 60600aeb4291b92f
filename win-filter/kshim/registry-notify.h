#pragma once
// Registry callbacks: a driver registers a routine that is told, after the fact, of every value set or deleted
// through the registry calls (and of changes the host reports from other processes). Only the post-operation
// notifications of value changes and key deletion are produced. Thread-safe; callbacks run on the thread of the
// change, at PASSIVE_LEVEL, and must not register or unregister callbacks.
#include <string_view>

#include "win-filter/kshim/object.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/unicode-string.h"

enum REG_NOTIFY_CLASS : ULONG {
    RegNtPreRenameKey = 4,
    RegNtPostDeleteKey = 15,
    RegNtPostSetValueKey = 16,
    RegNtPostDeleteValueKey = 17,
    RegNtPostRenameKey = 19,
};

// Argument2 of a post notification.
struct REG_POST_OPERATION_INFORMATION {
    void* Object;             // the key object
    NTSTATUS Status;          // the operation's result
    void* PreInformation;     // the operation's record (below)
    NTSTATUS ReturnStatus;
    void* CallContext;
    void* ObjectContext;
    void* Reserved;
};

struct REG_SET_VALUE_KEY_INFORMATION {
    void* Object;
    const UNICODE_STRING* ValueName;
    ULONG TitleIndex;
    ULONG Type;
    const void* Data;
    ULONG DataSize;
    void* CallContext;
    void* ObjectContext;
    void* Reserved;
};

struct REG_DELETE_VALUE_KEY_INFORMATION {
    void* Object;
    const UNICODE_STRING* ValueName;
    void* CallContext;
    void* ObjectContext;
    void* Reserved;
};

struct REG_DELETE_KEY_INFORMATION {
    void* Object;
    void* CallContext;
    void* ObjectContext;
    void* Reserved;
};

// context, class (REG_NOTIFY_CLASS as a pointer-sized integer), the class's record.
using EX_CALLBACK_FUNCTION = NTSTATUS(void* context, void* argument1, void* argument2);

NTSTATUS CmRegisterCallbackEx(EX_CALLBACK_FUNCTION* function, const UNICODE_STRING* altitude, void* driver,
                              void* context, LARGE_INTEGER* cookie, void* reserved);
NTSTATUS CmUnRegisterCallback(LARGE_INTEGER cookie);

// The identifier (stable for a key path) and full name ("\REGISTRY\MACHINE\...") of a key object passed to a
// callback. The name of the Ex form is released with CmCallbackReleaseKeyObjectIDEx; the other one lives as
// long as the object.
NTSTATUS CmCallbackGetKeyObjectID(LARGE_INTEGER* cookie, void* object, uintptr_t* object_id,
                                  const UNICODE_STRING** object_name);
NTSTATUS CmCallbackGetKeyObjectIDEx(LARGE_INTEGER* cookie, void* object, uintptr_t* object_id,
                                    const UNICODE_STRING** object_name, ULONG flags);
void CmCallbackReleaseKeyObjectIDEx(const UNICODE_STRING* object_name);

namespace kshim {

// A key object: what a key handle names and what a callback receives as its Object.
struct KeyObject {
    ObjectHeader Object;
    std::u16string Path;  // below HKEY_LOCAL_MACHINE, as stored
};

// Called by the registry calls after a successful change.
void NotifyValueSet(void* key_object, std::u16string_view key_path, const RegistryValue& value);
void NotifyValueDeleted(void* key_object, std::u16string_view key_path, std::u16string_view name);

// Reports a change made by another process (seen by the host's watch on the registry store).
void ReportValueChange(std::u16string_view key_path, std::u16string_view name, bool deleted);
void ReportKeyDeleted(std::u16string_view key_path);

}  // namespace kshim
