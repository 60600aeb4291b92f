#pragma once
// A device-information set of one interface class: the present devices that expose it, as the
// device installer lists them when the set is opened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "common/guid.h"
#include "platform/device-setup.h"

namespace vyr {

// The device installer's calls a set and its enumerator make; System() gives the real ones, tests
// replace single calls. Each returns the call's Win32 error (ERROR_SUCCESS on success).
struct SetupApiCalls {
    using Error = platform::Win32Error;
    std::function<Error(const Guid& interfaceClass, uint32_t flags, platform::DeviceInfoList& out)>
        getClassDevs;
    std::function<Error(platform::DeviceInfoList& list)> destroyList;
    std::function<Error(const platform::DeviceInfoList& list, uint32_t index)> enumInterfaces;
    std::function<Error(const platform::DeviceInfoList& list, uint32_t index,
                        std::span<uint8_t> detail, uint32_t& required)>
        interfaceDetail;
    std::function<Error(const platform::DeviceInfoList& list, uint32_t index,
                        platform::DevInfoData& data)>
        enumDeviceInfo;
    std::function<Error(const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                        uint32_t property, std::span<uint8_t> buffer, uint32_t& required)>
        registryProperty;

    // The calls of the device installer on the device socket at socketPath() (read at each
    // opening).
    static std::shared_ptr<const SetupApiCalls> OnSocket(std::filesystem::path (*socketPath)());
    // OnSocket(platform::DefaultDeviceSocketPath), made once.
    static std::shared_ptr<const SetupApiCalls> System();
};

class WinDevInfoSet {
public:
    // Opens the set of present devices exposing `interfaceClass`. The flag is not used: every set
    // is opened for present devices by interface. Throws WinException "Failed to open device
    // information set. Devices class: {guid}" when the set cannot be opened.
    static std::unique_ptr<WinDevInfoSet> Create(
        const Guid& interfaceClass, bool present,
        std::shared_ptr<const SetupApiCalls> calls = SetupApiCalls::System());

    // Releases the set; a failure is logged ("Failed to close Device Info Set"), never thrown.
    ~WinDevInfoSet();
    WinDevInfoSet(const WinDevInfoSet&) = delete;
    WinDevInfoSet& operator=(const WinDevInfoSet&) = delete;

    const Guid& InterfaceClass() const { return mInterfaceClass; }
    const platform::DeviceInfoList& List() const { return mList; }
    const SetupApiCalls& Calls() const { return *mCalls; }

private:
    WinDevInfoSet(const Guid& interfaceClass, std::shared_ptr<const SetupApiCalls> calls);

    Guid mInterfaceClass;
    std::shared_ptr<const SetupApiCalls> mCalls;
    platform::DeviceInfoList mList;
};

}  // namespace vyr
