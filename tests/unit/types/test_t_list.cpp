/* The list-type layer against a std::deque model: random pushes, pops,
 * inserts, trims, removals and replacements, for several node sizes and
 * compression depths, compared element by element in both directions. */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <random>
#include <string>

#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_list.h"
#include "../command_client.h"

namespace {

// The parameter pair sets list_max_ziplist_size and list_compress_depth before each test. TearDown
// compares memory with the snapshot taken in SetUp, so a leak fails the test.
class ListType : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    static void SetUpTestSuite() { initKeyspaceOnce(); }
    void SetUp() override {
        server.list_max_ziplist_size = GetParam().first;
        server.list_compress_depth = GetParam().second;
        before = zmalloc_used_memory();
    }
    /* Every object and iterator is given back. */
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before); }
    size_t before = 0;
};

// Integer-encoded elements are decoded to text, and the decoded copy is released.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string t((const char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return t;
}

// The caller owns the new object and must release it.
robj *obj(const std::string &s) { return createStringObject(s.data(), s.size()); }

/* Integers, short and long strings, so that every ziplist encoding shows up. */
std::string randomValue(std::mt19937 &rng) {
    switch (rng() % 4) {
    // Small integers from -1000 to 999.
    case 0: return std::to_string((long long)(rng() % 2000) - 1000);
    // Large integers, mostly many digits long.
    case 1: return std::to_string((long long)rng() * 1000003LL);
    case 2: return std::string(1 + rng() % 8, (char)('a' + rng() % 26));
    default: return std::string(40 + rng() % 300, (char)('A' + rng() % 26));
    }
}

// Checks the length, then walks forward from index 0 and backward from index -1, comparing every
// element. An empty list returns early because an iterator at an out-of-range index comes back
// null, as the test at 600 shows.
void expectSame(robj *list, const std::deque<std::string> &model) {
    ASSERT_EQ(listTypeLength(list), model.size());
    if (model.empty()) return;
    listTypeEntry entry;
    listTypeIterator *it = listTypeInitIterator(list, 0, LIST_TAIL);
    for (size_t i = 0; i < model.size(); i++) {
        ASSERT_TRUE(listTypeNext(it, &entry));
        robj *v = listTypeGet(&entry);
        EXPECT_EQ(text(v), model[i]) << "at " << i;
        decrRefCount(v);
    }
    // After the last element, Next must report the end.
    EXPECT_FALSE(listTypeNext(it, &entry));
    listTypeReleaseIterator(it);

    it = listTypeInitIterator(list, -1, LIST_HEAD);
    // The i-- > 0 form lets an unsigned index count down to and including 0.
    for (size_t i = model.size(); i-- > 0;) {
        ASSERT_TRUE(listTypeNext(it, &entry));
        robj *v = listTypeGet(&entry);
        EXPECT_EQ(text(v), model[i]) << "backwards at " << i;
        decrRefCount(v);
    }
    listTypeReleaseIterator(it);
}

TEST_P(ListType, RandomOperationsMatchADeque) {
    // The seed comes from the parameters, so each setting gets a different but repeatable
    // sequence.
    std::mt19937 rng(1234 + GetParam().first * 31 + GetParam().second);
    robj *list = listTypeCreate();
    std::deque<std::string> model;
    size_t max_len = 0;

    for (int step = 0; step < 6000; step++) {
        std::string v = randomValue(rng);
        /* Pushes outweigh removals, so that the list grows across many nodes. */
        switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 10: {
            int where = rng() % 2 ? LIST_HEAD : LIST_TAIL;
            robj *o = obj(v);
            listTypePush(list, o, where);
            decrRefCount(o);
            if (where == LIST_HEAD)
                model.push_front(v);
            else
                model.push_back(v);
            break;
        }
        case 11: {
            int where = rng() % 2 ? LIST_HEAD : LIST_TAIL;
            robj *o = listTypePop(list, where);
            // Popping an empty list must return null.
            if (model.empty()) {
                EXPECT_EQ(o, nullptr);
                break;
            }
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(text(o), where == LIST_HEAD ? model.front() : model.back());
            decrRefCount(o);
            if (where == LIST_HEAD)
                model.pop_front();
            else
                model.pop_back();
            break;
        }
        case 9: { /* insert next to a random element */
            if (model.empty()) break;
            long idx = (long)(rng() % model.size());
            int where = rng() % 2 ? LIST_HEAD : LIST_TAIL;
            listTypeIterator *it = listTypeInitIterator(list, idx, LIST_TAIL);
            listTypeEntry entry;
            ASSERT_TRUE(listTypeNext(it, &entry));
            robj *o = obj(v);
            listTypeInsert(&entry, o, where);
            decrRefCount(o);
            listTypeReleaseIterator(it);
            // LIST_TAIL inserts after the chosen element, at idx+1; LIST_HEAD inserts before it,
            // at idx.
            model.insert(model.begin() + idx + (where == LIST_TAIL ? 1 : 0), v);
            break;
        }
        case 4: { /* trim a few from each end */
            long n = (long)model.size();
            // l and r are each 0 or 1; the case is skipped when the list is shorter than l+r.
            long l = (long)(rng() % 2), r = (long)(rng() % 2);
            if (l + r > n) break;
            listTypeDelRange(list, 0, l);
            // A negative start counts from the tail, so (-1, 1) removes the last element; when r
            // is 0, (0, 0) removes nothing.
            listTypeDelRange(list, -r, r);
            model.erase(model.begin(), model.begin() + l);
            model.erase(model.end() - r, model.end());
            break;
        }
        case 5: { /* delete a middle range */
            if (model.empty()) break;
            long start = (long)(rng() % model.size());
            long count = 1 + (long)(rng() % 2);
            // The count is clipped so the range ends at the end of the list.
            if (start + count > (long)model.size()) count = (long)model.size() - start;
            listTypeDelRange(list, start, count);
            model.erase(model.begin() + start, model.begin() + start + count);
            break;
        }
        case 6: { /* remove every element equal to a chosen one, walking either way */
            if (model.empty()) break;
            std::string target = model[rng() % model.size()];
            robj *t = obj(target);
            bool backwards = rng() % 2;
            listTypeIterator *it =
                backwards ? listTypeInitIterator(list, -1, LIST_HEAD) : listTypeInitIterator(list, 0, LIST_TAIL);
            listTypeEntry entry;
            while (listTypeNext(it, &entry))
                if (listTypeEqual(&entry, t)) listTypeDelete(it, &entry);
            listTypeReleaseIterator(it);
            decrRefCount(t);
            // std::erase removes every matching string from the model.
            std::erase(model, target);
            break;
        }
        case 7: { /* replace */
            if (model.empty()) break;
            long idx = (long)(rng() % model.size());
            // Half the time the index is made negative: with size 5, index 3 becomes -2, which
            // names the same element.
            if (rng() % 2) idx -= (long)model.size();
            robj *o = obj(v);
            EXPECT_EQ(listTypeReplaceAtIndex(list, idx, o), 1);
            decrRefCount(o);
            model[idx < 0 ? idx + model.size() : idx] = v;
            break;
        }
        case 8: { /* out-of-range replace changes nothing */
            robj *o = obj(v);
            // An index equal to the size is one past the end, so the replace returns 0.
            EXPECT_EQ(listTypeReplaceAtIndex(list, (long)model.size(), o), 0);
            decrRefCount(o);
            break;
        }
        }
        // A full two-way comparison every 97 steps keeps the run fast but still catches a mismatch
        // close to where it happened.
        if (step % 97 == 0) expectSame(list, model);
        if (model.size() > max_len) max_len = model.size();
        // An ASSERT inside expectSame only leaves the helper, so the loop checks for a fatal
        // failure itself.
        if (HasFatalFailure()) break;
    }
    expectSame(list, model);
    /* Long enough to span many nodes in every setting. */
    EXPECT_GT(max_len, 300u);

    // The original is released before the copy is checked, so the copy must hold its own elements.
    robj *copy = listTypeDup(list);
    decrRefCount(list);
    expectSame(copy, model);
    decrRefCount(copy);
}

TEST_P(ListType, IntegerElementsEqualTheirText) {
    robj *list = listTypeCreate();
    robj *twelve = createStringObjectFromLongLong(12);
    listTypePush(list, twelve, LIST_TAIL);
    decrRefCount(twelve);
    listTypeIterator *it = listTypeInitIterator(list, 0, LIST_TAIL);
    listTypeEntry entry;
    ASSERT_TRUE(listTypeNext(it, &entry));
    for (const char *probe : {"12", "012", "12.0", "x"}) {
        robj *p = obj(probe);
        // Element 12 is stored as an integer. Only the exact text "12" matches; "012" and "12.0"
        // differ as text.
        EXPECT_EQ(listTypeEqual(&entry, p), std::string(probe) == "12") << probe;
        decrRefCount(p);
    }
    listTypeReleaseIterator(it);
    // Index 1 on a one-element list is out of range and gives null instead of an iterator.
    EXPECT_EQ(listTypeInitIterator(list, 1, LIST_TAIL), nullptr);
    decrRefCount(list);
}

/* What a blocking command leaves in argv when it is served at once is what
 * replicas and the append-only file get: never a form that could block. */
class BlockingForms : public CommandClientTest {
protected:
    void SetUp() override {
        // This fixture uses fixed list settings, set before the base SetUp runs.
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
        CommandClientTest::SetUp();
    }
    // Writes straight into the keyspace without running a command, so the setup leaves nothing to
    // propagate. The new list is handed to dbAdd and not released here.
    void rpush(const char *key, const char *value) {
        robj *k = obj(key), *v = obj(value), *o = lookupKeyWrite(c->db, k);
        if (!o) {
            o = listTypeCreate();
            dbAdd(c->db, k, o);
        }
        listTypePush(o, v, LIST_TAIL);
        decrRefCount(k);
        decrRefCount(v);
    }
};

TEST_F(BlockingForms, ServedAtOnceIsPropagatedAsTheNonBlockingCommand) {
    struct {
        std::initializer_list<const char *> cmd;
        const char *propagated;
    } cases[] = {
        {{"blpop", "none", "src", "0"}, "LPOP src"},
        {{"brpop", "src", "0"}, "RPOP src"},
        {{"blmove", "src", "dst", "RIGHT", "left", "0"}, "LMOVE src dst RIGHT left"},
        {{"brpoplpush", "src", "dst", "0"}, "RPOPLPUSH src dst"},
    };
    for (auto &tc : cases) {
        // Two elements per round give each blocking pop something to serve; emptyDb clears them
        // for the next case.
        rpush("src", "a");
        rpush("src", "b");
        run(tc.cmd);
        EXPECT_FALSE(c->flags & CLIENT_BLOCKED) << tc.propagated;
        EXPECT_EQ(argvText(), tc.propagated);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
}

TEST_F(BlockingForms, DeniedBlockingAnswersAtOnceAndChangesNothing) {
    // Every key is missing, so these commands would block; with blocking denied they must answer
    // at once.
    c->flags |= CLIENT_DENY_BLOCKING;
    for (auto cmd : {std::initializer_list<const char *>{"blpop", "k", "0"}, {"brpoplpush", "k", "d", "0"},
                     {"blmove", "k", "d", "LEFT", "LEFT", "0"}}) {
        run(cmd);
        EXPECT_FALSE(c->flags & CLIENT_BLOCKED);
        EXPECT_EQ(server.blocked_clients, 0u);
    }
    robj *d = obj("d");
    // d was never created, so neither move command wrote anything.
    EXPECT_EQ(lookupKeyRead(c->db, d), nullptr);
    decrRefCount(d);
}

// The pairs cover negative and positive node sizes and compression depths from 0 to 3.
INSTANTIATE_TEST_SUITE_P(FillAndCompression, ListType,
                         ::testing::Values(std::make_pair(-2, 0), std::make_pair(-1, 1), std::make_pair(1, 0),
                                           std::make_pair(3, 1), std::make_pair(4, 2), std::make_pair(-5, 3)));

}  // namespace
