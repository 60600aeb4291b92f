#pragma once
// The sidecar document: a checksummed CBOR document that holds one volume's persistent tracking state.
//
// Layout: a 2-item array; item 1 is a fixed 56-byte header map {"ty": "kelvo_vyr_sidecar", "ver": 1,
// "csum": 8-byte string, "size": 8-byte unsigned}, item 2 an indefinite-length map of entries (a text key,
// then an unsigned integer or a byte string) closed by the break byte, which is the document's last byte.
// The checksum is XXH3-64 (seed 0) over the whole document with the checksum bytes zeroed, stored big-endian.
//
// The codec does no I/O and keeps no state between documents. A writer or a loaded document is used by one
// thread at a time.
#include "win-filter/byte-buffer.h"
#include "win-filter/kshim/base.h"

// The fixed header's length; the entries map starts here.
constexpr size_t kSidecarHeaderSize = 56;
// The room a flush gives the writer, in bytes; also the largest document the reader accepts.
constexpr uint64_t kSidecarCapacity = 2100801;
// Offsets of the two varying header fields.
constexpr size_t kSidecarChecksumOffset = 34;
constexpr size_t kSidecarSizeOffset = 48;

// Results of the codec.
enum SidecarCode : int {
    kSidecarOk = 0,
    kSidecarMalformed = 2,   // header differs, an item of a kind not allowed where it stands
    kSidecarBadSize = 3,     // declared size out of range or different from the bytes checked
    kSidecarTruncated = 4,   // an item, key or value runs past the end of the bytes given
    kSidecarNoRoom = 5,      // the writer's capacity is exhausted
    kSidecarChecksum = 8,    // checksum mismatch
};

// The status callers see for a codec result.
NTSTATUS SidecarCodeToStatus(int code);

// Builds one document in a buffer allocated once at its full capacity.
class SidecarWriter {
public:
    SidecarWriter() = default;
    ~SidecarWriter() { buffer_.Reset(); }
    SidecarWriter(const SidecarWriter&) = delete;
    SidecarWriter& operator=(const SidecarWriter&) = delete;

    // Allocates a zeroed buffer of capacity rounded up to unit (0: no rounding), writes the header (checksum
    // and size still zero) and opens the entries map. STATUS_INSUFFICIENT_RESOURCES when the buffer cannot
    // be allocated; the status of kSidecarNoRoom when the capacity cannot hold the header and the map's head.
    NTSTATUS Begin(uint64_t unit, uint64_t capacity);

    // Appends key (NUL-terminated) as a text string, then the value. Returns the mapped codec status.
    NTSTATUS AddBytes(const char* key, const void* data, uint64_t length);
    NTSTATUS AddUnsigned(const char* key, uint64_t value);

    // Appends the break, fills in the size and the checksum. *length is the document's length, *stored the
    // length rounded up to the unit (the bytes between are zero).
    NTSTATUS Finish(uint64_t* length, uint64_t* stored);

    const uint8_t* Data() const { return buffer_.pointer; }
    uint64_t Unit() const { return unit_; }

    // The named entries of a volume's state (sidecar-records.cpp). Each returns the mapped codec status;
    // a map index above 2 gives STATUS_INVALID_PARAMETER. Maps are given in their serialised form.
    NTSTATUS Create(uint64_t unit) { return Begin(unit, kSidecarCapacity); }
    NTSTATUS PutDirtyMap(const uint8_t* serialised, uint64_t length);
    NTSTATUS PutDeliveryMap(uint64_t index, const uint8_t* serialised, uint64_t length);
    NTSTATUS PutDeliveryMapPacketNumber(uint64_t index, uint64_t number);
    NTSTATUS PutLastConfirmedPacketNumber(uint64_t number);
    NTSTATUS PutLastPacketNumber(uint64_t number);
    NTSTATUS PutControlValue(const uint8_t* bytes, uint64_t length);
    NTSTATUS PutSessionId(const uint8_t (&guid)[16]);
    NTSTATUS PutVolumeUniqueId(const uint8_t* bytes, uint64_t length);
    NTSTATUS PutVolumeSize(uint64_t size);

    // Finishes the document and hands its first stored-length bytes to flush. Logs a failure with
    // device_id.
    NTSTATUS Store(uint64_t device_id, struct SidecarTarget* target);

private:
    int WriteHead(uint8_t major, uint64_t argument);
    int WriteRaw(const void* data, uint64_t length);
    int AddKey(const char* key);

    OwnedBuffer buffer_;
    uint64_t cursor_ = 0;  // offset of the next byte to write
    uint64_t end_ = 0;     // capacity: first offset that may not be written
    uint64_t unit_ = 0;
};

// One pair as the reader keeps it: pointers into the document buffer.
struct SidecarEntry {
    const uint8_t* key;
    uint64_t key_length;
    const uint8_t* data;  // nullptr for an unsigned integer
    uint64_t length_or_value;
};

// Receives the pairs of a parse; each call returns whether to go on.
struct SidecarSink {
    virtual bool OnUnsigned(const uint8_t* key, uint64_t key_length, uint64_t value) = 0;
    virtual bool OnBytes(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) = 0;
    virtual bool OnText(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) = 0;

protected:
    ~SidecarSink() = default;
};

// Checks the first 56 bytes (n of them given); on success *size is the declared size (at least 56).
int SidecarCheckHeader(const uint8_t* bytes, uint64_t n, uint64_t* size);

// Checks a whole document of n bytes: header, size equal to n, checksum. The checksum bytes are zeroed
// while the hash runs and restored afterwards.
int SidecarVerify(uint8_t* bytes, uint64_t n);

// Walks the entries map in bytes [0, n) (the document from offset 56 up to its size) and hands each pair to
// the sink. Bytes after the end of the map are not examined.
int SidecarParse(const uint8_t* bytes, uint64_t n, SidecarSink* sink);

// A document read back: the buffer owning its bytes and the entries that point into it. Read-only once
// built; released as a whole.
class LoadedSidecar {
public:
    LoadedSidecar() = default;
    ~LoadedSidecar();
    LoadedSidecar(const LoadedSidecar&) = delete;
    LoadedSidecar& operator=(const LoadedSidecar&) = delete;

    // Verifies document (size bytes at its start; the buffer is taken over whatever the result) and parses
    // it into entries. Returns the mapped status of the failing step, or STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Build(OwnedBuffer* document, uint64_t size);

    const SidecarEntry* Entries() const { return entries_; }
    uint64_t Count() const { return count_; }
    uint64_t Size() const { return size_; }

    // Frees the document and the entries.
    void Reset();

    // Appends one entry (growing the list); false when the list cannot grow.
    bool Append(const SidecarEntry& entry);

private:
    NTSTATUS BuildEntries(OwnedBuffer* document, uint64_t size);

    OwnedBuffer document_;
    uint64_t size_ = 0;
    SidecarEntry* entries_ = nullptr;
    uint64_t count_ = 0;
    uint64_t capacity_ = 0;
};
