/*
 * Turns kernel-style registry calls into operations on kshim::RegistryBackend(). Opening or
 * creating a key resolves the object name to a path below the machine root, passes it to the
 * backend and keeps the path the backend hands back in a new KeyObject behind a handle. Later
 * calls turn the handle back into that object, use its Path to address the backend and drop their
 * reference before returning. Query and enumeration answers are built as a fixed record plus a
 * variable part and leave through CopyOut, which applies the short-buffer rules. Successful value
 * changes are also announced through the registry-notify functions.
 */
#include "win-filter/kshim/registry.h"

#include <cstring>
#include <new>
#include <string>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/registry-notify.h"

namespace {

// ResolvePath matches this without regard to case and strips it, so the machine root resolves to
// an empty path. ZwQueryKey puts it back, spelled exactly as here.
constexpr std::u16string_view kMachinePrefix = u"\\REGISTRY\\MACHINE";

using kshim::KeyObject;

// The cast from header to KeyObject, here and in ReferenceKey, relies on Object sitting at the
// very start of KeyObject.
void DeleteKey(kshim::ObjectHeader* object) { delete reinterpret_cast<KeyObject*>(object); }

// A non-null result carries a reference that the caller must drop with ObDereferenceObject on each
// path out. Callers report null as STATUS_INVALID_HANDLE.
KeyObject* ReferenceKey(HANDLE handle) {
    return reinterpret_cast<KeyObject*>(kshim::ReferenceHandle(handle, kshim::kKeyObject));
}

// Length counts bytes, so 10 bytes give a view of 5 characters, and no terminator is needed. The
// view borrows Buffer and must not outlive it. A null string and a null Buffer both read as an
// empty name.
std::u16string_view View(const UNICODE_STRING* text) {
    if (text == nullptr || text->Buffer == nullptr) {
        return {};
    }
    return {text->Buffer, text->Length / sizeof(WCHAR)};
}

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           kshim::RegistryFoldCase(text.substr(0, prefix.size())) == kshim::RegistryFoldCase(prefix);
}

// The key path an object name names, or an error status.
NTSTATUS ResolvePath(const OBJECT_ATTRIBUTES* attributes, std::u16string* path) {
    if (attributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name = View(attributes->ObjectName);
    std::u16string result;
    if (attributes->RootDirectory != nullptr) {
        // The reference is needed only while the root's path is copied; the rest of the function
        // works on that copy.
        KeyObject* root = ReferenceKey(attributes->RootDirectory);
        if (root == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        result = root->Path;
        ObDereferenceObject(root);
        // With a root handle the name must be relative: "Sub" under "Software\Vendor" gives
        // "Software\Vendor\Sub", while "\Sub" is refused. An empty name resolves to the root key's
        // own path.
        if (!name.empty() && name.front() == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
    } else {
        if (!StartsWithIgnoringCase(name, kMachinePrefix)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        name.remove_prefix(kMachinePrefix.size());
        if (!name.empty()) {
            // A matching prefix is not enough: "\REGISTRY\MACHINEX" passes the test above but
            // names something else, so the prefix has to end the name or be followed by a
            // backslash.
            if (name.front() != u'\\') {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            name.remove_prefix(1);
        }
    }
    // Components must be non-empty (a trailing backslash is tolerated).
    if (!name.empty() && name.back() == u'\\') {
        name.remove_suffix(1);
    }
    // The second test catches an absolute name such as "\REGISTRY\MACHINE\\A": its first separator
    // is already stripped, which leaves "\A" with no double backslash to find.
    if (name.find(u"\\\\") != std::u16string_view::npos || (!name.empty() && name.front() == u'\\')) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!name.empty()) {
        // An empty result means the name hangs directly below the machine root, and paths are kept
        // without a leading backslash.
        if (!result.empty()) {
            result += u'\\';
        }
        result += name;
    }
    *path = std::move(result);
    return STATUS_SUCCESS;
}

// Wraps a path in a new key object and publishes it as a handle. *handle is written only on
// success.
NTSTATUS InsertKey(std::u16string path, HANDLE* handle) {
    auto* key = new (std::nothrow) KeyObject;
    if (key == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The header is set up with DeleteKey as its delete routine before the object is handed to the
    // handle table.
    kshim::InitializeObject(&key->Object, kshim::kKeyObject, DeleteKey);
    key->Path = std::move(path);
    HANDLE inserted = kshim::InsertHandle(&key->Object);
    if (inserted == nullptr) {
        // No handle refers to the object at this point, so it is deleted directly.
        DeleteKey(&key->Object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = inserted;
    return STATUS_SUCCESS;
}

// Writes a record of fixed part `fixed` and variable part `variable` (at offset `fixed`) into the caller's
// buffer with the kernel's rules for short buffers.
NTSTATUS CopyOut(const void* record, ULONG fixed, const void* variable, ULONG variable_length,
                 void* information, ULONG length, ULONG* result_length) {
    // The full size is reported before the length checks, so a caller whose buffer was too short
    // can allocate result_length bytes and repeat the call.
    ULONG needed = fixed + variable_length;
    *result_length = needed;
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(information, record, fixed);
    // With a fixed part of 12 bytes and 4 bytes of data, needed is 16. A length of 14 copies 12 +
    // 2 bytes and returns STATUS_BUFFER_OVERFLOW; a length of 11 has already returned above with
    // the buffer untouched. The check above also keeps length - fixed from wrapping below zero.
    ULONG copied = length < needed ? length - fixed : variable_length;
    if (variable != nullptr && copied != 0) {
        std::memcpy(static_cast<char*>(information) + fixed, variable, copied);
    }
    return length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS DescribeSubkey(const std::u16string& name, KEY_INFORMATION_CLASS information_class,
                        void* information, ULONG length, ULONG* result_length) {
    if (information_class != KeyBasicInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    // Value-initialised so that the fields not set here, LastWriteTime and TitleIndex, reach the
    // caller as zero.
    KEY_BASIC_INFORMATION record{};
    record.NameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    // The fixed part ends at offsetof(Name), not at sizeof, because sizeof would also count the
    // one-element Name array and any padding after it. The name is copied without a terminator;
    // NameLength gives its extent.
    return CopyOut(&record, offsetof(KEY_BASIC_INFORMATION, Name), name.data(), record.NameLength,
                   information, length, result_length);
}

NTSTATUS DescribeValue(const kshim::RegistryValue& value, KEY_VALUE_INFORMATION_CLASS information_class,
                       void* information, ULONG length, ULONG* result_length) {
    if (information_class == KeyValuePartialInformation) {
        KEY_VALUE_PARTIAL_INFORMATION record{};
        record.Type = value.type;
        record.DataLength = static_cast<ULONG>(value.data.size());
        return CopyOut(&record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), value.data.data(),
                       record.DataLength, information, length, result_length);
    }
    if (information_class == KeyValueFullInformation) {
        KEY_VALUE_FULL_INFORMATION record{};
        record.Type = value.type;
        record.NameLength = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
        ULONG name_end = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + record.NameLength;
        // Rounds the end of the name up to a multiple of 8. Name starts at offset 20, so a
        // three-character name ends at 26 and the data goes to offset 32.
        record.DataOffset = (name_end + 7) & ~7u;
        record.DataLength = static_cast<ULONG>(value.data.size());
        // Holds what follows the fixed part: name, zero padding, data. In the same example that is
        // 32 - 20 = 12 bytes plus the data. DataOffset counts from the start of the record, so
        // offsetof(Name) is subtracted whenever it is used as an index into this buffer.
        std::string variable(record.DataOffset - offsetof(KEY_VALUE_FULL_INFORMATION, Name) +
                                 record.DataLength,
                             '\0');
        std::memcpy(variable.data(), value.name.data(), record.NameLength);
        if (record.DataLength != 0) {
            std::memcpy(variable.data() + (record.DataOffset - offsetof(KEY_VALUE_FULL_INFORMATION, Name)),
                        value.data.data(), record.DataLength);
        }
        return CopyOut(&record, offsetof(KEY_VALUE_FULL_INFORMATION, Name), variable.data(),
                       static_cast<ULONG>(variable.size()), information, length, result_length);
    }
    return STATUS_INVALID_PARAMETER;
}

// Precondition asserted by the Zw calls below: they may run at PASSIVE_LEVEL or APC_LEVEL, but not
// while a spin lock holds the thread at DISPATCH_LEVEL.
bool PassiveOrApc() { return KeGetCurrentIrql() <= APC_LEVEL; }

}  // namespace

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK /*access*/, OBJECT_ATTRIBUTES* attributes,
                     ULONG /*title_index*/, UNICODE_STRING* /*class_name*/, ULONG /*options*/,
                     ULONG* disposition) {
    KSHIM_ASSERT(PassiveOrApc());
    std::u16string path;
    NTSTATUS status = ResolvePath(attributes, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool created = false;
    // The handle keeps the path returned by the backend, not the one the caller spelled, so later
    // name queries report the backend's form.
    std::u16string stored;
    status = kshim::RegistryBackend().CreateKey(path, &created, &stored);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = InsertKey(std::move(stored), key);
    // Disposition is optional and is left untouched unless a handle was really produced.
    if (NT_SUCCESS(status) && disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK /*access*/, OBJECT_ATTRIBUTES* attributes) {
    KSHIM_ASSERT(PassiveOrApc());
    std::u16string path;
    NTSTATUS status = ResolvePath(attributes, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string stored;
    status = kshim::RegistryBackend().OpenKey(path, &stored);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return InsertKey(std::move(stored), key);
}

NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, void* information, ULONG length,
                    ULONG* result_length) {
    KSHIM_ASSERT(PassiveOrApc());
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Works on a copy of the path so that the reference can be dropped once, ahead of the several
    // returns below.
    std::u16string path = object->Path;
    ObDereferenceObject(object);
    if (information_class == KeyNameInformation) {
        // Answered from the handle's path alone, without asking the backend. For "Software" the
        // name is 17 + 1 + 8 = 26 characters, so NameLength is 52; the machine root gets the bare
        // prefix with no trailing backslash.
        std::u16string name(kMachinePrefix);
        if (!path.empty()) {
            name += u'\\';
            name += path;
        }
        KEY_NAME_INFORMATION record{};
        record.NameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        return CopyOut(&record, offsetof(KEY_NAME_INFORMATION, Name), name.data(), record.NameLength,
                       information, length, result_length);
    }
    if (information_class != KeyFullInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> subkeys;
    std::vector<kshim::RegistryValue> values;
    NTSTATUS status = kshim::RegistryBackend().ListSubkeys(path, &subkeys);
    if (NT_SUCCESS(status)) {
        status = kshim::RegistryBackend().ListValues(path, &values);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The maxima start at zero and stay there for a key without subkeys or values. They are byte
    // counts, so a caller can size one buffer for a whole enumeration by adding the fixed part of
    // the record it will ask for.
    KEY_FULL_INFORMATION record{};
    record.ClassOffset = 0xFFFFFFFF;
    record.SubKeys = static_cast<ULONG>(subkeys.size());
    record.Values = static_cast<ULONG>(values.size());
    for (const auto& name : subkeys) {
        record.MaxNameLen = std::max(record.MaxNameLen, static_cast<ULONG>(name.size() * sizeof(WCHAR)));
    }
    for (const auto& value : values) {
        record.MaxValueNameLen =
            std::max(record.MaxValueNameLen, static_cast<ULONG>(value.name.size() * sizeof(WCHAR)));
        record.MaxValueDataLen = std::max(record.MaxValueDataLen, static_cast<ULONG>(value.data.size()));
    }
    // There is no variable part, so needed equals the fixed size: the answer either fits whole or
    // is STATUS_BUFFER_TOO_SMALL.
    return CopyOut(&record, offsetof(KEY_FULL_INFORMATION, Class), nullptr, 0, information, length,
                   result_length);
}

NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS information_class, void* information,
                        ULONG length, ULONG* result_length) {
    KSHIM_ASSERT(PassiveOrApc());
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Each call fetches a fresh list and picks one entry from it. No position is kept between
    // calls, so adding or deleting subkeys during an enumeration can shift the indexes.
    std::vector<std::u16string> subkeys;
    NTSTATUS status = kshim::RegistryBackend().ListSubkeys(object->Path, &subkeys);
    ObDereferenceObject(object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Checked before the information class, so an index past the end gives STATUS_NO_MORE_ENTRIES
    // even for a class DescribeSubkey would reject.
    if (index >= subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return DescribeSubkey(subkeys[index], information_class, information, length, result_length);
}

NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information, ULONG length,
                         ULONG* result_length) {
    KSHIM_ASSERT(PassiveOrApc());
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    kshim::RegistryValue value;
    // A null value_name reaches the backend as an empty name. The value is fetched into a local
    // copy, so the key can be released before the answer is formatted.
    NTSTATUS status = kshim::RegistryBackend().QueryValue(object->Path, View(value_name), &value);
    ObDereferenceObject(object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return DescribeValue(value, information_class, information, length, result_length);
}

NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS information_class,
                             void* information, ULONG length, ULONG* result_length) {
    KSHIM_ASSERT(PassiveOrApc());
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Lists afresh on each call, as ZwEnumerateKey does, with the same effect on indexes when
    // values change in between.
    std::vector<kshim::RegistryValue> values;
    NTSTATUS status = kshim::RegistryBackend().ListValues(object->Path, &values);
    ObDereferenceObject(object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (index >= values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return DescribeValue(values[index], information_class, information, length, result_length);
}

NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* value_name, ULONG /*title_index*/, ULONG type,
                       const void* data, ULONG data_size) {
    KSHIM_ASSERT(PassiveOrApc());
    // Null data is accepted only with size zero, which stores an empty value.
    if (data == nullptr && data_size != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    kshim::RegistryValue value;
    value.name = std::u16string(View(value_name));
    value.type = type;
    value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_size);
    NTSTATUS status = kshim::RegistryBackend().SetValue(object->Path, value);
    if (NT_SUCCESS(status)) {
        // Sent only after the backend has accepted the value. The reference is held until
        // afterwards because the notification receives the key object itself.
        kshim::NotifyValueSet(object, object->Path, value);
    }
    ObDereferenceObject(object);
    return status;
}

NTSTATUS ZwDeleteValueKey(HANDLE key, const UNICODE_STRING* value_name) {
    KSHIM_ASSERT(PassiveOrApc());
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = kshim::RegistryBackend().DeleteValue(object->Path, View(value_name));
    if (NT_SUCCESS(status)) {
        // As with setting, a failed delete, for example of a missing value, sends no notification.
        kshim::NotifyValueDeleted(object, object->Path, View(value_name));
    }
    ObDereferenceObject(object);
    return status;
}

namespace kshim {

// Copies the path while the reference is held; *path is left unchanged when the handle is not a
// key.
NTSTATUS KeyPathOfHandle(HANDLE key, std::u16string* path) {
    KeyObject* object = ReferenceKey(key);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    *path = object->Path;
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

}  // namespace kshim
