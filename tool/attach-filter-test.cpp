/*
 * Tests the filter attachment without touching real devices or a registry. FakeInstaller holds two
 * devices and hands out, through Calls, functions that read and change them; a test prepares a
 * device, runs AttachOrDetachFilter and then checks results such as the stored bytes, the stop and
 * start requests or the captured log. The enumeration functions are the platform's own, working on
 * a list that the fake fills. Separate tests cover the parsing of levels, the quoting of paths and
 * the walk over multi-string buffers.
 */
#include "tool/attach-filter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/windows/device-setup/win-dev-info-set.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-multi-string-view.h"
#include "platform/registry.h"
#include "threading/test-log-capture.h"

namespace vyr::tool {
namespace {

using platform::Win32Error;

// Two volume interfaces with their unique ids, their filter lists and what was done to them.
class FakeInstaller {
public:
    struct Device {
        std::u16string path;
        std::vector<std::uint8_t> id;
        std::map<std::uint32_t, std::vector<std::uint8_t>> lists;  // property -> stored bytes
        std::uint32_t listType = platform::REG_MULTI_SZ;
        std::vector<std::uint32_t> stateChanges;
        bool needReboot = false;
    };

    // `volume-A` and `volume-B` in Calls answer with the same ids as these two paths, which is
    // what lets a name be matched to an interface.
    FakeInstaller() {
        devices.push_back({uR"(\\?\Volume{A})", {1, 2, 3}, {}, platform::REG_MULTI_SZ, {}, false});
        devices.push_back({uR"(\\?\Volume{B})", {4, 5, 6}, {}, platform::REG_MULTI_SZ, {}, false});
    }

    // Builds the stored form: each character low byte first, a zero character after each entry and
    // one more at the end. {u"A"} becomes 41 00 00 00 00 00, six bytes; an empty entry adds just
    // its two zero bytes.
    static std::vector<std::uint8_t> MultiString(std::initializer_list<std::u16string> entries) {
        std::vector<std::uint8_t> bytes;
        for (const std::u16string& entry : entries) {
            for (char16_t c : entry) {
                bytes.push_back(static_cast<std::uint8_t>(c));
                bytes.push_back(static_cast<std::uint8_t>(c >> 8));
            }
            bytes.insert(bytes.end(), {0, 0});
        }
        bytes.insert(bytes.end(), {0, 0});
        return bytes;
    }

    Device& ByPath(const std::u16string& path) {
        for (Device& device : devices) {
            if (device.path == path) {
                return device;
            }
        }
        throw std::out_of_range("no such device");
    }

    // The functions keep `this` and read the fields when called, so the fake must outlive the
    // result.
    AttachFilterCalls Calls() {
        AttachFilterCalls calls;
        calls.queryUniqueId = [this](std::u16string_view path) {
            // The volumes as the user names them.
            if (path == u"volume-A") {
                return std::vector<std::uint8_t>{1, 2, 3};
            }
            if (path == u"volume-B") {
                return std::vector<std::uint8_t>{4, 5, 6};
            }
            for (const Device& device : devices) {
                if (device.path == path) {
                    if (device.id.empty()) {
                        VYR_THROW("no id");
                    }
                    return device.id;
                }
            }
            VYR_THROW("Failed to retrieve ID for volume");
        };
        auto setup = std::make_shared<SetupApiCalls>();
        setup->getClassDevs = [this](const Guid&, uint32_t, platform::DeviceInfoList& out) {
            // Entries follow the order of `devices` and carry their paths, so a later lookup by
            // devInst leads back to the right device.
            out.entries.clear();
            for (const Device& device : devices) {
                out.entries.push_back({device.path, false, {}});
            }
            return platform::ERROR_SUCCESS;
        };
        setup->destroyList = [](platform::DeviceInfoList&) { return platform::ERROR_SUCCESS; };
        setup->enumInterfaces = platform::EnumDeviceInterfaces;
        setup->interfaceDetail = platform::GetDeviceInterfaceDetail;
        setup->enumDeviceInfo = platform::EnumDeviceInfo;
        setup->registryProperty = platform::GetDeviceRegistryProperty;
        calls.setupApi = setup;
        // devInst counts from 1, so entry 0 belongs to devInst 1. The explicit `Device&` matters:
        // a deduced return type would give a copy, and changes would be lost with it.
        const auto device = [this](const platform::DeviceInfoList& list, const platform::DevInfoData& data) -> Device& {
            return ByPath(list.entries.at(data.devInst - 1).path);
        };
        calls.getFilterList = [this, device](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                             std::uint32_t property, std::uint32_t& type,
                                             std::span<std::uint8_t> buffer, std::uint32_t& required) -> Win32Error {
            if (readError != platform::ERROR_SUCCESS) {
                return readError;
            }
            Device& d = device(list, data);
            const auto found = d.lists.find(property);
            if (found == d.lists.end()) {
                // The answer for a property with no value; AttachOrDetachFilter takes it as an
                // empty list, not as a failure.
                return platform::ERROR_INVALID_DATA;
            }
            type = d.listType;
            required = static_cast<std::uint32_t>(found->second.size());
            if (buffer.size() < found->second.size()) {
                return platform::ERROR_INSUFFICIENT_BUFFER;
            }
            std::copy(found->second.begin(), found->second.end(), buffer.begin());
            return platform::ERROR_SUCCESS;
        };
        calls.setFilterList = [this, device](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                             std::uint32_t property, std::span<const std::uint8_t> bytes) {
            ++writes;
            device(list, data).lists[property].assign(bytes.begin(), bytes.end());
            return platform::ERROR_SUCCESS;
        };
        calls.changeState = [this, device](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                           std::uint32_t stateChange) {
            // Recorded before the result is chosen, so a refused stop still appears in
            // stateChanges.
            device(list, data).stateChanges.push_back(stateChange);
            return stateChange == platform::DICS_STOP ? stopError : platform::ERROR_SUCCESS;
        };
        calls.installFlags = [device](const platform::DeviceInfoList& list, const platform::DevInfoData& data,
                                      std::uint32_t& flags) {
            // Another bit is set in both cases, so the code under test must look at DI_NEEDREBOOT
            // alone: treating any nonzero value as a reboot would fail the plain cases.
            flags = device(list, data).needReboot ? platform::DI_NEEDREBOOT | 0x4 : 0x4;
            return platform::ERROR_SUCCESS;
        };
        return calls;
    }

    std::vector<Device> devices;
    Win32Error readError = platform::ERROR_SUCCESS;
    Win32Error stopError = platform::ERROR_SUCCESS;
    int writes = 0;
};

class AttachFilterTest : public ::testing::Test {
protected:
    // The log is shared by the whole process; without the clearing, the exact line counts below
    // could include lines of earlier tests. The call also installs the capture before the code
    // under test asks for its logger.
    void SetUp() override { vyr::testing::ClearLog(); }
    const std::vector<std::uint32_t> kRestart{platform::DICS_STOP, platform::DICS_START};
    FakeInstaller fake;
};

TEST_F(AttachFilterTest, TheNameBecomesTheLastEntryOfTheListAndTheDeviceRestarts) {
    using Bytes = std::vector<std::uint8_t>;
    // In each case the other entries keep their order, matches in any case drop out and the name
    // goes last in the caller's spelling. For "twice, other case" the walk skips entries 0 and 2,
    // keeps B and C, then adds KelvoVyrFilter. A missing list is treated as an empty one, and an
    // empty entry vanishes.
    const struct {
        const char* label;
        std::optional<Bytes> before;
        Bytes after;
    } cases[] = {
        {"no list", std::nullopt, FakeInstaller::MultiString({u"KelvoVyrFilter"})},
        {"two others", FakeInstaller::MultiString({u"A", u"B"}), FakeInstaller::MultiString({u"A", u"B", u"KelvoVyrFilter"})},
        {"first of two", FakeInstaller::MultiString({u"KelvoVyrFilter", u"B"}),
         FakeInstaller::MultiString({u"B", u"KelvoVyrFilter"})},
        {"twice, other case", FakeInstaller::MultiString({u"kelvovyrfilter", u"B", u"KELVOVYRFILTER", u"C"}),
         FakeInstaller::MultiString({u"B", u"C", u"KelvoVyrFilter"})},
        {"an empty entry", FakeInstaller::MultiString({u"A", u"", u"B"}),
         FakeInstaller::MultiString({u"A", u"B", u"KelvoVyrFilter"})},
    };
    for (const auto& c : cases) {
        FakeInstaller installer;
        if (c.before) {
            installer.devices[1].lists[platform::SPDRP_UPPERFILTERS] = *c.before;
        }
        AttachOrDetachFilter(u"volume-B", u"KelvoVyrFilter", AttachFilterLevel::Upper, installer.Calls());
        EXPECT_EQ(installer.devices[1].lists[platform::SPDRP_UPPERFILTERS], c.after) << c.label;
        EXPECT_EQ(installer.devices[1].stateChanges, kRestart) << c.label;
        EXPECT_EQ(installer.devices[1].lists.count(platform::SPDRP_LOWERFILTERS), 0u) << c.label;
        EXPECT_TRUE(installer.devices[0].lists.empty() && installer.devices[0].stateChanges.empty()) << c.label;
    }
    // One line from each of the five cases, since the log is cleared only before the test.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[AttachFilter] Finished: upper filter KelvoVyrFilter, volume: "
                                               "\"volume-B\".")
                  .size(),
              5u);
}

TEST_F(AttachFilterTest, ALastEntryInAnyCaseIsAttachedAlready) {
    // The match is entry 1 of 2 and one other entry is kept, so the list already has its wanted
    // form. The stored spelling stays, and with no write there is no restart either.
    fake.devices[0].lists[platform::SPDRP_LOWERFILTERS] = FakeInstaller::MultiString({u"B", u"kelvoVYRfilter"});
    const auto before = fake.devices[0].lists;
    AttachOrDetachFilter(u"volume-A", u"KelvoVyrFilter", AttachFilterLevel::Lower, fake.Calls());
    EXPECT_EQ(fake.devices[0].lists, before);
    EXPECT_EQ(fake.writes, 0);
    EXPECT_TRUE(fake.devices[0].stateChanges.empty());
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[AttachFilter] Filter KelvoVyrFilter is already attached to "
                                               "\"volume-A\".")
                  .size(),
              1u);
}

TEST_F(AttachFilterTest, TheVolumeIsFoundByItsUniqueIdWhateverTheOrder) {
    fake.devices[0].id.clear();  // its id cannot be read: logged, and the walk goes on
    AttachOrDetachFilter(u"volume-B", u"Other", AttachFilterLevel::Lower, fake.Calls());
    EXPECT_EQ(fake.devices[1].lists[platform::SPDRP_LOWERFILTERS], FakeInstaller::MultiString({u"Other"}));
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "Couldn't query device id").size(), 1u);

    FakeInstaller none;
    // The query for the name still answers {4, 5, 6} without the device, so the failure comes from
    // a walk that ends with no match.
    none.devices.pop_back();
    try {
        AttachOrDetachFilter(u"volume-B", u"KelvoVyrFilter", AttachFilterLevel::Upper, none.Calls());
        FAIL() << "a volume without an interface was attached";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Failed to retrieve information about volume \"volume-B\"");
    }
    EXPECT_EQ(none.writes, 0);
}

TEST_F(AttachFilterTest, ARestartThatNeedsARebootFailsAfterTheListIsWritten) {
    fake.devices[1].needReboot = true;
    try {
        AttachOrDetachFilter(u"volume-B", u"KelvoVyrFilter", AttachFilterLevel::Upper, fake.Calls());
        FAIL() << "no reboot reported";
    } catch (const WinException& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), 0x80070BC2u);
        EXPECT_EQ(std::string(e.what()).rfind("Reboot is required.", 0), 0u) << e.what();
    }
    // The failure is reported last: the new list is stored and both the stop and the start have
    // been sent by then, and nothing is rolled back.
    EXPECT_EQ(fake.devices[1].lists[platform::SPDRP_UPPERFILTERS], FakeInstaller::MultiString({u"KelvoVyrFilter"}));
    EXPECT_EQ(fake.devices[1].stateChanges, kRestart);
}

TEST_F(AttachFilterTest, FailuresOfTheListAndTheRestartAreNamed) {
    // Returns the text of the failure, or a fixed text when none came, so that a missing failure
    // shows up in the comparison.
    const auto message = [](const std::function<void()>& attach) -> std::string {
        try {
            attach();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    };
    FakeInstaller wrongType;
    wrongType.devices[1].lists[platform::SPDRP_UPPERFILTERS] = FakeInstaller::MultiString({u"A"});
    // REG_SZ where a REG_MULTI_SZ is needed; its number is 1, as the message shows.
    wrongType.devices[1].listType = platform::REG_SZ;
    EXPECT_EQ(message([&] { AttachOrDetachFilter(u"volume-B", u"F", AttachFilterLevel::Upper, wrongType.Calls()); }),
              "Invalid registry value type: 1");

    FakeInstaller tooLong;
    // Two bytes more than the 4096-byte read buffer. The read fails and nothing is written, so a
    // long list is not replaced by a shortened one.
    tooLong.devices[1].lists[platform::SPDRP_UPPERFILTERS] = std::vector<std::uint8_t>(4098, 0x41);
    EXPECT_EQ(message([&] { AttachOrDetachFilter(u"volume-B", u"F", AttachFilterLevel::Upper, tooLong.Calls()); })
                  .rfind("Failed to retrieve registry keys for volume.", 0),
              0u);
    EXPECT_EQ(tooLong.writes, 0);

    FakeInstaller stopFails;
    stopFails.stopError = platform::ERROR_ACCESS_DENIED;
    EXPECT_EQ(message([&] { AttachOrDetachFilter(u"volume-B", u"F", AttachFilterLevel::Upper, stopFails.Calls()); })
                  .rfind("Failed to stop filter driver for volume \"volume-B\"", 0),
              0u);
    // After a failed stop no start follows, although the list was already written.
    EXPECT_EQ(stopFails.devices[1].stateChanges, std::vector<std::uint32_t>{platform::DICS_STOP});
}

TEST(AttachFilterLevelTest, LevelsAreReadInAnyCase) {
    EXPECT_EQ(ParseAttachFilterLevel("lower"), AttachFilterLevel::Lower);
    EXPECT_EQ(ParseAttachFilterLevel("UPPER"), AttachFilterLevel::Upper);
    EXPECT_EQ(ParseAttachFilterLevel("uPpEr"), AttachFilterLevel::Upper);
    // A prefix and a word with one letter too many are refused, so the whole text has to match.
    for (const char* text : {"middle", "upperr", "", "low"}) {
        try {
            ParseAttachFilterLevel(text);
            FAIL() << text;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid filter level value: ") + text);
        }
    }
    // `&` goes before an inner quote and before another `&`; backslashes stay as they are.
    EXPECT_EQ(QuotedPath(uR"(\\?\Volume{A}\a"b&c)"), R"("\\?\Volume{A}\a&"b&&c")");
}

TEST(MultiStringViewTest, EntriesAreWalkedInOrderWithinTheBuffer) {
    const auto walk = [](std::u16string_view buffer) {
        std::vector<std::u16string> entries;
        for (const std::u16string_view entry : WinMultiStringView<char16_t>(buffer.data(), buffer.size())) {
            entries.emplace_back(entry);
        }
        return entries;
    };
    using List = std::vector<std::u16string>;
    // The last character of the buffer is not read as part of an entry: here 6 characters leave A,
    // 0, B, C, 0 to walk.
    EXPECT_EQ(walk(std::u16string_view(u"A\0BC\0\0", 6)), (List{u"A", u"BC"}));
    EXPECT_EQ(walk(std::u16string_view(u"\0", 1)), List{});
    EXPECT_EQ(walk(std::u16string_view(u"A\0B", 3)), (List{u"A"}));        // the last character is the terminator's place
    EXPECT_EQ(walk(std::u16string_view(u"AB\0C\0", 5)), (List{u"AB", u"C"}));
    // A buffer of length 0 lacks even that last place, so the view refuses it.
    EXPECT_THROW(WinMultiStringView<char16_t>(u"", 0), RuntimeException);
}

}  // namespace
}  // namespace vyr::tool
