#pragma once
// Fakes for the synchroniser's tests: a driver's sync requests answered from a plain model, a timer
// the test fires by hand, and a harness that runs a stage on a manual executor.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "async/async-timers.h"
#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/test-executors.h"
#include "async/waiter.h"
#include "filter-api/records.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest::sync_testing {

// The driver's sync requests over a list of dirty regions; each answer can be replaced.
class FakeSyncSource final : public IVolumeSyncSource {
public:
    std::uint64_t GetDirtyRegions(std::uint64_t start,
                                  std::span<filter_api::SyncRegion> out) override {
        std::lock_guard lock(mutex);
        queries.push_back(start);
        std::size_t n = 0;
        for (const auto& region : dirty) {
            if (region.offset + region.size > start && n < out.size()) {
                out[n++] = region;
            }
        }
        return n;
    }
    std::uint64_t BeginSyncRegions(std::uint64_t flags,
                                   std::span<const filter_api::SyncRegion> regions,
                                   std::span<filter_api::SyncItem> out) override {
        std::lock_guard lock(mutex);
        begins.emplace_back(regions.begin(), regions.end());
        beginFlags.push_back(flags);
        std::size_t n = std::min(regions.size(), out.size());
        if (beginAnswers) {
            n = std::min<std::size_t>(n, beginAnswers);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const bool refused = std::find(refuse.begin(), refuse.end(), regions[i].offset) != refuse.end();
            out[i].itemId = refused ? 0 : nextId++;
            out[i].data = (flags & 1) != 0 && untouched ? 1 : 0;
            if (!refused) {
                registered[out[i].itemId] = regions[i];
            }
        }
        return n;
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        std::lock_guard lock(mutex);
        cleans.emplace_back(ids.begin(), ids.end());
        return Answer(ids, cleanAnswers, cleanRefuse, true);
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        std::lock_guard lock(mutex);
        drops.emplace_back(ids.begin(), ids.end());
        for (std::uint64_t id : ids) {
            registered.erase(id);
        }
        return ids.size();
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        std::lock_guard lock(mutex);
        tags.emplace_back(ids.begin(), ids.end());
        if (tagFailure) {
            throw std::runtime_error("tag request failed");
        }
        return Answer(ids, tagAnswers, tagRefuse, false);
    }

    std::mutex mutex;
    std::vector<filter_api::SyncRegion> dirty;
    std::vector<std::uint64_t> refuse;  // region offsets the driver does not register
    bool untouched = false;             // the data word's bit 0 when asked for
    std::size_t beginAnswers = 0;       // 0: every region is answered
    std::size_t cleanAnswers = 0;
    std::vector<std::uint64_t> cleanRefuse;
    std::size_t tagAnswers = 0;
    std::vector<std::uint64_t> tagRefuse;
    bool tagFailure = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, filter_api::SyncRegion> registered;
    std::vector<std::uint64_t> queries;
    std::vector<std::vector<filter_api::SyncRegion>> begins;
    std::vector<std::uint64_t> beginFlags;
    std::vector<std::vector<std::uint64_t>> cleans;
    std::vector<std::vector<std::uint64_t>> drops;
    std::vector<std::vector<std::uint64_t>> tags;

private:
    std::uint64_t Answer(std::span<std::uint64_t> ids, std::size_t limit,
                         const std::vector<std::uint64_t>& refused, bool forget) {
        const std::size_t n = limit != 0 ? std::min(limit, ids.size()) : ids.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (std::find(refused.begin(), refused.end(), ids[i]) != refused.end()) {
                ids[i] = 0;
            } else if (forget) {
                registered.erase(ids[i]);
            }
        }
        return n;
    }
};

// A timer whose waits end when the test fires them, or with Interrupt when their task is.
class ManualTimer final : public IAsyncTimer {
public:
    AsyncTask<Unit> Wait(std::uint64_t milliseconds) override {
        waits.push_back(milliseconds);
        co_await Awaiter{*this};
    }
    // Ends every wait now pending.
    void Fire() {
        std::vector<Pending*> pending;
        {
            std::lock_guard lock(mMutex);
            pending.swap(mPending);
        }
        for (Pending* entry : pending) {
            entry->waiter.Wake();
        }
    }

    std::vector<std::uint64_t> waits;

private:
    struct Pending {
        detail::Waiter waiter;
        bool interrupted = false;
    };
    struct Awaiter {
        ManualTimer& timer;
        Pending pending;
        std::optional<InterruptionSubscription> subscription;

        bool await_ready() const noexcept { return false; }
        // The wait is subscribed before it is listed: once listed it may be woken and its frame
        // freed on another thread, so nothing of the frame is touched after that.
        template <class P>
        bool await_suspend(std::coroutine_handle<P> coroutine) {
            pending.waiter = detail::Waiter::Of(coroutine);
            const InterruptionContextRef& interruption = pending.waiter.context->interruption;
            if (interruption) {
                subscription.emplace(interruption.get(), [this] {
                    bool found = false;
                    {
                        std::lock_guard lock(timer.mMutex);
                        auto at = std::find(timer.mPending.begin(), timer.mPending.end(), &pending);
                        if (at != timer.mPending.end()) {
                            timer.mPending.erase(at);
                            pending.interrupted = found = true;
                        }
                    }
                    if (found) {
                        pending.waiter.Wake();
                    }
                });
            }
            std::lock_guard lock(timer.mMutex);
            if (interruption && interruption->IsInterrupted()) {
                pending.interrupted = true;
                return false;
            }
            timer.mPending.push_back(&pending);
            return true;
        }
        void await_resume() {
            subscription.reset();
            if (pending.interrupted) {
                ThrowInterrupt();
            }
        }
    };
    std::mutex mMutex;
    std::vector<Pending*> mPending;
};

// Runs one coroutine as a task of its own on a manual executor; the test drives it with Run().
class StageHarness {
public:
    template <class F>
    void Start(F factory) {
        AsyncContextPtr context = MakeTaskContext(executor, "stage");
        interruption = context->interruption;
        LaunchDetached(std::move(context), [this, factory = std::move(factory)]() mutable -> AsyncTask<Unit> {
            try {
                co_await factory();
            } catch (const Interrupt&) {
                interrupted = true;
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            ended = true;
        });
        Run();
    }
    // Runs a coroutine to its end on the executor (it must not wait on anything the test drives).
    template <class F>
    void Call(F factory) {
        bool done = false;
        LaunchDetached(MakeTaskContext(executor, "call"),
                       [&done, factory = std::move(factory)]() mutable -> AsyncTask<Unit> {
                           co_await factory();
                           done = true;
                       });
        Run();
        if (!done) {
            throw std::runtime_error("the call did not end");
        }
    }
    void Run() { executor->RunAll(); }
    void Stop() {
        if (interruption) {
            interruption->Interrupt();
        }
        Run();
    }
    ~StageHarness() { Stop(); }

    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    InterruptionContextRef interruption;
    bool interrupted = false;
    bool ended = false;
    std::exception_ptr failure;
};

// The items queued in `queue`, taken out.
inline VolumeSyncItemBatch Drain(StageHarness& harness, VolumeSyncQueue& queue) {
    VolumeSyncItemBatch batch;
    harness.Call([&]() -> AsyncTask<Unit> { batch = co_await queue.TryPopAll(); });
    return batch;
}

inline std::unique_ptr<VolumeSyncItem> MakeItem(std::uint64_t id, std::uint64_t offset,
                                                std::uint64_t size) {
    auto item = std::make_unique<VolumeSyncItem>();
    item->id = id;
    item->offset = offset;
    item->size = size;
    return item;
}

}  // namespace vyr::guest::sync_testing
