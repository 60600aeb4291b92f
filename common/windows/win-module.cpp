/*
 * Looks up modules and procedures in tables built into the program instead of loading anything.
 * The constructor resolves the name to a table entry or throws, and the handle is a pointer to
 * that entry, which GetProcAddrImpl then searches by procedure name.
 */
#include "common/windows/win-module.h"

#include "common/utf16.h"
#include "common/windows/ntdll.h"
#include "common/windows/win-exception.h"
#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr {
namespace {

struct Procedure {
    const char* name;
    void* address;
};

struct Module {
    const char16_t* name;
    const Procedure* procedures;
    size_t count;
};

// The table holds bare addresses without signatures, so the caller must name the right function
// type in GetProcAddr.
const Procedure kNtdllProcedures[] = {
    {"NtQueryInformationProcess", reinterpret_cast<void*>(&NtQueryInformationProcess)},
    {"NtSetInformationProcess", reinterpret_cast<void*>(&NtSetInformationProcess)},
    {"RtlGetVersion", reinterpret_cast<void*>(&RtlGetVersion)},
};

const Module kModules[] = {
    {u"ntdll", kNtdllProcedures, std::size(kNtdllProcedures)},
};

const Module* FindModule(std::u16string_view name) {
    constexpr std::u16string_view suffix = u".dll";
    // The name must be longer than the suffix, so ".dll" alone is not cut down to an empty name.
    // "NTDLL.DLL" becomes "NTDLL", which matches "ntdll".
    if (name.size() > suffix.size() &&
        platform::RegistryNamesEqual(name.substr(name.size() - suffix.size()), suffix)) {
        name.remove_suffix(suffix.size());
    }
    for (const Module& module : kModules) {
        if (platform::RegistryNamesEqual(name, module.name)) {
            return &module;
        }
    }
    return nullptr;
}

}  // namespace

WinModule::WinModule(std::u16string name, bool load) : mName(std::move(name)), mNotOwned(!load) {
    // The lookup is the same for both values of load, which affects only ownership and the wording
    // of the error.
    const Module* module = FindModule(mName);
    if (module == nullptr) {
        VYR_THROW_WIN32(platform::ERROR_MOD_NOT_FOUND,
                        std::string("Failed to ") + (load ? "load" : "retrieve handle for") +
                            " dynamic library: " + ToUtf8Lenient(mName));
    }
    mHandle = module;
}

WinModule::~WinModule() {
    Free();
}

void* WinModule::GetProcAddrImpl(std::string_view procedure) const {
    const auto* module = static_cast<const Module*>(mHandle);
    if (module != nullptr) {
        for (size_t i = 0; i < module->count; ++i) {
            // Procedure names must match exactly, case included, unlike module names.
            if (procedure == module->procedures[i].name) {
                return module->procedures[i].address;
            }
        }
    }
    // A wrapper whose handle was freed reports ERROR_INVALID_HANDLE; a name missing from the table
    // reports ERROR_PROC_NOT_FOUND.
    VYR_THROW_WIN32(
        module != nullptr ? platform::ERROR_PROC_NOT_FOUND : platform::ERROR_INVALID_HANDLE,
        "Failed to get procedure address: " + std::string(procedure) + " (" + ToUtf8Lenient(mName) +
            ")");
}

void WinModule::Free() noexcept {
    if (mNotOwned || mHandle == nullptr) {
        return;
    }
    // The modules are part of this program: freeing one only lets go of the handle, and cannot
    // fail.
    mHandle = nullptr;
}

}  // namespace vyr
