#pragma once
// The registry volume database: one subkey per protected volume under "State\Volume" of the driver's service
// key, named by its registry volume id ("%08x", non-zero), holding the volume's unique id ("VolumeId") and its
// configuration record (volume-config.h). Also opens the driver's "Parameters" key and caches the ReFS v3
// version that offline-change detection trusts.
//
// Load runs under the database's lock (so two volumes cannot take the same new id); Save and the other reads
// need no lock. All run at PASSIVE_LEVEL.
#include "win-filter/kernel-handle.h"
#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/wdf-driver.h"
#include "win-filter/kshim/wdf-string.h"
#include "win-filter/volume-config.h"

struct RegistryDatabase {
    WDFDRIVER driver;                   // for the system's own opening of the driver's keys
    KEVENT lock;                        // synchronization event, created signalled; serialises Load
    WDFSTRING root;                     // the service key path, owned
    uint32_t highest_volume_id;         // the largest registry volume id in use
    volatile LONG refs_v3_version;      // 0 until fixed; then 0x80000000 | major << 8 | minor

    // Allocates a database that takes over root (deleted here on failure) and initialises it.
    static NTSTATUS Create(RegistryDatabase** database, WDFDRIVER driver, WDFSTRING root);
    // Frees the database and deletes its root string (nothing for nullptr).
    static void Destroy(RegistryDatabase* database);

    // Reads the highest volume id from the names of the "Volume" subkeys.
    static NTSTATUS Initialize(RegistryDatabase* database);

    static NTSTATUS OpenParametersKey(RegistryDatabase* database, KernelHandle* key);
    static NTSTATUS OpenStateKey(RegistryDatabase* database, KernelHandle* key);
    static NTSTATUS OpenVolumeKey(RegistryDatabase* database, KernelHandle* key);

    // Finds the volume's subkey by its unique id (creating it when there is none) and reads its record.
    static NTSTATUS Load(RegistryDatabase* database, const uint8_t* unique_id, size_t unique_id_length,
                         uint32_t* volume_id, VolumeConfig* record);

    // Creates the next free volume subkey for a unique id; returns it open, with its id.
    static NTSTATUS CreateVolumeKey(RegistryDatabase* database, const uint8_t* unique_id,
                                    size_t unique_id_length, KernelHandle* key, uint32_t* volume_id);

    // Writes a record into the existing subkey of a volume id (never creates one).
    static NTSTATUS Save(RegistryDatabase* database, uint32_t volume_id, const VolumeConfig* record);

    // The trusted ReFS v3 version: from the cache once fixed, else from "OcVersionRefsAlgV3" of "Parameters".
    static NTSTATUS GetSupportedRefsV3Version(RegistryDatabase* database, uint8_t* major, uint8_t* minor);
    // Reads the version once more (0.0 when it cannot be read) and fixes it in the cache.
    static void FixSupportedRefsV3Version(RegistryDatabase* database);

    // Reads a volume subkey name: exactly eight hexadecimal digits of a non-zero number.
    static bool ParseVolumeKeyName(const UNICODE_STRING* name, uint32_t* volume_id);
};
