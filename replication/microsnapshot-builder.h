#pragma once
// The microsnapshot builder of a forward stream: it merges incoming transactions and microsnapshot
// parts into the microsnapshot under construction and decides when that microsnapshot ends. An
// ended microsnapshot comes back as the messages to queue; an empty list means that the message
// was absorbed.
//
// Every operation takes the builder's one mutex for its whole duration, so the forward stream may
// call from its writer thread and its strand at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "replication/microsnapshot.h"
#include "transport/message.h"

namespace vyr {

class IMicrosnapshotBuilder : public Abstract<IMicrosnapshotBuilder> {
public:
    // First and last packet number of the microsnapshot under construction; {0, 0} without one.
    virtual Microsnapshot::PacketRange CurrentPacketRange() = 0;
    // Told of every message the forward stream queues as the first part of a microsnapshot and of
    // every short-term interval end.
    virtual void OnMessageQueued(const Message& message) = 0;
    // Drops the microsnapshot under construction unsent.
    virtual void Discard() = 0;
    // A TARGET_TAKE_TRANSACTION or TARGET_DISK_BLOCK message. Returns the messages of the
    // microsnapshot this message ended, else nothing. A message with a record that does not cover
    // whole 512-byte sectors (its length or its position) cannot be described by meta entries and
    // is not merged: the microsnapshot under construction is ended and the list ends with the
    // message itself, to be queued as it is. A body whose records do not end exactly at its end
    // throws BufferOverrun before anything changes.
    virtual std::vector<Message> TargetTakeTransaction(const Message& message) = 0;
    // A TARGET_TAKE_MICROSNAPSHOT message, its entries and data read from the views after the
    // prefix. As above, a part whose entries are not sector-aligned ends the list unmerged. So
    // does, alone in the list, a continuation part of an incoming microsnapshot whose earlier
    // parts left in an ended microsnapshot under their own packet range: the next node holds those
    // as a sequence still waiting for parts, which only the incoming parts as they came complete
    // (merged, the part would come out as a first part again and be taken for a repeat). Throws
    // BufferOverrun, before anything changes, for a body whose entries are malformed or whose views
    // do not hold exactly the data its entries describe.
    virtual std::vector<Message> TargetTakeMicrosnapshot(const Message& message) = 0;
    // Ends the current microsnapshot and sets the packet limit for the given traffic type.
    virtual std::vector<Message> SetTrafficType(std::string_view operation,
                                                std::uint32_t traffic) = 0;
    // A state change of the replicator memory's limit: EXCEEDED ends the microsnapshot and keeps
    // every following one to a single message until another state clears it; ALMOST_EXCEEDED ends
    // the microsnapshot; AVAILABLE only clears EXCEEDED.
    virtual std::vector<Message> EndMicrosnapshot(IBufferNotifications::State state) = 0;
    // Ends the current microsnapshot.
    virtual std::vector<Message> Flush() = 0;
};

class MicrosnapshotBuilderImpl final : public IMicrosnapshotBuilder {
public:
    MicrosnapshotBuilderImpl(std::shared_ptr<IReplicatorConfig> configuration,
                             std::shared_ptr<IBuffers> buffers);

    Microsnapshot::PacketRange CurrentPacketRange() override;
    void OnMessageQueued(const Message& message) override;
    void Discard() override;
    std::vector<Message> TargetTakeTransaction(const Message& message) override;
    std::vector<Message> TargetTakeMicrosnapshot(const Message& message) override;
    std::vector<Message> SetTrafficType(std::string_view operation, std::uint32_t traffic) override;
    std::vector<Message> EndMicrosnapshot(IBufferNotifications::State state) override;
    std::vector<Message> Flush() override;

private:
    static constexpr std::uint32_t kExceeded = 2;

    void Start();
    bool IsMicrosnapshotFull() const;
    // Adds one message's zero and data bytes and the data-total change its insertions caused.
    void Count(std::uint64_t zero, std::uint64_t data, std::int64_t added);
    std::vector<Message> FlushLocked();
    void SetMaxPackets(std::string_view name, std::uint32_t traffic);
    std::vector<Message> PassThrough(const Message& message);
    // Whether a part (its flags, meta count and packet range) continues, while idle, the sequence
    // that the last ended microsnapshot left open.
    bool ContinuesOpenSequence(std::uint8_t flags, std::uint32_t count,
                               Microsnapshot::PacketRange range) const;

    const std::shared_ptr<IReplicatorConfig> mConfiguration;
    const std::shared_ptr<IBuffers> mBuffers;
    std::optional<Microsnapshot> mCurrent;
    std::uint64_t mMaxPackets = 0;
    std::uint32_t mFlags = 0;
    std::uint32_t mTraffic = 2;
    std::uint64_t mZeroBytes = 0;
    std::uint64_t mDataBytes = 0;
    std::uint64_t mNewData = 0;
    std::uint64_t mNewDataThreshold = 0;
    std::uint64_t mNewDataPercentThreshold = 0;
    // The packet range of the incoming microsnapshot that the last ended microsnapshot stopped in:
    // its messages still counted parts down (reversed index above 0), so the next node waits for
    // the rest of that sequence. Cleared when its last part passes or another microsnapshot starts.
    std::optional<Microsnapshot::PacketRange> mOpenSequence;
    std::mutex mMutex;
};

// The builder of a guest replicator.
using DaemonMicrosnapshotBuilder = MicrosnapshotBuilderImpl;

}  // namespace vyr
