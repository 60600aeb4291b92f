#pragma once
// ReplicaNode: a next node that keeps a replica, for end-to-end tests of a replicator. It listens
// on the loopback and serves one connection at a time (a new one ends the previous one). It runs
// two threads: a network thread reads (and decrypts) message after message, checking each header
// before its body is read, while the main thread validates and applies the messages in the order
// they came, makes them durable and confirms; the reader runs at most a bounded number of bytes
// ahead of it:
//
//   gate request (optional, always passed) -> INTRODUCTION -> TLS (with an identity) -> hello
//   (TARGET_HELLO; in version 12 also the start-transfer message) -> FILTER_START_SENDING with
//   the last complete packet number and the route [{13.0, 8, 1}] -> data until the connection
//   ends.
//
// Every received message is checked before it changes anything: header (magic, the negotiated
// version, a known type, a body size within the type's limit, checked before the body is
// allocated), checksum, and body. A bad message gets an ERROR_CODE (generic protocol_error with
// the reason as its text), the connection is closed, and neither the image nor the state file
// change. Microsnapshot parts are collected until the part with reversed index 0 and applied to
// the image only then; transactions are applied per message. After each batch of applied entries
// the image is synced, the state file replaced, and the last packet number confirmed with
// FILTER_DELIVERY_CONFIRM. TARGET_BYE is answered with FILTER_DIE.
//
// A disk target: transactions and microsnapshot entries are written at their byte positions in
// the image (the image is the whole replica disk), zero writes become holes, and markers, interval
// ends and restore points are recorded. TARGET_START_CALC_HASHES opens a hash calculation that
// lasts for the life of the node (a broken connection does not end it on the sending side) and is
// answered with FILTER_PUT_ALLOCATED_BLOCKS, the image's allocation at one bit per 1 MiB block;
// TARGET_CALC_HASHES is answered with FILTER_PUT_HASHES, the BLAKE3 digests of the asked blocks,
// or, when no calculation was opened since the node started, with algorithm 0 (no digest), so
// that the other side sends those blocks whole.
//
// The scenario options make the node misbehave in one chosen way, for the replicator's tests.
//
// It speaks the wire format through wire.h only and shares no code with the product.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peer/replica-messages.h"
#include "tests/peer/replica-store.h"
#include "tests/peer/test-peer.h"
#include "tests/peer/wire.h"

namespace vyr::peer {

struct ReplicaOptions {
    std::string imagePath;
    std::string statePath;
    std::uint64_t imageSize = 64ull << 20;
    std::uint16_t port = 0;  // 0: an ephemeral port
    bool gate = false;       // read a gate request first and pass it
    std::vector<std::uint16_t> versions = {kVersion12, kVersion13};  // in the introduction
    std::uint32_t component = 4;
    std::string module = "13.0.1105";
    std::optional<TlsIdentity> tls;

    // Scenarios. A message count counts the messages received after FILTER_START_SENDING on the
    // connection; each one-shot act happens once in the node's life.
    std::uint64_t dropAfter = 0;  // close the connection abruptly after that many (0: never)
    // Announce this packet number (not transferred 0) on the connection of this index (0 = the
    // first) instead of the real position: a stale next node, which from then on holds no more
    // than that (later connections announce it, or what came after it).
    std::optional<std::uint64_t> staleLastPacket;
    std::size_t staleConnection = 1;
    bool answerBye = true;  // false: TARGET_BYE gets no FILTER_DIE
    // After that many messages, ERROR_CODE "replicator" 11 ("Replication is reset"), then close.
    std::optional<std::uint64_t> wipeAfter;
    // After that many messages, a header whose body size is `oversizeBody`, then silence.
    std::optional<std::uint64_t> oversizeAfter;
    std::uint64_t oversizeBody = 0x7FFFFFFF;
    // With the first confirmation, a second one this far beyond the last packet received.
    std::optional<std::uint64_t> confirmBeyond;
    // A small receive buffer, so that the other side cannot run far ahead of what was read.
    bool smallReceiveBuffer = false;
    // false: TARGET_START_CALC_HASHES gets no FILTER_PUT_ALLOCATED_BLOCKS, so that every block
    // asked for is compared by digest.
    bool allocatedBlocks = true;

    // Test hook, off when the folder is empty: at every short-term interval end, once everything
    // numbered before it has been written to the image, these image ranges are copied into
    // <intervalCopies>/<sequence>-<packet number>/<offset>.img (CopyImageRanges; sequence: six
    // digits from 000001), with the interval's fields in its file "interval":
    // "packet P traffic T rpo R from A to B".
    std::string intervalCopies;
    std::vector<ImageRange> intervalCopyRanges;
};

struct ReplicaStats {
    std::size_t connections = 0;
    std::map<std::uint16_t, std::uint64_t> received;  // messages by type, every connection
    std::uint64_t lastPacket = 0;                     // durable in the image and the state file
    std::uint64_t lastConfirmed = 0;                  // in the last FILTER_DELIVERY_CONFIRM sent
    std::uint64_t confirmations = 0;                  // FILTER_DELIVERY_CONFIRM messages sent
    std::uint64_t microsnapshots = 0;                 // applied whole
    std::uint64_t transactions = 0;                   // records applied
    std::uint64_t dies = 0;                           // FILTER_DIE sent
    std::uint64_t drops = 0;                          // incomplete microsnapshots given up
    std::uint64_t digests = 0;                        // block digests sent in FILTER_PUT_HASHES
    std::uint64_t undigested = 0;                     // blocks answered without a digest
    std::uint64_t allocationMaps = 0;                 // FILTER_PUT_ALLOCATED_BLOCKS sent
    std::vector<ControlRecord> records;  // markers, interval ends, restore points, as received
    std::uint16_t version = 0;           // negotiated on the last connection
    std::vector<std::string> announced;  // "last/notTransferred" per FILTER_START_SENDING sent
    std::vector<std::string> errors;     // refused messages and failed connections, with reasons
    std::vector<std::string> events;     // a line per notable step, for test failure output
    std::uint64_t intervalCopies = 0;    // copies made by the interval-end hook
    bool tls = false;                    // the last connection ran TLS
    std::string clientFingerprint;       // of the last TLS connection
};

class ReplicaNode {
public:
    // Opens (or creates) the image and reads the state file; throws std::exception with a clear
    // text when either cannot be used.
    explicit ReplicaNode(ReplicaOptions options);
    ~ReplicaNode();
    ReplicaNode(const ReplicaNode&) = delete;
    ReplicaNode& operator=(const ReplicaNode&) = delete;

    std::string Address4() const;  // "127.0.0.1:<port>"
    std::uint16_t Port() const;

    ReplicaStats Stats();
    // Waits until `done` holds; false when `limit` passes first.
    bool WaitFor(const std::function<bool(const ReplicaStats&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // BLAKE3 of `length` image bytes at `offset` (read on the node's thread).
    std::array<std::uint8_t, 32> Digest(std::uint64_t offset, std::uint64_t length);
    // Processor time the node's two threads have used so far, in seconds (benchmarks tell the
    // node's share of a run from the rest of the process with it).
    double CpuSeconds() const;

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr::peer
