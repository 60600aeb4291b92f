/*
 * Keeps one volume's configuration record in step between memory and the registry database. Create
 * builds the object with a default record, Initialize replaces it with the stored one, and
 * Activate, Deactivate and Revert check that the activation lock is held and hand over to
 * UpdateRecord. That function works on a copy, saves it and only then publishes it through
 * StoreRecord. Get and StoreRecord take the spin lock around a whole-record copy, so a reader gets
 * the old record or the new one, never a mix.
 */
#include "win-filter/device-config.h"

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/bugcheck.h"
#include "win-filter/logging.h"
#include "win-filter/registry-database.h"

namespace {

// The lock covers one assignment only. Holding a spin lock raises the IRQL to DISPATCH_LEVEL,
// where registry calls are not allowed, so callers finish loading or saving before they come here.
void StoreRecord(DeviceConfig* config, const VolumeConfig& record) {
    KIRQL irql;
    KeAcquireSpinLock(&config->lock, &irql);
    config->record = record;
    KeReleaseSpinLock(&config->lock, irql);
}

unsigned long long Id(const DeviceConfig* config) { return static_cast<unsigned long long>(config->device_id); }

// The common update: apply to a copy, save it, then publish it.
enum class Update { Activate, Deactivate, Revert };

// The session id, block size and options are read only for Activate, and previous only for Revert;
// the other callers pass null or 0 for them. The spin lock is free between the Get below and
// StoreRecord, so it is the callers' activation lock that keeps two updates from overwriting each
// other.
NTSTATUS UpdateRecord(DeviceConfig* config, Update update, const GUID* session_id, uint64_t block_size,
                      const uint64_t* options, uint64_t option_count, const VolumeConfig* previous) {
    const char* word = update == Update::Activate ? "Activating"
                       : update == Update::Deactivate ? "Deactivating"
                                                      : "Reverting";
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] %s from %08x", Id(config), word,
                config->registry_volume_id);
    VolumeConfig copy = DeviceConfig::Get(config);
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    switch (update) {
        case Update::Activate:
            status = VolumeConfig::Apply(&copy, 1, *session_id, block_size, options, option_count);
            break;
        case Update::Deactivate:
            // Deactivation passes an empty session id and no options, but hands the copy's own
            // block size back in instead of a 0.
            status = VolumeConfig::Apply(&copy, 0, GUID{}, copy.block_size, nullptr, 0);
            break;
        case Update::Revert:
            copy = *previous;
            break;
    }
    // The line is noted after each step that can fail, so the one failure message below tells a
    // rejected Apply from a failed Save.
    line = __LINE__;
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] %s...", Id(config), word);
        VolumeConfig::Print(&copy, config->device_id);
        status = RegistryDatabase::Save(config->database, config->registry_volume_id, &copy);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Config] Failed to reload: 0x%x (:%d)", Id(config), status, line);
        return status;
    }
    StoreRecord(config, copy);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] Done.", Id(config));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DeviceConfig::Create(DeviceConfig** config, uint64_t device_id, RegistryDatabase* database,
                              const GlobalConfig* global) {
    // The allocation is raw storage on which no constructor has run, so each field is set by hand
    // and the record is built with placement new. A field added to DeviceConfig needs its own line
    // here.
    auto* created = static_cast<DeviceConfig*>(DriverAllocate(sizeof(DeviceConfig)));
    if (created == nullptr) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Config] Failed to initialize: 0x%x (:%d)",
                    static_cast<unsigned long long>(device_id), STATUS_INSUFFICIENT_RESOURCES, __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeSpinLock(&created->lock);
    created->device_id = device_id;
    created->database = database;
    new (&created->record) VolumeConfig();
    created->operation_timeout_us = global->operation_timeout_us;
    // The object holds its own reference to the id, and Destroy gives it back before the memory is
    // freed.
    created->persistent_store_volume_id = SharedBuffer::Reference(global->persistent_store_volume_id);
    created->registry_volume_id = 0;
    *config = created;
    return STATUS_SUCCESS;
}

void DeviceConfig::Destroy(DeviceConfig* config) {
    if (config == nullptr) {
        return;
    }
    SharedBuffer::Dereference(config->persistent_store_volume_id);
    DriverFree(config);
}

NTSTATUS DeviceConfig::Initialize(DeviceConfig* config, const LockHolder* activation_lock,
                                  const uint8_t* unique_id, size_t unique_id_length) {
    KSHIM_ASSERT(activation_lock != nullptr && activation_lock->held);
    // A nonzero id marks a loaded record. Returning here also keeps a repeated call from replacing
    // a later update in memory with a second load.
    if (config->registry_volume_id != 0) {
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] Initializing...", Id(config));
    uint32_t volume_id = 0;
    VolumeConfig record;
    // The results go to locals first, so a failed load leaves neither a partial record nor an id
    // in config.
    NTSTATUS status = RegistryDatabase::Load(config->database, unique_id, unique_id_length, &volume_id, &record);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Config] Failed to initialize: 0x%x (:%d)", Id(config), status,
                    __LINE__);
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] Using default:", Id(config));
        VolumeConfig defaults;
        VolumeConfig::Print(&defaults, config->device_id);
        StoreRecord(config, defaults);
        return status;
    }
    config->registry_volume_id = volume_id;
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Config] Initialized at %08x:", Id(config), volume_id);
    VolumeConfig::Print(&record, config->device_id);
    StoreRecord(config, record);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceConfig::Activate(DeviceConfig* config, const LockHolder* activation_lock,
                                const GUID& session_id, uint64_t block_size, const uint64_t* options,
                                uint64_t option_count) {
    KSHIM_ASSERT(activation_lock != nullptr && activation_lock->held);
    return UpdateRecord(config, Update::Activate, &session_id, block_size, options, option_count, nullptr);
}

NTSTATUS DeviceConfig::Deactivate(DeviceConfig* config, const LockHolder* activation_lock) {
    KSHIM_ASSERT(activation_lock != nullptr && activation_lock->held);
    return UpdateRecord(config, Update::Deactivate, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS DeviceConfig::Revert(DeviceConfig* config, const LockHolder* activation_lock,
                              const VolumeConfig& previous) {
    KSHIM_ASSERT(activation_lock != nullptr && activation_lock->held);
    return UpdateRecord(config, Update::Revert, nullptr, 0, nullptr, 0, &previous);
}

VolumeConfig DeviceConfig::Get(DeviceConfig* config) {
    KIRQL irql;
    KeAcquireSpinLock(&config->lock, &irql);
    VolumeConfig copy = config->record;
    KeReleaseSpinLock(&config->lock, irql);
    return copy;
}
