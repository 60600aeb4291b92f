// KelvoVyrFilterHost: plays the machine (disks and volumes from a description, or the default
// machine under the root) with the filter driver loaded over every volume, serves each volume to
// writers over NBD and the disks, volumes and the driver's devices on the device-I/O socket.
// SIGTERM or SIGINT shuts it down in order; a kill is a crash.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/default-machine.h"
#include "host/filter-driver-host.h"
#include "host/host-log.h"
#include "host/hot-plug.h"
#include "host/machine-model.h"
#include "host/nbd-server.h"
#include "host/storage-devices.h"
#include "host/sync-tag-copies.h"
#include "platform/devio-server.h"
#include "platform/host-control.h"
#include "platform/path-map.h"
#include "win-filter/driver/driver-entry.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line is
// wrong.
void Usage(std::FILE* to) {
    std::fprintf(
        to,
        "Usage: KelvoVyrFilterHost [--machine <description.json>]\n"
        "                          [--sync-tag-copies <folder> [--sync-tag-copy-bytes <n>]\n"
        "                           [--sync-tag-copy-volumes <n,n...>]]\n"
        "Without --machine the default machine under $VYR_ROOT/machine is used "
        "(created when missing).\n"
        "\n"
        "For tests only (off by default):\n"
        "  --sync-tag-copies <folder>     at every driver-wide sync tag, copy the volumes as the\n"
        "                                 tag cuts them into <folder>/<sequence>-<tag>/\n"
        "                                 HarddiskVolume<N>.img (sequence: six digits from\n"
        "                                 000001), with the sending process id in the file\n"
        "                                 \"sender\"; volume writes wait while a copy is taken\n"
        "  --sync-tag-copy-bytes <n>      copy the first <n> bytes of each volume (default: all)\n"
        "  --sync-tag-copy-volumes <list> copy only these device numbers, e.g. 2,3 (default: all)\n");
}

// Brings the parts up from the inside out: machine, driver, one NBD server per volume, then the
// device server. It then blocks in sigwait until a signal starts the ordered stop. Declaration
// order matters, because an exception after the driver's start unwinds the locals in reverse: the
// servers that refer to the driver are destroyed before it, and its destructor then does the
// shutdown. Returns 0 after help or an ordered stop and 2 for a bad command line.
int Run(int argc, char** argv) {
    using namespace vyr::host;
    namespace fs = std::filesystem;
    std::string machinePath;
    bool copies = false;
    SyncTagCopyOptions copySettings;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                Usage(stdout);
                return 0;
            }
            // Every option except help takes a value, so a last argument standing alone is an
            // error, whether or not its name is known.
            if (i + 1 >= argc) {
                Usage(stderr);
                return 2;
            }
            const std::string value = argv[++i];
            if (arg == "--machine") {
                machinePath = value;
            } else if (arg == "--sync-tag-copies") {
                // Only this option turns copying on. A byte limit or volume list given without it
                // is parsed and then has no effect.
                copies = true;
                copySettings.folder = value;
            } else if (arg == "--sync-tag-copy-bytes") {
                // Checked before std::stoull, which would itself accept a sign, leading blanks or
                // trailing text: "-1" would wrap to a huge count and "12x" would be read as 12.
                if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                    Usage(stderr);
                    return 2;
                }
                copySettings.bytes = std::stoull(value);
            } else if (arg == "--sync-tag-copy-volumes") {
                copySettings.volumes = ParseDeviceNumbers(value);
            } else {
                Usage(stderr);
                return 2;
            }
        }
    } catch (const std::logic_error&) {
        // Reached, for example, when a byte count has too many digits: std::stoull throws
        // std::out_of_range, which is a std::logic_error, so the user sees the usage text and not
        // main's error line.
        Usage(stderr);
        return 2;
    }
    const fs::path root = vyr::platform::VyrRoot();

    // Signals are taken by sigwait on this thread only: block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // An empty value given to --machine also ends up here and selects the default machine.
    if (machinePath.empty()) {
        machinePath = EnsureDefaultMachine(root.string());
    }
    Machine machine = LoadMachine(machinePath);

    const fs::path run = root / "run";
    const fs::path nbdDir = run / "nbd";
    fs::create_directories(nbdDir);
    {
        // The inner scope closes the stream, so the description is written out before the driver
        // starts. An earlier run's file is replaced.
        std::ofstream out(run / "machine.json", std::ios::trunc);
        out << DescribeMachine(machine);
    }

    // Kept before the driver: the volumes plugged in later live there while the driver uses them.
    MachineAdditions additions;
    // Kept before the driver too: the driver's volumes and devices use it until they are gone.
    std::unique_ptr<SyncTagCopies> syncTagCopies;
    if (copies) {
        syncTagCopies = std::make_unique<SyncTagCopies>(std::move(copySettings), machine);
    }
    FilterDriverHost driver(machine, root / "registry", DriverEntry);
    if (syncTagCopies) {
        driver.EnableSyncTagCopies(syncTagCopies.get());
        HostLog("Sync-tag copies go to " + syncTagCopies->Folder().string());
    }
    driver.Start();
    HostLog("Driver loaded");

    // Each attached volume is served to writers by an NBD server of its own.
    std::mutex serversMutex;
    // Keyed by the model's address, so a VolumeModel must stay where it is in memory for as long
    // as it is served.
    std::map<const VolumeModel*, std::unique_ptr<NbdServer>> servers;
    // Names both the socket and the export after the device number: volume 3 is served at
    // run/nbd/HarddiskVolume3.sock as export "HarddiskVolume3". Needs a started driver, since
    // driver.Volume is valid only between Start and Shutdown.
    auto serve = [&](const VolumeModel& v) {
        const fs::path socket =
            nbdDir / ("HarddiskVolume" + std::to_string(v.deviceNumber) + ".sock");
        NbdServerOptions nbdOptions;
        nbdOptions.exportName = "HarddiskVolume" + std::to_string(v.deviceNumber);
        // Gives, for an unlabelled volume of 1048576 bytes with no file system, the volume name
        // followed by ", RAW, 1048576 bytes". A label would appear in quotes after the name.
        nbdOptions.description = v.VolumeName() + (v.label.empty() ? "" : " \"" + v.label + "\"") +
                                 ", " + (v.fileSystem.empty() ? "RAW" : v.fileSystem) + ", " +
                                 std::to_string(v.length) + " bytes";
        auto server =
            std::make_unique<NbdServer>(socket.string(), driver.Volume(v), std::move(nbdOptions));
        server->Start();
        HostLog("Volume " + v.VolumeName() + " (" + v.DeviceName() + ", " +
                std::to_string(v.length) + " bytes) served at " + socket.string());
        // The lock covers just the map entry. A server whose Start throws is never entered.
        std::lock_guard lock(serversMutex);
        servers[&v] = std::move(server);
    };
    // Does nothing for a volume that has no server, so a second call for the same volume is
    // harmless.
    auto unserve = [&](const VolumeModel& v) {
        std::unique_ptr<NbdServer> server;
        {
            std::lock_guard lock(serversMutex);
            const auto it = servers.find(&v);
            if (it == servers.end()) {
                return;
            }
            // Ownership leaves the map under the lock, while Stop runs after the lock is released,
            // so a slow stop does not hold up work on other volumes.
            server = std::move(it->second);
            servers.erase(it);
        }
        server->Stop();
    };
    for (const VolumeModel& v : machine.volumes) {
        serve(v);
    }
    // Takes the same two functions used here, so a volume plugged in later gets its server, socket
    // name and map entry the same way as one present at the start.
    HotPlug hotPlug(machine, additions, driver, {serve, unserve});
    StorageDevices devices(machine);
    devices.SetMachineExtension(&additions);
    // The lambda refers to hotPlug, which is declared before the devices and therefore outlives
    // them. The driver's resolver is fetched once, here, and kept inside the lambda.
    devices.SetControlResolver(
        [&hotPlug, resolve = driver.Resolver()](
            std::u16string_view path, uint32_t desired_access, uint32_t share_access,
            const vyr::platform::PeerCredentials& peer,
            std::unique_ptr<vyr::platform::IDeviceFile>& out) -> vyr::platform::NtStatus {
            // The host's own control device is matched first and never reaches the driver's
            // resolver; every other path goes on to it unchanged.
            if (vyr::platform::IsHostControlDevicePath(path)) {
                out = hotPlug.Open();
                return vyr::platform::STATUS_SUCCESS;
            }
            return resolve(path, desired_access, share_access, peer, out);
        });
    devices.SetInterfaceLister(driver.InterfaceLister());
    devices.SetVolumeRequests(&driver);
    vyr::platform::DeviceServer::Options options;
    vyr::platform::DeviceServer deviceServer(options, devices);
    // Throwing here still ends in an orderly driver shutdown, done by the driver's destructor
    // during unwinding, and main then returns 1.
    if (deviceServer.Start() != vyr::platform::STATUS_SUCCESS) {
        throw std::runtime_error("Failed to start the device server at " +
                                 options.socket_path.string());
    }
    HostLog("Devices served at " + options.socket_path.string());
    // Printed once the NBD servers and the device server have started, so a parent process can
    // wait for this line before connecting. The flush matters when stdout is a pipe, where the
    // line would otherwise stay in the buffer.
    std::printf("READY\n");
    std::fflush(stdout);

    int signal = 0;
    // A signal that arrived during start-up has stayed pending because it was blocked, so it is
    // taken here at once and still leads to the ordered stop.
    sigwait(&signals, &signal);
    HostLog(std::string("Shutting down on ") + strsignal(signal));
    // Writers and device handles go first: the driver's shutdown must not race their requests.
    {
        std::lock_guard lock(serversMutex);
        // The servers are stopped but stay in the map; they are destroyed when Run returns, before
        // the driver object is.
        for (auto& [volume, server] : servers) {
            server->Stop();
        }
    }
    // Subscribers' waits would hold the device server's threads.
    driver.Events().Close();
    deviceServer.Stop();
    // Called explicitly so that "Stopped" is logged only after the driver has shut down. The
    // destructor then has nothing left to do.
    driver.Shutdown();
    HostLog("Stopped");
    return 0;
}

}  // namespace

// Turns an exception that leaves Run into one line on stderr and exit code 1, distinct from the 2
// of a bad command line.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KelvoVyrFilterHost: %s\n", e.what());
        return 1;
    }
}
