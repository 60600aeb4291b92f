/*
 * Turns the description of one replica disk into the entries it is replicated by: generated
 * partition tables, LVM areas and swap headers, and volumes read through a connector.
 * MakeDiskReplicatorSpec checks the geometry, lets an EntryBuilder walk the GPT or MBR layout,
 * then has the collected list sorted by offset and checked for overlaps. The builder appends in
 * layout order and leaves disk order to that last step. The volume connectors of a disk share one
 * quota tracker, which is also returned beside the spec.
 */
#include "guest/disk/disk-entries.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "disklib/synthetic/synthetic-gpt.h"
#include "disklib/synthetic/synthetic-lvm.h"
#include "disklib/synthetic/synthetic-mbr.h"
#include "disklib/synthetic/synthetic-swap.h"
#include "guest/disk/replication-storage.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"
#include "guest/volume/synthetic-volume-replicator.h"
#include "guest/volume/volume-replicator-connector.h"
#include "metrics/registry.h"

namespace vyr::guest {
namespace {

constexpr std::uint32_t kSwapPageSize = 4096;

// What every entry of one disk is built with, and the list it is appended to.
class EntryBuilder {
public:
    EntryBuilder(const std::string& replicationId, const GuestReplicatorComponents& components,
                 std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker, std::uint64_t sectorSize,
                 std::uint8_t blockShift)
        : mReplicationId(replicationId),
          mComponents(components),
          mQuotaTracker(std::move(quotaTracker)),
          mSectorSize(sectorSize),
          mBlockShift(blockShift) {}

    // Moves the list out, so it is called once, after AddGpt or AddMbr has filled it.
    std::vector<VolumeEntrySpec> TakeEntries() { return std::move(mEntries); }

    void AddGpt(const SyntheticGptDiskConfig& layout) {
        // Both table copies come from one BuildGpt call, so the partitions are all added before
        // it, and their content is walked in a second loop.
        disklib::SyntheticGptBuilder builder(layout.bootCodePath, layout.diskGuid, layout.capacity,
                                             mSectorSize);
        for (const SyntheticGptPartitionConfig& partition : layout.partitions) {
            builder.AddPartition(partition.uniqueGuid, partition.typeGuid, partition.attributes,
                                 partition.offset, partition.length);
        }
        const disklib::SyntheticGpt gpt = builder.BuildGpt();
        AddSynthetic(Generated("PRIMARY_GPT", gpt.layout.primaryOffset, gpt.layout.primarySize),
                     gpt.primary);
        // One counter serves the whole disk, so that LVM areas in different partitions get
        // different names: the first is LVMCONFIG0 and the next, even in another partition,
        // LVMCONFIG1.
        std::uint32_t lvmCounter = 0;
        for (const SyntheticGptPartitionConfig& partition : layout.partitions) {
            AddContent(partition.content, partition.offset, lvmCounter);
        }
        AddSynthetic(
            Generated("SECONDARY_GPT", gpt.layout.secondaryOffset, gpt.layout.secondarySize),
            gpt.secondary);
    }

    void AddMbr(const SyntheticMbrDiskConfig& layout) {
        disklib::SyntheticMbrBuilder builder(layout.bootCodePath, layout.signature,
                                             layout.capacity, mSectorSize);
        for (const SyntheticMbrPartitionConfig& slot : layout.partitions) {
            builder.AddPartition(slot.offset, slot.length, slot.type, slot.bootable);
        }
        const disklib::SyntheticMbr mbr = builder.BuildMbr();
        std::uint32_t lvmCounter = 0;
        for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
            // A new record begins at every fourth slot: slot 0 gives group 0 and "MBR", slot 4
            // gives group 1 and "EBR_1", slot 8 "EBR_2". The at() call throws if the builder made
            // fewer records than the slots call for.
            if (i % 4 == 0) {
                const std::size_t group = i / 4;
                const disklib::SyntheticMbr::Record& record = mbr.records.at(group);
                const std::string name = group == 0 ? "MBR" : "EBR_" + std::to_string(group);
                AddSynthetic(Generated(name, record.offset, record.device->Extent().Bytes()),
                             record.device);
            }
            AddContent(layout.partitions[i].content, layout.partitions[i].offset, lvmCounter);
        }
    }

private:
    VolumeInfo Generated(std::string name, std::uint64_t offset, std::uint64_t capacity) const {
        return VolumeInfo({}, std::move(name), offset, capacity, mBlockShift);
    }

    // A partition without content matches neither branch and adds no entry.
    void AddContent(const SyntheticPartitionContent& content, std::uint64_t partitionOffset,
                    std::uint32_t& lvmCounter) {
        if (const auto* volume = std::get_if<SyntheticVolumeConfig>(&content)) {
            // The entry covers the volume, which may be shorter than its partition.
            AddVolumeOrSwap(VolumeInfo(volume->device, volume->id, partitionOffset,
                                       volume->capacity, mBlockShift),
                            volume->filesystemType, volume->swapUuid);
        } else if (const auto* groups = std::get_if<std::vector<SyntheticLvmGroupConfig>>(&content)) {
            AddLvmConfig(*groups, partitionOffset, lvmCounter);
        }
    }

    void AddLvmConfig(const std::vector<SyntheticLvmGroupConfig>& groups,
                      std::uint64_t partitionOffset, std::uint32_t& counter) {
        for (const SyntheticLvmGroupConfig& group : groups) {
            disklib::SyntheticLvmConfigBuilder builder(group.vgId, group.vgName, group.pvId,
                                                       group.pvDevice, group.pvSize, mSectorSize);
            for (const SyntheticLvmVolumeConfig& volume : group.volumes) {
                builder.AddLogicalVolume(volume.id, volume.name, volume.size);
            }
            // The same number goes into the generated configuration and into the entry's name, so
            // it is raised only after both are made.
            std::shared_ptr<disklib::SyntheticLvmConfig> config =
                builder.BuildLvmConfig(static_cast<int>(counter));
            VolumeInfo volume = Generated("LVMCONFIG" + std::to_string(counter),
                                          partitionOffset, config->Extent().Bytes());
            AddSynthetic(std::move(volume), std::move(config));
            ++counter;
            for (const SyntheticLvmVolumeConfig& lv : group.volumes) {
                // The offset is used as it stands, counted from the start of the disk. With a
                // partition at 1048576 and an LVM area of 1048576 bytes, the first volume can
                // start at 2097152.
                AddVolumeOrSwap(VolumeInfo(lv.device, lv.id, lv.offset, lv.size, mBlockShift),
                                lv.filesystemType, lv.swapUuid);
            }
        }
    }

    void AddVolumeOrSwap(VolumeInfo volume, const std::string& filesystemType,
                         const std::string& swapUuid) {
        // The comparison is exact, so "Swap" or "swapx" count as ordinary volumes and are read
        // through a connector.
        if (filesystemType == "swap") {
            // A swap area is not read through a filter: only its header is generated.
            auto device = std::make_shared<disklib::SyntheticLinuxSwapPartition>(
                volume.GetCapacity(), mSectorSize, swapUuid, kSwapPageSize);
            AddSynthetic(std::move(volume), std::move(device));
        } else {
            AddVolume(std::move(volume));
        }
    }

    void AddVolume(VolumeInfo volume) {
        // State is looked up by replication id and volume name, so the same volume under another
        // replication does not share it. With nothing saved, the entry starts from a default
        // state.
        std::optional<ReplicationPersistentState> loaded =
            mComponents.storage->LoadState(mReplicationId, volume.GetName());
        ReplicationPersistentState state = loaded ? std::move(*loaded) : ReplicationPersistentState{};
        auto metrics = std::make_shared<VolumeReplicatorMetrics>(
            GetGlobalLoggerFrontend(), mComponents.timerFactory, metrics::Registry::Instance(),
            mReplicationId, volume.GetName());
        // The entry still needs volume and state, so the connector is built first and both are
        // moved only in the last statement. Moving either earlier would hand the connector
        // moved-from values.
        auto connector = std::make_unique<VolumeReplicatorConnector>(
            volume, mComponents.digestRequestTimeout,
            VolumeReplicationState{state.session, state.mappingActive}, mComponents.timers,
            mComponents.filterConnector, mComponents.unallocatedCheckers,
            mComponents.deviceReaders, mComponents.trafficAllocator, mQuotaTracker,
            std::move(metrics));
        mEntries.push_back({std::move(volume), std::move(state), std::move(connector)});
    }

    void AddSynthetic(VolumeInfo volume,
                      std::shared_ptr<const disklib::ISyntheticLbaDevice> device) {
        auto connector = std::make_unique<SyntheticVolumeReplicatorConnector>(
            volume, std::move(device), mComponents.trafficAllocator);
        mEntries.push_back({std::move(volume), {}, std::move(connector)});
    }

    // Held by reference, as is mComponents, so the caller's objects must outlive the builder.
    // MakeDiskReplicatorSpec keeps it within one call.
    const std::string& mReplicationId;
    const GuestReplicatorComponents& mComponents;
    const std::shared_ptr<IVolumeSyncQuotaTracker> mQuotaTracker;
    const std::uint64_t mSectorSize;
    const std::uint8_t mBlockShift;
    std::vector<VolumeEntrySpec> mEntries;
};

std::string DescribeEntry(const VolumeInfo& volume) {
    std::ostringstream text;
    text << '"' << volume.GetName() << "\" (offset " << volume.GetOffset() << ", size "
         << volume.GetCapacity() << ")";
    return text.str();
}

// Puts the entries in disk order and refuses a list in which two of them share bytes or one
// reaches past the disk: the replica is written entry by entry at these offsets, so either would
// let one entry overwrite another or write beyond the replica disk. A partition table whose slots
// are not in disk order (a primary partition after the extended one) is valid and only reordered.
void OrderAndCheckEntries(std::vector<VolumeEntrySpec>& entries, std::uint64_t diskCapacity) {
    // Being stable, the sort keeps entries with equal offsets in the order they were appended, so
    // an overlap message names them the same way each time.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const VolumeEntrySpec& a, const VolumeEntrySpec& b) {
                         return a.volume.GetOffset() < b.volume.GetOffset();
                     });
    const VolumeInfo* previous = nullptr;
    std::uint64_t previousEnd = 0;
    for (const VolumeEntrySpec& entry : entries) {
        const VolumeInfo& volume = entry.volume;
        // Written as a subtraction because offset plus size could wrap around in 64 bits; testing
        // the size first keeps the subtraction from wrapping in turn. On a disk of 67108864 bytes,
        // an entry of 8388608 may start at 58720256 at the latest, so 62914560 is refused.
        if (volume.GetCapacity() > diskCapacity ||
            volume.GetOffset() > diskCapacity - volume.GetCapacity()) {
            VYR_THROW("Invalid disk layout: entry " + DescribeEntry(volume) +
                      " lies beyond the end of the disk. Disk size: " +
                      std::to_string(diskCapacity));
        }
        // In sorted order the last non-empty entry also has the furthest end, as those before it
        // passed this test, so one comparison is enough. An entry that starts exactly at
        // previousEnd is accepted.
        if (previous != nullptr && volume.GetOffset() < previousEnd) {
            VYR_THROW("Invalid disk layout: entry " + DescribeEntry(volume) +
                      " overlaps entry " + DescribeEntry(*previous));
        }
        // An empty entry holds no bytes, so a later one cannot overlap it. The sum below cannot
        // overflow, since the range check has bounded it by diskCapacity.
        if (volume.GetCapacity() != 0) {
            previous = &volume;
            previousEnd = volume.GetOffset() + volume.GetCapacity();
        }
    }
}

struct Geometry {
    std::uint32_t sectorSize;
    std::uint8_t blockShift;
    std::uint64_t capacity;
};

// The lambda is compiled for each layout type in the variant, so a layout added there needs these
// three fields.
Geometry GeometryOf(const SyntheticDiskConfig& disk) {
    return std::visit(
        [](const auto& layout) {
            return Geometry{layout.sectorSize, layout.blockShift, layout.capacity};
        },
        disk.layout);
}

}  // namespace

DiskSpecParts MakeDiskReplicatorSpec(const std::string& replicationId,
                                     const DiskReplicatorConfig& settings, SyntheticDiskConfig disk,
                                     const GuestReplicatorComponents& components) {
    // AddVolume uses the storage unconditionally, so its absence is reported here, before anything
    // is built, even for a disk without volumes.
    if (!components.storage) {
        VYR_THROW("Disk entries of " + replicationId + ": no replication storage");
    }
    std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker;
    if (components.congestionWindowSize != 0) {
        quotaTracker = std::make_shared<VolumeSyncQuotaTracker>(components.congestionWindowSize);
    } else {
        quotaTracker = std::make_shared<DummyVolumeSyncQuotaTracker>();
    }

    const Geometry geometry = GeometryOf(disk);
    // Only a power of two has a shift: 512 gives 9, while 1000 is refused.
    const std::uint8_t sectorShift = DiskInfo::ShiftFromBytes(geometry.sectorSize, "sector size");
    // A shift of 64 or more names no block size a 64-bit count can hold.
    if (geometry.blockShift > 63) {
        VYR_THROW("Invalid block size value: 2^" + std::to_string(geometry.blockShift) +
                  " does not fit 64 bits.");
    }
    // Must follow the check above, as shifting a 64-bit value by 64 or more is undefined.
    const std::uint8_t blockShift =
        DiskInfo::ShiftFromBytes(std::uint64_t{1} << geometry.blockShift, "block size");
    DiskInfo info(disk.diskId, geometry.capacity, sectorShift, blockShift);

    // The tracker is copied into the builder, not moved, because it is also returned in parts.
    EntryBuilder builder(replicationId, components, quotaTracker, geometry.sectorSize, blockShift);
    if (const auto* gpt = std::get_if<SyntheticGptDiskConfig>(&disk.layout)) {
        builder.AddGpt(*gpt);
    } else {
        builder.AddMbr(std::get<SyntheticMbrDiskConfig>(disk.layout));
    }
    std::vector<VolumeEntrySpec> entries = builder.TakeEntries();
    OrderAndCheckEntries(entries, geometry.capacity);

    DiskSpecParts parts;
    parts.spec = DiskReplicatorSpec{replicationId, std::move(info), settings, std::move(entries)};
    parts.quotaTracker = std::move(quotaTracker);
    return parts;
}

}  // namespace vyr::guest
