#include "platform/log-sink.h"

#include <cstdio>

namespace vyr::platform {

LogSink StderrLogSink() {
    return [](LogSeverity severity, std::string_view line) {
        static constexpr char kLetters[] = {'E', 'W', 'I', 'D'};
        std::fprintf(stderr, "%c %.*s\n", kLetters[static_cast<int>(severity)],
                     static_cast<int>(line.size()), line.data());
    };
}

}  // namespace vyr::platform
