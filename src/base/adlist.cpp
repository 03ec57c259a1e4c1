/*
 * Implements a doubly linked list whose nodes come from zmalloc and whose values are opaque
 * pointers handled through three optional callbacks: dup copies a value in listDup, free releases
 * one in listDelNode and listEmpty, and match compares in listSearchKey. The allocating helpers
 * build a node and then link it. The link and unlink helpers only rewire pointers and adjust len,
 * so they also serve nodes the caller owns. Iterators hold the next node and a direction; they
 * live on the stack via listRewind, or on the heap via listGetIterator paired with
 * listReleaseIterator.
 */
#include "base/adlist.h"

#include "base/serverassert.h"
#include "base/zmalloc.h"

list *listCreate(void) {
    list *l = static_cast<list *>(zmalloc(sizeof(*l)));
    l->head = l->tail = nullptr;
    l->len = 0;
    l->dup = nullptr;
    l->free = nullptr;
    l->match = nullptr;
    return l;
}

void listEmpty(list *l) {
    listNode *current = l->head;
    // The successor is saved before the node is freed. Values are freed only when a free callback
    // is set; otherwise they stay the caller's.
    while (current) {
        listNode *next = current->next;
        if (l->free) l->free(current->value);
        zfree(current);
        current = next;
    }
    // Clearing head, tail and len leaves an empty header that can be reused.
    l->head = l->tail = nullptr;
    l->len = 0;
}

void listRelease(list *l) {
    if (!l) return;
    listEmpty(l);
    zfree(l);
}

list *listAddNodeHead(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    listLinkNodeHead(l, node);
    return l;
}

list *listAddNodeTail(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    node->next = nullptr;
    node->prev = l->tail;
    if (l->tail)
        l->tail->next = node;
    else
        l->head = node;
    l->tail = node;
    l->len++;
    return l;
}

list *listInsertNode(list *l, listNode *old_node, void *value, int after) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    // The new node's own links are set first, then its neighbours are pointed at it. Inserting
    // after the tail, for example, leaves next null, so only prev->next is updated and the tail
    // moves to the new node.
    if (after) {
        node->prev = old_node;
        node->next = old_node->next;
        if (l->tail == old_node) l->tail = node;
    } else {
        node->next = old_node;
        node->prev = old_node->prev;
        if (l->head == old_node) l->head = node;
    }
    if (node->prev) node->prev->next = node;
    if (node->next) node->next->prev = node;
    l->len++;
    return l;
}

void listLinkNodeHead(list *l, listNode *node) {
    node->prev = nullptr;
    node->next = l->head;
    if (l->head)
        l->head->prev = node;
    else
        l->tail = node;
    l->head = node;
    l->len++;
}

void listLinkNodeTail(list *l, listNode *node) {
    node->next = nullptr;
    node->prev = l->tail;
    if (l->tail)
        l->tail->next = node;
    else
        l->head = node;
    l->tail = node;
    l->len++;
}

void listUnlinkNode(list *l, listNode *node) {
    serverAssert(l->len > 0);
    // A null prev or next marks the node as head or tail, so the list end moves instead of a
    // neighbour. The node's links are cleared so it can be linked again.
    if (node->prev)
        node->prev->next = node->next;
    else
        l->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        l->tail = node->prev;
    node->prev = node->next = nullptr;
    l->len--;
}

void listDelNode(list *l, listNode *node) {
    listUnlinkNode(l, node);
    // The value is freed only after the node has left the list, so the list stays consistent if
    // the callback looks at it.
    if (l->free) l->free(node->value);
    zfree(node);
}

listIter *listGetIterator(list *l, int direction) {
    listIter *iter = static_cast<listIter *>(zmalloc(sizeof(*iter)));
    if (direction == AL_START_HEAD)
        listRewind(l, iter);
    else
        listRewindTail(l, iter);
    return iter;
}

void listReleaseIterator(listIter *iter) { zfree(iter); }

void listRewind(list *l, listIter *li) {
    li->next = l->head;
    li->direction = AL_START_HEAD;
}

void listRewindTail(list *l, listIter *li) {
    li->next = l->tail;
    li->direction = AL_START_TAIL;
}

/* The successor is read before the node is handed out, so the caller may
 * delete the returned node. */
listNode *listNext(listIter *iter) {
    listNode *current = iter->next;
    if (current) iter->next = iter->direction == AL_START_HEAD ? current->next : current->prev;
    return current;
}

list *listDup(list *orig) {
    list *copy = listCreate();
    copy->dup = orig->dup;
    copy->free = orig->free;
    copy->match = orig->match;
    listIter iter;
    listRewind(orig, &iter);
    while (listNode *node = listNext(&iter)) {
        void *value;
        if (copy->dup) {
            value = copy->dup(node->value);
            // A null from dup counts as failure. The copy already carries the free callback, so
            // releasing it also frees the values duplicated so far.
            if (value == nullptr) {
                listRelease(copy);
                return nullptr;
            }
        } else {
            value = node->value;
        }
        listAddNodeTail(copy, value);
    }
    return copy;
}

listNode *listSearchKey(list *l, void *key) {
    listIter iter;
    listRewind(l, &iter);
    while (listNode *node = listNext(&iter)) {
        if (l->match ? l->match(node->value, key) : node->value == key) return node;
    }
    return nullptr;
}

listNode *listIndex(list *l, long index) {
    listNode *n;
    // Negative indexes count from the tail: -1 takes 0 steps and gives the tail, -3 takes 2.
    // Writing -(index + 1) never negates LONG_MIN. Walking past either end gives null.
    if (index < 0) {
        unsigned long steps = static_cast<unsigned long>(-(index + 1));
        n = l->tail;
        while (steps-- && n) n = n->prev;
    } else {
        unsigned long steps = static_cast<unsigned long>(index);
        n = l->head;
        while (steps-- && n) n = n->next;
    }
    return n;
}

void listRotateTailToHead(list *l) {
    if (l->len <= 1) return;
    // With at least two nodes the tail has a predecessor, so it can become the new tail without a
    // null check.
    listNode *tail = l->tail;
    l->tail = tail->prev;
    l->tail->next = nullptr;
    l->head->prev = tail;
    tail->prev = nullptr;
    tail->next = l->head;
    l->head = tail;
}

void listRotateHeadToTail(list *l) {
    if (l->len <= 1) return;
    listNode *head = l->head;
    l->head = head->next;
    l->head->prev = nullptr;
    l->tail->next = head;
    head->next = nullptr;
    head->prev = l->tail;
    l->tail = head;
}

void listJoin(list *l, list *o) {
    // Moves all of o's nodes to l's end without copying, leaving o empty but usable. The early
    // return keeps a null o->head from being dereferenced.
    if (o->len == 0) return;
    o->head->prev = l->tail;
    if (l->tail)
        l->tail->next = o->head;
    else
        l->head = o->head;
    l->tail = o->tail;
    l->len += o->len;
    o->head = o->tail = nullptr;
    o->len = 0;
}
