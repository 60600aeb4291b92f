#pragma once
// What a disk replicator sends its target, one record per message, and the messages they become.
// Timestamps are system time in 100 ns ticks since 1970-01-01 UTC (the messages carry whole
// seconds); traffic is a TrafficType value; rpo is the disk's RPO setting in seconds, which the
// disk replicator keeps within 16 bits (the widest field that carries it).
//
// A written range normally travels without a copy: the buffer that held the ring packet's header
// is rewritten as the 112-byte TARGET_TAKE_MICROSNAPSHOT header block and the payload follows as
// its own view. Only when that is impossible are the bytes copied into a TARGET_TAKE_TRANSACTION.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "buffers/buffer.h"
#include "guest/volume/volume-multiplexer-interfaces.h"
#include "transport/message.h"

namespace vyr::guest {

namespace transfer {

struct StartCalcHashes {
    std::uint64_t calculationId = 0;
};
struct CalcHashes {
    std::vector<std::uint64_t> offsets;  // bytes on the disk
};
struct StopCalcHashes {};
struct EndShortTermInterval {
    std::uint64_t packetNumber = 0;
    std::int64_t startTicks = 0;  // the previous interval's end
    std::int64_t endTicks = 0;
    std::int32_t traffic = 0;
    std::int32_t rpo = 0;
};
struct CreateLongTermRestorePoint {
    std::uint64_t packetNumber = 0;
    std::int64_t ticks = 0;
    std::int32_t traffic = 0;  // not sent
    std::string pointId;
    std::int32_t pointType = 0;
};
struct SetMarker {
    std::uint64_t packetNumber = 0;
    std::int64_t ticks = 0;
    std::int32_t traffic = 0;
    std::int32_t rpo = 0;
};
struct TakeTransaction {
    std::uint64_t packetNumber = 0;
    std::int64_t ticks = 0;
    std::int32_t traffic = 0;
    std::int32_t rpo = 0;
    std::uint64_t diskOffset = 0;
    IBuffer::Type header;  // the ring packet's header bytes
    TransactionData data;
};

}  // namespace transfer

// The alternative's index is the transfer's tag.
using TargetTransfer =
    std::variant<transfer::StartCalcHashes, transfer::CalcHashes, transfer::StopCalcHashes,
                 transfer::EndShortTermInterval, transfer::CreateLongTermRestorePoint,
                 transfer::SetMarker, transfer::TakeTransaction>;

// The in-place form: 36 header bytes, the 56-byte fixed body part and one 20-byte range entry.
inline constexpr std::uint64_t kInPlaceHeaderBlock = 112;

// The body size of the message `transfer` becomes when built in its own buffer (a transaction in
// its copying form). Throws RuntimeException when the body does not fit its 32-bit size fields.
std::uint64_t TargetMessageBodySize(const TargetTransfer& transfer);

// Writes the 36-byte header and the body of that message at `at`, which holds 36 +
// TargetMessageBodySize(transfer) bytes.
void WriteTargetMessage(const TargetTransfer& transfer, std::uint8_t* at);

// Builds the in-place TARGET_TAKE_MICROSNAPSHOT of a transaction whose length is a multiple of 512
// and whose header buffer holds at least 112 bytes: the header reference and the payload move into
// the message. Otherwise returns nothing and leaves `transaction` as it was.
//
// A zero write carries no bytes: its body is the 76-byte block alone, declared as such (data size
// 0), and its range entry gives the length in sectors with no data position.
std::optional<Message> ConvertTransactionInPlace(transfer::TakeTransaction& transaction);

}  // namespace vyr::guest
