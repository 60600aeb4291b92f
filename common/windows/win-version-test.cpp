/*
 * Tests how version facts become display text and how the facts are read from the system. The
 * naming and Server Core tests are pure: they pass hand-made values and compare the results. The
 * last test publishes a version record in a temporary root and reads it through RtlGetVersion and
 * the getters. Those getters keep their first known value for the life of the process, so the
 * record has to be published before the first of them is called.
 */
#include "common/windows/win-version.h"

#include <gtest/gtest.h>

#include "common/windows/ntdll.h"
#include "common/windows/win-module.h"
#include "platform/os-version-record.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::win_version {
namespace {

constexpr uint16_t kAmd64 = PROCESSOR_ARCHITECTURE_AMD64;

// Takes the NT product type (1 is a workstation) apart from the detailed product type, because the
// naming code uses the first to choose between client and server names and the second for Core,
// Nano and Azure Stack HCI. The suite mask and the R2 flag keep their defaults; a test that needs
// them sets them afterwards.
VersionFacts Facts(uint32_t major, uint32_t minor, uint32_t build, uint8_t ntType,
                   uint32_t productType, uint16_t architecture = kAmd64, uint32_t spMajor = 0,
                   uint32_t spMinor = 0) {
    VersionFacts facts;
    facts.major = major;
    facts.minor = minor;
    facts.build = build;
    facts.ntProductType = ntType;
    facts.productType = productType;
    facts.nativeArchitecture = architecture;
    facts.servicePackMajor = spMajor;
    facts.servicePackMinor = spMinor;
    return facts;
}

TEST(WinVersionTest, NamingTable) {
    constexpr uint8_t kWorkstation = 1;
    constexpr uint8_t kServer = 3;
    struct Case {
        VersionFacts facts;
        const char* expected;
    };
    // Each row goes through VersionText, so it checks the release lookup, the order of the
    // qualifiers, the version number and the service pack suffix together. ARM64 gets no bitness
    // qualifier, and the XP rows get none even though their architecture is known.
    const Case cases[] = {
        {Facts(10, 0, 17763, kServer, 8),
         "Microsoft Windows Server 2019 (1809, 64-bit) (10.0.17763)"},
        {Facts(10, 0, 14393, kServer, 7),
         "Microsoft Windows Server 2016 (1607, 64-bit) (10.0.14393)"},
        {Facts(10, 0, 20348, kServer, 12),
         "Microsoft Windows Server 2022 (21H2, 64-bit, Core) (10.0.20348)"},
        {Facts(10, 0, 26100, kServer, 8),
         "Microsoft Windows Server 2025 (24H2, 64-bit) (10.0.26100)"},
        // Server-only builds reported by a workstation product type are named as servers.
        {Facts(10, 0, 20348, kWorkstation, 48),
         "Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)"},
        {Facts(10, 0, 17784, kWorkstation, 48),
         "Microsoft Windows Server 2019 (20H2, 64-bit) (10.0.17784)"},
        {Facts(10, 0, 20348, kServer, 406),
         "Microsoft Azure Stack HCI (21H2, 64-bit, Core) (10.0.20348)"},
        {Facts(10, 0, 19041, kWorkstation, 48), "Microsoft Windows 10 (2004, 64-bit) (10.0.19041)"},
        {Facts(10, 0, 19044, kWorkstation, 48), "Microsoft Windows 10 (21H2, 64-bit) (10.0.19044)"},
        {Facts(10, 0, 19045, kWorkstation, 48), "Microsoft Windows 10 (22H2, 64-bit) (10.0.19045)"},
        {Facts(10, 0, 22000, kWorkstation, 48), "Microsoft Windows 11 (21H2, 64-bit) (10.0.22000)"},
        {Facts(10, 0, 22621, kWorkstation, 48), "Microsoft Windows 11 (22H2, 64-bit) (10.0.22621)"},
        {Facts(10, 0, 22631, kWorkstation, 48), "Microsoft Windows 11 (23H2, 64-bit) (10.0.22631)"},
        {Facts(10, 0, 26100, kWorkstation, 48), "Microsoft Windows 11 (24H2, 64-bit) (10.0.26100)"},
        {Facts(10, 0, 26200, kWorkstation, 48), "Microsoft Windows 11 (25H2, 64-bit) (10.0.26200)"},
        // Builds without a row are previews of the next release, named by their build.
        {Facts(10, 0, 23400, kWorkstation, 48),
         "Microsoft Windows 11 (Next, 64-bit, Technical Preview) (10.0.23400)"},
        {Facts(10, 0, 19500, kWorkstation, 48),
         "Microsoft Windows 10 (Next, 64-bit, Technical Preview) (10.0.19500)"},
        {Facts(10, 0, 10240, kWorkstation, 48, PROCESSOR_ARCHITECTURE_INTEL),
         "Microsoft Windows 10 (1507, 32-bit) (10.0.10240)"},
        {Facts(10, 0, 19045, kWorkstation, 48, PROCESSOR_ARCHITECTURE_ARM64),
         "Microsoft Windows 10 (22H2) (10.0.19045)"},
        {Facts(10, 0, 14393, kServer, 143),
         "Microsoft Windows Server 2016 (1607, 64-bit, Nano) (10.0.14393)"},
        {Facts(6, 1, 7601, kWorkstation, 48, kAmd64, 1),
         "Microsoft Windows 7 (64-bit) (6.1.7601) Service Pack 1"},
        {Facts(6, 0, 6002, kServer, 13, PROCESSOR_ARCHITECTURE_INTEL, 2, 1),
         "Microsoft Windows Server 2008 (32-bit, Core) (6.0.6002) Service Pack 2.1"},
        {Facts(6, 3, 9600, kServer, 8), "Microsoft Windows Server 2012 R2 (64-bit) (6.3.9600)"},
        {Facts(5, 1, 2600, kWorkstation, 0, PROCESSOR_ARCHITECTURE_INTEL),
         "Microsoft Windows XP (5.1.2600)"},
        {Facts(5, 2, 3790, kWorkstation, 0),
         "Microsoft Windows XP Professional x64 Edition (5.2.3790)"},
        {Facts(6, 5, 0, kWorkstation, 0), "Unknown Windows 6.5 (6.5.0)"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    for (const Case& c : cases) {
        EXPECT_EQ(VersionText(c.facts), c.expected);
    }
    // Version 5.2 is shared by several products, which only the product type, the architecture,
    // the suite mask and the R2 flag tell apart.
    VersionFacts r2 = Facts(5, 2, 3790, kServer, 7);
    r2.serverR2 = true;
    EXPECT_EQ(ProductText(r2), "Microsoft Windows Server 2003 R2 (64-bit)");
    // serverR2 is still true here, so this also checks that the Home Server bit wins over R2 and
    // that its name takes no qualifiers.
    r2.suiteMask = 0x8000;
    EXPECT_EQ(ProductText(r2), "Microsoft Windows Home Server");
}

TEST(WinVersionTest, ServerCoreAdjustment) {
    EXPECT_EQ(AdjustProductTypeForServerCore(8, "Server Core"), 12u);
    EXPECT_EQ(AdjustProductTypeForServerCore(7, "Server Core"), 13u);
    EXPECT_EQ(AdjustProductTypeForServerCore(38, "Server Core"), 41u);
    // The installation type is compared exactly, so a difference in case leaves the type alone.
    EXPECT_EQ(AdjustProductTypeForServerCore(8, "server core"), 8u);
    EXPECT_EQ(AdjustProductTypeForServerCore(8, "Server"), 8u);
    // 48 has no Core counterpart in the table and comes back unchanged.
    EXPECT_EQ(AdjustProductTypeForServerCore(48, "Server Core"), 48u);
    EXPECT_TRUE(IsServerCoreProductType(406));
    EXPECT_FALSE(IsServerCoreProductType(8));
}

// The published record read back through the system calls: RtlGetVersion found in "ntdll", and the
// cached getters with the Server Core adjustment from "InstallationType".
TEST(WinVersionTest, PublishedRecordThroughTheSystemCalls) {
    platform::TempVyrRoot root;
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    auto* rtlGetVersion = WinModule(u"ntdll").GetProcAddr<RtlGetVersionFn>("RtlGetVersion");
    // With no record published yet the call itself fails. It is made directly and not through a
    // cached getter.
    EXPECT_EQ(rtlGetVersion(&info), platform::STATUS_OBJECT_NAME_NOT_FOUND);

    platform::RegistryKey machine;
    ASSERT_EQ(platform::RegistryKey::OpenMachine(machine), platform::STATUS_SUCCESS);
    // The minor version is left unset and is expected to read back as 0.
    platform::OsVersionRecord record;
    record.majorVersion = 10;
    record.buildNumber = 20348;
    record.servicePackMajor = 1;
    record.servicePackMinor = 2;
    record.productType = platform::VER_NT_SERVER;
    record.productInfo = 8;
    record.installationType = u"Server Core";
    ASSERT_EQ(platform::PublishOsVersionRecord(machine, record), platform::STATUS_SUCCESS);

    // A structure size the call does not accept is refused even though the record now exists; the
    // right size is then put back for the real read.
    info.dwOSVersionInfoSize = 100;
    EXPECT_EQ(rtlGetVersion(&info), platform::STATUS_INVALID_PARAMETER);
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(rtlGetVersion(&info), platform::STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 20348u);
    EXPECT_EQ(info.wServicePackMajor, 1u);
    EXPECT_EQ(info.wServicePackMinor, 2u);
    EXPECT_EQ(info.wProductType, platform::VER_NT_SERVER);

    // The published type 8 becomes 12 because the installation type is "Server Core".
    EXPECT_EQ(product_type(), 12u);
    // The bitness depends on the machine running the test: x86_64 adds ", 64-bit", while ARM64
    // adds nothing.
    const std::string expected = std::string("Microsoft Windows Server 2022 (21H2") +
                                 (is_64bit_os() ? ", 64-bit" : "") +
                                 ", Core) (10.0.20348) Service Pack 1.2";
    EXPECT_EQ(version_string(), expected);

    platform::RegistryKey options;
    ASSERT_EQ(machine.OpenSubkey(platform::kProductOptionsKey, options), platform::STATUS_SUCCESS);
    const std::u16string bad = u"Workstation";
    // The size is in bytes: 11 characters of two bytes each make 22.
    ASSERT_EQ(options.SetValue(u"ProductType", platform::REG_SZ,
                               {reinterpret_cast<const uint8_t*>(bad.data()), bad.size() * 2}),
              platform::STATUS_SUCCESS);
    platform::OsVersionRecord read;
    // Reads the record directly, since product_type() would go on returning its cached 12.
    EXPECT_EQ(platform::ReadOsVersionRecord(read), platform::STATUS_REGISTRY_CORRUPT);
}

}  // namespace
}  // namespace vyr::win_version
