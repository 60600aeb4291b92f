// Plugging a disk with its volumes into the running host over the control device, and unplugging
// volumes: every malformed or conflicting request is refused with its reason and changes nothing.
#include "host/hot-plug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/gpt-image.h"
#include "host/test-support.h"
#include "platform/device-setup.h"
#include "platform/devio-client.h"
#include "platform/host-control.h"
#include "platform/storage-events.h"
#include "win-filter/driver/driver-entry.h"

namespace vyr::host {
namespace hot_plug_test {
namespace {

using nlohmann::json;
using platform::StorageDeviceKind;
using platform::StorageEvent;
using platform::StorageEventType;
using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;
// The same GUID in the two forms the tests need, bare for requests and as a device path for opens
// and events. They have to be changed together.
constexpr const char* kPlugged = "5E5E5E5E-1111-2222-3333-444444444444";
constexpr char16_t kPluggedPath[] = u"\\\\?\\Volume{5E5E5E5E-1111-2222-3333-444444444444}";

// Disk 3 holds the store volume A (device 7, D:) and volume B (device 8); plug.img (a GPT with one
// partition) and other.img wait to be plugged in. The host runs under a root of its own, with the
// host control device served beside the driver's devices.
class HotPlugTest : public ::testing::Test {
protected:
    // Builds the host from the bottom up: images, machine, driver, hot-plug handler, devices,
    // server and last the event subscription, which needs a server that answers.
    void SetUp() override {
        // Partition 1 has 8192 sectors (4 MiB) and partition 2 has 20480 (10 MiB). Both end below
        // 32734, the last usable sector of a 16 MiB image.
        CreateGptImage(dir_ / "disk3.img", 16 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "A"},
                        {10240, 30719, BasicDataPartitionType(), Guid::Random(), "B"}});
        CreateGptImage(dir_ / "plug.img", 8 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "P"}});
        const std::string description = R"({"disks": [{"number": 3, "path": "disk3.img"}],
            "volumes": [{"guid": "0A0A0A0A-1111-2222-3333-444444444444", "deviceNumber": 7,
                         "disk": 3, "partition": 1, "fileSystem": "NTFS", "mountPoints": ["D:\\"]},
                        {"guid": "0B0B0B0B-1111-2222-3333-444444444444", "deviceNumber": 8,
                         "disk": 3, "partition": 2, "fileSystem": "NTFS"}],
            "storeVolume": "0A0A0A0A-1111-2222-3333-444444444444"})";
        // The relative image path in the description is resolved against the test directory.
        machine_ = std::make_unique<Machine>(ParseMachine(description, dir_.Path().string()));
        driver_ =
            std::make_unique<FilterDriverHost>(*machine_, dir_ / "root/registry", DriverEntry);
        driver_->Start();
        // The hooks take the place of real volume serving. They record device numbers, and the
        // first one can be made to throw to simulate a volume that cannot be served.
        hotPlug_ = std::make_unique<HotPlug>(
            *machine_, additions_, *driver_,
            HotPlug::Hooks{[this](const VolumeModel& v) {
                               if (failServe_) {
                                   throw std::runtime_error("the NBD socket is in use");
                               }
                               served_.push_back(v.deviceNumber);
                           },
                           [this](const VolumeModel& v) { unserved_.push_back(v.deviceNumber); }});
        devices_ = std::make_unique<StorageDevices>(*machine_);
        // Lets the device side see what is plugged in later; `additions_` is the same object that
        // the hot-plug handler was given.
        devices_->SetMachineExtension(&additions_);
        // The host control path is answered here, before the driver's resolver is asked. Other
        // paths go on to the driver unchanged.
        devices_->SetControlResolver(
            [this, resolve = driver_->Resolver()](
                std::u16string_view path, uint32_t access, uint32_t share,
                const platform::PeerCredentials& peer,
                std::unique_ptr<platform::IDeviceFile>& out) -> platform::NtStatus {
                if (platform::IsHostControlDevicePath(path)) {
                    out = hotPlug_->Open();
                    return platform::STATUS_SUCCESS;
                }
                return resolve(path, access, share, peer, out);
            });
        devices_->SetVolumeRequests(driver_.get());
        platform::DeviceServer::Options options;
        options.socket_path = Socket();
        options.log = nullptr;
        server_ = std::make_unique<platform::DeviceServer>(options, *devices_);
        ASSERT_EQ(server_->Start(), platform::STATUS_SUCCESS);
        // Subscribed before the test body sends anything, so the events of its first request are
        // not missed.
        ASSERT_EQ(platform::StorageEventSubscription::Open(Socket(), subscription_),
                  platform::STATUS_SUCCESS);
    }

    // The subscription is a client of the server and goes first. The driver is shut down after the
    // server has stopped, so that requests no longer come in through the socket while it ends.
    void TearDown() override {
        subscription_.reset();
        driver_->Events().Close();
        server_->Stop();
        driver_->Shutdown();
        driver_.reset();
    }

    // Server and clients both take the path from here, so they meet on a socket inside the test's
    // own directory.
    std::filesystem::path Socket() const { return dir_.Path() / "devio.sock"; }

    // The answer to one request sent as the command sends it: {"result"} or {"error"}.
    json Send(uint32_t code, const std::string& request) {
        std::string answer;
        // The host's refusals also travel with STATUS_SUCCESS, as JSON with an "error". Tests that
        // expect another status open the control device themselves.
        EXPECT_EQ(platform::SendHostControl(Socket(), code, request, answer),
                  platform::STATUS_SUCCESS);
        return json::parse(answer);
    }
    // The test directory is the base, so "plug.img" and "disk3.img" in a description name the
    // images made in SetUp.
    json Attach(const json& description) {
        return Send(
            platform::kIoctlHostAttach,
            json{{"baseDirectory", dir_.Path().string()}, {"description", description}}.dump());
    }
    json Detach(const std::string& guid) {
        return Send(platform::kIoctlHostDetach, json{{"volume", guid}}.dump());
    }

    // Takes one batch off the subscription, waiting up to the longest permitted time. Tests that
    // compare the whole batch rely on a request's events arriving together.
    std::vector<StorageEvent> Collect() {
        platform::StorageEventBatch batch;
        std::string detail;
        EXPECT_EQ(subscription_->Wait(platform::kMaxStorageEventsWaitMs, batch, detail),
                  platform::STATUS_SUCCESS)
            << detail;
        return batch.events;
    }
    // Does not wait: it looks at what is queued after the answers have come back. Events left over
    // from earlier steps would fail it too, so a test collects those first.
    void ExpectNoEvent() {
        platform::StorageEventBatch batch;
        std::string detail;
        EXPECT_EQ(subscription_->Wait(0, batch, detail), platform::STATUS_TIMEOUT) << detail;
    }
    // The handle is released on return, so this probe does not keep a device open for the steps
    // that follow.
    platform::NtStatus OpenStatus(std::u16string_view path) {
        std::unique_ptr<platform::DeviceHandle> handle;
        return platform::DeviceHandle::Open(Socket(), path, 0x80000000, 3, handle);
    }
    // Keeps the order in which the server lists the devices; the comparisons below depend on it.
    std::vector<std::u16string> Listed(const platform::EventGuid& interfaceClass) {
        platform::DeviceInfoList out;
        std::string detail;
        EXPECT_EQ(platform::GetClassDevices(Socket(), interfaceClass, 0x12, out, detail),
                  platform::ERROR_SUCCESS)
            << detail;
        std::vector<std::u16string> paths;
        for (const auto& entry : out.entries) {
            paths.push_back(entry.path);
        }
        return paths;
    }

    // One disk 5 (plug.img) with volume P on its partition 1 as device 20, E:.
    static json Plug() {
        // The extra pair of braces makes "disks" and "volumes" arrays of one object; without it
        // the JSON library would build a plain object.
        return json{{"disks", {{{"number", 5}, {"path", "plug.img"}}}},
                    {"volumes",
                     {{{"guid", kPlugged},
                       {"deviceNumber", 20},
                       {"disk", 5},
                       {"partition", 1},
                       {"fileSystem", "NTFS"},
                       {"mountPoints", {"E:\\"}}}}}};
    }

    // Members are destroyed in reverse order, so the directory object outlives everything built on
    // its files.
    TestDirectory dir_;
    testing::ScopedVyrRoot root_{dir_.Path() / "root"};
    std::unique_ptr<Machine> machine_;
    // Holds the volumes plugged in at run time, apart from the loaded machine. Tests read it
    // directly to see whether a refused request left anything behind.
    MachineAdditions additions_;
    std::unique_ptr<FilterDriverHost> driver_;
    std::unique_ptr<HotPlug> hotPlug_;
    std::unique_ptr<StorageDevices> devices_;
    std::unique_ptr<platform::DeviceServer> server_;
    std::unique_ptr<platform::StorageEventSubscription> subscription_;
    // Read at each call of the serve hook, so a test can change it between two requests.
    bool failServe_ = false;
    // Device numbers in the order of the hook calls. Nothing clears the two lists, so an expected
    // value covers the test from its start.
    std::vector<uint32_t> served_;
    std::vector<uint32_t> unserved_;
};

// Sends a series of bad requests to one host and checks its state once at the end, so a trace left
// by any of them shows up there.
TEST_F(HotPlugTest, ARefusedRequestSaysWhyAndChangesNothing) {
    // Changes a single key of the valid volume, so that a case breaks one rule and its error text
    // is not masked by another.
    const auto with = [](const char* key, json value) {
        json description = Plug();
        description["volumes"][0][key] = std::move(value);
        return description;
    };
    json sameImage = Plug();
    sameImage["disks"][0]["path"] = "disk3.img";
    // The plugged image again under another name, as a second disk of the same request.
    std::filesystem::create_hard_link(dir_.Path() / "plug.img", dir_.Path() / "plug-again.img");
    // The hard link gives one file two names, so this refusal shows that images are recognised by
    // the file itself and not by their path.
    json twice = Plug();
    twice["disks"].push_back({{"number", 6}, {"path", "plug-again.img"}});
    json noVolumes = Plug();
    noVolumes["volumes"] = json::array();
    // Names the plugged volume as store volume, a key that is valid for a whole machine but not
    // for a plugged disk.
    json store = Plug();
    store["storeVolume"] = kPlugged;
    const std::string base = dir_.Path().string();
    struct Case {
        const char* label;
        uint32_t code;
        std::string request;
        std::string error;
    };
    // The expected texts are complete, including the JSON library's own parse message. The known
    // GUID and the mount point in use are given in lower case, so these clashes are found whatever
    // the case; the answer prints the GUID in upper case but repeats the mount point as it was
    // sent.
    const Case cases[] = {
        {"not JSON", platform::kIoctlHostAttach, "{disks",
         "the request is not JSON: [json.exception.parse_error.101] parse error at line 1, column "
         "2: "
         "syntax error while parsing object key - invalid literal; last read: '{d'; expected "
         "string "
         "literal"},
        {"not an object", platform::kIoctlHostAttach, "[]", "the request must be a JSON object"},
        {"no description", platform::kIoctlHostAttach, json{{"baseDirectory", base}}.dump(),
         "missing \"description\" in the request"},
        {"unknown key", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", Plug()}, {"force", true}}.dump(),
         "unknown key \"force\" in the request"},
        {"relative base", platform::kIoctlHostAttach,
         json{{"baseDirectory", "here"}, {"description", Plug()}}.dump(),
         "\"baseDirectory\" must be an absolute directory"},
        {"store volume", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", store}}.dump(),
         "a plugged disk brings disks and volumes only (no store volume, no operating system)"},
        {"missing partition", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", with("partition", 9)}}.dump(),
         "Invalid machine description: volumes[0]: disk 5 has no partition 9"},
        {"no volume", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", noVolumes}}.dump(),
         "the description has no volume to attach"},
        {"image of disk 3", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", sameImage}}.dump(),
         "the image " + base + "/disk3.img is disk 3 already"},
        {"one image twice in the request", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", twice}}.dump(),
         "Invalid machine description: disks[1]: the image " + base +
             "/plug-again.img is disk 5 already"},
        {"known GUID", platform::kIoctlHostAttach,
         json{{"baseDirectory", base},
              {"description", with("guid", "0b0b0b0b-1111-2222-3333-444444444444")}}
             .dump(),
         "volume {0B0B0B0B-1111-2222-3333-444444444444} is known already"},
        {"device number in use", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", with("deviceNumber", 7)}}.dump(),
         "device number 7 is in use"},
        {"mount point in use", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", with("mountPoints", {"d:\\"})}}.dump(),
         "mount point d:\\ is in use"},
        {"boot volume", platform::kIoctlHostAttach,
         json{{"baseDirectory", base}, {"description", with("boot", true)}}.dump(),
         "volume {5E5E5E5E-1111-2222-3333-444444444444}: a plugged volume cannot be the boot or "
         "system volume"},
        {"detach: no volume key", platform::kIoctlHostDetach, "{}",
         "missing \"volume\" in the request"},
        {"detach: not a GUID", platform::kIoctlHostDetach, R"({"volume": "D:"})",
         "\"D:\" is not a volume GUID"},
        {"detach: unknown", platform::kIoctlHostDetach, json{{"volume", kPlugged}}.dump(),
         "no volume {5E5E5E5E-1111-2222-3333-444444444444} is attached"},
        {"detach: the store volume", platform::kIoctlHostDetach,
         R"({"volume": "{0A0A0A0A-1111-2222-3333-444444444444}"})",
         "volume {0A0A0A0A-1111-2222-3333-444444444444} is the store volume; it stays while the "
         "host runs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Comparing the whole object also rules out an extra "result" beside the error.
        EXPECT_EQ(Send(c.code, c.request), json({{"error", c.error}}));
    }
    // Disk 3 under another number clashes too, by its number first.
    json disk3 = Plug();
    disk3["disks"][0]["number"] = 3;
    // The volume has to follow its disk to number 3. Otherwise the description would be
    // inconsistent in itself and could be refused for that.
    disk3["volumes"][0]["disk"] = 3;

    EXPECT_EQ(Attach(disk3), json({{"error", "disk number 3 is in use"}}));

    // One check is enough for all requests above, because their events would have queued up on the
    // subscription.
    ExpectNoEvent();
    EXPECT_TRUE(additions_.Volumes().empty());
    EXPECT_TRUE(served_.empty());
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Listed(platform::kDiskInterfaceClass),
              std::vector<std::u16string>{u"\\\\.\\PhysicalDrive3"});
    // An unknown request is not one of the device's.
    std::unique_ptr<platform::DeviceHandle> control;
    ASSERT_EQ(platform::DeviceHandle::Open(Socket(), platform::kHostControlDevicePath, 0xC0000000,
                                           0, control),
              platform::STATUS_SUCCESS);
    // The last call below lends just 8 of these 64 bytes. Its request "{}" is answered with the
    // missing "volume" error, which is longer than that.
    std::vector<uint8_t> out(64);
    EXPECT_EQ(control->Control(platform::kIoctlHostAttach + 8, {}, out).status,
              platform::STATUS_INVALID_DEVICE_REQUEST);
    // An answer that does not fit is not cut.
    EXPECT_EQ(control
                  ->Control(platform::kIoctlHostDetach,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{}"), 2),
                            std::span<uint8_t>(out.data(), 8))
                  .status,
              platform::STATUS_BUFFER_TOO_SMALL);
}

// Sizes are judged before any work is done: an attach that was carried out but could not be
// reported would leave the caller believing it had failed.
TEST_F(HotPlugTest, ARequestWhoseAnswerCouldNotFitOrThatIsTooLargeChangesNothing) {
    std::unique_ptr<platform::DeviceHandle> control;
    ASSERT_EQ(platform::DeviceHandle::Open(Socket(), platform::kHostControlDevicePath, 0xC0000000,
                                           0, control),
              platform::STATUS_SUCCESS);
    const std::string attach =
        json{{"baseDirectory", dir_.Path().string()}, {"description", Plug()}}.dump();
    // Trailing spaces keep the JSON valid, so the length is the one reason left to refuse it.
    const std::string tooLarge = attach + std::string(platform::kHostControlMaxBytes, ' ');
    const auto bytes = [](const std::string& text) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    struct Case {
        const char* what;
        // A reference to one of the two strings above, which outlive the table.
        const std::string& request;
        size_t capacity;
        platform::NtStatus status;
    };
    // The real answer is a single short sentence and would fit into 4096 bytes. The first case
    // therefore shows that the room is checked against the largest answer and not the actual one.
    const Case cases[] = {
        {"a valid attach with room for a short answer only", attach, 4096,
         platform::STATUS_BUFFER_TOO_SMALL},
        {"an attach larger than the largest request", tooLarge, platform::kHostControlMaxBytes,
         platform::STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.capacity);
        EXPECT_EQ(control->Control(platform::kIoctlHostAttach, bytes(c.request), out).status,
                  c.status);
        // Checked inside the loop, so that a change is blamed on the case that caused it.
        EXPECT_TRUE(additions_.Volumes().empty());
        EXPECT_TRUE(served_.empty());
        EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_OBJECT_NAME_NOT_FOUND);
    }
    ExpectNoEvent();
    // The same attach with the full answer room is carried out.
    EXPECT_EQ(Attach(Plug()).count("result"), 1u);
    // A single entry also proves that the two refused requests never reached the serve hook.
    EXPECT_EQ(served_, std::vector<uint32_t>{20});
}

// The serve hook fails when the attach is already under way, so the host has to take back what it
// added before it answers.
TEST_F(HotPlugTest, AVolumeThatCannotBeServedLeavesAgainAndCanBePluggedLater) {
    failServe_ = true;
    const json refused = Attach(Plug());
    ASSERT_EQ(refused.count("error"), 1u) << refused.dump();
    // Searched for and not compared whole, because the host may put words of its own around the
    // hook's message.
    EXPECT_NE(refused["error"].get<std::string>().find("the NBD socket is in use"),
              std::string::npos);
    EXPECT_TRUE(additions_.Volumes().empty());
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_OBJECT_NAME_NOT_FOUND);
    // The disk has to leave with its volume, or its number and image would stay taken.
    EXPECT_EQ(Listed(platform::kDiskInterfaceClass),
              std::vector<std::u16string>{u"\\\\.\\PhysicalDrive3"});
    failServe_ = false;
    // The identical request succeeds now, so the failed attempt kept no claim on the GUID, the
    // disk number, the device number or the image.
    const json plugged = Attach(Plug());
    EXPECT_EQ(plugged.count("result"), 1u) << plugged.dump();
    EXPECT_EQ(served_, std::vector<uint32_t>{20});
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_SUCCESS);
}

// Follows one volume through its life: attach, events, opens, listing, input and output, detach
// and a second attach.
TEST_F(HotPlugTest, APluggedVolumeArrivesIsServedAndLeavesWithItsDisk) {
    EXPECT_EQ(Attach(Plug()), json({{"result",
                                     "attached volume {5E5E5E5E-1111-2222-3333-444444444444} as "
                                     "\\Device\\HarddiskVolume20 on disk 5"}}));
    StorageEvent mount{StorageEventType::Change, StorageDeviceKind::Volume, {}, kPluggedPath};
    // The third event is a change event on the volume that is told apart by this GUID.
    mount.custom = {0xB5804878, 0x1A96, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
    // The order matters: the disk is announced before the volume that lies on it, and the mount
    // follows the volume's arrival.
    EXPECT_EQ(Collect(),
              (std::vector<StorageEvent>{
                  {StorageEventType::Add, StorageDeviceKind::Disk, {}, u"\\\\.\\PhysicalDrive5"},
                  {StorageEventType::Add, StorageDeviceKind::Volume, {}, kPluggedPath},
                  mount}));
    EXPECT_EQ(served_, std::vector<uint32_t>{20});
    // Its devices open, and it is listed with its disk.
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_SUCCESS);
    // The same volume under its device number and its drive letter, then the disk below it; each
    // name has to resolve separately.
    EXPECT_EQ(OpenStatus(u"\\\\.\\HarddiskVolume20"), platform::STATUS_SUCCESS);
    EXPECT_EQ(OpenStatus(u"\\\\.\\E:"), platform::STATUS_SUCCESS);
    EXPECT_EQ(OpenStatus(u"\\\\.\\PhysicalDrive5"), platform::STATUS_SUCCESS);
    EXPECT_EQ(Listed(platform::kDiskInterfaceClass),
              (std::vector<std::u16string>{u"\\\\.\\PhysicalDrive3", u"\\\\.\\PhysicalDrive5"}));
    // Volumes A and B of disk 3 and the plugged one.
    EXPECT_EQ(Listed(platform::kVolumeInterfaceClass).size(), 3u);
    // Writers reach it through the filter.
    const std::vector<std::byte> data(4096, std::byte{0x5A});
    std::vector<std::byte> back(4096);
    // The model comes from the additions, as the loaded machine does not hold this volume. It is
    // used before the detach below takes the volume away.
    const VolumeModel& plugged = *additions_.FindVolume(*Guid::Parse(kPlugged));
    // Writes 4096 bytes at offset 8192, well inside the 4 MiB partition, and reads the same range
    // back.
    ASSERT_EQ(driver_->Volume(plugged).Write(8192, data), 0);
    ASSERT_EQ(driver_->Volume(plugged).Read(8192, back), 0);
    EXPECT_EQ(back, data);
    // Plugging it twice is refused.
    EXPECT_EQ(Attach(Plug()), json({{"error", "disk number 5 is in use"}}));

    // Braces are accepted here, and the later detach sends the GUID without them.
    EXPECT_EQ(Detach(std::string("{") + kPlugged + "}"),
              json({{"result",
                     "detached volume {5E5E5E5E-1111-2222-3333-444444444444} "
                     "(\\Device\\HarddiskVolume20)"}}));
    // The reverse of the arrival: the volume goes first, then the disk, which has no other volume
    // left.
    EXPECT_EQ(
        Collect(),
        (std::vector<StorageEvent>{
            {StorageEventType::Remove, StorageDeviceKind::Volume, {}, kPluggedPath},
            {StorageEventType::Remove, StorageDeviceKind::Disk, {}, u"\\\\.\\PhysicalDrive5"}}));
    // The second hook ran once, so serving ended for this volume and for no other.
    EXPECT_EQ(unserved_, std::vector<uint32_t>{20});
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Listed(platform::kDiskInterfaceClass),
              std::vector<std::u16string>{u"\\\\.\\PhysicalDrive3"});
    // A plugged volume is forgotten when it leaves, so a repeated detach gets the same answer as a
    // GUID that was never known.
    EXPECT_EQ(Detach(kPlugged), json({{"error",
                                       "no volume {5E5E5E5E-1111-2222-3333-444444444444} "
                                       "is attached"}}));
    // Gone, it may be plugged again.
    EXPECT_EQ(Attach(Plug())["result"],
              "attached volume {5E5E5E5E-1111-2222-3333-444444444444} as "
              "\\Device\\HarddiskVolume20 on disk 5");

    // A volume of the machine's own leaves once.
    EXPECT_EQ(Detach("0B0B0B0B-1111-2222-3333-444444444444")["result"],
              "detached volume {0B0B0B0B-1111-2222-3333-444444444444} (\\Device\\HarddiskVolume8)");
    // The loaded machine still describes volume B, so the answer here is "is not attached" and not
    // "no volume".
    EXPECT_EQ(Detach("0B0B0B0B-1111-2222-3333-444444444444"),
              json({{"error", "volume {0B0B0B0B-1111-2222-3333-444444444444} is not attached"}}));
}

// Stops and starts volumes in two ways, by JSON request and by the device installer's call, and
// then tries the store volume and several bad requests. The steps share one host, so the event
// queue has to be emptied between them.
TEST_F(HotPlugTest, AVolumeStackStopsAndStartsAgainAndTheStoreVolumeIsInUse) {
    const std::u16string machineVolume = u"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}";
    // Sends the raw request, which shows the host's own wording; the installer's call reduces it
    // to an error code, a reboot flag and a detail text.
    const auto state = [this](const std::string& guid, const char* change) {
        return Send(platform::kIoctlHostVolumeState, json{{"volume", guid}, {"state", change}}.dump());
    };
    EXPECT_EQ(state("{0B0B0B0B-1111-2222-3333-444444444444}", "stop"),
              json({{"result", "stopped volume {0B0B0B0B-1111-2222-3333-444444444444} (\\Device\\HarddiskVolume8)"},
                    {"rebootRequired", false}}));
    EXPECT_EQ(Collect().front(),
              (StorageEvent{StorageEventType::Remove, StorageDeviceKind::Volume, {}, machineVolume}));
    // Stopping a volume ends its serving just as a detach does, though the volume stays known and
    // can be started again.
    EXPECT_EQ(unserved_, std::vector<uint32_t>{8});
    // Repeating a stop is answered as a result and not as an error.
    EXPECT_EQ(state("0B0B0B0B-1111-2222-3333-444444444444", "stop")["result"],
              "volume {0B0B0B0B-1111-2222-3333-444444444444} is stopped already");

    // Started through the device installer's call, as the tool makes it.
    platform::DeviceInfoList list;
    // One list and one element serve all the installer calls below; the test picks another device
    // by replacing the path of this entry.
    list.entries.push_back({machineVolume, false, {}});
    const platform::DevInfoData element{platform::kDevInfoDataSize, {}, 1, 0};
    bool needReboot = false;
    std::string detail;
    EXPECT_EQ(platform::ChangeDeviceState(Socket(), list, element, platform::DICS_START, needReboot, detail),
              platform::ERROR_SUCCESS)
        << detail;
    EXPECT_FALSE(needReboot);
    EXPECT_EQ(Collect().front(), (StorageEvent{StorageEventType::Add, StorageDeviceKind::Volume, {}, machineVolume}));
    // The one entry comes from the start: volume B belongs to the loaded machine, and SetUp did
    // not run the hook for it.
    EXPECT_EQ(served_, std::vector<uint32_t>{8});
    EXPECT_EQ(OpenStatus(u"\\\\.\\HarddiskVolume8"), platform::STATUS_SUCCESS);
    // 7 is neither the start nor the stop change, so the call is refused as a bad parameter and
    // the volume keeps running.
    EXPECT_EQ(platform::ChangeDeviceState(Socket(), list, element, 7, needReboot, detail),
              platform::ERROR_INVALID_PARAMETER);

    // A plugged volume stops and starts as well.
    ASSERT_TRUE(Attach(Plug()).contains("result"));
    // Takes the events of the attach off the queue.
    Collect();
    EXPECT_EQ(state(kPlugged, "stop")["rebootRequired"], false);
    // A stopped volume cannot be opened, although it has not been detached.
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(state(kPlugged, "start")["result"],
              "started volume {5E5E5E5E-1111-2222-3333-444444444444} (\\Device\\HarddiskVolume20)");
    EXPECT_EQ(OpenStatus(kPluggedPath), platform::STATUS_SUCCESS);
    // Empties the queue of the stop and the start, so that the check for no event below speaks for
    // the store volume alone.
    Collect();

    // The store volume is in use: nothing happens, and the answer asks for a reboot.
    list.entries[0].path = u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}";
    // The call succeeds although the volume was not stopped. A caller has to look at needReboot to
    // learn that the change did not take effect.
    EXPECT_EQ(platform::ChangeDeviceState(Socket(), list, element, platform::DICS_STOP, needReboot, detail),
              platform::ERROR_SUCCESS);
    EXPECT_TRUE(needReboot);
    ExpectNoEvent();
    // Device 7 still opens, so the stack was left running.
    EXPECT_EQ(OpenStatus(u"\\\\.\\HarddiskVolume7"), platform::STATUS_SUCCESS);

    // Refusals change nothing.
    EXPECT_EQ(state(kPlugged, "pause"), json({{"error", "\"state\" must be \"stop\" or \"start\""}}));
    EXPECT_EQ(state("5F5F5F5F-1111-2222-3333-444444444444", "stop"),
              json({{"error", "no volume {5F5F5F5F-1111-2222-3333-444444444444} is attached"}}));
    // A disk path names no volume, which gives an error of its own, unlike the volume path with an
    // unknown GUID that follows.
    list.entries[0].path = u"\\\\.\\PhysicalDrive3";
    EXPECT_EQ(platform::ChangeDeviceState(Socket(), list, element, platform::DICS_STOP, needReboot, detail),
              platform::ERROR_NOT_SUPPORTED);
    list.entries[0].path = u"\\\\?\\Volume{5F5F5F5F-1111-2222-3333-444444444444}";
    // A refusal by the host becomes a general failure code, and its reason survives in `detail`.
    EXPECT_EQ(platform::ChangeDeviceState(Socket(), list, element, platform::DICS_STOP, needReboot, detail),
              platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(detail, "no volume {5F5F5F5F-1111-2222-3333-444444444444} is attached");
    // Covers all the refusals since the last collected batch, as nothing has been taken off the
    // queue in between.
    ExpectNoEvent();
}

}  // namespace
}  // namespace hot_plug_test
}  // namespace vyr::host
