#pragma once
// Fake executors for tests of the task runtime.
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/async-task.h"
#include "threading/executor.h"

namespace vyr::testing {

// Queues posted work (from any thread); the test runs it on its own thread.
class ManualExecutor final : public IExecutor {
public:
    void Post(Function<void()>&& work, std::string_view name) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(work));
        mNames.emplace_back(name);
    }

    // Runs queued work (including work queued meanwhile) until none is left; returns how many ran.
    int RunAll() {
        int count = 0;
        for (;;) {
            Function<void()> work;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mQueue.empty()) {
                    return count;
                }
                work = std::move(mQueue.front());
                mQueue.pop_front();
            }
            work();
            ++count;
        }
    }

    // How many pieces of work were ever posted.
    std::size_t PostCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNames.size();
    }

private:
    mutable std::mutex mMutex;
    std::deque<Function<void()>> mQueue;
    std::vector<std::string> mNames;
};

// Refuses work: leaves it in the argument.
class RefusingExecutor final : public IExecutor {
public:
    void Post(Function<void()>&&, std::string_view) override { ++posts; }
    int posts = 0;
};

// Throws from Post without taking the work.
class ThrowingExecutor final : public IExecutor {
public:
    void Post(Function<void()>&&, std::string_view) override { throw std::runtime_error("queue closed"); }
};

// Runs `factory()`'s task as a detached task on `executor` and runs the executor until nothing is left.
template <class F>
void RunDetached(const std::shared_ptr<ManualExecutor>& executor, F factory, std::string_view name = "test-task") {
    LaunchDetached(MakeTaskContext(executor, name), std::move(factory));
    executor->RunAll();
}

}  // namespace vyr::testing
