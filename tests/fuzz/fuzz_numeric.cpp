/* The numeric parsers and printers that read client and configuration text.
 * Checks against small models of the accepted forms: string2ll/string2l
 * (strict decimal), string2ull, memtoll (units, overflow); round trips:
 * ll2string/ull2string, d2string and ld2string (hex) through the parsers;
 * printers never write past the size they are given. */
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/util.h"
#include "fuzz.h"

namespace {

// Strict decimal model: "0" alone, or an optional "-" and then a digit 1-9 followed only by
// digits, so "+5", " 5", "007" and "-0" are all rejected. For example, "-9223372036854775808"
// builds acc = 2^63, and v = -2^63 is inside the INT64 range.
bool strictModel(const std::string &s, __int128 lo, __int128 hi, __int128 &v) {
    if (s.empty()) return false;
    if (s == "0") {
        v = 0;
        return true;
    }
    size_t i = s[0] == '-' ? 1 : 0;
    // A lone "-" ends here because i equals the size.
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    __int128 acc = 0;
    for (; i < s.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        acc = acc * 10 + (s[i] - '0');
        // Stopping once acc passes UINT64_MAX keeps the next multiply by ten well inside __int128,
        // so an over-long digit string is rejected rather than wrapping.
        if (acc > static_cast<__int128>(UINT64_MAX)) return false;
    }
    v = s[0] == '-' ? -acc : acc;
    return v >= lo && v <= hi;
}

/* Unsigned: the strict form, or what a base-10 strtoull takes whole: blanks,
 * an optional "+", digits (leading zeros allowed); never a "-". */
bool ullModel(const char *s, unsigned long long &v) {
    __int128 strict;
    // The strict check comes first with hi = INT64_MAX; larger values and lenient forms fall
    // through to the strtoull-style path below.
    if (strictModel(s, 0, INT64_MAX, strict)) {
        v = static_cast<unsigned long long>(strict);
        return true;
    }
    const char *p = s;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '+') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    __int128 acc = 0;
    // Any character after the digits, a trailing blank included, rejects the whole text.
    for (; *p; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        acc = acc * 10 + (*p - '0');
        if (acc > static_cast<__int128>(UINT64_MAX)) return false;
    }
    v = static_cast<unsigned long long>(acc);
    return true;
}

// memtoll model: an optional "-", at least one digit, then a suffix compared case-insensitively
// with the table, where "" gives a bare number. For example, "2Kb" gives 2*1024 = 2048 and "2k"
// gives 2000.
bool memModel(const char *s, long long &v) {
    const char *p = s;
    bool neg = *p == '-';
    if (neg) p++;
    const char *digits = p;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
    // p - s counts the sign and the digits, so a number part of 128 characters or more is
    // rejected.
    if (p == digits || p - s >= 128) return false;
    static const struct {
        const char *unit;
        long long mul;
    } units[] = {{"", 1}, {"b", 1}, {"k", 1000}, {"kb", 1024}, {"m", 1000000}, {"mb", 1048576},
                 {"g", 1000000000}, {"gb", 1073741824}};
    long long mul = 0;
    for (auto &u : units)
        if (!strcasecmp(p, u.unit)) mul = u.mul;
    if (!mul) return false;
    __int128 acc = 0;
    for (const char *q = digits; q < p; q++) {
        acc = acc * 10 + (*q - '0');
        // The cap just above 2^64 bounds acc during the loop; the exact int64 range is checked
        // after the sign is applied.
        if (acc > (static_cast<__int128>(1) << 64)) return false;
    }
    if (neg) acc = -acc;
    if (acc < INT64_MIN || acc > INT64_MAX) return false;
    acc *= mul;
    // The product is checked separately: "9000000000000000000" passes the first check, but with
    // "k" it fails this one.
    if (acc < INT64_MIN || acc > INT64_MAX) return false;
    v = static_cast<long long>(acc);
    return true;
}

/* A printer into a heap block of exactly `size` bytes, so that a write past
 * it is caught. Returns the text, or "" when the printer said it did not fit. */
template <typename F>
std::string printInto(size_t size, F print) {
    // The vector has at least one byte so data() points at real memory, while the printer is still
    // told the true size, which may be 0.
    std::vector<char> buf(size ? size : 1);
    int n = print(buf.data(), size);
    if (n == 0) return "";
    // n < size proves the terminator was written inside the block.
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < size);
    FUZZ_CHECK(buf[n] == '\0' && strlen(buf.data()) == static_cast<size_t>(n));
    return std::string(buf.data(), n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    // text keeps every byte for the parsers that take a length, while ctext stops at the first NUL
    // for the parsers that read a C string, so an embedded NUL is tested both ways.
    std::string ctext = text.substr(0, text.find('\0'));

    long long ll;
    __int128 want;
    int ok = string2ll(text.data(), text.size(), &ll);
    FUZZ_CHECK(ok == strictModel(text, INT64_MIN, INT64_MAX, want));
    if (ok) FUZZ_CHECK(ll == want);
    long l;
    ok = string2l(text.data(), text.size(), &l);
    FUZZ_CHECK(ok == strictModel(text, LONG_MIN, LONG_MAX, want));
    if (ok) FUZZ_CHECK(l == want);

    unsigned long long ull, ull_want;
    ok = string2ull(ctext.c_str(), &ull);
    FUZZ_CHECK(ok == ullModel(ctext.c_str(), ull_want));
    if (ok) FUZZ_CHECK(ull == ull_want);

    int err = 0;
    long long mem = memtoll(ctext.c_str(), &err), mem_want = 0;
    bool mem_ok = memModel(ctext.c_str(), mem_want);
    // err must be set exactly when the model rejects, and memtoll must then return 0.
    FUZZ_CHECK(err == !mem_ok);
    FUZZ_CHECK(mem == (mem_ok ? mem_want : 0));

    double d;
    if (string2d(text.data(), text.size(), &d)) {
        FUZZ_CHECK(!std::isnan(d) && !isspace(static_cast<unsigned char>(text[0])));
        FUZZ_CHECK(text.size() < MAX_LONG_DOUBLE_CHARS);
        std::string s = printInto(MAX_D2STRING_CHARS, [&](char *b, size_t n) { return d2string(b, n, d); });
        double back;
        FUZZ_CHECK(string2d(s.data(), s.size(), &back));
        // The result must be bitwise equal to the parsed value, or both values must be zero with
        // the same sign.
        FUZZ_CHECK(memcmp(&back, &d, sizeof(d)) == 0 || (back == 0 && d == 0 && std::signbit(back) == std::signbit(d)));
    }
    long double ld;
    if (string2ld(text.data(), text.size(), &ld)) {
        FUZZ_CHECK(!std::isnan(ld));
        std::string s = printInto(256, [&](char *b, size_t n) { return ld2string(b, n, ld, LD_STR_HEX); });
        long double back;
        // The hex round trip is checked only for finite values.
        if (!std::isinf(ld)) {
            FUZZ_CHECK(string2ld(s.data(), s.size(), &back));
            FUZZ_CHECK(back == ld);
        }
        /* Every mode into every small size either fits or says it does not. */
        for (size_t n = 0; n < 48; n += 7)
            for (auto mode : {LD_STR_AUTO, LD_STR_HUMAN, LD_STR_HEX})
                printInto(n, [&](char *b, size_t sz) { return ld2string(b, sz, ld, mode); });
    }

    /* The input's first bytes as numbers, printed and read back. */
    fuzz::Input in(data, size);
    uint64_t raw = in.u64();
    // Reinterpreting the raw bits covers negatives: raw = 2^64-1 gives v = -1 and the text "-1".
    long long v = static_cast<long long>(raw);
    std::string s = printInto(LONG_STR_SIZE, [&](char *b, size_t n) { return ll2string(b, n, v); });
    FUZZ_CHECK(s.size() == sdigits10(v));
    FUZZ_CHECK(string2ll(s.data(), s.size(), &ll) && ll == v);
    std::string us = printInto(LONG_STR_SIZE, [&](char *b, size_t n) { return ull2string(b, n, raw); });
    FUZZ_CHECK(us.size() == digits10(raw));
    FUZZ_CHECK(string2ull(us.c_str(), &ull) && ull == raw);
    // small runs from 0 to LONG_STR_SIZE, so buffers too short for the text are tried.
    size_t small = in.byte() % (LONG_STR_SIZE + 1);
    std::string cut = printInto(small, [&](char *b, size_t n) { return ll2string(b, n, v); });
    // Empty output is allowed only when the text plus its terminator exceeds small: "-1" needs 3
    // bytes, so small = 2 must give "".
    FUZZ_CHECK(cut.empty() ? s.size() + 1 > small : cut == s);

    double dv;
    // Copying the same bits into a double reaches NaNs, infinities, subnormals and -0.
    memcpy(&dv, &raw, sizeof(dv));
    std::string ds = printInto(MAX_D2STRING_CHARS, [&](char *b, size_t n) { return d2string(b, n, dv); });
    double back;
    if (std::isnan(dv)) {
        FUZZ_CHECK(ds == "nan" && !string2d(ds.data(), ds.size(), &back));
    } else {
        // A zero may fail to read back, but then its text must be "0" or "-0" to match its sign.
        FUZZ_CHECK(string2d(ds.data(), ds.size(), &back) || dv == 0);
        if (dv != 0) FUZZ_CHECK(back == dv);
        else FUZZ_CHECK(ds == (std::signbit(dv) ? "-0" : "0"));
    }
    return 0;
}
