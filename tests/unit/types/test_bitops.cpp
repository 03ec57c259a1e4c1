/*
 * Checks the bit helpers against slow reference code. Popcount and first-bit search are compared
 * with a per-bit scan at random start offsets and lengths. Bitfield writes are read back through
 * masks, and the bits around each field are checked. The overflow checks are tested at the 64-bit
 * and 63-bit limits in wrap and saturate modes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "types/bitops.h"

namespace {

// Reference for zolvaPopcount: tests each of the eight bits of every byte.
long long naivePopcount(const unsigned char *p, size_t n) {
    long long bits = 0;
    for (size_t i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) bits += (p[i] >> b) & 1;
    return bits;
}

// Bit 0 is the most significant bit of byte 0. When nothing matches, a search for 1 gives -1 and a
// search for 0 gives n*8, one past the end; for example, two bytes of 0xff searched for 0 give 16.
long long naiveBitpos(const unsigned char *p, size_t n, int bit) {
    for (size_t i = 0; i < n * 8; i++)
        if (((p[i / 8] >> (7 - i % 8)) & 1) == bit) return static_cast<long long>(i);
    return bit ? -1 : static_cast<long long>(n * 8);
}

/* The word loops start after an unaligned head and stop before a tail:
 * every start alignment and length around the word sizes, over buffers
 * that are mostly runs of the byte the search skips. */
TEST(Bitops, PopcountAndBitposAgreeWithBitByBitAtEveryAlignment) {
    std::mt19937 rng(11);
    std::vector<unsigned char> buf(200);
    for (int round = 0; round < 300; round++) {
        unsigned char fill = rng() % 2 ? 0 : 0xff;
        // rng() % 40 is nonzero 39 times in 40, so most bytes equal the fill and long runs of
        // whole words appear.
        for (auto &b : buf) b = rng() % 40 ? fill : static_cast<unsigned char>(rng());
        // start is 0..15 and len is 0..119, so the window stays inside the 200-byte buffer and an
        // empty length is covered.
        size_t start = rng() % 16, len = rng() % 120;
        const unsigned char *p = buf.data() + start;
        ASSERT_EQ(zolvaPopcount(p, static_cast<long>(len)), naivePopcount(p, len));
        for (int bit = 0; bit < 2; bit++)
            ASSERT_EQ(zolvaBitpos(p, len, bit), naiveBitpos(p, len, bit)) << start << " " << len << " " << bit;
    }
}

TEST(Bitops, FieldsRoundTripAcrossByteBorders) {
    std::mt19937_64 rng(5);
    unsigned char buf[16];
    for (int round = 0; round < 2000; round++) {
        memset(buf, rng() % 2 ? 0xff : 0, sizeof(buf));
        // bits is 1..64 and offset is 0..63, so a field ends no later than bit 127, the last bit
        // of the 16-byte buffer.
        uint64_t bits = 1 + rng() % 64, offset = rng() % 64;
        uint64_t v = rng();
        unsigned char before[16];
        memcpy(before, buf, sizeof(buf));
        setUnsignedBitfield(buf, offset, bits, v);
        // 64 needs its own case because shifting 1ULL left by 64 is undefined.
        uint64_t mask = bits == 64 ? UINT64_MAX : (1ULL << bits) - 1;
        ASSERT_EQ(getUnsignedBitfield(buf, offset, bits), v & mask);
        int64_t sv = getSignedBitfield(buf, offset, bits);
        ASSERT_EQ(static_cast<uint64_t>(sv) & mask, v & mask);
        // The sign comes from the field's top bit: with bits=3 and v=0b100, the field reads back
        // as -4.
        ASSERT_EQ(sv < 0, bits == 64 ? static_cast<int64_t>(v) < 0 : ((v >> (bits - 1)) & 1) == 1);
        /* Bits outside the field are untouched. */
        for (uint64_t i = 0; i < 128; i++) {
            if (i >= offset && i < offset + bits) continue;
            ASSERT_EQ((buf[i / 8] >> (7 - i % 8)) & 1, (before[i / 8] >> (7 - i % 8)) & 1);
        }
    }
}

TEST(Bitops, OverflowChecksAtTheLimitsOf64Bits) {
    int64_t slimit = 0;
    uint64_t ulimit = 0;
    // INT64_MAX + 1 wraps to INT64_MIN and is reported as overflow (1).
    EXPECT_EQ(checkSignedBitfieldOverflow(INT64_MAX, 1, 64, BFOVERFLOW_WRAP, &slimit), 1);
    EXPECT_EQ(slimit, INT64_MIN);
    // Going below INT64_MIN with saturation reports underflow (-1) and clamps to the minimum.
    EXPECT_EQ(checkSignedBitfieldOverflow(INT64_MIN, -1, 64, BFOVERFLOW_SAT, &slimit), -1);
    EXPECT_EQ(slimit, INT64_MIN);
    // INT64_MIN + INT64_MAX = -1 fits, so the result is 0 for no overflow.
    EXPECT_EQ(checkSignedBitfieldOverflow(INT64_MIN, INT64_MAX, 64, BFOVERFLOW_SAT, &slimit), 0);
    // The 63-bit maximum is 2^63-1; adding 2^63-1 gives 2^64-2, which wraps modulo 2^63 to 2^63-2.
    EXPECT_EQ(checkUnsignedBitfieldOverflow((1ULL << 63) - 1, INT64_MAX, 63, BFOVERFLOW_WRAP, &ulimit), 1);
    EXPECT_EQ(ulimit, (1ULL << 63) - 2);
    // 0 + INT64_MIN underflows; -2^63 modulo 2^63 is 0.
    EXPECT_EQ(checkUnsignedBitfieldOverflow(0, INT64_MIN, 63, BFOVERFLOW_WRAP, &ulimit), -1);
    EXPECT_EQ(ulimit, 0u);
    // In a 2-bit field, 3 - 4 = -1 falls below zero, so it saturates to 0.
    EXPECT_EQ(checkUnsignedBitfieldOverflow(3, -4, 2, BFOVERFLOW_SAT, &ulimit), -1);
    EXPECT_EQ(ulimit, 0u);
}

} // namespace
