#pragma once
// Control codes of the storage stack: the requests a volume, a disk and the mount manager answer. One list for
// the driver, the kernel substitute's machine and the host's devices, with the values Windows gives them.
#include "win-filter/kshim/base.h"

constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr ULONG IOCTL_DISK_IS_WRITABLE = 0x00070024;
constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr ULONG IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr ULONG IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr ULONG IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
// Answered with success by an offline volume and with STATUS_UNSUCCESSFUL by an online one.
constexpr ULONG IOCTL_VOLUME_IS_OFFLINE = 0x00560010;
constexpr ULONG IOCTL_VOLUME_ONLINE = 0x0056C008;
constexpr ULONG IOCTL_VOLUME_OFFLINE = 0x0056C00C;
constexpr ULONG IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = 0x004D0000;
constexpr ULONG IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x004D0008;
constexpr ULONG IOCTL_MOUNTMGR_QUERY_POINTS = 0x006D0008;
