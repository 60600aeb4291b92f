/*
 * Keeps an ordered array of object handles in a framework collection's record and holds one
 * reference for each entry. Adding takes the reference, while removal and teardown drop it, so an
 * object added twice is held twice. The array doubles as it fills and is freed only with the
 * collection.
 */
#include "win-filter/kshim/wdf-collection.h"

#include <cstring>

#include "win-filter/kshim/pool.h"

namespace {

constexpr ULONG kCollectionTag = 0x43666457;  // "WdfC"

// Not synchronised, as the framework's collections are not: callers hold their own lock.
struct CollectionRecord {
    WDFOBJECT* items;
    ULONG count;
    ULONG capacity;
};

CollectionRecord* Record(WDFCOLLECTION collection) {
    return static_cast<CollectionRecord*>(kshim::WdfRecord(collection, kshim::WdfKind::Collection));
}

void TeardownCollection(WDFOBJECT object) {
    auto* record = static_cast<CollectionRecord*>(kshim::WdfRecord(object, kshim::WdfKind::Collection));
    for (ULONG i = 0; i < record->count; ++i) {
        WdfObjectDereference(record->items[i]);
    }
    if (record->items != nullptr) {
        ExFreePoolWithTag(record->items, kCollectionTag);
    }
}

}  // namespace

NTSTATUS WdfCollectionCreate(WDF_OBJECT_ATTRIBUTES* attributes, WDFCOLLECTION* collection) {
    WDFOBJECT object = nullptr;
    // No field of the record is set here; the first add counts on count, capacity and items being
    // zero.
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::Collection, sizeof(CollectionRecord),
                                             attributes, TeardownCollection, &object);
    if (NT_SUCCESS(status)) {
        *collection = static_cast<WDFCOLLECTION>(object);
    }
    return status;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION collection) { return Record(collection)->count; }

NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object) {
    CollectionRecord* record = Record(collection);
    if (record->count == record->capacity) {
        // Capacities run 8, 16, 32 and so on.
        ULONG capacity = record->capacity == 0 ? 8 : record->capacity * 2;
        auto* items = static_cast<WDFOBJECT*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WDFOBJECT) * capacity, kCollectionTag));
        // The old array is still in place here, so a failure leaves the collection unchanged.
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (record->items != nullptr) {
            std::memcpy(items, record->items, sizeof(WDFOBJECT) * record->count);
            ExFreePoolWithTag(record->items, kCollectionTag);
        }
        record->items = items;
        record->capacity = capacity;
    }
    // Taken only once a slot is certain, so a failed add leaves no stray reference.
    WdfObjectReference(object);
    record->items[record->count++] = object;
    return STATUS_SUCCESS;
}

void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index) {
    CollectionRecord* record = Record(collection);
    if (index >= record->count) {
        return;
    }
    WDFOBJECT object = record->items[index];
    // Closes the gap and keeps the order: removing index 1 of 5 moves three handles down.
    std::memmove(record->items + index, record->items + index + 1,
                 sizeof(WDFOBJECT) * (record->count - index - 1));
    --record->count;
    // Done last, when the array no longer names the object, since this may be the final reference.
    WdfObjectDereference(object);
}

void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT object) {
    CollectionRecord* record = Record(collection);
    for (ULONG i = 0; i < record->count; ++i) {
        if (record->items[i] == object) {
            WdfCollectionRemoveItem(collection, i);
            // Must stop here: the removal has shifted the entries and changed the count.
            return;
        }
    }
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index) {
    CollectionRecord* record = Record(collection);
    // No reference is added for the caller, so the handle is good only while the collection or
    // another holder keeps the object.
    return index < record->count ? record->items[index] : nullptr;
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection) { return WdfCollectionGetItem(collection, 0); }

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection) {
    CollectionRecord* record = Record(collection);
    return record->count == 0 ? nullptr : record->items[record->count - 1];
}
