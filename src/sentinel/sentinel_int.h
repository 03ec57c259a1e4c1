/* sentinel_int: the records and functions the Sentinel's modules share
 * (sentinel.cpp: state, links, monitoring, agreement, failover, scripts,
 * configuration; sentinel_commands.cpp: the commands and their replies).
 * Nothing outside src/sentinel/ includes this header. */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/sds.h"
#include "core/server.h"
#include "sentinel/sentinel_parse.h"

struct zolvaAsyncContext;
struct zolvaSSLContext;

// Single-bit instance flags, OR-ed together in the flags field of sentinelZolvaInstance; each
// takes a distinct bit from 0 to 12, so any mix of them can be tested with a mask.
#define SRI_MASTER (1 << 0)
#define SRI_SLAVE (1 << 1)
#define SRI_SENTINEL (1 << 2)
#define SRI_S_DOWN (1 << 3)
#define SRI_O_DOWN (1 << 4)
#define SRI_MASTER_DOWN (1 << 5)
#define SRI_FAILOVER_IN_PROGRESS (1 << 6)
#define SRI_PROMOTED (1 << 7)
#define SRI_RECONF_SENT (1 << 8)
#define SRI_RECONF_INPROG (1 << 9)
#define SRI_RECONF_DONE (1 << 10)
#define SRI_FORCE_FAILOVER (1 << 11)
#define SRI_SCRIPT_KILL_SENT (1 << 12)

// The time values in this group read as milliseconds, the unit in which 2^40 comes to the 34 years
// that SENTINEL_MAX_TIME_PARAM states.
#define SENTINEL_INFO_PERIOD 10000
#define SENTINEL_PING_PERIOD 1000
#define SENTINEL_ASK_PERIOD 1000
#define SENTINEL_PUBLISH_PERIOD 2000
#define SENTINEL_DEFAULT_DOWN_AFTER 30000
#define SENTINEL_HELLO_CHANNEL "__sentinel__:hello"
#define SENTINEL_TILT_TRIGGER 2000
// Derived from the ping period: 1000 * 30 = 30000, so it moves with any change to
// SENTINEL_PING_PERIOD.
#define SENTINEL_TILT_PERIOD (SENTINEL_PING_PERIOD * 30)
#define SENTINEL_DEFAULT_SLAVE_PRIORITY 100
#define SENTINEL_SLAVE_RECONF_TIMEOUT 10000
#define SENTINEL_DEFAULT_PARALLEL_SYNCS 1
#define SENTINEL_MIN_LINK_RECONNECT_PERIOD 15000
// 60 * 3 * 1000 = 180000, three minutes in milliseconds.
#define SENTINEL_DEFAULT_FAILOVER_TIMEOUT (60 * 3 * 1000)
#define SENTINEL_MAX_PENDING_COMMANDS 100
#define SENTINEL_ELECTION_TIMEOUT 10000
#define SENTINEL_MAX_DESYNC 1000
#define SENTINEL_DEFAULT_DENY_SCRIPTS_RECONFIG 1
/* Time parameters beyond this (about 34 years) are refused: the arithmetic on
 * them must not overflow. */
#define SENTINEL_MAX_TIME_PARAM (1LL << 40)
#define SENTINEL_DEFAULT_RESOLVE_HOSTNAMES 0
#define SENTINEL_DEFAULT_ANNOUNCE_HOSTNAMES 0

// Values for failover_state, numbered from 0 for none up to 6.
#define SENTINEL_FAILOVER_STATE_NONE 0
#define SENTINEL_FAILOVER_STATE_WAIT_START 1
#define SENTINEL_FAILOVER_STATE_SELECT_SLAVE 2
#define SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE 3
#define SENTINEL_FAILOVER_STATE_WAIT_PROMOTION 4
#define SENTINEL_FAILOVER_STATE_RECONF_SLAVES 5
#define SENTINEL_FAILOVER_STATE_UPDATE_CONFIG 6

#define SENTINEL_MASTER_LINK_STATUS_UP 0
#define SENTINEL_MASTER_LINK_STATUS_DOWN 1

// Flags for function arguments rather than for the instance flags field: bits 16 and 17 sit above
// every SRI_ bit, but SENTINEL_ASK_FORCED reuses bit 0, the bit of SRI_MASTER, so the two can only
// live in different words.
#define SENTINEL_NO_FLAGS 0
#define SENTINEL_GENERATE_EVENT (1 << 16)
#define SENTINEL_KEEP_SENTINELS (1 << 17)
#define SENTINEL_ASK_FORCED (1 << 0)

#define SENTINEL_SCRIPT_NONE 0
#define SENTINEL_SCRIPT_RUNNING 1
#define SENTINEL_SCRIPT_MAX_QUEUE 256
#define SENTINEL_SCRIPT_MAX_RUNNING 16
#define SENTINEL_SCRIPT_MAX_RUNTIME 60000
#define SENTINEL_SCRIPT_MAX_RETRY 10
#define SENTINEL_SCRIPT_RETRY_DELAY 30000
#define SENTINEL_SCRIPT_MAX_ARGS 16

// Bits for simfailure_flags in sentinelState; each has its own bit, so both can be set at once.
#define SENTINEL_SIMFAILURE_NONE 0
#define SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION (1 << 0)
#define SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION (1 << 1)

#define SENTINEL_LEADER "leader"
#define SENTINEL_OBSERVER "observer"

#define NET_IP_STR_LEN 46                          /* INET6_ADDRSTRLEN */
#define NET_HOST_PORT_STR_LEN (SENTINEL_MAX_HOST_LEN + 8) /* "[host]:port" */

struct sentinelAddr {
    sds hostname;  // as configured or announced
    sds ip;        // resolved; "?" when a host name could not be resolved
    int port;
};

// Connection state for one instance: two async contexts, cc and pc, each with its own connect
// time, and only pc has an activity time; the ping fields record the times of PINGs and their
// replies.
struct instanceLink {
    int refcount;
    int disconnected;
    int pending_commands;
    zolvaAsyncContext *cc;
    zolvaAsyncContext *pc;
    long long cc_conn_time, pc_conn_time, pc_last_activity;
    long long last_avail_time;  // last PING answered with an acceptable reply
    long long act_ping_time;    // oldest PING without reply, 0 when none
    long long last_ping_time, last_pong_time, last_reconn_time;
};

// One record type serves masters, replicas and other Sentinels alike, told apart by the SRI_ bits
// in flags; master points to another record of this type, and the sentinels and slaves dicts hold
// further records of it.
struct sentinelZolvaInstance {
    int flags;
    sds name;
    sds runid;
    uint64_t config_epoch;
    sentinelAddr *addr;
    instanceLink *link;
    long long last_pub_time, last_hello_time, last_master_down_reply_time;
    long long s_down_since_time, o_down_since_time;
    long long down_after_period;
    long long info_refresh;
    dict *renamed_commands;
    int role_reported;
    long long role_reported_time;
    long long slave_conf_change_time;
    dict *sentinels;
    dict *slaves;
    unsigned int quorum;
    int parallel_syncs;
    sds auth_pass, auth_user;
    long long master_link_down_time;
    // INFO parsing only yields priorities from 0 to INT32_MAX, so they fit this int unchanged.
    int slave_priority;
    int replica_announced;
    long long slave_reconf_sent_time;
    sentinelZolvaInstance *master;
    sds slave_master_host;
    int slave_master_port;
    int slave_master_link_status;
    // The INFO parser accepts only non-negative offsets, so keeping them unsigned loses nothing.
    unsigned long long slave_repl_offset;
    sds leader;
    uint64_t leader_epoch;
    uint64_t failover_epoch;
    int failover_state;
    long long failover_state_change_time;
    long long failover_start_time;
    long long failover_timeout;
    long long failover_delay_logged;
    sentinelZolvaInstance *promoted_slave;
    sds notification_script;
    sds client_reconfig_script;
    sds info;
};

struct sentinelScriptJob {
    int flags;
    int retry_num;
    char **argv;  // path first, null-terminated
    long long start_time;
    pid_t pid;
};

struct sentinelState {
    // One byte beyond CONFIG_RUN_ID_SIZE, room for a terminating NUL after the run id.
    char myid[CONFIG_RUN_ID_SIZE + 1];
    // Unsigned, but epochs read from hellos pass sentinelParseEpoch and so never exceed INT64_MAX.
    uint64_t current_epoch;
    dict *masters;
    int tilt;
    int running_scripts;
    long long tilt_start_time;
    long long previous_time;
    list *scripts_queue;
    char *announce_ip;
    int announce_port;
    unsigned long simfailure_flags;
    int deny_scripts_reconfig;
    char *sentinel_auth_user;
    char *sentinel_auth_pass;
    int resolve_hostnames;
    int announce_hostnames;
    zolvaSSLContext *tls_ctx; /* outbound TLS, with tls-replication */
};
// A single process-wide state shared by every module that includes this header.
extern sentinelState sentinel;

/* ------------------------------------------------------------------------ */
/* Shared by the Sentinel's modules                                         */
/* ------------------------------------------------------------------------ */

/* Events: logged, published on the channel named by type, and handed to the
 * master's notification script when at warning level. A format starting
 * with "%@" starts the text with the instance's description. */
void sentinelEvent(int level, const char *type, sentinelZolvaInstance *ri, const char *fmt, ...);
const char *announceSentinelAddr(const sentinelAddr *a);

/* Instances. */
sentinelZolvaInstance *createSentinelZolvaInstance(const char *name, int flags, const char *hostname, int port,
                                                   unsigned int quorum, sentinelZolvaInstance *master);
const char *sentinelCheckCreateInstanceErrors(int role);
int sentinelValidMasterName(const char *name, size_t len);
sentinelZolvaInstance *sentinelGetMasterByName(const char *name);
const sentinelAddr *sentinelGetCurrentMasterAddress(sentinelZolvaInstance *master);
void sentinelPropagateDownAfterPeriod(sentinelZolvaInstance *master);
void dropInstanceConnections(sentinelZolvaInstance *ri);
int sentinelResetMastersByPattern(const char *pattern, int flags);

/* State kept on disk. */
void sentinelFlushConfig(void);

/* Agreement and failover. */
void sentinelProcessHelloMessage(const char *hello, size_t len);
// Returns the chosen leader as an sds and reports the epoch of that vote through leader_epoch.
sds sentinelVoteLeader(sentinelZolvaInstance *master, uint64_t req_epoch, const char *req_runid,
                       uint64_t *leader_epoch);
sentinelZolvaInstance *sentinelSelectSlave(sentinelZolvaInstance *master);
void sentinelStartFailover(sentinelZolvaInstance *master);

/* Scripts. */
int sentinelScriptIsExecutable(const char *path);
void sentinelPendingScriptsCommand(client *c);

/* Replaces the server's command table by the Sentinel's. */
void sentinelInstallCommandTable(void);
