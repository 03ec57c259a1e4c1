/* scripting: Lua scripts run atomically next to the data (EVAL, EVALSHA,
 * SCRIPT).
 *
 * One Lua 5.1 interpreter lives for the whole process (or until SCRIPT
 * FLUSH). It is locked down at set-up: only the allowed libraries and
 * globals exist, every table reachable from the globals is read-only, and
 * precompiled chunks are refused by the loader (third_party/patches). Scripts
 * call commands through the `zolva` table and a fake client, under the
 * caller's ACL user and the restrictions of the command bridge.
 *
 * Guarantees:
 *   - A script runs with no other command in between, except the few the
 *     BUSY state admits once it passed lua-time-limit (scriptingBusyAllows).
 *   - A script sees the same pseudo-random numbers on every run unless it
 *     turned effects replication on; the data set changes it makes reach the
 *     append-only file (and replicas) either as the EVAL itself or, with
 *     effects replication, as its write commands inside MULTI/EXEC.
 *   - A script never leaves the sandbox: no global can be created, no
 *     library changed, no bytecode loaded. */
#pragma once

#include "core/server.h"

struct rio;

/* Builds the interpreter; setup is 1 at start-up, 0 after SCRIPT FLUSH. */
void scriptingInit(int setup);
/* Closes the interpreter and empties the script cache. */
void scriptingRelease(int async);

/* Compiles and caches a body (a string object); returns the SHA1 (owned by
 * the cache), or null after replying the compile error to c (if any). */
sds luaCreateFunction(client *c, robj *body);

/* The BUSY state: whether c's command may run while a script is timed out. */
bool scriptingBusyAllows(client *c);

/* Figures for INFO and MEMORY. */
size_t scriptingLuaMemory(void);
size_t scriptingCacheMemory(void);
unsigned long scriptingCachedScripts(void);

/* Writes one "lua" aux field per cached script (snapshots); -1 on error. */
int scriptingSaveAuxFields(rio *zdb);

/* Bounds for a harness that runs untrusted script text unattended (the
 * fuzz targets), where no client is there to SCRIPT KILL: a script fails
 * with "Script exceeded its step limit" after max_steps VM instructions,
 * and the interpreter's allocations fail ("not enough memory") once it holds
 * max_bytes. 0 leaves either unbounded, as the server runs. */
void scriptingSetRunBounds(long long max_steps, size_t max_bytes);

/* The deterministic generator of scripts (drand48's). */
void zolvaSrand48(int32_t seedval);
int32_t zolvaLrand48(void);

void evalCommand(client *c);
void evalshaCommand(client *c);
void scriptCommand(client *c);
