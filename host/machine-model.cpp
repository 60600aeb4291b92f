/*
 * Turns a JSON description into a checked Machine and writes one back as JSON. LoadMachine reads
 * the text and takes the file's directory as the base for relative image paths; ParseMachine does
 * the rest. It opens the disks first, because each volume is then resolved to a byte range on one
 * of them, and takes the store volume last, because it must name a volume already parsed. The
 * first mistake throws std::runtime_error naming its place, so a caller gets a complete machine or
 * none.
 */
#include "host/machine-model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vyr::host {

namespace {

using nlohmann::json;

// Never returns, so callers may use a checked value right after the test without an else branch.
// The place comes first in the message, as in "disks[1]: ...".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("Invalid machine description: " + where + ": " + what);
}

// Refuses keys outside the list, so that a misspelled optional key is an error and does not
// silently fall back to its default. A key added to the format must be added to the caller's list
// as well.
void CheckKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> known) {
    if (!object.is_object()) {
        Fail(where, "expected an object");
    }
    for (const auto& item : object.items()) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const char* k) { return item.key() == k; })) {
            Fail(where, "unknown key \"" + item.key() + "\"");
        }
    }
}

// An empty fallback makes the key required. A key that is present with a null or otherwise wrong
// value is an error, even when there is a fallback.
uint32_t GetU32(const json& object, const std::string& where, const char* key,
                std::optional<uint32_t> fallback) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (!fallback) {
            Fail(where, std::string("missing \"") + key + "\"");
        }
        return *fallback;
    }
    // The value is compared as 64 bits, since reading 4294967296 straight into 32 bits would give
    // 0. The JSON parser stores -1 as signed and 5.0 as floating point, so both fail the first
    // test.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        Fail(where, std::string("\"") + key + "\" must be an unsigned 32-bit number");
    }
    return it->get<uint32_t>();
}

// An empty fallback makes the key required, as in GetU32. The limit counts bytes of UTF-8, not
// characters, and is not applied to the fallback.
std::string GetString(const json& object, const std::string& where, const char* key,
                      std::optional<std::string> fallback, size_t maxLength) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (!fallback) {
            Fail(where, std::string("missing \"") + key + "\"");
        }
        return *fallback;
    }
    if (!it->is_string()) {
        Fail(where, std::string("\"") + key + "\" must be a string");
    }
    std::string value = it->get<std::string>();
    if (value.size() > maxLength) {
        Fail(where, std::string("\"") + key + "\" is longer than " + std::to_string(maxLength));
    }
    return value;
}

// A missing key means false; numbers and strings such as "true" are refused.
bool GetBool(const json& object, const std::string& where, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return false;
    }
    if (!it->is_boolean()) {
        Fail(where, std::string("\"") + key + "\" must be true or false");
    }
    return it->get<bool>();
}

// The all-zero GUID is refused along with text that does not parse, so neither a volume nor the
// store reference can carry it.
Guid GetGuid(const json& value, const std::string& where) {
    if (!value.is_string()) {
        Fail(where, "a GUID must be a string");
    }
    const auto guid = Guid::Parse(value.get<std::string>());
    if (!guid || guid->IsZero()) {
        Fail(where, "\"" + value.get<std::string>() + "\" is not a GUID");
    }
    return *guid;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Each field's fallback is the value a fresh record already has, so the defaults live in the
// record's type alone and a partial description overrides just what it names.
OperatingSystemRecord ParseOs(const json& os) {
    const std::string where = "operatingSystem";
    CheckKeys(os, where,
              {"majorVersion", "minorVersion", "buildNumber", "servicePackMajor",
               "servicePackMinor", "productType", "productInfo", "installationType"});
    OperatingSystemRecord record;
    record.majorVersion = GetU32(os, where, "majorVersion", record.majorVersion);
    record.minorVersion = GetU32(os, where, "minorVersion", record.minorVersion);
    record.buildNumber = GetU32(os, where, "buildNumber", record.buildNumber);
    record.servicePackMajor = GetU32(os, where, "servicePackMajor", record.servicePackMajor);
    record.servicePackMinor = GetU32(os, where, "servicePackMinor", record.servicePackMinor);
    record.productType = GetU32(os, where, "productType", record.productType);
    if (record.productType < 1 || record.productType > 3) {
        Fail(where, "\"productType\" must be 1, 2 or 3");
    }
    if (record.servicePackMajor > 255 || record.servicePackMinor > 255) {
        Fail(where, "a service pack number must be at most 255");
    }
    record.productInfo = GetU32(os, where, "productInfo", record.productInfo);
    record.installationType = GetString(os, where, "installationType", record.installationType, 64);
    return record;
}

// Builds the identifier in one of two forms. A GPT partition or a whole-disk volume gets the
// prefix and 16 GUID bytes, 24 in all; a partition on a disk of another style gets 12 bytes from
// the disk signature and the volume's offset. The volume's GUID, partition number and offset must
// be set before the call.
std::vector<uint8_t> UniqueId(const DiskModel& disk, const VolumeModel& volume) {
    std::vector<uint8_t> id;
    const std::string prefix = "DMIO:ID:";
    if (volume.partitionNumber == 0 || disk.table.style == PartitionStyle::Gpt) {
        // A whole-disk volume has no partition GUID to use, so its own GUID takes that place.
        const Partition* p =
            volume.partitionNumber == 0 ? nullptr : disk.table.Find(volume.partitionNumber);
        const Guid& guid = p != nullptr ? p->uniqueGuid : volume.guid;
        id.assign(prefix.begin(), prefix.end());
        id.insert(id.end(), guid.bytes.begin(), guid.bytes.end());
        return id;
    }
    // Both numbers are stored lowest byte first. Signature 0x11223344 with a volume at 1 MiB
    // (0x100000) gives 44 33 22 11, then 00 00 10 00 00 00 00 00.
    for (int i = 0; i < 4; ++i) {
        id.push_back(static_cast<uint8_t>(disk.table.mbrSignature >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        id.push_back(static_cast<uint8_t>(volume.offset >> (8 * i)));
    }
    return id;
}

// Base "/a" and "b.img" give "/a/b.img", and base "/a/" gives the same. An absolute path is
// returned unchanged.
std::string JoinPath(const std::string& base, const std::string& path) {
    if (path.empty() || path.front() == '/' || base.empty()) {
        return path;
    }
    return base.back() == '/' ? base + path : base + "/" + path;
}

}  // namespace

std::string VolumeModel::DeviceName() const {
    return "\\Device\\HarddiskVolume" + std::to_string(deviceNumber);
}

std::string VolumeModel::VolumeName() const {
    return "\\??\\Volume{" + guid.ToString() + "}";
}

// The result points into the machine's own vector, so it is good only while that vector is neither
// changed nor destroyed. Null means no such volume; the parser relies on that to detect
// duplicates.
const VolumeModel* Machine::FindVolume(const Guid& guid) const {
    for (const VolumeModel& v : volumes) {
        if (v.guid == guid) {
            return &v;
        }
    }
    return nullptr;
}

const VolumeModel* Machine::FindVolumeByDeviceNumber(uint32_t number) const {
    for (const VolumeModel& v : volumes) {
        if (v.deviceNumber == number) {
            return &v;
        }
    }
    return nullptr;
}

// Searches by the number given in the description, which need not match the position in the
// vector.
const DiskModel* Machine::FindDisk(uint32_t number) const {
    for (const DiskModel& d : disks) {
        if (d.number == number) {
            return &d;
        }
    }
    return nullptr;
}

// Compares device and inode, so another spelling of the path, a symbolic link and a hard link all
// count as the same file. If either path cannot be examined, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Machine ParseMachine(const std::string& text, const std::string& baseDirectory) {
    json root;
    try {
        // The library's own exception type is turned into the one that all other mistakes here
        // use.
        root = json::parse(text);
    } catch (const json::exception& e) {
        Fail("document", e.what());
    }
    CheckKeys(root, "document", {"operatingSystem", "disks", "volumes", "storeVolume"});
    Machine machine;
    if (root.contains("operatingSystem")) {
        machine.operatingSystem = ParseOs(root["operatingSystem"]);
    }
    if (!root.contains("disks") || !root["disks"].is_array() || root["disks"].empty()) {
        Fail("document", "\"disks\" must be a non-empty array");
    }
    for (size_t i = 0; i < root["disks"].size(); ++i) {
        const json& d = root["disks"][i];
        const std::string where = "disks[" + std::to_string(i) + "]";
        CheckKeys(d, where, {"number", "path", "friendlyName"});
        DiskModel disk;
        disk.number = GetU32(d, where, "number", std::nullopt);
        // The new disk is not in the list yet, so any match is an earlier one. The volume checks
        // below work the same way.
        if (machine.FindDisk(disk.number) != nullptr) {
            Fail(where, "disk number " + std::to_string(disk.number) + " is used twice");
        }
        const std::string path = GetString(d, where, "path", std::nullopt, 4096);
        if (path.empty()) {
            Fail(where, "\"path\" is empty");
        }
        disk.path = JoinPath(baseDirectory, path);
        disk.friendlyName = GetString(d, where, "friendlyName", std::string(), 256);
        // Errors from opening the image or reading its table are thrown again with the entry's
        // position, so the message tells which disk is meant.
        try {
            disk.file = std::make_shared<DiskFile>(disk.path);
            disk.table = ReadPartitionTable(*disk.file);
        } catch (const std::runtime_error& e) {
            Fail(where, e.what());
        }
        // One file under two names would be two disks writing the same blocks.
        for (const DiskModel& earlier : machine.disks) {
            if (SameFile(earlier.path, disk.path)) {
                Fail(where, "the image " + disk.path + " is disk " +
                                std::to_string(earlier.number) + " already");
            }
        }
        machine.disks.push_back(std::move(disk));
    }
    if (!root.contains("volumes") || !root["volumes"].is_array()) {
        Fail("document", "\"volumes\" must be an array");
    }
    // Shared by all volumes, so a mount point is unique in the whole machine and not just within
    // one volume.
    std::set<std::string> mountPoints;
    for (size_t i = 0; i < root["volumes"].size(); ++i) {
        const json& v = root["volumes"][i];
        const std::string where = "volumes[" + std::to_string(i) + "]";
        CheckKeys(v, where,
                  {"guid", "deviceNumber", "disk", "partition", "label", "fileSystem",
                   "mountPoints", "boot", "system"});
        VolumeModel volume;
        if (!v.contains("guid")) {
            Fail(where, "missing \"guid\"");
        }
        volume.guid = GetGuid(v["guid"], where);
        if (machine.FindVolume(volume.guid) != nullptr) {
            Fail(where, "volume GUID " + volume.guid.ToString() + " is used twice");
        }
        volume.deviceNumber = GetU32(v, where, "deviceNumber", std::nullopt);
        if (machine.FindVolumeByDeviceNumber(volume.deviceNumber) != nullptr) {
            Fail(where, "device number " + std::to_string(volume.deviceNumber) + " is used twice");
        }
        volume.diskNumber = GetU32(v, where, "disk", std::nullopt);
        // 0, the value when the key is absent, means the whole disk.
        volume.partitionNumber = GetU32(v, where, "partition", 0u);
        volume.label = GetString(v, where, "label", std::string(), 32);
        volume.fileSystem = GetString(v, where, "fileSystem", std::string("RAW"), 32);
        volume.boot = GetBool(v, where, "boot");
        volume.system = GetBool(v, where, "system");
        if (v.contains("mountPoints")) {
            if (!v["mountPoints"].is_array()) {
                Fail(where, "\"mountPoints\" must be an array of strings");
            }
            for (const json& m : v["mountPoints"]) {
                if (!m.is_string() || m.get<std::string>().empty() ||
                    m.get<std::string>().size() > 260) {
                    Fail(where, "a mount point must be a non-empty string of at most 260 bytes");
                }
                // Only the key in the set is upper-cased, so "c:\" clashes with "C:\" while the
                // volume keeps the spelling it was given.
                if (!mountPoints.insert(Upper(m.get<std::string>())).second) {
                    Fail(where, "mount point " + m.get<std::string>() + " is used twice");
                }
                volume.mountPoints.push_back(m.get<std::string>());
            }
        }
        // Points into machine.disks, which is complete by now; adding a disk inside this loop
        // could leave the pointer dangling.
        const DiskModel* disk = machine.FindDisk(volume.diskNumber);
        if (disk == nullptr) {
            Fail(where, "no disk number " + std::to_string(volume.diskNumber));
        }
        if (volume.partitionNumber == 0) {
            volume.offset = 0;
            volume.length = disk->file->Size();
        } else {
            const Partition* p = disk->table.Find(volume.partitionNumber);
            if (p == nullptr) {
                Fail(where, "disk " + std::to_string(disk->number) + " has no partition " +
                                std::to_string(volume.partitionNumber));
            }
            volume.offset = p->offset;
            volume.length = p->length;
        }
        // KernelVolume works in sectors of 512 bytes and cuts a read at the volume's end, which
        // stays on a sector boundary only if this holds.
        if (volume.length == 0 || volume.length % 512 != 0) {
            Fail(where, "the volume's size " + std::to_string(volume.length) +
                            " is not a positive multiple of 512 bytes");
        }
        // The ranges exclude their end, so neighbours may touch: volumes at 1 to 5 MiB and 5 to 15
        // MiB pass, because 5 < 5 is false. Volumes on different disks are not compared.
        for (const VolumeModel& other : machine.volumes) {
            if (other.diskNumber == volume.diskNumber &&
                volume.offset < other.offset + other.length &&
                other.offset < volume.offset + volume.length) {
                Fail(where, "overlaps volume " + other.guid.ToString());
            }
        }
        volume.disk = disk->file;
        // Has to follow the extent, since one form of the identifier contains the offset.
        volume.uniqueId = UniqueId(*disk, volume);
        machine.volumes.push_back(std::move(volume));
    }
    // Optional, but when present it must name one of the volumes parsed above.
    if (root.contains("storeVolume")) {
        const Guid store = GetGuid(root["storeVolume"], "storeVolume");
        if (machine.FindVolume(store) == nullptr) {
            Fail("storeVolume", "no volume " + store.ToString());
        }
        machine.storeVolume = store;
    }
    return machine;
}

Machine LoadMachine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Failed to open machine description " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        throw std::runtime_error("Failed to read machine description " + path);
    }
    const auto slash = path.find_last_of('/');
    // Image paths are thus relative to the description and not to the process:
    // "/srv/m/machine.json" gives "/srv/m", and a bare file name gives the current directory.
    return ParseMachine(text.str(), slash == std::string::npos ? "." : path.substr(0, slash));
}

// The counterpart of ParseMachine: every key written here must be in its lists of known keys, or
// the text could not be parsed again. Extents and unique identifiers are left out, as parsing
// derives them from the disks. Image paths are written with the base directory already joined on.
std::string DescribeMachine(const Machine& machine) {
    json root;
    const OperatingSystemRecord& os = machine.operatingSystem;
    root["operatingSystem"] = {
        {"majorVersion", os.majorVersion},         {"minorVersion", os.minorVersion},
        {"buildNumber", os.buildNumber},           {"servicePackMajor", os.servicePackMajor},
        {"servicePackMinor", os.servicePackMinor}, {"productType", os.productType},
        {"productInfo", os.productInfo},           {"installationType", os.installationType}};
    root["disks"] = json::array();
    for (const DiskModel& d : machine.disks) {
        json disk = {{"number", d.number}, {"path", d.path}};
        // Leaving the key out parses back to the same empty name.
        if (!d.friendlyName.empty()) {
            disk["friendlyName"] = d.friendlyName;
        }
        root["disks"].push_back(std::move(disk));
    }
    // Set explicitly, because with no volumes the value would otherwise be null, which the parser
    // refuses where it accepts an empty array.
    root["volumes"] = json::array();
    for (const VolumeModel& v : machine.volumes) {
        root["volumes"].push_back({{"guid", v.guid.ToString()},
                                   {"deviceNumber", v.deviceNumber},
                                   {"disk", v.diskNumber},
                                   {"partition", v.partitionNumber},
                                   {"label", v.label},
                                   {"fileSystem", v.fileSystem},
                                   {"mountPoints", v.mountPoints},
                                   {"boot", v.boot},
                                   {"system", v.system}});
    }
    if (machine.storeVolume) {
        root["storeVolume"] = machine.storeVolume->ToString();
    }
    return root.dump(2) + "\n";
}

}  // namespace vyr::host
