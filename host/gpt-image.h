#pragma once
// Creates a sparse disk image with a GPT (protective MBR, primary and backup headers and entry
// arrays), 512-byte sectors. Used to build the default machine.
#include <cstdint>
#include <string>
#include <vector>

#include "host/guid.h"

namespace vyr::host {

struct GptPartitionSpec {
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;  // inclusive
    Guid type;
    Guid unique;
    std::string name;  // UTF-8, at most 36 UTF-16 units
};

// The GPT type of a Windows basic data partition.
Guid BasicDataPartitionType();

// Creates (or replaces) `path` as a sparse file of `size` bytes holding the table. Throws
// std::runtime_error when the layout does not fit or the file cannot be written.
void CreateGptImage(const std::string& path, uint64_t size, const Guid& diskGuid,
                    const std::vector<GptPartitionSpec>& partitions);

}  // namespace vyr::host
