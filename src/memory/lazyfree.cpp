/* Lazy freeing: which values are worth a background job, and the jobs that
 * release values, keyspaces and radix trees on the free thread.
 *
 * Every submitter adds to lazyfree_objects what its job will subtract, before
 * the job exists, so the pending count can never go below zero. */
#include "memory/lazyfree.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/dict.h"
#include "base/quicklist.h"
#include "base/rax.h"
#include "core/db.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/bio.h"

namespace {

std::atomic<size_t> lazyfree_objects{0};
std::atomic<size_t> lazyfreed_objects{0};

/* Emptied keyspace/expires pairs kept back until EXEC ends. */
std::vector<std::pair<dict *, dict *>> deferred_databases;

/* The leading fields of the sorted-set, stream and consumer-group records,
 * which their own modules define: only the members needed to weigh them. */
struct zsetHead {
    ::dict *members;
};
struct streamIdFields {
    uint64_t ms, seq;
};
struct streamHead {
    ::rax *nodes;
    uint64_t length;
    streamIdFields last_id;
    ::rax *cgroups;
};
struct streamCGHead {
    streamIdFields last_id;
    rax *pel;
};

void lazyfreeDone(size_t n) {
    lazyfree_objects.fetch_sub(n, std::memory_order_relaxed);
    lazyfreed_objects.fetch_add(n, std::memory_order_relaxed);
}

/* --- Job functions: run on the free thread -------------------------------- */

void lazyfreeFreeObject(void *args[]) {
    decrRefCount((robj *)args[0]);
    lazyfreeDone(1);
}

/* The expiry table shares the keyspace's key strings and frees none of them,
 * so releasing it after the keyspace is safe. */
void lazyfreeFreeDatabase(void *args[]) {
    dict *ht1 = (dict *)args[0];
    dict *ht2 = (dict *)args[1];
    size_t numkeys = dictSize(ht1);
    dictRelease(ht1);
    dictRelease(ht2);
    lazyfreeDone(numkeys);
}

/* A key -> client-id set table: every value is itself a radix tree. */
void lazyfreeFreeTrackingTable(void *args[]) {
    rax *rt = (rax *)args[0];
    size_t len = rt->numele;
    raxFreeWithCallback(rt, [](void *set) { raxFree((rax *)set); });
    lazyfreeDone(len);
}

void lazyfreeFreeSlotsMap(void *args[]) {
    rax *rt = (rax *)args[0];
    size_t len = rt->numele;
    raxFree(rt);
    lazyfreeDone(len);
}

uint64_t streamFreeEffort(robj *val) {
    const streamHead *s = (const streamHead *)val->ptr;
    uint64_t effort = s->nodes->numnodes;
    /* Every group costs about as much as its pending list; the first one
     * stands for all, to keep the estimate cheap. */
    if (s->cgroups && raxSize(s->cgroups)) {
        raxIterator ri;
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        raxNext(&ri);
        const streamCGHead *cg = (const streamCGHead *)ri.data;
        effort += raxSize(s->cgroups) * (1 + raxSize(cg->pel));
        raxStop(&ri);
    }
    return effort;
}

} // namespace

uint64_t lazyfreeGetFreeEffort(robj *key, robj *val) {
    if (val->type == OBJ_LIST && val->encoding == OBJ_ENCODING_QUICKLIST) {
        return ((const quicklist *)val->ptr)->len;
    } else if (val->type == OBJ_SET && val->encoding == OBJ_ENCODING_HT) {
        return dictSize((const dict *)val->ptr);
    } else if (val->type == OBJ_ZSET && val->encoding == OBJ_ENCODING_SKIPLIST) {
        /* Every member is in both the table and the skip list. */
        return dictSize(((const zsetHead *)val->ptr)->members);
    } else if (val->type == OBJ_HASH && val->encoding == OBJ_ENCODING_HT) {
        return dictSize((const dict *)val->ptr);
    } else if (val->type == OBJ_STREAM) {
        return streamFreeEffort(val);
    } else if (val->type == OBJ_MODULE) {
        if (!moduleGetFreeEffort) return 1;
        size_t effort = moduleGetFreeEffort(key, val);
        /* 0 from the module means "too costly to tell": always in the background. */
        return effort == 0 ? UINT64_MAX : effort;
    }
    return 1;
}

int dbAsyncDelete(zolvaDb *db, robj *key) {
    /* The expiry goes first: its key is the keyspace entry's sds. */
    if (dictSize(db->expires) > 0) dictDelete(db->expires, key->ptr);

    dictEntry *de = dictUnlink(db->dict, key->ptr);
    if (de == nullptr) return 0;

    robj *val = dbEntryValue(de);
    if (moduleNotifyKeyUnlink) moduleNotifyKeyUnlink(key, val);

    /* The entry is out of the keyspace before the job exists: the free
     * thread never sees anything the main thread can still reach. A value
     * with other references is only dropped by one, here. */
    if (val->refcount == 1 && lazyfreeGetFreeEffort(key, val) > LAZYFREE_THRESHOLD) {
        lazyfree_objects.fetch_add(1, std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyfreeFreeObject, 1, val);
        de->v.val = nullptr; /* a pointer: an embedded value is never this large */
    }

    dictFreeUnlinkedEntry(db->dict, de);
    if (server.cluster_enabled) slotToKeyDel((sds)key->ptr);
    return 1;
}

void freeObjAsync(robj *key, robj *obj) {
    if (obj->refcount == 1 && lazyfreeGetFreeEffort(key, obj) > LAZYFREE_THRESHOLD) {
        lazyfree_objects.fetch_add(1, std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyfreeFreeObject, 1, obj);
    } else {
        decrRefCount(obj);
    }
}

void emptyDbAsync(zolvaDb *db) {
    dict *oldht1 = db->dict, *oldht2 = db->expires;
    db->dict = dictCreate(&dbDictType, nullptr);
    db->expires = dictCreate(&dbExpiresDictType, nullptr);
    lazyfree_objects.fetch_add(dictSize(oldht1), std::memory_order_relaxed);
    /* Inside EXEC a value stored by an earlier queued command is still held
     * by that command's arguments. */
    if (server.in_exec) {
        deferred_databases.emplace_back(oldht1, oldht2);
        return;
    }
    /* The free thread must not drop counts the main thread still changes:
     * replies queued with a reference to one of these values copy it. */
    replyCopyReferencedValues();
    bioCreateLazyFreeJob(lazyfreeFreeDatabase, 2, oldht1, oldht2);
}

void lazyfreeSubmitDeferred(void) {
    if (!deferred_databases.empty()) replyCopyReferencedValues();
    for (auto &p : deferred_databases) bioCreateLazyFreeJob(lazyfreeFreeDatabase, 2, p.first, p.second);
    deferred_databases.clear();
}

void freeTrackingRadixTreeAsync(rax *rt) {
    lazyfree_objects.fetch_add(rt->numele, std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeTrackingTable, 1, rt);
}

void freeSlotsToKeysMapAsync(rax *rt) {
    lazyfree_objects.fetch_add(rt->numele, std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeSlotsMap, 1, rt);
}

size_t lazyfreeGetPendingObjectsCount(void) { return lazyfree_objects.load(std::memory_order_relaxed); }

size_t lazyfreeGetFreedObjectsCount(void) { return lazyfreed_objects.load(std::memory_order_relaxed); }
