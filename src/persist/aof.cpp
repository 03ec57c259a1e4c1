/* The append-only file: the log of propagated writes, its fsync policies,
 * its background rewrite and its replay at start-up. */
#include "persist/aof.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/util.h"
#include "base/zmalloc.h"
#include "core/childproc.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/info.h"
#include "core/networking.h"
#include "core/object.h"
#include "diag/latency.h"
#include "memory/bio.h"
#include "messaging/multi.h"
#include "net/ae.h"
#include "net/anet.h"
#include "net/syncio.h"
#include "modules/module.h"
#include "persist/snapshot.h"
#include "persist/zdb.h"
#include "types/t_hash.h"
#include "replication/replication.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"

// Positional initialiser: the values follow the member order of aofServerState, so adding or
// moving a member means editing this list; aofInit sets the run-time starting values again.
aofServerState server_aof = {
    AOF_OFF, -1, -1, nullptr, 0, 0, 0, 0, 0, 0, C_OK, 0, 0, 0, -1, -1, C_OK, nullptr,
    -1,      -1, -1, -1,      -1, -1, 0, nullptr, 0,
};

namespace {

/* Items (or pairs) per record of a rewritten aggregate: big enough to keep
 * the file compact, small enough that replaying one record stays cheap. */
constexpr int AOF_REWRITE_ITEMS_PER_CMD = 64;
/* The rewrite child drains the parent's pipe every this many bytes written. */
constexpr size_t AOF_DRAIN_EVERY_BYTES = 10 * 1024;
/* Buffers this small are reused after a write rather than freed. */
constexpr size_t AOF_BUF_REUSE_BYTES = 4000;
// Seconds between two log lines about failed AOF writes; the error state itself is recorded on
// every failure.
constexpr time_t AOF_WRITE_LOG_ERROR_RATE = 30;
// Bytes the rewrite child writes between incremental fsyncs when aof_rewrite_incremental_fsync is
// set, passed to rioSetAutoSync.
constexpr off_t AOF_AUTOSYNC_BYTES = 32 * 1024 * 1024;
// Largest piece of the collected parent diff handed to one rioWrite, so that progress can be
// reported between pieces.
constexpr size_t AOF_DIFF_PIECE_BYTES = 8 * 1024 * 1024;
/* rewriteAppendOnlyFileRio: a value type that has no command form yet. */
constexpr int AOF_REWRITE_NO_COMMAND_FORM = 2;

// Two temporary names per child pid: the bg name is the finished rewrite that the parent opens and
// renames into place; the other is the child's working file, which replaceFileWithTemp moves onto
// the bg name. aofRemoveTempFile deletes both.
void tempBgFileName(char *buf, size_t size, pid_t pid) { snprintf(buf, size, "temp-rewriteaof-bg-%d.aof", (int)pid); }
void tempChildFileName(char *buf, size_t size, pid_t pid) { snprintf(buf, size, "temp-rewriteaof-%d.aof", (int)pid); }

// Microseconds from ustime() turned into whole milliseconds for latency samples, e.g. 2500us gives
// 2.
long long elapsedMs(long long start_us) { return (ustime() - start_us) / 1000; }

/* Unlinks now, but the last reference (and the freeing of the file's blocks)
 * is dropped by a background job. */
void bgUnlinkFile(const char *filename) {
    // The read-only descriptor keeps the inode alive past the unlink, so its blocks are freed when
    // bioCreateCloseJob closes it, not inside unlink on this thread. If the file cannot be opened
    // (for example it does not exist), a plain unlink is all that is left to do.
    int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd == -1) {
        unlink(filename);
        return;
    }
    unlink(filename);
    bioCreateCloseJob(fd);
}

// On Linux fdatasync skips metadata that is not needed to read the data back; the file length,
// which appends change, is still synced.
int aofFsync(int fd) {
#ifdef __linux__
    return fdatasync(fd);
#else
    return fsync(fd);
#endif
}

// Case-insensitive name compare; a null command never matches.
bool isCommand(zolvaCommand *cmd, const char *name) { return cmd && !strcasecmp(cmd->name, name); }

}  // namespace

/* ------------------------------------------------------------------------ */
/* Rewrite buffer                                                           */
/* ------------------------------------------------------------------------ */

/* The log may be switched on at run time without any start-up set-up. */
static void ensureAofBuffers(void) {
    // Both are created only when missing; aofRewriteBufferReset also sets zfree as the free method
    // of the block list.
    if (!server_aof.buf) server_aof.buf = sdsempty();
    if (!server_aof.rewrite_buf_blocks) aofRewriteBufferReset();
}

// Frees every pending block through the list's zfree method and starts an empty list. It runs when
// a rewrite ends or is killed, so diff from one rewrite never reaches the next.
void aofRewriteBufferReset(void) {
    if (server_aof.rewrite_buf_blocks) listRelease(server_aof.rewrite_buf_blocks);
    server_aof.rewrite_buf_blocks = listCreate();
    listSetFreeMethod(server_aof.rewrite_buf_blocks, zfree);
}

// Sums the used bytes of the blocks, not their capacity; before the list exists the size is 0.
unsigned long aofRewriteBufferSize(void) {
    unsigned long size = 0;
    if (!server_aof.rewrite_buf_blocks) return 0;
    listIter li;
    listRewind(server_aof.rewrite_buf_blocks, &li);
    while (listNode *ln = listNext(&li)) size += ((aofRewriteBlock *)listNodeValue(ln))->used;
    return size;
}

// Writable handler on the data pipe to the child. It sends blocks from the head of the list and
// deletes each one once fully sent, so whatever is left in the list is exactly what the child
// never got and what backgroundRewriteDoneHandler writes at the end. It removes itself when the
// list is empty or the child asked to stop; aofRewriteBufferAppend arms it again.
static void aofChildWriteDiffData(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)fd, (void)privdata, (void)mask;
    for (;;) {
        listNode *ln = listFirst(server_aof.rewrite_buf_blocks);
        aofRewriteBlock *block = ln ? (aofRewriteBlock *)listNodeValue(ln) : nullptr;
        if (server_aof.stop_sending_diff || !block) {
            aeDeleteFileEvent(server.el, server_aof.pipe_write_data_to_child, AE_WRITABLE);
            return;
        }
        if (block->used > 0) {
            ssize_t nwritten = write(server_aof.pipe_write_data_to_child, block->buf, block->used);
            if (nwritten <= 0) return; /* full or failing: try at the next writable event */
            // The unsent tail moves to the start of the block: e.g. used 100 and nwritten 60
            // leaves 40 bytes at offset 0, and free grows by 60 so later appends can reuse the
            // room.
            memmove(block->buf, block->buf + nwritten, block->used - nwritten);
            block->used -= nwritten;
            block->free += nwritten;
        }
        // A block that is fully sent (or was empty) is dropped, and the loop goes on with the
        // next.
        if (block->used == 0) listDelNode(server_aof.rewrite_buf_blocks, ln);
    }
}

// Fills the free room of the tail block first, then new blocks of AOF_RW_BUF_BLOCK_SIZE until len
// is used up; a len of 0 adds nothing, though the handler may still be armed.
void aofRewriteBufferAppend(unsigned char *s, unsigned long len) {
    listNode *ln = listLast(server_aof.rewrite_buf_blocks);
    aofRewriteBlock *block = ln ? (aofRewriteBlock *)listNodeValue(ln) : nullptr;

    while (len) {
        if (block) {
            // e.g. free 10 and len 25: 10 bytes fill this block, then a new block is created for
            // the remaining 15.
            unsigned long thislen = block->free < len ? block->free : len;
            if (thislen) {
                memcpy(block->buf + block->used, s, thislen);
                block->used += thislen;
                block->free -= thislen;
                s += thislen;
                len -= thislen;
            }
        }
        if (len) {
            block = (aofRewriteBlock *)zmalloc(sizeof(*block));
            block->free = AOF_RW_BUF_BLOCK_SIZE;
            block->used = 0;
            listAddNodeTail(server_aof.rewrite_buf_blocks, block);
            unsigned long numblocks = listLength(server_aof.rewrite_buf_blocks);
            // Logs when numblocks + 1 is a multiple of 10, as a warning when it is a multiple of
            // 100: e.g. 9 blocks log a notice, 99 a warning, so a growing backlog shows without a
            // line per block.
            if (((numblocks + 1) % 10) == 0) {
                int level = ((numblocks + 1) % 100) == 0 ? LL_WARNING : LL_NOTICE;
                serverLog(level, "Background AOF buffer size: %lu MB", aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }

    // The handler is registered only when the pipe has no event yet, so repeated appends do not
    // register it twice. Once the child asked to stop, new data only collects here for the
    // parent's final write.
    if (!server_aof.stop_sending_diff && server_aof.pipe_write_data_to_child != -1 &&
        aeGetFileEvents(server.el, server_aof.pipe_write_data_to_child) == 0) {
        aeCreateFileEvent(server.el, server_aof.pipe_write_data_to_child, AE_WRITABLE, aofChildWriteDiffData,
                          nullptr);
    }
}

// Writes every block in list order to fd and returns the total bytes, or -1 on the first short or
// failed write.
ssize_t aofRewriteBufferWrite(int fd) {
    ssize_t count = 0;
    listIter li;
    listRewind(server_aof.rewrite_buf_blocks, &li);
    while (listNode *ln = listNext(&li)) {
        aofRewriteBlock *block = (aofRewriteBlock *)listNodeValue(ln);
        if (block->used) {
            ssize_t nwritten = aofWrite(fd, block->buf, block->used);
            if (nwritten != (ssize_t)block->used) {
                // A write of zero bytes sets no errno of its own; EIO gives the caller's strerror
                // a cause.
                if (nwritten == 0) errno = EIO;
                return -1;
            }
            count += nwritten;
        }
    }
    return count;
}

/* ------------------------------------------------------------------------ */
/* Writing and fsync                                                        */
/* ------------------------------------------------------------------------ */

void aofInit(void) {
    // Resets run-time state from the configuration; selected_db -1 makes the first propagated
    // command start with a SELECT, and -1 rewrite times mean no rewrite yet.
    server_aof.state = server.aof_enabled ? AOF_ON : AOF_OFF;
    server_aof.fd = -1;
    server_aof.selected_db = -1;
    // An existing buffer, e.g. one made by ensureAofBuffers, is kept.
    if (!server_aof.buf) server_aof.buf = sdsempty();
    // With last_fsync at now, the first everysec fsync waits until the clock passes this second.
    server_aof.last_fsync = time(nullptr);
    server_aof.last_write_status = C_OK;
    server_aof.lastbgrewrite_status = C_OK;
    server_aof.rewrite_time_start = -1;
    server_aof.rewrite_time_last = -1;
    aofRewriteBufferReset();
}

// A queued or running background fsync; under everysec flushAppendOnlyFile holds writes back while
// one is pending.
int aofFsyncInProgress(void) { return bioPendingJobsOfType(BIO_KIND_AOF_FSYNC) != 0; }

// Queues the fsync of fd as a background job; aofFsyncInProgress sees it as pending until it is
// done.
void aof_background_fsync(int fd) { bioCreateFsyncJob(fd); }

// Loops over partial writes and retries on EINTR. On any other error it returns what was written
// so far, or -1 if nothing was, so callers detect a short write by comparing the result with len.
ssize_t aofWrite(int fd, const char *buf, size_t len) {
    ssize_t totwritten = 0;
    while (len) {
        ssize_t nwritten = write(fd, buf, len);
        if (nwritten < 0) {
            if (errno == EINTR) continue;
            return totwritten ? totwritten : -1;
        }
        len -= nwritten;
        buf += nwritten;
        totwritten += nwritten;
    }
    return totwritten;
}

// If fstat fails, current_size keeps its old value; either way the time spent is sampled as
// aof-fstat latency.
void aofUpdateCurrentSize(void) {
    struct stat sb;
    long long start = ustime();
    if (fstat(server_aof.fd, &sb) == -1) {
        serverLog(LL_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
    } else {
        server_aof.current_size = sb.st_size;
    }
    latencyAddSampleIfNeeded("aof-fstat", elapsedMs(start));
}

// Writes the whole pending buffer, then fsyncs by policy: always syncs inline, everysec queues a
// background job at most once per clock second, any other policy never syncs here. force skips the
// everysec postponement; stop and shutdown pass 1, aofCron passes 0 to retry held-back or failed
// writes.
void flushAppendOnlyFile(int force) {
    ssize_t nwritten;
    int sync_in_progress = 0;

    // With no open file (log off or not yet started) the buffer stays as it is.
    if (server_aof.fd == -1) return;

    // e.g. current_size 500, fsync_offset 400, last_fsync earlier than this second and no job
    // pending: the write is skipped and control goes straight to the fsync step.
    if (sdslen(server_aof.buf) == 0) {
        /* Written but not yet synced data still gets its fsync within the
         * second, even when no new command arrives. */
        if (server.aof_fsync == AOF_FSYNC_EVERYSEC && server_aof.fsync_offset != server_aof.current_size &&
            server.unixtime > server_aof.last_fsync && !(sync_in_progress = aofFsyncInProgress())) {
            // The condition has just set sync_in_progress to 0, so the everysec branch below
            // queues the job.
            goto try_fsync;
        }
        return;
    }

    // Only everysec asks the bio queue; under always the fsync runs inline and sync_in_progress
    // stays 0.
    if (server.aof_fsync == AOF_FSYNC_EVERYSEC) sync_in_progress = aofFsyncInProgress();

    if (server.aof_fsync == AOF_FSYNC_EVERYSEC && !force) {
        /* A write(2) behind a running fsync(2) would block on the same
         * file: hold the data for up to two seconds instead. */
        if (sync_in_progress) {
            // The first postponement records its start second; later calls return until two
            // seconds have passed, e.g. start 100: a call at 101 returns, one at 102 writes and
            // counts a delayed fsync.
            if (server_aof.flush_postponed_start == 0) {
                server_aof.flush_postponed_start = server.unixtime;
                return;
            } else if (server.unixtime - server_aof.flush_postponed_start < 2) {
                return;
            }
            server_aof.delayed_fsync++;
            serverLog(LL_NOTICE,
                      "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF buffer without "
                      "waiting for fsync to complete, this may slow down Zolva.");
        }
    }

    // A non-zero flush_sleep, in microseconds for usleep, delays each non-empty write.
    if (server_aof.flush_sleep && sdslen(server_aof.buf)) usleep(server_aof.flush_sleep);

    {
        long long start = ustime();
        nwritten = aofWrite(server_aof.fd, server_aof.buf, sdslen(server_aof.buf));
        long long ms = elapsedMs(start);
        // The write time goes under one of three labels by what else competes for the disk, and
        // always under aof-write as well.
        if (sync_in_progress)
            latencyAddSampleIfNeeded("aof-write-pending-fsync", ms);
        else if (hasActiveChildProcess())
            latencyAddSampleIfNeeded("aof-write-active-child", ms);
        else
            latencyAddSampleIfNeeded("aof-write-alone", ms);
        latencyAddSampleIfNeeded("aof-write", ms);
    }
    // Any write attempt ends a postponement, a failed one included.
    server_aof.flush_postponed_start = 0;

    if (nwritten != (ssize_t)sdslen(server_aof.buf)) {
        // Static, so the rate limit holds across calls and is shared by both kinds of error.
        static time_t last_write_error_log = 0;
        int can_log = 0;
        if ((server.unixtime - last_write_error_log) > AOF_WRITE_LOG_ERROR_RATE) {
            can_log = 1;
            last_write_error_log = server.unixtime;
        }

        if (nwritten == -1) {
            /* Kept even when not logged: the MISCONF refusal shows it. */
            server_aof.last_write_errno = errno;
            if (can_log) serverLog(LL_WARNING, "Error writing to the AOF file: %s", strerror(errno));
        } else {
            if (can_log) {
                serverLog(LL_WARNING, "Short write while writing to the AOF file: (nwritten=%lld, expected=%lld)",
                          (long long)nwritten, (long long)sdslen(server_aof.buf));
            }
            // current_size still marks the end of the last complete write, so truncating to it
            // removes exactly the partial bytes and the file never ends in the middle of a record.
            if (ftruncate(server_aof.fd, server_aof.current_size) == -1) {
                if (can_log) {
                    serverLog(LL_WARNING,
                              "Could not remove short write from the append-only file.  Zolva may refuse to load "
                              "the AOF the next time it starts.  ftruncate: %s",
                              strerror(errno));
                }
            } else {
                /* The partial record is gone: the whole buffer is retried. */
                nwritten = -1;
            }
            // A short write carries no errno of its own, so it is reported as out of space.
            server_aof.last_write_errno = ENOSPC;
        }

        if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
            /* The clients of this iteration would be told their writes are
             * safe: the only honest way out is to stop. */
            serverLog(LL_WARNING,
                      "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting...");
            exit(1);
        }
        // C_ERR makes aofWriteDenied refuse writes and makes aofCron retry the flush once a
        // second.
        server_aof.last_write_status = C_ERR;
        // Reached only when the truncate failed and the partial bytes stay in the file: they are
        // counted and removed from the buffer so the retry goes on after them. e.g. buffer 1000,
        // nwritten 300: current_size grows by 300 and the buffer keeps its last 700 bytes.
        if (nwritten > 0) {
            server_aof.current_size += nwritten;
            sdsrange(server_aof.buf, nwritten, -1);
        }
        return;
    }

    if (server_aof.last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF write error looks solved, Zolva can write again.");
        server_aof.last_write_status = C_OK;
    }
    server_aof.current_size += nwritten;

    // A small buffer keeps its allocation for reuse; a larger one is replaced by a new empty sds
    // so one burst does not keep its memory, e.g. len plus avail 3000 is cleared, 10000 is freed.
    if ((sdslen(server_aof.buf) + sdsavail(server_aof.buf)) < AOF_BUF_REUSE_BYTES) {
        sdsclear(server_aof.buf);
    } else {
        sdsfree(server_aof.buf);
        server_aof.buf = sdsempty();
    }

try_fsync:
    // With aof_no_fsync_on_rewrite, no fsync runs while any child is active; fsync_offset stays
    // behind current_size, so a later call syncs the data.
    if (server.aof_no_fsync_on_rewrite && hasActiveChildProcess()) return;

    if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
        long long start = ustime();
        if (aofFsync(server_aof.fd) == -1) {
            serverLog(LL_WARNING,
                      "Can't persist AOF for fsync error when the AOF fsync policy is 'always': %s. Exiting...",
                      strerror(errno));
            exit(1);
        }
        latencyAddSampleIfNeeded("aof-fsync-always", elapsedMs(start));
        // fsync_offset is the length known to be synced; the empty-buffer path above compares it
        // with current_size.
        server_aof.fsync_offset = server_aof.current_size;
        server_aof.last_fsync = server.unixtime;
    } else if (server.aof_fsync == AOF_FSYNC_EVERYSEC && server.unixtime > server_aof.last_fsync) {
        // While a job is still pending none is queued and fsync_offset stays behind, but
        // last_fsync still moves, so the next attempt comes at least a second later.
        if (!sync_in_progress) {
            aof_background_fsync(server_aof.fd);
            server_aof.fsync_offset = server_aof.current_size;
        }
        server_aof.last_fsync = server.unixtime;
    }
}

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv) { return catRequestArgv(dst, argv, argc); }

/* Relative and second-based expiries become absolute milliseconds, so that a
 * replay at any later time restores the same deadline. */
sds catAppendOnlyExpireAtCommand(sds buf, zolvaCommand *cmd, robj *key, robj *seconds) {
    long long when = 0;
    robj *dec = getDecodedObject(seconds);
    if (!string2ll((const char *)dec->ptr, sdslen((sds)dec->ptr), &when)) {
        /* Not a number: the command failed and was not propagated anyway. */
        decrRefCount(dec);
        // cmd->name is wrapped in a temporary object; key and seconds are borrowed, so only
        // argv[0] is released.
        robj *argv[3] = {createStringObject(cmd->name, strlen(cmd->name)), key, seconds};
        buf = catAppendOnlyGenericCommand(buf, 3, argv);
        decrRefCount(argv[0]);
        return buf;
    }
    decrRefCount(dec);
    // expireat is absolute but in seconds, and pexpireat matches neither flag and passes through
    // as it is. e.g. EXPIRE k 10 at now 1,000,000 ms: 10 becomes 10,000, then 1,010,000.
    bool in_seconds = isCommand(cmd, "expire") || isCommand(cmd, "setex") || isCommand(cmd, "expireat");
    bool relative = isCommand(cmd, "expire") || isCommand(cmd, "pexpire") || isCommand(cmd, "setex") ||
                    isCommand(cmd, "psetex");
    if (in_seconds) {
        // Multiplying would overflow: the value is clamped to LLONG_MAX or LLONG_MIN by its sign.
        if (when > LLONG_MAX / 1000 || when < LLONG_MIN / 1000) when = when > 0 ? LLONG_MAX : LLONG_MIN;
        else when *= 1000;
    }
    if (relative) {
        long long now = mstime();
        // Only a positive overflow is clamped; a value near LLONG_MAX stays LLONG_MAX instead of
        // wrapping.
        if (when > 0 && when > LLONG_MAX - now) when = LLONG_MAX;
        else when += now;
    }
    robj *argv[3];
    // Every expire form reaches the log as PEXPIREAT with an absolute millisecond time.
    argv[0] = createStringObject("PEXPIREAT", 9);
    argv[1] = key;
    argv[2] = createStringObjectFromLongLong(when);
    buf = catAppendOnlyGenericCommand(buf, 3, argv);
    decrRefCount(argv[0]);
    decrRefCount(argv[2]);
    return buf;
}

void feedAppendOnlyFile(zolvaCommand *cmd, int dictid, robj **argv, int argc) {
    /* With the file on, the command is encoded straight behind what the
     * buffer holds (a rewrite child gets the same bytes from there); while
     * it is being turned on, a scratch buffer carries them to the rewrite. */
    bool direct = server_aof.state == AOF_ON;
    sds buf = direct ? server_aof.buf : sdsempty();
    size_t start = sdslen(buf);

    // selected_db is shared by both paths, so a SELECT is written whenever the target database
    // changes; the rewrite start and the file switch reset it to -1 to force one.
    if (dictid != server_aof.selected_db) {
        char seldb[64];
        snprintf(seldb, sizeof(seldb), "%d", dictid);
        // e.g. dictid 3 gives the record *2, $6 SELECT, $1 3.
        buf = sdscatprintf(buf, "*2\r\n$6\r\nSELECT\r\n$%lu\r\n%s\r\n", (unsigned long)strlen(seldb), seldb);
        server_aof.selected_db = dictid;
    }

    /* The names below start with e, p or s: other commands skip the
     * compares. */
    char initial = cmd ? static_cast<char>(cmd->name[0] | 0x20) : 0;
    if (argc >= 3 && (initial == 'e' || initial == 'p') &&
        (isCommand(cmd, "expire") || isCommand(cmd, "pexpire") || isCommand(cmd, "expireat"))) {
        buf = catAppendOnlyExpireAtCommand(buf, cmd, argv[1], argv[2]);
    } else if (argc >= 5 && initial == 's' && isCommand(cmd, "set") && sdsEncodedObject(argv[3]) &&
               !strcasecmp((const char *)argv[3]->ptr, "px")) {
        long long ms;
        if (getLongLongFromObject(argv[4], &ms) == C_OK) {
            long long now = mstime();
            // e.g. PX 5000 at now 1,000,000 gives PXAT 1,005,000; an overflowing sum is clamped to
            // LLONG_MAX.
            long long when = (ms > 0 && ms > LLONG_MAX - now) ? LLONG_MAX : ms + now;
            // The arguments are copied into a new array so that the caller's argv is left as it
            // was; only the two new objects are released afterwards.
            robj **newargv = (robj **)zmalloc(sizeof(robj *) * argc);
            for (int j = 0; j < argc; j++) newargv[j] = argv[j];
            newargv[3] = createStringObject("PXAT", 4);
            newargv[4] = createStringObjectFromLongLong(when);
            buf = catAppendOnlyGenericCommand(buf, argc, newargv);
            decrRefCount(newargv[3]);
            decrRefCount(newargv[4]);
            zfree(newargv);
        } else {
            buf = catAppendOnlyGenericCommand(buf, argc, argv);
        }
    } else {
        buf = catAppendOnlyGenericCommand(buf, argc, argv);
    }

    // Only the bytes this call added, from start onward, go to the rewrite buffer, not what buf
    // held before.
    if (server.child_type == CHILD_TYPE_AOF) aofRewriteBufferAppend((unsigned char *)buf + start, sdslen(buf) - start);
    // The sds calls may reallocate, so the possibly moved pointer is stored back.
    if (direct)
        server_aof.buf = buf;
    else
        sdsfree(buf);
}

/* ------------------------------------------------------------------------ */
/* Loading                                                                  */
/* ------------------------------------------------------------------------ */

static client *createAOFClient(void) {
    // Replayed commands run through this client, with the fixed id CLIENT_ID_AOF.
    client *c = createClient(nullptr);
    c->id = CLIENT_ID_AOF;
    c->toka = 2;
    /* No connection: replies go nowhere. Blocking commands answer as if
     * timed out instead of waiting for a client that will never come. */
    c->flags |= CLIENT_DENY_BLOCKING;
    // Replay starts in database 0; SELECT records in the file move it.
    selectDb(c, 0);
    return c;
}

// Releases the arguments of the last replayed command and clears cmd, so the client can take the
// next record.
static void freeFakeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = nullptr;
    c->argc = 0;
    c->cmd = nullptr;
}

static void freeFakeClient(client *c) {
    freeFakeClientArgv(c);
    freeClient(c);
}

/* Reads one "<prefix><number>\r\n" line. 1 with *out set; 0 at a clean end
 * of file; -1 on a truncated line (end of file inside it); -2 for a line
 * that is not in the expected form. */
static int readHeaderLine(FILE *fp, char prefix, long long *out) {
    // A header is a prefix byte, a number and CRLF; any line longer than 127 bytes is a format
    // error.
    char buf[128];
    // A read error other than end of file returns -3, which callers map to AOF_READ_ERROR.
    if (fgets(buf, sizeof(buf), fp) == nullptr) return feof(fp) ? 0 : -3;
    size_t len = strlen(buf);
    if (len == 0 || buf[len - 1] != '\n') {
        /* Either the file ended in the middle of the line, or the line is
         * longer than any header can be. */
        return feof(fp) ? -1 : -2;
    }
    if (buf[0] != prefix) return -2;
    // e.g. "*3\r\n" has len 4: the number is the len - 3 = 1 byte after the prefix.
    if (len < 3 || buf[len - 2] != '\r') return -2;
    long long v;
    if (!string2ll(buf + 1, len - 3, &v)) return -2;
    *out = v;
    return 1;
}

// Reads one multibulk record into a new argv that the caller owns. On any failure every argument
// read so far is released and *argvp stays null, so the caller never frees a partial record.
int aofReadCommand(FILE *fp, off_t file_size, robj ***argvp, int *argcp) {
    long long argc_ll, len;
    *argvp = nullptr;
    *argcp = 0;
    int rc = readHeaderLine(fp, '*', &argc_ll);
    if (rc == 0) return AOF_READ_EOF;
    if (rc == -1) return AOF_READ_TRUNCATED;
    if (rc == -3) return AOF_READ_ERROR;
    // argc is at most INT_MAX / 2, so doubling cap below cannot overflow an int.
    if (rc == -2 || argc_ll < 1 || argc_ll > INT_MAX / 2) return AOF_READ_FORMAT;

    int argc = (int)argc_ll;
    /* The count is only a claim: grow with what is actually read. */
    int cap = argc < 1024 ? argc : 1024;
    robj **argv = (robj **)zmalloc(sizeof(robj *) * cap);
    int result = AOF_READ_OK;
    int j;
    for (j = 0; j < argc; j++) {
        rc = readHeaderLine(fp, '$', &len);
        if (rc == 0 || rc == -1) {
            result = AOF_READ_TRUNCATED;
            break;
        }
        if (rc == -3) {
            result = AOF_READ_ERROR;
            break;
        }
        // Each length is bounded by proto_max_bulk_len before anything is allocated for it.
        if (rc == -2 || len < 0 || len > (long long)server.proto_max_bulk_len) {
            result = AOF_READ_FORMAT;
            break;
        }
        /* A length the rest of the file cannot back is a cut tail, and is
         * never used to size anything. */
        off_t pos = ftello(fp);
        // e.g. len 100 at offset 950 of a 1000-byte file needs 102 bytes but 50 remain, so the
        // record is truncated.
        if (pos < 0 || len + 2 > (long long)(file_size - pos)) {
            result = AOF_READ_TRUNCATED;
            break;
        }
        sds argsds = sdsnewlen(SDS_NOINIT, len);
        char crlf[2];
        // With len 0 the data read is skipped; the CRLF after it is still required.
        if ((len && fread(argsds, len, 1, fp) == 0) || fread(crlf, 2, 1, fp) == 0) {
            sdsfree(argsds);
            result = ferror(fp) ? AOF_READ_ERROR : AOF_READ_TRUNCATED;
            break;
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') {
            sdsfree(argsds);
            result = AOF_READ_FORMAT;
            break;
        }
        if (j == cap) {
            // e.g. cap 1024 and argc 3000: it grows to 2048, then to 3000, never beyond argc.
            cap = cap * 2 < argc ? cap * 2 : argc;
            argv = (robj **)zrealloc(argv, sizeof(robj *) * cap);
        }
        // The sds becomes the object's value and is released with it.
        argv[j] = createObject(OBJ_STRING, argsds);
    }
    if (result != AOF_READ_OK) {
        for (int k = 0; k < j; k++) decrRefCount(argv[k]);
        zfree(argv);
        return result;
    }
    *argvp = argv;
    *argcp = argc;
    return AOF_READ_OK;
}

// Replays the file through a fake client. Returns AOF_NOT_EXIST, AOF_EMPTY or AOF_OK; every other
// outcome logs and exits the process, except a cut tail with aof_load_truncated set, which
// truncates the file to the last complete command and loads what came before.
int loadAppendOnlyFile(char *filename) {
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        int en = errno;
        if (en == ENOENT) {
            /* The file is created when first written; nothing to replay. */
            server_aof.current_size = server_aof.fsync_offset = 0;
            return AOF_NOT_EXIST;
        }
        serverLog(LL_WARNING, "Fatal error: can't open the append log file for reading: %s", strerror(en));
        exit(1);
    }

    struct stat sb;
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        server_aof.current_size = 0;
        server_aof.fsync_offset = 0;
        fclose(fp);
        return AOF_EMPTY;
    }
    off_t file_size = sb.st_size;

    // The state is off during replay so replayed writes are not fed back into the log; loaded_ok
    // restores it.
    int old_aof_state = server_aof.state;
    server_aof.state = AOF_OFF;

    client *fakeClient = createAOFClient();
    startLoadingFile(file_size, filename, ZDBFLAGS_AOF_PREAMBLE);

    // Offset just past the last fully executed command, or past the preamble; a cut tail is
    // truncated here.
    off_t valid_up_to = 0;
    // The offset before an open MULTI, so an unfinished transaction can be cut off as a whole.
    off_t valid_before_multi = 0;
    long loops = 0;
    int rc;
    const char *read_error = nullptr;

    char sig[5];
    // A file starting with the five bytes ZOLVA holds a zdb preamble followed by command records;
    // any other file is read from its start as records only.
    if (fread(sig, 1, 5, fp) != 5 || memcmp(sig, "ZOLVA", 5) != 0) {
        if (fseek(fp, 0, SEEK_SET) == -1) goto readerr;
    } else {
        rio zdb;
        serverLog(LL_NOTICE, "Reading ZDB preamble from AOF file...");
        // The signature was consumed, so the reader rewinds and zdbLoadRio reads the preamble from
        // offset 0.
        if (fseek(fp, 0, SEEK_SET) == -1) goto readerr;
        rioInitWithFile(&zdb, fp);
        if (zdbLoadRio(&zdb, ZDBFLAGS_AOF_PREAMBLE, nullptr) != C_OK) {
            serverLog(LL_WARNING, "Error reading the ZDB preamble of the AOF file, AOF loading aborted");
            goto readerr;
        }
        serverLog(LL_NOTICE, "Reading the remaining AOF tail...");
        valid_up_to = ftello(fp);
    }

    for (;;) {
        // Every 1000 commands progress is reported and pending events are processed, so the event
        // loop keeps running during a long replay.
        if (!(loops++ % 1000)) {
            loadingProgress(ftello(fp));
            processEventsWhileBlocked();
        }

        {
            robj **argv = nullptr;
            int argc = 0;
            rc = aofReadCommand(fp, file_size, &argv, &argc);
            // argv goes to the client at once, so freeFakeClientArgv releases it on every path
            // below.
            fakeClient->argv = argv;
            fakeClient->argv_sized = nullptr;
            fakeClient->argc = argc;
            if (rc == AOF_READ_EOF) break;
            if (rc == AOF_READ_TRUNCATED) goto uxeof;
            if (rc == AOF_READ_ERROR) goto readerr;
            if (rc == AOF_READ_FORMAT) goto fmterr;

            zolvaCommand *cmd = lookupCommand((sds)argv[0]->ptr);
            if (!cmd) {
                serverLog(LL_WARNING, "Unknown command '%s' reading the append only file", (char *)argv[0]->ptr);
                exit(1);
            }
            /* The log only ever holds writes and their brackets: anything
             * else (SHUTDOWN, CONFIG, DEBUG ...) means the file was not
             * written by us, and running it could do far worse than fail. */
            if (!(cmd->flags & (CMD_WRITE | CMD_MAY_REPLICATE)) && cmd->proc != multiCommand &&
                cmd->proc != execCommand && cmd->proc != selectCommand) {
                serverLog(LL_WARNING, "Command '%s' does not belong in the append only file: refusing to run it",
                          (char *)argv[0]->ptr);
                exit(1);
            }
            // A MULTI record keeps the offset from before it.
            if (cmd->proc == multiCommand) valid_before_multi = valid_up_to;

            fakeClient->cmd = fakeClient->last_cmd = cmd;
            // Inside MULTI, commands are queued as for a connected client and run when the EXEC
            // record arrives.
            if ((fakeClient->flags & CLIENT_MULTI) && cmd->proc != execCommand) {
                queueMultiCommand(fakeClient);
            } else {
                call(fakeClient, CALL_NONE);
            }
            // The fake client must never collect a reply or block; either would stop the server
            // here.
            serverAssert(fakeClient->buf_used == 0 && listLength(fakeClient->reply_list) == 0);
            serverAssert((fakeClient->flags & CLIENT_BLOCKED) == 0);

            freeFakeClientArgv(fakeClient);
            // Only now is the command complete, so valid_up_to moves past it.
            valid_up_to = ftello(fp);
            if (server.key_load_delay > 0) usleep(server.key_load_delay);
        }
    }

    // The file ended inside a transaction whose queued commands never ran: the cut goes back to
    // before its MULTI and the cut-tail handling decides.
    if (fakeClient->flags & CLIENT_MULTI) {
        serverLog(LL_WARNING, "Revert incomplete MULTI/EXEC transaction in AOF file");
        valid_up_to = valid_before_multi;
        goto uxeof;
    }

loaded_ok:
    fclose(fp);
    freeFakeClient(fakeClient);
    server_aof.state = old_aof_state;
    stopLoading(1);
    // current_size comes from the open descriptor when there is one, otherwise from the file by
    // name; rewrite_base_size then becomes the base for the growth check in aofCron.
    if (server_aof.fd != -1) {
        aofUpdateCurrentSize();
    } else {
        struct stat st;
        server_aof.current_size = stat(filename, &st) == 0 ? st.st_size : 0;
    }
    server_aof.rewrite_base_size = server_aof.current_size;
    server_aof.fsync_offset = server_aof.current_size;
    return AOF_OK;

readerr:
    // An errno of 0 is reported as EIO.
    if (!feof(fp)) {
        read_error = strerror(errno ? errno : EIO);
        serverLog(LL_WARNING, "Unrecoverable error reading the append only file: %s", read_error);
        exit(1);
    }
    /* An end of file where the preamble was still expected. */
    goto uxeof;

uxeof:
    if (server.aof_load_truncated) {
        serverLog(LL_WARNING, "!!! Warning: short read while loading the AOF file !!!");
        serverLog(LL_WARNING, "!!! Truncating the AOF at offset %llu !!!", (unsigned long long)valid_up_to);
        // valid_up_to is -1 when ftello failed.
        if (valid_up_to == -1 || truncate(filename, valid_up_to) == -1) {
            if (valid_up_to == -1) {
                serverLog(LL_WARNING, "Last valid command offset is invalid");
            } else {
                serverLog(LL_WARNING, "Error truncating the AOF file: %s", strerror(errno));
            }
        } else {
            // The append descriptor is moved to the new end of the truncated file before loading
            // goes on.
            if (server_aof.fd != -1 && lseek(server_aof.fd, 0, SEEK_END) == -1) {
                serverLog(LL_WARNING, "Can't seek the end of the AOF file: %s", strerror(errno));
            } else {
                serverLog(LL_WARNING, "AOF loaded anyway because aof-load-truncated is enabled");
                /* A half-read command may still sit in the client. */
                freeFakeClientArgv(fakeClient);
                // A transaction opened in the cut tail is discarded so no queued commands remain
                // in the client.
                if (fakeClient->flags & CLIENT_MULTI) discardTransaction(fakeClient);
                goto loaded_ok;
            }
        }
    }
    serverLog(LL_WARNING,
              "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF file, "
              "then use ./zolva-check-aof --fix <filename>. 2) Alternatively you can set the 'aof-load-truncated' "
              "configuration option to yes and restart the server.");
    exit(1);

fmterr:
    serverLog(LL_WARNING,
              "Bad file format reading the append only file: make a backup of your AOF file, then use "
              "./zolva-check-aof --fix <filename>");
    exit(1);
}

void loadAppendOnlyFileAtStartup(void) {
    aofInit();
    if (server_aof.state != AOF_ON) return;
    // Opened, and created if missing, before loading, so the descriptor is ready for appends once
    // replay ends.
    server_aof.fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (server_aof.fd == -1) {
        serverLog(LL_WARNING, "Can't open the append-only file: %s", strerror(errno));
        exit(1);
    }
    long long start = ustime();
    /* An empty file is a valid load of nothing: it gets its line too. */
    int ret = loadAppendOnlyFile(server.aof_filename);
    if (ret == AOF_OK || ret == AOF_EMPTY)
        serverLog(LL_NOTICE, "DB loaded from append only file: %.3f seconds", (float)(ustime() - start) / 1000000);
    // Sizes are taken from the descriptor after the load, which may have truncated the file.
    aofUpdateCurrentSize();
    server_aof.rewrite_base_size = server_aof.current_size;
    server_aof.fsync_offset = server_aof.current_size;
}

/* ------------------------------------------------------------------------ */
/* Run-time switch                                                          */
/* ------------------------------------------------------------------------ */

void killAppendOnlyChild(void) {
    if (server.child_type != CHILD_TYPE_AOF) return;
    pid_t pid = server.child_pid;
    serverLog(LL_NOTICE, "Killing running AOF rewrite child: %ld", (long)pid);
    int statloc;
    // SIGUSR1 marks a deliberate kill; the child is reaped here, retrying when a signal interrupts
    // the wait.
    if (kill(pid, SIGUSR1) != -1) {
        while (waitpid(pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    // The pending diff, temp files, child state and pipes are all dropped; none of them is used by
    // a later rewrite.
    aofRewriteBufferReset();
    aofRemoveTempFile(pid);
    resetChildState();
    server_aof.rewrite_time_start = -1;
    aofClosePipes();
}

void stopAppendOnly(void) {
    // A forced flush and then a direct fsync, so accepted writes reach the disk before the
    // descriptor closes; an fsync failure is only logged.
    serverAssert(server_aof.state != AOF_OFF);
    flushAppendOnlyFile(1);
    if (aofFsync(server_aof.fd) == -1) {
        serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(errno));
    } else {
        server_aof.fsync_offset = server_aof.current_size;
        server_aof.last_fsync = server.unixtime;
    }
    close(server_aof.fd);
    server_aof.fd = -1;
    server_aof.selected_db = -1;
    server_aof.state = AOF_OFF;
    server_aof.rewrite_scheduled = 0;
    killAppendOnlyChild();
    // The buffer is replaced, dropping anything the forced flush could not write.
    sdsfree(server_aof.buf);
    server_aof.buf = sdsempty();
}

// Turning the log on needs a rewrite: the state becomes AOF_WAIT_REWRITE, and
// backgroundRewriteDoneHandler moves it to AOF_ON once the new file holds the whole data set.
// Meanwhile feedAppendOnlyFile only feeds the rewrite buffer.
int startAppendOnly(void) {
    char cwd[MAXPATHLEN];
    serverAssert(server_aof.state == AOF_OFF);
    ensureAofBuffers();

    int newfd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (newfd == -1) {
        int en = errno;
        const char *cwdp = getcwd(cwd, MAXPATHLEN);
        serverLog(LL_WARNING,
                  "Zolva needs to enable the AOF but can't open the append only file %s (in server root dir %s): %s",
                  server.aof_filename, cwdp ? cwdp : "unknown", strerror(en));
        return C_ERR;
    }
    // Another kind of child is running: the rewrite is left for aofCron, and the state still goes
    // to waiting.
    if (hasActiveChildProcess() && server.child_type != CHILD_TYPE_AOF) {
        server_aof.rewrite_scheduled = 1;
        serverLog(LL_WARNING,
                  "AOF was enabled but there is already another background operation. An AOF background was "
                  "scheduled to start when possible.");
    } else {
        if (server.child_type == CHILD_TYPE_AOF) {
            serverLog(LL_WARNING,
                      "AOF was enabled but there is already an AOF rewriting in background. Stopping background AOF "
                      "and starting a rewrite now.");
            killAppendOnlyChild();
        }
        if (rewriteAppendOnlyFileBackground() == C_ERR) {
            close(newfd);
            serverLog(LL_WARNING,
                      "Zolva needs to enable the AOF but can't trigger a background AOF rewrite operation. Check the "
                      "above logs for more info about the error.");
            return C_ERR;
        }
    }
    server_aof.state = AOF_WAIT_REWRITE;
    server_aof.last_fsync = server.unixtime;
    server_aof.fd = newfd;

    // Errors left from before are cleared, so aofWriteDenied does not refuse writes because of the
    // old descriptor.
    if (server.aof_bio_fsync_status.load() == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the AOF fsync error in bio job");
        server.aof_bio_fsync_status.store(C_OK);
    }
    if (server_aof.last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the last error.");
        server_aof.last_write_status = C_OK;
    }
    return C_OK;
}

int updateAppendonly(configValue val, configValue prev, const char **err) {
    (void)prev;
    if (!server.el) return 1; /* start-up: the state follows the configuration */
    // Only a change acts: turning on while on, or off while off, does nothing.
    if (!val.ll && server_aof.state != AOF_OFF) {
        stopAppendOnly();
    } else if (val.ll && server_aof.state == AOF_OFF) {
        if (startAppendOnly() == C_ERR) {
            *err = "Unable to turn on AOF. Check server logs.";
            return 0;
        }
    }
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Rewrite: the child                                                       */
/* ------------------------------------------------------------------------ */

static ssize_t aofReadDiffFromParent(void) {
    // The pipe end is non-blocking (aofCreatePipes), so the loop ends when the pipe is empty,
    // closed or failing, and returns the bytes appended to child_diff.
    char buf[65536];
    ssize_t nread, total = 0;
    while ((nread = read(server_aof.pipe_read_data_from_parent, buf, sizeof(buf))) > 0) {
        server_aof.child_diff = sdscatlen(server_aof.child_diff, buf, nread);
        total += nread;
    }
    return total;
}

namespace {

/* Records of one aggregate key, batched AOF_REWRITE_ITEMS_PER_CMD at a time. */
struct batchWriter {
    rio *r;
    const char *cmd;
    size_t cmdlen;
    robj *key;
    long long remaining; /* items (or pairs) not yet written */
    int items_per_item;  /* 1, or 2 for pairs */
    int count = 0;       /* items written in the current record */

    // Called before each item; at the start of a record it writes the header for min(remaining,
    // 64) items. e.g. 150 list items give records of 64, 64 and 22, the header count being 2 +
    // batch * items_per_item (2 + 22 for the last RPUSH, 2 + 44 for 22 hash pairs).
    bool item() {
        if (count == 0) {
            long long batch = remaining > AOF_REWRITE_ITEMS_PER_CMD ? AOF_REWRITE_ITEMS_PER_CMD : remaining;
            if (!rioWriteBulkCount(r, '*', 2 + batch * items_per_item) || !rioWriteBulkString(r, cmd, cmdlen) ||
                !rioWriteBulkString(r, (const char *)key->ptr, sdslen((sds)key->ptr)))
                return false;
        }
        return true;
    }
    // Called after each item is written; count wraps at 64 so the next item() opens a new record.
    void done() {
        if (++count == AOF_REWRITE_ITEMS_PER_CMD) count = 0;
        remaining--;
    }
};

int rewriteListObject(rio *r, robj *key, robj *o) {
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    batchWriter w{r, "RPUSH", 5, key, (long long)listTypeLength(o), 1};
    listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
    listTypeEntry entry;
    while (listTypeNext(li, &entry)) {
        if (!w.item()) goto fail;
        {
            quicklistEntry *qe = &entry.entry;
            // A quicklist entry holds either bytes or an integer; both are written as bulk
            // strings.
            size_t ok = qe->value ? rioWriteBulkString(r, (const char *)qe->value, qe->sz)
                                  : rioWriteBulkLongLong(r, qe->longval);
            if (!ok) goto fail;
        }
        w.done();
    }
    listTypeReleaseIterator(li);
    return 1;
fail:
    listTypeReleaseIterator(li);
    return 0;
}

int rewriteSetObject(rio *r, robj *key, robj *o) {
    if (o->encoding != OBJ_ENCODING_INTSET && o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown set encoding");
    batchWriter w{r, "SADD", 4, key, (long long)setTypeSize(o), 1};
    setTypeIterator *si = setTypeInitIterator(o);
    sds ele;
    int64_t llele;
    int enc;
    while ((enc = setTypeNext(si, &ele, &llele)) != -1) {
        if (!w.item()) goto fail;
        if (!(enc == OBJ_ENCODING_INTSET ? rioWriteBulkLongLong(r, llele)
                                         : rioWriteBulkString(r, ele, sdslen(ele))))
            goto fail;
        w.done();
    }
    setTypeReleaseIterator(si);
    return 1;
fail:
    setTypeReleaseIterator(si);
    return 0;
}

int rewriteSortedSetObject(rio *r, robj *key, robj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        batchWriter w{r, "ZADD", 4, key, (long long)zzlLength(zl), 2};
        unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
        // An empty ziplist has no first entry, so there is nothing to write.
        if (!eptr) return 1;
        sptr = ziplistNext(zl, eptr);
        while (eptr != nullptr) {
            unsigned char *vstr;
            unsigned int vlen;
            long long vll;
            ziplistGet(eptr, &vstr, &vlen, &vll);
            // sptr points at the score stored right after each member in the ziplist.
            double score = zzlGetScore(sptr);
            if (!w.item()) return 0;
            // Score before member, the order ZADD takes them in.
            if (!rioWriteBulkDouble(r, score)) return 0;
            if (!(vstr ? rioWriteBulkString(r, (const char *)vstr, vlen) : rioWriteBulkLongLong(r, vll))) return 0;
            w.done();
            zzlNext(zl, &eptr, &sptr);
        }
        return 1;
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)o->ptr;
        batchWriter w{r, "ZADD", 4, key, (long long)zs->zsl->length, 2};
        // Level 0 of the skiplist links every node in score order.
        for (zskiplistNode *n = zs->zsl->header->level[0].forward; n; n = n->level[0].forward) {
            if (!w.item()) return 0;
            if (!rioWriteBulkDouble(r, n->score)) return 0;
            if (!rioWriteBulkString(r, n->ele, sdslen(n->ele))) return 0;
            w.done();
        }
        return 1;
    }
    serverPanic("Unknown sorted zset encoding");
}

// Writes the current field or value; an entry given as an integer is written in decimal. Returns 0
// on a failed write.
int rioWriteHashIteratorCursor(rio *r, hashTypeIterator *hi, int what) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = UINT_MAX;
    long long vll = LLONG_MAX;
    hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
    if (vstr) return (int)rioWriteBulkString(r, (const char *)vstr, vlen);
    return (int)rioWriteBulkLongLong(r, vll);
}

int rewriteHashObject(rio *r, robj *key, robj *o) {
    if (o->encoding != OBJ_ENCODING_ZIPLIST && o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    batchWriter w{r, "HMSET", 5, key, (long long)hashTypeLength(o), 2};
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != C_ERR) {
        if (!w.item() || !rioWriteHashIteratorCursor(r, hi, OBJ_HASH_KEY) ||
            !rioWriteHashIteratorCursor(r, hi, OBJ_HASH_VALUE)) {
            hashTypeReleaseIterator(hi);
            return 0;
        }
        w.done();
    }
    hashTypeReleaseIterator(hi);
    return 1;
}

// IDs as ms-seq text, the form XADD, XSETID and XCLAIM take; 48 bytes hold two 20-digit numbers
// and the dash.
std::string streamIDText(const streamID *id) {
    char buf[48];
    int len = snprintf(buf, sizeof(buf), "%llu-%llu", (unsigned long long)id->ms, (unsigned long long)id->seq);
    return std::string(buf, len);
}

/* One record of the given arguments. */
bool rioWriteRecord(rio *r, std::initializer_list<std::string_view> args) {
    if (!rioWriteBulkCount(r, '*', (long)args.size())) return false;
    for (std::string_view a : args)
        if (!rioWriteBulkString(r, a.data(), a.size())) return false;
    return true;
}

/* Whether a live entry has this ID: replayed claims only take such entries. */
bool streamHasLiveEntry(stream *s, streamID *id) {
    streamIterator si;
    // A range from id to id: a deleted entry yields nothing.
    streamIteratorStart(&si, s, id, id, 0);
    streamID found;
    int64_t numfields;
    int live = streamIteratorGetID(&si, &found, &numfields);
    streamIteratorStop(&si);
    return live;
}

/* A pending entry whose stream entry is gone has no command that brings it
 * back: such a stream is left to the zdb preamble. */
bool streamHasCommandForm(stream *s) {
    if (s->cgroups == nullptr) return true;
    bool ok = true;
    raxIterator gi;
    raxStart(&gi, s->cgroups);
    raxSeek(&gi, "^", nullptr, 0);
    // Stops at the first pending ID that has no live entry.
    while (ok && raxNext(&gi)) {
        raxIterator pi;
        raxStart(&pi, ((streamCG *)gi.data)->pel);
        raxSeek(&pi, "^", nullptr, 0);
        while (ok && raxNext(&pi)) {
            streamID id;
            // PEL keys are stored encoded; streamDecodeID turns them back into ms and seq.
            streamDecodeID(pi.key, &id);
            ok = streamHasLiveEntry(s, &id);
        }
        raxStop(&pi);
    }
    raxStop(&gi);
    return ok;
}

/* Every entry as an XADD with its ID; a stream without entries comes from an
 * XADD trimmed away at once. XSETID then restores the last ID, and each group
 * its last delivered ID, consumers and pending entries (owner, delivery time
 * and count). Every consumer is created explicitly: the claims of pending
 * entries whose stream entry is gone create nothing when replayed. */
int rewriteStreamObject(rio *r, robj *key, robj *o) {
    stream *s = (stream *)o->ptr;
    std::string_view k((const char *)key->ptr, sdslen((sds)key->ptr));
    if (s->length) {
        streamIterator si;
        streamIteratorStart(&si, s, nullptr, nullptr, 0);
        streamID id;
        int64_t numfields;
        while (streamIteratorGetID(&si, &id, &numfields)) {
            std::string idtext = streamIDText(&id);
            // 3 + numfields * 2 arguments: XADD, key, ID, then the field and value pairs.
            if (!rioWriteBulkCount(r, '*', 3 + numfields * 2) || !rioWriteBulkString(r, "XADD", 4) ||
                !rioWriteBulkString(r, (const char *)key->ptr, sdslen((sds)key->ptr)) ||
                !rioWriteBulkString(r, idtext.data(), idtext.size())) {
                streamIteratorStop(&si);
                return 0;
            }
            while (numfields--) {
                unsigned char *field, *value;
                int64_t field_len, value_len;
                streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
                if (!rioWriteBulkString(r, (const char *)field, field_len) ||
                    !rioWriteBulkString(r, (const char *)value, value_len)) {
                    streamIteratorStop(&si);
                    return 0;
                }
            }
        }
        streamIteratorStop(&si);
    } else {
        /* XADD refuses 0-0; XSETID below puts the real last ID back. */
        streamID first = s->last_id;
        // e.g. an emptied stream with last ID 5-3: XADD 5-3 with MAXLEN 0 creates the key and
        // trims its dummy entry at once.
        if (first.ms == 0 && first.seq == 0) first.seq = 1;
        if (!rioWriteRecord(r, {"XADD", k, "MAXLEN", "0", streamIDText(&first), "x", "y"})) return 0;
    }
    // Written for every stream, because the last ID can be higher than the newest remaining
    // entry's.
    if (!rioWriteRecord(r, {"XSETID", k, streamIDText(&s->last_id)})) return 0;
    if (s->cgroups == nullptr) return 1;

    raxIterator gi;
    raxStart(&gi, s->cgroups);
    raxSeek(&gi, "^", nullptr, 0);
    bool ok = true;
    while (ok && raxNext(&gi)) {
        streamCG *cg = (streamCG *)gi.data;
        std::string group((char *)gi.key, gi.key_len);
        // The group is created at its last delivered ID.
        ok = rioWriteRecord(r, {"XGROUP", "CREATE", k, group, streamIDText(&cg->last_id)});
        raxIterator ci;
        raxStart(&ci, cg->consumers);
        raxSeek(&ci, "^", nullptr, 0);
        while (ok && raxNext(&ci)) {
            streamConsumer *consumer = (streamConsumer *)ci.data;
            std::string name(consumer->name, sdslen(consumer->name));
            ok = rioWriteRecord(r, {"XGROUP", "CREATECONSUMER", k, group, name});
            raxIterator pi;
            raxStart(&pi, consumer->pel);
            raxSeek(&pi, "^", nullptr, 0);
            while (ok && raxNext(&pi)) {
                streamNACK *nack = (streamNACK *)pi.data;
                streamID id;
                streamDecodeID(pi.key, &id);
                // Idle 0 with TIME and RETRYCOUNT restores the delivery time and count; JUSTID
                // keeps the entry out of the reply.
                ok = rioWriteRecord(r, {"XCLAIM", k, group, name, "0", streamIDText(&id), "TIME",
                                        std::to_string(nack->delivery_time), "RETRYCOUNT",
                                        std::to_string(nack->delivery_count), "JUSTID", "FORCE"});
            }
            raxStop(&pi);
        }
        raxStop(&ci);
    }
    raxStop(&gi);
    return ok ? 1 : 0;
}

}  // namespace

// Writes the data set as commands: for each non-empty database a SELECT, then for each key one
// record or batched records, plus a PEXPIREAT when it has an expiry. Returns C_OK, C_ERR on a
// failed write, or AOF_REWRITE_NO_COMMAND_FORM at the first value it cannot express, leaving
// partial output the caller must discard.
int rewriteAppendOnlyFileRio(rio *aof) {
    size_t processed = 0;
    long long key_count = 0;
    long long updated_time = 0;

    for (int j = 0; j < server.dbnum; j++) {
        static const char selectcmd[] = "*2\r\n$6\r\nSELECT\r\n";
        zolvaDb *db = server.db + j;
        dict *d = db->dict;
        if (dictSize(d) == 0) continue;

        // The SELECT header goes out raw and the index follows as a bulk.
        if (rioWrite(aof, selectcmd, sizeof(selectcmd) - 1) == 0) return C_ERR;
        if (rioWriteBulkLongLong(aof, j) == 0) return C_ERR;

        dictIter di(d, true);
        while (dictEntry *de = di.next()) {
            sds keystr = (sds)dictGetKey(de);
            robj key, *o = dbEntryValue(de);
            initStaticStringObject(key, keystr);
            long long expiretime = getExpire(db, &key);

            if (o->type == OBJ_STRING) {
                static const char cmd[] = "*3\r\n$3\r\nSET\r\n";
                if (rioWrite(aof, cmd, sizeof(cmd) - 1) == 0) return C_ERR;
                if (rioWriteBulkString(aof, keystr, sdslen(keystr)) == 0) return C_ERR;
                if (sdsEncodedObject(o)) {
                    if (rioWriteBulkString(aof, (const char *)o->ptr, sdslen((sds)o->ptr)) == 0) return C_ERR;
                } else if (o->encoding == OBJ_ENCODING_INT) {
                    // An INT-encoded string holds its number in the pointer itself.
                    if (rioWriteBulkLongLong(aof, (long)o->ptr) == 0) return C_ERR;
                } else {
                    serverPanic("Unknown string encoding");
                }
            } else if (o->type == OBJ_LIST) {
                if (rewriteListObject(aof, &key, o) == 0) return C_ERR;
            } else if (o->type == OBJ_SET) {
                if (rewriteSetObject(aof, &key, o) == 0) return C_ERR;
            } else if (o->type == OBJ_ZSET) {
                if (rewriteSortedSetObject(aof, &key, o) == 0) return C_ERR;
            } else if (o->type == OBJ_HASH) {
                if (rewriteHashObject(aof, &key, o) == 0) return C_ERR;
            } else if (o->type == OBJ_STREAM && streamHasCommandForm((stream *)o->ptr)) {
                if (rewriteStreamObject(aof, &key, o) == 0) return C_ERR;
            } else if (int rw = o->type == OBJ_MODULE && moduleRewriteValue ? moduleRewriteValue(aof, &key, o) : -1;
                       rw != -1) { /* -1: the type has no command form */
                // rw is the hook's result: 1 written, 0 failed. Without a hook, or for a value
                // that is not a module, rw is -1 and the branches below decide.
                if (rw == 0) return C_ERR;
            }
            /* Module values have no command form yet, nor some streams: the
             * caller writes the data set as a zdb preamble instead, which
             * holds every type. */
            else if (o->type == OBJ_STREAM || o->type == OBJ_MODULE) {
                return AOF_REWRITE_NO_COMMAND_FORM;
            } else {
                serverPanic("Unknown object type");
            }

            // -1 means no expiry; the absolute millisecond time replays to the same deadline.
            if (expiretime != -1) {
                static const char cmd[] = "*3\r\n$9\r\nPEXPIREAT\r\n";
                if (rioWrite(aof, cmd, sizeof(cmd) - 1) == 0) return C_ERR;
                if (rioWriteBulkString(aof, keystr, sdslen(keystr)) == 0) return C_ERR;
                if (rioWriteBulkLongLong(aof, expiretime) == 0) return C_ERR;
            }

            /* Keep the parent's pipe from filling up. */
            if (aof->processed_bytes > processed + AOF_DRAIN_EVERY_BYTES) {
                processed = aof->processed_bytes;
                aofReadDiffFromParent();
            }
            // The clock is read only every 1024 keys, and progress is sent at most once a second.
            if ((key_count++ & 1023) == 0) {
                long long now = mstime();
                if (now - updated_time >= 1000) {
                    sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, key_count, "AOF rewrite");
                    updated_time = now;
                }
            }
            if (server.zdb_key_save_delay > 0) usleep(server.zdb_key_save_delay);
        }
    }
    return C_OK;
}

/* Progress of a preamble save: report, and take what the parent sent. */
static void aofPreambleProgress(size_t keys, const char *label) {
    sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, keys, label);
    aofReadDiffFromParent();
}

// Runs in the child: writes the data set to a temp file named after its own pid, then the diff the
// parent streamed meanwhile, and moves the result to filename. The ack pipes fix the last diff
// byte: the child sends '!', the parent stops sending and answers '!', and the data pipe is
// drained once more.
int rewriteAppendOnlyFile(char *filename) {
    rio aof;
    FILE *fp = nullptr;
    char tmpfile[256];
    char byte;

    tempChildFileName(tmpfile, sizeof(tmpfile), getpid());
    fp = fopen(tmpfile, "w");
    if (!fp) {
        serverLog(LL_WARNING, "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s",
                  strerror(errno));
        return C_ERR;
    }

    server_aof.child_diff = sdsempty();
    rioInitWithFile(&aof, fp);
    if (server.aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);

    // With the preamble option the data set goes out in zdb form at once; otherwise commands are
    // tried first.
    if (server.aof_use_zdb_preamble) {
        int error = 0;
        zdbSaveProgressHook = aofPreambleProgress;
        if (zdbSaveRio(&aof, &error, ZDBFLAGS_AOF_PREAMBLE, nullptr) == C_ERR) {
            errno = error ? error : EIO;
            goto werr;
        }
    } else {
        int ret = rewriteAppendOnlyFileRio(&aof);
        if (ret == AOF_REWRITE_NO_COMMAND_FORM) {
            serverLog(LL_NOTICE,
                      "The data set holds values without a command form: rewriting the AOF with a ZDB preamble.");
            // Everything written so far is dropped: the stdio buffer is flushed, the file cut to
            // zero and rewound, and the rio starts again at offset 0.
            if (fflush(fp) != 0 || ftruncate(fileno(fp), 0) == -1 || fseek(fp, 0, SEEK_SET) == -1) goto werr;
            rioInitWithFile(&aof, fp);
            if (server.aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);
            int error = 0;
            zdbSaveProgressHook = aofPreambleProgress;
            if (zdbSaveRio(&aof, &error, ZDBFLAGS_AOF_PREAMBLE, nullptr) == C_ERR) {
                errno = error ? error : EIO;
                goto werr;
            }
        } else if (ret == C_ERR) {
            goto werr;
        }
    }

    if (fflush(fp) != 0) goto werr;
    // The bulk is on disk before the handshake, so little work remains after it.
    if (fsync(fileno(fp)) != 0) goto werr;

    {
        /* Take what the parent sends for a while, so that less is left for
         * it to write at the end, while the event loop is stopped. */
        int nodata = 0;
        long long start = mstime();
        // Stops after one second, or after 20 waits of 1 ms in a row without data.
        while (mstime() - start < 1000 && nodata < 20) {
            if (aeWait(server_aof.pipe_read_data_from_parent, AE_READABLE, 1) <= 0) {
                nodata++;
                continue;
            }
            nodata = 0;
            aofReadDiffFromParent();
        }
    }

    if (write(server_aof.pipe_write_ack_to_parent, "!", 1) != 1) goto werr;
    // Non-blocking so that syncRead gives up after 5000 ms instead of hanging when the parent does
    // not answer.
    if (anetNonBlock(nullptr, server_aof.pipe_read_ack_from_parent) != 0) goto werr;
    if (syncRead(server_aof.pipe_read_ack_from_parent, &byte, 1, 5000) != 1 || byte != '!') goto werr;
    serverLog(LL_NOTICE, "Parent agreed to stop sending diffs. Finalizing AOF...");

    // After the ack the parent sends nothing more, so this read takes the last bytes left in the
    // pipe.
    aofReadDiffFromParent();
    serverLog(LL_NOTICE, "Concatenating %.2f MB of AOF diff received from parent.",
              (double)sdslen(server_aof.child_diff) / (1024 * 1024));
    {
        size_t bytes_to_write = sdslen(server_aof.child_diff);
        const char *buf = server_aof.child_diff;
        long long cow_updated_time = mstime();
        // The key count is taken once; every progress report during the diff copy repeats it.
        long long key_count = (long long)dbTotalServerKeyCount();
        while (bytes_to_write) {
            size_t chunk = bytes_to_write < AOF_DIFF_PIECE_BYTES ? bytes_to_write : AOF_DIFF_PIECE_BYTES;
            if (rioWrite(&aof, buf, chunk) == 0) goto werr;
            bytes_to_write -= chunk;
            buf += chunk;
            long long now = mstime();
            if (now - cow_updated_time >= 1000) {
                sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, key_count, "AOF rewrite");
                cow_updated_time = now;
            }
        }
    }

    replaceFileResult replaced;
    replaced = replaceFileWithTemp(fp, tmpfile, filename);
    // fp is cleared so the error path below does not fclose it again.
    fp = nullptr;
    if (replaced == REPLACE_FILE_WRITE_ERR) goto werr;
    if (replaced == REPLACE_FILE_RENAME_ERR) {
        serverLog(LL_WARNING, "Error moving temp append only file on the final destination: %s", strerror(errno));
        // The temp file is removed here; a write error is handled by werr instead.
        unlink(tmpfile);
        return C_ERR;
    }
    serverLog(LL_NOTICE, "SYNC append only file rewrite performed");
    return C_OK;

werr:
    serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
    if (fp) fclose(fp);
    unlink(tmpfile);
    return C_ERR;
}

/* ------------------------------------------------------------------------ */
/* Rewrite: the parent                                                      */
/* ------------------------------------------------------------------------ */

static void aofChildPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)privdata, (void)mask;
    char byte;
    // Any byte ends this handler: it is removed after one read, whatever came.
    if (read(fd, &byte, 1) == 1 && byte == '!') {
        serverLog(LL_NOTICE, "AOF rewrite child asks to stop sending diffs.");
        // From now on aofChildWriteDiffData stops, and new diff stays in the rewrite buffer for
        // the parent's final write.
        server_aof.stop_sending_diff = 1;
        if (write(server_aof.pipe_write_ack_to_child, "!", 1) != 1) {
            /* The child times out waiting and the rewrite fails: safe. */
            serverLog(LL_WARNING, "Can't send ACK to AOF child: %s", strerror(errno));
        }
    }
    aeDeleteFileEvent(server.el, server_aof.pipe_read_ack_from_child, AE_READABLE);
}

// Creates three pipes: parent-to-child data (fds 0 and 1, both ends non-blocking), child-to-parent
// ack (fds 2 and 3, its read end watched by aofChildPipeReadable) and parent-to-child ack (fds 4
// and 5).
int aofCreatePipes(void) {
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    if (pipe(fds) == -1) goto error;
    if (pipe(fds + 2) == -1) goto error;
    if (pipe(fds + 4) == -1) goto error;
    if (anetNonBlock(nullptr, fds[0]) != 0) goto error;
    if (anetNonBlock(nullptr, fds[1]) != 0) goto error;
    if (aeCreateFileEvent(server.el, fds[2], AE_READABLE, aofChildPipeReadable, nullptr) == AE_ERR) goto error;

    server_aof.pipe_write_data_to_child = fds[1];
    server_aof.pipe_read_data_from_parent = fds[0];
    server_aof.pipe_write_ack_to_parent = fds[3];
    server_aof.pipe_read_ack_from_child = fds[2];
    server_aof.pipe_write_ack_to_child = fds[5];
    server_aof.pipe_read_ack_from_parent = fds[4];
    server_aof.stop_sending_diff = 0;
    return C_OK;

error:
    serverLog(LL_WARNING, "Error opening /setting AOF rewrite IPC pipes: %s", strerror(errno));
    // Every end opened so far is closed; the event is created last, so nothing else needs undoing.
    for (int j = 0; j < 6; j++)
        if (fds[j] != -1) close(fds[j]);
    return C_ERR;
}

void aofClosePipes(void) {
    // Events go before the descriptors, so the loop never watches a closed fd; all six are set to
    // -1, which is how aofRewriteBufferAppend sees that no child pipe exists.
    if (server_aof.pipe_read_ack_from_child != -1)
        aeDeleteFileEvent(server.el, server_aof.pipe_read_ack_from_child, AE_READABLE);
    if (server_aof.pipe_write_data_to_child != -1)
        aeDeleteFileEvent(server.el, server_aof.pipe_write_data_to_child, AE_WRITABLE);
    int *fds[6] = {&server_aof.pipe_write_data_to_child, &server_aof.pipe_read_data_from_parent,
                   &server_aof.pipe_write_ack_to_parent, &server_aof.pipe_read_ack_from_child,
                   &server_aof.pipe_write_ack_to_child,  &server_aof.pipe_read_ack_from_parent};
    for (int *fd : fds) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
}

int rewriteAppendOnlyFileBackground(void) {
    // Only one child at a time; callers that find one busy schedule the rewrite instead.
    if (hasActiveChildProcess()) return C_ERR;
    ensureAofBuffers();
    if (aofCreatePipes() != C_OK) return C_ERR;

    pid_t childpid = zolvaFork(CHILD_TYPE_AOF);
    // In the child: the exit code, 0 or 1, is what backgroundRewriteDoneHandler receives.
    if (childpid == 0) {
        char tmpfile[256];
        /* aof_rewrite_cpulist is accepted but not applied. */
        if (server.set_proc_title) zolvaSetProcTitle("zolva-aof-rewrite");
        tempBgFileName(tmpfile, sizeof(tmpfile), getpid());
        if (rewriteAppendOnlyFile(tmpfile) == C_OK) {
            sendChildCowInfo(CHILD_INFO_TYPE_AOF_COW_SIZE, "AOF rewrite");
            exitFromChild(0);
        }
        exitFromChild(1);
    }
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't rewrite append only file in background: fork: %s", strerror(errno));
        aofClosePipes();
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background append only file rewriting started by pid %ld", (long)childpid);
    moduleServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_AOF_START);
    server_aof.rewrite_scheduled = 0;
    server_aof.rewrite_time_start = time(nullptr);
    /* The first record of the rewrite buffer must say its database. */
    server_aof.selected_db = -1;
    /* Replicas may have loaded a snapshot without some script this
     * rewrite drops: EVALSHA of it must reach them as EVAL again. */
    replicationScriptCacheFlush();
    return C_OK;
}

void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    tempBgFileName(tmpfile, sizeof(tmpfile), childpid);
    bgUnlinkFile(tmpfile);
    tempChildFileName(tmpfile, sizeof(tmpfile), childpid);
    bgUnlinkFile(tmpfile);
}

// Runs in the parent when the child exits. On success it appends the diff the child never got,
// syncs by policy, renames the file over the configured name and, with the log on, swaps
// descriptors. Any failure goes to cleanup and the old file stays in use; cleanup closes the
// pipes, drops the rewrite buffer and temp files, and schedules another rewrite while the log
// waits for its first one.
void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    bool finished = false;
    if (!bysignal && exitcode == 0) {
        int newfd, oldfd;
        char tmpfile[256];
        long long now = ustime();
        long long start;

        serverLog(LL_NOTICE, "Background AOF rewrite terminated with success");
        tempBgFileName(tmpfile, sizeof(tmpfile), server.child_pid);
        newfd = open(tmpfile, O_WRONLY | O_APPEND);
        if (newfd == -1) {
            serverLog(LL_WARNING, "Unable to open the temporary AOF produced by the child: %s", strerror(errno));
            goto cleanup;
        }

        start = ustime();
        // The blocks still in the list are exactly the diff the child never received.
        if (aofRewriteBufferWrite(newfd) == -1) {
            serverLog(LL_WARNING, "Error trying to flush the parent diff to the rewritten AOF: %s", strerror(errno));
            close(newfd);
            goto cleanup;
        }
        latencyAddSampleIfNeeded("aof-rewrite-diff-write", elapsedMs(start));

        // everysec queues the sync in the background; with no fsync policy nothing is synced here.
        if (server.aof_fsync == AOF_FSYNC_EVERYSEC) {
            aof_background_fsync(newfd);
        } else if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
            start = ustime();
            if (aofFsync(newfd) == -1) {
                serverLog(LL_WARNING, "Error trying to fsync the parent diff to the rewritten AOF: %s",
                          strerror(errno));
                close(newfd);
                goto cleanup;
            }
            latencyAddSampleIfNeeded("aof-rewrite-done-fsync", elapsedMs(start));
        }

        serverLog(LL_NOTICE, "Residual parent diff successfully flushed to the rewritten AOF (%.2f MB)",
                  (double)aofRewriteBufferSize() / (1024 * 1024));

        if (server_aof.fd == -1) {
            /* Holding the old file open means the rename does not drop its
             * last reference here: the background close job does. */
            oldfd = open(server.aof_filename, O_RDONLY | O_NONBLOCK);
        } else {
            oldfd = -1;
        }

        start = ustime();
        if (rename(tmpfile, server.aof_filename) == -1) {
            serverLog(LL_WARNING, "Error trying to rename the temporary AOF file %s into %s: %s", tmpfile,
                      server.aof_filename, strerror(errno));
            close(newfd);
            if (oldfd != -1) close(oldfd);
            goto cleanup;
        }
        /* Until the directory is on disk, a power loss could bring the old
         * file back without the writes the new one takes from now on. */
        if (fsyncParentDir(server.aof_filename) == -1)
            serverLog(LL_WARNING, "Error trying to fsync the directory of the AOF file %s: %s", server.aof_filename,
                      strerror(errno));
        latencyAddSampleIfNeeded("aof-rename", elapsedMs(start));

        // With the log off the new file is only put in place; with it on, the new descriptor
        // replaces the old one and the size and sync marks restart at the new length.
        if (server_aof.fd == -1) {
            close(newfd);
        } else {
            oldfd = server_aof.fd;
            server_aof.fd = newfd;
            // -1 makes the first record in the new file a SELECT.
            server_aof.selected_db = -1;
            aofUpdateCurrentSize();
            server_aof.rewrite_base_size = server_aof.current_size;
            server_aof.fsync_offset = server_aof.current_size;
            server_aof.last_fsync = server.unixtime;
            /* Its records reached the new file through the rewrite buffer. */
            sdsfree(server_aof.buf);
            server_aof.buf = sdsempty();
        }

        server_aof.lastbgrewrite_status = C_OK;
        finished = true;
        serverLog(LL_NOTICE, "Background AOF rewrite finished successfully");
        // A log waiting for its first rewrite is on from now.
        if (server_aof.state == AOF_WAIT_REWRITE) server_aof.state = AOF_ON;
        if (oldfd != -1) bioCreateCloseJob(oldfd);
        serverLog(LL_VERBOSE, "Background AOF rewrite signal handler took %lldus", ustime() - now);
    } else if (!bysignal && exitcode != 0) {
        server_aof.lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated with error");
    } else {
        // SIGUSR1 is what killAppendOnlyChild sends, so it does not count as a failed rewrite.
        if (bysignal != SIGUSR1) server_aof.lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated by signal %d", bysignal);
    }

cleanup:
    aofClosePipes();
    aofRewriteBufferReset();
    aofRemoveTempFile(server.child_pid);
    // Duration of this rewrite in seconds.
    server_aof.rewrite_time_last = time(nullptr) - server_aof.rewrite_time_start;
    server_aof.rewrite_time_start = -1;
    // If the first rewrite after turning the log on failed, aofCron tries again.
    if (server_aof.state == AOF_WAIT_REWRITE) server_aof.rewrite_scheduled = 1;
    moduleServerEvent(MODULE_EVENT_PERSISTENCE,
                      finished ? MODULE_SUBEVENT_PERSISTENCE_ENDED : MODULE_SUBEVENT_PERSISTENCE_FAILED);
}

void bgrewriteaofCommand(client *c) {
    // A rewrite already running is an error; another kind of child only schedules one.
    if (server.child_type == CHILD_TYPE_AOF) {
        addReplyError(c, "Background append only file rewriting already in progress");
    } else if (hasActiveChildProcess()) {
        server_aof.rewrite_scheduled = 1;
        addReplyStatus(c, "Background append only file rewriting scheduled");
    } else if (rewriteAppendOnlyFileBackground() == C_OK) {
        addReplyStatus(c, "Background append only file rewriting started");
    } else {
        addReplyError(c,
                      "Can't execute an AOF background rewriting. Please check the server logs for more "
                      "information.");
    }
}

/* ------------------------------------------------------------------------ */
/* Cron, shutdown, INFO                                                     */
/* ------------------------------------------------------------------------ */

void aofCron(void) {
    if (!hasActiveChildProcess() && server_aof.rewrite_scheduled) rewriteAppendOnlyFileBackground();

    if (server_aof.state == AOF_ON && !hasActiveChildProcess() && server.aof_rewrite_perc &&
        server_aof.current_size > server.aof_rewrite_min_size) {
        // e.g. base 100 MB and current 250 MB: 250 * 100 / 100 - 100 = 150% growth, so with
        // aof_rewrite_perc 100 a rewrite starts. A base of 0 counts as 1 to avoid a division by
        // zero.
        long long base = server_aof.rewrite_base_size ? server_aof.rewrite_base_size : 1;
        long long growth = (server_aof.current_size * 100 / base) - 100;
        if (growth >= server.aof_rewrite_perc) {
            serverLog(LL_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
            rewriteAppendOnlyFileBackground();
        }
    }

    // Retries a write held back by a pending fsync.
    if (server_aof.state == AOF_ON && server_aof.flush_postponed_start) flushAppendOnlyFile(0);

    run_with_period(1000) {
        // After a failed write the buffer is retried once a second; success also clears
        // last_write_status.
        if (server_aof.state == AOF_ON && server_aof.last_write_status == C_ERR) flushAppendOnlyFile(0);
    }
}

int aofPrepareForShutdown(void) {
    if (server_aof.state == AOF_OFF) return C_OK;
    // Killing the child leaves the file as it was before the rewrite started.
    if (server.child_type == CHILD_TYPE_AOF) {
        /* Without the first rewrite the file does not hold the data set. */
        if (server_aof.state == AOF_WAIT_REWRITE) {
            serverLog(LL_WARNING, "Writing initial AOF, can't exit.");
            return C_ERR;
        }
        serverLog(LL_WARNING, "There is a child rewriting the AOF. Killing it!");
        killAppendOnlyChild();
    }
    serverLog(LL_NOTICE, "Calling fsync() on the AOF file.");
    // Forced, so the shutdown does not wait out an everysec postponement.
    flushAppendOnlyFile(1);
    if (server_aof.fd != -1 && aofFsync(server_aof.fd) == -1)
        serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
    return C_OK;
}

int aofRewriteInProgress(void) { return server.child_type == CHILD_TYPE_AOF; }

const char *aofLastWriteStatusName(void) {
    // err if either the main thread's write or the background fsync failed.
    return (server_aof.last_write_status == C_OK && server.aof_bio_fsync_status.load() == C_OK) ? "ok" : "err";
}

// Writes are refused only with the log on, after a failed write or a failed background fsync.
int aofWriteDenied(void) {
    if (server_aof.state == AOF_OFF) return 0;
    if (server_aof.last_write_status == C_ERR) return 1;
    return server.aof_bio_fsync_status.load() == C_ERR;
}

int aofLastWriteErrno(void) {
    // A write error takes precedence over the background fsync errno.
    if (server_aof.last_write_status == C_ERR) return server_aof.last_write_errno;
    return server.aof_bio_fsync_errno.load();
}

size_t aofBufferMemory(void) {
    // Counts the whole allocation of the buffer, used plus free, but only the used bytes of the
    // rewrite blocks.
    return (server_aof.buf ? sdslen(server_aof.buf) + sdsavail(server_aof.buf) : 0) + aofRewriteBufferSize();
}

sds aofInfoFields(sds info) {
    if (server_aof.state == AOF_OFF) return info;
    return infoAppendFields(info, {
                                      {"aof_current_size", (long long)server_aof.current_size},
                                      {"aof_base_size", (long long)server_aof.rewrite_base_size},
                                      {"aof_pending_rewrite", server_aof.rewrite_scheduled},
                                      {"aof_buffer_length", sdslen(server_aof.buf)},
                                      {"aof_rewrite_buffer_length", aofRewriteBufferSize()},
                                      {"aof_pending_bio_fsync", bioPendingJobsOfType(BIO_KIND_AOF_FSYNC)},
                                      {"aof_delayed_fsync", server_aof.delayed_fsync},
                                  });
}
