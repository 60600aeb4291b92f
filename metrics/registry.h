#pragma once
// The metrics tree: named nodes that compute their values only when a walker visits them. Groups
// hold children, metrics report one value per request. The process-wide root is
// Registry::Instance(); components hang their nodes on a branch once and keep the data the nodes
// read.
//
// Locking: every DynamicGroup (the registry's root included) has its own mutex. Locks are always
// taken from the root downwards: a path walk locks every group on its path, a visit keeps a group
// locked while its subtree is visited. The mutexes are not recursive, so nothing that runs inside a
// visit (accept, forEachChild, onVisited, report, or a completion on the same thread) may check
// nodes in or out on a path through a group being visited. Fixed groups (ImmutableGroup,
// StaticGroup and concrete groups) take no lock of the tree.
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/abstract.h"
#include "common/datetime.h"
#include "threading/completion-handler.h"

namespace vyr::metrics {

// A duration in 100-nanosecond ticks: budgets and periods of collections.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, Datetime::kTicksPerSecond>>;

// The value of a metric. The index order is part of every output format and must not change:
// 0 no value, 1 counter/size/duration, 2 time stamp, 3 text, 4 error of a failed read, 5 a value
// that did not arrive in time.
using Value = std::variant<std::monostate, std::uint64_t, Datetime, std::string, std::exception_ptr,
                           std::error_code>;

enum ValueIndex : std::size_t {
    kNoValue = 0,
    kUnsigned = 1,
    kDatetime = 2,
    kText = 3,
    kException = 4,
    kErrorCode = 5,
};

// What a metric is handed when it is asked for its value: a one-shot callback and, optionally, a
// guard on the receiver. A metric delivers at most one value per handler, before `report` returns
// or later from any thread.
class ReportHandler {
public:
    ReportHandler() = default;
    // An unguarded handler: the value always reaches the callback.
    explicit ReportHandler(CompletionHandler<Value> callback) : mCallback(std::move(callback)) {}
    // A guarded handler: the value reaches the callback only while `receiver` is alive, which it
    // stays for the length of the call.
    ReportHandler(std::weak_ptr<void> receiver, CompletionHandler<Value> callback)
        : mGuard(std::move(receiver)), mGuarded(true), mCallback(std::move(callback)) {}

    ReportHandler(ReportHandler&&) noexcept = default;
    ReportHandler& operator=(ReportHandler&&) noexcept = default;

    // Passes `value` to the callback, or drops it when the receiver is gone or there is no
    // callback.
    void Deliver(Value value);

private:
    std::weak_ptr<void> mGuard;
    bool mGuarded = false;
    CompletionHandler<Value> mCallback;
};

class Group;
class Metric;

class Visitor : public Abstract<Visitor> {
public:
    // Each returns false to stop the whole walk.
    virtual bool visit(std::string_view name, Group& group) = 0;
    virtual bool visit(std::string_view name, Metric& metric) = 0;
};

class Node : public Abstract<Node> {
public:
    virtual bool accept(std::string_view name, Visitor& visitor) = 0;
};

class Group : public Node {
public:
    bool accept(std::string_view name, Visitor& visitor) override {
        return visitor.visit(name, *this);
    }
    // Visits the children in the group's fixed order, stops at the first false and returns whether
    // the walk went through.
    virtual bool forEachChild(Visitor& visitor) = 0;
    // Called by the walker once the group's children have been visited.
    virtual void onVisited() {}
};

class Metric : public Node {
public:
    bool accept(std::string_view name, Visitor& visitor) override {
        return visitor.visit(name, *this);
    }
    // Computes the value now and delivers it to `handler`, at once or later from any thread.
    virtual void report(ReportHandler handler) = 0;
};

// A group whose children come and go at run time, visited in byte-wise name order under its mutex.
class DynamicGroup final : public Group {
public:
    using Children = std::map<std::string, std::shared_ptr<Node>, std::less<>>;

    bool forEachChild(Visitor& visitor) override;

private:
    friend class Registry;

    std::mutex mMutex;
    Children mChildren;
};

// A group whose children are fixed at construction, visited in the given order (names may repeat).
class ImmutableGroup final : public Group {
public:
    using Children = std::vector<std::pair<std::string, std::shared_ptr<Node>>>;

    explicit ImmutableGroup(Children children) : mChildren(std::move(children)) {}
    static std::shared_ptr<ImmutableGroup> Create(Children children);

    bool forEachChild(Visitor& visitor) override;

private:
    const Children mChildren;
};

// A group of members held by value (groups or metrics) with names fixed at construction, visited in
// declaration order. Each member is built in place from one constructor argument.
template <class... Members>
class StaticGroup final : public Group {
public:
    using Names = std::array<std::string_view, sizeof...(Members)>;

    template <class... Args>
    explicit StaticGroup(Names names, Args&&... args)
        : mNames(names), mMembers(std::forward<Args>(args)...) {}

    bool forEachChild(Visitor& visitor) override {
        return std::apply(
            [&](auto&... member) {
                std::size_t index = 0;
                return ((visitor.visit(mNames[index++], member)) && ...);
            },
            mMembers);
    }

private:
    Names mNames;
    std::tuple<Members...> mMembers;
};

// The root of a metrics tree. Any thread may check nodes in and out, move them and walk the tree.
class Registry final : public Group {
public:
    using Path = std::vector<std::string>;

    // A walk down a path holding the lock of every group on it, from the root to the deepest.
    class LockedBranch {
    public:
        class PathNotFoundException : public std::runtime_error {
        public:
            using std::runtime_error::runtime_error;
        };

        // Locks the root. With `create`, missing groups on the way are made as empty DynamicGroups.
        LockedBranch(Registry& registry, bool create);
        ~LockedBranch() { Release(); }
        LockedBranch(const LockedBranch&) = delete;
        LockedBranch& operator=(const LockedBranch&) = delete;

        // Steps into the child `name` of the current group. Throws PathNotFoundException when it is
        // missing (and `create` is off), RuntimeException when it is not a DynamicGroup.
        void extend(const std::string& name);
        void extend(const Path& path);

        // The deepest group reached; valid while the walk exists.
        DynamicGroup::Children& Children() noexcept { return mCurrent->mChildren; }

        // Unlocks from the deepest group up to the root.
        void Release() noexcept;

    private:
        bool mCreate;
        DynamicGroup* mCurrent;
        std::string mWalked = "/";
        std::vector<std::unique_lock<std::mutex>> mLocks;
    };

    Registry();

    // The process-wide registry, made on first use and destroyed at exit.
    static Registry& Instance();

    // The root's children, under the root's mutex.
    bool forEachChild(Visitor& visitor) override;

    // Hangs `node` as `name` under `path`, making missing groups; an existing child of that name
    // stays and `node` is dropped. A path element that is not a mutable group throws and changes
    // nothing.
    void checkIn(Path path, std::string name, std::shared_ptr<Node> node);
    // Removes the child `name` under `path`. A missing path or name does nothing; other failures
    // are logged.
    void checkOut(Path path, std::string name) noexcept;
    // Moves the child `name` from under `source` to under `target` (made when missing). Nothing
    // happens when the source has no such child; an existing child of that name under the target
    // stays. A target path through a fixed node throws and leaves the node under the source.
    void moveNode(Path source, Path target, std::string name);

private:
    std::shared_ptr<DynamicGroup> mRoot;
};

// The handle of the branch a component publishes under: dropping it removes the branch's node with
// everything below it.
class RegistryBranch {
public:
    // `path` ends with the branch node's own name; the registry defaults to the process-wide one.
    explicit RegistryBranch(Registry::Path path, Registry& registry = Registry::Instance())
        : mPath(std::move(path)), mRegistry(&registry) {}
    RegistryBranch(RegistryBranch&& other) noexcept
        : mPath(std::exchange(other.mPath, {})), mRegistry(other.mRegistry) {}
    RegistryBranch& operator=(RegistryBranch&&) = delete;
    RegistryBranch(const RegistryBranch&) = delete;
    RegistryBranch& operator=(const RegistryBranch&) = delete;
    ~RegistryBranch();

    // Checks `node` in as `name` under the branch.
    void Add(std::string name, std::shared_ptr<Node> node);

    const Registry::Path& Path() const noexcept { return mPath; }

private:
    Registry::Path mPath;
    Registry* mRegistry;
};

}  // namespace vyr::metrics
