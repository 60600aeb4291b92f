#include "threading/asio-thread-pool.h"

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

AsioThreadPool::AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                               std::size_t threadCount, const ThreadStarter& start)
    : mService(std::move(service)), mProc(std::move(proc)) {
    mWork = mService->MakeWork();
    rtlog::Format(rtlog::kInfo, "[AsioThreadPool] Creating %1% IO threads", threadCount);
    mThreads.reserve(threadCount);
    auto gate = std::make_shared<StartGate>();
    try {
        for (std::size_t i = 0; i < threadCount; ++i) {
            // The body holds the service and procedure by reference: the pool outlives its threads.
            mThreads.push_back(start([this, gate]() {
                if (gate->Pass()) {
                    mProc->Run(*mService);
                }
                {
                    std::lock_guard lock(mEndedMutex);
                    ++mEnded;
                }
                mThreadEnded.notify_all();
            }));
        }
    } catch (...) {
        // A constructor that throws runs no destructor: the started threads must not outlive this object.
        gate->Open(false);
        AbandonStart();
        throw;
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
    // A thread that could not be joined is still joinable here, and destroying it ends the process.
    mThreads.clear();
    rtlog::Write(rtlog::kInfo, "[AsioThreadPool:Stop] All IO threads stopped");
}

bool AsioThreadPool::StopWithin(std::chrono::milliseconds bound) {
    mWork.reset();
    bool ended = false;
    {
        std::unique_lock lock(mEndedMutex);
        ended = mThreadEnded.wait_for(lock, bound, [this] { return mEnded >= mThreads.size(); });
    }
    if (!ended) {
        rtlog::Format(rtlog::kWarning,
                      "[AsioThreadPool::Stop] The IO threads still run after %1% ms: stopping the IO service",
                      bound.count());
        mService->Stop();
    }
    Stop();
    return ended;
}

}  // namespace vyr
