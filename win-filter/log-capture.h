#pragma once
// For tests: collects the debugger output (where the driver's log lines go) while it exists. Create it before
// the threads that log start, and destroy it after they have ended.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win-filter/kshim/debug-print.h"

class LogCapture {
public:
    LogCapture() { kshim::SetDebugPrintSink(&LogCapture::Sink, this); }
    ~LogCapture() { kshim::SetDebugPrintSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard lock(lock_);
        return lines_;
    }

    // The number of lines that contain fragment.
    size_t Count(std::string_view fragment) const {
        std::lock_guard lock(lock_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        }));
    }

    // The index of the first line that contains fragment, or -1.
    long IndexOf(std::string_view fragment) const {
        std::lock_guard lock(lock_);
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find(fragment) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    void Clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    static void Sink(void* context, std::string_view text) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard lock(self->lock_);
        self->lines_.emplace_back(text);
    }

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};
