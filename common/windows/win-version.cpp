/*
 * Finds the operating system's version and turns it into a product name such as "Microsoft Windows
 * 10 (22H2, 64-bit)". The number getters share one load through RtlGetVersion that fills their
 * caches, while product_type reads the published record and keeps its own cache. CollectFacts
 * gathers these values with the architecture into a VersionFacts, and ProductText and VersionText
 * build the text from that alone, so they can be tested with invented facts. Versions from 6.4 on
 * are named by build through the release table, older ones by major and minor number.
 */
#include "common/windows/win-version.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/windows/ntdll.h"
#include "common/windows/registry-options.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-module.h"
#include "platform/os-version-record.h"
#include "platform/win-error.h"

namespace vyr::win_version {
namespace {

// -1 until known; then the first known value for the life of the process.
std::atomic<int64_t> gMajor{-1};
// A signed 64-bit value holds the full uint32_t range and still leaves -1 free to mean unknown.
std::atomic<int64_t> gMinor{-1};
std::atomic<int64_t> gServicePackMajor{-1};
std::atomic<int64_t> gServicePackMinor{-1};
std::atomic<int64_t> gBuild{-1};
// Filled by product_type(), not by LoadVersionFromRtl.
std::atomic<int64_t> gProductType{-1};

constexpr const char* kVersionFailure = "Failed to determine operating system version";

// Fills the five number caches in one go, so the first getter called pays for all of them. A
// missing module or function, thrown as WinException, counts as failure just like a bad status.
bool LoadVersionFromRtl() {
    try {
        const WinModule ntdll(u"ntdll");
        auto* rtlGetVersion = ntdll.GetProcAddr<RtlGetVersionFn>("RtlGetVersion");
        RTL_OSVERSIONINFOEXW info{};
        // The call checks this size, so it must be set beforehand.
        info.dwOSVersionInfoSize = sizeof info;
        if (rtlGetVersion(&info) != platform::STATUS_SUCCESS) {
            return false;
        }
        // Stored only after success: a failed load leaves the caches at -1, and the next getter
        // tries again.
        gMajor = info.dwMajorVersion;
        gMinor = info.dwMinorVersion;
        gServicePackMajor = info.wServicePackMajor;
        gServicePackMinor = info.wServicePackMinor;
        gBuild = info.dwBuildNumber;
        return true;
    } catch (const WinException&) {
        return false;
    }
}

// The version record has no other source here than the one RtlGetVersion reads, so there is nothing
// to probe when it fails: the number cannot be determined.
uint32_t Number(std::atomic<int64_t>& cache) {
    if (const int64_t known = cache.load(); known != -1) {
        return static_cast<uint32_t>(known);
    }
    if (!LoadVersionFromRtl()) {
        ThrowWinException(platform::HResultFromNtStatus(platform::STATUS_NOT_FOUND),
                          kVersionFailure, VYR_HERE);
    }
    return static_cast<uint32_t>(cache.load());
}

// Goes by the machine name the kernel reports, not by the architecture this program was built for.
// An unrecognised name, or a failing uname, gives the unknown value, which adds no qualifier to a
// product name.
uint16_t NativeArchitecture() {
    utsname name{};
    if (::uname(&name) != 0) {
        return 0xFFFF;
    }
    if (std::strcmp(name.machine, "x86_64") == 0) {
        return PROCESSOR_ARCHITECTURE_AMD64;
    }
    if (std::strcmp(name.machine, "aarch64") == 0) {
        return PROCESSOR_ARCHITECTURE_ARM64;
    }
    // Accepts i386 to i686: an "i", any second character, then "86". "ia64" does not match,
    // because its tail is "64".
    if (std::strncmp(name.machine, "i", 1) == 0 && std::strcmp(name.machine + 2, "86") == 0) {
        return PROCESSOR_ARCHITECTURE_INTEL;
    }
    if (std::strcmp(name.machine, "ia64") == 0) {
        return PROCESSOR_ARCHITECTURE_IA64;
    }
    return 0xFFFF;  // PROCESSOR_ARCHITECTURE_UNKNOWN
}

// The name is what gets displayed; the number exists for comparisons, so "20H2" is 2009 and sorts
// between 2004 and 2103. serverForced marks builds that are named as servers even when the product
// type says workstation.
struct Release {
    const char* name;
    uint16_t number;
    bool preview;
    bool serverForced;
};

struct ReleaseRow {
    uint32_t major;
    uint32_t minor;
    uint32_t firstBuild;
    uint32_t lastBuild;
    Release release;
};

// As the upper bound of a row, leaves its build range open at the top.
constexpr uint32_t kAnyBuild = 0xFFFFFFFF;

// Searched in order; the first row whose version matches and whose closed build range holds the
// build.
const ReleaseRow kReleases[] = {
    {6, 4, 9841, kAnyBuild, {"1507", 1507, true, false}},
    {10, 0, 0, 10166, {"1507", 1507, true, false}},
    {10, 0, 10240, 10240, {"1507", 1507, false, false}},
    {10, 0, 10525, 10576, {"1511", 1511, true, false}},
    {10, 0, 10586, 10586, {"1511", 1511, false, false}},
    {10, 0, 11082, 14390, {"1607", 1607, true, false}},
    {10, 0, 14393, 14393, {"1607", 1607, false, false}},
    {10, 0, 14901, 15061, {"1703", 1703, true, false}},
    {10, 0, 15063, 15063, {"1703", 1703, false, false}},
    {10, 0, 16170, 16296, {"1709", 1709, true, false}},
    {10, 0, 16299, 16299, {"1709", 1709, false, false}},
    {10, 0, 16353, 17133, {"1803", 1803, true, false}},
    {10, 0, 17134, 17134, {"1803", 1803, false, false}},
    {10, 0, 17604, 17760, {"1809", 1809, true, false}},
    {10, 0, 17763, 17763, {"1809", 1809, false, false}},
    {10, 0, 17784, 17784, {"20H2", 2009, false, true}},
    {10, 0, 18204, 18361, {"1903", 1903, true, false}},
    {10, 0, 18362, 18362, {"1903", 1903, false, false}},
    {10, 0, 18363, 18363, {"1909", 1909, false, false}},
    {10, 0, 18836, 19040, {"2004", 2004, true, false}},
    {10, 0, 19041, 19041, {"2004", 2004, false, false}},
    {10, 0, 19042, 19042, {"20H2", 2009, false, false}},
    {10, 0, 19043, 19043, {"21H1", 2103, false, false}},
    {10, 0, 19044, 19044, {"21H2", 2109, false, false}},
    {10, 0, 19045, 19045, {"22H2", 2210, false, false}},
    {10, 0, 19536, 19645, {"2004", 2004, true, false}},
    {10, 0, 20150, 20236, {"20H2", 2009, true, false}},
    {10, 0, 20241, 20279, {"21H1", 2103, true, false}},
    {10, 0, 20348, 20348, {"21H2", 2109, false, true}},
    {10, 0, 21286, 21382, {"21H1", 2103, true, false}},
    {10, 0, 22000, 22000, {"21H2", 2109, false, false}},
    {10, 0, 22621, 22621, {"22H2", 2210, false, false}},
    {10, 0, 22631, 22631, {"23H2", 2310, false, false}},
    {10, 0, 26100, 26100, {"24H2", 2409, false, false}},
    {10, 0, 26200, 26200, {"25H2", 2509, false, false}},
};

// The number 9999 is above that of each listed release, so an unlisted server build below 26100,
// such as 25000, is named Windows Server 2022.
constexpr Release kNextRelease = {"Next", 9999, true, false};

// The first build of the Windows 11 generation on workstations, and of Windows Server 2025 on
// servers.
constexpr uint32_t kWindows11FirstBuild = 22000;
constexpr uint32_t kServer2025FirstBuild = 26100;

constexpr uint32_t kAzureStackHciProductType = 406;

// The table has gaps, and a build inside one is treated as a preview: 19500 lies between the rows
// for 19045 and 19536 and gives "Next".
Release FindRelease(uint32_t major, uint32_t minor, uint32_t build) {
    for (const ReleaseRow& row : kReleases) {
        if (row.major == major && row.minor == minor && build >= row.firstBuild &&
            build <= row.lastBuild) {
            return row.release;
        }
    }
    return kNextRelease;
}

// Joins the qualifiers in the order given: "X" with "64-bit" and "Core" becomes "X (64-bit,
// Core)". With none, no empty parentheses are added.
std::string AppendQualifiers(const std::string& text, const std::vector<std::string>& qualifiers) {
    if (qualifiers.empty()) {
        return text;
    }
    std::string out = text + " (";
    for (size_t i = 0; i < qualifiers.size(); ++i) {
        out += (i == 0 ? "" : ", ") + qualifiers[i];
    }
    return out + ")";
}

// ARM64 is not counted here, so its product names carry no bitness and is_64bit_os() returns false
// on it.
bool Is64Bit(uint16_t architecture) {
    return architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           architecture == PROCESSOR_ARCHITECTURE_IA64;
}

// Serves the versions before 6.4, whose names carry no release; ModernWindowsName builds its own
// longer list.
std::string WithPlatformQualifiers(const std::string& name, const VersionFacts& facts) {
    std::vector<std::string> qualifiers;
    if (facts.nativeArchitecture == PROCESSOR_ARCHITECTURE_INTEL) {
        qualifiers.emplace_back("32-bit");
    }
    if (Is64Bit(facts.nativeArchitecture)) {
        qualifiers.emplace_back("64-bit");
    }
    if (IsServerCoreProductType(facts.productType)) {
        qualifiers.emplace_back("Core");
    }
    return AppendQualifiers(name, qualifiers);
}

// Names versions from 6.4 on. Build 20348 with a workstation type finds the row "21H2", which
// forces a server name; its number 2109 then selects Windows Server 2022.
std::string ModernWindowsName(const VersionFacts& facts, bool server) {
    const Release release = FindRelease(facts.major, facts.minor, facts.build);
    server = server || release.serverForced;
    std::vector<std::string> qualifiers{release.name};
    if (facts.nativeArchitecture == PROCESSOR_ARCHITECTURE_INTEL) {
        qualifiers.emplace_back("32-bit");
    }
    if (Is64Bit(facts.nativeArchitecture)) {
        qualifiers.emplace_back("64-bit");
    }
    if (release.preview) {
        qualifiers.emplace_back("Technical Preview");
    }
    // These two types are absent from IsServerCoreProductType, so "Nano" and "Core" do not appear
    // together.
    if (facts.productType == 143 || facts.productType == 144) {
        qualifiers.emplace_back("Nano");
    }
    if (IsServerCoreProductType(facts.productType)) {
        qualifiers.emplace_back("Core");
    }
    std::string name;
    if (!server) {
        // Windows 11 keeps the major version 10: only the build tells the two apart.
        name =
            facts.build >= kWindows11FirstBuild ? "Microsoft Windows 11" : "Microsoft Windows 10";
    } else if (facts.productType == kAzureStackHciProductType) {
        name = "Microsoft Azure Stack HCI";
    } else if (facts.build >= kServer2025FirstBuild) {
        // Has to be tested before the release number: build 26100 has the number 2409, which would
        // also pass the 2022 test below.
        name = "Microsoft Windows Server 2025";
    } else if (release.number >= 2109) {
        name = "Microsoft Windows Server 2022";
    } else if (release.number <= 1808) {
        // Release 1607 falls here, while 1809 goes on to the 2019 branch.
        name = "Microsoft Windows Server 2016";
    } else {
        name = "Microsoft Windows Server 2019";
    }
    return AppendQualifiers(name, qualifiers);
}

// The version record as GetVersionExW gives it; only its product type is used.
uint8_t NtProductType() {
    // Read afresh on each call and not cached. Unlike in product_type(), a failed read throws,
    // because the choice between client and server names rests on this value.
    platform::OsVersionRecord record;
    if (const platform::NtStatus status = platform::ReadOsVersionRecord(record);
        !platform::NtSuccess(status)) {
        ThrowWinException(platform::HResultFromNtStatus(status), kVersionFailure, VYR_HERE);
    }
    return record.productType;
}

}  // namespace

bool IsServerCoreProductType(uint32_t productType) {
    switch (productType) {
        case 12:
        case 13:
        case 14:
        case 29:
        case 39:
        case 40:
        case 41:
        case 43:
        case 44:
        case 45:
        case 46:
        case 63:
        case 145:
        case 146:
        case 147:
        case 148:
        case 406:
            return true;
        default:
            return false;
    }
}

// Maps a full edition's type to its Core counterpart, for example 8 to 12. A type that is not in
// the left column, including one that is already a Core type, comes back as it was.
uint32_t AdjustProductTypeForServerCore(uint32_t productType, const std::string& installationType) {
    if (installationType != "Server Core") {
        return productType;
    }
    static constexpr std::pair<uint32_t, uint32_t> kCoreTypes[] = {
        {7, 13},  {8, 12},  {10, 14}, {17, 29}, {20, 43}, {21, 44},
        {22, 45}, {23, 46}, {25, 63}, {36, 40}, {37, 39}, {38, 41}};
    for (const auto& [full, core] : kCoreTypes) {
        if (productType == full) {
            return core;
        }
    }
    return productType;
}

// Picks the name from major and minor version, and for 5.2 and the modern versions from further
// facts. Versions 5.0 and 5.1 return plain names without qualifiers.
std::string ProductText(const VersionFacts& facts) {
    const bool workstation = facts.ntProductType == 1;
    const auto pick = [&](const char* workstationName, const char* serverName) {
        return WithPlatformQualifiers(workstation ? workstationName : serverName, facts);
    };
    if (facts.major == 5 && facts.minor == 0) {
        return "Microsoft Windows 2000";
    }
    if (facts.major == 5 && facts.minor == 1) {
        return "Microsoft Windows XP";
    }
    if (facts.major == 5 && facts.minor == 2) {
        // 5.2 is mostly a server version, so the x64 workstation has to be picked out before the
        // server names are considered.
        if (workstation && facts.nativeArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
            return "Microsoft Windows XP Professional x64 Edition";
        }
        // Tested before the R2 flag, so a system with both is named Home Server.
        if ((facts.suiteMask & 0x8000) != 0) {
            return "Microsoft Windows Home Server";
        }
        return WithPlatformQualifiers(
            facts.serverR2 ? "Microsoft Windows Server 2003 R2" : "Microsoft Windows Server 2003",
            facts);
    }
    if (facts.major == 6 && facts.minor == 0) {
        return pick("Microsoft Windows Vista", "Microsoft Windows Server 2008");
    }
    if (facts.major == 6 && facts.minor == 1) {
        return pick("Microsoft Windows 7", "Microsoft Windows Server 2008 R2");
    }
    if (facts.major == 6 && facts.minor == 2) {
        return pick("Microsoft Windows 8", "Microsoft Windows Server 2012");
    }
    if (facts.major == 6 && facts.minor == 3) {
        return pick("Microsoft Windows 8.1", "Microsoft Windows Server 2012 R2");
    }
    // 6.4 belongs here because the release table lists its builds as previews of 1507. Major
    // version 11 has no rows and is shown as "Next".
    if ((facts.major == 6 && facts.minor == 4) || (facts.major == 10 && facts.minor == 0) ||
        facts.major == 11) {
        return ModernWindowsName(facts, !workstation);
    }
    return "Unknown Windows " + std::to_string(facts.major) + "." + std::to_string(facts.minor);
}

std::string VersionText(const VersionFacts& facts) {
    std::string text = ProductText(facts) + " (" + std::to_string(facts.major) + "." +
                       std::to_string(facts.minor) + "." + std::to_string(facts.build) + ")";
    // Service pack 2 with minor 1 gives " Service Pack 2.1"; with minor 0 it gives " Service Pack
    // 2", and when both are 0 nothing is added.
    if (facts.servicePackMajor > 0 || facts.servicePackMinor > 0) {
        text += " Service Pack " + std::to_string(facts.servicePackMajor);
        if (facts.servicePackMinor > 0) {
            text += "." + std::to_string(facts.servicePackMinor);
        }
    }
    return text;
}

uint32_t major_version() {
    return Number(gMajor);
}
uint32_t minor_version() {
    return Number(gMinor);
}
uint32_t major_servicepack() {
    return Number(gServicePackMajor);
}
uint32_t minor_servicepack() {
    return Number(gServicePackMinor);
}
uint32_t build() {
    return Number(gBuild);
}

// Returns 0 instead of throwing when the record cannot be read, and does not cache that 0, so a
// later call can still find the type.
uint32_t product_type() {
    if (const int64_t known = gProductType.load(); known != -1) {
        return static_cast<uint32_t>(known);
    }
    // GetProductInfo: the product type of the published record.
    platform::OsVersionRecord record;
    if (!platform::NtSuccess(platform::ReadOsVersionRecord(record))) {
        return 0;
    }
    std::string installationType;
    try {
        installationType =
            RegistryOptions(platform::kCurrentVersionKey).GetString("InstallationType", "");
    } catch (const std::exception&) {
        // Registry trouble only decides whether the adjustment applies.
    }
    const uint32_t type = AdjustProductTypeForServerCore(record.productInfo, installationType);
    // Caches the adjusted type, so a later change to the installation type in the registry has no
    // effect in this process.
    gProductType = type;
    return type;
}

bool is_64bit_os() {
    return Is64Bit(NativeArchitecture());
}

namespace {

// Throws WinException when the NT product type or a version number cannot be read. An unknown
// architecture or a product type of 0 only costs the text its qualifiers.
VersionFacts CollectFacts() {
    VersionFacts facts;
    facts.ntProductType = NtProductType();
    facts.nativeArchitecture = NativeArchitecture();
    facts.major = major_version();
    facts.minor = minor_version();
    facts.build = build();
    facts.servicePackMajor = major_servicepack();
    facts.servicePackMinor = minor_servicepack();
    facts.productType = product_type();
    return facts;
}

}  // namespace

// The product name alone, without the version number and service pack that version_string()
// appends.
std::string version_string__impl() {
    return ProductText(CollectFacts());
}

std::string version_string() {
    return VersionText(CollectFacts());
}

}  // namespace vyr::win_version
