/* Background job threads: one FIFO queue and one thread per kind of job.
 *
 * The main thread appends a job under the kind's mutex and signals the
 * thread. The thread leaves the job at the head of the queue while it runs
 * it, and removes it (and counts it done) only afterwards, so that the
 * pending count covers running jobs too: eviction and tests rely on a count
 * of 0 meaning "all done". */
#include "memory/bio.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/adlist.h"
#include "base/zmalloc.h"
#include "core/server.h"

namespace {

struct bioJob {
    time_t time;              /* when it was submitted */
    int fd;                   /* close and fsync jobs */
    lazy_free_fn *free_fn;    /* lazy-free jobs */
    void *free_args[];        /* lazy-free jobs: the function's arguments */
};

struct bioKind {
    pthread_t thread;
    bool started;
    pthread_mutex_t mutex;
    pthread_cond_t newjob_cond; /* signalled by every submission */
    pthread_cond_t step_cond;   /* broadcast after every finished job */
    list *jobs;
    unsigned long long pending;
};

bioKind bio[BIO_NUM_OPS];
bool bio_initialized = false;

const char *const bio_thread_names[BIO_NUM_OPS] = {"bio_close_file", "bio_aof_fsync", "bio_lazy_free"};

/* Deep freeing recurses through nested values; the threads get at least the
 * stack the main thread is used to. */
constexpr size_t BIO_THREAD_STACK_SIZE = 4 * 1024 * 1024;

void bioSubmitJob(int type, bioJob *job) {
    job->time = time(nullptr);
    bioKind &k = bio[type];
    pthread_mutex_lock(&k.mutex);
    listAddNodeTail(k.jobs, job);
    k.pending++;
    pthread_cond_signal(&k.newjob_cond);
    pthread_mutex_unlock(&k.mutex);
}

void bioDoFsync(int fd) {
    if (fsync(fd) == 0 || errno == EBADF || errno == EINVAL) {
        /* EBADF / EINVAL: the file was closed or cannot be synced, which
         * is no data loss of ours. */
        server.aof_bio_fsync_status.store(C_OK);
        return;
    }
    int err = errno;
    int previous = server.aof_bio_fsync_status.exchange(C_ERR);
    server.aof_bio_fsync_errno.store(err);
    /* Once per change from ok to error, not on every failed attempt. */
    if (previous == C_OK) serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(err));
}

void *bioProcessBackgroundJobs(void *arg) {
    unsigned long type = (unsigned long)arg;
    if (type >= BIO_NUM_OPS) {
        serverLog(LL_WARNING, "Warning: bio thread started with wrong type %lu", type);
        return nullptr;
    }
    bioKind &k = bio[type];

    pthread_setname_np(pthread_self(), bio_thread_names[type]);
    /* bio_cpulist is accepted but not applied: the threads float. */

    /* bioKillThreads() must be able to stop the thread wherever it is. */
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    pthread_mutex_lock(&k.mutex);
    /* The interval timer's signal is for the main thread only. */
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGALRM);
    int err = pthread_sigmask(SIG_BLOCK, &sigset, nullptr);
    if (err) serverLog(LL_WARNING, "Warning: can't mask SIGALRM in the background job thread: %s", strerror(err));

    while (true) {
        while (listLength(k.jobs) == 0) pthread_cond_wait(&k.newjob_cond, &k.mutex);
        listNode *ln = listFirst(k.jobs);
        bioJob *job = (bioJob *)listNodeValue(ln);
        pthread_mutex_unlock(&k.mutex);

        switch (type) {
        case BIO_KIND_CLOSE_FILE: close(job->fd); break;
        case BIO_KIND_AOF_FSYNC: bioDoFsync(job->fd); break;
        case BIO_KIND_LAZY_FREE: job->free_fn(job->free_args); break;
        }
        zfree(job);

        pthread_mutex_lock(&k.mutex);
        listDelNode(k.jobs, ln);
        k.pending--;
        pthread_cond_broadcast(&k.step_cond);
    }
    return nullptr;
}

} // namespace

void bioInit(void) {
    if (bio_initialized) return;
    bio_initialized = true;

    for (bioKind &k : bio) {
        pthread_mutex_init(&k.mutex, nullptr);
        pthread_cond_init(&k.newjob_cond, nullptr);
        pthread_cond_init(&k.step_cond, nullptr);
        k.jobs = listCreate();
        k.pending = 0;
        k.started = false;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stacksize = 0;
    pthread_attr_getstacksize(&attr, &stacksize);
    if (!stacksize) stacksize = 1;
    while (stacksize < BIO_THREAD_STACK_SIZE) stacksize *= 2;
    pthread_attr_setstacksize(&attr, stacksize);

    for (unsigned long j = 0; j < BIO_NUM_OPS; j++) {
        if (pthread_create(&bio[j].thread, &attr, bioProcessBackgroundJobs, (void *)j) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize Background Jobs.");
            exit(1);
        }
        bio[j].started = true;
    }
    pthread_attr_destroy(&attr);
}

void bioCreateCloseJob(int fd) {
    bioJob *job = (bioJob *)zmalloc(sizeof(bioJob));
    job->fd = fd;
    job->free_fn = nullptr;
    bioSubmitJob(BIO_KIND_CLOSE_FILE, job);
}

void bioCreateFsyncJob(int fd) {
    bioJob *job = (bioJob *)zmalloc(sizeof(bioJob));
    job->fd = fd;
    job->free_fn = nullptr;
    bioSubmitJob(BIO_KIND_AOF_FSYNC, job);
}

void bioCreateLazyFreeJob(lazy_free_fn free_fn, int arg_count, ...) {
    serverAssert(arg_count >= 0);
    bioJob *job = (bioJob *)zmalloc(sizeof(bioJob) + sizeof(void *) * (size_t)arg_count);
    job->fd = -1;
    job->free_fn = free_fn;
    va_list ap;
    va_start(ap, arg_count);
    for (int i = 0; i < arg_count; i++) job->free_args[i] = va_arg(ap, void *);
    va_end(ap);
    bioSubmitJob(BIO_KIND_LAZY_FREE, job);
}

unsigned long long bioPendingJobsOfType(int type) {
    serverAssert(type >= 0 && type < BIO_NUM_OPS);
    if (!bio_initialized) return 0;
    bioKind &k = bio[type];
    pthread_mutex_lock(&k.mutex);
    unsigned long long val = k.pending;
    pthread_mutex_unlock(&k.mutex);
    return val;
}

unsigned long long bioWaitStepOfType(int type) {
    serverAssert(type >= 0 && type < BIO_NUM_OPS);
    if (!bio_initialized) return 0;
    bioKind &k = bio[type];
    pthread_mutex_lock(&k.mutex);
    unsigned long long val = k.pending;
    if (val != 0) {
        pthread_cond_wait(&k.step_cond, &k.mutex);
        val = k.pending;
    }
    pthread_mutex_unlock(&k.mutex);
    return val;
}

void bioKillThreads(void) {
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        bioKind &k = bio[j];
        if (!k.started || pthread_equal(k.thread, pthread_self())) continue;
        if (pthread_cancel(k.thread) == 0) {
            int err = pthread_join(k.thread, nullptr);
            if (err != 0)
                serverLog(LL_WARNING, "Bio thread for job type #%d can not be joined: %s", j, strerror(err));
            else
                serverLog(LL_WARNING, "Bio thread for job type #%d terminated", j);
        }
        k.started = false;
    }
}
