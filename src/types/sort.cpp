/* sort: SORT and SORT_RO. */

#include "types/sort.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/serverassert.h"
#include "base/ziplist.h"
#include "core/db.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "types/blocked.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_zset.h"

struct sortObject {
    robj *obj;
    double score;  /* numeric sorts */
    robj *cmpobj;  /* ALPHA with BY: the by-value, or null */
};

// Builds the key name from the text before the first "*", the element's text, and the rest up to
// any "->". For example, pattern "w_*->f" with element 3 reads field "f" of hash "w_3". With
// "w_*->", the "->" names no field, so it stays in the key name and the string key "w_3->" is
// read. The result is a new reference the caller must release, or null when the key, field or type
// does not match.
static robj *lookupKeyByDecodedPattern(zolvaDb *db, sds p, robj *subst, int writeflag) {
    size_t plen = sdslen(p);
    // A lone "#" yields the element itself, with an extra reference so that callers release every
    // result the same way.
    if (plen == 1 && p[0] == '#') {
        incrRefCount(subst);
        return subst;
    }
    const char *star = (const char *)memchr(p, '*', plen);
    // Without a "*" no key can be formed, so every element maps to nothing.
    if (star == nullptr) return nullptr;
    /* A field only when "->" comes after the "*" and names something. */
    const char *end = p + plen, *field = nullptr;
    // Only the first "->" after the star counts, and it must fit before the end of the pattern.
    for (const char *q = star + 1; q + 1 < end; q++) {
        if (q[0] == '-' && q[1] == '>') {
            if (q + 2 < end) {
                field = q + 2;
                end = q;
            }
            break;
        }
    }

    // Decoding makes an integer-encoded element contribute its decimal text to the key name.
    robj *sub = getDecodedObject(subst);
    sds keyname = sdsnewlen(p, (size_t)(star - p));
    keyname = sdscatlen(keyname, sub->ptr, sdslen((sds)sub->ptr));
    keyname = sdscatlen(keyname, star + 1, (size_t)(end - (star + 1)));
    decrRefCount(sub);

    robj *keyobj = createObject(OBJ_STRING, keyname);
    // With STORE the caller passes a nonzero writeflag, so by-values and GET values are read with
    // write lookups.
    robj *o = writeflag ? lookupKeyWrite(db, keyobj) : lookupKeyRead(db, keyobj);
    decrRefCount(keyobj);
    if (o == nullptr) return nullptr;

    if (field) {
        // A "->field" pattern only reads hashes, so a string key with that name yields null rather
        // than its value.
        if (o->type != OBJ_HASH) return nullptr;
        sds f = sdsnewlen(field, (size_t)(p + plen - field));
        robj *val = hashTypeGetValueObject(o, f);
        sdsfree(f);
        return val;
    }
    if (o->type != OBJ_STRING) return nullptr;
    /* Kept until the sort ends, past a STORE that may replace this key. */
    if (objectIsEmbedded(o)) return dupStringObject(o);
    incrRefCount(o);
    return o;
}

/* The value a pattern names for one element, as a new reference, or null.
 * "#" is the element; "prefix*suffix" is a string key; "prefix*suffix->f" is
 * field f of a hash key. */
static robj *lookupKeyByPattern(zolvaDb *db, robj *pattern, robj *subst, int writeflag) {
    // The pattern argument may be integer-encoded, so it is decoded to text before scanning for
    // "*" and "->".
    robj *pat = getDecodedObject(pattern);
    robj *val = lookupKeyByDecodedPattern(db, (sds)pat->ptr, subst, writeflag);
    decrRefCount(pat);
    return val;
}

// These are the options the comparator needs. With store set, plain byte comparison is used
// instead of collateStringObjects, so a stored list depends only on the bytes.
struct sortSettings {
    bool desc, alpha, bypattern, store;
};

/* <0, 0 or >0. Ties between by-values fall back to the elements' bytes, so
 * that the order does not depend on how the elements were loaded. */
static int sortCompare(const sortSettings &s, const sortObject &a, const sortObject &b) {
    int cmp = 0;
    if (!s.alpha) {
        if (a.score < b.score)
            cmp = -1;
        else if (a.score > b.score)
            cmp = 1;
    } else if (s.bypattern) {
        if (!a.cmpobj || !b.cmpobj) {
            // If either by-value is missing, presence decides the order. A missing one sorts
            // first: a null a against a present b gives 0 - 1 = -1.
            cmp = (a.cmpobj != nullptr) - (b.cmpobj != nullptr);
        } else {
            cmp = s.store ? compareStringObjects(a.cmpobj, b.cmpobj) : collateStringObjects(a.cmpobj, b.cmpobj);
        }
    } else {
        cmp = s.store ? compareStringObjects(a.obj, b.obj) : collateStringObjects(a.obj, b.obj);
    }
    // The fallback to the elements' own bytes makes equal keys keep a fixed order. Because the
    // negation below applies to it too, DESC also reverses the tie order.
    if (cmp == 0) cmp = compareStringObjects(a.obj, b.obj);
    return s.desc ? -cmp : cmp;
}

/* A by-value as a number: the whole text must be one, NaN and overflow are
 * refused. */
static bool sortValueToDouble(robj *byval, double *score) {
    // A by-value whose key is missing counts as 0.
    if (byval == nullptr) {
        *score = 0;
        return true;
    }
    // An integer-encoded object holds its value in ptr itself, not in a string.
    if (!sdsEncodedObject(byval)) {
        *score = (double)(long)byval->ptr;
        return true;
    }
    sds s = (sds)byval->ptr;
    char *eptr;
    errno = 0;
    *score = strtod(s, &eptr);
    // The whole text must be consumed. For "12abc", strtod stops after 2 of 5 bytes, so the value
    // is refused.
    if ((size_t)(eptr - s) != sdslen(s)) return false;
    // Only an overflow to plus or minus HUGE_VAL is refused; an underflow that also sets ERANGE
    // still yields its tiny result.
    if (errno == ERANGE && (*score == HUGE_VAL || *score == -HUGE_VAL)) return false;
    // strtod accepts "nan", so NaN is rejected here to keep the comparison ordered.
    return !std::isnan(*score);
}

// A missing key counts as empty. Other types panic, because the command has already rejected them
// with a type error.
static unsigned long sortableLength(robj *o) {
    if (o == nullptr) return 0;
    switch (o->type) {
    case OBJ_LIST: return listTypeLength(o);
    case OBJ_SET: return setTypeSize(o);
    case OBJ_ZSET: return zsetLength(o);
    default: serverPanic("Bad SORT type");
    }
    return 0;
}

// The vector takes over the caller's reference to o; release() drops it later.
static void pushElement(std::vector<sortObject> &v, robj *o) { v.push_back(sortObject{o, 0, nullptr}); }

/* Elements first..first+n-1 of a sorted set in rank order, or walking down
 * from rank `first` counted from the top when reverse. */
static void loadZsetRange(robj *zobj, unsigned long first, unsigned long n, bool reverse, std::vector<sortObject> &v) {
    // n is at most the remaining length, so the index arithmetic below stays within the set.
    unsigned long len = zsetLength(zobj);
    if (n == 0) return;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        // A reverse rank counts from the top. With len 5 and first 1, the walk starts at index 3,
        // the second-highest element.
        long idx = reverse ? (long)(len - 1 - first) : (long)first;
        // Each member is followed by its score in the ziplist, so element idx sits at entry 2*idx.
        unsigned char *eptr = ziplistIndex(zl, (int)(idx * 2));
        unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
        for (unsigned long i = 0; i < n; i++) {
            serverAssert(eptr != nullptr && sptr != nullptr);
            sds ele = ziplistGetObject(eptr);
            pushElement(v, createObject(OBJ_STRING, ele));
            // The cursor only advances between elements, so it never steps past the last one
            // loaded.
            if (i + 1 < n) reverse ? zzlPrev(zl, &eptr, &sptr) : zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)zobj->ptr)->zsl;
        // Skiplist ranks start at 1: forward is first+1, reverse is len-first. With len 5 and
        // first 1 that is rank 4.
        zskiplistNode *ln = zslGetElementByRank(zsl, reverse ? len - first : first + 1);
        for (unsigned long i = 0; i < n; i++) {
            serverAssert(ln != nullptr);
            pushElement(v, createStringObject(ln->ele, sdslen(ln->ele)));
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

// Loads n elements from first, or from the tail end when reverse, using the same index arithmetic
// as loadZsetRange. The iterator moves toward the head in that case.
static void loadListRange(robj *list, unsigned long first, unsigned long n, bool reverse, std::vector<sortObject> &v) {
    if (n == 0) return;
    unsigned long len = listTypeLength(list);
    long idx = reverse ? (long)(len - 1 - first) : (long)first;
    listTypeIterator *li = listTypeInitIterator(list, idx, reverse ? LIST_HEAD : LIST_TAIL);
    serverAssert(li != nullptr);
    listTypeEntry entry;
    // The loop also stops when the list runs out, so a short list yields fewer elements rather
    // than failing.
    for (unsigned long i = 0; i < n && listTypeNext(li, &entry); i++) pushElement(v, listTypeGet(&entry));
    listTypeReleaseIterator(li);
}

// Intset members come back as integers and are turned into new string objects, so every loaded
// element owns a string reference.
static void loadSet(robj *set, std::vector<sortObject> &v) {
    setTypeIterator *si = setTypeInitIterator(set);
    sds sdsele;
    int64_t llele;
    int enc;
    while ((enc = setTypeNext(si, &sdsele, &llele)) != -1) {
        if (enc == OBJ_ENCODING_INTSET)
            pushElement(v, createStringObjectFromLongLong(llele));
        else
            pushElement(v, createStringObject(sdsele, sdslen(sdsele)));
    }
    setTypeReleaseIterator(si);
}

// Options are parsed and checked first, then the source is looked up and the requested range
// computed. Next the elements (or just the range) are loaded, by-values resolved and only the
// needed positions ordered. Finally the range is replied or stored, and release() drops all held
// references.
static void sortGenericCommand(client *c, bool readonly) {
    bool desc = false, alpha = false, dontsort = false;
    long limit_start = 0, limit_count = -1;
    robj *sortby = nullptr, *storekey = nullptr;
    std::vector<robj *> getops;

    // Options are read left to right, so a later ASC/DESC, LIMIT or BY overrides an earlier one.
    for (int j = 2; j < c->argc; j++) {
        int leftargs = c->argc - j - 1;
        const char *arg = (const char *)c->argv[j]->ptr;
        // An integer-encoded argument has no text to compare with option names, so it is a syntax
        // error.
        if (!sdsEncodedObject(c->argv[j])) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (!strcasecmp(arg, "asc")) {
            desc = false;
        } else if (!strcasecmp(arg, "desc")) {
            desc = true;
        } else if (!strcasecmp(arg, "alpha")) {
            alpha = true;
        } else if (!strcasecmp(arg, "limit") && leftargs >= 2) {
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &limit_start, nullptr) != C_OK ||
                getLongFromObjectOrReply(c, c->argv[j + 2], &limit_count, nullptr) != C_OK)
                return;
            j += 2;
        } else if (!strcasecmp(arg, "store") && leftargs >= 1 && !readonly) {
            storekey = c->argv[j + 1];
            j++;
        } else if (!strcasecmp(arg, "by") && leftargs >= 1) {
            sortby = c->argv[j + 1];
            robj *pat = sortby;
            bool has_star = sdsEncodedObject(pat) && memchr(pat->ptr, '*', sdslen((sds)pat->ptr)) != nullptr;
            /* A pattern naming no key means "keep the collection's order". */
            dontsort = !has_star;
            // Only a BY pattern with a "*" reads other keys, so only that form is refused in
            // cluster mode.
            if (has_star && server.cluster_enabled) {
                addReplyError(c, "BY option of SORT denied in Cluster mode.");
                return;
            }
            j++;
        } else if (!strcasecmp(arg, "get") && leftargs >= 1) {
            // GET is refused in cluster mode even for "#".
            if (server.cluster_enabled) {
                addReplyError(c, "GET option of SORT denied in Cluster mode.");
                return;
            }
            getops.push_back(c->argv[j + 1]);
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // With STORE the source is read with a write lookup, matching the lookups made for patterns.
    robj *sortval = storekey ? lookupKeyWrite(c->db, c->argv[1]) : lookupKeyRead(c->db, c->argv[1]);
    if (sortval && sortval->type != OBJ_SET && sortval->type != OBJ_LIST && sortval->type != OBJ_ZSET) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return;
    }
    if (sortval) incrRefCount(sortval); /* a STORE onto the source key replaces it */

    /* A set has no order of its own: where the result must be the same on
     * every replica or run of a script, sort it as text. */
    if (sortval && sortval->type == OBJ_SET && dontsort && (storekey || (c->flags & CLIENT_SCRIPT))) {
        // Turning BY off and ALPHA on makes the set sort by its members' bytes, since store or a
        // script is set here.
        dontsort = false;
        alpha = true;
        sortby = nullptr;
    }

    // The range is clamped. With 10 elements and LIMIT 8 5, start is 8, 2 elements remain and
    // rangelen is 2. A negative count takes the rest, a negative start counts as 0, and a start at
    // or past the end gives 0.
    unsigned long vectorlen = sortableLength(sortval);
    unsigned long start = limit_start < 0 ? 0 : (unsigned long)limit_start;
    unsigned long rangelen = 0;
    if (start < vectorlen) {
        unsigned long avail = vectorlen - start;
        rangelen = (limit_count < 0 || (unsigned long)limit_count > avail) ? avail : (unsigned long)limit_count;
    }

    /* Load: without sorting, lists and sorted sets give just the range, in
     * their own order (reversed for DESC); the rest loads everything. */
    std::vector<sortObject> vector;
    // This is 0 when only the range was loaded, and start when everything was loaded.
    unsigned long first = 0; /* where the range starts in `vector` */
    // Without sorting, only the requested range is loaded, already in its final order, so the
    // vector is exactly the reply.
    if (sortval && dontsort && sortval->type == OBJ_LIST) {
        vector.reserve(rangelen);
        loadListRange(sortval, start, rangelen, desc, vector);
    } else if (sortval && dontsort && sortval->type == OBJ_ZSET) {
        vector.reserve(rangelen);
        loadZsetRange(sortval, start, rangelen, desc, vector);
    } else {
        // Sets have no positions to seek to, and sorting needs every element, so the full
        // collection loads and the range begins at start.
        first = start;
        vector.reserve(vectorlen);
        if (sortval && sortval->type == OBJ_LIST) loadListRange(sortval, 0, vectorlen, false, vector);
        else if (sortval && sortval->type == OBJ_ZSET) loadZsetRange(sortval, 0, vectorlen, false, vector);
        else if (sortval) loadSet(sortval, vector);
        // For an empty range, first is reset so the bound below holds even when start is past the
        // end.
        if (rangelen == 0) first = 0;
    }
    serverAssert(first + rangelen <= vector.size());

    bool conversion_error = false;
    if (!dontsort) {
        for (sortObject &so : vector) {
            // The by-value for each element is looked up once up front, rather than once per
            // comparison.
            robj *byval = sortby ? lookupKeyByPattern(c->db, sortby, so.obj, storekey != nullptr) : so.obj;
            // Without BY the element is its own by-value. The extra reference balances the release
            // below, which happens either way.
            if (!sortby) incrRefCount(byval);
            if (alpha) {
                if (sortby) so.cmpobj = byval; /* kept; released with the vector */
                else decrRefCount(byval);
                continue;
            }
            // A failed conversion only sets a flag. The loop goes on so that every by-value
            // reference is still dropped.
            if (!sortValueToDouble(byval, &so.score)) conversion_error = true;
            if (byval) decrRefCount(byval);
        }

        sortSettings s{desc, alpha, sortby != nullptr, storekey != nullptr};
        auto less = [&s](const sortObject &a, const sortObject &b) { return sortCompare(s, a, b) < 0; };
        // An unconvertible value or an empty range skips sorting entirely.
        if (!conversion_error && rangelen > 0) {
            auto from = vector.begin() + (long)first, to = from + (long)rangelen;
            if (rangelen == vector.size()) {
                std::sort(vector.begin(), vector.end(), less);
            } else {
                /* Only the requested positions need their final order. */
                if (first > 0) std::nth_element(vector.begin(), from, vector.end(), less);
                std::partial_sort(from, to, vector.end(), less);
            }
        }
    }

    // Drops each element, each kept ALPHA by-value and the extra reference on the source. Every
    // path out after loading calls it once.
    auto release = [&]() {
        for (sortObject &so : vector) {
            decrRefCount(so.obj);
            if (so.cmpobj) decrRefCount(so.cmpobj);
        }
        if (sortval) decrRefCount(sortval);
    };

    // The error comes after loading but before any reply or store, so the destination is left
    // untouched.
    if (conversion_error) {
        addReplyError(c, "One or more scores can't be converted into double");
        release();
        return;
    }

    // Each element gives one entry per GET pattern, or one when there are none. For example, 3
    // elements with 2 GETs make 6 entries.
    long outputlen = (long)rangelen * (getops.empty() ? 1 : (long)getops.size());
    if (!storekey) {
        addReplyArrayLen(c, outputlen);
        for (unsigned long j = first; j < first + rangelen; j++) {
            robj *ele = vector[j].obj;
            if (getops.empty()) addReplyBulk(c, ele);
            for (robj *pattern : getops) {
                // GET values are read without write lookups here; a missing one becomes a null in
                // the reply.
                robj *val = lookupKeyByPattern(c->db, pattern, ele, 0);
                if (val == nullptr) {
                    addReplyNull(c);
                } else {
                    addReplyBulk(c, val);
                    decrRefCount(val);
                }
            }
        }
    } else {
        robj *sobj = listTypeCreate();
        for (unsigned long j = first; j < first + rangelen; j++) {
            robj *ele = vector[j].obj;
            if (getops.empty()) listTypePush(sobj, ele, LIST_TAIL);
            for (robj *pattern : getops) {
                robj *val = lookupKeyByPattern(c->db, pattern, ele, 1);
                // A list cannot hold nulls, so a missing GET value is stored as an empty string.
                if (val == nullptr) val = createStringObject("", 0);
                listTypePush(sobj, val, LIST_TAIL);
                decrRefCount(val);
            }
        }
        // An empty result deletes the destination instead of storing an empty list, and events
        // fire only if something was deleted.
        if (outputlen > 0) {
            setKey(c, c->db, storekey, sobj);
            signalKeyAsReady(c->db, storekey, OBJ_LIST); /* an overwrite does not signal */
            notifyKeyspaceEvent(NOTIFY_LIST, "sortstore", storekey, c->db->id);
            // The dirty count grows by the number of stored entries.
            server.dirty += outputlen;
        } else if (dbDelete(c->db, storekey)) {
            signalModifiedKey(c, c->db, storekey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
            server.dirty++;
        }
        decrRefCount(sobj);
        // The reply is the length of the stored list.
        addReplyLongLong(c, outputlen);
    }
    release();
}

void sortCommand(client *c) { sortGenericCommand(c, false); }

void sortroCommand(client *c) { sortGenericCommand(c, true); }
