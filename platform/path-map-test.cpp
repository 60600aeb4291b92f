#include "platform/path-map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vyr::platform {
namespace {

// Sets VYR_ROOT for one test and restores the previous value.
class ScopedRoot {
public:
    explicit ScopedRoot(const char* value) {
        if (const char* old = getenv("VYR_ROOT")) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv("VYR_ROOT", value, 1);
        } else {
            unsetenv("VYR_ROOT");
        }
    }
    ~ScopedRoot() {
        if (old_) {
            setenv("VYR_ROOT", old_->c_str(), 1);
        } else {
            unsetenv("VYR_ROOT");
        }
    }
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(PathMap, RootComesFromTheEnvironmentWithADefault) {
    {
        ScopedRoot root("/srv/vyr-test");
        EXPECT_EQ(VyrRoot(), "/srv/vyr-test");
    }
    {
        ScopedRoot root("");
        EXPECT_EQ(VyrRoot(), "/var/lib/vyr");
    }
    {
        ScopedRoot root(nullptr);
        EXPECT_EQ(VyrRoot(), "/var/lib/vyr");
    }
}

TEST(PathMap, MapsWindowsPathsUnderTheRoot) {
    ScopedRoot root("/r");
    const struct {
        const char* windows;
        const char* mapped;
    } cases[] = {
        {"C:\\ProgramData\\Vyr\\agent.cfg", "/r/C/ProgramData/Vyr/agent.cfg"},
        {"d:\\logs\\x.log", "/r/D/logs/x.log"},
        {"E:/mixed\\separators/x", "/r/E/mixed/separators/x"},
        {"C:\\", "/r/C"},
        {"C:", "/r/C"},
        {"C:\\a\\\\b\\.\\c\\", "/r/C/a/b/c"},
        {"\\ProgramData\\Vyr\\Logs", "/r/C/ProgramData/Vyr/Logs"},
        {"\\", "/r/C"},
        {"\\??\\C:\\Windows\\Temp\\f", "/r/C/Windows/Temp/f"},
        {"\\??\\z:\\dump", "/r/Z/dump"},
        {"\\\\?\\D:\\long\\path", "/r/D/long/path"},
        {"\\SystemRoot\\System32\\drivers", "/r/C/Windows/System32/drivers"},
        {"\\systemroot", "/r/C/Windows"},
        {"\\SystemRootX\\a", "/r/C/SystemRootX/a"},
        {"C:\\Program Files\\x.y z", "/r/C/Program Files/x.y z"},
        {"C:\\caf\xc3\xa9", "/r/C/caf\xc3\xa9"},
        {"C:\\a..b\\...\\c", "/r/C/a..b/.../c"},
    };
    for (const auto& c : cases) {
        const auto mapped = MapWindowsPath(std::string_view(c.windows));
        ASSERT_TRUE(mapped.has_value()) << c.windows;
        EXPECT_EQ(mapped->string(), c.mapped) << c.windows;
    }
}

TEST(PathMap, RefusesEscapesDevicesAndRelativePaths) {
    ScopedRoot root("/r");
    const std::string_view refused[] = {
        "",
        "relative\\path",
        "..\\x",
        "C:relative",
        "C:\\..\\etc\\passwd",
        "C:\\a\\..\\..\\b",
        "\\..\\x",
        "\\??\\C:\\a\\..",
        "\\SystemRoot\\..\\..\\x",
        "C:\\a/../../b",
        "\\\\.\\PhysicalDrive0",
        "\\\\.\\VyrFilterControl",
        "\\\\server\\share\\f",
        "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
        "\\??\\UNC\\server\\share",
        "\\Device\\HarddiskVolume1\\x",
        "\\device",
        "1:\\x",
        "C:\\file.txt:stream",
        "C:\\a\\b*",
        "C:\\a\\b?",
        "C:\\a\\<b>",
        "C:\\a\\b|c",
        "C:\\a\\b\"",
        "C:\\a\\b\x01",
        std::string_view("C:\\a\0b", 6),
        "C:\\bad\xff",
    };
    for (const auto path : refused) {
        EXPECT_FALSE(MapWindowsPath(path).has_value()) << path;
    }
}

TEST(PathMap, WideTextMapsLikeUtf8) {
    ScopedRoot root("/r");
    EXPECT_EQ(MapWindowsPath(std::u16string_view(u"C:\\caf\u00e9\\x")),
              std::filesystem::path("/r/C/caf\xc3\xa9/x"));
    EXPECT_FALSE(MapWindowsPath(std::u16string_view(u"C:\\..\\x")).has_value());
    const char16_t unpaired[] = {u'C', u':', u'\\', char16_t(0xD800), 0};
    EXPECT_FALSE(MapWindowsPath(std::u16string_view(unpaired)).has_value());
}

}  // namespace
}  // namespace vyr::platform
