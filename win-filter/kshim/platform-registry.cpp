/*
 * Serves the registry backend's calls from the platform's registry store. The constructor opens
 * the machine key once and keeps the result; after that, each call opens the key at its path below
 * the machine key, works on it and passes the status back. No opened subkey is kept between calls,
 * so a path is resolved anew each time.
 */
#include "win-filter/kshim/platform-registry.h"

#include "platform/registry.h"

namespace kshim {

struct PlatformRegistry::Impl {
    vyr::platform::RegistryKey machine;
    NTSTATUS open_status = STATUS_SUCCESS;

    NTSTATUS Open(std::u16string_view path, vyr::platform::RegistryKey& key) const {
        // machine is used only if the constructor managed to open it; otherwise the saved status
        // answers the call.
        if (!NT_SUCCESS(open_status)) {
            return open_status;
        }
        NTSTATUS status = machine.OpenSubkey(path, key);
        // The kernel reports a missing key on the way as a missing name too.
        return status == STATUS_OBJECT_PATH_NOT_FOUND ? STATUS_OBJECT_NAME_NOT_FOUND : status;
    }
};

PlatformRegistry::PlatformRegistry(const std::filesystem::path& registry_dir, NTSTATUS* status)
    : impl_(std::make_unique<Impl>()) {
    // Kept as well as returned, since the object exists even after a failed open and later calls
    // need the reason.
    impl_->open_status = vyr::platform::RegistryKey::OpenMachine(registry_dir, impl_->machine);
    *status = impl_->open_status;
}

PlatformRegistry::~PlatformRegistry() = default;

NTSTATUS PlatformRegistry::OpenKey(std::u16string_view path, std::u16string* stored_path) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (NT_SUCCESS(status)) {
        *stored_path = key.Path();
    }
    return status;
}

NTSTATUS PlatformRegistry::CreateKey(std::u16string_view path, bool* created, std::u16string* stored_path) {
    // As in the kernel, only the last key of the path is created: its parent must exist.
    size_t split = path.rfind(u'\\');
    vyr::platform::RegistryKey parent;
    // For A\B\C the split is 3, so A\B is opened and C is created below it. Without a backslash
    // the parent path is empty and the whole path is the new name.
    NTSTATUS status = impl_->Open(split == std::u16string_view::npos ? u"" : path.substr(0, split), parent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    vyr::platform::RegistryKey key;
    // created goes straight to the store, which decides whether the key is new or was there
    // before.
    status = parent.CreateSubkey(split == std::u16string_view::npos ? path : path.substr(split + 1), key,
                                 created);
    if (NT_SUCCESS(status)) {
        *stored_path = key.Path();
    }
    return status;
}

NTSTATUS PlatformRegistry::QueryValue(std::u16string_view path, std::u16string_view name,
                                      RegistryValue* value) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    vyr::platform::RegistryValue stored;
    status = key.QueryValue(name, stored);
    if (NT_SUCCESS(status)) {
        // The name comes from the request and so has the caller's spelling; ListValues takes it
        // from the store instead.
        value->name = std::u16string(name);
        value->type = stored.type;
        value->data = std::move(stored.data);
    }
    return status;
}

NTSTATUS PlatformRegistry::SetValue(std::u16string_view path, const RegistryValue& value) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return key.SetValue(value.name, value.type, value.data);
}

NTSTATUS PlatformRegistry::DeleteValue(std::u16string_view path, std::u16string_view name) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return key.DeleteValue(name);
}

NTSTATUS PlatformRegistry::ListSubkeys(std::u16string_view path, std::vector<std::u16string>* names) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Reached only once the key is open, so a path that cannot be opened leaves the caller's list
    // as it was.
    names->clear();
    for (uint32_t index = 0;; ++index) {
        std::u16string name;
        status = key.EnumerateSubkey(index, name);
        // This status is a warning and fails NT_SUCCESS, so it has to be tested first, or a
        // complete listing would be returned as an error. After any other failure, the names
        // gathered so far stay in the list.
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        names->push_back(std::move(name));
    }
}

NTSTATUS PlatformRegistry::ListValues(std::u16string_view path, std::vector<RegistryValue>* values) {
    vyr::platform::RegistryKey key;
    NTSTATUS status = impl_->Open(path, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    values->clear();
    for (uint32_t index = 0;; ++index) {
        // Both objects are made afresh in each round, because their contents are moved out at its
        // end.
        RegistryValue value;
        vyr::platform::RegistryValue stored;
        status = key.EnumerateValue(index, value.name, stored);
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        value.type = stored.type;
        value.data = std::move(stored.data);
        values->push_back(std::move(value));
    }
}

}  // namespace kshim
