/*
 * Drives a disk's volume multiplexer with scripted events and compares the actions it queues,
 * written out as text, and selected log lines with what is expected. The first tests pass tables
 * of cases to RunCases, which gives each case a new Harness, replays the set-up and compares just
 * the actions after the "--" mark. The later tests call the multiplexer directly where a trace
 * cannot show the point, such as shared buffers, saved state, quota totals or rejected messages.
 * Disk packet numbers run on through a whole case, so adding or removing a set-up event can shift
 * the numbers expected after it.
 */
#include "guest/volume/volume-multiplexer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"

#include "guest/volume/multiplexer-harness.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using trace::Harness;
using trace::kMiB;
using trace::ThreeVolumes;
using trace::VolumeSetup;
using Lines = std::vector<std::string>;

// A logged line has to match in level and in full text, so a change to a message's wording or to a
// count inside it fails the case.
struct LogLine {
    int level;
    std::string text;
};

// Packet events name the volume by index, then the volume's own packet number and state: "tx 0 2
// dirty 0 4096 1024" is packet 2 of volume 0, dirty, writing 4096 bytes at volume offset 0 with
// 1024 bytes of quota. Sync and interval events end with their tag. The events "start", "confirm",
// "hashes" and "blocks" come from the target and speak in disk packets, disk offsets and disk
// blocks.
struct TraceCase {
    const char* name;
    std::vector<VolumeSetup> volumes;
    Lines events;  // set-up events first, then "--", then the events whose actions are expected
    // An exception appears as a "throws: " line and the remaining events still run, so a case can
    // show that a refused call left the state usable. The "-> n" after a window action is the
    // quota it gave back; it is absent when nothing came back.
    Lines expected;
    std::vector<LogLine> logs = {};  // lines that must have been logged, exactly once each
};

// The three volumes connected and the target started at 0, the initial marker already sent.
Lines SendingDirty() {
    // The marker is the first packet after the start, and it makes the multiplexer send the disk's
    // initial marker as disk packet 1. Cases built on this expect their own first disk packet to
    // be 2.
    return {"connect 0", "connect 1", "connect 2", "start 0", "marker 0 1 dirty"};
}

// As SendingDirty, then every volume clean: disk packets 1 (initial marker) and 2 (the disk turned
// clean) are sent.
Lines SendingClean() {
    // The disk is clean once its last volume is: the first marker sends disk packet 1 while the
    // disk is still dirty, the second takes no disk packet, and the third sends disk packet 2.
    // Cases built on this go on at 3.
    return {"connect 0",        "connect 1",        "connect 2", "start 0",
            "marker 0 1 clean", "marker 1 1 clean", "marker 2 1 clean"};
}

Lines Join(Lines first, const Lines& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const char* const kShort = "short-term restore point";

// Each case runs against its own harness, so packet numbers, connections and the current sync tag
// start afresh. Mismatches are EXPECT failures, which let the rest of the table run, and
// SCOPED_TRACE adds the case's name to them.
void RunCases(const std::vector<TraceCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The captured log outlives a case, so it is emptied before the harness is built;
        // otherwise a line left by an earlier case could push a count above one. Lines logged
        // during construction and set-up still count.
        testing::ClearLog();
        Harness harness(c.volumes);
        EXPECT_EQ(harness.Run(c.events), c.expected);
        for (const auto& line : c.logs) {
            // Counting instead of searching catches a message logged twice as well as one that is
            // missing.
            int found = 0;
            for (const auto& logged : testing::CapturedLog().Lines()) {
                found += logged.level == line.level && logged.text == line.text ? 1 : 0;
            }
            EXPECT_EQ(found, 1) << line.text;
        }
    }
}

// Checks how the target's start point becomes one start point per volume. A volume restarts after
// its recorded packet if the disk packet recorded with it lies at or below the target's number,
// and from 0 otherwise: with A at 70/7 and B at 120/12, start 100 gives A 7 and B 0.
TEST(VolumeMultiplexerTrace, NumberingAndStartSending) {
    // The last two numbers are a saved disk packet and the volume's own packet recorded with it.
    // The greatest disk packet, 120, is where numbering resumes, so the next one sent is 121.
    const std::vector<VolumeSetup> saved = {{"A", 1 * kMiB, 4 * kMiB, 70, 7},
                                            {"B", 8 * kMiB, 8 * kMiB, 120, 12}};
    // In the first case the clean write goes out as 121 before its state is counted, and the
    // initial marker follows as 122, still dirty because B is not clean. With start 150 after 120
    // sent, both volumes restart from 0 while numbering goes on from the target's number: marker
    // 151, write 152. In the last case the rollback includes packet 2 itself and returns 4096 +
    // 1024 + 512 = 5632, although volume 0 resumes after its packet 2.
    RunCases({
        {"numbering continues after the greatest saved packet",
         saved,
         {"connect 0", "connect 1", "--", "start 120", "tx 0 8 clean 0x2000 4096"},
         {"RollbackWindow(120)", "StartSending(0, 7)", "StartSending(1, 12)",
          "TakeTransaction(121, DIRTY_TRAFFIC, 0x102000, 4096)", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetMarker(122, DIRTY_TRAFFIC)"},
         {{3, "[disk] [VolumeMultiplexer] Sending initial traffic marker: DIRTY_TRAFFIC"},
          {3, "[disk] [VolumeMultiplexer] [A] Clean state changed: DIRTY_TRAFFIC -> CLEAN_TRAFFIC "
              "(1/2 clean)"}}},
        {"numbering continues after the greatest saved packet whichever volume holds it",
         {{"A", 1 * kMiB, 4 * kMiB, 120, 12}, {"B", 8 * kMiB, 8 * kMiB, 70, 7}},
         {"connect 0", "connect 1", "--", "start 120"},
         {"RollbackWindow(120)", "StartSending(0, 12)", "StartSending(1, 7)"}},
        {"packets read before the first start-sending record no packet numbers",
         saved,
         {"connect 0", "connect 1", "interval 1 50 clean 4", "--", "start 120"},
         {"RollbackWindow(120)", "StartSending(0, 7)", "StartSending(1, 12)"}},
        {"a start below the saved numbers restarts each volume from what it releases",
         saved,
         {"connect 0", "connect 1", "--", "start 100"},
         {"RollbackWindow(100)", "StartSending(0, 7)", "StartSending(1, 0)"}},
        {"a start beyond what was sent is a gap: everything restarts from 0",
         saved,
         {"connect 0", "connect 1", "--", "start 150", "tx 1 1 dirty 0 512"},
         {"RollbackWindow(0)", "StartSending(0, 0)", "StartSending(1, 0)", "SetMarker(151, DIRTY_TRAFFIC)",
          "TakeTransaction(152, DIRTY_TRAFFIC, 0x800000, 512)"},
         {{3, "[disk] [VolumeMultiplexer] Packet number gap detected: sent: 120, confirmed: 150"}}},
        {"only connected volumes are told to start",
         saved,
         {"connect 1", "--", "start 120", "connect 0"},
         {"RollbackWindow(120)", "StartSending(1, 12)", "StartSending(0, 7)"},
         {{3, "[disk] [VolumeMultiplexer] [A] Connected (2/2 connected); mapping state: 0"}}},
        {"a restart rolls back the window from the start point",
         ThreeVolumes(),
         Join(SendingDirty(), {"--", "tx 0 2 dirty 0 4096 4096", "tx 1 2 dirty 0 4096 1024",
                               "tx 2 2 dirty 0 4096 512", "start 2"}),
         {"TakeTransaction(2, DIRTY_TRAFFIC, 0x100000, 4096, quota 4096)",
          "TakeTransaction(3, DIRTY_TRAFFIC, 0x800000, 4096, quota 1024)",
          "TakeTransaction(4, DIRTY_TRAFFIC, 0x1400000, 4096, quota 512)", "EndDigestSession(0)",
          "EndDigestSession(1)", "EndDigestSession(2)", "RollbackWindow(2) -> 5632",
          "StartSending(0, 2)", "StartSending(1, 0)", "StartSending(2, 0)"}},
    });
}

// Checks that a confirmation in disk numbers releases the window first and then reaches each
// connected volume as a number of its own. A volume without progress hears nothing: in the first
// case volume 1 is told 2 at confirm 4 and nothing at confirm 5. A number beyond the last one sent
// is refused whole, while a valid one that comes before sending has started releases the window
// alone.
TEST(VolumeMultiplexerTrace, Confirmations) {
    const std::vector<VolumeSetup> two = {{"A", 1 * kMiB, 4 * kMiB}, {"B", 8 * kMiB, 8 * kMiB}};
    // The two markers lead to disk packets 1 and 2, the second when both volumes are clean, so the
    // first write of a case is disk packet 3 but volume packet 2.
    const Lines twoClean = {"connect 0", "connect 1", "start 0", "marker 0 1 clean", "marker 1 1 clean"};
    // The interval marker takes no disk packet here, yet its number is recorded: volume packet 3
    // comes after disk packet 4, so confirm 4 releases volume 0 up to 3. In the second case
    // confirm 3 covers volume 0's packet 2 but releases nothing of it until confirm 4; a late
    // release keeps data longer, whereas an early one would let the driver forget data the target
    // lacks. When a volume's numbers go back from 2 to 1, the lower number is confirmed as well,
    // so these confirmations can decrease.
    RunCases({
        {"each volume is confirmed in its own numbers at its recorded pairs",
         two,
         Join(twoClean, {"--", "tx 0 2 clean 0 512", "tx 1 2 clean 0 512", "interval 0 3 clean 0",
                         "tx 0 4 clean 0x200 512", "confirm 4", "confirm 5"}),
         {"TakeTransaction(3, CLEAN_TRAFFIC, 0x100000, 512)",
          "TakeTransaction(4, CLEAN_TRAFFIC, 0x800000, 512)",
          "TakeTransaction(5, CLEAN_TRAFFIC, 0x100200, 512)", "ConfirmWindow(4)",
          "ConfirmDelivery(0, 3)", "ConfirmDelivery(1, 2)", "ConfirmWindow(5)",
          "ConfirmDelivery(0, 4)"}},
        {"a confirmation behind a volume's newest packet releases none of its later packets",
         two,
         Join(twoClean, {"--", "tx 0 2 clean 0 512", "tx 0 3 clean 0x200 512", "confirm 3",
                         "confirm 4"}),
         {"TakeTransaction(3, CLEAN_TRAFFIC, 0x100000, 512)",
          "TakeTransaction(4, CLEAN_TRAFFIC, 0x100200, 512)", "ConfirmWindow(3)",
          "ConfirmDelivery(1, 1)", "ConfirmWindow(4)", "ConfirmDelivery(0, 3)"}},
        {"a disconnected volume is not confirmed and restarts from what was confirmed",
         two,
         Join(twoClean, {"--", "tx 0 2 clean 0 512", "disconnect 0", "confirm 3", "connect 0"}),
         {"TakeTransaction(3, CLEAN_TRAFFIC, 0x100000, 512)", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetMarker(4, DIRTY_TRAFFIC)", "Connect(0)", "ConfirmWindow(3)", "ConfirmDelivery(1, 1)",
          "StartSending(0, 2)"}},
        {"a volume whose packet numbers go back is confirmed afresh",
         two,
         Join(twoClean, {"--", "tx 0 2 clean 0 512", "confirm 3", "tx 0 1 clean 0 512", "confirm 4"}),
         {"TakeTransaction(3, CLEAN_TRAFFIC, 0x100000, 512)", "ConfirmWindow(3)",
          "ConfirmDelivery(0, 2)", "ConfirmDelivery(1, 1)",
          "TakeTransaction(4, CLEAN_TRAFFIC, 0x100000, 512)", "ConfirmWindow(4)",
          "ConfirmDelivery(0, 1)"}},
        {"a confirmation beyond the last packet sent is refused",
         two,
         Join(twoClean, {"--", "confirm 3", "confirm 2"}),
         {"ConfirmWindow(2)", "ConfirmDelivery(0, 1)", "ConfirmDelivery(1, 1)"},
         {{2, "[disk] [VolumeMultiplexer] Refusing delivery confirm for 3: the last packet sent is 2"}}},
        {"a confirmation while not sending still releases the window",
         {{"A", 1 * kMiB, 4 * kMiB, 70, 7}},
         {"connect 0", "--", "confirm 60", "confirm 71"},
         {"ConfirmWindow(60)"},
         {{2, "[disk] [VolumeMultiplexer] Ignoring delivery confirm for 60: not sending"},
          {2, "[disk] [VolumeMultiplexer] Refusing delivery confirm for 71: the last packet sent is 70"}}},
        {"quota comes back when the target confirms its packet",
         two,
         Join(twoClean, {"--", "tx 0 2 clean 0 4096 4096", "zero 1 2 clean 0 8192 100", "confirm 3",
                         "confirm 4"}),
         {"TakeTransaction(3, CLEAN_TRAFFIC, 0x100000, 4096, quota 4096)",
          "TakeTransaction(4, CLEAN_TRAFFIC, 0x800000, zero 8192, quota 100)",
          "ConfirmWindow(3) -> 4096", "ConfirmDelivery(0, 2)", "ConfirmWindow(4) -> 100",
          "ConfirmDelivery(1, 2)"}},
    });
}

// Checks what a change of a volume's state sends to the target. Such a change brings
// SetTrafficType with the disk's type even when that type stays the same, while a marker packet is
// spent on the first update and then on changes of the disk's type. Disconnecting 0 and then 1 on
// a clean disk therefore gives two SetTrafficType calls but a single marker, packet 3.
TEST(VolumeMultiplexerTrace, ConnectionsAndCleanState) {
    // In the reconnection case volume 0 resumes after its confirmed packet 2 under the same
    // session, but from 0 under session T, whose numbering has nothing to do with the old one. The
    // second disconnection finds the volume already dirty, so it queues just Connect(0).
    const std::vector<VolumeSetup> two = {{"A", 1 * kMiB, 4 * kMiB}, {"B", 8 * kMiB, 8 * kMiB}};
    // Before the first start, writes are dropped and digests, maps and restore points are turned
    // away, but the clean state is still tracked, hence the SetTrafficType there. Turning the disk
    // clean takes all three volumes, turning it dirty takes one. In the fifth case the dirty write
    // sends marker 3 ahead of its own packet 4, so the target learns of the new state before the
    // data it applies to. The skipped interval marker still makes volume 1 clean, since the state
    // is taken from the packet whatever its tag.
    RunCases({
        {"connecting a connected volume and disconnecting a disconnected one throw",
         ThreeVolumes(),
         {"connect 0", "--", "connect 0", "disconnect 1"},
         {"throws: Unable to connect volume A: operation not allowed in current state.",
          "throws: Unable to disconnect volume B: operation not allowed in current state."}},
        {"a reconnection keeps the numbers of its session and rewinds for another",
         two,
         {"connect 0", "connect 1", "start 0", "marker 0 1 clean", "marker 1 1 clean",
          "tx 0 2 clean 0 512", "confirm 3", "disconnect 0", "--", "connect 0", "disconnect 0",
          "connect 0 T"},
         {"StartSending(0, 2)", "Connect(0)", "StartSending(0, 0)"},
         {{3, "[disk] [VolumeMultiplexer] [A] Session id changed from 'S' to 'T'; resetting state"}}},
        {"before the first start-sending nothing goes to the target",
         ThreeVolumes(),
         {"connect 0", "connect 1", "connect 2", "--", "tx 0 1 dirty 0 4096 4096",
          "tx 0 2 clean 0 4096", "calc 0 0x0", "hashes 2 0x100000:1", "blocks 8 ff",
          "prepare 1 short", "confirm 0"},
         {"SetTrafficType(DIRTY_TRAFFIC)", "RestorePointPrepareFailed(1, short-term restore point)",
          "ConfirmWindow(0)"},
         {{2, "[disk] [VolumeMultiplexer] Ignoring 1 digests: not sending"},
          {2, "[disk] [VolumeMultiplexer] Ignoring allocated blocks map: not sending"},
          {4, "[disk] [VolumeMultiplexer] Rejecting restore point creation: target not ready, "
              "restore point: short-term restore point"}}},
        {"a hash request before sending marks no volume as calculating",
         ThreeVolumes(),
         {"connect 0", "calc 0 0x0", "start 0", "--", "hashes 2 0x100000:1", "calcoff 0"},
         {}},
        {"the first clean-state update sends a marker, later only disk-wide changes do",
         ThreeVolumes(),
         {"connect 0", "connect 1", "connect 2", "start 0", "--", "marker 0 1 dirty",
          "marker 1 1 clean", "marker 0 2 clean", "marker 2 1 clean", "tx 1 2 dirty 0 512",
          "item 1 3 dirty"},
         {"SetMarker(1, DIRTY_TRAFFIC)", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetTrafficType(DIRTY_TRAFFIC)", "SetTrafficType(CLEAN_TRAFFIC)",
          "SetMarker(2, CLEAN_TRAFFIC)", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetMarker(3, DIRTY_TRAFFIC)", "TakeTransaction(4, DIRTY_TRAFFIC, 0x800000, 512)"},
         {{3, "[disk] [VolumeMultiplexer] [C] Clean state changed: DIRTY_TRAFFIC -> CLEAN_TRAFFIC "
              "(3/3 clean)"}}},
        {"a disconnection makes the volume dirty and asks for a reconnection",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "disconnect 0", "disconnect 1"}),
         {"SetTrafficType(DIRTY_TRAFFIC)", "SetMarker(3, DIRTY_TRAFFIC)", "Connect(0)",
          "SetTrafficType(DIRTY_TRAFFIC)", "Connect(1)"}},
        {"interval markers with another tag than the expected one are skipped but still clean",
         ThreeVolumes(),
         Join(SendingDirty(), {"--", "interval 1 1 clean 4"}),
         {"SetTrafficType(DIRTY_TRAFFIC)"},
         {{3, "[disk] [VolumeMultiplexer] [B] Skipped interval arrival: tag is 4, expected: 0"}}},
    });
}

// Checks the translation between volume and disk offsets in both directions and the cutting of the
// target's block map into one map per volume. The target's calculation is shared by the volumes:
// "calcoff 0" queues nothing while volume 1 is still calculating, and StopCalcHashes follows when
// the last one stops or turns clean.
TEST(VolumeMultiplexerTrace, HashesDigestsAndAllocatedBlocks) {
    // B starts at block 10, and its 89 MiB and one byte reach into block 99, so it spans 90
    // blocks. In the map, byte 1 is 04 (bit 10) and byte 12 is 08 (bit 99), which are B's first
    // and last blocks.
    const std::string b90 = "1" + std::string(88, '0') + "1";
    // Of the seven digests, 0x0, 0x600000 and 0x1600000 lie in no volume and make up the 3 in the
    // log; 0x1400000 belongs to volume 2, which asked for nothing, and is dropped without being
    // counted. 0xffffff is the last byte of B and becomes 0x7fffff. With a map of 99 blocks,
    // volume 0's part is queued before the check of volume 1 throws. In ff0f35, blocks 20 and 21
    // are bits 4 and 5 of 35, which gives volume 2 its 11.
    RunCases({
        {"hash requests start and stop the target's calculation once",
         ThreeVolumes(),
         Join(SendingDirty(), {"--", "calc 0 0x0,0x1000", "calc 1 0x0 restart", "calcoff 0",
                               "calcoff 1", "calc 2 0x10", "marker 2 2 clean", "disconnect 2",
                               "calc 2 0x0"}),
         {"StartCalcHashes", "CalcHashes(0x100000, 0x101000)", "StartCalcHashes",
          "CalcHashes(0x800000)", "StopCalcHashes", "StartCalcHashes", "CalcHashes(0x1400010)",
          "SetTrafficType(DIRTY_TRAFFIC)", "StopCalcHashes", "SetTrafficType(DIRTY_TRAFFIC)",
          "Connect(2)", "throws:  Replicator C is disconnected"}},
        {"digests go to the volume that holds them and asked; others are dropped",
         ThreeVolumes(),
         Join(SendingDirty(), {"calc 0 0x0", "calc 1 0x0", "--",
                               "hashes 2 0x0:1,0x101000:2,0x600000:3,0x800000:4,0xffffff:5,"
                               "0x1400000:6,0x1600000:7"}),
         {"PutDigests(0, 2, 0x1000:2)", "PutDigests(1, 2, 0x0:4 0x7fffff:5)"},
         {{2, "[disk] [VolumeMultiplexer] Dropping 3 digests outside every volume, the first at "
              "disk offset 0x0"}}},
        {"a volume that stopped calculating still gets the answers to its requests",
         ThreeVolumes(),
         Join(SendingDirty(), {"calc 0 0x0", "calc 1 0x0", "disconnect 0", "marker 1 2 clean", "--",
                               "hashes 2 0x100000:1,0x800000:2", "connect 0",
                               "hashes 2 0x100000:3"}),
         {"PutDigests(0, 2, 0x0:1)", "PutDigests(1, 2, 0x0:2)", "StartSending(0, 0)",
          "PutDigests(0, 2, 0x0:3)"}},
        {"a new session of the target answers nothing asked in the one before",
         ThreeVolumes(),
         Join(SendingDirty(), {"calc 0 0x0", "calcoff 0", "start 0", "--", "hashes 2 0x100000:1",
                               "calc 0 0x0", "hashes 2 0x100000:2"}),
         {"StartCalcHashes", "CalcHashes(0x100000)", "PutDigests(0, 2, 0x0:2)"}},
        {"every volume gets its part of the allocated blocks map",
         {{"A", 3 * kMiB, 2 * kMiB}, {"B", 10 * kMiB, 89 * kMiB + 1}},
         {"connect 0", "start 0", "--", "blocks 99 18000000000000000000000000",
          "blocks 100 18040000000000000000000008", "blocks 100 none", "blocks 100 18"},
         {"PutAllocatedBlocks(0, 11, 2)",
          "throws: Invalid allocated blocks map: device range is not fully covered for volume B "
          "of disk disk. Covered blocks: 99. Required blocks: 100",
          "PutAllocatedBlocks(0, 11, 2)", "PutAllocatedBlocks(1, " + b90 + ", 90)",
          "PutAllocatedBlocks(0, none, 2)", "PutAllocatedBlocks(1, none, 90)",
          "throws: Invalid allocated blocks map: 100 blocks do not fit in 1 bytes"}},
        {"a volume on a byte boundary gets its bytes, the last one masked",
         ThreeVolumes(),
         {"start 0", "--", "blocks 22 ff0f35"},
         {"PutAllocatedBlocks(0, 1111, 4)", "PutAllocatedBlocks(1, 11110000, 8)",
          "PutAllocatedBlocks(2, 11, 2)"}},
    });
}

// Checks the cut a restore point makes across the volumes. Connected volumes are told to enter the
// sync tag and the point is reported prepared; when the last awaited tag arrives, the interval
// ends, the point is created or failed, and the volumes are released. ExitSyncTag comes after the
// packets of the cut are numbered, since a volume released earlier could send later writes ahead
// of them.
TEST(VolumeMultiplexerTrace, RestorePoints) {
    // The type decides what a dirty disk means for a long-term point: TECHNICAL is created there,
    // while CRASH_CONSISTENT fails at preparation. If the disk turns dirty during the cut,
    // CRASH_CONSISTENT and APP_CONSISTENT fail at creation.
    const std::string p2 = "long-term restore point, id: p2, type: TECHNICAL";
    const std::string p4 = "long-term restore point, id: p4, type: APP_CONSISTENT";
    // This point loses volume 1 during its cut. The "(1/3 waiting)" in the log is what remains
    // once that volume is counted off: 0 has sent its tag, 1 is forced, 2 is still awaited.
    const std::string p6 = "long-term restore point, id: p6, type: CRASH_CONSISTENT";
    // With no volume connected there is no tag to wait for, so this point is created inside the
    // prepare call. No initial marker has been sent either, so the interval takes disk packet 1
    // and the point disk packet 2.
    const std::string p7 = "long-term restore point, id: p7, type: TECHNICAL";
    // A short-term point on a dirty disk enters no sync tag, but a TECHNICAL one still waits for
    // its three tags. The first of these also brings out the initial marker as packet 1, so the
    // interval ends at 2 and the point is 3. When creation fails the short-term interval is ended
    // all the same, as packet 5 in the APP_CONSISTENT case. A volume that disconnected gets no
    // ExitSyncTag. Cancelling releases the volumes without reporting an outcome, and a tag that
    // arrives afterwards is skipped.
    RunCases({
        {"a short-term point on a dirty disk is prepared, ended and created at once",
         ThreeVolumes(),
         Join(SendingDirty(), {"--", "prepare 1 short"}),
         {std::string("RestorePointPrepared(1, ") + kShort + ")", "EndShortTermInterval(2, DIRTY_TRAFFIC)",
          std::string("RestorePointCreated(1, ") + kShort + ")"}},
        {"a short-term point on a clean disk waits for every volume's sync tag",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "prepare 5 short", "sync 0 2 clean 5", "sync 1 2 clean 5",
                               "sync 2 2 clean 5"}),
         {"EnterSyncTag(0, 5)", "EnterSyncTag(1, 5)", "EnterSyncTag(2, 5)",
          std::string("RestorePointPrepared(5, ") + kShort + ")", "EndShortTermInterval(3, CLEAN_TRAFFIC)",
          std::string("RestorePointCreated(5, ") + kShort + ")", "ExitSyncTag(0, 5)", "ExitSyncTag(1, 5)",
          "ExitSyncTag(2, 5)"},
         {{4, "[disk] [VolumeMultiplexer] [B] Received sync tag, id: 5 (1/3 waiting)"}}},
        {"on a dirty disk a crash-consistent point fails at preparation, a technical one is cut",
         ThreeVolumes(),
         {"connect 0", "connect 1", "connect 2", "start 0", "--", "prepare 1 long p1 CRASH_CONSISTENT",
          "prepare 2 long p2 TECHNICAL", "sync 0 1 dirty 2", "sync 1 1 dirty 2", "sync 2 1 dirty 2"},
         {"RestorePointPrepareFailed(1, long-term restore point, id: p1, type: CRASH_CONSISTENT)",
          "EnterSyncTag(0, 2)", "EnterSyncTag(1, 2)", "EnterSyncTag(2, 2)",
          "RestorePointPrepared(2, " + p2 + ")", "SetMarker(1, DIRTY_TRAFFIC)",
          "EndShortTermInterval(2, DIRTY_TRAFFIC)",
          "CreateLongTermRestorePoint(3, DIRTY_TRAFFIC, p2, TECHNICAL)",
          "RestorePointCreated(2, " + p2 + ")", "ExitSyncTag(0, 2)", "ExitSyncTag(1, 2)",
          "ExitSyncTag(2, 2)"}},
        {"a long-term point fails at creation when the disk turns dirty before the last tag",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "prepare 4 long p4 APP_CONSISTENT", "sync 0 2 clean 4",
                               "tx 1 2 dirty 0 512", "sync 1 3 dirty 4", "sync 2 2 clean 4"}),
         {"EnterSyncTag(0, 4)", "EnterSyncTag(1, 4)", "EnterSyncTag(2, 4)",
          "RestorePointPrepared(4, " + p4 + ")", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetMarker(3, DIRTY_TRAFFIC)", "TakeTransaction(4, DIRTY_TRAFFIC, 0x800000, 512)",
          "EndShortTermInterval(5, DIRTY_TRAFFIC)", "RestorePointCreateFailed(4, " + p4 + ")",
          "ExitSyncTag(0, 4)", "ExitSyncTag(1, 4)", "ExitSyncTag(2, 4)"}},
        {"a volume that disconnects during the cut is forced and no longer awaited",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "prepare 6 long p6 CRASH_CONSISTENT", "sync 0 2 clean 6",
                               "disconnect 1", "sync 2 2 clean 6"}),
         {"EnterSyncTag(0, 6)", "EnterSyncTag(1, 6)", "EnterSyncTag(2, 6)",
          "RestorePointPrepared(6, " + p6 + ")", "SetTrafficType(DIRTY_TRAFFIC)",
          "SetMarker(3, DIRTY_TRAFFIC)", "Connect(1)", "EndShortTermInterval(4, DIRTY_TRAFFIC)",
          "RestorePointCreateFailed(6, " + p6 + ")", "ExitSyncTag(0, 6)", "ExitSyncTag(2, 6)"},
         {{4, "[disk] [VolumeMultiplexer] [B] Forced sync tag, id: 6 (1/3 waiting)"}}},
        {"with every volume disconnected a technical point completes within its preparation",
         ThreeVolumes(),
         {"start 0", "--", "prepare 7 long p7 TECHNICAL"},
         {"RestorePointPrepared(7, " + p7 + ")", "EndShortTermInterval(1, DIRTY_TRAFFIC)",
          "CreateLongTermRestorePoint(2, DIRTY_TRAFFIC, p7, TECHNICAL)",
          "RestorePointCreated(7, " + p7 + ")"}},
        {"a disconnection while no tag is current queues no ExitSyncTag",
         ThreeVolumes(),
         Join(SendingDirty(), {"--", "disconnect 0"}),
         {"Connect(0)"}},
        {"cancelling: nothing current, another tag, the current tag",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "cancel 3", "prepare 8 short", "cancel 9", "prepare 9 short",
                               "cancel 8", "sync 0 2 clean 8", "prepare 0 short"}),
         {"EnterSyncTag(0, 8)", "EnterSyncTag(1, 8)", "EnterSyncTag(2, 8)",
          std::string("RestorePointPrepared(8, ") + kShort + ")",
          "throws: Unable to remove synchronization tag 9: another tag 8 is currently in use.",
          "throws: Unable to insert synchronization tag 9:  another tag 8 is currently in use.",
          "ExitSyncTag(0, 8)", "ExitSyncTag(1, 8)", "ExitSyncTag(2, 8)",
          "throws: Unable to insert synchronization tag: tag 0 is invalid."},
         {{4, "[disk] [VolumeMultiplexer] [A] Skipped sync tag: id is 8, expected: 0"}}},
        {"a sync tag of id 0 while no tag is current is skipped and releases no volume",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "sync 0 2 clean 0"}),
         {},
         {{4, "[disk] [VolumeMultiplexer] [A] Skipped sync tag: id is 0, expected: 0"}}},
        {"a sync tag with another id than the current one is skipped",
         ThreeVolumes(),
         Join(SendingClean(), {"--", "prepare 10 short", "sync 0 2 clean 11"}),
         {"EnterSyncTag(0, 10)", "EnterSyncTag(1, 10)", "EnterSyncTag(2, 10)",
          std::string("RestorePointPrepared(10, ") + kShort + ")"},
         {{3, "[disk] [VolumeMultiplexer] [A] Skipped sync tag: id is 11, expected: 10"}}},
    });
}

}  // namespace
}  // namespace vyr::guest

namespace vyr::guest {
namespace {

// A volume has to start at or after the end of the one before it: B at 50 MiB (52428800) falls
// inside A, which ends at 100 MiB (104857600). The second half lays volumes end to end, which is
// accepted.
TEST(VolumeMultiplexer, ConstructionLogsEachVolumeAndRejectsOverlap) {
    testing::ClearLog();
    EXPECT_THROW(
        {
            try {
                Harness harness({{"A", 0, 100 * kMiB}, {"B", 50 * kMiB, kMiB}});
            } catch (const RuntimeException& e) {
                EXPECT_STREQ(e.what(),
                             "Invalid coordinator response: current offset 52428800 is smaller "
                             "than minimum expected 104857600");
                // Thrown again because EXPECT_THROW has to see the exception leave the block;
                // swallowing it here would fail the test.
                throw;
            }
        },
        RuntimeException);
    const auto lines = testing::CapturedLog().Texts();
    // Two lines mean that the overlapping volume is logged before it is rejected.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0],
              "[disk] [VolumeMultiplexer] [A] [\\\\?\\Volume{A}] offset: 0x0, capacity: 104857600, "
              "blocksize: 4096, session: S");
    EXPECT_EQ(lines[1],
              "[disk] [VolumeMultiplexer] [B] [\\\\?\\Volume{B}] offset: 0x3200000, capacity: "
              "1048576, blocksize: 4096, session: S");

    testing::ClearLog();
    VolumeSetup generated{"MBR", 0, kMiB};
    generated.generated = true;
    generated.session.clear();
    Harness harness({generated, {"A", kMiB, kMiB, 70, 7}, {"B", 2 * kMiB, kMiB, 120, 12}});
    EXPECT_EQ(testing::CapturedLog().Texts().at(0),
              "[disk] [VolumeMultiplexer] [MBR] [generated] offset: 0x0, capacity: 1048576, "
              "blocksize: 4096, session: ");
    // Numbering resumes at the greater of the saved disk packets 70 and 120, but sending waits for
    // the target's start.
    EXPECT_EQ(harness.mux->Sent(), 120U);
    EXPECT_FALSE(harness.mux->Sending());
}

// A write's quota has two ways back. A write dropped before sending returns it through its release
// handle, here 4096 + 100 = 4196 in two calls, while the quota of a sent write moves into the
// window and stays there until a confirmation or a rollback.
TEST(VolumeMultiplexer, TransactionDroppedBeforeSendingGivesItsQuotaBackAtOnce) {
    testing::ClearLog();
    Harness harness(ThreeVolumes());
    harness.Run({"connect 0", "--", "tx 0 1 dirty 0 4096 4096", "zero 0 2 dirty 0 4096 100"});
    EXPECT_EQ(harness.quota->released, 4196U);
    EXPECT_EQ(harness.quota->calls, 2U);
    // Dropped writes use up no disk packet numbers.
    EXPECT_EQ(harness.mux->Sent(), 0U);
    // Once sending, the quota travels with the action and the window instead.
    harness.Run({"start 0", "--", "tx 0 3 dirty 0 4096 4096"});
    EXPECT_EQ(harness.quota->released, 4196U);
    EXPECT_EQ(harness.window.Outstanding(), 4096U);
}

// Compares pointers, not contents, to show that the header and data given to the target are views
// into the message's own buffers.
TEST(VolumeMultiplexer, TransactionViewsShareTheMessageBuffers) {
    testing::ClearLog();
    Harness harness(ThreeVolumes());
    harness.Run({"connect 1", "start 0"});
    // The packet has to be clean here: a clean write is queued ahead of the marker it causes,
    // which puts it at index 0. A dirty one would queue the initial marker first, and std::get
    // below would throw.
    auto message = trace::MakePacket(filter_api::PacketType::Transaction, 9, false, 0x2000, 512);
    const std::uint8_t* head = message->Head();
    const std::uint8_t* data = message->Data();
    // A packet that runs longer than its write: only the write's bytes go to the target.
    auto wide = trace::MakeBuffer(1024);
    // Reuses the first message's header, which declares a 512-byte write, with 900 bytes of data
    // that begin 100 bytes into the buffer.
    auto extra = std::make_unique<win_guest::FilterLocalMessage>(message->HeadBuffer(), head, 48, wide,
                                                                 wide->Data() + 100, 900);
    harness.mux->OnSourceMessage(1, *message);
    harness.mux->OnSourceMessage(1, *extra);
    ASSERT_GE(harness.actions.Queue().size(), 2U);
    const auto& first = std::get<action::TakeTransaction>(harness.actions.Queue()[0]);
    EXPECT_EQ(first.header.Data(), head);
    EXPECT_EQ(first.header.length, 48U);
    EXPECT_EQ(std::get<IBuffer::Type>(first.data).Data(), data);
    EXPECT_EQ(first.diskOffset, 8 * kMiB + 0x2000);
    // Taken from the back because the first message's traffic change and marker lie between the
    // two writes.
    const auto* second = std::get_if<action::TakeTransaction>(&harness.actions.Queue().back());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::get<IBuffer::Type>(second->data).Data(), wide->Data() + 100);
    EXPECT_EQ(std::get<IBuffer::Type>(second->data).length, 512U);
}

// A message is checked before it touches any state. The three tried here are an unknown packet
// type, a sync tag with a shortened header and a volume index of 3 where the volumes are 0 to 2.
TEST(VolumeMultiplexer, MalformedMessagesAreRejectedBeforeAnythingChanges) {
    testing::ClearLog();
    Harness harness(ThreeVolumes());
    harness.Run({"connect 0", "start 0"});
    auto head = trace::MakeBuffer(48);
    const std::uint32_t type = 4;
    // The packet type is read from byte 12 of the header, and 4 is not one the multiplexer
    // accepts.
    std::memcpy(head->Data() + 12, &type, 4);
    auto unknown = win_guest::FilterLocalMessage::Create(head, head->Data(), 48);
    EXPECT_THROW(harness.mux->OnSourceMessage(0, *unknown), RuntimeException);
    auto full = trace::MakePacket(filter_api::PacketType::SyncTag, 3, false, 1, 0);
    auto cut = win_guest::FilterLocalMessage::Create(full->HeadBuffer(), full->Head(), 32);
    EXPECT_THROW(harness.mux->OnSourceMessage(0, *cut), RuntimeException);
    auto marker = trace::MakePacket(filter_api::PacketType::TrafficMarker, 3, false, 0, 0);
    EXPECT_THROW(harness.mux->OnSourceMessage(3, *marker), RuntimeException);
    // The cut sync tag is marked clean, so applying its state before checking its length would
    // have queued a traffic change and left volume 0 clean.
    EXPECT_TRUE(harness.actions.Queue().empty());
    EXPECT_FALSE(harness.mux->Clean(0));
}

// The mapping state is set by the connection and cleared when the volume turns clean, and the
// session is the one given by the connection.
TEST(VolumeMultiplexer, MappingFlagAndSessionsFollowTheConnections) {
    testing::ClearLog();
    std::vector<VolumeSetup> volumes = ThreeVolumes();
    // Volume 1 has saved numbers, 40 and 4, but no session they belong to, so nothing shows that a
    // driver connecting as U still counts from them.
    volumes[1].session.clear();
    volumes[1].lastPacket = 40;
    volumes[1].lastValue = 4;
    Harness harness(volumes);
    harness.Run({"connect 0 map", "connect 1 U"});
    EXPECT_TRUE(harness.mux->MappingActive(0));
    EXPECT_EQ(harness.mux->Session(1), "U");
    // A new session without a saved one rewinds quietly: its saved pair is gone.
    EXPECT_EQ(harness.mux->PacketNumbers(1).map.last, (PacketNumberPair{0, 0}));
    EXPECT_TRUE(testing::LogLines(3, "Session id changed").empty());
    EXPECT_EQ(testing::LogLines(3, "[disk] [VolumeMultiplexer] [A] Connected (1/3 connected); "
                                   "mapping state: 1")
                  .size(),
              1U);
    harness.Run({"start 0", "marker 0 1 clean"});
    EXPECT_FALSE(harness.mux->MappingActive(0));
    EXPECT_TRUE(harness.mux->Clean(0));
}

// A full synchronisation that starts again on a connected volume makes its mapping state active,
// stored with the volume's state, until the volume turns clean.
TEST(VolumeMultiplexer, AFullSyncStartedWhileConnectedIsStoredUntilTheVolumeTurnsClean) {
    testing::ClearLog();
    Harness harness(ThreeVolumes());
    harness.Run({"connect 0", "start 0", "marker 0 1 dirty"});
    // "connect 0" without "map" leaves the mapping state off, so the call below is what turns it
    // on.
    ASSERT_FALSE(harness.mux->MappingActive(0));
    harness.mux->OnSourceFullSyncStarted(0);
    EXPECT_TRUE(harness.mux->MappingActive(0));
    EXPECT_EQ(testing::LogLines(3, "[disk] [VolumeMultiplexer] [A] Full sync started; mapping state: 1")
                  .size(),
              1U);
    // Reads the flag as StoreState hands it out, which is what would be saved. An empty optional
    // means that A was not handed out at all, and that matches neither true nor false below.
    const auto stored = [&] {
        std::optional<bool> mapping;
        harness.mux->StoreState([&](const std::string&, const std::string& volume,
                                    const ReplicationPersistentState& state) {
            if (volume == "A") {
                mapping = state.mappingActive;
            }
        });
        return mapping;
    };
    EXPECT_EQ(stored(), std::optional<bool>(true));
    harness.Run({"tx 0 2 dirty 0 512"});
    EXPECT_EQ(stored(), std::optional<bool>(true));
    harness.Run({"marker 0 3 clean"});
    EXPECT_EQ(stored(), std::optional<bool>(false));
}

// The id is a system clock reading in nanoseconds, so it is at or above one taken just before
// construction. A clock set back between the two readings would fail the check.
TEST(VolumeMultiplexer, CalculationIdIsTheConstructionTimeAndStaysTheSame) {
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    Harness harness(ThreeVolumes());
    harness.Run({"connect 0", "connect 1", "start 0"});
    const std::uint64_t id = harness.mux->CalculationId();
    EXPECT_GE(id, before);
    // Passing true asks for a restart. The first call starts the calculation and restarts it, the
    // second restarts the running one, which makes three start orders, all with the same id.
    harness.mux->OnSourceCalcHashes(0, {0}, true);
    harness.mux->OnSourceCalcHashes(1, {0}, true);
    std::vector<std::uint64_t> ids;
    for (const auto& a : harness.actions.Queue()) {
        if (const auto* start = std::get_if<action::StartCalcHashes>(&a)) {
            ids.push_back(start->calculationId);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{id, id, id}));
}

// A digest request says whether it went to the target; a start-sending request after the first
// begins a new session of the target, which answers nothing asked before: every volume hears of it,
// and the next request starts the calculation anew.
TEST(VolumeMultiplexer, DigestRequestsAndTheTargetsSessions) {
    Harness harness(ThreeVolumes());
    harness.Run({"connect 0", "connect 1"});
    EXPECT_FALSE(harness.mux->OnSourceCalcHashes(0, {0}, false)) << "nothing is sent yet";
    harness.mux->OnTargetStartSending(0);
    // Drops the actions of the first start so that Drain below reports just those of the digest
    // request.
    harness.actions.Queue().clear();
    EXPECT_TRUE(harness.mux->OnSourceCalcHashes(0, {0}, false));
    EXPECT_EQ(trace::Drain(harness.actions),
              (Lines{"StartCalcHashes", "CalcHashes(0x100000)"}));
    // The calculation is already running, so no second StartCalcHashes is queued. Volume offset 1
    // MiB plus A's own offset of 1 MiB gives 0x200000.
    EXPECT_TRUE(harness.mux->OnSourceCalcHashes(0, {kMiB}, false));
    EXPECT_EQ(trace::Drain(harness.actions), (Lines{"CalcHashes(0x200000)"}));

    harness.mux->OnTargetStartSending(0);
    const Lines restarted = trace::Drain(harness.actions);
    // Fatal, because the slice below needs three elements.
    ASSERT_GE(restarted.size(), 3u);
    // Volume 2 is not connected, yet it is told as well. The notices come ahead of the other
    // actions of the restart.
    EXPECT_EQ(Lines(restarted.begin(), restarted.begin() + 3),
              (Lines{"EndDigestSession(0)", "EndDigestSession(1)", "EndDigestSession(2)"}));
    EXPECT_FALSE(harness.mux->Calculating(0));
    EXPECT_TRUE(harness.mux->OnSourceCalcHashes(0, {0}, false));
    EXPECT_EQ(trace::Drain(harness.actions), (Lines{"StartCalcHashes", "CalcHashes(0x100000)"}));
}

// StoreState hands the volumes to the callback one at a time and passes over the generated one.
// When the callback throws for B, the failure is logged and C is still saved.
TEST(VolumeMultiplexer, StoreStateSavesRealVolumesAndGoesOnAfterAFailure) {
    testing::ClearLog();
    VolumeSetup generated{"GPT", 0, kMiB};
    generated.generated = true;
    Harness harness({generated, {"A", kMiB, 4 * kMiB}, {"B", 8 * kMiB, kMiB}, {"C", 9 * kMiB, kMiB}});
    // Index 0 is the generated entry, so A, B and C are 1, 2 and 3. The first write brings out the
    // initial marker as disk packet 1, so the writes are disk packets 2 and 3 and "confirm 3"
    // covers both.
    harness.Run({"connect 1 map", "connect 2", "connect 3", "start 0", "tx 1 5 dirty 0 512",
                 "tx 3 2 dirty 0 512", "confirm 3"});
    std::vector<std::pair<std::string, ReplicationPersistentState>> saved;
    harness.mux->StoreState([&](const std::string& disk, const std::string& volume,
                                const ReplicationPersistentState& state) {
        EXPECT_EQ(disk, "disk");
        if (volume == "B") {
            throw std::runtime_error("disk full");
        }
        saved.emplace_back(volume, state);
    });
    ASSERT_EQ(saved.size(), 2U);
    EXPECT_EQ(saved[0].first, "A");
    EXPECT_EQ(saved[0].second.session, "S");
    EXPECT_TRUE(saved[0].second.mappingActive);
    EXPECT_EQ(saved[0].second.packetNumbers, harness.mux->PacketNumbers(1));
    EXPECT_EQ(saved[1].first, "C");
    // C's write is disk packet 3 but volume packet 2; the confirmed number is kept in the volume's
    // own numbering.
    EXPECT_EQ(saved[1].second.packetNumbers.lastConfirmed, 2U);
    EXPECT_EQ(testing::LogLines(1, "[disk] [VolumeMultiplexer] Failed to store volume data for B:")
                  .size(),
              1U);
}

// While tag 3 is current, preparing or cancelling with tag 4 throws and leaves the tag, the packet
// numbers and the awaited volumes as they were.
TEST(VolumeMultiplexer, RejectedRestorePointLeavesTheCurrentCutAlone) {
    testing::ClearLog();
    Harness harness(ThreeVolumes());
    harness.Run(Join(SendingClean(), {"prepare 3 short"}));
    const std::uint64_t sent = harness.mux->Sent();
    EXPECT_THROW(harness.mux->PrepareRestorePoint(4, ShortTermRestorePoint{}), RuntimeException);
    EXPECT_THROW(harness.mux->CancelRestorePoint(4), RuntimeException);
    EXPECT_EQ(harness.mux->CurrentSyncTag(), 3U);
    // The refused point took no packet number, so the cut below still ends its interval at 3.
    EXPECT_EQ(harness.mux->Sent(), sent);
    // The cut still completes as prepared.
    EXPECT_EQ(harness.Run({"--", "sync 0 2 clean 3", "sync 1 2 clean 3", "sync 2 2 clean 3"}),
              (Lines{"EndShortTermInterval(3, CLEAN_TRAFFIC)",
                     std::string("RestorePointCreated(3, ") + kShort + ")", "ExitSyncTag(0, 3)",
                     "ExitSyncTag(1, 3)", "ExitSyncTag(2, 3)"}));
}

}  // namespace
}  // namespace vyr::guest

namespace vyr::guest {
namespace {

// The disk's window of 64 entries under 65 synchronisation transactions: the ring halves to 33
// entries, and a confirmation then returns the merged entries it covers, freeing room for more.
TEST(VolumeMultiplexerTrace, CongestionWindowHalvesAndConfirmationsFreeIt) {
    testing::ClearLog();
    Harness harness({{"A", 0, 64 * kMiB}});
    Lines events = {"connect 0", "start 0", "marker 0 1 dirty", "--"};
    // The marker was disk packet 1 and volume packet 1, so write i has number i + 2 in both
    // numberings and the last of the 65 is 66.
    for (int i = 0; i < 65; ++i) {
        events.push_back("tx 0 " + std::to_string(i + 2) + " dirty " + std::to_string(i * 4096) +
                         " 4096 10");
    }
    events.insert(events.end(), {"confirm 3", "confirm 5", "confirm 66", "tx 0 67 dirty 0 4096 10"});
    const Lines trace = harness.Run(events);
    // 65 writes, one line each for "confirm 3" and "confirm 5", which release window entries but
    // nothing of the volume, two lines for "confirm 66" and one for the last write make 70.
    ASSERT_EQ(trace.size(), 70U);
    EXPECT_EQ(trace[0], "TakeTransaction(2, DIRTY_TRAFFIC, 0x0, 4096, quota 10)");
    EXPECT_EQ(trace[64], "TakeTransaction(66, DIRTY_TRAFFIC, 0x40000, 4096, quota 10)");
    // Packets 2 to 65 filled the ring; 66 merged them to {3, 20}, {5, 20}, ... {65, 20}.
    EXPECT_EQ(trace[65], "ConfirmWindow(3) -> 20");
    // A merged entry is kept under the higher of its two packets, so the quota of packet 4 comes
    // back with 5 and not before the later write is confirmed.
    EXPECT_EQ(trace[66], "ConfirmWindow(5) -> 20");
    // The 65 writes hold 650 bytes of quota, and 20 + 20 have already come back, which leaves 610.
    EXPECT_EQ(trace[67], "ConfirmWindow(66) -> 610");
    EXPECT_EQ(trace[68], "ConfirmDelivery(0, 66)");
    EXPECT_EQ(trace[69], "TakeTransaction(67, DIRTY_TRAFFIC, 0x0, 4096, quota 10)");
    EXPECT_EQ(harness.window.Count(), 1U);
    EXPECT_EQ(harness.window.Outstanding(), 10U);
    // Quota that entered the window comes back through the window, so the release handles have
    // returned nothing.
    EXPECT_EQ(harness.quota->released, 0U);
}

}  // namespace
}  // namespace vyr::guest
