/*
 * Pins the guest category's name and texts, the exact what() strings of the throwing helpers, and
 * the rule by which IsGuestError decides. That rule is the exception's type, at any nesting depth,
 * and not its code. The strings are compared in full, so a change of wording in guest-error.cpp
 * must be repeated here.
 */
#include "guest/guest-error.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(GuestError, CategoryTextsAndThrowers) {
    EXPECT_STREQ(GetGuestCategory().name(), "guest");
    // 0 and 3 lie just outside the known values on either side, which tests both ways the table
    // lookup can miss.
    EXPECT_EQ(GetGuestCategory().message(0), "Unknown error");
    EXPECT_EQ(GetGuestCategory().message(1), "Data protocol mismatch");
    EXPECT_EQ(GetGuestCategory().message(2), "Invalid filter state");
    EXPECT_EQ(GetGuestCategory().message(3), "Unknown error");
    try {
        GuestError::ThrowDataProtocolMismatch(2, 3);
    } catch (const GuestError& e) {
        EXPECT_EQ(e.code(), MakeErrorCode(GuestErrorCode::DataProtocolMismatch));
        EXPECT_STREQ(
            e.what(),
            "Invalid filter driver protocol. Received: 2. Expected: 3: Data protocol mismatch");
    }
    try {
        GuestError::ThrowInvalidFilterState("X");
    } catch (const GuestError& e) {
        // The odd-looking ".: " is right: the message ends with its own full stop, and the
        // separator and category text are appended to it.
        EXPECT_STREQ(e.what(),
                     "Unable to communicate with filter driver X: filter driver is not ready.: "
                     "Invalid filter state");
    }
}

TEST(GuestError, IsGuestErrorLooksThroughNesting) {
    // Puts the GuestError two levels down, below "middle" and "outer", so looking at only the
    // outermost exception or its direct cause would not find it.
    const auto nestedTwice = [] {
        try {
            try {
                GuestError::ThrowInvalidFilterState("X");
            } catch (...) {
                VYR_THROW_NESTED("middle");
            }
        } catch (...) {
            VYR_THROW_NESTED("outer");
        }
    };
    std::exception_ptr error;
    try {
        nestedTwice();
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_TRUE(IsGuestError(error));
    EXPECT_FALSE(IsGuestError(std::make_exception_ptr(RuntimeException("plain", VYR_HERE))));
    // 1 and 2 are the guest codes' own numbers, used here to show that neither the number nor the
    // category makes an error a GuestError.
    for (int value : {1, 2}) {
        EXPECT_FALSE(IsGuestError(std::make_exception_ptr(
            SystemException(std::error_code(value, std::generic_category()), "other", VYR_HERE))))
            << value;
        // The same values of the guest category in a plain SystemException are not a GuestError.
        EXPECT_FALSE(IsGuestError(std::make_exception_ptr(SystemException(
            std::error_code(value, GetGuestCategory()), "not a guest error", VYR_HERE))))
            << value;
    }
    // The reverse case: a GuestError with a foreign category still counts.
    EXPECT_TRUE(IsGuestError(std::make_exception_ptr(
        GuestError(std::error_code(1, std::system_category()), "any category", VYR_HERE))));
}

TEST(GuestError, ThrowKeepsTheCodeMessageAndLocation) {
    // Taken outside the call, so the line check below proves that Throw passes on the given
    // location instead of its own.
    const SourceLocation here = VYR_HERE;
    try {
        GuestError::Throw(GuestErrorCode::InvalidFilterState, "block size differs", here);
        FAIL() << "no throw";
    } catch (const GuestError& e) {
        EXPECT_EQ(e.code(), MakeErrorCode(GuestErrorCode::InvalidFilterState));
        EXPECT_STREQ(e.what(), "block size differs: Invalid filter state");
        EXPECT_EQ(e.Location().line(), here.line());
    }
    try {
        // 7 is no named enumerator, but the enum's fixed underlying type makes the cast valid; the
        // category then has no text for it.
        GuestError::Throw(static_cast<GuestErrorCode>(7), "", here);
        FAIL() << "no throw";
    } catch (const GuestError& e) {
        // An empty message leaves out the ": ".
        EXPECT_STREQ(e.what(), "Unknown error");
    }
}

}  // namespace
}  // namespace vyr
