/*
 * Keeps a registry tree in memory and supplies the backend used when none has been installed. Keys
 * nest in maps indexed by upper-cased names, while keys and values also hold the spelling they
 * were created with, so lookups ignore case and listings return the original names. A call takes
 * the one lock in State, walks down from the root with Find and then works on the key it got, so
 * threads see whole operations.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/unicode-string.h"

namespace kshim {

// Converts one UTF-16 unit at a time, so the length does not change. Map insertions, lookups and
// erasures must all use this form, or a name stored under one spelling would be missed under
// another.
std::u16string RegistryFoldCase(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return folded;
}

struct MemoryRegistry::Key {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
    std::map<std::u16string, RegistryValue> values;          // by folded name
};

struct MemoryRegistry::State {
    std::mutex lock;
    Key root;

    // The key at path, or nullptr; stored (optional) receives the path with the names' case of creation.
    Key* Find(std::u16string_view path, std::u16string* stored = nullptr) {
        // Takes no lock itself: the caller already holds it, and a std::mutex must not be locked
        // twice by one thread.
        Key* key = &root;
        if (stored != nullptr) {
            stored->clear();
        }
        size_t start = 0;
        while (start < path.size()) {
            size_t end = path.find(u'\\', start);
            if (end == std::u16string_view::npos) {
                end = path.size();
            }
            // Empty components are skipped, so \a\\B resolves like a\B, and an empty path yields
            // the root.
            if (end > start) {
                auto it = key->subkeys.find(RegistryFoldCase(path.substr(start, end - start)));
                if (it == key->subkeys.end()) {
                    // stored now holds just the names matched before the missing one, so it is
                    // meaningful only after success.
                    return nullptr;
                }
                key = it->second.get();
                if (stored != nullptr) {
                    if (!stored->empty()) {
                        *stored += u'\\';
                    }
                    *stored += key->name;
                }
            }
            start = end + 1;
        }
        return key;
    }
};

MemoryRegistry::MemoryRegistry() : state_(new State) {}
MemoryRegistry::~MemoryRegistry() { delete state_; }

NTSTATUS MemoryRegistry::OpenKey(std::u16string_view path, std::u16string* stored_path) {
    std::lock_guard lock(state_->lock);
    if (state_->Find(path, stored_path) == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MemoryRegistry::CreateKey(std::u16string_view path, bool* created, std::u16string* stored_path) {
    std::lock_guard lock(state_->lock);
    if (state_->Find(path, stored_path) != nullptr) {
        *created = false;
        return STATUS_SUCCESS;
    }
    // Only the last component is created. For A\b\C, where the middle key was created as B, split
    // is 3, the parent path is A\b, stored_parent becomes A\B and the caller receives A\B\C.
    size_t split = path.rfind(u'\\');
    std::u16string_view parent_path = split == std::u16string_view::npos ? u"" : path.substr(0, split);
    std::u16string_view name = split == std::u16string_view::npos ? path : path.substr(split + 1);
    std::u16string stored_parent;
    Key* parent = state_->Find(parent_path, &stored_parent);
    if (parent == nullptr || name.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto key = std::make_unique<Key>();
    key->name = std::u16string(name);
    parent->subkeys.emplace(RegistryFoldCase(name), std::move(key));
    *created = true;
    *stored_path = stored_parent.empty() ? std::u16string(name) : stored_parent + u'\\' + std::u16string(name);
    return STATUS_SUCCESS;
}

NTSTATUS MemoryRegistry::QueryValue(std::u16string_view path, std::u16string_view name,
                                    RegistryValue* value) {
    std::lock_guard lock(state_->lock);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto it = key->values.find(RegistryFoldCase(name));
    if (it == key->values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *value = it->second;
    return STATUS_SUCCESS;
}

NTSTATUS MemoryRegistry::SetValue(std::u16string_view path, const RegistryValue& value) {
    std::lock_guard lock(state_->lock);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // After Port has been set, setting PORT finds the same entry and replaces its type and data,
    // and listings still say Port.
    auto folded = RegistryFoldCase(value.name);
    auto it = key->values.find(folded);
    if (it != key->values.end()) {
        // Keep the name's first spelling, as the registry does.
        it->second.type = value.type;
        it->second.data = value.data;
    } else {
        key->values.emplace(folded, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MemoryRegistry::DeleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard lock(state_->lock);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // erase returns how many entries went, 0 or 1 for a map, so deleting an absent value is
    // reported like a missing key.
    return key->values.erase(RegistryFoldCase(name)) == 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS MemoryRegistry::ListSubkeys(std::u16string_view path, std::vector<std::u16string>* names) {
    std::lock_guard lock(state_->lock);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    names->clear();
    // The order is that of the folded names, not of creation: b made before A is listed after it.
    for (const auto& [folded, subkey] : key->subkeys) {
        names->push_back(subkey->name);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MemoryRegistry::ListValues(std::u16string_view path, std::vector<RegistryValue>* values) {
    std::lock_guard lock(state_->lock);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    values->clear();
    for (const auto& [folded, value] : key->values) {
        values->push_back(value);
    }
    return STATUS_SUCCESS;
}

namespace {
// Not owned: whoever installs a backend keeps it alive while calls may reach it. Setting null
// brings back the default registry.
IRegistryBackend* installed_backend = nullptr;
}  // namespace

void SetRegistryBackend(IRegistryBackend* backend) { installed_backend = backend; }

IRegistryBackend& RegistryBackend() {
    if (installed_backend == nullptr) {
        // Built on the first call that needs it and then kept, so its keys survive a period in
        // which another backend is installed.
        static MemoryRegistry default_registry;
        return default_registry;
    }
    return *installed_backend;
}

}  // namespace kshim
