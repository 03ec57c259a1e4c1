/* Key expiry: the expiry table, the lazy and active deletion of expired keys,
 * the writable replica's own expiry, and EXPIRE / PEXPIRE / EXPIREAT /
 * PEXPIREAT / TTL / PTTL / PERSIST / TOUCH. */
#include "memory/expire.h"

#include <climits>

#include "base/dict.h"
#include "base/sds.h"
#include "core/clientadmin.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "types/t_string.h"

expireCycleStats expire_cycle_stats;

/* ------------------------------------------------------------------------ */
/* The expiry table                                                         */
/* ------------------------------------------------------------------------ */

long long getExpireListed(zolvaDb *db, robj *key) {
    dictEntry *de;
    if (dictSize(db->expires) == 0 || (de = dictFind(db->expires, key->ptr)) == nullptr) return -1;
    serverAssert(dictFind(db->dict,key->ptr) != NULL);
    return dictGetSignedIntegerVal(de);
}

void setExpire(client *c, zolvaDb *db, robj *key, long long when) {
    /* The expires entry shares the keyspace's own key sds. */
    dictEntry *kde = dictFind(db->dict, key->ptr);
    serverAssert(kde != NULL);
    dictEntry *de = dictAddOrFind(db->expires, dictGetKey(kde));
    dictSetSignedIntegerVal(de, when);

    int writable_slave = server.masterhost && server.repl_slave_ro == 0;
    if (c && writable_slave && !(c->flags & CLIENT_MASTER)) rememberSlaveKeyWithExpire(db, key);
}

int removeExpireListed(zolvaDb *db, robj *key) {
    if (dictSize(db->expires) == 0 || dictFind(db->expires, key->ptr) == nullptr) return 0;
    serverAssert(dictFind(db->dict,key->ptr) != NULL);
    return dictDelete(db->expires, key->ptr) == DICT_OK;
}

/* ------------------------------------------------------------------------ */
/* The rules                                                                */
/* ------------------------------------------------------------------------ */

static long long script_time_ms = -1;

void expireFreezeScriptTime(long long start_ms) { script_time_ms = start_ms; }
void expireUnfreezeScriptTime(void) { script_time_ms = -1; }

/* The instant keys are judged against: the script's start, else the start of
 * the outermost running command, else the wall clock. */
static long long expireNow(void) {
    if (script_time_ms >= 0) return script_time_ms;
    if (server.fixed_time_expire > 0) return server.mstime;
    return mstime();
}

int keyIsExpired(zolvaDb *db, robj *key) {
    long long when = getExpire(db, key);
    if (when < 0) return 0;
    if (server.loading) return 0;
    return expireNow() > when;
}

int expireIfNeededListed(zolvaDb *db, robj *key) {
    if (!keyIsExpired(db, key)) return 0;
    /* Deletion is the master's business: its DEL will come down the link. */
    if (server.masterhost != nullptr) return 1;
    /* A pause promises that the data set does not change. */
    if (checkClientPauseTimeoutAndReturnIfPaused()) return 1;
    deleteExpiredKeyAndPropagate(db, key);
    return 1;
}

void propagateExpire(zolvaDb *db, robj *key, int lazy) {
    robj *argv[2] = {lazy ? shared.unlink : shared.del, key};
    incrRefCount(argv[0]);
    incrRefCount(argv[1]);
    zolvaCommand *cmd = lazy ? lookupCommandOrOriginal(static_cast<sds>(shared.unlink->ptr)) : server.delCommand;
    /* Scripts and modules suppress the replication of their inner effects,
     * but a deletion by expiry must always reach the replicas. */
    int prev_replication_allowed = server.replication_allowed;
    server.replication_allowed = 1;
    propagate(cmd, db->id, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    server.replication_allowed = prev_replication_allowed;
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

void deleteExpiredKeyAndPropagate(zolvaDb *db, robj *keyobj) {
    int lazy = server.lazyfree_lazy_expire;
    if (lazy)
        dbAsyncDelete(db, keyobj);
    else
        dbSyncDelete(db, keyobj);
    notifyKeyspaceEvent(NOTIFY_EXPIRED, "expired", keyobj, db->id);
    signalModifiedKey(nullptr, db, keyobj);
    propagateExpire(db, keyobj, lazy);
    server.stat_expiredkeys++;
}

int checkAlreadyExpired(long long when) {
    return when <= mstime() && !server.loading && !server.masterhost;
}

/* ------------------------------------------------------------------------ */
/* Active expiry                                                            */
/* ------------------------------------------------------------------------ */

/* Deletes the key of an expires entry if its time is before now. */
static int activeExpireCycleTryExpire(zolvaDb *db, dictEntry *de, long long now) {
    long long t = dictGetSignedIntegerVal(de);
    if (now <= t) return 0;
    sds key = static_cast<sds>(dictGetKey(de));
    robj *keyobj = createStringObject(key, sdslen(key));
    long long del_start = ustime();
    deleteExpiredKeyAndPropagate(db, keyobj);
    latencyAddSampleIfNeeded("expire-del", (ustime() - del_start) / 1000);
    decrRefCount(keyobj);
    return 1;
}

static unsigned int active_expire_current_db = 0; /* rotates over the databases, never reset */
static int active_expire_timelimit_exit = 0;     /* the previous cycle ran out of time */
static long long active_expire_last_fast_cycle = 0; /* microseconds */

/* Samples the expires tables of up to 16 databases per call (all of them
 * after a call that ran out of time), going on in a database while more than
 * the acceptable share of its sampled keys turned out expired. The slow kind
 * runs from the cron with a budget of its CPU share of one cron period; the
 * fast kind runs before sleeping, only when the last cycle ran out of time
 * or many sampled keys were stale, for a short fixed budget. */
void activeExpireCycle(int type) {
    unsigned long effort = static_cast<unsigned long>(server.active_expire_effort - 1);
    unsigned long keys_per_loop = ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP + ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP / 4 * effort;
    unsigned long fast_duration = ACTIVE_EXPIRE_CYCLE_FAST_DURATION + ACTIVE_EXPIRE_CYCLE_FAST_DURATION / 4 * effort;
    unsigned long slow_time_perc = ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC + 2 * effort;
    unsigned long acceptable_stale = ACTIVE_EXPIRE_CYCLE_ACCEPTABLE_STALE - effort;

    long long start = ustime();
    if (checkClientPauseTimeoutAndReturnIfPaused()) return;

    if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
        if (!active_expire_timelimit_exit && expire_cycle_stats.stale_perc * 100 < acceptable_stale) return;
        if (start < active_expire_last_fast_cycle + static_cast<long long>(fast_duration) * 2) return;
        active_expire_last_fast_cycle = start;
    }

    int dbs_per_call = CRON_DBS_PER_CALL;
    if (dbs_per_call > server.dbnum || active_expire_timelimit_exit) dbs_per_call = server.dbnum;
    active_expire_timelimit_exit = 0;

    long long timelimit;
    if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
        timelimit = static_cast<long long>(fast_duration);
    } else {
        timelimit = static_cast<long long>(slow_time_perc) * 1000000 / server.hz / 100;
        if (timelimit <= 0) timelimit = 1;
    }

    unsigned long iteration = 0;
    unsigned long long total_sampled = 0, total_expired = 0;
    for (int j = 0; j < dbs_per_call && !active_expire_timelimit_exit; j++) {
        zolvaDb *db = server.db + (active_expire_current_db % server.dbnum);
        active_expire_current_db++;

        unsigned long expired = 0, sampled = 0;
        do {
            iteration++;
            unsigned long num = dictSize(db->expires);
            if (num == 0) {
                db->avg_ttl = 0;
                break;
            }
            /* Below 1% fill, walking buckets would mostly find empty ones. */
            unsigned long slots = dictSlots(db->expires);
            if (slots > DICT_HT_INITIAL_SIZE && num * 100 / slots < 1) break;

            long long now = mstime();
            expired = sampled = 0;
            /* Far-future expiries sum past 64 bits; the average of 64-bit
             * values fits again. */
            __int128 ttl_sum = 0;
            long ttl_samples = 0;
            if (num > keys_per_loop) num = keys_per_loop;
            unsigned long max_buckets = num * 20, checked_buckets = 0;

            while (sampled < num && checked_buckets < max_buckets) {
                for (int table = 0; table < 2; table++) {
                    if (table == 1 && !dictIsRehashing(db->expires)) break;
                    dictTable *ht = &db->expires->ht[table];
                    checked_buckets++;
                    if (ht->size == 0) continue;
                    dictEntry *de = ht->table[db->expires_cursor & ht->sizemask];
                    while (de) {
                        dictEntry *e = de;
                        de = de->next;
                        long long ttl = dictGetSignedIntegerVal(e) - now;
                        if (activeExpireCycleTryExpire(db, e, now)) expired++;
                        if (ttl > 0) {
                            ttl_sum += ttl;
                            ttl_samples++;
                        }
                        sampled++;
                    }
                }
                db->expires_cursor++;
            }
            total_expired += expired;
            total_sampled += sampled;

            if (ttl_samples) {
                long long avg_ttl = static_cast<long long>(ttl_sum / ttl_samples);
                if (db->avg_ttl == 0) db->avg_ttl = avg_ttl;
                db->avg_ttl = (db->avg_ttl / 50) * 49 + (avg_ttl / 50);
            }

            if ((iteration & 0xf) == 0) {
                if (ustime() - start > timelimit) {
                    active_expire_timelimit_exit = 1;
                    expire_cycle_stats.time_cap_reached_count++;
                    break;
                }
            }
        } while (sampled == 0 || expired * 100 / sampled > acceptable_stale);
    }

    long long elapsed = ustime() - start;
    expire_cycle_stats.cycle_time_used += elapsed;
    latencyAddSampleIfNeeded("expire-cycle", elapsed / 1000);
    double current_perc = total_sampled ? static_cast<double>(total_expired) / total_sampled : 0;
    expire_cycle_stats.stale_perc = current_perc * 0.05 + expire_cycle_stats.stale_perc * 0.95;
}

/* ------------------------------------------------------------------------ */
/* Expiry on a writable replica                                             */
/* ------------------------------------------------------------------------ */

/* Key name -> bitmap of the databases (0..63) in which one of our own clients
 * gave it a TTL. The master does not know these keys, so nobody else would
 * ever delete them. Names are never kept in step with the keyspace: stale
 * ones are dropped when no database still has an expiry for them. */
static dict *slaveKeysWithExpire = nullptr;

static dictType slaveKeysWithExpireDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr,
};

void rememberSlaveKeyWithExpire(zolvaDb *db, robj *key) {
    if (slaveKeysWithExpire == nullptr) slaveKeysWithExpire = dictCreate(&slaveKeysWithExpireDictType, nullptr);
    if (db->id > 63) return;

    dictEntry *de = dictFind(slaveKeysWithExpire, key->ptr);
    if (de == nullptr) {
        de = dictAddRaw(slaveKeysWithExpire, sdsdup(static_cast<sds>(key->ptr)), nullptr);
        dictSetUnsignedIntegerVal(de, 0);
    }
    dictSetUnsignedIntegerVal(de, dictGetUnsignedIntegerVal(de) | (1ULL << db->id));
}

void expireSlaveKeys(void) {
    if (slaveKeysWithExpire == nullptr || dictSize(slaveKeysWithExpire) == 0) return;

    int cycles = 0, noexpire = 0;
    long long start = mstime();
    while (true) {
        dictEntry *de = dictGetRandomKey(slaveKeysWithExpire);
        sds keyname = static_cast<sds>(dictGetKey(de));
        uint64_t dbids = dictGetUnsignedIntegerVal(de);
        uint64_t new_dbids = 0;

        for (int dbid = 0; dbids && dbid < server.dbnum; dbid++, dbids >>= 1) {
            if (!(dbids & 1)) continue;
            zolvaDb *db = server.db + dbid;
            dictEntry *expire = dictFind(db->expires, keyname);
            if (expire && !activeExpireCycleTryExpire(db, expire, start)) {
                noexpire++;
                new_dbids |= 1ULL << dbid;
            }
        }

        if (new_dbids)
            dictSetUnsignedIntegerVal(de, new_dbids);
        else
            dictDelete(slaveKeysWithExpire, keyname);

        cycles++;
        if (noexpire > 3) break;
        if ((cycles % 64) == 0 && mstime() - start > 1) break;
        if (dictSize(slaveKeysWithExpire) == 0) break;
    }
}

size_t getSlaveKeyWithExpireCount(void) {
    if (slaveKeysWithExpire == nullptr) return 0;
    return dictSize(slaveKeysWithExpire);
}

void flushSlaveKeysWithExpireList(void) {
    if (slaveKeysWithExpire) {
        dictRelease(slaveKeysWithExpire);
        slaveKeysWithExpire = nullptr;
    }
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

/* EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT key time */
void expireGenericCommand(client *c, long long basetime, int unit) {
    robj *key = c->argv[1], *param = c->argv[2];
    long long when;
    if (getLongLongFromObjectOrReply(c, param, &when, nullptr) != C_OK) return;

    bool bad = false;
    if (unit == UNIT_SECONDS) {
        if (when > LLONG_MAX / 1000 || when < LLONG_MIN / 1000)
            bad = true;
        else
            when *= 1000;
    }
    if (bad || when > LLONG_MAX - basetime) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return;
    }
    when += basetime;

    if (lookupKeyWrite(c->db, key) == nullptr) {
        addReply(c, shared.czero);
        return;
    }

    if (checkAlreadyExpired(when)) {
        /* What replicas and the append-only file get is the delete itself. */
        int lazy = server.lazyfree_lazy_expire;
        int deleted = lazy ? dbAsyncDelete(c->db, key) : dbSyncDelete(c->db, key);
        serverAssert(deleted);
        server.dirty++;
        rewriteClientCommandVector(c, 2, lazy ? shared.unlink : shared.del, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        addReply(c, shared.cone);
        return;
    }

    setExpire(c, c->db, key, when);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
    server.dirty++;
}

void expireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_SECONDS); }
void expireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_SECONDS); }
void pexpireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_MILLISECONDS); }
void pexpireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_MILLISECONDS); }

static void ttlGenericCommand(client *c, int output_ms) {
    /* Asking for the TTL is not an access for eviction purposes. */
    if (lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH) == nullptr) {
        addReplyLongLong(c, -2);
        return;
    }
    long long expire = getExpire(c->db, c->argv[1]);
    if (expire == -1) {
        addReplyLongLong(c, -1);
        return;
    }
    long long ttl = expire - mstime();
    if (ttl < 0) ttl = 0;
    addReplyLongLong(c, output_ms ? ttl : (ttl + 500) / 1000);
}

void ttlCommand(client *c) { ttlGenericCommand(c, 0); }
void pttlCommand(client *c) { ttlGenericCommand(c, 1); }

void persistCommand(client *c) {
    if (lookupKeyWrite(c->db, c->argv[1]) && removeExpire(c->db, c->argv[1])) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", c->argv[1], c->db->id);
        addReply(c, shared.cone);
        server.dirty++;
    } else {
        addReply(c, shared.czero);
    }
}

void touchCommand(client *c) {
    int touched = 0;
    for (int j = 1; j < c->argc; j++)
        if (lookupKeyRead(c->db, c->argv[j]) != nullptr) touched++;
    addReplyLongLong(c, touched);
}
