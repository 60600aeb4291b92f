// Control values of NTFS volumes: the log file's first restart page, reached through MFT record 0's data
// runs and MFT record 2 (the log file).
#include <initializer_list>

#include "win-filter/persist/offline-change-internal.h"

namespace {

// Attribute type codes, the same in records and in list entries. The end mark is tested before a
// length is checked, because no usable length need follow it.
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kAttributeData = 0x80;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
// The part of the log file that is examined, whatever the cluster size: with 64 KiB clusters a
// whole cluster is read and its first 4096 bytes count.
constexpr uint64_t kLogPageSize = 4096;
constexpr uint64_t kLogFileRecord = 2;
// The longest attribute list read whole; lists of real volumes are a few pages.
constexpr uint64_t kMaxAttributeList = 256 * 1024;

// The match is only a list entry: list_entry holds it and attribute stays null, since the
// attribute itself sits in another record. FindAttribute returns success here too, so callers must
// look at the flags.
constexpr uint32_t kFoundThroughList = 1;
constexpr uint32_t kFound = 2;
constexpr uint32_t kOwnsData = 4;

// One lookup and the read that follows it. InitSearch fills in the request, FindAttribute the
// match, ReadNonResident the buffer. The record and attribute pointers are borrowed, so the
// record's block must outlive the search.
struct OcAttributeSearch {
    const uint8_t* record;
    uint64_t record_length;
    uint32_t flags;
    uint32_t type;
    uint64_t start;          // byte offset inside the attribute
    uint64_t device_offset;  // of the first byte read; all ones until set
    uint64_t length;         // bytes to read
    uint8_t* data;
    uint32_t capacity;
    const uint8_t* attribute;
    uint64_t attribute_length;
    // Start of the matching entry, zero-filled past its end; BuildNtfs takes the record reference
    // from byte 16 on.
    uint8_t list_entry[32];
};

// Overwrites the search without releasing a buffer, so use it only on one that owns none.
// Afterwards FreeSearch may be called even if no read took place.
void InitSearch(OcAttributeSearch* search, const uint8_t* record, uint64_t record_length, uint32_t type,
                uint64_t start, uint64_t length) {
    memset(search, 0, sizeof(*search));
    search->record = record;
    search->record_length = record_length;
    search->type = type;
    search->start = start;
    search->length = length;
    search->device_offset = UINT64_MAX;
}

// May be called twice: pointer, capacity and ownership flag are cleared together, so a second call
// finds nothing to free and a later read allocates afresh.
void FreeSearch(OcOperationContext* context, OcAttributeSearch* search) {
    if ((search->flags & kOwnsData) != 0 && search->data != nullptr) {
        context->callbacks.free(context->caller, search->data);
    }
    search->data = nullptr;
    search->capacity = 0;
    search->flags &= ~kOwnsData;
}

// Puts back the last two bytes of each 512-byte sector from the update sequence array at usa (count
// elements, the first being the check value every sector must end with). The caller has checked that the
// array and the count sectors lie inside the buffer. False on a mismatch (a torn write).
bool ApplyFixups(uint8_t* block, uint32_t usa, uint32_t count) {
    uint16_t check = OcLoad16(block + usa);
    for (uint32_t i = 1; i < count; ++i) {
        // For i = 1 the tail is bytes 510 and 511, for i = 2 it is bytes 1022 and 1023. Tails
        // before a mismatch have already been replaced, so a block that failed must not be used.
        uint8_t* tail = block + i * 512 - 2;
        if (OcLoad16(tail) != check) {
            return false;
        }
        memcpy(tail, block + usa + 2 * i, 2);
    }
    return true;
}

// Checks an MFT record (length bytes) and applies its update sequence fix-ups.
NTSTATUS TestPrepareMftRecord(OcOperationContext* context, uint8_t* record, uint64_t length) {
    const char* routine = "ocNTFS_TestPrepareMftRecord";
    uint64_t size = context->mft_record_size;
    // The length test stands first so that the header reads after it stay inside the buffer. Bit 0
    // at 0x16 marks a record in use.
    if (length < size || memcmp(record, "FILE", 4) != 0 || (OcLoad16(record + 0x16) & 1) == 0 ||
        OcLoad32(record + 0x1C) != size) {
        return OcFail(routine, 1, STATUS_BAD_DATA);
    }
    uint32_t usa = OcLoad16(record + 0x04);
    uint32_t count = OcLoad16(record + 0x06);
    // Element 0 is the check value, so a 1024-byte record needs count 3, and a count of 0 would
    // wrap in count - 1. The array must end by byte 510, or restoring the first sector's tail
    // could overwrite elements still to be used.
    if (count == 0 || usa + 2 * count > 510 || uint64_t{count - 1} * 512 != size) {
        return OcFail(routine, 2, STATUS_BAD_DATA);
    }
    if (!ApplyFixups(record, usa, count)) {
        return OcFail(routine, 3, STATUS_BAD_DATA);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadNonResident(OcOperationContext* context, OcAttributeSearch* search, uint64_t* bytes_read);

// Searches the attribute list attribute for the searched type.
NTSTATUS FindInList(OcOperationContext* context, OcAttributeSearch* search, const uint8_t* list_attribute,
                    uint64_t list_length) {
    const char* routine = "ocNTFS_FindAttributeInList";
    // A second search for the list itself, which leaves the caller's request and buffer alone. It
    // goes straight to ReadNonResident, not through FindAttribute, so one list never leads to
    // another lookup.
    OcAttributeSearch whole;
    const uint8_t* entries = nullptr;
    uint64_t size = 0;
    InitSearch(&whole, search->record, search->record_length, kAttributeList, 0, 0);
    // A non-resident list takes its length from the initialised size at 0x38, and its extent must
    // begin at VCN 0, or the first entries would be missing.
    if (list_attribute[8] != 0) {
        uint64_t initialised = list_length >= 0x40 ? OcLoad64(list_attribute + 0x38) : 0;
        if (list_length < 0x40 || OcLoad64(list_attribute + 0x10) != 0 || initialised == 0 ||
            initialised > kMaxAttributeList) {
            return OcFail(routine, 1, STATUS_BAD_DATA);
        }
        whole.attribute = list_attribute;
        whole.attribute_length = list_length;
        whole.length = initialised;
        whole.flags = kFound;
        NTSTATUS status = ReadNonResident(context, &whole, &size);
        if (!NT_SUCCESS(status)) {
            FreeSearch(context, &whole);
            return OcFail(routine, 2, status);
        }
        if (size < initialised || whole.data == nullptr) {
            FreeSearch(context, &whole);
            return OcFail(routine, 3, STATUS_INTERNAL_ERROR);
        }
        entries = whole.data;
        // Reads come in whole clusters, so the size is cut back to keep the scan out of the slack:
        // a 600-byte list in a 4096-byte cluster arrives as 4096 bytes, of which 600 are scanned.
        size = initialised;
    } else {
        uint32_t offset = OcLoad16(list_attribute + 0x14);
        if (list_length < 0x18 || offset > list_length) {
            return OcFail(routine, 4, STATUS_BAD_DATA);
        }
        entries = list_attribute + offset;
        size = list_length - offset;
    }
    uint64_t target_vcn = search->start / context->cluster_size;
    // With a length the position matters: pass 0 finds the highest starting VCN not above the
    // target and pass 1 takes the entry that has it. For target 10 and entries starting at 0, 8
    // and 16, the one at 8 wins. Without a length, pass 1 alone takes the first match.
    bool by_vcn = search->length != 0;
    uint64_t best_vcn = 0;
    bool have_best = false;
    NTSTATUS status = STATUS_NOT_FOUND;
    for (int pass = by_vcn ? 0 : 1; pass < 2 && status == STATUS_NOT_FOUND; ++pass) {
        uint64_t at = 0;
        // 26 bytes is the fixed part of an entry. at cannot pass size, because each length is
        // checked against what is left, so the subtraction does not wrap.
        while (size - at >= 26) {
            const uint8_t* entry = entries + at;
            uint32_t type = OcLoad32(entry);
            uint32_t length = OcLoad16(entry + 4);
            if (type == kAttributeEnd) {
                break;
            }
            // A zero or short length would never move the scan on.
            if (length < 26 || length > size - at) {
                FreeSearch(context, &whole);
                return OcFail(routine, 4, STATUS_BAD_DATA);
            }
            uint64_t vcn = OcLoad64(entry + 8);
            // Byte 6 is the name length; a named stream must not be taken for the file's main
            // data.
            bool matches = type == search->type && entry[6] == 0;
            if (matches && pass == 0 && vcn <= target_vcn && (!have_best || vcn > best_vcn)) {
                best_vcn = vcn;
                have_best = true;
            }
            if (matches && pass == 1 && (!by_vcn || (have_best && vcn == best_vcn))) {
                memset(search->list_entry, 0, sizeof(search->list_entry));
                // Copied, because the entries may lie in the buffer freed below. Cutting at 32
                // bytes loses only the tail of a long entry; the reference at byte 16 is kept.
                memcpy(search->list_entry, entry, length < 32 ? length : 32);
                search->flags |= kFoundThroughList;
                status = STATUS_SUCCESS;
                break;
            }
            at += length;
        }
    }
    FreeSearch(context, &whole);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 6, STATUS_NOT_FOUND);
    }
    return STATUS_SUCCESS;
}

// Looks through the whole record for a direct match before it turns to an attribute list, wherever
// the list stands. STATUS_NOT_FOUND covers both a record without a list and a list without a
// fitting entry.
NTSTATUS FindAttribute(OcOperationContext* context, OcAttributeSearch* search) {
    const char* routine = "ocNTFS_FindAttributeInMFTRecord";
    const uint8_t* record = search->record;
    // end becomes the smallest of the used size, the allocated size and the buffer length, so a
    // record that overstates its size cannot lead the scan out of the buffer.
    uint64_t end = OcLoad32(record + 0x18);
    uint64_t allocated = OcLoad32(record + 0x1C);
    if (allocated < end) {
        end = allocated;
    }
    if (search->record_length < end) {
        end = search->record_length;
    }
    uint64_t target_vcn = search->start / context->cluster_size;
    const uint8_t* list = nullptr;
    uint64_t list_length = 0;
    uint64_t at = OcLoad16(record + 0x14);
    // at < end comes first because the rounding at the bottom of the loop can carry at past end,
    // where end - at would wrap.
    while (at < end && end - at >= 16) {
        const uint8_t* attribute = record + at;
        uint32_t type = OcLoad32(attribute);
        if (type == kAttributeEnd) {
            break;
        }
        uint64_t length = OcLoad32(attribute + 4);
        // A length below a header would loop on the same attribute or read past it.
        if (length > end - at || length < 16) {
            return OcFail(routine, 1, STATUS_BAD_DATA);
        }
        bool non_resident = attribute[8] == 1;
        // ReadNonResident reads the non-resident header without a length test of its own and
        // relies on this one.
        if (non_resident && length < 0x40) {
            return OcFail(routine, 1, STATUS_BAD_DATA);
        }
        bool matches = type == search->type && attribute[9] == 0;
        // Data can be split into extents with their own VCN ranges, and only the one holding the
        // target cluster will do. The comparison is signed so that an empty extent, whose highest
        // VCN is -1, matches nothing.
        if (matches && non_resident && type == kAttributeData) {
            auto vcn = static_cast<int64_t>(target_vcn);
            matches = vcn >= static_cast<int64_t>(OcLoad64(attribute + 0x10)) &&
                      vcn <= static_cast<int64_t>(OcLoad64(attribute + 0x18));
        }
        if (matches) {
            search->flags |= kFound;
            search->attribute = attribute;
            search->attribute_length = length;
            return STATUS_SUCCESS;
        }
        if (type == kAttributeList) {
            list = attribute;
            list_length = length;
        }
        // Attributes are aligned to 8 bytes: a length of 0x4A moves on by 0x50.
        at += (length + 7) & ~uint64_t{7};
    }
    if (list == nullptr) {
        return STATUS_NOT_FOUND;
    }
    NTSTATUS status = FindInList(context, search, list, list_length);
    if (!NT_SUCCESS(status)) {
        OcFail(routine, 3, status);
    }
    return status;
}

// Little-endian with the sign extended: the single byte F0 gives -16, the bytes 34 12 give 0x1234.
// Size 0 gives 0; size 8 skips the extension, as a shift by 64 is undefined.
int64_t LoadSigned(const uint8_t* at, uint32_t size) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        value |= uint64_t{at[i]} << (8 * i);
    }
    if (size != 0 && size < 8 && (at[size - 1] & 0x80) != 0) {
        value |= ~uint64_t{0} << (8 * size);
    }
    return static_cast<int64_t>(value);
}

// Walks the run list and reads the whole clusters that cover the request, across several runs if
// need be. Even on success *bytes_read may be above or below the requested length, so callers
// compare it with what they need. A failure can leave a buffer attached, so FreeSearch is due
// either way.
NTSTATUS ReadNonResident(OcOperationContext* context, OcAttributeSearch* search, uint64_t* bytes_read) {
    const char* routine = "ocNTFS_ReadNonResidentAttribute";
    const uint8_t* attribute = search->attribute;
    // The low byte at 0x22 is the compression unit; compressed clusters would have to be decoded,
    // so they are refused.
    if (search->length == 0 || attribute == nullptr || attribute[8] != 1 || (OcLoad16(attribute + 0x22) & 0xFF) != 0) {
        return OcFail(routine, 1, STATUS_NOT_SUPPORTED);
    }
    uint64_t pairs = OcLoad16(attribute + 0x20);
    uint64_t end = search->attribute_length;
    if (pairs >= end) {
        return OcFail(routine, 2, STATUS_BAD_DATA);
    }
    uint64_t cluster = context->cluster_size;
    uint64_t last_byte = 0;
    if (bytes_read == nullptr || __builtin_add_overflow(search->start, search->length, &last_byte)) {
        return OcFail(routine, 3, STATUS_INVALID_PARAMETER);
    }
    // end_vcn is exclusive and rounded up. Start 0 and length 4096 give 8 with 512-byte clusters
    // and 1 with 64 KiB clusters, so 4096 or 65536 bytes are needed.
    uint64_t end_vcn = last_byte / cluster + (last_byte % cluster != 0 ? 1 : 0);
    uint64_t start_vcn = search->start / cluster;
    auto lowest = static_cast<int64_t>(OcLoad64(attribute + 0x10));
    auto highest = static_cast<int64_t>(OcLoad64(attribute + 0x18));
    if (static_cast<int64_t>(end_vcn) < lowest || static_cast<int64_t>(start_vcn) > highest || lowest < 0) {
        return OcFail(routine, 3, STATUS_INVALID_PARAMETER);
    }
    uint64_t needed = (end_vcn - start_vcn) * cluster;
    // Everything read here is a page, a record or a list: bounded, and it must fit the 32-bit reads.
    if (needed > kMaxAttributeList + cluster) {
        return OcFail(routine, 3, STATUS_INVALID_PARAMETER);
    }
    if (search->capacity < needed || search->data == nullptr) {
        FreeSearch(context, search);
        search->data = static_cast<uint8_t*>(context->callbacks.allocate(context->caller, static_cast<uint32_t>(needed)));
        if (search->data == nullptr) {
            return OcFail(routine, 4, STATUS_INSUFFICIENT_RESOURCES);
        }
        memset(search->data, 0, needed);
        search->capacity = static_cast<uint32_t>(needed);
        search->flags |= kOwnsData;
    }
    *bytes_read = 0;
    // The runs describe this extent alone, so counting begins at its lowest VCN. lcn begins at 0,
    // which makes the first delta an absolute cluster number.
    auto run_start = static_cast<uint64_t>(lowest);
    int64_t lcn = 0;
    uint64_t current = start_vcn;
    uint64_t at = pairs;
    while (*bytes_read < needed) {
        if (at >= end) {
            return OcFail(routine, 5, STATUS_BAD_DATA);
        }
        uint8_t header = attribute[at];
        // The low half of the header is the size of the run length, the high half that of the
        // offset. The bytes 21 18 34 12 mean 0x18 clusters from cluster 0x1234.
        uint32_t length_size = header & 0x0F;
        uint32_t offset_size = header >> 4;
        if (length_size == 0) {
            if (offset_size != 0) {
                return OcFail(routine, 7, STATUS_BAD_DATA);
            }
            // A zero header ends the runs, perhaps before everything was read; only the byte count
            // tells.
            return STATUS_SUCCESS;
        }
        // The header byte takes space too, hence >=: header 0x21 needs four bytes, and with three
        // left 3 >= 3 refuses it.
        if (length_size > 8 || offset_size > 8 || length_size + offset_size >= end - at) {
            return OcFail(routine, 6, STATUS_BAD_DATA);
        }
        uint64_t run_length = 0;
        for (uint32_t i = 0; i < length_size; ++i) {
            run_length |= uint64_t{attribute[at + 1 + i]} << (8 * i);
        }
        // Run offsets are signed deltas from the previous run's cluster.
        if (offset_size != 0 && __builtin_add_overflow(lcn, LoadSigned(attribute + at + 1 + length_size, offset_size), &lcn)) {
            return OcFail(routine, 6, STATUS_BAD_DATA);
        }
        at += 1 + length_size + offset_size;
        uint64_t run_end = 0;
        if (__builtin_add_overflow(run_start, run_length, &run_end)) {
            return OcFail(routine, 6, STATUS_BAD_DATA);
        }
        // Runs before the wanted cluster are passed over, but only after their delta has gone into
        // lcn, since later offsets build on it.
        if (current >= run_start && current < run_end) {
            if (offset_size == 0 || lcn < 0) {
                return OcFail(routine, 6, STATUS_BAD_DATA);  // sparse or negative: nothing on the disk to read
            }
            // The smaller of what is still wanted and what the run has left. If clusters 2 to 5
            // are wanted and the run ends after 3, two are read here and two from the next run.
            uint64_t clusters = end_vcn - current < run_end - current ? end_vcn - current : run_end - current;
            uint64_t device = 0;
            if (!OcMultiply(current - run_start + static_cast<uint64_t>(lcn), cluster, &device) ||
                device >= context->volume_length) {
                return OcFail(routine, 8, STATUS_BAD_DATA);
            }
            uint32_t got = 0;
            NTSTATUS status = OcRead(context, search->data + *bytes_read, device,
                                     static_cast<uint32_t>(clusters * cluster), &got);
            if (!NT_SUCCESS(status)) {
                return OcFail(routine, 8, status);
            }
            // Later pieces may lie elsewhere on the disk, so only the first sets the offset.
            if (*bytes_read == 0) {
                search->device_offset = device;
            }
            *bytes_read += got;
            current += got / cluster;
            if (got < clusters * cluster) {
                return STATUS_SUCCESS;  // a short read: the caller checks what it got
            }
        }
        run_start = run_end;
    }
    return STATUS_SUCCESS;
}

// Reads MFT record number into a new allocation of the record size (fix-ups applied).
NTSTATUS ReadMftRecord(OcOperationContext* context, uint64_t number, uint8_t** record) {
    const char* routine = "ocNTFS_ReadMFTRecordByIndex";
    // Record 0 maps the MFT itself, so it must be loaded and fixed up before a record can be found
    // by number.
    if (context->mft_record0 == nullptr) {
        return OcFail(routine, 1, STATUS_INTERNAL_ERROR);
    }
    uint64_t size = context->mft_record_size;
    uint64_t position = 0;
    if (!OcMultiply(number, size, &position)) {
        return OcFail(routine, 2, STATUS_BAD_DATA);
    }
    OcAttributeSearch search;
    // The read starts at the cluster boundary at or below the record. Record 2 of 1024 bytes lies
    // at 2048: with 4096-byte clusters cluster 0 is read and the record starts 2048 bytes in; with
    // 512-byte clusters the read starts right at it.
    InitSearch(&search, context->mft_record0, size, kAttributeData, position / context->cluster_size * context->cluster_size, size);
    NTSTATUS status = FindAttribute(context, &search);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 2, status);
    }
    // A match through a list does not set kFound and ends here; testing the flag first keeps the
    // null attribute from being read.
    if ((search.flags & kFound) == 0 || search.attribute[8] != 1) {
        return OcFail(routine, 3, STATUS_INTERNAL_ERROR);
    }
    uint64_t got = 0;
    status = ReadNonResident(context, &search, &got);
    if (!NT_SUCCESS(status)) {
        FreeSearch(context, &search);
        return OcFail(routine, 4, status);
    }
    uint64_t inside = position - search.start;
    if (search.data == nullptr || got < inside + size) {
        FreeSearch(context, &search);
        return OcFail(routine, 5, STATUS_INTERNAL_ERROR);
    }
    status = TestPrepareMftRecord(context, search.data + inside, size);
    if (!NT_SUCCESS(status)) {
        FreeSearch(context, &search);
        return OcFail(routine, 6, status);
    }
    *record = static_cast<uint8_t*>(context->callbacks.allocate(context->caller, static_cast<uint32_t>(size)));
    if (*record == nullptr) {
        FreeSearch(context, &search);
        return OcFail(routine, 7, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The record gets a block of its own, which the caller must free, since the read buffer goes
    // away with the search.
    memcpy(*record, search.data + inside, size);
    FreeSearch(context, &search);
    return STATUS_SUCCESS;
}

NTSTATUS BuildFromPage(OcOperationContext* context, uint8_t* page, uint64_t got, uint64_t device, OcControlValue* built) {
    const char* routine = "ocQueryDeviceControlValues_NTFS";
    built->tag = kOcTagNtfs;
    built->count = 2;
    context->major = page[0x1C];
    context->minor = page[0x1A];
    uint64_t restart = OcLoad16(page + 0x18);
    if (memcmp(page, "RSTR", 4) == 0) {
        uint32_t usa = OcLoad16(page + 0x04);
        uint32_t count = OcLoad16(page + 0x06);
        // Bounds are checked before the values are used. With 4096 bytes, a restart offset of 4090
        // fails because its eight bytes would end at 4098.
        if (count == 0 || usa + 2 * count > 510 || uint64_t{count - 1} * 512 > got || restart + 8 > got) {
            return OcFail(routine, 14, STATUS_BAD_DATA);
        }
        uint16_t check = OcLoad16(page + usa);
        if (!ApplyFixups(page, usa, count)) {
            return OcFail(routine, 15, STATUS_BAD_DATA);
        }
        // Loaded after the fix-ups, because the eight bytes could cover a sector tail that held
        // the check value until then.
        built->entries[0] = {OcLoad64(page + restart), device + restart, 8, kOcNtfsLsn};
        built->entries[1] = {check, device + usa, 2, kOcNtfsUsn};
        return STATUS_SUCCESS;
    }
    // Such a page is taken as it stands, without fix-ups.
    if (memcmp(page, "CHKD", 4) == 0) {
        if (restart + 8 > got) {
            return OcFail(routine, 16, STATUS_BAD_DATA);
        }
        built->entries[0] = {OcLoad64(page + restart), device + restart, 8, kOcNtfsLsn};
        built->entries[1] = {OcLoad64(page + 8), device + 8, 8, kOcNtfsCheckDisk};
        return STATUS_SUCCESS;
    }
    return OcFail(routine, 17, STATUS_BAD_DATA);
}

NTSTATUS BuildNtfs(OcOperationContext* context, uint8_t** log_record, uint8_t** listed_record,
                   OcAttributeSearch* search, OcControlValue** value) {
    const char* routine = "ocQueryDeviceControlValues_NTFS";
    uint32_t size = static_cast<uint32_t>(context->mft_record_size);
    uint32_t unit = context->read_unit;
    // Rounded up to whole read units: a 1024-byte record with a unit of 4096 takes 4096 bytes.
    NTSTATUS status = ocReallocateBuffer(context, (size + unit - 1) / unit * unit);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 2, status);
    }
    uint32_t got = 0;
    status = OcRead(context, context->scratch, context->mft_offset, context->scratch_size, &got);
    // The choice of the mirror rests on the read alone, failed or short; the record check follows
    // for whichever copy was read.
    if (!NT_SUCCESS(status) || got < size) {
        logPrintExA(kLogOcd, kLogWarn, "%s: %04i: %08x", routine, 3, NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status);
        status = OcRead(context, context->scratch, context->mft_mirror_offset, context->scratch_size, &got);
        if (!NT_SUCCESS(status) || got < size) {
            return OcFail(routine, 4, NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status);
        }
    }
    status = TestPrepareMftRecord(context, context->scratch, got);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 5, status);
    }
    // Record 0 stays in the block it was read into. Clearing the scratch fields hands that block
    // over to mft_record0, so it has one owner and is not reused for later reads.
    context->mft_record0 = context->scratch;
    context->scratch = nullptr;
    context->scratch_size = 0;
    context->scratch_read = 0;

    status = ReadMftRecord(context, kLogFileRecord, log_record);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 6, status);
    }
    InitSearch(search, *log_record, size, kAttributeData, 0, kLogPageSize);
    status = FindAttribute(context, search);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 7, status);
    }
    if ((search->flags & kFoundThroughList) != 0) {
        // The low 48 bits of a file reference are the record number; the upper 16 are a sequence
        // number and must not enter the position.
        uint64_t reference = OcLoad64(search->list_entry + 16) & 0xFFFFFFFFFFFFull;
        status = ReadMftRecord(context, reference, listed_record);
        if (!NT_SUCCESS(status)) {
            return OcFail(routine, 8, status);
        }
        // No read has given the search a buffer yet, so it can be set up again, now for the listed
        // record.
        InitSearch(search, *listed_record, size, kAttributeData, 0, kLogPageSize);
        status = FindAttribute(context, search);
        // One step is followed and no more: the record named by the list must hold the data
        // attribute itself.
        if (status == STATUS_NOT_FOUND || (NT_SUCCESS(status) && (search->flags & kFoundThroughList) != 0)) {
            return OcFail(routine, 10, STATUS_INTERNAL_ERROR);
        }
        if (!NT_SUCCESS(status)) {
            return OcFail(routine, 9, status);
        }
    }
    uint64_t read = 0;
    status = ReadNonResident(context, search, &read);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 11, status);
    }
    if (read < kLogPageSize || search->capacity < read || search->data == nullptr) {
        return OcFail(routine, 12, STATUS_INTERNAL_ERROR);
    }
    OcControlValue* built = OcAllocateValue(context);
    if (built == nullptr) {
        return OcFail(routine, 13, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Only the first page is examined, whatever more the read brought in.
    status = BuildFromPage(context, search->data, kLogPageSize, search->device_offset, built);
    if (!NT_SUCCESS(status)) {
        context->callbacks.free(context->caller, built);
        return status;
    }
    *value = built;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ocQueryDeviceControlValues_NTFS(OcOperationContext* context, OcControlValue** value) {
    if (context->tag != kOcTagNtfs) {
        return OcFail("ocQueryDeviceControlValues_NTFS", 1, STATUS_INTERNAL_ERROR);
    }
    uint8_t* log_record = nullptr;
    uint8_t* listed_record = nullptr;
    OcAttributeSearch search;
    // Set up here so that FreeSearch below works even if BuildNtfs fails before it reaches the
    // search.
    InitSearch(&search, nullptr, 0, kAttributeData, 0, 0);
    NTSTATUS status = BuildNtfs(context, &log_record, &listed_record, &search, value);
    FreeSearch(context, &search);
    // BuildNtfs returns from many places and leaves its blocks to this loop; a null pointer means
    // that step was not reached. The search points into these records, so they go last.
    for (uint8_t* block : {log_record, listed_record, context->mft_record0}) {
        if (block != nullptr) {
            context->callbacks.free(context->caller, block);
        }
    }
    // The context lives on after the call and must not keep a pointer to the freed block.
    context->mft_record0 = nullptr;
    return status;
}
