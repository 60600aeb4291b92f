/*
 * Answers whether a service is installed and whether it runs, using the registry and one device
 * probe in place of a real service manager. A win_scm_t opens the machine's registry, and
 * win_svc_t::Open looks for the service's key through it. GetCurrentState then needs that
 * successful Open with the query right, and probes the filter host for the filter driver's service
 * alone. GetFilterServiceState runs the whole chain and folds the outcome into 0, 1 or 2.
 */
#include "common/windows/win-service.h"

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "filter-api/control-codes.h"
#include "platform/devio-client.h"
#include "platform/devio-server.h"
#include "platform/registry-api.h"
#include "platform/win-error.h"

namespace vyr {
namespace {

constexpr const char16_t* kServicesKey = u"System\\CurrentControlSet\\Services";
// RPC_S_SERVER_UNAVAILABLE: what connecting to another machine's manager gives here.
constexpr platform::Win32Error kServerUnavailable = 1722;

// Whether the filter host serves the driver's global control device: an open that succeeds or is
// refused for access shows the driver there; a missing server or device shows it is not.
bool FilterHostAnswers() {
    std::unique_ptr<platform::DeviceHandle> handle;
    const platform::NtStatus status = platform::DeviceHandle::Open(
        platform::DefaultDeviceSocketPath(), filter_api::kGlobalControlDevicePath, 0, 0, handle);
    return platform::NtSuccess(status) || status == platform::STATUS_ACCESS_DENIED;
}

}  // namespace

win_scm_t::win_scm_t(const char16_t* host, uint32_t)
    : mLocal(host == nullptr), mHost(host == nullptr ? u"localhost" : host) {
    // Starting from the unavailable-server error makes a remote host throw below without touching
    // the local registry; a local host overwrites it with the result of OpenMachine.
    platform::Win32Error error = kServerUnavailable;
    if (mLocal) {
        error = platform::NtStatusToWin32(platform::RegistryKey::OpenMachine(mMachine));
    }
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Cannot connect to service control manager. Host: '" +
                                   ToUtf8Lenient(mHost) + "'");
    }
}

std::string win_scm_t::HostText() const {
    return mLocal ? std::string() : "Host: '" + ToUtf8Lenient(mHost) + "'.";
}

void win_svc_t::Open(const std::u16string& name, uint32_t access) {
    mName = name;
    platform::RegistryKey service;
    // A service name is one key name: a separator would reach into another key.
    platform::Win32Error error = platform::ERROR_INVALID_NAME;
    if (!name.empty() && name.find(u'\\') == std::u16string::npos) {
        error = platform::RegOpenKeyWin32(mManager->Machine(),
                                          std::u16string(kServicesKey) + u"\\" + name, service);
    }
    // A missing key and a missing path both mean "not installed"; GetFilterServiceState recognises
    // that case by this one code.
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND) {
        error = platform::ERROR_SERVICE_DOES_NOT_EXIST;
    }
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(
            error, "Failed to open service '" + ToUtf8Lenient(name) + "'. " + mManager->HostText());
    }
    // Set only once the key was found, so after a failed first Open GetCurrentState still refuses
    // to answer.
    mOpen = true;
    mAccess = access;
}

uint32_t win_svc_t::GetCurrentState() const {
    if (!mOpen) {
        VYR_THROW("Bad state: service not opened or created");
    }
    // Open records the access without judging it, so a service opened without the query right
    // fails here.
    if ((mAccess & SERVICE_QUERY_STATUS) == 0) {
        VYR_THROW_WIN32(platform::ERROR_ACCESS_DENIED, "Failed to query state of the service '" +
                                                           ToUtf8Lenient(mName) + "'. " +
                                                           mManager->HostText());
    }
    // The name test comes first, so the device is not probed for other services.
    if (platform::RegistryNamesEqual(mName, kFilterServiceName) && FilterHostAnswers()) {
        return SERVICE_RUNNING;
    }
    return SERVICE_STOPPED;
}

int GetFilterServiceState() {
    auto manager = std::make_shared<win_scm_t>(nullptr, SC_MANAGER_CONNECT);
    win_svc_t service(manager);
    try {
        service.Open(kFilterServiceName, SERVICE_QUERY_STATUS);
    } catch (const WinException& e) {
        // The exception carries an HRESULT, so the Win32 code is converted before comparing.
        if (e.Code() == platform::HResultFromWin32(platform::ERROR_SERVICE_DOES_NOT_EXIST)) {
            return 0;
        }
        throw;
    }
    return service.GetCurrentState() == SERVICE_RUNNING ? 2 : 1;
}

}  // namespace vyr
