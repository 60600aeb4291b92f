#include "threading/asio-thread-pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "threading/runtime-log.h"
#include "threading/thread-id.h"

namespace vyr {
namespace {

// Holds the threads of a pool under construction: none of them runs the procedure before every
// thread has started, so a construction that fails part-way ends the started threads without
// touching the context, which other pools or executors may be running meanwhile.
class StartGate {
public:
    void Open(bool run) {
        {
            std::lock_guard lock(mMutex);
            mState = run ? State::kRun : State::kAbandon;
        }
        mOpened.notify_all();
    }

    // Waits until the gate opens; true when the thread is to run the procedure.
    bool Pass() {
        std::unique_lock lock(mMutex);
        mOpened.wait(lock, [this] { return mState != State::kClosed; });
        return mState == State::kRun;
    }

private:
    enum class State { kClosed, kRun, kAbandon };
    std::mutex mMutex;
    std::condition_variable mOpened;
    State mState = State::kClosed;
};

}  // namespace

void AsioThreadPool::DefaultThreadProc::Run(IAsioService& service) {
    const std::uint32_t threadId = CurrentThreadId();
    rtlog::Format(rtlog::kInfo, "[AsioThreadPool] IO service thread started, threadId: %1%", threadId);
    for (;;) {
        try {
            service.Run();
            break;
        } catch (...) {
            rtlog::WriteWithChain(rtlog::kError, "AsioThreadPool::ThreadProc", std::current_exception());
        }
    }
    rtlog::Format(rtlog::kInfo, "[AsioThreadPool] IO service thread stopped, threadId: %1%", threadId);
}

AsioThreadPool::AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                               std::size_t threadCount)
    : AsioThreadPool(std::move(service), std::move(proc), threadCount,
                     [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

AsioThreadPool::AsioThreadPool(std::shared_ptr<IAsioService> service, std::size_t threadCount)
    : AsioThreadPool(std::move(service), std::make_shared<DefaultThreadProc>(), threadCount) {}

struct AsioThreadPool::Shared {
    Shared(std::shared_ptr<IAsioService> s, std::shared_ptr<IThreadProc> p, std::size_t threadCount)
        : service(std::move(s)), proc(std::move(p)), ended(threadCount, false) {}

    void MarkEnded(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            ended[index] = true;
        }
        changed.notify_all();
    }
    // Whether every thread has left the procedure; guarded by mutex.
    bool AllEnded() const {
        return std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
    }

    const std::shared_ptr<IAsioService> service;
    const std::shared_ptr<IThreadProc> proc;
    std::mutex mutex;
    std::condition_variable changed;
    // Per thread: whether it has left the procedure; guarded by mutex.
    std::vector<bool> ended;
};

AsioThreadPool::AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                               std::size_t threadCount, const ThreadStarter& start)
    : mShared(std::make_shared<Shared>(std::move(service), std::move(proc), threadCount)) {
    mWork = mShared->service->MakeWork();
    rtlog::Format(rtlog::kInfo, "[AsioThreadPool] Creating %1% IO threads", threadCount);
    mThreads.reserve(threadCount);
    auto gate = std::make_shared<StartGate>();
    try {
        for (std::size_t i = 0; i < threadCount; ++i) {
            mThreads.push_back(start([shared = mShared, gate, i]() {
                if (gate->Pass()) {
                    shared->proc->Run(*shared->service);
                }
                shared->MarkEnded(i);
            }));
        }
    } catch (...) {
        // A constructor that throws runs no destructor: the started threads must not outlive this object.
        gate->Open(false);
        AbandonStart();
        throw;
    }
    for (const std::thread& thread : mThreads) {
        mIds.push_back(thread.get_id());
    }
    gate->Open(true);
}

void AsioThreadPool::AbandonStart() noexcept {
    mWork.reset();
    // The started threads never entered the procedure: they return as soon as they pass the
    // abandoned gate.
    for (std::thread& thread : mThreads) {
        thread.join();
    }
    mThreads.clear();
}

AsioThreadPool::~AsioThreadPool() {
    if (!mThreads.empty()) {
        Stop();
    }
}

void AsioThreadPool::Stop() {
    mWork.reset();
    rtlog::Format(rtlog::kInfo, "[AsioThreadPool::WaitAllThreads] Waiting for the ASIO worker threads: %1%",
                  mThreads.size());
    for (std::thread& thread : mThreads) {
        if (thread.get_id() == std::thread::id()) {
            continue;
        }
        rtlog::Format(rtlog::kInfo, "[AsioThreadPool::Stop] Waiting for IO thread: %1%", thread.get_id());
        try {
            thread.join();
        } catch (const std::system_error& error) {
            rtlog::Format(rtlog::kWarning, "[AsioThreadPool::Stop] Waiting for IO thread %1% failed: %2%",
                          thread.get_id(), error.what());
        }
    }
    if (!OwnThread()) {
        // A thread let go by a bounded stop is not joined, but it is waited for all the same.
        std::unique_lock lock(mShared->mutex);
        mShared->changed.wait(lock, [&] { return mShared->AllEnded(); });
    }
    // A thread that could not be joined is still joinable here, and destroying it ends the process.
    mThreads.clear();
    mIds.clear();
    rtlog::Write(rtlog::kInfo, "[AsioThreadPool:Stop] All IO threads stopped");
}

std::optional<std::size_t> AsioThreadPool::OwnThread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (std::size_t i = 0; i < mIds.size(); ++i) {
        if (mIds[i] == self) {
            return i;
        }
    }
    return std::nullopt;
}

void AsioThreadPool::LetOwnThreadGo() {
    if (const std::optional<std::size_t> own = OwnThread(); own && mThreads[*own].joinable()) {
        rtlog::Format(rtlog::kInfo,
                      "[AsioThreadPool::Stop] Stopped from its own IO thread %1%: it is let go, and the pool's "
                      "threads end once the context runs out of work",
                      mIds[*own]);
        // The thread holds only the shared state, never the pool.
        mThreads[*own].detach();
    }
}

bool AsioThreadPool::JoinIfAllEnded() {
    if (mThreads.empty()) {
        return true;
    }
    {
        // A thread let go counts until it has left its procedure, although it is never joined.
        std::lock_guard lock(mShared->mutex);
        if (!mShared->AllEnded()) {
            return false;
        }
    }
    // Every thread has only its return left to do: joined as a plain stop joins them, with its records.
    Stop();
    return true;
}

bool AsioThreadPool::StopWithin(std::chrono::milliseconds bound) {
    mWork.reset();
    if (OwnThread()) {
        // The caller's handler is work of the context: no thread can run out of work before it returns,
        // so waiting here would only wait out the bound.
        LetOwnThreadGo();
        return false;
    }
    bool ranOut = false;
    {
        std::unique_lock lock(mShared->mutex);
        ranOut = mShared->changed.wait_for(lock, bound, [&] { return mShared->AllEnded(); });
    }
    if (!ranOut) {
        rtlog::Format(rtlog::kWarning,
                      "[AsioThreadPool::Stop] The IO threads still run after %1% ms: stopping the IO service",
                      bound.count());
        mShared->service->Stop();
    }
    JoinIfAllEnded();
    return ranOut;
}

bool AsioThreadPool::JoinWithin(std::chrono::milliseconds bound) {
    if (OwnThread()) {
        // As in StopWithin: the others cannot end while the caller's handler runs.
        LetOwnThreadGo();
        return JoinIfAllEnded();
    }
    {
        std::unique_lock lock(mShared->mutex);
        mShared->changed.wait_for(lock, bound, [&] { return mShared->AllEnded(); });
    }
    if (JoinIfAllEnded()) {
        return true;
    }
    rtlog::Format(rtlog::kError, "[AsioThreadPool::Stop] IO threads still run a handler after %1% ms: left running",
                  bound.count());
    return false;
}

}  // namespace vyr
