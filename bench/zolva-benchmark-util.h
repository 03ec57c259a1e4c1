/* zolva-benchmark-util: the pure parts of the load generator.
 *
 * Nothing here touches a socket or prints, so each piece can be checked on
 * its own:
 * - zbParseOptions: the command line into a zbOptions record (no exit, no
 *   output; the caller prints the message it gets back).
 * - Test lists: comma-separated, case-insensitive names.
 * - Random keys: the 12-byte marker "__rand_int__" in a request is
 *   overwritten in place by a 12-digit zero-padded number, so a request keeps
 *   its length and a precomputed buffer can be patched without moving bytes.
 * - zbHistogram: latencies in nanoseconds in log-linear buckets (exact below
 *   128 ns, then 128 buckets per power of two: under 0.8% error anywhere).
 * - zbScanReply: finds where one complete reply ends without building it,
 *   resumable across reads, for every reply type of protocol versions 2
 *   and 3. */
#pragma once

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"

/* ---- Options ------------------------------------------------------------- */

struct zbOptions {
    const char *host = "127.0.0.1";
    int port = 6379;
    const char *socketpath = nullptr; /* set: connect over this Unix socket */
    const char *password = nullptr;
    const char *user = nullptr;
    int clients = 50;
    long long requests = 100000;
    long long datasize = 3;
    int pipeline = 1;
    long long keyspace = 0; /* 0: "__rand_int__" stays as it is */
    bool proto3 = false;
    int threads = 0; /* 0: everything runs in the main thread */
    const char *tests = nullptr; /* null: every test */
    bool quiet = false;
    bool csv = false;
    bool loop = false;
    bool fullreader = false; /* build every reply with the client library's reader */
    bool tls = false;
    bool cluster = false; /* spread the keys over a cluster's masters by slot */
    const char *sni = nullptr;
    const char *cacert = nullptr; /* null: the system's trusted certificates */
    const char *cert = nullptr;   /* client certificate and key, both or neither */
    const char *key = nullptr;
    int cmdargc = 0;          /* a custom command replaces the tests */
    char **cmdargv = nullptr;
};

enum { ZB_PARSE_OK, ZB_PARSE_HELP, ZB_PARSE_ERR };

/* The random part of a key is 12 digits, so the keyspace stays below 10^12. */
constexpr long long ZB_MAX_KEYSPACE = 1000000000000LL;
constexpr size_t ZB_RAND_LEN = 12;
constexpr const char *ZB_RAND_MARK = "__rand_int__";

/* Parses a whole decimal number within [lo, hi], by the server's rules. */
inline bool zbParseNumber(const char *s, long long lo, long long hi, long long *out) {
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* ZB_PARSE_OK, ZB_PARSE_HELP (--help) or ZB_PARSE_ERR with a message in err. */
inline int zbParseOptions(int argc, char **argv, zbOptions *o, char *err, size_t errlen) {
    struct numopt {
        const char *name;
        long long lo, hi;
    };
    static constexpr numopt nums[] = {
        {"-p", 1, 65535},        {"-c", 1, 100000},     {"-n", 1, LLONG_MAX / 2},
        {"-d", 0, 1LL << 29},    {"-P", 1, 100000},     {"-r", 1, ZB_MAX_KEYSPACE},
        {"--threads", 1, 256},
    };
    int i;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--")) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break; /* the custom command starts here */
        if (!strcmp(a, "--help")) return ZB_PARSE_HELP;
        if (!strcmp(a, "-3")) o->proto3 = true;
        else if (!strcmp(a, "-q")) o->quiet = true;
        else if (!strcmp(a, "--csv")) o->csv = true;
        else if (!strcmp(a, "-l")) o->loop = true;
        else if (!strcmp(a, "--reader")) o->fullreader = true;
        else if (!strcmp(a, "--tls")) o->tls = true;
        else if (!strcmp(a, "--cluster")) o->cluster = true;
        else {
            /* Every other option takes a value. */
            bool known = false;
            for (const char *s : {"-h", "-s", "-a", "--user", "-t", "--sni", "--cacert", "--cert", "--key"}) known |= !strcmp(a, s);
            const numopt *num = nullptr;
            for (const numopt &n : nums)
                if (!strcmp(a, n.name)) num = &n;
            if (!known && !num) {
                snprintf(err, errlen, "unknown option '%s' (try --help)", a);
                return ZB_PARSE_ERR;
            }
            if (i + 1 >= argc) {
                snprintf(err, errlen, "option '%s' needs a value", a);
                return ZB_PARSE_ERR;
            }
            const char *v = argv[++i];
            if (num) {
                long long n;
                if (!zbParseNumber(v, num->lo, num->hi, &n)) {
                    snprintf(err, errlen, "option '%s' needs a number from %lld to %lld, got '%s'", a, num->lo,
                             num->hi, v);
                    return ZB_PARSE_ERR;
                }
                if (!strcmp(a, "-p")) o->port = static_cast<int>(n);
                else if (!strcmp(a, "-c")) o->clients = static_cast<int>(n);
                else if (!strcmp(a, "-n")) o->requests = n;
                else if (!strcmp(a, "-d")) o->datasize = n;
                else if (!strcmp(a, "-P")) o->pipeline = static_cast<int>(n);
                else if (!strcmp(a, "-r")) o->keyspace = n;
                else o->threads = static_cast<int>(n);
            } else if (!strcmp(a, "-h")) o->host = v;
            else if (!strcmp(a, "-s")) o->socketpath = v;
            else if (!strcmp(a, "-a")) o->password = v;
            else if (!strcmp(a, "--user")) o->user = v;
            else if (!strcmp(a, "--sni")) o->sni = v;
            else if (!strcmp(a, "--cacert")) o->cacert = v;
            else if (!strcmp(a, "--cert")) o->cert = v;
            else if (!strcmp(a, "--key")) o->key = v;
            else o->tests = v;
        }
    }
    if (i < argc) {
        o->cmdargc = argc - i;
        o->cmdargv = argv + i;
    }
    if ((o->cert != nullptr) != (o->key != nullptr)) {
        snprintf(err, errlen, "--cert and --key go together");
        return ZB_PARSE_ERR;
    }
    if (o->cluster && o->socketpath) {
        snprintf(err, errlen, "--cluster needs a host and port, not a socket");
        return ZB_PARSE_ERR;
    }
    if (o->user && !o->password) {
        snprintf(err, errlen, "--user needs a password (-a)");
        return ZB_PARSE_ERR;
    }
    return ZB_PARSE_OK;
}

/* ---- Test lists ---------------------------------------------------------- */

/* Whether the comma-separated list holds name (case-insensitive; blanks
 * around the commas are ignored). */
inline bool zbListHas(const char *list, const char *name) {
    size_t nlen = strlen(name);
    const char *p = list;
    while (true) {
        while (*p == ' ') p++;
        const char *e = strchr(p, ',');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        size_t l = len;
        while (l && p[l - 1] == ' ') l--;
        if (l == nlen && !strncasecmp(p, name, nlen)) return true;
        if (!e) return false;
        p = e + 1;
    }
}

/* The first entry of list that names none of names[0..n), copied into bad;
 * false when every entry is known. Empty entries are ignored. */
inline bool zbListUnknown(const char *list, const char *const *names, size_t n, char *bad, size_t badlen) {
    const char *p = list;
    while (true) {
        while (*p == ' ') p++;
        const char *e = strchr(p, ',');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        while (len && p[len - 1] == ' ') len--;
        if (len) {
            bool found = false;
            for (size_t i = 0; i < n && !found; i++)
                found = strlen(names[i]) == len && !strncasecmp(p, names[i], len);
            if (!found) {
                snprintf(bad, badlen, "%.*s", static_cast<int>(len), p);
                return true;
            }
        }
        if (!e) return false;
        p = e + 1;
    }
}

/* ---- Random keys --------------------------------------------------------- */

/* Offsets of every "__rand_int__" in buf[0..len), in order, into pos (at most
 * max of them); returns how many there are (which may exceed max). */
inline size_t zbFindRandMarks(const char *buf, size_t len, size_t *pos, size_t max) {
    size_t n = 0;
    for (size_t i = 0; i + ZB_RAND_LEN <= len;) {
        const void *hit = memmem(buf + i, len - i, ZB_RAND_MARK, ZB_RAND_LEN);
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<const char *>(hit) - buf);
        if (n < max) pos[n] = at;
        n++;
        i = at + ZB_RAND_LEN;
    }
    return n;
}

/* Writes v (below 10^12) as exactly 12 zero-padded digits at p. */
inline void zbWriteRandKey(char *p, uint64_t v) {
    for (int i = static_cast<int>(ZB_RAND_LEN) - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

/* xorshift64*: cheap, and good enough to spread keys; state must not be 0. */
inline uint64_t zbRandNext(uint64_t *state) {
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

/* Uniform in [0, n) without a division. */
inline uint64_t zbRandBelow(uint64_t *state, uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(zbRandNext(state)) * n) >> 64);
}

/* The first key of a formatted request "*N\r\n$L\r\n<name>\r\n$L\r\n<key>\r\n..."
 * (the second argument): its offset and length, or false when there is none. */
inline bool zbFirstKeySpan(const char *req, size_t len, size_t *off, size_t *klen) {
    size_t pos = 0;
    auto line = [&](char type, long long *v) {
        if (pos >= len || req[pos] != type) return false;
        const char *nl = static_cast<const char *>(memchr(req + pos, '\n', len - pos));
        if (!nl || nl == req + pos + 1 || nl[-1] != '\r') return false;
        if (!string2ll(req + pos + 1, static_cast<size_t>(nl - 1 - (req + pos + 1)), v) || *v < 0) return false;
        pos = static_cast<size_t>(nl + 1 - req);
        return true;
    };
    long long argc, l;
    if (!line('*', &argc) || argc < 2 || !line('$', &l) || pos + static_cast<size_t>(l) + 2 > len) return false;
    pos += static_cast<size_t>(l) + 2;
    if (!line('$', &l) || pos + static_cast<size_t>(l) > len) return false;
    *off = pos;
    *klen = static_cast<size_t>(l);
    return true;
}

/* ---- Latency histogram ----------------------------------------------------- */

constexpr int ZB_HIST_SUBBITS = 7;
constexpr int ZB_HIST_SUB = 1 << ZB_HIST_SUBBITS;
constexpr int ZB_HIST_BUCKETS = (64 - ZB_HIST_SUBBITS + 1) * ZB_HIST_SUB;

struct zbHistogram {
    uint64_t count;
    uint64_t sum; /* nanoseconds: room for 10^10 requests of 30 minutes */
    uint64_t min, max;
    uint64_t buckets[ZB_HIST_BUCKETS];
};

inline void zbHistReset(zbHistogram *h) {
    memset(h, 0, sizeof(*h));
    h->min = UINT64_MAX;
}

inline int zbHistIndex(uint64_t v) {
    if (v < static_cast<uint64_t>(ZB_HIST_SUB)) return static_cast<int>(v);
    int shift = 63 - __builtin_clzll(v) - ZB_HIST_SUBBITS;
    return shift * ZB_HIST_SUB + static_cast<int>(v >> shift);
}

/* The smallest value of bucket i, and its width. */
inline uint64_t zbHistLow(int i, uint64_t *width) {
    if (i < 2 * ZB_HIST_SUB) {
        *width = 1;
        return static_cast<uint64_t>(i);
    }
    int shift = i / ZB_HIST_SUB - 1;
    *width = 1ULL << shift;
    return static_cast<uint64_t>(i - shift * ZB_HIST_SUB) << shift;
}

inline void zbHistRecord(zbHistogram *h, uint64_t ns) {
    h->buckets[zbHistIndex(ns)]++;
    h->count++;
    h->sum += ns;
    if (ns < h->min) h->min = ns;
    if (ns > h->max) h->max = ns;
}

inline void zbHistMerge(zbHistogram *into, const zbHistogram *from) {
    for (int i = 0; i < ZB_HIST_BUCKETS; i++) into->buckets[i] += from->buckets[i];
    into->count += from->count;
    into->sum += from->sum;
    if (from->min < into->min) into->min = from->min;
    if (from->max > into->max) into->max = from->max;
}

/* The value at percentile q (0..100): the middle of the bucket holding the
 * ceil(q% of count)-th smallest sample, kept within [min, max]. 0 when empty. */
inline uint64_t zbHistPercentile(const zbHistogram *h, double q) {
    if (h->count == 0) return 0;
    double r = q / 100.0 * static_cast<double>(h->count);
    uint64_t rank = static_cast<uint64_t>(r);
    if (static_cast<double>(rank) < r) rank++;
    if (rank < 1) rank = 1;
    if (rank > h->count) rank = h->count;
    uint64_t seen = 0;
    for (int i = 0; i < ZB_HIST_BUCKETS; i++) {
        seen += h->buckets[i];
        if (seen >= rank) {
            uint64_t width, v = zbHistLow(i, &width);
            v += (width - 1) / 2;
            if (v < h->min) v = h->min;
            if (v > h->max) v = h->max;
            return v;
        }
    }
    return h->max;
}

/* ---- Reply scanning ------------------------------------------------------ */

/* Progress through one reply; zero-initialise before its first byte. */
struct zbScanState {
    size_t pos;     /* first byte not yet scanned */
    long long need; /* items still to complete; 0 before the type byte */
};

/* Scans the reply that starts at p[0] (p[0..len) holds everything received
 * so far, st the progress of earlier calls on the same reply). 1: complete,
 * st->pos is its length; 0: more bytes are needed; -1: malformed. */
inline int zbScanReply(const char *p, size_t len, zbScanState *st) {
    if (st->need == 0) st->need = 1;
    size_t pos = st->pos;
    while (st->need > 0) {
        if (pos >= len) break;
        const char *cr = static_cast<const char *>(memchr(p + pos, '\r', len - pos));
        if (!cr || cr + 1 >= p + len) break;
        if (cr[1] != '\n') return -1;
        const char type = p[pos];
        size_t line = static_cast<size_t>(cr - p) + 2; /* first byte after the line */
        long long n = 0;
        switch (type) {
        case '+': case '-': case ':': case ',': case '_': case '#': case '(':
            st->need--;
            pos = line;
            continue;
        case '$': case '=': case '!': case '*': case '~': case '>': case '%': case '|': {
            const char *d = p + pos + 1;
            bool neg = d < cr && *d == '-';
            if (neg) d++;
            if (d == cr || cr - d > 12) return -1;
            for (; d < cr; d++) {
                if (*d < '0' || *d > '9') return -1;
                n = n * 10 + (*d - '0');
            }
            /* -1 is a null, which an error blob cannot be. */
            if (neg && (n != 1 || type == '!')) return -1;
            if (neg) n = -1;
            break;
        }
        default:
            return -1;
        }
        if (type == '$' || type == '=' || type == '!') {
            if (n >= 0) {
                size_t end = line + static_cast<size_t>(n) + 2;
                if (end > len) break; /* the whole payload is needed */
                if (p[end - 2] != '\r' || p[end - 1] != '\n') return -1;
                line = end;
            }
            st->need--;
        } else if (type == '|') {
            /* Attributes precede the item they describe: it is still due. */
            if (n < 0) return -1;
            st->need += 2 * n;
        } else {
            st->need--;
            if (n > 0) st->need += type == '%' ? 2 * n : n;
        }
        pos = line;
    }
    st->pos = pos;
    return st->need == 0 ? 1 : 0;
}
