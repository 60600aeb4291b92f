#pragma once
// What a disk of the machine model answers to the drive-layout request and to the device-descriptor
// property query, from its partition table.
#include <cstdint>
#include <span>

#include "host/machine-model.h"
#include "platform/devio-server.h"

namespace vyr::host {

constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
constexpr uint32_t kStorageDeviceProperty = 0;
// The fixed head of the device descriptor (bus type at 28).
constexpr uint32_t kDeviceDescriptorSize = 40;
// The bus a disk reports: an image file is a file-backed virtual disk; a block device's bus is not
// known here.
constexpr uint32_t kBusTypeUnknown = 0;
constexpr uint32_t kBusTypeFileBackedVirtual = 15;

// DRIVE_LAYOUT_INFORMATION_EX: a 48-byte head and 144-byte entries.
// - GPT: one entry per used table entry; the head gives the disk GUID, the usable area and the
//   number of entries the table has room for.
// - MBR: the four primary slots in order (unused ones with number 0 and type 0, the extended
//   partition as an entry of number 0 with its own type), then four entries per logical partition:
//   the partition and three unused ones. Boot indicator 1 for an active partition; hidden sectors
//   are the partition's first sector relative to the table that holds it.
// - RAW: no entries.
// A buffer too small for the whole layout gets STATUS_BUFFER_TOO_SMALL and nothing else.
platform::DeviceReply AnswerDriveLayout(const PartitionTable& table, uint32_t capacity);

// STORAGE_DEVICE_DESCRIPTOR's head for a standard query, cut to `capacity`.
platform::DeviceReply AnswerDeviceDescriptor(const DiskModel& disk, uint32_t capacity);

}  // namespace vyr::host
