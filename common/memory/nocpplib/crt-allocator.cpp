#include "common/memory/nocpplib/crt-allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"

namespace vyr::nocpplib {
namespace {

// No allocation larger than this can succeed; refusing it up front keeps the answer the same under
// memory checkers, which treat such requests as bugs.
constexpr std::size_t kLargestRequest = PTRDIFF_MAX;

// Reallocate's answer for the static block, which cannot move.
constexpr int kNotSupported = 40;

class Holder;

struct StaticBlock {
    BlockHeader header;
    CrtAllocator allocator;
};

class Holder final : public IAllocator {
public:
    explicit Holder(StaticBlock* block) : mMemoryBlock(block) {}

    int Allocate(std::size_t, void**) override {
        VYR_ASSERT(false);
        return kOutOfMemory;
    }
    void Free(void* ptr) override { VYR_ASSERT(ptr == mMemoryBlock); }
    int Reallocate(std::size_t, void**) override { return kNotSupported; }

private:
    StaticBlock* mMemoryBlock;
};

}  // namespace

int CrtAllocator::Allocate(std::size_t size, void** out) {
    if (size > kLargestRequest) {
        return kOutOfMemory;
    }
    void* memory = std::calloc(1, size == 0 ? 1 : size);
    if (memory == nullptr) {
        return kOutOfMemory;
    }
    *out = memory;
    return kOk;
}

void CrtAllocator::Free(void* memory) {
    std::free(memory);
}

int CrtAllocator::Reallocate(std::size_t size, void** memory) {
    if (size > kLargestRequest) {
        return kOutOfMemory;
    }
    void* moved = std::realloc(*memory, size == 0 ? 1 : size);
    if (moved == nullptr) {
        return kOutOfMemory;
    }
    *memory = moved;
    return kOk;
}

CrtAllocator* GetCrtAllocator() {
    static StaticBlock block;
    static Holder holder(&block);
    static const bool linked = (block.header.allocator = &holder, true);
    (void)linked;
    return &block.allocator;
}

}  // namespace vyr::nocpplib
