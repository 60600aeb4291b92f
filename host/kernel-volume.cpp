/*
 * Carries out sector transfers and control requests for one volume by adding the volume's offset
 * and using the disk file beneath it. Read, Write and Control clear the byte count first, so an
 * early return reports 0 bytes. A write goes to the disk first and then, where it meets the file
 * window, to the kernel substitute. Disk errors become NTSTATUS values here, and ErrnoOfStatus
 * turns a status back into an errno.
 */
#include "host/kernel-volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "host/storage-answers.h"
#include "platform/utf16.h"
#include "win-filter/kshim/fs-volume.h"

namespace vyr::host {

namespace {

constexpr uint64_t kVolumeSector = 512;

NTSTATUS StatusOfErrno(int error) {
    return error == ENOSPC ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR;
}

}  // namespace

NTSTATUS KernelVolume::Read(uint64_t offset, void* buffer, uint32_t length,
                            uintptr_t* information) {
    *information = 0;
    if (offset % kVolumeSector != 0 || length % kVolumeSector != 0 ||
        (length != 0 && buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (offset >= volume_.length) {
        return STATUS_END_OF_FILE;
    }
    // The check above keeps the subtraction from wrapping. A model built by ParseMachine has a
    // length that is a multiple of 512, so a shortened read is still whole sectors.
    const uint64_t count = std::min<uint64_t>(length, volume_.length - offset);
    const int error = volume_.disk->ReadAt(
        volume_.offset + offset, std::span(static_cast<std::byte*>(buffer), count));
    if (error != 0) {
        return StatusOfErrno(error);
    }
    *information = count;
    return STATUS_SUCCESS;
}

NTSTATUS KernelVolume::Write(uint64_t offset, const void* buffer, uint32_t length,
                             uintptr_t* information) {
    *information = 0;
    // Compares the length with the room left rather than adding it to the offset, which could
    // wrap. An empty write exactly at the end passes, while an empty read there gives
    // STATUS_END_OF_FILE.
    if (offset % kVolumeSector != 0 || length % kVolumeSector != 0 ||
        (length != 0 && buffer == nullptr) || offset > volume_.length ||
        length > volume_.length - offset) {
        return STATUS_INVALID_PARAMETER;
    }
    const int error = volume_.disk->WriteAt(
        volume_.offset + offset, std::span(static_cast<const std::byte*>(buffer), length));
    if (error != 0) {
        return StatusOfErrno(error);
    }
    // Intersects the write with the window. With a window of 1 MiB at 1 MiB, a 1024-byte write at
    // 1 MiB - 512 gives first = 1 MiB and end = 1 MiB + 512: the buffer's first 512 bytes are
    // skipped and the other 512 handed on. The default window length of 0 leaves nothing to hand
    // on.
    const uint64_t first = std::max(offset, windowOffset_);
    const uint64_t end = std::min(offset + length, windowOffset_ + windowLength_);
    if (first < end) {
        const std::u16string device =
            platform::Utf8ToUtf16(volume_.DeviceName(), platform::Utf16Mode::Lenient).value_or(u"");
        ULONG accepted = 0;
        const NTSTATUS status = kshim::WriteFsVolume(
            device, first, static_cast<const uint8_t*>(buffer) + (first - offset),
            static_cast<ULONG>(end - first), &accepted);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *information = length;
    return STATUS_SUCCESS;
}

NTSTATUS KernelVolume::Control(uint32_t code, const void* input, uint32_t input_length,
                               void* output, uint32_t output_length, uintptr_t* information) {
    *information = 0;
    if ((input_length != 0 && input == nullptr) || (output_length != 0 && output == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    const platform::DeviceReply reply = AnswerVolumeControl(
        volume_, code, std::span(static_cast<const uint8_t*>(input), input_length), output_length);
    // The answers never exceed the capacity they were given.
    if (!reply.data.empty()) {
        // Data and byte count are passed on whatever the status is.
        std::memcpy(output, reply.data.data(), reply.data.size());
    }
    *information = reply.information;
    return reply.status;
}

int ErrnoOfStatus(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return 0;
    }
    switch (status) {
        case STATUS_DISK_FULL:
            return ENOSPC;
        case STATUS_INVALID_PARAMETER:
            return EINVAL;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ENOMEM;
        default:
            return EIO;
    }
}

}  // namespace vyr::host
