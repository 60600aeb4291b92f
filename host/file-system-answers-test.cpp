/*
 * Checks the NTFS-style answers of a volume against an image whose used clusters are known in
 * advance. SetUp creates a GPT image with an NTFS and a RAW volume, makes sure that the temporary
 * directory's file system reports holes, and writes into the clusters listed in used_. The tests
 * then send control codes through Ask, which checks size rules common to the replies, and compare
 * counts and bitmap bits with used_. A change to the writes in SetUp therefore needs the same
 * change in used_.
 */
#include "host/file-system-answers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "host/byte-order.h"
#include "host/gpt-image.h"
#include "host/storage-answers.h"
#include "host/test-support.h"

namespace vyr::host {
namespace {

using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;
// Must match the first sector of partition 1 in SetUp.
constexpr uint64_t kVolumeStart = 2048 * 512;
constexpr uint64_t kClusters = (8 * kMiB - kFsDataAreaOffset) / kFsClusterSize;  // 1792

// The input of a bitmap request: the starting cluster as eight little-endian bytes, signed so that
// a case can pass a negative one.
std::vector<uint8_t> Start(int64_t lcn) {
    std::vector<uint8_t> input(8);
    StoreLe<int64_t>(reinterpret_cast<std::byte*>(input.data()), lcn);
    return input;
}

uint64_t U64(const platform::DeviceReply& reply, size_t at) {
    return LoadLe<uint64_t>(reinterpret_cast<const std::byte*>(reply.data.data() + at));
}

// An NTFS volume of 8 MiB (1792 clusters) on a sparse image, with data written into a few clusters,
// and a RAW volume beside it.
class FileSystemAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sectors 2048 to 18431 are 16384 sectors, so volume A has 8 MiB; the 8192 sectors of
        // volume B make 4 MiB.
        CreateGptImage(dir_ / "disk.img", 32 * kMiB, Guid::Random(),
                       {{2048, 18431, BasicDataPartitionType(), Guid::Random(), "A"},
                        {18432, 26623, BasicDataPartitionType(), Guid::Random(), "B"}});
        machine_ = ParseMachine(
            R"({"disks": [{"number": 0, "path": "disk.img"}],
                "volumes": [{"guid": "{0A0A0A0A-1111-2222-3333-444444444444}", "deviceNumber": 1,
                             "disk": 0, "partition": 1, "fileSystem": "NTFS"},
                            {"guid": "{0B0B0B0B-1111-2222-3333-444444444444}", "deviceNumber": 2,
                             "disk": 0, "partition": 2, "fileSystem": "RAW"}]})",
            dir_.Path().string());
        const DiskFile& disk = *machine_.disks[0].file;
        uint64_t start = 0;
        uint64_t end = 0;
        // Nothing has been written into the volume yet, so the whole range should be one hole,
        // reported as start == end. Where data is reported instead, free clusters cannot be told
        // from used ones and the expected counts would not hold.
        ASSERT_EQ(disk.FindData(kVolumeStart, kVolumeStart + 8 * kMiB, start, end), 0);
        if (start != end) {
            GTEST_SKIP() << "the temporary directory's file system reports no holes";
        }
        // Cluster 0 by one sector, clusters 10-12 whole, one byte in the middle of cluster 1000,
        // the last sector of the last cluster.
        Write(0, 512);
        Write(10 * kFsClusterSize, 3 * kFsClusterSize);
        Write(1000 * kFsClusterSize + 1234, 1);
        Write(kClusters * kFsClusterSize - 512, 512);
    }

    // The offset counts from the start of cluster 0, so the volume's place on the disk and the 1
    // MiB before the data area are added to it.
    void Write(uint64_t offset, size_t length) {
        std::vector<std::byte> bytes(length, std::byte{0xA5});
        ASSERT_EQ(machine_.disks[0].file->WriteAt(kVolumeStart + kFsDataAreaOffset + offset, bytes),
                  0);
    }

    platform::DeviceReply Ask(size_t volume, uint32_t code, const std::vector<uint8_t>& input,
                              uint32_t capacity) {
        platform::DeviceReply reply =
            AnswerVolumeControl(machine_.volumes[volume], code, input, capacity);
        // These two rules hold for refusals as well, where both sizes are 0.
        EXPECT_LE(reply.data.size(), capacity);
        EXPECT_EQ(reply.information, reply.data.size());
        return reply;
    }

    // Declared before machine_, so the machine and its open image are destroyed before the
    // directory object.
    TestDirectory dir_;
    Machine machine_;
    const std::set<uint64_t> used_{0, 10, 11, 12, 1000, kClusters - 1};
};

TEST_F(FileSystemAnswersTest, VolumeDataAndBaseDescribeTheLayout) {
    const platform::DeviceReply data = Ask(0, kFsctlGetNtfsVolumeData, {}, 96);
    ASSERT_EQ(data.status, platform::STATUS_SUCCESS);
    ASSERT_EQ(data.data.size(), 96u);
    EXPECT_EQ(U64(data, 8), 8 * kMiB / 512);                  // sectors
    EXPECT_EQ(U64(data, 16), kClusters);                      // total clusters
    // Six clusters are in use, which leaves 1792 - 6 = 1786 free. A partly written cluster counts
    // as a whole one.
    EXPECT_EQ(U64(data, 24), kClusters - used_.size());       // free clusters
    // Two neighbouring 32-bit fields read as one number: the sector size is the low half, the
    // cluster size the high half.
    EXPECT_EQ(U64(data, 40), 512u | (uint64_t{4096} << 32));  // bytes per sector, per cluster

    EXPECT_EQ(Ask(0, kFsctlGetNtfsVolumeData, {}, 95).status, platform::STATUS_BUFFER_TOO_SMALL);

    const platform::DeviceReply base = Ask(0, kFsctlGetRetrievalPointerBase, {}, 8);
    ASSERT_EQ(base.status, platform::STATUS_SUCCESS);
    ASSERT_EQ(base.data.size(), 8u);
    // 1 MiB in sectors of 512 bytes is 2048.
    EXPECT_EQ(U64(base, 0), kFsDataAreaOffset / 512);
    EXPECT_EQ(Ask(0, kFsctlGetRetrievalPointerBase, {}, 7).status,
              platform::STATUS_BUFFER_TOO_SMALL);
}

TEST_F(FileSystemAnswersTest, BitmapFromAStartingCluster) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t capacity;
        platform::NtStatus status;
        uint64_t first;  // expected header
        uint64_t size;
        uint64_t bytes;  // bitmap bytes returned
    };
    // Starting clusters are rounded down to a multiple of 8, so 13 becomes 8 and 999 becomes 992.
    // From cluster 8 on, 1784 clusters need 223 bytes; room for 10 gives those 10 and an overflow
    // status. The last cluster, 1791, becomes 1784 and leaves 8 clusters in a single byte.
    const std::vector<Case> cases = {
        {"whole", Start(0), 16 + 224, platform::STATUS_SUCCESS, 0, kClusters, 224},
        {"room to spare", Start(0), 4096, platform::STATUS_SUCCESS, 0, kClusters, 224},
        {"rounded down, short", Start(13), 16 + 10, platform::STATUS_BUFFER_OVERFLOW, 8,
         kClusters - 8, 10},
        {"header only", Start(999), 16, platform::STATUS_BUFFER_OVERFLOW, 992, kClusters - 992, 0},
        {"last cluster", Start(kClusters - 1), 64, platform::STATUS_SUCCESS, kClusters - 8, 8, 1},
        {"at the end", Start(kClusters), 64, platform::STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"far beyond", Start(INT64_MAX), 64, platform::STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"negative", Start(-8), 64, platform::STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"short input", {0, 0, 0, 0, 0, 0, 0}, 64, platform::STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"no input", {}, 64, platform::STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"no room for the header", Start(0), 15, platform::STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::DeviceReply reply = Ask(0, kFsctlGetVolumeBitmap, c.input, c.capacity);
        ASSERT_EQ(reply.status, c.status);
        if (c.status != platform::STATUS_SUCCESS && c.status != platform::STATUS_BUFFER_OVERFLOW) {
            EXPECT_TRUE(reply.data.empty());
            continue;
        }
        ASSERT_EQ(reply.data.size(), 16 + c.bytes);
        EXPECT_EQ(U64(reply, 0), c.first);
        EXPECT_EQ(U64(reply, 8), c.size);
        // Bit k of the bitmap stands for cluster first + k, with the lowest bit of a byte first.
        // The header-only case has no bits and skips the loop.
        for (uint64_t k = 0; k < c.bytes * 8; ++k) {
            const uint64_t cluster = c.first + k;
            const bool bit = (reply.data[16 + k / 8] >> (k % 8)) & 1;
            EXPECT_EQ(bit, cluster < kClusters && used_.count(cluster) == 1)
                << "cluster " << cluster;
        }
    }
}

TEST_F(FileSystemAnswersTest, OnlyAnNtfsVolumeAnswers) {
    for (const uint32_t code :
         {kFsctlGetNtfsVolumeData, kFsctlGetRetrievalPointerBase, kFsctlGetVolumeBitmap}) {
        // The same input and ample room go to both volumes, so the file system alone explains why
        // one refuses and the other does not.
        SCOPED_TRACE(code);
        EXPECT_EQ(Ask(1, code, Start(0), 4096).status, platform::STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_NE(Ask(0, code, Start(0), 4096).status, platform::STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace
}  // namespace vyr::host
