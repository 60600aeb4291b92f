// Every test of the driver runs with the kernel log library initialised to print to the debugger,
// as the driver does from its entry on; tests of the library itself re-initialise it as they need.
#include <gtest/gtest.h>

#include <string>

#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/log/log-test-support.h"

namespace kll_testing {

// Tags are padded with spaces to four characters. The array size of 8 is repeated as
// ComponentCount in InitialiseDebuggerOnly, so a tag added here needs both numbers changed.
const char* const kDriverComponents[8] = {"    ", "VOL ", "SNAP", "CTRL",
                                          "OCD ", "DRV ", "DEV ", "QUE "};
const WCHAR kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KelvoVyrFilter";

// Mask holds one bit per setting, and a field counts as given when its bit is set, so a newly
// filled field needs its bit too. The two strings are static because the returned record only
// points at them. FileSize is 10 MiB and DumpSize 256 KiB.
LogConfigRecord DriverDefaults() {
    static const WCHAR kDirectory[] = u"\\??\\C:\\ProgramData\\Kelvo\\Backup";
    static const WCHAR kTemplate[] = u"KelvoVyrFilter";
    LogConfigRecord record{};
    record.Mask = (1u << LogSettingControl) | (1u << LogSettingLevel) | (1u << LogSettingFileSize) |
                  (1u << LogSettingDirectory) | (1u << LogSettingTemplate) |
                  (1u << LogSettingDumpSize);
    record.Control = 7;
    record.Level = 3;
    record.FileSize = 10485760;
    record.DumpSize = 262144;
    record.Directory = RTL_CONSTANT_STRING(kDirectory);
    record.Template = RTL_CONSTANT_STRING(kTemplate);
    return record;
}

// Creates the key level by level, because ZwCreateKey makes only the last component of a name. The
// caller closes the returned handle; null means that some level failed.
HANDLE CreateKeyPath(const WCHAR* path) {
    const std::u16string full = path;
    const size_t machine = std::u16string(u"\\Registry\\Machine").size();
    HANDLE key = nullptr;
    // The search starts behind the separator that follows "\Registry\Machine", so the first prefix
    // for kServicePath is "\Registry\Machine\System" and three deeper keys follow. When no
    // separator is left, end is npos and substr yields the whole path.
    for (size_t end = full.find(u'\\', machine + 1);; end = full.find(u'\\', end + 1)) {
        std::u16string prefix = full.substr(0, end);
        UNICODE_STRING name{static_cast<USHORT>(prefix.size() * 2),
                            static_cast<USHORT>(prefix.size() * 2), prefix.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        // The names are absolute, so the parent handle is not needed for the next level and is
        // closed first. A failure below therefore leaves no handle open.
        if (key != nullptr) {
            ZwClose(key);
        }
        ULONG disposition = 0;
        if (!NT_SUCCESS(
                ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition))) {
            return nullptr;
        }
        if (end == std::u16string::npos) {
            return key;
        }
    }
}

void InitialiseDebuggerOnly() {
    ZwClose(CreateKeyPath(kServicePath));
    // Static, like driver below, so that the pointers handed to the library stay valid after this
    // function returns.
    static UNICODE_STRING path;
    RtlInitUnicodeString(&path, kServicePath);
    static int driver = 0;
    KdDebuggerEnabled = TRUE;
    LogInitParameters parameters{};
    parameters.RegistryPath = &path;
    parameters.DriverObject = &driver;
    parameters.ComponentCount = 8;
    parameters.Components = kDriverComponents;
    parameters.Defaults.Mask = (1u << LogSettingControl) | (1u << LogSettingLevel);
    parameters.Defaults.Control = LOG_CONTROL_DEBUGGER;
    parameters.Defaults.Level = kLogDetl;
    logInitialize(&parameters);
}

namespace {

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InitialiseDebuggerOnly(); }
    void TearDown() override { logDestroy(); }
};

// Registration runs during static initialisation, ahead of RUN_ALL_TESTS, which calls SetUp once
// before the first test and TearDown after the last. GoogleTest owns the object and deletes it.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace
}  // namespace kll_testing
