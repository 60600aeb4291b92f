/*
 * Carries out requests to attach, detach, stop or start volumes while the host runs, taking JSON
 * text and answering with JSON text. A request arrives through a device handle, is parsed and
 * checked while a refusal still leaves everything as it was, and then moves the additions'
 * presence set, the filter driver and the optional hooks in step. An arriving volume is marked
 * present, attached to the driver and then handed to the hook; on a detach or stop the hook runs
 * first and the driver lets go last. One lock serializes requests and a second guards the
 * additions, taken in that order when both are needed.
 */
#include "host/hot-plug.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "host/host-log.h"
#include "platform/host-control.h"

namespace vyr::host {

namespace {

using nlohmann::json;

// A refused request: its text is the answer's "error".
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Going through the JSON library escapes the text, which matters because many messages here
// contain quotes, such as "volume" must be a volume GUID.
std::string Answer(const char* key, const std::string& text) {
    return json{{key, text}}.dump();
}

std::string Uppercased(std::string text) {
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have. The conversion runs byte by byte, so the text
    // keeps its length.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Name(const VolumeModel& volume) {
    return "volume {" + volume.guid.ToString() + "}";
}

// The key list is both required and exhaustive: a detach request that also carries "state" is
// refused as having an unknown key, and one without "volume" as missing it. Callers rely on this
// when they index the result, since operator[] on a const JSON object is undefined for an absent
// key. The types of the values are still unchecked and are left to the caller.
json ParseObject(std::string_view request, std::initializer_list<const char*> keys) {
    json root;
    try {
        root = json::parse(request);
    } catch (const json::exception& e) {
        throw Refused(std::string("the request is not JSON: ") + e.what());
    }
    if (!root.is_object()) {
        throw Refused("the request must be a JSON object");
    }
    for (const auto& item : root.items()) {
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const char* k) { return item.key() == k; })) {
            throw Refused("unknown key \"" + item.key() + "\" in the request");
        }
    }
    for (const char* key : keys) {
        if (!root.contains(key)) {
            throw Refused(std::string("missing \"") + key + "\" in the request");
        }
    }
    return root;
}

// A handle keeps no state between calls beyond its reference to the HotPlug, so several may be
// open at once and their requests queue on that object's mutex. The HotPlug must outlive them.
class HostControlFile final : public platform::IDeviceFile {
public:
    explicit HostControlFile(HotPlug& hotPlug) : hotPlug_(hotPlug) {}

    platform::DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                                  std::vector<platform::UniqueFd>) override {
        platform::DeviceReply reply;
        // Other codes are turned away here, which is what lets the final else below treat the
        // remaining code as a volume state request.
        if (code != platform::kIoctlHostAttach && code != platform::kIoctlHostDetach &&
            code != platform::kIoctlHostVolumeState) {
            reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
            return reply;
        }
        // Checked before the request is carried out: a change must never be answered with a
        // failure because its answer does not fit.
        if (input.size() > platform::kHostControlMaxBytes) {
            reply.status = platform::STATUS_INVALID_PARAMETER;
            return reply;
        }
        if (capacity < platform::kHostControlMaxBytes) {
            reply.status = platform::STATUS_BUFFER_TOO_SMALL;
            return reply;
        }
        // The view aliases the caller's buffer without copying it, so it is good for this call
        // alone. Empty input gives an empty view, which the JSON parser rejects, so the caller
        // gets an error answer.
        const std::string_view request(reinterpret_cast<const char*>(input.data()), input.size());
        std::string answer;
        if (code == platform::kIoctlHostAttach) {
            answer = hotPlug_.Attach(request);
        } else if (code == platform::kIoctlHostDetach) {
            answer = hotPlug_.Detach(request);
        } else {
            answer = hotPlug_.ChangeState(request);
        }
        if (answer.size() > capacity) {
            reply.status = platform::STATUS_BUFFER_TOO_SMALL;
            return reply;
        }
        // A refused or failed request also gets here: its "error" text is returned as data and the
        // reply's status is left untouched, so a client has to read the JSON to learn the outcome.
        reply.data.assign(answer.begin(), answer.end());
        reply.information = reply.data.size();
        return reply;
    }

    // Answers are returned by the Control call that carried the request, so there is nothing to
    // read from the handle.
    platform::DeviceReply Read(uint64_t, uint32_t) override {
        platform::DeviceReply reply;
        reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
        return reply;
    }

private:
    HotPlug& hotPlug_;
};

}  // namespace

// A machine whose volumes have left stays in the list, so a number can match a model that is no
// longer present; the search then goes on to the next machine. The returned pointer stays valid
// after the lock is released because machines are never removed from the list, but the disk may
// stop being present at any time after that.
const DiskModel* MachineAdditions::FindDisk(uint32_t number) const {
    std::lock_guard lock(mutex_);
    for (const Machine& machine : machines_) {
        const DiskModel* disk = machine.FindDisk(number);
        if (disk != nullptr && DiskPresent(*disk)) {
            return disk;
        }
    }
    return nullptr;
}

const VolumeModel* MachineAdditions::FindVolume(const Guid& guid) const {
    std::lock_guard lock(mutex_);
    for (const Machine& machine : machines_) {
        const VolumeModel* volume = machine.FindVolume(guid);
        // Presence is judged by the model's address, not its GUID. If a volume was detached and
        // plugged again, two models carry the same GUID and this picks the one that is present
        // now.
        if (volume != nullptr && present_.count(volume) != 0) {
            return volume;
        }
    }
    return nullptr;
}

const VolumeModel* MachineAdditions::FindVolumeByDeviceNumber(uint32_t number) const {
    std::lock_guard lock(mutex_);
    for (const Machine& machine : machines_) {
        const VolumeModel* volume = machine.FindVolumeByDeviceNumber(number);
        if (volume != nullptr && present_.count(volume) != 0) {
            return volume;
        }
    }
    return nullptr;
}

std::vector<const DiskModel*> MachineAdditions::Disks() const {
    std::lock_guard lock(mutex_);
    std::vector<const DiskModel*> disks;
    for (const Machine& machine : machines_) {
        for (const DiskModel& disk : machine.disks) {
            if (DiskPresent(disk)) {
                disks.push_back(&disk);
            }
        }
    }
    return disks;
}

std::vector<const VolumeModel*> MachineAdditions::Volumes() const {
    std::lock_guard lock(mutex_);
    std::vector<const VolumeModel*> volumes;
    for (const Machine& machine : machines_) {
        for (const VolumeModel& volume : machine.volumes) {
            if (present_.count(&volume) != 0) {
                volumes.push_back(&volume);
            }
        }
    }
    return volumes;
}

// The list never moves its elements when it grows, so the returned reference and the addresses in
// present_ stay valid as further machines are added.
const Machine& MachineAdditions::Add(Machine machine) {
    std::lock_guard lock(mutex_);
    machines_.push_back(std::move(machine));
    return machines_.back();
}

// Only membership in the set changes and the model itself stays. Repeating a call with the same
// value has no effect. The volume must be one kept by Add, since its address is stored and read
// later.
void MachineAdditions::SetPresent(const VolumeModel& volume, bool present) {
    std::lock_guard lock(mutex_);
    if (present) {
        present_.insert(&volume);
    } else {
        present_.erase(&volume);
    }
}

// Presence of a disk is derived from its volumes instead of being stored: with volumes A and B on
// one disk, removing A leaves the disk visible and removing B as well hides it. It takes no lock
// itself, because its callers hold the non-recursive mutex_ already.
bool MachineAdditions::DiskPresent(const DiskModel& disk) const {
    return std::any_of(present_.begin(), present_.end(), [&disk](const VolumeModel* volume) {
        return volume->diskNumber == disk.number && volume->disk == disk.file;
    });
}

HotPlug::HotPlug(const Machine& machine, MachineAdditions& additions, FilterDriverHost& driver,
                 Hooks hooks)
    : machine_(machine), additions_(additions), driver_(driver), hooks_(std::move(hooks)) {
}

std::unique_ptr<platform::IDeviceFile> HotPlug::Open() {
    return std::make_unique<HostControlFile>(*this);
}

// The driver is the authority on whether a volume is attached; its out_of_range exception means
// no. Other exceptions pass through to the caller.
bool HotPlug::IsAttached(const VolumeModel& volume) {
    try {
        driver_.Volume(volume);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// Works in two phases: everything that can be refused is tested on a local Machine first, and only
// then is the model kept and its volumes brought up one by one. The lock spans both phases, so no
// other request can claim a checked number or GUID in between. It is also held while the hooks
// run, so a hook must not call back into a request method of this object.
std::string HotPlug::Attach(std::string_view request) {
    std::lock_guard lock(mutex_);
    Machine parsed;
    try {
        const json root = ParseObject(request, {"baseDirectory", "description"});
        // The order of the tests matters: get needs a string, and front needs a non-empty one.
        if (!root["baseDirectory"].is_string() ||
            root["baseDirectory"].get<std::string>().empty() ||
            root["baseDirectory"].get<std::string>().front() != '/') {
            throw Refused("\"baseDirectory\" must be an absolute directory");
        }
        const json& description = root["description"];
        if (!description.is_object()) {
            throw Refused("\"description\" must be an object");
        }
        if (description.contains("storeVolume") || description.contains("operatingSystem")) {
            throw Refused(
                "a plugged disk brings disks and volumes only (no store volume, no "
                "operating system)");
        }
        try {
            // The description is turned back into text because ParseMachine takes text. Its
            // runtime errors are rethrown as Refused so that they reach the refusal handler below.
            parsed = ParseMachine(description.dump(), root["baseDirectory"].get<std::string>());
        } catch (const std::runtime_error& e) {
            throw Refused(e.what());
        }
        if (parsed.volumes.empty()) {
            throw Refused("the description has no volume to attach");
        }
        // Nothing the running machine uses already.
        std::vector<const DiskModel*> disks;
        for (const DiskModel& disk : machine_.disks) {
            disks.push_back(&disk);
        }
        for (const DiskModel* disk : additions_.Disks()) {
            disks.push_back(disk);
        }
        const std::vector<const VolumeModel*> volumes = AllVolumes(machine_, &additions_);
        for (const DiskModel& disk : parsed.disks) {
            for (const DiskModel* other : disks) {
                if (other->number == disk.number) {
                    throw Refused("disk number " + std::to_string(disk.number) + " is in use");
                }
                if (SameFile(other->path, disk.path)) {
                    throw Refused("the image " + disk.path + " is disk " +
                                  std::to_string(other->number) + " already");
                }
            }
        }
        for (const VolumeModel& volume : parsed.volumes) {
            if (volume.boot || volume.system) {
                throw Refused(Name(volume) +
                              ": a plugged volume cannot be the boot or system volume");
            }
            for (const VolumeModel* other : volumes) {
                if (other->guid == volume.guid) {
                    throw Refused(Name(volume) + " is known already");
                }
                if (other->deviceNumber == volume.deviceNumber) {
                    throw Refused("device number " + std::to_string(volume.deviceNumber) +
                                  " is in use");
                }
                for (const std::string& mount : volume.mountPoints) {
                    for (const std::string& used : other->mountPoints) {
                        // Compared without regard to case, so a request for "d:" is refused while
                        // "D:" is in use.
                        if (Uppercased(mount) == Uppercased(used)) {
                            throw Refused("mount point " + mount + " is in use");
                        }
                    }
                }
            }
        }
    } catch (const Refused& e) {
        HostLog(std::string("Attach refused: ") + e.what());
        return Answer("error", e.what());
    }

    // From here on the model is kept for good, even if attaching fails below, and the pointers
    // handed out refer to this kept copy.
    const Machine& kept = additions_.Add(std::move(parsed));
    std::string done;
    for (const VolumeModel& volume : kept.volumes) {
        // Marked present before the driver attaches it, so the additions' lookups already find the
        // volume while the driver and the hook work on it.
        additions_.SetPresent(volume, true);
        bool inDriver = false;
        try {
            driver_.AttachVolume(volume);
            inDriver = true;
            if (hooks_.attached) {
                hooks_.attached(volume);
            }
        } catch (const std::exception& e) {
            // A volume the driver took but that could not be served leaves as well.
            if (inDriver) {
                if (hooks_.detaching) {
                    hooks_.detaching(volume);
                }
                driver_.DetachVolume(volume);
            }
            additions_.SetPresent(volume, false);
            // The volumes of this request attached so far leave again.
            for (const VolumeModel& earlier : kept.volumes) {
                if (&earlier == &volume) {
                    break;
                }
                if (hooks_.detaching) {
                    hooks_.detaching(earlier);
                }
                additions_.SetPresent(earlier, false);
                driver_.DetachVolume(earlier);
            }
            HostLog("Attach failed: " + std::string(e.what()));
            return Answer("error", "failed to attach " + Name(volume) + ": " + e.what());
        }
        const std::string line = "attached " + Name(volume) + " as " + volume.DeviceName() +
                                 " on disk " + std::to_string(volume.diskNumber);
        HostLog("Hot-plug: " + line);
        done += (done.empty() ? "" : "; ") + line;
    }
    return Answer("result", done);
}

// Searches the machine's own volumes, then the present plugged ones, then the stopped ones. A
// result says nothing about being attached, which callers test themselves. The added flag is true
// for a plugged volume, whose presence the caller must then update; the machine's own volumes are
// not tracked there. A plugged volume removed by Detach is in none of these places, so it takes a
// new attach request to bring it back.
const VolumeModel* HotPlug::RequestedVolume(const json& root, bool& added) {
    if (!root["volume"].is_string()) {
        throw Refused("\"volume\" must be a volume GUID");
    }
    std::string text = root["volume"].get<std::string>();
    // Braces are optional: 38 characters are the 36 of the GUID text plus two braces, and
    // substr(1, 36) keeps what lies between them.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    const std::optional<Guid> guid = Guid::Parse(text);
    if (!guid) {
        throw Refused("\"" + root["volume"].get<std::string>() + "\" is not a volume GUID");
    }
    const VolumeModel* volume = machine_.FindVolume(*guid);
    added = false;
    if (volume == nullptr) {
        volume = additions_.FindVolume(*guid);
        added = volume != nullptr;
    }
    if (volume == nullptr) {
        for (const VolumeModel* stopped : stoppedAdditions_) {
            if (stopped->guid == *guid) {
                volume = stopped;
                added = true;
            }
        }
    }
    if (volume == nullptr) {
        throw Refused("no volume {" + guid->ToString() + "} is attached");
    }
    return volume;
}

std::string HotPlug::Detach(std::string_view request) {
    std::lock_guard lock(mutex_);
    const VolumeModel* volume = nullptr;
    bool added = false;
    try {
        const json root = ParseObject(request, {"volume"});
        volume = RequestedVolume(root, added);
        if (machine_.storeVolume && *machine_.storeVolume == volume->guid) {
            throw Refused(Name(*volume) + " is the store volume; it stays while the host runs");
        }
        if (!IsAttached(*volume)) {
            throw Refused(Name(*volume) + " is not attached");
        }
    } catch (const Refused& e) {
        HostLog(std::string("Detach refused: ") + e.what());
        return Answer("error", e.what());
    }
    // The hook runs while the volume is still present and attached, so serving can end before the
    // stack goes away.
    if (hooks_.detaching) {
        hooks_.detaching(*volume);
    }
    if (added) {
        additions_.SetPresent(*volume, false);
    }
    driver_.DetachVolume(*volume);
    const std::string line = "detached " + Name(*volume) + " (" + volume->DeviceName() + ")";
    HostLog("Hot-plug: " + line);
    return Answer("result", line);
}

std::string HotPlug::ChangeState(std::string_view request) {
    std::lock_guard lock(mutex_);
    const VolumeModel* volume = nullptr;
    bool added = false;
    bool stop = false;
    try {
        const json root = ParseObject(request, {"volume", "state"});
        if (!root["state"].is_string() ||
            (root["state"].get<std::string>() != "stop" && root["state"].get<std::string>() != "start")) {
            throw Refused("\"state\" must be \"stop\" or \"start\"");
        }
        stop = root["state"].get<std::string>() == "stop";
        volume = RequestedVolume(root, added);
    } catch (const Refused& e) {
        HostLog(std::string("Volume state change refused: ") + e.what());
        return Answer("error", e.what());
    }
    // Answered as a result, not an error, and for both "stop" and "start", with nothing changed.
    // The test comes before the attached check, so the store volume gets this answer whatever its
    // state.
    if (machine_.storeVolume && *machine_.storeVolume == volume->guid) {
        const std::string line = Name(*volume) + " is in use by the driver's store; it restarts at the next boot";
        HostLog("Device setup: " + line);
        return json{{"result", line}, {"rebootRequired", true}}.dump();
    }
    std::string line;
    // True when the volume is already in the requested state: stop with nothing attached, or start
    // with it attached. Such a request succeeds without touching the driver. One of the machine's
    // own volumes that was detached counts as stopped here, so "start" brings it back.
    if (stop == !IsAttached(*volume)) {
        line = Name(*volume) + (stop ? " is stopped already" : " runs already");
    } else if (stop) {
        if (hooks_.detaching) {
            hooks_.detaching(*volume);
        }
        if (added) {
            additions_.SetPresent(*volume, false);
            // Remembering the volume here is what lets a later "start" find it, since lookups in
            // the additions skip absent volumes.
            stoppedAdditions_.insert(volume);
        }
        driver_.DetachVolume(*volume);
        line = "stopped " + Name(*volume) + " (" + volume->DeviceName() + ")";
    } else {
        // Presence is restored before the driver attaches the volume, in the same order as a new
        // attach.
        if (added) {
            additions_.SetPresent(*volume, true);
            stoppedAdditions_.erase(volume);
        }
        bool inDriver = false;
        try {
            driver_.AttachVolume(*volume);
            inDriver = true;
            if (hooks_.attached) {
                hooks_.attached(*volume);
            }
        } catch (const std::exception& e) {
            // As a failed attach: a volume that could not be served leaves again, stopped.
            if (inDriver) {
                if (hooks_.detaching) {
                    hooks_.detaching(*volume);
                }
                driver_.DetachVolume(*volume);
            }
            // Puts a plugged volume back among the stopped ones, so the failed start can be tried
            // again with the same GUID.
            if (added) {
                additions_.SetPresent(*volume, false);
                stoppedAdditions_.insert(volume);
            }
            HostLog("Start failed: " + std::string(e.what()));
            return Answer("error", "failed to start " + Name(*volume) + ": " + e.what());
        }
        line = "started " + Name(*volume) + " (" + volume->DeviceName() + ")";
    }
    HostLog("Device setup: " + line);
    return json{{"result", line}, {"rebootRequired", false}}.dump();
}

}  // namespace vyr::host
