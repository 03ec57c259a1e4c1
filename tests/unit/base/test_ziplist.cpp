/*
 * Checks the ziplist byte format and every list operation through GoogleTest, comparing each block
 * with an expected vector of strings. The helpers turn std::string values into pushes and read a
 * block back as decimal or string text, both forwards and backwards. expectList then asserts that
 * the deep integrity check, both walk orders and ziplistLen all agree. The tests cover exact byte
 * layouts, prevlen cascades, random operations mirrored on a std::deque, merging, validation of
 * corrupted blobs, random pair sampling, the size limit, printing and a fatal assertion. Every
 * call that changes a block returns the block to use next, and each test reassigns its pointer
 * from that return value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ziplist.h"
#include "base/zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Views the string's bytes as the unsigned buffer that the ziplist API takes; the pointer is valid
// only while the string lives and is unchanged.
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Returns the block that ziplistPush hands back, and callers overwrite their pointer with it. The
// length is narrowed to unsigned int, which is fine for every value used here, the largest being
// about 16 KB.
unsigned char *push(unsigned char *zl, const std::string &s, int where = ZIPLIST_TAIL) {
    return ziplistPush(zl, u(s), static_cast<unsigned int>(s.size()), where);
}

// Builds a list by appending in order, so entry i of the block is values[i]; an empty vector gives
// the 11-byte empty block.
unsigned char *fromList(const std::vector<std::string> &values) {
    unsigned char *zl = ziplistNew();
    for (const auto &v : values) zl = push(zl, v);
    return zl;
}

/* Integers read back as their decimal text, which is what was stored. */
std::string entryText(unsigned char *p) {
    unsigned char *s = nullptr;
    unsigned int len = 0;
    long long v = 0;
    // ziplistGet fills s and len for a string entry and leaves s null for an integer entry, so the
    // null test on the next line picks which output to use.
    EXPECT_TRUE(ziplistGet(p, &s, &len, &v));
    return s ? std::string(reinterpret_cast<char *>(s), len) : std::to_string(v);
}

// Walks from index 0 with ziplistNext until it returns null, which tests the forward walk and the
// entry lengths.
std::vector<std::string> forward(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) out.push_back(entryText(p));
    return out;
}

// Walks from the tail with ziplistPrev, which follows the prevlen fields, so it finds different
// faults than forward().
std::vector<std::string> backward(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p)) out.push_back(entryText(p));
    // Reversing puts the list back in head-to-tail order, so it can be compared directly with
    // forward().
    std::reverse(out.begin(), out.end());
    return out;
}

// Copies exactly the number of bytes that ziplistBlobLen reports, so this works only when the
// block's own length field is right.
Bytes bytesOf(unsigned char *zl) { return Bytes(zl, zl + ziplistBlobLen(zl)); }

// A third argument of 1 asks for the deep check over every entry; the tests below use 0 for the
// header-only check.
bool deepValid(unsigned char *zl) {
    return ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr) == 1;
}

/* The whole contract at once: the block passes the deep check and reads the
 * same forwards and backwards as the oracle. */
template <typename C>
void expectList(unsigned char *zl, const C &expected) {
    std::vector<std::string> want(expected.begin(), expected.end());
    // ASSERT in this helper only returns from expectList, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE or end the test after it.
    ASSERT_TRUE(deepValid(zl));
    ASSERT_EQ(forward(zl), want);
    ASSERT_EQ(backward(zl), want);
    // ziplistLen is checked last; with a saturated header count it has to walk the list, so this
    // also tests that walk.
    ASSERT_EQ(ziplistLen(zl), want.size());
}

// Reads a little-endian 32-bit value. p[3] is cast to unsigned first, because shifting a promoted
// int of 0x80 or more left by 24 would overflow int.
unsigned int le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24; }
// Bytes 4 to 7 of the header hold the offset of the last entry; in an empty list it points at the
// 0xFF end byte, at offset 10.
unsigned int tailOffset(unsigned char *zl) { return le32(zl + 4); }

/* A copy in its own exactly-sized block, so the sanitizer sees any over-read. */
unsigned char *copyBlob(const Bytes &b, size_t n) {
    // A zero-length truncation still gets a real one-byte allocation, so zfree always gets a
    // block, and the validator is told n = 0 anyway.
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(n ? n : 1));
    memcpy(zl, b.data(), n);
    return zl;
}

}  // namespace

/* --- Byte layout ------------------------------------------------------------ */

TEST(Ziplist, EmptyLayout) {
    unsigned char *zl = ziplistNew();
    // Header: total bytes 11, tail offset 10, entry count 0, then the end byte 0xFF.
    EXPECT_EQ(bytesOf(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(ziplistLen(zl), 0u);
    EXPECT_EQ(ziplistIndex(zl, 0), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -1), nullptr);
    zfree(zl);
}

TEST(Ziplist, TwoEntryLayout) {
    // "hello" takes 1 prevlen + 1 encoding + 5 bytes = 7, so the second entry starts at 10 + 7 =
    // 17 (0x11) and records prevlen 7. 1024 is stored as a little-endian int16 (0x00, 0x04), which
    // makes the whole block 10 + 7 + 4 + 1 = 22 (0x16) bytes.
    unsigned char *zl = fromList({"hello", "1024"});
    EXPECT_EQ(bytesOf(zl), (Bytes{0x16, 0, 0, 0, 0x11, 0, 0, 0, 0x02, 0,           /* header */
                                  0x00, 0x05, 'h', 'e', 'l', 'l', 'o',              /* string */
                                  0x07, 0xC0, 0x00, 0x04,                           /* int16 */
                                  0xFF}));
    zfree(zl);
}

/* Encoding field and payload of a value pushed into an empty list. */
TEST(Ziplist, ValueEncodings) {
    // Each case gives the bytes expected after the prevlen byte. Values 0 to 12 fit in the
    // encoding byte itself as 0xF1 + value, and larger integers take the smallest of the 1-, 2-,
    // 3-, 4- or 8-byte forms. Texts that are not canonical, such as a leading zero, a plus sign,
    // "-0", a space or a value past the int64 range, stay strings whose length is in the low 6
    // bits.
    struct Case {
        std::string value;
        Bytes encoded;
    } cases[] = {
        {"0", {0xF1}},
        {"12", {0xFD}},
        {"13", {0xFE, 0x0D}},
        {"-1", {0xFE, 0xFF}},
        {"127", {0xFE, 0x7F}},
        {"-128", {0xFE, 0x80}},
        {"128", {0xC0, 0x80, 0x00}},
        {"-129", {0xC0, 0x7F, 0xFF}},
        {"32767", {0xC0, 0xFF, 0x7F}},
        {"-32768", {0xC0, 0x00, 0x80}},
        {"32768", {0xF0, 0x00, 0x80, 0x00}},
        {"-32769", {0xF0, 0xFF, 0x7F, 0xFF}},
        {"8388607", {0xF0, 0xFF, 0xFF, 0x7F}},
        {"-8388608", {0xF0, 0x00, 0x00, 0x80}},
        {"8388608", {0xD0, 0x00, 0x00, 0x80, 0x00}},
        {"-8388609", {0xD0, 0xFF, 0xFF, 0x7F, 0xFF}},
        {"2147483647", {0xD0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"-2147483648", {0xD0, 0x00, 0x00, 0x00, 0x80}},
        {"2147483648", {0xE0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"9223372036854775807", {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"-9223372036854775808", {0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        /* Not canonical integers: stored as strings. */
        {"", {0x00}},
        {"0012", {0x04, '0', '0', '1', '2'}},
        {"+5", {0x02, '+', '5'}},
        {"-0", {0x02, '-', '0'}},
        {" 1", {0x02, ' ', '1'}},
        {"9223372036854775808", {0x13, '9', '2', '2', '3', '3', '7', '2', '0', '3', '6',
                                 '8', '5', '4', '7', '7', '5', '8', '0', '8'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("value '" + c.value + "'");
        unsigned char *zl = push(ziplistNew(), c.value);
        Bytes b = bytesOf(zl);
        // 10 header bytes + 1 prevlen byte + the encoded entry + 1 end byte; for "13" that is 10 +
        // 1 + 2 + 1 = 14.
        ASSERT_EQ(b.size(), 11 + 1 + c.encoded.size());
        EXPECT_EQ(b[10], 0x00); /* prevlen of the first entry */
        EXPECT_EQ(Bytes(b.begin() + 11, b.end() - 1), c.encoded);
        EXPECT_EQ(forward(zl), std::vector<std::string>{c.value});
        // Reading back and comparing prove that the integer form gives back exactly the original
        // text, including the int64 extremes.
        EXPECT_TRUE(ziplistCompare(ziplistIndex(zl, 0), u(c.value), static_cast<unsigned>(c.value.size())));
        zfree(zl);
    }
}

// Strings up to 63 bytes keep their length in one byte. Up to 16383 bytes the length takes two
// bytes, big-endian with the top bits 01, so 64 becomes 0x40 0x40. Longer strings use 0x80
// followed by a 4-byte big-endian length, so 16384 becomes 00 00 40 00.
TEST(Ziplist, StringLengthForms) {
    struct Case {
        size_t len;
        Bytes header;
    } cases[] = {
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x00, 0x40, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string s(c.len, 'x');
        unsigned char *zl = push(ziplistNew(), s);
        Bytes b = bytesOf(zl);
        ASSERT_EQ(b.size(), 11 + 1 + c.header.size() + c.len);
        EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 11 + c.header.size()), c.header);
        EXPECT_EQ(forward(zl), std::vector<std::string>{s});
        zfree(zl);
    }
}

/* An entry of 253 bytes is recorded in one prevlen byte; 254 needs five. */
TEST(Ziplist, PrevlenForms) {
    for (size_t total : {253u, 254u}) {
        SCOPED_TRACE(total);
        // 250 bytes of text need the two-byte string header (250 > 63), so the entry is 1 + 2 +
        // 250 = 253 bytes; with 251 bytes it is 254.
        std::string big(total - 3, 'b'); /* 1 prevlen + 2 encoding bytes */
        unsigned char *zl = fromList({big, "x"});
        // The first entry starts right after the 10-byte header, so the second starts total bytes
        // later, and that is also the tail offset.
        unsigned char *second = zl + 10 + total;
        EXPECT_EQ(tailOffset(zl), 10 + total);
        if (total == 253) {
            EXPECT_EQ(second[0], 253);
            EXPECT_EQ(second[1], 0x01);
        } else {
            // The 254 case: marker 0xFE, then 254 as a 4-byte little-endian value, then the
            // encoding byte 0x01 of the one-character string "x".
            EXPECT_EQ(Bytes(second, second + 6), (Bytes{0xFE, 254, 0, 0, 0, 0x01}));
        }
        expectList(zl, std::vector<std::string>{big, "x"});
        zfree(zl);
    }
}

/* --- Cascade update ----------------------------------------------------------- */

TEST(Ziplist, CascadeGrowsARunAndNeverShrinks) {
    const int n = 8;
    std::vector<std::string> values;
    // Each 250-character string makes a 253-byte entry, the largest size whose follower can still
    // record it in a one-byte prevlen.
    for (int i = 0; i < n; i++) values.push_back(std::string(250, static_cast<char>('a' + i))); /* 253-byte entries */
    unsigned char *zl = fromList(values);
    // The size before the head push, so the growth can be checked exactly.
    size_t before = ziplistBlobLen(zl);

    /* A big head makes every follower need a 5-byte prevlen, one by one. */
    std::string big(300, 'B');
    // The 303-byte head forces its follower to a 5-byte prevlen, which makes the follower 257
    // bytes, which forces the next one, and so on through all n entries.
    zl = push(zl, big, ZIPLIST_HEAD);
    values.insert(values.begin(), big);
    expectList(zl, values);
    // The block grows by the new 303-byte entry plus 4 bytes for each of the n followers that
    // widened.
    EXPECT_EQ(ziplistBlobLen(zl), before + (1 + 2 + 300) + 4 * n);
    unsigned char *p = ziplistIndex(zl, 0);
    for (int i = 0; i < n; i++) {
        p = ziplistNext(zl, p);
        // 0xFE as the first byte of an entry marks the 5-byte prevlen form.
        EXPECT_EQ(p[0], 0xFE) << "entry " << i + 1;
    }

    /* Deleting it again: the new head goes back to prevlen 0 (1 byte), the
     * others keep their 5-byte fields holding small values. */
    p = ziplistIndex(zl, 0);
    // Only the new head changes size, back to a 1-byte prevlen of 0, so the block is 4 * (n - 1)
    // bytes larger than the original list rather than 4 * n.
    zl = ziplistDelete(zl, &p);
    values.erase(values.begin());
    expectList(zl, values);
    p = ziplistIndex(zl, 0);
    EXPECT_EQ(p[0], 0x00);
    p = ziplistNext(zl, p);
    // The second entry still uses the wide form, holding 253 in four little-endian bytes.
    EXPECT_EQ(Bytes(p, p + 5), (Bytes{0xFE, 253, 0, 0, 0}));
    EXPECT_EQ(ziplistBlobLen(zl), before + 4 * (n - 1));

    /* Before a 5-byte field holding a small value, a tiny entry keeps that
     * field large (shrinking it would shrink the block before the move). */
    p = ziplistIndex(zl, 1);
    // The inserted "7" is a 2-byte entry (1-byte prevlen, immediate encoding), and the entry after
    // it keeps its 5-byte field even though a value of 2 would fit in one byte.
    zl = ziplistInsert(zl, p, u("7"), 1);
    values.insert(values.begin() + 1, "7");
    expectList(zl, values);
    zfree(zl);
}

TEST(Ziplist, CascadeReachingTheTail) {
    std::vector<std::string> values{"x", std::string(250, 'a'), std::string(250, 'b')};
    unsigned char *zl = fromList(values);
    unsigned char *p = ziplistIndex(zl, 1);
    std::string big(1000, 'Z');
    // The 1000-byte entry widens the prevlen of the 'a' entry to 257 bytes, which then widens the
    // prevlen of the 'b' entry. That last entry is the tail, so the tail offset has to grow by
    // both the insert and the first widening.
    zl = ziplistInsert(zl, p, u(big), static_cast<unsigned>(big.size()));
    values.insert(values.begin() + 1, big);
    expectList(zl, values); /* includes the tail offset check */
    /* Replacing the big entry by a small one runs the shrinking path. */
    p = ziplistIndex(zl, 1);
    // The 'a' entry now follows a 2-byte entry, so its prevlen value shrinks even if its field
    // size does not; expectList checks the tail offset again.
    zl = ziplistReplace(zl, p, u("y"), 1);
    values[1] = "y";
    expectList(zl, values);
    zfree(zl);
}

/* --- Operations against an oracle ---------------------------------------------- */

namespace {

// Picks among ten kinds of value, each aimed at one encoding boundary, so random operations keep
// crossing format edges.
std::string randomValue(std::mt19937 &rng) {
    // Draws a value from lo to hi inclusive. The modulo bias is irrelevant for tests; the ranges
    // used here are small enough that hi - lo + 1 cannot overflow.
    auto pick = [&](long long lo, long long hi) {
        return lo + static_cast<long long>(rng() % static_cast<unsigned long long>(hi - lo + 1));
    };
    // Integer cases: 0 covers the immediates; 1 crosses the one-byte and int16 limits near ±128; 2
    // crosses the 24-bit limit at about ±8.4 million; 3 covers all of int64.
    switch (rng() % 10) {
        case 0: return std::to_string(pick(0, 12));
        case 1: return std::to_string(pick(-200, 200));
        case 2: return std::to_string(pick(-9000000, 9000000));
        case 3: return std::to_string(static_cast<long long>(std::mt19937_64(rng())()));
        // The length is drawn first and the letter after it, and every character is the same
        // letter; a length of 0 gives the empty string.
        case 4: return std::string(pick(0, 12), static_cast<char>('a' + rng() % 26));
        case 5: return std::string(pick(245, 262), static_cast<char>('a' + rng() % 26)); /* prevlen boundary */
        // Lengths 60 to 70 cross the change from 63 to 64 between the one-byte and two-byte string
        // headers.
        case 6: return std::string(pick(60, 70), 'm');
        case 7: {
            // Texts that look numeric but must stay strings; the last one is past the int64 range.
            static const char *odd[] = {"007", "+1", "-0", "1 ", "", "12.5", "99999999999999999999"};
            return odd[rng() % 7];
        }
        // One draw in 20 gives a string across the 16383/16384 limit for the 4-byte length form;
        // the rest give short "s" strings.
        case 8: return rng() % 20 == 0 ? std::string(pick(16380, 16390), 'L') : "s" + std::to_string(rng() % 100);
        // Multiples of 1000 up to ±130000 fall into the int16 and 24-bit forms, away from the
        // limits.
        default: return std::to_string(pick(-130, 130) * 1000);
    }
}

}  // namespace

// Six fixed seeds make any failure repeatable; each seed runs 1500 operations on a fresh block,
// mirrored on a deque.
TEST(Ziplist, RandomOperationsMatchOracle) {
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::deque<std::string> oracle;
        unsigned char *zl = ziplistNew();
        // n and v are computed before the switch, so v consumes random draws even for operations
        // that do not use it, and this keeps each seed's sequence fixed.
        for (int op = 0; op < 1500; op++) {
            const int n = static_cast<int>(oracle.size());
            std::string v = randomValue(rng);
            switch (rng() % 8) {
                case 0:
                    zl = push(zl, v, ZIPLIST_HEAD);
                    oracle.push_front(v);
                    break;
                case 1:
                    zl = push(zl, v, ZIPLIST_TAIL);
                    oracle.push_back(v);
                    break;
                case 2: { /* insert before a random entry, or at the end */
                    // i == n means inserting before the end byte, which is an append; this tests
                    // the insert path at the tail.
                    int i = static_cast<int>(rng() % (n + 1));
                    unsigned char *p = i < n ? ziplistIndex(zl, i) : zl + ziplistBlobLen(zl) - 1;
                    zl = ziplistInsert(zl, p, u(v), static_cast<unsigned>(v.size()));
                    oracle.insert(oracle.begin() + i, v);
                    break;
                }
                case 3:
                    if (n) { /* delete one; p then names the follower */
                        int i = static_cast<int>(rng() % n);
                        // With a coin flip the same entry is reached by the negative index i - n,
                        // counted from the tail.
                        unsigned char *p = ziplistIndex(zl, i - (rng() % 2 ? n : 0));
                        zl = ziplistDelete(zl, &p);
                        oracle.erase(oracle.begin() + i);
                        // After a delete, p points at the entry that followed; if the deleted
                        // entry was the last one, p points at the 0xFF end byte.
                        if (i < n - 1)
                            ASSERT_EQ(entryText(p), oracle[i]);
                        else
                            ASSERT_EQ(p[0], 0xFF);
                    }
                    break;
                case 4: { /* range, with indexes possibly out of range */
                    // The index ranges from 0 to n + 2, or from -(n + 1) to 1 when shifted, so it
                    // can fall off either end; num = 0 checks a delete of nothing.
                    int index = static_cast<int>(rng() % (n + 3)) - (rng() % 2 ? n + 1 : 0);
                    unsigned int num = rng() % 6;
                    zl = ziplistDeleteRange(zl, index, num);
                    // A negative index counts from the end. For example n = 5 and index = -2 give
                    // start 3, and with num 4 the range is clipped to entries 3 and 4.
                    int start = index < 0 ? n + index : index;
                    // An index that is out of range in either direction must leave the list
                    // unchanged, so the deque is not touched.
                    if (start >= 0 && start < n) {
                        int end = std::min(n, start + static_cast<int>(num));
                        oracle.erase(oracle.begin() + start, oracle.begin() + end);
                    }
                    break;
                }
                case 5:
                    if (n) {
                        int i = static_cast<int>(rng() % n);
                        // Replacing can change the entry's size and so the prevlens after it; the
                        // deque entry is simply overwritten.
                        zl = ziplistReplace(zl, ziplistIndex(zl, i), u(v), static_cast<unsigned>(v.size()));
                        oracle[i] = v;
                    }
                    break;
                case 6:
                    if (n) { /* index from both ends */
                        int i = static_cast<int>(rng() % n);
                        ASSERT_EQ(entryText(ziplistIndex(zl, i)), oracle[i]);
                        // i - n is the same entry counted from the tail, so both index directions
                        // must read the same text.
                        ASSERT_EQ(entryText(ziplistIndex(zl, i - n)), oracle[i]);
                        // Index n and index -n - 1 are one step past each end and must give null.
                        ASSERT_EQ(ziplistIndex(zl, n), nullptr);
                        ASSERT_EQ(ziplistIndex(zl, -n - 1), nullptr);
                    }
                    break;
                case 7:
                    if (n) { /* find agrees with a linear search */
                        const std::string &needle = oracle[rng() % n];
                        auto it = std::find(oracle.begin(), oracle.end(), needle);
                        // The needle is taken from the deque, so a match must exist; the search
                        // must return the first one, which std::find finds in the deque.
                        unsigned char *p = ziplistFind(zl, ziplistIndex(zl, 0), u(needle),
                                                       static_cast<unsigned>(needle.size()), 0);
                        ASSERT_NE(p, nullptr);
                        ASSERT_EQ(p, ziplistIndex(zl, static_cast<int>(it - oracle.begin())));
                    }
                    break;
            }
            // A full check after every fifth operation keeps the run fast, and small lists are
            // always checked because most edge cases happen there.
            if (op % 5 == 0 || oracle.size() < 4) {
                SCOPED_TRACE("op " + std::to_string(op));
                ASSERT_NO_FATAL_FAILURE(expectList(zl, oracle));
            }
        }
        expectList(zl, oracle);
        zfree(zl);
    }
}

/* --- Compare, find, length ------------------------------------------------------ */

TEST(Ziplist, CompareRules) {
    // "12" and "-7" are stored as integers and "abc" as a string, so the cases test both
    // comparison paths.
    unsigned char *zl = fromList({"12", "abc", "-7"});
    struct Case {
        int index;
        std::string text;
        bool equal;
    } cases[] = {
        {0, "12", true},   {0, "012", false}, {0, "12.0", false}, {0, "+12", false}, {0, "13", false},
        {1, "abc", true},  {1, "ab", false},  {1, "abcd", false}, {2, "-7", true},   {2, "-07", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Against an integer entry, only the canonical decimal text of the same value matches;
        // "012", "12.0" and "+12" do not. String entries need the same length and the same bytes.
        EXPECT_EQ(ziplistCompare(ziplistIndex(zl, c.index), u(c.text), static_cast<unsigned>(c.text.size())) == 1,
                  c.equal);
    }
    /* The end marker equals nothing. */
    EXPECT_EQ(ziplistCompare(zl + ziplistBlobLen(zl) - 1, u("12"), 2), 0u);
    zfree(zl);
}

TEST(Ziplist, FindWithSkipLooksOnlyAtKeys) {
    /* key, value, key, value, ... */
    unsigned char *zl = fromList({"a", "1", "b", "k", "1", "x", "k", "v"});
    // Returns the index of the match by scanning ziplistIndex for the same pointer, or -1 when
    // there is none.
    auto find = [&](const std::string &s, unsigned skip) {
        unsigned char *p = ziplistFind(zl, ziplistIndex(zl, 0), u(s), static_cast<unsigned>(s.size()), skip);
        if (!p) return -1;
        // The loop has no bound, so this must be called only with a pointer that ziplistFind
        // returned from this block.
        for (int i = 0;; i++)
            if (ziplistIndex(zl, i) == p) return i;
    };
    // A skip of 1 compares an entry and then passes over the next, so only the even positions (the
    // keys) are looked at.
    EXPECT_EQ(find("1", 1), 4);  /* the value "1" at index 1 is skipped */
    EXPECT_EQ(find("1", 0), 1);
    EXPECT_EQ(find("k", 1), 6);  /* the value "k" at index 3 is skipped */
    EXPECT_EQ(find("x", 1), -1); /* only a value */
    EXPECT_EQ(find("01", 0), -1); /* not an integer text: never equals 1 */
    zfree(zl);
}

namespace {

/* A block of n immediate-integer entries, built by hand: pushing 65536
 * entries one by one would copy the block 65536 times. */
unsigned char *immediates(size_t n) {
    // Each entry is 2 bytes (prevlen and an immediate encoding byte); for n = 65536 the block is
    // 10 + 131072 + 1 = 131083 bytes.
    size_t size = 10 + 2 * n + 1;
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(size));
    auto put32 = [](unsigned char *p, size_t v) {
        for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // The total length and the tail offset are written as little-endian 32-bit values; the last
    // entry starts at 10 + 2 * (n - 1).
    put32(zl, size);
    put32(zl + 4, n ? 10 + 2 * (n - 1) : 10);
    // The 16-bit count saturates at 65535, which marks the count as not known.
    size_t len = std::min<size_t>(n, 65535);
    zl[8] = len & 0xff;
    zl[9] = len >> 8;
    for (size_t i = 0; i < n; i++) {
        // The first entry has prevlen 0; every later one follows a 2-byte entry.
        zl[10 + 2 * i] = i ? 2 : 0;
        // The values repeat 0 to 12, all in immediate form.
        zl[11 + 2 * i] = static_cast<unsigned char>(0xF1 + i % 13);
    }
    zl[size - 1] = 0xFF;
    return zl;
}

// Reads the raw 16-bit little-endian count from bytes 8 and 9, without walking the list.
unsigned int headerLen(unsigned char *zl) { return zl[8] | zl[9] << 8; }

}  // namespace

TEST(Ziplist, CountSaturatesAndIsRecovered) {
    unsigned char *zl = immediates(65536);
    ASSERT_TRUE(deepValid(zl));
    // 65536 entries do not fit in 16 bits, so the header holds the saturated value.
    EXPECT_EQ(headerLen(zl), 65535u);
    // The length must come from walking the list. It cannot be written back because 65536 still
    // does not fit.
    EXPECT_EQ(ziplistLen(zl), 65536u);
    EXPECT_EQ(headerLen(zl), 65535u); /* still unknown */
    zl = push(zl, "x");
    EXPECT_EQ(headerLen(zl), 65535u);
    // 65537 entries less 100 leaves 65437, but the count stays saturated until a walk recounts it.
    zl = ziplistDeleteRange(zl, 0, 100);
    EXPECT_EQ(headerLen(zl), 65535u); /* a saturated count is not adjusted */
    // This time the walked count fits in 16 bits and is stored, as the next check shows.
    EXPECT_EQ(ziplistLen(zl), 65437u);
    EXPECT_EQ(headerLen(zl), 65437u); /* written back once counted */
    EXPECT_EQ(entryText(ziplistIndex(zl, -1)), "x");
    EXPECT_TRUE(deepValid(zl));
    zfree(zl);
}

/* --- Merge --------------------------------------------------------------------- */

TEST(Ziplist, MergeKeepsTheLongerBlock) {
    // Merging appends the second list to the first and keeps whichever block has more entries,
    // with ties going to the first. Bytes do not decide: in the fourth case the first block is
    // larger in bytes but has fewer entries, and the second block is kept.
    struct Case {
        std::vector<std::string> a, b;
        bool keepFirst;
    } cases[] = {
        {{"a", "b", "c"}, {"1", "2", "3", "4", "5"}, false},
        {{"1", "2", "3", "4", "5"}, {"a", "b", "c"}, true},
        {{"x", "y"}, {"p", "q"}, true}, /* tie: the first */
        {{std::string(300, 'A')}, {"n", std::string(252, 'c'), "m"}, false}, /* second's head prevlen grows */
        {{"a", std::string(300, 'A')}, {std::string(250, 'c'), std::string(250, 'd')}, true}, /* cascade */
        {{}, {"only", "second"}, false},
        {{"only", "first"}, {}, true},
        {{}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a.size()) + "+" + std::to_string(c.b.size()));
        unsigned char *first = fromList(c.a), *second = fromList(c.b);
        // The input pointer of the block that is not kept is set to null; the surviving pointer
        // equals the result.
        unsigned char *merged = ziplistMerge(&first, &second);
        ASSERT_NE(merged, nullptr);
        // The second block's head gets a new prevlen from the first block's tail, which is what
        // the two entry cases with 300-byte tails test.
        if (c.keepFirst) {
            EXPECT_EQ(first, merged);
            EXPECT_EQ(second, nullptr);
        } else {
            EXPECT_EQ(second, merged);
            EXPECT_EQ(first, nullptr);
        }
        std::vector<std::string> want(c.a);
        want.insert(want.end(), c.b.begin(), c.b.end());
        expectList(merged, want);
        // Appending uses the tail offset, so a wrong offset after the merge would show up in the
        // next check.
        merged = push(merged, "after"); /* the tail offset must be right */
        want.push_back("after");
        expectList(merged, want);
        zfree(merged);
    }
}

// A null pointer-to-pointer, a pointer to a null block and two handles to the same block each
// return null.
TEST(Ziplist, MergeRefusesMissingOrSameBlocks) {
    unsigned char *a = fromList({"a"});
    unsigned char *none = nullptr;
    EXPECT_EQ(ziplistMerge(&a, &none), nullptr);
    EXPECT_EQ(ziplistMerge(&none, &a), nullptr);
    EXPECT_EQ(ziplistMerge(nullptr, &a), nullptr);
    unsigned char *alias = a;
    // Passing one block as both inputs is refused, and the next line checks that the block was not
    // changed.
    EXPECT_EQ(ziplistMerge(&a, &alias), nullptr);
    EXPECT_EQ(forward(a), std::vector<std::string>{"a"});
    zfree(a);
}

// 40000 + 40000 entries pass the 16-bit limit, so the merged count is stored as saturated.
TEST(Ziplist, MergeCapsTheCount) {
    unsigned char *first = immediates(40000), *second = immediates(40000);
    unsigned char *merged = ziplistMerge(&first, &second);
    ASSERT_TRUE(deepValid(merged));
    // Merging cannot add the two counts once they overflow, so the header shows 65535 and
    // ziplistLen walks to find 80000.
    EXPECT_EQ(headerLen(merged), 65535u);
    EXPECT_EQ(ziplistLen(merged), 80000u);
    zfree(merged);
}

/* --- Integrity check ------------------------------------------------------------- */

TEST(Ziplist, ValidateRejectsBadHeaders) {
    // The 300-byte entry gives the "b" entry a 5-byte prevlen, and the count byte starts at 4,
    // which the count cases change to 3 and 5.
    unsigned char *zl = fromList({"a", "1000", std::string(300, 'z'), "b"});
    const Bytes good = bytesOf(zl);
    zfree(zl);

    struct Case {
        const char *what;
        void (*mutate)(Bytes &);
        bool shallowCatches;
    } cases[] = {
        {"zlbytes too big", [](Bytes &b) { b[0]++; }, true},
        {"last byte not 0xFF", [](Bytes &b) { b.back() = 0xFE; }, true},
        {"tail beyond the end", [](Bytes &b) { b[4] = 0xFF, b[5] = 0x7F; }, true},
        {"tail on the wrong entry", [](Bytes &b) { b[4] = 10, b[5] = 0; }, false},
        {"count too low", [](Bytes &b) { b[8] = 3; }, false},
        {"count too high", [](Bytes &b) { b[8] = 5; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.mutate(b);
        // The shallow check (0) compares only the header fields with the size and the end byte, so
        // mistakes in the tail offset or the count pass it; the deep check must reject every case.
        EXPECT_EQ(ziplistValidateIntegrity(b.data(), b.size(), 0, nullptr, nullptr), c.shallowCatches ? 0 : 1);
        EXPECT_EQ(ziplistValidateIntegrity(b.data(), b.size(), 1, nullptr, nullptr), 0);
    }
    Bytes b = good;
    // 0xFFFF is the saturated count, which the deep check accepts without recounting.
    b[8] = 0xFF, b[9] = 0xFF; /* unknown count is accepted */
    EXPECT_EQ(ziplistValidateIntegrity(b.data(), b.size(), 1, nullptr, nullptr), 1);
    // A 10-byte size is shorter than the header plus the end byte, and even the shallow check
    // rejects it.
    EXPECT_EQ(ziplistValidateIntegrity(b.data(), 10, 0, nullptr, nullptr), 0); /* shorter than a header */
}

TEST(Ziplist, ValidateEmptyBlocks) {
    // The empty block from EmptyLayout; the deep check accepts both a count of 0 and the saturated
    // count.
    Bytes empty{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(ziplistValidateIntegrity(empty.data(), empty.size(), 1, nullptr, nullptr), 1);
    Bytes unknown = empty;
    unknown[8] = unknown[9] = 0xFF;
    EXPECT_EQ(ziplistValidateIntegrity(unknown.data(), unknown.size(), 1, nullptr, nullptr), 1);
    Bytes counted = empty;
    // A count of 1 with no entries must fail the deep check.
    counted[8] = 1;
    EXPECT_EQ(ziplistValidateIntegrity(counted.data(), counted.size(), 1, nullptr, nullptr), 0);
    /* A tail offset into the header would make an append read the header. */
    Bytes badTail = empty;
    // A tail offset of 3 lies inside the header, before any entry could begin.
    badTail[4] = 3;
    EXPECT_EQ(ziplistValidateIntegrity(badTail.data(), badTail.size(), 1, nullptr, nullptr), 0);
}

TEST(Ziplist, ValidateCallsBackPerEntry) {
    unsigned char *zl = fromList({"a", "b", "c", "d"});
    struct Seen {
        std::vector<std::string> values;
        size_t stopAt;
    } seen{{}, 100};
    // Records each entry's text; a return of 0 stops validation, which then reports failure.
    auto cb = [](unsigned char *p, void *data) -> int {
        auto *s = static_cast<Seen *>(data);
        s->values.push_back(entryText(p));
        // With stopAt 2 the callback returns 0 on the second entry, so validation returns 0 after
        // seeing two values.
        return s->values.size() < s->stopAt;
    };
    EXPECT_EQ(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, cb, &seen), 1);
    EXPECT_EQ(seen.values, (std::vector<std::string>{"a", "b", "c", "d"}));
    seen = {{}, 2};
    EXPECT_EQ(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, cb, &seen), 0);
    EXPECT_EQ(seen.values.size(), 2u);
    zfree(zl);
}

namespace {

/* Uses an accepted blob the way the server would; the sanitizers catch any
 * access outside it and the deep check must still hold afterwards. */
void exercise(unsigned char *zl) {
    // If the forward and backward walks agree on an accepted blob, the prevlens and the entry
    // lengths match each other.
    std::vector<std::string> fwd = forward(zl);
    ASSERT_EQ(backward(zl), fwd);
    ASSERT_EQ(ziplistLen(zl), fwd.size());
    if (!fwd.empty()) {
        ziplistFind(zl, ziplistIndex(zl, 0), u("needle"), 6, 1);
        ziplistFind(zl, ziplistIndex(zl, 0), u("12"), 2, 0);
        unsigned char *p = ziplistIndex(zl, 0);
        // Deleting the head makes the new head's prevlen shrink to 0, on data that has only passed
        // validation.
        zl = ziplistDelete(zl, &p);
        fwd.erase(fwd.begin());
    }
    // A 300-byte head forces a 5-byte prevlen in its follower; "42" is then appended through the
    // tail offset.
    zl = push(zl, std::string(300, 'h'), ZIPLIST_HEAD);
    zl = push(zl, "42");
    fwd.insert(fwd.begin(), std::string(300, 'h'));
    fwd.push_back("42");
    // Replacing the big head with "r" runs the shrinking path on the same block.
    zl = ziplistReplace(zl, ziplistIndex(zl, 0), u("r"), 1);
    fwd[0] = "r";
    expectList(zl, fwd);
    // exercise takes ownership: it frees the final block, which may not be the pointer it was
    // given.
    zfree(zl);
}

}  // namespace

/* Every truncation and many single-byte corruptions of valid blobs: each is
 * rejected, or accepted and then safe to use. */
TEST(Ziplist, ValidateFuzzedBlobs) {
    // Four seed blobs with 3, 7, 11 and 15 values, each value cut to 400 bytes so the blobs stay
    // small.
    std::vector<Bytes> seeds;
    {
        std::mt19937 rng(7);
        for (int k = 0; k < 4; k++) {
            unsigned char *zl = ziplistNew();
            int n = 3 + k * 4;
            for (int i = 0; i < n; i++) zl = push(zl, randomValue(rng).substr(0, 400));
            // Only the last seed gets a 300-byte head, so 5-byte prevlens are fuzzed as well.
            if (k == 3) zl = push(zl, std::string(300, 'q'), ZIPLIST_HEAD); /* 5-byte prevlens */
            seeds.push_back(bytesOf(zl));
            zfree(zl);
        }
    }
    std::mt19937 rng(11);
    size_t accepted = 0, rejected = 0;
    // Every blob is copied into its own block of exact size; an accepted one must go through
    // exercise without error, and a rejected one is only freed.
    auto attempt = [&](const Bytes &b) {
        unsigned char *zl = copyBlob(b, b.size());
        if (ziplistValidateIntegrity(zl, b.size(), 1, nullptr, nullptr)) {
            accepted++;
            exercise(zl);
        } else {
            rejected++;
            zfree(zl);
        }
    };
    for (const Bytes &seed : seeds) {
        SCOPED_TRACE(seed.size());
        for (size_t n = 0; n < seed.size(); n++) {
            /* Raw truncation: the header no longer matches. */
            unsigned char *zl = copyBlob(seed, n);
            EXPECT_EQ(ziplistValidateIntegrity(zl, n, 1, nullptr, nullptr), 0);
            zfree(zl);
            /* Truncation with a consistent header and end byte. */
            if (n >= 11) {
                Bytes t(seed.begin(), seed.begin() + n);
                // Rewrites bytes 0 to 3 as the little-endian length n and ends with 0xFF, so only
                // the entries, the tail offset and the count can be wrong.
                for (int i = 0; i < 4; i++) t[i] = static_cast<unsigned char>(n >> (8 * i));
                t.back() = 0xFF;
                attempt(t);
            }
        }
        for (size_t i = 0; i < seed.size(); i++) {
            // Fixed probe bytes around the encoding and prevlen markers, plus one random
            // single-bit flip of the original byte.
            const unsigned char probes[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0xBF, 0xC0, 0xC1,
                                            0xF0, 0xFD, 0xFE, 0xFF,
                                            static_cast<unsigned char>(seed[i] ^ (1u << (rng() % 8)))};
            for (unsigned char v : probes) {
                // A probe equal to the original byte would be no change, so it is skipped.
                if (v == seed[i]) continue;
                Bytes m = seed;
                m[i] = v;
                attempt(m);
            }
        }
    }
    EXPECT_GT(rejected, 0u);
    EXPECT_GT(accepted, 0u); /* some corruptions (payload bytes) are harmless */
}

/* --- Random pairs ---------------------------------------------------------------- */

namespace {

std::string text(const ziplistEntry &e) {
    // ziplistEntry carries either a string (sval and slen) or an integer (lval), chosen by whether
    // sval is null.
    return e.sval ? std::string(reinterpret_cast<char *>(e.sval), e.slen) : std::to_string(e.lval);
}

}  // namespace

TEST(Ziplist, RandomPairs) {
    const unsigned pairs = 20;
    unsigned char *zl = ziplistNew();
    for (unsigned i = 0; i < pairs; i++) {
        zl = push(zl, "k" + std::to_string(i));
        zl = push(zl, std::to_string(i * 1000));
    }
    /* Pair i is ("k<i>", i * 1000). */
    auto consistent = [](const ziplistEntry &k, const ziplistEntry &v) {
        // A key is a string and its value an integer; key "k<i>" must go with value i * 1000.
        return k.sval && !v.sval && text(k) == "k" + std::to_string(v.lval / 1000);
    };

    std::set<std::string> drawn;
    for (int i = 0; i < 400; i++) {
        ziplistEntry k, v;
        // The count passed is the number of pairs, not the number of entries.
        ziplistRandomPair(zl, pairs, &k, &v);
        ASSERT_TRUE(consistent(k, v)) << text(k) << " " << text(v);
        drawn.insert(text(k));
    }
    // Checks that all 20 keys appear in 400 draws.
    EXPECT_EQ(drawn.size(), pairs);

    std::vector<ziplistEntry> keys(50), vals(50);
    ziplistRandomPairs(zl, 50, keys.data(), vals.data());
    for (int i = 0; i < 50; i++) ASSERT_TRUE(consistent(keys[i], vals[i]));
    // With a null value array only keys are filled; the keys must still all be "k" strings.
    ziplistRandomPairs(zl, 50, keys.data(), nullptr);
    for (const auto &k : keys) ASSERT_EQ(text(k)[0], 'k');

    for (unsigned want : {0u, 1u, 7u, pairs, pairs + 5}) {
        SCOPED_TRACE(want);
        // One spare slot, so the buffers are not empty even when want is 0.
        std::vector<ziplistEntry> ks(want + 1), vs(want + 1);
        unsigned got = ziplistRandomPairsUnique(zl, want, ks.data(), vs.data());
        // Unique sampling returns at most the number of pairs, so asking for 25 gives 20.
        ASSERT_EQ(got, std::min(want, pairs));
        int last = -1;
        for (unsigned i = 0; i < got; i++) {
            ASSERT_TRUE(consistent(ks[i], vs[i]));
            int idx = std::stoi(text(ks[i]).substr(1));
            // Rising key numbers show the pairs are distinct and come in list order.
            ASSERT_GT(idx, last); /* distinct, in list order */
            last = idx;
        }
    }
    zfree(zl);
}

TEST(Ziplist, SafeToAdd) {
    // With no block, 2^30 added bytes is the largest size accepted.
    EXPECT_EQ(ziplistSafeToAdd(nullptr, 1u << 30), 1);
    EXPECT_EQ(ziplistSafeToAdd(nullptr, (1u << 30) + 1), 0);
    unsigned char *zl = ziplistNew();
    // The empty block is 11 bytes, so 11 + (2^30 - 11) = 2^30 is allowed and one more byte is not.
    EXPECT_EQ(ziplistSafeToAdd(zl, (1u << 30) - 11), 1);
    EXPECT_EQ(ziplistSafeToAdd(zl, (1u << 30) - 10), 0);
    zfree(zl);
}

TEST(Ziplist, ReprShowsEveryEntry) {
    unsigned char *zl = fromList({"hello", "77", std::string(100, 'w')});
    // ziplistRepr prints to stdout, which gtest captures so the text can be searched.
    testing::internal::CaptureStdout();
    ziplistRepr(zl);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("{total bytes"), std::string::npos);
    EXPECT_NE(out.find("[str]hello"), std::string::npos);
    EXPECT_NE(out.find("[int]77"), std::string::npos);
    EXPECT_NE(out.find("{end}"), std::string::npos);
    zfree(zl);
}

TEST(ZiplistDeathTest, WalkingOutOfTheBlockIsFatal) {
    unsigned char *zl = fromList({"a", "b"});
    unsigned char *tail = ziplistIndex(zl, -1);
    // The tail's prevlen of 200 points back before the start of the block.
    tail[0] = 200; /* prevlen pointing before the header */
    // Index -2 steps back from the tail using that prevlen, and the asserted condition is that the
    // result stays after the header.
    EXPECT_DEATH(ziplistIndex(zl, -2), "p >= zl \\+ ZIPLIST_HEADER_SIZE");
    zfree(zl);
}
