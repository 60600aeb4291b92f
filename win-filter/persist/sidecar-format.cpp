/*
 * Writes, checks and loads sidecar documents: a fixed 56-byte CBOR header with checksum and size,
 * followed by one map of entries. On the way out, SidecarWriter is used in the order Begin, adds,
 * Finish; Finish closes the map and fills in size and checksum. On the way in, LoadedSidecar takes
 * over a buffer, has SidecarVerify check it, and then lets SidecarParse pass the pairs to a sink
 * that appends them to the entry list. The entries point into the buffer, so they live as long as
 * the LoadedSidecar holds it. Inner functions return sidecar codes, which SidecarCodeToStatus
 * turns into NTSTATUS at the outer calls.
 */
#include "win-filter/persist/sidecar-format.h"

#include <xxhash.h>

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/persist/persist-status.h"

namespace {

// The header with checksum and size zero: the bytes every document starts with.
constexpr uint8_t kHeader[kSidecarHeaderSize] = {
    0x82, 0xA4,                                                              // [ {
    0x62, 't',  'y',                                                         // "ty"
    0x71, 'k',  'e',  'l',  'v',  'o',  '_',  'v',  'y',  'r',  '_',  's',  'i',  'd',  'e',  'c',  'a',  'r',
    0x63, 'v',  'e',  'r',  0x01,                                            // "ver": 1
    0x64, 'c',  's',  'u',  'm',  0x48, 0,    0,    0,    0,    0,    0,    0,    0,  // "csum": h'..'
    0x64, 's',  'i',  'z',  'e',  0x1B, 0,    0,    0,    0,    0,    0,    0,    0,  // "size": u64
};
// Ties the table to the offsets: the byte before the checksum must be the head of an 8-byte
// string, and the byte before the size the head of a 64-bit number.
static_assert(kHeader[kSidecarChecksumOffset - 1] == 0x48 && kHeader[kSidecarSizeOffset - 1] == 0x1B);

// A CBOR major type is the top three bits of a head. Types 1 (negative), 4 (array) and 6 (tag)
// have no constant because ReadHead refuses them.
constexpr uint8_t kMajorUnsigned = 0;
constexpr uint8_t kMajorBytes = 2;
constexpr uint8_t kMajorText = 3;
constexpr uint8_t kMajorMap = 5;
constexpr uint8_t kMajorSimple = 7;
constexpr uint8_t kOpenMap = 0xBF;
// Type 7 with the low bits 31, so ReadHead reports the break as kMajorSimple with indefinite set.
constexpr uint8_t kBreak = 0xFF;

void StoreBigEndian64(uint8_t* to, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        to[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t LoadBigEndian64(const uint8_t* from) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | from[i];
    }
    return value;
}

// Rounds value up to unit (0: unchanged); false on overflow.
bool RoundUp(uint64_t value, uint64_t unit, uint64_t* rounded) {
    if (unit == 0 || value % unit == 0) {
        *rounded = value;
        return true;
    }
    // For example 61 with unit 512: 61 % 512 is 61, so 451 is added. The overflow test below comes
    // before the addition, as the sum would wrap.
    uint64_t add = unit - value % unit;
    if (value > UINT64_MAX - add) {
        return false;
    }
    *rounded = value + add;
    return true;
}

// One CBOR head as the reader sees it.
struct Head {
    uint8_t major;
    uint8_t info;
    // For a map: it runs until a break. For type 7: this head is the break.
    bool indefinite;
    // The number itself, the byte length of a string or the pair count of a map, depending on
    // major.
    uint64_t argument;
};

// Reads the head at bytes[*at] (n bytes in all) and advances *at past it.
int ReadHead(const uint8_t* bytes, uint64_t n, uint64_t* at, Head* head) {
    if (*at >= n) {
        return kSidecarTruncated;
    }
    uint8_t initial = bytes[(*at)++];
    head->major = static_cast<uint8_t>(initial >> 5);
    head->info = static_cast<uint8_t>(initial & 0x1F);
    head->indefinite = false;
    head->argument = 0;
    switch (head->major) {
    case kMajorUnsigned:
    case kMajorBytes:
    case kMajorText:
    case kMajorMap:
    case kMajorSimple:
        break;
    default:
        return kSidecarMalformed;
    }
    // Values 0 to 23 sit in the head byte itself.
    if (head->info < 24) {
        head->argument = head->info;
        return kSidecarOk;
    }
    if (head->info <= 27) {
        // 24, 25, 26 and 27 stand for 1, 2, 4 and 8 following bytes, most significant first. The
        // position is at most n here, so the subtraction below cannot wrap.
        uint64_t width = uint64_t{1} << (head->info - 24);
        if (n - *at < width) {
            return kSidecarTruncated;
        }
        for (uint64_t i = 0; i < width; ++i) {
            head->argument = (head->argument << 8) | bytes[*at + i];
        }
        *at += width;
        return kSidecarOk;
    }
    // Strings with the low bits 31 fall through to malformed, so a string must state its length.
    // The reserved values 28 to 30 end there as well.
    if (head->info == 31 && (head->major == kMajorMap || head->major == kMajorSimple)) {
        head->indefinite = true;
        return kSidecarOk;
    }
    return kSidecarMalformed;
}

}  // namespace

NTSTATUS SidecarCodeToStatus(int code) {
    switch (code) {
    case kSidecarOk:
        return STATUS_SUCCESS;
    case kSidecarMalformed:
        return STATUS_SIDECAR_MALFORMED;
    case kSidecarBadSize:
        return STATUS_INVALID_BUFFER_SIZE;
    case kSidecarTruncated:
        return STATUS_BUFFER_TOO_SMALL;
    case kSidecarNoRoom:
        return STATUS_BUFFER_OVERFLOW;
    case kSidecarChecksum:
        return STATUS_CRC_ERROR;
    default:
        return STATUS_INTERNAL_ERROR;
    }
}

// Allocates the capacity rounded up to unit, then writes the header and opens the map. A capacity
// below 57 cannot hold both and gives STATUS_BUFFER_OVERFLOW.
NTSTATUS SidecarWriter::Begin(uint64_t unit, uint64_t capacity) {
    uint64_t allocated = 0;
    if (!RoundUp(capacity, unit, &allocated) || allocated > SIZE_MAX) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = buffer_.Allocate(static_cast<size_t>(allocated));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (allocated != 0) {
        // Bytes after the end of the document are never written later, so this is what makes the
        // padding up to the stored length zero.
        memset(buffer_.pointer, 0, static_cast<size_t>(allocated));
    }
    cursor_ = 0;
    // The limit is the capacity, not the allocated size: with 1000 and unit 512, writing stops at
    // 1000 although 1024 bytes exist.
    end_ = capacity;
    unit_ = unit;
    int code = WriteRaw(kHeader, sizeof(kHeader));
    if (code == kSidecarOk) {
        code = WriteRaw(&kOpenMap, 1);
    }
    return SidecarCodeToStatus(code);
}

// Copies all of the data or none of it. The cursor never passes end_, so the remaining room cannot
// wrap.
int SidecarWriter::WriteRaw(const void* data, uint64_t length) {
    if (buffer_.pointer == nullptr || end_ - cursor_ < length) {
        return kSidecarNoRoom;
    }
    // Allows a null data pointer for an empty value, which memcpy does not permit even for length
    // 0.
    if (length != 0) {
        memcpy(buffer_.pointer + cursor_, data, static_cast<size_t>(length));
    }
    cursor_ += length;
    return kSidecarOk;
}

int SidecarWriter::WriteHead(uint8_t major, uint64_t argument) {
    // The longest head: the initial byte and eight argument bytes.
    uint8_t head[9];
    size_t size = 1;
    uint8_t type = static_cast<uint8_t>(major << 5);
    if (argument < 24) {
        head[0] = static_cast<uint8_t>(type | argument);
    } else {
        // Picks the smallest width that holds the argument. 0x10000 needs 4, so for an unsigned
        // number the head is 0x1A 00 01 00 00.
        int width = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFFull ? 4 : 8;
        head[0] = static_cast<uint8_t>(type | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
        for (int i = width; i >= 1; --i) {
            head[i] = static_cast<uint8_t>(argument);
            argument >>= 8;
        }
        size += static_cast<size_t>(width);
    }
    return WriteRaw(head, size);
}

// The key is a zero-terminated string, written without its terminator. Nothing checks whether it
// was added before; a repeated key appears twice in the document.
int SidecarWriter::AddKey(const char* key) {
    uint64_t length = strlen(key);
    int code = WriteHead(kMajorText, length);
    return code == kSidecarOk ? WriteRaw(key, length) : code;
}

// The parts are written in turn and not taken back. If the data does not fit, the key and length
// may already be in the buffer, so after a failure the document must be dropped and not finished.
NTSTATUS SidecarWriter::AddBytes(const char* key, const void* data, uint64_t length) {
    int code = AddKey(key);
    if (code == kSidecarOk) {
        code = WriteHead(kMajorBytes, length);
    }
    if (code == kSidecarOk) {
        code = WriteRaw(data, length);
    }
    return SidecarCodeToStatus(code);
}

NTSTATUS SidecarWriter::AddUnsigned(const char* key, uint64_t value) {
    int code = AddKey(key);
    if (code == kSidecarOk) {
        code = WriteHead(kMajorUnsigned, value);
    }
    return SidecarCodeToStatus(code);
}

NTSTATUS SidecarWriter::Finish(uint64_t* length, uint64_t* stored) {
    // The break needs a byte of its own, so Finish can fail for lack of room although the last add
    // succeeded.
    int code = WriteRaw(&kBreak, 1);
    if (code != kSidecarOk) {
        return SidecarCodeToStatus(code);
    }
    // Catches a Begin whose header did not fit: with capacity 10 the cursor is still 0, the break
    // fits, and the document would be one byte long.
    if (cursor_ <= kSidecarHeaderSize) {
        return SidecarCodeToStatus(kSidecarMalformed);
    }
    uint8_t* document = buffer_.pointer;
    // The size goes in first: the checksum covers it.
    StoreBigEndian64(document + kSidecarSizeOffset, cursor_);
    // The checksum is defined over the document with this field zero; SidecarVerify clears it in
    // the same way before hashing.
    memset(document + kSidecarChecksumOffset, 0, 8);
    StoreBigEndian64(document + kSidecarChecksumOffset, XXH3_64bits(document, static_cast<size_t>(cursor_)));
    *length = cursor_;
    // Begin sized the buffer to the capacity rounded up to the unit, so this rounding stays inside it.
    RoundUp(cursor_, unit_, stored);
    return STATUS_SUCCESS;
}

// Needs just the first 56 bytes. The declared size is not compared with n, so a caller can read
// the header alone to learn how long the document is. *size is set only on success.
int SidecarCheckHeader(const uint8_t* bytes, uint64_t n, uint64_t* size) {
    if (n < kSidecarHeaderSize) {
        return kSidecarTruncated;
    }
    // The fixed bytes around the checksum are compared literally, so the same header values in
    // another CBOR encoding are refused.
    if (memcmp(bytes, kHeader, kSidecarChecksumOffset) != 0 ||
        memcmp(bytes + kSidecarChecksumOffset + 8, kHeader + kSidecarChecksumOffset + 8, 6) != 0) {
        return kSidecarMalformed;
    }
    uint64_t declared = LoadBigEndian64(bytes + kSidecarSizeOffset);
    if (declared < kSidecarHeaderSize) {
        return kSidecarBadSize;
    }
    *size = declared;
    return kSidecarOk;
}

// Hashes in place, so the buffer must be writable and not read by others meanwhile. n must be the
// exact document length; a length that includes padding gives kSidecarBadSize.
int SidecarVerify(uint8_t* bytes, uint64_t n) {
    uint64_t declared = 0;
    int code = SidecarCheckHeader(bytes, n, &declared);
    if (code != kSidecarOk) {
        return code;
    }
    if (declared != n || n > SIZE_MAX) {
        return kSidecarBadSize;
    }
    uint8_t stored[8];
    memcpy(stored, bytes + kSidecarChecksumOffset, 8);
    memset(bytes + kSidecarChecksumOffset, 0, 8);
    uint64_t computed = XXH3_64bits(bytes, static_cast<size_t>(n));
    // Put back before the comparison, so the buffer is unchanged whatever the result.
    memcpy(bytes + kSidecarChecksumOffset, stored, 8);
    return computed == LoadBigEndian64(stored) ? kSidecarOk : kSidecarChecksum;
}

int SidecarParse(const uint8_t* bytes, uint64_t n, SidecarSink* sink) {
    uint64_t at = 0;
    Head map;
    int code = ReadHead(bytes, n, &at, &map);
    if (code != kSidecarOk) {
        return code;
    }
    if (map.major != kMajorMap) {
        return kSidecarMalformed;
    }
    uint64_t pairs = 0;
    // An empty definite map has no break to find; the loop would read whatever follows as a key.
    // An empty indefinite map ends at its break inside the loop.
    if (!map.indefinite && map.argument == 0) {
        return kSidecarOk;
    }
    for (;;) {
        Head key;
        code = ReadHead(bytes, n, &at, &key);
        if (code != kSidecarOk) {
            return code;
        }
        if (key.major == kMajorSimple) {
            // Where a key is due, the break ends an indefinite map. In a definite map, or for
            // another type 7 value such as false, it is an error.
            return map.indefinite && key.indefinite ? kSidecarOk : kSidecarMalformed;
        }
        if (key.major != kMajorText) {
            return kSidecarMalformed;
        }
        // Compared with the bytes left instead of adding to at, because a length near 2^64 would
        // make the sum wrap.
        if (key.argument > n - at) {
            return kSidecarTruncated;
        }
        const uint8_t* key_bytes = bytes + at;
        at += key.argument;

        Head value;
        code = ReadHead(bytes, n, &at, &value);
        if (code != kSidecarOk) {
            return code;
        }
        bool go_on = true;
        if (value.major == kMajorUnsigned) {
            go_on = sink->OnUnsigned(key_bytes, key.argument, value.argument);
        } else if (value.major == kMajorBytes || value.major == kMajorText) {
            if (value.argument > n - at) {
                return kSidecarTruncated;
            }
            const uint8_t* data = bytes + at;
            at += value.argument;
            go_on = value.major == kMajorBytes ? sink->OnBytes(key_bytes, key.argument, data, value.argument)
                                               : sink->OnText(key_bytes, key.argument, data, value.argument);
        } else {
            return kSidecarMalformed;
        }
        ++pairs;
        // A sink that stops the walk also yields kSidecarOk, so it has to record its reason
        // itself. The rest of the input is not looked at.
        if (!go_on || (!map.indefinite && pairs == map.argument)) {
            return kSidecarOk;
        }
    }
}

LoadedSidecar::~LoadedSidecar() { Reset(); }

void LoadedSidecar::Reset() {
    if (entries_ != nullptr) {
        DriverFree(entries_);
    }
    entries_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    size_ = 0;
    document_.Reset();
}

// Doubles the list when it is full: 16, 32, 64 entries. On failure the old list stays as it was
// and still belongs to this object.
bool LoadedSidecar::Append(const SidecarEntry& entry) {
    if (count_ == capacity_) {
        uint64_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
        if (grown > SIZE_MAX / sizeof(SidecarEntry)) {
            return false;
        }
        auto* larger = static_cast<SidecarEntry*>(DriverAllocate(static_cast<size_t>(grown) * sizeof(SidecarEntry)));
        if (larger == nullptr) {
            return false;
        }
        if (entries_ != nullptr) {
            memcpy(larger, entries_, static_cast<size_t>(count_) * sizeof(SidecarEntry));
            DriverFree(entries_);
        }
        entries_ = larger;
        capacity_ = grown;
    }
    entries_[count_++] = entry;
    return true;
}

namespace {

// Keeps unsigned and byte-string pairs; skips text values.
class LoaderSink final : public SidecarSink {
public:
    explicit LoaderSink(LoadedSidecar* loaded) : loaded_(loaded) {}

    bool OnUnsigned(const uint8_t* key, uint64_t key_length, uint64_t value) override {
        return Keep({key, key_length, nullptr, value});
    }
    bool OnBytes(const uint8_t* key, uint64_t key_length, const uint8_t* data, uint64_t length) override {
        return Keep({key, key_length, data, length});
    }
    // Returning true skips the text value and goes on with the next pair.
    bool OnText(const uint8_t*, uint64_t, const uint8_t*, uint64_t) override { return true; }

    // Tells a walk stopped for lack of memory from a complete one, since SidecarParse returns
    // kSidecarOk for both.
    NTSTATUS status = STATUS_SUCCESS;

private:
    bool Keep(const SidecarEntry& entry) {
        if (!loaded_->Append(entry)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        }
        return true;
    }

    LoadedSidecar* loaded_;
};

}  // namespace

// Releases everything on failure, so a caller sees either the full list or an empty one. The
// document is taken over in both cases.
NTSTATUS LoadedSidecar::Build(OwnedBuffer* document, uint64_t size) {
    NTSTATUS status = BuildEntries(document, size);
    if (!NT_SUCCESS(status)) {
        Reset();
    }
    return status;
}

NTSTATUS LoadedSidecar::BuildEntries(OwnedBuffer* document, uint64_t size) {
    Reset();
    document_.Take(document);
    size_ = size;
    if (size > document_.length) {
        return SidecarCodeToStatus(kSidecarTruncated);
    }
    uint8_t* bytes = document_.pointer + document_.offset;
    int code = SidecarVerify(bytes, size);
    if (code != kSidecarOk) {
        return SidecarCodeToStatus(code);
    }
    LoaderSink sink(this);
    // The subtraction cannot wrap: SidecarVerify has already refused sizes below the header.
    code = SidecarParse(bytes + kSidecarHeaderSize, size - kSidecarHeaderSize, &sink);
    if (code != kSidecarOk) {
        return SidecarCodeToStatus(code);
    }
    return sink.status;
}
