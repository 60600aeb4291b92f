/*
 * Reads the driver's two registry settings into a GlobalConfig, and releases and prints them. Load
 * gathers both values in locals and touches the config only at the end, so a missing key leaves it
 * as it was.
 */
#include "win-filter/global-config.h"

#include "win-filter/kernel-registry.h"
#include "win-filter/logging.h"
#include "win-filter/registry-database.h"

namespace {

constexpr UNICODE_STRING kTimeoutName = RTL_CONSTANT_STRING(u"OperationTimeoutUs");
constexpr UNICODE_STRING kStoreVolumeName = RTL_CONSTANT_STRING(u"PersistentStoreVolumeId");

}  // namespace

NTSTATUS GlobalConfig::Load(RegistryDatabase* database, GlobalConfig* config) {
    KernelHandle parameters;
    NTSTATUS status = RegistryDatabase::OpenParametersKey(database, &parameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    uint64_t timeout = kDefaultOperationTimeoutUs;
    SharedBuffer* store_volume_id = nullptr;

    uint64_t value = 0;
    // An absent value is normal and keeps the default silently; other failures keep it with a
    // warning. A stored 5000000 gives five seconds.
    status = KernelRegistry::GetDword(&value, parameters.Get(), &kTimeoutName);
    if (NT_SUCCESS(status)) {
        timeout = value;
    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        logPrintExA(kLogNone, kLogWarn, "[Config] Failed to load %wZ: 0x%x; will use default", &kTimeoutName,
                    status);
    }

    OwnedBuffer bytes;
    status = KernelRegistry::GetBinary(&bytes, parameters.Get(), &kStoreVolumeName);
    if (NT_SUCCESS(status)) {
        status = SharedBuffer::Create(&store_volume_id, &bytes);
        if (!NT_SUCCESS(status)) {
            // When no shared buffer could be made, the bytes read are still held here and must be
            // released.
            bytes.Reset();
            logPrintExA(kLogNone, kLogWarn, "[Config] Failed to process %wZ: 0x%x; will use default",
                        &kStoreVolumeName, status);
        }
    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        logPrintExA(kLogNone, kLogWarn, "[Config] Failed to load %wZ: 0x%x; will use default", &kStoreVolumeName,
                    status);
    }

    // Drops the id held so far before the pointer is overwritten; otherwise its reference would
    // leak on a second Load.
    Clear(config);
    config->operation_timeout_us = timeout;
    config->persistent_store_volume_id = store_volume_id;
    return STATUS_SUCCESS;
}

void GlobalConfig::Clear(GlobalConfig* config) {
    SharedBuffer::Dereference(config->persistent_store_volume_id);
    // Cleared so that a repeated Clear cannot drop the same reference twice. The timeout is left
    // alone.
    config->persistent_store_volume_id = nullptr;
}

void GlobalConfig::Print(const GlobalConfig* config) {
    logPrintExA(kLogNone, kLogInfo, "[Config]    \"%wZ\": %llu", &kTimeoutName,
                static_cast<unsigned long long>(config->operation_timeout_us));
    // An id of zero length prints nothing, just like no id.
    if (config->persistent_store_volume_id != nullptr && config->persistent_store_volume_id->buffer.length != 0) {
        logPrintExA(kLogNone, kLogInfo, "[Config]    \"%wZ\": <not the system volume>", &kStoreVolumeName);
    }
}
