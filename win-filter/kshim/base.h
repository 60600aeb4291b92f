#pragma once
// Basic types of the kernel substitute. The driver is written against these Windows-shaped names; only what the
// driver and the host use is declared. Sizes follow the 64-bit Windows data model (a ULONG is 32 bits).
#include <cstddef>
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using BOOLEAN = uint8_t;
using HANDLE = void*;
using ACCESS_MASK = uint32_t;
using KIRQL = uint8_t;
using WCHAR = char16_t;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// A 64-bit count as the kernel's time and offset arguments carry it.
struct LARGE_INTEGER {
    int64_t QuadPart;
};

// The mode a request or a wait is made in; the driver only ever uses KernelMode.
enum KPROCESSOR_MODE : uint8_t { KernelMode = 0, UserMode = 1 };

// Generic access rights.
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

// Object attributes: a name relative to an optional root handle.
struct UNICODE_STRING;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    const UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, const UNICODE_STRING* name,
                                       ULONG flags, HANDLE root, void* security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

// The result record of a synchronous I/O call.
struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    uintptr_t Information;
};
