// The change monitor on the real platform: link changes in a private network namespace, and the
// filter host's volumes leaving and arriving while the monitor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/filter-driver-host.h"
#include "host/gpt-image.h"
#include "host/hot-plug.h"
#include "host/storage-devices.h"
#include "host/test-support.h"
#include "platform/devio-server.h"
#include "platform/host-control.h"
#include "platform/ip-interface-notify-test-util.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"
#include "win-filter/driver/driver-entry.h"
#include "win-guest/dev/monitor-test-support.h"
#include "win-guest/dev/system-change-monitor.h"

namespace vyr::win_guest {
namespace {

using Change = SystemChangeMonitor::ChangeEvent;

// Runs the change monitor against real notifications: a test starts it with the fixture's
// consumer, causes a change from outside, then waits for the system log line and for the change at
// the consumer. The network test causes changes with `ip` in a private namespace; the storage
// tests serve a described machine through the filter driver host and a device server, and detach
// or attach volumes. The monitor's threads run on their own, so results are polled for with a
// deadline. The number of deliveries is read before a second change, so that the next wait skips
// the earlier ones.
class LiveMonitorTest : public testing::MonitorTest {
protected:
    // Waits (at most 20 s) for a ".System" line that begins with `prefix`; returns it, or "" on
    // time-out.
    std::string WaitForLine(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each pass searches the log from its start, so a line written before the call is
            // found too, and waits need not follow the order of the lines.
            for (const std::string& line : systemLog->Texts()) {
                // rfind from position 0 matches only at the start; what a caller cannot foresee,
                // such as an interface index, may follow the prefix.
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // A base class member, so it outlives the machine, driver and server of the storage fixture,
    // whose images and registry lie under its path.
    platform::TempVyrRoot root;  // no host answers here unless a test starts one
};

using platform::InPrivateNetwork;

TEST_F(LiveMonitorTest, LinksAddedAndRemovedInAPrivateNetworkReachTheConsumer) {
    // The monitor is made inside the lambda so that it subscribes within the private namespace. A
    // failing ASSERT leaves only the lambda; the check of `ran` still follows.
    const bool ran = InPrivateNetwork([&] {
        SystemChangeMonitor monitor;
        monitor.Start(consumer.Consumer());

        // The namespace's loopback comes up: skipped.
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        EXPECT_NE(WaitForLine("[DeviceMonitor] Network: Skipping event: change, interface: "
                              "if_index: 1, if_type: 24, if_name: lo"),
                  "");

        // An Ethernet-like link arrives: a dummy one, or a bridge where the dummy driver is
        // missing.
        ASSERT_EQ(std::system("ip link add vyrmon0 type dummy 2>/dev/null || "
                              "ip link add vyrmon0 type bridge"),
                  0);
        // The prefix stops before the index, which the kernel assigns. Type and name are searched
        // for afterwards; on time-out the line is empty and that search fails.
        const std::string added = WaitForLine("[DeviceMonitor] Network: Event: add, interface: ");
        EXPECT_NE(added.find(", if_type: 6, if_name: vyrmon0"), std::string::npos) << added;
        ASSERT_TRUE(consumer.WaitFor(Change::Network)) << "no network change reached the consumer";

        // Changes delivered up to here belong to the link's arrival; the wait below starts behind
        // them.
        const size_t seen = consumer.Changes().size();
        ASSERT_EQ(std::system("ip link del vyrmon0"), 0);
        // The interface is left out of the prefix: the link may be gone before it is looked up,
        // and its index and name then cannot be told.
        EXPECT_NE(WaitForLine("[DeviceMonitor] Network: Event: remove, interface: "), "");
        EXPECT_TRUE(consumer.WaitFor(Change::Network, seen))
            << "the removal did not reach the consumer";
        monitor.Stop();
    });
    if (!ran) {
        GTEST_SKIP() << "cannot make a private network namespace here (unshare(CLONE_NEWNET) "
                        "needs CAP_SYS_ADMIN)";
    }
}

// Disk 3 holds volumes A and B; the host runs with the driver, its devices on the root's socket.
class LiveStorageTest : public LiveMonitorTest {
protected:
    void SetUp() override {
        LiveMonitorTest::SetUp();
        const std::string image = (root.Path() / "disk3.img").string();
        // Not part of the machine description below; only the plug test attaches this image, as
        // disk 5.
        host::CreateGptImage(
            (root.Path() / "plug.img").string(), 8u << 20, host::Guid::Random(),
            {{2048, 10239, host::BasicDataPartitionType(), host::Guid::Random(), "P"}});
        // B starts on the sector after A's last one, 10239. With 512-byte sectors the 16 MiB image
        // has 32768 of them, so B's end at 30719 leaves room for the backup table.
        host::CreateGptImage(
            image, 16u << 20, host::Guid::Random(),
            {{2048, 10239, host::BasicDataPartitionType(), host::Guid::Random(), "A"},
             {10240, 30719, host::BasicDataPartitionType(), host::Guid::Random(), "B"}});
        // The image path is relative to the root directory passed to ParseMachine. Partitions 1
        // and 2 are A and B in the order created above; the tests find B by its device number 8.
        const std::string description = R"({"disks": [{"number": 3, "path": "disk3.img"}],
            "volumes": [{"guid": "0A0A0A0A-1111-2222-3333-444444444444", "deviceNumber": 7,
                         "disk": 3, "partition": 1, "fileSystem": "NTFS"},
                        {"guid": "0B0B0B0B-1111-2222-3333-444444444444", "deviceNumber": 8,
                         "disk": 3, "partition": 2, "fileSystem": "NTFS"}]})";
        machine =
            std::make_unique<host::Machine>(host::ParseMachine(description, root.Path().string()));
        driver = std::make_unique<host::FilterDriverHost>(*machine, root.Path() / "registry",
                                                          DriverEntry);
        driver->Start();
        hotPlug = std::make_unique<host::HotPlug>(*machine, additions, *driver);
        devices = std::make_unique<host::StorageDevices>(*machine);
        devices->SetMachineExtension(&additions);
        // Requests for the host control device go to hotPlug and all other paths to the driver's
        // own resolver. The lambda holds `this`, so the server must have stopped before the
        // fixture goes.
        devices->SetControlResolver(
            [this, resolve = driver->Resolver()](
                std::u16string_view path, uint32_t access, uint32_t share,
                const platform::PeerCredentials& peer,
                std::unique_ptr<platform::IDeviceFile>& out) -> platform::NtStatus {
                if (platform::IsHostControlDevicePath(path)) {
                    out = hotPlug->Open();
                    return platform::STATUS_SUCCESS;
                }
                return resolve(path, access, share, peer, out);
            });
        devices->SetInterfaceLister(driver->InterfaceLister());
        devices->SetVolumeRequests(driver.get());
        platform::DeviceServer::Options options;
        options.log = [](platform::LogSeverity, std::string_view) {};
        server = std::make_unique<platform::DeviceServer>(options, *devices);
        // Started last, when the devices have their resolver, lister and volume requests. If this
        // fails, the test body is skipped but TearDown still runs.
        ASSERT_EQ(server->Start(), platform::STATUS_SUCCESS);
    }
    void TearDown() override {
        driver->Events().Close();
        // The server stops before the driver shuts down, because its requests are resolved through
        // the driver and hotPlug.
        server->Stop();
        driver->Shutdown();
        LiveMonitorTest::TearDown();
    }

    // Waits (at most 20 s) until the storage monitor has this many active listeners.
    bool WaitForListeners(SystemChangeMonitor& monitor, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Compares for equality, so it can wait for listeners to go as well as to come. The count
        // is read before the deadline is checked, so a change during the last sleep still counts.
        while (monitor.Session()->Storage()->ActiveListeners() != count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // A request as the host control command sends it; returns the host's answer.
    std::string Control(uint32_t code, const std::string& request) {
        std::string answer;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(
            platform::SendHostControl(platform::DefaultDeviceSocketPath(), code, request, answer),
            platform::STATUS_SUCCESS);
        return answer;
    }

    // These members are declared in the order they are built and so destroyed in reverse: the
    // server first, the machine last.
    std::unique_ptr<host::Machine> machine;
    // Given to both hotPlug and devices, which share through it what is plugged in at run time.
    host::MachineAdditions additions;
    std::unique_ptr<host::FilterDriverHost> driver;
    std::unique_ptr<host::HotPlug> hotPlug;
    std::unique_ptr<host::StorageDevices> devices;
    std::unique_ptr<platform::DeviceServer> server;
};

TEST_F(LiveStorageTest, AVolumeLeavingAndArrivingReachesTheConsumer) {
    SystemChangeMonitor monitor;
    monitor.Start(consumer.Consumer());
    // The present disk and its two volumes are listened to, and not reported.
    ASSERT_TRUE(WaitForListeners(monitor, 3)) << "the listeners did not start";
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: activating event listener for "
                          "\\\\.\\physicaldrive3"),
              "");
    // Meaningful only after the wait for the listeners, when the present devices have been found.
    EXPECT_EQ(consumer.Changes().size(), 0u);

    const host::VolumeModel& b = *machine->FindVolumeByDeviceNumber(8);
    driver->DetachVolume(b);
    // Two sources report one removal, and two lines are awaited: the volume's own listener logs
    // its lower-case path, the interface class subscription logs the path as the platform spells
    // it.
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: device: volume at "
                          "\\\\?\\volume{0b0b0b0b-1111-2222-3333-444444444444}, event: "
                          "TARGET_DEVICE_REMOVE_COMPLETE"),
              "");
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: Event: remove, device: volume at "
                          "\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}"),
              "");
    ASSERT_TRUE(consumer.WaitFor(Change::BlockDevice)) << "the removal did not reach the consumer";
    // Listeners are released on the storage worker, so this line may come after the consumer has
    // its change.
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: deactivating event listener for "
                          "\\\\?\\volume{0b0b0b0b-1111-2222-3333-444444444444}"),
              "");

    const size_t seen = consumer.Changes().size();
    driver->AttachVolume(b);
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: Event: add, device: volume at "
                          "\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}"),
              "");
    EXPECT_TRUE(consumer.WaitFor(Change::BlockDevice, seen))
        << "the arrival did not reach the consumer";
    monitor.Stop();
}

TEST_F(LiveStorageTest, APluggedVolumeReachesTheConsumerAndSoDoesItsRemoval) {
    SystemChangeMonitor monitor;
    monitor.Start(consumer.Consumer());
    ASSERT_TRUE(WaitForListeners(monitor, 3)) << "the listeners did not start";

    // `baseDirectory` is where the host looks for the relative path plug.img.
    const std::string attach = R"({"baseDirectory": ")" + root.Path().string() + R"(",
        "description": {"disks": [{"number": 5, "path": "plug.img"}],
                        "volumes": [{"guid": "5E5E5E5E-1111-2222-3333-444444444444",
                                     "deviceNumber": 20, "disk": 5, "partition": 1,
                                     "fileSystem": "NTFS"}]}})";
    // Parsed before comparing, so that spacing in the answer does not matter. Device number 20
    // gives the name HarddiskVolume20.
    EXPECT_EQ(nlohmann::json::parse(Control(platform::kIoctlHostAttach, attach)),
              nlohmann::json({{"result",
                               "attached volume {5E5E5E5E-1111-2222-3333-444444444444} as "
                               "\\Device\\HarddiskVolume20 on disk 5"}}));
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: Event: add, device: volume at "
                          "\\\\?\\Volume{5E5E5E5E-1111-2222-3333-444444444444}"),
              "");
    ASSERT_TRUE(consumer.WaitFor(Change::BlockDevice)) << "the arrival did not reach the consumer";
    // The plugged disk and volume are listened to as well.
    ASSERT_TRUE(WaitForListeners(monitor, 5)) << "the plugged devices' listeners did not start";

    const size_t seen = consumer.Changes().size();
    // The request names the volume alone, yet its disk 5 is expected to leave too.
    EXPECT_EQ(
        nlohmann::json::parse(Control(platform::kIoctlHostDetach,
                                      R"({"volume": "5E5E5E5E-1111-2222-3333-444444444444"})")),
        nlohmann::json({{"result",
                         "detached volume {5E5E5E5E-1111-2222-3333-444444444444} "
                         "(\\Device\\HarddiskVolume20)"}}));
    // This line comes from the volume's own listener, which is why the test waited for five
    // listeners before detaching.
    EXPECT_NE(WaitForLine("[DeviceMonitor] Storage: device: volume at "
                          "\\\\?\\volume{5e5e5e5e-1111-2222-3333-444444444444}, event: "
                          "TARGET_DEVICE_REMOVE_COMPLETE"),
              "");
    EXPECT_NE(WaitForLine(
                  "[DeviceMonitor] Storage: Event: remove, device: disk at \\\\.\\PhysicalDrive5"),
              "");
    EXPECT_TRUE(consumer.WaitFor(Change::BlockDevice, seen))
        << "the removal did not reach the consumer";
    // Both plugged devices must lose their listeners: five go back to the three of disk 3 and its
    // volumes.
    EXPECT_TRUE(WaitForListeners(monitor, 3)) << "the removed devices' listeners stayed";
    monitor.Stop();
}

}  // namespace
}  // namespace vyr::win_guest
