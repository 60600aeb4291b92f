#pragma once
// Tells the kernel substitute's registry callbacks about changes that other processes (the agent,
// the tool, vyr-reg) make to one key of the shared registry store: each value set or deleted, and
// the key's deletion. On Windows the driver's callback sees every registry change; here only the
// driver's own calls pass through the substitute, so the host watches the store for the rest. A
// value changed by the driver itself is reported once more; the driver's callbacks treat a repeated
// value as no change.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/unique-fd.h"
#include "platform/win-error.h"

namespace vyr::host {

class RegistryRelay {
public:
    // key_path: below HKEY_LOCAL_MACHINE, components separated by '\'.
    RegistryRelay(std::filesystem::path registryDir, std::u16string keyPath);
    ~RegistryRelay();
    RegistryRelay(const RegistryRelay&) = delete;
    RegistryRelay& operator=(const RegistryRelay&) = delete;

    // Opens the key (STATUS_OBJECT_NAME_NOT_FOUND when it does not exist: the driver creates it),
    // takes its values as the starting point and starts watching on a thread of its own. The kernel
    // substitute's registry backend must be the shared store (kshim::PlatformRegistry).
    platform::NtStatus Start();
    // Stops watching. Idempotent.
    void Stop();

private:
    void Run();
    // Compares the key's values with the last snapshot and reports each difference.
    void Relay();

    std::filesystem::path registryDir_;
    std::u16string keyPath_;
    platform::RegistryKey key_;
    std::map<std::u16string, std::pair<std::u16string, platform::RegistryValue>>
        values_;  // by folded name
    platform::UniqueFd stop_;
    std::thread thread_;
};

}  // namespace vyr::host
