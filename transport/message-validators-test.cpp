/*
 * Feeds hand-built little-endian bodies to the validators and compares both the verdict and the
 * logged failure text. Small builders append the fields of a transaction or microsnapshot in wire
 * order, so the expected offsets and remainders follow from the field widths. The tests clear the
 * captured log before runs whose lines they count. The transaction test also walks a two-view
 * message and checks what the callback receives and which exceptions escape.
 */
#include "transport/message-validators.h"

#include <gtest/gtest.h>

#include <vector>

#include "threading/test-log-capture.h"
#include "transport/message-builders.h"
#include "transport/message-text.h"
#include "transport/test-bytes.h"

namespace vyr {
namespace {

using testing::Bytes;
using testing::Put16;
using testing::Put32;
using testing::Put64;
using testing::View;

// Appends one record: 37 bytes of fields (8 + 8 + 4 + 4 + 8 + 4 + 1), then the data. With `zero`
// set, `data` is ignored: the size field says 4096 but no bytes follow, so the record stays 37
// bytes long.
void PutTransaction(Bytes& b, std::uint64_t packet, std::uint64_t offset, const Bytes& data,
                    bool zero = false) {
    Put64(b, packet);
    Put64(b, 1000);
    Put32(b, 5);
    Put32(b, 0);
    Put64(b, offset);
    Put32(b, static_cast<std::uint32_t>(zero ? 4096 : data.size()));
    b.push_back(zero ? 1 : 0);
    if (!zero) {
        b.insert(b.end(), data.begin(), data.end());
    }
}

TEST(TransactionValidatorTest, RecordsMustEndExactlyAtTheBodyEnd) {
    Bytes two;
    PutTransaction(two, 1, 0, {1, 2, 3});
    // The first record takes 37 + 3 = 40 bytes, so this one starts at body offset 40 and the body
    // is 77 bytes long. The 512 is a field inside the record, not its place in the body.
    PutTransaction(two, 2, 512, {}, true);
    EXPECT_TRUE(TransactionValidator::Validate(View(two), protocol::TARGET_TAKE_TRANSACTION));
    EXPECT_TRUE(TransactionValidator::Validate(View({}), protocol::TARGET_DISK_BLOCK));

    std::vector<std::uint64_t> seen;
    const Message message = Message::FromBufferViews(
        {IBuffer::Type{GetDefaultBuffers()->Create(36), 0, 36}, View(two)});
    StreamMessageHeader h;
    h.type = protocol::TARGET_TAKE_TRANSACTION;
    h.bodySize = two.size();
    // Fills the message's header in place. ForEach looks at this type first and returns without a
    // single callback unless it is one of the two transaction types, which would leave `seen`
    // empty.
    h.Write(message.GetViews()[0].Data());
    ForEachTransaction(message, [&](const std::uint8_t*, std::uint64_t offset, std::uint32_t size,
                                    std::uint8_t zero) {
        seen.push_back(offset);
        seen.push_back(size);
        seen.push_back(zero);
    });
    // Two triples of body offset, declared size and zero flag: the second record reports 4096
    // although it carries no data bytes.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 3, 0, 40, 4096, 1}));
    // An empty callback throws when it is called, so this needs a body with at least one record.
    // The default message on the next line fails earlier, for want of views.
    EXPECT_THROW(ForEachTransaction(message, nullptr), std::bad_function_call);
    EXPECT_THROW(ForEachTransaction(Message(), [](auto...) {}), std::out_of_range);
    // An overrun raised by the callback itself is the caller's to see, not the end of the walk.
    int visits = 0;
    EXPECT_THROW(ForEachTransaction(message,
                                    [&](auto...) {
                                        ++visits;
                                        throw BufferOverrun("raised by the visitor");
                                    }),
                 BufferOverrun);
    EXPECT_EQ(visits, 1);

    Bytes cut = two;
    // Leaves 74 bytes: the second record loses its zero flag and the upper half of its size field.
    cut.resize(two.size() - 3);
    testing::ClearLog();
    EXPECT_FALSE(TransactionValidator::Validate(View(cut), protocol::TARGET_TAKE_TRANSACTION));
    const auto stuck =
        testing::LogLines(kLogError, "[TransactionValidator::Validate] Transaction iterator");
    ASSERT_EQ(stuck.size(), 1u);
    // Counted from the start of the record that failed, 74 - 40, and not from the field where
    // reading stopped.
    EXPECT_NE(stuck[0].find("remainingData 34"), std::string::npos) << stuck[0];
    const auto rest = testing::LogLines(
        kLogError, "[TransactionValidator::Validate] Remaining unprocessed data: ");
    ASSERT_EQ(rest.size(), 1u);
    // The dump begins at the failed record too: packet number 2 in eight bytes, then 1000 (0x03E8)
    // with its low byte first.
    EXPECT_NE(rest[0].find("0200000000000000E803"), std::string::npos) << rest[0];
    const auto failure = testing::LogLines(kLogError, "[Validate] Validation for message ");
    ASSERT_EQ(failure.size(), 1u);
    // Verified is 40 bytes of the first record plus 32 bytes of fields in the second; the u32 size
    // then needs 4 bytes where 74 - 72 = 2 are left.
    EXPECT_NE(failure[0].find(
                  "(TARGET_TAKE_TRANSACTION) has failed (Verified 72. Failed at name, expected 4, "
                  "found 2)"),
              std::string::npos)
        << failure[0];
}

TEST(ProtocolTypeValidatorTest, TablesRefuseWhatTheyMustNotSee) {
    using Current = ProtocolTypeValidator<SupportedProtocolTypes>;
    using V12 = ProtocolTypeValidator<iof::v12::SupportedProtocolTypes>;
    struct Case {
        std::uint16_t type;
        Bytes body;
        bool current;
        bool v12;
        const char* text;  // the exception's record, or null
    };
    Bytes calcV12;
    // Twelve bytes satisfy the v12 reader, while the current one runs out at `offsets`.
    Put32(calcV12, 1);
    Put64(calcV12, 4096);
    Bytes bye12(12);
    // Each body goes through both tables, so a row with differing verdicts pins a version
    // difference. Type 117 passes the current table with three arbitrary bytes because that table
    // does not look at its body.
    const Case cases[] = {
        {9, {}, false, false, "Id is not used"},
        {15, {}, false, false, "Id is not used"},
        {117, {1, 2, 3}, true, false, "Unsupported message id"},
        {104, Bytes(5), false, false, "Buffer overrun while reading ProtocolFilterDeliveryConfirm"},
        {104, Bytes(8), true, true, nullptr},
        {4, {}, false, false, "Another validator should be used"},
        {32, {}, false, false, "Id is internal"},
        {200, {}, false, false, "Unsupported message id"},
        {13, {}, true, true, nullptr},
        {3, bye12, false, true, "at hint"},
        {14, calcV12, false, true, "at offsets"},
        {12, Bytes(16), false, true, "TargetStartCalcHashesView"},
        {100, Bytes(12), false, true, "at route"},
    };
    for (const Case& c : cases) {
        testing::ClearLog();
        EXPECT_EQ(Current::Validate(c.type, View(c.body)), c.current) << c.type;
        EXPECT_EQ(V12::Validate(c.type, View(c.body)), c.v12) << c.type;
        const auto heads = testing::LogLines(kLogError, "[MessageValidator::Validate] ");
        // A refusal by either table logs one head line, so a row refused by both must show two and
        // a row accepted by both none.
        const std::size_t failures = (c.current ? 0 : 1) + (c.v12 ? 0 : 1);
        ASSERT_EQ(heads.size(), failures) << c.type;
        if (failures != 0) {
            EXPECT_EQ(heads[0],
                      "[MessageValidator::Validate] " + MessageTypeNameText(c.type) + ":");
            EXPECT_FALSE(testing::LogLines(kLogError, c.text).empty()) << c.type << ": " << c.text;
        }
    }
}

// The 15-byte metadata header (count, timestamp 0, traffic 0, rpo 0) and the entries.
void PutMetadata(Bytes& b, const std::vector<MicrosnapshotMetadataEntry>& entries) {
    Put32(b, static_cast<std::uint32_t>(entries.size()));
    Put64(b, 0);
    b.push_back(0);
    Put16(b, 0);
    for (const auto& e : entries) {
        Put64(b, e.offset);
        Put64(b, e.dataOffset);
        Put32(b, e.sectors);
    }
}

// Builds a 41-byte prefix with `dataSize` written as u32 and again as u64, the 15-byte metadata
// header, 20 bytes per entry and `trailing` filler bytes as data. `trailing` is separate from
// `dataSize` so that a case can declare more data than it carries.
Bytes Microsnapshot(std::uint8_t flags, std::uint32_t dataSize,
                    const std::vector<MicrosnapshotMetadataEntry>& entries,
                    std::uint64_t trailing) {
    Bytes b;
    Put32(b, 0);
    Put32(b, dataSize);
    Put64(b, dataSize);
    Put64(b, 0);
    Put64(b, 1);
    Put64(b, 2);
    b.push_back(flags);
    PutMetadata(b, entries);
    b.resize(b.size() + trailing, 0x11);
    return b;
}

TEST(MicrosnapshotValidatorTest, PrefixMetadataAndDataSizes) {
    constexpr std::uint64_t kNone = MicrosnapshotMetadataEntry::kNoData;
    struct Case {
        const char* name;
        Bytes body;
        bool valid;
        const char* failedAt;
    };
    // An entry is {offset, dataOffset, sectors} with 512-byte sectors, so {0, 0, 2} covers 1024
    // bytes. In the case with data outside, 768 + 512 = 1280 exceeds 1024. The short prefix of 40
    // bytes ends just before the flags byte.
    const Case cases[] = {
        {"one region with its data", Microsnapshot(0, 1024, {{0, 0, 2}}, 1024), true, nullptr},
        {"zero range beside data", Microsnapshot(0, 512, {{0, 0, 1}, {4096, kNone, 8}}, 512), true,
         nullptr},
        {"empty microsnapshot", Microsnapshot(0, 0, {}, 0), true, nullptr},
        {"data missing", Microsnapshot(0, 1024, {{0, 0, 2}}, 1000), false, "data"},
        {"zero sectors", Microsnapshot(0, 0, {{0, 0, 0}}, 0), false, "Metadata block overflow"},
        {"region wraps", Microsnapshot(0, 512, {{~0ull - 100, 0, 1}}, 512), false,
         "Metadata block overflow"},
        {"sum differs", Microsnapshot(0, 1024, {{0, 0, 1}}, 1024), false,
         "Addressable space by metadata"},
        {"entry data outside the data", Microsnapshot(0, 1024, {{0, 0, 1}, {512, 768, 1}}, 1024),
         false, "Metadata entry outside data"},
        {"entry with data in a message without data", Microsnapshot(0, 0, {{0, 0, 1}}, 0), false,
         "Metadata entry outside data"},
        {"metadata skipped with bit 0", Microsnapshot(1, 1024, {{0, 0, 0}}, 1024), true, nullptr},
        {"bit 2: no data needed", Microsnapshot(4, 1024, {{0, 0, 2}}, 0), true, nullptr},
        {"bit 2 still checks metadata", Microsnapshot(5, 1024, {{0, 0, 1}}, 0), false,
         "Addressable space by metadata"},
        {"short prefix", Bytes(40), false, "flags"},
    };
    for (const Case& c : cases) {
        testing::ClearLog();
        EXPECT_EQ(ValidateTargetTakeMicrosnapshot(View(c.body), PROTOCOL_VERSION_CURRENT), c.valid)
            << c.name;
        const auto lines = testing::LogLines(kLogError, "[Validate] Validation for message");
        ASSERT_EQ(lines.size(), c.valid ? 0u : 1u) << c.name;
        if (!c.valid) {
            EXPECT_NE(lines[0].find(std::string("Failed at ") + c.failedAt + ","),
                      std::string::npos)
                << c.name << ": " << lines[0];
        }
    }
    // The entries themselves must fit in the body.
    Bytes cut = Microsnapshot(4, 512, {{0, 0, 1}}, 0);
    // The full body is 41 + 15 + 20 = 76 bytes; at 75 the single entry has 19 of its 20 bytes.
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(ValidateTargetTakeMicrosnapshot(View(cut), PROTOCOL_VERSION_CURRENT));
    EXPECT_EQ(testing::LogLines(kLogError, "Failed at block, expected 20, found 19").size(), 1u);
}

TEST(MicrosnapshotValidatorTest, MetaMessagesSkipTheSumButNotTheBounds) {
    // The meta body has a 17-byte prefix before the same metadata block, and no data size to
    // compare the entries with.
    auto meta = [](std::uint8_t flags, const std::vector<MicrosnapshotMetadataEntry>& entries) {
        Bytes b;
        Put64(b, 1);
        Put64(b, 2);
        b.push_back(flags);
        PutMetadata(b, entries);
        return b;
    };
    // Neither the data position 99999 nor the overlap of the two regions matters here; each entry
    // just needs sectors and must not wrap.
    EXPECT_TRUE(ValidateTargetTakeMicrosnapshotMeta(View(meta(0, {{0, 0, 7}, {512, 99999, 3}}))));
    EXPECT_FALSE(ValidateTargetTakeMicrosnapshotMeta(View(meta(0, {{0, 0, 0}}))));
    EXPECT_TRUE(ValidateTargetTakeMicrosnapshotMeta(View(meta(1, {{0, 0, 0}}))));
    Bytes shortBody = meta(0, {{0, 0, 1}});
    // One byte short of the 17 + 15 bytes that precede the entries, so the prefix read itself
    // fails.
    shortBody.resize(31);
    EXPECT_FALSE(ValidateTargetTakeMicrosnapshotMeta(View(shortBody)));
}

}  // namespace
}  // namespace vyr
