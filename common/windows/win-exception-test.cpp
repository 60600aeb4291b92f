/*
 * Checks the text and code of Windows errors, the recorded throw site, and the search for an
 * access-denied error through nested exceptions. Capture runs a callable and hands back what it
 * threw as an exception_ptr, which lets one table mix WinExceptions, nested chains, foreign
 * exceptions and no exception.
 */
#include "common/windows/win-exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/windows/win-test-support.h"
#include "platform/win-error.h"

namespace vyr {
namespace {

using test::Capture;

TEST(WinExceptionTest, TextsAndStoredCodes) {
    struct Case {
        int32_t code;
        const char* message;  // null: the form without a message
        const char* expected;
    };
    // The doubled full stop comes from system messages that end in one, followed by the fixed ".
    // (system:"; the E_FAIL message has none. For 0x12345 only the low 16 bits, 0x2345, go into
    // the HRESULT, which gives 0x80072345 or -2147015867.
    const Case cases[] = {
        // Access denied converted by the thrower, as every wrapper does.
        {platform::HResultFromWin32(5), "Failed to open device",
         "Failed to open device. Access is denied.. (system:-2147024891)"},
        // A raw Win32 code is stored as given; the text shows its HRESULT form.
        {5, "Failed to open device",
         "Failed to open device. Access is denied.. (system:-2147024891)"},
        {2, nullptr, "The system cannot find the file specified.. (system:-2147024894)"},
        // An HRESULT that is not a Win32 error passes through unchanged.
        {platform::E_FAIL, "VDS call", "VDS call. Unspecified error. (system:-2147467259)"},
        {0, nullptr, "The operation completed successfully.. (system:0)"},
        {0x12345, nullptr, "Unknown error 0x80072345. (system:-2147015867)"},
    };
    for (const Case& c : cases) {
        const WinException e = c.message != nullptr ? WinException(c.code, c.message, VYR_HERE)
                                                    : WinException(c.code, VYR_HERE);
        EXPECT_STREQ(e.what(), c.expected) << c.code;
        // Only the text is converted: for the raw 5 the code stays 5 while the text shows
        // -2147024891.
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_EQ(c.message != nullptr ? FormatWinError(c.message, c.code) : FormatWinError(c.code),
                  c.expected);
    }
    EXPECT_EQ(platform::HResultFromWin32(5), static_cast<int32_t>(0x80070005));
}

TEST(WinExceptionTest, ThrowRecordsTheThrowSite) {
    // The throw must stay on the very next line, or the expected line number no longer matches.
    const unsigned line = __LINE__ + 1;
    const std::exception_ptr caught = Capture([] { VYR_THROW_WIN32(2, "Failed to open file"); });
    try {
        std::rethrow_exception(caught);
    } catch (const WinException& e) {
        // The macro converts before it throws, so 2 arrives as 0x80070002, unlike a code given
        // straight to the constructor.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070002));
        EXPECT_EQ(e.Location().line(), line);
        EXPECT_STREQ(e.what(),
                     "Failed to open file. The system cannot find the file specified.. "
                     "(system:-2147024894)");
    }
}

TEST(WinExceptionTest, AccessDeniedIsFoundDownTheNestingChain) {
    // Calls ThrowWinException directly, without the macro's conversion, so that a raw 5 can reach
    // the check.
    const auto win = [](int32_t code) {
        return [code] { ThrowWinException(code, "Failed to open device", VYR_HERE); };
    };
    const auto nestedIn = [](std::function<void()> inner, int depth) {
        return [inner, depth] {
            std::function<void()> thrower = inner;
            for (int i = 0; i < depth; ++i) {
                // Each layer captures the previous thrower by value, so it calls that one and not
                // itself. With depth 3, three outer exceptions wrap the innermost one.
                thrower = [thrower] {
                    try {
                        thrower();
                    } catch (...) {
                        VYR_THROW_NESTED("Failed to find the control device");
                    }
                };
            }
            thrower();
        };
    };
    struct Case {
        std::exception_ptr exception;
        bool expected;
    };
    // The match goes by type and code, not by text: a runtime_error that says "Access is denied."
    // gives false, and so do a thrown int and a null pointer.
    const Case cases[] = {
        {Capture(win(platform::E_ACCESSDENIED)), true},
        {Capture(nestedIn(win(platform::E_ACCESSDENIED), 1)), true},
        {Capture(nestedIn(win(platform::E_ACCESSDENIED), 3)), true},
        {Capture(nestedIn(win(static_cast<int32_t>(0x80070002)), 1)), false},
        // The raw Win32 code is not the HRESULT the callers compare with.
        {Capture(win(5)), false},
        {Capture([] { throw std::runtime_error("Access is denied."); }), false},
        {Capture([] { throw 5; }), false},
        {nullptr, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(IsAccessDeniedError(cases[i].exception), cases[i].expected) << "case " << i;
    }
}

}  // namespace
}  // namespace vyr
