#include "common/windows/module-info.h"

// The values come from the build (common/CMakeLists.txt); a build outside a git checkout has none.
#ifndef VYR_GIT_BRANCH
#define VYR_GIT_BRANCH "unknown"
#endif
#ifndef VYR_GIT_COMMIT
#define VYR_GIT_COMMIT "unknown"
#endif
#ifndef VYR_GIT_DIRTY
#define VYR_GIT_DIRTY 0
#endif
#ifndef VYR_VERSION
#define VYR_VERSION "0.0.0"
#endif

namespace vyr::sys {

const BuildInfo& GetBuildInfo() {
    static const BuildInfo info{VYR_GIT_BRANCH, VYR_GIT_COMMIT, VYR_VERSION, VYR_GIT_DIRTY != 0};
    return info;
}

}  // namespace vyr::sys
