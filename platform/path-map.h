#pragma once
// Translation of Windows file paths to paths under the one root directory that holds every persistent file.
// Windows paths keep their own text everywhere they are shown; they are translated only where a file is
// opened, and only by MapWindowsPath. Thread-safe: pure functions (VyrRoot reads the environment).
#include <filesystem>
#include <optional>
#include <string_view>

namespace vyr::platform {

// The root directory: $VYR_ROOT when set and not empty, else "/var/lib/vyr".
std::filesystem::path VyrRoot();

// Maps an absolute Windows file path to its place under VyrRoot():
//   "X:\a\b"            -> <root>/X/a/b (the drive letter, upper-cased, is a folder);
//   "\a\b"              -> <root>/C/a/b (root-relative paths are on the system drive C:);
//   "\??\X:\a", "\\?\X:\a" -> <root>/X/a;
//   "\SystemRoot\a"     -> <root>/C/Windows/a.
// Both '\' and '/' separate components; empty and "." components are dropped. Returns std::nullopt for a
// relative path ("a\b", "C:a"), a ".." component, a device or network path ("\\.\X", "\\server\share",
// "\Device\...", "\\?\Volume{...}"), a component holding ':' or a character Windows forbids in file names,
// and text that is not valid UTF-8.
std::optional<std::filesystem::path> MapWindowsPath(std::string_view windows_path);

// The same for Windows wide text.
std::optional<std::filesystem::path> MapWindowsPath(std::u16string_view windows_path);

}  // namespace vyr::platform
