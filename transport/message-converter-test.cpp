/*
 * Drives the converters with messages built by hand or by the builders and checks the resulting
 * bytes at fixed body offsets. The main pattern is a pair of MessageConverter objects, one pinned
 * to version 12 and one to the current version, with a message sent down and often back up again.
 * Downgraded messages are checked for the identifier in the header, upgraded ones for a valid
 * checksum, since the two occupy the same bytes. Further tests cover the bare microsnapshot
 * arithmetic, the checksum converter with and without a target buffer, and the splitting of
 * replication ids.
 */
#include "transport/message-converter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/exception.h"
#include "transport/message-builders.h"
#include "transport/message-checksum.h"
#include "transport/test-bytes.h"

namespace vyr {
namespace {

using platform::LoadLe32;
using platform::LoadLe64;

// The first and last bytes stand out from the run between them, so a shifted or shortened copy
// fails the comparison.
const V12Identifier kId = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};

// Builds a message around an arbitrary body, including bodies that the real builders would not
// produce. Without `checksum` the kind field stays 0, which lets a test see whether a converter
// added a checksum itself.
Message Raw(std::uint16_t type, std::uint16_t version, const testing::Bytes& body,
            bool checksum = false) {
    auto buffer = GetDefaultBuffers()->Create(36 + body.size());
    StreamMessageHeader header;
    header.type = type;
    header.version = version;
    header.bodySize = body.size();
    header.Write(buffer->Data());
    if (!body.empty()) {
        std::memcpy(buffer->Data() + 36, body.data(), body.size());
    }
    if (checksum) {
        StoreMessageChecksum(buffer->Data(), 36 + body.size());
    }
    return Message::FromBuffer(buffer);
}

std::uint16_t Version(const Message& m) {
    return StreamMessageHeader::Read(m.Header()).version;
}

// Compares the 16 header bytes from 20 on, the place where BuildV12Pair writes the identifier as
// well.
bool HasIdentifier(const Message& m) {
    return std::memcmp(m.Header() + 20, kId.data(), 16) == 0;
}

// Returns an empty code when the action does not throw, which equals none of the expected errors,
// so a missing exception fails the comparison. Exceptions not derived from std::system_error pass
// through and fail the test.
std::error_code CodeOf(const std::function<void()>& action, std::string* text = nullptr) {
    try {
        action();
    } catch (const std::system_error& e) {
        if (text != nullptr) {
            *text = e.what();
        }
        return e.code();
    }
    return {};
}

TEST(MessageConverterTest, OtherTypesRewriteTheHeaderBothWays) {
    testing::Bytes marker(24, 7);
    MessageConverter up(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT), kId);
    const Message upgraded =
        up.Convert(Raw(protocol::TARGET_SET_MARKER, PROTOCOL_VERSION_V12, marker));
    EXPECT_EQ(Version(upgraded), PROTOCOL_VERSION_CURRENT);
    EXPECT_EQ(StreamMessageHeader::Read(upgraded.Header()).checksumKind, 1);
    EXPECT_TRUE(VerifyMessageChecksum(upgraded));

    MessageConverter down(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_V12), kId);
    // The input carries a checksum in bytes 20 to 25, so finding the identifier there afterwards
    // also shows that the checksum was replaced.
    const Message downgraded =
        down.Convert(Raw(protocol::TARGET_SET_MARKER, PROTOCOL_VERSION_CURRENT, marker, true));
    EXPECT_EQ(Version(downgraded), PROTOCOL_VERSION_V12);
    EXPECT_TRUE(HasIdentifier(downgraded));

    // Unchanged types, and the unpinned target that converts nothing.
    const Message hello = BuildTargetHello("r", "c");
    // A hello keeps its current version even though the converter is pinned to version 12.
    EXPECT_EQ(Version(down.Convert(hello)), PROTOCOL_VERSION_CURRENT);
    MessageConverter open(std::make_shared<protocol::AnyVersion>(), kId);
    const Message old = Raw(protocol::TARGET_SET_MARKER, PROTOCOL_VERSION_V12, marker);
    EXPECT_EQ(Version(open.Convert(old)), PROTOCOL_VERSION_V12);
    // The input still has kind 0, so the unpinned converter did not write a checksum into it
    // either.
    EXPECT_EQ(StreamMessageHeader::Read(old.Header()).checksumKind, 0);
}

TEST(MessageConverterTest, HeartbeatAndStartSending) {
    MessageConverter down(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_V12), kId);
    // Built without an identifier, which the upgrades checked here do not need.
    MessageConverter up(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT));
    std::string text;
    EXPECT_EQ(CodeOf([&] { down.Convert(Raw(protocol::HEARTBEAT, PROTOCOL_VERSION_CURRENT, {})); },
                     &text),
              std::errc::no_protocol_option);
    // Only the start of the text is compared, because what() of a system_error may go on with the
    // description of the code.
    EXPECT_EQ(text.substr(0, 30), "Unsupported message: HEARTBEAT");
    EXPECT_EQ(Version(up.Convert(Raw(protocol::HEARTBEAT, PROTOCOL_VERSION_CURRENT, {}))),
              PROTOCOL_VERSION_CURRENT);

    const Message start = BuildFilterStartSending(*GetDefaultBuffers(), {99, 4, {{0x0D00, 8, 1}}});
    const Message v12 = down.Convert(start);
    // The current message has 36 + 16 + 10 = 62 bytes. Version 12 keeps the packet number and the
    // u32 after it, 12 body bytes, and drops the route with its count.
    EXPECT_EQ(v12.TotalSize(), 48u);
    EXPECT_EQ(Version(v12), PROTOCOL_VERSION_V12);
    EXPECT_TRUE(HasIdentifier(v12));
    EXPECT_EQ(LoadLe64(v12.BodyData()), 99u);
    EXPECT_EQ(LoadLe32(v12.BodyData() + 8), 4u);
    EXPECT_EQ(Version(up.Convert(v12)), PROTOCOL_VERSION_V12)
        << "no upgrade rule for FILTER_START_SENDING";
}

TEST(MessageConverterTest, ByeTimesAndHashesBothWays) {
    MessageConverter down(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_V12), kId);
    MessageConverter up(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT));
    struct Case {
        std::uint64_t stored;
        std::uint64_t v12Seconds;
    };
    // The first value is expected to pass unchanged as seconds, the second to be taken as
    // milliseconds: 1,700,000,000,123 / 1000 gives 1,700,000,000.
    for (const Case& c : {Case{99'999'999'999ull, 99'999'999'999ull},
                          Case{1'700'000'000'123ull, 1'700'000'000ull}}) {
        const Message bye = BuildTargetBye(*GetDefaultBuffers(), {2, c.stored, "hint"});
        const Message v12 = down.Convert(bye);
        // The hint and its length are dropped: 56 bytes become 36 + 12 = 48.
        EXPECT_EQ(v12.TotalSize(), 48u);
        EXPECT_EQ(LoadLe64(v12.BodyData() + 4), c.v12Seconds) << c.stored;
        const Message back = up.Convert(v12);
        EXPECT_EQ(Version(back), PROTOCOL_VERSION_CURRENT);
        EXPECT_TRUE(VerifyMessageChecksum(back));
        // The upgrade keeps seconds; the milliseconds lost on the way down do not come back.
        EXPECT_EQ(LoadLe64(back.BodyData() + 4), c.v12Seconds);
    }
    std::string text;
    const Message hugeBye = BuildTargetBye(*GetDefaultBuffers(), {2, ~0ull, ""});
    EXPECT_EQ(CodeOf([&] { down.Convert(hugeBye); }), std::errc::protocol_error)
        << "wrapping time refused";

    std::vector<HashEntry> entries = {{512, testing::Bytes(32, 0x5A)},
                                      {1024, testing::Bytes(32, 0x6B)}};
    const Message put = BuildFilterPutHashes(*GetDefaultBuffers(), 0, entries);
    const Message putV12 = down.Convert(put);
    // The algorithm field goes and the digests are halved: a 4-byte count and two entries of 8 +
    // 16 bytes.
    EXPECT_EQ(putV12.TotalSize(), 36u + 4 + 48);
    const Message putBack = up.Convert(putV12);
    const auto hashes = ReadBody<ProtocolFilterPutHashes>(putBack);
    // Algorithm 0 went in, but the version-12 form has no field for it, and the upgrade fills in
    // 1.
    EXPECT_EQ(hashes.hashingAlgorithm, 1u);
    EXPECT_EQ(hashes.count, 2u);
    // An entry starts with its 8-byte offset, so 8 + 15 is the last digest byte that survived and
    // 8 + 16 the first byte of padding.
    EXPECT_EQ(hashes.hashes[8 + 15], 0x5A);
    EXPECT_EQ(hashes.hashes[8 + 16], 0) << "16 zero bytes pad the version-12 digest";
    EXPECT_EQ(CodeOf([&] { down.Convert(BuildFilterPutHashes(*GetDefaultBuffers(), 2, entries)); },
                     &text),
              std::errc::no_protocol_option);
    EXPECT_EQ(text.substr(0, 25), "Unsupported algorithms: 2");

    // A body of 16 bytes: the supported algorithms, a count of 1 and one offset.
    testing::Bytes calc;
    testing::Put32(calc, 0);
    testing::Put32(calc, 1);
    testing::Put64(calc, 4096);
    EXPECT_EQ(
        CodeOf(
            [&] {
                down.Convert(Raw(protocol::TARGET_CALC_HASHES, PROTOCOL_VERSION_CURRENT, calc));
            },
            &text),
        std::errc::no_protocol_option);
    EXPECT_EQ(text.substr(0, 25), "Unsupported algorithms: 0");
    // Changes the low byte of the little-endian algorithms word from 0 to 3 and leaves count and
    // offset alone; with that value the downgrade is accepted. It drops the word, giving 12 body
    // bytes, and the upgrade adds it again.
    calc[0] = 3;
    const Message calcV12 =
        down.Convert(Raw(protocol::TARGET_CALC_HASHES, PROTOCOL_VERSION_CURRENT, calc));
    EXPECT_EQ(calcV12.TotalSize(), 36u + 12);
    const Message calcBack = up.Convert(calcV12);
    EXPECT_EQ(calcBack.TotalSize(), 36u + 16);
    EXPECT_TRUE(VerifyMessageChecksum(calcBack));
    EXPECT_EQ(ReadBody<ProtocolTargetCalcHashes>(calcBack).Offset(0), 4096u);

    testing::Bytes start(16, 9);
    const Message startBack =
        up.Convert(Raw(protocol::TARGET_START_CALC_HASHES, PROTOCOL_VERSION_V12, start));
    // The upgrade appends one u32 to the 16 body bytes, 36 + 16 + 4 = 56, and the check below
    // expects the value 1 in it.
    EXPECT_EQ(startBack.TotalSize(), 56u);
    EXPECT_TRUE(VerifyMessageChecksum(startBack));
    EXPECT_EQ(LoadLe32(startBack.BodyData() + 16), 1u);
}

// Lays out the current prefix: dataSize at byte 4, total at 8, the reversed index at 16, flags at
// 40, zeros up to 56. The 5 at byte 24 and the 6 at byte 32 are markers that show whether these
// fields move to their version-12 places.
testing::Bytes CurrentPrefix(std::uint32_t dataSize, std::uint64_t total, std::uint64_t reversed,
                             std::uint8_t flags) {
    testing::Bytes b;
    testing::Put32(b, 112);
    testing::Put32(b, dataSize);
    testing::Put64(b, total);
    testing::Put64(b, reversed);
    testing::Put64(b, 5);
    testing::Put64(b, 6);
    b.push_back(flags);
    b.resize(56, 0);
    return b;
}

// The same data in version-12 order: the markers 5 and 6 come first, a byte offset at 16 replaces
// the reversed index, and dataSize is a u64 at 32. The flags stay at byte 40.
testing::Bytes V12Prefix(std::uint64_t offset, std::uint64_t total, std::uint64_t dataSize,
                         std::uint8_t flags) {
    testing::Bytes b;
    testing::Put64(b, 5);
    testing::Put64(b, 6);
    testing::Put64(b, offset);
    testing::Put64(b, total);
    testing::Put64(b, dataSize);
    b.push_back(flags);
    b.resize(56, 0);
    return b;
}

TEST(MessageConverterTest, MicrosnapshotPrefixArithmetic) {
    struct Down {
        std::uint32_t dataSize;
        std::uint64_t total, reversed, offset;
    };
    // The rows fit chunks numbered from the end. Ten bytes in chunks of 4 make three, so reversed
    // index 1 is the middle one, at offset 4; a final chunk of 2 starts at 10 - 2 = 8. With
    // dataSize 0 the offset is expected to be 0 even for index 3.
    for (const Down& c :
         {Down{4, 10, 1, 4}, Down{2, 10, 0, 8}, Down{4, 8, 1, 0}, Down{0, 8, 3, 0}}) {
        testing::Bytes p = CurrentPrefix(c.dataSize, c.total, c.reversed, 0xC5);
        MessageConverter::DowngradeMicrosnapshot(p.data());
        EXPECT_EQ(LoadLe64(p.data() + 16), c.offset)
            << c.dataSize << "/" << c.total << "/" << c.reversed;
        EXPECT_EQ(LoadLe64(p.data()), 5u);
        EXPECT_EQ(LoadLe64(p.data() + 32), c.dataSize);
        EXPECT_EQ(p[40], 0x05) << "bits 6 and 7 cleared";
    }
    struct Up {
        std::uint64_t offset, total, dataSize, reversed;
        std::uint8_t flags;
    };
    // The index counts the chunks behind this one: (8 - 0 - 4) / 4 = 1. Bit 7 of the flags is
    // expected where the offset is 0, also for an empty snapshot.
    for (const Up& c : {Up{0, 8, 4, 1, 0x81}, Up{4, 8, 4, 0, 0x01}, Up{0, 0, 0, 0, 0x81}}) {
        testing::Bytes p = V12Prefix(c.offset, c.total, c.dataSize, 0x01);
        MessageConverter::UpgradeMicrosnapshot(p.data());
        EXPECT_EQ(LoadLe64(p.data() + 16), c.reversed) << c.offset;
        EXPECT_EQ(LoadLe32(p.data() + 4), c.dataSize);
        EXPECT_EQ(LoadLe64(p.data() + 24), 5u);
        EXPECT_EQ(p[40], c.flags);
    }
    std::string text;
    // A dataSize of 2^32 is one more than the u32 field can hold. The total is twice that, so the
    // size alone is the reason for the refusal.
    testing::Bytes big = V12Prefix(0, 1ull << 33, 0x100000000ull, 0);
    EXPECT_EQ(CodeOf([&] { MessageConverter::UpgradeMicrosnapshot(big.data()); }, &text),
              std::errc::not_enough_memory);
    EXPECT_EQ(text.substr(0, 32), "Too big message size: 4294967296");
    // Peer values whose conversion would wrap are refused.
    testing::Bytes beyond = V12Prefix(100, 8, 4, 0);
    EXPECT_EQ(CodeOf([&] { MessageConverter::UpgradeMicrosnapshot(beyond.data()); }),
              std::errc::protocol_error);
    // Eight bytes in chunks of 4 make two, so index 5 would put the offset below 0.
    testing::Bytes reversedTooFar = CurrentPrefix(4, 8, 5, 0);
    EXPECT_EQ(CodeOf([&] { MessageConverter::DowngradeMicrosnapshot(reversedTooFar.data()); }),
              std::errc::protocol_error);
    // A chunk of 16 bytes cannot belong to a total of 8.
    testing::Bytes chunkTooBig = CurrentPrefix(16, 8, 0, 0);
    EXPECT_EQ(CodeOf([&] { MessageConverter::DowngradeMicrosnapshot(chunkTooBig.data()); }),
              std::errc::protocol_error);
}

TEST(MessageConverterTest, MicrosnapshotMessagesAndSpeedNotifications) {
    MessageConverter down(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_V12), kId);
    MessageConverter up(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT));
    const Message ms = Raw(protocol::TARGET_TAKE_MICROSNAPSHOT, PROTOCOL_VERSION_CURRENT,
                           CurrentPrefix(4, 10, 1, 0));
    const Message v12 = down.Convert(ms);
    EXPECT_EQ(Version(v12), PROTOCOL_VERSION_V12);
    EXPECT_TRUE(HasIdentifier(v12));
    EXPECT_EQ(LoadLe64(v12.BodyData() + 16), 4u);
    const Message back = up.Convert(v12);
    EXPECT_EQ(Version(back), PROTOCOL_VERSION_CURRENT);
    // The trip down turned index 1 into offset 4; the way back gives (10 - 4 - 4) / 4, rounded up,
    // which is 1 again.
    EXPECT_EQ(LoadLe64(back.BodyData() + 16), 1u) << "reversed index restored";
    const Message unsummed = Raw(protocol::TARGET_TAKE_MICROSNAPSHOT, PROTOCOL_VERSION_CURRENT,
                                 CurrentPrefix(0, 0, 0, 0));
    EXPECT_TRUE(VerifyMessageChecksum(up.Convert(unsummed)))
        << "a same-version microsnapshot gets its checksum";
    // One byte short of the 56-byte prefix.
    EXPECT_THROW(down.Convert(Raw(protocol::TARGET_TAKE_MICROSNAPSHOT, PROTOCOL_VERSION_CURRENT,
                                  testing::Bytes(55))),
                 BufferOverrun);

    testing::Bytes speed;
    testing::Put16(speed, 0);
    testing::Put16(speed, 56);
    testing::Put16(speed, 26);
    testing::Put16(speed, 1);
    testing::Put64(speed, 77);
    // The fields above take 16 bytes; 24 zeros bring the embedded prefix to body offset 40, where
    // the last check looks for it.
    speed.resize(speed.size() + 24, 0);
    const testing::Bytes prefix = CurrentPrefix(4, 10, 1, 0);
    speed.insert(speed.end(), prefix.begin(), prefix.end());
    const Message speedV12 =
        down.Convert(Raw(protocol::SPEED_NOTIFICATION, PROTOCOL_VERSION_CURRENT, speed));
    EXPECT_EQ(Version(speedV12), PROTOCOL_VERSION_V12);
    EXPECT_EQ(LoadLe64(speedV12.BodyData() + 40 + 16), 4u) << "the embedded prefix is downgraded";
}

TEST(MessageChecksumConverterTest, TargetBufferOrInPlace) {
    auto small = GetDefaultBuffers()->Create(40);
    MessageChecksumConverter tooSmall(small);
    // A requested length of 48 is below the minimum, so the bye has 52 bytes, still more than the
    // 40 of the target.
    const Message bye = BuildTargetByePadded(1, 0, 48);  // 52 bytes: the bye's minimum
    const Message refused = tooSmall.Convert(bye);
    // The refusal is carried in the returned message and read by conversion to an error code;
    // nothing is caught here.
    EXPECT_EQ(std::error_code(refused), std::errc::invalid_argument);

    auto target = GetDefaultBuffers()->Create(64);
    MessageChecksumConverter copying(target);
    const Message marker =
        Raw(protocol::TARGET_SET_MARKER, PROTOCOL_VERSION_CURRENT, testing::Bytes(24, 3));
    const Message copied = copying.Convert(marker);
    // The 60 bytes fit into the target of 64, and the copy comes back as a header view and a body
    // view into it.
    ASSERT_EQ(copied.GetViews().size(), 2u);
    EXPECT_EQ(copied.GetViews()[0].buffer, target);
    EXPECT_EQ(copied.GetViews()[1].length, 24u);
    EXPECT_TRUE(VerifyMessageChecksum(copied));
    EXPECT_EQ(StreamMessageHeader::Read(marker.Header()).checksumKind, 0)
        << "the original is only read";

    // Has to follow the checks above, because it writes into `marker`, whose kind was just
    // expected to be 0.
    MessageChecksumConverter inPlace;
    const Message stored = inPlace.Convert(marker);
    EXPECT_TRUE(VerifyMessageChecksum(stored));
    EXPECT_EQ(StreamMessageHeader::Read(marker.Header()).checksumKind, 1)
        << "without a target the header is written";
}

TEST(ReplicationIdTest, SplitsIntoTwoUuids) {
    const std::string a = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string b = "00112233-4455-6677-8899-aabbccddeeff";
    const ReplicationIdUuids ids(a + "_" + b);
    EXPECT_EQ(ids.first.ToString(), a);
    EXPECT_EQ(ids.second.ToString(), b);
    const V12Identifier second = ReplicationIdToUuid(a + "_" + b);
    // The second id runs from 00 to ff and the first from 0f to f0, so the two end bytes tell
    // which half was returned.
    EXPECT_EQ(second[0], 0x00);
    EXPECT_EQ(second[15], 0xff);
    // One id, three ids, and two ids with a trailing separator: the split must give exactly two
    // parts.
    for (const std::string& bad : {a, a + "_" + b + "_" + a, a + "_" + b + "_"}) {
        try {
            ReplicationIdUuids{bad};
            // Reached only when the constructor accepted the bad text.
            ADD_FAILURE() << bad;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, 18), "Cannot split GUIDs");
        }
    }
}

}  // namespace
}  // namespace vyr
