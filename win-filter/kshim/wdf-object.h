#pragma once
// Framework objects: reference-counted objects with an optional typed context, a parent, and cleanup and
// destroy callbacks.
//
// Order of teardown, for WdfObjectDelete(object): the object's cleanup callback runs first (its children still
// exist and it may delete some of them); then the remaining children are deleted (most recent first, each by
// the same rule) and the creator's reference is dropped. When the last reference goes (references taken by WdfObjectReference, by collections and by
// children on their parent), the destroy callback runs and the object and its context are freed. Deleting an
// object twice does nothing the second time.
// An object created without a parent gets the framework driver as its parent when one exists.
// Objects are allocated from pool, so their creation fails with STATUS_INSUFFICIENT_RESOURCES when the pool
// does. Thread-safe.
#include "win-filter/kshim/base.h"

using WDFOBJECT = void*;

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT object);
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT object);

// Describes a context type: one static record per type (see WDF_DECLARE_CONTEXT_TYPE_WITH_NAME).
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char* ContextName;
    size_t ContextSize;
};

enum WDF_EXECUTION_LEVEL : ULONG { WdfExecutionLevelInheritFromParent = 1 };
enum WDF_SYNCHRONIZATION_SCOPE : ULONG { WdfSynchronizationScopeInheritFromParent = 1 };

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    EVT_WDF_OBJECT_CONTEXT_CLEANUP* EvtCleanupCallback;
    EVT_WDF_OBJECT_CONTEXT_DESTROY* EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
    *attributes = WDF_OBJECT_ATTRIBUTES{};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// A pointer to pass where no attributes are given.
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

// Declares a context type and its accessor: accessor(handle) returns the object's context of that type, or
// nullptr when the object has none of that type.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                     \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {                       \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type)};                            \
    inline type* accessor(WDFOBJECT handle) {                                                 \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO)); \
    }

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
    do {                                                          \
        WDF_OBJECT_ATTRIBUTES_INIT(attributes);                   \
        (attributes)->ContextTypeInfo = &WDF_##type##_TYPE_INFO;  \
    } while (false)

void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* type_info);

void WdfObjectDelete(WDFOBJECT object);
void WdfObjectReference(WDFOBJECT object);
void WdfObjectDereference(WDFOBJECT object);
void WdfObjectReferenceWithTag(WDFOBJECT object, void* tag);
void WdfObjectDereferenceWithTag(WDFOBJECT object, void* tag);

// A plain framework object (only a context and callbacks).
NTSTATUS WdfObjectCreate(WDF_OBJECT_ATTRIBUTES* attributes, WDFOBJECT* object);

namespace kshim {

enum class WdfKind : uint8_t { Object, Driver, Device, Queue, Request, String, Collection, ChildList, IoTarget, FileObject };

struct WdfObjectHeader;

// Creates an object of a kind with extra bytes for the kind's own record (zeroed, before the context).
// The kind's record is destroyed by its teardown routine (called just before the destroy callback).
NTSTATUS CreateWdfObject(WdfKind kind, size_t record_size, const WDF_OBJECT_ATTRIBUTES* attributes,
                         void (*teardown)(WDFOBJECT object), WDFOBJECT* object);

// The kind's record of an object (asserting its kind).
void* WdfRecord(WDFOBJECT object, WdfKind kind);
bool IsWdfKind(WDFOBJECT object, WdfKind kind);

// Makes an object the default parent of objects created without one (the framework driver).
void SetDefaultWdfParent(WDFOBJECT object);

// The number of framework objects that exist (for tests that check nothing is left behind).
int64_t LiveWdfObjects();

}  // namespace kshim
