#pragma once
// The running executable's path and the version resource of a file. On this platform the only file
// with a version resource is the running program itself: its version is the project's version,
// fixed when the program is built, and it carries no comments. Any other file has none.
// Thread-safe.
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::sys {

// The narrow path; "N/A" (with an ERROR record "[GetExecutableModulePath] %s") when it cannot be
// had.
std::string getExecutablePath();
// The wide path. Failure: WinException "Failed to retrieve current executable path".
std::u16string getExecutablePathW();

class WinFileInfo {
public:
    // Reads the file's version resource. Failures: WinException "Failed to get file version info
    // size for
    // '<path>'" or "Failed to retrieve file version info for '<path>'".
    explicit WinFileInfo(const std::u16string& path);

    uint32_t FileVersionHigh() const { return mFileVersionHigh; }
    uint32_t FileVersionLow() const { return mFileVersionLow; }
    // Empty when the resource has no comments.
    const std::u16string& Comments() const { return mComments; }

private:
    void InitVersionInfoBuf(const std::u16string& path);
    void InitVersionInfo(const std::u16string& path);

    std::vector<uint8_t> mVersionInfo;
    uint32_t mFileVersionHigh = 0;
    uint32_t mFileVersionLow = 0;
    std::u16string mComments;
};

// The build information line's parts, captured when the program is built.
struct BuildInfo {
    const char* branch;
    const char* commit;
    const char* version;
    bool dirty;
};
const BuildInfo& GetBuildInfo();

}  // namespace vyr::sys
