/* Saving the data set to a snapshot file and loading it back: the file-level
 * half of persistence. The byte layout is zdb.cpp's. */
#include "persist/snapshot.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util.h"
#include "core/childproc.h"
#include "core/db.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "diag/latency.h"
#include "memory/bio.h"
#include "persist/aof.h"
#include "replication/replication.h"

namespace {

/* With zdb-save-incremental-fsync the file is synced every this many bytes,
 * so the kernel never holds a huge amount of dirty pages to flush at once. */
constexpr off_t SAVE_AUTOSYNC_BYTES = 32 * 1024 * 1024;

/* A background save that failed is retried by the cron only after this. */
constexpr time_t BGSAVE_RETRY_DELAY = 5;

void tempFileName(char *buf, size_t size, pid_t pid) { snprintf(buf, size, "temp-%d.zdb", (int)pid); }

/* Unlinks now but lets a background job drop the last reference, so that
 * releasing the blocks of a big file does not stall the main thread. */
int bgUnlink(const char *filename) {
    int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return unlink(filename);
    int retval = unlink(filename);
    if (retval == -1) {
        int old_errno = errno;
        close(fd);
        errno = old_errno;
        return -1;
    }
    bioCreateCloseJob(fd);
    return 0;
}

void backgroundSaveDoneHandlerDisk(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        serverLog(LL_NOTICE, "Background saving terminated with success");
        /* Writes made while the child saved are not in the file. */
        server.dirty = server.dirty - server.dirty_before_bgsave;
        server.lastsave = time(nullptr);
        server.lastbgsave_status = C_OK;
    } else if (!bysignal && exitcode != 0) {
        serverLog(LL_WARNING, "Background saving error");
        server.lastbgsave_status = C_ERR;
    } else {
        serverLog(LL_WARNING, "Background saving terminated by signal %d", bysignal);
        long long start = ustime();
        zdbRemoveTempFile(server.child_pid, 0);
        latencyAddSampleIfNeeded("zdb-unlink-temp-file", (ustime() - start) / 1000);
        /* SIGUSR1 is how we stop a child ourselves: not a failure. */
        if (bysignal != SIGUSR1) server.lastbgsave_status = C_ERR;
    }
}

/* Replica transfers are not part of this server yet; the outcome is only
 * logged. */
void backgroundSaveDoneHandlerSocket(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        serverLog(LL_NOTICE, "Background ZDB transfer terminated with success");
    } else if (!bysignal && exitcode != 0) {
        serverLog(LL_WARNING, "Background transfer error");
    } else {
        serverLog(LL_WARNING, "Background transfer terminated by signal %d", bysignal);
    }
}

/* Whether the cron may start a background save now: a failed one is not
 * retried in a tight loop. */
/* In the snapshot child: the keys written so far, for INFO in the parent. */
void reportSaveProgress(size_t keys, const char *label) { sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, keys, label); }

bool bgsaveRetryAllowed(void) {
    return server.unixtime - server.lastbgsave_try > BGSAVE_RETRY_DELAY || server.lastbgsave_status == C_OK;
}

}  // namespace

zdbSaveInfo *zdbPopulateSaveInfo(zdbSaveInfo *rsi) { return replicationPopulateSaveInfo(rsi); }

static int zdbSaveFile(const char *filename, zdbSaveInfo *rsi) {
    char tmpfile[256];
    tempFileName(tmpfile, sizeof(tmpfile), getpid());

    FILE *fp = fopen(tmpfile, "w");
    if (!fp) {
        int open_errno = errno;
        char cwd[MAXPATHLEN];
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING, "Failed opening the ZDB file %s (in server root dir %s) for saving: %s", filename,
                  cwdp ? cwdp : "unknown", strerror(open_errno));
        errno = open_errno;
        return C_ERR;
    }

    rio zdb;
    rioInitWithFile(&zdb, fp);
    if (server.zdb_save_incremental_fsync) rioSetAutoSync(&zdb, SAVE_AUTOSYNC_BYTES);

    int error = 0;
    errno = 0;
    if (zdbSaveRio(&zdb, &error, ZDBFLAGS_NONE, rsi) == C_ERR) {
        if (error) errno = error;
        goto werr;
    }
    /* Complete and on the disk before it may replace the previous file. */
    replaceFileResult replaced;
    replaced = replaceFileWithTemp(fp, tmpfile, filename);
    fp = nullptr;
    if (replaced == REPLACE_FILE_WRITE_ERR) goto werr;
    if (replaced == REPLACE_FILE_RENAME_ERR) {
        int rename_errno = errno;
        char cwd[MAXPATHLEN];
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING, "Error moving temp DB file %s on the final destination %s (in server root dir %s): %s",
                  tmpfile, filename, cwdp ? cwdp : "unknown", strerror(rename_errno));
        unlink(tmpfile);
        errno = rename_errno;
        return C_ERR;
    }

    serverLog(LL_NOTICE, "DB saved on disk");
    server.dirty = 0;
    server.lastsave = time(nullptr);
    server.lastbgsave_status = C_OK;
    return C_OK;

werr: {
    int write_errno = errno ? errno : EIO;
    serverLog(LL_WARNING, "Write error saving DB on disk: %s", strerror(write_errno));
    if (fp) fclose(fp);
    unlink(tmpfile);
    errno = write_errno;
    return C_ERR;
}
}

int zdbSave(const char *filename, zdbSaveInfo *rsi) {
    /* A child's save is its parent's background one, told about there. */
    bool events = !server.in_fork_child;
    if (events) moduleServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_SYNC_ZDB_START);
    int retval = zdbSaveFile(filename, rsi);
    if (events)
        moduleServerEvent(MODULE_EVENT_PERSISTENCE,
                          retval == C_OK ? MODULE_SUBEVENT_PERSISTENCE_ENDED : MODULE_SUBEVENT_PERSISTENCE_FAILED);
    return retval;
}

int zdbSaveBackground(const char *filename, zdbSaveInfo *rsi) {
    if (hasActiveChildProcess()) return C_ERR;

    server.dirty_before_bgsave = server.dirty;
    server.lastbgsave_try = time(nullptr);

    pid_t childpid = zolvaFork(CHILD_TYPE_ZDB);
    if (childpid == 0) {
        /* bgsave_cpulist is accepted but not applied: the child runs where
         * the scheduler puts it. */
        if (server.set_proc_title) zolvaSetProcTitle("zolva-zdb-bgsave");
        zdbSaveProgressHook = reportSaveProgress;
        int retval = zdbSave(filename, rsi);
        if (retval == C_OK) sendChildCowInfo(CHILD_INFO_TYPE_ZDB_COW_SIZE, "ZDB");
        exitFromChild(retval == C_OK ? 0 : 1);
    }
    if (childpid == -1) {
        server.lastbgsave_status = C_ERR;
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(errno));
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background saving started by pid %ld", (long)childpid);
    server.zdb_save_time_start = time(nullptr);
    server.zdb_child_type = ZDB_CHILD_TYPE_DISK;
    moduleServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_ZDB_START);
    return C_OK;
}

void zdbRemoveTempFile(pid_t childpid, int from_signal) {
    /* Built by hand: snprintf is not async-signal-safe. */
    char tmpfile[256] = "temp-";
    ll2string(tmpfile + 5, sizeof(tmpfile) - 5 - 5, childpid);
    strcat(tmpfile, ".zdb");

    if (from_signal) {
        /* The descriptor is released when the process exits, right after. */
        int fd = open(tmpfile, O_RDONLY | O_NONBLOCK);
        (void)fd;
        unlink(tmpfile);
    } else {
        bgUnlink(tmpfile);
    }
}

void killZDBChild(void) {
    /* The child exits with the status we read as "stopped by us"; the cron
     * reaps it and removes its temporary file. */
    kill(server.child_pid, SIGUSR1);
}

void backgroundSaveDoneHandler(int exitcode, int bysignal) {
    switch (server.zdb_child_type) {
    case ZDB_CHILD_TYPE_DISK: backgroundSaveDoneHandlerDisk(exitcode, bysignal); break;
    case ZDB_CHILD_TYPE_SOCKET: backgroundSaveDoneHandlerSocket(exitcode, bysignal); break;
    default: serverPanic("Unknown ZDB child type."); break;
    }
    int type = server.zdb_child_type;
    server.zdb_child_type = ZDB_CHILD_TYPE_NONE;
    server.zdb_save_time_last = time(nullptr) - server.zdb_save_time_start;
    server.zdb_save_time_start = -1;
    /* Replicas waiting for this snapshot get it, or learn that it failed. */
    updateSlavesWaitingBgsave((!bysignal && exitcode == 0) ? C_OK : C_ERR, type);
    if (type == ZDB_CHILD_TYPE_DISK)
        moduleServerEvent(MODULE_EVENT_PERSISTENCE, (!bysignal && exitcode == 0) ? MODULE_SUBEVENT_PERSISTENCE_ENDED
                                                                                 : MODULE_SUBEVENT_PERSISTENCE_FAILED);
}

/* ------------------------------------------------------------------------ */
/* Loading                                                                  */
/* ------------------------------------------------------------------------ */

/* What is being loaded, for the modules' progress events. */
static int loadingFromAof;

void startLoading(size_t size, int zdbflags, int async) {
    (void)async;
    server.loading = 1;
    server.loading_start_time = time(nullptr);
    server.loading_loaded_bytes = 0;
    server.loading_total_bytes = size;
    zdbLoadedUsedMem = 0;
    blockingOperationStarts();
    loadingFromAof = (zdbflags & ZDBFLAGS_AOF_PREAMBLE) != 0;
    int subevent = MODULE_SUBEVENT_LOADING_ZDB_START;
    if (loadingFromAof)
        subevent = MODULE_SUBEVENT_LOADING_AOF_START;
    else if (zdbflags & ZDBFLAGS_REPLICATION)
        subevent = MODULE_SUBEVENT_LOADING_REPL_START;
    moduleServerEvent(MODULE_EVENT_LOADING, subevent);
}

void startLoadingFile(size_t size, const char *filename, int zdbflags) {
    zdbFileBeingLoaded = filename;
    startLoading(size, zdbflags, 0);
}

void loadingProgress(off_t pos) {
    server.loading_loaded_bytes = pos;
    size_t used = zmalloc_used_memory();
    if (server.stat_peak_memory < used) server.stat_peak_memory = used;
    moduleServerEvent(MODULE_EVENT_LOADING_PROGRESS,
                      loadingFromAof ? MODULE_SUBEVENT_LOADING_PROGRESS_AOF : MODULE_SUBEVENT_LOADING_PROGRESS_ZDB);
}

void stopLoading(int success) {
    server.loading = 0;
    blockingOperationEnds();
    zdbFileBeingLoaded = nullptr;
    moduleServerEvent(MODULE_EVENT_LOADING, success ? MODULE_SUBEVENT_LOADING_ENDED : MODULE_SUBEVENT_LOADING_FAILED);
}

void zdbLoadProgressCallback(rio *r, const void *buf, size_t len) {
    if (server.zdb_checksum) rioGenericUpdateChecksum(r, buf, len);
    size_t interval = server.loading_process_events_interval_bytes;
    if (interval && (r->processed_bytes + len) / interval > r->processed_bytes / interval) {
        loadingProgress(r->processed_bytes);
        /* Clients connecting meanwhile get -LOADING instead of a silence. */
        processEventsWhileBlocked();
    }
}

int zdbLoad(const char *filename, zdbSaveInfo *rsi, int zdbflags) {
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return C_ERR;

    struct stat sb;
    if (fstat(fd, &sb) == -1) sb.st_size = 0;
    startLoadingFile(sb.st_size, filename, zdbflags);

    rio zdb;
    rioInitWithFdRead(&zdb, fd);
    zdb.checksum_fn = zdbLoadProgressCallback;
    zdb.max_chunk = server.loading_process_events_interval_bytes;

    errno = 0;
    int retval = zdbLoadRio(&zdb, zdbflags, rsi);
    int load_errno = errno;
    rioFreeFd(&zdb);
    close(fd);
    stopLoading(retval == C_OK);
    /* A file that exists but fails to load must never pass for a missing
     * one (which means an empty data set). */
    if (retval != C_OK && (load_errno == 0 || load_errno == ENOENT)) load_errno = EINVAL;
    errno = load_errno;
    return retval;
}

void loadDataFromDisk(void) {
    long long start = ustime();
    if (server.aof_enabled) {
        loadAppendOnlyFileAtStartup();
        return;
    }
    /* Filled from the file's replication fields, for a replica to resume
     * from. */
    zdbSaveInfo rsi;
    memset(&rsi, 0, sizeof(rsi));
    rsi.repl_stream_db = -1;
    memset(rsi.repl_id, '0', sizeof(rsi.repl_id) - 1);
    rsi.repl_offset = -1;
    errno = 0;
    if (zdbLoad(server.zdb_filename, &rsi, ZDBFLAGS_NONE) == C_OK) {
        serverLog(LL_NOTICE, "DB loaded from disk: %.3f seconds", (float)(ustime() - start) / 1000000);
        /* A replica resumes the history its file was saved in. */
        replicationRestoreFromSaveInfo(&rsi, false);
    } else if (errno != ENOENT) {
        serverLog(LL_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
        exit(1);
    }
}

/* ------------------------------------------------------------------------ */
/* Cron and shutdown                                                        */
/* ------------------------------------------------------------------------ */

void snapshotCron(void) {
    for (int j = 0; j < server.saveparamslen; j++) {
        struct zolvaServer::saveparam *sp = server.saveparams + j;
        if (server.dirty >= sp->changes && server.unixtime - server.lastsave > sp->seconds && bgsaveRetryAllowed()) {
            serverLog(LL_NOTICE, "%d changes in %d seconds. Saving...", sp->changes, (int)sp->seconds);
            zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
            zdbSaveBackground(server.zdb_filename, rsiptr);
            break;
        }
    }
}

void snapshotScheduledCron(void) {
    if (!hasActiveChildProcess() && server.bgsave_scheduled && bgsaveRetryAllowed()) {
        zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
        if (zdbSaveBackground(server.zdb_filename, rsiptr) == C_OK) server.bgsave_scheduled = 0;
    }
}

int snapshotPrepareForShutdown(int flags) {
    if (server.child_type == CHILD_TYPE_ZDB) {
        serverLog(LL_WARNING, "There is a child saving an .zdb. Killing it!");
        pid_t child = server.child_pid;
        killZDBChild();
        /* Reaped here, before its file is removed: a child that had not yet
         * created the file must not leave it behind. */
        int statloc;
        while (waitpid(child, &statloc, 0) == -1 && errno == EINTR) {
        }
        zdbRemoveTempFile(child, 0);
        server.zdb_child_type = ZDB_CHILD_TYPE_NONE;
        server.zdb_save_time_start = -1;
        resetChildState();
    }

    if ((server.saveparamslen > 0 && !(flags & SHUTDOWN_NOSAVE)) || (flags & SHUTDOWN_SAVE)) {
        serverLog(LL_NOTICE, "Saving the final ZDB snapshot before exiting.");
        zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
        if (zdbSave(server.zdb_filename, rsiptr) != C_OK) {
            serverLog(LL_WARNING, "Error trying to save the DB, can't exit.");
            return C_ERR;
        }
    }
    return C_OK;
}

int writeCommandsDeniedByDiskError(void) {
    if (server.stop_writes_on_bgsave_err && server.saveparamslen > 0 && server.lastbgsave_status == C_ERR)
        return DISK_ERROR_TYPE_ZDB;
    if (aofWriteDenied()) return DISK_ERROR_TYPE_AOF;
    return DISK_ERROR_TYPE_NONE;
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

void saveCommand(client *c) {
    if (server.child_type == CHILD_TYPE_ZDB) {
        addReplyError(c, "Background save already in progress");
        return;
    }
    zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
    if (zdbSave(server.zdb_filename, rsiptr) == C_OK) {
        addReply(c, shared.ok);
    } else {
        addReplyErrorObject(c, shared.err);
    }
}

void bgsaveCommand(client *c) {
    int schedule = 0;
    if (c->argc > 1) {
        if (c->argc == 2 && !strcasecmp((const char *)c->argv[1]->ptr, "schedule")) {
            schedule = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
    if (server.child_type == CHILD_TYPE_ZDB) {
        addReplyError(c, "Background save already in progress");
    } else if (hasActiveChildProcess()) {
        if (schedule) {
            server.bgsave_scheduled = 1;
            addReplyStatus(c, "Background saving scheduled");
        } else {
            addReplyError(c,
                          "Another child process is active (AOF?): can't BGSAVE right now. Use BGSAVE SCHEDULE in "
                          "order to schedule a BGSAVE whenever possible.");
        }
    } else if (zdbSaveBackground(server.zdb_filename, rsiptr) == C_OK) {
        addReplyStatus(c, "Background saving started");
    } else {
        addReplyErrorObject(c, shared.err);
    }
}
