/*
 * Feeds header blocks as text to RequestHeader::Parse and checks the parsed values, the gzip
 * decision and the refusals. The accepted and refused sizes lie one byte apart, so a shifted limit
 * shows up on one side or the other.
 */
#include "transport/http/request-header.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exception.h"

namespace vyr::http {
namespace {

// Each field passed in must bring its own line end; the last "\r\n" is the empty line that closes
// the block.
std::string Message(std::string_view fields) {
    return "POST /api HTTP/1.1\r\nHost: agent\r\n" + std::string(fields) + "\r\n";
}

TEST(RequestHeaderTest, ParsesStartLineAndFieldsCaseInsensitively) {
    const auto header = RequestHeader::Parse(
        "POST /api/volumes HTTP/1.1\r\ncontent-LENGTH: 12\r\nX-Twice: first\r\nX-Twice: "
        "second\r\n\r\n");
    EXPECT_EQ(header.Method(), "POST");
    EXPECT_EQ(header.Target(), "/api/volumes");
    // The version is one number, major times ten plus minor, so HTTP/1.1 gives 11.
    EXPECT_EQ(header.Version(), 11u);
    EXPECT_EQ(header.Field("Content-Length"), "12");
    // Of a repeated field, the first value is returned.
    EXPECT_EQ(header.Field("x-twice"), "first");
    EXPECT_EQ(header.Field("Missing"), std::nullopt);
}

TEST(RequestHeaderTest, AcceptsGzipTable) {
    struct Case {
        const char* fields;
        bool accepts;
    };
    // Names must match as whole tokens in either case, "*" counts as gzip, and the q value is not
    // weighed: even q=0 accepts.
    const Case cases[] = {
        {"Accept-Encoding: gzip\r\n", true},
        {"Accept-Encoding: GZIP\r\n", true},
        {"Accept-Encoding: deflate, *\r\n", true},
        {"Accept-Encoding: gzip;q=0\r\n", true},
        {"Accept-Encoding: br ,\t gzip ; q=0.5\r\n", true},
        {"Accept-Encoding: identity\r\n", false},
        {"Accept-Encoding: gzipx, xgzip\r\n", false},
        {"Accept-Encoding: \"gzip\"\r\n", false},  // malformed first element ends the reading
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestHeader::Parse(Message(c.fields)).AcceptsGzip(), c.accepts) << c.fields;
    }
}

TEST(RequestHeaderTest, RefusesMalformedIncompleteAndOversizedBlocks) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    // Exactly the limit passes; one byte more fails.
    const auto padded = [&](std::size_t total) {
        // `start` has 23 characters and the ending 4, so a total of 100 takes 73 letters of
        // padding.
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    EXPECT_NO_THROW(RequestHeader::Parse(padded(RequestHeader::kHeaderLimit)));
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n",  // no empty line
        "GET / HTTP/1.1\r\n",
        "",
        "GET / HTTP/1.1\r\nBad Name: a\r\n\r\n",
        "NOT-HTTP\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n",
        padded(RequestHeader::kHeaderLimit + 1),
    };
    for (const auto& text : cases) {
        try {
            RequestHeader::Parse(text);
            // Records the failure without leaving the test, so the remaining cases still run; the
            // cut to 80 characters keeps an oversized block out of the log.
            ADD_FAILURE() << "accepted: " << text.substr(0, 80);
        } catch (const SystemException& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse HTTP request headers: "))
                << e.what();
            EXPECT_TRUE(e.code()) << text.substr(0, 80);
        }
    }
    // The largest length allowed, one below the refused 33554433.
    EXPECT_NO_THROW(RequestHeader::Parse("POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n"));
}

}  // namespace
}  // namespace vyr::http
