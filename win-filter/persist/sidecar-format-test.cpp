/*
 * Checks the sidecar document format from both sides: what SidecarWriter produces, and how the
 * verifying, parsing and loading code answers good, damaged and cut-short input. Expected
 * documents are assembled through HandDocument without the writer, so a mistake made alike in
 * writing and reading still shows. The parser tests feed a bare entries map to SidecarParse and
 * collect its pairs in a RecordingSink, while the LoadedSidecar tests hand over whole documents in
 * pool buffers. Simulated allocation failures are a setting of the shared pool shim, so a test
 * that turns them on has to turn them off again.
 */
#include "win-filter/persist/sidecar-format.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "win-filter/kshim/pool.h"
#include "win-filter/persist/persist-status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills eight bytes from the last to the first, so the most significant one lands at index at. The
// vector is not grown: at + 8 must not exceed its size.
void PutBigEndian(Bytes& bytes, size_t at, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// A document built by hand: the fixed header, then body (the entries map), with size and checksum filled in.
Bytes HandDocument(const Bytes& body) {
    std::string header;
    header += "\x82\xA4\x62ty\x71kelvo_vyr_sidecar\x63ver\x01\x64";
    // Kept apart from the literal above because a hex escape takes in every hex digit that follows
    // it: \x64 directly before the c of "csum" would be read as one longer escape.
    header += "csum\x48";
    Bytes bytes(header.begin(), header.end());
    // The text so far is 34 bytes long; growing to 42 adds the eight checksum bytes as zeros, the
    // state in which the document is hashed.
    bytes.resize(42, 0);
    const char size_key[] = "\x64size\x1B";
    // Six bytes are the key head, "size" and the 0x1B head; the array's terminating zero is left
    // out.
    bytes.insert(bytes.end(), size_key, size_key + 6);
    bytes.resize(56, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The size must be in place before hashing, because the checksum covers it. It counts the
    // whole document, header included.
    PutBigEndian(bytes, 48, bytes.size());
    // The hash is computed as an argument, before PutBigEndian writes it, so the checksum field is
    // still zero while it is hashed.
    PutBigEndian(bytes, 34, XXH3_64bits(bytes.data(), bytes.size()));
    return bytes;
}

// Copies the document's own length, not the rounded stored length, so the result can be compared
// with HandDocument and passed to SidecarVerify, which wants the exact size.
Bytes Finished(SidecarWriter& writer) {
    uint64_t length = 0;
    uint64_t stored = 0;
    EXPECT_EQ(writer.Finish(&length, &stored), STATUS_SUCCESS);
    return Bytes(writer.Data(), writer.Data() + length);
}

// Collects what the parser hands over.
struct RecordingSink final : SidecarSink {
    struct Pair {
        std::string key;
        char kind;  // 'u', 'b' or 't'
        // The number itself for 'u'; for 'b' and 't' the length of the data.
        uint64_t value;
        std::string data;
    };
    bool OnUnsigned(const uint8_t* key, uint64_t key_length, uint64_t value) override {
        pairs.push_back({std::string(reinterpret_cast<const char*>(key), key_length), 'u', value, ""});
        // The pair is recorded before the limit is tested, so stop_after = 1 keeps one pair and
        // then ends the walk.
        return pairs.size() < stop_after;
    }
    bool OnBytes(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) override {
        pairs.push_back({std::string(reinterpret_cast<const char*>(key), key_length), 'b', length,
                         std::string(reinterpret_cast<const char*>(data), length)});
        return pairs.size() < stop_after;
    }
    bool OnText(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) override {
        pairs.push_back({std::string(reinterpret_cast<const char*>(key), key_length), 't', length,
                         std::string(reinterpret_cast<const char*>(data), length)});
        return pairs.size() < stop_after;
    }
    std::vector<Pair> pairs;
    size_t stop_after = SIZE_MAX;
};

TEST(SidecarFormat, EmptyDocumentHasItsExactBytes) {
    SidecarWriter writer;
    // Unit 0 turns rounding off, so the buffer has exactly the given capacity.
    ASSERT_EQ(writer.Begin(0, kSidecarCapacity), STATUS_SUCCESS);
    Bytes written = Finished(writer);

    Bytes expected = HandDocument({0xBF, 0xFF});
    ASSERT_EQ(expected.size(), 58u);
    EXPECT_EQ(written, expected);
    // The size field is big-endian at bytes 48 to 55, so a size of 58 (56 for the header, 2 for
    // the empty map) shows up in its last byte.
    EXPECT_EQ(written[55], 58);

    EXPECT_EQ(SidecarVerify(written.data(), written.size()), kSidecarOk);
    RecordingSink sink;
    // The parser expects the entries map itself, which starts right after the 56 header bytes.
    EXPECT_EQ(SidecarParse(written.data() + 56, 2, &sink), kSidecarOk);
    EXPECT_TRUE(sink.pairs.empty());
}

TEST(SidecarFormat, EntriesUseTheShortestHeads) {
    SidecarWriter writer;
    ASSERT_EQ(writer.Begin(0, 4096), STATUS_SUCCESS);
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(writer.AddUnsigned("a", 23), STATUS_SUCCESS);
    ASSERT_EQ(writer.AddUnsigned("b", 24), STATUS_SUCCESS);
    ASSERT_EQ(writer.AddUnsigned("c", 0x10000), STATUS_SUCCESS);
    ASSERT_EQ(writer.AddUnsigned("d", 0x100000000ull), STATUS_SUCCESS);
    ASSERT_EQ(writer.AddBytes("e", data, 3), STATUS_SUCCESS);
    Bytes written = Finished(writer);

    // 23 is the largest number that fits in the head byte (0x17); 24 needs one more byte (0x18),
    // 0x10000 needs four (0x1A) and 0x100000000 needs eight (0x1B). The three data bytes follow a
    // one-byte head, 0x43.
    Bytes body = {0xBF, 0x61, 'a', 0x17, 0x61, 'b', 0x18, 24, 0x61, 'c', 0x1A, 0, 1, 0, 0,
                  0x61, 'd', 0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0x61, 'e', 0x43, 1, 2, 3, 0xFF};
    EXPECT_EQ(written, HandDocument(body));
}

TEST(SidecarFormat, StoredLengthIsRoundedToTheUnitWithZeros) {
    SidecarWriter writer;
    // The capacity is no multiple of the unit: 1024 bytes are allocated, but the document itself
    // may fill no more than 1000.
    ASSERT_EQ(writer.Begin(512, 1000), STATUS_SUCCESS);
    ASSERT_EQ(writer.AddUnsigned("n", 7), STATUS_SUCCESS);
    uint64_t length = 0;
    uint64_t stored = 0;
    ASSERT_EQ(writer.Finish(&length, &stored), STATUS_SUCCESS);
    // 57 bytes up to the map head, 3 for the entry and 1 for the break.
    EXPECT_EQ(length, 61u);
    EXPECT_EQ(stored, 512u);
    // Covers the padding from 61 to 511, which has to be zero because it belongs to the stored
    // length.
    for (uint64_t i = length; i < stored; ++i) {
        ASSERT_EQ(writer.Data()[i], 0) << i;
    }
}

TEST(SidecarFormat, CapacityIsEnforced) {
    struct Case {
        const char* name;
        uint64_t capacity;
        int keys;  // one-byte unsigned entries added before finishing
        NTSTATUS begin;
        NTSTATUS add;
        NTSTATUS finish;
    };
    // Header (56) + map head (1) = 57; each entry "k": 0 is 3 bytes; the break is 1.
    const Case cases[] = {
        {"no room for the map head", 56, 0, STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS, STATUS_SUCCESS},
        {"break exactly does not fit", 60, 1, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW},
        {"break exactly fits", 61, 1, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {"entry does not fit", 59, 1, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarWriter writer;
        ASSERT_EQ(writer.Begin(0, c.capacity), c.begin);
        if (c.begin != STATUS_SUCCESS) {
            continue;
        }
        NTSTATUS added = STATUS_SUCCESS;
        for (int i = 0; i < c.keys; ++i) {
            // With capacity 59 two bytes are left after the map head: the key's head and "k" fit,
            // but the value's head does not, so the add fails partway through the entry.
            added = writer.AddUnsigned("k", 0);
        }
        EXPECT_EQ(added, c.add);
        // After a failed add the document is incomplete, so Finish is not tried and the finish
        // column of that case has no meaning.
        if (added != STATUS_SUCCESS) {
            continue;
        }
        uint64_t length = 0;
        uint64_t stored = 0;
        EXPECT_EQ(writer.Finish(&length, &stored), c.finish);
    }
}

TEST(SidecarFormat, FullCapacityDocumentRoundTrips) {
    SidecarWriter writer;
    ASSERT_EQ(writer.Begin(4096, kSidecarCapacity), STATUS_SUCCESS);
    // 57 bytes used; "m" + a byte string with a 4-byte head leaves exactly one byte for the break.
    uint64_t data_length = kSidecarCapacity - 57 - 2 - 5 - 1;
    Bytes data(data_length, 0x5A);
    // The 5 in the sum above is the initial byte plus a four-byte length. It holds while the data
    // is longer than 0xFFFF bytes; a smaller capacity would give a shorter head and the document
    // would no longer end exactly at the limit.
    ASSERT_EQ(writer.AddBytes("m", data.data(), data.size()), STATUS_SUCCESS);
    uint64_t length = 0;
    uint64_t stored = 0;
    ASSERT_EQ(writer.Finish(&length, &stored), STATUS_SUCCESS);
    EXPECT_EQ(length, kSidecarCapacity);
    EXPECT_EQ(stored % 4096, 0u);
    Bytes written(writer.Data(), writer.Data() + length);
    EXPECT_EQ(SidecarVerify(written.data(), written.size()), kSidecarOk);
}

TEST(SidecarFormat, AllocationFailureIsReported) {
    SidecarWriter writer;
    // 1 makes the next pool allocation fail, which is the writer's buffer; 0 below switches the
    // failure off.
    kshim::PoolFailAllocation(1);
    EXPECT_EQ(writer.Begin(512, kSidecarCapacity), STATUS_INSUFFICIENT_RESOURCES);
    kshim::PoolFailAllocation(0);
    // Without a buffer the writer answers as if it had no room, so adding after a failed Begin
    // returns an error and does not write through a null pointer.
    EXPECT_EQ(writer.AddUnsigned("k", 1), STATUS_BUFFER_OVERFLOW);
}

TEST(SidecarFormat, CorruptionClassesMapToTheirCodes) {
    Bytes good = HandDocument({0xBF, 0x61, 'k', 0x05, 0xFF});
    ASSERT_EQ(SidecarVerify(good.data(), good.size()), kSidecarOk);
    std::vector<size_t> malformed;
    // Bytes 0 to 33 are the fixed part in front of the checksum; 42 to 47 below are the "size" key
    // and its number head. Both are compared literally before anything is hashed.
    for (size_t i = 0; i < 34; ++i) {
        malformed.push_back(i);
    }
    for (size_t i = 42; i < 48; ++i) {
        malformed.push_back(i);
    }
    for (size_t at : malformed) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        EXPECT_EQ(SidecarVerify(bad.data(), bad.size()), kSidecarMalformed) << "byte " << at;
    }
    for (size_t at = 34; at < 42; ++at) {
        Bytes bad = good;
        bad[at] ^= 0x80;
        EXPECT_EQ(SidecarVerify(bad.data(), bad.size()), kSidecarChecksum) << "byte " << at;
        // SidecarVerify zeroes the checksum field while hashing and must put back what it found,
        // even when the result is a mismatch.
        EXPECT_EQ(bad[at], good[at] ^ 0x80) << "checksum bytes restored";
    }
    // Some of these flips also break the structure of the map, but the checksum is tested first
    // and the body is not parsed here, so the code is the same for each.
    for (size_t at = 56; at < good.size(); ++at) {
        Bytes bad = good;
        bad[at] ^= 0x10;
        EXPECT_EQ(SidecarVerify(bad.data(), bad.size()), kSidecarChecksum) << "byte " << at;
    }
    for (size_t at = 48; at < 56; ++at) {
        Bytes bad = good;
        // The true size is 61. Flipping the last byte gives 60, which passes the header check and
        // fails against the buffer length; a flip in a higher byte gives a size far above 61.
        bad[at] ^= 0x01;
        EXPECT_EQ(SidecarVerify(bad.data(), bad.size()), kSidecarBadSize) << "byte " << at;
    }
    Bytes small = good;
    // 55 is one less than the header, so the header check itself refuses it, without comparing it
    // with the buffer length.
    PutBigEndian(small, 48, 55);
    uint64_t size = 0;
    EXPECT_EQ(SidecarCheckHeader(small.data(), small.size(), &size), kSidecarBadSize);
    // Here the buffer is shorter than the header, which is reported as truncated before any byte
    // is looked at.
    EXPECT_EQ(SidecarVerify(good.data(), 55), kSidecarTruncated);
    EXPECT_EQ(SidecarCheckHeader(good.data(), good.size(), &size), kSidecarOk);
    EXPECT_EQ(size, good.size());

    // "ver" in a longer head is valid CBOR but not this format.
    Bytes longer_version = good;
    // Byte 27 holds the version number 1. It becomes the two bytes 0x18 0x01, the same number in a
    // longer form, which the literal header comparison does not accept.
    longer_version[27] = 0x18;
    longer_version.insert(longer_version.begin() + 28, 0x01);
    EXPECT_EQ(SidecarVerify(longer_version.data(), longer_version.size()), kSidecarMalformed);
}

TEST(SidecarFormat, CodesMapToStatuses) {
    // The statuses are spelled out as numbers so that a changed constant in the headers is
    // noticed. 0x80000005 has warning severity, yet NT_SUCCESS is false for it too.
    const std::pair<int, NTSTATUS> cases[] = {
        {kSidecarOk, STATUS_SUCCESS},          {kSidecarMalformed, MakeNtStatus(0xC0000702)},
        {kSidecarBadSize, MakeNtStatus(0xC0000206)}, {kSidecarTruncated, MakeNtStatus(0xC0000023)},
        {kSidecarNoRoom, MakeNtStatus(0x80000005)},  {kSidecarChecksum, MakeNtStatus(0xC0000221)},
    };
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(SidecarCodeToStatus(code), status) << code;
    }
}

TEST(SidecarParse, EntryMapCases) {
    struct Case {
        const char* name;
        Bytes body;
        int code;
        std::string pairs;  // "key:kind:value" joined by ';' (value: number or data)
    };
    // The reader takes heads longer than needed and ignores bytes after the end of the map. The
    // last two cases guard the length arithmetic: 2^64 - 16 would wrap if it were added to the
    // position, and 0x100000001 cut to 32 bits would be 1, which the single byte 'x' would
    // satisfy.
    const Case cases[] = {
        {"empty definite map", {0xA0, 0x99}, kSidecarOk, ""},
        {"longer heads parse", {0xBF, 0x78, 0x04, 'a', 'b', 'c', 'd', 0x19, 0x00, 0x07, 0x78, 0x01, 'b', 0x58, 0x01,
          'x', 0xFF},
         kSidecarOk, "abcd:u:7;b:b:x"},
        {"definite map then garbage", {0xA2, 0x61, 'a', 0x01, 0x61, 'b', 0x02, 0xC3, 0x00}, kSidecarOk,
         "a:u:1;b:u:2"},
        {"text value handed over", {0xBF, 0x61, 't', 0x62, 'h', 'i', 0xFF}, kSidecarOk, "t:t:hi"},
        {"duplicates kept in order", {0xBF, 0x61, 'a', 0x01, 0x61, 'a', 0x02, 0xFF}, kSidecarOk, "a:u:1;a:u:2"},
        {"bytes run one past the end", {0xBF, 0x61, 'a', 0x43, 1, 2}, kSidecarTruncated, ""},
        {"key runs past the end", {0xBF, 0x65, 'a', 'b'}, kSidecarTruncated, ""},
        {"head argument cut short", {0xBF, 0x61, 'a', 0x1B, 0, 0}, kSidecarTruncated, ""},
        {"map never closed", {0xBF, 0x61, 'a', 0x01}, kSidecarTruncated, ""},
        {"nothing at all", {}, kSidecarTruncated, ""},
        {"map value", {0xBF, 0x61, 'a', 0xA0, 0xFF}, kSidecarMalformed, ""},
        {"array value", {0xBF, 0x61, 'a', 0x80, 0xFF}, kSidecarMalformed, ""},
        {"negative value", {0xBF, 0x61, 'a', 0x20, 0xFF}, kSidecarMalformed, ""},
        {"boolean value", {0xBF, 0x61, 'a', 0xF5, 0xFF}, kSidecarMalformed, ""},
        {"tagged value", {0xBF, 0x61, 'a', 0xC1, 0x01, 0xFF}, kSidecarMalformed, ""},
        {"unsigned key", {0xBF, 0x01, 0x01, 0xFF}, kSidecarMalformed, ""},
        {"break in a definite map", {0xA2, 0x61, 'a', 0x01, 0xFF}, kSidecarMalformed, ""},
        {"simple value as key", {0xBF, 0xF4, 0x01, 0xFF}, kSidecarMalformed, ""},
        {"not a map", {0x80}, kSidecarMalformed, ""},
        {"reserved additional information", {0xBF, 0x61, 'a', 0x1C, 0xFF}, kSidecarMalformed, ""},
        {"indefinite byte string", {0xBF, 0x61, 'a', 0x5F, 0xFF}, kSidecarMalformed, ""},
        {"length near 2^64", {0xBF, 0x61, 'a', 0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF},
         kSidecarTruncated, ""},
        {"length with a 4 GiB bit", {0xBF, 0x61, 'a', 0x5B, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0xFF},
         kSidecarTruncated, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EXPECT_EQ(SidecarParse(c.body.data(), c.body.size(), &sink), c.code);
        // Pairs read before an error have already reached the sink, so its contents are compared
        // just for the successful cases.
        if (c.code != kSidecarOk) {
            continue;
        }
        std::string got;
        for (const auto& pair : sink.pairs) {
            got += (got.empty() ? "" : ";") + pair.key + ":" + pair.kind + ":" +
                   (pair.kind == 'u' ? std::to_string(pair.value) : pair.data);
        }
        EXPECT_EQ(got, c.pairs);
    }
}

TEST(SidecarParse, SinkStopsTheWalk) {
    // The second pair has a map as its value, which is malformed. The walk can return kSidecarOk
    // only if it stops before reading it.
    Bytes body = {0xBF, 0x61, 'a', 0x01, 0x61, 'b', 0xA0, 0xFF};
    RecordingSink sink;
    sink.stop_after = 1;
    EXPECT_EQ(SidecarParse(body.data(), body.size(), &sink), kSidecarOk);
    EXPECT_EQ(sink.pairs.size(), 1u);
}

TEST(LoadedSidecar, KeepsNumbersAndBytesAndSkipsText) {
    Bytes document = HandDocument({0xBF, 0x61, 'a', 0x01, 0x61, 't', 0x61, 'x', 0x61, 'b', 0x42, 7, 8, 0xFF});
    OwnedBuffer buffer;
    ASSERT_EQ(buffer.Allocate(document.size()), STATUS_SUCCESS);
    memcpy(buffer.pointer, document.data(), document.size());
    LoadedSidecar loaded;
    ASSERT_EQ(loaded.Build(&buffer, document.size()), STATUS_SUCCESS);
    // Build takes the buffer over, since the loaded entries point into it.
    EXPECT_EQ(buffer.pointer, nullptr);
    ASSERT_EQ(loaded.Count(), 2u);
    // A null data pointer marks a number, held in length_or_value; for a byte string that field is
    // the length. The text pair "t" leaves no gap between the two.
    EXPECT_EQ(loaded.Entries()[0].data, nullptr);
    EXPECT_EQ(loaded.Entries()[0].length_or_value, 1u);
    ASSERT_NE(loaded.Entries()[1].data, nullptr);
    EXPECT_EQ(loaded.Entries()[1].length_or_value, 2u);
    EXPECT_EQ(loaded.Entries()[1].data[1], 8);
}

TEST(LoadedSidecar, ManyEntriesGrowTheListAndFailCleanly) {
    Bytes body = {0xBF};
    for (int i = 0; i < 40; ++i) {
        // The remainder keeps each value below 24, so it fits in a single head byte and can be
        // written here without an encoder.
        body.insert(body.end(), {0x61, 'k', static_cast<uint8_t>(i % 24)});
    }
    body.push_back(0xFF);
    Bytes document = HandDocument(body);
    // The list grows from 16 to 32 to 64 for 40 entries. 1 fails its first allocation, 2 the first
    // growth, when 16 entries are already held and have to be released.
    for (uint64_t fail : {0u, 1u, 2u}) {
        SCOPED_TRACE(fail);
        int64_t blocks = kshim::PoolOutstandingBlocks();
        {
            // The inner scope ends the lives of buffer and loaded before the outstanding blocks
            // are counted again.
            OwnedBuffer buffer;
            ASSERT_EQ(buffer.Allocate(document.size()), STATUS_SUCCESS);
            memcpy(buffer.pointer, document.data(), document.size());
            LoadedSidecar loaded;
            // Set after the document's buffer is allocated, so the count starts with the
            // allocations made inside Build.
            kshim::PoolFailAllocation(fail);
            NTSTATUS status = loaded.Build(&buffer, document.size());
            kshim::PoolFailAllocation(0);
            if (fail == 0) {
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(loaded.Count(), 40u);
                EXPECT_EQ(loaded.Entries()[39].length_or_value, 39u % 24);
            } else {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(loaded.Count(), 0u);
            }
        }
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
    }
}

}  // namespace
