#pragma once
// Doubly linked lists threaded through the records they hold. Insertions and removals check that the
// neighbouring links point back to the entry and stop the system with FAST_FAIL_CORRUPT_LIST_ENTRY when they
// do not. Not synchronised: callers hold their own lock.
#include "win-filter/kshim/bugcheck.h"

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void CheckListEntry(const LIST_ENTRY* entry) {
    if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
}

// Unlinks entry; returns whether the list is now empty.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
    CheckListEntry(entry);
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}

inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    LIST_ENTRY* entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* last = head->Blink;
    if (last->Flink != head) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* first = head->Flink;
    if (first->Blink != head) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// The record that holds a list entry as its member `field`.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
