/*
 * Opens and releases a device-information set through a table of replaceable calls, which by
 * default reach the device installer over a socket. Create has getClassDevs fill the set's own
 * list once; the enumerator later passes that list to the other calls in the table. A null call
 * table marks a set that was not opened, and the destructor relies on it to decide whether there
 * is anything to release.
 */
#include "common/windows/device-setup/win-dev-info-set.h"

#include <algorithm>
#include <string>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-exception.h"
#include "platform/devio-server.h"

namespace vyr {

namespace {

platform::EventGuid ToPlatform(const Guid& guid) {
    platform::EventGuid out;
    out.data1 = guid.Data1;
    out.data2 = guid.Data2;
    out.data3 = guid.Data3;
    std::copy(guid.Data4.begin(), guid.Data4.end(), out.data4);
    return out;
}

}  // namespace

std::shared_ptr<const SetupApiCalls> SetupApiCalls::OnSocket(
    std::filesystem::path (*socketPath)()) {
    auto c = std::make_shared<SetupApiCalls>();
    c->getClassDevs = [socketPath](const Guid& interfaceClass, uint32_t flags,
                                   platform::DeviceInfoList& out) {
        // The text is dropped; the caller gets the error code alone.
        std::string detail;
        return platform::GetClassDevices(socketPath(), ToPlatform(interfaceClass), flags, out,
                                         detail);
    };
    // The list is held in this process, so releasing it means emptying it, and this version always
    // reports success.
    c->destroyList = [](platform::DeviceInfoList& list) {
        list.entries.clear();
        return platform::ERROR_SUCCESS;
    };
    c->enumInterfaces = platform::EnumDeviceInterfaces;
    c->interfaceDetail = platform::GetDeviceInterfaceDetail;
    c->enumDeviceInfo = platform::EnumDeviceInfo;
    c->registryProperty = platform::GetDeviceRegistryProperty;
    return c;
}

std::shared_ptr<const SetupApiCalls> SetupApiCalls::System() {
    static const std::shared_ptr<const SetupApiCalls> calls =
        OnSocket(&platform::DefaultDeviceSocketPath);
    return calls;
}

WinDevInfoSet::WinDevInfoSet(const Guid& interfaceClass, std::shared_ptr<const SetupApiCalls> calls)
    : mInterfaceClass(interfaceClass), mCalls(std::move(calls)) {
}

std::unique_ptr<WinDevInfoSet> WinDevInfoSet::Create(const Guid& interfaceClass, bool /*present*/,
                                                     std::shared_ptr<const SetupApiCalls> calls) {
    // The throw below destroys this object, so the destructor also runs for a set that failed to
    // open.
    std::unique_ptr<WinDevInfoSet> set(new WinDevInfoSet(interfaceClass, std::move(calls)));
    const auto error = set->mCalls->getClassDevs(
        interfaceClass, platform::DIGCF_PRESENT | platform::DIGCF_DEVICEINTERFACE, set->mList);
    if (error != platform::ERROR_SUCCESS) {
        set->mCalls = nullptr;  // nothing was opened, so nothing is closed
        VYR_THROW_WIN32(error, "Failed to open device information set. Devices class: " +
                                   interfaceClass.ToString(true));
    }
    return set;
}

WinDevInfoSet::~WinDevInfoSet() {
    if (mCalls == nullptr) {
        return;
    }
    const auto error = mCalls->destroyList(mList);
    if (error != platform::ERROR_SUCCESS) {
        // The exception object is built and logged without being thrown, because an exception
        // leaving a destructor would end the program.
        const WinException failure(platform::HResultFromWin32(error), VYR_HERE);
        LogException(*GetStreamLoggerFrontend(), 1, std::make_exception_ptr(failure),
                     "Failed to close Device Info Set");
    }
}

}  // namespace vyr
