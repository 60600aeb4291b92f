#pragma once
// What the machine model's disks and volumes answer to the storage, disk, volume and mount-device
// control requests, and their raw sector reads. Shared by the devices of the device-I/O socket and by
// the volumes' own drivers under the filter, so that both give the same answers.
//
// Replies follow the buffered-transfer rules: at most `capacity` bytes; STATUS_BUFFER_TOO_SMALL when a
// fixed-size record does not fit; a counted record (unique id, device name) that does not fit gives its
// fixed part with STATUS_BUFFER_OVERFLOW so that the caller can ask again with room for all of it.
#include <cstdint>
#include <span>

#include "host/machine-model.h"
#include "platform/devio-server.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace vyr::host {


// STORAGE_PROPERTY_QUERY: the access-alignment property, asked as a standard query, is the one
// answered; its descriptor is 28 bytes (logical sector size at 16, physical at 20).
constexpr uint32_t kStorageAccessAlignmentProperty = 6;
constexpr uint32_t kAccessAlignmentDescriptorSize = 28;

// The largest raw read one request may ask for (the transport carries at most 64 MiB).
constexpr uint32_t kMaxSectorRead = 32u << 20;

// A control request to a volume. The volume is always online: IOCTL_VOLUME_IS_OFFLINE is answered
// STATUS_UNSUCCESSFUL, which is how a volume says "not offline". An unknown code gives
// STATUS_INVALID_DEVICE_REQUEST.
platform::DeviceReply AnswerVolumeControl(const VolumeModel& volume, uint32_t code,
                                          std::span<const uint8_t> input, uint32_t capacity);

// A control request to a whole disk.
platform::DeviceReply AnswerDiskControl(const DiskModel& disk, uint32_t code,
                                        std::span<const uint8_t> input, uint32_t capacity);

// A raw read of `length` bytes at byte `offset` of the range [base, base + size) of `disk`. Offset
// and length must be whole sectors and the length at most kMaxSectorRead (else
// STATUS_INVALID_PARAMETER); a read from the end on gives STATUS_END_OF_FILE and one that crosses it
// is cut short.
platform::DeviceReply ReadSectors(const DiskFile& disk, uint64_t base, uint64_t size,
                                  uint64_t offset, uint32_t length);

}  // namespace vyr::host
