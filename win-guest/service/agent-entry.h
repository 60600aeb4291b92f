#pragma once
// The agent service program's whole run, from the signal mask to the exit code: loads the configuration,
// builds the guest service, runs the dispatcher until the service has stopped and releases everything.
// The program's main is this call alone; test programs that link the service run it the same way.
#include <chrono>

namespace vyr::win_daemon {

// How long the end of a process that leaves threads running waits for each log to be free to flush.
inline constexpr std::chrono::milliseconds kExitLogFlushWait{1000};

// Blocks the service signals (before any thread exists), installs the containers, the terminate handler and
// the configuration, and runs the service. Returns the exit code: 0 after a stop (a failed stop is logged),
// 1 when the service could not be built or could not start. When the stop has left threads running inside
// handlers it does not return: the process ends through EndLeavingThreadsRunning.
int RunAgentService();

// Ends the process without running a destructor or an exit handler, for a stop that has left threads
// inside handlers that may still use anything: flushes the service's logs (skipping one whose writer is
// stuck, see FlushServiceLogs) and standard output and error (FlushStandardStreams) first.
[[noreturn]] void EndLeavingThreadsRunning(int exitCode);

}  // namespace vyr::win_daemon
