/*
 * Pins the exact text that versions, message types, bodies, times and routes print as, and checks
 * how routes are compared and extended. Messages come from the builders or, for a truncated body
 * and a V12 message, from a header and bytes written by hand. They are printed or read back
 * through ReadBody and compared with literals. Since whole strings are compared, a change of one
 * space or colon in a printer fails here.
 */
#include "transport/message-text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "contracts/enumerations.h"
#include "transport/message-builders.h"
#include "transport/protocol-version.h"
#include "transport/route-info.h"

namespace vyr {
namespace {

template <class T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
}

TEST(ProtocolVersionTest, TextsAndConstraints) {
    // The high byte is the major number and the low byte the minor one, both printed in decimal:
    // 0x0102 gives 1 and 2, hence "1.2".
    const std::pair<std::uint16_t, const char*> texts[] = {
        {0x0D00, "13.0"}, {0x0C00, "12.0"}, {0xFFFF, "255.255"}, {0x0102, "1.2"}};
    for (const auto& [version, text] : texts) {
        EXPECT_EQ(ProtocolVersionText(version), text);
    }
    const protocol::ExactVersion current(0x0D00);
    EXPECT_TRUE(current.Accepts(0x0D00));
    EXPECT_FALSE(current.Accepts(0x0C00));
    const protocol::AnyVersion any;
    EXPECT_TRUE(any.Accepts(0x0C00));
    EXPECT_TRUE(any.Accepts(0x0D00));
    EXPECT_EQ(any.Value(), 0xFFFF);
    EXPECT_EQ(Text(std::shared_ptr<protocol::IVersion>()), "<null>");
    EXPECT_EQ(
        Text(std::shared_ptr<protocol::IVersion>(std::make_shared<protocol::ExactVersion>(0x0C00))),
        "protocol version: 12.0");
}

TEST(MessageTextTest, TypeNames) {
    const std::pair<std::uint16_t, const char*> names[] = {
        {0, "ERROR_CODE"},     {10, "UNKNOWN (10)"},
        {17, "UNKNOWN (17)"},  {26, "TARGET_TAKE_MICROSNAPSHOT"},
        {117, "HEARTBEAT"},    {0xFFFF, "INVALID_MESSAGE_ID"},
        {107, "UNKNOWN (107)"}};
    for (const auto& [type, name] : names) {
        EXPECT_EQ(MessageTypeNameText(type), name);
    }
    // The second argument is a time in ticks of 100 nanoseconds: 10,000,000 of them are one
    // second, which the body text below shows as 00:00:01.000Z.
    const Message bye = BuildTargetByePadded(3, 10'000'000, 0);
    EXPECT_EQ(MessageTypeToString(bye), "Message type: '3' ('TARGET_BYE')");
    EXPECT_EQ(MessageTypeAndVersionToString(bye),
              "Message type: '3' ('TARGET_BYE'), protocol version: 13.0");
    EXPECT_EQ(MessageTypeToString(Message()), "<null>");
    EXPECT_EQ(MessageDetailsToString(Message()), "<null>");
    // TARGET_BYE has a body printer but no case in MessageDetailsToString, so its details are
    // empty while streaming the record itself gives text.
    EXPECT_EQ(MessageDetailsToString(bye), "");
    EXPECT_EQ(Text(ReadBody<ProtocolTargetBye>(bye)),
              "mode: CONTINUE_SENDING, timestamp: 1970-01-01T00:00:01.000Z");
    std::ostringstream nothing;
    WriteMessage(nothing, Message());
    EXPECT_EQ(nothing.str(), "");
}

TEST(MessageTextTest, NamesAndTimes) {
    EXPECT_EQ(ByeModeName(7), "Unknown(7)");
    EXPECT_EQ(ByeModeName(5), "SWITCH_IN_PROGRESS");
    EXPECT_EQ(TrafficTypeName(2), "UNINITED_TRAFFIC");
    // The message texts and the contracts' own traffic type print alike, from one definition.
    for (std::uint32_t traffic : {0u, 1u, 2u, 9u}) {
        std::ostringstream contracts;
        contracts << static_cast<TrafficType>(traffic);
        EXPECT_EQ(contracts.str(), TrafficTypeName(traffic));
    }
    EXPECT_EQ(RouteNodeKindText(12), "Unknown: 12");
    EXPECT_EQ(RouteNodeKindText(537), "trgProxyAlloc");
    // The boundary itself still counts as seconds; one more is read as milliseconds, so the
    // printed year falls from 5138 to 1973.
    EXPECT_EQ(MessageTimeText(100'000'000'000ull), "5138-11-16T09:46:40.000Z")
        << "taken as seconds";
    EXPECT_EQ(MessageTimeText(100'000'000'001ull), "1973-03-03T09:46:40.001Z")
        << "taken as milliseconds";
}

TEST(MessageTextTest, MicrosnapshotDetailsAndPrintFailure) {
    const Message empty = BuildTargetTakeMicrosnapshot();
    EXPECT_EQ(MessageDetailsToString(empty),
              "First packet: 0, last packet: 0, reversed index: 0, data size: 0, total data size: "
              "0, flags: 0, "
              "timestamp: 1970-01-01T00:00:00.000Z, traffic: UNINITED_TRAFFIC, rpo: 0, meta count: "
              "0, hint: 0");
    std::ostringstream line;
    WriteMessage(line, empty);
    EXPECT_EQ(line.str().substr(0, 48), "Message type: '26' ('TARGET_TAKE_MICROSNAPSHOT')");

    // A body too short for its record prints the failure and the body in hexadecimal.
    auto buffer = GetDefaultBuffers()->Create(36 + 2);
    StreamMessageHeader header;
    header.type = protocol::TARGET_SET_MARKER;
    // The record needs 24 bytes and the header announces 2, so reading fails before any field is
    // taken. Hence the text says 0 verified, 24 expected and 2 found.
    header.bodySize = 2;
    header.Write(buffer->Data());
    buffer->Data()[36] = 0xAB;
    buffer->Data()[37] = 0x01;
    EXPECT_EQ(MessageDetailsToString(Message::FromBuffer(buffer)),
              "Failed to print message Message type: '5' ('TARGET_SET_MARKER')(AB01) due to: "
              "Buffer overrun while "
              "reading ProtocolTargetSetMarker at ProtocolTargetSetMarker. Verified 0 out of 2. "
              "Expected 24. Found 2");
}

TEST(MessageTextTest, BodyArgumentTexts) {
    const Message config = BuildFilterSetConfig(*GetDefaultBuffers(), {60, 2, 0, "a=b"});
    EXPECT_EQ(Text(ReadBody<ProtocolFilterSetConfig>(config)),
              "rpo: 60, throttling : 2, vmotion: 0, properties: 'a=b'");
    const Message start = BuildFilterStartSending(*GetDefaultBuffers(), {42, 3, {}});
    EXPECT_EQ(Text(ReadBody<ProtocolFilterStartSending>(start)),
              "last packet number: 42, not transferred: 3");
    // 36 header bytes, 8 fixed body bytes and two 8-byte offsets. The body size passed on is
    // therefore 24, and 23 is refused with length_error below.
    std::vector<std::uint8_t> calc(36 + 8 + 16);
    WriteTargetCalcHashes(calc.data(), 24, 3, {0x1000, 0xff});
    const auto body = ReadBody<ProtocolTargetCalcHashes>(calc.data() + 36, 24);
    EXPECT_EQ(Text(body), "supported hashing algorithms 3, blocks (2): 0x1000 0xff");
    EXPECT_THROW(WriteTargetCalcHashes(calc.data(), 23, 3, {0x1000, 0xff}), std::length_error);
}

TEST(RouteInfoTest, TextAndComparisons) {
    using Route = RouteInfo::Route;
    auto route = [](Route r) { return std::make_shared<Route>(std::move(r)); };
    // An entry is a version, a node kind and a number printed in hexadecimal: 0x0D00, 8 and 0x10
    // give 13.0, SOURCE_PROXY and (0x10).
    EXPECT_EQ(RouteText({{0x0D00, 8, 0x10}}), "SOURCE_PROXY (protocol version: 13.0 (0x10))");
    EXPECT_EQ(
        RouteText({{0x0D00, 12, 0xab}, {0x0C00, 9, 1}}),
        "Unknown: 12 (protocol version: 13.0 (0xab)), TARGET_PROXY (protocol version: 12.0 (0x1))");
    EXPECT_EQ(Text(std::shared_ptr<Route>()), "");

    // Two one-entry routes count as unchanged even though kind and number differ. Once a route has
    // two entries, a different number in the first entry or a newly added second entry is a
    // change. Going from an empty or null route to one entry is not.
    EXPECT_FALSE(RouteInfo::RouteChanged(route({{0x0D00, 8, 1}}), route({{0x0D00, 9, 2}})));
    EXPECT_TRUE(RouteInfo::RouteChanged(route({{0x0D00, 8, 1}, {0x0C00, 9, 1}}),
                                        route({{0x0D00, 8, 2}, {0x0C00, 9, 1}})));
    EXPECT_FALSE(RouteInfo::RouteChanged(route({{0x0D00, 8, 1}, {0x0C00, 9, 1}}),
                                         route({{0x0D00, 8, 1}, {0x0C00, 9, 1}})));
    EXPECT_TRUE(
        RouteInfo::RouteChanged(route({{0x0C00, 8, 1}}), route({{0x0C00, 8, 1}, {0x0D00, 9, 1}})));
    EXPECT_FALSE(RouteInfo::RouteChanged(route({}), route({{0x0C00, 8, 1}})));
    EXPECT_FALSE(RouteInfo::RouteChanged(nullptr, route({{0x0C00, 8, 1}})));

    EXPECT_EQ(RouteInfo::NextHopVersion(route({{0x0D00, 4, 1}})), nullptr);
    EXPECT_EQ(RouteInfo::NextHopVersion(nullptr), nullptr);
    // The second entry supplies the next hop's version, so a one-entry or null route has none.
    const auto next = RouteInfo::NextHopVersion(route({{0x0D00, 4, 1}, {0x0C00, 8, 1}}));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Value(), 0x0C00);
    EXPECT_FALSE(next->Accepts(0x0D00));
}

TEST(RouteInfoTest, LocalNodeJoinsTheRouteByWorkingMode) {
    const RouteEntry x{0x0D00, 5, 77};
    const Message current = BuildFilterStartSending(*GetDefaultBuffers(), {10, 2, {x}});
    // Written by hand to get a V12 body: 12 bytes holding a 64-bit packet number at offset 36 and
    // a 32-bit count at 44, with no route entries after them.
    const Message v12 = [] {
        auto buffer = GetDefaultBuffers()->Create(36 + 12);
        StreamMessageHeader header;
        header.version = PROTOCOL_VERSION_V12;
        header.type = protocol::FILTER_START_SENDING;
        header.bodySize = 12;
        header.Write(buffer->Data());
        platform::StoreLe64(buffer->Data() + 36, 10);
        platform::StoreLe32(buffer->Data() + 44, 2);
        return Message::FromBuffer(buffer);
    }();
    struct Case {
        std::uint8_t mode;
        bool fromV12;
        RouteInfo::Route expected;
    };
    // The mode selects the kind of the local node, which goes first with version 13.0 and the
    // number 9 passed in: 1 and 3 give 8, 4 and 7 give 4, 2 gives 9, and 0 adds no node. A current
    // message keeps its own entry x. A V12 message has no entries, so a second one with version
    // 12.0 is made from the mode, except in mode 0.
    const Case cases[] = {
        {1, true, {{0x0D00, 8, 9}, {0x0C00, 9, 1}}},
        {1, false, {{0x0D00, 8, 9}, x}},
        {4, true, {{0x0D00, 4, 9}, {0x0C00, 8, 1}}},
        {7, false, {{0x0D00, 4, 9}, x}},
        {3, true, {{0x0D00, 8, 9}, {0x0C00, 5, 1}}},
        {2, true, {{0x0D00, 9, 9}, {0x0C00, 5, 1}}},
        {0, false, {x}},
        {0, true, {}},
    };
    for (const Case& c : cases) {
        const Message rebuilt = AddLocalNodeToRoute(c.fromV12 ? v12 : current, c.mode, 9);
        EXPECT_EQ(MessageHeader::Version(rebuilt), PROTOCOL_VERSION_CURRENT);
        const auto body = ReadBody<ProtocolFilterStartSending>(rebuilt);
        EXPECT_EQ(body.lastPacketNumber, 10u);
        EXPECT_EQ(body.notTransferred, 2u);
        RouteInfo::Route route;
        ParseRouteEntries(rebuilt, route);
        // int{} is needed because a std::uint8_t would be streamed as a character.
        EXPECT_EQ(route, c.expected) << "mode " << int{c.mode} << (c.fromV12 ? " from v12" : "");
    }
}

TEST(RouteInfoTest, Ports) {
    // The port is cut at the last colon, so fd00::2:7 becomes fd00::2, and the brackets around an
    // IPv6 address go too. A text without a colon throws.
    EXPECT_EQ(StripPorts({"10.0.0.1:33", "[fe80::1]:33000", "fd00::2:7", "host:1"}),
              (std::vector<std::string>{"10.0.0.1", "fe80::1", "fd00::2", "host"}));
    EXPECT_THROW(StripPorts({"noport"}), std::out_of_range);
    // An address that contains colons gets brackets to set it apart from the port; one already in
    // brackets is not wrapped again.
    EXPECT_EQ(AppendPortToAll({"x", "fe80::1", "[::1]"}, "33"),
              (std::vector<std::string>{"x:33", "[fe80::1]:33", "[::1]:33"}));
}

}  // namespace
}  // namespace vyr
