#pragma once
// Positional file I/O below the standard library, in the style of C: every call returns an error
// code (kOk, an errno value, or kOutOfMemory) and never throws. Files are opened with the semantics
// of the Windows calls this layer stands in for: creation modes, read/write access, and a share
// mode that lets other openers read but not write (a writer excludes every other opener, readers
// exclude writers).
#include <cstddef>
#include <cstdint>

#include "common/memory/nocpplib/allocator.h"

namespace vyr::nocpplib {

// Reported when a read meets the end of the file before the requested count.
constexpr int kEndOfFile = 61;  // ENODATA

// Creation modes (one of).
enum NativeFileCreation : std::uint32_t {
    kCreateNew = 1,          // fails when the file exists
    kCreateAlways = 2,       // creates or empties
    kOpenAlways = 4,         // opens or creates
    kOpenExisting = 8,       // fails when the file is missing
    kTruncateExisting = 16,  // empties an existing file; needs write access
};

// Access bits.
constexpr std::uint32_t kAccessRead = 1u << 0;
constexpr std::uint32_t kAccessWrite = 1u << 1;

// Flag bits.
constexpr std::uint32_t kFlagNoBuffering = 1u
                                           << 0;  // direct I/O: aligned buffers, offsets and sizes
constexpr std::uint32_t kFlagAppendData = 1u << 8;  // write access for appending

struct NativeFileOptions {
    std::uint32_t creation = kOpenExisting;
    std::uint32_t access = kAccessRead;
    std::uint32_t flags = 0;
};

// An open file; itself an allocation block, freed by NativeFileClose.
struct NativeFile {
    int fd;
    char* path;  // allocation block holding the native path with its terminator
    void* reserved;
};

// Opens `path` (native text, NUL-terminated) and stores the file in *slot; a file already in the
// slot is closed first, once the new one is open. A null allocator stops the process.
int NativeFileOpen(NativeFile** slot, IAllocator* allocator, const char* path,
                   const NativeFileOptions& options);

// Reads exactly `size` bytes at `offset`; *transferred counts the bytes read, also on failure.
// Reaching the end of the file first gives kEndOfFile. Transient errors are retried (at most 100
// times within 300 seconds, 100 ms apart).
int NativeFileRead(NativeFile* file, void* buffer, std::size_t size, std::uint64_t offset,
                   std::size_t* transferred);

// Writes exactly `size` bytes at `offset`, with the same retries; *transferred counts the bytes
// written.
int NativeFileWrite(NativeFile* file, const void* buffer, std::size_t size, std::uint64_t offset,
                    std::size_t* transferred);

int NativeFileGetSize(NativeFile* file, std::uint64_t* size);
int NativeFileSetSize(NativeFile* file, std::uint64_t size);
// Makes the file's data and metadata durable.
int NativeFileFlush(NativeFile* file);

// Closes the handle and frees the file's blocks. Null is ignored.
void NativeFileClose(NativeFile* file);

}  // namespace vyr::nocpplib
