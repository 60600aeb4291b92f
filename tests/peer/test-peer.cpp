/*
 * Plays scripted server connections on the IPv4 and IPv6 loopback, driven by one I/O thread that
 * the TestPeer constructor starts and the destructor joins. Each accepted connection gets a
 * Session that works through its Script one step at a time: Next starts an operation, and the
 * completion handler leads back to Next or ends in Fail. Sessions report into ConnectionRecord
 * entries under a mutex, and each change wakes WaitFor, so a test follows the connections through
 * these records. The free functions before that build the steps and the message bytes that scripts
 * are made of.
 */
#include "tests/peer/test-peer.h"

#include <thread>

#include "tests/peer/peer-socket.h"

namespace vyr::peer {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The most a receive step takes from the other side, so that a broken header cannot make the
// peer allocate without bound.
constexpr std::uint64_t kReceiveCap = 64ull << 20;

}  // namespace

// The fields are kind, bytes, size and pause; each of these builders fills only what Next reads
// for its kind.
Step Send(Bytes bytes) {
    return {Step::Kind::kSend, std::move(bytes), 0, {}};
}
Step Receive(std::size_t size) {
    return {Step::Kind::kReceive, {}, size, {}};
}
Step ReceiveGateRequest() {
    return {Step::Kind::kReceiveGateRequest, {}, 0, {}};
}
Step ReceiveMessage() {
    return {Step::Kind::kReceiveMessage, {}, 0, {}};
}
Step Pause(std::chrono::milliseconds pause) {
    return {Step::Kind::kPause, {}, 0, pause};
}
Step Close() {
    return {Step::Kind::kClose, {}, 0, {}};
}
Step StartTls() {
    return {Step::Kind::kStartTls, {}, 0, {}};
}

Bytes GatePass() {
    return Bytes(32, 0);
}

// The first 32 bytes are laid out like the pass, but begin with the number 1 (4 + 28 bytes); the
// length and the text follow. `length` is sent as given, even when it differs from the size of the
// text.
Bytes GateRejectDeclaring(std::uint32_t length, std::string_view text) {
    Writer w;
    w.U32(1).Raw(Bytes(28, 0)).U32(length).Raw(text);
    return w.Take();
}

Bytes GateReject(std::string_view text) {
    return GateRejectDeclaring(static_cast<std::uint32_t>(text.size()), text);
}

Bytes Introduction(std::uint32_t component, const std::vector<std::uint16_t>& versions,
                   std::string_view moduleVersion) {
    // The version count goes before the versions, so two versions put 4 + 4 + 2 * 2 = 12 bytes
    // ahead of the module text.
    Writer body;
    body.U32(component).U32(static_cast<std::uint32_t>(versions.size()));
    for (std::uint16_t v : versions) {
        body.U16(v);
    }
    body.Text(moduleVersion);
    return Frame(1, body.Get());
}

Bytes FilterStartSending(std::uint64_t lastPacket, std::uint32_t notTransferred,
                         const std::vector<RouteEntry>& route, std::uint16_t version) {
    Writer body;
    body.U64(lastPacket).U32(notTransferred);
    // In version 12 the body ends after 12 bytes. Other versions add a count and 10 bytes per
    // route entry, so one entry makes 12 + 4 + 10 = 26 bytes.
    if (version != kVersion12) {
        body.U32(static_cast<std::uint32_t>(route.size()));
        for (const RouteEntry& entry : route) {
            body.U16(entry.version).U32(entry.kind).U32(entry.value);
        }
    }
    return Frame(100, body.Get(), version);
}

std::optional<std::vector<RouteEntry>> ParseRoute(std::span<const std::uint8_t> message) {
    // Packet number, not-transferred number and route count. A version 12 body has no count, is
    // too short for this and gives no route.
    constexpr std::size_t kFixed = 8 + 4 + 4;
    constexpr std::size_t kEntry = 10;
    if (message.size() < kHeaderSize + kFixed) {
        return std::nullopt;
    }
    const std::uint8_t* body = message.data() + kHeaderSize;
    const std::uint64_t count = ReadU32(body + 12);
    // The count is held in 64 bits, so the product cannot overflow. With a body of 26 bytes 10
    // remain: a count of 1 passes, while 2 would need 20 and is refused before anything is read.
    // Surplus bytes behind the entries are accepted.
    if (count * kEntry > message.size() - kHeaderSize - kFixed) {
        return std::nullopt;
    }
    std::vector<RouteEntry> route;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* at = body + kFixed + i * kEntry;
        route.push_back({ReadU16(at), ReadU32(at + 2), ReadU32(at + 6)});
    }
    return route;
}

Bytes ErrorCodeMessage(std::int32_t value, std::uint16_t flags, std::string_view text,
                       std::string_view category, std::uint16_t version) {
    return Frame(0, ErrorCodeBody(value, flags, text, category), version);
}

// What the listeners and sessions share. `sessions` is touched on the I/O thread alone, `records`
// only under `mutex`. The accept handlers and the sessions hold shared pointers to this object.
struct TestPeer::Impl : std::enable_shared_from_this<TestPeer::Impl> {
    Impl(std::vector<Script> given, const std::optional<TlsIdentity>& identity)
        : scripts(std::move(given)),
          tlsContext(identity ? MakeServerContext(*identity) : nullptr) {}

    // One connection and its script. Its handlers capture a shared pointer to it, which keeps the
    // socket and the buffers alive while an operation uses them. Only one operation is under way
    // at a time, so one buffer per direction is enough.
    struct Session : std::enable_shared_from_this<Session> {
        Session(std::shared_ptr<Impl> owner, tcp::socket s, Script steps, std::size_t slot)
            : impl(std::move(owner)),
              socket(std::move(s)),
              script(std::move(steps)),
              index(slot),
              timer(socket.Tcp().get_executor()) {}

        void Next() {
            // An empty script gets here at once: the connection counts as done and is only watched
            // for its end.
            if (step == script.size()) {
                impl->Update(index, [](ConnectionRecord& r) { r.scriptDone = true; });
                WatchEnd();
                return;
            }
            // The step number moves on before the operation starts, so the handler's call to Next
            // finds the following step.
            const Step& s = script[step++];
            auto self = shared_from_this();
            switch (s.kind) {
                case Step::Kind::kSend:
                    // An asynchronous write does not copy its buffer, so the bytes sit in a member
                    // until the handler has run.
                    outgoing = s.bytes;
                    socket.WriteAll(
                        asio::buffer(outgoing),
                        [self](boost::system::error_code e, std::size_t) { self->Continue(e); });
                    return;
                case Step::Kind::kReceive:
                    ReceiveExactly(s.size, [self] { self->Record(); });
                    return;
                case Step::Kind::kReceiveGateRequest:
                    // The first 4 bytes tell how many follow: a value of 20 makes ReceiveMore read
                    // 20 more, and all 24 are recorded as one entry.
                    ReceiveExactly(4,
                                   [self] { self->ReceiveMore(ReadU32(self->incoming.data())); });
                    return;
                case Step::Kind::kReceiveMessage:
                    // The header stays at the front of `incoming`, so header and body are recorded
                    // as one message.
                    ReceiveExactly(kHeaderSize, [self] {
                        self->ReceiveMore(ParseHeader(self->incoming)->bodySize);
                    });
                    return;
                case Step::Kind::kPause:
                    timer.expires_after(s.pause);
                    timer.async_wait([self](boost::system::error_code e) { self->Continue(e); });
                    return;
                case Step::Kind::kStartTls:
                    StartTls();
                    return;
                // Ends the script whatever steps follow, since Next is not called again; the
                // script still counts as done.
                case Step::Kind::kClose: {
                    socket.Close();
                    impl->Update(index, [](ConnectionRecord& r) {
                        r.scriptDone = true;
                        r.ended = std::chrono::steady_clock::now();
                    });
                    return;
                }
            }
        }

        void StartTls() {
            // Without an identity there is no context, and the step ends as a recorded failure.
            if (!impl->tlsContext) {
                Fail(asio::error::operation_not_supported);
                return;
            }
            auto self = shared_from_this();
            socket.StartTls(*impl->tlsContext, [self](boost::system::error_code e, std::string name,
                                                      std::string fingerprint) {
                if (e) {
                    self->Fail(e);
                    return;
                }
                // Update runs the change before it returns, so the lambda can take the two strings
                // by reference and move them into the record.
                self->impl->Update(self->index, [&](ConnectionRecord& r) {
                    r.tls = true;
                    r.serverName = std::move(name);
                    r.clientFingerprint = std::move(fingerprint);
                });
                self->Next();
            });
        }

        void ReceiveExactly(std::size_t size, std::function<void()> then) {
            // Replaces what an earlier step received; Record has already copied that into the
            // transcript.
            incoming.assign(size, 0);
            auto self = shared_from_this();
            socket.ReadAll(asio::buffer(incoming), [self, then = std::move(then)](
                                                       boost::system::error_code e, std::size_t) {
                if (e) {
                    self->Fail(e);
                    return;
                }
                then();
            });
        }

        // Reads `size` more bytes behind what `incoming` holds, then records the whole.
        void ReceiveMore(std::uint64_t size) {
            // Checked before the buffer grows to a size the other side chose; exactly 64 MiB still
            // passes.
            if (size > kReceiveCap) {
                Fail(boost::asio::error::message_size);
                return;
            }
            const std::size_t have = incoming.size();
            // Growing may move the buffer, so the pointer for the read is taken only afterwards.
            incoming.resize(have + size);
            auto self = shared_from_this();
            socket.ReadAll(asio::buffer(incoming.data() + have, size),
                           [self](boost::system::error_code e, std::size_t) {
                               if (e) {
                                   self->Fail(e);
                                   return;
                               }
                               self->Record();
                           });
        }

        void Record() {
            impl->Update(index, [&](ConnectionRecord& r) { r.received.push_back(incoming); });
            Next();
        }

        void Continue(boost::system::error_code e) {
            if (e) {
                Fail(e);
                return;
            }
            Next();
        }

        // Ends the script early: Next is not called and scriptDone is not set, so WaitForScripts
        // does not count this connection. endSeen is set only when the other side ended the
        // stream, not for an oversized message or a missing TLS identity.
        void Fail(boost::system::error_code e) {
            impl->Update(index, [&](ConnectionRecord& r) {
                r.error = e.message();
                r.ended = std::chrono::steady_clock::now();
                r.endSeen = e == asio::error::eof || e == asio::error::connection_reset;
            });
        }

        // After the script: keep reading until the other side closes.
        void WatchEnd() {
            auto self = shared_from_this();
            socket.ReadSome(
                asio::buffer(chunk), [self](boost::system::error_code e, std::size_t n) {
                    // Any error counts as the end here, also the one that closing the socket in
                    // the TestPeer destructor causes.
                    if (e) {
                        self->impl->Update(self->index, [](ConnectionRecord& r) {
                            r.endSeen = true;
                            r.ended = std::chrono::steady_clock::now();
                        });
                        return;
                    }
                    self->impl->Update(self->index, [&](ConnectionRecord& r) {
                        // Bytes that arrive after the script are kept apart from the ones its
                        // steps received.
                        r.trailing.insert(r.trailing.end(), self->chunk, self->chunk + n);
                    });
                    self->WatchEnd();
                });
        }

        std::shared_ptr<Impl> impl;
        PeerSocket socket;
        Script script;
        std::size_t index;
        std::size_t step = 0;
        Bytes outgoing;
        Bytes incoming;
        std::uint8_t chunk[4096];
        asio::steady_timer timer;
    };

    void Listen(tcp::acceptor& acceptor, const tcp::endpoint& at) {
        boost::system::error_code e;
        acceptor.open(at.protocol(), e);
        if (!e) {
            acceptor.bind(at, e);
        }
        if (!e) {
            acceptor.listen(asio::socket_base::max_listen_connections, e);
        }
        if (e) {
            // The closed acceptor is the only trace of a failure; for IPv6, Address6 then returns
            // no address. The call overwrites `e`, which is not used again.
            acceptor.close(e);
            return;
        }
        Accept(acceptor);
    }

    void Accept(tcp::acceptor& acceptor) {
        auto self = shared_from_this();
        // The acceptor is a member of Impl, so the captured `self` also keeps this reference
        // valid.
        acceptor.async_accept([self, &acceptor](boost::system::error_code e, tcp::socket s) {
            if (e) {
                return;  // the peer is stopping
            }
            Script script;
            std::size_t index = 0;
            {
                std::lock_guard lock(self->mutex);
                // Index and record are made under one lock, so both listeners share one numbering
                // in the order of acceptance. Records are not removed, which keeps each session's
                // index valid.
                index = self->records.size();
                ConnectionRecord record;
                record.accepted = std::chrono::steady_clock::now();
                self->records.push_back(record);
                if (!self->scripts.empty()) {
                    // Connections beyond the last script repeat it: with 2 scripts, connections 0,
                    // 1, 2 and 3 play scripts 0, 1, 1 and 1.
                    script = self->scripts[std::min(index, self->scripts.size() - 1)];
                }
                self->changed.notify_all();
            }
            // Outside the lock on purpose: Next may call Update, which takes the same mutex, and
            // locking it twice on one thread would deadlock.
            auto session = std::make_shared<Session>(self, std::move(s), std::move(script), index);
            self->sessions.push_back(session);
            session->Next();
            // Accepting goes on while this session still runs, so several connections can be open
            // at once.
            self->Accept(acceptor);
        });
    }

    template <class F>
    void Update(std::size_t index, F change) {
        // The change runs with the mutex held, so it must not call Update itself.
        std::lock_guard lock(mutex);
        change(records[index]);
        changed.notify_all();
    }

    std::vector<Script> scripts;
    std::unique_ptr<asio::ssl::context> tlsContext;
    // Declared before the acceptors, which are built from it and have to be destroyed first.
    asio::io_context io;
    tcp::acceptor v4{io};
    tcp::acceptor v6{io};
    std::vector<std::shared_ptr<Session>> sessions;  // I/O thread only
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionRecord> records;
    std::thread thread;
};

TestPeer::TestPeer(std::vector<Script> scripts, std::optional<TlsIdentity> tls)
    : mImpl(std::make_shared<Impl>(std::move(scripts), tls)) {
    // Port 0 lets the system choose, separately for each listener, so the two ports can differ.
    // Both listen before the thread starts, so the address is known as soon as the constructor
    // returns.
    mImpl->Listen(mImpl->v4, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    mImpl->Listen(mImpl->v6, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    // The thread gets a plain pointer; Impl outlives it because the destructor joins the thread
    // before releasing mImpl.
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->io.run(); });
}

TestPeer::~TestPeer() {
    // The closing is posted because the sessions and their sockets belong to the I/O thread.
    asio::post(mImpl->io, [impl = mImpl.get()] {
        boost::system::error_code ignored;
        impl->v4.close(ignored);
        impl->v6.close(ignored);
        for (auto& session : impl->sessions) {
            session->timer.cancel();
            session->socket.Tcp().close(ignored);
        }
        // Each session holds a shared pointer to Impl, which in turn holds the sessions; without
        // clearing the list this cycle would keep both alive.
        impl->sessions.clear();
    });
    // With the listeners and connections closed, every pending operation ends and run returns.
    mImpl->thread.join();
}

std::string TestPeer::Address4() const {
    return "127.0.0.1:" + std::to_string(mImpl->v4.local_endpoint().port());
}

std::optional<std::string> TestPeer::Address6() const {
    if (!mImpl->v6.is_open()) {
        return std::nullopt;
    }
    return "::1:" + std::to_string(mImpl->v6.local_endpoint().port());
}

std::vector<ConnectionRecord> TestPeer::Transcript() {
    std::lock_guard lock(mImpl->mutex);
    // A copy made under the lock, so the caller can look at it while the sessions go on.
    return mImpl->records;
}

bool TestPeer::WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mImpl->mutex);
    // The condition is tested first and again after each change, with the mutex held. It must
    // therefore not call Transcript or WaitFor, which lock the same mutex.
    return mImpl->changed.wait_for(lock, limit, [&] { return done(mImpl->records); });
}

bool TestPeer::WaitForScripts(std::size_t count, std::chrono::milliseconds limit) {
    return WaitFor(
        [count](const std::vector<ConnectionRecord>& records) {
            std::size_t done = 0;
            for (const ConnectionRecord& r : records) {
                // Only finished scripts count. A connection that failed midway does not, so
                // waiting for it runs into the limit and returns false.
                done += r.scriptDone ? 1 : 0;
            }
            return done >= count;
        },
        limit);
}

}  // namespace vyr::peer
