#pragma once
// The driver's memory: every allocation is non-paged, non-executable pool with the driver's tag, freed with the
// same tag. Objects are built in place (placement new) and torn down by explicit destroy routines.
#include <new>
#include <utility>

#include "win-filter/kshim/pool.h"

// Non-paged, non-executable pool.
constexpr POOL_TYPE kDriverPoolType = 0x600;
// "None" in memory order.
constexpr ULONG kDriverPoolTag = 0x656E6F4E;

// nullptr when the pool is exhausted.
inline void* DriverAllocate(size_t size) { return ExAllocatePoolWithTag(kDriverPoolType, size, kDriverPoolTag); }

inline void DriverFree(void* block) { ExFreePoolWithTag(block, kDriverPoolTag); }

// Allocates and constructs a T; nullptr when the pool is exhausted.
template <typename T, typename... Args>
T* DriverNew(Args&&... args) {
    void* memory = DriverAllocate(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

// Destroys and frees what DriverNew made (nothing for nullptr).
template <typename T>
void DriverDelete(T* object) {
    if (object != nullptr) {
        object->~T();
        DriverFree(object);
    }
}
