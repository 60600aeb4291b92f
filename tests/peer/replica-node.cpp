#include "tests/peer/replica-node.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/peer/peer-socket.h"
#include "tests/peer/replica-messages.h"
#include "tests/peer/replica-store.h"

namespace vyr::peer {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Body limits, checked on the header before the body is allocated.
constexpr std::uint64_t kControlLimit = 1ull << 20;
constexpr std::uint64_t kTransactionLimit = 32ull << 20;
constexpr std::uint64_t kMicrosnapshotLimit = 64ull << 20;
constexpr std::uint32_t kGateLimit = 64u << 10;
// The most an incomplete microsnapshot may hold before it is refused.
constexpr std::uint64_t kPartialLimit = 512ull << 20;
// The most the bodies kept for reuse may hold.
constexpr std::uint64_t kSpareLimit = 256ull << 20;
// Bodies below this size are allocated afresh instead of taken from the spare list.
constexpr std::uint64_t kSpareMinimum = 64ull << 10;
// How far the reading thread may run ahead of the thread that applies: the bodies read but not
// yet handled.
constexpr std::uint64_t kReadAhead = 32ull << 20;
// A batch of applied entries is made durable and confirmed when the other side has nothing more
// buffered, or at these sizes.
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kBatchBytes = 16ull << 20;

constexpr std::int32_t kProtocolError =
    134;  // generic protocol_error as the agent's platform numbers it
constexpr std::int32_t kReplicationIsReset = 11;
constexpr std::uint32_t kBlake3 = 2;
// The largest block a hash calculation may ask to digest.
constexpr std::uint64_t kHashBlockLimit = 1ull << 20;
// The allocated-blocks map has one bit per block of this size.
constexpr std::uint64_t kAllocationBlock = 1ull << 20;
const std::vector<RouteEntry> kRoute = {{kVersion13, 8, 1}};

std::uint64_t BodyLimit(std::uint16_t type) {
    switch (type) {
        case kTargetTakeTransaction:
        case kTargetDiskBlock:
            return kTransactionLimit;
        case kTargetTakeMicrosnapshot:
            return kMicrosnapshotLimit;
        default:
            return kControlLimit;
    }
}

// The version the connecting side picks: the last one of the introduction's list it speaks.
std::uint16_t Negotiated(const std::vector<std::uint16_t>& versions) {
    std::uint16_t chosen = 0;
    for (std::uint16_t v : versions) {
        if (v == kVersion12 || v == kVersion13) {
            chosen = v;
        }
    }
    return chosen;
}

std::string Range(std::uint64_t first, std::uint64_t last) {
    return "{" + std::to_string(first) + ", " + std::to_string(last) + "}";
}

}  // namespace

struct ReplicaNode::Impl : std::enable_shared_from_this<ReplicaNode::Impl> {
    explicit Impl(ReplicaOptions given)
        : options(std::move(given)),
          image(options.imagePath, options.imageSize),
          state(options.statePath),
          tlsContext(options.tls ? MakeServerContext(*options.tls) : nullptr),
          lastPacket(state.Load()) {
        stats.lastPacket = lastPacket;
    }

    // A microsnapshot whose parts are still arriving; it outlives the connection that brought
    // its first part, so that a renewed connection can continue it.
    struct Partial {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::uint64_t expected = 0;   // parts in all
        std::uint64_t nextIndex = 0;  // reversed index of the next part
        std::uint64_t bytes = 0;      // data bytes described by the parts
        std::uint64_t memory = 0;     // what the parts hold: their bodies and parsed entries
        std::vector<Bytes> bodies;    // own the bytes the parsed parts point into
        std::vector<ParsedMicrosnapshot> parts;
    };

    struct Session;

    template <class F>
    void Update(F change) {
        std::lock_guard lock(mutex);
        change(stats);
        changed.notify_all();
    }
    void Event(std::string line) {
        Update([&](ReplicaStats& s) { s.events.push_back(std::move(line)); });
    }

    // The parts' bodies go back to the spare list, whose buffers later bodies are read into: memory
    // touched for the first time costs far more than reading into memory already in use.
    void Release(std::optional<Partial>& held) {
        for (Bytes& b : held->bodies) {
            GiveBack(std::move(b));
        }
        held.reset();
    }
    void GiveBack(Bytes b) {
        if (b.capacity() < kSpareMinimum) {
            return;
        }
        std::lock_guard lock(spareMutex);
        if (spareBytes + b.capacity() <= kSpareLimit) {
            spareBytes += b.capacity();
            spare.push_back(std::move(b));
        }
    }
    // A buffer of at least `size` bytes (a body is read into its first `size` bytes), from the
    // spare list when it holds one large enough; a spare buffer is not cleared first.
    Bytes TakeBuffer(std::size_t size) {
        Bytes b;
        if (size >= kSpareMinimum) {
            std::lock_guard lock(spareMutex);
            for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
                if (it->size() >= size) {
                    b = std::move(*it);
                    spare.erase(std::next(it).base());
                    spareBytes -= b.capacity();
                    break;
                }
            }
        }
        if (b.size() < size) {
            b.resize(size);
        }
        return b;
    }

    void Listen();
    void Accept();

    ReplicaOptions options;
    ReplicaImage image;
    ReplicaState state;
    std::unique_ptr<asio::ssl::context> tlsContext;
    // The node's main thread: the acceptor and everything a session decides and applies.
    asio::io_context io;
    // Keeps the main thread running while a session lives on the network thread, also after an
    // accept failed; released when the node stops.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::thread thread;
    // The network thread: a session's socket (reads, writes, TLS), so that receiving and
    // decrypting the next message runs beside the application of the last one.
    asio::io_context netIo;
    asio::executor_work_guard<asio::io_context::executor_type> netWork{netIo.get_executor()};
    std::thread netThread;

    std::mutex mutex;
    std::condition_variable changed;
    ReplicaStats stats;

    std::mutex spareMutex;  // the spare list: taken on the network thread, given back on the main
    std::vector<Bytes> spare;
    std::uint64_t spareBytes = 0;

    // The main thread only.
    std::uint64_t lastPacket = 0;  // durable
    std::optional<Partial> partial;
    std::size_t connections = 0;
    bool dropDone = false;
    bool wipeDone = false;
    bool oversizeDone = false;
    bool beyondDone = false;
    std::shared_ptr<Session> current;
    // The open hash calculation (block size 0: none since the node started).
    std::uint64_t hashBlockSize = 0;
    std::uint32_t hashAlgorithms = 0;
    std::uint64_t intervalCopySequence = 0;
};

struct ReplicaNode::Impl::Session : std::enable_shared_from_this<Session> {
    enum class Phase { kHello, kHelloSecond, kData };

    Session(std::shared_ptr<Impl> owner, tcp::socket s, std::size_t slot)
        : node(std::move(owner)),
          index(slot),
          version(Negotiated(node->options.versions)),
          socket(std::move(s)) {}

    // Socket work goes to the network thread; what it finds comes back to the main thread, in
    // the order it happened.
    template <class F>
    void OnNet(F work) {
        asio::post(node->netIo, std::move(work));
    }
    template <class F>
    void OnMain(F work) {
        asio::post(node->io, std::move(work));
    }
    // Nothing more is read or written; the reading thread stops at its next step.
    void Close() {
        closed = true;
        stopReading.store(true);
    }

    void Start() {
        if (node->options.gate) {
            ReadGate();
        } else {
            Introduce();
        }
    }

    // ---- writing: one write at a time, in order ----
    void Send(Bytes bytes, std::function<void()> then = {}) {
        outbox.push_back({std::move(bytes), std::move(then)});
        if (!writing) {
            WriteNext();
        }
    }
    void WriteNext() {
        if (outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        // The bytes stay at the front of the outbox until the write has completed.
        const asio::const_buffer bytes = asio::buffer(outbox.front().bytes);
        OnNet([self, bytes] {
            self->socket.WriteAll(bytes, [self](boost::system::error_code e, std::size_t) {
                self->OnMain([self, e] { self->Written(e); });
            });
        });
    }
    void Written(boost::system::error_code e) {
        if (e) {
            writing = false;
            End(e);
            return;
        }
        auto then = std::move(outbox.front().then);
        outbox.pop_front();
        if (then) {
            then();
        }
        WriteNext();
    }

    // Fills `into` on the network thread; `then` runs on the main thread.
    void ReadExactly(asio::mutable_buffer into,
                     std::function<void(boost::system::error_code)> then) {
        auto self = shared_from_this();
        OnNet([self, into, then = std::move(then)]() mutable {
            self->socket.ReadAll(into, [self, then = std::move(then)](boost::system::error_code e,
                                                                      std::size_t) mutable {
                self->OnMain([e, then = std::move(then)] { then(e); });
            });
        });
    }

    // Whether a completed operation may be acted on: not when it failed, nor when the session was
    // closed while the completion waited to run (a newer connection ends this one, and a read that
    // had already completed must then change nothing). Ends the session otherwise.
    bool Completed(boost::system::error_code e) {
        if (!e && !closed) {
            return true;
        }
        End(e ? e : asio::error::operation_aborted);
        return false;
    }

    // ---- connection set-up ----
    void ReadGate() {
        incoming.assign(4, 0);
        auto self = shared_from_this();
        ReadExactly(asio::buffer(incoming), [self](boost::system::error_code e) {
            if (!self->Completed(e)) {
                return;
            }
            const std::uint32_t size = ReadU32(self->incoming.data());
            if (size > kGateLimit) {
                return self->Fail("Gate request declares " + std::to_string(size) +
                                  " bytes, more than " + std::to_string(kGateLimit));
            }
            self->incoming.assign(size, 0);
            self->ReadExactly(asio::buffer(self->incoming), [self](boost::system::error_code e2) {
                if (!self->Completed(e2)) {
                    return;
                }
                self->node->Event("gate passed");
                self->Send(GatePass());
                self->Introduce();
            });
        });
    }

    void Introduce() {
        const ReplicaOptions& o = node->options;
        auto self = shared_from_this();
        Send(Introduction(o.component, o.versions, o.module), [self] {
            if (!self->Completed({})) {
                return;
            }
            if (self->node->tlsContext) {
                self->StartTls();
            } else {
                self->ReadMessage();
            }
        });
    }

    void StartTls() {
        auto self = shared_from_this();
        OnNet([self] {
            self->socket.StartTls(
                *self->node->tlsContext,
                [self](boost::system::error_code e, std::string, std::string fingerprint) {
                    self->OnMain([self, e, fingerprint = std::move(fingerprint)]() mutable {
                        self->Handshaken(e, std::move(fingerprint));
                    });
                });
        });
    }
    void Handshaken(boost::system::error_code e, std::string fingerprint) {
        if (!Completed(e)) {
            return;
        }
        node->Update([&](ReplicaStats& s) {
            s.tls = true;
            s.clientFingerprint = std::move(fingerprint);
        });
        ReadMessage();
    }

    // ---- reading: header, checked, then the body ----
    // The first call starts the network thread reading message after message: each header is
    // checked before its body is read, and each whole message goes to the main thread in order.
    // The reader stops when the session closes, at a refused header, or at a failed read.
    void ReadMessage() {
        if (closed || reading) {
            return;
        }
        reading = true;
        auto self = shared_from_this();
        OnNet([self] { self->ReadNextOnNet(); });
    }

    // A message as the network thread read it.
    struct Received {
        std::array<std::uint8_t, kHeaderSize> header{};
        Header fields;
        Bytes storage;  // the body is its first `size` bytes
        std::size_t size = 0;
        bool more = false;  // more of the other side's bytes were already here after it
    };

    // Network thread.
    bool AheadFull() {
        std::lock_guard lock(flowMutex);
        // With a small receive buffer, nothing is read before the last message was handled:
        // the other side must not run far ahead of what the node took in.
        const bool full = node->options.smallReceiveBuffer ? aheadBytes > 0 || aheadMessages > 0
                                                           : aheadBytes >= kReadAhead;
        parked = full;
        return full;
    }
    void ReadNextOnNet() {
        if (stopReading.load() || AheadFull()) {
            return;
        }
        auto self = shared_from_this();
        auto message = std::make_shared<Received>();
        netReading = true;
        socket.ReadAll(asio::buffer(message->header),
                       [self, message](boost::system::error_code e, std::size_t) {
                           self->OnNetHeader(e, std::move(message));
                       });
    }
    // Whether reading ends with a read that has completed: the session stopped reading (or
    // drains), or the read failed (the main thread ends the session).
    bool ReadEnds(boost::system::error_code e) {
        netReading = false;
        inBody.store(false);
        if (draining) {
            DrainAfter(e);
            return true;
        }
        if (stopReading.load()) {
            return true;
        }
        if (e) {
            stopReading.store(true);
            auto self = shared_from_this();
            OnMain([self, e] { self->Completed(e); });
            return true;
        }
        return false;
    }
    void OnNetHeader(boost::system::error_code e, std::shared_ptr<Received> message) {
        if (ReadEnds(e)) {
            return;
        }
        auto self = shared_from_this();
        const Header h = *ParseHeader(message->header);
        if (std::string refused = CheckHeader(h); !refused.empty()) {
            stopReading.store(true);
            return OnMain([self, refused] { self->Fail(refused); });
        }
        message->fields = h;
        message->size = static_cast<std::size_t>(h.bodySize);
        message->storage = node->TakeBuffer(message->size);
        netReading = true;
        inBody.store(true);
        socket.ReadAll(asio::buffer(message->storage.data(), message->size),
                       [self, message](boost::system::error_code e2, std::size_t) {
                           self->OnNetBody(e2, message);
                       });
    }
    void OnNetBody(boost::system::error_code e, const std::shared_ptr<Received>& message) {
        if (ReadEnds(e)) {
            return;
        }
        auto self = shared_from_this();
        message->more = socket.MoreBuffered();
        inBody.store(false);
        {
            std::lock_guard lock(flowMutex);
            // The header counts too, so that messages without a body also fill the allowance.
            aheadBytes += kHeaderSize + message->size;
            ++aheadMessages;
        }
        OnMain([self, message] { self->OnReceived(std::move(*message)); });
        ReadNextOnNet();
    }

    // What the header says is refused before its body is read (empty: it may be read).
    std::string CheckHeader(const Header& h) const {
        if (h.magic != kMagic) {
            return "Invalid magic in a message header";
        }
        if (version != 0 && h.version != version) {
            return "Message of type " + std::to_string(h.type) + " in version " +
                   std::to_string(h.version) + ", the connection speaks " + std::to_string(version);
        }
        if (h.bodySize > BodyLimit(h.type)) {
            return "Message of type " + std::to_string(h.type) + " declares a body of " +
                   std::to_string(h.bodySize) + " bytes, more than the " +
                   std::to_string(BodyLimit(h.type)) + " allowed";
        }
        return {};
    }

    // Main thread: one message read by the network thread.
    void OnReceived(Received message) {
        {
            std::lock_guard lock(flowMutex);
            --aheadMessages;
        }
        if (!closed) {
            header = message.header;
            current = message.fields;
            bodyStorage = std::move(message.storage);
            body = std::span<const std::uint8_t>(bodyStorage.data(), message.size);
            more = message.more;
            OnMessage();
            // A body that no incomplete microsnapshot keeps is read into again.
            node->GiveBack(std::move(bodyStorage));
            bodyStorage = Bytes();
            body = {};
        } else {
            node->GiveBack(std::move(message.storage));
        }
        bool resume = false;
        {
            std::lock_guard lock(flowMutex);
            aheadBytes -= kHeaderSize + message.size;
            resume = parked;
            parked = false;
        }
        if (resume && !closed) {
            auto self = shared_from_this();
            OnNet([self] { self->ReadNextOnNet(); });
        }
    }

    // Whether more of the other side's messages are here already: read, being read (its header
    // has come), or still to be read.
    bool MoreWaiting() {
        std::lock_guard lock(flowMutex);
        return more || aheadMessages > 0 || inBody.load();
    }

    void OnMessage() {
        if (current.version != kVersion12) {
            if (current.checksumKind == 1) {
                if (ChecksumOf(header, body) != current.checksum) {
                    return Fail("Checksum mismatch in a message of type " +
                                std::to_string(current.type));
                }
            } else if (current.checksumKind != 0) {
                return Fail("Unknown checksum kind " + std::to_string(current.checksumKind));
            }
        }
        node->Update([&](ReplicaStats& s) { ++s.received[current.type]; });
        try {
            switch (phase) {
                case Phase::kHello:
                    return OnHello();
                case Phase::kHelloSecond:
                    return OnStartTransfer();
                case Phase::kData:
                    return OnData();
            }
        } catch (const std::exception& e) {
            // The image or the state file refused: nothing more can be kept.
            Fail(std::string("Failed to keep the replica: ") + e.what());
        }
    }

    void OnHello() {
        if (current.type == kErrorCode) {
            const auto error = ParseErrorCode(body);
            node->Event("error before the hello: " + (error ? error->text : "unreadable"));
            return ReadMessage();
        }
        if (current.type != kTargetHello) {
            return Fail("Expected TARGET_HELLO, got type " + std::to_string(current.type));
        }
        Reader r(body);
        const std::string replicationId = r.Text();
        const std::string connectionId = r.Text();
        if (!r.Ok()) {
            return Fail("TARGET_HELLO body too short for its texts");
        }
        node->Event("hello " + replicationId + " " + connectionId + " version " +
                    std::to_string(current.version));
        if (current.version == kVersion12) {
            phase = Phase::kHelloSecond;
            return ReadMessage();
        }
        Announce();
    }

    void OnStartTransfer() {
        const std::uint16_t t = current.type;
        if (t != kSourceProxyStartTransfer && t != kTargetProxyStartTransfer &&
            t != kTargetDaemonStartTransfer) {
            return Fail("Expected a start-transfer message after the hello, got type " +
                        std::to_string(t));
        }
        if (t == kSourceProxyStartTransfer && body.size() < 8) {
            return Fail("SOURCE_PROXY_START_TRANSFER body holds " + std::to_string(body.size()) +
                        " bytes, it needs 8");
        }
        node->Event("start transfer type " + std::to_string(t));
        Announce();
    }

    // FILTER_START_SENDING: where this node stands.
    void Announce() {
        const ReplicaOptions& o = node->options;
        std::uint64_t last = node->lastPacket;
        std::uint32_t notTransferred = 0;
        floor = node->lastPacket;
        if (o.staleLastPacket && index == o.staleConnection) {
            last = *o.staleLastPacket;
            floor = last;
            GiveUpPartial("a stale position is announced");
            // A node that lost data holds only what it announces, also on later connections.
            node->state.Store(last);
            node->lastPacket = last;
            node->Update([&](ReplicaStats& s) { s.lastPacket = last; });
        } else if (node->partial) {
            // The parts held are kept; the other side resumes with the rest of them.
            last = node->partial->last;
            notTransferred =
                static_cast<std::uint32_t>(node->partial->expected - node->partial->parts.size());
        }
        node->Update([&](ReplicaStats& s) {
            s.version = version;
            s.announced.push_back(std::to_string(last) + "/" + std::to_string(notTransferred));
        });
        Send(FilterStartSending(last, notTransferred, kRoute, version));
        phase = Phase::kData;
        ReadMessage();
    }

    // ---- the data phase ----
    void OnData() {
        switch (current.type) {
            case kTargetTakeMicrosnapshot:
                if (!OnMicrosnapshot()) {
                    return;
                }
                break;
            case kTargetTakeTransaction:
            case kTargetDiskBlock:
                if (!OnTransactions()) {
                    return;
                }
                break;
            default:
                if (!OnControl()) {
                    return;
                }
        }
        ++received;
        if (Scenario()) {
            return;
        }
        if (pending &&
            (!MoreWaiting() || pendingEntries >= kBatchEntries || pendingBytes >= kBatchBytes)) {
            Commit(true);
        }
        ReadMessage();
    }

    // The memory a part keeps while its microsnapshot is incomplete: its whole body (entries and
    // data) and the entries parsed from it. A part of zero ranges holds no data at all.
    std::uint64_t MemoryOf(const ParsedMicrosnapshot& part) const {
        return bodyStorage.capacity() + part.fields.entries.size() * sizeof(MicrosnapshotEntry);
    }

    bool OnMicrosnapshot() {
        if (current.version == kVersion12) {
            Fail("A microsnapshot in a version 12 connection");
            return false;
        }
        ParsedMicrosnapshot part;
        if (std::string error = ParseMicrosnapshot(body, node->image.Size(), part);
            !error.empty()) {
            Fail(error);
            return false;
        }
        const MicrosnapshotPart& f = part.fields;
        std::optional<Partial>& held = node->partial;
        if ((f.flags & kFirstPart) != 0) {
            if (f.firstPacket <= floor) {
                Fail("Microsnapshot " + Range(f.firstPacket, f.lastPacket) +
                     " is out of order: the replica holds packets up to " + std::to_string(floor));
                return false;
            }
            if (f.reversedIndex >= kPartialLimit) {
                Fail("Microsnapshot announces " + std::to_string(f.reversedIndex + 1) + " parts");
                return false;
            }
            GiveUpPartial("a new microsnapshot " + Range(f.firstPacket, f.lastPacket) + " begins");
        } else {
            if (!held) {
                Fail("Microsnapshot part " + Range(f.firstPacket, f.lastPacket) +
                     " continues nothing");
                return false;
            }
            if (f.firstPacket != held->first || f.lastPacket != held->last) {
                Fail("Microsnapshot part " + Range(f.firstPacket, f.lastPacket) + " while " +
                     Range(held->first, held->last) + " is incomplete");
                return false;
            }
            if (f.reversedIndex != held->nextIndex) {
                Fail("Microsnapshot part with reversed index " + std::to_string(f.reversedIndex) +
                     ", expected " + std::to_string(held->nextIndex));
                return false;
            }
            if (held->memory + MemoryOf(part) > kPartialLimit) {
                Fail("Microsnapshot " + Range(f.firstPacket, f.lastPacket) + " grows beyond " +
                     std::to_string(kPartialLimit) + " bytes");
                return false;
            }
        }
        if (!held) {
            held.emplace();
            held->first = f.firstPacket;
            held->last = f.lastPacket;
            held->expected = f.reversedIndex + 1;
        }
        held->bytes += part.dataSize;
        held->memory += MemoryOf(part);
        held->nextIndex = f.reversedIndex == 0 ? 0 : f.reversedIndex - 1;
        // Moving the body keeps its bytes where the parsed part points.
        held->bodies.push_back(std::move(bodyStorage));
        held->parts.push_back(part);
        bodyStorage = Bytes();
        body = {};
        if (f.reversedIndex != 0) {
            return true;
        }
        for (const ParsedMicrosnapshot& p : held->parts) {
            std::uint64_t at = 0;
            for (const MicrosnapshotEntry& e : p.fields.entries) {
                const std::uint64_t length = static_cast<std::uint64_t>(e.sectors) * 512;
                if (e.marker == kZeroRange) {
                    node->image.WriteZeros(e.position, length);
                } else {
                    node->image.Write(e.position, p.data.subspan(at, length));
                    at += length;
                }
            }
        }
        Applied(held->last, held->bytes);
        node->Update([](ReplicaStats& s) { ++s.microsnapshots; });
        node->Release(held);
        return true;
    }

    bool OnTransactions() {
        const bool numbered = current.type == kTargetTakeTransaction;
        std::vector<ParsedTransaction> records;
        if (std::string error = ParseTransactions(body, node->image.Size(), numbered, records);
            !error.empty()) {
            Fail(error);
            return false;
        }
        if (records.empty()) {
            return true;
        }
        if (numbered && records.front().packetNumber <= floor) {
            Fail("Transaction " + std::to_string(records.front().packetNumber) +
                 " is out of order: the replica holds packets up to " + std::to_string(floor));
            return false;
        }
        GiveUpPartial("transactions arrive");
        std::uint64_t bytes = 0;
        std::uint64_t last = floor;
        for (const ParsedTransaction& t : records) {
            if (t.zero) {
                node->image.WriteZeros(t.offset, t.size);
            } else {
                node->image.Write(t.offset, t.data);
            }
            bytes += t.size;
            last = std::max(last, t.packetNumber);
        }
        Applied(last, bytes);
        node->Update([&](ReplicaStats& s) { s.transactions += records.size(); });
        return true;
    }

    bool OnControl() {
        if (std::string error = CheckControlBody(current.type, current.version, body);
            !error.empty()) {
            Fail(error);
            return false;
        }
        if (std::optional<ControlRecord> record = ReadControlRecord(current.type, body)) {
            Boundary(record->packetNumber);
            if (record->type == kTargetEndShortTermInterval &&
                !node->options.intervalCopies.empty()) {
                CopyAtIntervalEnd(*record);
            }
            node->Update([&](ReplicaStats& s) { s.records.push_back(std::move(*record)); });
            return true;
        }
        switch (current.type) {
            case kErrorCode: {
                const auto error = ParseErrorCode(body);
                node->Event("error from the other side: " + error->category + " " +
                            std::to_string(error->value) + " " + error->text);
                break;
            }
            case kTargetBye:
                if (pending) {
                    Commit(true);
                }
                if (node->options.answerBye) {
                    node->Event("bye answered");
                    Send(Frame(kFilterDie, {}, version, version != kVersion12));
                    node->Update([](ReplicaStats& s) { ++s.dies; });
                } else {
                    node->Event("bye left unanswered");
                }
                break;
            case kTargetStartCalcHashes:
                // The body was checked in the version it came in.
                return StartHashes(*ReadHashStart(current.version, body));
            case kTargetCalcHashes:
                return AnswerHashes();
            default:
                break;
        }
        return true;
    }

    // A hash calculation opens: its block size and the digests the other side takes, then what
    // the image holds, so that blocks never written here are not asked for.
    bool StartHashes(const HashStart& start) {
        const std::uint64_t blockSize = start.blockSize;
        if (blockSize == 0 || blockSize > kHashBlockLimit) {
            Fail("TARGET_START_CALC_HASHES asks for blocks of " + std::to_string(blockSize) +
                 " bytes; this node hashes blocks of 1 to " + std::to_string(kHashBlockLimit));
            return false;
        }
        node->hashBlockSize = blockSize;
        node->hashAlgorithms = start.algorithms;
        if (node->options.allocatedBlocks) {
            const std::uint64_t bits =
                (node->image.Size() + kAllocationBlock - 1) / kAllocationBlock;
            if (bits > UINT32_MAX) {
                Fail("The replica image is too large for an allocated-blocks map");
                return false;
            }
            const Bytes map = node->image.AllocatedBlocks(kAllocationBlock);
            node->Update([](ReplicaStats& s) { ++s.allocationMaps; });
            Send(Frame(kFilterPutAllocatedBlocks,
                       AllocatedBlocksBody(static_cast<std::uint32_t>(bits), map), version,
                       version != kVersion12));
        }
        return true;
    }

    // FILTER_PUT_HASHES for the offsets asked: BLAKE3 digests when the other side takes them;
    // otherwise, or with no calculation open, digests of zeros under algorithm 0, which the
    // other side takes as no digest at all.
    bool AnswerHashes() {
        const HashRequest request = *ReadHashRequest(current.version, body);
        const auto count = static_cast<std::uint32_t>(request.offsets.size());
        const std::uint64_t blockSize = node->hashBlockSize;
        const bool open = blockSize != 0;
        const bool blake3 = open && version != kVersion12 && (node->hashAlgorithms & kBlake3) != 0;
        Writer w;
        if (version != kVersion12) {
            w.U32(blake3 ? kBlake3 : 0);
        }
        w.U32(count);
        for (const std::uint64_t offset : request.offsets) {
            const std::uint64_t length = open ? blockSize : 1;
            if (offset > node->image.Size() || length > node->image.Size() - offset) {
                Fail("Block at " + std::to_string(offset) + " lies beyond the replica image");
                return false;
            }
            w.U64(offset);
            if (blake3) {
                w.Raw(node->image.Digest(offset, blockSize));
            } else {
                w.Raw(Bytes(version == kVersion12 ? 16 : 32, 0));
            }
        }
        if (!open && count != 0) {
            node->Event("digests asked with no hash calculation open: answered without digests");
        }
        // Counted before the answer leaves, so that whoever reads it finds it counted.
        node->Update([&](ReplicaStats& s) { (blake3 ? s.digests : s.undigested) += count; });
        Send(Frame(kFilterPutHashes, w.Get(), version, version != kVersion12));
        return true;
    }

    // Every message numbered before the interval end has been written to the image (a microsnapshot
    // still incomplete has not): the copy shows the replica as the interval end leaves it.
    void CopyAtIntervalEnd(const ControlRecord& r) {
        char sequence[16];
        std::snprintf(sequence, sizeof sequence, "%06llu",
                      static_cast<unsigned long long>(++node->intervalCopySequence));
        const std::string name = std::string(sequence) + "-" + std::to_string(r.packetNumber);
        const std::string note = "packet " + std::to_string(r.packetNumber) + " traffic " +
                                 std::to_string(r.traffic) + " rpo " + std::to_string(r.rpo) +
                                 " from " + std::to_string(r.time) + " to " + std::to_string(r.end);
        try {
            CopyImageRanges(node->image, node->options.intervalCopyRanges,
                            node->options.intervalCopies + "/" + name, note);
            node->Update([](ReplicaStats& s) { ++s.intervalCopies; });
        } catch (const std::exception& e) {
            node->Event("interval copy " + name + " failed: " + e.what());
        }
    }

    // A numbered control message (marker, interval end, restore point) ends an entry.
    void Boundary(std::uint64_t packetNumber) {
        if (packetNumber > floor) {
            Applied(packetNumber, 0);
        }
    }

    void Applied(std::uint64_t last, std::uint64_t bytes) {
        floor = std::max(floor, last);
        pending = true;
        pendingLast = floor;
        ++pendingEntries;
        pendingBytes += bytes;
    }

    void GiveUpPartial(const std::string& why) {
        std::optional<Partial>& held = node->partial;
        if (!held) {
            return;
        }
        node->Event("incomplete microsnapshot " + Range(held->first, held->last) + " given up (" +
                    std::to_string(held->parts.size()) + " of " + std::to_string(held->expected) +
                    " parts): " + why);
        node->Update([](ReplicaStats& s) { ++s.drops; });
        node->Release(held);
    }

    // Image synced, state file replaced, and (with `confirm`) the packet confirmed.
    void Commit(bool confirm) {
        node->image.Sync();
        node->state.Store(pendingLast);
        node->lastPacket = pendingLast;
        pending = false;
        pendingEntries = 0;
        pendingBytes = 0;
        node->Update([&](ReplicaStats& s) { s.lastPacket = pendingLast; });
        if (!confirm || closed) {
            return;
        }
        Confirm(pendingLast);
        if (node->options.confirmBeyond && !node->beyondDone) {
            node->beyondDone = true;
            node->Event("confirming beyond what was sent");
            Confirm(pendingLast + *node->options.confirmBeyond);
        }
    }

    // Counted before it is sent: whoever reads the node's figures after receiving the confirmation
    // finds it counted.
    void Confirm(std::uint64_t packetNumber) {
        node->Update([&](ReplicaStats& s) {
            s.lastConfirmed = packetNumber;
            ++s.confirmations;
        });
        Send(Frame(kFilterDeliveryConfirm, DeliveryConfirmBody(packetNumber), version,
                   version != kVersion12));
    }

    // The one-shot misbehaviours; true when the connection is done with.
    bool Scenario() {
        const ReplicaOptions& o = node->options;
        auto self = shared_from_this();
        if (o.dropAfter != 0 && received == o.dropAfter && !node->dropDone) {
            node->dropDone = true;
            node->Event("dropping the connection after " + std::to_string(received) + " messages");
            End(asio::error::connection_aborted);
            return true;
        }
        if (o.wipeAfter && received == *o.wipeAfter && !node->wipeDone) {
            node->wipeDone = true;
            node->Event("telling the other side that replication is reset");
            Send(ErrorCodeMessage(kReplicationIsReset, 0, "Replication is reset", "replicator",
                                  version),
                 [self] { self->CloseAfterDraining(); });
            Close();
            return true;
        }
        if (o.oversizeAfter && received == *o.oversizeAfter && !node->oversizeDone) {
            node->oversizeDone = true;
            node->Event("sending an oversize header");
            Bytes bytes = Frame(kFilterDeliveryConfirm, DeliveryConfirmBody(0), version, false);
            for (int i = 0; i < 8; ++i) {
                bytes[8 + i] = static_cast<std::uint8_t>(o.oversizeBody >> (8 * i));
            }
            Send(std::move(bytes));
        }
        return false;
    }

    // ---- endings ----
    // A refused message: the reason goes back in an ERROR_CODE, then the connection closes.
    void Fail(const std::string& reason) {
        if (closed) {
            return;
        }
        node->Update([&](ReplicaStats& s) { s.errors.push_back(reason); });
        auto self = shared_from_this();
        Send(ErrorCodeMessage(kProtocolError, 0, reason, "generic",
                              version != 0 ? version : kVersion13),
             [self] { self->CloseAfterDraining(); });
        Close();
    }

    // After a last message: the sending side is shut (the other side reads that message, then the
    // end of the stream), and whatever still arrives is read and thrown away until the other side
    // closes. Closing at once while its data is unread would make the kernel answer with a reset,
    // which can reach the other side before it has read the last message, so that it would learn
    // only of a broken connection.
    // The draining runs on the network thread. A socket has one read at a time (a second one
    // waiting behind it could miss the end of the stream): a message read still in progress is
    // let finish first, its bytes thrown away as well.
    void CloseAfterDraining() {
        auto self = shared_from_this();
        OnNet([self] {
            boost::system::error_code ignored;
            self->socket.Tcp().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain.resize(64 << 10);
            self->draining = true;
            if (!self->netReading) {
                self->Discard();
            }
        });
    }
    void DrainAfter(boost::system::error_code e) {
        if (e || netEnded.load()) {
            auto self = shared_from_this();
            OnMain([self, e] { self->End(e ? e : asio::error::eof); });
            return;
        }
        Discard();
    }
    void Discard() {
        auto self = shared_from_this();
        socket.Tcp().async_read_some(
            asio::buffer(drain),
            [self](boost::system::error_code e, std::size_t) { self->DrainAfter(e); });
    }

    // The connection ended (read or write failure, the other side closed, or closed here).
    void End(boost::system::error_code e) {
        if (ended) {
            return;
        }
        ended = true;
        netEnded.store(true);
        Close();
        node->Event("connection " + std::to_string(index) + " ended: " + e.message());
        if (pending) {
            try {
                Commit(false);
            } catch (const std::exception& error) {
                node->Update([&](ReplicaStats& s) {
                    s.errors.push_back(std::string("Failed to keep the replica: ") + error.what());
                });
            }
        }
        auto self = shared_from_this();
        OnNet([self] { self->socket.Close(); });
    }

    struct Outgoing {
        Bytes bytes;
        std::function<void()> then;
    };

    std::shared_ptr<Impl> node;
    std::size_t index;
    std::uint16_t version;  // 0 when the introduction offers no version the other side speaks

    // The network thread only.
    PeerSocket socket;
    Bytes drain;
    bool netReading = false;  // a message read is in progress
    bool draining = false;
    // Shared by both threads.
    std::atomic<bool> stopReading{false};
    std::atomic<bool> netEnded{false};
    std::atomic<bool> inBody{false};  // a header has been read and its body is being read
    std::mutex flowMutex;
    std::uint64_t aheadBytes = 0;   // bodies read and not yet handled
    std::size_t aheadMessages = 0;  // messages read and not yet taken by the main thread
    bool parked = false;            // the reader waits for the main thread to catch up

    // The main thread only.
    Phase phase = Phase::kHello;
    bool reading = false;  // the network thread reads messages
    std::array<std::uint8_t, kHeaderSize> header{};
    Header current;
    Bytes bodyStorage;
    std::span<const std::uint8_t> body;  // the current message's body, inside bodyStorage
    bool more = false;
    Bytes incoming;
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool closed = false;  // nothing more is read or written
    bool ended = false;
    std::uint64_t received = 0;  // data-phase messages
    std::uint64_t floor = 0;     // packets up to here are held or were announced
    bool pending = false;        // applied entries not yet durable
    std::uint64_t pendingLast = 0;
    std::size_t pendingEntries = 0;
    std::uint64_t pendingBytes = 0;
};

void ReplicaNode::Impl::Listen() {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), options.port);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (options.smallReceiveBuffer) {
        // Accepted sockets take this over; a fixed buffer also stops the kernel from growing it.
        acceptor.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    }
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    Accept();
}

void ReplicaNode::Impl::Accept() {
    auto self = shared_from_this();
    // The accepted socket belongs to the network thread.
    acceptor.async_accept(netIo, [self](boost::system::error_code e, tcp::socket s) {
        if (e) {
            return;  // the node is stopping
        }
        if (self->current) {
            self->current->End(asio::error::connection_aborted);
        }
        const std::size_t index = self->connections++;
        self->Update([](ReplicaStats& stats) { ++stats.connections; });
        self->current = std::make_shared<Session>(self, std::move(s), index);
        self->current->Start();
        self->Accept();
    });
}

ReplicaNode::ReplicaNode(ReplicaOptions options)
    : mImpl(std::make_shared<Impl>(std::move(options))) {
    mImpl->Listen();
    mImpl->netThread = std::thread([impl = mImpl.get()] { impl->netIo.run(); });
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->io.run(); });
}

ReplicaNode::~ReplicaNode() {
    asio::post(mImpl->io, [impl = mImpl.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        if (impl->current) {
            impl->current->End(asio::error::operation_aborted);
            impl->current.reset();
        }
        impl->work.reset();
    });
    mImpl->netWork.reset();
    mImpl->thread.join();
    mImpl->netThread.join();
    // Either thread may have ended before the other's last completions reached it: they run here,
    // so that no handler keeps the session (and with it the node) alive.
    for (;;) {
        mImpl->io.restart();
        std::size_t ran = mImpl->io.poll();
        mImpl->netIo.restart();
        ran += mImpl->netIo.poll();
        if (ran == 0) {
            break;
        }
    }
}

std::string ReplicaNode::Address4() const {
    return "127.0.0.1:" + std::to_string(Port());
}

std::uint16_t ReplicaNode::Port() const {
    return mImpl->acceptor.local_endpoint().port();
}

ReplicaStats ReplicaNode::Stats() {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->stats;
}

bool ReplicaNode::WaitFor(const std::function<bool(const ReplicaStats&)>& done,
                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mImpl->mutex);
    return mImpl->changed.wait_for(lock, limit, [&] { return done(mImpl->stats); });
}

std::array<std::uint8_t, 32> ReplicaNode::Digest(std::uint64_t offset, std::uint64_t length) {
    return mImpl->image.Digest(offset, length);
}

namespace {
double ThreadCpuSeconds(std::thread& thread) {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}
}  // namespace

double ReplicaNode::CpuSeconds() const {
    return ThreadCpuSeconds(mImpl->thread) + ThreadCpuSeconds(mImpl->netThread);
}

}  // namespace vyr::peer
