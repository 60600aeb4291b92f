// Whole messages compared with byte strings laid out field by field from the wire format, their
// checksums taken with the xxhsum tool over the header (checksum fields zero) and the body.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "threading/test-log-capture.h"
#include "transport/message-builders.h"
#include "transport/message-checksum.h"

namespace vyr {
namespace message_golden_test {
namespace {

// ERROR_CODE {22, flags 2, "Invalid argument", "generic"}.
const std::vector<std::uint8_t> kErrorCode = {
    0x46, 0x52, 0x5F, 0x4F, 0x56, 0x4C, 0x45, 0x4B, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0D, 0x00, 0x00, 0x01, 0x00, 0xC9, 0x2E, 0xBA, 0x1F, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00,
    0x00, 0x49, 0x6E, 0x76, 0x61, 0x6C, 0x69, 0x64, 0x20, 0x61, 0x72, 0x67, 0x75, 0x6D, 0x65,
    0x6E, 0x74, 0x07, 0x00, 0x00, 0x00, 0x67, 0x65, 0x6E, 0x65, 0x72, 0x69, 0x63};
// TARGET_BYE {mode 3, 123456 s, 8 zero hint bytes}: a padded bye of 60 bytes.
const std::vector<std::uint8_t> kByePadded60 = {
    0x46, 0x52, 0x5F, 0x4F, 0x56, 0x4C, 0x45, 0x4B, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0D, 0x03, 0x00, 0x01, 0x00, 0xE3, 0xF0, 0x3A, 0x95, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x40, 0xE2, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// TARGET_TAKE_MICROSNAPSHOT with no entries: 56 zero bytes but the metadata traffic 2 at body
// offset 53.
const std::vector<std::uint8_t> kEmptyMicrosnapshot = {
    0x46, 0x52, 0x5F, 0x4F, 0x56, 0x4C, 0x45, 0x4B, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0D, 0x1A, 0x00, 0x01, 0x00, 0x94, 0xC0, 0xE4, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
// FILTER_START_SENDING {0x0102030405060708, 7, [{0x0D00, 8, 0x10}, {0x0C00, 9, 1}]}.
const std::vector<std::uint8_t> kStartSending = {
    0x46, 0x52, 0x5F, 0x4F, 0x56, 0x4C, 0x45, 0x4B, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0D, 0x64, 0x00, 0x01, 0x00, 0xD0, 0x6F, 0xC1, 0x82, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x07,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x00, 0x00, 0x00, 0x0C, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
// TARGET_HELLO {"rid", "c1"}, no checksum.
const std::vector<std::uint8_t> kHello = {
    0x46, 0x52, 0x5F, 0x4F, 0x56, 0x4C, 0x45, 0x4B, 0x0D, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x72, 0x69, 0x64, 0x02, 0x00, 0x00, 0x00, 0x63, 0x31};

// Concatenating the views in order makes comparisons independent of how a message divides its
// bytes: a header view of 36 bytes and a body view of 37 come back as one run of 73.
std::vector<std::uint8_t> Bytes(const Message& message) {
    std::vector<std::uint8_t> bytes;
    for (const IBuffer::Type& view : message.GetViews()) {
        bytes.insert(bytes.end(), view.Data(), view.Data() + view.length);
    }
    return bytes;
}

// Copies the bytes into a fresh buffer, so a test can damage or rewrite its input without touching
// the shared constants.
std::shared_ptr<IBuffer> BufferOf(const std::vector<std::uint8_t>& bytes) {
    auto buffer = GetDefaultBuffers()->Create(bytes.size());
    std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    return buffer;
}

// The expected bytes are held by reference. That works because the entries refer to the constants
// above, which live as long as the program; binding a temporary vector here would leave the
// reference dangling once the table is built.
struct Golden {
    const char* name;
    Message built;
    const std::vector<std::uint8_t>& expected;
};

// Builds new messages on each call, one for each constant above. The bye shows two conversions.
// Its time of 1,234,567,890,123 divided by 10,000,000 gives 123456 whole seconds, with the
// fraction dropped. Its requested length of 60 leaves 8 hint bytes after the 36-byte header and 16
// bytes of fixed body.
std::vector<Golden> Goldens() {
    return {
        {"error code", Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 2),
         kErrorCode},
        {"padded bye", BuildTargetByePadded(3, 1'234'567'890'123, 60), kByePadded60},
        {"empty microsnapshot", BuildTargetTakeMicrosnapshot(), kEmptyMicrosnapshot},
        {"start sending",
         BuildFilterStartSending(*GetDefaultBuffers(),
                                 {0x0102030405060708ull, 7, {{0x0D00, 8, 0x10}, {0x0C00, 9, 1}}}),
         kStartSending},
        {"hello", BuildTargetHello("rid", "c1"), kHello},
    };
}

TEST(MessageGoldenTest, BuildersWriteTheExpectedBytesAndVerify) {
    for (const Golden& g : Goldens()) {
        // Byte equality comes first, then the shape: exactly two views, with the 36-byte header
        // alone in the first. The size check is an ASSERT because the next line indexes the first
        // view.
        EXPECT_EQ(Bytes(g.built), g.expected) << g.name;
        ASSERT_EQ(g.built.GetViews().size(), 2u) << g.name;
        EXPECT_EQ(g.built.GetViews()[0].length, 36u) << g.name;
        // The hello passes as well, although it stores no checksum value, because kind 0 means
        // there is nothing to compare.
        EXPECT_TRUE(VerifyMessageChecksum(g.built)) << g.name;
    }
}

// Damages one byte at a time in each checksummed golden message and expects verification to fail,
// whether the byte lies in the magic, the size, the type, the reserved tail of the header or the
// body.
TEST(MessageGoldenTest, AnyFlippedByteOutsideTheChecksumFieldsFailsAndNothingIsWritten) {
    for (const Golden& g : Goldens()) {
        // The checksum kind is a little-endian 16-bit field at offset 20. Its low byte is enough
        // here, since the golden messages use only kinds 0 and 1.
        if (g.expected[20] == 0) {
            continue;  // no checksum to break
        }
        for (std::size_t i = 0; i < g.expected.size(); ++i) {
            // Bytes 20 and 21 hold the kind and bytes 22 to 25 the value. They count as zero in
            // the calculation, so changing them is a different situation; the kind has its own
            // test below.
            if (i >= 20 && i < 26) {
                continue;
            }
            // Starting again from the golden bytes keeps the damage to a single byte. Reusing the
            // previous round's copy would pile up changes and hide a byte that the checksum does
            // not cover.
            std::vector<std::uint8_t> bytes = g.expected;
            bytes[i] ^= 0x40;
            const std::vector<std::uint8_t> before = bytes;
            auto buffer = BufferOf(bytes);
            const Message message = Message::FromBuffer(buffer);
            EXPECT_FALSE(VerifyMessageChecksum(message)) << g.name << " byte " << i;
            // The checksum is defined over a header whose checksum fields are zero. This
            // comparison shows that verification gets that effect without zeroing the fields in
            // the caller's buffer, even when it fails.
            EXPECT_EQ(std::memcmp(buffer->Data(), before.data(), before.size()), 0)
                << g.name << " byte " << i;
        }
    }
}

// Takes the checksum of the same 72 bytes through different view layouts. The checksum fields must
// be recognised by their offset in the whole message, not by their offset within a view.
TEST(MessageGoldenTest, ChecksumDoesNotDependOnHowTheBytesAreSplitIntoViews) {
    auto buffer = BufferOf(kStartSending);
    const std::uint64_t size = kStartSending.size();
    const IBuffer::Type joined{buffer, 0, size};
    const MessageChecksum whole = CalcStoredFormChecksum(&joined, 1);
    // Anchors the reference result to the value stored at offset 22, so the comparisons below
    // cannot all agree on a wrong checksum.
    EXPECT_EQ(whole.value, platform::LoadLe32(kStartSending.data() + 22));
    // Splits before, inside and after the checksum fields, and a split that leaves an empty view.
    for (std::uint64_t cut : std::vector<std::uint64_t>{0, 10, 20, 21, 25, 26, 36, size}) {
        // A view is a buffer, an offset and a length. Cut 21 separates the two bytes of the kind,
        // and cut 25 leaves the last byte of the value at the start of the second view. Cuts 0 and
        // 72 make the first or the second view empty.
        const IBuffer::Type views[] = {{buffer, 0, cut}, {buffer, cut, size - cut}};
        EXPECT_EQ(CalcStoredFormChecksum(views, 2), whole) << "cut at " << cut;
    }
    // Here the middle view lies wholly inside the checksum value and the third begins inside it,
    // so one field spans two views and one view contributes nothing but masked bytes.
    const IBuffer::Type three[] = {{buffer, 0, 22}, {buffer, 22, 2}, {buffer, 24, size - 24}};
    EXPECT_EQ(CalcStoredFormChecksum(three, 3), whole);
    // The same check over the layout that a message makes for itself, with header and body in
    // separate views.
    const Message split = Message::FromBuffer(buffer);
    EXPECT_EQ(CalcStoredFormChecksum(split.GetViews().data(), 2), whole);
    // The plain digest over the stored bytes differs: the stored fields take part there.
    EXPECT_NE(CalcMessageChecksum(&joined, 1), whole);
}

// Each case rewrites only the kind and, if asked, damages the body. The stored value stays that of
// the original message of kind 1.
TEST(MessageGoldenTest, ChecksumKindDecidesWhetherTheValueIsChecked) {
    struct Case {
        std::uint16_t kind;
        bool corruptBody;
        bool verifies;
    };
    // Kinds 0 and 2 verify even with a damaged body, so their value is not compared. Kind 1
    // follows the body. Kind 3 is rejected although the body is intact, so it must not be treated
    // as another way of saying kind 1.
    const Case cases[] = {
        {0, true, true}, {1, false, true}, {1, true, false}, {3, false, false}, {2, true, true}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = kStartSending;
        platform::StoreLe16(bytes.data() + 20, c.kind);
        if (c.corruptBody) {
            // Changes the last body byte from 0 to 1, which leaves the header and the body size
            // intact. Only a comparison of the checksum can notice it.
            bytes.back() ^= 1;
        }
        EXPECT_EQ(VerifyMessageChecksum(Message::FromBuffer(BufferOf(bytes))), c.verifies)
            << "kind " << c.kind;
    }
}

// The optional target receives a copy of the message while the checksum is taken. It may be larger
// than the message; here it has 4 spare bytes.
TEST(MessageGoldenTest, ComputeIntoATargetCopiesTheViewsAndLeavesTheMessageAlone) {
    const Message message = Message::FromBuffer(BufferOf(kErrorCode));
    auto target = GetDefaultBuffers()->Create(kErrorCode.size() + 4);
    const MessageChecksum sum = ComputeMessageChecksum(message, target.get());
    EXPECT_EQ(sum.value, platform::LoadLe32(kErrorCode.data() + 22));
    // The copy is the stored form, including the original kind and value at offsets 20 to 25. The
    // zeroed fields used for the calculation must not leak into the target.
    EXPECT_EQ(std::memcmp(target->Data(), kErrorCode.data(), kErrorCode.size()), 0);
    // A null target asks for the checksum alone and must give the same result.
    EXPECT_EQ(ComputeMessageChecksum(message, nullptr), sum);
    EXPECT_EQ(Bytes(message), kErrorCode);
}

// The message has 73 bytes and the target 72, the closest size that must be refused.
TEST(MessageGoldenTest, ComputeRefusesATargetSmallerThanTheMessage) {
    const Message message = Message::FromBuffer(BufferOf(kErrorCode));
    auto target = GetDefaultBuffers()->Create(kErrorCode.size() - 1);
    // The fill pattern makes any write visible. The size has to be checked before the first view
    // is copied; a check made view by view would already have written the 36-byte header when the
    // body turned out not to fit.
    std::memset(target->Data(), 0xAB, target->Size());
    EXPECT_THROW(ComputeMessageChecksum(message, target.get()), std::length_error);
    for (std::uint64_t i = 0; i < target->Size(); ++i) {
        ASSERT_EQ(target->Data()[i], 0xAB) << "target byte " << i << " was written";
    }
    EXPECT_EQ(Bytes(message), kErrorCode);
}

// The smallest bye is 52 bytes: 36 of header, 4 of mode, 8 of seconds and 4 for the hint length.
// Smaller requests are raised to that, and larger ones are met exactly by growing the hint, so 53
// gives 1 hint byte and 100 gives 48.
TEST(MessageGoldenTest, PaddedByeLengths) {
    struct Case {
        std::uint32_t requested;
        std::uint64_t total;
    };
    for (const Case& c : {Case{0, 52}, Case{52, 52}, Case{53, 53}, Case{100, 100}}) {
        const Message bye = BuildTargetByePadded(1, 0, c.requested);
        EXPECT_EQ(bye.TotalSize(), c.total) << c.requested;
        const auto body = ReadBody<ProtocolTargetBye>(bye);
        EXPECT_EQ(body.hint.size, c.total - 52);
        EXPECT_TRUE(VerifyMessageChecksum(bye));
    }
}

// Checks that two messages sent together lie back to back, each with its own complete header and
// body size, so that a reader can take them apart again.
TEST(MessageGoldenTest, HandshakePairsAreOneBufferOfTwoMessages) {
    const Message pair = BuildTargetHelloDaemonStartTransfer("path", "c");
    const std::vector<std::uint8_t> bytes = Bytes(pair);
    // The hello body is two length-prefixed texts, 4 + 4 and 4 + 1 bytes, which makes 13. The
    // second message therefore starts at 36 + 13 = 49, and its body at 85.
    ASSERT_EQ(bytes.size(), 36u + 4 + 4 + 4 + 1 + 36 + 4 + 4);
    const StreamMessageHeader hello = StreamMessageHeader::Read(bytes.data());
    EXPECT_EQ(hello.type, protocol::TARGET_HELLO);
    EXPECT_EQ(hello.bodySize, 13u);
    const StreamMessageHeader start = StreamMessageHeader::Read(bytes.data() + 49);
    EXPECT_EQ(start.type, protocol::TARGET_DAEMON_START_TRANSFER);
    EXPECT_EQ(start.version, PROTOCOL_VERSION_CURRENT);
    // The text begins 4 bytes into the second body, after its length: 85 + 4 = 89.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 89), 4), "path");

    // Sixteen distinct bytes, so a shifted or reversed copy of the identifier would not compare
    // equal.
    const V12Identifier id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Message v12 = BuildV12SourceProxyStartTransfer(id, "r", "c", 1, 2);
    const std::vector<std::uint8_t> v12Bytes = Bytes(v12);
    ASSERT_EQ(v12Bytes.size(), 36u + 10 + 36 + 8);
    // The first message is 36 + 10 bytes long, which puts the second header at 46. Both headers
    // must carry the version and the identifier.
    for (std::size_t at : {std::size_t{0}, std::size_t{46}}) {
        const StreamMessageHeader h = StreamMessageHeader::Read(v12Bytes.data() + at);
        EXPECT_EQ(h.version, PROTOCOL_VERSION_V12);
        // In this version the identifier fills header bytes 20 to 35, the range where the newer
        // headers above keep the checksum kind and value.
        EXPECT_EQ(std::memcmp(v12Bytes.data() + at + 20, id.data(), 16), 0);
    }
    EXPECT_EQ(StreamMessageHeader::Read(v12Bytes.data() + 46).type,
              protocol::SOURCE_PROXY_START_TRANSFER);
    // The second body starts at 46 + 36 = 82 and holds the two numbers as 32-bit little-endian
    // fields, in argument order.
    EXPECT_EQ(platform::LoadLe32(v12Bytes.data() + 82), 1u);
    EXPECT_EQ(platform::LoadLe32(v12Bytes.data() + 86), 2u);
    // The target variant ends with a message that is a header alone, hence no term for a second
    // body.
    EXPECT_EQ(Bytes(BuildV12TargetProxyStartTransfer(id, "r", "c")).size(), 36u + 10 + 36);
}

// Sends codes from several categories through an error message and back. The result is compared
// with the wire form of the code, not with the code itself, because conversion for the wire may
// change the category.
TEST(MessageErrorCodeTest, CodesCrossAsMessagesAndBack) {
    const std::error_code codes[] = {
        std::make_error_code(std::errc::invalid_argument),
        errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped),
        errc::make_error_code(errc::EncryptionErrc::NotEnabledOnCurrentNode),
        errc::make_error_code(errc::GateErrc::TargetNotRecognized),
    };
    for (const std::error_code& code : codes) {
        const std::error_code back(Message::FromErrorCode(code, 0));
        EXPECT_EQ(back, ToWireErrorCode(code)) << code.message();
        EXPECT_STREQ(back.category().name(), ToWireErrorCode(code).category().name());
    }
    // Comparing with std::errc checks what callers rely on: a generic error still matches its
    // portable condition after the round trip.
    EXPECT_TRUE(std::error_code(
                    Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 0)) ==
                std::errc::invalid_argument);
}

// Covers messages that hold no usable error code. An empty message and a message of another type
// convert to success, while an unreadable header or error body converts to a protocol error.
TEST(MessageErrorCodeTest, OddMessagesConvertSafely) {
    EXPECT_EQ(std::error_code(Message()), std::error_code());
    EXPECT_EQ(MessageHeader::Version(Message()), 0);
    EXPECT_EQ(std::error_code(BuildTargetHello("a", "b")), std::error_code()) << "another type";

    // An unknown category name must not lose the failure: the number 5 is kept and placed in the
    // generic category.
    const Message unknown =
        BuildErrorCodeMessage(*GetDefaultBuffers(), {5, 0, "text", "no-such-category"});
    const std::error_code mapped(unknown);
    EXPECT_EQ(mapped.value(), 5);
    EXPECT_STREQ(mapped.category().name(), "generic");

    // Clears earlier log lines so that the count below belongs to this conversion alone.
    testing::ClearLog();
    std::vector<std::uint8_t> truncated = kErrorCode;
    // Leaves 8 body bytes: the 4-byte value, the 2-byte flags and only half of the first text
    // length. The body size is set to 8 as well, so the header agrees with the buffer and the
    // failure comes from reading the body.
    truncated.resize(36 + 8);
    platform::StoreLe64(truncated.data() + 8, 8);
    const std::error_code bad(Message::FromBuffer(BufferOf(truncated)));
    EXPECT_EQ(bad, std::errc::protocol_error);
    // Error numbers differ between platforms; 134 is the number that the Windows C runtime gives
    // to this condition.
    EXPECT_EQ(bad.value(), 134);
    EXPECT_EQ(testing::LogLines(kLogError, "Failed to create error code from message:").size(), 1u);

    std::vector<std::uint8_t> foreign = kErrorCode;
    // One wrong byte in the magic makes the whole header unrecognised. Unlike the empty message
    // above, this converts to an error, though both report version 0.
    foreign[0] = 'X';
    EXPECT_EQ(std::error_code(Message::FromBuffer(BufferOf(foreign))), std::errc::protocol_error);
    EXPECT_EQ(MessageHeader::Version(Message::FromBuffer(BufferOf(foreign))), 0);
    EXPECT_EQ(MessageHeader::Version(Message::FromBuffer(BufferOf(kErrorCode))), 0x0D00);
}

}  // namespace
}  // namespace message_golden_test
}  // namespace vyr
