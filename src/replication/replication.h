/* replication: keeping replicas identical to their master.
 *
 * Master side (replication.cpp): every write that dispatch propagates is
 * encoded once in the request format, appended to the circular backlog and
 * sent to every replica; each byte advances the master offset. A replica
 * that (re)connects asks with PSYNC to continue from its offset under a
 * replication id: it continues from the backlog ("+CONTINUE") or gets a full
 * resynchronisation ("+FULLRESYNC"): a snapshot from a file or streamed to
 * its socket, then the commands accumulated meanwhile. Replicas acknowledge
 * their offset; WAIT and min-replicas-to-write build on that.
 *
 * Replica side (replica.cpp): REPLICAOF connects to a master, shakes hands,
 * asks with PSYNC, loads a full payload (from a temporary file or straight
 * from the socket) and applies the stream through the master link client,
 * relaying exactly the bytes it applied to its own replicas so that they
 * share the master's id and offsets. A lost link is kept as the cached
 * master, for a partial resynchronisation on reconnection or promotion.
 *
 * Guarantees: a replica that cannot keep up is dropped by its output limit;
 * the master never blocks on one. Bytes from a peer are outside input: a
 * malformed reply or payload ends that link and the replica retries; a
 * half-loaded payload is never left in place of a data set. */
#pragma once

#include <ctime>

#include "core/server.h"
#include "persist/zdb.h"

/* A replica's state on its master (client.repl.sync_state). */
#define REPLICA_STATE_NONE 0
#define REPLICA_WAIT_SNAPSHOT 6     /* waiting for a snapshot child to start */
#define REPLICA_WAIT_SNAPSHOT_END 7 /* attached to a running snapshot; the stream accumulates */
#define REPLICA_SEND_SNAPSHOT 8     /* the snapshot file is being sent */
#define REPLICA_ONLINE 9            /* receives the command stream */

/* client.repl.capabilities */
#define REPLICA_CAPA_NONE 0
#define REPLICA_CAPA_EOF (1 << 0)    /* understands the EOF-marked diskless payload */
#define REPLICA_CAPA_PSYNC2 (1 << 1) /* understands "+CONTINUE <id>" */

/* The replica's own state (server_repl.repl_state); the numbers order them. */
#define REPL_STATE_IDLE 0
#define REPL_STATE_TO_CONNECT 1
#define REPL_STATE_CONNECT_WAIT 2
#define REPL_STATE_AWAIT_PING 3
#define REPL_STATE_SEND_CONF 4
#define REPL_STATE_AWAIT_AUTH 5
#define REPL_STATE_AWAIT_PORT 6
#define REPL_STATE_AWAIT_IP 7
#define REPL_STATE_AWAIT_CAPA 8
#define REPL_STATE_PSYNC_READY 9
#define REPL_STATE_AWAIT_PSYNC 10
#define REPL_STATE_TRANSFER 11
#define REPL_STATE_STREAMING 12

/* "repl-diskless-load" */
#define REPL_DISKLESS_LOAD_DISABLED 0
#define REPL_DISKLESS_LOAD_WHEN_DB_EMPTY 1
#define REPL_DISKLESS_LOAD_SWAPDB 2

/* FAILOVER */
#define NO_FAILOVER 0
#define FAILOVER_WAIT_FOR_SYNC 1
#define FAILOVER_IN_PROGRESS 2

#define CONFIG_REPL_BACKLOG_MIN_SIZE (1024 * 16)
#define REPL_SCRIPT_CACHE_MAX 10000
#define REPL_SYNCIO_TIMEOUT_MS 5000

struct connection;

/* Process-wide replication state; the configuration parameters stay in
 * `server` (repl-*, replica-*, min-replicas-*, masterhost/masterport). */
struct replicationServerState {
    /* --- master side ---------------------------------------------------- */
    long long master_repl_offset;   /* bytes of stream produced (or, on a replica, received) */
    char *backlog;                  /* circular buffer of backlog_size bytes, or null */
    long long backlog_size;         /* its size (repl-backlog-size when created) */
    long long backlog_idx;          /* where the next byte goes */
    long long backlog_histlen;      /* valid bytes */
    long long backlog_off;          /* offset of the oldest byte held */
    time_t no_slaves_since;         /* since when no replica is connected */
    int slaveseldb;                 /* database last selected in the stream, -1: none */
    int good_slaves_count;
    list *clients_waiting_acks;     /* clients blocked in WAIT */
    int get_ack_from_slaves;        /* ask for acknowledgements before the next sleep */
    long long last_wait_offset;     /* last WAIT requirement met, to spare recounting */
    int last_wait_numreplicas;
    /* Diskless transfer. */
    int zdb_pipe_read;              /* data from the child, -1 when none */
    int zdb_child_exit_pipe;        /* closing it lets the child exit */
    connection **zdb_pipe_conns;
    int zdb_pipe_numconns;
    int zdb_pipe_numconns_writing;
    char *zdb_pipe_buff;
    int zdb_pipe_bufflen;
    int zdb_file_for_replication;   /* the snapshot file was made for replicas only */
    /* FAILOVER */
    int failover_state;
    long long failover_end_time;    /* Unix ms; 0: no deadline */
    int force_failover;
    char *target_replica_host;
    int target_replica_port;
    /* Replication script cache: digests EVALSHA may be propagated as. */
    struct dict *repl_scriptcache_dict;
    list *repl_scriptcache_fifo;
    long long stat_sync_full, stat_sync_partial_ok, stat_sync_partial_err;

    /* --- replica side --------------------------------------------------- */
    int repl_state;                 /* REPL_STATE_* */
    client *master;                 /* the master link, or null */
    client *cached_master;          /* the link kept for a partial resynchronisation */
    connection *repl_transfer_s;    /* handshake and payload connection */
    long long repl_transfer_size;   /* -1 until the "$" line; 0 for an EOF-marked payload */
    long long repl_transfer_read;
    long long repl_transfer_last_fsync_off;
    int repl_transfer_fd;           /* temporary file, -1 when none */
    char *repl_transfer_tmpfile;
    time_t repl_transfer_lastio;
    char master_replid[41];         /* from +FULLRESYNC */
    long long master_initial_offset; /* -1 until known */
    time_t repl_down_since;         /* 0 while the link is up */
    int repl_handshake_sent;        /* which handshake replies are still due */
};

extern replicationServerState server_repl;

/* --- Set-up, cron, hooks of the core (replication.cpp) ----------------------- */

void replicationInit(void);
/* Once per second (every 100 ms during a FAILOVER), from serverCron. */
void replicationCron(void);
/* From beforeSleep: GETACK requests, WAIT unblocking, FAILOVER progress. */
void replicationBeforeSleep(void);
/* propagate() with PROP_REPL. */
void replicationFeedSlaves(list *slaves, int dictid, robj **argv, int argc);
/* The master's exact stream, relayed by a replica to its replicas and backlog. */
void replicationFeedSlavesFromMasterStream(list *slaves, const char *buf, size_t buflen);
/* freeClient: a replica leaves the lists, its transfer state goes. */
void replicationFreeReplicaState(client *c);
/* Whether writes must be refused for too few good replicas. */
bool replicationTooFewGoodReplicas(void);
/* A snapshot child ended (snapshot.cpp): hand its outcome to the replicas
 * waiting for it. */
void updateSlavesWaitingBgsave(int bgsaveerr, int type);
/* What a save should record of the stream (repl-stream-db, id, offset). */
zdbSaveInfo *replicationPopulateSaveInfo(zdbSaveInfo *rsi);
/* After loading the snapshot at start-up: resume as that history. */
void replicationRestoreFromSaveInfo(const zdbSaveInfo *rsi, bool from_aof);
/* The INFO "replication" section. */
sds genReplicationInfoString(sds info);
/* Whether a client output may be written now (replicas wait for their snapshot). */
bool replicationReplicaMayWrite(client *c);

void changeReplicationId(void);
void clearReplicationId2(void);
void shiftReplicationId(void);
void createReplicationBacklog(void);
void resizeReplicationBacklog(long long newsize);
void freeReplicationBacklog(void);
void feedReplicationBacklog(const void *ptr, size_t len);
long long addReplyReplicationBacklog(client *c, long long offset);
char *replicationGetSlaveName(client *c);
void refreshGoodSlavesCount(void);
int replicationCountAcksByOffset(long long offset);
void replicationRequestAckFromSlaves(void);
void processClientsWaitingReplicas(void);
void unblockClientWaitingReplicas(client *c);
void disconnectSlaves(void);
void replicationStartPendingFork(void);
int startBgsaveForReplication(int mincapa);
void flushSlavesOutputBuffers(void);
void abortFailover(const char *err);
void clearFailoverState(void);
const char *getFailoverStateString(void);
void replicationScriptCacheInit(void);
void replicationScriptCacheAdd(sds sha1);
int replicationScriptCacheExists(sds sha1);
void replicationScriptCacheFlush(void);

/* --- Replica side (replica.cpp) -------------------------------------------- */

void replicationSetMaster(char *ip, int port);
void replicationUnsetMaster(void);
int connectWithMaster(void);
int cancelReplicationHandshake(int reconnect);
/* The master link is being freed: kept as the cached master (returns true:
 * freeClient must stop) unless it broke the protocol or is blocked. */
bool replicationHandleMasterFree(client *c);
/* The master link ran a command: advance the applied offset and relay the
 * bytes applied to our replicas and backlog. */
void replicationMasterCommandProcessed(client *c);
void replicationSendAck(void);
void replicationSendNewlineToMaster(void);
long long replicationGetSlaveOffset(void);
/* The replica duties of the cron (time-outs, reconnection, acknowledgements). */
void replicationReplicaCron(void);
/* "replicaof" at start-up: connect once the server runs. */
void replicationStartupConnect(void);
const char *replicationStateName(int state);
void replicationDiscardCachedMaster(void);
void replicationCacheMasterUsingMyself(void);

void syncCommand(client *c);
void replconfCommand(client *c);
void waitCommand(client *c);
void roleCommand(client *c);
void failoverCommand(client *c);
void replicaofCommand(client *c);
