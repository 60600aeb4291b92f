#pragma once
// A volume's NT device path ("\Device\HarddiskVolume3" or "\\?\GLOBALROOT\Device\..."), checked
// when it is made.
#include <string>

namespace vyr {

class WinDosDevicePath {
public:
    // Throws RuntimeException "Unexpected DOS device name: " + the quoted path unless the path
    // begins with "\Device" or "\\?\GLOBALROOT\Device" (case-sensitive).
    explicit WinDosDevicePath(std::u16string path);

    const std::u16string& Path() const { return mPath; }
    // The device name after the last backslash.
    std::u16string LastElement() const;
    // The path in double quotes, '"' and '&' escaped by '&', as UTF-8.
    std::string Quoted() const;

    friend bool operator==(const WinDosDevicePath&, const WinDosDevicePath&) = default;

private:
    std::u16string mPath;
};

}  // namespace vyr
