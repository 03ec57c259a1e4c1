/* expire: key expiry, its rules and the active expire cycle.
 *
 * A key may carry an absolute expiry time (Unix ms) in its database's
 * `expires` table, keyed by the very sds of the keyspace entry. A key whose
 * time has passed behaves as absent to every client; it is deleted lazily
 * when a command touches it (expireIfNeeded, applied by the lookups) or by
 * the active cycle, which samples the tables from a persistent cursor within
 * a time budget. Every such deletion is propagated as an explicit DEL (UNLINK
 * with lazyfree-lazy-expire), so replicas and append-only replays never
 * decide expiry on their own.
 *
 * Guarantees:
 * - A key is in `expires` only while it is in the keyspace (asserted).
 * - While a command runs, "now" is the time its outermost call started, and
 *   while a script runs it is the script's start time: a key cannot expire
 *   half-way through either. While loading nothing is expired.
 * - A replica never deletes expired keys itself, except those given a TTL by
 *   its own clients while it is writable (databases 0..63 only).
 * - The fast cycle runs for at most about 1 ms (scaled by
 *   active-expire-effort) and never within two fast durations of the last;
 *   the slow cycle uses at most its CPU share (25% at effort 1) of each
 *   cron period. */
#pragma once

#include <cstddef>

#include "base/dict.h"
#include "core/server.h"

#define ACTIVE_EXPIRE_CYCLE_SLOW 0
#define ACTIVE_EXPIRE_CYCLE_FAST 1

/* Base constants at active-expire-effort 1; higher efforts scale them. */
#define ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP 20
#define ACTIVE_EXPIRE_CYCLE_FAST_DURATION 1000 /* microseconds */
#define ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC 25  /* percent of CPU per cron period */
#define ACTIVE_EXPIRE_CYCLE_ACCEPTABLE_STALE 10 /* percent of expired keys among sampled */
#define CRON_DBS_PER_CALL 16

/* Statistics of the active cycle (INFO). */
struct expireCycleStats {
    double stale_perc;                  /* running fraction of sampled keys found expired, 0..1 */
    long long time_cap_reached_count;   /* cycles stopped by their time limit */
    long long cycle_time_used;          /* microseconds spent in active cycles */
};
extern expireCycleStats expire_cycle_stats;

/* --- The expiry table ------------------------------------------------------ */

/* The functions below answer at once for a database without expiry times,
 * inline, as most commands of most databases find it; the *Listed forms
 * look the key up in the table. */
long long getExpireListed(zolvaDb *db, robj *key);
int removeExpireListed(zolvaDb *db, robj *key);
int expireIfNeededListed(zolvaDb *db, robj *key);

/* Unix ms, or -1 when the key has none. */
inline long long getExpire(zolvaDb *db, robj *key) {
    return dictSize(db->expires) == 0 ? -1 : getExpireListed(db, key);
}
/* The key must exist. c is the client that set the time, or null. */
void setExpire(client *c, zolvaDb *db, robj *key, long long when);
/* 1 when an expiry was removed. */
inline int removeExpire(zolvaDb *db, robj *key) { return dictSize(db->expires) == 0 ? 0 : removeExpireListed(db, key); }

/* --- The rules ---------------------------------------------------------------- */

int keyIsExpired(zolvaDb *db, robj *key);
/* 1 when the key is logically expired; deletes it unless this is a replica
 * or clients are paused. */
inline int expireIfNeeded(zolvaDb *db, robj *key) {
    return dictSize(db->expires) == 0 ? 0 : expireIfNeededListed(db, key);
}
void deleteExpiredKeyAndPropagate(zolvaDb *db, robj *keyobj);
/* Feeds DEL (UNLINK when lazy) of key to the append-only file and replicas,
 * even where propagation is momentarily suppressed. */
void propagateExpire(zolvaDb *db, robj *key, int lazy);
/* 1 when a time not in the future must turn a write into a delete: not while
 * loading and not on a replica (the master's DEL follows there). */
int checkAlreadyExpired(long long when);

/* The script runner freezes "now" at its start time for the script's run. */
void expireFreezeScriptTime(long long start_ms);
void expireUnfreezeScriptTime(void);

/* --- Active expiry -------------------------------------------------------------- */

void activeExpireCycle(int type);
/* The replica's own cycle over keys its clients gave a TTL. */
void expireSlaveKeys(void);
void rememberSlaveKeyWithExpire(zolvaDb *db, robj *key);
size_t getSlaveKeyWithExpireCount(void);
/* Called when every database is emptied at once. */
void flushSlaveKeysWithExpireList(void);

/* --- Commands ------------------------------------------------------------------- */

/* basetime: mstime() for the relative forms, 0 for the ...AT forms;
 * unit: UNIT_SECONDS or UNIT_MILLISECONDS (t_string.h). */
void expireGenericCommand(client *c, long long basetime, int unit);
void expireCommand(client *c);
void expireatCommand(client *c);
void pexpireCommand(client *c);
void pexpireatCommand(client *c);
void ttlCommand(client *c);
void pttlCommand(client *c);
void persistCommand(client *c);
void touchCommand(client *c);
