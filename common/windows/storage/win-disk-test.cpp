/*
 * Runs WinDisk against a fake disk behind a DeviceServer, so a request goes through the open and
 * control calls and its status comes back as a Win32 error. A test hands Start a function that
 * picks the reply for each control code; OneDisk records the request and then calls that function.
 * The assertions look at the returned properties, at exception texts and codes, and at how many
 * requests, with which buffer sizes, reached the disk. Start has to run before WinDisk::Open, and
 * the loops that call it repeatedly drop the old server first.
 */
#include "common/windows/storage/win-disk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "platform/devio-server.h"
#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using namespace platform;
using test::FailureText;

// The control codes used by WinDisk sit in an unnamed namespace of its source file, so they are
// repeated here. The values must stay equal, or HealthyDisk falls through to its default case and
// refuses the request.
constexpr uint32_t kDeviceNumber = 0x2D1080;
constexpr uint32_t kLength = 0x7405C;
constexpr uint32_t kQueryProperty = 0x2D1400;
constexpr uint32_t kGeometry = 0x70000;
constexpr uint32_t kIsWritable = 0x70024;
constexpr uint32_t kLayout = 0x70050;
// Becomes Win32 error 19 on the client side, the one refusal that WinDisk reads as read-only.
constexpr NtStatus kMediaWriteProtected = static_cast<NtStatus>(0xC00000A2);

// What the tests check about a request: its control code and the size of the output buffer
// offered. The input bytes are not kept.
struct Request {
    uint32_t code;
    uint32_t capacity;
};

using Answer =
    std::function<DeviceReply(uint32_t code, std::span<const uint8_t> input, uint32_t capacity)>;

// One disk device, "\\.\PhysicalDrive0", answering with `answer` and recording every request.
class OneDisk : public IDeviceNamespace {
public:
    explicit OneDisk(Answer answer) : mAnswer(std::move(answer)) {}
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        // The match is exact, so another drive number is refused and `out` stays untouched;
        // MissingDeviceIsNamed depends on this.
        if (path != u"\\\\.\\PhysicalDrive0") {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        out = std::make_unique<File>(*this);
        return STATUS_SUCCESS;
    }
    std::vector<Request> Requests() const {
        // Returns a copy made under the lock, so a test can walk it while the server is still able
        // to add requests.
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    size_t Count(uint32_t code) const {
        size_t n = 0;
        for (const Request& r : Requests()) {
            n += r.code == code;
        }
        return n;
    }

private:
    class File : public IDeviceFile {
    public:
        explicit File(OneDisk& disk) : mDisk(disk) {}
        DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                            std::vector<UniqueFd>) override {
            {
                // The lock covers just the recording and is released before the answer runs, so an
                // answer may itself look at Requests or Count without a deadlock.
                std::lock_guard lock(mDisk.mMutex);
                mDisk.mRequests.push_back({code, capacity});
            }
            return mDisk.mAnswer(code, input, capacity);
        }
        DeviceReply Read(uint64_t, uint32_t) override { return {}; }

    private:
        OneDisk& mDisk;
    };

    Answer mAnswer;
    mutable std::mutex mMutex;
    std::vector<Request> mRequests;
};

// `information` matters for refusals too: with STATUS_BUFFER_TOO_SMALL it carries the size the
// disk asks for, which the geometry retry reads.
DeviceReply Status(NtStatus status, uint64_t information = 0) {
    DeviceReply reply;
    reply.status = status;
    reply.information = information;
    return reply;
}

DeviceReply Bytes(std::vector<uint8_t> data) {
    DeviceReply reply;
    // The size is taken before the vector is moved away; in the other order it would be read from
    // a moved-from vector.
    reply.information = data.size();
    reply.data = std::move(data);
    return reply;
}

// A healthy disk: number 4, 1.5 GiB, a USB bus, removable media, 4096-byte sectors, and an MBR
// layout of `partitions` entries.
DeviceReply HealthyDisk(uint32_t code, std::span<const uint8_t>, uint32_t capacity,
                        uint32_t partitions = 4) {
    switch (code) {
        case kDeviceNumber: {
            std::vector<uint8_t> r(12);
            // The two fields hold different values, so a reader that took offset 0 instead of
            // offset 4 would report 7 rather than 4.
            StoreLe32(r.data(), 7);
            StoreLe32(r.data() + 4, 4);
            return Bytes(r);
        }
        case kLength: {
            std::vector<uint8_t> r(8);
            StoreLe64(r.data(), 1610612736);
            return Bytes(r);
        }
        case kQueryProperty: {
            std::vector<uint8_t> r(40);
            // Byte 10 is the removable flag and bytes 28 to 31 hold the bus type, the same offsets
            // that QueryDescriptor reads.
            r[10] = 1;
            StoreLe32(r.data() + 28, 7);
            return Bytes(r);
        }
        case kGeometry: {
            std::vector<uint8_t> r(24);
            StoreLe64(r.data(), 100);
            StoreLe32(r.data() + 8, 11);
            StoreLe32(r.data() + 20, 4096);
            return Bytes(r);
        }
        case kIsWritable:
            return Status(STATUS_SUCCESS);
        case kLayout: {
            // Four partitions need 48 + 4 * 144 = 624 bytes and five need 768. A smaller buffer is
            // refused without a hint of the right size, so the caller has to grow it by its own
            // steps.
            const size_t size = 48 + 144 * partitions;
            if (capacity < size) {
                return Status(STATUS_BUFFER_TOO_SMALL);
            }
            std::vector<uint8_t> r(size);
            StoreLe32(r.data() + 4, partitions);
            for (uint32_t i = 0; i < partitions; ++i) {
                // Numbers entries from 1 at offset 24 of each, so a test can tell that the last
                // entry was decoded from its own place. The style field stays 0, which is MBR.
                StoreLe32(r.data() + 48 + 144 * i + 24, i + 1);
            }
            return Bytes(r);
        }
        default:
            return Status(STATUS_INVALID_DEVICE_REQUEST);
    }
}

class WinDiskTest : public ::testing::Test {
protected:
    OneDisk& Start(Answer answer) {
        // Replaces the disk before the server. A server from an earlier call must already be gone
        // by then, because it was given a reference to the old disk.
        mDisk = std::make_unique<OneDisk>(std::move(answer));
        DeviceServer::Options options;
        options.log = [](LogSeverity, std::string_view) {};
        mServer = std::make_unique<DeviceServer>(std::move(options), *mDisk);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this method returns
        // a reference.
        EXPECT_EQ(mServer->Start(), STATUS_SUCCESS);
        return *mDisk;
    }

    // Members are destroyed in reverse order: first the server, then the disk it refers to, and
    // the temporary root last.
    TempVyrRoot mRoot;
    std::unique_ptr<OneDisk> mDisk;
    std::unique_ptr<DeviceServer> mServer;
};

TEST_F(WinDiskTest, PropertiesAreAskedOnceAndRead) {
    OneDisk& device = Start([](uint32_t code, auto input, uint32_t capacity) {
        return HealthyDisk(code, input, capacity);
    });
    const auto disk = WinDisk::Open(u"\\\\.\\PhysicalDrive0");
    // The second round must be served from the stored values, which the counts of 1 below confirm.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(disk->GetStorageDeviceNumber(), 4u);
        EXPECT_EQ(disk->GetStorageDiskCapacity(), 1610612736u);
        EXPECT_EQ(disk->GetStorageDevDescriptor().busType, 7u);
        EXPECT_TRUE(disk->GetStorageDevDescriptor().removableMedia);
        EXPECT_EQ(disk->GetDiskDriveGeometry().mediaType, 11u);
        EXPECT_EQ(disk->GetDiskDriveGeometry().bytesPerSector, 4096u);
        EXPECT_EQ(disk->GetReadOnlyState(), WinDiskReadOnlyState::ReadWrite);
    }
    for (uint32_t code : {kDeviceNumber, kLength, kQueryProperty, kGeometry, kIsWritable}) {
        EXPECT_EQ(device.Count(code), 1u) << std::hex << code;
    }
    // The layout is asked anew every time.
    EXPECT_EQ(disk->GetDriveLayout().GetPartitions().size(), 4u);
    EXPECT_EQ(disk->GetDriveLayout().GetPartitions().size(), 4u);
    // Four partitions fit at the third size: 48 + 144 * 1, 2 and 4 entries give 192, 336 and 624
    // bytes. Nothing is remembered between calls, so both calls go through the three steps.
    EXPECT_EQ(device.Count(kLayout), 2 * 3u) << "192, 336 and 624 bytes each time";
}

// Five partitions need 768 bytes. The 624-byte request is still refused and the next one, for 8
// entries, offers 1200, so the reply is shorter than the buffer and the count has to come from the
// head.
TEST_F(WinDiskTest, LayoutBufferGrowsByDoublingSteps) {
    OneDisk& device = Start([](uint32_t code, auto input, uint32_t capacity) {
        return HealthyDisk(code, input, capacity, 5);
    });
    const auto layout = WinDisk::Open(u"\\\\.\\PhysicalDrive0")->GetDriveLayout();
    const auto partitions = layout.GetPartitions();
    ASSERT_EQ(partitions.size(), 5u);
    EXPECT_EQ(partitions[4].partitionNumber, 5u);
    std::vector<uint32_t> sizes;
    for (const Request& r : device.Requests()) {
        sizes.push_back(r.capacity);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{192, 336, 624, 1200}));
}

TEST_F(WinDiskTest, LayoutGrowthIsCapped) {
    // Refuses whatever the buffer size, so the loop in GetDriveLayout can end only at its own
    // limit.
    OneDisk& device =
        Start([](uint32_t, auto, uint32_t) { return Status(STATUS_BUFFER_TOO_SMALL); });
    const auto disk = WinDisk::Open(u"\\\\.\\PhysicalDrive0");
    try {
        disk->GetDriveLayout();
        ADD_FAILURE() << "a disk that is never satisfied gave a layout";
    } catch (const WinException& e) {
        // The HRESULT form of Win32 error 122 (0x7A), insufficient buffer: the last refusal is
        // what the caller gets.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x8007007A));
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Failed to retrieve disk layout for '\\\\.\\PhysicalDrive0'. "))
            << e.what();
    }
    const auto requests = device.Requests();
    // Powers of two from 2^0 to 2^14 make 15 requests; the step to 32768 entries would pass the
    // limit and is not sent.
    ASSERT_EQ(requests.size(), 15u) << "1, 2, 4 ... 16384 entries";
    EXPECT_EQ(requests.back().capacity, 48u + 16384 * 144);
}

// Asks for a property twice on one WinDisk, first refused and then answered. The second call
// succeeds because a failed query stores nothing. The read-only state has no row, since a refusal
// there gives Undefined instead of an exception.
TEST_F(WinDiskTest, EachRefusedPropertyNamesItselfAndIsAskedAgain) {
    struct Case {
        uint32_t code;
        std::function<void(const WinDisk&)> ask;
        const char* text;
    };
    const Case cases[] = {
        {kDeviceNumber, [](const WinDisk& d) { d.GetStorageDeviceNumber(); },
         "Failed to retrieve storage device number for '\\\\.\\PhysicalDrive0'. "},
        {kLength, [](const WinDisk& d) { d.GetStorageDiskCapacity(); },
         "Failed to retrieve disk capacity for '\\\\.\\PhysicalDrive0'. "},
        {kQueryProperty, [](const WinDisk& d) { d.GetStorageDevDescriptor(); },
         "Failed to retrieve disk device descriptor for '\\\\.\\PhysicalDrive0'. "},
        {kGeometry, [](const WinDisk& d) { d.GetDiskDriveGeometry(); },
         "Failed to retrieve disk geometry for '\\\\.\\PhysicalDrive0'. "},
        {kLayout, [](const WinDisk& d) { d.GetDriveLayout(); },
         "Failed to retrieve disk layout for '\\\\.\\PhysicalDrive0'. "},
    };
    for (const Case& c : cases) {
        bool refuse = true;
        // `refuse` is captured by reference, so clearing it below changes the behaviour of the
        // disk that is already being served.
        Start([&](uint32_t code, auto input, uint32_t capacity) {
            if (code == c.code && refuse) {
                return Status(STATUS_IO_DEVICE_ERROR);
            }
            return HealthyDisk(code, input, capacity);
        });
        const auto disk = WinDisk::Open(u"\\\\.\\PhysicalDrive0");
        const std::string text = FailureText([&] { c.ask(*disk); });
        EXPECT_TRUE(text.starts_with(c.text)) << text;
        refuse = false;
        EXPECT_EQ(FailureText([&] { c.ask(*disk); }), "(no failure)") << c.text;
        // The server goes before the next Start destroys the disk it was given.
        mServer.reset();
    }
}

// Covers the three ways a size hint can go: 32 bytes is accepted and retried, 8 is less than the
// 24-byte record, and 1 MiB is over the 64 KiB limit, so it fails with the original refusal.
TEST_F(WinDiskTest, GeometryRetriesOnceWithTheSizeTheDiskAsksFor) {
    struct Case {
        uint64_t asked;
        const char* failure;  // nullptr: the retry gives the geometry
    };
    const Case cases[] = {
        {32, nullptr},
        {8, "New size of buffer is less than required"},
        {1u << 20, "Failed to retrieve disk geometry for '\\\\.\\PhysicalDrive0'. "},
    };
    for (const Case& c : cases) {
        // The counter is needed for the case that asks for 8 bytes: the first buffer already holds
        // a whole record, so comparing capacities alone would let that request succeed.
        int geometryRequests = 0;
        OneDisk& device = Start([&](uint32_t code, auto input, uint32_t capacity) {
            // The first geometry request is always refused with the size the disk asks for.
            if (code == kGeometry && (geometryRequests++ == 0 || capacity < c.asked)) {
                return Status(STATUS_BUFFER_TOO_SMALL, c.asked);
            }
            return HealthyDisk(code, input, capacity);
        });
        const auto disk = WinDisk::Open(u"\\\\.\\PhysicalDrive0");
        const std::string text = FailureText([&] { disk->GetDiskDriveGeometry(); });
        if (c.failure == nullptr) {
            EXPECT_EQ(text, "(no failure)");
            EXPECT_EQ(disk->GetDiskDriveGeometry().bytesPerSector, 4096u);
            // One refused request and one retry. The second GetDiskDriveGeometry call above used
            // the stored value and added none.
            ASSERT_EQ(device.Count(kGeometry), 2u);
            // Geometry is the one property asked for here, so the last request is the retry, made
            // with exactly the size the disk named.
            EXPECT_EQ(device.Requests().back().capacity, 32u);
        } else {
            EXPECT_TRUE(text.starts_with(c.failure)) << text;
        }
        mServer.reset();
    }
}

TEST_F(WinDiskTest, ReadOnlyStates) {
    struct Case {
        NtStatus status;
        WinDiskReadOnlyState state;
        const char* text;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, WinDiskReadOnlyState::ReadWrite, "read-write"},
        {kMediaWriteProtected, WinDiskReadOnlyState::ReadOnly, "read-only"},
        {STATUS_INVALID_DEVICE_REQUEST, WinDiskReadOnlyState::Undefined, "undefined"},
    };
    for (const Case& c : cases) {
        Start([&](uint32_t code, auto input, uint32_t capacity) {
            return code == kIsWritable ? Status(c.status) : HealthyDisk(code, input, capacity);
        });
        // Must exist before GetReadOnlyState, because the warning is written while the first call
        // runs the query.
        test::ThreadLogCapture capture;
        const auto disk = WinDisk::Open(u"\\\\.\\PhysicalDrive0");
        EXPECT_EQ(disk->GetReadOnlyState(), c.state);
        EXPECT_EQ(WinDiskReadOnlyStateToString(static_cast<uint32_t>(c.state)), c.text);
        const auto lines = capture.backend->Lines();
        if (c.state == WinDiskReadOnlyState::Undefined) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, kLogWarning);
            EXPECT_TRUE(lines[0].text.starts_with(
                "[WinDisk] Unable to check whether disk '\\\\.\\PhysicalDrive0' is read-only. "))
                << lines[0].text;
        } else {
            EXPECT_TRUE(lines.empty());
        }
        mServer.reset();
    }
    // 7 is the first value past the drive type table, whose indexes run from 0 to 6, and is no
    // read-only state either, so both functions print the number.
    EXPECT_EQ(WinDiskReadOnlyStateToString(7), "7");
    EXPECT_EQ(WinDriveTypeToString(3), "DRIVE_FIXED");
    EXPECT_EQ(WinDriveTypeToString(5), "DRIVE_CDROM");
    EXPECT_EQ(WinDriveTypeToString(7), "7");
}

TEST_F(WinDiskTest, MissingDeviceIsNamed) {
    Start([](uint32_t code, auto input, uint32_t capacity) {
        return HealthyDisk(code, input, capacity);
    });
    // Keeps the exception itself rather than its text, so that the error code can be checked as
    // well.
    const auto error = test::Capture([] { WinDisk::Open(u"\\\\.\\PhysicalDrive9"); });
    try {
        std::rethrow_exception(error);
    } catch (const WinException& e) {
        // The HRESULT form of Win32 error 2, which the refused name turns into.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070002));
        EXPECT_TRUE(
            std::string(e.what()).starts_with("Failed to open device '\\\\.\\PhysicalDrive9'. "))
            << e.what();
    } catch (...) {
        ADD_FAILURE() << "no WinException";
    }
}

}  // namespace
}  // namespace vyr
