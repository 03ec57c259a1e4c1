/*
 * Exercises the event loop's two kinds of events. Time events are kept in a list that runs newest
 * first; removal takes two steps, a mark and then finalization on a later pass. File events are
 * registered per descriptor and dispatched read then write, an order the barrier flag can reverse.
 * Handlers append to the shared calls vector, which each test clears first, so assertions compare
 * exact call sequences. Tests drive single iterations through aeProcessEvents, mostly with
 * DONT_WAIT, and check maxfd, the set size and the kernel registration, including handlers that
 * delete events or shrink the set mid-dispatch, before covering aeMain, the hooks, aeWait and
 * backend setup.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/zmalloc.h"
#include "net/ae.h"
#include "net/monotonic.h"

namespace {

/* What the handlers of a test did, in order. */
std::vector<std::string> calls;

// Shared by every handler and hook below; fixtures clear calls in SetUp, and the free-standing
// tests clear it themselves.
void record(const std::string &what) { calls.push_back(what); }

/* Deleted however the test ends, so that a failure does not spill over. */
struct OwnedLoop {
    // Creation may yield null, so each user ASSERTs on el right after construction.
    explicit OwnedLoop(int setsize) : el(aeCreateEventLoop(setsize)) {}
    ~OwnedLoop() { aeDeleteEventLoop(el); }
    aeEventLoop *el;
};

/* ------------------------------------------------------------------------ */
/* Timers                                                                     */
/* ------------------------------------------------------------------------ */

struct Timer {
    explicit Timer(const char *n) : name(n) {}
    std::string name;
    int runs = 0;
    int finalized = 0;
    std::vector<int> results;  // successive return values; AE_TIMER_NOMORE after the last
    long long deleteId = -2;  // deleted by the first run (-2: none)
    // Set on the first run only; compared with the due time to show the loop did not wake early.
    monotime firstRunAt = 0;
};

// Returns the next entry of results, or AE_TIMER_NOMORE once they are used up: with results {0, 0}
// the runs return 0, 0, then NOMORE. The optional deletion comes after record, so the run appears
// in calls before any finalizer it causes, and deleteId is reset so only the first run deletes.
int timerProc(aeEventLoop *el, long long, void *cd) {
    auto *t = static_cast<Timer *>(cd);
    if (t->runs == 0) t->firstRunAt = getMonotonicUs();
    int rv = t->runs < static_cast<int>(t->results.size()) ? t->results[t->runs] : AE_TIMER_NOMORE;
    t->runs++;
    record(t->name);
    if (t->deleteId != -2) {
        EXPECT_EQ(aeDeleteTimeEvent(el, t->deleteId), AE_OK);
        t->deleteId = -2;
    }
    return rv;
}

// Finalizers record with a ~ prefix, so tests can tell a timer's run from its removal.
void timerFinalizer(aeEventLoop *, void *cd) {
    auto *t = static_cast<Timer *>(cd);
    t->finalized++;
    record("~" + t->name);
}

class AeTimers : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        el = aeCreateEventLoop(64);
        ASSERT_NE(el, nullptr);
    }
    void TearDown() override { aeDeleteEventLoop(el); }
    // The default 0 ms makes the timer due at the next pass.
    long long add(Timer &t, long long ms = 0) { return aeCreateTimeEvent(el, ms, timerProc, &t, timerFinalizer); }
    // Time events only, no sleep; the result is how many timers ran, for example 3 when three due
    // timers fire.
    int pass() { return aeProcessEvents(el, AE_PROC_TIME_EVENTS | AE_PROC_DONT_WAIT); }

    aeEventLoop *el = nullptr;
};

TEST_F(AeTimers, IdsAreSequentialAndNewestRunsFirst) {
    Timer a{"a"}, b{"b"}, c{"c"};
    // A fresh loop numbers timers from 0 in creation order, and new timers go to the list head, so
    // c, created last, runs first.
    EXPECT_EQ(add(a), 0);
    EXPECT_EQ(add(b), 1);
    EXPECT_EQ(add(c), 2);
    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"c", "b", "a"}));
    /* All said NOMORE: reaped with their finalizers on the next pass. */
    calls.clear();
    // Nothing runs, so the pass returns 0, yet it finalizes all three in list order.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"~c", "~b", "~a"}));
    EXPECT_EQ(el->timeEventHead, nullptr);
    Timer d{"d"};
    EXPECT_EQ(add(d), 3);  // ids are never reused
}

TEST_F(AeTimers, ZeroRearmsForTheNextIterationOnly) {
    Timer t{"t"};
    t.results = {0, 0, 0};
    add(t);
    // Three zeros plus the final NOMORE make four runs, one per pass: 0 makes the timer due again
    // at once, but never twice in the same pass.
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(pass(), 1);
        EXPECT_EQ(t.runs, i);
    }
    EXPECT_EQ(t.finalized, 0);  // the NOMORE pass only marks it
    // The pass after NOMORE only finalizes; later passes find nothing to run or finalize.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(t.finalized, 1);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(t.runs, 4);
    EXPECT_EQ(t.finalized, 1);
}

TEST_F(AeTimers, FutureTimerDoesNotRunWithoutWaiting) {
    Timer t{"t"};
    add(t, 100000);
    // A timer 100 s away is skipped both by a time-only pass and by a full non-waiting one.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS | AE_PROC_DONT_WAIT), 0);
    EXPECT_EQ(t.runs, 0);
}

TEST_F(AeTimers, WaitingSleepsUntilTheTimerIsDue) {
    Timer t{"t"};
    monotime due = getMonotonicUs() + 30 * 1000;
    add(t, 30);
    /* No descriptors: the loop must still sleep until the timer, and a
     * single iteration must be enough to run it. */
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS), 1);
    EXPECT_EQ(t.runs, 1);
    // The clock read inside the handler must not be earlier than creation time plus 30 ms.
    EXPECT_GE(t.firstRunAt, due);
}

TEST_F(AeTimers, RearmUsesTheReturnedMilliseconds) {
    Timer t{"t"};
    t.results = {100000};
    add(t);
    // The first run returns 100000, re-arming the timer 100 s later, so it stays listed without
    // running or being finalized.
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(pass(), 0);  // next run is far away
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.finalized, 0);
}

TEST_F(AeTimers, DeleteMarksAndTheNextPassFinalizes) {
    Timer t{"t"};
    long long id = add(t, 100000);
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_OK);
    EXPECT_EQ(t.finalized, 0);  // not at once
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_ERR);  // its id is gone
    EXPECT_EQ(aeDeleteTimeEvent(el, 12345), AE_ERR);
    // The marker id is refused as well, so no call can match marked records through it.
    EXPECT_EQ(aeDeleteTimeEvent(el, AE_TIMER_DELETED_ID), AE_ERR);
    // The marked timer is finalized without ever having run, and the list ends empty.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(t.finalized, 1);
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(el->timeEventHead, nullptr);
}

TEST_F(AeTimers, TimerDeletingItselfIsFreedOnALaterPass) {
    Timer t{"t"};
    t.results = {0};  // would re-arm, but the deletion wins
    t.deleteId = add(t);
    // The run returns 0, but the record was marked during it, so it is not rescheduled;
    // finalization waits for the following pass.
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(t.finalized, 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.finalized, 1);
}

TEST_F(AeTimers, TimerDeletingAnother) {
    /* The newer timer runs first: deleting the older one, still ahead in the
     * list, prevents its run and reaps it in the same pass. */
    {
        Timer older{"older"}, newer{"newer"};
        newer.results = {0};
        // In a fresh fixture older gets id 0 and newer id 1; newer's first run deletes older.
        newer.deleteId = add(older);
        add(newer);
        EXPECT_EQ(pass(), 1);
        EXPECT_EQ(calls, (std::vector<std::string>{"newer", "~older"}));
        EXPECT_EQ(older.runs, 0);
        // Removes newer (id 1), which re-armed, so the following pass finalizes it before this
        // block's Timer objects go out of scope.
        aeDeleteTimeEvent(el, 1);
        pass();
    }
    /* The other way round the victim already ran in this pass and is reaped
     * by the next one. */
    {
        calls.clear();
        Timer older{"older"}, newer{"newer"};
        // Both would re-arm; older deletes newer, which already ran ahead of it in this pass.
        older.results = {0};
        newer.results = {0};
        long long olderId = add(older);
        older.deleteId = add(newer);
        // Ids 2 and 3 continue the fixture's count; both timers run, newer first.
        EXPECT_EQ(pass(), 2);
        EXPECT_EQ(calls, (std::vector<std::string>{"newer", "older"}));
        // Walking from the head, newer is finalized, then older runs a second time and returns
        // NOMORE because results has one entry.
        EXPECT_EQ(pass(), 1);
        EXPECT_EQ(calls, (std::vector<std::string>{"newer", "older", "~newer", "older"}));
        EXPECT_EQ(newer.runs, 1);
        // older is already marked by its NOMORE; this call and the pass finalize it before its
        // Timer is destroyed.
        aeDeleteTimeEvent(el, olderId);
        pass();
    }
}

// Creates a 0 ms timer for the child from inside a timer run, then asks to be removed.
int spawningProc(aeEventLoop *el, long long, void *cd) {
    auto *child = static_cast<Timer *>(cd);
    record("spawner");
    aeCreateTimeEvent(el, 0, timerProc, child, timerFinalizer);
    return AE_TIMER_NOMORE;
}

TEST_F(AeTimers, TimerCreatedByAHandlerWaitsForTheNextPass) {
    Timer child{"child"};
    aeCreateTimeEvent(el, 0, spawningProc, &child, nullptr);
    // The child created during the pass does not run in it, so the pass counts only the spawner.
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(child.runs, 0);
    // Now the child runs and returns NOMORE, since its results are empty, while the spawner,
    // created without a finalizer, is reaped.
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(child.runs, 1);
    pass();
    EXPECT_EQ(child.finalized, 1);
}

// State for a timer that deletes itself and then runs a nested pass; finalizedDuringInner stays -1
// until the nested pass has returned.
struct Reentrant {
    long long id = -1;
    int depth = 0;
    int runs = 0;
    int finalized = 0;
    int finalizedDuringInner = -1;
};

// Only the outer call, at depth 0, deletes and recurses. The test checks runs stays 1, so the
// nested pass does not run the marked record.
int reentrantProc(aeEventLoop *el, long long id, void *cd) {
    auto *r = static_cast<Reentrant *>(cd);
    r->runs++;
    if (r->depth == 0) {
        r->depth++;
        EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_OK);
        /* The inner pass sees the record marked but still running. */
        aeProcessEvents(el, AE_PROC_TIME_EVENTS | AE_PROC_DONT_WAIT);
        // Zero here shows the nested pass did not finalize a record whose handler is still on the
        // stack.
        r->finalizedDuringInner = r->finalized;
        r->depth--;
    }
    return 0;
}

void reentrantFinalizer(aeEventLoop *, void *cd) { static_cast<Reentrant *>(cd)->finalized++; }

TEST_F(AeTimers, RunningTimerSurvivesReentrantPasses) {
    Reentrant r;
    r.id = aeCreateTimeEvent(el, 0, reentrantProc, &r, reentrantFinalizer);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.finalizedDuringInner, 0);
    EXPECT_EQ(r.finalized, 0);
    // Once the outer run has returned, the next pass finalizes it; the 0 it returned does not
    // re-arm a marked record.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(r.finalized, 1);
}

TEST(AeLoop, DeleteLoopFreesTimersWithoutFinalizers) {
    // Memory counted by zmalloc must come back to this value, covering both a live timer and a
    // marked one.
    size_t before = zmalloc_used_memory();
    aeEventLoop *el = aeCreateEventLoop(128);
    ASSERT_NE(el, nullptr);
    Timer a{"a"}, b{"b"};
    aeCreateTimeEvent(el, 100000, timerProc, &a, timerFinalizer);
    aeDeleteTimeEvent(el, aeCreateTimeEvent(el, 100000, timerProc, &b, timerFinalizer));
    aeDeleteEventLoop(el);
    EXPECT_EQ(zmalloc_used_memory(), before);
    // aeDeleteEventLoop frees the records without calling their finalizers.
    EXPECT_EQ(a.finalized + b.finalized, 0);
}

/* ------------------------------------------------------------------------ */
/* File events                                                                */
/* ------------------------------------------------------------------------ */

struct Pair {
    // Ends stay -1 when socketpair fails or a test closes one, so the destructor closes only open
    // ends.
    int fd[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~Pair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
    // Writes one byte from side 1 by default, making fd[0] readable; the byte is never read, so
    // readiness persists.
    void send(int side = 1) { EXPECT_EQ(write(fd[side], "x", 1), 1); }
};

void readProc(aeEventLoop *, int fd, void *, int mask) { record("r" + std::to_string(fd) + ":" + std::to_string(mask)); }
void writeProc(aeEventLoop *, int fd, void *, int mask) { record("w" + std::to_string(fd) + ":" + std::to_string(mask)); }
void bothProc(aeEventLoop *, int fd, void *, int mask) { record("b" + std::to_string(fd) + ":" + std::to_string(mask)); }

class AeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        el = aeCreateEventLoop(64);
        ASSERT_NE(el, nullptr);
        // The fixture watches p's fd[0], writable while its send buffer has room and readable
        // after p.send().
        fd = p.fd[0];
    }
    void TearDown() override { aeDeleteEventLoop(el); }
    // File events only, no sleep; the result is the number of descriptors the poll reported ready.
    int iterate(int extra = 0) { return aeProcessEvents(el, AE_PROC_FILE_EVENTS | AE_PROC_DONT_WAIT | extra); }
    // Joins kind, descriptor and mask the way the handlers do; for example fd 5 with mask 3 gives
    // r5:3.
    std::string tag(const char *kind, int mask) { return kind + std::to_string(fd) + ":" + std::to_string(mask); }

    aeEventLoop *el = nullptr;
    Pair p;
    int fd = -1;
};

TEST_F(AeFiles, ReadableIsLevelTriggered) {
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    // maxfd tracks the highest descriptor with any registered interest and drops to -1 when none
    // remain.
    EXPECT_EQ(el->maxfd, fd);
    EXPECT_EQ(iterate(), 0);
    EXPECT_TRUE(calls.empty());
    p.send();
    EXPECT_EQ(iterate(), 1);
    EXPECT_EQ(iterate(), 1);  // not consumed: reported again
    EXPECT_EQ(calls, (std::vector<std::string>{tag("r", AE_MASK_READABLE), tag("r", AE_MASK_READABLE)}));
    aeDeleteFileEvent(el, fd, AE_MASK_READABLE);
    EXPECT_EQ(el->maxfd, -1);
    calls.clear();
    EXPECT_EQ(iterate(), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(AeFiles, ReadAndWriteOrder) {
    constexpr int RW = AE_MASK_READABLE | AE_MASK_WRITABLE;
    struct Case {
        const char *name;
        bool same;
        bool barrier;
        std::vector<const char *> expect;
    } cases[] = {
        {"distinct", false, false, {"r", "w"}},
        {"distinct+barrier", false, true, {"w", "r"}},
        {"same", true, false, {"b"}},
        {"same+barrier", true, true, {"b"}},
    };
    p.send();  // readable; the empty socket is writable
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        int barrier = c.barrier ? AE_MASK_BARRIER : 0;
        if (c.same) {
            // A single handler for both directions is called once with the whole fired mask, with
            // or without the barrier.
            ASSERT_EQ(aeCreateFileEvent(el, fd, RW | barrier, bothProc, nullptr), AE_OK);
        } else {
            ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
            // The barrier is given on the write registration and reverses the order to write, then
            // read.
            ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_WRITABLE | barrier, writeProc, nullptr), AE_OK);
        }
        // aeGetFileEvents reports the barrier bit along with both directions.
        EXPECT_EQ(aeGetFileEvents(el, fd), RW | barrier);
        EXPECT_EQ(iterate(), 1);
        std::vector<std::string> want;
        // Even separate handlers receive RW, the full fired mask, not only their own bit.
        for (const char *k : c.expect) want.push_back(tag(k, RW));
        EXPECT_EQ(calls, want);
        // Removing RW also clears the barrier, so each case starts from an empty slot.
        aeDeleteFileEvent(el, fd, RW);
        EXPECT_EQ(aeGetFileEvents(el, fd), AE_MASK_NONE);
    }
}

TEST_F(AeFiles, DeletingWritableDropsTheBarrier) {
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_WRITABLE | AE_MASK_BARRIER, writeProc, nullptr), AE_OK);
    // Removing write interest takes the barrier with it.
    aeDeleteFileEvent(el, fd, AE_MASK_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_MASK_READABLE);
    /* The kernel registration follows: only the read handler runs. */
    p.send();
    EXPECT_EQ(iterate(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{tag("r", AE_MASK_READABLE)}));
}

struct Peer {
    int other;  // descriptor whose interest the handler removes
    // Interest bits the handler removes from other.
    int mask;
};

// Records a read call, then removes the peer's interest while dispatch of the same poll result is
// still going on.
void readDropsProc(aeEventLoop *el, int fd, void *cd, int mask) {
    auto *peer = static_cast<Peer *>(cd);
    readProc(el, fd, cd, mask);
    aeDeleteFileEvent(el, peer->other, peer->mask);
}

void writeDropsProc(aeEventLoop *el, int fd, void *cd, int mask) {
    auto *peer = static_cast<Peer *>(cd);
    writeProc(el, fd, cd, mask);
    aeDeleteFileEvent(el, peer->other, peer->mask);
}

TEST_F(AeFiles, HandlerRemovingTheOtherInterestOfItsDescriptor) {
    p.send();
    /* Read first, dropping write interest: no write call. */
    Peer dropWrite{fd, AE_MASK_WRITABLE};
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readDropsProc, &dropWrite), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_WRITABLE, writeProc, &dropWrite), AE_OK);
    EXPECT_EQ(iterate(), 1);
    // Mask 3 is what the poll fired; the write handler is skipped because its interest is gone by
    // its turn.
    EXPECT_EQ(calls, (std::vector<std::string>{tag("r", 3)}));
    aeDeleteFileEvent(el, fd, AE_MASK_READABLE);

    /* Barrier: write first, dropping read interest: no read call. */
    calls.clear();
    Peer dropRead{fd, AE_MASK_READABLE};
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, &dropRead), AE_OK);
    // With the barrier the write handler runs first and removes read interest before the read
    // handler's turn.
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_WRITABLE | AE_MASK_BARRIER, writeDropsProc, &dropRead), AE_OK);
    EXPECT_EQ(iterate(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{tag("w", 3)}));
    // Only read interest is gone; write interest and the barrier stay.
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_MASK_WRITABLE | AE_MASK_BARRIER);
}

TEST_F(AeFiles, HandlerRemovingAnotherReadyDescriptor) {
    // A second pair supplies another ready descriptor.
    Pair q;
    int other = q.fd[0];
    p.send();
    q.send();
    // Each handler drops the other descriptor's read interest.
    Peer first{other, AE_MASK_READABLE}, second{fd, AE_MASK_READABLE};
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readDropsProc, &first), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, other, AE_MASK_READABLE, readDropsProc, &second), AE_OK);
    /* Both are ready in the same poll; whichever runs first silences the
     * other before its turn. */
    EXPECT_EQ(iterate(), 2);
    // iterate reported 2 ready, yet only the first handler ran.
    EXPECT_EQ(calls.size(), 1u);
    // Exactly one of the two keeps its read interest.
    EXPECT_EQ(aeGetFileEvents(el, fd) | aeGetFileEvents(el, other), AE_MASK_READABLE);
}

struct Shrink {
    int fds[2];
    // Set size the handler shrinks to after removing both descriptors.
    int newSize;
};

void shrinkProc(aeEventLoop *el, int fd, void *cd, int mask) {
    auto *s = static_cast<Shrink *>(cd);
    readProc(el, fd, cd, mask);
    // All interests go before shrinking, since aeResizeSetSize refuses a size that would leave a
    // registered descriptor outside the set, as ResizeLimits shows.
    for (int f : s->fds) aeDeleteFileEvent(el, f, AE_MASK_READABLE | AE_MASK_WRITABLE);
    EXPECT_EQ(aeResizeSetSize(el, s->newSize), AE_OK);
}

TEST_F(AeFiles, HandlerShrinkingTheSet) {
    Pair q;
    // newSize 0 empties the set entirely.
    Shrink s{{fd, q.fd[0]}, 0};
    p.send();
    q.send();
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE | AE_MASK_WRITABLE, shrinkProc, &s), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, q.fd[0], AE_MASK_READABLE | AE_MASK_WRITABLE, shrinkProc, &s), AE_OK);
    /* Slots and ready list vanish under the dispatcher (the sanitizers
     * catch any access past them). */
    iterate();
    // The first handler empties and shrinks the set, so the second ready descriptor is never
    // dispatched.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(aeGetSetSize(el), 0);
    EXPECT_EQ(el->maxfd, -1);
    // Growing back yields only empty slots.
    EXPECT_EQ(aeResizeSetSize(el, 64), AE_OK);
    for (int f = 0; f < 64; f++) EXPECT_EQ(aeGetFileEvents(el, f), AE_MASK_NONE);
}

TEST_F(AeFiles, RegistrationFailures) {
    errno = 0;
    // Descriptors must be below the set size; one equal to it fails with ERANGE.
    EXPECT_EQ(aeCreateFileEvent(el, aeGetSetSize(el), AE_MASK_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(aeCreateFileEvent(el, -1, AE_MASK_READABLE, readProc, nullptr), AE_ERR);
    /* A descriptor the kernel refuses leaves the slot untouched. */
    int closed = dup(fd);
    // dup then close leaves a number that was valid a moment ago and is now closed.
    close(closed);
    EXPECT_EQ(aeCreateFileEvent(el, closed, AE_MASK_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(aeGetFileEvents(el, closed), AE_MASK_NONE);
    EXPECT_EQ(el->maxfd, -1);
    /* Harmless no-ops. */
    aeDeleteFileEvent(el, closed, AE_MASK_READABLE);
    aeDeleteFileEvent(el, 1000, AE_MASK_READABLE);
    aeDeleteFileEvent(el, -1, AE_MASK_READABLE);
    // Out-of-range queries report no interest.
    EXPECT_EQ(aeGetFileEvents(el, 1000), 0);
}

TEST_F(AeFiles, MaxfdFollowsTheHighestRegisteredDescriptor) {
    Pair q;
    // lo and hi are the smaller and larger of the two descriptors, whichever pair they came from.
    int lo = std::min(fd, q.fd[0]), hi = std::max(fd, q.fd[0]);
    ASSERT_EQ(aeCreateFileEvent(el, hi, AE_MASK_WRITABLE, writeProc, nullptr), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, lo, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    EXPECT_EQ(el->maxfd, hi);
    aeDeleteFileEvent(el, lo, AE_MASK_READABLE);
    EXPECT_EQ(el->maxfd, hi);
    ASSERT_EQ(aeCreateFileEvent(el, lo, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    aeDeleteFileEvent(el, hi, AE_MASK_READABLE);  // not registered for reading
    EXPECT_EQ(el->maxfd, hi);
    // hi loses its last interest, so maxfd falls to the next registered descriptor.
    aeDeleteFileEvent(el, hi, AE_MASK_WRITABLE);
    EXPECT_EQ(el->maxfd, lo);
    aeDeleteFileEvent(el, lo, AE_MASK_READABLE);
    EXPECT_EQ(el->maxfd, -1);
}

TEST_F(AeFiles, ResizeLimits) {
    EXPECT_EQ(aeResizeSetSize(el, 64), AE_OK);  // same size
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    // Shrinking to fd would put the registered fd outside the set, so the call is refused and the
    // size is unchanged.
    EXPECT_EQ(aeResizeSetSize(el, fd), AE_ERR);
    EXPECT_EQ(aeGetSetSize(el), 64);
    // fd + 1 is the smallest size that keeps fd.
    ASSERT_EQ(aeResizeSetSize(el, fd + 1), AE_OK);
    EXPECT_EQ(aeGetSetSize(el), fd + 1);
    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(el, fd + 1, AE_MASK_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    /* Grow again: the registered slot is kept, the new ones start empty. */
    ASSERT_EQ(aeResizeSetSize(el, 4096), AE_OK);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_MASK_READABLE);
    for (int f = fd + 1; f < 4096; f++) ASSERT_EQ(aeGetFileEvents(el, f), AE_MASK_NONE);
    p.send();
    // The kept slot still reaches the kernel after two resizes.
    EXPECT_EQ(iterate(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{tag("r", AE_MASK_READABLE)}));
}

TEST_F(AeFiles, WaitsForADescriptorWithoutTimers) {
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    // Writes after 20 ms so that the loop is already blocked.
    std::thread writer([this] {
        usleep(20 * 1000);
        p.send();
    });
    /* No timers and no DONT_WAIT: blocks until the peer writes. */
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS), 1);
    writer.join();
    EXPECT_EQ(calls, (std::vector<std::string>{tag("r", AE_MASK_READABLE)}));
}

/* Random registrations against a model of the masks; every few steps one
 * iteration checks that the kernel registration matches the model too. */
TEST(AeLoop, RandomRegistrationsMatchAModel) {
    // OwnedLoop deletes the loop even when an ASSERT returns early.
    OwnedLoop loop(256);
    aeEventLoop *el = loop.el;
    ASSERT_NE(el, nullptr);
    std::vector<Pair> pairs(8);
    std::vector<int> fds;
    for (Pair &p : pairs) {
        // A byte in each direction makes both ends readable, and both stay writable, so every
        // registered end fires with exactly its read and write bits.
        p.send(0);
        p.send(1);
        fds.push_back(p.fd[0]);
        fds.push_back(p.fd[1]);
    }
    std::map<int, int> model;
    std::mt19937 rng(1234);
    for (int step = 0; step < 2000; step++) {
        int f = fds[rng() % fds.size()];
        // rng() % 8 draws masks from 0 to 7, zero included, for both create and delete.
        int mask = rng() % 8;
        if (rng() % 2) {
            ASSERT_EQ(aeCreateFileEvent(el, f, mask, bothProc, nullptr), AE_OK);
            model[f] |= mask;
        } else {
            aeDeleteFileEvent(el, f, mask);
            // Deleting writable also clears the barrier, so the model does the same.
            if (mask & AE_MASK_WRITABLE) mask |= AE_MASK_BARRIER;
            model[f] &= ~mask;
        }
        int maxfd = -1;
        // maxfd counts a descriptor with any nonzero mask left.
        for (auto [k, m] : model)
            if (m) maxfd = std::max(maxfd, k);
        ASSERT_EQ(el->maxfd, maxfd) << "step " << step;
        ASSERT_EQ(aeGetFileEvents(el, f), model[f]) << "step " << step;
        // Polls only on every tenth step, starting with step 0.
        if (step % 10) continue;
        calls.clear();
        int ready = 0;
        std::vector<std::string> want;
        // Descriptors with read or write interest must fire once through bothProc with those bits;
        // one with neither bit does not fire.
        for (auto [k, m] : model) {
            int rw = m & (AE_MASK_READABLE | AE_MASK_WRITABLE);
            if (rw) {
                ready++;
                want.push_back("b" + std::to_string(k) + ":" + std::to_string(rw));
            }
        }
        ASSERT_EQ(aeProcessEvents(el, AE_PROC_FILE_EVENTS | AE_PROC_DONT_WAIT), ready) << "step " << step;
        // Poll order is not fixed, so both lists are sorted before comparing.
        std::sort(calls.begin(), calls.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(calls, want) << "step " << step;
    }
}

TEST(AeLoop, WaitOnOneDescriptor) {
    Pair p;
    // Timeout 0 checks once: the empty socket is writable at once but not readable.
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_WRITABLE, 0), AE_MASK_WRITABLE);
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_READABLE, 0), 0);
    // A 5 ms wait with nothing to read still returns 0.
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_READABLE, 5), 0);
    p.send();
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_READABLE, 0), AE_MASK_READABLE);
    // -1 waits without limit, but both conditions already hold.
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_READABLE | AE_MASK_WRITABLE, -1), AE_MASK_READABLE | AE_MASK_WRITABLE);
    /* A hang-up counts as writable even when only reading was asked for. */
    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(aeWait(p.fd[0], AE_MASK_READABLE, 0), AE_MASK_READABLE | AE_MASK_WRITABLE);
    int closed = dup(p.fd[0]);
    close(closed);
    // A closed descriptor makes aeWait return -1.
    EXPECT_EQ(aeWait(closed, AE_MASK_READABLE, 0), -1);
}

/* ------------------------------------------------------------------------ */
/* Hooks, flags and the main loop                                             */
/* ------------------------------------------------------------------------ */

void beforeHook(aeEventLoop *) { record("before"); }
void afterHook(aeEventLoop *) { record("after"); }

TEST_F(AeFiles, HooksFollowTheFlags) {
    aeSetBeforeSleepProc(el, beforeHook);
    aeSetAfterSleepProc(el, afterHook);
    struct Case {
        int flags;
        std::vector<std::string> expect;
    } cases[] = {
        {0, {}},
        {AE_PROC_CALL_BEFORE_SLEEP, {"before"}},
        {AE_PROC_CALL_AFTER_SLEEP, {"after"}},
        {AE_PROC_CALL_BEFORE_SLEEP | AE_PROC_CALL_AFTER_SLEEP, {"before", "after"}},
    };
    /* Without descriptors there is no poll, hence no hooks. */
    for (const Case &c : cases) {
        calls.clear();
        EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS | AE_PROC_DONT_WAIT | c.flags), 0);
        EXPECT_TRUE(calls.empty());
    }
    p.send();
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        calls.clear();
        // With a ready descriptor the hooks follow their flags, even though DONT_WAIT stops any
        // sleep.
        EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS | AE_PROC_DONT_WAIT | c.flags), 1);
        std::vector<std::string> want = c.expect;
        want.push_back(tag("r", AE_MASK_READABLE));  // handlers run after both hooks
        EXPECT_EQ(calls, want);
    }
    /* Neither file nor time events: nothing at all. */
    calls.clear();
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_CALL_BEFORE_SLEEP | AE_PROC_CALL_AFTER_SLEEP), 0);
    EXPECT_TRUE(calls.empty());
}

// Before-sleep hook that sets the loop-wide DONT_WAIT flag for the wait right after it.
void setDontWaitHook(aeEventLoop *el) {
    record("before");
    aeSetDontWait(el, 1);
}

TEST_F(AeFiles, DontWaitLoopFlag) {
    /* An idle descriptor and a far timer: a waiting iteration would sleep
     * for ten seconds and then run the timer. */
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_MASK_READABLE, readProc, nullptr), AE_OK);
    Timer far{"far"};
    // 10000 ms away, so it never becomes due during the test.
    aeCreateTimeEvent(el, 10000, timerProc, &far, nullptr);
    aeSetDontWait(el, 1);
    // After aeSetDontWait, even a call without AE_PROC_DONT_WAIT returns at once with nothing run.
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS), 0);
    aeSetDontWait(el, 0);
    // The loop keeps the setting in el->flags under the same bit as the per-call flag.
    EXPECT_EQ(el->flags & AE_PROC_DONT_WAIT, 0);
    /* Set by the before-sleep hook, it applies to the wait that follows. */
    aeSetBeforeSleepProc(el, setDontWaitHook);
    EXPECT_EQ(aeProcessEvents(el, AE_PROC_ALL_EVENTS | AE_PROC_CALL_BEFORE_SLEEP), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"before"}));
    EXPECT_EQ(far.runs, 0);
}

// Returns 0 to run again on every iteration, and stops the loop on its third run.
int stopAfterThree(aeEventLoop *el, long long, void *cd) {
    int *n = static_cast<int *>(cd);
    if (++*n == 3) aeStop(el);
    return 0;
}

TEST(AeLoop, MainRunsUntilStopped) {
    OwnedLoop loop(16);
    aeEventLoop *el = loop.el;
    ASSERT_NE(el, nullptr);
    calls.clear();
    aeSetBeforeSleepProc(el, beforeHook);
    aeSetAfterSleepProc(el, afterHook);
    int n = 0;
    aeCreateTimeEvent(el, 0, stopAfterThree, &n, nullptr);
    // Blocks until aeStop; each of the three iterations adds before, then after, to calls.
    aeMain(el);
    EXPECT_EQ(n, 3);
    std::vector<std::string> want;
    for (int i = 0; i < 3; i++) {
        want.push_back("before");
        want.push_back("after");
    }
    EXPECT_EQ(calls, want);
    /* aeMain clears the stop flag on entry. */
    calls.clear();
    n = 0;
    // The timer from the first run is still armed, so n counts to 3 again.
    aeMain(el);
    EXPECT_EQ(n, 3);
}

TEST(AeLoop, ClockAndBackend) {
    // Set size 1 is enough to create the backend.
    aeEventLoop *el = aeCreateEventLoop(1);
    ASSERT_NE(el, nullptr);
    EXPECT_STREQ(aeGetApiName(), "epoll");
    /* The clock itself is tested in test_monotonic.cpp. */
    const char *clock = monotonicInit();
    EXPECT_STREQ(monotonicInfoString(), clock);
    // The type follows the clock's name: only the POSIX clock_gettime name maps to
    // MONOTONIC_CLOCK_POSIX.
    EXPECT_EQ(monotonicGetType(), strcmp(clock, "POSIX clock_gettime") ? MONOTONIC_CLOCK_HW : MONOTONIC_CLOCK_POSIX);
    monotime a = getMonotonicUs(), b = getMonotonicUs();
    EXPECT_LE(a, b);
    /* The backend descriptor must not leak into exec'd children. */
    int backends = 0;
    // Scans the first 1024 descriptors through /proc for epoll instances; exactly one, this
    // loop's, may exist, and it must be close-on-exec.
    for (int f = 0; f < 1024; f++) {
        char path[64], target[64] = {0};
        snprintf(path, sizeof(path), "/proc/self/fd/%d", f);
        // readlink does not terminate its output, so target starts zeroed and one byte is kept
        // free.
        if (readlink(path, target, sizeof(target) - 1) <= 0 || strcmp(target, "anon_inode:[eventpoll]")) continue;
        backends++;
        EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(backends, 1);
    aeDeleteEventLoop(el);
    // A negative set size is refused with null.
    EXPECT_EQ(aeCreateEventLoop(-1), nullptr);
}

}  // namespace
