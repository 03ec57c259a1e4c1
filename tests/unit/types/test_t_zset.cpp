/* Sorted sets held to an ordered model: a std::multimap from score to the
 * members of that score (kept sorted), under random adds, updates, deletes
 * and range removals, in both encodings and across conversions. */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sds.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_zset.h"
#include "../command_client.h"

namespace {

using Elem = std::pair<double, std::string>;

/* score -> member; members of one score are kept in byte order. */
struct Model {
    // std::string compares its chars as unsigned values, so the order that add keeps within one
    // score is unsigned byte order.
    std::multimap<double, std::string> byScore;
    // Reverse index from member to its current score, used to find the member's single entry in
    // byScore.
    std::map<std::string, double> byMember;

    // Removing first turns a rescore into a move. The walk stops at the first tied member not less
    // than m, and emplace_hint inserts just before it. Example: with "a" and "c" at score 1,
    // adding "b" stops at "c" and lands between them.
    void add(const std::string &m, double s) {
        del(m);
        auto range = byScore.equal_range(s);
        auto it = range.first;
        while (it != range.second && it->second < m) ++it;
        byScore.emplace_hint(it, s, m);
        byMember[m] = s;
    }
    // Returns false for an absent member. Otherwise exactly one entry in its score's range is
    // removed.
    bool del(const std::string &m) {
        auto f = byMember.find(m);
        if (f == byMember.end()) return false;
        auto range = byScore.equal_range(f->second);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == m) {
                byScore.erase(it);
                break;
            }
        byMember.erase(f);
        return true;
    }
    std::vector<Elem> ordered() const {
        std::vector<Elem> v;
        for (auto &[s, m] : byScore) v.emplace_back(s, m);
        return v;
    }
};

robj *strObj(const std::string &s) { return createStringObject(s.data(), s.size()); }

/* Every element in order, read through the encoding's own walk. */
std::vector<Elem> contents(robj *zobj) {
    std::vector<Elem> v;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = ziplistIndex(zl, 0);
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr) {
            sds m = ziplistGetObject(eptr);
            v.emplace_back(zzlGetScore(sptr), std::string(m, sdslen(m)));
            sdsfree(m);
            zzlNext(zl, &eptr, &sptr);
        }
    } else {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *prev = nullptr;
        for (zskiplistNode *n = zsl->header->level[0].forward; n; n = n->level[0].forward) {
            EXPECT_EQ(n->backward, prev);
            prev = n;
            v.emplace_back(n->score, std::string(n->ele, sdslen(n->ele)));
        }
        EXPECT_EQ(zsl->tail, prev);
    }
    return v;
}

/* Elements within a score range, walked both ways from the range's ends. */
std::vector<Elem> scoreRange(robj *zobj, const zrangespec &r, bool reverse) {
    std::vector<Elem> v;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = reverse ? zzlLastInRange(zl, &r) : zzlFirstInRange(zl, &r);
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr) {
            double s = zzlGetScore(sptr);
            if (reverse ? !zslValueGteMin(s, &r) : !zslValueLteMax(s, &r)) break;
            sds m = ziplistGetObject(eptr);
            v.emplace_back(s, std::string(m, sdslen(m)));
            sdsfree(m);
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *n = reverse ? zslLastInRange(zsl, &r) : zslFirstInRange(zsl, &r);
        while (n && (reverse ? zslValueGteMin(n->score, &r) : zslValueLteMax(n->score, &r))) {
            v.emplace_back(n->score, std::string(n->ele, sdslen(n->ele)));
            n = reverse ? n->backward : n->level[0].forward;
        }
    }
    if (reverse) std::reverse(v.begin(), v.end());
    return v;
}

std::vector<Elem> lexRange(robj *zobj, const zlexrangespec &r, bool reverse) {
    std::vector<Elem> v;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = reverse ? zzlLastInLexRange(zl, &r) : zzlFirstInLexRange(zl, &r);
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr) {
            sds m = ziplistGetObject(eptr);
            // The sds is freed before the break, so the first member outside the range does not
            // leak.
            bool in = reverse ? zslLexValueGteMin(m, &r) : zslLexValueLteMax(m, &r);
            if (in) v.emplace_back(zzlGetScore(sptr), std::string(m, sdslen(m)));
            sdsfree(m);
            if (!in) break;
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        zskiplistNode *n = reverse ? zslLastInLexRange(zsl, &r) : zslFirstInLexRange(zsl, &r);
        while (n && (reverse ? zslLexValueGteMin(n->ele, &r) : zslLexValueLteMax(n->ele, &r))) {
            v.emplace_back(n->score, std::string(n->ele, sdslen(n->ele)));
            n = reverse ? n->backward : n->level[0].forward;
        }
    }
    if (reverse) std::reverse(v.begin(), v.end());
    return v;
}

bool modelInScore(double s, const zrangespec &r) {
    // Example: min 1 with minex excludes a score of exactly 1 but keeps 1.5.
    return (r.minex ? s > r.min : s >= r.min) && (r.maxex ? s < r.max : s <= r.max);
}

class Zset : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { initKeyspaceOnce(); }
    void SetUp() override {
        before = zmalloc_used_memory();
        /* Ziplist runs keep the compact encoding however large they grow. */
        server.zset_max_ziplist_entries = GetParam() == OBJ_ENCODING_ZIPLIST ? 100000 : 128;
        server.zset_max_ziplist_value = 64;
    }
    // Allocated memory must return to its starting level, so every operation and copy has to free
    // what it allocated.
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before); }
    robj *newSet() { return GetParam() == OBJ_ENCODING_ZIPLIST ? createZsetZiplistObject() : createZsetObject(); }
    size_t before = 0;
};

/* Compares everything observable: order, length, scores and both ranks. */
void checkAgainstModel(robj *zobj, const Model &m) {
    // Ranks are 0-based in both directions, and zslGetElementByRank is 1-based. With 5 elements,
    // index 1 has rank 1 and reverse rank 3.
    auto want = m.ordered();
    ASSERT_EQ(contents(zobj), want);
    ASSERT_EQ(zsetLength(zobj), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        sds ele = sdsnewlen(want[i].second.data(), want[i].second.size());
        double score = NAN;
        EXPECT_EQ(zsetScore(zobj, ele, &score), C_OK);
        EXPECT_EQ(score, want[i].first);
        EXPECT_EQ(zsetRank(zobj, ele, 0), (long)i);
        EXPECT_EQ(zsetRank(zobj, ele, 1), (long)(want.size() - 1 - i));
        if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zskiplistNode *n = zslGetElementByRank(((zset *)zobj->ptr)->zsl, i + 1);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(std::string(n->ele, sdslen(n->ele)), want[i].second);
        }
        sdsfree(ele);
    }
}

// Both infinities are present, so an INCR of one onto the other gives NaN. A repeated 1 makes ties
// likely.
const double kScores[] = {-INFINITY, -2.5, -1, 0, 0.1, 1, 1, 2, 3.0, 1e17, INFINITY};

std::string randomMember(std::mt19937 &rng) {
    /* Integers (stored as integer entries in a ziplist), leading zeros and
     * prefixes of each other, so byte order is exercised. */
    static const char *pool[] = {"a", "aa", "ab", "b", "ba", "", "9", "10", "-3", "007", "123456789012", "z\xff", "z"};
    // The pool holds 13 strings and the draw covers 0 to 52, so about one in four members comes
    // from the pool and the rest are "m13" to "m52".
    std::uniform_int_distribution<int> pick(0, (int)(sizeof(pool) / sizeof(*pool)) - 1 + 40);
    int i = pick(rng);
    if (i < (int)(sizeof(pool) / sizeof(*pool))) return pool[i];
    return "m" + std::to_string(i);
}

TEST_P(Zset, RandomOperationsMatchTheModel) {
    std::mt19937 rng(GetParam() * 7919 + 1);
    std::uniform_int_distribution<int> op(0, 99);
    std::uniform_int_distribution<int> sc(0, sizeof(kScores) / sizeof(*kScores) - 1);
    robj *zobj = newSet();
    Model m;
    for (int step = 0; step < 3000; step++) {
        std::string mem = randomMember(rng);
        sds ele = sdsnewlen(mem.data(), mem.size());
        int o = op(rng);
        if (o < 55) {
            // ZADD_IN_NONE is listed twice, so plain adds are drawn twice as often as each other
            // flag set.
            static const int flagsets[] = {ZADD_IN_NONE, ZADD_IN_NONE, ZADD_IN_INCR, ZADD_IN_NX, ZADD_IN_XX,
                                           ZADD_IN_GT,   ZADD_IN_LT,   ZADD_IN_XX | ZADD_IN_GT};
            int flags = flagsets[rng() % (sizeof(flagsets) / sizeof(*flagsets))];
            double score = kScores[sc(rng)];
            auto cur = m.byMember.find(mem);
            bool exists = cur != m.byMember.end();
            // INCR adds to an existing score; on an absent member the increment itself becomes the
            // score.
            double want = (flags & ZADD_IN_INCR) && exists ? cur->second + score : score;
            int out;
            double newscore;
            int ok = zsetAdd(zobj, score, ele, flags, &out, &newscore);
            // NaN can only come from an INCR of opposite infinities. zsetAdd then returns 0 with
            // the NaN flag, and the model is left unchanged.
            if (std::isnan(want)) {
                EXPECT_EQ(ok, 0);
                EXPECT_TRUE(out & ZADD_OUT_NAN);
            } else {
                // An existing member is updated unless NX is set, GT is set and the new score is
                // not greater, or LT is set and it is not smaller. An absent member is added
                // unless XX is set. Example: current 2 with GT and new score 1 gives NOP.
                bool apply = exists ? !(flags & ZADD_IN_NX) && !((flags & ZADD_IN_GT) && want <= cur->second) &&
                                          !((flags & ZADD_IN_LT) && want >= cur->second)
                                    : !(flags & ZADD_IN_XX);
                EXPECT_EQ(ok, 1);
                EXPECT_EQ(!(out & ZADD_OUT_NOP), apply) << mem << " flags " << flags;
                EXPECT_EQ(!!(out & ZADD_OUT_ADDED), apply && !exists);
                // UPDATED is set only when an applied change really changes the score.
                EXPECT_EQ(!!(out & ZADD_OUT_UPDATED), apply && exists && want != cur->second);
                if (apply) {
                    EXPECT_EQ(newscore, want);
                    m.add(mem, want);
                }
            }
        } else if (o < 80) {
            EXPECT_EQ(zsetDel(zobj, ele), m.del(mem) ? 1 : 0);
        } else if (o < 90) {
            zrangespec r;
            r.min = kScores[sc(rng)];
            r.max = kScores[sc(rng)];
            r.minex = rng() & 1;
            r.maxex = rng() & 1;
            std::vector<Elem> want;
            for (auto &e : m.ordered())
                if (modelInScore(e.first, r)) want.push_back(e);
            /* An empty or inverted range finds nothing from either end. */
            EXPECT_EQ(scoreRange(zobj, r, false), want);
            EXPECT_EQ(scoreRange(zobj, r, true), want);
        } else if (o < 93) {
            zrangespec r;
            r.min = kScores[sc(rng)];
            r.max = kScores[sc(rng)];
            r.minex = rng() & 1;
            r.maxex = rng() & 1;
            unsigned long removed = 0;
            if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
                // The ziplist delete returns the possibly moved ziplist, and it must replace
                // zobj->ptr.
                zobj->ptr = zzlDeleteRangeByScore((unsigned char *)zobj->ptr, &r, &removed);
            } else {
                zset *zs = (zset *)zobj->ptr;
                removed = zslDeleteRangeByScore(zs->zsl, &r, zs->dict);
            }
            unsigned long want = 0;
            for (auto &e : m.ordered())
                if (modelInScore(e.first, r) && !(r.min > r.max)) {
                    m.del(e.second);
                    want++;
                }
            EXPECT_EQ(removed, want);
        } else if (o < 96 && !m.byMember.empty()) {
            unsigned long len = m.byMember.size();
            // Ranks are 1-based and inclusive, with start in [1, len] and end in [start, len].
            // Example: len 5 and start 3 give end 3, 4 or 5.
            unsigned long start = 1 + rng() % len, end = start + rng() % (len - start + 1);
            unsigned long removed;
            if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
                zobj->ptr = zzlDeleteRangeByRank((unsigned char *)zobj->ptr, (unsigned)start, (unsigned)end, &removed);
            } else {
                zset *zs = (zset *)zobj->ptr;
                removed = zslDeleteRangeByRank(zs->zsl, start, end, zs->dict);
            }
            auto ordered = m.ordered();
            // The snapshot is taken before any delete, so ranks refer to the order before removal.
            for (unsigned long r = start; r <= end; r++) m.del(ordered[r - 1].second);
            EXPECT_EQ(removed, end - start + 1);
        } else {
            /* Round trip through the other encoding, and a deep copy. */
            int other = zobj->encoding == OBJ_ENCODING_ZIPLIST ? OBJ_ENCODING_SKIPLIST : OBJ_ENCODING_ZIPLIST;
            zsetConvert(zobj, other);
            checkAgainstModel(zobj, m);
            robj *copy = zsetDup(zobj);
            EXPECT_EQ(contents(copy), m.ordered());
            decrRefCount(copy);
            zsetConvert(zobj, GetParam());
        }
        sdsfree(ele);
        if (step % 100 == 0) checkAgainstModel(zobj, m);
        // An ASSERT inside a helper only returns from that helper, so the loop checks for a fatal
        // failure and stops.
        if (::testing::Test::HasFatalFailure()) break;
    }
    checkAgainstModel(zobj, m);
    decrRefCount(zobj);
}

TEST_P(Zset, LexRangesMatchTheModel) {
    std::mt19937 rng(GetParam() + 17);
    // Every member has score 0, so the order is by member bytes alone, which lex ranges rely on.
    robj *zobj = newSet();
    Model m;
    for (int i = 0; i < 60; i++) {
        std::string mem = randomMember(rng);
        sds ele = sdsnewlen(mem.data(), mem.size());
        int out;
        zsetAdd(zobj, 0, ele, ZADD_IN_NONE, &out, nullptr);
        m.add(mem, 0);
        sdsfree(ele);
    }
    // "[" and "(" bound at the empty string, inclusive and exclusive.
    const char *bounds[] = {"-", "+", "[a", "(a", "[aa", "(b", "[m2", "(m30", "[", "(", "[z\xff", "[10"};
    const int nb = sizeof(bounds) / sizeof(*bounds);
    auto inModel = [](const std::string &v, const char *b, bool isMin) {
        // "-" admits everything only as a minimum and "+" only as a maximum. "-" used as a max, or
        // "+" as a min, admits nothing.
        if (!strcmp(b, "-")) return isMin;
        if (!strcmp(b, "+")) return !isMin;
        std::string bound(b + 1);
        bool ex = b[0] == '(';
        int cmp = v.compare(bound);
        return isMin ? (ex ? cmp > 0 : cmp >= 0) : (ex ? cmp < 0 : cmp <= 0);
    };
    for (int i = 0; i < nb; i++) {
        for (int j = 0; j < nb; j++) {
            robj *lo = strObj(bounds[i]), *hi = strObj(bounds[j]);
            zlexrangespec r;
            ASSERT_EQ(zslParseLexRange(lo, hi, &r), C_OK);
            std::vector<Elem> want;
            for (auto &e : m.ordered())
                if (inModel(e.second, bounds[i], true) && inModel(e.second, bounds[j], false)) want.push_back(e);
            EXPECT_EQ(lexRange(zobj, r, false), want) << bounds[i] << " " << bounds[j];
            EXPECT_EQ(lexRange(zobj, r, true), want) << bounds[i] << " " << bounds[j];
            zslFreeLexRange(&r);
            decrRefCount(lo);
            decrRefCount(hi);
        }
    }
    /* Removal by lex range leaves exactly the rest. */
    robj *lo = strObj("(a"), *hi = strObj("[m3");
    zlexrangespec r;
    ASSERT_EQ(zslParseLexRange(lo, hi, &r), C_OK);
    unsigned long removed;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        zobj->ptr = zzlDeleteRangeByLex((unsigned char *)zobj->ptr, &r, &removed);
    } else {
        zset *zs = (zset *)zobj->ptr;
        removed = zslDeleteRangeByLex(zs->zsl, &r, zs->dict);
    }
    unsigned long want = 0;
    for (auto &e : m.ordered())
        if (inModel(e.second, "(a", true) && inModel(e.second, "[m3", false)) {
            m.del(e.second);
            want++;
        }
    EXPECT_EQ(removed, want);
    checkAgainstModel(zobj, m);
    zslFreeLexRange(&r);
    decrRefCount(lo);
    decrRefCount(hi);
    decrRefCount(zobj);
}

INSTANTIATE_TEST_SUITE_P(Encodings, Zset, ::testing::Values(OBJ_ENCODING_ZIPLIST, OBJ_ENCODING_SKIPLIST),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == OBJ_ENCODING_ZIPLIST ? "ziplist" : "skiplist");
                         });

/* A skip-list node holds its member: the member table's key is that very
 * sds and its value the node's score, whatever moved the node. Members of
 * every header size (short, over 31 and over 255 bytes) and many ties. */
class ZsetNodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initKeyspaceOnce(); }
    void SetUp() override { before = zmalloc_used_memory(); }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before); }
    size_t before = 0;
};

// Beyond the model checks, each member-table entry must use the node's own sds as its key and
// point at the node's own score, and each node's 1-based rank must match its position in the walk.
void checkNodesOwnMembers(robj *zobj, const Model &m) {
    checkAgainstModel(zobj, m);
    zset *zs = (zset *)zobj->ptr;
    ASSERT_EQ(dictSize(zs->dict), zs->zsl->length);
    unsigned long rank = 0;
    for (zskiplistNode *n = zs->zsl->header->level[0].forward; n; n = n->level[0].forward) {
        rank++;
        dictEntry *de = dictFind(zs->dict, n->ele);
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(dictGetKey(de), (void *)n->ele);
        EXPECT_EQ(dictGetVal(de), (void *)&n->score);
        EXPECT_EQ(zslGetRank(zs->zsl, n->score, n->ele), rank);
    }
}

std::string memberOfLength(std::mt19937 &rng) {
    // The lengths sit on either side of 31/32 and 255/256 and include the empty member.
    static const size_t lens[] = {0, 1, 5, 20, 31, 32, 33, 100, 255, 256, 300};
    size_t len = lens[rng() % (sizeof(lens) / sizeof(*lens))];
    /* A long shared prefix, so comparisons run to the last bytes. */
    std::string m(len, 'p');
    // Only the last three bytes vary, taken from 'a' to 'd'. Example: length 5 gives "pp" plus
    // three random letters.
    for (size_t i = len > 3 ? len - 3 : 0; i < len; i++) m[i] = (char)('a' + rng() % 4);
    return m;
}

TEST_F(ZsetNodes, MembersLiveInTheirNodesThroughMovesAndRemovals) {
    std::mt19937 rng(4242);
    robj *zobj = createZsetObject();
    Model m;
    for (int step = 0; step < 4000; step++) {
        std::string mem = memberOfLength(rng);
        sds ele = sdsnewlen(mem.data(), mem.size());
        unsigned o = rng() % 10;
        // Six ops in ten add, and o == 5 adds as INCR; three remove and one checks a rank.
        if (o < 6) {
            /* Few scores: most inserts and moves tie on the score. */
            double score = (double)(rng() % 4);
            int out;
            // Scores are finite integers from 0 to 3 and sums of them stay finite, so every add
            // must succeed.
            ASSERT_EQ(zsetAdd(zobj, score, ele, (o == 5) ? ZADD_IN_INCR : ZADD_IN_NONE, &out, nullptr), 1);
            auto cur = m.byMember.find(mem);
            m.add(mem, o == 5 && cur != m.byMember.end() ? cur->second + score : score);
        } else if (o < 9) {
            EXPECT_EQ(zsetDel(zobj, ele), m.del(mem) ? 1 : 0);
        } else {
            long rank = zsetRank(zobj, ele, 0);
            EXPECT_EQ(rank >= 0, m.byMember.count(mem) == 1);
        }
        sdsfree(ele);
        if (step % 250 == 0) checkNodesOwnMembers(zobj, m);
        if (::testing::Test::HasFatalFailure()) break;
    }
    checkNodesOwnMembers(zobj, m);

    /* Copies and round trips through the other encoding own their own bytes. */
    robj *copy = zsetDup(zobj);
    checkNodesOwnMembers(copy, m);
    decrRefCount(copy);
    // A round trip through the ziplist form must rebuild nodes that own their members again.
    zsetConvert(zobj, OBJ_ENCODING_ZIPLIST);
    zsetConvert(zobj, OBJ_ENCODING_SKIPLIST);
    checkNodesOwnMembers(zobj, m);
    decrRefCount(zobj);
}

/* Members that tie on the score are ordered by their bytes as unsigned
 * values, shorter first on a common prefix, whatever the length and wherever
 * they first differ: in the first word, in a middle one, in the bytes past
 * the last whole word, or only in length. Inserts, rescores, removals and
 * ranks all lean on that order. */
TEST_F(ZsetNodes, TiedMembersOrderByteWise) {
    std::mt19937 rng(1717);
    // The alphabet holds bytes on both sides of 0x80, so a signed byte compare would order members
    // differently from the model's unsigned order.
    static const char alphabet[] = {'\x00', 'a', 'b', '\x7f', '\x80', '\xff'};
    robj *zobj = createZsetObject();
    Model m;
    for (int step = 0; step < 4000; step++) {
        /* Around the word boundaries, from a common stem so that the first
         * difference falls anywhere. */
        size_t len = rng() % 26;
        std::string mem(len, 'e');
        // Bytes before from stay 'e' and bytes from there on are random, so the first difference
        // between two members can fall at any offset.
        size_t from = len ? rng() % len : 0;
        for (size_t i = from; i < len; i++) mem[i] = alphabet[rng() % sizeof(alphabet)];
        sds ele = sdsnewlen(mem.data(), mem.size());
        int out;
        if (rng() % 5 == 0) {
            EXPECT_EQ(zsetDel(zobj, ele), m.del(mem) ? 1 : 0);
        } else {
            /* Mostly one score; sometimes a move to another and back. */
            double score = rng() % 8 == 0 ? 1 : 0;
            ASSERT_EQ(zsetAdd(zobj, score, ele, ZADD_IN_NONE, &out, nullptr), 1);
            m.add(mem, score);
        }
        sdsfree(ele);
        if (step % 500 == 0) checkNodesOwnMembers(zobj, m);
        if (::testing::Test::HasFatalFailure()) break;
    }
    checkNodesOwnMembers(zobj, m);
    decrRefCount(zobj);
}

/* The look-ahead of pipelined inserts reads and changes nothing, whatever
 * it is given: members present or not, NaN, other types and encodings, a
 * table in the middle of a rehash. */
TEST_F(ZsetNodes, InsertLookAheadChangesNothing) {
    std::mt19937 rng(99);
    robj *zobj = createZsetObject();
    robj *small = createZsetZiplistObject();
    robj *str = createStringObject("x", 1);
    Model m;
    for (int round = 0; round < 300; round++) {
        constexpr int N = 32;
        std::string mems[N];
        const char *ptrs[N];
        size_t lens[N];
        uint64_t hashes[N];
        double scores[N];
        robj *objs[N];
        for (int i = 0; i < N; i++) {
            mems[i] = memberOfLength(rng);
            ptrs[i] = mems[i].data();
            lens[i] = mems[i].size();
            hashes[i] = dictGenHashFunction(ptrs[i], lens[i]);
            // Every seventh score is NaN. Indexes 10 and 21 point at the string object and the
            // ziplist set, and 12 and 25 are null; all others point at the skip-list set.
            scores[i] = (i % 7 == 6) ? NAN : (double)(rng() % 3);
            objs[i] = i % 11 == 10 ? (i % 2 ? small : str) : (i % 13 == 12 ? nullptr : zobj);
        }
        // A snapshot taken before the look-ahead calls must equal the contents after them.
        auto before = contents(zobj);
        zsetPrefetchInsertPaths(objs, ptrs, lens, hashes, scores, N);
        /* Also with a stale hash: only the hint suffers. */
        hashes[0] ^= 1;
        // Only the first slot is passed again, now with a hash that does not match its bytes.
        zsetPrefetchInsertPaths(objs, ptrs, lens, hashes, scores, 1);
        ASSERT_EQ(contents(zobj), before);
        for (int i = 0; i < N; i++) {
            // NaN slots are only for the look-ahead and are never added.
            if (std::isnan(scores[i])) continue;
            sds ele = sdsnewlen(ptrs[i], lens[i]);
            int out;
            zsetAdd(zobj, scores[i], ele, ZADD_IN_NONE, &out, nullptr);
            m.add(mems[i], scores[i]);
            if (rng() % 4 == 0) {
                zsetDel(zobj, ele);
                m.del(mems[i]);
            }
            sdsfree(ele);
        }
    }
    checkNodesOwnMembers(zobj, m);
    decrRefCount(zobj);
    decrRefCount(small);
    decrRefCount(str);
}

class ZsetParse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initKeyspaceOnce(); }
};

TEST_F(ZsetParse, ScoreRangeBounds) {
    struct Case {
        const char *text;
        bool ok;
        double value;
        int exclusive;
    } cases[] = {
        {"(1", true, 1, 1},      {"-inf", true, -INFINITY, 0}, {"+inf", true, INFINITY, 0}, {"1e2", true, 100, 0},
        {"", true, 0, 0},        {"(", true, 0, 1},            {"nan", false, 0, 0},        {"1x", false, 0, 0},
        {"((1", false, 0, 0},    {"(-inf", true, -INFINITY, 1}, {" 1", true, 1, 0},         {"1 ", false, 0, 0},
    };
    for (auto &tc : cases) {
        // The max is always "10", so only the min's parsing varies.
        robj *a = strObj(tc.text), *b = strObj("10");
        zrangespec r;
        int ret = zslParseRange(a, b, &r);
        EXPECT_EQ(ret == C_OK, tc.ok) << tc.text;
        // Min fields are compared only when parsing was expected to succeed and did.
        if (tc.ok && ret == C_OK) {
            EXPECT_EQ(r.min, tc.value) << tc.text;
            EXPECT_EQ(r.minex, tc.exclusive) << tc.text;
            EXPECT_EQ(r.max, 10);
        }
        decrRefCount(a);
        decrRefCount(b);
    }
    /* An integer-encoded argument is taken as its value. */
    robj *a = createStringObjectFromLongLong(7), *b = createStringObjectFromLongLong(9);
    zrangespec r;
    ASSERT_EQ(zslParseRange(a, b, &r), C_OK);
    // The integer arguments 7 and 9 must give exact bounds with neither end exclusive.
    EXPECT_EQ(r.min, 7);
    EXPECT_EQ(r.max, 9);
    decrRefCount(a);
    decrRefCount(b);
}

TEST_F(ZsetParse, LexRangeBounds) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {{"[a", true}, {"(a", true}, {"-", true}, {"+", true}, {"[", true},
                 {"a", false}, {"+a", false}, {"-a", false}, {"", false}};
    for (auto &tc : cases) {
        robj *a = strObj(tc.text), *b = strObj("+");
        zlexrangespec r;
        // A lex range is freed only after a successful parse, the only case in which it holds
        // anything.
        EXPECT_EQ(zslParseLexRange(a, b, &r) == C_OK, tc.ok) << tc.text;
        if (tc.ok) zslFreeLexRange(&r);
        decrRefCount(a);
        decrRefCount(b);
    }
    robj *a = createStringObjectFromLongLong(5), *b = strObj("+");
    zlexrangespec r;
    // An integer-encoded argument has no bracket prefix and must be refused.
    EXPECT_EQ(zslParseLexRange(a, b, &r), C_ERR);
    decrRefCount(a);
    decrRefCount(b);
}

TEST_F(ZsetParse, ZiplistScoresAreStoredAsText) {
    const struct {
        double score;
        const char *stored; /* null: an integer entry */
        long long integer;
    } cases[] = {{3.0, nullptr, 3}, {0.1, "0.10000000000000001", 0}, {-0.0, "-0", 0}, {INFINITY, "inf", 0},
                 {-4503599627370495.0, nullptr, -4503599627370495LL}, {1e17, "1e+17", 0}};
    for (auto &tc : cases) {
        sds ele = sdsnew("m");
        unsigned char *zl = zzlInsert(ziplistNew(), ele, tc.score);
        // Index 0 is the member and index 1 its score.
        unsigned char *sptr = ziplistIndex(zl, 1);
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        ASSERT_TRUE(ziplistGet(sptr, &vstr, &vlen, &vll));
        if (tc.stored) {
            ASSERT_NE(vstr, nullptr) << tc.stored;
            EXPECT_EQ(std::string((char *)vstr, vlen), tc.stored);
        } else {
            EXPECT_EQ(vstr, nullptr);
            EXPECT_EQ(vll, tc.integer);
        }
        EXPECT_EQ(zzlGetScore(sptr), tc.score);
        // signbit is checked because -0.0 equals 0.0 under ==, and only this check shows the
        // stored "-0" reads back negative.
        EXPECT_EQ(std::signbit(zzlGetScore(sptr)), std::signbit(tc.score));
        sdsfree(ele);
        zfree(zl);
    }
}

TEST_F(ZsetParse, DeepValidationRefusesDuplicatesAndOddCounts) {
    auto push = [](unsigned char *zl, const char *s) {
        return ziplistPush(zl, (const unsigned char *)s, (unsigned)strlen(s), ZIPLIST_TAIL);
    };
    // The pairs are member "a" score 1 and member "b" score 2. The next two lists repeat a member
    // or leave one member without a score.
    unsigned char *good = push(push(push(push(ziplistNew(), "a"), "1"), "b"), "2");
    EXPECT_TRUE(zsetZiplistValidateIntegrity(good, ziplistBlobLen(good), 1));
    unsigned char *dup = push(push(push(push(ziplistNew(), "a"), "1"), "a"), "2");
    EXPECT_FALSE(zsetZiplistValidateIntegrity(dup, ziplistBlobLen(dup), 1));
    unsigned char *odd = push(push(push(ziplistNew(), "a"), "1"), "b");
    EXPECT_FALSE(zsetZiplistValidateIntegrity(odd, ziplistBlobLen(odd), 1));
    zfree(good);
    zfree(dup);
    zfree(odd);
}

/* What a blocking pop leaves in argv when it is served at once is what
 * replicas and the append-only file get: never a form that could block. */
class ZsetBlockingForms : public CommandClientTest {
protected:
    unsigned long card(const char *key) {
        robj *k = createStringObject(key, strlen(key));
        robj *o = lookupKeyRead(c->db, k);
        decrRefCount(k);
        // An absent key counts as an empty set.
        return o ? zsetLength(o) : 0;
    }
};

TEST_F(ZsetBlockingForms, ServedAtOnceIsPropagatedAsTheNonBlockingCommand) {
    struct {
        std::initializer_list<const char *> cmd;
        const char *propagated;
    } cases[] = {
        {{"bzpopmin", "none", "z", "0"}, "ZPOPMIN z"},
        {{"bzpopmax", "z", "none", "1.5"}, "ZPOPMAX z"},
    };
    for (auto &tc : cases) {
        // Each case starts from two members, a and b. The key "none" is never created, so each pop
        // is served from z at once.
        run({"zadd", "z", "1", "a", "2", "b"});
        run(tc.cmd);
        EXPECT_FALSE(c->flags & CLIENT_BLOCKED) << tc.propagated;
        EXPECT_EQ(argvText(), tc.propagated);
        // The pop served one member and left one.
        EXPECT_EQ(card("z"), 1u);
        // The database is emptied so the next case starts from the same two members.
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
}

TEST_F(ZsetBlockingForms, DeniedBlockingAnswersAtOnceAndChangesNothing) {
    // With blocking denied, pops on an absent key answer at once: the client is not blocked, no
    // blocked client is counted and argv keeps the command as given.
    c->flags |= CLIENT_DENY_BLOCKING;
    for (auto cmd : {std::initializer_list<const char *>{"bzpopmin", "z", "0"}, {"bzpopmax", "z", "w", "10"}}) {
        run(cmd);
        EXPECT_FALSE(c->flags & CLIENT_BLOCKED);
        EXPECT_EQ(server.blocked_clients, 0u);
        EXPECT_EQ(argvText().substr(0, 6), "bzpopm"); /* nothing ran: nothing to propagate */
    }
}

/* ZADD takes a member's hash from what the look-ahead noted only for the
 * very same bytes; noted members that never come, come out of order or
 * twice, belong to a set deleted meanwhile, or are too long to keep leave
 * every member findable by its own hash. */
class ZsetNotedHashes : public CommandClientTest {
protected:
    void SetUp() override {
        CommandClientTest::SetUp();
        saved_entries = server.zset_max_ziplist_entries;
        server.zset_max_ziplist_entries = 0; /* skip lists from the first member */
    }
    void TearDown() override {
        server.zset_max_ziplist_entries = saved_entries;
        CommandClientTest::TearDown();
    }
    size_t saved_entries = 0;
};

TEST_F(ZsetNotedHashes, ZaddFindsEveryMemberWhateverWasNoted) {
    std::mt19937 rng(2024);
    robj *key = createStringObject("z", 1);
    Model m;
    for (int round = 0; round < 300; round++) {
        // Adding "seed" each round ensures the set exists before hashes are noted for it.
        run({"zadd", "z", "0", "seed"});
        m.add("seed", 0);
        robj *zobj = lookupKeyRead(c->db, key);
        ASSERT_NE(zobj, nullptr);
        constexpr int N = 16;
        std::string mems[N], scoretext[N];
        const char *ptrs[N];
        size_t lens[N];
        uint64_t hashes[N];
        double scores[N];
        robj *objs[N];
        for (int i = 0; i < N; i++) {
            /* Few distinct members, so notes repeat and runs find them. */
            mems[i] = rng() % 6 == 0 ? memberOfLength(rng) : "m" + std::to_string(rng() % 40);
            ptrs[i] = mems[i].data();
            lens[i] = mems[i].size();
            hashes[i] = dictGenHashFunction(ptrs[i], lens[i]);
            scores[i] = (double)(rng() % 3);
            scoretext[i] = std::to_string((int)scores[i]);
            // Index 8 gets a null object, so one note per round has no set.
            objs[i] = i % 9 == 8 ? nullptr : zobj;
        }
        zsetNoteMemberHashes(objs, ptrs, lens, hashes, scores, N);
        // Rounds 22, 45 and so on remove the set after the notes were made; the next zadd creates
        // a fresh one.
        if (round % 23 == 22) {
            /* The set the notes were made for goes away. */
            emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
            m = Model();
        }
        for (int i = 0; i < N; i++) {
            int pick = rng() % 4 == 0 ? (int)(rng() % N) : i; /* some out of order or twice */
            if (rng() % 5 == 0) continue;                      /* some never come */
            run({"zadd", "z", scoretext[pick].c_str(), mems[pick].c_str()});
            m.add(mems[pick], scores[pick]);
        }
        // Every 50th round does a full check, including that each member's node owns its bytes.
        if (round % 50 == 49) {
            robj *o = lookupKeyRead(c->db, key);
            ASSERT_NE(o, nullptr);
            checkNodesOwnMembers(o, m);
        }
        if (::testing::Test::HasFatalFailure()) break;
    }
    // The set must still be present at the end, and every member must be findable through the
    // member table.
    robj *o = lookupKeyRead(c->db, key);
    ASSERT_NE(o, nullptr);
    checkNodesOwnMembers(o, m);
    decrRefCount(key);
}

} // namespace
