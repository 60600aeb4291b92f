/*
 * Resolves a type in two stages with two kinds of lock. ResolveErased looks the entry up under the
 * container's mutex and releases it; BuildOnce then runs the factory under the registration's own
 * running flag, while other threads wait on its condition variable. The finished instance is
 * stored in the entry, so later lookups end at the first stage.
 */
#include "common/ioc-container.h"

namespace vyr {

std::shared_ptr<void> IocContainer::ResolveErased(const std::type_index& type) {
    std::shared_ptr<Build> build;
    {
        std::lock_guard lock(mMutex);
        const auto it = mEntries.find(type);
        if (it == mEntries.end()) {
            return nullptr;
        }
        // An entry without a build is final, even if its instance is empty because the factory
        // returned nothing.
        if (it->second.instance || !it->second.build) {
            return it->second.instance;
        }
        // The shared pointer keeps the build alive if another registration replaces the entry
        // meanwhile.
        build = it->second.build;
    }
    std::shared_ptr<void> instance = BuildOnce(*build);
    std::lock_guard lock(mMutex);
    auto it = mEntries.find(type);
    // A registration made meanwhile replaced this one: it is what later resolutions get.
    if (it != mEntries.end() && it->second.build == build) {
        it->second.instance = instance;
        it->second.build.reset();
    }
    return instance;
}

std::shared_ptr<void> IocContainer::BuildOnce(Build& build) {
    std::unique_lock lock(build.mutex);
    for (;;) {
        if (build.built) {
            return build.instance;
        }
        if (!build.running) {
            break;
        }
        // Waiting here would be waiting for this very thread, so it throws instead.
        if (build.builder == std::this_thread::get_id()) {
            ThrowRuntimeException("A factory of the container resolves its own type", VYR_HERE);
        }
        build.done.wait(lock);
    }
    build.running = true;
    build.builder = std::this_thread::get_id();
    // The factory runs unlocked, so a nested resolve of the same type reaches the check above
    // instead of blocking on the mutex.
    lock.unlock();
    std::shared_ptr<void> instance;
    try {
        instance = build.factory(*this);
    } catch (...) {
        lock.lock();
        build.running = false;
        build.builder = {};
        lock.unlock();
        // A waiting thread takes over and tries the factory itself.
        build.done.notify_all();
        throw;
    }
    lock.lock();
    build.instance = instance;
    build.built = true;
    build.running = false;
    lock.unlock();
    build.done.notify_all();
    return instance;
}

std::shared_ptr<IocContainer>& GetGlobalIocContainer() {
    static std::shared_ptr<IocContainer> container;
    return container;
}

}  // namespace vyr
