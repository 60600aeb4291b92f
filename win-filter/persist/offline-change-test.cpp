/*
 * Runs the control value queries on volume images held in memory and checks the status codes and
 * records they give. A FakeVolume serves reads, allocations and the configured ReFS version
 * through the callbacks, with itself as the caller pointer. Tests patch bytes of an image and run
 * Query, or call the context setup and boot record detection directly. Query also checks that
 * allocations and frees balance, so the cases that fail test the cleanup as well.
 */
#include "win-filter/persist/offline-change.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win-filter/persist/ntfs-image-test-support.h"
#include "win-filter/persist/refs-image-test-support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A volume in memory behind the oc callbacks.
struct FakeVolume {
    // The first member, so FakeVolume{NtfsImage()} fills it and leaves the others at their
    // defaults.
    Bytes bytes;
    // Handed out by Version. With 0, 0 the built-in default applies, which takes ReFS 3.14 and
    // refuses 3.15.
    uint8_t supported[2] = {0, 0};
    // Allocations minus frees, signed so that one free too many shows as -1.
    int64_t blocks = 0;
    uint64_t unreadable = UINT64_MAX;  // the first read starting here fails

    static NTSTATUS Read(void* caller, void* buffer, uint64_t offset, uint32_t length, uint32_t* bytes_read) {
        auto* self = static_cast<FakeVolume*>(caller);
        // Matches the exact start of a read and works once. Clearing it lets a test see that the
        // read took place.
        if (offset == self->unreadable) {
            self->unreadable = UINT64_MAX;
            return STATUS_DEVICE_NOT_READY;
        }
        if (offset >= self->bytes.size()) {
            return STATUS_END_OF_FILE;
        }
        // A read across the end is short, not failed: 4096 bytes asked for 1000 bytes before the
        // end give 1000.
        uint64_t n = std::min<uint64_t>(length, self->bytes.size() - offset);
        memcpy(buffer, self->bytes.data() + offset, n);
        *bytes_read = static_cast<uint32_t>(n);
        return STATUS_SUCCESS;
    }
    static void* Allocate(void* caller, uint32_t size) {
        ++static_cast<FakeVolume*>(caller)->blocks;
        // malloc(0) may return null, which would look like a failed allocation.
        return malloc(size == 0 ? 1 : size);
    }
    static void Free(void* caller, void* block) {
        --static_cast<FakeVolume*>(caller)->blocks;
        free(block);
    }
    static NTSTATUS Version(void* caller, uint8_t (&version)[2]) {
        auto* self = static_cast<FakeVolume*>(caller);
        version[0] = self->supported[0];
        version[1] = self->supported[1];
        return STATUS_SUCCESS;
    }

    // Runs a whole query; *value is a copy of the record on success.
    NTSTATUS Query(OcControlValue* value, uint64_t sector = 512) {
        OcCallbacks callbacks = {&Read, &Allocate, &Free, &Version};
        OcOperationContext context;
        // Passing this makes the block count and the unreadable offset belong to this volume. The
        // length comes from bytes, so the image must be in place before the call.
        NTSTATUS status = ocInitializeOperationContext(&context, &callbacks, {bytes.size(), sector}, this);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Must be null: the query refuses an out pointer that is already set, as the end of
        // ClusterShiftsAndParameters shows.
        OcControlValue* built = nullptr;
        status = ocQueryDeviceFsControlValue(&context, &built);
        if (NT_SUCCESS(status)) {
            *value = *built;
            // A successful query leaves the record to its caller, so it is freed before the count
            // is checked.
            Free(this, built);
        }
        EXPECT_EQ(blocks, 0) << "every block the query allocated is freed";
        return status;
    }

    // memcpy because the offsets need not be aligned. The bytes are taken in host order, which has
    // to be little-endian to match the disk.
    uint64_t Load64(uint64_t at) const {
        uint64_t v;
        memcpy(&v, bytes.data() + at, 8);
        return v;
    }
    void Store64(uint64_t at, uint64_t v) { memcpy(bytes.data() + at, &v, 8); }
    void Store32(uint64_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
    void Store16(uint64_t at, uint16_t v) { memcpy(bytes.data() + at, &v, 2); }
};

TEST(OfflineChangeNtfs, FreshImageGivesLogFileValues) {
    FakeVolume volume{NtfsImage()};
    ASSERT_EQ(volume.bytes.size(), 16u << 20);
    OcControlValue value;
    ASSERT_EQ(volume.Query(&value), STATUS_SUCCESS);
    EXPECT_EQ(value.tag, kOcTagNtfs);
    EXPECT_EQ(value.count, 2u);
    const OcControlValueEntry& lsn = value.entries[0];
    const OcControlValueEntry& usn = value.entries[1];
    EXPECT_EQ(lsn.type, 1u);
    EXPECT_EQ(lsn.length, 8u);
    EXPECT_EQ(usn.type, 2u);
    EXPECT_EQ(usn.length, 2u);
    // The recorded offsets point at the log file's first page: its magic and the values themselves.
    uint64_t page = lsn.offset - (lsn.offset % 4096);
    EXPECT_EQ(memcmp(volume.bytes.data() + page, "RSTR", 4), 0);
    // The disk and the record agree because the eight bytes at 0x30 lie clear of the sector tails
    // that the fix-ups replace.
    EXPECT_EQ(volume.Load64(lsn.offset), lsn.value);
    uint16_t stored_usn;
    memcpy(&stored_usn, volume.bytes.data() + usn.offset, 2);
    EXPECT_EQ(stored_usn, usn.value);
    EXPECT_EQ(value.major, 2);
    EXPECT_EQ(value.minor, 1);
    EXPECT_EQ(lsn.value, 0x0000000102030405ull);
    EXPECT_EQ(usn.value, 7u);
    EXPECT_EQ(lsn.offset, page + 0x30);
    EXPECT_EQ(value.entries[2].length, 0u);

    OcControlValue again;
    ASSERT_EQ(volume.Query(&again), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&value, &again, sizeof(value)), 0) << "no write, same record";

    // A changed log file gives a different record; the mirror stands in for an unreadable MFT.
    FakeVolume changed{volume.bytes};
    // The sector tails stay as they were, so the page still passes its fix-ups and only the value
    // differs.
    changed.Store64(lsn.offset, lsn.value + 1);
    OcControlValue other;
    ASSERT_EQ(changed.Query(&other), STATUS_SUCCESS);
    EXPECT_NE(memcmp(&value, &other, sizeof(value)), 0);
    EXPECT_EQ(other.entries[0].value, lsn.value + 1);

    FakeVolume broken_mft{volume.bytes};
    // The boot record holds the MFT's cluster number at 0x30, and this image has 4096-byte
    // clusters.
    uint64_t mft = volume.Load64(0x30) * 4096;
    broken_mft.unreadable = mft;
    OcControlValue from_mirror;
    ASSERT_EQ(broken_mft.Query(&from_mirror), STATUS_SUCCESS);
    EXPECT_EQ(broken_mft.unreadable, UINT64_MAX) << "the MFT offset was tried first";
    EXPECT_EQ(memcmp(&value, &from_mirror, sizeof(value)), 0);

    // A "CHKD" page gives the u64 at byte 8 as a type 3 entry.
    FakeVolume checked{volume.bytes};
    // The restart offset at 0x18 stays, so entry 0 is still found through it; only the second
    // entry comes from a different place.
    memcpy(checked.bytes.data() + page, "CHKD", 4);
    checked.Store64(page + 8, 0x1122334455667788ull);
    OcControlValue chkd;
    ASSERT_EQ(checked.Query(&chkd), STATUS_SUCCESS);
    EXPECT_EQ(chkd.entries[1].type, 3u);
    EXPECT_EQ(chkd.entries[1].value, 0x1122334455667788ull);
    EXPECT_EQ(chkd.entries[1].offset, page + 8);
}

TEST(OfflineChangeNtfs, BootRecordAndStructureChecks) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing and work on the
        // volume they are given.
        void (*change)(FakeVolume&);
        NTSTATUS status;
    };
    // The numbers sit on the limits. As signed bytes 0xE9 is -23 and 0xF8 is -8, a record of 256
    // bytes. Cluster 4096 times 4096 is 16 MiB, the first byte after the image. Both wrapping
    // clusters come to 4096 in 64 bits, which would pass for a good offset if the overflow went
    // unnoticed.
    const Case cases[] = {
        {"other OEM name with 0xAA55", [](FakeVolume& v) { memcpy(v.bytes.data() + 3, "EXFAT   ", 8); },
         STATUS_NOT_IMPLEMENTED},
        {"lower-case name accepted", [](FakeVolume& v) { memcpy(v.bytes.data() + 3, "ntfs    ", 8); }, STATUS_SUCCESS},
        {"shift of 23 refused", [](FakeVolume& v) { v.bytes[0x0D] = 0xE9; }, STATUS_BAD_DATA},
        {"reserved field set", [](FakeVolume& v) { v.bytes[0x10] = 1; }, STATUS_BAD_DATA},
        {"sector size not a power of two", [](FakeVolume& v) { v.Store16(0x0B, 768); }, STATUS_BAD_DATA},
        {"record size too small", [](FakeVolume& v) { v.bytes[0x40] = 0xF8; }, STATUS_BAD_DATA},
        {"MFT past the end", [](FakeVolume& v) { v.Store64(0x30, 4096); }, STATUS_BAD_DATA},
        {"MFT cluster that wraps", [](FakeVolume& v) { v.Store64(0x30, 0x0010000000000001ull); }, STATUS_BAD_DATA},
        {"mirror cluster that wraps", [](FakeVolume& v) { v.Store64(0x38, 0x8000000000000001ull); }, STATUS_BAD_DATA},
        {"MFT and mirror unusable", [](FakeVolume& v) {
             // Clears the FILE mark in both copies, so the record check fails whichever is read.
             memset(v.bytes.data() + v.Load64(0x30) * 4096, 0, 4);
             memset(v.bytes.data() + v.Load64(0x38) * 4096, 0, 4);
         }, STATUS_BAD_DATA},
        {"log page neither RSTR nor CHKD", [](FakeVolume& v) {
             OcControlValue value;
             // A query on the intact image finds the log page first. A failed ASSERT leaves only
             // this lambda, not the test.
             ASSERT_EQ(v.Query(&value), STATUS_SUCCESS);
             memcpy(v.bytes.data() + value.entries[0].offset / 4096 * 4096, "BAAD", 4);
         }, STATUS_BAD_DATA},
        {"restart offset past the page", [](FakeVolume& v) {
             OcControlValue value;
             ASSERT_EQ(v.Query(&value), STATUS_SUCCESS);
             // The eight bytes would end at 4098, two past the page.
             v.Store16(value.entries[0].offset / 4096 * 4096 + 0x18, 4090);
         }, STATUS_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image for each case, so that changes do not add up.
        FakeVolume volume{NtfsImage()};
        c.change(volume);
        OcControlValue value;
        EXPECT_EQ(volume.Query(&value), c.status);
    }
}

TEST(OfflineChangeDetect, ClusterShiftsAndParameters) {
    FakeVolume volume{NtfsImage()};
    // As a signed byte 0xF4 is -12, and its negation is the shift.
    volume.bytes[0x0D] = 0xF4;  // 512 << 12: 2 MiB clusters
    // Cluster numbers now count in steps of 2 MiB, which puts the MFT at 2 MiB and the mirror at 4
    // MiB, both inside the 16 MiB image.
    volume.Store64(0x30, 1);
    volume.Store64(0x38, 2);
    OcCallbacks callbacks = {&FakeVolume::Read, &FakeVolume::Allocate, &FakeVolume::Free, &FakeVolume::Version};
    OcOperationContext context;
    ASSERT_EQ(ocInitializeOperationContext(&context, &callbacks, {volume.bytes.size(), 512}, &volume), STATUS_SUCCESS);
    ASSERT_EQ(ocDetectFileSystemFromVBR(&context, volume.bytes.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(context.cluster_size, 2u << 20);
    EXPECT_EQ(context.mft_offset, 2u << 20);
    // One byte less than a sector is refused.
    EXPECT_EQ(ocDetectFileSystemFromVBR(&context, volume.bytes.data(), 511), STATUS_INVALID_PARAMETER);

    // In turn: no length, a length that is not a multiple of the sector, a sector below 512 bytes,
    // and a sector that is not a power of two.
    const OcGeometry bad[] = {{0, 512}, {1000, 512}, {4096, 256}, {4096, 1536}};
    for (const OcGeometry& geometry : bad) {
        EXPECT_EQ(ocInitializeOperationContext(&context, &callbacks, geometry, &volume), STATUS_INVALID_PARAMETER);
    }
    OcCallbacks missing = callbacks;
    // The callback is required at setup, before it is known whether the volume is ReFS at all.
    missing.query_refs_v3_version = nullptr;
    EXPECT_EQ(ocInitializeOperationContext(&context, &missing, {4096, 512}, &volume), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(ocInitializeOperationContext(&context, &callbacks, {4096, 4096}, &volume), STATUS_SUCCESS);
    EXPECT_EQ(context.read_unit, 4096u);
    OcControlValue dummy;
    OcControlValue* occupied = &dummy;
    EXPECT_EQ(ocQueryDeviceFsControlValue(&context, &occupied), STATUS_INVALID_PARAMETER);
}

// The hand-built ReFS image behind the oc callbacks.
FakeVolume RefsVolume(uint8_t major, uint8_t minor, uint32_t checkpoints) {
    return FakeVolume{RefsImage(major, minor, checkpoints)};
}

TEST(OfflineChangeRefs, VersionsAndCheckpoints) {
    struct Case {
        const char* name;
        uint8_t major, minor;
        uint32_t checkpoints;
        uint8_t supported_major, supported_minor;
        NTSTATUS status;
        uint32_t tag;
        uint32_t first_type;
    };
    // The configured version matters for major 3 only: 9.9 does not open v2. It can raise the
    // limit but not lower it, so 3.4 still lets 3.14 through.
    const Case cases[] = {
        {"v1.2 with three checkpoints", 1, 2, 3, 0, 0, STATUS_SUCCESS, kOcTagRefsV1, 4},
        {"v1 with two checkpoints", 1, 1, 2, 0, 0, STATUS_SUCCESS, kOcTagRefsV1, 4},
        {"v1.3 refused", 1, 3, 3, 0, 0, STATUS_NOT_IMPLEMENTED, 0, 0},
        {"v2 always refused", 2, 0, 3, 9, 9, STATUS_NOT_IMPLEMENTED, 0, 0},
        {"v3.14 with the default", 3, 14, 3, 0, 0, STATUS_SUCCESS, kOcTagRefsV3, 8},
        {"v3.15 refused by default", 3, 15, 3, 0, 0, STATUS_NOT_IMPLEMENTED, 0, 0},
        {"v3.15 once configured", 3, 15, 3, 3, 15, STATUS_SUCCESS, kOcTagRefsV3, 8},
        {"configured below 3.14 falls back", 3, 14, 2, 3, 4, STATUS_SUCCESS, kOcTagRefsV3, 8},
        {"one checkpoint is corrupt", 3, 14, 1, 0, 0, STATUS_BAD_DATA, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVolume volume = RefsVolume(c.major, c.minor, c.checkpoints);
        volume.supported[0] = c.supported_major;
        volume.supported[1] = c.supported_minor;
        OcControlValue value;
        ASSERT_EQ(volume.Query(&value), c.status);
        // value is not filled in on failure, so there is nothing more to compare.
        if (c.status != STATUS_SUCCESS) {
            continue;
        }
        const RefsImageLayout layout(c.major);
        const uint64_t block = layout.block_size;
        EXPECT_EQ(value.tag, c.tag);
        EXPECT_EQ(value.count, 4u);
        EXPECT_EQ(value.major, c.major);
        EXPECT_EQ(value.minor, c.minor);
        EXPECT_EQ(value.entries[0].type, c.first_type);
        // The image stores 0xAAAA0000 plus the block number, so a value taken from the wrong block
        // shows: 30 is the superblock, 40 to 42 are the checkpoints.
        EXPECT_EQ(value.entries[0].value, 0xAAAA0000u + 30);
        EXPECT_EQ(value.entries[0].offset, layout.SuperblockValue());
        for (uint32_t i = 1; i < 4; ++i) {
            if (i <= c.checkpoints) {
                EXPECT_EQ(value.entries[i].type, c.first_type + 1 + i) << i;
                EXPECT_EQ(value.entries[i].value, 0xAAAA0000u + 39 + i) << i;
                // Checkpoint i is block 39 + i, with its self-descriptor 0x400 bytes in. With
                // 4096-byte blocks the first value lies at 40 * 4096 + 0x400 + value_at.
                EXPECT_EQ(value.entries[i].offset, (39 + i) * block + 0x400 + layout.value_at) << i;
            } else {
                // The record's count stays 4 with two checkpoints; the entry left over must be all
                // zero.
                OcControlValueEntry zero = {};
                EXPECT_EQ(memcmp(&value.entries[i], &zero, sizeof(zero)), 0) << i;
            }
        }
    }
}

TEST(OfflineChangeRefs, StructureChecks) {
    struct Case {
        const char* name;
        void (*change)(FakeVolume&);
        NTSTATUS status;
    };
    // Block n starts at n * 4096: 30 is the superblock, 40 the first checkpoint. A table at 4090
    // with three 8-byte numbers would end at 4114. Block 1 << 61 times 4096 wraps to 0, so only an
    // overflow check can refuse it.
    const Case cases[] = {
        {"wrong boot checksum", [](FakeVolume& v) { v.bytes[0x30 - 1] ^= 1; }, STATUS_BAD_DATA},
        {"wrong name after a good checksum", [](FakeVolume& v) {
             memcpy(v.bytes.data() + 3, "XeFS", 4);
             // The checksum is made good again so that the case gets as far as the name check.
             v.Store16(0x16, OcRefsBootChecksum(v.bytes.data(), 0x30));
         }, STATUS_NOT_SUPPORTED},
        {"no signature", [](FakeVolume& v) { v.Store32(0x10, 0); }, STATUS_NOT_IMPLEMENTED},
        {"checked length past the read", [](FakeVolume& v) { v.Store16(0x14, 600); }, STATUS_NOT_IMPLEMENTED},
        {"superblock number", [](FakeVolume& v) { v.Store64(30 * 4096 + 0x20, 31); }, STATUS_BAD_DATA},
        {"table past the block", [](FakeVolume& v) { v.Store32(30 * 4096 + 0x70, 4090); }, STATUS_BAD_DATA},
        {"self-descriptor past the block", [](FakeVolume& v) { v.Store32(30 * 4096 + 0x78, 0xFFFFFFF0u); },
         STATUS_BAD_DATA},
        {"checkpoint block that wraps", [](FakeVolume& v) { v.Store64(30 * 4096 + 0x200, 1ull << 61); },
         STATUS_BAD_DATA},
        {"checkpoint table count overflows", [](FakeVolume& v) { v.Store32(40 * 4096 + 0x90, 0xFFFFFFFFu); },
         STATUS_BAD_DATA},
        {"huge block size", [](FakeVolume& v) {
             // This field lies under the boot checksum too, so without the new checksum the case
             // would stop there and not at the block size.
             v.Store32(0x24, 0x10000);
             v.Store16(0x16, OcRefsBootChecksum(v.bytes.data(), 0x30));
         }, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVolume volume = RefsVolume(3, 14, 3);
        c.change(volume);
        OcControlValue value;
        EXPECT_EQ(volume.Query(&value), c.status);
    }
}

}  // namespace
