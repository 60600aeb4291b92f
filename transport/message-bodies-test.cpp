/*
 * The tests build message bodies field by field, run the record readers over them and pin down
 * which sizes are accepted and what a refusal reports. In the expected texts, "Verified" counts
 * the bytes accepted before the failing check and "Found" is what remains after them, so the two
 * add up to the body's size. Where only the text matters, OverrunOf turns the exception into a
 * string; tests that look at the failing field keep their own validation state. The last test goes
 * the other way and checks the writers by position and by reading back.
 */
#include "transport/message-bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/test-bytes.h"

namespace vyr {
namespace {

using testing::Bytes;
using testing::Put32;
using testing::Put64;

// Reads the body as Record and returns the overrun text, or "passed" when the read succeeds.
// Another exception type is not caught here and fails the test.
template <class Record>
std::string OverrunOf(const Bytes& body) {
    try {
        ReadBody<Record>(body.data(), body.size());
    } catch (const BufferOverrun& e) {
        return e.what();
    }
    return "passed";
}

TEST(MessageBodiesTest, MinimumSizeRecordNamesItselfAsTheField) {
    EXPECT_EQ(OverrunOf<ProtocolFilterDeliveryConfirm>(Bytes(5)),
              "Buffer overrun while reading ProtocolFilterDeliveryConfirm at "
              "ProtocolFilterDeliveryConfirm. Verified "
              "0 out of 5. Expected 8. Found 5");
    // One byte above the minimum of 8 is accepted. Setting the first byte alone yields 42 because
    // the number is stored lowest byte first.
    Bytes nine(9);
    nine[0] = 42;
    EXPECT_EQ(OverrunOf<ProtocolFilterDeliveryConfirm>(nine), "passed");
    EXPECT_EQ(ReadBody<ProtocolFilterDeliveryConfirm>(nine.data(), nine.size()).packetNumber, 42u);
    // These two records report their first field instead of the record name, even when the body is
    // empty.
    EXPECT_EQ(OverrunOf<ProtocolFailoverCloseRequest>(Bytes(3)),
              "Buffer overrun while reading ProtocolFailoverCloseRequest at descriptor. Verified 0 "
              "out of 3. Expected "
              "4. Found 3");
    EXPECT_EQ(OverrunOf<ProtocolFailoverWriteResponse>(Bytes(0)),
              "Buffer overrun while reading ProtocolFailoverWriteResponse at done. Verified 0 out "
              "of 0. Expected 4. "
              "Found 0");
}

// The first string takes 4 + 3 bytes and the second length another 4, giving 11 verified. The
// length 10 then meets only the 2 bytes left of 13.
TEST(MessageBodiesTest, FieldByFieldChecksNameTheFieldThatDidNotFit) {
    Bytes hello;
    Put32(hello, 3);
    hello.insert(hello.end(), {'a', 'b', 'c'});
    Put32(hello, 10);
    hello.insert(hello.end(), {'x', 'y'});
    EXPECT_EQ(OverrunOf<ProtocolTargetHello>(hello),
              "Buffer overrun while reading ProtocolTargetHello at connectionId. Verified 11 out "
              "of 13. Expected 10. "
              "Found 2");
    Bytes bye;
    Put32(bye, 1);
    Put32(bye, 0);
    EXPECT_EQ(OverrunOf<ProtocolTargetBye>(bye),
              "Buffer overrun while reading ProtocolTargetBye at timestamp. Verified 4 out of 8. "
              "Expected 8. Found 4");
}

TEST(MessageBodiesTest, CountedListsNeedTheirElements) {
    struct Case {
        bool v12;
        std::size_t size;
        bool passes;
    };
    // Two hash entries: 8 + 80 bytes in the current layout, 4 + 48 in version 12.
    for (const Case& c : {Case{false, 88, true}, Case{false, 87, false}, Case{true, 52, true},
                          Case{true, 51, false}}) {
        Bytes body;
        if (!c.v12) {
            // Only the current layout has this extra number ahead of the count, hence 8 bytes
            // before the entries instead of 4.
            Put32(body, 1);
        }
        Put32(body, 2);
        // Zero-fills the entries up to the wanted size; one byte less than two full entries must
        // fail.
        body.resize(c.size);
        MessageValidationState state(body.data(), body.size(), ProtocolFilterPutHashes::kName);
        bool passed = true;
        try {
            const auto r = c.v12 ? ProtocolFilterPutHashes::ReadV12(state)
                                 : ProtocolFilterPutHashes::Read(state);
            EXPECT_EQ(r.count, 2u);
        } catch (const BufferOverrun& e) {
            passed = false;
            // The state is declared outside the try block, so after the throw it still names the
            // field whose check failed.
            EXPECT_EQ(state.field, std::string("hashes")) << e.what();
        }
        EXPECT_EQ(passed, c.passes) << c.size;
    }
    // A huge count is refused before anything is read past the end.
    Bytes huge;
    Put64(huge, 1);
    Put32(huge, 0);
    Put32(huge, 0xFFFFFFFF);
    // The expected size is 4294967295 * 10, at 10 bytes per element. It exceeds 32 bits, so the
    // text also shows that the product was not cut to that width.
    EXPECT_EQ(OverrunOf<ProtocolFilterStartSending>(huge),
              "Buffer overrun while reading ProtocolFilterStartSending at route. Verified 16 out "
              "of 16. Expected "
              "42949672950. Found 0");
}

TEST(MessageBodiesTest, ZeroDataBlockOccupiesFiveBytes) {
    Bytes body;
    Put32(body, 7);  // bitsCount
    Put32(body, 1'000'000);
    // A flag of 1 means no data follows: the size stays 1000000 while the data pointer is null.
    // With 0 the same body must carry all the bytes, and none remain after the first 9.
    body.push_back(1);
    const auto r = ReadBody<ProtocolFilterPutAllocatedBlocks>(body.data(), body.size());
    EXPECT_EQ(r.blocksMap.size, 1'000'000u);
    EXPECT_EQ(r.blocksMap.data, nullptr);
    body.back() = 0;
    EXPECT_EQ(OverrunOf<ProtocolFilterPutAllocatedBlocks>(body),
              "Buffer overrun while reading ProtocolFilterPutAllocatedBlocks at data. Verified 9 "
              "out of 9. Expected "
              "1000000. Found 0");
}

TEST(MessageBodiesTest, TransactionOffsetMustNotWrap) {
    struct Case {
        std::uint32_t size;
        bool passes;
    };
    // Offset 2^64 - 256 plus 256 wraps to 0 and is refused; plus 255 it ends at 2^64 - 1, the
    // largest value that fits.
    for (const Case& c : {Case{256, false}, Case{255, true}}) {
        Bytes record;
        Put64(record, 1);
        Put64(record, 2);
        Put32(record, 3);
        Put32(record, 0);
        Put64(record, ~0ull - 255);  // 256 below 2^64
        Put32(record, c.size);
        // The flag of 1 leaves the data out, so the record is 8 + 8 + 4 + 4 + 8 + 4 + 1 = 37
        // bytes.
        record.push_back(1);
        MessageValidationState state(record.data(), record.size(), Transaction::kName);
        bool passed = true;
        try {
            EXPECT_EQ(Transaction::Read(state).WireSize(), 37u);
        } catch (const BufferOverrun&) {
            passed = false;
            EXPECT_EQ(state.field, std::string("offset overflow"));
        }
        EXPECT_EQ(passed, c.passes) << c.size;
    }
}

TEST(MessageBodiesTest, MicrosnapshotWritersLayTheBodyOut) {
    std::vector<MicrosnapshotMetadataEntry> entries = {{4096, 0, 2},
                                                       {0, MicrosnapshotMetadataEntry::kNoData, 8}};
    TargetTakeMicrosnapshotRecord record;
    record.prefix.hint = 112;
    record.prefix.dataSize = 1024;
    record.prefix.firstPacket = 5;
    record.prefix.lastPacket = 9;
    record.prefix.flags = 4;
    record.meta.header = {2, 77, 1, 30};
    // The record holds pointers to the entries and the data, so both must live until the body is
    // written.
    record.meta.entries = &entries;
    const Bytes data(1024, 0xAB);
    record.data = data.data();
    // 56 bytes precede the entries, including the 15-byte metadata header. Two entries of 20 bytes
    // start at 56 and 76, and the data starts at 96.
    Bytes body(56 + 40 + 1024);
    WriteTargetTakeMicrosnapshotBody(body.data(), record);
    const auto read = ReadBody<ProtocolTargetTakeMicrosnapshot>(body.data(), body.size());
    EXPECT_EQ(read.hint, 112u);
    EXPECT_EQ(read.dataSize, 1024u);
    EXPECT_EQ(read.lastPacket, 9u);
    EXPECT_EQ(read.flags, 4);
    EXPECT_EQ(read.meta.count, 2u);
    EXPECT_EQ(read.meta.timestamp, 77u);
    EXPECT_EQ(read.meta.rpo, 30);
    EXPECT_EQ(MicrosnapshotMetadataEntry::Load(body.data() + 56), entries[0]);
    EXPECT_EQ(MicrosnapshotMetadataEntry::Load(body.data() + 76), entries[1]);
    EXPECT_EQ(body[96], 0xAB);
    EXPECT_EQ(body.back(), 0xAB);

    // Without an entry list only the header is written, whatever the count says.
    Bytes meta(15 + 20, 0xEE);
    std::uint8_t* cursor = meta.data();
    WriteMicrosnapshotMetaRecord(cursor, {{3, 1, 0, 0}, nullptr});
    EXPECT_EQ(cursor, meta.data() + 15);
    // The 0xEE filler right after the header must survive, which shows that no entry was written
    // for the count of 3.
    EXPECT_EQ(meta[15], 0xEE);

    Bytes block(5 + 3);
    cursor = block.data();
    const std::uint8_t bytes[] = {1, 2, 3};
    // With flag 0 the cursor moves past size, flag and data, 4 + 1 + 3 = 8. With flag 1 it stops
    // after 5, although a data pointer is given.
    WriteOptionalBlock(cursor, {3, 0, bytes});
    EXPECT_EQ(cursor, block.data() + 8);
    cursor = block.data();
    WriteOptionalBlock(cursor, {3, 1, bytes});
    EXPECT_EQ(cursor, block.data() + 5);
}

}  // namespace
}  // namespace vyr
