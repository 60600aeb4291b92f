#pragma once
// The buffer sources and allocators of one replication: a heap source under the agent's memory
// limit, an unlimited heap source, a plain allocator over the unlimited one, and the traffic
// allocator (a reserve buffer and waiting for memory) over the limited one. Both heap sources
// count their bytes in the replicator's allocated-memory counter.
#include <cstdint>
#include <memory>
#include <utility>

#include "replication/traffic-allocator.h"

namespace vyr {

// Where the agent's limits come from.
class IAllocatorSettings : public Abstract<IAllocatorSettings> {
public:
    // The limit of a kind of buffers; empty when there is none.
    virtual std::shared_ptr<IBufferLimit> Limit(std::uint32_t kind) = 0;
    // How many reserve buffers the kind keeps.
    virtual std::uint64_t GuaranteedCount(std::uint32_t kind) = 0;
};

// Settings fixed at start: one limit for the traffic buffers (kind 1) and one reserve buffer, no
// limit for other kinds.
class FixedAllocatorSettings final : public IAllocatorSettings {
public:
    explicit FixedAllocatorSettings(std::shared_ptr<IBufferLimit> trafficLimit)
        : mTrafficLimit(std::move(trafficLimit)) {}
    std::shared_ptr<IBufferLimit> Limit(std::uint32_t kind) override {
        return kind == 1 ? mTrafficLimit : nullptr;
    }
    std::uint64_t GuaranteedCount(std::uint32_t kind) override { return kind == 1 ? 1 : 0; }

private:
    std::shared_ptr<IBufferLimit> mTrafficLimit;
};

class IReplicatorMemory : public Abstract<IReplicatorMemory> {
public:
    virtual std::shared_ptr<IBuffers> GetLimitedBuffers() = 0;
    virtual std::shared_ptr<IBuffers> GetUnlimitedBuffers() = 0;
    virtual std::shared_ptr<IAllocator> GetAllocator() = 0;
    // 0: the limited source; 1: the unlimited one.
    virtual std::shared_ptr<IBuffers> Buffers(std::uint64_t connectionType) = 0;
    // 0: the traffic allocator.
    virtual std::shared_ptr<IAllocator> Allocator(std::uint64_t connectionType) = 0;
    // 0: a new allocator over the traffic allocator on every call.
    virtual std::shared_ptr<IMicrosnapshotAllocator> MicrosnapshotAllocator(
        std::uint64_t connectionType) = 0;
};

class GuestReplicatorMemory final : public IReplicatorMemory {
public:
    // The kind of buffers the replication asks the settings for.
    static constexpr std::uint32_t kTrafficKind = 1;

    // `service` runs the traffic allocator's waiting logic and must outlive the memory.
    // `allocated` counts the bytes of both heap sources; the recorder (may be empty) receives the
    // limit state. Throws what building the reserve buffer throws.
    GuestReplicatorMemory(IAsioService& service,
                          const std::shared_ptr<IAllocatorSettings>& settings,
                          std::shared_ptr<IBufferLimit::Counter> allocated,
                          const std::weak_ptr<WaitingAllocator::Recorder>& recorder);

    std::shared_ptr<IBuffers> GetLimitedBuffers() override { return mLimited; }
    std::shared_ptr<IBuffers> GetUnlimitedBuffers() override { return mUnlimited; }
    std::shared_ptr<IAllocator> GetAllocator() override { return mAllocator; }
    // Other connection types: RuntimeException "Invalid connection type".
    std::shared_ptr<IBuffers> Buffers(std::uint64_t connectionType) override;
    std::shared_ptr<IAllocator> Allocator(std::uint64_t connectionType) override;
    std::shared_ptr<IMicrosnapshotAllocator> MicrosnapshotAllocator(
        std::uint64_t connectionType) override;

private:
    std::shared_ptr<IBuffers> mLimited;
    std::shared_ptr<IBuffers> mUnlimited;
    std::shared_ptr<IAllocator> mAllocator;
    std::shared_ptr<TrafficAllocator> mTraffic;
};

}  // namespace vyr
