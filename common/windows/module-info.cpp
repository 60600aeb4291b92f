/*
 * Finds the running program's path through /proc and builds a version resource for it from the
 * version text fixed at build time. WinFileInfo first checks that the requested path is the
 * program's own and fills the buffer, then decodes the two version halves from it, so the two
 * steps must keep that order.
 */
#include "common/windows/module-info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "platform/win-error.h"

namespace vyr::sys {
namespace {

// The running program's path as the system gives it; empty with errno set on failure.
std::string ReadExecutablePath() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without an error and adds no terminator. A result that fills all
    // 4096 bytes may be cut, so it counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
        if (length > 0) {
            // The call itself succeeded and set no errno, yet callers build their error from it.
            errno = ENAMETOOLONG;
        }
        return {};
    }
    path.resize(static_cast<size_t>(length));
    return path;
}

platform::Win32Error LastErrorFromErrno() {
    return errno == ENOENT
               ? platform::ERROR_FILE_NOT_FOUND
               : (errno == EACCES ? platform::ERROR_ACCESS_DENIED : platform::ERROR_GEN_FAILURE);
}

// The fixed part of the running program's version resource: the file version as two 32-bit halves,
// major.minor in the high one and patch.0 in the low one.
std::vector<uint8_t> OwnVersionResource() {
    uint32_t parts[3] = {0, 0, 0};
    const char* text = GetBuildInfo().version;
    // "1.2.3" gives 1, 2 and 3, so high is 0x00010002 and low is 0x00030000. A part that is absent
    // reads as 0, as in "1.2", because parsing stays at the end of the text.
    for (uint32_t& part : parts) {
        char* end = nullptr;
        // Each part gets 16 bits, so 65537 would become 1.
        part = static_cast<uint32_t>(std::strtoul(text, &end, 10)) & 0xFFFFu;
        text = *end == '.' ? end + 1 : end;
    }
    const uint32_t high = parts[0] << 16 | parts[1];
    const uint32_t low = parts[2] << 16;
    std::vector<uint8_t> resource(8);
    std::memcpy(resource.data(), &high, 4);
    std::memcpy(resource.data() + 4, &low, 4);
    return resource;
}

}  // namespace

// Unlike the wide version, this one logs a failure and returns a placeholder, so callers must not
// take the result for a path without checking.
std::string getExecutablePath() {
    try {
        std::string path = ReadExecutablePath();
        if (path.empty()) {
            VYR_THROW_WIN32(LastErrorFromErrno(), "Failed to retrieve current executable path");
        }
        return path;
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "[GetExecutableModulePath] %s", e.what());
        return "N/A";
    }
}

std::u16string getExecutablePathW() {
    const std::string path = ReadExecutablePath();
    if (path.empty()) {
        VYR_THROW_WIN32(LastErrorFromErrno(), "Failed to retrieve current executable path");
    }
    return ToUtf16(path);
}

WinFileInfo::WinFileInfo(const std::u16string& path) {
    InitVersionInfoBuf(path);
    InitVersionInfo(path);
}

void WinFileInfo::InitVersionInfoBuf(const std::u16string& path) {
    const std::string own = ReadExecutablePath();
    // The paths are compared as text: a relative path or a link to the same program does not
    // match.
    if (own.empty() || ToUtf8Lenient(path) != own) {
        VYR_THROW_WIN32(platform::ERROR_RESOURCE_TYPE_NOT_FOUND,
                        "Failed to get file version info size for '" + ToUtf8Lenient(path) + "'");
    }
    mVersionInfo = OwnVersionResource();
}

void WinFileInfo::InitVersionInfo(const std::u16string& path) {
    if (mVersionInfo.size() < 8) {
        VYR_THROW_WIN32(platform::ERROR_RESOURCE_TYPE_NOT_FOUND,
                        "Failed to retrieve file version info for '" + ToUtf8Lenient(path) + "'");
    }
    // Both halves were stored in the machine's own byte order, so a plain copy restores them.
    std::memcpy(&mFileVersionHigh, mVersionInfo.data(), 4);
    std::memcpy(&mFileVersionLow, mVersionInfo.data() + 4, 4);
    // The program's resource has no comments in either language block.
    mComments.clear();
}

}  // namespace vyr::sys
