/*
 * Maps a volume's state to named sidecar entries and back. The Put methods append entries under
 * fixed keys, and Store finishes the document and flushes it. Load reads the header, then the
 * whole document, and keeps the parsed entries in loaded_. The getters find an entry by key and
 * check its kind and, for byte strings, its length. Byte pointers they return lead into the loaded
 * document, so they last only until it is loaded again or destroyed.
 */
#include "win-filter/persist/sidecar-records.h"

#include <cstring>

#include "win-filter/logging.h"
#include "win-filter/persist/persist-status.h"

// These strings are part of the stored format, and the writers and getters share them. After a
// change of spelling, documents already stored would answer STATUS_NOT_FOUND for that entry.
const char kSidecarKeyDirtyMap[] = "dirty-map-data";
const char kSidecarKeyLastConfirmed[] = "last-confirmed-packet-number";
const char kSidecarKeyLastPacket[] = "last-packet-number";
const char kSidecarKeyControlValue[] = "offline-change-control-value";
const char kSidecarKeySessionId[] = "session-id";
const char kSidecarKeyUniqueId[] = "volume-unique-id";
const char kSidecarKeyVolumeSize[] = "volume-size";

namespace {

// The position in both arrays must equal the digit at the end of the key, because the index is the
// only link between a map and its packet number.
const char* const kDeliveryMapKeys[kSidecarDeliveryMaps] = {
    "delivery-map-data-0", "delivery-map-data-1", "delivery-map-data-2"};
const char* const kDeliveryNumberKeys[kSidecarDeliveryMaps] = {
    "delivery-map-packet-number-0", "delivery-map-packet-number-1", "delivery-map-packet-number-2"};

}  // namespace

// Index 2 gives delivery-map-data-2 and index 3 gives nullptr, so a caller must test the result
// before using it as a key.
const char* SidecarDeliveryMapKey(uint64_t index) {
    return index < kSidecarDeliveryMaps ? kDeliveryMapKeys[index] : nullptr;
}

const char* SidecarDeliveryNumberKey(uint64_t index) {
    return index < kSidecarDeliveryMaps ? kDeliveryNumberKeys[index] : nullptr;
}

// Writers.

NTSTATUS SidecarWriter::PutDirtyMap(const uint8_t* serialised, uint64_t length) {
    return AddBytes(kSidecarKeyDirtyMap, serialised, length);
}

// A bad index is refused before anything is appended, so the document under construction is
// unchanged and can still be continued.
NTSTATUS SidecarWriter::PutDeliveryMap(uint64_t index, const uint8_t* serialised, uint64_t length) {
    const char* key = SidecarDeliveryMapKey(index);
    return key == nullptr ? STATUS_INVALID_PARAMETER : AddBytes(key, serialised, length);
}

NTSTATUS SidecarWriter::PutDeliveryMapPacketNumber(uint64_t index, uint64_t number) {
    const char* key = SidecarDeliveryNumberKey(index);
    return key == nullptr ? STATUS_INVALID_PARAMETER : AddUnsigned(key, number);
}

NTSTATUS SidecarWriter::PutLastConfirmedPacketNumber(uint64_t number) {
    return AddUnsigned(kSidecarKeyLastConfirmed, number);
}

NTSTATUS SidecarWriter::PutLastPacketNumber(uint64_t number) { return AddUnsigned(kSidecarKeyLastPacket, number); }

NTSTATUS SidecarWriter::PutControlValue(const uint8_t* bytes, uint64_t length) {
    return AddBytes(kSidecarKeyControlValue, bytes, length);
}

// The array reference makes the compiler refuse a session id of any other size.
NTSTATUS SidecarWriter::PutSessionId(const uint8_t (&guid)[16]) {
    return AddBytes(kSidecarKeySessionId, guid, kSessionIdSize);
}

NTSTATUS SidecarWriter::PutVolumeUniqueId(const uint8_t* bytes, uint64_t length) {
    return AddBytes(kSidecarKeyUniqueId, bytes, length);
}

NTSTATUS SidecarWriter::PutVolumeSize(uint64_t size) { return AddUnsigned(kSidecarKeyVolumeSize, size); }

// If Finish fails, nothing is flushed. The flush takes the stored length and not the document
// length: 600 bytes with a unit of 512 are handed over as 1024. The target is used only during
// this call.
NTSTATUS SidecarWriter::Store(uint64_t device_id, SidecarTarget* target) {
    uint64_t length = 0;
    uint64_t stored = 0;
    // line is the source line of the call that comes next and ends up in the log message. Nothing
    // may be inserted between such an assignment and its call, or the logged number will be off.
    int line = __LINE__ + 1;
    NTSTATUS status = Finish(&length, &stored);
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = target->Flush(Data(), stored);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to store sidecar: 0x%x (:%d)", device_id,
                    status, line);
    }
    return status;
}

// Whole documents.

NTSTATUS SidecarDocument::LoadBytes(uint64_t device_id, OwnedBuffer* document, uint64_t size) {
    device_id_ = device_id;
    return loaded_.Build(document, size);
}

// The document is read in two steps because its size is known only from its header. Each step runs
// only if the one before succeeded, and line follows along to name the step that failed.
NTSTATUS SidecarDocument::Load(uint64_t device_id, SidecarSource* source) {
    // Clearing first means that a failed read leaves no entries, rather than those of an earlier
    // load.
    loaded_.Reset();
    device_id_ = device_id;
    OwnedBuffer buffer;
    uint64_t size = 0;
    int line = __LINE__ + 1;
    NTSTATUS status = source->Read(kSidecarHeaderSize, &buffer);
    // A source may report success with fewer bytes than requested. The header check below is told
    // that 56 bytes are present, so this has to be established first.
    if (NT_SUCCESS(status) && buffer.length < kSidecarHeaderSize) {
        status = SidecarCodeToStatus(kSidecarTruncated);
    }
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = SidecarCodeToStatus(SidecarCheckHeader(buffer.Data(), kSidecarHeaderSize, &size));
    }
    // The declared size comes from the disk: nothing larger than a writer can produce is read.
    if (NT_SUCCESS(status) && size > kSidecarCapacity) {
        line = __LINE__;
        status = SidecarCodeToStatus(kSidecarBadSize);
    }
    // This read starts at the beginning again and brings the header a second time. Build verifies
    // the document as a whole, including that the size in this copy equals the size requested
    // here.
    if (NT_SUCCESS(status)) {
        line = __LINE__ + 1;
        status = source->Read(size, &buffer);
    }
    if (NT_SUCCESS(status)) {
        // Build expects the document at the start of the buffer, so a buffer with an offset is
        // refused as well as a short one.
        if (buffer.offset != 0 || buffer.length < size) {
            line = __LINE__;
            status = SidecarCodeToStatus(kSidecarTruncated);
        } else {
            line = __LINE__ + 1;
            status = loaded_.Build(&buffer, size);
        }
    }
    // Build takes the buffer over whatever its result. This releases what is still held when an
    // earlier step failed.
    buffer.Reset();
    // A failure gives two messages: the first has the line of the failing step, the second the
    // line of the message itself.
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load sidecar: 0x%x (:%d)", device_id, status,
                    line);
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load: 0x%x (:%d)", device_id, status,
                    __LINE__);
        return status;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Sidecar] loaded, size: %llu", device_id, size);
    return STATUS_SUCCESS;
}

// A linear search in stored order, so the first of two entries with the same key is returned: with
// 7 stored before 8, the caller gets 7. Stored keys have no terminating NUL, which is why the
// lengths are compared before the bytes.
const SidecarEntry* SidecarDocument::Find(const char* name) const {
    uint64_t length = strlen(name);
    for (uint64_t i = 0; i < loaded_.Count(); ++i) {
        const SidecarEntry& entry = loaded_.Entries()[i];
        // A stored key must be the whole name: an empty key or a prefix of it is another key.
        if (entry.key_length == length && memcmp(entry.key, name, length) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// An integer entry is recognised by its null data pointer. On failure *value is left as it was.
NTSTATUS SidecarDocument::GetUnsigned(const char* key, uint64_t* value) const {
    const SidecarEntry* entry = Find(key);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (entry->data != nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *value = entry->length_or_value;
    return STATUS_SUCCESS;
}

// *stored_length is set before the length check, so that after STATUS_INVALID_BUFFER_SIZE the
// caller can report it: 9 stored and 10 expected gives 9. *bytes is set only on success.
NTSTATUS SidecarDocument::GetBytes(const char* key, bool check_length, uint64_t expected, const uint8_t** bytes,
                                   uint64_t* stored_length) const {
    const SidecarEntry* entry = Find(key);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (entry->data == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *stored_length = entry->length_or_value;
    if (check_length && entry->length_or_value != expected) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *bytes = entry->data;
    return STATUS_SUCCESS;
}

// A wrong length logs two lines, the sizes and then the status. Other failures log only the
// status, since stored has no meaning for them.
NTSTATUS SidecarDocument::GetDirtyMap(uint64_t expected_length, const uint8_t** bytes) const {
    uint64_t stored = 0;
    NTSTATUS status = GetBytes(kSidecarKeyDirtyMap, true, expected_length, bytes, &stored);
    if (status == STATUS_INVALID_BUFFER_SIZE) {
        logPrintExA(kLogNone, kLogErr,
                    "[%08llx] [Sidecar] Failed to load dirty map: stored size: %llu, actual size: %llu",
                    device_id_, stored, expected_length);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load dirty map: 0x%x (:%d)", device_id_,
                    status, __LINE__);
    }
    return status;
}

NTSTATUS SidecarDocument::GetDeliveryMap(uint64_t index, uint64_t expected_length, const uint8_t** bytes) const {
    // This status stands when the index is out of range: no lookup takes place and only the
    // general message is logged.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    uint64_t stored = 0;
    if (index < kSidecarDeliveryMaps) {
        status = GetBytes(kDeliveryMapKeys[index], true, expected_length, bytes, &stored);
    }
    if (status == STATUS_INVALID_BUFFER_SIZE) {
        logPrintExA(kLogNone, kLogErr,
                    "[%08llx] [Sidecar] Failed to load delivery map %llu: stored size: %llu, actual size: %llu",
                    device_id_, index, stored, expected_length);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load delivery map %llu: 0x%x (:%d)",
                    device_id_, index, status, __LINE__);
    }
    return status;
}

// Failures are logged here with the map's index, while the getters for the two last packet numbers
// and the volume size return the status without a message.
NTSTATUS SidecarDocument::GetDeliveryMapPacketNumber(uint64_t index, uint64_t* number) const {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (index < kSidecarDeliveryMaps) {
        status = GetUnsigned(kDeliveryNumberKeys[index], number);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load delivery map %llu packet number: 0x%x (:%d)",
                    device_id_, index, status, __LINE__);
    }
    return status;
}

NTSTATUS SidecarDocument::GetLastConfirmedPacketNumber(uint64_t* number) const {
    return GetUnsigned(kSidecarKeyLastConfirmed, number);
}

NTSTATUS SidecarDocument::GetLastPacketNumber(uint64_t* number) const {
    return GetUnsigned(kSidecarKeyLastPacket, number);
}

NTSTATUS SidecarDocument::GetVolumeSize(uint64_t* size) const { return GetUnsigned(kSidecarKeyVolumeSize, size); }

// A missing entry is logged as an error too, so a document stored without a control value produces
// this message.
NTSTATUS SidecarDocument::GetControlValue(uint64_t expected_length, const uint8_t** bytes) const {
    uint64_t stored = 0;
    NTSTATUS status = GetBytes(kSidecarKeyControlValue, true, expected_length, bytes, &stored);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load offline change control value: 0x%x (:%d)",
                    device_id_, status, __LINE__);
    }
    return status;
}

// The id is copied out, so it stays valid after the document is released. On failure guid is not
// written.
NTSTATUS SidecarDocument::GetSessionId(uint8_t (&guid)[16]) const {
    const uint8_t* bytes = nullptr;
    uint64_t stored = 0;
    NTSTATUS status = GetBytes(kSidecarKeySessionId, true, kSessionIdSize, &bytes, &stored);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load session id value: 0x%x (:%d)", device_id_,
                    status, __LINE__);
        return status;
    }
    memcpy(guid, bytes, kSessionIdSize);
    return STATUS_SUCCESS;
}

// Only the length is compared with what the caller expects. Whether the bytes match the volume is
// left to the caller.
NTSTATUS SidecarDocument::GetVolumeUniqueId(uint64_t expected_length, const uint8_t** bytes) const {
    uint64_t stored = 0;
    NTSTATUS status = GetBytes(kSidecarKeyUniqueId, true, expected_length, bytes, &stored);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Sidecar] Failed to load volume unique id value: 0x%x (:%d)",
                    device_id_, status, __LINE__);
    }
    return status;
}
