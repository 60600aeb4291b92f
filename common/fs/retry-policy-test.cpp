/*
 * Drives RetryWithPolicy and its default predicate on a fake clock, with the log captured in
 * memory. The pauses made by the predicate add up in slept() instead of costing real time. The
 * tests of RetryWithPolicy count the calls of a throwing lambda and compare that count with the
 * time slept, the log lines or the exception that comes out. The last test calls the predicate
 * directly, once for each kind of error.
 */
#include "common/fs/retry-policy.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "common/exception.h"
#include "common/fs/fs-test-support.h"

namespace vyr::fs {
namespace {

using testing::CapturingLogger;
using testing::FakeRetryClock;

SystemException Busy() {
    return SystemException(std::make_error_code(std::errc::device_or_resource_busy), "Busy step",
                           VYR_HERE);
}

class RetryPolicyTest : public ::testing::Test {
protected:
    // The clock is declared before the guard that points to it. Members are destroyed in reverse
    // order, so the previous clock is back in place before this one goes away.
    FakeRetryClock clock;
    ScopedRetryClock installed{clock};
    CapturingLogger log;
};

TEST_F(RetryPolicyTest, BusyFiveTimesThenSucceeds) {
    int calls = 0;
    const int result = RetryWithPolicy(
        FilePolicy("Fs::rename"),
        [&] {
            if (++calls <= 5) {
                throw Busy();
            }
            return 42;
        },
        log.logger.get());
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 6);
    // Each of the five failures waits 100 ms inside the predicate, which gives 500 ms; the sixth
    // call succeeds and adds nothing.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(500));
    const std::string what = Busy().what();
    // Only attempt 1 is logged, because attempts 2 to 5 are not multiples of ten.
    ASSERT_EQ(log.backend->Lines().size(), 1u);
    EXPECT_EQ(log.backend->Lines()[0].level, 2);
    EXPECT_EQ(log.backend->Lines()[0].text,
              "[Fs::rename] Attempt (1/100) failed: " + what + "; will retry");
}

TEST_F(RetryPolicyTest, NonRetryableErrorFailsAtOnce) {
    int calls = 0;
    EXPECT_THROW(RetryWithPolicy(
                     FilePolicy("FileStream::open"),
                     [&] {
                         ++calls;
                         throw SystemException(std::make_error_code(std::errc::no_space_on_device),
                                               "Full", VYR_HERE);
                     },
                     log.logger.get()),
                 SystemException);
    // The predicate rejects this code without pausing, and the rethrow comes before the logging
    // step, so neither time nor log lines are spent.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.backend->Lines().empty());
    EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(0));
}

TEST_F(RetryPolicyTest, PersistentBusyErrorIsTried101TimesThenRethrown) {
    int calls = 0;
    try {
        RetryWithPolicy(
            FilePolicy("FileStream::close"),
            [&] {
                ++calls;
                // The call number in the text tells the exceptions apart, so the check below can
                // prove that the last one is rethrown and not the first.
                throw SystemException(std::make_error_code(std::errc::device_or_resource_busy),
                                      "Attempt " + std::to_string(calls), VYR_HERE);
            },
            log.logger.get());
        FAIL() << "no exception";
    } catch (const SystemException& e) {
        // With position 0, rfind can match only at the start, so a result of 0 means the text
        // begins with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Attempt 101", 0), 0u) << e.what();
    }
    // The first call plus 100 retries. The 101st failure makes attempt 101, which exceeds the
    // maximum of 100.
    EXPECT_EQ(calls, 101);
    std::vector<std::string> numbers;
    for (const auto& line : log.backend->Lines()) {
        // Cuts out the digits between the bracket and the slash: "Attempt (10/100)" yields "10".
        const auto open = line.text.find('(');
        numbers.push_back(line.text.substr(open + 1, line.text.find('/') - open - 1));
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "10", "20", "30", "40", "50", "60", "70",
                                                 "80", "90", "100"}));
}

TEST_F(RetryPolicyTest, DeadlineEndsRetries) {
    int calls = 0;
    EXPECT_THROW(RetryWithPolicy(
                     FilePolicy("NativeFileWriter::flushImpl"),
                     [&] {
                         // The default timeout is 300 seconds, so jumping 301 seconds during the
                         // third call puts the clock past the deadline when that failure is
                         // examined, long before the attempts run out.
                         if (++calls == 3) {
                             clock.Advance(std::chrono::seconds(301));
                         }
                         throw Busy();
                     },
                     log.logger.get()),
                 SystemException);
    EXPECT_EQ(calls, 3);
}

TEST_F(RetryPolicyTest, ForeignExceptionsPropagateUntouched) {
    int calls = 0;
    // An int is not a std::exception, so the retry loop's handler does not catch it and neither
    // the predicate nor the logger is reached.
    EXPECT_THROW(RetryWithPolicy(FilePolicy("x"),
                                 [&] {
                                     ++calls;
                                     throw 7;
                                 }),
                 int);
    EXPECT_EQ(calls, 1);
}

TEST_F(RetryPolicyTest, RetryableErrors) {
    // An exception_ptr keeps the concrete exception type, which the predicate finds by
    // dynamic_cast; storing std::exception by value would slice it off.
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    const Case cases[] = {
        {std::make_exception_ptr(Busy()), true},
        {std::make_exception_ptr(std::system_error(ENOMEM, std::generic_category())), true},
        {std::make_exception_ptr(std::system_error(EAGAIN, std::system_category())), true},
        {std::make_exception_ptr(std::system_error(ETIMEDOUT, std::system_category())), true},
        {std::make_exception_ptr(boost::system::system_error(
             boost::system::error_code(EBUSY, boost::system::system_category()))),
         true},
        {std::make_exception_ptr(std::system_error(ENOENT, std::system_category())), false},
        {std::make_exception_ptr(boost::system::system_error(
             boost::system::error_code(EACCES, boost::system::generic_category()))),
         false},
        {std::make_exception_ptr(std::runtime_error("busy")), false},
    };
    for (const Case& c : cases) {
        const auto before = clock.slept();
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(IsRetryableFileError(e), c.retryable) << e.what();
            // The slept time accumulates over the table, so each case is measured against the
            // value read before it: 100 ms for a retryable error, otherwise nothing.
            EXPECT_EQ(clock.slept() - before,
                      c.retryable ? std::chrono::milliseconds(100) : std::chrono::nanoseconds(0));
        }
    }
}

}  // namespace
}  // namespace vyr::fs
