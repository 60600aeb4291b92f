#pragma once
// Test helpers for the configuration: an in-memory storage that records what it is asked to save,
// and a log capture installed as the calling thread's logger.
#include <memory>
#include <string>
#include <vector>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "contracts/config.h"
#include "service/config-storage.h"

namespace vyr::service::config::test {

class MemoryConfigStorage final : public IConfigStorage<VyrGuestContracts::Config> {
public:
    void Load(VyrGuestContracts::Config& record) override {
        ++loads;
        VyrGuestContracts::ForEachConfigField([&](std::size_t, auto member) {
            if ((stored.*member).has_value()) {
                record.*member = stored.*member;
            }
        });
    }
    bool Save(const VyrGuestContracts::Config& record) override {
        saves.push_back(record);
        if (failSaves) {
            return false;
        }
        VyrGuestContracts::ForEachConfigField([&](std::size_t, auto member) {
            if ((record.*member).has_value()) {
                stored.*member = record.*member;
            }
        });
        return true;
    }

    VyrGuestContracts::Config stored;
    // Every Save then keeps nothing and reports the failure.
    bool failSaves = false;
    std::vector<VyrGuestContracts::Config> saves;
    int loads = 0;
};

// Every record the calling thread logs while it lives, without level tags.
class ThreadLogCapture {
public:
    explicit ThreadLogCapture(std::int32_t level = kLogTrivia)
        : backend(std::make_shared<MemoryLoggerBackend>()),
          log(std::make_shared<LoggerFrontendStaticConfig>(
                  level, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
              backend) {
        SetThreadLoggerFrontend(&log);
    }
    ~ThreadLogCapture() { SetThreadLoggerFrontend(nullptr); }
    ThreadLogCapture(const ThreadLogCapture&) = delete;
    ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

    std::vector<std::string> Texts() const { return backend->Texts(); }

    std::shared_ptr<MemoryLoggerBackend> backend;
    FormatLogger log;
};

}  // namespace vyr::service::config::test
