/*
 * Runs a ReplicaNode and talks to it as the connecting side, then compares its replies, image
 * digest, state file and statistics with what the messages should have caused. A test usually
 * calls Start, opens a client, passes the Handshake, sends frames and waits for a Confirmation
 * before it looks at the image. Where no confirmation is due, it waits on the node's statistics
 * instead, since the node works concurrently. The fixture's model changes only when a test changes
 * it, so a test has to repeat the accepted writes there in the order they were sent. The last test
 * uses ReplicaState directly, without a node.
 */
#include "tests/peer/replica-node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "crypto/test-pki.h"
#include "platform/temp-dir-test-util.h"
#include "tests/peer/replica-node-fixture.h"
#include "tests/peer/replica-store.h"
#include "tests/peer/replica-test-client.h"

namespace vyr::peer {
namespace {

using testing::BodyOf;
using testing::HostileCase;
using testing::kImage;
using testing::Part;
using testing::PartOf;
using testing::Pattern;
using testing::Region;
using testing::ReplicaClient;
using ReplicaNodeTest = testing::ReplicaNodeFixture;

// The third argument of Part counts down to the last part: 2, 1, 0. Only index 0 completes the
// range, so the first two parts may be held but must leave no trace in the image or the state
// file.
TEST_F(ReplicaNodeTest, AppliesAMicrosnapshotOnlyWhenItsLastPartArrivesThenConfirmsIt) {
    Start(Options());
    ReplicaClient c(node->Port());
    const auto a = Handshake(c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.version, kVersion13);
    // Rebuilds the whole expected announcement and compares checksums, which covers bytes that the
    // field checks below do not look at.
    EXPECT_EQ(a->header.checksum, ChecksumOf(FilterStartSending(0, 0, {{kVersion13, 8, 1}})));
    EXPECT_EQ(a->last, 0u);
    EXPECT_EQ(a->notTransferred, 0u);
    ASSERT_EQ(a->route.size(), 1u);
    EXPECT_EQ(a->route[0].version, kVersion13);
    EXPECT_EQ(a->route[0].kind, 8u);
    EXPECT_EQ(a->route[0].value, 1u);

    const std::vector<Region> one = {{4096, Pattern(8192, 1)}};
    // The second region is a zero range: 8 sectors of 512 bytes, clearing 0 to 4095. It shares a
    // part with real data to exercise both kinds of entry together.
    const std::vector<Region> two = {{65536, Pattern(4096, 2)}, {0, {}, 8}};
    // Ends exactly at the image's last byte, the highest position a 4096-byte region may have.
    const std::vector<Region> three = {{kImage - 4096, Pattern(4096, 3)}};
    const auto before = node->Digest(0, kImage);
    c.Send(Part(1, 30, 2, true, one));
    c.Send(Part(1, 30, 1, false, two));
    // Without this wait an unchanged digest could merely mean that the parts had not arrived yet.
    ASSERT_TRUE(WaitReceived(kTargetTakeMicrosnapshot, 2));
    EXPECT_EQ(node->Digest(0, kImage), before) << "an incomplete microsnapshot reached the image";
    EXPECT_EQ(node->Stats().confirmations, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "state"));

    c.Send(Part(1, 30, 0, false, three));
    // One confirmation for the three parts, carrying the last packet of the range.
    EXPECT_EQ(Confirmation(c), 30u);
    Apply(one);
    Apply(two);
    Apply(three);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
    EXPECT_EQ(StateFile(), "vyr-replica-state 1 last-packet 30\n");
    const ReplicaStats s = node->Stats();
    EXPECT_EQ(s.microsnapshots, 1u);
    EXPECT_EQ(s.lastPacket, 30u);
    // The streamed text is evaluated only if the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
}

// Record b clears 9216 to 10239 inside the 8192 to 12287 that record a writes, so the result
// depends on applying the records in order.
TEST_F(ReplicaNodeTest, TransactionsAndMarkersAreEntriesThatAreConfirmed) {
    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    TransactionRecord a{.packetNumber = 5, .offset = 8192, .data = Pattern(4096, 4)};
    TransactionRecord b{.packetNumber = 6, .offset = 8192 + 1024, .zero = true, .zeroSize = 1024};
    c.Send(Frame(kTargetTakeTransaction, TransactionBody({a, b})));
    // The message is confirmed once, with the number of its last record; there is no separate
    // confirmation for 5.
    EXPECT_EQ(Confirmation(c), 6u);
    c.Send(Frame(kTargetSetMarker, MarkerBody(1, 100, 5, 7)));
    EXPECT_EQ(Confirmation(c), 7u);
    // Same order as the records: zeroing first would let the copy bring the pattern back.
    std::copy(a.data.begin(), a.data.end(), model.begin() + 8192);
    std::fill_n(model.begin() + 8192 + 1024, 1024, 0);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
    // Counts records, not messages: one frame carried both.
    EXPECT_EQ(node->Stats().transactions, 2u);
}

// Three connections over two node lifetimes. The first leaves a microsnapshot unfinished, the
// second finishes it on the same node, and the third meets a new node that has just the files to
// go by.
TEST_F(ReplicaNodeTest, ResumesAfterItsOwnRestartAndContinuesAnIncompleteMicrosnapshot) {
    const std::vector<Region> first = {{0, Pattern(4096, 5)}};
    const std::vector<Region> second = {{8192, Pattern(4096, 6)}};
    const std::vector<Region> third = {{16384, Pattern(4096, 7)}};
    {
        Start(Options());
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Part(1, 10, 0, true, first));
        EXPECT_EQ(Confirmation(c), 10u);
        c.Send(Part(11, 20, 2, true, second));
        // The count of 2 includes the completed part of packets 1 to 10. Leaving the block closes
        // the connection, so the test first makes sure that the node has the unfinished part.
        ASSERT_TRUE(WaitReceived(kTargetTakeMicrosnapshot, 2));
    }
    // A renewed connection to the same node: the part it holds is not asked for again.
    {
        ReplicaClient c(node->Port());
        const auto a = Handshake(c);
        ASSERT_TRUE(a);
        // The announced packet is the end of the unfinished range, not the last confirmed 10. The
        // 2 beside it says that the parts with index 1 and 0 are still to come.
        EXPECT_EQ(a->last, 20u);
        EXPECT_EQ(a->notTransferred, 2u);
        c.Send(Part(11, 20, 1, false, third));
        // A part may have no regions at all; its index 0 is what completes the range.
        c.Send(Part(11, 20, 0, false, {}));
        EXPECT_EQ(Confirmation(c), 20u);
    }
    Apply(first);
    Apply(second);
    Apply(third);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
    // A restarted node announces what its state file holds.
    Start(Options());
    ReplicaClient c(node->Port());
    const auto a = Handshake(c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->last, 20u);
    // The state file records finished work only, so nothing is left outstanding after the restart.
    EXPECT_EQ(a->notTransferred, 0u);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
}

// Each case spoils one thing in an otherwise acceptable message, so the expected reason shows
// which check caught it. Numbers are chosen against a node that has applied packets 1 to 10:
// ranges from 11 and transactions from 30 would be in order.
TEST_F(ReplicaNodeTest, RefusesHostileMessagesWithoutChangingTheReplica) {
    const Bytes good = Pattern(4096, 8);
    // Makes a header that declares a body which is never sent. The node has to refuse on the
    // header alone, as waiting for the body would not end.
    auto header = [](std::uint16_t type, std::uint64_t size) {
        Bytes h = Frame(type, {}, kVersion13, false);
        for (int i = 0; i < 8; ++i) {
            // Writes the size over bytes 8 to 15 of the header, lowest byte first.
            h[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        }
        return h;
    };
    const std::vector<HostileCase> cases = {
        {"oversize microsnapshot header", [&] { return header(26, (64ull << 20) + 1); },
         "declares a body of 67108865 bytes"},
        {"oversize control header", [&] { return header(3, 0xFFFFFFFFFFFFull); },
         "more than the 1048576 allowed"},
        {"entries beyond the body",
         [&] {
             // The body has one 20-byte entry and 4096 data bytes but declares 1000 entries. Those
             // would need 20000 bytes, so the count is refused before any is read.
             return Frame(26, MicrosnapshotBody(PartOf(11, 20, 0, true, {{0, good}}, 4096), 1000));
         },
         "declares 1000 entries"},
        {"truncated data",
         [&] {
             // The body is cut before Frame wraps it, so header and checksum match the shorter
             // body and the parser itself has to notice the 4095 bytes.
             Bytes body = MicrosnapshotBody(PartOf(11, 20, 0, true, {{0, good}}, 4096));
             body.pop_back();
             return Frame(26, body);
         },
         "holds 4095 bytes after its entries"},
        {"part beyond the image",
         [&] {
             // The start is inside the image, but only 4096 of the 8192 bytes fit behind it.
             return Part(11, 20, 0, true, {{kImage - 4096, Pattern(8192, 9)}});
         },
         "lies beyond the replica image"},
        {"zero range beyond the image",
         [&] {
             // The position equals the image size, where nothing remains, so even one sector of
             // 512 bytes is too much. No data bytes are involved, which shows that zero ranges are
             // bounded too.
             return Part(11, 20, 0, true, {{kImage, {}, 1}});
         },
         "lies beyond the replica image"},
        {"out-of-order microsnapshot",
         [&] {
             // Ends after the applied packet 10 but starts before it, so an overlap is refused,
             // not trimmed.
             return Part(5, 20, 0, true, {{0, good}});
         },
         "out of order"},
        {"continuation without a first part",
         [&] {
             // In order by its numbers, but the first-part flag is missing and the node holds
             // nothing it could continue. That also relies on earlier refused cases leaving no
             // held part behind.
             return Part(11, 20, 0, false, {{0, good}});
         },
         "continues nothing"},
        {"out-of-order transaction",
         [&] {
             // Packet 10 is exactly the last one applied: the next number has to be greater, not
             // equal.
             return Frame(4, TransactionBody({{.packetNumber = 10, .offset = 0, .data = good}}));
         },
         "out of order"},
        {"transaction numbers going back",
         [&] {
             // The first record alone would be acceptable. The whole body is therefore judged
             // before its first record may be written.
             return Frame(4, TransactionBody({{.packetNumber = 30, .offset = 0, .data = good},
                                              {.packetNumber = 29, .offset = 0, .data = good}}));
         },
         "does not follow"},
        {"truncated transaction",
         [&] {
             // The record's size field still says 4096 while one byte fewer follows it.
             Bytes body = TransactionBody({{.packetNumber = 30, .offset = 0, .data = good}});
             body.pop_back();
             return Frame(4, body);
         },
         "too short for a transaction"},
        {"transaction beyond the image",
         [&] {
             return Frame(4,
                          TransactionBody({{.packetNumber = 30, .offset = kImage, .data = good}}));
         },
         "lies beyond the replica image"},
        {"checksum mismatch",
         [&] {
             Bytes m = Part(11, 20, 0, true, {{0, good}});
             // Changed after framing, so the body still parses and only the checksum disagrees.
             m.back() ^= 1;
             return m;
         },
         "Checksum mismatch"},
        {"bad magic",
         [&] {
             Bytes m = Frame(5, MarkerBody(1, 1, 1, 30));
             m[0] ^= 1;
             return m;
         },
         "Invalid magic"},
        {"version 12 on a version 13 connection",
         [&] { return Frame(5, MarkerBody(1, 1, 1, 30), kVersion12, false); }, "in version 3072"},
        {"unknown type", [&] { return Frame(9, {}); }, "not one a next node receives"},
        {"separate meta", [&] { return Frame(27, Bytes(32, 0)); }, "not one a next node receives"},
        {"short marker", [&] { return Frame(5, Bytes(23, 0)); }, "at least 24"},
    };
    Start(Options());
    {
        // Something applied first, so that "unchanged" means something.
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Part(1, 10, 0, true, {{0, good}}));
        ASSERT_EQ(Confirmation(c), 10u);
    }
    // Compares the digest and state file after each case with those taken before the first, so a
    // change made by one case is reported under its name.
    ExpectEachRefused(cases);
}

// Being refused costs the connection but not the progress: the part received before the error is
// still held when the client comes back.
TEST_F(ReplicaNodeTest, AMicrosnapshotPartOutOfSequenceIsRefusedAndTheHeldPartsKept) {
    Start(Options());
    const std::vector<Region> first = {{0, Pattern(4096, 10)}};
    const std::vector<Region> last = {{4096, Pattern(4096, 11)}};
    {
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Part(1, 10, 2, true, first));
        c.Send(Part(1, 10, 0, false, last));  // index 1 skipped
        const auto reply = c.ReceiveMessage();
        ASSERT_TRUE(reply);
        // After index 2 the node expects 1. The message names both numbers, which tells a gap in
        // the sequence from a bad packet range.
        EXPECT_NE(ParseErrorCode(BodyOf(*reply))->text.find("reversed index 0, expected 1"),
                  std::string::npos);
    }
    ReplicaClient c(node->Port());
    const auto a = Handshake(c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->last, 10u);
    // Still 2, so the refused index 0 was not counted as received. This is why its data has to be
    // sent a second time below.
    EXPECT_EQ(a->notTransferred, 2u);
    c.Send(Part(1, 10, 1, false, {}));
    c.Send(Part(1, 10, 0, false, last));
    EXPECT_EQ(Confirmation(c), 10u);
    Apply(first);
    Apply(last);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
}

TEST_F(ReplicaNodeTest, ByeIsAnsweredWithDieUnlessTheScenarioSaysNo) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "unanswered");
        ReplicaOptions o = Options();
        o.answerBye = answer;
        // Both rounds share one folder. Without the removal the second node would begin at the
        // packet 40 stored by the first, and the same marker would no longer be new.
        std::filesystem::remove(o.statePath);
        Start(o);
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Frame(kTargetBye, ByeBody(1, 1700000000)));
        // A marker after the BYE shows what comes back first.
        c.Send(Frame(kTargetSetMarker, MarkerBody(1, 100, 5, 40)));
        if (answer) {
            const auto die = c.ReceiveMessage();
            ASSERT_TRUE(die);
            EXPECT_EQ(ParseHeader(*die)->type, kFilterDie);
            EXPECT_EQ(ParseHeader(*die)->bodySize, 0u);
        }
        // Confirmation fails on any other message type, so in the unanswered round this also
        // proves that no FILTER_DIE came before it.
        EXPECT_EQ(Confirmation(c), 40u);
        EXPECT_EQ(node->Stats().dies, answer ? 1u : 0u);
    }
}

// Versions 12 and 13 differ in what follows the fields, so the test checks the version of the
// replies as well as their type.
TEST_F(ReplicaNodeTest, VersionTwelvePeerSpeaksVersionTwelveThroughout) {
    ReplicaOptions o = Options();
    o.versions = {kVersion12};
    Start(o);
    ReplicaClient c(node->Port());
    const auto a = Handshake(c, kVersion12);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.version, kVersion12);
    // 8 bytes of packet number and 4 of outstanding parts; the route that version 13 appends is
    // absent.
    EXPECT_EQ(a->header.bodySize, 12u);
    TransactionRecord t{.packetNumber = 3, .offset = 4096, .data = Pattern(4096, 12)};
    c.Send(Frame(kTargetTakeTransaction, TransactionBody({t}), kVersion12, false));
    EXPECT_EQ(Confirmation(c), 3u);
    c.Send(Frame(kTargetBye, ByeBody(1, 1700000000, kVersion12), kVersion12, false));
    const auto die = c.ReceiveMessage();
    ASSERT_TRUE(die);
    EXPECT_EQ(ParseHeader(*die)->version, kVersion12);
    EXPECT_EQ(ParseHeader(*die)->type, kFilterDie);
    // A microsnapshot has no place in version 12 here.
    c.Send(Frame(kTargetTakeMicrosnapshot,
                 MicrosnapshotBody(PartOf(4, 5, 0, true, {{0, Pattern(512, 1)}}, 512)), kVersion12,
                 false));
    const auto reply = c.ReceiveMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ParseHeader(*reply)->type, kErrorCode);
    // Only the transaction enters the model, so the digest also shows that the refused
    // microsnapshot wrote nothing.
    std::copy(t.data.begin(), t.data.end(), model.begin() + 4096);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
    EXPECT_EQ(node->Stats().version, kVersion12);
}

// With the gate on, the client speaks first. The exchange has to be over before Handshake, which
// expects the INTRODUCTION as the next thing on the connection.
TEST_F(ReplicaNodeTest, AGateRequestIsPassedBeforeTheIntroduction) {
    ReplicaOptions o = Options();
    o.gate = true;
    Start(o);
    ReplicaClient c(node->Port());
    Writer gate;
    c.Send(gate.U32(11).U32(0).Text("abc").Get());
    // The answer is a bare run of 32 bytes without a message header, so it is read by length and
    // not with ReceiveMessage.
    const auto pass = c.Receive(32);
    ASSERT_TRUE(pass);
    EXPECT_EQ(*pass, Bytes(32, 0));
    ASSERT_TRUE(Handshake(c));
    EXPECT_FALSE(node->Stats().tls);
}

TEST_F(ReplicaNodeTest, UnderTlsEverythingAfterTheIntroductionIsEncrypted) {
    const auto peerCert = vyr::testing::MakeCert({.commonName = "replica.test", .serial = 31},
                                                 vyr::testing::PkiKey::P256());
    ReplicaOptions o = Options();
    o.tls = TlsIdentity{peerCert.Pem(), peerCert.key.Pem()};
    Start(o);
    ReplicaClient c(node->Port());
    // The third argument makes the client start TLS after it has read the INTRODUCTION, which
    // still travels in plain form.
    ASSERT_TRUE(Handshake(c, kVersion13, true));
    const std::vector<Region> data = {{4096, Pattern(4096, 15)}};
    c.Send(Part(1, 5, 0, true, data));
    EXPECT_EQ(Confirmation(c), 5u);
    Apply(data);
    // Two parts in one burst, each larger than what the node reads from its socket at once: both
    // read whole, one confirmation of the completed microsnapshot.
    const std::vector<Region> first = {{0, Pattern(384 * 1024, 16)}};
    const std::vector<Region> second = {{512 * 1024, Pattern(320 * 1024, 17)}};
    Bytes burst = Part(6, 9, 1, true, first);
    const Bytes rest = Part(6, 9, 0, false, second);
    // Joined into one buffer so that the end of the first message and the start of the second can
    // reach the node in the same read.
    burst.insert(burst.end(), rest.begin(), rest.end());
    c.Send(burst);
    EXPECT_EQ(Confirmation(c), 9u);
    // The first region covers 0 to 393215 and so replaces the 4096 bytes written at 4096 earlier;
    // the model has to follow that order.
    Apply(first);
    Apply(second);
    EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
    EXPECT_TRUE(node->Stats().tls);
    EXPECT_GT(node->CpuSeconds(), 0.0);
}

// The node reads ahead of what it applies. Messages sent in one burst are applied in their order,
// and a refused message in the middle ends the connection with nothing after it applied, made
// durable or confirmed, though the node may have read it already.
TEST_F(ReplicaNodeTest, ABurstIsAppliedInOrderUpToARefusedMessageAndNothingAfterIt) {
    const auto peerCert = vyr::testing::MakeCert({.commonName = "replica.test", .serial = 33},
                                                 vyr::testing::PkiKey::P256());
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // The second round reuses the image and the state file, which stand at packet 20 by then.
        // A base of 100 makes its ranges start at 101, and it also changes the pattern seeds so
        // that leftover bytes of the first round would be noticed.
        const std::uint64_t base = tls ? 100 : 0;
        ReplicaOptions o = Options();
        if (tls) {
            o.tls = TlsIdentity{peerCert.Pem(), peerCert.key.Pem()};
        }
        Start(o);
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c, kVersion13, tls));
        const std::vector<Region> first = {{0, Pattern(256 * 1024, 21 + base)}};
        // Together with the first region this fills the whole 1 MiB image, so each round leaves no
        // byte of the previous one. Its size also keeps the node busy while later messages arrive.
        const std::vector<Region> second = {{256 * 1024, Pattern(768 * 1024, 22 + base)}};
        const std::vector<Region> refused = {{0, Pattern(4096, 23 + base)}};
        Bytes bad = Part(base + 21, base + 25, 0, true, refused);
        // The byte lies in the data, well behind the 56-byte prefix and the 20-byte entry, so
        // nothing but the checksum gives the message away.
        bad[kHeaderSize + bad.size() / 2] ^= 1;  // the checksum no longer matches
        Bytes burst;
        for (const Bytes& m : {Part(base + 1, base + 10, 0, true, first),
                               Part(base + 11, base + 20, 0, true, second), bad}) {
            burst.insert(burst.end(), m.begin(), m.end());
        }
        // Small ones after it, which the node reads while it still applies the large one before.
        for (std::uint64_t i = 0; i < 16; ++i) {
            // Ranges run 26-27, 28-29 and so on up to 56-57, in order and valid by themselves.
            // They write the first 64 KiB, so applying even one of them would change the digest.
            const Bytes m = Part(base + 26 + 2 * i, base + 27 + 2 * i, 0, true,
                                 {{4096 * i, Pattern(4096, 40 + i + base)}});
            burst.insert(burst.end(), m.begin(), m.end());
        }
        c.Send(burst);
        std::uint64_t confirmed = 0;
        std::optional<ErrorCode> error;
        // Reads until the refusal, as up to two confirmations may or may not come before it.
        while (!error) {
            const auto m = c.ReceiveMessage();
            ASSERT_TRUE(m) << "neither a confirmation nor an error came";
            const Header h = *ParseHeader(*m);
            if (h.type == kFilterDeliveryConfirm) {
                const std::uint64_t packet = ReadU64(m->data() + kHeaderSize);
                // Starting from 0, this demands strictly rising numbers and so also catches a
                // confirmation sent twice.
                EXPECT_GT(packet, confirmed) << "confirmations out of order";
                confirmed = packet;
            } else {
                ASSERT_EQ(h.type, kErrorCode);
                error = ParseErrorCode(BodyOf(*m));
                ASSERT_TRUE(error);
            }
        }
        EXPECT_NE(error->text.find("Checksum mismatch"), std::string::npos) << error->text;
        // The two applied ones may be confirmed before the refusal, or only made durable once
        // the connection has ended.
        EXPECT_LE(confirmed, base + 20);
        EXPECT_TRUE(c.ClosedByPeer());
        c.Close();
        // The refusal can reach the client before the state is stored, so the files are checked
        // only after the node reports the last good packet.
        ASSERT_TRUE(
            node->WaitFor([&](const ReplicaStats& s) { return s.lastPacket == base + 20; }));
        Apply(first);
        Apply(second);
        EXPECT_EQ(node->Digest(0, kImage), ModelDigest());
        EXPECT_EQ(StateFile(),
                  "vyr-replica-state 1 last-packet " + std::to_string(base + 20) + "\n");
        const ReplicaStats s = node->Stats();
        // Neither the refused part nor the 16 after it are counted. The numbers start afresh in
        // each round because Start builds a new node.
        EXPECT_EQ(s.microsnapshots, 2u);
        EXPECT_EQ(s.lastPacket, base + 20);
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0], error->text);
    }
}

// A connection the node cannot take (the process has no descriptor left for it) leaves the
// connection it serves working: its messages are still applied and confirmed.
TEST_F(ReplicaNodeTest, AFailedAcceptLeavesTheServedConnectionWorking) {
    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    c.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, 11)));
    // Shows that this connection is being served before descriptors run out, so it cannot be the
    // one whose accept fails.
    ASSERT_EQ(Confirmation(c), 11u);
    // The lowest free descriptor is the last one the process may open: the second client's
    // socket takes it, and the node's accept of that connection fails.
    std::vector<int> free;
    for (int fd = 0; free.size() < 2; ++fd) {
        // fcntl fails with EBADF exactly for a number that is not open. The two lowest such
        // numbers are needed: one to leave available and one to serve as the limit.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            free.push_back(fd);
        }
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 10 and 12 are the free ones, a limit
    // of 12 leaves only 10 to be opened. The hard limit stays as it was, so the soft one can be
    // raised again.
    low.rlim_cur = static_cast<rlim_t>(free[1]);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        ReplicaClient refused(node->Port());
        // A failed accept shows up in no statistic the test could wait for, so it gives the node a
        // fixed time to try.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Restored before any further check, since later steps and tests in this process need
    // descriptors too.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(node->Stats().connections, 1u) << "the second connection was taken after all";
    c.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, 12)));
    EXPECT_EQ(Confirmation(c), 12u);
    EXPECT_TRUE(node->WaitFor([](const ReplicaStats& s) { return s.lastPacket == 12; },
                              std::chrono::seconds(2)));
    c.Close();  // a node whose main thread has gone still ends once its connection has
}

// The scenarios that make the node misbehave on purpose, each seen from the connecting side.
TEST_F(ReplicaNodeTest, ScenariosMisbehaveOnceAsAsked) {
    // The blocks run in order on one folder, so each node starts from the files the previous one
    // left. Packet numbers climb from block to block for that reason, except where the state file
    // is removed or the announced position is used.
    const Bytes good = Pattern(4096, 14);
    {
        SCOPED_TRACE("drop after two messages, once");
        ReplicaOptions o = Options();
        o.dropAfter = 2;
        Start(o);
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Part(1, 10, 1, true, {{0, good}}));
        c.Send(Part(1, 10, 0, false, {}));
        // The connection ends without a confirmation even though the second message completed the
        // range; the client learns of it only from the next announcement.
        EXPECT_TRUE(c.ClosedByPeer());
        ReplicaClient again(node->Port());
        const auto a = Handshake(again);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->last, 10u) << "the second message completed the microsnapshot";
        again.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, 11)));
        // Two messages again, the number that triggered the drop before. Both being confirmed
        // shows that the drop does not repeat.
        again.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, 12)));
        EXPECT_EQ(Confirmation(again), 11u);
        EXPECT_EQ(Confirmation(again), 12u);
    }
    {
        SCOPED_TRACE("stale position on the second connection");
        // The previous block left the state at packet 12; this one needs a node without a stored
        // position.
        std::filesystem::remove(dir.Path() / "state");
        ReplicaOptions o = Options();
        o.staleLastPacket = 3;
        Start(o);
        {
            ReplicaClient c(node->Port());
            ASSERT_TRUE(Handshake(c));
            c.Send(Part(20, 30, 0, true, {{0, good}}));
            ASSERT_EQ(Confirmation(c), 30u);
        }
        {
            ReplicaClient c(node->Port());
            const auto a = Handshake(c);
            ASSERT_TRUE(a);
            // The first connection confirmed 30, so 3 is a deliberate step back that forces the
            // client to send old packets again.
            EXPECT_EQ(a->last, 3u);
        }
        // Having announced 3, the node holds no more than that on the next connection either
        // (it does not claim 30 again), and its state file says so.
        ReplicaClient c(node->Port());
        const auto a = Handshake(c);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->last, 3u);
        EXPECT_EQ(StateFile(), "vyr-replica-state 1 last-packet 3\n");
        // The data sent again from there is taken.
        c.Send(Part(4, 30, 0, true, {{0, good}}));
        // Packet 30 was confirmed once before and is accepted again, which works only if the node
        // really went back to 3.
        EXPECT_EQ(Confirmation(c), 30u);
    }
    {
        SCOPED_TRACE("address-list wipe");
        ReplicaOptions o = Options();
        o.wipeAfter = 1;
        Start(o);
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        // Follows on from the 30 of the previous block, so the marker itself gives no ground for a
        // refusal.
        c.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, 31)));
        std::optional<Bytes> m = c.ReceiveMessage();
        ASSERT_TRUE(m);
        const auto error = ParseErrorCode(BodyOf(*m));
        ASSERT_TRUE(error);
        // Category and value differ from the "generic" 134 of a refused message, so the two kinds
        // of error can be told apart.
        EXPECT_EQ(error->category, "replicator");
        EXPECT_EQ(error->value, 11);
        EXPECT_TRUE(c.ClosedByPeer());
    }
    {
        SCOPED_TRACE("oversize header");
        ReplicaOptions o = Options();
        o.oversizeAfter = 1;
        o.oversizeBody = 0x80000000ull;
        Start(o);
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Frame(kHeartbeat, {}));
        // Reads the header alone, so the check does not depend on 2147483648 body bytes ever
        // arriving.
        const auto head = c.Receive(kHeaderSize);
        ASSERT_TRUE(head);
        EXPECT_EQ(ParseHeader(*head)->bodySize, 0x80000000ull);
    }
    {
        SCOPED_TRACE("confirmation beyond what was sent");
        ReplicaOptions o = Options();
        o.confirmBeyond = 1000;
        Start(o);
        ReplicaClient c(node->Port());
        const auto a = Handshake(c);
        ASSERT_TRUE(a);
        // Counts from the announced position because the earlier blocks decide where this node
        // starts.
        c.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, a->last + 1)));
        EXPECT_EQ(Confirmation(c), a->last + 1);
        // The real confirmation comes first, then one 1000 higher: with an announced 30 these are
        // 31 and 1031. The next marker gets 32 and nothing extra.
        EXPECT_EQ(Confirmation(c), a->last + 1001);
        c.Send(Frame(kTargetSetMarker, MarkerBody(1, 1, 1, a->last + 2)));
        EXPECT_EQ(Confirmation(c), a->last + 2) << "only once";
    }
}

TEST(ReplicaStateTest, StoresAtomicallyAndRefusesAFileThatIsNotAState) {
    platform::TempDir dir;
    const std::string path = (dir.Path() / "state").string();
    ReplicaState state(path);
    // A missing file means a fresh start at 0, while an existing but empty one is refused below.
    // Treating the two alike would turn a damaged state into a silent restart from the beginning.
    EXPECT_EQ(state.Load(), 0u);
    // Too large for 32 bits, so a narrowed packet number would not survive the round trip.
    state.Store(123456789012ull);
    EXPECT_EQ(state.Load(), 123456789012ull);
    // The name a store would leave behind if its temporary file were not moved into place.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    for (const char* text :
         {"", "vyr-replica-state 1 last-packet ", "vyr-replica-state 1 last-packet 12x",
          "something else 5", "vyr-replica-state 1 last-packet -1",
          "vyr-replica-state 1 last-packet +5", "vyr-replica-state 1 last-packet  5",
          "vyr-replica-state 1 last-packet 18446744073709551616"}) {
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before Load opens it.
        std::ofstream(path, std::ios::trunc) << text;
        // A sign, a second space or trailing letters must not be skipped as lenient number parsing
        // would do. The last text is 2^64, one more than 64 bits can hold, and has to fail instead
        // of wrapping to 0.
        EXPECT_THROW(state.Load(), std::runtime_error) << text;
    }
}

}  // namespace
}  // namespace vyr::peer
