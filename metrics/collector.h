#pragma once
// Collection of a metrics subtree by pattern. A pattern names one level per ":"-separated part,
// each part a
// "|"-separated set of alternatives or "*" for any name; the collector walks the tree, follows
// every pattern level by level, asks the selected metrics for their values and hands the result
// over as a tree-shaped map once every value has arrived or the time budget has run out. A metric
// that has not answered by then carries the management time-out code ("Timeout exceeded"); a value
// that arrives after the hand-over is dropped.
//
// A collector serves one collection: make a new one (and a new timer) for every collection.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"
#include "threading/sys-timer.h"

namespace vyr::metrics {

// One pattern's conditions, one per level, and where the walk stands in them. Touched by the
// walking thread only.
struct ConditionChain {
    using Condition = std::function<bool(std::string_view)>;

    // The condition of one level: an empty set, or one element that is empty or "*", accepts every
    // name; one other element accepts exactly that name; two or more accept their members ("*" and
    // "" included).
    static Condition buildValidator(const std::set<std::string>& alternatives);

    // At least one level.
    std::vector<Condition> conditions;
    std::size_t current = 0;
    // The walk is below the group where this chain stopped following.
    bool stalled = false;
    // While stalled: whether the chain stopped because its last level matched (everything below
    // selected).
    bool fullMatch = false;
    // While stalled: group levels below the group where it stalled, that group counting as 1.
    std::uint64_t depth = 0;
};

using Selector = std::vector<ConditionChain>;

class Collector final : public Visitor, public std::enable_shared_from_this<Collector> {
public:
    struct Node {
        std::optional<Value> value;
        std::optional<std::map<std::string, Node, std::less<>>> children;
    };
    using Result = std::map<std::string, Node, std::less<>>;
    // One entry per pattern, one set of alternatives per level.
    using Levels = std::vector<std::vector<std::set<std::string>>>;
    using Done = std::function<void(Result&&)>;

    // `timer` must be fresh: the collector owns it for its one collection.
    static std::shared_ptr<Collector> Create(const std::vector<std::string>& patterns,
                                             std::shared_ptr<sys::Timer> timer);
    static std::shared_ptr<Collector> Create(const Levels& levels,
                                             std::shared_ptr<sys::Timer> timer);

    Collector(std::shared_ptr<Selector> selector, std::shared_ptr<sys::Timer> timer);

    // Walks `group` on this thread and returns. `done` is called exactly once, on whichever thread
    // completes the collection, possibly before this returns. A node that throws during the walk is
    // recorded as an exception value (index 4) in its place; nothing of the walk escapes. The
    // collector must be owned by a std::shared_ptr; it keeps itself alive until `done` has run.
    void asyncCollect(Group& group, Done done, Ticks budget);

    // asyncCollect, then blocks until the result is there. Must not run on a thread that the
    // completion needs (the timer's, or a metric's completing thread).
    Result collect(Group& group, Ticks budget);

    // Ends the collection now, as the end of the budget does: values not yet delivered carry the
    // time-out code. Does nothing once the collection has ended. Any thread.
    void Stop() { TimedOut(); }

    bool visit(std::string_view name, Group& group) override;
    bool visit(std::string_view name, Metric& metric) override;

private:
    enum class State { kWalking, kWalked, kFinished };

    struct Completion {
        std::shared_ptr<Collector> self;
        Done done;
    };

    // Walks the children of `group` into `node`; a throw becomes the node's value.
    void Descend(Group& group, Node& node);
    // Stores a metric's value into `node` unless the slot has a value already or the collection is
    // over.
    void Store(std::size_t slot, Node& node, Value value);
    void TimedOut();
    static void Finish(std::unique_ptr<Completion> completion);

    const std::shared_ptr<Selector> mSelector;
    const std::shared_ptr<sys::Timer> mTimer;
    const bool mWantsDuration;
    // Walking thread only: the result node of the group being walked at each depth.
    std::deque<Node*> mStack;

    // Set once the collection has finished; every later visit returns false at once.
    std::atomic<bool> mStop{false};

    std::mutex mMutex;
    State mState = State::kWalking;
    std::uint64_t mIssued = 0;
    std::uint64_t mDelivered = 0;
    // One entry per metric read started: whether its node holds the read's value.
    std::vector<bool> mStored;
    Node mRoot;
    std::unique_ptr<Completion> mCompletion;
    std::chrono::steady_clock::time_point mStart;
};

}  // namespace vyr::metrics
