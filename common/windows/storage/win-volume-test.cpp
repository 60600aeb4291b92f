/*
 * Tests WinVolume against a device server that the fixture starts, behind which OneVolume plays
 * both the volume manager and a single volume. Each test hands Start a function that scripts the
 * volume's replies by control code and buffer size, while volume manager requests are answered
 * from OneVolume's entry list. Status builds a reply without data, Bytes one with data, and
 * ExtentsReply can claim a count its bytes do not hold. Besides results, the tests look at the
 * buffer sizes requested and at the captured log. Start has to run before a test queries the
 * volume, since it brings up the server.
 */
#include "common/windows/storage/win-volume.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "platform/devio-server.h"
#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"
#include "platform/volume-management.h"

namespace vyr {
namespace win_volume_test {
namespace {

using namespace platform;
using test::FailureText;

// The scripted answers tell requests apart by these codes; a code that a script does not handle
// gets STATUS_INVALID_DEVICE_REQUEST.
constexpr uint32_t kExtents = 0x560000;
constexpr uint32_t kLength = 0x7405C;
constexpr uint32_t kIsClustered = 0x560030;
constexpr uint32_t kIsCsv = 0x560060;
constexpr uint32_t kIsCsvFile = 0x90248;
constexpr uint32_t kIsFileOnCsv = 0x9025C;

// Written without the trailing backslash, the form that GetName is expected to give.
const std::u16string kA = u"\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

using Answer = std::function<DeviceReply(uint32_t code, uint32_t capacity)>;

DeviceReply Status(NtStatus status) {
    DeviceReply reply;
    reply.status = status;
    return reply;
}

// The size is read before the vector is moved, since a moved-from vector no longer tells it.
DeviceReply Bytes(std::vector<uint8_t> data) {
    DeviceReply reply;
    reply.information = data.size();
    reply.data = std::move(data);
    return reply;
}

// VOLUME_DISK_EXTENTS of `count` extents, extent i on disk i at i MiB, 1 MiB long; `claimed` is
// the count the head gives.
std::vector<uint8_t> ExtentsReply(uint32_t count, uint32_t claimed) {
    // Room for one extent is kept even for a count of 0, so the smallest reply is 32 bytes; three
    // extents take 8 + 72 = 80.
    std::vector<uint8_t> r(8 + 24 * std::max<uint32_t>(count, 1));
    // The head's count comes from `claimed` alone, so it can exceed the extents that follow.
    StoreLe32(r.data(), claimed);
    for (uint32_t i = 0; i < count; ++i) {
        // Extents start at byte 8 and are 24 bytes long, with the disk number first, the offset 8
        // bytes in and the length 16 bytes in. Extent 2 therefore has its number at byte 56, its
        // offset at 64 and its length at 72.
        StoreLe32(r.data() + 8 + 24 * i, i);
        StoreLe64(r.data() + 16 + 24 * i, uint64_t{i} << 20);
        StoreLe64(r.data() + 24 + 24 * i, 1 << 20);
    }
    return r;
}

// The volume manager with one volume (kA, "\Device\HarddiskVolume2", "Data", NTFS, D:\) and
// that volume's device answering with `answer`.
class OneVolume : public IDeviceNamespace {
public:
    explicit OneVolume(Answer answer) : mAnswer(std::move(answer)) {
        VolumeEntry entry;
        // The volume list carries the name with a trailing backslash, which EnumerateVolumes is
        // expected to remove.
        entry.volumeName = kA + u"\\";
        entry.deviceName = u"\\Device\\HarddiskVolume2";
        entry.label = u"Data";
        entry.fileSystem = u"NTFS";
        // A drive root and a folder, so that the lookup by mount point is tried with both kinds.
        entry.mountPoints = {u"D:\\", u"C:\\mnt\\data\\"};
        mVolumes = {entry};
    }
    // Knows the volume under its GUID name and its device name, both without a trailing backslash,
    // and ignores the access and share arguments. A path that is neither of these nor the volume
    // manager's fails as not found.
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        if (IsVolumeManagerDevicePath(path)) {
            out = std::make_unique<File>(*this, true);
            return STATUS_SUCCESS;
        }
        if (path == kA || path == u"\\\\.\\HarddiskVolume2") {
            out = std::make_unique<File>(*this, false);
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Returns the buffer sizes asked for with one code, in the order the requests came. It takes
    // the same lock that File::Control holds while recording them.
    std::vector<uint32_t> Capacities(uint32_t code) const {
        std::lock_guard lock(mMutex);
        std::vector<uint32_t> out;
        for (const auto& [c, capacity] : mRequests) {
            if (c == code) {
                out.push_back(capacity);
            }
        }
        return out;
    }
    std::vector<VolumeEntry> mVolumes;

private:
    // Holds a reference to its OneVolume, so the volume must outlive the files the server has
    // open.
    class File : public IDeviceFile {
    public:
        File(OneVolume& owner, bool manager) : mOwner(owner), mManager(manager) {}
        DeviceReply Control(uint32_t code, std::span<const uint8_t>, uint32_t capacity,
                            std::vector<UniqueFd>) override {
            // The manager answers any code with the volume list, and those requests are not
            // recorded, so Capacities reports on the volume's device alone.
            if (mManager) {
                return Bytes(EncodeVolumeList(mOwner.mVolumes));
            }
            {
                // The inner block drops the lock before mAnswer runs, so a script does not run
                // while mMutex is held.
                std::lock_guard lock(mOwner.mMutex);
                mOwner.mRequests.emplace_back(code, capacity);
            }
            return mOwner.mAnswer(code, capacity);
        }
        DeviceReply Read(uint64_t, uint32_t) override { return {}; }

    private:
        OneVolume& mOwner;
        bool mManager;
    };

    Answer mAnswer;
    mutable std::mutex mMutex;
    std::vector<std::pair<uint32_t, uint32_t>> mRequests;
};

class WinVolumeTest : public ::testing::Test {
protected:
    // May be called repeatedly within one test. Each call replaces both server and volume, so the
    // reference returned by an earlier call must no longer be used.
    OneVolume& Start(Answer answer) {
        // The old server goes first, as it still refers to the volume that the next line destroys.
        mServer.reset();
        mVolume = std::make_unique<OneVolume>(std::move(answer));
        DeviceServer::Options options;
        options.log = [](LogSeverity, std::string_view) {};
        mServer = std::make_unique<DeviceServer>(std::move(options), *mVolume);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(mServer->Start(), STATUS_SUCCESS);
        return *mVolume;
    }

    // Members are destroyed in reverse order, so the server goes before the volume it refers to,
    // and the temporary root goes last.
    TempVyrRoot mRoot;
    test::ThreadLogCapture mLog;
    std::unique_ptr<OneVolume> mVolume;
    std::unique_ptr<DeviceServer> mServer;
};

TEST(WinVolumeNames, GuidOfAVolumeName) {
    struct Case {
        std::u16string name;
        const char* guid;  // nullptr: none
    };
    // Upper-case digits are accepted and come out in lower case, and the braces may be left off. A
    // wrong digit, an empty pair of braces, a cut prefix or a lower-case "volume" gives no GUID.
    const Case cases[] = {
        {u"\\\\?\\Volume{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",
         "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {u"\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
         "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {u"\\\\?\\Volume0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
         "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {u"\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fz}", nullptr},
        {u"\\\\?\\Volume{}", nullptr},
        {u"\\\\?\\Volum", nullptr},
        {u"\\\\.\\HarddiskVolume1", nullptr},
        {u"\\\\?\\volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", nullptr},
    };
    for (const Case& c : cases) {
        const auto guid = ParseVolumeGuid(c.name);
        if (c.guid == nullptr) {
            EXPECT_FALSE(guid.has_value()) << ToUtf8Lenient(c.name);
        } else {
            ASSERT_TRUE(guid.has_value()) << ToUtf8Lenient(c.name);
            EXPECT_EQ(guid->ToString(), c.guid);
            // The text alone would not reveal swapped bytes if parsing and printing swapped them
            // alike, so the number itself is checked.
            EXPECT_EQ(guid->Data1, 0x0a1b2c3du) << "the Windows layout";
        }
    }
}

TEST(WinVolumeNames, FileSystemTable) {
    // Names are matched in their exact case, so "ntfs" is unknown.
    const std::pair<const char*, WinFileSystemType> cases[] = {
        {"FAT", WinFileSystemType::FAT},      {"FAT32", WinFileSystemType::FAT32},
        {"NTFS", WinFileSystemType::NTFS},    {"exFAT", WinFileSystemType::exFAT},
        {"ReFS", WinFileSystemType::ReFS},    {"ntfs", WinFileSystemType::Unknown},
        {"ext4", WinFileSystemType::Unknown}, {"", WinFileSystemType::Unknown},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(WinFileSystemTypeFromName(name), type) << name;
    }
    EXPECT_STREQ(WinFileSystemTypeName(WinFileSystemType::UDF), "UDF");
    EXPECT_STREQ(WinFileSystemTypeName(WinFileSystemType::Unknown), "Unknown");
    // 42 is no enumerator, and the lookup still has to return a text.
    EXPECT_STREQ(WinFileSystemTypeName(static_cast<WinFileSystemType>(42)), "Unknown");
}

TEST_F(WinVolumeTest, PropertiesOfAVolume) {
    // Only extents and length are answered. The cluster requests fail as unsupported, which the
    // cluster checks below take as a plain no.
    Start([](uint32_t code, uint32_t) {
        if (code == kExtents) {
            return Bytes(ExtentsReply(1, 1));
        }
        if (code == kLength) {
            std::vector<uint8_t> r(8);
            // 1 GiB, unlike the single extent of 1 MiB, so the capacity checked below can only
            // come from this request and not from adding up extents.
            StoreLe64(r.data(), 1 << 30);
            return Bytes(r);
        }
        return Status(STATUS_INVALID_DEVICE_REQUEST);
    });
    const WinVolume volume(kA);
    EXPECT_EQ(volume.GetRootPath(), kA + u"\\");
    EXPECT_EQ(volume.GetGuid()->ToString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(volume.GetLabel(), u"Data");
    EXPECT_EQ(volume.GetFileSystemType(), WinFileSystemType::NTFS);
    EXPECT_EQ(volume.GetMountPoints(), (std::vector<std::u16string>{u"D:\\", u"C:\\mnt\\data\\"}));
    EXPECT_EQ(volume.GetExtents(), (std::vector<WinVolumeExtent>{{0, 0, 1 << 20}}));
    EXPECT_EQ(volume.GetCapacity(), 1u << 30);
    EXPECT_EQ(volume.GetDosDevicePath().Path(), u"\\Device\\HarddiskVolume2");
    EXPECT_FALSE(volume.IsShadow());
    EXPECT_FALSE(volume.IsClustered()) << "a volume that does not answer is not clustered";
    EXPECT_FALSE(volume.IsClusterSharedVolume());
    EXPECT_EQ(GetRootDriveType(volume.GetRootPath()), 3u);
    // The lookup works with or without the trailing backslash and ignores the case of the drive
    // letter.
    EXPECT_EQ(WinVolume::GetVolumeFromMountPoint(u"D:")->GetName(), kA);
    EXPECT_EQ(WinVolume::GetVolumeFromMountPoint(u"d:\\")->GetName(), kA);
    EXPECT_EQ(WinVolume::GetVolumeFromMountPoint(u"C:\\mnt\\data")->GetName(), kA);
    EXPECT_EQ(FailureText([] { WinVolume::GetVolumeFromMountPoint(u"Q:"); }),
              "Failed to retrieve volume information. Mount point: 'Q:'");

    // A name in "\\.\" form has no GUID and no mount points; the rest is still read.
    const WinVolume device(u"\\\\.\\HarddiskVolume2");
    EXPECT_FALSE(device.GetGuid().has_value());
    EXPECT_TRUE(device.GetMountPoints().empty());
    EXPECT_EQ(device.GetLabel(), u"Data");
    EXPECT_EQ(device.GetDosDevicePath().Path(), u"\\Device\\HarddiskVolume2");
    EXPECT_EQ(device.GetCapacity(), 1u << 30);
}

TEST_F(WinVolumeTest, ExtentsOfASpannedVolumeAndTheirLimits) {
    struct Case {
        uint32_t count;    // extents the volume has
        uint32_t claimed;  // the count its first reply claims
        NtStatus second;   // the status of the second request
        const char* failure;
        size_t extents;
    };
    // Three extents fit a second request of 80 bytes. A device error on that request gives an
    // empty list and no exception, while 5000 extents, which would need 8 + 120000 = 120008 bytes,
    // are over the limit and throw.
    const Case cases[] = {
        {3, 3, STATUS_SUCCESS, nullptr, 3},
        {3, 3, STATUS_IO_DEVICE_ERROR, nullptr, 0},
        {5000, 5000, STATUS_SUCCESS,
         "Failed to retrieve volume extents: \\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
         0},
    };
    for (const Case& c : cases) {
        OneVolume& device = Start([&](uint32_t code, uint32_t capacity) {
            if (code != kExtents) {
                return Status(STATUS_INVALID_DEVICE_REQUEST);
            }
            // A buffer that is too small gets one extent, cut to the capacity, with the full count
            // in the head and STATUS_BUFFER_OVERFLOW. The next request is to be sized from that
            // count: 8 + 24 * 3 = 80.
            if (capacity < 8 + 24 * c.count) {
                DeviceReply reply = Bytes(ExtentsReply(1, c.claimed));
                reply.data.resize(std::min<size_t>(reply.data.size(), capacity));
                // Set again after the cut, so that the reported size matches the bytes sent.
                reply.information = reply.data.size();
                reply.status = STATUS_BUFFER_OVERFLOW;
                return reply;
            }
            return c.second == STATUS_SUCCESS ? Bytes(ExtentsReply(c.count, c.count))
                                              : Status(c.second);
        });
        const WinVolume volume(kA);
        const std::string failure = FailureText([&] { volume.GetExtents(); });
        if (c.failure != nullptr) {
            EXPECT_EQ(failure, c.failure);
            continue;
        }
        ASSERT_EQ(volume.GetExtents().size(), c.extents);
        if (c.extents == 3) {
            EXPECT_EQ(volume.GetExtents()[2], (WinVolumeExtent{2, 2 << 20, 1 << 20}));
            // GetExtents has been called three times by now, yet only one pair of requests is
            // recorded, so the result is kept after the first call.
            EXPECT_EQ(device.Capacities(kExtents), (std::vector<uint32_t>{32, 80}));
        }
    }
    // The device error of the second case writes this line, and just once, although that case
    // calls GetExtents twice.
    const auto texts = mLog.backend->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[WinVolume] Unable to retrieve disk numbers for volume "
                         "'\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}'. Volume cannot be "
                         "associated with physical disks"),
              1);
}

// A reply that claims more extents than its bytes hold is refused, never read past its end.
TEST_F(WinVolumeTest, ExtentsReplyShorterThanItsCountIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> first;   // the answer to the 32-byte request
        std::vector<uint8_t> second;  // the answer to the resized request, if any
    };
    // Two extents make 8 + 48 = 56 bytes, while the claimed three need 80.
    std::vector<uint8_t> twoOfThree = ExtentsReply(2, 3);
    // With an empty `second` the first reply is sent as a success, so the answer to the 32-byte
    // request must itself be checked: one extent held is 32 bytes, but two claimed need 56.
    const Case cases[] = {
        {"one extent held, two claimed", ExtentsReply(1, 2), {}},
        {"a reply shorter than its head", std::vector<uint8_t>(4, 0), {}},
        {"the resized reply holds two of three", ExtentsReply(1, 3), twoOfThree},
    };
    for (const Case& c : cases) {
        Start([&](uint32_t code, uint32_t capacity) {
            if (code != kExtents) {
                return Status(STATUS_INVALID_DEVICE_REQUEST);
            }
            // The overflow status is what makes the caller ask again with a larger buffer.
            if (capacity == 32 && !c.second.empty()) {
                DeviceReply reply = Bytes(c.first);
                reply.status = STATUS_BUFFER_OVERFLOW;
                return reply;
            }
            return Bytes(capacity == 32 ? c.first : c.second);
        });
        const WinVolume volume(kA);
        // FailureText gives only a text, so the exception is caught here to reach the cause nested
        // in it.
        try {
            volume.GetExtents();
            ADD_FAILURE() << c.name << ": extents were read";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to retrieve volume extents: "
                      "\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}")
                << c.name;
            try {
                // Throws the nested cause if there is one; otherwise control goes on to the
                // failure below.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << c.name << ": no cause";
            } catch (const WinException& cause) {
                // 0x8007000D is the HRESULT of Win32 error 13, ERROR_INVALID_DATA. It lies above
                // the signed 32-bit maximum, hence the cast for a comparison with a signed code.
                EXPECT_EQ(cause.Code(), static_cast<int32_t>(0x8007000D)) << c.name;
            }
        }
    }
}

TEST_F(WinVolumeTest, AVolumeThatDoesNotAnswerHasNoExtentsAndNoCapacity) {
    Start([](uint32_t, uint32_t) { return Status(STATUS_INVALID_DEVICE_REQUEST); });
    const WinVolume volume(kA);
    // Neither call throws: a refused request means no extents and a capacity of 0.
    EXPECT_TRUE(volume.GetExtents().empty());
    EXPECT_EQ(volume.GetCapacity(), 0u);
    const auto lines = mLog.backend->Lines();
    const auto head = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text ==
               "Failed to obtain disk capacity "
               "\\\\?\\Volume{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}:";
    });
    ASSERT_NE(head, lines.end());
    EXPECT_EQ(head->level, kLogError);
    // Checked before the next line is read, as the head could be the last line captured. The cause
    // is expected right below it.
    ASSERT_NE(head + 1, lines.end());
    EXPECT_TRUE(
        (head + 1)->text.starts_with("#0 Failed to send IOCTL_DISK_GET_LENGTH_INFO request. "))
        << (head + 1)->text;
}

TEST_F(WinVolumeTest, ClusterQuestions) {
    struct Case {
        NtStatus csv;
        uint32_t csvWord;
        NtStatus csvFile;
        NtStatus onCsv;
        bool isCsv;
    };
    // When the kIsCsv request succeeds, its word decides alone: 0 means no, even though both file
    // requests would succeed. When it fails, the other two count, and the success of either is
    // enough.
    const Case cases[] = {
        {STATUS_SUCCESS, 1, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, true},
        {STATUS_SUCCESS, 0, STATUS_SUCCESS, STATUS_SUCCESS, false},
        {STATUS_INVALID_DEVICE_REQUEST, 0, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST, true},
        {STATUS_INVALID_DEVICE_REQUEST, 0, STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        Start([&](uint32_t code, uint32_t) {
            switch (code) {
                case kIsCsv: {
                    if (c.csv != STATUS_SUCCESS) {
                        return Status(c.csv);
                    }
                    std::vector<uint8_t> word(4);
                    StoreLe32(word.data(), c.csvWord);
                    return Bytes(word);
                }
                case kIsCsvFile:
                    return Status(c.csvFile);
                case kIsFileOnCsv:
                    return Status(c.onCsv);
                case kIsClustered:
                    // The word is zero, so a yes from IsClustered can only come from the success
                    // of the request.
                    return Bytes(std::vector<uint8_t>(4));
                default:
                    return Status(STATUS_INVALID_DEVICE_REQUEST);
            }
        });
        const WinVolume volume(kA);
        EXPECT_EQ(volume.IsClusterSharedVolume(), c.isCsv);
        EXPECT_TRUE(volume.IsClustered()) << "answered with a zero word";
    }
    // With the server gone the question cannot be put at all, and IsClustered throws, whereas a
    // device that merely rejects the request gives false. Constructing the WinVolume is expected
    // to work without a server.
    mServer.reset();
    const WinVolume gone(kA);
    EXPECT_TRUE(FailureText([&] {
                    gone.IsClustered();
                }).starts_with("Failed to determine if '\\\\?\\Volume{0a1b2c3d"));
}

TEST_F(WinVolumeTest, EnumerationAddsTheSystemPartitionOnlyWhenMissing) {
    // The volume list comes from the manager side of OneVolume, which bypasses this script, so
    // enumeration works although the volume's device refuses everything.
    Start([](uint32_t, uint32_t) { return Status(STATUS_INVALID_DEVICE_REQUEST); });
    // No system partition published: the enumeration fails with the registry's cause.
    EXPECT_EQ(FailureText([] { WinVolume::EnumerateVolumes(); }),
              "Failed to retrieve system volume DOS device path");
    RegistryKey machine;
    ASSERT_EQ(RegistryKey::OpenMachine(machine), STATUS_SUCCESS);
    // This is the device name of the one listed volume, so no second volume is added.
    ASSERT_EQ(PublishSystemVolumes(machine, u"\\Device\\HarddiskVolume2", u"D:\\Windows"),
              STATUS_SUCCESS);
    auto volumes = WinVolume::EnumerateVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->GetName(), kA) << "trailing backslash removed";
    // No listed volume has this device name, so one is added for it, in device form and without a
    // GUID, although OneVolume would refuse to open that path.
    ASSERT_EQ(PublishSystemVolumes(machine, u"\\Device\\HarddiskVolume7", u"D:\\Windows"),
              STATUS_SUCCESS);
    volumes = WinVolume::EnumerateVolumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[1]->GetName(), u"\\\\.\\HarddiskVolume7");
    EXPECT_FALSE(volumes[1]->GetGuid().has_value());
    // The Windows directory lies under a mount point of the volume.
    EXPECT_EQ(WinVolume::GetBootVolume()->GetName(), kA);
}

}  // namespace
}  // namespace win_volume_test
}  // namespace vyr
