/*
 * Runs continuations on the current thread one after another, so that long chains of completed
 * futures do not deepen the stack. The outermost Run invokes its core and then drains a per-thread
 * queue; a Run made from inside a continuation only appends to it. If A's continuation dispatches
 * B and then C, both start after A returns, in that order.
 */
#include <cstddef>

#include "async/futures/core.h"
#include "common/assert.h"

namespace vyr::futures::detail {
namespace {

// Cores whose continuations wait for the one this thread is running. Each entry holds a reference.
struct InlineTrampoline {
    bool running = false;
    CoreBase* first = nullptr;
    CoreBase* last = nullptr;
    std::size_t count = 0;

    void Push(CoreBase* core) noexcept {
        intrusive_ptr_add_ref(core);
        core->mInlineLinked = true;
        core->mInlineNext = nullptr;
        if (last != nullptr) {
            last->mInlineNext = core;
        } else {
            first = core;
        }
        last = core;
        ++count;
    }

    CoreBase* Pop() noexcept {
        CoreBase* core = first;
        if (core == nullptr) {
            return nullptr;
        }
        first = core->mInlineNext;
        // Without this reset, the next Push would link its core behind one already removed and
        // first would stay null.
        if (first == nullptr) {
            last = nullptr;
        }
        core->mInlineNext = nullptr;
        core->mInlineLinked = false;
        --count;
        return core;
    }

    // At thread exit the references of cores still queued are dropped.
    ~InlineTrampoline() {
        while (CoreBase* core = Pop()) {
            intrusive_ptr_release(core);
        }
    }
};

thread_local InlineTrampoline tTrampoline;

IExecutor* ExecutorOf(CoreBase* core) noexcept {
    return core->Context() ? core->Context()->executor.get() : nullptr;
}

}  // namespace

void CoreInlineExecutor::Run(CoreBase* core) noexcept {
    InlineTrampoline& trampoline = tTrampoline;
    if (trampoline.running) {
        VYR_ASSERT(!core->mInlineLinked);
        trampoline.Push(core);
        return;
    }
    trampoline.running = true;
    CoreBase::InvokeCallback(core, ExecutorOf(core), nullptr);
    while (CoreBase* next = trampoline.Pop()) {
        CoreBase::InvokeCallback(next, ExecutorOf(next), nullptr);
        // Gives back the reference taken by Push, which kept the core alive while it was queued.
        intrusive_ptr_release(next);
    }
    trampoline.running = false;
}

}  // namespace vyr::futures::detail
