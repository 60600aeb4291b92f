/*
 * Tests the memory query with its fallback, and the lookup of processor names in the registry. The
 * memory test injects fake system calls whose results it chooses and captures this thread's log to
 * see when the fallback is reported. The name test works in a temporary root, publishes parsed
 * processor records there and reads them back.
 */
#include "common/windows/win-system-info.h"

#include <gtest/gtest.h>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "platform/processor-record.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

// Both fakes fill in a figure and an error whatever they return, so GetTotalRam passes only if it
// goes by the returned bool.
SystemMemoryCalls Memory(bool installed, bool global) {
    SystemMemoryCalls calls;
    calls.physicallyInstalled = [installed](uint64_t& kib, platform::Win32Error& error) {
        kib = 16777216;  // 16 GiB
        error = platform::ERROR_INVALID_FUNCTION;
        return installed;
    };
    calls.globalStatus = [global](uint64_t& bytes, platform::Win32Error& error) {
        // 524288 bytes below 16 GiB, so the result shows which of the two queries supplied it.
        bytes = 17179344896;
        error = platform::ERROR_NOT_ENOUGH_MEMORY;
        return global;
    };
    return calls;
}

TEST(WinSystemInfo, TotalRamFallsBackToTheGlobalStatus) {
    test::ThreadLogCapture capture;
    // 16777216 KiB times 1024 is 16 GiB; the failing second query does no harm because it is not
    // needed.
    EXPECT_EQ(WinSystemInfo::GetTotalRam(Memory(true, false)), 16ull << 30);
    EXPECT_TRUE(capture.backend->Lines().empty());

    EXPECT_EQ(WinSystemInfo::GetTotalRam(Memory(false, true)), 17179344896ull);
    const auto lines = capture.backend->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_TRUE(lines[0].text.starts_with(
        "Could not get host physical memory using GetPhysicallyInstalledSystemMemory. "))
        << lines[0].text;

    try {
        WinSystemInfo::GetTotalRam(Memory(false, false));
        ADD_FAILURE() << "no memory figure, yet no failure";
    } catch (const WinException& e) {
        // The low word 8 is ERROR_NOT_ENOUGH_MEMORY, the second query's error, not the first
        // one's.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070008));
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to get global memory information. "));
    }
    // This machine's figure is a plausible number of bytes.
    EXPECT_GT(WinSystemInfo::GetTotalRam(), 16ull << 20);
}

TEST(GetCpuName, ReadsThePublishedNamesOnly) {
    platform::TempVyrRoot root;
    std::string name = "unchanged";
    EXPECT_FALSE(GetCpuName(0, name));
    EXPECT_EQ(name, "unchanged");

    const auto names = platform::ParseProcessorNames(
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Vyr CPU @ 3.00GHz \n\n"
        "processor\t: 1\nmodel name\t: Second \xc3\xa9\n\nprocessor\t: 2\nflags\t: fpu\n");
    // The trailing space is trimmed, and processor 2, which has no model name, keeps its place as
    // an empty entry.
    ASSERT_EQ(names, (std::vector<std::string>{"Vyr CPU @ 3.00GHz", "Second \xc3\xa9", ""}));
    platform::RegistryKey machine;
    ASSERT_EQ(platform::RegistryKey::OpenMachine(machine), platform::STATUS_SUCCESS);
    ASSERT_EQ(platform::PublishProcessorNames(machine, names), platform::STATUS_SUCCESS);
    EXPECT_TRUE(GetCpuName(0, name));
    EXPECT_EQ(name, "Vyr CPU @ 3.00GHz");
    EXPECT_TRUE(GetCpuName(1, name));
    EXPECT_EQ(name, "Second \xc3\xa9");
    name = "kept";
    // Only indexes 0 to 2 were published.
    EXPECT_FALSE(GetCpuName(3, name));
    EXPECT_EQ(name, "kept");
}

}  // namespace
}  // namespace vyr
