/*
 * Checks that the allocation wrapper turns non-paged pool types into their non-executable forms,
 * leaves paged ones alone and asserts on must-succeed pool.
 */
#include "win-filter/logging.h"

#include <gtest/gtest.h>

#include "win-filter/driver-assert.h"

namespace {

TEST(LogPoolTest, NonPagedTypesBecomeNonExecutable) {
    struct Case {
        POOL_TYPE requested;
        POOL_TYPE used;
    };
    const Case cases[] = {
        {NonPagedPool, NonPagedPoolNx},
        {NonPagedPoolNx, NonPagedPoolNx},
        {NonPagedPoolCacheAligned, NonPagedPoolNxCacheAligned},
        {NonPagedPoolSession, NonPagedPoolSessionNx},
        {PagedPool, PagedPool},
        {PagedPool | 0x20, PagedPool | 0x20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogPoolType(c.requested), c.used) << c.requested;
    }
    void* block = LogAllocatePool(NonPagedPool, 16, 0x6C4C4C4B);
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, 0x6C4C4C4B);
}

TEST(LogPoolDeathTest, MustSucceedPoolIsAnInternalError) {
    // The threadsafe style starts the test program anew for the death check instead of running the
    // statement in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LogAllocatePool(NonPagedPoolMustSucceed, 16, 1),
                 "Assertion '!\\(poolType & NonPagedPoolMustSucceed\\)' failed at logging:[0-9]+");
}

}  // namespace
