#pragma once
// The running Windows version as this platform knows it: the filter host publishes the
// operating-system record of its machine model into the registry store when it starts, in the
// places Windows keeps these facts, and the version calls below read it back:
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion: CurrentMajorVersionNumber (DWORD),
//     CurrentMinorVersionNumber (DWORD), CurrentBuildNumber (REG_SZ, decimal), InstallationType
//     (REG_SZ: "Client", "Server", "Server Core" ...), ProductInfoType (DWORD, the product type
//     GetProductInfo gives: 8 datacenter server, 48 professional, 406 Azure Stack HCI ...);
//   SYSTEM\CurrentControlSet\Control\ProductOptions: ProductType (REG_SZ "WinNT" workstation,
//   "LanmanNT"
//     domain controller, "ServerNT" server);
//   SYSTEM\CurrentControlSet\Control\Windows: CSDVersion (DWORD, service pack major << 8 | minor).
// Thread-safe: each call reads the store afresh.
#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr const char16_t* kCurrentVersionKey =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const char16_t* kProductOptionsKey =
    u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
inline constexpr const char16_t* kWindowsControlKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Windows";

// VER_NT_* product types.
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr uint8_t VER_NT_SERVER = 3;

struct OsVersionRecord {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = 0;   // VER_NT_*
    uint32_t productInfo = 0;  // GetProductInfo's product type
    std::u16string installationType;
};

// Writes the record (the filter host does this at start-up). Returns the first failing status.
NtStatus PublishOsVersionRecord(const RegistryKey& machine, const OsVersionRecord& record);

// Reads the published record. STATUS_OBJECT_NAME_NOT_FOUND when none is published; a record with a
// missing or malformed value gives STATUS_REGISTRY_CORRUPT.
NtStatus ReadOsVersionRecord(OsVersionRecord& out);

}  // namespace vyr::platform
