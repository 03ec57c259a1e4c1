/* The hash type: the encoding-hiding layer, then the commands. */
#include "types/t_hash.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "base/sds.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"

/* Fields are copied into their entries: one allocation less per field. */
dictType hashDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, dictSdsDestructor, nullptr, dictSdsEmbedSize,
    dictSdsEmbed,
};

namespace {

/* Temporary tables of HRANDFIELD: field sds -> value sds or null. */
void sdsOrNullDestructor(void *privdata, void *val) {
    (void)privdata;
    // The table stores null values when HRANDFIELD omits them, so only present values are freed.
    if (val) sdsfree((sds)val);
}
// Unlike hashDictType, this table frees its keys itself, because callers insert keys they have
// already duplicated.
dictType hashReplyDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, sdsOrNullDestructor, nullptr,
};

/* A sparse table gives its memory back after deletions. */
void shrinkIfSparse(dict *d) {
    // Resizes when fewer than 10% of slots are used and the table is above its initial size. For
    // example, 100 fields in 1024 slots is 9%, so it shrinks.
    unsigned long size = dictSlots(d), used = dictSize(d);
    if (size > DICT_HT_INITIAL_SIZE && used * 100 / size < 10) dictResize(d);
}

/* Written before a fatal stop, so the operator can see the bad bytes. */
void logHexDump(const char *title, const unsigned char *p, size_t len) {
    // Each log line shows up to 64 bytes as 128 hex digits plus a terminator, which fills the
    // 129-byte buffer.
    static const char hex[] = "0123456789abcdef";
    serverLog(LL_WARNING, "%s (hex, %zu bytes):", title, len);
    char line[129];
    while (len) {
        size_t n = len > 64 ? 64 : len;
        for (size_t i = 0; i < n; i++) {
            line[i * 2] = hex[p[i] >> 4];
            line[i * 2 + 1] = hex[p[i] & 0xf];
        }
        line[n * 2] = '\0';
        serverLogRaw(LL_WARNING, line);
        p += n;
        len -= n;
    }
}

const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

/* The value entry of field in a ziplist hash, or null. */
unsigned char *ziplistValueOf(unsigned char *zl, sds field) {
    // A ziplist hash stores field, value, field, value. A skip of 1 compares only fields, so a
    // value equal to the field name is never matched.
    unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
    if (fptr == nullptr) return nullptr;
    fptr = ziplistFind(zl, fptr, u(field), (unsigned int)sdslen(field), 1);
    if (fptr == nullptr) return nullptr;
    unsigned char *vptr = ziplistNext(zl, fptr);
    // A field with no value after it would mean a corrupt ziplist.
    serverAssert(vptr != nullptr);
    return vptr;
}

bool fitsZiplistValue(size_t len) { return len <= server.hash_max_ziplist_value; }

// Ziplist entries are either strings (vstr set) or integers (only vll valid), so the reply type
// follows vstr.
void replyZiplistEntry(client *c, unsigned char *vstr, unsigned int vlen, long long vll) {
    if (vstr)
        addReplyBulkCBuffer(c, vstr, vlen);
    else
        addReplyBulkLongLong(c, vll);
}

void replyEntry(client *c, const ziplistEntry &e) { replyZiplistEntry(c, e.sval, e.slen, e.lval); }

/* Replies the field or value under the iterator. */
void replyCurrent(client *c, hashTypeIterator *hi, int what) {
    // The sentinel values are overwritten by hashTypeCurrentFromZiplist for whichever form the
    // entry has.
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        hashTypeCurrentFromZiplist(hi, what, &vstr, &vlen, &vll);
        replyZiplistEntry(c, vstr, vlen, vll);
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        sds s = hashTypeCurrentFromHashTable(hi, what);
        addReplyBulkCBuffer(c, s, sdslen(s));
    } else {
        serverPanic("Unknown hash encoding");
    }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Hash-type layer                                                          */
/* ------------------------------------------------------------------------ */

void hashTypeTryConversion(robj *o, robj **argv, int start, int end) {
    // Only a ziplist can need conversion. A single argument over the value limit converts at once;
    // otherwise the summed lengths decide whether the ziplist may grow by that much.
    if (o->encoding != OBJ_ENCODING_ZIPLIST) return;
    size_t sum = 0;
    for (int i = start; i <= end; i++) {
        // Integer-encoded arguments are skipped and add nothing to the length sum.
        if (!sdsEncodedObject(argv[i])) continue;
        size_t len = sdslen((sds)argv[i]->ptr);
        if (!fitsZiplistValue(len)) {
            hashTypeConvert(o, OBJ_ENCODING_HT);
            return;
        }
        sum += len;
    }
    if (!ziplistSafeToAdd((unsigned char *)o->ptr, sum)) hashTypeConvert(o, OBJ_ENCODING_HT);
}

// Returns 1 when the field existed and was updated, 0 when it was added. With the TAKE flags the
// function owns field and value and frees whatever it does not keep.
int hashTypeSet(robj *o, sds field, sds value, int flags) {
    int update = 0;

    /* Callers that skipped hashTypeTryConversion (HINCRBYFLOAT's long
     * results, modules) still never grow a ziplist past its limits. */
    if (o->encoding == OBJ_ENCODING_ZIPLIST &&
        (!fitsZiplistValue(sdslen(field)) || !fitsZiplistValue(sdslen(value)) ||
         !ziplistSafeToAdd((unsigned char *)o->ptr, sdslen(field) + sdslen(value))))
        hashTypeConvert(o, OBJ_ENCODING_HT);

    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
        if (fptr != nullptr) {
            fptr = ziplistFind(zl, fptr, u(field), (unsigned int)sdslen(field), 1);
            if (fptr != nullptr) {
                unsigned char *vptr = ziplistNext(zl, fptr);
                serverAssert(vptr != nullptr);
                update = 1;
                // ziplistReplace and ziplistPush may move the ziplist, so zl is reassigned and
                // stored back into o->ptr.
                zl = ziplistReplace(zl, vptr, u(value), (unsigned int)sdslen(value));
            }
        }
        if (!update) {
            // A new field is appended as two entries, field then value, which keeps the even/odd
            // layout.
            zl = ziplistPush(zl, u(field), (unsigned int)sdslen(field), ZIPLIST_TAIL);
            zl = ziplistPush(zl, u(value), (unsigned int)sdslen(value), ZIPLIST_TAIL);
        }
        o->ptr = zl;
        // The entry limit is checked after insertion, so the write that crosses it converts the
        // hash.
        if (hashTypeLength(o) > server.hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
    } else if (o->encoding == OBJ_ENCODING_HT) {
        /* One lookup for both cases; the table copies the field itself. */
        dict *d = (dict *)o->ptr;
        dictEntry *existing = nullptr;
        // dictAddRaw returns null for an existing field and sets existing. For a new field it
        // copies the field into the entry, so the caller's field sds is never stored.
        dictEntry *de = dictAddRaw(d, field, &existing);
        bool written = false;
        if (de == nullptr) {
            de = existing;
            update = 1;
            sds old = (sds)dictGetVal(de);
            size_t vlen = sdslen(value), room = sdsalloc(old);
            /* The commonest update, a value of about the old one's size, is
             * written over it: no free and no new allocation. The bound
             * keeps a big old buffer from outliving a small new value. */
            if (!(flags & HASH_SET_TAKE_VALUE) && room >= vlen && room <= 2 * vlen + 16) {
                memmove(old, value, vlen);
                old[vlen] = '\0';
                sdssetlen(old, vlen);
                written = true;
            } else {
                sdsfree(old);
            }
        }
        // A taken value goes straight into the entry and value is nulled, so the final free skips
        // it.
        if (!written && (flags & HASH_SET_TAKE_VALUE)) {
            de->v.val = value;
            value = nullptr;
        } else if (!written) {
            // A value the caller keeps is copied, for both new and replaced entries.
            de->v.val = sdsdup(value);
        }
    } else {
        serverPanic("Unknown hash encoding");
    }

    /* What we were given and did not keep is ours to free. */
    if ((flags & HASH_SET_TAKE_FIELD) && field) sdsfree(field);
    if ((flags & HASH_SET_TAKE_VALUE) && value) sdsfree(value);
    return update;
}

// Returns 1 if the field was removed and 0 if it was absent.
int hashTypeDelete(robj *o, sds field) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
        if (fptr == nullptr) return 0;
        fptr = ziplistFind(zl, fptr, u(field), (unsigned int)sdslen(field), 1);
        if (fptr == nullptr) return 0;
        // After the first delete, fptr points to the entry that followed, the value, so the second
        // delete removes it.
        zl = ziplistDelete(zl, &fptr); /* the field */
        zl = ziplistDelete(zl, &fptr); /* its value */
        o->ptr = zl;
        return 1;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dict *d = (dict *)o->ptr;
        if (dictDelete(d, field) != DICT_OK) return 0;
        // Shrinking follows each successful delete from a table.
        shrinkIfSparse(d);
        return 1;
    }
    serverPanic("Unknown hash encoding");
}

// Returns 0 and fills the outputs, or -1 if the field is absent. For a ziplist an integer value
// leaves vstr null and sets vll. A table always gives vstr/vlen and leaves vll alone. The pointers
// refer into the hash and stay valid only until it changes.
int hashTypeGetValue(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *vptr = ziplistValueOf((unsigned char *)o->ptr, field);
        if (vptr == nullptr) return -1;
        // ziplistGet runs inside the assertion; a value entry it cannot decode stops the server.
        serverAssert(ziplistGet(vptr, vstr, vlen, vll));
        return 0;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dictEntry *de = dictFind((dict *)o->ptr, field);
        if (de == nullptr) return -1;
        sds v = (sds)dictGetVal(de);
        *vstr = (unsigned char *)v;
        *vlen = (unsigned int)sdslen(v);
        return 0;
    }
    serverPanic("Unknown hash encoding");
}

int hashTypeExists(robj *o, sds field) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vll = 0;
    return hashTypeGetValue(o, field, &vstr, &vlen, &vll) == 0;
}

// Returns a new string object the caller must release, or null when the field is absent.
robj *hashTypeGetValueObject(robj *o, sds field) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vll = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1) return nullptr;
    if (vstr) return createStringObject((char *)vstr, vlen);
    return createStringObjectFromLongLong(vll);
}

size_t hashTypeGetValueLength(robj *o, sds field) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vll = 0;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1) return 0;
    // Integer values are measured by their decimal text: -123 gives 4.
    return vstr ? vlen : sdigits10(vll);
}

// Returns the table only for a table-encoded hash and null otherwise, so callers cannot treat a
// ziplist as a dict.
dict *hashTypeMemberDict(const robj *o) {
    return o->type == OBJ_HASH && o->encoding == OBJ_ENCODING_HT ? static_cast<dict *>(o->ptr) : nullptr;
}

unsigned long hashTypeLength(const robj *o) {
    // Each field takes two ziplist entries, so the count is halved.
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistLen((unsigned char *)o->ptr) / 2;
    if (o->encoding == OBJ_ENCODING_HT) return dictSize((const dict *)o->ptr);
    serverPanic("Unknown hash encoding");
}

// The iterator is positioned before the first field; hashTypeNext must be called before reading.
// For tables it holds a dict iterator that hashTypeReleaseIterator frees.
hashTypeIterator *hashTypeInitIterator(robj *subject) {
    hashTypeIterator *hi = (hashTypeIterator *)zmalloc(sizeof(*hi));
    hi->subject = subject;
    hi->encoding = subject->encoding;
    hi->fptr = hi->vptr = nullptr;
    hi->di = nullptr;
    hi->de = nullptr;
    if (hi->encoding == OBJ_ENCODING_HT)
        hi->di = dictGetIterator((dict *)subject->ptr);
    else if (hi->encoding != OBJ_ENCODING_ZIPLIST)
        serverPanic("Unknown hash encoding");
    return hi;
}

void hashTypeReleaseIterator(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_HT) dictReleaseIterator(hi->di);
    zfree(hi);
}

int hashTypeNext(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)hi->subject->ptr;
        // The first call starts at entry 0; later calls continue after the previous value. It
        // returns -1 once no field remains.
        unsigned char *fptr = hi->fptr == nullptr ? ziplistIndex(zl, 0) : ziplistNext(zl, hi->vptr);
        if (fptr == nullptr) return -1;
        unsigned char *vptr = ziplistNext(zl, fptr);
        serverAssert(vptr != NULL);
        hi->fptr = fptr;
        hi->vptr = vptr;
        return 0;
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        return (hi->de = dictNext(hi->di)) == nullptr ? -1 : 0;
    }
    serverPanic("Unknown hash encoding");
}

void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll) {
    serverAssert(hi->encoding == OBJ_ENCODING_ZIPLIST);
    // The OBJ_HASH_KEY bit selects the field entry; otherwise the value entry is read.
    serverAssert(ziplistGet(what & OBJ_HASH_KEY ? hi->fptr : hi->vptr, vstr, vlen, vll));
}

sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what) {
    serverAssert(hi->encoding == OBJ_ENCODING_HT);
    return (sds)(what & OBJ_HASH_KEY ? dictGetKey(hi->de) : dictGetVal(hi->de));
}

void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                           long long *vll) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        *vstr = nullptr;
        hashTypeCurrentFromZiplist(hi, what, vstr, vlen, vll);
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        sds s = hashTypeCurrentFromHashTable(hi, what);
        *vstr = (unsigned char *)s;
        *vlen = (unsigned int)sdslen(s);
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// Returns a new sds that the caller owns, turning integer entries into their decimal text.
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vll = 0;
    hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
    return vstr ? sdsnewlen(vstr, vlen) : sdsfromlonglong(vll);
}

// Copies every pair into a new table and only then frees the ziplist. A duplicate field can only
// come from a corrupt ziplist, so its bytes are logged before the panic.
static void hashTypeConvertZiplist(robj *o, int enc) {
    serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);
    if (enc == OBJ_ENCODING_ZIPLIST) return;
    if (enc != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");

    dict *d = dictCreate(&hashDictType, nullptr);
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != -1) {
        sds field = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
        sds value = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
        if (dictAdd(d, field, value) != DICT_OK) {
            unsigned char *zl = (unsigned char *)o->ptr;
            logHexDump("ziplist with dup elements dump", zl, ziplistBlobLen(zl));
            serverPanic("Ziplist corruption detected");
        }
        // The table copies the field into its entry while taking over value, so only the field
        // copy is freed here.
        sdsfree(field); /* the table keeps its own copy */
    }
    hashTypeReleaseIterator(hi);
    zfree(o->ptr);
    o->encoding = OBJ_ENCODING_HT;
    o->ptr = d;
}

void hashTypeConvert(robj *o, int enc) {
    // Only ziplist to table is supported; a table-encoded hash never converts back.
    if (o->encoding == OBJ_ENCODING_ZIPLIST)
        hashTypeConvertZiplist(o, enc);
    else if (o->encoding == OBJ_ENCODING_HT)
        serverPanic("Not implemented");
    else
        serverPanic("Unknown hash encoding");
}

// Returns an independent copy. A ziplist is copied byte for byte; a table is rebuilt with the
// fields copied by the table and each value duplicated.
robj *hashTypeDup(robj *o) {
    serverAssert(o->type == OBJ_HASH);
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        size_t sz = ziplistBlobLen(zl);
        unsigned char *copy = (unsigned char *)zmalloc(sz);
        memcpy(copy, zl, sz);
        robj *h = createObject(OBJ_HASH, copy);
        h->encoding = OBJ_ENCODING_ZIPLIST;
        return h;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dict *src = (dict *)o->ptr;
        dict *d = dictCreate(&hashDictType, nullptr);
        // Pre-sizing to the source's count avoids rehashing while the copy is filled.
        dictExpand(d, dictSize(src));
        dictIter it(src, false);
        while (dictEntry *de = it.next())
            dictAdd(d, dictGetKey(de), sdsdup((sds)dictGetVal(de)));
        robj *h = createObject(OBJ_HASH, d);
        h->encoding = OBJ_ENCODING_HT;
        return h;
    }
    serverPanic("Unknown hash encoding");
}

namespace {
// This is the state for deep validation: entries seen so far, and the set of field names already
// met.
struct validateData {
    long count;
    dict *fields;
};

int validateHashEntry(unsigned char *p, void *userdata) {
    validateData *data = (validateData *)userdata;
    /* Only even positions are fields. */
    if ((data->count++ & 1) == 0) {
        unsigned char *str;
        unsigned int slen;
        long long vll;
        if (!ziplistGet(p, &str, &slen, &vll)) return 0;
        sds field = str ? sdsnewlen(str, slen) : sdsfromlonglong(vll);
        // A repeated field fails validation, since it would break conversion to a table later.
        if (dictAdd(data->fields, field, nullptr) != DICT_OK) {
            sdsfree(field);
            return 0;
        }
    }
    return 1;
}

dictType validateFieldDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr,
};
} // namespace

// Shallow mode checks only the ziplist structure. Deep mode also needs unique fields and an even
// entry count. Returns nonzero when valid.
int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    validateData data = {0, dictCreate(&validateFieldDictType, nullptr)};
    int ret = ziplistValidateIntegrity(zl, size, 1, validateHashEntry, &data);
    // An odd count means a trailing field without a value.
    if (data.count & 1) ret = 0;
    dictRelease(data.fields);
    return ret;
}

// Returns null after replying with a type error. A missing key is created as an empty hash and
// added to the database at once.
robj *hashTypeLookupWriteOrCreate(client *c, robj *key) {
    robj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_HASH)) return nullptr;
    if (o == nullptr) {
        o = createHashObject();
        dbAdd(c->db, key, o);
    }
    return o;
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

void hsetCommand(client *c) {
    // An odd argc means a field was given without a value.
    if ((c->argc % 2) == 1) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    // The encoding is settled before any write, so the loop never grows a ziplist past its limits.
    hashTypeTryConversion(o, c->argv, 2, c->argc - 1);

    int created = 0;
    // hashTypeSet returns 0 for a new field, so negating it counts the fields that were created.
    for (int i = 2; i < c->argc; i += 2)
        created += !hashTypeSet(o, (sds)c->argv[i]->ptr, (sds)c->argv[i + 1]->ptr, HASH_SET_COPY);

    /* HSET replies the count of new fields, HMSET a plain OK. */
    const char *cmdname = (const char *)c->argv[0]->ptr;
    // The second letter tells "hset" ('s') from "hmset" ('m').
    if (cmdname[1] == 's' || cmdname[1] == 'S')
        addReplyLongLong(c, created);
    else
        addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    // Dirty grows by one per pair written, updates included.
    server.dirty += (c->argc - 2) / 2;
}

void hsetnxCommand(client *c) {
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    hashTypeTryConversion(o, c->argv, 2, 3);
    if (hashTypeExists(o, (sds)c->argv[2]->ptr)) {
        addReply(c, shared.czero);
        return;
    }
    hashTypeSet(o, (sds)c->argv[2]->ptr, (sds)c->argv[3]->ptr, HASH_SET_COPY);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyCommand(client *c) {
    long long incr, value = 0;
    // The increment is parsed before the lookup, so a bad increment leaves the database untouched.
    if (getLongLongFromObjectOrReply(c, c->argv[3], &incr, nullptr) != C_OK) return;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_HASH)) return;

    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    // A missing field starts at 0. An integer ziplist entry fills value directly; a string must
    // parse in full as a 64-bit integer.
    if (o && hashTypeGetValue(o, (sds)c->argv[2]->ptr, &vstr, &vlen, &value) == 0) {
        if (vstr && !string2ll((char *)vstr, vlen, &value)) {
            addReplyError(c, "hash value is not an integer");
            return;
        }
    }
    // The sum is checked before adding. With value LLONG_MAX-1 and incr 2, 2 > 1, so it is
    // refused.
    if ((incr < 0 && value < 0 && incr < (LLONG_MIN - value)) ||
        (incr > 0 && value > 0 && incr > (LLONG_MAX - value))) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    value += incr;
    /* Created only now: an error above must leave no empty hash behind. */
    if (o == nullptr) {
        o = createHashObject();
        dbAdd(c->db, c->argv[1], o);
    }
    // The new sds is handed over with HASH_SET_TAKE_VALUE, so no copy is made.
    hashTypeSet(o, (sds)c->argv[2]->ptr, sdsfromlonglong(value), HASH_SET_TAKE_VALUE);
    addReplyLongLong(c, value);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrby", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyfloatCommand(client *c) {
    long double incr, value = 0;
    if (getLongDoubleFromObjectOrReply(c, c->argv[3], &incr, nullptr) != C_OK) return;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_HASH)) return;

    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long ll = 0;
    if (o && hashTypeGetValue(o, (sds)c->argv[2]->ptr, &vstr, &vlen, &ll) == 0) {
        // An integer ziplist entry converts directly; a string must parse as a long double.
        if (vstr == nullptr) {
            value = ll;
        } else if (!string2ld((char *)vstr, vlen, &value)) {
            addReplyError(c, "hash value is not a float");
            return;
        }
    }
    value += incr;
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }

    char buf[MAX_LONG_DOUBLE_CHARS];
    // The text is formatted once and used for the stored value, the reply and the propagated
    // command.
    int len = ld2string(buf, sizeof(buf), value, LD_STR_HUMAN);
    serverAssert(len > 0);
    if (o == nullptr) {
        o = createHashObject();
        dbAdd(c->db, c->argv[1], o);
    }
    hashTypeSet(o, (sds)c->argv[2]->ptr, sdsnewlen(buf, len), HASH_SET_TAKE_VALUE);
    addReplyBulkCBuffer(c, buf, len);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrbyfloat", c->argv[1], c->db->id);
    server.dirty++;

    /* Float formatting may differ elsewhere: replicas and the append-only
     * file store the exact text we stored. */
    robj *newobj = createRawStringObject(buf, len);
    rewriteClientCommandArgument(c, 0, shared.hset);
    rewriteClientCommandArgument(c, 3, newobj);
    decrRefCount(newobj);
}

// Replies null for a missing hash or field, otherwise the value as bulk string or integer text.
static void addHashFieldToReply(client *c, robj *o, sds field) {
    if (o == nullptr) {
        addReplyNull(c);
        return;
    }
    unsigned char *vstr = nullptr;
    unsigned int vlen = UINT_MAX;
    long long vll = LLONG_MAX;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1)
        addReplyNull(c);
    else
        replyZiplistEntry(c, vstr, vlen, vll);
}

void hgetCommand(client *c) {
    // A missing key replies the protocol's null, picked by c->toka.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addHashFieldToReply(c, o, (sds)c->argv[2]->ptr);
}

void hmgetCommand(client *c) {
    // A missing key is not an error for HMGET: o stays null and every field replies null.
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_HASH)) return;
    addReplyArrayLen(c, c->argc - 2);
    for (int i = 2; i < c->argc; i++) addHashFieldToReply(c, o, (sds)c->argv[i]->ptr);
}

void hdelCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;

    int deleted = 0, keyremoved = 0;
    // Deletion stops once the hash becomes empty, because the key itself is removed then.
    for (int j = 2; j < c->argc; j++) {
        if (hashTypeDelete(o, (sds)c->argv[j]->ptr)) {
            deleted++;
            if (hashTypeLength(o) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                break;
            }
        }
    }
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_HASH, "hdel", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        // Dirty and events follow only actual deletions; the count of removed fields is replied
        // even when it is 0.
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void hlenCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReplyLongLong(c, (long long)hashTypeLength(o));
}

void hstrlenCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReplyLongLong(c, (long long)hashTypeGetValueLength(o, (sds)c->argv[2]->ptr));
}

void hexistsCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReply(c, hashTypeExists(o, (sds)c->argv[2]->ptr) ? shared.cone : shared.czero);
}

static void genericHgetallCommand(client *c, int flags) {
    // HGETALL replies a map of pairs; HKEYS and HVALS reply plain arrays, and the same choice
    // applies for a missing key.
    robj *emptyResp = (flags & OBJ_HASH_KEY && flags & OBJ_HASH_VALUE) ? shared.emptymap[c->toka] : shared.emptyarray;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], emptyResp);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;

    long length = (long)hashTypeLength(o);
    if (flags & OBJ_HASH_KEY && flags & OBJ_HASH_VALUE)
        addReplyMapLen(c, length);
    else
        addReplyArrayLen(c, length);

    long count = 0;
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != -1) {
        if (flags & OBJ_HASH_KEY) replyCurrent(c, hi, OBJ_HASH_KEY);
        if (flags & OBJ_HASH_VALUE) replyCurrent(c, hi, OBJ_HASH_VALUE);
        count++;
    }
    hashTypeReleaseIterator(hi);
    // The announced length must match what was sent, or the reply would be malformed.
    serverAssert(count == length);
}

void hkeysCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_KEY); }
void hvalsCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_VALUE); }
void hgetallCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_KEY | OBJ_HASH_VALUE); }

void hscanCommand(client *c) {
    unsigned long cursor;
    // The cursor is validated before the lookup, so a bad cursor is an error even for a missing
    // key.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    scanGenericCommand(c, o, cursor);
}

/* Random fields (with repetition for negative counts, distinct otherwise),
 * in the sampling strategies that keep each case near-linear. */
#define HRANDFIELD_SUB_STRATEGY_MUL 3
// The largest batch of pairs drawn at once from a ziplist, which bounds the temporary arrays.
#define HRANDFIELD_RANDOM_SAMPLE_LIMIT 1000

static void hrandfieldWithCountCommand(client *c, long l, int withvalues) {
    unsigned long count;
    if (l >= 0) {
        count = (unsigned long)l;
    } else {
        // Negation is done in unsigned arithmetic. l is at least -LONG_MAX, so -5 becomes 5
        // without overflow.
        count = -(unsigned long)l;
    }

    robj *hash = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (hash == nullptr || checkType(c, hash, OBJ_HASH)) return;
    unsigned long size = hashTypeLength(hash);
    // A count of 0 replies an empty array.
    if (count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    /* Pairs are nested arrays in protocol 3, flat in protocol 2. */
    auto replyLen = [&](unsigned long n) {
        // In protocol 2, n pairs are sent as 2n flat elements; in protocol 3 each pair is its own
        // two-element array.
        if (withvalues && c->toka == 2)
            addReplyArrayLen(c, (long)(n * 2));
        else
            addReplyArrayLen(c, (long)n);
    };
    auto pairHeader = [&]() {
        if (withvalues && c->toka > 2) addReplyArrayLen(c, 2);
    };

    /* Case 1: repetitions allowed, each draw independent. */
    if (l < 0 || count == 1) {
        replyLen(count);
        if (hash->encoding == OBJ_ENCODING_HT) {
            while (count--) {
                dictEntry *de = dictGetFairRandomKey((dict *)hash->ptr);
                sds field = (sds)dictGetKey(de);
                sds value = (sds)dictGetVal(de);
                pairHeader();
                addReplyBulkCBuffer(c, field, sdslen(field));
                if (withvalues) addReplyBulkCBuffer(c, value, sdslen(value));
                if (clientDrawReplyMustStop(c)) break;
            }
        } else if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
            // Ziplist draws are made in batches: a count of 2500 takes batches of 1000, 1000 and
            // 500.
            unsigned long limit = count > HRANDFIELD_RANDOM_SAMPLE_LIMIT ? HRANDFIELD_RANDOM_SAMPLE_LIMIT : count;
            ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit);
            ziplistEntry *vals = withvalues ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * limit) : nullptr;
            while (count) {
                unsigned long sample = count > limit ? limit : count;
                count -= sample;
                ziplistRandomPairs((unsigned char *)hash->ptr, (unsigned int)sample, keys, vals);
                for (unsigned long i = 0; i < sample; i++) {
                    pairHeader();
                    replyEntry(c, keys[i]);
                    if (withvalues) replyEntry(c, vals[i]);
                }
                if (clientDrawReplyMustStop(c)) break;
            }
            zfree(keys);
            zfree(vals);
        } else {
            serverPanic("Unknown hash encoding");
        }
        return;
    }

    /* Case 2: the whole hash. */
    if (count >= size) {
        // When count reaches or exceeds the size, every field is replied in iteration order and no
        // sampling is needed.
        replyLen(size);
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        while (hashTypeNext(hi) != -1) {
            pairHeader();
            replyCurrent(c, hi, OBJ_HASH_KEY);
            if (withvalues) replyCurrent(c, hi, OBJ_HASH_VALUE);
        }
        hashTypeReleaseIterator(hi);
        return;
    }

    /* Case 3: most of the hash. Copy it and remove random entries until count
     * remain: drawing distinct ones would reject more and more draws. */
    if (count * HRANDFIELD_SUB_STRATEGY_MUL > size) {
        dict *d = dictCreate(&hashReplyDictType, nullptr);
        dictExpand(d, size);
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        while (hashTypeNext(hi) != -1) {
            sds field = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            sds value = withvalues ? hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE) : nullptr;
            // The source fields are distinct, so each add succeeds.
            serverAssert(dictAdd(d, field, value) == DICT_OK);
        }
        hashTypeReleaseIterator(hi);
        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            // The table owns both the field and value copies, so deleting an entry frees them.
            dictDelete(d, dictGetKey(de));
            size--;
        }
        replyLen(count);
        {
            dictIter it(d, false);
            while (dictEntry *de = it.next()) {
                sds field = (sds)dictGetKey(de);
                sds value = (sds)dictGetVal(de);
                pairHeader();
                addReplyBulkCBuffer(c, field, sdslen(field));
                if (withvalues) addReplyBulkCBuffer(c, value, sdslen(value));
            }
        }
        dictRelease(d);
        return;
    }

    /* Case 4: a small sample of a large hash. */
    replyLen(count);
    if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry *keys = (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count);
        ziplistEntry *vals = withvalues ? (ziplistEntry *)zmalloc(sizeof(ziplistEntry) * count) : nullptr;
        // A unique sample of count pairs is always possible here because count is below the size.
        serverAssert(ziplistRandomPairsUnique((unsigned char *)hash->ptr, (unsigned int)count, keys, vals) ==
                     count);
        for (unsigned long i = 0; i < count; i++) {
            pairHeader();
            replyEntry(c, keys[i]);
            if (withvalues) replyEntry(c, vals[i]);
        }
        zfree(keys);
        zfree(vals);
    } else {
        // Draws repeat until count distinct fields are found. Since count is at most a third of
        // the size, most draws hit a new field.
        dict *seen = dictCreate(&hashReplyDictType, nullptr);
        unsigned long added = 0;
        while (added < count) {
            dictEntry *de = dictGetFairRandomKey((dict *)hash->ptr);
            sds field = (sds)dictGetKey(de);
            if (dictFind(seen, field)) continue;
            // seen keeps its own copy of each field with a null value.
            dictAdd(seen, sdsdup(field), nullptr);
            sds value = (sds)dictGetVal(de);
            pairHeader();
            addReplyBulkCBuffer(c, field, sdslen(field));
            if (withvalues) addReplyBulkCBuffer(c, value, sdslen(value));
            added++;
        }
        dictRelease(seen);
    }
}

void hrandfieldCommand(client *c) {
    if (c->argc >= 3) {
        long l;
        int withvalues = 0;
        // The range excludes LONG_MIN, so negating the count later cannot overflow.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
        if (c->argc > 4 || (c->argc == 4 && strcasecmp((const char *)c->argv[3]->ptr, "withvalues"))) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (c->argc == 4) {
            withvalues = 1;
            /* The reply holds twice as many elements: keep that countable. */
            if (l < -LONG_MAX / 2 || l > LONG_MAX / 2) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        hrandfieldWithCountCommand(c, l, withvalues);
        return;
    }

    // Without a count, a single field is replied, or null for a missing key.
    robj *hash = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (hash == nullptr || checkType(c, hash, OBJ_HASH)) return;
    if (hash->encoding == OBJ_ENCODING_HT) {
        sds field = (sds)dictGetKey(dictGetFairRandomKey((dict *)hash->ptr));
        addReplyBulkCBuffer(c, field, sdslen(field));
    } else if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry field;
        ziplistRandomPair((unsigned char *)hash->ptr, hashTypeLength(hash), &field, nullptr);
        replyEntry(c, field);
    } else {
        serverPanic("Unknown hash encoding");
    }
}
