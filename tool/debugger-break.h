#pragma once
// The tool's "--debug": stops the process in a debugger. A breakpoint trap with no debugger attached
// would end the process, so the trap is raised only once a tracer is attached (the TracerPid of
// /proc/self/status); until then the process waits, saying so once on standard error.
#include <functional>
#include <optional>
#include <string_view>

namespace vyr::tool {

struct DebuggerCalls {
    // The tracer's process id, 0 when none; empty when it cannot be read.
    std::function<std::optional<long>()> tracerPid;
    // Waits a moment before the next look.
    std::function<void()> pause;
    // Raises the breakpoint trap.
    std::function<void()> trap;
    // Tells the user what happens.
    std::function<void(std::string_view)> announce;

    static DebuggerCalls System();
};

// The TracerPid of a /proc/<pid>/status text; empty when the text has no such line.
std::optional<long> ParseTracerPid(std::string_view status);

// Waits for a debugger, then traps. When the tracer cannot be read at all, it announces that and
// returns without trapping.
void WaitForDebuggerAndBreak(const DebuggerCalls& calls = DebuggerCalls::System());

}  // namespace vyr::tool
