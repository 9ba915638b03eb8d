// A typed list over LinkedList that deletes its objects when it lets them go.
#pragma once

#include "foundation/linked_list.h"

template <class T>
class ListIterator {
  public:
    explicit ListIterator(ListNode* node) : node(node) {}

    bool operator!=(const ListIterator& other) const { return node != other.node; }
    // Must not be called at the end position.
    T* operator*() const { return static_cast<T*>(node->item); }
    // At the end it stays at the end.
    ListIterator& operator++() {
        if (node != nullptr) {
            node = node->next;
        }
        return *this;
    }

    ListNode* node;  // null is the end position
};

template <class T>
class OwningList {
  public:
    // The embedded list never frees items itself (ownsItems 0): objects go through delete.
    explicit OwningList(bool ownsObjects) : ownsObjects(ownsObjects) { listInit(&list, 0); }
    ~OwningList() { removeAll(); }

    OwningList(const OwningList&) = delete;
    OwningList& operator=(const OwningList&) = delete;

    // The new node, or null when out of memory: the item is then not stored and stays the
    // caller's. A null item is stored like any other.
    ListNode* append(T* item) { return listAppend(&list, item); }

    // `node` must be a non-null node of this list.
    void removeNode(ListNode* node) {
        T* item = static_cast<T*>(node->item);
        if (ownsObjects && item != nullptr) {
            delete item;
        }
        listRemoveNode(&list, node);
    }

    // Front to back, so owned objects are deleted in list order.
    void removeAll() {
        ListNode* node = listFirst(&list);
        while (node != nullptr) {
            ListNode* next = node->next;
            removeNode(node);
            node = next;
        }
    }

    ListIterator<T> begin() { return ListIterator<T>(listFirst(&list)); }
    ListIterator<T> end() { return ListIterator<T>(nullptr); }

    bool ownsObjects;
    LinkedList list;
};
