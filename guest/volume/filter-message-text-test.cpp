/*
 * Pins the exact log text of ring packets. Head builds a raw packet head from plain numbers, and
 * PacketText must pick the form by the type stored in it. The last test passes a buffer of just 32
 * bytes, the size a traffic marker needs.
 */
#include "guest/volume/filter-message-text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "filter-api/packet.h"

namespace vyr::guest {
namespace {

namespace fa = filter_api;

// A 48-byte head of the given type with the two words at 32 and 40.
std::array<std::uint8_t, 48> Head(std::uint16_t type, std::uint64_t packet, std::uint8_t traffic,
                                  std::uint64_t word32 = 0, std::uint64_t word40 = 0) {
    std::array<std::uint8_t, 48> head{};
    const fa::FilterMessageHeader header =
        fa::MakePacketHeader(static_cast<fa::PacketType>(type), 48, packet, fa::TrafficClass::Clean);
    std::memcpy(head.data(), &header, sizeof header);
    // Overwrites the class set by MakePacketHeader with the raw byte, which allows values outside
    // the enumeration, such as the 3 that must read UNKNOWN(3).
    head[24] = traffic;
    std::memcpy(head.data() + 32, &word32, 8);
    std::memcpy(head.data() + 40, &word40, 8);
    return head;
}

TEST(FilterMessageText, TrafficTexts) {
    EXPECT_EQ(TrafficText(1), "DIRTY");
    EXPECT_EQ(TrafficText(2), "CLEAN");
    EXPECT_EQ(TrafficText(0), "UNKNOWN(0)");
    EXPECT_EQ(TrafficText(255), "UNKNOWN(255)");
}

TEST(FilterMessageText, EachKindByItsType) {
    struct Case {
        std::array<std::uint8_t, 48> head;
        const char* text;
    };
    // The offsets probe the rounding to 1 MiB: 0xfffff is the last byte of the first unit and
    // gives 0x0, while a full 64-bit offset keeps its upper digits. Sizes stay decimal after the
    // hexadecimal offset, so 0x2000 reads 8192. Type 4 has no form of its own and gives its type
    // text alone.
    const Case cases[] = {
        {Head(1, 7, 2), "packet: 7, traffic: CLEAN"},
        {Head(2, 8, 1, 99), "packet: 8, traffic: DIRTY, interval id: 99"},
        {Head(7, 9, 2, 12345), "packet: 9, traffic: CLEAN, id: 12345"},
        {Head(8, 10, 3, 4), "packet: 10, traffic: UNKNOWN(3), id: 4"},
        {Head(3, 11, 2, 0x12345678, 4096),
         "packet: 11, traffic: CLEAN, offset: 0x12345678 <0x12300000>, size: 4096"},
        {Head(5, 12, 1, 0xFFFFF, 0x2000),
         "packet: 12, traffic: DIRTY, offset: 0xfffff <0x0>, size: 8192"},
        {Head(5, 13, 1, 0xABCDEF0123456789, 1),
         "packet: 13, traffic: DIRTY, offset: 0xabcdef0123456789 <0xabcdef0123400000>, size: 1"},
        {Head(4, 14, 2), "UNKNOWN(4)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PacketText(c.head.data()), c.text);
    }
}

TEST(FilterMessageText, ViewsReadOnlyTheirKindsMinimumSize) {
    // A 32-byte traffic marker at the very end of a buffer: reading it touches nothing beyond.
    const auto full = Head(1, 42, 1);
    // An array of exactly the marker's size, without the two words that Head places at 32 and 40.
    std::array<std::uint8_t, 32> marker{};
    std::memcpy(marker.data(), full.data(), marker.size());
    const auto view = fa::FilterMessageTrafficMarker::Read(marker.data());
    EXPECT_EQ(view.packetNumber, 42u);
    EXPECT_EQ(view.traffic, 1u);
    EXPECT_EQ(PacketText(marker.data()), "packet: 42, traffic: DIRTY");
}

}  // namespace
}  // namespace vyr::guest
