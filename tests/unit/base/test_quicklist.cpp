/*
 * Checks the quicklist, a doubly linked list of nodes that each hold a ziplist, against models and
 * structural invariants. A positive fill caps each node's element count and a negative fill caps
 * its bytes by size class. compress gives how many nodes at each end stay raw, while inner nodes
 * may be LZF-compressed. checkInvariants inflates every node and validates its ziplist, links,
 * counts and raw end zones, and expectList adds forward and backward walks against a model. The
 * sections cover settings, compression, insertion next to an iterator's element, deletion during
 * iteration, pop, rotate, replace, ziplist import, bookmarks and a long random run against a
 * deque.
 */
#include <gtest/gtest.h>
#include <lzf.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/quicklist.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"

namespace {

using Strings = std::vector<std::string>;

// A null value means the ziplist held the element as an integer, which arrives in longval.
std::string entryText(const quicklistEntry &e) {
    return e.value ? std::string(reinterpret_cast<char *>(e.value), e.sz) : std::to_string(e.longval);
}

void pushTail(quicklist *ql, const std::string &s) { quicklistPushTail(ql, s.data(), s.size()); }
void pushHead(quicklist *ql, const std::string &s) { quicklistPushHead(ql, s.data(), s.size()); }

quicklist *fromList(int fill, int depth, const Strings &values) {
    quicklist *ql = quicklistNew(fill, depth);
    for (const auto &v : values) pushTail(ql, v);
    return ql;
}

Strings walk(quicklist *ql, int direction) {
    Strings out;
    quicklistIter *it = quicklistGetIterator(ql, direction);
    quicklistEntry e;
    while (quicklistNext(it, &e)) out.push_back(entryText(e));
    quicklistReleaseIterator(it);
    // Tail walks are reversed so that both directions compare against the same head-first order.
    if (direction == AL_START_TAIL) std::reverse(out.begin(), out.end());
    return out;
}

std::vector<unsigned> nodeCounts(const quicklist *ql) {
    std::vector<unsigned> out;
    for (quicklistNode *n = ql->head; n; n = n->next) out.push_back(n->count);
    return out;
}

/* The raw ziplist bytes of a node, inflating a compressed one. */
std::vector<unsigned char> nodeZiplist(const quicklistNode *n) {
    // sz is the uncompressed ziplist size, so it sizes the output for both encodings.
    std::vector<unsigned char> zl(n->sz);
    if (n->encoding == QUICKLIST_NODE_ENCODING_LZF) {
        void *data;
        // quicklistGetLzf hands back the compressed bytes and their length, and decompressing them
        // must give exactly sz bytes.
        size_t len = quicklistGetLzf(n, &data);
        EXPECT_EQ(lzf_decompress(data, static_cast<unsigned>(len), zl.data(), n->sz), n->sz);
    } else {
        memcpy(zl.data(), n->zl, n->sz);
    }
    return zl;
}

/* Every structural promise of the header. */
void checkInvariants(const quicklist *ql) {
    unsigned long count = 0, len = 0;
    quicklistNode *prev = nullptr;
    for (quicklistNode *n = ql->head; n; prev = n, n = n->next) {
        SCOPED_TRACE("node " + std::to_string(len));
        // Each prev pointer must mirror the next pointer before it.
        ASSERT_EQ(n->prev, prev);
        ASSERT_GT(n->count, 0u);
        ASSERT_EQ(n->container, static_cast<unsigned>(QUICKLIST_NODE_CONTAINER_ZIPLIST));
        std::vector<unsigned char> zl = nodeZiplist(n);
        ASSERT_TRUE(ziplistValidateIntegrity(zl.data(), zl.size(), 1, nullptr, nullptr));
        ASSERT_EQ(ziplistLen(zl.data()), n->count);
        // A positive fill is a hard cap on elements per node; negative fills are byte limits and
        // are not checked here.
        if (ql->fill > 0) {
            ASSERT_LE(static_cast<int>(n->count), ql->fill);
        }
        len++;
        count += n->count;
    }
    ASSERT_EQ(ql->tail, prev);
    ASSERT_EQ(ql->len, len);
    ASSERT_EQ(ql->count, count);
    /* The end zones are never compressed. */
    if (ql->compress && ql->len >= 2ul * ql->compress) {
        quicklistNode *f = ql->head, *r = ql->tail;
        for (unsigned d = 0; d < ql->compress; d++, f = f->next, r = r->prev) {
            ASSERT_EQ(f->encoding, static_cast<unsigned>(QUICKLIST_NODE_ENCODING_RAW)) << "head zone " << d;
            ASSERT_EQ(r->encoding, static_cast<unsigned>(QUICKLIST_NODE_ENCODING_RAW)) << "tail zone " << d;
        }
    }
}

template <typename C>
void expectList(quicklist *ql, const C &oracle) {
    Strings want(oracle.begin(), oracle.end());
    // ASSERT_NO_FATAL_FAILURE stops the caller too when the helper hits a fatal assertion, which a
    // plain return from a helper would not.
    ASSERT_NO_FATAL_FAILURE(checkInvariants(ql));
    ASSERT_EQ(quicklistCount(ql), want.size());
    ASSERT_EQ(walk(ql, AL_START_HEAD), want);
    ASSERT_EQ(walk(ql, AL_START_TAIL), want);
}

// Runs of one repeated byte are what LZF compresses well.
std::string compressible(size_t n, char c = 'a') { return std::string(n, c); }

}  // namespace

/* --- Settings and fill rules ----------------------------------------------------- */

TEST(Quicklist, SettingsAreClamped) {
    // Fill is clamped to -5..32767 and depth to 0..65535: -10 becomes -5, 40000 becomes 32767, and
    // a depth of -1 becomes 0.
    struct Case {
        int fill, depth, wantFill, wantDepth;
    } cases[] = {
        {-10, -1, -5, 0}, {40000, 70000, 32767, 65535}, {-5, 0, -5, 0}, {32767, 65535, 32767, 65535}, {1, 3, 1, 3},
    };
    for (const auto &c : cases) {
        quicklist *ql = quicklistNew(c.fill, c.depth);
        EXPECT_EQ(ql->fill, c.wantFill);
        EXPECT_EQ(static_cast<int>(ql->compress), c.wantDepth);
        quicklistRelease(ql);
    }
    quicklist *ql = quicklistCreate();
    // quicklistCreate uses fill -2 and no compression.
    EXPECT_EQ(ql->fill, -2);
    EXPECT_EQ(ql->compress, 0u);
    quicklistRelease(ql);
}

TEST(Quicklist, SizeClassOpensANodeAt8K) {
    // Fill -2 selects the 8 KiB size class named in the test.
    quicklist *ql = quicklistNew(-2, 0);
    const std::string v = "0123456789";
    while (ql->len < 2) pushTail(ql, v);
    /* The first node stopped where one more 10-byte string (+1 prevlen,
     * +1 encoding byte) would have passed 8192 bytes. */
    EXPECT_LE(ql->head->sz, 8192u);
    EXPECT_GT(ql->head->sz + 10 + 2, 8192u);
    // The element that did not fit opened the second node on its own.
    EXPECT_EQ(ql->tail->count, 1u);
    quicklistRelease(ql);
}

TEST(Quicklist, CountFillAndOversizedElements) {
    quicklist *ql = fromList(3, 0, {"a", "b", "c"});
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3}));
    // The return value is 1 when the push opened a new node and 0 when it joined the tail node.
    EXPECT_EQ(quicklistPushTail(ql, "d", 1), 1); /* the fourth opens a node */
    EXPECT_EQ(quicklistPushTail(ql, "e", 1), 0);
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 2}));
    /* Past the 8 KiB safety limit a value gets a node of its own, and
     * nothing joins it afterwards. */
    pushTail(ql, std::string(9000, 'B'));
    pushTail(ql, "f");
    // The counts are [3, 2, 1, 1]: the 9000-byte value sits alone, and "f" opens a new node after
    // it.
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 2, 1, 1}));
    expectList(ql, Strings{"a", "b", "c", "d", "e", std::string(9000, 'B'), "f"});
    quicklistRelease(ql);

    // At fill -1 the 5000-byte value cannot share a node, so "x", it and "z" each get one.
    ql = fromList(-1, 0, {"x", std::string(5000, 'y'), "z"});
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{1, 1, 1}));
    quicklistRelease(ql);
}

/* --- Compression ----------------------------------------------------------------- */

TEST(Quicklist, OnlyTheMiddleIsCompressed) {
    /* fill 4: twelve compressible values make three nodes. */
    Strings values;
    // Values 0-3 repeat 'a', 4-7 'b' and 8-11 'c', so each node of four holds one letter.
    for (int i = 0; i < 12; i++) values.push_back(compressible(100, static_cast<char>('a' + i / 4)));
    // At depth 1 only the head and tail stay raw, so the middle one of three nodes is compressed.
    quicklist *ql = fromList(4, 1, values);
    ASSERT_EQ(ql->len, 3u);
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->head));
    EXPECT_TRUE(quicklistNodeIsCompressed(ql->head->next));
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->tail));
    void *data;
    // The compressed middle node must be more than 8 bytes smaller than its raw ziplist.
    EXPECT_LT(quicklistGetLzf(ql->head->next, &data) + 8, ql->head->next->sz);
    expectList(ql, values);

    /* Down to two nodes: both are end zones. */
    for (int i = 0; i < 4; i++) {
        unsigned char *s;
        unsigned int sz;
        long long l;
        // Four pops from the head empty the first node, leaving two nodes that both lie inside the
        // end zones.
        ASSERT_EQ(quicklistPop(ql, QUICKLIST_HEAD, &s, &sz, &l), 1);
        // Pop hands out a string copy that the caller frees.
        zfree(s);
    }
    ASSERT_EQ(ql->len, 2u);
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->head));
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->tail));
    values.erase(values.begin(), values.begin() + 4);
    expectList(ql, values);
    quicklistRelease(ql);
}

TEST(Quicklist, NodesThatDoNotShrinkStayRaw) {
    struct Case {
        const char *what;
        Strings values;
    } cases[] = {
        {"under 48 bytes", {"a", "b", "c"}},
        {"incompressible", {"x", "\x93\x11\xaf\x02\x7e\xc4\x58\x3b\xe9\x0d\x66\xf1\x2a\xb7\x40\x9c\x05\xd8\x71"
                                 "\x1e\xa3\x6f\xc9\x34\x87\x5a\xee\x13\x48\xbd\x02\x99\x7c\x25\xf0\x61\xd4\x3e"
                                 "\xab\x16\x8f\x52\xc7\x0b\x74\xe1\x39\xa6",
                            "z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fill 1 gives one value per node, so the middle node holds only the value under test.
        quicklist *ql = fromList(1, 1, c.values);
        ASSERT_EQ(ql->len, 3u);
        EXPECT_FALSE(quicklistNodeIsCompressed(ql->head->next));
        expectList(ql, c.values);
        quicklistRelease(ql);
    }
}

/* LZF output must undercut the ziplist by more than 8 bytes. Values made of
 * random bytes with a leading run of k equal bytes give every saving. */
TEST(Quicklist, CompressionMustSaveMoreThan8Bytes) {
    std::mt19937 rng(3);
    std::string noise(120, ' ');
    // 120 seeded random bytes serve as the hard-to-compress base.
    for (auto &ch : noise) ch = static_cast<char>(rng());
    bool sawSmallGain = false, sawLargeGain = false;
    for (size_t k = 0; k < 80; k++) {
        // Replacing the first k bytes with 'a' makes the value more compressible as k grows,
        // sweeping the saving from none to large.
        std::string v = std::string(k, 'a') + noise.substr(k);
        unsigned char *zl = ziplistPush(ziplistNew(), reinterpret_cast<const unsigned char *>(v.data()),
                                        static_cast<unsigned>(v.size()), ZIPLIST_TAIL);
        const unsigned sz = static_cast<unsigned>(ziplistBlobLen(zl));
        std::vector<unsigned char> out(sz);
        // The output is capped at sz, and lzf_compress returns 0 when the result cannot fit; those
        // cases are skipped.
        const unsigned c = lzf_compress(zl, sz, out.data(), sz);
        zfree(zl);
        if (c == 0) continue;
        // The list applies the same rule: a node stays compressed only if compression saves more
        // than 8 bytes.
        const bool worth = c + 8 < sz;
        (worth ? sawLargeGain : sawSmallGain) = true;
        quicklist *ql = fromList(1, 1, {"x", v, "z"});
        EXPECT_EQ(quicklistNodeIsCompressed(ql->head->next), worth) << "k " << k << " saves " << sz - c;
        quicklistRelease(ql);
    }
    // Both sides of the threshold must have been exercised for the comparison above to mean
    // anything.
    EXPECT_TRUE(sawSmallGain);
    EXPECT_TRUE(sawLargeGain);
}

/* A lookup leaves its node raw and flagged; when that node later becomes an
 * end node it must stay raw whatever touches it next. */
TEST(Quicklist, LookedUpNodeStaysRawAtTheEnds) {
    Strings values;
    // Three nodes of three values each, one letter per node.
    for (int i = 0; i < 9; i++) values.push_back(compressible(100, static_cast<char>('a' + i / 3)));
    quicklist *ql = fromList(3, 1, values);
    ASSERT_TRUE(quicklistNodeIsCompressed(ql->head->next));
    quicklistEntry e;
    // Index 4 falls in the middle node, which was compressed before the lookup.
    ASSERT_EQ(quicklistIndex(ql, 4, &e), 1); /* the middle node, left raw */
    // Deleting indexes 0..2 removes the whole head node, so the looked-up node becomes the head.
    ASSERT_EQ(quicklistDelRange(ql, 0, 3), 1); /* it becomes the head */
    ASSERT_EQ(quicklistReplaceAtIndex(ql, 0, "new", 3), 1);
    values.erase(values.begin(), values.begin() + 3);
    values[0] = "new";
    expectList(ql, values);
    // Pushing at the head touches the new head node again, and checkInvariants requires the end
    // zones to be raw.
    pushHead(ql, "front");
    values.insert(values.begin(), "front");
    expectList(ql, values);
    quicklistRelease(ql);
}

TEST(Quicklist, DupCopiesCompressedNodesAsTheyAre) {
    Strings values;
    // 40 values with fill 4 make ten nodes; depth 2 keeps two raw nodes at each end and leaves the
    // middle six compressible.
    for (int i = 0; i < 40; i++) values.push_back(compressible(80, static_cast<char>('a' + i % 26)));
    quicklist *ql = fromList(4, 2, values);
    quicklist *copy = quicklistDup(ql);
    EXPECT_EQ(copy->fill, ql->fill);
    EXPECT_EQ(copy->compress, ql->compress);
    int compressed = 0;
    for (quicklistNode *a = ql->head, *b = copy->head; a || b; a = a->next, b = b->next) {
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->encoding, b->encoding);
        EXPECT_EQ(a->sz, b->sz);
        EXPECT_EQ(a->count, b->count);
        // Each copied node has its own buffer, yet the inflated bytes are equal.
        EXPECT_NE(a->zl, b->zl);
        EXPECT_EQ(nodeZiplist(a), nodeZiplist(b));
        compressed += quicklistNodeIsCompressed(b);
    }
    EXPECT_GT(compressed, 0);
    // The original is released before the copy is read, so the copy is checked after its source is
    // gone.
    quicklistRelease(ql);
    expectList(copy, values); /* independent of the original */
    quicklistRelease(copy);
}

/* --- Insertion next to an element ------------------------------------------------- */

namespace {

/* Inserts next to the element at index the way LINSERT does: through an
 * iterator that is released afterwards. */
void insertAt(quicklist *ql, long long index, const std::string &v, bool after) {
    // The iterator is positioned so that the first quicklistNext returns the element at index.
    quicklistIter *it = quicklistGetIteratorAtIdx(ql, AL_START_HEAD, index);
    ASSERT_NE(it, nullptr);
    quicklistEntry e;
    ASSERT_TRUE(quicklistNext(it, &e));
    if (after)
        quicklistInsertAfter(ql, &e, v.data(), v.size());
    else
        quicklistInsertBefore(ql, &e, v.data(), v.size());
    // Released only after the insert, which uses the entry that the iterator produced.
    quicklistReleaseIterator(it);
}

}  // namespace

TEST(Quicklist, InsertNextToAnElement) {
    struct Case {
        const char *what;
        Strings start;
        std::vector<long> deleteFirst; /* indexes removed one by one before the insert */
        long index;
        bool after;
        std::vector<unsigned> nodes;
    } cases[] = {
        {"room in the node", {"a", "d"}, {}, 0, true, {3}},
        {"after the last of a full node: head of the next", {"a", "b", "c", "d", "e"}, {}, 2, true, {3, 3}},
        {"before the first of a full node: tail of the previous", {"a", "b", "c", "d", "e", "f"}, {1}, 2, false,
         {3, 3}},
        {"both full: a node in between", {"a", "b", "c", "d", "e", "f"}, {}, 2, true, {3, 1, 3}},
        {"inside a full node: split", {"a", "b", "c", "d", "e", "f"}, {}, 1, true, {2, 2, 3}},
        {"before the first of the head node", {"a", "b", "c"}, {}, 0, false, {1, 3}},
        {"after the last of the tail node", {"a", "b", "c"}, {}, 2, true, {3, 1}},
    };
    // Worked cases at fill 3. In "both full", X goes after c, the last of a full [a,b,c], with
    // [d,e,f] also full, so it gets a node of its own: [3, 1, 3]. In "before the first of a full
    // node", deleting b first leaves [a,c][d,e,f], and X before d joins the tail of the first
    // node: [3, 3]. In "inside a full node", inserting after b splits [a,b,X,c] into two nodes of
    // two.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quicklist *ql = fromList(3, 0, c.start);
        std::deque<std::string> oracle(c.start.begin(), c.start.end());
        for (long i : c.deleteFirst) {
            ASSERT_EQ(quicklistDelRange(ql, i, 1), 1);
            oracle.erase(oracle.begin() + i);
        }
        insertAt(ql, c.index, "X", c.after);
        // After the insert, the new element sits at index, or one past it when inserted after.
        oracle.insert(oracle.begin() + c.index + (c.after ? 1 : 0), "X");
        expectList(ql, oracle);
        EXPECT_EQ(nodeCounts(ql), c.nodes);
        quicklistRelease(ql);
    }
}

/* A split whose leftover merges into the previous node: the node the
 * iterator stands on must outlive the insert. */
TEST(Quicklist, SplitAndMergeKeepTheIteratorsNode) {
    quicklist *ql = quicklistNew(4, 0);
    // Pushing at the head with fill 4, e1..e4 fill one node and e5 opens a new head, giving [1, 4]
    // in the order e5, e4, e3, e2, e1.
    for (const char *v : {"e1", "e2", "e3", "e4", "e5"}) pushHead(ql, v);
    ASSERT_EQ(nodeCounts(ql), (std::vector<unsigned>{1, 4}));
    // Index 1 is e4, the first element of the full second node.
    insertAt(ql, 1, "X", true);
    expectList(ql, Strings{"e5", "e4", "X", "e3", "e2", "e1"});
    quicklistRelease(ql);
}

TEST(Quicklist, InsertIntoAnEmptyList) {
    quicklist *ql = quicklistNew(-2, 0);
    quicklistEntry e;
    // On an empty list the lookup returns 0 yet fills the entry with the values checked below, and
    // quicklistInsertAfter still accepts that entry.
    EXPECT_EQ(quicklistIndex(ql, 0, &e), 0);
    EXPECT_EQ(e.longval, -123456789);
    EXPECT_EQ(e.offset, 123456789);
    quicklistInsertAfter(ql, &e, "only", 4);
    expectList(ql, Strings{"only"});
    quicklistRelease(ql);
}

/* --- Deletion ------------------------------------------------------------------- */

TEST(Quicklist, DelRange) {
    // Fill 3 groups the ten values into nodes [3, 3, 3, 1].
    const Strings base{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // A start past either end, or a count of zero or less, returns 0 and changes nothing. A count
    // that runs past the end stops there, so {-3, 10} removes only the last three.
    struct Case {
        long start, count;
        int result;
        Strings left;
    } cases[] = {
        {-3, 10, 1, {"0", "1", "2", "3", "4", "5", "6"}},
        {0, 10, 1, {}},
        {2, 6, 1, {"0", "1", "8", "9"}},  /* whole middle nodes and parts of both ends */
        {3, 3, 1, {"0", "1", "2", "6", "7", "8", "9"}},
        {-1, 1, 1, {"0", "1", "2", "3", "4", "5", "6", "7", "8"}},
        {-10, 2, 1, {"2", "3", "4", "5", "6", "7", "8", "9"}},
        {10, 1, 0, base},
        {-11, 1, 0, base},
        {0, 0, 0, base},
        {0, -1, 0, base},
    };
    // Depth 1 repeats every case with the inner nodes compressed.
    for (int depth : {0, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " start " + std::to_string(c.start) + " count " +
                         std::to_string(c.count));
            quicklist *ql = fromList(3, depth, base);
            EXPECT_EQ(quicklistDelRange(ql, c.start, c.count), c.result);
            expectList(ql, c.left);
            quicklistRelease(ql);
        }
    }
}

TEST(Quicklist, DeleteWhileIterating) {
    for (int direction : {AL_START_HEAD, AL_START_TAIL}) {
        for (int depth : {0, 1}) {
            SCOPED_TRACE("direction " + std::to_string(direction) + " depth " + std::to_string(depth));
            /* Runs of 8 strings make whole nodes disappear under the iterator. */
            Strings values;
            // Value i is an integer text when i % 16 < 8 and i is a multiple of 3, and a 60-byte
            // string otherwise. Values 8..15, 24..31 and so on are all strings, so with fill 4
            // some nodes hold nothing but strings.
            for (int i = 0; i < 60; i++)
                values.push_back(i % 16 < 8 && i % 3 == 0 ? std::to_string(i) : compressible(60, 'k'));
            quicklist *ql = fromList(4, depth, values);
            /* Remove every element that is not an integer text, as LREM 0 does. */
            quicklistIter *it = quicklistGetIterator(ql, direction);
            quicklistEntry e;
            Strings seen;
            while (quicklistNext(it, &e)) {
                seen.push_back(entryText(e));
                // Only strings have a non-null value; deleting through the iterator must leave it
                // ready for the next quicklistNext.
                if (e.value) quicklistDelEntry(it, &e);
            }
            quicklistReleaseIterator(it);
            // Visits are reversed for tail-first iteration so that both directions compare against
            // values.
            if (direction == AL_START_TAIL) std::reverse(seen.begin(), seen.end());
            EXPECT_EQ(seen, values); /* every element visited exactly once */
            Strings left;
            // The 60-byte strings are the only values of that length, so the integer texts of one
            // or two digits are what remains.
            for (const auto &v : values)
                if (v.size() < 60) left.push_back(v);
            expectList(ql, left);
            quicklistRelease(ql);
        }
    }
}

/* A forward iterator started from a negative index keeps its place when it
 * deletes. */
TEST(Quicklist, IteratorAtNegativeIndexDeletes) {
    quicklist *ql = fromList(4, 0, {"a", "b", "c", "d", "e", "f"});
    // -2 names "e", and the iterator still moves toward the tail.
    quicklistIter *it = quicklistGetIteratorAtIdx(ql, AL_START_HEAD, -2);
    ASSERT_NE(it, nullptr);
    quicklistEntry e;
    ASSERT_TRUE(quicklistNext(it, &e));
    EXPECT_EQ(entryText(e), "e");
    quicklistDelEntry(it, &e);
    ASSERT_TRUE(quicklistNext(it, &e));
    EXPECT_EQ(entryText(e), "f");
    EXPECT_FALSE(quicklistNext(it, &e));
    quicklistReleaseIterator(it);
    // Five elements remain after the delete, so 5 and -6 are each one past an end.
    EXPECT_EQ(quicklistGetIteratorAtIdx(ql, AL_START_HEAD, 5), nullptr);
    EXPECT_EQ(quicklistGetIteratorAtIdx(ql, AL_START_HEAD, -6), nullptr);
    expectList(ql, Strings{"a", "b", "c", "d", "f"});
    quicklistRelease(ql);
}

/* --- Pop, rotate, replace ------------------------------------------------------- */

namespace {
int saverCalls = 0;
void *countingSaver(unsigned char *data, unsigned int sz) {
    saverCalls++;
    // One extra byte holds a terminating NUL; the copy comes from zmalloc, so callers free it with
    // zfree.
    char *copy = static_cast<char *>(zmalloc(sz + 1));
    memcpy(copy, data, sz);
    copy[sz] = '\0';
    return copy;
}
}  // namespace

TEST(Quicklist, PopThroughASaver) {
    // At fill -2 all three values share one node, and "77" is stored as an integer.
    quicklist *ql = fromList(-2, 0, {"head", "77", "tail"});
    unsigned char *data;
    unsigned int sz;
    long long l;
    saverCalls = 0;
    ASSERT_EQ(quicklistPopCustom(ql, QUICKLIST_TAIL, &data, &sz, &l, countingSaver), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), sz), "tail");
    EXPECT_EQ(saverCalls, 1);
    zfree(data);
    ASSERT_EQ(quicklistPopCustom(ql, QUICKLIST_TAIL, &data, &sz, &l, countingSaver), 1);
    // Integer entries skip the saver: data is null, the value arrives in l, and the call count
    // stays at 1.
    EXPECT_EQ(data, nullptr); /* integers are handed out as integers */
    EXPECT_EQ(l, 77);
    EXPECT_EQ(saverCalls, 1);
    // quicklistPop makes its own copy, which is freed here with zfree.
    ASSERT_EQ(quicklistPop(ql, QUICKLIST_HEAD, &data, &sz, &l), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), sz), "head");
    zfree(data);
    // Popping an empty list returns 0 and leaves no nodes.
    EXPECT_EQ(quicklistPop(ql, QUICKLIST_HEAD, &data, &sz, &l), 0);
    EXPECT_EQ(ql->len, 0u);
    EXPECT_EQ(ql->head, nullptr);
    quicklistRelease(ql);
}

TEST(Quicklist, Rotate) {
    const std::string big(500, 'L');
    struct Case {
        int fill;
        Strings start, want;
    } cases[] = {
        {-2, {"short", big}, {big, "short"}}, /* one node: the tail's bytes move with it */
        {-2, {"a", "-42"}, {"-42", "a"}},
        {1, {"a", "b", "c"}, {"c", "a", "b"}},
        {-2, {"alone"}, {"alone"}},
    };
    // Rotate moves the tail element to the head. With fill 1 each value has its own node, and with
    // a single element nothing changes.
    for (const auto &c : cases) {
        quicklist *ql = fromList(c.fill, 0, c.start);
        quicklistRotate(ql);
        expectList(ql, c.want);
        quicklistRelease(ql);
    }
}

TEST(Quicklist, ReplaceAtIndex) {
    // Fill 2 and depth 1 give three nodes; the middle one is compressed and holds indexes 2 and 3,
    // so the first replace lands in a compressed node.
    quicklist *ql = fromList(2, 1, {"a", "b", compressible(100), compressible(100, 'z'), "e", "f"});
    EXPECT_EQ(quicklistReplaceAtIndex(ql, 2, "12", 2), 1);
    EXPECT_EQ(quicklistReplaceAtIndex(ql, -1, "last", 4), 1);
    // Indexes 6 and -7 are one past each end of the six elements, and both are refused.
    EXPECT_EQ(quicklistReplaceAtIndex(ql, 6, "x", 1), 0);
    EXPECT_EQ(quicklistReplaceAtIndex(ql, -7, "x", 1), 0);
    expectList(ql, Strings{"a", "b", "12", compressible(100, 'z'), "e", "last"});
    quicklistRelease(ql);
}

/* --- Ziplist conversions ---------------------------------------------------------- */

TEST(Quicklist, FromAndAppendZiplists) {
    unsigned char *zl = ziplistNew();
    for (const char *v : {"a", "12", "-5", "b"}) zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v),
                                                                  static_cast<unsigned>(strlen(v)), ZIPLIST_TAIL);
    // Fill 2 splits the four ziplist entries into two nodes.
    quicklist *ql = quicklistCreateFromZiplist(2, 0, zl);
    expectList(ql, Strings{"a", "12", "-5", "b"});
    EXPECT_EQ(ql->len, 2u);

    unsigned char *node = ziplistNew();
    node = ziplistPush(node, reinterpret_cast<const unsigned char *>("z"), 1, ZIPLIST_TAIL);
    node = ziplistPush(node, reinterpret_cast<const unsigned char *>("99"), 2, ZIPLIST_TAIL);
    quicklistAppendZiplist(ql, node);
    // The appended block becomes the tail node's ziplist as the same pointer.
    EXPECT_EQ(ql->tail->zl, node); /* taken over as it is */
    quicklistAppendZiplist(ql, ziplistNew()); /* an empty block makes no node */
    // The length stays 3: two nodes from the import plus the one appended node.
    EXPECT_EQ(ql->len, 3u);
    expectList(ql, Strings{"a", "12", "-5", "b", "z", "99"});
    quicklistRelease(ql);
}

/* --- Bookmarks ------------------------------------------------------------------ */

TEST(Quicklist, Bookmarks) {
    // Fill 1 puts one element in each node, so deleting an element deletes its node.
    quicklist *ql = fromList(1, 0, {"a", "b", "c"});
    quicklistNode *first = ql->head, *second = first->next, *third = second->next;
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "one", first), 1);
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "three", third), 1);
    EXPECT_EQ(quicklistBookmarkFind(ql, "one"), first);
    EXPECT_EQ(quicklistBookmarkFind(ql, "missing"), nullptr);

    /* A deleted node hands its bookmark to its successor... */
    ASSERT_EQ(quicklistDelRange(ql, 0, 1), 1);
    EXPECT_EQ(quicklistBookmarkFind(ql, "one"), second);
    /* ...and the last node takes its bookmark away with it. */
    ASSERT_EQ(quicklistDelRange(ql, -1, 1), 1);
    EXPECT_EQ(quicklistBookmarkFind(ql, "three"), nullptr);
    // Only "one" remains, since "three" went away with its node.
    EXPECT_EQ(ql->bookmark_count, 1u);

    /* Re-creating a name moves it; at most 15 names. */
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "one", nullptr), 1);
    // Re-creating "one" with a null node keeps the name but points it at no node.
    EXPECT_EQ(quicklistBookmarkFind(ql, "one"), nullptr);
    // bm1..bm14 plus "one" make 15 names, so a sixteenth is refused.
    for (int i = 1; i < 15; i++) EXPECT_EQ(quicklistBookmarkCreate(&ql, ("bm" + std::to_string(i)).c_str(), second), 1);
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "sixteenth", second), 0);
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "one", second), 1); /* moving still works when full */
    EXPECT_EQ(quicklistBookmarkDelete(ql, "bm3"), 1);
    // A second delete of the same name finds nothing and returns 0.
    EXPECT_EQ(quicklistBookmarkDelete(ql, "bm3"), 0);
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm14"), second);
    quicklistBookmarksClear(ql);
    EXPECT_EQ(ql->bookmark_count, 0u);
    // Clearing frees room, so a new name can be created again.
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "again", second), 1);
    quicklistRelease(ql); /* frees the names too (the leak checker watches) */
}

/* --- Random operations against an oracle ----------------------------------------- */

namespace {

std::string randomValue(std::mt19937 &rng) {
    // The kinds are small, mid-sized and full 64-bit integers, short letter runs, compressible
    // runs, random bytes, rare values over 8 KiB, "007" (which must stay a string), and short
    // tagged strings.
    switch (rng() % 9) {
        case 0: return std::to_string(rng() % 13);
        case 1: return std::to_string(static_cast<int>(rng() % 200000) - 100000);
        // A 64-bit generator seeded from rng supplies one full-width value.
        case 2: return std::to_string(static_cast<long long>(std::mt19937_64(rng())()));
        case 3: return std::string(1 + rng() % 8, static_cast<char>('a' + rng() % 26));
        case 4: return compressible(40 + rng() % 300, static_cast<char>('A' + rng() % 26));
        case 5: { /* incompressible */
            std::string s(50 + rng() % 100, ' ');
            for (auto &ch : s) ch = static_cast<char>(rng());
            return s;
        }
        // One draw in 25 gives a value of 9000-10999 bytes that needs a node of its own; otherwise
        // the value is a one-letter string.
        case 6: return rng() % 25 == 0 ? compressible(9000 + rng() % 2000, 'H') : "w";
        case 7: return "007";
        default: return "v" + std::to_string(rng() % 50);
    }
}

void popAndCheck(quicklist *ql, int where, std::deque<std::string> &oracle) {
    unsigned char *data;
    unsigned int sz;
    long long l;
    // Pop must return 0 exactly when the model is empty.
    ASSERT_EQ(quicklistPop(ql, where, &data, &sz, &l), oracle.empty() ? 0 : 1);
    if (oracle.empty()) return;
    // A null data pointer means an integer entry, which is turned back into text for the
    // comparison.
    std::string got = data ? std::string(reinterpret_cast<char *>(data), sz) : std::to_string(l);
    zfree(data);
    if (where == QUICKLIST_HEAD) {
        ASSERT_EQ(got, oracle.front());
        oracle.pop_front();
    } else {
        ASSERT_EQ(got, oracle.back());
        oracle.pop_back();
    }
}

/* LREM: walk from one end removing up to `limit` matches (0: all). */
void removeMatches(quicklist *ql, const std::string &v, int direction, int limit, std::deque<std::string> &oracle) {
    quicklistIter *it = quicklistGetIterator(ql, direction);
    quicklistEntry e;
    int removed = 0;
    while ((limit == 0 || removed < limit) && quicklistNext(it, &e)) {
        // Compares the ziplist entry at e.zi with the bytes of v.
        if (quicklistCompare(e.zi, reinterpret_cast<const unsigned char *>(v.data()), static_cast<int>(v.size()))) {
            quicklistDelEntry(it, &e);
            removed++;
        }
    }
    quicklistReleaseIterator(it);
    // The model removes the same number of matches, counted from the same end the list walked
    // from.
    int todo = removed;
    if (direction == AL_START_HEAD) {
        for (auto i = oracle.begin(); todo && i != oracle.end();)
            if (*i == v) i = oracle.erase(i), todo--;
            else ++i;
    } else {
        for (long i = static_cast<long>(oracle.size()) - 1; todo && i >= 0; i--)
            if (oracle[i] == v) oracle.erase(oracle.begin() + i), todo--;
    }
    // Every removal in the list must have found a matching element in the model.
    ASSERT_EQ(todo, 0);
}

}  // namespace

TEST(Quicklist, RandomOperationsMatchOracle) {
    const struct {
        int fill, depth;
    } settings[] = {{1, 0}, {2, 1}, {3, 0}, {4, 2}, {32, 1}, {-1, 1}, {-2, 0}, {-2, 3}, {-5, 1}, {128, 2}};
    for (const auto &s : settings) {
        for (unsigned seed = 1; seed <= 2; seed++) {
            SCOPED_TRACE("fill " + std::to_string(s.fill) + " depth " + std::to_string(s.depth) + " seed " +
                         std::to_string(seed));
            // Seeded from the seed, fill and depth, so each setting and seed replays the same
            // sequence.
            std::mt19937 rng(seed * 7919 + static_cast<unsigned>(s.fill + 10) * 31 + s.depth);
            std::deque<std::string> oracle;
            quicklist *ql = quicklistNew(s.fill, s.depth);
            /* Start with about six nodes' worth of elements. */
            const long prefill = s.fill > 0 ? 6L * s.fill + 10 : (4096L << (-s.fill - 1)) * 6 / 30;
            for (long i = 0; i < prefill; i++) {
                // Truncated to 90 bytes so the prefill holds no oversized values.
                std::string v = randomValue(rng).substr(0, 90);
                pushTail(ql, v);
                oracle.push_back(v);
            }
            ASSERT_NO_FATAL_FAILURE(expectList(ql, oracle));
            ASSERT_GE(ql->len, 4u);
            for (int op = 0; op < 1000; op++) {
                SCOPED_TRACE("op " + std::to_string(op));
                const long n = static_cast<long>(oracle.size());
                const std::string v = randomValue(rng);
                // Cases 0 and 12 push at the head; case 1 pops the head or falls through to a tail
                // push; cases 2-3 push at the tail. Pushes therefore outweigh pops, and the list
                // tends to grow.
                switch (rng() % 13) {
                    case 0:
                    case 12:
                        pushHead(ql, v);
                        oracle.push_front(v);
                        break;
                    case 1:
                        if (rng() % 2) {
                            ASSERT_NO_FATAL_FAILURE(popAndCheck(ql, QUICKLIST_HEAD, oracle));
                            break;
                        }
                        [[fallthrough]];
                    case 2:
                    case 3:
                        pushTail(ql, v);
                        oracle.push_back(v);
                        break;
                    case 4:
                        ASSERT_NO_FATAL_FAILURE(popAndCheck(ql, rng() % 2 ? QUICKLIST_HEAD : QUICKLIST_TAIL, oracle));
                        break;
                    case 5:
                        if (n) {
                            long i = static_cast<long>(rng() % n);
                            bool after = rng() % 2;
                            /* Reach the element from either end and in either direction. */
                            long long at = rng() % 2 ? i : i - n;
                            quicklistIter *it = quicklistGetIteratorAtIdx(
                                ql, rng() % 2 ? AL_START_HEAD : AL_START_TAIL, at);
                            ASSERT_NE(it, nullptr);
                            quicklistEntry e;
                            ASSERT_TRUE(quicklistNext(it, &e));
                            ASSERT_EQ(entryText(e), oracle[i]);
                            if (after)
                                quicklistInsertAfter(ql, &e, v.data(), v.size());
                            else
                                quicklistInsertBefore(ql, &e, v.data(), v.size());
                            quicklistReleaseIterator(it);
                            oracle.insert(oracle.begin() + i + (after ? 1 : 0), v);
                        }
                        break;
                    case 6:
                        if (n) {
                            long i = static_cast<long>(rng() % n);
                            ASSERT_EQ(quicklistReplaceAtIndex(ql, rng() % 2 ? i : i - n, v.data(), v.size()), 1);
                            oracle[i] = v;
                        }
                        break;
                    case 7: {
                        // start is drawn from 0..n+1 or from -(n+1)..0; with n = 10 that is 0..11
                        // or -11..0, so it sometimes lands one past either end.
                        long start = static_cast<long>(rng() % (n + 2)) - (rng() % 2 ? n + 1 : 0);
                        // count ranges from -1 to 5, or to 58 in one draw out of 50.
                        long count = static_cast<long>(rng() % (rng() % 50 ? 7 : 60)) - 1;
                        int r = quicklistDelRange(ql, start, count);
                        long first = start < 0 ? n + start : start;
                        // A range is valid only for a positive count and a start that names an
                        // element; the model's erase clamps the end at n, as the list does.
                        bool valid = count > 0 && first >= 0 && first < n;
                        ASSERT_EQ(r, valid ? 1 : 0);
                        if (valid) oracle.erase(oracle.begin() + first, oracle.begin() + std::min(n, first + count));
                        break;
                    }
                    case 8:
                        quicklistRotate(ql);
                        // Rotation changes the order only when there are at least two elements.
                        if (n > 1) {
                            oracle.push_front(oracle.back());
                            oracle.pop_back();
                        }
                        break;
                    case 9:
                        if (n) {
                            const std::string target = oracle[rng() % n];
                            // Usually removes 1 to 3 matches, and once in 20 removes all of them.
                            ASSERT_NO_FATAL_FAILURE(removeMatches(ql, target, rng() % 2 ? AL_START_HEAD : AL_START_TAIL,
                                                                  static_cast<int>(rng() % 20 ? 1 + rng() % 3 : 0),
                                                                  oracle));
                        }
                        break;
                    case 10:
                        if (n) { /* lookups leave their node decompressed for use */
                            long i = static_cast<long>(rng() % n);
                            quicklistEntry e;
                            ASSERT_EQ(quicklistIndex(ql, i, &e), 1);
                            ASSERT_EQ(entryText(e), oracle[i]);
                            ASSERT_EQ(quicklistIndex(ql, i - n, &e), 1);
                            ASSERT_EQ(entryText(e), oracle[i]);
                            // n and -n-1 are one past each end.
                            ASSERT_EQ(quicklistIndex(ql, n, &e), 0);
                            ASSERT_EQ(quicklistIndex(ql, -n - 1, &e), 0);
                        }
                        break;
                    case 11:
                        // A copy is made only when case 11 is drawn on an op whose number is 11
                        // modulo 50.
                        if (op % 50 == 11) {
                            quicklist *copy = quicklistDup(ql);
                            ASSERT_NO_FATAL_FAILURE(expectList(copy, oracle));
                            quicklistRelease(copy);
                        }
                        break;
                }
                // Invariants are checked after every op while the list is small, and every tenth
                // op once it reaches 300 elements.
                if (oracle.size() < 300 || op % 10 == 0) {
                    ASSERT_NO_FATAL_FAILURE(checkInvariants(ql));
                }
                if (op % 50 == 0) {
                    ASSERT_NO_FATAL_FAILURE(expectList(ql, oracle));
                }
            }
            ASSERT_NO_FATAL_FAILURE(expectList(ql, oracle));
            quicklistRelease(ql);
        }
    }
}
