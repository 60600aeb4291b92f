#pragma once
// A scripted replication for the tests of the registry, the pool, the restore point creator and
// the ticker: it records every call in a journal shared by all fakes of a test, and each restore
// point step succeeds, fails, or hangs until the test releases it or its task is interrupted.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/async-context.h"
#include "async/async-mpsc-event.h"
#include "async/async-timers.h"
#include "common/exception.h"
#include "guest/volume/sync/sync-test-support.h"
#include "win-guest/filter/filter-control.h"
#include "guest/disk/replicator-handle.h"
#include "guest/disk/synthetic-disk-config.h"

namespace vyr::guest::testing {

// Every call of every fake, in order: "<id> <call> <tag>".
class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard lock(mMutex);
        mEntries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(mMutex);
        return mEntries;
    }
    // The entries that contain `part`.
    std::vector<std::string> With(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& entry : Entries()) {
            if (entry.find(part) != std::string::npos) {
                found.push_back(entry);
            }
        }
        return found;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEntries;
};

enum class Step { Succeed, Fail, Hang };

class FakeReplicator final : public IReplicatorHandle {
public:
    FakeReplicator(std::string id, std::shared_ptr<Journal> journal)
        : mId(std::move(id)), mJournal(std::move(journal)) {}

    const std::string& GetReplicationId() const override { return mId; }
    const std::string& GetDiskId() const override { return diskId; }
    TrafficType GetTrafficState() const override { return TrafficType::DIRTY_TRAFFIC; }
    SyncState GetSyncState() override { return std::nullopt; }
    AsyncTask<Unit> SetConfig(const GuestReplicatorConfig&) override {
        Note("config");
        co_return;
    }

    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) override {
        Note("prepare " + std::to_string(tag) + " " + ToString(point));
        co_await Play(prepare, "preparation");
    }
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) override {
        Note("wait " + std::to_string(tag));
        co_await Play(wait, "wait");
        Note("created " + std::to_string(tag));
    }
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) override {
        Note("cancel " + std::to_string(tag));
        co_await Play(cancel, "cancellation");
    }

    void Start() override {
        if (startFails) {
            throw std::runtime_error("start failed");
        }
        Note("start");
        ++starts;
    }
    void RequestStop() override {
        Note("stop");
        ++stopRequests;
        if (stopsAtOnce) {
            stopped.Set();
        }
    }
    AsyncTask<Unit> WaitStopped() override {
        co_await stopped;
        Note("stopped");
    }
    AsyncTask<Unit> StoreState() override {
        Note("store");
        ++stores;
        if (onStore) {
            onStore();
        }
        co_return;
    }

    // Ends every hanging step now waiting.
    void Release() { mRelease.Set(); }

    std::string diskId = "disk";
    Step prepare = Step::Succeed;
    Step wait = Step::Succeed;
    Step cancel = Step::Succeed;
    bool startFails = false;
    bool stopsAtOnce = true;
    std::function<void()> onStore;
    AsyncMpscEvent stopped;
    std::atomic<int> starts{0};
    std::atomic<int> stopRequests{0};
    std::atomic<int> stores{0};

private:
    void Note(const std::string& what) {
        if (mJournal) {
            mJournal->Add(mId + " " + what);
        }
    }
    AsyncTask<Unit> Play(Step step, std::string what) {
        if (step == Step::Hang) {
            co_await mRelease;
        } else if (step == Step::Fail) {
            VYR_THROW(mId + " " + what + " failed");
        }
    }

    const std::string mId;
    std::shared_ptr<Journal> mJournal;
    AsyncMpscEvent mRelease;
};

// A 64 MiB GPT disk of 4 KiB blocks with one partition that holds nothing replicated: every entry
// is generated, so a disk replicator runs it without a filter.
inline SyntheticDiskConfig OnePartitionDisk(std::string diskId = "disk-g") {
    SyntheticGptDiskConfig gpt;
    gpt.sectorSize = 512;
    gpt.blockShift = 12;
    gpt.capacity = 64 << 20;
    gpt.diskGuid = Guid::Parse("6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b20");
    gpt.partitions.push_back({Guid::Parse("11111111-2222-3333-4444-555555555520"),
                              Guid::Parse("0fc63daf-8483-4772-8e79-3d69d8477de4"), 0, 1 << 20, 8 << 20,
                              std::monostate{}});
    return {std::move(diskId), std::move(gpt)};
}

// Timers whose waits all go to one manual timer that the test fires.
class SharedManualTimers final : public IAsyncTimers {
public:
    std::unique_ptr<IAsyncTimer> Create() override {
        if (createFails) {
            throw std::runtime_error("no timer");
        }
        return std::make_unique<Forward>(timer);
    }

    std::shared_ptr<sync_testing::ManualTimer> timer = std::make_shared<sync_testing::ManualTimer>();
    bool createFails = false;

private:
    class Forward final : public IAsyncTimer {
    public:
        explicit Forward(std::shared_ptr<sync_testing::ManualTimer> target) : mTarget(std::move(target)) {}
        AsyncTask<Unit> Wait(std::uint64_t milliseconds) override { return mTarget->Wait(milliseconds); }

    private:
        std::shared_ptr<sync_testing::ManualTimer> mTarget;
    };
};

// The driver's global control device: records the sync tags it is sent, or refuses them.
class FakeFilterControl final : public IFilterControl {
public:
    std::vector<std::u16string> GetActiveFilters() override { return {}; }
    void SendSyncTag(std::uint64_t tag) override {
        if (fails) {
            VYR_THROW("the driver refused the sync tag");
        }
        std::lock_guard lock(mMutex);
        mTags.push_back(tag);
    }
    std::vector<std::uint64_t> Tags() const {
        std::lock_guard lock(mMutex);
        return mTags;
    }

    bool fails = false;

private:
    mutable std::mutex mMutex;
    std::vector<std::uint64_t> mTags;
};

// The end of a coroutine started with StartTask.
struct Outcome {
    std::atomic<bool> ended{false};
    std::exception_ptr error;
    InterruptionContextRef interruption;  // the task's own

    bool Succeeded() const { return ended && !error; }
    // The texts of the error chain, outermost first; empty without an error.
    std::vector<std::string> Chain() const {
        return error ? ExceptionInfo::FromException(error).msg : std::vector<std::string>{};
    }
};

inline AsyncTask<Unit> Track(std::shared_ptr<Outcome> outcome, AsyncTask<Unit> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->ended = true;
}

// Starts the task that `factory` makes as a root task named `name` on `executor`.
template <class F>
std::shared_ptr<Outcome> StartTask(std::shared_ptr<IExecutor> executor, F factory, std::string_view name = "test") {
    auto outcome = std::make_shared<Outcome>();
    AsyncContextPtr context = MakeTaskContext(std::move(executor), name);
    outcome->interruption = context->interruption;
    LaunchDetached(std::move(context),
                   [outcome, factory = std::move(factory)]() mutable { return Track(outcome, factory()); });
    return outcome;
}

}  // namespace vyr::guest::testing
