#pragma once
// A microsnapshot under construction: the merged disk writes of consecutive packets, newest bytes
// kept, and the TARGET_TAKE_MICROSNAPSHOT messages that describe them. Messages point into the
// payload buffers of the incoming messages; only their 92-byte header blocks and the meta entries
// are allocated (two buffers per microsnapshot).
//
// Not synchronised: the builder that owns a microsnapshot serialises every call.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "replication/buffer-slices.h"
#include "replication/microsnapshot-settings.h"
#include "replication/replicator-config.h"
#include "transport/message.h"

namespace vyr {

// What the last message added asks the ended microsnapshot to correct.
struct MicrosnapshotCorrection {
    static constexpr std::uint32_t kNoTrafficOverride = 2;
    std::uint64_t dataTotalSize = 0;
    std::uint64_t reversedIndex = 0;
    std::uint32_t trafficOverride = kNoTrafficOverride;
    std::uint8_t flags = 0;
};

// One data message of the plan: how many data pieces it carries and how many zero entries it
// makes room for.
struct MessagePlan {
    std::uint32_t chunks = 0;
    std::uint32_t zeroEntries = 0;
};

struct MicrosnapshotContext {
    std::shared_ptr<IReplicatorConfig> configuration;
    std::shared_ptr<IBuffers> buffers;  // header and meta buffers
    // Both computed in 64 bits and kept within what the 32-bit message and entry fields hold:
    // data bytes per message (0: the 1 MiB default) and sectors per separate-meta entry (0: none).
    std::uint64_t messageDataLimit = 0;
    std::uint64_t entrySectorLimit = 0;
};

struct MicrosnapshotHeader {
    std::uint64_t dataTotal = 0;
    std::uint64_t messageDataLimit = 0;
    std::uint64_t pendingZeroEntries = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t traffic = 2;
    std::uint16_t rpo = 0;
    std::uint64_t firstPacket = 0;
    std::uint64_t lastPacket = 0;
    MicrosnapshotCorrection correction;
    std::deque<MessagePlan> plan{MessagePlan{}};
};

// The 92 bytes in front of every microsnapshot message's entries: stream header and body prefix.
inline constexpr std::uint64_t kMicrosnapshotHeaderBlock = 92;
// Bytes one meta entry takes.
inline constexpr std::uint64_t kMicrosnapshotEntrySize = 20;

class Microsnapshot {
public:
    struct PacketRange {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    struct MessageData {
        std::uint64_t timestamp = 0;
        std::uint32_t traffic = 2;
        std::uint16_t rpo = 0;
    };

    // Traffic and RPO start from the replicator's last marker.
    Microsnapshot(std::shared_ptr<IReplicatorConfig> configuration,
                  std::shared_ptr<IBuffers> buffers);

    // Merges a slice (see vyr::InsertBlock); returns the change of the data total.
    std::int64_t InsertBlock(BufferSlice slice);
    // Records the packets and header data of the message whose blocks were just inserted.
    void AddBlock(PacketRange range, MessageData data, const MicrosnapshotCorrection& correction);
    // The messages that describe the merged writes: type-26 messages in order, then, with
    // `separateMeta`, one type-27 message with every entry. Empty when nothing was inserted.
    // Throws what the buffer source throws, and std::bad_alloc when it refuses.
    std::vector<Message> EndMicrosnapshot(bool separateMeta);

    // Writes a type-26 header for a body of `bodyLength` bytes at the view's offset and moves the
    // offset past header and body; returns the body's first byte. std::out_of_range (after an
    // error line) when the view's buffer is too short.
    static std::uint8_t* PutMessage(IBuffer::Type& view, std::uint64_t bodyLength);

    const SliceSet& Slices() const { return mSlices; }
    const MicrosnapshotHeader& Header() const { return mHeader; }
    PacketRange Range() const { return {mHeader.firstPacket, mHeader.lastPacket}; }

private:
    SliceSet mSlices;
    MicrosnapshotContext mContext;
    MicrosnapshotHeader mHeader;
};

// The context limits from the settings, in 64 bits: messageDataMiB x 1 MiB, capped at the most data
// a receiver accepts in one message (kMicrosnapshotMostDataSize), and
// metaEntryMiB x 2048 sectors, capped at what its 32-bit wire field holds.
std::uint64_t MessageDataLimit(std::uint32_t messageDataMiB);
std::uint64_t EntrySectorLimit(std::uint32_t metaEntryMiB);

}  // namespace vyr
