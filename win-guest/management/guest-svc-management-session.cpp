/*
 * Builds a session and starts it inside one try block, so a failure in either step ends as a log
 * entry and a null pointer instead of an exception. Callers have to test the result before they
 * use it.
 */
#include "win-guest/management/guest-svc-management-session.h"

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::win_guest {

std::shared_ptr<GuestSvcManagementSession> GuestSvcManagementSession::Create(
    IAsioService& service, std::unique_ptr<SessionTicket> ticket,
    std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<const ManagementMethodTable> methods,
    ManagementSessionSettings settings) {
    try {
        auto session = std::make_shared<GuestSvcManagementSession>(
            service, std::move(socket), std::move(methods), std::move(settings), std::move(ticket));
        session->Start();
        return session;
    } catch (...) {
        LogException(GetLoggerFrontend(), std::current_exception(), "GuestSvcManagementSession::Run");
        return nullptr;
    }
}

}  // namespace vyr::win_guest
