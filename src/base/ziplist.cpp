/* ziplist: see ziplist.h for the layout and the contract.
 *
 * Invariants every function relies on (and the deep check enforces):
 *   - zlbytes is the allocation's logical size and its last byte is 0xFF;
 *   - zltail is the offset of the last entry, or 10 when there is none;
 *   - zllen is the entry count, or 65535 when the count is unknown;
 *   - every entry's prevlen equals the byte length of the entry before it
 *     (0 for the first); a 5-byte prevlen may hold a value below 254.
 *
 * Entries met while walking are decoded with zipEntrySafe, which refuses to
 * read outside [first entry, end byte]; a refusal during a normal walk means
 * the block is corrupt and is fatal. */
#include "base/ziplist.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endianconv.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "base/zmalloc.h"

namespace {

constexpr unsigned char ZIP_END = 255;
constexpr unsigned char ZIP_BIG_PREVLEN = 254;

constexpr unsigned char ZIP_STR_MASK = 0xc0;
constexpr unsigned char ZIP_STR_06B = 0 << 6;
constexpr unsigned char ZIP_STR_14B = 1 << 6;
constexpr unsigned char ZIP_STR_32B = 2 << 6;
constexpr unsigned char ZIP_INT_16B = 0xc0 | 0 << 4;
constexpr unsigned char ZIP_INT_32B = 0xc0 | 1 << 4;
constexpr unsigned char ZIP_INT_64B = 0xc0 | 2 << 4;
constexpr unsigned char ZIP_INT_24B = 0xc0 | 3 << 4;
constexpr unsigned char ZIP_INT_8B = 0xfe;
constexpr unsigned char ZIP_INT_IMM_MIN = 0xf1; /* 11110001: the value 0 */
constexpr unsigned char ZIP_INT_IMM_MAX = 0xfd; /* 11111101: the value 12 */
constexpr unsigned char ZIP_INT_IMM_MASK = 0x0f;

constexpr int64_t INT24_MAX = 0x7fffff;
constexpr int64_t INT24_MIN = -INT24_MAX - 1;

constexpr size_t ZIPLIST_HEADER_SIZE = 10;
constexpr size_t ZIPLIST_END_SIZE = 1;
constexpr size_t ZIPLIST_EMPTY_SIZE = ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE;
constexpr size_t ZIPLIST_MAX_SAFETY_SIZE = 1 << 30;

/* Longest text that may still be a 64-bit integer, with room to spare. */
constexpr unsigned int ZIP_MAX_INT_TEXT = 31;

/* --- Header fields ---------------------------------------------------------- */

inline uint32_t zlBytes(const unsigned char *zl) { return loadLE32(zl); }
inline void zlSetBytes(unsigned char *zl, uint32_t v) { storeLE32(zl, v); }
inline uint32_t zlTailOffset(const unsigned char *zl) { return loadLE32(zl + 4); }
inline void zlSetTailOffset(unsigned char *zl, size_t v) { storeLE32(zl + 4, static_cast<uint32_t>(v)); }
inline uint16_t zlLength(const unsigned char *zl) { return loadLE16(zl + 8); }
inline void zlSetLength(unsigned char *zl, unsigned int v) { storeLE16(zl + 8, static_cast<uint16_t>(v)); }
inline unsigned char *zlEntryHead(unsigned char *zl) { return zl + ZIPLIST_HEADER_SIZE; }
inline unsigned char *zlEntryTail(unsigned char *zl) { return zl + zlTailOffset(zl); }

/* A saturated count stays saturated: only a full walk can recover it. */
inline void zlIncrLength(unsigned char *zl, int incr) {
    unsigned int len = zlLength(zl);
    if (len < UINT16_MAX) zlSetLength(zl, static_cast<unsigned int>(static_cast<int>(len) + incr));
}

/* --- Entries ---------------------------------------------------------------- */

struct zlentry {
    unsigned int prevrawlensize; /* bytes of the prevlen field: 1 or 5 */
    unsigned int prevrawlen;     /* length of the previous entry */
    unsigned int lensize;        /* bytes of the encoding field */
    unsigned int len;            /* payload bytes */
    unsigned int headersize;     /* prevrawlensize + lensize */
    unsigned char encoding;      /* first encoding byte, length bits masked for strings */
    unsigned char *p;            /* start of the entry */
};

inline bool zipIsStr(unsigned char enc) { return (enc & ZIP_STR_MASK) < ZIP_STR_MASK; }

/* Size of the encoding field given its first byte; 0 when the byte is invalid. */
inline unsigned int zipEncodingLenSize(unsigned char b) {
    if (b < ZIP_STR_14B) return 1;
    if (b < ZIP_STR_32B) return 2;
    if (b == ZIP_STR_32B) return 5;
    if (b < ZIP_STR_MASK) return 0; /* 10xxxxxx other than 0x80 */
    switch (b) {
        case ZIP_INT_8B:
        case ZIP_INT_16B:
        case ZIP_INT_24B:
        case ZIP_INT_32B:
        case ZIP_INT_64B:
            return 1;
        default:
            return (b >= ZIP_INT_IMM_MIN && b <= ZIP_INT_IMM_MAX) ? 1 : 0;
    }
}

inline unsigned char zipEntryEncoding(unsigned char b) { return b < ZIP_STR_MASK ? (b & ZIP_STR_MASK) : b; }

inline unsigned int zipIntSize(unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: return 1;
        case ZIP_INT_16B: return 2;
        case ZIP_INT_24B: return 3;
        case ZIP_INT_32B: return 4;
        case ZIP_INT_64B: return 8;
        default: break;
    }
    if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return 0;
    serverPanic("Invalid integer encoding 0x%02X", encoding);
}

/* Payload length from an encoding field whose lensize bytes are readable. */
inline unsigned int zipPayloadLen(const unsigned char *q, unsigned char encoding) {
    switch (encoding) {
        case ZIP_STR_06B: return q[0] & 0x3f;
        case ZIP_STR_14B: return (static_cast<unsigned int>(q[0] & 0x3f) << 8) | q[1];
        case ZIP_STR_32B:
            return (static_cast<unsigned int>(q[1]) << 24) | (static_cast<unsigned int>(q[2]) << 16) |
                   (static_cast<unsigned int>(q[3]) << 8) | q[4];
        default: return zipIntSize(encoding);
    }
}

inline unsigned int zipPrevLenSize(const unsigned char *p) { return p[0] < ZIP_BIG_PREVLEN ? 1 : 5; }
inline unsigned int zipPrevLen(const unsigned char *p) { return p[0] < ZIP_BIG_PREVLEN ? p[0] : loadLE32(p + 1); }

inline unsigned int zipStorePrevEntryLengthLarge(unsigned char *p, size_t len) {
    if (p) {
        p[0] = ZIP_BIG_PREVLEN;
        storeLE32(p + 1, static_cast<uint32_t>(len));
    }
    return 5;
}

/* Writes len in the smallest prevlen form (when p is not null); returns its size. */
inline unsigned int zipStorePrevEntryLength(unsigned char *p, size_t len) {
    if (len < ZIP_BIG_PREVLEN) {
        if (p) p[0] = static_cast<unsigned char>(len);
        return 1;
    }
    return zipStorePrevEntryLengthLarge(p, len);
}

/* Change of the prevlen field size at p if it had to hold len: -4, 0 or +4. */
inline int zipPrevLenByteDiff(const unsigned char *p, size_t len) {
    return static_cast<int>(zipStorePrevEntryLength(nullptr, len)) - static_cast<int>(zipPrevLenSize(p));
}

/* Writes the encoding field (when p is not null); returns its size. String
 * lengths are big-endian, unlike everything else in the block. */
unsigned int zipStoreEntryEncoding(unsigned char *p, unsigned char encoding, unsigned int rawlen) {
    unsigned char buf[5];
    unsigned int len = 1;
    if (zipIsStr(encoding)) {
        if (rawlen <= 0x3f) {
            buf[0] = static_cast<unsigned char>(ZIP_STR_06B | rawlen);
        } else if (rawlen <= 0x3fff) {
            len = 2;
            buf[0] = static_cast<unsigned char>(ZIP_STR_14B | ((rawlen >> 8) & 0x3f));
            buf[1] = static_cast<unsigned char>(rawlen & 0xff);
        } else {
            len = 5;
            buf[0] = ZIP_STR_32B;
            buf[1] = static_cast<unsigned char>((rawlen >> 24) & 0xff);
            buf[2] = static_cast<unsigned char>((rawlen >> 16) & 0xff);
            buf[3] = static_cast<unsigned char>((rawlen >> 8) & 0xff);
            buf[4] = static_cast<unsigned char>(rawlen & 0xff);
        }
    } else {
        buf[0] = encoding;
    }
    if (p) memcpy(p, buf, len);
    return len;
}

/* Decodes an entry of a block known to be sound. */
inline void zipEntry(unsigned char *p, zlentry *e) {
    e->p = p;
    e->prevrawlensize = zipPrevLenSize(p);
    e->prevrawlen = zipPrevLen(p);
    const unsigned char *q = p + e->prevrawlensize;
    e->lensize = zipEncodingLenSize(q[0]);
    serverAssert(e->lensize != 0);
    e->encoding = zipEntryEncoding(q[0]);
    e->len = zipPayloadLen(q, e->encoding);
    e->headersize = e->prevrawlensize + e->lensize;
}

/* Decodes the entry at p reading nothing outside [first entry, end byte];
 * 0 when the entry (or, with validatePrevlen, the start of the entry before
 * it) would lie outside, or when the encoding byte is invalid. */
int zipEntrySafe(unsigned char *zl, size_t zlbytes, unsigned char *p, zlentry *e, int validatePrevlen) {
    if (zlbytes < ZIPLIST_EMPTY_SIZE) return 0;
    const size_t first = ZIPLIST_HEADER_SIZE;
    const size_t last = zlbytes - ZIPLIST_END_SIZE; /* offset of the end byte */
    if (p < zl) return 0;
    const size_t off = static_cast<size_t>(p - zl);
    if (off < first || off >= last) return 0;

    e->p = p;
    e->prevrawlensize = p[0] < ZIP_BIG_PREVLEN ? 1 : 5;
    /* The encoding byte must lie before the end byte. */
    if (off + e->prevrawlensize >= last) return 0;
    e->prevrawlen = zipPrevLen(p);

    const size_t q = off + e->prevrawlensize;
    e->lensize = zipEncodingLenSize(zl[q]);
    if (e->lensize == 0) return 0;
    if (q + e->lensize > last) return 0;
    e->encoding = zipEntryEncoding(zl[q]);
    e->len = zipPayloadLen(zl + q, e->encoding);
    e->headersize = e->prevrawlensize + e->lensize;

    if (static_cast<uint64_t>(off) + e->headersize + e->len > last) return 0;
    if (validatePrevlen && e->prevrawlen > off - first) return 0;
    return 1;
}

inline void zipAssertValidEntry(unsigned char *zl, size_t zlbytes, unsigned char *p) {
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
}

inline unsigned int zipRawEntryLengthSafe(unsigned char *zl, size_t zlbytes, unsigned char *p) {
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 0));
    return e.headersize + e.len;
}

inline unsigned int zipRawEntryLength(unsigned char *p) {
    zlentry e;
    zipEntry(p, &e);
    return e.headersize + e.len;
}

/* Integer form of a value: only canonical decimal texts of 1..31 bytes
 * qualify, and they get the smallest encoding that holds them. */
int zipTryEncoding(const unsigned char *entry, unsigned int entrylen, long long *v, unsigned char *encoding) {
    long long value;
    if (entrylen == 0 || entrylen > ZIP_MAX_INT_TEXT) return 0;
    if (!string2ll(reinterpret_cast<const char *>(entry), entrylen, &value)) return 0;
    if (value >= 0 && value <= 12)
        *encoding = static_cast<unsigned char>(ZIP_INT_IMM_MIN + value);
    else if (value >= INT8_MIN && value <= INT8_MAX)
        *encoding = ZIP_INT_8B;
    else if (value >= INT16_MIN && value <= INT16_MAX)
        *encoding = ZIP_INT_16B;
    else if (value >= INT24_MIN && value <= INT24_MAX)
        *encoding = ZIP_INT_24B;
    else if (value >= INT32_MIN && value <= INT32_MAX)
        *encoding = ZIP_INT_32B;
    else
        *encoding = ZIP_INT_64B;
    *v = value;
    return 1;
}

void zipSaveInteger(unsigned char *p, long long value, unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: p[0] = static_cast<unsigned char>(static_cast<int8_t>(value)); break;
        case ZIP_INT_16B: storeLE16(p, static_cast<uint16_t>(static_cast<int16_t>(value))); break;
        case ZIP_INT_24B: {
            uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(value));
            p[0] = static_cast<unsigned char>(u & 0xff);
            p[1] = static_cast<unsigned char>((u >> 8) & 0xff);
            p[2] = static_cast<unsigned char>((u >> 16) & 0xff);
            break;
        }
        case ZIP_INT_32B: storeLE32(p, static_cast<uint32_t>(static_cast<int32_t>(value))); break;
        case ZIP_INT_64B: storeLE64(p, static_cast<uint64_t>(value)); break;
        default:
            /* Immediates carry the value in the encoding byte. */
            serverAssert(encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX);
            break;
    }
}

long long zipLoadInteger(const unsigned char *p, unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: return static_cast<int8_t>(p[0]);
        case ZIP_INT_16B: return static_cast<int16_t>(loadLE16(p));
        case ZIP_INT_24B: {
            uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16);
            if (u & 0x800000) u |= 0xff000000u;
            return static_cast<int32_t>(u);
        }
        case ZIP_INT_32B: return static_cast<int32_t>(loadLE32(p));
        case ZIP_INT_64B: return static_cast<int64_t>(loadLE64(p));
        default:
            serverAssert(encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX);
            return (encoding & ZIP_INT_IMM_MASK) - 1;
    }
}

/* --- Structural changes ----------------------------------------------------- */

unsigned char *ziplistResize(unsigned char *zl, size_t len) {
    serverAssert(len < UINT32_MAX);
    zl = static_cast<unsigned char *>(zrealloc(zl, len));
    zlSetBytes(zl, static_cast<uint32_t>(len));
    zl[len - 1] = ZIP_END;
    return zl;
}

/* The entry at p changed length: make the following prevlen fields agree.
 * Fields only grow here (a 5-byte field keeps 5 bytes even for a small
 * value), so the walk stops at the first field that already fits, and all
 * growing entries are rebuilt with one reallocation and one backward pass. */
unsigned char *__ziplistCascadeUpdate(unsigned char *zl, unsigned char *p) {
    zlentry cur;
    const size_t curlen = zlBytes(zl);
    const size_t delta = 4;
    size_t extra = 0, cnt = 0;

    if (p[0] == ZIP_END) return zl;
    zipEntry(p, &cur);
    const size_t firstentrylen = cur.headersize + cur.len;
    size_t prevlen = firstentrylen;
    size_t prevlensize = zipStorePrevEntryLength(nullptr, prevlen);
    size_t prevoffset = static_cast<size_t>(p - zl);
    p += prevlen;

    while (p[0] != ZIP_END) {
        serverAssert(zipEntrySafe(zl, curlen, p, &cur, 0));
        if (cur.prevrawlen == prevlen) break;
        if (cur.prevrawlensize >= prevlensize) {
            if (cur.prevrawlensize == prevlensize)
                zipStorePrevEntryLength(p, prevlen);
            else
                zipStorePrevEntryLengthLarge(p, prevlen);
            break;
        }
        /* 0 is the head of a merged-in block, whose prevlen was never set. */
        serverAssert(cur.prevrawlen == 0 || cur.prevrawlen + delta == prevlen);
        size_t rawlen = cur.headersize + cur.len;
        prevlen = rawlen + delta;
        prevlensize = zipStorePrevEntryLength(nullptr, prevlen);
        prevoffset = static_cast<size_t>(p - zl);
        p += rawlen;
        extra += delta;
        cnt++;
    }
    if (extra == 0) return zl;

    /* The tail entry's own growth does not move its start. */
    if (zlTailOffset(zl) == prevoffset) {
        if (extra - delta != 0) zlSetTailOffset(zl, zlTailOffset(zl) + extra - delta);
    } else {
        zlSetTailOffset(zl, zlTailOffset(zl) + extra);
    }

    size_t offset = static_cast<size_t>(p - zl);
    zl = ziplistResize(zl, curlen + extra);
    p = zl + offset;
    memmove(p + extra, p, curlen - offset - 1);
    p += extra;

    /* Rebuild the grown entries from the last one back: each moves up by the
     * growth of those before it, so no entry overwrites one not yet moved. */
    while (cnt) {
        zipEntry(zl + prevoffset, &cur);
        size_t rawlen = cur.headersize + cur.len;
        size_t body = rawlen - cur.prevrawlensize;
        memmove(p - body, zl + prevoffset + cur.prevrawlensize, body);
        p -= rawlen + delta;
        zipStorePrevEntryLengthLarge(p, cnt == 1 ? firstentrylen : cur.prevrawlen + delta);
        prevoffset -= cur.prevrawlen;
        cnt--;
    }
    return zl;
}

/* Deletes up to num entries starting at p. */
unsigned char *__ziplistDelete(unsigned char *zl, unsigned char *p, unsigned int num) {
    zlentry first;
    const size_t zlbytes = zlBytes(zl);
    unsigned int deleted = 0;
    int nextdiff = 0;

    if (p[0] == ZIP_END) return zl;
    zipEntry(p, &first);
    for (unsigned int i = 0; p[0] != ZIP_END && i < num; i++) {
        p += zipRawEntryLengthSafe(zl, zlbytes, p);
        deleted++;
    }
    const size_t totlen = static_cast<size_t>(p - first.p);
    if (totlen == 0) return zl;

    if (p[0] != ZIP_END) {
        /* The follower now records the length of the entry before the range.
         * A larger field always fits: it can only need 5 bytes if one of
         * the deleted entries had a 5-byte prevlen itself. */
        nextdiff = zipPrevLenByteDiff(p, first.prevrawlen);
        p -= nextdiff;
        serverAssert(p >= first.p && p < zl + zlbytes - 1);
        zipStorePrevEntryLength(p, first.prevrawlen);

        zlSetTailOffset(zl, zlTailOffset(zl) - totlen);
        zlentry tail;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &tail, 1));
        if (p[tail.headersize + tail.len] != ZIP_END) zlSetTailOffset(zl, zlTailOffset(zl) + nextdiff);

        memmove(first.p, p, zlbytes - static_cast<size_t>(p - zl) - 1);
    } else {
        /* The range reached the end: the entry before it is the new tail. */
        zlSetTailOffset(zl, static_cast<size_t>(first.p - zl) - first.prevrawlen);
    }

    size_t offset = static_cast<size_t>(first.p - zl);
    zl = ziplistResize(zl, zlbytes - totlen + nextdiff);
    zlIncrLength(zl, -static_cast<int>(deleted));
    p = zl + offset;
    if (nextdiff != 0) zl = __ziplistCascadeUpdate(zl, p);
    return zl;
}

/* Inserts s before the entry at p (or appends when p is the end byte). */
unsigned char *__ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen) {
    const size_t curlen = zlBytes(zl);
    size_t prevlen = 0;
    long long value = 123456789; /* keeps the compiler quiet; set when used */
    unsigned char encoding = 0;

    if (p[0] != ZIP_END) {
        prevlen = zipPrevLen(p);
    } else {
        unsigned char *ptail = zlEntryTail(zl);
        if (ptail[0] != ZIP_END) prevlen = zipRawEntryLengthSafe(zl, curlen, ptail);
    }

    size_t reqlen;
    if (zipTryEncoding(s, slen, &value, &encoding)) {
        reqlen = zipIntSize(encoding);
    } else {
        reqlen = slen; /* encoding stays ZIP_STR_06B: the length picks the form */
    }
    reqlen += zipStorePrevEntryLength(nullptr, prevlen);
    reqlen += zipStoreEntryEncoding(nullptr, encoding, slen);

    /* The follower's prevlen must now hold reqlen. Shrinking its field while
     * the new entry is under 4 bytes would shrink the block before the move,
     * losing its last bytes: keep the 5-byte field instead. */
    int forcelarge = 0;
    int nextdiff = (p[0] != ZIP_END) ? zipPrevLenByteDiff(p, reqlen) : 0;
    if (nextdiff == -4 && reqlen < 4) {
        nextdiff = 0;
        forcelarge = 1;
    }

    size_t offset = static_cast<size_t>(p - zl);
    size_t newlen = curlen + reqlen + nextdiff;
    zl = ziplistResize(zl, newlen);
    p = zl + offset;

    if (p[0] != ZIP_END) {
        memmove(p + reqlen, p - nextdiff, curlen - offset - 1 + nextdiff);
        if (forcelarge)
            zipStorePrevEntryLengthLarge(p + reqlen, reqlen);
        else
            zipStorePrevEntryLength(p + reqlen, reqlen);

        zlSetTailOffset(zl, zlTailOffset(zl) + reqlen);
        zlentry tail;
        serverAssert(zipEntrySafe(zl, newlen, p + reqlen, &tail, 1));
        if (p[reqlen + tail.headersize + tail.len] != ZIP_END) zlSetTailOffset(zl, zlTailOffset(zl) + nextdiff);
    } else {
        zlSetTailOffset(zl, offset);
    }

    if (nextdiff != 0) {
        offset = static_cast<size_t>(p - zl);
        zl = __ziplistCascadeUpdate(zl, p + reqlen);
        p = zl + offset;
    }

    p += zipStorePrevEntryLength(p, prevlen);
    p += zipStoreEntryEncoding(p, encoding, slen);
    if (zipIsStr(encoding))
        memcpy(p, s, slen);
    else
        zipSaveInteger(p, value, encoding);
    zlIncrLength(zl, 1);
    return zl;
}

}  // namespace

/* --- Public interface ------------------------------------------------------- */

unsigned char *ziplistNew(void) {
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(ZIPLIST_EMPTY_SIZE));
    zlSetBytes(zl, ZIPLIST_EMPTY_SIZE);
    zlSetTailOffset(zl, ZIPLIST_HEADER_SIZE);
    zlSetLength(zl, 0);
    zl[ZIPLIST_EMPTY_SIZE - 1] = ZIP_END;
    return zl;
}

unsigned char *ziplistMerge(unsigned char **first, unsigned char **second) {
    if (first == nullptr || *first == nullptr || second == nullptr || *second == nullptr) return nullptr;
    if (*first == *second) return nullptr;

    const size_t first_bytes = zlBytes(*first);
    const size_t first_len = ziplistLen(*first);
    const size_t second_bytes = zlBytes(*second);
    const size_t second_len = ziplistLen(*second);
    const size_t first_offset = zlTailOffset(*first);
    const size_t second_offset = zlTailOffset(*second);
    const bool second_empty = (*second)[ZIPLIST_HEADER_SIZE] == ZIP_END;

    /* Grow the longer block in place: it has more bytes to keep still. */
    const bool append = first_len >= second_len;
    unsigned char *target = append ? *first : *second;

    const size_t zlbytes = first_bytes + second_bytes - ZIPLIST_HEADER_SIZE - ZIPLIST_END_SIZE;
    size_t zllength = first_len + second_len;
    if (zllength > UINT16_MAX) zllength = UINT16_MAX;
    serverAssert(zlbytes < UINT32_MAX);

    target = static_cast<unsigned char *>(zrealloc(target, zlbytes));
    if (append) {
        memcpy(target + first_bytes - ZIPLIST_END_SIZE, *second + ZIPLIST_HEADER_SIZE,
               second_bytes - ZIPLIST_HEADER_SIZE);
    } else {
        memmove(target + first_bytes - ZIPLIST_END_SIZE, target + ZIPLIST_HEADER_SIZE,
                second_bytes - ZIPLIST_HEADER_SIZE);
        memcpy(target, *first, first_bytes - ZIPLIST_END_SIZE);
    }

    zlSetBytes(target, static_cast<uint32_t>(zlbytes));
    zlSetLength(target, static_cast<unsigned int>(zllength));
    /* An empty second block has no tail of its own: the first's stays. */
    if (second_empty)
        zlSetTailOffset(target, first_offset);
    else
        zlSetTailOffset(target, (first_bytes - ZIPLIST_END_SIZE) + (second_offset - ZIPLIST_HEADER_SIZE));

    /* The second's former head still records prevlen 0. */
    target = __ziplistCascadeUpdate(target, target + first_offset);

    if (append) {
        zfree(*second);
        *second = nullptr;
        *first = target;
    } else {
        zfree(*first);
        *first = nullptr;
        *second = target;
    }
    return target;
}

unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s, unsigned int slen, int where) {
    unsigned char *p = (where == ZIPLIST_HEAD) ? zlEntryHead(zl) : zl + zlBytes(zl) - ZIPLIST_END_SIZE;
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistIndex(unsigned char *zl, int index) {
    unsigned char *p;
    const size_t zlbytes = zlBytes(zl);
    if (index < 0) {
        long long steps = -static_cast<long long>(index) - 1;
        p = zlEntryTail(zl);
        if (p[0] != ZIP_END) {
            /* No need for full decoding: prevlen is all a backward step needs. */
            unsigned int prevlen = zipPrevLen(p);
            while (prevlen > 0 && steps > 0) {
                p -= prevlen;
                serverAssert(p >= zl + ZIPLIST_HEADER_SIZE && p < zl + zlbytes - ZIPLIST_END_SIZE);
                prevlen = zipPrevLen(p);
                steps--;
            }
        }
        if (p[0] == ZIP_END || steps > 0) return nullptr;
    } else {
        p = zlEntryHead(zl);
        for (int steps = index; steps > 0; steps--) {
            if (p[0] == ZIP_END) return nullptr;
            p += zipRawEntryLengthSafe(zl, zlbytes, p);
        }
        if (p[0] == ZIP_END) return nullptr;
    }
    zipAssertValidEntry(zl, zlbytes, p);
    return p;
}

unsigned char *ziplistNext(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) return nullptr;
    p += zipRawEntryLength(p);
    if (p[0] == ZIP_END) return nullptr;
    zipAssertValidEntry(zl, zlBytes(zl), p);
    return p;
}

unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) {
        p = zlEntryTail(zl);
        return (p[0] == ZIP_END) ? nullptr : p;
    }
    if (p == zlEntryHead(zl)) return nullptr;
    unsigned int prevlen = zipPrevLen(p);
    serverAssert(prevlen > 0);
    p -= prevlen;
    zipAssertValidEntry(zl, zlBytes(zl), p);
    return p;
}

unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen, long long *lval) {
    if (p == nullptr || p[0] == ZIP_END) return 0;
    if (sval) *sval = nullptr;
    zlentry entry;
    zipEntry(p, &entry);
    if (zipIsStr(entry.encoding)) {
        if (sval) {
            *slen = entry.len;
            *sval = p + entry.headersize;
        }
    } else if (lval) {
        *lval = zipLoadInteger(p + entry.headersize, entry.encoding);
    }
    return 1;
}

unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen) {
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p) {
    size_t offset = static_cast<size_t>(*p - zl);
    zl = __ziplistDelete(zl, *p, 1);
    *p = zl + offset;
    return zl;
}

unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num) {
    unsigned char *p = ziplistIndex(zl, index);
    return (p == nullptr) ? zl : __ziplistDelete(zl, p, num);
}

unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen) {
    zlentry entry;
    zipEntry(p, &entry);

    long long value = 0;
    unsigned char encoding = 0;
    size_t reqlen;
    if (zipTryEncoding(s, slen, &value, &encoding)) {
        reqlen = zipIntSize(encoding) + zipStoreEntryEncoding(nullptr, encoding, slen);
    } else {
        reqlen = slen + zipStoreEntryEncoding(nullptr, encoding, slen);
    }

    if (reqlen == static_cast<size_t>(entry.lensize) + entry.len) {
        /* Same size: overwrite in place, prevlen and the rest untouched. */
        p += entry.prevrawlensize;
        p += zipStoreEntryEncoding(p, encoding, slen);
        if (zipIsStr(encoding))
            memcpy(p, s, slen);
        else
            zipSaveInteger(p, value, encoding);
    } else {
        zl = ziplistDelete(zl, &p);
        zl = ziplistInsert(zl, p, s, slen);
    }
    return zl;
}

unsigned int ziplistCompare(unsigned char *p, const unsigned char *sstr, unsigned int slen) {
    if (p[0] == ZIP_END) return 0;
    zlentry entry;
    zipEntry(p, &entry);
    if (zipIsStr(entry.encoding)) {
        return entry.len == slen && memcmp(p + entry.headersize, sstr, slen) == 0;
    }
    long long sval;
    unsigned char sencoding;
    if (zipTryEncoding(sstr, slen, &sval, &sencoding))
        return zipLoadInteger(p + entry.headersize, entry.encoding) == sval;
    return 0;
}

unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip) {
    const size_t zlbytes = zlBytes(zl);
    unsigned int skipcnt = 0;
    /* The search text is parsed as an integer at most once, on the first
     * integer entry; UCHAR_MAX records that it is not one. */
    unsigned char vencoding = 0;
    long long vll = 0;

    while (p[0] != ZIP_END) {
        zlentry e;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
        unsigned char *q = p + e.headersize;
        if (skipcnt == 0) {
            if (zipIsStr(e.encoding)) {
                if (e.len == vlen && memcmp(q, vstr, vlen) == 0) return p;
            } else {
                if (vencoding == 0 && !zipTryEncoding(vstr, vlen, &vll, &vencoding)) vencoding = UCHAR_MAX;
                if (vencoding != UCHAR_MAX && zipLoadInteger(q, e.encoding) == vll) return p;
            }
            skipcnt = skip;
        } else {
            skipcnt--;
        }
        p = q + e.len;
    }
    return nullptr;
}

unsigned int ziplistLen(unsigned char *zl) {
    unsigned int len = zlLength(zl);
    if (len < UINT16_MAX) return len;
    const size_t zlbytes = zlBytes(zl);
    len = 0;
    unsigned char *p = zlEntryHead(zl);
    while (p[0] != ZIP_END) {
        p += zipRawEntryLengthSafe(zl, zlbytes, p);
        len++;
    }
    /* Deletions may have brought the count back into range. */
    if (len < UINT16_MAX) zlSetLength(zl, len);
    return len;
}

size_t ziplistBlobLen(const unsigned char *zl) { return zlBytes(zl); }

void ziplistRepr(unsigned char *zl) {
    printf("{total bytes %u} {num entries %u}\n{tail offset %u}\n", zlBytes(zl), zlLength(zl), zlTailOffset(zl));
    unsigned char *p = zlEntryHead(zl);
    int index = 0;
    const size_t zlbytes = zlBytes(zl);
    while (p[0] != ZIP_END) {
        zlentry e;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
        printf("{\n\taddr %p,\n\tindex %2d,\n\toffset %5lu,\n\thdr+entry len: %5u,\n\thdr len%2u,\n"
               "\tprevrawlen: %5u,\n\tprevrawlensize: %2u,\n\tpayload %5u\n",
               static_cast<void *>(p), index, static_cast<unsigned long>(p - zl), e.headersize + e.len,
               e.headersize, e.prevrawlen, e.prevrawlensize, e.len);
        printf("\tbytes: ");
        for (unsigned int i = 0; i < e.headersize + e.len; i++) printf("%02x|", p[i]);
        printf("\n");
        if (zipIsStr(e.encoding)) {
            printf("\t[str]");
            const unsigned int shown = e.len > 40 ? 40 : e.len;
            fwrite(p + e.headersize, shown, 1, stdout);
            if (e.len > shown) printf("...");
        } else {
            printf("\t[int]%lld", zipLoadInteger(p + e.headersize, e.encoding));
        }
        printf("\n}\n");
        p += e.headersize + e.len;
        index++;
    }
    printf("{end}\n\n");
}

int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata) {
    /* The header and the end byte must be there before anything is read. */
    if (size < ZIPLIST_EMPTY_SIZE) return 0;
    const size_t bytes = zlBytes(zl);
    if (bytes != size) return 0;
    if (zl[size - ZIPLIST_END_SIZE] != ZIP_END) return 0;
    if (zlTailOffset(zl) > size - ZIPLIST_END_SIZE) return 0;
    if (!deep) return 1;

    unsigned int count = 0;
    const unsigned int header_count = zlLength(zl);
    unsigned char *p = zl + ZIPLIST_HEADER_SIZE;
    unsigned char *prev = nullptr;
    size_t prev_raw_size = 0;
    while (*p != ZIP_END) {
        zlentry e;
        if (!zipEntrySafe(zl, size, p, &e, 1)) return 0;
        if (e.prevrawlen != prev_raw_size) return 0;
        if (entry_cb && !entry_cb(p, cb_userdata)) return 0;
        prev_raw_size = e.headersize + e.len;
        prev = p;
        p += prev_raw_size;
        count++;
    }
    if (p != zl + size - ZIPLIST_END_SIZE) return 0;
    /* The tail offset must name the last entry; with no entry, the end byte
     * (anything else would send an append to read the header as an entry). */
    if (prev != nullptr ? prev != zl + zlTailOffset(zl) : zlTailOffset(zl) != ZIPLIST_HEADER_SIZE) return 0;
    if (header_count != UINT16_MAX && count != header_count) return 0;
    return 1;
}

void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val) {
    serverAssert(total_count);
    int r = static_cast<int>((static_cast<unsigned long>(rand()) % total_count) * 2);
    unsigned char *p = ziplistIndex(zl, r);
    serverAssert(p != nullptr);
    serverAssert(ziplistGet(p, &key->sval, &key->slen, &key->lval));
    if (!val) return;
    p = ziplistNext(zl, p);
    serverAssert(p != nullptr);
    serverAssert(ziplistGet(p, &val->sval, &val->slen, &val->lval));
}

void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals) {
    if (count == 0) return;
    struct Pick {
        unsigned int index; /* entry index of the key */
        unsigned int order; /* output slot */
    };
    const unsigned int total_size = ziplistLen(zl) / 2;
    serverAssert(total_size);

    Pick *picks = static_cast<Pick *>(zmalloc(sizeof(Pick) * count));
    for (unsigned int i = 0; i < count; i++) {
        picks[i].index = (static_cast<unsigned int>(rand()) % total_size) * 2;
        picks[i].order = i;
    }
    /* One forward walk serves every draw once they are in entry order. */
    std::sort(picks, picks + count, [](const Pick &a, const Pick &b) { return a.index < b.index; });

    unsigned int zipindex = 0, pickindex = 0;
    unsigned char *p = ziplistIndex(zl, 0);
    while (pickindex < count && p) {
        unsigned char *kp = p;
        unsigned char *vp = ziplistNext(zl, kp);
        serverAssert(vp != nullptr);
        while (pickindex < count && zipindex == picks[pickindex].index) {
            unsigned int storeorder = picks[pickindex].order;
            ziplistEntry *k = &keys[storeorder];
            serverAssert(ziplistGet(kp, &k->sval, &k->slen, &k->lval));
            if (vals) {
                ziplistEntry *v = &vals[storeorder];
                serverAssert(ziplistGet(vp, &v->sval, &v->slen, &v->lval));
            }
            pickindex++;
        }
        zipindex += 2;
        p = ziplistNext(zl, vp);
    }
    zfree(picks);
}

unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals) {
    const unsigned int total_size = ziplistLen(zl) / 2;
    if (count > total_size) count = total_size;

    /* Selection sampling: with n pairs left and k still wanted, take this
     * pair with probability k/n; every k-subset is equally likely. */
    unsigned char *p = ziplistIndex(zl, 0);
    unsigned int index = 0, picked = 0, remaining = count;
    while (picked < count && p) {
        unsigned char *kp = p;
        unsigned char *vp = ziplistNext(zl, kp);
        serverAssert(vp != nullptr);
        double randomdouble = static_cast<double>(rand()) / RAND_MAX;
        double threshold = static_cast<double>(remaining) / (total_size - index);
        if (randomdouble <= threshold) {
            ziplistEntry *k = &keys[picked];
            serverAssert(ziplistGet(kp, &k->sval, &k->slen, &k->lval));
            if (vals) {
                ziplistEntry *v = &vals[picked];
                serverAssert(ziplistGet(vp, &v->sval, &v->slen, &v->lval));
            }
            remaining--;
            picked++;
        }
        p = ziplistNext(zl, vp);
        index++;
    }
    return picked;
}

int ziplistSafeToAdd(unsigned char *zl, size_t add) {
    size_t len = zl ? zlBytes(zl) : 0;
    return len + add <= ZIPLIST_MAX_SAFETY_SIZE;
}
