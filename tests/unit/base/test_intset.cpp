/*
 * Checks the sorted integer set against its byte layout, its widening rules and a std::set model.
 * The set is one heap block: a 4-byte element width, a 4-byte count, then the sorted elements at
 * that width. Adding a value that needs more bytes rewrites every element at the wider width, and
 * removing never narrows it. The blob helpers read that block directly so tests can compare exact
 * bytes. intsetValidateIntegrity is run on hand-made payloads, shallow and deep, to show which
 * malformed layouts each level refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "base/intset.h"
#include "base/zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the whole block, header included, up to intsetBlobLen.
Bytes blob(intset *is) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(is);
    return Bytes(p, p + intsetBlobLen(is));
}

std::vector<int64_t> elements(intset *is) {
    std::vector<int64_t> out;
    int64_t v;
    // Reads by index until intsetGet reports an index past the end.
    for (uint32_t i = 0; intsetGet(is, i, &v); i++) out.push_back(v);
    return out;
}

uint32_t encodingOf(intset *is) {
    uint32_t enc;
    // The first 4 header bytes hold the element width in bytes: 2, 4 or 8 in the cases below.
    memcpy(&enc, is, 4);
    return enc;
}

intset *build(std::initializer_list<int64_t> values) {
    intset *is = intsetNew();
    // intsetAdd may move the block, so its return value always replaces is.
    for (int64_t v : values) is = intsetAdd(is, v, nullptr);
    return is;
}

/* A stored payload: little-endian header then elements of `enc` bytes. */
Bytes payload(uint32_t enc, uint32_t len, const std::vector<int64_t> &vals) {
    Bytes b(8);
    memcpy(b.data(), &enc, 4);
    memcpy(b.data() + 4, &len, 4);
    for (int64_t v : vals) {
        unsigned char buf[8];
        memcpy(buf, &v, 8);
        // Copies the first enc bytes of the value's in-memory form; on a little-endian host those
        // are its low bytes.
        b.insert(b.end(), buf, buf + enc);
    }
    return b;
}

TEST(Intset, NewIsAnEmptyEightByteBlock) {
    intset *is = intsetNew();
    // Width 2 and count 0: a fresh set starts at the narrowest width with no elements.
    EXPECT_EQ(blob(is), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(intsetLen(is), 0u);
    EXPECT_FALSE(intsetFind(is, 0));
    int64_t v;
    EXPECT_FALSE(intsetGet(is, 0, &v));
    zfree(is);
}

TEST(Intset, ExactLayoutOfSmallElements) {
    intset *is = build({5, -1, 300});
    // The elements are sorted as -1, 5, 300, each in two little-endian bytes: -1 is ff ff, and 300
    // is 0x012C, stored as 2c 01.
    EXPECT_EQ(blob(is), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 0xff, 0xff, 5, 0, 0x2c, 0x01}));
    zfree(is);
}

struct UpgradeCase {
    std::vector<int64_t> first;
    int64_t wide;
    uint32_t enc;
    std::vector<int64_t> expect;
};

TEST(Intset, UpgradeKeepsOrderAndPlacesTheNewValue) {
    // A value wider than every member lies outside their range, so it goes last when positive and
    // first when negative. INT32_MIN needs 4 bytes even though the INT16 members fit in 2.
    const UpgradeCase cases[] = {
        {{1, 2, 3}, 70000, 4, {1, 2, 3, 70000}},
        {{1, 2, 3}, -70000, 4, {-70000, 1, 2, 3}},
        {{1, 2, 3}, INT64_MAX, 8, {1, 2, 3, INT64_MAX}},
        {{-5, 70000}, INT64_MIN, 8, {INT64_MIN, -5, 70000}},
        {{INT16_MIN, INT16_MAX}, INT32_MIN, 4, {INT32_MIN, INT16_MIN, INT16_MAX}},
        {{}, 1LL << 40, 8, {1LL << 40}},
    };
    for (const auto &tc : cases) {
        intset *is = intsetNew();
        for (int64_t v : tc.first) is = intsetAdd(is, v, nullptr);
        uint8_t ok = 0;
        is = intsetAdd(is, tc.wide, &ok);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(encodingOf(is), tc.enc) << tc.wide;
        EXPECT_EQ(elements(is), tc.expect) << tc.wide;
        // The block is exactly the 8-byte header plus width times count, so an upgrade leaves no
        // slack.
        EXPECT_EQ(intsetBlobLen(is), 8 + tc.enc * tc.expect.size());
        for (int64_t v : tc.expect) EXPECT_TRUE(intsetFind(is, v));
        EXPECT_TRUE(intsetValidateIntegrity(reinterpret_cast<unsigned char *>(is), intsetBlobLen(is), 1));
        zfree(is);
    }
}

TEST(Intset, AddingAPresentValueChangesNoByte) {
    intset *is = build({1, 70000, -3});
    Bytes before = blob(is);
    // Starts at 1 so the test can see intsetAdd write 0 for a duplicate.
    uint8_t ok = 1;
    is = intsetAdd(is, 70000, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(blob(is), before);
    zfree(is);
}

TEST(Intset, RemoveKeepsTheWidth) {
    intset *is = build({1, 2, 1LL << 40});
    int ok = 0;
    is = intsetRemove(is, 1LL << 40, &ok);
    EXPECT_EQ(ok, 1);
    // The width stays 8 after its only 8-byte member is removed, so 1 and 2 still take 8 bytes
    // each.
    EXPECT_EQ(encodingOf(is), 8u);
    EXPECT_EQ(elements(is), (std::vector<int64_t>{1, 2}));
    /* Absent values, including ones wider than the encoding, report failure. */
    intset *small = build({1, 2});
    // 70000 and INT64_MIN are wider than this set's 2-byte width, so they cannot be members;
    // removal reports 0 and changes nothing.
    for (int64_t v : {int64_t(3), int64_t(70000), INT64_MIN}) {
        small = intsetRemove(small, v, &ok);
        EXPECT_EQ(ok, 0);
        EXPECT_FALSE(intsetFind(small, v));
    }
    EXPECT_EQ(elements(small), (std::vector<int64_t>{1, 2}));
    zfree(is);
    zfree(small);
}

TEST(Intset, RandomReturnsMembers) {
    intset *is = build({-9, 4, 70000});
    std::set<int64_t> seen;
    // 200 draws from three members, and the test expects each member to turn up.
    for (int i = 0; i < 200; i++) seen.insert(intsetRandom(is));
    EXPECT_EQ(seen, (std::set<int64_t>{-9, 4, 70000}));
    zfree(is);
}

TEST(Intset, ValidationOfUntrustedPayloads) {
    struct Case {
        const char *what;
        Bytes bytes;
        int shallow, deep;
    };
    Bytes good = payload(2, 2, {1, 2});
    Bytes trailing = good;
    trailing.push_back(0);
    // The shallow level checks the header against the buffer: a known width, a nonzero count, and
    // count times width equal to the bytes after the header. The deep level also requires strictly
    // increasing elements, which is why the equal and descending cases pass only the shallow
    // level.
    const Case cases[] = {
        {"well formed", good, 1, 1},
        {"64-bit", payload(8, 2, {INT64_MIN, INT64_MAX}), 1, 1},
        {"encoding 3", payload(3, 2, {1, 2}), 0, 0},
        {"encoding 0", payload(0, 0, {}), 0, 0},
        {"length larger than size", payload(2, 3, {1, 2}), 0, 0},
        {"length smaller than size", payload(2, 1, {1, 2}), 0, 0},
        {"trailing byte", trailing, 0, 0},
        {"length 0", payload(2, 0, {}), 0, 0},
        {"huge length", payload(8, UINT32_MAX, {1}), 0, 0},
        {"short header", Bytes{2, 0, 0, 0, 1, 0, 0}, 0, 0},
        {"equal neighbours", payload(4, 2, {7, 7}), 1, 0},
        {"descending", payload(2, 3, {1, 3, 2}), 1, 0},
    };
    for (const auto &tc : cases) {
        /* Copied to a heap block of exactly that size: the sanitizer catches
         * any read past the end. */
        unsigned char *p = static_cast<unsigned char *>(zmalloc(tc.bytes.size() + 1)) + 1;
        if (!tc.bytes.empty()) memcpy(p, tc.bytes.data(), tc.bytes.size());
        EXPECT_EQ(intsetValidateIntegrity(p, tc.bytes.size(), 0), tc.shallow) << tc.what;
        EXPECT_EQ(intsetValidateIntegrity(p, tc.bytes.size(), 1), tc.deep) << tc.what;
        zfree(p - 1);
    }
    // A null buffer of size 0 is refused.
    EXPECT_EQ(intsetValidateIntegrity(nullptr, 0, 1), 0);
}

/* Random operations against std::set, across all three widths. */
TEST(Intset, ModelCheck) {
    std::mt19937_64 rng(1234);
    // The first three ranges keep values within 2, 4 and 8 bytes respectively; INT64_MAX means
    // unbounded 64-bit values.
    const int64_t ranges[] = {100, 40000, 3000000000LL, INT64_MAX};
    for (int64_t range : ranges) {
        intset *is = intsetNew();
        std::set<int64_t> model;
        for (int op = 0; op < 4000; op++) {
            int64_t v = range == INT64_MAX ? (int64_t)rng() : (int64_t)(rng() % (2 * range + 1)) - range;
            // Two draws out of three add and one removes.
            switch (rng() % 3) {
            case 0:
            case 1: {
                uint8_t ok;
                is = intsetAdd(is, v, &ok);
                EXPECT_EQ(ok, model.insert(v).second ? 1 : 0);
                break;
            }
            default: {
                // Half the removals target the smallest present member, so removals actually hit
                // even when random values rarely repeat.
                int64_t victim = model.empty() || rng() % 2 ? v : *model.begin();
                int ok;
                is = intsetRemove(is, victim, &ok);
                EXPECT_EQ(ok, (int)model.erase(victim));
            }
            }
            ASSERT_EQ(intsetLen(is), model.size());
            EXPECT_EQ(intsetFind(is, v) != 0, model.count(v) == 1);
        }
        EXPECT_EQ(elements(is), std::vector<int64_t>(model.begin(), model.end()));
        // Skipped when the set is empty, because a zero-count block is refused by validation, as
        // the payload cases show.
        if (!model.empty()) {
            EXPECT_TRUE(intsetValidateIntegrity(reinterpret_cast<unsigned char *>(is), intsetBlobLen(is), 1));
        }
        zfree(is);
    }
}

} // namespace
