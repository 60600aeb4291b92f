/*
 * Runs posted work on the calling thread, using a queue per thread to keep nested posts from
 * recursing. The outermost Post runs its own work, then drains whatever was queued meanwhile, in
 * order, before it returns.
 */
#include "threading/inline-executor.h"

#include <deque>
#include <string>
#include <utility>

#include "threading/runtime-log.h"

namespace vyr {
namespace {

struct InlineEntry {
    Function<void()> work;
    std::string name;  // owned: the poster's text is only valid during Post
};

struct InlineThreadState {
    bool running = false;
    std::deque<InlineEntry> queue;
};

thread_local InlineThreadState tInline;

// Nothing escapes from here, so a failing item cannot skip the rest of the queue or leave
// `running` set.
void RunTask(Function<void()>& work, std::string_view name) noexcept {
    try {
        work();
    } catch (...) {
        rtlog::WriteWithChain(rtlog::kError, "Failed to execute inline task: " + std::string(name),
                              std::current_exception());
    }
}

}  // namespace

const std::shared_ptr<InlineExecutor>& InlineExecutor::Instance() {
    static const std::shared_ptr<InlineExecutor> instance = std::make_shared<InlineExecutor>();
    return instance;
}

void InlineExecutor::Post(Function<void()>&& work, std::string_view name) {
    InlineThreadState& state = tInline;
    if (state.running) {
        state.queue.push_back(InlineEntry{std::move(work), std::string(name)});
        return;
    }
    state.running = true;
    {
        // The block destroys the work before the drain while `running` is still true, so anything
        // its destructor posts is queued and run below.
        Function<void()> taken = std::move(work);
        RunTask(taken, name);
    }
    while (!state.queue.empty()) {
        InlineEntry entry = std::move(state.queue.front());
        state.queue.pop_front();
        RunTask(entry.work, entry.name);
    }
    state.running = false;
}

}  // namespace vyr
