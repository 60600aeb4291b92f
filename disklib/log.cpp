#include "disklib/log.h"

namespace vyr::disklib {
namespace {

LogSink& Sink() {
    static LogSink sink;
    return sink;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
    return std::exchange(Sink(), std::move(sink));
}

void LogText(int level, const std::string& text) noexcept {
    try {
        if (auto& sink = Sink()) {
            sink(level, text);
        }
    } catch (...) {
        // A failing sink must not take the caller down with it.
    }
}

}  // namespace vyr::disklib
