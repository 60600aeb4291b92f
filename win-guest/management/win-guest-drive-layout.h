#pragma once
// A disk's drive layout as the guest report carries it, and its print-out.
#include "common/windows/storage/win-disk.h"
#include "contracts/guest-info.h"

namespace vyr::win_guest {

// The layout of `disk` by its style: GPT with its head and every entry, MBR with its signature and
// every slot, anything else RAW. The first entry of another style than its layout's fails the
// whole conversion (RuntimeException "Invalid partition style: ..."); so does a layout reply that
// does not hold its entries.
VyrGuestContracts::GuestDriveLayout GetGuestDriveLayout(const WinDisk& disk);

// Writes the layout, one INFO record a line, through the calling thread's logger front end.
void LogDriveLayout(const VyrGuestContracts::GuestDriveLayout& layout);

}  // namespace vyr::win_guest
