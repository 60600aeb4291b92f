// disklib-mkimage <layout.json> <out.img>: writes the synthetic devices of a layout at their
// offsets into a sparse image file, so that real partitioning, LVM and swap tools can check what
// the library makes.
//
// Layout (all sizes and offsets in bytes; every section but "capacity" is optional):
// {
//   "capacity": 67108864, "sectorSize": 512,
//   "gpt": {"diskGuid": "...", "bootCode": "", "partitions": [
//            {"guid": "...", "type": "...", "attributes": 0, "offset": 1048576, "length":
//            8388608}]},
//   "mbr": {"signature": 305419896, "bootCode": "", "slots": [
//            {"offset": 1048576, "length": 8388608, "type": 7, "bootable": true}, ...]},
//   "lvm": [{"offset": 1048576, "vgId": "...", "vgName": "vg", "pvId": "...", "pvDevice":
//   "/dev/sda2",
//            "pvSize": 8388608, "index": 0, "time": 1700000000,
//            "logicalVolumes": [{"id": "...", "name": "root", "size": 4194304}]}],
//   "swap": [{"offset": 9437184, "size": 4194304, "uuid": "..."}]
// }
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/fs/fs-impl.h"
#include "common/guid.h"
#include "common/ioc-container.h"
#include "common/logging/console-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/logging/log-singleton.h"
#include "disklib/lba.h"
#include "disklib/synthetic/synthetic-gpt.h"
#include "disklib/synthetic/synthetic-lvm.h"
#include "disklib/synthetic/synthetic-mbr.h"
#include "disklib/synthetic/synthetic-swap.h"

namespace {

using nlohmann::json;
using vyr::RuntimeException;
using vyr::disklib::ISyntheticLbaDevice;

// The returned reference points into the parsed layout, which main keeps alive for the whole run,
// so callers hold it without copying. A layout whose root is a list rather than an object ends
// here too, reported as missing 'capacity'.
const json& Field(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) {
        VYR_THROW(std::string("Layout: missing field '") + key + "'");
    }
    return object.at(key);
}

// The JSON library stores integers written without a minus sign as unsigned, so -5 and 1.5 both
// fail the kind test. Without that test, get would turn -5 into a huge 64-bit size.
std::uint64_t Unsigned(const json& object, const char* key) {
    const json& value = Field(object, key);
    if (!value.is_number_unsigned()) {
        VYR_THROW(std::string("Layout: field '") + key + "' must be a non-negative integer");
    }
    return value.get<std::uint64_t>();
}

// The fallback stands in for an absent key only. A key that is present with the wrong kind of
// value, null included, still goes through Unsigned and throws.
std::uint64_t UnsignedOr(const json& object, const char* key, std::uint64_t fallback) {
    return object.contains(key) ? Unsigned(object, key) : fallback;
}

std::string Text(const json& object, const char* key) {
    const json& value = Field(object, key);
    if (!value.is_string()) {
        VYR_THROW(std::string("Layout: field '") + key + "' must be a string");
    }
    return value.get<std::string>();
}

std::string TextOr(const json& object, const char* key, const std::string& fallback) {
    return object.contains(key) ? Text(object, key) : fallback;
}

const json& ListOr(const json& object, const char* key) {
    // Static because the function returns a reference: callers loop over the result directly, so
    // the empty list has to outlive the call.
    static const json empty = json::array();
    if (!object.contains(key)) {
        return empty;
    }
    const json& value = object.at(key);
    if (!value.is_array()) {
        VYR_THROW(std::string("Layout: field '") + key + "' must be a list");
    }
    return value;
}

std::uint32_t Narrow32(std::uint64_t value, const char* key) {
    // 4294967295 still passes and 4294967296 throws; a bare cast would silently store 0 for the
    // latter.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        VYR_THROW(std::string("Layout: field '") + key + "' does not fit 32 bits");
    }
    return static_cast<std::uint32_t>(value);
}

// Owns the descriptor of the output file. Copying is deleted because two owners would close the
// same descriptor number. Writes use absolute offsets, so devices can be placed in whatever order
// the caller likes.
class Image {
public:
    Image(const std::string& path, std::uint64_t capacity) : mCapacity(capacity) {
        // O_TRUNC drops what an earlier run left, so that every byte no device covers reads as
        // zero once the file is extended.
        mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mFd < 0) {
            VYR_THROW("Failed to create image '" + path + "': " + std::strerror(errno));
        }
        // Extends the empty file to its full size without writing data, which leaves holes where
        // the file system supports them.
        if (::ftruncate(mFd, static_cast<off_t>(capacity)) != 0) {
            VYR_THROW("Failed to size image '" + path + "': " + std::strerror(errno));
        }
    }
    // Covers the paths that leave by an exception. After Close the member is -1 and nothing is
    // closed here.
    ~Image() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Writes the whole device, read in its own block size, at the byte offset.
    void Write(std::uint64_t offset, const ISyntheticLbaDevice& device) {
        const vyr::disklib::Lba extent = device.Extent();
        const std::uint64_t size = extent.Bytes();
        // The end of the device may equal the capacity but not pass it. A plain 64-bit sum could
        // wrap to a small number and slip through this comparison, and pwrite would otherwise
        // lengthen the file beyond its declared size.
        if (vyr::disklib::CheckedAdd(offset, size, "Device end") > mCapacity) {
            VYR_THROW("Device of " + std::to_string(size) + " bytes at offset " +
                      std::to_string(offset) + " lies beyond the image's capacity");
        }
        std::vector<std::uint8_t> bytes(size, 0);
        // Reads from block 0 for the whole extent, counted in the device's own blocks. The buffer
        // holds the entire device, so memory use grows with its size.
        device.Read({extent.blockSize, 0}, bytes.data(), extent.value);
        std::uint64_t written = 0;
        while (written < size) {
            const ssize_t n = ::pwrite(mFd, bytes.data() + written, size - written,
                                       static_cast<off_t>(offset + written));
            // A signal arrived before anything was written; the same range is tried again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as a failure, since the loop would otherwise spin without
            // advancing. errno is read only for negative results, as a 0 does not set it.
            if (n <= 0) {
                VYR_THROW("Failed to write the image: " +
                          std::string(n < 0 ? std::strerror(errno) : "no progress"));
            }
            // pwrite may take fewer bytes than asked, so the next round continues in the buffer
            // and in the file from the same count.
            written += static_cast<std::uint64_t>(n);
        }
    }

    // Reports errors that the destructor would drop: fsync brings out failures of delayed writes.
    // It is to be called once, after the last Write.
    void Close() {
        const int fd = mFd;
        // Cleared before the calls below so that the destructor does not close the same number
        // again, even when this method throws.
        mFd = -1;
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            VYR_THROW(std::string("Failed to close the image: ") + std::strerror(errno));
        }
    }

private:
    int mFd = -1;
    std::uint64_t mCapacity;
};

void WriteGpt(Image& image, const json& gpt, std::uint64_t capacity, std::uint64_t sectorSize) {
    vyr::disklib::SyntheticGptBuilder builder(
        TextOr(gpt, "bootCode", ""), vyr::Guid::Parse(Text(gpt, "diskGuid")), capacity, sectorSize);
    // Identifiers, offset and length are required for each partition; only "attributes" may be
    // left out.
    for (const json& partition : ListOr(gpt, "partitions")) {
        builder.AddPartition(vyr::Guid::Parse(Text(partition, "guid")),
                             vyr::Guid::Parse(Text(partition, "type")),
                             UnsignedOr(partition, "attributes", 0), Unsigned(partition, "offset"),
                             Unsigned(partition, "length"));
    }
    // Built after the last AddPartition, so the table holds them all. The two copies of the table
    // are separate devices, and the layout in the result says where each belongs.
    const vyr::disklib::SyntheticGpt table = builder.BuildGpt();
    image.Write(table.layout.primaryOffset, *table.primary);
    image.Write(table.layout.secondaryOffset, *table.secondary);
}

void WriteMbr(Image& image, const json& mbr, std::uint64_t capacity, std::uint64_t sectorSize) {
    vyr::disklib::SyntheticMbrBuilder builder(TextOr(mbr, "bootCode", ""),
                                              Narrow32(Unsigned(mbr, "signature"), "signature"),
                                              capacity, sectorSize);
    // The position in the list matters: {} is passed on as a slot with offset, length and type 0
    // rather than skipped, so it keeps later entries in their places.
    for (const json& slot : ListOr(mbr, "slots")) {
        const std::uint64_t type = UnsignedOr(slot, "type", 0);
        // Checked before the cast to one byte, which would turn 263 into 7.
        if (type > 0xFF) {
            VYR_THROW("Layout: partition type " + std::to_string(type) + " does not fit one byte");
        }
        const bool bootable = slot.contains("bootable") && Field(slot, "bootable").is_boolean() &&
                              slot.at("bootable").get<bool>();
        builder.AddPartition(UnsignedOr(slot, "offset", 0), UnsignedOr(slot, "length", 0),
                             static_cast<std::uint8_t>(type), bootable);
    }
    // The result can hold several tables at different offsets. Each is written on its own, so the
    // partition contents between them are left alone.
    for (const auto& record : builder.BuildMbr().records) {
        image.Write(record.offset, *record.device);
    }
}

void WriteLvm(Image& image, const json& lvm, std::uint64_t sectorSize) {
    // With "time" given, the clock returns that constant and the metadata does not depend on when
    // the tool runs; otherwise the system clock is used. Both branches below are wrapped in
    // LvmClock because a lambda and a function have no common type for the conditional operator.
    const bool fixedTime = lvm.contains("time");
    const auto time = static_cast<std::int64_t>(UnsignedOr(lvm, "time", 0));
    vyr::disklib::SyntheticLvmConfigBuilder builder(
        Text(lvm, "vgId"), Text(lvm, "vgName"), Text(lvm, "pvId"), Text(lvm, "pvDevice"),
        Unsigned(lvm, "pvSize"), sectorSize,
        fixedTime ? vyr::disklib::LvmClock([time] { return time; })
                  : vyr::disklib::LvmClock(vyr::disklib::LvmSystemClock));
    for (const json& lv : ListOr(lvm, "logicalVolumes")) {
        builder.AddLogicalVolume(Text(lv, "id"), Text(lv, "name"), Unsigned(lv, "size"));
    }
    const std::uint64_t index = UnsignedOr(lvm, "index", 0);
    // The builder takes an int, so anything above its maximum is refused before the cast could
    // make it negative.
    if (index > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        VYR_THROW("Layout: LVM index too large");
    }
    // The built device is a temporary that lives until the end of this statement, which is long
    // enough for Write to read it.
    image.Write(Unsigned(lvm, "offset"), *builder.BuildLvmConfig(static_cast<int>(index)));
}

void WriteSwap(Image& image, const json& swap, std::uint64_t sectorSize) {
    const vyr::disklib::SyntheticLinuxSwapPartition device(Unsigned(swap, "size"), sectorSize,
                                                           Text(swap, "uuid"));
    image.Write(Unsigned(swap, "offset"), device);
}

// Walks from the outermost exception to its innermost cause, one line each. The depth only selects
// the prefix: the first line carries the program's name, the rest "caused by".
void PrintError(const std::exception& error, int depth = 0) {
    std::cerr << (depth == 0 ? "disklib-mkimage: " : "  caused by: ") << error.what() << "\n";
    try {
        // Does nothing when no exception is nested, which ends the recursion. A nested object that
        // is not a std::exception ends it as well, without a line.
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        PrintError(nested, depth + 1);
    } catch (...) {
    }
}

}  // namespace

// Exit codes: 0 when the image is complete, 1 for a failure reported through PrintError, 2 for a
// wrong number of arguments.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: disklib-mkimage <layout.json> <out.img>\n";
        return 2;
    }
    try {
        // Warnings and failures of the library go to the console; detail records are not wanted
        // here.
        auto container = std::make_shared<vyr::IocContainer>();
        container->RegisterInstance<vyr::LoggerFrontendStaticConfig>(
            std::make_shared<vyr::LoggerFrontendStaticConfig>(
                vyr::kLogWarning, 0,
                std::vector<std::shared_ptr<vyr::LogRecordAttribute>>{
                    std::make_shared<vyr::LogSeverityAttribute>()}));
        container->RegisterInstance<vyr::ILoggerBackend>(vyr::CreateConsoleLoggerBackend());
        container->RegisterInstance<vyr::fs::Fs>(std::make_shared<vyr::fs::FsImpl>());
        // The container is made global only once it is filled, and before the first builder is
        // created, so that library code looking up services there finds them.
        vyr::GetGlobalIocContainer() = container;

        std::ifstream file(argv[1]);
        if (!file) {
            VYR_THROW(std::string("Failed to open layout '") + argv[1] + "'");
        }
        // Malformed JSON throws a std::exception, so it ends in the handler below like the layout
        // errors.
        const json layout = json::parse(file);
        const std::uint64_t capacity = Unsigned(layout, "capacity");
        const std::uint64_t sectorSize = UnsignedOr(layout, "sectorSize", 512);
        // Comes before the Image is made, because opening the image truncates an existing file; a
        // bad sector size thus leaves that file untouched.
        vyr::disklib::CheckBlockSizeValue(sectorSize);

        // From here on a failure leaves a partly written image on disk. The sections go out in the
        // fixed order gpt, mbr, lvm, swap, whatever their order in the JSON, and where two cover
        // the same bytes the later one stays.
        Image image(argv[2], capacity);
        if (layout.contains("gpt")) {
            WriteGpt(image, layout.at("gpt"), capacity, sectorSize);
        }
        if (layout.contains("mbr")) {
            WriteMbr(image, layout.at("mbr"), capacity, sectorSize);
        }
        for (const json& lvm : ListOr(layout, "lvm")) {
            WriteLvm(image, lvm, sectorSize);
        }
        for (const json& swap : ListOr(layout, "swap")) {
            WriteSwap(image, swap, sectorSize);
        }
        // Called explicitly so that a failed flush leads to exit code 1 instead of being lost in
        // the destructor.
        image.Close();
        return 0;
    } catch (const std::exception& error) {
        PrintError(error);
        return 1;
    }
}
