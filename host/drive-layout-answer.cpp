/*
 * Serialises a parsed partition table into the bytes of the drive-layout reply and builds the head
 * of the device descriptor. AnswerDriveLayout picks GptLayout, MbrLayout or a bare head by the
 * table's style. Both builders settle the number of entries first, because LayoutWriter sizes its
 * buffer once, then write fields at fixed offsets and take the buffer out at the end. The caller's
 * capacity is compared with the finished layout, which is sent whole or not at all, while the
 * descriptor is cut to fit.
 */
#include "host/drive-layout-answer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/byte-order.h"
#include "platform/utf16.h"

namespace vyr::host {

namespace {

constexpr size_t kHeadSize = 48;
constexpr size_t kEntrySize = 144;
constexpr uint32_t kStyleMbr = 0;
constexpr uint32_t kStyleGpt = 1;
constexpr uint32_t kStyleRaw = 2;

// Decides the byte at offset 34 of an MBR entry. A type outside the list gives 0 there, as the
// extended type 0x05 does.
bool IsRecognizedMbrType(uint8_t type) {
    switch (type) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            return true;
        default:
            return false;
    }
}

class LayoutWriter {
public:
    // The vector starts zero-filled, so padding, unused entries and fields left unwritten read as
    // 0. The number of entries is fixed here; the writing methods do not check offsets or indexes
    // against it.
    LayoutWriter(uint32_t style, size_t entries) : bytes_(kHeadSize + entries * kEntrySize) {
        Put<uint32_t>(0, style);
        Put<uint32_t>(4, static_cast<uint32_t>(entries));
    }

    template <typename T>
    void Put(size_t offset, T value) {
        StoreLe<T>(reinterpret_cast<std::byte*>(bytes_.data() + offset), value);
    }
    void PutGuid(size_t offset, const Guid& guid) {
        std::memcpy(bytes_.data() + offset, guid.bytes.data(), 16);
    }

    // Style, offset, length and number of entry `index`; returns the entry's offset.
    size_t Entry(size_t index, uint32_t style, const Partition& p) {
        // Entry 0 starts right after the head at 48, entry 1 at 48 + 144 = 192.
        const size_t at = kHeadSize + index * kEntrySize;
        Put<uint32_t>(at, style);
        Put<uint64_t>(at + 8, p.offset);
        Put<uint64_t>(at + 16, p.length);
        Put<uint32_t>(at + 24, p.number);
        return at;
    }

    void MbrEntry(size_t index, const Partition& p, uint32_t number) {
        // The number comes separately from the partition because the extended partition has to be
        // reported as 0; working on a copy leaves the table as it is.
        Partition numbered = p;
        numbered.number = number;
        const size_t at = Entry(index, kStyleMbr, numbered);
        bytes_[at + 32] = p.mbrType;
        bytes_[at + 33] = p.bootIndicator ? 1 : 0;
        bytes_[at + 34] = IsRecognizedMbrType(p.mbrType) ? 1 : 0;
        Put<uint32_t>(at + 36, p.mbrHiddenSectors);
    }

    void UnusedMbrEntry(size_t index) { Put<uint32_t>(kHeadSize + index * kEntrySize, kStyleMbr); }

    // Moves the buffer out, so this must be the last call on a writer.
    std::vector<uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> GptLayout(const PartitionTable& table) {
    LayoutWriter w(kStyleGpt, table.partitions.size());
    w.PutGuid(8, table.diskGuid);
    w.Put<uint64_t>(24, table.gptFirstUsableOffset);
    w.Put<uint64_t>(32, table.gptUsableLength);
    w.Put<uint32_t>(40, table.gptEntryCount);
    for (size_t i = 0; i < table.partitions.size(); ++i) {
        const Partition& p = table.partitions[i];
        const size_t at = w.Entry(i, kStyleGpt, p);
        w.PutGuid(at + 32, p.typeGuid);
        w.PutGuid(at + 48, p.uniqueGuid);
        w.Put<uint64_t>(at + 64, p.attributes);
        const std::u16string name =
            platform::Utf8ToUtf16(p.name, platform::Utf16Mode::Lenient).value_or(u"");
        // The name field runs from offset 72 to the entry's end at 144, which is 36 units of two
        // bytes. A longer name is cut there, since it would run into the next entry; a name of
        // exactly 36 units has no terminating zero.
        for (size_t k = 0; k < name.size() && k < 36; ++k) {
            w.Put<uint16_t>(at + 72 + 2 * k, name[k]);
        }
    }
    return w.Take();
}

std::vector<uint8_t> MbrLayout(const PartitionTable& table) {
    // Logical partitions are the ones numbered above 4. They are collected first because their
    // count sets the buffer size: two of them give 4 + 4 * 2 = 12 entries.
    std::vector<const Partition*> logical;
    for (const Partition& p : table.partitions) {
        if (p.number > 4) {
            logical.push_back(&p);
        }
    }
    LayoutWriter w(kStyleMbr, 4 + 4 * logical.size());
    w.Put<uint32_t>(8, table.mbrSignature);
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        // A partition found under the slot's number comes first; the extended partition is
        // considered when there is none.
        if (const Partition* p = table.Find(slot)) {
            w.MbrEntry(slot - 1, *p, slot);
        } else if (slot == table.mbrExtendedSlot) {
            w.MbrEntry(slot - 1, table.mbrExtended, 0);
        } else {
            w.UnusedMbrEntry(slot - 1);
        }
    }
    for (size_t i = 0; i < logical.size(); ++i) {
        // The first logical partition lands at entry 4, the second at entry 8.
        const size_t first = 4 + 4 * i;
        w.MbrEntry(first, *logical[i], logical[i]->number);
        for (size_t k = 1; k < 4; ++k) {
            w.UnusedMbrEntry(first + k);
        }
    }
    return w.Take();
}

}  // namespace

platform::DeviceReply AnswerDriveLayout(const PartitionTable& table, uint32_t capacity) {
    std::vector<uint8_t> layout;
    switch (table.style) {
        case PartitionStyle::Gpt:
            layout = GptLayout(table);
            break;
        case PartitionStyle::Mbr:
            layout = MbrLayout(table);
            break;
        case PartitionStyle::Raw:
            layout = LayoutWriter(kStyleRaw, 0).Take();
            break;
    }
    platform::DeviceReply reply;
    if (capacity < layout.size()) {
        reply.status = platform::STATUS_BUFFER_TOO_SMALL;
        return reply;
    }
    reply.information = layout.size();
    reply.data = std::move(layout);
    return reply;
}

platform::DeviceReply AnswerDeviceDescriptor(const DiskModel& disk, uint32_t capacity) {
    std::vector<uint8_t> head(kDeviceDescriptorSize);
    StoreLe<uint32_t>(reinterpret_cast<std::byte*>(head.data()), kDeviceDescriptorSize);
    // This size stays 40 even when the reply is cut below, so a caller with room for 8 bytes gets
    // both leading fields and learns how much to ask for.
    StoreLe<uint32_t>(reinterpret_cast<std::byte*>(head.data() + 4), kDeviceDescriptorSize);
    StoreLe<uint32_t>(reinterpret_cast<std::byte*>(head.data() + 28),
                      disk.file->IsBlockDevice() ? kBusTypeUnknown : kBusTypeFileBackedVirtual);
    head.resize(std::min<size_t>(head.size(), capacity));
    platform::DeviceReply reply;
    reply.information = head.size();
    reply.data = std::move(head);
    return reply;
}

}  // namespace vyr::host
