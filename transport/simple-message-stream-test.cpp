#include "transport/simple-message-stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/error-category.h"
#include "common/generic-errc.h"
#include "common/operation-aborted.h"
#include "tests/peer/wire.h"
#include "threading/test-wait.h"
#include "transport/protocol-version.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::LogLines;
using testing::PlainSocket;
using testing::VectorBuffer;

// Timers that wait until the test fires them.
class ManualTimers final : public ITimerFactory, public std::enable_shared_from_this<ManualTimers> {
public:
    // A timer holds no state of its own: each wait goes into the owner's lists, so FireAll reaches
    // the waits of every timer the factory created.
    class ManualTimer final : public ITimer {
    public:
        // The reference is for use and the shared pointer for lifetime: mKeep keeps the owner
        // alive as long as a timer exists, even after the test has replaced its `timers`.
        explicit ManualTimer(std::shared_ptr<ManualTimers> owner) : mOwner(*owner), mKeep(owner) {}
        void Wait(std::int64_t milliseconds,
                  detail::CallableHolderPtr<std::error_code> handler) override {
            std::lock_guard lock(mOwner.mMutex);
            mOwner.mWaits.push_back(milliseconds);
            mOwner.mPending.push_back(std::move(handler));
            // Set last and still under the lock: a test woken by firstWait that calls FireAll
            // blocks until the lock is free and then finds this handler in mPending.
            mOwner.firstWait->Set(milliseconds);
        }
        // Cancelling does nothing here, so the handler of a cancelled wait stays pending and still
        // completes without an error at the next FireAll.
        void Cancel() override {}

    private:
        ManualTimers& mOwner;
        std::shared_ptr<ManualTimers> mKeep;
    };

    // shared_from_this needs an owner that is already held by a shared_ptr; on a ManualTimers made
    // on the stack it would throw std::bad_weak_ptr.
    std::shared_ptr<ITimer> Create(IAsioService&) override {
        return std::make_shared<ManualTimer>(shared_from_this());
    }

    std::shared_ptr<Eventually<std::int64_t>> firstWait =
        std::make_shared<Eventually<std::int64_t>>();

    // Returns a copy, taken under the lock. FireAll does not empty this list, so it covers all
    // waits since construction, fired or not.
    std::vector<std::int64_t> Waits() {
        std::lock_guard lock(mMutex);
        return mWaits;
    }
    // Completes every pending wait; returns how many there were.
    std::size_t FireAll() {
        // The handlers are moved out under the lock and run after it is released: one that starts
        // another wait locks mMutex again, which would deadlock on a plain std::mutex. Such a new
        // wait lands in the emptied mPending and is left for the next FireAll.
        std::vector<detail::CallableHolderPtr<std::error_code>> pending;
        {
            std::lock_guard lock(mMutex);
            pending.swap(mPending);
        }
        for (auto& handler : pending) {
            (*handler)(std::error_code());
        }
        return pending.size();
    }

private:
    std::mutex mMutex;
    std::vector<std::int64_t> mWaits;
    std::vector<detail::CallableHolderPtr<std::error_code>> mPending;
};

// A data allocator that counts its requests.
class CountingAllocator final : public IAllocator {
public:
    explicit CountingAllocator(std::shared_ptr<IBuffers> buffers) : mInner(buffers) {}
    // Both ways of allocating add to the same counter, so an unchanged count means that neither
    // was used.
    void Allocate(std::uint64_t size, Handler handler) override {
        ++calls;
        mInner.Allocate(size, std::move(handler));
    }
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override {
        ++calls;
        return mInner.AllocateBuffer(size);
    }
    // Atomic because the stream may allocate on a service thread while the test reads the count.
    std::atomic<int> calls{0};

private:
    DefaultAllocator mInner;
};

// Joins the views in order, so a message compares equal to the peer's frame however it is divided
// into buffers.
peer::Bytes Concat(const Message& message) {
    peer::Bytes bytes;
    for (const IBuffer::Type& view : message.GetViews()) {
        bytes.insert(bytes.end(), view.Data(), view.Data() + view.length);
    }
    return bytes;
}

// The result owns its bytes, so the source may be a temporary that ends with the calling
// expression.
std::shared_ptr<IBuffer> Copy(const std::uint8_t* data, std::size_t size) {
    auto buffer = std::make_shared<VectorBuffer>(size);
    std::copy(data, data + size, buffer->Bytes().begin());
    return buffer;
}

// Mixed messages as the peer frames them: transactions (4), microsnapshots (26), delivery
// confirmations (104) and heartbeats (117).
peer::Bytes MixedMessage(std::size_t i) {
    // The content depends on `i` alone, so a test can build the same message again for comparison.
    // With the 36-byte header, eight messages in a row take 585, 4208, 44, 36, 2633, 4208, 44 and
    // 36 bytes.
    peer::Writer body;
    switch (i % 4) {
        case 0: {
            // Only multiples of 4 get here, so i % 8 is 0 or 4 and the data is 512 * 1 = 512 or
            // 512 * 5 = 2560 bytes.
            const std::uint32_t size = 512 * static_cast<std::uint32_t>(i % 8 + 1);
            // These fields take 8 + 8 + 4 + 4 + 8 + 4 + 1 = 37 bytes, so the whole message for i =
            // 0 is 36 + 37 + 512 = 585 bytes long.
            body.U64(i).U64(1700000000).U32(5).U32(1).U64(4096 * i).U32(size).U8(0);
            for (std::uint32_t k = 0; k < size; ++k) {
                body.U8(static_cast<std::uint8_t>(i + k));
            }
            return peer::Frame(4, body.Get());
        }
        case 1: {
            const std::uint32_t size = 4096;
            // The three lines of fields take 41, 15 and 20 bytes, together the 76 that AsMessage
            // cuts off in front of the data. A field added here has to be counted there too.
            body.U32(0).U32(size).U64(size).U64(0).U64(i).U64(i).U8(0);
            body.U32(1).U64(1700000000).U8(1).U16(5);
            body.U64(8192 * i).U64(0).U32(size / 512);
            for (std::uint32_t k = 0; k < size; ++k) {
                body.U8(static_cast<std::uint8_t>(i * 3 + k));
            }
            return peer::Frame(26, body.Get());
        }
        case 2:
            body.U64(i);
            return peer::Frame(104, body.Get());
        default:
            // No body at all: the message is its 36-byte header, which is why the tests below can
            // copy just 36 bytes of a heartbeat.
            return peer::Frame(117, {});
    }
}

// The message the stream is given to write: microsnapshots as three views (header, the 76 bytes in
// front of the data, the data), every other one in three separate buffers.
Message AsMessage(const peer::Bytes& bytes, std::size_t i) {
    const std::uint16_t type = peer::ParseHeader(bytes)->type;
    if (type != 26) {
        return Message::FromBuffer(Copy(bytes.data(), bytes.size()));
    }
    // Consecutive cuts bound one view: bytes 0 to 36, 36 to 112 and 112 to the end, which is 36,
    // 76 and 4096 bytes for a message from MixedMessage.
    const std::size_t cuts[] = {0, 36, 36 + 76, bytes.size()};
    Message::Views views;
    std::shared_ptr<IBuffer> whole = Copy(bytes.data(), bytes.size());
    for (int v = 0; v < 3; ++v) {
        const std::size_t length = cuts[v + 1] - cuts[v];
        // Type 26 comes from i % 4 == 1, so i % 8 is 1 or 5. With 1 the three views lie back to
        // back in one shared buffer; with 5 each has its own buffer and starts at offset 0.
        if (i % 8 == 1) {
            views.push_back({whole, cuts[v], length});
        } else {
            views.push_back({Copy(bytes.data() + cuts[v], length), 0, length});
        }
    }
    return Message::FromBufferViews(std::move(views));
}

// Holds what a stream is built from, and the peer's end of the latest connection. Tests that loop
// over cases call Connect once per case, and each call replaces `peer`.
class SimpleMessageStreamTest : public testing::ServiceFixture {
protected:
    // A stream over our socket connected to a plain peer; `version` is what its framing accepts.
    std::shared_ptr<SimpleMessageStream> Connect(
        std::shared_ptr<protocol::IVersion> version = std::make_shared<protocol::AnyVersion>(),
        std::shared_ptr<IStreamProtocol> protocol = nullptr) {
        // The listener is needed only until Accept has returned; the accepted socket lives on in
        // `peer` after the listener is gone.
        PlainSocket listener = PlainSocket::Listen();
        auto sockets = std::make_shared<TcpSockets>(
            AsyncSocketConfig::WithDefaults(*service, metrics, nullptr));
        std::shared_ptr<IAsyncSocket> socket = sockets->Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        // Connecting is asynchronous, so the test thread is free to accept the connection and only
        // then waits for the outcome.
        socket->Connect("127.0.0.1", listener.Port(), testing::Into(connected));
        peer = listener.Accept();
        EXPECT_FALSE(connected->Get("connect"));
        EXPECT_GE(peer.Fd(), 0);
        // A protocol passed in is used as it is and `version` is then ignored, which is why some
        // callers pass nullptr for the version.
        if (!protocol) {
            protocol = VyrStreamProtocol::WithDefaultSizeLimit(allocator)->Create(version);
        }
        return std::make_shared<SimpleMessageStream>(*service, socket, protocol, timers);
    }

    // Blocks until the read completes. A failed read also arrives as a Message, so callers convert
    // it to std::error_code to tell the two apart. The handler shares ownership of the result and
    // does not depend on this stack frame.
    static Message ReadOne(IMessageStream& stream) {
        auto result = std::make_shared<Eventually<Message>>();
        stream.Read(IMessageStream::ReadHandler([result](Message m) { result->Set(m); }));
        return result->Get("read");
    }
    static std::error_code WriteOne(IMessageStream& stream, Message message) {
        auto result = std::make_shared<Eventually<std::error_code>>();
        stream.Write(std::move(message),
                     IMessageStream::WriteHandler([result](std::error_code e) { result->Set(e); }));
        return result->Get("write");
    }

    // The order of these members matters: `allocator` is initialized from `buffers`, which
    // therefore has to be declared first.
    std::shared_ptr<IBuffers> buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    std::shared_ptr<CountingAllocator> allocator = std::make_shared<CountingAllocator>(buffers);
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    // Timers of finished cases, kept until the fixture is destroyed.
    std::vector<std::shared_ptr<ManualTimers>> retired;
    std::shared_ptr<IAsyncSocketMetrics> metrics;  // of the stream's socket; none by default
    PlainSocket peer;
};

const std::error_code kProtocolError = make_error_code(GenericErrc::ProtocolError);

// Sends the same byte sequence through the stream in each direction, first as reads and then as
// writes, so framing, order and content are checked together.
TEST_F(SimpleMessageStreamTest, ThousandMixedMessagesArriveByteIdenticalBothWays) {
    constexpr std::size_t kCount = 1000;
    std::vector<peer::Bytes> expected;
    peer::Bytes all;
    for (std::size_t i = 0; i < kCount; ++i) {
        expected.push_back(MixedMessage(i));
        // Each group of eight messages takes 11,794 bytes, so the 1000 messages come to 125 *
        // 11,794 = 1,474,250 bytes.
        all.insert(all.end(), expected.back().begin(), expected.back().end());
    }
    auto stream = Connect();

    // Peer to stream: each read yields exactly one framed message.
    std::thread sender([&] { peer.SendAll(all); });
    // The peer sends from its own thread while this loop reads, so the transfer does not depend on
    // the sockets' buffers holding all the messages at once.
    for (std::size_t i = 0; i < kCount; ++i) {
        const Message m = ReadOne(*stream);
        ASSERT_FALSE(static_cast<std::error_code>(m)) << "message " << i;
        ASSERT_EQ(Concat(m), expected[i]) << "message " << i;
    }
    sender.join();

    // Stream to peer: every write issued at once; the bytes arrive whole and in order.
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    auto failures = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < kCount; ++i) {
        // The next write is issued without waiting for the one before it, so the stream has to
        // queue them and keep their order. AsMessage varies how the bytes are spread over views.
        stream->Write(AsMessage(expected[i], i),
                      IMessageStream::WriteHandler([done, failures](std::error_code e) {
                          *failures += e ? 1 : 0;
                          ++*done;
                      }));
    }
    const peer::Bytes received = peer.ReceiveExactly(all.size());
    ASSERT_EQ(received.size(), all.size());
    EXPECT_TRUE(received == all);
    EXPECT_EQ(failures->load(), 0u);
}

// One direction of a socket, recording the size of every operation started on it and the marks
// it gets: "[" a message, "(" the rest of a message, "]" its end, "." an operation (begin and end).
class WriteSizes final : public IAsyncSocketState {
public:
    // Only the size is stored at the start of an operation; its "." is added by End, when the
    // operation is over.
    void Begin(std::uint64_t size) override {
        std::lock_guard lock(mMutex);
        mSizes.push_back(size);
    }
    void MarkData(std::uint64_t) override {}
    void End(std::uint64_t) override { Mark("."); }
    void BeginMessage(bool head) override { Mark(head ? "[" : "("); }
    void EndMessage() override { Mark("]"); }
    std::vector<std::shared_ptr<SocketStates>> Records() override { return {}; }
    void Sample(bool) override {}
    SocketTotal Totals() override { return {}; }
    std::vector<std::uint64_t> Sizes() {
        std::lock_guard lock(mMutex);
        return mSizes;
    }
    // The marks with every run of operations shown as one ".".
    std::string Marks() {
        std::lock_guard lock(mMutex);
        return mMarks;
    }

private:
    void Mark(const char* mark) {
        std::lock_guard lock(mMutex);
        // A "." that follows another "." is dropped, so a message sent in two socket writes reads
        // "[.]" just like one sent in a single write. Brackets are always added.
        if (mark[0] != '.' || mMarks.empty() || mMarks.back() != '.') {
            mMarks += mark;
        }
    }

    std::mutex mMutex;
    std::vector<std::uint64_t> mSizes;
    std::string mMarks;
};

// Gives every socket the same two records, so a test can read them through this object without
// access to the socket. A test that wants the figures of one connection alone makes a new object
// for it.
class WriteSizesMetrics final : public IAsyncSocketMetrics {
public:
    std::shared_ptr<SocketStatePair> CreateState(bool, const std::string&, const std::string&,
                                                 std::int32_t, std::int32_t) override {
        auto pair = std::make_shared<SocketStatePair>();
        (*pair)[0] = reads;
        (*pair)[1] = writes;
        return pair;
    }
    std::shared_ptr<WriteSizes> reads = std::make_shared<WriteSizes>();
    std::shared_ptr<WriteSizes> writes = std::make_shared<WriteSizes>();
};

// Every message written is one message on the socket's write statistics, however many socket
// writes it takes; a body read is the rest of a message on the read statistics, its header read
// before it outside any message.
TEST_F(SimpleMessageStreamTest, MessagesAreMarkedOnTheSocketStatistics) {
    // Has to be in place before Connect, which hands `metrics` to the socket's configuration.
    auto counted = std::make_shared<WriteSizesMetrics>();
    metrics = counted;
    auto stream = Connect();
    // The large body is three times kCopyBelow, so it goes out from its own buffer, apart from the
    // 36-byte header: two socket writes. The small message is 36 + 8 bytes, short enough to be
    // gathered into one. The marks must come out the same for both.
    const peer::Bytes large = peer::Frame(4, peer::Bytes(3 * SimpleMessageStream::kCopyBelow, 7));
    const peer::Bytes small = MixedMessage(2);
    for (const peer::Bytes* bytes : {&large, &small}) {
        Message::Views views{{Copy(bytes->data(), 36), 0, 36},
                             {Copy(bytes->data() + 36, bytes->size() - 36), 0, bytes->size() - 36}};
        EXPECT_FALSE(WriteOne(*stream, Message::FromBufferViews(std::move(views))));
        EXPECT_TRUE(peer.ReceiveExactly(bytes->size()) == *bytes);
    }
    EXPECT_EQ(counted->writes->Marks(), "[.][.]");

    peer.SendAll(small);
    EXPECT_FALSE(static_cast<std::error_code>(ReadOne(*stream)));
    EXPECT_EQ(counted->reads->Marks(), ".(.]");
}

// A message is cut into views of the given sizes, each in a buffer of its own (or all in one
// buffer): short views that follow one another go to the socket together, up to the staging
// size, long ones from their own buffers; the peer receives the message's bytes unchanged.
TEST_F(SimpleMessageStreamTest, ShortViewsAreGatheredIntoFewSocketWrites) {
    constexpr std::size_t kSmall = 4096;
    constexpr std::size_t kLarge = SimpleMessageStream::kCopyBelow;
    constexpr std::size_t kStaging = SimpleMessageStream::kStagingBytes;
    // Ties the last case to the constants: 36 + 4 * 65527 = 262144 bytes fill the staging buffer
    // exactly, and each view is still short enough to be copied. If either constant changes, this
    // fails at compile time instead of the case quietly testing something else.
    static_assert(36 + 4 * 65527 == kStaging && 65527 < kLarge);
    struct Case {
        const char* name;
        std::vector<std::size_t> body;  // view sizes after the 36-byte header view
        bool oneBuffer;
        std::vector<std::uint64_t> writes;
    };
    std::vector<std::size_t> blocks(256, kSmall);  // 1 MiB in 4 KiB blocks
    // The 76 bytes that stand between a microsnapshot's header and its data, so the first staged
    // write does not end on a multiple of 4 KiB.
    blocks.insert(blocks.begin(), 76);
    // 36 + 76 + 63 * 4096 = 258,160 bytes; one more block would make 262,256, which is 112 over
    // the staging size of 262,144. The remaining 193 blocks then go as 64, 64, 64 and 1, where 64
    // blocks fill the staging buffer exactly.
    const std::size_t firstStaged = 36 + 76 + 63 * kSmall;  // the 64th block would not fit
    // The third case gives 36 + 100 = 136 bytes, then the long view, then 0 + 200 + 300 = 500: a
    // long view ends the gathering before it, and an empty view neither ends it nor causes a
    // write. In the one-buffer case all 1,048,688 bytes go in one write, so the staging size does
    // not limit views that adjoin in memory.
    const Case cases[] = {
        {"blocks of 4 KiB",
         blocks,
         false,
         {firstStaged, 64 * kSmall, 64 * kSmall, 64 * kSmall, kSmall}},
        {"long views", {kLarge, kLarge, kLarge}, false, {36, kLarge, kLarge, kLarge}},
        {"short, long, short with an empty view",
         {100, kLarge, 0, 200, 300},
         false,
         {136, kLarge, 500}},
        {"views back to back in one buffer", blocks, true, {36 + 76 + 256 * kSmall}},
        {"a staging buffer's worth exactly", {65527, 65527, 65527, 65527, 1}, false, {kStaging, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so its list of sizes starts empty.
        auto counted = std::make_shared<WriteSizesMetrics>();
        metrics = counted;
        auto stream = Connect();
        std::size_t bodySize = 0;
        for (std::size_t size : c.body) {
            bodySize += size;
        }
        peer::Bytes body(bodySize);
        for (std::size_t i = 0; i < body.size(); ++i) {
            // i * 7 alone repeats every 256 bytes and would make all 4 KiB blocks equal. Adding i
            // / 4096 shifts each block by one: byte 0 is 0 and byte 4096 is 1. Blocks sent in the
            // wrong order therefore show up in the comparison.
            body[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        }
        const peer::Bytes bytes = peer::Frame(4, body);
        ASSERT_EQ(bytes.size(), 36 + bodySize);
        std::shared_ptr<IBuffer> whole = Copy(bytes.data(), bytes.size());
        Message::Views views;
        views.push_back(c.oneBuffer ? IBuffer::Type{whole, 0, 36}
                                    : IBuffer::Type{Copy(bytes.data(), 36), 0, 36});
        // The header view covers the first 36 bytes, so the body views start there and `at` moves
        // on by each view's size, including sizes of 0.
        std::size_t at = 36;
        for (std::size_t size : c.body) {
            if (c.oneBuffer) {
                views.push_back({whole, at, size});
            } else {
                views.push_back({Copy(bytes.data() + at, size), 0, size});
            }
            at += size;
        }
        EXPECT_FALSE(WriteOne(*stream, Message::FromBufferViews(std::move(views))));
        EXPECT_TRUE(peer.ReceiveExactly(bytes.size()) == bytes);
        EXPECT_EQ(counted->writes->Sizes(), c.writes);
    }
}

// Sends a bare header that announces a huge body. The stream has to refuse it from the header
// alone, since the body never comes and no memory may be requested for it.
TEST_F(SimpleMessageStreamTest, OversizeHeadersFailBeforeAnyAllocationAndTheErrorStays) {
    struct Case {
        std::uint16_t type;
        std::uint64_t bodySize;
    };
    for (const Case c : {Case{2, 1ull << 62}, Case{4, 1ull << 33}, Case{3, 2u << 20}}) {
        SCOPED_TRACE(c.type);
        // The log is searched for exactly one line per case, so lines from earlier cases must be
        // gone.
        testing::ClearLog();
        auto stream = Connect();
        peer::Bytes header = peer::Frame(c.type, {}, peer::kVersion13, false);
        for (int k = 0; k < 8; ++k) {
            // Overwrites the eight size bytes at offset 8, lowest byte first. For 2 MiB, which is
            // 0x200000, only header[10] becomes nonzero, with the value 0x20.
            header[8 + k] = static_cast<std::uint8_t>(c.bodySize >> (8 * k));
        }
        peer.SendAll(header);
        // Taken after Connect, so only requests made while reading this header can change the
        // count.
        const int before = allocator->calls;
        const Message m = ReadOne(*stream);
        EXPECT_EQ(MessageHeader::Type(m), protocol::ERROR_CODE);
        EXPECT_EQ(static_cast<std::error_code>(m), kProtocolError);
        EXPECT_EQ(allocator->calls, before);
        EXPECT_EQ(LogLines(kLogError, "[VyrStreamProtocol::ValidateHeader] Invalid message size " +
                                          std::to_string(c.bodySize))
                      .size(),
                  1u);
        // The first error stays: a later read and a later write fail with it, untouched.
        EXPECT_EQ(static_cast<std::error_code>(ReadOne(*stream)), kProtocolError);
        EXPECT_EQ(WriteOne(*stream, Message::FromBuffer(Copy(MixedMessage(3).data(), 36))),
                  kProtocolError);
    }
}

// Only the last of the eight body bytes changes. The header still describes a well-formed message,
// so the damage can be found only once the body has been read and checked.
TEST_F(SimpleMessageStreamTest, FlippedBodyByteFailsTheChecksum) {
    auto stream = Connect();
    peer::Bytes bytes = MixedMessage(2);
    bytes.back() ^= 0x10;
    peer.SendAll(bytes);
    const Message m = ReadOne(*stream);
    EXPECT_EQ(static_cast<std::error_code>(m), kProtocolError);
    EXPECT_EQ(LogLines(kLogError, "[VyrStreamProtocol::Validate] Checksum mismatch").size(), 1u);
}

// The log gives the version as a plain number: 3072 is 0x0C00, or 12 * 256.
TEST_F(SimpleMessageStreamTest, HeaderOfAnotherVersionIsRefused) {
    auto stream = Connect(std::make_shared<protocol::ExactVersion>(peer::kVersion13));
    peer.SendAll(peer::Frame(117, {}, peer::kVersion12, false));
    EXPECT_EQ(static_cast<std::error_code>(ReadOne(*stream)), kProtocolError);
    EXPECT_EQ(LogLines(kLogError, "Invalid protocol version 3072").size(), 1u);
}

TEST_F(SimpleMessageStreamTest, ErrorCodeFlagsDecideWhatIsSentAndWhetherTheSocketCloses) {
    struct Case {
        std::uint16_t flags;
        bool sent;
        bool closes;
    };
    // Flags 0 and 1 close without sending, 2 sends and then closes after a delay, and 4 sends and
    // leaves the stream open. The last case, 6 = 4 + 2, shows that 4 outweighs 2: the message is
    // sent and neither a delay nor a close follows.
    const Case cases[] = {
        {0, false, true}, {1, false, true}, {2, true, true}, {4, true, false}, {6, true, false}};
    const peer::Bytes heartbeat = peer::Frame(117, {});
    for (const Case c : cases) {
        SCOPED_TRACE(c.flags);
        auto stream = Connect();
        const peer::Bytes error =
            peer::Frame(0, peer::ErrorCodeBody(134, c.flags, "Protocol error", "generic"));
        // WriteOne would block until the write completes, but with flags 2 the test has to act
        // while the write is still waiting for its timer.
        auto result = std::make_shared<Eventually<std::error_code>>();
        stream->Write(
            Message::FromBuffer(Copy(error.data(), error.size())),
            IMessageStream::WriteHandler([result](std::error_code e) { result->Set(e); }));
        if (c.sent) {
            EXPECT_EQ(peer.ReceiveExactly(error.size()), error);
        }
        if (c.flags == 2) {
            // Sent, then a 100 ms timer wait; the socket stays open until it ends.
            ASSERT_EQ(timers->firstWait->Get("the closing delay"), 100);
            EXPECT_FALSE(result->Ready());
            // A poll with a zero timeout returns 0 only when there is nothing to report; a
            // connection closed by the stream would make the descriptor readable.
            pollfd p{peer.Fd(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "closed before the delay ended";
            EXPECT_EQ(timers->FireAll(), 1u);
        }
        if (c.closes) {
            // The write that closes the stream reports the end of the stream even when its message
            // did reach the peer, so its result does not tell whether the message was sent.
            EXPECT_EQ(result->Get("closing write"), EndOfStreamErrorCode());
            EXPECT_TRUE(peer.SeesEnd());
            // Closed for good: a later write fails with the error the message carried.
            EXPECT_EQ(WriteOne(*stream, Message::FromBuffer(Copy(heartbeat.data(), 36))),
                      kProtocolError);
        } else {
            EXPECT_FALSE(result->Get("write"));
            EXPECT_FALSE(WriteOne(*stream, Message::FromBuffer(Copy(heartbeat.data(), 36))));
            EXPECT_EQ(peer.ReceiveExactly(heartbeat.size()), heartbeat);
        }
        EXPECT_EQ(timers->Waits().size(), c.flags == 2 ? 1u : 0u);
        retired.push_back(timers);
        // firstWait and the list of waits are never reset, so the next case needs a new factory;
        // its Connect picks this one up.
        timers = std::make_shared<ManualTimers>();
    }
}

// Tries an empty message, a header with two bytes overwritten, a view without a buffer, and an
// error message whose body has only three bytes.
TEST_F(SimpleMessageStreamTest, RefusedWritesSendNothing) {
    auto stream = Connect();
    const peer::Bytes heartbeat = peer::Frame(117, {});
    peer::Bytes invalid = heartbeat;
    invalid[18] = 0xFF;
    invalid[19] = 0xFF;
    const peer::Bytes shortError = peer::Frame(0, peer::Bytes{1, 0, 0});
    const Message refused[] = {
        Message(),
        Message::FromBuffer(Copy(invalid.data(), invalid.size())),
        Message::FromBufferViews({{nullptr, 0, 36}}),
        Message::FromBuffer(Copy(shortError.data(), shortError.size())),
    };
    for (const Message& m : refused) {
        // Unlike a protocol error found while reading, a refused write does not stick: each
        // refusal is followed by another write on the same stream.
        EXPECT_EQ(WriteOne(*stream, m), make_error_code(GenericErrc::BadMessage));
    }
    // The stream is still healthy and the peer's first bytes are the heartbeat's.
    EXPECT_FALSE(WriteOne(*stream, Message::FromBuffer(Copy(heartbeat.data(), heartbeat.size()))));
    EXPECT_EQ(peer.ReceiveExactly(heartbeat.size()), heartbeat);
}

// A socket whose writes complete from a handler of the service that goes on after the completion
// (as a socket's completion runs on a service thread).
class CompletingSocket final : public testing::ForwardingSocket {
public:
    // There is no socket to forward to. The test only writes, and Write is overridden below.
    explicit CompletingSocket(IAsioService& service)
        : ForwardingSocket(nullptr), mService(service) {}

    void Write(std::shared_ptr<IBuffer>, std::uint64_t, std::uint64_t n,
               AsyncStreamCompletionHandler h) override {
        // Nothing is transmitted: the write is reported as complete, with all `n` bytes, from a
        // posted handler and thus not from within the call to Write.
        mService.Post(detail::MakeCallableHolder<>([this, h, n]() mutable {
            h.Complete({}, n);
            completerReturned = true;
        }));
    }

    std::atomic<bool> completerReturned{false};

private:
    IAsioService& mService;
};

// The outcome of a socket write goes on only after that completion's handler has returned, never
// inside it (which thread goes on is the executor's choice, not a promise).
TEST_F(SimpleMessageStreamTest, AWriteGoesOnOnlyAfterItsSocketCompletionReturned) {
    // If the stream continued inside Complete, the write handler would run before the flag is set
    // and would record false.
    auto socket = std::make_shared<CompletingSocket>(*service);
    auto protocol = VyrStreamProtocol::WithDefaultSizeLimit(allocator)->Create(
        std::make_shared<protocol::AnyVersion>());
    auto stream = std::make_shared<SimpleMessageStream>(*service, socket, protocol, timers);
    const peer::Bytes heartbeat = peer::Frame(117, {});
    auto seen = std::make_shared<Eventually<bool>>();
    stream->Write(Message::FromBuffer(Copy(heartbeat.data(), heartbeat.size())),
                  IMessageStream::WriteHandler([seen, socket](std::error_code e) {
                      EXPECT_FALSE(e) << e.message();
                      seen->Set(socket->completerReturned.load());
                  }));
    EXPECT_TRUE(seen->Get("write")) << "the write went on inside the socket's completion";
}

TEST_F(SimpleMessageStreamTest, PeerClosingFailsThePendingReadAndLaterWrites) {
    auto stream = Connect();
    auto result = std::make_shared<Eventually<Message>>();
    // Issued before the peer sends anything, so the read is already waiting when the connection
    // ends after 20 of the 36 header bytes.
    stream->Read(IMessageStream::ReadHandler([result](Message m) { result->Set(m); }));
    peer.SendAll(peer::Frame(117, {}).data(), 20);  // half a header, then the end
    peer.Reset();
    const std::error_code error = static_cast<std::error_code>(result->Get("read"));
    EXPECT_EQ(error, EndOfStreamErrorCode());
    // The failure of the read is kept for the whole stream: the write fails with the same error.
    EXPECT_EQ(WriteOne(*stream, Message::FromBuffer(Copy(MixedMessage(3).data(), 36))), error);
}

// A framing that reads the header in two parts, 20 bytes and then 16.
class SplitHeaderProtocol final : public IStreamProtocol {
public:
    explicit SplitHeaderProtocol(std::shared_ptr<IStreamProtocol> inner)
        : mInner(std::move(inner)) {}
    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override {
        return mInner->GetHeaderBuffer();
    }
    // Answers by how much has been read so far: 20 bytes at 0, another 16 at 20, and 0 at 36,
    // which says that the header is complete. Everything else goes to the wrapped protocol
    // unchanged.
    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type&, std::uint64_t bytesRead) override {
        std::lock_guard lock(mMutex);
        asked.push_back(bytesRead);
        return bytesRead == 0 ? 20 : bytesRead == 20 ? 16 : 0;
    }
    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override {
        mInner->CreateMessage(header, std::move(handler));
    }
    Message CreateMessage(const IBuffer::Type& header) override {
        return mInner->CreateMessage(header);
    }
    bool Validate(const Message& message) override { return mInner->Validate(message); }

    std::mutex mMutex;
    std::vector<std::uint64_t> asked;

private:
    std::shared_ptr<IStreamProtocol> mInner;
};

TEST_F(SimpleMessageStreamTest, HeaderReadInTwoPartsAndBodilessMessages) {
    auto split = std::make_shared<SplitHeaderProtocol>(
        VyrStreamProtocol::WithDefaultSizeLimit(allocator)->Create(
            std::make_shared<protocol::AnyVersion>()));
    auto stream = Connect(nullptr, split);
    const peer::Bytes heartbeat = peer::Frame(117, {});
    // A delivery confirmation of 36 + 8 = 44 bytes, so a message with a body follows one without.
    const peer::Bytes confirm = MixedMessage(6);
    peer.SendAll(heartbeat);
    peer.SendAll(confirm);
    EXPECT_EQ(Concat(ReadOne(*stream)), heartbeat);
    EXPECT_EQ(Concat(ReadOne(*stream)), confirm);
    std::lock_guard lock(split->mMutex);
    // Three questions per message, the last one answered with 0. The list ends after the second
    // message, so the stream did not begin on a third that nobody had asked for.
    EXPECT_EQ(split->asked, (std::vector<std::uint64_t>{0, 20, 36, 0, 20, 36}));
}

// A data allocator that answers only when the test says so, on the test's own thread.
class DeferredAllocator final : public IAllocator {
public:
    explicit DeferredAllocator(std::shared_ptr<IBuffers> buffers) : mInner(buffers) {}
    // Keeps the request instead of answering it. There is room for one: a second request before
    // Complete would replace the first handler.
    void Allocate(std::uint64_t size, Handler handler) override {
        std::lock_guard lock(mMutex);
        mSize = size;
        mPending = std::move(handler);
        // Announced last and under the lock, so a Complete called as soon as the test sees the
        // size finds the handler stored.
        asked->Set(size);
    }
    // The direct form has to return memory at once, so it cannot be held back and goes straight to
    // the inner allocator.
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override {
        return mInner.AllocateBuffer(size);
    }
    // Completes the waiting request with memory, or with `error`.
    void Complete(std::error_code error = {}) {
        Handler handler;
        std::uint64_t size = 0;
        {
            std::lock_guard lock(mMutex);
            handler = std::move(mPending);
            size = mSize;
        }
        // Called with the lock released, because the handler may go on to allocate again and would
        // then lock mMutex a second time. With an error the request gets an empty buffer.
        handler(error ? IBuffer::Allocation{error, {}} : mInner.AllocateBuffer(size));
    }
    std::shared_ptr<Eventually<std::uint64_t>> asked =
        std::make_shared<Eventually<std::uint64_t>>();

private:
    DefaultAllocator mInner;
    std::mutex mMutex;
    std::uint64_t mSize = 0;
    Handler mPending;
};

// Covers both answers to a delayed request, memory and refusal, with a new stream and allocator
// for each.
TEST_F(SimpleMessageStreamTest, DataMemoryGrantedLaterFromAnotherThreadCompletesTheRead) {
    const peer::Bytes transaction = MixedMessage(0);
    const std::error_code noMemory = make_error_code(GenericErrc::NotEnoughMemory);
    for (const std::error_code& grant : {std::error_code(), noMemory}) {
        SCOPED_TRACE(grant.message());
        auto data = std::make_shared<DeferredAllocator>(buffers);
        auto stream = Connect(nullptr, VyrStreamProtocol::WithDefaultSizeLimit(data)->Create(
                                           std::make_shared<protocol::AnyVersion>()));
        peer.SendAll(transaction);
        auto result = std::make_shared<Eventually<Message>>();
        stream->Read(IMessageStream::ReadHandler([result](Message m) { result->Set(m); }));
        // The request covers the whole message, header included: 36 + 37 + 512 = 585 bytes.
        ASSERT_EQ(data->asked->Get("the data allocation"), transaction.size());
        EXPECT_FALSE(result->Ready());
        // Runs the allocation handler on the test's thread rather than on one of the service, so
        // the stream must accept the answer from there.
        data->Complete(grant);
        const Message m = result->Get("read");
        EXPECT_EQ(static_cast<std::error_code>(m), grant);
        if (!grant) {
            EXPECT_EQ(Concat(m), transaction);
        } else {
            // The refusal stays: the next read fails alike without waiting for memory.
            EXPECT_EQ(static_cast<std::error_code>(ReadOne(*stream)), noMemory);
        }
    }
}

TEST_F(SimpleMessageStreamTest, DestroyedStreamAbortsItsQueuedReadAndWrite) {
    // The stream's strand lives on a context that nobody runs until the stream is gone.
    AsioService idle;
    auto protocol = VyrStreamProtocol::WithDefaultSizeLimit(allocator)->Create(
        std::make_shared<protocol::AnyVersion>());
    auto socket = std::shared_ptr<IAsyncSocket>(
        std::make_shared<TcpSockets>(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr))
            ->Create());
    auto stream = std::make_shared<SimpleMessageStream>(idle, socket, protocol, timers);
    // Drops the test's own reference, so that it does not keep the socket alive beyond the stream.
    socket.reset();
    // Plain vectors captured by reference are enough here: the handlers run on this thread, inside
    // idle.Run().
    std::vector<std::error_code> reads;
    std::vector<std::error_code> writes;
    stream->Read(IMessageStream::ReadHandler(
        [&reads](Message message) { reads.push_back(static_cast<std::error_code>(message)); }));
    const peer::Bytes heartbeat = peer::Frame(117, {});
    stream->Write(
        Message::FromBuffer(Copy(heartbeat.data(), heartbeat.size())),
        IMessageStream::WriteHandler([&writes](std::error_code e) { writes.push_back(e); }));
    // Has to come before Run: the read and the write are then still queued, and find the stream
    // gone when their turn comes.
    stream.reset();
    idle.Run();
    // Each handler is still called exactly once, with the abort error, so a caller that waits for
    // its callback is not left hanging.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], OperationAbortedErrorCode());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], OperationAbortedErrorCode());
    // One warning for the read and one for the write.
    EXPECT_EQ(LogLines(kLogWarning, "[SharedFromThis] Object was destroyed.").size(), 2u);
}

}  // namespace
}  // namespace vyr
