#pragma once
// For tests: a fresh directory removed with everything in it afterwards, and VYR_ROOT pointed at one.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vyr::platform {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// VYR_ROOT pointed at a fresh directory for the life of the object; the previous value is restored and the
// directory removed on destruction.
class TempVyrRoot {
public:
    TempVyrRoot() {
        const char* previous = ::getenv("VYR_ROOT");
        had_previous_ = previous != nullptr;
        previous_ = had_previous_ ? previous : "";
        ::setenv("VYR_ROOT", directory_.Path().c_str(), 1);
    }
    ~TempVyrRoot() {
        if (had_previous_) {
            ::setenv("VYR_ROOT", previous_.c_str(), 1);
        } else {
            ::unsetenv("VYR_ROOT");
        }
    }
    TempVyrRoot(const TempVyrRoot&) = delete;
    TempVyrRoot& operator=(const TempVyrRoot&) = delete;

    const std::filesystem::path& Path() const { return directory_.Path(); }

private:
    TempDir directory_;
    std::string previous_;
    bool had_previous_ = false;
};

}  // namespace vyr::platform
