/*
 * Exercises the TCP socket against plain peers on loopback: connecting, reading, writing,
 * cancelling, closing, pacing and configuring. The tests start an operation, let service threads
 * finish it, and pick up the outcome from a shared result object that the handler fills in. Paced
 * tests replace real time with one static fake clock that moves only when a fake timer is waited
 * on, so piece times can be compared exactly. A recording handler notes piece sizes and times as
 * memory is requested for them. Because the clock is shared by the whole process, a paced test
 * must set it before it starts its operation.
 */
#include "transport/tcp-socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "common/error-category.h"
#include "common/generic-errc.h"
#include "transport/socket-test-support.h"
#include "transport/throttling.h"
#include "transport/timer-factory.h"

namespace vyr {
namespace tcp_socket_test {
namespace {

using testing::ClosedPort;
using testing::Eventually;
using testing::Into;
using testing::IoResult;
using testing::LogLines;
using testing::PlainSocket;
using testing::VectorBuffer;

// The socket settings that individual tests vary; Sockets() passes them into the socket
// configuration and fixes the rest.
struct Options {
    // With true, a read completes only when the whole requested size has arrived or an error ends
    // it; with false, the first bytes to arrive complete it.
    bool readAll = true;
    // Zero means no cap: the unlimited case of the paced write test sends its 2500 bytes as a
    // single piece under this default.
    std::uint32_t maxChunk = 0;
    std::shared_ptr<IKeepAlive> keepAlive;
};

// A completion handler that records, at each system operation it lends memory to, the piece in
// flight and the fake clock; it never uses a slot, so every piece shows.
class RecordingHandler final : public AsyncStreamCompletionHandler::IHandler {
public:
    struct Piece {
        std::uint64_t bytes;
        std::int64_t atMs;
    };

    explicit RecordingHandler(std::shared_ptr<Eventually<IoResult>> result)
        : mResult(std::move(result)) {}

    // Runs on a service thread while the test thread waits on the same result, which is why the
    // result is held by shared pointer and not by reference.
    void Complete(std::error_code error, std::uint64_t bytes) override {
        mResult->Set({error, bytes, {}});
    }
    // Memory is requested once for each system operation, so this is the point where a piece can
    // be seen before it goes out. The lock is needed because pieces are added on service threads
    // while the test thread may call Pieces(). Clock ticks are divided down to milliseconds so
    // that tests can compare round numbers.
    void* Allocate(std::size_t size) override {
        std::lock_guard lock(mMutex);
        mPieces.push_back({Operation().piece, sNowTicks.load() / Datetime::kTicksPerMillisecond});
        return ::operator new(size);
    }
    // Must stay the counterpart of the plain operator new in Allocate; changing one without the
    // other would mismatch allocation and release.
    void Deallocate(void* memory) override { ::operator delete(memory); }

    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<Piece> Pieces() {
        std::lock_guard lock(mMutex);
        return mPieces;
    }

    // Static so that FakeNow, which is passed as a plain function pointer and can carry no state,
    // reads the same clock the timers move. It is atomic because timers advance it from service
    // threads while the test thread sets it.
    static std::atomic<std::int64_t> sNowTicks;

private:
    std::shared_ptr<Eventually<IoResult>> mResult;
    std::mutex mMutex;
    std::vector<Piece> mPieces;
};

std::atomic<std::int64_t> RecordingHandler::sNowTicks{0};

// Handed to Throttling as its clock. Time stands still between waits, so slow test machines do not
// shift the recorded times.
Datetime FakeNow() {
    return {RecordingHandler::sNowTicks.load()};
}

// Timers of the fake clock: a wait moves the clock on by its length and then completes.
class FakeTimers final : public ITimerFactory {
public:
    class FakeTimer final : public ITimer {
    public:
        explicit FakeTimer(IAsioService& service) : mService(service) {}
        // The clock moves before the completion is posted, so whatever the handler resumes already
        // sees the later time. Posting instead of calling keeps the handler from running inside
        // Wait, in the middle of the caller's own work. The lambda copies the handler pointer and
        // thereby keeps the handler alive until it runs.
        void Wait(std::int64_t milliseconds,
                  detail::CallableHolderPtr<std::error_code> handler) override {
            RecordingHandler::sNowTicks.fetch_add(milliseconds * Datetime::kTicksPerMillisecond);
            mService.Post(
                detail::MakeCallableHolder<>([handler] { (*handler)(std::error_code()); }));
        }
        // Nothing is left to cancel, since Wait has already posted its completion; a wait
        // cancelled afterwards therefore still reports success.
        void Cancel() override {}

    private:
        // Held by reference, so the service must outlive its timers.
        IAsioService& mService;
    };

    std::shared_ptr<ITimer> Create(IAsioService& service) override {
        return std::make_shared<FakeTimer>(service);
    }
};

// Timers of the fake clock whose first wait is held until the test releases it; later waits pass
// as FakeTimers' do.
class GatedTimers final : public ITimerFactory {
public:
    class GatedTimer final : public ITimer {
    public:
        GatedTimer(IAsioService& service, GatedTimers& owner) : mService(service), mOwner(owner) {}
        // The held-once flag belongs to the factory, so one wait is held across all of its timers,
        // not one for each timer. Holding a wait returns without moving the clock or posting
        // anything; the stored closure does both later, when Release runs it.
        void Wait(std::int64_t milliseconds,
                  detail::CallableHolderPtr<std::error_code> handler) override {
            {
                std::lock_guard lock(mOwner.mMutex);
                if (!mOwner.mHeldOnce) {
                    mOwner.mHeldOnce = true;
                    mOwner.mHeld = [this, milliseconds, handler] { Pass(milliseconds, handler); };
                    // Wakes a test thread blocked in WaitHeld, which then knows that the operation
                    // has reached its pause.
                    mOwner.mChanged.notify_all();
                    return;
                }
            }
            Pass(milliseconds, handler);
        }
        // Leaves a held wait held: only Release can complete it, so a test controls exactly when
        // the pause ends.
        void Cancel() override {}

    private:
        void Pass(std::int64_t milliseconds, detail::CallableHolderPtr<std::error_code> handler) {
            RecordingHandler::sNowTicks.fetch_add(milliseconds * Datetime::kTicksPerMillisecond);
            mService.Post(
                detail::MakeCallableHolder<>([handler] { (*handler)(std::error_code()); }));
        }

        IAsioService& mService;
        // A plain reference, because the factory keeps shared pointers to its timers; a shared
        // pointer back would form a cycle and neither side would be freed.
        GatedTimers& mOwner;
    };

    std::shared_ptr<ITimer> Create(IAsioService& service) override {
        auto timer = std::make_shared<GatedTimer>(service, *this);
        std::lock_guard lock(mMutex);
        mTimers.push_back(timer);  // the held wait refers to its timer
        return timer;
    }

    // True once a wait is held, within the wait limit.
    bool WaitHeld() {
        std::unique_lock lock(mMutex);
        // The predicate makes this work whichever side comes first: a wait held before the call is
        // noticed at once, and a spurious wake-up does not count as success. The time limit turns
        // an operation that never pauses into a failed assertion instead of a hang.
        return mChanged.wait_for(lock, testing::kWaitLimit, [&] { return mHeld != nullptr; });
    }

    // Lets the held wait complete with success, the clock moved on by its length.
    void Release() {
        // The closure is taken out under the lock and run after it is dropped, so the mutex is not
        // held while work is posted. Calling this with nothing held, or a second time, does
        // nothing.
        std::function<void()> held;
        {
            std::lock_guard lock(mMutex);
            held = std::exchange(mHeld, nullptr);
        }
        if (held) {
            held();
        }
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Never goes back to false, so after the first hold, later waits pass straight through even
    // once Release has emptied mHeld.
    bool mHeldOnce = false;
    // Non-empty exactly while a wait is held; WaitHeld uses this as its condition. The closure
    // captures its timer by raw pointer.
    std::function<void()> mHeld;
    // Keeps timers alive for as long as the factory, even when the operation that created one has
    // dropped it, so that the closure in mHeld never points at a destroyed timer.
    std::vector<std::shared_ptr<GatedTimer>> mTimers;
};

class TcpSocketTest : public testing::ServiceFixture {
protected:
    // Builds a fresh socket factory on the fixture's service for each call, so sockets with
    // different options can live in one test.
    std::shared_ptr<TcpSockets> Sockets(const Options& options = {}) {
        return std::make_shared<TcpSockets>(std::make_shared<AsyncSocketConfig>(
            *service, nullptr, options.keepAlive, options.maxChunk, 0, 0, kLogInfo, true, true,
            options.readAll));
    }

    // Our socket connected to a plain peer.
    std::pair<std::unique_ptr<IAsyncSocket>, PlainSocket> Connected(const Options& options = {}) {
        // The listener is needed only for the handshake and ends with this function; the returned
        // peer is the separate, accepted connection.
        PlainSocket listener = PlainSocket::Listen();
        auto socket = Sockets(options)->Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        socket->Connect("127.0.0.1", listener.Port(), Into(connected));
        PlainSocket peer = listener.Accept();
        // EXPECT is used because ASSERT macros return without a value and so cannot appear in a
        // function that returns one. A failed connect therefore still hands back a pair, and the
        // calling test goes on.
        EXPECT_FALSE(connected->Get("connect")) << connected->Get("connect").message();
        EXPECT_GE(peer.Fd(), 0);
        return {std::move(socket), std::move(peer)};
    }

    static std::shared_ptr<Eventually<IoResult>> NewResult() {
        return std::make_shared<Eventually<IoResult>>();
    }
};

// The code a cancelled system operation ends with, converted in the same way as the expected
// refusal code in the connect tests. It is kept apart from GenericErrc::OperationCanceled, which
// the socket gives when it refuses to start an operation or abandons a connect.
const std::error_code& Aborted() {
    static const std::error_code code = ConvertBoostErrorCode(
        boost::system::error_code(ECANCELED, boost::system::system_category()));
    return code;
}

TEST_F(TcpSocketTest, ZeroSizeCompletesAtOnceAndChangesNothing) {
    auto [socket, peer] = Connected();
    auto buffer = std::make_shared<VectorBuffer>(16);
    for (const bool read : {true, false}) {
        auto result = NewResult();
        if (read) {
            socket->Read(buffer, 0, 0, Into(result));
        } else {
            socket->Write(buffer, 0, 0, Into(result));
        }
        // Readiness is checked before Get, because Get waits and would hide a completion that was
        // merely posted to the service.
        ASSERT_TRUE(result->Ready()) << "completed inside the call";
        EXPECT_FALSE(result->Get("zero-size").error);
        EXPECT_EQ(result->Get("zero-size").bytes, 0u);
    }
    // Nothing was marked busy: a real read still goes through.
    auto result = NewResult();
    socket->Read(buffer, 0, 4, Into(result));
    peer.SendAll("abcd", 4);
    EXPECT_FALSE(result->Get("read").error);
    EXPECT_EQ(result->Get("read").bytes, 4u);
}

TEST_F(TcpSocketTest, SecondReadIsRefusedWhileAWriteMayRunBesideTheFirst) {
    auto [socket, peer] = Connected();
    auto buffer = std::make_shared<VectorBuffer>(8);
    auto first = NewResult();
    socket->Read(buffer, 0, 8, Into(first));
    auto second = NewResult();
    socket->Read(buffer, 0, 8, Into(second));
    EXPECT_EQ(second->Get("second read").error, make_error_code(GenericErrc::OperationInProgress));
    EXPECT_EQ(second->Get("second read").bytes, 0u);
    // The refusal must go to the second handler alone; the first read is still waiting for its 8
    // bytes and is completed further down.
    EXPECT_FALSE(first->Ready());

    auto write = NewResult();
    socket->Write(testing::Pattern(5), 0, 5, Into(write));
    EXPECT_FALSE(write->Get("write").error);
    EXPECT_EQ(peer.ReceiveExactly(5), testing::Pattern(5)->Bytes());

    peer.SendAll(std::vector<std::uint8_t>(8, 0x5A));
    EXPECT_FALSE(first->Get("first read").error);
    EXPECT_EQ(first->Get("first read").bytes, 8u);
    EXPECT_EQ(buffer->Bytes(), std::vector<std::uint8_t>(8, 0x5A));
}

TEST_F(TcpSocketTest, ReadAfterCancelIsRefusedAndClosesTheSocket) {
    auto [socket, peer] = Connected();
    socket->Cancel();
    auto result = NewResult();
    socket->Read(std::make_shared<VectorBuffer>(4), 0, 4, Into(result));
    EXPECT_EQ(result->Get("read").error, make_error_code(GenericErrc::OperationCanceled));
    EXPECT_EQ(LogLines(kLogInfo, "[TcpSocket::Read] local: 127.0.0.1:").size(), 1u);
    // The test never calls Close, so this log line shows that the refused read closed the socket
    // itself.
    EXPECT_EQ(LogLines(kLogInfo, "[TcpSocket::Close] local: ").size(), 1u);
    EXPECT_TRUE(peer.SeesEnd());
    // The refusal left no busy bit: a write is refused for the same reason, not as "in progress".
    auto write = NewResult();
    socket->Write(testing::Pattern(4), 0, 4, Into(write));
    EXPECT_EQ(write->Get("write").error, make_error_code(GenericErrc::OperationCanceled));
}

TEST_F(TcpSocketTest, OutOfBoundsRangesFailWithoutOverflowAndLeaveTheSocketUsable) {
    auto [socket, peer] = Connected();
    auto buffer = std::make_shared<VectorBuffer>(100);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset;
        std::uint64_t size;
    };
    // The first two cases are plain overruns: 90 + 11 = 101 passes the end at 100, and 101 starts
    // beyond it. In the other three, the 64-bit sum wraps: kMax + 2 gives 1, 2 + (kMax - 1) gives
    // 0, and (kMax - 10) + 20 gives 9. A check that just compared offset + size with 100 would
    // accept all three.
    for (const Case c :
         {Case{90, 11}, Case{101, 1}, Case{kMax, 2}, Case{2, kMax - 1}, Case{kMax - 10, 20}}) {
        for (const bool read : {true, false}) {
            auto result = NewResult();
            if (read) {
                socket->Read(buffer, c.offset, c.size, Into(result));
            } else {
                socket->Write(buffer, c.offset, c.size, Into(result));
            }
            EXPECT_EQ(result->Get("bounds").error, make_error_code(GenericErrc::NoBufferSpace))
                << c.offset << "+" << c.size << (read ? " read" : " write");
            EXPECT_EQ(result->Get("bounds").bytes, 0u);
        }
    }
    auto result = NewResult();
    // The largest range that still fits at this offset, 90 + 10 = 100. Its success also shows that
    // none of the ten refusals left the socket marked busy.
    socket->Read(buffer, 90, 10, Into(result));
    peer.SendAll(std::vector<std::uint8_t>(10, 1));
    EXPECT_FALSE(result->Get("read at the end").error);
    EXPECT_EQ(result->Get("read at the end").bytes, 10u);
}

TEST_F(TcpSocketTest, ReadAllDecidesBetweenTheFirstPieceAndTheWholeSize) {
    struct Case {
        bool readAll;
        bool peerCloses;
        std::uint64_t bytes;
        bool failed;
    };
    // The peer first sends 300 of the 1000 bytes asked for. Without read-all, that completes the
    // read with 300. With read-all, the read waits, then either completes with 300 + 700 = 1000 or
    // fails when the peer goes away, still reporting the 300 bytes that did arrive.
    for (const Case c : {Case{false, false, 300, false}, Case{true, false, 1000, false},
                         Case{true, true, 300, true}}) {
        Options options;
        options.readAll = c.readAll;
        auto [socket, peer] = Connected(options);
        auto result = NewResult();
        socket->Read(std::make_shared<VectorBuffer>(1000), 0, 1000, Into(result));
        peer.SendAll(std::vector<std::uint8_t>(300, 2));
        if (c.readAll) {
            // Nothing completes on 300 of 1000 bytes.
            EXPECT_FALSE(result->Ready());
            if (c.peerCloses) {
                peer.Reset();
            } else {
                peer.SendAll(std::vector<std::uint8_t>(700, 3));
            }
        }
        const IoResult got = result->Get("read");
        EXPECT_EQ(got.bytes, c.bytes) << "read-all " << c.readAll;
        EXPECT_EQ(static_cast<bool>(got.error), c.failed) << got.error.message();
    }
}

TEST_F(TcpSocketTest, PiecesAreCappedAndReuseTheHandlersSlot) {
    Options options;
    options.maxChunk = 4096;
    auto [socket, peer] = Connected(options);
    auto result = NewResult();
    // The raw pointer stays usable because the handler below owns the object through an intrusive
    // pointer and lives to the end of the test.
    auto* recording = new RecordingHandler(result);
    AsyncStreamCompletionHandler handler{
        boost::intrusive_ptr<AsyncStreamCompletionHandler::IHandler>(recording)};
    const auto data = testing::Pattern(10000);
    socket->Write(data, 0, 10000, handler);
    EXPECT_EQ(peer.ReceiveExactly(10000), data->Bytes());
    EXPECT_FALSE(result->Get("capped write").error);
    EXPECT_EQ(result->Get("capped write").bytes, 10000u);
    std::vector<std::uint64_t> pieces;
    for (const auto& piece : recording->Pieces()) {
        pieces.push_back(piece.bytes);
    }
    // Two full pieces of 4096 make 8192, which leaves 10000 - 8192 = 1808 for the last one.
    EXPECT_EQ(pieces, (std::vector<std::uint64_t>{4096, 4096, 1808}));
}

// An operation started by a handler on a service thread that the system finishes at once (a
// short write, a read of bytes already waiting) completes on that thread once the handler has
// returned: it does not wake the other service thread while the starter is still busy.
TEST_F(TcpSocketTest, AnOperationFinishedAtOnceCompletesOnTheStartingThreadAfterItsHandler) {
    for (const bool read : {false, true}) {
        auto [socket, peer] = Connected();
        if (read) {
            peer.SendAll("wxyz", 4);
            // The bytes are in the socket's queue before the read starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Only the flag is atomic, since it is the one field read while the starter may still be
        // running. The others are read by the test after it has received the result, which is set
        // once they have been written.
        struct Seen {
            std::thread::id starter;
            std::atomic<bool> starterReturned{false};
            std::thread::id completer;
            bool afterStarter = false;
        };
        auto seen = std::make_shared<Seen>();
        auto done = NewResult();
        auto buffer = read ? std::make_shared<VectorBuffer>(4) : testing::Pattern(4);
        // A unique pointer cannot be copied into the posted lambda, so a raw one goes in. The
        // socket outlives its use because the test waits for the result before leaving the loop
        // body.
        IAsyncSocket* raw = socket.get();
        // The operation has to start on a service thread; started from the test thread, there
        // would be no starting thread for the completion to return to.
        service->Post(detail::MakeCallableHolder<>([=] {
            seen->starter = std::this_thread::get_id();
            auto handler = AsyncStreamCompletionHandler::Make(
                [seen, done](std::error_code error, std::uint64_t bytes) {
                    seen->completer = std::this_thread::get_id();
                    seen->afterStarter = seen->starterReturned.load();
                    done->Set({error, bytes, {}});
                });
            if (read) {
                raw->Read(buffer, 0, 4, handler);
            } else {
                raw->Write(buffer, 0, 4, handler);
            }
            // Long enough for the other (idle) thread to take a completion queued for anyone.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Set as the starter's last act. Matching thread ids alone would also be seen if the
            // handler ran inside the Read or Write call; in that case the flag would still be
            // false.
            seen->starterReturned = true;
        }));
        const IoResult got = done->Get(read ? "read" : "write");
        EXPECT_FALSE(got.error) << got.error.message();
        EXPECT_EQ(got.bytes, 4u);
        EXPECT_EQ(seen->completer, seen->starter) << (read ? "read" : "write");
        EXPECT_TRUE(seen->afterStarter) << (read ? "read" : "write");
        if (read) {
            EXPECT_EQ(buffer->Bytes(), (std::vector<std::uint8_t>{'w', 'x', 'y', 'z'}));
        } else {
            EXPECT_EQ(peer.ReceiveExactly(4), testing::Pattern(4)->Bytes());
        }
    }
}

TEST(AsyncStreamHandlerTest, TheSlotIsLentToOneOperationAtATime) {
    auto handler = AsyncStreamCompletionHandler::Make([](std::error_code, std::uint64_t) {});
    void* first = handler->Allocate(100);
    // A second operation at the same time finds the slot taken and borrows from the heap.
    void* second = handler->Allocate(100);
    EXPECT_NE(first, second);
    // Freed while the slot is still lent to first. Deallocate has to tell heap memory from the
    // slot by its address, or the next request would be given memory already in use.
    handler->Deallocate(second);
    void* third = handler->Allocate(100);
    EXPECT_NE(third, first) << "freeing heap memory must not free the slot";
    handler->Deallocate(third);
    handler->Deallocate(first);
    void* again = handler->Allocate(100);
    EXPECT_EQ(again, first) << "the slot is free again";
    handler->Deallocate(again);
    void* large = handler->Allocate(AsyncStreamCompletionHandler::kSlotSize + 1);
    EXPECT_NE(large, first) << "a request above the slot size never uses it";
    handler->Deallocate(large);
    // The limit is inclusive: a request of exactly kSlotSize still gets the slot, while one byte
    // more went elsewhere.
    void* exact = handler->Allocate(AsyncStreamCompletionHandler::kSlotSize);
    EXPECT_EQ(exact, first);
    handler->Deallocate(exact);
}

TEST_F(TcpSocketTest, CloseWithAReadPendingCancelsItThenCloses) {
    auto [socket, peer] = Connected();
    auto result = NewResult();
    socket->Read(std::make_shared<VectorBuffer>(10), 0, 10, Into(result));
    socket->Close();
    // Here the read was already waiting in the system, so it ends with the system's cancellation
    // code and not with the refusal code of the read-after-cancel test.
    EXPECT_EQ(result->Get("cancelled read").error, Aborted());
    EXPECT_EQ(
        LogLines(kLogInfo,
                 "[TcpSocket::Close] There is an read/write operation on socket, cancelling it")
            .size(),
        1u);
    EXPECT_TRUE(peer.SeesEnd());
    EXPECT_EQ(LogLines(kLogInfo, "[TcpSocket::Close] local: 127.0.0.1:").size(), 1u);
}

TEST_F(TcpSocketTest, DestroyingASocketWithAReadPendingEndsTheRead) {
    auto [socket, peer] = Connected();
    auto result = NewResult();
    socket->Read(std::make_shared<VectorBuffer>(10), 0, 10, Into(result));
    // Destroys the socket with no Close beforehand. The handler must still be called, and the peer
    // must still see the connection end.
    socket.reset();
    EXPECT_EQ(result->Get("read of a destroyed socket").error, Aborted());
    EXPECT_TRUE(peer.SeesEnd());
}

TEST_F(TcpSocketTest, ConnectFallsThroughRefusedEndpoints) {
    PlainSocket listener = PlainSocket::Listen();
    const std::uint16_t closed1 = ClosedPort();
    const std::uint16_t closed2 = ClosedPort();
    auto socket = Sockets()->Create();
    auto connected = std::make_shared<Eventually<std::error_code>>();
    // Entries carry their own ports and are tried in order; the two refusals must not surface to
    // the caller, because the third entry accepts.
    socket->Connect(std::vector<std::string>{"127.0.0.1:" + std::to_string(closed1),
                                             "127.0.0.1:" + std::to_string(closed2),
                                             "127.0.0.1:" + std::to_string(listener.Port())},
                    Into(connected));
    PlainSocket peer = listener.Accept();
    EXPECT_FALSE(connected->Get("connect"));
    EXPECT_EQ(LogLines(kLogWarning, "[TcpSocket::Connect] Failed to connect to 127.0.0.1:" +
                                        std::to_string(closed1))
                  .size(),
              1u);
    EXPECT_EQ(LogLines(kLogWarning, "[TcpSocket::Connect] Failed to connect to 127.0.0.1:" +
                                        std::to_string(closed2))
                  .size(),
              1u);
    // Counts the warnings of all endpoints together, so a repeated attempt or a warning for the
    // endpoint that worked would show up as a third line.
    EXPECT_EQ(LogLines(kLogWarning, "Failed to connect").size(), 2u);
    EXPECT_EQ(LogLines(kLogInfo, "[TcpSocket::Connect] Connected, local: 127.0.0.1:").size(), 1u);
    EXPECT_EQ(socket->RemoteEndpoint(), "127.0.0.1:" + std::to_string(listener.Port()));
}

TEST_F(TcpSocketTest, ConnectReportsTheLastRefusalAndItsOwnErrors) {
    // Built from the system error in the same way as Aborted(), because this failure comes from
    // the system, while the other expected codes are the socket's own.
    const std::error_code refused = ConvertBoostErrorCode(
        boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    struct Case {
        const char* name;
        std::function<void(IAsyncSocket&, SocketCallback)> connect;
        std::error_code expected;
    };
    const std::uint16_t closed = ClosedPort();
    // A malformed entry after the first is reported through the callback, since by then Connect
    // has already returned; a malformed first entry throws instead, as
    // MalformedFirstEntryThrowsToTheCaller checks. When every endpoint refuses, the caller gets
    // the refusal itself and not a general failure.
    const std::vector<Case> cases = {
        {"all refuse",
         [&](IAsyncSocket& s, SocketCallback cb) {
             s.Connect(std::vector<std::string>{"127.0.0.1", "127.0.0.1"}, closed, std::move(cb));
         },
         refused},
        {"empty host", [](IAsyncSocket& s, SocketCallback cb) { s.Connect("", 80, std::move(cb)); },
         make_error_code(GenericErrc::BadAddress)},
        {"empty host list",
         [](IAsyncSocket& s, SocketCallback cb) {
             s.Connect(std::vector<std::string>{}, 80, std::move(cb));
         },
         make_error_code(GenericErrc::BadAddress)},
        {"empty text list",
         [](IAsyncSocket& s, SocketCallback cb) {
             s.Connect(std::vector<std::string>{}, std::move(cb));
         },
         make_error_code(GenericErrc::BadAddress)},
        {"malformed later entry",
         [&](IAsyncSocket& s, SocketCallback cb) {
             s.Connect(std::vector<std::string>{"127.0.0.1:" + std::to_string(closed), "no-port"},
                       std::move(cb));
         },
         make_error_code(GenericErrc::InvalidArgument)},
    };
    for (const auto& c : cases) {
        // Each case gets a new socket, so the outcome of one failed connect cannot affect the
        // next.
        auto socket = Sockets()->Create();
        auto result = std::make_shared<Eventually<std::error_code>>();
        c.connect(*socket, Into(result));
        EXPECT_EQ(result->Get(c.name), c.expected)
            << c.name << ": " << result->Get(c.name).message();
    }
}

// A socket closed or dropped by its owner while its connect is still looking up a name or trying
// an endpoint opens no new connection for the next endpoint or host.
TEST_F(TcpSocketTest, ConnectEndsOnceTheSocketIsClosedOrDropped) {
    struct Case {
        const char* name;
        bool drop;  // else Close
    };
    for (const Case c : {Case{"dropped during the lookup", true},
                         Case{"closed while the first endpoint is tried", false}}) {
        // Both cases run in one test and inspect the log for a missing line, so each starts from
        // an empty log.
        testing::ClearLog();
        PlainSocket listener = PlainSocket::Listen();
        // Nothing runs the service until the owner has acted.
        auto idle = std::make_shared<AsioService>();
        // Uses a service of its own because the fixture's service may already have running
        // threads, which could finish the connect before the socket is closed or dropped.
        auto socket = std::make_shared<TcpSockets>(
                          std::make_shared<AsyncSocketConfig>(*idle, nullptr, nullptr, 0, 0, 0,
                                                              kLogInfo, true, true))
                          ->Create();
        auto result = std::make_shared<Eventually<std::error_code>>();
        if (c.drop) {
            socket->Connect("localhost", listener.Port(), Into(result));
            socket.reset();
        } else {
            // The second endpoint does have a listener, so a connect that carried on past the
            // closed first port would succeed and log it.
            socket->Connect(
                std::vector<std::string>{"127.0.0.1:" + std::to_string(ClosedPort()),
                                         "127.0.0.1:" + std::to_string(listener.Port())},
                Into(result));
            socket->Close();
        }
        // Only now does queued work begin to run, so the owner's Close or drop is certain to come
        // first.
        AsioThreadPool runner(idle, 1);
        EXPECT_EQ(result->Get(c.name), make_error_code(GenericErrc::OperationCanceled))
            << c.name << ": " << result->Get(c.name).message();
        EXPECT_TRUE(LogLines(kLogInfo, "[TcpSocket::Connect] Connected").empty()) << c.name;
        runner.Stop();
    }
}

// The first entry is parsed inside the call, so its errors reach the caller as exceptions. A
// missing port gives out_of_range, and a port that is not a number gives invalid_argument.
TEST_F(TcpSocketTest, MalformedFirstEntryThrowsToTheCaller) {
    auto socket = Sockets()->Create();
    EXPECT_THROW(socket->Connect(std::vector<std::string>{"127.0.0.1"},
                                 SocketCallback([](std::error_code) {})),
                 std::out_of_range);
    EXPECT_THROW(socket->Connect(std::vector<std::string>{"127.0.0.1:http"},
                                 SocketCallback([](std::error_code) {})),
                 std::invalid_argument);
}

TEST_F(TcpSocketTest, AKeepAliveFailureFailsTheAttemptAndTheNextEndpointIsTried) {
    // Refuses the first connection it is asked about.
    class FlakyKeepAlive final : public IKeepAlive {
    public:
        void Enable(std::uint64_t, std::error_code& error) override {
            // The post-increment compares the old count: the first call sees 0 and fails, the
            // second sees 1 and succeeds.
            error = mCalls++ == 0 ? std::make_error_code(std::errc::invalid_argument)
                                  : std::error_code();
        }
        std::atomic<int> mCalls{0};
    };
    auto keepAlive = std::make_shared<FlakyKeepAlive>();
    PlainSocket first = PlainSocket::Listen();
    PlainSocket second = PlainSocket::Listen();
    Options options;
    options.keepAlive = keepAlive;
    auto socket = Sockets(options)->Create();
    auto connected = std::make_shared<Eventually<std::error_code>>();
    socket->Connect(std::vector<std::string>{"127.0.0.1:" + std::to_string(first.Port()),
                                             "127.0.0.1:" + std::to_string(second.Port())},
                    Into(connected));
    EXPECT_FALSE(connected->Get("connect"));
    // One call for each endpoint: the first attempt had connected but was given up for its
    // keep-alive error, and the second was kept.
    EXPECT_EQ(keepAlive->mCalls.load(), 2);
    EXPECT_EQ(LogLines(kLogInfo, "[TcpSocket::Connect] Failed to enable keep alive").size(), 1u);
    EXPECT_EQ(
        LogLines(kLogWarning, "Failed to connect to 127.0.0.1:" + std::to_string(first.Port()))
            .size(),
        1u);
    // The connection that stays is the second one: the first listener sees its connection end.
    PlainSocket dropped = first.Accept();
    PlainSocket kept = second.Accept();
    ASSERT_GE(dropped.Fd(), 0);
    ASSERT_GE(kept.Fd(), 0);
    EXPECT_TRUE(dropped.SeesEnd());
    auto written = NewResult();
    // Data arriving at the second peer proves that the socket really writes to the surviving
    // connection, not merely that connect reported success.
    socket->Write(testing::Pattern(3), 0, 3, Into(written));
    EXPECT_EQ(kept.ReceiveExactly(3), testing::Pattern(3)->Bytes());
}

TEST_F(TcpSocketTest, EndpointTextsAreFixedAtTheirFirstReading) {
    PlainSocket listener = PlainSocket::Listen();
    auto socket = Sockets()->Create();
    // This early reading is what fixes the text: asked again after the connect, the local endpoint
    // still gives the placeholder. The remote endpoint is first read after connecting and so shows
    // the real address. Logging or checking an endpoint too early therefore has a lasting effect.
    EXPECT_EQ(socket->LocalEndpoint(), "n\\a");
    auto connected = std::make_shared<Eventually<std::error_code>>();
    socket->Connect("127.0.0.1", listener.Port(), Into(connected));
    EXPECT_FALSE(connected->Get("connect"));
    EXPECT_EQ(socket->LocalEndpoint(), "n\\a");
    EXPECT_EQ(socket->RemoteEndpoint(), "127.0.0.1:" + std::to_string(listener.Port()));
}

TEST_F(TcpSocketTest, BufferListsAreNotSupported) {
    auto socket = Sockets()->Create();
    for (const bool read : {true, false}) {
        for (const bool set : {true, false}) {
            auto result = NewResult();
            // A null list completes without error, while a list that exists is refused even though
            // it is empty. Both outcomes are delivered inside the call.
            auto list = set ? std::make_shared<std::vector<IBuffer::Type>>() : nullptr;
            if (read) {
                socket->ReadBuffers(list, 7, Into(result));
            } else {
                socket->WriteBuffers(list, 7, Into(result));
            }
            ASSERT_TRUE(result->Ready());
            EXPECT_EQ(result->Get("list").error,
                      set ? make_error_code(GenericErrc::NotSupported) : std::error_code());
        }
    }
}

TEST_F(TcpSocketTest, PacedWriteGoesOutOnePeriodAtATime) {
    constexpr std::int64_t kStartMs = 1'000'000;
    struct Case {
        std::int64_t limit;
        std::vector<std::pair<std::uint64_t, std::int64_t>> pieces;  // bytes, at ms
    };
    // With 1000 bytes allowed per 1000 ms period, 2500 bytes leave as 1000 at 0 ms, 1000 at 1000
    // ms and 500 at 2000 ms. A limit of 0 means no pacing, so everything leaves in one piece at
    // the start.
    for (const Case& c :
         {Case{1000, {{1000, 0}, {1000, 1000}, {500, 2000}}}, Case{0, {{2500, 0}}}}) {
        // Resets the shared clock for each case; the earlier case has moved it on. The start is a
        // whole multiple of the 1000 ms period.
        RecordingHandler::sNowTicks = kStartMs * Datetime::kTicksPerMillisecond;
        auto [socket, peer] = Connected();
        auto limit = std::make_shared<ThrottlingLimit>();
        limit->Set(c.limit);
        socket->SetWriteThrottling(
            std::make_shared<Throttling>(1000, limit, std::make_shared<FakeTimers>(), &FakeNow));
        auto result = NewResult();
        auto* recording = new RecordingHandler(result);
        const AsyncStreamCompletionHandler handler{
            boost::intrusive_ptr<AsyncStreamCompletionHandler::IHandler>(recording)};
        const auto data = testing::Pattern(2500);
        socket->Write(data, 0, 2500, handler);
        EXPECT_EQ(peer.ReceiveExactly(2500), data->Bytes());
        EXPECT_FALSE(result->Get("paced write").error);
        EXPECT_EQ(result->Get("paced write").bytes, 2500u);
        std::vector<std::pair<std::uint64_t, std::int64_t>> pieces;
        for (const auto& piece : recording->Pieces()) {
            // Times are taken relative to the start, so the expected values read as the pauses
            // that came before each piece.
            pieces.emplace_back(piece.bytes, piece.atMs - kStartMs);
        }
        EXPECT_EQ(pieces, c.pieces) << "limit " << c.limit;
    }
}

// A Close that comes while a paced read or write waits out its period finds no system operation to
// cancel; the operation must still end there instead of going on with its next piece.
TEST_F(TcpSocketTest, CloseDuringAPacingPauseEndsTheOperation) {
    for (const bool read : {true, false}) {
        RecordingHandler::sNowTicks = 1'000'000 * Datetime::kTicksPerMillisecond;
        auto [socket, peer] = Connected();
        auto limit = std::make_shared<ThrottlingLimit>();
        limit->Set(1000);
        // Unlike FakeTimers, these stop the operation inside its first pause, which gives the test
        // a fixed moment at which to call Close.
        auto timers = std::make_shared<GatedTimers>();
        auto throttling = std::make_shared<Throttling>(1000, limit, timers, &FakeNow);
        auto result = NewResult();
        const auto data = testing::Pattern(2500);
        if (read) {
            socket->SetReadThrottling(throttling);
            socket->Read(std::make_shared<VectorBuffer>(2500), 0, 2500, Into(result));
            // Sends just the first period's allowance, so the read uses up its limit and has to
            // pause with 1500 bytes still to come.
            peer.SendAll(data->Bytes().data(), 1000);
        } else {
            socket->SetWriteThrottling(throttling);
            socket->Write(data, 0, 2500, Into(result));
            EXPECT_EQ(peer.ReceiveExactly(1000).size(), 1000u);
        }
        // The first period's 1000 bytes have moved; the operation now pauses for the next period.
        ASSERT_TRUE(timers->WaitHeld()) << (read ? "read" : "write") << " never paused";
        // Close must come before Release: in the other order, the operation could start its next
        // piece and Close would find a system operation to cancel, which is a different path.
        socket->Close();
        timers->Release();
        const IoResult got = result->Get(read ? "paced read closed in its pause"
                                              : "paced write closed in its pause");
        EXPECT_EQ(got.error, Aborted()) << (read ? "read: " : "write: ") << got.error.message();
        // The bytes moved before the pause are still reported along with the error, so the caller
        // knows how far the operation got.
        EXPECT_EQ(got.bytes, 1000u) << (read ? "read" : "write");
        // Nothing more was sent and the socket is closed.
        EXPECT_TRUE(peer.SeesEnd()) << (read ? "read" : "write");
    }
}

TEST_F(TcpSocketTest, ConfigureAppliesTheOptions) {
    auto keepAlive = std::make_shared<KeepAlive>(60, 5);
    auto socket = Sockets()->Create();
    PlainSocket listener = PlainSocket::Listen();
    auto connected = std::make_shared<Eventually<std::error_code>>();
    socket->Connect("127.0.0.1", listener.Port(), Into(connected));
    ASSERT_FALSE(connected->Get("connect"));
    // The socket was created without keep-alive, and the new configuration brings it, so the
    // values checked below come from Configure and not from the connect.
    auto config = std::make_shared<AsyncSocketConfig>(*service, nullptr, keepAlive, 0, 65536, 65536,
                                                      kLogInfo, true, true, true);
    EXPECT_FALSE(socket->Configure(false, config));
    const int fd = static_cast<int>(socket->NativeHandle());
    const auto option = [fd](int level, int name) {
        // Starts at -1 so that a failed getsockopt, which leaves the value alone, cannot match an
        // expected option.
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    // The test passes only the idle time of 60 and the interval of 5. The count of 10 differs from
    // the usual Linux default of 9, so it too has to be set explicitly.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    // Linux doubles what it is asked for, for its own bookkeeping.
    EXPECT_GE(option(SOL_SOCKET, SO_SNDBUF), 65536);
}

}  // namespace
}  // namespace tcp_socket_test
}  // namespace vyr
