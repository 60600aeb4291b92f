// vyr-hostctl: plugs a disk with its volumes into the running filter host, or unplugs a volume.
//   vyr-hostctl attach <description.json>   disks and volumes in the machine description's format
//   vyr-hostctl detach <volume GUID>
// The host answers what it did, or why it did nothing; the exit code is 0 when it did it.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/devio-server.h"
#include "platform/host-control.h"

namespace {

// Exit code 2 sets a wrong command line apart from a request that failed, which exits with 1.
int Usage() {
    std::fprintf(stderr,
                 "Usage: vyr-hostctl attach <description.json>\n"
                 "       vyr-hostctl detach <volume GUID>\n"
                 "The description holds \"disks\" and \"volumes\" as the machine description "
                 "does;\nrelative disk paths are taken from the description's directory.\n");
    return 2;
}

// Turns the command into a JSON request, sends it over the device socket and maps the answer to an
// exit code. A refusal can arrive in two ways: as a failed status, or as a successful exchange
// whose JSON holds an "error".
int Run(int argc, char** argv) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    if (argc != 3) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::string argument = argv[2];
    uint32_t code = 0;
    json request;
    if (command == "attach") {
        std::ifstream in(argument, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vyr-hostctl: cannot open %s\n", argument.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        json description;
        try {
            // Parsed here although the host reads the description again, so that a broken file is
            // reported by its name and nothing is sent.
            description = json::parse(text.str());
        } catch (const json::exception& e) {
            std::fprintf(stderr, "vyr-hostctl: %s is not JSON: %s\n", argument.c_str(), e.what());
            return 1;
        }
        code = vyr::platform::kIoctlHostAttach;
        // The host resolves relative disk paths against this directory and does not share this
        // process's working directory, so the path is made absolute first. For "m/disk.json" run
        // in /srv it is "/srv/m".
        request = {{"baseDirectory", fs::absolute(argument).parent_path().string()},
                   {"description", description}};
    } else if (command == "detach") {
        code = vyr::platform::kIoctlHostDetach;
        // Passed on as typed; the host decides whether it is a volume GUID.
        request = {{"volume", argument}};
    } else {
        return Usage();
    }
    const fs::path socket = vyr::platform::DefaultDeviceSocketPath();
    std::string answer;
    const vyr::platform::NtStatus status =
        vyr::platform::SendHostControl(socket, code, request.dump(), answer);
    // Treated as no host listening on the socket, so the message names the path that was tried.
    if (status == vyr::platform::STATUS_OBJECT_NAME_NOT_FOUND) {
        std::fprintf(stderr, "vyr-hostctl: no filter host answers at %s\n", socket.c_str());
        return 1;
    }
    if (status != vyr::platform::STATUS_SUCCESS) {
        std::fprintf(stderr, "vyr-hostctl: the host refused the request (status 0x%08X)\n",
                     static_cast<uint32_t>(status));
        return 1;
    }
    json reply;
    try {
        reply = json::parse(answer);
    } catch (const json::exception&) {
        std::fprintf(stderr, "vyr-hostctl: the host's answer is not JSON\n");
        return 1;
    }
    // A result is the one case that exits with 0. The type is checked before get, which would
    // throw on anything but a string.
    if (reply.contains("result") && reply["result"].is_string()) {
        std::printf("%s\n", reply["result"].get<std::string>().c_str());
        return 0;
    }
    if (reply.contains("error") && reply["error"].is_string()) {
        std::fprintf(stderr, "vyr-hostctl: %s\n", reply["error"].get<std::string>().c_str());
        return 1;
    }
    std::fprintf(stderr, "vyr-hostctl: the host's answer has neither a result nor an error\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions that Run does not handle itself, such as those of the filesystem calls, end as a
    // message and exit code 1 and do not abort the process.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vyr-hostctl: %s\n", e.what());
        return 1;
    }
}
