#pragma once
// Notifications to the service manager that started the process (systemd's notify protocol): one
// datagram of "KEY=value" lines to the Unix socket named by NOTIFY_SOCKET (a path, or "@name" for
// the abstract namespace). Without NOTIFY_SOCKET nothing is sent.
#include <string>
#include <string_view>

#include "win-guest/service/service-status.h"

namespace vyr::win_daemon {

// Sends `message` to `socketName` (the NOTIFY_SOCKET form). Returns false when the name is empty;
// throws SystemException when the name is unusable or the datagram cannot be sent.
bool SendNotifyDatagram(std::string_view socketName, std::string_view message);

// The notification of a status: "READY=1" when running, "STOPPING=1" when stopping, with a
// "STATUS=" line that describes the status.
std::string NotifyMessageFor(const ServiceStatus& status);

// Logs every reported status at INFO ("[ServiceControl] Status: <description>") and sends its
// notification when NOTIFY_SOCKET (read at construction) is set; a failed notification is logged as
// a warning, never thrown.
class LogAndNotifyStatusReporter final : public IServiceStatusReporter {
public:
    LogAndNotifyStatusReporter();
    explicit LogAndNotifyStatusReporter(std::string notifySocket);

    void Report(const ServiceStatus& status) override;

private:
    std::string mNotifySocket;
};

}  // namespace vyr::win_daemon
