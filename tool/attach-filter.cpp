/*
 * Makes a filter the last entry of a volume's upper or lower filter list and restarts the device
 * so that the list takes effect. AttachOrDetachFilter finds the volume's interface by unique id,
 * rewrites the list, stops and starts the device and then asks for its install flags. Its device
 * and registry access goes through AttachFilterCalls, which System fills with the real functions.
 * There changeState records which devices need a reboot and installFlags reads that record, so the
 * flags are meaningful only after the state changes.
 */
#include "tool/attach-filter.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/device-setup/win-dev-info-set.h"
#include "common/windows/device-setup/win-setup-dev-enumerator.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-multi-string-view.h"
#include "platform/devio-client.h"
#include "platform/registry.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::tool {

namespace {

// Room for 2048 UTF-16 characters. The list is read in one call, with no second try in a larger
// buffer.
constexpr std::size_t kFilterListBytes = 4096;
// An HRESULT: facility 7 for Win32 and code 0xBC2 (3010). The cast is needed because the value
// does not fit a signed 32-bit integer as a positive number.
constexpr std::int32_t kRebootRequired = static_cast<std::int32_t>(0x80070BC2);

// For char16_t, folds ASCII letters only: characters from 0x80 up must be equal as they stand.
template <class Char>
bool EqualsIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](Char c) {
            return c < 0x80 ? static_cast<Char>(std::toupper(static_cast<unsigned char>(c))) : c;
        };
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* ToString(AttachFilterLevel level) {
    return level == AttachFilterLevel::Upper ? "upper" : "lower";
}

AttachFilterLevel ParseAttachFilterLevel(const std::string& text) {
    if (EqualsIgnoringCase<char>(text, "lower")) {
        return AttachFilterLevel::Lower;
    }
    if (EqualsIgnoringCase<char>(text, "upper")) {
        return AttachFilterLevel::Upper;
    }
    VYR_THROW("Invalid filter level value: " + text);
}

// Puts `&` before each inner `"` and `&`: a"b&c becomes "a&"b&&c". Working on single UTF-8 bytes
// is enough, as neither sign can be part of a longer sequence.
std::string QuotedPath(std::u16string_view path) {
    std::string quoted = "\"";
    for (const char c : ToUtf8Lenient(path)) {
        if (c == '"' || c == '&') {
            quoted.push_back('&');
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

AttachFilterCalls AttachFilterCalls::System() {
    // The install parameters' reboot flag of each device restarted by this process.
    struct RebootFlags {
        std::mutex mutex;
        std::set<std::u16string> needReboot;
    };
    // Shared by changeState and installFlags, also across copies of the calls, and kept alive by
    // them. Each System call starts with an empty record.
    auto reboot = std::make_shared<RebootFlags>();
    // devInst counts from 1; an index outside the list gives an empty path instead of reading past
    // the end.
    const auto entryPath = [](const platform::DeviceInfoList& list, const platform::DevInfoData& data) {
        return data.devInst >= 1 && data.devInst <= list.entries.size() ? list.entries[data.devInst - 1].path
                                                                         : std::u16string();
    };
    AttachFilterCalls calls;
    calls.queryUniqueId = [](std::u16string_view path) { return win_guest::DeviceQueryUniqueId(path); };
    calls.setupApi = SetupApiCalls::System();
    calls.getFilterList = [](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                             std::uint32_t property, std::uint32_t& type, std::span<std::uint8_t> buffer,
                             std::uint32_t& required) {
        platform::RegistryKey machine;
        const platform::NtStatus opened = platform::RegistryKey::OpenMachine(machine);
        if (opened != platform::STATUS_SUCCESS) {
            return platform::NtStatusToWin32(opened);
        }
        return platform::GetDeviceFilterList(machine, list, data, property, type, buffer, required);
    };
    calls.setFilterList = [](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                             std::uint32_t property, std::span<const std::uint8_t> bytes) {
        platform::RegistryKey machine;
        const platform::NtStatus opened = platform::RegistryKey::OpenMachine(machine);
        if (opened != platform::STATUS_SUCCESS) {
            return platform::NtStatusToWin32(opened);
        }
        return platform::SetDeviceFilterList(machine, list, data, property, bytes);
    };
    calls.changeState = [reboot, entryPath](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                            std::uint32_t stateChange) {
        bool needReboot = false;
        std::string detail;
        const platform::Win32Error error = platform::ChangeDeviceState(win_guest::DeviceSocketPath(), list, data,
                                                                       stateChange, needReboot, detail);
        if (!detail.empty()) {
            GetLoggerFrontend().LogFormat(kLogError, "[AttachFilter] The host did not change the device's state: %1%",
                                          detail);
        }
        if (error == platform::ERROR_SUCCESS && needReboot) {
            // A stop and a start both add to the set and nothing removes from it, so a reboot
            // asked for by the stop is still known after the start. The path is the key because
            // devInst is only a position in one list.
            std::lock_guard lock(reboot->mutex);
            reboot->needReboot.insert(entryPath(list, data));
        }
        return error;
    };
    calls.installFlags = [reboot, entryPath](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                             std::uint32_t& flags) {
        // Checked before the lookup: entryPath would give an empty path here, and the flags would
        // read as if no reboot were needed.
        if (data.devInst == 0 || data.devInst > list.entries.size()) {
            return platform::ERROR_INVALID_PARAMETER;
        }
        std::lock_guard lock(reboot->mutex);
        flags = reboot->needReboot.count(entryPath(list, data)) != 0 ? platform::DI_NEEDREBOOT : 0;
        return platform::ERROR_SUCCESS;
    };
    return calls;
}

// Nothing is written until the volume is found and its list is read. A failure after the write
// throws but leaves the new list stored. On each normal return the name is the last entry.
void AttachOrDetachFilter(std::u16string_view volume, std::u16string_view filterName, AttachFilterLevel level,
                          const AttachFilterCalls& calls) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    const std::string name = ToUtf8(filterName);
    const std::string quoted = QuotedPath(volume);
    log.LogFormat(kLogInfo, "[%1%] Starting: %2% filter %3%, volume: %4%...", "AttachFilter", ToString(level), name,
                  quoted);
    const std::uint32_t property =
        level == AttachFilterLevel::Upper ? platform::SPDRP_UPPERFILTERS : platform::SPDRP_LOWERFILTERS;

    // A failure here ends the call, unlike one for a single interface in the walk below: without
    // this id there is nothing to compare with.
    const std::vector<std::uint8_t> volumeId = calls.queryUniqueId(volume);
    auto set = WinDevInfoSet::Create(kVolumeInterfaceClass, true, calls.setupApi);
    // Taken before `set` is moved away; the list behind it is needed again for reading and writing
    // the property.
    const WinDevInfoSet& setView = *set;
    WinSetupDevEnumerator devices(std::move(set));
    bool found = false;
    while (const std::optional<std::u16string> path = devices.FindNextDevice()) {
        std::vector<std::uint8_t> id;
        try {
            id = calls.queryUniqueId(*path);
        } catch (...) {
            LogException(log, kLogVerbose, std::current_exception(), "Couldn't query device id");
            continue;
        }
        if (id == volumeId) {
            found = true;
            // Stopping here leaves the enumerator on the matching device, which GetDeviceInfo then
            // describes.
            break;
        }
    }
    if (!found) {
        VYR_THROW("Failed to retrieve information about volume " + quoted);
    }
    const platform::DevInfoData device = devices.GetDeviceInfo();
    const platform::DeviceInfoList& list = setView.List();

    std::vector<std::uint8_t> buffer(kFilterListBytes, 0);
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    const platform::Win32Error read = calls.getFilterList(list, device, property, type, buffer, bytes);
    if (read == platform::ERROR_SUCCESS) {
        if (type != platform::REG_MULTI_SZ) {
            VYR_THROW("Invalid registry value type: " + std::to_string(type));
        }
        // Keeps the loops below inside the buffer, whatever size was reported.
        bytes = std::min<std::uint32_t>(bytes, kFilterListBytes);
    } else if (read == platform::ERROR_INVALID_DATA) {
        // No list stored yet: two bytes of the zeroed buffer form one zero character, an empty
        // list.
        bytes = 2;
    } else {
        VYR_THROW_WIN32(read, "Failed to retrieve registry keys for volume.");
    }

    // The stored list walked as UTF-16 characters (little-endian, as the registry keeps them).
    std::vector<char16_t> text(std::max<std::size_t>(bytes / 2, 1), u'\0');
    for (std::size_t i = 0; i < bytes / 2; ++i) {
        text[i] = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    }
    std::vector<std::u16string> kept;
    std::optional<std::size_t> match;
    std::size_t index = 0;
    for (const std::u16string_view entry : WinMultiStringView<char16_t>(text.data(), bytes / 2)) {
        if (EqualsIgnoringCase(entry, filterName)) {
            match = index;
        } else if (!entry.empty()) {
            // An empty string would end the list where it stands once written again.
            kept.emplace_back(entry);
        }
        // Empty entries count too, so a list that holds one fails the test below and is rewritten
        // without it.
        ++index;
    }
    // Attached already only when the name is the last entry and the only one: a list that also holds
    // it further down (in whatever case) is rewritten, so that the filter sits once, on top.
    if (match && *match + 1 == index && kept.size() + 1 == index) {
        // {B, name} gets here with match 1, index 2 and one kept entry. {name, B} does not, as 0 +
        // 1 is not 2; nor does {name, name}, where nothing is kept.
        log.LogFormat(kLogInfo, "[%1%] Filter %2% is already attached to %3%.", "AttachFilter", name, quoted);
        return;
    }
    kept.emplace_back(filterName);

    // The reverse of the reading above: low byte first, a zero character after each entry and one
    // to end the list. {F} takes 46 00 00 00 00 00.
    std::vector<std::uint8_t> written;
    for (const std::u16string& entry : kept) {
        for (const char16_t c : entry) {
            written.push_back(static_cast<std::uint8_t>(c & 0xFF));
            written.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        written.push_back(0);
        written.push_back(0);
    }
    written.push_back(0);
    written.push_back(0);
    // Written before the restart, since a device loads its filters as it starts.
    if (const platform::Win32Error error = calls.setFilterList(list, device, property, written);
        error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to update filter driver list for volume " + quoted);
    }
    if (const platform::Win32Error error = calls.changeState(list, device, platform::DICS_STOP);
        error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to stop filter driver for volume " + quoted);
    }
    if (const platform::Win32Error error = calls.changeState(list, device, platform::DICS_START);
        error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to start filter driver for volume " + quoted);
    }
    std::uint32_t flags = 0;
    if (const platform::Win32Error error = calls.installFlags(list, device, flags); error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to retrieve filter driver installation parameters for volume " + quoted);
    }
    // Thrown though each step succeeded: the caller sees the code, and the Finished line is not
    // logged.
    if ((flags & platform::DI_NEEDREBOOT) != 0) {
        ThrowWinException(kRebootRequired, "Reboot is required.", VYR_HERE);
    }
    log.LogFormat(kLogInfo, "[%1%] Finished: %2% filter %3%, volume: %4%.", "AttachFilter", ToString(level), name,
                  quoted);
}

}  // namespace vyr::tool
