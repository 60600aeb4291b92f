#include "transport/ssl/tls-socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "common/error-category.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/ssl-error.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

constexpr const char* kUnknown = "n\\a";

// A zero-filled staging area.
std::shared_ptr<Buffer> Staging(std::uint64_t size) {
    Blob blob(MallocAllocator::Instance(), size);
    std::memset(blob.data(), 0, size);
    return std::make_shared<Buffer>(std::move(blob));
}

// An inner socket's error as the engine reports it: the value kept, in the socket library's system
// category, then converted as every socket error is.
std::error_code TransportError(const std::error_code& inner) {
    if (!inner) {
        return {};
    }
    return ConvertBoostErrorCode(
        boost::system::error_code(inner.value(), boost::system::system_category()));
}

std::error_code EngineError(unsigned long code) {
    if (code == 0) {
        return ConvertBoostErrorCode(boost::asio::ssl::error::unexpected_result);
    }
    return ConvertBoostErrorCode(
        boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()));
}

int VerifierIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

struct VerifyState {
    std::shared_ptr<ITlsVerifier> verifier;
    std::int32_t level;
};

int VerifyCallback(int preverified, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* state =
        ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, VerifierIndex())) : nullptr;
    if (state == nullptr) {
        return preverified;
    }
    return VerifyWithFallback(preverified, context, *state->verifier, state->level);
}

// Bytes of each of the engine's transfer areas once the session is established: up to two for
// inner reads (the engine decrypts one while the next is filled) and two for inner writes (the
// engine encrypts into one while the other is on its way), so that one inner call moves many
// records. Until the handshake has succeeded an area holds one maximal record
// (kTlsInitialStagingSize): a peer that never authenticates costs no more than that. Each area
// grows when it is next empty and not in use, so bytes already buffered never move.
constexpr std::uint64_t kTransferAreaSize = 256 * 1024;
// The most one inner write moves: an output area goes out in pieces of this size.
constexpr std::uint64_t kMaxInnerWrite = 65536;

class TlsEngine;

// The engine's BIO: OpenSSL reads the peer's bytes straight out of the input areas and writes its
// records straight into the output area being filled (no BIO pair in between, one copy less each
// way). It never blocks: with nothing to read or no room it asks OpenSSL to retry.
int EngineBioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
int EngineBioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);

long EngineBioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
}

int EngineBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* EngineBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls engine transfer areas");
        if (made == nullptr || BIO_meth_set_write_ex(made, &EngineBioWrite) != 1 ||
            BIO_meth_set_read_ex(made, &EngineBioRead) != 1 ||
            BIO_meth_set_ctrl(made, &EngineBioControl) != 1 ||
            BIO_meth_set_create(made, &EngineBioCreate) != 1) {
            ERR_clear_error();
            BIO_meth_free(made);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return made;
    }();
    return method;
}

// The engine and everything pending operations need; kept alive by them.
class TlsEngine : public std::enable_shared_from_this<TlsEngine> {
public:
    enum Flags : std::uint8_t { kReading = 1, kWriting = 2, kClosed = 4 };

    TlsEngine(std::shared_ptr<IAsyncSocket> inner, std::shared_ptr<IAsyncSocketConfig> config,
              ITlsSocketConfig& tlsConfig)
        : mInner(std::move(inner)),
          mConfig(std::move(config)),
          mStrand(boost::asio::make_strand(tlsConfig.Service().io_context())),
          mTimer(mStrand),
          mHandshakeTimeoutMs(tlsConfig.ServerHandshakeTimeoutMs()),
          mInput{{Staging(InitialInputSize(tlsConfig))}, {}},
          mOutput{Staging(kTlsInitialStagingSize), nullptr} {
        const auto initial = tlsConfig.InitialData();
        if (initial && initial->Size() > kTransferAreaSize) {
            // The engine takes the peer's first bytes from one input area; a longer prefix would
            // lose its tail.
            VYR_THROW("[TlsSocket::TlsSocket] Initial data of " + std::to_string(initial->Size()) +
                      " bytes is more than the " + std::to_string(kTransferAreaSize) +
                      " bytes the engine takes before its first read");
        }
        mContext = TlsContext::Shared(tlsConfig.Tls(), tlsConfig.Ciphers());
        // Owned by this guard until the constructor has finished: a throw below frees the engine
        // (and the BIO it takes over), as the destructor does not run then.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(mContext.get()), &SSL_free);
        mSsl = ssl.get();
        if (mSsl == nullptr) {
            ERR_clear_error();
            throw boost::system::system_error(boost::asio::error::no_memory, "engine");
        }
        // The engine keeps its record buffers for the life of the session instead of freeing and
        // allocating them again around every record.
        SSL_set_mode(mSsl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A write completes only when the whole buffer has been encrypted.
        SSL_clear_mode(mSsl, SSL_MODE_ENABLE_PARTIAL_WRITE);
        // The engine takes as many received bytes as its record buffer holds in one call.
        SSL_set_read_ahead(mSsl, 1);
        const BIO_METHOD* method = EngineBioMethod();
        BIO* bio = method ? BIO_new(method) : nullptr;
        if (bio == nullptr) {
            ERR_clear_error();
            throw boost::system::system_error(boost::asio::error::no_memory, "engine");
        }
        BIO_set_data(bio, this);
        SSL_set_bio(mSsl, bio, bio);
        if (const auto tls = tlsConfig.Tls(); tls && tls->Verifier()) {
            mVerify =
                std::make_unique<VerifyState>(VerifyState{tls->Verifier(), mConfig->LogLevel()});
            if (SSL_set_ex_data(mSsl, VerifierIndex(), mVerify.get()) != 1) {
                ERR_clear_error();
                throw boost::system::system_error(boost::asio::error::invalid_argument,
                                                  "set_verify_callback");
            }
            SSL_set_verify(mSsl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           &VerifyCallback);
        }
        if (const auto name = tlsConfig.ServerName(); name && name->Size() > 0) {
            const std::string host(reinterpret_cast<const char*>(name->Data()), name->Size());
            SSL_set_tlsext_host_name(mSsl, host.c_str());
        }
        if (initial && initial->Size() > 0) {
            // The peer's first bytes, read before this socket existed: the engine takes them
            // before anything is read from the inner socket.
            std::memcpy(mInput[0].buffer->Data(), initial->Data(), initial->Size());
            mInput[0].end = initial->Size();
            // They are the last bytes received until the first inner read: a handshake that fails
            // on them alone hands them back.
            mLastArea = 0;
            mLastReceived = initial->Size();
        }
        // One completion handler per direction of the inner socket, made once: a steady stream of
        // reads and writes allocates nothing for them. While an inner call is pending its hold
        // keeps the engine alive. A completion continues on the thread that delivered it when the
        // strand is free there, instead of waking another thread for every inner call.
        mReadHandler =
            AsyncStreamCompletionHandler::Make([this](std::error_code error, std::uint64_t bytes) {
                if (Leave(mReadNote, error, bytes)) {
                    return;
                }
                auto self = std::move(mReadHold);
                boost::asio::dispatch(mStrand, [self = std::move(self), error, bytes] {
                    self->OnReceived(error, bytes);
                });
            });
        mWriteHandler =
            AsyncStreamCompletionHandler::Make([this](std::error_code error, std::uint64_t) {
                // The inner socket may refuse a write within the call and complete it nested,
                // which can let go of the last other hold on the engine: keep the engine alive
                // until this handler has returned.
                auto keep = shared_from_this();
                // The output goes out piece by piece, and area after area, from here without a
                // turn on the strand; the strand hears when an area is done.
                if (!error && SendNextPiece()) {
                    return;
                }
                std::shared_ptr<TlsEngine> self;
                bool goOn = false;
                bool left = false;
                {
                    std::lock_guard lock(mSharedMutex);
                    goOn = !error && TakeNextArea();
                    if (!goOn) {
                        // A failed write keeps the sending mark until the strand has seen the
                        // failure, so that nothing new starts before.
                        mSending = mSending && error;
                        self = std::move(mWriteHold);
                    }
                    left = LeaveLocked(mWriteNote, error, 0);
                }
                if (goOn) {
                    mInner->Write(mSendArea, 0, mSendPiece, mWriteHandler);
                }
                if (left) {
                    return;
                }
                if (!self) {
                    self = std::move(keep);
                }
                boost::asio::dispatch(mStrand,
                                      [self = std::move(self), error] { self->OnSent(error); });
            });
        ssl.release();
    }

    ~TlsEngine() { SSL_free(mSsl); }

    IAsyncSocket& Inner() { return *mInner; }
    std::shared_ptr<IAsyncSocketConfig> Config() {
        std::lock_guard lock(mMutex);
        return mConfig;
    }
    std::int32_t Level() { return Config()->LogLevel(); }
    std::uint64_t StagingSize() { return mStagingSize; }
    std::uint64_t TransferAreaBytes() {
        std::lock_guard lock(mSharedMutex);
        std::uint64_t total = 0;
        for (int i = 0; i < 2; ++i) {
            total += mInput[i].buffer ? mInput[i].buffer->Size() : 0;
            total += mOutput[i] ? mOutput[i]->Size() : 0;
        }
        return total;
    }
    bool Abandoned() const { return mAbandoned.load(); }

    const std::string& LocalEndpoint() {
        static const std::string unknown = kUnknown;
        return mOpen.load() ? mInner->LocalEndpoint() : unknown;
    }
    const std::string& RemoteEndpoint() {
        static const std::string unknown = kUnknown;
        return mOpen.load() ? mInner->RemoteEndpoint() : unknown;
    }

    template <class... Args>
    void Log(std::int32_t level, string::ConstCharArrayView pattern, const Args&... args) {
        GetLoggerFrontend().LogFormat(level, pattern, args...);
    }

    // --- operations of the socket front ---

    void Handshake(bool server, CompletionHandler<std::error_code, IBuffer::Type> done) {
        Log(Level(), "[TlsSocket::Handshake] Starting handshake, local: %s, remote: %s",
            LocalEndpoint(), RemoteEndpoint());
        auto self = shared_from_this();
        boost::asio::post(mStrand, [self, server, done = std::move(done)]() mutable {
            self->StartHandshake(server, std::move(done));
        });
    }

    void Start(bool read, std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
               AsyncStreamCompletionHandler handler) {
        if (size == 0) {
            handler.Complete({}, 0);
            return;
        }
        const std::uint64_t capacity = buffer ? buffer->Size() : 0;
        if (!buffer || offset > capacity || size > capacity - offset) {
            handler.Complete(make_error_code(GenericErrc::BadAddress), 0);
            return;
        }
        // This layer's metrics count the caller's bytes; the inner socket counts those on the
        // wire.
        auto state = State(read);
        if (state) {
            state->Begin(size);
        }
        if (const auto refused = TryBegin(read ? kReading : kWriting)) {
            if (state) {
                state->End(0);
            }
            LogFailure(read, refused);
            handler.Complete(refused, 0);
            return;
        }
        auto self = shared_from_this();
        const bool all = !read || Config()->ReadAll();
        // Never run inside the caller; when the caller is a handler on one of the service's
        // threads, the operation follows it on that thread instead of waking another.
        boost::asio::defer(mStrand,
                           [self, read, all, buffer = std::move(buffer), offset, size,
                            handler = std::move(handler), state = std::move(state)]() mutable {
                               Operation& op = self->mOps[read ? kReadOp : kWriteOp];
                               op.Begin();
                               op.data = buffer->Data() + offset;
                               op.size = size;
                               op.all = all;
                               op.buffer = std::move(buffer);
                               op.handler = std::move(handler);
                               op.state = std::move(state);
                               self->Pump();
                           });
    }

    void Close() {
        std::uint8_t flags;
        {
            std::lock_guard lock(mFlagsMutex);
            flags = mFlags;
            mFlags |= kClosed;
        }
        std::lock_guard lock(mCloseMutex);
        if ((flags & (kReading | kWriting)) != 0) {
            Log(Level(),
                "[TlsSocket::Close] There is an read/write operation on socket, cancelling it, "
                "local: %s, "
                "remote: %s",
                LocalEndpoint(), RemoteEndpoint());
            PostCancel();
            return;
        }
        if (!mOpen.load()) {
            return;
        }
        Log(Level(), "[TlsSocket::Close] local: %s, remote: %s", LocalEndpoint(), RemoteEndpoint());
        auto self = shared_from_this();
        boost::asio::post(mStrand, [self] {
            if (SSL_is_init_finished(self->mSsl)) {
                SSL_shutdown(self->mSsl);
                ERR_clear_error();
            }
            // The close-notify goes out first; the inner socket is closed once nothing is left.
            self->mCloseWhenSent = true;
            self->Pump();
        });
    }

    void Cancel() {
        Log(Level(), "[TlsSocket::Cancel] local: %s, remote: %s", LocalEndpoint(),
            RemoteEndpoint());
        {
            std::lock_guard lock(mFlagsMutex);
            mFlags |= kClosed;
        }
        std::lock_guard lock(mCloseMutex);
        PostCancel();
    }

    // The owner is gone: whatever is in flight ends, and nothing new starts.
    void Abandon() {
        mAbandoned.store(true);
        {
            std::lock_guard lock(mFlagsMutex);
            mFlags |= kClosed;
        }
        auto self = shared_from_this();
        boost::asio::post(mStrand, [self] {
            bool sending;
            {
                std::lock_guard lock(self->mSharedMutex);
                sending = self->mSending;
            }
            if (self->mReceiving >= 0 || sending) {
                self->mInner->Cancel();
            }
            self->Pump();
        });
    }

    std::error_code Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> config) {
        if (config) {
            std::lock_guard lock(mMutex);
            mConfig = std::move(config);
        }
        const auto cfg = Config();
        const std::int32_t level = cfg->LogLevel();
        const char* name = accepted ? "Accept" : "Connect";
        std::error_code error;
        if (const auto keepAlive = cfg->KeepAlive()) {
            keepAlive->Enable(mInner->NativeHandle(), error);
            if (error) {
                Log(level,
                    "[TlsSocket::%s] Failed to enable keep alive, local: %s, remote: %s, 0x%x %s",
                    name, LocalEndpoint(), RemoteEndpoint(), error.value(), error.message());
                return error;
            }
        }
        if (cfg->NonBlocking()) {
            error = make_error_code(GenericErrc::NotSupported);
            Log(kLogError, "[TlsSocket::non_blocking] local: %s, remote: %s 0x%x %s",
                mInner->LocalEndpoint(), mInner->RemoteEndpoint(), error.value(), error.message());
            Log(level,
                "[TlsSocket::%s] Failed to enable non blocking, local: %s, remote: %s, 0x%x %s",
                name, LocalEndpoint(), RemoteEndpoint(), error.value(), error.message());
            return error;
        }
        auto states = cfg->CreateState(accepted, LocalEndpoint(), RemoteEndpoint(), 0, 0);
        std::lock_guard lock(mMutex);
        mStates = std::move(states);
        return {};
    }

    std::shared_ptr<IAsyncSocketState> State(bool read) {
        std::lock_guard lock(mMutex);
        return mStates ? (*mStates)[read ? 0 : 1] : nullptr;
    }

private:
    enum OperationKind : std::uint8_t { kHandshakeOp = 0, kReadOp = 1, kWriteOp = 2, kOpCount = 3 };

    // One operation on the engine: the handshake, the socket's read or its write. Its OpenSSL call
    // is run again whenever the engine's input or output moved, until it succeeds or fails; it
    // completes once the inner socket has taken every byte the engine wrote for it.
    struct Operation {
        bool active = false;
        bool ended = false;        // the OpenSSL call is done; waiting for its bytes to go out
        bool wantsInput = false;   // stopped for the peer's bytes
        bool wantsOutput = false;  // stopped for room in the transfer areas
        std::uint64_t mark = 0;    // output position it must see sent before completing
        std::error_code error;
        std::shared_ptr<IBuffer> buffer;
        std::uint8_t* data = nullptr;
        std::uint64_t size = 0;
        std::uint64_t moved = 0;
        bool all = true;
        AsyncStreamCompletionHandler handler;
        std::shared_ptr<IAsyncSocketState> state;

        void Begin() {
            active = true;
            ended = wantsInput = wantsOutput = false;
            mark = moved = 0;
            error = {};
        }
    };

    std::error_code TryBegin(std::uint8_t busy) {
        std::lock_guard lock(mFlagsMutex);
        if (mFlags & busy) {
            return make_error_code(GenericErrc::OperationInProgress);
        }
        if (mFlags & kClosed) {
            return make_error_code(GenericErrc::OperationCanceled);
        }
        mFlags |= busy;
        return {};
    }

    void LogFailure(bool read, const std::error_code& error) {
        Log(Level(), "[%sSocket::%s] local: %s, remote: %s   0x%x %s", "Tls",
            read ? "Read" : "Write", LocalEndpoint(), RemoteEndpoint(), error.value(),
            error.message());
    }

    void Finish(bool read, std::error_code error, std::uint64_t bytes,
                AsyncStreamCompletionHandler handler) {
        bool closed;
        {
            std::lock_guard lock(mFlagsMutex);
            mFlags &= static_cast<std::uint8_t>(~(read ? kReading : kWriting));
            closed = (mFlags & kClosed) != 0 && (mFlags & (kReading | kWriting)) == 0;
        }
        if (error) {
            LogFailure(read, error);
        }
        if (closed && mOpen.load()) {
            // A Close that found this operation pending cancelled it; nothing more to send.
            mInner->Close();
        }
        handler.Complete(error, error ? 0 : bytes);
    }

    void PostCancel() {
        auto self = shared_from_this();
        boost::asio::post(mStrand, [self] {
            self->mInner->Cancel();
            self->mOpen.store(false);
        });
    }

    // Four records of the cipher. The engine's BIO reads from and writes to the transfer areas
    // directly, so nothing buffered moves: bytes the peer sent after its last handshake message
    // stay where they are, in order.
    void ResizeBuffersForCipher(const char* cipher) {
        const auto record = TlsCipherRecordSize(cipher ? cipher : "");
        if (record && *record != 0) {
            mStagingSize = 4 * *record;
        }
    }

    void StartHandshake(bool server, CompletionHandler<std::error_code, IBuffer::Type> done) {
        if (server) {
            SSL_set_accept_state(mSsl);
            if (mHandshakeTimeoutMs != 0) {
                auto weak = weak_from_this();
                mTimer.expires_after(std::chrono::milliseconds(mHandshakeTimeoutMs));
                mTimer.async_wait([weak](const boost::system::error_code& error) {
                    if (auto self = weak.lock(); self && !error && !self->mHandshakeDone) {
                        self->mHandshakeTimedOut = true;
                        self->mInner->Cancel();
                    }
                });
            }
        } else {
            SSL_set_connect_state(mSsl);
        }
        mHandshakeCompletion = std::move(done);
        mOps[kHandshakeOp].Begin();
        Pump();
    }

    void HandshakeEnded(std::error_code error) {
        mHandshakeDone = true;
        mTimer.cancel();
        if (error && mHandshakeTimedOut) {
            error = make_error_code(GenericErrc::TimedOut);
        }
        IBuffer::Type received;
        if (!error) {
            const char* cipher = SSL_get_cipher_name(mSsl);
            ResizeBuffersForCipher(cipher);
            // An authenticated peer: areas grow to the size throughput needs as they come free.
            mAreaSize = kTransferAreaSize;
            Log(Level(),
                "[TlsSocket::Handshake] Handshake completed, local: %s, remote: %s, version: %s, "
                "cipher: %s",
                LocalEndpoint(), RemoteEndpoint(), SSL_get_version(mSsl), cipher ? cipher : "");
        } else {
            // Exactly the bytes of the peer's last piece, for callers that look for a plain
            // message in place of a TLS answer.
            auto copy = DefaultBuffers::CreateUnlimited(nullptr)->Create(
                std::max<std::uint64_t>(mLastReceived, 1));
            if (copy) {
                std::memcpy(copy->Data(), mInput[mLastArea].buffer->Data(), mLastReceived);
                received = {copy, 0, mLastReceived};
            }
            Log(Level(), "[TlsSocket::Handshake] local: %s, remote: %s   0x%x %s", LocalEndpoint(),
                RemoteEndpoint(), error.value(), error.message());
        }
        auto done = std::move(mHandshakeCompletion);
        done(error, std::move(received));
    }

    // Every byte the engine has written so far: sent, or waiting in the output areas.
    std::uint64_t Produced() const { return mProduced; }

    // Runs every operation as far as the engine's input and output let it, moves the output to
    // the inner socket, asks it for input when an operation waits for it, and completes what is
    // done. Runs on the strand; a call made while it runs (from a completion) makes it go round
    // again instead.
    void Pump() {
        if (mPumping) {
            mPumpAgain = true;
            return;
        }
        mPumping = true;
        {
            std::lock_guard lock(mSharedMutex);
            mRunning = true;
        }
        do {
            mPumpAgain = false;
            for (std::uint8_t kind = 0; kind < kOpCount; ++kind) {
                if (mOps[kind].active && !mOps[kind].ended) {
                    Run(static_cast<OperationKind>(kind));
                }
            }
            Send();
            Receive();
            std::uint64_t sent;
            bool sending;
            {
                std::lock_guard lock(mSharedMutex);
                sent = mSent;
                sending = mSending;
            }
            for (std::uint8_t kind = 0; kind < kOpCount; ++kind) {
                Operation& op = mOps[kind];
                if (op.active && op.ended && sent >= op.mark) {
                    Complete(static_cast<OperationKind>(kind));
                }
            }
            if (mCloseWhenSent && !sending && sent >= Produced()) {
                mCloseWhenSent = false;
                mInner->Close();
            }
            if (!mPumpAgain) {
                std::unique_lock lock(mSharedMutex);
                if (mReadNote.left || mWriteNote.left) {
                    lock.unlock();
                    TakeNotes();
                } else {
                    mRunning = false;
                }
            }
        } while (mPumpAgain);
        mPumping = false;
    }

    // An inner completion that arrived while the engine was running: left for that run to take
    // over (true), instead of queuing another turn on the strand behind it.
    struct Note {
        bool left = false;
        std::error_code error;
        std::uint64_t bytes = 0;
    };

    bool Leave(Note& note, std::error_code error, std::uint64_t bytes) {
        std::lock_guard lock(mSharedMutex);
        return LeaveLocked(note, error, bytes);
    }

    // Leave, with mSharedMutex held. Notes of several written areas add up to one; a failure
    // among them stays.
    bool LeaveLocked(Note& note, std::error_code error, std::uint64_t bytes) {
        if (!mRunning) {
            return false;
        }
        note.left = true;
        note.error = note.error ? note.error : error;
        note.bytes = bytes;
        return true;
    }

    // Runs what the completions left, as their turns on the strand would have.
    void TakeNotes() {
        Note read;
        Note write;
        {
            std::lock_guard lock(mSharedMutex);
            std::swap(read, mReadNote);
            std::swap(write, mWriteNote);
        }
        // The run that takes a note is held by its caller; the read's hold goes with its note.
        if (write.left) {
            OnSent(write.error);
        }
        if (read.left) {
            mReadHold.reset();
            OnReceived(read.error, read.bytes);
        }
    }

    void Run(OperationKind kind) {
        Operation& op = mOps[kind];
        if (mAbandoned.load()) {
            End(op, make_error_code(GenericErrc::OperationCanceled));
            op.mark = 0;
            return;
        }
        op.wantsInput = op.wantsOutput = false;
        for (;;) {
            ERR_clear_error();
            const std::uint64_t before = Produced();
            std::size_t n = 0;
            int result;
            switch (kind) {
                case kHandshakeOp:
                    result = SSL_do_handshake(mSsl);
                    break;
                case kReadOp:
                    result = SSL_read_ex(mSsl, op.data + op.moved, op.size - op.moved, &n);
                    break;
                default:
                    result = SSL_write_ex(mSsl, op.data + op.moved, op.size - op.moved, &n);
                    break;
            }
            if (const std::uint64_t after = Produced(); after > before) {
                op.mark = after;
            }
            if (result == 1) {
                op.moved += n;
                if (kind != kHandshakeOp && op.moved < op.size && (kind == kWriteOp || op.all)) {
                    continue;
                }
                End(op, {});
                return;
            }
            const int reason = SSL_get_error(mSsl, result);
            if (reason == SSL_ERROR_WANT_WRITE) {
                if (MakeRoom()) {
                    continue;
                }
                op.wantsOutput = true;
                return;
            }
            if (reason == SSL_ERROR_WANT_READ) {
                // The BIO has handed over every byte received so far.
                op.wantsInput = true;
                return;
            }
            End(op, reason == SSL_ERROR_ZERO_RETURN ? EndOfStreamErrorCode()
                                                    : EngineError(ERR_peek_last_error()));
            ERR_clear_error();
            // An alert the engine wrote goes out before the failure is reported.
            op.mark = std::max(op.mark, Produced());
            return;
        }
    }

    void End(Operation& op, std::error_code error) {
        op.ended = true;
        op.wantsInput = op.wantsOutput = false;
        op.error = error;
    }

    void Complete(OperationKind kind) {
        Operation& op = mOps[kind];
        op.active = false;
        if (kind == kHandshakeOp) {
            HandshakeEnded(op.error);
            return;
        }
        auto handler = std::move(op.handler);
        op.buffer.reset();
        if (const auto state = std::move(op.state)) {
            // As in the TCP socket: a read of what is there ends with its size, the others with
            // the size they began with.
            state->End(op.all ? 0 : op.moved);
        }
        Finish(kind == kReadOp, op.error, op.moved, std::move(handler));
    }

public:
    // The BIO's write: as much of the engine's output as the area being filled takes.
    std::size_t TakeOutput(const char* data, std::size_t size) {
        std::lock_guard lock(mSharedMutex);
        if (!mOutput[mFilling]) {
            return 0;  // the second area is made on first need, outside the engine's call
        }
        std::uint64_t& filled = mFilled[mFilling];
        if (filled == 0) {
            // Empty, and never the area on its way: it may grow now.
            Grow(mOutput[mFilling]);
        }
        const std::uint64_t areaSize = mOutput[mFilling]->Size();
        // While nothing is on its way, the area goes out as soon as it holds whole pieces rather
        // than when it is full, so that the inner socket does not wait for the engine.
        std::uint64_t room = areaSize;
        if (!mSending) {
            if (WholePieces(filled, areaSize)) {
                return 0;
            }
            room = std::min(areaSize, (filled / kMaxInnerWrite + 1) * kMaxInnerWrite);
        }
        if (filled >= room) {
            return 0;
        }
        const std::uint64_t n = std::min<std::uint64_t>({size, room - filled, mStagingSize});
        std::memcpy(mOutput[mFilling]->Data() + filled, data, n);
        filled += n;
        mProduced += n;
        return n;
    }

    // The BIO's read: received bytes in the order they arrived, the older area first.
    std::size_t GiveInput(char* data, std::size_t size) {
        InputArea* area = &mInput[mInHead];
        if (area->begin == area->end) {
            InputArea& next = mInput[mInHead ^ 1];
            if (mReceiving == (mInHead ^ 1) || next.begin == next.end) {
                return 0;
            }
            mInHead ^= 1;
            area = &next;
        }
        const std::uint64_t n =
            std::min<std::uint64_t>({size, area->end - area->begin, mStagingSize});
        std::memcpy(data, area->buffer->Data() + area->begin, n);
        area->begin += n;
        if (area->begin == area->end) {
            area->begin = area->end = 0;
        }
        return n;
    }

private:
    // The area being filled goes to the inner socket when that is free (full, or holding a whole
    // piece), so the engine can go on writing into the other. False when both areas are taken.
    bool MakeRoom() {
        {
            std::lock_guard lock(mSharedMutex);
            if (!mOutput[mFilling]) {
                return Made(mOutput[mFilling]);
            }
            if (mSending) {
                // Room appeared when the send chain took the full area meanwhile.
                return mFilled[mFilling] < mOutput[mFilling]->Size();
            }
            if (!WholePieces(mFilled[mFilling], mOutput[mFilling]->Size())) {
                return true;
            }
        }
        // The engine has more to encrypt: the inner write starts on another service thread, so
        // that the system call runs while the engine goes on.
        StartSend(true);
        return true;
    }

    // Sends what was written when the inner socket is free.
    void Send() {
        {
            std::lock_guard lock(mSharedMutex);
            if (mSending || mFilled[mFilling] == 0) {
                return;
            }
        }
        StartSend(false);
    }

    // Hands the area being filled to the inner socket; the engine goes on in the other.
    void StartSend(bool elsewhere) {
        std::uint8_t area;
        std::uint64_t piece;
        {
            std::lock_guard lock(mSharedMutex);
            area = mFilling;
            mFilling ^= 1;
            mSending = true;
            mWriteHold = shared_from_this();
            mSendArea = mOutput[area];
            mSendEnd = mFilled[area];
            mSendPiece = std::min(mSendEnd, kMaxInnerWrite);
            mSendOffset = 0;
            piece = mSendPiece;
        }
        StartInner(false, area, piece, elsewhere);
    }

    // True for an area of `size` bytes that holds output in whole pieces only (a full one does).
    static bool WholePieces(std::uint64_t filled, std::uint64_t size) {
        return filled != 0 && (filled % kMaxInnerWrite == 0 || filled == size);
    }

    // After the last piece of an area, with mSharedMutex held: the area counts as sent, and the
    // area the engine is filling goes out next when it holds whole pieces (the engine goes on in
    // the area just sent); otherwise the engine hands it over when it is done with it. False
    // when nothing goes out now.
    bool TakeNextArea() {
        const std::uint8_t done = mFilling ^ 1;
        mSent += mFilled[done];
        mFilled[done] = 0;
        if (mFilled[mFilling] == 0) {
            // Nothing was written meanwhile: the engine goes on in the area just sent, so the
            // second area is only made when output is written while one is on its way.
            mFilling = done;
            return false;
        }
        if (!mOutput[mFilling] || !WholePieces(mFilled[mFilling], mOutput[mFilling]->Size())) {
            return false;
        }
        const std::uint8_t next = mFilling;
        mFilling = done;
        mSendArea = mOutput[next];
        mSendEnd = mFilled[next];
        mSendOffset = 0;
        mSendPiece = std::min(mSendEnd, kMaxInnerWrite);
        return true;
    }

    // After an inner write of a piece of the area being sent: the next piece, when there is one.
    // Runs on the thread that completed the write; while the area is being sent nothing else
    // touches these fields.
    bool SendNextPiece() {
        mSendOffset += mSendPiece;
        if (mSendOffset >= mSendEnd) {
            return false;
        }
        mSendPiece = std::min(mSendEnd - mSendOffset, kMaxInnerWrite);
        mInner->Write(mSendArea, mSendOffset, mSendPiece, mWriteHandler);
        return true;
    }

    // Starts the inner socket's read into an input area or its write of an output area, here or
    // (`elsewhere`) from a service thread, through a step whose memory is the slot of the
    // direction's completion handler (free while no inner call of that direction is pending).
    void StartInner(bool read, std::uint8_t area, std::uint64_t size, bool elsewhere) {
        const std::shared_ptr<IBuffer> buffer = read ? mInput[area].buffer : mOutput[area];
        const AsyncStreamCompletionHandler& handler = read ? mReadHandler : mWriteHandler;
        if (!elsewhere) {
            if (read) {
                mInner->Read(buffer, 0, size, handler);
            } else {
                mInner->Write(buffer, 0, size, handler);
            }
            return;
        }
        struct Step {
            using allocator_type = HandlerSlotAllocator<void>;
            allocator_type get_allocator() const noexcept { return allocator_type(handler.get()); }
            void operator()() const {
                if (read) {
                    inner->Read(buffer, 0, size, handler);
                } else {
                    inner->Write(buffer, 0, size, handler);
                }
            }
            std::shared_ptr<IAsyncSocket> inner;
            std::shared_ptr<IBuffer> buffer;
            AsyncStreamCompletionHandler handler;
            std::uint64_t size;
            bool read;
        };
        boost::asio::post(mStrand.get_inner_executor(),
                          Step{mInner, std::move(buffer), handler, size, read});
    }

    // On the strand after the send chain finished an area (or several), or failed.
    void OnSent(std::error_code error) {
        if (error) {
            std::lock_guard lock(mSharedMutex);
            mSending = false;
            // What is still waiting to go out is lost with the connection; every operation that
            // waits for its bytes to be sent fails with the inner error.
            const auto failure = TransportError(error);
            for (auto& op : mOps) {
                if (op.active && (op.wantsOutput || (op.ended && op.mark > mSent))) {
                    End(op, op.error ? op.error : failure);
                    op.mark = 0;
                }
            }
            mFilled[0] = mFilled[1] = 0;
            mSent = mProduced;
            if (!mOutput[mFilling]) {
                mFilling ^= 1;
            }
        }
        Pump();
    }

    bool Holds(std::uint8_t area) const { return mInput[area].begin < mInput[area].end; }

    // The second input or output area, made on first need; a socket that never reads ahead or
    // never writes while a write is on its way has one of each. False when memory is short: the
    // engine then waits for the area in use instead.
    bool Made(std::shared_ptr<Buffer>& area) const {
        if (!area) {
            try {
                area = Staging(mAreaSize);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        return true;
    }

    // Replaces an empty area that is not in use by one of the current area size; keeps the old
    // one when memory is short.
    void Grow(std::shared_ptr<Buffer>& area) const {
        if (area && area->Size() < mAreaSize) {
            try {
                area = Staging(mAreaSize);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    // One maximal record before the handshake, or the initial data handed over when longer.
    static std::uint64_t InitialInputSize(ITlsSocketConfig& tlsConfig) {
        const auto initial = tlsConfig.InitialData();
        const std::uint64_t given = initial ? initial->Size() : 0;
        return std::max(kTlsInitialStagingSize, std::min(given, kTransferAreaSize));
    }

    // One inner read at a time, when an operation waits for input and every byte received before
    // went to the engine (or ahead of that, see OnReceived).
    void Receive() {
        if (mReceiving >= 0) {
            return;
        }
        if (!Holds(mInHead) && Holds(mInHead ^ 1)) {
            mInHead ^= 1;
        }
        bool waiting = false;
        for (const auto& op : mOps) {
            waiting = waiting || (op.active && op.wantsInput);
        }
        if (!waiting) {
            return;
        }
        if (mInputError) {
            // A read ahead failed: the inner socket's error ends the input.
            for (auto& op : mOps) {
                if (op.active && op.wantsInput) {
                    End(op, mInputError);
                }
            }
            return;
        }
        if (!Holds(mInHead)) {
            StartReceive(mInHead, false);
        }
    }

    void StartReceive(std::uint8_t area, bool elsewhere) {
        // The area holds nothing (a receive starts only into an empty one): it may grow now.
        Grow(mInput[area].buffer);
        mReceiving = static_cast<std::int8_t>(area);
        mReadHold = shared_from_this();
        StartInner(true, area, mInput[area].buffer->Size(), elsewhere);
    }

    void OnReceived(std::error_code error, std::uint64_t bytes) {
        const auto area = static_cast<std::uint8_t>(mReceiving);
        mReceiving = -1;
        if (error) {
            const auto failure = TransportError(error);
            bool delivered = false;
            for (auto& op : mOps) {
                if (op.active && op.wantsInput) {
                    End(op, failure);
                    delivered = true;
                }
            }
            if (!delivered) {
                mInputError = failure;
            }
        } else {
            mInput[area].begin = 0;
            mInput[area].end = bytes;
            mLastArea = area;
            mLastReceived = bytes;
            // A read that filled its area most likely left more on the connection: while the engine
            // decrypts this area for the operation that waits, the next inner read fills the other
            // from another service thread.
            bool waiting = false;
            for (const auto& op : mOps) {
                waiting = waiting || (op.active && op.wantsInput);
            }
            if (waiting && bytes == mInput[area].buffer->Size() && !Holds(area ^ 1) &&
                Made(mInput[area ^ 1].buffer)) {
                StartReceive(area ^ 1, true);
            }
        }
        Pump();
    }

    struct InputArea {
        std::shared_ptr<Buffer> buffer;
        std::uint64_t begin = 0;  // [begin, end): received, not yet taken by the engine
        std::uint64_t end = 0;
    };

    std::shared_ptr<IAsyncSocket> mInner;
    std::mutex mMutex;  // guards mConfig and mStates
    std::shared_ptr<IAsyncSocketConfig> mConfig;
    std::shared_ptr<SocketStatePair> mStates;
    boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
    boost::asio::steady_timer mTimer;
    std::uint32_t mHandshakeTimeoutMs;
    std::shared_ptr<ssl_ctx_st> mContext;
    SSL* mSsl = nullptr;
    std::unique_ptr<VerifyState> mVerify;
    std::uint64_t mStagingSize = kTlsInitialStagingSize;
    // The size of areas made or grown from now on: kTlsInitialStagingSize until the handshake has
    // succeeded, then kTransferAreaSize. Strand only.
    std::uint64_t mAreaSize = kTlsInitialStagingSize;
    AsyncStreamCompletionHandler mReadHandler;
    AsyncStreamCompletionHandler mWriteHandler;
    std::shared_ptr<TlsEngine> mReadHold;   // set while an inner read is pending
    std::shared_ptr<TlsEngine> mWriteHold;  // set while an inner write is pending
    // The output area being sent, in pieces: [0, mSendEnd), the piece at mSendOffset under way.
    // Set under mSharedMutex when a send starts or goes on to the next area; between, only the
    // completing thread of the last piece touches them.
    std::shared_ptr<IBuffer> mSendArea;
    std::uint64_t mSendEnd = 0;
    std::uint64_t mSendOffset = 0;
    std::uint64_t mSendPiece = 0;
    // Strand-only state.
    Operation mOps[kOpCount];
    CompletionHandler<std::error_code, IBuffer::Type> mHandshakeCompletion;
    InputArea mInput[2];  // received bytes: mInHead's first, then the other's
    std::uint8_t mInHead = 0;
    std::int8_t mReceiving = -1;  // the area of the pending inner read, or -1
    std::error_code mInputError;  // a read ahead failed with this; no more input
    std::uint8_t mLastArea = 0;   // the area and size of the last inner read
    std::uint64_t mLastReceived = 0;
    std::uint64_t mProduced = 0;  // bytes the engine has written so far
    // Under mSharedMutex (made and replaced only on the strand).
    std::shared_ptr<Buffer> mOutput[2];  // one being sent, one being filled
    std::uint64_t mFilled[2] = {0, 0};
    std::uint8_t mFilling = 0;
    std::uint64_t mSent = 0;  // of the bytes produced, those the inner socket has taken
    bool mSending = false;    // the send chain is on (or failed, until the strand has seen it)
    bool mPumping = false;
    bool mPumpAgain = false;
    bool mCloseWhenSent = false;
    bool mHandshakeDone = false;
    bool mHandshakeTimedOut = false;
    // Guards what the strand shares with the completing threads: mRunning, the notes and the
    // output state (areas, fill levels, mSending, mSent, the send chain's area).
    std::mutex mSharedMutex;
    bool mRunning = false;  // Pump is running on the strand
    Note mReadNote;
    Note mWriteNote;
    std::atomic<bool> mOpen{true};
    std::atomic<bool> mAbandoned{false};  // the socket front was destroyed
    std::mutex mFlagsMutex;
    std::uint8_t mFlags = 0;
    std::mutex mCloseMutex;  // serialises Close and Cancel
};

int EngineBioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    *written = static_cast<TlsEngine*>(BIO_get_data(bio))->TakeOutput(data, size);
    if (*written == 0) {
        BIO_set_retry_write(bio);
        return 0;
    }
    return 1;
}

int EngineBioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    *read = static_cast<TlsEngine*>(BIO_get_data(bio))->GiveInput(data, size);
    if (*read == 0) {
        BIO_set_retry_read(bio);
        return 0;
    }
    return 1;
}

class TlsSocket final : public IAsyncSocket {
public:
    TlsSocket(std::shared_ptr<IAsyncSocket> inner, std::shared_ptr<IAsyncSocketConfig> config,
              ITlsSocketConfig& tlsConfig)
        : mEngine(std::make_shared<TlsEngine>(std::move(inner), std::move(config), tlsConfig)) {}

    ~TlsSocket() override {
        mEngine->Log(mEngine->Level(), "[%sSocket::~%sSocket] local: %s, remote: %s", "Tls", "Tls",
                     mEngine->LocalEndpoint(), mEngine->RemoteEndpoint());
        mEngine->Abandon();
    }

    TlsEngine& Engine() { return *mEngine; }

    void Handshake(bool server, CompletionHandler<std::error_code, IBuffer::Type> done) {
        mEngine->Handshake(server, std::move(done));
    }

    void Read(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
              AsyncStreamCompletionHandler handler) override {
        mEngine->Start(true, std::move(buffer), offset, size, std::move(handler));
    }
    void Write(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
               AsyncStreamCompletionHandler handler) override {
        mEngine->Start(false, std::move(buffer), offset, size, std::move(handler));
    }
    void ReadBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers, std::uint64_t,
                     AsyncStreamCompletionHandler handler) override {
        handler.Complete(buffers ? make_error_code(GenericErrc::NotSupported) : std::error_code(),
                         0);
    }
    void WriteBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers, std::uint64_t,
                      AsyncStreamCompletionHandler handler) override {
        handler.Complete(buffers ? make_error_code(GenericErrc::NotSupported) : std::error_code(),
                         0);
    }
    void Close() override { mEngine->Close(); }
    void Bind(const std::string& address) override { mEngine->Inner().Bind(address); }
    std::uint64_t NativeHandle() override { return mEngine->Inner().NativeHandle(); }

    void Connect(std::vector<std::string> hostPorts, SocketCallback callback) override {
        mEngine->Inner().Connect(std::move(hostPorts), AfterTransport(false, std::move(callback)));
    }
    void Connect(std::vector<std::string> hosts, std::uint16_t port,
                 SocketCallback callback) override {
        mEngine->Inner().Connect(std::move(hosts), port,
                                 AfterTransport(false, std::move(callback)));
    }
    void Connect(const std::string& host, std::uint16_t port, SocketCallback callback) override {
        mEngine->Inner().Connect(host, port, AfterTransport(false, std::move(callback)));
    }
    void Accept(IAcceptor& acceptor, SocketCallback callback) override {
        mEngine->Inner().Accept(acceptor, AfterTransport(true, std::move(callback)));
    }
    void Cancel() override { mEngine->Cancel(); }
    std::error_code Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> config) override {
        return mEngine->Configure(accepted, std::move(config));
    }
    const std::string& LocalEndpoint() override { return mEngine->LocalEndpoint(); }
    const std::string& RemoteEndpoint() override { return mEngine->RemoteEndpoint(); }
    std::shared_ptr<IAsyncSocketState> ReadState() override { return mEngine->State(true); }
    std::shared_ptr<IAsyncSocketState> WriteState() override { return mEngine->State(false); }
    void SetReadThrottling(std::shared_ptr<Throttling> throttling) override {
        mEngine->Inner().SetReadThrottling(std::move(throttling));
    }
    void SetWriteThrottling(std::shared_ptr<Throttling> throttling) override {
        mEngine->Inner().SetWriteThrottling(std::move(throttling));
    }

private:
    // After the inner connect or accept: the handshake in the matching role, then the caller's
    // callback with its outcome; then this socket's own Configure. The completions hold the engine,
    // not this front, which its owner may drop while they are pending: a connection that arrives
    // for a dropped socket is closed without a handshake and reported as cancelled.
    SocketCallback AfterTransport(bool server, SocketCallback callback) {
        return SocketCallback([engine = mEngine, server,
                               callback = std::move(callback)](std::error_code error) mutable {
            if (error) {
                callback(error);
                return;
            }
            if (engine->Abandoned()) {
                engine->Inner().Close();
                callback(make_error_code(GenericErrc::OperationCanceled));
                return;
            }
            engine->Handshake(server, CompletionHandler<std::error_code, IBuffer::Type>(
                                          [engine, server, callback = std::move(callback)](
                                              std::error_code error, IBuffer::Type) mutable {
                                              if (!error) {
                                                  engine->Configure(server, nullptr);
                                              }
                                              callback(error);
                                          }));
        });
    }

    std::shared_ptr<TlsEngine> mEngine;
};

}  // namespace

TlsSockets::TlsSockets(std::shared_ptr<ITlsSocketConfig> config) : mConfig(std::move(config)) {
}

IAsioService& TlsSockets::Service() {
    return mConfig->Service();
}

std::unique_ptr<IAsyncSocket> TlsSockets::Create() {
    auto [transport, layer] = mConfig->SocketConfigs();
    std::shared_ptr<IAsyncSocket> inner = TcpSockets(transport).Create();
    return std::make_unique<TlsSocket>(std::move(inner), std::move(layer), *mConfig);
}

void TlsSockets::Create(bool server, std::shared_ptr<IAsyncSocket> socket, TlsWrapHandler handler) {
    auto [transport, layer] = mConfig->SocketConfigs();
    socket->Configure(server, transport);
    auto tls = std::make_shared<TlsSocket>(std::move(socket), std::move(layer), *mConfig);
    tls->Handshake(server, CompletionHandler<std::error_code, IBuffer::Type>(
                               [tls, server, handler = std::move(handler)](
                                   std::error_code error, IBuffer::Type received) mutable {
                                   if (!error) {
                                       tls->Configure(server, nullptr);
                                   }
                                   handler(error, tls, std::move(received));
                               }));
}

std::uint64_t TlsStagingSize(IAsyncSocket& socket) {
    auto* tls = dynamic_cast<TlsSocket*>(&socket);
    return tls ? tls->Engine().StagingSize() : 0;
}

std::uint64_t TlsTransferAreaBytes(IAsyncSocket& socket) {
    auto* tls = dynamic_cast<TlsSocket*>(&socket);
    return tls ? tls->Engine().TransferAreaBytes() : 0;
}

}  // namespace vyr
