#pragma once
// Test support: the filter host in this process. The driver runs on a machine model loaded from a
// description, and a device server answers the agent's device requests on the device socket (the
// one VYR_ROOT points at), so the agent's own filter client reaches the driver as it would on a
// guest.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/filter-driver-host.h"
#include "host/machine-model.h"
#include "host/storage-devices.h"
#include "platform/devio-server.h"
#include "win-filter/driver/driver-entry.h"

namespace vyr::host::testing {

class InProcessFilterHost {
public:
    // Loads the machine that `machineFile` describes and starts the driver on it, the driver's
    // registry under `registry`. The devices are served once Serve succeeds.
    InProcessFilterHost(const std::string& machineFile, const std::filesystem::path& registry)
        : mMachine(host::LoadMachine(machineFile)),
          mDriver(std::make_unique<FilterDriverHost>(mMachine, registry, DriverEntry)) {
        mDriver->Start();
        mDevices = std::make_unique<StorageDevices>(mMachine);
        mDevices->SetControlResolver(mDriver->Resolver());
        mDevices->SetVolumeRequests(mDriver.get());
        platform::DeviceServer::Options options;
        options.log = [](platform::LogSeverity, std::string_view) {};
        mServer = std::make_unique<platform::DeviceServer>(options, *mDevices);
    }
    ~InProcessFilterHost() { Stop(); }
    InProcessFilterHost(const InProcessFilterHost&) = delete;
    InProcessFilterHost& operator=(const InProcessFilterHost&) = delete;

    // Starts serving the devices on the device socket; the server's status.
    platform::NtStatus Serve() { return mServer->Start(); }

    // Stops serving and shuts the driver down in order. Everything that uses the host's volumes or
    // its devices has ended before. Later calls do nothing.
    void Stop() {
        if (mStopped) {
            return;
        }
        mStopped = true;
        mServer->Stop();
        mDriver->Shutdown();
    }

    const host::Machine& Machine() const noexcept { return mMachine; }
    FilterDriverHost& Driver() noexcept { return *mDriver; }

    // The host's side of volume `deviceNumber`, where writes enter the volume's stack; null when
    // the machine has no such volume.
    IVolumeIo* Volume(std::uint32_t deviceNumber) {
        const VolumeModel* model = mMachine.FindVolumeByDeviceNumber(deviceNumber);
        return model == nullptr ? nullptr : &mDriver->Volume(*model);
    }

private:
    host::Machine mMachine;
    std::unique_ptr<FilterDriverHost> mDriver;
    std::unique_ptr<StorageDevices> mDevices;
    std::unique_ptr<platform::DeviceServer> mServer;
    bool mStopped = false;
};

}  // namespace vyr::host::testing
