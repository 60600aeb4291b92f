// "filter.attach": puts the filter driver (by default "KelvoVyrFilter") on a volume's upper or lower
// filter list and restarts the volume's device. "-l" is the log level's short form only: "--level"
// has none, so that a bare "-l" is never ambiguous.
#include <boost/program_options.hpp>
#include <string>

#include "common/utf16.h"
#include "tool/attach-filter.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"

namespace vyr::tool {

int FilterAttach(int argc, char** argv) {
    namespace po = boost::program_options;
    std::string level = "lower";
    std::string name = "KelvoVyrFilter";
    auto description = CreateVolumeOptions();
    description.add_options()("level", po::value<std::string>(&level), "level in the storage stack (lower or upper)")(
        "name,n", po::value<std::string>(&name), "filter name");
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    const AttachFilterLevel parsed = ParseAttachFilterLevel(level);
    AttachOrDetachFilter(volume, ToUtf16(name), parsed);
    return 0;
}

namespace {
const CommandRegistration kFilterAttachRegistration("filter.attach", "attach filter", FilterAttach);
}  // namespace

}  // namespace vyr::tool
