// The packet checks: every fault is found in its order, with its exception type, code and text.
#include "win-guest/filter/filter-local-message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "common/windows/win-exception.h"
#include "filter-api/wire.h"

namespace vyr::win_guest {
namespace filter_local_message_test {
namespace {

namespace fa = filter_api;

// The fields of a packet header that the checks look at. `length` is the payload length written
// into the header and is independent of `size`, so a case can claim more data than it carries.
struct Packet {
    std::uint16_t type;
    std::uint32_t size;  // bytes handed to the check
    std::uint8_t traffic = 2;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::uint32_t> declared;  // when it differs from the size
};

std::vector<std::uint8_t> Build(const Packet& p) {
    // The buffer has at least 48 bytes so that the stores up to offset 47 stay inside it, even for
    // a 32-byte marker. The checks are still told only `size`.
    std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(p.size, 48), 0);
    fa::StoreU64(bytes.data(), fa::kFilterMessageMagic);
    fa::StoreU32(bytes.data() + 8, p.declared.value_or(p.size));
    // The type is stored low byte first at offsets 12 and 13, the place the checks read it from.
    bytes[12] = static_cast<std::uint8_t>(p.type);
    bytes[13] = static_cast<std::uint8_t>(p.type >> 8);
    fa::StoreU64(bytes.data() + 16, 77);
    bytes[24] = p.traffic;
    fa::StoreU64(bytes.data() + 32, p.offset);
    fa::StoreU64(bytes.data() + 40, p.length);
    return bytes;
}

struct Expectation {
    const char* name;
    Packet packet;
    std::uint32_t winCode;    // 0: none
    const char* runtimeText;  // null: none
};

// Runs one check on the built packet. A return without an exception passes only if the case
// expects neither a code nor a text, so a fault that goes unnoticed is reported as "accepted".
void Check(const Expectation& e,
           const std::function<void(const std::vector<std::uint8_t>&)>& validate) {
    const std::vector<std::uint8_t> bytes = Build(e.packet);
    SCOPED_TRACE(e.name);
    try {
        validate(bytes);
        EXPECT_TRUE(e.winCode == 0 && e.runtimeText == nullptr) << "accepted";
    } catch (const WinException& x) {
        EXPECT_EQ(static_cast<std::uint32_t>(x.Code()), e.winCode) << x.what();
        // Only the start of the text is compared: it must carry the full packet size, while the
        // type's name after it is left open.
        const std::string start =
            "Invalid message. Size: " + std::to_string(e.packet.size) + ". Type: ";
        EXPECT_THAT(x.what(), ::testing::StartsWith(start)) << x.what();
    } catch (const RuntimeException& x) {
        ASSERT_NE(e.runtimeText, nullptr) << x.what();
        EXPECT_EQ(std::string(x.what()), e.runtimeText);
    }
}

TEST(FilterLocalMessage, ValidateBufferFindsEachFault) {
    // Several cases carry two faults to pin the order. The wrapping transaction also lacks data,
    // yet must report the overflow: its offset leaves 0xFFF up to the 64-bit maximum and its
    // length is 0x2000. The length of 2^64 - 11 would become 37 if 48 were added to it, and 48
    // bytes would then seem enough; the expected code shows that this sum is not formed.
    const Expectation cases[] = {
        {"traffic marker", {1, 32}, 0, nullptr},
        {"traffic byte 0", {1, 32, 0}, 0xD0000702, nullptr},
        {"traffic byte 3", {1, 32, 3}, 0xD0000702, nullptr},
        {"short interval marker", {2, 39}, 0xD0000023, nullptr},
        {"interval marker", {2, 40}, 0, nullptr},
        {"sync tag", {8, 40}, 0, nullptr},
        {"whole transaction", {3, 48 + 100, 2, 4096, 100}, 0, nullptr},
        {"transaction one byte short", {3, 48 + 99, 2, 4096, 100}, 0xD0000023, nullptr},
        {"transaction one byte long", {3, 48 + 101, 2, 4096, 100}, 0, nullptr},
        {"transaction range wraps",
         {3, 48 + 16, 2, 0xFFFFFFFFFFFFF000, 0x2000},
         0xD0000095,
         nullptr},
        {"zero transaction range wraps",
         {5, 48, 2, 0xFFFFFFFFFFFFF000, 0x2000},
         0xD0000095,
         nullptr},
        {"zero transaction's length is not its size", {5, 48, 2, 0, 1 << 20}, 0, nullptr},
        {"length past 64 bits with the header",
         {3, 48, 2, 0, ~std::uint64_t{0} - 10},
         0xD0000023,
         nullptr},
        {"unknown type 4", {4, 48}, 0, "Invalid message type: 4"},
        {"size before type",
         {4, 48, 2, 0, 0, 40},
         0,
         "Invalid message: declared message size 40 does not match data size 48"},
    };
    for (const Expectation& e : cases) {
        Check(e, [&](const std::vector<std::uint8_t>& bytes) {
            FilterLocalMessage::ValidateBuffer(bytes.data(), e.packet.size);
        });
    }
}

TEST(FilterLocalMessage, ValidateBuffersChecksASplitTransaction) {
    // {packet, bytes of the first piece}
    struct Split {
        // `first` says where the packet is cut: 48 leaves exactly the header in the first piece,
        // 47 leaves it one byte short. A sync tag of 48 bytes passes the one-piece check but is
        // refused here, because only transactions may be split.
        Expectation expectation;
        std::uint32_t first;
    };
    const Split cases[] = {
        {{"split transaction", {3, 48 + 4096, 2, 0, 4096}, 0, nullptr}, 48},
        {{"header not in the first piece", {3, 48 + 4096, 2, 0, 4096}, 0xD0000023, nullptr}, 47},
        {{"split sync tag", {8, 48}, 0, "Invalid message type: 8"}, 40},
        {{"missing data", {3, 48 + 10, 2, 0, 4096}, 0xD0000023, nullptr}, 48},
        {{"bad traffic", {3, 48 + 16, 9, 0, 16}, 0xD0000702, nullptr}, 48},
    };
    for (const Split& s : cases) {
        Check(s.expectation, [&](const std::vector<std::uint8_t>& bytes) {
            // The second piece is zeros of the remaining size. Its content does not matter, since
            // only its size enters the check.
            const std::vector<std::uint8_t> second(s.expectation.packet.size - s.first, 0);
            FilterLocalMessage::ValidateBuffers(bytes.data(), s.first, second.data(),
                                                second.size());
        });
    }
}

// The head starts with two faults, a declared size of 12 and a wrong magic, and the size must be
// reported first. Once the size is 32 the magic is reported, and with both right the 16 bytes pass
// although the packet declares 32.
TEST(FilterLocalMessage, HeaderCheckTakesTheSizeBeforeTheMagic) {
    std::vector<std::uint8_t> head = Build({1, 32});
    fa::StoreU32(head.data() + 8, 12);
    fa::StoreU64(head.data(), 0x1122334455667788);
    try {
        FilterLocalMessage::ValidateHeaderBuffer(head.data(), 16);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid message: declared message size is less than header size 12");
    }
    fa::StoreU32(head.data() + 8, 32);
    try {
        FilterLocalMessage::ValidateHeaderBuffer(head.data(), 16);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid magic value: 1122334455667788");
    }
    fa::StoreU64(head.data(), fa::kFilterMessageMagic);
    EXPECT_NO_THROW(FilterLocalMessage::ValidateHeaderBuffer(head.data(), 16));
}

// Adds up the amounts handed back, so that a missing or a repeated release changes the total.
class CountingOwner final : public IReservationOwner {
public:
    void Release(std::uint64_t amount) noexcept override { released += amount; }
    std::uint64_t released = 0;
};

TEST(FilterLocalMessage, DestructionHandsTheReservationBackOnce) {
    auto owner = std::make_shared<CountingOwner>();
    {
        // Null buffers and a null head are enough here, because creation only stores them and the
        // test reads no packet field.
        auto message = FilterLocalMessage::Create(nullptr, nullptr, 0);
        message->SetReservation(owner, 100);
        message->SetReservation(owner, 40);  // replacing hands the first back
        EXPECT_EQ(owner->released, 100u);
    }
    // The 100 came back when it was replaced and the 40 when the message was destroyed.
    EXPECT_EQ(owner->released, 140u);
}

}  // namespace
}  // namespace filter_local_message_test
}  // namespace vyr::win_guest
