#pragma once
// A small inversion-of-control container: components are registered under the interface they are resolved
// by, either as an instance or as a factory that builds the instance once, on its first resolution, from
// other registrations. Resolution is thread-safe: threads that resolve a type while its factory runs wait
// for that one build. A factory runs without the container's lock held, so it may resolve other types; a
// factory that resolves its own type throws. A factory that throws builds nothing, and the next resolution
// tries again.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "common/exception.h"

namespace vyr {

class IocContainer {
public:
    template <class T>
    using Factory = std::function<std::shared_ptr<T>(IocContainer&)>;

    // Registers `instance` as the T; replaces an earlier registration of T.
    template <class T>
    void RegisterInstance(std::shared_ptr<T> instance) {
        std::lock_guard lock(mMutex);
        mEntries[typeid(T)] = Entry{std::move(instance), nullptr};
    }

    // Registers a factory for T, called on the first resolution of T; its result is kept.
    template <class T>
    void RegisterFactory(Factory<T> factory) {
        std::lock_guard lock(mMutex);
        auto build = std::make_shared<Build>();
        build->factory = [f = std::move(factory)](IocContainer& c) -> std::shared_ptr<void> { return f(c); };
        mEntries[typeid(T)] = Entry{nullptr, std::move(build)};
    }

    template <class T>
    bool IsRegistered() const {
        std::lock_guard lock(mMutex);
        return mEntries.count(typeid(T)) != 0;
    }

    // The registered T; an empty pointer when T is not registered. A factory's exception propagates.
    template <class T>
    std::shared_ptr<T> TryResolve() {
        return std::static_pointer_cast<T>(ResolveErased(typeid(T)));
    }

    // The registered T; throws RuntimeException when T is not registered.
    template <class T>
    std::shared_ptr<T> Resolve() {
        auto instance = TryResolve<T>();
        if (!instance) {
            ThrowRuntimeException(std::string("Type is not registered in the container: ") + typeid(T).name(),
                                  VYR_HERE);
        }
        return instance;
    }

private:
    // One factory registration and the state of its single build.
    struct Build {
        std::function<std::shared_ptr<void>(IocContainer&)> factory;
        std::mutex mutex;
        std::condition_variable done;
        bool running = false;  // guarded by mutex, as are the three below
        bool built = false;    // the factory returned, perhaps an empty pointer
        std::thread::id builder;
        std::shared_ptr<void> instance;
    };
    struct Entry {
        std::shared_ptr<void> instance;
        std::shared_ptr<Build> build;
    };

    std::shared_ptr<void> BuildOnce(Build& build);

    std::shared_ptr<void> ResolveErased(const std::type_index& type);

    mutable std::mutex mMutex;
    std::map<std::type_index, Entry> mEntries;
};

// The process-wide container slot: empty until the program installs a container, then replaced as the
// program moves from its bootstrap container to its service container. Install and replace it before other
// threads use it.
std::shared_ptr<IocContainer>& GetGlobalIocContainer();

// The T registered in the global container; empty when there is no container or no T.
template <class T>
std::shared_ptr<T> IocResolve() {
    auto container = GetGlobalIocContainer();
    return container ? container->TryResolve<T>() : nullptr;
}

}  // namespace vyr
