/*
 * Handles a command line in two stages: the top level picks out its own options and the first free
 * word, tolerates options it does not know, and passes the words on for the named handler to
 * parse. The public class only forwards to Impl, which keeps Boost and the command map out of the
 * header. A command must be registered before Run can find it. An exception that leaves Dispatch
 * ends in ReportFailure and kExitFailure, unless it is HelpRequested.
 */
#include "tool/commandline-processor.h"

#include <boost/program_options.hpp>
#include <exception>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "tool/common-options.h"

namespace vyr::tool {

namespace po = boost::program_options;

class CommandlineProcessor::Impl {
public:
    void RegisterCommand(std::string_view name, std::string_view description,
                         const CommandHandler& handler) {
        std::string key(name);
        // Without this check emplace would silently keep the old entry and drop the new one.
        if (mCommands.count(key) != 0) {
            VYR_THROW("Command " + key + " already exists");
        }
        mCommands.emplace(std::move(key), CommandEntry{handler, std::string(description)});
    }

    void SetDebugHook(std::function<void()> hook) { mDebugHook = std::move(hook); }

    // HelpRequested is caught first, or the catch-all after it would report a help request as a
    // failure.
    int Run(std::string_view programName, int argc, char** argv) {
        try {
            return Dispatch(programName, argc, argv);
        } catch (const HelpRequested&) {
            throw;
        } catch (...) {
            ReportFailure(programName, std::current_exception());
            return kExitFailure;
        }
    }

private:
    int Dispatch(std::string_view programName, int argc, char** argv) {
        // Kept apart from the visible options so that the parser knows "command" but the usage
        // text does not show it.
        po::options_description hidden("Hidden");
        hidden.add_options()("command", po::value<std::vector<std::string>>(), "positional options");
        po::options_description visible("Additional options");
        visible.add_options()("help,h", "print help message")("version", "show version info");
        if (mDebugHook) {
            visible.add_options()("debug", "wait until debugger attached");
        }
        po::options_description all("Additional options");
        all.add(visible).add(hidden);
        po::positional_options_description positional;
        // The -1 lets "command" take any number of free words: "beta.run extra X" becomes
        // {beta.run, extra, X}, and the first one names the command. With a limit of one, a
        // command's own arguments would be refused.
        positional.add("command", -1);

        po::variables_map map;
        po::store(po::command_line_parser(argc, argv)
                      .options(all)
                      .positional(positional)
                      .allow_unregistered()
                      .run(),
                  map);
        po::notify(map);

        if (mDebugHook && map.count("debug") != 0) {
            mDebugHook();
        }
        if (map.count("version") != 0) {
            std::cout << "version: " << kToolVersion << std::endl;
            return kExitSuccess;
        }
        // "help" is never looked up: "tool -h" lands here because it names no command, while "tool
        // alpha.run -h" goes on to the handler with -h in its list.
        if (map.count("command") == 0 || map["command"].as<std::vector<std::string>>().empty()) {
            std::cout << "use:\n" << programName << " <command> [arg]...\n" << visible << "\n";
            std::cout << "Available commands:\n";
            for (const auto& [name, entry] : mCommands) {
                std::cout << '\t' << name << ": " << entry.description << '\n';
            }
            std::cout.flush();
            return kExitUsage;
        }
        const std::string& name = map["command"].as<std::vector<std::string>>().front();
        const auto found = mCommands.find(name);
        if (found == mCommands.end()) {
            std::cout << "Command '" << name << "' not found" << std::endl;
            return kExitFailure;
        }
        // A command word was found, so argc is at least 2 and the handler gets at least one word.
        // Options placed before the command stay in front of it.
        return found->second.handler(argc - 1, argv + 1);
    }

    // The chain goes to the log at level 1, as every error of the tool is logged. A command may have
    // set a level that lets no level-1 record through (PANIC is its default), so the error is also
    // written, unconditionally, on standard error: a failing run never ends without saying why.
    static void ReportFailure(std::string_view programName, std::exception_ptr error) {
        LogExceptionDefault(error, programName);
        try {
            const ExceptionInfo info = ExceptionInfo::FromException(error);
            std::cerr << "Error: " << (info.msg.empty() ? std::string("Unknown error") : info.msg.front())
                      << '\n';
            for (std::size_t i = 1; i < info.msg.size(); ++i) {
                std::cerr << "  " << info.msg[i] << '\n';
            }
            std::cerr.flush();
        } catch (...) {
            // Only memory can run out here; the log records above are all there is to say.
        }
    }

    // Sorted by byte value, which gives the usage list its order.
    std::map<std::string, CommandEntry, std::less<>> mCommands;
    std::function<void()> mDebugHook;
};

CommandlineProcessor& CommandlineProcessor::Instance() {
    // Built on first use, so a registration in any source file finds it whatever order the static
    // initialisers run in.
    static CommandlineProcessor instance;
    return instance;
}

CommandlineProcessor::CommandlineProcessor() : mImpl(std::make_unique<Impl>()) {}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
CommandlineProcessor::~CommandlineProcessor() = default;

void CommandlineProcessor::RegisterCommand(std::string_view name, std::string_view description,
                                           const CommandHandler& handler) {
    mImpl->RegisterCommand(name, description, handler);
}

void CommandlineProcessor::SetDebugHook(std::function<void()> hook) {
    mImpl->SetDebugHook(std::move(hook));
}

int CommandlineProcessor::Run(std::string_view programName, int argc, char** argv) {
    return mImpl->Run(programName, argc, argv);
}

CommandRegistration::CommandRegistration(std::string_view name, std::string_view description,
                                         const CommandHandler& handler) {
    // A duplicate name throws during static initialisation, where nothing can catch it, and ends
    // the process.
    CommandlineProcessor::Instance().RegisterCommand(name, description, handler);
}

}  // namespace vyr::tool
