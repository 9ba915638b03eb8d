// Doubly linked list of untyped item pointers, the one general container of the program.
//
// Every operation that takes a header first checks it: a null header, or one whose magic is
// not LIST_MAGIC, makes the operation change nothing and return its failure value. Nodes come
// from the C heap and are zero-filled; with ownsItems set, the list also frees non-null items
// with free() when it releases their nodes. Not thread-safe: one thread uses a list at a time.
#pragma once

#include <cstdint>

constexpr uint32_t LIST_MAGIC = 0xF124;

struct ListNode {
    void* item;
    ListNode* next;
    ListNode* previous;
};

struct LinkedList {
    uint32_t magic;  // LIST_MAGIC while valid, 0 after listFree
    int32_t count;
    ListNode* first;
    ListNode* last;
    int32_t ownsItems;  // non-zero: items are C-heap blocks the list frees
};

// Negative when a sorts before b, 0 when equal, positive when after. `user` is passed through.
using ListCompareFn = int16_t (*)(void* a, void* b, uintptr_t user);

// Zeroes the header and makes it a valid empty list; also resets a header. Null for null.
LinkedList* listInit(LinkedList* list, int32_t ownsItems);
// A new empty header from the C heap; null when out of memory. Release with listFree.
LinkedList* listCreate(int32_t ownsItems);
// Releases every node (and owned item); the header stays valid with the same ownsItems. 1 / 0.
int listClear(LinkedList* list);
// Clears, invalidates and frees a header from listCreate, then nulls *list. 1 / 0.
int listFree(LinkedList** list);

// Insertions return the new node, or null when the header is invalid or memory is out; a
// failed insertion leaves the list unchanged and the item the caller's.
ListNode* listAppend(LinkedList* list, void* item);
// Position 0 puts the item first, count puts it last; past count or negative appends.
ListNode* listInsertAt(LinkedList* list, void* item, int32_t position);
// After `node` (which must belong to the list); a null node inserts at the front.
ListNode* listInsertAfter(LinkedList* list, void* item, ListNode* node);

// Unlinks and frees a node of this list (and its item when owned). 1 / 0.
int listRemoveNode(LinkedList* list, ListNode* node);
// Removes the first node holding exactly this pointer. 0 for a null or absent item.
int listRemoveItem(LinkedList* list, void* item);

// Lookups compare item pointers, never contents.
ListNode* listNodeOf(LinkedList* list, void* item);  // null for a null item
int32_t listIndexOf(LinkedList* list, void* item);   // finds a null item too; -1 when absent
ListNode* listNodeAt(LinkedList* list, uint32_t position);
void* listItemAt(LinkedList* list, uint32_t position);
ListNode* listFirst(LinkedList* list);
ListNode* listLast(LinkedList* list);
int32_t listCount(LinkedList* list);  // -1 when invalid

// Exchanges the item pointers of two nodes; the nodes and links stay. 0 when either is null.
int listSwapItems(ListNode* a, ListNode* b);

// Both sorts order ascending by moving items between nodes, never the nodes themselves.
// The bubble sort is stable. 1, or 0 for an invalid header or a null comparison.
int listBubbleSort(LinkedList* list, ListCompareFn compare, uintptr_t user);
int listQuickSort(LinkedList* list, ListCompareFn compare, uintptr_t user);
