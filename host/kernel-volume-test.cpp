/*
 * Drives KernelVolume against a real disk image, so that offsets, limits and answers are checked
 * end to end. The fixture writes a GPT image, parses a machine description that names its
 * partition, and wraps the resulting volume model. Tests then go in through Read, Write and
 * Control, and look at the image through the disk's own file to see where the bytes landed.
 * ErrnoOfStatus is checked apart, without a disk.
 */
#include "host/kernel-volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/byte-order.h"
#include "host/gpt-image.h"
#include "host/storage-answers.h"
#include "host/test-support.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace vyr::host {
namespace kernel_volume_test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A volume of 4 MiB at 1 MiB on a GPT disk image.
class KernelVolumeTest : public ::testing::Test {
protected:
    // Sectors 2048 to 10239 are 8192 sectors of 512 bytes, hence 4 MiB starting at 1 MiB. The
    // image must exist before ParseMachine runs, since parsing opens it and reads its partition
    // table.
    void SetUp() override {
        CreateGptImage(dir_ / "disk.img", 8 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "A"}});
        machine_ = std::make_unique<Machine>(ParseMachine(
            R"({"disks": [{"number": 0, "path": "disk.img"}],
                "volumes": [{"guid": "{0A0A0A0A-1111-2222-3333-444444444444}", "deviceNumber": 5,
                             "disk": 0, "partition": 1}]})",
            dir_.Path().string()));
        volume_ = std::make_unique<KernelVolume>(machine_->volumes[0]);
    }

    std::vector<std::byte> DiskBytes(uint64_t offset, size_t size) {
        std::vector<std::byte> bytes(size);
        EXPECT_EQ(machine_->disks[0].file->ReadAt(offset, bytes), 0);
        return bytes;
    }

    testing::TestDirectory dir_;
    // KernelVolume keeps a reference to a model inside this machine, so the machine is declared
    // first and destroyed after the volume.
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<KernelVolume> volume_;
};

TEST_F(KernelVolumeTest, TransfersLandAtTheVolumesPlaceOnTheDisk) {
    std::vector<uint8_t> data(1024, 0x6C);
    uintptr_t information = 0;
    ASSERT_EQ(volume_->Write(512, data.data(), 1024, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 1024u);
    EXPECT_EQ(DiskBytes(kMiB + 512, 1024), std::vector<std::byte>(1024, std::byte{0x6C}));
    // Filled with 0xFF so that the zero expected at byte 511 must come from the disk and not from
    // the buffer.
    std::vector<uint8_t> back(1536, 0xFF);
    ASSERT_EQ(volume_->Read(0, back.data(), 1536, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 1536u);
    EXPECT_EQ(back[511], 0);
    EXPECT_EQ(back[512], 0x6C);
    EXPECT_EQ(back[1535], 0x6C);
}

TEST_F(KernelVolumeTest, TransfersOutsideTheVolumeOrOffSectorsAreRefused) {
    const uint64_t size = 4 * kMiB;
    std::vector<uint8_t> buffer(1024);
    // Starts at a value no case expects, so a refused call has to clear it.
    uintptr_t information = 99;
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
        NTSTATUS read;
        NTSTATUS write;
    };
    // The far offset is 2^64 - 512, a whole number of sectors, so only the range check can refuse
    // it; adding a length or the volume's offset to it would wrap around. Across the end, 512 of
    // the 1024 bytes fit: the read returns those, the write is refused whole.
    for (const Case& c : {Case{"misaligned offset", 100, 512, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
                          Case{"partial sector", 0, 100, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
                          Case{"at the end", size, 512, STATUS_END_OF_FILE, STATUS_INVALID_PARAMETER},
                          Case{"far past the end", ~uint64_t{511}, 512, STATUS_END_OF_FILE,
                               STATUS_INVALID_PARAMETER},
                          Case{"across the end", size - 512, 1024, STATUS_SUCCESS, STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(volume_->Read(c.offset, buffer.data(), c.length, &information), c.read) << c.name;
        EXPECT_EQ(information, c.read == STATUS_SUCCESS ? 512u : 0u) << c.name << ": a read is cut at the end";
        EXPECT_EQ(volume_->Write(c.offset, buffer.data(), c.length, &information), c.write) << c.name;
        EXPECT_EQ(information, 0u) << c.name;
    }
    // Nothing reached the sectors after the volume.
    EXPECT_EQ(DiskBytes(5 * kMiB, 512), std::vector<std::byte>(512));
}

TEST_F(KernelVolumeTest, ControlRequestsGetTheModelsAnswers) {
    uintptr_t information = 0;
    EXPECT_EQ(volume_->Control(IOCTL_VOLUME_IS_OFFLINE, nullptr, 0, nullptr, 0, &information), STATUS_UNSUCCESSFUL)
        << "online";
    uint64_t length = 0;
    ASSERT_EQ(volume_->Control(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 8, &information), STATUS_SUCCESS);
    EXPECT_EQ(length, 4 * kMiB);
    EXPECT_EQ(information, 8u);
    // The property number goes in the low byte of a little-endian field; the remaining zeros ask
    // for the standard query.
    uint8_t query[12] = {kStorageAccessAlignmentProperty};
    uint8_t alignment[kAccessAlignmentDescriptorSize] = {};
    ASSERT_EQ(volume_->Control(IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, alignment, sizeof alignment,
                               &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, kAccessAlignmentDescriptorSize);
    // Bytes 16 and 20 of the descriptor hold the logical and the physical sector size.
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(alignment) + 16), 512u);
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(alignment) + 20), 512u);
    uint8_t unique[2] = {};
    EXPECT_EQ(volume_->Control(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, unique, 2, &information),
              STATUS_BUFFER_TOO_SMALL);
    // A length without a buffer is refused by Control itself, before the model is asked.
    EXPECT_EQ(volume_->Control(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, nullptr, 8, &information),
              STATUS_INVALID_PARAMETER);
}

TEST(ErrnoOfStatus, MapsTheStatusesAWriterCanMeet) {
    EXPECT_EQ(ErrnoOfStatus(STATUS_SUCCESS), 0);
    EXPECT_EQ(ErrnoOfStatus(STATUS_DISK_FULL), ENOSPC);
    EXPECT_EQ(ErrnoOfStatus(STATUS_INVALID_PARAMETER), EINVAL);
    EXPECT_EQ(ErrnoOfStatus(STATUS_INSUFFICIENT_RESOURCES), ENOMEM);
    EXPECT_EQ(ErrnoOfStatus(STATUS_IO_DEVICE_ERROR), EIO);
}

}  // namespace
}  // namespace kernel_volume_test
}  // namespace vyr::host
