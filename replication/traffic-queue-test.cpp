/*
 * Checks how DaemonTrafficQueue numbers its entries, moves its cursor and lets sent entries go.
 * The helpers open an entry with BeginEntry and fill it with Append, giving each message an 8-byte
 * tag, so a test learns where the cursor stands by taking a message and reading its tag. SendOne
 * plays the sender, taking one message and then releasing what is finished. Queues are local to a
 * test or a table row, so no state passes between cases.
 */
#include "replication/traffic-queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "platform/little-endian.h"
#include "transport/stream-message-header.h"

namespace vyr {
namespace {

// Stands both for an empty message and for nothing to take, so no tag in these tests may have this
// value.
constexpr std::uint64_t kNone = ~0ull;

// A message of `type` whose 8-byte body holds `tag`, so that tests can tell messages apart.
Message Tagged(std::uint64_t tag, std::uint16_t type = protocol::TARGET_TAKE_TRANSACTION) {
    // The buffer holds the header and, directly after it, the 8 body bytes that bodySize
    // announces.
    auto buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize + 8);
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = 8;
    header.Write(buffer->Data());
    platform::StoreLe64(buffer->Data() + StreamMessageHeader::kSize, tag);
    return Message::FromBuffer(buffer);
}

std::uint64_t TagOf(const Message& message) {
    // An empty message has no body to load a tag from, so it is answered before BodyData is used.
    if (message.Empty()) {
        return kNone;
    }
    return platform::LoadLe64(message.BodyData());
}

// A one-message entry covering `packet`, tagged with the packet number.
void Single(ITrafficQueue& queue, std::uint64_t packet) {
    // First and last number are the same and one part is expected, so the single Append completes
    // the entry.
    queue.BeginEntry(packet, packet, 1, protocol::TARGET_TAKE_TRANSACTION);
    ASSERT_TRUE(queue.Append(Tagged(packet)));
}

// A microsnapshot entry covering first..last, expecting `expected` parts of which `present` have
// arrived; part i is tagged last * 100 + i.
void Microsnapshot(ITrafficQueue& queue, std::uint64_t first, std::uint64_t last,
                   std::uint32_t expected, std::uint32_t present) {
    // When present is below expected the entry stays open, and a test can append the remaining
    // parts later. A failed ASSERT in this helper leaves only the helper, not the test that called
    // it.
    queue.BeginEntry(first, last, expected, protocol::TARGET_TAKE_MICROSNAPSHOT);
    for (std::uint32_t i = 0; i < present; ++i) {
        ASSERT_TRUE(queue.Append(Tagged(last * 100 + i, protocol::TARGET_TAKE_MICROSNAPSHOT)));
    }
}

// What a sender does: take the message under the cursor, then let a finished entry go.
std::uint64_t SendOne(ITrafficQueue& queue) {
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(queue.HasNext());
    const Message taken = queue.Take();
    queue.ReleaseSent();
    return TagOf(taken);
}

// Each row builds a queue, calls Seek once and checks the status and the message then under the
// cursor. The first argument is the last packet number confirmed; the second is how many closing
// parts of that packet's entry are still to be sent.
TEST(TrafficQueueTest, SeekTable) {
    using Setup = std::function<void(ITrafficQueue&)>;
    struct Case {
        std::string name;
        Setup setup;
        std::uint64_t confirmed;
        std::uint32_t notTransferred;
        std::errc status;    // std::errc{} for success
        std::uint64_t next;  // tag of the next message taken after the Seek, kNone for nothing
    };
    const std::errc ok{};
    const Case cases[] = {
        {"empty queue, nothing confirmed", [](ITrafficQueue&) {}, 0, 0, std::errc::no_message,
         kNone},
        {"empty queue, a number confirmed", [](ITrafficQueue&) {}, 40, 0, std::errc::no_message,
         kNone},
        {"after Reset(100): 97 leaves packets 98 to 100 behind",
         [](ITrafficQueue& q) { q.Reset(100, false); }, 97, 0, std::errc::result_out_of_range,
         kNone},
        {"after Reset(100): 98 leaves packets 99 and 100 behind",
         [](ITrafficQueue& q) { q.Reset(100, false); }, 98, 0, std::errc::result_out_of_range,
         kNone},
        {"after Reset(100): 100 is where counting stands",
         [](ITrafficQueue& q) { q.Reset(100, false); }, 100, 0, std::errc::no_message, kNone},
        {"p + 1 is queued next",
         [](ITrafficQueue& q) {
             // Nothing has been sent, yet confirming 10 steps the cursor over it to 11.
             Single(q, 10);
             Single(q, 11);
             Single(q, 12);
         },
         10, 0, ok, 11},
        {"p + 2 queued, p + 1 sent and released: lost",
         [](ITrafficQueue& q) {
             // Two sends release 10 and 11. Confirming 10 makes 11 the next one needed, and it is
             // no longer held, so Seek fails with the cursor still on 12.
             Single(q, 10);
             Single(q, 11);
             Single(q, 12);
             SendOne(q);
             SendOne(q);
         },
         10, 0, std::errc::result_out_of_range, 12},
        {"p + 2 queued, p + 1 never reached the queue",
         [](ITrafficQueue& q) {
             // Counting is known from 9 on and only 10 was released, so the absent 11 is a skipped
             // number and not a lost packet; 12 follows directly.
             q.Reset(9, false);
             Single(q, 10);
             Single(q, 12);
             SendOne(q);
         },
         10, 0, ok, 12},
        {"p + 3 queued, p + 1 and p + 2 never reached the queue",
         [](ITrafficQueue& q) {
             // The same holds for a wider gap: 11 and 12 were never given, so 13 is next.
             q.Reset(9, false);
             Single(q, 10);
             Single(q, 13);
             SendOne(q);
         },
         10, 0, ok, 13},
        {"p + 3 first packet of a queue with no known history",
         [](ITrafficQueue& q) { Single(q, 13); }, 10, 0, std::errc::result_out_of_range, 13},
        {"p + 1 first packet of a queue with no known history",
         [](ITrafficQueue& q) { Single(q, 11); }, 10, 0, ok, 11},
        {"everything sent, the last packet confirmed",
         [](ITrafficQueue& q) {
             // The confirmed number equals the last one sent, so there is nothing left to send,
             // reported as no_message and not as a loss.
             Single(q, 10);
             Single(q, 11);
             SendOne(q);
             SendOne(q);
         },
         11, 0, std::errc::no_message, kNone},
        {"everything sent, the last packet not confirmed",
         [](ITrafficQueue& q) {
             // The same queue as in the row before, but 11 is unconfirmed and already released, so
             // it cannot be sent again.
             Single(q, 10);
             Single(q, 11);
             SendOne(q);
             SendOne(q);
         },
         10, 0, std::errc::result_out_of_range, kNone},
        {"not transferred 2 of 5",
         [](ITrafficQueue& q) {
             // The parts are tagged 2000 to 2004. With 2 of 5 not transferred the cursor goes to
             // index 5 - 2 = 3, tag 2003. The index comes from the expected total: when only 3 of
             // 5 parts have arrived, the same call succeeds with nothing to take yet.
             Microsnapshot(q, 11, 20, 5, 5);
             Single(q, 21);
         },
         20, 2, ok, 2003},
        {"not transferred 2 of 2",
         [](ITrafficQueue& q) {
             // A count that covers all the parts is refused, and the cursor stays on the first
             // part, 2000.
             Microsnapshot(q, 11, 20, 2, 2);
             Single(q, 21);
         },
         20, 2, std::errc::invalid_argument, 2000},
        {"not transferred of an entry that is not queued", [](ITrafficQueue& q) { Single(q, 21); },
         20, 1, std::errc::invalid_argument, 21},
        {"not transferred of a microsnapshot sent whole and released",
         [](ITrafficQueue& q) {
             // The third send finishes the entry and releases it, so no part remains to go back
             // to.
             Microsnapshot(q, 11, 20, 3, 3);
             SendOne(q);
             SendOne(q);
             SendOne(q);
         },
         20, 2, std::errc::invalid_argument, kNone},
        {"not transferred of a released microsnapshot, the next entry queued",
         [](ITrafficQueue& q) {
             // The refusal leaves the cursor where it was, on packet 21.
             Microsnapshot(q, 11, 20, 2, 2);
             Single(q, 21);
             SendOne(q);
             SendOne(q);
         },
         20, 1, std::errc::invalid_argument, 21},
        {"not transferred parts still to arrive",
         [](ITrafficQueue& q) { Microsnapshot(q, 11, 20, 5, 3); }, 20, 2, ok, kNone},
        {"confirmed 0 rewinds to the first entry",
         [](ITrafficQueue& q) {
             // Only one of two parts was sent, so the entry is still queued and the cursor returns
             // to its first part, 2 * 100 + 0 = 200.
             Microsnapshot(q, 1, 2, 2, 2);
             SendOne(q);
         },
         0, 0, ok, 200},
        {"confirmed 0 after packet 1 was sent and released",
         [](ITrafficQueue& q) {
             // Packet 1 would have to be sent again but was released, so the cursor stays on 2.
             Single(q, 1);
             Single(q, 2);
             SendOne(q);
         },
         0, 0, std::errc::result_out_of_range, 2},
        {"a message without a header under the cursor",
         [](ITrafficQueue& q) {
             // Confirming 10 moves the cursor onto the empty message behind it, which Seek reports
             // as invalid_argument.
             Single(q, 10);
             q.BeginEntry(0, 0, 1, protocol::INVALID_MESSAGE_ID);
             ASSERT_TRUE(q.Append(Message()));
         },
         10, 0, std::errc::invalid_argument, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonTrafficQueue queue;
        c.setup(queue);
        const auto result = queue.Seek(c.confirmed, c.notTransferred);
        // A default std::error_code belongs to the system category, while
        // make_error_code(std::errc{}) gives value 0 in the generic one. The two compare unequal,
        // so success needs its own branch.
        EXPECT_EQ(result.status,
                  c.status == ok ? std::error_code() : std::make_error_code(c.status))
            << result.status.message();
        EXPECT_TRUE(result.message.Empty());
        if (c.next == kNone) {
            // The second half serves the row whose cursor stands on an empty message; HasNext is
            // asked first so that Take is not called with nothing to take.
            EXPECT_TRUE(!queue.HasNext() || TagOf(queue.Take()) == kNone);
        } else {
            ASSERT_TRUE(queue.HasNext());
            EXPECT_EQ(TagOf(queue.Take()), c.next);
        }
    }
}

TEST(TrafficQueueTest, PositionTextNamesTheMessageUnderTheCursor) {
    DaemonTrafficQueue queue;
    EXPECT_EQ(queue.Seek(0, 0).position, "<null>");
    Single(queue, 5);
    const auto result = queue.Seek(4, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the text is left open.
    EXPECT_EQ(result.position.rfind("Message type: '4'", 0), 0u) << result.position;
}

TEST(TrafficQueueTest, RepeatedIdenticalSeeksCountRetries) {
    DaemonTrafficQueue queue;
    Single(queue, 10);
    Single(queue, 11);
    Single(queue, 12);
    EXPECT_EQ(SendOne(queue), 10u);
    // The cursor stands on 11 before the first Seek, and every Seek puts it back there.
    for (std::uint32_t expected : {0u, 1u, 2u}) {
        // The first call gives 0 although the cursor already stood on 11, so it is the repeated
        // Seek that counts, not an unchanged cursor.
        const auto result = queue.Seek(10, 0);
        EXPECT_FALSE(result.status);
        EXPECT_EQ(result.restartRetryCount, expected);
    }
    // A message taken in between changes the situation: counting starts again.
    EXPECT_EQ(SendOne(queue), 11u);
    // Taking 11 released it and moved the cursor to 12, so this Seek differs from the earlier ones
    // in both argument and place.
    EXPECT_EQ(queue.Seek(11, 0).restartRetryCount, 0u);
    // Different arguments also start again.
    EXPECT_EQ(queue.Seek(11, 0).restartRetryCount, 1u);
    EXPECT_EQ(queue.Seek(0, 0).restartRetryCount, 0u);
    // Nothing under the cursor never counts as a retry.
    DaemonTrafficQueue empty;
    EXPECT_EQ(empty.Seek(0, 0).restartRetryCount, 0u);
    EXPECT_EQ(empty.Seek(0, 0).restartRetryCount, 0u);
}

TEST(TrafficQueueTest, IncompleteEntryStaysAtTheCursorUntilItsLastPartIsSent) {
    DaemonTrafficQueue queue;
    EXPECT_FALSE(queue.HasNext());
    // Three of five parts are present, tagged 800 to 802.
    Microsnapshot(queue, 1, 8, 5, 3);
    EXPECT_EQ(queue.LastIncomingPacketNumber(), 0u);  // the microsnapshot is not complete
    Single(queue, 9);
    EXPECT_EQ(SendOne(queue), 800u);
    EXPECT_EQ(SendOne(queue), 801u);
    EXPECT_EQ(SendOne(queue), 802u);
    // Packet 9 is queued, but the cursor may not pass an entry that still lacks parts.
    EXPECT_FALSE(queue.HasNext());
    // Packet 9's entry waits behind the microsnapshot, and nothing is appended to a complete one.
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_FALSE(queue.Append(Tagged(10)));

    // The remaining parts arrive and are sent before the next entry.
    DaemonTrafficQueue fresh;
    // A second queue is needed because Append fills the newest entry: in the first queue that is
    // packet 9's, so the missing parts could no longer be added.
    Microsnapshot(fresh, 1, 8, 5, 3);
    for (int i = 0; i < 3; ++i) {
        SendOne(fresh);
    }
    // The entry has survived three sends, since it is released only after all five expected parts
    // have gone out.
    ASSERT_TRUE(fresh.Append(Tagged(803, protocol::TARGET_TAKE_MICROSNAPSHOT)));
    EXPECT_EQ(SendOne(fresh), 803u);
    ASSERT_TRUE(fresh.Append(Tagged(804, protocol::TARGET_TAKE_MICROSNAPSHOT)));
    // The fifth part completes the entry, and only now does the incoming number move from 0 to 8.
    EXPECT_EQ(fresh.LastIncomingPacketNumber(), 8u);
    Single(fresh, 9);
    EXPECT_EQ(SendOne(fresh), 804u);
    EXPECT_EQ(SendOne(fresh), 9u);
    EXPECT_EQ(fresh.Size(), 0u);
    EXPECT_FALSE(fresh.Append(Tagged(1)));  // no entry to append to
}

TEST(TrafficQueueTest, ByeOvertakesOnlyAnIncompleteEntry) {
    DaemonTrafficQueue queue;
    // The one part present is sent next, so the cursor stands in an entry that cannot go on until
    // more parts arrive.
    Microsnapshot(queue, 1, 8, 3, 1);
    EXPECT_EQ(SendOne(queue), 800u);
    queue.BeginEntry(0, 0, 1, protocol::TARGET_BYE);
    ASSERT_TRUE(queue.Append(Tagged(77, protocol::TARGET_BYE)));
    EXPECT_EQ(SendOne(queue), 77u);  // the BYE first
    // Only the BYE was released; the unfinished microsnapshot is still queued.
    EXPECT_EQ(queue.Size(), 1u);

    DaemonTrafficQueue complete;
    // Here both expected parts are present, so the BYE has to wait for 800 and 801.
    Microsnapshot(complete, 1, 8, 2, 2);
    complete.BeginEntry(0, 0, 1, protocol::TARGET_BYE);
    ASSERT_TRUE(complete.Append(Tagged(77, protocol::TARGET_BYE)));
    EXPECT_EQ(SendOne(complete), 800u);
    EXPECT_EQ(SendOne(complete), 801u);
    EXPECT_EQ(SendOne(complete), 77u);
}

TEST(TrafficQueueTest, ResetInDropModeSetsBothNumbersAndRaisesTheFlagOnce) {
    DaemonTrafficQueue queue;
    Single(queue, 10);
    queue.SetLastConfirmedPacketNumber(3);
    // Without drop mode only the incoming number moves: the confirmed number stays at 3 and the
    // flag stays down.
    queue.Reset(50, false);
    EXPECT_EQ(queue.LastIncomingPacketNumber(), 50u);
    EXPECT_EQ(queue.LastConfirmedPacketNumber(), 3u);
    EXPECT_FALSE(queue.ExitDropMode());
    // Gives the next Reset an entry to discard, so that the size of 0 below proves something.
    Single(queue, 51);
    queue.Reset(60, true);
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_FALSE(queue.HasNext());
    EXPECT_EQ(queue.LastIncomingPacketNumber(), 60u);
    EXPECT_EQ(queue.LastConfirmedPacketNumber(), 60u);
    EXPECT_EQ(queue.HighestPacketNumber(), 60u);
    // Reading the flag also clears it, so the second call answers false.
    EXPECT_TRUE(queue.ExitDropMode());
    EXPECT_FALSE(queue.ExitDropMode());
}

// Drop mode at a number the next node's word may name another packet under: counting restarts
// there, the confirmed number stays (or is lowered to it), and every number above the confirmed one
// up to the highest ever given, that one included, names two packets.
TEST(TrafficQueueTest, ResetUnconfirmedKeepsTheConfirmedNumberAndTheNumbersAmbiguous) {
    struct Case {
        std::string name;
        std::uint64_t confirmed;
        std::uint64_t at;
        std::uint64_t confirmedAfter;
        // Empty when no number can name two packets.
        std::optional<std::uint64_t> ambiguousUpTo;
    };
    // Packets 1 to 12 have been given in each row. With 3 confirmed, a restart at 8 leaves 4 to 12
    // ambiguous, and one at 40 raises the bound to 40 itself. With 9 confirmed, a restart at 6
    // lowers the confirmed number to 6 and leaves 7 to 12. With 12 confirmed there is no given
    // number above it.
    const Case cases[] = {
        {"below the highest given", 3, 8, 3, 12},
        {"at the highest given", 3, 12, 3, 12},
        {"above everything given", 3, 40, 3, 40},
        {"below the confirmed number", 9, 6, 6, 12},
        {"at the confirmed number", 12, 12, 12, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonTrafficQueue queue;
        for (std::uint64_t p = 1; p <= 12; ++p) {
            Single(queue, p);
        }
        queue.SetLastConfirmedPacketNumber(c.confirmed);
        queue.ResetUnconfirmed(c.at);
        EXPECT_EQ(queue.Size(), 0u);
        EXPECT_EQ(queue.LastIncomingPacketNumber(), c.at);
        EXPECT_EQ(queue.LastConfirmedPacketNumber(), c.confirmedAfter);
        EXPECT_EQ(queue.AmbiguousUpTo(), c.ambiguousUpTo);
        // ResetUnconfirmed raises the drop mode flag too, as Reset does with true.
        EXPECT_TRUE(queue.ExitDropMode());
    }
}

TEST(TrafficQueueTest, PushFrontInterruptsTheFirstEntry) {
    DaemonTrafficQueue queue;
    Microsnapshot(queue, 1, 8, 3, 3);
    EXPECT_EQ(SendOne(queue), 800u);
    // The cursor stands on 801 here, inside an entry that is partly sent.
    queue.PushFront(Tagged(55, protocol::TARGET_BYE));
    EXPECT_EQ(SendOne(queue), 55u);
    // Back on the interrupted entry, from its start.
    EXPECT_EQ(SendOne(queue), 800u);
    // The part already sent before the interruption goes out twice, and the entry then continues
    // in order.
    EXPECT_EQ(SendOne(queue), 801u);
}

TEST(TrafficQueueTest, SteppedOverEntriesStayUntilReset) {
    DaemonTrafficQueue queue;
    Single(queue, 10);
    Single(queue, 11);
    Single(queue, 12);
    // Confirming 11 moves the cursor past 10 and 11 without sending them.
    EXPECT_FALSE(queue.Seek(11, 0).status);
    EXPECT_EQ(SendOne(queue), 12u);
    // Sending 12 releases that entry alone; the two in front of it were never taken and remain.
    EXPECT_EQ(queue.Size(), 2u);
    // With the cursor back on the first entry, 10 and 11 can be sent after all and are then
    // released.
    queue.Rewind();
    EXPECT_EQ(SendOne(queue), 10u);
    EXPECT_EQ(SendOne(queue), 11u);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(TrafficQueueTest, TakingKeepsThePreviousMessageReachable) {
    DaemonTrafficQueue queue;
    Microsnapshot(queue, 1, 8, 3, 3);
    // The cursor is on the first part, so there is no message before it in the entry.
    EXPECT_EQ(queue.PreviousInEntry(), nullptr);
    // Take is called without ReleaseSent, as the test looks at the message while its entry is
    // still queued.
    queue.Take();
    Message* previous = queue.PreviousInEntry();
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(TagOf(*previous), 800u);
    // Past the last entry there is neither a next message nor a previous one.
    queue.SeekEnd();
    EXPECT_FALSE(queue.HasNext());
    EXPECT_EQ(queue.PreviousInEntry(), nullptr);
}

TEST(TrafficQueueTest, HighestPacketNumberFollowsEntriesAndReset) {
    DaemonTrafficQueue queue;
    EXPECT_FALSE(queue.HighestPacketNumber().has_value());
    queue.BeginEntry(0, 0, 1, protocol::TARGET_BYE);  // unnumbered: no change
    EXPECT_FALSE(queue.HighestPacketNumber().has_value());
    Microsnapshot(queue, 20, 30, 1, 1);
    // An entry numbered below 30 must not lower the highest number; the microsnapshot counted with
    // its last packet, 30.
    Single(queue, 25);
    EXPECT_EQ(queue.HighestPacketNumber(), 30u);
    EXPECT_FALSE(queue.AmbiguousUpTo().has_value());
    // Counting starts again at 7, but 8 to 30 were given all the same: the next node may hold them,
    // and from now on each of those numbers may name two packets.
    queue.Reset(7, true);
    EXPECT_EQ(queue.HighestPacketNumber(), 30u);
    EXPECT_EQ(queue.AmbiguousUpTo(), 30u);
    Single(queue, 8);
    EXPECT_EQ(queue.HighestPacketNumber(), 30u);
    Single(queue, 31);
    // 31 is new, so it raises the highest number, but it has been given once only and the
    // ambiguous range still ends at 30.
    EXPECT_EQ(queue.HighestPacketNumber(), 31u);
    EXPECT_EQ(queue.AmbiguousUpTo(), 30u);
    // A reset that is not drop mode restarts no counting: the range stays.
    queue.Reset(20, false);
    EXPECT_EQ(queue.AmbiguousUpTo(), 30u);
    // Drop mode again below what was given widens it to the highest number ever given.
    queue.Reset(10, true);
    EXPECT_EQ(queue.AmbiguousUpTo(), 31u);
    // A reset counts as giving its number, so the highest becomes 40 with no entry queued.
    queue.Reset(40, false);
    EXPECT_EQ(queue.HighestPacketNumber(), 40u);
    // Drop mode at or above everything given leaves no number with two meanings.
    queue.Reset(40, true);
    EXPECT_FALSE(queue.AmbiguousUpTo().has_value());

    DaemonTrafficQueue fresh;
    // On a new queue, too, the reset number becomes the highest given, so drop mode at the same 5
    // leaves nothing ambiguous.
    fresh.Reset(5, false);
    EXPECT_EQ(fresh.HighestPacketNumber(), 5u);
    fresh.Reset(5, true);
    EXPECT_FALSE(fresh.AmbiguousUpTo().has_value());
}

TEST(TrafficQueueTest, NewestEntriesAreVisibleToTheValidator) {
    DaemonTrafficQueue queue;
    EXPECT_FALSE(queue.LastEntry().has_value());
    EXPECT_FALSE(queue.LastMicrosnapshotEntry().has_value());
    // Two of three parts, so held and expected differ in the checks below.
    Microsnapshot(queue, 1, 8, 3, 2);
    Single(queue, 9);
    const auto last = queue.LastEntry();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->held, 1u);
    EXPECT_EQ(TagOf(last->newest), 9u);
    // The search looks past packet 9's newer entry to the last microsnapshot.
    const auto microsnapshot = queue.LastMicrosnapshotEntry();
    ASSERT_TRUE(microsnapshot.has_value());
    EXPECT_EQ(microsnapshot->expected, 3u);
    EXPECT_EQ(microsnapshot->held, 2u);
    EXPECT_EQ(TagOf(microsnapshot->newest), 801u);
    // An entry is visible as soon as it is begun: before the first Append it holds 0 messages and
    // its newest one is empty.
    queue.BeginEntry(0, 0, 1, protocol::TARGET_BYE);
    EXPECT_EQ(queue.LastEntry()->held, 0u);
    EXPECT_TRUE(queue.LastEntry()->newest.Empty());
}

TEST(TrafficQueueTest, LockExcludesOtherHolders) {
    DaemonTrafficQueue queue;
    {
        auto lock = queue.Lock();
        EXPECT_TRUE(lock.OwnsLock());
        // Even the thread that holds the lock is refused, so code under the lock must not try to
        // take it again.
        EXPECT_FALSE(queue.Mutex().TryLock());
    }
    EXPECT_TRUE(queue.Mutex().TryLock());
    // The successful TryLock above left the mutex held with no guard object, so it is released by
    // hand.
    queue.Mutex().Unlock();
}

}  // namespace
}  // namespace vyr
