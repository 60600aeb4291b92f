/*
 * Builds the start of an LVM2 physical volume in memory and serves it as a read-only block device.
 * The builder's constructor and AddLogicalVolume check strings as they arrive; BuildLvmConfig then
 * checks the extent total, fills a zeroed array with label, PV header, metadata text and area
 * header, and hands it to a SyntheticLvmConfig. A checksum is computed only after the bytes it
 * covers are complete, so the order of the writes matters. Offsets inside the array are fixed in
 * bytes and do not depend on the block size of the device.
 */
#include "disklib/synthetic/synthetic-lvm.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace {

// Unit of the sizes in the metadata text and of the label position, also when the device is read
// in 4096-byte blocks.
constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kExtentSectors = 8192;  // 4 MiB extents
constexpr std::uint64_t kExtentBytes = kExtentSectors * kSectorBytes;
// 2048 * 512 equals kLvmConfigSize, so the first extent begins right where the generated device
// ends. The two constants must change together.
constexpr std::uint64_t kPeStartSectors = 2048;  // the data area begins 1 MiB into the PV
constexpr std::size_t kPvUuidLength = 32;

// Area layout of the generated array.
constexpr std::size_t kLabelOffset = 512;
// Byte 532, just past the checksum field at label + 16. A checksum can't cover its own field.
constexpr std::size_t kLabelCrcStart = kLabelOffset + 20;
constexpr std::size_t kLabelEnd = kLabelOffset + 512;
constexpr std::size_t kPvHeaderOffset = kLabelOffset + 32;
constexpr std::uint64_t kMdaOffset = 4096;
// 4096 + 0xFF000 = 1048576, so the metadata area reaches exactly to the end of the first MiB.
constexpr std::uint64_t kMdaSize = 0xFF000;
constexpr std::size_t kMdaHeaderCrcStart = kMdaOffset + 4;
constexpr std::size_t kMdaHeaderEnd = kMdaOffset + 512;
constexpr std::uint64_t kTextOffsetInArea = 512;
// Byte 4608, which leaves 32768 - 4608 = 28160 bytes of the array for the text and its zero byte.
constexpr std::size_t kTextOffset = kMdaOffset + kTextOffsetInArea;

constexpr char kCreationHost[] = "kelvo_vyr";

// Section names become bare words of the metadata: keep them to the characters LVM allows in names.
void CheckName(const std::string& name, const char* what) {
    // The test for an empty name has to come first, because front() is undefined on an empty
    // string.
    const bool valid =
        !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '_' || c == '.' || c == '-';
        });
    if (!valid) {
        VYR_THROW(std::string("Invalid LVM ") + what + " name: '" + name + "'");
    }
}

// Quoted values may hold any text but control characters, which would break the line structure.
void CheckText(const std::string& text, const char* what) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
    // signed and would be refused as control characters.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        VYR_THROW(std::string("Invalid LVM ") + what + ": control characters are not allowed");
    }
}

// Removes dashes wherever they stand and checks the remaining count alone. The constructor calls
// it for that check, BuildLvmConfig for the bytes of the PV header.
std::string PvUuidField(const std::string& pvId) {
    std::string uuid;
    std::copy_if(pvId.begin(), pvId.end(), std::back_inserter(uuid),
                 [](char c) { return c != '-'; });
    if (uuid.size() != kPvUuidLength) {
        VYR_THROW("Invalid LVM physical volume id '" + pvId + "': expected " +
                  std::to_string(kPvUuidLength) + " characters besides dashes, found " +
                  std::to_string(uuid.size()));
    }
    return uuid;
}

// Writes LVM2's text configuration: no indentation, one value per line.
class TextWriter {
public:
    // Nesting is not tracked: the caller must match every Open with a Close, or the braces of the
    // text do not balance.
    void Open(const std::string& name) { mText << name << " {\n"; }
    void Close() { mText << "}\n"; }
    void Empty() { mText << "\n"; }
    void Number(const char* key, std::int64_t value) { mText << key << " = " << value << "\n"; }
    void Text(const char* key, const std::string& value) {
        mText << key << " = " << Quoted(value) << "\n";
    }
    void List(const char* key, std::initializer_list<const char*> values) {
        mText << key << " = [";
        // Empty before the first value and a comma afterwards, so an empty list comes out as [].
        const char* separator = "";
        for (const char* value : values) {
            mText << separator << Quoted(value);
            separator = ", ";
        }
        mText << "]\n";
    }
    // Written as it stands; a caller that passes a string value has to quote it first.
    void Line(const std::string& line) { mText << line << "\n"; }
    std::string Str() const { return mText.str(); }

    // A double-quoted string; the quote and the backslash are escaped as LVM's reader expects.
    static std::string Quoted(const std::string& value) {
        std::string quoted = "\"";
        for (char c : value) {
            if (c == '"' || c == '\\') {
                quoted.push_back('\\');
            }
            quoted.push_back(c);
        }
        quoted.push_back('"');
        return quoted;
    }

private:
    std::ostringstream mText;
};

}  // namespace

std::int64_t LvmSystemClock() {
    // The cast drops the fraction of a second.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// zlib inverts the register on entry and on return. Passing the complement as the start value
// makes the register begin at 0xF597A6CF, and the inversion at the end undoes zlib's last one.
// With size 0 the loop is skipped, data is not touched, and the start value comes back.
std::uint32_t LvmCrc(const std::uint8_t* data, std::size_t size) {
    uLong crc = 0x0A685930;  // the complement of LVM's initial value 0xF597A6CF
    while (size > 0) {
        // zlib takes the length as uInt, which can be narrower than size_t, so larger input goes
        // through in pieces of at most 1 GiB with the checksum carried along.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return ~static_cast<std::uint32_t>(crc);
}

SyntheticLvmConfig::SyntheticLvmConfig(std::vector<std::uint8_t> bytes, Lba extent)
    : mBytes(std::move(bytes)), mExtent(extent) {
}

void SyntheticLvmConfig::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    // Comes first because the comparison with the extent makes sense only when both count the same
    // block size.
    mExtent.CheckBlockSize(lba);
    std::uint64_t end = 0;
    // The overflow test catches a start near 2^64, where the sum would wrap to a small number and
    // pass the comparison.
    if (__builtin_add_overflow(lba.value, count, &end) || mExtent.value < end) {
        std::ostringstream text;
        text << "Unable to access data beyond device boundary. Offset: " << lba
             << ". Blocks: " << count << ". Device size: " << mExtent;
        VYR_THROW(text.str());
    }
    // In range of the extent, so these byte positions fit 64 bits.
    const std::uint64_t first = lba.value * lba.blockSize;
    const std::uint64_t bytes = count * lba.blockSize;
    // The comparison keeps the subtraction from wrapping when the read starts behind the array.
    // With 512-byte blocks, block 63 and count 2 give first = 32256 and bytes = 1024, of which 512
    // are copied and 512 become zeros.
    const std::uint64_t copied =
        first < mBytes.size() ? std::min<std::uint64_t>(bytes, mBytes.size() - first) : 0;
    if (copied > 0) {
        std::memcpy(buffer, mBytes.data() + first, copied);
    }
    std::memset(buffer + copied, 0, bytes - copied);
}

// The block size is converted in the initialiser list, so a bad one is reported before any fault
// in the strings. An empty clock is replaced by the system clock, since calling an empty
// std::function would throw.
SyntheticLvmConfigBuilder::SyntheticLvmConfigBuilder(std::string vgId, std::string vgName,
                                                     std::string pvId, std::string pvDevice,
                                                     std::uint64_t pvSize, std::uint64_t blockSize,
                                                     LvmClock clock)
    : mVgId(std::move(vgId)),
      mVgName(std::move(vgName)),
      mPvId(std::move(pvId)),
      mPvDevice(std::move(pvDevice)),
      mPvSize(pvSize),
      mConfigSize(Lba::FromBytes(blockSize, kLvmConfigSize)),
      mClock(clock ? std::move(clock) : LvmClock(LvmSystemClock)) {
    CheckText(mVgId, "volume group id");
    CheckName(mVgName, "volume group");
    CheckText(mPvId, "physical volume id");
    // The result is dropped; the call is made for its exception, so a bad id fails here and not at
    // build time.
    PvUuidField(mPvId);
    CheckText(mPvDevice, "physical volume device");
    // Later code subtracts kPeStartSectors from the sector count without a test of its own and
    // relies on this one. 1048064 bytes are 2047 sectors and are refused.
    if (mPvSize / kSectorBytes < kPeStartSectors) {
        VYR_THROW("Invalid LVM physical volume size: " + std::to_string(mPvSize) +
                  " bytes; at least " + std::to_string(kPeStartSectors * kSectorBytes) +
                  " are required");
    }
    // Checks the sum that BuildLvmConfig later stores in the PV header with a plain addition.
    CheckedAdd(mPvSize, kLvmConfigSize, "LVM device size");
}

void SyntheticLvmConfigBuilder::AddLogicalVolume(std::string id, std::string name,
                                                 std::uint64_t size) {
    // Both checks precede the append, so a refused volume leaves the list as it was.
    CheckText(id, "logical volume id");
    CheckName(name, "logical volume");
    mLogicalVolumes.push_back({std::move(id), std::move(name), size});
}

std::string SyntheticLvmConfigBuilder::MetadataText(const std::string& pvName,
                                                    std::int64_t now) const {
    const std::uint64_t devSize = mPvSize / kSectorBytes;
    // A partial extent at the end is not counted: 1 GiB has 2097152 sectors, and 2095104 / 8192 =
    // 255.75 gives 255.
    const std::uint64_t peCount = (devSize - kPeStartSectors) / kExtentSectors;

    TextWriter w;
    w.Open(mVgName);
    w.Text("id", mVgId);
    w.Number("seqno", 1);
    w.Text("format", "lvm2");
    w.List("status", {"RESIZEABLE", "READ", "WRITE"});
    w.List("flags", {});
    w.Number("extent_size", kExtentSectors);
    w.Number("max_lv", 0);
    w.Number("max_pv", 0);
    w.Number("metadata_copies", 0);

    w.Empty();
    w.Open("physical_volumes");
    // The stripes of the logical volumes refer to this section by name, so both places must use
    // the same pvName.
    w.Open(pvName);
    w.Text("id", mPvId);
    w.Text("device", mPvDevice);
    w.List("status", {"ALLOCATABLE"});
    w.List("flags", {});
    w.Number("dev_size", static_cast<std::int64_t>(devSize));
    w.Number("pe_start", kPeStartSectors);
    w.Number("pe_count", static_cast<std::int64_t>(peCount));
    w.Close();
    w.Empty();
    w.Close();

    // Without volumes the whole section is left out instead of being written empty.
    if (!mLogicalVolumes.empty()) {
        w.Empty();
        w.Open("logical_volumes");
        // Volumes lie back to back in the order they were added; this is the next free extent of
        // the physical volume.
        std::uint64_t firstExtent = 0;
        for (const LogicalVolume& lv : mLogicalVolumes) {
            // Must round as the sum in BuildLvmConfig does, or the limit checked there would not
            // hold for the extents written here.
            const std::uint64_t extents = lv.size / kExtentBytes;
            w.Open(lv.name);
            w.Text("id", lv.id);
            w.List("status", {"READ", "WRITE", "VISIBLE"});
            w.List("flags", {});
            w.Text("creation_host", kCreationHost);
            w.Number("creation_time", now);
            w.Number("segment_count", 1);
            w.Empty();
            w.Open("segment1");
            // Counts within the logical volume, so its single segment starts at 0. The position on
            // the physical volume is the number after pvName in the stripes.
            w.Number("start_extent", 0);
            w.Number("extent_count", static_cast<std::int64_t>(extents));
            w.Text("type", "striped");
            // A striped segment with one stripe is how LVM describes a linear volume.
            w.Number("stripe_count", 1);
            w.Line("stripes = [");
            w.Line(TextWriter::Quoted(pvName) + ", " + std::to_string(firstExtent));
            w.Line("]");
            w.Close();
            w.Close();
            w.Empty();
            firstExtent += extents;
        }
        w.Close();
    }
    // Closes the volume group; the entries after it stand at the top level of the text.
    w.Close();
    w.Empty();

    w.Text("contents", "Text Format Volume Group");
    w.Number("version", 1);
    w.Text("description", "Write from Kelvo VYR guest service");
    w.Text("creation_host", kCreationHost);
    w.Number("creation_time", now);
    return w.Str();
}

std::shared_ptr<SyntheticLvmConfig> SyntheticLvmConfigBuilder::BuildLvmConfig(int index) const {
    // Read once and passed on, so all creation times of one build agree.
    const std::int64_t now = mClock();
    const std::string pvName = "pv" + std::to_string(index);

    // Logical volumes beyond the physical volume's extents would describe data that is not there.
    const std::uint64_t peCount = (mPvSize / kSectorBytes - kPeStartSectors) / kExtentSectors;
    std::uint64_t usedExtents = 0;
    for (const LogicalVolume& lv : mLogicalVolumes) {
        usedExtents = CheckedAdd(usedExtents, lv.size / kExtentBytes, "LVM extent count");
    }
    if (usedExtents > peCount) {
        VYR_THROW("Invalid LVM layout: the logical volumes need " + std::to_string(usedExtents) +
                  " extents, the physical volume holds " + std::to_string(peCount));
    }

    // The zero fill does real work: it supplies the zero pairs that end the two area lists, the
    // unused rest of the headers and the byte that terminates the text.
    std::vector<std::uint8_t> bytes(kLvmConfigArraySize, 0);
    std::uint8_t* label = bytes.data() + kLabelOffset;
    std::memcpy(label, "LABELONE", 8);
    platform::StoreLe64(label + 8, 1);
    platform::StoreLe32(label + 20, kPvHeaderOffset - kLabelOffset);
    std::memcpy(label + 24, "LVM2 001", 8);
    std::uint8_t* pvHeader = bytes.data() + kPvHeaderOffset;
    const std::string uuid = PvUuidField(mPvId);
    // The field has exactly 32 bytes and no terminator, which the length check in PvUuidField
    // makes sufficient.
    std::memcpy(pvHeader, uuid.data(), kPvUuidLength);
    platform::StoreLe64(pvHeader + 32, mPvSize + kLvmConfigSize);
    platform::StoreLe64(pvHeader + 40, kLvmConfigSize);  // data area: offset, size 0
    platform::StoreLe64(pvHeader + 72, kMdaOffset);      // metadata area: offset, size
    platform::StoreLe64(pvHeader + 80, kMdaSize);
    platform::StoreLe32(pvHeader + 104, 2);  // header extension version
    platform::StoreLe32(pvHeader + 108, 1);  // header extension flags
    // Must follow all writes to the label and the PV header, because the range from 532 to 1024
    // includes both.
    platform::StoreLe32(label + 16,
                        LvmCrc(bytes.data() + kLabelCrcStart, kLabelEnd - kLabelCrcStart));

    const std::string text = MetadataText(pvName, now);
    const std::size_t space = bytes.size() > kTextOffset ? bytes.size() - kTextOffset : 0;
    std::uint64_t textSize = 0;
    // Strictly less, to keep one byte for the terminating zero; textSize counts that byte although
    // it is not copied. If the text does not fit, textSize stays 0 and leads to the exception
    // below.
    if (text.size() < space) {
        std::memcpy(bytes.data() + kTextOffset, text.data(), text.size());
        textSize = text.size() + 1;
    } else {
        GetLoggerFrontend().LogFormat(2, "[LVM] Config buffer too small");
    }
    if (textSize == 0) {
        VYR_THROW("Failed to generate LVM configuration");
    }

    std::uint8_t* mda = bytes.data() + kMdaOffset;
    std::memcpy(mda + 4, " LVM2 x[5A%r0N*>", 16);
    platform::StoreLe32(mda + 20, 1);
    platform::StoreLe64(mda + 24, kMdaOffset);
    platform::StoreLe64(mda + 32, kMdaSize);
    platform::StoreLe64(mda + 40, kTextOffsetInArea);
    platform::StoreLe64(mda + 48, textSize);
    // Stored before the header checksum is taken, since that covers this field as well.
    platform::StoreLe32(mda + 56, LvmCrc(bytes.data() + kTextOffset, textSize));
    platform::StoreLe32(
        mda, LvmCrc(bytes.data() + kMdaHeaderCrcStart, kMdaHeaderEnd - kMdaHeaderCrcStart));
    // The array is moved, not copied. mConfigSize still gives the full 1 MiB as the extent, so the
    // part of the metadata area beyond the array reads as zeros.
    return std::make_shared<SyntheticLvmConfig>(std::move(bytes), mConfigSize);
}

}  // namespace vyr::disklib
