// KelvoVyrFilterHost: plays the machine (disks and volumes from a description, or the default
// machine under VYR_ROOT) and serves each volume to writers over NBD. SIGTERM or SIGINT shuts it
// down in order; a kill is a crash.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/default-machine.h"
#include "host/host-log.h"
#include "host/machine-model.h"
#include "host/nbd-server.h"
#include "host/volume-io.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "Usage: KelvoVyrFilterHost [--machine <description.json>]\n"
                 "Without --machine the default machine under $VYR_ROOT/machine is used "
                 "(created when missing).\n");
}

int Run(int argc, char** argv) {
    using namespace vyr::host;
    namespace fs = std::filesystem;
    std::string machinePath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--machine" && i + 1 < argc) {
            machinePath = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    const char* rootEnv = std::getenv("VYR_ROOT");
    if (rootEnv == nullptr || *rootEnv == '\0') {
        std::fprintf(stderr, "KelvoVyrFilterHost: VYR_ROOT is not set\n");
        return 2;
    }
    const fs::path root = rootEnv;

    // Signals are taken by sigwait on this thread only: block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (machinePath.empty()) {
        machinePath = EnsureDefaultMachine(root.string());
    }
    Machine machine = LoadMachine(machinePath);

    const fs::path run = root / "run";
    const fs::path nbdDir = run / "nbd";
    fs::create_directories(nbdDir);
    {
        std::ofstream out(run / "machine.json", std::ios::trunc);
        out << DescribeMachine(machine);
    }

    std::vector<std::unique_ptr<VolumeIo>> volumes;
    std::vector<std::unique_ptr<NbdServer>> servers;
    for (const VolumeModel& v : machine.volumes) {
        volumes.push_back(
            std::make_unique<VolumeIo>(v.disk, v.offset, v.length, WriteCompletion{}));
        const fs::path socket =
            nbdDir / ("HarddiskVolume" + std::to_string(v.deviceNumber) + ".sock");
        servers.push_back(std::make_unique<NbdServer>(socket.string(), *volumes.back()));
        servers.back()->Start();
        HostLog("Volume " + v.VolumeName() + " (" + v.DeviceName() + ", " +
                std::to_string(v.length) + " bytes) served at " + socket.string());
    }
    std::printf("READY\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    HostLog(std::string("Shutting down on ") + strsignal(signal));
    for (auto& server : servers) {
        server->Stop();
    }
    for (auto& volume : volumes) {
        volume->Flush();
    }
    HostLog("Stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KelvoVyrFilterHost: %s\n", e.what());
        return 1;
    }
}
