/*
 * Listens for management connections and gives each accepted socket a session of its own. The
 * constructor picks TLS or loopback TCP from the configuration and opens the endpoints; Start
 * installs the components and begins to accept. Accept callbacks hold a shared state instead of
 * the server, and through its latch and its list of weak references the server counts, awaits and
 * closes sessions it does not own. Stop and the destructor both go through Withdraw first, which
 * ends accepting and interrupts running work, and only then wait on the latch with a bound.
 */
#include "win-guest/management/management-server.h"

#include <mutex>
#include <vector>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "metrics/sockets.h"
#include "service/config-impl.h"
#include "threading/count-down-latch.h"
#include "transport/async-socket-config.h"
#include "transport/socket-metrics.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-socket.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"
#include "win-guest/management/guest-svc-management-session.h"

namespace vyr::win_guest {

using service::config::ServiceConfig;
using Record = VyrGuestContracts::Config;

// What accept callbacks share with the server; it outlives the server while a callback or a
// session holds it.
struct ManagementServer::State {
    explicit State(IAsioService& ioService) : service(ioService) {}

    IAsioService& service;
    // The ticket given to each session is made from this latch, so its count is what LiveSessions
    // reports and what Stop and the destructor wait on.
    std::shared_ptr<CountDownLatch> latch = std::make_shared<CountDownLatch>();
    // Settings, methods and sockets are filled in before the first StartAccept and read by accept
    // callbacks without the mutex, so they must not change once accepting has begun.
    ManagementSessionSettings settings;
    std::shared_ptr<const ManagementMethodTable> methods;
    // The acceptors hold the factory by a raw pointer and an accept that has already completed
    // goes on to accept again after the server let go of them: the factory lives as long as the
    // accept callback does.
    std::shared_ptr<ISockets> sockets;

    std::mutex mutex;
    // Weak references, so the list never prolongs a session; one that has ended leaves an expired
    // entry until the next Add sweeps it out.
    std::vector<std::weak_ptr<ManagementSession>> sessions;  // guarded by mutex

    void Add(const std::shared_ptr<ManagementSession>& session) {
        std::lock_guard lock(mutex);
        // Sweeping on each insertion keeps the list from growing with every connection ever
        // served.
        std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
        sessions.push_back(session);
    }

    // Closes the live sessions that have not received their request yet, or all of them.
    void Close(bool all) {
        // The sessions are pinned under the lock but closed after it is released, so nothing that
        // runs inside Close, or in the destruction of a last reference, can block on this mutex.
        std::vector<std::shared_ptr<ManagementSession>> live;
        {
            std::lock_guard lock(mutex);
            for (const auto& weak : sessions) {
                if (auto session = weak.lock()) {
                    live.push_back(std::move(session));
                }
            }
        }
        for (const auto& session : live) {
            if (all || !session->RequestReceived()) {
                session->Close();
            }
        }
    }
};

namespace {

// Builds the settings both transports share. A keep-alive time or interval missing from the
// configuration is passed on as 0.
std::shared_ptr<IAsyncSocketConfig> SocketSettings(IAsioService& service, const Record& config) {
    auto keepAlive = std::make_shared<KeepAlive>(
        static_cast<std::int32_t>(config.TcpKeepAliveTimeInSecs.value_or(0)),
        static_cast<std::int32_t>(config.TcpKeepAliveIntervalInSecs.value_or(0)));
    return std::make_shared<AsyncSocketConfig>(
        service, std::make_shared<SocketMetrics>(&metrics::Sockets::Instance()),
        std::move(keepAlive), 0, 0, 0, kLogVerbose, true, false);
}

}  // namespace

ManagementServer::ManagementServer(std::shared_ptr<IAsioService> ioService, std::uint16_t port,
                                   std::shared_ptr<const ManagementSessionComponents> components,
                                   std::shared_ptr<ITls> tls, ManagementServerOptions options)
    : mService(std::move(ioService)),
      mComponents(std::move(components)),
      mDestructorWaitMs(options.destructorWaitMs) {
    const auto config = ServiceConfig::Instance()->Current();
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::vector<TcpEndpoint> endpoints;
    // TLS is the default: a configuration that leaves the setting out gets it, and plain TCP needs
    // an explicit false.
    if (config->UseTlsManagementProtocol.value_or(true)) {
        log.LogFormat(kLogInfo, "[ManagementServer] Initializing TLS transport layer");
        auto ciphers = std::make_shared<TlsCiphers>(TlsCiphers{config->TlsCipherList, {}});
        mSockets = std::make_shared<TlsSockets>(
            MakeTlsSocketConfig(SocketSettings(*mService, *config), tls, ciphers, nullptr));
        endpoints = {{"0.0.0.0", port}, {"::", port}};
    } else {
        log.LogFormat(kLogInfo, "[ManagementServer] Initializing TCP transport layer");
        // Without TLS nobody is authenticated: only this machine may reach the port.
        log.LogFormat(kLogWarning,
                      "[ManagementServer] Management over plain TCP: listening on the loopback "
                      "addresses only (127.0.0.1 and ::1, port %1%)",
                      port);
        mSockets = std::make_shared<TcpSockets>(SocketSettings(*mService, *config));
        endpoints = {{"127.0.0.1", port}, {"::1", port}};
    }
    mState = std::make_shared<State>(*mService);
    // The session settings must be assigned before the signer below, because this assignment
    // replaces the whole structure and would overwrite it. The move of the TLS identity must also
    // stay after the branch above, which still passes it to the socket configuration.
    mState->settings = std::move(options.session);
    mState->methods = std::move(options.methods);
    mState->settings.signer = std::move(tls);
    mState->sockets = mSockets;
    try {
        mServer = std::make_unique<TcpServer>(*mService, "Management server", endpoints);
    } catch (...) {
        // The first address tells the modes apart. With TLS a failed endpoint ends construction;
        // over loopback TCP there is a second attempt.
        if (endpoints.front().address != "127.0.0.1") {
            throw;
        }
        // A machine whose IPv6 loopback is switched off still serves local IPv4 clients.
        LogException(log, kLogWarning, std::current_exception(),
                     "[ManagementServer] Listening on 127.0.0.1 only");
        mServer = std::make_unique<TcpServer>(*mService, "Management server",
                                              std::vector<TcpEndpoint>{endpoints.front()});
    }
}

ManagementServer::~ManagementServer() {
    // After a Stop this second pass finds no listener and no components to interrupt, so the wait
    // below is simply another chance for the remaining sessions to end.
    Withdraw();
    if (!mState->latch->WaitFor(mDestructorWaitMs)) {
        GetLoggerFrontend().LogFormat(kLogWarning,
                                      "[ManagementServer] %1% session(s) still alive after %2% ms; "
                                      "closing them",
                                      mState->latch->Count(), mDestructorWaitMs);
        mState->Close(true);
    }
}

void ManagementServer::Start() {
    // Installed before accepting starts, so that a handler of the very first connection already
    // finds the components.
    ManagementSessionComponents::Set(mComponents);
    if (!mState->methods) {
        mState->methods = GetManagementMethods();
    }
    // After Withdraw both the server and the components are empty, so a later Start accepts
    // nothing.
    if (!mServer) {
        return;
    }
    for (const auto& acceptor : mServer->Acceptors()) {
        // The callback captures the state and not this, since an accept may complete after the
        // server has been destroyed.
        acceptor->StartAccept(mSockets.get(), [state = mState](std::unique_ptr<IAsyncSocket> socket) {
            std::shared_ptr<IAsyncSocket> shared(std::move(socket));
            auto session = GuestSvcManagementSession::Create(
                state->service, std::make_unique<SessionTicket>(state->latch), std::move(shared),
                state->methods, state->settings);
            // Creation may yield no session; there is then nothing to record for closing.
            if (session) {
                state->Add(session);
            }
        });
    }
}

void ManagementServer::Withdraw() {
    // The listener goes first, so that the later steps are not chasing connections still being
    // accepted. From here on Port returns 0.
    mServer.reset();
    ManagementSessionComponents::Set(nullptr);
    // The exchange leaves the member empty, so the context is interrupted by the first call alone.
    // The local reference keeps the components alive during Interrupt, although the slot has
    // already dropped its own.
    if (auto components = std::exchange(mComponents, nullptr)) {
        if (components->mInterruptionContext) {
            components->mInterruptionContext->Interrupt();
        }
    }
    // A connection that has not sent its request has nothing to wait for.
    mState->Close(false);
}

void ManagementServer::Stop(std::int64_t timeoutMs) {
    Withdraw();
    if (!mState->latch->WaitFor(timeoutMs)) {
        mState->Close(true);
    }
}

std::uint16_t ManagementServer::Port() const {
    if (!mServer || mServer->Acceptors().empty()) {
        return 0;
    }
    return mServer->Acceptors().front()->Port();
}

std::size_t ManagementServer::LiveSessions() const {
    return mState->latch->Count();
}

}  // namespace vyr::win_guest
