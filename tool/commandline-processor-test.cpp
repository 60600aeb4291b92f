/*
 * Drives CommandlineProcessor with whole command lines and checks the exit code, the text written
 * and the calls that reached a handler. The fixture gives each test its own processor with
 * recording commands, so nothing registered in one test shows in another. Only the last test uses
 * the process-wide instance, which the commands' static initialisers have filled before the tests
 * run.
 */
#include "tool/commandline-processor.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception.h"
#include "threading/test-log-capture.h"
#include "tool/common-options.h"
#include "tool/tool-test-support.h"

namespace vyr::tool {
namespace {

using testing::CapturedOutput;
using testing::CommandLine;

// A processor with three commands that record the argument lists they are given.
class ProcessorTest : public ::testing::Test {
protected:
    // The log is cleared first because a later test counts its records exactly. The names are
    // registered out of order so that the usage text shows the sorting, and 7 is none of the
    // tool's own exit codes (0, 1, -1), so it can only come from a handler.
    void SetUp() override {
        vyr::testing::ClearLog();
        for (const char* name : {"beta.run", "alpha.run", "Zeta.run"}) {
            processor.RegisterCommand(name, std::string("does ") + name, [this, name](int argc, char** argv) {
                calls.push_back({name, std::vector<std::string>(argv, argv + argc)});
                return 7;
            });
        }
    }

    struct Call {
        std::string command;
        std::vector<std::string> args;
    };

    // The argument vector lives only as long as this local line, so the handlers copy their words
    // into strings.
    int Run(std::initializer_list<std::string> words) {
        CommandLine line(words);
        return processor.Run("KelvoVyrAgentTool", line.Argc(), line.Argv());
    }

    CommandlineProcessor processor;
    std::vector<Call> calls;
    int debugHookCalls = 0;
};

// Includes the --debug line, so it matches only when a hook is set. Upper case sorts first: 'Z' is
// 0x5A and 'a' is 0x61.
constexpr const char* kUsage =
    "use:\n"
    "KelvoVyrAgentTool <command> [arg]...\n"
    "Additional options:\n"
    "  -h [ --help ]         print help message\n"
    "  --version             show version info\n"
    "  --debug               wait until debugger attached\n"
    "\n"
    "Available commands:\n"
    "\tZeta.run: does Zeta.run\n"
    "\talpha.run: does alpha.run\n"
    "\tbeta.run: does beta.run\n";

TEST_F(ProcessorTest, WithoutACommandPrintsTheUsageInByteOrderOfTheNames) {
    processor.SetDebugHook([this] { ++debugHookCalls; });
    for (const auto& words : {std::initializer_list<std::string>{"tool"}, std::initializer_list<std::string>{"tool", "-h"},
                              std::initializer_list<std::string>{"tool", "--help"}}) {
        CapturedOutput output;
        EXPECT_EQ(Run(words), kExitUsage);
        EXPECT_EQ(output.Out(), kUsage) << *(words.end() - 1);
        EXPECT_EQ(output.Err(), "");
    }
    EXPECT_TRUE(calls.empty());
    // The hook is set but no line holds --debug, so declaring the option must not call it.
    EXPECT_EQ(debugHookCalls, 0);
}

TEST_F(ProcessorTest, TheDebugOptionIsDeclaredOnlyWithAHook) {
    CapturedOutput output;
    EXPECT_EQ(Run({"tool"}), kExitUsage);
    EXPECT_EQ(output.Out().find("--debug"), std::string::npos);
}

// Options are collected from the whole line before a command is looked up, so the position of
// --version makes no difference.
TEST_F(ProcessorTest, TheVersionWinsOverACommandBeforeOrAfterIt) {
    for (const auto& words : {std::initializer_list<std::string>{"tool", "--version", "alpha.run"},
                              std::initializer_list<std::string>{"tool", "alpha.run", "--version"}}) {
        CapturedOutput output;
        EXPECT_EQ(Run(words), kExitSuccess);
        EXPECT_EQ(output.Out(), "version: 13.0.1105\n");
    }
    EXPECT_TRUE(calls.empty());
}

// Names match by exact case: alpha.run exists, Alpha.run does not.
TEST_F(ProcessorTest, AnUnknownCommandIsNamedAndFails) {
    CapturedOutput output;
    EXPECT_EQ(Run({"tool", "Alpha.run"}), kExitFailure);
    EXPECT_EQ(output.Out(), "Command 'Alpha.run' not found\n");
    EXPECT_TRUE(calls.empty());
}

TEST_F(ProcessorTest, TheHandlerGetsTheWordsFromTheCommandOnAndItsResult) {
    CapturedOutput output;
    // Five words go in and four reach the handler, since the program path is dropped. The top
    // level does not know -v and must let it through.
    EXPECT_EQ(Run({"tool", "beta.run", "extra", "-v", "X"}), 7);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "beta.run");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"beta.run", "extra", "-v", "X"}));
}

// The handler's list starts at the second word of the line, whatever that is, so here its first
// entry is --debug and not the command's name.
TEST_F(ProcessorTest, TheDebugOptionBeforeTheCommandCallsTheHookAndReachesTheHandlerFirst) {
    processor.SetDebugHook([this] { ++debugHookCalls; });
    CapturedOutput output;
    EXPECT_EQ(Run({"tool", "--debug", "alpha.run"}), 7);
    EXPECT_EQ(debugHookCalls, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--debug", "alpha.run"}));
}

// An unknown option takes no value at the top level, so in "--volume X alpha.run" the first free
// word is X. With "=" the value is part of the option's own word, and alpha.run is the first free
// word.
TEST_F(ProcessorTest, AnOptionValueBeforeTheCommandIsTakenForTheCommandUnlessAttached) {
    {
        CapturedOutput output;
        EXPECT_EQ(Run({"tool", "--volume", "X", "alpha.run"}), kExitFailure);
        EXPECT_EQ(output.Out(), "Command 'X' not found\n");
    }
    CapturedOutput output;
    EXPECT_EQ(Run({"tool", "--volume=X", "alpha.run"}), 7);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.front(), "--volume=X");
}

TEST_F(ProcessorTest, AFailingCommandIsLoggedAndAlwaysWrittenOnStandardError) {
    processor.RegisterCommand("fail.run", "fails", [](int, char**) -> int {
        try {
            throw std::runtime_error("inner cause");
        } catch (...) {
            VYR_THROW_NESTED("outer context");
        }
    });
    CapturedOutput output;
    EXPECT_EQ(Run({"tool", "fail.run"}), kExitFailure);
    EXPECT_EQ(output.Out(), "");
    EXPECT_EQ(output.Err(), "Error: outer context\n  inner cause\n");
    EXPECT_EQ(vyr::testing::LogLines(kLogError, "KelvoVyrAgentTool:").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(kLogError, "#1 inner cause").size(), 1u);
}

// The parser rejects a value for an option that takes none, before a handler can run. The rest of
// the message is the library's wording, so only the prefix is checked.
TEST_F(ProcessorTest, AMalformedTopLevelOptionFails) {
    CapturedOutput output;
    EXPECT_EQ(Run({"tool", "--version=yes", "alpha.run"}), kExitFailure);
    EXPECT_NE(output.Err().find("Error: "), std::string::npos);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ProcessorTest, HelpRequestedPassesToTheCaller) {
    processor.RegisterCommand("help.run", "prints help", [](int, char**) -> int { throw HelpRequested(); });
    CapturedOutput output;
    EXPECT_THROW(Run({"tool", "help.run"}), HelpRequested);
    EXPECT_EQ(output.Err(), "");
}

TEST_F(ProcessorTest, ANameRegisteredTwiceIsRefusedAndTheFirstStays) {
    try {
        processor.RegisterCommand("alpha.run", "again", [](int, char**) { return 0; });
        FAIL() << "a second registration was accepted";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Command alpha.run already exists");
    }
    CapturedOutput output;
    // A result of 7 proves that the first handler is still there; the refused one would give 0.
    EXPECT_EQ(Run({"tool", "alpha.run"}), 7);
    EXPECT_EQ(calls.size(), 1u);
}

TEST(ToolCommandsTest, EveryCommandIsRegisteredWithTheirDescriptions) {
    CapturedOutput output;
    CommandLine line({"tool"});
    EXPECT_EQ(CommandlineProcessor::Instance().Run("KelvoVyrAgentTool", line.Argc(), line.Argv()), kExitUsage);
    const std::string usage = output.Out();
    // The options part is cut off, as it changes with the debug hook. If the heading is missing,
    // find returns npos and substr throws, which fails the test.
    const std::string list = usage.substr(usage.find("Available commands:\n"));
    EXPECT_EQ(list,
              "Available commands:\n"
              "\tfilter.activate: activate filter\n"
              "\tfilter.attach: attach filter\n"
              "\tfilter.clean-volume: mark all volume blocks as clean\n"
              "\tfilter.deactivate: deactivate filter\n"
              "\tfilter.get-active: list active filters\n"
              "\tfilter.get-metrics: get filter metrics\n"
              "\tfilter.get-status: get filter status\n"
              "\tguest.get-disks: get guest disks information\n"
              "\tguest.get-filter: get guest filter information\n"
              "\tguest.get-network: get guest network information\n"
              "\tguest.get-os: get guest os information\n"
              "\tguest.get-system: get guest system information\n"
              "\tguest.get-volumes: get guest volumes information\n"
              "\tguest.monitor-changes: monitor configuration changes\n");
}

}  // namespace
}  // namespace vyr::tool
