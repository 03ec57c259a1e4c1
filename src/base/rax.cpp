/* Radix tree with compressed single-child chains.
 *
 * Invariants every function below relies on:
 *  - the root node always exists; every other node without children is a key;
 *  - a normal node holds at most 256 data bytes in strictly ascending
 *    unsigned order; a compressed node holds 2..RAX_NODE_MAX_SIZE bytes and
 *    exactly one child;
 *  - a key never ends inside a compressed run: it is stored at the node
 *    reached after its last byte;
 *  - child pointers and the value pointer sit at 8-byte aligned offsets of
 *    the node's block, and the value slot exists only when iskey && !isnull;
 *  - numnodes counts every node including the root, numele every key.
 *
 * Removal finds the nodes it restructures while walking down (see
 * raxWalkTrack), so it needs no parent stack and cannot fail for lack of
 * memory; only iterators keep a stack of parents. */
#include "base/rax.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/rax_malloc.h"
#include "base/serverassert.h"

bool (*raxAllocFailHook)(size_t size) = nullptr;

namespace {
char raxNotFoundMarker;
}
void *const raxNotFound = &raxNotFoundMarker;

namespace {

constexpr size_t RAX_ALIGN = 8;
constexpr size_t RAX_HEADER = sizeof(uint32_t);
constexpr size_t RAX_MAX_CHILDREN = 256;

static_assert(sizeof(raxNode) == RAX_HEADER, "the node header is one 32-bit word");
static_assert(sizeof(raxNode *) <= RAX_ALIGN && sizeof(void *) <= RAX_ALIGN, "pointer slots fit the alignment");

/* ------------------------------------------------------------------------
 * Node layout
 * ---------------------------------------------------------------------- */

inline size_t raxPadding(size_t size) { return (RAX_ALIGN - (RAX_HEADER + size) % RAX_ALIGN) % RAX_ALIGN; }

inline size_t raxChildCount(const raxNode *n) { return n->iscompr ? 1 : n->size; }

inline bool raxHasValue(const raxNode *n) { return n->iskey && !n->isnull; }

inline size_t raxNodeBytes(size_t size, bool compr, bool value) {
    size_t children = compr ? 1 : size;
    return RAX_HEADER + size + raxPadding(size) + children * sizeof(raxNode *) + (value ? sizeof(void *) : 0);
}

inline size_t raxNodeCurrentBytes(const raxNode *n) { return raxNodeBytes(n->size, n->iscompr, raxHasValue(n)); }

inline raxNode **raxChildren(raxNode *n) {
    return reinterpret_cast<raxNode **>(n->data + n->size + raxPadding(n->size));
}

inline void **raxValueSlot(raxNode *n) { return reinterpret_cast<void **>(raxChildren(n) + raxChildCount(n)); }

inline void *raxGetData(raxNode *n) { return raxHasValue(n) ? *raxValueSlot(n) : nullptr; }

/* Makes n a key with the given value. The block must already have room for
 * the value slot when data is not null (see raxReallocForData). */
inline void raxSetData(raxNode *n, void *data) {
    n->iskey = 1;
    if (data) {
        n->isnull = 0;
        *raxValueSlot(n) = data;
    } else {
        n->isnull = 1;
    }
}

/* A node of `size` data bytes with room for its children and, if asked, a
 * value; flags clear, data and pointers left for the caller to fill. */
raxNode *raxAllocNode(size_t size, bool compr, bool value) {
    auto *n = static_cast<raxNode *>(rax_malloc(raxNodeBytes(size, compr, value)));
    if (!n) return nullptr;
    n->iskey = 0;
    n->isnull = 0;
    n->iscompr = compr;
    n->size = static_cast<uint32_t>(size);
    return n;
}

/* Grows n so that raxSetData(n, data) has a slot to write to. May move the
 * node: the caller relinks it. Null when out of memory (n untouched). */
raxNode *raxReallocForData(raxNode *n, void *data) {
    if (!data || raxHasValue(n)) return n;
    return static_cast<raxNode *>(rax_realloc(n, raxNodeCurrentBytes(n) + sizeof(void *)));
}

/* Inserts byte c (absent from n) at its sorted place in the normal node n,
 * with a new empty child. Returns n, possibly moved, and sets *child to the
 * new child and *childlink to the slot pointing to it. Null when out of
 * memory, with n untouched. */
raxNode *raxAddChild(raxNode *n, unsigned char c, raxNode **child, raxNode ***childlink) {
    serverAssert(n->iscompr == 0);
    serverAssert(n->size < RAX_MAX_CHILDREN);
    raxNode *fresh = raxAllocNode(0, false, false);
    if (!fresh) return nullptr;
    bool hasval = raxHasValue(n);
    size_t oldsize = n->size;
    auto *grown = static_cast<raxNode *>(rax_realloc(n, raxNodeBytes(oldsize + 1, false, hasval)));
    if (!grown) {
        rax_free(fresh);
        return nullptr;
    }
    n = grown;

    /* The child array moves when the data grows; copy it out first. */
    raxNode *kids[RAX_MAX_CHILDREN];
    memcpy(kids, raxChildren(n), oldsize * sizeof(raxNode *));
    void *val = raxGetData(n);
    size_t pos = 0;
    while (pos < oldsize && n->data[pos] < c) pos++;
    memmove(n->data + pos + 1, n->data + pos, oldsize - pos);
    n->data[pos] = c;
    n->size = static_cast<uint32_t>(oldsize + 1);
    raxNode **slots = raxChildren(n);
    memcpy(slots, kids, pos * sizeof(raxNode *));
    slots[pos] = fresh;
    memcpy(slots + pos + 1, kids + pos, (oldsize - pos) * sizeof(raxNode *));
    if (hasval) *raxValueSlot(n) = val;

    *child = fresh;
    *childlink = slots + pos;
    return n;
}

/* Turns the childless normal node n into a compressed node holding s[0..len)
 * followed by a new empty child. Same contract as raxAddChild. */
raxNode *raxCompressNode(raxNode *n, const unsigned char *s, size_t len, raxNode **child) {
    serverAssert(n->size == 0 && n->iscompr == 0);
    raxNode *fresh = raxAllocNode(0, false, false);
    if (!fresh) return nullptr;
    bool hasval = raxHasValue(n);
    void *val = raxGetData(n);
    auto *grown = static_cast<raxNode *>(rax_realloc(n, raxNodeBytes(len, true, hasval)));
    if (!grown) {
        rax_free(fresh);
        return nullptr;
    }
    n = grown;
    n->iscompr = 1;
    n->size = static_cast<uint32_t>(len);
    memcpy(n->data, s, len);
    raxChildren(n)[0] = fresh;
    if (hasval) *raxValueSlot(n) = val;
    *child = fresh;
    return n;
}

/* Drops child idx (its subtree already freed) from n. A compressed node
 * becomes an empty normal node that keeps its key and value. Returns n,
 * possibly moved; if shrinking the block fails the larger block is kept. */
raxNode *raxRemoveChild(raxNode *n, size_t idx) {
    bool hasval = raxHasValue(n);
    void *val = raxGetData(n);
    if (n->iscompr) {
        n->iscompr = 0;
        n->size = 0;
    } else {
        size_t oldsize = n->size;
        serverAssert(idx < oldsize);
        raxNode *kids[RAX_MAX_CHILDREN];
        memcpy(kids, raxChildren(n), oldsize * sizeof(raxNode *));
        memmove(n->data + idx, n->data + idx + 1, oldsize - idx - 1);
        n->size = static_cast<uint32_t>(oldsize - 1);
        raxNode **slots = raxChildren(n);
        memcpy(slots, kids, idx * sizeof(raxNode *));
        memcpy(slots + idx, kids + idx + 1, (oldsize - idx - 1) * sizeof(raxNode *));
    }
    if (hasval) *raxValueSlot(n) = val;
    auto *shrunk = static_cast<raxNode *>(rax_realloc(n, raxNodeCurrentBytes(n)));
    return shrunk ? shrunk : n;
}

/* ------------------------------------------------------------------------
 * Walk
 * ---------------------------------------------------------------------- */

/* Length of the common prefix of a[0..n) and b[0..n). Long runs are
 * compared in blocks. */
size_t raxCommonPrefix(const unsigned char *a, const unsigned char *b, size_t n) {
    constexpr size_t block = 64;
    size_t j = 0;
    while (n - j >= block && memcmp(a + j, b + j, block) == 0) j += block;
    while (j < n && a[j] == b[j]) j++;
    return j;
}

/* A node that has one child and is not a key adds nothing but bytes to the
 * path: such nodes are freed with a removed leaf and merged by recompression. */
inline bool raxIsLone(const raxNode *n) { return !n->iskey && raxChildCount(n) == 1; }

/* What removal needs to know about the path, gathered on the way down:
 *  - stay: the deepest node passed that survives when the nodes below it on
 *    the path are freed (the root, a key, or a node with several children),
 *    with the link to it and the index of the child the path takes;
 *  - the recompression start above `stay` and above the stop node: the
 *    highest node reached by going up through lone parents, as a link. */
struct raxWalkTrack {
    raxNode **stayLink;
    size_t stayChild;
    raxNode **stayTopLink;
    raxNode **topLink;
};

/* Follows s[0..len) from the root as far as the tree allows. Returns the
 * bytes consumed; *stopnode is the node the walk stopped at, *plink the slot
 * that points to it and *splitpos, for a compressed stop node, how many of
 * its bytes matched. */
size_t raxLowWalk(rax *rax, const unsigned char *s, size_t len, raxNode **stopnode, raxNode ***plink,
                  size_t *splitpos, raxWalkTrack *t) {
    raxNode *h = rax->head;
    raxNode **parentlink = &rax->head;
    size_t i = 0, j = 0;
    if (t) {
        t->stayLink = t->topLink = t->stayTopLink = &rax->head;
        t->stayChild = 0;
    }
    while (h->size && i < len) {
        size_t idx = 0;
        if (h->iscompr) {
            j = raxCommonPrefix(h->data, s + i, len - i < h->size ? len - i : h->size);
            i += j;
            if (j != h->size) break;
        } else {
            auto *p = static_cast<const unsigned char *>(memchr(h->data, s[i], h->size));
            if (!p) {
                j = 0;
                break;
            }
            idx = static_cast<size_t>(p - h->data);
            i++;
        }
        raxNode **slot = raxChildren(h) + idx;
        if (t) {
            bool lone = raxIsLone(h);
            if (h == rax->head || !lone) {
                t->stayLink = parentlink;
                t->stayChild = idx;
                t->stayTopLink = t->topLink;
            }
            if (!lone) t->topLink = slot;
        }
        parentlink = slot;
        h = *slot;
        j = 0;
    }
    *stopnode = h;
    *plink = parentlink;
    *splitpos = j;
    return i;
}

/* ------------------------------------------------------------------------
 * Insertion
 * ---------------------------------------------------------------------- */

/* The walk stopped inside the compressed node h at run byte j, which differs
 * from the next key byte. Replaces h by [trimmed] -> split -> [postfix] and
 * returns the split node (a normal node holding the run's byte j), setting
 * *link to the slot pointing to it. Null when out of memory, tree unchanged. */
raxNode *raxSplitForMismatch(rax *rax, raxNode *h, raxNode ***link, size_t j) {
    raxNode **parentlink = *link;
    size_t postfixlen = h->size - j - 1;
    bool hasval = raxHasValue(h);
    raxNode *split = raxAllocNode(1, false, j == 0 && hasval);
    raxNode *trimmed = j ? raxAllocNode(j, j > 1, hasval) : nullptr;
    raxNode *postfix = postfixlen ? raxAllocNode(postfixlen, postfixlen > 1, false) : nullptr;
    if (!split || (j && !trimmed) || (postfixlen && !postfix)) {
        rax_free(split);
        rax_free(trimmed);
        rax_free(postfix);
        return nullptr;
    }

    raxNode *next = raxChildren(h)[0];
    void *val = raxGetData(h);
    split->data[0] = h->data[j];
    if (j == 0) {
        if (h->iskey) raxSetData(split, val);
        *parentlink = split;
    } else {
        memcpy(trimmed->data, h->data, j);
        if (h->iskey) raxSetData(trimmed, val);
        raxChildren(trimmed)[0] = split;
        *parentlink = trimmed;
        parentlink = raxChildren(trimmed);
        rax->numnodes++;
    }
    if (postfix) {
        memcpy(postfix->data, h->data + j + 1, postfixlen);
        raxChildren(postfix)[0] = next;
        raxChildren(split)[0] = postfix;
        rax->numnodes++;
    } else {
        raxChildren(split)[0] = next;
    }
    rax_free(h);
    *link = parentlink;
    return split;
}

/* The key ends after byte j-1 of the compressed node h (0 < j < size):
 * splits the run so that the key ends at a node boundary and stores it. */
int raxSplitForKeyEnd(rax *rax, raxNode *h, raxNode **parentlink, size_t j, void *data) {
    size_t postfixlen = h->size - j;
    raxNode *trimmed = raxAllocNode(j, j > 1, raxHasValue(h));
    raxNode *postfix = raxAllocNode(postfixlen, postfixlen > 1, data != nullptr);
    if (!trimmed || !postfix) {
        rax_free(trimmed);
        rax_free(postfix);
        errno = ENOMEM;
        return 0;
    }
    memcpy(postfix->data, h->data + j, postfixlen);
    raxChildren(postfix)[0] = raxChildren(h)[0];
    raxSetData(postfix, data);
    memcpy(trimmed->data, h->data, j);
    if (h->iskey) raxSetData(trimmed, raxGetData(h));
    raxChildren(trimmed)[0] = postfix;
    *parentlink = trimmed;
    rax_free(h);
    rax->numnodes++;
    rax->numele++;
    return 1;
}

int raxGenericInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old, bool overwrite) {
    raxNode *h, **parentlink;
    size_t j;
    size_t i = raxLowWalk(rax, s, len, &h, &parentlink, &j, nullptr);

    /* The key's node exists already. */
    if (i == len && (!h->iscompr || j == 0)) {
        if (h->iskey) {
            void *current = raxGetData(h);
            if (overwrite) {
                raxNode *n = raxReallocForData(h, data);
                if (!n) {
                    errno = ENOMEM;
                    return 0;
                }
                *parentlink = n;
                raxSetData(n, data);
            }
            if (old) *old = current;
            errno = 0;
            return 0;
        }
        raxNode *n = raxReallocForData(h, data);
        if (!n) {
            errno = ENOMEM;
            return 0;
        }
        *parentlink = n;
        raxSetData(n, data);
        rax->numele++;
        return 1;
    }

    if (h->iscompr) {
        if (i == len) return raxSplitForKeyEnd(rax, h, parentlink, j, data);
        h = raxSplitForMismatch(rax, h, &parentlink, j);
        if (!h) {
            errno = ENOMEM;
            return 0;
        }
    }

    /* Append the rest of the key below h. */
    while (i < len) {
        raxNode *child;
        if (h->size == 0 && len - i > 1) {
            size_t run = len - i < RAX_NODE_MAX_SIZE ? len - i : RAX_NODE_MAX_SIZE;
            raxNode *n = raxCompressNode(h, s + i, run, &child);
            if (!n) goto oom;
            h = n;
            *parentlink = h;
            parentlink = raxChildren(h);
            i += run;
        } else {
            raxNode **childlink;
            raxNode *n = raxAddChild(h, s[i], &child, &childlink);
            if (!n) goto oom;
            h = n;
            *parentlink = h;
            parentlink = childlink;
            i++;
        }
        rax->numnodes++;
        h = child;
    }
    {
        raxNode *n = raxReallocForData(h, data);
        if (!n) goto oom;
        h = n;
        *parentlink = h;
    }
    raxSetData(h, data);
    rax->numele++;
    return 1;

oom:
    /* h ends the path built so far (s[0..i)). Registering it as a key and
     * removing that key frees whatever was added and recompresses what was
     * split. A node that already is a key was not added by us: leave it. */
    if (!h->iskey) {
        h->iskey = 1;
        h->isnull = 1;
        rax->numele++;
        serverAssert(raxRemove(rax,s,i,NULL) != 0);
    }
    errno = ENOMEM;
    return 0;
}

/* ------------------------------------------------------------------------
 * Removal
 * ---------------------------------------------------------------------- */

/* Merges the chain of lone nodes starting at *startlink into one compressed
 * node. Failing to allocate it only costs memory. */
void raxRecompress(rax *rax, raxNode **startlink) {
    raxNode *start = *startlink;
    raxNode *cur = start;
    size_t total = 0, count = 0;
    while (raxIsLone(cur) && total + cur->size <= RAX_NODE_MAX_SIZE) {
        total += cur->size;
        count++;
        cur = raxChildren(cur)[0];
    }
    if (count < 2) return;
    raxNode *merged = raxAllocNode(total, true, false);
    if (!merged) return;
    unsigned char *p = merged->data;
    raxNode *n = start;
    while (n != cur) {
        memcpy(p, n->data, n->size);
        p += n->size;
        raxNode *next = raxChildren(n)[0];
        rax_free(n);
        n = next;
    }
    raxChildren(merged)[0] = cur;
    *startlink = merged;
    rax->numnodes -= count - 1;
}

void raxRecursiveFree(rax *rax, raxNode *n, void (*free_callback)(void *)) {
    size_t k = raxChildCount(n);
    raxNode **children = raxChildren(n);
    for (size_t c = 0; c < k; c++) raxRecursiveFree(rax, children[c], free_callback);
    if (free_callback && raxHasValue(n)) free_callback(raxGetData(n));
    rax_free(n);
    rax->numnodes--;
}

/* ------------------------------------------------------------------------
 * Iterator internals
 * ---------------------------------------------------------------------- */

void raxStackInit(raxStack *ts) {
    ts->stack = ts->static_items;
    ts->items = 0;
    ts->maxitems = RAX_STACK_STATIC_ITEMS;
    ts->oom = 0;
}

int raxStackPush(raxStack *ts, void *ptr) {
    if (ts->items == ts->maxitems) {
        size_t newmax = ts->maxitems * 2;
        void **grown;
        if (ts->stack == ts->static_items) {
            grown = static_cast<void **>(rax_malloc(newmax * sizeof(void *)));
            if (grown) memcpy(grown, ts->static_items, ts->items * sizeof(void *));
        } else {
            grown = static_cast<void **>(rax_realloc(ts->stack, newmax * sizeof(void *)));
        }
        if (!grown) {
            ts->oom = 1;
            errno = ENOMEM;
            return 0;
        }
        ts->stack = grown;
        ts->maxitems = newmax;
    }
    ts->stack[ts->items++] = ptr;
    return 1;
}

void raxStackFree(raxStack *ts) {
    if (ts->stack != ts->static_items) rax_free(ts->stack);
    raxStackInit(ts);
}

int raxIteratorAddChars(raxIterator *it, const unsigned char *s, size_t len) {
    if (len > it->key_max - it->key_len) {
        size_t newmax = (it->key_len + len) * 2;
        unsigned char *grown;
        if (it->key == it->key_static_string) {
            grown = static_cast<unsigned char *>(rax_malloc(newmax));
            if (grown) memcpy(grown, it->key, it->key_len);
        } else {
            grown = static_cast<unsigned char *>(rax_realloc(it->key, newmax));
        }
        if (!grown) {
            errno = ENOMEM;
            return 0;
        }
        it->key = grown;
        it->key_max = newmax;
    }
    memcpy(it->key + it->key_len, s, len);
    it->key_len += len;
    return 1;
}

/* Moves to child idx of the current node (the only child of a compressed
 * node), appending the edge's bytes to the key. 0 when out of memory, with
 * the iterator where it was. */
int raxIterDescend(raxIterator *it, size_t idx) {
    raxNode *h = it->node;
    if (h->iscompr) idx = 0;
    if (!raxStackPush(&it->stack, h)) return 0;
    int ok = h->iscompr ? raxIteratorAddChars(it, h->data, h->size) : raxIteratorAddChars(it, h->data + idx, 1);
    if (!ok) {
        it->stack.items--;
        return 0;
    }
    raxNode **link = raxChildren(h) + idx;
    if (it->node_cb) it->node_cb(link);
    it->node = *link;
    return 1;
}

/* Moves to the parent and returns the last byte of the edge left, which for
 * a normal parent is the data byte of the child we came from. */
unsigned char raxIterAscend(raxIterator *it) {
    auto *parent = static_cast<raxNode *>(it->stack.stack[--it->stack.items]);
    unsigned char edge = it->key[it->key_len - 1];
    it->key_len -= parent->iscompr ? parent->size : 1;
    it->node = parent;
    return edge;
}

inline void raxIterFound(raxIterator *it) { it->data = raxGetData(it->node); }

inline void raxIterEnd(raxIterator *it) { it->flags |= RAX_ITER_EOF; }

/* Moves to the next key in order, not entering the current node's subtree
 * when skipsubtree is set. Marks the end when there is none. 0 when out of
 * memory. */
int raxIterNextStep(raxIterator *it, bool skipsubtree) {
    for (;;) {
        if (!skipsubtree && raxChildCount(it->node) > 0) {
            if (!raxIterDescend(it, 0)) return 0;
        } else {
            /* Climb until an ancestor has a child after the branch we left. */
            for (;;) {
                if (it->stack.items == 0) {
                    raxIterEnd(it);
                    return 1;
                }
                unsigned char edge = raxIterAscend(it);
                raxNode *p = it->node;
                if (p->iscompr) continue;
                size_t k = 0;
                while (k < p->size && p->data[k] <= edge) k++;
                if (k < p->size) {
                    if (!raxIterDescend(it, k)) return 0;
                    break;
                }
            }
        }
        skipsubtree = false;
        if (it->node->iskey) {
            raxIterFound(it);
            return 1;
        }
    }
}

/* Moves to the greatest key of the current node's subtree (itself included). */
int raxIterSeekLast(raxIterator *it) {
    while (raxChildCount(it->node) > 0)
        if (!raxIterDescend(it, it->node->size - 1)) return 0;
    serverAssert(it->node->iskey);
    raxIterFound(it);
    return 1;
}

/* Moves to the previous key in order: the greatest key before the current
 * node, which is outside its subtree. */
int raxIterPrevStep(raxIterator *it) {
    for (;;) {
        if (it->stack.items == 0) {
            raxIterEnd(it);
            return 1;
        }
        unsigned char edge = raxIterAscend(it);
        raxNode *p = it->node;
        if (!p->iscompr) {
            size_t k = p->size;
            while (k > 0 && p->data[k - 1] >= edge) k--;
            if (k > 0) {
                if (!raxIterDescend(it, k - 1)) return 0;
                return raxIterSeekLast(it);
            }
        }
        if (p->iskey) {
            raxIterFound(it);
            return 1;
        }
    }
}

/* The first key at or below the current node. */
int raxIterFirstHere(raxIterator *it) {
    if (it->node->iskey) {
        raxIterFound(it);
        return 1;
    }
    return raxIterNextStep(it, false);
}

/* The current node's own key if any, else the previous key. */
int raxIterHereOrBefore(raxIterator *it) {
    if (it->node->iskey) {
        raxIterFound(it);
        return 1;
    }
    return raxIterPrevStep(it);
}

/* Positions the iterator for a seek relative to s[0..len): walks down like
 * a lookup, rebuilding the key, then moves to the neighbour in the asked
 * direction when the key itself is absent or excluded. */
int raxIterSeekKey(raxIterator *it, const unsigned char *s, size_t len, bool eq, bool lt, bool gt) {
    size_t i = 0;
    for (;;) {
        raxNode *h = it->node;
        if (i == len) {
            /* Every key below h extends s. */
            if (h->iskey && eq) {
                raxIterFound(it);
                return 1;
            }
            if (gt) return raxIterNextStep(it, false);
            if (lt) return raxIterPrevStep(it);
            raxIterEnd(it);
            return 1;
        }
        if (h->iscompr) {
            size_t j = raxCommonPrefix(h->data, s + i, len - i < h->size ? len - i : h->size);
            if (j == h->size) {
                if (!raxIterDescend(it, 0)) return 0;
                i += j;
                continue;
            }
            if (!gt && !lt) {
                raxIterEnd(it);
                return 1;
            }
            /* h's own key is a proper prefix of s; its subtree lies wholly
             * after s or wholly before it. */
            bool subtreeAfter = i + j == len || s[i + j] < h->data[j];
            if (subtreeAfter) return gt ? raxIterNextStep(it, false) : raxIterHereOrBefore(it);
            return gt ? raxIterNextStep(it, true) : raxIterSeekLast(it);
        }
        unsigned char c = s[i];
        size_t k = 0;
        while (k < h->size && h->data[k] < c) k++;
        if (k < h->size && h->data[k] == c) {
            if (!raxIterDescend(it, k)) return 0;
            i++;
            continue;
        }
        if (!gt && !lt) {
            raxIterEnd(it);
            return 1;
        }
        /* Children before k lie before s, the others after it. */
        if (gt) {
            if (k < h->size) return raxIterDescend(it, k) && raxIterFirstHere(it);
            return raxIterNextStep(it, true);
        }
        if (k > 0) return raxIterDescend(it, k - 1) && raxIterSeekLast(it);
        return raxIterHereOrBefore(it);
    }
}

int raxIterStep(raxIterator *it, bool forward) {
    if (it->flags & RAX_ITER_EOF) {
        errno = 0;
        return 0;
    }
    if (it->flags & RAX_ITER_JUST_SEEKED) {
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        return 1;
    }
    if (!(forward ? raxIterNextStep(it, false) : raxIterPrevStep(it))) {
        raxIterEnd(it);
        errno = ENOMEM;
        return 0;
    }
    if (it->flags & RAX_ITER_EOF) {
        errno = 0;
        return 0;
    }
    return 1;
}

}  // namespace

/* ------------------------------------------------------------------------
 * Public API
 * ---------------------------------------------------------------------- */

rax *raxNew(void) {
    auto *t = static_cast<rax *>(rax_malloc(sizeof(rax)));
    if (!t) return nullptr;
    t->head = raxAllocNode(0, false, false);
    if (!t->head) {
        rax_free(t);
        return nullptr;
    }
    t->numele = 0;
    t->numnodes = 1;
    return t;
}

int raxInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, true);
}

int raxTryInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, false);
}

void *raxFind(rax *rax, const unsigned char *s, size_t len) {
    raxNode *h, **link;
    size_t j;
    size_t i = raxLowWalk(rax, s, len, &h, &link, &j, nullptr);
    if (i != len || (h->iscompr && j != 0) || !h->iskey) return raxNotFound;
    return raxGetData(h);
}

int raxRemove(rax *rax, const unsigned char *s, size_t len, void **old) {
    raxNode *h, **link;
    size_t j;
    raxWalkTrack t;
    size_t i = raxLowWalk(rax, s, len, &h, &link, &j, &t);
    if (i != len || (h->iscompr && j != 0) || !h->iskey) return 0;
    if (old) *old = raxGetData(h);
    h->iskey = 0;
    h->isnull = 0;
    rax->numele--;

    raxNode **compressFrom = nullptr;
    if (h->size == 0 && h != rax->head) {
        /* Free the leaf and the lone nodes above it, then unlink them. */
        raxNode *stay = *t.stayLink;
        raxNode *n = raxChildren(stay)[stay->iscompr ? 0 : t.stayChild];
        for (;;) {
            raxNode *next = n == h ? nullptr : raxChildren(n)[0];
            rax_free(n);
            rax->numnodes--;
            if (!next) break;
            n = next;
        }
        stay = raxRemoveChild(stay, t.stayChild);
        *t.stayLink = stay;
        if (!stay->iskey && !stay->iscompr && stay->size == 1) compressFrom = t.stayTopLink;
    } else if (!h->iscompr && h->size == 1) {
        compressFrom = t.topLink;
    }
    if (compressFrom) raxRecompress(rax, compressFrom);
    return 1;
}

void raxFreeWithCallback(rax *rax, void (*free_callback)(void *)) {
    raxRecursiveFree(rax, rax->head, free_callback);
    serverAssert(rax->numnodes == 0);
    rax_free(rax);
}

void raxFree(rax *rax) { raxFreeWithCallback(rax, nullptr); }

uint64_t raxSize(rax *rax) { return rax->numele; }

void raxStart(raxIterator *it, rax *rt) {
    it->flags = RAX_ITER_EOF;
    it->rt = rt;
    it->key_len = 0;
    it->key = it->key_static_string;
    it->key_max = RAX_ITER_STATIC_LEN;
    it->data = nullptr;
    it->node = nullptr;
    it->node_cb = nullptr;
    raxStackInit(&it->stack);
}

int raxSeek(raxIterator *it, const char *op, const unsigned char *ele, size_t len) {
    bool eq = false, lt = false, gt = false, first = false, last = false;
    if (!strcmp(op, "="))
        eq = true;
    else if (!strcmp(op, ">"))
        gt = true;
    else if (!strcmp(op, ">="))
        gt = eq = true;
    else if (!strcmp(op, "<"))
        lt = true;
    else if (!strcmp(op, "<="))
        lt = eq = true;
    else if (!strcmp(op, "^"))
        first = true;
    else if (!strcmp(op, "$"))
        last = true;
    else {
        errno = 0;
        return 0;
    }

    it->flags = RAX_ITER_JUST_SEEKED;
    it->stack.items = 0;
    it->stack.oom = 0;
    it->key_len = 0;
    it->data = nullptr;
    if (it->node_cb) it->node_cb(&it->rt->head);
    it->node = it->rt->head;
    if (it->rt->numele == 0) {
        raxIterEnd(it);
        return 1;
    }

    int ok;
    if (last) {
        ok = raxIterSeekLast(it);
    } else if (first) {
        ok = raxIterSeekKey(it, nullptr, 0, true, false, true);
    } else {
        ok = raxIterSeekKey(it, ele, len, eq, lt, gt);
    }
    if (!ok) {
        raxIterEnd(it);
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int raxNext(raxIterator *it) { return raxIterStep(it, true); }

int raxPrev(raxIterator *it) { return raxIterStep(it, false); }

int raxRandomWalk(raxIterator *it, size_t steps) {
    rax *t = it->rt;
    if (t->numele == 0) {
        raxIterEnd(it);
        return 0;
    }
    if (steps == 0) {
        size_t fle = 1 + static_cast<size_t>(floor(log(static_cast<double>(t->numele))));
        fle *= 2;
        steps = 1 + static_cast<size_t>(rand()) % fle;
    }
    if (!it->node) {
        it->node = t->head;
        it->stack.items = 0;
        it->key_len = 0;
    }

    while (steps > 0 || !it->node->iskey) {
        size_t nc = raxChildCount(it->node);
        size_t choices = nc + (it->stack.items ? 1 : 0); /* the root has no way up */
        if (choices == 0) break;                          /* a lone root key */
        size_t r = static_cast<size_t>(rand()) % choices;
        if (r == nc) {
            raxIterAscend(it);
        } else if (!raxIterDescend(it, r)) {
            errno = ENOMEM;
            return 0;
        }
        if (it->node->iskey && steps > 0) steps--;
    }
    it->flags &= ~RAX_ITER_EOF;
    raxIterFound(it);
    return 1;
}

int raxCompare(raxIterator *iter, const char *op, const unsigned char *key, size_t key_len) {
    bool eq = false, lt = false, gt = false;
    if (!strcmp(op, "=="))
        eq = true;
    else if (!strcmp(op, ">"))
        gt = true;
    else if (!strcmp(op, ">="))
        gt = eq = true;
    else if (!strcmp(op, "<"))
        lt = true;
    else if (!strcmp(op, "<="))
        lt = eq = true;
    else
        return 0;

    size_t minlen = iter->key_len < key_len ? iter->key_len : key_len;
    int cmp = minlen ? memcmp(iter->key, key, minlen) : 0;
    if (cmp == 0) cmp = (iter->key_len > key_len) - (iter->key_len < key_len);
    if (cmp == 0) return eq;
    return cmp < 0 ? lt : gt;
}

int raxEOF(raxIterator *it) { return (it->flags & RAX_ITER_EOF) != 0; }

void raxStop(raxIterator *it) {
    if (it->key != it->key_static_string) rax_free(it->key);
    it->key = it->key_static_string;
    it->key_max = RAX_ITER_STATIC_LEN;
    it->key_len = 0;
    raxStackFree(&it->stack);
}
