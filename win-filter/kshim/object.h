#pragma once
// Kernel objects with reference counts, and the handle table that names them. An object is deleted when its
// last reference goes, whether that was a handle's or a pointer's. Handles are process-wide (every handle is a
// kernel handle). Thread-safe.
#include "win-filter/kshim/dispatcher.h"

struct OBJECT_TYPE {
    uint8_t Kind;  // kshim::ObjectKind
    const char* Name;
};
using POBJECT_TYPE = const OBJECT_TYPE*;

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;

// Takes a reference on the object a handle names. STATUS_INVALID_HANDLE for an unknown handle,
// STATUS_OBJECT_TYPE_MISMATCH when a type is given and the object is of another one.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, void** object, void* handle_information);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);

// Closes a handle (of any kind); STATUS_INVALID_HANDLE when it names nothing.
NTSTATUS ZwClose(HANDLE handle);

namespace kshim {

// The start of every referenced object; its dispatcher header comes first so that it can be waited on.
struct ObjectHeader {
    DISPATCHER_HEADER Dispatcher;
    int64_t References;
    void (*Delete)(ObjectHeader* object);
};

// Initialises the header with one reference (the creator's).
void InitializeObject(ObjectHeader* object, ObjectKind kind, void (*destroy)(ObjectHeader*));

// Enters the object into the handle table, taking over one reference; nullptr when the table is full.
HANDLE InsertHandle(ObjectHeader* object);

// The object a handle names with a new reference, or nullptr (kind 0xFF: any kind).
ObjectHeader* ReferenceHandle(HANDLE handle, uint8_t kind);

// A user handle of the process the calling thread works for (process.h): a new object with a reference.
// STATUS_INVALID_HANDLE when the handle names nothing, STATUS_OBJECT_TYPE_MISMATCH for another type.
NTSTATUS ReferenceUserHandle(HANDLE handle, POBJECT_TYPE type, void** object);

// Sets an event of another process (an eventfd).
void SignalUserEvent(void* event);

// The number of open handles (for tests that check nothing is left open).
size_t OpenHandleCount();

}  // namespace kshim
