// Control values of ReFS volumes: the superblock's and the first checkpoints' self-descriptors.
#include "win-filter/persist/offline-change-internal.h"

namespace {

constexpr uint64_t kSuperblockBlock = 30;
constexpr uint64_t kRefsV1BlockSize = 16384;
constexpr uint64_t kRefsV1SuperblockOffset = 0x78000;

// The layout of one ReFS generation's structures, by byte offset.
struct RefsLayout {
    const char* routine;
    uint32_t tag;
    uint32_t block_number_at;   // the block's own number in its header
    uint32_t table_offset_at;   // superblock: checkpoint table offset
    uint32_t count_at;          // superblock: checkpoint count
    uint32_t self_at;           // superblock: self-descriptor offset
    uint32_t descriptor_size;   // bytes of a self-descriptor that must lie inside the block
    uint32_t value_at;          // value offset inside a self-descriptor
    uint32_t checkpoint_self_at;
    uint32_t table_count_at;    // checkpoint: u32 count of descriptor-sized records ...
    uint32_t table_extra_at;    // ... plus this u32, must lie inside the block
    uint32_t superblock_type;
    uint32_t first_checkpoint_type;
};

const RefsLayout kV1 = {"ocQueryDeviceControlValues_ReFS_v1", kOcTagRefsV1, 0x00, 0x50, 0x54, 0x58, 24, 16, 0x38,
                        0x58, 0x5C, kOcRefsV1Superblock, kOcRefsV1Checkpoint1};
const RefsLayout kV3 = {"ocQueryDeviceControlValues_ReFS_v3", kOcTagRefsV3, 0x20, 0x70, 0x74, 0x78, 104, 40, 0x58,
                        0x90, 0x94, kOcRefsV3Superblock, kOcRefsV3Checkpoint1};

// Whether [offset, offset + size) lies inside length bytes.
bool Inside(uint64_t offset, uint64_t size, uint64_t length) { return offset <= length && size <= length - offset; }

// Reads one block at number × block size into the scratch buffer; steps: read failure, short read.
NTSTATUS ReadBlock(OcOperationContext* context, const RefsLayout& layout, uint64_t number, uint64_t block_size,
                   uint64_t* device_offset, int step) {
    if (!OcMultiply(number, block_size, device_offset) || *device_offset >= context->volume_length) {
        return OcFail(layout.routine, step, STATUS_BAD_DATA);
    }
    NTSTATUS status = OcRead(context, context->scratch, *device_offset, static_cast<uint32_t>(block_size),
                             &context->scratch_read);
    if (!NT_SUCCESS(status)) {
        return OcFail(layout.routine, step, status);
    }
    if (context->scratch_read < block_size) {
        return OcFail(layout.routine, step + 1, STATUS_INTERNAL_ERROR);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildRefs(OcOperationContext* context, const RefsLayout& layout, uint64_t block_size, uint64_t superblock_at,
                   int step, OcControlValue** value) {
    // step: the read step of the superblock; the following ones count from it.
    uint64_t device_offset = 0;
    NTSTATUS status = ReadBlock(context, layout, superblock_at / block_size, block_size, &device_offset, step);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint8_t* block = context->scratch;
    uint64_t length = context->scratch_read;
    uint32_t count = OcLoad32(block + layout.count_at);
    uint32_t table = OcLoad32(block + layout.table_offset_at);
    uint32_t self = OcLoad32(block + layout.self_at);
    if (OcLoad64(block + layout.block_number_at) != kSuperblockBlock || count < 2 ||
        !Inside(table, uint64_t{count} * 8, length) || !Inside(self, layout.descriptor_size, length)) {
        return OcFail(layout.routine, step + 2, STATUS_BAD_DATA);
    }
    if (OcLoad64(block + self) != kSuperblockBlock) {
        return OcFail(layout.routine, step + 3, STATUS_BAD_DATA);
    }
    uint64_t checkpoints[3] = {};
    uint32_t used = count < 3 ? count : 3;
    for (uint32_t i = 0; i < used; ++i) {
        checkpoints[i] = OcLoad64(block + table + 8 * i);
    }
    OcControlValue* built = OcAllocateValue(context);
    if (built == nullptr) {
        return OcFail(layout.routine, step + 4, STATUS_INSUFFICIENT_RESOURCES);
    }
    built->tag = layout.tag;
    built->count = 4;
    built->entries[0] = {OcLoad64(block + self + layout.value_at), device_offset + self + layout.value_at, 8,
                         layout.superblock_type};
    for (uint32_t i = 0; i < used && NT_SUCCESS(status); ++i) {
        uint64_t number = checkpoints[i];
        status = ReadBlock(context, layout, number, block_size, &device_offset, step + 5);
        if (!NT_SUCCESS(status)) {
            break;
        }
        uint32_t own = OcLoad32(block + layout.checkpoint_self_at);
        uint64_t table_end = uint64_t{OcLoad32(block + layout.table_count_at)} * layout.descriptor_size +
                             OcLoad32(block + layout.table_extra_at);
        if (OcLoad64(block + layout.block_number_at) != number || !Inside(own, layout.descriptor_size, length) ||
            table_end > length) {
            status = OcFail(layout.routine, step + 7, STATUS_BAD_DATA);
        } else if (OcLoad64(block + own) != number) {
            status = OcFail(layout.routine, step + 8, STATUS_BAD_DATA);
        } else {
            built->entries[i + 1] = {OcLoad64(block + own + layout.value_at), device_offset + own + layout.value_at,
                                     8, layout.first_checkpoint_type + i};
        }
    }
    if (!NT_SUCCESS(status)) {
        context->callbacks.free(context->caller, built);
        return status;
    }
    *value = built;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ocQueryDeviceControlValues_ReFS_v1(OcOperationContext* context, OcControlValue** value) {
    const char* routine = kV1.routine;
    if (context->tag != kOcTagRefsV1) {
        return OcFail(routine, 1, STATUS_INTERNAL_ERROR);
    }
    if (context->refs_block_size != kRefsV1BlockSize) {
        return OcFail(routine, 2, STATUS_NOT_SUPPORTED);
    }
    NTSTATUS status = ocReallocateBuffer(context, kRefsV1BlockSize);
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 2, status);
    }
    return BuildRefs(context, kV1, kRefsV1BlockSize, kRefsV1SuperblockOffset, 3, value);
}

NTSTATUS ocQueryDeviceControlValues_ReFS_v3(OcOperationContext* context, OcControlValue** value) {
    const char* routine = kV3.routine;
    if (context->tag != kOcTagRefsV3) {
        return OcFail(routine, 1, STATUS_INTERNAL_ERROR);
    }
    uint64_t block_size = context->refs_block_size;
    // The block size comes from the boot record; anything past 1 MiB is not a ReFS block and would only make
    // this query allocate what the disk asks for.
    if (!OcIsPowerOfTwo(context->bytes_per_sector) || !OcIsPowerOfTwo(block_size) || block_size < 512 ||
        block_size > (1u << 20)) {
        return OcFail(routine, 2, STATUS_NOT_SUPPORTED);
    }
    NTSTATUS status = ocReallocateBuffer(context, static_cast<uint32_t>(block_size));
    if (!NT_SUCCESS(status)) {
        return OcFail(routine, 3, status);
    }
    return BuildRefs(context, kV3, block_size, kSuperblockBlock * block_size, 4, value);
}
