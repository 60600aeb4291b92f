/*
 * Checks the start-up report and its banner, first against sources with fixed answers, so that
 * whole reports can be compared line by line. The fixture makes a logger that writes to memory the
 * thread's logger, which is where LogStartupInfo sends the failures of its sources. Later tests
 * run the system's own sources after setting up a temporary root, and the last one checks how a
 * network adapter is converted into the report's form.
 */
#include "common/windows/startup-report.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/utf16.h"
#include "common/windows/module-info.h"
#include "common/windows/win-network-info.h"
#include "common/windows/win-test-support.h"
#include "platform/processor-record.h"
#include "platform/registry.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using test::FailureText;

std::shared_ptr<LoggerFrontendStaticConfig> TestConfig() {
    return std::make_shared<LoggerFrontendStaticConfig>(
        5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{});
}

// Sources with fixed answers: 2026-03-01 12:00:00 UTC at +01:00.
StartupInfoSources FakeSources() {
    StartupInfoSources sources;
    sources.executablePath = [] {
        return std::string("C:\\Program Files\\Kelvo\\KelvoVyrAgentSvc.exe");
    };
    sources.executablePathW = [] {
        return std::u16string(u"C:\\Program Files\\Kelvo\\KelvoVyrAgentSvc.exe");
    };
    sources.fileVersion = [](const std::u16string&, uint32_t& high, uint32_t& low,
                             std::u16string& comments) {
        // Each half packs two 16-bit numbers, the first in the upper bits, so the two halves read
        // back as 2.7 and 1300.4, shown as 2.7.1300.4.
        high = (2u << 16) | 7u;
        low = (1300u << 16) | 4u;
        comments = u"Replication agent";
    };
    sources.osVersion = [] {
        return std::string("Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)");
    };
    sources.processorCount = [] { return 4u; };
    sources.processorName = [](uint32_t processor, std::string& name) {
        // One of the four processors has no name, so its line must fall back to "N/A" while
        // processor 3 after it still gets a name.
        if (processor == 2) {
            return false;
        }
        name = "Test CPU @ 3.00GHz";
        return true;
    };
    // 16 GiB in bytes; the report shifts it right by 20 bits, which gives 16384.
    sources.totalRamBytes = [] { return uint64_t{16} << 30; };
    sources.processId = [] { return 4242u; };
    sources.netAdapters = [] {
        // The adapters differ in the lists they leave empty: this one has no IPv6 address and the
        // loopback has no gateway, so the expected lines also show that an empty list produces no
        // line.
        StartupNetAdapter ethernet{"Ethernet0", "vmxnet3", 6, 1, {"10.0.0.5/24"}, {}, {"10.0.0.1"}};
        StartupNetAdapter loopback{"Loopback", "lo", 24, 2, {"127.0.0.1/8"}, {"::1/128"}, {}};
        return std::vector<StartupNetAdapter>{ethernet, loopback};
    };
    sources.now = [] { return Datetime{1772366400LL * Datetime::kTicksPerSecond}; };
    sources.utcOffset = [](int64_t) { return Timezone::UtcOffset{'+', 1, 0, false}; };
    return sources;
}

// Built from the same GetBuildInfo the report uses, because the branch, commit and version belong
// to the build under test and cannot be written as fixed text.
std::string BuildLine() {
    const sys::BuildInfo& build = sys::GetBuildInfo();
    return std::string("Git info, branch: ") + build.branch + ", commit: " + build.commit +
           ", version: " + build.version + ", is-dirty: " + (build.dirty ? "1" : "0");
}

class StartupReportTest : public ::testing::Test {
protected:
    // LogStartupInfo takes no logger argument but asks GetLoggerFrontend, so the test's logger has
    // to be in place before the test body runs.
    void SetUp() override { SetThreadLoggerFrontend(&mLog); }
    // Reset while mLog still exists, so the thread is not left with a pointer to a destroyed
    // logger.
    void TearDown() override { SetThreadLoggerFrontend(nullptr); }

    // Must be declared before mLog, whose initializer uses it. The tests keep this handle to read
    // back what was logged.
    std::shared_ptr<MemoryLoggerBackend> mBackend = std::make_shared<MemoryLoggerBackend>();
    FormatLogger mLog{TestConfig(), mBackend};
};

// Compares the complete report, so an added, missing or moved line fails. The options must keep
// the order given, ManagementPort before LogDirectory, and not be sorted.
TEST_F(StartupReportTest, LinesInOrder) {
    const std::vector<std::string> lines =
        LogStartupInfo({{"ManagementPort", "33050"}, {"LogDirectory", "C:\\Logs"}}, FakeSources());
    // Formatted by the function the report itself calls, so this test checks where the time stands
    // in its line and not how it is spelled.
    const std::string localTime =
        TimestampToString(Datetime{1772366400LL * Datetime::kTicksPerSecond}, false);
    const std::vector<std::string> expected = {
        "Path to the executable module: C:\\Program Files\\Kelvo\\KelvoVyrAgentSvc.exe",
        BuildLine(),
        "Executable version: 2.7.1300.4",
        "Comments: Replication agent",
        "OS version: Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)",
        "Processors num: 4",
        "    [0]: Test CPU @ 3.00GHz",
        "    [1]: Test CPU @ 3.00GHz",
        "    [2]: N/A",
        "    [3]: Test CPU @ 3.00GHz",
        "Installed memory, MB: 16384",
        "PID: 4242",
        "Network Interface, Name: Ethernet0, Description: vmxnet3, Interface Type: Ethernet, "
        "Operational Status: Up",
        "\tUnicast IPv4 Addresses: 10.0.0.5/24",
        "\tGateway IP Addresses: 10.0.0.1",
        "Network Interface, Name: Loopback, Description: lo, Interface Type: Loopback, Operational "
        "Status: Down",
        "\tUnicast IPv4 Addresses: 127.0.0.1/8",
        "\tUnicast IPv6 Addresses: ::1/128",
        "Local Time: " + localTime + ", DaylightSavingTime: False",
        "UTC offset: +01:00",
        "Config options:",
        "    ManagementPort : 33050",
        "    LogDirectory : C:\\Logs",
    };
    EXPECT_EQ(lines, expected);
    // No source failed, so nothing may have been logged.
    EXPECT_TRUE(mBackend->Texts().empty());
}

// Six sources throw in one run. The single-value lines stay and show "N/A", the version, processor
// and adapter lines disappear, and the path, build, PID and option lines are unaffected.
TEST_F(StartupReportTest, FailingSourcesShowNotAvailableAndTheRestFollows) {
    StartupInfoSources sources = FakeSources();
    sources.executablePathW = []() -> std::u16string { throw std::runtime_error("no path"); };
    sources.osVersion = []() -> std::string { throw std::runtime_error("no version"); };
    sources.processorCount = []() -> uint32_t { throw std::runtime_error("no processors"); };
    sources.totalRamBytes = []() -> uint64_t { throw std::runtime_error("no memory"); };
    sources.netAdapters = []() -> std::vector<StartupNetAdapter> {
        throw std::runtime_error("no adapters");
    };
    // The utcOffset source still works, yet its line is expected to be "N/A" too: the clock is
    // read first, and its failure skips the offset.
    sources.now = []() -> Datetime { throw std::runtime_error("no clock"); };
    const std::vector<std::string> lines = LogStartupInfo({{"FipsMode", "0"}}, sources);
    const std::vector<std::string> expected = {
        "Path to the executable module: C:\\Program Files\\Kelvo\\KelvoVyrAgentSvc.exe",
        BuildLine(),
        "OS version: N/A",
        "Installed memory, MB: N/A",
        "PID: 4242",
        "Local Time: N/A",
        "UTC offset: N/A",
        "Config options:",
        "    FipsMode : 0",
    };
    EXPECT_EQ(lines, expected);
    const std::vector<std::string> log = mBackend->Texts();
    const std::vector<std::string> wanted = {
        "Failed to collect module info", "[GetOsInfo] no version",     "Failed to collect CPU info",
        "[GetMemoryInfo] no memory",     "Failed to collect NIC info", "[GetTimeInfo] no clock"};
    // Goes through the log once and moves on only when the next wanted text is found. Other
    // records may lie between, but the order must hold, and the index reaches 6 only if all six
    // texts were seen.
    size_t at = 0;
    for (const std::string& text : log) {
        if (at < wanted.size() && text.find(wanted[at]) != std::string::npos) {
            ++at;
        }
    }
    EXPECT_EQ(at, wanted.size()) << "missing or out of order: "
                                 << (at < wanted.size() ? wanted[at] : "");
}

TEST_F(StartupReportTest, BannerIsWrittenIdenticallyToEachLog) {
    std::shared_ptr<MemoryLoggerBackend> backends[3];
    // Owns the front ends; the plain pointers in frontEnds refer to these objects, which therefore
    // have to outlive the LogBanner calls.
    std::vector<std::unique_ptr<FormatLogger>> logs;
    std::vector<LoggerFrontendBase*> frontEnds;
    for (auto& backend : backends) {
        backend = std::make_shared<MemoryLoggerBackend>();
        logs.push_back(std::make_unique<FormatLogger>(TestConfig(), backend));
        frontEnds.push_back(logs.back().get());
    }
    LogBanner({"first", "second"}, frontEnds);
    // The 3 in each entry is the recorded level of kLogInfo, at which LogBanner writes its lines.
    const std::vector<MemoryLoggerBackend::Line> expected = {
        {3, std::string(84, '=')}, {3, "{"}, {3, "    first"}, {3, "    second"}, {3, "}"}};
    for (const auto& backend : backends) {
        EXPECT_EQ(backend->Lines(), expected);
    }
    // Cleared first, so the empty result below proves that a report without lines writes nothing,
    // not even the rule and the braces.
    backends[0]->Clear();
    LogBanner({}, frontEnds);
    EXPECT_TRUE(backends[0]->Lines().empty());
}

TEST_F(StartupReportTest, OwnExecutableAndItsVersionResource) {
    platform::TempVyrRoot root;
    const std::string path = sys::getExecutablePath();
    EXPECT_NE(path.find("common-test"), std::string::npos) << path;
    EXPECT_EQ(ToUtf16(path), sys::getExecutablePathW());
    const sys::WinFileInfo info(sys::getExecutablePathW());
    std::string version = sys::GetBuildInfo().version;
    // Rebuilds the first three version parts from the packed halves: the upper and lower 16 bits
    // of the high half, then the upper 16 bits of the low half. The build version is expected to
    // have just these three.
    const std::string shown = std::to_string(info.FileVersionHigh() >> 16) + "." +
                              std::to_string(info.FileVersionHigh() & 0xFFFF) + "." +
                              std::to_string(info.FileVersionLow() >> 16);
    EXPECT_EQ(shown, version);
    EXPECT_TRUE(info.Comments().empty());
    // A file without a version resource makes the constructor throw; inside the report, such a
    // failure leaves out the version and comments lines.
    EXPECT_EQ(
        FailureText([] { sys::WinFileInfo(u"/bin/sh"); }),
        "Failed to get file version info size for '/bin/sh'. The specified resource type cannot be "
        "found in the image file.. (system:-2147023083)");
    // The system sources give a whole report.
    const std::vector<std::string> lines = LogStartupInfo({});
    // Ends the test on a short report, because the lines at index 0 and 2 are read next.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Path to the executable module: " + path);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Index 2 follows the path and build lines, and the fourth version part must begin with 0.
    EXPECT_EQ(lines[2].rfind("Executable version: " + version + ".0", 0), 0u) << lines[2];
}

// The machine's own sources are the guest layer's: processor names are the ones published in the
// registry (none gives "N/A"), not read from the system directly.
TEST_F(StartupReportTest, ProcessorNamesOfTheMachineAreThePublishedOnes) {
    platform::TempVyrRoot root;
    const StartupInfoSources sources = StartupInfoSources::SystemSources();
    // Set beforehand to show that a failed lookup leaves the caller's string alone.
    std::string name = "unchanged";
    EXPECT_FALSE(sources.processorName(0, name)) << "nothing is published yet";
    EXPECT_EQ(name, "unchanged");

    platform::RegistryKey machine;
    ASSERT_EQ(platform::RegistryKey::OpenMachine(machine), platform::STATUS_SUCCESS);
    ASSERT_EQ(platform::PublishProcessorNames(machine, {"Published CPU A", "Published CPU B"}),
              platform::STATUS_SUCCESS);
    // Processor numbers count from zero: 1 selects the second published name, and 2 is past the
    // end of the two names, so it returns false.
    EXPECT_TRUE(sources.processorName(1, name));
    EXPECT_EQ(name, "Published CPU B");
    EXPECT_FALSE(sources.processorName(2, name));
}

TEST(StartupNetAdapter, AdapterOfTheNetworkInfoAsTheReportShowsIt) {
    WinNetAdapterInfo adapter;
    // U+00E9 becomes the two bytes C3 A9 in UTF-8, so a conversion that merely narrowed each
    // character would fail here.
    adapter.friendlyName = u"Ethernet \u00e9";
    adapter.description = u"vmxnet3 Ethernet Adapter";
    adapter.interfaceType = 6;
    adapter.operationalStatus = 1;
    adapter.ipv4Addresses = {{Ipv4Address::Parse("10.0.0.5"), 24},
                             {Ipv4Address::Parse("192.168.7.9"), 16}};
    auto scoped = Ipv6Address::Parse("fe80::1");
    // The scope id must come out as "%12" between address and prefix, while the second address,
    // which has no scope, must show no "%".
    scoped.scope_id(12);
    adapter.ipv6Addresses = {{scoped, 64}, {Ipv6Address::Parse("2001:db8::5"), 48}};
    adapter.gateways = {u"10.0.0.1", u"fe80::fe"};

    const StartupNetAdapter shown = ToStartupNetAdapter(adapter);
    EXPECT_EQ(shown.friendlyName, "Ethernet \xc3\xa9");
    EXPECT_EQ(shown.description, "vmxnet3 Ethernet Adapter");
    EXPECT_EQ(shown.interfaceType, 6u);
    EXPECT_EQ(shown.operationalStatus, 1u);
    EXPECT_EQ(shown.ipv4, (std::vector<std::string>{"10.0.0.5/24", "192.168.7.9/16"}));
    EXPECT_EQ(shown.ipv6, (std::vector<std::string>{"fe80::1%12/64", "2001:db8::5/48"}));
    EXPECT_EQ(shown.gateways, (std::vector<std::string>{"10.0.0.1", "fe80::fe"}));
}

}  // namespace
}  // namespace vyr
