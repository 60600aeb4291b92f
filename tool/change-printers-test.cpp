/*
 * Compares the JSON text built for network and storage changes with exact expected lines, so a
 * change in key names, key order or omitted members shows up as a failure. Network entries take
 * their data from a fake set of monitor calls, while the storage cases are plain device and event
 * values. Both tables also pass enum values made by casts, to pin the "unknown" fallback. The
 * functions that write to standard output are not called here.
 */
#include "tool/change-printers.h"

#include <gtest/gtest.h>

#include "common/exception.h"
#include "platform/ip-interface-notify.h"
#include "threading/test-log-capture.h"
#include "win-guest/dev/fake-device-monitor-calls.h"

namespace vyr::tool {
namespace {

using win_guest::NetworkChangeMonitor;
using win_guest::NetworkInterfaceEntry;
using win_guest::StorageChangeMonitor;

TEST(ChangePrintersTest, NetworkLinesHoldWhatCouldBeRead) {
    vyr::testing::ClearLog();  // a look-up that fails is logged
    win_guest::testing::FakeDeviceMonitorCalls fake;
    // The first number comes back as ifType in the expected lines, 6 here and 24 below.
    const platform::NetLuid known = platform::MakeNetLuid(6, 3);
    const platform::NetLuid unnamed = platform::MakeNetLuid(24, 1);
    // Only this LUID is entered, so look-ups for the other one fail; its line still has ifType 24
    // and loses just the name and the index.
    fake.interfaces[known] = {5, u"vyrtl0"};
    const auto calls = fake.Calls();
    const struct {
        std::optional<NetworkInterfaceEntry> entry;
        NetworkChangeMonitor::Event event;
        const char* line;
    } cases[] = {
        {NetworkInterfaceEntry(calls, known), NetworkChangeMonitor::Event::Add,
         R"({"event":"add","ifIndex":5,"ifType":6,"name":"vyrtl0"})"},
        {NetworkInterfaceEntry(calls, unnamed), NetworkChangeMonitor::Event::Change,
         R"({"event":"change","ifType":24})"},
        {std::nullopt, NetworkChangeMonitor::Event::Remove, R"({"event":"remove"})"},
        {std::nullopt, static_cast<NetworkChangeMonitor::Event>(7), R"({"event":"unknown"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkChangeJson(c.entry, c.event).dump(), c.line);
    }
}

TEST(ChangePrintersTest, StorageLinesNameTheDeviceAndAChangesEvent) {
    using Kind = StorageChangeMonitor::DeviceKind;
    using Type = StorageChangeMonitor::Event::Type;
    // The Add case carries this GUID as well, to show that only a Change event prints one.
    const Guid mount = win_guest::CustomEventGuid("IO_VOLUME_MOUNT");
    const Guid other = Guid::Parse("01234567-89ab-cdef-0123-456789abcdef");
    const std::u16string volume = uR"(\\?\Volume{0B0B0B0B-1111-2222-3333-444444444444})";
    const struct {
        StorageChangeMonitor::Device device;
        StorageChangeMonitor::Event event;
        // An owned string, since the third case builds its line at run time from the GUID's text.
        std::string line;
    } cases[] = {
        {{Kind::Volume, volume}, {Type::Add, mount},
         R"({"device":"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}","deviceKind":"volume","event":"add"})"},
        {{Kind::Disk, uR"(\\.\PhysicalDrive3)"}, {Type::Remove, {}},
         R"({"device":"\\\\.\\PhysicalDrive3","deviceKind":"disk","event":"remove"})"},
        {{Kind::Volume, volume}, {Type::Change, mount},
         R"({"device":"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}","deviceKind":"volume","event":"change",)"
         R"("friendlyName":"IO_VOLUME_MOUNT","guid":")" + mount.ToString() + R"("})"},
        {{Kind::Volume, volume}, {Type::Change, other},
         R"({"device":"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}","deviceKind":"volume","event":"change",)"
         R"("guid":"01234567-89ab-cdef-0123-456789abcdef"})"},
        {{static_cast<Kind>(9), u"x"}, {static_cast<Type>(9), other},
         R"({"device":"x","deviceKind":"unknown","event":"unknown"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StorageChangeJson(c.device, c.event).dump(), c.line);
    }
}

TEST(ChangePrintersTest, ADevicePathThatIsNoUtf16Fails) {
    // 0xD800 opens a surrogate pair and the x after it cannot close one, so the path has no valid
    // UTF-8 form.
    const std::u16string broken{u'\\', static_cast<char16_t>(0xD800), u'x'};
    EXPECT_THROW(StorageChangeJson({StorageChangeMonitor::DeviceKind::Volume, broken},
                                   {StorageChangeMonitor::Event::Type::Add, {}}),
                 RuntimeException);
}

}  // namespace
}  // namespace vyr::tool
