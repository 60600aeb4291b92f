/*
 * Pins the type and text of the shared no-result exception and the exact registry key.
 */
#include "common/global-values.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vyr {
namespace {

TEST(GlobalValuesTest, NoResultErrorIsALogicError) {
    // Rethrowing a null exception_ptr is undefined, so the test stops here if it is empty.
    ASSERT_TRUE(kNoResultError);
    try {
        std::rethrow_exception(kNoResultError);
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An unexpected error occurred: operation completed with no result");
    }
}

TEST(GlobalValuesTest, ServiceRegistryKey) {
    EXPECT_EQ(kServiceRegistryKey, u"SOFTWARE\\Kelvo\\Kelvo VYR Agent Service");
}

}  // namespace
}  // namespace vyr
