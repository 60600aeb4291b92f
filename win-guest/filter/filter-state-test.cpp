// The driver's state as the reason a filter device cannot be reached, and the filter's part of the
// guest information.
#include "win-guest/filter/filter-state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "filter-api/wire.h"
#include "guest/guest-error.h"
#include "platform/device-setup.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/fake-device-test-support.h"
#include "win-guest/filter/filter-info.h"

namespace vyr::win_guest {
namespace {

namespace fa = filter_api;
using testing::FakeDevices;
using testing::FilterServiceStandIn;
using testing::RecordedRequest;
using testing::Reply;
using ::vyr::test::Capture;
using VyrGuestContracts::GuestFilterStatus;

constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";

// The outermost exception's text and, walking the chain, the code of the first system error.
struct Outcome {
    std::string text;
    std::string category;
    int code = 0;
    std::string nested;  // the text of the exception nested in the outermost, if any
};

// Runs the call and flattens its exception into plain values for comparison. Without an exception
// the text stays "(no failure)", so success can be written in a table like any other outcome.
template <class F>
Outcome OutcomeOf(F&& call) {
    Outcome outcome{"(no failure)"};
    try {
        call();
    } catch (const std::exception& e) {
        outcome.text = e.what();
        // Category and code are taken from the outermost exception alone; they stay empty and 0
        // when it is not a system error.
        if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
            outcome.category = system->code().category().name();
            outcome.code = system->code().value();
        }
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
            try {
                // Rethrowing is the way to reach the captured exception. Only this one level is
                // opened, so deeper causes do not show up in the outcome.
                nested->rethrow_nested();
            } catch (const std::exception& inner) {
                outcome.nested = inner.what();
            }
        }
    }
    return outcome;
}

TEST(FilterStateCategoryTest, NameAndTexts) {
    const std::error_category& category = win_daemon::GetErrorCategory();
    EXPECT_STREQ(category.name(), "win_guest");
    // Besides the two known codes, the values lie on both sides of the table: -1 and 0 fall before
    // its first entry, 3 past its last.
    const std::pair<int, const char*> cases[] = {{0, "Unknown error"},
                                                 {1, "I/O filter is not installed"},
                                                 {2, "I/O filter is not running"},
                                                 {3, "Unknown error"},
                                                 {-1, "Unknown error"}};
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(category.message(code), text) << code;
    }
    // Error categories are compared by address, so the code must refer to the very same object,
    // not to an equal one.
    EXPECT_EQ(&win_daemon::MakeErrorCode(win_daemon::FilterStateError::NotRunning).category(),
              &category);
}

// The situations a test can put the service in. Unreachable means that the state query itself
// fails, which differs from a query that finds no service.
enum class ServiceState { Missing, Stopped, Running, Unreachable };

const char* Name(ServiceState state) {
    switch (state) {
        case ServiceState::Missing:
            return "missing";
        case ServiceState::Stopped:
            return "stopped";
        case ServiceState::Running:
            return "running";
        case ServiceState::Unreachable:
            return "unreachable";
    }
    return "?";
}

void Enter(FilterServiceStandIn& service, ServiceState state) {
    if (state == ServiceState::Stopped || state == ServiceState::Running) {
        service.Install();
    }
    if (state == ServiceState::Running) {
        service.Run();
    }
    if (state == ServiceState::Unreachable) {
        service.BreakRegistry();
    }
}

// The thrown message ends with a full stop, and the category's text follows after a colon, which
// explains the ".:" in the middle.
const std::string kNotInstalled =
    "The filter driver is not installed.: I/O filter is not installed";
const std::string kNotRunning =
    "The filter driver is installed but not running.: I/O filter is not running";
const std::string kNoStatus = "Failed to determine filter driver status.";

// Every way to a filter device that cannot be reached ends in the driver's state when the driver is
// missing or stopped, and in the step's own failure when it runs.
TEST(FilterStateTest, UnreachableDevicesReportTheDriversState) {
    FakeDevices devices;
    // The global control device can never be opened in this test, so the outcome of
    // OpenFilterControlDevice depends on the service state alone.
    devices.RefuseOpen(std::u16string(fa::kGlobalControlDevicePath),
                       platform::STATUS_OBJECT_NAME_NOT_FOUND);
    // Both ways to a volume's control device are closed: the direct request fails and the list of
    // interfaces is empty. GetControlDeviceForVolume therefore has to explain why it found
    // nothing.
    devices.OnRequest([](const RecordedRequest& r, auto&) {
        if (r.code == fa::IOCTL_VYR_GET_CONTROL_DEVICE) {
            return testing::Failure(platform::STATUS_INVALID_DEVICE_REQUEST);
        }
        if (r.code == platform::kIoctlDeviceSetupList) {
            return Reply(platform::EncodeDeviceInterfaceList({}));  // no control interface
        }
        return Reply({3, 0, 'v', 'o', 'l'});
    });
    struct Case {
        ServiceState state;
        std::string check;   // CheckFilterIsActive
        int code;            // its "win_guest" code
        std::string open;    // OpenFilterControlDevice
        std::string search;  // GetControlDeviceForVolume with no interface to search
    };
    // Only the running driver lets the steps' own errors through. There the refused open shows up
    // as -2147024894, which is 0x80070002, the HRESULT for Win32 error 2, file not found.
    const Case cases[] = {
        {ServiceState::Missing, kNotInstalled, 1, kNotInstalled, kNotInstalled},
        {ServiceState::Stopped, kNotRunning, 2, kNotRunning, kNotRunning},
        {ServiceState::Running, "(no failure)", 0,
         "Failed to open volume \\\\.\\VyrFilterControl. The system cannot find the file "
         "specified.. "
         "(system:-2147024894)",
         "Cannot find filter driver control interface for volume \\\\.\\HarddiskVolume2"},
        {ServiceState::Unreachable, kNoStatus, 0, kNoStatus, kNoStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.state));
        FilterServiceStandIn service;
        Enter(service, c.state);
        const Outcome check = OutcomeOf([] { win_daemon::CheckFilterIsActive(); });
        EXPECT_EQ(check.text, c.check);
        // Code 0 also stands for the unreachable service, whose failure is a wrapped exception
        // without a filter code, so category and code are compared only for a missing or stopped
        // driver.
        if (c.code != 0) {
            EXPECT_EQ(check.category, "win_guest");
            EXPECT_EQ(check.code, c.code);
            EXPECT_TRUE(IsGuestError(Capture([] { win_daemon::CheckFilterIsActive(); })));
        }
        if (c.state == ServiceState::Unreachable) {
            // rfind with position 0 can match only at the start, so this compares the beginning of
            // the text and leaves the rest open.
            EXPECT_EQ(check.nested.rfind("Cannot connect to service control manager. Host: "
                                         "'localhost'",
                                         0),
                      0u)
                << check.nested;
        }
        EXPECT_EQ(OutcomeOf([] { OpenFilterControlDevice(); }).text, c.open);
        EXPECT_EQ(OutcomeOf([] { GetControlDeviceForVolume(kVolume); }).text, c.search);
    }
}

TEST(FilterInfoTest, StateAndVersionOfTheDriver) {
    FakeDevices devices;
    // The reply is three 32-bit numbers, major, minor and build, at offsets 0, 4 and 8; 13, 0 and
    // 1104 must come out as "13.0.1104".
    std::vector<std::uint8_t> versionReply(12);
    fa::StoreU32(versionReply.data(), 13);
    fa::StoreU32(versionReply.data() + 4, 0);
    fa::StoreU32(versionReply.data() + 8, 1104);
    // The handler captures the reply by reference, so resizing the vector later changes what the
    // fake driver answers.
    devices.OnRequest([&](const RecordedRequest& r, auto&) {
        EXPECT_EQ(r.code, fa::IOCTL_VYR_GET_VERSION);
        EXPECT_EQ(r.path, fa::kGlobalControlDevicePath);
        return Reply(versionReply);
    });
    struct Case {
        ServiceState state;
        GuestFilterStatus status;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {ServiceState::Missing, GuestFilterStatus::NOT_INSTALLED, std::nullopt},
        {ServiceState::Stopped, GuestFilterStatus::INSTALLED, std::nullopt},
        {ServiceState::Running, GuestFilterStatus::ACTIVE, "13.0.1104"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.state));
        FilterServiceStandIn service;
        Enter(service, c.state);
        // The list of opens keeps growing over the cases, so each case counts only what it added:
        // one open for the running driver and none for the others.
        const std::size_t opensBefore = devices.Opens().size();
        const VyrGuestContracts::GuestFilterInfo info = CollectFilterInfo();
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.activeVersion, c.version);
        EXPECT_EQ(devices.Opens().size() - opensBefore, c.version ? 1u : 0u)
            << "a driver that does not run is never asked";
    }

    FilterServiceStandIn service;
    Enter(service, ServiceState::Running);
    // One byte less than the three numbers need makes the version request fail while the service
    // still runs. The failure must arrive in two layers, the version text nested in the
    // information text.
    versionReply.resize(11);
    const Outcome shortReply = OutcomeOf([] { CollectFilterInfo(); });
    EXPECT_EQ(shortReply.text, "Failed to retrieve filter driver information.");
    EXPECT_EQ(shortReply.nested, "Failed to retrieve filter driver version.");

    // Now the state query fails, before the version step is reached, so the service manager's
    // error is nested directly and the version text does not appear.
    service.BreakRegistry();
    const Outcome broken = OutcomeOf([] { CollectFilterInfo(); });
    EXPECT_EQ(broken.text, "Failed to retrieve filter driver information.");
    EXPECT_EQ(broken.nested.rfind("Cannot connect to service control manager.", 0), 0u)
        << broken.nested;
}

}  // namespace
}  // namespace vyr::win_guest
