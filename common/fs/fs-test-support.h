#pragma once
// Test support for the file layer: a scratch directory, a retry clock that never sleeps, and a
// logger that keeps its records.

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/fs/retry-clock.h"
#include "common/logging/logger-frontend.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr::fs::testing {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDirectory {
public:
    TempDirectory()
        : mPath(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("vyr-fs-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(mPath);
    }
    ~TempDirectory() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const boost::filesystem::path& path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

inline void WriteFile(const boost::filesystem::path& path, const std::string& content) {
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const boost::filesystem::path& path) {
    std::ifstream stream(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Time passes only when someone sleeps.
class FakeRetryClock final : public IRetryClock {
public:
    std::chrono::steady_clock::time_point Now() override { return mNow; }
    void SleepUntil(std::chrono::steady_clock::time_point deadline) override {
        if (deadline > mNow) {
            mSlept += deadline - mNow;
            mNow = deadline;
        }
    }
    void Advance(std::chrono::nanoseconds duration) { mNow += duration; }
    std::chrono::nanoseconds slept() const { return mSlept; }

private:
    std::chrono::steady_clock::time_point mNow{};
    std::chrono::nanoseconds mSlept{0};
};

// A front end that lets every level through, without attributes, into a memory back end.
struct CapturingLogger {
    std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<FormatLogger> logger = std::make_shared<FormatLogger>(
        std::make_shared<LoggerFrontendStaticConfig>(
            5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
        backend);
};

}  // namespace vyr::fs::testing
