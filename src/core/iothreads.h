/* iothreads: parallel socket reads (with request parsing) and writes.
 *
 * The main thread deals the clients with pending reads or writes over
 * "io-threads" lists (list 0 is its own), starts one phase, serves its own
 * list and busy-waits until every other thread has emptied its list. Between
 * phases the main thread alone owns every client; command execution, handler
 * installation and freeing never leave it. The threads run only while there
 * is enough work (at least two clients with pending writes per thread) and
 * otherwise sit parked on a mutex the main thread holds.
 *
 * Wiring: initThreadedIO() once at start-up after the event loop exists;
 * postponeClientRead() first thing in the read handler;
 * handleClientsWithPendingReadsUsingThreads() (which also runs the commands
 * that single-threaded reads left waiting in the same list) and
 * handleClientsWithPendingWritesUsingThreads() from beforeSleep (the latter
 * in place of handleClientsWithPendingWrites); stopThreadedIOIfNeeded() from
 * the cron; killIOThreads() before a crash report or a fork. */
#pragma once

#include "core/server.h"

#define IO_THREADS_MAX_NUM 128
#define IO_THREADS_OP_READ 0
#define IO_THREADS_OP_WRITE 1

void initThreadedIO(void);
/* 1 when the threads are (now) stopped because there is too little work. */
int stopThreadedIOIfNeeded(void);
void killIOThreads(void);
/* 1 when the client was queued for the next threaded read phase. Weak: the
 * read handler tests its address (null without this module). */
__attribute__((weak)) int postponeClientRead(client *c);
int handleClientsWithPendingReadsUsingThreads(void);
int handleClientsWithPendingWritesUsingThreads(void);
/* Whether the threads currently run (reported by INFO). */
int ioThreadsActive(void);
/* Threaded phase counters for the statistics. */
long long ioThreadedReadsProcessed(void);
long long ioThreadedWritesProcessed(void);
