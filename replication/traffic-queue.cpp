/*
 * Keeps messages in a list of entries and walks them with a cursor made of a list iterator and an
 * index into that entry's messages. BeginEntry opens an entry, Append fills the newest one, Take
 * hands out the message under the cursor and ReleaseSent erases the entry once its expected count
 * has been taken. ReleaseSent has to follow the last Take of an entry, because Take does not step
 * to the next one. Packet numbers are noted as entries begin and on resets, and Seek compares them
 * with the confirmed number to detect lost packets.
 */
#include "replication/traffic-queue.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "transport/message-text.h"

namespace vyr {

std::uint16_t DaemonQueueTraits::MessageType(const Message& message) {
    return MessageHeader::Type(message);
}

template <class Traits>
bool TrafficQueue<Traits>::Noted::operator==(const Noted& other) const {
    if (!message || !other.message) {
        return !message && !other.message;
    }
    // The same shared message, not merely equal bytes.
    return &message->GetViews() == &other.message->GetViews();
}

// mEntries is declared before mCursor in the class, so the list already exists when the cursor is
// taken from it.
template <class Traits>
TrafficQueue<Traits>::TrafficQueue() : mCursor(mEntries.end()) {
}

template <class Traits>
bool TrafficQueue<Traits>::ExitDropMode() {
    // Reads and clears in one atomic step, so a flag raised once is reported to one caller.
    return mDropMode.exchange(false);
}

template <class Traits>
bool TrafficQueue<Traits>::HasNext() {
    return mCursor != mEntries.end() && mCursorIndex < mCursor->messages.size();
}

template <class Traits>
void TrafficQueue<Traits>::Rewind() {
    mCursor = mEntries.begin();
    mCursorIndex = 0;
}

template <class Traits>
void TrafficQueue<Traits>::SeekEnd() {
    mCursor = mEntries.end();
    mCursorIndex = 0;
}

template <class Traits>
void TrafficQueue<Traits>::ReleaseSent() {
    // Compares with the expected count, not with what has arrived: with 2 of 3 parts here and
    // taken, the index is 2 and the entry stays for the third.
    if (mCursor != mEntries.end() && mCursorIndex == mCursor->expectedCount) {
        mCursor = mEntries.erase(mCursor);
        mCursorIndex = 0;
    }
}

template <class Traits>
void TrafficQueue<Traits>::Reset(std::uint64_t packetNumber, bool dropMode) {
    mLastIncomingPacketNumber = packetNumber;
    mHighestPacketNumber = packetNumber;
    mDropMode.store(dropMode);
    if (dropMode) {
        mLastConfirmedPacketNumber = packetNumber;
        // With 50 as the highest number given, a drop-mode reset to 30 marks numbers up to 50 as
        // ambiguous, and mMostGiven stays 50.
        if (mMostGiven && *mMostGiven > packetNumber) {
            mAmbiguousUpTo = mMostGiven;
        } else {
            mAmbiguousUpTo.reset();
        }
    }
    mMostGiven = std::max(mMostGiven.value_or(0), packetNumber);
    mRestartCache = RestartCache();
    mRestartRetryCount = 0;
    mEntries.clear();
    // Clearing the list invalidates a cursor that stood on an entry, so it has to be set again
    // here.
    SeekEnd();
}

template <class Traits>
void TrafficQueue<Traits>::ResetUnconfirmed(std::uint64_t packetNumber) {
    // Worked out before Reset, which overwrites the last confirmed number with `packetNumber`.
    const std::uint64_t confirmed = std::min(mLastConfirmedPacketNumber, packetNumber);
    Reset(packetNumber, true);
    mLastConfirmedPacketNumber = confirmed;
    // Numbers up to `packetNumber` are never given again, but the next node may hold a packet
    // under any of them that the source is sending again under a higher one: none of them is
    // ever confirmed by an announcement.
    if (packetNumber > confirmed) {
        // With 10 confirmed, 15 the highest given and a reset to 20, Reset leaves no ambiguous
        // range and this sets it to 20; had 25 been given, it would stay 25.
        mAmbiguousUpTo = std::max(mAmbiguousUpTo.value_or(0), packetNumber);
    }
}

template <class Traits>
void TrafficQueue<Traits>::NoteNumber(std::uint64_t packetNumber) {
    if (!mHighestPacketNumber || *mHighestPacketNumber < packetNumber) {
        mHighestPacketNumber = packetNumber;
    }
    mMostGiven = std::max(mMostGiven.value_or(0), packetNumber);
}

template <class Traits>
void TrafficQueue<Traits>::BeginEntry(std::uint64_t firstPacketNumber,
                                      std::uint64_t lastPacketNumber, std::uint32_t expectedCount,
                                      std::uint16_t messageType) {
    Entry entry;
    // Room for the whole entry up front, but never more than a sane microsnapshot needs: the count
    // comes from the message.
    constexpr std::uint32_t kMostReserved = 1024;
    entry.messages.reserve(std::min(expectedCount, kMostReserved));
    entry.firstPacketNumber = firstPacketNumber;
    entry.lastPacketNumber = lastPacketNumber;
    entry.expectedCount = expectedCount;
    entry.messageType = messageType;
    // Must be read before NoteNumber below counts this entry's own numbers, or LostBetween would
    // take the entry itself for packets that came before it.
    entry.precedingPacketNumber = mHighestPacketNumber;
    const bool atEnd = mCursor == mEntries.end();
    mEntries.push_back(std::move(entry));
    // An entry with both numbers zero is unnumbered and leaves the counting untouched.
    if (firstPacketNumber != 0 || lastPacketNumber != 0) {
        NoteNumber(std::max(firstPacketNumber, lastPacketNumber));
    }
    // A cursor at the end of the list is still at the end after the push, so it has to be moved
    // onto the new entry explicitly.
    if (atEnd) {
        mCursor = std::prev(mEntries.end());
        mCursorIndex = 0;
    }
}

template <class Traits>
bool TrafficQueue<Traits>::Append(Message&& message) {
    if (mEntries.empty() || mEntries.back().Complete()) {
        return false;
    }
    const auto last = std::prev(mEntries.end());
    // Read before the message is moved into the entry.
    const std::uint16_t type = Traits::MessageType(message);
    last->messages.push_back(std::move(message));
    // The incoming number advances when the last expected part arrives, so a half-received entry
    // does not count as received.
    if (last->lastPacketNumber != 0 && last->Complete()) {
        mLastIncomingPacketNumber = last->lastPacketNumber;
    }
    if (type == protocol::TARGET_BYE && last != mEntries.begin()) {
        const auto before = std::prev(last);
        if (!before->Complete()) {
            // A BYE never waits behind a microsnapshot whose parts have not all arrived.
            std::swap(*before, *last);
            // The swap exchanges contents, not list nodes, so `before` now holds the BYE and
            // becomes the next to send. The unfinished entry is at the back again, where Append
            // can go on filling it.
            if (mCursor == before || mCursor == last) {
                mCursor = before;
                mCursorIndex = 0;
            }
        }
    }
    return true;
}

template <class Traits>
void TrafficQueue<Traits>::PushFront(Message&& message) {
    Entry entry;
    entry.messageType = Traits::MessageType(message);
    entry.expectedCount = 1;
    entry.precedingPacketNumber = std::nullopt;
    entry.messages.push_back(std::move(message));
    mEntries.push_front(std::move(entry));
    // The old position is not kept: an entry that was partly taken starts again from its first
    // message.
    mCursor = mEntries.begin();
    mCursorIndex = 0;
}

template <class Traits>
void TrafficQueue<Traits>::RemoveOnDie() {
    if constexpr (Traits::kRemoveOnDie) {
        Reset(mLastIncomingPacketNumber, false);
    }
}

template <class Traits>
IQueuedSequences::Entry TrafficQueue<Traits>::InfoOf(const Entry& entry) {
    IQueuedSequences::Entry info;
    info.held = entry.messages.size();
    info.expected = entry.expectedCount;
    if (!entry.messages.empty()) {
        info.newest = entry.messages.back();
    }
    return info;
}

template <class Traits>
std::optional<IQueuedSequences::Entry> TrafficQueue<Traits>::LastEntry() {
    if (mEntries.empty()) {
        return std::nullopt;
    }
    return InfoOf(mEntries.back());
}

template <class Traits>
std::optional<IQueuedSequences::Entry> TrafficQueue<Traits>::LastMicrosnapshotEntry() {
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it) {
        if (it->messageType == protocol::TARGET_TAKE_MICROSNAPSHOT) {
            return InfoOf(*it);
        }
    }
    return std::nullopt;
}

template <class Traits>
Message TrafficQueue<Traits>::Take() {
    // The message is copied and stays in its entry until ReleaseSent, which is what lets
    // PreviousInEntry point at it.
    return mCursor->messages[mCursorIndex++];
}

template <class Traits>
Message* TrafficQueue<Traits>::PreviousInEntry() {
    // The index can lie beyond the parts that have arrived: when Seek resumes an entry expecting 5
    // with 1 not transferred, it sets 4, even if just 2 are held.
    if (mCursor == mEntries.end() || mCursorIndex == 0 || mCursorIndex > mCursor->messages.size()) {
        return nullptr;
    }
    return &mCursor->messages[mCursorIndex - 1];
}

template <class Traits>
typename TrafficQueue<Traits>::Noted TrafficQueue<Traits>::UnderCursor() const {
    if (mCursor == mEntries.end() || mCursorIndex >= mCursor->messages.size()) {
        return {};
    }
    return {mCursor->messages[mCursorIndex]};
}

template <class Traits>
bool TrafficQueue<Traits>::LostBetween(std::uint64_t confirmed) const {
    const typename Entries::const_iterator from = mCursor;
    const auto numbered =
        std::find_if(from, mEntries.cend(), [](const Entry& e) { return e.lastPacketNumber != 0; });
    if (numbered == mEntries.cend()) {
        // Nothing numbered is left to send: every packet the queue was given beyond `confirmed`
        // has been sent and released, and the next node does not hold it.
        return mHighestPacketNumber && *mHighestPacketNumber > confirmed;
    }
    const std::uint64_t bound = std::min(numbered->firstPacketNumber, numbered->lastPacketNumber);
    // The comparison with `confirmed` comes before the subtraction, which would wrap around for a
    // smaller bound. With 5 confirmed and a bound of 6 there is no gap.
    if (bound == 0 || bound <= confirmed || bound - confirmed == 1) {
        return false;
    }
    // Packets confirmed + 1 to bound - 1 are missing at the next node. That is harmless only when
    // none of them ever reached this queue, which is known only when the queue knew where counting
    // stood before the entry began.
    return !numbered->precedingPacketNumber || *numbered->precedingPacketNumber > confirmed;
}

template <class Traits>
typename ITrafficQueue::SeekResult TrafficQueue<Traits>::Seek(std::uint64_t confirmed,
                                                              std::uint32_t notTransferred) {
    const Noted before = UnderCursor();
    std::error_code status;
    if (confirmed != 0) {
        auto match = mEntries.end();
        // Searches from the back, so the newest entry ending in `confirmed` wins when several do.
        for (auto it = mEntries.end(); it != mEntries.begin();) {
            --it;
            if (it->lastPacketNumber == confirmed) {
                match = it;
                break;
            }
        }
        mCursor = match == mEntries.end() ? mEntries.begin() : std::next(match);
        mCursorIndex = 0;
        if (notTransferred != 0) {
            // Steps back over the neighbouring entries that end in the same number, to the first
            // of them.
            while (mCursor != mEntries.begin() &&
                   std::prev(mCursor)->lastPacketNumber == confirmed) {
                --mCursor;
            }
            if (mCursor != mEntries.end()) {
                if (mCursor->lastPacketNumber == confirmed &&
                    mCursor->expectedCount >= notTransferred) {
                    // An entry of 5 messages with 2 not transferred resumes at index 3. Index 0 is
                    // refused below, so a count equal to the whole entry is an error too.
                    mCursorIndex = mCursor->expectedCount - notTransferred;
                }
                if (mCursorIndex == 0) {
                    status = std::make_error_code(std::errc::invalid_argument);
                }
            } else {
                // The entry with the missing parts was sent whole and released: its parts can
                // no longer be sent again, so the resume must not pass for an empty queue.
                status = std::make_error_code(std::errc::invalid_argument);
            }
        }
    } else {
        Rewind();
    }

    const Noted after = UnderCursor();
    const RestartCache now{before, after, mCursorIndex, confirmed, notTransferred, true};
    // `before` is compared too, so a Seek that moves the cursor from A to B is followed by one
    // from B to B that still counts 0; the third in a row gives 1.
    if (after.message && mRestartCache.valid && mRestartCache.before == now.before &&
        mRestartCache.after == now.after && mRestartCache.cursorIndex == now.cursorIndex &&
        mRestartCache.confirmed == now.confirmed &&
        mRestartCache.notTransferred == now.notTransferred) {
        ++mRestartRetryCount;
    } else {
        mRestartCache = now;
        mRestartRetryCount = 0;
    }

    // Lost packets override an invalid_argument found above.
    if (LostBetween(confirmed)) {
        status = std::make_error_code(std::errc::result_out_of_range);
    } else if (!after.message) {
        // An entry whose remaining parts are still to arrive is a place to wait, not an end.
        const bool awaited = mCursor != mEntries.end() && mCursorIndex < mCursor->expectedCount;
        if (!awaited && !status) {
            status = std::make_error_code(std::errc::no_message);
        }
    } else if (after.message->Empty()) {
        status = std::make_error_code(std::errc::invalid_argument);
    }

    SeekResult result;
    result.status = status;
    std::ostringstream text;
    if (after.message) {
        WriteMessage(text, *after.message);
    }
    result.position = text.str().empty() ? std::string("<null>") : text.str();
    result.restartRetryCount = mRestartRetryCount;
    return result;
}

// The member definitions live in this file, and the header declares this instantiation extern, so
// a queue with other traits needs its own line here.
template class TrafficQueue<DaemonQueueTraits>;

}  // namespace vyr
