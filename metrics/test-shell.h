#pragma once
// For tests: runs a shell command and hands back what it wrote to standard output, so tests can ask
// real tools (tar, curl) about what the code under test produced.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vyr::metrics::testing {

struct ShellResult {
    std::string output;
    // The command's exit status; -1 when it could not be run or did not exit normally.
    int status = -1;
};

inline ShellResult RunShell(const std::string& command) {
    ShellResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "popen failed";
        return result;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

inline std::string Shell(const std::string& command) {
    return RunShell(command).output;
}

}  // namespace vyr::metrics::testing
