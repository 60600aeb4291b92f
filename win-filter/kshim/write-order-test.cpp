#include "win-filter/kshim/write-order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace {

constexpr auto kHangGuard = std::chrono::seconds(60);

// Polls `done` until it holds or the hang guard runs out.
template <class Predicate>
bool Eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool IsReady(const std::future<uint64_t>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Overlapping writes go in their order of arrival: one that overlaps only a waiting write still waits
// behind it.
TEST(WriteOrder, OverlappingWritesEnterInArrivalOrder) {
    kshim::WriteOrder order;
    const uint64_t first = order.Enter(0, 10);
    auto second = std::async(std::launch::async, [&] { return order.Enter(5, 10); });
    EXPECT_TRUE(Eventually([&] { return order.Waiting() == 1; }));
    auto third = std::async(std::launch::async, [&] { return order.Enter(12, 8); });
    EXPECT_TRUE(Eventually([&] { return order.Waiting() == 2; }));

    order.Leave(first);
    EXPECT_TRUE(Eventually([&] { return IsReady(second) && order.Waiting() == 1; }));
    EXPECT_FALSE(IsReady(third));
    order.Leave(second.get());
    order.Leave(third.get());
    EXPECT_EQ(order.Waiting(), 0u);
}

// Ranges that share no byte, empty writes and a range reaching the top of the address space.
TEST(WriteOrder, EntersAtOnceWithoutACommonByte) {
    struct Case {
        const char* name;
        uint64_t heldOffset, heldLength, offset, length;
    };
    const Case cases[] = {
        {"just after", 0, 10, 10, 5},
        {"just before", 10, 10, 0, 10},
        {"empty inside", 0, 10, 5, 0},
        {"held empty", 5, 0, 0, 10},
        {"below a range at the top", UINT64_MAX - 4, 100, 0, UINT64_MAX - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kshim::WriteOrder order;
        const uint64_t held = order.Enter(c.heldOffset, c.heldLength);
        auto other = std::async(std::launch::async, [&] { return order.Enter(c.offset, c.length); });
        EXPECT_EQ(other.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(order.Waiting(), 0u);
        // Held last, so that a wrongly waiting write gets in and the test ends.
        order.Leave(held);
        order.Leave(other.get());
    }
}

// A range whose end would pass the top of the address space still overlaps what lies below the top.
TEST(WriteOrder, RangeAtTheTopOverlapsBelowIt) {
    kshim::WriteOrder order;
    const uint64_t held = order.Enter(UINT64_MAX - 4, 100);
    auto other = std::async(std::launch::async, [&] { return order.Enter(UINT64_MAX - 2, 1); });
    EXPECT_TRUE(Eventually([&] { return order.Waiting() == 1; }));
    EXPECT_FALSE(IsReady(other));
    order.Leave(held);
    order.Leave(other.get());
}

// The last byte of the address space is a byte like any other: writes that both hold it overlap.
TEST(WriteOrder, WritesSharingTheLastByteOverlap) {
    struct Case {
        const char* name;
        uint64_t heldOffset, heldLength, offset, length;
    };
    const Case cases[] = {
        {"held is the last byte", UINT64_MAX, 1, UINT64_MAX - 1, 2},
        {"other is the last byte", UINT64_MAX - 1, 2, UINT64_MAX, 1},
        {"both are the last byte", UINT64_MAX, 1, UINT64_MAX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kshim::WriteOrder order;
        const uint64_t held = order.Enter(c.heldOffset, c.heldLength);
        auto other = std::async(std::launch::async, [&] { return order.Enter(c.offset, c.length); });
        EXPECT_TRUE(Eventually([&] { return order.Waiting() == 1 || IsReady(other); }));
        EXPECT_FALSE(IsReady(other));
        order.Leave(held);
        order.Leave(other.get());
    }
}

}  // namespace
