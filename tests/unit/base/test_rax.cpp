/*
 * Unit tests for the rax radix tree, covering insert, find, remove, node shape, seeking,
 * iteration, freeing, random walks, the node callback and out-of-memory handling. Helpers mirror
 * the node memory layout so that nodeProblem and treeProblem can check structural rules and the
 * tree's node and key counters. A std::map oracle holds the expected contents; expectSameAs and
 * checkSeek compare the tree against it by iterating and seeking. KeyGen makes binary keys that
 * share prefixes. Some tests install a global allocation-failure hook or callbacks that record
 * into globals, and TearDown clears the hook after every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/rax.h"
#include "base/rax_malloc.h"
#include "base/zmalloc.h"

namespace {

using Oracle = std::map<std::string, void *>;

// Views the string's bytes without copying; the length is passed separately, so embedded zero
// bytes stay part of the key.
const unsigned char *U(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
// Turns a small integer into a distinct pointer used only as an opaque stored value; it is never
// dereferenced.
void *V(uintptr_t x) { return reinterpret_cast<void *>(x); }
// Copies exactly key_len bytes, so binary keys containing zero bytes come back whole.
std::string keyOf(const raxIterator &it) { return std::string(reinterpret_cast<const char *>(it.key), it.key_len); }

/* Mirror of the node layout, for structural checks. */
size_t padding(size_t size) { return (8 - (4 + size) % 8) % 8; }
// A compressed node stores a run of bytes leading to one child; a normal node stores one label
// byte per child.
size_t childCount(const raxNode *n) { return n->iscompr ? 1 : n->size; }
// Children start after the 4-byte header, the node's bytes and padding up to 8. Example: size 3
// gives 4+3=7, padding(3)=1, so the pointers sit 8 bytes from the node start.
raxNode **children(raxNode *n) { return reinterpret_cast<raxNode **>(n->data + n->size + padding(n->size)); }
// For a compressed node this is the run; for a normal node it is the sorted child labels.
std::string bytesOf(const raxNode *n) { return std::string(reinterpret_cast<const char *>(n->data), n->size); }

/* Returns the first broken invariant found below n, or "". */
std::string nodeProblem(raxNode *n, bool root, uint64_t &nodes, uint64_t &keys) {
    // Every visited node and key is counted, so treeProblem can compare the totals with the tree's
    // own counters.
    nodes++;
    if (n->iskey) keys++;
    // Compressed nodes must hold at least 2 bytes.
    if (n->iscompr && n->size < 2) return "compressed node with fewer than 2 bytes";
    if (!n->iscompr) {
        // A label is one byte, so a normal node can have at most 256 distinct children.
        if (n->size > 256) return "normal node with more than 256 children";
        // Strict order also rules out duplicate labels.
        for (size_t k = 1; k < n->size; k++)
            if (n->data[k - 1] >= n->data[k]) return "normal node bytes not strictly ascending";
    }
    // Only the root may be a childless non-key, which is what an empty tree looks like.
    if (!root && childCount(n) == 0 && !n->iskey) return "non-key leaf";
    if (reinterpret_cast<uintptr_t>(children(n)) % 8 != 0) return "unaligned child pointers";
    // Minimum block size. Example: a key node labelled "bt" with a non-null value needs 4+2+2
    // (padding) +2*8 +8 = 32 bytes. Null values and non-keys get no value slot.
    size_t need = 4 + n->size + padding(n->size) + childCount(n) * 8 + (n->iskey && !n->isnull ? 8 : 0);
    // The allocator may hand out more than requested, so only a block smaller than the layout
    // counts as broken.
    if (zmalloc_size(n) < need) return "node block smaller than its layout";
    // Depth-first descent stops at the first problem; the partial counts are then discarded by
    // treeProblem.
    for (size_t k = 0; k < childCount(n); k++) {
        std::string p = nodeProblem(children(n)[k], false, nodes, keys);
        if (!p.empty()) return p;
    }
    return "";
}

// Checks the structure first, then that numnodes and numele match what the walk counted.
std::string treeProblem(rax *t) {
    uint64_t nodes = 0, keys = 0;
    std::string p = nodeProblem(t->head, true, nodes, keys);
    if (!p.empty()) return p;
    if (nodes != t->numnodes) return "numnodes is " + std::to_string(t->numnodes) + ", counted " + std::to_string(nodes);
    if (keys != t->numele) return "numele is " + std::to_string(t->numele) + ", counted " + std::to_string(keys);
    return "";
}

/* The tree's contents read back by forward iteration. */
Oracle forwardContents(rax *t) {
    // Keys are collected from a full forward iteration and checked to be strictly increasing.
    Oracle m;
    raxIterator it;
    raxStart(&it, t);
    // "^" positions before the smallest key, so the first raxNext returns it.
    EXPECT_EQ(raxSeek(&it, "^", nullptr, 0), 1);
    std::string prev;
    bool first = true;
    while (raxNext(&it)) {
        std::string k = keyOf(it);
        // std::string compares chars as unsigned bytes, the same order the tree and the oracle map
        // use, so 0x80 and 0xff sort after 'c'.
        EXPECT_TRUE(first || prev < k) << "keys out of order";
        first = false;
        prev = k;
        m.emplace(k, it.data);
    }
    // raxNext also returns 0 when it runs out of memory; errno 0 marks an ordinary end.
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(raxEOF(&it));
    raxStop(&it);
    return m;
}

// Full backward iteration from "$", giving keys in descending order.
std::vector<std::pair<std::string, void *>> backwardContents(rax *t) {
    std::vector<std::pair<std::string, void *>> v;
    raxIterator it;
    raxStart(&it, t);
    EXPECT_EQ(raxSeek(&it, "$", nullptr, 0), 1);
    while (raxPrev(&it)) v.emplace_back(keyOf(it), it.data);
    EXPECT_EQ(errno, 0);
    raxStop(&it);
    return v;
}

// Compares structure, size and both iteration orders with the oracle. ASSERT failures here return
// only from this helper, not from the calling test.
void expectSameAs(rax *t, const Oracle &o) {
    ASSERT_EQ(treeProblem(t), "");
    ASSERT_EQ(raxSize(t), o.size());
    ASSERT_EQ(forwardContents(t), o);
    // The oracle read back to front is the expected backward listing.
    std::vector<std::pair<std::string, void *>> back(o.rbegin(), o.rend());
    ASSERT_EQ(backwardContents(t), back);
}

/* Where a seek must land according to the oracle (end() for nothing). */
Oracle::const_iterator expectedSeek(const Oracle &o, const std::string &op, const std::string &k) {
    // Maps each operator to map bounds; "=" on an absent key yields end(), meaning no element.
    if (op == "=") return o.find(k);
    if (op == ">=") return o.lower_bound(k);
    if (op == ">") return o.upper_bound(k);
    if (op == "^") return o.begin();
    if (op == "$") return o.empty() ? o.end() : std::prev(o.end());
    // "<" is the key just below lower_bound and "<=" the key just below upper_bound. Example: keys
    // {b, ba, bb, d}, "<" "bc" gives lower_bound d, so bb is expected. If the bound is begin(),
    // nothing qualifies.
    auto b = op == "<=" ? o.upper_bound(k) : o.lower_bound(k);
    return b == o.begin() ? o.end() : std::prev(b);
}

/* Seeks and checks a few steps in both directions from the landing point. */
void checkSeek(rax *t, const Oracle &o, const std::string &op, const std::string &k) {
    // Expected landing element, or end() if the seek should find nothing.
    auto want = expectedSeek(o, op, k);
    // Seeks twice, once stepping forward and once backward; the first step after a seek returns
    // the landing element itself in both directions.
    for (bool forward : {true, false}) {
        raxIterator it;
        raxStart(&it, t);
        // A seek that matches nothing still returns 1; the empty result only shows on the first
        // step.
        ASSERT_EQ(raxSeek(&it, op.c_str(), U(k), k.size()), 1);
        auto e = want;
        // Four steps check the landing point and its next three neighbours in the chosen
        // direction.
        for (int step = 0; step < 4; step++) {
            int got = forward ? raxNext(&it) : raxPrev(&it);
            // Once the expected sequence is exhausted, the iterator must report the end with errno
            // 0, not an allocation failure.
            if (e == o.end()) {
                ASSERT_EQ(got, 0) << "seek " << op << " past the end";
                ASSERT_EQ(errno, 0);
                break;
            }
            ASSERT_EQ(got, 1) << "seek " << op << " step " << step;
            ASSERT_EQ(keyOf(it), e->first) << "seek " << op << " step " << step;
            ASSERT_EQ(it.data, e->second);
            if (forward) {
                ++e;
            } else {
                // Moving back past the first key maps to end(), the oracle's marker for nothing.
                e = e == o.begin() ? o.end() : std::prev(e);
            }
        }
        raxStop(&it);
    }
}

/* Random binary keys from a small alphabet with a few long ones, so that
 * prefixes are shared, runs split and the iterator buffers overflow. */
struct KeyGen {
    std::mt19937_64 rng;
    explicit KeyGen(uint64_t seed) : rng(seed) {}
    // Uniform enough for test purposes; the modulo bias is irrelevant here.
    size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
    std::string fresh() {
        // Includes 0x00, 0x7f, 0x80 and 0xff so that zero bytes and bytes above 0x7f are
        // exercised.
        static const unsigned char alphabet[] = {0x00, 0x01, 'a', 'b', 'c', 0x7f, 0x80, 0xff};
        // About 3 keys in 100 are 100 to 299 bytes long; the rest are 0 to 8 bytes, so the empty
        // key also occurs.
        size_t len = below(100) < 3 ? 100 + below(200) : below(9);
        std::string k;
        for (size_t i = 0; i < len; i++) k.push_back(static_cast<char>(alphabet[below(sizeof(alphabet))]));
        return k;
    }
    /* A fresh key, or a prefix / an extension / a near miss of a known one. */
    std::string next(const Oracle &o) {
        // A fresh key one time in three, and always when nothing is stored yet.
        if (o.empty() || below(3) == 0) return fresh();
        auto it = o.begin();
        // Picks a stored key uniformly; std::advance on a map is linear in the index.
        std::advance(it, below(o.size()));
        std::string k = it->first;
        switch (below(4)) {
            // Prefix length runs from 0 to the full length, so this can yield the empty key or the
            // key itself.
            case 0: return k.substr(0, below(k.size() + 1));
            case 1: return k + fresh();
            case 2:
                // XOR with a value from 1 to 255 always changes the chosen byte; the result may
                // still happen to be another stored key.
                if (!k.empty()) k[below(k.size())] ^= static_cast<char>(1 + below(255));
                return k;
            // The stored key unchanged, which exercises overwrite, duplicate and remove-hit paths.
            default: return k;
        }
    }
};

// Every seek operator checked against expectedSeek.
const char *const kSeekOps[] = {"=", ">", ">=", "<", "<=", "^", "$"};

class RaxTest : public ::testing::Test {
protected:
    // Clears the global hook even when a test stops early, so allocation failure cannot leak into
    // later tests.
    void TearDown() override { raxAllocFailHook = nullptr; }
};

TEST_F(RaxTest, NewTreeIsOneEmptyRoot) {
    rax *t = raxNew();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(raxSize(t), 0u);
    // Even an empty tree owns one root node.
    EXPECT_EQ(t->numnodes, 1u);
    EXPECT_EQ(t->head->size, 0u);
    EXPECT_FALSE(t->head->iskey);
    // raxNotFound is distinct from nullptr because null is a storable value.
    EXPECT_EQ(raxFind(t, U(""), 0), raxNotFound);
    EXPECT_EQ(raxRemove(t, U("x"), 1, nullptr), 0);
    raxIterator it;
    raxStart(&it, t);
    // An iterator that was never seeked reports no element.
    EXPECT_EQ(raxNext(&it), 0);  // not seeked yet
    for (const char *op : kSeekOps) {
        // Every operator seeks successfully on an empty tree, and the first step reports the end.
        EXPECT_EQ(raxSeek(&it, op, U("k"), 1), 1) << op;
        EXPECT_EQ(raxNext(&it), 0) << op;
        EXPECT_EQ(errno, 0);
        EXPECT_TRUE(raxEOF(&it));
    }
    // A random walk on an empty tree finds nothing and returns 0.
    EXPECT_EQ(raxRandomWalk(&it, 0), 0);
    raxStop(&it);
    raxFree(t);
}

TEST_F(RaxTest, InsertTryInsertFindAndRemoveSemantics) {
    rax *t = raxNew();
    void *old = V(99);
    // 1 means a new key; old is written only when a previous value existed.
    EXPECT_EQ(raxInsert(t, U("key"), 3, V(1), &old), 1);
    EXPECT_EQ(old, V(99));  // untouched for a new key

    // TryInsert on an existing key reports its value, keeps it and returns 0 with errno 0, which
    // distinguishes this case from ENOMEM.
    EXPECT_EQ(raxTryInsert(t, U("key"), 3, V(2), &old), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(old, V(1));
    EXPECT_EQ(raxFind(t, U("key"), 3), V(1));

    // Insert overwrites and returns 0, reporting the replaced value.
    EXPECT_EQ(raxInsert(t, U("key"), 3, V(3), &old), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(old, V(1));
    EXPECT_EQ(raxFind(t, U("key"), 3), V(3));

    /* Null values are values: found as null, not as absent, and both ways
     * between null and non-null work. */
    EXPECT_EQ(raxInsert(t, U("nul"), 3, nullptr, nullptr), 1);
    EXPECT_EQ(raxFind(t, U("nul"), 3), nullptr);
    EXPECT_EQ(raxInsert(t, U("nul"), 3, V(4), &old), 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(raxFind(t, U("nul"), 3), V(4));
    EXPECT_EQ(raxInsert(t, U("key"), 3, nullptr, &old), 0);
    EXPECT_EQ(old, V(3));
    EXPECT_EQ(raxFind(t, U("key"), 3), nullptr);

    /* The empty key lives at the root. */
    EXPECT_EQ(raxInsert(t, U(""), 0, V(5), nullptr), 1);
    // The empty key is marked on the root itself.
    EXPECT_TRUE(t->head->iskey);
    EXPECT_EQ(raxFind(t, U(""), 0), V(5));

    /* Prefixes and extensions of stored keys are not stored keys. */
    for (const char *absent : {"k", "ke", "keyx", "nu", "z"})
        EXPECT_EQ(raxFind(t, U(absent), strlen(absent)), raxNotFound) << absent;
    // Removing a prefix that is not a stored key returns 0.
    EXPECT_EQ(raxRemove(t, U("ke"), 2, &old), 0);

    old = V(99);
    EXPECT_EQ(raxRemove(t, U("nul"), 3, &old), 1);
    EXPECT_EQ(old, V(4));
    EXPECT_EQ(raxFind(t, U("nul"), 3), raxNotFound);
    EXPECT_EQ(raxRemove(t, U("nul"), 3, &old), 0);
    EXPECT_EQ(raxRemove(t, U(""), 0, &old), 1);
    EXPECT_EQ(old, V(5));
    EXPECT_EQ(raxSize(t), 1u);
    EXPECT_EQ(treeProblem(t), "");

    /* Overwriting a value does not grow the node. */
    raxInsert(t, U("key"), 3, V(1), nullptr);
    // "key" held null just before the re-insert above, and null values get no slot, so the first
    // non-null insert may grow the node; measuring starts after it.
    size_t used = zmalloc_used_memory();
    for (uintptr_t v = 2; v < 50; v++) raxInsert(t, U("key"), 3, V(v), nullptr);
    EXPECT_EQ(zmalloc_used_memory(), used);
    raxFree(t);
}

/* foo, foobar, footer: the node after "foo" is a key with children b and t;
 * removing the two longer keys leaves one compressed path again. */
TEST_F(RaxTest, SplitsAndRecompressesRuns) {
    rax *t = raxNew();
    for (const char *k : {"foo", "foobar", "footer"}) raxInsert(t, U(k), strlen(k), V(1), nullptr);
    // All three keys share "foo", stored as one compressed root run.
    ASSERT_TRUE(t->head->iscompr);
    EXPECT_EQ(bytesOf(t->head), "foo");
    raxNode *mid = children(t->head)[0];
    EXPECT_TRUE(mid->iskey);
    EXPECT_FALSE(mid->iscompr);
    EXPECT_EQ(bytesOf(mid), "bt");
    EXPECT_EQ(bytesOf(children(mid)[0]), "ar");
    EXPECT_EQ(bytesOf(children(mid)[1]), "er");
    EXPECT_EQ(treeProblem(t), "");

    raxRemove(t, U("foobar"), 6, nullptr);
    raxRemove(t, U("footer"), 6, nullptr);
    // Left with the "foo" run and the key leaf below it.
    EXPECT_EQ(t->numnodes, 2u);
    EXPECT_EQ(bytesOf(t->head), "foo");
    EXPECT_EQ(childCount(children(t->head)[0]), 0u);
    EXPECT_EQ(treeProblem(t), "");

    /* A branch removed below a lone chain merges the chain into one run. */
    raxInsert(t, U("foxy"), 4, V(2), nullptr);
    raxRemove(t, U("foo"), 3, nullptr);
    EXPECT_EQ(t->numnodes, 2u);
    EXPECT_TRUE(t->head->iscompr);
    EXPECT_EQ(bytesOf(t->head), "foxy");
    EXPECT_EQ(treeProblem(t), "");

    /* Key ending inside a run splits it into prefix and postfix. */
    raxInsert(t, U("fo"), 2, V(3), nullptr);
    EXPECT_EQ(bytesOf(t->head), "fo");
    EXPECT_EQ(bytesOf(children(t->head)[0]), "xy");
    EXPECT_TRUE(children(t->head)[0]->iskey);
    EXPECT_EQ(raxFind(t, U("foxy"), 4), V(2));
    EXPECT_EQ(raxFind(t, U("fo"), 2), V(3));
    EXPECT_EQ(raxFind(t, U("fox"), 3), raxNotFound);
    EXPECT_EQ(treeProblem(t), "");
    raxFree(t);

    /* Deeper down: root [x z] -> "abc" -> [d e]; dropping e merges "abc" and
     * d below the branching root. */
    t = raxNew();
    // Nodes: root [x z], run "abc", node [d e], leaves for d, e and z, six in all.
    for (const char *k : {"xabcd", "xabce", "z"}) raxInsert(t, U(k), strlen(k), V(1), nullptr);
    EXPECT_EQ(bytesOf(t->head), "xz");
    EXPECT_EQ(t->numnodes, 6u);
    raxRemove(t, U("xabce"), 5, nullptr);
    // Removing e leaves "abc" with one child d, so they merge into "abcd" above a leaf, four nodes
    // in all.
    EXPECT_EQ(t->numnodes, 4u);
    EXPECT_EQ(bytesOf(children(t->head)[0]), "abcd");
    EXPECT_EQ(treeProblem(t), "");
    raxFree(t);

    /* A key removed from a one-child node merges it with the run above. */
    t = raxNew();
    // Root run "xa", then a key node with the single label b, since runs need 2 bytes, then the
    // leaf.
    for (const char *k : {"xa", "xab"}) raxInsert(t, U(k), strlen(k), V(1), nullptr);
    EXPECT_EQ(t->numnodes, 3u);
    raxRemove(t, U("xa"), 2, nullptr);
    EXPECT_EQ(t->numnodes, 2u);
    EXPECT_EQ(bytesOf(t->head), "xab");
    EXPECT_EQ(treeProblem(t), "");
    raxFree(t);
}

/* The node layout: bytes, padding to 8, children, value only when non-null. */
TEST_F(RaxTest, NodeLayoutPadsAndOmitsNullValueSlots) {
    rax *t = raxNew();
    raxInsert(t, U("a"), 1, V(7), nullptr);
    raxInsert(t, U("b"), 1, nullptr, nullptr);
    raxInsert(t, U("c"), 1, V(8), nullptr);
    raxNode *root = t->head;
    EXPECT_EQ(bytesOf(root), "abc");
    // Three label bytes plus the header make 7, so one padding byte puts the children at offset 8.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(children(root)) - reinterpret_cast<unsigned char *>(root), 8);
    raxNode *a = children(root)[0], *b = children(root)[1];
    EXPECT_TRUE(b->iskey && b->isnull);
    // b carries a null value, so its block is no larger than a's, which holds an 8-byte value.
    EXPECT_LT(zmalloc_size(b), zmalloc_size(a) + 1);  // no slot for the null value
    void *stored;
    // Leaf a: 4-byte header, no bytes, padding(0)=4, no children, so the value begins at offset 8.
    memcpy(&stored, reinterpret_cast<unsigned char *>(a) + 8, sizeof(stored));  // header + padding, no children
    EXPECT_EQ(stored, V(7));
    raxFree(t);
}

TEST_F(RaxTest, RandomOperationsMatchOrderedMap) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(seed);
        KeyGen g(seed);
        rax *t = raxNew();
        Oracle o;
        uintptr_t counter = 1;
        for (int op = 1; op <= 4000; op++) {
            std::string k = g.next(o);
            auto found = o.find(k);
            // Half of the operations insert, one sixth try-insert and one third remove.
            switch (g.below(6)) {
                case 0:
                case 1:
                case 2: {
                    // One value in eight is null, to mix nodes with and without a value slot.
                    void *v = g.below(8) == 0 ? nullptr : V(counter++);
                    // A sentinel; for an existing key it must be replaced by the stored value.
                    void *old = V(0xdead);
                    int r = raxInsert(t, U(k), k.size(), v, &old);
                    ASSERT_EQ(r, found == o.end() ? 1 : 0);
                    if (found != o.end()) {
                        ASSERT_EQ(old, found->second);
                    }
                    o[k] = v;
                    break;
                }
                case 3: {
                    void *old = V(0xdead);
                    int r = raxTryInsert(t, U(k), k.size(), V(counter++), &old);
                    ASSERT_EQ(r, found == o.end() ? 1 : 0);
                    if (found != o.end()) {
                        ASSERT_EQ(old, found->second);
                    } else {
                        // counter was already incremented, so counter-1 is the value just passed
                        // to raxTryInsert.
                        o[k] = V(counter - 1);
                    }
                    break;
                }
                default: {
                    void *old = V(0xdead);
                    int r = raxRemove(t, U(k), k.size(), &old);
                    ASSERT_EQ(r, found == o.end() ? 0 : 1);
                    if (found != o.end()) {
                        ASSERT_EQ(old, found->second);
                        o.erase(found);
                    }
                    break;
                }
            }
            // A random lookup after every operation, hitting stored keys, prefixes, extensions and
            // near misses.
            std::string probe = g.next(o);
            auto pf = o.find(probe);
            ASSERT_EQ(raxFind(t, U(probe), probe.size()), pf == o.end() ? raxNotFound : pf->second);
            // Every 500 operations: full comparison plus 60 random seeks.
            if (op % 500 == 0) {
                expectSameAs(t, o);
                for (int s = 0; s < 60; s++)
                    checkSeek(t, o, kSeekOps[g.below(std::size(kSeekOps))], g.next(o));
            }
        }
        raxFree(t);
    }
}

TEST_F(RaxTest, SeekEdgeCases) {
    rax *t = raxNew();
    Oracle o;
    for (const char *k : {"b", "ba", "bb", "d"}) {
        raxInsert(t, U(k), strlen(k), V(k[0] + strlen(k)), nullptr);
        o[k] = V(k[0] + strlen(k));
    }
    /* Every operator at, between, before, after and inside the keys. */
    for (const char *op : kSeekOps)
        for (const char *k : {"", "a", "b", "b\x01", "ba", "baa", "bc", "c", "d", "e", "\xff"}) {
            SCOPED_TRACE(std::string(op) + " " + k);
            checkSeek(t, o, op, k);
        }

    raxIterator it;
    raxStart(&it, t);
    errno = 123;
    // An unknown operator is rejected with 0, and errno is reset rather than left at 123.
    EXPECT_EQ(raxSeek(&it, "!", U("b"), 1), 0);
    EXPECT_EQ(errno, 0);
    // Nothing lies above "d", so the first step ends.
    EXPECT_EQ(raxSeek(&it, ">", U("d"), 1), 1);
    EXPECT_EQ(raxNext(&it), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(raxSeek(&it, "<", U("a"), 1), 1);
    EXPECT_EQ(raxPrev(&it), 0);
    EXPECT_EQ(errno, 0);
    // "=" on an absent key succeeds as a seek and then yields nothing.
    EXPECT_EQ(raxSeek(&it, "=", U("c"), 1), 1);
    EXPECT_EQ(raxNext(&it), 0);
    EXPECT_TRUE(raxEOF(&it));

    /* Direction can change after the first step. */
    EXPECT_EQ(raxSeek(&it, ">=", U("bb"), 2), 1);
    EXPECT_EQ(raxNext(&it), 1);
    EXPECT_EQ(keyOf(it), "bb");
    EXPECT_EQ(raxPrev(&it), 1);
    EXPECT_EQ(keyOf(it), "ba");
    EXPECT_EQ(raxNext(&it), 1);
    EXPECT_EQ(keyOf(it), "bb");
    raxStop(&it);
    raxFree(t);
}

TEST_F(RaxTest, CompareOperators) {
    rax *t = raxNew();
    raxInsert(t, U("foo"), 3, nullptr, nullptr);
    raxIterator it;
    raxStart(&it, t);
    // raxCompare works on the iterator's current key, so it must first be positioned on "foo".
    raxSeek(&it, "=", U("foo"), 3);
    ASSERT_EQ(raxNext(&it), 1);
    struct Case {
        const char *op, *key;
        int want;
    } cases[] = {
        {"==", "foo", 1},    {"==", "fo", 0},     {"==", "fop", 0},  {">=", "foo", 1}, {">=", "fo", 1},
        {">=", "fop", 0},    {">", "foo", 0},     {">", "fo", 1},    {">", "fon", 1},  {"<", "foobar", 1},
        {"<", "foo", 0},     {"<", "fo", 0},      {"<=", "foo", 1},  {"<=", "fn", 0},  {"<", "f\xff", 1},
        {">", "\x7f\xff", 0}, {"!", "foo", 0},    {"=", "foo", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(raxCompare(&it, c.op, U(c.key), strlen(c.key)), c.want) << c.op << " " << c.key;
    raxStop(&it);
    raxFree(t);
}

TEST_F(RaxTest, RemovingEverythingReturnsToEmptyFootprint) {
    KeyGen g(42);
    Oracle o;
    while (o.size() < 3000) o[g.next(o)] = V(o.size() + 1);
    std::vector<std::string> keys;
    for (auto &kv : o) keys.push_back(kv.first);
    std::shuffle(keys.begin(), keys.end(), g.rng);

    // Three baselines: before the tree, with an empty tree, and the empty root's block size.
    size_t before = zmalloc_used_memory();
    rax *t = raxNew();
    size_t empty = zmalloc_used_memory();
    size_t emptyRoot = zmalloc_size(t->head);
    for (auto &k : keys) raxInsert(t, U(k), k.size(), V(1), nullptr);
    EXPECT_EQ(raxSize(t), keys.size());
    EXPECT_GT(zmalloc_used_memory(), empty);
    std::shuffle(keys.begin(), keys.end(), g.rng);
    for (auto &k : keys) ASSERT_EQ(raxRemove(t, U(k), k.size(), nullptr), 1);

    EXPECT_EQ(raxSize(t), 0u);
    EXPECT_EQ(t->numnodes, 1u);
    EXPECT_EQ(t->head->size, 0u);
    EXPECT_FALSE(t->head->iskey);
    /* Only the root is left; it may keep allocator slack from shrinking. */
    EXPECT_EQ(zmalloc_used_memory() - zmalloc_size(t->head), empty - emptyRoot);
    raxFree(t);
    // raxFree returns the tree to the memory level seen before raxNew.
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// Globals, because the free callback receives only the value pointer.
std::vector<size_t> *freeOrder;
size_t freeCounter;
void recordFree(void *v) {
    size_t idx;
    // Each value block holds its key's index into the sorted key list.
    memcpy(&idx, v, sizeof(idx));
    (*freeOrder)[idx] = ++freeCounter;
    zfree(v);
}

TEST_F(RaxTest, FreeWithCallbackReleasesValuesChildrenFirst) {
    KeyGen g(7);
    Oracle o;
    while (o.size() < 500) o[g.next(o)] = nullptr;
    // In sorted order every extension of a key follows it contiguously, which the check below
    // relies on.
    std::vector<std::string> keys;  // sorted: a key's extensions follow it
    for (auto &kv : o) keys.push_back(kv.first);
    std::vector<size_t> order(keys.size(), 0);
    std::vector<bool> hasValue(keys.size());
    // Four keys in five get an allocated value; the rest store null and must never reach the
    // callback.
    for (size_t i = 0; i < keys.size(); i++) hasValue[i] = g.below(5) != 0;
    freeOrder = &order;
    freeCounter = 0;

    size_t before = zmalloc_used_memory();
    rax *t = raxNew();
    for (size_t i = 0; i < keys.size(); i++) {
        void *v = nullptr;
        if (hasValue[i]) {
            v = zmalloc(sizeof(i));
            memcpy(v, &i, sizeof(i));
        }
        raxInsert(t, U(keys[i]), keys[i].size(), v, nullptr);
    }
    raxFreeWithCallback(t, recordFree);
    // Both nodes and the value blocks freed by the callback are returned.
    EXPECT_EQ(zmalloc_used_memory(), before);

    size_t valued = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        if (!hasValue[i]) {
            EXPECT_EQ(order[i], 0u);
            continue;
        }
        valued++;
        EXPECT_NE(order[i], 0u);
        // Walks the extensions of key i; each valued one must be released before key i's value.
        for (size_t j = i + 1; j < keys.size() && keys[j].compare(0, keys[i].size(), keys[i]) == 0; j++)
            if (hasValue[j]) {
                EXPECT_LT(order[j], order[i]) << "a value was freed before a child's";
            }
    }
    // The callback runs exactly once per non-null value.
    EXPECT_EQ(freeCounter, valued);
}

TEST_F(RaxTest, LongKeysAndDeepPaths) {
    rax *t = raxNew();
    Oracle o;
    /* 200 nested keys: every node is a key, so paths are 200 nodes deep. */
    std::string k;
    // Keys a, ab, abc, ... each extend the previous one, so each depth holds a key node.
    for (int d = 0; d < 200; d++) {
        k.push_back(static_cast<char>('a' + d % 3));
        raxInsert(t, U(k), k.size(), V(d + 1), nullptr);
        o[k] = V(d + 1);
    }
    /* A side branch off the deepest node and a long run of one byte. */
    std::string side = k.substr(0, 150) + "z";
    std::string run(5000, 'q');
    raxInsert(t, U(side), side.size(), V(1000), nullptr);
    raxInsert(t, U(run), run.size(), V(1001), nullptr);
    o[side] = V(1000);
    o[run] = V(1001);
    expectSameAs(t, o);
    for (const char *op : kSeekOps) {
        // Seeks at a mid-path prefix, at the side key and inside the 5000-byte run.
        checkSeek(t, o, op, k.substr(0, 120));
        checkSeek(t, o, op, side);
        checkSeek(t, o, op, run.substr(0, 4000));
    }
    // Removes in ascending order and rechecks each time 50 keys remain.
    for (auto it = o.begin(); it != o.end();) {
        ASSERT_EQ(raxRemove(t, U(it->first), it->first.size(), nullptr), 1);
        it = o.erase(it);
        if (o.size() % 50 == 0) expectSameAs(t, o);
    }
    // Only the root is left after all removals.
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

TEST_F(RaxTest, KeyLongerThanOneNodeSpansTwoRuns) {
    // 600,000,000 bytes exceed RAX_NODE_MAX_SIZE, so the run is stored as two compressed nodes;
    // the checks assume it fits in two.
    std::string k(600000000, 'x');
    rax *t = raxNew();
    ASSERT_EQ(raxInsert(t, U(k), k.size(), V(1), nullptr), 1);
    ASSERT_TRUE(t->head->iscompr);
    EXPECT_EQ(t->head->size, RAX_NODE_MAX_SIZE);
    raxNode *second = children(t->head)[0];
    EXPECT_TRUE(second->iscompr);
    // The second run holds the rest of the key after a full first run.
    EXPECT_EQ(second->size, k.size() - RAX_NODE_MAX_SIZE);
    EXPECT_TRUE(children(second)[0]->iskey);
    EXPECT_EQ(t->numnodes, 3u);
    EXPECT_EQ(raxFind(t, U(k), k.size()), V(1));
    // One byte short ends inside the second run, not at a key.
    EXPECT_EQ(raxFind(t, U(k), k.size() - 1), raxNotFound);
    EXPECT_EQ(raxRemove(t, U(k), k.size(), nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

TEST_F(RaxTest, RandomWalkReachesStoredElements) {
    rax *t = raxNew();
    raxIterator it;
    raxStart(&it, t);
    /* A tree whose only key is the empty one at a childless root. */
    raxInsert(t, U(""), 0, V(5), nullptr);
    raxSeek(&it, "^", nullptr, 0);
    // With only the root key, a walk of 3 steps still lands on it: empty key, value 5.
    ASSERT_EQ(raxRandomWalk(&it, 3), 1);
    EXPECT_EQ(it.key_len, 0u);
    EXPECT_EQ(it.data, V(5));

    KeyGen g(11);
    Oracle o{{"", V(5)}};
    while (o.size() < 300) {
        std::string k = g.next(o);
        if (o.count(k)) continue;
        o[k] = V(o.size() + 10);
        raxInsert(t, U(k), k.size(), o[k], nullptr);
    }
    std::set<std::string> seen;
    for (int w = 0; w < 2000; w++) {
        // Reseeking every tenth walk restarts from the root; otherwise walks continue from the
        // last position.
        if (w % 10 == 0) raxSeek(&it, "^", nullptr, 0);
        // Step counts 0, 1 and 2 are used; each walk must land on a stored key with its value.
        ASSERT_EQ(raxRandomWalk(&it, w % 3), 1);
        std::string k = keyOf(it);
        auto f = o.find(k);
        ASSERT_NE(f, o.end());
        ASSERT_EQ(it.data, f->second);
        seen.insert(k);
    }
    // Coverage check: more than 100 of the 300 keys are reached.
    EXPECT_GT(seen.size(), 100u);
    raxStop(&it);
    raxFree(t);
}

/* A defragmentation-style callback that moves every node it is shown. */
size_t movedNodes;
// Copies the node's whole block to a new allocation, frees the old one and writes the new address
// through ref, so the link that pointed to the node now points to the copy.
int moveNode(raxNode **ref) {
    movedNodes++;
    size_t sz = zmalloc_size(*ref);
    void *copy = zmalloc(sz);
    memcpy(copy, *ref, sz);
    zfree(*ref);
    *ref = static_cast<raxNode *>(copy);
    return 1;
}

TEST_F(RaxTest, NodeCallbackMayMoveNodesDuringIteration) {
    rax *t = raxNew();
    KeyGen g(5);
    Oracle o;
    while (o.size() < 400) {
        std::string k = g.next(o);
        o[k] = V(o.size() + 1);
        raxInsert(t, U(k), k.size(), o[k], nullptr);
    }
    raxIterator it;
    raxStart(&it, t);
    it.node_cb = moveNode;
    movedNodes = 0;
    raxSeek(&it, "^", nullptr, 0);
    size_t n = 0;
    while (raxNext(&it)) n++;
    raxStop(&it);
    EXPECT_EQ(n, o.size());
    // A full iteration shows every node link to the callback once, including the head.
    EXPECT_EQ(movedNodes, t->numnodes);  // every link, the root's included, once
    // Moved nodes must leave the tree intact and the contents unchanged.
    expectSameAs(t, o);
    raxFree(t);
}

/* Out of memory: fail allocation number `failAt` and, if `failAfter`, all
 * that follow. */
long allocCount, failAt;
bool failAfter;
// Counts allocation attempts; returns true for the one that must fail, and for every later one if
// failAfter is set.
bool failingHook(size_t) {
    long n = allocCount++;
    return n == failAt || (failAfter && n > failAt);
}
// Resets the count so that failAt is counted from the next allocation.
void armFailure(long at, bool after) {
    allocCount = 0;
    failAt = at;
    failAfter = after;
    raxAllocFailHook = failingHook;
}

TEST_F(RaxTest, InsertOutOfMemoryLeavesKeysUnchanged) {
    size_t before = zmalloc_used_memory();
    for (bool after : {false, true}) {
        KeyGen g(after ? 21 : 20);
        rax *t = raxNew();
        Oracle o;
        while (o.size() < 150) {
            std::string k = g.next(o);
            o[k] = V(o.size() + 1);
            raxInsert(t, U(k), k.size(), o[k], nullptr);
        }
        int failures = 0;
        for (int round = 0; round < 150; round++) {
            std::string k = g.next(o);
            void *v = g.below(4) == 0 ? nullptr : V(5000 + round);
            bool overwrite = g.below(2);
            // Retries the same operation with the failure moved one allocation later each time,
            // until it succeeds; every failure must leave the tree exactly as the oracle says.
            for (long at = 0;; at++) {
                armFailure(at, after);
                int r = overwrite ? raxInsert(t, U(k), k.size(), v, nullptr)
                                  : raxTryInsert(t, U(k), k.size(), v, nullptr);
                // errno is saved at once, before later calls can change it.
                int err = errno;
                raxAllocFailHook = nullptr;
                // 0 with errno 0 means the key already existed: overwritten by Insert, untouched
                // by TryInsert.
                if (r == 1 || (r == 0 && err == 0)) {
                    // TryInsert on an existing key keeps the old value, so the oracle changes only
                    // for new keys or overwrites.
                    if (r == 1 || overwrite) o[k] = v;
                    break;
                }
                ASSERT_EQ(err, ENOMEM);
                failures++;
                expectSameAs(t, o);
            }
        }
        // Enough operations must need allocations for failures to be exercised.
        EXPECT_GT(failures, 100);
        expectSameAs(t, o);
        raxFree(t);
    }
    // Failed inserts leaked nothing: memory is back to the level before any tree existed.
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST_F(RaxTest, OutOfMemoryWhileSeekingOrIterating) {
    rax *t = raxNew();
    std::string deep;
    for (int d = 0; d < 60; d++) {
        deep.push_back('a');
        raxInsert(t, U(deep), deep.size(), V(d + 1), nullptr);
    }
    std::string longKey(300, 'b');
    raxInsert(t, U(longKey), longKey.size(), V(99), nullptr);

    raxIterator it;
    raxStart(&it, t);
    armFailure(0, true);
    errno = 0;
    // With every allocation failing, the seek returns 0 and sets ENOMEM.
    EXPECT_EQ(raxSeek(&it, "=", U(deep), deep.size()), 0);  // needs a stack of 60 parents
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(raxSeek(&it, "$", nullptr, 0), 0);  // needs 300 key bytes
    EXPECT_EQ(errno, ENOMEM);

    /* From a shallow position the next step needs the larger key buffer. */
    raxAllocFailHook = nullptr;
    // Positions at the 20-byte key; later steps need larger buffers.
    raxSeek(&it, "=", U(deep), 20);
    ASSERT_EQ(raxNext(&it), 1);
    armFailure(0, true);
    int steps = 0;
    while (raxNext(&it)) steps++;
    EXPECT_EQ(errno, ENOMEM);
    // Iteration stops with ENOMEM before walking all 40 deeper keys.
    EXPECT_LT(steps, 40);
    // raxNew itself fails under the hook.
    EXPECT_EQ(raxNew(), nullptr);
    raxAllocFailHook = nullptr;

    /* The same iterator recovers once memory is back. */
    ASSERT_EQ(raxSeek(&it, "$", nullptr, 0), 1);
    ASSERT_EQ(raxPrev(&it), 1);
    EXPECT_EQ(keyOf(it), longKey);
    raxStop(&it);

    /* Removal does not need memory: a failed shrink keeps the larger block. */
    armFailure(0, true);
    EXPECT_EQ(raxRemove(t, U(longKey), longKey.size(), nullptr), 1);
    // Removes lengths 60, 58, ..., 2, which is 30 keys, while every allocation fails.
    for (size_t l = deep.size(); l > 0; l -= 2) EXPECT_EQ(raxRemove(t, U(deep), l, nullptr), 1);
    raxAllocFailHook = nullptr;
    EXPECT_EQ(treeProblem(t), "");
    // 61 keys, minus longKey, minus the 30 even-length keys, leaves the 30 odd-length keys.
    EXPECT_EQ(raxSize(t), 30u);
    raxFree(t);
}

}  // namespace
