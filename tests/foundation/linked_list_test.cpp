/*
 * Exercises a doubly linked list of untyped items through its C-style functions, from header
 * checks to the two sorts. Most tests share a fixture whose list does not own its items: they are
 * addresses into an array inside the fixture, and the list is cleared after the test. A test
 * changes the list, then compares the items or nodes read front to back with what it expects,
 * while a helper checks back links, ends and count. Both sorts run through one parameterized
 * suite; stability and inconsistent comparisons have tests of their own.
 */
#include "foundation/linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Items are addresses into this array, so order checks read the values back.
struct Items {
    // The 64 slots bound what a test may fill, and the largest sort run uses them all. Slots have
    // distinct addresses even while their values are all 0, so identity checks can tell the items
    // apart.
    int values[64] = {};
    void* at(int i) { return &values[i]; }
};

// Walks forward through next alone, so a wrong back link does not show in the result. Null items
// are kept as entries, which lets a test see their position.
std::vector<void*> itemsOf(LinkedList* list) {
    std::vector<void*> out;
    for (ListNode* n = listFirst(list); n != nullptr; n = n->next) {
        out.push_back(n->item);
    }
    return out;
}

// Taken before and after a sort, two such results show whether the nodes kept their places. The
// pointers go stale once the list is cleared.
std::vector<ListNode*> nodesOf(LinkedList* list) {
    std::vector<ListNode*> out;
    for (ListNode* n = listFirst(list); n != nullptr; n = n->next) {
        out.push_back(n);
    }
    return out;
}

// Checks every invariant of a valid header.
void expectConsistent(LinkedList* list) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(list->magic, LIST_MAGIC);
    ASSERT_EQ(list->first == nullptr, list->last == nullptr);
    int32_t count = 0;
    ListNode* previous = nullptr;
    for (ListNode* n = list->first; n != nullptr; n = n->next) {
        // previous starts as null, so the first node must have no back link and each later one
        // must point to the node just visited.
        ASSERT_EQ(n->previous, previous);
        previous = n;
        count++;
    }
    // After the walk, previous is the last node reached, or null for an empty list, so one
    // comparison covers both cases.
    EXPECT_EQ(previous, list->last);
    EXPECT_EQ(count, list->count);
}

class ListTest : public ::testing::Test {
  protected:
    // The flag is 0 because the items lie inside the fixture and were not allocated one by one, so
    // the list must not own them.
    void SetUp() override { listInit(&list, 0); }
    void TearDown() override { listClear(&list); }

    // Appends items 0 to n - 1 behind whatever the list already holds, so a test that wants
    // exactly n nodes has to start from an empty list. n must not exceed the 64 slots.
    void fill(int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_NE(listAppend(&list, items.at(i)), nullptr);
        }
    }

    LinkedList list;
    Items items;
};

TEST(ListHeader, EveryOperationRefusesANullOrForeignHeader) {
    int item = 0;
    ListNode node{&item, nullptr, nullptr};
    auto compare = [](void*, void*, uintptr_t) -> int16_t { return 0; };

    struct Case {
        const char* name;
        std::function<bool(LinkedList*)> failed;  // true when the failure value came back
    };
    // The lambdas reduce the different failure values (0, null, -1) to one bool. listFree gets the
    // address of the lambda's own parameter, so a change to that pointer does not reach the
    // caller.
    const std::vector<Case> cases = {
        {"listClear", [](LinkedList* l) { return listClear(l) == 0; }},
        {"listFree", [](LinkedList* l) { return listFree(&l) == 0; }},
        {"listAppend", [&](LinkedList* l) { return listAppend(l, &item) == nullptr; }},
        {"listInsertAt", [&](LinkedList* l) { return listInsertAt(l, &item, 0) == nullptr; }},
        {"listInsertAfter",
         [&](LinkedList* l) { return listInsertAfter(l, &item, nullptr) == nullptr; }},
        {"listRemoveNode", [&](LinkedList* l) { return listRemoveNode(l, &node) == 0; }},
        {"listRemoveItem", [&](LinkedList* l) { return listRemoveItem(l, &item) == 0; }},
        {"listNodeOf", [&](LinkedList* l) { return listNodeOf(l, &item) == nullptr; }},
        {"listIndexOf", [&](LinkedList* l) { return listIndexOf(l, &item) == -1; }},
        {"listNodeAt", [](LinkedList* l) { return listNodeAt(l, 0) == nullptr; }},
        {"listItemAt", [](LinkedList* l) { return listItemAt(l, 0) == nullptr; }},
        {"listFirst", [](LinkedList* l) { return listFirst(l) == nullptr; }},
        {"listLast", [](LinkedList* l) { return listLast(l) == nullptr; }},
        {"listCount", [](LinkedList* l) { return listCount(l) == -1; }},
        {"listBubbleSort", [&](LinkedList* l) { return listBubbleSort(l, compare, 0) == 0; }},
        {"listQuickSort", [&](LinkedList* l) { return listQuickSort(l, compare, 0) == 0; }},
    };

    // Zero, all bits set and the two direct neighbours of the right value: only an exact match may
    // pass as a list.
    for (uint32_t magic : {0U, LIST_MAGIC - 1, LIST_MAGIC + 1, 0xFFFFFFFFU}) {
        for (const Case& c : cases) {
            // A foreign header that still points at a node: nothing may follow or change it.
            LinkedList bad{magic, 1, &node, &node, 1};
            LinkedList before = bad;
            EXPECT_TRUE(c.failed(&bad)) << c.name << " magic " << magic;
            // Compares the whole header, so a function that refuses but has already changed the
            // count or an end pointer is caught too.
            EXPECT_EQ(std::memcmp(&bad, &before, sizeof bad), 0) << c.name;
            EXPECT_EQ(node.item, &item) << c.name;
        }
    }
    for (const Case& c : cases) {
        EXPECT_TRUE(c.failed(nullptr)) << c.name << " on null";
    }
    EXPECT_EQ(listInit(nullptr, 0), nullptr);
    // Here the address itself is null, whereas the table above passes the address of a null
    // pointer.
    EXPECT_EQ(listFree(nullptr), 0);
    LinkedList* none = nullptr;
    EXPECT_EQ(listFree(&none), 0);
}

// The header is valid, so the missing comparison is the only ground for the 0. The list is empty
// as well, which means the argument has to be checked even when nothing would be compared.
TEST(ListHeader, SortsRefuseANullComparison) {
    LinkedList list;
    listInit(&list, 0);
    EXPECT_EQ(listBubbleSort(&list, nullptr, 0), 0);
    EXPECT_EQ(listQuickSort(&list, nullptr, 0), 0);
}

TEST(ListHeader, InitResetsAnyContentAndKeepsTheFlag) {
    LinkedList list;
    // Junk in every byte, the magic included: listInit has to set each field itself and cannot
    // expect a valid header.
    std::memset(&list, 0xAB, sizeof list);
    ASSERT_EQ(listInit(&list, 7), &list);
    EXPECT_EQ(list.magic, LIST_MAGIC);
    // 7 rather than 1 shows that the flag is stored as given and not reduced to 0 or 1.
    EXPECT_EQ(list.ownsItems, 7);
    EXPECT_EQ(listCount(&list), 0);
    EXPECT_EQ(listFirst(&list), nullptr);
    EXPECT_EQ(listLast(&list), nullptr);
    EXPECT_EQ(listNodeAt(&list, 0), nullptr);
}

TEST(ListHeader, CreateAndFreeLeaveTheCallerPointerNull) {
    LinkedList* list = listCreate(1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ownsItems, 1);
    // This list owns its items, so the item has to be a heap block; an address into an array would
    // not do.
    listAppend(list, std::malloc(8));
    EXPECT_EQ(listFree(&list), 1);
    EXPECT_EQ(list, nullptr);
}

TEST_F(ListTest, AppendLinksFirstAndLast) {
    ListNode* node = listAppend(&list, items.at(0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(list.first, node);
    EXPECT_EQ(list.last, node);
    EXPECT_EQ(list.count, 1);
    // Appends item 0 a second time, followed by 1 and 2, which makes 1 + 3 = 4 nodes.
    fill(3);
    expectConsistent(&list);
    EXPECT_EQ(listCount(&list), 4);
}

// Positions 0 to 2 put the new node before the one that had that index: 1 turns 0, 1, 2 into 0, 9,
// 1, 2. The count, anything above it and negative positions put it at the back, and INT32_MIN
// covers the far end of the range.
TEST_F(ListTest, InsertAtPositions) {
    struct Case {
        int32_t position;
        std::vector<int> order;  // item indices front to back; 9 is the inserted item
    };
    const std::vector<Case> cases = {
        {0, {9, 0, 1, 2}},  {1, {0, 9, 1, 2}},
        {2, {0, 1, 9, 2}},  {3, {0, 1, 2, 9}},  // count: last
        {4, {0, 1, 2, 9}},                      // count + 1: appended
        {-1, {0, 1, 2, 9}}, {INT32_MIN, {0, 1, 2, 9}},
    };
    for (const Case& c : cases) {
        // Each case starts again from three nodes; otherwise the node inserted by the case before
        // would shift the positions.
        listClear(&list);
        fill(3);
        ListNode* node = listInsertAt(&list, items.at(9), c.position);
        ASSERT_NE(node, nullptr) << c.position;
        EXPECT_EQ(node->item, items.at(9));
        std::vector<void*> expected;
        for (int i : c.order) {
            expected.push_back(items.at(i));
        }
        EXPECT_EQ(itemsOf(&list), expected) << "position " << c.position;
        expectConsistent(&list);
    }
}

TEST_F(ListTest, InsertAtZeroAndAppendOnAnEmptyList) {
    ASSERT_NE(listInsertAt(&list, items.at(0), 0), nullptr);
    expectConsistent(&list);
    listClear(&list);
    // A position far past the end of an empty list still appends, so the new node becomes both
    // first and last.
    ASSERT_NE(listInsertAt(&list, items.at(0), 5), nullptr);
    expectConsistent(&list);
    EXPECT_EQ(listCount(&list), 1);
}

TEST_F(ListTest, InsertAfterNullGoesFrontAndAfterLastMovesLast) {
    fill(2);
    ListNode* front = listInsertAfter(&list, items.at(8), nullptr);
    EXPECT_EQ(list.first, front);
    ListNode* tail = listInsertAfter(&list, items.at(9), list.last);
    EXPECT_EQ(list.last, tail);
    EXPECT_EQ(itemsOf(&list),
              (std::vector<void*>{items.at(8), items.at(0), items.at(1), items.at(9)}));
    expectConsistent(&list);
}

TEST_F(ListTest, RemoveNodesFromEveryPlace) {
    fill(5);
    // The order goes from 0 1 2 3 4 to 0 1 3 4, then to 1 3 4 without the first, and to 1 3
    // without the last.
    listRemoveNode(&list, listNodeAt(&list, 2));  // middle
    listRemoveNode(&list, list.first);
    listRemoveNode(&list, list.last);
    EXPECT_EQ(itemsOf(&list), (std::vector<void*>{items.at(1), items.at(3)}));
    expectConsistent(&list);
    listRemoveNode(&list, list.first);
    // This node is the only one left and so both first and last; removing it has to reset both
    // ends.
    listRemoveNode(&list, list.first);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(listRemoveNode(&list, nullptr), 0);
}

TEST_F(ListTest, LookupsCompareIdentityAndHandleNullItems) {
    fill(2);
    // Together with the next append the list holds 0, 1, null, 0, which the indices below refer
    // to.
    listAppend(&list, nullptr);
    listAppend(&list, items.at(0));  // a second node with the same item

    EXPECT_EQ(listNodeOf(&list, items.at(0)), list.first);
    EXPECT_EQ(listIndexOf(&list, items.at(0)), 0);
    // The two lookups differ for null: the node lookup finds nothing although a null item is
    // stored, while the index lookup reports its position, 2. Removal by item refuses null as
    // well.
    EXPECT_EQ(listNodeOf(&list, nullptr), nullptr);
    EXPECT_EQ(listIndexOf(&list, nullptr), 2);
    int stranger = 0;
    EXPECT_EQ(listNodeOf(&list, &stranger), nullptr);
    EXPECT_EQ(listIndexOf(&list, &stranger), -1);
    EXPECT_EQ(listRemoveItem(&list, &stranger), 0);
    EXPECT_EQ(listRemoveItem(&list, nullptr), 0);

    EXPECT_EQ(listItemAt(&list, 1), items.at(1));
    EXPECT_EQ(listNodeAt(&list, 4), nullptr);
    // The largest unsigned index must count as out of range and not wrap round to a valid node or
    // stand for -1.
    EXPECT_EQ(listNodeAt(&list, 0xFFFFFFFFU), nullptr);
    EXPECT_EQ(listItemAt(&list, 9), nullptr);

    EXPECT_EQ(listRemoveItem(&list, items.at(0)), 1);  // the first holder goes
    EXPECT_EQ(itemsOf(&list), (std::vector<void*>{items.at(1), nullptr, items.at(0)}));
}

// A swap exchanges the item pointers and leaves the nodes where they are, so a node pointer held
// by a caller afterwards leads to the other item.
TEST_F(ListTest, SwapItemsKeepsTheNodes) {
    fill(2);
    ListNode* a = list.first;
    ListNode* b = list.last;
    EXPECT_EQ(listSwapItems(a, b), 1);
    EXPECT_EQ(a->item, items.at(1));
    EXPECT_EQ(b->item, items.at(0));
    EXPECT_EQ(listSwapItems(a, nullptr), 0);
    EXPECT_EQ(listSwapItems(nullptr, b), 0);
}

// Sorts by the int that an item points to; counts calls through the user value.
struct SortState {
    int calls = 0;
};

// user carries the address of a SortState, which must outlive the sort, and neither item may be
// null. The values are compared and not subtracted, because a difference can be lost in 16 bits:
// 65536 - 0 would narrow to 0 and read as equal.
int16_t byValue(void* a, void* b, uintptr_t user) {
    reinterpret_cast<SortState*>(user)->calls++;
    int x = *static_cast<int*>(a);
    int y = *static_cast<int*>(b);
    return static_cast<int16_t>(x < y ? -1 : (x > y ? 1 : 0));
}

using SortFn = int (*)(LinkedList*, ListCompareFn, uintptr_t);

// Adds the sort function as a parameter to the list fixture, so each TEST_P runs once per sort and
// calls it through GetParam().
class SortTest : public ListTest, public ::testing::WithParamInterface<SortFn> {};

TEST_P(SortTest, EmptyAndSingleListsCallNoComparison) {
    SortState state;
    EXPECT_EQ(GetParam()(&list, byValue, reinterpret_cast<uintptr_t>(&state)), 1);
    fill(1);
    EXPECT_EQ(GetParam()(&list, byValue, reinterpret_cast<uintptr_t>(&state)), 1);
    // state is shared by both calls, so one check covers the empty list and the single node.
    EXPECT_EQ(state.calls, 0);
}

TEST_P(SortTest, OrdersItemsAndKeepsNodeIdentityAndLinks) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int n : {2, 3, 7, 20, 64}) {
        for (int round = 0; round < 20; round++) {
            listClear(&list);
            for (int i = 0; i < n; i++) {
                items.values[i] = static_cast<int>(random() % 10);  // many equal values
            }
            // Also cover already sorted and reversed input.
            if (round == 1) {
                std::sort(items.values, items.values + n);
            } else if (round == 2) {
                std::sort(items.values, items.values + n, std::greater<int>());
            }
            fill(n);
            std::vector<ListNode*> nodes = nodesOf(&list);
            std::vector<void*> before = itemsOf(&list);

            SortState state;
            ASSERT_EQ(GetParam()(&list, byValue, reinterpret_cast<uintptr_t>(&state)), 1);

            // Same nodes in the same order: a sort moves the items between nodes and does not
            // relink them.
            EXPECT_EQ(nodesOf(&list), nodes);
            expectConsistent(&list);
            std::vector<void*> after = itemsOf(&list);
            // Compares addresses and not values, so an item lost or stored twice shows up even
            // when another item has the same value.
            EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), before.begin()));
            // Equal neighbours pass in either order, as this suite does not ask for stability.
            EXPECT_TRUE(std::is_sorted(
                after.begin(), after.end(),
                [](void* a, void* b) { return *static_cast<int*>(a) < *static_cast<int*>(b); }))
                << "n " << n << " round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothSorts, SortTest, ::testing::Values(listBubbleSort, listQuickSort),
                         [](const ::testing::TestParamInfo<SortFn>& info) {
                             // The returned text becomes the end of the test name, in place of a
                             // bare index.
                             return std::string(info.param == listBubbleSort ? "Bubble" : "Quick");
                         });

// Key 1 sits at indices 1 and 4, key 2 at 3 and 6, key 3 at 0, 2 and 5. A stable sort joins these
// groups in that order, giving 1 4 3 6 0 2 5.
TEST_F(ListTest, BubbleSortIsStable) {
    const int keys[] = {3, 1, 3, 2, 1, 3, 2};
    for (int i = 0; i < 7; i++) {
        items.values[i] = keys[i];
    }
    fill(7);
    SortState state;
    listBubbleSort(&list, byValue, reinterpret_cast<uintptr_t>(&state));
    // Equal keys keep their original order: compare addresses within each key.
    std::vector<void*> sorted = itemsOf(&list);
    std::vector<void*> expected = {items.at(1), items.at(4), items.at(3), items.at(6),
                                   items.at(0), items.at(2), items.at(5)};
    EXPECT_EQ(sorted, expected);
}

TEST_F(ListTest, QuickSortStaysInsideTheListWithAComparisonThatIsNeverEqual) {
    // Calls everything "less", the pivot against itself included: the left scan must stop at
    // the pivot instead of running off the end of the list.
    auto alwaysLess = [](void*, void*, uintptr_t) -> int16_t { return -1; };
    // The opposite answer is just as inconsistent: a against b and b against a both come out as
    // more.
    auto alwaysMore = [](void*, void*, uintptr_t) -> int16_t { return 1; };
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one braced list.
    for (ListCompareFn compare : {+alwaysLess, +alwaysMore}) {
        listClear(&list);
        fill(9);
        std::vector<ListNode*> nodes = nodesOf(&list);
        std::vector<void*> before = itemsOf(&list);
        EXPECT_EQ(listQuickSort(&list, compare, 0), 1);
        EXPECT_EQ(nodesOf(&list), nodes);
        std::vector<void*> after = itemsOf(&list);
        // With such a comparison no order is the right one, so only the set of items is checked.
        EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), before.begin()));
    }
}

TEST_F(ListTest, ClearKeepsTheHeaderValidAndTheFlag) {
    // The list is still empty here, so initializing it again loses no nodes.
    listInit(&list, 0);
    fill(3);
    EXPECT_EQ(listClear(&list), 1);
    EXPECT_EQ(list.magic, LIST_MAGIC);
    EXPECT_EQ(list.ownsItems, 0);
    EXPECT_EQ(listCount(&list), 0);
    EXPECT_EQ(items.values[0], 0);  // items untouched (they live in the fixture)
}

}  // namespace
