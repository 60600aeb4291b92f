/*
 * Counts references to kernel objects and maps handles to them through one process-wide slot
 * table. InitializeObject starts an object with one reference, InsertHandle hands a reference to
 * the table, ObReferenceObjectByHandle adds one for its caller, and ZwClose empties the slot and
 * drops the table's. The counts are atomic, while handle_lock guards the slots, the free list and
 * the number of open handles.
 */
#include "win-filter/kshim/object.h"

#include <mutex>
#include <vector>

#include "win-filter/kshim/bugcheck.h"

namespace {

const OBJECT_TYPE thread_type{kshim::kThreadObject, "Thread"};
const OBJECT_TYPE file_type{kshim::kFileObject, "File"};
POBJECT_TYPE thread_type_pointer = &thread_type;
POBJECT_TYPE file_type_pointer = &file_type;

constexpr size_t kMaximumHandles = 1 << 20;

std::mutex handle_lock;
std::vector<kshim::ObjectHeader*> handle_slots;  // index i is handle (i + 1) * 4
std::vector<size_t> free_slots;
size_t open_handles = 0;

kshim::ObjectHeader* Header(void* object) { return static_cast<kshim::ObjectHeader*>(object); }

}  // namespace

POBJECT_TYPE* PsThreadType = &thread_type_pointer;
POBJECT_TYPE* IoFileObjectType = &file_type_pointer;

namespace kshim {

void InitializeObject(ObjectHeader* object, ObjectKind kind, void (*destroy)(ObjectHeader*)) {
    object->Dispatcher.Type = kind;
    object->Dispatcher.SignalState = 0;
    object->Dispatcher.WaitList = nullptr;
    object->References = 1;
    object->Delete = destroy;
}

HANDLE InsertHandle(ObjectHeader* object) {
    std::lock_guard lock(handle_lock);
    size_t index;
    // The slot closed last is reused first, so a handle value can come back naming a different
    // object.
    if (!free_slots.empty()) {
        index = free_slots.back();
        free_slots.pop_back();
        handle_slots[index] = object;
    } else {
        // With a full table no reference is taken over, so the caller still has to drop its own.
        if (handle_slots.size() >= kMaximumHandles) {
            return nullptr;
        }
        index = handle_slots.size();
        handle_slots.push_back(object);
    }
    ++open_handles;
    // Slot 0 becomes handle 4 and slot 2 becomes 12; the offset of one keeps 0 free to mean no
    // handle.
    return reinterpret_cast<HANDLE>((index + 1) * 4);
}

ObjectHeader* ReferenceHandle(HANDLE handle, uint8_t kind) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    std::lock_guard lock(handle_lock);
    // Keeps the index value / 4 - 1 inside the table: with three slots, 12 passes and 16 fails.
    if (value == 0 || value % 4 != 0 || value / 4 > handle_slots.size()) {
        return nullptr;
    }
    ObjectHeader* object = handle_slots[value / 4 - 1];
    if (object == nullptr || (kind != 0xFF && object->Dispatcher.Type != kind)) {
        return nullptr;
    }
    // Counted while the lock is held: ZwClose needs the same lock to empty the slot, so the
    // table's reference cannot go between lookup and increment.
    __atomic_add_fetch(&object->References, 1, __ATOMIC_SEQ_CST);
    return object;
}

size_t OpenHandleCount() {
    std::lock_guard lock(handle_lock);
    return open_handles;
}

}  // namespace kshim

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK /*access*/, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, void** object, void* /*handle_information*/) {
    if (mode == UserMode) {
        return kshim::ReferenceUserHandle(handle, type, object);
    }
    // Any kind is accepted here so that a wrong type can be told from a bad handle.
    kshim::ObjectHeader* any = kshim::ReferenceHandle(handle, 0xFF);
    if (any == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (type != nullptr && any->Dispatcher.Type != type->Kind) {
        ObDereferenceObject(any);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *object = any;
    return STATUS_SUCCESS;
}

void ObReferenceObject(void* object) {
    int64_t count = __atomic_add_fetch(&Header(object)->References, 1, __ATOMIC_SEQ_CST);
    // The caller must already hold a reference; an object whose count reached zero cannot be
    // revived.
    KSHIM_ASSERT(count > 1);
}

void ObDereferenceObject(void* object) {
    kshim::ObjectHeader* header = Header(object);
    int64_t count = __atomic_sub_fetch(&header->References, 1, __ATOMIC_SEQ_CST);
    KSHIM_ASSERT(count >= 0);
    if (count == 0) {
        header->Delete(header);
    }
}

NTSTATUS ZwClose(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    kshim::ObjectHeader* object = nullptr;
    {
        std::lock_guard lock(handle_lock);
        if (value == 0 || value % 4 != 0 || value / 4 > handle_slots.size() ||
            handle_slots[value / 4 - 1] == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        object = handle_slots[value / 4 - 1];
        handle_slots[value / 4 - 1] = nullptr;
        free_slots.push_back(value / 4 - 1);
        --open_handles;
    }
    // Done after the lock is released, because this may run Delete, which would block if it used
    // the handle table.
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}
