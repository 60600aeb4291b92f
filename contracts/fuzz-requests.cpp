// libFuzzer target for the request records' readers. Built only with clang (VYR_FUZZ=ON) by
// scripts/fuzz-contracts; the corpus under contracts/request-corpus/ is replayed by the unit tests
// on every build.
#include <cstddef>
#include <cstdint>

#include "contracts/request-probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vyr::contracts::ProbeRequestRecords(data, size);
    return 0;
}
