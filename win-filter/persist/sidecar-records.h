#pragma once
// The named entries of a volume's sidecar, and moving whole documents between memory and the store.
//
// Keys: "dirty-map-data", "delivery-map-data-N" and "delivery-map-packet-number-N" (N = 0..2),
// "last-confirmed-packet-number", "last-packet-number", "offline-change-control-value" (112 bytes),
// "session-id" (16 bytes), "volume-unique-id", "volume-size". Maps are byte strings in their serialised
// form; numbers are unsigned integers.
#include "win-filter/persist/sidecar-format.h"

// Where a document is read from: the store file's first bytes.
struct SidecarSource {
    // Fills *out with at least n bytes read from offset 0 (bytes the file did not hold are zero).
    virtual NTSTATUS Read(uint64_t n, OwnedBuffer* out) = 0;

protected:
    ~SidecarSource() = default;
};

// Where a finished document goes.
struct SidecarTarget {
    // Writes length bytes (already rounded to the store's I/O unit) at offset 0.
    virtual NTSTATUS Flush(const uint8_t* bytes, uint64_t length) = 0;

protected:
    ~SidecarTarget() = default;
};

constexpr uint64_t kSidecarDeliveryMaps = 3;
constexpr uint64_t kControlValueSize = 112;
constexpr uint64_t kSessionIdSize = 16;

extern const char kSidecarKeyDirtyMap[];
extern const char kSidecarKeyLastConfirmed[];
extern const char kSidecarKeyLastPacket[];
extern const char kSidecarKeyControlValue[];
extern const char kSidecarKeySessionId[];
extern const char kSidecarKeyUniqueId[];
extern const char kSidecarKeyVolumeSize[];
// The key of delivery map index's data or packet number; nullptr for an index above 2.
const char* SidecarDeliveryMapKey(uint64_t index);
const char* SidecarDeliveryNumberKey(uint64_t index);

// A loaded document of one volume. The pointers its readers return point into it and stay valid while it
// lives. Readers change nothing.
class SidecarDocument {
public:
    SidecarDocument() = default;
    SidecarDocument(const SidecarDocument&) = delete;
    SidecarDocument& operator=(const SidecarDocument&) = delete;

    // Reads the header, then the declared size, verifies and parses. On failure logs and leaves the
    // document empty. A declared size above kSidecarCapacity is refused before anything is read.
    NTSTATUS Load(uint64_t device_id, SidecarSource* source);

    // Builds from a whole document in memory (the buffer is taken over whatever the result).
    NTSTATUS LoadBytes(uint64_t device_id, OwnedBuffer* document, uint64_t size);

    // The first entry, in document order, whose key equals name over the stored key's length.
    const SidecarEntry* Find(const char* name) const;

    NTSTATUS GetDirtyMap(uint64_t expected_length, const uint8_t** bytes) const;
    NTSTATUS GetDeliveryMap(uint64_t index, uint64_t expected_length, const uint8_t** bytes) const;
    NTSTATUS GetDeliveryMapPacketNumber(uint64_t index, uint64_t* number) const;
    NTSTATUS GetLastConfirmedPacketNumber(uint64_t* number) const;
    NTSTATUS GetLastPacketNumber(uint64_t* number) const;
    NTSTATUS GetVolumeSize(uint64_t* size) const;
    NTSTATUS GetControlValue(uint64_t expected_length, const uint8_t** bytes) const;
    NTSTATUS GetSessionId(uint8_t (&guid)[16]) const;
    NTSTATUS GetVolumeUniqueId(uint64_t expected_length, const uint8_t** bytes) const;

    uint64_t DeviceId() const { return device_id_; }
    const LoadedSidecar& Loaded() const { return loaded_; }

private:
    NTSTATUS GetUnsigned(const char* key, uint64_t* value) const;
    NTSTATUS GetBytes(const char* key, bool check_length, uint64_t expected, const uint8_t** bytes,
                      uint64_t* stored_length) const;

    uint64_t device_id_ = 0;
    LoadedSidecar loaded_;
};
