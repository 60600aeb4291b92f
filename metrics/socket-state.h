#pragma once
// The counters of one direction (reads or writes) of one socket. The socket's I/O thread calls
// Begin and End around each operation; the metrics side copies the records, under the record's spin
// lock, from its own thread. The record layout is fixed because the metrics side points at its
// fields; nothing here pulls in the network library, so the metrics code may include this header
// without linking the sockets.
//
// Times are 100-nanosecond ticks of the system clock; durations are microseconds (a tick difference
// divided by 10, integer division).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/datetime.h"
#include "threading/spin-lock.h"

namespace vyr {

// One read or write operation.
struct SocketState {
    std::int64_t interval =
        0;                   // µs between the previous operation's end and this begin; 0 when none
    std::uint64_t size = 0;  // bytes asked for, or the bytes reported at the end
    Datetime begin;          // start
    Datetime firstData;      // first MarkData with a non-zero size; 0 until then
    Datetime end;            // 0 while the operation runs
    std::uint64_t ready = 0;     // size of the first data; cleared at the end
    std::uint32_t callback = 0;  // MarkData calls with a non-zero size
};

// Sums over operations, or over one collection window.
struct SocketTotal {
    Datetime since;
    std::uint64_t size = 0;     // bytes
    std::int64_t interval = 0;  // µs idle between operations
    std::int64_t duration = 0;  // µs transferring (from the first data, or the start, to the end)
    std::int64_t wait = 0;      // µs from the start to the first data
    std::int64_t overhead = 0;  // µs neither idle nor transferring
};

struct SocketStates {
    SocketState current;
    SocketState previous;  // the current operation as it was when the next one began
    SocketTotal totals;
    SocketTotal window;  // since the last Sample
    SpinLock lock;       // guards every field above; held only for a few plain copies
};

static_assert(sizeof(SocketState) == 56);
static_assert(sizeof(SocketTotal) == 48);
static_assert(offsetof(SocketStates, current) == 0);
static_assert(offsetof(SocketStates, previous) == 56);
static_assert(offsetof(SocketStates, totals) == 112);
static_assert(offsetof(SocketStates, window) == 160);
static_assert(offsetof(SocketStates, lock) == 208);

// One direction's counters as the socket and the metrics collector see them. Safe for concurrent
// use.
class IAsyncSocketState {
public:
    virtual ~IAsyncSocketState() = default;

    // An operation of `size` bytes starts.
    virtual void Begin(std::uint64_t size) = 0;
    // `size` bytes of the running operation have arrived (0 is ignored).
    virtual void MarkData(std::uint64_t size) = 0;
    // The running operation ends with `size` bytes; 0 keeps the size given to Begin.
    virtual void End(std::uint64_t size) = 0;
    // A message starts: the operations that follow, up to EndMessage, count as one message. `head`
    // is true for a whole message or its head, false for the rest of a message whose head was a
    // message of its own (the pause between the two is then the reader's work, not idle time).
    virtual void BeginMessage(bool head) = 0;
    // The message ends: its operations, and the time between them as overhead, reach the window.
    virtual void EndMessage() = 0;
    // The live records behind this state.
    virtual std::vector<std::shared_ptr<SocketStates>> Records() = 0;
    // Starts a new collection window; `reset` leaves the running operation's bytes and transfer
    // time out of it.
    virtual void Sample(bool reset) = 0;
    // Adds the window to the totals and returns them. Each call adds the same window again: call it
    // once per window.
    virtual SocketTotal Totals() = 0;
};

// The plain state over one record of its own. `now` reads the clock (tests pass a fake).
class AsyncSocketState final : public IAsyncSocketState {
public:
    using Clock = Datetime (*)();

    explicit AsyncSocketState(Clock now = &Datetime::Now)
        : mNow(now), mRecord(std::make_shared<SocketStates>()) {
        const Datetime start = mNow();
        mRecord->totals.since = start;
        mRecord->window.since = start;
    }

    void Begin(std::uint64_t size) override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        SocketState& current = mRecord->current;
        const std::int64_t idle = current.end.ticks != 0 ? (now.ticks - current.end.ticks) / 10 : 0;
        mRecord->previous = current;
        current = SocketState{};
        current.interval = idle;
        current.size = size;
        current.begin = now;
    }

    void MarkData(std::uint64_t size) override {
        if (size == 0) {
            return;
        }
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        SocketState& current = mRecord->current;
        if (current.callback++ == 0) {
            current.firstData = now;
            current.ready = size;
        }
    }

    void End(std::uint64_t size) override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        SocketState& current = mRecord->current;
        if (size != 0 && size != current.size) {
            current.size = size;
        }
        const std::int64_t t = DataStart(current);
        const std::int64_t wait = (t - current.begin.ticks) / 10;
        const std::int64_t transfer = t != 0 ? (now.ticks - t) / 10 : 0;
        current.end = now;
        current.ready = 0;
        if (mMessage.open) {
            // Inside a message the operation counts towards it; the window sees the message whole
            // at its end. Only the pause before its first operation can be idle time; pauses
            // between its operations are part of the message's overhead.
            SocketTotal& message = mMessage.sums;
            message.size += current.size;
            if (mMessage.operations == 0) {
                (mMessage.head ? message.interval : message.overhead) += current.interval;
            }
            message.duration += transfer;
            message.wait += wait;
            mMessage.busy += (now.ticks - current.begin.ticks) / 10;
            ++mMessage.operations;
            return;
        }
        SocketTotal& window = mRecord->window;
        window.size += current.size;
        window.interval += current.interval;
        window.duration += transfer;
        window.wait += wait;
        window.overhead += (mNow().ticks - now.ticks) / 10 - transfer;
    }

    void BeginMessage(bool head) override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        // A message never ended (its reader gave up) is counted as it stood.
        AddMessage(now);
        mMessage = Message{};
        mMessage.open = true;
        mMessage.head = head;
        mMessage.sums.since = now;
    }

    void EndMessage() override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        AddMessage(now);
    }

    std::vector<std::shared_ptr<SocketStates>> Records() override { return {mRecord}; }

    void Sample(bool reset) override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        const SocketState& current = mRecord->current;
        const std::int64_t t = DataStart(current);
        SocketTotal window;
        window.since = now;
        window.size = reset ? 0 : current.size;
        window.interval = current.interval;
        window.duration = reset || t == 0 ? 0 : (now.ticks - t) / 10;
        window.wait = (t - current.begin.ticks) / 10;
        mRecord->window = window;
    }

    SocketTotal Totals() override {
        const Datetime now = mNow();
        std::lock_guard lock(mRecord->lock);
        SocketTotal& totals = mRecord->totals;
        const SocketTotal& window = mRecord->window;
        totals.size += window.size;
        totals.interval += window.interval;
        totals.duration += window.duration;
        totals.wait += window.wait;
        totals.overhead += (now.ticks - window.since.ticks) / 10 - window.duration;
        return totals;
    }

private:
    // The message being counted; guarded by the record's lock.
    struct Message {
        bool open = false;
        bool head = true;
        std::uint32_t operations = 0;  // operations ended inside it
        std::int64_t busy = 0;         // µs inside those operations, from begin to end
        SocketTotal sums;              // since = when it began
    };

    // Adds the open message to the window and closes it; the time of the message spent outside
    // its operations is overhead. Called under the record's lock.
    void AddMessage(Datetime now) noexcept {
        if (!mMessage.open) {
            return;
        }
        const SocketTotal& sums = mMessage.sums;
        SocketTotal& window = mRecord->window;
        window.size += sums.size;
        window.interval += sums.interval;
        window.duration += sums.duration;
        window.wait += sums.wait;
        window.overhead += sums.overhead + (now.ticks - sums.since.ticks) / 10 - mMessage.busy;
        mMessage.open = false;
    }

    // Where the transfer of the current operation began: its first data, else its start.
    static std::int64_t DataStart(const SocketState& current) noexcept {
        return current.firstData.ticks != 0 ? current.firstData.ticks : current.begin.ticks;
    }

    const Clock mNow;
    const std::shared_ptr<SocketStates> mRecord;
    Message mMessage;
};

}  // namespace vyr
