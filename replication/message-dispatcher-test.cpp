/*
 * Checks how a dispatcher picks a method from a message's type and body size, and what it does
 * when the body cannot be read. Owner supplies the routing table and records which of its methods
 * ran, and each method completes the handler with the code it was given or with success. The
 * single test sends one message per case through a new dispatcher and compares the method, the
 * code and the log.
 */
#include "replication/message-dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "replication/forward-stream-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using Handler = CompletionHandler<std::error_code>;

// A stream with one entry that demands 8 body bytes and one that reads its body with a view.
class Owner {
public:
    using Table = Dispatcher<Owner, Handler>::Table;
    // Only the first entry states a minimum of 8 bytes. The marker entry states none, so a short
    // marker gets as far as Viewed and fails there, not in the size check.
    static const Table& Entries() {
        static const Table table{{{protocol::FILTER_DELIVERY_CONFIRM, {&Owner::Sized, 8}},
                                  {protocol::TARGET_SET_MARKER, {&Owner::Viewed}}},
                                 &Owner::Default,
                                 &Owner::Malformed};
        return table;
    }

    void Sized(Message&&, Handler&& handler) {
        calls.push_back("Sized");
        handler(std::error_code());
    }
    // Reads the marker first: a short body throws before the handler is taken.
    void Viewed(Message&& message, Handler&& handler) {
        ReadBody<ProtocolTargetSetMarker>(message);
        calls.push_back("Viewed");
        handler(std::error_code());
    }
    // Reached for a type without an entry and for a body below its entry's minimum; passing the
    // code on lets the test tell the two apart.
    void Default(const std::error_code& code, Message&&, Handler&& handler) {
        calls.push_back("Default");
        handler(code);
    }
    void Malformed(const std::error_code& code, Message&&, Handler&& handler) {
        // Records whether the handler is still usable after the failed method, which received it
        // as an rvalue but threw before calling it.
        calls.push_back(handler ? "Malformed with handler" : "Malformed without handler");
        handler(code);
    }

    std::vector<std::string> calls;
};

struct Case {
    const char* name;
    Message message;
    const char* call;
    std::error_code result;
    bool logged;
};

// The 7 and 8 byte cases sit on both sides of the minimum, and the header-only case keeps just the
// first view to show that the minimum is not applied without a body view.
TEST(MessageDispatcherTest, RoutesByTypeAndBodySize) {
    const std::vector<Case> cases = {
        {"no views: type 0xFFFF", Message(), "Default",
         make_error_code(GenericErrc::FunctionNotSupported), false},
        {"type without entry", testing::MessageOf(protocol::FILTER_STOP_SENDING, {0, 0, 0, 0}),
         "Default", make_error_code(GenericErrc::FunctionNotSupported), false},
        {"7 bytes where 8 are needed",
         testing::MessageOf(protocol::FILTER_DELIVERY_CONFIRM, std::vector<std::uint8_t>(7)),
         "Default", make_error_code(GenericErrc::BadMessage), true},
        {"exactly 8 bytes",
         testing::MessageOf(protocol::FILTER_DELIVERY_CONFIRM, std::vector<std::uint8_t>(8)),
         "Sized",
         {},
         false},
        {"header only passes whatever the minimum",
         Message::FromBufferViews(
             {testing::MessageOf(protocol::FILTER_DELIVERY_CONFIRM, {}).GetViews()[0]}),
         "Sized",
         {},
         false},
        {"body a view cannot read", testing::MessageOf(protocol::TARGET_SET_MARKER, {1, 2, 3}),
         "Malformed with handler", make_error_code(GenericErrc::ProtocolError), false},
        {"readable body", testing::MarkerOf(5, 1), "Viewed", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        // A new owner and a cleared log keep the counts below specific to one case.
        Owner owner;
        Dispatcher<Owner, Handler> dispatcher(&owner, Owner::Entries());
        std::optional<std::error_code> result;
        dispatcher.Dispatch(c.message, Handler([&](std::error_code code) { result = code; }));
        // Exactly one call rules out a message that reaches both its own method and a fallback.
        // The assertion also protects the index on the next line.
        ASSERT_EQ(owner.calls.size(), 1u);
        EXPECT_EQ(owner.calls[0], c.call);
        ASSERT_TRUE(result.has_value()) << "the handler was not called";
        EXPECT_EQ(*result, c.result);
        // Only the short body is expected to log, and the text pins its type, actual size and
        // required size.
        const auto lines =
            testing::LogLines(kLogInfo,
                              "[Dispatcher::Dispatch] Invalid message, id: 104, message size: 7, "
                              "required minimal size: 8");
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vyr
