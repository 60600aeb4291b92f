#include "common/fs/fs.h"
#include "common/ioc-container.h"

namespace vyr::fs {

std::shared_ptr<Fs> GetFs() {
    // Resolved once and kept for the life of the process, whatever happens to the container later.
    static const std::shared_ptr<Fs> fs = [] {
        std::shared_ptr<IocContainer> container = GetGlobalIocContainer();
        if (!container) {
            ThrowRuntimeException("The file system is not available: no container is installed",
                                  VYR_HERE);
        }
        return container->Resolve<Fs>();
    }();
    return fs;
}

}  // namespace vyr::fs
