#pragma once
// The agent's management session: the generic session over the process-wide method table, made
// for one accepted connection.
#include <memory>

#include "threading/asio-service.h"
#include "transport/management/management-session.h"

namespace vyr::win_guest {

class GuestSvcManagementSession final : public ManagementSession {
public:
    using ManagementSession::ManagementSession;

    // Builds the session of `socket` and starts reading its request. On any failure logs
    // "GuestSvcManagementSession::Run:" with the chain and returns null (the connection closes
    // when the socket's last owner lets go; `ticket` counts down at once).
    static std::shared_ptr<GuestSvcManagementSession> Create(
        IAsioService& service, std::unique_ptr<SessionTicket> ticket,
        std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<const ManagementMethodTable> methods,
        ManagementSessionSettings settings);
};

}  // namespace vyr::win_guest
