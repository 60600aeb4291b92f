/*
 * Tests the filter service's state and the service wrapper's failures against a registry and a
 * device server set up by the fixture. GetFilterServiceState depends on two things that the tests
 * vary separately: the service key in the registry, and how a running host answers an open of the
 * global control device. The wrapper's tests then go through its calls in the order a caller
 * would, from an unopened service to a refused query, comparing the error texts.
 */
#include "common/windows/win-service.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "filter-api/control-codes.h"
#include "platform/devio-server.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using test::FailureText;

using namespace platform;

// Gives empty replies to both requests; the tests need only a successful open, which must hand
// over some file object.
class NoFile : public IDeviceFile {
public:
    DeviceReply Control(uint32_t, std::span<const uint8_t>, uint32_t,
                        std::vector<UniqueFd>) override {
        return {};
    }
    DeviceReply Read(uint64_t, uint32_t) override { return {}; }
};

// A filter host's device namespace: the global control device answers with the configured status.
class HostDevices : public IDeviceNamespace {
public:
    explicit HostDevices(NtStatus controlDevice) : mControlDevice(controlDevice) {}
    // A file is handed over only with a success status. Paths other than the control device do not
    // exist here, whatever status was configured.
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        if (path != filter_api::kGlobalControlDevicePath) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (NtSuccess(mControlDevice)) {
            out = std::make_unique<NoFile>();
        }
        return mControlDevice;
    }

private:
    NtStatus mControlDevice;
};

class WinServiceTest : public ::testing::Test {
protected:
    // The key alone, with no values in it, is enough to count as installed.
    void InstallFilterService() {
        RegistryKey machine;
        RegistryKey service;
        ASSERT_EQ(RegistryKey::OpenMachine(machine), STATUS_SUCCESS);
        ASSERT_EQ(
            machine.CreateSubkey(u"System\\CurrentControlSet\\Services\\KelvoVyrFilter", service),
            STATUS_SUCCESS);
    }

    void StartHost(NtStatus controlDevice) {
        mDevices = std::make_unique<HostDevices>(controlDevice);
        DeviceServer::Options options;  // the default socket under VYR_ROOT
        // Drops the server's log messages, so they do not mix with the test output.
        options.log = [](LogSeverity, std::string_view) {};
        mServer = std::make_unique<DeviceServer>(std::move(options), *mDevices);
        ASSERT_EQ(mServer->Start(), STATUS_SUCCESS);
    }

    // At teardown members go in reverse order: the server first, then the devices it refers to,
    // then the root.
    TempVyrRoot mRoot;
    std::unique_ptr<HostDevices> mDevices;
    std::unique_ptr<DeviceServer> mServer;
};

// The states run from 0, no service key, through 1, installed without a usable host, to 2,
// running. A missing key outweighs a running host. Refused access still gives 2, because a device
// must exist to refuse, while a name that is not found gives 1.
TEST_F(WinServiceTest, FilterStateFollowsServiceKeyAndHost) {
    EXPECT_EQ(GetFilterServiceState(), 0) << "no service key";
    StartHost(STATUS_SUCCESS);
    EXPECT_EQ(GetFilterServiceState(), 0) << "a running host does not install the service";
    mServer.reset();
    InstallFilterService();
    EXPECT_EQ(GetFilterServiceState(), 1) << "installed, host stopped";
    StartHost(STATUS_SUCCESS);
    EXPECT_EQ(GetFilterServiceState(), 2);
    StartHost(STATUS_ACCESS_DENIED);
    EXPECT_EQ(GetFilterServiceState(), 2) << "a host that refuses access still runs";
    StartHost(STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(GetFilterServiceState(), 1) << "a host without the driver's device";
}

TEST_F(WinServiceTest, OpenAndQueryFailures) {
    auto manager = std::make_shared<win_scm_t>(nullptr, SC_MANAGER_CONNECT);
    EXPECT_TRUE(manager->IsLocal());
    EXPECT_EQ(manager->HostText(), "");
    win_svc_t service(manager);
    EXPECT_EQ(FailureText([&] { service.GetCurrentState(); }),
              "Bad state: service not opened or created");
    try {
        service.Open(u"KelvoVyrFilter", SERVICE_QUERY_STATUS);
        FAIL() << "no failure";
    } catch (const WinException& e) {
        // 0x424 is 1060, the Win32 code for a service that does not exist; the text shows the same
        // HRESULT as a signed number.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070424));
        EXPECT_STREQ(
            e.what(),
            "Failed to open service 'KelvoVyrFilter'. . The specified service does not exist as "
            "an installed service.. (system:-2147023836)");
    }
    // A backslash is refused as bad syntax, code 123, so a service name cannot reach into a deeper
    // key.
    EXPECT_EQ(
        FailureText([&] { service.Open(u"Services\\KelvoVyrFilter", SERVICE_QUERY_STATUS); }),
        "Failed to open service 'Services\\KelvoVyrFilter'. . The filename, directory name, or "
        "volume label syntax is incorrect.. (system:-2147024773)");
    InstallFilterService();
    // Opening with no rights succeeds and the query is what fails. The name is found despite its
    // case, and the message repeats it as given to Open, not as stored.
    service.Open(u"kelvovyrfilter", 0);
    EXPECT_EQ(FailureText([&] { service.GetCurrentState(); }),
              "Failed to query state of the service 'kelvovyrfilter'. . Access is denied.. "
              "(system:-2147024891)");
    // rfind with position 0 matches only at the start, so this compares the beginning of the text
    // and leaves the reason that follows it open.
    EXPECT_EQ(FailureText([] {
                  win_scm_t(u"replica-7", SC_MANAGER_CONNECT);
              }).rfind("Cannot connect to service control manager. Host: 'replica-7'. ", 0),
              0u);
}

}  // namespace
}  // namespace vyr
