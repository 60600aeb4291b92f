/*
 * Turns patterns into chains of name conditions, walks a metric tree on the calling thread and
 * gathers the selected values, which may arrive on other threads. The end of the walk, the last
 * stored value or the time-out can end a collection. Whichever comes first sets kFinished under
 * mMutex, takes mCompletion and hands the result over in Finish, so `done` runs once. From then on
 * the nodes belong to the receiver, and later writes are dropped.
 */
#include "metrics/collector.h"

#include <future>
#include <utility>

#include "common/logging/log-exception.h"
#include "common/management-error-category.h"

namespace vyr::metrics {
namespace {

// Every part between separators, empty parts included: "a::b" gives "a", "", "b".
std::vector<std::string> SplitAll(std::string_view text, char separator) {
    std::vector<std::string> parts;
    // Gives at least one part, since an empty text yields one empty part; a pattern given as a
    // string therefore always has a level.
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

bool IsAnyName(const std::set<std::string>& alternatives) {
    return alternatives.empty() || (alternatives.size() == 1 && (alternatives.begin()->empty() ||
                                                                 *alternatives.begin() == "*"));
}

}  // namespace

ConditionChain::Condition ConditionChain::buildValidator(
    const std::set<std::string>& alternatives) {
    if (IsAnyName(alternatives)) {
        return [](std::string_view) { return true; };
    }
    // A lone name is compared as a view, without the std::string the set lookup builds. Both
    // lambdas copy their names, so a condition outlives the levels it came from.
    if (alternatives.size() == 1) {
        return [only = *alternatives.begin()](std::string_view name) { return name == only; };
    }
    return [set = alternatives](std::string_view name) {
        return set.find(std::string(name)) != set.end();
    };
}

// Splits at ":" first and at "|" second: "a|b:*" becomes the levels {a, b} and {*}. Repeated
// alternatives collapse in the set, so "a|a" is the single name a.
std::shared_ptr<Collector> Collector::Create(const std::vector<std::string>& patterns,
                                             std::shared_ptr<sys::Timer> timer) {
    Levels levels;
    levels.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        auto& chain = levels.emplace_back();
        for (const auto& level : SplitAll(pattern, ':')) {
            const auto alternatives = SplitAll(level, '|');
            chain.emplace_back(alternatives.begin(), alternatives.end());
        }
    }
    return Create(levels, std::move(timer));
}

std::shared_ptr<Collector> Collector::Create(const Levels& levels,
                                             std::shared_ptr<sys::Timer> timer) {
    auto selector = std::make_shared<Selector>();
    selector->reserve(levels.size());
    for (const auto& chainLevels : levels) {
        if (chainLevels.empty()) {
            // A chain needs a level to stand on; one without any selects nothing.
            continue;
        }
        auto& chain = selector->emplace_back();
        for (const auto& alternatives : chainLevels) {
            chain.conditions.push_back(ConditionChain::buildValidator(alternatives));
        }
    }
    return std::make_shared<Collector>(std::move(selector), std::move(timer));
}

Collector::Collector(std::shared_ptr<Selector> selector, std::shared_ptr<sys::Timer> timer)
    : mSelector(std::move(selector)), mTimer(std::move(timer)), mWantsDuration([this] {
          // Reads mSelector, which is declared before mWantsDuration and so already initialised.
          // The first level decides, because Finish adds "duration" at the top of the result; "*"
          // accepts it too.
          for (const auto& chain : *mSelector) {
              if (!chain.conditions.empty() && chain.conditions.front()("duration")) {
                  return true;
              }
          }
          return false;
      }()) {
    mRoot.children.emplace();
}

void Collector::asyncCollect(Group& group, Done done, Ticks budget) {
    {
        std::lock_guard lock(mMutex);
        // Start time and completion are in place before the timer is armed, so a time-out that
        // comes at once finds something to hand over.
        mStart = std::chrono::steady_clock::now();
        mCompletion = std::make_unique<Completion>(Completion{shared_from_this(), std::move(done)});
    }
    // The weak_ptr keeps the timer from extending the collector's life. The error code is ignored:
    // a call after the end finds kFinished in TimedOut and does nothing.
    mTimer->set(budget.count(), [weak = weak_from_this()](std::error_code) {
        if (auto self = weak.lock()) {
            self->TimedOut();
        }
    });

    mStack.push_back(&mRoot);
    try {
        group.forEachChild(*this);
        group.onVisited();
    } catch (...) {
        // The collected group has no node of its own in the result to carry the error.
        LogExceptionDefault(std::current_exception(), "Collector::asyncCollect");
    }
    mStack.pop_back();

    std::unique_ptr<Completion> completion;
    {
        std::lock_guard lock(mMutex);
        // A time-out may have ended the collection during the walk. Otherwise no further reads
        // will be issued, so the counts can now be compared; with nothing selected they are 0 and
        // 0, and the collection ends here.
        if (mState == State::kWalking) {
            mState = State::kWalked;
            if (mDelivered == mIssued) {
                mState = State::kFinished;
                mStop.store(true);
                completion = std::move(mCompletion);
            }
        }
    }
    // Called without the lock, because Finish locks mMutex itself and then runs the caller's
    // `done`.
    if (completion) {
        Finish(std::move(completion));
    }
}

Collector::Result Collector::collect(Group& group, Ticks budget) {
    // The promise belongs to the completion, which may run after this frame is gone (an exception
    // out of asyncCollect leaves the time-out to complete it).
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    asyncCollect(
        group, [promise](Result&& result) { promise->set_value(std::move(result)); }, budget);
    return future.get();
}

// A throw ends this group but not the whole walk: children gathered before it stay in the node
// beside the exception. After the hand-over the node may be gone, so it is left untouched.
void Collector::Descend(Group& group, Node& node) {
    mStack.push_back(&node);
    try {
        group.forEachChild(*this);
        group.onVisited();
    } catch (...) {
        std::lock_guard lock(mMutex);
        if (mState != State::kFinished) {
            node.value = std::current_exception();
        }
    }
    mStack.pop_back();
}

// Moves each chain one level down, descends if a chain follows this group, then moves each chain
// back. With "a:b", group a raises current from 0 to 1, and group b below it stalls the chain with
// depth 1. Leaving b clears the stall, and leaving a returns current to 0.
bool Collector::visit(std::string_view name, Group& group) {
    if (mStop.load()) {
        return false;
    }
    bool taken = false;
    for (auto& chain : *mSelector) {
        if (chain.stalled) {
            ++chain.depth;
            taken = taken || chain.fullMatch;
        } else if (chain.conditions[chain.current](name)) {
            // A match of the last level does not raise current, which therefore stays a valid
            // index.
            if (chain.current + 1 == chain.conditions.size()) {
                chain.stalled = true;
                chain.fullMatch = true;
                chain.depth = 1;
            } else {
                ++chain.current;
            }
            taken = true;
        } else {
            chain.stalled = true;
            chain.fullMatch = false;
            chain.depth = 1;
        }
    }

    bool finished = false;
    if (taken) {
        Node* child = nullptr;
        {
            std::lock_guard lock(mMutex);
            if (mState == State::kFinished) {
                finished = true;
            } else {
                auto& children = *mStack.back()->children;
                auto found = children.find(name);
                if (found == children.end()) {
                    found = children.emplace(std::string(name), Node{}).first;
                }
                child = &found->second;
                if (!child->children) {
                    child->children.emplace();
                }
            }
        }
        if (!finished) {
            Descend(group, *child);
        }
    }

    // Must also run for a group that was not taken, since the first loop moved the chains for it
    // too. Depth reaches 0 on leaving the group where the chain stalled.
    for (auto& chain : *mSelector) {
        if (chain.stalled) {
            if (--chain.depth == 0) {
                chain.stalled = false;
            }
        } else {
            --chain.current;
        }
    }
    return true;
}

bool Collector::visit(std::string_view name, Metric& metric) {
    if (mStop.load()) {
        return false;
    }
    bool selected = false;
    for (const auto& chain : *mSelector) {
        if (chain.stalled ? chain.fullMatch : chain.conditions[chain.current](name)) {
            selected = true;
            break;
        }
    }
    if (!selected) {
        return true;
    }

    Node* node = nullptr;
    std::size_t slot = 0;
    {
        std::lock_guard lock(mMutex);
        if (mState == State::kFinished) {
            return true;
        }
        // The read is counted and given its slot before report runs, because the value may be
        // stored from inside that call.
        ++mIssued;
        slot = mStored.size();
        mStored.push_back(false);
        auto& children = *mStack.back()->children;
        auto found = children.find(name);
        if (found == children.end()) {
            found = children.emplace(std::string(name), Node{}).first;
        }
        node = &found->second;
        // Starting from the time-out code means that a time-out needs no pass over the metrics
        // still waiting.
        node->value = Value(MakeErrorCode(kManagementTimeoutCode));
    }
    try {
        metric.report(ReportHandler(weak_from_this(),
                                    CompletionHandler<Value>([this, slot, node](Value value) {
                                        Store(slot, *node, std::move(value));
                                    })));
    } catch (...) {
        // If report delivered a value before it threw, the slot is taken and the exception is
        // dropped.
        Store(slot, *node, std::current_exception());
    }
    return true;
}

void Collector::Store(std::size_t slot, Node& node, Value value) {
    std::unique_ptr<Completion> completion;
    {
        std::lock_guard lock(mMutex);
        // The first value for a slot wins. A second is not counted, so mDelivered cannot pass
        // mIssued.
        if (mState == State::kFinished || mStored[slot]) {
            return;
        }
        mStored[slot] = true;
        node.value = std::move(value);
        ++mDelivered;
        // Equal counts during the walk prove nothing: a first metric that answers at once gives 1
        // and 1 with others still to come. asyncCollect compares again after the walk.
        if (mState == State::kWalked && mDelivered == mIssued) {
            mState = State::kFinished;
            mStop.store(true);
            completion = std::move(mCompletion);
        }
    }
    if (completion) {
        Finish(std::move(completion));
    }
}

void Collector::TimedOut() {
    // Set before waiting for the lock, so that a walk still under way stops at its next visit.
    mStop.store(true);
    std::unique_ptr<Completion> completion;
    {
        std::lock_guard lock(mMutex);
        if (mState == State::kFinished) {
            return;
        }
        mState = State::kFinished;
        completion = std::move(mCompletion);
    }
    if (completion) {
        Finish(std::move(completion));
    }
}

void Collector::Finish(std::unique_ptr<Completion> completion) {
    // `completion` may hold the last shared_ptr to the collector, so `self` stays valid until this
    // function returns.
    Collector& self = *completion->self;
    self.mTimer->Cancel();
    Result result;
    std::chrono::steady_clock::time_point start;
    {
        std::lock_guard lock(self.mMutex);
        if (self.mRoot.children) {
            result = std::move(*self.mRoot.children);
        }
        start = self.mStart;
    }
    // Replaces the value of a collected top-level node of the same name but leaves that node's
    // children.
    if (self.mWantsDuration) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        result["duration"].value = Value(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }
    Done done = std::move(completion->done);
    done(std::move(result));
}

}  // namespace vyr::metrics
