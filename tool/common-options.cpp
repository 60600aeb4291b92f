/*
 * Turns a command's argument list into settings and installs the logging that goes with them.
 * Parsing only fills a map; nothing global changes until ApplyCommonOptions runs, which either
 * prints help and throws or builds a new container around the chosen level. GetVolumeOption goes
 * through that same step before it reads its own value. The container lives in one process-wide
 * slot, which SetGlobalIocContainer replaces and ReleaseToolContainer empties.
 */
#include "tool/common-options.h"

#include <array>
#include <boost/program_options.hpp>
#include <iomanip>
#include <iostream>
#include <istream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/assert.h"
#include "common/fs/fs-impl.h"
#include "common/ioc-container.h"
#include "common/logging/console-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/utf16.h"

namespace vyr::tool {

namespace po = boost::program_options;

namespace detail {

namespace {

// In value order.
constexpr std::array<std::string_view, 6> kLevelNames{"PANIC", "ERR", "WARNING", "INFO", "VERBOSE", "TRIVIA"};

}  // namespace

// A name's index in the table is its level, so INFO at index 3 becomes level 3, and reordering the
// table would change what the words mean. The level is written only on a match.
std::istream& operator>>(std::istream& stream, LOG_LEVEL& level) {
    std::string word;
    stream >> word;
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (word == kLevelNames[i]) {
            level = static_cast<LOG_LEVEL>(i);
            return stream;
        }
    }
    // The second spelling is kept out of the table because an entry there would need an index, and
    // with it a level, of its own.
    if (word == "ERROR") {
        level = LOG_LEVEL::ERR;
        return stream;
    }
    throw std::runtime_error("Unknown LOG_LEVEL: " + word);
}

// The two unnamed parameters only select this overload for LOG_LEVEL. A repeated option is refused
// first, since the value would already be filled. The result must be stored as exactly LOG_LEVEL,
// the type ApplyCommonOptions asks for.
void validate(boost::any& value, const std::vector<std::string>& words, LOG_LEVEL*, int) {
    po::validators::check_first_occurrence(value);
    std::istringstream stream(po::validators::get_single_string(words));
    LOG_LEVEL level = LOG_LEVEL::PANIC;
    stream >> level;
    value = boost::any(level);
}

}  // namespace detail

void SetGlobalIocContainer(std::shared_ptr<IocContainer> container) {
    std::shared_ptr<IocContainer>& mIoc = GetGlobalIocContainer();
    if (!container) {
        // The slot itself accounts for one use, and an already empty slot counts 0, so both pass.
        // Replacing one container with another is not checked, and a holder of the old one keeps
        // it alive.
        VYR_ASSERT(mIoc.use_count() <= 1);
    }
    mIoc = std::move(container);
}

// The container is filled completely before it is installed, so a lookup through the slot never
// meets a half-built one.
void InitializeToolContainer(std::int32_t level) {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<fs::Fs>(std::make_shared<fs::FsImpl>());
    container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
        level, 0,
        std::vector<std::shared_ptr<LogRecordAttribute>>{std::make_shared<LogDatetimeAttribute>(),
                                                         std::make_shared<LogThreadIdAttribute>(),
                                                         std::make_shared<LogSeverityAttribute>()}));
    container->RegisterInstance<ILoggerBackend>(CreateConsoleLoggerBackend());
    // The factory resolves from the container it is handed, so a logger gets the level and back
    // end registered beside it, and capturing nothing avoids a container that owns itself.
    container->RegisterFactory<FormatLogger>([](IocContainer& c) {
        return std::make_shared<FormatLogger>(c.Resolve<LoggerFrontendStaticConfig>(),
                                              c.Resolve<ILoggerBackend>());
    });
    SetGlobalIocContainer(std::move(container));
}

void ReleaseToolContainer() {
    SetGlobalIocContainer(nullptr);
}

// The level has no default value, which lets ApplyCommonOptions tell an absent option from a given
// one by its count.
po::options_description CreateCommonOptions() {
    po::options_description description("Options");
    description.add_options()("help,h", "show description")(
        "log-level,l", po::value<detail::LOG_LEVEL>(), "PANIC, ERROR, WARNING, INFO, VERBOSE, TRIVIA");
    return description;
}

po::options_description CreateVolumeOptions() {
    po::options_description description = CreateCommonOptions();
    description.add_options()("volume,v", po::value<std::string>()->required(), "volume device name");
    return description;
}

// Storing converts the values and rejects undeclared options; the check for required ones happens
// in notify. With help given, the returned map may therefore lack the volume.
po::variables_map ParseCommandOptions(int argc, char** argv, const po::options_description& description) {
    po::variables_map map;
    po::store(po::command_line_parser(argc, argv).options(description).run(), map);
    try {
        po::notify(map);
    } catch (const po::required_option&) {
        if (map.count("help") == 0) {
            throw;
        }
    }
    return map;
}

void ApplyCommonOptions(const po::options_description& description, const po::variables_map& map) {
    if (map.count("help") != 0) {
        std::cout << description << std::endl;
        throw HelpRequested();
    }
    std::int32_t level = 0;
    if (map.count("log-level") != 0) {
        level = static_cast<std::int32_t>(map["log-level"].as<detail::LOG_LEVEL>());
        if (level < 0 || level > 5) {
            level = kStartupLogLevel;
        }
    }
    InitializeToolContainer(level);
}

// The common options must come first: under help the volume may be absent, and they throw before
// it is read. Removing the backslash before the conversion is sound because that byte is never
// part of a longer UTF-8 character.
std::u16string GetVolumeOption(const po::options_description& description, const po::variables_map& map) {
    ApplyCommonOptions(description, map);
    std::string volume = map["volume"].as<std::string>();
    if (!volume.empty() && volume.back() == '\\') {
        volume.pop_back();
    }
    return ToUtf16(volume);
}

void WriteJsonResult(const nlohmann::json& value) {
    // The JSON library takes the stream width as its indentation, so without it the result would
    // be printed on one line.
    std::cout << std::setw(4) << value << std::endl;
}

}  // namespace vyr::tool
