/*
 * Checks how a command's arguments become a log level, a volume name and printed JSON. Most tests
 * build an argument list, pass it through ParseCommandOptions and then look at the parsed map or
 * at what ApplyCommonOptions or GetVolumeOption makes of it. Those two functions replace the
 * process-wide container unless help stops them, so a test that measures the installed level has
 * to set a known one first. Output is compared whole, blanks and line ends included.
 */
#include "tool/common-options.h"

#include <gtest/gtest.h>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/exception.h"
#include "common/ioc-container.h"
#include "common/logging/logger-frontend.h"
#include "tool/tool-test-support.h"

namespace vyr::tool {
namespace {

namespace po = boost::program_options;
using detail::LOG_LEVEL;
using testing::CapturedOutput;
using testing::CommandLine;

// The padded "  INFO " passes because stream extraction skips leading blanks and stops at the next
// one, so the comparison sees only INFO. ERR and ERROR both have to give the same level.
TEST(LogLevelTest, TheSixNamesAndErrorReadAsTheirLevels) {
    const struct {
        const char* word;
        LOG_LEVEL level;
    } cases[] = {{"PANIC", LOG_LEVEL::PANIC},     {"ERR", LOG_LEVEL::ERR},     {"ERROR", LOG_LEVEL::ERR},
                 {"WARNING", LOG_LEVEL::WARNING}, {"INFO", LOG_LEVEL::INFO},   {"VERBOSE", LOG_LEVEL::VERBOSE},
                 {"TRIVIA", LOG_LEVEL::TRIVIA},   {"  INFO ", LOG_LEVEL::INFO}};
    for (const auto& c : cases) {
        std::istringstream stream(c.word);
        LOG_LEVEL level = LOG_LEVEL::TRIVIA;
        stream >> level;
        EXPECT_EQ(level, c.level) << c.word;
    }
}

// Each word misses by one property: case, an extra letter, a digit in place of a name, no text, or
// trailing punctuation. For the empty word the extraction yields nothing and the message ends
// right after the colon and blank. The level starts as TRIVIA and must still be TRIVIA afterwards,
// since the reader assigns only on a match.
TEST(LogLevelTest, OtherWordsAreRefusedWithTheirText) {
    for (const char* word : {"info", "Error", "ERRORS", "3", "", "PANIC!"}) {
        std::istringstream stream(word);
        LOG_LEVEL level = LOG_LEVEL::TRIVIA;
        try {
            stream >> level;
            FAIL() << "accepted '" << word << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown LOG_LEVEL: ") + word);
        }
        EXPECT_EQ(level, LOG_LEVEL::TRIVIA);
    }
}

// The three spellings must reach the same map entry, which is stored under the long name even when
// the short form is given.
TEST(CommandOptionsTest, TheLogLevelIsReadInLongAndShortForm) {
    const auto description = CreateCommonOptions();
    for (const auto& words : {std::initializer_list<std::string>{"cmd", "-l", "VERBOSE"},
                              std::initializer_list<std::string>{"cmd", "--log-level", "VERBOSE"},
                              std::initializer_list<std::string>{"cmd", "--log-level=VERBOSE"}}) {
        CommandLine line(words);
        const auto map = ParseCommandOptions(line.Argc(), line.Argv(), description);
        // This has to stop the test on failure, because reading an absent option with as() would
        // throw instead of reporting a mismatch.
        ASSERT_EQ(map.count("log-level"), 1u);
        EXPECT_EQ(map["log-level"].as<LOG_LEVEL>(), LOG_LEVEL::VERBOSE);
    }
}

TEST(CommandOptionsTest, BadArgumentListsAreRefused) {
    const auto description = CreateVolumeOptions();
    // The volume is present here, so the undeclared switch is the only reason left for the
    // refusal.
    CommandLine unknownOption({"cmd", "-v", "X", "--debug"});
    EXPECT_THROW(ParseCommandOptions(unknownOption.Argc(), unknownOption.Argv(), description), po::error);
    CommandLine missingVolume({"cmd", "-l", "INFO"});
    EXPECT_THROW(ParseCommandOptions(missingVolume.Argc(), missingVolume.Argv(), description),
                 po::required_option);
    // The options library's own errors derive from std::logic_error, so the catch below takes the
    // level reader's exception, which must pass through the library with its text unchanged.
    CommandLine badLevel({"cmd", "-v", "X", "-l", "info"});
    try {
        ParseCommandOptions(badLevel.Argc(), badLevel.Argv(), description);
        FAIL() << "a bad level was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown LOG_LEVEL: info");
    }
}

// As after "--debug guest.get-os": element 0 is the switch, and the command's name a word no option takes.
TEST(CommandOptionsTest, APlainWordIsPassedOver) {
    const auto description = CreateVolumeOptions();
    CommandLine line({"--debug", "filter.get-status", "-v", "X"});
    const auto map = ParseCommandOptions(line.Argc(), line.Argv(), description);
    EXPECT_EQ(map["volume"].as<std::string>(), "X");
    // Storing skips a word that has no option name, so the volume is the only entry and the
    // command's name leaves no trace.
    EXPECT_EQ(map.size(), 1u);
}

// The level a command's options install: PANIC unless one is given, so that its JSON stays alone on
// standard output; help leaves the level as it was.
TEST(CommandOptionsTest, TheLogLevelInstalledIsPanicUnlessGiven) {
    // This copy keeps the previous container alive while the cases below install others in its
    // place.
    const std::shared_ptr<IocContainer> saved = GetGlobalIocContainer();
    // The container is looked up again on every call, because each applied option set installs a
    // new one and a kept pointer would show an old level.
    const auto installedLevel = [] {
        return GetGlobalIocContainer()->Resolve<LoggerFrontendStaticConfig>()->level.load();
    };
    const struct {
        std::initializer_list<std::string> words;
        std::int32_t level;
    } cases[] = {
        {{"cmd"}, 0},
        {{"cmd", "-l", "ERR"}, 1},
        {{"cmd", "--log-level", "ERROR"}, 1},
        {{"cmd", "-l", "INFO"}, 3},
        {{"cmd", "-l", "TRIVIA"}, 5},
    };
    const auto description = CreateCommonOptions();
    for (const auto& c : cases) {
        // Starting every case from level 3 shows that the 0 of the first case was installed by the
        // options and not left over from an earlier case.
        InitializeToolContainer(kStartupLogLevel);
        CommandLine line(c.words);
        ApplyCommonOptions(description, ParseCommandOptions(line.Argc(), line.Argv(), description));
        EXPECT_EQ(installedLevel(), c.level) << *(c.words.end() - 1);
    }
    InitializeToolContainer(kStartupLogLevel);
    // TRIVIA would install 5, so finding 3 afterwards proves that help is handled before the level
    // is applied.
    CommandLine help({"cmd", "-h", "-l", "TRIVIA"});
    {
        CapturedOutput output;
        EXPECT_THROW(ApplyCommonOptions(description, ParseCommandOptions(help.Argc(), help.Argv(), description)),
                     HelpRequested);
    }
    EXPECT_EQ(installedLevel(), kStartupLogLevel);
    // Assigning to the slot directly puts back even an empty pointer without the use count
    // assertion in SetGlobalIocContainer.
    GetGlobalIocContainer() = saved;
}

// Parsing tolerates the missing volume because help is given, and GetVolumeOption raises
// HelpRequested before it reads the volume. The option added here prints last, after the shared
// ones, and the closing blank line comes from the line end written after the description.
TEST(CommandOptionsTest, HelpPrintsTheOptionsEvenWithoutTheRequiredVolume) {
    auto description = CreateVolumeOptions();
    description.add_options()("block-size", po::value<std::uint64_t>(), "Block size in bytes");
    CommandLine line({"cmd", "-h", "-l", "TRIVIA"});
    const auto map = ParseCommandOptions(line.Argc(), line.Argv(), description);
    CapturedOutput output;
    EXPECT_THROW(GetVolumeOption(description, map), HelpRequested);
    EXPECT_EQ(output.Out(),
              "Options:\n"
              "  -h [ --help ]          show description\n"
              "  -l [ --log-level ] arg PANIC, ERROR, WARNING, INFO, VERBOSE, TRIVIA\n"
              "  -v [ --volume ] arg    volume device name\n"
              "  --block-size arg       Block size in bytes\n"
              "\n");
}

// Only one backslash goes: two at the end leave one, and a lone backslash leaves an empty name.
// The last case checks that a two-byte UTF-8 character becomes one UTF-16 unit.
TEST(CommandOptionsTest, OneTrailingBackslashIsTakenOffTheVolume) {
    const struct {
        const char* given;
        std::u16string volume;
    } cases[] = {{R"(\\?\Volume{0a0a0a0a-1111-2222-3333-444444444444}\)",
                  uR"(\\?\Volume{0a0a0a0a-1111-2222-3333-444444444444})"},
                 {R"(\\.\HarddiskVolume2)", uR"(\\.\HarddiskVolume2)"},
                 {R"(X:\\)", uR"(X:\)"},
                 {"\\", u""},
                 {"Vol\xc3\xbcme", u"Vol\u00fcme"}};
    const auto description = CreateVolumeOptions();
    for (const auto& c : cases) {
        CommandLine line({"cmd", "-v", c.given});
        const auto map = ParseCommandOptions(line.Argc(), line.Argv(), description);
        EXPECT_EQ(GetVolumeOption(description, map), c.volume) << c.given;
    }
    // The byte 0xFF cannot occur in UTF-8. Parsing keeps the bytes as they are, so the failure
    // appears only when GetVolumeOption converts the name.
    CommandLine invalid({"cmd", "-v", "bad\xff"});
    const auto map = ParseCommandOptions(invalid.Argc(), invalid.Argv(), description);
    EXPECT_THROW(GetVolumeOption(description, map), RuntimeException);
}

// The keys are given unsorted to show that the output orders them. Empty arrays and objects stay
// on one line, while a filled array puts each element on its own line.
TEST(CommandOptionsTest, TheResultIsIndentedByFourWithSortedKeys) {
    CapturedOutput output;
    WriteJsonResult(nlohmann::json{{"session-id", "x"}, {"block-size", 4096}, {"list", {1, nlohmann::json::object()}},
                                   {"empty", nlohmann::json::array()}});
    EXPECT_EQ(output.Out(),
              "{\n"
              "    \"block-size\": 4096,\n"
              "    \"empty\": [],\n"
              "    \"list\": [\n"
              "        1,\n"
              "        {}\n"
              "    ],\n"
              "    \"session-id\": \"x\"\n"
              "}\n");
}

}  // namespace
}  // namespace vyr::tool
