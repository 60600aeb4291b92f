/*
 * Pins the numeric interface and the length, count and content rules of the control records. Most
 * tests are tables: a row builds a raw little record with U64s, runs one check on it and compares
 * the exact status, so changing the order of tests inside a check can break a row even if the
 * record is still refused. Request tables concentrate on counts whose byte size wraps past 2^64,
 * while reply tables also pass what was asked for and expect answers that contradict it to be
 * refused.
 */
#include "filter-api/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter-api/control-codes.h"
#include "filter-api/status.h"

namespace vyr::filter_api {
namespace {

using S = FilterMessageStatus;

// Lays the values end to end in a zeroed buffer of exactly `length` bytes. A value that does not
// fit whole is dropped, not cut, so 6 values in 47 bytes store the first 5 and leave the last 7
// bytes zero. Values fewer than the length leave a zero tail.
std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    size_t at = 0;
    for (uint64_t v : values) {
        if (at + 8 <= length) {
            StoreU64(bytes.data() + at, v);
        }
        at += 8;
    }
    return bytes;
}

// The values are written out as literals because both ends of the interface must agree on them;
// deriving them from the same macros would let a changed macro go unnoticed.
TEST(ControlCodes, MatchTheInterfaceTable) {
    struct Case {
        uint32_t code;
        uint32_t value;
    };
    const Case cases[] = {
        {IOCTL_VYR_GET_CONTROL_DEVICE, 0x00563800}, {IOCTL_VYR_LIST_ACTIVE_FILTERS, 0xCF530FA4},
        {IOCTL_VYR_SEND_SYNC_TAG, 0xCF530FA8},      {IOCTL_VYR_GET_VERSION, 0xCF530FAC},
        {IOCTL_VYR_CONNECT, 0xCF532004},            {IOCTL_START_SENDING, 0xCF532008},
        {IOCTL_VYR_END_INTERVAL, 0xCF532018},       {IOCTL_VYR_CONFIRM_DELIVERY, 0xCF53201C},
        {IOCTL_VYR_GET_METRICS, 0xCF532020},        {IOCTL_VYR_GET_DIRTY_REGIONS, 0xCF53202C},
        {IOCTL_VYR_BEGIN_SYNC_REGIONS, 0xCF532030}, {IOCTL_VYR_CLEAN_SYNC_REGIONS, 0xCF532038},
        {IOCTL_VYR_DROP_SYNC_REGIONS, 0xCF53203C},  {IOCTL_VYR_ACTIVATE, 0xCF532040},
        {IOCTL_VYR_DEACTIVATE, 0xCF532044},         {IOCTL_VYR_GET_STATUS, 0xCF532048},
        {IOCTL_VYR_SEND_SYNC_ITEM_TAGS, 0xCF53204C},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, c.value);
    }
    // The low half of the code is 0x2040, and the function number sits above its two method bits:
    // 0x2040 >> 2 = 0x810 = 2064.
    EXPECT_EQ(ControlCodeFunction(IOCTL_VYR_ACTIVATE), 2064u);
    EXPECT_EQ(ControlCodeDeviceType(IOCTL_VYR_ACTIVATE), kFilterDeviceType);
}

// A status code's numeric value is its index in `expected`, so reordering the enum fails here. The
// static_assert makes a new table entry stop the build until this list and the loop bound are
// extended.
TEST(FilterMessageStatusTable, MapsEveryCode) {
    const uint32_t expected[] = {0x00000000, 0xC000A013, 0xC0000702, 0xC0000206, 0xC0000023,
                                 0x80000005, 0xC0000095, 0xC0000024, 0xC0000221};
    static_assert(sizeof(FilterMessageStatusTable) / sizeof(FilterMessageStatusTable[0]) == 9);
    for (uint32_t code = 0; code < 9; ++code) {
        EXPECT_EQ(static_cast<uint32_t>(ToNtStatus(static_cast<S>(code))), expected[code]) << code;
    }
}

TEST(CheckItemIdList, LengthAndCountTable) {
    struct Case {
        const char* name;
        uint64_t count;
        size_t length;
        S status;
    };
    // n ids need 8 + 8n bytes. Overflow is reported apart from shortness: 2^61 - 2 ids need 2^64 -
    // 8 bytes, which still fits in 64 bits, so that row is merely too small, and one id more
    // overflows.
    const Case cases[] = {
        {"too short for the count field", 0, 7, S::BufferTooSmall},
        {"empty list", 0, 8, S::Success},
        {"three ids in 24 bytes", 3, 24, S::BufferTooSmall},
        {"three ids in 32 bytes", 3, 32, S::Success},
        {"longer than needed", 1, 40, S::Success},
        {"5000 ids", 5000, 40008, S::Success},
        // 8 + 8 x (2^61 - 1) is 2^64: an unchecked sum would wrap to 0 and pass.
        {"byte size wraps to zero", (uint64_t{1} << 61) - 1, 16, S::IntegerOverflow},
        {"count 2^61", uint64_t{1} << 61, 64, S::IntegerOverflow},
        {"count 2^61 - 2 fits in 64 bits", (uint64_t{1} << 61) - 2, 64, S::BufferTooSmall},
        {"all ones", UINT64_MAX, 64, S::IntegerOverflow},
    };
    for (const Case& c : cases) {
        const auto bytes = U64s({c.count}, c.length);
        // 77 is a marker: after a refusal the caller's count must still hold it, so a failed check
        // may not write its output.
        uint64_t count = 77;
        EXPECT_EQ(CheckItemIdList(bytes.data(), bytes.size(), &count), c.status) << c.name;
        EXPECT_EQ(count, c.status == S::Success ? c.count : 77) << c.name;
    }
    // The null output pointer also shows that the length is refused before anything is stored.
    EXPECT_EQ(CheckItemIdList(nullptr, 0, nullptr), S::BufferTooSmall);
}

// The cap limits the reply, not the request: the table above accepts 5000 ids, while the reply
// holds 1024, which is 8 + 8 x 1024 = 8200 bytes. An empty list still needs its 8-byte count.
TEST(CheckItemIdList, CapsTheReplyAt1024) {
    EXPECT_EQ(CapListCount(5000), 1024u);
    EXPECT_EQ(ItemIdListReplySize(CapListCount(5000)), 8200u);
    EXPECT_EQ(CapListCount(0), 0u);
    EXPECT_EQ(ItemIdListReplySize(0), 8u);
}

TEST(CheckRegionList, LengthAndCountTable) {
    struct Case {
        const char* name;
        uint64_t count;
        size_t length;
        S status;
    };
    // The header takes 16 bytes and each region 16 more, so two regions need 48. The last row
    // needs 16 + 16 x (2^60 - 2) = 2^64 - 16 bytes, the largest size that does not overflow.
    const Case cases[] = {
        {"15 bytes", 0, 15, S::BufferTooSmall},
        {"no regions", 0, 16, S::Success},
        {"two regions, one byte short", 2, 47, S::BufferTooSmall},
        {"two regions", 2, 48, S::Success},
        // 16 + 16 x (2^60 - 1) is 2^64.
        {"byte size wraps to zero", (uint64_t{1} << 60) - 1, 32, S::IntegerOverflow},
        {"count 2^60", uint64_t{1} << 60, 32, S::IntegerOverflow},
        {"count 2^60 - 2", (uint64_t{1} << 60) - 2, 32, S::BufferTooSmall},
    };
    for (const Case& c : cases) {
        // The flags come first and the count second, at byte 8, followed by offset and size pairs.
        const auto bytes = U64s({0x3, c.count, 4096, 8192, 1, 2}, c.length);
        IoctlVyrBeginSyncRegionsHeader h{};
        EXPECT_EQ(CheckRegionList(bytes.data(), bytes.size(), &h), c.status) << c.name;
        if (c.status == S::Success) {
            EXPECT_EQ(h.count, c.count);
            EXPECT_EQ(h.dataFlags, 3u);
        }
    }
    // Region 0 is the pair at byte 16 (4096, 8192) and region 1 the pair at byte 32 (100, 1),
    // which shows the 16-byte stride.
    const auto two = U64s({1, 2, 4096, 8192, 100, 1}, 48);
    EXPECT_EQ(RegionAt(two.data(), 0).offset, 4096u);
    EXPECT_EQ(RegionAt(two.data(), 1).size, 1u);
}

TEST(CheckActivateRequest, LengthAndCountTable) {
    struct Case {
        const char* name;
        uint64_t options;
        size_t length;
        S status;
    };
    const Case cases[] = {
        {"31 bytes", 0, 31, S::BufferTooSmall},
        {"no options", 0, 32, S::Success},
        {"one option missing", 1, 32, S::BufferTooSmall},
        {"one option present", 1, 48, S::Success},
        // 32 + 16 x (2^60 - 2) is 2^64; the smallest count whose size does not fit.
        {"byte size wraps to zero", (uint64_t{1} << 60) - 2, 48, S::IntegerOverflow},
        {"count 2^60 - 1", (uint64_t{1} << 60) - 1, 48, S::IntegerOverflow},
        {"count 2^60 - 3", (uint64_t{1} << 60) - 3, 48, S::BufferTooSmall},
    };
    for (const Case& c : cases) {
        // The block size sits at byte 16, the option count at byte 24 and the first option at byte
        // 32. The guards keep the writes inside the 31- and 32-byte buffers.
        std::vector<uint8_t> bytes(c.length, 0);
        if (c.length >= 32) {
            StoreU64(bytes.data() + 16, 4096);
            StoreU64(bytes.data() + 24, c.options);
        }
        if (c.length >= 40) {
            StoreU64(bytes.data() + 32, 0xABCD);
        }
        IoctlVyrActivateRequest r{};
        EXPECT_EQ(CheckActivateRequest(bytes.data(), bytes.size(), &r), c.status) << c.name;
        if (c.status == S::Success) {
            EXPECT_EQ(r.blockSize, 4096u);
            EXPECT_EQ(r.optionCount, c.options);
        }
    }
}

TEST(IsValidBlockSize, PowersOfTwoFrom512BelowFourGiB) {
    struct Case {
        uint64_t size;
        bool valid;
    };
    // 2^32 + 512 would look like a valid 512 if the size were cut to 32 bits before the test, so
    // the range must be checked on the full 64 bits. Zero needs its own refusal, as the usual x &
    // (x - 1) test lets it through.
    const Case cases[] = {{0, false},           {256, false},         {511, false},
                          {512, true},          {3000, false},        {4096, true},
                          {1ull << 31, true},   {1ull << 32, false},  {(1ull << 32) + 512, false},
                          {1ull << 33, false},  {1ull << 63, false},  {UINT64_MAX, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidBlockSize(c.size), c.valid) << c.size;
    }
}

std::vector<uint8_t> ConnectReply(uint64_t version, uint64_t dataOffset, uint64_t capacity,
                                  uint64_t mapping) {
    return U64s({version, 0x7f0000001000, 0, dataOffset, capacity, mapping}, 48);
}

TEST(CheckConnectResponse, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        S status;
    };
    // The call below asks for a capacity of 3968, and 128 + 3968 fills the 4096-byte mapping
    // exactly. A capacity of 3969 is refused although 8192 bytes would hold it, because the reply
    // must repeat the capacity asked for.
    const Case cases[] = {
        {"valid", ConnectReply(3, 128, 3968, 4096), S::Success},
        {"short", std::vector<uint8_t>(47, 0), S::BufferTooSmall},
        {"other protocol", ConnectReply(2, 128, 3968, 4096), S::ProtocolNotSupported},
        {"other data offset", ConnectReply(3, 64, 3968, 4096), S::InvalidMessage},
        {"other capacity", ConnectReply(3, 128, 3969, 8192), S::InvalidMessage},
        {"wrong mapping size", ConnectReply(3, 128, 3968, 8192), S::InvalidBufferSize},
    };
    for (const Case& c : cases) {
        IoctlVyrConnectResponse r{};
        EXPECT_EQ(CheckConnectResponse(c.reply.data(), c.reply.size(), 3968, &r), c.status)
            << c.name;
    }
}

TEST(CheckMetricsResponse, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        uint64_t requested;
        S status;
    };
    // Entries are id and value pairs after the count, so two need 8 + 2 x 16 = 40 bytes. The same
    // 40 bytes pass when 7 were requested and fail when 1 was. The row with 8 entries has its full
    // length, so shortness cannot be the reason it is refused.
    const Case cases[] = {
        {"none asked", U64s({0}, 8), 0, S::Success},
        {"two entries", U64s({2, 1, 10, 2, 20}, 40), 7, S::Success},
        {"more than asked", U64s({2, 1, 10, 2, 20}, 40), 1, S::InvalidMessage},
        {"more than exist", U64s({8}, 8 + 16 * 8), 100, S::InvalidMessage},
        {"truncated", U64s({2, 1, 10, 2}, 32), 7, S::BufferTooSmall},
        {"ids out of order", U64s({2, 2, 10, 1, 20}, 40), 7, S::InvalidMessage},
    };
    for (const Case& c : cases) {
        uint64_t n = 0;
        EXPECT_EQ(CheckMetricsResponse(c.reply.data(), c.reply.size(), c.requested, &n), c.status)
            << c.name;
    }
    // A request for 100 is cut to the 7 metrics that exist: 8 + 7 x 16 = 120 bytes. Metric 8 has
    // no name.
    EXPECT_EQ(MetricsReplySize(MetricsReplyCount(100)), 120u);
    EXPECT_STREQ(FilterMetricName(7), "transactions-total-count");
    EXPECT_EQ(FilterMetricName(8), nullptr);
}

TEST(CheckDirtyRegionsResponse, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        S status;
    };
    // The call below starts at byte 100 and allows 32 regions. In the overlapping row the first
    // region ends at 4096 + 8192 = 12288, past the second's start at 8192. UINT64_MAX - 10 + 100
    // would wrap to 89; in a reply this counts as InvalidMessage, not IntegerOverflow.
    const Case cases[] = {
        {"none", U64s({0}, 8), S::Success},
        {"two ascending", U64s({2, 4096, 4096, 16384, 100}, 40), S::Success},
        {"overlapping", U64s({2, 4096, 8192, 8192, 100}, 40), S::InvalidMessage},
        {"before the start", U64s({1, 0, 100}, 24), S::InvalidMessage},
        {"empty region", U64s({1, 4096, 0}, 24), S::InvalidMessage},
        {"end overflows", U64s({1, UINT64_MAX - 10, 100}, 24), S::InvalidMessage},
        {"more than asked", U64s({33}, 8 + 16 * 33), S::InvalidMessage},
        {"truncated", U64s({2, 4096, 4096}, 24), S::BufferTooSmall},
    };
    for (const Case& c : cases) {
        uint64_t k = 0;
        EXPECT_EQ(CheckDirtyRegionsResponse(c.reply.data(), c.reply.size(), 100, 32, &k),
                  c.status)
            << c.name;
    }
}

TEST(CheckBeginSyncRegionsResponse, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        S status;
    };
    // Two regions were requested, so a count of 1 is refused even though its record is complete.
    // Items are an id and a data indication of 0 or 1; id 0 stands for a region that was not
    // registered and may not claim data. Flag 2 is refused here, though the region list request
    // above passes with flags 3.
    const Case cases[] = {
        {"two items", U64s({1, 2, 7, 1, 0, 0}, 48), S::Success},
        {"count differs from the request", U64s({1, 1, 7, 1}, 32), S::InvalidMessage},
        {"unknown flag", U64s({2, 2, 7, 1, 0, 0}, 48), S::InvalidMessage},
        {"data indication 2", U64s({1, 2, 7, 2, 0, 0}, 48), S::InvalidMessage},
        {"data for an unregistered region", U64s({1, 2, 7, 1, 0, 1}, 48), S::InvalidMessage},
        {"truncated", U64s({1, 2, 7, 1}, 32), S::BufferTooSmall},
    };
    for (const Case& c : cases) {
        IoctlVyrBeginSyncRegionsHeader h{};
        EXPECT_EQ(CheckBeginSyncRegionsResponse(c.reply.data(), c.reply.size(), 2, &h), c.status)
            << c.name;
    }
}

// Answers are matched by position: 6, 5, 7 holds only ids that were asked for, yet fails because
// the first two are swapped. A 0 may replace an id in its place, and the count must equal the 3
// asked.
TEST(CheckItemIdListResponse, AnswersAreZeroOrTheIdAsked) {
    const uint64_t asked[] = {5, 6, 7};
    uint64_t n = 0;
    auto ok = U64s({3, 5, 0, 7}, 32);
    EXPECT_EQ(CheckItemIdListResponse(ok.data(), ok.size(), asked, 3, &n), S::Success);
    EXPECT_EQ(n, 3u);
    auto swapped = U64s({3, 6, 5, 7}, 32);
    EXPECT_EQ(CheckItemIdListResponse(swapped.data(), swapped.size(), asked, 3, &n),
              S::InvalidMessage);
    auto shortCount = U64s({2, 5, 6}, 24);
    EXPECT_EQ(CheckItemIdListResponse(shortCount.data(), shortCount.size(), asked, 3, &n),
              S::InvalidMessage);
    auto truncated = U64s({3, 5, 6}, 24);
    EXPECT_EQ(CheckItemIdListResponse(truncated.data(), truncated.size(), asked, 3, &n),
              S::BufferTooSmall);
}

TEST(CheckStatusResponse, Table) {
    IoctlVyrGetStatusResponse r{};
    // The flags are the first word and the protocol version the last, at byte 32, where 3 is the
    // accepted value.
    auto good = U64s({kStatusActive | kStatusValid, 4096, 0, 0, 3}, 40);
    EXPECT_EQ(CheckStatusResponse(good.data(), good.size(), &r), S::Success);
    EXPECT_EQ(r.blockSize, 4096u);
    auto badVersion = U64s({0, 4096, 0, 0, 4}, 40);
    EXPECT_EQ(CheckStatusResponse(badVersion.data(), badVersion.size(), &r),
              S::ProtocolNotSupported);
    auto badFlags = U64s({8, 4096, 0, 0, 3}, 40);
    EXPECT_EQ(CheckStatusResponse(badFlags.data(), badFlags.size(), &r), S::InvalidMessage);
    // The buffer really has 40 bytes; only the length passed is one short, so the refusal must
    // come from that argument.
    EXPECT_EQ(CheckStatusResponse(good.data(), 39, &r), S::BufferTooSmall);
    FilterVersion v{};
    // The version reply is three 32-bit values, 12 bytes in all, with the build number last.
    const uint32_t version[] = {13, 0, 1104};
    EXPECT_EQ(CheckVersionResponse(version, 11, &v), S::BufferTooSmall);
    EXPECT_EQ(CheckVersionResponse(version, 12, &v), S::Success);
    EXPECT_EQ(v.build, 1104u);
}

}  // namespace
}  // namespace vyr::filter_api
