/*
 * Implements reference-counted framework objects arranged in a tree. CreateWdfObject carves
 * header, record and context out of one pool block and links the object to its parent.
 * WdfObjectDelete runs cleanup, deletes the children, unlinks the object and drops the creation
 * reference; Release does the final teardown and free once no references remain. A child holds a
 * reference on its parent until it is destroyed, so a parent's memory outlasts its children.
 */
#include "win-filter/kshim/wdf-object.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/pool.h"

namespace kshim {

constexpr ULONG kWdfTag = 0x4F666457;  // "WdfO"
// Set at creation and cleared just before the block is freed; Header asserts it on the handles it
// converts.
constexpr uint32_t kWdfMagic = 0x4A424F57;

// A WDFOBJECT handle is the address of this header. The reference count starts at 1 for creation
// and gains one for each child not yet destroyed, besides explicit references.
struct WdfObjectHeader {
    uint32_t magic;
    WdfKind kind;
    bool deleted;
    std::atomic<int64_t> references;
    // Stays set after the object is unlinked from the parent's list, because Release still needs
    // it to drop the parent reference.
    WdfObjectHeader* parent;
    std::vector<WdfObjectHeader*> children;  // guarded by tree_lock
    EVT_WDF_OBJECT_CONTEXT_CLEANUP* cleanup;
    EVT_WDF_OBJECT_CONTEXT_DESTROY* destroy;
    void (*teardown)(WDFOBJECT object);
    const WDF_OBJECT_CONTEXT_TYPE_INFO* context_type;
    void* record;
    void* context;
};

namespace {

std::recursive_mutex tree_lock;
WDFOBJECT default_parent = nullptr;
std::atomic<int64_t> live_objects{0};

// Rounds up to a multiple of 16, keeping each part at a 16-byte offset in the block: 40 becomes
// 48, and 0 stays 0.
size_t RoundUp(size_t size) { return (size + 15) / 16 * 16; }

WdfObjectHeader* Header(WDFOBJECT object) {
    auto* header = static_cast<WdfObjectHeader*>(object);
    KSHIM_ASSERT(header != nullptr && header->magic == kWdfMagic);
    return header;
}

// fetch_sub returns the old count, so only the caller that sees 1 goes on to destroy the object.
// Teardown and the destroy callback run while record and context are still intact.
void Release(WdfObjectHeader* header) {
    if (header->references.fetch_sub(1) != 1) {
        return;
    }
    if (header->teardown != nullptr) {
        header->teardown(header);
    }
    if (header->destroy != nullptr) {
        header->destroy(header);
    }
    // Read before the header is freed, since the parent is released last.
    WdfObjectHeader* parent = header->parent;
    header->magic = 0;
    // The header was built with placement new, so its destructor must be called by hand to free
    // the children vector's storage.
    header->~WdfObjectHeader();
    ExFreePoolWithTag(header, kWdfTag);
    live_objects.fetch_sub(1);
    if (parent != nullptr) {
        // Gives back the reference taken in CreateWdfObject; this can destroy the parent too, and
        // so on up the tree.
        Release(parent);
    }
}

}  // namespace

NTSTATUS CreateWdfObject(WdfKind kind, size_t record_size, const WDF_OBJECT_ATTRIBUTES* attributes,
                         void (*teardown)(WDFOBJECT object), WDFOBJECT* object) {
    size_t context_size = 0;
    if (attributes != nullptr && attributes->ContextTypeInfo != nullptr) {
        // The larger size wins, so an override can only enlarge the context: with a type size of
        // 40, an override of 64 gives 64 and one of 0 gives 40.
        context_size = attributes->ContextSizeOverride > attributes->ContextTypeInfo->ContextSize
                           ? attributes->ContextSizeOverride
                           : attributes->ContextTypeInfo->ContextSize;
    }
    size_t header_size = RoundUp(sizeof(WdfObjectHeader));
    size_t total = header_size + RoundUp(record_size) + RoundUp(context_size);
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, total, kWdfTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* header = new (memory) WdfObjectHeader{};
    header->magic = kWdfMagic;
    header->kind = kind;
    header->references = 1;
    header->teardown = teardown;
    char* base = static_cast<char*>(memory);
    header->record = base + header_size;
    std::memset(header->record, 0, RoundUp(record_size));
    if (context_size != 0) {
        // The framework zeroes a context when it creates it.
        header->context = base + header_size + RoundUp(record_size);
        std::memset(header->context, 0, RoundUp(context_size));
        header->context_type = attributes->ContextTypeInfo;
    }
    WDFOBJECT parent = nullptr;
    if (attributes != nullptr) {
        header->cleanup = attributes->EvtCleanupCallback;
        header->destroy = attributes->EvtDestroyCallback;
        parent = attributes->ParentObject;
    }
    {
        std::lock_guard lock(tree_lock);
        // A driver object is exempt from the default parent; other kinds fall back to it when the
        // caller names none.
        if (parent == nullptr && kind != WdfKind::Driver) {
            parent = default_parent;
        }
        if (parent != nullptr) {
            WdfObjectHeader* parent_header = Header(parent);
            parent_header->references.fetch_add(1);
            parent_header->children.push_back(header);
            header->parent = parent_header;
        }
    }
    live_objects.fetch_add(1);
    *object = header;
    return STATUS_SUCCESS;
}

void* WdfRecord(WDFOBJECT object, WdfKind kind) {
    WdfObjectHeader* header = Header(object);
    KSHIM_ASSERT(header->kind == kind);
    return header->record;
}

bool IsWdfKind(WDFOBJECT object, WdfKind kind) { return Header(object)->kind == kind; }

// Takes no reference; WdfObjectDelete clears the pointer when this object is deleted.
void SetDefaultWdfParent(WDFOBJECT object) {
    std::lock_guard lock(tree_lock);
    default_parent = object;
}

// Counts objects not yet freed, including deleted ones that something still references.
int64_t LiveWdfObjects() { return live_objects.load(); }

}  // namespace kshim

using kshim::WdfObjectHeader;

// Types are told apart by the address of their type info, so a mismatch gives null rather than
// another type's context.
void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* type_info) {
    WdfObjectHeader* header = kshim::Header(handle);
    return header->context_type == type_info ? header->context : nullptr;
}

void WdfObjectDelete(WDFOBJECT object) {
    WdfObjectHeader* header = kshim::Header(object);
    std::vector<WdfObjectHeader*> children;
    {
        std::lock_guard lock(kshim::tree_lock);
        // A second delete stops here, before any callback runs or a reference is dropped. The
        // caller must still hold a reference, as the header is read to get this far.
        if (header->deleted) {
            return;
        }
        header->deleted = true;
        // Objects created from here on, even by the cleanup callback, no longer attach to this one
        // by default.
        if (kshim::default_parent == object) {
            kshim::default_parent = nullptr;
        }
    }
    // The object's own cleanup runs first, while its children still exist: it may use them, or delete some of
    // them itself (those are gone from the list below by then).
    if (header->cleanup != nullptr) {
        header->cleanup(object);
    }
    {
        std::lock_guard lock(kshim::tree_lock);
        // Copied because each child erases itself from the original list while it is being
        // deleted.
        children = header->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        WdfObjectDelete(*it);
    }
    {
        std::lock_guard lock(kshim::tree_lock);
        if (header->parent != nullptr) {
            auto& siblings = header->parent->children;
            for (auto it = siblings.begin(); it != siblings.end(); ++it) {
                if (*it == header) {
                    siblings.erase(it);
                    break;
                }
            }
        }
    }
    // Drops the creation reference, which may free the header, so nothing may use it afterwards.
    kshim::Release(header);
}

void WdfObjectReference(WDFOBJECT object) { kshim::Header(object)->references.fetch_add(1); }

// Destroys the object on the spot if this was its last reference.
void WdfObjectDereference(WDFOBJECT object) { kshim::Release(kshim::Header(object)); }

void WdfObjectReferenceWithTag(WDFOBJECT object, void* /*tag*/) { WdfObjectReference(object); }

void WdfObjectDereferenceWithTag(WDFOBJECT object, void* /*tag*/) { WdfObjectDereference(object); }

NTSTATUS WdfObjectCreate(WDF_OBJECT_ATTRIBUTES* attributes, WDFOBJECT* object) {
    return kshim::CreateWdfObject(kshim::WdfKind::Object, 0, attributes, nullptr, object);
}
