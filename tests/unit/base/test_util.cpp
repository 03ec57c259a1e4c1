/*
 * Unit tests for the base utility routines: strict and lenient integer parsing, number formatting
 * under tight buffers, glob matching, byte scanning and mapping, random bytes, the time-zone
 * offset and path helpers. Table tests pin exact edge behaviour. Randomized tests compare against
 * independent references (strtoll, snprintf, fnmatch) using fixed seeds, so any failure
 * reproduces. Tests that change process state restore it: TZ is put back by hand and the working
 * directory by CwdGuard.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <random>
#include <string>
#include <unistd.h>

#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"

namespace {

/* ---------------------------------------------------------------- integers */

struct LLCase {
    // One input for string2ll: ok is the expected return, and value is compared only when ok is 1.
    std::string text;
    int ok;
    long long value;
};

// The table fixes the strict grammar: canonical decimal only, a leading minus as the sole allowed
// sign, no leading zeros, no "-0", no whitespace, and results within long long. Length is passed
// explicitly, so an embedded NUL is just a bad character.
TEST(Util, String2llTable) {
    const LLCase cases[] = {
        {"0", 1, 0},
        {"1", 1, 1},
        {"-1", 1, -1},
        {"1234567890", 1, 1234567890},
        {"9223372036854775807", 1, LLONG_MAX},
        {"-9223372036854775808", 1, LLONG_MIN},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775809", 0, 0},
        {"18446744073709551615", 0, 0},
        {"18446744073709551616", 0, 0},  // wraps a 64-bit accumulator to 0
        {"99999999999999999999", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"-0", 0, 0},
        {"00", 0, 0},
        {"007", 0, 0},
        {"-01", 0, 0},
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
        {"1a", 0, 0},
        {"1.0", 0, 0},
        {"0x10", 0, 0},
        {"--1", 0, 0},
        {std::string("1\0002", 3), 0, 0},
        {"000000000000000000001", 0, 0},
    };
    for (const auto &c : cases) {
        // Preset to 12345 so a successful parse must actually overwrite it.
        long long v = 12345;
        EXPECT_EQ(string2ll(c.text.data(), c.text.size(), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
        // A null output pointer still validates the text and returns the same verdict.
        EXPECT_EQ(string2ll(c.text.data(), c.text.size(), nullptr), c.ok) << c.text;
    }
    long long v;
    // With len 1 only "1" is parsed, so the trailing '2' never counts.
    EXPECT_EQ(string2ll("12", 1, &v), 1);  // only len bytes are read
    EXPECT_EQ(v, 1);
}

// The expected limits are the 64-bit ones, so these cases hold only where long is 64 bits wide.
TEST(Util, String2lFollowsTheSameRule) {
    long v;
    EXPECT_EQ(string2l("9223372036854775807", 19, &v), 1);
    EXPECT_EQ(v, LONG_MAX);
    EXPECT_EQ(string2l("-9223372036854775808", 20, &v), 1);
    EXPECT_EQ(v, LONG_MIN);
    EXPECT_EQ(string2l("-0", 2, &v), 0);
    EXPECT_EQ(string2l("007", 3, &v), 0);
    EXPECT_EQ(string2l("9223372036854775808", 19, &v), 0);
}

/* Oracle for the strict rule: canonical decimal text, then strtoll in range. */
int oracleString2ll(const std::string &s, long long *v) {
    // Accepts exactly "0", or an optional minus followed by a nonzero digit and then only digits.
    // strtoll then settles the range; e.g. "9223372036854775808" sets ERANGE and yields 0.
    size_t i = 0;
    // The comma expression stores 0 and returns 1.
    if (s == "0") return *v = 0, 1;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return 0;
    for (size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9') return 0;
    // Cleared first because strtoll sets errno only on error and never resets it.
    errno = 0;
    *v = strtoll(s.c_str(), nullptr, 10);
    return errno == 0;
}

TEST(Util, String2llAgainstOracleAndRoundTrip) {
    // A fixed seed makes any failing string reproducible.
    std::mt19937_64 rng(42);
    // Including '+', space and '-' makes random strings hit the rejection paths often.
    const char alphabet[] = "-0123456789+ ";
    for (int iter = 0; iter < 200000; iter++) {
        std::string s;
        size_t len = rng() % 22;
        // Subtracting one keeps the array's terminating NUL out of the picks.
        for (size_t j = 0; j < len; j++) s += alphabet[rng() % (sizeof(alphabet) - 1)];
        long long got = 0, want = 0;
        int ok = string2ll(s.data(), s.size(), &got);
        ASSERT_EQ(ok, oracleString2ll(s, &want)) << '"' << s << '"';
        if (ok) { ASSERT_EQ(got, want) << s; }
    }
    /* Long digit runs probe the range limits. */
    for (int iter = 0; iter < 200000; iter++) {
        std::string s = rng() % 2 ? "-" : "";
        // Gives 15 to 21 characters, straddling the 19-digit length where overflow begins.
        size_t len = 15 + rng() % 7;
        // The first digit may be 0, so leading-zero rejection is exercised here too.
        s += static_cast<char>('0' + rng() % 10);
        // About one digit in four is forced to 8 or 9, pushing values toward and past the
        // 9223372036854775807 limit.
        for (size_t j = 1; j < len; j++) s += static_cast<char>(rng() % 4 ? '0' + rng() % 10 : "89"[rng() % 2]);
        long long got = 0, want = 0;
        int ok = string2ll(s.data(), s.size(), &got);
        ASSERT_EQ(ok, oracleString2ll(s, &want)) << '"' << s << '"';
        if (ok) { ASSERT_EQ(got, want) << s; }
    }
    for (int iter = 0; iter < 100000; iter++) {
        // Shifting a random 64-bit value right by 0 to 63 bits spreads magnitudes from one digit
        // up to 19, and the signed shift keeps the sign.
        long long value = static_cast<long long>(rng()) >> (rng() % 64);
        char buf[LONG_STR_SIZE], ref[32];
        int len = ll2string(buf, sizeof(buf), value);
        // snprintf with %lld is the reference for both length and text; sdigits10 must agree with
        // that length, and string2ll must parse the output back to the same value.
        ASSERT_EQ(len, snprintf(ref, sizeof(ref), "%lld", value));
        ASSERT_STREQ(buf, ref);
        ASSERT_EQ(static_cast<uint32_t>(len), sdigits10(value));
        long long back;
        ASSERT_EQ(string2ll(buf, len, &back), 1);
        ASSERT_EQ(back, value);
    }
}

// string2ull takes a NUL-terminated string through a lenient path. Leading zeros, a plus sign and
// leading whitespace pass, but any minus sign, trailing characters, or a value above ULLONG_MAX is
// rejected.
TEST(Util, String2ullTable) {
    struct {
        const char *text;
        int ok;
        unsigned long long value;
    } cases[] = {
        {"0", 1, 0},
        {"42", 1, 42},
        {"9223372036854775807", 1, 9223372036854775807ULL},
        {"9223372036854775808", 1, 9223372036854775808ULL},
        {"18446744073709551615", 1, ULLONG_MAX},
        {"18446744073709551616", 0, 0},
        {"007", 1, 7},  // the library path allows what the strict one does not
        {"+5", 1, 5},
        {" 5", 1, 5},
        {"-1", 0, 0},
        {"-0", 0, 0},
        {"-18446744073709551615", 0, 0},  // would wrap to 1
        {" -3", 0, 0},
        {"", 0, 0},
        {" ", 0, 0},
        {"5 ", 0, 0},
        {"abc", 0, 0},
        {"1.5", 0, 0},
    };
    for (const auto &c : cases) {
        // Preset to 777 so success must overwrite it.
        unsigned long long v = 777;
        EXPECT_EQ(string2ull(c.text, &v), c.ok) << '"' << c.text << '"';
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

// Each case gives a buffer size and either the expected length or 0, in which case nothing may be
// written because the text plus its NUL does not fit. For example, "100" needs 4 bytes, so size 3
// fails and size 4 returns 3.
TEST(Util, Ll2stringBufferBounds) {
    struct {
        long long value;
        size_t size;
        int len;
        const char *text;
    } cases[] = {
        {100, 3, 0, nullptr},
        {100, 4, 3, "100"},
        {-100, 4, 0, nullptr},
        {-100, 5, 4, "-100"},
        {0, 0, 0, nullptr},
        {0, 1, 0, nullptr},
        {0, 2, 1, "0"},
        {-1, 2, 0, nullptr},
        {-1, 3, 2, "-1"},
        {LLONG_MAX, 20, 19, "9223372036854775807"},
        {LLONG_MIN, 20, 0, nullptr},
        {LLONG_MIN, 21, 20, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        char buf[32];
        // Filling with 'x' lets the failure branch show that the first byte was left untouched.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(ll2string(buf, c.size, c.value), c.len) << c.value << " in " << c.size;
        if (c.text)
            EXPECT_STREQ(buf, c.text);
        else
            EXPECT_EQ(buf[0], 'x') << "wrote into a buffer that was too small";
    }
    char buf[21];
    EXPECT_EQ(ull2string(buf, sizeof(buf), ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    // ULLONG_MAX has 20 digits, so a 20-byte buffer leaves no room for the NUL.
    EXPECT_EQ(ull2string(buf, 20, ULLONG_MAX), 0);
    EXPECT_EQ(ull2string(buf, 2, 7), 1);
    EXPECT_STREQ(buf, "7");
}

// p runs 10, 100, up to 10^19. At each step p - 1 has k digits, p has k + 1, and the negative of p
// - 1 needs one more for its sign.
TEST(Util, Digits10AtEveryPowerOfTen) {
    uint64_t p = 10;
    for (uint32_t k = 1; k <= 19; k++, p *= 10) {
        EXPECT_EQ(digits10(p - 1), k) << p - 1;
        EXPECT_EQ(digits10(p), k + 1) << p;
        // At k = 19, p - 1 is 10^19 - 1, above INT64_MAX, so the signed check stops at 18.
        if (k < 19) { EXPECT_EQ(sdigits10(-static_cast<int64_t>(p - 1)), k + 1); }
    }
    EXPECT_EQ(digits10(0), 1u);
    EXPECT_EQ(digits10(UINT64_MAX), 20u);
    EXPECT_EQ(sdigits10(0), 1u);
    EXPECT_EQ(sdigits10(-1), 2u);
    EXPECT_EQ(sdigits10(INT64_MAX), 19u);
    // INT64_MIN has 19 digits plus the sign.
    EXPECT_EQ(sdigits10(INT64_MIN), 20u);
}

// memtoll reads an integer with an optional, case-insensitive unit: k, m and g are powers of 1000,
// kb, mb and gb are powers of 1024, and b means 1. Unknown units, spaces, fractions, missing
// digits, and products beyond long long give 0 with err set to 1.
TEST(Util, MemtollTable) {
    struct {
        std::string text;
        int err;
        long long value;
    } cases[] = {
        {"0", 0, 0},
        {"5", 0, 5},
        {"5b", 0, 5},
        {"1k", 0, 1000},
        {"1kb", 0, 1024},
        {"1m", 0, 1000000},
        {"1mb", 0, 1048576},
        {"1g", 0, 1000000000},
        {"1gb", 0, 1073741824},
        {"1GB", 0, 1073741824},
        {"1Gb", 0, 1073741824},
        {"2KB", 0, 2048},
        {"-1k", 0, -1000},
        {"007mb", 0, 7 * 1048576},
        {"9223372036854775807", 0, LLONG_MAX},
        {"1tb", 1, 0},
        {"1kib", 1, 0},
        {"1 kb", 1, 0},
        {" 1", 1, 0},
        {"1.5gb", 1, 0},
        {"", 1, 0},
        {"-", 1, 0},
        {"-k", 1, 0},
        {"gb", 1, 0},
        {"9223372036854775808", 1, 0},
        {"9000000000gb", 1, 0},
        {std::string(127, '1').replace(0, 126, 126, '0'), 0, 1},
        {std::string(128, '1').replace(0, 127, 127, '0'), 1, 0},
    };
    // The last two rows are 126 and 127 zeros followed by a 1. The first parses to 1 and the
    // second is rejected, so 128 characters fail whatever their value.
    for (const auto &c : cases) {
        // err starts at -1 so every case must set it explicitly.
        int err = -1;
        EXPECT_EQ(memtoll(c.text.c_str(), &err), c.value) << '"' << c.text << '"';
        EXPECT_EQ(err, c.err) << '"' << c.text << '"';
    }
    // A null err pointer is allowed, and failure still returns 0.
    EXPECT_EQ(memtoll("3mb", nullptr), 3 * 1048576);
    EXPECT_EQ(memtoll("bad", nullptr), 0);
}

/* ---------------------------------------------------------- floating point */

TEST(Util, String2ldTable) {
    // string2ld accepts strtold syntax, including hex floats and infinities, but only when all len
    // bytes are consumed with no surrounding whitespace. NaN, overflow and underflow to zero are
    // rejected. The last two rows place the length limit at 5119 bytes.
    struct {
        std::string text;
        int ok;
        long double value;
    } cases[] = {
        {"1.5", 1, 1.5L},
        {"-2", 1, -2.0L},
        {"-0", 1, -0.0L},
        {"1e10", 1, 1e10L},
        {"0x1p3", 1, 8.0L},
        {"inf", 1, INFINITY},
        {"-inf", 1, -INFINITY},
        {"", 0, 0},
        {" 1", 0, 0},
        {"\t1", 0, 0},
        {"1 ", 0, 0},
        {"1x", 0, 0},
        {"nan", 0, 0},
        {"-nan", 0, 0},
        {"1e5000", 0, 0},   // overflows even the extended type
        {"1e-5000", 0, 0},  // underflows to zero
        {std::string("1\0", 2), 0, 0},
        {"0." + std::string(5117, '0'), 1, 0.0L},  // 5119 bytes: the longest accepted
        {"0." + std::string(5118, '0'), 0, 0},
    };
    for (const auto &c : cases) {
        // 99 is a sentinel that a successful parse must replace.
        long double v = 99;
        EXPECT_EQ(string2ld(c.text.data(), c.text.size(), &v), c.ok) << c.text.substr(0, 20);
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
    long double v;
    // With len 3 only "3.1" is parsed, giving exactly the value of the literal 3.1L.
    EXPECT_EQ(string2ld("3.14xyz", 3, &v), 1);  // only len bytes count
    EXPECT_EQ(v, 3.1L);
}

// string2d rejects out-of-range results, yet the subnormal 4.9e-324 survives because it is not
// zero. "1,5" fails because the comma is left unconsumed.
TEST(Util, String2dTable) {
    struct {
        std::string text;
        int ok;
        double value;
    } cases[] = {
        {"0.1", 1, 0.1},
        {"-3", 1, -3},
        {"1e308", 1, 1e308},
        {"4.9e-324", 1, 4.9e-324},  // subnormal, not zero: accepted
        {"-inf", 1, -INFINITY},
        {"1e400", 0, 0},
        {"-1e400", 0, 0},
        {"1e-400", 0, 0},
        {"nan", 0, 0},
        {"", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
        {"1,5", 0, 0},
    };
    for (const auto &c : cases) {
        double v = 99;
        EXPECT_EQ(string2d(c.text.data(), c.text.size(), &v), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
    double v;
    // len 5 covers "2.5e3", giving 2500.
    EXPECT_EQ(string2d("2.5e3junk", 5, &v), 1);
    EXPECT_EQ(v, 2500.0);
}

// Non-integral values are printed with 17 significant digits, so 0.1 shows its binary rounding.
// The rows around 2^52 show integers in plain digits there, and 1e17 comes out in exponent form.
TEST(Util, D2stringTable) {
    struct {
        double value;
        const char *text;
    } cases[] = {
        {3.0, "3"},
        {-3.0, "-3"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.5, "1.5"},
        {0.1, "0.10000000000000001"},
        {1e300, "1.0000000000000001e+300"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {4503599627370495.0, "4503599627370495"},
        {-4503599627370494.0, "-4503599627370494"},
        {4503599627370496.0, "4503599627370496"},  // 2^52: printed by %.17g, same digits
        {1e17, "1e+17"},
    };
    for (const auto &c : cases) {
        char buf[MAX_D2STRING_CHARS];
        int len = d2string(buf, sizeof(buf), c.value);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    }
    // Three bytes hold two characters plus NUL: "42" fits, while "100" and "0.5" need three
    // characters and return 0.
    char small[3];
    EXPECT_EQ(d2string(small, sizeof(small), 100.0), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 0.5), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 42.0), 2);
}

// LD_STR_AUTO prints 17 significant digits and uses exponent form for large values. LD_STR_HUMAN
// prints fixed-point with trailing zeros and the sign of zero dropped. LD_STR_HEX matches "%La".
// Infinities appear as "inf" or "-inf" in each of the three modes shown.
TEST(Util, Ld2stringModes) {
    struct {
        long double value;
        ld2string_mode mode;
        const char *text;
    } cases[] = {
        {1.5L, LD_STR_AUTO, "1.5"},
        {2.0L, LD_STR_AUTO, "2"},
        {1e20L, LD_STR_AUTO, "1e+20"},
        {1.0L / 3, LD_STR_AUTO, "0.33333333333333333"},
        {1.5L, LD_STR_HUMAN, "1.5"},
        {2.0L, LD_STR_HUMAN, "2"},
        {10.0L, LD_STR_HUMAN, "10"},
        {100.0L, LD_STR_HUMAN, "100"},
        {-1.25L, LD_STR_HUMAN, "-1.25"},
        {0.1L, LD_STR_HUMAN, "0.1"},
        {-0.0L, LD_STR_HUMAN, "0"},
        {0.0L, LD_STR_HUMAN, "0"},
        {1e20L, LD_STR_HUMAN, "100000000000000000000"},
        {INFINITY, LD_STR_HUMAN, "inf"},
        {-INFINITY, LD_STR_AUTO, "-inf"},
        {-INFINITY, LD_STR_HEX, "-inf"},
    };
    for (const auto &c : cases) {
        char buf[MAX_LONG_DOUBLE_CHARS];
        int len = ld2string(buf, sizeof(buf), c.value, c.mode);
        EXPECT_STREQ(buf, c.text) << "mode " << c.mode;
        EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    }
    // The hex form must round-trip through string2ld to the same value.
    char buf[64], ref[64];
    int len = ld2string(buf, sizeof(buf), 3.0L, LD_STR_HEX);
    snprintf(ref, sizeof(ref), "%La", 3.0L);
    EXPECT_STREQ(buf, ref);
    EXPECT_EQ(len, static_cast<int>(strlen(ref)));
    long double back;
    ASSERT_EQ(string2ld(buf, len, &back), 1);
    EXPECT_EQ(back, 3.0L);

    // A mode outside the enum returns 0.
    EXPECT_EQ(ld2string(buf, sizeof(buf), 1.5L, static_cast<ld2string_mode>(42)), 0);
    EXPECT_EQ(ld2string(buf, 3, 1.5L, LD_STR_AUTO), 0);
    EXPECT_EQ(ld2string(buf, 4, 1.5L, LD_STR_AUTO), 3);
    // The intermediate text is too long for the buffer, so even the short final "1.5" fails.
    EXPECT_EQ(ld2string(buf, 4, 1.5L, LD_STR_HUMAN), 0);  // "%.17Lf" needs 20 bytes first
    // "-inf" needs 5 bytes including the NUL, hence 4 fails and 5 succeeds.
    EXPECT_EQ(ld2string(buf, 4, -INFINITY, LD_STR_AUTO), 0);
    EXPECT_EQ(ld2string(buf, 5, -INFINITY, LD_STR_AUTO), 4);
}

/* ------------------------------------------------------------ glob matching */

struct GlobCase {
    // nocase selects ASCII case folding, and match is the expected return of stringmatchlen.
    std::string pattern, string;
    int nocase, match;
};

// The table fixes the grammar. '?' takes exactly one byte and '*' any run, including an empty one.
// Brackets take ranges written in either order, with '^' for negation. A backslash escapes the
// next byte. An unterminated class runs to the end of the pattern. nocase folds ASCII letters,
// even inside classes and escapes.
TEST(Util, GlobTable) {
    const GlobCase cases[] = {
        {"h?llo", "hello", 0, 1},
        {"h?llo", "hallo", 0, 1},
        {"h?llo", "hllo", 0, 0},
        {"h[^e]llo", "hallo", 0, 1},
        {"h[^e]llo", "hello", 0, 0},
        {"h[a-b]llo", "hallo", 0, 1},
        {"h[a-b]llo", "hbllo", 0, 1},
        {"h[a-b]llo", "hcllo", 0, 0},
        {"h[b-a]llo", "hallo", 0, 1},  // ends in either order
        {"h[abc]llo", "hbllo", 0, 1},
        {"*", "", 0, 1},
        {"**", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"a", "", 0, 0},
        {"?", "", 0, 0},
        {"*?", "", 0, 0},
        {"*?*", "a", 0, 1},
        {"a*", "a", 0, 1},
        {"*a", "a", 0, 1},
        {"*.txt", "file.txt", 0, 1},
        {"*.txt", "file.txtx", 0, 0},
        {"a*b*c", "aXbYc", 0, 1},
        {"a*b*c", "aXbY", 0, 0},
        {"*a*b", "ab", 0, 1},
        {"user:*:name", "user:1000:name", 0, 1},
        {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},
        {"\\?", "?", 0, 1},
        {"\\?", "x", 0, 0},
        {"a\\", "a\\", 0, 1},  // a trailing backslash is literal
        {"[\\]]", "]", 0, 1},
        {"[a\\-z]", "-", 0, 1},
        {"[a\\-z]", "b", 0, 0},
        {"[abc", "b", 0, 1},  // the class ends with the pattern
        {"[abc", "d", 0, 0},
        {"[", "[", 0, 0},
        {"[^", "x", 0, 1},
        {"[]", "]", 0, 0},
        {"x[", "x", 0, 0},
        {"[a-", "-", 0, 1},
        {"\x80[\x80-\xff]", "\x80\xc3", 0, 1},  // bytes compare unsigned
        {"[\x80-\xff]", "a", 0, 0},
        {"[a-\xff]", "0", 0, 0},
        {"HELLO", "hello", 1, 1},
        {"HELLO", "hello", 0, 0},
        {"h*O", "HELLO", 1, 1},
        {"[A-C]", "b", 1, 1},
        {"[a-c]", "B", 1, 1},
        {"[a-c]", "B", 0, 0},
        {"[^A]", "a", 1, 0},
        {"\\H", "h", 1, 1},
        {"[\\H]", "h", 1, 1},
        {"@", "`", 1, 0},  // only ASCII letters fold
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringmatchlen(c.pattern.data(), c.pattern.size(), c.string.data(), c.string.size(), c.nocase),
                  c.match)
            << "pattern \"" << c.pattern << "\" string \"" << c.string << "\" nocase " << c.nocase;
    }
    // stringmatch is the NUL-terminated form of the same matcher.
    EXPECT_EQ(stringmatch("h*o", "hello", 0), 1);
    EXPECT_EQ(stringmatch("h*o", "help", 0), 0);
}

// Pattern and string are passed as pointer plus length, so a NUL is an ordinary byte; the second
// call shows a NUL in the pattern must meet a NUL in the string.
TEST(Util, GlobIsBinarySafeAndBounded) {
    EXPECT_EQ(stringmatchlen("a\0*", 3, "a\0bc", 4, 0), 1);
    EXPECT_EQ(stringmatchlen("a\0*", 3, "a\1bc", 4, 0), 0);
    /* Lengths are obeyed: the bytes after them must not be looked at. */
    EXPECT_EQ(stringmatchlen("ab*", 2, "ab", 2, 0), 1);
    // Pattern length 2 ends at "a*" and string length 1 at "a", so the star matches empty.
    EXPECT_EQ(stringmatchlen("a*", 2, "abc", 1, 0), 1);
    // Pattern length 2 is "[a", an unterminated class that still matches 'a'.
    EXPECT_EQ(stringmatchlen("[ab]", 2, "a", 1, 0), 1);
}

/* fnmatch(3) without flags shares the grammar of these tokens. */
TEST(Util, GlobAgainstFnmatch) {
    // Tokens are limited to constructs fnmatch reads the same way without flags. Strings use only
    // a, b and '*', so both the escaped star and the wildcards get exercised.
    const char *tokens[] = {"a", "b", "*", "?", "[ab]", "[^a]", "[a-b]", "\\*", "**"};
    const char chars[] = "ab*";
    std::mt19937 rng(7);
    for (int iter = 0; iter < 100000; iter++) {
        std::string p, s;
        for (int n = rng() % 7; n > 0; n--) p += tokens[rng() % (sizeof(tokens) / sizeof(*tokens))];
        for (int n = rng() % 9; n > 0; n--) s += chars[rng() % 3];
        // fnmatch returns 0 on a match, so it is turned into 1 or 0 for comparison.
        int want = fnmatch(p.c_str(), s.c_str(), 0) == 0;
        ASSERT_EQ(stringmatchlen(p.data(), p.size(), s.data(), s.size(), 0), want)
            << "pattern \"" << p << "\" string \"" << s << '"';
    }
}

TEST(Util, GlobPathologicalPatterns) {
    /* Without the bound on backtracking this takes exponential time. */
    std::string pattern;
    // Forty "*a" pairs followed by "b" match a run of 'a's ending in 'b'. The all-'a' string can
    // only fail after every split of the 3000 bytes among the stars has been ruled out.
    for (int i = 0; i < 40; i++) pattern += "*a";
    std::string noMatch = std::string(3000, 'a');
    EXPECT_EQ(stringmatchlen((pattern + "b").data(), pattern.size() + 1, noMatch.data(), noMatch.size(), 0), 0);
    std::string yes = noMatch + "b";
    EXPECT_EQ(stringmatchlen((pattern + "b").data(), pattern.size() + 1, yes.data(), yes.size(), 0), 1);

    /* Star nesting is limited, so a long pattern on a long string cannot
     * exhaust the stack. */
    auto stars = [](int n) {
        std::string p;
        for (int i = 0; i < n; i++) p += "*a";
        return p;
    };
    // atLimit has exactly STRINGMATCH_MAX_NESTING stars and matches. overLimit has one more star
    // and is refused, even though as supplies one 'a' for each of its stars.
    std::string atLimit = stars(STRINGMATCH_MAX_NESTING), overLimit = stars(STRINGMATCH_MAX_NESTING + 1);
    std::string as(STRINGMATCH_MAX_NESTING + 1, 'a');
    EXPECT_EQ(stringmatchlen(atLimit.data(), atLimit.size(), as.data(), as.size(), 0), 1);
    EXPECT_EQ(stringmatchlen(overLimit.data(), overLimit.size(), as.data(), as.size(), 0), 0);
    // 200000 stars far exceed the limit, so the answer is 0 without deep recursion.
    std::string huge = stars(200000), hugeString(200000, 'a');
    EXPECT_EQ(stringmatchlen(huge.data(), huge.size(), hugeString.data(), hugeString.size(), 0), 0);
}

/* -------------------------------------------------------------------- bytes */

TEST(Util, MempbrkAndMemmapchars) {
    // mempbrk returns a pointer to the first byte of s found in the set, or null if none is found,
    // with both sides bounded by their lengths.
    const char s[] = "hello, world";
    EXPECT_EQ(mempbrk(s, 12, ",w", 2), s + 5);
    EXPECT_EQ(mempbrk(s, 5, ",w", 2), nullptr);  // len bounds the search
    // An empty set can never match, so the result is null.
    EXPECT_EQ(mempbrk(s, 12, "", 0), nullptr);
    const char nul[] = "a\0b";
    EXPECT_EQ(mempbrk(nul, 3, "b\0", 2), nul + 1);  // binary-safe on both sides

    // memmapchars replaces each byte found in the from set with the byte at the same index in the
    // to set, and returns its buffer argument.
    char buf[] = "a-b_c\xff";
    EXPECT_EQ(memmapchars(buf, 6, "-_\xff", "  !", 3), buf);
    EXPECT_STREQ(buf, "a b c!");
    char first[] = "aa";
    // With 'a' listed twice, the first pairing (a to x) is used.
    memmapchars(first, 2, "aa", "xy", 2);  // the first match wins
    EXPECT_STREQ(first, "xx");
    char part[] = "aaaa";
    memmapchars(part, 2, "a", "b", 1);
    EXPECT_STREQ(part, "bbaa");
}

/* ------------------------------------------------- randomness, time, paths */

TEST(Util, RandomBytes) {
    // Both buffers are zeroed first, so a call that wrote nothing would leave them equal.
    unsigned char a[100], b[100];
    memset(a, 0, sizeof(a));
    memset(b, 0, sizeof(b));
    getRandomBytes(a, sizeof(a));
    getRandomBytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    // Compares the first two 32-byte blocks of one call; equality would mean the stream repeats.
    EXPECT_NE(memcmp(a, a + 32, 32), 0);  // every block is fresh

    /* A short request leaves the bytes after it alone. */
    unsigned char c[40];
    memset(c, 0xEE, sizeof(c));
    getRandomBytes(c, 33);
    for (size_t j = 33; j < sizeof(c); j++) EXPECT_EQ(c[j], 0xEE);

    /* Every byte value shows up in 64 KiB; catches gross faults in the
     * stream (stuck bytes, repeated blocks). */
    std::string big(65536, '\0');
    getRandomBytes(reinterpret_cast<unsigned char *>(big.data()), big.size());
    int seen[256] = {0};
    for (unsigned char ch : big) seen[ch]++;
    // At 65536 bytes each value is expected about 256 times, so requiring more than 100 leaves a
    // wide margin.
    for (int v = 0; v < 256; v++) EXPECT_GT(seen[v], 100) << v;
}

TEST(Util, RandomHexChars) {
    char buf[4096];
    // Fills all 4096 bytes with no terminator, which is why the loop checks every element.
    getRandomHexChars(buf, sizeof(buf));
    bool seen[16] = {false};
    for (char ch : buf) {
        const char *pos = strchr("0123456789abcdef", ch);
        // strchr matches the terminator when ch is '\0', so NUL is excluded explicitly.
        ASSERT_TRUE(pos != nullptr && ch != '\0') << int(ch);
        // The pointer difference is the digit's index, 0 to 15.
        seen[pos - "0123456789abcdef"] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
}

// getTimeZone returns seconds west of UTC, so zones east of it, such as "CET-1", give negative
// values; e.g. "IST-5:30" gives -(18000 + 1800) = -19800.
TEST(Util, TimeZone) {
    const char *old = getenv("TZ");
    // A copy is taken because setenv may change or free the string getenv returned.
    std::string saved = old ? old : "";
    struct {
        const char *tz;
        long west;
    } cases[] = {{"UTC0", 0}, {"EST5", 5 * 3600}, {"CET-1", -3600}, {"IST-5:30", -(5 * 3600 + 1800)}};
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(getTimeZone(), c.west) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // tzset reloads zone data from the restored TZ so later tests do not see the last case.
    tzset();
}

TEST(Util, PathIsBaseName) {
    // Only a name with no '/' and no '\\' passes, and the empty string counts as one.
    EXPECT_EQ(pathIsBaseName("dump.zdb"), 1);
    EXPECT_EQ(pathIsBaseName(""), 1);
    EXPECT_EQ(pathIsBaseName("dir/dump.zdb"), 0);
    EXPECT_EQ(pathIsBaseName("/dump.zdb"), 0);
    EXPECT_EQ(pathIsBaseName("dir\\dump.zdb"), 0);
}

// Saves the working directory on construction and returns to it on destruction, so a test that
// calls chdir leaves later tests where they began.
class CwdGuard {
public:
    CwdGuard() { EXPECT_NE(getcwd(saved_, sizeof(saved_)), nullptr); }
    ~CwdGuard() { EXPECT_EQ(chdir(saved_), 0); }

private:
    // getcwd fails for longer paths, which the constructor's EXPECT reports.
    char saved_[4096];
};

// getAbsolutePath trims surrounding whitespace and keeps absolute paths. Otherwise it prefixes the
// working directory, letting each leading "../" drop one trailing component; e.g. in /tmp/x/a/b,
// "../../file" becomes /tmp/x/file.
TEST(Util, GetAbsolutePath) {
    CwdGuard guard;
    char tmpl[] = "/tmp/zolva-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl, deep = base + "/a/b";
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    char cwd[4096];
    // Expected paths come from getcwd rather than from tmpl, because the resolved directory may be
    // spelled differently.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);  // /tmp may itself be a link
    // up1 and up2 strip one and two final components from here.
    std::string here = cwd, up1 = here.substr(0, here.rfind('/')), up2 = up1.substr(0, up1.rfind('/'));

    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"/etc/zolva.conf", "/etc/zolva.conf"},
        {" \t/etc/zolva.conf\r\n", "/etc/zolva.conf"},
        {"file", here + "/file"},
        {"  file \n", here + "/file"},
        {"./file", here + "/./file"},
        {"../file", up1 + "/file"},
        {"../../file", up2 + "/file"},
        {"../x/../file", up1 + "/x/../file"},  // only leading "../" fold
        {"", here + "/"},
    };
    for (const auto &c : cases) {
        sds p = getAbsolutePath(c.in);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, sdslen(p)), c.out) << '"' << c.in << '"';
        sdsfree(p);
    }

    // At "/" a "../" cannot climb above the root, so "../file" stays "/file".
    ASSERT_EQ(chdir("/"), 0);
    struct {
        const char *in, *out;
    } rootCases[] = {{"file", "/file"}, {"../file", "/file"}, {"../../a/b", "/a/b"}};
    for (const auto &c : rootCases) {
        sds p = getAbsolutePath(c.in);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.out);
        sdsfree(p);
    }
    // Removes the whole temporary tree, including a/b.
    ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
}

// Returns the whole file, or an empty string if it cannot be opened.
static std::string readFile(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// replaceFileWithTemp receives the still-open stream, so the destination reading "new contents"
// afterwards shows the buffered bytes reach the file before the rename. On success the temporary
// name is gone. On a rename failure it returns REPLACE_FILE_RENAME_ERR with errno set and the
// temporary left in place.
TEST(Util, ReplaceFileWithTemp) {
    CwdGuard guard;
    char tmpl[] = "/tmp/zolva-replace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Working inside the temporary directory makes "temp-1.zdb" and "bare.zdb" resolve there.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    /* A destination with a directory part, and a bare name in the current
     * directory: both end up holding the new bytes, the temporary gone. */
    for (std::string dest : {dir + "/data.zdb", std::string("bare.zdb")}) {
        FILE *old = fopen(dest.c_str(), "w");
        ASSERT_NE(old, nullptr);
        fputs("old", old);
        fclose(old);
        FILE *fp = fopen("temp-1.zdb", "w");
        ASSERT_NE(fp, nullptr);
        fputs("new contents", fp);
        EXPECT_EQ(replaceFileWithTemp(fp, "temp-1.zdb", dest.c_str()), REPLACE_FILE_OK) << dest;
        EXPECT_EQ(readFile(dest), "new contents");
        EXPECT_NE(access("temp-1.zdb", F_OK), 0);
    }

    /* A destination that cannot be renamed onto (a non-empty directory):
     * the temporary stays for the caller, the destination is untouched. */
    ASSERT_EQ(system("mkdir -p busy/x"), 0);
    FILE *fp = fopen("temp-2.zdb", "w");
    ASSERT_NE(fp, nullptr);
    fputs("x", fp);
    // errno is cleared so EXPECT_NE shows that the failure itself set it.
    errno = 0;
    EXPECT_EQ(replaceFileWithTemp(fp, "temp-2.zdb", "busy"), REPLACE_FILE_RENAME_ERR);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(readFile("temp-2.zdb"), "x");
    EXPECT_EQ(access("busy/x", F_OK), 0);

    // Leaves the directory before deleting it; the guard restores the starting directory
    // afterwards.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
