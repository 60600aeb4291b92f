#pragma once
// Pages shared with a user process, described by a memory descriptor list (MDL).
//
// The pages are an anonymous shared memory file, sealed against resizing. The kernel view is a mapping of it
// in the host. A user view is made for the process whose request the calling thread is handling: the file's
// descriptor travels to that process with the request's reply, and the process maps it itself. The pages
// live until the MDL is freed and every view, kernel or user, is gone; so a process that still maps them after
// the driver let go keeps valid memory and never sees freed pages reused.
#include "win-filter/kshim/base.h"

enum MEMORY_CACHING_TYPE : ULONG { MmNonCached = 0, MmCached = 1 };
enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;

struct PHYSICAL_ADDRESS {
    int64_t QuadPart;
};

struct MDL;

// Zeroed pages of at least total_bytes (rounded up to the page size); nullptr when they cannot be had. The
// address bounds, skip and flags are accepted and ignored.
MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high, PHYSICAL_ADDRESS skip,
                             size_t total_bytes, MEMORY_CACHING_TYPE cache, ULONG flags);
size_t MmGetMdlByteCount(const MDL* mdl);

// The kernel view (made on first use); nullptr when it cannot be mapped.
void* MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);

// KernelMode: the kernel view. UserMode: a view for the process of the request being handled on this thread
// (an address token of that view; the process chooses its real address); nullptr when no request is being
// handled here or the descriptor cannot be passed.
void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, void* base,
                                   ULONG bug_check_on_failure, ULONG priority);
// Forgets a view made by MmMapLockedPagesSpecifyCache (a user view is unmapped by its own process).
void MmUnmapLockedPages(void* address, MDL* mdl);

// Releases the pages (they stay until the last view is gone) and the descriptor.
void MmFreePagesFromMdl(MDL* mdl);
void IoFreeMdl(MDL* mdl);

namespace kshim {
// The number of MDLs not yet freed (for tests).
int64_t LiveMdls();
// The descriptor of an MDL's pages (for tests that map them as a process would).
int MdlFileDescriptor(const MDL* mdl);
}  // namespace kshim
