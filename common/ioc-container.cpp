#include "common/ioc-container.h"

namespace vyr {

std::shared_ptr<void> IocContainer::ResolveErased(const std::type_index& type) {
    std::function<std::shared_ptr<void>(IocContainer&)> factory;
    {
        std::lock_guard lock(mMutex);
        const auto it = mEntries.find(type);
        if (it == mEntries.end()) {
            return nullptr;
        }
        if (it->second.instance || !it->second.factory) {
            return it->second.instance;
        }
        factory = it->second.factory;
    }
    auto built = factory(*this);
    std::lock_guard lock(mMutex);
    auto& entry = mEntries[type];
    // Two threads may have built it at once: the first one stored wins, so every caller gets one object.
    if (!entry.instance) {
        entry.instance = std::move(built);
    }
    return entry.instance;
}

std::shared_ptr<IocContainer>& GetGlobalIocContainer() {
    static std::shared_ptr<IocContainer> container;
    return container;
}

}  // namespace vyr
