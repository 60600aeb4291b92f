// The test-only copies at driver-wide sync tags: the write gate, and the copies taken through the driver
// host's global control device, which must show the volumes exactly as the writes completed before the
// tag request left them.
#include "host/sync-tag-copies.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filter-api/control-codes.h"
#include "host/filter-driver-host.h"
#include "host/gpt-image.h"
#include "host/test-support.h"
#include "win-filter/driver/driver-entry.h"

namespace vyr::host {
namespace sync_tag_copies_test {
namespace {

using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;
// Upper bound for waits that should end promptly; reaching it fails the assertion.
constexpr auto kHangGuard = std::chrono::seconds(60);

// A file that cannot be opened gives an empty vector, which the size and content checks of the
// callers then catch.
std::vector<char> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteGateTest, CloseWaitsForTheWriterInsideAndLaterWritersWaitForOpen) {
    // Close and Open may come from different threads: here the helper thread closes the gate and
    // the test thread opens it.
    WriteGate gate;
    gate.Enter();
    auto closed = std::async(std::launch::async, [&] { gate.Close(); });
    // Close cannot end while a writer is inside.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.Leave();
    ASSERT_EQ(closed.wait_for(kHangGuard), std::future_status::ready);

    std::atomic<bool> entered{false};
    auto writer = std::async(std::launch::async, [&] {
        gate.Enter();
        entered = true;
        gate.Leave();
    });
    // Holds whether or not the writer has reached Enter yet, since the gate stays closed until the
    // next line.
    EXPECT_FALSE(entered.load());
    gate.Open();
    ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(entered.load());
}

// Writers in a loop and two closers in a loop: while the gate is closed by one closer, no writer and no
// other closer is inside.
TEST(WriteGateTest, NoWriterAndNoOtherCloserIsInsideWhileTheGateIsClosed) {
    WriteGate gate;
    std::atomic<int> writersInside{0};
    std::atomic<int> closersInside{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            while (!stop) {
                gate.Enter();
                // Raised after Enter and lowered before Leave, so a closer that reads anything but
                // 0 has found a writer truly inside.
                ++writersInside;
                --writersInside;
                gate.Leave();
            }
        });
    }
    std::atomic<int> violations{0};
    const auto close = [&] {
        for (int round = 0; round < 1000; ++round) {
            gate.Close();
            // Each comparison adds 1 when its rule is broken. The increment gives 1 for a closer
            // that is alone and 2 if the other is inside as well.
            violations += ++closersInside != 1;
            violations += writersInside.load() != 0;
            --closersInside;
            gate.Open();
        }
    };
    // One closer runs here and one on the test's own thread, 2000 rounds in total, competing with
    // the four writers and with each other.
    std::thread other(close);
    close();
    other.join();
    // Set after both closers have finished, when the gate is open, so every writer can leave its
    // loop and be joined.
    stop = true;
    for (std::thread& t : writers) {
        t.join();
    }
    EXPECT_EQ(violations.load(), 0);
}

TEST(SyncTagCopiesTest, ParsesDeviceNumberLists) {
    EXPECT_EQ(ParseDeviceNumbers("2,3"), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(ParseDeviceNumbers("7"), (std::vector<uint32_t>{7}));
    // Covers an empty list, an empty item at either end or in the middle, a wrong separator, text,
    // a sign and a number too large for 32 bits.
    for (const char* bad : {"", "2,", ",2", "2;3", "x", "2,,3", "-1", "99999999999"}) {
        EXPECT_THROW(ParseDeviceNumbers(bad), std::invalid_argument) << bad;
    }
    // The sequence number is padded to six digits, the tag is not.
    EXPECT_EQ(SyncTagCopies::Name(1, 42), "000001-42");
}

// Disk 1 holds the store volume (device 4) and volume 5; the driver runs over both, with copies of the
// first 64 KiB of volume 5 at every sync tag.
class SyncTagCopiesHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // First and last sector are both part of a partition: the first has 8192 sectors, 2048 to
        // 10239, and the second starts right after it at 10240.
        CreateGptImage(dir_ / "disk1.img", 16 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "S"},
                        {10240, 30719, BasicDataPartitionType(), Guid::Random(), "V"}});
        const std::string description = R"({"disks": [{"number": 1, "path": "disk1.img"}],
            "volumes": [{"guid": "0C0C0C0C-1111-2222-3333-444444444444", "deviceNumber": 4,
                         "disk": 1, "partition": 1, "fileSystem": "NTFS", "mountPoints": ["C:\\"]},
                        {"guid": "0D0D0D0D-1111-2222-3333-444444444444", "deviceNumber": 5,
                         "disk": 1, "partition": 2, "fileSystem": "NTFS"}],
            "storeVolume": "0C0C0C0C-1111-2222-3333-444444444444"})";
        machine_ = std::make_unique<Machine>(ParseMachine(description, dir_.Path().string()));
        // Needs the parsed machine first, because the copies keep pointers to its volumes. Only
        // device 5 is listed, so the store volume must not appear in any copy.
        copies_ = std::make_unique<SyncTagCopies>(
            SyncTagCopyOptions{Folder(), 64 * 1024, {5}}, *machine_);
        driver_ = std::make_unique<FilterDriverHost>(*machine_, dir_ / "root/registry", DriverEntry);
        driver_->EnableSyncTagCopies(copies_.get());
        driver_->Start();
        std::unique_ptr<platform::IDeviceFile> control;
        // Opened under this process's id, which the test expects to find again in the copy's
        // sender file.
        ASSERT_EQ(driver_->Resolver()(filter_api::kGlobalControlDevicePath, 0xC0000000, 3,
                                      platform::PeerCredentials{::getpid(), 0, 0}, control),
                  platform::STATUS_SUCCESS);
        control_ = std::move(control);
    }

    void TearDown() override {
        // The control device is let go before the driver that serves it shuts down.
        control_.reset();
        driver_->Shutdown();
        driver_.reset();
    }

    std::filesystem::path Folder() const { return dir_.Path() / "copies"; }
    // Input and output through the driver. Tests that must see the disk itself read the volume
    // model's disk instead.
    IVolumeIo& Volume() { return driver_->Volume(*machine_->FindVolumeByDeviceNumber(5)); }

    platform::NtStatus SendTag(uint64_t tag) {
        std::vector<uint8_t> input(8);
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first: tag 300 becomes 2C 01 followed by six zero bytes.
            input[i] = static_cast<uint8_t>(tag >> (8 * i));
        }
        return control_->Control(filter_api::IOCTL_VYR_SEND_SYNC_TAG, input, 1, {}).status;
    }

    std::vector<std::string> CopyNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified. The padded sequence number makes the sorted order the
        // order of the copies. An unfinished copy, whose name starts with a dot, would be listed
        // too and fail the comparison.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first because the root below is built from its path, and destroyed last, after
    // everything that uses the directory.
    TestDirectory dir_;
    testing::ScopedVyrRoot root_{dir_.Path() / "root"};
    std::unique_ptr<Machine> machine_;
    // Outlives the driver, which was given a plain pointer to it.
    std::unique_ptr<SyncTagCopies> copies_;
    std::unique_ptr<FilterDriverHost> driver_;
    std::unique_ptr<platform::IDeviceFile> control_;
};

TEST_F(SyncTagCopiesHostTest, ATagTheDriverTakesIsCopiedAndARefusedOneIsNot) {
    std::vector<std::byte> pattern(4096, std::byte{0x5A});
    // Offset 8192 lies within the 64 KiB that are copied, so the pattern must turn up at the same
    // offset in the image.
    ASSERT_EQ(Volume().Write(8192, pattern), 0);

    EXPECT_EQ(SendTag(0), platform::STATUS_INVALID_PARAMETER);
    // The refused tag leaves no folder and uses no sequence number: the first accepted tag below
    // still gets 000001.
    EXPECT_TRUE(CopyNames().empty());
    ASSERT_EQ(SendTag(42), platform::STATUS_SUCCESS);
    ASSERT_EQ(SendTag(43), platform::STATUS_SUCCESS);
    ASSERT_EQ(CopyNames(), (std::vector<std::string>{"000001-42", "000002-43"}));

    // Only the volume asked for, only the bytes asked for, as the volume holds them, and who asked.
    const auto files = std::distance(std::filesystem::directory_iterator(Folder() / "000001-42"),
                                     std::filesystem::directory_iterator());
    // The sender file and one volume image.
    EXPECT_EQ(files, 2);
    const std::vector<char> copy = ReadFile(Folder() / "000001-42" / "HarddiskVolume5.img");
    ASSERT_EQ(copy.size(), 64u * 1024);
    std::vector<std::byte> volume(copy.size());
    ASSERT_EQ(Volume().Read(0, volume), 0);
    EXPECT_EQ(std::memcmp(copy.data(), volume.data(), copy.size()), 0);
    // Comparing copy and volume alone would also pass if both lacked the pattern, so one byte is
    // checked against the value written.
    EXPECT_EQ(copy[8192], 0x5A);
    const std::vector<char> sender = ReadFile(Folder() / "000001-42" / "sender");
    EXPECT_EQ(std::string(sender.begin(), sender.end()), std::to_string(::getpid()) + "\n");
}

// While the gate is closed a write to a filtered volume waits before it reaches the disk, and goes on
// once the gate opens.
TEST_F(SyncTagCopiesHostTest, AWriteWaitsAtTheClosedGateBeforeReachingTheDisk) {
    const std::vector<std::byte> pattern(4096, std::byte{0x6B});
    // Closed by the test itself, without a tag, so the write can be examined for as long as it is
    // held back.
    copies_->Gate().Close();
    auto write = std::async(std::launch::async, [&] { return Volume().Write(0, pattern); });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    // Waits until the write is counted at the gate. Reading the disk earlier could pass merely
    // because the other thread had not started.
    while (copies_->Gate().Waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(copies_->Gate().Waiting(), 1u);
    std::vector<std::byte> disk(pattern.size());
    const VolumeModel& model = *machine_->FindVolumeByDeviceNumber(5);
    // Goes straight to the disk at the volume's start, past the driver, and so shows what the
    // write has really changed.
    ASSERT_EQ(model.disk->ReadAt(model.offset, disk), 0);
    EXPECT_NE(disk, pattern);
    copies_->Gate().Open();
    ASSERT_EQ(write.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(write.get(), 0);
    ASSERT_EQ(model.disk->ReadAt(model.offset, disk), 0);
    EXPECT_EQ(disk, pattern);
}

// A machine without volumes cannot have device 9, so the constructor must throw instead of leaving
// the volume out of the copies.
TEST(SyncTagCopiesOptionsTest, AnUnknownVolumeIsRefused) {
    TestDirectory dir;
    Machine machine;
    testing::ExpectRuntimeError("device 9", "no HarddiskVolume9", [&] {
        SyncTagCopies copies(SyncTagCopyOptions{dir.Path() / "copies", 0, {9}}, machine);
    });
}

}  // namespace
}  // namespace sync_tag_copies_test
}  // namespace vyr::host
