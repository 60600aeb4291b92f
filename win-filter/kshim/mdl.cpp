#include "win-filter/kshim/mdl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "win-filter/kshim/process.h"

struct MDL {
    int Fd;             // the pages: a sealed shared memory file
    size_t ByteCount;   // the size asked for
    size_t MappedSize;  // rounded up to the page size
    void* KernelView;   // the host's mapping, or null
    uint64_t UserViews; // user views handed out and not yet forgotten
};

namespace {

constexpr size_t kPageSize = 4096;
std::atomic<int64_t> live_mdls{0};
std::atomic<uintptr_t> next_user_token{0x7f0000000000};

}  // namespace

MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS /*low*/, PHYSICAL_ADDRESS /*high*/, PHYSICAL_ADDRESS /*skip*/,
                             size_t total_bytes, MEMORY_CACHING_TYPE /*cache*/, ULONG /*flags*/) {
    if (total_bytes == 0 || total_bytes > (size_t{1} << 40)) {
        return nullptr;
    }
    const size_t size = (total_bytes + kPageSize - 1) / kPageSize * kPageSize;
    const int fd = ::memfd_create("vyr-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return nullptr;
    }
    // A grown or shrunk file would fault the other side's view: seal the size once it is set.
    // The pages exist, zeroed, from the allocation on, as physical pages would: no view of them
    // takes a first-touch fault later.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* mdl = new (std::nothrow) MDL{fd, total_bytes, size, nullptr, 0};
    if (mdl == nullptr) {
        ::close(fd);
        return nullptr;
    }
    ++live_mdls;
    return mdl;
}

size_t MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }

void* MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG /*priority*/) {
    if (mdl->KernelView == nullptr) {
        void* view = ::mmap(nullptr, mdl->MappedSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE, mdl->Fd, 0);
        if (view == MAP_FAILED) {
            return nullptr;
        }
        mdl->KernelView = view;
    }
    return mdl->KernelView;
}

void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE /*cache*/, void* /*base*/,
                                   ULONG /*bug_check_on_failure*/, ULONG priority) {
    if (mode == KernelMode) {
        return MmGetSystemAddressForMdlSafe(mdl, priority);
    }
    if (!kshim::PassDescriptorToCurrentProcess(mdl->Fd)) {
        return nullptr;
    }
    ++mdl->UserViews;
    return reinterpret_cast<void*>(next_user_token.fetch_add(mdl->MappedSize + kPageSize));
}

void MmUnmapLockedPages(void* address, MDL* mdl) {
    if (address == nullptr) {
        return;
    }
    if (address == mdl->KernelView) {
        ::munmap(mdl->KernelView, mdl->MappedSize);
        mdl->KernelView = nullptr;
        return;
    }
    if (mdl->UserViews > 0) {
        --mdl->UserViews;
    }
}

void MmFreePagesFromMdl(MDL* mdl) {
    // The kernel view must be gone by now; the memory itself lives on in any user view still mapped.
    if (mdl->KernelView != nullptr) {
        ::munmap(mdl->KernelView, mdl->MappedSize);
        mdl->KernelView = nullptr;
    }
    if (mdl->Fd >= 0) {
        ::close(mdl->Fd);
        mdl->Fd = -1;
    }
}

void IoFreeMdl(MDL* mdl) {
    if (mdl == nullptr) {
        return;
    }
    MmFreePagesFromMdl(mdl);
    delete mdl;
    --live_mdls;
}

namespace kshim {
int64_t LiveMdls() { return live_mdls.load(); }
int MdlFileDescriptor(const MDL* mdl) { return mdl->Fd; }
}  // namespace kshim
