#pragma once
// The methods the agent answers at once on the session's strand: "Generic.GetTime" (the agent's
// clock), "Generic.GetConfig" (the whole configuration) and "Generic.SetConfig" (changes some of
// it and stores the change).
#include <exception>
#include <functional>
#include <string_view>

#include "contracts/replies.h"
#include "contracts/requests.h"

namespace vyr::win_guest {

template <class Response>
using OnResult = std::function<void(const Response&)>;
using OnError = std::function<void(std::exception_ptr)>;

struct GetTime {
    static constexpr std::string_view kMethod = "Generic.GetTime";
    using Request = VyrGuestContracts::GetTimeRequest;
    using Response = VyrGuestContracts::GetTimeResponse;
    static void Invoke(Request&& request, const OnResult<Response>& onResult,
                       const OnError& onError);
};

struct GetConfig {
    static constexpr std::string_view kMethod = "Generic.GetConfig";
    using Request = VyrGuestContracts::GetConfigRequest;
    using Response = VyrGuestContracts::GetConfigResponse;
    static void Invoke(Request&& request, const OnResult<Response>& onResult,
                       const OnError& onError);
};

// Security-relevant fields (FipsMode, TlsCipherList, UseTlsManagementProtocol, the folders and
// certificate paths) are checked before anything changes and logged at WARNING; a change the
// storage could not keep is reported as an error, although it applies until the service restarts.
struct SetConfig {
    static constexpr std::string_view kMethod = "Generic.SetConfig";
    using Request = VyrGuestContracts::SetConfigRequest;
    using Response = VyrGuestContracts::SetConfigResponse;
    static void Invoke(Request&& request, const OnResult<Response>& onResult,
                       const OnError& onError);
};

// Throws RuntimeException for the first refused value among `changes`: a cipher list that selects
// no cipher or one without encryption or authentication; a folder that is not an absolute Windows
// path (drive or root-relative) free of ".." and device or network forms, which is what keeps it
// under the service's root; a certificate path of the same kind (empty is allowed: no file); a log
// file name prefix holding a path separator or a drive colon. Logs
// every accepted change of these fields at WARNING.
void CheckSecuritySettings(const VyrGuestContracts::Config& changes);

}  // namespace vyr::win_guest
