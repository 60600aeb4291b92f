#pragma once
// The replica node's tests: a node on an image in a temporary folder, the connecting side's
// handshake and confirmations, microsnapshot parts made with the peer's encoder, and a plain
// model of what the image should hold.
#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/temp-dir-test-util.h"
#include "tests/peer/replica-node.h"
#include "tests/peer/replica-test-client.h"
#include "tests/peer/test-peer.h"
#include "tests/peer/wire.h"

namespace vyr::peer::testing {

constexpr std::uint64_t kImage = 1 << 20;

// A region of a microsnapshot: bytes at a position, or that many sectors of zeros.
struct Region {
    std::uint64_t position = 0;
    Bytes data;
    std::uint32_t zeroSectors = 0;
};

inline Bytes Pattern(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

inline MicrosnapshotPart PartOf(std::uint64_t first, std::uint64_t last, std::uint64_t reversed,
                                bool firstPart, const std::vector<Region>& regions,
                                std::uint64_t total) {
    MicrosnapshotPart part;
    part.firstPacket = first;
    part.lastPacket = last;
    part.reversedIndex = reversed;
    part.flags = firstPart ? kFirstPart : 0;
    part.dataTotalSize = total;
    part.traffic = 1;
    for (const Region& r : regions) {
        if (r.zeroSectors != 0) {
            part.entries.push_back({r.position, kZeroRange, r.zeroSectors});
        } else {
            part.entries.push_back(
                {r.position, 0, static_cast<std::uint32_t>(r.data.size() / 512)});
            part.data.insert(part.data.end(), r.data.begin(), r.data.end());
        }
    }
    return part;
}

inline Bytes Part(std::uint64_t first, std::uint64_t last, std::uint64_t reversed, bool firstPart,
                  const std::vector<Region>& regions, std::uint64_t total = 1 << 20) {
    return Frame(kTargetTakeMicrosnapshot,
                 MicrosnapshotBody(PartOf(first, last, reversed, firstPart, regions, total)));
}

// A message that the node must refuse: it answers with an ERROR_CODE that names the reason,
// closes the connection, and neither the image nor the state file change.
struct HostileCase {
    const char* name;
    std::function<Bytes()> message;
    const char* reason;
};

struct Announced {
    Header header;
    std::uint64_t last = 0;
    std::uint32_t notTransferred = 0;
    std::vector<RouteEntry> route;
};

class ReplicaNodeFixture : public ::testing::Test {
protected:
    ReplicaOptions Options() {
        ReplicaOptions o;
        o.imagePath = (dir.Path() / "image").string();
        o.statePath = (dir.Path() / "state").string();
        o.imageSize = imageSize;
        return o;
    }
    void Start(ReplicaOptions o) {
        node.reset();
        node = std::make_unique<ReplicaNode>(std::move(o));
    }

    // The connecting side up to the FILTER_START_SENDING it gets.
    std::optional<Announced> Handshake(ReplicaClient& c, std::uint16_t version = kVersion13,
                                       bool tls = false) {
        const auto intro = c.ReceiveMessage();
        if (!intro || ParseHeader(*intro)->type != kIntroduction) {
            ADD_FAILURE() << "no INTRODUCTION";
            return std::nullopt;
        }
        if (tls && !c.StartTls()) {
            ADD_FAILURE() << "TLS handshake failed";
            return std::nullopt;
        }
        c.Send(Frame(kTargetHello, HelloBody("r-1", "c-1"), version, version == kVersion13));
        if (version == kVersion12) {
            Writer w;
            c.Send(Frame(kSourceProxyStartTransfer, w.U32(1).U32(2).Get(), version, false));
        }
        const auto start = c.ReceiveMessage();
        if (!start) {
            ADD_FAILURE() << "no FILTER_START_SENDING";
            return std::nullopt;
        }
        Announced a;
        a.header = *ParseHeader(*start);
        Reader r(BodyOf(*start));
        a.last = r.U64();
        a.notTransferred = r.U32();
        if (version == kVersion13) {
            a.route = ParseRoute(*start).value_or(std::vector<RouteEntry>{});
        }
        EXPECT_EQ(a.header.type, kFilterStartSending);
        return a;
    }

    // The next message must be FILTER_DELIVERY_CONFIRM; its packet number.
    std::optional<std::uint64_t> Confirmation(ReplicaClient& c) {
        const auto m = c.ReceiveMessage();
        if (!m || ParseHeader(*m)->type != kFilterDeliveryConfirm || m->size() != 44) {
            ADD_FAILURE() << "no FILTER_DELIVERY_CONFIRM";
            return std::nullopt;
        }
        const Header h = *ParseHeader(*m);
        if (h.version == kVersion13) {
            EXPECT_EQ(h.checksumKind, 1);
            EXPECT_EQ(h.checksum, ChecksumOf(*m));
        }
        return ReadU64(m->data() + kHeaderSize);
    }

    void Apply(const std::vector<Region>& regions) {
        for (const Region& r : regions) {
            if (r.zeroSectors != 0) {
                std::memset(model.data() + r.position, 0,
                            static_cast<std::size_t>(r.zeroSectors) * 512);
            } else {
                std::copy(r.data.begin(), r.data.end(),
                          model.begin() + static_cast<std::ptrdiff_t>(r.position));
            }
        }
    }
    std::array<std::uint8_t, 32> ModelDigest() const {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, model.data(), model.size());
        std::array<std::uint8_t, 32> d{};
        blake3_hasher_finalize(&h, d.data(), d.size());
        return d;
    }
    std::string StateFile() const {
        std::ifstream f(dir.Path() / "state");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool WaitReceived(std::uint16_t type, std::uint64_t count) {
        return node->WaitFor([&](const ReplicaStats& s) {
            auto it = s.received.find(type);
            return it != s.received.end() && it->second >= count;
        });
    }

    // Each case on a connection of its own to the running node: the reply is an ERROR_CODE
    // (messages the node sends before it, such as answers to requests ahead of the refused one,
    // are passed over), the connection closes, and image and state file are as they were.
    void ExpectEachRefused(const std::vector<HostileCase>& cases) {
        const auto digest = node->Digest(0, imageSize);
        const std::string state = StateFile();
        for (const HostileCase& test : cases) {
            SCOPED_TRACE(test.name);
            const std::size_t errors = node->Stats().errors.size();
            ReplicaClient c(node->Port());
            ASSERT_TRUE(Handshake(c));
            c.Send(test.message());
            std::optional<Bytes> reply;
            do {
                reply = c.ReceiveMessage();
                ASSERT_TRUE(reply);
            } while (ParseHeader(*reply)->type != kErrorCode &&
                     ParseHeader(*reply)->type != kFilterDeliveryConfirm);
            ASSERT_EQ(ParseHeader(*reply)->type, kErrorCode);
            const auto error = ParseErrorCode(BodyOf(*reply));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->value, 134);
            EXPECT_EQ(error->category, "generic");
            EXPECT_NE(error->text.find(test.reason), std::string::npos) << error->text;
            EXPECT_TRUE(c.ClosedByPeer());
            EXPECT_EQ(node->Digest(0, imageSize), digest);
            EXPECT_EQ(StateFile(), state);
            const ReplicaStats s = node->Stats();
            ASSERT_EQ(s.errors.size(), errors + 1);
            EXPECT_EQ(s.errors.back(), error->text);
        }
    }

    // A fixture that wants another size sets both in its constructor.
    std::uint64_t imageSize = kImage;
    Bytes model = Bytes(kImage, 0);
    platform::TempDir dir;
    std::unique_ptr<ReplicaNode> node;
};

}  // namespace vyr::peer::testing
