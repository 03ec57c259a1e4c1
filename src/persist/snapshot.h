/* snapshot: the data set on disk. Synchronous and background saves of the
 * whole keyspace to "dbfilename" in "dir", the save points of the cron,
 * loading at start-up with progress reporting, and SAVE, BGSAVE.
 *
 * Guarantees: a save writes "temp-<pid>.zdb" and renames it over the target
 * only once it is complete and fsynced, so a crash never leaves a partial
 * file under the configured name. A background save runs in a forked child
 * (core/childproc.h) while the parent goes on serving; its outcome is
 * applied when the cron reaps it. While a file loads, clients are served
 * every few megabytes and refused with -LOADING. */
#pragma once

#include <sys/types.h>

#include "core/server.h"
#include "persist/rio.h"
#include "persist/zdb.h"

/* What the running snapshot child writes to. */
#define ZDB_CHILD_TYPE_NONE 0
#define ZDB_CHILD_TYPE_DISK 1   /* a file */
#define ZDB_CHILD_TYPE_SOCKET 2 /* replica sockets */

/* Why writes are refused (writeCommandsDeniedByDiskError). */
#define DISK_ERROR_TYPE_NONE 0
#define DISK_ERROR_TYPE_ZDB 1
#define DISK_ERROR_TYPE_AOF 2

/* Both return C_OK or C_ERR (logged). */
int zdbSave(const char *filename, zdbSaveInfo *rsi);
int zdbSaveBackground(const char *filename, zdbSaveInfo *rsi);
/* C_OK, or C_ERR with errno; ENOENT only when the file does not exist. */
int zdbLoad(const char *filename, zdbSaveInfo *rsi, int zdbflags);
/* The replication information a save should carry, or null for none. */
zdbSaveInfo *zdbPopulateSaveInfo(zdbSaveInfo *rsi);

void zdbRemoveTempFile(pid_t childpid, int from_signal);
/* Stops the running snapshot child; its state is cleaned up when reaped. */
void killZDBChild(void);
void backgroundSaveDoneHandler(int exitcode, int bysignal);

/* Loading state, for INFO and the LOADING refusal. */
void startLoading(size_t size, int zdbflags, int async);
void startLoadingFile(size_t size, const char *filename, int zdbflags);
void loadingProgress(off_t pos);
void stopLoading(int success);
void zdbLoadProgressCallback(rio *r, const void *buf, size_t len);
/* At start-up: the data set from disk; a failure other than a missing file
 * ends the process. */
void loadDataFromDisk(void);

/* Run by the cron: save points and the scheduled BGSAVE. */
void snapshotCron(void);
void snapshotScheduledCron(void);
/* At shutdown: stops a running child; C_ERR when the final save failed. */
int snapshotPrepareForShutdown(int flags);

/* DISK_ERROR_TYPE_*: why write commands are refused right now. */
int writeCommandsDeniedByDiskError(void);

void saveCommand(client *c);
void bgsaveCommand(client *c);
