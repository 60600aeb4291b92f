#pragma once
// The Windows version the agent runs on: its numbers, its product type and the product text written
// in the start-up report. The numbers come from RtlGetVersion (looked up in the loaded "ntdll"),
// which here reads the version record the filter host publishes from its machine model
// (platform/os-version-record.h). The numbers and the product type are cached for the life of the
// process once known; concurrent first callers may both compute them and get the same value.
#include <cstdint>
#include <string>

namespace vyr::win_version {

// Processor architectures, with their Windows values.
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;

// Failure of the getters: WinException "Failed to determine operating system version".
uint32_t major_version();
uint32_t minor_version();
uint32_t major_servicepack();
uint32_t minor_servicepack();
uint32_t build();
// The product type of GetProductInfo, turned into its Server Core type when "InstallationType" is
// "Server Core"; 0 when it cannot be had (not cached then).
uint32_t product_type();
bool is_64bit_os();

// The product text: name and qualifiers, e.g. "Microsoft Windows Server 2019 (1809, 64-bit)".
std::string version_string__impl();
// The product text, then " (major.minor.build)" and " Service Pack <major>[.<minor>]" when there is
// one.
std::string version_string();

// What the naming uses, gathered from the system.
struct VersionFacts {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t servicePackMajor = 0;
    uint32_t servicePackMinor = 0;
    uint8_t ntProductType = 1;  // VER_NT_WORKSTATION 1, domain controller 2, server 3
    uint16_t suiteMask = 0;
    uint16_t nativeArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    uint32_t productType = 0;  // GetProductInfo's, after the Server Core adjustment
    bool serverR2 = false;     // GetSystemMetrics(SM_SERVERR2)
};

// The product text and the full version text of the given facts.
std::string ProductText(const VersionFacts& facts);
std::string VersionText(const VersionFacts& facts);

// A product type turned into its Server Core type when the installation type is exactly "Server
// Core".
uint32_t AdjustProductTypeForServerCore(uint32_t productType, const std::string& installationType);
bool IsServerCoreProductType(uint32_t productType);

}  // namespace vyr::win_version
