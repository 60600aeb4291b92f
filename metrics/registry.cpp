/*
 * Builds and walks a tree of named nodes and delivers metric values to callbacks. Changes go
 * through a LockedBranch, which collects the mutexes from the root down to the group being edited
 * and then exposes that group's map. Nodes that are replaced, refused or removed are kept in
 * locals declared before the branch, so they die only once it has unlocked. RegistryBranch ties a
 * path to a lifetime by checking nodes in under it and checking the path out at destruction.
 */
#include "metrics/registry.h"

#include "common/exception.h"
#include "common/logging/log-exception.h"

namespace vyr::metrics {

void ReportHandler::Deliver(Value value) {
    if (!mCallback) {
        return;
    }
    // Declared outside the block so that the strong reference lasts through the callback. The
    // separate flag is needed because an empty weak_ptr fails to lock just as an expired one does.
    std::shared_ptr<void> receiver;
    if (mGuarded) {
        receiver = mGuard.lock();
        if (!receiver) {
            return;
        }
    }
    mCallback(std::move(value));
}

bool DynamicGroup::forEachChild(Visitor& visitor) {
    std::lock_guard lock(mMutex);
    for (auto& [name, child] : mChildren) {
        if (!child->accept(name, visitor)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<ImmutableGroup> ImmutableGroup::Create(Children children) {
    return std::make_shared<ImmutableGroup>(std::move(children));
}

bool ImmutableGroup::forEachChild(Visitor& visitor) {
    for (const auto& [name, child] : mChildren) {
        if (!child->accept(name, visitor)) {
            return false;
        }
    }
    return true;
}

Registry::LockedBranch::LockedBranch(Registry& registry, bool create)
    : mCreate(create), mCurrent(registry.mRoot.get()) {
    // Room for the root and 15 levels; a deeper path only reallocates, and a moved unique_lock
    // still holds its mutex.
    mLocks.reserve(16);
    mLocks.emplace_back(mCurrent->mMutex);
}

void Registry::LockedBranch::extend(const std::string& name) {
    auto found = mCurrent->mChildren.find(name);
    if (found == mCurrent->mChildren.end()) {
        if (!mCreate) {
            // With path {"a", "b"} and no "b", this reads "Failed to locate b in path /a/".
            throw PathNotFoundException("Failed to locate " + name + " in path " + mWalked);
        }
        found = mCurrent->mChildren.emplace(name, std::make_shared<DynamicGroup>()).first;
    }
    // The raw pointer stays valid because the parent's lock, still held, keeps the child in its
    // map. A group made above is empty, so once one is made this check cannot fail further down.
    auto* child = dynamic_cast<DynamicGroup*>(found->second.get());
    if (child == nullptr) {
        VYR_THROW("Metric group at " + name + " is not a mutable group");
    }
    mLocks.emplace_back(child->mMutex);
    mCurrent = child;
    mWalked += name;
    mWalked += '/';
}

void Registry::LockedBranch::extend(const Path& path) {
    for (const auto& name : path) {
        extend(name);
    }
}

void Registry::LockedBranch::Release() noexcept {
    // Popped explicitly to fix the unlocking order; the destructor's second call then finds
    // nothing to do.
    while (!mLocks.empty()) {
        mLocks.pop_back();
    }
}

Registry::Registry() : mRoot(std::make_shared<DynamicGroup>()) {
}

Registry& Registry::Instance() {
    static const std::shared_ptr<Registry> instance = std::make_shared<Registry>();
    return *instance;
}

bool Registry::forEachChild(Visitor& visitor) {
    return mRoot->forEachChild(visitor);
}

void Registry::checkIn(Path path, std::string name, std::shared_ptr<Node> node) {
    std::shared_ptr<Node> dropped;
    LockedBranch branch(*this, true);
    branch.extend(path);
    auto [where, inserted] = branch.Children().try_emplace(std::move(name), node);
    if (!inserted) {
        // Destroyed after the locks are released, so that its destructor may use the tree.
        dropped = std::move(node);
    }
    branch.Release();
}

void Registry::checkOut(Path path, std::string name) noexcept {
    try {
        std::shared_ptr<Node> removed;
        LockedBranch branch(*this, false);
        branch.extend(path);
        auto found = branch.Children().find(name);
        if (found != branch.Children().end()) {
            removed = std::move(found->second);
            branch.Children().erase(found);
        }
        branch.Release();
    } catch (const LockedBranch::PathNotFoundException&) {
    } catch (...) {
        LogExceptionDefault(std::current_exception(), "Registry::checkOut");
    }
}

void Registry::moveNode(Path source, Path target, std::string name) {
    std::shared_ptr<Node> moved;
    try {
        // This branch must end before the next one begins, since both lock the root. In between, a
        // walker finds the node in neither place.
        LockedBranch branch(*this, false);
        branch.extend(source);
        auto found = branch.Children().find(name);
        if (found == branch.Children().end()) {
            return;
        }
        moved = std::move(found->second);
        branch.Children().erase(found);
    } catch (const LockedBranch::PathNotFoundException&) {
        return;
    }
    try {
        LockedBranch branch(*this, true);
        branch.extend(target);
        // The name is copied because the handler below may still need it.
        branch.Children().try_emplace(name, std::move(moved));
        branch.Release();
    } catch (...) {
        // The target cannot hold it: put the node back rather than lose it. The source's groups are
        // never pruned, so its path still exists unless a fixed node was hung in its place
        // meanwhile.
        if (moved) {
            checkIn(std::move(source), std::move(name), std::move(moved));
        }
        throw;
    }
}

RegistryBranch::~RegistryBranch() {
    // A moved-from handle has an empty path and removes nothing.
    if (mPath.empty()) {
        return;
    }
    // For {"net", "tcp"} this checks out "tcp" under {"net"}; "net" itself stays.
    std::string name = std::move(mPath.back());
    mPath.pop_back();
    mRegistry->checkOut(std::move(mPath), std::move(name));
}

void RegistryBranch::Add(std::string name, std::shared_ptr<Node> node) {
    // The path is copied, as later calls and the destructor need it.
    mRegistry->checkIn(mPath, std::move(name), std::move(node));
}

}  // namespace vyr::metrics
