#include "platform/os-version-record.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/little-endian.h"

namespace vyr::platform {
namespace {

NtStatus SetDword(const RegistryKey& key, std::u16string_view name, uint32_t value) {
    std::vector<uint8_t> data;
    AppendLe32(data, value);
    return key.SetValue(name, REG_DWORD, data);
}

NtStatus SetText(const RegistryKey& key, std::u16string_view name, std::u16string_view text) {
    std::vector<uint8_t> data = Utf16LeBytes(text);
    data.push_back(0);
    data.push_back(0);
    return key.SetValue(name, REG_SZ, data);
}

bool GetDword(const RegistryKey& key, std::u16string_view name, uint32_t& out, NtStatus& status) {
    RegistryValue value;
    status = key.QueryValue(name, value);
    if (!NtSuccess(status)) {
        return false;
    }
    if (value.type != REG_DWORD || value.data.size() != 4) {
        status = STATUS_REGISTRY_CORRUPT;
        return false;
    }
    out = LoadLe32(value.data.data());
    return true;
}

bool GetText(const RegistryKey& key, std::u16string_view name, std::u16string& out,
             NtStatus& status) {
    RegistryValue value;
    status = key.QueryValue(name, value);
    if (!NtSuccess(status)) {
        return false;
    }
    if (value.type != REG_SZ) {
        status = STATUS_REGISTRY_CORRUPT;
        return false;
    }
    out = FromUtf16Le(value.data);
    out.resize(std::min(out.size(), out.find(u'\0')));
    return true;
}

std::u16string ProductOptionsText(uint8_t productType) {
    switch (productType) {
        case VER_NT_WORKSTATION:
            return u"WinNT";
        case VER_NT_DOMAIN_CONTROLLER:
            return u"LanmanNT";
        default:
            return u"ServerNT";
    }
}

}  // namespace

NtStatus PublishOsVersionRecord(const RegistryKey& machine, const OsVersionRecord& record) {
    RegistryKey current;
    RegistryKey options;
    RegistryKey control;
    NtStatus status = machine.CreateSubkey(kCurrentVersionKey, current);
    if (NtSuccess(status)) {
        status = machine.CreateSubkey(kProductOptionsKey, options);
    }
    if (NtSuccess(status)) {
        status = machine.CreateSubkey(kWindowsControlKey, control);
    }
    const std::u16string build = [&] {
        const std::string digits = std::to_string(record.buildNumber);
        return std::u16string(digits.begin(), digits.end());
    }();
    const std::function<NtStatus()> steps[] = {
        [&] { return SetDword(current, u"CurrentMajorVersionNumber", record.majorVersion); },
        [&] { return SetDword(current, u"CurrentMinorVersionNumber", record.minorVersion); },
        [&] { return SetText(current, u"CurrentBuildNumber", build); },
        [&] { return SetText(current, u"InstallationType", record.installationType); },
        [&] { return SetDword(current, u"ProductInfoType", record.productInfo); },
        [&] { return SetText(options, u"ProductType", ProductOptionsText(record.productType)); },
        [&] {
            return SetDword(
                control, u"CSDVersion",
                (uint32_t{record.servicePackMajor} << 8) | (record.servicePackMinor & 0xFFu));
        },
    };
    for (const auto& step : steps) {
        if (!NtSuccess(status)) {
            break;
        }
        status = step();
    }
    return status;
}

NtStatus ReadOsVersionRecord(OsVersionRecord& out) {
    RegistryKey machine;
    RegistryKey current;
    RegistryKey options;
    RegistryKey control;
    NtStatus status = RegistryKey::OpenMachine(machine);
    if (NtSuccess(status)) {
        status = machine.OpenSubkey(kCurrentVersionKey, current);
    }
    if (NtSuccess(status)) {
        status = machine.OpenSubkey(kProductOptionsKey, options);
    }
    if (NtSuccess(status)) {
        status = machine.OpenSubkey(kWindowsControlKey, control);
    }
    if (status == STATUS_OBJECT_PATH_NOT_FOUND) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!NtSuccess(status)) {
        return status;
    }
    OsVersionRecord record;
    std::u16string build;
    std::u16string productType;
    uint32_t servicePack = 0;
    if (!GetDword(current, u"CurrentMajorVersionNumber", record.majorVersion, status) ||
        !GetDword(current, u"CurrentMinorVersionNumber", record.minorVersion, status) ||
        !GetText(current, u"CurrentBuildNumber", build, status) ||
        !GetText(current, u"InstallationType", record.installationType, status) ||
        !GetDword(current, u"ProductInfoType", record.productInfo, status) ||
        !GetText(options, u"ProductType", productType, status) ||
        !GetDword(control, u"CSDVersion", servicePack, status)) {
        return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_REGISTRY_CORRUPT : status;
    }
    if (build.empty() || build.size() > 9) {
        return STATUS_REGISTRY_CORRUPT;
    }
    for (const char16_t c : build) {
        if (c < u'0' || c > u'9') {
            return STATUS_REGISTRY_CORRUPT;
        }
        record.buildNumber = record.buildNumber * 10 + static_cast<uint32_t>(c - u'0');
    }
    if (productType == u"WinNT") {
        record.productType = VER_NT_WORKSTATION;
    } else if (productType == u"LanmanNT") {
        record.productType = VER_NT_DOMAIN_CONTROLLER;
    } else if (productType == u"ServerNT") {
        record.productType = VER_NT_SERVER;
    } else {
        return STATUS_REGISTRY_CORRUPT;
    }
    record.servicePackMajor = static_cast<uint16_t>((servicePack >> 8) & 0xFFu);
    record.servicePackMinor = static_cast<uint16_t>(servicePack & 0xFFu);
    out = std::move(record);
    return STATUS_SUCCESS;
}

}  // namespace vyr::platform
