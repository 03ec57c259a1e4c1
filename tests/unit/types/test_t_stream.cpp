/*
 * Checks the stream type against a std::map keyed by (ms, seq) as a model. appendEntry and range
 * add one entry and read a closed ID range through the stream API, and modelRange gives the map's
 * answer in the same shape. expectStream also runs the loader's deep listpack check on every
 * radix-tree node. StreamTest lowers the node size limits before each test and restores them
 * afterwards, so nodes fill and split often. The tests cover ID arithmetic and key encoding, a
 * random mix of appends, deletes, trims and ranges, the rule that appends must rise, and
 * validation of hand-built nodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/listpack.h"
#include "base/rax.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_stream.h"

namespace {

/* The configuration and shared objects live for the whole process. */
void initOnce() {
    static bool done = false;
    if (!done) {
        initServerConfig();
        createSharedObjects();
        done = true;
    }
}

using Key = std::pair<uint64_t, uint64_t>;
using Fields = std::vector<std::string>;
using Model = std::map<Key, Fields>;

// Owns one string object per field or value and releases them in the destructor, so an assertion
// that returns early from the caller still frees them.
struct Args {
    std::vector<robj *> objs;
    explicit Args(const Fields &f) {
        for (const auto &s : f) objs.push_back(createStringObject(s.data(), s.size()));
    }
    ~Args() {
        for (robj *o : objs) decrRefCount(o);
    }
};

// f alternates field and value, so the pair count is f.size() / 2. An explicit ID is requested,
// and on success the ID the stream assigned must be exactly that one.
int appendEntry(stream *s, Key k, const Fields &f) {
    Args a(f);
    streamID id{k.first, k.second}, added{};
    int ret = streamAppendItem(s, a.objs.data(), static_cast<int64_t>(f.size() / 2), &added, &id);
    if (ret == C_OK) {
        EXPECT_EQ(streamCompareID(&added, &id), 0);
    }
    return ret;
}

// Both bounds are inclusive. numfields counts pairs, so each loop turn pushes a field and then its
// value. With rev the entries come out in descending ID order.
std::vector<std::pair<Key, Fields>> range(stream *s, Key lo, Key hi, bool rev) {
    std::vector<std::pair<Key, Fields>> out;
    streamID start{lo.first, lo.second}, end{hi.first, hi.second};
    streamIterator si;
    streamIteratorStart(&si, s, &start, &end, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        Fields f;
        while (numfields--) {
            unsigned char *field, *value;
            int64_t flen, vlen;
            streamIteratorGetField(&si, &field, &value, &flen, &vlen);
            f.emplace_back(reinterpret_cast<char *>(field), static_cast<size_t>(flen));
            f.emplace_back(reinterpret_cast<char *>(value), static_cast<size_t>(vlen));
        }
        out.emplace_back(Key{id.ms, id.seq}, f);
    }
    streamIteratorStop(&si);
    return out;
}

std::vector<std::pair<Key, Fields>> modelRange(const Model &m, Key lo, Key hi, bool rev) {
    std::vector<std::pair<Key, Fields>> out;
    // lower_bound on lo and stopping after hi gives the inclusive range under pair order, ms first
    // and then seq. Reversing matches the stream's descending walk.
    for (auto it = m.lower_bound(lo); it != m.end() && it->first <= hi; ++it) out.emplace_back(*it);
    if (rev) std::reverse(out.begin(), out.end());
    return out;
}

/* Every node passes the deep check the loader applies, and the stream reads
 * the same as the model both ways. */
void expectStream(stream *s, const Model &m) {
    ASSERT_EQ(s->length, m.size());
    raxIterator ri;
    raxStart(&ri, s->rax);
    // The "^" operator seeks to the first key, so the loop visits every node.
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        auto *lp = static_cast<unsigned char *>(ri.data);
        ASSERT_TRUE(streamValidateListpackIntegrity(lp, lpBytes(lp), 1));
    }
    raxStop(&ri);
    // {0,0} to {UINT64_MAX,UINT64_MAX} covers every possible ID.
    const Key lo{0, 0}, hi{UINT64_MAX, UINT64_MAX};
    ASSERT_EQ(range(s, lo, hi, false), modelRange(m, lo, hi, false));
    ASSERT_EQ(range(s, lo, hi, true), modelRange(m, lo, hi, true));
}

class StreamTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { initOnce(); }
    void SetUp() override {
        saved_bytes = server.stream_node_max_bytes;
        saved_entries = server.stream_node_max_entries;
        // Seven entries or 4096 bytes per node make nodes split after a handful of appends.
        server.stream_node_max_bytes = 4096;
        server.stream_node_max_entries = 7;
    }
    void TearDown() override {
        server.stream_node_max_bytes = saved_bytes;
        server.stream_node_max_entries = saved_entries;
    }
    size_t saved_bytes;
    long long saved_entries;
};

} // namespace

TEST(StreamID, OrderIncrementAndEncoding) {
    initOnce();
    // a is the last ID under ms 1. Incrementing it carries into ms, so {1, UINT64_MAX} + 1 equals
    // b = {2, 0}, and decrementing c returns to a.
    streamID a{1, UINT64_MAX}, b{2, 0};
    EXPECT_EQ(streamCompareID(&a, &b), -1);
    streamID c = a;
    ASSERT_EQ(streamIncrID(&c), C_OK);
    EXPECT_EQ(streamCompareID(&c, &b), 0);
    ASSERT_EQ(streamDecrID(&c), C_OK);
    EXPECT_EQ(streamCompareID(&c, &a), 0);
    streamID top{UINT64_MAX, UINT64_MAX}, zero{0, 0};
    // The largest ID cannot be incremented and {0,0} cannot be decremented; both calls report
    // C_ERR.
    EXPECT_EQ(streamIncrID(&top), C_ERR);
    EXPECT_EQ(streamDecrID(&zero), C_ERR);

    /* Byte order of the tree keys is ID order. */
    unsigned char ka[16], kb[16];
    streamEncodeID(ka, &a);
    streamEncodeID(kb, &b);
    EXPECT_LT(memcmp(ka, kb, 16), 0);
    streamID back;
    // Decoding the 16-byte key must give b back exactly.
    streamDecodeID(kb, &back);
    EXPECT_EQ(streamCompareID(&back, &b), 0);
}

TEST_F(StreamTest, RandomAddsDeletesTrimsAndRangesMatchOrderedMap) {
    std::mt19937_64 rng(1213);
    for (int round = 0; round < 4; round++) {
        // Over the four rounds the entry limit is 0, 3, 6 and 9. Round 3 also drops the byte limit
        // to 300, so long values split nodes by size.
        server.stream_node_max_entries = static_cast<long long>(round * 3);
        server.stream_node_max_bytes = round == 3 ? 300 : 4096;
        stream *s = streamNew();
        Model m;
        // Each append raises either seq or ms, and a new ms is larger than every earlier one, so
        // every ID is above the last and appends never fail.
        uint64_t ms = 1, seq = 0;
        for (int step = 0; step < 500; step++) {
            unsigned op = rng() % 20;
            // About 11 ops in 20 append; an empty model always appends, because the other ops need
            // an existing entry.
            if (op < 11 || m.empty()) {
                /* Small steps and large jumps: differences of every width. */
                if (rng() % 3 == 0) {
                    // ms grows by 1 or by 2^k with k below 40, and seq restarts at 0 or at a power
                    // of two, so ID differences of every bit width appear.
                    ms += (rng() % 2) ? 1 : (1ULL << (rng() % 40));
                    seq = rng() % 4 == 0 ? (1ULL << (rng() % 63)) : 0;
                } else {
                    seq++;
                }
                Fields f;
                size_t n = 1 + rng() % 3;
                // In master-like entries the field names are always "a", "b", "c" in that order.
                // Otherwise they are numbers below 50, so entries differ in their fields.
                bool master_like = rng() % 2;
                for (size_t i = 0; i < n; i++) {
                    f.push_back(master_like ? std::string(1, static_cast<char>('a' + i)) : std::to_string(rng() % 50));
                    // Three values in four are a 64-bit number as text; the rest are runs of up to
                    // 99 'v' characters.
                    f.push_back(rng() % 4 ? std::to_string(static_cast<long long>(rng())) : std::string(rng() % 100, 'v'));
                }
                ASSERT_EQ(appendEntry(s, {ms, seq}, f), C_OK);
                m[{ms, seq}] = f;
            } else if (op < 15) {
                auto it = m.begin();
                std::advance(it, static_cast<long>(rng() % m.size()));
                streamID id{it->first.first, it->first.second};
                // Deleting an entry that exists returns 1; deleting it again finds nothing and
                // returns 0.
                ASSERT_EQ(streamDeleteItem(s, &id), 1);
                ASSERT_EQ(streamDeleteItem(s, &id), 0);
                m.erase(it);
            } else if (op < 17) {
                // keep ranges from 0 to size + 1. An exact trim leaves min(size, keep) entries; an
                // approximate one may leave more but never fewer.
                long long keep = static_cast<long long>(rng() % (m.size() + 2));
                bool approx = rng() % 2;
                int64_t removed = streamTrimByLength(s, keep, approx);
                ASSERT_GE(removed, 0);
                if (!approx) {
                    ASSERT_EQ(s->length, std::min<uint64_t>(m.size(), static_cast<uint64_t>(keep)));
                }
                ASSERT_GE(s->length, std::min<uint64_t>(m.size(), static_cast<uint64_t>(keep)));
                // Trimming drops the oldest entries, so the model loses the same count from its
                // front.
                for (int64_t i = 0; i < removed; i++) m.erase(m.begin());
            } else if (op < 18) {
                auto it = m.begin();
                std::advance(it, static_cast<long>(rng() % m.size()));
                streamID minid{it->first.first, it->first.second};
                bool approx = rng() % 2;
                // minid is an existing entry. Every removed entry must lie below it, and an exact
                // trim leaves minid as the first entry.
                int64_t removed = streamTrimByID(s, minid, approx);
                for (int64_t i = 0; i < removed; i++) {
                    // it stays valid while earlier map entries are erased, because erasing from a
                    // std::map leaves other iterators untouched.
                    ASSERT_LT(m.begin()->first, it->first);
                    m.erase(m.begin());
                }
                if (!approx) {
                    ASSERT_EQ(m.begin()->first, it->first);
                }
            } else {
                auto pick = [&]() -> Key {
                    // One pick in five, and every pick on an empty model, is an arbitrary key with
                    // ms up to the current ms + 1 and seq 0 to 2, so ranges may start or end
                    // between entries.
                    if (m.empty() || rng() % 5 == 0) return {rng() % (ms + 2), rng() % 3};
                    auto it = m.begin();
                    std::advance(it, static_cast<long>(rng() % m.size()));
                    return it->first;
                };
                Key a = pick(), b = pick();
                // The range must satisfy a <= b before it is given to both readers.
                if (b < a) std::swap(a, b);
                ASSERT_EQ(range(s, a, b, false), modelRange(m, a, b, false));
                ASSERT_EQ(range(s, a, b, true), modelRange(m, a, b, true));
            }
        }
        expectStream(s, m);

        /* Edges and the last live ID. */
        if (!m.empty()) {
            streamID last;
            // The last valid ID must be the model's largest key, even after deletes and trims.
            streamLastValidID(s, &last);
            EXPECT_EQ((Key{last.ms, last.seq}), m.rbegin()->first);
        }

        // streamDup takes an object, so the stream is wrapped in one that has the stream encoding.
        // The copy must pass the same deep checks and reads.
        robj *o = createObject(OBJ_STREAM, s);
        o->encoding = OBJ_ENCODING_STREAM;
        robj *copy = streamDup(o);
        expectStream(static_cast<stream *>(copy->ptr), m);
        decrRefCount(copy);
        decrRefCount(o);
    }
}

TEST_F(StreamTest, AppendRefusesIdsNotAboveLastAndAssignsIncreasing) {
    stream *s = streamNew();
    ASSERT_EQ(appendEntry(s, {5, 5}, {"a", "1"}), C_OK);
    // errno is cleared so the check below sees only what the refused append sets.
    errno = 0;
    EXPECT_EQ(appendEntry(s, {5, 5}, {"a", "1"}), C_ERR);
    EXPECT_EQ(errno, EDOM);
    // An ID below the last one is refused just like an equal one.
    EXPECT_EQ(appendEntry(s, {5, 4}, {"a", "1"}), C_ERR);

    /* Generated IDs after one far in the future keep its ms. */
    ASSERT_EQ(appendEntry(s, {1ULL << 60, 0}, {"a", "1"}), C_OK);
    Args a({"a", "2"});
    streamID got;
    // A null ID asks the stream to generate one. The last ID is {2^60, 0}, so the generated ID is
    // {2^60, 1}.
    ASSERT_EQ(streamAppendItem(s, a.objs.data(), 1, &got, nullptr), C_OK);
    EXPECT_EQ(got.ms, 1ULL << 60);
    EXPECT_EQ(got.seq, 1u);
    freeStream(s);
}

/* The loader's deep check refuses node listpacks that would mislead the
 * iterator, and accepts every node the stream itself writes. */
TEST_F(StreamTest, ValidationRefusesMalformedNodes) {
    auto node = [](const std::vector<std::string> &elements) {
        unsigned char *lp = lpNew(0);
        for (const auto &e : elements)
            lp = lpAppend(lp, reinterpret_cast<const unsigned char *>(e.data()), static_cast<uint32_t>(e.size()));
        return lp;
    };
    // elements are the node's listpack entries in order, and valid is the expected deep verdict.
    // In the accepted cases the trailing lp-count equals the entry's element count: 4 for flags,
    // ms, seq and one value, and 6 when the entry also carries its own count and field.
    struct Case {
        const char *what;
        std::vector<std::string> elements;
        bool valid;
    };
    /* master: count deleted N fields 0; entry: flags ms seq [n] fields/values lp-count */
    const std::vector<Case> cases = {
        {"same-fields entry", {"1", "0", "1", "f", "0", "2", "0", "0", "v", "4"}, true},
        {"own fields", {"1", "0", "1", "f", "0", "0", "0", "1", "1", "g", "v", "6"}, true},
        {"deleted entry counted", {"0", "1", "1", "f", "0", "3", "0", "0", "v", "4"}, true},
        {"count not an integer", {"x", "0", "1", "f", "0", "2", "0", "0", "v", "4"}, false},
        {"no terminator", {"1", "0", "1", "f", "1", "2", "0", "0", "v", "4"}, false},
        {"missing entry", {"2", "0", "1", "f", "0", "2", "0", "0", "v", "4"}, false},
        {"trailing element", {"1", "0", "1", "f", "0", "2", "0", "0", "v", "4", "9"}, false},
        {"wrong lp-count", {"1", "0", "1", "f", "0", "2", "0", "0", "v", "5"}, false},
        {"field count past the end", {"1", "0", "1", "f", "0", "0", "0", "0", "9", "g", "v", "22"}, false},
        {"unknown flag", {"1", "0", "1", "f", "0", "6", "0", "0", "v", "4"}, false},
        {"live count disagrees with flags", {"1", "0", "1", "f", "0", "3", "0", "0", "v", "4"}, false},
        {"negative field count", {"1", "0", "-1", "0"}, false},
        {"empty listpack", {}, false},
    };
    for (const auto &c : cases) {
        unsigned char *lp = node(c.elements);
        EXPECT_EQ(streamValidateListpackIntegrity(lp, lpBytes(lp), 1) == 1, c.valid) << c.what;
        // Without the deep flag only the listpack framing is checked. Every case here passes it,
        // so each refusal comes from the deep walk alone.
        EXPECT_TRUE(streamValidateListpackIntegrity(lp, lpBytes(lp), 0)) << c.what;
        lpFree(lp);
    }
}
