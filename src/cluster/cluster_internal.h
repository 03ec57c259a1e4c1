/* cluster_internal: what the cluster's own modules share (node table,
 * bus, failover, commands) and nobody else needs. */
#pragma once

#include "cluster/cluster.h"

#define CLUSTER_FAIL_REPORT_VALIDITY_MULT 2 /* failure reports live 2 x node_timeout */
#define CLUSTER_FAIL_UNDO_TIME_MULT 2       /* a failed master with slots is cleared after 2 x node_timeout */
#define CLUSTER_BLACKLIST_TTL 60            /* seconds a forgotten node stays out */
#define CLUSTER_CONF_MAX_LINE (1024 + CLUSTER_SLOTS * 128)
#define CLUSTER_WRITABLE_DELAY 2000
#define CLUSTER_MAX_REJOIN_DELAY 5000
#define CLUSTER_MIN_REJOIN_DELAY 500
#define CLUSTER_MF_TIMEOUT 5000
#define CLUSTER_MF_PAUSE_MULT 2
#define CLUSTER_SLAVE_MIGRATION_DELAY 5000
#define CLUSTER_RCVBUF_INIT_LEN 1024
#define CLUSTER_READ_CHUNK 4352

#define CLUSTER_CANT_FAILOVER_NONE 0
#define CLUSTER_CANT_FAILOVER_DATA_AGE 1
#define CLUSTER_CANT_FAILOVER_WAITING_DELAY 2
#define CLUSTER_CANT_FAILOVER_EXPIRED 3
#define CLUSTER_CANT_FAILOVER_WAITING_VOTES 4
#define CLUSTER_CANT_FAILOVER_RELOG_PERIOD (60 * 5) /* seconds */

/* Node table (cluster.cpp). */
clusterNode *createClusterNode(const char *nodename, int flags);
int clusterAddNode(clusterNode *node);
void clusterRenameNode(clusterNode *node, const char *newname);
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave);
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave);
void clusterSetNodeAsMaster(clusterNode *n);
void clusterCloseAllSlots(void);
int clusterMastersHaveSlaves(void);
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender);
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender);
int clusterBlacklistExists(const char *nodeid);

/* Bus (cluster_bus.cpp). */
int clusterListen(void);
int clusterBusPort(void);
void clusterUpdateMyselfAnnouncedPorts(void);
clusterLink *createClusterLink(clusterNode *node);
void freeClusterLink(clusterLink *link);
void clusterSendPing(clusterLink *link, int type);
void clusterSendFail(const char *nodename);
void clusterSendUpdate(clusterLink *link, clusterNode *node);
void clusterSendFailoverAuth(clusterNode *node);
void clusterRequestFailoverAuth(void);
void clusterSendMFStart(clusterNode *node);
void nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, const char *announced_ip, int port, int cport,
                               int pport);
/* Processes one complete message in link->rcvbuf; 0 when the link was
 * freed meanwhile. */
int clusterProcessPacket(clusterLink *link);

/* Failure detection, epochs, failover (cluster_failover.cpp). */
void markNodeAsFailingIfNeeded(clusterNode *node);
void clearNodeFailureIfNeeded(clusterNode *node);
void clusterHandleConfigEpochCollision(clusterNode *sender);
void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch, const uint8_t *slots);
void clusterSendFailoverAuthIfNeeded(clusterNode *node, uint64_t req_currentEpoch, uint64_t req_configEpoch,
                                     const uint8_t *req_slots, int forceack);
void clusterHandleSlaveFailover(void);
void clusterHandleManualFailover(void);
void manualFailoverCheckTimeout(void);
void clusterHandleSlaveMigration(int max_slaves);
