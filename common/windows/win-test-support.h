#pragma once
// For tests of the Windows wrappers: what a call throws, and what it logs.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr::test {

// The exception the call throws; empty when it returns.
inline std::exception_ptr Capture(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The text of the std::exception the call throws; "(no failure)" when it returns.
inline std::string FailureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Every record the calling thread writes (all levels) while the capture lives.
struct ThreadLogCapture {
    ThreadLogCapture()
        : backend(std::make_shared<MemoryLoggerBackend>()),
          log(std::make_shared<LoggerFrontendStaticConfig>(
                  5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
              backend) {
        SetThreadLoggerFrontend(&log);
    }
    ~ThreadLogCapture() { SetThreadLoggerFrontend(nullptr); }
    ThreadLogCapture(const ThreadLogCapture&) = delete;
    ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

    bool Has(const std::string& text) const {
        const auto texts = backend->Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::shared_ptr<MemoryLoggerBackend> backend;
    FormatLogger log;
};

}  // namespace vyr::test
