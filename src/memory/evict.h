/* evict: the access clock of values and eviction under maxmemory.
 *
 * Every value carries a 24-bit access field. Under an LRU (or no) policy it
 * holds the LRU clock of the last access: seconds modulo 2^24, wrapping
 * every ~194 days. Under an LFU policy it holds the minute of the last
 * update (16 bits) and a logarithmic access counter (8 bits) that grows
 * ever more slowly with accesses and decays by one per lfu-decay-time
 * minutes without access.
 *
 * When used memory (less replica output buffers and the append-only
 * buffers, whose growth eviction itself causes) is above maxmemory,
 * performEvictions() deletes keys chosen by the policy until it is below,
 * within a time limit set by maxmemory-eviction-tenacity; what is left over
 * is worked off by a timer between commands. Candidates come from random
 * samples, and the best of them are kept across calls in a 16-entry pool,
 * which approximates the exact choice closely at a fraction of the cost.
 *
 * Guarantees:
 * - Nothing is evicted while loading, on a replica that ignores maxmemory,
 *   while clients are paused, or without a limit.
 * - Every eviction is propagated (DEL, or UNLINK when lazy) before the key
 *   is deleted, so replicas and the append-only file stay in step.
 * - Filling the pool does not allocate for key names up to 255 bytes. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/object.h"

struct dict;

/* LRU clock: seconds modulo 2^24 (resolution 1000 ms). */
#define LRU_CLOCK_MAX ((1 << LRU_BITS) - 1)
#define LRU_CLOCK_RESOLUTION 1000
#define LFU_INIT_VAL 5 /* the counter a new value starts with under LFU */

/* The candidate pool. */
#define EVPOOL_SIZE 16
#define EVPOOL_CACHED_SDS_SIZE 255

/* performEvictions() results. */
#define EVICTION_DONE 0    /* within the limit, or nothing may be evicted now */
#define EVICTION_RUNNING 1 /* over the limit; the background timer goes on */
#define EVICTION_FAILED 2  /* over the limit and nothing can be evicted */

/* One pool slot; slots are sorted by ascending score, empty ones (null key)
 * at the right end. */
struct evictionCandidate {
    unsigned long long score; /* higher is a better candidate */
    sds key;                  /* null: empty slot */
    sds keybuf;               /* the slot's own buffer, reused for short names */
    int db;
};

/* --- The access clock ------------------------------------------------------ */

/* The current LRU time, computed afresh. */
unsigned int getLRUClock(void);
/* The LRU time cached by the cron, fresh enough for the clock's resolution.
 * Inline, with objectInitialLRU() (every object made asks), in
 * core/server.h, after the server state they read. */
inline unsigned int LRU_CLOCK(void);
/* The access field a new object starts with under the current policy. */
inline unsigned int objectInitialLRU(void);
/* The LFU form of it: the current minute and the starting counter. */
unsigned int objectInitialLFU(void);
/* 1 when the policy needs every value to carry its own access field (which
 * rules out shared integers as stored values). */
int objectNeedsOwnLRU(void);
/* estimateObjectIdleTime(o), the idle time in ms allowing for one wrap of
 * the clock, is declared with the other introspection in object.h. */

/* Unix minutes modulo 2^16, from the cached time. */
unsigned long LFUGetTimeInMinutes(void);
/* The counter after one access: +1 with probability 1/((c-5)*factor+1). */
uint8_t LFULogIncr(uint8_t counter);
/* The counter after the decay due since its last update; nothing stored. */
unsigned long LFUDecrAndReturn(robj *o);
/* Records one access under LFU: decay, increment, restamp the minute. */
void updateLFU(robj *val);

/* --- Memory state ----------------------------------------------------------- */

/* Bytes excluded from the limit: replica output buffers, append-only buffers. */
size_t freeMemoryGetNotCountedMemory(void);
/* C_OK when within the limit (or none), else C_ERR. Each out-parameter may
 * be null: total used, logical used (less the excluded bytes), bytes to
 * free, and the level logical / limit (asked for: always computed). */
int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level);
/* 1 when allocating moremem more bytes would take the logical usage over
 * the limit. */
int overMaxmemoryAfterAlloc(size_t moremem);

/* --- Eviction ---------------------------------------------------------------- */

/* Creates the pool (start-up). */
void evictionPoolAlloc(void);
/* The pool, for tests and diagnostics. */
evictionCandidate *evictionPoolGet(void);
/* Samples up to maxmemory-samples entries of sampledict (a keyspace or its
 * expiry table) and merges the better ones into pool; keydict is the
 * keyspace that holds the values. */
void evictionPoolPopulate(int dbid, dict *sampledict, dict *keydict, evictionCandidate *pool);
/* Frees memory down to the limit by the policy; EVICTION_*. */
int performEvictions(void);
/* Whether the background eviction timer (which works off what a call left
 * over) is registered. */
int isEvictionProcRunning(void);
/* The eviction time budget per call, in microseconds, for a tenacity. */
unsigned long evictionTimeLimitUs(int tenacity);
/* To call after maxmemory changed at run time: warns when the new limit is
 * below the usage, then evicts. Weak: configuration tests its address. */
__attribute__((weak)) void updateMaxmemory(void);
