/*
 * Wires the sources and allocators together once, in the constructor, and afterwards picks among
 * them by connection type; a type that has no object throws instead of giving null.
 */
#include "replication/guest/guest-replicator-memory.h"

#include "buffers/default-buffers.h"
#include "common/exception.h"

namespace vyr {

// The allocators' initialisers read mLimited and mUnlimited, so those two must stay declared
// before them in the class.
GuestReplicatorMemory::GuestReplicatorMemory(
    IAsioService& service, const std::shared_ptr<IAllocatorSettings>& settings,
    std::shared_ptr<IBufferLimit::Counter> allocated,
    const std::weak_ptr<WaitingAllocator::Recorder>& recorder)
    : mLimited(std::make_shared<DefaultBuffers>(settings->Limit(kTrafficKind), allocated)),
      mUnlimited(DefaultBuffers::CreateUnlimited(allocated)),
      mAllocator(std::make_shared<DefaultAllocator>(mUnlimited)),
      mTraffic(std::make_shared<TrafficAllocator>(service, mLimited, recorder,
                                                  settings->GuaranteedCount(kTrafficKind))) {
}

std::shared_ptr<IBuffers> GuestReplicatorMemory::Buffers(std::uint64_t connectionType) {
    switch (connectionType) {
        case 0:
            return mLimited;
        case 1:
            return mUnlimited;
        default:
            VYR_THROW("Invalid connection type");
    }
}

std::shared_ptr<IAllocator> GuestReplicatorMemory::Allocator(std::uint64_t connectionType) {
    // Type 1 is refused although Buffers accepts it: the traffic allocator exists over the limited
    // source alone.
    if (connectionType != 0) {
        VYR_THROW("Invalid connection type");
    }
    return mTraffic;
}

std::shared_ptr<IMicrosnapshotAllocator> GuestReplicatorMemory::MicrosnapshotAllocator(
    std::uint64_t connectionType) {
    if (connectionType != 0) {
        VYR_THROW("Invalid connection type");
    }
    // Callers get separate wrappers, yet all of them draw on the one traffic allocator.
    return std::make_shared<MicrosnapshotBasedAllocator>(mTraffic);
}

}  // namespace vyr
