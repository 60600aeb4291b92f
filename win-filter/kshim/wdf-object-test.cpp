/*
 * Exercises object lifetime, typed contexts, collections and strings. Objects built by Make log
 * their cleanup and destroy callbacks with a tag into the shared events list, which the tests that
 * read it clear first. Most tests also take the live object or pool block count at the start and
 * expect it back at the end, so a leaked reference or allocation shows up as a difference.
 */
#include "win-filter/kshim/wdf-object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/wdf-collection.h"
#include "win-filter/kshim/wdf-string.h"

namespace {

struct TestContext {
    int tag;
    uint64_t zeroed[4];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TestContext, GetTestContext)

std::vector<std::string> events;

void Cleanup(WDFOBJECT object) { events.push_back("cleanup " + std::to_string(GetTestContext(object)->tag)); }
void Destroy(WDFOBJECT object) { events.push_back("destroy " + std::to_string(GetTestContext(object)->tag)); }

// Builds a logged object whose tag appears in its events. The tag is set only after creation, so a
// callback that ran earlier would log 0.
WDFOBJECT Make(int tag, WDFOBJECT parent) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TestContext);
    attributes.EvtCleanupCallback = Cleanup;
    attributes.EvtDestroyCallback = Destroy;
    attributes.ParentObject = parent;
    WDFOBJECT object = nullptr;
    EXPECT_EQ(WdfObjectCreate(&attributes, &object), STATUS_SUCCESS);
    EXPECT_EQ(GetTestContext(object)->zeroed[3], 0u);
    GetTestContext(object)->tag = tag;
    return object;
}

TEST(WdfObjectTest, CleanupRunsBeforeChildrenAndReferencesDelayDestruction) {
    events.clear();
    int64_t live = kshim::LiveWdfObjects();
    int64_t blocks = kshim::PoolOutstandingBlocks();
    WDFOBJECT parent = Make(1, nullptr);
    WDFOBJECT first = Make(2, parent);
    WDFOBJECT second = Make(3, parent);
    Make(4, first);
    // This extra reference keeps object 3 alive through the delete below, and object 3 in turn
    // holds a reference on its parent, object 1.
    WdfObjectReference(second);
    WdfObjectDelete(parent);
    // Children go newest first, so 3 is cleaned up before 2. Object 4 is destroyed before 2
    // because it holds a reference on 2. Neither 3 nor 1 is destroyed yet.
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup 1", "cleanup 3", "cleanup 2", "cleanup 4", "destroy 4",
                                                "destroy 2"}));
    WdfObjectDelete(second);  // deleting again does nothing
    // Drops the last reference on object 3; destroying it releases object 1, which is destroyed
    // right after it.
    WdfObjectDereference(second);
    EXPECT_EQ(events.back(), "destroy 1");
    EXPECT_EQ(events[events.size() - 2], "destroy 3");
    EXPECT_EQ(kshim::LiveWdfObjects(), live);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
}

// A parent's cleanup may delete a child itself (the driver deletes its collections at unload); the child is
// then not deleted a second time.
WDFOBJECT owned_child = nullptr;
void DeleteOwnedChild(WDFOBJECT) {
    events.push_back("parent cleanup");
    WdfObjectDelete(owned_child);
}

TEST(WdfObjectTest, CleanupMayDeleteItsOwnChildren) {
    events.clear();
    const int64_t live = kshim::LiveWdfObjects();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = DeleteOwnedChild;
    WDFOBJECT parent = nullptr;
    ASSERT_EQ(WdfObjectCreate(&attributes, &parent), STATUS_SUCCESS);
    // Must be set before the parent is deleted, because DeleteOwnedChild reads it during the
    // parent's cleanup.
    owned_child = Make(7, parent);
    WdfObjectDelete(parent);
    EXPECT_EQ(events, (std::vector<std::string>{"parent cleanup", "cleanup 7", "destroy 7"}));
    EXPECT_EQ(kshim::LiveWdfObjects(), live);
}

TEST(WdfObjectTest, ContextsAreTyped) {
    WDFOBJECT plain = nullptr;
    ASSERT_EQ(WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &plain), STATUS_SUCCESS);
    // The object was created without a context type, so the type comparison fails and the accessor
    // gives null.
    EXPECT_EQ(GetTestContext(plain), nullptr);
    WdfObjectDelete(plain);
}

TEST(WdfCollectionTest, HoldsReferencesOnItsItems) {
    events.clear();
    int64_t live = kshim::LiveWdfObjects();
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
    std::vector<WDFOBJECT> items;
    for (int i = 0; i < 10; ++i) {
        items.push_back(Make(i, nullptr));
        ASSERT_EQ(WdfCollectionAdd(collection, items.back()), STATUS_SUCCESS);
    }
    EXPECT_EQ(WdfCollectionGetCount(collection), 10u);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), items[0]);
    EXPECT_EQ(WdfCollectionGetLastItem(collection), items[9]);
    // Ten items occupy indexes 0 to 9, so 10 is the first index out of range.
    EXPECT_EQ(WdfCollectionGetItem(collection, 10), nullptr);
    WdfCollectionRemove(collection, items[4]);
    // Removal closes the gap: the item that was at index 5 is now found at 4.
    EXPECT_EQ(WdfCollectionGetItem(collection, 4), items[5]);
    // Deleting drops each item's creation reference. Item 4 has no other left and is destroyed;
    // the other nine are still referenced by the collection.
    for (WDFOBJECT item : items) {
        WdfObjectDelete(item);
    }
    // Only the removed item is gone; the others wait for the collection.
    EXPECT_EQ(std::count(events.begin(), events.end(), "destroy 4"), 1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("destroy"); }),
              1);
    WdfObjectDelete(collection);
    EXPECT_EQ(kshim::LiveWdfObjects(), live);

    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
    WDFOBJECT item = Make(99, nullptr);
    // Makes the next pool allocation fail. The failed add must leave the count at 0 and keep no
    // reference on the item, or the live count at the end would be too high.
    kshim::PoolFailAllocation(1);
    EXPECT_EQ(WdfCollectionAdd(collection, item), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    WdfObjectDelete(item);
    WdfObjectDelete(collection);
    EXPECT_EQ(kshim::LiveWdfObjects(), live);
}

TEST(WdfStringTest, CopiesItsTextAndFailsCleanly) {
    int64_t blocks = kshim::PoolOutstandingBlocks();
    WCHAR text[] = u"\\Registry\\Machine";
    // Lengths are in bytes: 8 bytes are four 16-bit characters, and the source has no terminator
    // at that point, since the next character is an i.
    UNICODE_STRING source{8, 8, text};  // "\Reg"
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(&source, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
    // Changing the source after creation shows that the string object holds its own copy.
    text[1] = u'X';
    UNICODE_STRING copy;
    WdfStringGetUnicodeString(string, &copy);
    EXPECT_EQ(std::u16string(copy.Buffer, copy.Length / 2), u"\\Reg");
    EXPECT_EQ(copy.Buffer[copy.Length / 2], 0);
    WdfObjectDelete(string);
    // Fails the first allocation, then the second, so creation must also undo its work when it is
    // already partly done.
    for (uint64_t k = 1; k <= 2; ++k) {
        kshim::PoolFailAllocation(k);
        WDFSTRING failed = nullptr;
        EXPECT_EQ(WdfStringCreate(&source, WDF_NO_OBJECT_ATTRIBUTES, &failed), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(failed, nullptr);
    }
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
}

}  // namespace
