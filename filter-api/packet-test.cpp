/*
 * Ties each way a ring packet can be malformed to the exact status CheckPacket returns for it.
 * Test packets come from one helper that takes the size claimed in the header apart from the real
 * buffer length, and the table uses that gap for truncated and contradictory packets. The
 * remaining tests read back an accepted transaction's view and pin the byte order of the magic.
 */
#include "filter-api/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyr::filter_api {
namespace {

using S = FilterMessageStatus;

// `size` is only what the header claims, `length` is what exists. A field that would not fit whole
// is left out: 31 bytes cut the header's last byte, 40 bytes hold f32 but not f40. The packet
// number is fixed at 9.
std::vector<uint8_t> Packet(uint32_t size, uint32_t type, uint8_t traffic, uint64_t f32,
                            uint64_t f40, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    FilterMessageHeader h = MakePacketHeader(static_cast<PacketType>(type), size, 9,
                                             static_cast<TrafficClass>(traffic));
    std::memcpy(bytes.data(), &h, std::min(length, sizeof h));
    if (length >= 40) {
        StoreU64(bytes.data() + 32, f32);
    }
    if (length >= 48) {
        StoreU64(bytes.data() + 40, f40);
    }
    return bytes;
}

TEST(CheckPacket, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        S status;
    };
    auto badMagic = Packet(32, 1, 2, 0, 0, 32);
    badMagic[0] ^= 1;
    auto dirtyPad = Packet(32, 1, 2, 0, 0, 32);
    // Byte 30 falls in the header's `zero` field, which covers bytes 25 to 31.
    dirtyPad[30] = 1;
    // A claimed size of 52 leaves 52 - 48 = 4 body bytes, so a length field of 5 disagrees. A zero
    // transaction stays at 48 bytes whatever length it covers, here 1 MiB.
    const Case cases[] = {
        {"traffic marker", Packet(32, 1, 2, 0, 0, 32), S::Success},
        {"interval marker", Packet(40, 2, 1, 77, 0, 40), S::Success},
        {"transaction of 4 bytes", Packet(52, 3, 1, 4096, 4, 52), S::Success},
        {"zero transaction", Packet(48, 5, 1, 4096, 1 << 20, 48), S::Success},
        {"sync item tag", Packet(40, 7, 2, 3, 0, 40), S::Success},
        {"sync tag", Packet(40, 8, 2, 3, 0, 40), S::Success},
        {"header cut short", Packet(32, 1, 2, 0, 0, 31), S::BufferTooSmall},
        {"bad magic", badMagic, S::InvalidMessage},
        {"unused type 4", Packet(40, 4, 2, 0, 0, 40), S::ObjectTypeMismatch},
        {"traffic class 0", Packet(32, 1, 0, 0, 0, 32), S::InvalidMessage},
        {"padding not zero", dirtyPad, S::InvalidMessage},
        {"marker with wrong size", Packet(40, 1, 2, 0, 0, 40), S::InvalidBufferSize},
        {"transaction shorter than its header", Packet(40, 3, 1, 0, 0, 48), S::InvalidBufferSize},
        {"transaction length disagrees", Packet(52, 3, 1, 0, 5, 52), S::InvalidBufferSize},
        {"transaction body missing", Packet(52, 3, 1, 0, 4, 51), S::BufferTooSmall},
        {"write end overflows", Packet(48, 5, 1, UINT64_MAX, 2, 48), S::IntegerOverflow},
    };
    for (const Case& c : cases) {
        PacketView view{};
        EXPECT_EQ(CheckPacket(c.bytes.data(), c.bytes.size(), &view), c.status) << c.name;
    }
}

TEST(CheckPacket, ViewOfATransaction) {
    auto bytes = Packet(52, 3, 1, 8192, 4, 52);
    // The body starts right after the 48-byte transaction header. view.body points into `bytes`,
    // so the vector must outlive the view.
    std::memcpy(bytes.data() + 48, "data", 4);
    PacketView view{};
    ASSERT_EQ(CheckPacket(bytes.data(), bytes.size(), &view), S::Success);
    EXPECT_EQ(view.type, PacketType::Transaction);
    EXPECT_EQ(view.packetNumber, 9u);
    EXPECT_EQ(view.traffic, TrafficClass::Dirty);
    EXPECT_EQ(view.field32, 8192u);
    EXPECT_EQ(view.bodySize, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.body), 4), "data");
}

TEST(PacketHeader, MagicSpellsTheNameInMemory) {
    const FilterMessageHeader h = MakePacketHeader(PacketType::SyncTag, 40, 1, TrafficClass::Clean);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h), 8), "KELVOFLT");
}

}  // namespace
}  // namespace vyr::filter_api
