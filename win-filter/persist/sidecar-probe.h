#pragma once
// Runs untrusted bytes through every reader of the sidecar: the loader (header, declared size, checksum,
// entries) and the entry parser on its own, so that inputs without a valid checksum still reach it. Used by
// the fuzz target and by the test that replays its corpus. Returns the loader's status.
#include "win-filter/kshim/base.h"

NTSTATUS SidecarProbe(const uint8_t* data, size_t size);
