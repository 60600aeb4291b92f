/*
 * Pins how MemoryLimit::Create turns a total and two percentages into marks, and which percentages
 * it rejects. The low and high marks are read back directly, while the notify mark is found by its
 * effect: usage is raised to one byte below it and then onto it, and the state must change at that
 * last byte. Reservations are held in named variables because a discarded one would give its bytes
 * back at once.
 */
#include "buffers/memory-limit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/exception.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

TEST(MemoryLimitTest, BadPercentagesAreRefusedWithTheirTexts) {
    struct Case {
        std::uint32_t available, almost;
        std::string text;
    };
    // The first four rows step just outside 1 to 100 on either side, one option at a time. The row
    // 80/80 shows that equal percentages are refused too, and 85/80 covers the reversed order.
    const Case cases[] = {
        {0, 85, "'MemAvailableLimit' option should be between 1 and 100"},
        {101, 85, "'MemAvailableLimit' option should be between 1 and 100"},
        {80, 0, "'MemAlmostExceededLimit' option should be between 1 and 100"},
        {80, 101, "'MemAlmostExceededLimit' option should be between 1 and 100"},
        {80, 80,
         "'MemAlmostExceededLimit' option value should be greater than 'MemAvailableLimit' option "
         "value"},
        {85, 80,
         "'MemAlmostExceededLimit' option value should be greater than 'MemAvailableLimit' option "
         "value"},
    };
    for (const Case& c : cases) {
        // Clearing in each round ties the final check to this case: a rejected setting must fail
        // before a BufferLimit is built, as building one logs a SetLimits line.
        testing::ClearLog();
        try {
            MemoryLimit::Create(1 << 20, c.available, c.almost, "GuestService");
            ADD_FAILURE() << "expected a RuntimeException for " << c.available << "/" << c.almost;
        } catch (const RuntimeException& e) {
            // Only the beginning is compared, so the test holds if what() carries further text
            // after the message.
            EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text);
        }
        EXPECT_TRUE(testing::LogLines(kLogInfo, "::SetLimits]").empty()) << "no limit is built";
    }
}

TEST(MemoryLimitTest, DefaultsGiveEightyAndEightyFivePercentMarks) {
    testing::ClearLog();
    // The marks are rounded down: 80 percent of 1073741824 is 858993459.2 and 85 percent is
    // 912680550.4. The megabytes in the log line are rounded down as well, 819.2 to 819 and 870.4
    // to 870.
    MemoryLimit memory = MemoryLimit::Create(1024ull << 20, 80, 85, "GuestService");
    EXPECT_EQ(testing::LogLines(kLogInfo, "[GuestService::SetLimits]"),
              std::vector<std::string>{
                  "[GuestService::SetLimits] low: 858993459 (819 MB), high: 1073741824 (1024 "
                  "MB), notify at: 912680550 (870 MB)"});
    std::uint64_t low = 0, high = 0;
    memory.limit->GetLimits(low, high);
    EXPECT_EQ(low, 858993459u);
    EXPECT_EQ(high, 1073741824u);
    EXPECT_EQ(memory.total->load(), 1073741824u);
    // The notify mark shows in the state: one byte below it nothing happens, reaching it reports
    // state 1.
    auto below = memory.limit->Allocate(912680549);
    auto limit = std::dynamic_pointer_cast<BufferLimit>(memory.limit);
    // Stops the test here if the cast fails, since the state is read through this pointer below.
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available);
    auto reach = memory.limit->Allocate(1);
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::AlmostExceeded);
    // The used metric is the counter given to the limit, so it follows both reservations:
    // 912680549 + 1.
    EXPECT_EQ(memory.used->load(), 912680550u);
    // Leaves 1 byte in use; the second release takes usage to 0, far below the low mark, where the
    // state must be Available again.
    below.Release();
    reach.Release();
    EXPECT_EQ(memory.used->load(), 0u);
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available);
}

TEST(MemoryLimitTest, PercentagesOfLargeTotalsDoNotWrap) {
    struct Case {
        std::uint64_t total;
        std::uint64_t low, notify;
    };
    // Totals whose products with 80 or 85 pass 2^64.
    const Case cases[] = {
        {1ull << 60, 922337203685477580ull, 979983278915819929ull},
        {(1ull << 63) + 99, 7378697629483820725ull, 7839866231326559520ull},
        {~0ull - 1, 14757395258967641291ull, 15679732462653118871ull},
    };
    // For 2^60 the quotient by 100 is 11529215046068469 with remainder 76. The low mark is the
    // quotient x 80 plus 76 x 80 / 100 = 60, giving 922337203685477580. The last total is one
    // below the unlimited value, so it still takes percentages.
    for (const Case& c : cases) {
        MemoryLimit memory = MemoryLimit::Create(c.total, 80, 85, "Big");
        std::uint64_t low = 0, high = 0;
        memory.limit->GetLimits(low, high);
        EXPECT_EQ(low, c.low) << c.total;
        EXPECT_EQ(high, c.total);
        // The notify mark shows as the first usage that reports state 1.
        auto limit = std::dynamic_pointer_cast<BufferLimit>(memory.limit);
        ASSERT_NE(limit, nullptr);
        // Granted in one piece because high is the whole total. Both reservations end with the
        // round, and each round has a limit of its own.
        auto below = limit->Allocate(c.notify - 1);
        EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available) << c.total;
        auto reach = limit->Allocate(1);
        EXPECT_EQ(limit->GetState(), IBufferNotifications::State::AlmostExceeded) << c.total;
    }
}

TEST(MemoryLimitTest, UnlimitedTotalTakesNoPercentages) {
    testing::ClearLog();
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    MemoryLimit memory = MemoryLimit::Create(kAll, 80, 85, "GuestService");
    EXPECT_TRUE(testing::LogLines(kLogWarning, "[GuestService::SetLimits]").empty());
    // The unlimited value 2^64-1 appears as -1 because the log shows it as a signed number; the
    // megabyte figure is the unsigned value divided by 2^20, rounded down.
    EXPECT_EQ(testing::LogLines(kLogInfo, "[GuestService::SetLimits]"),
              std::vector<std::string>{"[GuestService::SetLimits] low: 0 (0 MB), high: -1 "
                                       "(17592186044415 MB), notify at: -1 (17592186044415 MB)"});
    auto limit = std::dynamic_pointer_cast<BufferLimit>(memory.limit);
    ASSERT_NE(limit, nullptr);
    // One byte below notify and high, which are equal here. Marks taken from 80 and 85 percent
    // would have reported AlmostExceeded long before this.
    auto big = memory.limit->Allocate(kAll - 1);
    EXPECT_TRUE(big.Granted());
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available) << "never reports state 1";
}

}  // namespace
}  // namespace vyr
