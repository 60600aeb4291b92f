#pragma once
// The per-thread batching of the local executor, kept apart from Boost.Asio so that its time rules can be
// driven by a fake clock. A thread of the main context runs the work handed to it as one batch and keeps
// work posted from inside the batch to itself, until the batch has used its time budget; then it hands the
// rest back to the context in two halves so that idle threads can take them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "threading/function.h"

namespace vyr::detail {

// One piece of posted work with the name of its task. Owned by exactly one list or handler at a time.
struct LocalWorkItem {
    LocalWorkItem(Function<void()>&& fn, std::string_view taskName) noexcept;

    std::string_view Name() const noexcept { return {name, nameLength}; }

    LocalWorkItem* next = nullptr;
    LocalWorkItem* prev = nullptr;
    Function<void()> work;
    // A copy of the task name (cut at kNameCapacity bytes): the poster's text is only valid during Post,
    // and the name is still needed after the work ran.
    static constexpr std::size_t kNameCapacity = 63;
    std::size_t nameLength = 0;
    char name[kNameCapacity];
};

// An intrusive FIFO list of owned items. Destroying a list destroys its items without running them.
class LocalWorkList {
public:
    LocalWorkList() noexcept = default;
    LocalWorkList(LocalWorkList&& other) noexcept;
    LocalWorkList& operator=(LocalWorkList&& other) noexcept;
    LocalWorkList(const LocalWorkList&) = delete;
    LocalWorkList& operator=(const LocalWorkList&) = delete;
    ~LocalWorkList();

    std::size_t Size() const noexcept { return mCount; }
    bool Empty() const noexcept { return mCount == 0; }
    void PushBack(LocalWorkItem* item) noexcept;
    void Append(LocalWorkList&& other) noexcept;
    LocalWorkItem* PopFront() noexcept;
    // Moves the first `count` items into a new list.
    LocalWorkList TakeFront(std::size_t count) noexcept;
    void Clear() noexcept;

private:
    LocalWorkItem* mFirst = nullptr;
    LocalWorkItem* mLast = nullptr;
    std::size_t mCount = 0;
};

// Receives the lists a batch hands back to the context (each list becomes one handler).
class ILocalWorkSink {
public:
    virtual ~ILocalWorkSink() = default;
    virtual void PostList(LocalWorkList&& list) = 0;
};

class LocalBatchState {
public:
    static constexpr std::int64_t kBatchBudgetNs = 10'000'000;
    static constexpr std::int64_t kBlockedThresholdNs = 2'000'000'000;

    using Clock = std::int64_t (*)() noexcept;

    LocalBatchState(const void* owner, ILocalWorkSink& sink, Clock clock) noexcept;
    ~LocalBatchState();

    // The context whose thread owns this state.
    const void* Owner() const noexcept { return mOwner; }
    bool Running() const noexcept { return mRunning; }
    std::size_t QueuedCount() const noexcept { return mQueue.Size(); }

    // Runs the items of `list` and everything queued on this thread meanwhile, within the time budget.
    // An exception escaping an item ends the process after a log line.
    void RunBatch(LocalWorkList&& list);

    // Work posted from this thread: runs in the current batch when one is running, else goes to the
    // context as its own handler.
    void QueueLocal(LocalWorkItem* item);

    // Destroys the queued items without running them (thread exit).
    void DropQueued() noexcept;

private:
    void SplitAndPost(std::size_t firstHalf);

    const void* mOwner;
    ILocalWorkSink& mSink;
    Clock mClock;
    LocalWorkList mQueue;
    std::int64_t mBatchStart = 0;
    bool mRunning = false;
    bool mBacklogEngaged = false;
    std::int64_t mBacklogStart = 0;
};

}  // namespace vyr::detail
