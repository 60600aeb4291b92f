// The bitmap checker against the filter host in this process: the default machine's data volume,
// reached through the driver's volume stack, answers from the clusters its image holds data for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async/async-task.h"
#include "host/default-machine.h"
#include "host/disk-file.h"
#include "host/file-system-answers.h"
#include "host/filter-host-test-support.h"
#include "platform/temp-dir-test-util.h"
#include "platform/utf16.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

namespace vyr::win_daemon {
namespace fs_bitmap_host_test {
namespace {

constexpr std::uint64_t kCluster = host::kFsClusterSize;
constexpr std::uint64_t kFirstDataCluster = host::kFsDataAreaOffset / kCluster;  // 256

class FilterHostBitmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        mHost = std::make_unique<host::testing::InProcessFilterHost>(
            host::EnsureDefaultMachine(mRoot.Path().string()), mRoot.Path() / "registry");
        ASSERT_EQ(mHost->Serve(), platform::STATUS_SUCCESS);
        mVolume = mHost->Machine().FindVolumeByDeviceNumber(2);
        ASSERT_NE(mVolume, nullptr);
        ASSERT_EQ(mVolume->fileSystem, "NTFS");
        mClusters = (mVolume->length - host::kFsDataAreaOffset) / kCluster;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        ASSERT_EQ(mVolume->disk->FindData(mVolume->offset + host::kFsDataAreaOffset,
                                          mVolume->offset + mVolume->length, start, end),
                  0);
        if (start != end) {
            GTEST_SKIP() << "the root's file system reports no holes in the volume's image";
        }
    }

    void TearDown() override {
        if (mHost) {
            mHost->Stop();
        }
    }

    // Writes through the filter, as a writer of the volume does.
    void Write(std::uint64_t offset, std::size_t length) {
        std::vector<std::byte> data(length, std::byte{0x3C});
        ASSERT_EQ(mHost->Driver().Volume(*mVolume).Write(offset, data), 0);
    }

    std::u16string VolumePath() const {
        return platform::Utf8ToUtf16("\\\\?\\Volume{" + mVolume->guid.ToString() + "}",
                                     platform::Utf16Mode::Lenient)
            .value_or(u"");
    }

    platform::TempVyrRoot mRoot;
    std::unique_ptr<host::testing::InProcessFilterHost> mHost;
    const host::VolumeModel* mVolume = nullptr;
    std::uint64_t mClusters = 0;
};

TEST_F(FilterHostBitmapTest, WrittenClustersAreAllocatedAndTheRestIsFree) {
    // Volume clusters (from the start of the volume): the first of the data area, two at 356, one
    // sector in the middle of 5256 and the last sector of the volume.
    const std::uint64_t last = kFirstDataCluster + mClusters - 1;
    Write(kFirstDataCluster * kCluster, 512);
    Write(356 * kCluster, 2 * kCluster);
    Write(5256 * kCluster + 2048, 512);
    Write(mVolume->length - 512, 512);

    struct Item {
        std::uint64_t first;
        std::uint64_t count;
        bool allocated;
    };
    const std::vector<Item> items = {
        {0, 4, true},                        // before the data area: not examined
        {kFirstDataCluster, 1, true},        // written
        {kFirstDataCluster + 1, 99, false},  // never written
        {355, 2, true},                      // reaches the first of the pair
        {357, 1, true},                      // the second of the pair
        {358, 4898, false},                  // up to the sector's cluster
        {5256, 1, true},                     // one sector in it
        {5257, last - 5257, false},          // up to the last cluster
        {last, 1, true},                     // the volume's last sector
        {last, 2, true},                     // beyond the end: not examined
    };
    std::vector<guest::UnallocatedCheckNode> nodes(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        nodes[i].item = {i, items[i].first * kCluster, items[i].count * kCluster};
        nodes[i].next = i + 1 < items.size() ? &nodes[i + 1] : nullptr;
    }
    guest::UnallocatedCheckBatch batch{items.size(), nodes.data()};
    auto results = std::make_unique<bool[]>(items.size());

    AsyncFsBitmapUnallocatedCheckers checkers;
    auto checker = checkers.Create(std::make_shared<guest::VolumeSyncVolumeInfo>(
        guest::VolumeSyncVolumeInfo{VolumePath(), "data"}));
    ::vyr::testing::ClearLog();
    RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "check"), [&]() -> AsyncTask<Unit> {
        co_await checker->CheckItems(batch, {results.get(), items.size()});
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(results[i], items[i].allocated)
            << "item " << i << ": clusters " << items[i].first << " + " << items[i].count;
    }
    EXPECT_EQ(::vyr::testing::LogLines(3,
                                       "[data] [VolumeBitmap] Bitmap reader: first data "
                                       "cluster: 256, cluster size: 4096, total clusters: " +
                                           std::to_string(last + 1))
                  .size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(4, "[data] [VolumeBitmap] Retrieving for").size(), 1u);

    // A cluster written since shows in the bitmap that a new checker reads.
    Write(400 * kCluster, 4096);
    auto fresh = checkers.Create(std::make_shared<guest::VolumeSyncVolumeInfo>(
        guest::VolumeSyncVolumeInfo{VolumePath(), "data"}));
    guest::UnallocatedCheckNode node{{99, 400 * kCluster, kCluster}, nullptr};
    guest::UnallocatedCheckBatch one{1, &node};
    bool result = false;
    RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "check"), [&]() -> AsyncTask<Unit> {
        co_await fresh->CheckItems(one, {&result, 1});
    });
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace fs_bitmap_host_test
}  // namespace vyr::win_daemon
