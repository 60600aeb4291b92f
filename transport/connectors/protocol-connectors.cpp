/*
 * Connects to a node by trying its endpoints in turn, running the gate and then the protocol check
 * on each, and reduces the failures to one reported error. Start hands the inner connector a
 * handler wrapped by Filter, which posts the result back to the strand, where Decide either
 * finishes or records the error and asks for the next endpoint. The strand serializes this work on
 * the running flag and the recorded errors.
 */
#include "transport/connectors/protocol-connectors.h"

#include <utility>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "transport/connectors/pass-through-gate.h"
#include "transport/connectors/protocol-check.h"

namespace vyr {
namespace {

// Stands for "no error recorded" in the fields below; Decide tests for it by the value 0.
std::error_code Success() {
    return std::error_code(0, std::system_category());
}

// Serves both as the inner connector's sign that no endpoint is left and as the initial value of
// mOtherError.
std::error_code NotAvailable() {
    return make_error_code(GenericErrc::AddressNotAvailable);
}

}  // namespace

// The stages run in this order: the peer's introduction can be read once the gate has let the
// connection through.
VyrProtocolConnector::VyrProtocolConnector(const Node& node, std::shared_ptr<IAsioService> service,
                                           std::shared_ptr<ISockets> sockets,
                                           std::shared_ptr<LoggerFrontendBase> logger)
    : mService(std::move(service)),
      mStrand(*mService),
      mInner(std::make_shared<vyr::Connector>(
          node, std::move(sockets),
          std::vector<std::shared_ptr<IConnectionStage>>{
              std::make_shared<PassThroughGateStage>(mService, logger),
              std::make_shared<CheckVyrProtocolStage>(mService, logger)},
          logger)),
      mReplicatorError(Success()),
      mGateError(Success()),
      mOtherError(NotAvailable()) {
}

void VyrProtocolConnector::Connect(const Node& node, ConnectHandler handler) {
    // The node is copied into the step because the caller's reference may be gone when it runs.
    PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                    [node](VyrProtocolConnector& self, ConnectHandler handler) {
                        self.Start(std::move(handler), &node);
                    });
}

void VyrProtocolConnector::Connect(ConnectHandler handler) {
    PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                    [](VyrProtocolConnector& self, ConnectHandler handler) {
                        self.Start(std::move(handler), nullptr);
                    });
}

void VyrProtocolConnector::Cancel() {
    std::shared_ptr<VyrProtocolConnector> self = SharedSelf();
    self->PostStep(mStrand, [](VyrProtocolConnector& connector) { connector.mInner->Cancel(); });
}

void VyrProtocolConnector::Start(ConnectHandler handler, const Node* node) {
    // A second Connect is refused at once and leaves the running one and its recorded errors
    // alone.
    if (mRunning) {
        handler(ConnectResult(make_error_code(GenericErrc::OperationInProgress)), nullptr, nullptr);
        return;
    }
    mRunning = true;
    mReplicatorError = Success();
    mGateError = Success();
    mOtherError = NotAvailable();
    if (node != nullptr) {
        mInner->Connect(*node, Filter(std::move(handler)));
    } else {
        mInner->Connect(Filter(std::move(handler)));
    }
}

ConnectHandler VyrProtocolConnector::Filter(ConnectHandler handler) {
    // The wrapper owns a strong reference, which keeps this object alive while an attempt is
    // pending.
    return ConnectHandler([self = SharedSelf(), handler = std::move(handler)](
                              Message message, std::shared_ptr<IAsyncSocket> socket,
                              std::shared_ptr<IMessageStream> stream) mutable {
        self->mStrand.Post([self, message = std::move(message), socket = std::move(socket),
                            stream = std::move(stream), handler = std::move(handler)]() mutable {
            self->Decide(std::move(message), std::move(socket), std::move(stream),
                         std::move(handler));
        });
    });
}

void VyrProtocolConnector::Finish(ConnectHandler& handler, Message message,
                                  std::shared_ptr<IAsyncSocket> socket,
                                  std::shared_ptr<IMessageStream> stream) {
    // Cleared before the handler runs, so a Connect made from inside it is not refused.
    mRunning = false;
    handler(std::move(message), std::move(socket), std::move(stream));
}

void VyrProtocolConnector::Decide(Message message, std::shared_ptr<IAsyncSocket> socket,
                                  std::shared_ptr<IMessageStream> stream, ConnectHandler handler) {
    const auto error = static_cast<std::error_code>(message);
    if (!error) {
        Finish(handler, std::move(message), std::move(socket), std::move(stream));
        return;
    }
    // These two end the whole connect unchanged, without trying another endpoint.
    if (error == make_error_code(GenericErrc::OperationCanceled) ||
        error == make_error_code(GenericErrc::InvalidArgument)) {
        Finish(handler, std::move(message), nullptr, nullptr);
        return;
    }
    if (error == NotAvailable()) {
        // The later checks override the earlier ones: "Busy" from one gate and a replicator
        // refusal elsewhere report the replicator's error.
        std::error_code reported = mOtherError;
        if (mGateError.value() != 0) {
            reported = mGateError;
        }
        if (mReplicatorError.value() != 0) {
            reported = mReplicatorError;
        }
        Finish(handler, ConnectResult(reported), nullptr, nullptr);
        return;
    }
    if (error.category() == errc::GetReplicatorCategory()) {
        mReplicatorError = error;
    } else if (error.category() == errc::GetGateCategory()) {
        // An unrecognized target is kept once seen; other gate errors give way to the latest.
        if (mGateError != std::error_code(errc::GateErrc::TargetNotRecognized)) {
            mGateError = error;
        }
    } else {
        mOtherError = error;
    }
    // The overload without a node moves on to the next endpoint; passing the node would start the
    // list again.
    mInner->Connect(Filter(std::move(handler)));
}

}  // namespace vyr
