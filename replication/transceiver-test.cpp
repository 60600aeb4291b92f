/*
 * Runs a Transceiver between two fake streams and checks what it forwards, how it ends and when it
 * is destroyed. In the step-by-step tests, ScriptedStream and ManualTimers hold back the handlers
 * they are given until the test answers them, so the test decides the order of events.
 * ProbeTransceiver raises a shared flag on destruction, which shows that the transceiver went away
 * after the test released its streams. The stress test swaps in streams that answer by themselves
 * on four threads and count misordered or overlapping writes.
 */
#include "replication/transceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "replication/forward-stream-test-support.h"
#include "replication/stream-test-support.h"
#include "threading/asio-thread-pool.h"

namespace vyr {
namespace {

using testing::WaitUntil;

// A stream whose reads and writes wait until the test answers them.
class ScriptedStream final : public IMessageStream {
public:
    void Read(ReadHandler handler) override {
        std::lock_guard lock(mMutex);
        // The handler is just stored; the high-water mark lets a test prove later that reads did
        // not pile up.
        mReads.push_back(std::move(handler));
        mMostReads = std::max(mMostReads, mReads.size());
    }
    void Write(Message message, WriteHandler handler) override {
        std::lock_guard lock(mMutex);
        mWrites.push_back({std::move(message), std::move(handler)});
        mMostWrites = std::max(mMostWrites, mWrites.size());
        // The type is read from the stored copy, because `message` has been moved from by now.
        mWritten.push_back(MessageHeader::Type(mWrites.back().message));
    }

    // Answers the oldest read with `message`.
    void Yield(Message message) {
        ReadHandler handler;
        {
            std::lock_guard lock(mMutex);
            // A failed assertion leaves this function alone; the calling test carries on, with no
            // handler called.
            ASSERT_FALSE(mReads.empty()) << "no read to answer";
            handler = std::move(mReads.front());
            mReads.pop_front();
        }
        // Called after the lock is released: the handler may start another read or write on this
        // stream, which would block for ever on the same mutex.
        handler(std::move(message));
    }
    // Completes the oldest write with `code`.
    void Complete(std::error_code code = {}) {
        WriteHandler handler;
        {
            std::lock_guard lock(mMutex);
            ASSERT_FALSE(mWrites.empty()) << "no write to complete";
            handler = std::move(mWrites.front().handler);
            mWrites.pop_front();
        }
        handler(code);
    }
    std::size_t Reads() {
        std::lock_guard lock(mMutex);
        return mReads.size();
    }
    std::size_t Writes() {
        std::lock_guard lock(mMutex);
        return mWrites.size();
    }
    // Types stay in this list after their writes complete, unlike the pending writes that Writes()
    // counts.
    std::vector<std::uint16_t> Written() {
        std::lock_guard lock(mMutex);
        return mWritten;
    }
    Message LastWritten() {
        std::lock_guard lock(mMutex);
        // Sees pending writes alone, so a test has to look here before it calls Complete.
        return mWrites.empty() ? Message() : mWrites.back().message;
    }
    std::size_t MostReads() {
        std::lock_guard lock(mMutex);
        return mMostReads;
    }
    std::size_t MostWrites() {
        std::lock_guard lock(mMutex);
        return mMostWrites;
    }

private:
    struct PendingWrite {
        Message message;
        WriteHandler handler;
    };
    std::mutex mMutex;
    std::deque<ReadHandler> mReads;
    std::deque<PendingWrite> mWrites;
    std::vector<std::uint16_t> mWritten;
    std::size_t mMostReads = 0;
    std::size_t mMostWrites = 0;
};

// Timers that fire only when the test says so.
class ManualTimers final : public ITimerFactory, public std::enable_shared_from_this<ManualTimers> {
public:
    class ManualTimer final : public ITimer {
    public:
        // Each timer shares ownership of the factory, whose mutex and lists it uses in Wait.
        explicit ManualTimer(std::shared_ptr<ManualTimers> owner) : mOwner(std::move(owner)) {}
        void Wait(std::int64_t milliseconds,
                  detail::CallableHolderPtr<std::error_code> handler) override {
            std::lock_guard lock(mOwner->mMutex);
            mOwner->mWaits.push_back(milliseconds);
            mOwner->mPending.push_back(std::move(handler));
        }
        // Does nothing, so a cancelled wait stays pending until Fire.
        void Cancel() override {}

    private:
        std::shared_ptr<ManualTimers> mOwner;
    };

    std::shared_ptr<ITimer> Create(IAsioService&) override {
        // Needs the factory itself to be owned by a shared_ptr, as it is in the fixture.
        return std::make_shared<ManualTimer>(shared_from_this());
    }
    std::size_t Waits() {
        std::lock_guard lock(mMutex);
        // Counts the waits ever asked for, while Pending() counts those not yet fired.
        return mWaits.size();
    }
    std::size_t Pending() {
        std::lock_guard lock(mMutex);
        return mPending.size();
    }
    bool AllWaitsWere(std::int64_t milliseconds) {
        std::lock_guard lock(mMutex);
        // True when there were no waits at all, so a test has to check the count as well.
        return std::all_of(mWaits.begin(), mWaits.end(),
                           [&](std::int64_t w) { return w == milliseconds; });
    }
    // Lets every pending wait end.
    void Fire() {
        std::vector<detail::CallableHolderPtr<std::error_code>> pending;
        {
            std::lock_guard lock(mMutex);
            // The handlers are taken out under the lock and run without it, since a handler may
            // call Wait again. Such a new wait stays pending until the next Fire.
            pending.swap(mPending);
        }
        for (auto& handler : pending) {
            (*handler)(std::error_code());
        }
    }

private:
    std::mutex mMutex;
    std::vector<std::int64_t> mWaits;
    std::vector<detail::CallableHolderPtr<std::error_code>> mPending;
};

// Tells when it is destroyed.
class ProbeTransceiver final : public Transceiver {
public:
    // The two names given to the base class appear in the log lines the tests search for.
    ProbeTransceiver(IAsioService& service, std::shared_ptr<IMessageStream> source,
                     std::shared_ptr<IMessageStream> target, std::shared_ptr<ITimerFactory> timers,
                     std::shared_ptr<std::atomic<bool>> gone)
        : Transceiver(service, std::move(source), std::move(target), "client", "next node",
                      std::move(timers)),
          mGone(std::move(gone)) {}
    ~ProbeTransceiver() override { *mGone = true; }

private:
    // Shared with the test, which reads the flag after this object is gone.
    std::shared_ptr<std::atomic<bool>> mGone;
};

class TransceiverTest : public testing::ServiceFixture {
protected:
    void Start() {
        auto transceiver =
            std::make_shared<ProbeTransceiver>(*service, source, target, timers, gone);
        // The tests answer a read straight after Start, so they rely on both calls having asked
        // their stream for one before returning.
        transceiver->ReadFromSource();
        transceiver->ReadFromTarget();
        // The owner lets go: pending operations keep it alive.
    }

    std::shared_ptr<ScriptedStream> source = std::make_shared<ScriptedStream>();
    std::shared_ptr<ScriptedStream> target = std::make_shared<ScriptedStream>();
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(TransceiverTest, PassesDataAndMessagesWithoutViews) {
    Start();
    source->Yield(testing::TransactionOf({1}));
    ASSERT_EQ(target->Writes(), 1u);
    target->Complete();
    // The next Yield needs a pending read, so this checks that the transceiver went on after the
    // completed write.
    ASSERT_EQ(source->Reads(), 1u);
    // A message without views must be forwarded like the others; it is recorded as
    // INVALID_MESSAGE_ID.
    source->Yield(Message());
    EXPECT_EQ(target->Written(), (std::vector<std::uint16_t>{protocol::TARGET_TAKE_TRANSACTION,
                                                             protocol::INVALID_MESSAGE_ID}));
    target->Complete();
    target->Yield(
        testing::MessageOf(protocol::FILTER_DELIVERY_CONFIRM, testing::BodyBytes().U64(1).bytes));
    source->Complete();
    EXPECT_EQ(source->Written(), std::vector<std::uint16_t>{protocol::FILTER_DELIVERY_CONFIRM});
    // The high-water marks cover the whole exchange so far: at no time were two reads or two
    // writes pending on one stream.
    EXPECT_EQ(source->MostReads(), 1u);
    EXPECT_EQ(target->MostReads(), 1u);
    EXPECT_EQ(source->MostWrites(), 1u);
    EXPECT_EQ(target->MostWrites(), 1u);
    EXPECT_FALSE(*gone);
    // The pending reads hold the transceiver until an error ends it.
    source->Yield(Message::FromErrorCode(make_error_code(GenericErrc::Interrupted), 0));
    ASSERT_TRUE(WaitUntil([&] { return target->Writes() == 1; }));
    target->Complete();
    // The transceiver waits for the streams to disappear, so the test has to give up its own
    // references first.
    source.reset();
    target.reset();
    // Fires inside the condition, because a new poll may become pending between two checks.
    ASSERT_TRUE(WaitUntil([&] {
        timers->Fire();
        return gone->load();
    }));
}

enum class Ending {
    ReadErrorFromSource,
    ReadErrorFromTarget,
    WriteToSourceFails,
    WriteToTargetFails
};

// One way for the transceiver to end, with the log line it must cause and the error the other side
// must receive.
struct EndingCase {
    Ending ending;
    bool toSource;  // which side receives the error message
    std::string line;
    std::error_code carried;
};

// Each case breaks one operation on one side and expects the error on the opposite side: a failed
// write to the source, for example, sends BrokenPipe to the target.
TEST_F(TransceiverTest, FourEndingsPassOneErrorAndWaitForBothStreams) {
    const auto stopped = errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped);
    const auto broken = make_error_code(GenericErrc::BrokenPipe);
    const std::vector<EndingCase> cases = {
        {Ending::ReadErrorFromSource, false,
         "[Transceiver::ReadFromSource] client 0x2 " + stopped.message(), stopped},
        {Ending::ReadErrorFromTarget, true,
         "[Transceiver::ReadFromTarget] next node 0x2 " + stopped.message(), stopped},
        {Ending::WriteToSourceFails, false,
         "[Transceiver::WriteToSource] client 0x20 " + broken.message(), broken},
        {Ending::WriteToTargetFails, true,
         "[Transceiver::WriteToTarget] next node 0x20 " + broken.message(), broken},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The log is searched for exact counts, and the destructor's line is the same in each
        // case, so lines from the case before must go.
        testing::ClearLog();
        source = std::make_shared<ScriptedStream>();
        target = std::make_shared<ScriptedStream>();
        timers = std::make_shared<ManualTimers>();
        *gone = false;
        Start();
        switch (c.ending) {
            case Ending::ReadErrorFromSource:
                source->Yield(Message::FromErrorCode(stopped, 0));
                break;
            case Ending::ReadErrorFromTarget:
                target->Yield(Message::FromErrorCode(stopped, 0));
                break;
            case Ending::WriteToSourceFails:
                // A write to the source happens when the target delivers something, so a message
                // is passed through first and its write is then failed.
                target->Yield(testing::MessageOf(protocol::FILTER_DIE, {}));
                source->Complete(broken);
                break;
            case Ending::WriteToTargetFails:
                source->Yield(testing::TransactionOf({1}));
                target->Complete(broken);
                break;
        }
        EXPECT_EQ(testing::LogLines(kLogInfo, c.line).size(), 1u);
        // Refers to the stream object itself, so it must not be used after the resets further
        // down.
        ScriptedStream& peer = c.toSource ? *source : *target;
        ASSERT_TRUE(WaitUntil([&] { return peer.Writes() == 1; })) << "the error message";
        // Checked while the write is still pending, because LastWritten returns an empty message
        // afterwards.
        EXPECT_EQ(static_cast<std::error_code>(peer.LastWritten()), c.carried);
        // Both members are empty: the pending write alone keeps the peer alive; the streams'
        // pending reads still hold the transceiver.
        peer.Complete();
        EXPECT_EQ(testing::LogLines(kLogInfo, "[Transceiver::WriteEcAndCloseStreams] " +
                                                  std::string(c.toSource ? "client" : "next node") +
                                                  " 0x0 ")
                      .size(),
                  1u);
        // The test still holds both streams: the transceiver polls.
        ASSERT_TRUE(WaitUntil([&] { return timers->Pending() == 1; }));
        // Ends the first wait while the test still holds both streams, so the transceiver has to
        // ask for a second one: two waits in all, each of kPollMs.
        timers->Fire();
        ASSERT_TRUE(WaitUntil([&] { return timers->Pending() == 1; }));
        EXPECT_EQ(timers->Waits(), 2u);
        EXPECT_TRUE(timers->AllWaitsWere(Transceiver::kPollMs));
        source.reset();
        target.reset();
        // Ends the second wait with the streams released. The transceiver must now go away without
        // a third, so the count stays at 2.
        timers->Fire();
        ASSERT_TRUE(WaitUntil([&] { return gone->load(); })) << "destroyed after the streams";
        EXPECT_EQ(timers->Waits(), 2u);
        // The derived destructor runs first; the base one logs after it.
        EXPECT_TRUE(WaitUntil([] {
            return testing::LogLines(
                       kLogInfo, "[Transceiver::~Transceiver] Source: client, target: next node")
                       .size() == 1;
        }));
    }
}

TEST_F(TransceiverTest, FailuresOnBothSidesSendOneErrorMessage) {
    Start();
    const auto stopped = errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped);
    source->Yield(Message::FromErrorCode(stopped, 0));
    target->Yield(Message::FromErrorCode(stopped, 0));
    // Either side may be the one that gets the message, so the test accepts both and picks the
    // peer from the write counts.
    ASSERT_TRUE(WaitUntil([&] { return target->Writes() + source->Writes() >= 1; }));
    auto& peer = target->Writes() == 1 ? *target : *source;
    peer.Complete();
    // The poll starts on the strand after both closing steps have run.
    ASSERT_TRUE(WaitUntil([&] { return timers->Pending() >= 1; }));
    // Written() includes completed writes, so a second error message would be counted even though
    // the first is already finished.
    EXPECT_EQ(target->Written().size() + source->Written().size(), 1u);
    EXPECT_EQ(testing::LogLines(kLogInfo, "[Transceiver::WriteEcAndCloseStreams]").size(), 1u);
    source.reset();
    target.reset();
    ASSERT_TRUE(WaitUntil([&] {
        timers->Fire();
        return gone->load();
    }));
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// Yields `count` numbered transactions, then an ERROR_CODE; accepts every write. Every completion
// runs later on the service's threads.
class GeneratingStream final : public IMessageStream,
                               public std::enable_shared_from_this<GeneratingStream> {
public:
    GeneratingStream(IAsioService& service, std::uint64_t count, std::error_code end)
        : mService(service), mCount(count), mEnd(end) {}

    void Read(ReadHandler handler) override {
        // Numbers start at 1. With a count of 20000, read 20001 and those after it get the error.
        const std::uint64_t next = mNext.fetch_add(1) + 1;
        Message message =
            next <= mCount ? testing::TransactionOf({next}) : Message::FromErrorCode(mEnd, 0);
        // Posted instead of called here: a handler that asks for the next read would otherwise
        // nest inside this call, one level per message.
        mService.Post(detail::MakeCallableHolder<>(
            [handler = std::move(handler), message = std::move(message)]() mutable {
                handler(std::move(message));
            }));
    }
    void Write(Message message, WriteHandler handler) override {
        const std::uint16_t type = MessageHeader::Type(message);
        // Error messages are counted apart, so they do not disturb the check on packet numbers.
        if (type == protocol::ERROR_CODE) {
            ++errors;
        } else {
            const std::uint64_t packet = ReadBody<Transaction>(message).packetNumber;
            // Each direction writes in order, one message at a time.
            if (packet != lastWritten.load() + 1) {
                ++outOfOrder;
            }
            // Follows the packet even after a jump, so one gap counts once: 1, 2, 4, 5 gives a
            // single out-of-order write.
            lastWritten = packet;
        }
        const int inFlight = ++writesInFlight;
        if (inFlight > 1) {
            ++overlaps;
        }
        // The completion touches the counter of this stream, so it holds a reference to it. The
        // one posted by Read uses no member and needs none.
        mService.Post(detail::MakeCallableHolder<>(
            [self = shared_from_this(), handler = std::move(handler)]() mutable {
                // Lowered before the handler runs, since the handler may start the next write at
                // once and that would be counted as an overlap.
                --self->writesInFlight;
                handler(std::error_code());
            }));
    }

    std::atomic<std::uint64_t> lastWritten{0};
    std::atomic<int> errors{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> writesInFlight{0};

private:
    IAsioService& mService;
    std::uint64_t mCount;
    std::error_code mEnd;
    std::atomic<std::uint64_t> mNext{0};
};

class TransceiverStressTest : public ::testing::Test {
protected:
    TransceiverStressTest() { testing::ClearLog(); }
    // Declared before the pool, which is built from it and is destroyed first.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 4};
};

TEST_F(TransceiverStressTest, BothDirectionsOnFourThreadsEndWithOneErrorMessage) {
    constexpr std::uint64_t kCount = 20000;
    const auto stopped = errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped);
    auto source = std::make_shared<GeneratingStream>(*service, kCount, stopped);
    auto target = std::make_shared<GeneratingStream>(*service, kCount, stopped);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto transceiver =
        std::make_shared<ProbeTransceiver>(*service, source, target, DefaultTimerFactory(), gone);
    transceiver->ReadFromSource();
    transceiver->ReadFromTarget();
    // From here on the transceiver lives through its own pending operations, as in the scripted
    // tests.
    transceiver.reset();
    ASSERT_TRUE(
        WaitUntil([&] { return source->errors + target->errors >= 1; }, std::chrono::seconds(60)));
    // Both sides end with an error; the one that closes second finds its peer already dropped.
    ASSERT_TRUE(WaitUntil([&] {
        return testing::LogLines(kLogInfo, "[Transceiver::WriteEcAndCloseStreams]").size() == 1;
    }));
    EXPECT_EQ(source->errors + target->errors, 1);
    // No check is made on how far each direction got, just that what was written came in order and
    // one at a time.
    EXPECT_EQ(source->outOfOrder.load(), 0);
    EXPECT_EQ(target->outOfOrder.load(), 0);
    EXPECT_EQ(source->overlaps.load(), 0);
    EXPECT_EQ(target->overlaps.load(), 0);
    // The default timers are in use here, so nothing has to be fired by hand; the test releases
    // the streams and waits for the poll to notice.
    source.reset();
    target.reset();
    ASSERT_TRUE(WaitUntil([&] { return gone->load(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vyr
