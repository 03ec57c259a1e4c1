#include "net/ae.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "base/serverassert.h"
#include "base/zmalloc.h"

namespace {

constexpr int AE_MASK_RW = AE_MASK_READABLE | AE_MASK_WRITABLE;

/* ---------------------------------------------------------------------------
 * Readiness backend: epoll, level-triggered.
 *
 * epoll keeps one registration per descriptor, so read and write readiness of
 * a descriptor always arrive merged in a single result entry, in the order the
 * kernel reports them. The registered interest is derived from the loop's
 * slot mask, which the loop updates only after the backend call succeeds.
 * ------------------------------------------------------------------------- */

struct aeApiState {
    int epfd;
    int size;  // entries in events (at least one: epoll_wait refuses zero)
    epoll_event *events;
    bool pwait2;  // epoll_pwait2 (microsecond timeouts) is available
};

int apiEntries(int setsize) { return setsize > 0 ? setsize : 1; }

int aeApiCreate(aeEventLoop *eventLoop) {
    auto *state = static_cast<aeApiState *>(ztrymalloc(sizeof(aeApiState)));
    if (!state) return -1;
    state->size = apiEntries(eventLoop->setsize);
    state->events = static_cast<epoll_event *>(ztrymalloc(sizeof(epoll_event) * state->size));
    if (!state->events) {
        zfree(state);
        return -1;
    }
    state->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (state->epfd == -1) {
        zfree(state->events);
        zfree(state);
        return -1;
    }
    state->pwait2 = true;
    eventLoop->apidata = state;
    return 0;
}

void aeApiResize(aeEventLoop *eventLoop, int setsize) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    state->size = apiEntries(setsize);
    state->events = static_cast<epoll_event *>(zrealloc(state->events, sizeof(epoll_event) * state->size));
}

void aeApiFree(aeEventLoop *eventLoop) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    close(state->epfd);
    zfree(state->events);
    zfree(state);
}

uint32_t epollEventsOf(int mask) {
    uint32_t ev = 0;
    if (mask & AE_MASK_READABLE) ev |= EPOLLIN;
    if (mask & AE_MASK_WRITABLE) ev |= EPOLLOUT;
    return ev;
}

int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int old = eventLoop->events[fd].mask & AE_MASK_RW;
    int want = (old | mask) & AE_MASK_RW;
    if (want == 0) return 0;  // barrier alone: nothing for the kernel
    epoll_event ee = {};
    ee.events = epollEventsOf(want);
    ee.data.fd = fd;
    return epoll_ctl(state->epfd, old == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ee) == -1 ? -1 : 0;
}

void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int delmask) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int old = eventLoop->events[fd].mask & AE_MASK_RW;
    int left = old & ~delmask;
    if (left == old) return;
    epoll_event ee = {};  // non-null even for DEL: kernels before 2.6.9 demand it
    ee.events = epollEventsOf(left);
    ee.data.fd = fd;
    /* Failure means the descriptor is already closed, which also dropped
     * the registration. */
    epoll_ctl(state->epfd, left ? EPOLL_CTL_MOD : EPOLL_CTL_DEL, fd, &ee);
}

/* timeoutUs < 0 waits indefinitely. Returns the number of ready entries. */
int aeApiPoll(aeEventLoop *eventLoop, long long timeoutUs) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int n = -1;
    bool waited = false;
    if (state->pwait2) {
        struct timespec ts, *tsp = nullptr;
        if (timeoutUs >= 0) {
            ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
            ts.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
            tsp = &ts;
        }
        n = epoll_pwait2(state->epfd, state->events, state->size, tsp, nullptr);
        /* Older kernels (and some sandboxes) lack the call: fall back to
         * millisecond timeouts for good. */
        if (n == -1 && (errno == ENOSYS || errno == EPERM))
            state->pwait2 = false;
        else
            waited = true;
    }
    if (!waited) {
        int ms = -1;
        /* Rounded up: waking before the timer is due would spin. */
        if (timeoutUs >= 0) ms = timeoutUs / 1000 >= INT_MAX ? INT_MAX : static_cast<int>((timeoutUs + 999) / 1000);
        n = epoll_wait(state->epfd, state->events, state->size, ms);
    }
    if (n <= 0) return 0;  // timeout, EINTR or failure: nothing ready
    if (n > eventLoop->setsize) n = eventLoop->setsize;
    for (int j = 0; j < n; j++) {
        const epoll_event &e = state->events[j];
        int mask = 0;
        if (e.events & EPOLLIN) mask |= AE_MASK_READABLE;
        if (e.events & EPOLLOUT) mask |= AE_MASK_WRITABLE;
        /* Let the handlers find the error or the hang-up by their own I/O. */
        if (e.events & (EPOLLERR | EPOLLHUP)) mask |= AE_MASK_RW;
        eventLoop->fired[j].fd = e.data.fd;
        eventLoop->fired[j].mask = mask;
    }
    return n;
}

const char *aeApiName(void) { return "epoll"; }

/* ---------------------------------------------------------------------------
 * The loop.
 * ------------------------------------------------------------------------- */

/* Null when fd is outside the set, which a handler may have shrunk. */
aeFileEventSlot *slotOf(aeEventLoop *eventLoop, int fd) {
    return fd >= 0 && fd < eventLoop->setsize ? &eventLoop->events[fd] : nullptr;
}

void clearSlots(aeEventLoop *eventLoop, int from, int to) {
    for (int i = from; i < to; i++) eventLoop->events[i] = aeFileEventSlot{AE_MASK_NONE, nullptr, nullptr, nullptr};
}

/* Runs the handlers of one ready descriptor. Every handler may change or
 * remove the slot, resize the set or re-enter the loop, so the slot is looked
 * up again after each call. */
void dispatchReady(aeEventLoop *eventLoop, int fd, int mask) {
    aeFileEventSlot *fe = slotOf(eventLoop, fd);
    if (!fe) return;
    int fired = 0;
    /* Decided once from the mask at dispatch time: a handler toggling the
     * barrier must not make the read handler run twice or not at all. */
    int invert = fe->mask & AE_MASK_BARRIER;

    if (!invert && (fe->mask & AE_MASK_READABLE) && (mask & AE_MASK_READABLE)) {
        fe->rfileProc(eventLoop, fd, fe->clientData, mask);
        fired++;
        if (!(fe = slotOf(eventLoop, fd))) return;
    }
    if ((fe->mask & AE_MASK_WRITABLE) && (mask & AE_MASK_WRITABLE)) {
        if (!fired || fe->wfileProc != fe->rfileProc) {
            fe->wfileProc(eventLoop, fd, fe->clientData, mask);
            fired++;
        }
    }
    if (invert) {
        if (!(fe = slotOf(eventLoop, fd))) return;
        if ((fe->mask & AE_MASK_READABLE) && (mask & AE_MASK_READABLE) &&
            (!fired || fe->wfileProc != fe->rfileProc)) {
            fe->rfileProc(eventLoop, fd, fe->clientData, mask);
        }
    }
}

monotime dueAfter(monotime now, long long milliseconds) {
    return milliseconds > 0 ? now + static_cast<monotime>(milliseconds) * 1000 : now;
}

/* Earliest due time of all timers (deleted ones included, so a loop with only
 * deleted timers still wakes to reap them); false when there are none. */
bool nearestTimer(aeEventLoop *eventLoop, monotime *when) {
    aeTimeEventRec *te = eventLoop->timeEventHead;
    if (!te) return false;
    monotime earliest = te->when;
    for (te = te->next; te; te = te->next)
        if (te->when < earliest) earliest = te->when;
    *when = earliest;
    return true;
}

int processTimeEvents(aeEventLoop *eventLoop) {
    int processed = 0;
    long long maxId = eventLoop->timeEventNextId - 1;
    monotime now = getMonotonicUs();

    aeTimeEventRec *te = eventLoop->timeEventHead;
    while (te) {
        if (te->id == AE_TIMER_DELETED_ID) {
            aeTimeEventRec *next = te->next;
            /* Its handler is still running further up the stack (the loop
             * was re-entered): reap it on a later pass. */
            if (te->refcount) {
                te = next;
                continue;
            }
            if (te->prev)
                te->prev->next = te->next;
            else
                eventLoop->timeEventHead = te->next;
            if (te->next) te->next->prev = te->prev;
            if (te->finalizerProc) {
                te->finalizerProc(eventLoop, te->clientData);
                now = getMonotonicUs();
            }
            zfree(te);
            te = next;
            continue;
        }
        /* Created during this pass: running it now could loop forever on a
         * handler that keeps creating timers. */
        if (te->id > maxId) {
            te = te->next;
            continue;
        }
        if (te->when <= now) {
            long long id = te->id;
            te->refcount++;
            int retval = te->timeProc(eventLoop, id, te->clientData);
            te->refcount--;
            processed++;
            now = getMonotonicUs();
            if (retval != AE_TIMER_NOMORE)
                te->when = dueAfter(now, retval);
            else
                te->id = AE_TIMER_DELETED_ID;
        }
        te = te->next;
    }
    return processed;
}

}  // namespace

aeEventLoop *aeCreateEventLoop(int setsize) {
    monotonicInit();
    if (setsize < 0) return nullptr;
    auto *eventLoop = static_cast<aeEventLoop *>(ztrycalloc(sizeof(aeEventLoop)));
    if (!eventLoop) return nullptr;
    eventLoop->setsize = setsize;
    eventLoop->events = static_cast<aeFileEventSlot *>(ztrymalloc(sizeof(aeFileEventSlot) * apiEntries(setsize)));
    eventLoop->fired = static_cast<aeReadyEvent *>(ztrymalloc(sizeof(aeReadyEvent) * apiEntries(setsize)));
    if (!eventLoop->events || !eventLoop->fired || aeApiCreate(eventLoop) == -1) {
        zfree(eventLoop->events);
        zfree(eventLoop->fired);
        zfree(eventLoop);
        return nullptr;
    }
    eventLoop->maxfd = -1;
    eventLoop->timeEventNextId = 0;
    eventLoop->timeEventHead = nullptr;
    eventLoop->stop = 0;
    eventLoop->beforesleep = nullptr;
    eventLoop->aftersleep = nullptr;
    eventLoop->flags = 0;
    clearSlots(eventLoop, 0, setsize);
    return eventLoop;
}

void aeDeleteEventLoop(aeEventLoop *eventLoop) {
    if (!eventLoop) return;
    aeApiFree(eventLoop);
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    aeTimeEventRec *te = eventLoop->timeEventHead;
    while (te) {
        aeTimeEventRec *next = te->next;
        zfree(te);
        te = next;
    }
    zfree(eventLoop);
}

void aeStop(aeEventLoop *eventLoop) { eventLoop->stop = 1; }

void aeMain(aeEventLoop *eventLoop) {
    eventLoop->stop = 0;
    while (!eventLoop->stop)
        aeProcessEvents(eventLoop, AE_PROC_ALL_EVENTS | AE_PROC_CALL_BEFORE_SLEEP | AE_PROC_CALL_AFTER_SLEEP);
}

int aeProcessEvents(aeEventLoop *eventLoop, int flags) {
    int processed = 0;
    if (!(flags & AE_PROC_ALL_EVENTS)) return 0;

    bool timers = (flags & AE_PROC_TIME_EVENTS) && !(flags & AE_PROC_DONT_WAIT);
    /* Waiting for timers needs a poll even without descriptors: that is how
     * the loop sleeps until the next one is due (or forever without any). */
    if (eventLoop->maxfd != -1 || timers) {
        if (eventLoop->beforesleep && (flags & AE_PROC_CALL_BEFORE_SLEEP)) eventLoop->beforesleep(eventLoop);

        /* Decided after the hook, so that what it does (aeSetDontWait, new
         * timers, the time it takes) applies to this very wait. */
        long long timeoutUs = -1;
        monotime when;
        if (timers && nearestTimer(eventLoop, &when)) {
            monotime now = getMonotonicUs();
            timeoutUs = when > now ? static_cast<long long>(when - now) : 0;
        }
        if ((flags & AE_PROC_DONT_WAIT) || (eventLoop->flags & AE_PROC_DONT_WAIT)) timeoutUs = 0;

        int numevents = aeApiPoll(eventLoop, timeoutUs);

        if (eventLoop->aftersleep && (flags & AE_PROC_CALL_AFTER_SLEEP)) eventLoop->aftersleep(eventLoop);

        for (int j = 0; j < numevents; j++) {
            /* A handler shrank the set and with it the ready list; the lost
             * entries are reported again (level-triggered). */
            if (j >= eventLoop->setsize) break;
            dispatchReady(eventLoop, eventLoop->fired[j].fd, eventLoop->fired[j].mask);
            processed++;
        }
    }
    if (flags & AE_PROC_TIME_EVENTS) processed += processTimeEvents(eventLoop);
    return processed;
}

int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc proc, void *clientData) {
    if (fd < 0) {
        errno = EBADF;
        return AE_ERR;
    }
    if (fd >= eventLoop->setsize) {
        errno = ERANGE;
        return AE_ERR;
    }
    serverAssert(proc != nullptr || !(mask & AE_MASK_RW));
    if (aeApiAddEvent(eventLoop, fd, mask) == -1) return AE_ERR;
    aeFileEventSlot *fe = &eventLoop->events[fd];
    fe->mask |= mask;
    if (mask & AE_MASK_READABLE) fe->rfileProc = proc;
    if (mask & AE_MASK_WRITABLE) fe->wfileProc = proc;
    fe->clientData = clientData;
    if (fd > eventLoop->maxfd && fe->mask != AE_MASK_NONE) eventLoop->maxfd = fd;
    return AE_OK;
}

void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask) {
    aeFileEventSlot *fe = slotOf(eventLoop, fd);
    if (!fe || fe->mask == AE_MASK_NONE) return;
    /* A barrier without write interest would have no meaning. */
    if (mask & AE_MASK_WRITABLE) mask |= AE_MASK_BARRIER;
    aeApiDelEvent(eventLoop, fd, mask);
    fe->mask &= ~mask;
    if (fd == eventLoop->maxfd && fe->mask == AE_MASK_NONE) {
        int j = eventLoop->maxfd - 1;
        while (j >= 0 && eventLoop->events[j].mask == AE_MASK_NONE) j--;
        eventLoop->maxfd = j;
    }
}

int aeGetFileEvents(aeEventLoop *eventLoop, int fd) {
    aeFileEventSlot *fe = slotOf(eventLoop, fd);
    return fe ? fe->mask : 0;
}

long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc proc, void *clientData,
                            aeEventFinalizerProc finalizerProc) {
    auto *te = static_cast<aeTimeEventRec *>(ztrymalloc(sizeof(aeTimeEventRec)));
    if (!te) return AE_ERR;
    long long id = eventLoop->timeEventNextId++;
    te->id = id;
    te->when = dueAfter(getMonotonicUs(), milliseconds);
    te->timeProc = proc;
    te->finalizerProc = finalizerProc;
    te->clientData = clientData;
    te->prev = nullptr;
    te->next = eventLoop->timeEventHead;
    te->refcount = 0;
    if (te->next) te->next->prev = te;
    eventLoop->timeEventHead = te;
    return id;
}

int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id) {
    /* Ids are never negative; -1 would match the marked records. */
    if (id < 0) return AE_ERR;
    for (aeTimeEventRec *te = eventLoop->timeEventHead; te; te = te->next) {
        if (te->id == id) {
            te->id = AE_TIMER_DELETED_ID;
            return AE_OK;
        }
    }
    return AE_ERR;
}

int aeWait(int fd, int mask, long long milliseconds) {
    struct pollfd pfd = {};
    pfd.fd = fd;
    if (mask & AE_MASK_READABLE) pfd.events |= POLLIN;
    if (mask & AE_MASK_WRITABLE) pfd.events |= POLLOUT;
    int ms = milliseconds < 0 ? -1 : milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    int rc = poll(&pfd, 1, ms);
    if (rc != 1) return rc;  // 0: timeout, -1: error
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return AE_ERR;
    }
    int retmask = 0;
    if (pfd.revents & POLLIN) retmask |= AE_MASK_READABLE;
    if (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) retmask |= AE_MASK_WRITABLE;
    return retmask;
}

const char *aeGetApiName(void) { return aeApiName(); }

void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc beforesleep) {
    eventLoop->beforesleep = beforesleep;
}

void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc aftersleep) { eventLoop->aftersleep = aftersleep; }

int aeGetSetSize(aeEventLoop *eventLoop) { return eventLoop->setsize; }

int aeResizeSetSize(aeEventLoop *eventLoop, int setsize) {
    if (setsize == eventLoop->setsize) return AE_OK;
    if (setsize < 0 || eventLoop->maxfd >= setsize) return AE_ERR;
    aeApiResize(eventLoop, setsize);
    eventLoop->events =
        static_cast<aeFileEventSlot *>(zrealloc(eventLoop->events, sizeof(aeFileEventSlot) * apiEntries(setsize)));
    eventLoop->fired = static_cast<aeReadyEvent *>(zrealloc(eventLoop->fired, sizeof(aeReadyEvent) * apiEntries(setsize)));
    eventLoop->setsize = setsize;
    /* Slots up to maxfd are kept as they are; the rest, new ones included,
     * start empty. */
    clearSlots(eventLoop, eventLoop->maxfd + 1, setsize);
    return AE_OK;
}

void aeSetDontWait(aeEventLoop *eventLoop, int noWait) {
    if (noWait)
        eventLoop->flags |= AE_PROC_DONT_WAIT;
    else
        eventLoop->flags &= ~AE_PROC_DONT_WAIT;
}
