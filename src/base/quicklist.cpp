/* quicklist: see quicklist.h for the contract.
 *
 * Invariants relied upon here:
 *   - head/tail are null exactly when len is 0; every node holds >= 1 element
 *     and node->count == ziplistLen(node->zl), node->sz == its blob length;
 *   - with compression on (and at least 2 x depth nodes), the `compress`
 *     nodes at each end are raw; only nodes between the zones are LZF;
 *   - a node flagged `recompress` was LZF and is raw only for the operation
 *     using it.
 * Compression and decompression failures are not errors: a node that does
 * not shrink enough (or cannot be inflated) simply stays as it is. */
#include "base/quicklist.h"

#include <lzf.h>

#include <cstring>

#include "base/serverassert.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"

namespace {

/* Ziplist byte limits of the negative fill classes -1 .. -5. */
constexpr size_t optimization_level[] = {4096, 8192, 16384, 32768, 65536};

/* Count-limited nodes still stop growing here: a ziplist insert moves every
 * byte after the position, so big nodes make every insert slow. */
constexpr size_t SIZE_SAFETY_LIMIT = 8192;

/* LZF gains nothing on tiny blocks, and a node must pay for its header. */
constexpr size_t MIN_COMPRESS_BYTES = 48;
constexpr size_t MIN_COMPRESS_IMPROVE = 8;

constexpr int FILL_MAX = (1 << (QL_FILL_BITS - 1)) - 1;
constexpr int COMPRESS_MAX = (1 << QL_COMP_BITS) - 1;
constexpr unsigned int QL_MAX_BM = (1 << QL_BM_BITS) - 1;

/* Header and end byte of a ziplist: counted once when two are merged. */
constexpr size_t ZIPLIST_EMPTY_BYTES = 11;

inline void initEntry(quicklistEntry *e) {
    e->quicklist = nullptr;
    e->node = nullptr;
    e->zi = nullptr;
    e->value = nullptr;
    e->longval = -123456789;
    e->sz = 0;
    e->offset = 123456789;
}

quicklistNode *quicklistCreateNode(void) {
    quicklistNode *node = static_cast<quicklistNode *>(zmalloc(sizeof(*node)));
    node->prev = node->next = nullptr;
    node->zl = nullptr;
    node->sz = 0;
    node->count = 0;
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
    node->container = QUICKLIST_NODE_CONTAINER_ZIPLIST;
    node->recompress = 0;
    node->attempted_compress = 0;
    node->extra = 0;
    return node;
}

inline void quicklistNodeUpdateSz(quicklistNode *node) {
    node->sz = static_cast<unsigned int>(ziplistBlobLen(node->zl));
}

inline const unsigned char *bytesOf(const void *p) { return static_cast<const unsigned char *>(p); }

/* --- Compression ------------------------------------------------------------ */

/* 1 when the node is now LZF; 0 when it stays raw. */
int __quicklistCompressNode(quicklistNode *node) {
    if (node->sz < MIN_COMPRESS_BYTES) return 0;

    quicklistLZF *lzf = static_cast<quicklistLZF *>(zmalloc(sizeof(*lzf) + node->sz));
    /* An output buffer of the input's size makes LZF give up (0) as soon as
     * the data does not shrink. */
    lzf->sz = lzf_compress(node->zl, node->sz, lzf->compressed, node->sz);
    if (lzf->sz == 0 || lzf->sz + MIN_COMPRESS_IMPROVE >= node->sz) {
        zfree(lzf);
        return 0;
    }
    lzf = static_cast<quicklistLZF *>(zrealloc(lzf, sizeof(*lzf) + lzf->sz));
    zfree(node->zl);
    node->zl = reinterpret_cast<unsigned char *>(lzf);
    node->encoding = QUICKLIST_NODE_ENCODING_LZF;
    node->recompress = 0;
    return 1;
}

/* 1 when the node is now raw. */
int __quicklistDecompressNode(quicklistNode *node) {
    void *decompressed = zmalloc(node->sz);
    quicklistLZF *lzf = reinterpret_cast<quicklistLZF *>(node->zl);
    if (lzf_decompress(lzf->compressed, lzf->sz, decompressed, node->sz) == 0) {
        zfree(decompressed);
        return 0;
    }
    zfree(lzf);
    node->zl = static_cast<unsigned char *>(decompressed);
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
    return 1;
}

inline void quicklistCompressNode(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_RAW) __quicklistCompressNode(node);
}

inline void quicklistDecompressNode(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_LZF) __quicklistDecompressNode(node);
}

/* Raw for the current operation; compressed again when it is done. */
inline void quicklistDecompressNodeForUse(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_LZF && __quicklistDecompressNode(node))
        node->recompress = 1;
}

inline void quicklistRecompressOnly(quicklistNode *node) {
    if (node->recompress) quicklistCompressNode(node);
}

/* Re-establishes the compression zones after `node` (possibly null) was
 * linked, changed or removed: the `compress` nodes at each end are made raw,
 * and `node` and the first node past each zone are compressed. */
void __quicklistCompress(const quicklist *ql, quicklistNode *node) {
    if (ql->compress == 0 || ql->len < static_cast<unsigned long>(ql->compress) * 2) return;

    quicklistNode *forward = ql->head;
    quicklistNode *reverse = ql->tail;
    unsigned int depth = 0;
    bool in_depth = false;
    while (depth++ < ql->compress) {
        quicklistDecompressNode(forward);
        quicklistDecompressNode(reverse);
        /* A node that drifted into a zone while in use must not be packed
         * again behind our back. */
        forward->recompress = 0;
        reverse->recompress = 0;
        if (forward == node || reverse == node) in_depth = true;
        /* The zones meet: no node lies between them. */
        if (forward == reverse || forward->next == reverse) return;
        forward = forward->next;
        reverse = reverse->prev;
    }
    if (!in_depth) quicklistCompressNode(node);
    quicklistCompressNode(forward);
    quicklistCompressNode(reverse);
}

/* A node used temporarily only needs packing again; anything else may have
 * moved the zones. */
inline void quicklistCompress(const quicklist *ql, quicklistNode *node) {
    if (node->recompress)
        quicklistCompressNode(node);
    else
        __quicklistCompress(ql, node);
}

/* --- Fill rules ------------------------------------------------------------- */

inline bool sizeMeetsOptimizationRequirement(size_t sz, int fill) {
    if (fill >= 0) return false;
    size_t offset = static_cast<size_t>(-fill) - 1;
    if (offset < sizeof(optimization_level) / sizeof(*optimization_level)) return sz <= optimization_level[offset];
    return false;
}

inline bool sizeMeetsSafetyLimit(size_t sz) { return sz <= SIZE_SAFETY_LIMIT; }

/* Whether node may take one more value of sz bytes. The estimate assumes a
 * string entry even if the value would be stored as a smaller integer. */
bool _quicklistNodeAllowInsert(const quicklistNode *node, const int fill, const size_t sz) {
    if (node == nullptr) return false;
    size_t ziplist_overhead = sz < 254 ? 1 : 5;
    if (sz < 64)
        ziplist_overhead += 1;
    else if (sz < 16384)
        ziplist_overhead += 2;
    else
        ziplist_overhead += 5;
    size_t new_sz = static_cast<size_t>(node->sz) + sz + ziplist_overhead;
    if (sizeMeetsOptimizationRequirement(new_sz, fill)) return true;
    if (!sizeMeetsSafetyLimit(new_sz)) return false;
    return static_cast<int>(node->count) < fill;
}

bool _quicklistNodeAllowMerge(const quicklistNode *a, const quicklistNode *b, const int fill) {
    if (!a || !b) return false;
    size_t merge_sz = static_cast<size_t>(a->sz) + b->sz - ZIPLIST_EMPTY_BYTES;
    if (sizeMeetsOptimizationRequirement(merge_sz, fill)) return true;
    if (!sizeMeetsSafetyLimit(merge_sz)) return false;
    return static_cast<int>(a->count + b->count) <= fill;
}

/* --- Linking ---------------------------------------------------------------- */

void __quicklistInsertNode(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node, bool after) {
    if (after) {
        new_node->prev = old_node;
        if (old_node) {
            new_node->next = old_node->next;
            if (old_node->next) old_node->next->prev = new_node;
            old_node->next = new_node;
        }
        if (ql->tail == old_node) ql->tail = new_node;
    } else {
        new_node->next = old_node;
        if (old_node) {
            new_node->prev = old_node->prev;
            if (old_node->prev) old_node->prev->next = new_node;
            old_node->prev = new_node;
        }
        if (ql->head == old_node) ql->head = new_node;
    }
    if (ql->len == 0) ql->head = ql->tail = new_node;
    ql->len++;
    if (old_node) quicklistCompress(ql, old_node);
}

inline void _quicklistInsertNodeBefore(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node) {
    __quicklistInsertNode(ql, old_node, new_node, false);
}

inline void _quicklistInsertNodeAfter(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node) {
    __quicklistInsertNode(ql, old_node, new_node, true);
}

/* Unlinks and frees node; bookmarks on it move to its successor. */
void __quicklistDelNode(quicklist *ql, quicklistNode *node) {
    for (unsigned int i = 0; i < ql->bookmark_count;) {
        quicklistBookmark *bm = &ql->bookmarks[i];
        if (bm->node != node) {
            i++;
            continue;
        }
        bm->node = node->next;
        if (bm->node) {
            i++;
            continue;
        }
        zfree(bm->name);
        memmove(bm, bm + 1, (ql->bookmark_count - i - 1) * sizeof(*bm));
        ql->bookmark_count--;
    }

    if (node->next) node->next->prev = node->prev;
    if (node->prev) node->prev->next = node->next;
    if (node == ql->tail) ql->tail = node->prev;
    if (node == ql->head) ql->head = node->next;

    ql->len--;
    ql->count -= node->count;

    /* Nodes may have entered the end zones. */
    __quicklistCompress(ql, nullptr);

    zfree(node->zl);
    zfree(node);
}

quicklistNode *nodeWithValue(const void *value, size_t sz) {
    quicklistNode *node = quicklistCreateNode();
    node->zl = ziplistPush(ziplistNew(), bytesOf(value), static_cast<unsigned int>(sz), ZIPLIST_HEAD);
    quicklistNodeUpdateSz(node);
    return node;
}

/* --- Split and merge -------------------------------------------------------- */

/* Splits node at offset. With after, node keeps 0..offset and the returned
 * node holds offset+1..end; without, node keeps offset..end and the returned
 * node holds 0..offset-1. The returned node is not linked. */
quicklistNode *_quicklistSplitNode(quicklistNode *node, int offset, bool after) {
    if (offset < 0) offset += node->count;
    const size_t zl_sz = node->sz;

    quicklistNode *new_node = quicklistCreateNode();
    new_node->zl = static_cast<unsigned char *>(zmalloc(zl_sz));
    memcpy(new_node->zl, node->zl, zl_sz);

    /* (unsigned)-1 deletes everything from the start index on. */
    int orig_start = after ? offset + 1 : 0;
    unsigned int orig_extent = after ? UINT32_MAX : static_cast<unsigned int>(offset);
    int new_start = after ? 0 : offset;
    unsigned int new_extent = after ? static_cast<unsigned int>(offset + 1) : UINT32_MAX;

    node->zl = ziplistDeleteRange(node->zl, orig_start, orig_extent);
    node->count = ziplistLen(node->zl);
    quicklistNodeUpdateSz(node);

    new_node->zl = ziplistDeleteRange(new_node->zl, new_start, new_extent);
    new_node->count = ziplistLen(new_node->zl);
    quicklistNodeUpdateSz(new_node);
    return new_node;
}

/* Merges the ziplists of neighbours a and b into one node; the other node is
 * removed. The node that survives is the one whose block survived, unless
 * `stay` names one of the two: the caller may still hold an iterator on it,
 * so that node takes the merged block. Returns the surviving node, or null
 * if nothing was merged. */
quicklistNode *_quicklistZiplistMerge(quicklist *ql, quicklistNode *a, quicklistNode *b,
                                      quicklistNode *stay = nullptr) {
    quicklistDecompressNode(a);
    quicklistDecompressNode(b);
    if (!ziplistMerge(&a->zl, &b->zl)) return nullptr;

    /* ziplistMerge keeps the longer block and nulls the other pointer. */
    quicklistNode *keep = a->zl ? a : b;
    quicklistNode *nokeep = a->zl ? b : a;
    if (stay == nokeep) {
        stay->zl = keep->zl;
        keep->zl = nullptr;
        nokeep = keep;
        keep = stay;
    }
    keep->count = ziplistLen(keep->zl);
    quicklistNodeUpdateSz(keep);

    nokeep->count = 0;
    __quicklistDelNode(ql, nokeep);
    quicklistCompress(ql, keep);
    return keep;
}

/* After a split next to center, joins whatever fits:
 * (prev-prev, prev), (next, next-next), (center's prev, center), then the
 * result with its next. Center itself is never freed (see above). */
void _quicklistMergeNodes(quicklist *ql, quicklistNode *center) {
    const int fill = ql->fill;
    quicklistNode *prev = center->prev;
    quicklistNode *prev_prev = prev ? prev->prev : nullptr;
    quicklistNode *next = center->next;
    quicklistNode *next_next = next ? next->next : nullptr;

    if (_quicklistNodeAllowMerge(prev, prev_prev, fill)) _quicklistZiplistMerge(ql, prev_prev, prev);
    if (_quicklistNodeAllowMerge(next, next_next, fill)) _quicklistZiplistMerge(ql, next, next_next);

    if (_quicklistNodeAllowMerge(center, center->prev, fill)) _quicklistZiplistMerge(ql, center->prev, center, center);
    if (_quicklistNodeAllowMerge(center, center->next, fill)) _quicklistZiplistMerge(ql, center, center->next, center);
}

/* Inserts value next to the element of entry (after or before it). */
void _quicklistInsert(quicklist *ql, quicklistEntry *entry, const void *value, const size_t sz, bool after) {
    const int fill = ql->fill;
    quicklistNode *node = entry->node;
    serverAssert(sz < UINT32_MAX);

    if (!node) {
        /* No reference element: the list is empty. */
        quicklistNode *new_node = nodeWithValue(value, sz);
        __quicklistInsertNode(ql, nullptr, new_node, after);
        new_node->count++;
        ql->count++;
        return;
    }

    /* Offsets from backward iteration count from the node's tail. */
    int offset = entry->offset;
    if (offset < 0) offset += node->count;

    bool full = false, at_tail = false, at_head = false, full_next = false, full_prev = false;
    if (!_quicklistNodeAllowInsert(node, fill, sz)) full = true;
    if (after && offset == static_cast<int>(node->count) - 1) {
        at_tail = true;
        if (!_quicklistNodeAllowInsert(node->next, fill, sz)) full_next = true;
    }
    if (!after && offset == 0) {
        at_head = true;
        if (!_quicklistNodeAllowInsert(node->prev, fill, sz)) full_prev = true;
    }

    const unsigned char *v = bytesOf(value);
    const unsigned int vlen = static_cast<unsigned int>(sz);
    if (!full && after) {
        quicklistDecompressNodeForUse(node);
        unsigned char *next = ziplistNext(node->zl, entry->zi);
        if (next == nullptr)
            node->zl = ziplistPush(node->zl, v, vlen, ZIPLIST_TAIL);
        else
            node->zl = ziplistInsert(node->zl, next, v, vlen);
        node->count++;
        quicklistNodeUpdateSz(node);
        quicklistRecompressOnly(node);
    } else if (!full && !after) {
        quicklistDecompressNodeForUse(node);
        node->zl = ziplistInsert(node->zl, entry->zi, v, vlen);
        node->count++;
        quicklistNodeUpdateSz(node);
        quicklistRecompressOnly(node);
    } else if (full && at_tail && node->next && !full_next && after) {
        /* The value goes first in the next node. */
        quicklistNode *new_node = node->next;
        quicklistDecompressNodeForUse(new_node);
        new_node->zl = ziplistPush(new_node->zl, v, vlen, ZIPLIST_HEAD);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        quicklistRecompressOnly(new_node);
    } else if (full && at_head && node->prev && !full_prev && !after) {
        /* The value goes last in the previous node. */
        quicklistNode *new_node = node->prev;
        quicklistDecompressNodeForUse(new_node);
        new_node->zl = ziplistPush(new_node->zl, v, vlen, ZIPLIST_TAIL);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        quicklistRecompressOnly(new_node);
    } else if (full && ((at_tail && node->next && full_next && after) ||
                        (at_head && node->prev && full_prev && !after))) {
        /* Both sides full: a node of its own in between. */
        quicklistNode *new_node = nodeWithValue(value, sz);
        new_node->count++;
        __quicklistInsertNode(ql, node, new_node, after);
    } else if (full) {
        /* Split the node at the element and put the value at the cut. */
        quicklistDecompressNodeForUse(node);
        quicklistNode *new_node = _quicklistSplitNode(node, offset, after);
        new_node->zl = ziplistPush(new_node->zl, v, vlen, after ? ZIPLIST_HEAD : ZIPLIST_TAIL);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        __quicklistInsertNode(ql, node, new_node, after);
        _quicklistMergeNodes(ql, node);
    }
    ql->count++;
}

void *_quicklistSaver(unsigned char *data, unsigned int sz) {
    if (data == nullptr) return nullptr;
    unsigned char *vstr = static_cast<unsigned char *>(zmalloc(sz));
    memcpy(vstr, data, sz);
    return vstr;
}

}  // namespace

/* --- Creation and settings -------------------------------------------------- */

quicklist *quicklistCreate(void) {
    quicklist *ql = static_cast<quicklist *>(zmalloc(sizeof(*ql)));
    ql->head = ql->tail = nullptr;
    ql->len = 0;
    ql->count = 0;
    ql->compress = 0;
    ql->fill = -2;
    ql->bookmark_count = 0;
    return ql;
}

void quicklistSetCompressDepth(quicklist *ql, int compress) {
    if (compress > COMPRESS_MAX)
        compress = COMPRESS_MAX;
    else if (compress < 0)
        compress = 0;
    ql->compress = static_cast<unsigned int>(compress);
}

void quicklistSetFill(quicklist *ql, int fill) {
    if (fill > FILL_MAX)
        fill = FILL_MAX;
    else if (fill < -5)
        fill = -5;
    ql->fill = fill;
}

void quicklistSetOptions(quicklist *ql, int fill, int depth) {
    quicklistSetFill(ql, fill);
    quicklistSetCompressDepth(ql, depth);
}

quicklist *quicklistNew(int fill, int compress) {
    quicklist *ql = quicklistCreate();
    quicklistSetOptions(ql, fill, compress);
    return ql;
}

void quicklistRelease(quicklist *ql) {
    quicklistNode *current = ql->head;
    while (current) {
        quicklistNode *next = current->next;
        zfree(current->zl);
        zfree(current);
        current = next;
    }
    quicklistBookmarksClear(ql);
    zfree(ql);
}

quicklist *quicklistDup(quicklist *orig) {
    quicklist *copy = quicklistNew(orig->fill, orig->compress);
    for (quicklistNode *current = orig->head; current; current = current->next) {
        quicklistNode *node = quicklistCreateNode();
        size_t bytes;
        if (current->encoding == QUICKLIST_NODE_ENCODING_LZF) {
            const quicklistLZF *lzf = reinterpret_cast<const quicklistLZF *>(current->zl);
            bytes = sizeof(*lzf) + lzf->sz;
        } else {
            bytes = current->sz;
        }
        node->zl = static_cast<unsigned char *>(zmalloc(bytes));
        memcpy(node->zl, current->zl, bytes);
        node->count = current->count;
        node->sz = current->sz;
        node->encoding = current->encoding;
        _quicklistInsertNodeAfter(copy, copy->tail, node);
    }
    copy->count = orig->count;
    return copy;
}

quicklist *quicklistAppendValuesFromZiplist(quicklist *ql, unsigned char *zl) {
    unsigned char *value;
    unsigned int sz;
    long long longval;
    char longstr[32] = {0};

    unsigned char *p = ziplistIndex(zl, 0);
    while (ziplistGet(p, &value, &sz, &longval)) {
        if (!value) {
            sz = static_cast<unsigned int>(ll2string(longstr, sizeof(longstr), longval));
            value = reinterpret_cast<unsigned char *>(longstr);
        }
        quicklistPushTail(ql, value, sz);
        p = ziplistNext(zl, p);
    }
    zfree(zl);
    return ql;
}

quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl) {
    return quicklistAppendValuesFromZiplist(quicklistNew(fill, compress), zl);
}

quicklist *quicklistAppendZiplist(quicklist *ql, unsigned char *zl) {
    const unsigned int count = ziplistLen(zl);
    /* No node is ever empty, and a node counts its elements in 16 bits. */
    if (count == 0) {
        zfree(zl);
        return ql;
    }
    if (count > UINT16_MAX) return quicklistAppendValuesFromZiplist(ql, zl);

    quicklistNode *node = quicklistCreateNode();
    node->zl = zl;
    node->count = count;
    quicklistNodeUpdateSz(node);
    _quicklistInsertNodeAfter(ql, ql->tail, node);
    ql->count += node->count;
    return ql;
}

/* --- Adding ------------------------------------------------------------------ */

int quicklistPushHead(quicklist *ql, const void *value, size_t sz) {
    quicklistNode *orig_head = ql->head;
    serverAssert(sz < UINT32_MAX);
    if (_quicklistNodeAllowInsert(ql->head, ql->fill, sz)) {
        quicklistDecompressNode(ql->head); /* the end zones are raw; be sure */
        ql->head->zl = ziplistPush(ql->head->zl, bytesOf(value), static_cast<unsigned int>(sz), ZIPLIST_HEAD);
        quicklistNodeUpdateSz(ql->head);
    } else {
        _quicklistInsertNodeBefore(ql, ql->head, nodeWithValue(value, sz));
    }
    ql->count++;
    ql->head->count++;
    return orig_head != ql->head;
}

int quicklistPushTail(quicklist *ql, const void *value, size_t sz) {
    quicklistNode *orig_tail = ql->tail;
    serverAssert(sz < UINT32_MAX);
    if (_quicklistNodeAllowInsert(ql->tail, ql->fill, sz)) {
        quicklistDecompressNode(ql->tail);
        ql->tail->zl = ziplistPush(ql->tail->zl, bytesOf(value), static_cast<unsigned int>(sz), ZIPLIST_TAIL);
        quicklistNodeUpdateSz(ql->tail);
    } else {
        _quicklistInsertNodeAfter(ql, ql->tail, nodeWithValue(value, sz));
    }
    ql->count++;
    ql->tail->count++;
    return orig_tail != ql->tail;
}

void quicklistPush(quicklist *ql, const void *value, size_t sz, int where) {
    if (where == QUICKLIST_HEAD)
        quicklistPushHead(ql, value, sz);
    else if (where == QUICKLIST_TAIL)
        quicklistPushTail(ql, value, sz);
}

void quicklistInsertBefore(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz) {
    _quicklistInsert(ql, entry, value, sz, false);
}

void quicklistInsertAfter(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz) {
    _quicklistInsert(ql, entry, value, sz, true);
}

int quicklistReplaceAtIndex(quicklist *ql, long index, const void *data, size_t sz) {
    quicklistEntry entry;
    if (!quicklistIndex(ql, index, &entry)) return 0;
    serverAssert(sz < UINT32_MAX);
    entry.node->zl = ziplistReplace(entry.node->zl, entry.zi, bytesOf(data), static_cast<unsigned int>(sz));
    quicklistNodeUpdateSz(entry.node);
    quicklistCompress(ql, entry.node);
    return 1;
}

/* --- Removing ---------------------------------------------------------------- */

int quicklistDelIndex(quicklist *ql, quicklistNode *node, unsigned char **p) {
    int gone = 0;
    node->zl = ziplistDelete(node->zl, p);
    node->count--;
    if (node->count == 0) {
        gone = 1;
        __quicklistDelNode(ql, node);
    } else {
        quicklistNodeUpdateSz(node);
    }
    ql->count--;
    return gone;
}

void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry) {
    quicklistNode *prev = entry->node->prev;
    quicklistNode *next = entry->node->next;
    int deleted_node = quicklistDelIndex(iter->quicklist, entry->node, &entry->zi);

    /* The next quicklistNext re-reads at iter->offset: going forward, the
     * following element has slid into it; going backward (negative offsets)
     * the preceding one keeps its offset from the tail. */
    iter->zi = nullptr;
    if (deleted_node) {
        if (iter->direction == AL_START_HEAD) {
            iter->current = next;
            iter->offset = 0;
        } else {
            iter->current = prev;
            iter->offset = -1;
        }
    }
}

int quicklistDelRange(quicklist *ql, const long start, const long count) {
    if (count <= 0) return 0;

    /* Nothing past the end is deleted. */
    unsigned long extent = static_cast<unsigned long>(count);
    if (start >= 0) {
        if (static_cast<unsigned long>(start) >= ql->count) return 0;
        if (extent > ql->count - static_cast<unsigned long>(start)) extent = ql->count - start;
    } else {
        unsigned long back = static_cast<unsigned long>(-(start + 1)) + 1;
        if (extent > back) extent = back;
    }

    quicklistEntry entry;
    if (!quicklistIndex(ql, start, &entry)) return 0;

    quicklistNode *node = entry.node;
    long offset = entry.offset;
    while (extent) {
        serverAssert(node != nullptr);
        quicklistNode *next = node->next;
        unsigned long del;
        bool delete_entire_node = false;
        if (offset == 0 && extent >= node->count) {
            /* Whole node: freed without touching its ziplist. */
            delete_entire_node = true;
            del = node->count;
        } else if (offset >= 0 && extent + offset >= node->count) {
            del = node->count - offset;
        } else if (offset < 0) {
            del = static_cast<unsigned long>(-offset);
            if (del > extent) del = extent;
        } else {
            del = extent;
        }

        if (delete_entire_node) {
            __quicklistDelNode(ql, node);
        } else {
            quicklistDecompressNodeForUse(node);
            node->zl = ziplistDeleteRange(node->zl, static_cast<int>(offset), static_cast<unsigned int>(del));
            quicklistNodeUpdateSz(node);
            node->count -= del;
            ql->count -= del;
            if (node->count == 0)
                __quicklistDelNode(ql, node);
            else
                quicklistRecompressOnly(node);
        }
        extent -= del;
        node = next;
        offset = 0;
    }
    return 1;
}

int quicklistPopCustom(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *sval,
                       void *(*saver)(unsigned char *data, unsigned int sz)) {
    if (data) *data = nullptr;
    if (sz) *sz = 0;
    if (sval) *sval = -123456789;
    if (ql->count == 0) return 0;
    serverAssert(where == QUICKLIST_HEAD || where == QUICKLIST_TAIL);

    quicklistNode *node = (where == QUICKLIST_HEAD) ? ql->head : ql->tail;
    quicklistDecompressNode(node); /* the end zones are raw; be sure */
    unsigned char *p = ziplistIndex(node->zl, where == QUICKLIST_HEAD ? 0 : -1);
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vlong = 0;
    if (!ziplistGet(p, &vstr, &vlen, &vlong)) return 0;
    if (vstr) {
        if (data) *data = static_cast<unsigned char *>(saver(vstr, vlen));
        if (sz) *sz = vlen;
    } else if (sval) {
        *sval = vlong;
    }
    quicklistDelIndex(ql, node, &p);
    return 1;
}

int quicklistPop(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *slong) {
    return quicklistPopCustom(ql, where, data, sz, slong, _quicklistSaver);
}

/* --- Reading ----------------------------------------------------------------- */

quicklistIter *quicklistGetIterator(quicklist *ql, int direction) {
    quicklistIter *iter = static_cast<quicklistIter *>(zmalloc(sizeof(*iter)));
    if (direction == AL_START_HEAD) {
        iter->current = ql->head;
        iter->offset = 0;
    } else {
        iter->current = ql->tail;
        iter->offset = -1;
    }
    iter->direction = direction;
    iter->quicklist = ql;
    iter->zi = nullptr;
    return iter;
}

quicklistIter *quicklistGetIteratorAtIdx(quicklist *ql, int direction, const long long idx) {
    quicklistEntry entry;
    if (!quicklistIndex(ql, idx, &entry)) return nullptr;
    quicklistIter *iter = quicklistGetIterator(ql, direction);
    iter->zi = nullptr;
    iter->current = entry.node;
    /* Forward iteration keeps offsets from the node's head and backward from
     * its tail, so quicklistDelEntry can re-find the next element. */
    long offset = entry.offset;
    if (direction == AL_START_HEAD && offset < 0)
        offset += entry.node->count;
    else if (direction != AL_START_HEAD && offset >= 0)
        offset -= entry.node->count;
    iter->offset = offset;
    return iter;
}

int quicklistNext(quicklistIter *iter, quicklistEntry *entry) {
    initEntry(entry);
    if (!iter) return 0;
    entry->quicklist = iter->quicklist;

    for (;;) {
        entry->node = iter->current;
        if (!iter->current) return 0;

        if (!iter->zi) {
            /* First visit of this node (or re-read after a deletion). */
            quicklistDecompressNodeForUse(iter->current);
            iter->zi = ziplistIndex(iter->current->zl, static_cast<int>(iter->offset));
        } else if (iter->direction == AL_START_HEAD) {
            iter->zi = ziplistNext(iter->current->zl, iter->zi);
            iter->offset++;
        } else {
            iter->zi = ziplistPrev(iter->current->zl, iter->zi);
            iter->offset--;
        }

        entry->zi = iter->zi;
        entry->offset = static_cast<int>(iter->offset);
        if (iter->zi) {
            ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval);
            return 1;
        }

        /* Node exhausted: pack it again and move on. */
        quicklistCompress(iter->quicklist, iter->current);
        if (iter->direction == AL_START_HEAD) {
            iter->current = iter->current->next;
            iter->offset = 0;
        } else {
            iter->current = iter->current->prev;
            iter->offset = -1;
        }
        iter->zi = nullptr;
    }
}

void quicklistReleaseIterator(quicklistIter *iter) {
    if (iter->current) quicklistCompress(iter->quicklist, iter->current);
    zfree(iter);
}

int quicklistIndex(const quicklist *ql, const long long idx, quicklistEntry *entry) {
    const bool forward = idx >= 0;
    /* -(idx + 1) cannot overflow, unlike -idx. */
    const unsigned long long index =
        forward ? static_cast<unsigned long long>(idx) : static_cast<unsigned long long>(-(idx + 1));

    initEntry(entry);
    entry->quicklist = ql;
    if (index >= ql->count) return 0;

    /* Skip whole nodes by their counts. */
    quicklistNode *n = forward ? ql->head : ql->tail;
    unsigned long long accum = 0;
    while (n) {
        if (accum + n->count > index) break;
        accum += n->count;
        n = forward ? n->next : n->prev;
    }
    if (!n) return 0;

    entry->node = n;
    const int within = static_cast<int>(index - accum);
    entry->offset = forward ? within : -within - 1;

    quicklistDecompressNodeForUse(entry->node);
    entry->zi = ziplistIndex(entry->node->zl, entry->offset);
    if (!ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval))
        serverPanic("quicklistIndex: no element at offset %d of a node counting %u", entry->offset,
                    static_cast<unsigned int>(entry->node->count));
    return 1;
}

void quicklistRotate(quicklist *ql) {
    if (ql->count <= 1) return;

    quicklistDecompressNode(ql->tail);
    unsigned char *p = ziplistIndex(ql->tail->zl, -1);
    unsigned char *value = nullptr, *tmp = nullptr;
    long long longval;
    unsigned int sz;
    char longstr[32] = {0};
    ziplistGet(p, &value, &sz, &longval);

    if (!value) {
        sz = static_cast<unsigned int>(ll2string(longstr, sizeof(longstr), longval));
        value = reinterpret_cast<unsigned char *>(longstr);
    } else if (ql->len == 1) {
        /* Pushing may move the very ziplist the value lives in. */
        tmp = static_cast<unsigned char *>(zmalloc(sz));
        memcpy(tmp, value, sz);
        value = tmp;
    }

    quicklistPushHead(ql, value, sz);
    /* Still one node: the push reallocated it, so find the tail again. */
    if (ql->len == 1) p = ziplistIndex(ql->tail->zl, -1);
    quicklistDelIndex(ql, ql->tail, &p);
    zfree(tmp);
}

int quicklistCompare(unsigned char *p1, const unsigned char *p2, int p2_len) {
    return static_cast<int>(ziplistCompare(p1, p2, static_cast<unsigned int>(p2_len)));
}

unsigned long quicklistCount(const quicklist *ql) { return ql->count; }

size_t quicklistGetLzf(const quicklistNode *node, void **data) {
    quicklistLZF *lzf = reinterpret_cast<quicklistLZF *>(node->zl);
    *data = lzf->compressed;
    return lzf->sz;
}

/* --- Bookmarks --------------------------------------------------------------- */

namespace {

quicklistBookmark *_quicklistBookmarkFindByName(quicklist *ql, const char *name) {
    for (unsigned int i = 0; i < ql->bookmark_count; i++)
        if (!strcmp(ql->bookmarks[i].name, name)) return &ql->bookmarks[i];
    return nullptr;
}

void _quicklistBookmarkDelete(quicklist *ql, quicklistBookmark *bm) {
    size_t index = static_cast<size_t>(bm - ql->bookmarks);
    zfree(bm->name);
    memmove(bm, bm + 1, (ql->bookmark_count - index - 1) * sizeof(*bm));
    ql->bookmark_count--;
    /* The record keeps its size: bookmarks come and go. */
}

}  // namespace

int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node) {
    quicklist *ql = *ql_ref;
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    if (bm) {
        bm->node = node;
        return 1;
    }
    if (ql->bookmark_count >= QL_MAX_BM) return 0;
    ql = static_cast<quicklist *>(zrealloc(ql, sizeof(*ql) + (ql->bookmark_count + 1) * sizeof(quicklistBookmark)));
    *ql_ref = ql;
    ql->bookmarks[ql->bookmark_count].node = node;
    ql->bookmarks[ql->bookmark_count].name = zstrdup(name);
    ql->bookmark_count++;
    return 1;
}

quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name) {
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    return bm ? bm->node : nullptr;
}

int quicklistBookmarkDelete(quicklist *ql, const char *name) {
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    if (!bm) return 0;
    _quicklistBookmarkDelete(ql, bm);
    return 1;
}

void quicklistBookmarksClear(quicklist *ql) {
    while (ql->bookmark_count) zfree(ql->bookmarks[--ql->bookmark_count].name);
}
