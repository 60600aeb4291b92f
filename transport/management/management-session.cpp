/*
 * Serves one management request per connection: it reads an HTTP request, finds the method named
 * in its JSON body, runs it and sends one reply, then closes. Start arms a read deadline and
 * begins the read; OnRead moves the work to a strand, where Dispatch parses, logs and calls the
 * method. Results leave through SendResult and errors through Fail, both ending in CreateResponse
 * and Write. Pending reads and writes hold the session strongly while timers hold it weakly, so it
 * dies once nothing is in progress. Atomic flags settle races between deadlines, answers and
 * closing.
 */
#include "transport/management/management-session.h"

#include <cstring>
#include <vector>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/management-error-category.h"
#include "contracts/json-rules.h"
#include "threading/callable-holder.h"
#include "threading/timer.h"
#include "transport/http/http-stream-protocol.h"
#include "transport/http/protocol.h"
#include "transport/http/request-header.h"
#include "transport/simple-message-stream.h"
#include "transport/stream-message-header.h"

namespace vyr {

namespace {

// The bytes of one HTTP reply; the message that carries them owns it.
class VectorBufferView final : public IBuffer {
public:
    explicit VectorBufferView(std::vector<std::uint8_t> bytes) : mBytes(std::move(bytes)) {}
    std::uint8_t* Data() override { return mBytes.data(); }
    std::uint64_t Size() override { return mBytes.size(); }
    std::uint8_t Flags() override { return 0; }
    // May move the bytes, so a pointer taken from Data() before is no longer valid.
    void Resize(std::uint64_t size) override { mBytes.resize(size); }

private:
    std::vector<std::uint8_t> mBytes;
};

// One heap source serves every management session.
const std::shared_ptr<DefaultBuffers>& SessionBuffers() {
    // Created on first use, which the language makes thread-safe, and shared with the allocators
    // of the sessions.
    static const auto buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    return buffers;
}

std::string_view ViewText(const IBuffer::Type& view) {
    // A null view becomes empty text. The header and JSON parsers then refuse it as incomplete
    // input.
    if (view.Data() == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(view.Data()), static_cast<std::size_t>(view.length)};
}

// Only the stream layer's own ERROR_CODE messages begin with its magic; an HTTP request never does.
bool IsStreamMessage(const Message& message) {
    if (message.Empty()) {
        return false;
    }
    const IBuffer::Type& head = message.GetViews().front();
    // The length is checked before the header is read, so a short first part is not read past its
    // end.
    return head.Data() != nullptr && head.length >= StreamMessageHeader::kSize &&
           StreamMessageHeader::Read(head.Data()).magic == MESSAGE_MAGIC;
}

}  // namespace

// The name and the stream are built from mSocket, not from the moved parameter, so mSocket has to
// be declared before them in the class. The framing gets kManagementMaxBodySize, which refuses a
// larger body before OnRead sees a request.
ManagementSession::ManagementSession(IAsioService& service, std::shared_ptr<IAsyncSocket> socket,
                                     std::shared_ptr<const ManagementMethodTable> methods,
                                     ManagementSessionSettings settings,
                                     std::unique_ptr<SessionTicket> ticket)
    : mService(service),
      mStrand(service),
      mSocket(std::move(socket)),
      mName(mSocket->LocalEndpoint() + " <- " + mSocket->RemoteEndpoint()),
      mStream(std::make_shared<SimpleMessageStream>(
          service, mSocket,
          std::make_shared<http::HttpStreamProtocol>(
              std::make_shared<DefaultAllocator>(SessionBuffers()), kManagementBufferSize,
              kManagementMaxBodySize))),
      mMethods(std::move(methods)),
      mSettings(std::move(settings)),
      mTicket(std::move(ticket)) {
}

// Either timer may be missing: the first exists only after Start, the second only if a method
// called WatchHandler.
ManagementSession::~ManagementSession() {
    if (mReadTimer) {
        mReadTimer->Cancel();
    }
    if (mHandlerTimer) {
        mHandlerTimer->Cancel();
    }
    mSocket->Close();
}

void ManagementSession::Start() {
    // Armed before the read starts: the read may complete on another thread at once, and OnRead
    // looks at mReadTimer.
    ArmReadDeadline();
    mStream->Read(IMessageStream::ReadHandler(
        [self = SharedSelf()](Message message) { self->OnRead(std::move(message)); }));
}

void ManagementSession::Close() {
    // The flag goes up before the socket closes, so a Write that begins later drops its message.
    // Closing also ends a pending read with an error, which releases the session.
    mClosed.store(true, std::memory_order_release);
    mSocket->Close();
}

void ManagementSession::ArmReadDeadline() {
    mReadTimer = mSettings.timers->Create(mService);
    mReadTimer->Wait(
        mSettings.readDeadlineMs,
        detail::MakeCallableHolder<std::error_code>(
            [weak = WeakSelf(), deadline = mSettings.readDeadlineMs](std::error_code error) {
                const auto self = weak.lock();
                // The error covers a cancelled wait. The flag covers a timer that had already
                // expired when the request arrived, where Cancel comes too late.
                if (error || !self || self->mRequestRead.load(std::memory_order_acquire)) {
                    return;
                }
                GetLoggerFrontend().LogFormat(
                    kLogWarning,
                    "[ManagementSession::read] [%1%] No complete request within %2% ms, closing "
                    "the connection",
                    self->mName, deadline);
                self->Close();
            }));
}

void ManagementSession::OnRead(Message message) {
    if (IsStreamMessage(message) && static_cast<std::error_code>(message)) {
        return;  // the connection failed or closed before a whole request arrived: no reply
    }
    // Set before the cancel, so that a deadline callback already on its way finds it and leaves
    // the connection open.
    mRequestRead.store(true, std::memory_order_release);
    if (mReadTimer) {
        mReadTimer->Cancel();
    }
    // The dispatch holds the session: once the read has completed, nothing else does.
    mStrand.Post([self = SharedSelf(), message = std::move(message)]() mutable {
        self->Dispatch(std::move(message));
    });
}

// Whatever is thrown in here, by the parsers, the lookup or the method itself, is logged and
// turned into an error reply by Fail. If the method had already answered, Fail sends nothing.
void ManagementSession::Dispatch(Message message) {
    {
        std::lock_guard lock(mOptionsMutex);
        // Until the body has parsed, a reply is neither compressed nor given a server name. So
        // "not json" is answered without a "Server" field, while "[1]" gets one.
        mOptions = {};
    }
    mMethod = "<none>";
    try {
        const Message::Views& views = message.GetViews();
        if (views.size() != 2) {
            VYR_THROW("Malformed management request: expected a head and a body, found " +
                      std::to_string(views.size()) + " parts");
        }
        const http::RequestHeader header = http::RequestHeader::Parse(ViewText(views[0]));
        const std::string_view text = ViewText(views[1]);
        nlohmann::json body;
        try {
            body = nlohmann::json::parse(
                text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                    // The library reports the number of containers already open, so the outermost
                    // has depth 0. With a limit of 64, the 64th level comes with depth 63 and
                    // passes; the 65th comes with 64 and is refused before it is built. This
                    // exception is no parse_error, so its text reaches the client unchanged.
                    if ((event == nlohmann::json::parse_event_t::object_start ||
                         event == nlohmann::json::parse_event_t::array_start) &&
                        depth >= kManagementMaxRequestDepth) {
                        VYR_THROW("Management request nests deeper than " +
                                  std::to_string(kManagementMaxRequestDepth) + " levels");
                    }
                    return true;
                });
        } catch (const nlohmann::json::parse_error& e) {
            // The parser quotes what it read last, which may be a certificate's key.
            VYR_THROW(MaskParseError(e.what()));
        }
        {
            std::lock_guard lock(mOptionsMutex);
            mOptions = {header.AcceptsGzip(), kManagementServerName};
        }
        // On anything but an object, operator[] raises the library's type error 305; a missing
        // "method" reads as null and fails as a value that is not a string (302).
        mMethod = body[Protocol::kMethod].get<std::string>();
        // Looked up before logging, since the entry decides whether the body may be logged. An
        // unknown method is logged with its masked body and refused afterwards.
        const auto entry = mMethods->find(mMethod);
        LoggerFrontendBase& log = GetLoggerFrontend();
        // Asked first because masking and escaping walk through the whole body, up to 4194304
        // bytes, for a line that might be dropped.
        if (log.IsEnabled(kLogVerbose)) {
            if (entry != mMethods->end() && entry->second.hidden) {
                log.LogFormat(kLogVerbose, "[ManagementSession::read] [%1%] Request: <hidden %2%>",
                              mName, mMethod);
            } else {
                log.LogFormat(kLogVerbose, "[ManagementSession::read] [%1%] Request: %2%", mName,
                              http::EscapeForLog(MaskSecrets(text), 65536, true));
            }
        }
        if (entry == mMethods->end()) {
            VYR_THROW("Unknown method " + mMethod);
        }
        // The envelope is moved away; the catch block needs only mMethod. The method may return
        // before it has answered.
        entry->second.handler(*this, std::move(body));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        LogException(GetLoggerFrontend(), error, "Dispatch management request '" + mMethod + "'");
        Fail(error);
    }
}

void ManagementSession::LogInvoke(std::string_view method) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[ManagementSession::invoke] [%1%] %2% executing...",
                                  mName, method);
}

// Gives the method a context that is interrupted at the handler deadline, and answers the client
// with a timeout error at that moment, whether or not the method reacts.
InterruptionContextRef ManagementSession::WatchHandler(const InterruptionContextRef& parent,
                                                       std::string_view method) {
    // Stored before the timer starts, because the callback uses it.
    mHandlerInterruption = futures::detail::NewInterruptionContext(parent);
    mHandlerTimer = mSettings.timers->Create(mService);
    mHandlerTimer->Wait(
        mSettings.handlerDeadlineMs,
        detail::MakeCallableHolder<std::error_code>(
            [weak = WeakSelf(), method = std::string(method)](std::error_code error) {
                const auto self = weak.lock();
                if (error || !self || self->mAnswered.load(std::memory_order_acquire)) {
                    return;
                }
                GetLoggerFrontend().LogFormat(
                    kLogWarning,
                    "[ManagementSession::invoke] [%1%] %2% did not answer within %3% ms, "
                    "interrupting it",
                    self->mName, method, self->mSettings.handlerDeadlineMs);
                self->mHandlerInterruption->Interrupt();
                try {
                    // Thrown and caught at once to obtain an exception_ptr with code and text. For
                    // "Test.Hang" the client reads "Test.Hang: Timeout exceeded".
                    VYR_THROW_SYSTEM(MakeErrorCode(kManagementTimeoutCode), method);
                } catch (...) {
                    self->Fail(std::current_exception());
                }
            }));
    return mHandlerInterruption;
}

void ManagementSession::Fail(std::exception_ptr error) {
    // Several parties may want to answer: the method, its deadline and Dispatch. Only the one
    // whose claim succeeds sends.
    if (!Claim()) {
        return;
    }
    SendError(std::move(error));
}

// Makes no claim itself, so the caller must already hold the right to answer. For the same reason
// a failure goes to SendError, not to Fail, which would ask for a claim. Write stays outside the
// try block, so an error there does not start a second reply.
void ManagementSession::SendResult(std::string body) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[ManagementSession::write] [%1%] Sending response",
                                  mName);
    Message message;
    try {
        message = CreateResponse(0, body);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        LogException(GetLoggerFrontend(), error, "Send management response");
        SendError(error);
        return;
    }
    Write(std::move(message));
}

void ManagementSession::SendError(std::exception_ptr error) {
    GetLoggerFrontend().LogFormat(kLogVerbose,
                                  "[ManagementSession::write] [%1%] Sending error response", mName);
    try {
        nlohmann::json envelope = nlohmann::json::object();
        envelope[Protocol::kError] = contracts::ErrorObject(ExceptionInfo::FromException(error));
        // Status 1 selects 206 Partial Content, which clients see for every error envelope.
        Write(CreateResponse(1, envelope.dump()));
    } catch (...) {
        // Nothing more can be said to the client: the connection closes without a reply.
        LogException(GetLoggerFrontend(), std::current_exception(), "Send management error response");
        Close();
    }
}

// Status 0 gives 200 and anything else 206. The log shows the body before compression, so the size
// there can exceed the "Content-Length" sent.
Message ManagementSession::CreateResponse(int status, const std::string& body) {
    GetLoggerFrontend().LogFormat(kLogVerbose,
                                  "[ManagementSession::createResponse] Response: %1%, size: %2%",
                                  http::EscapeForLog(body, 65536, true), body.size());
    http::ResponseOptions options;
    {
        // Copied under the lock, as the answer may come from another thread than the one that ran
        // Dispatch.
        std::lock_guard lock(mOptionsMutex);
        options.acceptsGzip = mOptions.acceptsGzip ? 1 : 0;
        options.server = mOptions.server;
    }
    // Borrowed from the settings, which live as long as the session. Null means an unsigned reply.
    options.signer = mSettings.signer.get();
    auto bytes = http::CreateResponse(
        status == 0 ? http::StatusCode::Success : http::StatusCode::PartialContent, body, options);
    return Message::FromBuffer(std::make_shared<VectorBufferView>(std::move(bytes)));
}

void ManagementSession::Write(Message message) {
    if (mClosed.load(std::memory_order_acquire)) {
        return;
    }
    mStream->Write(std::move(message),
                   IMessageStream::WriteHandler([self = SharedSelf()](std::error_code error) {
                       if (error) {
                           GetLoggerFrontend().LogFormat(kLogWarning,
                                                         "[ManagementSession::write] 0x%x %s",
                                                         error.value(), error.message());
                       } else {
                           GetLoggerFrontend().LogFormat(
                               kLogVerbose,
                               "[ManagementSession::write] [%1%] Response has been sent",
                               self->mName);
                       }
                       // One request per connection: whatever the client asked for, it ends here.
                       self->Close();
                   }));
}

}  // namespace vyr
