#pragma once
// The service's status as the service control manager knows it, with the Windows values: states,
// controls, the accepted-controls mask and the status record a service reports. On this platform
// there is no manager to report to: a reporter logs each status and, when the process runs under
// systemd, tells it too (sd-notify.h).
#include <cstdint>
#include <string>

namespace vyr::win_daemon {

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr std::uint32_t NO_ERROR_RESULT = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
// E_FAIL: the exit code of a service whose start failed.
inline constexpr std::uint32_t kStartFailedExitCode = 0x80004005;

// The service's name as the manager knows it.
inline constexpr char16_t kServiceName[] = u"KelvoWindowsGuestSvc";

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// "START_PENDING", "RUNNING", ...; "STATE(<n>)" for another value.
std::string ServiceStateName(std::uint32_t state);
// "STOP", "INTERROGATE", ...; "CONTROL(<n>)" for another value.
std::string ServiceControlName(std::uint32_t control);
// One line that tells a status whole, as the log shows it: "RUNNING, accepts 0x105, exit code 0x0,
// checkpoint 1, wait hint 5000 ms".
std::string DescribeServiceStatus(const ServiceStatus& status);

// Where the service's statuses go. Called from the service-main thread and the control handler's
// thread, never at once for one service.
class IServiceStatusReporter {
public:
    virtual ~IServiceStatusReporter() = default;
    virtual void Report(const ServiceStatus& status) = 0;
};

}  // namespace vyr::win_daemon
