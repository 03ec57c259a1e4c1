/*
 * Tests the doubly linked list. Values are mostly small integers stored directly in the node
 * pointer. The contents helper walks a list both ways, checking every prev link, the tail, the
 * empty state and the length, and then yields the values. Lists that own their values use
 * zmalloc'd integers with dup, match and free callbacks. A global counter of frees and
 * zmalloc_used_memory prove that each value is released exactly as often as expected, and that
 * nothing leaks. A long random run is checked against std::deque.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <new>
#include <random>
#include <vector>

#include "base/adlist.h"
#include "base/zmalloc.h"

namespace {

// box and unbox keep the integer in the pointer itself, so such lists need no free method.
void *box(intptr_t v) { return reinterpret_cast<void *>(v); }
intptr_t unbox(const listNode *n) { return reinterpret_cast<intptr_t>(n->value); }

/* Walks the list both ways, checks every link and the length, and returns
 * the values head to tail. */
std::vector<intptr_t> contents(list *l) {
    // Each forward step checks that the node's prev is the node returned just before it. The
    // backward walk inserts at the front, so it compares directly with the forward order.
    std::vector<intptr_t> fwd, back;
    listIter it;
    listRewind(l, &it);
    const listNode *prev = nullptr;
    while (listNode *n = listNext(&it)) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        fwd.push_back(unbox(n));
    }
    // After the forward walk prev holds the last node, or null on an empty list, and listLast must
    // match it.
    EXPECT_EQ(listLast(l), prev);
    listRewindTail(l, &it);
    while (listNode *n = listNext(&it)) back.insert(back.begin(), unbox(n));
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(listLength(l), fwd.size());
    if (listLength(l) == 0) { EXPECT_EQ(listFirst(l), nullptr); }
    return fwd;
}

list *make(std::initializer_list<intptr_t> values) {
    list *l = listCreate();
    for (intptr_t v : values) listAddNodeTail(l, box(v));
    return l;
}

using V = std::vector<intptr_t>;

/* Values owned by the list: each is a zmalloc'd integer. */
void *dupInt(void *p) { return new (zmalloc(sizeof(intptr_t))) intptr_t(*static_cast<intptr_t *>(p)); }
// Compares the pointed-to integers, so a search finds an equal value stored at another address.
int matchInt(void *p, void *key) { return *static_cast<intptr_t *>(p) == *static_cast<intptr_t *>(key); }
// Counts freeInt calls. Each test resets it just before the operation it measures.
int freed = 0;
void freeInt(void *p) {
    freed++;
    zfree(p);
}

TEST(Adlist, AddInsertDelete) {
    list *l = listCreate();
    EXPECT_EQ(contents(l), V{});
    listAddNodeTail(l, box(2));
    listAddNodeHead(l, box(1));
    listAddNodeTail(l, box(3));
    EXPECT_EQ(contents(l), (V{1, 2, 3}));

    listInsertNode(l, listFirst(l), box(10), 0);  // before the head
    listInsertNode(l, listLast(l), box(30), 1);   // after the tail
    // Trace: {1,2,3}, then 10 before the head and 30 after the tail give {10,1,2,3,30}. Index 2 is
    // 2; 15 goes after it, giving {10,1,2,15,3,30}, and 12 goes before it, giving
    // {10,1,12,2,15,3,30}.
    listInsertNode(l, listIndex(l, 2), box(15), 1);
    listInsertNode(l, listIndex(l, 2), box(12), 0);
    EXPECT_EQ(contents(l), (V{10, 1, 12, 2, 15, 3, 30}));

    listDelNode(l, listFirst(l));
    listDelNode(l, listLast(l));
    listDelNode(l, listIndex(l, 2));
    EXPECT_EQ(contents(l), (V{1, 12, 15, 3}));
    while (listLength(l)) listDelNode(l, listFirst(l));
    EXPECT_EQ(contents(l), V{});
    listAddNodeHead(l, box(5));  // usable again after becoming empty
    EXPECT_EQ(contents(l), V{5});
    listRelease(l);
}

TEST(Adlist, CallerOwnedNodesLinkAndUnlinkWithoutTheAllocator) {
    // before is taken ahead of listCreate and empty after it. Linking caller-owned nodes must
    // leave the count at empty, and release must bring it back to before.
    size_t before = zmalloc_used_memory();
    list *l = listCreate();
    size_t empty = zmalloc_used_memory();
    listSetFreeMethod(l, freeInt); /* must not be called for these nodes */
    freed = 0;
    listNode nodes[4];
    for (intptr_t v = 0; v < 4; v++) {
        nodes[v].value = box(v);
        listLinkNodeHead(l, &nodes[v]);
    }
    EXPECT_EQ(contents(l), (V{3, 2, 1, 0}));
    EXPECT_EQ(zmalloc_used_memory(), empty);
    listUnlinkNode(l, &nodes[1]); /* middle, head, tail */
    listUnlinkNode(l, &nodes[3]);
    listUnlinkNode(l, &nodes[0]);
    EXPECT_EQ(contents(l), V{2});
    // An unlinked node has both links cleared.
    EXPECT_EQ(nodes[3].prev, nullptr);
    EXPECT_EQ(nodes[3].next, nullptr);
    EXPECT_EQ(unbox(&nodes[3]), 3); /* the value is left alone */
    listLinkNodeHead(l, &nodes[3]); /* an unlinked node may come back */
    EXPECT_EQ(contents(l), (V{3, 2}));
    listLinkNodeTail(l, &nodes[0]);
    EXPECT_EQ(contents(l), (V{3, 2, 0}));
    listUnlinkNode(l, &nodes[2]);
    listUnlinkNode(l, &nodes[3]);
    listUnlinkNode(l, &nodes[0]);
    EXPECT_EQ(contents(l), V{});
    listLinkNodeTail(l, &nodes[1]); /* into an empty list: head and tail */
    listLinkNodeHead(l, &nodes[2]);
    EXPECT_EQ(contents(l), (V{2, 1}));
    EXPECT_EQ(listLast(l), &nodes[1]);
    listUnlinkNode(l, &nodes[1]);
    listUnlinkNode(l, &nodes[2]);
    EXPECT_EQ(contents(l), V{});
    EXPECT_EQ(freed, 0);
    listRelease(l);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// Each even node is deleted right after listNext returns it. In both directions every node is
// still visited, and the odd values remain.
TEST(Adlist, IteratorMayDeleteTheNodeItReturned) {
    for (int dir : {AL_START_HEAD, AL_START_TAIL}) {
        list *l = make({1, 2, 3, 4, 5, 6});
        listIter *it = listGetIterator(l, dir);
        V seen;
        while (listNode *n = listNext(it)) {
            seen.push_back(unbox(n));
            if (unbox(n) % 2 == 0) listDelNode(l, n);
        }
        listReleaseIterator(it);
        EXPECT_EQ(seen, dir == AL_START_HEAD ? (V{1, 2, 3, 4, 5, 6}) : (V{6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(contents(l), (V{1, 3, 5}));
        listRelease(l);
    }
}

// Negative indexes count from the tail: for five nodes -1 is 4, -5 is 0, and -6 is past the head.
// The extreme longs must yield null, like any other index out of range.
TEST(Adlist, IndexTable) {
    list *l = make({0, 1, 2, 3, 4});
    struct {
        long index;
        intptr_t value;  // -1: no node
    } cases[] = {{0, 0}, {4, 4}, {5, -1}, {100, -1}, {-1, 4}, {-5, 0}, {-6, -1}, {LONG_MIN, -1}, {LONG_MAX, -1}};
    for (const auto &c : cases) {
        listNode *n = listIndex(l, c.index);
        if (c.value < 0)
            EXPECT_EQ(n, nullptr) << c.index;
        else
            EXPECT_EQ(n ? unbox(n) : -1, c.value) << c.index;
    }
    listRelease(l);

    list *one = make({7});
    EXPECT_EQ(listIndex(one, -1), listFirst(one));
    EXPECT_EQ(listIndex(one, 0), listFirst(one));
    EXPECT_EQ(listIndex(one, 1), nullptr);
    listRelease(one);
    list *empty = listCreate();
    EXPECT_EQ(listIndex(empty, 0), nullptr);
    EXPECT_EQ(listIndex(empty, -1), nullptr);
    listRelease(empty);
}

// Without a match method the search compares raw pointers and returns the first hit from the head.
// With matchInt it compares values, so a key on the stack finds the list's copy.
TEST(Adlist, SearchKeyByPointerOrMatchCallback) {
    list *l = make({5, 6, 5});
    EXPECT_EQ(listSearchKey(l, box(5)), listFirst(l));  // the first from the head
    EXPECT_EQ(listSearchKey(l, box(6)), listIndex(l, 1));
    EXPECT_EQ(listSearchKey(l, box(9)), nullptr);
    listRelease(l);

    list *owned = listCreate();
    listSetDupMethod(owned, dupInt);
    listSetMatchMethod(owned, matchInt);
    listSetFreeMethod(owned, freeInt);
    for (intptr_t v : {1, 2, 3}) listAddNodeTail(owned, dupInt(&v));
    intptr_t key = 2;  // equal value, different pointer
    listNode *n = listSearchKey(owned, &key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n, listIndex(owned, 1));
    key = 4;
    EXPECT_EQ(listSearchKey(owned, &key), nullptr);
    freed = 0;
    listRelease(owned);
    // Release calls the free method once per value.
    EXPECT_EQ(freed, 3);
}

// listDup carries all three callbacks over and copies each value through dupInt. Copied values are
// equal but at other addresses, and freeing both lists counts 3 + 3 = 6.
TEST(Adlist, DupCopiesValuesThroughTheCallback) {
    size_t before = zmalloc_used_memory();
    list *orig = listCreate();
    listSetDupMethod(orig, dupInt);
    listSetFreeMethod(orig, freeInt);
    listSetMatchMethod(orig, matchInt);
    for (intptr_t v : {1, 2, 3}) listAddNodeTail(orig, dupInt(&v));

    list *copy = listDup(orig);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(listGetDupMethod(copy), listGetDupMethod(orig));
    EXPECT_EQ(listGetFreeMethod(copy), listGetFreeMethod(orig));
    EXPECT_EQ(listGetMatchMethod(copy), listGetMatchMethod(orig));
    ASSERT_EQ(listLength(copy), 3u);
    for (long i = 0; i < 3; i++) {
        EXPECT_NE(listNodeValue(listIndex(copy, i)), listNodeValue(listIndex(orig, i)));
        EXPECT_EQ(*static_cast<intptr_t *>(listNodeValue(listIndex(copy, i))), i + 1);
    }
    freed = 0;
    listRelease(copy);
    listRelease(orig);
    EXPECT_EQ(freed, 6);
    EXPECT_EQ(zmalloc_used_memory(), before);

    list *plain = make({1, 2});  // no callback: the pointers are shared
    list *pc = listDup(plain);
    EXPECT_EQ(contents(pc), (V{1, 2}));
    listRelease(pc);
    listRelease(plain);
}

int dupCalls = 0;
// Returns null on the third call, so listDup fails partway through.
void *dupFailsOnThird(void *p) {
    if (++dupCalls == 3) return nullptr;
    return dupInt(p);
}

// The failing dup is set only after the list is filled, so dupCalls counts just listDup's calls.
// The two values already copied are freed, and the original keeps all four.
TEST(Adlist, FailingDupReleasesThePartialCopy) {
    size_t before = zmalloc_used_memory();
    list *orig = listCreate();
    listSetFreeMethod(orig, freeInt);
    for (intptr_t v : {1, 2, 3, 4}) listAddNodeTail(orig, dupInt(&v));
    listSetDupMethod(orig, dupFailsOnThird);
    dupCalls = 0;
    freed = 0;
    EXPECT_EQ(listDup(orig), nullptr);
    EXPECT_EQ(freed, 2);  // the two values already copied
    EXPECT_EQ(listLength(orig), 4u);
    listRelease(orig);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// listEmpty frees every value but keeps the list and its free method, and the list takes new nodes
// afterwards.
TEST(Adlist, EmptyKeepsTheListAndFreesValues) {
    list *l = listCreate();
    listSetFreeMethod(l, freeInt);
    for (intptr_t v : {1, 2, 3}) listAddNodeTail(l, dupInt(&v));
    freed = 0;
    listEmpty(l);
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(contents(l), V{});
    EXPECT_EQ(listGetFreeMethod(l), freeInt);
    intptr_t v = 9;
    listAddNodeTail(l, dupInt(&v));
    EXPECT_EQ(listLength(l), 1u);
    listRelease(l);
    // Releasing a null list is accepted.
    listRelease(nullptr);
}

// For {1,2,3,4}, tail-to-head moves 4 to the front, and head-to-tail moves 1 to the back. Empty
// and one-node lists are unchanged, and two nodes swap either way.
TEST(Adlist, Rotate) {
    struct {
        std::initializer_list<intptr_t> in;
        V tailToHead, headToTail;
    } cases[] = {
        {{}, {}, {}},
        {{1}, {1}, {1}},
        {{1, 2}, {2, 1}, {2, 1}},
        {{1, 2, 3, 4}, {4, 1, 2, 3}, {2, 3, 4, 1}},
    };
    for (const auto &c : cases) {
        list *a = make(c.in), *b = make(c.in);
        listRotateTailToHead(a);
        listRotateHeadToTail(b);
        EXPECT_EQ(contents(a), c.tailToHead);
        EXPECT_EQ(contents(b), c.headToTail);
        listRelease(a);
        listRelease(b);
    }
}

// listJoin appends all of o to l and leaves o empty but still usable, including when either side
// starts empty.
TEST(Adlist, Join) {
    struct {
        std::initializer_list<intptr_t> l, o;
    } cases[] = {{{}, {}}, {{1, 2}, {}}, {{}, {3, 4}}, {{1, 2}, {3, 4, 5}}};
    for (const auto &c : cases) {
        list *l = make(c.l), *o = make(c.o);
        V want(c.l);
        want.insert(want.end(), c.o.begin(), c.o.end());
        listJoin(l, o);
        EXPECT_EQ(contents(l), want);
        EXPECT_EQ(contents(o), V{});
        listAddNodeTail(o, box(9));  // the emptied list stays usable
        EXPECT_EQ(contents(o), V{9});
        listRelease(l);
        listRelease(o);
    }
}

// Each inserted value is the next unused integer, so any misplaced node shows up against the
// deque. The fixed seed makes the 20000 steps repeatable.
TEST(Adlist, RandomOperationsAgainstDeque) {
    std::mt19937 rng(1234);
    list *l = listCreate();
    std::deque<intptr_t> ref;
    intptr_t next = 0;
    for (int step = 0; step < 20000; step++) {
        switch (rng() % 8) {
        case 0:
            listAddNodeHead(l, box(next));
            ref.push_front(next++);
            break;
        case 1:
            listAddNodeTail(l, box(next));
            ref.push_back(next++);
            break;
        case 2:
            if (!ref.empty()) {
                long i = rng() % ref.size();
                int after = rng() % 2;
                // after = 1 puts the new value behind node i, which is position i + 1 in the
                // deque.
                listInsertNode(l, listIndex(l, i), box(next), after);
                ref.insert(ref.begin() + i + after, next++);
            }
            break;
        case 3:
        case 4:
            if (!ref.empty()) {
                long i = rng() % ref.size();
                // The node is named either as i or as i - size, its index from the tail. For
                // example, size 5 and i = 1 gives -4, the same second node.
                listDelNode(l, listIndex(l, i - static_cast<long>(ref.size()) * static_cast<long>(rng() % 2)));
                ref.erase(ref.begin() + i);
            }
            break;
        case 5:
            listRotateTailToHead(l);
            // The list is always rotated, but the model only moves an element when there are two
            // or more, since rotating zero or one node changes nothing.
            if (ref.size() > 1) {
                ref.push_front(ref.back());
                ref.pop_back();
            }
            break;
        case 6:
            listRotateHeadToTail(l);
            if (ref.size() > 1) {
                ref.push_back(ref.front());
                ref.pop_front();
            }
            break;
        case 7: {
            list *o = listCreate();
            // Zero to two new values are appended through a temporary list, which the join leaves
            // empty before it is released.
            for (int n = rng() % 3; n > 0; n--) {
                listAddNodeTail(o, box(next));
                ref.push_back(next++);
            }
            listJoin(l, o);
            listRelease(o);
            break;
        }
        }
        // The full two-way check runs every 500 steps, because each check walks the whole list.
        if (step % 500 == 0) { ASSERT_EQ(contents(l), V(ref.begin(), ref.end())) << "step " << step; }
    }
    ASSERT_EQ(contents(l), V(ref.begin(), ref.end()));
    listRelease(l);
}

}  // namespace
