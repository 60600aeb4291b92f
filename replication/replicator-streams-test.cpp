/*
 * Checks the stream factories of a replication against a scripted peer: which connection index is
 * accepted, how large a body each direction admits, and that a refused header costs no memory. The
 * fixture builds the chain from memory limit to allocator to factories, and ConnectOutgoing turns
 * the asynchronous connect and hello into one blocking call. The tests share the allocated counter
 * with the allocator and compare its value before and after a read to see where message memory
 * came from.
 */
#include "replication/replicator-streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buffers/memory-limit.h"
#include "common/generic-errc.h"
#include "replication/stream-test-support.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/microsnapshot-limits.h"

namespace vyr {
namespace {

using testing::Eventually;

// Serves a limit for the traffic kind only and answers null for the others, so the memory under
// test has a single configured source.
class OneLimitSettings final : public IAllocatorSettings {
public:
    explicit OneLimitSettings(std::shared_ptr<IBufferLimit> limit) : mLimit(std::move(limit)) {}
    std::shared_ptr<IBufferLimit> Limit(std::uint32_t kind) override {
        return kind == GuestReplicatorMemory::kTrafficKind ? mLimit : nullptr;
    }
    // Nothing is guaranteed beyond the limit.
    std::uint64_t GuaranteedCount(std::uint32_t) override { return 0; }

private:
    std::shared_ptr<IBufferLimit> mLimit;
};

// A header of `type` announcing `bodySize` bytes, written by the peer's encoder, without a body.
peer::Bytes HeaderAnnouncing(std::uint16_t type, std::uint64_t bodySize) {
    peer::Writer w;
    // The fields add up to 8 + 8 + 2 + 2 + 2 + 4 + 8 + 2 = 36 bytes, the header length that the
    // tests pass to ValidateHeader.
    w.U64(peer::kMagic).U64(bodySize).U16(peer::kVersion13).U16(type).U16(0).U32(0).U64(0).U16(0);
    return w.Take();
}

class ReplicatorStreamsTest : public testing::ServiceFixture {
protected:
    // The outgoing stream of this replication over a connection to `peer`.
    std::shared_ptr<IMessageStream> ConnectOutgoing(peer::TestPeer& peer) {
        TcpSockets sockets(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
        std::shared_ptr<IAsyncSocket> socket = sockets.Create();
        // Shared with the callback, so the result has a valid place to go even if it comes after
        // this function has given up waiting.
        auto connected = std::make_shared<Eventually<std::error_code>>();
        socket->Connect(std::vector<std::string>{peer.Address4()}, testing::Into(connected));
        EXPECT_EQ(connected->Get("connect"), std::error_code());
        auto created = std::make_shared<Eventually<std::shared_ptr<IMessageStream>>>();
        // The hello goes out on the connected socket, so this step must follow the connect. The
        // handler keeps only the stream, which can be null; callers therefore assert on it before
        // reading.
        outgoing.Create(
            BuildTargetHello("id", "connection"), socket,
            IMessageStreams::CreateHandler([created](Message, std::shared_ptr<IAsyncSocket>,
                                                     std::shared_ptr<IMessageStream> stream) {
                created->Set(std::move(stream));
            }));
        return created->Get("outgoing stream");
    }

    // The members below are initialised in declaration order and each builds on earlier ones, so
    // their order matters: config needs log, memory needs the limit and the counter, streams needs
    // memory, and outgoing needs streams.
    testing::ReplicatorTestLog log{testing::kStreamsReplicationId};
    std::shared_ptr<ReplicatorConfig> config = testing::MakeStreamsConfig(log);
    std::shared_ptr<ReplicatorIoContext> ioContext = std::make_shared<ReplicatorIoContext>(
        std::shared_ptr<IAsioService>(service), std::shared_ptr<IAsioService>(service));
    // 64 MiB leaves room for a body of the largest size the tests admit, 0x2000000 bytes or 32
    // MiB.
    MemoryLimit memoryLimit = MemoryLimit::Create(64ull << 20, 80, 85, "Streams");
    // Handed to memory as well, so the tests see its allocations as they happen.
    std::shared_ptr<IBufferLimit::Counter> allocated = std::make_shared<IBufferLimit::Counter>(0);
    std::shared_ptr<GuestReplicatorMemory> memory = std::make_shared<GuestReplicatorMemory>(
        *service, std::make_shared<OneLimitSettings>(memoryLimit.limit), allocated,
        std::weak_ptr<WaitingAllocator::Recorder>());
    std::shared_ptr<DaemonReplicatorStreams> streams = std::make_shared<DaemonReplicatorStreams>(
        ioContext, config, memory,
        std::make_shared<GuestStreamProtocolVersion>(std::make_shared<testing::VersionConfig>()),
        nullptr);
    OutgoingReplicatorStreams outgoing{config, streams};
};

TEST_F(ReplicatorStreamsTest, IncomingStreamsOnlyForTheTrafficConnection) {
    EXPECT_TRUE(streams->CreateIncomingStreams({0, "peer"}));
    try {
        streams->CreateIncomingStreams({1, "peer"});
        // Reached only if the call above did not throw; the failure is recorded without ending the
        // test.
        ADD_FAILURE() << "stream index 1 has no allocator";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Invalid connection type"), std::string::npos);
    }
    // Both results are alive during the comparison, so different pointers do mean different
    // objects.
    EXPECT_NE(streams->CreateOutgoingStreams({0, "a"}), streams->CreateOutgoingStreams({0, "a"}))
        << "a fresh factory for every attempt";
}

TEST_F(ReplicatorStreamsTest, BodyLimitsOfEachDirection) {
    // The largest body that each direction admits for a message type.
    struct Case {
        std::uint16_t type;
        std::uint64_t incoming;
        std::uint64_t outgoing;
    };
    constexpr std::uint64_t k1MiB = 1u << 20;
    const std::vector<Case> cases = {
        {protocol::TARGET_TAKE_TRANSACTION, 0x2000000, 0x2000000},
        {protocol::TARGET_DISK_BLOCK, 0x2000000, 0x2000000},
        {protocol::TARGET_TAKE_MICROSNAPSHOT_META, 0x2000000, k1MiB},
        // A microsnapshot message is no larger than the builder cuts it.
        {protocol::TARGET_TAKE_MICROSNAPSHOT, kMicrosnapshotMostBodySize, 0x2000000},
        {protocol::FILTER_DELIVERY_CONFIRM, k1MiB, k1MiB},
        {protocol::ERROR_CODE, k1MiB, k1MiB},
        {protocol::HEARTBEAT, k1MiB, k1MiB},
        {protocol::FILTER_DIE, k1MiB, k1MiB},
        {protocol::SPEED_NOTIFICATION, 0x2000000, 0x2000000},
        {protocol::FILTER_PUT_HASHES, 0x2000000, 0x2000000},
        {protocol::FILTER_PUT_ALLOCATED_BLOCKS, 0x2000000, 0x2000000},
    };
    const auto incoming = DaemonReplicatorStreams::IncomingSizeLimit();
    const auto outgoingLimit = DaemonReplicatorStreams::OutgoingSizeLimit();
    const protocol::AnyVersion any;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(VyrStreamProtocol::BodyLimit(c.type, *incoming), c.incoming);
        EXPECT_EQ(VyrStreamProtocol::BodyLimit(c.type, *outgoingLimit), c.outgoing);
        // Tries both sides of the boundary, as the limit itself is still allowed: with 1 MiB, a
        // header announcing 1048576 bytes passes and one announcing 1048577 does not.
        for (const auto& [limit, size] :
             {std::pair{incoming, c.incoming}, std::pair{outgoingLimit, c.outgoing}}) {
            // The temporary header lives until the end of the full expression, so the pointer
            // stays valid during the call.
            EXPECT_TRUE(VyrStreamProtocol::ValidateHeader(HeaderAnnouncing(c.type, size).data(), 36,
                                                          any, *limit));
            EXPECT_FALSE(VyrStreamProtocol::ValidateHeader(
                HeaderAnnouncing(c.type, size + 1).data(), 36, any, *limit));
        }
    }
}

// Each case announces more than the outgoing limit for its type, some by a single byte. The size 1
// << 40 has only zeros in its low 32 bits, so it would slip through if the length were cut to 32
// bits before the check.
TEST_F(ReplicatorStreamsTest, LargeHeadersFromTheNextNodeAreRefusedBeforeAllocation) {
    struct Case {
        std::uint16_t type;
        std::uint64_t bodySize;
    };
    const std::vector<Case> cases = {
        {protocol::FILTER_DELIVERY_CONFIRM, 0xFFFFFFFFull},
        {protocol::FILTER_DELIVERY_CONFIRM, 1ull << 40},
        {protocol::SPEED_NOTIFICATION, 0x2000001},
        {protocol::FILTER_PUT_HASHES, 0x2000001},
        {protocol::FILTER_PUT_ALLOCATED_BLOCKS, 0xFFFFFFFFull},
        {protocol::ERROR_CODE, (1u << 20) + 1},
        {protocol::FILTER_DIE, (1u << 20) + 1},
        {protocol::TARGET_TAKE_TRANSACTION, 0x2000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " announcing " + std::to_string(c.bodySize));
        // A valid confirmation comes first, to show that the stream works and draws on the counted
        // memory. The second header has no body behind it, so the error must come from the header
        // alone.
        peer::TestPeer peer({{peer::Send(peer::Frame(protocol::FILTER_DELIVERY_CONFIRM,
                                                     peer::Writer().U64(7).Take())),
                              peer::Send(HeaderAnnouncing(c.type, c.bodySize))}});
        std::shared_ptr<IMessageStream> stream = ConnectOutgoing(peer);
        ASSERT_TRUE(stream);
        // Taken after the connection is set up, so that what the setup allocated does not count.
        const std::uint64_t before = allocated->load();
        const Message confirm = testing::ReadAsync(*stream)->Get("confirmation");
        EXPECT_EQ(MessageHeader::Type(confirm), protocol::FILTER_DELIVERY_CONFIRM);
        // 44 is the 36-byte header plus the 8-byte number in the body.
        EXPECT_GE(allocated->load(), before + 44) << "drawn from the replication's memory";
        // confirm stays in scope until the end of the loop body, so its memory is still counted
        // and its release cannot hide a new allocation.
        const std::uint64_t holding = allocated->load();
        const Message refused = testing::ReadAsync(*stream)->Get("refused header");
        EXPECT_EQ(static_cast<std::error_code>(refused),
                  make_error_code(GenericErrc::ProtocolError));
        EXPECT_LE(allocated->load(), holding) << "nothing allocated for the refused header";
    }
}

// The next node's map of allocated 1 MiB blocks for a 16 TiB disk is 2 MiB long: it is read whole,
// from the replication's memory.
TEST_F(ReplicatorStreamsTest, BlockMapsOfLargeDisksPassFromTheNextNode) {
    // 16 TiB in blocks of 1 MiB is 16777216 blocks. At one bit each the map takes 2097152 bytes,
    // which is above the 1 MiB that other types get and well below 32 MiB.
    constexpr std::uint32_t kBits = 16u << 20;
    constexpr std::uint32_t kMapBytes = kBits / 8;
    peer::Writer body;
    // These fields take 4 + 4 + 1 = 9 bytes; the map follows them directly.
    body.U32(kBits).U32(kMapBytes).U8(0);
    peer::Bytes bytes = body.Take();
    bytes.resize(bytes.size() + kMapBytes, 0xA5);
    peer::TestPeer peer({{peer::Send(peer::Frame(protocol::FILTER_PUT_ALLOCATED_BLOCKS, bytes))}});
    std::shared_ptr<IMessageStream> stream = ConnectOutgoing(peer);
    ASSERT_TRUE(stream);
    const std::uint64_t before = allocated->load();
    const Message map = testing::ReadAsync(*stream)->Get("block map");
    // A failed read also yields a Message, one that carries an error code, so the type is asserted
    // before the body is read.
    ASSERT_EQ(MessageHeader::Type(map), protocol::FILTER_PUT_ALLOCATED_BLOCKS)
        << static_cast<std::error_code>(map).message();
    // The header and the whole body: 36 + 9 + 2097152 = 2097197 bytes.
    EXPECT_EQ(map.TotalSize(), 36u + bytes.size());
    EXPECT_EQ(ReadBody<ProtocolFilterPutAllocatedBlocks>(map).bitsCount, kBits);
    EXPECT_GE(allocated->load(), before + kMapBytes) << "drawn from the replication's memory";
}

}  // namespace
}  // namespace vyr
