// Out-of-memory paths and exact release counts, with the C heap wrapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/bs_root.h"
#include "foundation/linked_list.h"
#include "foundation/owning_list.h"
#include "tests/support/heap_fault.h"

namespace {

TEST(ListHeap, CreateYieldsNullWithoutMemory) {
    heapfault::ScopedFailure fail(0);
    EXPECT_EQ(listCreate(0), nullptr);
}

TEST(ListHeap, InsertionsWithoutMemoryLeaveTheListUnchanged) {
    int a = 0, b = 0, x = 0;
    using Insert = std::function<ListNode*(LinkedList*)>;
    const std::vector<std::pair<const char*, Insert>> inserts = {
        {"append", [&](LinkedList* l) { return listAppend(l, &x); }},
        {"insertAt 0", [&](LinkedList* l) { return listInsertAt(l, &x, 0); }},
        {"insertAt 1", [&](LinkedList* l) { return listInsertAt(l, &x, 1); }},
        {"insertAt past", [&](LinkedList* l) { return listInsertAt(l, &x, 9); }},
        {"insertAfter", [&](LinkedList* l) { return listInsertAfter(l, &x, l->first); }},
    };
    for (const auto& [name, insert] : inserts) {
        LinkedList list;
        listInit(&list, 0);
        listAppend(&list, &a);
        listAppend(&list, &b);
        // This copy of the header is taken while both items are in, so one memcmp later covers all
        // its fields. It doesn't reach into the nodes, which is why the link from first to last is
        // checked separately.
        LinkedList before = list;
        {
            heapfault::ScopedFailure fail(0, true);
            EXPECT_EQ(insert(&list), nullptr) << name;
        }
        EXPECT_EQ(std::memcmp(&list, &before, sizeof list), 0) << name;
        EXPECT_EQ(list.first->next, list.last) << name;
        listClear(&list);
    }
}

TEST(ListHeap, InsertAtPastTheEndAllocatesOnceMore) {
    // The first node is released again and the append asks for its own.
    int a = 0, x = 0;
    LinkedList list;
    listInit(&list, 0);
    listAppend(&list, &a);
    // Counting starts after the setup, so the node made for a is left out and the totals belong to
    // listInsertAt alone.
    heapfault::resetCounts();
    ASSERT_NE(listInsertAt(&list, &x, 5), nullptr);
    EXPECT_EQ(heapfault::mallocCalls(), 2);
    EXPECT_EQ(heapfault::freeCalls(), 1);
    {
        // The second allocation fails: nothing is stored and nothing leaks.
        heapfault::ScopedFailure fail(1);
        // The list holds two items by now, so index 5 is still past the end and takes the same
        // path with two allocations.
        EXPECT_EQ(listInsertAt(&list, &x, 5), nullptr);
    }
    EXPECT_EQ(listCount(&list), 2);
    listClear(&list);
}

// Frees counted while `body` runs on a list of three C-heap items.
long freesDuring(int32_t ownsItems, const std::function<void(LinkedList*&)>& body) {
    LinkedList* list = listCreate(ownsItems);
    std::vector<void*> blocks;
    for (int i = 0; i < 3; i++) {
        blocks.push_back(std::malloc(16));
        listAppend(list, blocks.back());
    }
    listAppend(list, nullptr);  // a null item is never released
    heapfault::resetCounts();
    body(list);
    // The count is read before the cleanup, whose own frees would otherwise be added to it.
    long frees = heapfault::freeCalls();
    if (list != nullptr) {
        listFree(&list);
    }
    // An owning list has released the blocks by now, in the body or in listFree, and freeing them
    // here again would be a double free. Otherwise they still belong to this function.
    if (ownsItems == 0) {
        for (void* block : blocks) {
            std::free(block);
        }
    }
    return frees;
}

TEST(ListHeap, OwnedItemsAreReleasedExactlyOnce) {
    struct Case {
        const char* name;
        std::function<void(LinkedList*&)> body;
        long nodeFrees;  // nodes (and header) released by the body
        long itemFrees;  // owned items released by the body
    };
    // The list has four nodes but only three blocks, as the last item is null. Clearing it thus
    // takes 4 + 3 = 7 frees when owning and 4 when not; freeing it adds the header, giving 8 and
    // 5.
    const std::vector<Case> cases = {
        {"removeNode", [](LinkedList*& l) { listRemoveNode(l, l->first); }, 1, 1},
        {"removeNode null item", [](LinkedList*& l) { listRemoveNode(l, l->last); }, 1, 0},
        {"removeItem", [](LinkedList*& l) { listRemoveItem(l, l->first->next->item); }, 1, 1},
        {"clear", [](LinkedList*& l) { listClear(l); }, 4, 3},
        {"free", [](LinkedList*& l) { listFree(&l); }, 5, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(freesDuring(1, c.body), c.nodeFrees + c.itemFrees) << c.name << " owning";
        EXPECT_EQ(freesDuring(0, c.body), c.nodeFrees) << c.name << " not owning";
    }
}

int deletions = 0;
const ClassRecord CountedClass = {"Counted", &BSRootClass};
struct Counted : BSRoot {
    Counted() : BSRoot(&CountedClass) {}
    ~Counted() override { deletions++; }
};

TEST(OwningListHeap, AppendWithoutMemoryKeepsTheItemTheCallers) {
    deletions = 0;
    OwningList<Counted> list(true);
    // The item lives on the stack, so the list must not delete it. Its own destructor runs only
    // after the last check and doesn't disturb the count.
    Counted item;
    {
        heapfault::ScopedFailure fail(0);
        EXPECT_EQ(list.append(&item), nullptr);
    }
    EXPECT_EQ(listCount(&list.list), 0);
    EXPECT_EQ(deletions, 0);
    // Had the failed append kept the item, this owning list would delete it here and the count
    // would rise to 1.
    list.removeAll();
    EXPECT_EQ(deletions, 0);
}

}  // namespace
