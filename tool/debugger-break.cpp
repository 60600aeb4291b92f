/*
 * Holds the process until a tracer shows up and then raises a trap for it. The loop in
 * WaitForDebuggerAndBreak only decides; looking, sleeping, trapping and talking go through
 * DebuggerCalls, whose System version uses the real process.
 */
#include "tool/debugger-break.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace vyr::tool {

// Walks the text line by line and accepts the key only at the start of a line. For
// "Name:\tx\nTracerPid:\t4242\n" the first line ends at 7, the second starts at 8, and after the
// tab is dropped 4242 is read.
std::optional<long> ParseTracerPid(std::string_view status) {
    constexpr std::string_view kKey = "TracerPid:";
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) {
            end = status.size();
        }
        std::string_view line = status.substr(at, end - at);
        if (line.substr(0, kKey.size()) == kKey) {
            line.remove_prefix(kKey.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
            long pid = 0;
            const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
            // Covers a line without digits and a number too large for long. The parser accepts a
            // minus sign, so negative ids need their own test.
            if (error != std::errc() || next == line.data() || pid < 0) {
                return std::nullopt;
            }
            return pid;
        }
        at = end + 1;
    }
    return std::nullopt;
}

DebuggerCalls DebuggerCalls::System() {
    DebuggerCalls calls;
    calls.tracerPid = []() -> std::optional<long> {
        // Opened anew on each call, since every look needs the current state.
        std::ifstream file("/proc/self/status");
        if (!file) {
            return std::nullopt;
        }
        std::ostringstream text;
        text << file.rdbuf();
        return ParseTracerPid(text.str());
    };
    calls.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    // With no tracer the default action of this signal ends the process, so the loop must have
    // seen a nonzero id first.
    calls.trap = [] { std::raise(SIGTRAP); };
    calls.announce = [](std::string_view text) { std::cerr << text << std::endl; };
    return calls;
}

// There is no time limit: the loop ends only when a tracer appears or its id cannot be read. An
// unreadable id is tested first, because the value may be used only when there is one.
void WaitForDebuggerAndBreak(const DebuggerCalls& calls) {
    bool announced = false;
    for (;;) {
        const std::optional<long> tracer = calls.tracerPid();
        if (!tracer) {
            calls.announce("Cannot tell whether a debugger is attached; going on without a breakpoint");
            return;
        }
        if (*tracer != 0) {
            calls.trap();
            return;
        }
        if (!announced) {
            calls.announce("Waiting until a debugger is attached to process " + std::to_string(::getpid()) +
                           "...");
            announced = true;
        }
        calls.pause();
    }
}

}  // namespace vyr::tool
