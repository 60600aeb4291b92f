/*
 * Decides by its text whether a path is a Windows one, maps it if so and returns it unchanged if
 * not; a failed mapping becomes an invalid argument error instead of an exception.
 */
#include "common/fs/native-path.h"

#include <boost/system/errc.hpp>
#include <cctype>

#include "common/logging/file-status.h"
#include "platform/path-map.h"

namespace vyr::fs {
namespace {

bool IsWindowsPath(const std::string& text) {
    if (text.find('\\') != std::string::npos) {
        return true;
    }
    // Catches a drive path written with forward slashes, such as C:/data. The cast is needed
    // because isalpha is undefined for negative char values.
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
           text[1] == ':';
}

}  // namespace

boost::filesystem::path ToNativePath(const boost::filesystem::path& path,
                                     boost::system::error_code& error) {
    error.clear();
    const std::string& text = path.native();
    if (!IsWindowsPath(text)) {
        return path;
    }
    std::optional<std::filesystem::path> mapped = platform::MapWindowsPath(text);
    if (!mapped) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return {};
    }
    return boost::filesystem::path(mapped->native());
}

std::string QuotePath(const boost::filesystem::path& path) {
    return vyr::QuotePath(std::filesystem::path(path.native()));
}

}  // namespace vyr::fs
