#include "platform/path-map.h"

#include <cstdlib>
#include <string>

#include "platform/utf16.h"

namespace vyr::platform {
namespace {

constexpr char kDefaultRoot[] = "/var/lib/vyr";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether text starts with prefix, ASCII letters compared without case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if (a >= 'a' && a <= 'z') {
            a = static_cast<char>(a - 'a' + 'A');
        }
        if (b >= 'a' && b <= 'z') {
            b = static_cast<char>(b - 'a' + 'A');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

// A component is acceptable when it names a file or folder without leaving its parent: "..", a stream or
// device suffix (':') and the characters Windows refuses in names are all refused.
bool IsAcceptableComponent(std::string_view component) {
    if (component == "..") {
        return false;
    }
    for (const char c : component) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|') {
            return false;
        }
    }
    return true;
}

// Appends the components of rest (separated by '\' or '/') to out; false when one is refused.
bool AppendComponents(std::filesystem::path& out, std::string_view rest) {
    size_t i = 0;
    while (i < rest.size()) {
        size_t end = i;
        while (end < rest.size() && !IsSeparator(rest[end])) {
            ++end;
        }
        const std::string_view component = rest.substr(i, end - i);
        if (!component.empty() && component != ".") {
            if (!IsAcceptableComponent(component)) {
                return false;
            }
            out /= std::string(component);
        }
        i = end + 1;
    }
    return true;
}

// "X:" followed by the end or a separator: the drive-absolute form. Appends the drive folder and the rest.
std::optional<std::filesystem::path> MapDriveAbsolute(std::string_view path) {
    if (path.size() < 2 || !IsDriveLetter(path[0]) || path[1] != ':') {
        return std::nullopt;
    }
    if (path.size() > 2 && !IsSeparator(path[2])) {
        return std::nullopt;  // "C:a" is relative to the drive's current directory
    }
    char drive = path[0];
    if (drive >= 'a' && drive <= 'z') {
        drive = static_cast<char>(drive - 'a' + 'A');
    }
    std::filesystem::path out = VyrRoot() / std::string(1, drive);
    if (!AppendComponents(out, path.substr(2))) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::filesystem::path VyrRoot() {
    const char* root = std::getenv("VYR_ROOT");
    if (root == nullptr || *root == '\0') {
        return kDefaultRoot;
    }
    return root;
}

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windows_path) {
    if (windows_path.find('\0') != std::string_view::npos ||
        !Utf8ToUtf16(windows_path, Utf16Mode::Strict).has_value()) {
        return std::nullopt;
    }
    if (windows_path.empty()) {
        return std::nullopt;
    }
    if (!IsSeparator(windows_path[0])) {
        return MapDriveAbsolute(windows_path);
    }
    // "\??\X:\..." (the object manager's name for a drive) and "\\?\X:\..." (Win32 long-path prefix).
    if (windows_path.size() >= 4 && IsSeparator(windows_path[3]) &&
        (windows_path.substr(1, 2) == "??" ||
         (IsSeparator(windows_path[1]) && windows_path.substr(2, 1) == "?"))) {
        return MapDriveAbsolute(windows_path.substr(4));
    }
    if (windows_path.size() >= 2 && IsSeparator(windows_path[1])) {
        return std::nullopt;  // "\\.\device", "\\server\share" and other namespaces
    }
    constexpr std::string_view kSystemRoot = "\\SystemRoot";
    if (StartsWithNoCase(windows_path, kSystemRoot) &&
        (windows_path.size() == kSystemRoot.size() || IsSeparator(windows_path[kSystemRoot.size()]))) {
        std::filesystem::path out = VyrRoot() / "C" / "Windows";
        if (!AppendComponents(out, windows_path.substr(kSystemRoot.size()))) {
            return std::nullopt;
        }
        return out;
    }
    constexpr std::string_view kDevice = "\\Device";
    if (StartsWithNoCase(windows_path, kDevice) &&
        (windows_path.size() == kDevice.size() || IsSeparator(windows_path[kDevice.size()]))) {
        return std::nullopt;
    }
    std::filesystem::path out = VyrRoot() / "C";
    if (!AppendComponents(out, windows_path)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::filesystem::path> MapWindowsPath(std::u16string_view windows_path) {
    const auto narrow = Utf16ToUtf8(windows_path, Utf16Mode::Strict);
    if (!narrow) {
        return std::nullopt;
    }
    return MapWindowsPath(*narrow);
}

}  // namespace vyr::platform
