/* sds: the binary-safe dynamic string of the whole server.
 *
 * An `sds` is a plain `char *` to the first data byte, so it can be handed to
 * anything that takes a NUL-terminated text. Its length and capacity live in a
 * small packed header placed right before that byte; the byte at s[-1] is
 * always the flags byte, whose low 3 bits give the header type:
 *
 *   type 0 (sdshdr5):  flags only, the length in the high 5 bits (max 31);
 *                      no capacity, never has free space; for short strings
 *                      created once and not grown (keys, small values).
 *   type 1..4 (sdshdr8/16/32/64): len, alloc, flags, with 8/16/32/64-bit fields.
 *
 * Guarantees:
 *   - s[sdslen(s)] == 0 always, whatever the content (the data may hold 0s).
 *   - sdsavail(s) == sdsalloc(s) - sdslen(s) bytes may be written after the
 *     data and then committed with sdsIncrLen.
 *   - Every function that may grow a string returns the (possibly moved)
 *     pointer; the old one must not be used afterwards.
 *   - Blocks come from the accounting allocator (sds_malloc and friends);
 *     non-try functions never return null for lack of memory (the
 *     out-of-memory handler ends the process).
 *   - Appending is amortised O(1): capacity doubles below 1 MiB and grows by
 *     1 MiB above.
 *   - A source given to an append or copy function must not point into the
 *     destination string itself, since growing may move or free it. */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef char *sds;

/* Passed as init to sdsnewlen: allocate but leave the data uninitialised.
 * Recognised by address, not by content. */
extern const char *SDS_NOINIT;

/* Capacity growth switches from doubling to linear at this size. */
#define SDS_MAX_PREALLOC (1024 * 1024)
/* Buffer size that holds any 64-bit integer in decimal plus the NUL. */
#define SDS_LLSTR_SIZE 21

/* --- Creation and release ------------------------------------------------ */

/* New string of initlen bytes copied from init; zero-filled when init is null,
 * uninitialised when init is SDS_NOINIT. sdstrynewlen returns null instead of
 * calling the out-of-memory handler. */
sds sdsnewlen(const void *init, size_t initlen);
sds sdstrynewlen(const void *init, size_t initlen);
sds sdsnew(const char *init);  // null gives the empty string
sds sdsempty(void);            // header type 1, ready to be appended to
sds sdsdup(const sds s);
sds sdsfromlonglong(long long value);
void sdsfree(sds s);  // null is ignored

/* A read-only copy placed inside memory the caller owns (a hash table entry,
 * say): sdsEmbeddedSize(len) bytes with the smallest header that holds len,
 * capacity equal to the length. It is never grown, nor freed on its own. */
size_t sdsEmbeddedSize(size_t len);
sds sdsWriteEmbedded(void *buf, const char *init, size_t len);

/* --- Length and capacity -------------------------------------------------- */

void sdsupdatelen(sds s);  // len = strlen(s)
void sdsclear(sds s);      // len = 0, capacity kept
/* Ensures sdsavail(s) >= addlen, with the preallocation policy above. */
sds sdsMakeRoomFor(sds s, size_t addlen);
/* Sets the capacity to exactly size, truncating the content if shorter.
 * would_regrow avoids the capacity-less type 0 for strings that will grow. */
sds sdsResize(sds s, size_t size, int would_regrow);
sds sdsRemoveFreeSpace(sds s, int would_regrow);  // sdsResize(s, sdslen(s), ...)
size_t sdsAllocSize(sds s);  // header + capacity + terminator
void *sdsAllocPtr(sds s);    // start of the underlying block
/* Commits bytes written into the free space (incr > 0) or drops bytes from
 * the end (incr < 0); an increment that does not fit stops the process. */
void sdsIncrLen(sds s, ssize_t incr);
/* Grows to len bytes with zeros when len exceeds the current length. */
sds sdsgrowzero(sds s, size_t len);

/* --- Appending and copying ----------------------------------------------- */

sds sdscatlen(sds s, const void *t, size_t len);
sds sdscat(sds s, const char *t);
sds sdscatsds(sds s, const sds t);
sds sdscpylen(sds s, const char *t, size_t len);
sds sdscpy(sds s, const char *t);

/* --- Formatting ---------------------------------------------------------- */

/* printf-style append; returns null (s untouched) if formatting fails. */
sds sdscatvprintf(sds s, const char *fmt, va_list ap);
sds sdscatprintf(sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Fast append with its own placeholders: %s (C text), %S (sds), %i (int),
 * %I (int64), %u (unsigned), %U (uint64), %% ("%"). A "%" before any other
 * character emits that character. */
sds sdscatfmt(sds s, const char *fmt, ...);
/* Decimal text into buf (at least SDS_LLSTR_SIZE bytes, NUL-terminated);
 * returns the number of characters, terminator not counted. */
int sdsll2str(char *buf, long long value);
int sdsull2str(char *buf, unsigned long long value);
/* Appends p[0..len) double-quoted with C-like escapes ("\n", "\x00", ...). */
sds sdscatrepr(sds s, const char *p, size_t len);

/* --- Splitting and joining ----------------------------------------------- */

/* Pieces of s between exact occurrences of sep. Null if seplen < 1 or
 * len < 0 or memory runs out; an empty input gives a valid empty array.
 * Free the result with sdsfreesplitres. */
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count);
void sdsfreesplitres(sds *tokens, int count);
/* Splits a command line into arguments honouring "double" quotes (with
 * \xHH, \n, \r, \t, \b, \a escapes) and 'single' quotes. Returns an array
 * (empty but allocated when the line holds nothing), or null with *argc = 0
 * on unbalanced quotes or a closing quote not followed by white space.
 * Free the result with sdsfreesplitres. */
sds *sdssplitargs(const char *line, int *argc);
sds sdsjoin(char **argv, int argc, const char *sep);
sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen);

/* --- Other transformations (in place) ------------------------------------ */

/* Removes from both ends every byte found in the NUL-terminated cset. */
sds sdstrim(sds s, const char *cset);
/* Keeps len bytes from start, both clamped to the content. */
void sdssubstr(sds s, size_t start, size_t len);
/* Keeps the inclusive range [start, end]; negative indexes count from the
 * end. A range that ends before it starts, or a start still negative after
 * adding the length, leaves the empty string. */
void sdsrange(sds s, ssize_t start, ssize_t end);
void sdstolower(sds s);
void sdstoupper(sds s);
/* memcmp order; on a common prefix the longer string is greater. */
int sdscmp(const sds s1, const sds s2);
/* Every byte equal to from[i] (first match wins) becomes to[i]. */
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen);

/* Expands "{name}" placeholders through cb, which gets the name as a new
 * string and returns a new string (consumed) or null for an error. "{{" is a
 * literal "{". Returns null on a callback error or an unterminated "{". */
typedef sds (*sdstemplate_callback_t)(const sds variable, void *arg);
sds sdstemplate(const char *tmpl, sdstemplate_callback_t cb_func, void *cb_arg);

/* --- The allocator the strings use --------------------------------------- */

/* Blocks compatible with sds allocations (the accounting family). */
void *sds_malloc(size_t size);
void *sds_realloc(void *ptr, size_t size);
void sds_free(void *ptr);

/* --- Header layout and inline accessors ---------------------------------- */

struct __attribute__((__packed__)) sdshdr5 {
    unsigned char flags;  // low 3 bits type, high 5 bits length
    char buf[];
};
struct __attribute__((__packed__)) sdshdr8 {
    uint8_t len;
    uint8_t alloc;  // capacity, excluding header and terminator
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};

#define SDS_TYPE_5 0
#define SDS_TYPE_8 1
#define SDS_TYPE_16 2
#define SDS_TYPE_32 3
#define SDS_TYPE_64 4
#define SDS_TYPE_MASK 7
#define SDS_TYPE_BITS 3

template <class H>
inline H *sdsHdr(const sds s) {
    return reinterpret_cast<H *>(s - sizeof(H));
}
inline unsigned sdsType(const sds s) { return static_cast<unsigned char>(s[-1]) & SDS_TYPE_MASK; }
inline size_t sdsType5Len(const sds s) { return static_cast<unsigned char>(s[-1]) >> SDS_TYPE_BITS; }

inline size_t sdslen(const sds s) {
    switch (sdsType(s)) {
    case SDS_TYPE_5: return sdsType5Len(s);
    case SDS_TYPE_8: return sdsHdr<sdshdr8>(s)->len;
    case SDS_TYPE_16: return sdsHdr<sdshdr16>(s)->len;
    case SDS_TYPE_32: return sdsHdr<sdshdr32>(s)->len;
    case SDS_TYPE_64: return sdsHdr<sdshdr64>(s)->len;
    }
    return 0;
}

/* Capacity (for type 0: the length). */
inline size_t sdsalloc(const sds s) {
    switch (sdsType(s)) {
    case SDS_TYPE_5: return sdsType5Len(s);
    case SDS_TYPE_8: return sdsHdr<sdshdr8>(s)->alloc;
    case SDS_TYPE_16: return sdsHdr<sdshdr16>(s)->alloc;
    case SDS_TYPE_32: return sdsHdr<sdshdr32>(s)->alloc;
    case SDS_TYPE_64: return sdsHdr<sdshdr64>(s)->alloc;
    }
    return 0;
}

inline size_t sdsavail(const sds s) {
    switch (sdsType(s)) {
    case SDS_TYPE_5: return 0;
    case SDS_TYPE_8: { auto *h = sdsHdr<sdshdr8>(s); return h->alloc - h->len; }
    case SDS_TYPE_16: { auto *h = sdsHdr<sdshdr16>(s); return h->alloc - h->len; }
    case SDS_TYPE_32: { auto *h = sdsHdr<sdshdr32>(s); return h->alloc - h->len; }
    case SDS_TYPE_64: { auto *h = sdsHdr<sdshdr64>(s); return h->alloc - h->len; }
    }
    return 0;
}

/* Raw setters: they neither move the terminator nor check the capacity. */
inline void sdssetlen(sds s, size_t newlen) {
    switch (sdsType(s)) {
    case SDS_TYPE_5: s[-1] = static_cast<char>(SDS_TYPE_5 | (newlen << SDS_TYPE_BITS)); break;
    case SDS_TYPE_8: sdsHdr<sdshdr8>(s)->len = static_cast<uint8_t>(newlen); break;
    case SDS_TYPE_16: sdsHdr<sdshdr16>(s)->len = static_cast<uint16_t>(newlen); break;
    case SDS_TYPE_32: sdsHdr<sdshdr32>(s)->len = static_cast<uint32_t>(newlen); break;
    case SDS_TYPE_64: sdsHdr<sdshdr64>(s)->len = newlen; break;
    }
}

inline void sdsinclen(sds s, size_t inc) { sdssetlen(s, sdslen(s) + inc); }

/* No effect on type 0, which has no capacity field. */
inline void sdssetalloc(sds s, size_t newlen) {
    switch (sdsType(s)) {
    case SDS_TYPE_5: break;
    case SDS_TYPE_8: sdsHdr<sdshdr8>(s)->alloc = static_cast<uint8_t>(newlen); break;
    case SDS_TYPE_16: sdsHdr<sdshdr16>(s)->alloc = static_cast<uint16_t>(newlen); break;
    case SDS_TYPE_32: sdsHdr<sdshdr32>(s)->alloc = static_cast<uint32_t>(newlen); break;
    case SDS_TYPE_64: sdsHdr<sdshdr64>(s)->alloc = newlen; break;
    }
}
