#pragma once
// An allocator that waits for memory: a request that the source refuses for lack of room is parked
// until a limit behind the source reports room again (see LimitedResourceAllocator), then tried
// again. Other errors reach the handler at once. A request of 0 bytes succeeds at once with an
// empty view and never reaches a limit. Destroying the allocator completes parked requests with
// operation_canceled.
#include <cstdint>
#include <memory>

#include "buffers/allocator.h"
#include "replication/limited-resource-allocator.h"

namespace vyr {

class WaitingAllocator final : public IAllocator {
public:
    // The buffer-state recorder: a time-stamped state cell.
    using Recorder = TimeValue<IBufferNotifications::State>;

    // `service` runs the waiting logic and must outlive the allocator. The recorder's cell, when
    // there is one, receives the limit state. A retry delay of 0 starts no timer; a quiet
    // allocator (verbose false) writes no log line of its own. Subscribes to the source's limits;
    // std::bad_weak_ptr when the source is already gone.
    WaitingAllocator(IAsioService& service, const std::weak_ptr<IBuffers>& buffers,
                     const std::weak_ptr<Recorder>& recorder, std::uint64_t retryDelayMs,
                     bool verbose);
    ~WaitingAllocator() override;

    void Allocate(std::uint64_t size, Handler handler) override;
    // Never waits.
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override;

    const std::shared_ptr<LimitedResourceAllocator>& Waiting() const noexcept;

    class Impl;
    class Logger;

private:
    std::shared_ptr<Impl> mImpl;
};

class WaitingAllocator::Logger final : public LimitedResourceAllocator::ILogger {
public:
    explicit Logger(bool verbose) : mVerbose(verbose) {}

    void RetryStarted(std::uint64_t milliseconds) override;
    void RetryCompleted(std::error_code code) override;
    void RetryCancelled() override;
    void Parked(std::uint64_t size) override;
    void TakenOut(std::uint64_t size, bool cancelled) override;
    void StateChanged(const IBufferNotifications::Notification& notification,
                      IBufferNotifications::State previous) override;

private:
    const bool mVerbose;
};

}  // namespace vyr
