#pragma once
// The traffic queue: what a forward stream still has to send to the next node, in arrival order.
// Messages are grouped into entries: a microsnapshot (its first message and the parts that follow
// it) or a single message. A cursor marks the next message to send; an entry leaves the queue as
// soon as every message it expects has been taken, so nothing stays for retransmission. After a
// reconnection, Seek places the cursor just after the last packet number the next node confirmed
// and reports when that cannot be done without losing data.
//
// No operation locks anything: callers serialise all use of a queue through its mutex (Lock() from
// plain threads, Mutex() from coroutines) or through a strand they agree on. The one exception is
// ExitDropMode, which may run on any thread at the same time as any other operation.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "async/async-mutex.h"
#include "common/abstract.h"
#include "replication/microsnapshot-validator.h"
#include "transport/message.h"

namespace vyr {

class ITrafficQueue : public Abstract<ITrafficQueue> {
public:
    struct SeekResult {
        // success, or one of the generic codes invalid_argument, result_out_of_range, no_message.
        std::error_code status;
        // Left empty by the queue; the forward stream traits put the message under the cursor here.
        Message message;
        // The printed form of the message under the cursor after the Seek ("<null>" for none).
        std::string position;
        // How many Seeks in a row found exactly the situation of the one before.
        std::uint32_t restartRetryCount = 0;
    };

    virtual AsyncMutex& Mutex() = 0;
    // Blocks the calling thread until it holds the queue's mutex. Not for threads that run tasks.
    virtual AsyncMutex::ScopedLock Lock() = 0;

    // The number of entries.
    virtual std::uint64_t Size() = 0;
    // The drop flag; clears it. Safe beside any other operation on another thread.
    virtual bool ExitDropMode() = 0;
    // True when a message stands under the cursor.
    virtual bool HasNext() = 0;
    // The cursor to the first message of the first entry.
    virtual void Rewind() = 0;
    // The cursor past the last entry.
    virtual void SeekEnd() = 0;
    // Erases the cursor entry once every message it expects has been taken; the cursor moves to the
    // entry after it.
    virtual void ReleaseSent() = 0;
    // Erases every entry and starts counting again at `packetNumber`, which also becomes the last
    // confirmed packet number when `dropMode` is set.
    virtual void Reset(std::uint64_t packetNumber, bool dropMode) = 0;
    // Drop mode at `packetNumber` that takes it as no confirmation (the next node's word for it
    // may be of another packet): as Reset(packetNumber, true), but the last confirmed packet number
    // stays (lowered to `packetNumber` when above it), and every number above it up to the highest
    // ever given, `packetNumber` included, counts as naming two packets (AmbiguousUpTo).
    virtual void ResetUnconfirmed(std::uint64_t packetNumber) = 0;
    virtual std::uint64_t LastIncomingPacketNumber() = 0;
    virtual std::uint64_t LastConfirmedPacketNumber() = 0;
    // The highest packet number this queue has ever been given (by an entry or by Reset; a Reset to
    // a lower number does not lower it), or none while it has been given none.
    virtual std::optional<std::uint64_t> HighestPacketNumber() = 0;
    // Set by a drop-mode Reset below numbers given before it: the highest of those. Each number
    // from the Reset's up to this one may name two different packets, one given before the Reset
    // and one after it. None when no drop-mode Reset went below what was given.
    virtual std::optional<std::uint64_t> AmbiguousUpTo() = 0;
    // Opens a new entry at the back. The cursor moves to it when it stood past the last entry.
    virtual void BeginEntry(std::uint64_t firstPacketNumber, std::uint64_t lastPacketNumber,
                            std::uint32_t expectedCount, std::uint16_t messageType) = 0;
    // Adds a message to the newest entry. Returns false, changing nothing, when there is no entry
    // or the newest entry is already complete.
    virtual bool Append(Message&& message) = 0;
    // A one-message entry in front of all others, made the next message to take.
    virtual void PushFront(Message&& message) = 0;
    virtual void SetLastConfirmedPacketNumber(std::uint64_t packetNumber) = 0;
    // Called when the source side died; this queue keeps everything.
    virtual void RemoveOnDie() = 0;
    // Places the cursor for resuming after `confirmed`, of whose entry the next node is missing the
    // last `notTransferred` messages.
    virtual SeekResult Seek(std::uint64_t confirmed, std::uint32_t notTransferred) = 0;

    // The message under the cursor, taken: the cursor moves one message on. REQUIRES: HasNext().
    virtual Message Take() = 0;
    // The message under the cursor, left there; none when HasNext() is false.
    virtual std::optional<Message> Current() = 0;
    // The message taken just before the one under the cursor in the same entry, or null when the
    // cursor is at the start of an entry.
    virtual Message* PreviousInEntry() = 0;
};

// How a queue reads the stream messages it holds.
struct DaemonQueueTraits {
    // The header's type; 0xFFFF for a message without a header.
    static std::uint16_t MessageType(const Message& message);
    // Whether entries are removed when the source side dies.
    static constexpr bool kRemoveOnDie = false;
};

template <class Traits>
class TrafficQueue final : public ITrafficQueue, public IQueuedSequences {
public:
    TrafficQueue();

    AsyncMutex& Mutex() override { return mMutex; }
    AsyncMutex::ScopedLock Lock() override { return mMutex.LockBlocking(); }
    std::uint64_t Size() override { return mEntries.size(); }
    bool ExitDropMode() override;
    bool HasNext() override;
    void Rewind() override;
    void SeekEnd() override;
    void ReleaseSent() override;
    void Reset(std::uint64_t packetNumber, bool dropMode) override;
    void ResetUnconfirmed(std::uint64_t packetNumber) override;
    std::uint64_t LastIncomingPacketNumber() override { return mLastIncomingPacketNumber; }
    std::uint64_t LastConfirmedPacketNumber() override { return mLastConfirmedPacketNumber; }
    std::optional<std::uint64_t> HighestPacketNumber() override { return mMostGiven; }
    std::optional<std::uint64_t> AmbiguousUpTo() override { return mAmbiguousUpTo; }
    void BeginEntry(std::uint64_t firstPacketNumber, std::uint64_t lastPacketNumber,
                    std::uint32_t expectedCount, std::uint16_t messageType) override;
    bool Append(Message&& message) override;
    void PushFront(Message&& message) override;
    void SetLastConfirmedPacketNumber(std::uint64_t packetNumber) override {
        mLastConfirmedPacketNumber = packetNumber;
    }
    void RemoveOnDie() override;
    SeekResult Seek(std::uint64_t confirmed, std::uint32_t notTransferred) override;
    // IQueuedSequences, for the sequence validator. Like every operation here they lock nothing:
    // the forward stream calls the validator while it holds the queue's mutex.
    std::optional<IQueuedSequences::Entry> LastEntry() override;
    std::optional<IQueuedSequences::Entry> LastMicrosnapshotEntry() override;
    Message Take() override;
    std::optional<Message> Current() override { return UnderCursor().message; }
    Message* PreviousInEntry() override;

private:
    struct Entry {
        std::vector<Message> messages;
        std::uint64_t firstPacketNumber = 0;
        std::uint64_t lastPacketNumber = 0;
        std::uint32_t expectedCount = 0;
        std::uint16_t messageType = 0;
        // The highest packet number the queue had been given before this entry was begun; none when
        // it had been given none. Every packet number between it and this entry's first one never
        // reached the queue.
        std::optional<std::uint64_t> precedingPacketNumber;

        bool Complete() const { return messages.size() == expectedCount; }
    };
    using Entries = std::list<Entry>;

    // A message as Seek remembers it: the same shared message, or none.
    struct Noted {
        std::optional<Message> message;
        bool operator==(const Noted& other) const;
    };
    struct RestartCache {
        Noted before;
        Noted after;
        std::uint64_t cursorIndex = 0;
        std::uint64_t confirmed = 0;
        std::uint32_t notTransferred = 0;
        bool valid = false;
    };

    Noted UnderCursor() const;
    static IQueuedSequences::Entry InfoOf(const Entry& entry);
    void NoteNumber(std::uint64_t packetNumber);
    // Whether packets lie between `confirmed` and the next numbered packet from the cursor on that
    // reached the queue and are no longer in it.
    bool LostBetween(std::uint64_t confirmed) const;

    std::uint64_t mCursorIndex = 0;
    Entries mEntries;
    typename Entries::iterator mCursor;
    std::uint64_t mLastIncomingPacketNumber = 0;
    std::uint64_t mLastConfirmedPacketNumber = 0;
    // Where counting stands: the highest number given since the last Reset, or the Reset's number.
    std::optional<std::uint64_t> mHighestPacketNumber;
    // The highest number ever given. A drop-mode Reset starts counting again below numbers that the
    // next node may still hold; a resume at one of them is no claim of packets never given.
    std::optional<std::uint64_t> mMostGiven;
    std::optional<std::uint64_t> mAmbiguousUpTo;
    RestartCache mRestartCache;
    std::uint32_t mRestartRetryCount = 0;
    AsyncMutex mMutex;
    // Raised by Reset on the thread that owns the queue, taken by writers on their own threads.
    std::atomic<bool> mDropMode{false};
};

extern template class TrafficQueue<DaemonQueueTraits>;
using DaemonTrafficQueue = TrafficQueue<DaemonQueueTraits>;

}  // namespace vyr
