// libFuzzer target for the replication state file's reader. Built only with clang (VYR_FUZZ=ON) by
// scripts/fuzz-state-file; the corpus under guest/disk/state-file-corpus/ is replayed by the unit
// tests on every build.
#include <cstddef>
#include <cstdint>

#include "guest/disk/state-file-probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyr::guest::ProbeStateFile(data, size);
    return 0;
}
