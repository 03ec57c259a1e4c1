/* Background jobs and lazy freeing. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/dict.h"
#include "base/quicklist.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/bio.h"
#include "memory/lazyfree.h"

namespace {

/* Waits for a condition another thread makes true; a fault that keeps it
 * false fails the test after a generous deadline instead of hanging it. */
template <class Pred>
void spinUntil(Pred done, const char *what) {
    for (int waited_ms = 0; !done(); waited_ms++) {
        if (waited_ms > 30000) {
            fprintf(stderr, "never happened: %s\n", what);
            abort();
        }
        usleep(1000);
    }
}

/* Holds the free thread inside a job until released, so that a test can look
 * at the queue while it is known to be busy. */
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<bool> left{false};
    static void job(void *args[]) {
        Gate *g = (Gate *)args[0];
        g->entered = true;
        spinUntil([g] { return g->open.load(); }, "the gate opened");
        g->left = true;
    }
    void block() {
        bioCreateLazyFreeJob(job, 1, this);
        spinUntil([this] { return entered.load(); }, "the job entered the gate");
    }
    /* Returns once the job no longer looks at the gate: it lives on the
     * test's stack. */
    void release() {
        open = true;
        spinUntil([this] { return !entered || left; }, "the job left the gate");
    }
    ~Gate() { release(); }
};

void drain(int type) {
    spinUntil([type] { return bioWaitStepOfType(type) == 0; }, "the queue drained");
}

class Bio : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            initDatabases();
            bioInit();
            /* Give the tables their first bucket arrays now, so that tests
             * can compare memory before and after. */
            for (int j = 0; j < 2; j++) {
                robj *k = createStringObject("warm", 4);
                dbAdd(&server.db[j], k, createStringObject("v", 1));
                setExpire(nullptr, &server.db[j], k, mstime() + 100000);
                dbSyncDelete(&server.db[j], k);
                decrRefCount(k);
            }
            done = true;
        }
    }
    void SetUp() override {
        server.maxmemory = 0;
        before = zmalloc_used_memory();
    }
    /* Every test gives back all it allocated, the free thread included. */
    void TearDown() override {
        for (int t = 0; t < BIO_NUM_OPS; t++) drain(t);
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
    size_t before = 0;
};

std::vector<int> *order_log;
void logOrder(void *args[]) { order_log->push_back((int)(long)args[0]); }

TEST_F(Bio, JobsOfOneKindRunInSubmissionOrder) {
    std::vector<int> seen;
    seen.reserve(2000);
    order_log = &seen;
    for (long i = 0; i < 2000; i++) bioCreateLazyFreeJob(logOrder, 1, (void *)i);
    drain(BIO_KIND_LAZY_FREE);
    EXPECT_EQ(bioPendingJobsOfType(BIO_KIND_LAZY_FREE), 0u);
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; i++) ASSERT_EQ(seen[i], i);
}

std::string joined;
void joinArgs(void *args[]) {
    for (int i = 0; i < 3; i++) joined += (const char *)args[i];
}

TEST_F(Bio, LazyFreeJobGetsItsArgumentsInOrder) {
    joined.clear();
    bioCreateLazyFreeJob(joinArgs, 3, (void *)"a", (void *)"b", (void *)"c");
    drain(BIO_KIND_LAZY_FREE);
    EXPECT_EQ(joined, "abc");
    joined = std::string();
}

TEST_F(Bio, RunningJobStaysPendingAndWaitStepsOneJob) {
    Gate gate;
    gate.block();
    bioCreateLazyFreeJob(logOrder, 1, (void *)0L);
    std::vector<int> seen;
    order_log = &seen;
    EXPECT_EQ(bioPendingJobsOfType(BIO_KIND_LAZY_FREE), 2u);
    gate.release();
    /* The gate finishes first; the job after it may or may not have. */
    EXPECT_LE(bioWaitStepOfType(BIO_KIND_LAZY_FREE), 1u);
    drain(BIO_KIND_LAZY_FREE);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(bioWaitStepOfType(BIO_KIND_LAZY_FREE), 0u); /* nothing pending: no wait */
}

TEST_F(Bio, KindsRunInParallel) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Gate gate;
    gate.block();
    /* The close thread is not held up by the busy free thread. */
    bioCreateCloseJob(fds[1]);
    drain(BIO_KIND_CLOSE_FILE);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0); /* EOF: the write end is closed */
    EXPECT_EQ(bioPendingJobsOfType(BIO_KIND_LAZY_FREE), 1u);
    gate.release();
    close(fds[0]);
}

TEST_F(Bio, FsyncStatus) {
    char path[] = "/tmp/zolva-bio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "x", 1), 1);

    server.aof_bio_fsync_status = C_ERR;
    bioCreateFsyncJob(fd);
    drain(BIO_KIND_AOF_FSYNC);
    EXPECT_EQ(server.aof_bio_fsync_status.load(), C_OK);

    /* A descriptor closed meanwhile is not a failed sync. */
    close(fd);
    server.aof_bio_fsync_status = C_ERR;
    bioCreateFsyncJob(fd);
    drain(BIO_KIND_AOF_FSYNC);
    EXPECT_EQ(server.aof_bio_fsync_status.load(), C_OK);
}

/* --- Lazy freeing ------------------------------------------------------------ */

robj *listWithNodes(int nodes) {
    robj *o = createQuicklistObject();
    quicklist *ql = (quicklist *)o->ptr;
    quicklistSetFill(ql, 1); /* one element per node */
    for (int i = 0; i < nodes; i++) quicklistPushTail(ql, "element", 7);
    return o;
}

dictType testSdsSetType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr};

robj *tableValue(int type, int n) {
    dict *d = dictCreate(&testSdsSetType, nullptr);
    for (int i = 0; i < n; i++) dictAdd(d, sdsfromlonglong(i), nullptr);
    robj *o = createObject(type, d);
    o->encoding = OBJ_ENCODING_HT;
    return o;
}

robj *key(const char *name) { return createStringObject(name, strlen(name)); }

TEST_F(Bio, FreeEffortByTypeAndEncoding) {
    struct {
        robj *val;
        uint64_t effort;
    } cases[] = {
        {createStringObject("value", 5), 1},
        {createStringObject(std::string(1000, 'x').c_str(), 1000), 1},
        {listWithNodes(64), 64},
        {listWithNodes(65), 65},
        {tableValue(OBJ_SET, 100), 100},
        {tableValue(OBJ_HASH, 3), 3},
        {createHashObject(), 1},
        {createZsetZiplistObject(), 1},
    };
    robj *k = key("k");
    for (auto &c : cases) {
        EXPECT_EQ(lazyfreeGetFreeEffort(k, c.val), c.effort);
        decrRefCount(c.val);
    }
    decrRefCount(k);
}

struct AsyncDeleteCase {
    robj *val;
    int extra_refs;
    bool background;
};

TEST_F(Bio, AsyncDeleteGoesToTheThreadOnlyWhenWorthIt) {
    zolvaDb *db = &server.db[0];
    AsyncDeleteCase cases[] = {
        {listWithNodes(64), 0, false},
        {listWithNodes(65), 0, true},
        {listWithNodes(500), 1, false}, /* held elsewhere: only dropped by one */
        {createStringObject("v", 1), 0, false},
    };
    for (auto &c : cases) {
        robj *k = key("doomed");
        dbAdd(db, k, c.val);
        setExpire(nullptr, db, k, mstime() + 100000);
        if (c.extra_refs) incrRefCount(c.val);
        size_t freed_before = lazyfreeGetFreedObjectsCount();

        Gate gate;
        gate.block();
        EXPECT_EQ(dbAsyncDelete(db, k), 1);
        /* Gone for every later command, expiry included, at once. */
        EXPECT_EQ(dictFind(db->dict, k->ptr), nullptr);
        EXPECT_EQ(dictSize(db->expires), 0u);
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), c.background ? 1u : 0u);
        gate.release();
        drain(BIO_KIND_LAZY_FREE);
        EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 0u);
        EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, c.background ? 1u : 0u);

        if (c.extra_refs) {
            EXPECT_EQ(c.val->refcount, 1);
            decrRefCount(c.val);
        }
        EXPECT_EQ(dbAsyncDelete(db, k), 0);
        decrRefCount(k);
    }
}

TEST_F(Bio, FreeObjAsyncAndEmptyDbAsync) {
    zolvaDb *db = &server.db[1];
    for (int i = 0; i < 100; i++) {
        robj *k = key(("k" + std::to_string(i)).c_str());
        dbAdd(db, k, createStringObject("v", 1));
        if (i % 2) setExpire(nullptr, db, k, mstime() + 100000);
        decrRefCount(k);
    }
    size_t freed_before = lazyfreeGetFreedObjectsCount();

    Gate gate;
    gate.block();
    freeObjAsync(nullptr, listWithNodes(100));
    emptyDbAsync(db);
    /* The whole keyspace counts at once, and is gone at once. */
    EXPECT_EQ(lazyfreeGetPendingObjectsCount(), 101u);
    EXPECT_EQ(dictSize(db->dict), 0u);
    EXPECT_EQ(dictSize(db->expires), 0u);
    gate.release();
    drain(BIO_KIND_LAZY_FREE);
    EXPECT_EQ(lazyfreeGetFreedObjectsCount() - freed_before, 101u);

    /* The new tables are ordinary ones. */
    robj *k = key("again");
    dbAdd(db, k, createStringObject("v", 1));
    setExpire(nullptr, db, k, mstime() + 100000);
    EXPECT_EQ(dbSyncDelete(db, k), 1);
    decrRefCount(k);
}

} // namespace
