/*
 * Turns the layout reply of an open disk into one of three report records, chosen by the partition
 * style, and prints such a record to the log. The style and the entries are read from a single
 * reply, so they describe the same moment. The printing half works from the finished record alone
 * and never goes back to the disk.
 */
#include "win-guest/management/win-guest-drive-layout.h"

#include <sstream>
#include <variant>

#include "common/logging/log-singleton.h"
#include "common/windows/storage/win-partition-info.h"
#include "common/windows/storage/win-partition-style.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// The argument type picks between this overload and the MBR one, so both loops in
// GetGuestDriveLayout call the same name.
GuestGptPartition ToGuest(const WinPartitionGptInfo& info) {
    GuestGptPartition p;
    p.number = info.number;
    p.offset = info.offset;
    p.length = info.length;
    p.type = info.type;
    p.id = info.id;
    p.attributes = info.attributes;
    p.name = info.name;
    return p;
}

GuestMbrPartition ToGuest(const WinPartitionMbrInfo& info) {
    GuestMbrPartition p;
    p.number = info.number;
    p.offset = info.offset;
    p.length = info.length;
    p.type = info.type;
    p.bootable = info.bootable;
    p.recognizedPartition = info.recognizedPartition;
    p.hiddenSectors = info.hiddenSectors;
    return p;
}

// Runs the style through its stream operator, so the log gets a name such as MBR instead of a
// number.
std::string StyleText(PartitionStyle style) {
    std::ostringstream text;
    text << style;
    return text.str();
}

}  // namespace

GuestDriveLayout GetGuestDriveLayout(const WinDisk& disk) {
    const WinDriveLayoutInfo info = disk.GetDriveLayout();
    const std::vector<WinPartitionInfo> entries = info.GetPartitions();
    switch (info.GetPartitionStyle()) {
        case WinPartitionStyle::GPT: {
            const WinDriveLayoutGptInfo head = info.GetGptInfo();
            // The partitionStyle field is not assigned in any of the three branches; each record
            // type brings its own value, which LogDriveLayout later prints.
            GuestGptDriveLayout layout;
            layout.diskId = head.diskId;
            layout.maxPartitionCount = head.maxPartitionCount;
            layout.startingUsableOffset = head.startingUsableOffset;
            layout.usableLength = head.usableLength;
            for (const WinPartitionInfo& entry : entries) {
                layout.partitions.push_back(ToGuest(entry.GetGptInfo()));
            }
            return layout;
        }
        case WinPartitionStyle::MBR: {
            GuestMbrDriveLayout layout;
            layout.signature = info.GetMbrInfo().signature;
            // Unused slots are kept: a disk with one partition still gives four entries, three of
            // them with number, type, offset and length 0.
            for (const WinPartitionInfo& entry : entries) {
                layout.partitions.push_back(ToGuest(entry.GetMbrInfo()));
            }
            return layout;
        }
        // Reads only the fields that every entry carries, because the style-specific getters would
        // throw for an entry of another style.
        default: {
            GuestRawDriveLayout layout;
            for (const WinPartitionInfo& entry : entries) {
                GuestRawPartition p;
                p.number = entry.partitionNumber;
                p.offset = entry.startingOffset;
                p.length = entry.partitionLength;
                layout.partitions.push_back(p);
            }
            return layout;
        }
    }
}

void LogDriveLayout(const GuestDriveLayout& layout) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    // std::get_if gives null when the variant holds another alternative, so exactly one of these
    // branches can run for a layout.
    if (const auto* mbr = std::get_if<GuestMbrDriveLayout>(&layout)) {
        log.LogFormat(kLogInfo, "[WinDisk] %1%Layout: %2%, signature: %3%", Indent{1},
                      StyleText(mbr->partitionStyle), mbr->signature);
        for (const GuestMbrPartition& p : mbr->partitions) {
            std::ostringstream type;
            WriteMbrPartitionType(type, static_cast<std::uint8_t>(p.type));
            // The bootable mark brings its own leading space and is empty otherwise, so a plain
            // partition leaves no gap before the comma.
            log.LogFormat(
                kLogInfo, "[WinDisk] %1%> Partition %2%, type: %3%%4%, offset: %5%, length: %6%",
                Indent{2}, p.number, type.str(), p.bootable ? " bootable" : "", p.offset, p.length);
        }
    } else if (const auto* gpt = std::get_if<GuestGptDriveLayout>(&layout)) {
        // GPT has no head record here, unlike the other two styles. The disk test compares the log
        // record by record, so adding one changes its expected list.
        for (const GuestGptPartition& p : gpt->partitions) {
            std::ostringstream type;
            WriteGptPartitionType(type, p.type);
            log.LogFormat(
                kLogInfo,
                "[WinDisk] %1%> Partition %2%, type: %3%, id: %4%, offset: %5%, length: %6%",
                Indent{2}, p.number, type.str(), p.id.ToString(true), p.offset, p.length);
        }
    } else if (const auto* raw = std::get_if<GuestRawDriveLayout>(&layout)) {
        log.LogFormat(kLogInfo, "[WinDisk] %1%Layout: %2%", Indent{1},
                      StyleText(raw->partitionStyle));
        for (const GuestRawPartition& p : raw->partitions) {
            log.LogFormat(kLogInfo, "[WinDisk] %1%> Partition %2%, offset: %3%, length: %4%",
                          Indent{2}, p.number, p.offset, p.length);
        }
    }
}

}  // namespace vyr::win_guest
