#pragma once
// A volume as its writers see it: a byte range of a disk. A write reaches the disk first and then
// the volume's write-completion path (the seam through which the filter driver sees completed
// writes), whatever its result, so that a failed write is reported as such rather than lost.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "host/disk-file.h"

namespace vyr::host {

// Called once per write after the disk has been written: offset on the volume, the data written and
// 0 or the errno value of the disk write. May be called from several threads at once.
using WriteCompletion =
    std::function<void(uint64_t offset, std::span<const std::byte> data, int error)>;

class IVolumeIo {
public:
    virtual ~IVolumeIo() = default;
    // Size in bytes, a multiple of 512.
    virtual uint64_t Size() const = 0;
    // The range must lie inside the volume (the caller checks). Return 0 or an errno value.
    virtual int Read(uint64_t offset, std::span<std::byte> data) = 0;
    virtual int Write(uint64_t offset, std::span<const std::byte> data) = 0;
    virtual int Flush() = 0;
};

// A volume on a disk file. Thread-safe.
class VolumeIo final : public IVolumeIo {
public:
    VolumeIo(std::shared_ptr<DiskFile> disk, uint64_t offset, uint64_t length,
             WriteCompletion completion)
        : disk_(std::move(disk)),
          offset_(offset),
          length_(length),
          completion_(std::move(completion)) {}

    uint64_t Size() const override { return length_; }
    int Read(uint64_t offset, std::span<std::byte> data) override {
        return disk_->ReadAt(offset_ + offset, data);
    }
    int Write(uint64_t offset, std::span<const std::byte> data) override {
        const int error = disk_->WriteAt(offset_ + offset, data);
        if (completion_) {
            completion_(offset, data, error);
        }
        return error;
    }
    int Flush() override { return disk_->Flush(); }

private:
    std::shared_ptr<DiskFile> disk_;
    uint64_t offset_;
    uint64_t length_;
    WriteCompletion completion_;
};

}  // namespace vyr::host
