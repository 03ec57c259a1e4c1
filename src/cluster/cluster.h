/* cluster: the sharded cluster mode ("cluster-enabled yes").
 *
 * The keyspace is split into CLUSTER_SLOTS hash slots, each served by one
 * master. Every node keeps a table of all the nodes and of slot ownership,
 * and talks to each of them over a binary bus on a second port, where nodes
 * ping each other with gossip, agree on failures by majority, elect a
 * replica to replace a failed master and converge on slot ownership by
 * configuration epochs. This header is what the rest of the server uses:
 * start-up and periodic hooks, the slot-to-key index, the redirection
 * decision of the dispatcher, and PUBLISH propagation.
 *
 * Guarantees:
 * - Everything runs on the main thread.
 * - Every state change that must survive a restart is written to the nodes
 *   file before the next sleep (synced for epochs and votes); a failed
 *   required write stops the process.
 * - A bus message is decoded and checked (cluster_wire.h) before any of its
 *   fields is used; a malformed one closes its link or is dropped. */
#pragma once

#include <cstdint>

#include "cluster/cluster_wire.h"
#include "core/server.h"

struct clusterNode;
struct clusterLink;
struct rax;
struct list;

/* Cluster states. */
#define CLUSTER_OK 0
#define CLUSTER_FAIL 1

/* Redirection codes of getNodeByQuery. */
#define CLUSTER_REDIR_NONE 0
#define CLUSTER_REDIR_CROSS_SLOT 1
#define CLUSTER_REDIR_UNSTABLE 2
#define CLUSTER_REDIR_ASK 3
#define CLUSTER_REDIR_MOVED 4
#define CLUSTER_REDIR_DOWN_STATE 5
#define CLUSTER_REDIR_DOWN_UNBOUND 6
#define CLUSTER_REDIR_DOWN_RO_STATE 7

/* todo_before_sleep bits. */
#define CLUSTER_TODO_HANDLE_FAILOVER (1 << 0)
#define CLUSTER_TODO_UPDATE_STATE (1 << 1)
#define CLUSTER_TODO_SAVE_CONFIG (1 << 2)
#define CLUSTER_TODO_FSYNC_CONFIG (1 << 3)
#define CLUSTER_TODO_HANDLE_MANUALFAILOVER (1 << 4)

struct clusterNodeFailReport {
    clusterNode *node; /* the master that reported */
    long long time;    /* when, ms */
};

struct clusterLink {
    long long ctime;
    connection *conn;
    sds sndbuf;
    unsigned char *rcvbuf;
    size_t rcvbuf_len, rcvbuf_alloc;
    clusterNode *node; /* null for inbound links */
};

struct clusterNode {
    long long ctime;
    char name[CLUSTER_NAMELEN];
    int flags;
    uint64_t configEpoch;
    unsigned char slots[CLUSTER_SLOTS / 8];
    int numslots;
    int numslaves;
    clusterNode **slaves;
    clusterNode *slaveof;
    long long ping_sent, pong_received, data_received, fail_time, voted_time;
    long long repl_offset_time, orphaned_time;
    long long repl_offset;
    char ip[CLUSTER_IPLEN];
    int port, pport, cport;
    clusterLink *link;
    list *fail_reports; /* of clusterNodeFailReport */
};

struct clusterState {
    clusterNode *myself;
    uint64_t currentEpoch;
    int state;
    int size;
    struct dict *nodes;           /* name sds -> clusterNode */
    struct dict *nodes_black_list; /* name sds -> expiry, Unix seconds */
    /* Written only through clusterSetSlotMigrating / clusterSetSlotImporting
     * (and cleared by clusterCloseAllSlots), which keep the counts: with
     * both at zero no slot is moving, without looking at the arrays. */
    clusterNode *migrating_slots_to[CLUSTER_SLOTS];
    clusterNode *importing_slots_from[CLUSTER_SLOTS];
    int migrating_count, importing_count;
    clusterNode *slots[CLUSTER_SLOTS];
    uint64_t slots_keys_count[CLUSTER_SLOTS];
    rax *slots_to_keys;
    long long failover_auth_time;
    int failover_auth_count;
    int failover_auth_sent;
    int failover_auth_rank;
    uint64_t failover_auth_epoch;
    int cant_failover_reason;
    long long mf_end;
    clusterNode *mf_slave;
    long long mf_master_offset;
    int mf_can_start;
    uint64_t lastVoteEpoch;
    int todo_before_sleep;
    long long stats_bus_messages_sent[CLUSTERMSG_TYPE_COUNT];
    long long stats_bus_messages_received[CLUSTERMSG_TYPE_COUNT];
    long long stats_pfail_nodes;
    int module_flags; /* CLUSTER_MODULE_FLAG_* */
};

/* Null unless cluster mode is on. */
extern clusterState *server_cluster;

/* --- Lifecycle (server.cpp) ------------------------------------------------ */

/* Loads or creates the nodes file and listens on the bus port; stops the
 * process on failure. */
void clusterInit(void);
void clusterCron(void);       /* every 100 ms */
void clusterBeforeSleep(void);
/* Number of open bus links (INFO clients). */
unsigned long clusterLinkCount(void);
/* After the data set is loaded: a cluster node keeps keys in database 0
 * only (stops the process otherwise). */
void clusterVerifyDataAfterLoad(void);

/* --- Slots ---------------------------------------------------------------- */

/* Whether the slot is being moved away from, or into, this node: MIGRATE
 * and RESTORE-ASKING look at these. */
int clusterSlotIsMigrating(int slot);
int clusterSlotIsImporting(int slot);
void clusterSetSlotMigrating(int slot, clusterNode *to);   /* null: not migrating */
void clusterSetSlotImporting(int slot, clusterNode *from); /* null: not importing */

/* The slot-to-key index of database 0 (db.cpp keeps it up to date). */
void slotToKeyAdd(sds key);
void slotToKeyDel(sds key);
void slotToKeyFlush(int async);
unsigned int countKeysInSlot(unsigned int slot);
/* Up to count keys of the slot, as new string objects in keys. */
unsigned int getKeysInSlot(unsigned int slot, robj **keys, unsigned int count);
unsigned int delKeysInSlot(unsigned int slot);

/* --- Redirection (dispatch) ------------------------------------------------ */

/* The node that serves c's command (argv, argc), or null with *error_code
 * set; *hashslot gets the slot of the keys. */
clusterNode *getNodeByQuery(client *c, zolvaCommand *cmd, robj **argv, int argc, int *hashslot, int *error_code);
/* Most traffic, decided without getNodeByQuery: a command (not EXEC) with
 * exactly one key and no key procedure, whose slot this node serves and is
 * neither migrating nor importing, while the cluster is up. False means
 * "ask getNodeByQuery", not "redirect". */
bool clusterServesSingleKeyHere(const zolvaCommand *cmd, robj **argv, int argc);
void clusterRedirectClient(client *c, clusterNode *n, int hashslot, int error_code);
/* For blocked clients: 1 when c was redirected (and must be unblocked). */
int clusterRedirectBlockedClientIfNeeded(client *c);

/* --- Other subsystems --------------------------------------------------------- */

void clusterPropagatePublish(robj *channel, robj *message);

/* Module messages (bus type 9). The module id travels in the byte order the
 * module interface gives it. clusterSendModule sends on one link, or to
 * every connected node with a null link; ...ToTarget names the node (null:
 * every node) and gives C_ERR when it is unknown or not connected. */
void clusterSendModule(clusterLink *link, uint64_t module_id, uint8_t type, const unsigned char *payload,
                       uint32_t len);
int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len);
/* Called for every module message from a known node; weak, so the bus
 * drops them when the module system does not take them. */
__attribute__((weak)) void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type,
                                                      const unsigned char *payload, uint32_t len);
/* What modules may switch off; flags are only ever added. */
#define CLUSTER_MODULE_FLAG_NONE 0
#define CLUSTER_MODULE_FLAG_NO_FAILOVER (1 << 1)    /* no automatic failover nor replica migration */
#define CLUSTER_MODULE_FLAG_NO_REDIRECTION (1 << 2) /* every key is served here */
void clusterAddModuleFlags(int flags);
/* For a command run by a script: the error text when this node does not
 * serve its keys, else null. */
const char *clusterScriptRefusal(client *lua_client, client *caller, zolvaCommand *cmd);

/* --- Internal, shared between cluster modules ---------------------------------- */

clusterNode *clusterLookupNode(const char *name, size_t len);
int clusterStartHandshake(const char *ip, int port, int cport);
void clusterSetMaster(clusterNode *n);
int clusterAddSlot(clusterNode *n, int slot);
int clusterDelSlot(int slot);
int clusterDelNodeSlots(clusterNode *node);
void clusterDelNode(clusterNode *delnode);
void clusterBlacklistAddNode(clusterNode *node);
int clusterCountNonFailingSlaves(clusterNode *n);
int clusterNodeFailureReportsCount(clusterNode *node);
int clusterBumpConfigEpochWithoutConsensus(void);
void clusterBroadcastPong(int target);
void clusterDoBeforeSleep(int flags);
void clusterUpdateState(void);
int clusterSaveConfig(int do_fsync);
void clusterSaveConfigOrDie(int do_fsync);
void clusterReset(int hard);
void resetManualFailover(void);
void clusterManualFailoverRequest(client *c, int force, int takeover);
int nodeIsMasterOf(const clusterNode *n);
sds clusterGenNodeDescription(clusterNode *node, int use_pport);
sds clusterGenNodesDescription(int filter, int use_pport);
const char *clusterGetMessageTypeString(int type);
void clusterNodeAnnouncedPort(const clusterNode *n, int use_pport, int *port);

#define CLUSTER_BROADCAST_ALL 0
#define CLUSTER_BROADCAST_LOCAL_SLAVES 1

inline bool nodeIsMaster(const clusterNode *n) { return n->flags & CLUSTER_NODE_MASTER; }
inline bool nodeIsSlave(const clusterNode *n) { return n->flags & CLUSTER_NODE_SLAVE; }
inline bool nodeInHandshake(const clusterNode *n) { return n->flags & CLUSTER_NODE_HANDSHAKE; }
inline bool nodeHasAddr(const clusterNode *n) { return !(n->flags & CLUSTER_NODE_NOADDR); }
inline bool nodeTimedOut(const clusterNode *n) { return n->flags & CLUSTER_NODE_PFAIL; }
inline bool nodeFailed(const clusterNode *n) { return n->flags & CLUSTER_NODE_FAIL; }
inline bool nodeCantFailover(const clusterNode *n) { return n->flags & CLUSTER_NODE_NOFAILOVER; }
inline bool clusterNodeIsMyself(const clusterNode *n) { return n == server_cluster->myself; }
