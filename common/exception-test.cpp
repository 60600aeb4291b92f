/*
 * Checks the exception types, the throw helpers and the flattening of exception chains into
 * ExceptionInfo. Capture turns a throw into an exception_ptr, which the tests either hand to the
 * collecting functions or rethrow to look at the exception itself. The expected codes are in the
 * wire numbering, so some differ from Linux errno. The last test covers failed assertions, which
 * end the process and so run as death tests.
 */
#include "common/exception.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/system/system_error.hpp>

#include "common/assert.h"
#include "common/generic-errc.h"
#include "common/management-error-category.h"

namespace vyr {
namespace {

// Gives null when `thrower` returns normally; the pointer keeps the exception alive after the
// handler has ended.
std::exception_ptr Capture(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// RuntimeException("outer") over SystemException(io_error, "middle") over std::runtime_error("inner").
std::exception_ptr ThreeLevelChain() {
    // Built from the inside out: each further throw happens within the handler of the previous
    // exception, because std::throw_with_nested stores the exception being handled at that moment.
    return Capture([] {
        try {
            try {
                throw std::runtime_error("inner");
            } catch (...) {
                std::throw_with_nested(
                    SystemException(std::make_error_code(std::errc::io_error), "middle", VYR_HERE));
            }
        } catch (...) {
            VYR_THROW_NESTED("outer");
        }
    });
}

TEST(SystemExceptionTest, WhatComposesMessageAndCategoryText) {
    const std::error_code code = std::make_error_code(std::errc::no_such_file_or_directory);
    // Taken from the library, not spelled out, since the text depends on the C library.
    const std::string categoryText = code.message();
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"", categoryText},
        {"Failed to get file size: /x/y", "Failed to get file size: /x/y: " + categoryText},
    };
    for (const auto& c : cases) {
        const SystemException e(code, c.message, VYR_HERE);
        EXPECT_EQ(e.what(), c.expected);
        EXPECT_EQ(e.code(), code);
    }
}

TEST(RuntimeExceptionTest, CarriesMessageAndThrowSiteLocation) {
    // The throw must stay on the line directly below, as the expected number is this line's plus
    // one.
    const unsigned line = __LINE__ + 1;
    const auto exception = Capture([] { VYR_THROW("Something failed"); });
    try {
        std::rethrow_exception(exception);
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Something failed");
        EXPECT_EQ(e.Location().line(), line);
        EXPECT_NE(std::string(e.Location().file_name()).find("exception-test.cpp"), std::string::npos);
        EXPECT_NE(std::string(e.Location().function_name()).find("CarriesMessageAndThrowSiteLocation"),
                  std::string::npos);
    }
}

TEST(ExceptionInfoTest, DescribesChains) {
    const std::error_code io = std::make_error_code(std::errc::io_error);
    struct Case {
        const char* name;
        std::exception_ptr exception;
        ExceptionInfo expected;
    };
    // In the three-level case only the middle exception carries a code, so EIO (5) stands while
    // the other two add just their texts. The management code 0xF0000007 has its top bit set and
    // must come back as the same unsigned pattern. The Boost case starts as ETIMEDOUT, 110 on
    // Linux, and is reported as "generic" 138.
    const Case cases[] = {
        {"null", nullptr, {"", 0, {}}},
        {"integer", std::make_exception_ptr(42), {"", 0, {"Unknown exception"}}},
        {"three levels", ThreeLevelChain(), {"generic", 5, {"outer", "middle: " + io.message(), "inner"}}},
        {"management code",
         std::make_exception_ptr(SystemException(MakeErrorCode(0xF0000007), "", VYR_HERE)),
         {"zqk", 0xF0000007, {"Timeout exceeded"}}},
        // Linux ECONNABORTED (103) leaves the process as the peers' value 106.
        {"errno mapped",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_aborted), "read")),
         {"generic", 106, {"read: " + std::make_error_code(std::errc::connection_aborted).message()}}},
        {"boost system",
         std::make_exception_ptr(boost::system::system_error(
             boost::system::error_code(ETIMEDOUT, boost::system::system_category()), "wait")),
         {"generic", 138, {boost::system::system_error(
                               boost::system::error_code(ETIMEDOUT, boost::system::system_category()), "wait")
                               .what()}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExceptionInfo::FromException(c.exception), c.expected) << c.name;
    }
}

TEST(ExceptionInfoTest, InnermostSystemErrorDecidesTheCode) {
    const auto exception = Capture([] {
        try {
            VYR_THROW_SYSTEM(MakeErrorCode(0xF0000003), "outer system");
        } catch (...) {
            try {
                // A plain throw does not nest the exception being handled, so "outer system" is no
                // part of the final chain. That chain is "context" over "inner", which gives two
                // texts and the code of timed_out, 138 in wire numbering.
                throw std::system_error(std::make_error_code(std::errc::timed_out), "inner");
            } catch (...) {
                // Nest the inner error under a RuntimeException under the first one.
                VYR_THROW_NESTED("context");
            }
        }
    });
    const auto info = ExceptionInfo::FromException(exception);
    EXPECT_EQ(info.category, "generic");
    EXPECT_EQ(info.code, 138U);
    ASSERT_EQ(info.msg.size(), 2U);
    EXPECT_EQ(info.msg[0], "context");
}

TEST(ExceptionInfoTest, ContextComesFirst) {
    const auto info = ExceptionInfo::FromExceptionWithContext(std::make_exception_ptr(std::runtime_error("cause")),
                                                              "Failed to create restore point");
    EXPECT_EQ(info.msg, (std::vector<std::string>{"Failed to create restore point", "cause"}));
}

TEST(ExceptionInfoTest, WriteErrorRecordJoinsMessages) {
    std::ostringstream stream;
    WriteErrorRecord(stream, {"zqk", 5, {"A", "B"}});
    EXPECT_EQ(stream.str(), "zqk-5: A, B");
}

TEST(ThrowTest, WithCauseNestsTheCause) {
    const auto cause = std::make_exception_ptr(
        SystemException(std::make_error_code(std::errc::permission_denied), "denied", VYR_HERE));
    const auto exception = Capture([&] { VYR_THROW_WITH_CAUSE(cause, "Failed to open"); });
    const auto info = ExceptionInfo::FromException(exception);
    ASSERT_EQ(info.msg.size(), 2U);
    EXPECT_EQ(info.msg[0], "Failed to open");
    // EACCES is 13 both on Linux and on the wire; the RuntimeException on top has no code to
    // replace it.
    EXPECT_EQ(info.code, 13U);
    try {
        std::rethrow_exception(exception);
    } catch (const std::nested_exception& e) {
        // Equal exception_ptrs refer to the same exception object, so the cause was nested itself
        // and not as a copy.
        EXPECT_EQ(e.nested_ptr(), cause);
    }
}

TEST(ThrowTest, NoTaskContextText) {
    try {
        ThrowNoTaskContext();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An unexpected error occurred: no task context found");
    }
}

TEST(ErrorCodeReaderTest, FindsTheOutermostSystemError) {
    // No exception is being handled here, so there is no code to find.
    EXPECT_FALSE(GetCurrentExceptionErrorCode().has_value());
    const std::error_code inner = std::make_error_code(std::errc::broken_pipe);
    try {
        try {
            throw std::system_error(inner);
        } catch (...) {
            VYR_THROW_NESTED("Failed to write");
        }
    } catch (...) {
        EXPECT_EQ(GetCurrentExceptionErrorCode(), inner);
    }
    try {
        VYR_THROW("plain");
    } catch (...) {
        EXPECT_FALSE(GetCurrentExceptionErrorCode().has_value());
    }
    // A value set beforehand shows that a failed search leaves the caller's optional as it was.
    std::optional<std::error_code> untouched = std::error_code(7, std::generic_category());
    EXPECT_FALSE(FindSystemErrorCode(std::make_exception_ptr(std::runtime_error("x")), untouched));
    EXPECT_EQ(untouched->value(), 7);
}

TEST(AssertDeathTest, FailedAssertionReportsAndAborts) {
    // The threadsafe style runs the test binary anew for the child instead of only forking, which
    // matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int value = 1;
    EXPECT_DEATH(VYR_ASSERT(value == 2), "Assertion failed: value == 2, file .*exception-test.cpp, line");
    EXPECT_DEATH(AssertWithMessage("computed text", "some-file", 77), "computed text, file some-file, line 77");
    // A null text has its own report instead of being printed.
    EXPECT_DEATH(AssertWithMessage(nullptr, "f", 1), "NULL != expr");
}

}  // namespace
}  // namespace vyr
