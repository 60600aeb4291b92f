/*
 * Keeps the list of registered registry callbacks and calls them after a value is set or deleted
 * or a key is deleted. Changes arrive from the registry calls with their own key object, or
 * through the report functions, which make a temporary one for the length of the call. Both ways
 * build a record on the stack and hand it to one delivery routine, which wraps it in a
 * post-operation record for each callback. Callbacks can then ask for the identifier and full name
 * of the key object they were given.
 */
#include "win-filter/kshim/registry-notify.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win-filter/kshim/object.h"

namespace {

struct RegistryCallback {
    int64_t cookie;
    EX_CALLBACK_FUNCTION* function;
    void* context;
};

// Guards both the list and the cookie counter.
std::mutex registry_callback_lock;
std::vector<RegistryCallback> registry_callbacks;
// Cookies start at 1 and are not reused, so a zeroed cookie matches no registration.
int64_t next_cookie = 1;

using kshim::KeyObject;

// Callbacks run from this copy with the lock released, so a slow callback does not block other
// threads. A registration changed after the copy is taken does not affect the delivery under way.
std::vector<RegistryCallback> Snapshot() {
    std::lock_guard lock(registry_callback_lock);
    return registry_callbacks;
}

// The records live on the callers' stacks, so a callback must copy what it wants to keep. Its
// return value is ignored, as the change has already been made.
void Deliver(REG_NOTIFY_CLASS notify_class, void* object, void* pre_information) {
    REG_POST_OPERATION_INFORMATION post{};
    post.Object = object;
    post.Status = STATUS_SUCCESS;
    post.PreInformation = pre_information;
    post.ReturnStatus = STATUS_SUCCESS;
    for (const auto& registration : Snapshot()) {
        // One record serves all the callbacks, so a context written by the previous one is cleared
        // first.
        post.CallContext = nullptr;
        registration.function(registration.context,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(notify_class)), &post);
    }
}

// Builds the full name in two allocations, the structure and its buffer, which
// CmCallbackReleaseKeyObjectIDEx frees in turn. An empty path names the root key and gets no
// trailing separator.
UNICODE_STRING* NewName(std::u16string_view path) {
    std::u16string name = u"\\REGISTRY\\MACHINE";
    if (!path.empty()) {
        name += u'\\';
        name += path;
    }
    auto* buffer = new WCHAR[name.size() + 1];
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    auto* result = new UNICODE_STRING;
    result->Buffer = buffer;
    // Lengths are in bytes and Length leaves out the terminator: the path "Logging" makes 25
    // characters, so Length is 50 and MaximumLength 52.
    result->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    result->MaximumLength = static_cast<USHORT>(result->Length + sizeof(WCHAR));
    return result;
}

const std::u16string& PathOf(void* object) { return static_cast<KeyObject*>(object)->Path; }

// The cast relies on the object header being the first member of KeyObject.
void DeleteNotifiedKey(kshim::ObjectHeader* object) { delete reinterpret_cast<KeyObject*>(object); }

// Names handed out by CmCallbackGetKeyObjectID, kept until the process ends (that form has no release).
std::mutex legacy_names_lock;
std::vector<UNICODE_STRING*> legacy_names;

}  // namespace

NTSTATUS CmRegisterCallbackEx(EX_CALLBACK_FUNCTION* function, const UNICODE_STRING* /*altitude*/,
                              void* /*driver*/, void* context, LARGE_INTEGER* cookie, void* /*reserved*/) {
    if (function == nullptr || cookie == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(registry_callback_lock);
    cookie->QuadPart = next_cookie++;
    registry_callbacks.push_back({cookie->QuadPart, function, context});
    return STATUS_SUCCESS;
}

NTSTATUS CmUnRegisterCallback(LARGE_INTEGER cookie) {
    std::lock_guard lock(registry_callback_lock);
    for (auto it = registry_callbacks.begin(); it != registry_callbacks.end(); ++it) {
        if (it->cookie == cookie.QuadPart) {
            registry_callbacks.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CmCallbackGetKeyObjectIDEx(LARGE_INTEGER* /*cookie*/, void* object, uintptr_t* object_id,
                                    const UNICODE_STRING** object_name, ULONG /*flags*/) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string& path = PathOf(object);
    // The path is case-folded before hashing, so two spellings of a key share an identifier, and
    // the low bit is set so that it is never zero. Either output may be null when the caller does
    // not want it.
    if (object_id != nullptr) {
        *object_id = std::hash<std::u16string>{}(kshim::RegistryFoldCase(path)) | 1;
    }
    if (object_name != nullptr) {
        *object_name = NewName(path);
    }
    return STATUS_SUCCESS;
}

void CmCallbackReleaseKeyObjectIDEx(const UNICODE_STRING* object_name) {
    if (object_name != nullptr) {
        delete[] object_name->Buffer;
        delete object_name;
    }
}

NTSTATUS CmCallbackGetKeyObjectID(LARGE_INTEGER* cookie, void* object, uintptr_t* object_id,
                                  const UNICODE_STRING** object_name) {
    // The name goes into a local first, so it can be released when the caller passed no place for
    // it. On failure it is still null, which the release accepts.
    const UNICODE_STRING* name = nullptr;
    NTSTATUS status = CmCallbackGetKeyObjectIDEx(cookie, object, object_id, &name, 0);
    if (NT_SUCCESS(status) && object_name != nullptr) {
        *object_name = name;
        std::lock_guard lock(legacy_names_lock);
        legacy_names.push_back(const_cast<UNICODE_STRING*>(name));
    } else {
        CmCallbackReleaseKeyObjectIDEx(name);
    }
    return status;
}

namespace kshim {

void NotifyValueSet(void* key_object, std::u16string_view /*key_path*/, const RegistryValue& value) {
    // The string borrows the value's characters without a terminator, so both lengths are the same
    // and readers must go by Length. It is valid only during the delivery.
    UNICODE_STRING name{static_cast<USHORT>(value.name.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(value.name.size() * sizeof(WCHAR)),
                        const_cast<WCHAR*>(value.name.data())};
    REG_SET_VALUE_KEY_INFORMATION information{};
    information.Object = key_object;
    information.ValueName = &name;
    information.Type = value.type;
    information.Data = value.data.data();
    information.DataSize = static_cast<ULONG>(value.data.size());
    Deliver(RegNtPostSetValueKey, key_object, &information);
}

void NotifyValueDeleted(void* key_object, std::u16string_view /*key_path*/, std::u16string_view name) {
    UNICODE_STRING value_name{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                              const_cast<WCHAR*>(name.data())};
    REG_DELETE_VALUE_KEY_INFORMATION information{};
    information.Object = key_object;
    information.ValueName = &value_name;
    Deliver(RegNtPostDeleteValueKey, key_object, &information);
}

namespace {

KeyObject* NewNotifiedKey(std::u16string_view key_path) {
    auto* key = new KeyObject;
    InitializeObject(&key->Object, kKeyObject, DeleteNotifiedKey);
    key->Path = std::u16string(key_path);
    return key;
}

}  // namespace

// The report of a set carries no data, so the value is read back from the store. Callbacks see
// what is there now, and hear nothing if the value cannot be read.
void ReportValueChange(std::u16string_view key_path, std::u16string_view name, bool deleted) {
    KeyObject* key = NewNotifiedKey(key_path);
    if (deleted) {
        NotifyValueDeleted(key, key_path, name);
    } else {
        RegistryValue value;
        if (NT_SUCCESS(RegistryBackend().QueryValue(key_path, name, &value))) {
            NotifyValueSet(key, key_path, value);
        }
    }
    // Drops the reference held here once delivery is over, so a callback must not keep the bare
    // object pointer.
    ObDereferenceObject(key);
}

void ReportKeyDeleted(std::u16string_view key_path) {
    KeyObject* key = NewNotifiedKey(key_path);
    REG_DELETE_KEY_INFORMATION information{};
    // The record and the post-operation record both point at the same key object.
    information.Object = key;
    Deliver(RegNtPostDeleteKey, key, &information);
    ObDereferenceObject(key);
}

}  // namespace kshim
