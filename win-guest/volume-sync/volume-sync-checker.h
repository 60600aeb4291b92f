#pragma once
// What the volume synchroniser asks of an unallocated checker: given a batch of sync items, which
// of them lie wholly in clusters the volume's file system does not use, so that their data need not
// be sent.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "async/async-task.h"
#include "async/unit.h"

namespace vyr::guest {

// One region of the volume being synchronised.
struct UnallocatedCheckItem {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;  // bytes from the start of the volume
    std::uint64_t size = 0;    // bytes
};

struct UnallocatedCheckNode {
    UnallocatedCheckItem item;
    UnallocatedCheckNode* next = nullptr;
};

// `count` items: the node `first` and those reached from it through `next`, in the synchroniser's
// order.
struct UnallocatedCheckBatch {
    std::uint64_t count = 0;
    UnallocatedCheckNode* first = nullptr;
};

// The text of a sync item in log lines: "id: 7, offset: 0x2000, size: 4096".
std::string SyncItemText(std::uint64_t id, std::uint64_t offset, std::uint64_t size);

// The volume a synchroniser works on, shared by its parts.
struct VolumeSyncVolumeInfo {
    std::u16string devicePath;  // the path the volume is opened by
    std::string logName;        // the volume's name in log lines
};

class IVolumeSyncUnallocatedChecker {
public:
    virtual ~IVolumeSyncUnallocatedChecker() = default;
    // Fills result[i] for the i-th item of the batch: true when the item is (or may be) allocated,
    // false when every cluster under it is free. Only inside a task.
    virtual AsyncTask<Unit> CheckItems(UnallocatedCheckBatch& batch, std::span<bool> result) = 0;
};

class IVolumeSyncUnallocatedCheckers {
public:
    virtual ~IVolumeSyncUnallocatedCheckers() = default;
    // A checker of one volume; nothing is opened until its first check.
    virtual std::unique_ptr<IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const VolumeSyncVolumeInfo> volume) = 0;
};

}  // namespace vyr::guest
