/*
 * Steps through the interfaces of an opened set by index and reads each one's path and friendly
 * name from the installer's buffers. FindNextDevice moves the index; the other methods use it
 * without changing it. Failures are wrapped in an exception that names the device number, and
 * GetDeviceFriendlyNameOr turns them into a log record and a fallback, so a walk can go on past a
 * device without a readable name.
 */
#include "common/windows/device-setup/win-setup-dev-enumerator.h"

#include <string>
#include <vector>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-exception.h"
#include "platform/little-endian.h"

namespace vyr {

namespace {

constexpr size_t kFriendlyNameBufferBytes = 1024;

// The UTF-16LE text at `bytes` up to its first NUL (or the end).
std::u16string TextUpToNul(std::span<const uint8_t> bytes) {
    std::u16string text;
    // Needs two bytes for each unit, so an odd last byte is ignored: with 5 bytes, units are read
    // at 0 and 2.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<char16_t>(platform::LoadLe16(bytes.data() + i));
        if (c == 0) {
            break;
        }
        text.push_back(c);
    }
    return text;
}

}  // namespace

WinSetupDevEnumerator::WinSetupDevEnumerator(std::unique_ptr<WinDevInfoSet> set)
    : mSet(std::move(set)) {
}

std::optional<std::u16string> WinSetupDevEnumerator::FindNextDevice() {
    // The index moves before anything can fail, so a caller that catches an error can go on with
    // the next device. An unset index becomes 0, then 1.
    mIndex = mIndex ? *mIndex + 1 : 0;
    const uint32_t index = *mIndex;
    const SetupApiCalls& calls = mSet->Calls();
    const platform::DeviceInfoList& list = mSet->List();
    try {
        const auto found = calls.enumInterfaces(list, index);
        if (found == platform::ERROR_NO_MORE_ITEMS) {
            return std::nullopt;
        }
        if (found != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(found, "Failed to enumerate device interfaces");
        }
        uint32_t required = 0;
        // The empty buffer asks for the size only, so "insufficient buffer" is the expected
        // answer.
        const auto sized = calls.interfaceDetail(list, index, {}, required);
        if (sized != platform::ERROR_INSUFFICIENT_BUFFER) {
            // Success is an unexpected answer here, and an exception carrying a success code would
            // mislead, so it is replaced.
            VYR_THROW_WIN32(sized == platform::ERROR_SUCCESS ? platform::ERROR_INVALID_DATA : sized,
                            "Failed to retrieve required size for device interface details");
        }
        // Guards the two uses below: the size field stored at the start and the path offset taken
        // from the buffer.
        if (required < platform::kInterfaceDetailSize) {
            VYR_THROW("Size of buffer is less than required");
        }
        std::vector<uint8_t> detail(required, 0);
        // The structure's size field has to be filled in before the call that reads the details.
        platform::StoreLe32(detail.data(), platform::kInterfaceDetailSize);
        const auto read = calls.interfaceDetail(list, index, detail, required);
        if (read != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(read, "Failed to retrieve device interface details");
        }
        return TextUpToNul(
            std::span<const uint8_t>(detail).subspan(platform::kInterfaceDetailPathOffset));
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve information for device number " +
                         std::to_string(index) + " in device class " +
                         mSet->InterfaceClass().ToString(true));
    }
}

platform::DevInfoData WinSetupDevEnumerator::GetDeviceInfo() const {
    platform::DevInfoData data;
    data.cbSize = platform::kDevInfoDataSize;
    // Before the first FindNextDevice, Index() is 0, so this asks for the first device.
    const auto error = mSet->Calls().enumDeviceInfo(mSet->List(), Index(), data);
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to retrieve device information for device number " +
                                   std::to_string(Index()));
    }
    return data;
}

std::u16string WinSetupDevEnumerator::GetDeviceFriendlyName() const {
    try {
        const platform::DevInfoData data = GetDeviceInfo();
        std::vector<uint8_t> buffer(kFriendlyNameBufferBytes, 0);
        uint32_t required = 0;
        const auto error = mSet->Calls().registryProperty(
            mSet->List(), data, platform::SPDRP_FRIENDLYNAME, buffer, required);
        // A name too long for the buffer ends here as well; there is no second try with a larger
        // one.
        if (error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(error, "Failed to read device registry properties");
        }
        return TextUpToNul(buffer);
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve friendly name for device number " +
                         std::to_string(Index()));
    }
}

std::u16string WinSetupDevEnumerator::GetDeviceFriendlyNameOr(
    const std::u16string& fallback) const {
    try {
        return GetDeviceFriendlyName();
    } catch (...) {
        LogException(*GetStreamLoggerFrontend(), 1, std::current_exception(),
                     "Failed to obtain device friendly name");
        return fallback;
    }
}

}  // namespace vyr
