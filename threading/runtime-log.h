#pragma once
// The log calls of the task runtime, executors and timers. They never throw into the caller.
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

namespace vyr::rtlog {

enum Level : int { kPanic = 0, kError = 1, kWarning = 2, kInfo = 3, kVerbose = 4, kTrivia = 5 };

// True when a record of `level` would be written.
bool Enabled(int level) noexcept;

// One plain record.
void Write(int level, std::string_view text) noexcept;

// A record made of `text`, ":" and the exception chain held by `error`, outermost first.
void WriteWithChain(int level, std::string_view text, std::exception_ptr error) noexcept;

// A record from a pattern with positional placeholders "%1%", "%2%" ... filled from `args` in order.
template <class... T>
void Format(int level, std::string_view pattern, const T&... args) noexcept;

namespace detail {
void FormatTo(int level, std::string_view pattern, const std::string* args, std::size_t count) noexcept;

template <class T>
std::string ToText(const T& value) {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
}
}  // namespace detail

template <class... T>
void Format(int level, std::string_view pattern, const T&... args) noexcept {
    static_assert(sizeof...(T) <= 3, "at most three arguments");
    if (!Enabled(level)) {
        return;
    }
    try {
        const std::string texts[sizeof...(T) + 1] = {detail::ToText(args)..., std::string()};
        detail::FormatTo(level, pattern, texts, sizeof...(T));
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace vyr::rtlog
