#pragma once
// A synthetic device made of several devices placed side by side in one address range.
#include <cstdint>
#include <map>
#include <memory>

#include "disklib/lba.h"

namespace vyr::disklib {

// Invariants: the devices' ranges [start, start + extent) do not overlap and lie inside the extent;
// every start and device extent has the aggregated device's block size. Blocks that no device
// covers are gaps: Read leaves those bytes of the caller's buffer unchanged. Building (AddDevice)
// needs external synchronisation; once built, Read is safe from several threads.
class SyntheticAggregatedDev : public ISyntheticLbaDevice {
public:
    explicit SyntheticAggregatedDev(Lba extent);

    // Places the device at `start`. Throws RuntimeException on a block size mismatch, a device that
    // reaches beyond the extent, or one that overlaps a device added before ("Invalid partition
    // table: overlapping partitions detected. ..."); nothing is changed then. A device of extent 0
    // covers no blocks: a later device at the same start replaces it, and it never displaces a
    // non-empty device.
    void AddDevice(Lba start, std::shared_ptr<const ISyntheticLbaDevice> device);

    // Places the device right after the last one (by start address), or at block 0 when there is
    // none.
    void AddDevice(std::shared_ptr<const ISyntheticLbaDevice> device);

    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;

    // The extent given at construction, not the sum of the devices.
    Lba Extent() const override { return mExtent; }

private:
    struct Placed {
        Lba start;
        Lba extent;
        std::shared_ptr<const ISyntheticLbaDevice> device;
    };
    using Map = std::map<std::uint64_t, Placed>;

    // The first device that may overlap a range beginning at `first`.
    Map::const_iterator FirstCandidate(std::uint64_t first) const;

    Lba mExtent;
    Map mDevices;
};

}  // namespace vyr::disklib
