#pragma once
// For the change monitor's tests: what the consumer was told, and a ".System" log in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/memory-logger-backend.h"
#include "common/logging/system-logger.h"
#include "threading/test-log-capture.h"
#include "win-guest/dev/system-change-monitor.h"

namespace vyr::win_guest::testing {

class ConsumerLog {
public:
    using Change = SystemChangeMonitor::ChangeEvent;

    SystemChangeMonitor::Consumer Consumer() {
        return [this](Change change) {
            std::lock_guard lock(mMutex);
            mChanges.push_back(change);
            mChanged.notify_all();
        };
    }
    // Waits (at most 20 s) for a change of this kind after the first `seen` changes.
    bool WaitFor(Change change, size_t seen = 0) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] {
            const auto from =
                mChanges.begin() + static_cast<std::ptrdiff_t>(std::min(seen, mChanges.size()));
            return std::find(from, mChanges.end(), change) != mChanges.end();
        });
    }
    std::vector<Change> Changes() {
        std::lock_guard lock(mMutex);
        return mChanges;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Change> mChanges;
};

// Captures the process log and sets a ".System" log in memory for the test's life.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyr::testing::ClearLog();
        SetSystemLogger(std::make_shared<FormatLogger>(
            std::make_shared<LoggerFrontendStaticConfig>(
                5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
            systemLog));
    }
    void TearDown() override { SetSystemLogger(nullptr); }

    std::shared_ptr<MemoryLoggerBackend> systemLog = std::make_shared<MemoryLoggerBackend>();
    ConsumerLog consumer;
};

}  // namespace vyr::win_guest::testing
