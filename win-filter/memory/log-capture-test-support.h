/*
 * Registers the object as the log sink for its lifetime and appends what arrives to two parallel
 * vectors.
 */
#pragma once
// Captures the tracking log lines for the lifetime of the object.
#include <string>
#include <vector>

#include "win-filter/memory/tracking-log.h"

namespace vyr::win_filter::testing {

class LogCapture {
public:
    LogCapture() { SetTrackingLogSink(&LogCapture::Sink, this); }
    ~LogCapture() { SetTrackingLogSink(nullptr, nullptr); }
    // The registered context is this object's address; a copy would not be registered, yet its
    // destructor would reset the sink.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t CountContaining(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : lines) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> lines;
    std::vector<uint32_t> levels;

private:
    static void Sink(void* context, uint32_t, uint32_t level, const char* line) {
        auto* self = static_cast<LogCapture*>(context);
        // Stores a copy of the text, so lines[i] stays usable and pairs with levels[i].
        self->lines.emplace_back(line);
        self->levels.push_back(level);
    }
};

}  // namespace vyr::win_filter::testing
