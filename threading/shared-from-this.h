#pragma once
// SharedFromThis<T>: the base of objects always owned by a shared pointer that post steps of their work to a
// strand. A posted step carries only a weak reference: when its turn comes and the object is gone, the step
// does not run; a step that carries a completion handler completes it with "owner dead" instead.
#include <memory>
#include <system_error>
#include <utility>

#include "common/generic-errc.h"
#include "threading/completion-handler.h"
#include "threading/runtime-log.h"
#include "threading/strand.h"

namespace vyr {

template <class T>
class SharedFromThis : public std::enable_shared_from_this<T> {
public:
    // A strong reference to this object; std::bad_weak_ptr when it is not (or no longer) owned.
    std::shared_ptr<T> SharedSelf() { return this->shared_from_this(); }
    std::weak_ptr<T> WeakSelf() noexcept { return this->weak_from_this(); }

protected:
    // Queues `step(T&)` on `strand`; never runs it inline.
    template <class F>
    void PostStep(Strand& strand, F step) {
        strand.Post(Guarded(std::move(step)));
    }

    // The same through Strand::Defer: for a step that continues the calling handler's own work.
    template <class F>
    void DeferStep(Strand& strand, F step) {
        strand.Defer(Guarded(std::move(step)));
    }

    // Queues `step(T&, handler)` on `strand`. When the object is gone, `handler` is called with the generic
    // "owner dead" error and default further values.
    template <class... V, class F>
    void PostStep(Strand& strand, CompletionHandler<std::error_code, V...> handler, F step) {
        strand.Post([weak = WeakSelf(), handler = std::move(handler), step = std::move(step)]() mutable {
            if (std::shared_ptr<T> self = weak.lock()) {
                step(*self, std::move(handler));
            } else {
                handler(make_error_code(GenericErrc::OwnerDead), V{}...);
            }
        });
    }

private:
    // `step(T&)` when the object still lives at its turn, else a log line.
    template <class F>
    auto Guarded(F step) {
        return [weak = WeakSelf(), step = std::move(step)]() mutable {
            if (std::shared_ptr<T> self = weak.lock()) {
                step(*self);
            } else {
                rtlog::Write(rtlog::kWarning, "[SharedFromThis] Object was destroyed.");
            }
        };
    }
};

}  // namespace vyr
