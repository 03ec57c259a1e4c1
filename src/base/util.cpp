#include "base/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/sds.h"
#include "base/sha256.h"

/* ---------------------------------------------------------------------------
 * Glob matching
 * ------------------------------------------------------------------------ */

static inline unsigned char foldCase(unsigned char c, int nocase) {
    return (nocase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/* Matches one "[...]" class against c. On entry p points just past "["; on
 * return it points past the closing "]" (or at the end of the pattern when
 * the class was never closed). */
static bool matchClass(const unsigned char *&p, size_t &plen, unsigned char c, int nocase) {
    bool negate = plen && p[0] == '^';
    if (negate) {
        p++;
        plen--;
    }
    bool match = false;
    while (plen) {
        if (p[0] == '\\' && plen >= 2) {
            p++;
            plen--;
            if (foldCase(p[0], nocase) == c) match = true;
        } else if (p[0] == ']') {
            p++;
            plen--;
            break;
        } else if (plen >= 3 && p[1] == '-') {
            unsigned char lo = foldCase(p[0], nocase), hi = foldCase(p[2], nocase);
            if (lo > hi) {
                unsigned char t = lo;
                lo = hi;
                hi = t;
            }
            if (c >= lo && c <= hi) match = true;
            p += 2;
            plen -= 2;
        } else if (foldCase(p[0], nocase) == c) {
            match = true;
        }
        p++;
        plen--;
    }
    return negate ? !match : match;
}

/* *skipLonger is set once the rest of the pattern after some "*" failed at
 * every position of the remaining string: any enclosing "*" trying a longer
 * stretch would only present a suffix of that same string, so it may stop
 * too. This keeps patterns like "*a*a*a...b" polynomial. `depth` counts the
 * nested stars so that a huge pattern cannot exhaust the stack. */
static int stringmatchImpl(const unsigned char *p, size_t plen, const unsigned char *s, size_t slen, int nocase,
                           int *skipLonger, int depth) {
    if (depth > STRINGMATCH_MAX_NESTING) {
        *skipLonger = 1;
        return 0;
    }
    while (plen && slen) {
        switch (p[0]) {
        case '*':
            while (plen > 1 && p[1] == '*') {
                p++;
                plen--;
            }
            if (plen == 1) return 1;  // trailing star swallows the rest
            while (slen) {
                if (stringmatchImpl(p + 1, plen - 1, s, slen, nocase, skipLonger, depth + 1)) return 1;
                if (*skipLonger) return 0;
                s++;
                slen--;
            }
            *skipLonger = 1;
            return 0;
        case '?':
            p++;
            plen--;
            s++;
            slen--;
            break;
        case '[':
            p++;
            plen--;
            if (!matchClass(p, plen, foldCase(s[0], nocase), nocase)) return 0;
            s++;
            slen--;
            break;
        case '\\':
            if (plen >= 2) {
                p++;
                plen--;
            }
            [[fallthrough]];
        default:
            if (foldCase(p[0], nocase) != foldCase(s[0], nocase)) return 0;
            p++;
            plen--;
            s++;
            slen--;
            break;
        }
    }
    if (slen == 0) {
        while (plen && p[0] == '*') {
            p++;
            plen--;
        }
    }
    return plen == 0 && slen == 0;
}

int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase) {
    if (patternLen < 0 || stringLen < 0) return 0;
    int skipLonger = 0;
    return stringmatchImpl(reinterpret_cast<const unsigned char *>(pattern), static_cast<size_t>(patternLen),
                           reinterpret_cast<const unsigned char *>(string), static_cast<size_t>(stringLen), nocase,
                           &skipLonger, 0);
}

int stringmatch(const char *pattern, const char *string, int nocase) {
    return stringmatchlen(pattern, static_cast<int>(strlen(pattern)), string, static_cast<int>(strlen(string)),
                          nocase);
}

/* ---------------------------------------------------------------------------
 * Integers
 * ------------------------------------------------------------------------ */

long long memtoll(const char *p, int *err) {
    if (err) *err = 0;
    const char *u = p;
    if (*u == '-') u++;
    const char *digits = u;
    while (isdigit(static_cast<unsigned char>(*u))) u++;

    long long mul;
    if (u == digits) {
        mul = 0;  // no number at all
    } else if (*u == '\0' || !strcasecmp(u, "b")) {
        mul = 1;
    } else if (!strcasecmp(u, "k")) {
        mul = 1000;
    } else if (!strcasecmp(u, "kb")) {
        mul = 1024;
    } else if (!strcasecmp(u, "m")) {
        mul = 1000LL * 1000;
    } else if (!strcasecmp(u, "mb")) {
        mul = 1024LL * 1024;
    } else if (!strcasecmp(u, "g")) {
        mul = 1000LL * 1000 * 1000;
    } else if (!strcasecmp(u, "gb")) {
        mul = 1024LL * 1024 * 1024;
    } else {
        mul = 0;
    }

    char buf[128];
    size_t numlen = static_cast<size_t>(u - p);
    long long val = 0, result = 0;
    bool ok = mul != 0 && numlen < sizeof(buf);
    if (ok) {
        memcpy(buf, p, numlen);
        buf[numlen] = '\0';
        char *end;
        errno = 0;
        val = strtoll(buf, &end, 10);
        /* Out of range numbers and products are errors, not silently clamped. */
        ok = errno == 0 && *end == '\0' && !__builtin_mul_overflow(val, mul, &result);
    }
    if (!ok) {
        if (err) *err = 1;
        return 0;
    }
    return result;
}

uint32_t digits10(uint64_t v) {
    if (v < 10) return 1;
    if (v < 100) return 2;
    if (v < 1000) return 3;
    if (v < 1000000000000ULL) {
        if (v < 100000000ULL) {
            if (v < 1000000) {
                if (v < 10000) return 4;
                return 5 + (v >= 100000);
            }
            return 7 + (v >= 10000000ULL);
        }
        if (v < 10000000000ULL) return 9 + (v >= 1000000000ULL);
        return 11 + (v >= 100000000000ULL);
    }
    return 12 + digits10(v / 1000000000000ULL);
}

static inline uint64_t magnitude(int64_t v) {
    /* -LLONG_MIN does not fit a signed type; negate in unsigned arithmetic. */
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

uint32_t sdigits10(int64_t v) { return digits10(magnitude(v)) + (v < 0); }

static constexpr char digitPairs[201] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Writes the `length` digits of value ending at dst[length-1]. */
static inline void writeDigits(char *dst, uint32_t length, unsigned long long value) {
    uint32_t next = length - 1;
    while (value >= 100) {
        unsigned i = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        dst[next] = digitPairs[i + 1];
        dst[next - 1] = digitPairs[i];
        next -= 2;
    }
    if (value < 10) {
        dst[next] = static_cast<char>('0' + value);
    } else {
        unsigned i = static_cast<unsigned>(value) * 2;
        dst[next] = digitPairs[i + 1];
        dst[next - 1] = digitPairs[i];
    }
}

int ull2string(char *dst, size_t dstlen, unsigned long long value) {
    uint32_t length = digits10(value);
    if (length + 1 > dstlen) return 0;
    writeDigits(dst, length, value);
    dst[length] = '\0';
    return static_cast<int>(length);
}

int ll2string(char *dst, size_t dstlen, long long svalue) {
    unsigned long long value = magnitude(svalue);
    uint32_t negative = svalue < 0;
    uint32_t length = digits10(value) + negative;
    if (length + 1 > dstlen) return 0;
    if (negative) dst[0] = '-';
    writeDigits(dst + negative, length - negative, value);
    dst[length] = '\0';
    return static_cast<int>(length);
}

int string2ll(const char *s, size_t slen, long long *value) {
    /* The longest valid text, "-9223372036854775808", has 20 bytes. */
    if (slen == 0 || slen >= LONG_STR_SIZE) return 0;
    if (slen == 1 && s[0] == '0') {
        if (value) *value = 0;
        return 1;
    }
    const char *p = s, *end = s + slen;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        if (++p == end) return 0;
    }
    if (*p < '1' || *p > '9') return 0;
    /* 19 digits cannot overflow the unsigned accumulator, and 20 digits
     * (without a leading zero) are beyond any long long: no per-digit
     * overflow test is needed. */
    if (end - p > 19) return 0;
    unsigned long long v = 0;
    while (p < end) {
        unsigned d = static_cast<unsigned char>(*p++) - static_cast<unsigned>('0');
        if (d > 9) return 0;
        v = v * 10 + d;
    }
    if (negative) {
        if (v > static_cast<unsigned long long>(LLONG_MAX) + 1) return 0;
        if (value) *value = static_cast<long long>(0 - v);
    } else {
        if (v > static_cast<unsigned long long>(LLONG_MAX)) return 0;
        if (value) *value = static_cast<long long>(v);
    }
    return 1;
}

int string2l(const char *s, size_t slen, long *lval) {
    long long llval;
    if (!string2ll(s, slen, &llval)) return 0;
    if (llval < LONG_MIN || llval > LONG_MAX) return 0;
    if (lval) *lval = static_cast<long>(llval);
    return 1;
}

/* Canonical texts take the strict path; values above LLONG_MAX (and forms
 * such as "+5" or " 5") go through strtoull, which must consume the whole
 * text. A minus sign is refused there: strtoull would silently negate
 * modulo 2^64 and turn "-1" into a huge positive value. */
int string2ull(const char *s, unsigned long long *value) {
    long long ll;
    if (string2ll(s, strlen(s), &ll)) {
        if (ll < 0) return 0;
        if (value) *value = static_cast<unsigned long long>(ll);
        return 1;
    }
    const char *p = s;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '-') return 0;
    errno = 0;
    char *endptr = nullptr;
    unsigned long long v = strtoull(s, &endptr, 10);
    if (errno == EINVAL || errno == ERANGE || *s == '\0' || *endptr != '\0' || endptr == s) return 0;
    if (value) *value = v;
    return 1;
}

/* ---------------------------------------------------------------------------
 * Floating point
 * ------------------------------------------------------------------------ */

int string2ld(const char *s, size_t slen, long double *dp) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    if (slen == 0 || slen >= sizeof(buf)) return 0;
    memcpy(buf, s, slen);
    buf[slen] = '\0';

    errno = 0;
    char *eptr;
    long double value = strtold(buf, &eptr);
    if (isspace(static_cast<unsigned char>(buf[0])) || static_cast<size_t>(eptr - buf) != slen ||
        (errno == ERANGE && (value == HUGE_VALL || value == -HUGE_VALL || value == 0.0L)) || errno == EINVAL ||
        std::isnan(value))
        return 0;
    if (dp) *dp = value;
    return 1;
}

/* The text is copied because strtod needs a terminator and callers pass
 * slices of larger buffers. */
int string2d(const char *s, size_t slen, double *dp) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    if (slen == 0 || slen >= sizeof(buf)) return 0;
    memcpy(buf, s, slen);
    buf[slen] = '\0';

    errno = 0;
    char *eptr;
    double value = strtod(buf, &eptr);
    if (isspace(static_cast<unsigned char>(buf[0])) || static_cast<size_t>(eptr - buf) != slen ||
        (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL || value == 0.0)) || std::isnan(value))
        return 0;
    if (dp) *dp = value;
    return 1;
}

/* snprintf's result is the untruncated length; report 0 when it did not fit
 * rather than a length that overstates what is in buf. */
static int fitted(int n, size_t len) { return (n < 0 || static_cast<size_t>(n) + 1 > len) ? 0 : n; }

int d2string(char *buf, size_t len, double value) {
    if (std::isnan(value)) return fitted(snprintf(buf, len, "nan"), len);
    if (std::isinf(value)) return fitted(snprintf(buf, len, value < 0 ? "-inf" : "inf"), len);
    if (value == 0) return fitted(snprintf(buf, len, std::signbit(value) ? "-0" : "0"), len);
    /* Integral values within the exactly representable range print as
     * integers ("3", not "3.0000000000000000"). */
    const double min = -4503599627370495; /* -(2^52 - 1) */
    const double max = 4503599627370496;  /* 2^52 */
    if (value > min && value < max && value == static_cast<double>(static_cast<long long>(value)))
        return ll2string(buf, len, static_cast<long long>(value));
    return fitted(snprintf(buf, len, "%.17g", value), len);
}

int ld2string(char *buf, size_t len, long double value, ld2string_mode mode) {
    size_t l;
    if (std::isinf(value)) {
        /* Spelled out so every libc prints infinities the same way. */
        if (len < 5) return 0;  // room for "-inf\0"
        if (value > 0) {
            memcpy(buf, "inf", 3);
            l = 3;
        } else {
            memcpy(buf, "-inf", 4);
            l = 4;
        }
        buf[l] = '\0';
        return static_cast<int>(l);
    }
    int n;
    switch (mode) {
    case LD_STR_AUTO:
        n = fitted(snprintf(buf, len, "%.17Lg", value), len);
        break;
    case LD_STR_HEX:
        n = fitted(snprintf(buf, len, "%La", value), len);
        break;
    case LD_STR_HUMAN:
        /* 17 digits round most short decimal inputs back to what the user
         * typed; the zero padding of %f is then dropped. */
        n = fitted(snprintf(buf, len, "%.17Lf", value), len);
        if (n == 0) break;
        l = static_cast<size_t>(n);
        if (memchr(buf, '.', l)) {
            while (buf[l - 1] == '0') l--;
            if (buf[l - 1] == '.') l--;
        }
        if (l == 2 && buf[0] == '-' && buf[1] == '0') {
            buf[0] = '0';
            l = 1;
        }
        buf[l] = '\0';
        n = static_cast<int>(l);
        break;
    default:
        return 0;
    }
    return n;
}

/* ---------------------------------------------------------------------------
 * Bytes
 * ------------------------------------------------------------------------ */

const char *mempbrk(const char *s, size_t len, const char *chars, size_t clen) {
    for (size_t j = 0; j < len; j++) {
        if (memchr(chars, s[j], clen)) return s + j;
    }
    return nullptr;
}

char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen) {
    for (size_t j = 0; j < len; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                break;
            }
        }
    }
    return s;
}

/* ---------------------------------------------------------------------------
 * Randomness, time, paths
 * ------------------------------------------------------------------------ */

/* One read of /dev/urandom seeds an HMAC-SHA256 keyed stream over a counter:
 * as strong as the seed, and no system call per request. */
void getRandomBytes(unsigned char *p, size_t len) {
    static std::mutex lock;
    static bool seeded = false;
    static unsigned char seed[64];  // the hash's block size
    static uint64_t counter = 0;

    std::lock_guard<std::mutex> guard(lock);
    if (!seeded) {
        FILE *fp = fopen("/dev/urandom", "r");
        if (fp == nullptr || fread(seed, sizeof(seed), 1, fp) != 1) {
            /* Weak, but better than a constant when /dev is not mounted. */
            for (unsigned j = 0; j < sizeof(seed); j++) {
                struct timeval tv;
                gettimeofday(&tv, nullptr);
                seed[j] = static_cast<unsigned char>(tv.tv_sec ^ tv.tv_usec ^ getpid());
            }
        }
        if (fp) fclose(fp);
        seeded = true;
    }

    unsigned char ikey[64], okey[64];
    for (unsigned i = 0; i < sizeof(seed); i++) {
        ikey[i] = seed[i] ^ 0x36;
        okey[i] = seed[i] ^ 0x5c;
    }
    while (len) {
        unsigned char digest[32];
        SHA256_CTX ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, ikey, sizeof(ikey));
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>(&counter), sizeof(counter));
        sha256_final(&ctx, digest);
        sha256_init(&ctx);
        sha256_update(&ctx, okey, sizeof(okey));
        sha256_update(&ctx, digest, sizeof(digest));
        sha256_final(&ctx, digest);
        counter++;

        size_t n = len > sizeof(digest) ? sizeof(digest) : len;
        memcpy(p, digest, n);
        p += n;
        len -= n;
    }
}

void getRandomHexChars(char *p, size_t len) {
    static const char charset[] = "0123456789abcdef";
    getRandomBytes(reinterpret_cast<unsigned char *>(p), len);
    for (size_t j = 0; j < len; j++) p[j] = charset[p[j] & 0x0F];
}

sds getAbsolutePath(const char *filename) {
    sds relpath = sdstrim(sdsnew(filename), " \r\n\t");
    if (relpath[0] == '/') return relpath;

    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        sdsfree(relpath);
        return nullptr;
    }
    sds abspath = sdsnew(cwd);
    if (sdslen(abspath) && abspath[sdslen(abspath) - 1] != '/') abspath = sdscat(abspath, "/");

    /* Fold each leading "../" into the directory, which keeps its trailing
     * "/". At the root there is nothing left to drop ("/.." is "/"). */
    while (sdslen(relpath) >= 3 && relpath[0] == '.' && relpath[1] == '.' && relpath[2] == '/') {
        sdsrange(relpath, 3, -1);
        if (sdslen(abspath) > 1) {
            char *p = abspath + sdslen(abspath) - 2;
            ssize_t trimlen = 1;
            while (*p != '/') {
                p--;
                trimlen++;
            }
            sdsrange(abspath, 0, -(trimlen + 1));
        }
    }
    abspath = sdscatsds(abspath, relpath);
    sdsfree(relpath);
    return abspath;
}

long getTimeZone(void) {
    tzset();
    return timezone;
}

int pathIsBaseName(const char *path) { return strchr(path, '/') == nullptr && strchr(path, '\\') == nullptr; }

/* The rename is only durable once the directory entry is: without this a
 * crash can bring back the previous file. File systems that cannot sync a
 * directory say EINVAL, and have nothing to sync. */
int fsyncParentDir(const char *filename) {
    const char *slash = strrchr(filename, '/');
    char dir[PATH_MAX];
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == filename) {
        strcpy(dir, "/");
    } else {
        size_t len = (size_t)(slash - filename);
        if (len >= sizeof(dir)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, filename, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return -1;
    int ret = fsync(fd);
    int saved = errno;
    close(fd);
    if (ret == -1 && saved == EINVAL) ret = 0;
    errno = saved;
    return ret;
}

replaceFileResult replaceFileWithTemp(FILE *fp, const char *tmpfile, const char *filename) {
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        int saved = errno;
        fclose(fp);
        errno = saved;
        return REPLACE_FILE_WRITE_ERR;
    }
    if (fclose(fp) != 0) return REPLACE_FILE_WRITE_ERR;
    if (rename(tmpfile, filename) == -1) return REPLACE_FILE_RENAME_ERR;
    if (fsyncParentDir(filename) == -1) return REPLACE_FILE_WRITE_ERR;
    return REPLACE_FILE_OK;
}
