#pragma once
// TestPeer: the other side of an outgoing replication connection, for tests. It listens on
// 127.0.0.1 and, where the machine has it, on ::1 (ephemeral ports), runs its own I/O thread, and
// plays a script on every accepted connection: connection i plays script i (the last script once
// they run out). It records a transcript per connection: when it was accepted, what each receive
// step got, and whether the other side closed the connection after the script.
//
// In TLS mode (a certificate and key given) a StartTls step runs the server side of a TLS
// handshake on the connection, asking for the other side's certificate and accepting any; every
// later step of that connection runs inside TLS. The transcript then also holds the server name
// the other side sent and the SHA-256 fingerprint of its certificate.
//
// It speaks the wire format through wire.h only and shares no code with the product.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peer/wire.h"

namespace vyr::peer {

struct Step {
    enum class Kind {
        kSend,
        kReceive,
        kReceiveGateRequest,
        kReceiveMessage,
        kPause,
        kClose,
        kStartTls
    };
    Kind kind = Kind::kClose;
    Bytes bytes;                        // kSend
    std::size_t size = 0;               // kReceive: exactly this many bytes
    std::chrono::milliseconds pause{};  // kPause
};

Step Send(Bytes bytes);
Step Receive(std::size_t size);
// u32 n, then n bytes (the gate request); recorded whole.
Step ReceiveGateRequest();
// A 36-byte header, then its body; recorded whole.
Step ReceiveMessage();
Step Pause(std::chrono::milliseconds pause);
Step Close();
// The server side of a TLS handshake; the steps after it run inside TLS.
Step StartTls();

using Script = std::vector<Step>;

struct ConnectionRecord {
    std::chrono::steady_clock::time_point accepted;
    std::vector<Bytes> received;  // one element per receive step, in order
    bool scriptDone = false;
    bool endSeen = false;  // the other side closed (or reset) the connection after the script
    std::chrono::steady_clock::time_point ended;
    Bytes trailing;     // bytes that arrived after the script
    std::string error;  // why the script stopped early, if it did
    // After StartTls: the server name of the ClientHello (empty without one) and the SHA-256
    // fingerprint of the other side's certificate in upper-case hexadecimal (empty without one).
    bool tls = false;
    std::string serverName;
    std::string clientFingerprint;
};

// The peer's own TLS identity, PEM texts.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// One entry of a FILTER_START_SENDING route: version, node kind and node value (10 bytes).
struct RouteEntry {
    std::uint16_t version = kVersion13;
    std::uint32_t kind = 0;
    std::uint32_t value = 0;
};

// Replies and messages the peer sends.
Bytes GatePass();
// Bit 0 set, then the text with its length.
Bytes GateReject(std::string_view text);
// A response that announces `length` bytes of text but carries `text` only.
Bytes GateRejectDeclaring(std::uint32_t length, std::string_view text);
Bytes Introduction(std::uint32_t component, const std::vector<std::uint16_t>& versions,
                   std::string_view moduleVersion);
// FILTER_START_SENDING (type 100): u64 last packet number, u32 count of packets not transferred,
// u32 route length and the route entries; in version 12 the first two fields only (no route).
Bytes FilterStartSending(std::uint64_t lastPacket, std::uint32_t notTransferred,
                         const std::vector<RouteEntry>& route, std::uint16_t version = kVersion13);
// The route of a FILTER_START_SENDING message (header and body) as it stands; none when the body
// is too short for the count it declares.
std::optional<std::vector<RouteEntry>> ParseRoute(std::span<const std::uint8_t> message);
Bytes ErrorCodeMessage(std::int32_t value, std::uint16_t flags, std::string_view text,
                       std::string_view category, std::uint16_t version = kVersion13);

class TestPeer {
public:
    // `tls`: the identity StartTls steps use; without one a StartTls step fails its script.
    explicit TestPeer(std::vector<Script> scripts, std::optional<TlsIdentity> tls = std::nullopt);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // "127.0.0.1:<port>"
    std::string Address4() const;
    // "::1:<port>", or none without an IPv6 loopback.
    std::optional<std::string> Address6() const;

    std::vector<ConnectionRecord> Transcript();
    // Waits until `done` holds for the transcript; false when `limit` passes first.
    bool WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Connections whose scripts have run to the end.
    bool WaitForScripts(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr::peer
