/*
 * Unit tests for the sds dynamic string library, run against std::string as the reference. Each
 * TEST_F of the Sds fixture records the zmalloc usage counter in SetUp and requires the exact same
 * value in TearDown, so every test has to free each string, split array and scratch block it
 * makes. The checkInvariants helper is called after mutating operations to check the terminator,
 * the capacity and type bounds, and the allocator size. Table-driven cases pin down header choice,
 * growth arithmetic, resize behaviour, formatting, escaping, splitting and parsing. A seeded
 * random walk at the end mixes the mutating calls and compares the result with a std::string after
 * every step.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/sds.h"
#include "base/zmalloc.h"

namespace {

// Builds the std::string from the stored length rather than from strlen, so embedded NUL bytes are
// kept in comparisons.
std::string str(const sds s) { return std::string(s, sdslen(s)); }

// Upper bound that checkInvariants allows for sdsalloc, indexed by the value sdsType returns (0 to
// 4).
size_t typeMax(unsigned type) {
    // Each entry is the largest number of bits-wide field of that type: 5, 8, 16, 32 and the full
    // size_t.
    static const size_t max[] = {31, 255, 65535, 4294967295ull, SIZE_MAX};
    return max[type];
}

/* A string of len bytes with no free space: of type 0 when allowed and
 * short enough, else of the smallest type with a capacity field. */
sds makeTight(size_t len, bool type0_ok = false) {
    std::string data(len, 'x');
    // Without type 0, the string is grown from sdsempty, which the creation tests show is type 8,
    // so it starts from a type that stores a capacity.
    sds s = type0_ok ? sdsnewlen(data.data(), len) : sdscatlen(sdsempty(), data.data(), len);
    // Trims capacity to exactly len; regrow is true when type 0 is not allowed, which the resize
    // table shows keeps a type with a capacity field instead of dropping to type 5.
    return sdsResize(s, len, !type0_ok);
}

/* Every test must give back all it allocated: the counter is exact. */
class Sds : public ::testing::Test {
protected:
    // Pushing and popping one trace before the baseline is read lets any storage the trace stack
    // keeps count in before_, instead of showing up as a leak in the first test that uses
    // SCOPED_TRACE.
    void SetUp() override {
        { SCOPED_TRACE("gtest keeps the capacity of its trace stack"); }
        before_ = zmalloc_used_memory();
    }
    // Exact equality: a single unfreed string or an extra allocation that is never released fails
    // the test.
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before_) << "leaked through zmalloc"; }

    /* Checks the layout invariants any string must satisfy. */
    static void checkInvariants(const sds s) {
        unsigned type = sdsType(s);
        // ASSERT only returns from this helper, so the checks below are skipped for an
        // out-of-range type, but the calling test goes on.
        ASSERT_LE(type, unsigned(SDS_TYPE_64));
        EXPECT_EQ(s[sdslen(s)], '\0');
        EXPECT_GE(sdsalloc(s), sdslen(s));
        EXPECT_EQ(sdsavail(s), sdsalloc(s) - sdslen(s));
        // The size sds reports for its block may not exceed what the allocator actually handed out
        // for that pointer.
        EXPECT_LE(sdsAllocSize(s), zmalloc_size(sdsAllocPtr(s)));
        // Capacity must fit in the header's field, e.g. at most 255 for type 1 (SDS_TYPE_8).
        EXPECT_LE(sdsalloc(s), typeMax(type));
    }

    size_t before_ = 0;
};

TEST_F(Sds, CreationChoosesTheSmallestHeader) {
    struct Case {
        size_t len;
        unsigned type;
    } cases[] = {
        {0, SDS_TYPE_8},  // empty strings are created to be appended to
        {1, SDS_TYPE_5},      {31, SDS_TYPE_5},     {32, SDS_TYPE_8},      {255, SDS_TYPE_8},
        {256, SDS_TYPE_16},   {65535, SDS_TYPE_16}, {65536, SDS_TYPE_32},  {100000, SDS_TYPE_32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string data(c.len, '\0');
        // Multiples of 7 give varied bytes, including NUL at i = 0, so copying must be binary and
        // must not stop at a zero.
        for (size_t i = 0; i < c.len; i++) data[i] = static_cast<char>(i * 7);
        sds s = sdsnewlen(data.data(), c.len);
        EXPECT_EQ(sdsType(s), c.type);
        EXPECT_EQ(sdslen(s), c.len);
        EXPECT_EQ(str(s), data);
        checkInvariants(s);
        // When the allocator rounds a request up, the spare usable bytes must become capacity;
        // skipped at the type maximum, where the field cannot hold more, and for type 5, which has
        // no capacity field.
        if (c.type != SDS_TYPE_5 && sdsalloc(s) < typeMax(c.type)) {
            EXPECT_EQ(sdsAllocSize(s), zmalloc_size(sdsAllocPtr(s))) << "usable size not turned into capacity";
        }
        sdsfree(s);

        /* The same string written into a block of exactly the size asked for. */
        std::vector<char> block(sdsEmbeddedSize(c.len));
        sds e = sdsWriteEmbedded(block.data(), data.data(), c.len);
        // An embedded empty string uses type 5, unlike sdsnewlen(…, 0), which picks type 8 to
        // leave room for appending.
        EXPECT_EQ(sdsType(e), c.len == 0 ? SDS_TYPE_5 : c.type);
        EXPECT_EQ(str(e), data);
        // An embedded string gets no spare room: capacity equals its length, and its start is the
        // block itself.
        EXPECT_EQ(sdsalloc(e), c.len);
        EXPECT_EQ(sdsAllocPtr(e), block.data());
    }
}

TEST_F(Sds, CreationVariants) {
    // A null init pointer yields len zero-filled bytes.
    sds s = sdsnewlen(nullptr, 5);
    EXPECT_EQ(str(s), std::string(5, '\0'));
    sdsfree(s);

    // SDS_NOINIT leaves content unset, but the terminator at index len must still be written.
    s = sdsnewlen(SDS_NOINIT, 40);
    EXPECT_EQ(sdslen(s), 40u);
    EXPECT_EQ(s[40], '\0');
    sdsfree(s);

    /* Recognised by address: equal text is ordinary content. */
    char text[] = "SDS_NOINIT";
    s = sdsnewlen(text, 10);
    EXPECT_EQ(str(s), "SDS_NOINIT");
    sdsfree(s);

    for (sds e : {sdsempty(), sdsnew(nullptr), sdsnew("")}) {
        EXPECT_EQ(sdsType(e), unsigned(SDS_TYPE_8));
        EXPECT_EQ(sdslen(e), 0u);
        EXPECT_EQ(e[0], '\0');
        sdsfree(e);
    }

    s = sdsnew("hello");
    sds d = sdsdup(s);
    EXPECT_NE(d, s);
    EXPECT_EQ(str(d), "hello");
    sdsfree(s);
    sdsfree(d);
    sdsfree(nullptr);

    // SIZE_MAX / 4 cannot be allocated; the try variant must report failure with nullptr instead
    // of stopping the process.
    EXPECT_EQ(sdstrynewlen(SDS_NOINIT, SIZE_MAX / 4), nullptr);
}

TEST_F(Sds, Integers) {
    struct Case {
        long long v;
        const char *text;
    } cases[] = {{0, "0"},          {7, "7"},   {-1, "-1"}, {10, "10"}, {-120, "-120"},
                 {LLONG_MAX, "9223372036854775807"}, {LLONG_MIN, "-9223372036854775808"}};
    for (const auto &c : cases) {
        char buf[SDS_LLSTR_SIZE];
        // The return value is the number of digits written without the terminator; LLONG_MIN
        // checks the case whose magnitude has no positive long long.
        EXPECT_EQ(sdsll2str(buf, c.v), int(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
        sds s = sdsfromlonglong(c.v);
        EXPECT_EQ(str(s), c.text);
        sdsfree(s);
    }
    char buf[SDS_LLSTR_SIZE];
    EXPECT_EQ(sdsull2str(buf, ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(sdsull2str(buf, 0), 1);
    EXPECT_STREQ(buf, "0");
}

// Each case starts tight (no free space), so sdsMakeRoomFor must reallocate and pick a type for
// the new capacity.
TEST_F(Sds, GrowthPolicyAndTypeChanges) {
    constexpr size_t MiB = 1024 * 1024;
    struct Case {
        size_t len;
        bool type0;  // start from a type 0 string (only for len < 32)
        size_t addlen;
        unsigned type;  // type after growth
        size_t minAlloc;
    } cases[] = {
        {10, true, 1, SDS_TYPE_8, 22},        // type 0 always changes type
        {10, false, 1, SDS_TYPE_8, 22},       // doubling of 11
        {0, false, 200, SDS_TYPE_16, 400},    // crosses 2^8 through the doubling
        {100, false, 27, SDS_TYPE_8, 254},
        {100, false, 28, SDS_TYPE_16, 256},
        {30000, false, 3000, SDS_TYPE_32, 66000},
        {MiB - 2, false, 1, SDS_TYPE_32, 2 * MiB - 2},
        {MiB - 1, false, 1, SDS_TYPE_32, 2 * MiB},  // from 1 MiB on, +1 MiB
        {0, false, 2 * MiB, SDS_TYPE_32, 3 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << "+" << c.addlen);
        sds s = makeTight(c.len, c.type0);
        // The growth bounds only hold if there was no spare room before the call.
        ASSERT_EQ(sdsavail(s), 0u);
        if (c.type0) {
            ASSERT_EQ(sdsType(s), unsigned(SDS_TYPE_5));
        }
        std::string before = str(s);
        s = sdsMakeRoomFor(s, c.addlen);
        EXPECT_EQ(sdsType(s), c.type);
        EXPECT_EQ(str(s), before);
        EXPECT_GE(sdsavail(s), c.addlen);
        EXPECT_GE(sdsalloc(s), c.minAlloc);
        /* No more than the allocator hands out for the capacity asked for
         * (its size classes may round a large request up by a quarter). */
        size_t hdr = static_cast<size_t>(s - static_cast<char *>(sdsAllocPtr(s))), usable;
        // Asks the allocator for header plus minimum capacity plus terminator and frees it at
        // once, only to learn the rounded usable size, leaving the leak counter balanced.
        zfree(zmalloc_usable(hdr + c.minAlloc + 1, &usable));
        // Capacity beyond that usable size would mean the policy grew past its own minimum plus
        // the allocator's rounding.
        EXPECT_LE(sdsalloc(s), usable - hdr - 1) << "grew more than the policy asks";
        checkInvariants(s);
        if (sdsalloc(s) < typeMax(sdsType(s))) {
            EXPECT_EQ(sdsAllocSize(s), zmalloc_size(sdsAllocPtr(s)));
        }
        sdsfree(s);
    }
}

TEST_F(Sds, MakeRoomForIsANoOpWithEnoughSpace) {
    sds s = sdsnewlen("abc", 3);  // type 0: no free space
    // A type 0 string has no free space, yet asking for 0 extra bytes must return the same
    // pointer.
    EXPECT_EQ(sdsMakeRoomFor(s, 0), s);
    s = sdsMakeRoomFor(s, 10);
    size_t alloc = sdsalloc(s);
    // Asking for exactly the current free space must neither move the string nor change its
    // capacity.
    EXPECT_EQ(sdsMakeRoomFor(s, sdsavail(s)), s);
    EXPECT_EQ(sdsalloc(s), alloc);
    sdsfree(s);
}

// Each case shrinks or grows a tight string to an exact capacity; regrow decides whether a smaller
// header type may be chosen.
TEST_F(Sds, ResizeTable) {
    struct Case {
        size_t len;
        bool type0;
        size_t size;
        int regrow;
        unsigned type;
    } cases[] = {
        {10, false, 0, 1, SDS_TYPE_8},      {10, true, 0, 1, SDS_TYPE_8},
        {300, false, 0, 1, SDS_TYPE_8},     {70000, false, 0, 1, SDS_TYPE_8},
        {70000, false, 1000, 0, SDS_TYPE_32},  // smaller type above 1: header kept
        {300, false, 100, 0, SDS_TYPE_8},      // down to type 1: moved
        {300, false, 10, 0, SDS_TYPE_5},       // down to type 0: moved
        {300, false, 10, 1, SDS_TYPE_8},
        {10, false, 1000, 0, SDS_TYPE_16},     // resize may also grow
        {40, false, 40, 0, SDS_TYPE_8},        // size == alloc: untouched
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << "->" << c.size << " regrow " << c.regrow);
        sds s = makeTight(c.len, c.type0);
        // A repeating alphabet makes any misplaced bytes after a header change visible.
        for (size_t i = 0; i < c.len; i++) s[i] = static_cast<char>('a' + i % 26);
        std::string before = str(s);
        sds r = sdsResize(s, c.size, c.regrow);
        // Only when nothing needs to change is the pointer required to stay the same.
        if (c.size == c.len && !c.type0) {
            EXPECT_EQ(r, s);
        }
        EXPECT_EQ(sdsType(r), c.type);
        // Resizing below the length truncates the content; growing keeps it whole.
        size_t keep = std::min(c.len, c.size);
        EXPECT_EQ(str(r), before.substr(0, keep));
        if (c.type != SDS_TYPE_5) {
            EXPECT_EQ(sdsalloc(r), c.size);
        }
        checkInvariants(r);
        sdsfree(r);
    }
}

TEST_F(Sds, RemoveFreeSpace) {
    sds s = sdsMakeRoomFor(sdsnew("hello"), 1000);
    // Argument 1 keeps type 8 (a capacity field) while dropping the 1000 spare bytes.
    s = sdsRemoveFreeSpace(s, 1);
    EXPECT_EQ(sdsType(s), unsigned(SDS_TYPE_8));
    EXPECT_EQ(sdsavail(s), 0u);
    EXPECT_EQ(str(s), "hello");
    EXPECT_EQ(sdsRemoveFreeSpace(s, 0), s);  // already tight: untouched
    s = sdsMakeRoomFor(s, 1000);
    // Argument 0 lets a 5-byte string move to type 5.
    s = sdsRemoveFreeSpace(s, 0);
    EXPECT_EQ(sdsType(s), unsigned(SDS_TYPE_5));
    EXPECT_EQ(str(s), "hello");
    // 7 bytes = a 1-byte header + 5 content bytes + terminator.
    EXPECT_EQ(sdsAllocSize(s), 7u);
    sdsfree(s);
}

TEST_F(Sds, IncrLenCommitsWrittenBytes) {
    sds s = sdsnew("ab");
    s = sdsMakeRoomFor(s, 10);
    // Bytes written into the spare room, including an embedded NUL, only become content once
    // sdsIncrLen commits them.
    memcpy(s + 2, "cd\0e", 4);
    sdsIncrLen(s, 4);
    EXPECT_EQ(str(s), std::string("abcd\0e", 6));
    EXPECT_EQ(s[6], '\0');
    // A negative increment shortens the string and must move the terminator to the new end.
    sdsIncrLen(s, -5);
    EXPECT_EQ(str(s), "a");
    EXPECT_EQ(s[1], '\0');
    sdsIncrLen(s, 0);
    EXPECT_EQ(str(s), "a");

    sds t = sdsnewlen("xyz", 3);  // type 0
    // Type 0 has no free space, but shrinking its length is still allowed.
    sdsIncrLen(t, -2);
    EXPECT_EQ(str(t), "x");
    sdsIncrLen(t, 0);
    EXPECT_EQ(sdsType(t), unsigned(SDS_TYPE_5));
    sdsfree(t);
    sdsfree(s);
}

TEST_F(Sds, GrowZero) {
    sds s = sdsnew("ab");
    // A target shorter than the current length leaves the string unchanged; only growth pads.
    s = sdsgrowzero(s, 1);
    EXPECT_EQ(str(s), "ab");
    s = sdsgrowzero(s, 300);
    EXPECT_EQ(sdslen(s), 300u);
    // New bytes are zeroed, and a terminator follows at index 300.
    EXPECT_EQ(str(s), "ab" + std::string(298, '\0'));
    EXPECT_EQ(s[300], '\0');
    sdsfree(s);
}

/* No accounting check here: the death-test machinery keeps allocations. */
TEST(SdsDeathTest, BrokenLengthArithmeticStopsTheProcess) {
    // The threadsafe style re-runs the test binary for each death statement; the second argument
    // of each EXPECT_DEATH is a regex matched against the assertion text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sds s = makeTight(10);
    // makeTight gives no free space, so even one extra byte must fail.
    EXPECT_DEATH(sdsIncrLen(s, 1), "sh->alloc-sh->len >= incr");
    EXPECT_DEATH(sdsIncrLen(s, -11), "sh->len >= \\(unsigned int\\)\\(-incr\\)");
    /* A magnitude beyond 32 bits must not wrap into a small one. */
    EXPECT_DEATH(sdsIncrLen(s, -((1ll << 32) + 1)), "incr < 0");
    sds t = sdsnewlen("abc", 3);
    EXPECT_DEATH(sdsIncrLen(t, 1), "sh->alloc-sh->len >= incr");  // type 0 has no free space
    EXPECT_DEATH(sdsIncrLen(t, -4), "sh->len >= ");
    // 10 + SIZE_MAX wraps around; the assignment runs only in the child process, so s in this
    // process is untouched.
    EXPECT_DEATH(s = sdsMakeRoomFor(s, SIZE_MAX), "newlen > len");
    // SIZE_MAX - 20 does not wrap the length, but adding header and terminator does.
    EXPECT_DEATH(s = sdsMakeRoomFor(s, SIZE_MAX - 20), "hdrlen \\+ newlen \\+ 1 > reqlen");
    // Same overflow on creation: length plus header plus 1 wraps past the length.
    EXPECT_DEATH(sdsnewlen(SDS_NOINIT, SIZE_MAX - 2), "initlen \\+ hdrlen \\+ 1 > initlen");
    sdsfree(t);
    sdsfree(s);
}

TEST_F(Sds, AppendAndCopyAreBinarySafe) {
    sds s = sdsempty();
    s = sdscatlen(s, "a\0b", 3);
    s = sdscat(s, "cd");
    sds t = sdsnewlen("\0\xff", 2);
    s = sdscatsds(s, t);
    EXPECT_EQ(str(s), std::string("a\0bcd\0\xff", 7));
    // A null source with zero length must be a no-op.
    s = sdscatlen(s, nullptr, 0);
    EXPECT_EQ(sdslen(s), 7u);

    s = sdscpy(s, "xy");
    EXPECT_EQ(str(s), "xy");
    // Copying 500 bytes into a short string forces growth and a header type change.
    s = sdscpylen(s, std::string(500, 'q').data(), 500);
    EXPECT_EQ(str(s), std::string(500, 'q'));
    checkInvariants(s);

    sds small = sdsnewlen("abc", 3);  // type 0 copy: shorter in place, longer grows
    small = sdscpy(small, "z");
    EXPECT_EQ(str(small), "z");
    small = sdscpy(small, "a longer text than before");
    EXPECT_EQ(str(small), "a longer text than before");
    checkInvariants(small);

    sdsclear(s);
    EXPECT_EQ(sdslen(s), 0u);
    EXPECT_EQ(s[0], '\0');
    // sdsclear keeps the capacity, so the earlier 500 bytes of room remain.
    EXPECT_GE(sdsavail(s), 500u);

    s = sdscpy(s, "abc");
    s[1] = '\0';
    // sdsupdatelen uses the first NUL, so a byte zeroed in the middle truncates the length to 1.
    sdsupdatelen(s);
    EXPECT_EQ(str(s), "a");
    sdsfree(s);
    sdsfree(t);
    sdsfree(small);
}

TEST_F(Sds, CatPrintf) {
    sds s = sdsnew("x=");
    s = sdscatprintf(s, "%d,%s,%.2f", 42, "yes", 1.5);
    EXPECT_EQ(str(s), "x=42,yes,1.50");
    sdsclear(s);
    std::string big(5000, 'z');  // output larger than the stack buffer
    s = sdscatprintf(s, "[%s]", big.c_str());
    EXPECT_EQ(str(s), "[" + big + "]");
    sdsclear(s);
    std::string fmt(700, 'f');  // format long enough for a heap scratch buffer
    s = sdscatprintf(s, "%s%s", fmt.c_str(), big.c_str());
    EXPECT_EQ(str(s), fmt + big);
    sdsfree(s);
}

TEST_F(Sds, CatFmt) {
    sds s = sdsnewlen("ab", 2);  // type 0 must grow
    sds arg = sdsnewlen("S\0S", 3);
    s = sdscatfmt(s, "|%s|%S|%i|%I|%u|%U|%%|", "txt", arg, INT_MIN, LLONG_MIN, UINT_MAX, ULLONG_MAX);
    EXPECT_EQ(str(s), "ab|txt|" + std::string("S\0S", 3) +
                          "|-2147483648|-9223372036854775808|4294967295|18446744073709551615|%|");
    checkInvariants(s);
    sdsclear(s);
    /* Unknown placeholders emit their letter and consume nothing. */
    s = sdscatfmt(s, "%d%s%", "x");
    EXPECT_EQ(str(s), "dx");
    sdsclear(s);
    std::string big(3000, 'b');
    s = sdscatfmt(s, "%s-%i", big.c_str(), 7);
    EXPECT_EQ(str(s), big + "-7");
    checkInvariants(s);
    sdsfree(s);
    sdsfree(arg);
}

TEST_F(Sds, CatRepr) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("\x00\x61\xff", 3), "\"\\x00a\\xff\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\a\b", "\"\\n\\r\\t\\a\\b\""},
        {" ~\x7f\x1f", "\" ~\\x7f\\x1f\""},
    };
    for (const auto &c : cases) {
        sds s = sdsnew("pre:");
        s = sdscatrepr(s, c.in.data(), c.in.size());
        EXPECT_EQ(str(s), "pre:" + c.out);
        sdsfree(s);
    }
}

/* The escaping goes through a fixed chunk: every length around the chunk
 * size, with escapes of each width (1, 2 and 4 bytes) and mixes of them, so
 * that the chunk fills up to its last byte, and the closing quote lands just
 * past it, in every alignment. */
TEST_F(Sds, CatReprAcrossChunkBoundaries) {
    // Three escape widths: a printable byte kept (1 byte), a named escape (2 bytes) and a hex
    // escape (4 bytes).
    struct Width {
        char byte;
        std::string escaped;
    } widths[] = {{'a', "a"}, {'\n', "\\n"}, {'\xf6', "\\xf6"}};
    // 601 lengths times 7 mixes make 4207 inputs, so every fill level of the chunk is reached by
    // each width.
    for (size_t len = 0; len <= 600; len++) {
        // For mix 3 to 6, the first mix-2 bytes are plain; after that, even indices take the
        // 4-byte escape and odd ones the 2-byte escape.
        for (size_t mix = 0; mix < 7; mix++) {
            std::string in, out = "\"";
            for (size_t j = 0; j < len; j++) {
                /* mix 0-2: one width throughout; 3-6: a prefix of printable
                 * bytes shifts where the wide escapes start. */
                const Width &w = mix < 3 ? widths[mix] : (j < mix - 2 ? widths[0] : widths[2 - j % 2]);
                in += w.byte;
                // The expected output is built from the same widths, independently of the code
                // under test.
                out += w.escaped;
            }
            sds s = sdscatrepr(sdsempty(), in.data(), in.size());
            ASSERT_EQ(str(s), out + "\"") << "len " << len << " mix " << mix;
            sdsfree(s);
        }
    }
}

TEST_F(Sds, SplitLen) {
    struct Case {
        std::string in, sep;
        std::vector<std::string> out;
    } cases[] = {
        {"a,b,,c,", ",", {"a", "b", "", "c", ""}},
        {"abc", ",", {"abc"}},
        {"a", "--", {"a"}},  // shorter than the separator
        {"--a----b--", "--", {"", "a", "", "b", ""}},
        {std::string("x\0y\0z", 5), std::string("\0", 1), {"x", "y", "z"}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", " ", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int count = -1;
        sds *t = sdssplitlen(c.in.data(), c.in.size(), c.sep.data(), c.sep.size(), &count);
        ASSERT_NE(t, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; i++) got.push_back(str(t[i]));
        EXPECT_EQ(got, c.out);
        sdsfreesplitres(t, count);
    }
    int count = -1;
    // Empty input gives a non-null array with zero tokens, which must still be freed.
    sds *t = sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(t, count);
    // A zero-length separator is rejected with nullptr and a count of 0.
    EXPECT_EQ(sdssplitlen("a,b", 3, ",", 0, &count), nullptr);
    EXPECT_EQ(count, 0);
    // A negative input length is rejected too.
    EXPECT_EQ(sdssplitlen("a,b", -1, ",", 1, &count), nullptr);
    // Freeing a null result with count 0 must be accepted.
    sdsfreesplitres(nullptr, 0);
}

TEST_F(Sds, SplitArgs) {
    struct Case {
        const char *line;
        bool ok;
        std::vector<std::string> args;
    } cases[] = {
        {"set \"a b\" 'c d'", true, {"set", "a b", "c d"}},
        {"  ", true, {}},
        {"", true, {}},
        {"\t a \r\n b \n", true, {"a", "b"}},
        {"\"\\x41\\x4a\\x4A\\n\\r\\t\\b\\a\\\\\\\"\"", true, {"AJJ\n\r\t\b\a\\\""}},
        {"\"\\xZZ\\q\"", true, {"xZZq"}},       // not an escape: the byte itself
        {"'a\\'b\\n'", true, {"a'b\\n"}},        // single quotes keep backslashes
        {"foo\"bar baz\"", true, {"foobar baz"}},  // quote inside a word
        {"a'b c'", true, {"ab c"}},
        {"\"\"", true, {""}},
        {"''", true, {""}},
        {"x\vy", true, {"x\vy"}},  // vertical tab only separates before a word
        {"\"ab\"c", false, {}},
        {"'ab'c", false, {}},
        {"\"unterminated", false, {}},
        {"'unterminated", false, {}},
        {"ok \"trailing\\", false, {}},
        {"\"a\"\t\"b\"", true, {"a", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int argc = -1;
        sds *argv = sdssplitargs(c.line, &argc);
        if (!c.ok) {
            EXPECT_EQ(argv, nullptr);
            // On failure, argc is reset to 0 as well as argv being null.
            EXPECT_EQ(argc, 0);
            continue;
        }
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++) got.push_back(str(argv[i]));
        EXPECT_EQ(got, c.args);
        sdsfreesplitres(argv, argc);
    }
    int argc;
    // \x00 produces a real NUL byte inside the argument.
    sds *argv = sdssplitargs("\"\\x00\" z", &argc);
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(str(argv[0]), std::string("\0", 1));
    sdsfreesplitres(argv, argc);
}

TEST_F(Sds, Join) {
    const char *words[] = {"a", "bb", "c"};
    sds j = sdsjoin(const_cast<char **>(words), 3, ", ");
    EXPECT_EQ(str(j), "a, bb, c");
    sdsfree(j);
    // Zero items give an empty string, not nullptr.
    j = sdsjoin(nullptr, 0, ",");
    EXPECT_EQ(str(j), "");
    sdsfree(j);
    sds parts[] = {sdsnew("x"), sdsnewlen("\0", 1)};
    // The separator is passed with its length, so its NUL byte is joined too.
    j = sdsjoinsds(parts, 2, "\0|", 2);
    EXPECT_EQ(str(j), std::string("x\0|\0", 4));
    sdsfree(j);
    sdsfree(parts[0]);
    sdsfree(parts[1]);
}

TEST_F(Sds, Trim) {
    struct Case {
        std::string in;
        const char *cset;
        std::string out;
    } cases[] = {
        {"xxciaoyyy", "xy", "ciao"}, {"AA...AA.a.aa.aHelloWorld     :::", "Aa. :", "HelloWorld"},
        {"ciao", "xy", "ciao"},      {"xyxy", "xy", ""},
        {"", "x", ""},               {"x", "x", ""},
        {" a b ", " ", "a b"},       {std::string("\0a\0", 3), " ", std::string("\0a\0", 3)},
    };
    for (const auto &c : cases) {
        sds s = sdsnewlen(c.in.data(), c.in.size());
        s = sdstrim(s, c.cset);
        EXPECT_EQ(str(s), c.out) << c.in;
        checkInvariants(s);
        sdsfree(s);
    }
}

TEST_F(Sds, RangeAndSubstr) {
    struct RangeCase {
        std::string in;
        ssize_t start, end;
        std::string out;
    } ranges[] = {
        {"hello", 1, -1, "ello"},  {"hello", -100, -1, ""}, {"hello", 3, 1, ""},
        {"hello", 0, 0, "h"},      {"hello", 0, 100, "hello"}, {"hello", 5, 10, ""},
        {"hello", -2, -1, "lo"},   {"hello", 1, 1, "e"},       {"hello", 0, -6, ""},
        {"hello", 2, -100, ""},    {"", 0, -1, ""},             {"hello", 100, 200, ""},
    };
    for (const auto &c : ranges) {
        sds s = sdsnew(c.in.c_str());
        sdsrange(s, c.start, c.end);
        EXPECT_EQ(str(s), c.out) << c.in << " " << c.start << " " << c.end;
        checkInvariants(s);
        sdsfree(s);
    }
    struct SubCase {
        size_t start, len;
        std::string out;
    } subs[] = {{0, 5, "hello"}, {1, 3, "ell"}, {3, 100, "lo"}, {5, 1, ""}, {10, 1, ""}, {0, 0, ""}};
    for (const auto &c : subs) {
        sds s = sdsnew("hello");
        sdssubstr(s, c.start, c.len);
        EXPECT_EQ(str(s), c.out) << c.start << " " << c.len;
        sdsfree(s);
    }
}

TEST_F(Sds, CompareAndCase) {
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"foo", "foa", 1},    {"bar", "bar", 0}, {"aar", "bar", -1}, {"ab", "abc", -1},
        {"abc", "ab", 1},     {"", "", 0},       {std::string("a\0b", 3), std::string("a\0c", 3), -1},
        {"\xff", "\x01", 1},  // bytes compare unsigned
    };
    for (const auto &c : cases) {
        sds a = sdsnewlen(c.a.data(), c.a.size()), b = sdsnewlen(c.b.data(), c.b.size());
        int r = sdscmp(a, b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        sdsfree(a);
        sdsfree(b);
    }
    sds s = sdsnewlen("MiXeD\0\xc9z", 8);
    sdstolower(s);
    // Case mapping touches only ASCII letters; the NUL byte and \xc9 stay as they are.
    EXPECT_EQ(str(s), std::string("mixed\0\xc9z", 8));
    sdstoupper(s);
    EXPECT_EQ(str(s), std::string("MIXED\0\xc9Z", 8));
    // Trace: X in MIXED matches the first X in the from-set and becomes 1; the final Z becomes 2;
    // the second X entry is never reached.
    s = sdsmapchars(s, "XZX", "12Q", 3);  // first match wins
    EXPECT_EQ(str(s), std::string("MI1ED\0\xc9" "2", 8));
    sdsfree(s);
}

// Counts each lookup through arg and returns a new sds for known names; nullptr for any other name
// makes sdstemplate fail.
sds templateCallback(const sds name, void *arg) {
    ++*static_cast<int *>(arg);
    if (!strcmp(name, "name")) return sdsnew("world");
    if (!strcmp(name, "empty")) return sdsempty();
    if (!strcmp(name, "bin")) return sdsnewlen("a\0b", 3);
    return nullptr;
}

TEST_F(Sds, Template) {
    struct Case {
        const char *tmpl;
        bool ok;
        std::string out;
    } cases[] = {
        {"hello {name}!", true, "hello world!"},
        {"{name}{empty}{name}", true, "worldworld"},
        {"{{name}", true, "{name}"},
        {"a}b", true, "a}b"},
        {"{{", true, "{"},
        {"", true, ""},
        {"x{bin}", true, std::string("xa\0b", 4)},
        {"trailing {", false, ""},
        {"open {name", false, ""},
        {"{unknown}", false, ""},
        {"{name} then {unknown}", false, ""},
    };
    for (const auto &c : cases) {
        int calls = 0;
        sds s = sdstemplate(c.tmpl, templateCallback, &calls);
        if (!c.ok) {
            EXPECT_EQ(s, nullptr) << c.tmpl;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.tmpl;
        EXPECT_EQ(str(s), c.out) << c.tmpl;
        sdsfree(s);
    }
}

TEST_F(Sds, AllocatorHelpers) {
    // Raw blocks from these helpers also pass through the zmalloc counter, so each must be freed.
    void *p = sds_malloc(10);
    p = sds_realloc(p, 1000);
    memset(p, 1, 1000);
    sds_free(p);
    sds s = sdsnew("abc");
    // A type 5 string has a 1-byte header, so its block starts one byte before the content.
    EXPECT_EQ(sdsAllocPtr(s), static_cast<void *>(s - 1));
    sdsfree(s);
    s = sdsempty();
    // An empty string from sdsempty is type 8, with a 3-byte header in front of the content.
    EXPECT_EQ(sdsAllocPtr(s), static_cast<void *>(s - 3));
    sdsfree(s);
}

/* Random operations against std::string, checking the layout after each. */
TEST_F(Sds, RandomOperationsMatchAnOracle) {
    // A fixed seed makes every failure reproducible from the round and step printed below.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; round++) {
        std::string o;
        // Both starting kinds are covered: an empty type 8 string and a short type 5 one.
        sds s = rng() % 2 ? sdsempty() : sdsnewlen("seed", 4);
        if (sdslen(s)) o = "seed";
        for (int step = 0; step < 300; step++) {
            switch (rng() % 9) {
            case 0: {
                // Pieces are usually shorter than 20 bytes, but 1 time in 8 they are up to 2999
                // bytes, to force type changes.
                std::string piece(rng() % (rng() % 8 ? 20 : 3000), '\0');
                for (auto &ch : piece) ch = static_cast<char>(rng());
                s = sdscatlen(s, piece.data(), piece.size());
                o += piece;
                break;
            }
            case 1: {
                // start falls in [-20, 19] and end in [-20, 379], so negative, reversed and
                // out-of-range bounds all occur.
                ssize_t a = static_cast<ssize_t>(rng() % 40) - 20, b = static_cast<ssize_t>(rng() % 400) - 20;
                sdsrange(s, a, b);
                ssize_t len = o.size();
                // The oracle repeats sdsrange: negatives count from the end, end is clipped to
                // len-1, and a start past end or len empties it; for example len 10, start -3
                // gives 7, end 5 gives an empty string.
                if (len) {
                    if (a < 0) a += len;
                    if (b < 0) b += len;
                    if (a < 0 || a > b || a >= len) o.clear();
                    else o = o.substr(a, std::min<ssize_t>(b, len - 1) - a + 1);
                }
                break;
            }
            case 2: {
                size_t n = rng() % 50;
                s = sdsMakeRoomFor(s, n);
                size_t w = n ? rng() % (n + 1) : 0;
                // Bytes are written into the spare room first, as a caller filling a buffer would.
                for (size_t i = 0; i < w; i++) s[sdslen(s) + i] = static_cast<char>('A' + i % 26);
                // The oracle reads the written bytes back from the buffer before sdsIncrLen
                // commits them.
                o.append(s + sdslen(s), w);
                sdsIncrLen(s, static_cast<ssize_t>(w));
                break;
            }
            // Alternates between keeping a capacity field and allowing type 5.
            case 3: s = sdsRemoveFreeSpace(s, rng() % 2); break;
            case 4: {
                size_t size = rng() % 600;
                // Resize keeps content up to the new size, so the oracle only truncates.
                s = sdsResize(s, size, rng() % 2);
                if (size < o.size()) o.resize(size);
                break;
            }
            case 5: {
                s = sdstrim(s, "AB");
                size_t b = o.find_first_not_of("AB");
                // Only the leading and trailing runs of A and B are removed; if the string
                // consists only of them, it becomes empty.
                o = b == std::string::npos ? "" : o.substr(b, o.find_last_not_of("AB") - b + 1);
                break;
            }
            case 6: {
                size_t n = rng() % 500;
                s = sdsgrowzero(s, n);
                // sdsgrowzero never shrinks, so the oracle pads only when n is larger.
                if (n > o.size()) o.resize(n, '\0');
                break;
            }
            case 7:
                // Clearing only 1 time in 10 lets strings grow long enough to reach larger types.
                if (rng() % 10 == 0) {
                    sdsclear(s);
                    o.clear();
                }
                break;
            case 8: {
                int v = static_cast<int>(rng() % 2000) - 1000;
                s = sdscatfmt(s, "%i:%s", v, "fmt");
                o += std::to_string(v) + ":fmt";
                break;
            }
            }
            // ASSERT stops the round at the first mismatch, so later steps do not pile up errors.
            ASSERT_EQ(str(s), o) << "round " << round << " step " << step;
            checkInvariants(s);
        }
        sdsfree(s);
    }
}

}  // namespace
