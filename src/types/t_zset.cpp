/* Sorted sets: the skip list, the ziplist encoding, the conversions between
 * them, and the sorted-set commands. */
#include "types/t_zset.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/util.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "net/monotonic.h"
#include "types/blocked.h"
#include "types/t_set.h"
#include "types/timeout.h"

/* The member table shares the skip list's sds: it frees nothing itself. */
dictType zsetDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
};

/* ------------------------------------------------------------------------ */
/* Skip list                                                                */
/* ------------------------------------------------------------------------ */

/* One allocation per member: the member's bytes, as a read-only sds, right
 * before the node. A search reads a node's score and member together, in the
 * same cache line or two, instead of taking a second miss on a separate
 * string; with the member before the levels, even a tall node keeps both
 * close. The header has no member and is a node alone. */
static zskiplistNode *zslCreateNode(int level, double score, const char *ele, size_t len) {
    // The node goes at the end of one allocation, after the member's bytes. Its level array holds
    // exactly `level` entries, so the height must be chosen before this call and can never grow
    // later. The header passes ZSKIPLIST_MAXLEVEL and no member.
    size_t nodesize = sizeof(zskiplistNode) + (size_t)level * sizeof(zskiplistNode::zskiplistLevel);
    // The member block is rounded up to a multiple of 8 so the node after it is 8-byte aligned.
    // For example, a member whose embedded sds needs 13 bytes takes 16. zslMemberBack repeats this
    // rounding, and the two must stay equal or prefetches aim at the wrong bytes. A null ele, as
    // for the header, reserves nothing.
    size_t elesize = ele ? (sdsEmbeddedSize(len) + 7) & ~(size_t)7 : 0;
    char *block = (char *)zmalloc(elesize + nodesize);
    // The pointer handed out is the node, not the block start. zslFreeNode gets the block start
    // back through the member's sds.
    zskiplistNode *zn = (zskiplistNode *)(block + elesize);
    zn->score = score;
    // Forward pointers and spans are left unset here. zslCreate fills them for the header, and
    // zslLink fills them for members.
    zn->ele = ele ? sdsWriteEmbedded(block, ele, len) : nullptr;
    zn->backward = nullptr;
    return zn;
}

zskiplist *zslCreate(void) {
    zskiplist *zsl = (zskiplist *)zmalloc(sizeof(*zsl));
    // An empty list still counts one level, so every search runs at least level 0 from the header.
    zsl->level = 1;
    zsl->length = 0;
    // The header gets every possible level, so a node of any height can be linked under it without
    // reallocating. Its score and null member are never compared.
    zsl->header = zslCreateNode(ZSKIPLIST_MAXLEVEL, 0, nullptr, 0);
    for (int j = 0; j < ZSKIPLIST_MAXLEVEL; j++) {
        zsl->header->level[j].forward = nullptr;
        zsl->header->level[j].span = 0;
    }
    // tail stays null while the list is empty. zslLink and zslDeleteNode keep it on the highest
    // node from then on.
    zsl->tail = nullptr;
    return zsl;
}

/* The block starts with the member's header, when there is a member. */
void zslFreeNode(zskiplistNode *node) { zfree(node->ele ? sdsAllocPtr(node->ele) : (void *)node); }

void zslFree(zskiplist *zsl) {
    // Only level 0 links every node, so the walk follows it. The first node is read before the
    // header that holds the link is freed.
    zskiplistNode *node = zsl->header->level[0].forward;
    // The header has no member, so its node pointer is also its block start and can go to zfree
    // directly.
    zfree(zsl->header);
    while (node) {
        zskiplistNode *next = node->level[0].forward;
        zslFreeNode(node);
        node = next;
    }
    zfree(zsl);
}

/* Geometric with p = 1/4, so the expected level count per node is 4/3. */
static int zslRandomLevel(void) {
    // Each extra level is taken when 16 random bits fall below ZSKIPLIST_P times 0xFFFF, which is
    // close to probability ZSKIPLIST_P per step.
    static const int threshold = (int)(ZSKIPLIST_P * 0xFFFF);
    int level = 1;
    while ((random() & 0xFFFF) < threshold) level++;
    // The clamp keeps every node within the header's height, which zslCreate fixed at
    // ZSKIPLIST_MAXLEVEL.
    return level < ZSKIPLIST_MAXLEVEL ? level : ZSKIPLIST_MAXLEVEL;
}

// The byte swap in zslWordCmp turns a little-endian load into big-endian order. On a big-endian
// host that swap would scramble the order, so the build stops instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "zslMemberCmp reads words little-endian");

/* memcmp's sign for n bytes, inlined: members that tie on score are compared
 * at every node a search visits, and they are short, so the call into the C
 * library cost more than the comparison. */
static inline int zslWordCmp(const char *a, const char *b) {
    uint64_t x, y;
    // memcpy loads work at any alignment, and member bytes are not guaranteed to start on an
    // 8-byte boundary.
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    if (x == y) return 0;
    // After the swap, the first byte in memory is the most significant, so unsigned comparison
    // orders the words as memcmp orders bytes. For "ab…" against "ac…", the second byte decides,
    // 'b' is below 'c', and the result is -1. Callers use only the sign, never memcmp's magnitude.
    return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
}

static inline int zslMemberCmp(const char *a, const char *b, size_t n) {
    // Under 8 bytes there is no whole word to load without reading past the shorter member, so
    // memcmp handles it.
    if (n < 8) return memcmp(a, b, n);
    size_t i = 0;
    // Example for n = 11: the loop compares bytes 0 to 7 and stops at i = 8. The final compare
    // then reads bytes 3 to 10. Bytes 3 to 7 were already equal, so only bytes 8 to 10 can decide.
    for (; i + 8 <= n; i += 8)
        if (int c = zslWordCmp(a + i, b + i)) return c;
    /* The last word again, overlapping bytes already found equal. */
    return i == n ? 0 : zslWordCmp(a + n - 8, b + n - 8);
}

/* Whether node x sorts before (score, ele). */
static inline bool zslNodeBefore(const zskiplistNode *x, double score, const char *ele, size_t len) {
    // The score decides first. With equal scores the members are compared as bytes over their
    // common length, and a prefix sorts first, so (1, "ab") comes before (1, "abc"). zslInsert
    // asserts that scores are never NaN.
    if (x->score != score) return x->score < score;
    size_t xlen = sdslen(x->ele);
    int cmp = zslMemberCmp(x->ele, ele, xlen < len ? xlen : len);
    // A cmp of 0 means the shared prefix is equal, so the shorter member sorts first. Equal length
    // and bytes give false, so a node never sorts before its own key and searches stop just before
    // it.
    return cmp < 0 || (cmp == 0 && xlen < len);
}

/* The node and, `back` bytes before it, where a member as long as the one
 * searched for would start: what comparing with n reads. */
static inline void zslPrefetchNode(const zskiplistNode *n, size_t back) {
    __builtin_prefetch(n);
    __builtin_prefetch((const char *)n - back);
}

/* How far before a node a member of len bytes starts. */
static inline size_t zslMemberBack(size_t len) { return (sdsEmbeddedSize(len) + 7) & ~(size_t)7; }

/* Once a search stands on x at `level`, the next node it compares with is
 * x's forward at that level or, as it goes down, at one below: all known now.
 * Asking for the nearest few at once overlaps misses that would otherwise
 * come one per step; deeper ones are rarely used (a search goes down from a
 * node only about one time in four) and would crowd out the useful loads. */
static inline void zslPrefetchFan(const zskiplistNode *x, int level, size_t back) {
    constexpr int DEPTH = 3;
    const zskiplistNode *last = nullptr;
    // At most three levels are prefetched: level, level-1 and level-2, stopping at 0. A search
    // standing on level 0 therefore prefetches only its one forward node.
    for (int j = level; j >= 0 && j > level - DEPTH; j--) {
        const zskiplistNode *n = x->level[j].forward;
        // Adjacent levels of one node often point at the same successor. Comparing with the
        // previous level's pointer avoids a second prefetch of that node. A null forward marks the
        // end of the list and is skipped.
        if (n != last && n) zslPrefetchNode(n, back);
        last = n;
    }
}

// Exact identity: same score, same length and same bytes. It is used after a search has stopped on
// the first node that is not before the target.
static inline bool zslNodeIs(const zskiplistNode *x, double score, const char *ele, size_t len) {
    return x->score == score && sdslen(x->ele) == len && memcmp(x->ele, ele, len) == 0;
}

/* Links x (its score and member set, `level` levels) into the list. */
static void zslLink(zskiplist *zsl, zskiplistNode *x, int level) {
    // update[i] is the last node before x on level i, whose forward link x takes over. rank[i]
    // counts the nodes that precede update[i], with the header at rank 0.
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long rank[ZSKIPLIST_MAXLEVEL];
    const double score = x->score;
    const char *ele = x->ele;
    // x already carries its embedded member, so the search keys on x's own bytes and length.
    const size_t len = sdslen(x->ele);

    // This is the offset from a node back to where a member of this length starts. The fan
    // prefetch needs it to load the bytes the next comparison reads.
    const size_t back = zslMemberBack(len);
    zskiplistNode *p = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        // The top level starts at the header with rank 0. Each lower level starts from where the
        // level above stopped, carrying that rank along.
        rank[i] = i == (zsl->level - 1) ? 0 : rank[i + 1];
        while (p->level[i].forward && zslNodeBefore(p->level[i].forward, score, ele, len)) {
            // A span counts how many level-0 steps a forward link covers. Summing spans along the
            // path gives update[i]'s rank.
            rank[i] += p->level[i].span;
            p = p->level[i].forward;
            zslPrefetchFan(p, i, back);
        }
        update[i] = p;
    }
    // Levels above the current top have only the header before x. Setting the header's span there
    // to the list length makes it look as if its link ran to the end, so the arithmetic below
    // gives x a span of length minus rank[0], which is the number of nodes after it.
    if (level > zsl->level) {
        for (int i = zsl->level; i < level; i++) {
            rank[i] = 0;
            update[i] = zsl->header;
            update[i]->level[i].span = zsl->length;
        }
        zsl->level = level;
    }
    // Worked spans: update[i] is at rank 2 and has an old span of 6, so its link reaches rank 8.
    // rank[0] is 5, so x becomes rank 6 and the old target becomes rank 9. update[i]'s span
    // becomes 5 - 2 + 1 = 4, and x's span becomes 6 - (5 - 2) = 3, which reaches rank 9.
    for (int i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        x->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
        update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    // On levels above x's height, the existing links now pass over one more node.
    for (int i = level; i < zsl->level; i++) update[i]->level[i].span++;

    // Backward pointers exist only on level 0. The first node gets null rather than the header, so
    // reverse walks end on null.
    x->backward = (update[0] == zsl->header) ? nullptr : update[0];
    if (x->level[0].forward)
        x->level[0].forward->backward = x;
    else
        zsl->tail = x;
    zsl->length++;
}

zskiplistNode *zslInsert(zskiplist *zsl, double score, const char *ele, size_t len) {
    serverAssert(!std::isnan(score));
    serverAssert(ele != nullptr);
    // The height is drawn before allocating, because the level array is sized into the same block.
    // Callers key the member table on the returned node's ele, the embedded copy, and not on the
    // ele they passed in.
    int level = zslRandomLevel();
    zskiplistNode *x = zslCreateNode(level, score, ele, len);
    zslLink(zsl, x, level);
    return x;
}

/* Unlinks x; returns how many levels it had. */
static int zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update) {
    // update[] must come from a search for x itself. On each level, update[i] is then either x's
    // direct predecessor or a node whose link passes over x.
    int levels = 0;
    for (int i = 0; i < zsl->level; i++) {
        if (update[i]->level[i].forward == x) {
            // Example: a predecessor with span 2 reaching x, and x with span 3. The predecessor
            // now spans 2 + 3 - 1 = 4 to x's old successor, one less because x is gone.
            update[i]->level[i].span += x->level[i].span - 1;
            update[i]->level[i].forward = x->level[i].forward;
            levels++;
        } else {
            // This link passed over x, and x no longer counts, so its span shrinks by one.
            update[i]->level[i].span -= 1;
        }
    }
    // Level 0 carries the back pointers. x's successor inherits x's backward pointer, or, if x was
    // last, the tail steps back to x's predecessor.
    if (x->level[0].forward)
        x->level[0].forward->backward = x->backward;
    else
        zsl->tail = x->backward;
    while (zsl->level > 1 && zsl->header->level[zsl->level - 1].forward == nullptr) zsl->level--;
    zsl->length--;
    // The count equals x's height, since all of x's levels lie below zsl->level. zslUpdateScore
    // relinks x with exactly this many levels. x's own forward pointers and spans are left stale
    // until it is relinked or freed.
    return levels;
}

/* Fills update[] with the last node before (score, ele) on every level. */
static zskiplistNode *zslFindUpdate(zskiplist *zsl, double score, const char *ele, size_t len,
                                    zskiplistNode **update) {
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslNodeBefore(x->level[i].forward, score, ele, len)) x = x->level[i].forward;
        update[i] = x;
    }
    // This is the first node not before (score, ele), or null at the end. It can be a different
    // member or score, so callers still check it with zslNodeIs.
    return x->level[0].forward;
}

int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    size_t len = sdslen(ele);
    zskiplistNode *x = zslFindUpdate(zsl, score, ele, len, update);
    // Both score and bytes must match. A member present under another score is not removed, and 0
    // is returned.
    if (x && zslNodeIs(x, score, ele, len)) {
        zslDeleteNode(zsl, x, update);
        // When node is given, the caller takes over the unlinked node and must free it with
        // zslFreeNode. The member lives in the same block as the node.
        if (!node)
            zslFreeNode(x);
        else
            *node = x;
        return 1;
    }
    return 0;
}

zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    size_t len = sdslen(ele);
    // The search uses the current score, because that is where the node sits in the order.
    zskiplistNode *x = zslFindUpdate(zsl, curscore, ele, len, update);
    // The member must be present with exactly curscore. Callers read curscore from the member
    // table.
    serverAssert(x && curscore == x->score && sdscmp(x->ele, ele) == 0);

    /* Strict inequalities: a tie with a neighbour may need the member order
     * to move the node, so it takes the slow path. */
    if ((x->backward == nullptr || x->backward->score < newscore) &&
        (x->level[0].forward == nullptr || x->level[0].forward->score > newscore)) {
        // The neighbours still bracket the new score strictly, so the order is unchanged. The node
        // stays where it is, and no span needs an update.
        x->score = newscore;
        return x;
    }

    /* The same node moves, member and levels included: what points at it
     * (the member table) stays valid. */
    int levels = zslDeleteNode(zsl, x, update);
    // zslLink finds the new place from x's score and member. Its height stays what it was, so the
    // block allocated for it still fits.
    x->score = newscore;
    zslLink(zsl, x, levels);
    return x;
}

int zslValueGteMin(double value, const zrangespec *range) { return range->minex ? (value > range->min) : (value >= range->min); }

int zslValueLteMax(double value, const zrangespec *range) { return range->maxex ? (value < range->max) : (value <= range->max); }

// Examples: [5, 5] holds 5; (5, 5] and [5, 5) hold nothing; [6, 5] holds nothing.
static bool zslRangeEmpty(const zrangespec *range) {
    return range->min > range->max || (range->min == range->max && (range->minex || range->maxex));
}

// This is an O(1) overlap test: the highest score must reach min and the lowest must not exceed
// max. It does not prove that any member lies inside. Scores 1 and 10 pass for [4, 6], so the
// callers below check the node they find again.
int zslIsInRange(zskiplist *zsl, const zrangespec *range) {
    if (zslRangeEmpty(range)) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == nullptr || !zslValueGteMin(x->score, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == nullptr || !zslValueLteMax(x->score, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    // On each level the search moves while the next node is still below min. It ends on the last
    // node below min, or on the header.
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range)) x = x->level[i].forward;
    }
    x = x->level[0].forward;
    // The overlap test guaranteed that some node reaches min, so a successor exists.
    serverAssert(x != nullptr);
    // The first node at or above min can still lie beyond max when the range falls into a gap
    // between scores, as with [4, 6] over scores 1 and 10.
    return zslValueLteMax(x->score, range) ? x : nullptr;
}

zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    // On each level the search moves while the next node is within max. It ends on the last node
    // at or below max.
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslValueLteMax(x->level[i].forward->score, range)) x = x->level[i].forward;
    }
    // The lowest score is at most max, as zslIsInRange checked, so the walk always leaves the
    // header.
    serverAssert(x != nullptr);
    // The last node at or below max may still be below min when the range falls in a gap.
    return zslValueGteMin(x->score, range) ? x : nullptr;
}

/* Removes x, whose update[] is known, from the list and the member table. */
static void zslDeleteMember(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update, dict *d) {
    zslDeleteNode(zsl, x, update);
    // The table entry is keyed on the node's embedded member, so it must be removed while the node
    // is still allocated. zsetDictType frees neither key nor value.
    dictDelete(d, x->ele);
    zslFreeNode(x);
}

unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *d) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    // This is the same descent as zslFirstInRange, but it records update[] on every level for the
    // deletions that follow.
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range)) x = x->level[i].forward;
        update[i] = x;
    }
    x = x->level[0].forward;
    unsigned long removed = 0;
    // update[] stays correct while consecutive nodes are deleted. Every removed node follows the
    // same predecessors, and zslDeleteNode fixes their links and spans one node at a time.
    while (x && zslValueLteMax(x->score, range)) {
        // The successor is read before the node is freed.
        zskiplistNode *next = x->level[0].forward;
        zslDeleteMember(zsl, x, update, d);
        removed++;
        x = next;
    }
    return removed;
}

unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *d) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslLexValueGteMin(x->level[i].forward->ele, range)) x = x->level[i].forward;
        update[i] = x;
    }
    x = x->level[0].forward;
    unsigned long removed = 0;
    // The lex walk removes members from the first one at or above min while they stay within max.
    // It relies on members that tie on score being in byte order, as with the lex commands' equal
    // scores.
    while (x && zslLexValueLteMax(x->ele, range)) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteMember(zsl, x, update, d);
        removed++;
        x = next;
    }
    return removed;
}

// start and end are 1-based and inclusive. Callers clamp them to the list before calling.
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end, dict *d) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long traversed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        // The strict less-than stops the descent on the node of rank start - 1, so update[] holds
        // the predecessors of the first node to go.
        while (x->level[i].forward && (traversed + x->level[i].span) < start) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    // traversed becomes the rank of the next node visited. For start 3 and end 4, the descent ends
    // at rank 2, ranks 3 and 4 are removed, and the loop stops when traversed reaches 5.
    traversed++;
    x = x->level[0].forward;
    unsigned long removed = 0;
    while (x && traversed <= end) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteMember(zsl, x, update, d);
        removed++;
        traversed++;
        x = next;
    }
    return removed;
}

// Returns the 1-based rank of the member with this score, or 0 when it is absent. Example: the
// lowest member has rank 1.
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele) {
    unsigned long rank = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        // The search moves onto nodes up to and including the target in (score, member) order, so
        // it can land on the target on any level and return early.
        while (x->level[i].forward && (x->level[i].forward->score < score ||
                                       (x->level[i].forward->score == score && sdscmp(x->level[i].forward->ele, ele) <= 0))) {
            rank += x->level[i].span;
            x = x->level[i].forward;
        }
        /* The header's ele is null: never a match. */
        if (x->ele && x->score == score && sdscmp(x->ele, ele) == 0) return rank;
    }
    return 0;
}

// rank is 1-based. Rank 0, or any rank above the length, gives null.
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank) {
    unsigned long traversed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (traversed + x->level[i].span) <= rank) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        // Landing exactly on the rank ends the search early. Rank 0 lands on the header, which is
        // reported as null.
        if (traversed == rank) return x == zsl->header ? nullptr : x;
    }
    return nullptr;
}

/* --- Range parsing ----------------------------------------------------------- */

static int zslParseRangeItem(robj *item, double *value, int *exclusive) {
    // An INT-encoded argument is already a whole number and cannot carry '(', so it is an
    // inclusive bound.
    if (item->encoding == OBJ_ENCODING_INT) {
        *value = (double)(long)item->ptr;
        *exclusive = 0;
        return C_OK;
    }
    const char *s = (const char *)item->ptr;
    size_t len = sdslen((sds)item->ptr);
    *exclusive = 0;
    // A leading '(' marks an exclusive bound: "(5" excludes 5 itself, while "5" includes it.
    if (len > 0 && s[0] == '(') {
        *exclusive = 1;
        s++;
        len--;
    }
    char *eptr;
    // strtod also reads forms such as "inf" and "-inf", which make unbounded ranges. A NaN result
    // is refused below.
    double d = strtod(s, &eptr);
    /* An embedded NUL stops strtod early and fails the length test. */
    if ((size_t)(eptr - s) != len || std::isnan(d)) return C_ERR;
    *value = d;
    return C_OK;
}

// On failure the range may be half written. Callers reply an error and do not read it.
int zslParseRange(robj *min, robj *max, zrangespec *range) {
    if (zslParseRangeItem(min, &range->min, &range->minex) != C_OK) return C_ERR;
    if (zslParseRangeItem(max, &range->max, &range->maxex) != C_OK) return C_ERR;
    return C_OK;
}

static int zslParseLexRangeItem(robj *item, sds *dest, int *ex) {
    // An INT-encoded argument cannot start with '[' or '(' and is refused.
    if (!sdsEncodedObject(item)) return C_ERR;
    const char *c = (const char *)item->ptr;
    size_t len = sdslen((sds)item->ptr);
    // An empty argument has no marker, so it is an error.
    if (len == 0) return C_ERR;
    switch (c[0]) {
    // "+" and "-" must stand alone, so "+a" is an error. They point at shared sentinels that are
    // compared by address and never copied or freed. Their exclusive flag is harmless, because
    // lexCompareBound never reports a value equal to a sentinel.
    case '+':
        if (len != 1) return C_ERR;
        *ex = 1;
        *dest = shared.maxstring;
        return C_OK;
    case '-':
        if (len != 1) return C_ERR;
        *ex = 1;
        *dest = shared.minstring;
        return C_OK;
    // The rest of the argument is copied and may be empty. "(" alone is an exclusive empty bound,
    // and "[" alone an inclusive one.
    case '(':
        *ex = 1;
        *dest = sdsnewlen(c + 1, len - 1);
        return C_OK;
    case '[':
        *ex = 0;
        *dest = sdsnewlen(c + 1, len - 1);
        return C_OK;
    default: return C_ERR;
    }
}

static void zslFreeLexRangeItem(sds item) {
    // The sentinels are shared, and null means the bound was never parsed. Neither is freed.
    if (item == nullptr || item == shared.minstring || item == shared.maxstring) return;
    sdsfree(item);
}

void zslFreeLexRange(zlexrangespec *range) {
    zslFreeLexRangeItem(range->min);
    zslFreeLexRangeItem(range->max);
    // Resetting both bounds makes a second call free nothing twice.
    range->min = range->max = nullptr;
}

int zslParseLexRange(robj *min, robj *max, zlexrangespec *range) {
    // Both bounds start null, so a failure on min frees nothing and a failure on max frees only
    // min.
    range->min = range->max = nullptr;
    if (zslParseLexRangeItem(min, &range->min, &range->minex) != C_OK ||
        zslParseLexRangeItem(max, &range->max, &range->maxex) != C_OK) {
        zslFreeLexRange(range);
        return C_ERR;
    }
    return C_OK;
}

int sdscmplex(sds a, sds b) {
    // Identical pointers are equal, so "-" against "-" gives 0. shared.minstring sorts below every
    // string and shared.maxstring above. Any other pair compares as sdscmp does.
    if (a == b) return 0;
    if (a == shared.minstring || b == shared.maxstring) return -1;
    if (a == shared.maxstring || b == shared.minstring) return 1;
    return sdscmp(a, b);
}

/* Byte comparison of a plain value with a bound that may be - or +. */
static int lexCompareBound(std::string_view v, sds bound) {
    // Every value sorts above "-" and below "+", never equal to either.
    if (bound == shared.minstring) return 1;
    if (bound == shared.maxstring) return -1;
    size_t blen = sdslen(bound);
    size_t minlen = v.size() < blen ? v.size() : blen;
    // memcmp is skipped for a zero length, as with an empty value against an empty bound.
    int cmp = minlen ? memcmp(v.data(), bound, minlen) : 0;
    if (cmp) return cmp;
    // With an equal prefix the shorter string sorts first, so "ab" is below "abc".
    return v.size() < blen ? -1 : (v.size() > blen ? 1 : 0);
}

static bool lexGteMin(std::string_view v, const zlexrangespec *range) {
    int cmp = lexCompareBound(v, range->min);
    // With min "[b" the value "b" passes, and with "(b" it does not. The value "ba" passes both.
    return range->minex ? cmp > 0 : cmp >= 0;
}

static bool lexLteMax(std::string_view v, const zlexrangespec *range) {
    int cmp = lexCompareBound(v, range->max);
    return range->maxex ? cmp < 0 : cmp <= 0;
}

int zslLexValueGteMin(sds value, const zlexrangespec *range) {
    return lexGteMin(std::string_view(value, sdslen(value)), range);
}

int zslLexValueLteMax(sds value, const zlexrangespec *range) {
    return lexLteMax(std::string_view(value, sdslen(value)), range);
}

static bool zslLexRangeEmpty(const zlexrangespec *range) {
    // Examples: "[a" "[a" holds "a"; "(a" "[a" holds nothing; "+" "-" holds nothing; "-" "+" holds
    // everything.
    int cmp = sdscmplex(range->min, range->max);
    return cmp > 0 || (cmp == 0 && (range->minex || range->maxex));
}

// This is the lex version of zslIsInRange. The last member must reach min and the first must not
// exceed max, which shows overlap but not a member inside.
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (zslLexRangeEmpty(range)) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == nullptr || !zslLexValueGteMin(x->ele, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == nullptr || !zslLexValueLteMax(x->ele, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslLexValueGteMin(x->level[i].forward->ele, range)) x = x->level[i].forward;
    }
    x = x->level[0].forward;
    serverAssert(x != nullptr);
    // The first member at or above min can still exceed max.
    return zslLexValueLteMax(x->ele, range) ? x : nullptr;
}

zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslLexValueLteMax(x->level[i].forward->ele, range)) x = x->level[i].forward;
    }
    serverAssert(x != nullptr);
    return zslLexValueGteMin(x->ele, range) ? x : nullptr;
}

/* ------------------------------------------------------------------------ */
/* Ziplist encoding                                                         */
/* ------------------------------------------------------------------------ */

double zzlStrtod(unsigned char *vstr, unsigned int vlen) {
    char buf[128];
    // Ziplist strings are not NUL-terminated, so the bytes are copied into a terminated buffer.
    // Anything past 127 bytes is cut off.
    if (vlen > sizeof(buf) - 1) vlen = sizeof(buf) - 1;
    memcpy(buf, vstr, vlen);
    buf[vlen] = '\0';
    // No end pointer is taken, so trailing bytes after a number are ignored here.
    return strtod(buf, nullptr);
}

double zzlGetScore(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(sptr != nullptr);
    // sptr must point at a score entry. The ziplist may hold it as an integer, which is converted
    // directly; otherwise its text is parsed.
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    return vstr ? zzlStrtod(vstr, vlen) : (double)vlong;
}

// Returns a fresh sds that the caller must free. Integer entries are formatted in decimal.
sds ziplistGetObject(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(sptr != nullptr);
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    return vstr ? sdsnewlen(vstr, vlen) : sdsfromlonglong(vlong);
}

/* The bytes of a member entry; integer entries are formatted into buf. */
static std::string_view zzlEntryBytes(unsigned char *p, char (&buf)[LONG_STR_SIZE]) {
    // The view points into the ziplist or into buf. It stays valid while buf lives and the ziplist
    // is not changed.
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(ziplistGet(p, &vstr, &vlen, &vlong));
    if (vstr) return {(const char *)vstr, vlen};
    return {buf, (size_t)ll2string(buf, sizeof(buf), vlong)};
}

// Returns the sign as memcmp gives it over the shared prefix, with the shorter member first on a
// tie. Integer entries compare by their decimal text, so member 10 sorts before member 9.
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen) {
    char buf[LONG_STR_SIZE];
    std::string_view v = zzlEntryBytes(eptr, buf);
    size_t minlen = v.size() < clen ? v.size() : clen;
    int cmp = minlen ? memcmp(v.data(), cstr, minlen) : 0;
    if (cmp) return cmp;
    return v.size() < clen ? -1 : (v.size() > clen ? 1 : 0);
}

// Each member takes two entries, the member and then its score, so 6 entries are 3 members.
unsigned int zzlLength(unsigned char *zl) { return ziplistLen(zl) / 2; }

void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    serverAssert(*eptr != nullptr && *sptr != nullptr);
    // Steps one pair forward. Past the last pair both pointers become null. A member is always
    // followed by its score, hence the assert.
    unsigned char *e = ziplistNext(zl, *sptr), *s = nullptr;
    if (e) {
        s = ziplistNext(zl, e);
        serverAssert(s != nullptr);
    }
    *eptr = e;
    *sptr = s;
}

void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    serverAssert(*eptr != nullptr && *sptr != nullptr);
    // Steps one pair back: the entry before a member is the previous score, and its member comes
    // before that. Before the first pair both pointers become null.
    unsigned char *s = ziplistPrev(zl, *eptr), *e = nullptr;
    if (s) {
        e = ziplistPrev(zl, s);
        serverAssert(e != nullptr);
    }
    *eptr = e;
    *sptr = s;
}

static int zzlIsInRange(unsigned char *zl, const zrangespec *range) {
    if (zslRangeEmpty(range)) return 0;
    // Index -1 is the last entry, which is the highest score. Index 1 is the first score. A
    // non-empty ziplist has both.
    unsigned char *p = ziplistIndex(zl, -1);
    if (p == nullptr) return 0;
    if (!zslValueGteMin(zzlGetScore(p), range)) return 0;
    p = ziplistIndex(zl, 1);
    serverAssert(p != nullptr);
    return zslValueLteMax(zzlGetScore(p), range);
}

unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    // A linear scan from the front. The first pair reaching min decides, and it is reported only
    // if it is also within max.
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        double score = zzlGetScore(sptr);
        if (zslValueGteMin(score, range)) return zslValueLteMax(score, range) ? eptr : nullptr;
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    // Index -2 is the last member. The walk goes back one pair at a time until a score is within
    // max.
    unsigned char *eptr = ziplistIndex(zl, -2), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        double score = zzlGetScore(sptr);
        if (zslValueLteMax(score, range)) return zslValueGteMin(score, range) ? eptr : nullptr;
        // The previous score comes first. Null means the first pair has been passed.
        sptr = ziplistPrev(zl, eptr);
        if (sptr == nullptr) break;
        eptr = ziplistPrev(zl, sptr);
        serverAssert(eptr != nullptr);
    }
    return nullptr;
}

static bool zzlLexValueGteMin(unsigned char *p, const zlexrangespec *range) {
    // buf keeps an integer member's text alive for the length of the comparison.
    char buf[LONG_STR_SIZE];
    return lexGteMin(zzlEntryBytes(p, buf), range);
}

static bool zzlLexValueLteMax(unsigned char *p, const zlexrangespec *range) {
    char buf[LONG_STR_SIZE];
    return lexLteMax(zzlEntryBytes(p, buf), range);
}

static int zzlIsInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (zslLexRangeEmpty(range)) return 0;
    // Lex bounds are tested on members. Index -2 is the last member, which is the greatest, and
    // index 0 is the first.
    unsigned char *p = ziplistIndex(zl, -2);
    if (p == nullptr) return 0;
    if (!zzlLexValueGteMin(p, range)) return 0;
    p = ziplistIndex(zl, 0);
    serverAssert(p != nullptr);
    return zzlLexValueLteMax(p, range);
}

unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (!zzlIsInLexRange(zl, range)) return nullptr;
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        // The first member at or above min decides, and it is reported only if it is also within
        // max.
        if (zzlLexValueGteMin(eptr, range)) return zzlLexValueLteMax(eptr, range) ? eptr : nullptr;
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (!zzlIsInLexRange(zl, range)) return nullptr;
    unsigned char *eptr = ziplistIndex(zl, -2), *sptr;
    while (eptr != nullptr) {
        if (zzlLexValueLteMax(eptr, range)) return zzlLexValueGteMin(eptr, range) ? eptr : nullptr;
        sptr = ziplistPrev(zl, eptr);
        if (sptr == nullptr) break;
        eptr = ziplistPrev(zl, sptr);
        serverAssert(eptr != nullptr);
    }
    return nullptr;
}

unsigned char *zzlFind(unsigned char *zl, sds ele, double *score) {
    // A linear scan that compares members only, pair by pair. It returns the member entry, and the
    // score is parsed only on a match and only when asked for.
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        // ziplistCompare also matches integer entries against the member's text.
        if (ziplistCompare(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele))) {
            if (score) *score = zzlGetScore(sptr);
            return eptr;
        }
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr) {
    // The first delete leaves p on the score, and the second removes it. The returned list may
    // have moved, so callers replace their pointer.
    unsigned char *p = eptr;
    zl = ziplistDelete(zl, &p);
    zl = ziplistDelete(zl, &p);
    return zl;
}

/* Inserts (ele, score) before eptr, or at the end when eptr is null. */
static unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, sds ele, double score) {
    char scorebuf[MAX_D2STRING_CHARS];
    // Scores are stored as their d2string text and read back by zzlGetScore.
    int scorelen = d2string(scorebuf, sizeof(scorebuf), score);
    if (eptr == nullptr) {
        zl = ziplistPush(zl, (unsigned char *)ele, (unsigned int)sdslen(ele), ZIPLIST_TAIL);
        zl = ziplistPush(zl, (unsigned char *)scorebuf, (unsigned int)scorelen, ZIPLIST_TAIL);
    } else {
        // ziplistInsert can reallocate, so eptr is rebuilt from its offset. At that offset now
        // sits the new member.
        size_t offset = (size_t)(eptr - zl);
        zl = ziplistInsert(zl, eptr, (unsigned char *)ele, (unsigned int)sdslen(ele));
        eptr = zl + offset;
        /* The old element now follows the new one: the score goes between. */
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        zl = ziplistInsert(zl, sptr, (unsigned char *)scorebuf, (unsigned int)scorelen);
    }
    return zl;
}

unsigned char *zzlInsert(unsigned char *zl, sds ele, double score) {
    // Finds the first pair that sorts after (score, ele), in the same order the skip list uses.
    // With (1, "b") and (2, "a") present, (1, "c") goes before (2, "a"). It does not look for an
    // existing copy of the member, so callers delete one first.
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != nullptr);
        double s = zzlGetScore(sptr);
        if (s > score || (s == score && zzlCompareElements(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele)) > 0))
            return zzlInsertAt(zl, eptr, ele, score);
        eptr = ziplistNext(zl, sptr);
    }
    // Nothing sorts after it, so the pair is appended.
    return zzlInsertAt(zl, nullptr, ele, score);
}

unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted) {
    unsigned long num = 0;
    // Starts at the first pair in range. Each pass removes the pair at eptr, and the loop stops
    // when no score follows eptr.
    unsigned char *eptr = zzlFirstInRange(zl, range), *sptr;
    while (eptr && (sptr = ziplistNext(zl, eptr)) != nullptr) {
        if (!zslValueLteMax(zzlGetScore(sptr), range)) break;
        /* eptr keeps its offset: it then points at the next element. */
        zl = ziplistDelete(zl, &eptr);
        zl = ziplistDelete(zl, &eptr);
        num++;
    }
    if (deleted) *deleted = num;
    return zl;
}

unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted) {
    unsigned long num = 0;
    unsigned char *eptr = zzlFirstInLexRange(zl, range), *sptr;
    while (eptr && (sptr = ziplistNext(zl, eptr)) != nullptr) {
        if (!zzlLexValueLteMax(eptr, range)) break;
        zl = ziplistDelete(zl, &eptr);
        zl = ziplistDelete(zl, &eptr);
        num++;
    }
    if (deleted) *deleted = num;
    return zl;
}

unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start, unsigned int end, unsigned long *deleted) {
    // start and end are 1-based and inclusive. For start 2 and end 3, ziplist index 2 is the
    // second member and 4 entries go, which are pairs 2 and 3.
    unsigned int num = end - start + 1;
    if (deleted) *deleted = num;
    return ziplistDeleteRange(zl, 2 * (int)(start - 1), 2 * num);
}

/* ------------------------------------------------------------------------ */
/* Sorted-set values                                                        */
/* ------------------------------------------------------------------------ */

robj *createZsetObject(void) {
    // The table's keys and values point into list nodes, so every member must go in through
    // zslInsert and then dictAdd on the node.
    zset *zs = (zset *)zmalloc(sizeof(*zs));
    zs->dict = dictCreate(&zsetDictType, nullptr);
    zs->zsl = zslCreate();
    robj *o = createObject(OBJ_ZSET, zs);
    o->encoding = OBJ_ENCODING_SKIPLIST;
    return o;
}

void freeZsetValue(robj *o) {
    switch (o->encoding) {
    case OBJ_ENCODING_SKIPLIST: {
        zset *zs = (zset *)o->ptr;
        // The table goes first: it owns neither keys nor values. zslFree then frees every node
        // together with its member.
        dictRelease(zs->dict);
        zslFree(zs->zsl);
        zfree(zs);
        break;
    }
    case OBJ_ENCODING_ZIPLIST: zfree(o->ptr); break;
    default: serverPanic("Unknown sorted set encoding");
    }
}

size_t zsetComputeSize(robj *o, size_t samples) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return sizeof(*o) + ziplistBlobLen((unsigned char *)o->ptr);
    if (o->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    zset *zs = (zset *)o->ptr;
    dict *d = zs->dict;
    // Fixed parts: the robj, the zset, the list head, the header node and the table's bucket
    // array.
    size_t asize = sizeof(*o) + sizeof(zset) + sizeof(zskiplist) + zmalloc_size(zs->zsl->header) +
                   sizeof(dictEntry *) * dictSlots(d);
    /* Sample from the lowest members: each costs its node (which holds the
     * member) and its table entry. */
    zskiplistNode *znode = zs->zsl->header->level[0].forward;
    size_t elesize = 0, seen = 0;
    while (znode && seen < samples) {
        elesize += sizeof(dictEntry) + zmalloc_size(sdsAllocPtr(znode->ele));
        seen++;
        znode = znode->level[0].forward;
    }
    // Example: 4 sampled members costing 400 bytes in all, in a table of 1000 members, add 100 per
    // member, or 100000. An empty set adds nothing.
    if (seen) asize += (size_t)((double)elesize / (double)seen * (double)dictSize(d));
    return asize;
}

dict *zsetMemberDict(const robj *zobj) {
    if (zobj->type != OBJ_ZSET || zobj->encoding != OBJ_ENCODING_SKIPLIST) return nullptr;
    return static_cast<zset *>(zobj->ptr)->dict;
}

/* The look-ahead of a batch of pipelined inserts: their skip-list searches
 * walked in lock step, one step of each per round, each step prefetching the
 * node the next round of that search compares with. The misses of a whole
 * batch overlap instead of coming one after another, and the commands then
 * find their paths in the cache. Only reads; nothing found is kept. */
namespace {
struct zslPrefetchWalk {
    // The node this walk stands on, starting at the header.
    const zskiplistNode *x;
    // The level the walk is on. It only decreases.
    int level;
    // The score the walk searches for. For an existing member this is its current score, since
    // that is where its update searches first.
    double score;
    const char *ele;
    size_t len;
    size_t back; /* from a node to where such a member would start */
};
} // namespace

/* The member's entry in d, if there: the same walk a lookup makes. */
static const dictEntry *zsetPrefetchFindMember(const dict *d, uint64_t hash, const char *ele, size_t len) {
    // This repeats the table's own lookup: the bucket chain in each table, the second one only
    // while rehashing. It only reads, so nothing is moved or rehashed.
    for (int t = 0; t <= 1; t++) {
        const dictTable *ht = &d->ht[t];
        // A table with no buckets holds nothing.
        if (ht->size == 0) continue;
        for (const dictEntry *he = ht->table[hash & ht->sizemask]; he; he = he->next) {
            sds k = (sds)he->key;
            if (sdslen(k) == len && memcmp(k, ele, len) == 0) return he;
        }
        // Outside rehashing the second table is empty and is not read.
        if (!dictIsRehashing(d)) break;
    }
    return nullptr;
}

/* Whether a batch's look-ahead is worth its member checks. Finding out which
 * members are new waits on every candidate's table entry, and only a batch
 * with two or more searches to overlap gains anything: while the recent
 * batches held fewer than that on average (a set whose members mostly exist
 * already), only one batch in ZSL_LOOKAHEAD_SAMPLE is checked, to notice when
 * inserts come back. Main thread only, like the look-ahead itself. */
#define ZSL_LOOKAHEAD_SAMPLE 8
// Shared by every call. The counter is fixed point times 16, so a value of 24 means 1.5 searches.
static struct {
    int walks16 = 16 * 16; /* searches per checked batch, x16, moving average */
    unsigned skipped = 0;
} zslLookahead;

void zsetPrefetchInsertPaths(robj *const *zobjs, const char *const *members, const size_t *mlens,
                             const uint64_t *mhashes, const double *scores, int n) {
    // At most 32 inserts are followed. The rest of a larger batch is ignored.
    constexpr int MAX = 32;
    /* A search takes about 4 steps per level; a longer one is unlucky
     * enough not to be worth following. */
    constexpr int MAX_ROUNDS = 4 * ZSKIPLIST_MAXLEVEL;
    zslPrefetchWalk walk[MAX];
    int active = 0;
    // n is capped so walk[] cannot overflow.
    if (n > MAX) n = MAX;
    // Only inserts that zsetAddMember would search a skip list for are followed: a sorted set in
    // that encoding with a non-NaN score. Missing keys and ziplists are left out.
    auto candidate = [&](int i) {
        const robj *o = zobjs[i];
        return o && o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST && !std::isnan(scores[i]);
    };
    // Below an average of 2 searches per checked batch, a batch with no candidate costs nothing at
    // all. Of the others, only every ZSL_LOOKAHEAD_SAMPLE-th one goes on to be checked.
    if (zslLookahead.walks16 < 2 * 16) {
        bool any = false;
        for (int i = 0; i < n && !any; i++) any = candidate(i);
        // skipped counts up with every passed batch, so the eighth, sixteenth and so on are the
        // ones checked.
        if (!any || ++zslLookahead.skipped % ZSL_LOOKAHEAD_SAMPLE != 0) return;
    }
    bool checked = false;
    for (int i = 0; i < n; i++) {
        if (!candidate(i)) continue;
        checked = true;
        const zset *zs = (const zset *)zobjs[i]->ptr;
        double score = scores[i];
        /* A member already there with this score leaves the list alone; with
         * another, its update starts with a search for the node it has. */
        if (const dictEntry *de = zsetPrefetchFindMember(zs->dict, mhashes[i], members[i], mlens[i])) {
            // The table's value points at the node's score.
            double cur = *(const double *)de->v.val;
            if (cur == score) continue;
            score = cur;
        }
        const zskiplistNode *h = zs->zsl->header;
        // The walk starts where zslLink starts: at the header, on the top level.
        int level = zs->zsl->level - 1;
        size_t back = zslMemberBack(mlens[i]);
        // The first node the walk will compare with.
        if (h->level[level].forward) zslPrefetchNode(h->level[level].forward, back);
        walk[active++] = {h, level, score, members[i], mlens[i], back};
    }
    // A moving average weighted 1/8 in integers. From 256, a batch with no searches brings it to
    // 256 + (0 - 256) / 8 = 224. A run of batches with 0 or 1 searches pulls it below 32 and turns
    // on sampling.
    if (checked) zslLookahead.walks16 += (active * 16 - zslLookahead.walks16) / 8;
    /* A lone search overlaps nothing: the command's own search, which
     * prefetches a few nodes ahead, does as well. */
    if (active < 2) return;
    // Each round moves every live walk one step, forward on its level or down one level. The
    // rounds stop when all walks are done or MAX_ROUNDS is reached.
    for (int round = 0; active > 0 && round < MAX_ROUNDS; round++) {
        for (int j = 0; j < active;) {
            zslPrefetchWalk &w = walk[j];
            const zskiplistNode *next = w.x->level[w.level].forward;
            // This is the same comparison zslLink makes, so the walk follows exactly the path the
            // insert will take.
            if (next && zslNodeBefore(next, w.score, w.ele, w.len)) {
                w.x = next;
            } else if (w.level == 0) {
                // The last live walk moves into slot j. j is not incremented, so the moved walk is
                // also advanced in this round.
                walk[j] = walk[--active]; /* done: its insert point is loaded */
                continue;
            } else {
                w.level--;
            }
            /* Only the node this walk compares with next: the other walks
             * keep enough loads in flight. */
            if (const zskiplistNode *ahead = w.x->level[w.level].forward) zslPrefetchNode(ahead, w.back);
            j++;
        }
    }
}

unsigned long zsetLength(const robj *zobj) {
    // The two encodings count differently: the ziplist holds two entries per member, and the skip
    // list keeps its own length.
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) return zzlLength((unsigned char *)zobj->ptr);
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) return ((const zset *)zobj->ptr)->zsl->length;
    serverPanic("Unknown sorted set encoding");
}

void zsetConvert(robj *zobj, int encoding) {
    // Converting to the current encoding does nothing.
    if (zobj->encoding == (unsigned)encoding) return;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        if (encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown target encoding");
        unsigned char *zl = (unsigned char *)zobj->ptr;
        zset *zs = (zset *)zmalloc(sizeof(*zs));
        zs->dict = dictCreate(&zsetDictType, nullptr);
        zs->zsl = zslCreate();
        unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
        while (eptr != nullptr) {
            sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != nullptr);
            double score = zzlGetScore(sptr);
            char buf[LONG_STR_SIZE];
            std::string_view v = zzlEntryBytes(eptr, buf);
            // Ziplist order is already the sorted order. zslInsert copies the bytes, so the view
            // into buf or the ziplist is not kept.
            zskiplistNode *node = zslInsert(zs->zsl, score, v.data(), v.size());
            // dictAdd fails only on a duplicate member, so a ziplist holding one member twice
            // stops the server here.
            serverAssert(dictAdd(zs->dict, node->ele, &node->score) == DICT_OK);
            eptr = ziplistNext(zl, sptr);
        }
        // The ziplist is freed only after every member has been copied out.
        zfree(zl);
        zobj->ptr = zs;
        zobj->encoding = OBJ_ENCODING_SKIPLIST;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        if (encoding != OBJ_ENCODING_ZIPLIST) serverPanic("Unknown target encoding");
        unsigned char *zl = ziplistNew();
        zset *zs = (zset *)zobj->ptr;
        // Releasing the table frees no members, since those live in the nodes. The list head and
        // header are freed next, and the nodes are still reached through the saved first node.
        dictRelease(zs->dict);
        zskiplistNode *node = zs->zsl->header->level[0].forward;
        zfree(zs->zsl->header);
        zfree(zs->zsl);
        while (node) {
            // Nodes come out in ascending order, so appending at the tail keeps the ziplist sorted
            // without a search.
            zl = zzlInsertAt(zl, nullptr, node->ele, node->score);
            zskiplistNode *next = node->level[0].forward;
            // A node is freed only after its member has been copied into the ziplist.
            zslFreeNode(node);
            node = next;
        }
        zfree(zs);
        zobj->ptr = zl;
        zobj->encoding = OBJ_ENCODING_ZIPLIST;
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

void zsetConvertToZiplistIfNeeded(robj *zobj, size_t maxelelen, size_t totelelen) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) return;
    zset *zs = (zset *)zobj->ptr;
    // All three limits must hold: member count, longest member, and total member bytes. Callers
    // track the last two while building the set, as zsetResultAdd does.
    if (zs->zsl->length <= server.zset_max_ziplist_entries && maxelelen <= server.zset_max_ziplist_value &&
        ziplistSafeToAdd(nullptr, totelelen))
        zsetConvert(zobj, OBJ_ENCODING_ZIPLIST);
}

int zsetScore(robj *zobj, sds member, double *score) {
    // A null object or member gives C_ERR, so ZMSCORE on a missing key answers a null for each
    // member. score is written only on success.
    if (!zobj || !member) return C_ERR;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        if (zzlFind((unsigned char *)zobj->ptr, member, score) == nullptr) return C_ERR;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        // The table maps a member to a pointer at its node's score.
        dictEntry *de = dictFind(((zset *)zobj->ptr)->dict, member);
        if (de == nullptr) return C_ERR;
        *score = *(double *)dictGetVal(de);
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return C_OK;
}

/* Member hashes the look-ahead computed, kept for the ZADDs that will look
 * the same members up, in request order. A command takes the first entry
 * with exactly its bytes (the hash depends on nothing else but the seed,
 * fixed at start), dropping the
 * ones before it: requests that did something else, or ran elsewhere. No
 * match leaves the queue alone and the command hashes for itself. Main
 * thread only, like the look-ahead. */
#define ZSET_HASH_MEMO_SIZE 32
// Only members up to this many bytes are noted, so every entry can keep its bytes inline for the
// comparison.
#define ZSET_HASH_MEMO_BYTES 48
namespace {
struct zsetHashMemoEntry {
    // The member table's hash, computed by the look-ahead.
    uint64_t hash;
    // The member's length, at most ZSET_HASH_MEMO_BYTES.
    uint32_t len;
    char bytes[ZSET_HASH_MEMO_BYTES];
};
struct zsetHashMemo {
    zsetHashMemoEntry entries[ZSET_HASH_MEMO_SIZE];
    unsigned head = 0, tail = 0; /* free-running; tail - head entries */
};
zsetHashMemo zsetMemo;
} // namespace

void zsetNoteMemberHashes(robj *const *zobjs, const char *const *members, const size_t *mlens,
                          const uint64_t *mhashes, const double *scores, int n) {
    for (int i = 0; i < n; i++) {
        const robj *o = zobjs[i];
        // This is the look-ahead's candidate filter plus the length cap, so only members that a
        // ZADD will hash for a skip list are noted.
        if (!o || o->type != OBJ_ZSET || o->encoding != OBJ_ENCODING_SKIPLIST || std::isnan(scores[i]) ||
            mlens[i] > ZSET_HASH_MEMO_BYTES)
            continue;
        // When the queue is full the oldest entry is dropped. With 32 held, the 33rd note replaces
        // the first.
        if (zsetMemo.tail - zsetMemo.head == ZSET_HASH_MEMO_SIZE) zsetMemo.head++;
        // The counters run freely and wrap as unsigned, so tail - head stays the count and the
        // index is taken modulo the size.
        zsetHashMemoEntry &e = zsetMemo.entries[zsetMemo.tail++ % ZSET_HASH_MEMO_SIZE];
        e.hash = mhashes[i];
        e.len = (uint32_t)mlens[i];
        memcpy(e.bytes, members[i], mlens[i]);
    }
}

/* The member table's hash of ele: from the look-ahead when it has it. */
static uint64_t zsetMemberHash(dict *d, sds ele, bool noted) {
    // Noted hashes are used only by ZADD's own members and only for a table hashing with
    // dictSdsHash. Everything else hashes for itself.
    if (!noted || d->type->hashFunction != dictSdsHash) return dictGetHash(d, ele);
    size_t len = sdslen(ele);
    // The scan runs oldest first. With "a", "b", "c" queued, looking up "b" returns its hash and
    // moves head past it. "a" is dropped and "c" stays for the next command.
    for (unsigned i = zsetMemo.head; i != zsetMemo.tail; i++) {
        const zsetHashMemoEntry &e = zsetMemo.entries[i % ZSET_HASH_MEMO_SIZE];
        if (e.len == len && memcmp(e.bytes, ele, len) == 0) {
            zsetMemo.head = i + 1;
            return e.hash;
        }
    }
    // On no match the queue is left as it was.
    return dictGetHash(d, ele);
}

/* Applies the NX / INCR / GT / LT rules to an existing member. Returns false
 * (with *out_flags set) when nothing is to change. */
static bool zsetAddRulesAllowUpdate(int in_flags, double curscore, double *score, int *out_flags) {
    // NX never changes an existing member. The caller counts this as not processed.
    if (in_flags & ZADD_IN_NX) {
        *out_flags |= ZADD_OUT_NOP;
        return false;
    }
    // With INCR the argument is an increment: current 5 with argument 2 gives 7, and GT or LT
    // below then compare 7 with 5.
    if (in_flags & ZADD_IN_INCR) {
        *score += curscore;
        // inf plus -inf gives NaN. The member is left alone and the caller replies an error.
        if (std::isnan(*score)) {
            *out_flags |= ZADD_OUT_NAN;
            return false;
        }
    }
    // LT allows only a lower score and GT only a higher one. An equal score is refused by both.
    if (((in_flags & ZADD_IN_LT) && *score >= curscore) || ((in_flags & ZADD_IN_GT) && *score <= curscore)) {
        *out_flags |= ZADD_OUT_NOP;
        return false;
    }
    return true;
}

/* zsetAdd; `noted`: ZADD's own members, whose hashes the look-ahead may have
 * kept (zsetNoteMemberHashes). */
static int zsetAddMember(robj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore,
                         bool noted) {
    *out_flags = 0;
    // A NaN score is refused. A return of 0 is the only error signal ZADD reacts to.
    if (std::isnan(score)) {
        *out_flags = ZADD_OUT_NAN;
        return 0;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        double curscore;
        unsigned char *eptr = zzlFind((unsigned char *)zobj->ptr, ele, &curscore);
        if (eptr != nullptr) {
            // Only a NaN from INCR returns 0. NX, GT and LT refusals set ZADD_OUT_NOP and return
            // 1.
            if (!zsetAddRulesAllowUpdate(in_flags, curscore, &score, out_flags)) return (*out_flags & ZADD_OUT_NAN) ? 0 : 1;
            // newscore is reported even when the score does not change.
            if (newscore) *newscore = score;
            // A ziplist has no in-place move, so the pair is deleted and reinserted at its sorted
            // place. An unchanged score leaves it alone, without the UPDATED flag.
            if (score != curscore) {
                zobj->ptr = zzlDelete((unsigned char *)zobj->ptr, eptr);
                zobj->ptr = zzlInsert((unsigned char *)zobj->ptr, ele, score);
                *out_flags |= ZADD_OUT_UPDATED;
            }
            return 1;
        }
        // XX with an absent member adds nothing and is reported as a no-op.
        if (in_flags & ZADD_IN_XX) {
            *out_flags |= ZADD_OUT_NOP;
            return 1;
        }
        // Adding would break a ziplist limit: too many pairs, a member longer than allowed, or a
        // list too big for the member plus a score text of up to MAX_D2STRING_CHARS. The set
        // becomes a skip list, and the member is added by the code below.
        if (zzlLength((unsigned char *)zobj->ptr) + 1 > server.zset_max_ziplist_entries ||
            sdslen(ele) > server.zset_max_ziplist_value ||
            !ziplistSafeToAdd((unsigned char *)zobj->ptr, sdslen(ele) + MAX_D2STRING_CHARS)) {
            zsetConvert(zobj, OBJ_ENCODING_SKIPLIST);
            /* and add below */
        } else {
            zobj->ptr = zzlInsert((unsigned char *)zobj->ptr, ele, score);
            if (newscore) *newscore = score;
            *out_flags |= ZADD_OUT_ADDED;
            return 1;
        }
    }

    if (zobj->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    zset *zs = (zset *)zobj->ptr;
    /* One hash for the find and the add, often the look-ahead's: most ZADDs
     * find their member, and finding it through dictAddRaw measured no faster. */
    const uint64_t hash = zsetMemberHash(zs->dict, ele, noted);
    dictEntry *de = dictFindWithHash(zs->dict, ele, hash);
    if (de != nullptr) {
        double curscore = *(double *)dictGetVal(de);
        if (!zsetAddRulesAllowUpdate(in_flags, curscore, &score, out_flags)) return (*out_flags & ZADD_OUT_NAN) ? 0 : 1;
        if (newscore) *newscore = score;
        if (score != curscore) {
            // zslUpdateScore searches with the old score, which the table gave.
            zskiplistNode *znode = zslUpdateScore(zs->zsl, curscore, ele, score);
            /* The node may be a new one: repoint the table at its score. */
            dictSetVal(zs->dict, de, &znode->score);
            *out_flags |= ZADD_OUT_UPDATED;
        }
        return 1;
    }
    if (in_flags & ZADD_IN_XX) {
        *out_flags |= ZADD_OUT_NOP;
        return 1;
    }
    // The node holds its own copy of ele, and the table is keyed on that copy, so the caller keeps
    // ownership of ele.
    zskiplistNode *znode = zslInsert(zs->zsl, score, ele, sdslen(ele));
    // The hash computed for the find is reused for the add. The member was just found absent, so
    // the assert only fails on a broken table.
    dictEntry *added = dictAddRawWithHash(zs->dict, znode->ele, hash, nullptr);
    serverAssert(added != nullptr);
    dictSetVal(zs->dict, added, &znode->score);
    *out_flags |= ZADD_OUT_ADDED;
    if (newscore) *newscore = score;
    return 1;
}

int zsetAdd(robj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore) {
    // noted is false here. Callers other than ZADD never had hashes noted for them, and scanning
    // the queue could drop entries that queued ZADDs still expect.
    return zsetAddMember(zobj, score, ele, in_flags, out_flags, newscore, false);
}

/* Shrinks a member table that removals left sparse. */
static void zsetShrinkIfNeeded(dict *d) {
    unsigned long size = dictSlots(d), used = dictSize(d);
    // Example: 1024 buckets holding 100 members is 9%, so the table is resized. A table at the
    // initial size is never shrunk.
    if (size > DICT_HT_INITIAL_SIZE && used * 100 / size < 10) dictResize(d);
}

static int zsetRemoveFromSkiplist(zset *zs, sds ele) {
    dictEntry *de = dictUnlink(zs->dict, ele);
    if (de == nullptr) return 0;
    // The score is read before the entry goes, because it locates the node in the list.
    double score = *(double *)dictGetVal(de);
    /* The node owns the sds the entry points at: free the entry first. */
    dictFreeUnlinkedEntry(zs->dict, de);
    // The member was in the table, so it must be in the list under that score.
    serverAssert(zslDelete(zs->zsl, score, ele, nullptr));
    zsetShrinkIfNeeded(zs->dict);
    return 1;
}

int zsetDel(robj *zobj, sds ele) {
    // Returns 1 when a member was removed and 0 when it was absent. An emptied set is left for the
    // caller to delete.
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *eptr = zzlFind((unsigned char *)zobj->ptr, ele, nullptr);
        if (eptr == nullptr) return 0;
        zobj->ptr = zzlDelete((unsigned char *)zobj->ptr, eptr);
        return 1;
    }
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) return zsetRemoveFromSkiplist((zset *)zobj->ptr, ele);
    serverPanic("Unknown sorted set encoding");
}

long zsetRank(robj *zobj, sds ele, int reverse) {
    // Ranks are 0-based, counted from the lowest member, or from the highest with reverse. -1
    // means the member is absent.
    unsigned long llen = zsetLength(zobj);
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
        long rank = 0;
        while (eptr != nullptr) {
            // Example: of 5 members, the one at forward rank 1 has reverse rank 5 - 1 - 1 = 3.
            if (ziplistCompare(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele)))
                return reverse ? (long)llen - 1 - rank : rank;
            rank++;
            sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != nullptr);
            eptr = ziplistNext(zl, sptr);
        }
        return -1;
    }
    if (zobj->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    zset *zs = (zset *)zobj->ptr;
    dictEntry *de = dictFind(zs->dict, ele);
    if (de == nullptr) return -1;
    double score = *(double *)dictGetVal(de);
    unsigned long rank = zslGetRank(zs->zsl, score, ele);
    serverAssert(rank != 0);
    // zslGetRank is 1-based. Rank 2 of 5 gives 1 forward and 5 - 2 = 3 in reverse.
    return reverse ? (long)(llen - rank) : (long)rank - 1;
}

robj *zsetDup(robj *o) {
    serverAssert(o->type == OBJ_ZSET);
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        // A ziplist is one contiguous block, so a byte copy is a complete duplicate.
        size_t sz = ziplistBlobLen(zl);
        unsigned char *copy = (unsigned char *)zmalloc(sz);
        memcpy(copy, zl, sz);
        robj *zobj = createObject(OBJ_ZSET, copy);
        zobj->encoding = OBJ_ENCODING_ZIPLIST;
        return zobj;
    }
    if (o->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    robj *zobj = createZsetObject();
    zset *zs = (zset *)o->ptr, *new_zs = (zset *)zobj->ptr;
    // Sizing the new table up front avoids rehashing while it fills.
    dictExpand(new_zs->dict, dictSize(zs->dict));
    /* From the tail backwards: every insert lands at the front, cheaply. */
    for (zskiplistNode *ln = zs->zsl->tail; ln; ln = ln->backward) {
        // Each new node gets its own copy of the member, and the new table is keyed on that copy.
        zskiplistNode *node = zslInsert(new_zs->zsl, ln->score, ln->ele, sdslen(ln->ele));
        serverAssert(dictAdd(new_zs->dict, node->ele, &node->score) == DICT_OK);
    }
    return zobj;
}

void zsetTypeRandomElement(robj *zsetobj, unsigned long zsetsize, ziplistEntry *key, double *score) {
    if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zsetobj->ptr;
        dictEntry *de = dictGetFairRandomKey(zs->dict);
        sds s = (sds)dictGetKey(de);
        // The key points into the set's own member, so it is valid only until the set changes. The
        // ziplist branch fills key through ziplistRandomPair instead.
        key->sval = (unsigned char *)s;
        key->slen = (unsigned int)sdslen(s);
        if (score) *score = *(double *)dictGetVal(de);
    } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry val;
        ziplistRandomPair((unsigned char *)zsetobj->ptr, zsetsize, key, &val);
        // The score entry may be an integer or text.
        if (score) *score = val.sval ? zzlStrtod(val.sval, val.slen) : (double)val.lval;
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

namespace {
struct zsetValidateData {
    // The number of entries seen so far. Even values are member positions.
    long count;
    // The members seen so far, as owned copies.
    dict *members;
};
} // namespace

static int zsetValidateEntry(unsigned char *p, void *userdata) {
    zsetValidateData *data = (zsetValidateData *)userdata;
    /* Members sit at even positions; each must be new. */
    if ((data->count++ & 1) == 0) {
        sds member = ziplistGetObject(p);
        // A repeated member fails validation. Its copy was not taken by the table, so it is freed
        // here, and returning 0 stops the walk.
        if (dictAdd(data->members, member, nullptr) != DICT_OK) {
            sdsfree(member);
            return 0;
        }
    }
    return 1;
}

int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    // Without deep, only the ziplist's own structure is checked.
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    // This table owns its keys and frees them on release, unlike zsetDictType.
    static dictType memberSetType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                     nullptr};
    zsetValidateData data = {0, dictCreate(&memberSetType, nullptr)};
    int ret = ziplistValidateIntegrity(zl, size, 1, zsetValidateEntry, &data);
    // An odd count means the last member has no score.
    if (data.count & 1) ret = 0;
    dictRelease(data.members);
    return ret;
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

static bool argIs(robj *o, const char *word) {
    // The match ignores case, so "WithScores" matches "withscores". INT-encoded arguments never
    // match a word.
    return sdsEncodedObject(o) && !strcasecmp((const char *)o->ptr, word);
}

/* A new sorted set sized for `size_hint` members whose longest is `maxelelen`
 * bytes, in the encoding it would end up in. */
static robj *zsetTypeCreate(size_t size_hint, size_t maxelelen) {
    // A ziplist is chosen only when both the hint and the longest member fit, and never when the
    // entry limit is 0.
    if (size_hint <= server.zset_max_ziplist_entries && maxelelen <= server.zset_max_ziplist_value &&
        server.zset_max_ziplist_entries != 0)
        return createZsetZiplistObject();
    robj *zobj = createZsetObject();
    // A hint of 0 or 1 gets no presizing.
    if (size_hint > 1) dictExpand(((zset *)zobj->ptr)->dict, size_hint);
    return zobj;
}

static void zaddGenericCommand(client *c, int flags) {
    static const char *nanerr = "resulting score is not a number (NaN)";
    robj *key = c->argv[1];
    int ch = 0;

    // Options come between the key and the first score.
    int scoreidx = 2;
    for (; scoreidx < c->argc; scoreidx++) {
        robj *opt = c->argv[scoreidx];
        /* Every option is a word of 2 or 4 letters; scores never are. */
        if (!sdsEncodedObject(opt)) break;
        size_t optlen = sdslen((sds)opt->ptr);
        // An argument that fails the shape test, or a 2- or 4-letter word that is no option, ends
        // the options and is taken as the first score. "inf" has 3 letters and "-inf" starts with
        // '-', so neither is mistaken for an option.
        if ((optlen != 2 && optlen != 4) || !isalpha((unsigned char)((sds)opt->ptr)[0])) break;
        if (argIs(opt, "nx")) flags |= ZADD_IN_NX;
        else if (argIs(opt, "xx")) flags |= ZADD_IN_XX;
        else if (argIs(opt, "ch")) ch = 1;
        else if (argIs(opt, "incr")) flags |= ZADD_IN_INCR;
        else if (argIs(opt, "gt")) flags |= ZADD_IN_GT;
        else if (argIs(opt, "lt")) flags |= ZADD_IN_LT;
        else break;
    }
    const bool incr = flags & ZADD_IN_INCR, nx = flags & ZADD_IN_NX, xx = flags & ZADD_IN_XX;
    const bool gt = flags & ZADD_IN_GT, lt = flags & ZADD_IN_LT;

    int elements = c->argc - scoreidx;
    // The pairs must be complete and there must be at least one, so "ZADD k 1" and "ZADD k NX" are
    // errors.
    if (elements % 2 || !elements) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    elements /= 2;
    if (nx && xx) {
        addReplyError(c, "XX and NX options at the same time are not compatible");
        return;
    }
    // GT and LT need an existing score to compare against, and NX allows only new members. GT with
    // LT can never both hold.
    if ((gt && nx) || (lt && nx) || (gt && lt)) {
        addReplyError(c, "GT, LT, and/or NX options at the same time are not compatible");
        return;
    }
    if (incr && elements > 1) {
        addReplyError(c, "INCR option supports a single increment-element pair");
        return;
    }

    /* Most calls add a few pairs: no allocation for those. */
    double fewscores[16];
    double *scores = elements <= 16 ? fewscores : (double *)zmalloc(sizeof(double) * (size_t)elements);
    // freeScores runs on every exit from here on, whichever array is in use.
    auto freeScores = [&]() {
        if (scores != fewscores) zfree(scores);
    };
    for (int j = 0; j < elements; j++) {
        robj *arg = c->argv[scoreidx + j * 2];
        /* Whole numbers are the common score; a canonical integer text (no
         * sign but '-', no leading zero, so never "-0") converts exactly as
         * strtod would round it, without strtod's cost. */
        long long ll;
        if (sdsEncodedObject(arg) && string2ll((const char *)arg->ptr, sdslen((sds)arg->ptr), &ll)) {
            scores[j] = (double)ll;
            continue;
        }
        // Every score is parsed before the key is touched, so a bad score replies an error and
        // leaves the data unchanged.
        if (getDoubleFromObjectOrReply(c, arg, &scores[j], nullptr) != C_OK) {
            freeScores();
            return;
        }
    }

    long added = 0, updated = 0, processed = 0;
    double score = 0;
    robj *zobj = lookupKeyWrite(c->db, key);
    // A key of another type replies the type error here. A missing key passes on and is created
    // below.
    if (checkType(c, zobj, OBJ_ZSET)) {
        freeScores();
        return;
    }
    if (zobj == nullptr) {
        // XX never creates a key. The reply then reports 0 added, or null with INCR.
        if (xx) goto reply_to_client;
        // The encoding is chosen from the first member alone. Later members convert the set in
        // zsetAddMember when needed.
        zobj = zsetTypeCreate(1, sdslen((sds)c->argv[scoreidx + 1]->ptr));
        dbAdd(c->db, key, zobj);
    }

    for (int j = 0; j < elements; j++) {
        int retflags = 0;
        double newscore;
        score = scores[j];
        sds ele = (sds)c->argv[scoreidx + 1 + j * 2]->ptr;
        // true: these members come from ZADD's own arguments, whose hashes the look-ahead may have
        // noted.
        if (!zsetAddMember(zobj, score, ele, flags, &retflags, &newscore, true)) {
            addReplyError(c, nanerr);
            // The error has already been replied. cleanup skips the normal reply but still signals
            // any change made so far.
            goto cleanup;
        }
        if (retflags & ZADD_OUT_ADDED) added++;
        if (retflags & ZADD_OUT_UPDATED) updated++;
        if (!(retflags & ZADD_OUT_NOP)) processed++;
        // With INCR there is a single pair, and its resulting score is what the reply carries.
        score = newscore;
    }
    // Only members that actually changed make the data dirty. No-ops add nothing.
    server.dirty += added + updated;

reply_to_client:
    if (incr) {
        // When NX, XX, GT or LT blocked the only pair, INCR replies null.
        if (processed)
            addReplyDouble(c, score);
        else
            addReplyNull(c);
    } else {
        // CH also counts updated members. For "ZADD k CH 1 a 5 b", with a new and b moved from 3
        // to 5, the reply is 2; without CH it is 1.
        addReplyLongLong(c, ch ? added + updated : added);
    }

cleanup:
    freeScores();
    // Notifications happen only when something changed, including when a NaN stopped the loop
    // partway.
    if (added || updated) {
        /* dbAdd only wakes waiters on a new key; one that became a sorted set
         * by overwriting (a STORE over another type) must not strand them. */
        if (added) signalKeyAsReady(c->db, key, OBJ_ZSET);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, incr ? "zincr" : "zadd", key, c->db->id);
    }
}

void zaddCommand(client *c) { zaddGenericCommand(c, ZADD_IN_NONE); }

void zincrbyCommand(client *c) { zaddGenericCommand(c, ZADD_IN_INCR); }

void zremCommand(client *c) {
    robj *key = c->argv[1];
    // A missing key replies 0.
    robj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;

    long deleted = 0;
    bool keyremoved = false;
    for (int j = 2; j < c->argc; j++) {
        if (zsetDel(zobj, (sds)c->argv[j]->ptr)) deleted++;
        // An emptied set is deleted at once. The remaining arguments are not looked at, and the
        // reply counts only members actually removed.
        if (zsetLength(zobj) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
            break;
        }
    }
    if (deleted) {
        notifyKeyspaceEvent(NOTIFY_ZSET, "zrem", key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        signalModifiedKey(c, c->db, key);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// The values index events[] in zremrangeGenericCommand, so their order must not change.
enum zrangeType { ZRANGE_AUTO, ZRANGE_RANK, ZRANGE_SCORE, ZRANGE_LEX };
enum zrangeDirection { ZRANGE_DIRECTION_AUTO, ZRANGE_DIRECTION_FORWARD, ZRANGE_DIRECTION_REVERSE };

/* Ranks as given (negative from the end) to a 0-based inclusive range
 * within llen; false when it selects nothing. */
static bool zsetNormalizeRankRange(long llen, long *start, long *end) {
    // Example with llen 10: start -3 and end -1 become 7 and 9. A start of -20 becomes 0, and an
    // end of 100 becomes 9.
    if (*start < 0) *start += llen;
    if (*end < 0) *end += llen;
    if (*start < 0) *start = 0;
    // A start after the end, or past the last member, selects nothing. For example, 5 and 2 give
    // false.
    if (*start > *end || *start >= llen) return false;
    if (*end >= llen) *end = llen - 1;
    return true;
}

static void zremrangeGenericCommand(client *c, zrangeType rangetype) {
    robj *key = c->argv[1];
    long start = 0, end = 0;
    zrangespec range;
    zlexrangespec lexrange;
    // Null bounds make zslFreeLexRange at cleanup harmless on every path.
    lexrange.min = lexrange.max = nullptr;
    unsigned long deleted = 0;
    bool keyremoved = false;

    // Every argument is parsed before the key is looked up, so errors reply without changes.
    if (rangetype == ZRANGE_RANK) {
        if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
            getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
            return;
    } else if (rangetype == ZRANGE_SCORE) {
        if (zslParseRange(c->argv[2], c->argv[3], &range) != C_OK) {
            addReplyError(c, "min or max is not a float");
            return;
        }
    } else {
        if (zslParseLexRange(c->argv[2], c->argv[3], &lexrange) != C_OK) {
            addReplyError(c, "min or max not valid string range item");
            return;
        }
    }

    robj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) goto cleanup;

    // Only rank ranges depend on the set's length. Score and lex ranges are checked by the
    // deleters.
    if (rangetype == ZRANGE_RANK && !zsetNormalizeRankRange((long)zsetLength(zobj), &start, &end)) {
        addReply(c, shared.czero);
        goto cleanup;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        switch (rangetype) {
        // Both rank deleters take 1-based inclusive ranks, so the normalized 0-based values are
        // shifted by one.
        case ZRANGE_RANK: zl = zzlDeleteRangeByRank(zl, (unsigned)start + 1, (unsigned)end + 1, &deleted); break;
        case ZRANGE_SCORE: zl = zzlDeleteRangeByScore(zl, &range, &deleted); break;
        default: zl = zzlDeleteRangeByLex(zl, &lexrange, &deleted); break;
        }
        zobj->ptr = zl;
        if (zzlLength(zl) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        switch (rangetype) {
        case ZRANGE_RANK: deleted = zslDeleteRangeByRank(zs->zsl, start + 1, end + 1, zs->dict); break;
        case ZRANGE_SCORE: deleted = zslDeleteRangeByScore(zs->zsl, &range, zs->dict); break;
        default: deleted = zslDeleteRangeByLex(zs->zsl, &lexrange, zs->dict); break;
        }
        // The table is shrunk once after the batch, not once per member.
        zsetShrinkIfNeeded(zs->dict);
        if (dictSize(zs->dict) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    if (deleted) {
        // Indexed by rangetype. ZRANGE_AUTO never reaches this point.
        static const char *events[] = {"", "zremrangebyrank", "zremrangebyscore", "zremrangebylex"};
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, events[rangetype], key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
    // Nothing matched leaves deleted at 0.
    server.dirty += deleted;
    addReplyLongLong(c, (long long)deleted);

cleanup:
    if (rangetype == ZRANGE_LEX) zslFreeLexRange(&lexrange);
}

void zremrangebyrankCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_RANK); }

void zremrangebyscoreCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_SCORE); }

void zremrangebylexCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_LEX); }

/* --- Range results: to the client or into a destination key ---------------- */

namespace {

/* One range walk serves both replies and ZRANGESTORE / the store forms. */
struct zrange_result_handler {
    client *c;
    robj *dstkey = nullptr; /* storing when set */
    // The set being built when storing. It is created in begin and handed to the key in finalize.
    robj *dstobj = nullptr;
    // The deferred reply length, used when begin was given -1.
    void *deferred = nullptr;
    bool withscores = false;
    // The event name sent when a result is stored.
    const char *store_event = "zrangestore";

    zrange_result_handler(client *cl, robj *dst) : c(cl), dstkey(dst) {}

    /* length -1: not known yet. */
    void begin(long length) {
        if (dstkey) {
            // With an unknown length, the destination is created as if for 0 members. zsetAdd
            // converts it as it grows.
            dstobj = zsetTypeCreate(length < 0 ? 0 : (size_t)length, 0);
            return;
        }
        if (length < 0) {
            deferred = addReplyDeferredLen(c);
        } else {
            // When c->toka is 2, each score is a separate element, so 3 members with scores make
            // an array of 6. Above 2, each pair is a two-element array and the length stays 3.
            if (withscores && c->toka == 2) length *= 2;
            addReplyArrayLen(c, length);
        }
    }

    void emit(const char *p, size_t len, double score) {
        if (dstkey) {
            // zsetAdd wants an sds and copies the member into its own node, so the temporary is
            // freed right after.
            sds ele = sdsnewlen(p, len);
            int retflags;
            serverAssert(zsetAdd(dstobj, score, ele, ZADD_IN_NONE, &retflags, nullptr));
            sdsfree(ele);
            return;
        }
        if (withscores && c->toka > 2) addReplyArrayLen(c, 2);
        addReplyBulkCBuffer(c, p, len);
        if (withscores) addReplyDouble(c, score);
    }

    void emitEntry(unsigned char *eptr, double score) {
        // buf holds an integer member's text until the emit has used it.
        char buf[LONG_STR_SIZE];
        std::string_view v = zzlEntryBytes(eptr, buf);
        emit(v.data(), v.size(), score);
    }

    void finalize(long count) {
        if (!dstkey) {
            // Only a deferred reply needs its length now, doubled for the same reason as in begin.
            if (deferred) setDeferredArrayLen(c, deferred, (withscores && c->toka == 2) ? count * 2 : count);
            return;
        }
        // A non-empty result replaces whatever the destination held.
        if (count > 0) {
            setKey(c, c->db, dstkey, dstobj);
            signalKeyAsReady(c->db, dstkey, OBJ_ZSET); /* an overwrite does not signal */
            addReplyLongLong(c, count);
            notifyKeyspaceEvent(NOTIFY_ZSET, store_event, dstkey, c->db->id);
            server.dirty++;
        } else {
            // An empty result replies 0 and deletes the destination. Only a real deletion signals
            // and marks the data dirty.
            addReply(c, shared.czero);
            if (dbDelete(c->db, dstkey)) {
                signalModifiedKey(c, c->db, dstkey);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
                server.dirty++;
            }
        }
        // dstobj is null when begin never ran, as for a missing source key.
        if (dstobj) decrRefCount(dstobj);
        dstobj = nullptr;
    }
};

} // namespace

static void genericZrangebyrankCommand(zrange_result_handler &handler, robj *zobj, long start, long end,
                                       bool reverse) {
    long llen = (long)zsetLength(zobj);
    // An empty selection still opens and closes the reply, as an empty array or a stored 0.
    if (!zsetNormalizeRankRange(llen, &start, &end)) {
        handler.begin(0);
        handler.finalize(0);
        return;
    }
    // Example: start 2 and end 4 select 3 members.
    long rangelen = end - start + 1;
    handler.begin(rangelen);
    const bool scores = handler.withscores;

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        // In reverse, the member start places from the end is at index -2 - 2 * start: start 0 is
        // -2, the last member, and start 1 is -4. Forward it is at index 2 * start.
        unsigned char *eptr = ziplistIndex(zl, reverse ? (int)(-2 - 2 * start) : (int)(2 * start));
        serverAssert(eptr != nullptr);
        unsigned char *sptr = ziplistNext(zl, eptr);
        for (long n = 0; n < rangelen; n++) {
            serverAssert(eptr != nullptr && sptr != nullptr);
            // Scores are parsed only when they go out.
            handler.emitEntry(eptr, scores ? zzlGetScore(sptr) : 0);
            // Stepping only between emissions keeps zzlNext and zzlPrev from asserting after the
            // last pair.
            if (n + 1 < rangelen) {
                if (reverse)
                    zzlPrev(zl, &eptr, &sptr);
                else
                    zzlNext(zl, &eptr, &sptr);
            }
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *ln;
        // The reverse start s is 1-based rank llen - s: with llen 10 and s 2, rank 8. Start 0
        // takes the tail or the first node directly, without a search.
        if (reverse)
            ln = start > 0 ? zslGetElementByRank(zsl, (unsigned long)(llen - start)) : zsl->tail;
        else
            ln = start > 0 ? zslGetElementByRank(zsl, (unsigned long)(start + 1)) : zsl->header->level[0].forward;
        for (long n = 0; n < rangelen; n++) {
            serverAssert(ln != nullptr);
            handler.emit(ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    handler.finalize(rangelen);
}

/* Moves ln by `offset` steps in the walk's direction, in O(log N). */
static zskiplistNode *zslSkipBy(zskiplist *zsl, zskiplistNode *ln, long offset, bool reverse) {
    // A zero or negative offset, or no start node, leaves ln as it is.
    if (offset <= 0 || ln == nullptr) return ln;
    unsigned long rank = zslGetRank(zsl, ln->score, ln->ele);
    serverAssert(rank != 0);
    // Example in reverse: from rank 4, offset 3 reaches rank 1, and offset 4 runs off the front,
    // giving null.
    if (reverse) return (unsigned long)offset >= rank ? nullptr : zslGetElementByRank(zsl, rank - (unsigned long)offset);
    // Example forward: in 10 members from rank 4, offset 6 reaches rank 10, and offset 7 gives
    // null.
    if ((unsigned long)offset > zsl->length - rank) return nullptr;
    return zslGetElementByRank(zsl, rank + (unsigned long)offset);
}

/* Walks the score or lex range from its first element in the walk's
 * direction, skipping `offset` and emitting up to `limit` (negative: all). */
template <typename InRangeZl, typename InRangeSl>
static void zrangeWalk(zrange_result_handler &handler, robj *zobj, long offset, long limit, bool reverse,
                       unsigned char *zlstart, zskiplistNode *slstart, InRangeZl zlOk, InRangeSl slOk) {
    long rangelen = 0;
    const bool scores = handler.withscores;
    if (offset < 0) limit = 0; /* a negative offset skips everything */

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = zlstart, *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        // A ziplist skips pair by pair, in O(offset) steps.
        while (eptr && offset > 0) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
            offset--;
        }
        // A negative limit counts down without reaching 0, so it means no limit. The loop also
        // ends at the range's far bound or at the end of the set.
        while (eptr && limit--) {
            // The start was already the first member in range from the near bound, so only the far
            // bound is checked.
            if (!zlOk(eptr, sptr)) break;
            handler.emitEntry(eptr, scores ? zzlGetScore(sptr) : 0);
            rangelen++;
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        // A skip list jumps over the offset by rank, in O(log N).
        zskiplistNode *ln = zslSkipBy(zsl, slstart, offset, reverse);
        while (ln && limit--) {
            if (!slOk(ln)) break;
            handler.emit(ln->ele, sdslen(ln->ele), ln->score);
            rangelen++;
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    handler.finalize(rangelen);
}

static void genericZrangebyscoreCommand(zrange_result_handler &handler, const zrangespec *range, robj *zobj,
                                        long offset, long limit, bool reverse) {
    // The number of matches is unknown until the walk ends, so the reply length is deferred.
    handler.begin(-1);
    // An offset at or past the length skips everything, so the reply is empty without a search.
    if (offset > 0 && (unsigned long)offset >= zsetLength(zobj)) {
        handler.finalize(0);
        return;
    }
    unsigned char *zlstart = nullptr;
    zskiplistNode *slstart = nullptr;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        zlstart = reverse ? zzlLastInRange(zl, range) : zzlFirstInRange(zl, range);
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        slstart = reverse ? zslLastInRange(zsl, range) : zslFirstInRange(zsl, range);
    }
    // A reverse walk goes downward and checks min. A forward walk checks max.
    auto inRange = [&](double score) { return reverse ? zslValueGteMin(score, range) : zslValueLteMax(score, range); };
    zrangeWalk(
        handler, zobj, offset, limit, reverse, zlstart, slstart,
        [&](unsigned char *, unsigned char *sptr) { return inRange(zzlGetScore(sptr)); },
        [&](zskiplistNode *ln) { return inRange(ln->score); });
}

static void genericZrangebylexCommand(zrange_result_handler &handler, const zlexrangespec *range, robj *zobj,
                                      long offset, long limit, bool reverse) {
    handler.begin(-1);
    if (offset > 0 && (unsigned long)offset >= zsetLength(zobj)) {
        handler.finalize(0);
        return;
    }
    unsigned char *zlstart = nullptr;
    zskiplistNode *slstart = nullptr;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        zlstart = reverse ? zzlLastInLexRange(zl, range) : zzlFirstInLexRange(zl, range);
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        slstart = reverse ? zslLastInLexRange(zsl, range) : zslFirstInLexRange(zsl, range);
    }
    zrangeWalk(
        handler, zobj, offset, limit, reverse, zlstart, slstart,
        [&](unsigned char *eptr, unsigned char *) {
            // The same bound rule as for scores, applied to the member bytes.
            return reverse ? zzlLexValueGteMin(eptr, range) : zzlLexValueLteMax(eptr, range);
        },
        [&](zskiplistNode *ln) {
            return reverse ? zslLexValueGteMin(ln->ele, range) : zslLexValueLteMax(ln->ele, range);
        });
}

static void zrangeGenericCommand(zrange_result_handler &handler, int argc_start, bool store, zrangeType rangetype,
                                 zrangeDirection direction) {
    client *c = handler.c;
    // argc_start is 1 for the plain forms and 2 for ZRANGESTORE, whose argv[1] is the destination.
    robj *key = c->argv[argc_start];
    int minidx = argc_start + 1, maxidx = argc_start + 2;
    // A limit of -1 means no limit in zrangeWalk.
    long opt_offset = 0, opt_limit = -1;
    bool opt_withscores = false, opt_has_limit = false;
    zrangespec range;
    zlexrangespec lexrange;
    lexrange.min = lexrange.max = nullptr;
    long start = 0, end = 0;

    for (int j = argc_start + 3; j < c->argc; j++) {
        int leftargs = c->argc - j - 1;
        robj *opt = c->argv[j];
        // WITHSCORES is not accepted when storing, so there it falls through to the syntax error.
        if (!store && argIs(opt, "withscores")) {
            opt_withscores = true;
        } else if (argIs(opt, "limit") && leftargs >= 2) {
            // LIMIT needs two following arguments. With fewer it falls through to the syntax
            // error.
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &opt_offset, nullptr) != C_OK ||
                getLongFromObjectOrReply(c, c->argv[j + 2], &opt_limit, nullptr) != C_OK)
                return;
            opt_has_limit = true;
            j += 2;
        } else if (direction == ZRANGE_DIRECTION_AUTO && argIs(opt, "rev")) {
            // REV, BYLEX and BYSCORE are taken only by commands that did not fix them, which are
            // ZRANGE and ZRANGESTORE.
            direction = ZRANGE_DIRECTION_REVERSE;
        } else if (rangetype == ZRANGE_AUTO && argIs(opt, "bylex")) {
            rangetype = ZRANGE_LEX;
        } else if (rangetype == ZRANGE_AUTO && argIs(opt, "byscore")) {
            rangetype = ZRANGE_SCORE;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    if (direction == ZRANGE_DIRECTION_AUTO) direction = ZRANGE_DIRECTION_FORWARD;
    if (rangetype == ZRANGE_AUTO) rangetype = ZRANGE_RANK;
    const bool reverse = direction == ZRANGE_DIRECTION_REVERSE;

    // Rank ranges already bound their length, so LIMIT is refused for them.
    if (opt_has_limit && rangetype == ZRANGE_RANK) {
        addReplyError(c, "syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        return;
    }
    if (opt_withscores && rangetype == ZRANGE_LEX) {
        addReplyError(c, "syntax error, WITHSCORES not supported in combination with BYLEX");
        return;
    }
    /* The reverse score and lex forms take the maximum first. */
    if (reverse && (rangetype == ZRANGE_SCORE || rangetype == ZRANGE_LEX)) std::swap(minidx, maxidx);

    switch (rangetype) {
    case ZRANGE_RANK:
        if (getLongFromObjectOrReply(c, c->argv[minidx], &start, nullptr) != C_OK ||
            getLongFromObjectOrReply(c, c->argv[maxidx], &end, nullptr) != C_OK)
            return;
        break;
    case ZRANGE_SCORE:
        if (zslParseRange(c->argv[minidx], c->argv[maxidx], &range) != C_OK) {
            addReplyError(c, "min or max is not a float");
            return;
        }
        break;
    default:
        if (zslParseLexRange(c->argv[minidx], c->argv[maxidx], &lexrange) != C_OK) {
            addReplyError(c, "min or max not valid string range item");
            return;
        }
        break;
    }

    /* Scores travel with the members when asked for and always into a key. */
    handler.withscores = opt_withscores || store;

    // The store form looks the source up for writing.
    robj *zobj = store ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
    if (zobj == nullptr) {
        if (store)
            handler.finalize(0);
        else
            addReply(c, shared.emptyarray);
    } else if (!checkType(c, zobj, OBJ_ZSET)) {
        switch (rangetype) {
        case ZRANGE_RANK: genericZrangebyrankCommand(handler, zobj, start, end, reverse); break;
        case ZRANGE_SCORE: genericZrangebyscoreCommand(handler, &range, zobj, opt_offset, opt_limit, reverse); break;
        default: genericZrangebylexCommand(handler, &lexrange, zobj, opt_offset, opt_limit, reverse); break;
        }
    }
    // Runs on every path after parsing, including a wrong type.
    if (rangetype == ZRANGE_LEX) zslFreeLexRange(&lexrange);
}

void zrangeCommand(client *c) {
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void zrangestoreCommand(client *c) {
    // The destination is argv[1], and the source key and range start at argv[2].
    zrange_result_handler handler(c, c->argv[1]);
    zrangeGenericCommand(handler, 2, true, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void zrevrangeCommand(client *c) {
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_RANK, ZRANGE_DIRECTION_REVERSE);
}

void zrangebyscoreCommand(client *c) {
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_SCORE, ZRANGE_DIRECTION_FORWARD);
}

void zrevrangebyscoreCommand(client *c) {
    // The arguments are max then min. zrangeGenericCommand swaps them.
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_SCORE, ZRANGE_DIRECTION_REVERSE);
}

void zrangebylexCommand(client *c) {
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_LEX, ZRANGE_DIRECTION_FORWARD);
}

void zrevrangebylexCommand(client *c) {
    zrange_result_handler handler(c, nullptr);
    zrangeGenericCommand(handler, 1, false, ZRANGE_LEX, ZRANGE_DIRECTION_REVERSE);
}

/* --- Counting, scores and ranks ------------------------------------------- */

void zcountCommand(client *c) {
    zrangespec range;
    if (zslParseRange(c->argv[2], c->argv[3], &range) != C_OK) {
        addReplyError(c, "min or max is not a float");
        return;
    }
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;

    unsigned long count = 0;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = zzlFirstInRange(zl, &range);
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        // The walk covers only the matching run of pairs.
        while (eptr && zslValueLteMax(zzlGetScore(sptr), &range)) {
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *first = zslFirstInRange(zsl, &range);
        if (first) {
            zskiplistNode *last = zslLastInRange(zsl, &range);
            serverAssert(last != nullptr);
            // Counting by rank costs two O(log N) searches instead of a walk. With first at rank 3
            // and last at rank 7, the count is 5.
            count = zslGetRank(zsl, last->score, last->ele) - zslGetRank(zsl, first->score, first->ele) + 1;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    addReplyLongLong(c, (long long)count);
}

void zlexcountCommand(client *c) {
    zlexrangespec range;
    if (zslParseLexRange(c->argv[2], c->argv[3], &range) != C_OK) {
        addReplyError(c, "min or max not valid string range item");
        return;
    }
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) {
        zslFreeLexRange(&range);
        return;
    }

    unsigned long count = 0;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = zzlFirstInLexRange(zl, &range);
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr && zzlLexValueLteMax(eptr, &range)) {
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *first = zslFirstInLexRange(zsl, &range);
        if (first) {
            zskiplistNode *last = zslLastInLexRange(zsl, &range);
            serverAssert(last != nullptr);
            count = zslGetRank(zsl, last->score, last->ele) - zslGetRank(zsl, first->score, first->ele) + 1;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    zslFreeLexRange(&range);
    addReplyLongLong(c, (long long)count);
}

void zcardCommand(client *c) {
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    addReplyLongLong(c, (long long)zsetLength(zobj));
}

void zscoreCommand(client *c) {
    // A missing key replies the null that shared.null holds for c->toka.
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    double score;
    if (zsetScore(zobj, (sds)c->argv[2]->ptr, &score) == C_ERR)
        addReplyNull(c);
    else
        addReplyDouble(c, score);
}

void zmscoreCommand(client *c) {
    // A missing key leaves zobj null. zsetScore then fails for each member, so every reply entry
    // is null.
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;
    // The length is known up front: one entry per member asked for.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double score;
        if (zsetScore(zobj, (sds)c->argv[j]->ptr, &score) == C_ERR)
            addReplyNull(c);
        else
            addReplyDouble(c, score);
    }
}

static void zrankGenericCommand(client *c, int reverse) {
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    long rank = zsetRank(zobj, (sds)c->argv[2]->ptr, reverse);
    if (rank >= 0)
        addReplyLongLong(c, rank);
    else
        addReplyNull(c);
}

void zrankCommand(client *c) { zrankGenericCommand(c, 0); }

void zrevrankCommand(client *c) { zrankGenericCommand(c, 1); }

void zscanCommand(client *c) {
    unsigned long cursor;
    // The cursor is parsed before the lookup, so a bad cursor errors even on a missing key.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan);
    if (o == nullptr || checkType(c, o, OBJ_ZSET)) return;
    scanGenericCommand(c, o, cursor);
}

/* --- Popping ------------------------------------------------------------------ */

#define ZSET_MIN 0
#define ZSET_MAX 1

/* Pops from the first existing key of keys[0..keyc). */
static void genericZpopCommand(client *c, robj **keys, int keyc, int where, int emitkey, robj *countarg) {
    long count = 1;
    if (countarg) {
        if (getLongFromObjectOrReply(c, countarg, &count, nullptr) != C_OK) return;
        // A count of 0 or less replies an empty array without looking at any key.
        if (count <= 0) {
            addReply(c, shared.emptyarray);
            return;
        }
    }

    robj *key = nullptr, *zobj = nullptr;
    // The first existing key is used. A key of the wrong type stops with the type error, which
    // checkType replies.
    for (int idx = 0; idx < keyc; idx++) {
        key = keys[idx];
        zobj = lookupKeyWrite(c->db, key);
        if (zobj == nullptr) continue;
        if (checkType(c, zobj, OBJ_ZSET)) return;
        break;
    }
    if (zobj == nullptr) {
        addReply(c, shared.emptyarray);
        return;
    }

    /* Pairs nest only where the client asked for a count and can tell. */
    const bool nested = c->toka > 2 && countarg != nullptr;
    unsigned long llen = zsetLength(zobj);
    // The count is clamped to the set's size.
    long rangelen = (unsigned long)count > llen ? (long)llen : count;
    /* The blocking forms put the key first: [key, member, score, ...] flat,
     * or [key, [[member, score], ...]] nested. */
    if (emitkey) {
        // With the key flat, the array holds the key plus two entries per pair: 2 pairs make 5.
        // Nested, it holds the key and one array.
        addReplyArrayLen(c, nested ? 2 : rangelen * 2 + 1);
        addReplyBulk(c, key);
    }
    // Without the key, the array holds 2 entries per pair flat, or one array per pair nested.
    if (!emitkey || nested) addReplyArrayLen(c, nested ? rangelen : rangelen * 2);

    const char *event = where == ZSET_MIN ? "zpopmin" : "zpopmax";
    for (long n = 0; n < rangelen; n++) {
        sds ele;
        double score;
        if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = (unsigned char *)zobj->ptr;
            unsigned char *eptr = ziplistIndex(zl, where == ZSET_MAX ? -2 : 0);
            serverAssert(eptr != nullptr);
            unsigned char *sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != nullptr);
            // The member is copied, because zsetDel frees the entry or node that holds it.
            ele = ziplistGetObject(eptr);
            score = zzlGetScore(sptr);
        } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
            // The minimum is the first node and the maximum is the tail.
            zskiplistNode *zln = where == ZSET_MAX ? zsl->tail : zsl->header->level[0].forward;
            serverAssert(zln != nullptr);
            ele = sdsdup(zln->ele);
            score = zln->score;
        } else {
            serverPanic("Unknown sorted set encoding");
        }
        // zsetDel finds the member again by its bytes and removes it.
        serverAssert(zsetDel(zobj, ele));
        server.dirty++;
        // The event and the key signal are sent once per call, not once per member.
        if (n == 0) {
            notifyKeyspaceEvent(NOTIFY_ZSET, event, key, c->db->id);
            signalModifiedKey(c, c->db, key);
        }
        if (nested) addReplyArrayLen(c, 2);
        addReplyBulkCBuffer(c, ele, sdslen(ele));
        addReplyDouble(c, score);
        sdsfree(ele);
    }
    // An emptied set is deleted, with its own del event.
    if (zsetLength(zobj) == 0) {
        dbDelete(c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
}

void zpopminCommand(client *c) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    genericZpopCommand(c, &c->argv[1], 1, ZSET_MIN, 0, c->argc == 3 ? c->argv[2] : nullptr);
}

void zpopmaxCommand(client *c) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    genericZpopCommand(c, &c->argv[1], 1, ZSET_MAX, 0, c->argc == 3 ? c->argv[2] : nullptr);
}

/* --- Blocking pops ------------------------------------------------------------ */

/* Inside MULTI or a script a blocking command answers as if timed out; so
 * does our master's stream, which must never stall on our data. */
static bool clientMayBlock(client *c) {
    return !(c->flags & (CLIENT_DENY_BLOCKING | CLIENT_MULTI | CLIENT_SCRIPT | CLIENT_MASTER));
}

static void blockingGenericZpopCommand(client *c, int where) {
    long long timeout;
    // The timeout is the last argument, and the keys come between the command name and it.
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    for (int j = 1; j < c->argc - 1; j++) {
        robj *o = lookupKeyWrite(c->db, c->argv[j]);
        if (!o) continue;
        if (checkType(c, o, OBJ_ZSET)) return;
        if (zsetLength(o) == 0) continue; /* an empty set is never kept: defensive */

        robj *key = c->argv[j];
        // A non-empty set is served at once, with the key in the reply like a served waiter.
        genericZpopCommand(c, &key, 1, where, 1, nullptr);
        /* What ran is a plain pop; a replica must not wait. */
        rewriteClientCommandVector(c, 2, where == ZSET_MIN ? shared.zpopmin : shared.zpopmax, key);
        return;
    }

    // A client that cannot block gets the null array a timeout would give.
    if (!clientMayBlock(c)) {
        addReplyNullArray(c);
        return;
    }
    // The keys are argv[1] up to argv[argc - 2].
    blockForKeys(c, BLOCKED_ZSET, c->argv + 1, c->argc - 2, timeout, nullptr, nullptr, nullptr);
}

void bzpopminCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MIN); }
void bzpopmaxCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MAX); }

/* Called for a ready key holding a sorted set: one element to each waiter in
 * the order they blocked, until the waiters or the elements run out. */
void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl) {
    (void)o; /* looked up again each pass: the last pop deletes it */
    // The waiters on this key. With none there is nothing to serve.
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == nullptr) return;
    list *clients = static_cast<list *>(dictGetVal(de));

    /* Each pass serves or rotates the first waiter. The list is freed by
     * unblockClient when its last client leaves, which is also the last
     * pass: every pass that does not rotate removes one client. */
    unsigned long numclients = listLength(clients);
    // numclients bounds the passes to the number of waiters present at the start, so rotation
    // cannot loop forever.
    while (numclients--) {
        robj *zobj = lookupKeyWrite(rl->db, rl->key);
        // Serving stops once the set is gone, has another type, or is empty.
        if (zobj == nullptr || zobj->type != OBJ_ZSET || zsetLength(zobj) == 0) break;

        client *receiver = static_cast<client *>(listNodeValue(listFirst(clients)));
        // A waiter blocked for another kind of data keeps its place at the back.
        if (receiver->btype != BLOCKED_ZSET) {
            listRotateHeadToTail(clients);
            continue;
        }

        // The receiver's command decides the end: BZPOPMIN takes the minimum, anything else the
        // maximum.
        int where = receiver->cmd && receiver->cmd->proc == bzpopminCommand ? ZSET_MIN : ZSET_MAX;
        robj *key = rl->key; /* held by rl: outlives the key's deletion by the last pop */
        client *old_client = server.current_client;
        // The pop runs as the receiver's command, with its replies and its effects. The previous
        // client is restored afterwards.
        server.current_client = receiver;
        monotime reply_start = getMonotonicUs();
        genericZpopCommand(receiver, &key, 1, where, 1, nullptr);
        // The time spent popping and replying is counted for the receiver.
        updateStatsOnUnblock(receiver, 0, static_cast<long>(getMonotonicUs() - reply_start));
        unblockClient(receiver);
        server.current_client = old_client;

        // Replicas and the append-only file get a plain pop on the key, as the non-blocking path
        // rewrites itself.
        robj *argv[2] = {where == ZSET_MIN ? shared.zpopmin : shared.zpopmax, key};
        propagate(where == ZSET_MIN ? server.zpopminCommand : server.zpopmaxCommand, rl->db->id, argv, 2,
                  PROPAGATE_AOF | PROPAGATE_REPL);
    }
}

/* --- Random members -------------------------------------------------------- */

static void zrandmemberReplyEntry(client *c, const ziplistEntry &e) {
    // A ziplist entry holds either text or an integer.
    if (e.sval)
        addReplyBulkCBuffer(c, e.sval, e.slen);
    else
        addReplyBulkLongLong(c, e.lval);
}

static void zrandmemberReplyPair(client *c, const char *p, size_t len, double score, bool withscores) {
    // When c->toka is above 2 and scores are asked for, each pair is sent as its own two-element
    // array.
    if (withscores && c->toka > 2) addReplyArrayLen(c, 2);
    addReplyBulkCBuffer(c, p, len);
    if (withscores) addReplyDouble(c, score);
}

/* Members as owned sds, scores in the entries' double slot. */
static dictType zrandmemberDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor,
                                       nullptr, nullptr};

/* Beyond this many picks a ziplist is sampled in batches, bounding the
 * temporary arrays. */
#define ZRANDMEMBER_RANDOM_SAMPLE_LIMIT 1000
/* A unique sample at least a third of the set is made by elimination. */
#define ZRANDMEMBER_SUB_STRATEGY_MUL 3

static void zrandmemberWithCountCommand(client *c, long l, bool withscores) {
    robj *zsetobj = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (zsetobj == nullptr || checkType(c, zsetobj, OBJ_ZSET)) return;
    unsigned long size = zsetLength(zsetobj);
    // A count of 0 replies an empty array, even for an existing key.
    if (l == 0) {
        addReply(c, shared.emptyarray);
        return;
    }
    // A negative count allows repeats: -5 makes 5 independent draws, which may be equal.
    unsigned long count = l >= 0 ? (unsigned long)l : (unsigned long)-l;
    const bool uniq = l >= 0;
    // When c->toka is 2, scores are separate elements, so the length doubles.
    const long replylen = (long)((withscores && c->toka == 2) ? count * 2 : count);

    /* Repetitions allowed: independent draws. */
    if (!uniq || count == 1) {
        // Each draw here is independent, from the table or from the ziplist.
        addReplyArrayLen(c, replylen);
        if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zset *zs = (zset *)zsetobj->ptr;
            while (count--) {
                dictEntry *de = dictGetFairRandomKey(zs->dict);
                sds key = (sds)dictGetKey(de);
                zrandmemberReplyPair(c, key, sdslen(key), *(double *)dictGetVal(de), withscores);
                // Draws stop early when clientDrawReplyMustStop says so.
                if (clientDrawReplyMustStop(c)) break;
            }
        } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned int limit = count > ZRANDMEMBER_RANDOM_SAMPLE_LIMIT ? ZRANDMEMBER_RANDOM_SAMPLE_LIMIT : (unsigned)count;
            ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit);
            ziplistEntry *vals = withscores ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit) : nullptr;
            while (count) {
                unsigned int sample = count > limit ? limit : (unsigned)count;
                count -= sample;
                // Each batch draws independently, with repeats, up to the batch limit.
                ziplistRandomPairs((unsigned char *)zsetobj->ptr, sample, keys, vals);
                for (unsigned int i = 0; i < sample; i++) {
                    if (withscores && c->toka > 2) addReplyArrayLen(c, 2);
                    zrandmemberReplyEntry(c, keys[i]);
                    if (withscores)
                        addReplyDouble(c, vals[i].sval ? zzlStrtod(vals[i].sval, vals[i].slen) : (double)vals[i].lval);
                }
                if (clientDrawReplyMustStop(c)) break;
            }
            zfree(keys);
            zfree(vals);
        }
        return;
    }

    /* The whole set, highest first. */
    if (count >= size) {
        long len = (long)((withscores && c->toka == 2) ? size * 2 : size);
        addReplyArrayLen(c, len);
        if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = (unsigned char *)zsetobj->ptr;
            // The walk starts from the last member and goes back, so the highest scores come
            // first.
            unsigned char *eptr = ziplistIndex(zl, -2);
            unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
            while (eptr) {
                char buf[LONG_STR_SIZE];
                std::string_view v = zzlEntryBytes(eptr, buf);
                zrandmemberReplyPair(c, v.data(), v.size(), zzlGetScore(sptr), withscores);
                zzlPrev(zl, &eptr, &sptr);
            }
        } else {
            for (zskiplistNode *ln = ((zset *)zsetobj->ptr)->zsl->tail; ln; ln = ln->backward)
                zrandmemberReplyPair(c, ln->ele, sdslen(ln->ele), ln->score, withscores);
        }
        return;
    }

    /* A large share of the set: copy it, then drop random members. */
    if (count * ZRANDMEMBER_SUB_STRATEGY_MUL > size) {
        // The copy owns its members through zrandmemberDictType and frees them on release, and
        // also when a member is dropped.
        dict *d = dictCreate(&zrandmemberDictType, nullptr);
        dictExpand(d, size);
        if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = (unsigned char *)zsetobj->ptr;
            unsigned char *eptr = ziplistIndex(zl, 0);
            unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
            while (eptr) {
                dictEntry *de = dictAddRaw(d, ziplistGetObject(eptr), nullptr);
                serverAssert(de != nullptr);
                dictSetDoubleVal(de, zzlGetScore(sptr));
                zzlNext(zl, &eptr, &sptr);
            }
        } else {
            for (zskiplistNode *ln = ((zset *)zsetobj->ptr)->zsl->tail; ln; ln = ln->backward) {
                dictEntry *de = dictAddRaw(d, sdsdup(ln->ele), nullptr);
                serverAssert(de != nullptr);
                dictSetDoubleVal(de, ln->score);
            }
        }
        // Example: a set of 100 with a count of 40 passes 40 * 3 > 100, so all 100 are copied and
        // 60 are dropped at random.
        while (dictSize(d) > count) {
            dictEntry *de = dictGetRandomKey(d);
            dictDelete(d, dictGetKey(de));
        }
        // The reply follows the copy's iteration order, not the score order.
        addReplyArrayLen(c, replylen);
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            sds key = (sds)dictGetKey(de);
            zrandmemberReplyPair(c, key, sdslen(key), dictGetDoubleVal(de), withscores);
        }
        dictReleaseIterator(di);
        dictRelease(d);
        return;
    }

    /* A small share: draw until enough distinct members were seen. */
    addReplyArrayLen(c, replylen);
    if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count);
        ziplistEntry *vals = withscores ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count) : nullptr;
        // The count is below the size here, so the unique sampler must return exactly count pairs.
        serverAssert(ziplistRandomPairsUnique((unsigned char *)zsetobj->ptr, (unsigned)count, keys, vals) == count);
        for (unsigned long i = 0; i < count; i++) {
            if (withscores && c->toka > 2) addReplyArrayLen(c, 2);
            zrandmemberReplyEntry(c, keys[i]);
            if (withscores) addReplyDouble(c, vals[i].sval ? zzlStrtod(vals[i].sval, vals[i].slen) : (double)vals[i].lval);
        }
        zfree(keys);
        zfree(vals);
    } else {
        dict *seen = dictCreate(&zrandmemberDictType, nullptr);
        dictExpand(seen, count);
        zset *zs = (zset *)zsetobj->ptr;
        // Draws repeat until count distinct members have been seen. The count is at most a third
        // of the size here, so most draws are new.
        while (dictSize(seen) < count) {
            dictEntry *de = dictGetFairRandomKey(zs->dict);
            sds key = (sds)dictGetKey(de);
            sds copy = sdsdup(key);
            // The member was already sent, so its copy is dropped and the draw repeats.
            if (dictAdd(seen, copy, nullptr) != DICT_OK) {
                sdsfree(copy);
                continue;
            }
            // The reply uses the set's own member bytes. seen holds copies only for the uniqueness
            // test.
            zrandmemberReplyPair(c, key, sdslen(key), *(double *)dictGetVal(de), withscores);
        }
        dictRelease(seen);
    }
}

void zrandmemberCommand(client *c) {
    if (c->argc >= 3) {
        long l;
        // The range excludes LONG_MIN, so the negation in zrandmemberWithCountCommand cannot
        // overflow.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
        bool withscores = false;
        // The count is parsed first, and then only WITHSCORES may follow it.
        if (c->argc > 4 || (c->argc == 4 && !argIs(c->argv[3], "withscores"))) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (c->argc == 4) {
            withscores = true;
            /* Doubled reply lengths must not overflow. */
            if (l < -LONG_MAX / 2 || l > LONG_MAX / 2) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        zrandmemberWithCountCommand(c, l, withscores);
        return;
    }

    // Without a count, one member is sent without its score, or null for a missing key.
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    ziplistEntry ele;
    zsetTypeRandomElement(zobj, zsetLength(zobj), &ele, nullptr);
    zrandmemberReplyEntry(c, ele);
}

/* --- Union, intersection and difference ------------------------------------- */

/* Plain sets are inputs too, each member with score 1. */

#define SET_OP_UNION 0
// The SET_OP_ values index events[] in the store reply, in the order union, diff, inter.
#define SET_OP_DIFF 1
#define SET_OP_INTER 2

// These select how a member's weighted scores from several inputs combine: by sum, by minimum or
// by maximum.
#define REDUCE_SUM 0
#define REDUCE_MIN 1
#define REDUCE_MAX 2

namespace {

struct zsetopsrc {
    // A missing key is an empty input. It is never looked at again.
    robj *subject = nullptr; /* null: a missing key, an empty input */
    // Each score from this input is multiplied by this weight. DIFF keeps 1.
    double weight = 1.0;
};

/* Walks one input from its highest element down (plain sets in their own
 * order); the member handed out stays valid until the next call. */
struct zuiIterator {
    const zsetopsrc &src;
    unsigned char *eptr = nullptr, *sptr = nullptr;
    zskiplistNode *node = nullptr;
    setTypeIterator *si = nullptr;
    // A reused buffer for members copied out of sets and ziplists. It is handed out and
    // overwritten by the next call.
    sds scratch;

    // A sorted set is read from its highest member down, and a plain set in its iterator's order.
    explicit zuiIterator(const zsetopsrc &s) : src(s), scratch(sdsempty()) {
        robj *o = src.subject;
        if (o == nullptr) return;
        if (o->type == OBJ_SET) {
            si = setTypeInitIterator(o);
        } else if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = (unsigned char *)o->ptr;
            // Index -2 is the last member, the highest.
            eptr = ziplistIndex(zl, -2);
            if (eptr) {
                sptr = ziplistNext(zl, eptr);
                serverAssert(sptr != nullptr);
            }
        } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
            node = ((zset *)o->ptr)->zsl->tail;
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    }
    ~zuiIterator() {
        if (si) setTypeReleaseIterator(si);
        sdsfree(scratch);
    }
    zuiIterator(const zuiIterator &) = delete;
    zuiIterator &operator=(const zuiIterator &) = delete;

    bool next(sds *ele, double *score) {
        robj *o = src.subject;
        if (o == nullptr) return false;
        if (o->type == OBJ_SET) {
            // setTypeNextObject hands over an sds the caller must free, so its bytes go into
            // scratch.
            sds s = setTypeNextObject(si);
            if (s == nullptr) return false;
            scratch = sdscpylen(scratch, s, sdslen(s));
            sdsfree(s);
            *ele = scratch;
            *score = 1.0;
            return true;
        }
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            if (eptr == nullptr) return false;
            char buf[LONG_STR_SIZE];
            std::string_view v = zzlEntryBytes(eptr, buf);
            scratch = sdscpylen(scratch, v.data(), v.size());
            *ele = scratch;
            *score = zzlGetScore(sptr);
            // The iterator advances before returning, since the member is already copied.
            zzlPrev((unsigned char *)o->ptr, &eptr, &sptr);
            return true;
        }
        // A skip-list member is the node's own sds, handed out without a copy. It stays valid
        // while the input is not changed.
        if (node == nullptr) return false;
        *ele = node->ele;
        *score = node->score;
        node = node->backward;
        return true;
    }
};

} // namespace

static unsigned long zuiLength(const zsetopsrc &op) {
    // A missing key counts as empty.
    if (op.subject == nullptr) return 0;
    if (op.subject->type == OBJ_SET) return setTypeSize(op.subject);
    return zsetLength(op.subject);
}

/* Whether ele is in the input, with its score (1 for plain sets). */
static bool zuiFind(const zsetopsrc &op, sds ele, double *score) {
    robj *o = op.subject;
    if (o == nullptr) return false;
    if (o->type == OBJ_SET) {
        // A plain-set member counts with score 1.
        if (!setTypeIsMember(o, ele)) return false;
        *score = 1.0;
        return true;
    }
    return zsetScore(o, ele, score) == C_OK;
}

static inline void zunionInterAggregate(double *target, double val, int aggregate) {
    // Example for 2 and 3: SUM gives 5, MIN gives 2, MAX gives 3.
    if (aggregate == REDUCE_SUM) {
        *target = *target + val;
        /* inf + -inf: the sum of two valid scores is never NaN. */
        if (std::isnan(*target)) *target = 0.0;
    } else if (aggregate == REDUCE_MIN) {
        *target = val < *target ? val : *target;
    } else {
        *target = val > *target ? val : *target;
    }
}

static inline double zuiWeighted(double weight, double score) {
    // A zero weight times an infinite score is NaN. 0 is used instead, so a zero weight always
    // contributes 0.
    double v = weight * score;
    return std::isnan(v) ? 0.0 : v;
}

/* Adds a member known to be absent to a skiplist result. */
static void zsetResultAdd(zset *dstzset, sds ele, double score, size_t *maxelelen, size_t *totelelen) {
    size_t len = sdslen(ele);
    // The node copies ele, so an iterator's scratch buffer can be passed in.
    zskiplistNode *znode = zslInsert(dstzset->zsl, score, ele, len);
    serverAssert(dictAdd(dstzset->dict, znode->ele, &znode->score) == DICT_OK);
    // The longest and total member lengths decide later whether the stored result fits a ziplist.
    if (len > *maxelelen) *maxelelen = len;
    *totelelen += len;
}

static void zunionInterDiffGenericCommand(client *c, robj *dstkey, int numkeysIndex, int op) {
    long numkeys;
    if (getLongFromObjectOrReply(c, c->argv[numkeysIndex], &numkeys, nullptr) != C_OK) return;
    // At least one input key is required.
    if (numkeys < 1) {
        addReplyErrorFormat(c, "at least 1 input key is needed for %s", c->cmd->name);
        return;
    }
    // A count larger than the arguments that follow is a syntax error.
    if (numkeys > c->argc - numkeysIndex - 1) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    // done frees this array, and every return from here on goes through it.
    zsetopsrc *src = new zsetopsrc[(size_t)numkeys];
    auto done = [&]() { delete[] src; };
    for (long i = 0, j = numkeysIndex + 1; i < numkeys; i++, j++) {
        // The store forms look the inputs up for writing.
        robj *obj = dstkey ? lookupKeyWrite(c->db, c->argv[j]) : lookupKeyRead(c->db, c->argv[j]);
        // Plain sets count as inputs, and a missing key is an empty input.
        if (obj != nullptr && obj->type != OBJ_ZSET && obj->type != OBJ_SET) {
            addReplyErrorObject(c, shared.wrongtypeerr);
            return done();
        }
        src[i].subject = obj;
    }

    int aggregate = REDUCE_SUM;
    bool withscores = false;
    for (int j = numkeysIndex + 1 + (int)numkeys; j < c->argc;) {
        int remaining = c->argc - j;
        // WEIGHTS needs one value per key, so 3 keys need "WEIGHTS w1 w2 w3". DIFF takes neither
        // WEIGHTS nor AGGREGATE.
        if (op != SET_OP_DIFF && remaining >= numkeys + 1 && argIs(c->argv[j], "weights")) {
            j++;
            for (long i = 0; i < numkeys; i++, j++) {
                if (getDoubleFromObjectOrReply(c, c->argv[j], &src[i].weight, "weight value is not a float") != C_OK)
                    return done();
            }
        } else if (op != SET_OP_DIFF && remaining >= 2 && argIs(c->argv[j], "aggregate")) {
            // AGGREGATE takes SUM, MIN or MAX, in any case.
            robj *how = c->argv[j + 1];
            if (argIs(how, "sum")) aggregate = REDUCE_SUM;
            else if (argIs(how, "min")) aggregate = REDUCE_MIN;
            else if (argIs(how, "max")) aggregate = REDUCE_MAX;
            else {
                addReplyErrorObject(c, shared.syntaxerr);
                return done();
            }
            j += 2;
        } else if (remaining >= 1 && !dstkey && argIs(c->argv[j], "withscores")) {
            // WITHSCORES is accepted only when there is no destination.
            withscores = true;
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return done();
        }
    }

    /* Smallest first: intersection walks the smallest input. */
    if (op != SET_OP_DIFF)
        std::stable_sort(src, src + numkeys,
                         [](const zsetopsrc &a, const zsetopsrc &b) { return zuiLength(a) < zuiLength(b); });

    // The result is always built as a skip list and is converted only when stored.
    robj *dstobj = createZsetObject();
    zset *dstzset = (zset *)dstobj->ptr;
    size_t maxelelen = 0, totelelen = 0;
    sds ele;
    double score, value;

    if (op == SET_OP_INTER) {
        // When the smallest input is empty, the intersection is empty.
        if (zuiLength(src[0]) > 0) {
            zuiIterator it(src[0]);
            while (it.next(&ele, &score)) {
                double acc = zuiWeighted(src[0].weight, score);
                long j;
                for (j = 1; j < numkeys; j++) {
                    // The same key given twice already provides its score, so no lookup is needed.
                    if (src[j].subject == src[0].subject) {
                        value = zuiWeighted(src[j].weight, score);
                    } else if (zuiFind(src[j], ele, &value)) {
                        value = zuiWeighted(src[j].weight, value);
                    } else {
                        // A member missing from any input is not in the intersection.
                        break;
                    }
                    zunionInterAggregate(&acc, value, aggregate);
                }
                // j reaches numkeys only when every input held the member.
                if (j == numkeys) zsetResultAdd(dstzset, ele, acc, &maxelelen, &totelelen);
            }
        }
    } else if (op == SET_OP_UNION) {
        /* Accumulate in the result's own table (scores in the entries),
         * then build the skip list from it. */
        dict *acc = dstzset->dict;
        // The largest input, last after the sort, is a lower bound for the union's size.
        dictExpand(acc, zuiLength(src[numkeys - 1]));
        for (long i = 0; i < numkeys; i++) {
            if (zuiLength(src[i]) == 0) continue;
            zuiIterator it(src[i]);
            while (it.next(&ele, &score)) {
                value = zuiWeighted(src[i].weight, score);
                dictEntry *existing;
                // existing is set when the member is already in the table.
                dictEntry *de = dictAddRaw(acc, ele, &existing);
                if (de) {
                    // The key must outlive the iterator's scratch, so a new entry takes its own
                    // copy.
                    dictSetKey(acc, de, sdsdup(ele));
                    dictSetDoubleVal(de, value);
                    size_t len = sdslen(ele);
                    if (len > maxelelen) maxelelen = len;
                    totelelen += len;
                } else {
                    // The score accumulates in the entry's double slot.
                    zunionInterAggregate(&existing->v.d, value, aggregate);
                }
            }
        }
        dictIterator *di = dictGetIterator(acc);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            /* The node takes over the member: the table's copy goes. */
            sds key = (sds)dictGetKey(de);
            // Entries come out in table order, and zslInsert puts each one in its sorted place.
            zskiplistNode *znode = zslInsert(dstzset->zsl, dictGetDoubleVal(de), key, sdslen(key));
            dictSetKey(acc, de, znode->ele);
            dictSetVal(acc, de, &znode->score);
            // zsetDictType frees no keys, so the copy is freed here. From now on the table is
            // keyed on the node's member.
            sdsfree(key);
        }
        dictReleaseIterator(di);
    } else {
        // When the first input is empty, or appears again among the others, the difference is
        // empty.
        bool empty = zuiLength(src[0]) == 0;
        for (long j = 1; j < numkeys && !empty; j++)
            if (src[j].subject == src[0].subject) empty = true;
        if (!empty) {
            unsigned long cardinality = zuiLength(src[0]);
            // The first algorithm checks each first-input member against about half of the inputs.
            // The second walks every input in full. With sizes 100, 1000 and 10 over 3 keys, 150
            // is at most 1110, so the first is used.
            unsigned long long work1 = (unsigned long long)cardinality * (unsigned long long)numkeys / 2;
            unsigned long long work2 = 0;
            for (long j = 0; j < numkeys; j++) work2 += zuiLength(src[j]);
            if (work1 <= work2) {
                /* Check each member of the first input against the others,
                 * largest first: they are the likeliest to hold it. */
                std::stable_sort(src + 1, src + numkeys,
                                 [](const zsetopsrc &a, const zsetopsrc &b) { return zuiLength(a) > zuiLength(b); });
                zuiIterator it(src[0]);
                while (it.next(&ele, &score)) {
                    long j;
                    // Any input that holds the member excludes it.
                    for (j = 1; j < numkeys; j++)
                        if (zuiFind(src[j], ele, &value)) break;
                    if (j == numkeys) zsetResultAdd(dstzset, ele, score, &maxelelen, &totelelen);
                }
            } else {
                {
                    zuiIterator it(src[0]);
                    while (it.next(&ele, &score)) zsetResultAdd(dstzset, ele, score, &maxelelen, &totelelen);
                }
                // Removal stops as soon as the result is empty.
                for (long j = 1; j < numkeys && dstzset->zsl->length; j++) {
                    zuiIterator it(src[j]);
                    while (it.next(&ele, &score)) {
                        // Members absent from the result are ignored by the removal.
                        zsetRemoveFromSkiplist(dstzset, ele);
                        if (dstzset->zsl->length == 0) break;
                    }
                }
                zsetShrinkIfNeeded(dstzset->dict);
            }
        }
    }

    if (dstkey) {
        // Indexed by op: union 0, diff 1, inter 2.
        static const char *events[] = {"zunionstore", "zdiffstore", "zinterstore"};
        if (dstzset->zsl->length) {
            // The skip list becomes a ziplist when count and member lengths allow.
            zsetConvertToZiplistIfNeeded(dstobj, maxelelen, totelelen);
            setKey(c, c->db, dstkey, dstobj);
            signalKeyAsReady(c->db, dstkey, OBJ_ZSET); /* an overwrite does not signal */
            // The reply is the stored length.
            addReplyLongLong(c, (long long)zsetLength(dstobj));
            notifyKeyspaceEvent(NOTIFY_ZSET, events[op], dstkey, c->db->id);
            server.dirty++;
        } else {
            addReply(c, shared.czero);
            if (dbDelete(c->db, dstkey)) {
                signalModifiedKey(c, c->db, dstkey);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
                server.dirty++;
            }
        }
    } else {
        // Without a destination, the result is replied through the range handler in ascending
        // order.
        zrange_result_handler handler(c, nullptr);
        handler.withscores = withscores;
        unsigned long length = dstzset->zsl->length;
        handler.begin((long)length);
        for (zskiplistNode *ln = dstzset->zsl->header->level[0].forward; ln; ln = ln->level[0].forward)
            handler.emit(ln->ele, sdslen(ln->ele), ln->score);
        handler.finalize((long)length);
    }
    // This function's reference to the result is dropped on both paths.
    decrRefCount(dstobj);
    done();
}

void zunionstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_UNION); }

void zinterstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_INTER); }

void zdiffstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_DIFF); }

void zunionCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_UNION); }

void zinterCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_INTER); }

void zdiffCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_DIFF); }
