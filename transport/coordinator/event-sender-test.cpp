/*
 * Tests the sender's reply check and the request text without any network. A stub factory captures
 * the check that the sender hands to its client, and the test then calls it directly with made-up
 * heads and bodies, judging the return value together with the captured log lines. Since the log
 * is shared, it is cleared before each reply whose lines are counted. The second test compares
 * request bodies, heads and log forms with exact expected text.
 */
#include "transport/coordinator/event-sender.h"

#include <gtest/gtest.h>

#include "common/malloc-allocator.h"
#include "threading/test-log-capture.h"
#include "transport/coordinator/coordinator-request.h"

namespace vyr {
namespace {

// Copies the text into a buffer of its own, so the view stays valid after a temporary string is
// gone. The view starts at offset 0 and covers the whole text; an empty text gives a view of
// length 0, which the check has to cope with.
IBuffer::Type View(const std::string& text) {
    Blob blob(MallocAllocator::Instance(), text.size());
    std::copy(text.begin(), text.end(), blob.data());
    return {std::make_shared<Buffer>(std::move(blob)), 0, text.size()};
}

// A factory that hands out a client doing nothing and keeps the check it was given.
class CheckCatcher final : public IHttpClientFactory {
public:
    // Gives the sender a real client object to hold, while no event is ever sent, so the only
    // replies are those the test passes in. Stop does not call the function it is given.
    class Idle final : public IHttpClient {
    public:
        void Start() override {}
        void Stop(Function<void()>) override {}
    };
    // Moves the check into the factory, which lets the test run it after the sender has been made.
    std::shared_ptr<IHttpClient> Create(HttpResponseCheck given) override {
        check = std::move(given);
        return std::make_shared<Idle>();
    }
    HttpResponseCheck check;
};

// An accepted reply leaves exactly one INFO line and no WARNING, a rejected one exactly one
// WARNING and no INFO. An ERROR line comes on top only when the error member was well formed
// enough to be read: a missing category or a code given as a string fails before that line is
// written, so those rows expect none.
TEST(HttpEventSenderTest, ReplyCheckTable) {
    struct Case {
        const char* status;
        std::string body;
        bool accepted;
        const char* error;           // expected ERROR line part, or null for none
        const char* warning;         // expected WARNING line part when rejected
        const char* info = nullptr;  // expected INFO line part when accepted; the body when null
    };
    const Case cases[] = {
        {"200 OK", "{}", true, nullptr, nullptr},
        {"200 OK", R"({"result":{"a":1},"other":[1]})", true, nullptr, nullptr},
        {"204 No Content", "{}", true, nullptr, nullptr},
        {"200 OK", R"({"error":{"category":"zqk","code":5,"msg":["a","b"]}})", false,
         "Error in response. Code: 5, details: a, b", "] a, b. response: {\"error\""},
        {"200 OK", R"({"error":{"category":"zqk","code":7}})", false,
         "Error in response. Code: 7, details: ", ". response: "},
        {"200 OK", R"({"error":{"category":"zqk","code":7,"msg":null}})", false,
         "Error in response. Code: 7, details: ", ". response: "},
        {"200 OK", R"({"error":{"code":7,"msg":["x"]}})", false, nullptr, "category"},
        {"200 OK", R"({"error":{"category":"zqk","code":"7"}})", false, nullptr, "response: "},
        {"500 Internal Server Error", "{}", false, nullptr, "Unexpected status: HTTP/1.1 500"},
        {"502 Bad Gateway", "bad gateway", false, nullptr, "Unexpected status: HTTP/1.1 502"},
        {"301 Moved Permanently", "{}", false, nullptr, "Unexpected status: HTTP/1.1 301"},
        {"200 OK", "[1,2]", false, nullptr, "Response is not a JSON object. response: [1,2]"},
        {"200 OK", "\"text\"", false, nullptr, "Response is not a JSON object"},
        {"200 OK", "", false, nullptr, "parse error"},
        {"200 OK", "{\"a\":", false, nullptr, "parse error"},
        // A status code has exactly three digits.
        {"2000 OK", "{}", false, nullptr, "Unexpected status: HTTP/1.1 2000 OK. response: {}"},
        {"200", "{}", true, nullptr, nullptr},
        // A code is read as unsigned 32-bit: a fraction is cut, a number beyond has no value.
        {"200 OK", R"({"error":{"category":"zqk","code":5.0,"msg":["a"]}})", false,
         "Error in response. Code: 5, details: a", "] a. response: "},
        {"200 OK", R"({"error":{"category":"zqk","code":1e30,"msg":["a"]}})", false, nullptr,
         "] Error code out of range: 1e+30. response: "},
        // What the coordinator sends reaches the log with its control bytes escaped, UTF-8 kept.
        {"200 OK", R"({"error":{"category":"zqk","code":5,"msg":["a\r\nERROR forged"]}})", false,
         "details: a\\x0D\\x0AERROR forged", "] a\\x0D\\x0AERROR forged. response: {"},
        {"500 Internal Server Error", "bad\r\n\x1b[2Jgateway", false, nullptr,
         "response: bad\\x0D\\x0A\\x1B[2Jgateway"},
        {"200 OK", "{\"a\":\"\xC3\xA9\"}\n", true, nullptr, nullptr,
         "received: {\"a\":\"\xC3\xA9\"}\\x0A"},
    };
    CheckCatcher factory;
    // The sender has to stay alive through the whole table, because the check rejects everything
    // once it is gone, and the rows expecting acceptance would then fail.
    auto sender = MakeHttpEventSender(factory);
    ASSERT_TRUE(factory.check);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        // Lines left by the previous row would otherwise be counted for this one.
        testing::ClearLog();
        // With the prefix "HTTP/1.1 " the row's status begins at index 9, where the check looks
        // for its three digits. The row "200" has no reason text, so a carriage return follows the
        // digits directly.
        const std::string head = std::string("HTTP/1.1 ") + c.status +
                                 "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                 "\r\n\r\n";
        EXPECT_EQ(factory.check(View(head), View(c.body)), c.accepted);
        const auto infos = testing::LogLines(
            kLogInfo, "[HttpEventSender::checkResponse] response has been received: ");
        const auto warnings = testing::LogLines(kLogWarning, "[HttpEventSender::checkResponse] ");
        if (c.accepted) {
            ASSERT_EQ(infos.size(), 1u);
            // A row without its own INFO text expects the body unchanged in the log, which holds
            // for bodies that are short and free of control bytes.
            EXPECT_NE(infos[0].find(c.info != nullptr ? c.info : c.body), std::string::npos)
                << infos[0];
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_TRUE(infos.empty());
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        }
        // The count is checked for accepted rows as well, so a stray ERROR line fails the test
        // too.
        EXPECT_EQ(testing::LogLines(kLogError, "Error in response.").size(),
                  c.error != nullptr ? 1u : 0u);
        if (c.error != nullptr) {
            EXPECT_EQ(testing::LogLines(kLogError, c.error).size(), 1u);
        }
    }
    // A long reply is cut in the log.
    testing::ClearLog();
    // The body is 6 + 10000 + 2 = 10008 bytes, well past the limit of 4096, yet still valid JSON:
    // the cut affects the log line and not the verdict.
    const std::string longBody = "{\"a\":\"" + std::string(10000, 'x') + "\"}";
    EXPECT_TRUE(factory.check(View("HTTP/1.1 200 OK\r\n\r\n"), View(longBody)));
    const auto longInfo = testing::LogLines(kLogInfo, "response has been received: ");
    ASSERT_EQ(longInfo.size(), 1u);
    EXPECT_NE(longInfo[0].find(longBody.substr(0, 4096) + "..."), std::string::npos);
    // Together with the line above this pins the cut to the byte: the first 4096 bytes are there,
    // followed by dots, and the 4097th is not.
    EXPECT_EQ(longInfo[0].find(longBody.substr(0, 4097)), std::string::npos);
    // The check holds the sender only weakly: once the sender is gone every reply is rejected.
    sender.reset();
    EXPECT_FALSE(factory.check(View("HTTP/1.1 200 OK\r\n\r\n"), View("{}")));
}

TEST(CoordinatorRequestTest, BodyHeadAndLogForm) {
    using VYR::CoordinatorContracts::RequireTargetQuotaRequest;
    // Non-ASCII text is written as UTF-8 and counted in bytes; a line break travels escaped.
    const std::string body =
        coordinator::MakeRequestBody(RequireTargetQuotaRequest{"d\xC3\xA9", "q\n1   2", 3});
    // The run of three spaces survives here, since collapsing belongs to the log form alone.
    EXPECT_EQ(body,
              "{\"args\":{\"daemon-id\":\"d\xC3\xA9\",\"quota-id\":\"q\\n1   2\",\"quota-size\":3},"
              "\"method\":\"require-target-quota\"}");
    EXPECT_EQ(coordinator::MakeRequestHead(body, nullptr),
              "POST /capi HTTP/1.1\r\nContent-Type: \"application/json\"\r\nHost: \r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    // The accented letter counts as two bytes and the escaped line break as two characters. A
    // length counted in letters would give 96.
    EXPECT_EQ(body.size(), 97u);
    // Text that is not UTF-8 cannot be sent.
    EXPECT_ANY_THROW(coordinator::MakeRequestBody(RequireTargetQuotaRequest{"\xFF", "q", 3}));

    struct Case {
        std::string body;
        std::string logForm;
    };
    // The order of the two steps shows in "a \n b": the line feed first becomes a space, which
    // makes three spaces in a row, and these shrink to one. In "a\r b" and "a \tb" the neighbours
    // differ, so both characters stay.
    const Case cases[] = {
        {"{\"a\":\"x   y\"}", "{\"a\":\"x y\"}"},
        {"a\nb", "a b"},
        {"a \n b", "a b"},
        {"a\r b", "a\r b"},
        {"a\t\tb\r\rc", "a\tb\rc"},
        {"a \tb", "a \tb"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coordinator::RequestLogForm(c.body), c.logForm) << c.body;
    }
}

}  // namespace
}  // namespace vyr
