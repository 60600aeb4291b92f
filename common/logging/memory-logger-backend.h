/*
 * Appends each record to a vector under one mutex and hands readers copies, so a test can inspect
 * a snapshot while other threads go on logging.
 */
#pragma once
// A back end that keeps every record in memory: the fake for tests that check what was logged.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logger-frontend.h"

namespace vyr {

class MemoryLoggerBackend final : public ILoggerBackend {
public:
    struct Line {
        std::int32_t level;
        std::string text;
        // Member-wise equality lets a test compare the whole result of Lines with the records it
        // expects.
        friend bool operator==(const Line&, const Line&) = default;
    };

    void Write(std::int32_t level, const std::string& text) override {
        std::lock_guard lock(mMutex);
        mLines.push_back({level, text});
    }

    std::vector<Line> Lines() const {
        std::lock_guard lock(mMutex);
        return mLines;
    }

    std::vector<std::string> Texts() const {
        std::lock_guard lock(mMutex);
        std::vector<std::string> texts;
        for (const auto& line : mLines) {
            texts.push_back(line.text);
        }
        return texts;
    }

    void Clear() {
        std::lock_guard lock(mMutex);
        mLines.clear();
    }

private:
    // Mutable because the const readers must lock it too.
    mutable std::mutex mMutex;
    std::vector<Line> mLines;
};

}  // namespace vyr
