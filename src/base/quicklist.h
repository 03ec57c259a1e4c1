/* quicklist: the representation of every list value, a doubly linked list of
 * nodes that each hold a ziplist of elements.
 *
 * Guarantees:
 *   - No node is empty; `count` is the sum of the node counts and `len` the
 *     number of nodes.
 *   - The fill factor bounds a node: fill >= 1 allows that many elements (and
 *     at most 8 KiB of ziplist); fill -1..-5 allows 4, 8, 16, 32 or 64 KiB of
 *     ziplist whatever the count.
 *   - With a compress depth d > 0, the d nodes at each end stay raw; nodes in
 *     between are kept LZF-compressed when that saves more than 8 bytes. A node
 *     in use is decompressed temporarily (flagged `recompress`) and compressed
 *     again when the operation or iterator leaves it.
 *   - While an iterator is live, the list may only change through
 *     quicklistDelEntry on that iterator.
 * Every allocation goes through zmalloc. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Node record. `sz` is the uncompressed ziplist size, kept while compressed.
 * `encoding` is RAW or LZF; `container` is always ZIPLIST. */
struct quicklistNode {
    quicklistNode *prev;
    quicklistNode *next;
    unsigned char *zl; /* ziplist, or a quicklistLZF when compressed */
    unsigned int sz;
    unsigned int count : 16;
    unsigned int encoding : 2;
    unsigned int container : 2;
    unsigned int recompress : 1;         /* decompressed for use, compress again */
    unsigned int attempted_compress : 1; /* reserved */
    unsigned int extra : 10;             /* reserved */
};

/* A compressed node's payload: sz compressed bytes follow. */
struct quicklistLZF {
    unsigned int sz;
    char compressed[];
};

struct quicklistBookmark {
    quicklistNode *node;
    char *name;
};

#define QL_FILL_BITS 16
#define QL_COMP_BITS 16
#define QL_BM_BITS 4

struct quicklist {
    quicklistNode *head;
    quicklistNode *tail;
    unsigned long count; /* elements in all nodes */
    unsigned long len;   /* nodes */
    int fill : QL_FILL_BITS;
    unsigned int compress : QL_COMP_BITS; /* 0: off */
    unsigned int bookmark_count : QL_BM_BITS;
    quicklistBookmark bookmarks[]; /* grown by quicklistBookmarkCreate */
};

struct quicklistIter {
    ::quicklist *quicklist;
    quicklistNode *current;
    unsigned char *zi; /* position in current->zl; null before the first step */
    long offset;       /* of zi in its node; negative counts from the node's tail */
    int direction;
};

/* One element found by quicklistIndex or quicklistNext. A string element has
 * value/sz; an integer element has value null and longval. */
struct quicklistEntry {
    const ::quicklist *quicklist;
    quicklistNode *node;
    unsigned char *zi;
    unsigned char *value;
    long long longval;
    unsigned int sz;
    int offset;
};

#define QUICKLIST_HEAD 0
#define QUICKLIST_TAIL -1

#define QUICKLIST_NODE_ENCODING_RAW 1
#define QUICKLIST_NODE_ENCODING_LZF 2

#define QUICKLIST_NOCOMPRESS 0

#define QUICKLIST_NODE_CONTAINER_NONE 1
#define QUICKLIST_NODE_CONTAINER_ZIPLIST 2

/* Iteration directions (the same values as the generic list's). */
#ifndef AL_START_HEAD
#define AL_START_HEAD 0
#endif
#ifndef AL_START_TAIL
#define AL_START_TAIL 1
#endif

inline bool quicklistNodeIsCompressed(const quicklistNode *node) {
    return node->encoding == QUICKLIST_NODE_ENCODING_LZF;
}

/* --- Creation and settings ------------------------------------------------ */

quicklist *quicklistCreate(void);
quicklist *quicklistNew(int fill, int compress);
void quicklistSetCompressDepth(quicklist *ql, int compress);
void quicklistSetFill(quicklist *ql, int fill);
void quicklistSetOptions(quicklist *ql, int fill, int depth);
void quicklistRelease(quicklist *ql);
quicklist *quicklistDup(quicklist *orig);

/* Elements of zl pushed one by one (integers as decimal text); zl is freed. */
quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl);
quicklist *quicklistAppendValuesFromZiplist(quicklist *ql, unsigned char *zl);
/* Takes zl over as the new tail node (stored lists are loaded this way). An
 * empty zl is freed; one whose count a node cannot record is pushed element
 * by element instead. */
quicklist *quicklistAppendZiplist(quicklist *ql, unsigned char *zl);

/* --- Adding --------------------------------------------------------------- */

/* Each returns 1 when a new node was created. */
int quicklistPushHead(quicklist *ql, const void *value, size_t sz);
int quicklistPushTail(quicklist *ql, const void *value, size_t sz);
void quicklistPush(quicklist *ql, const void *value, size_t sz, int where);
void quicklistInsertBefore(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz);
void quicklistInsertAfter(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz);
/* 1 when the element at index existed and was replaced. */
int quicklistReplaceAtIndex(quicklist *ql, long index, const void *data, size_t sz);

/* --- Removing ------------------------------------------------------------- */

void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry);
/* Deletes the element at *p of node; 1 when the node went away with it. */
int quicklistDelIndex(quicklist *ql, quicklistNode *node, unsigned char **p);
int quicklistDelRange(quicklist *ql, const long start, const long count);
/* Strings are handed out through saver (which copies them); integers as is. */
int quicklistPopCustom(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *sval,
                       void *(*saver)(unsigned char *data, unsigned int sz));
/* As quicklistPopCustom with a zmalloc'ed copy of the string. */
int quicklistPop(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *slong);

/* --- Reading -------------------------------------------------------------- */

quicklistIter *quicklistGetIterator(quicklist *ql, int direction);
/* Iterator positioned at idx, or null when idx is out of range. */
quicklistIter *quicklistGetIteratorAtIdx(quicklist *ql, int direction, const long long idx);
int quicklistNext(quicklistIter *iter, quicklistEntry *entry);
void quicklistReleaseIterator(quicklistIter *iter);
/* Finds the element at index (negative from the tail). Its node is left
 * decompressed for use: the caller deletes it or lets an iterator or a
 * compressing operation put it back. */
int quicklistIndex(const quicklist *ql, const long long index, quicklistEntry *entry);
void quicklistRotate(quicklist *ql);
int quicklistCompare(unsigned char *p1, const unsigned char *p2, int p2_len);
unsigned long quicklistCount(const quicklist *ql);
/* Compressed length and bytes of an LZF node (for saving it as it is). */
size_t quicklistGetLzf(const quicklistNode *node, void **data);

/* --- Bookmarks (named node pointers that follow node deletion) ----------- */

int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node);
int quicklistBookmarkDelete(quicklist *ql, const char *name);
quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name);
void quicklistBookmarksClear(quicklist *ql);
