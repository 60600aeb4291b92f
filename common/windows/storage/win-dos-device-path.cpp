/*
 * Accepts a device path by its prefix and offers its last element and a quoted form for messages.
 */
#include "common/windows/storage/win-dos-device-path.h"

#include "common/exception.h"
#include "common/logging/file-status.h"
#include "common/utf16.h"

namespace vyr {

namespace {

constexpr std::u16string_view kDevice = u"\\Device";
constexpr std::u16string_view kGlobalRootDevice = u"\\\\?\\GLOBALROOT\\Device";

}  // namespace

WinDosDevicePath::WinDosDevicePath(std::u16string path) : mPath(std::move(path)) {
    // Views the member, because `path` has already been moved from.
    const std::u16string_view text = mPath;
    if (!text.starts_with(kDevice) && !text.starts_with(kGlobalRootDevice)) {
        VYR_THROW("Unexpected DOS device name: " + Quoted());
    }
}

std::u16string WinDosDevicePath::LastElement() const {
    const std::size_t slash = mPath.rfind(u'\\');
    // "\Device\HarddiskVolume3" gives "HarddiskVolume3"; a path ending in a backslash gives an
    // empty string.
    return slash == std::u16string::npos ? mPath : mPath.substr(slash + 1);
}

std::string WinDosDevicePath::Quoted() const {
    return QuotePath(ToUtf8Lenient(mPath));
}

}  // namespace vyr
