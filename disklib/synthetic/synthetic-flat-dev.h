#pragma once
// Base of the synthetic devices whose whole content is one byte array of exactly the extent's size.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/exception.h"
#include "disklib/lba.h"

namespace vyr::disklib {

class SyntheticFlatDev : public ISyntheticLbaDevice {
public:
    Lba Extent() const override { return mExtent; }

    // The device's content, extent.value * extent.blockSize bytes.
    const std::vector<std::uint8_t>& Content() const { return mBytes; }

protected:
    // Throws RuntimeException unless bytes holds exactly the extent.
    SyntheticFlatDev(std::vector<std::uint8_t> bytes, Lba extent);

    // Copies count blocks from block lba.value; throws RuntimeException on a block size mismatch or
    // a range beyond the extent ("Unable to access sectors beyond disk boundary. Disk size: N").
    // REQUIRES: count > 0 (callers answer count 0 before their error context).
    void ReadFlat(Lba lba, std::uint8_t* buffer, std::uint64_t count) const;

    // ReadFlat for count > 0, with any failure rethrown as RuntimeException "<what()>. Offset:
    // <lba>. Number of blocks: <count>" with the cause nested; `what` is called only on failure.
    template <typename WhatFn>
    void ReadFlatWithContext(Lba lba, std::uint8_t* buffer, std::uint64_t count,
                             WhatFn what) const {
        if (count == 0) {
            return;
        }
        try {
            ReadFlat(lba, buffer, count);
        } catch (...) {
            std::ostringstream text;
            text << what() << ". Offset: " << lba << ". Number of blocks: " << count;
            VYR_THROW_NESTED(text.str());
        }
    }

private:
    std::vector<std::uint8_t> mBytes;
    Lba mExtent;
};

}  // namespace vyr::disklib
