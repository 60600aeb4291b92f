/*
 * Tests the sidecar's named entries by writing them, storing them in memory and loading them back.
 * MemoryStore is both flush target and read source, so a test can damage the stored bytes between
 * Store and Load. Documents that the writer's named methods would not produce are assembled by
 * LoadRaw from raw CBOR pairs, with the size and checksum filled in so that they still load.
 * LogCapture is set up before the calls whose messages are counted. The last test replays the
 * corpus files through SidecarProbe.
 */
#include "win-filter/persist/sidecar-records.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win-filter/log-capture.h"
#include "win-filter/persist/persist-status.h"
#include "win-filter/persist/sidecar-probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A store file in memory: flushes replace its start, reads return its first bytes (zero past its end).
class MemoryStore final : public SidecarSource, public SidecarTarget {
public:
    // Each requested length is recorded before the allocation, so the tests can check the order
    // and size of the loader's reads. Success is returned even when the file is shorter than n.
    NTSTATUS Read(uint64_t n, OwnedBuffer* out) override {
        reads.push_back(n);
        NTSTATUS status = out->Allocate(static_cast<size_t>(n));
        if (NT_SUCCESS(status)) {
            memset(out->pointer, 0, static_cast<size_t>(n));
            memcpy(out->pointer, file.data(), std::min<size_t>(n, file.size()));
        }
        return status;
    }
    // The whole vector is replaced, so the file's size afterwards is the stored length. The bytes
    // are kept even when flush_status is a failure.
    NTSTATUS Flush(const uint8_t* bytes, uint64_t length) override {
        file.assign(bytes, bytes + length);
        return flush_status;
    }

    Bytes file;
    std::vector<uint64_t> reads;
    NTSTATUS flush_status = STATUS_SUCCESS;
};

const uint8_t kSession[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Writes a full state the way a flush orders it, with the delivery maps rotated from current.
void WriteState(SidecarWriter& writer, uint64_t current, bool with_control_value) {
    const Bytes dirty = {0xD1, 0xD2, 0xD3};
    ASSERT_EQ(writer.PutDirtyMap(dirty.data(), dirty.size()), STATUS_SUCCESS);
    for (uint64_t k = 0; k < 3; ++k) {
        // Starting from current, the index wraps around: current 2 writes the maps in the order 2,
        // 0, 1.
        uint64_t i = (current + k) % 3;
        const Bytes map(4, static_cast<uint8_t>(0xA0 + i));
        ASSERT_EQ(writer.PutDeliveryMap(i, map.data(), map.size()), STATUS_SUCCESS);
        ASSERT_EQ(writer.PutDeliveryMapPacketNumber(i, 100 + i), STATUS_SUCCESS);
    }
    ASSERT_EQ(writer.PutLastConfirmedPacketNumber(99), STATUS_SUCCESS);
    ASSERT_EQ(writer.PutLastPacketNumber(102), STATUS_SUCCESS);
    if (with_control_value) {
        const Bytes value(112, 0x3C);
        ASSERT_EQ(writer.PutControlValue(value.data(), value.size()), STATUS_SUCCESS);
    }
    ASSERT_EQ(writer.PutSessionId(kSession), STATUS_SUCCESS);
    const char unique[] = "unique-id-bytes";
    ASSERT_EQ(writer.PutVolumeUniqueId(reinterpret_cast<const uint8_t*>(unique), 15), STATUS_SUCCESS);
    // 2^40 does not fit in 32 bits, so a size cut to 32 bits would read back as zero.
    ASSERT_EQ(writer.PutVolumeSize(1ull << 40), STATUS_SUCCESS);
}

// The state is stored and loaded with the rotation starting at 0 and at 2. Lookup by name must
// give the same values for both, while the order of the entries follows the rotation.
TEST(SidecarRecords, StoredStateLoadsBackByName) {
    for (uint64_t current : {0u, 2u}) {
        SCOPED_TRACE(current);
        MemoryStore store;
        {
            SidecarWriter writer;
            ASSERT_EQ(writer.Create(512), STATUS_SUCCESS);
            WriteState(writer, current, true);
            ASSERT_EQ(writer.Store(0x11, &store), STATUS_SUCCESS);
        }
        // Store flushes the length rounded up to the unit of 512 given to Create, not the bare
        // document length.
        EXPECT_EQ(store.file.size() % 512, 0u);

        LogCapture log;
        SidecarDocument document;
        ASSERT_EQ(document.Load(0x11, &store), STATUS_SUCCESS);
        // Load reads the fixed header first and then the declared size, so the last recorded read
        // is the size that the log message must name.
        EXPECT_EQ(store.reads.front(), 56u);
        EXPECT_EQ(log.Count("[00000011] [Sidecar] loaded, size: " + std::to_string(store.reads.back())), 1u);

        const uint8_t* bytes = nullptr;
        ASSERT_EQ(document.GetDirtyMap(3, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes[2], 0xD3);
        // The maps are fetched in index order, whatever order they were written in. The key
        // compared after this loop is taken with an explicit 19 bytes, 18 for the name and one for
        // the digit, because keys in the document have no terminating NUL.
        for (uint64_t i = 0; i < 3; ++i) {
            ASSERT_EQ(document.GetDeliveryMap(i, 4, &bytes), STATUS_SUCCESS);
            EXPECT_EQ(bytes[0], 0xA0 + i);
            uint64_t number = 0;
            ASSERT_EQ(document.GetDeliveryMapPacketNumber(i, &number), STATUS_SUCCESS);
            EXPECT_EQ(number, 100 + i);
        }
        // The first map written is the current one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(document.Loaded().Entries()[1].key), 19),
                  "delivery-map-data-" + std::to_string(current));
        uint64_t value = 0;
        ASSERT_EQ(document.GetLastConfirmedPacketNumber(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, 99u);
        ASSERT_EQ(document.GetLastPacketNumber(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, 102u);
        ASSERT_EQ(document.GetVolumeSize(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, 1ull << 40);
        ASSERT_EQ(document.GetControlValue(112, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes[111], 0x3C);
        uint8_t session[16] = {};
        ASSERT_EQ(document.GetSessionId(session), STATUS_SUCCESS);
        EXPECT_EQ(memcmp(session, kSession, 16), 0);
        ASSERT_EQ(document.GetVolumeUniqueId(15, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(memcmp(bytes, "unique-id-bytes", 15), 0);
    }
}

// Builds a document whose entries are given as raw CBOR pairs.
SidecarDocument* LoadRaw(SidecarDocument* document, const Bytes& pairs) {
    MemoryStore store;
    SidecarWriter writer;
    EXPECT_EQ(writer.Begin(0, 4096), STATUS_SUCCESS);
    uint64_t length = 0;
    uint64_t stored = 0;
    EXPECT_EQ(writer.Finish(&length, &stored), STATUS_SUCCESS);
    // Rebuild around the pairs: header of a finished empty document, then the pairs, then the break.
    Bytes bytes(writer.Data(), writer.Data() + 57);
    // The 57 bytes kept are the 56-byte header and the head that opens the entries map. A single
    // 13-byte pair therefore gives 57 + 13 + 1 = 71 bytes.
    bytes.insert(bytes.end(), pairs.begin(), pairs.end());
    bytes.push_back(0xFF);
    OwnedBuffer buffer;
    EXPECT_EQ(buffer.Allocate(bytes.size()), STATUS_SUCCESS);
    memcpy(buffer.pointer, bytes.data(), bytes.size());
    // The writer cannot write raw pairs: size and checksum are filled in here.
    uint8_t* p = buffer.pointer;
    // Both fields are big-endian: for 71 bytes, p[55] becomes 0x47 and p[48] to p[54] zero. The
    // size has to be in place and the checksum bytes zero before hashing, because the hash covers
    // the whole document in that state.
    for (int i = 0; i < 8; ++i) {
        p[48 + i] = static_cast<uint8_t>(static_cast<uint64_t>(bytes.size()) >> (56 - 8 * i));
        p[34 + i] = 0;
    }
    uint64_t sum = XXH3_64bits(p, bytes.size());
    for (int i = 0; i < 8; ++i) {
        p[34 + i] = static_cast<uint8_t>(sum >> (56 - 8 * i));
    }
    EXPECT_EQ(document->LoadBytes(0x22, &buffer, bytes.size()), STATUS_SUCCESS);
    return document;
}

// 0x78 is the head of a CBOR text string whose length follows in one byte, so a key may have at
// most 255 bytes. The value must already be an encoded item: last-packet-number with 7 becomes
// 0x78, 0x12, the 18 characters, 0x07.
Bytes Pair(const std::string& key, const Bytes& value) {
    Bytes pair = {static_cast<uint8_t>(0x78), static_cast<uint8_t>(key.size())};
    pair.insert(pair.end(), key.begin(), key.end());
    pair.insert(pair.end(), value.begin(), value.end());
    return pair;
}

// 0x58 is the head of a byte string with a one-byte length, so length may be at most 255. For 15
// the result is 0x58, 0x0F and 15 bytes of 0x77.
Bytes ByteString(size_t length) {
    Bytes value = {0x58, static_cast<uint8_t>(length)};
    value.resize(2 + length, 0x77);
    return value;
}

// One document holds entries of the wrong kind, entries of the wrong length, a repeated key, a key
// that is only a prefix of a known name and an empty key. All of them pass the loader, and each
// getter must judge its own entry.
TEST(SidecarRecords, ReadersRefuseWrongKindsAndLengths) {
    Bytes pairs;
    for (const auto& p : {Pair("session-id", ByteString(15)), Pair("volume-size", ByteString(8)),
                          Pair("volume-unique-id", {0x05}), Pair("dirty-map-data", ByteString(9)),
                          Pair("delivery-map-data-1", ByteString(5)), Pair("delivery-map-packet-number-2", ByteString(1)),
                          Pair("last-packet-number", {0x07}), Pair("last-packet-number", {0x08}),
                          Pair("last-confirmed", {0x01}), Pair("", {0x01})}) {
        pairs.insert(pairs.end(), p.begin(), p.end());
    }
    LogCapture log;
    SidecarDocument document;
    LoadRaw(&document, pairs);

    const uint8_t* bytes = nullptr;
    uint8_t session[16] = {};
    uint64_t value = 0;
    EXPECT_EQ(document.GetSessionId(session), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(document.GetVolumeSize(&value), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(document.GetVolumeUniqueId(4, &bytes), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(document.GetControlValue(112, &bytes), STATUS_NOT_FOUND);
    EXPECT_EQ(document.GetLastConfirmedPacketNumber(&value), STATUS_NOT_FOUND) << "a prefix key is another key";
    EXPECT_EQ(document.GetDeliveryMapPacketNumber(2, &value), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(document.GetDeliveryMapPacketNumber(0, &value), STATUS_NOT_FOUND);
    EXPECT_EQ(document.GetLastPacketNumber(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u) << "the first of two entries wins";

    // A wrong length is the one failure for which the getter also logs the stored and the expected
    // size.
    EXPECT_EQ(document.GetDirtyMap(10, &bytes), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(log.Count("[00000022] [Sidecar] Failed to load dirty map: stored size: 9, actual size: 10"), 1u);
    EXPECT_EQ(document.GetDeliveryMap(1, 4, &bytes), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(log.Count("[00000022] [Sidecar] Failed to load delivery map 1: stored size: 5, actual size: 4"), 1u);
    // Index 3 is refused before any lookup, so there are no sizes to report and each of the two
    // calls adds exactly one line.
    size_t lines = log.Lines().size();
    EXPECT_EQ(document.GetDeliveryMap(3, 4, &bytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(document.GetDeliveryMapPacketNumber(3, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(log.Lines().size(), lines + 2);

    // The length must match exactly: one byte less and one byte more than the 16 of a session id
    // are both refused.
    for (size_t length : {size_t{15}, size_t{17}}) {
        SidecarDocument other;
        LoadRaw(&other, Pair("session-id", ByteString(length)));
        EXPECT_EQ(other.GetSessionId(session), STATUS_INVALID_BUFFER_SIZE) << length;
    }
    // The kind is checked before the length. An integer entry of 1 is therefore a type mismatch
    // and not a byte string of length 1.
    SidecarDocument numeric;
    LoadRaw(&numeric, Pair("session-id", {0x01}));
    EXPECT_EQ(numeric.GetSessionId(session), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST(SidecarRecords, WritersRefuseMapIndexThree) {
    SidecarWriter writer;
    ASSERT_EQ(writer.Create(0), STATUS_SUCCESS);
    const uint8_t map[1] = {0};
    EXPECT_EQ(writer.PutDeliveryMap(3, map, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(writer.PutDeliveryMapPacketNumber(3, 1), STATUS_INVALID_PARAMETER);
}

// Each case stores a valid document, damages it and expects the load to fail with the given
// status, no entries and one message of each kind. The 4 GiB case would look like a size of 100 if
// the upper 32 bits were dropped. The 4096 case stays within the capacity, so it is read with a
// zero tail and fails on the checksum, which also covers the size field.
TEST(SidecarRecords, LoadFailuresKeepNothing) {
    struct Case {
        const char* name;
        size_t corrupt_at;  // SIZE_MAX: none
        uint64_t declared;  // 0: as written
        NTSTATUS status;
    };
    const Case cases[] = {
        {"zeroed first unit", 0, 0, MakeNtStatus(0xC0000702)},
        {"entry byte changed", 60, 0, MakeNtStatus(0xC0000221)},
        {"size beyond the capacity", SIZE_MAX, kSidecarCapacity + 1, MakeNtStatus(0xC0000206)},
        {"size with a 4 GiB bit", SIZE_MAX, (1ull << 32) + 100, MakeNtStatus(0xC0000206)},
        {"size larger than the file", SIZE_MAX, 4096, MakeNtStatus(0xC0000221)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        SidecarWriter writer;
        ASSERT_EQ(writer.Create(512), STATUS_SUCCESS);
        WriteState(writer, 0, true);
        ASSERT_EQ(writer.Store(0x33, &store), STATUS_SUCCESS);
        // The first case clears 512 bytes, which includes the whole header. The pointers can be
        // compared because c refers to an element of cases itself.
        if (c.name == cases[0].name) {
            std::fill(store.file.begin(), store.file.begin() + 512, 0);
        } else if (c.corrupt_at != SIZE_MAX) {
            store.file[c.corrupt_at] ^= 1;
        }
        // Only the size field is rewritten. The stored checksum stays as it was, so a declared
        // size that passes the range checks still fails verification.
        if (c.declared != 0) {
            for (int i = 0; i < 8; ++i) {
                store.file[48 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.declared >> (56 - 8 * i));
            }
        }
        LogCapture log;
        SidecarDocument document;
        EXPECT_EQ(document.Load(0x33, &store), c.status);
        EXPECT_EQ(document.Loaded().Count(), 0u);
        EXPECT_EQ(log.Count("[00000033] [Sidecar] Failed to load sidecar: "), 1u);
        EXPECT_EQ(log.Count("[00000033] [Sidecar] Failed to load: "), 1u);
        for (uint64_t n : store.reads) {
            EXPECT_LE(n, kSidecarCapacity) << "no read beyond the capacity";
        }
    }
}

TEST(SidecarRecords, StoreReportsFinishAndFlushFailures) {
    MemoryStore store;
    store.flush_status = STATUS_DEVICE_NOT_READY;
    SidecarWriter writer;
    ASSERT_EQ(writer.Create(512), STATUS_SUCCESS);
    LogCapture log;
    EXPECT_EQ(writer.Store(0x44, &store), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(log.Count("[00000044] [Sidecar] Failed to store sidecar: 0xc00000a3"), 1u);

    // A capacity of 57 is used up by the header and the map's head, so Finish has no room for the
    // break byte. The status also shows that Flush was not reached, since this store would have
    // answered STATUS_DEVICE_NOT_READY.
    SidecarWriter full;
    ASSERT_EQ(full.Begin(0, 57), STATUS_SUCCESS);
    EXPECT_EQ(full.Store(0x44, &store), STATUS_BUFFER_OVERFLOW);
}

TEST(SidecarProbe, ReplaysTheFuzzCorpus) {
    const char* root = std::getenv("VYR_SOURCE_DIR");
    // VYR_SOURCE_DIR, when set, names the source root. Otherwise the corpus is looked for beside
    // this source file. A missing directory makes directory_iterator throw, which fails the test.
    std::filesystem::path corpus = root != nullptr
                                       ? std::filesystem::path(root) / "win-filter/persist/sidecar-corpus"
                                       : std::filesystem::path(__FILE__).parent_path() / "sidecar-corpus";
    size_t files = 0;
    size_t loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first argument are needed: without them the line would
        // declare a function instead of a vector.
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (NT_SUCCESS(SidecarProbe(bytes.data(), bytes.size()))) {
            ++loaded;
        }
        ++files;
    }
    // The minimum counts keep the test from passing on an empty directory or on a corpus in which
    // nothing loads.
    EXPECT_GE(files, 5u);
    EXPECT_GE(loaded, 1u) << "the corpus holds at least one valid document";
}

}  // namespace
