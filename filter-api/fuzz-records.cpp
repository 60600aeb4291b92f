// libFuzzer target for the control records' and packets' checks. Built by scripts/fuzz-records
// (clang++ -fsanitize=fuzzer,address,undefined); its corpus lives in filter-api/fuzz-corpus/.
#include <cstddef>
#include <cstdint>

#include "filter-api/record-check-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vyr::filter_api::ExerciseRecordChecks(data, size)) {
        __builtin_trap();
    }
    return 0;
}
