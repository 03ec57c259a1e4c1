/* listpack: see listpack.h for the layout and the contract.
 *
 * Invariants every function relies on (and the deep check enforces):
 *   - the header's total is the block's logical size and its last byte is
 *     the only 0xFF at an entry boundary;
 *   - every entry's backlen is the canonical (shortest by the thresholds
 *     below) encoding of its encoding-and-data size;
 *   - the header count is the number of entries, or 65535.
 *
 * Navigation re-checks each entry it reaches with lpValidateNext, so a walk
 * over a corrupt block stops the server instead of reading past the block. */
#include "base/listpack.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/serverassert.h"
#include "base/zmalloc.h"

namespace {

// Largest total a block may reach, since the header stores it in 32 bits; lpInsert and
// lpBatchAppend return null rather than grow past it.
constexpr uint64_t LP_MAX_BYTES = UINT32_MAX;

/* First-byte encodings. */
constexpr unsigned char LP_ENCODING_7BIT_UINT = 0x00, LP_ENCODING_7BIT_UINT_MASK = 0x80;
// The masked ranges do not overlap: 0x00-0x7F 7-bit integers, 0x80-0xBF 6-bit strings, 0xC0-0xDF
// 13-bit integers, 0xE0-0xEF 12-bit strings.
constexpr unsigned char LP_ENCODING_6BIT_STR = 0x80, LP_ENCODING_6BIT_STR_MASK = 0xC0;
constexpr unsigned char LP_ENCODING_13BIT_INT = 0xC0, LP_ENCODING_13BIT_INT_MASK = 0xE0;
constexpr unsigned char LP_ENCODING_12BIT_STR = 0xE0, LP_ENCODING_12BIT_STR_MASK = 0xF0;
// From 0xF0 up the whole byte is the encoding: a string with a 4-byte length, then integers with
// 2, 3, 4 and 8 data bytes; 0xF5-0xFE match nothing.
constexpr unsigned char LP_ENCODING_32BIT_STR = 0xF0;
constexpr unsigned char LP_ENCODING_16BIT_INT = 0xF1;
constexpr unsigned char LP_ENCODING_24BIT_INT = 0xF2;
constexpr unsigned char LP_ENCODING_32BIT_INT = 0xF3;
constexpr unsigned char LP_ENCODING_64BIT_INT = 0xF4;

/* Returned by lpGet for a byte that is no encoding (never met in checked data). */
constexpr long long LP_BAD_ENCODING_BASE = 12345678900000000LL;

// Assembled byte by byte, little-endian, so the block may sit at any address.
inline uint32_t lpGetTotalBytes(const unsigned char *lp) {
    return (uint32_t)lp[0] | ((uint32_t)lp[1] << 8) | ((uint32_t)lp[2] << 16) | ((uint32_t)lp[3] << 24);
}
inline void lpSetTotalBytes(unsigned char *lp, uint32_t v) {
    lp[0] = v & 0xff;
    lp[1] = (v >> 8) & 0xff;
    lp[2] = (v >> 16) & 0xff;
    lp[3] = (v >> 24) & 0xff;
}
// The count is the 16-bit field at offsets 4 and 5, after the 32-bit total.
inline uint32_t lpGetNumElements(const unsigned char *lp) { return (uint32_t)lp[4] | ((uint32_t)lp[5] << 8); }
inline void lpSetNumElements(unsigned char *lp, uint32_t v) {
    lp[4] = v & 0xff;
    lp[5] = (v >> 8) & 0xff;
}

/* Bytes the backlen of an entry of encoded size l takes. */
inline unsigned lpBacklenSize(uint64_t l) {
    // Each backlen byte carries 7 bits of the size: a size of 6 takes one byte, 200 takes two.
    if (l <= 127) return 1;
    if (l < 16383) return 2;
    if (l < 2097151) return 3;
    if (l < 268435455) return 4;
    return 5;
}

/* Writes the backlen of l at buf (most significant group first); returns its size. */
unsigned lpEncodeBacklen(unsigned char *buf, uint64_t l) {
    unsigned n = lpBacklenSize(l);
    if (buf) {
        for (unsigned i = 0; i < n; i++) {
            // Example l = 200, n = 2: the first byte is 200 >> 7 = 0x01 with no flag, the second
            // is (200 & 127) | 128 = 0xC8; the unflagged first byte is where a right-to-left
            // reader stops.
            unsigned shift = 7 * (n - 1 - i);
            unsigned char b = (unsigned char)((l >> shift) & 127);
            if (i != 0) b |= 128;
            buf[i] = b;
        }
    }
    return n;
}

/* Decodes the backlen whose last byte is at p, reading no byte before
 * `lowest`. Returns the value, or UINT64_MAX when invalid; *bytes gets its size. */
uint64_t lpDecodeBacklen(const unsigned char *p, const unsigned char *lowest, unsigned *bytes) {
    uint64_t val = 0;
    unsigned shift = 0, n = 0;
    for (;;) {
        // lowest keeps the read out of the data or header before it, and five bytes is the longest
        // backlen lpBacklenSize ever produces.
        if (p < lowest || n == 5) return UINT64_MAX;
        // Read from the last byte backwards, low group first: for 0x01 0xC8, 0xC8 gives 72 and is
        // flagged, 0x01 adds 1 << 7, total 200 in two bytes.
        val |= (uint64_t)(p[0] & 127) << shift;
        n++;
        if (!(p[0] & 128)) break;
        shift += 7;
        p--;
    }
    *bytes = n;
    return val;
}

/* Size of the encoding bytes that hold the length: what must be readable
 * before the entry's size is known. 0 for an invalid encoding. */
inline unsigned lpEncodingHeaderSize(unsigned char b) {
    if ((b & LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT) return 1;
    if ((b & LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR) return 1;
    if ((b & LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT) return 1;
    // A 12-bit string needs its second byte to know its length, and a 32-bit string its four
    // length bytes, before lpEncodedSize may run.
    if ((b & LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR) return 2;
    if (b == LP_ENCODING_32BIT_STR) return 5;
    if (b >= LP_ENCODING_16BIT_INT && b <= LP_ENCODING_64BIT_INT) return 1;
    if (b == LP_EOF) return 1;
    return 0;
}

/* Encoding-and-data size of the entry at p; its length bytes must be readable. */
inline uint64_t lpEncodedSize(const unsigned char *p) {
    unsigned char b = p[0];
    if ((b & LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT) return 1;
    // Example: 0x85 is a 6-bit string of 5 bytes, so 6 bytes of encoding and data.
    if ((b & LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR) return 1 + (uint64_t)(b & 0x3F);
    if ((b & LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT) return 2;
    // Example: 0xE1 0x2C holds length 0x12C = 300, so 302 bytes.
    if ((b & LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR) return 2 + (((uint64_t)(b & 0x0F) << 8) | p[1]);
    switch (b) {
    case LP_ENCODING_32BIT_STR:
        return 5 + ((uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16) | ((uint64_t)p[4] << 24));
    case LP_ENCODING_16BIT_INT: return 3;
    case LP_ENCODING_24BIT_INT: return 4;
    case LP_ENCODING_32BIT_INT: return 5;
    case LP_ENCODING_64BIT_INT: return 9;
    case LP_EOF: return 1;
    default: return 0;
    }
}

/* The entry after p (which may be the end byte's position then). */
inline unsigned char *lpSkip(unsigned char *p) {
    // Trusts the entry at p; lpNext re-checks the position it lands on.
    uint64_t l = lpEncodedSize(p);
    return p + l + lpBacklenSize(l);
}

// Re-walks the entry at p against the header total, so a corrupt entry reached by navigation stops
// the server instead of being read past the block.
inline void lpAssertValidEntry(unsigned char *lp, unsigned char *p) {
    unsigned char *q = p;
    size_t lpbytes = lpGetTotalBytes(lp);
    serverAssert(lpValidateNext(lp, &q, lpbytes));
}

/* How an element is stored: an integer encoding written into intbuf, or a string. */
struct lpEncoding {
    // true when intbuf holds the complete encoded integer; false when the element is written later
    // as a string.
    bool is_int;
    unsigned char intbuf[9];
    // Excludes the backlen, which lpBacklenSize derives from this.
    uint64_t len; /* encoding + data */
};

// Chooses the smallest form whose range holds v; example 200 is past 127 but inside -4096..4095,
// so it becomes 0xC0 0xC8 with length 2.
void lpEncodeInteger(long long v, lpEncoding &e) {
    e.is_int = true;
    unsigned char *b = e.intbuf;
    uint64_t uv = (uint64_t)v;
    if (v >= 0 && v <= 127) {
        b[0] = (unsigned char)v;
        e.len = 1;
    } else if (v >= -4096 && v <= 4095) {
        // A negative value keeps its two's-complement low 13 bits: -1 gives 0x1FFF, stored as 0xDF
        // 0xFF, and lpDecodeInteger sign-extends bit 12 back.
        uint64_t u = uv & 0x1FFF;
        b[0] = (unsigned char)(LP_ENCODING_13BIT_INT | (u >> 8));
        b[1] = (unsigned char)(u & 0xff);
        e.len = 2;
    } else if (v >= -32768 && v <= 32767) {
        b[0] = LP_ENCODING_16BIT_INT;
        b[1] = uv & 0xff;
        b[2] = (uv >> 8) & 0xff;
        e.len = 3;
    } else if (v >= -8388608 && v <= 8388607) {
        b[0] = LP_ENCODING_24BIT_INT;
        for (int i = 0; i < 3; i++) b[1 + i] = (uv >> (8 * i)) & 0xff;
        e.len = 4;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        b[0] = LP_ENCODING_32BIT_INT;
        for (int i = 0; i < 4; i++) b[1 + i] = (uv >> (8 * i)) & 0xff;
        e.len = 5;
    } else {
        b[0] = LP_ENCODING_64BIT_INT;
        for (int i = 0; i < 8; i++) b[1 + i] = (uv >> (8 * i)) & 0xff;
        e.len = 9;
    }
}

void lpEncodeElement(const unsigned char *ele, uint32_t size, lpEncoding &e) {
    int64_t v;
    // No canonical 64-bit integer text exceeds 20 characters ("-9223372036854775808" has 20), so
    // longer strings skip parsing.
    if (size <= 20 && lpStringToInt64((const char *)ele, size, &v)) {
        lpEncodeInteger(v, e);
        return;
    }
    e.is_int = false;
    // These header sizes match what lpWriteString writes: 1 byte below 64, 2 below 4096, else 5.
    if (size < 64)
        e.len = 1 + (uint64_t)size;
    else if (size < 4096)
        e.len = 2 + (uint64_t)size;
    else
        e.len = 5 + (uint64_t)size;
}

void lpWriteString(unsigned char *dst, const unsigned char *s, uint32_t len) {
    // The destination was sized by lpEncodeElement for the same length, so these headers must stay
    // in step with it.
    if (len < 64) {
        *dst++ = (unsigned char)(LP_ENCODING_6BIT_STR | len);
    } else if (len < 4096) {
        *dst++ = (unsigned char)(LP_ENCODING_12BIT_STR | (len >> 8));
        *dst++ = (unsigned char)(len & 0xff);
    } else {
        *dst++ = LP_ENCODING_32BIT_STR;
        for (int i = 0; i < 4; i++) *dst++ = (len >> (8 * i)) & 0xff;
    }
    if (len) memcpy(dst, s, len);
}

/* Decodes the integer entry at p into *v; 0 when p holds a string. */
int lpDecodeInteger(const unsigned char *p, long long *v) {
    unsigned char b = p[0];
    uint64_t uv;
    int bits;
    // Strings fall through to the final else, so callers learn the entry is not an integer from
    // the 0 result.
    if ((b & LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT) {
        *v = b & 0x7f;
        return 1;
    } else if ((b & LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT) {
        uv = ((uint64_t)(b & 0x1f) << 8) | p[1];
        bits = 13;
    } else if (b == LP_ENCODING_16BIT_INT) {
        uv = (uint64_t)p[1] | ((uint64_t)p[2] << 8);
        bits = 16;
    } else if (b == LP_ENCODING_24BIT_INT) {
        uv = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16);
        bits = 24;
    } else if (b == LP_ENCODING_32BIT_INT) {
        uv = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16) | ((uint64_t)p[4] << 24);
        bits = 32;
    } else if (b == LP_ENCODING_64BIT_INT) {
        uv = 0;
        for (int i = 0; i < 8; i++) uv |= (uint64_t)p[1 + i] << (8 * i);
        bits = 64;
    } else {
        return 0;
    }
    if (bits < 64) {
        // Example 13 bits: sign is 0x1000; 0x1FFF has it set, so every bit above 12 is set and the
        // value becomes -1.
        uint64_t sign = 1ULL << (bits - 1);
        if (uv & sign) uv |= ~((sign << 1) - 1); /* sign-extend */
    }
    // Copying the bits converts the two's-complement pattern without an out-of-range
    // unsigned-to-signed conversion.
    memcpy(v, &uv, sizeof(*v));
    return 1;
}

} // namespace

int lpStringToInt64(const char *s, unsigned long slen, int64_t *value) {
    const char *p = s;
    unsigned long plen = 0;
    bool negative = false;
    uint64_t v;

    // Rejects empty text and anything of 21 or more characters, which cannot be a canonical 64-bit
    // integer.
    if (slen == 0 || slen >= 21) return 0;
    // "0" is the only accepted text starting with 0; "007" and "-0" fail the 1-9 test below.
    if (slen == 1 && p[0] == '0') {
        if (value) *value = 0;
        return 1;
    }
    if (p[0] == '-') {
        negative = true;
        p++;
        plen++;
        if (plen == slen) return 0;
    }
    if (p[0] >= '1' && p[0] <= '9') {
        v = (uint64_t)(p[0] - '0');
        p++;
        plen++;
    } else {
        return 0;
    }
    while (plen < slen && p[0] >= '0' && p[0] <= '9') {
        // Both checks run before the operation, so v stays exact and the range tests after the
        // loop are exact too.
        if (v > UINT64_MAX / 10) return 0;
        v *= 10;
        if (v > UINT64_MAX - (uint64_t)(p[0] - '0')) return 0;
        v += (uint64_t)(p[0] - '0');
        p++;
        plen++;
    }
    // A non-digit stopped the loop before the end of the text, as in "12a".
    if (plen < slen) return 0;
    if (negative) {
        // The negative range is one larger: "-9223372036854775808" gives v = 2^63, and 0 - v wraps
        // to INT64_MIN.
        if (v > (uint64_t)INT64_MAX + 1) return 0;
        if (value) *value = (int64_t)(0 - v);
    } else {
        if (v > (uint64_t)INT64_MAX) return 0;
        if (value) *value = (int64_t)v;
    }
    return 1;
}

unsigned char *lpNew(size_t capacity) {
    // At least header plus end byte; a larger capacity lets later inserts skip reallocation, since
    // they only grow when the new total exceeds the usable size.
    unsigned char *lp = (unsigned char *)zmalloc(capacity > LP_HDR_SIZE + 1 ? capacity : LP_HDR_SIZE + 1);
    lpSetTotalBytes(lp, LP_HDR_SIZE + 1);
    lpSetNumElements(lp, 0);
    lp[LP_HDR_SIZE] = LP_EOF;
    return lp;
}

void lpFree(unsigned char *lp) { zfree(lp); }

unsigned char *lpShrinkToFit(unsigned char *lp) {
    size_t size = lpGetTotalBytes(lp);
    // The usable size can exceed the total because of earlier reservations or allocator rounding.
    if (size < zmalloc_usable_size(lp)) return (unsigned char *)zrealloc(lp, size);
    return lp;
}

unsigned char *lpInsert(unsigned char *lp, const unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp) {
    uint64_t old_bytes = lpGetTotalBytes(lp);
    // After is turned into before the next entry, possibly the end byte, so only before and
    // replace are handled below.
    if (where == LP_AFTER) {
        p = lpSkip(p);
        where = LP_BEFORE;
    }
    // p may be the end byte when inserting before it, never past it.
    serverAssert((p) >= (lp) + LP_HDR_SIZE && (p) < (lp) + lpGetTotalBytes((lp)));
    // An offset, because the block may move on reallocation.
    size_t poff = (size_t)(p - lp);

    if (ele == nullptr) where = LP_REPLACE; /* a delete is a replace by nothing */

    lpEncoding enc{};
    uint64_t enclen = 0, backlen_size = 0;
    if (ele) {
        lpEncodeElement(ele, size, enc);
        enclen = enc.len;
        backlen_size = lpBacklenSize(enclen);
    }

    // Replaced size includes the old backlen, since the whole entry is overwritten.
    uint64_t replaced_len = 0;
    if (where == LP_REPLACE) {
        replaced_len = lpEncodedSize(p);
        replaced_len += lpBacklenSize(replaced_len);
    }

    // Example: replacing a 3-byte entry with "hello" (6 bytes plus a 1-byte backlen) adds 7 - 3 =
    // 4 bytes.
    uint64_t new_bytes = old_bytes + enclen + backlen_size - replaced_len;
    if (new_bytes > LP_MAX_BYTES) return nullptr;

    // Growth happens before the move so the tail can slide right into the new space.
    if (new_bytes > old_bytes && new_bytes > zmalloc_usable_size(lp)) {
        unsigned char *grown = (unsigned char *)ztryrealloc(lp, new_bytes);
        if (grown == nullptr) return nullptr;
        lp = grown;
    }
    unsigned char *dst = lp + poff;

    if (where == LP_BEFORE) {
        // Moves everything from p to the end byte inclusive, opening enclen + backlen_size bytes.
        memmove(dst + enclen + backlen_size, dst, old_bytes - poff);
    } else {
        // Replace and delete keep only the bytes after the old entry, closing or resizing the gap.
        memmove(dst + enclen + backlen_size, dst + replaced_len, old_bytes - poff - replaced_len);
    }
    if (new_bytes < old_bytes) {
        /* Shrinking never fails for lack of memory in a meaningful way: keep
         * the bigger block when the allocator refuses. */
        unsigned char *shrunk = (unsigned char *)ztryrealloc(lp, new_bytes);
        if (shrunk) lp = shrunk;
        // Recomputed in both outcomes, since a successful shrink may move the block.
        dst = lp + poff;
    }

    if (newp) {
        *newp = dst;
        // After a delete the next entry slid to p; when that is the end byte there is no next
        // entry.
        if (!ele && dst[0] == LP_EOF) *newp = nullptr;
    }
    if (ele) {
        if (enc.is_int)
            memcpy(dst, enc.intbuf, enclen);
        else
            lpWriteString(dst, ele, size);
        // The backlen sits right after the data, so lpPrev from the next entry can find this one.
        lpEncodeBacklen(dst + enclen, enclen);
    }

    // Replacing one element by another leaves the count; insertion adds one and deletion takes
    // one. An unknown count stays unknown, and 65534 + 1 becomes unknown, which lpLength then
    // walks.
    if (where != LP_REPLACE || ele == nullptr) {
        uint32_t num = lpGetNumElements(lp);
        if (num != LP_HDR_NUMELE_UNKNOWN) lpSetNumElements(lp, ele ? num + 1 : num - 1);
    }
    // The total is written last, after every byte it describes is in place.
    lpSetTotalBytes(lp, (uint32_t)new_bytes);
    return lp;
}

unsigned char *lpAppend(unsigned char *lp, const unsigned char *ele, uint32_t size) {
    uint64_t total = lpGetTotalBytes(lp);
    // Appending is inserting before the end byte.
    return lpInsert(lp, ele, size, lp + total - 1, LP_BEFORE, nullptr);
}

unsigned char *lpBatchAppend(unsigned char *lp, const lpEntryArg *args, size_t n) {
    /* Encodings first: the block grows once, by the exact amount. */
    constexpr size_t LOCAL = 16;
    lpEncoding local[LOCAL];
    // Up to 16 encodings live on the stack, more on the heap, freed on every return path.
    lpEncoding *encs = n <= LOCAL ? local : (lpEncoding *)zmalloc(sizeof(lpEncoding) * n);
    uint64_t old_bytes = lpGetTotalBytes(lp);
    uint64_t add = 0;
    for (size_t i = 0; i < n; i++) {
        if (args[i].s)
            lpEncodeElement(args[i].s, args[i].slen, encs[i]);
        else
            lpEncodeInteger(args[i].lval, encs[i]);
        // The exact growth: each element's encoding plus its backlen.
        add += encs[i].len + lpBacklenSize(encs[i].len);
    }
    uint64_t new_bytes = old_bytes + add;
    if (new_bytes > LP_MAX_BYTES) {
        if (encs != local) zfree(encs);
        return nullptr;
    }
    if (new_bytes > zmalloc_usable_size(lp)) {
        unsigned char *grown = (unsigned char *)ztryrealloc(lp, new_bytes);
        if (grown == nullptr) {
            if (encs != local) zfree(encs);
            return nullptr;
        }
        lp = grown;
    }
    // The first new entry overwrites the old end byte, which is written again after the last
    // entry.
    unsigned char *dst = lp + old_bytes - 1; /* over the end byte */
    for (size_t i = 0; i < n; i++) {
        if (encs[i].is_int)
            memcpy(dst, encs[i].intbuf, encs[i].len);
        else
            lpWriteString(dst, args[i].s, args[i].slen);
        dst += encs[i].len;
        dst += lpEncodeBacklen(dst, encs[i].len);
    }
    *dst = LP_EOF;
    uint32_t num = lpGetNumElements(lp);
    if (num != LP_HDR_NUMELE_UNKNOWN) {
        uint64_t total = (uint64_t)num + n;
        // The count saturates at unknown rather than wrapping: 65000 + 1000 stores 65535.
        lpSetNumElements(lp, total >= LP_HDR_NUMELE_UNKNOWN ? LP_HDR_NUMELE_UNKNOWN : (uint32_t)total);
    }
    lpSetTotalBytes(lp, (uint32_t)new_bytes);
    if (encs != local) zfree(encs);
    return lp;
}

unsigned char *lpAppendInteger(unsigned char *lp, long long value) {
    // A null string makes lpBatchAppend store value as an integer.
    lpEntryArg arg{nullptr, 0, value};
    return lpBatchAppend(lp, &arg, 1);
}

unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **p, long long value) {
    /* Counters change in place while they keep their width. */
    lpEncoding enc;
    lpEncodeInteger(value, enc);
    long long old;
    // In place only when the old entry is an integer of the same encoded size, so its backlen and
    // neighbours stay valid: 100 to 101 qualifies, 127 to 128 grows from 1 to 2 bytes and does
    // not.
    if (lpDecodeInteger(*p, &old) && lpEncodedSize(*p) == enc.len) {
        memcpy(*p, enc.intbuf, enc.len);
        return lp;
    }
    char buf[LP_INTBUF_SIZE];
    // Otherwise the decimal text goes through lpInsert, which stores it again as the smallest
    // integer and updates *p to the new entry.
    int n = snprintf(buf, sizeof(buf), "%lld", value);
    return lpInsert(lp, (const unsigned char *)buf, (uint32_t)n, *p, LP_REPLACE, p);
}

unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp) {
    return lpInsert(lp, nullptr, 0, p, LP_REPLACE, newp);
}

unsigned char *lpFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    // An empty list has the end byte right after the header.
    if (p[0] == LP_EOF) return nullptr;
    lpAssertValidEntry(lp, p);
    return p;
}

unsigned char *lpNext(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    p = lpSkip(p);
    // After the last entry lpSkip lands on the end byte.
    if (p[0] == LP_EOF) return nullptr;
    lpAssertValidEntry(lp, p);
    return p;
}

unsigned char *lpPrev(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    // The first entry has nothing before it.
    if (p - lp == LP_HDR_SIZE) return nullptr;
    unsigned bytes;
    // The previous entry's backlen ends just before p; the lower bound keeps decoding out of the
    // header.
    uint64_t prevlen = lpDecodeBacklen(p - 1, lp + LP_HDR_SIZE, &bytes);
    // The previous entry and its backlen must fit between the header and p.
    serverAssert(prevlen != UINT64_MAX && prevlen + bytes <= (uint64_t)(p - lp - LP_HDR_SIZE));
    // Example: a previous "hello" entry of 6 bytes with a 1-byte backlen moves p back by 7.
    p -= bytes + prevlen;
    lpAssertValidEntry(lp, p);
    return p;
}

unsigned char *lpLast(unsigned char *lp) {
    // From the end byte lpPrev reaches the last entry; in an empty list the end byte is at offset
    // 6 and lpPrev returns null.
    unsigned char *p = lp + lpGetTotalBytes(lp) - 1; /* the end byte */
    return lpPrev(lp, p);
}

unsigned long lpLength(unsigned char *lp) {
    uint32_t num = lpGetNumElements(lp);
    if (num != LP_HDR_NUMELE_UNKNOWN) return num;

    unsigned long count = 0;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) count++;
    // Stored back only when below the unknown value, so later calls skip the walk.
    if (count < LP_HDR_NUMELE_UNKNOWN) lpSetNumElements(lp, (uint32_t)count);
    return count;
}

size_t lpBytes(unsigned char *lp) { return lpGetTotalBytes(lp); }

unsigned char *lpSeek(unsigned char *lp, long index) {
    bool forward = true;
    uint32_t numele = lpGetNumElements(lp);
    if (numele != LP_HDR_NUMELE_UNKNOWN) {
        if (index < 0) index = (long)numele + index;
        if (index < 0 || index >= (long)numele) return nullptr;
        // The second half is reached from the end: with 10 entries, index 7 becomes -3, that is
        // lpLast and two lpPrev steps.
        if (index > (long)numele / 2) {
            forward = false;
            index -= (long)numele; /* negative: steps from the end */
        }
    } else if (index < 0) {
        forward = false;
    }

    if (forward) {
        unsigned char *p = lpFirst(lp);
        while (index > 0 && p) {
            p = lpNext(lp, p);
            index--;
        }
        return p;
    }
    unsigned char *p = lpLast(lp);
    // Index -1 is lpLast itself; each further step is one lpPrev.
    while (index < -1 && p) {
        p = lpPrev(lp, p);
        index++;
    }
    return p;
}

unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf) {
    unsigned char b = p[0];
    // Strings return a pointer to their data, which follows the length bytes.
    if ((b & LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR) {
        *count = b & 0x3F;
        return p + 1;
    }
    if ((b & LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR) {
        *count = ((int64_t)(b & 0x0F) << 8) | p[1];
        return p + 2;
    }
    if (b == LP_ENCODING_32BIT_STR) {
        *count = (int64_t)((uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16) | ((uint64_t)p[4] << 24));
        return p + 5;
    }
    long long v;
    // A byte that is no encoding yields the marker above plus that byte.
    if (!lpDecodeInteger(p, &v)) v = LP_BAD_ENCODING_BASE + b;
    if (intbuf) {
        *count = snprintf((char *)intbuf, LP_INTBUF_SIZE, "%lld", v);
        return intbuf;
    }
    *count = v;
    // A null result tells the caller *count holds the integer itself.
    return nullptr;
}

int lpGetIntegerValue(unsigned char *p, long long *value) {
    int64_t v;
    unsigned char *s = lpGet(p, &v, nullptr);
    if (s == nullptr) {
        *value = v;
        return 1;
    }
    int64_t parsed;
    // A string counts only as canonical integer text: "42" gives 42, "042" gives 0.
    if (!lpStringToInt64((const char *)s, (unsigned long)v, &parsed)) return 0;
    *value = parsed;
    return 1;
}

// Starts a validation walk without checking the entry; lpValidateNext does that.
unsigned char *lpValidateFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    if (p[0] == LP_EOF) return nullptr;
    return p;
}

int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes) {
    unsigned char *p = *pp;
    if (!p) return 0;
    /* Offsets, not pointers: hostile lengths must not overflow arithmetic. */
    if (p < lp + LP_HDR_SIZE || lpbytes < LP_HDR_SIZE + 1) return 0;
    uint64_t off = (uint64_t)(p - lp);
    uint64_t last = lpbytes - 1; /* offset of the end byte */
    // p lies beyond the end byte.
    if (off > last) return 0;

    // Reaching the end byte ends the walk with *pp null.
    if (p[0] == LP_EOF) {
        *pp = nullptr;
        return 1;
    }
    unsigned hdr = lpEncodingHeaderSize(p[0]);
    if (hdr == 0) return 0;
    // The length bytes must lie before the end byte: a 0xF0 entry needs its 4 length bytes to end
    // before offset last.
    if (off + hdr - 1 >= last) return 0; /* the length bytes stop before the end byte */

    // Now safe: every byte lpEncodedSize reads is inside the block.
    uint64_t entrylen = lpEncodedSize(p);
    unsigned blsize = lpBacklenSize(entrylen);
    /* The whole entry and its backlen lie before the end byte. */
    if (entrylen > last - off || blsize > last - off - entrylen) return 0;

    unsigned bytes;
    // The lower bound stops the backlen decode from reading into the entry's own data.
    uint64_t backlen = lpDecodeBacklen(p + entrylen + blsize - 1, p + entrylen, &bytes);
    // The backlen must hold the entry size and be its shortest encoding; a padded longer form is
    // rejected.
    if (backlen != entrylen || bytes != blsize) return 0;

    *pp = p + entrylen + blsize;
    return 1;
}

int lpValidateIntegrity(unsigned char *lp, size_t size, int deep, lpValidateEntryCB entry_cb, void *cb_data) {
    // Shallow checks only: room for header and end byte, a total matching size, and the end byte
    // in place.
    if (size < LP_HDR_SIZE + 1) return 0;
    if (lpGetTotalBytes(lp) != size) return 0;
    if (lp[size - 1] != LP_EOF) return 0;
    if (!deep) return 1;

    uint64_t count = 0;
    unsigned char *p = lp + LP_HDR_SIZE;
    while (p && p[0] != LP_EOF) {
        unsigned char *prev = p;
        if (!lpValidateNext(lp, &p, size)) return 0;
        // The callback runs only after the entry is known to lie inside the block.
        if (entry_cb && !entry_cb(prev, cb_data)) return 0;
        count++;
    }
    /* The first end byte met is the block's last byte: nothing trails it. */
    if (p != lp + size - 1) return 0;
    uint32_t numele = lpGetNumElements(lp);
    // A stored count must equal the walked count; unknown accepts any.
    if (numele != LP_HDR_NUMELE_UNKNOWN && numele != count) return 0;
    return 1;
}
