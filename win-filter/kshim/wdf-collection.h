#pragma once
// Framework collections: an ordered list of framework objects. Adding an object takes a reference on it;
// removing it (or deleting the collection) drops that reference.
#include "win-filter/kshim/wdf-object.h"

struct WDFCOLLECTION__;
using WDFCOLLECTION = WDFCOLLECTION__*;

NTSTATUS WdfCollectionCreate(WDF_OBJECT_ATTRIBUTES* attributes, WDFCOLLECTION* collection);
ULONG WdfCollectionGetCount(WDFCOLLECTION collection);

// Appends; STATUS_INSUFFICIENT_RESOURCES when the list cannot grow (nothing added).
NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object);

// Removes the first occurrence of object (nothing when absent).
void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT object);
void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index);

// The item at index, or nullptr past the end.
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index);
WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection);
WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection);
