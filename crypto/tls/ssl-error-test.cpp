/*
 * Puts known codes into the thread's OpenSSL error queue and checks the exception chain built from
 * them: its order, category, message text and nesting under the reported call. The queue outlives
 * a single test, so tests that count codes from a direct chain clear it first.
 */
#include "crypto/tls/ssl-error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>

#include "common/exception.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

// The codes of the nested chain, outermost first.
std::vector<std::error_code> Codes(std::exception_ptr chain) {
    // Each turn rethrows the current link, records its code and steps to the exception nested in
    // it. A null chain gives an empty list, and a link that is not a system_error escapes to the
    // caller.
    std::vector<std::error_code> codes;
    while (chain) {
        try {
            std::rethrow_exception(chain);
        } catch (const std::system_error& e) {
            codes.push_back(e.code());
            try {
                // Returns normally when nothing is nested, and the next line then ends the loop;
                // otherwise it throws the inner exception, which becomes the next link.
                std::rethrow_if_nested(e);
                chain = nullptr;
            } catch (...) {
                chain = std::current_exception();
            }
        }
    }
    return codes;
}

TEST(SslErrorChainTest, NewestCodeIsOutermostAndTheQueueIsEmptied) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // Peeking leaves the code queued, so both codes are still there when the chain is built.
    const unsigned long first = ERR_peek_last_error();
    ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    const unsigned long second = ERR_peek_last_error();

    const auto codes = Codes(SslErrorChain());

    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].value(), static_cast<int>(second));
    EXPECT_EQ(codes[1].value(), static_cast<int>(first));
    EXPECT_STREQ(codes[0].category().name(), "ssl");
    EXPECT_STREQ(codes[1].category().name(), "ssl");
    // Zero means no entry is left, so a later failure on this thread cannot pick up these codes.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslErrorChainTest, AnEmptyQueueGivesOneErrorOfCodeZero) {
    ERR_clear_error();
    const auto codes = Codes(SslErrorChain());
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].value(), 0);
}

TEST(SslErrorChainTest, MessageIsOpenSslsOwnText) {
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // Takes the packed code, library and reason together, off the queue again; the rest of the
    // test needs only the number.
    const unsigned long code = ERR_get_error();
    std::array<char, 256> expected{};
    ERR_error_string_n(code, expected.data(), expected.size());
    EXPECT_EQ(GetSslErrorCategory().message(static_cast<int>(code)), expected.data());
    EXPECT_NE(std::string(expected.data()).find("no start line"), std::string::npos);
}

TEST(SslErrorChainTest, ReportNamesTheCallAndNestsTheChain) {
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    try {
        VYR_THROW_SSL("[Thing::Do] ::PEM_read_bio_X509");
        FAIL() << "no throw";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[Thing::Do] ::PEM_read_bio_X509");
        // Turns the exception nested in the report into a pointer that Codes can walk. With
        // nothing nested it is null, and the size check below fails instead of the test crashing.
        const auto codes = Codes([&] {
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        }());
        ASSERT_EQ(codes.size(), 1u);
        // Compares the reason part alone, since the full code also carries the library number.
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(codes[0].value())),
                  PEM_R_NO_START_LINE);
    }
}

}  // namespace
}  // namespace vyr

namespace vyr::testing {
// Every test of this binary logs into memory.
[[maybe_unused]] const bool kLogCaptured = (ClearLog(), true);
}  // namespace vyr::testing
