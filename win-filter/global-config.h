#pragma once
// The driver-wide configuration, read once at load from the "Parameters" key:
//   "OperationTimeoutUs"      REG_DWORD or REG_QWORD, microseconds blocking persistence tasks wait,
//                             default 120,000,000;
//   "PersistentStoreVolumeId" REG_BINARY, the unique id of the volume holding the persistent store; absent
//                             or unreadable: none (the system boot volume holds it).
#include "win-filter/byte-buffer.h"

struct RegistryDatabase;

struct GlobalConfig {
    static constexpr uint64_t kDefaultOperationTimeoutUs = 120'000'000;

    uint64_t operation_timeout_us = kDefaultOperationTimeoutUs;
    SharedBuffer* persistent_store_volume_id = nullptr;  // a reference, or none

    // Reads both values into config (dropping what it held). Fails only when "Parameters" cannot be opened
    // (config unchanged then); a value that cannot be read is logged and keeps its default.
    static NTSTATUS Load(RegistryDatabase* database, GlobalConfig* config);

    // Drops the reference on the persistent store volume id.
    static void Clear(GlobalConfig* config);

    // The configuration lines.
    static void Print(const GlobalConfig* config);
};
