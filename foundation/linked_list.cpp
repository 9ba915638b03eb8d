/*
 * Keeps a doubly linked list through a header that holds both ends and a count, and nodes that
 * each carry one item pointer. Insertions allocate a node first and then link it, updating ends
 * and count together; removals unlink a node, then release it and, if the list owns items, its
 * item. Positions are resolved by walking from the first node, so access by index takes linear
 * time. Sorting exchanges item pointers, so a node pointer held across a sort may carry a
 * different item afterwards.
 */
#include "foundation/linked_list.h"

#include <cstdlib>
#include <cstring>

namespace {

bool isValid(const LinkedList* list) {
    return list != nullptr && list->magic == LIST_MAGIC;
}

ListNode* newNode(void* item) {
    auto* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
    if (node == nullptr) {
        return nullptr;
    }
    std::memset(node, 0, sizeof(ListNode));
    node->item = item;
    return node;
}

// Does not touch links or count: the caller unlinks the node first or, when clearing, saves its
// successor and resets the header afterwards.
void releaseNode(LinkedList* list, ListNode* node) {
    if (list->ownsItems != 0 && node->item != nullptr) {
        std::free(node->item);
    }
    std::free(node);
}

void linkFront(LinkedList* list, ListNode* node) {
    if (list->first != nullptr) {
        list->first->previous = node;
    }
    node->next = list->first;
    node->previous = nullptr;
    list->first = node;
    // A null last means the list was empty, so the single node becomes both ends.
    if (list->last == nullptr) {
        list->last = node;
    }
    list->count++;
}

// Needs a non-null `after` from this list; since that node stays ahead of the new one, `first`
// never changes here.
void linkAfter(LinkedList* list, ListNode* node, ListNode* after) {
    node->previous = after;
    // The successor must be read before after->next is overwritten, or the rest of the list would
    // be lost.
    node->next = after->next;
    if (node->next != nullptr) {
        node->next->previous = node;
    }
    after->next = node;
    if (list->last == after) {
        list->last = node;
    }
    list->count++;
}

// Quicksort of positions lo to hi inclusive, with the item at hi as pivot. For 3, 1, 2 the pivot
// is 2: left stops at 3 and right at 1, they swap to 1, 3, 2, then left moves on to 3 and meets
// right. Swapping 3 with the pivot gives 1, 2, 3. The bounds are signed because i - 1 is -1 when
// the pivot lands at position 0.
void sortRange(LinkedList* list, int32_t lo, int32_t hi, ListCompareFn compare, uintptr_t user) {
    while (lo < hi) {
        ListNode* pivot = listNodeAt(list, static_cast<uint32_t>(hi));
        ListNode* left = listNodeAt(list, static_cast<uint32_t>(lo));
        ListNode* right = listNodeAt(list, static_cast<uint32_t>(hi - 1));
        int32_t i = lo;
        int32_t j = hi - 1;
        for (;;) {
            // Bounded at the pivot: a comparison that calls the pivot less than itself would
            // otherwise walk past the end of the list. Sound comparisons stop there anyway.
            while (left != pivot && compare(left->item, pivot->item, user) < 0) {
                left = left->next;
                i++;
            }
            // The j > i test stops right at left's position when no smaller item remains between
            // them.
            if (compare(right->item, pivot->item, user) >= 0 && j > i) {
                do {
                    right = right->previous;
                    j--;
                } while (compare(right->item, pivot->item, user) >= 0 && j > i);
            }
            if (j <= i) {
                break;
            }
            listSwapItems(left, right);
        }
        // Left now holds the first item not less than the pivot, or is the pivot node itself, so
        // this swap puts the pivot in its final place at i.
        listSwapItems(left, pivot);
        sortRange(list, lo, i - 1, compare, user);
        // The upper part is handled by the loop; only the lower part recurses.
        lo = i + 1;
    }
}

}  // namespace

LinkedList* listInit(LinkedList* list, int32_t ownsItems) {
    if (list == nullptr) {
        return nullptr;
    }
    std::memset(list, 0, sizeof(LinkedList));
    list->magic = LIST_MAGIC;
    list->ownsItems = ownsItems;
    return list;
}

LinkedList* listCreate(int32_t ownsItems) {
    return listInit(static_cast<LinkedList*>(std::malloc(sizeof(LinkedList))), ownsItems);
}

int listClear(LinkedList* list) {
    if (!isValid(list)) {
        return 0;
    }
    ListNode* node = list->first;
    while (node != nullptr) {
        // Read before the node is freed.
        ListNode* next = node->next;
        releaseNode(list, node);
        node = next;
    }
    listInit(list, list->ownsItems);
    return 1;
}

int listFree(LinkedList** list) {
    if (list == nullptr || !isValid(*list)) {
        return 0;
    }
    // Clearing must come before the magic is zeroed: listClear rejects an invalid header, and its
    // reset writes the magic again.
    listClear(*list);
    (*list)->magic = 0;
    std::free(*list);
    *list = nullptr;
    return 1;
}

ListNode* listAppend(LinkedList* list, void* item) {
    if (!isValid(list)) {
        return nullptr;
    }
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return nullptr;
    }
    if (list->last != nullptr) {
        list->last->next = node;
        node->previous = list->last;
        list->last = node;
        list->count++;
    } else {
        list->first = node;
        list->last = node;
        list->count = 1;
    }
    return node;
}

ListNode* listInsertAt(LinkedList* list, void* item, int32_t position) {
    if (!isValid(list)) {
        return nullptr;
    }
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return nullptr;
    }
    // Handled apart because position - 1 would wrap for 0.
    if (position == 0) {
        linkFront(list, node);
        return node;
    }
    // A negative position wraps to a huge unsigned one, which no node has: it appends.
    ListNode* before = listNodeAt(list, static_cast<uint32_t>(position) - 1U);
    // No predecessor exists, as with position 4 in a list of three. The unlinked node is freed
    // directly, not through releaseNode, so that an owned item survives for listAppend, which
    // allocates its own node.
    if (before == nullptr) {
        std::free(node);
        return listAppend(list, item);
    }
    linkAfter(list, node, before);
    return node;
}

ListNode* listInsertAfter(LinkedList* list, void* item, ListNode* after) {
    if (!isValid(list)) {
        return nullptr;
    }
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return nullptr;
    }
    if (after == nullptr) {
        linkFront(list, node);
    } else {
        linkAfter(list, node, after);
    }
    return node;
}

int listRemoveNode(LinkedList* list, ListNode* node) {
    if (!isValid(list) || node == nullptr) {
        return 0;
    }
    // For a sole node both links are null, so both ends become null.
    if (list->first == node) {
        list->first = node->next;
    }
    if (list->last == node) {
        list->last = node->previous;
    }
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    }
    list->count--;
    releaseNode(list, node);
    return 1;
}

int listRemoveItem(LinkedList* list, void* item) {
    ListNode* node = listNodeOf(list, item);
    if (node == nullptr) {
        return 0;
    }
    return listRemoveNode(list, node);
}

ListNode* listNodeOf(LinkedList* list, void* item) {
    if (!isValid(list) || item == nullptr) {
        return nullptr;
    }
    for (ListNode* node = list->first; node != nullptr; node = node->next) {
        if (node->item == item) {
            return node;
        }
    }
    return nullptr;
}

int32_t listIndexOf(LinkedList* list, void* item) {
    if (!isValid(list)) {
        return -1;
    }
    int32_t index = 0;
    for (ListNode* node = list->first; node != nullptr; node = node->next, index++) {
        if (node->item == item) {
            return index;
        }
    }
    return -1;
}

// Walking off the end yields null: with three nodes, position 2 is the last and 3 gives null.
ListNode* listNodeAt(LinkedList* list, uint32_t position) {
    if (!isValid(list) || list->first == nullptr) {
        return nullptr;
    }
    ListNode* node = list->first;
    for (uint32_t step = 0; step < position && node != nullptr; step++) {
        node = node->next;
    }
    return node;
}

// Null can mean either no such position or a stored null item.
void* listItemAt(LinkedList* list, uint32_t position) {
    ListNode* node = listNodeAt(list, position);
    return node == nullptr ? nullptr : node->item;
}

ListNode* listFirst(LinkedList* list) {
    return isValid(list) ? list->first : nullptr;
}

ListNode* listLast(LinkedList* list) {
    return isValid(list) ? list->last : nullptr;
}

int32_t listCount(LinkedList* list) {
    return isValid(list) ? list->count : -1;
}

int listSwapItems(ListNode* a, ListNode* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    void* item = a->item;
    a->item = b->item;
    b->item = item;
    return 1;
}

int listBubbleSort(LinkedList* list, ListCompareFn compare, uintptr_t user) {
    if (!isValid(list) || compare == nullptr) {
        return 0;
    }
    // Last position not yet settled; each pass carries the largest remaining item there. An empty
    // list gives -1 and ends after one idle pass.
    int32_t bound = list->count - 1;
    for (;;) {
        int swaps = 0;
        for (int32_t j = 0; j < bound; j++) {
            ListNode* node = listNodeAt(list, static_cast<uint32_t>(j));
            ListNode* next = node == nullptr ? nullptr : node->next;
            // The strict comparison leaves equal items in their order, which keeps the sort
            // stable.
            if (next != nullptr && compare(node->item, next->item, user) > 0) {
                listSwapItems(node, next);
                swaps++;
            }
        }
        if (swaps == 0 || bound <= 1) {
            break;
        }
        bound--;
    }
    return 1;
}

// Equal items may change their relative order. With no or one item the upper bound is -1 or 0, so
// nothing is compared.
int listQuickSort(LinkedList* list, ListCompareFn compare, uintptr_t user) {
    if (!isValid(list) || compare == nullptr) {
        return 0;
    }
    sortRange(list, 0, list->count - 1, compare, user);
    return 1;
}
