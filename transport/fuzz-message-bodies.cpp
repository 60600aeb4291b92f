// libFuzzer target for the message body checks (clang only, VYR_FUZZ=ON); scripts/fuzz-messages
// builds and runs it. The corpus under transport/fuzz-corpus/ is replayed by the unit tests on
// every build.
#include <cstdint>
#include <cstdlib>

#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "transport/message-fuzz-harness.h"

namespace {

// The checks log what they refuse; level -1 lets nothing through, so a long run keeps no records.
void SilenceLog() {
    auto container = std::make_shared<vyr::IocContainer>();
    container->RegisterInstance<vyr::LoggerFrontendStaticConfig>(
        std::make_shared<vyr::LoggerFrontendStaticConfig>(
            -1, 0, std::vector<std::shared_ptr<vyr::LogRecordAttribute>>{}));
    container->RegisterInstance<vyr::ILoggerBackend>(std::make_shared<vyr::MemoryLoggerBackend>());
    vyr::GetGlobalIocContainer() = container;
    vyr::GetGlobalLoggerFrontend();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool silenced = (SilenceLog(), true);
    (void)silenced;
    if (!vyr::ExerciseMessageValidators(data, size)) {
        std::abort();
    }
    return 0;
}
