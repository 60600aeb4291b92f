/*
 * Judges whether the next node may resume after a packet number it names, working from a snapshot
 * of the stream's own numbers. Make copies those numbers out of the traffic queue and builds the
 * two messages that report them, so the later checks read only the snapshot and not the queue.
 * CheckPacket compares with the confirmed number and the microsnapshot range, IsBeyondKnown with
 * the highest number given, and IsAmbiguous with the numbers given twice. None of these calls
 * another of the three, so a caller that needs all the answers has to ask for each.
 */
#include "replication/forward-stream-state.h"

#include <algorithm>

#include "platform/little-endian.h"
#include "replication/forward-stream-traits.h"
#include "transport/message-builders.h"
#include "transport/stream-message-header.h"

namespace vyr {

namespace {
constexpr const char* kTag = "[ForwardStream::FilterStartSending]";
}  // namespace

Message BuildFilterDeliveryConfirm(std::uint64_t packetNumber) {
    constexpr std::uint64_t kBodySize = 8;
    constexpr std::uint64_t kTotal = StreamMessageHeader::kSize + kBodySize;
    std::shared_ptr<IBuffer> buffer = GetDefaultBuffers()->Create(kTotal);
    if (!buffer) {
        throw std::bad_alloc();
    }
    StreamMessageHeader header;
    header.bodySize = kBodySize;
    header.type = protocol::FILTER_DELIVERY_CONFIRM;
    header.Write(buffer->Data());
    platform::StoreLe64(buffer->Data() + StreamMessageHeader::kSize, packetNumber);
    // The checksum goes in last because it is computed from the finished bytes, 36 of header and 8
    // of body. A byte changed after this line would no longer match it.
    StoreMessageChecksum(buffer->Data(), kTotal);
    return Message::FromBuffer(std::move(buffer));
}

std::shared_ptr<ForwardStreamState> ForwardStreamState::Make(
    std::shared_ptr<IForwardStreamConfig> config, IForwardStreamTraits& traits,
    std::pair<std::uint64_t, std::uint64_t> microsnapshotRange,
    const std::shared_ptr<RouteInfo::Route>& route) {
    auto state = std::make_shared<ForwardStreamState>();
    const std::shared_ptr<ITrafficQueue> queue = traits.Queue();
    state->config = std::move(config);
    state->queueSize = queue->Size();
    state->lastIncomingPacketNumber = queue->LastIncomingPacketNumber();
    state->lastConfirmedPacketNumber = queue->LastConfirmedPacketNumber();
    state->microsnapshotRange = microsnapshotRange;
    state->highestPacketNumber = queue->HighestPacketNumber();
    state->ambiguousUpTo = queue->AmbiguousUpTo();
    // The end of a microsnapshot under construction counts as given, even if the queue reports
    // less. A queue highest of 20 with range {21, 30} gives 30, and so does an empty highest.
    // Without a microsnapshot the queue's value stands, possibly empty, which NeverGiven relies
    // on.
    if (microsnapshotRange.second != 0) {
        state->highestPacketNumber =
            std::max(state->highestPacketNumber.value_or(0), microsnapshotRange.second);
    }
    // A null route is allowed and is sent as an empty one.
    state->startSending = RebuildFilterStartSending(traits.CreateFilterStartSending(),
                                                    route ? *route : RouteInfo::Route());
    // Incoming 12 and confirmed 12 yield a confirmation of 12; incoming 12 and confirmed 9 yield
    // one of 0.
    const bool confirmedAll = state->lastIncomingPacketNumber != 0 &&
                              state->lastIncomingPacketNumber == state->lastConfirmedPacketNumber;
    state->deliveryConfirm =
        BuildFilterDeliveryConfirm(confirmedAll ? state->lastConfirmedPacketNumber : 0);
    return state;
}

std::error_code ForwardStreamState::CheckPacket(std::uint64_t packetNumber) const {
    LoggerFrontendBase& log = config->Logger();
    log.LogFormat(kLogInfo, "%1% %2%", kTag, *this);
    const auto [first, last] = microsnapshotRange;
    // Packet number 0 skips all three tests and succeeds. With 10 confirmed and range {20, 30}, 9
    // fails here, 10 to 19 pass, 25 is a protocol_error and 31 is no_message.
    if (packetNumber != 0 && packetNumber < lastConfirmedPacketNumber) {
        log.LogFormat(kLogWarning,
                      "%1% Packet number %2% is less than last confirmed packet number in queue "
                      "%3%, entering drop mode",
                      kTag, packetNumber, lastConfirmedPacketNumber);
        return std::make_error_code(std::errc::protocol_error);
    }
    // Without a microsnapshot `last` is 0, so no non-zero packet number can fall inside the range.
    if (packetNumber != 0 && first <= packetNumber && packetNumber <= last) {
        log.LogFormat(kLogWarning,
                      "%1% Packet %2% is inside microsnapshot packet range { %3%, %4% }, entering "
                      "drop mode",
                      kTag, packetNumber, first, last);
        return std::make_error_code(std::errc::protocol_error);
    }
    // The test of `last` against 0 keeps an absent microsnapshot from rejecting each non-zero
    // packet number.
    if (packetNumber != 0 && last != 0 && last < packetNumber) {
        log.LogFormat(kLogWarning,
                      "%1% Packet %2% is greater than microsnapshot packet range { %3%, %4% }",
                      kTag, packetNumber, first, last);
        return std::make_error_code(std::errc::no_message);
    }
    return {};
}

bool ForwardStreamState::NeverGiven(std::uint64_t packetNumber) const {
    // An empty highest number gives false, so a stream that was given nothing refuses nothing
    // here. With a highest of 30, 30 is known and 31 is not.
    return highestPacketNumber && packetNumber > *highestPacketNumber;
}

bool ForwardStreamState::IsBeyondKnown(std::uint64_t packetNumber) const {
    if (!NeverGiven(packetNumber)) {
        return false;
    }
    // NeverGiven returned true, so highestPacketNumber holds a value and may be dereferenced.
    config->Logger().LogFormat(kLogWarning,
                               "%1% Packet %2% is greater than the highest packet number %3% this "
                               "stream was given, refusing to resume",
                               kTag, packetNumber, *highestPacketNumber);
    return true;
}

bool ForwardStreamState::NamesTwoPackets(std::uint64_t packetNumber) const {
    // The ambiguous numbers lie above the confirmed one, up to and including the limit. With 40
    // confirmed and a limit of 50, 41 to 50 are ambiguous while 40 and 51 are not; once 50 is
    // confirmed none are left.
    return ambiguousUpTo && packetNumber > lastConfirmedPacketNumber &&
           packetNumber <= *ambiguousUpTo;
}

bool ForwardStreamState::IsAmbiguous(std::uint64_t packetNumber) const {
    if (!NamesTwoPackets(packetNumber)) {
        return false;
    }
    config->Logger().LogFormat(kLogWarning,
                               "%1% Packet %2% was given before drop mode (up to %3%) and again "
                               "after it, and is not confirmed since (last confirmed %4%): the "
                               "next node may hold the older one, entering drop mode",
                               kTag, packetNumber, *ambiguousUpTo, lastConfirmedPacketNumber);
    return true;
}

std::ostream& operator<<(std::ostream& stream, const ForwardStreamState& state) {
    return stream << "Last incoming packet number in queue: " << state.lastIncomingPacketNumber
                  << ", last confirmed packet number in queue: " << state.lastConfirmedPacketNumber;
}

}  // namespace vyr
