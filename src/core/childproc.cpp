/* Forked children and their info pipe: bookkeeping in the parent (fork,
 * reap, dispatch of results, statistics) and the few duties of the child
 * (signal handler, closing what it must not keep, reporting). */
#include "core/childproc.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/hooks.h"
#include "diag/latency.h"
#include "diag/metrics.h"
#include "net/listen.h"
#include "net/monotonic.h"
#include "persist/aof.h"
#include "persist/snapshot.h"
#include "scripting/debugger.h"

namespace {

/* One message of the info pipe: fixed size, native byte order, written by
 * the child with a single write() so that it never interleaves. */
struct childInfoData {
    uint64_t keys;
    uint64_t cow;
    uint64_t cow_updated; /* monotonic us */
    double progress;      /* -1: not reported */
    uint32_t information_type;
    uint32_t padding;
};
static_assert(sizeof(childInfoData) == 40, "the child info message is 40 bytes");

/* A message read in pieces waits here for the rest (parent only). */
childInfoData pending_info;
size_t pending_info_nread = 0;

/* A child stopped by us ends with this status (see sigKillChildHandler). */
constexpr int CHILD_STOPPED_BY_US = 255;

}  // namespace


int isMutuallyExclusiveChildType(int type) {
    return type == CHILD_TYPE_ZDB || type == CHILD_TYPE_AOF || type == CHILD_TYPE_MODULE;
}

const char *strChildType(int type) {
    switch (type) {
    case CHILD_TYPE_ZDB: return "ZDB";
    case CHILD_TYPE_AOF: return "AOF";
    case CHILD_TYPE_LDB: return "LDB";
    case CHILD_TYPE_MODULE: return "MODULE";
    default: return "Unknown";
    }
}

void openChildInfoPipe(void) {
    if (pipe(server.child_info_pipe) == -1) {
        /* The child runs without reporting: progress and copy-on-write
         * figures are merely missing. */
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
    } else {
        int flags = fcntl(server.child_info_pipe[0], F_GETFL);
        if (flags == -1 || fcntl(server.child_info_pipe[0], F_SETFL, flags | O_NONBLOCK) == -1) closeChildInfoPipe();
    }
    pending_info_nread = 0;
}

void closeChildInfoPipe(void) {
    if (server.child_info_pipe[0] != -1 || server.child_info_pipe[1] != -1) {
        if (server.child_info_pipe[0] != -1) close(server.child_info_pipe[0]);
        if (server.child_info_pipe[1] != -1) close(server.child_info_pipe[1]);
    }
    server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
    pending_info_nread = 0;
}

void sendChildInfoGeneric(childInfoType info_type, size_t keys, double progress, const char *pname) {
    if (server.child_info_pipe[1] == -1) return;

    /* Reading smaps walks every mapping of the process: sample again only
     * after a hundred times what the last sample cost, so that sampling
     * stays below 1% of the child's time. Final reports always sample. */
    static monotime cow_updated = 0;
    static uint64_t cow_update_cost = 0;
    static size_t cow = 0;

    monotime now = getMonotonicUs();
    if (info_type != CHILD_INFO_TYPE_CURRENT_INFO || !cow_updated || now - cow_updated > cow_update_cost * 100) {
        cow = zmalloc_get_private_dirty(-1);
        cow_updated = getMonotonicUs();
        cow_update_cost = cow_updated - now;
        if (cow) {
            serverLog(info_type == CHILD_INFO_TYPE_CURRENT_INFO ? LL_VERBOSE : LL_NOTICE,
                      "%s: %zu MB of memory used by copy-on-write", pname, cow / (1024 * 1024));
        }
    }

    childInfoData data;
    memset(&data, 0, sizeof(data));
    data.information_type = info_type;
    data.keys = keys;
    data.cow = cow;
    data.cow_updated = cow_updated;
    data.progress = progress;

    ssize_t wlen = sizeof(data);
    if (write(server.child_info_pipe[1], &data, wlen) != wlen) {
        serverLog(LL_WARNING, "Child failed reporting info to parent, exiting. %s", strerror(errno));
        exitFromChild(1);
    }
}

void sendChildInfo(childInfoType info_type, size_t keys, const char *pname) {
    sendChildInfoGeneric(info_type, keys, -1, pname);
}

void sendChildCowInfo(childInfoType info_type, const char *pname) { sendChildInfoGeneric(info_type, 0, -1, pname); }

void updateChildInfo(childInfoType information_type, size_t cow, monotime cow_updated, size_t keys,
                     double progress) {
    switch (information_type) {
    case CHILD_INFO_TYPE_CURRENT_INFO:
        server.stat_current_cow_bytes = cow;
        server.stat_current_cow_updated = cow_updated;
        server.stat_current_save_keys_processed = keys;
        if (progress != -1) server.stat_module_progress = progress;
        break;
    case CHILD_INFO_TYPE_AOF_COW_SIZE: server.stat_aof_cow_bytes = cow; break;
    case CHILD_INFO_TYPE_ZDB_COW_SIZE: server.stat_zdb_cow_bytes = cow; break;
    case CHILD_INFO_TYPE_MODULE_COW_SIZE: server.stat_module_cow_bytes = cow; break;
    }
}

/* One complete message, or 0 when none is waiting yet. */
static int readChildInfo(childInfoData *out) {
    while (pending_info_nread < sizeof(pending_info)) {
        ssize_t n = read(server.child_info_pipe[0], reinterpret_cast<char *>(&pending_info) + pending_info_nread,
                         sizeof(pending_info) - pending_info_nread);
        if (n <= 0) return 0;
        pending_info_nread += n;
    }
    *out = pending_info;
    pending_info_nread = 0;
    return 1;
}

void receiveChildInfo(void) {
    if (server.child_info_pipe[0] == -1) return;
    childInfoData data;
    while (readChildInfo(&data)) {
        if (data.information_type > CHILD_INFO_TYPE_MODULE_COW_SIZE) continue; /* not from a child of ours */
        updateChildInfo(static_cast<childInfoType>(data.information_type), data.cow, data.cow_updated, data.keys,
                        data.progress);
    }
}

void closeChildUnusedResourceAfterFork(void) {
    /* The listeners stay the parent's; the Unix socket file too. Closed
     * without a word to the event loop: its epoll instance is shared with
     * the parent, and removing them there would stop the parent accepting. */
    closeSocketListeners(nullptr, &server.ipfd);
    closeSocketListeners(nullptr, &server.tlsfd);
    if (server.sofd != -1) {
        close(server.sofd);
        server.sofd = -1;
    }
    metricsCloseAfterFork();
    /* Never ours to delete. */
    server.pidfile = nullptr;
    if (server.child_info_pipe[0] != -1) {
        close(server.child_info_pipe[0]);
        server.child_info_pipe[0] = -1;
    }
}

int zolvaFork(int purpose) {
    if (isMutuallyExclusiveChildType(purpose)) {
        if (hasActiveChildProcess()) {
            errno = EEXIST;
            return -1;
        }
        openChildInfoPipe();
    }

    long long start = ustime();
    pid_t childpid = fork();
    if (childpid == 0) {
        server.in_fork_child = purpose;
        setupChildSignalHandlers();
        updateDictResizePolicy();
        closeChildUnusedResourceAfterFork();
        return 0;
    }

    if (childpid == -1) {
        int fork_errno = errno;
        if (isMutuallyExclusiveChildType(purpose)) closeChildInfoPipe();
        errno = fork_errno;
        return -1;
    }

    server.stat_total_forks++;
    server.stat_fork_time = ustime() - start;
    long long fork_us = server.stat_fork_time > 0 ? server.stat_fork_time : 1;
    server.stat_fork_rate = (double)zmalloc_used_memory() * 1000000 / fork_us / (1024.0 * 1024 * 1024);
    latencyAddSampleIfNeeded("fork", server.stat_fork_time / 1000);

    if (isMutuallyExclusiveChildType(purpose)) {
        server.child_pid = childpid;
        server.child_type = purpose;
        server.stat_current_cow_bytes = 0;
        server.stat_current_cow_updated = 0;
        server.stat_current_save_keys_processed = 0;
        server.stat_module_progress = 0;
        server.stat_current_save_keys_total = dbTotalServerKeyCount();
        moduleServerEvent(MODULE_EVENT_FORK_CHILD, MODULE_SUBEVENT_FORK_CHILD_BORN);
    }
    updateDictResizePolicy();
    return childpid;
}

void resetChildState(void) {
    bool had_child = server.child_pid != -1;
    server.child_type = CHILD_TYPE_NONE;
    server.child_pid = -1;
    server.stat_current_cow_bytes = 0;
    server.stat_current_cow_updated = 0;
    server.stat_current_save_keys_processed = 0;
    server.stat_module_progress = 0;
    server.stat_current_save_keys_total = 0;
    updateDictResizePolicy();
    closeChildInfoPipe();
    if (had_child) moduleServerEvent(MODULE_EVENT_FORK_CHILD, MODULE_SUBEVENT_FORK_CHILD_DIED);
}

void checkChildrenDone(void) {
    int statloc = 0;
    pid_t pid = waitpid(-1, &statloc, WNOHANG);
    if (pid == 0) return;

    if (pid == -1) {
        serverLog(LL_WARNING, "waitpid() returned an error: %s. child_type: %s, child_pid = %d", strerror(errno),
                  strChildType(server.child_type), (int)server.child_pid);
        return;
    }

    int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
    int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
    /* Our own stop request is not a failure of the child. */
    if (exitcode == CHILD_STOPPED_BY_US && !bysignal) {
        bysignal = SIGUSR1;
        exitcode = 1;
    }

    if (pid == server.child_pid) {
        switch (server.child_type) {
        case CHILD_TYPE_ZDB: backgroundSaveDoneHandler(exitcode, bysignal); break;
        case CHILD_TYPE_AOF:
            if (backgroundRewriteDoneHandler) backgroundRewriteDoneHandler(exitcode, bysignal);
            break;
        case CHILD_TYPE_MODULE:
            if (ModuleForkDoneHandler) ModuleForkDoneHandler(exitcode, bysignal);
            break;
        default: serverPanic("Unknown child type %d for child pid %d", server.child_type, server.child_pid);
        }
        /* The final copy-on-write figure may still sit in the pipe. */
        if (!bysignal && exitcode == 0) receiveChildInfo();
        resetChildState();
    } else if (!(ldbRemoveChild && ldbRemoveChild(pid))) {
        serverLog(LL_WARNING, "Warning, detected child with unmatched pid: %ld", (long)pid);
    }
}

void exitFromChild(int retcode) { _exit(retcode); }
