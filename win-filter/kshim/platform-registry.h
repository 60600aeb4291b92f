#pragma once
// The registry backend over the machine's shared registry store (platform/registry.h), so that the driver's
// keys are the ones the agent, the tool and vyr-reg see.
#include <filesystem>
#include <memory>

#include "win-filter/kshim/registry-backend.h"

namespace kshim {

class PlatformRegistry : public IRegistryBackend {
public:
    // Opens the store under registry_dir (created when missing); *status receives the result, and a registry
    // that failed to open answers every call with that status.
    PlatformRegistry(const std::filesystem::path& registry_dir, NTSTATUS* status);
    ~PlatformRegistry() override;
    PlatformRegistry(const PlatformRegistry&) = delete;
    PlatformRegistry& operator=(const PlatformRegistry&) = delete;

    NTSTATUS OpenKey(std::u16string_view path, std::u16string* stored_path) override;
    NTSTATUS CreateKey(std::u16string_view path, bool* created, std::u16string* stored_path) override;
    NTSTATUS QueryValue(std::u16string_view path, std::u16string_view name, RegistryValue* value) override;
    NTSTATUS SetValue(std::u16string_view path, const RegistryValue& value) override;
    NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name) override;
    NTSTATUS ListSubkeys(std::u16string_view path, std::vector<std::u16string>* names) override;
    NTSTATUS ListValues(std::u16string_view path, std::vector<RegistryValue>* values) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kshim
