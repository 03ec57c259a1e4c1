/* adlist: the generic doubly linked list.
 *
 * A list owns its nodes; the values belong to whoever installed the free
 * callback (when there is one, the list frees them on delete, empty and
 * release). `len` always equals the number of nodes reachable from `head`,
 * and head->prev / tail->next are null. Iterators may delete the node they
 * just returned (listDelNode on it) without losing their place, but no other
 * node. All nodes come from the accounting allocator. */
#pragma once

struct listNode {
    listNode *prev;
    listNode *next;
    void *value;
};

struct listIter {
    listNode *next;
    int direction;
};

struct list {
    listNode *head;
    listNode *tail;
    void *(*dup)(void *ptr);
    void (*free)(void *ptr);
    int (*match)(void *ptr, void *key);
    unsigned long len;
};

/* Iterator directions. */
#define AL_START_HEAD 0
#define AL_START_TAIL 1

inline unsigned long listLength(const list *l) { return l->len; }
inline listNode *listFirst(const list *l) { return l->head; }
inline listNode *listLast(const list *l) { return l->tail; }
inline listNode *listPrevNode(const listNode *n) { return n->prev; }
inline listNode *listNextNode(const listNode *n) { return n->next; }
inline void *&listNodeValue(listNode *n) { return n->value; }

inline void listSetDupMethod(list *l, void *(*m)(void *)) { l->dup = m; }
inline void listSetFreeMethod(list *l, void (*m)(void *)) { l->free = m; }
inline void listSetMatchMethod(list *l, int (*m)(void *, void *)) { l->match = m; }
inline auto listGetDupMethod(const list *l) { return l->dup; }
inline auto listGetFreeMethod(const list *l) { return l->free; }
inline auto listGetMatchMethod(const list *l) { return l->match; }

list *listCreate(void);
void listRelease(list *l);
void listEmpty(list *l);
list *listAddNodeHead(list *l, void *value);
list *listAddNodeTail(list *l, void *value);
list *listInsertNode(list *l, listNode *old_node, void *value, int after);
void listDelNode(list *l, listNode *node);
/* For nodes the caller owns (embedded in a record): link one at the head
 * or the tail, or take one out, without allocating, freeing or touching its value. A
 * list holding such nodes is emptied with listUnlinkNode only, never with
 * listDelNode, listEmpty or listRelease. */
void listLinkNodeHead(list *l, listNode *node);
void listLinkNodeTail(list *l, listNode *node);
void listUnlinkNode(list *l, listNode *node);
listIter *listGetIterator(list *l, int direction);
listNode *listNext(listIter *iter);
void listReleaseIterator(listIter *iter);
list *listDup(list *orig);
listNode *listSearchKey(list *l, void *key);
listNode *listIndex(list *l, long index);
void listRewind(list *l, listIter *li);
void listRewindTail(list *l, listIter *li);
void listRotateTailToHead(list *l);
void listRotateHeadToTail(list *l);
void listJoin(list *l, list *o);
