/* Eviction under maxmemory, and the access clock it reads.
 *
 * Choosing the exact least recently (or frequently) used key would need an
 * ordered structure over the whole keyspace, updated on every access. We
 * sample a few keys per database instead and keep the best candidates seen
 * in a small pool that persists across calls, so that good candidates found
 * by earlier samples are not forgotten. Pool entries may go stale (deleted
 * keys); they are checked against the table when taken. */
#include "memory/evict.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/clientadmin.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/server.h"
#include "memory/bio.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "net/ae.h"
#include "net/monotonic.h"
#include "replication/replication.h"

/* The background eviction timer: runs while performEvictions() says so. */
static int evictionTimeProc(aeEventLoop *eventLoop, long long id, void *clientData);

namespace {

evictionCandidate *EvictionPoolLRU = nullptr;
bool eviction_proc_running = false;
unsigned int next_db = 0; /* rotating start of the random policies */

/* Samples up to this many fit on the stack; larger maxmemory-samples
 * settings take a heap array. */
constexpr unsigned int EVPOOL_SAMPLES_ON_STACK = 64;

void latencyRecord(const char *event, monotime start) {
    if (!latencyAddSample || !server.latency_monitor_threshold) return;
    long long ms = (long long)((getMonotonicUs() - start) / 1000);
    if (ms >= server.latency_monitor_threshold) latencyAddSample(event, ms);
}

/* Deleting keys on a replica would diverge from its master, and while
 * loading or paused the data set must not change under us. */
bool isSafeToPerformEvictions(void) {
    if (server.loading) return false;
    if (server.masterhost && server.repl_slave_ignore_maxmemory) return false;
    if (checkClientPauseTimeoutAndReturnIfPaused()) return false;
    return true;
}

void startEvictionTimeProc(void) {
    if (eviction_proc_running) return;
    eviction_proc_running = true;
    aeCreateTimeEvent(server.el, 0, evictionTimeProc, nullptr, nullptr);
}

void poolSlotClear(evictionCandidate &slot) {
    if (slot.key != slot.keybuf) sdsfree(slot.key);
    slot.key = nullptr;
    slot.score = 0;
}

/* Takes the best candidate still present in its table out of the pool;
 * returns its key (the table's own sds) and database, or null when the pool
 * holds none. */
sds evictionPoolTakeBest(evictionCandidate *pool, bool allkeys, int *dbid) {
    for (int k = EVPOOL_SIZE - 1; k >= 0; k--) {
        if (pool[k].key == nullptr) continue;
        zolvaDb *db = &server.db[pool[k].db];
        dictEntry *de = dictFind(allkeys ? db->dict : db->expires, pool[k].key);
        *dbid = pool[k].db;
        poolSlotClear(pool[k]);
        if (de) return (sds)dictGetKey(de);
    }
    return nullptr;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* The access clock                                                         */
/* ------------------------------------------------------------------------ */

unsigned int getLRUClock(void) { return (unsigned int)((mstime() / LRU_CLOCK_RESOLUTION) & LRU_CLOCK_MAX); }

int objectNeedsOwnLRU(void) {
    return server.maxmemory != 0 && (server.maxmemory_policy & MAXMEMORY_FLAG_NO_SHARED_INTEGERS) != 0;
}

unsigned int objectInitialLFU(void) { return (unsigned int)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL); }

unsigned long LFUGetTimeInMinutes(void) { return (unsigned long)(server.unixtime / 60) & 65535; }

/* Minutes since ldt (a stored minute), allowing for one wrap. */
static unsigned long LFUTimeElapsed(unsigned long ldt) {
    unsigned long now = LFUGetTimeInMinutes();
    if (now >= ldt) return now - ldt;
    return 65535 - ldt + now;
}

/* Growth slows with the counter so that 8 bits cover up to about a million
 * accesses at the default factor; the first 5 steps are certain, which lets
 * new keys survive long enough to gather accesses. */
uint8_t LFULogIncr(uint8_t counter) {
    if (counter == 255) return 255;
    double r = (double)rand() / RAND_MAX;
    double baseval = counter - LFU_INIT_VAL;
    if (baseval < 0) baseval = 0;
    double p = 1.0 / (baseval * server.lfu_log_factor + 1);
    if (r < p) counter++;
    return counter;
}

unsigned long LFUDecrAndReturn(robj *o) {
    unsigned long ldt = o->lru >> 8;
    unsigned long counter = o->lru & 255;
    unsigned long num_periods = server.lfu_decay_time ? LFUTimeElapsed(ldt) / server.lfu_decay_time : 0;
    if (num_periods) counter = (num_periods > counter) ? 0 : counter - num_periods;
    return counter;
}

void updateLFU(robj *val) {
    unsigned long counter = LFUDecrAndReturn(val);
    counter = LFULogIncr((uint8_t)counter);
    val->lru = (unsigned int)((LFUGetTimeInMinutes() << 8) | counter);
}

/* ------------------------------------------------------------------------ */
/* Memory state                                                             */
/* ------------------------------------------------------------------------ */

/* Deleting keys writes DEL to these buffers: counting them would let an
 * eviction feed on itself. The append-only buffers join here with the
 * append-only file. */
size_t freeMemoryGetNotCountedMemory(void) {
    size_t overhead = 0;
    if (server.slaves && listLength(server.slaves)) {
        listIter li;
        listRewind(server.slaves, &li);
        while (listNode *ln = listNext(&li)) {
            client *slave = (client *)listNodeValue(ln);
            overhead += getClientOutputBufferMemoryUsage(slave);
        }
    }
    return overhead;
}

int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level) {
    size_t mem_reported = zmalloc_used_memory();
    if (total) *total = mem_reported;

    /* The common case first: no limit, or under it even counting everything. */
    int return_ok_asap = !server.maxmemory || mem_reported <= server.maxmemory;
    if (return_ok_asap && !level) return C_OK;

    size_t mem_used = mem_reported;
    size_t overhead = freeMemoryGetNotCountedMemory();
    mem_used = (mem_used > overhead) ? mem_used - overhead : 0;

    if (level) *level = server.maxmemory ? (float)mem_used / (float)server.maxmemory : 0;

    if (return_ok_asap) return C_OK;
    if (mem_used <= server.maxmemory) return C_OK;

    if (logical) *logical = mem_used;
    if (tofree) *tofree = mem_used - server.maxmemory;
    return C_ERR;
}

int overMaxmemoryAfterAlloc(size_t moremem) {
    if (!server.maxmemory) return 0;
    size_t mem_used = zmalloc_used_memory();
    if (mem_used + moremem <= server.maxmemory) return 0;

    size_t overhead = freeMemoryGetNotCountedMemory();
    mem_used = (mem_used > overhead) ? mem_used - overhead : 0;
    return mem_used + moremem > server.maxmemory;
}

/* ------------------------------------------------------------------------ */
/* The candidate pool                                                       */
/* ------------------------------------------------------------------------ */

void evictionPoolAlloc(void) {
    if (EvictionPoolLRU) return;
    evictionCandidate *ep = (evictionCandidate *)zmalloc(sizeof(*ep) * EVPOOL_SIZE);
    for (int j = 0; j < EVPOOL_SIZE; j++) {
        ep[j].score = 0;
        ep[j].key = nullptr;
        ep[j].keybuf = sdsnewlen(SDS_NOINIT, EVPOOL_CACHED_SDS_SIZE);
        ep[j].db = 0;
    }
    EvictionPoolLRU = ep;
}

evictionCandidate *evictionPoolGet(void) { return EvictionPoolLRU; }

void evictionPoolPopulate(int dbid, dict *sampledict, dict *keydict, evictionCandidate *pool) {
    dictEntry *stackbuf[EVPOOL_SAMPLES_ON_STACK];
    unsigned int want = (unsigned int)server.maxmemory_samples;
    dictEntry **samples =
        want <= EVPOOL_SAMPLES_ON_STACK ? stackbuf : (dictEntry **)zmalloc(sizeof(dictEntry *) * want);
    unsigned int count = dictGetSomeKeys(sampledict, samples, want);

    for (unsigned int j = 0; j < count; j++) {
        dictEntry *de = samples[j];
        sds key = (sds)dictGetKey(de);
        unsigned long long score;

        if (server.maxmemory_policy == MAXMEMORY_VOLATILE_TTL) {
            /* Sooner expiry, better candidate. */
            score = ULLONG_MAX - (unsigned long long)dictGetSignedIntegerVal(de);
        } else {
            if (sampledict != keydict) de = dictFind(keydict, key);
            robj *o = dbEntryValue(de);
            if (server.maxmemory_policy & MAXMEMORY_FLAG_LRU)
                score = estimateObjectIdleTime(o);
            else if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU)
                score = 255 - LFUDecrAndReturn(o);
            else
                serverPanic("Unknown eviction policy in evictionPoolPopulate()");
        }

        /* First slot that is empty or not worse than this sample. */
        int k = 0;
        while (k < EVPOOL_SIZE && pool[k].key && pool[k].score < score) k++;
        if (k == 0 && pool[EVPOOL_SIZE - 1].key != nullptr) {
            continue; /* no better than the worst of a full pool */
        } else if (k < EVPOOL_SIZE && pool[k].key == nullptr) {
            /* an empty slot: take it as it is */
        } else if (pool[EVPOOL_SIZE - 1].key == nullptr) {
            /* Room on the right: shift k.. right, the freed buffer comes to k. */
            sds buf = pool[EVPOOL_SIZE - 1].keybuf;
            memmove(pool + k + 1, pool + k, sizeof(pool[0]) * (EVPOOL_SIZE - k - 1));
            pool[k].keybuf = buf;
        } else {
            /* Full: drop the worst (slot 0) and shift 1..k-1 left. */
            k--;
            sds buf = pool[0].keybuf;
            if (pool[0].key != pool[0].keybuf) sdsfree(pool[0].key);
            memmove(pool, pool + 1, sizeof(pool[0]) * k);
            pool[k].keybuf = buf;
        }

        size_t klen = sdslen(key);
        if (klen > EVPOOL_CACHED_SDS_SIZE) {
            pool[k].key = sdsdup(key);
        } else {
            memcpy(pool[k].keybuf, key, klen + 1);
            sdssetlen(pool[k].keybuf, klen);
            pool[k].key = pool[k].keybuf;
        }
        pool[k].score = score;
        pool[k].db = dbid;
    }
    if (samples != stackbuf) zfree(samples);
}

/* ------------------------------------------------------------------------ */
/* Eviction                                                                 */
/* ------------------------------------------------------------------------ */

/* Tenacity 0..10 grows the budget linearly from 0 to 500 us, then 15% per
 * step to about 2 minutes at 99; 100 means no limit. */
unsigned long evictionTimeLimitUs(int tenacity) {
    if (tenacity <= 10) return 50uL * (unsigned long)tenacity;
    if (tenacity < 100) return (unsigned long)(500.0 * pow(1.15, tenacity - 10.0));
    return ULONG_MAX;
}

static int evictionTimeProc(aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop, (void)id, (void)clientData;
    if (performEvictions() == EVICTION_RUNNING) return 0; /* again, as soon as possible */
    eviction_proc_running = false;
    return AE_TIMER_NOMORE;
}

int isEvictionProcRunning(void) { return eviction_proc_running; }

int performEvictions(void) {
    if (!isSafeToPerformEvictions()) return EVICTION_DONE;

    size_t mem_reported, mem_tofree;
    if (getMaxmemoryState(&mem_reported, nullptr, &mem_tofree, nullptr) == C_OK) return EVICTION_DONE;
    if (server.maxmemory_policy == MAXMEMORY_NO_EVICTION) return EVICTION_FAILED;
    /* Evicting takes time of its own, not the next command's. */
    commandClockChainBreak();

    serverAssert(server.maxmemory_eviction_tenacity >= 0);
    serverAssert(server.maxmemory_eviction_tenacity <= 100);
    unsigned long time_limit_us = evictionTimeLimitUs(server.maxmemory_eviction_tenacity);

    int policy = server.maxmemory_policy;
    bool allkeys = (policy & MAXMEMORY_FLAG_ALLKEYS) != 0;
    bool pooled = (policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU)) || policy == MAXMEMORY_VOLATILE_TTL;
    unsigned long slaves = server.slaves ? listLength(server.slaves) : 0;
    int result = EVICTION_FAILED;
    long long mem_freed = 0; /* may go negative: a deletion can allocate */
    int keys_freed = 0;

    evictionPoolAlloc();
    monotime cycle_start = getMonotonicUs();
    monotime timer = cycle_start;
    bool cant_free = false;

    while (mem_freed < (long long)mem_tofree) {
        sds bestkey = nullptr;
        int bestdbid = 0;

        if (pooled) {
            evictionCandidate *pool = EvictionPoolLRU;
            while (bestkey == nullptr) {
                unsigned long total_keys = 0;
                for (int i = 0; i < server.dbnum; i++) {
                    zolvaDb *db = &server.db[i];
                    dict *d = allkeys ? db->dict : db->expires;
                    unsigned long keys = dictSize(d);
                    if (keys) {
                        evictionPoolPopulate(i, d, db->dict, pool);
                        total_keys += keys;
                    }
                }
                if (!total_keys) break;
                bestkey = evictionPoolTakeBest(pool, allkeys, &bestdbid);
            }
        } else {
            /* Random policies: one random key from the next non-empty
             * database, rotating so that all databases pay their share. */
            for (int i = 0; i < server.dbnum; i++) {
                int j = (int)(++next_db % (unsigned int)server.dbnum);
                zolvaDb *db = &server.db[j];
                dict *d = allkeys ? db->dict : db->expires;
                if (dictSize(d) != 0) {
                    dictEntry *de = dictGetRandomKey(d);
                    bestkey = (sds)dictGetKey(de);
                    bestdbid = j;
                    break;
                }
            }
        }

        if (bestkey == nullptr) {
            cant_free = true;
            break;
        }

        zolvaDb *db = &server.db[bestdbid];
        robj *keyobj = createStringObject(bestkey, sdslen(bestkey));
        /* The deletion is propagated first; its buffers are not charged to
         * what the deletion frees. */
        propagateExpire(db, keyobj, server.lazyfree_lazy_eviction);
        long long delta = (long long)zmalloc_used_memory();
        monotime del_start = getMonotonicUs();
        if (server.lazyfree_lazy_eviction)
            dbAsyncDelete(db, keyobj);
        else
            dbSyncDelete(db, keyobj);
        latencyRecord("eviction-del", del_start);
        delta -= (long long)zmalloc_used_memory();
        mem_freed += delta;
        server.stat_evictedkeys++;
        signalModifiedKey(nullptr, db, keyobj);
        notifyKeyspaceEvent(NOTIFY_EVICTED, "evicted", keyobj, db->id);
        decrRefCount(keyobj);
        keys_freed++;

        if (keys_freed % 16 == 0) {
            /* Send the DELs now, or the replicas' buffers would grow for
             * as long as we evict. */
            if (slaves) flushSlavesOutputBuffers();

            /* The free thread may have done the work by now. */
            if (server.lazyfree_lazy_eviction && getMaxmemoryState(nullptr, nullptr, nullptr, nullptr) == C_OK)
                break;

            /* Out of budget: the rest is for the timer, between commands. */
            if (getMonotonicUs() - timer > time_limit_us) {
                startEvictionTimeProc();
                break;
            }
        }
    }

    if (!cant_free) {
        result = eviction_proc_running ? EVICTION_RUNNING : EVICTION_DONE;
    } else if (bioPendingJobsOfType(BIO_KIND_LAZY_FREE)) {
        /* Nothing left to choose, but memory is still being given back:
         * wait for it within the budget. */
        monotime wait_start = getMonotonicUs();
        while (getMonotonicUs() - timer <= time_limit_us) {
            if (getMaxmemoryState(nullptr, nullptr, nullptr, nullptr) == C_OK) {
                result = EVICTION_DONE;
                break;
            }
            usleep(time_limit_us < 1000 ? (useconds_t)time_limit_us : 1000);
            if (bioPendingJobsOfType(BIO_KIND_LAZY_FREE) == 0) break;
        }
        latencyRecord("eviction-lazyfree", wait_start);
    }

    latencyRecord("eviction-cycle", cycle_start);
    return result;
}

void updateMaxmemory(void) {
    if (server.maxmemory) {
        size_t used = zmalloc_used_memory();
        size_t overhead = freeMemoryGetNotCountedMemory();
        used = used > overhead ? used - overhead : 0;
        if (server.maxmemory < used) {
            serverLog(LL_WARNING,
                      "WARNING: the new maxmemory value set via CONFIG SET (%llu) is smaller than the current "
                      "memory usage (%zu). This will result in key eviction and/or the inability to accept new "
                      "write commands depending on the maxmemory-policy.",
                      server.maxmemory, used);
        }
    }
    performEvictions();
}
