/*
 * Checks the text of restore points through both the stream operator and ToString, then the two
 * failing cases: a variant without a value and a type outside its enumeration.
 */
#include "guest/volume/restore-point.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <variant>

namespace vyr::guest {
namespace {

TEST(RestorePointText, ShortAndLongTermForms) {
    struct Case {
        RestorePoint point;
        const char* text;
    };
    const Case cases[] = {
        {ShortTermRestorePoint{}, "short-term restore point"},
        {LongTermRestorePoint{"abc", RestorePointType::TECHNICAL},
         "long-term restore point, id: abc, type: TECHNICAL"},
        {LongTermRestorePoint{"p 1", RestorePointType::CRASH_CONSISTENT},
         "long-term restore point, id: p 1, type: CRASH_CONSISTENT"},
        {LongTermRestorePoint{"", RestorePointType::APP_CONSISTENT},
         "long-term restore point, id: , type: APP_CONSISTENT"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        stream << c.point;
        EXPECT_EQ(stream.str(), c.text);
        EXPECT_EQ(ToString(c.point), c.text);
    }
}

TEST(RestorePointText, ValuelessVariantThrowsBadVariantAccess) {
    struct Throws {
        // emplace destroys the short-term point before it builds the new one, so a throw from this
        // conversion leaves the variant with neither.
        operator LongTermRestorePoint() const { throw std::runtime_error("no"); }  // NOLINT
    };
    RestorePoint point = ShortTermRestorePoint{};
    EXPECT_THROW(point.emplace<LongTermRestorePoint>(Throws{}), std::runtime_error);
    // An assertion, because the check below means nothing if the variant still holds a value.
    ASSERT_TRUE(point.valueless_by_exception());
    std::ostringstream stream;
    EXPECT_THROW(stream << point, std::bad_variant_access);
}

TEST(RestorePointText, TypeOutsideItsEnumerationThrows) {
    const RestorePoint point = LongTermRestorePoint{"x", static_cast<RestorePointType>(7)};
    // Accepts whichever exception comes, so the test does not depend on the enumeration's own
    // error type.
    EXPECT_ANY_THROW(ToString(point));
}

}  // namespace
}  // namespace vyr::guest
