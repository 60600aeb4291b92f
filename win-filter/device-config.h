#pragma once
// A filter device's configuration: copies of the driver-wide values it needs, its volume's record and the
// number of the volume's subkey in the registry volume database (0 until the record has been loaded).
//
// The record is read and replaced only as a whole under the spin lock; registry work is done on a copy
// outside it. Initialize, Activate, Deactivate and Revert run at PASSIVE_LEVEL under the volume's activation
// lock, which serialises them per volume.
#include "win-filter/byte-buffer.h"
#include "win-filter/global-config.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/timed-lock.h"
#include "win-filter/volume-config.h"

struct RegistryDatabase;

struct DeviceConfig {
    KSPIN_LOCK lock;  // guards record
    uint64_t device_id;
    RegistryDatabase* database;  // not owned
    VolumeConfig record;
    uint64_t operation_timeout_us;
    SharedBuffer* persistent_store_volume_id;  // a reference, or none
    uint32_t registry_volume_id;

    // A configuration with the default record, not yet loaded.
    static NTSTATUS Create(DeviceConfig** config, uint64_t device_id, RegistryDatabase* database,
                           const GlobalConfig* global);
    // Frees the configuration and drops its reference on the store volume id (nothing for nullptr).
    static void Destroy(DeviceConfig* config);

    // Loads the record from the database once. On failure the default record stays (and is printed), the
    // registry volume id stays 0 so that a later call tries again, and the status is returned.
    static NTSTATUS Initialize(DeviceConfig* config, const LockHolder* activation_lock, const uint8_t* unique_id,
                               size_t unique_id_length);

    // Rewrite the record in the registry and then in memory; a failure changes nothing in memory.
    static NTSTATUS Activate(DeviceConfig* config, const LockHolder* activation_lock, const GUID& session_id,
                             uint64_t block_size, const uint64_t* options, uint64_t option_count);
    static NTSTATUS Deactivate(DeviceConfig* config, const LockHolder* activation_lock);

    // Puts back a record taken with Get before an update whose activation then failed, in the registry and in
    // memory, so that a failed activation does not stay saved as active.
    static NTSTATUS Revert(DeviceConfig* config, const LockHolder* activation_lock, const VolumeConfig& previous);

    // A copy of the record.
    static VolumeConfig Get(DeviceConfig* config);
};
