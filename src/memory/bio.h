/* bio: the background job threads.
 *
 * Work that would stall the event loop (closing a file whose last reference
 * may trigger a long unlink, an fsync, the release of a large value) is
 * queued here and done by one long-lived thread per kind of job.
 *
 * Guarantees:
 * - Jobs of one kind run one at a time, in submission order; jobs of
 *   different kinds run in parallel.
 * - A job counts as pending from its submission until it has finished
 *   (including while it runs), so a pending count of 0 means every job
 *   submitted before the read is done.
 * - The main thread only submits and reads counts; a submission costs one
 *   small allocation and one lock of the kind's mutex.
 * - Nothing waits for queued jobs at exit. */
#pragma once

#include <cstdint>

/* Kinds of job; each is the index of its thread, queue and counters. */
#define BIO_KIND_CLOSE_FILE 0 /* close(fd) */
#define BIO_KIND_AOF_FSYNC 1  /* fsync(fd), then the append-only fsync status */
#define BIO_KIND_LAZY_FREE 2  /* call a free function with its arguments */
#define BIO_NUM_OPS 3

/* A lazy-free job function; args holds the arguments given at submission. */
typedef void lazy_free_fn(void *args[]);

/* Starts the three threads (once; later calls do nothing). A thread that
 * cannot be created ends the process with status 1. */
void bioInit(void);

void bioCreateCloseJob(int fd);
void bioCreateFsyncJob(int fd);
/* Queues free_fn(args) where args holds the arg_count pointers that follow. */
void bioCreateLazyFreeJob(lazy_free_fn free_fn, int arg_count, ...);

/* Jobs of the kind submitted and not yet finished. */
unsigned long long bioPendingJobsOfType(int type);
/* Blocks until the next job of the kind finishes, unless none is pending;
 * returns the pending count after that. */
unsigned long long bioWaitStepOfType(int type);

/* Cancels the threads at once, wherever they are: only for a process that
 * is about to die (crash report). The queues are unusable afterwards. */
void bioKillThreads(void);
