// libFuzzer target for the sidecar reader. Built only with clang (VYR_FUZZ=ON); the corpus under
// win-filter/persist/sidecar-corpus/ is replayed by the unit tests on every build.
#include <cstddef>
#include <cstdint>

#include "win-filter/persist/sidecar-probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SidecarProbe(data, size);
    return 0;
}
