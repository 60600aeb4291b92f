#pragma once
// The patience behind the waiting allocator. A request goes straight to an underlying operation
// (INext); when that fails for lack of memory, the request is parked in a first-in, first-out queue
// unless every limit heard from reports room (then it is tried again at once). A limit that
// returns to room available resumes every parked request in order; an optional retry timer resumes
// them after a fixed delay too. Destruction, or Close, completes parked requests with
// operation_canceled.
//
// The allocator listens to one or more limits (the state of each is kept apart, keyed by the
// limit's identity). A failure is also tried again at once when some limit has announced room
// since the attempt began: that room may have come after the refusal, and waiting for the next
// announcement could mean waiting for a limit that never changes again. Allocate may be called from
// any thread and calls INext on that thread; the queue reactions run on the allocator's strand, and
// a parked request's handler is called there. The allocator must be owned by a shared pointer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "buffers/buffer.h"
#include "common/abstract.h"
#include "replication/time-value.h"
#include "threading/completion-handler.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"

namespace vyr {

class ITimer;

class LimitedResourceAllocator final : public SharedFromThis<LimitedResourceAllocator>,
                                       public StrandHolder,
                                       public IBufferNotifications {
public:
    using Handler = CompletionHandler<IBuffer::Allocation>;
    using StateCell = TimeValue<IBufferNotifications::State>;

    // The operation whose lack-of-memory failures are waited out.
    class INext : public Abstract<INext> {
    public:
        virtual void Allocate(std::uint64_t size, Handler handler) = 0;
    };

    // The event sink.
    class ILogger : public Abstract<ILogger> {
    public:
        virtual void RetryStarted(std::uint64_t milliseconds) = 0;
        virtual void RetryCompleted(std::error_code code) = 0;
        virtual void RetryCancelled() = 0;
        virtual void Parked(std::uint64_t size) = 0;
        virtual void TakenOut(std::uint64_t size, bool cancelled) = 0;
        virtual void StateChanged(const Notification& notification, State previous) = 0;
    };

    // `service` must outlive the allocator. An empty cell gets a private one; either way the cell
    // is set to Available now. A delay of 0 starts no retry timer.
    LimitedResourceAllocator(IAsioService& service, std::shared_ptr<StateCell> cell,
                             std::shared_ptr<ILogger> logger, std::uint64_t retryDelayMs);
    ~LimitedResourceAllocator() override;

    // Calls `next` at once with `size` and completes `handler` exactly once: with a buffer, with
    // any error other than lack of memory, or with operation_canceled when the allocator closes
    // while the request is parked. std::bad_weak_ptr when the allocator is not owned.
    void Allocate(std::shared_ptr<INext> next, std::uint64_t size, Handler handler);

    // Only posts the reaction to the strand (limits call it under their lock).
    void MemoryStateChanged(const Notification& notification) override;

    // Completes every parked request with operation_canceled on the calling thread; requests that
    // fail for lack of memory afterwards complete the same way instead of parking.
    void Close();

    const std::shared_ptr<StateCell>& Cell() const noexcept { return mCell; }
    std::size_t ParkedCount();

private:
    struct Request {
        Handler handler;
        std::uint64_t size = 0;
        std::shared_ptr<INext> next;
        // mRoomAnnounced when the latest attempt began.
        std::uint64_t roomSeen = 0;
    };

    void Attempt(Request request);
    // On the strand: the request failed for lack of memory.
    void OnLackOfMemory(Request request);
    void OnStateChanged(const Notification& notification);
    void StartRetryTimerLocked();
    void OnRetryTimer(std::error_code code, const std::shared_ptr<ITimer>& timer);
    void Resume(bool cancel);
    static void Cancel(Request& request);

    IAsioService& mService;
    const std::shared_ptr<StateCell> mCell;
    const std::shared_ptr<ILogger> mLogger;
    const std::uint64_t mRetryDelayMs;

    std::mutex mMutex;  // guards the fields below; never held while a handler or INext runs
    std::deque<Request> mQueue;
    std::map<const void*, State> mLimitStates;
    std::shared_ptr<ITimer> mTimer;
    bool mClosed = false;
    // How many announcements of room have been heard; written on the strand under mMutex.
    std::atomic<std::uint64_t> mRoomAnnounced{0};
};

}  // namespace vyr
