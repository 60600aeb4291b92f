#pragma once
// ManagementSession: one management request on one accepted connection. The session reads one
// HTTP/1.1 request whose body is the JSON envelope {"method", "args"}, looks the method up in a
// table, hands the envelope to the method's entry and writes exactly one reply, {"result": ...}
// with status 200 or {"error": {...}} with status 206, then closes the connection.
//
// Deadlines: a connection that sends no complete request within the read deadline is closed
// without a reply; a method that has not answered within the handler deadline has its
// interruption context interrupted and the client gets the "Timeout exceeded" error. Whatever
// answers later is dropped: the first answer wins.
//
// Parsing, logging, lookup and the inline methods run on the session's strand; a method may
// answer from any thread. The session is always owned by a shared pointer: every pending read,
// write, timer and reply callback holds a reference, nothing else does.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "async/interruption-context.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "threading/asio-service.h"
#include "threading/count-down-latch.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/async-socket.h"
#include "transport/message-stream.h"
#include "transport/message.h"
#include "transport/timer-factory.h"

namespace vyr {

class ITls;
class ITimer;

// The keys of the management envelope.
struct ManagementProtocolJson {
    static constexpr const char* kMethod = "method";
    static constexpr const char* kResult = "result";
    static constexpr const char* kArgs = "args";
    static constexpr const char* kError = "error";

    // The invocation policy of every method: it adds no step of its own.
    struct VerifyingTraceOnlyPolicy {};
};

// The per-session context of the agent's sessions: nothing.
struct EmptySessionContext {};

class ManagementSession;

// One entry of the method table: `handler` decodes "args" from the envelope and runs the method;
// with `hidden`, the request log shows only the method name.
struct MethodWrapper {
    bool hidden = false;
    void (*handler)(ManagementSession& session, nlohmann::json&& envelope) = nullptr;
};

// Method name to entry; names compare as byte strings.
using ManagementMethodTable = std::map<std::string_view, MethodWrapper>;

// The "Server" field of every reply.
inline constexpr std::string_view kManagementServerName =
    "Kelvo VYR Agent Service/13.0.1105 (Windows)";

// The read buffer of the HTTP framing.
inline constexpr std::uint64_t kManagementBufferSize = 8192;

// The largest request body taken; a larger one is refused at its header, before it is read, and
// the connection closes without a reply.
inline constexpr std::uint64_t kManagementMaxBodySize = 4194304;

// How deep arrays and objects of a request body may nest. Every request record is far shallower;
// without a bound, a body of brackets alone makes the parser allocate hundreds of bytes per byte.
inline constexpr int kManagementMaxRequestDepth = 64;

struct ManagementSessionSettings {
    // Signs every reply body; may be empty (replies go out unsigned).
    std::shared_ptr<ITls> signer;
    // From the accept to a complete request.
    std::int64_t readDeadlineMs = 30000;
    // From the dispatch of a request to its answer. Above every wait a method may be asked for.
    std::int64_t handlerDeadlineMs = 120000;
    // Makes the deadline timers; tests pass a manual clock.
    std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory();
};

// What keeps a server's count of live sessions up while a session lives: holds the latch itself,
// so a session that outlives its server never counts down freed memory.
class SessionTicket {
public:
    // Counts `latch` up now and down when the ticket is destroyed.
    explicit SessionTicket(std::shared_ptr<CountDownLatch> latch)
        : mLatch(std::move(latch)), mGuard(Up(mLatch.get())) {}

private:
    static CountDownLatch* Up(CountDownLatch* latch) noexcept {
        if (latch != nullptr) {
            latch->CountUp();
        }
        return latch;
    }

    std::shared_ptr<CountDownLatch> mLatch;  // declared first: outlives the guard
    CountDownGuard mGuard;
};

class ManagementSession : public SharedFromThis<ManagementSession> {
public:
    using Protocol = ManagementProtocolJson;

    ManagementSession(IAsioService& service, std::shared_ptr<IAsyncSocket> socket,
                      std::shared_ptr<const ManagementMethodTable> methods,
                      ManagementSessionSettings settings, std::unique_ptr<SessionTicket> ticket);
    ~ManagementSession();

    ManagementSession(const ManagementSession&) = delete;
    ManagementSession& operator=(const ManagementSession&) = delete;

    // Arms the read deadline and starts reading the request. Call once, on a shared session.
    void Start();
    // Closes the connection now: a pending read or write ends, and no reply goes out afterwards.
    // A running method is not touched. Any thread.
    void Close();

    // Whether the whole request has arrived (the read deadline no longer applies).
    bool RequestReceived() const noexcept { return mRequestRead.load(std::memory_order_acquire); }

    // "<local endpoint> <- <remote endpoint>".
    const std::string& Name() const noexcept { return mName; }

    // Reads "args" of the envelope into the method's request record (null when absent).
    template <class Request>
    static Request DecodeArgs(nlohmann::json& envelope) {
        return envelope[Protocol::kArgs].template get<Request>();
    }

    // The two reply callbacks of a method: onResult writes {"result": record}, onError the error
    // reply. Each holds the session; only the first answer of the session is sent.
    template <class Response>
    std::pair<std::function<void(const Response&)>, std::function<void(std::exception_ptr)>>
    Callbacks() {
        auto self = SharedSelf();
        return {[self](const Response& record) { self->AnswerRecord(record); },
                [self](std::exception_ptr error) { self->Fail(std::move(error)); }};
    }

    // "[ManagementSession::invoke] [<name>] <method> executing..." at VERBOSE.
    void LogInvoke(std::string_view method);

    // A child of `parent` (a new root when `parent` is empty) for the method's work; the handler
    // deadline interrupts it and answers the request with "Timeout exceeded". Call once per
    // session, from the method's entry.
    InterruptionContextRef WatchHandler(const InterruptionContextRef& parent,
                                        std::string_view method);

    // Sends the success reply {"result": record}; a record that cannot be written is answered with
    // the error reply for that failure instead.
    template <class Response>
    void AnswerRecord(const Response& record) {
        if (!Claim()) {
            return;
        }
        std::string body;
        try {
            nlohmann::json envelope = nlohmann::json::object();
            envelope[Protocol::kResult] = record;
            body = envelope.dump();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            LogException(GetLoggerFrontend(), error, "Send management response");
            SendError(error);
            return;
        }
        SendResult(std::move(body));
    }

    // Sends the error reply of `error` unless the session has answered already.
    void Fail(std::exception_ptr error);

    // The request body with every secret replaced by "<hidden>": the value of a member named
    // "thisNodeCertificateWithKey" or "nextNodeCertificate" (whatever its type or encoding), and
    // every run of base64 that begins with "RUdJ" (a base64 "-----BEGIN" block). Linear, without
    // recursion; text that is not valid JSON is masked as far as it can be read.
    static std::string MaskSecrets(std::string_view body);

    // A JSON parser's error text with the excerpt it quotes ("last read: '...'") hidden when that
    // excerpt is part of a string, which may be a secret; other excerpts are kept.
    static std::string MaskParseError(std::string_view text);

private:
    struct ReplyOptions {
        bool acceptsGzip = false;
        std::string_view server;
    };

    void ArmReadDeadline();
    void OnRead(Message message);
    void Dispatch(Message message);
    // True for the first answer only.
    bool Claim() noexcept { return !mAnswered.exchange(true, std::memory_order_acq_rel); }
    void SendResult(std::string body);
    void SendError(std::exception_ptr error);
    // status 0: success (200), 1: error (206).
    Message CreateResponse(int status, const std::string& body);
    void Write(Message message);

    IAsioService& mService;
    Strand mStrand;
    std::shared_ptr<IAsyncSocket> mSocket;
    const std::string mName;
    std::shared_ptr<IMessageStream> mStream;
    std::shared_ptr<const ManagementMethodTable> mMethods;
    const ManagementSessionSettings mSettings;
    std::shared_ptr<ITimer> mReadTimer;
    std::shared_ptr<ITimer> mHandlerTimer;

    std::mutex mOptionsMutex;  // the options are set on the strand and read by any answering thread
    ReplyOptions mOptions;
    std::string mMethod = "<none>";  // strand only, before the method runs

    std::atomic<bool> mRequestRead{false};
    std::atomic<bool> mAnswered{false};
    std::atomic<bool> mClosed{false};
    InterruptionContextRef mHandlerInterruption;  // set once, before the method runs

    std::unique_ptr<SessionTicket> mTicket;  // last: counts the server's latch down at the very end
};

}  // namespace vyr
