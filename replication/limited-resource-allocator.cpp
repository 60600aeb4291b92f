/*
 * Retries allocations that fail for lack of memory, moving each request between an attempt and a
 * queue. Allocate hands the request to Attempt, whose callback passes other outcomes straight to
 * the handler and posts a shortage to OnLackOfMemory on the strand, which parks the request or
 * attempts it again. A state change to Available, the retry timer and Close all end in Resume,
 * which empties the queue into Attempt or Cancel. The queue, timer, limit states and closed flag
 * share mMutex, which is released before handlers, INext or a timer's Cancel run.
 */
#include "replication/limited-resource-allocator.h"

#include <utility>

#include "common/generic-errc.h"
#include "threading/timer.h"

namespace vyr {

LimitedResourceAllocator::LimitedResourceAllocator(IAsioService& service,
                                                   std::shared_ptr<StateCell> cell,
                                                   std::shared_ptr<ILogger> logger,
                                                   std::uint64_t retryDelayMs)
    : StrandHolder(service),
      mService(service),
      mCell(cell ? std::move(cell) : std::make_shared<StateCell>()),
      mLogger(std::move(logger)),
      mRetryDelayMs(retryDelayMs) {
    mCell->Store(State::Available);
}

LimitedResourceAllocator::~LimitedResourceAllocator() {
    // Attempts still running hold only weak references and cancel their own request if it fails
    // for lack of memory, so the parked requests are what is left to complete here.
    Close();
}

void LimitedResourceAllocator::Allocate(std::shared_ptr<INext> next, std::uint64_t size,
                                        Handler handler) {
    SharedSelf();  // refuses an allocator that is not (or no longer) owned
    Attempt({std::move(handler), size, std::move(next)});
}

void LimitedResourceAllocator::Attempt(Request request) {
    // Read before INext runs, so that room announced during the attempt shows up as a changed
    // count. With 4 read here and 5 found in OnLackOfMemory, the request is attempted again
    // instead of parked.
    request.roomSeen = mRoomAnnounced.load(std::memory_order_acquire);
    // Copied out first because the request moves into the callback that is passed to this same
    // call.
    std::shared_ptr<INext> next = request.next;
    const std::uint64_t size = request.size;
    next->Allocate(size, Handler([weak = WeakSelf(), request = std::move(request)](
                                     IBuffer::Allocation outcome) mutable {
                       if (outcome.error != std::errc::not_enough_memory) {
                           request.handler(std::move(outcome));
                           return;
                       }
                       std::shared_ptr<LimitedResourceAllocator> self = weak.lock();
                       if (!self) {
                           Cancel(request);
                           return;
                       }
                       // Posting also keeps an INext that fails inside its own call from recursing
                       // through OnLackOfMemory and Attempt.
                       self->GetStrand()->Post([weak, request = std::move(request)]() mutable {
                           if (std::shared_ptr<LimitedResourceAllocator> self = weak.lock()) {
                               self->OnLackOfMemory(std::move(request));
                           } else {
                               Cancel(request);
                           }
                       });
                   }));
}

void LimitedResourceAllocator::OnLackOfMemory(Request request) {
    {
        std::unique_lock lock(mMutex);
        if (mClosed) {
            lock.unlock();
            Cancel(request);
            return;
        }
        // Relaxed is enough because the count changes only under mMutex, held here. While no limit
        // has been heard from, the loop below finds nothing against room and the request is
        // attempted again.
        bool room = request.roomSeen != mRoomAnnounced.load(std::memory_order_relaxed);
        if (!room) {
            room = true;
            for (const auto& [limit, state] : mLimitStates) {
                room = room && state == State::Available;
            }
        }
        if (!room) {
            mLogger->Parked(request.size);
            mQueue.push_back(std::move(request));
            StartRetryTimerLocked();
            return;
        }
    }
    Attempt(std::move(request));
}

void LimitedResourceAllocator::MemoryStateChanged(const Notification& notification) {
    PostStep(*GetStrand(),
             [notification](LimitedResourceAllocator& self) { self.OnStateChanged(notification); });
}

void LimitedResourceAllocator::OnStateChanged(const Notification& notification) {
    std::shared_ptr<ITimer> cancelled;
    {
        std::lock_guard lock(mMutex);
        auto [entry, added] = mLimitStates.try_emplace(notification.limit, State::Available);
        const State previous = entry->second;
        if (previous != notification.state) {
            mLogger->StateChanged(notification, previous);
        }
        entry->second = notification.state;
        // The cell shows the worst state among the limits.
        State worst = State::Available;
        // Taking the maximum relies on the State values rising from Available to the worst state.
        for (const auto& [limit, state] : mLimitStates) {
            worst = std::max(worst, state);
        }
        mCell->Store(worst);
        if (notification.state != State::Available) {
            return;
        }
        // Counted before Resume empties the queue: a request refused earlier whose reaction runs
        // after that pass sees the change and does not park behind it. A repeated Available counts
        // and resumes too, and room in one limit is enough whatever the others report.
        mRoomAnnounced.fetch_add(1, std::memory_order_release);
        if (mTimer) {
            cancelled = std::move(mTimer);
            mLogger->RetryCancelled();
        }
    }
    if (cancelled) {
        cancelled->Cancel();
    }
    Resume(false);
}

void LimitedResourceAllocator::StartRetryTimerLocked() {
    // One timer serves the whole queue. With a delay of 1000 ms, requests parked at 0 and 600 ms
    // are both attempted again at about 1000 ms.
    if (mRetryDelayMs == 0 || mTimer) {
        return;
    }
    mLogger->RetryStarted(mRetryDelayMs);
    mTimer = std::make_shared<Timer>(mService);
    const std::int64_t delay = mRetryDelayMs > static_cast<std::uint64_t>(INT64_MAX)
                                   ? INT64_MAX
                                   : static_cast<std::int64_t>(mRetryDelayMs);
    // The callback holds the timer weakly, since a strong pointer inside the timer's own handler
    // could keep it alive in a cycle.
    mTimer->Wait(
        delay,
        detail::MakeCallableHolder<std::error_code>(
            [weak = WeakSelf(), timer = std::weak_ptr<ITimer>(mTimer)](std::error_code code) {
                if (std::shared_ptr<LimitedResourceAllocator> self = weak.lock()) {
                    self->PostStep(*self->GetStrand(), [code, timer](LimitedResourceAllocator& me) {
                        me.OnRetryTimer(code, timer.lock());
                    });
                }
            }));
}

void LimitedResourceAllocator::OnRetryTimer(std::error_code code,
                                            const std::shared_ptr<ITimer>& timer) {
    {
        std::lock_guard lock(mMutex);
        mLogger->RetryCompleted(code);
        // A cancelled timer was already forgotten by whoever cancelled it (and a newer one may
        // run): only the running timer's success resumes the queue.
        if (code || !timer || timer != mTimer) {
            return;
        }
        // Forgotten before Resume, so that a request parked again can start a new timer.
        mTimer.reset();
    }
    Resume(false);
}

void LimitedResourceAllocator::Resume(bool cancel) {
    std::deque<Request> taken;
    {
        std::lock_guard lock(mMutex);
        taken.swap(mQueue);
    }
    for (Request& request : taken) {
        mLogger->TakenOut(request.size, cancel);
        if (cancel) {
            Cancel(request);
        } else {
            // A request that fails again is parked behind this pass: the re-parking is posted.
            Attempt(std::move(request));
        }
    }
}

void LimitedResourceAllocator::Close() {
    std::shared_ptr<ITimer> timer;
    {
        std::lock_guard lock(mMutex);
        // Set under the lock before the queue is emptied: a shortage handled earlier is still in
        // the queue for Resume, and a later one sees the flag and cancels. A second Close finds no
        // timer and whatever queue is left, normally empty.
        mClosed = true;
        timer = std::move(mTimer);
    }
    if (timer) {
        timer->Cancel();
    }
    Resume(true);
}

std::size_t LimitedResourceAllocator::ParkedCount() {
    std::lock_guard lock(mMutex);
    return mQueue.size();
}

void LimitedResourceAllocator::Cancel(Request& request) {
    request.handler({make_error_code(GenericErrc::OperationCanceled), {}});
}

}  // namespace vyr
