/*
 * Stands in for both ends of a disk replicator. Packets a test pushes into a connector's queue
 * come out of that volume's reader, and messages pushed into the script's incoming queue come out
 * of the target's reader; what the disk does in return shows up as recorder lines or written
 * messages. Queues, gates and flags are held through shared pointers, so they outlive one
 * connection and act on the next. No producer is added to the queues here: the test adds one
 * before it pushes.
 */
#pragma once
// For the disk replicator's tests: volumes and a target whose every step the test sees and steers.
// Each fake writes one line per call into a shared recorder, which the test thread waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "async/async-mpsc-event.h"
#include "async/async-timers.h"
#include "common/blob.h"
#include "common/malloc-allocator.h"
#include "guest/disk/producer-queue.h"
#include "guest/disk/target-connection.h"
#include "guest/volume/volume-replicator-interfaces.h"
#include "platform/little-endian.h"
#include "transport/stream-message-header.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest::disk_testing {

// Lines from every fake, in the order they happened.
class Recorder {
public:
    void Add(std::string line) {
        {
            std::lock_guard lock(mMutex);
            mLines.push_back(std::move(line));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        mChanged.notify_all();
    }
    // Written messages are kept apart from the lines, so their order relative to the lines is not
    // recorded.
    void AddWritten(Message message) {
        {
            std::lock_guard lock(mMutex);
            mWritten.push_back(std::move(message));
        }
        mChanged.notify_all();
    }
    // Waits (60 s at most, a hang guard) until `ready` holds over the lines and written messages.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&, const std::vector<Message>&)>& ready) {
        std::unique_lock lock(mMutex);
        // `ready` runs with the mutex held, so it must use its arguments and not call Lines, Count
        // or another locking method. It is checked before the first wait, and the result is false
        // if it still does not hold at the timeout.
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return ready(mLines, mWritten); });
    }
    // Matches a whole line recorded at any time so far, so an earlier occurrence satisfies it at
    // once. To wait for a repeat, count the occurrences through WaitFor.
    bool WaitForLine(const std::string& line) {
        return WaitFor([&](const std::vector<std::string>& lines, const std::vector<Message>&) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool WaitForWritten(std::size_t count) {
        return WaitFor([&](const std::vector<std::string>&, const std::vector<Message>& written) {
            return written.size() >= count;
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mMutex);
        return mLines;
    }
    std::vector<Message> Written() {
        std::lock_guard lock(mMutex);
        return mWritten;
    }
    std::size_t Count(const std::string& line) {
        std::lock_guard lock(mMutex);
        return static_cast<std::size_t>(std::count(mLines.begin(), mLines.end(), line));
    }
    // Makes waiters check again when their condition depends on something outside the recorder,
    // such as a counter the test keeps.
    void Notify() { mChanged.notify_all(); }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::vector<Message> mWritten;
};

// A gate the test opens from its own thread; a closed gate holds the coroutine that waits on it.
class Gate {
public:
    // Only inside a task.
    AsyncTask<Unit> Pass() {
        // A wake-up alone does not let the coroutine through: the state is read again, and a gate
        // closed in the meantime holds it once more. The lock's scope ends before the co_await, so
        // the mutex is not held while suspended.
        for (;;) {
            {
                std::lock_guard lock(mMutex);
                if (mOpen) {
                    co_return;
                }
            }
            co_await mOpened;
        }
    }
    void Set(bool open) {
        {
            std::lock_guard lock(mMutex);
            mOpen = open;
        }
        // Closing wakes nobody; it only affects coroutines that check the gate afterwards.
        if (open) {
            mOpened.Set();
        }
    }

private:
    std::mutex mMutex;
    bool mOpen = true;
    AsyncMpscEvent mOpened;
};

// Holds a volume's replicator at chosen steps: its delivery confirmations at a gate, and its Start,
// which fails once the start gate opens, for as many connections as `startFailures` says.
struct VolumeSteering {
    Gate confirmGate;
    Gate startGate;
    std::atomic<int> startFailures{0};
    // The next ask after a message reports a full synchronisation started from it.
    std::atomic<bool> fullSyncStart{false};
};

// One connection of a fake volume. Packets still queued when it ends stay in the shared queue for
// the volume's next connection.
class FakeVolumeReplicator final : public IVolumeReplicator {
public:
    FakeVolumeReplicator(std::string name, std::shared_ptr<Recorder> recorder,
                         std::shared_ptr<ProducerQueue<FilterMessagePtr>> packets,
                         std::shared_ptr<bool> failEnter, std::shared_ptr<VolumeSteering> steering)
        : mName(std::move(name)), mRecorder(std::move(recorder)), mPackets(std::move(packets)),
          mFailEnter(std::move(failEnter)), mSteering(std::move(steering)) {}
    ~FakeVolumeReplicator() override { mRecorder->Add(mName + " destroyed"); }

    // Runs only after the disk has queued the announcement of this connection: what the test asks
    // of the disk after the "started" line reaches the disk after the announcement.
    AsyncTask<Unit> Start() override {
        mRecorder->Add(mName + " started");
        co_await mSteering->startGate.Pass();
        // fetch_sub returns the value before the decrement: with startFailures at 1, the first
        // Start sees 1 and throws, the next sees 0 and goes on. The count then keeps falling below
        // zero, so a test assigns a new value rather than adding to it.
        if (mSteering->startFailures.fetch_sub(1) > 0) {
            mRecorder->Add(mName + " start failed");
            throw std::runtime_error("ring lost");
        }
        co_await mNever;  // until cancelled
    }
    MessageReader ReadMessage() override {
        co_await AsyncGenArgs{};
        for (;;) {
            FilterMessagePtr message = co_await mPackets->Pop();
            co_yield std::move(message);
        }
    }
    AsyncTask<Unit> StartSending(std::uint64_t n) override {
        mRecorder->Add(mName + " start-sending " + std::to_string(n));
        co_return;
    }
    AsyncTask<Unit> ConfirmDelivery(std::uint64_t n) override {
        // Recorded before the gate, so a test can see that the confirmation has arrived while the
        // caller is still held in it.
        mRecorder->Add(mName + " confirm " + std::to_string(n));
        co_await mSteering->confirmGate.Pass();
    }
    AsyncTask<Unit> EndInterval(std::uint64_t id) override {
        mRecorder->Add(mName + " end-interval " + std::to_string(id));
        co_return;
    }
    void SetSynchronizationConfig(const SynchronizationConfig&) override {}
    AsyncTask<Unit> PutDigests(std::uint32_t algorithm, std::span<const DigestEntry> entries) override {
        std::string line = mName + " digests " + std::to_string(algorithm);
        for (const DigestEntry& e : entries) {
            // Only the first byte of a digest is printed, so tests fill each digest with one
            // value: algorithm 2 and a digest of nines at 2 MiB give "B digests 2 2097152:9".
            line += " " + std::to_string(e.offset) + ":" + std::to_string(e.digest[0]);
        }
        mRecorder->Add(line);
        co_return;
    }
    AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map) override {
        // No space separates the count from the bits: four blocks with only block 1 allocated read
        // "allocated 40100". With noneAllocated set, " none" stands between them and the bits
        // still follow.
        std::string line = mName + " allocated " + std::to_string(map.blockCount) +
                           (map.noneAllocated ? " none" : "");
        for (std::uint64_t b = 0; b < map.blockCount; ++b) {
            line += map.Test(b) ? "1" : "0";
        }
        mRecorder->Add(line);
        co_return;
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> GetSyncState() override {
        // Fixed figures let a test check the disk's sum: two connected volumes give 2000 and 20.
        return std::pair<std::uint64_t, std::uint64_t>{1000, 10};
    }
    AsyncTask<Unit> EnterSyncTag(std::uint64_t id) override {
        mRecorder->Add(mName + " enter " + std::to_string(id));
        // The flag is not consumed, so later connections refuse too until the test clears it. The
        // attempt has already been recorded.
        if (*mFailEnter) {
            throw std::runtime_error("enter refused");
        }
        co_return;
    }
    AsyncTask<Unit> ExitSyncTag(std::uint64_t id) override {
        mRecorder->Add(mName + " exit " + std::to_string(id));
        co_return;
    }
    bool TakeFullSyncStart() override {
        // The exchange clears the flag, so setting it once gives one true answer, whichever
        // connection of the volume is asked.
        if (!mSteering->fullSyncStart.exchange(false)) {
            return false;
        }
        mRecorder->Add(mName + " full sync start");
        return true;
    }

private:
    const std::string mName;
    const std::shared_ptr<Recorder> mRecorder;
    const std::shared_ptr<ProducerQueue<FilterMessagePtr>> mPackets;
    const std::shared_ptr<bool> mFailEnter;
    const std::shared_ptr<VolumeSteering> mSteering;
    AsyncMpscEvent mNever;
};

// Connects `failures` times with the given errors first, then succeeds.
class FakeVolumeConnector final : public IVolumeReplicatorConnector {
public:
    FakeVolumeConnector(std::string name, std::shared_ptr<Recorder> recorder)
        : name(std::move(name)), recorder(std::move(recorder)) {}

    AsyncTask<Connection> Connect(std::shared_ptr<IVolumeSyncDigestSource> source,
                                  IVolumeReplicator::SynchronizationConfig config) override {
        // Kept before the line that tells the test the connection exists.
        digestSource = std::move(source);
        // The two flags print as adjacent digits, "A connect 00" when both are off. Attempts that
        // fail below are recorded too, so counting these lines counts attempts.
        recorder->Add(name + " connect " + std::to_string(config.calculateDigests) +
                      std::to_string(config.cleanUnallocated));
        if (!failures.empty()) {
            std::exception_ptr failure = failures.front();
            // Removed before it is thrown, or every later attempt would fail with the same error.
            failures.pop_front();
            std::rethrow_exception(failure);
        }
        Connection connection;
        connection.replicator =
            std::make_unique<FakeVolumeReplicator>(name, recorder, packets, failEnter, steering);
        // The session depends only on the volume's name, so a reconnection reports the same one,
        // such as "session-B".
        connection.state = {"session-" + name, false};
        co_return connection;
    }

    const std::string name;
    const std::shared_ptr<Recorder> recorder;
    // No lock guards this list, so fill it while no connection attempt can be running.
    std::deque<std::exception_ptr> failures;
    std::shared_ptr<ProducerQueue<FilterMessagePtr>> packets =
        std::make_shared<ProducerQueue<FilterMessagePtr>>();
    std::shared_ptr<bool> failEnter = std::make_shared<bool>(false);
    std::shared_ptr<VolumeSteering> steering = std::make_shared<VolumeSteering>();
    // Null until the first Connect and replaced by each attempt, even a failing one. Read it after
    // waiting for the connect line.
    std::shared_ptr<IVolumeSyncDigestSource> digestSource;
};

// Waits end at once and leave only a line such as "wait 5000", so a retry delay costs no time but
// its length can be checked.
class FakeTimers final : public IAsyncTimers {
public:
    explicit FakeTimers(std::shared_ptr<Recorder> recorder) : mRecorder(std::move(recorder)) {}
    std::unique_ptr<IAsyncTimer> Create() override { return std::make_unique<Timer>(mRecorder); }

private:
    class Timer final : public IAsyncTimer {
    public:
        explicit Timer(std::shared_ptr<Recorder> recorder) : mRecorder(std::move(recorder)) {}
        AsyncTask<Unit> Wait(std::uint64_t ms) override {
            mRecorder->Add("wait " + std::to_string(ms));
            co_return;
        }

    private:
        std::shared_ptr<Recorder> mRecorder;
    };
    std::shared_ptr<Recorder> mRecorder;
};

// The target: messages the test queues are read, messages written are recorded; either side can be
// made to fail, and the writer can be held at a gate.
struct TargetScript {
    std::shared_ptr<Recorder> recorder;
    // Successive connections read from this one queue, so a message still queued when one closes
    // goes to the next.
    ProducerQueue<Message> incoming;
    Gate writeGate;
    // None of the failures is consumed: each stays in force for later connections until cleared.
    // The read failure is looked at once, as a connection's reader starts; the write failure is
    // looked at before each message.
    std::exception_ptr connectFailure;
    std::exception_ptr readFailure;
    std::exception_ptr writeFailure;
};

class FakeTargetConnection final : public ITargetConnection {
public:
    explicit FakeTargetConnection(std::shared_ptr<TargetScript> script) : mScript(std::move(script)) {}
    // Its place among the "target connect" lines shows whether an old connection was let go before
    // a new one was made.
    ~FakeTargetConnection() override { mScript->recorder->Add("target closed"); }

    MessageReader ReadMessage() override {
        co_await AsyncGenArgs{};
        if (mScript->readFailure) {
            std::rethrow_exception(mScript->readFailure);
        }
        for (;;) {
            Message message = co_await mScript->incoming.Pop();
            co_yield std::move(message);
        }
    }
    MessageWriter WriteMessage() override {
        auto [message] = co_await AsyncGenArgs{};
        for (;;) {
            // Gate and failure come before the recording, so a message that is held or refused
            // does not appear among the written ones.
            co_await mScript->writeGate.Pass();
            if (mScript->writeFailure) {
                std::rethrow_exception(mScript->writeFailure);
            }
            mScript->recorder->AddWritten(std::move(message));
            // The yield completes the current write and, on the next one, hands over that call's
            // message in place of the one moved away.
            std::tie(message) = co_yield Unit{};
        }
    }

private:
    std::shared_ptr<TargetScript> mScript;
};

class FakeTargetConnector final : public ITargetConnector {
public:
    explicit FakeTargetConnector(std::shared_ptr<TargetScript> script) : mScript(std::move(script)) {}
    AsyncTask<std::unique_ptr<ITargetConnection>> Connect() override {
        // Recorded before the failure check, so refused attempts count as well.
        mScript->recorder->Add("target connect");
        if (mScript->connectFailure) {
            std::rethrow_exception(mScript->connectFailure);
        }
        co_return std::make_unique<FakeTargetConnection>(mScript);
    }

private:
    std::shared_ptr<TargetScript> mScript;
};

// A message from the target: the 36-byte header and `body`, in one buffer.
inline Message TargetMessage(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    // An 8-byte body gives a 44-byte buffer, with the body starting at byte 36.
    auto buffer = std::make_shared<Buffer>(Blob(MallocAllocator::Instance(), 36 + body.size()));
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = body.size();
    header.Write(buffer->Data());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) {
        std::memcpy(buffer->Data() + 36, body.data(), body.size());
    }
    return Message::FromBuffer(std::move(buffer));
}

// Little-endian fields appended in order.
class BodyBytes {
public:
    // Each call returns the builder, so fields chain without padding: U32(2).U8(0) gives the five
    // bytes 2, 0, 0, 0, 0.
    BodyBytes& U8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    BodyBytes& U32(std::uint32_t v) {
        // Grow comes first because the resize may move the storage; a pointer taken before it
        // could dangle.
        const std::size_t at = Grow(4);
        platform::StoreLe32(bytes.data() + at, v);
        return *this;
    }
    BodyBytes& U64(std::uint64_t v) {
        const std::size_t at = Grow(8);
        platform::StoreLe64(bytes.data() + at, v);
        return *this;
    }
    BodyBytes& Fill(std::size_t count, std::uint8_t v) {
        bytes.insert(bytes.end(), count, v);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

private:
    // Appends n zero bytes and returns where they begin: with 4 bytes held, Grow(8) leaves 12 and
    // returns 4.
    std::size_t Grow(std::size_t n) {
        bytes.resize(bytes.size() + n);
        return bytes.size() - n;
    }
};

}  // namespace vyr::guest::disk_testing
