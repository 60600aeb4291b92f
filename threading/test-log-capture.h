#pragma once
// For tests: the process-wide logger writes into memory, at every level, with no record attributes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr::testing {

inline MemoryLoggerBackend& CapturedLog() {
    static const std::shared_ptr<MemoryLoggerBackend> backend = [] {
        auto memory = std::make_shared<MemoryLoggerBackend>();
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
            5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
        container->RegisterInstance<ILoggerBackend>(memory);
        GetGlobalIocContainer() = container;
        GetGlobalLoggerFrontend();
        return memory;
    }();
    return *backend;
}

// Clears the captured records (and installs the capture on first use).
inline void ClearLog() { CapturedLog().Clear(); }

// The records of `level` that contain `part`.
inline std::vector<std::string> LogLines(int level, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : CapturedLog().Lines()) {
        if (line.level == level && line.text.find(part) != std::string::npos) {
            found.push_back(line.text);
        }
    }
    return found;
}

}  // namespace vyr::testing
