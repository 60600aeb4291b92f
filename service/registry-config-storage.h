#pragma once
// The configuration record kept in the registry, one value per field under the field's name: u32
// and flags as REG_DWORD (any non-zero value reads as true, true is written as 1), u64 as
// REG_QWORD, texts as REG_SZ (REG_EXPAND_SZ also read, never expanded), ProcessPriority as the
// REG_SZ name of its level.
//
// Loading reads every field on its own: a missing value keeps the field, a value that cannot be
// used (wrong registry type, unknown priority name, a failed query) is logged at ERROR level with
// its field index and keeps the field, and the next field is still read. A key that cannot be
// opened is logged once and nothing is read or written. No lock of its own: the configuration calls
// it under its mutex.
#include <memory>
#include <string>

#include "common/windows/win-reg-key.h"
#include "contracts/config.h"
#include "service/config-storage.h"

namespace vyr {

template <class Record>
class RegistryConfigStorage;

template <>
class RegistryConfigStorage<VyrGuestContracts::Config> final
    : public service::config::IConfigStorage<VyrGuestContracts::Config> {
public:
    // The key is opened on every call, never created.
    RegistryConfigStorage(RegRootKey root, std::u16string keyPath);

    void Load(VyrGuestContracts::Config& record) override;
    bool Save(const VyrGuestContracts::Config& record) override;

private:
    RegRootKey mRoot;
    std::u16string mKeyPath;
};

namespace win_daemon {

// The service's configuration key below the given root.
inline constexpr char16_t kServiceConfigKeyPath[] = u"SOFTWARE\\Kelvo\\Kelvo VYR Agent Service";

class ServiceConfigRegistry final
    : public service::config::IConfigStorage<VyrGuestContracts::Config> {
public:
    explicit ServiceConfigRegistry(RegRootKey root);

    void Load(VyrGuestContracts::Config& record) override;
    bool Save(const VyrGuestContracts::Config& record) override;

private:
    std::shared_ptr<RegistryConfigStorage<VyrGuestContracts::Config>> mStorage;
};

}  // namespace win_daemon
}  // namespace vyr
