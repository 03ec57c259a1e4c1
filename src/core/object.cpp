/* Value objects: construction, reference counting, string re-encoding, the
 * numeric extraction helpers, size estimates and the OBJECT / MEMORY
 * commands. */
#include "core/object.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/endianconv.h"
#include "base/intset.h"
#include "base/quicklist.h"
#include "base/shortbytes.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/server.h"
#include "memory/evict.h"
#include "modules/module.h"
#include "persist/aof.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"
#include "scripting/scripting.h"

/* Shared integers carry no access field of their own, so they are only handed
 * out when no eviction policy looks at that field. */
static bool sharedIntegersAllowed(void) { return !objectNeedsOwnLRU(); }

// The allocator's size for the whole sds block (header, bytes and any unused slack), not sdslen;
// the size estimates below use it so that slack is counted too.
static size_t sdsZmallocSize(sds s) { return zmalloc_size(sdsAllocPtr(s)); }

/* ------------------------------------------------------------------------ */
/* Constructors                                                             */
/* ------------------------------------------------------------------------ */

robj *createObject(int type, void *ptr) {
    // Every object starts with encoding RAW, one reference and a fresh access stamp; the typed
    // constructors below only overwrite the encoding afterwards.
    robj *o = (robj *)zmalloc(sizeof(*o));
    o->type = type;
    o->encoding = OBJ_ENCODING_RAW;
    o->ptr = ptr;
    o->refcount = 1;
    o->lru = objectInitialLRU();
    return o;
}

robj *makeObjectShared(robj *o) {
    // Only an object with a single owner may become shared; after this, incrRefCount and
    // decrRefCount leave its count alone, so it is never freed through them.
    serverAssert(o->refcount == 1);
    o->refcount = OBJ_SHARED_REFCOUNT;
    return o;
}

robj *createRawStringObject(const char *ptr, size_t len) {
    // Two allocations: the record and a separate sds. This is the form for strings above
    // OBJ_EMBSTR_SIZE_LIMIT, and the only string form that can grow in place.
    return createObject(OBJ_STRING, sdsnewlen(ptr, len));
}

/* One allocation: the record, an 8-bit sds header, the bytes and the NUL. */
/* Freed embedded strings, most of them the arguments of the last commands,
 * wait here for the next ones: a pipelined command then costs no allocator
 * call per argument. Blocks are sized in steps of 16 bytes (the allocator's
 * own classes in this range), so a block serves any string of its step; they
 * stay counted in used_memory. Per thread and off unless the thread turns it
 * on: background threads free objects but never make them. A cached block is
 * poisoned for the address sanitizer, so a use after free is still caught. */
namespace {
// Block sizes are rounded up to a multiple of this, and a block's cache slot is its size divided
// by it.
constexpr size_t EMBSTR_STEP = 16;
// Adds the record, the 8-bit header, the bytes and the NUL, then rounds up to a step. For example,
// if record and header together took 19 bytes, a 10-byte string would need 30 and get a 32-byte
// block in slot 2.
constexpr size_t embstrBlockSize(size_t len) {
    return (sizeof(robj) + sizeof(sdshdr8) + len + 1 + EMBSTR_STEP - 1) / EMBSTR_STEP * EMBSTR_STEP;
}
// One slot per possible block size up to the largest embedded string; the +1 lets index
// size/EMBSTR_STEP reach that largest size.
constexpr size_t EMBSTR_STEPS = embstrBlockSize(OBJ_EMBSTR_SIZE_LIMIT) / EMBSTR_STEP + 1;
// Each size slot keeps at most this many freed blocks; any further frees go straight back to the
// allocator.
constexpr int EMBSTR_CACHE_DEPTH = 64;
// For each slot i, count[i] blocks of i*EMBSTR_STEP bytes sit in blocks[i][0..count-1] and are
// used as a stack, last freed first reused.
struct embstrCache {
    bool enabled;
    int count[EMBSTR_STEPS];
    void *blocks[EMBSTR_STEPS][EMBSTR_CACHE_DEPTH];
};
// A thread_local object is zero-initialised, so every thread starts with the cache off and every
// slot empty.
thread_local embstrCache embstr_cache;

// Needs no check of enabled: a disabled cache never gains blocks, so its counts stay 0 and every
// request falls through to zmalloc.
inline void *embstrBlockAlloc(size_t size) {
    embstrCache &cache = embstr_cache;
    int &n = cache.count[size / EMBSTR_STEP];
    if (n == 0) return zmalloc(size);
    // Pops the most recently freed block of this size. It must be unpoisoned before the caller
    // writes the new header into it.
    void *block = cache.blocks[size / EMBSTR_STEP][--n];
    ZOLVA_ASAN_UNPOISON(block, size);
    return block;
}

// Called only for embedded strings whose last reference is dropped. The record is the start of the
// block, so o itself is what gets cached or freed.
inline void embstrBlockFree(robj *o) {
    embstrCache &cache = embstr_cache;
    /* alloc is the length the block was made for; nothing grows an
     * embedded string in place. */
    size_t size = embstrBlockSize(((sdshdr8 *)(o + 1))->alloc);
    int &n = cache.count[size / EMBSTR_STEP];
    // Off, or this size's stack is full at EMBSTR_CACHE_DEPTH: the block goes back to the
    // allocator.
    if (!cache.enabled || n == EMBSTR_CACHE_DEPTH) {
        zfree(o);
        return;
    }
    // Poisoned over the whole block size, so any read through a stale pointer to this string is
    // reported until the block is handed out again.
    ZOLVA_ASAN_POISON(o, size);
    cache.blocks[size / EMBSTR_STEP][n++] = o;
}
}  // namespace

// Turning the cache off also empties it. Each block is unpoisoned first, because zfree touches the
// block and a poisoned one would trip the sanitizer.
void embstrCacheEnable(bool on) {
    embstrCache &cache = embstr_cache;
    cache.enabled = on;
    if (on) return;
    for (size_t step = 0; step < EMBSTR_STEPS; step++) {
        while (cache.count[step] > 0) {
            void *block = cache.blocks[step][--cache.count[step]];
            // A block in slot `step` is exactly step*EMBSTR_STEP bytes, the same size it was
            // poisoned with.
            ZOLVA_ASAN_UNPOISON(block, step * EMBSTR_STEP);
            zfree(block);
        }
    }
}

robj *createEmbeddedStringObject(const char *ptr, size_t len) {
    // The length must fit the 8-bit len and alloc fields and the largest cache slot.
    serverAssert(len <= OBJ_EMBSTR_SIZE_LIMIT);
    // The block may be a recycled one from the thread's cache, holding an older string's bytes.
    robj *o = (robj *)embstrBlockAlloc(embstrBlockSize(len));
    sdshdr8 *sh = (sdshdr8 *)(o + 1);

    /* Built whole and stored at once: setting the bit-fields one by one
     * would read the recycled block's old word first. */
    robj header;
    header.type = OBJ_STRING;
    header.encoding = OBJ_ENCODING_EMBSTR;
    header.lru = objectInitialLRU();
    header.refcount = 1;
    // The string's bytes start right after the header, so ptr points inside the record's own
    // block.
    header.ptr = sh + 1;
    *o = header;

    sh->len = (uint8_t)len;
    // alloc records the exact length, and embstrBlockFree later recomputes the block size from it.
    sh->alloc = (uint8_t)len;
    sh->flags = SDS_TYPE_8;
    // SDS_NOINIT leaves the bytes for the caller to fill; only the terminator is written.
    if (ptr == SDS_NOINIT) {
        sh->buf[len] = '\0';
    } else if (ptr) {
        // Short copies go through copyShortBytes rather than a memcpy call.
        if (len <= SHORT_BYTES_MAX)
            copyShortBytes(sh->buf, ptr, len);
        else
            memcpy(sh->buf, ptr, len);
        sh->buf[len] = '\0';
    } else {
        // A null source gives a string of len zero bytes.
        memset(sh->buf, 0, len + 1);
    }
    return o;
}

// Rewrites an embedded string in its own block. Type, encoding and refcount are left as they are,
// and ptr is always copied from, with no SDS_NOINIT or null case.
robj *reuseEmbeddedStringObject(robj *o, const char *ptr, size_t len) {
    sdshdr8 *sh = (sdshdr8 *)(o + 1);
    // Only possible when the new length rounds to the same block size as the one the block was
    // made for. For example, with a 32-byte block, any length giving a 17–32 byte block fits,
    // while one crossing to 48 bytes returns nullptr and the caller must make a new object.
    if (len > OBJ_EMBSTR_SIZE_LIMIT || embstrBlockSize(len) != embstrBlockSize(sh->alloc)) return nullptr;
    o->lru = objectInitialLRU();
    // alloc is set to the new length; it still maps to the same block size, so embstrBlockFree
    // files the block under the right slot.
    sh->len = sh->alloc = (uint8_t)len;
    if (len <= SHORT_BYTES_MAX)
        copyShortBytes(sh->buf, ptr, len);
    else
        memcpy(sh->buf, ptr, len);
    sh->buf[len] = '\0';
    return o;
}

robj *createStringObject(const char *ptr, size_t len) {
    // A length exactly at the limit is embedded; one byte more gives the two-allocation raw form.
    if (len <= OBJ_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return createRawStringObject(ptr, len);
}

robj *tryCreateRawStringObject(const char *ptr, size_t len) {
    // A failed allocation becomes a null return instead of ending the process.
    sds str = sdstrynewlen(ptr, len);
    if (!str) return nullptr;
    return createObject(OBJ_STRING, str);
}

robj *tryCreateStringObject(const char *ptr, size_t len) {
    // Only the raw path can fail softly; an embedded string still takes the ordinary allocation
    // path.
    if (len <= OBJ_EMBSTR_SIZE_LIMIT) return createEmbeddedStringObject(ptr, len);
    return tryCreateRawStringObject(ptr, len);
}

robj *createStringObjectFromLongLongWithOptions(long long value, int valueobj) {
    // While the eviction policy needs each object's own access field, a fresh object is forced
    // even when the caller asked for a shared one.
    if (!sharedIntegersAllowed()) valueobj = 1;
    // Shared integers cover 0 up to OBJ_SHARED_INTEGERS-1. For example, -1 or OBJ_SHARED_INTEGERS
    // itself always gets its own INT object.
    if (!valueobj && value >= 0 && value < OBJ_SHARED_INTEGERS) {
        incrRefCount(shared.integers[value]);
        return shared.integers[value];
    }
    robj *o = createObject(OBJ_STRING, nullptr);
    o->encoding = OBJ_ENCODING_INT;
    // INT encoding keeps the number in the pointer field itself; nothing else is allocated.
    o->ptr = (void *)(intptr_t)value;
    return o;
}

robj *createStringObjectFromLongLong(long long value) {
    // Allows a shared integer when the policy permits it; for callers that only read the result.
    return createStringObjectFromLongLongWithOptions(value, 0);
}

robj *createStringObjectFromLongLongForValue(long long value) {
    // Always a private object, for values that will be stored and may get their own access data.
    return createStringObjectFromLongLongWithOptions(value, 1);
}

robj *createStringObjectFromLongDouble(long double value, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    // humanfriendly chooses LD_STR_HUMAN, otherwise LD_STR_AUTO. The resulting text length then
    // picks embedded or raw.
    int len = ld2string(buf, sizeof(buf), value, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return createStringObject(buf, (size_t)len);
}

/* A private copy that the caller may modify: never shared, never the same
 * allocation as o. */
robj *dupStringObject(const robj *o) {
    serverAssert(o->type == OBJ_STRING);
    switch (o->encoding) {
    // The copy keeps the source's encoding. Raw stays raw even when short, so the copy can still
    // be grown in place.
    case OBJ_ENCODING_RAW: return createRawStringObject((const char *)o->ptr, sdslen((sds)o->ptr));
    case OBJ_ENCODING_EMBSTR:
        return createEmbeddedStringObject((const char *)o->ptr, sdslen((sds)o->ptr));
    case OBJ_ENCODING_INT: {
        // The copy of an INT object is another INT object holding the same number in its pointer
        // field.
        robj *d = createObject(OBJ_STRING, nullptr);
        d->encoding = OBJ_ENCODING_INT;
        d->ptr = o->ptr;
        return d;
    }
    default: serverPanic("Wrong encoding.");
    }
}

robj *createQuicklistObject(void) {
    // Lists are created as quicklists; freeListObject accepts no other encoding.
    robj *o = createObject(OBJ_LIST, quicklistCreate());
    o->encoding = OBJ_ENCODING_QUICKLIST;
    return o;
}

robj *createZiplistObject(void) {
    // A list in this encoding is a temporary form; freeListObject panics on it.
    robj *o = createObject(OBJ_LIST, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

robj *createSetObject(void) {
    // The set's dict uses setDictType, which owns the member strings.
    robj *o = createObject(OBJ_SET, dictCreate(&setDictType, nullptr));
    o->encoding = OBJ_ENCODING_HT;
    return o;
}

robj *createIntsetObject(void) {
    // An intset is one flat allocation; freeSetObject and the intset size estimate rely on that.
    robj *o = createObject(OBJ_SET, intsetNew());
    o->encoding = OBJ_ENCODING_INTSET;
    return o;
}

robj *createHashObject(void) {
    // Hashes start in the compact ziplist encoding; the HT encoding is also handled by
    // freeHashObject and the size estimate.
    robj *o = createObject(OBJ_HASH, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

robj *createZsetZiplistObject(void) {
    // Sorted sets likewise start as a ziplist; the skiplist form is freed through freeZsetValue.
    robj *o = createObject(OBJ_ZSET, ziplistNew());
    o->encoding = OBJ_ENCODING_ZIPLIST;
    return o;
}

robj *createStreamObject(void) {
    // The stream itself is freed by freeStream when the last reference goes.
    robj *o = createObject(OBJ_STREAM, streamNew());
    o->encoding = OBJ_ENCODING_STREAM;
    return o;
}

/* ------------------------------------------------------------------------ */
/* Reference counting                                                       */
/* ------------------------------------------------------------------------ */

void incrRefCount(robj *o) {
    // Refcounts below OBJ_FIRST_SPECIAL_REFCOUNT are real counts; values from it upward are
    // markers that are not incremented.
    if (o->refcount < OBJ_FIRST_SPECIAL_REFCOUNT) {
        o->refcount++;
    } else if (o->refcount == OBJ_STATIC_REFCOUNT) {
        // An object on the stack cannot outlive its frame, so taking another reference to it is
        // treated as a fatal bug.
        serverPanic("You tried to retain an object allocated in the stack");
    }
    /* OBJ_SHARED_REFCOUNT: nothing to count. */
}

static void freeStringObject(robj *o) {
    /* EMBSTR lives in the record's allocation, INT in the pointer itself. */
    if (o->encoding == OBJ_ENCODING_RAW) sdsfree((sds)o->ptr);
}

static void freeListObject(robj *o) {
    // Any encoding other than quicklist reaching here panics rather than leaking.
    if (o->encoding == OBJ_ENCODING_QUICKLIST) {
        quicklistRelease((quicklist *)o->ptr);
    } else {
        /* Ziplist lists only exist while a list is being converted. */
        serverPanic("Unknown list encoding type");
    }
}

static void freeSetObject(robj *o) {
    switch (o->encoding) {
    case OBJ_ENCODING_HT: dictRelease((dict *)o->ptr); break;
    case OBJ_ENCODING_INTSET: zfree(o->ptr); break; /* one flat allocation */
    default: serverPanic("Unknown set encoding type");
    }
}

static void freeZsetObject(robj *o) {
    switch (o->encoding) {
    // A ziplist sorted set is a single allocation.
    case OBJ_ENCODING_ZIPLIST: zfree(o->ptr); break;
    case OBJ_ENCODING_SKIPLIST: freeZsetValue(o); break;
    default: serverPanic("Unknown sorted set encoding");
    }
}

static void freeHashObject(robj *o) {
    switch (o->encoding) {
    // Both hash encodings own their contents: the dict through its type's destructors, the ziplist
    // as one block.
    case OBJ_ENCODING_HT: dictRelease((dict *)o->ptr); break;
    case OBJ_ENCODING_ZIPLIST: zfree(o->ptr); break;
    default: serverPanic("Unknown hash encoding type");
    }
}

void decrRefCount(robj *o) {
    // The last reference: free the contents by type, then the record itself.
    if (o->refcount == 1) {
        switch (o->type) {
        case OBJ_STRING:
            // An embedded string is one block with its record, so it is handed to the thread's
            // cache, and the record must not be zfree'd a second time below.
            if (o->encoding == OBJ_ENCODING_EMBSTR) {
                embstrBlockFree(o);
                return;
            }
            freeStringObject(o);
            break;
        case OBJ_LIST: freeListObject(o); break;
        case OBJ_SET: freeSetObject(o); break;
        case OBJ_ZSET: freeZsetObject(o); break;
        case OBJ_HASH: freeHashObject(o); break;
        case OBJ_STREAM: freeStream((stream *)o->ptr); break;
        case OBJ_MODULE:
            // With no module free callback registered, only the record is released.
            if (moduleFreeValue) moduleFreeValue(o);
            break;
        default: serverPanic("Unknown object type");
        }
        zfree(o);
    } else {
        // A zero or negative count means the object was already freed or never counted.
        if (o->refcount <= 0) serverPanic("decrRefCount against refcount <= 0");
        // A value held inside its key's entry is owned by that entry and freed with it, never
        // through a reference count.
        if (o->refcount == OBJ_EMBEDDED_REFCOUNT) serverPanic("decrRefCount against a value its key's entry holds");
        // Shared objects keep their marker count forever; every other count drops by one.
        if (o->refcount != OBJ_SHARED_REFCOUNT) o->refcount--;
    }
}

// The same as decrRefCount, with a void* argument so it can serve as a container's free callback.
void decrRefCountVoid(void *o) { decrRefCount((robj *)o); }

long long objectVisibleRefCount(const robj *o) {
    // An embedded value reports its count relative to OBJ_EMBEDDED_REFCOUNT, plus one for the
    // entry itself. For example, a count of exactly OBJ_EMBEDDED_REFCOUNT is reported as 1.
    return objectIsEmbedded(o) ? o->refcount - OBJ_EMBEDDED_REFCOUNT + 1 : o->refcount;
}

int checkTypeFailed(client *c) {
    // Always returns 1 after the wrong-type error, so callers can send the error and leave in one
    // line.
    addReplyErrorObject(c, shared.wrongtypeerr);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Strings                                                                  */
/* ------------------------------------------------------------------------ */

int isSdsRepresentableAsLongLong(sds s, long long *llval) {
    // string2ll accepts only the exact canonical text of a number that fits in a long long;
    // anything else gives C_ERR.
    return string2ll(s, sdslen(s), llval) ? C_OK : C_ERR;
}

int isObjectRepresentableAsLongLong(robj *o, long long *llval) {
    serverAssert(o->type == OBJ_STRING);
    if (o->encoding == OBJ_ENCODING_INT) {
        // An INT object already holds the number. llval may be null when only the yes/no answer is
        // wanted.
        if (llval) *llval = (long)o->ptr;
        return C_OK;
    }
    return isSdsRepresentableAsLongLong((sds)o->ptr, llval);
}

/* Appends during parsing leave slack behind; a stored value should not keep
 * more than a tenth of its length unused. */
void trimStringObjectIfNeeded(robj *o) {
    // For example, a 100-byte string with 11 spare bytes is trimmed, while one with 10 spare bytes
    // is left alone.
    if (o->encoding == OBJ_ENCODING_RAW && sdsavail((sds)o->ptr) > sdslen((sds)o->ptr) / 10)
        o->ptr = sdsRemoveFreeSpace((sds)o->ptr, 0);
}

robj *tryObjectEncoding(robj *o) {
    serverAssert(o->type == OBJ_STRING);

    /* An INT object is already as small as it gets; an object somebody else
     * holds (an argv of a propagated command, a shared object) cannot change
     * under their feet. */
    if (!sdsEncodedObject(o)) return o;
    // Returns o unchanged; callers must always continue with the returned pointer, since in other
    // cases o may be freed and replaced.
    if (o->refcount > 1) return o;

    sds s = (sds)o->ptr;
    size_t len = sdslen(s);
    long value;

    /* 20 characters hold any signed 64-bit number, which starts with a
     * digit or a minus: most text is told apart by its first byte. */
    unsigned first = static_cast<unsigned char>(s[0]) - static_cast<unsigned>('0');
    bool may_be_number = len && (first <= 9 || s[0] == '-');
    // Accepts 20 characters at most, and only if string2l parses the whole text. For example,
    // "007" or " 5" stays text.
    if (len <= 20 && may_be_number && string2l(s, len, &value)) {
        // Shared integers are only used when no eviction policy needs the object's own access
        // field.
        if (sharedIntegersAllowed() && value >= 0 && value < OBJ_SHARED_INTEGERS) {
            decrRefCount(o);
            incrRefCount(shared.integers[value]);
            return shared.integers[value];
        }
        // A raw string can switch to INT in place by freeing its sds; the record stays.
        if (o->encoding == OBJ_ENCODING_RAW) {
            sdsfree(s);
            o->encoding = OBJ_ENCODING_INT;
            o->ptr = (void *)value;
            return o;
        }
        // An embedded string's bytes live in the record's block, so it cannot become INT in place;
        // it is freed and a fresh INT object takes its place.
        decrRefCount(o);
        return createStringObjectFromLongLongForValue(value);
    }

    // Short text goes to the single-block form: a raw string here is copied into a new embedded
    // object and the raw one is released.
    if (len <= OBJ_EMBSTR_SIZE_LIMIT) {
        if (o->encoding == OBJ_ENCODING_EMBSTR) return o;
        robj *emb = createEmbeddedStringObject(s, len);
        decrRefCount(o);
        return emb;
    }

    // Long text stays raw, dropping slack only when it is above a tenth of the length.
    trimStringObjectIfNeeded(o);
    return o;
}

robj *getDecodedObject(robj *o) {
    /* A value inside a key's entry may be replaced while the caller holds
     * the result: a copy of its few bytes outlives it. */
    if (objectIsEmbedded(o) && o->encoding == OBJ_ENCODING_EMBSTR)
        return createStringObject(static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
    // Raw and embedded strings are already text: the caller gets the same object with one more
    // reference and must decrRefCount it.
    if (sdsEncodedObject(o)) {
        incrRefCount(o);
        return o;
    }
    if (o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        // An INT object is turned into a new string holding its decimal text; the caller owns that
        // new object.
        int len = ll2string(buf, sizeof(buf), (long)o->ptr);
        return createStringObject(buf, (size_t)len);
    }
    serverPanic("Unknown encoding type");
}

size_t stringObjectLen(robj *o) {
    serverAssert(o->type == OBJ_STRING);
    // For an INT object this is the length of its decimal text, computed with sdigits10 and no
    // formatting.
    if (sdsEncodedObject(o)) return sdslen((sds)o->ptr);
    return sdigits10((long)o->ptr);
}

/* The bytes of a string object; INT objects are formatted into buf. */
static const char *stringObjectBytes(robj *o, char *buf, size_t buflen, size_t *len) {
    // The bytes of an sds string are returned in place, so the result is only valid while o lives.
    if (sdsEncodedObject(o)) {
        *len = sdslen((sds)o->ptr);
        return (const char *)o->ptr;
    }
    *len = (size_t)ll2string(buf, buflen, (long)o->ptr);
    return buf;
}

int compareStringObjectsWithFlags(robj *a, robj *b, int flags) {
    serverAssert(a->type == OBJ_STRING && b->type == OBJ_STRING);
    // The same object compares equal without any formatting.
    if (a == b) return 0;

    char bufa[32], bufb[32];
    size_t alen, blen;
    const char *astr = stringObjectBytes(a, bufa, sizeof(bufa), &alen);
    const char *bstr = stringObjectBytes(b, bufb, sizeof(bufb), &blen);

    // strcoll stops at the first NUL, so with collation the bytes after an embedded NUL are not
    // compared.
    if (flags & OBJ_COMPARE_COLL) return strcoll(astr, bstr);

    // The shared prefix decides first. If it matches, the shorter string sorts first: "ab" against
    // "abc" gives -1.
    int cmp = memcmp(astr, bstr, alen < blen ? alen : blen);
    if (cmp != 0) return cmp;
    /* Clamped so that huge length differences keep their sign. */
    long long diff = (long long)alen - (long long)blen;
    // Needed because the length difference of two strings can exceed the range of int.
    if (diff > INT_MAX) return INT_MAX;
    if (diff < INT_MIN) return INT_MIN;
    return (int)diff;
}

int compareStringObjects(robj *a, robj *b) { return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_BINARY); }

int collateStringObjects(robj *a, robj *b) { return compareStringObjectsWithFlags(a, b, OBJ_COMPARE_COLL); }

int equalStringObjects(robj *a, robj *b) {
    // Two INT objects are equal exactly when their stored numbers are, with no text made.
    if (a->encoding == OBJ_ENCODING_INT && b->encoding == OBJ_ENCODING_INT) return a->ptr == b->ptr;
    return compareStringObjects(a, b) == 0;
}

/* ------------------------------------------------------------------------ */
/* Numbers                                                                  */
/* ------------------------------------------------------------------------ */

/* The number held by a string object (0 for a missing one): `parse` reads the
 * text of an sds-encoded string; an integer-encoded one is its value. */
template <typename T, typename Parse>
static int numberFromObject(const robj *o, T *target, Parse parse) {
    T value;
    // A missing object reads as 0 and succeeds. This is how an absent key counts as zero.
    if (o == nullptr) {
        value = 0;
    } else {
        serverAssert(o->type == OBJ_STRING);
        if (sdsEncodedObject(o)) {
            // The parser must accept the whole text; any failure leaves target untouched and
            // returns C_ERR.
            if (!parse((const char *)o->ptr, sdslen((sds)o->ptr), &value)) return C_ERR;
        } else if (o->encoding == OBJ_ENCODING_INT) {
            value = (long)o->ptr;
        } else {
            serverPanic("Unknown string encoding");
        }
    }
    // target may be null when the caller only wants to know whether the text parses.
    if (target) *target = value;
    return C_OK;
}

/* The ...OrReply forms: the value, or the caller's error text (else `deflt`)
 * sent to the client. */
template <typename T, typename Get>
static int numberOrReply(client *c, robj *o, T *target, const char *msg, const char *deflt, Get get) {
    T value;
    // On failure the client already has its error when C_ERR comes back, so callers only need to
    // return. On success the value is written.
    if (get(o, &value) != C_OK) {
        addReplyError(c, msg ? msg : deflt);
        return C_ERR;
    }
    *target = value;
    return C_OK;
}

int getDoubleFromObject(const robj *o, double *target) {
    return numberFromObject(o, target, [](const char *s, size_t len, double *value) {
        char *eptr;
        // errno is cleared first so that a leftover ERANGE from earlier code cannot fail this
        // parse.
        errno = 0;
        *value = strtod(s, &eptr);
        /* sds strings are NUL-terminated, so strtod cannot run past the end;
         * an embedded NUL stops it short and fails the length test. */
        return !(len == 0 || isspace((unsigned char)s[0]) || (size_t)(eptr - s) != len ||
                 (errno == ERANGE && (*value == HUGE_VAL || *value == -HUGE_VAL || *value == 0)) ||
                 std::isnan(*value));
    });
}

int getDoubleFromObjectOrReply(client *c, robj *o, double *target, const char *msg) {
    return numberOrReply(c, o, target, msg, "value is not a valid float", getDoubleFromObject);
}

int getLongDoubleFromObject(robj *o, long double *target) {
    // Parsing is left entirely to string2ld; integer-encoded objects are read directly, as for the
    // other getters.
    return numberFromObject(o, target,
                            [](const char *s, size_t len, long double *value) { return string2ld(s, len, value) != 0; });
}

int getLongDoubleFromObjectOrReply(client *c, robj *o, long double *target, const char *msg) {
    return numberOrReply(c, o, target, msg, "value is not a valid float", getLongDoubleFromObject);
}

int getLongLongFromObject(robj *o, long long *target) {
    // Uses the same exact-text rule as isSdsRepresentableAsLongLong: no spaces, no leading '+', no
    // overflow.
    return numberFromObject(o, target,
                            [](const char *s, size_t len, long long *value) { return string2ll(s, len, value) != 0; });
}

int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg) {
    return numberOrReply(c, o, target, msg, "value is not an integer or out of range", getLongLongFromObject);
}

int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg) {
    // Parses as long long first, then narrows; on platforms where long is 64 bits the range test
    // below never fails.
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != C_OK) return C_ERR;
    if (value < LONG_MIN || value > LONG_MAX) {
        // The same default message as for long long, so the narrowing is invisible to the client.
        addReplyError(c, msg ? msg : "value is not an integer or out of range");
        return C_ERR;
    }
    *target = (long)value;
    return C_OK;
}

int getRangeLongFromObjectOrReply(client *c, robj *o, long min, long max, long *target, const char *msg) {
    if (getLongFromObjectOrReply(c, o, target, msg) != C_OK) return C_ERR;
    // Both bounds are inclusive. For example, with min 0 and max 10, "11" is refused with "value
    // must between 0 and 10" unless the caller gave its own message.
    if (*target < min || *target > max) {
        if (msg)
            addReplyError(c, msg);
        else
            addReplyErrorFormat(c, "value is out of range, value must between %ld and %ld", min, max);
        return C_ERR;
    }
    return C_OK;
}

int getPositiveLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg) {
    // Zero is accepted: the range is 0 through LONG_MAX.
    return getRangeLongFromObjectOrReply(c, o, 0, LONG_MAX, target,
                                         msg ? msg : "value is out of range, must be positive");
}

int getIntFromObjectOrReply(client *c, robj *o, int *target, const char *msg) {
    long value;
    // Reuses the range check with int's bounds, so the cast below cannot lose bits.
    if (getRangeLongFromObjectOrReply(c, o, INT_MIN, INT_MAX, &value, msg) != C_OK) return C_ERR;
    *target = (int)value;
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Access time and frequency                                                */
/* ------------------------------------------------------------------------ */

const char *strEncoding(int encoding) {
    // These are the names OBJECT ENCODING returns; any other encoding value is reported as
    // "unknown".
    switch (encoding) {
    case OBJ_ENCODING_RAW: return "raw";
    case OBJ_ENCODING_INT: return "int";
    case OBJ_ENCODING_HT: return "hashtable";
    case OBJ_ENCODING_QUICKLIST: return "quicklist";
    case OBJ_ENCODING_ZIPLIST: return "ziplist";
    case OBJ_ENCODING_INTSET: return "intset";
    case OBJ_ENCODING_SKIPLIST: return "skiplist";
    case OBJ_ENCODING_EMBSTR: return "embstr";
    case OBJ_ENCODING_STREAM: return "stream";
    default: return "unknown";
    }
}

/* The clock wraps every 2^24 seconds; a stored time ahead of the clock means
 * it wrapped once since. */
unsigned long long estimateObjectIdleTime(robj *o) {
    unsigned long long lruclock = LRU_CLOCK();
    // For example, if the clock reads 5 and the stored time is LRU_CLOCK_MAX-3, the second branch
    // counts (5+3) ticks. The result is in the clock's resolution units, and OBJECT IDLETIME
    // divides it by 1000.
    if (lruclock >= o->lru) return (lruclock - o->lru) * LRU_CLOCK_RESOLUTION;
    return (lruclock + (LRU_CLOCK_MAX - o->lru)) * LRU_CLOCK_RESOLUTION;
}

int objectSetLRUOrLFU(robj *val, long long lfu_freq, long long lru_idle, long long lru_clock,
                      int lru_multiplier) {
    // Only the figure matching the active policy is applied. The other one is ignored and 0 is
    // returned, as it is for a negative figure.
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
        if (lfu_freq >= 0) {
            serverAssert(lfu_freq <= 255);
            // Packs the current time in minutes above the low 8 bits, which hold the counter
            // (0..255, asserted above).
            val->lru = (LFUGetTimeInMinutes() << 8) | (unsigned long)lfu_freq;
            return 1;
        }
    } else if (lru_idle >= 0) {
        /* An idle time past the clock's whole range is simply the oldest
         * time; bounding it first keeps the scaling from overflowing. */
        serverAssert(lru_multiplier > 0);
        long long max_idle = (long long)LRU_CLOCK_MAX * LRU_CLOCK_RESOLUTION / lru_multiplier;
        if (lru_idle > max_idle) lru_idle = max_idle;
        // The idle figure is scaled by lru_multiplier and converted into clock ticks. For example,
        // with the multiplier equal to LRU_CLOCK_RESOLUTION, 10 becomes 10 ticks back from
        // lru_clock.
        lru_idle = lru_idle * lru_multiplier / LRU_CLOCK_RESOLUTION;
        long long lru_abs = lru_clock - lru_idle;
        // Going back past zero lands half the clock's range away from now instead.
        if (lru_abs < 0) lru_abs = (lru_clock + (LRU_CLOCK_MAX / 2)) % LRU_CLOCK_MAX;
        val->lru = (unsigned)lru_abs;
        return 1;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Size estimates                                                           */
/* ------------------------------------------------------------------------ */

/* Hash-table sets and hashes: the buckets exactly, the entries by sampling. */
static size_t dictComputeSize(dict *d, size_t samples, bool with_values) {
    // The bucket array is counted exactly from the slot count; only the entries are estimated.
    size_t asize = sizeof(dict) + sizeof(dictEntry *) * dictSlots(d);
    size_t elesize = 0, seen = 0;
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    // Samples the first `samples` entries in iteration order, not random ones.
    while (seen < samples && (de = dictNext(di)) != nullptr) {
        /* Embedded keys share their entry's allocation. */
        sds key = (sds)dictGetKey(de);
        // With an embedKeySize hook, the key is counted as its share of the entry's allocation,
        // not as a separate sds.
        elesize += sizeof(dictEntry) + (d->type->embedKeySize ? d->type->embedKeySize(key) : sdsZmallocSize(key));
        if (with_values) elesize += sdsZmallocSize((sds)dictGetVal(de));
        seen++;
    }
    dictReleaseIterator(di);
    // The average sampled entry scaled to the whole table. For example, samples of 30, 40 and 50
    // bytes average 40, so 1000 entries add 40000.
    if (seen) asize += (size_t)((double)elesize / seen * dictSize(d));
    return asize;
}

size_t objectComputeSize(robj *o, size_t samples) {
    size_t asize = 0;
    // Zero would leave nothing to average, so at least one element is always sampled. MEMORY USAGE
    // turns 0 into "all elements" before calling here.
    if (samples == 0) samples = 1;

    switch (o->type) {
    case OBJ_STRING:
        switch (o->encoding) {
        // An INT string has no allocation beyond the record.
        case OBJ_ENCODING_INT: asize = sizeof(*o); break;
        case OBJ_ENCODING_RAW: asize = sizeof(*o) + sdsZmallocSize((sds)o->ptr); break;
        case OBJ_ENCODING_EMBSTR: asize = sizeof(*o) + sdslen((sds)o->ptr) + 2; break;
        default: serverPanic("Unknown string encoding");
        }
        break;
    case OBJ_LIST:
        if (o->encoding == OBJ_ENCODING_QUICKLIST) {
            quicklist *ql = (quicklist *)o->ptr;
            // Nodes are sampled from the head and scaled by ql->len.
            asize = sizeof(*o) + sizeof(quicklist);
            size_t elesize = 0, seen = 0;
            /* A compressed node holds its LZF block, not its ziplist (sz). */
            for (quicklistNode *node = ql->head; node && seen < samples; node = node->next) {
                elesize += sizeof(quicklistNode) + (quicklistNodeIsCompressed(node)
                                                        ? sizeof(quicklistLZF) + ((quicklistLZF *)node->zl)->sz
                                                        : node->sz);
                seen++;
            }
            // ql->len is used as the multiplier for the average node size. For example, 5 sampled
            // nodes averaging 8000 bytes and a len of 100 add 800000.
            if (seen) asize += (size_t)((double)elesize / seen * ql->len);
        } else if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            // A ziplist's blob length is its whole allocation, so no sampling is needed.
            asize = sizeof(*o) + ziplistBlobLen((unsigned char *)o->ptr);
        } else {
            serverPanic("Unknown list encoding");
        }
        break;
    case OBJ_SET:
        if (o->encoding == OBJ_ENCODING_HT) {
            asize = sizeof(*o) + dictComputeSize((dict *)o->ptr, samples, false);
        } else if (o->encoding == OBJ_ENCODING_INTSET) {
            /* The header is a stored format: width then count, little-endian. */
            uint32_t width, count;
            // memcpy avoids unaligned reads from the flat buffer; memrev32ifbe then brings each
            // little-endian field to the host's order.
            memcpy(&width, o->ptr, 4);
            memcpy(&count, (char *)o->ptr + 4, 4);
            memrev32ifbe(&width);
            memrev32ifbe(&count);
            // The 8-byte header plus count elements of width bytes each. For example, 10 elements
            // of width 4 give 48 bytes beyond the record.
            asize = sizeof(*o) + 8 + (size_t)width * count;
        } else {
            serverPanic("Unknown set encoding");
        }
        break;
    case OBJ_ZSET:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            asize = sizeof(*o) + ziplistBlobLen((unsigned char *)o->ptr);
        } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
            // The skiplist form is sized by zsetComputeSize, which receives the same sample count.
            asize = zsetComputeSize(o, samples);
        } else {
            serverPanic("Unknown sorted set encoding");
        }
        break;
    case OBJ_HASH:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            asize = sizeof(*o) + ziplistBlobLen((unsigned char *)o->ptr);
        } else if (o->encoding == OBJ_ENCODING_HT) {
            asize = sizeof(*o) + dictComputeSize((dict *)o->ptr, samples, true);
        } else {
            serverPanic("Unknown hash encoding");
        }
        break;
    // The stream size comes entirely from streamComputeSize, which is given the sample count.
    case OBJ_STREAM: asize = streamComputeSize(o, samples); break;
    // With no module size callback registered, a module value counts as 0 bytes.
    case OBJ_MODULE: asize = moduleMemUsage ? moduleMemUsage(nullptr, o) : 0; break;
    default: serverPanic("Unknown object type");
    }
    return asize;
}

/* ------------------------------------------------------------------------ */
/* Memory overhead and the doctor                                           */
/* ------------------------------------------------------------------------ */

/* Before the first cron sample the allocator figures are still zero. */
static float safeRatio(size_t num, size_t den) { return den ? (float)num / (float)den : 0; }

memoryOverhead *getMemoryOverheadData(void) {
    // zcalloc starts every counter and the db array at zero; the caller must release the result
    // with freeMemoryOverheadData.
    memoryOverhead *mh = (memoryOverhead *)zcalloc(sizeof(*mh));
    // Read once, so total_allocated, dataset and the percentages below all use the same figure.
    size_t zmalloc_used = zmalloc_used_memory();
    size_t mem_total = 0;

    mh->total_allocated = zmalloc_used;
    mh->startup_allocated = server.initial_memory_usage;
    mh->peak_allocated = server.stat_peak_memory;

    const auto &ms = server.cron_malloc_stats;
    // These ratios and byte differences come from the last cron sample, not from a new allocator
    // query. The byte differences are signed and may be negative.
    mh->total_frag = safeRatio(ms.process_rss, ms.zmalloc_used);
    mh->total_frag_bytes = (long long)ms.process_rss - (long long)ms.zmalloc_used;
    mh->allocator_frag = safeRatio(ms.allocator_active, ms.allocator_allocated);
    mh->allocator_frag_bytes = (long long)ms.allocator_active - (long long)ms.allocator_allocated;
    mh->allocator_rss = safeRatio(ms.allocator_resident, ms.allocator_active);
    mh->allocator_rss_bytes = (long long)ms.allocator_resident - (long long)ms.allocator_active;
    mh->rss_extra = safeRatio(ms.process_rss, ms.allocator_resident);
    mh->rss_extra_bytes = (long long)ms.process_rss - (long long)ms.allocator_resident;

    // overhead_total sums the startup memory, script caches, client buffers and per-database
    // tables; dataset is whatever remains of used memory.
    mem_total += server.initial_memory_usage;

    /* No replication backlog, append-only buffers or script caches exist in
     * this build yet: those figures stay 0. */
    mh->repl_backlog = 0;
    mh->aof_buffer = aofBufferMemory();
    mh->lua_caches = scriptingCacheMemory();
    mem_total += mh->lua_caches;

    mh->clients_slaves = server.stat_clients_type_memory[CLIENT_TYPE_SLAVE];
    // Primary, pub/sub and ordinary clients are all counted as normal clients; only replicas are
    // listed apart.
    mh->clients_normal = server.stat_clients_type_memory[CLIENT_TYPE_MASTER] +
                         server.stat_clients_type_memory[CLIENT_TYPE_PUBSUB] +
                         server.stat_clients_type_memory[CLIENT_TYPE_NORMAL];
    mem_total += mh->clients_slaves + mh->clients_normal;

    // Databases with no keys are skipped, so db[] is dense and each entry records its own dbid.
    for (int j = 0; server.db && j < server.dbnum; j++) {
        zolvaDb *db = server.db + j;
        size_t keyscount = dictSize(db->dict);
        if (keyscount == 0) continue;

        mh->total_keys += keyscount;
        // The array grows by one slot per non-empty database.
        mh->db = (decltype(mh->db))zrealloc(mh->db, sizeof(mh->db[0]) * (mh->num_dbs + 1));
        mh->db[mh->num_dbs].dbid = (size_t)j;

        // Main table overhead: one entry per key, the bucket array, and one object record per key.
        size_t mem = keyscount * sizeof(dictEntry) + dictSlots(db->dict) * sizeof(dictEntry *) +
                     keyscount * sizeof(robj);
        mh->db[mh->num_dbs].overhead_ht_main = mem;
        mem_total += mem;

        // The expires table counts only entries and buckets; it adds no records of its own.
        mem = dictSize(db->expires) * sizeof(dictEntry) + dictSlots(db->expires) * sizeof(dictEntry *);
        mh->db[mh->num_dbs].overhead_ht_expires = mem;
        mem_total += mem;

        mh->num_dbs++;
    }

    mh->overhead_total = mem_total;
    // Floored at zero in case the overhead estimate is larger than what is actually allocated.
    mh->dataset = zmalloc_used > mem_total ? zmalloc_used - mem_total : 0;
    mh->peak_perc = safeRatio(zmalloc_used * 100, mh->peak_allocated);

    // At least 1, so the percentage and bytes-per-key below never divide by zero, even when used
    // memory has not grown past the startup figure.
    size_t net_usage = 1;
    if (zmalloc_used > mh->startup_allocated) net_usage = zmalloc_used - mh->startup_allocated;
    mh->dataset_perc = (float)mh->dataset * 100 / net_usage;
    // bytes_per_key divides memory grown since startup, not dataset bytes, by the key count.
    mh->bytes_per_key = mh->total_keys ? net_usage / mh->total_keys : 0;
    return mh;
}

void freeMemoryOverheadData(memoryOverhead *mh) {
    // The db array first, then the record, matching the two allocations made in
    // getMemoryOverheadData.
    zfree(mh->db);
    zfree(mh);
}

// Bytes of waste that a ratio must also reach before the doctor reports it.
#define DOCTOR_BIG_BYTES (10 * 1024 * 1024)

sds getMemoryDoctorReport(void) {
    int empty = 0, big_peak = 0, high_frag = 0, high_alloc_frag = 0, high_alloc_rss = 0, high_proc_rss = 0,
        big_slave_buf = 0, big_client_buf = 0, many_scripts = 0;
    int num_reports = 0;
    memoryOverhead *mh = getMemoryOverheadData();

    // Below 5 MB allocated, no other check runs and only the "empty" answer is given.
    if (mh->total_allocated < (1024 * 1024 * 5)) {
        empty = 1;
        num_reports++;
    } else {
        // For example, a 300 MB peak against 180 MB now gives about 1.67, above 1.5, so the peak
        // notice is shown.
        if (mh->total_allocated && (float)mh->peak_allocated / mh->total_allocated > 1.5) {
            big_peak = 1;
            num_reports++;
        }
        // Both conditions must hold: a ratio of 1.5 with only 8 MB of extra bytes is not reported.
        if (mh->total_frag > 1.4 && mh->total_frag_bytes > DOCTOR_BIG_BYTES) {
            high_frag = 1;
            num_reports++;
        }
        if (mh->allocator_frag > 1.1 && mh->allocator_frag_bytes > DOCTOR_BIG_BYTES) {
            high_alloc_frag = 1;
            num_reports++;
        }
        if (mh->allocator_rss > 1.1 && mh->allocator_rss_bytes > DOCTOR_BIG_BYTES) {
            high_alloc_rss = 1;
            num_reports++;
        }
        if (mh->rss_extra > 1.1 && mh->rss_extra_bytes > DOCTOR_BIG_BYTES) {
            high_proc_rss = 1;
            num_reports++;
        }

        unsigned long numslaves = server.slaves ? listLength(server.slaves) : 0;
        unsigned long numclients = server.clients ? listLength(server.clients) : 0;
        // The average buffer per replica, in integer bytes, must exceed 10 MB.
        if (numslaves > 0 && mh->clients_slaves / numslaves > DOCTOR_BIG_BYTES) {
            big_slave_buf = 1;
            num_reports++;
        }
        /* With no client but replicas (a timer calling in), there is no
         * per-client average to judge. */
        if (numclients > numslaves && mh->clients_normal / (numclients - numslaves) > 1024 * 200) {
            big_client_buf = 1;
            num_reports++;
        }
        /* Scripts are not cached in this build yet. */
        many_scripts = 0;
    }

    sds s;
    // No findings and not empty: the all-clear message.
    if (num_reports == 0) {
        s = sdsnew("Hi Sam, I can't find any memory issue in your instance. "
                   "I can only account for what occurs on this base.\n");
    } else if (empty) {
        // The empty case always has num_reports of 1, so it is caught here before the list of
        // issues.
        s = sdsnew("Hi Sam, this instance is empty or is using very little memory, "
                   "my issues detector can't be used in these conditions. "
                   "Load some data into it and ask me again.\n");
    } else {
        // The issues found are listed in a fixed order, each as its own paragraph.
        s = sdsnew("Sam, I detected a few issues in this Zolva instance memory implants:\n\n");
        if (big_peak) {
            s = sdscat(s, " * Peak memory: at some point this instance used more than 150% of the memory "
                          "it uses now. Allocators seldom hand freed pages back to the system, so the "
                          "fragmentation figures look high after such a peak; this is harmless, and the "
                          "space is reused as the data set grows again. MEMORY PURGE may give some of it "
                          "back now; otherwise only a restart releases it.\n\n");
        }
        if (high_frag) {
            s = sdscatprintf(s,
                             " * High total RSS: the resident set size of the process is %.2f times the "
                             "memory allocated for data. This usually follows a memory peak (see above), "
                             "or a workload that leaves the allocator with many partly used pages. Without "
                             "a peak, consider an allocator that resists fragmentation better. The "
                             "allocator in use is \"%s\".\n\n",
                             mh->total_frag, ZMALLOC_LIB);
        }
        if (high_alloc_frag) {
            s = sdscatprintf(s,
                             " * High allocator fragmentation: the allocator keeps %.2f times the bytes "
                             "it hands out in active pages (%lld bytes more). Deleting or rewriting many "
                             "values of mixed sizes causes this; the pages are reused as new data "
                             "arrives.\n\n",
                             mh->allocator_frag, mh->allocator_frag_bytes);
        }
        if (high_alloc_rss) {
            s = sdscatprintf(s,
                             " * High allocator RSS overhead: the allocator holds %.2f times its active "
                             "pages as resident memory (%lld bytes more), pages it freed but has not "
                             "returned to the system yet. MEMORY PURGE may release them.\n\n",
                             mh->allocator_rss, mh->allocator_rss_bytes);
        }
        if (high_proc_rss) {
            s = sdscatprintf(s,
                             " * High process RSS overhead: the process keeps %.2f times the allocator's "
                             "resident memory (%lld bytes more) outside the allocator: thread stacks, "
                             "code, and memory still shared with or copied for a child process.\n\n",
                             mh->rss_extra, mh->rss_extra_bytes);
        }
        if (big_slave_buf) {
            s = sdscat(s, " * Big replica buffers: each replica's output buffer averages more than 10 MB. "
                          "The replicas, or the links to them, cannot keep up with the write traffic; "
                          "check the network and the replicas' load, and the output buffer limits of "
                          "the replica class.\n\n");
        }
        if (big_client_buf) {
            s = sdscat(s, " * Big client buffers: the clients' buffers average more than 200 KB each. "
                          "Some clients read their replies too slowly, or send very large requests, or "
                          "subscribers fall behind their channels; CLIENT LIST shows which ones, and "
                          "the output buffer limits can bound them.\n\n");
        }
        if (many_scripts) {
            s = sdscat(s, " * Many scripts: more than 1000 scripts are cached. Scripts built with the "
                          "data inlined in their body fill the cache; pass the data as arguments to "
                          "one script instead, and use SCRIPT FLUSH to empty the cache.\n\n");
        }
        s = sdscat(s, "I'm here to keep you safe, Sam. I want to help you.\n");
    }
    freeMemoryOverheadData(mh);
    return s;
}

/* ------------------------------------------------------------------------ */
/* OBJECT                                                                   */
/* ------------------------------------------------------------------------ */

robj *objectCommandLookup(client *c, robj *key) {
    // NOTOUCH keeps the inspection from resetting the idle time or frequency it is about to
    // report; NONOTIFY keeps a miss from producing a keyspace event.
    return lookupKeyReadWithFlags(c->db, key, LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
}

robj *objectCommandLookupOrReply(client *c, robj *key, robj *reply) {
    // On a miss the given reply is already sent; the caller only has to return on nullptr.
    robj *o = objectCommandLookup(c, key);
    if (!o) addReply(c, reply);
    return o;
}

static bool subIs(client *c, const char *name) { return !strcasecmp((const char *)c->argv[1]->ptr, name); }

void objectCommand(client *c) {
    robj *o;

    // Each subcommand requires its exact argument count; any other shape falls through to the
    // syntax error.
    if (c->argc == 2 && subIs(c, "help")) {
        static const char *help[] = {
            "ENCODING <key>",
            "    Return the kind of internal representation used in order to store the value",
            "    associated with a <key>.",
            "FREQ <key>",
            "    Return the access frequency index of the <key>. The returned integer is",
            "    proportional to the logarithm of the recent access frequency of the key.",
            "IDLETIME <key>",
            "    Return the idle time of the <key>, that is the approximated number of",
            "    seconds elapsed since the last access to the key.",
            "REFCOUNT <key>",
            "    Return the number of references of the value associated with the specified",
            "    <key>.",
            nullptr};
        addReplyHelp(c, help);
    } else if (c->argc == 3 && subIs(c, "encoding")) {
        // A missing key answers with the null reply chosen through c->toka.
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->toka])) == nullptr) return;
        addReplyBulkCString(c, strEncoding(o->encoding));
    } else if (c->argc == 3 && subIs(c, "refcount")) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->toka])) == nullptr) return;
        // The count is shown through objectVisibleRefCount, so values held inside key entries
        // report a plain small number.
        addReplyLongLong(c, objectVisibleRefCount(o));
    } else if (c->argc == 3 && subIs(c, "idletime")) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->toka])) == nullptr) return;
        // Under an LFU policy the access field holds frequency data, so no idle time can be
        // derived from it.
        if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
            addReplyError(c, "An LFU maxmemory policy is selected, idle time not tracked. Please note that "
                             "when switching between policies at runtime LRU and LFU data will take some "
                             "time to adjust.");
            return;
        }
        // The milliseconds from the estimate are shown in whole seconds.
        addReplyLongLong(c, (long long)(estimateObjectIdleTime(o) / 1000));
    } else if (c->argc == 3 && subIs(c, "freq")) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->toka])) == nullptr) return;
        // Under an LRU policy the field holds a time, not a counter, so no frequency can be
        // reported.
        if (!(server.maxmemory_policy & MAXMEMORY_FLAG_LFU)) {
            addReplyError(c, "An LFU maxmemory policy is not selected, access frequency not tracked. Please "
                             "note that when switching between policies at runtime LRU and LFU data will "
                             "take some time to adjust.");
            return;
        }
        addReplyLongLong(c, (long long)LFUDecrAndReturn(o));
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

/* ------------------------------------------------------------------------ */
/* MEMORY                                                                   */
/* ------------------------------------------------------------------------ */

static void memoryUsageCommand(client *c) {
    // Five elements are sampled unless a SAMPLES option is given.
    long long samples = 5;
    // Options start after the key and are taken only in SAMPLES <n> pairs; anything else,
    // including a trailing SAMPLES with no count, is a syntax error.
    for (int j = 3; j < c->argc; j++) {
        if (!strcasecmp((const char *)c->argv[j]->ptr, "samples") && j + 1 < c->argc) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &samples, nullptr) == C_ERR) return;
            if (samples < 0) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            // 0 means every element: LLONG_MAX is larger than any sample loop can run.
            if (samples == 0) samples = LLONG_MAX; /* every element */
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    /* Straight at the table: no expiry, no access update, no hit counted. */
    dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
    if (de == nullptr) {
        addReplyNull(c);
        return;
    }
    /* The entry holds the key, and a small string value too. */
    size_t usage = zmalloc_size(de);
    // Adds the value's estimate only when the value is not stored inside the entry whose
    // allocation was just counted.
    if (!dbEntryHoldsValue(de)) usage += objectComputeSize(dbEntryValue(de), (size_t)samples);
    addReplyLongLong(c, (long long)usage);
}

static void memoryStatsCommand(client *c) {
    memoryOverhead *mh = getMemoryOverheadData();

    // 25 fixed name/value pairs plus one per non-empty database; the pairs sent below must match
    // this count exactly.
    addReplyMapLen(c, 25 + (long)mh->num_dbs);

    addReplyBulkCString(c, "peak.allocated");
    addReplyLongLong(c, (long long)mh->peak_allocated);
    addReplyBulkCString(c, "total.allocated");
    addReplyLongLong(c, (long long)mh->total_allocated);
    addReplyBulkCString(c, "startup.allocated");
    addReplyLongLong(c, (long long)mh->startup_allocated);
    addReplyBulkCString(c, "replication.backlog");
    addReplyLongLong(c, (long long)mh->repl_backlog);
    addReplyBulkCString(c, "clients.slaves");
    addReplyLongLong(c, (long long)mh->clients_slaves);
    addReplyBulkCString(c, "clients.normal");
    addReplyLongLong(c, (long long)mh->clients_normal);
    addReplyBulkCString(c, "aof.buffer");
    addReplyLongLong(c, (long long)mh->aof_buffer);
    addReplyBulkCString(c, "lua.caches");
    addReplyLongLong(c, (long long)mh->lua_caches);

    // Each database appears as "db.<id>" with a nested map of two counters.
    for (size_t j = 0; j < mh->num_dbs; j++) {
        char dbname[32];
        snprintf(dbname, sizeof(dbname), "db.%zd", (ssize_t)mh->db[j].dbid);
        addReplyBulkCString(c, dbname);
        addReplyMapLen(c, 2);
        addReplyBulkCString(c, "overhead.hashtable.main");
        addReplyLongLong(c, (long long)mh->db[j].overhead_ht_main);
        addReplyBulkCString(c, "overhead.hashtable.expires");
        addReplyLongLong(c, (long long)mh->db[j].overhead_ht_expires);
    }

    addReplyBulkCString(c, "overhead.total");
    addReplyLongLong(c, (long long)mh->overhead_total);
    addReplyBulkCString(c, "keys.count");
    addReplyLongLong(c, (long long)mh->total_keys);
    addReplyBulkCString(c, "keys.bytes-per-key");
    addReplyLongLong(c, (long long)mh->bytes_per_key);
    addReplyBulkCString(c, "dataset.bytes");
    addReplyLongLong(c, (long long)mh->dataset);
    addReplyBulkCString(c, "dataset.percentage");
    addReplyDouble(c, mh->dataset_perc);
    addReplyBulkCString(c, "peak.percentage");
    addReplyDouble(c, mh->peak_perc);
    addReplyBulkCString(c, "allocator.allocated");
    addReplyLongLong(c, (long long)server.cron_malloc_stats.allocator_allocated);
    addReplyBulkCString(c, "allocator.active");
    addReplyLongLong(c, (long long)server.cron_malloc_stats.allocator_active);
    addReplyBulkCString(c, "allocator.resident");
    addReplyLongLong(c, (long long)server.cron_malloc_stats.allocator_resident);
    addReplyBulkCString(c, "allocator-fragmentation.ratio");
    addReplyDouble(c, mh->allocator_frag);
    addReplyBulkCString(c, "allocator-fragmentation.bytes");
    addReplyLongLong(c, mh->allocator_frag_bytes);
    addReplyBulkCString(c, "allocator-rss.ratio");
    addReplyDouble(c, mh->allocator_rss);
    addReplyBulkCString(c, "allocator-rss.bytes");
    addReplyLongLong(c, mh->allocator_rss_bytes);
    addReplyBulkCString(c, "rss-overhead.ratio");
    addReplyDouble(c, mh->rss_extra);
    addReplyBulkCString(c, "rss-overhead.bytes");
    addReplyLongLong(c, mh->rss_extra_bytes);
    addReplyBulkCString(c, "fragmentation");
    addReplyDouble(c, mh->total_frag);
    addReplyBulkCString(c, "fragmentation.bytes");
    addReplyLongLong(c, mh->total_frag_bytes);

    freeMemoryOverheadData(mh);
}

void memoryCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;

    if (!strcasecmp(sub, "help") && c->argc == 2) {
        static const char *help[] = {
            "DOCTOR",
            "    Return memory problems reports.",
            "MALLOC-STATS    Return internal statistics report from the memory allocator.",
            "PURGE",
            "    Attempt to purge dirty pages for reclamation by the allocator.",
            "STATS",
            "    Return information about the memory usage of the server.",
            "USAGE <key> [SAMPLES <count>]",
            "    Return memory in bytes used by <key> and its value. Nested values are",
            "    sampled up to <count> times (default: 5).",
            nullptr};
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "usage") && c->argc >= 3) {
        memoryUsageCommand(c);
    } else if (!strcasecmp(sub, "stats") && c->argc == 2) {
        memoryStatsCommand(c);
    } else if (!strcasecmp(sub, "malloc-stats") && c->argc == 2) {
        sds report = sdsempty();
        // The lambda captures nothing, so it can serve as a plain callback. It appends each piece
        // of the report to the sds that arg points to.
        auto append = [](void *arg, const char *text) {
            sds *out = static_cast<sds *>(arg);
            *out = sdscat(*out, text);
        };
        // A zero result means the allocator has no text report to give.
        if (zmalloc_stats_print(append, &report))
            addReplyVerbatim(c, report, sdslen(report), "txt");
        else /* the C library's allocator has no report to give */
            addReplyBulkCString(c, "Stats not supported for the current allocator");
        sdsfree(report);
    } else if (!strcasecmp(sub, "doctor") && c->argc == 2) {
        sds report = getMemoryDoctorReport();
        addReplyVerbatim(c, report, sdslen(report), "txt");
        sdsfree(report);
    } else if (!strcasecmp(sub, "purge") && c->argc == 2) {
        // Zero means the purge succeeded; any other result is sent to the client as an error.
        if (jemalloc_purge() == 0)
            addReply(c, shared.ok);
        else
            addReplyError(c, "Error purging dirty pages");
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
