// "filter.activate": activates a volume's filter with a session id (a new random one unless given) and
// a block size (16384 unless given). The driver judges both; an active filter gets the request again.
#include <boost/program_options.hpp>
#include <optional>
#include <string>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-device.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

int FilterActivate(int argc, char** argv) {
    namespace po = boost::program_options;
    auto description = CreateVolumeOptions();
    description.add_options()("session-id", po::value<std::string>(), "Session identifier in GUID format")(
        "block-size", po::value<std::uint64_t>(), "Block size in bytes");
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    std::optional<std::string> session;
    if (map.count("session-id") != 0) {
        session = map["session-id"].as<std::string>();
    }
    std::optional<std::uint64_t> blockSize;
    if (map.count("block-size") != 0) {
        blockSize = map["block-size"].as<std::uint64_t>();
    }
    const filter_api::IoctlVyrActivateRequest request = MakeActivateRequest(session, blockSize);

    WinHandle device = OpenVolumeControlDevice(volume);
    win_guest::SendIoctl(*device.Get(), win_guest::kActivate, &request, sizeof request, nullptr, 0);
    return 0;
}

namespace {
const CommandRegistration kFilterActivateRegistration("filter.activate", "activate filter", FilterActivate);
}  // namespace

}  // namespace vyr::tool
