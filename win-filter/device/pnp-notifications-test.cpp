/*
 * Drives the driver's two plug-and-play callbacks: one follows a single volume's mount, lock,
 * dismount and removal events, the other follows volume interfaces as they arrive or go. The base
 * fixture sets a filter over a fake volume and fills the device and driver contexts by hand; the
 * derived ones add the interface registration or an active filter with a stopped worker. Events go
 * straight into a callback through Notify and Report, or through the registration with the kshim
 * report functions. Results are read from the mount flags, the registration pointer and the log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win-filter/device/device-context.h"
#include "win-filter/device/device-pnp-notifications.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/fake-device-test-support.h"
#include "win-filter/device/volume-interface-notification.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/pnp.h"
#include "win-filter/log-capture.h"
#include "win-filter/worker.h"

namespace {

using device_test::Bytes;
using device_test::FakeDevice;
using device_test::FakeFileSystem;
using device_test::FilterOnFake;
using device_test::Reply;

const std::u16string kVolumeName = u"\\Device\\HarddiskVolumeP1";
const std::u16string kGuidLink = u"\\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";
// Stands for an event or interface class that neither callback knows. The text form below is what
// the log prints: the first two bytes of the last array, A1 B2, make up the fourth group.
constexpr GUID kOtherGuid = {0x12345678, 0xABCD, 0xEF01, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};
constexpr char kOtherGuidText[] = "{12345678-ABCD-EF01-A1B2-C3D4E5F60718}";

// The lengths are in bytes: the 48 characters of kGuidLink give 96. The result borrows the text's
// buffer and counts no terminator, so the string must outlive it.
UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<WCHAR*>(text.data())};
}

// A volume with a filter device over it whose DeviceContext holds what the notifications use, built by hand;
// the driver's context has an empty filter collection.
class VolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        volume_.AddLink(kGuidLink);
        // The reply is a 2-byte length of 4 followed by the four id bytes, which the unique-name
        // test expects to see again at its fake mount point manager.
        volume_.On(0x004D0000, Reply{STATUS_SUCCESS, Bytes().U16(4).Raw("P1id", 4).Take()});
        filter_ = std::make_unique<FilterOnFake>(volume_);
        context_ = GetDeviceContext(filter_->Device());
        ASSERT_NE(context_, nullptr);
        context_->deviceId = 0x5A5A;
        context_->device = filter_->Device();
        context_->ioTarget = filter_->Target();
        KeInitializeSpinLock(&context_->mountLock);
        context_->filterSlot.Init();
        UNICODE_STRING name = Counted(kVolumeName);
        ASSERT_EQ(WdfStringCreate(&name, WDF_NO_OBJECT_ATTRIBUTES, &context_->volumeName), STATUS_SUCCESS);
        // The callback is given only the notification, so this link is how it reaches the flags in
        // the context.
        context_->targetNotification.Bind(context_);
        driver_ = GetDriverContext(filter_->Driver());
        driver_->Construct(filter_->Driver(), vyr::filter_api::kFilterVersion);
        ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &driver_->filterDevices), STATUS_SUCCESS);
        registrations_ = kshim::PnpNotificationCount();
    }

    void TearDown() override {
        // Also runs for tests that never registered, so Unregister has to accept an empty
        // registration.
        context_->targetNotification.Unregister();
        EXPECT_EQ(kshim::PnpNotificationCount(), registrations_);
        WdfObjectDelete(context_->volumeName);
        WdfObjectDelete(driver_->filterDevices);
        filter_.reset();
    }

    void SetFlags(uint8_t mounted, uint8_t locked) {
        context_->mounted = mounted;
        context_->locked = locked;
    }

    // Calls the callback without any registration, so a test can pass a header with a wrong
    // version or size. The default size is 32: two 2-byte fields, a 16-byte GUID, 4 bytes of
    // padding and an 8-byte pointer.
    void Notify(const GUID& event, USHORT version = 1, USHORT size = sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION)) {
        TARGET_DEVICE_REMOVAL_NOTIFICATION notification{version, size, event, nullptr};
        DevicePnpNotificationCallback(&notification, &context_->targetNotification);
    }

    LogCapture log_;
    FakeDevice volume_{kVolumeName};
    std::unique_ptr<FilterOnFake> filter_;
    DeviceContext* context_ = nullptr;
    DriverContext* driver_ = nullptr;
    size_t registrations_ = 0;
};

using DevicePnpNotificationsTest = VolumeFixture;

TEST_F(DevicePnpNotificationsTest, EventsKeepTheMountFlags) {
    struct Case {
        const GUID* event;
        uint8_t mounted_before;
        uint8_t locked_before;
        bool system_volume;
        uint8_t mounted_after;
        uint8_t locked_after;
        const char* line;
    };
    // An ordinary dismount takes mounted from 1 to 0, while the same event on the system volume
    // leaves both flags at 1. A failed dismount puts mounted back to 1 and a failed lock clears
    // locked. A query for removal and an unknown event change neither flag.
    const Case cases[] = {
        {&GUID_IO_VOLUME_LOCK, 1, 0, false, 1, 1, "Event: IO_VOLUME_LOCK"},
        {&GUID_IO_VOLUME_UNLOCK, 1, 1, false, 1, 0, "Event: IO_VOLUME_UNLOCK"},
        {&GUID_IO_VOLUME_LOCK_FAILED, 0, 1, false, 0, 0, "Event: IO_VOLUME_LOCK_FAILED"},
        {&GUID_IO_VOLUME_DISMOUNT, 1, 0, false, 0, 0, "Event: IO_VOLUME_DISMOUNT"},
        {&GUID_IO_VOLUME_DISMOUNT, 1, 1, true, 1, 1, "Event: IO_VOLUME_DISMOUNT"},
        {&GUID_IO_VOLUME_DISMOUNT_FAILED, 0, 0, false, 1, 0, "Event: IO_VOLUME_DISMOUNT_FAILED"},
        {&GUID_TARGET_DEVICE_QUERY_REMOVE, 1, 0, false, 1, 0, "Event: TARGET_DEVICE_QUERY_REMOVE"},
        {&kOtherGuid, 1, 1, false, 1, 1, "Event: {12345678-ABCD-EF01-A1B2-C3D4E5F60718}"},
    };
    for (const Case& c : cases) {
        log_.Clear();
        SetFlags(c.mounted_before, c.locked_before);
        context_->systemVolume = c.system_volume ? 1 : 0;
        Notify(*c.event);
        EXPECT_EQ(context_->mounted, c.mounted_after) << c.line;
        EXPECT_EQ(context_->locked, c.locked_after) << c.line;
        EXPECT_EQ(log_.Count(std::string("[00005a5a] [DevicePnpNotification] ") + c.line), 1u) << c.line;
    }
}

TEST_F(DevicePnpNotificationsTest, MalformedNotificationsAreIgnored) {
    struct Case {
        USHORT version;
        USHORT size;
        const char* line;
    };
    // The first row has the right size but the wrong version, the second the right version but one
    // byte too few.
    const Case cases[] = {
        {2, 32, "Unexpected notification version or size: 0x2h, 32h"},
        {1, 31, "Unexpected notification version or size: 0x1h, 31h"},
    };
    for (const Case& c : cases) {
        SetFlags(1, 0);
        // A dismount is sent because it would clear mounted if it were accepted; mounted staying 1
        // proves that the notification was dropped.
        Notify(GUID_IO_VOLUME_DISMOUNT, c.version, c.size);
        EXPECT_EQ(context_->mounted, 1u);
        EXPECT_EQ(log_.Count(std::string("[00005a5a] [DevicePnpNotification] ") + c.line), 1u) << c.line;
    }
    EXPECT_EQ(log_.Count("Event: IO_VOLUME_DISMOUNT"), 0u);
}

TEST_F(DevicePnpNotificationsTest, MountOfARealFileSystemSetsMounted) {
    struct Case {
        std::u16string driver;
        uint8_t mounted;
        const char* line;
    };
    // An empty name means that no file system sits on the volume. That case and RAW leave mounted
    // at 0; Ntfs and ReFS set it to 1.
    const Case cases[] = {
        {u"", 0, "Skipping mount event"},
        {u"\\FileSystem\\RAW", 0, "Skipping mount event"},
        {u"\\FileSystem\\Ntfs", 1, "Event processed"},
        {u"\\FileSystem\\ReFS", 1, "Event processed"},  // an inactive filter has no control value to update
    };
    for (const Case& c : cases) {
        log_.Clear();
        SetFlags(0, 0);
        std::unique_ptr<FakeFileSystem> file_system;
        if (!c.driver.empty()) {
            // Attached to the volume's device for this case alone: it is destroyed at the end of
            // the pass, so the next case starts without a file system.
            file_system = std::make_unique<FakeFileSystem>(c.driver, volume_.Object());
        }
        Notify(GUID_IO_VOLUME_MOUNT);
        EXPECT_EQ(context_->mounted, c.mounted) << c.line;
        EXPECT_EQ(context_->locked, 0u) << c.line;
        EXPECT_EQ(log_.Count(std::string("[00005a5a] [DevicePnpNotification] ") + c.line), 1u) << c.line;
        // Without a mount manager the unique name is only a logged failure.
        EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotification] Failed to get volume unique name: 0xc0000033 (:"),
                  1u);
    }
}

TEST_F(DevicePnpNotificationsTest, MountLogsTheVolumeUniqueName) {
    FakeDevice manager(u"\\Device\\MountPointManager");
    // The request holds 24 bytes ahead of the id, so the handler compares everything from byte 24
    // on.
    manager.On(0x006D0008, [](const device_test::ControlCall& call) {
        // Only the id this volume has is known.
        const std::vector<uint8_t> id = std::vector<uint8_t>(call.input.begin() + 24, call.input.end());
        if (id != std::vector<uint8_t>{'P', '1', 'i', 'd'}) {
            return Reply{STATUS_INVALID_PARAMETER};
        }
        const size_t names = kGuidLink.size() * sizeof(char16_t);
        // One mount point: the fields take 4 + 4 + 4 + 2 + 18 = 32 bytes, so the name starts at
        // offset 32. Its 48 characters make 96 bytes, which gives a total size of 128.
        return Reply{STATUS_SUCCESS, Bytes()
                                         .U32(static_cast<uint32_t>(32 + names))
                                         .U32(1)
                                         .U32(32)
                                         .U16(static_cast<uint16_t>(names))
                                         .Zeros(18)
                                         .Text(kGuidLink)
                                         .Take()};
    });
    FakeFileSystem file_system(u"\\FileSystem\\Ntfs", volume_.Object());
    Notify(GUID_IO_VOLUME_MOUNT);
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotification] Volume unique name: \\??\\Volume{6b29fc40-ca47-1067-"
                         "b31d-00dd010662da}"),
              1u);
    EXPECT_EQ(context_->mounted, 1u);

    // With another id the manager refuses the request with STATUS_INVALID_PARAMETER, yet the
    // callback is expected to log 0xc0000225, STATUS_NOT_FOUND. The log is not cleared in between,
    // so the count of one also shows that the first mount did not log this failure.
    volume_.On(0x004D0000, Reply{STATUS_SUCCESS, Bytes().U16(4).Raw("P2id", 4).Take()});
    Notify(GUID_IO_VOLUME_MOUNT);
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotification] Failed to get volume unique name: 0xc0000225 (:"), 1u);
}

TEST_F(DevicePnpNotificationsTest, RegistrationFollowsRemoval) {
    DevicePnpNotifications& notifications = context_->targetNotification;
    ASSERT_EQ(notifications.Register(), STATUS_SUCCESS);
    void* first = notifications.registration;
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(kshim::PnpNotificationCount(), registrations_ + 1);
    // Registering twice succeeds but keeps the first registration: same pointer, and still one log
    // line.
    EXPECT_EQ(notifications.Register(), STATUS_SUCCESS);
    EXPECT_EQ(notifications.registration, first);
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotifications] Registering."), 1u);

    // Events of the volume's stack reach the handler.
    SetFlags(1, 0);
    // Goes through the registration, unlike Notify, so it shows that the callback is attached to
    // this volume's stack.
    kshim::ReportTargetDeviceChange(volume_.Object(), GUID_IO_VOLUME_LOCK);
    EXPECT_EQ(context_->locked, 1u);

    // A cancelled removal drops the registration and makes a new one, hence one Unregistering
    // line, a second Registering line and an unchanged count.
    kshim::ReportTargetDeviceChange(volume_.Object(), GUID_TARGET_DEVICE_REMOVE_CANCELLED);
    EXPECT_NE(notifications.registration, nullptr);
    EXPECT_EQ(kshim::PnpNotificationCount(), registrations_ + 1);
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotifications] Unregistering."), 1u);
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotifications] Registering."), 2u);

    kshim::ReportTargetDeviceChange(volume_.Object(), GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    EXPECT_EQ(notifications.registration, nullptr);
    EXPECT_EQ(kshim::PnpNotificationCount(), registrations_);
    notifications.Unregister();
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotifications] Unregistering."), 2u);
}

TEST_F(DevicePnpNotificationsTest, RegistrationFailsForAMissingVolume) {
    // The fixture's string is deleted before its handle is overwritten; tear-down deletes the
    // replacement.
    WdfObjectDelete(context_->volumeName);
    const std::u16string missing = u"\\Device\\HarddiskVolumeGone";
    UNICODE_STRING name = Counted(missing);
    ASSERT_EQ(WdfStringCreate(&name, WDF_NO_OBJECT_ATTRIBUTES, &context_->volumeName), STATUS_SUCCESS);
    EXPECT_EQ(context_->targetNotification.Register(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(context_->targetNotification.registration, nullptr);
    // The expected text includes the number after the colon, 56, so this check is tied to it; the
    // other status checks here stop at the colon.
    EXPECT_EQ(log_.Count("[00005a5a] [DevicePnpNotifications] Failed to register callback: 0xc0000034 (:56)"), 1u);
}

// The driver's interface registration over a hand-built driver context whose collection holds the filter.
class VolumeInterfaceNotificationTest : public VolumeFixture {
protected:
    void SetUp() override {
        // The base takes its count of registrations first, so the one made here is above it and
        // must be gone before the base's tear-down compares.
        VolumeFixture::SetUp();
        notification_ = &driver_->volumeNotification;
        ASSERT_EQ(notification_->Register(driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        notification_->Unregister();
        notification_->Unregister();  // harmless the second time
        VolumeFixture::TearDown();
    }

    void Report(const GUID& event, const GUID& interface_class, const std::u16string& link) {
        UNICODE_STRING text = Counted(link);
        // 48 is the size of the structure: two 2-byte fields and two 16-byte GUIDs make 36,
        // padding brings it to 40 and the pointer to 48.
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{1, 48, event, interface_class, &text};
        VolumeInterfaceNotificationCallback(&notification, notification_);
    }

    VolumeInterfaceNotification* notification_ = nullptr;
};

TEST_F(VolumeInterfaceNotificationTest, ArrivalRegistersTheFilterListener) {
    // An arriving link has to lead to a filter in this collection; without this step the arrival
    // would fail as it does in the next test.
    ASSERT_EQ(WdfCollectionAdd(driver_->filterDevices, filter_->Device()), STATUS_SUCCESS);
    UNICODE_STRING link = Counted(kGuidLink);
    kshim::ReportInterfaceChange(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_VOLUME, &link);
    EXPECT_EQ(log_.Count("[DriverPnpNotification] Volume device interface arrived: \\??\\Volume{6b29fc40"), 1u);
    EXPECT_NE(context_->targetNotification.registration, nullptr);
    EXPECT_EQ(log_.Count("[DriverPnpNotification] Failed to register volume pnp notification listener"), 0u);
}

TEST_F(VolumeInterfaceNotificationTest, ArrivalOfAnUnfilteredVolumeIsLogged) {
    UNICODE_STRING link = Counted(kGuidLink);
    kshim::ReportInterfaceChange(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_VOLUME, &link);
    // The link belongs to the fake volume but the collection is empty, hence STATUS_NOT_FOUND. The
    // unknown link below fails with STATUS_OBJECT_NAME_NOT_FOUND instead.
    EXPECT_EQ(log_.Count("[DriverPnpNotification] Failed to register volume pnp notification listener: 0xc0000225 (:"),
              1u);
    Report(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_VOLUME, u"\\??\\Volume{nothing-there}");
    EXPECT_EQ(log_.Count("[DriverPnpNotification] Failed to register volume pnp notification listener: 0xc0000034 (:"),
              1u);
    EXPECT_EQ(context_->targetNotification.registration, nullptr);
}

TEST_F(VolumeInterfaceNotificationTest, OtherNotificationsAreOnlyLogged) {
    struct Case {
        USHORT version;
        USHORT size;
        const GUID* event;
        const GUID* interface_class;
        std::u16string link;
        std::string line;
    };
    // The first five rows differ from a valid arrival in one field: version, size, size, class,
    // event. The sixth is a removal and the last has an empty link.
    const Case cases[] = {
        {2, 48, &GUID_DEVICE_INTERFACE_ARRIVAL, &GUID_DEVINTERFACE_VOLUME, kGuidLink,
         "Unexpected notification version or size: 0x2h, 48h"},
        {1, 31, &GUID_DEVICE_INTERFACE_ARRIVAL, &GUID_DEVINTERFACE_VOLUME, kGuidLink,
         "Unexpected notification version or size: 0x1h, 31h"},
        {1, 40, &GUID_DEVICE_INTERFACE_ARRIVAL, &GUID_DEVINTERFACE_VOLUME, kGuidLink,
         "Unexpected notification version or size: 0x1h, 40h"},
        {1, 48, &GUID_DEVICE_INTERFACE_ARRIVAL, &kOtherGuid, kGuidLink,
         std::string("Unsupported interface class guid ") + kOtherGuidText},
        {1, 48, &kOtherGuid, &GUID_DEVINTERFACE_VOLUME, kGuidLink,
         std::string("Unsupported volume interface event ") + kOtherGuidText},
        {1, 48, &GUID_DEVICE_INTERFACE_REMOVAL, &GUID_DEVINTERFACE_VOLUME, kGuidLink,
         "Volume device interface removed: \\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}"},
        {1, 48, &GUID_DEVICE_INTERFACE_ARRIVAL, &GUID_DEVINTERFACE_VOLUME, u"", "Empty interface symbolic link"},
    };
    // The filter is in the collection so that a row wrongly treated as a valid arrival would
    // register the listener; otherwise the null registration would prove nothing.
    ASSERT_EQ(WdfCollectionAdd(driver_->filterDevices, filter_->Device()), STATUS_SUCCESS);
    for (const Case& c : cases) {
        log_.Clear();
        UNICODE_STRING text = Counted(c.link);
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{c.version, c.size, *c.event, *c.interface_class, &text};
        EXPECT_EQ(VolumeInterfaceNotificationCallback(&notification, notification_), STATUS_SUCCESS);
        EXPECT_EQ(log_.Count("[DriverPnpNotification] " + c.line), 1u) << c.line;
        EXPECT_EQ(context_->targetNotification.registration, nullptr) << c.line;
    }
}

// An active filter on the volume (a hand-built filter context in the device's slot) in the driver's
// collection. The driver's worker is stopped, so every persistence task queued is dropped unrun with a line
// that names it.
class StoreRoleTest : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        ASSERT_EQ(WdfCollectionAdd(driver_->filterDevices, filter_->Device()), STATUS_SUCCESS);
        ASSERT_EQ(Worker::Create(&driver_->worker, 0), STATUS_SUCCESS);
        // Stopped before any event is sent, so no task can run against the hand-built filter and
        // the tests see just the names.
        Worker::RequestStop(driver_->worker);

        config_.operation_timeout_us = 1000000;
        active_.ref.Init();
        active_.driverContext = driver_;
        active_.deviceId = context_->deviceId;
        active_.device = filter_->Device();
        active_.config = &config_;
        active_.deviceState = context_;
        active_.persistence.Init(&active_);
        // Published last, when the fields are filled in: from here on the callback can find the
        // filter through the slot.
        context_->filterSlot.Publish(&active_);
    }

    void TearDown() override {
        // Take empties the slot, and the reference it held is released. A count of 0 then shows
        // that the callbacks gave back the references they took.
        RefSlot<FilterContext>::Release(context_->filterSlot.Take());
        EXPECT_EQ(active_.ref.count, 0);
        active_.persistence.Destroy();
        Worker::Release(&driver_->worker);
        VolumeFixture::TearDown();
    }

    // The tasks dropped since the log was last cleared, in order.
    std::vector<std::string> DroppedTasks() const {
        static constexpr std::string_view kMarker = "[Worker] The thread is stopping, dropping task '";
        std::vector<std::string> tasks;
        for (const std::string& line : log_.Lines()) {
            const size_t at = line.find(kMarker);
            if (at != std::string::npos) {
                const size_t begin = at + kMarker.size();
                // A line with task 'update-oct' yields update-oct. Without a closing quote the
                // length runs past the end and substr stops at the end of the line.
                tasks.push_back(line.substr(begin, line.find('\'', begin) - begin));
            }
        }
        return tasks;
    }

    DeviceConfig config_{};
    FilterContext active_{};
};

TEST_F(StoreRoleTest, StoreVolumeEventsCloseAndReopenTheStores) {
    using Tasks = std::vector<std::string>;
    struct Case {
        const char* what;
        const GUID* event;
        bool store_role;
        uint8_t mounted;
        std::u16string file_system;
        Tasks tasks;
    };
    // With the role, a lock or dismount closes the store and a return of the volume opens it
    // again. Mounted as it was before the event decides an unlock: 1 opens, 0 flushes and closes.
    // A failed lock at 0 queues nothing, but a failed dismount at 0 reopens. Without the role the
    // store tasks are absent, while update-oct still follows a ReFS mount.
    const Case cases[] = {
        {"query remove", &GUID_TARGET_DEVICE_QUERY_REMOVE, true, 1, u"", {"close-store-file"}},
        {"remove cancelled", &GUID_TARGET_DEVICE_REMOVE_CANCELLED, true, 1, u"", {"open-store-nowait"}},
        {"remove complete", &GUID_TARGET_DEVICE_REMOVE_COMPLETE, true, 1, u"", {}},
        {"lock", &GUID_IO_VOLUME_LOCK, true, 1, u"", {"close-store-file"}},
        {"unlock while mounted", &GUID_IO_VOLUME_UNLOCK, true, 1, u"", {"open-store-nowait"}},
        {"unlock while dismounted", &GUID_IO_VOLUME_UNLOCK, true, 0, u"", {"flush-and-close-store"}},
        {"failed lock while mounted", &GUID_IO_VOLUME_LOCK_FAILED, true, 1, u"", {"open-store-nowait"}},
        {"failed lock while dismounted", &GUID_IO_VOLUME_LOCK_FAILED, true, 0, u"", {}},
        {"dismount", &GUID_IO_VOLUME_DISMOUNT, true, 1, u"", {"close-store-file"}},
        {"failed dismount", &GUID_IO_VOLUME_DISMOUNT_FAILED, true, 0, u"", {"open-store-nowait"}},
        {"NTFS mount", &GUID_IO_VOLUME_MOUNT, true, 0, u"\\FileSystem\\Ntfs", {"open-store-nowait"}},
        {"ReFS mount", &GUID_IO_VOLUME_MOUNT, true, 0, u"\\FileSystem\\ReFS", {"open-store-nowait", "update-oct"}},
        {"RAW mount", &GUID_IO_VOLUME_MOUNT, true, 0, u"\\FileSystem\\RAW", {}},
        {"lock, no role", &GUID_IO_VOLUME_LOCK, false, 1, u"", {}},
        {"unlock while dismounted, no role", &GUID_IO_VOLUME_UNLOCK, false, 0, u"", {}},
        {"dismount, no role", &GUID_IO_VOLUME_DISMOUNT, false, 1, u"", {}},
        {"ReFS mount, no role", &GUID_IO_VOLUME_MOUNT, false, 0, u"\\FileSystem\\ReFS", {"update-oct"}},
    };
    for (const Case& c : cases) {
        log_.Clear();
        context_->persistentStoreRole = c.store_role ? 1 : 0;
        SetFlags(c.mounted, 0);
        std::unique_ptr<FakeFileSystem> file_system;
        if (!c.file_system.empty()) {
            file_system = std::make_unique<FakeFileSystem>(c.file_system, volume_.Object());
        }
        Notify(*c.event);
        // Compares the whole list, so an extra task or a different order fails as well.
        EXPECT_EQ(DroppedTasks(), c.tasks) << c.what;
    }
}

}  // namespace
