/*
 * Answers device setup queries from a list fetched once from the filter host. GetClassDevices
 * sends the class GUID, decodes the reply and fills a DeviceInfoList; the enumeration and property
 * calls then read that list without asking the host again. EnumDeviceInfo hands out an element
 * number that the later calls turn back into an entry, so an element is only meaningful with the
 * list it came from. Filter lists are kept in a registry key named after the device path, and
 * state changes go to the host as a JSON request.
 */
#include "platform/device-setup.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/counted-text.h"
#include "platform/host-control.h"
#include "platform/devio-client.h"
#include "platform/little-endian.h"

namespace vyr::platform {

namespace {

constexpr uint32_t kHasFriendlyName = 1;
constexpr size_t kGuidBytes = 16;

// Writes `text` and a NUL as UTF-16LE at `out`.
void StoreText(uint8_t* out, std::u16string_view text) {
    // Does no bounds check: callers make sure beforehand that `out` has room for 2 * (size + 1)
    // bytes.
    for (size_t i = 0; i < text.size(); ++i) {
        StoreLe16(out + 2 * i, text[i]);
    }
    StoreLe16(out + 2 * text.size(), 0);
}

}  // namespace

bool IsDeviceSetupDevicePath(std::u16string_view path) {
    return EqualsIgnoringAsciiCase(path, kDeviceSetupDevicePath);
}

// An entry is its flags, the counted path and the counted name. The name's length is written even
// without a name, so an unnamed entry with an 18-unit path takes 4 + 4 + 36 + 4 = 48 bytes. The
// flag is what tells a missing name from an empty one.
std::vector<uint8_t> EncodeDeviceInterfaceList(std::span<const DeviceInterfaceEntry> entries) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<uint32_t>(entries.size()));
    for (const DeviceInterfaceEntry& entry : entries) {
        AppendLe32(out, entry.hasFriendlyName ? kHasFriendlyName : 0);
        AppendCountedText(out, entry.path);
        // Any text left in `friendlyName` is dropped when the flag is off, since the decoder
        // refuses a name without its flag.
        AppendCountedText(out, entry.hasFriendlyName ? std::u16string_view(entry.friendlyName)
                                                     : std::u16string_view());
    }
    return out;
}

// Accepts only a list that uses up its bytes exactly. Entries are built in a local vector, so
// `out` changes only on success; on failure `detail` says which entry was wrong and why.
bool DecodeDeviceInterfaceList(std::span<const uint8_t> bytes,
                               std::vector<DeviceInterfaceEntry>& out, std::string& detail) {
    if (bytes.size() < 4) {
        detail = "truncated before the entry count";
        return false;
    }
    const uint32_t count = LoadLe32(bytes.data());
    std::span<const uint8_t> rest = bytes.subspan(4);
    // Every entry takes at least its flags and two lengths.
    if (count > rest.size() / 12) {
        detail = "entry count " + std::to_string(count) + " cannot fit " +
                 std::to_string(rest.size()) + " bytes";
        return false;
    }
    // Allocated only after the count was checked against the bytes at hand; a count of 0xFFFFFFFF
    // in a short reply would otherwise ask for memory for that many entries.
    std::vector<DeviceInterfaceEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        DeviceInterfaceEntry& entry = entries[i];
        const std::string where = "entry " + std::to_string(i) + ": ";
        if (rest.size() < 4) {
            detail = where + "truncated before its flags";
            return false;
        }
        const uint32_t flags = LoadLe32(rest.data());
        rest = rest.subspan(4);
        if ((flags & ~kHasFriendlyName) != 0) {
            detail = where + "unknown flags " + std::to_string(flags);
            return false;
        }
        // The path has to be taken before the name, as each call moves `rest` past what it read.
        // The reason it leaves in `detail` gets the entry number in front, giving for example
        // "entry 0: bad path length 33".
        if (!TakeCountedText(rest, entry.path, detail, "path", kMaxDeviceSetupTextUnits) ||
            !TakeCountedText(rest, entry.friendlyName, detail, "name", kMaxDeviceSetupTextUnits)) {
            detail = where + detail;
            return false;
        }
        entry.hasFriendlyName = (flags & kHasFriendlyName) != 0;
        if (entry.path.empty()) {
            detail = where + "empty path";
            return false;
        }
        if (!entry.hasFriendlyName && !entry.friendlyName.empty()) {
            detail = where + "a name without its flag";
            return false;
        }
    }
    if (!rest.empty()) {
        detail = std::to_string(rest.size()) + " bytes after the last entry";
        return false;
    }
    out = std::move(entries);
    return true;
}

// Only the exact combination of both flags is accepted. `out` is replaced on success and otherwise
// left alone; `detail` is filled only when the reply cannot be decoded, so for other failures the
// result is all the caller gets.
Win32Error GetClassDevices(const std::filesystem::path& socket_path,
                           const EventGuid& interfaceClass, uint32_t flags, DeviceInfoList& out,
                           std::string& detail) {
    if (flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        return ERROR_INVALID_FLAGS;
    }
    std::unique_ptr<DeviceHandle> handle;
    const NtStatus opened =
        DeviceHandle::Open(socket_path, kDeviceSetupDevicePath, 0x80000000, 0x3, handle);
    if (opened == STATUS_OBJECT_NAME_NOT_FOUND) {
        out = DeviceInfoList{interfaceClass, {}};  // no host: no device is present
        return ERROR_SUCCESS;
    }
    if (!NtSuccess(opened)) {
        return DeviceStatusToWin32(opened);
    }
    uint8_t request[kGuidBytes];
    StoreEventGuid(request, interfaceClass);
    std::vector<uint8_t> reply(kDeviceSetupReplyCapacity);
    const DeviceIoResult result = handle->Control(kIoctlDeviceSetupList, request, reply);
    // An overflow means the list did not fit the reply buffer. It is refused as a too small
    // buffer, because a list that was cut off cannot be decoded.
    if (!NtSuccess(result.status) || result.status == STATUS_BUFFER_OVERFLOW) {
        return DeviceStatusToWin32(result.status == STATUS_BUFFER_OVERFLOW ? STATUS_BUFFER_TOO_SMALL
                                                                           : result.status);
    }
    // Cuts the buffer down to what the host wrote; the unused zero bytes would otherwise be
    // refused as bytes after the last entry.
    reply.resize(result.bytes);
    std::vector<DeviceInterfaceEntry> entries;
    if (!DecodeDeviceInterfaceList(reply, entries, detail)) {
        return ERROR_INVALID_DATA;
    }
    out = DeviceInfoList{interfaceClass, std::move(entries)};
    return ERROR_SUCCESS;
}

Win32Error EnumDeviceInterfaces(const DeviceInfoList& list, uint32_t index) {
    return index < list.entries.size() ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

// Meant to be called twice: first with an empty buffer to learn `required`, then with a buffer of
// that size whose first field the caller has set. A 16-unit path needs 4 + 2 * 17 = 38 bytes. The
// size field is checked before the room, so a wrong field is reported even when the buffer is also
// too short.
Win32Error GetDeviceInterfaceDetail(const DeviceInfoList& list, uint32_t index,
                                    std::span<uint8_t> detail, uint32_t& required) {
    if (index >= list.entries.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    const std::u16string& path = list.entries[index].path;
    required = static_cast<uint32_t>(kInterfaceDetailPathOffset + 2 * (path.size() + 1));
    if (detail.empty()) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // The length test has to come first, as reading the field takes four bytes.
    if (detail.size() < 4 || LoadLe32(detail.data()) != kInterfaceDetailSize) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (detail.size() < required) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    StoreText(detail.data() + kInterfaceDetailPathOffset, path);
    return ERROR_SUCCESS;
}

Win32Error EnumDeviceInfo(const DeviceInfoList& list, uint32_t index, DevInfoData& data) {
    if (data.cbSize != kDevInfoDataSize) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (index >= list.entries.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    data.classGuid = list.interfaceClass;
    // Numbered from 1, so that a `devInst` of 0 never stands for an entry and the later calls can
    // refuse it.
    data.devInst = index + 1;
    return ERROR_SUCCESS;
}

// `data` must come from EnumDeviceInfo on the same list. `required` is set only once a name is
// found: it stays as it was for a bad element or an unnamed device, but is set when the buffer is
// too small. A present but empty name succeeds and needs 2 bytes.
Win32Error GetDeviceRegistryProperty(const DeviceInfoList& list, const DevInfoData& data,
                                     uint32_t property, std::span<uint8_t> buffer,
                                     uint32_t& required) {
    if (property != SPDRP_FRIENDLYNAME || data.cbSize != kDevInfoDataSize || data.devInst == 0 ||
        data.devInst > list.entries.size()) {
        return ERROR_INVALID_PARAMETER;
    }
    const DeviceInterfaceEntry& entry = list.entries[data.devInst - 1];
    if (!entry.hasFriendlyName) {
        return ERROR_INVALID_DATA;
    }
    required = static_cast<uint32_t>(2 * (entry.friendlyName.size() + 1));
    if (buffer.size() < required) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    StoreText(buffer.data(), entry.friendlyName);
    return ERROR_SUCCESS;
}

namespace {

// The listed interface of an element, or null.
const DeviceInterfaceEntry* ElementEntry(const DeviceInfoList& list, const DevInfoData& data) {
    if (data.cbSize != kDevInfoDataSize || data.devInst == 0 || data.devInst > list.entries.size()) {
        return nullptr;
    }
    // Points into the list, so it holds only as long as the list's entries are not changed.
    return &list.entries[data.devInst - 1];
}

// Also decides which properties count as filter lists: a null result makes both callers refuse the
// property.
const char16_t* FilterListValueName(uint32_t property) {
    switch (property) {
        case SPDRP_UPPERFILTERS:
            return u"UpperFilters";
        case SPDRP_LOWERFILTERS:
            return u"LowerFilters";
        default:
            return nullptr;
    }
}

}  // namespace

std::u16string DeviceInstanceKeyPath(std::u16string_view devicePath) {
    if (devicePath.size() >= 4 && devicePath[0] == u'\\' && devicePath[1] == u'\\' &&
        (devicePath[2] == u'?' || devicePath[2] == u'.') && devicePath[3] == u'\\') {
        devicePath.remove_prefix(4);
    }
    return u"SYSTEM\\CurrentControlSet\\Enum\\VYR\\" + std::u16string(devicePath);
}

Win32Error GetDeviceFilterList(const RegistryKey& machine, const DeviceInfoList& list,
                               const DevInfoData& data, uint32_t property, uint32_t& type,
                               std::span<uint8_t> buffer, uint32_t& required) {
    const DeviceInterfaceEntry* entry = ElementEntry(list, data);
    const char16_t* name = FilterListValueName(property);
    if (entry == nullptr || name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryKey key;
    // A failure to open the key is reported as if the device had no list, which is the normal
    // state until one is first set.
    if (machine.OpenSubkey(DeviceInstanceKeyPath(entry->path), key) != STATUS_SUCCESS) {
        return ERROR_INVALID_DATA;
    }
    RegistryValue value;
    if (key.QueryValue(name, value) != STATUS_SUCCESS) {
        return ERROR_INVALID_DATA;
    }
    // Set before the room is checked, so a caller with a short buffer learns the size to retry
    // with.
    type = value.type;
    required = static_cast<uint32_t>(value.data.size());
    if (buffer.size() < value.data.size()) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy(value.data.begin(), value.data.end(), buffer.begin());
    return ERROR_SUCCESS;
}

Win32Error SetDeviceFilterList(const RegistryKey& machine, const DeviceInfoList& list,
                               const DevInfoData& data, uint32_t property,
                               std::span<const uint8_t> bytes) {
    const DeviceInterfaceEntry* entry = ElementEntry(list, data);
    const char16_t* name = FilterListValueName(property);
    if (entry == nullptr || name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    RegistryKey key;
    // Creates the device's key when needed, so a first filter list needs no preparation. The bytes
    // are stored as given, which leaves the NULs between and after the names to the caller.
    const NtStatus created = machine.CreateSubkey(DeviceInstanceKeyPath(entry->path), key);
    if (created != STATUS_SUCCESS) {
        return NtStatusToWin32(created);
    }
    return NtStatusToWin32(key.SetValue(name, REG_MULTI_SZ, bytes));
}

// Asks the host to stop or start one volume. Other devices give ERROR_NOT_SUPPORTED, while a bad
// element or another state change gives ERROR_INVALID_PARAMETER; in both cases nothing is sent.
Win32Error ChangeDeviceState(const std::filesystem::path& socket_path, const DeviceInfoList& list,
                             const DevInfoData& data, uint32_t stateChange, bool& needReboot,
                             std::string& detail) {
    const DeviceInterfaceEntry* entry = ElementEntry(list, data);
    if (entry == nullptr || (stateChange != DICS_STOP && stateChange != DICS_START)) {
        return ERROR_INVALID_PARAMETER;
    }
    // "\\?\Volume{GUID}": the host names volumes by GUID.
    constexpr std::u16string_view kVolumeHead = u"\\\\?\\Volume{";
    const std::u16string_view path = entry->path;
    // The head is 11 units including the opening brace; 36 GUID characters and the closing brace
    // make up the other 37, so a path has exactly 48 units. A trailing backslash is therefore
    // refused.
    if (path.size() != kVolumeHead.size() + 37 || !EqualsIgnoringAsciiCase(path.substr(0, kVolumeHead.size()), kVolumeHead) ||
        path.back() != u'}') {
        return ERROR_NOT_SUPPORTED;
    }
    std::string guid;
    // Starts one unit before the end of the head, so the text sent keeps both braces.
    for (char16_t c : path.substr(kVolumeHead.size() - 1)) {
        // Units above 0x7F do not survive the cast to one byte, and the JSON library throws when
        // it has to write text that is not valid UTF-8.
        if (c > 0x7F) {
            return ERROR_NOT_SUPPORTED;
        }
        guid.push_back(static_cast<char>(c));
    }
    const std::string request =
        nlohmann::json{{"volume", guid}, {"state", stateChange == DICS_STOP ? "stop" : "start"}}.dump();
    std::string answer;
    const NtStatus sent = SendHostControl(socket_path, kIoctlHostVolumeState, request, answer);
    if (sent != STATUS_SUCCESS) {
        return NtStatusToWin32(sent);
    }
    // With exceptions turned off, unreadable text gives a discarded value that is not an object,
    // so it falls through to the failure below.
    const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
    // Success takes both a "result" and a boolean "rebootRequired". The null default makes a
    // missing member fail the type test instead of throwing, and checking for an object first
    // matters because value() throws on anything else.
    if (reply.is_object() && reply.contains("result") && reply.value("rebootRequired", nlohmann::json()).is_boolean()) {
        // Only ever turns the flag on, so a caller can pass the same variable for several devices
        // and learn whether any of them needs a reboot.
        needReboot = needReboot || reply["rebootRequired"].get<bool>();
        return ERROR_SUCCESS;
    }
    // Uses the host's own error text if there is one; otherwise it quotes at most the first 200
    // bytes of the answer, to keep the message short.
    detail = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                 ? reply["error"].get<std::string>()
                 : "unreadable answer of the host: " + answer.substr(0, 200);
    return ERROR_GEN_FAILURE;
}

}  // namespace vyr::platform
