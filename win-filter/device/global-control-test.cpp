/*
 * Drives the global control device with control requests on a simulated machine and checks status,
 * byte count and reply bytes. Tests that need filters add volumes and activate them through each
 * volume's own control device before sending requests to the global one. The paging test depends
 * on exact entry sizes, and the sync tag test reads the tag back from the volume's connection.
 */
#include "win-filter/device/global-control.h"

#include "win-filter/device/machine-fixture.h"

namespace {

namespace fa = vyr::filter_api;
using fixture::U64s;

// One list entry: the name and its 16-bit NUL.
std::vector<uint8_t> EntryBytes(std::u16string_view name) { return Utf16Bytes(name, true); }

class GlobalControlTest : public fixture::MachineFixture {};

// The twelve reply bytes read as three little-endian 32-bit values: 0x0D is 13, then 0, then
// 0x0450, which is 1104.
TEST_F(GlobalControlTest, VersionIsThirteenZeroElevenHundredFour) {
    kshim::DeviceHandle* global = OpenGlobal();
    const kshim::ControlReply reply = Control(global, fa::IOCTL_VYR_GET_VERSION, {}, 12);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 12u);
    EXPECT_EQ(reply.output, (std::vector<uint8_t>{0x0D, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x04, 0, 0}));
    // One byte short of the reply is refused outright; the version is not truncated to fit.
    EXPECT_EQ(Control(global, fa::IOCTL_VYR_GET_VERSION, {}, 11).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(global, fa::MakeControlCode(fa::kFilterDeviceType, 1004), {}, 12).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Control(global, fa::IOCTL_VYR_GET_STATUS, {}, 40).status, STATUS_INVALID_DEVICE_REQUEST);
}

// The volume is added but not activated, so the snapshot is empty and the handler skips the walk.
// The offset is then compared with no entry, which is why 1000 succeeds just as 0 does.
TEST_F(GlobalControlTest, ListWithoutActiveFiltersIsEmptyAtEveryOffset) {
    AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
    kshim::DeviceHandle* global = OpenGlobal();
    for (uint64_t offset : {0ull, 2ull, 1000ull}) {
        const kshim::ControlReply reply = Control(global, fa::IOCTL_VYR_LIST_ACTIVE_FILTERS, U64s({offset}), 64);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 0u);
    }
}

// Two active filters: one named by the mount manager (a GUID link with its trailing backslash, 98 bytes), one
// the mount manager does not know (its device name, 48 bytes); an inactive volume between them is not listed.
TEST_F(GlobalControlTest, ListPagesWholeEntriesFromTheCallersOffset) {
    const std::u16string guidName = u"\\??\\Volume{00000000-0000-0000-0000-00000000000a}\\";
    const std::u16string deviceName = u"\\Device\\HarddiskVolume10";
    Volume& named = AddVolume(u"\\Device\\HarddiskVolume9", guidName, 9);
    AddVolume(u"\\Device\\HarddiskVolume3", u"\\??\\Volume{00000000-0000-0000-0000-000000000003}", 3);
    Volume& unnamed = AddVolume(deviceName, u"", 10);
    ASSERT_EQ(Activate(OpenControl(named)), STATUS_SUCCESS);
    ASSERT_EQ(Activate(OpenControl(unnamed)), STATUS_SUCCESS);
    kshim::DeviceHandle* global = OpenGlobal();

    // The buffer fits the first entry exactly, 98 bytes of name plus a 2-byte NUL. The second
    // finds no room, which ends the page with success.
    const kshim::ControlReply first = Control(global, fa::IOCTL_VYR_LIST_ACTIVE_FILTERS, U64s({0}), 100);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(first.information, 100u);
    EXPECT_EQ(std::vector<uint8_t>(first.output.begin(), first.output.begin() + 100), EntryBytes(guidName));

    // The next offset is the byte count already received: 100 passes over the first entry, and the
    // second takes 48 + 2 = 50 bytes.
    const kshim::ControlReply second = Control(global, fa::IOCTL_VYR_LIST_ACTIVE_FILTERS, U64s({100}), 100);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    ASSERT_EQ(second.information, 50u);
    EXPECT_EQ(std::vector<uint8_t>(second.output.begin(), second.output.begin() + 50), EntryBytes(deviceName));

    const kshim::ControlReply whole = Control(global, fa::IOCTL_VYR_LIST_ACTIVE_FILTERS, U64s({0}), 4096);
    EXPECT_EQ(whole.information, 150u);

    constexpr uint32_t kList = fa::IOCTL_VYR_LIST_ACTIVE_FILTERS;
    // An offset must fall on an entry boundary: 50 splits the first entry, while 150 is exactly
    // the end and gives an empty success. A 60-byte buffer fails because zero bytes with success
    // would look like the end of the list.
    ExpectReplies(global, {
        {"offset inside the first entry", kList, U64s({50}), 100, STATUS_RETRY},
        {"first entry larger than the buffer", kList, U64s({0}), 60, STATUS_BUFFER_TOO_SMALL},
        {"short input", kList, std::vector<uint8_t>(4, 0), 100, STATUS_BUFFER_TOO_SMALL},
        {"no output buffer", kList, U64s({0}), 0, STATUS_BUFFER_TOO_SMALL},
        {"past the last entry", kList, U64s({150}), 100, STATUS_SUCCESS},
    });
}

TEST_F(GlobalControlTest, SyncTagReachesTheRingOfEverySendingVolume) {
    Volume& volume = AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
    kshim::DeviceHandle* control = OpenControl(volume);
    ASSERT_EQ(Activate(control), STATUS_SUCCESS);
    fixture::Connection connection;
    ASSERT_EQ(Connect(control, 65536, &connection), STATUS_SUCCESS);
    ASSERT_EQ(Control(control, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
    kshim::DeviceHandle* global = OpenGlobal();

    // Both refusals come before the driver marks a tag as in progress, so they do not block tag 77
    // below.
    EXPECT_EQ(Control(global, fa::IOCTL_VYR_SEND_SYNC_TAG, U64s({0})).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(global, fa::IOCTL_VYR_SEND_SYNC_TAG, std::vector<uint8_t>(7, 1)).status,
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Control(global, fa::IOCTL_VYR_SEND_SYNC_TAG, U64s({77})).status, STATUS_SUCCESS);

    // The test makes no write on the volume, so the tag comes from the handler's second pass, and
    // it must appear once only.
    std::vector<fixture::Packet> tags;
    for (const fixture::Packet& packet : fixture::ReadPackets(connection)) {
        if (packet.type == fa::PacketType::SyncTag) {
            tags.push_back(packet);
        }
    }
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].field32, 77u);
    // The driver is idle again: the next tag is accepted.
    EXPECT_EQ(Control(global, fa::IOCTL_VYR_SEND_SYNC_TAG, U64s({78})).status, STATUS_SUCCESS);
}

TEST_F(GlobalControlTest, ShutdownNotificationReachesTheGlobalDevice) {
    Volume& volume = AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
    ASSERT_EQ(Activate(OpenControl(volume)), STATUS_SUCCESS);
    // Drops the activation messages, so the count covers the shutdown alone.
    log_.Clear();
    machine_->Shutdown();
    EXPECT_EQ(log_.Count("[Driver] Processing SHUTDOWN event"), 1u);
}

}  // namespace
