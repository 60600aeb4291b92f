#pragma once
// The tool's command registry and its top-level command line. Every command registers itself from a
// static initialiser of its own source file under a unique name; Run reads the program-wide options
// ("help,h", "version", "debug"), prints the usage text or the version, or hands the rest of the
// command line to the named command's handler and returns its exit code.
//
// The registry is filled before main and only read afterwards; Run is called once per process, on
// the main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vyr::tool {

// A command: its argument list begins with the word that followed the program path (normally the
// command's name); the result is the process exit code.
using CommandHandler = std::function<int(int argc, char** argv)>;

struct CommandEntry {
    CommandHandler handler;
    std::string description;
};

// The version the tool reports.
inline constexpr std::string_view kToolVersion = "13.0.1105";

// Exit codes of the whole tool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailure = -1;

class CommandlineProcessor {
public:
    class Impl;

    // The process-wide processor, created by the first call (during static initialisation) and kept
    // until the process ends.
    static CommandlineProcessor& Instance();

    // A registry of its own, for tests.
    CommandlineProcessor();
    ~CommandlineProcessor();
    CommandlineProcessor(const CommandlineProcessor&) = delete;
    CommandlineProcessor& operator=(const CommandlineProcessor&) = delete;

    // Adds a command. A name registered before throws RuntimeException "Command <name> already
    // exists" and leaves the registry as it was.
    void RegisterCommand(std::string_view name, std::string_view description,
                         const CommandHandler& handler);

    // The hook "--debug" calls (at most once per run); without a hook the option is not declared.
    void SetDebugHook(std::function<void()> hook);

    // Runs the command line of main. The usage, the version and the not-found line go to standard
    // output. Any error but HelpRequested is reported (see the .cpp) and gives kExitFailure;
    // HelpRequested passes to the caller.
    int Run(std::string_view programName, int argc, char** argv);

private:
    std::unique_ptr<Impl> mImpl;
};

// Registers a command with the process-wide processor: one static object of this type per command.
struct CommandRegistration {
    CommandRegistration(std::string_view name, std::string_view description,
                        const CommandHandler& handler);
};

}  // namespace vyr::tool
