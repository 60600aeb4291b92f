#pragma once
// For tests of the replicator configuration and state: a logger that keeps its records in memory,
// at every level and without attributes, so that a line reads "[<replication id>] <message>".
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/logger-frontend.h"
#include "common/logging/memory-logger-backend.h"

namespace vyr::testing {

class ReplicatorTestLog {
public:
    // `tag`: the tag that Texts() removes from the front of each line.
    explicit ReplicatorTestLog(std::string tag = {})
        : mPrefix(tag.empty() ? std::string() : "[" + tag + "] "),
          mBackend(std::make_shared<MemoryLoggerBackend>()),
          mLogger(std::make_shared<FormatLogger>(
              std::make_shared<LoggerFrontendStaticConfig>(
                  5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
              mBackend)) {}

    const std::shared_ptr<FormatLogger>& Logger() const { return mLogger; }

    // The texts of `level` (any level when negative) in order, the tag removed.
    std::vector<std::string> Texts(int level = -1) const {
        std::vector<std::string> texts;
        for (const auto& line : mBackend->Lines()) {
            if (level >= 0 && line.level != level) {
                continue;
            }
            std::string text = line.text;
            if (!mPrefix.empty() && text.compare(0, mPrefix.size(), mPrefix) == 0) {
                text.erase(0, mPrefix.size());
            }
            texts.push_back(std::move(text));
        }
        return texts;
    }
    std::vector<MemoryLoggerBackend::Line> Lines() const { return mBackend->Lines(); }
    void Clear() { mBackend->Clear(); }

private:
    std::string mPrefix;
    std::shared_ptr<MemoryLoggerBackend> mBackend;
    std::shared_ptr<FormatLogger> mLogger;
};

}  // namespace vyr::testing
