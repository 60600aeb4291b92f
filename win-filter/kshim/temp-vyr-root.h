#pragma once
// For tests: VYR_ROOT pointed at a fresh directory for the life of the object; the previous value is
// restored and the directory removed on destruction.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp-dir-test-util.h"

namespace kshim {

class TempVyrRoot {
public:
    TempVyrRoot() {
        const char* previous = std::getenv("VYR_ROOT");
        had_previous_ = previous != nullptr;
        previous_ = had_previous_ ? previous : "";
        setenv("VYR_ROOT", directory_.Path().c_str(), 1);
    }
    ~TempVyrRoot() {
        if (had_previous_) {
            setenv("VYR_ROOT", previous_.c_str(), 1);
        } else {
            unsetenv("VYR_ROOT");
        }
    }
    TempVyrRoot(const TempVyrRoot&) = delete;
    TempVyrRoot& operator=(const TempVyrRoot&) = delete;

    const std::filesystem::path& Path() const { return directory_.Path(); }

private:
    vyr::platform::TempDir directory_;
    std::string previous_;
    bool had_previous_ = false;
};

}  // namespace kshim
