/* ae: the single-threaded reactor that runs the whole server.
 *
 * One loop multiplexes descriptor readiness (file events) and timers (time
 * events), and calls two optional hooks around the wait for readiness.
 *
 * Guarantees:
 * - File events are level-triggered: a descriptor that stays ready is
 *   reported again in the next iteration. Each ready descriptor yields one
 *   entry per iteration with its read and write readiness merged. The read
 *   handler runs before the write handler, unless the slot carries
 *   AE_MASK_BARRIER, which inverts the order; when both handlers are the same
 *   function it is called once per iteration.
 * - Handlers may create and delete any file or time event (also their own)
 *   and may re-enter aeProcessEvents; slots are re-read after every handler.
 * - A timer's handler returns the milliseconds until its next run, or
 *   AE_TIMER_NOMORE. A deleted timer is only marked; it is freed, and its
 *   finalizer called, by a later timer pass once none of its handler
 *   invocations is still running. A timer created during a pass does not run
 *   in that pass.
 * - All operations on a loop run on the thread that runs it.
 *
 * Operations that can fail return AE_OK (0) or AE_ERR (-1). */
#pragma once

#include "net/monotonic.h"

#define AE_OK 0
#define AE_ERR -1

/* Interest and readiness masks. */
#define AE_MASK_NONE 0
#define AE_MASK_READABLE 1
#define AE_MASK_WRITABLE 2
/* With writable: in one iteration run the write handler before the read
 * handler (e.g. to persist state before replying to what was just read). */
#define AE_MASK_BARRIER 4

/* Short names for the masks. */
#define AE_NONE AE_MASK_NONE
#define AE_READABLE AE_MASK_READABLE
#define AE_WRITABLE AE_MASK_WRITABLE
#define AE_BARRIER AE_MASK_BARRIER

/* aeProcessEvents flags. */
#define AE_PROC_FILE_EVENTS 1
#define AE_PROC_TIME_EVENTS 2
#define AE_PROC_ALL_EVENTS (AE_PROC_FILE_EVENTS | AE_PROC_TIME_EVENTS)
#define AE_PROC_DONT_WAIT 4
#define AE_PROC_CALL_BEFORE_SLEEP 8
#define AE_PROC_CALL_AFTER_SLEEP 16

#define AE_TIMER_NOMORE -1
#define AE_TIMER_DELETED_ID -1

struct aeEventLoop;

using aeFileProc = void (*)(aeEventLoop *eventLoop, int fd, void *clientData, int mask);
/* Returns the milliseconds until the next run, or AE_TIMER_NOMORE. */
using aeTimeProc = int (*)(aeEventLoop *eventLoop, long long id, void *clientData);
using aeEventFinalizerProc = void (*)(aeEventLoop *eventLoop, void *clientData);
using aeBeforeSleepProc = void (*)(aeEventLoop *eventLoop);

/* Registered interest of one descriptor; both handlers share clientData. */
struct aeFileEventSlot {
    int mask;  // AE_MASK_READABLE | AE_MASK_WRITABLE | AE_MASK_BARRIER
    aeFileProc rfileProc;
    aeFileProc wfileProc;
    void *clientData;
};

/* One entry of the ready list filled by each poll. */
struct aeReadyEvent {
    int fd;
    int mask;
};

struct aeTimeEventRec {
    long long id;  // AE_TIMER_DELETED_ID once marked for deletion
    monotime when;  // due time, monotonic microseconds
    aeTimeProc timeProc;
    aeEventFinalizerProc finalizerProc;
    void *clientData;
    aeTimeEventRec *prev;
    aeTimeEventRec *next;
    int refcount;  // invocations of timeProc currently running
};

struct aeEventLoop {
    int maxfd;  // highest registered descriptor, -1 when none
    int setsize;  // descriptors 0 .. setsize-1 can be registered
    long long timeEventNextId;
    aeFileEventSlot *events;  // setsize slots, indexed by descriptor
    aeReadyEvent *fired;  // setsize entries
    aeTimeEventRec *timeEventHead;  // newest first, unsorted
    int stop;
    void *apidata;  // backend state
    aeBeforeSleepProc beforesleep;
    aeBeforeSleepProc aftersleep;
    int flags;  // only AE_PROC_DONT_WAIT
};

/* Null if the backend cannot be created or memory is short. */
aeEventLoop *aeCreateEventLoop(int setsize);
/* Frees everything; finalizers of pending timers are not called. */
void aeDeleteEventLoop(aeEventLoop *eventLoop);
void aeStop(aeEventLoop *eventLoop);
void aeMain(aeEventLoop *eventLoop);
/* One iteration; returns the number of file and time events processed. */
int aeProcessEvents(aeEventLoop *eventLoop, int flags);

/* fd >= setsize fails with errno ERANGE. */
int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc proc, void *clientData);
/* Removing AE_MASK_WRITABLE also removes AE_MASK_BARRIER. */
void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask);
int aeGetFileEvents(aeEventLoop *eventLoop, int fd);

/* Returns the timer id, or AE_ERR. */
long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc proc, void *clientData,
                            aeEventFinalizerProc finalizerProc);
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id);

/* Waits up to milliseconds (-1: forever) for one descriptor. Returns 0 on
 * timeout, AE_ERR on error, else the ready mask; an error or hang-up
 * condition counts as writable. */
int aeWait(int fd, int mask, long long milliseconds);

const char *aeGetApiName(void);
void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc beforesleep);
void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc aftersleep);
int aeGetSetSize(aeEventLoop *eventLoop);
/* Fails when a registered descriptor would fall outside the new size. */
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize);
/* While set, every poll uses a zero timeout. */
void aeSetDontWait(aeEventLoop *eventLoop, int noWait);
