/* The dynamic string. Layout and guarantees are in sds.h; this file keeps
 * the type tables, the growth and shrink policies and the text helpers. */
#include "base/sds.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/serverassert.h"
#include "base/shortbytes.h"
#include "base/zmalloc.h"

// A sentinel compared by address only: passing it as init to sdsnewlen leaves the new buffer's
// contents unwritten, neither zeroed nor copied, so the caller must fill all initlen bytes itself.
const char *SDS_NOINIT = "SDS_NOINIT";

namespace {

/* Indexed by the 3 type bits; the three unused codes map to nothing. */
constexpr int sdsHdrSizes[SDS_TYPE_MASK + 1] = {sizeof(sdshdr5), sizeof(sdshdr8), sizeof(sdshdr16),
                                                sizeof(sdshdr32), sizeof(sdshdr64)};
/* Largest length (and capacity) each header can record. */
constexpr size_t sdsTypeMax[SDS_TYPE_MASK + 1] = {(1u << 5) - 1, UINT8_MAX, UINT16_MAX, UINT32_MAX, SIZE_MAX};
// Pointer arithmetic below relies on these exact sizes; for example, the allocation of a type 8
// string starts 3 bytes before the string pointer.
static_assert(sdsHdrSizes[0] == 1 && sdsHdrSizes[1] == 3 && sdsHdrSizes[2] == 5 && sdsHdrSizes[3] == 9 &&
              sdsHdrSizes[4] == 17);

// The mask matters for type 5, whose flags byte also carries the length in its upper bits, so the
// raw byte could index past the table.
inline int sdsHdrSize(unsigned type) { return sdsHdrSizes[type & SDS_TYPE_MASK]; }

// Picks the smallest header whose length field can hold n: 31 gives type 5, 32 and 255 give type
// 8, 256 gives type 16.
unsigned sdsReqType(size_t n) {
    if (n < 1u << 5) return SDS_TYPE_5;
    if (n < 1u << 8) return SDS_TYPE_8;
    if (n < 1u << 16) return SDS_TYPE_16;
    if (n < 1ull << 32) return SDS_TYPE_32;
    return SDS_TYPE_64;
}

/* Types 1 to 3 cannot record a capacity beyond their field width; the usable
 * size the allocator hands back may exceed it. */
inline size_t clampAlloc(unsigned type, size_t usable) {
    // For example, a type 8 string handed 300 usable bytes records a capacity of 255, because its
    // capacity field tops out there; the extra bytes just go unused.
    return type < SDS_TYPE_64 && usable > sdsTypeMax[type] ? sdsTypeMax[type] : usable;
}

/* Writes the flags byte (and the zero length/capacity) of a fresh header. */
void sdsInitHeader(sds s, unsigned type, size_t len, size_t alloc) {
    // Type 5 has no length or capacity fields; the length fits in the flags byte because
    // sdsReqType only picks this type below 32, and alloc is ignored.
    if (type == SDS_TYPE_5) {
        s[-1] = static_cast<char>(type | (len << SDS_TYPE_BITS));
        return;
    }
    s[-1] = static_cast<char>(type);
    sdssetlen(s, len);
    sdssetalloc(s, alloc);
}

// Allocates header, data and terminator as one block and returns a pointer just past the header.
// With trymalloc, an allocation failure returns null; a null init gives a zero-filled string.
sds sdsnewlenImpl(const void *init, size_t initlen, bool trymalloc) {
    unsigned type = sdsReqType(initlen);
    /* Empty strings are almost always created to be appended to. */
    if (type == SDS_TYPE_5 && initlen == 0) type = SDS_TYPE_8;
    size_t hdrlen = sdsHdrSize(type);
    // Rejects an initlen so close to SIZE_MAX that the total request would wrap around to a small
    // number.
    serverAssert(initlen + hdrlen + 1 > initlen);
    size_t usable;
    char *sh = static_cast<char *>(trymalloc ? ztrymalloc_usable(hdrlen + initlen + 1, &usable)
                                             : zmalloc_usable(hdrlen + initlen + 1, &usable));
    if (!sh) return nullptr;
    if (init == SDS_NOINIT)
        init = nullptr;
    else if (!init)
        memset(sh, 0, hdrlen + initlen + 1);
    sds s = sh + hdrlen;
    // Capacity is what the allocator really gave minus header and terminator. For example, initlen
    // 10 with type 8 asks for 14 bytes; if 16 come back, the capacity is 12.
    sdsInitHeader(s, type, initlen, clampAlloc(type, usable - hdrlen - 1));
    // Skipped for a null init, where the memset already zeroed the data, and for SDS_NOINIT, where
    // the caller fills it.
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

/* The C locale's white space, whatever locale the process runs in. */
inline bool sdsIsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns -1 for anything that is not a hex digit, which sdssplitargs uses to decide whether a \x
// escape is complete.
inline int hexDigitToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

sds sdsnewlen(const void *init, size_t initlen) { return sdsnewlenImpl(init, initlen, false); }
sds sdstrynewlen(const void *init, size_t initlen) { return sdsnewlenImpl(init, initlen, true); }
// Unlike sdsnewlen, this size keeps type 5 for short strings, the empty one included. For example,
// length 40 needs type 8: 3 + 40 + 1 = 44 bytes.
size_t sdsEmbeddedSize(size_t len) { return sdsHdrSize(sdsReqType(len)) + len + 1; }

// Builds a string inside a caller-supplied buffer of at least sdsEmbeddedSize(len) bytes. The
// capacity is recorded as exactly len, so any append must reallocate.
sds sdsWriteEmbedded(void *buf, const char *init, size_t len) {
    unsigned type = sdsReqType(len);
    sds s = static_cast<char *>(buf) + sdsHdrSize(type);
    sdsInitHeader(s, type, len, len);
    if (len <= SHORT_BYTES_MAX)
        copyShortBytes(s, init, len);
    else
        memcpy(s, init, len);
    s[len] = '\0';
    return s;
}

// Goes through sdsnewlen, so even the empty string gets a type 8 header with room to record free
// space.
sds sdsempty(void) { return sdsnewlen("", 0); }
// A null init gives an empty string instead of failing.
sds sdsnew(const char *init) { return sdsnewlen(init, init ? strlen(init) : 0); }
sds sdsdup(const sds s) { return sdsnewlen(s, sdslen(s)); }

// The block begins at the header, so the pointer passed to zfree is sdsAllocPtr(s), not s.
void sdsfree(sds s) {
    if (!s) return;
    zfree(sdsAllocPtr(s));
}

sds sdsfromlonglong(long long value) {
    char buf[SDS_LLSTR_SIZE];
    int len = sdsll2str(buf, value);
    return sdsnewlen(buf, len);
}

// Resets the length to the first zero byte, for use after the text was changed through the raw
// pointer; binary data past an embedded zero is dropped from the length.
void sdsupdatelen(sds s) { sdssetlen(s, strlen(s)); }

// Keeps the allocation and capacity, so later appends can reuse the space.
void sdsclear(sds s) {
    sdssetlen(s, 0);
    s[0] = '\0';
}

// Returns s unchanged when the free space already suffices; otherwise the block may move, so
// callers must always use the returned pointer.
sds sdsMakeRoomFor(sds s, size_t addlen) {
    if (sdsavail(s) >= addlen) return s;
    size_t len = sdslen(s);
    unsigned oldtype = sdsType(s);
    char *sh = s - sdsHdrSize(oldtype);
    size_t reqlen, newlen;
    reqlen = newlen = len + addlen;
    // Catches len + addlen wrapping past SIZE_MAX.
    serverAssert(newlen > len);
    // Greedy growth: below SDS_MAX_PREALLOC the size doubles. For example, length 10 plus 5 asks
    // for room for 30; above the limit, only that limit is added on top.
    if (newlen < SDS_MAX_PREALLOC)
        newlen *= 2;
    else
        newlen += SDS_MAX_PREALLOC;

    /* Type 0 cannot remember free space, so a growing string never gets it. */
    unsigned type = sdsReqType(newlen);
    if (type == SDS_TYPE_5) type = SDS_TYPE_8;
    size_t hdrlen = sdsHdrSize(type);
    // Guards the final request size against wrapping as well.
    serverAssert(hdrlen + newlen + 1 > reqlen);

    size_t usable;
    // Same header type: realloc can keep the header in place and may extend without copying.
    if (oldtype == type) {
        sh = static_cast<char *>(zrealloc_usable(sh, hdrlen + newlen + 1, &usable));
        s = sh + hdrlen;
    } else {
        /* The header size changes, so the data must move: realloc cannot help. */
        char *newsh = static_cast<char *>(zmalloc_usable(hdrlen + newlen + 1, &usable));
        // Copies len + 1 bytes so the terminator moves along with the data.
        memcpy(newsh + hdrlen, s, len + 1);
        zfree(sh);
        s = newsh + hdrlen;
        // The type cannot be 5 here, so the flags byte is just the type code; the capacity is
        // written after both branches.
        s[-1] = static_cast<char>(type);
        sdssetlen(s, len);
    }
    sdssetalloc(s, clampAlloc(type, usable - hdrlen - 1));
    return s;
}

// Sets the recorded capacity to exactly size; if size is below the length, the string is truncated
// to size. would_regrow keeps the string off type 5 so that it can still record free space later.
sds sdsResize(sds s, size_t size, int would_regrow) {
    if (sdsalloc(s) == size) return s;
    unsigned oldtype = sdsType(s);
    size_t oldhdrlen = sdsHdrSize(oldtype);
    char *sh = s - oldhdrlen;
    size_t len = sdslen(s);
    if (size < len) len = size;

    unsigned type = sdsReqType(size);
    if (would_regrow && type == SDS_TYPE_5) type = SDS_TYPE_8;
    size_t hdrlen = sdsHdrSize(type);

    /* Keeping a larger header than needed is cheaper than moving the data,
     * except down to types 0 and 1, where the header saving matters. */
    bool use_realloc = oldtype == type || (type < oldtype && type > SDS_TYPE_8);
    // For example, a type 32 string shrunk to 1000 bytes would need type 16 and keeps its 9-byte
    // header through realloc. Shrunk to 100 bytes, it would need type 8 and is moved to a new
    // block.
    if (use_realloc) {
        // The old header is kept, and size fits its fields because the old type is at least as
        // wide as the required one.
        sh = static_cast<char *>(zrealloc(sh, oldhdrlen + size + 1));
        s = sh + oldhdrlen;
    } else {
        // Only len bytes are copied; the terminator is written after both branches.
        char *newsh = static_cast<char *>(zmalloc(hdrlen + size + 1));
        memcpy(newsh + hdrlen, s, len);
        zfree(sh);
        s = newsh + hdrlen;
        s[-1] = static_cast<char>(type);
    }
    // The terminator goes at the possibly truncated length, cutting the text when size < old
    // length.
    s[len] = '\0';
    sdssetlen(s, len);
    // Records size itself, not the allocator's usable size, so sdsavail reports exactly size -
    // len.
    sdssetalloc(s, size);
    return s;
}

sds sdsRemoveFreeSpace(sds s, int would_regrow) { return sdsResize(s, sdslen(s), would_regrow); }

// Counts the recorded capacity, which can be less than the block the allocator really handed out.
size_t sdsAllocSize(sds s) { return sdsHdrSize(sdsType(s)) + sdsalloc(s) + 1; }

void *sdsAllocPtr(sds s) { return s - sdsHdrSize(sdsType(s)); }

/* Type 0 has no free space (its capacity is its length), so it takes only
 * increments <= 0. The magnitude is compared in full width so that a huge
 * negative increment cannot wrap into a small one. */
void sdsIncrLen(sds s, ssize_t incr) {
    size_t mag = incr < 0 ? 0 - static_cast<size_t>(incr) : static_cast<size_t>(incr);
    size_t curlen = sdslen(s);
    // Used after bytes were written past the length (for example into space from sdsMakeRoomFor):
    // growth may not exceed the free space, and shrinking may not go below zero.
    if (!((incr >= 0 && sdsavail(s) >= mag) || (incr < 0 && curlen >= mag)))
        _serverAssert("(incr >= 0 && sh->alloc-sh->len >= incr) || (incr < 0 && sh->len >= (unsigned int)(-incr))",
                      __FILE__, __LINE__);
    size_t len = incr >= 0 ? curlen + mag : curlen - mag;
    sdssetlen(s, len);
    s[len] = '\0';
}

// Extends to len with zero bytes; a len no longer than the current length leaves s untouched.
sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) return s;
    s = sdsMakeRoomFor(s, len - curlen);
    // The extra byte also zeroes the new terminator position.
    memset(s + curlen, 0, len - curlen + 1);
    sdssetlen(s, len);
    return s;
}

// Appends len raw bytes, zeros included, growing through sdsMakeRoomFor's policy; the returned
// pointer replaces s.
sds sdscatlen(sds s, const void *t, size_t len) {
    size_t curlen = sdslen(s);
    s = sdsMakeRoomFor(s, len);
    if (len) memcpy(s + curlen, t, len);
    sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

sds sdscat(sds s, const char *t) { return sdscatlen(s, t, strlen(t)); }
sds sdscatsds(sds s, const sds t) { return sdscatlen(s, t, sdslen(t)); }

sds sdscpylen(sds s, const char *t, size_t len) {
    // Grows only when capacity is short; len - sdslen(s) is then positive because the length never
    // exceeds the capacity.
    if (sdsalloc(s) < len) s = sdsMakeRoomFor(s, len - sdslen(s));
    // memmove tolerates t pointing into s itself; in that case len fits the capacity, so no
    // reallocation happened above.
    if (len) memmove(s, t, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

sds sdscpy(sds s, const char *t) { return sdscpylen(s, t, strlen(t)); }

// Emits digits least significant first, then reverses them in place. For example, 120 is written
// "021" and becomes "120", and 3 is returned; the do-while makes 0 give "0".
int sdsull2str(char *s, unsigned long long v) {
    char *p = s;
    do {
        *p++ = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    int l = static_cast<int>(p - s);
    *p-- = '\0';
    while (s < p) {
        char aux = *s;
        *s++ = *p;
        *p-- = aux;
    }
    return l;
}

int sdsll2str(char *s, long long value) {
    if (value >= 0) return sdsull2str(s, static_cast<unsigned long long>(value));
    /* Negate in unsigned arithmetic so that LLONG_MIN works too. */
    *s = '-';
    // For LLONG_MIN, the unsigned negation yields 9223372036854775808, which a signed negation
    // could not represent.
    return sdsull2str(s + 1, 0ull - static_cast<unsigned long long>(value)) + 1;
}

// Tries a stack buffer first, or a heap buffer of twice the format length if that is larger. On an
// encoding error it returns null and leaves s untouched.
sds sdscatvprintf(sds s, const char *fmt, va_list ap) {
    char staticbuf[1024], *buf = staticbuf;
    size_t buflen = strlen(fmt) * 2;
    if (buflen > sizeof(staticbuf))
        buf = static_cast<char *>(zmalloc(buflen));
    else
        buflen = sizeof(staticbuf);

    va_list cpy;
    // vsnprintf consumes the argument list, so each pass formats from a copy and ap stays usable
    // for the retry.
    va_copy(cpy, ap);
    int bufstrlen = vsnprintf(buf, buflen, fmt, cpy);
    va_end(cpy);
    if (bufstrlen < 0) {
        if (buf != staticbuf) zfree(buf);
        return nullptr;
    }
    // vsnprintf returns the full length it needed, so a value of at least buflen means the output
    // was cut; the second pass uses an exact-size buffer.
    if (static_cast<size_t>(bufstrlen) >= buflen) {
        if (buf != staticbuf) zfree(buf);
        buflen = static_cast<size_t>(bufstrlen) + 1;
        buf = static_cast<char *>(zmalloc(buflen));
        va_copy(cpy, ap);
        bufstrlen = vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        if (bufstrlen < 0) {
            zfree(buf);
            return nullptr;
        }
    }
    sds t = sdscatlen(s, buf, static_cast<size_t>(bufstrlen));
    if (buf != staticbuf) zfree(buf);
    return t;
}

sds sdscatprintf(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

/* Keeps its own running length (i) and only asks the allocator when the
 * free space runs out, so short formats cost a single sdsMakeRoomFor. */
sds sdscatfmt(sds s, const char *fmt, ...) {
    size_t i = sdslen(s);
    // Reserves twice the format length up front; the checks in the loop grow further only when
    // needed.
    s = sdsMakeRoomFor(s, strlen(fmt) * 2);
    va_list ap;
    va_start(ap, fmt);
    for (const char *f = fmt; *f; f++) {
        // Ensures room for the one literal byte written below.
        if (sdsavail(s) == 0) s = sdsMakeRoomFor(s, 1);
        if (*f != '%') {
            s[i++] = *f;
            sdsinclen(s, 1);
            continue;
        }
        char next = f[1];
        if (next == '\0') break;  // a lone trailing "%" is dropped
        f++;
        const char *str = nullptr;
        size_t l = 0;
        char num[SDS_LLSTR_SIZE];
        switch (next) {
        case 's':
            str = va_arg(ap, const char *);
            l = strlen(str);
            break;
        case 'S': {
            sds t = va_arg(ap, sds);
            str = t;
            l = sdslen(t);
            break;
        }
        case 'i':
            str = num;
            // The int argument is widened for sdsll2str; "%u" likewise reads an unsigned int, and
            // the capital letters read 64-bit arguments.
            l = sdsll2str(num, va_arg(ap, int));
            break;
        case 'I':
            str = num;
            l = sdsll2str(num, va_arg(ap, long long));
            break;
        case 'u':
            str = num;
            l = sdsull2str(num, va_arg(ap, unsigned int));
            break;
        case 'U':
            str = num;
            l = sdsull2str(num, va_arg(ap, unsigned long long));
            break;
        default:  // "%%" and unknown placeholders emit the character itself
            s[i++] = next;
            sdsinclen(s, 1);
            continue;
        }
        if (sdsavail(s) < l) s = sdsMakeRoomFor(s, l);
        memcpy(s + i, str, l);
        sdsinclen(s, l);
        i += l;
    }
    va_end(ap);
    // i equals sdslen(s) here, because each write also advanced the stored length.
    s[i] = '\0';
    return s;
}

// Appends the bytes as a double-quoted literal: printable ASCII stays as is, backslash and quote
// are escaped, and other bytes become lowercase \xNN; for example, byte 0x1b becomes \x1b.
sds sdscatrepr(sds s, const char *p, size_t len) {
    static constexpr char hex[] = "0123456789abcdef";
    /* Escape into a small stack buffer and append it in chunks. */
    char buf[256];
    size_t used = 0;
    s = sdscatlen(s, "\"", 1);
    for (size_t j = 0; j < len; j++) {
        // Flushes whenever fewer than 4 bytes are free, so any escape fits; after a write, used is
        // at most 256.
        if (sizeof(buf) - used < 4) { /* room for the widest escape, \xNN */
            s = sdscatlen(s, buf, used);
            used = 0;
        }
        unsigned char c = static_cast<unsigned char>(p[j]);
        switch (c) {
        case '\\':
        case '"':
            buf[used++] = '\\';
            buf[used++] = static_cast<char>(c);
            break;
        case '\n': buf[used++] = '\\'; buf[used++] = 'n'; break;
        case '\r': buf[used++] = '\\'; buf[used++] = 'r'; break;
        case '\t': buf[used++] = '\\'; buf[used++] = 't'; break;
        case '\a': buf[used++] = '\\'; buf[used++] = 'a'; break;
        case '\b': buf[used++] = '\\'; buf[used++] = 'b'; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                buf[used++] = static_cast<char>(c);
            } else {
                buf[used++] = '\\';
                buf[used++] = 'x';
                buf[used++] = hex[c >> 4];
                buf[used++] = hex[c & 15];
            }
        }
    }
    // The loop can leave the buffer completely full, and the closing quote still needs one byte.
    if (used == sizeof(buf)) {
        s = sdscatlen(s, buf, used);
        used = 0;
    }
    buf[used++] = '"';
    return sdscatlen(s, buf, used);
}

// Splits a binary buffer on a separator of any length. Adjacent separators give empty tokens:
// "a,,b" on "," gives "a", "", "b". A zero len gives an empty non-null array with count 0.
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count) {
    *count = 0;
    if (seplen < 1 || len < 0) return nullptr;
    int elements = 0, slots = 5;
    sds *tokens = static_cast<sds *>(ztrymalloc(sizeof(sds) * slots));
    if (!tokens) return nullptr;
    if (len == 0) return tokens;

    ssize_t start = 0;
    // The bound keeps memcmp inside the buffer: the last start tried leaves exactly seplen bytes.
    for (ssize_t j = 0; j < len - (seplen - 1); j++) {
        /* Room for this token and the final one. */
        if (slots < elements + 2) {
            slots *= 2;
            sds *newtokens = static_cast<sds *>(ztryrealloc(tokens, sizeof(sds) * slots));
            if (!newtokens) goto cleanup;
            tokens = newtokens;
        }
        if ((seplen == 1 && s[j] == sep[0]) || memcmp(s + j, sep, seplen) == 0) {
            tokens[elements] = sdstrynewlen(s + start, j - start);
            if (!tokens[elements]) goto cleanup;
            elements++;
            start = j + seplen;
            // Together with the loop's j++, this steps past the whole separator.
            j += seplen - 1;
        }
    }
    // The text after the last separator is always a token, possibly empty: "a," gives "a" and "".
    tokens[elements] = sdstrynewlen(s + start, len - start);
    if (!tokens[elements]) goto cleanup;
    elements++;
    *count = elements;
    return tokens;

cleanup:
    // Frees only the tokens made so far, then the array, and reports count 0.
    sdsfreesplitres(tokens, elements);
    *count = 0;
    return nullptr;
}

void sdsfreesplitres(sds *tokens, int count) {
    if (!tokens) return;
    while (count--) sdsfree(tokens[count]);
    zfree(tokens);
}

// Splits a command line into arguments with double-quote escapes (\n, \xNN and others) and single
// quotes. For example, set "a\x41" 'it\'s' gives set, aA and it's. sdsfreesplitres(vector, argc)
// releases the result.
sds *sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    sds current = nullptr;
    sds *vector = nullptr;
    *argc = 0;
    for (;;) {
        while (*p && sdsIsSpace(*p)) p++;
        if (!*p) {
            /* Callers tell "no arguments" from "syntax error" by null. */
            if (!vector) vector = static_cast<sds *>(zmalloc(sizeof(sds)));
            return vector;
        }
        bool inq = false;   // inside "double quotes"
        bool insq = false;  // inside 'single quotes'
        bool done = false;
        if (!current) current = sdsempty();
        while (!done) {
            if (inq) {
                int hi, lo;
                // Only a \x followed by two hex digits is decoded; the p += 3 plus the p++ below
                // skip all four characters.
                if (p[0] == '\\' && p[1] == 'x' && (hi = hexDigitToInt(p[2])) >= 0 &&
                    (lo = hexDigitToInt(p[3])) >= 0) {
                    char byte = static_cast<char>(hi * 16 + lo);
                    current = sdscatlen(current, &byte, 1);
                    p += 3;
                } else if (p[0] == '\\' && p[1]) {
                    char c;
                    p++;
                    switch (*p) {
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'b': c = '\b'; break;
                    case 'a': c = '\a'; break;
                    default: c = *p; break;
                    }
                    current = sdscatlen(current, &c, 1);
                } else if (*p == '"') {
                    /* The closing quote must end the argument. */
                    if (p[1] && !sdsIsSpace(p[1])) goto err;
                    done = true;
                } else if (!*p) {
                    goto err;  // unterminated quotes
                } else {
                    current = sdscatlen(current, p, 1);
                }
            } else if (insq) {
                // Inside single quotes, only \' is an escape; any other backslash is kept
                // literally.
                if (p[0] == '\\' && p[1] == '\'') {
                    p++;
                    current = sdscatlen(current, "'", 1);
                } else if (*p == '\'') {
                    if (p[1] && !sdsIsSpace(p[1])) goto err;
                    done = true;
                } else if (!*p) {
                    goto err;
                } else {
                    current = sdscatlen(current, p, 1);
                }
            } else {
                switch (*p) {
                case ' ':
                case '\n':
                case '\r':
                case '\t':
                case '\0': done = true; break;
                // A quote can open mid-argument: ab"cd" yields the single argument abcd.
                case '"': inq = true; break;
                case '\'': insq = true; break;
                default: current = sdscatlen(current, p, 1); break;
                }
            }
            // Never steps past the terminator, so the outer loop sees the end of the line.
            if (*p) p++;
        }
        // The vector grows by one slot per argument.
        sds *newvector = static_cast<sds *>(zrealloc(vector, (*argc + 1) * sizeof(sds)));
        vector = newvector;
        vector[*argc] = current;
        (*argc)++;
        current = nullptr;
    }

err:
    while ((*argc)--) sdsfree(vector[*argc]);
    zfree(vector);
    sdsfree(current);
    *argc = 0;
    return nullptr;
}

// The separator goes between elements only; argc 0 gives an empty string.
sds sdsjoin(char **argv, int argc, const char *sep) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscat(join, argv[j]);
        if (j != argc - 1) join = sdscat(join, sep);
    }
    return join;
}

sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscatsds(join, argv[j]);
        if (j != argc - 1) join = sdscatlen(join, sep, seplen);
    }
    return join;
}

// Removes from both ends every byte found in cset, working in place without shrinking the
// allocation; "  xx  " with " " gives "xx".
sds sdstrim(sds s, const char *cset) {
    /* The terminator of cset is not part of the set: 0 bytes are data. */
    auto inSet = [cset](char c) { return c != '\0' && strchr(cset, c) != nullptr; };
    size_t len = sdslen(s), b = 0, e = len;
    while (b < e && inSet(s[b])) b++;
    while (e > b && inSet(s[e - 1])) e--;
    len = e - b;
    if (b) memmove(s, s + b, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

// Keeps len bytes from start. A start at or past the end gives the empty string, and len is
// clamped: "hello" with start 1 and len 10 gives "ello".
void sdssubstr(sds s, size_t start, size_t len) {
    size_t oldlen = sdslen(s);
    if (start >= oldlen) start = len = 0;
    if (len > oldlen - start) len = oldlen - start;
    if (len && start) memmove(s, s + start, len);
    s[len] = '\0';
    sdssetlen(s, len);
}

// Indices are inclusive, and negative ones count from the end. For example, "hello" with (1, -1)
// gives end 4 and "ello"; a start still negative after the adjustment, or past end, gives the
// empty string.
void sdsrange(sds s, ssize_t start, ssize_t end) {
    ssize_t len = static_cast<ssize_t>(sdslen(s));
    if (len == 0) return;
    if (start < 0) start += len;
    if (end < 0) end += len;
    size_t newlen = (start < 0 || start > end) ? 0 : static_cast<size_t>(end - start) + 1;
    sdssubstr(s, start < 0 ? 0 : static_cast<size_t>(start), newlen);
}

void sdstolower(sds s) {
    // The cast keeps bytes above 127 from reaching tolower as negative values.
    for (size_t j = 0, len = sdslen(s); j < len; j++) s[j] = static_cast<char>(tolower(static_cast<unsigned char>(s[j])));
}

void sdstoupper(sds s) {
    for (size_t j = 0, len = sdslen(s); j < len; j++) s[j] = static_cast<char>(toupper(static_cast<unsigned char>(s[j])));
}

// Compares the common prefix with memcmp, whose sign is passed on as is; on a tie the longer
// string is greater, so "ab" vs "abc" gives -1.
int sdscmp(const sds s1, const sds s2) {
    size_t l1 = sdslen(s1), l2 = sdslen(s2);
    int cmp = memcmp(s1, s2, l1 < l2 ? l1 : l2);
    if (cmp) return cmp;
    return l1 > l2 ? 1 : (l1 < l2 ? -1 : 0);
}

// Each byte is replaced by the first match in from, in a single pass: with from "ab" and to "bc",
// "a" becomes "b", not "c".
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen) {
    for (size_t j = 0, len = sdslen(s); j < len; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                break;
            }
        }
    }
    return s;
}

// Replaces each {name} with the callback's result and "{{" with "{"; for example, "x{a}y" with a
// mapped to "1" gives "x1y". A lone "}" is copied as is.
sds sdstemplate(const char *tmpl, sdstemplate_callback_t cb_func, void *cb_arg) {
    sds res = sdsempty();
    const char *p = tmpl;
    while (*p) {
        const char *sv = strchr(p, '{');
        if (!sv) {
            res = sdscat(res, p);
            break;
        }
        if (sv > p) res = sdscatlen(res, p, sv - p);
        sv++;
        if (!*sv) goto error;  // template ends right after "{"
        if (*sv == '{') {
            res = sdscatlen(res, "{", 1);
            p = sv + 1;
            continue;
        }
        const char *ve = strchr(sv, '}');
        if (!ve) goto error;
        sds name = sdsnewlen(sv, ve - sv);
        // The name is freed right after the call, so the callback must not keep it; a null result
        // aborts the whole template and returns null.
        sds value = cb_func(name, cb_arg);
        sdsfree(name);
        if (!value) goto error;
        res = sdscatsds(res, value);
        sdsfree(value);
        p = ve + 1;
    }
    return res;

error:
    sdsfree(res);
    return nullptr;
}

// These expose the allocator the sds functions use, so memory they hand out, such as the
// sdssplitlen array, can be freed with the matching call.
void *sds_malloc(size_t size) { return zmalloc(size); }
void *sds_realloc(void *ptr, size_t size) { return zrealloc(ptr, size); }
void sds_free(void *ptr) { zfree(ptr); }
