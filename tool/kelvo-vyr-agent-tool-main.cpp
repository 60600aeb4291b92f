// KelvoVyrAgentTool: the administrator's console tool. `KelvoVyrAgentTool` alone prints the usage text
// with the list of commands; `KelvoVyrAgentTool <command> -h` prints a command's options.
#include <exception>
#include <iostream>

#include "tool/commandline-processor.h"
#include "tool/common-options.h"
#include "tool/debugger-break.h"

int main(int argc, char** argv) {
    using namespace vyr::tool;
    try {
        InitializeToolContainer(kStartupLogLevel);
        CommandlineProcessor& processor = CommandlineProcessor::Instance();
        processor.SetDebugHook([] { WaitForDebuggerAndBreak(); });
        const int code = processor.Run("KelvoVyrAgentTool", argc, argv);
        ReleaseToolContainer();
        return code;
    } catch (const HelpRequested&) {
        ReleaseToolContainer();
        return kExitSuccess;
    } catch (const std::exception& e) {
        std::cerr << std::endl << "Error: " << e.what() << std::endl << std::endl;
        ReleaseToolContainer();
        return kExitFailure;
    } catch (...) {
        std::cerr << std::endl << "Unknown error" << std::endl << std::endl;
        ReleaseToolContainer();
        return kExitFailure;
    }
}
