/*
 * Checks the notify datagrams end to end over real Unix sockets: a test binds a listener, sends
 * through the code under test and reads back what arrived. BindListener and Receive play the
 * service manager's side, so the address forms are built here a second time, independently of the
 * sender. The error cases need no listener, and the reporter test also counts captured log lines.
 */
#include "win-guest/service/sd-notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "platform/temp-dir-test-util.h"
#include "platform/unique-fd.h"
#include "threading/test-log-capture.h"
#include "win-guest/service/service-test-support.h"

namespace vyr::win_daemon {
namespace {

using testing::StatusOf;

// A datagram socket bound to `name` (a path, or "@name" for the abstract namespace), as a service
// manager listens.
platform::UniqueFd BindListener(const std::string& name) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // The kernel takes an abstract name's length literally, so it must match the sender's byte for
    // byte. A path also counts its terminating NUL, which the zeroed address already supplies.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
    return fd;
}

std::string Receive(const platform::UniqueFd& fd) {
    char buffer[512];
    // Does not block, so a missing datagram fails the comparison instead of hanging the test. A
    // successful send has already queued its datagram on the local socket, so no wait is needed.
    const ssize_t got = ::recv(fd.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    return got < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(got));
}

TEST(SdNotifyTest, ADatagramReachesAPathAndAnAbstractSocket) {
    platform::TempDir dir;
    const std::string path = (dir.Path() / "notify").string();
    // Abstract names are not kept apart by the temporary directory; the process id keeps parallel
    // test runs from binding the same one.
    const std::string abstract = "@vyr-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        platform::UniqueFd listener = BindListener(name);
        EXPECT_TRUE(SendNotifyDatagram(name, "READY=1"));
        EXPECT_EQ(Receive(listener), "READY=1") << name;
    }
}

TEST(SdNotifyTest, NoSocketSendsNothingAndAnUnusableNameThrows) {
    EXPECT_FALSE(SendNotifyDatagram("", "READY=1"));
    // The three names fail at different points: the first starts with neither '/' nor '@', the
    // second has 201 characters and does not fit sun_path, and the third is well formed but fails
    // in sendto because no such socket exists.
    EXPECT_THROW(SendNotifyDatagram("relative/socket", "READY=1"), std::system_error);
    EXPECT_THROW(SendNotifyDatagram("/" + std::string(200, 'a'), "READY=1"), std::system_error);
    EXPECT_THROW(SendNotifyDatagram("/nonexistent-dir/notify", "READY=1"), std::system_error);
}

TEST(SdNotifyTest, RunningIsReadyAndStopPendingIsStopping) {
    const struct {
        std::uint32_t state;
        std::string head;
    } cases[] = {
        {SERVICE_START_PENDING, "STATUS=START_PENDING"},
        {SERVICE_RUNNING, "READY=1\nSTATUS=RUNNING"},
        {SERVICE_STOP_PENDING, "STOPPING=1\nSTATUS=STOP_PENDING"},
        {SERVICE_STOPPED, "STATUS=STOPPED"},
    };
    for (const auto& c : cases) {
        const std::string message = NotifyMessageFor(StatusOf(c.state, 1, 0, 1, 30000));
        // Searching backwards from position 0 can only match at the start, so this compares the
        // prefix and leaves the rest of the description open.
        EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
    }
}

// The reporter logs every status and tells the manager; a manager that went away is a warning only.
TEST(SdNotifyTest, TheReporterLogsAndNotifiesAndSurvivesAMissingListener) {
    ::vyr::testing::ClearLog();
    platform::TempDir dir;
    const std::string path = (dir.Path() / "notify").string();
    {
        platform::UniqueFd listener = BindListener(path);
        LogAndNotifyStatusReporter reporter(path);
        reporter.Report(StatusOf(SERVICE_RUNNING, 0x105, 0, 1, 5000));
        EXPECT_EQ(Receive(listener), "READY=1\nSTATUS=RUNNING, accepts 0x105, exit code 0x0, checkpoint 1, wait hint 5000 ms");
    }
    // Nothing was ever bound to this path, so the send throws inside Report. The status is logged
    // before the send, which gives two status lines over both reporters but a single warning.
    LogAndNotifyStatusReporter orphan((dir.Path() / "gone").string());
    orphan.Report(StatusOf(SERVICE_STOPPED, 1, 0, 1, 30000));
    EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "[ServiceControl] Status:").size(), 2u);
    EXPECT_EQ(::vyr::testing::LogLines(kLogWarning, "[ServiceControl] Failed to notify").size(), 1u);
}

}  // namespace
}  // namespace vyr::win_daemon
