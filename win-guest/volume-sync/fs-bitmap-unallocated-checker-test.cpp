/*
 * Runs the bitmap checker, its async wrapper and the layout query against a scripted volume, with
 * no real disk behind it. A test describes the volume in a FakeFileSystem and hands it to SetFs;
 * the requests that the code under test then sends reach Answer, which builds each reply from that
 * description. Tests compare the check results, the recorded requests and the captured log lines.
 * The description has to be in place before a checker is built, because construction reads the
 * layout and the volume's end and later checks rely on them.
 */
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "async/async-task.h"
#include "common/exception.h"
#include "filter-api/wire.h"
#include "platform/temp-dir-test-util.h"
#include "platform/volume-management.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/fake-device-test-support.h"

namespace vyr::win_daemon {
namespace fs_bitmap_unallocated_checker_test {
namespace {

using guest::UnallocatedCheckItem;
using win_guest::testing::Failure;
using win_guest::testing::RecordedRequest;
using win_guest::testing::Reply;

// Written without a trailing backslash, as the device path is opened; the volume list in Answer
// adds the backslash to the same name.
constexpr char16_t kVolume[] = u"\\\\?\\Volume{5a5a5a5a-1111-2222-3333-444444444444}";
// The four request codes that Answer serves on the volume. Tests also look them up among the
// recorded requests to prove what was asked and how often.
constexpr std::uint32_t kNtfsData = 0x00090064;
constexpr std::uint32_t kRefsData = 0x000902D8;
constexpr std::uint32_t kBase = 0x00090234;
constexpr std::uint32_t kBitmap = 0x0009006F;
constexpr std::uint64_t kCluster = 4096;

// Stores the value in the host's byte order. Nothing is resized or checked, so the buffer must
// already hold at least `at` + 8 bytes.
void Put64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The file system of one scripted NTFS volume: its layout, its size and the clusters in use (as the
// file system numbers them, from the data area).
struct FakeFileSystem {
    std::uint32_t bytesPerSector = 512;
    std::uint32_t clusterSize = kCluster;
    // Distance from the volume's start to the data area, in sectors of bytesPerSector: 64 sectors
    // of 512 bytes are 32768 bytes, which is 8 clusters of 4096.
    std::uint64_t baseSectors = 0;
    // Counted from the data area, not from the volume's start. With 8 clusters before the data
    // area and 1000 here, the volume ends at cluster 1008.
    std::uint64_t totalClusters = 300000;
    std::set<std::uint64_t> used;
    // Used as a divisor for each bitmap request, so it must not be 0. With 8, a request for
    // cluster 70003 is answered from 70000.
    std::uint64_t roundedStartsBy = 8;  // the file system rounds the starting cluster down to this
    std::u16string name = u"NTFS";
    // Values below 96 cut the reply's tail off, which lets a test send an incomplete one.
    std::size_t volumeDataSize = 96;  // of the NTFS reply
    bool baseAnswered = true;
};

// A batch of items and the result span it is checked into.
struct Batch {
    // A resultSize of 0 stands for one result per item; another value makes the span shorter or
    // longer than the batch. The results start as false, so a true read back afterwards was
    // written by the checker or set by the test.
    explicit Batch(const std::vector<UnallocatedCheckItem>& items, std::size_t resultSize = 0)
        : nodes(items.size()),
          resultCount(resultSize == 0 ? items.size() : resultSize),
          results(std::make_unique<bool[]>(resultCount)) {
        // The node vector has its full size before the loop starts, so the addresses stored in
        // `next` stay valid. Each node links to its successor and the last one ends the list with
        // null.
        for (std::size_t i = 0; i < items.size(); ++i) {
            nodes[i].item = items[i];
            nodes[i].next = i + 1 < items.size() ? &nodes[i + 1] : nullptr;
        }
        batch.count = items.size();
        batch.first = nodes.empty() ? nullptr : nodes.data();
    }
    std::span<bool> Span() { return {results.get(), resultCount}; }
    std::vector<bool> Results() const {
        return std::vector<bool>(results.get(), results.get() + resultCount);
    }

    // The batch and the nodes' own links point into this vector, so it must not grow or shrink
    // after construction.
    std::vector<guest::UnallocatedCheckNode> nodes;
    // Declared ahead of `results` on purpose: members are initialized in declaration order, and
    // the array's length is read from here.
    std::size_t resultCount;
    std::unique_ptr<bool[]> results;
    guest::UnallocatedCheckBatch batch;
};

// Builds an item from volume clusters, numbered from the start of the volume. It uses the fixed
// 4096-byte cluster whatever clusterSize the scripted file system reports: 65537 clusters become a
// size of 268439552 bytes.
UnallocatedCheckItem Clusters(std::uint64_t first, std::uint64_t count, std::uint64_t id = 1) {
    return {id, first * kCluster, count * kCluster};
}

class FsBitmapCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::vyr::testing::ClearLog();
        devices_.OnRequest([this](const RecordedRequest& r, auto&) { return Answer(r); });
    }

    platform::DeviceReply Answer(const RecordedRequest& r) {
        // SetFs takes the same mutex, so a reply is composed from one whole description and never
        // from a half-replaced one.
        std::lock_guard lock(mutex_);
        // The volume list is where the file system's name is reported. The layout query sends
        // different requests for NTFS and ReFS, so changing the name in the description changes
        // which cases below are reached.
        if (r.path == platform::kVolumeManagerDevicePath &&
            r.code == platform::kIoctlVolumeManagerList) {
            platform::VolumeEntry entry;
            entry.volumeName = std::u16string(kVolume) + u"\\";
            entry.deviceName = u"\\Device\\HarddiskVolume5";
            entry.fileSystem = fs_.name;
            return Reply(platform::EncodeVolumeList(std::vector{entry}));
        }
        if (r.path != kVolume) {
            return Failure(platform::STATUS_OBJECT_NAME_NOT_FOUND);
        }
        switch (r.code) {
            case kNtfsData: {
                std::vector<std::uint8_t> data(96);
                Put64(data, 16, fs_.totalClusters);
                Put32(data, 40, fs_.bytesPerSector);
                Put32(data, 44, fs_.clusterSize);
                // Cutting comes after the fields are filled in. A 95-byte reply therefore still
                // carries correct cluster and sector sizes, and its length alone makes it
                // incomplete.
                data.resize(fs_.volumeDataSize);
                return Reply(data);
            }
            case kRefsData: {
                // The sector and cluster sizes sit at other offsets than in the NTFS reply, and no
                // cluster count is filled in here.
                std::vector<std::uint8_t> data(152);
                Put32(data, 56, fs_.bytesPerSector);
                Put32(data, 60, fs_.clusterSize);
                return Reply(data);
            }
            case kBase: {
                if (!fs_.baseAnswered) {
                    return Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
                }
                // The reply is a count of sectors, not bytes or clusters, so the reader has to
                // multiply it by the sector size.
                std::vector<std::uint8_t> base(8);
                Put64(base, 0, fs_.baseSectors);
                return Reply(base);
            }
            case kBitmap: {
                std::uint64_t lcn = 0;
                std::memcpy(&lcn, r.input.data(), 8);
                // A start at or past the end is an error rather than an empty bitmap: with 300000
                // clusters, 299999 is the last start that gets an answer.
                if (r.input.size() != 8 || lcn >= fs_.totalClusters) {
                    return Failure(platform::STATUS_INVALID_PARAMETER);
                }
                // The reply may begin before the cluster asked for. Its first field gives the real
                // start, and bit positions have to be counted from that.
                lcn -= lcn % fs_.roundedStartsBy;
                // Clusters from the rounded start to the end of the file system, even when the
                // bitmap in the reply is shorter. Start plus size therefore gives the file
                // system's end from any reply.
                const std::uint64_t size = fs_.totalClusters - lcn;
                // The first 16 bytes hold start and size, and the rest is bitmap. A capacity of 24
                // leaves 8 bytes, or 64 clusters; a capacity of 8336 leaves 8320 bytes, or 66560
                // clusters.
                const std::uint64_t room = std::min<std::uint64_t>((size + 7) / 8, r.capacity - 16);
                std::vector<std::uint8_t> out(16 + room);
                Put64(out, 0, lcn);
                Put64(out, 8, size);
                for (const std::uint64_t u : fs_.used) {
                    if (u >= lcn && u - lcn < room * 8) {
                        // One bit per cluster, lowest bit first. For a reply that starts at 0,
                        // cluster 3 sets 0x08 in byte 16, and cluster 9 sets 0x02 in byte 17.
                        out[16 + (u - lcn) / 8] |= static_cast<std::uint8_t>(1u << ((u - lcn) % 8));
                    }
                }
                // The overflow status comes with valid data and means that the bitmap goes on past
                // the reply. On the default volume a window read from cluster 0 gets it, since
                // 66560 is less than 300000, so a reader must not take it for a failure.
                return Reply(out, room * 8 < size ? platform::STATUS_BUFFER_OVERFLOW
                                                  : platform::STATUS_SUCCESS);
            }
            default:
                return Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    // The starting clusters of the bitmap requests sent since `from` requests were recorded.
    std::vector<std::uint64_t> BitmapStarts(std::size_t from = 0) const {
        std::vector<std::uint64_t> starts;
        const auto requests = devices_.RequestsOf(kBitmap);
        for (std::size_t i = from; i < requests.size(); ++i) {
            // Taken from the request, so this is the start as asked for, before the rounding in
            // Answer, and in the file system's numbering.
            starts.push_back(filter_api::LoadU64(requests[i].input.data()));
        }
        return starts;
    }
    std::size_t BitmapRequests() const { return devices_.RequestsOf(kBitmap).size(); }

    // Replaces the whole description at once. It affects later replies only; a checker that is
    // already built keeps the layout it has read.
    void SetFs(const FakeFileSystem& fs) {
        std::lock_guard lock(mutex_);
        fs_ = fs;
    }

    platform::TempVyrRoot root_;
    win_guest::testing::FakeDevices devices_{platform::DefaultDeviceSocketPath()};
    // Guards fs_, which the test changes and the request handler reads.
    std::mutex mutex_;
    FakeFileSystem fs_;
};

TEST_F(FsBitmapCheckerTest, ConstructionLearnsTheLayoutAndTheVolumeEnd) {
    FakeFileSystem fs;
    fs.baseSectors = 64;  // 32 KiB: 8 clusters before the data area
    fs.totalClusters = 1000;
    SetFs(fs);
    FsBitmapUnallocatedChecker checker("vol", kVolume);
    EXPECT_EQ(checker.FirstDataCluster(), 8u);
    EXPECT_EQ(checker.VolumeEnd(), 1008u);
    EXPECT_EQ(::vyr::testing::LogLines(3,
                                       "[vol] [VolumeBitmap] Bitmap reader: first data cluster: 8, "
                                       "cluster size: 4096, total clusters: 1008")
                  .size(),
              1u);
    // A single request from cluster 0 is enough to find the end. Its 24 bytes hold the 16-byte
    // header and 8 bytes of bitmap; the size field says 1000, and the 8 clusters before the data
    // area bring the end to 1008.
    const auto probes = devices_.RequestsOf(kBitmap);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].input, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(probes[0].capacity, 24u);
}

// Calls the layout query directly, without a checker. The offset is the base times the sector
// size: 64 * 512 = 32768 for NTFS and 2 * 4096 = 8192 for ReFS.
TEST_F(FsBitmapCheckerTest, LayoutAsEachFileSystemDescribesIt) {
    struct Case {
        const char* what;
        FakeFileSystem fs;
        std::uint64_t dataAreaOffset;
        std::uint64_t clusterSize;
        std::vector<std::string> failure;  // the chain's texts, outermost first
        std::vector<std::uint32_t> codes;  // the requests sent to the volume
    };
    std::vector<Case> cases;
    FakeFileSystem ntfs;
    ntfs.baseSectors = 64;
    cases.push_back({"NTFS", ntfs, 32768, 4096, {}, {kNtfsData, kBase}});
    // An offset of 8192 is no multiple of the 65536-byte cluster, and the query still returns it.
    // Alignment is judged when a checker is built, as the next test shows.
    FakeFileSystem refs;
    refs.name = u"ReFS";
    refs.bytesPerSector = 4096;
    refs.clusterSize = 65536;
    refs.baseSectors = 2;
    cases.push_back({"ReFS", refs, 8192, 65536, {}, {kRefsData, kBase}});
    FakeFileSystem shortData;
    shortData.volumeDataSize = 95;
    cases.push_back({"NTFS reply of 95 bytes",
                     shortData,
                     0,
                     0,
                     {"Failed to retrieve volume cluster size. ", "Incomplete operation result."},
                     {kNtfsData}});
    FakeFileSystem noBase;
    noBase.baseAnswered = false;
    cases.push_back({"no base",
                     noBase,
                     0,
                     0,
                     {"Failed to retrieve volume cluster size. ",
                      "Failed to retrieve filesystem logical cluster number.",
                      "Failed to send IOCTL request 'FSCTL_GET_RETRIEVAL_POINTER_BASE' (code "
                      "0x90234). Incorrect function.. (system:-2147024895)"},
                     {kNtfsData, kBase}});
    // The list of codes is empty because nothing is sent to the volume itself; the name from the
    // volume list already decides the outcome.
    FakeFileSystem fat;
    fat.name = u"FAT32";
    cases.push_back({"FAT32 asks the native size query, which this system does not serve",
                     fat,
                     0,
                     0,
                     {"Failed to retrieve volume cluster size. ",
                      "Failed to get procedure address: NtQueryVolumeInformationFile (ntdll). The "
                      "specified procedure could not be found.. (system:-2147024769)"},
                     {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetFs(c.fs);
        const std::size_t before = devices_.Requests().size();
        // Stays empty when the query succeeds, so comparing it with `failure` catches both an
        // unexpected error and a missing one. The zero offsets and sizes of the failing cases are
        // not compared, since the exception leaves the block first.
        ExceptionInfo info;
        try {
            const win_guest::FsLayoutInfo layout = win_guest::DeviceGetFsLayout(kVolume);
            EXPECT_EQ(layout.dataAreaOffset, c.dataAreaOffset);
            EXPECT_EQ(layout.clusterSize, c.clusterSize);
        } catch (...) {
            CollectExceptionMessages(std::current_exception(), info);
        }
        EXPECT_EQ(info.msg, c.failure);
        std::vector<std::uint32_t> codes;
        const auto requests = devices_.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            // Requests to the volume manager are recorded too, and are left out here so that the
            // codes show the volume's own traffic.
            if (requests[i].path == kVolume) {
                codes.push_back(requests[i].code);
            }
        }
        EXPECT_EQ(codes, c.codes);
    }
}

TEST_F(FsBitmapCheckerTest, ConstructionRefusesLayoutsNoBitmapServes) {
    struct Case {
        const char* what;
        std::uint32_t clusterSize;
        std::uint64_t baseSectors;
        std::string failure;
    };
    // Each case is meant to trip one check. A base of 1 sector is 512 bytes, which is no multiple
    // of 4096; a base of 6 sectors is 3072 bytes, exactly one cluster of 3072, so alignment passes
    // and the power-of-two rule is what fails.
    const std::vector<Case> cases = {
        {"cluster size 0", 0, 0, "Failed to read bitmap: invalid system cluster size."},
        {"misaligned data area", 4096, 1,
         "Failed to read bitmap: data area start offset is not aligned to cluster size."},
        {"not a power of two", 3072, 6,
         "Failed to read bitmap: invalid file system cluster size. Cluster size 3072 is not a "
         "power of two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem fs;
        fs.clusterSize = c.clusterSize;
        fs.baseSectors = c.baseSectors;
        SetFs(fs);
        const std::size_t before = BitmapRequests();
        try {
            FsBitmapUnallocatedChecker checker("vol", kVolume);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.failure);
        }
        // A refused layout must stop construction before the probe for the volume's end is sent.
        EXPECT_EQ(BitmapRequests(), before) << "the bitmap was asked for";
    }
}

// One batch on a fresh checker: results, the bitmap requests it sends and a line it logs.
TEST_F(FsBitmapCheckerTest, ItemsOfOneBatch) {
    struct Case {
        const char* what;
        std::uint64_t baseSectors;
        // Offsets count from the volume's start, while the clusters in use count from the data
        // area. With a base of 64 sectors, volume cluster 9 is file-system cluster 1 (in use), 10
        // is 2 (free) and 11 is 3 (in use).
        std::vector<UnallocatedCheckItem> items;
        // True means allocated, and it is also the answer for an item that could not be examined.
        // An item counts as allocated if one of its clusters is: offset 4095 with size 2 touches
        // clusters 0 and 1, and 1 is in use.
        std::vector<bool> results;
        // The order matters: items at 70003 and 3 are asked for as 3, then 70003, whatever their
        // order in the batch. Items at 65000, 2 and 3 share one request from 2, because 65000 lies
        // within 65536 clusters of it.
        std::vector<std::uint64_t> starts;  // of the requests the batch sent
        int level = 0;
        std::string line;  // logged once, when not empty
    };
    // In use (file-system numbering): 1, 3, 70001, 200000.
    const std::vector<Case> cases = {
        {"offset 8192 size 4096 is cluster 2",
         0,
         {{7, 8192, 4096}},
         {false},
         {2},
         4,
         "[vol] [VolumeBitmap] Checked item id: 7, offset: 0x2000, size: 4096, allocated: 0"},
        {"offset 4096 size 4096 is cluster 1",
         0,
         {{7, 4096, 4096}},
         {true},
         {1},
         4,
         "[vol] [VolumeBitmap] Checked item id: 7, offset: 0x1000, size: 4096, allocated: 1"},
        {"a byte on each side of a boundary tests both clusters",
         0,
         {{1, 4095, 2}, {2, 8191, 2}, {3, 12287, 2}, {4, 20479, 2}},
         {true, true, true, false},
         {0}},
        {"65536 clusters are examined", 0, {Clusters(1000, 65536)}, {false}, {1000}},
        {"65537 clusters are too many",
         0,
         {Clusters(1000, 65537, 9)},
         {true},
         {},
         2,
         "[vol] [VolumeBitmap] Skipping item id: 9, offset: 0x3e8000, size: 268439552 because "
         "it's too large to be checked;"},
        {"items 70000 clusters apart take two requests",
         0,
         {Clusters(70003, 1, 1), Clusters(3, 1, 2)},
         {false, true},
         {3, 70003}},
        {"items within one span take one",
         0,
         {Clusters(65000, 1, 1), Clusters(2, 1, 2), Clusters(3, 1, 3)},
         {false, false, true},
         {2}},
        {"an item past the end stays allocated",
         0,
         {Clusters(299999, 2, 4)},
         {true},
         {299999},
         4,
         "[vol] [VolumeBitmap] Skipping item id: 4, offset: 0x493df000, size: 8192: couldn't "
         "obtain fs bitmap information"},
        {"an item at the file system's end asks for nothing and stays allocated",
         0,
         {Clusters(300000, 1, 4)},
         {true},
         {},
         4,
         "[vol] [VolumeBitmap] Skipping item id: 4, offset: 0x493e0000, size: 4096: couldn't "
         "obtain fs bitmap information"},
        {"items past the end after one inside it",
         0,
         {Clusters(300100, 2, 1), Clusters(199990, 1, 2), {3, 300000 * kCluster, 0}},
         {true, false, true},
         {199990}},
        {"size 0 on a boundary is free", 0, {{5, 3 * kCluster, 0}}, {false}, {3}},
        {"volume clusters are mapped past the data area",
         64,
         {Clusters(9, 1, 1), Clusters(10, 1, 2), Clusters(11, 1, 3)},
         {true, false, true},
         {1}},
        {"before the data area",
         64,
         {Clusters(7, 2, 6)},
         {true},
         {},
         4,
         "[vol] [VolumeBitmap] Skipping item id: 6, offset: 0x7000, size: 8192, because it starts "
         "before the data area"},
        {"an offset and size that wrap",
         0,
         {{8, ~std::uint64_t{0} - 10, 100}},
         {true},
         {},
         2,
         "because it's too large to be checked;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem fs;
        fs.baseSectors = c.baseSectors;
        fs.used = {1, 3, 70001, 200000};
        SetFs(fs);
        FsBitmapUnallocatedChecker checker("vol", kVolume);
        ::vyr::testing::ClearLog();
        // Counted after construction, so that the probe is not taken for a request of the batch.
        const std::size_t before = BitmapRequests();
        Batch batch(c.items);
        checker.CheckItems(batch.batch, batch.Span());
        EXPECT_EQ(batch.Results(), c.results);
        EXPECT_EQ(BitmapStarts(before), c.starts);
        const auto requests = devices_.RequestsOf(kBitmap);
        for (std::size_t i = before; i < requests.size(); ++i) {
            // Room for the header, for 65536 clusters at one bit each, and for 128 bytes more. The
            // spare bytes matter when the file system rounds the start down: the clusters added in
            // front would otherwise push the last ones out of the reply.
            EXPECT_EQ(requests[i].capacity, 16u + 65536 / 8 + 128);
        }
        if (!c.line.empty()) {
            EXPECT_EQ(::vyr::testing::LogLines(c.level, c.line).size(), 1u);
        }
    }
}

// The first batch reads a window from cluster 2, which the file system rounds to 0. It reaches
// past cluster 60004, so the second batch needs no request.
TEST_F(FsBitmapCheckerTest, ABatchInsideTheLastWindowIsAnsweredFromTheCache) {
    FakeFileSystem fs;
    fs.used = {3};
    SetFs(fs);
    FsBitmapUnallocatedChecker checker("vol", kVolume);
    Batch first({Clusters(2, 1, 1)});
    checker.CheckItems(first.batch, first.Span());
    const std::size_t before = BitmapRequests();
    ::vyr::testing::ClearLog();

    Batch second({Clusters(3, 1, 2), Clusters(60000, 5, 3)});
    checker.CheckItems(second.batch, second.Span());
    EXPECT_EQ(second.Results(), (std::vector<bool>{true, false}));
    EXPECT_EQ(BitmapRequests(), before) << "a request was sent for cached clusters";
    EXPECT_EQ(::vyr::testing::LogLines(
                  4,
                  "[vol] [VolumeBitmap] Found item id: 2, offset: 0x3000, size: 4096 in cache, "
                  "allocated: 1")
                  .size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(4, "in cache, allocated: 0").size(), 1u);

    // Outside the window: one new request, which replaces the cache.
    Batch third({Clusters(200000, 1, 4)});
    checker.CheckItems(third.batch, third.Span());
    // `before` can be reused here because the second batch sent nothing.
    EXPECT_EQ(BitmapStarts(before), (std::vector<std::uint64_t>{200000}));
}

TEST_F(FsBitmapCheckerTest, TheResultSpanMustHoldTheBatch) {
    FakeFileSystem fs;
    fs.used = {1};
    SetFs(fs);
    FsBitmapUnallocatedChecker checker("vol", kVolume);
    const std::size_t before = BitmapRequests();

    // Three items with room for two results. The size check has to come before the first write, so
    // both entries must still be false afterwards.
    Batch shorter({Clusters(1, 1), Clusters(2, 1), Clusters(3, 1)}, 2);
    shorter.results[0] = false;
    shorter.results[1] = false;
    try {
        checker.CheckItems(shorter.batch, shorter.Span());
        ADD_FAILURE() << "checked";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read bitmap: request and result sizes mismatch.");
    }
    EXPECT_EQ(shorter.Results(), (std::vector<bool>{false, false}));
    EXPECT_EQ(BitmapRequests(), before);

    Batch longer({Clusters(1, 1), Clusters(2, 1)}, 4);
    // The entries beyond the batch get different values, so that a checker writing either true or
    // false over the whole span would be noticed.
    longer.results[2] = false;
    longer.results[3] = true;
    checker.CheckItems(longer.batch, longer.Span());
    EXPECT_EQ(longer.Results(), (std::vector<bool>{true, false, false, true}));
}

// The end learned at construction is compared with the end that each reply implies. Volume cluster
// 100 is 92 for the file system, rounded down to 88; the reply gives 300012 clusters from there,
// and 8 + 88 + 300012 = 300108 against the expected 300008.
TEST_F(FsBitmapCheckerTest, AVolumeThatChangedSizeFailsEveryRead) {
    FakeFileSystem fs;
    fs.baseSectors = 64;
    SetFs(fs);
    FsBitmapUnallocatedChecker checker("vol", kVolume);
    fs.totalClusters += 100;
    SetFs(fs);
    // The second round shows that a failed read neither updates the expected end nor leaves a
    // window behind that would answer from the cache.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Batch batch({Clusters(100, 1)});
        // Set to false first, so that the true found after the exception proves that the checker
        // marks items as allocated before it reads. A caller that ignores the failure then sees no
        // cluster as free.
        batch.results[0] = false;
        try {
            checker.CheckItems(batch.batch, batch.Span());
            ADD_FAILURE() << "checked";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(),
                         "Failed to read bitmap: invalid volume geometry. Expected: 300008. "
                         "Received: 300108");
        }
        EXPECT_EQ(batch.Results(), std::vector<bool>{true});
    }
}

TEST_F(FsBitmapCheckerTest, ShortBitmapRepliesFail) {
    FsBitmapUnallocatedChecker checker("vol", kVolume);
    // Replaced after construction, so the layout is already known and the bitmap is what this
    // handler has to answer. The 15 bytes are one short of the start and size fields, and the
    // overflow status on its own would be acceptable.
    devices_.OnRequest([](const RecordedRequest& r, auto&) {
        return r.code == kBitmap
                   ? Reply(std::vector<std::uint8_t>(15), platform::STATUS_BUFFER_OVERFLOW)
                   : Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
    });
    Batch batch({Clusters(100, 1)});
    EXPECT_THROW(
        {
            try {
                checker.CheckItems(batch.batch, batch.Span());
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Failed to read bitmap: incomplete FSCTL response.");
                // Thrown on so that the outer check sees it; without this the test could not tell
                // a failure from a check that returned normally.
                throw;
            }
        },
        std::exception);
    // The construction's probe needs 24 bytes.
    devices_.OnRequest([this](const RecordedRequest& r, auto&) {
        if (r.code == kBitmap) {
            // One byte short of the 16-byte header plus 8 bytes of bitmap. Other requests still go
            // to Answer, because construction has to get past the layout before it sends the
            // probe.
            return Reply(std::vector<std::uint8_t>(23), platform::STATUS_BUFFER_OVERFLOW);
        }
        return Answer(r);
    });
    try {
        FsBitmapUnallocatedChecker probed("vol", kVolume);
        ADD_FAILURE() << "built on a 23-byte probe";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read bitmap: incomplete FSCTL response.");
    }
}

TEST_F(FsBitmapCheckerTest, TheAsyncCheckerRetriesAFailedBuildAndThenKeepsIt) {
    FakeFileSystem fs;
    fs.baseSectors = 1;  // 512 bytes: not a whole cluster
    fs.used = {5};
    SetFs(fs);
    AsyncFsBitmapUnallocatedCheckers checkers;
    auto volume = std::make_shared<guest::VolumeSyncVolumeInfo>();
    volume->devicePath = kVolume;
    volume->logName = "vol";
    std::unique_ptr<guest::IVolumeSyncUnallocatedChecker> checker = checkers.Create(volume);
    // Creating the async checker sends nothing; the volume is first contacted when items are
    // checked.
    EXPECT_TRUE(devices_.Requests().empty()) << "Create opened the volume";

    // The task borrows the batch and the checker by reference. That holds because RunTaskAndWait
    // returns only after the task has finished.
    const auto check = [&](Batch& batch) {
        RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "check"),
                       [&]() -> AsyncTask<Unit> {
                           co_await checker->CheckItems(batch.batch, batch.Span());
                           co_return;
                       });
    };
    Batch batch({Clusters(5, 1, 1), Clusters(6, 1, 2)});
    try {
        check(batch);
        ADD_FAILURE() << "checked";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to read bitmap: data area start offset is not aligned to cluster "
                     "size.");
    }

    // The same checker object is used again, so success here means that the failed build was not
    // remembered.
    fs.baseSectors = 0;
    SetFs(fs);
    check(batch);
    EXPECT_EQ(batch.Results(), (std::vector<bool>{true, false}));
    const std::size_t layouts = devices_.RequestsOf(kNtfsData).size();
    // One layout request from the failed build and one from the successful one.
    EXPECT_EQ(layouts, 2u);

    // Built once: a later layout change is not seen.
    fs.baseSectors = 1;
    SetFs(fs);
    Batch again({Clusters(5, 1, 1)});
    check(again);
    EXPECT_EQ(again.Results(), std::vector<bool>{true});
    EXPECT_EQ(devices_.RequestsOf(kNtfsData).size(), layouts);
}

TEST_F(FsBitmapCheckerTest, CheckingOutsideATaskFails) {
    AsyncFsBitmapUnallocatedChecker checker(
        std::make_shared<guest::VolumeSyncVolumeInfo>(guest::VolumeSyncVolumeInfo{kVolume, "vol"}));
    Batch batch({Clusters(5, 1)});
    try {
        // The exception comes from the call itself, before a task is returned, so there is nothing
        // to await. The missing context is noticed before the volume is contacted.
        auto task = checker.CheckItems(batch.batch, batch.Span());
        ADD_FAILURE() << "a task was made";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An unexpected error occurred: no task context found");
    }
    EXPECT_TRUE(devices_.Requests().empty());
}

}  // namespace
}  // namespace fs_bitmap_unallocated_checker_test
}  // namespace vyr::win_daemon
