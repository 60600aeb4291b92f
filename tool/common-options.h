#pragma once
// What every command shares: the options "help,h" and "log-level,l", the volume commands' "volume,v",
// the parsing of a command's own argument list, the logging container the log level installs, and
// the JSON form of a command's result.
//
// A command's handler builds its description (CreateCommonOptions, or CreateVolumeOptions plus its
// own options), reads its argument list with ParseCommandOptions, applies the common options with
// ApplyCommonOptions (or GetVolumeOption, which includes it), does its work, writes its result with
// WriteJsonResult and returns 0.
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <nlohmann/json_fwd.hpp>

namespace vyr {
class IocContainer;
}

namespace vyr::tool {

// Raised once a command has printed its help: the program ends with exit code 0 and no other output.
class HelpRequested : public std::exception {
public:
    const char* what() const noexcept override { return "help requested"; }
};

namespace detail {

// The value of "log-level": the logger levels PANIC 0 to TRIVIA 5.
enum class LOG_LEVEL : std::int32_t { PANIC = 0, ERR = 1, WARNING = 2, INFO = 3, VERBOSE = 4, TRIVIA = 5 };

// Reads one whitespace-delimited word and compares it whole and case-sensitively with "PANIC",
// "ERR", "WARNING", "INFO", "VERBOSE", "TRIVIA"; "ERROR", the spelling the option's description
// shows, is read as ERR too. Another word throws std::runtime_error "Unknown LOG_LEVEL: <word>".
std::istream& operator>>(std::istream& stream, LOG_LEVEL& level);

// How the options library reads a LOG_LEVEL value (found by argument-dependent lookup).
void validate(boost::any& value, const std::vector<std::string>& words, LOG_LEVEL*, int);

}  // namespace detail

// The start-up level, in force until a command applies its own.
inline constexpr std::int32_t kStartupLogLevel = 3;

// Builds a new process-wide container for the tool's logging (a console back end, the time, thread
// and severity attributes, the given level) and installs it in place of the previous one.
void InitializeToolContainer(std::int32_t level);
// Replaces the process-wide container. Emptying the slot asserts that nobody else holds the
// container it replaces.
void SetGlobalIocContainer(std::shared_ptr<IocContainer> container);
void ReleaseToolContainer();

// "Options": "help,h" and "log-level,l".
boost::program_options::options_description CreateCommonOptions();
// The common options and the required "volume,v".
boost::program_options::options_description CreateVolumeOptions();

// Reads a handler's argument list (element 0 is skipped) with no positional words; an option the
// description does not declare is an error. A missing required option is no error while "help" is
// given.
boost::program_options::variables_map ParseCommandOptions(
    int argc, char** argv, const boost::program_options::options_description& description);

// "help" prints the description and raises HelpRequested (the level is then left alone); otherwise
// the "log-level" value (0 when absent) becomes the level of a new tool container.
void ApplyCommonOptions(const boost::program_options::options_description& description,
                        const boost::program_options::variables_map& map);

// ApplyCommonOptions, then the "volume" value as UTF-16 with one trailing backslash removed
// ("\\?\Volume{...}\" names the volume device). Invalid UTF-8 throws RuntimeException.
std::u16string GetVolumeOption(const boost::program_options::options_description& description,
                               const boost::program_options::variables_map& map);

// A command's result on standard output: indented by four spaces per level, keys in ascending byte
// order, a line end, flushed.
void WriteJsonResult(const nlohmann::json& value);

}  // namespace vyr::tool
