#pragma once
// A volume of the machine model as its own driver under the filter: the bottom of the volume's stack in
// the kernel substitute. Reads and writes go to the disk at the volume's offset; control requests get
// the model's answers (storage-answers.h). Thread-safe.
//
// A volume whose files the kernel substitute serves from a drive folder (kshim::AddFsVolume) also hands
// every write inside the folder's cluster window to the substitute, so that a raw write to a file's
// clusters lands in that file, as it does on a mounted volume.
#include "host/machine-model.h"
#include "win-filter/kshim/machine.h"

namespace vyr::host {

class KernelVolume final : public kshim::IVolumeHandler {
public:
    // `volume` must outlive this object.
    explicit KernelVolume(const VolumeModel& volume) : volume_(volume) {}

    // The volume's files are served from a folder whose clusters start at byte `windowOffset` of the
    // volume and span `windowLength` bytes. Call before the volume is used.
    void SetFileWindow(uint64_t windowOffset, uint64_t windowLength) {
        windowOffset_ = windowOffset;
        windowLength_ = windowLength;
    }

    // Transfers must be whole sectors inside the volume: a read from the end on gives
    // STATUS_END_OF_FILE and one that crosses it is cut short; a write that does not fit is refused
    // with STATUS_INVALID_PARAMETER. A failed disk transfer gives STATUS_IO_DEVICE_ERROR
    // (STATUS_DISK_FULL when the disk has no room).
    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override;
    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length,
                   uintptr_t* information) override;
    NTSTATUS Control(uint32_t code, const void* input, uint32_t input_length, void* output,
                     uint32_t output_length, uintptr_t* information) override;

private:
    const VolumeModel& volume_;
    uint64_t windowOffset_ = 0;
    uint64_t windowLength_ = 0;
};

// The status of a request as an errno value for the NBD front end: 0 on success, ENOSPC for a full
// disk, EINVAL for a refused request, ENOMEM for lack of resources and EIO otherwise.
int ErrnoOfStatus(NTSTATUS status);

}  // namespace vyr::host
