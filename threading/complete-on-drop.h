#pragma once
// CompleteOnDrop: a handler that is lost on the way (a step dropped with its owner, a queue
// destroyed) still completes, so that no caller waits for ever.
#include <utility>

#include "threading/completion-handler.h"

namespace vyr {

namespace detail {

template <class Drop, class... A>
class DropCompletion {
public:
    DropCompletion(CompletionHandler<A...> handler, Drop drop)
        : mHandler(std::move(handler)), mDrop(std::move(drop)) {}
    DropCompletion(DropCompletion&&) noexcept = default;
    DropCompletion& operator=(DropCompletion&&) = delete;
    DropCompletion(const DropCompletion&) = delete;
    DropCompletion& operator=(const DropCompletion&) = delete;

    ~DropCompletion() {
        if (mHandler) {
            mDrop(mHandler);
        }
    }

    void operator()(A... args) { mHandler(std::forward<A>(args)...); }

private:
    CompletionHandler<A...> mHandler;
    Drop mDrop;
};

}  // namespace detail

// A handler that calls `handler` with the values given, or, when it is destroyed uncalled,
// `drop(handler)` (which calls `handler` with the values of an aborted operation). The drop runs on
// whichever thread releases the last reference.
template <class... A, class Drop>
CompletionHandler<A...> CompleteOnDrop(CompletionHandler<A...> handler, Drop drop) {
    if (!handler) {
        return handler;
    }
    return CompletionHandler<A...>(
        detail::DropCompletion<Drop, A...>(std::move(handler), std::move(drop)));
}

}  // namespace vyr
