/*
 * Turns a service status into a notify message and sends it as one datagram on a socket opened for
 * that send alone. Report drives the path: it logs the status, builds the text with
 * NotifyMessageFor and passes it to SendNotifyDatagram, whose exceptions end there as warnings.
 * The socket name is fixed when the reporter is constructed, and an empty one turns sending off
 * without an error.
 */
#include "win-guest/service/sd-notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "platform/unique-fd.h"

namespace vyr::win_daemon {

bool SendNotifyDatagram(std::string_view socketName, std::string_view message) {
    if (socketName.empty()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name keeps its leading NUL in the address; its length counts exactly the name.
    const bool abstract = socketName.front() == '@';
    // The size must stay below sun_path's so that a path keeps its terminating NUL: with the 108
    // bytes of Linux, 107 characters pass and 108 are refused. Abstract names get the same limit.
    if ((!abstract && socketName.front() != '/') || socketName.size() >= sizeof(address.sun_path)) {
        ThrowSystemException(std::make_error_code(std::errc::invalid_argument),
                             "Unusable NOTIFY_SOCKET: " + std::string(socketName), VYR_HERE);
    }
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    if (abstract) {
        address.sun_path[0] = '\0';
    }
    // With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 with its NUL, while "@abc" gives 2 +
    // 4 = 6. A NUL counted for an abstract name would become part of it and address a different
    // socket.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() + (abstract ? 0 : 1));

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        ThrowSystemException(std::error_code(errno, std::system_category()),
                             "Failed to create the notification socket", VYR_HERE);
    }
    const ssize_t sent = ::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    if (sent < 0) {
        ThrowSystemException(std::error_code(errno, std::system_category()),
                             "Failed to notify " + std::string(socketName), VYR_HERE);
    }
    return true;
}

std::string NotifyMessageFor(const ServiceStatus& status) {
    std::string message;
    if (status.currentState == SERVICE_RUNNING) {
        message = "READY=1\n";
    } else if (status.currentState == SERVICE_STOP_PENDING) {
        message = "STOPPING=1\n";
    }
    // The state line comes first and ends in a newline, so the two assignments stay separate;
    // states other than running and stop pending send the STATUS line alone.
    message += "STATUS=" + DescribeServiceStatus(status);
    return message;
}

namespace {

std::string NotifySocketFromEnvironment() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    // An unset variable becomes an empty name, since a std::string must not be built from a null
    // pointer.
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

LogAndNotifyStatusReporter::LogAndNotifyStatusReporter()
    : LogAndNotifyStatusReporter(NotifySocketFromEnvironment()) {}

LogAndNotifyStatusReporter::LogAndNotifyStatusReporter(std::string notifySocket)
    : mNotifySocket(std::move(notifySocket)) {}

void LogAndNotifyStatusReporter::Report(const ServiceStatus& status) {
    // Logged before the send, so the status is on record even when the manager cannot be reached.
    GetLoggerFrontend().LogFormat(kLogInfo, "[ServiceControl] Status: %1%", DescribeServiceStatus(status));
    try {
        SendNotifyDatagram(mNotifySocket, NotifyMessageFor(status));
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogWarning, "[ServiceControl] %1%", e.what());
    }
}

}  // namespace vyr::win_daemon
