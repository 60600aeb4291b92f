#pragma once
// The service control manager and services, as the agent and the tool use them: to learn whether
// the filter driver's service exists and runs. On this platform a service is installed when its key
// "System\CurrentControlSet\Services\<name>" exists in the registry store. The filter driver's
// service runs when the filter host answers on its device socket (platform/devio-server.h, under
// VYR_ROOT) for the driver's global control device, opening it or refusing the caller access; no
// other service has a running form here, so every other installed service reports SERVICE_STOPPED.
// Failures are WinException with the HRESULT form of the error. No locks: a manager may be shared
// by the services opened through it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.h"

namespace vyr {

// Access rights and states, with their Windows values.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_RUNNING = 4;

// The filter driver's service name.
inline constexpr const char16_t* kFilterServiceName = u"KelvoVyrFilter";

class win_scm_t {
public:
    // Connects to the manager of the local machine (host null). A remote host cannot be reached
    // here: it fails as an unavailable server. Failure: WinException "Cannot connect to service
    // control manager. Host: '<host>'" ("localhost" for the local machine).
    win_scm_t(const char16_t* host, uint32_t access);
    win_scm_t(const win_scm_t&) = delete;
    win_scm_t& operator=(const win_scm_t&) = delete;

    bool IsLocal() const { return mLocal; }
    // The host part of service error texts: empty for the local machine, else "Host: '<host>'.".
    std::string HostText() const;
    // The machine's registry, whose services key lists the installed services.
    const platform::RegistryKey& Machine() const { return mMachine; }

private:
    bool mLocal;
    std::u16string mHost;
    platform::RegistryKey mMachine;
};

class win_svc_t {
public:
    explicit win_svc_t(std::shared_ptr<win_scm_t> manager) : mManager(std::move(manager)) {}

    // Failure: WinException "Failed to open service '<name>'. " + the manager's host text; a
    // service that is not installed gives ERROR_SERVICE_DOES_NOT_EXIST (HRESULT 0x80070424).
    void Open(const std::u16string& name, uint32_t access);
    // The service's SERVICE_* state. Without an open service: RuntimeException "Bad state: service
    // not opened or created". Failure: WinException "Failed to query state of the service '<name>'.
    // " + host.
    uint32_t GetCurrentState() const;

private:
    bool mOpen = false;
    uint32_t mAccess = 0;
    std::shared_ptr<win_scm_t> mManager;
    std::u16string mName;
};

// The filter driver's service: 0 not installed, 1 installed but not running, 2 running. Opens a
// fresh manager and service on each call; failures other than a missing service propagate.
int GetFilterServiceState();

}  // namespace vyr
