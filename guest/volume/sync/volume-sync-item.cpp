#include "guest/volume/sync/volume-sync-item.h"

#include <cassert>
#include <coroutine>
#include <exception>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/reschedule.h"
#include "async/time-slice.h"
#include "async/waiter.h"

#include "win-guest/volume-sync/volume-sync-checker.h"

namespace vyr::guest {

void VolumeSyncItem::Reset() noexcept {
    dataFlag = 0;
    cleanOnly = 0;
    digestAlgorithm = 0;
    targetDigest = {};
    quota.Release();
    data.reset();
}

std::string ItemText(const VolumeSyncItem& item) {
    return SyncItemText(item.id, item.offset, item.size);
}

std::ostream& operator<<(std::ostream& stream, const VolumeSyncItem& item) {
    return stream << ItemText(item);
}

VolumeSyncItem& VolumeSyncItemBatch::Front() noexcept {
    assert(!IsEmpty());
    return static_cast<VolumeSyncItem&>(*mHead.next);
}

std::unique_ptr<VolumeSyncItem> VolumeSyncItemBatch::PopFront() noexcept {
    assert(!IsEmpty());
    VolumeSyncItemLinks* link = mHead.next;
    mHead.next = link->next;
    link->next->prev = &mHead;
    link->next = link->prev = nullptr;
    --mCount;
    return std::unique_ptr<VolumeSyncItem>(static_cast<VolumeSyncItem*>(link));
}

void VolumeSyncItemBatch::PushBack(std::unique_ptr<VolumeSyncItem> item) noexcept {
    VolumeSyncItemLinks* link = item.release();
    link->prev = mHead.prev;
    link->next = &mHead;
    mHead.prev->next = link;
    mHead.prev = link;
    ++mCount;
}

void VolumeSyncItemBatch::Splice(VolumeSyncItemBatch&& other) noexcept {
    if (other.IsEmpty() || &other == this) {
        return;
    }
    VolumeSyncItemLinks* first = other.mHead.next;
    VolumeSyncItemLinks* last = other.mHead.prev;
    first->prev = mHead.prev;
    mHead.prev->next = first;
    last->next = &mHead;
    mHead.prev = last;
    mCount += other.mCount;
    other.mHead.next = other.mHead.prev = &other.mHead;
    other.mCount = 0;
}

void VolumeSyncItemBatch::Clear() noexcept {
    while (!IsEmpty()) {
        PopFront().reset();
    }
}

struct VolumeSyncQueue::Consumer {
    enum class Kind { kOne, kAll, kWhen };
    enum class State { kWaiting, kServed, kInterrupted };

    Kind kind = Kind::kAll;
    const std::function<bool(std::uint64_t)>* ready = nullptr;  // kWhen
    const std::function<void()>* taken = nullptr;               // kOne, may be empty
    State state = State::kWaiting;
    bool queued = false;
    Consumer* prev = nullptr;
    Consumer* next = nullptr;
    Consumer* nextServed = nullptr;
    VolumeSyncItemBatch got;
    // What `ready` or `taken` threw: the consumer ends its wait with it and takes nothing.
    std::exception_ptr error;
    ::vyr::detail::Waiter waiter;
    std::optional<futures::detail::InterruptionSubscription> subscription;
};

// Takes the consumer's items at once when they are there; otherwise queues it until a push or a
// Wake serves it, or its task is interrupted (which throws Interrupt and takes nothing). A
// hand-over given with the wait runs on this thread when the wait suspends, and is woken through
// its executor when it does not.
class VolumeSyncQueue::ConsumerAwaiter {
public:
    ConsumerAwaiter(VolumeSyncQueue& queue, Consumer& consumer, HandOver* next = nullptr) noexcept
        : mQueue(queue), mConsumer(consumer), mNext(next) {}

    bool await_ready() {
        bool served = false;
        {
            std::lock_guard lock(mQueue.mMutex);
            if (mQueue.TryServeLocked(mConsumer)) {
                mConsumer.state = Consumer::State::kServed;
                served = true;
            }
        }
        if (served && mNext != nullptr) {
            mNext->Release();
        }
        return served;
    }

    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> coroutine) {
        // Taken out first: once this consumer is queued and the lock let go, a push on another
        // thread may resume it and end the frame that holds the hand-over.
        const ::vyr::detail::Waiter next =
            mNext != nullptr ? mNext->Take() : ::vyr::detail::Waiter{};
        mConsumer.waiter = ::vyr::detail::Waiter::Of(coroutine);
        AsyncContext* context = mConsumer.waiter.context;
        if (context->interruption) {
            // On a context already interrupted this runs at once and finds the consumer not queued.
            mConsumer.subscription.emplace(context->interruption.get(),
                                           [this] { mQueue.OnInterrupted(mConsumer); });
        }
        bool queued = false;
        {
            std::lock_guard lock(mQueue.mMutex);
            if (mConsumer.state == Consumer::State::kInterrupted) {
                // Resumed at once below; await_resume throws.
            } else if (mQueue.TryServeLocked(mConsumer)) {
                mConsumer.state = Consumer::State::kServed;
            } else {
                mConsumer.queued = true;
                mConsumer.prev = mQueue.mLast;
                (mQueue.mLast != nullptr ? mQueue.mLast->next : mQueue.mFirst) = &mConsumer;
                mQueue.mLast = &mConsumer;
                queued = true;
            }
        }
        if (!queued) {
            if (next.coroutine) {
                next.Wake();
            }
            return coroutine;
        }
        if (!next.coroutine) {
            return std::noop_coroutine();
        }
        // Counted since the executor last resumed a task on this thread, so that no chain of
        // hand-overs on it is ever longer.
        unsigned& inARow = ::vyr::detail::DirectSwitchesSinceResumption();
        if (++inARow >= VolumeSyncQueue::kMaxHandOversInARow) {
            inARow = 0;
            next.Wake();
            return std::noop_coroutine();
        }
        // This thread goes on with the handed-over consumer, its task's context current; whoever
        // resumed this task puts its own context back when the thread comes back to it. Nothing of
        // this frame is touched from here on.
        ::vyr::detail::ExchangeCurrentContext(next.context);
        return next.coroutine;
    }

    void await_resume() {
        // Waits for a callback still running on the interrupting thread.
        mConsumer.subscription.reset();
        if (mConsumer.state == Consumer::State::kInterrupted) {
            ThrowInterrupt();
        }
        if (mConsumer.error) {
            std::rethrow_exception(mConsumer.error);
        }
    }

private:
    VolumeSyncQueue& mQueue;
    Consumer& mConsumer;
    HandOver* mNext;
};

void VolumeSyncQueue::HandOver::Release() noexcept {
    const ::vyr::detail::Waiter waiter = Take();
    if (waiter.coroutine) {
        waiter.Wake();
    }
}

VolumeSyncQueue::~VolumeSyncQueue() {
    assert(mFirst == nullptr);
}

bool VolumeSyncQueue::TryServeLocked(Consumer& consumer) noexcept {
    if (mItems.IsEmpty()) {
        return false;
    }
    // The callbacks are the consumer's: what they throw ends the consumer's wait, never the push
    // or the Wake that happens to ask them, which still has other consumers to serve and wake.
    try {
        switch (consumer.kind) {
            case Consumer::Kind::kOne:
                // Nobody sees the queue before the lock is let go: the item may leave after
                // `taken`, which then keeps it queued when it throws.
                if (consumer.taken != nullptr && *consumer.taken) {
                    (*consumer.taken)();
                }
                consumer.got.PushBack(mItems.PopFront());
                return true;
            case Consumer::Kind::kWhen:
                if (!(*consumer.ready)(mItems.Count())) {
                    return false;
                }
                [[fallthrough]];
            case Consumer::Kind::kAll:
                consumer.got.Splice(std::move(mItems));
                return true;
        }
    } catch (...) {
        consumer.error = std::current_exception();
        return true;
    }
    return false;
}

void VolumeSyncQueue::UnlinkLocked(Consumer& consumer) noexcept {
    (consumer.prev != nullptr ? consumer.prev->next : mFirst) = consumer.next;
    (consumer.next != nullptr ? consumer.next->prev : mLast) = consumer.prev;
    consumer.prev = consumer.next = nullptr;
    consumer.queued = false;
}

VolumeSyncQueue::Consumer* VolumeSyncQueue::ServeLocked() noexcept {
    Consumer* served = nullptr;
    Consumer** tail = &served;
    for (Consumer* consumer = mFirst; consumer != nullptr && !mItems.IsEmpty();) {
        Consumer* next = consumer->next;
        if (TryServeLocked(*consumer)) {
            UnlinkLocked(*consumer);
            consumer->state = Consumer::State::kServed;
            *tail = consumer;
            tail = &consumer->nextServed;
        }
        consumer = next;
    }
    return served;
}

void VolumeSyncQueue::WakeServed(Consumer* served) noexcept {
    while (served != nullptr) {
        // The consumer may end and free its record as soon as it is woken.
        Consumer* next = served->nextServed;
        served->waiter.Wake();
        served = next;
    }
}

void VolumeSyncQueue::OnInterrupted(Consumer& consumer) noexcept {
    {
        std::lock_guard lock(mMutex);
        if (consumer.state != Consumer::State::kWaiting) {
            return;
        }
        consumer.state = Consumer::State::kInterrupted;
        if (!consumer.queued) {
            // Still on its way to the queue: it sees the state before it would suspend.
            return;
        }
        UnlinkLocked(consumer);
    }
    consumer.waiter.Wake();
}

::vyr::detail::Waiter VolumeSyncQueue::Serve(VolumeSyncItemBatch batch, bool handOver,
                                             const IExecutor* executor) {
    if (batch.IsEmpty()) {
        return {};
    }
    Consumer* served = nullptr;
    {
        std::lock_guard lock(mMutex);
        mItems.Splice(std::move(batch));
        served = ServeLocked();
    }
    ::vyr::detail::Waiter kept;
    if (handOver && served != nullptr) {
        Consumer* last = served;
        Consumer** link = &served;
        while (last->nextServed != nullptr) {
            link = &last->nextServed;
            last = last->nextServed;
        }
        // Only a consumer of the pusher's own executor may run on the pusher's thread.
        if (last->waiter.context->executor.get() == executor) {
            kept = last->waiter;
            *link = nullptr;
        }
    }
    WakeServed(served);
    return kept;
}

AsyncTask<Unit> VolumeSyncQueue::Push(VolumeSyncItemBatch batch) {
    Serve(std::move(batch), false, nullptr);
    co_return;
}

AsyncTask<VolumeSyncQueue::HandOver> VolumeSyncQueue::PushHandingOver(VolumeSyncItemBatch batch) {
    const IExecutor* executor = AsyncContext::Current().executor.get();
    co_return HandOver(Serve(std::move(batch), true, executor));
}

AsyncTask<Unit> VolumeSyncQueue::PushOne(std::unique_ptr<VolumeSyncItem> item) {
    VolumeSyncItemBatch batch;
    batch.PushBack(std::move(item));
    Serve(std::move(batch), false, nullptr);
    co_return;
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::Pop(HandOver next) {
    Consumer consumer;
    consumer.kind = Consumer::Kind::kAll;
    co_await ConsumerAwaiter(*this, consumer, &next);
    co_return std::move(consumer.got);
}

AsyncTask<std::unique_ptr<VolumeSyncItem>> VolumeSyncQueue::PopOne() {
    Consumer consumer;
    consumer.kind = Consumer::Kind::kOne;
    co_await ConsumerAwaiter(*this, consumer);
    co_return consumer.got.PopFront();
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::PopWhen(std::function<bool(std::uint64_t)> ready,
                                                        HandOver next) {
    Consumer consumer;
    consumer.kind = Consumer::Kind::kWhen;
    consumer.ready = &ready;
    co_await ConsumerAwaiter(*this, consumer, &next);
    co_return std::move(consumer.got);
}

AsyncTask<std::unique_ptr<VolumeSyncItem>> VolumeSyncQueue::PopOne(std::function<void()> taken,
                                                                   HandOver next) {
    Consumer consumer;
    consumer.kind = Consumer::Kind::kOne;
    consumer.taken = &taken;
    co_await ConsumerAwaiter(*this, consumer, &next);
    co_return consumer.got.PopFront();
}

AsyncTask<bool> VolumeSyncQueue::IsIdle(std::function<bool()> idle) {
    std::lock_guard lock(mMutex);
    co_return mItems.IsEmpty() && idle();
}

AsyncTask<Unit> VolumeSyncQueue::Wake() {
    Consumer* served = nullptr;
    {
        std::lock_guard lock(mMutex);
        served = ServeLocked();
    }
    WakeServed(served);
    co_return;
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::TryPopAll() {
    std::lock_guard lock(mMutex);
    co_return std::move(mItems);
}

AsyncTask<Unit> VolumeSyncQueue::ReturnItems(VolumeSyncItemBatch batch) {
    batch.ForEach([](VolumeSyncItem& item) { item.Reset(); });
    Serve(std::move(batch), false, nullptr);
    co_return;
}

AsyncTask<VolumeSyncQueue::HandOver> VolumeSyncQueue::ReturnItemsHandingOver(
    VolumeSyncItemBatch batch) {
    batch.ForEach([](VolumeSyncItem& item) { item.Reset(); });
    const IExecutor* executor = AsyncContext::Current().executor.get();
    co_return HandOver(Serve(std::move(batch), true, executor));
}

AsyncTask<Unit> VolumeSyncQueue::ReturnItem(std::unique_ptr<VolumeSyncItem> item) {
    item->Reset();
    VolumeSyncItemBatch batch;
    batch.PushBack(std::move(item));
    Serve(std::move(batch), false, nullptr);
    co_return;
}

std::uint64_t VolumeSyncQueue::CountBlocking() {
    std::lock_guard lock(mMutex);
    return mItems.Count();
}

AsyncTask<Unit> YieldTimeSliceHandingOn(VolumeSyncQueue::HandOver& next) {
    // One look at the clock decides both.
    if (TimeSliceSpent()) {
        next.Release();
        co_await RescheduleAwaiter{};
    }
    const AsyncContext& context = AsyncContext::Current();
    if (context.interruption && context.interruption->IsInterrupted()) {
        ThrowInterrupt();
    }
}

}  // namespace vyr::guest
