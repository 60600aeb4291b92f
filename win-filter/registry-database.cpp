/*
 * Stores each volume's settings in a subkey of State\Volume, named by an eight-digit hex id and
 * identified by the unique id saved in its VolumeId value. Create scans the existing subkeys for
 * the highest id. Load then looks for the volume by unique id, makes a subkey with the next free
 * id if there is none, and returns the id that Save later takes. Load holds the database lock from
 * the search through the creation, so two loads cannot pick the same id. The supported ReFS
 * version is read from Parameters until it is fixed, and from then on comes from a cached word.
 */
#include "win-filter/registry-database.h"

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/kernel-registry.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/kshim/system-routine.h"
#include "win-filter/logging.h"
#include "win-filter/timed-lock.h"

namespace {

constexpr UNICODE_STRING kParametersName = RTL_CONSTANT_STRING(u"Parameters");
constexpr UNICODE_STRING kStateName = RTL_CONSTANT_STRING(u"State");
constexpr UNICODE_STRING kVolumeName = RTL_CONSTANT_STRING(u"Volume");
constexpr UNICODE_STRING kVolumeIdName = RTL_CONSTANT_STRING(u"VolumeId");
constexpr UNICODE_STRING kRefsVersionName = RTL_CONSTANT_STRING(u"OcVersionRefsAlgV3");

// Bit 31 lies above the 16 bits that hold major and minor, so a version fixed as 0.0 still differs
// from the initial 0.
constexpr uint32_t kVersionFixed = 0x80000000;
// Candidates tried after the highest volume id when a new subkey is made.
constexpr uint32_t kVolumeIdCandidates = 64;

using OpenDriverRegistryKeyRoutine = NTSTATUS(DRIVER_OBJECT*, DRIVER_REGKEY_TYPE, ACCESS_MASK, ULONG, HANDLE*);

// Opens "Parameters" or "State": through the system when it offers that, else below the service key.
NTSTATUS OpenDriverKey(RegistryDatabase* database, DRIVER_REGKEY_TYPE type, ACCESS_MASK access,
                       const UNICODE_STRING* name, KernelHandle* key) {
    UNICODE_STRING routine_name = RTL_CONSTANT_STRING(u"IoOpenDriverRegistryKey");
    auto* open = reinterpret_cast<OpenDriverRegistryKeyRoutine*>(MmGetSystemRoutineAddress(&routine_name));
    // The system routine needs a driver object, so a database created without a driver takes the
    // direct path even where the routine exists.
    if (open != nullptr && database->driver != nullptr) {
        HANDLE handle = nullptr;
        NTSTATUS status = open(WdfDriverWdmGetDriverObject(database->driver), type, access, 0, &handle);
        if (NT_SUCCESS(status)) {
            key->Reset(handle);
        }
        // An error from the system routine is final. The direct path replaces a routine that
        // cannot be used, not one that failed.
        return status;
    }

    // On this path only the name selects the key. The type and access arguments serve the system
    // routine alone.
    UNICODE_STRING root;
    WdfStringGetUnicodeString(database->root, &root);
    logPrintExA(kLogDrv, kLogDetl, "[Driver] Opening key registry directly at %wZ\\%wZ", &root, name);
    KernelHandle service;
    // The service key has to exist already, while the key below it is created when missing.
    NTSTATUS status = KernelRegistry::OpenSubkey(&service, nullptr, &root);
    // Remembers the last step taken, so the single error message below can tell which of the two
    // calls failed.
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        status = KernelRegistry::CreateSubkey(key, service.Get(), name);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogErr, "[Driver] Failed to open registry key %wZ\\%wZ: 0x%x (:%d)", &root, name,
                    status, line);
    }
    return status;
}

bool IsHexDigit(WCHAR c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Starts at 0, which no valid key name yields. An empty Volume key therefore leaves 0, and the
// first volume gets id 1.
struct HighestIdSearch {
    uint32_t highest;
};

// Returns true even for a name it cannot parse, so that one stray subkey does not end the
// enumeration and hide higher ids behind it.
bool NoteVolumeKey(void* context, const UNICODE_STRING* name, ULONG /*reserved*/) {
    auto* search = static_cast<HighestIdSearch*>(context);
    uint32_t id = 0;
    if (RegistryDatabase::ParseVolumeKeyName(name, &id)) {
        if (id > search->highest) {
            search->highest = id;
        }
    } else {
        logPrintExA(kLogNone, kLogWarn, "[Config] Unexpected volume registry key: %wZ", name);
    }
    return true;
}

// The callback can only say continue or stop, so the match or the error travels back to Load in
// here. The pointers are borrowed and need to stay valid only while the enumeration runs.
struct VolumeSearch {
    HANDLE volume_key;
    const uint8_t* unique_id;
    size_t unique_id_length;
    NTSTATUS status;     // STATUS_NOT_FOUND until found or failed
    uint32_t volume_id;
    KernelHandle* subkey;
    int line;
};

// Returning true moves on to the next subkey. Returning false ends the enumeration, both on a
// match and on an error, and status tells Load which it was.
bool MatchVolumeKey(void* context, const UNICODE_STRING* name, ULONG /*reserved*/) {
    auto* search = static_cast<VolumeSearch*>(context);
    uint32_t id = 0;
    if (!RegistryDatabase::ParseVolumeKeyName(name, &id)) {
        logPrintExA(kLogNone, kLogWarn, "[Config] Unexpected volume key: %wZ", name);
        return true;
    }
    KernelHandle subkey;
    NTSTATUS status = KernelRegistry::OpenSubkey(&subkey, search->volume_key, name);
    if (!NT_SUCCESS(status)) {
        search->status = status;
        search->line = __LINE__;
        return false;
    }
    OwnedBuffer stored;
    status = KernelRegistry::GetBinary(&stored, subkey.Get(), &kVolumeIdName);
    // A subkey without a VolumeId belongs to no known volume. CreateVolumeKey leaves one like this
    // if it makes the key but cannot write the value, so it must not block other volumes.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return true;
    }
    if (!NT_SUCCESS(status)) {
        search->status = status;
        search->line = __LINE__;
        return false;
    }
    // Lengths are compared first, so memcmp never reads past either buffer. Two empty ids count as
    // equal without calling memcmp, as an empty buffer may have no data pointer.
    bool same = stored.length == search->unique_id_length &&
                (stored.length == 0 || std::memcmp(stored.Data(), search->unique_id, stored.length) == 0);
    stored.Reset();
    if (!same) {
        return true;
    }
    search->status = STATUS_SUCCESS;
    search->volume_id = id;
    // Hands the open handle over to Load. Without Detach, the local owner would close it on
    // return.
    search->subkey->Reset(subkey.Detach());
    return false;
}

// The name points into the caller's buffer, so the buffer must outlive it. Nine units hold eight
// digits and a terminator: id 0xB becomes 0000000b.
void FormatVolumeKeyName(uint32_t id, WCHAR (&buffer)[9], UNICODE_STRING* name) {
    name->Buffer = buffer;
    name->Length = 0;
    name->MaximumLength = sizeof buffer;
    RtlUnicodeStringPrintf(name, u"%08x", id);
}

}  // namespace

// Requires exactly eight units, 16 bytes, so every id has one spelling apart from letter case. The
// output is written only on success.
bool RegistryDatabase::ParseVolumeKeyName(const UNICODE_STRING* name, uint32_t* volume_id) {
    if (name->Length != 8 * sizeof(WCHAR)) {
        return false;
    }
    // Each digit is checked by hand because RtlUnicodeStringToInteger is more lenient: it skips
    // leading white space and accepts a sign, so " 0000001" would pass as 1.
    for (size_t i = 0; i < 8; ++i) {
        if (!IsHexDigit(name->Buffer[i])) {
            return false;
        }
    }
    ULONG value = 0;
    // Zero is refused even when well formed, which leaves 0 free to mean that no volume key
    // exists.
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(name, 16, &value)) || value == 0) {
        return false;
    }
    *volume_id = value;
    return true;
}

// Takes ownership of root whatever the outcome: it is deleted here if the allocation fails, and by
// Destroy if Initialize fails. The output pointer is set only on success, so the caller must
// neither delete root nor rely on the output after an error.
NTSTATUS RegistryDatabase::Create(RegistryDatabase** database, WDFDRIVER driver, WDFSTRING root) {
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    auto* created = static_cast<RegistryDatabase*>(DriverAllocate(sizeof(RegistryDatabase)));
    if (created == nullptr) {
        WdfObjectDelete(root);
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
    } else {
        // The memory comes straight from the allocator and no constructor runs, so a new field has
        // to be given its value here. All of them must be set before Initialize, which opens keys
        // through driver and root.
        created->driver = driver;
        // Starts signalled, meaning free. A synchronization event resets itself when one waiter
        // gets through, which makes it work as a lock for one holder at a time.
        KeInitializeEvent(&created->lock, SynchronizationEvent, TRUE);
        created->root = root;
        created->highest_volume_id = 0;
        created->refs_v3_version = 0;
        status = Initialize(created);
        line = __LINE__;
        if (!NT_SUCCESS(status)) {
            Destroy(created);
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to create registry database: 0x%x (:%d)", status, line);
        return status;
    }
    *database = created;
    return STATUS_SUCCESS;
}

// Deletes the root string but not the driver, which is only borrowed.
void RegistryDatabase::Destroy(RegistryDatabase* database) {
    if (database == nullptr) {
        return;
    }
    if (database->root != nullptr) {
        WdfObjectDelete(database->root);
    }
    DriverFree(database);
}

// Opening the Volume key creates it if needed, so this also works on first use. With subkeys
// 00000001 and 0000000a, the highest id becomes 0xA.
NTSTATUS RegistryDatabase::Initialize(RegistryDatabase* database) {
    KernelHandle volume_key;
    NTSTATUS status = OpenVolumeKey(database, &volume_key);
    int line = __LINE__;
    HighestIdSearch search{0};
    if (NT_SUCCESS(status)) {
        status = KernelRegistry::EnumerateSubkeys(volume_key.Get(), NoteVolumeKey, &search);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to initialize registry database: 0x%x (:%d)", status, line);
        return status;
    }
    database->highest_volume_id = search.highest;
    logPrintExA(kLogNone, kLogInfo,
                "[Config] Registry database initialized at <DriverRoot>\\Volume, max volume id: %08x",
                search.highest);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryDatabase::OpenParametersKey(RegistryDatabase* database, KernelHandle* key) {
    // Settings are only read, while the state key below needs full access because volume subkeys
    // are created and written there.
    return OpenDriverKey(database, DriverRegKeyParameters, KEY_READ, &kParametersName, key);
}

NTSTATUS RegistryDatabase::OpenStateKey(RegistryDatabase* database, KernelHandle* key) {
    return OpenDriverKey(database, DriverRegKeyPersistentState, KEY_ALL_ACCESS, &kStateName, key);
}

// The state handle closes on return. The Volume handle stays usable, since an open key does not
// depend on its parent's handle.
NTSTATUS RegistryDatabase::OpenVolumeKey(RegistryDatabase* database, KernelHandle* key) {
    KernelHandle state;
    NTSTATUS status = OpenStateKey(database, &state);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return KernelRegistry::CreateSubkey(key, state.Get(), &kVolumeName);
}

NTSTATUS RegistryDatabase::Load(RegistryDatabase* database, const uint8_t* unique_id, size_t unique_id_length,
                                uint32_t* volume_id, VolumeConfig* record) {
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    // The objects are declared before the first goto, because C++ does not allow a jump past their
    // initialisation.
    LockHolder lock;
    KernelHandle volume_key;
    KernelHandle subkey;
    VolumeSearch search{};
    uint32_t id = 0;
    VolumeConfig loaded;

    // Also guards highest_volume_id, which CreateVolumeKey reads and updates further down.
    status = lock.Acquire(&database->lock);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        goto done;
    }
    status = OpenVolumeKey(database, &volume_key);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        goto done;
    }
    search.volume_key = volume_key.Get();
    search.unique_id = unique_id;
    search.unique_id_length = unique_id_length;
    // An enumeration that ends without a match leaves this value in place, and that is the signal
    // to create a subkey.
    search.status = STATUS_NOT_FOUND;
    search.subkey = &subkey;
    status = KernelRegistry::EnumerateSubkeys(volume_key.Get(), MatchVolumeKey, &search);
    // Covers a failure of the enumeration itself. Errors met inside the callback arrive separately
    // in search.status and are handled below.
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        goto done;
    }
    if (search.status == STATUS_NOT_FOUND) {
        status = CreateVolumeKey(database, unique_id, unique_id_length, &subkey, &id);
        if (!NT_SUCCESS(status)) {
            line = __LINE__;
            goto done;
        }
    } else if (!NT_SUCCESS(search.status)) {
        status = search.status;
        line = search.line;
        goto done;
    } else {
        id = search.volume_id;
    }
    logPrintExA(kLogNone, kLogInfo, "[Config] Loading config from %08x.", id);
    // Returns no status: unusable values keep their defaults, so a damaged setting does not fail
    // the load. The outputs below are written only on this successful path.
    VolumeConfig::Load(&loaded, subkey.Get());
    *volume_id = id;
    *record = loaded;

done:
    // Both keys are closed before the lock is released, so the next holder does not overlap with
    // this one's open handles.
    subkey.Reset();
    volume_key.Reset();
    lock.Release();
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to load config from registry: 0x%x (:%d)", status, line);
    }
    return status;
}

// Load calls this with the database lock held. The free id is first looked up and then created in
// separate steps, and the lock keeps another Load from taking it in between.
NTSTATUS RegistryDatabase::CreateVolumeKey(RegistryDatabase* database, const uint8_t* unique_id,
                                           size_t unique_id_length, KernelHandle* key, uint32_t* volume_id) {
    NTSTATUS status = STATUS_NOT_FOUND;
    int line = __LINE__;
    uint32_t id = 0;
    WCHAR name_buffer[9];
    UNICODE_STRING name;

    KernelHandle volume_key;
    status = OpenVolumeKey(database, &volume_key);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to find next volume id: 0x%x (:%d)", status, line);
        return status;
    }
    status = STATUS_NOT_FOUND;
    for (uint32_t i = 0; i < kVolumeIdCandidates; ++i) {
        // The addition wraps in 32 bits: after 0xffffffff the first candidate is 0 and is skipped,
        // and the next is 1. The skipped zero uses up one of the 64 tries.
        uint32_t candidate = database->highest_volume_id + 1 + i;
        if (candidate == 0) {
            continue;
        }
        FormatVolumeKeyName(candidate, name_buffer, &name);
        bool exists = true;
        // Being above the recorded highest id does not prove a name is free: subkeys can be added
        // after the scan, and low ids can be in use after a wrap.
        NTSTATUS checked = KernelRegistry::SubkeyExists(&exists, volume_key.Get(), &name);
        if (!NT_SUCCESS(checked)) {
            logPrintExA(kLogNone, kLogErr, "[Config] Failed to check for volume key %08x existence: 0x%x (:%d)",
                        candidate, checked, __LINE__);
            // A failed check ends the search instead of trying the next id, and its error replaces
            // STATUS_NOT_FOUND.
            status = checked;
            line = __LINE__;
            break;
        }
        if (!exists) {
            id = candidate;
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to find next volume id: 0x%x (:%d)", status, line);
        return status;
    }

    logPrintExA(kLogNone, kLogInfo, "[Config] Creating new volume subkey key at: %08x", id);
    KernelHandle subkey;
    FormatVolumeKeyName(id, name_buffer, &name);
    status = KernelRegistry::CreateSubkey(&subkey, volume_key.Get(), &name);
    line = __LINE__;
    if (NT_SUCCESS(status)) {
        // SetBinary takes a 32-bit length, so a longer id is refused before the cast could cut it
        // short.
        if (unique_id_length > 0xFFFFFFFFu) {
            status = STATUS_BUFFER_OVERFLOW;
            line = __LINE__;
        } else {
            status = KernelRegistry::SetBinary(subkey.Get(), &kVolumeIdName, unique_id,
                                               static_cast<ULONG>(unique_id_length));
            line = __LINE__;
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to initialize volume subkey: 0x%x (:%d)", status, line);
        return status;
    }
    // Moves forward only once the id value is stored. After a failure the next call starts from
    // the same point and steps over the subkey already made, because it exists.
    database->highest_volume_id = id;
    key->Reset(subkey.Detach());
    *volume_id = id;
    return STATUS_SUCCESS;
}

// Expects an id returned by Load. The subkey is opened and not created, so an unknown id gives an
// error instead of a subkey without a VolumeId.
NTSTATUS RegistryDatabase::Save(RegistryDatabase* database, uint32_t volume_id, const VolumeConfig* record) {
    KernelHandle volume_key;
    KernelHandle subkey;
    WCHAR name_buffer[9];
    UNICODE_STRING name;
    NTSTATUS status = OpenVolumeKey(database, &volume_key);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        FormatVolumeKeyName(volume_id, name_buffer, &name);
        status = KernelRegistry::OpenSubkey(&subkey, volume_key.Get(), &name);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = VolumeConfig::Store(record, subkey.Get());
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Config] Failed to save config to registry for id %08x: 0x%x (:%d)",
                    volume_id, status, line);
        return status;
    }
    logPrintExA(kLogNone, kLogInfo, "[Config] Saved config to registry for id %08x", volume_id);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryDatabase::GetSupportedRefsV3Version(RegistryDatabase* database, uint8_t* major,
                                                     uint8_t* minor) {
    // One 32-bit read yields the flag and both version bytes together, so a caller cannot see a
    // half-updated version while another thread fixes it.
    uint32_t cached = static_cast<uint32_t>(ReadAcquire(&database->refs_v3_version));
    if ((cached & kVersionFixed) != 0) {
        *major = static_cast<uint8_t>(cached >> 8);
        *minor = static_cast<uint8_t>(cached);
        return STATUS_SUCCESS;
    }
    KernelHandle parameters;
    NTSTATUS status = OpenParametersKey(database, &parameters);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        uint64_t value = 0;
        status = KernelRegistry::GetDword(&value, parameters.Get(), &kRefsVersionName);
        line = __LINE__;
        // Only 16 bits are meaningful: 0x030E splits into 3 and 14, while 0x10000 or more would
        // lose bits in the casts below.
        if (NT_SUCCESS(status) && value >= 0x10000) {
            status = STATUS_BAD_DATA;
            line = __LINE__;
        }
        if (NT_SUCCESS(status)) {
            *major = static_cast<uint8_t>(value >> 8);
            *minor = static_cast<uint8_t>(value);
            logPrintExA(kLogNone, kLogInfo, "[Config] Supported ReFS V3 version: %u.%u", *major, *minor);
            return STATUS_SUCCESS;
        }
        // An absent value has no raw number worth showing, so only the general message below is
        // logged for it.
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            logPrintExA(kLogNone, kLogErr, "[Config] Failed to load %wZ (raw value: 0x%llx): 0x%x (:%d)",
                        &kRefsVersionName, static_cast<unsigned long long>(value), status, line);
        }
    }
    logPrintExA(kLogNone, kLogErr, "[Config] Failed to get supported ReFS V3 version value: 0x%x (:%d)", status,
                line);
    return status;
}

// Freezes the version for the life of the database. A version that cannot be read is fixed as 0.0,
// and later calls then succeed with that value without going back to the registry.
void RegistryDatabase::FixSupportedRefsV3Version(RegistryDatabase* database) {
    uint8_t major = 0;
    uint8_t minor = 0;
    if (!NT_SUCCESS(GetSupportedRefsV3Version(database, &major, &minor))) {
        major = 0;
        minor = 0;
    }
    // For 3.14 this stores 0x80000000 | 0x0300 | 0x0E = 0x8000030E. Calling again is harmless,
    // because the version then comes from the cache and the same word is written back.
    InterlockedExchange(&database->refs_v3_version,
                        static_cast<LONG>(kVersionFixed | (uint32_t{major} << 8) | minor));
}
