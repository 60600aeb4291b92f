// Device notification registrations: what is refused before anything is registered, the result
// codes' Win32 errors, and the delivery of a scripted events device's events.
#include "platform/cm-notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device-setup.h"
#include "platform/devio-server.h"
#include "platform/ip-interface-notify.h"
#include "platform/net-adapters.h"
#include "platform/temp-dir-test-util.h"
#include "platform/utf16.h"

namespace vyr::platform {
namespace {

// For registrations that are only checked for acceptance, where the callback's work does not
// matter.
uint32_t Ignore(CmNotification*, void*, uint32_t, const CmNotifyEventData*, uint32_t) {
    return 0;
}

// Each case spoils a default filter in one respect, so the result code can be traced to that one
// check. The later calls leave out one pointer argument at a time.
TEST(CmNotifyTest, MalformedRegistrationsAreRefused) {
    struct Case {
        const char* label;
        CmNotifyFilter filter;
        ConfigRet expected;
    };
    CmNotifyFilter wrongSize;
    wrongSize.size = 400;
    CmNotifyFilter flagged;
    flagged.flags = 1;
    CmNotifyFilter instance;
    instance.filterType = CmNotifyFilterType::DeviceInstance;
    CmNotifyFilter handleWithoutPath;
    handleWithoutPath.filterType = CmNotifyFilterType::DeviceHandle;
    // The value is not a real handle. Registration only compares it with null, so it serves to get
    // past that check and leave the missing path as the sole error.
    handleWithoutPath.target = reinterpret_cast<DeviceHandle*>(0x10);
    CmNotifyFilter handleWithoutHandle;
    handleWithoutHandle.filterType = CmNotifyFilterType::DeviceHandle;
    handleWithoutHandle.targetPath = u"\\\\.\\PhysicalDrive0";
    CmNotifyFilter unknownType;
    unknownType.filterType = static_cast<CmNotifyFilterType>(9);
    const Case cases[] = {
        {"wrong size", wrongSize, CR_INVALID_DATA},
        {"flags", flagged, CR_INVALID_FLAG},
        {"instance filter", instance, CR_INVALID_DATA},
        {"handle filter without path", handleWithoutPath, CR_INVALID_DATA},
        {"handle filter without handle", handleWithoutHandle, CR_INVALID_DATA},
        {"unknown filter type", unknownType, CR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CmNotification* out = nullptr;
        EXPECT_EQ(CM_Register_Notification(&c.filter, nullptr, &Ignore, &out), c.expected);
        // A refused registration must leave the caller's handle untouched, here still null.
        EXPECT_EQ(out, nullptr);
    }
    CmNotification* out = nullptr;
    CmNotifyFilter good;
    good.classGuid = kVolumeInterfaceClass;
    EXPECT_EQ(CM_Register_Notification(nullptr, nullptr, &Ignore, &out), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Register_Notification(&good, nullptr, nullptr, &out), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Register_Notification(&good, nullptr, &Ignore, nullptr), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Unregister_Notification(nullptr), CR_INVALID_POINTER);

    // A good one registers without a host and is released once.
    ASSERT_EQ(CM_Register_Notification(&good, nullptr, &Ignore, &out), CR_SUCCESS);
    ASSERT_NE(out, nullptr);
    // This is the only registration, so releasing it also stops and joins the dispatcher's thread.
    EXPECT_EQ(CM_Unregister_Notification(out), CR_SUCCESS);
}

// The events device of a host, answering waits from a queue the test fills.
class ScriptedEventsDevice : public IDeviceNamespace {
public:
    // Events pushed while nobody waits stay in the queue and are returned by the next wait.
    void Push(StorageEvent event) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
        changed_.notify_all();
    }
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        // Other device paths do not exist on this host.
        if (!IsStorageEventsDevicePath(path)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        out = std::make_unique<File>(*this);
        return STATUS_SUCCESS;
    }

private:
    class File : public IDeviceFile {
    public:
        // Keeps only a reference, so the device must outlive its open files. The fixture declares
        // the device before the server for that reason: members are destroyed in reverse order.
        explicit File(ScriptedEventsDevice& device) : device_(device) {}
        DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t,
                            std::vector<UniqueFd>) override {
            // A wait request carries exactly four bytes, the timeout in milliseconds.
            if (code != kIoctlStorageEventsWait || input.size() != 4) {
                return {STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
            }
            uint32_t timeout = 0;
            // Copied out byte by byte because the span gives no promise about alignment.
            std::memcpy(&timeout, input.data(), sizeof timeout);
            std::unique_lock lock(device_.mutex_);
            // Gives up the mutex while it sleeps, so Push can get in. The predicate returns at
            // once when events are already queued and ignores wakeups that bring none.
            device_.changed_.wait_for(lock, std::chrono::milliseconds(timeout),
                                      [this] { return !device_.queue_.empty(); });
            // Takes the whole queue as one batch and empties it under the same lock, so an event
            // is handed out once and in the order it was pushed.
            std::vector<StorageEvent> events(device_.queue_.begin(), device_.queue_.end());
            device_.queue_.clear();
            auto batch = EncodeStorageEventBatch(events, 0);
            // Elements of a braced list are evaluated from left to right, so the size is read
            // before the batch is moved away. An empty batch is reported as a timeout, which the
            // dispatcher takes as a quiet interval and simply waits again.
            return {events.empty() ? STATUS_TIMEOUT : STATUS_SUCCESS,
                    batch.size(),
                    std::move(batch),
                    {}};
        }
        DeviceReply Read(uint64_t, uint32_t) override {
            return {STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
        }

    private:
        ScriptedEventsDevice& device_;
    };

    // Guards queue_, which the test thread fills while a wait from the server side drains it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<StorageEvent> queue_;
};

// A host with the scripted events device under a fresh root, and the calls its registrations get,
// as "<name> <action> <path or event GUID's first field>".
class CmNotifyDeliveryTest : public ::testing::Test {
protected:
    // Handed to the callback as its context, so it must stay alive and in place until its handle
    // is unregistered.
    struct Registration {
        CmNotifyDeliveryTest* test;
        std::string name;
        CmNotification* handle = nullptr;
        Registration* other = nullptr;  // unregistered by this one's callback, when set
        ConfigRet otherResult = CR_SUCCESS;
    };

    // The members, root_ among them, are constructed before this runs, so the server starts with
    // the fresh root already set up.
    void SetUp() override {
        DeviceServer::Options options;
        options.log = nullptr;
        server_ = std::make_unique<DeviceServer>(options, device_);
        ASSERT_EQ(server_->Start(), STATUS_SUCCESS);
    }
    void TearDown() override { server_->Stop(); }

    // Runs on the dispatcher's thread. It first releases `other`, if set, then writes down its own
    // call, so the recorded text also proves that the unregistering returned.
    static uint32_t Record(CmNotification*, void* context, uint32_t action,
                           const CmNotifyEventData* data, uint32_t) {
        auto* registration = static_cast<Registration*>(context);
        if (registration->other != nullptr) {
            registration->otherResult = CM_Unregister_Notification(registration->other->handle);
        }
        std::string text = registration->name + " " + std::to_string(action) + " ";
        // Interface events carry a path and device events a GUID, so only the field that belongs
        // to the filter type is read.
        text += data->filterType == CmNotifyFilterType::DeviceInterface
                    ? Utf16ToUtf8(data->symbolicLink, Utf16Mode::Lenient).value_or("?")
                    : std::to_string(data->eventGuid.data1);
        CmNotifyDeliveryTest& test = *registration->test;
        // Taken after the unregistering above, so this lock is not held while calling into the
        // dispatcher.
        std::lock_guard lock(test.mutex_);
        test.calls_.push_back(text);
        test.called_.notify_all();
        return 0;
    }
    // The filter may be a temporary: registering copies what it needs from it. The handle is
    // written into the Registration itself, where another callback can find it.
    void Register(Registration& registration, CmNotifyFilter filter) {
        registration.test = this;
        ASSERT_EQ(CM_Register_Notification(&filter, &registration, &Record, &registration.handle),
                  CR_SUCCESS);
    }
    // Waits (at most 10 s) until `count` calls came; returns them all.
    std::vector<std::string> Calls(size_t count) {
        std::unique_lock lock(mutex_);
        // When the time runs out the calls so far are returned, and the caller's comparison shows
        // which ones are missing.
        called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
        return calls_;
    }

    TempVyrRoot root_;
    ScriptedEventsDevice device_;
    std::unique_ptr<DeviceServer> server_;
    std::mutex mutex_;
    std::condition_variable called_;
    std::vector<std::string> calls_;
};

CmNotifyFilter ClassFilter(const EventGuid& interfaceClass) {
    CmNotifyFilter filter;
    filter.classGuid = interfaceClass;
    return filter;
}

CmNotifyFilter DeviceFilter(std::u16string path) {
    CmNotifyFilter filter;
    filter.filterType = CmNotifyFilterType::DeviceHandle;
    // Only has to be non-null to pass the registration's check.
    filter.target = reinterpret_cast<DeviceHandle*>(0x10);  // never used: the path names it
    filter.targetPath = std::move(path);
    return filter;
}

// Recorded calls show only the first field, in decimal: 0x3A1625BE appears as 974529982.
constexpr EventGuid kSizeChanged = {0x3A1625BE, 0xAD03, 0x49F1, {1, 2, 3, 4, 5, 6, 7, 8}};

// Four events make five calls. The added volume reaches only the volume class, the change only the
// opened volume, the added disk only the disk class, and the removal first the opened volume
// (action 5) and then the class (action 1).
TEST_F(CmNotifyDeliveryTest, EventsReachTheRegistrationsTheyConcernInOrder) {
    Registration volumes{this, "volumes"};
    Registration disks{this, "disks"};
    Registration volume{this, "volume"};
    Register(volumes, ClassFilter(kVolumeInterfaceClass));
    Register(disks, ClassFilter(kDiskInterfaceClass));
    // Opened under another letter case than the events name it.
    Register(volume, DeviceFilter(u"\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}"));
    const std::u16string path = u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}";
    // Pushed only after all three registrations are in, so each event is matched against all of
    // them.
    device_.Push({StorageEventType::Add, StorageDeviceKind::Volume, {}, path});
    device_.Push({StorageEventType::Change, StorageDeviceKind::Volume, kSizeChanged, path});
    device_.Push({StorageEventType::Add, StorageDeviceKind::Disk, {}, u"\\\\.\\PhysicalDrive5"});
    device_.Push({StorageEventType::Remove, StorageDeviceKind::Volume, {}, path});
    const std::string text = Utf16ToUtf8(path, Utf16Mode::Lenient).value_or("?");
    // The exact order can be compared because one thread makes all the calls. The removal's "5 0"
    // ends in 0 because that event was pushed with an empty GUID.
    EXPECT_EQ(Calls(5), (std::vector<std::string>{
                            "volumes 0 " + text,
                            "volume 6 " + std::to_string(kSizeChanged.data1),
                            "disks 0 \\\\.\\PhysicalDrive5",
                            "volume 5 0",
                            "volumes 1 " + text,
                        }));
    // The contexts are locals of this test, so the registrations have to be released before it
    // returns.
    for (Registration* registration : {&volumes, &disks, &volume}) {
        EXPECT_EQ(CM_Unregister_Notification(registration->handle), CR_SUCCESS);
    }
}

TEST_F(CmNotifyDeliveryTest, ARegistrationUnregisteredByAnotherCallbackIsNotCalledAgain) {
    // Two registrations of the volume class, each unregistering the other from its callback:
    // whichever is called first, the other is not called for the same event.
    Registration first{this, "first"};
    Registration second{this, "second"};
    // Both handles are filled in by the Register calls below, before any event is pushed, so the
    // callback finds a valid one.
    first.other = &second;
    second.other = &first;
    Register(first, ClassFilter(kVolumeInterfaceClass));
    Register(second, ClassFilter(kVolumeInterfaceClass));
    Registration disks{this, "disks"};
    Register(disks, ClassFilter(kDiskInterfaceClass));
    device_.Push({StorageEventType::Add, StorageDeviceKind::Volume, {}, u"\\\\.\\HarddiskVolume7"});
    // The disk event comes after: once it is seen, the volume event was delivered in full.
    device_.Push({StorageEventType::Add, StorageDeviceKind::Disk, {}, u"\\\\.\\PhysicalDrive5"});
    // If the released registration had been called as well, its line would be second and the check
    // on calls[1] would fail.
    const std::vector<std::string> calls = Calls(2);
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[1], "disks 0 \\\\.\\PhysicalDrive5");
    // rfind with position 0 tests for a prefix. Either one may be called first, because the
    // dispatcher goes through its registrations in order of their addresses.
    Registration& called = calls[0].rfind("first ", 0) == 0 ? first : second;
    Registration& released = &called == &first ? second : first;
    EXPECT_EQ(calls[0], called.name + " 0 \\\\.\\HarddiskVolume7");
    // Written by the callback before it took the fixture's mutex to record the call, so it can be
    // read here once Calls has seen that line.
    EXPECT_EQ(called.otherResult, CR_SUCCESS);
    // The dispatcher freed this one after its skipped call. The old address is only looked up and
    // not followed, so the answer is an error code.
    EXPECT_EQ(CM_Unregister_Notification(released.handle), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Unregister_Notification(called.handle), CR_SUCCESS);
    EXPECT_EQ(CM_Unregister_Notification(disks.handle), CR_SUCCESS);
}

// 4317 is the caller's fallback and comes back only for CR_FAILURE, the one code here without a
// mapping of its own.
TEST(CmNotifyTest, ResultsMapToWin32Errors) {
    EXPECT_EQ(CM_MapCrToWin32Err(CR_SUCCESS, 4317), ERROR_SUCCESS);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_OUT_OF_MEMORY, 4317), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_INVALID_DATA, 4317), ERROR_INVALID_DATA);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_FAILURE, 4317), 4317u);
}

TEST(IpInterfaceNotifyTest, LuidsAndLinkTypes) {
    // The type and the index must both come back out of the packed value, with its low 24 bits
    // left at zero.
    const NetLuid luid = MakeNetLuid(kIfTypeEthernet, 0x123456);
    EXPECT_EQ(NetLuidIfType(luid), kIfTypeEthernet);
    EXPECT_EQ(NetLuidIndex(luid), 0x123456u);
    EXPECT_EQ(luid & 0xFFFFFF, 0u);
    struct Case {
        unsigned arpType;
        unsigned flags;
        uint32_t ifType;
    };
    // ARP type 1 appears twice to show that the loopback flag wins over the type: with 0x8 set it
    // is loopback, without it Ethernet.
    const Case cases[] = {
        {772, 0, kIfTypeSoftwareLoopback}, {1, 0x8 /* IFF_LOOPBACK */, kIfTypeSoftwareLoopback},
        {768, 0, kIfTypeTunnel},           {776, 0, kIfTypeTunnel},
        {823, 0, kIfTypeTunnel},           {1, 0, kIfTypeEthernet},
        {65534, 0, kIfTypeOther}};
    for (const Case& c : cases) {
        EXPECT_EQ(IfTypeOfLink(c.arpType, c.flags), c.ifType) << c.arpType;
    }
    // This machine's loopback is found by index, and a missing one is not.
    MibIpInterfaceRow row{0, 0, 1};
    // Only the index, 1, is given; the call fills in the LUID that the checks below use.
    ASSERT_EQ(GetIpInterfaceEntry(row), ERROR_SUCCESS);
    EXPECT_EQ(NetLuidIfType(row.interfaceLuid), kIfTypeSoftwareLoopback);
    char16_t name[32] = {};
    ASSERT_EQ(ConvertInterfaceLuidToNameW(row.interfaceLuid, name, 32), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"lo");
    // "lo" needs three characters with its terminator, so room for two is too little.
    EXPECT_EQ(ConvertInterfaceLuidToNameW(row.interfaceLuid, name, 2), ERROR_NOT_ENOUGH_MEMORY);
    MibIpInterfaceRow missing{0, 0, 0xFFFFF0};
    EXPECT_EQ(GetIpInterfaceEntry(missing), ERROR_NOT_FOUND);
    // Index 1 exists, as shown above, so the error can only come from the address family 99.
    MibIpInterfaceRow badFamily{99, 0, 1};
    EXPECT_EQ(GetIpInterfaceEntry(badFamily), ERROR_INVALID_PARAMETER);
    uint32_t index = 0;
    // The same absent index reached through a LUID gives a different code from the row lookup
    // above.
    EXPECT_EQ(ConvertInterfaceLuidToIndex(MakeNetLuid(6, 0xFFFFF0), index), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vyr::platform
