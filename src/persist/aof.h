/* aof: the append-only file. Every write that command dispatch propagates is
 * appended, in the request wire format, to "appendfilename"; replaying the
 * file at start-up rebuilds the data set. A forked child rewrites the file
 * from the data set itself (optionally as a zdb preamble followed by
 * commands) while the parent streams it the commands that arrive meanwhile.
 *
 * Guarantees:
 * - Commands of one event-loop iteration are written with one write, in
 *   beforeSleep, before any reply of that iteration goes out; with
 *   "appendfsync always" they are also fsynced first, so an acknowledged
 *   write survives the death of the process.
 * - The file under the configured name is always a complete log: a rewrite
 *   builds a temporary file, appends what the child missed and renames it
 *   over the old one only once it is whole.
 * - A write failure keeps the unwritten commands in the buffer and refuses
 *   writes (MISCONF) until a later write succeeds; under "always" it ends
 *   the process instead, since acknowledging would be a lie. */
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>

#include "base/adlist.h"
#include "base/sds.h"
#include "core/config.h"
#include "core/server.h"
#include "persist/rio.h"

/* State of the log. */
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_WAIT_REWRITE 2 /* switched on at run time: the first rewrite runs */

/* loadAppendOnlyFile results (failures that cannot be survived end the process). */
#define AOF_OK 0
#define AOF_NOT_EXIST 1
#define AOF_EMPTY 2

#define AOF_RW_BUF_BLOCK_SIZE (1024 * 1024 * 10)

struct aofRewriteBlock {
    unsigned long used, free;
    char buf[AOF_RW_BUF_BLOCK_SIZE];
};

struct aofServerState {
    int state;
    int fd;
    int selected_db; /* -1 forces a SELECT before the next record */
    sds buf;         /* records of this iteration not yet written */
    off_t current_size;
    off_t rewrite_base_size;
    off_t fsync_offset;
    time_t last_fsync;
    time_t flush_postponed_start;
    unsigned long delayed_fsync;
    int last_write_status;
    int last_write_errno;
    time_t last_write_error_log;
    int rewrite_scheduled;
    time_t rewrite_time_start;
    time_t rewrite_time_last;
    int lastbgrewrite_status;
    list *rewrite_buf_blocks; /* of aofRewriteBlock */
    int pipe_write_data_to_child, pipe_read_data_from_parent;
    int pipe_write_ack_to_parent, pipe_read_ack_from_child;
    int pipe_write_ack_to_child, pipe_read_ack_from_parent;
    int stop_sending_diff;
    sds child_diff; /* in the rewrite child: what the parent sent */
    int flush_sleep; /* DEBUG AOF-FLUSH-SLEEP, microseconds */
};

extern aofServerState server_aof;

/* Called by initServer-time code: sets the state from "appendonly". */
void aofInit(void);

/* Propagation and writing. */
void feedAppendOnlyFile(zolvaCommand *cmd, int dictid, robj **argv, int argc);
sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv);
sds catAppendOnlyExpireAtCommand(sds buf, zolvaCommand *cmd, robj *key, robj *seconds);
void flushAppendOnlyFile(int force);
ssize_t aofWrite(int fd, const char *buf, size_t len);
void aofUpdateCurrentSize(void);
int aofFsyncInProgress(void);
void aof_background_fsync(int fd);

/* Run-time switch. */
int startAppendOnly(void);
void stopAppendOnly(void);
/* The "appendonly" configuration hook. */
int updateAppendonly(configValue val, configValue prev, const char **err);

/* Rewrite. */
int rewriteAppendOnlyFileBackground(void);
int rewriteAppendOnlyFile(char *filename);
int rewriteAppendOnlyFileRio(rio *aof);
/* Weak: childproc tests the address before dispatching a finished child. */
__attribute__((weak)) void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void killAppendOnlyChild(void);
void aofRemoveTempFile(pid_t childpid);
int aofCreatePipes(void);
void aofClosePipes(void);
void aofRewriteBufferReset(void);
unsigned long aofRewriteBufferSize(void);
void aofRewriteBufferAppend(unsigned char *s, unsigned long len);
ssize_t aofRewriteBufferWrite(int fd);

/* Loading. */
#define AOF_READ_OK 1
#define AOF_READ_EOF 0        /* a clean end, between commands */
#define AOF_READ_TRUNCATED -1 /* the file ends inside a command */
#define AOF_READ_FORMAT -2    /* not a command of the log's format */
#define AOF_READ_ERROR -3     /* the read itself failed */
/* Reads the next command of the log: AOF_READ_OK with *argvp (zmalloc'ed,
 * the caller owns it and its values) and *argcp set, else nothing allocated.
 * No length read from the file sizes anything beyond what file_size says is
 * left. */
int aofReadCommand(FILE *fp, off_t file_size, robj ***argvp, int *argcp);
int loadAppendOnlyFile(char *filename);
/* At start-up with "appendonly yes": opens the file and replays it. */
void loadAppendOnlyFileAtStartup(void);

/* Cron, shutdown, INFO, refusal of writes. */
void aofCron(void);
int aofPrepareForShutdown(void);
sds aofInfoFields(sds info);
int aofRewriteInProgress(void);
const char *aofLastWriteStatusName(void);
/* Whether writes must be refused for an append-only write or fsync error;
 * aofLastWriteErrno() is the error to show. */
int aofWriteDenied(void);
int aofLastWriteErrno(void);
size_t aofBufferMemory(void);

void bgrewriteaofCommand(client *c);
