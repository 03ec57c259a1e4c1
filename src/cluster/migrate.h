/* migrate: MIGRATE, moving keys to another server with DUMP payloads.
 *
 * MIGRATE sends RESTORE (RESTORE-ASKING in cluster mode) commands over a
 * connection it keeps cached per target for a while, waits for one reply per
 * command within the client's time limit, and only then deletes what the
 * target confirmed: a key the target did not acknowledge is never deleted
 * here. The I/O is synchronous and blocks the server for at most the time
 * limit (per step).
 *
 * Weak: callers test the address, so a build without this module still links. */
#pragma once

#include <cstddef>

struct client;

__attribute__((weak)) void migrateCommand(client *c);
/* Closes cached connections unused for more than MIGRATE_SOCKET_CACHE_TTL
 * seconds; called by the server cron. */
__attribute__((weak)) void migrateCloseTimedoutSockets(void);
/* INFO's migrate_cached_sockets. */
__attribute__((weak)) size_t migrateCachedSocketCount(void);
