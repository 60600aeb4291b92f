#pragma once
// What a forward stream reports of itself (ForwardStreamState, an immutable snapshot) and the side
// of it that hears what the next node confirmed or asked for (IConfirmations).
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

#include "common/abstract.h"
#include "replication/forward-stream-links.h"
#include "threading/completion-handler.h"
#include "transport/message.h"

namespace vyr {

class IForwardStreamTraits;

struct ForwardStreamState {
    std::shared_ptr<IForwardStreamConfig> config;
    std::uint64_t queueSize = 0;
    std::uint64_t lastIncomingPacketNumber = 0;
    std::uint64_t lastConfirmedPacketNumber = 0;
    // The microsnapshot under construction; both 0 without one.
    std::pair<std::uint64_t, std::uint64_t> microsnapshotRange{0, 0};
    // The highest packet number the stream has been given, or none while it has been given none.
    std::optional<std::uint64_t> highestPacketNumber;
    // The queue's AmbiguousUpTo: numbers up to it were given both before and after drop mode.
    std::optional<std::uint64_t> ambiguousUpTo;
    // FILTER_START_SENDING {lastIncomingPacketNumber, 0, the stream's route}.
    Message startSending;
    // FILTER_DELIVERY_CONFIRM of lastConfirmedPacketNumber when it equals a non-zero
    // lastIncomingPacketNumber, else of 0.
    Message deliveryConfirm;

    // The snapshot of a stream's current numbers.
    static std::shared_ptr<ForwardStreamState> Make(
        std::shared_ptr<IForwardStreamConfig> config, IForwardStreamTraits& traits,
        std::pair<std::uint64_t, std::uint64_t> microsnapshotRange,
        const std::shared_ptr<RouteInfo::Route>& route);

    // Judges a resume after packet `packetNumber` against the numbers of the snapshot: success,
    // protocol_error (the next node holds less than it confirmed, or part of the microsnapshot
    // under construction), or no_message (it holds more than that microsnapshot covers). Logs why.
    std::error_code CheckPacket(std::uint64_t packetNumber) const;

    // True when `packetNumber` lies above every packet number the stream was ever given: the next
    // node claims packets it cannot have received from this stream.
    bool NeverGiven(std::uint64_t packetNumber) const;
    // NeverGiven, with a log line when true.
    bool IsBeyondKnown(std::uint64_t packetNumber) const;

    // True when `packetNumber` was given both before and after drop mode and the next node has
    // not confirmed it since: the node may hold the packet given before, whose data is not what
    // the stream now sends under that number, so a resume after it could skip data.
    bool NamesTwoPackets(std::uint64_t packetNumber) const;
    // NamesTwoPackets, with a log line when true.
    bool IsAmbiguous(std::uint64_t packetNumber) const;
};

// "Last incoming packet number in queue: <n>, last confirmed packet number in queue: <m>".
std::ostream& operator<<(std::ostream& stream, const ForwardStreamState& state);

// The 44-byte FILTER_DELIVERY_CONFIRM of `packetNumber`, checksummed, from the default buffers.
Message BuildFilterDeliveryConfirm(std::uint64_t packetNumber);

class IConfirmations : public Abstract<IConfirmations> {
public:
    using StateHandler = CompletionHandler<std::error_code, std::shared_ptr<ForwardStreamState>>;

    virtual void GetStreamState(StateHandler handler) = 0;
    // The packet number the next node confirmed. False when the confirmation is not taken (it may
    // be of a packet given before a drop-mode reset that the connection outlived, not of the one
    // now given under that number): it is then not to be passed on to the source either.
    virtual bool DeliveryConfirm(std::uint64_t packetNumber) = 0;
    // The source side died.
    virtual void FilterDie() = 0;
    // The next node's FILTER_START_SENDING: resume after what it holds, or give the queue up.
    // A body too short for the record raises its overrun error here, before anything changes.
    virtual void FilterStartSending(const Message& message, StateHandler handler) = 0;
    // An ERROR_CODE message carrying "Replication stopped" or "Reconnect is in progress": a BYE to
    // send before everything queued.
    virtual void SendCommand(Message message) = 0;
};

}  // namespace vyr
