#pragma once
// Test support: a temporary directory removed with everything in it when the test ends, VYR_ROOT pointed
// at a folder for a test, and a check of refused input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vyr::host::testing {

class TestDirectory {
public:
    TestDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-host-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TestDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Points VYR_ROOT at `root` while it lives; then puts back what was there before, or nothing.
class ScopedVyrRoot {
public:
    explicit ScopedVyrRoot(const std::filesystem::path& root) {
        if (const char* saved = std::getenv("VYR_ROOT")) {
            saved_ = saved;
        }
        ::setenv("VYR_ROOT", root.c_str(), 1);
    }
    ~ScopedVyrRoot() {
        if (saved_) {
            ::setenv("VYR_ROOT", saved_->c_str(), 1);
        } else {
            ::unsetenv("VYR_ROOT");
        }
    }
    ScopedVyrRoot(const ScopedVyrRoot&) = delete;
    ScopedVyrRoot& operator=(const ScopedVyrRoot&) = delete;

private:
    std::optional<std::string> saved_;
};

// Expects `action` to throw std::runtime_error whose text contains `message`; `name` labels the
// case.
inline void ExpectRuntimeError(const std::string& name, const std::string& message,
                               const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << name << ": accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
            << name << ": " << e.what();
    }
}

}  // namespace vyr::host::testing
