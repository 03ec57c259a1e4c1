/* rax: an ordered map from binary keys to pointer values, built as a radix
 * tree whose single-child chains are compressed into one node.
 *
 * Keys are any bytes of any length (the empty key included) and are kept in
 * unsigned lexicographic order, so the tree supports ordered iteration and
 * range seeks; keys with common beginnings share nodes. Lookup, insertion and
 * deletion cost time proportional to the key length only.
 *
 * A stored value may be null, so lookups report absence with the unique
 * sentinel `raxNotFound`. Running out of memory is never fatal here:
 * insertion and seeking return 0 with errno set to ENOMEM and leave the set
 * of keys unchanged; removal never fails for lack of memory.
 *
 * Iterators are owned by the caller (usually on the stack) and are not
 * copyable. Modifying the tree invalidates the position of every iterator on
 * it: seek again before the next step. */
#pragma once

#include <cstddef>
#include <cstdint>

/* A node is one allocation:
 *   [32-bit header][size data bytes][padding to 8][child pointers][value]
 * A normal node has `size` children, child i following data byte i, with the
 * bytes in ascending unsigned order. A compressed node holds a run of `size`
 * bytes (2 .. RAX_NODE_MAX_SIZE) that must be matched in full and has exactly
 * one child. The value pointer is present only when iskey && !isnull.
 * `iskey` means that the key spelled by the path from the root to this node
 * (not including this node's own bytes) is stored here. */
struct raxNode {
    uint32_t iskey : 1;
    uint32_t isnull : 1;
    uint32_t iscompr : 1;
    uint32_t size : 29;
    unsigned char data[];
};

#define RAX_NODE_MAX_SIZE ((1u << 29) - 1)

struct rax {
    raxNode *head;
    uint64_t numele;
    uint64_t numnodes;
};

/* Stack of parent nodes used by iterators; inline up to
 * RAX_STACK_STATIC_ITEMS entries, then on the heap. */
#define RAX_STACK_STATIC_ITEMS 32
struct raxStack {
    void **stack;
    size_t items, maxitems;
    void *static_items[RAX_STACK_STATIC_ITEMS];
    int oom; /* set when the stack could not grow */
};

/* Told every child link an iterator descends through (the root link
 * included); it may replace the node and store the new pointer in *noderef,
 * e.g. to move nodes during defragmentation. Returns 1 if it did. */
using raxNodeCallback = int (*)(raxNode **noderef);

#define RAX_ITER_STATIC_LEN 128
#define RAX_ITER_JUST_SEEKED (1 << 0) /* next step returns the sought element */
#define RAX_ITER_EOF (1 << 1)         /* no more elements */

struct raxIterator {
    int flags;
    rax *rt;
    unsigned char *key; /* current key, not NUL-terminated */
    void *data;         /* value of the current key */
    size_t key_len;
    size_t key_max;
    unsigned char key_static_string[RAX_ITER_STATIC_LEN];
    raxNode *node; /* current node (iterator internals) */
    raxStack stack;
    raxNodeCallback node_cb; /* optional, null by default */
};

/* Returned by raxFind for a missing key. */
extern void *const raxNotFound;

rax *raxNew(void);
/* 1 if the key was added. 0 if it existed (the value is replaced, the old
 * one stored in *old, errno 0) or if memory ran out (errno ENOMEM). */
int raxInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old);
/* Like raxInsert, but an existing key keeps its value (reported in *old). */
int raxTryInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old);
/* 1 and the old value in *old if the key was removed, 0 if it was absent. */
int raxRemove(rax *rax, const unsigned char *s, size_t len, void **old);
void *raxFind(rax *rax, const unsigned char *s, size_t len);
void raxFree(rax *rax);
/* Calls free_callback on every non-null value, children before parents. */
void raxFreeWithCallback(rax *rax, void (*free_callback)(void *));
uint64_t raxSize(rax *rax);

/* Until the first seek the iterator reports the end. */
void raxStart(raxIterator *it, rax *rt);
/* op is one of "^" (first), "$" (last), "=", ">", ">=", "<", "<=". Returns 1
 * on success (also when nothing matches: the iterator is then at its end),
 * 0 for an unknown operator (errno 0) or out of memory (errno ENOMEM). */
int raxSeek(raxIterator *it, const char *op, const unsigned char *ele, size_t len);
/* 1 with key/key_len/data set to the next (previous) element; 0 at the end
 * (errno 0) or when memory ran out (errno ENOMEM). */
int raxNext(raxIterator *it);
int raxPrev(raxIterator *it);
/* Moves a seeked iterator to a random element, `steps` key nodes away along
 * a random walk (0 picks a count from the tree size). 0 if the tree is empty
 * or memory ran out. */
int raxRandomWalk(raxIterator *it, size_t steps);
/* Compares the current key with key using "==", ">", ">=", "<" or "<=";
 * any other operator gives 0. */
int raxCompare(raxIterator *iter, const char *op, const unsigned char *key, size_t key_len);
int raxEOF(raxIterator *it);
/* Releases the iterator's heap buffers. */
void raxStop(raxIterator *it);
