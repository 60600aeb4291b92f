// The change monitor against the platform's calls played by the test: which events are skipped,
// which fold into the pending set, how listeners are made and replaced, and what reaches the
// consumer.
#include "win-guest/dev/system-change-monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "contracts/coordinator-events-json.h"
#include "events/test-support.h"
#include "platform/net-adapters.h"
#include "threading/test-log-capture.h"
#include "win-guest/dev/change-consumer.h"
#include "win-guest/dev/fake-device-monitor-calls.h"
#include "win-guest/dev/monitor-test-support.h"

namespace vyr::win_guest {
namespace {

using platform::MakeNetLuid;
using platform::MibIpInterfaceRow;
using Kind = StorageChangeMonitor::DeviceKind;
using Change = SystemChangeMonitor::ChangeEvent;

// Drives the monitor with a fake platform that fires network, interface and device notifications
// on demand. A notification is logged and, unless skipped, sets a bit in the pending set; the
// first bit sets the wake event, and the worker then takes the set and calls the consumer once per
// kind. Tests that read the set or the event use a bare session without that worker, the others a
// whole monitor. The last suite takes the far end: a change handed to the coordinator's consumer
// must become a stored device notification.
constexpr char16_t kDisk1[] = u"\\\\.\\PhysicalDrive1";
constexpr char16_t kVolume[] = u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}";
// The form in which a listener keeps kVolume's path. Device events are fired under this spelling,
// while interface notifications may come in either and must meet the same listener.
constexpr char16_t kVolumeLower[] = u"\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}";

class SystemChangeMonitorTest : public testing::MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // The key is a LUID, which carries the interface type; the value is the index and name a
        // lookup returns. The three types read as 24, 6 and 131 in the log lines.
        fake.interfaces[MakeNetLuid(platform::kIfTypeSoftwareLoopback, 1)] = {1, u"lo"};
        fake.interfaces[MakeNetLuid(platform::kIfTypeEthernet, 2)] = {2, u"eth0"};
        fake.interfaces[MakeNetLuid(platform::kIfTypeTunnel, 3)] = {3, u"gre1"};
    }

    // A session whose worker is not started, so that the pending set and the event can be read.
    std::unique_ptr<SystemChangeMonitor::Impl> Session() {
        // Construction already subscribes, so the fake's notifications reach the session. The
        // storage part has a worker of its own that runs here as well, so tests must still wait
        // for listeners.
        return std::make_unique<SystemChangeMonitor::Impl>(fake.Calls(), consumer.Consumer());
    }

    // Counts lines equal to the whole text, so a test can demand exactly one and notice a repeated
    // line.
    size_t SystemLines(const std::string& text) {
        const auto texts = systemLog->Texts();
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
    }
    // Looks in the general log, where the monitor's own progress, warnings and errors go; device
    // events go to systemLog. The text may be just a part of the line.
    bool OtherLog(int level, const std::string& text) {
        return !vyr::testing::LogLines(level, text).empty();
    }

    // Outlives the sessions and monitors, which are locals of the tests and still release their
    // registrations through it when destroyed.
    testing::FakeDeviceMonitorCalls fake;
};

TEST_F(SystemChangeMonitorTest, NetworkEventsAreSkippedOrFoldedIntoThePendingSet) {
    struct Case {
        const char* label;
        // Zero stands for no LUID; the interface is then looked up by the index instead.
        platform::NetLuid luid;
        uint32_t index;
        platform::MibNotificationType type;
        const char* line;
        uint64_t pending;
    };
    // The type comes from the LUID and decides what is skipped, so 24 and 131 leave the set at 0.
    // LUID (6, 9) is not in the fake's table: index and name are unknown, but type 6 is still
    // readable and the event counts. With a zero LUID, index 2 leads to eth0, while index 7 leads
    // nowhere and reads as unspecified; even that counts, since nothing shows it to be skippable.
    const Case cases[] = {
        {"loopback change", MakeNetLuid(24, 1), 1, platform::MibParameterNotification,
         "[DeviceMonitor] Network: Skipping event: change, interface: if_index: 1, if_type: 24, "
         "if_name: lo",
         0},
        {"tunnel add", MakeNetLuid(131, 3), 3, platform::MibAddInstance,
         "[DeviceMonitor] Network: Skipping event: add, interface: if_index: 3, if_type: 131, "
         "if_name: gre1",
         0},
        {"Ethernet add", MakeNetLuid(6, 2), 2, platform::MibAddInstance,
         "[DeviceMonitor] Network: Event: add, interface: if_index: 2, if_type: 6, if_name: eth0",
         SystemChangeMonitor::kPendingNetwork},
        {"Ethernet gone before it was looked up", MakeNetLuid(6, 9), 9, platform::MibDeleteInstance,
         "[DeviceMonitor] Network: Event: remove, interface: if_index: 0, if_type: 6, if_name: "
         "<unknown>",
         SystemChangeMonitor::kPendingNetwork},
        {"zero LUID, interface gone", 0, 7, platform::MibDeleteInstance,
         "[DeviceMonitor] Network: Event: remove, interface: unspecified",
         SystemChangeMonitor::kPendingNetwork},
        {"zero LUID found by index", 0, 2, platform::MibParameterNotification,
         "[DeviceMonitor] Network: Event: change, interface: if_index: 2, if_type: 6, if_name: "
         "eth0",
         SystemChangeMonitor::kPendingNetwork},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        systemLog->Clear();
        // A new session for each case, so the pending set and the event start out clear.
        auto session = Session();
        const MibIpInterfaceRow row{AF_UNSPEC, c.luid, c.index};
        fake.FireNetwork(&row, c.type);
        // Compares the whole log: one notification gives one line and nothing besides.
        EXPECT_EQ(systemLog->Texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(session->Pending(), c.pending);
        // A wait of 0 only polls. The event must be set exactly when the pending set is not empty,
        // or the worker would sleep through a change or wake for none.
        EXPECT_EQ(session->WakeEvent().Wait(0) == platform::Event::WaitResult::Signalled,
                  c.pending != 0);
    }
    // A row-less notification names no interface; a notification of an unknown type is dropped.
    auto session = Session();
    systemLog->Clear();
    fake.FireNetwork(nullptr, platform::MibParameterNotification);
    // This is type 3 in the warning below. It goes to the general log, so the system log holds one
    // line for the two notifications.
    fake.FireNetwork(nullptr, platform::MibInitialNotification);
    EXPECT_EQ(
        systemLog->Texts(),
        std::vector<std::string>{"[DeviceMonitor] Network: Event: change, interface: unspecified"});
    EXPECT_TRUE(
        OtherLog(kLogWarning, "[DeviceMonitor] Network: skipping unknown notification of type 3"));
    // No worker was started, so nothing is delivered even though several cases filled the set.
    EXPECT_TRUE(consumer.Changes().empty());
}

TEST_F(SystemChangeMonitorTest,
       TwoEventsBeforeTheSetIsTakenSetTheEventOnceAndReachTheConsumerOnce) {
    auto session = Session();
    const MibIpInterfaceRow row{AF_UNSPEC, MakeNetLuid(6, 2), 2};
    fake.FireNetwork(&row, platform::MibAddInstance);
    // A successful wait also takes the signal. That is what lets the next wait show whether the
    // second notification set the event again.
    EXPECT_EQ(session->WakeEvent().Wait(0), platform::Event::WaitResult::Signalled);
    // The set is not empty yet: the second event must not set the event again.
    fake.FireNetwork(&row, platform::MibParameterNotification);
    // The bit was already there, so the worker would have been woken by the first signal and would
    // find both events in one set.
    EXPECT_EQ(session->WakeEvent().Wait(0), platform::Event::WaitResult::TimedOut);
    EXPECT_EQ(session->Pending(), SystemChangeMonitor::kPendingNetwork);
    // The signal the test took goes back; the worker takes the set: one network change, whatever
    // the count of events.
    WinEventObject::Set(session->WakeEvent());
    session->StartWorker();
    ASSERT_TRUE(consumer.WaitFor(Change::Network));
    // Ends the session and its worker before the list is read, so a second delivery could no
    // longer come in unseen.
    session.reset();
    EXPECT_EQ(consumer.Changes(), std::vector<Change>{Change::Network});
}

TEST_F(SystemChangeMonitorTest, StorageChangesReachTheConsumerAsTheirOwnKindAndTheWorkerGoesOn) {
    SystemChangeMonitor monitor(fake.Calls());
    // Set before Start, which looks up the present devices and queues a listener for each.
    fake.presentVolumes = {kVolume};
    monitor.Start(consumer.Consumer());
    // Listeners are made on the storage worker. Fired earlier, the device event below would find
    // no listener and the count of 1 would fail.
    fake.WaitUntil([&] { return fake.handleRegistrations.size() == 1; }, "the volume's listener");

    // The pending bits are distinct: a storage change is neither a stop nor a network change, so
    // the worker delivers it and the next change still arrives.
    EXPECT_EQ(fake.FireDevice(kVolumeLower, platform::CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
                              CustomEventGuid("IO_VOLUME_CHANGE_SIZE")),
              1u);
    // Each change is awaited before the next is fired. Otherwise two could fold into one set, and
    // the exact order checked at the end would no longer be certain.
    ASSERT_TRUE(consumer.WaitFor(Change::BlockDevice));
    const MibIpInterfaceRow row{AF_UNSPEC, MakeNetLuid(6, 2), 2};
    fake.FireNetwork(&row, platform::MibAddInstance);
    ASSERT_TRUE(consumer.WaitFor(Change::Network, 1));
    fake.FireInterface(platform::kDiskInterfaceClass,
                       platform::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, kDisk1);
    // The 2 skips the deliveries already seen. Without it the first BlockDevice would satisfy the
    // wait at once.
    ASSERT_TRUE(consumer.WaitFor(Change::BlockDevice, 2));
    monitor.Stop();
    EXPECT_EQ(consumer.Changes(),
              (std::vector<Change>{Change::BlockDevice, Change::Network, Change::BlockDevice}));
    // Stopped: nothing is registered any more.
    EXPECT_EQ(fake.Registered(platform::CmNotifyFilterType::DeviceHandle), 0u);
    // Covers both class subscriptions, the one for disks and the one for volumes.
    EXPECT_EQ(fake.Registered(platform::CmNotifyFilterType::DeviceInterface), 0u);
    EXPECT_EQ(fake.networkCancels, 1);
    EXPECT_TRUE(OtherLog(kLogInfo, "[DeviceMonitor] Started monitoring session"));
    EXPECT_TRUE(OtherLog(kLogInfo, "[DeviceMonitor] Stopping monitoring session..."));
    EXPECT_TRUE(OtherLog(kLogInfo, "[DeviceMonitor] Stopped monitoring session"));
}

TEST_F(SystemChangeMonitorTest, ConcurrentChangesFromEverySourceLoseNoWakeUp) {
    SystemChangeMonitor monitor(fake.Calls());
    monitor.Start(consumer.Consumer());
    // Per thread: 400 network notifications, 200 arrivals, 200 size changes and 20 removals in
    // all.
    constexpr int kRounds = 200;
    const MibIpInterfaceRow row{AF_UNSPEC, MakeNetLuid(6, 2), 2};
    // Looked up before the threads start: an unknown name throws, and an exception leaving a
    // thread's function would end the process.
    const Guid sizeChanged = CustomEventGuid("IO_VOLUME_CHANGE_SIZE");
    std::vector<std::thread> sources;
    // Network notifications on two threads.
    for (int t = 0; t < 2; ++t) {
        sources.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Both types are reported for an Ethernet interface, so none of these is skipped.
                fake.FireNetwork(&row, i % 2 == 0 ? platform::MibAddInstance
                                                  : platform::MibParameterNotification);
            }
        });
    }
    // Volumes arriving again and again under one path in two letter cases (listeners made and
    // replaced on the storage worker), leaving, and reporting size changes meanwhile.
    sources.emplace_back([&] {
        // Both spellings become one lower-case path, so an arrival can find the listener of an
        // earlier one in place and has to replace it.
        for (int i = 0; i < kRounds; ++i) {
            fake.FireInterface(platform::kVolumeInterfaceClass,
                               platform::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL,
                               i % 2 == 0 ? kVolume : kVolumeLower);
        }
    });
    sources.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The number of listeners reached is ignored, as it depends on how far the storage
            // worker has come.
            fake.FireDevice(kVolumeLower, platform::CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
                            sizeChanged);
            // True for i = 0, 10, ... 190, so 20 removals compete with the 200 arrivals.
            if (i % 10 == 0) {
                fake.FireInterface(platform::kVolumeInterfaceClass,
                                   platform::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, kVolume);
            }
        }
    });
    // Joined before the first ASSERT: leaving the test with a joinable thread would end the
    // process. The threads also use locals of this function by reference.
    for (std::thread& source : sources) {
        source.join();
    }
    ASSERT_TRUE(consumer.WaitFor(Change::Network)) << "no network change reached the consumer";
    ASSERT_TRUE(consumer.WaitFor(Change::BlockDevice)) << "no storage change reached the consumer";
    // Whatever the interleaving was, the set and the event still work: one more change of each
    // kind reaches the consumer.
    for (const Change kind : {Change::Network, Change::BlockDevice}) {
        // Taken anew for each kind, so that deliveries from the storm do not satisfy the wait
        // below.
        const size_t seen = consumer.Changes().size();
        if (kind == Change::Network) {
            fake.FireNetwork(&row, platform::MibParameterNotification);
        } else {
            // An interface removal is reported through the class subscription, so it works whether
            // or not the path still has a listener.
            fake.FireInterface(platform::kVolumeInterfaceClass,
                               platform::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, kVolume);
        }
        EXPECT_TRUE(consumer.WaitFor(kind, seen)) << "a change after the storm was not delivered";
    }
    monitor.Stop();
    // Changes are folded: never more deliveries than reported events.
    size_t reported = 0;
    for (const std::string& line : systemLog->Texts()) {
        // Adds 1 for a reported line and 0 for others. Skipped events read "Skipping event:" and
        // do not match either prefix.
        reported += line.rfind("[DeviceMonitor] Network: Event: ", 0) == 0 ||
                    line.rfind("[DeviceMonitor] Storage: Event: ", 0) == 0;
    }
    // An upper bound only, as the amount of folding depends on timing. Read after Stop, when
    // neither side can grow any more.
    EXPECT_LE(consumer.Changes().size(), reported);
    // Every listener made in the storm was released again.
    EXPECT_EQ(fake.Registered(platform::CmNotifyFilterType::DeviceHandle), 0u);
    EXPECT_EQ(fake.Registered(platform::CmNotifyFilterType::DeviceInterface), 0u);
    // Complements the zero counts above: over the whole run there was one release for each
    // registration, including the listeners that were replaced.
    EXPECT_EQ(fake.handleRegistrations.size(), fake.handleReleases.size());
}

TEST_F(SystemChangeMonitorTest, CustomEventsAreSkippedUnlessTheyChangeTheDevice) {
    // Must precede Session, whose construction looks up the present volumes.
    fake.presentVolumes = {kVolume};
    auto session = Session();
    fake.WaitUntil([&] { return fake.handleRegistrations.size() == 1; }, "the volume's listener");
    struct Case {
        const char* event;
        const char* line;
        uint64_t pending;
    };
    // The order matters. The cases share one session and no worker empties its set, so a bit once
    // set stays. The skipped events come first, while 0 can still be expected; mount and lock
    // leave it at 0, then the size change sets the storage bit and the layout change finds it set.
    const Case cases[] = {
        {"IO_VOLUME_MOUNT",
         "[DeviceMonitor] Storage: Skipping event: change{IO_VOLUME_MOUNT}, device: volume at "
         "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}",
         0},
        {"IO_VOLUME_LOCK",
         "[DeviceMonitor] Storage: Skipping event: change{IO_VOLUME_LOCK}, device: volume at "
         "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}",
         0},
        {"IO_VOLUME_CHANGE_SIZE",
         "[DeviceMonitor] Storage: Event: change{IO_VOLUME_CHANGE_SIZE}, device: volume at "
         "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}",
         SystemChangeMonitor::kPendingStorage},
        {"IO_DISK_LAYOUT_CHANGE",
         "[DeviceMonitor] Storage: Event: change{IO_DISK_LAYOUT_CHANGE}, device: volume at "
         "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}",
         SystemChangeMonitor::kPendingStorage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        systemLog->Clear();
        // The event reaches the volume's own listener, so the log line shows the listener's
        // lower-case path.
        fake.FireDevice(kVolumeLower, platform::CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
                        CustomEventGuid(c.event));
        EXPECT_EQ(systemLog->Texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(session->Pending(), c.pending);
    }
    // An event nobody named reads as its GUID and is skipped.
    systemLog->Clear();
    // The pending set is not checked here, because the cases above have already set the storage
    // bit; the word "Skipping" in the line is the evidence.
    fake.FireDevice(kVolumeLower, platform::CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
                    Guid::Parse("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: Skipping event: "
                          "change{01234567-89ab-cdef-0123-456789abcdef}, device: volume at "
                          "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}"),
              1u);
}

TEST_F(SystemChangeMonitorTest, TheSamePathArrivingTwiceKeepsOneListener) {
    auto session = Session();
    fake.FireInterface(platform::kDiskInterfaceClass,
                       platform::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, kDisk1);
    fake.WaitUntil([&] { return fake.handleRegistrations.size() == 1; }, "the first listener");
    // The same disk in capitals. It must meet the first listener, since listeners are compared by
    // lower-case path.
    fake.FireInterface(platform::kDiskInterfaceClass,
                       platform::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, u"\\\\.\\PHYSICALDRIVE1");
    // Waits for the end of the exchange, not its start. The checks below then read the
    // registrations at once, so they rely on the new listener being registered before the older
    // one is released.
    fake.WaitUntil([&] { return fake.handleReleases.size() == 1; }, "the older listener's release");
    EXPECT_EQ(fake.handleRegistrations,
              (std::vector<std::u16string>{u"\\\\.\\physicaldrive1", u"\\\\.\\physicaldrive1"}));
    EXPECT_EQ(session->Storage()->ActiveListeners(), 1u);
    EXPECT_EQ(SystemLines(
                  "[DeviceMonitor] Storage: Replacing existing listener for \\\\.\\physicaldrive1"),
              1u);
    // Only the older listener is deactivated, against two activations.
    EXPECT_EQ(SystemLines(
                  "[DeviceMonitor] Storage: deactivating event listener for \\\\.\\physicaldrive1"),
              1u);
    EXPECT_EQ(
        SystemLines("[DeviceMonitor] Storage: activating event listener for \\\\.\\physicaldrive1"),
        2u);
    // The reported event keeps the spelling that arrived, unlike the listener lines. Each arrival
    // is reported, so replacing a listener does not hide the second one.
    EXPECT_EQ(
        SystemLines("[DeviceMonitor] Storage: Event: add, device: disk at \\\\.\\PhysicalDrive1"),
        1u);
    EXPECT_EQ(
        SystemLines("[DeviceMonitor] Storage: Event: add, device: disk at \\\\.\\PHYSICALDRIVE1"),
        1u);
    // Two arrivals set the same bit, so the set looks as it would after one.
    EXPECT_EQ(session->Pending(), SystemChangeMonitor::kPendingStorage);
    // The surviving listener gets the device's events.
    EXPECT_EQ(
        fake.FireDevice(u"\\\\.\\physicaldrive1", platform::CM_NOTIFY_ACTION_DEVICEQUERYREMOVE),
        1u);
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: device: disk at \\\\.\\physicaldrive1, event: "
                          "TARGET_DEVICE_QUERY_REMOVE"),
              1u);
}

TEST_F(SystemChangeMonitorTest, RemovalQueuesTheListenerOnceAndReportsTheInterface) {
    fake.presentDisks = {kDisk1};
    fake.presentVolumes = {kVolume};
    auto session = Session();
    fake.WaitUntil([&] { return fake.handleRegistrations.size() == 2; }, "both listeners");
    // Present devices are listened to, not reported.
    EXPECT_EQ(session->Pending(), 0u);
    // Present disks get their listeners before present volumes.
    EXPECT_EQ(fake.handleRegistrations.front(), u"\\\\.\\physicaldrive1");

    // The braces pass two actions to the same listener. The result counts listeners reached, not
    // notifications, hence 1.
    EXPECT_EQ(fake.FireDevice(kVolumeLower, {platform::CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
                                             platform::CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}),
              1u);
    // A further reason to release the listener, after the device's own removal events. The release
    // and the deactivation line must still come once.
    fake.FireInterface(platform::kVolumeInterfaceClass,
                       platform::CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, kVolume);
    fake.WaitUntil([&] { return fake.handleReleases.size() == 1; },
                   "the volume listener's release");
    EXPECT_EQ(fake.handleReleases, std::vector<std::u16string>{kVolumeLower});
    // The disk's listener is left: two were made and one was released.
    EXPECT_EQ(session->Storage()->ActiveListeners(), 1u);
    const std::string device = "volume at \\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}";
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: device: " + device +
                          ", event: TARGET_DEVICE_REMOVE_PENDING"),
              1u);
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: device: " + device +
                          ", event: TARGET_DEVICE_REMOVE_COMPLETE"),
              1u);
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: Event: remove, device: volume at "
                          "\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}"),
              1u);
    EXPECT_EQ(SystemLines("[DeviceMonitor] Storage: deactivating event listener for "
                          "\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}"),
              1u);
    EXPECT_EQ(session->Pending(), SystemChangeMonitor::kPendingStorage);

    // Bad notifications are logged and dropped.
    fake.FireDevice(u"\\\\.\\physicaldrive1", 9);
    // One bad action gives two findings in the general log: the failure and its cause with the
    // number 9.
    EXPECT_TRUE(OtherLog(kLogError, "[DeviceMonitor] Storage: failed to process device event"));
    EXPECT_TRUE(
        OtherLog(kLogError, "Invalid notification type for volume \\\\.\\physicaldrive1: 9"));
    // For an interface notification an unknown action is only a warning, while a device event's is
    // an error.
    fake.FireInterface(platform::kVolumeInterfaceClass, 7, kVolume);
    EXPECT_TRUE(OtherLog(kLogWarning,
                         "[DeviceMonitor] Storage: unexpected interface notification action 7"));
}

TEST_F(SystemChangeMonitorTest, ActivationFailuresAreInfoWhenTheDeviceIsGone) {
    const std::u16string gone = u"\\\\.\\physicaldrive5";
    const std::u16string broken = u"\\\\.\\physicaldrive6";
    // Keyed by the lower-case path, the one a listener opens, though the present disks below are
    // spelled in mixed case.
    fake.openFailures[gone] = platform::ERROR_FILE_NOT_FOUND;
    fake.openFailures[broken] = platform::ERROR_ACCESS_DENIED;
    // The good disk comes last. Listeners are made in queue order, so its registration shows that
    // the two failing ones have been dealt with and did not stop the worker.
    fake.presentDisks = {u"\\\\.\\PhysicalDrive5", u"\\\\.\\PhysicalDrive6", kDisk1};
    auto session = Session();
    fake.WaitUntil([&] { return fake.handleRegistrations.size() == 1; }, "the third listener");
    // Ends the storage worker, which also releases the one listener that was registered; the last
    // check relies on that.
    session->Storage()->Stop();
    EXPECT_TRUE(OtherLog(kLogInfo,
                         "[DeviceMonitor] Storage: failed to activate event listener for "
                         "\\\\.\\physicaldrive5:"));
    EXPECT_TRUE(OtherLog(kLogError,
                         "[DeviceMonitor] Storage: failed to activate event listener for "
                         "\\\\.\\physicaldrive6:"));
    // The missing device must not show up as an error: it left between being found and being
    // opened, which is normal for removable devices.
    EXPECT_FALSE(OtherLog(kLogError,
                          "[DeviceMonitor] Storage: failed to activate event listener for "
                          "\\\\.\\physicaldrive5:"));
    // Listeners that failed to open appear neither here nor among the releases.
    EXPECT_EQ(fake.handleRegistrations, std::vector<std::u16string>{u"\\\\.\\physicaldrive1"});
    EXPECT_EQ(fake.handleReleases, std::vector<std::u16string>{u"\\\\.\\physicaldrive1"});
}

TEST_F(SystemChangeMonitorTest, StartFailuresLeaveNothingBehindAndStopWhenIdleDoesNothing) {
    SystemChangeMonitor monitor(fake.Calls());
    // Before any Start there is no session to end, so not even the stopping line may be logged.
    monitor.Stop();
    EXPECT_TRUE(vyr::testing::LogLines(kLogInfo, "[DeviceMonitor]").empty());

    // Makes the network subscription fail inside Start, after the idle Stop has been checked.
    fake.notifyResult = platform::ERROR_NOT_ENOUGH_MEMORY;
    try {
        monitor.Start(consumer.Consumer());
        FAIL() << "Start succeeded";
    } catch (const RuntimeException& e) {
        // The outer text is general; what went wrong is in the nested exception, so both levels
        // are checked.
        EXPECT_EQ(std::string(e.what()), "Failed to start volume monitor.");
        try {
            // Throws only if a cause is nested. Without one it returns and the FAIL below is
            // reached.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const WinException& cause) {
            // ERROR_NOT_ENOUGH_MEMORY is 8; as an HRESULT it becomes 0x80070000 + 8.
            EXPECT_EQ(static_cast<uint32_t>(cause.Code()), 0x80070008u);
            EXPECT_NE(std::string(cause.what())
                          .find("Failed to subscribe to network interface change notifications."),
                      std::string::npos);
        }
    }
    // A failed Start leaves no session, so the monitor is idle again and holds no class
    // subscriptions.
    EXPECT_EQ(monitor.Session(), nullptr);
    EXPECT_EQ(fake.Registered(platform::CmNotifyFilterType::DeviceInterface), 0u);
}

class ChangeConsumerTest : public events::testing::CoordinatorStorageTest {};

TEST_F(ChangeConsumerTest, ChangesBecomeTheCoordinatorsDeviceNotifications) {
    // The consumer must not keep the coordinator alive: the end of this test resets it and expects
    // later changes to be dropped.
    SystemChangeMonitor::Consumer consume = MakeCoordinatorChangeConsumer(coordinator);
    consume(Change::Network);
    consume(Change::BlockDevice);
    consume(static_cast<Change>(7));  // not a kind the service acts on
    // Taking the events does not remove them, so the last check finds the same two again.
    const events::EventList stored = storage->TakePending(0, 0);
    // Three changes went in, and the unknown kind left no event.
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::string> args;
    for (const auto& event : stored) {
        EXPECT_EQ(VYR::CoordinatorContracts::GetEventTypeName(event->request),
                  "on-device-notification");
        // Compared as compact JSON text: Network becomes "Net" and BlockDevice becomes "Disk".
        args.push_back(nlohmann::json(event->request).dump());
    }
    EXPECT_EQ(args, (std::vector<std::string>{R"({"notification-type":"Net"})",
                                              R"({"notification-type":"Disk"})"}));
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Coordinator::on").size(), 2u);
    // "unspecified" because a change carries only its kind; which interface it concerned is not
    // passed on.
    EXPECT_EQ(
        vyr::testing::LogLines(
            kLogInfo,
            "[Coordinator::onNetworkDeviceNotification]: Sending net notification: unspecified")
            .size(),
        1u);
    // Once the coordinator is gone, changes are dropped.
    coordinator.reset();
    consume(Change::Network);
    // Still 2 and not 3: the change made after the reset stored nothing.
    EXPECT_EQ(storage->TakePending(0, 0).size(), 2u);
}

}  // namespace
}  // namespace vyr::win_guest
