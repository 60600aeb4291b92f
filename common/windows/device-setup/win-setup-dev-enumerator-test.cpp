/*
 * Checks the enumerator and its device set in two ways. Some tests run a real DeviceServer under a
 * temporary root, backed by a fake namespace that answers the list request, so the request crosses
 * the socket. Others copy the installer's call table and replace single calls to make one step
 * fail. Log output is captured per thread, so a test can check what was reported as well as what
 * was returned or thrown.
 */
#include "common/windows/device-setup/win-setup-dev-enumerator.h"

#include <gtest/gtest.h>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "platform/devio-server.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using namespace platform;
using test::Capture;
using test::FailureText;

// Written in upper case on purpose or not, it comes back in lower case in the messages the tests
// expect.
const Guid kDiskClass = Guid::Parse("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");

// A machine's device installer: the device-setup device lists `entries` for the disk class.
class SetupDevices : public IDeviceNamespace {
public:
    explicit SetupDevices(std::vector<DeviceInterfaceEntry> entries)
        : mEntries(std::move(entries)) {}
    NtStatus Open(std::u16string_view path, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        // Other paths are refused, so a test passes only if the client opens the device-setup
        // device.
        if (!IsDeviceSetupDevicePath(path)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        out = std::make_unique<File>(mEntries);
        return STATUS_SUCCESS;
    }

private:
    class File : public IDeviceFile {
    public:
        // Keeps a reference to the list owned by SetupDevices, so the namespace must outlive every
        // file it hands out.
        explicit File(const std::vector<DeviceInterfaceEntry>& entries) : mEntries(entries) {}
        DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t,
                            std::vector<UniqueFd>) override {
            DeviceReply reply;
            // The input must be a 16-byte GUID. Its first byte is the lowest one of 53F56307,
            // which is 0x07 in little-endian order, so a request for another class or in another
            // byte order is normally refused.
            if (code != kIoctlDeviceSetupList || input.size() != 16 || input[0] != 0x07) {
                reply.status = STATUS_INVALID_PARAMETER;
                return reply;
            }
            reply.data = EncodeDeviceInterfaceList(mEntries);
            reply.information = reply.data.size();
            return reply;
        }
        DeviceReply Read(uint64_t, uint32_t) override { return {}; }

    private:
        const std::vector<DeviceInterfaceEntry>& mEntries;
    };
    std::vector<DeviceInterfaceEntry> mEntries;
};

// Level-1 records of the stream logger front end, captured for the calling thread.
struct LogCapture {
    // The members are built in declaration order, backend before log, since log is given the
    // backend. Only then is log made the calling thread's front end.
    LogCapture()
        : backend(std::make_shared<MemoryLoggerBackend>()),
          log(std::make_shared<LoggerFrontendStaticConfig>(
                  3, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
              backend) {
        SetThreadLoggerFrontend(&log);
    }
    // The thread holds a plain pointer to log, so it is cleared before log is destroyed.
    ~LogCapture() { SetThreadLoggerFrontend(nullptr); }

    std::shared_ptr<MemoryLoggerBackend> backend;
    FormatLogger log;
};

class WinSetupDevEnumeratorTest : public ::testing::Test {
protected:
    // Tests that need a host call this before opening a set, because the list is fetched when the
    // set is created. The devices are made first, as the server is given a reference to them.
    void StartHost(std::vector<DeviceInterfaceEntry> entries) {
        mDevices = std::make_unique<SetupDevices>(std::move(entries));
        DeviceServer::Options options;  // the default socket under VYR_ROOT
        options.log = [](LogSeverity, std::string_view) {};
        mServer = std::make_unique<DeviceServer>(std::move(options), *mDevices);
        ASSERT_EQ(mServer->Start(), STATUS_SUCCESS);
    }

    // Members are destroyed in reverse order: the server goes first, then the devices it refers
    // to, and the temporary root last.
    TempVyrRoot mRoot;
    std::unique_ptr<SetupDevices> mDevices;
    std::unique_ptr<DeviceServer> mServer;
};

TEST_F(WinSetupDevEnumeratorTest, WalksEveryPresentDiskThenEnds) {
    // 600 characters take 1200 bytes in UTF-16, more than the 1024-byte name buffer.
    const std::u16string longName(600, u'n');
    StartHost({{u"\\\\.\\PhysicalDrive0", true, u"Fast Disk"},
               {u"\\\\.\\PhysicalDrive1", false, {}},
               {u"\\\\.\\PhysicalDrive2", true, longName}});
    LogCapture capture;
    WinSetupDevEnumerator devices(WinDevInfoSet::Create(kDiskClass, true));
    struct Seen {
        std::u16string path;
        std::u16string name;
    };
    std::vector<Seen> seen;
    while (auto path = devices.FindNextDevice()) {
        seen.push_back({*path, devices.GetDeviceFriendlyNameOr(u"(none)")});
        // The record was just added, so the size is the zero-based index plus one: devInst is
        // expected to be 1 for the first device.
        EXPECT_EQ(devices.GetDeviceInfo().devInst, seen.size());
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, u"\\\\.\\PhysicalDrive0");
    EXPECT_EQ(seen[0].name, u"Fast Disk");
    EXPECT_EQ(seen[1].path, u"\\\\.\\PhysicalDrive1");
    EXPECT_EQ(seen[1].name, u"(none)") << "no friendly name property";
    EXPECT_EQ(seen[2].name, u"(none)") << "a name that does not fit 1024 bytes";
    // The loop ended at index 3, and this call moves on to index 4, which must also report the
    // end.
    EXPECT_FALSE(devices.FindNextDevice()) << "the end stays the end";

    // One report per name that could not be read, each naming its device.
    const auto texts = capture.backend->Texts();
    // Devices 1 and 2 have no readable name; device 0 must not add a report.
    ASSERT_EQ(std::count(texts.begin(), texts.end(), "Failed to obtain device friendly name:"), 2);
    // A prefix match is enough here, because the text goes on after the device number.
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) {
                               return t.rfind(
                                          "#0 Failed to retrieve friendly name for device number 1",
                                          0) == 0;
                           }),
              texts.end());
    // The index is still 4 here, so there is no device to describe and the lookup throws instead
    // of using the last device found.
    EXPECT_THROW(devices.GetDeviceFriendlyName(), RuntimeException) << "past the end";
}

TEST_F(WinSetupDevEnumeratorTest, NoHostAndEmptyClassGiveNothing) {
    // With no server listening, opening still succeeds and yields an empty set; it does not throw.
    WinSetupDevEnumerator none(WinDevInfoSet::Create(kDiskClass, true));
    EXPECT_FALSE(none.FindNextDevice());
    StartHost({});
    // Passing false for the flag makes no difference to how the set is opened.
    WinSetupDevEnumerator empty(WinDevInfoSet::Create(kDiskClass, false));
    EXPECT_FALSE(empty.FindNextDevice());
}

// The installer's calls with one of them failing at device number 1.
std::shared_ptr<SetupApiCalls> FailingAt(const std::function<void(SetupApiCalls&)>& change) {
    // Works on a copy, since the table System() returns is shared by the whole process. The fixed
    // list of three devices makes a running host unnecessary.
    auto calls = std::make_shared<SetupApiCalls>(*SetupApiCalls::System());
    calls->getClassDevs = [](const Guid&, uint32_t, DeviceInfoList& out) {
        out.entries = {{u"\\\\.\\PhysicalDrive0", true, u"A"},
                       {u"\\\\.\\PhysicalDrive1", true, u"B"},
                       {u"\\\\.\\PhysicalDrive2", true, u"C"}};
        return ERROR_SUCCESS;
    };
    // Runs last, so a test can also replace the getClassDevs set above.
    change(*calls);
    return calls;
}

// Each case breaks one step of FindNextDevice for device 1 only. The outer message is the same in
// all of them; the inner one shows which step failed.
TEST_F(WinSetupDevEnumeratorTest, FailuresOtherThanTheEndAreReported) {
    struct Case {
        const char* what;
        std::function<void(SetupApiCalls&)> change;
        std::string outer;
        std::string inner;
    };
    const std::string outer =
        "Failed to retrieve information for device number 1 in device class "
        "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    const Case cases[] = {
        {"enumeration fails",
         [](SetupApiCalls& c) {
             c.enumInterfaces = [](const DeviceInfoList& l, uint32_t i) {
                 return i == 1 ? ERROR_NOT_ENOUGH_MEMORY : EnumDeviceInterfaces(l, i);
             };
         },
         outer, "Failed to enumerate device interfaces. Not enough memory"},
        {"size query succeeds",
         [](SetupApiCalls& c) {
             c.interfaceDetail = [](const DeviceInfoList& l, uint32_t i, std::span<uint8_t> d,
                                    uint32_t& r) {
                 // An empty buffer marks the size query, so the later read is left alone. Success
                 // is wrong here because an empty buffer cannot hold the details.
                 return i == 1 && d.empty() ? ERROR_SUCCESS : GetDeviceInterfaceDetail(l, i, d, r);
             };
         },
         outer, "Failed to retrieve required size for device interface details"},
        {"size under the structure",
         [](SetupApiCalls& c) {
             c.interfaceDetail = [](const DeviceInfoList& l, uint32_t i, std::span<uint8_t> d,
                                    uint32_t& r) {
                 const auto e = GetDeviceInterfaceDetail(l, i, d, r);
                 // The status stays the expected one and only the size is falsified, so the
                 // failure must come from the size check.
                 r = i == 1 ? 6 : r;
                 return e;
             };
         },
         outer, "Size of buffer is less than required"},
        {"detail query fails",
         [](SetupApiCalls& c) {
             c.interfaceDetail = [](const DeviceInfoList& l, uint32_t i, std::span<uint8_t> d,
                                    uint32_t& r) {
                 // The size query passes through; only the read into a real buffer fails.
                 return i == 1 && !d.empty() ? ERROR_GEN_FAILURE
                                             : GetDeviceInterfaceDetail(l, i, d, r);
             };
         },
         outer, "Failed to retrieve device interface details. A device attached"},
    };
    for (const Case& c : cases) {
        WinSetupDevEnumerator devices(WinDevInfoSet::Create(kDiskClass, true, FailingAt(c.change)));
        EXPECT_EQ(devices.FindNextDevice(), u"\\\\.\\PhysicalDrive0") << c.what;
        const auto failure = Capture([&] { devices.FindNextDevice(); });
        ASSERT_NE(failure, nullptr) << c.what;
        try {
            std::rethrow_exception(failure);
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()), c.outer) << c.what;
            // The inner text is compared by its beginning, since the system's error description
            // may continue. Rethrowing the nested exception lets FailureText read the cause.
            EXPECT_EQ(FailureText([&] { std::rethrow_if_nested(e); }).rfind(c.inner, 0), 0u)
                << c.what << ": " << FailureText([&] { std::rethrow_if_nested(e); });
        }
        // The failed call had already moved the index to 1, so the next one reaches device 2
        // rather than repeating the failure.
        EXPECT_EQ(devices.FindNextDevice(), u"\\\\.\\PhysicalDrive2")
            << c.what << ": index advanced";
    }
}

// Covers both ends of a set's life: a refused opening throws and must not call destroyList, while
// a failed release is only logged.
TEST_F(WinSetupDevEnumeratorTest, OpenAndCloseFailures) {
    auto refused = FailingAt([](SetupApiCalls& c) {
        c.getClassDevs = [](const Guid&, uint32_t, DeviceInfoList&) { return ERROR_ACCESS_DENIED; };
        c.destroyList = [](DeviceInfoList&) -> Win32Error {
            ADD_FAILURE() << "a set that was never opened is closed";
            return ERROR_SUCCESS;
        };
    });
    const auto opened = Capture([&] { WinDevInfoSet::Create(kDiskClass, true, refused); });
    ASSERT_NE(opened, nullptr);
    try {
        std::rethrow_exception(opened);
    } catch (const WinException& e) {
        EXPECT_EQ(e.Code(), HResultFromWin32(ERROR_ACCESS_DENIED));
        EXPECT_EQ(
            std::string(e.what()).rfind("Failed to open device information set. Devices class: "
                                        "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}. Access is denied",
                                        0),
            0u)
            << e.what();
    }

    // Installed after the refused opening, so the count below covers the release alone.
    LogCapture capture;
    {
        // The set is destroyed at the end of this block, which puts the release failure in the log
        // before it is read.
        auto set = WinDevInfoSet::Create(kDiskClass, true, FailingAt([](SetupApiCalls& c) {
                                             c.destroyList = [](DeviceInfoList&) {
                                                 return ERROR_INVALID_HANDLE;
                                             };
                                         }));
    }
    const auto texts = capture.backend->Texts();
    // One record for the heading and one for the cause.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Failed to close Device Info Set:");
    EXPECT_EQ(texts[1].rfind("#0 The handle is invalid", 0), 0u) << texts[1];
}

}  // namespace
}  // namespace vyr
