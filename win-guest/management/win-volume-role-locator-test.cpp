/*
 * Checks how volume extents on a hand-built set of disks are turned into starting roles, and how
 * the boot volume is found on a simulated machine. The role tests pass the boot location and
 * system partition straight to the locator, so they need no machine; the later tests let the code
 * look these up itself, once with a two-disk machine and otherwise under an empty temporary root.
 * Log capture is part of the checks, since a missing disk or partition shows up only as a log line
 * and an empty role set.
 */
#include "win-guest/management/win-volume-role-locator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-test-support.h"
#include "win-guest/management/two-disk-machine-test-support.h"

namespace vyr::win_guest {
namespace {

using namespace VyrGuestContracts;
// Offsets and lengths in the tables below are in MiB and become bytes through this factor, so 90
// MiB is 94371840, the number expected in a log line further down.
constexpr uint64_t kMiB = 1 << 20;

// Sets only the type, offset and length, which are all the locator reads from a GPT partition.
GuestGptPartition Gpt(const char* type, uint64_t offsetMiB, uint64_t lengthMiB) {
    GuestGptPartition p;
    p.type = Guid::Parse(type);
    p.offset = offsetMiB * kMiB;
    p.length = lengthMiB * kMiB;
    return p;
}

// The type is the same for each MBR partition because the locator never looks at it; the active
// flag and the position decide the role.
GuestMbrPartition Mbr(bool active, uint64_t offsetMiB, uint64_t lengthMiB) {
    GuestMbrPartition p;
    p.type = 7;
    p.bootable = active;
    p.offset = offsetMiB * kMiB;
    p.length = lengthMiB * kMiB;
    return p;
}

// Spelled out again rather than shared with the locator, so that a changed type there fails a test
// here. The last one, kBasic, matches none of the locator's types and therefore gives no role.
constexpr const char* kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
constexpr const char* kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// One disk for each layout the locator tells apart: GPT, MBR and RAW. The number 7 is left out,
// and a case below uses it as the missing disk.
std::vector<GuestDisk> Disks() {
    GuestDisk uefi;  // disk 0: the Windows disk
    uefi.diskNumber = 0;
    GuestGptDriveLayout gpt;
    // The partitions touch without gaps: 1 + 100 = 101, 101 + 16 = 117 and 117 + 1000 = 1117. An
    // extent that runs over the end of one partition therefore reaches into the next.
    gpt.partitions = {Gpt(kEsp, 1, 100), Gpt(kMsr, 101, 16), Gpt(kBasic, 117, 1000),
                      Gpt(kRecovery, 1117, 500)};
    uefi.driveLayout = gpt;
    GuestDisk bios;  // disk 1: an MBR disk with an active partition
    bios.diskNumber = 1;
    GuestMbrDriveLayout mbr;
    // Only the first entry is active. It covers 1 to 501 MiB, and the inactive one starts right
    // there.
    mbr.partitions = {Mbr(true, 1, 500), Mbr(false, 501, 500), GuestMbrPartition{}};
    bios.driveLayout = mbr;
    GuestDisk raw;
    raw.diskNumber = 2;
    raw.driveLayout = GuestRawDriveLayout{};
    return {uefi, bios, raw};
}

// Runs a table of single extents, then joins the roles of two extents, and at the end looks for
// the log lines that these calls must have left.
TEST(WinVolumeRoleLocator, RolesOfEachExtent) {
    vyr::test::ThreadLogCapture capture;
    const auto disks = Disks();
    const WinBootVolumeLocation uefiBoot{Guid::Parse("E0E0E0E0-0000-4000-8000-000000000003"), 0};
    // Same volume GUID, other disk: the GUID is only logged, while the disk number changes which
    // active MBR partition counts as the system partition.
    const WinBootVolumeLocation biosBoot{uefiBoot.identifier, 1};
    // The locator always gets this path as its system partition. A case decides with its own
    // device path whether the volume is that partition or another one.
    const WinDosDevicePath systemPartition(u"\\Device\\HarddiskVolume5");
    const WinDosDevicePath otherDevice(u"\\Device\\HarddiskVolume9");
    struct Case {
        const char* name;
        WinBootVolumeLocation boot;
        const WinDosDevicePath* device;
        WinVolumeExtent extent;
        WinVolumeRoles roles;
    };
    using R = WinVolumeRole;
    // The recovery extent starts 83 MiB inside its partition (1200 - 1117), which shows that lying
    // within a partition is enough. The extent at 90 MiB is 20 MiB long and ends at 110, past the
    // EFI partition's end at 101, so it matches nothing.
    const Case cases[] = {
        {"UEFI: the EFI system partition",
         uefiBoot,
         &otherDevice,
         {0, 1 * kMiB, 100 * kMiB},
         R::System},
        {"UEFI: the reserved partition",
         uefiBoot,
         &otherDevice,
         {0, 101 * kMiB, 16 * kMiB},
         R::Msr},
        {"UEFI: the Windows partition", uefiBoot, &otherDevice, {0, 117 * kMiB, 1000 * kMiB}, {}},
        {"UEFI: the recovery partition",
         uefiBoot,
         &otherDevice,
         {0, 1200 * kMiB, 10 * kMiB},
         R::Recovery},
        {"UEFI: an extent past its partition",
         uefiBoot,
         &otherDevice,
         {0, 90 * kMiB, 20 * kMiB},
         {}},
        {"BIOS: the active partition on the boot disk",
         biosBoot,
         &otherDevice,
         {1, 1 * kMiB, 500 * kMiB},
         R::System},
        {"BIOS: an inactive partition", biosBoot, &otherDevice, {1, 501 * kMiB, 500 * kMiB}, {}},
        {"active on a second disk, the system partition",
         uefiBoot,
         &systemPartition,
         {1, 1 * kMiB, 500 * kMiB},
         R::System},
        {"active on a second disk, another device",
         uefiBoot,
         &otherDevice,
         {1, 1 * kMiB, 500 * kMiB},
         {}},
        {"a RAW disk", uefiBoot, &otherDevice, {2, 0, kMiB}, {}},
        {"a missing disk", uefiBoot, &otherDevice, {7, 0, kMiB}, {}},
    };
    for (const Case& c : cases) {
        // A new locator for each case, because the boot location is fixed at construction. Each
        // one also logs the boot and system volume lines again.
        const WinVolumeRoleLocator locator(disks, c.boot, systemPartition);
        EXPECT_EQ(locator.GetRolesByDisk(u"\\\\?\\Volume{x}", *c.device, c.extent).GetBits(),
                  c.roles.GetBits())
            << c.name;
    }
    // A volume spanning two disks collects the roles of each extent.
    const WinVolumeRoleLocator locator(disks, uefiBoot, systemPartition);
    // The locator answers for one extent at a time, so a caller with a spanned volume has to join
    // the results. Here disk 0 gives Recovery (1) and disk 1 gives System (2) through the matching
    // device path, together 3.
    WinVolumeRoles spanned;
    for (const WinVolumeExtent& extent :
         {WinVolumeExtent{0, 1200 * kMiB, 10 * kMiB}, WinVolumeExtent{1, 1 * kMiB, 500 * kMiB}}) {
        spanned = spanned | locator.GetRolesByDisk(u"\\\\?\\Volume{x}", systemPartition, extent);
    }
    EXPECT_EQ(spanned, (WinVolumeRoles{R::Recovery, R::System}));

    const auto texts = capture.backend->Texts();
    // The first three lines come from the missing disk, the overrunning extent and the active
    // partition on another device. The last two come from the constructor. Their order and any
    // further lines do not matter.
    for (const std::string& line : {
             std::string("[WinVolume] Cannot get matching disk for volume '\\\\?\\Volume{x}': disk "
                         "number: '7', extent: '0'"),
             std::string("[WinVolume] Cannot get matching GPT partition for volume "
                         "'\\\\?\\Volume{x}': disk number: '0', extent: '94371840'"),
             std::string(
                 "[WinVolume] Volume '\\\\?\\Volume{x}' is an MBR boot volume, but it does "
                 "not placed on windows system disk: '0'. System volume device name: "
                 "\\Device\\HarddiskVolume5. Volume device name: \\Device\\HarddiskVolume9"),
             std::string("[WinVolume] Boot volume is 'e0e0e0e0-0000-4000-8000-000000000003', disk "
                         "number: '0'"),
             std::string("[WinVolume] System volume device: \\Device\\HarddiskVolume5"),
         }) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
}

TEST(WinVolumeRoleLocator, RolesText) {
    using R = WinVolumeRole;
    // The sets are written in mixed order on purpose: the text must follow the fixed order
    // Recovery, System, Boot, Msr, and an empty set gives an empty text.
    const std::pair<WinVolumeRoles, const char*> cases[] = {
        {{}, ""},
        {{R::Recovery, R::Msr}, "Recovery, Msr"},
        {R::Boot, "Boot"},
        {{R::Msr, R::Boot, R::System, R::Recovery}, "Recovery, System, Boot, Msr"},
    };
    for (const auto& [roles, text] : cases) {
        EXPECT_EQ(WinVolumeRolesText(roles), text);
    }
}

TEST(WinVolumeRoleLocator, BootVolumeOfTheMachine) {
    test::TwoDiskMachine machine;
    // The simulated machine needs the sfdisk tool; without it the test is skipped rather than
    // failed.
    if (!machine.Make()) {
        GTEST_SKIP() << "sfdisk missing";
    }
    vyr::test::ThreadLogCapture capture;
    const WinBootVolumeLocation boot = GetBootVolumeLocation();
    EXPECT_EQ(boot.identifier.ToString(), "e0e0e0e0-0000-4000-8000-000000000003");
    // Windows is on disk 1 of this machine, so a location that merely kept the default disk number
    // 0 would fail here.
    EXPECT_EQ(boot.diskNumber, 1u);
}

TEST(WinVolumeRoleLocator, NoWindowsDirectoryNoLocation) {
    platform::TempVyrRoot root;
    vyr::test::ThreadLogCapture capture;
    const std::string text = vyr::test::FailureText([] { GetBootVolumeLocation(); });
    // Only the outer message is compared; the cause is nested inside the exception.
    EXPECT_EQ(text, "Failed to retrieve boot volume location.");
}

// With neither the Windows directory nor the system partition known, the locator fails on the boot
// volume, which it looks for first, and reads no system partition and logs nothing.
TEST(WinVolumeRoleLocator, BootVolumeIsLookedForBeforeTheSystemPartition) {
    platform::TempVyrRoot root;
    vyr::test::ThreadLogCapture capture;
    const std::vector<GuestDisk> disks = Disks();
    const std::string text = vyr::test::FailureText([&] { WinVolumeRoleLocator locator(disks); });
    // The system partition is unknown as well, so this message shows which of the two lookups ran
    // first.
    EXPECT_EQ(text, "Failed to retrieve boot volume location.");
    EXPECT_TRUE(capture.backend->Texts().empty());
}

}  // namespace
}  // namespace vyr::win_guest
