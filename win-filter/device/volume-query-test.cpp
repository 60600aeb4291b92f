/*
 * Tests the volume and mount manager queries against fake devices that answer control codes with
 * scripted replies. A test sets a reply or handler with On, runs the query through a filter device
 * stacked on the fake, then checks the status, the outputs, the recorded calls and the log. The
 * fixtures also compare open handles and pool blocks with counts taken earlier, so the order in
 * which devices, filter and connection are made and released matters. Helper functions build
 * replies byte by byte, which lets tests send truncated or contradictory ones.
 */
#include "win-filter/device/volume-query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win-filter/device/fake-device-test-support.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/log-capture.h"

namespace volume_query_test {
namespace {

using device_test::Bytes;
using device_test::ControlCall;
using device_test::FakeDevice;
using device_test::FilterOnFake;
using device_test::Reply;

constexpr NTSTATUS kInvalidRequest = STATUS_INVALID_DEVICE_REQUEST;
const std::u16string kGuidLink = u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}";

std::u16string Text(WDFSTRING string) {
    // Length counts bytes, hence the division. The result is a copy, so the caller may delete the
    // string afterwards.
    UNICODE_STRING text;
    WdfStringGetUnicodeString(string, &text);
    return std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

class VolumeQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        MarkPool();
        handles_ = kshim::OpenHandleCount();
    }

    // What the pool holds now (devices a test made) is what it must hold again after the queries.
    void MarkPool() { blocks_ = kshim::PoolOutstandingBlocks(); }
    void TearDown() override {
        // The filter device goes first, so that nothing it holds is counted as a leaked handle.
        filter_.reset();
        EXPECT_EQ(kshim::OpenHandleCount(), handles_);
    }

    WDFIOTARGET Target() {
        // Built on first use, so a test can set up other devices and call MarkPool before the
        // filter allocates anything. Later calls share the same one.
        if (!filter_) {
            filter_ = std::make_unique<FilterOnFake>(volume_);
        }
        return filter_->Target();
    }

    // The pool is checked after the filter device is gone.
    void ExpectNoPoolLeft() {
        filter_.reset();
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks_);
    }

    LogCapture log_;
    FakeDevice volume_{u"\\Device\\HarddiskVolumeQ1"};
    // Stacked on volume_ and therefore declared after it, which makes it go first on destruction
    // too.
    std::unique_ptr<FilterOnFake> filter_;
    int64_t blocks_ = 0;
    size_t handles_ = 0;
};

// The query asks whether the volume is offline, so success means online is 0 and
// STATUS_UNSUCCESSFUL means 1. Any other status is passed on.
TEST_F(VolumeQueryTest, OnlineStateFollowsTheOfflineQuery) {
    struct Case {
        NTSTATUS answer;
        NTSTATUS status;
        uint8_t online;
    };
    const Case cases[] = {
        {STATUS_UNSUCCESSFUL, STATUS_SUCCESS, 1},
        {STATUS_SUCCESS, STATUS_SUCCESS, 0},
        {STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, 0xEE},
    };
    for (const Case& c : cases) {
        volume_.On(0x00560010, Reply{c.answer});
        // A value the query never stores, so the third case shows that a failure leaves the output
        // alone.
        uint8_t online = 0xEE;
        EXPECT_EQ(VolumeQuery::IsOnline(Target(), &online), c.status) << std::hex << c.answer;
        EXPECT_EQ(online, c.online) << std::hex << c.answer;
    }

    volume_.On(0x0056C008, Reply{STATUS_SUCCESS});
    volume_.On(0x0056C00C, Reply{STATUS_DEVICE_BUSY});
    EXPECT_EQ(VolumeQuery::SetOnline(Target(), true), STATUS_SUCCESS);
    EXPECT_EQ(VolumeQuery::SetOnline(Target(), false), STATUS_DEVICE_BUSY);
    const std::vector<ControlCall> calls = volume_.Calls();
    // Three state queries from the loop plus the two SetOnline calls, which are therefore at
    // indexes 3 and 4.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].code, 0x0056C008u);
    EXPECT_EQ(calls[4].code, 0x0056C00Cu);
    EXPECT_EQ(calls[4].capacity, 0u);
}

TEST_F(VolumeQueryTest, LengthNeedsAWholeReply) {
    volume_.On(0x0007405C, Reply{STATUS_SUCCESS, Bytes().U64(0x12345678000).Take()});
    uint64_t length = 0;
    EXPECT_EQ(VolumeQuery::GetLength(Target(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0x12345678000u);

    // Four bytes where eight are needed. The length must keep its old value of 1 instead of taking
    // half a number.
    volume_.On(0x0007405C, Reply{STATUS_SUCCESS, Bytes().U32(7).Take()});
    length = 1;
    EXPECT_EQ(VolumeQuery::GetLength(Target(), &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 1u);
}

TEST_F(VolumeQueryTest, UniqueIdRepliesAreChecked) {
    struct Case {
        const char* what;
        Reply reply;
        NTSTATUS status;
    };
    // The reply is a 16-bit length followed by that many bytes. The three-byte reply is consistent
    // in itself and still refused as too short; the third declares 5 bytes but brings 4; the
    // fourth claims 5000 bytes transferred, more than the 4096 offered.
    const Case cases[] = {
        {"zero length", {STATUS_SUCCESS, Bytes().U16(0).U16(0).Take()}, STATUS_BUFFER_TOO_SMALL},
        {"three bytes", {STATUS_SUCCESS, Bytes().U16(1).Raw("x", 1).Take()}, STATUS_BUFFER_TOO_SMALL},
        {"length past the reply", {STATUS_SUCCESS, Bytes().U16(5).Raw("abcd", 4).Take()}, STATUS_BUFFER_TOO_SMALL},
        {"more than the buffer", {STATUS_SUCCESS, Bytes().U16(4).Raw("abcd", 4).Take(), 5000},
         STATUS_BUFFER_OVERFLOW},
        {"device failure", {STATUS_DEVICE_NOT_READY}, STATUS_DEVICE_NOT_READY},
    };
    for (const Case& c : cases) {
        // Emptied for each case so that the count of one below belongs to this case alone.
        log_.Clear();
        volume_.On(0x004D0000, c.reply);
        OwnedBuffer id;
        EXPECT_EQ(VolumeQuery::GetUniqueId(Target(), &id), c.status) << c.what;
        EXPECT_EQ(id.pointer, nullptr) << c.what;
        char expected[64];
        // The expected text stops before the source line number, which may change with any edit.
        snprintf(expected, sizeof(expected), "[VolumeQuery] Failed to get unique id: 0x%x (:", c.status);
        EXPECT_EQ(log_.Count(expected), 1u) << c.what;
    }

    // The reply is 16 bytes long, but only the 5 declared bytes may become the id; the 9 trailing
    // zeros are ignored.
    volume_.On(0x004D0000, Reply{STATUS_SUCCESS, Bytes().U16(5).Raw("abcde", 5).Zeros(9).Take()});
    OwnedBuffer id;
    ASSERT_EQ(VolumeQuery::GetUniqueId(Target(), &id), STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.Data()), id.length), "abcde");
    EXPECT_EQ(id.offset, 0u);
    EXPECT_EQ(volume_.Calls().back().capacity, 4096u);
    // The id owns a pool block, so it has to be released before the pool is compared.
    id.Reset();
    ExpectNoPoolLeft();
}

// Storage property query answers: {version, size, cache line, cache offset, logical, physical, sector offset}.
Reply AlignmentReply(uint32_t physical, uint32_t logical) {
    // The reply carries the logical size before the physical one, the reverse of the parameter
    // order.
    return {STATUS_SUCCESS, Bytes().U32(28).U32(28).U32(64).U32(0).U32(logical).U32(physical).U32(0).Take()};
}

Reply GeometryReply(uint32_t bytes_per_sector) {
    // Only the last field, the sector size, varies between tests; the rest is filler.
    return {STATUS_SUCCESS, Bytes().U64(100).U32(12).U32(255).U32(63).U32(bytes_per_sector).Take()};
}

Bytes Extents(std::vector<uint32_t> disks) {
    Bytes bytes;
    // An 8-byte head with the count, then 24 bytes per disk: one disk makes 32 bytes, two make 56.
    bytes.U32(static_cast<uint32_t>(disks.size())).U32(0);
    for (uint32_t disk : disks) {
        bytes.U32(disk).U32(0).U64(1 << 20).U64(1 << 30);
    }
    return bytes;
}

// The volume's extents as the volume manager reports them: the count alone when the buffer is too small.
FakeDevice::ControlHandler ExtentsHandler(std::vector<uint32_t> disks) {
    // Captures the list by value because the fake device keeps the handler after this function has
    // returned.
    return [disks](const ControlCall& call) {
        Bytes all = Extents(disks);
        if (call.capacity < all.Size()) {
            return Reply{STATUS_BUFFER_OVERFLOW, Bytes().U32(static_cast<uint32_t>(disks.size())).U32(0).Take()};
        }
        return Reply{STATUS_SUCCESS, all.Take()};
    };
}

TEST_F(VolumeQueryTest, AccessAlignmentComesFromTheVolumeWhenItAnswers) {
    volume_.On(0x002D1400, AlignmentReply(4096, 512));
    uint64_t physical = 0;
    uint64_t logical = 0;
    ASSERT_EQ(VolumeQuery::GetAccessAlignment(Target(), &physical, &logical), STATUS_SUCCESS);
    EXPECT_EQ(physical, 4096u);
    EXPECT_EQ(logical, 512u);
    const ControlCall call = volume_.Calls().back();
    // Pins the exact query bytes, and below them an output buffer just as long as the 28-byte
    // reply.
    EXPECT_EQ(call.input, Bytes().U32(6).U32(0).U32(0).Take());
    EXPECT_EQ(call.capacity, 28u);
}

// Disk 3 answers with 4096 physical and 512 logical, disk 5 gives only a 512-byte sector through
// its geometry. Taking the larger value for each separately yields 4096 and 512.
TEST_F(VolumeQueryTest, AccessAlignmentFallsBackToTheLargestOfTheDisks) {
    FakeDevice first(u"\\Device\\Harddisk3\\DR3");
    first.AddLink(u"\\??\\PhysicalDrive3");
    first.On(0x002D1400, AlignmentReply(4096, 512));
    FakeDevice second(u"\\Device\\Harddisk5\\DR5");
    second.AddLink(u"\\??\\PhysicalDrive5");
    second.On(0x00070000, GeometryReply(512));  // no storage property: the geometry answers
    volume_.On(0x00560000, ExtentsHandler({3, 5}));
    // Taken after the disks are made, so their own blocks are not held against the query.
    MarkPool();

    uint64_t physical = 0;
    uint64_t logical = 0;
    ASSERT_EQ(VolumeQuery::GetAccessAlignment(Target(), &physical, &logical), STATUS_SUCCESS);
    EXPECT_EQ(physical, 4096u);
    EXPECT_EQ(logical, 512u);
    // The volume has no reply set for the property query, and the fake turns such a code down with
    // this status.
    EXPECT_EQ(log_.Count("[VolumeQuery] Failed to query volume access aligment: 0xc0000010. Fallback to querying "
                         "of disk extents"),
              1u);
    // The 1 is the position in the extent list, not the disk number, which is 5.
    EXPECT_EQ(log_.Count("[VolumeQuery] Query of disk extent 1: fallback to querying of drive geometry"), 1u);
    std::vector<ULONG> capacities;
    for (const ControlCall& call : volume_.Calls()) {
        if (call.code == 0x00560000) {
            capacities.push_back(call.capacity);
        }
    }
    // The first try has room for one extent, 8 + 24 = 32 bytes. The overflow reply gives a count
    // of 2, so the second asks with 8 + 2 * 24 = 56.
    EXPECT_EQ(capacities, (std::vector<ULONG>{32, 56}));
    ExpectNoPoolLeft();
}

TEST_F(VolumeQueryTest, DiskExtentsFailures) {
    FakeDevice disk(u"\\Device\\Harddisk0\\DR0");
    disk.AddLink(u"\\??\\PhysicalDrive0");
    MarkPool();
    std::vector<uint8_t> miscounted = Extents({0}).Take();
    // The reply now claims two extents while its 32 bytes hold one.
    miscounted[0] = 2;
    struct Case {
        const char* what;
        FakeDevice::ControlHandler extents;
        Reply geometry;
        NTSTATUS status;
    };
    // The first four cases fail while the extents are read, the last two while a listed disk is
    // asked. The count 0xFFFFFFFF times 24 bytes does not fit in 32 bits, and a handler that still
    // overflows on the second try ends the query instead of starting a third.
    const Case cases[] = {
        {"volume failure", [](const ControlCall&) { return Reply{STATUS_DEVICE_NOT_READY}; }, GeometryReply(512),
         STATUS_DEVICE_NOT_READY},
        {"more extents than sent", [&](const ControlCall&) { return Reply{STATUS_SUCCESS, miscounted}; },
         GeometryReply(512), STATUS_BUFFER_OVERFLOW},
        {"count past any buffer",
         [](const ControlCall&) { return Reply{STATUS_BUFFER_OVERFLOW, Bytes().U32(0xFFFFFFFF).U32(0).Take()}; },
         GeometryReply(512), STATUS_INTEGER_OVERFLOW},
        {"overflow twice",
         [](const ControlCall&) { return Reply{STATUS_BUFFER_OVERFLOW, Bytes().U32(3).U32(0).Take()}; },
         GeometryReply(512), STATUS_BUFFER_OVERFLOW},
        {"disk that is not there", ExtentsHandler({0, 9}), GeometryReply(512), STATUS_OBJECT_NAME_NOT_FOUND},
        {"disk that answers neither query", ExtentsHandler({0}), Reply{kInvalidRequest}, kInvalidRequest},
    };
    for (const Case& c : cases) {
        disk.On(0x00070000, c.geometry);
        volume_.On(0x00560000, c.extents);
        uint64_t physical = 1;
        uint64_t logical = 1;
        EXPECT_EQ(VolumeQuery::GetDiskExtentsAlignment(Target(), &physical, &logical), c.status) << c.what;
    }
    // The log is not cleared between cases, so this is the total: only the four failures in
    // reading the extents write this line.
    EXPECT_EQ(log_.Count("[VolumeQuery] Failed to query volume disk extents: 0x"), 4u);
    ExpectNoPoolLeft();
}

TEST_F(VolumeQueryTest, NoExtentsAnswersZero) {
    volume_.On(0x00560000, ExtentsHandler({}));
    // Starting from 1 shows that the zeros below are really stored by the query.
    uint64_t physical = 1;
    uint64_t logical = 1;
    EXPECT_EQ(VolumeQuery::GetDiskExtentsAlignment(Target(), &physical, &logical), STATUS_SUCCESS);
    EXPECT_EQ(physical, 0u);
    EXPECT_EQ(logical, 0u);
}

TEST_F(VolumeQueryTest, ShortWriteFailsAndReadsReportTheirCount) {
    std::vector<uint8_t> data(4096, 0x5A);
    EXPECT_EQ(VolumeQuery::Write(Target(), 8192, data.data(), 4096), STATUS_SUCCESS);
    // The fake now reports 2048 of the 4096 bytes as transferred. For a write that is an error,
    // while a read succeeds and returns the count.
    volume_.SetTransfer(2048);
    EXPECT_EQ(VolumeQuery::Write(Target(), 8192, data.data(), 4096), MakeNtStatus(0x8000000D));
    uint32_t read = 0;
    EXPECT_EQ(VolumeQuery::Read(Target(), 0, data.data(), 4096, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 2048u);
    // A count larger than the caller's buffer cannot be true, so the read fails.
    volume_.SetTransfer(8192);
    EXPECT_EQ(VolumeQuery::Read(Target(), 0, data.data(), 4096, &read), STATUS_BUFFER_OVERFLOW);
    // The offset 2^63 is one past the largest signed 64-bit value and is refused as a parameter.
    EXPECT_EQ(VolumeQuery::Read(Target(), uint64_t{1} << 63, data.data(), 4096, &read), STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeQueryTest, MountedFileSystemKindFollowsTheDriverName) {
    struct Case {
        std::u16string driver;
        uint8_t kind;
        const char* line;
    };
    // The name is matched without regard to case. ReFSv2 shows that ReFS may be followed by more
    // characters, and Re that a name shorter than that is not read past its end or taken as a
    // match.
    const Case cases[] = {
        {u"", kMountedNone, "[VolumeQuery] Filesystem is not mounted"},
        {u"\\FileSystem\\Raw", kMountedRaw, "[VolumeQuery] RawFS is mounted"},
        {u"\\FILESYSTEM\\RAW", kMountedRaw, "[VolumeQuery] RawFS is mounted"},
        {u"\\FileSystem\\Ntfs", kMountedOther, "[VolumeQuery] Mounted FS driver name: \\FileSystem\\Ntfs"},
        {u"\\FileSystem\\ReFSv2", kMountedRefs, "[VolumeQuery] ReFS is mounted"},
        {u"\\FileSystem\\refs", kMountedRefs, "[VolumeQuery] ReFS is mounted"},
        {u"\\FileSystem\\FAT", kMountedOther, "[VolumeQuery] Mounted FS driver name: \\FileSystem\\FAT"},
        {u"\\FileSystem\\Re", kMountedOther, "[VolumeQuery] Mounted FS driver name: \\FileSystem\\Re"},
    };
    // Called only to create filter_, which the loop uses directly.
    Target();
    for (const Case& c : cases) {
        log_.Clear();
        std::unique_ptr<device_test::FakeFileSystem> file_system;
        if (!c.driver.empty()) {
            // Lives for one pass of the loop, so the next case gets its own file system; with an
            // empty name none is made.
            file_system = std::make_unique<device_test::FakeFileSystem>(c.driver, volume_.Object());
        }
        uint8_t kind = 0xEE;
        EXPECT_EQ(VolumeQuery::GetMountedFileSystem(filter_->Device(), &kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(log_.Count(c.line), 1u) << c.line;
    }
}

TEST_F(VolumeQueryTest, ObjectNameOfADevice) {
    WDFSTRING name = nullptr;
    ASSERT_EQ(VolumeQuery::QueryObjectName(volume_.Object(), &name), STATUS_SUCCESS);
    EXPECT_EQ(Text(name), u"\\Device\\HarddiskVolumeQ1");
    // The string takes pool memory of its own, so it must be gone before the check.
    WdfObjectDelete(name);
    ExpectNoPoolLeft();
}

// A points reply of exactly `size` bytes (when given) listing the links in order, their names at the end.
std::vector<uint8_t> PointsReply(const std::vector<std::u16string>& links, size_t size = 0) {
    size_t names = 0;
    for (const auto& link : links) {
        names += link.size() * sizeof(char16_t);
    }
    // An 8-byte head plus 24 bytes per link. kGuidLink has 48 characters, 96 bytes, so alone it
    // gives 32 + 96 = 128 bytes in total. A given size must be at least that sum, as the
    // subtractions below are unsigned.
    const size_t header = 8 + 24 * links.size();
    const size_t total = size != 0 ? size : header + names;
    Bytes bytes;
    bytes.U32(static_cast<uint32_t>(total)).U32(static_cast<uint32_t>(links.size()));
    // The names sit at the very end. With a size of 5000 and one kGuidLink they start at 4904, and
    // the gap from byte 32 up to there is zero-filled.
    size_t offset = total - names;
    for (const auto& link : links) {
        const auto length = static_cast<uint16_t>(link.size() * sizeof(char16_t));
        // Only the offset and byte length of the link name are set; the two other names of the
        // entry stay empty.
        bytes.U32(static_cast<uint32_t>(offset)).U16(length).U16(0).U32(0).U16(0).U16(0).U32(0).U16(0).U16(0);
        offset += length;
    }
    bytes.Zeros(total - names - header);
    for (const auto& link : links) {
        bytes.Text(link);
    }
    return bytes.Take();
}

class MountManagerTest : public VolumeQueryTest {
protected:
    void SetUp() override {
        VolumeQueryTest::SetUp();
        manager_ = std::make_unique<FakeDevice>(u"\\Device\\MountPointManager");
        // The fake manager has to exist before this, as connecting opens it by name. The id 0xABCD
        // comes back as the [0000abcd] prefix in the log checks.
        ASSERT_EQ(MountManager::Connect(0xABCD, &connection_), STATUS_SUCCESS);
        // Marked again so that the manager and the connection count as already present.
        MarkPool();
    }
    void TearDown() override {
        // The base class took its handle count before the connection was opened, so the connection
        // must be closed before the base class compares.
        MountManager::Close(&connection_);
        manager_.reset();
        VolumeQueryTest::TearDown();
    }

    NTSTATUS Query(const std::string& id, std::u16string* name) {
        WDFSTRING string = nullptr;
        NTSTATUS status = MountManager::QueryVolumeUniqueName(
            &connection_, reinterpret_cast<const uint8_t*>(id.data()), id.size(), &string);
        // On failure name keeps its old value and there is no string to delete.
        if (NT_SUCCESS(status)) {
            *name = Text(string);
            WdfObjectDelete(string);
        }
        return status;
    }

    std::unique_ptr<FakeDevice> manager_;
    MountManagerConnection connection_{};
};

TEST_F(MountManagerTest, QueryCarriesTheIdAndReturnsTheGuidLink) {
    // The drive letter link comes first on purpose: the query has to pass over it and not simply
    // take the first entry.
    manager_->On(0x006D0008, Reply{STATUS_SUCCESS, PointsReply({u"\\DosDevices\\D:", kGuidLink})});
    std::u16string name;
    ASSERT_EQ(Query("volume-id", &name), STATUS_SUCCESS);
    EXPECT_EQ(name, kGuidLink);
    const ControlCall call = manager_->Calls().back();
    // One 24-byte entry in which only the second name is filled: offset 24, length 9. The id
    // therefore follows directly after the entry.
    EXPECT_EQ(call.input, Bytes().U32(0).U16(0).U16(0).U32(24).U16(9).U16(0).U32(0).U16(0).U16(0)
                              .Raw("volume-id", 9).Take());
    EXPECT_EQ(call.capacity, 4096u);
}

TEST_F(MountManagerTest, OnlyVolumeGuidLinksAreTaken) {
    struct Case {
        std::u16string link;
        bool taken;
    };
    // Both prefixes and one trailing backslash are accepted. The refused links each break one
    // thing: the case of the V, an extra character, the missing brace, a dash in the wrong place
    // with the overall length unchanged, and the first character.
    const Case cases[] = {
        {kGuidLink, true},
        {kGuidLink + u"\\", true},
        {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}", true},
        {u"\\??\\volume{01234567-89ab-cdef-0123-456789abcdef}", false},
        {kGuidLink + u"x", false},
        {u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef", false},
        {u"\\??\\Volume{0123456789-ab-cdef-0123-456789abcdef}", false},
        {u"/??\\Volume{01234567-89ab-cdef-0123-456789abcdef}", false},
    };
    for (const Case& c : cases) {
        log_.Clear();
        manager_->On(0x006D0008, Reply{STATUS_SUCCESS, PointsReply({c.link})});
        std::u16string name;
        EXPECT_EQ(Query("id", &name), c.taken ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        if (c.taken) {
            // The link comes back as the manager gave it, including a trailing backslash.
            EXPECT_EQ(name, c.link);
        } else {
            EXPECT_EQ(log_.Count("[0000abcd] [MountManager] Failed to query volume unique name: 0xc0000225 (:"), 1u);
        }
    }
}

TEST_F(MountManagerTest, UnknownIdIsNotFound) {
    // The manager's own error for an unknown id is not passed on; callers get STATUS_NOT_FOUND.
    manager_->On(0x006D0008, Reply{STATUS_INVALID_PARAMETER});
    std::u16string name;
    EXPECT_EQ(Query("nobody", &name), STATUS_NOT_FOUND);
    EXPECT_EQ(log_.Count("[0000abcd] [MountManager] Failed to query volume unique name: 0xc0000225 (:"), 1u);
}

TEST_F(MountManagerTest, BufferGrowsTwiceAtMost) {
    struct Case {
        size_t needed;
        std::vector<ULONG> capacities;
        NTSTATUS status;
    };
    // The buffer doubles and does not jump to the size the reply asks for: 5000 bytes are fetched
    // with 8192. At 20000 even the third buffer of 16384 is too small, and the overflow is
    // returned.
    const Case cases[] = {
        {4096, {4096}, STATUS_SUCCESS},
        {5000, {4096, 8192}, STATUS_SUCCESS},
        {16384, {4096, 8192, 16384}, STATUS_SUCCESS},
        {20000, {4096, 8192, 16384}, STATUS_BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        std::vector<ULONG> capacities;
        // Captures the loop's locals by reference, which holds because the handler is called only
        // by the Query in the same pass and is replaced in the next.
        manager_->On(0x006D0008, [&](const ControlCall& call) {
            capacities.push_back(call.capacity);
            if (call.capacity < c.needed) {
                return Reply{STATUS_BUFFER_OVERFLOW, Bytes().U32(static_cast<uint32_t>(c.needed)).U32(1).Take()};
            }
            return Reply{STATUS_SUCCESS, PointsReply({kGuidLink}, c.needed)};
        });
        std::u16string name;
        EXPECT_EQ(Query("id", &name), c.status) << c.needed;
        EXPECT_EQ(capacities, c.capacities) << c.needed;
    }
    ExpectNoPoolLeft();
}

TEST_F(MountManagerTest, MalformedRepliesAreRejected) {
    std::vector<uint8_t> declared_too_long = PointsReply({kGuidLink});
    // Raises the declared size from 128 to 130 bytes while the reply still has 128.
    declared_too_long[0] += 2;
    std::vector<uint8_t> too_many_points = PointsReply({kGuidLink});
    // Two hundred entries would need 8 + 200 * 24 = 4808 bytes, far more than the reply has.
    too_many_points[4] = 200;
    std::vector<uint8_t> name_outside = PointsReply({kGuidLink});
    // Sets the low two bytes of the name offset, making it 0xFFF0, well past the end of the 128
    // bytes.
    name_outside[8] = 0xF0;
    name_outside[9] = 0xFF;
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"declared size beyond the reply", {STATUS_SUCCESS, declared_too_long}},
        {"more points than bytes", {STATUS_SUCCESS, too_many_points}},
        {"name outside the reply", {STATUS_SUCCESS, name_outside}},
        {"shorter than a header", {STATUS_SUCCESS, Bytes().U32(4).Take()}},
        {"more bytes than the buffer", {STATUS_SUCCESS, PointsReply({kGuidLink}), 5000}},
    };
    for (const Case& c : cases) {
        manager_->On(0x006D0008, c.reply);
        std::u16string name;
        EXPECT_EQ(Query("id", &name), STATUS_BUFFER_OVERFLOW) << c.what;
    }
}

TEST_F(MountManagerTest, OversizedIdIsRefusedBeforeAsking) {
    // 65536 characters, one more than the 16-bit length field of the query can express. The empty
    // call list below shows that it is refused before the manager is asked.
    const std::string id(0x10000, 'i');
    std::u16string name;
    EXPECT_EQ(Query(id, &name), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(manager_->Calls().empty());
}

// Uses the base fixture because MountManagerTest would create the manager that has to be absent
// here.
TEST_F(VolumeQueryTest, ConnectWithoutAMountManagerFails) {
    MountManagerConnection connection{};
    // Not a device name, so the file system refuses it as a path.
    EXPECT_EQ(MountManager::Connect(0x12, &connection), STATUS_OBJECT_NAME_INVALID);
    EXPECT_FALSE(connection.handle.IsValid());
    EXPECT_EQ(log_.Count("[00000012] [MountManager] Failed to connect to \\Device\\MountPointManager: 0xc0000033 (:"),
              1u);
}

}  // namespace
}  // namespace volume_query_test
