/*
 * Exercises a store file on a simulated volume, first the pure size, geometry and extent
 * arithmetic, then whole stores in a temporary directory. A store is opened, then prepared, which
 * invalidates the old document and maps the file's clusters. A flush goes through the file while
 * it is open, and after CloseFile raw through the cluster map into the volume writer. Raw writes
 * land in the same host file the helpers read back, so they can be checked both as offsets and as
 * file contents. A raw flush needs a successful preparation with no file flush in between, since a
 * file flush drops the map. The fixture compares open handles and pool blocks around each of its
 * tests.
 */
#include "win-filter/persist/store-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win-filter/kshim/object.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/temp-vyr-root.h"
#include "win-filter/log-capture.h"
#include "win-filter/persist/persist-status.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char16_t kVolume[] = u"\\Device\\HarddiskVolume7";
// The two ids show up in different places: this one in the log prefix "[00000051]", the persistent
// one in the file name.
constexpr uint64_t kDeviceId = 0x51;
constexpr uint64_t kPersistentId = 0x1F3A;
constexpr uint64_t kUnit = 512;
constexpr uint64_t kCluster = 4096;
// 1048576 bytes, the 0x100000 of the preparation's log line. Cluster map entries are relative to
// this point, so a raw write's volume offset is this plus the entry.
constexpr uint64_t kDataArea = 2048 * 512;
// 513 clusters of 4096 bytes. The tests that expect 513 mapped clusters depend on this value and
// kCluster together.
constexpr uint64_t kFileSize = 2101248;
constexpr NTSTATUS kDismounted = MakeNtStatus(0xC000026E);

// The seam a store writes raw through: the host's cluster window of the store volume, with a record of the
// offsets written and a switch that plays a lock or dismount arriving after some writes.
struct Volume {
    // Also serves as the write counter that CheckWritable compares with writable_writes, so
    // clearing it restarts the allowance.
    std::vector<uint64_t> offsets;
    size_t writable_writes = SIZE_MAX;  // writes allowed before the volume reports itself dismounted
    bool short_writes = false;

    // Records the offset before writing, so a write that fails is counted too. With short_writes
    // the bytes are still passed on whole and the status is kept; only the reported count is
    // halved, which leaves the store nothing but that count to notice.
    static NTSTATUS Write(void* context, uint64_t offset, const void* bytes, ULONG length, ULONG* written) {
        auto* self = static_cast<Volume*>(context);
        self->offsets.push_back(offset);
        NTSTATUS status = kshim::WriteFsVolume(kVolume, offset, bytes, length, written);
        if (self->short_writes) {
            *written = length / 2;
        }
        return status;
    }
    // Refuses once the recorded writes reach the limit: with a limit of 5 the checks before writes
    // one to five pass and the sixth fails. With 0 the very first check fails.
    static NTSTATUS CheckWritable(void* context) {
        auto* self = static_cast<Volume*>(context);
        return self->offsets.size() < self->writable_writes ? STATUS_SUCCESS : kDismounted;
    }
    // The returned writer holds a plain pointer to this object, so the Volume must outlive any
    // store opened with it. In the fixture it is a member, and the tests destroy their stores
    // before it goes.
    StoreVolumeWriter Writer() { return StoreVolumeWriter{&Volume::Write, &Volume::CheckWritable, this}; }
};

class StoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = root_.Path() / "S" / "ProgramData" / "Kelvo" / "Halvane" / "Filter";
        std::filesystem::create_directories(directory_);
        // 512 bytes by 8 sectors gives the 4096-byte cluster, and sector 2048 gives the data area
        // at 2048 * 512. The last value is the length of a contiguous run, which makes the file's
        // map non-contiguous after every 100 clusters. These must agree with kUnit, kCluster and
        // kDataArea.
        kshim::FsVolumeGeometry geometry{512, 8, 2048, 4096, 100};
        ASSERT_EQ(kshim::AddFsVolume(kVolume, u'S', geometry), STATUS_SUCCESS);
        // Baselines are taken once the directory and volume exist, so TearDown sees only what the
        // test itself left open or allocated. A test that does not destroy its store fails there.
        handles_ = kshim::OpenHandleCount();
        blocks_ = kshim::PoolOutstandingBlocks();
    }
    void TearDown() override {
        kshim::RemoveFsVolume(kVolume);
        EXPECT_EQ(kshim::OpenHandleCount(), handles_);
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks_);
    }

    NTSTATUS OpenStore(SidecarStore** store) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(kVolume);
        return SidecarStore::Open(store, kDeviceId, &name, volume_.Writer(), kPersistentId, kUnit);
    }

    // The name is the persistent id as eight lower-case hex digits: 0x1F3A gives 00001f3a.
    std::filesystem::path FilePath() const { return directory_ / "Device_00001f3a.vyr"; }

    // A file that cannot be opened yields an empty vector rather than an error. Callers that build
    // iterators from an expected length therefore assert the size first.
    Bytes FileBytes() const {
        std::ifstream in(FilePath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Truncates before writing, so the file ends up exactly as long as bytes. Tests also use this
    // to put stale content under a store that is already open or prepared.
    void WriteFileBytes(const Bytes& bytes) const {
        std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A finished sidecar document holding a few entries, rounded to the unit.
    static Bytes Document() {
        // The writer owns the finished bytes, so they are copied out before it goes out of scope.
        // The copy runs to stored, the length rounded to the unit, because Flush takes only
        // rounded lengths.
        SidecarWriter writer;
        EXPECT_EQ(writer.Create(kUnit), STATUS_SUCCESS);
        Bytes dirty(5000, 0x5D);
        EXPECT_EQ(writer.PutDirtyMap(dirty.data(), dirty.size()), STATUS_SUCCESS);
        EXPECT_EQ(writer.PutLastPacketNumber(4242), STATUS_SUCCESS);
        uint64_t length = 0;
        uint64_t stored = 0;
        EXPECT_EQ(writer.Finish(&length, &stored), STATUS_SUCCESS);
        return Bytes(writer.Data(), writer.Data() + stored);
    }

    // Loads straight from the store, which acts as the document's source, and so needs the file
    // open and not prepared again since the flush. The two values match those put in by
    // Document(). A failed assertion here ends only this helper, and the calling test goes on.
    static void ExpectLoads(SidecarStore* store) {
        SidecarDocument document;
        ASSERT_EQ(document.Load(kDeviceId, store), STATUS_SUCCESS);
        uint64_t number = 0;
        EXPECT_EQ(document.GetLastPacketNumber(&number), STATUS_SUCCESS);
        EXPECT_EQ(number, 4242u);
        const uint8_t* dirty = nullptr;
        EXPECT_EQ(document.GetDirtyMap(5000, &dirty), STATUS_SUCCESS);
    }

    kshim::TempVyrRoot root_;
    std::filesystem::path directory_;
    Volume volume_;
    size_t handles_ = 0;
    int64_t blocks_ = 0;
};

TEST(StoreFileSizes, FileSizeClusterCountAndRawFlushPlan) {
    EXPECT_EQ(StoreFileSize(512), 2101248u);
    EXPECT_EQ(StoreFileSize(4096), 2101248u);
    // The size is a whole number of units: 2101248 / 65536 is a little over 32, so it becomes 33
    // units, 33 * 65536 = 2162688. The smaller units above divide 2101248 evenly and leave it as
    // it is.
    EXPECT_EQ(StoreFileSize(65536), 2162688u);
    EXPECT_EQ(StoreFileSize(0), 0u);
    EXPECT_EQ(StoreClusterCount(2101248, 4096), 513u);
    EXPECT_EQ(StoreClusterCount(kSidecarCapacity, 4096), 513u);
    EXPECT_EQ(StoreClusterCount(8192, 4096), 2u);

    struct Case {
        uint64_t length, cluster, mapped;
        NTSTATUS status;
        uint64_t needed, tail;
    };
    // needed is the length divided by the cluster size, rounded up, and tail is the bytes in a
    // partly filled last cluster, 0 when it is full. 10240 / 4096 gives 3 clusters with 10240 -
    // 8192 = 2048 in the last. 2101760 is one 512-byte unit past 513 clusters, so it needs 514 and
    // is refused.
    const Case cases[] = {
        {10240, 4096, 513, STATUS_SUCCESS, 3, 2048},  {8192, 4096, 513, STATUS_SUCCESS, 2, 0},
        {512, 65536, 33, STATUS_SUCCESS, 1, 512},     {2101248, 4096, 513, STATUS_SUCCESS, 513, 0},
        {2101760, 4096, 513, STATUS_STORE_MAP_TOO_SMALL, 0, 0},
        {512, 4096, 0, STATUS_STORE_MAP_TOO_SMALL, 0, 0},  // never prepared
        {512, 0, 513, STATUS_FILE_CLOSED, 0, 0},           // dropped by a file flush
    };
    for (const Case& c : cases) {
        RawFlushPlan plan{};
        ASSERT_EQ(PlanRawFlush(c.length, c.cluster, c.mapped, &plan), c.status) << c.length << " " << c.cluster;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(plan.needed, c.needed) << c.length;
            EXPECT_EQ(plan.mapped, c.mapped) << c.length;
            EXPECT_EQ(plan.tail, c.tail) << c.length;
        }
    }
}

TEST(StoreFileSizes, GeometryFromTheFileSystemIsChecked) {
    struct Case {
        ULONG bytes_per_sector, sectors_per_cluster;
        int64_t file_area;
        NTSTATUS status;
    };
    // Only the first row is valid. 512 * 6 = 3072 is not a power of two. In the last row the
    // 4096-byte cluster is fine and the area is at fault: INT64_MAX / 2048 is 2^52 - 1, which
    // times 4096 is 2^64 - 4096, past the signed 64-bit range.
    const Case cases[] = {
        {512, 8, 2048, STATUS_SUCCESS},
        {512, 0, 2048, STATUS_INTERNAL_ERROR},
        {0, 8, 2048, STATUS_INTERNAL_ERROR},
        {256, 8, 0, STATUS_INTERNAL_ERROR},
        {512, 6, 0, STATUS_INTERNAL_ERROR},
        {0x80000000u, 2, 0, STATUS_INTERNAL_ERROR},  // wraps to 0 in 32 bits
        {512, 8192, 0, STATUS_INTERNAL_ERROR},       // 4 MiB clusters
        {512, 8, -1, STATUS_INTERNAL_ERROR},
        {4096, 1, INT64_MAX / 2048, STATUS_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        FILE_FS_FULL_SIZE_INFORMATION full{};
        full.BytesPerSector = c.bytes_per_sector;
        full.SectorsPerAllocationUnit = c.sectors_per_cluster;
        // 7 can be neither a real cluster size nor a real offset, so a value written on a failing
        // path shows up: a refused geometry must leave cluster as it was.
        uint64_t cluster = 7;
        uint64_t area = 7;
        EXPECT_EQ(StoreGeometry(full, c.file_area, &cluster, &area), c.status)
            << c.bytes_per_sector << " x " << c.sectors_per_cluster << " at " << c.file_area;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(cluster, 4096u);
            EXPECT_EQ(area, 2048u * 512);
        } else {
            EXPECT_EQ(cluster, 7u);
        }
    }
}

TEST(StoreFileSizes, RetrievalPointerRepliesAreChecked) {
    struct Extent {
        int64_t next, lcn;
    };
    struct Case {
        const char* what;
        uint32_t declared;      // extent count in the head
        int64_t starting_vcn;
        std::vector<Extent> extents;
        ULONG cut;              // bytes dropped from the end of the reply
        NTSTATUS status;
    };
    // 2^51 - 1, the largest cluster number whose byte offset still fits a signed 64-bit value:
    // times 4096 it is 2^63 - 4096. Adding the data area offset then overflows, which the "offset
    // overflow" row relies on.
    const int64_t huge = INT64_MAX / 4096;
    // Each reply is read for a file of 4 clusters. An extent runs from the previous next (or the
    // starting VCN) up to its own next, so {2, 10}, {4, 20} puts clusters 0 and 1 at 10 and 11,
    // and 2 and 3 at 20 and 21. A cluster number of -1 marks an unallocated run and has its own
    // status; other negative numbers are plain errors.
    const Case cases[] = {
        {"two runs", 2, 0, {{2, 10}, {4, 20}}, 0, STATUS_SUCCESS},
        {"short head", 0, 0, {}, 8, STATUS_INTERNAL_ERROR},
        {"count past the bytes", 3, 0, {{2, 10}, {4, 20}}, 0, STATUS_INTERNAL_ERROR},
        {"count past the bytes by one byte", 2, 0, {{2, 10}, {4, 20}}, 1, STATUS_INTERNAL_ERROR},
        {"negative start", 1, -1, {{2, 10}}, 0, STATUS_INTERNAL_ERROR},
        {"backwards", 2, 0, {{2, 10}, {1, 20}}, 0, STATUS_INTERNAL_ERROR},
        {"past the clusters", 1, 0, {{5, 10}}, 0, STATUS_INTERNAL_ERROR},
        {"start past the clusters", 1, 4, {{5, 10}}, 0, STATUS_INTERNAL_ERROR},
        {"unallocated", 2, 0, {{2, 10}, {4, -1}}, 0, STATUS_NOT_SUPPORTED},
        {"negative cluster", 1, 0, {{4, -7}}, 0, STATUS_INTERNAL_ERROR},
        {"offset overflow", 1, 0, {{4, huge}}, 0, STATUS_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        // Lays the reply out by hand: the 32-bit count at 0, the starting VCN at 8 and 16-byte
        // extents from 16. Two extents make 48 bytes, so cutting a single byte leaves a count of 2
        // that no longer fits. Extent holds two 64-bit values in the reply's order, so it can be
        // copied as it is.
        Bytes reply(16 + 16 * c.extents.size());
        memcpy(reply.data(), &c.declared, 4);
        memcpy(reply.data() + 8, &c.starting_vcn, 8);
        for (size_t i = 0; i < c.extents.size(); ++i) {
            memcpy(reply.data() + 16 + 16 * i, &c.extents[i], 16);
        }
        uint64_t entries[4] = {~0ull, ~0ull, ~0ull, ~0ull};
        uint64_t next = 99;
        EXPECT_EQ(MapRetrievalPointers(reply.data(), static_cast<ULONG>(reply.size() - c.cut), 4, 4096, kDataArea,
                                       entries, &next),
                  c.status)
            << c.what;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(next, 4u);
            const uint64_t expected[] = {10 * 4096, 11 * 4096, 20 * 4096, 21 * 4096};
            EXPECT_EQ(Bytes(entries, entries + 4), Bytes(expected, expected + 4));
        }
    }
}

TEST_F(StoreFileTest, PrepareSizesAndInvalidatesTheFileAndMapsItsClusters) {
    for (size_t existing : {size_t{100}, size_t{kFileSize}}) {
        SCOPED_TRACE(existing);
        WriteFileBytes(Bytes(existing, 0xAB));
        LogCapture log;
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        EXPECT_TRUE(store->IsFileOpen());
        // Opening builds no map; the clusters are known only after Prepare.
        EXPECT_EQ(store->ClusterCount(), 0u);
        ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);

        Bytes file = FileBytes();
        ASSERT_EQ(file.size(), kFileSize);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + kUnit), Bytes(kUnit, 0));
        // Only the first unit is overwritten in a file that already has the full size, so its old
        // 0xAB bytes remain from offset 512 on. The 100-byte file is extended instead, and the
        // added part reads as zero.
        EXPECT_EQ(file[kUnit], existing > kUnit ? 0xAB : 0);
        // A short file first grows to one unit, the zeroed one that invalidates it.
        EXPECT_EQ(log.Count("Resizing store file 512 -> 2101248"), existing == 100 ? 1u : 0u);
        EXPECT_EQ(log.Count("[00000051] [Sidecar] Store prepared. Data area offset: 0x100000, cluster size: 4096, "
                            "total clusters: 513"),
                  1u);

        // Runs of 100 clusters from cluster 1, a free cluster after each.
        ASSERT_EQ(store->ClusterCount(), 513u);
        EXPECT_EQ(store->DataAreaOffset(), kDataArea);
        // Picks both sides of the first run's end and the last cluster. Index 99 is cluster 100,
        // index 100 skips the free cluster 101 and is 102, and index 512 is 1 + 512 + 5 = 518.
        for (uint64_t i : {0u, 99u, 100u, 512u}) {
            EXPECT_EQ(store->ClusterMap()[i], (1 + i + i / 100) * kCluster) << i;
        }
        SidecarStore::Destroy(store);
        // Both rounds expect the same map counted from cluster 1, so the volume is registered anew
        // with the same geometry. TearDown removes the last registration.
        kshim::RemoveFsVolume(kVolume);
        kshim::FsVolumeGeometry geometry{512, 8, 2048, 4096, 100};
        ASSERT_EQ(kshim::AddFsVolume(kVolume, u'S', geometry), STATUS_SUCCESS);
    }
}

TEST_F(StoreFileTest, DocumentRoundTripsThroughTheFileAndPreparationInvalidatesIt) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    Bytes document = Document();
    // The file is still open, so this flush goes through it and not through the volume writer.
    ASSERT_EQ(store->Flush(document.data(), document.size()), STATUS_SUCCESS);
    ExpectLoads(store);
    Bytes file = FileBytes();
    ASSERT_GE(file.size(), document.size()) << "the store file could not be read back whole";
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(document.size())), document);

    // The next start reads the document, then preparation zeroes it: a crash now leaves nothing to trust.
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    SidecarDocument stale;
    EXPECT_EQ(stale.Load(kDeviceId, store), STATUS_SIDECAR_MALFORMED);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, RawFlushWritesTheClustersInPlanOrderAndReachesTheFileBytes) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    Bytes map(reinterpret_cast<const uint8_t*>(store->ClusterMap()),
              reinterpret_cast<const uint8_t*>(store->ClusterMap() + store->ClusterCount()));
    // Closing the file is what switches Flush to raw writes. The cluster map survives the close,
    // and the expected offsets below are computed from it.
    store->CloseFile();
    EXPECT_FALSE(store->IsFileOpen());
    WriteFileBytes(Bytes(kFileSize, 0xEE));  // what an older document left behind

    Bytes document(10240);
    for (size_t i = 0; i < document.size(); ++i) {
        document[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(store->Flush(document.data(), document.size()), STATUS_SUCCESS);

    // Clusters 3 to 512 zeroed first, then 0, 1 and the partial cluster 2.
    std::vector<uint64_t> expected;
    // 10240 bytes need 3 clusters, so 510 clusters are zeroed and 3 written, 513 writes in all.
    // Zeroing comes first so that an interruption during it has not yet touched the document's own
    // clusters. The first offset is that of index 3: 1048576 + 4 * 4096 = 1064960.
    for (uint64_t i = 3; i < 513; ++i) {
        expected.push_back(kDataArea + store->ClusterMap()[i]);
    }
    for (uint64_t i = 0; i < 3; ++i) {
        expected.push_back(kDataArea + store->ClusterMap()[i]);
    }
    EXPECT_EQ(volume_.offsets, expected);

    Bytes file = FileBytes();
    // The rest of the file must be zero, including the 2048 bytes of cluster 2 after the
    // document's end. No 0xEE from the older content may remain.
    Bytes wanted = document;
    wanted.resize(kFileSize, 0);
    EXPECT_EQ(file, wanted);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, RawFlushedDocumentLoadsAtTheNextOpen) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    store->CloseFile();
    Bytes document = Document();
    ASSERT_EQ(store->Flush(document.data(), document.size()), STATUS_SUCCESS);
    SidecarStore::Destroy(store);

    // A fresh store reads the raw-written document through the file. It is not prepared first,
    // because that would zero the document's first unit.
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    ExpectLoads(store);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, RawFlushIsRefusedWithoutAUsableMap) {
    Bytes document = Document();
    // After a file flush the map is gone; without a preparation there never was one.
    for (bool file_flush_first : {true, false}) {
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        if (file_flush_first) {
            ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
            ASSERT_EQ(store->Flush(document.data(), document.size()), STATUS_SUCCESS);
            EXPECT_EQ(store->ClusterCount(), 0u);
        }
        store->CloseFile();
        // The two states are told apart by status: a dropped map reports a closed file, while a
        // store never prepared has zero clusters mapped and reports a map that is too small.
        // Neither may reach the volume writer.
        EXPECT_EQ(store->Flush(document.data(), document.size()),
                  file_flush_first ? STATUS_FILE_CLOSED : STATUS_STORE_MAP_TOO_SMALL);
        EXPECT_TRUE(volume_.offsets.empty());
        SidecarStore::Destroy(store);
    }
}

TEST_F(StoreFileTest, AFailedRepreparationLeavesNoMapToFlushThrough) {
    // The second preparation zeroes the first unit (or, without memory for it, empties the file) and then
    // fails: the old map may name clusters the file no longer owns, so a raw flush must not use it.
    const Bytes document = Document();
    for (bool empties_the_file : {false, true}) {
        SCOPED_TRACE(empties_the_file);
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
        ASSERT_EQ(store->ClusterCount(), 513u);
        const std::filesystem::path moved = directory_.string() + ".moved";
        // Moving the directory makes the preparation's directory step fail by name, while the
        // store's open handle still reaches the file. It is moved back before the size check, as
        // FilePath() goes through the original path.
        std::filesystem::rename(directory_, moved);
        if (empties_the_file) {
            // Fails the next pool allocation, which is the preparation's zeroed unit, and so
            // forces the fallback that empties the file. Passing 0 afterwards switches the failure
            // off again.
            kshim::PoolFailAllocation(1);
        }
        EXPECT_EQ(store->Prepare(kSidecarCapacity), STATUS_OBJECT_NAME_NOT_FOUND);
        kshim::PoolFailAllocation(0);
        std::filesystem::rename(moved, directory_);
        EXPECT_EQ(std::filesystem::file_size(FilePath()), empties_the_file ? 0u : kFileSize);
        EXPECT_EQ(store->ClusterCount(), 0u);
        EXPECT_EQ(store->ClusterMap(), nullptr);
        store->CloseFile();
        EXPECT_FALSE(NT_SUCCESS(store->Flush(document.data(), document.size())));
        EXPECT_TRUE(volume_.offsets.empty()) << "a raw flush wrote through a stale cluster map";
        SidecarStore::Destroy(store);
    }
}

TEST_F(StoreFileTest, RawFlushStopsWhenTheStoreVolumeIsLockedOrDismounted) {
    Bytes document = Document();
    for (size_t allowed : {size_t{0}, size_t{5}}) {
        SCOPED_TRACE(allowed);
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
        store->CloseFile();
        // The filler contains no zero byte, so each zero counted later was written by the flush.
        // Five allowed writes give 5 * 4096 = 20480 of them.
        Bytes before(kFileSize, 0xEE);
        WriteFileBytes(before);
        // The recorded offsets drive the write allowance, so they are cleared before the limit is
        // set. Otherwise writes from an earlier round would use it up.
        volume_.offsets.clear();
        volume_.writable_writes = allowed;
        LogCapture log;
        EXPECT_EQ(store->Flush(document.data(), document.size()), kDismounted);
        EXPECT_EQ(volume_.offsets.size(), allowed);
        EXPECT_EQ(log.Count("[00000051] [Sidecar] Failed to flush store using raw IO: 0xc000026e"), 1u);
        // Only the zeroing of clusters past the document ran; the document's own clusters stayed untouched.
        Bytes file = FileBytes();
        ASSERT_EQ(file.size(), kFileSize) << "the store file could not be read back whole";
        EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(document.size())),
                  Bytes(document.size(), 0xEE));
        EXPECT_EQ(std::count(file.begin(), file.end(), 0), static_cast<long>(allowed * kCluster));
        SidecarStore::Destroy(store);
        volume_.writable_writes = SIZE_MAX;
    }
}

TEST_F(StoreFileTest, ShortRawWriteFails) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    store->CloseFile();
    volume_.short_writes = true;
    Bytes document = Document();
    // The writer reported success with half the length, so the failure comes from comparing the
    // counts. The flush stops at that write instead of going on to the next cluster.
    EXPECT_EQ(store->Flush(document.data(), document.size()), STATUS_PARTIAL_COPY);
    EXPECT_EQ(volume_.offsets.size(), 1u);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, UnallocatedClusterFailsPreparationAndLeavesNoMap) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    // A first good preparation is needed so that there is an old map for the failing one to drop.
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    ASSERT_EQ(store->ClusterCount(), 513u);
    kshim::SetFsVolumeHoles(kVolume, 200, 10);
    LogCapture log;
    EXPECT_EQ(store->Prepare(kSidecarCapacity), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(log.Count("Failed to get store file cluster map: 0xc00000bb"), 1u);
    EXPECT_EQ(log.Count("Failed to prepare store: 0xc00000bb"), 1u);
    // The file's clusters no longer match the old map: it is not kept for a raw flush.
    EXPECT_EQ(store->ClusterCount(), 0u);
    EXPECT_EQ(store->ClusterMap(), nullptr);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, CompressedDirectoryAndFileAreDecompressed) {
    WriteFileBytes(Bytes(10, 1));
    // FILE_OPEN does not create anything, so the target must exist; that is why the file is
    // written first. With create options of 0 the same call opens either a directory or a file.
    // The paths go through drive letter S, which SetUp assigned to the volume.
    auto compress = [](const char16_t* path) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE handle = nullptr;
        ASSERT_EQ(ZwCreateFile(&handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, nullptr, 0),
                  STATUS_SUCCESS);
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        EXPECT_EQ(ZwFsControlFile(handle, nullptr, nullptr, nullptr, &io, FSCTL_SET_COMPRESSION, &format,
                                  sizeof format, nullptr, 0),
                  STATUS_SUCCESS);
        ZwClose(handle);
    };
    compress(u"S:\\ProgramData\\Kelvo\\Halvane\\Filter");
    compress(u"S:\\ProgramData\\Kelvo\\Halvane\\Filter\\Device_00001f3a.vyr");
    // Compression is looked up by host device and inode, so the answer belongs to the file itself
    // and not to its path.
    auto compressed = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return kshim::FsFileCompressed(info.st_dev, info.st_ino);
    };
    ASSERT_TRUE(compressed(directory_));
    ASSERT_TRUE(compressed(FilePath()));

    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    // Decompression happens in two steps: opening handles the directory, and the file stays
    // compressed until Prepare. On NTFS new files inherit the directory's compression, and a
    // compressed file's clusters do not hold its plain bytes, so a raw flush could not write
    // through them.
    EXPECT_FALSE(compressed(directory_));
    EXPECT_TRUE(compressed(FilePath()));
    ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
    EXPECT_FALSE(compressed(FilePath()));
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, DeleteRemovesAnOpenFileOnly) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    store->CloseFile();
    LogCapture log;
    // Deletion works through the open file, so after CloseFile it fails and the file stays on
    // disk. A successful deletion also leaves the store with no open file.
    EXPECT_EQ(store->Delete(), STATUS_FILE_CLOSED);
    EXPECT_TRUE(std::filesystem::exists(FilePath()));
    EXPECT_EQ(log.Count("Failed to delete store file: 0xc0000128"), 1u);
    SidecarStore::Destroy(store);

    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    EXPECT_EQ(store->Delete(), STATUS_SUCCESS);
    EXPECT_FALSE(store->IsFileOpen());
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
    EXPECT_EQ(log.Count("[00000051] [Sidecar] Deleted store file."), 1u);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, ReadGivesTheFirstBytesAndRefusesSizesBeyondTheFile) {
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    Bytes start(700);
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = static_cast<uint8_t>(i + 3);
    }
    WriteFileBytes(start);
    OwnedBuffer buffer;
    ASSERT_EQ(store->Read(600, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(buffer.length, 600u);
    EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + 600), Bytes(start.begin(), start.begin() + 600));
    buffer.Reset();
    // A declared size the file cannot hold is refused before anything is allocated.
    for (uint64_t n : {uint64_t{0}, kFileSize + 1, uint64_t{1} << 33, UINT64_MAX}) {
        EXPECT_EQ(store->Read(n, &buffer), STATUS_INVALID_PARAMETER) << n;
        EXPECT_EQ(buffer.pointer, nullptr);
    }
    store->CloseFile();
    EXPECT_EQ(store->Read(56, &buffer), STATUS_FILE_CLOSED);
    SidecarStore::Destroy(store);
}

TEST_F(StoreFileTest, OpenFailsCleanly) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(kVolume);
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume8");
    StoreVolumeWriter no_check = volume_.Writer();
    no_check.check_writable = nullptr;
    struct Case {
        const char* what;
        const UNICODE_STRING* volume;
        StoreVolumeWriter writer;
        uint64_t unit;
        NTSTATUS status;
    };
    // 768 is neither a power of two nor a multiple of 512. 1 << 20 is a power of two and is
    // refused for its size alone. The last row's volume was never registered, so its name does not
    // resolve.
    const Case cases[] = {
        {"no writable check", &name, no_check, kUnit, STATUS_INVALID_PARAMETER},
        {"odd unit", &name, volume_.Writer(), 768, STATUS_INVALID_PARAMETER},
        {"huge unit", &name, volume_.Writer(), 1 << 20, STATUS_INVALID_PARAMETER},
        {"unknown volume", &unknown, volume_.Writer(), kUnit, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        // Starts from a non-null value so that the check below proves Open itself clears the
        // pointer on failure.
        SidecarStore* store = reinterpret_cast<SidecarStore*>(1);
        EXPECT_EQ(SidecarStore::Open(&store, kDeviceId, c.volume, c.writer, kPersistentId, c.unit), c.status) << c.what;
        EXPECT_EQ(store, nullptr) << c.what;
    }

    // The directory is never created here.
    std::filesystem::remove_all(directory_);
    LogCapture log;
    SidecarStore* store = nullptr;
    EXPECT_EQ(OpenStore(&store), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(log.Count("[00000051] [Sidecar] Failed to prepare store directory: 0xc0000034"), 1u);
    EXPECT_EQ(log.Count("[00000051] [Sidecar] Failed to open store: 0xc0000034"), 1u);
    EXPECT_FALSE(std::filesystem::exists(directory_));
}

TEST_F(StoreFileTest, APreparationThatFailsAnywhereLeavesNoValidDocumentOnDisk) {
    const Bytes document = Document();
    // Opens without preparing, as a preparation would destroy the document being looked for. The
    // lambda returns a value, so it cannot use ASSERT; it tests for a null store instead and
    // passes even that to Destroy.
    auto loads = [&]() {
        SidecarStore* store = nullptr;
        EXPECT_EQ(OpenStore(&store), STATUS_SUCCESS);
        SidecarDocument loaded;
        const NTSTATUS status = store != nullptr ? loaded.Load(kDeviceId, store) : STATUS_UNSUCCESSFUL;
        SidecarStore::Destroy(store);
        return NT_SUCCESS(status);
    };
    WriteFileBytes(document);
    // Shows that the document does load when nothing has touched it. Without this the failed loads
    // expected below would prove nothing.
    ASSERT_TRUE(loads());
    uint64_t allocations = 0;
    {
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        // Counting starts after the open, so number 1 is the preparation's own first allocation,
        // the same numbering that PoolFailAllocation(k) uses in the loop.
        const uint64_t before = kshim::PoolAllocationCount();
        ASSERT_EQ(store->Prepare(kSidecarCapacity), STATUS_SUCCESS);
        allocations = kshim::PoolAllocationCount() - before;
        SidecarStore::Destroy(store);
    }
    ASSERT_GE(allocations, 3u) << "zeros, directory name, cluster map";
    // Every allocation of a preparation fails in turn, the first one (the zeroed unit) included.
    for (uint64_t k = 1; k <= allocations; ++k) {
        // Each round starts from a valid document again, because the previous preparation
        // destroyed it.
        WriteFileBytes(document);
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        kshim::PoolFailAllocation(k);
        const NTSTATUS status = store->Prepare(kSidecarCapacity);
        // Must be switched off before loads(), which allocates too and would otherwise fail for
        // the wrong reason.
        kshim::PoolFailAllocation(0);
        SidecarStore::Destroy(store);
        // The first allocation is the zeroed unit: without it the file is emptied instead, and the
        // preparation goes on.
        EXPECT_EQ(status, k == 1 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES) << k;
        EXPECT_FALSE(loads()) << "the old document survived a preparation failing at allocation " << k;
    }
    // The store directory gone after the file was opened: the directory step fails.
    WriteFileBytes(document);
    SidecarStore* store = nullptr;
    ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
    const std::filesystem::path moved = directory_.string() + ".moved";
    std::filesystem::rename(directory_, moved);
    EXPECT_EQ(store->Prepare(kSidecarCapacity), STATUS_OBJECT_NAME_NOT_FOUND);
    SidecarStore::Destroy(store);
    std::filesystem::rename(moved, directory_);
    EXPECT_FALSE(loads()) << "the old document survived a failed directory step";
}

TEST_F(StoreFileTest, EachAllocationFailureLeavesNothingAllocated) {
    Bytes document = Document();
    // Open, prepare, file flush, read back, then a raw flush: every pool allocation on the way.
    auto run = [&]() {
        SidecarStore* store = nullptr;
        NTSTATUS status = OpenStore(&store);
        if (NT_SUCCESS(status)) {
            status = store->Prepare(kSidecarCapacity);
        }
        OwnedBuffer buffer;
        if (NT_SUCCESS(status)) {
            status = store->Read(document.size(), &buffer);
        }
        buffer.Reset();
        if (NT_SUCCESS(status)) {
            store->CloseFile();
            status = store->Flush(document.data(), document.size());
        }
        SidecarStore::Destroy(store);
        return status;
    };
    uint64_t before = kshim::PoolAllocationCount();
    {
        SidecarStore* store = nullptr;
        ASSERT_EQ(OpenStore(&store), STATUS_SUCCESS);
        SidecarStore::Destroy(store);
    }
    // The preparation's first allocation, the zeroed unit, has a fallback that needs no memory.
    const uint64_t zeroUnit = kshim::PoolAllocationCount() - before + 1;
    // Taken again so that the trial open above is not counted in run()'s allocations.
    before = kshim::PoolAllocationCount();
    ASSERT_EQ(run(), STATUS_SUCCESS);
    uint64_t allocations = kshim::PoolAllocationCount() - before;
    ASSERT_GE(allocations, 6u);
    for (uint64_t k = 1; k <= allocations; ++k) {
        kshim::PoolFailAllocation(k);
        NTSTATUS status = run();
        kshim::PoolFailAllocation(0);
        EXPECT_EQ(status, k == zeroUnit ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES) << k;
        // Checked in every round, and not just in TearDown, so that a leak is reported with the
        // allocation that caused it.
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks_) << k;
        EXPECT_EQ(kshim::OpenHandleCount(), handles_) << k;
    }
}

}  // namespace
