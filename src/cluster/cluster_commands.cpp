/* The client side of the cluster: CLUSTER, ASKING, READONLY, READWRITE,
 * node descriptions, INFO fields, and the redirection decision. */
#include <cerrno>
#include <cstring>

#include "base/dict.h"
#include "base/util.h"
#include "cluster/cluster_internal.h"
#include "cluster/migrate.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "messaging/multi.h"
#include "net/connection.h"
#include "replication/replication.h"

/* ------------------------------------------------------------------------ */
/* Descriptions                                                             */
/* ------------------------------------------------------------------------ */

/* Plain-text clients of a TLS bus are told the plaintext ports. */
static int clusterClientWantsPport(client *c) {
    // Returns nonzero only when the cluster bus runs over TLS and this client's own connection is
    // not TLS. A client with no connection (conn null) gets zero, so it is told the regular port.
    return server.tls_cluster && c->conn && connGetType(c->conn) != CONN_TYPE_TLS;
}

// Writes the port a client should be told: the plaintext port pport when the caller asks for it
// and the node has one (nonzero), otherwise the regular port. Example: port 6380, pport 6379,
// use_pport 1 gives 6379; with pport 0 the result is 6380.
void clusterNodeAnnouncedPort(const clusterNode *n, int use_pport, int *port) {
    *port = (use_pport && n->pport) ? n->pport : n->port;
}

// Builds one line of the node listing: name, ip:port@busport, flags, master name or "-", ping-sent
// and pong-received times, epoch, link state, owned slot ranges and, for this node only, its open
// slot moves in brackets. There is no trailing newline, and the caller must free the returned sds.
sds clusterGenNodeDescription(clusterNode *node, int use_pport) {
    clusterNode *myself = server_cluster->myself;
    int port;
    clusterNodeAnnouncedPort(node, use_pport, &port);
    // The name is appended by its fixed length CLUSTER_NAMELEN, so it need not be NUL-terminated.
    sds ci = sdscatlen(sdsempty(), node->name, CLUSTER_NAMELEN);
    ci = sdscatprintf(ci, " %s:%i@%i ", node->ip, port, node->cport);
    char flags[128];
    ci = sdscat(ci, clusterFlagsToString(node->flags, flags, sizeof(flags)));
    if (node->slaveof)
        ci = sdscatprintf(ci, " %.40s ", node->slaveof->name);
    else
        ci = sdscatlen(ci, " - ", 3);
    // A replica whose master is known reports the master's config epoch, so a master and its
    // replicas show the same epoch.
    uint64_t nodeEpoch = (nodeIsSlave(node) && node->slaveof) ? node->slaveof->configEpoch : node->configEpoch;
    // This node always shows "connected", even though it holds no link to itself.
    ci = sdscatprintf(ci, "%lld %lld %llu %s", node->ping_sent, node->pong_received, (unsigned long long)nodeEpoch,
                      (node->link || node == myself) ? "connected" : "disconnected");

    if (node->numslots) {
        // start is the first slot of the run being collected, or -1 while no run is open.
        int start = -1;
        // The loop runs one step past the last slot, where bit is forced to 0. This closes and
        // prints a run that reaches the final slot.
        for (int j = 0; j <= CLUSTER_SLOTS; j++) {
            int bit = j < CLUSTER_SLOTS && clusterBitmapTest(node->slots, j);
            if (bit && start == -1) start = j;
            if (start != -1 && !bit) {
                // Example: owning slots 0, 1, 2 and 5 prints " 0-2 5". A run of a single slot
                // prints only its number.
                if (start == j - 1)
                    ci = sdscatprintf(ci, " %d", start);
                else
                    ci = sdscatprintf(ci, " %d-%d", start, j - 1);
                start = -1;
            }
        }
    }
    // Open moves are listed only for this node, one bracket per slot. When a slot is both
    // migrating and importing, only the migrating entry is printed.
    if (node == myself) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (server_cluster->migrating_slots_to[j])
                ci = sdscatprintf(ci, " [%d->-%.40s]", j, server_cluster->migrating_slots_to[j]->name);
            else if (server_cluster->importing_slots_from[j])
                ci = sdscatprintf(ci, " [%d-<-%.40s]", j, server_cluster->importing_slots_from[j]->name);
        }
    }
    return ci;
}

// Joins one description line per known node, each ending in a newline, in dictionary iteration
// order. A node whose flags share any bit with filter is skipped, so filter 0 keeps every node.
// The caller frees the result.
sds clusterGenNodesDescription(int filter, int use_pport) {
    sds ci = sdsempty();
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->flags & filter) continue;
        sds ni = clusterGenNodeDescription(node, use_pport);
        ci = sdscatsds(ci, ni);
        sdsfree(ni);
        ci = sdscatlen(ci, "\n", 1);
    }
    return ci;
}

// Produces the CLUSTER INFO text as CRLF-ended field:value lines: state, slot health counts, known
// nodes, size, both epochs, then bus message counters per type with their totals. The caller frees
// it.
static sds clusterGenInfoBody(void) {
    clusterNode *myself = server_cluster->myself;
    int slots_assigned = 0, slots_ok = 0, slots_pfail = 0, slots_fail = 0;
    // Each assigned slot is counted in exactly one bucket, by its owner's health: failed first,
    // else timed out (pfail), else ok. So ok + pfail + fail always equals assigned.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        clusterNode *n = server_cluster->slots[j];
        if (n == nullptr) continue;
        slots_assigned++;
        if (nodeFailed(n))
            slots_fail++;
        else if (nodeTimedOut(n))
            slots_pfail++;
        else
            slots_ok++;
    }
    // This uses the same rule as the node description: a replica with a known master reports the
    // master's epoch.
    uint64_t myepoch = (nodeIsSlave(myself) && myself->slaveof) ? myself->slaveof->configEpoch : myself->configEpoch;
    sds info = sdscatprintf(sdsempty(),
                            "cluster_state:%s\r\n"
                            "cluster_slots_assigned:%d\r\n"
                            "cluster_slots_ok:%d\r\n"
                            "cluster_slots_pfail:%d\r\n"
                            "cluster_slots_fail:%d\r\n"
                            "cluster_known_nodes:%lu\r\n"
                            "cluster_size:%d\r\n"
                            "cluster_current_epoch:%llu\r\n"
                            "cluster_my_epoch:%llu\r\n",
                            server_cluster->state == CLUSTER_OK ? "ok" : "fail", slots_assigned, slots_ok, slots_pfail,
                            slots_fail, dictSize(server_cluster->nodes), server_cluster->size,
                            (unsigned long long)server_cluster->currentEpoch, (unsigned long long)myepoch);
    // The totals are summed while the per-type lines are written, so they match what is printed.
    long long tot_sent = 0, tot_received = 0;
    for (int i = 0; i < CLUSTERMSG_TYPE_COUNT; i++) {
        // Message types with a zero counter get no line of their own.
        if (!server_cluster->stats_bus_messages_sent[i]) continue;
        tot_sent += server_cluster->stats_bus_messages_sent[i];
        info = sdscatprintf(info, "cluster_stats_messages_%s_sent:%lld\r\n", clusterGetMessageTypeString(i),
                            server_cluster->stats_bus_messages_sent[i]);
    }
    info = sdscatprintf(info, "cluster_stats_messages_sent:%lld\r\n", tot_sent);
    for (int i = 0; i < CLUSTERMSG_TYPE_COUNT; i++) {
        if (!server_cluster->stats_bus_messages_received[i]) continue;
        tot_received += server_cluster->stats_bus_messages_received[i];
        info = sdscatprintf(info, "cluster_stats_messages_%s_received:%lld\r\n", clusterGetMessageTypeString(i),
                            server_cluster->stats_bus_messages_received[i]);
    }
    info = sdscatprintf(info, "cluster_stats_messages_received:%lld\r\n", tot_received);
    return info;
}

/* ------------------------------------------------------------------------ */
/* CLUSTER                                                                  */
/* ------------------------------------------------------------------------ */

/* The slot argument, or -1 after replying the error. */
static int getSlotOrReply(client *c, robj *o) {
    long long slot;
    // Non-numeric input and values outside 0..CLUSTER_SLOTS-1 both get this error. The reply is
    // already sent, so callers only need to return on -1.
    if (getLongLongFromObject(o, &slot) != C_OK || slot < 0 || slot >= CLUSTER_SLOTS) {
        addReplyError(c, "Invalid or out of range slot");
        return -1;
    }
    return (int)slot;
}

// Adds a three-element entry: ip, port and node id. The port follows the client's TLS state, as in
// CLUSTER NODES.
static void addNodeReplyForClusterSlot(client *c, clusterNode *node) {
    int port;
    clusterNodeAnnouncedPort(node, clusterClientWantsPport(c), &port);
    addReplyArrayLen(c, 3);
    addReplyBulkCString(c, node->ip);
    addReplyLongLong(c, port);
    addReplyBulkCBuffer(c, node->name, CLUSTER_NAMELEN);
}

// Answers CLUSTER SLOTS with one entry per run of consecutive slots that share an owner. Each
// entry holds the start, the end, the owner and the owner's non-failed replicas. The number of
// entries is only known at the end, so the outer length is deferred and filled in last.
static void clusterReplyMultiBulkSlots(client *c) {
    int num_masters = 0;
    void *slot_replylen = addReplyDeferredLen(c);
    int start = -1;
    // The extra step j == CLUSTER_SLOTS gives a null owner, which closes a run that ends at the
    // last slot.
    for (int j = 0; j <= CLUSTER_SLOTS; j++) {
        clusterNode *owner = j < CLUSTER_SLOTS ? server_cluster->slots[j] : nullptr;
        // A run closes when the owner changes, when a slot is unassigned, or at the end. Example:
        // A owns 0-99, 100-199 are unassigned and A owns 200-299; this gives two entries for A,
        // because the gap breaks the run.
        if (start != -1 && (j == CLUSTER_SLOTS || owner != server_cluster->slots[start])) {
            clusterNode *node = server_cluster->slots[start];
            // Replicas that have not failed are counted first, so the array length matches what
            // the second loop writes from the same list.
            int nested = 0;
            for (int i = 0; i < node->numslaves; i++)
                if (!nodeFailed(node->slaves[i])) nested++;
            addReplyArrayLen(c, 3 + nested);
            addReplyLongLong(c, start);
            addReplyLongLong(c, j - 1);
            addNodeReplyForClusterSlot(c, node);
            for (int i = 0; i < node->numslaves; i++)
                if (!nodeFailed(node->slaves[i])) addNodeReplyForClusterSlot(c, node->slaves[i]);
            num_masters++;
            start = -1;
        }
        // Only an assigned slot can open a run; unassigned slots are skipped until an owner
        // appears.
        if (owner && start == -1) start = j;
    }
    // num_masters counts slot ranges, so one master with two ranges counts twice.
    setDeferredArrayLen(c, slot_replylen, num_masters);
}

/* ADDSLOTS / DELSLOTS: every slot is checked before any changes. */
static void clusterAddDelSlots(client *c, int add, int range) {
    // The static table of per-slot marks is cleared at the start of each call before it is used.
    static unsigned char seen[CLUSTER_SLOTS];
    clusterNode *myself = server_cluster->myself;
    // In range mode the arguments after CLUSTER and the subcommand come in start/end pairs, so
    // argc must be even. Example: ADDSLOTSRANGE 0 10 has argc 4 and is accepted; a dangling fifth
    // argument is rejected.
    if (range && (c->argc % 2) != 0) {
        addReplySubcommandSyntaxError(c);
        return;
    }
    // Nothing is changed until every argument has passed, so any error reply leaves all slot state
    // as it was.
    memset(seen, 0, sizeof(seen));
    for (int j = 2; j < c->argc; j += range ? 2 : 1) {
        int start = getSlotOrReply(c, c->argv[j]);
        if (start == -1) return;
        int stop = start;
        if (range) {
            stop = getSlotOrReply(c, c->argv[j + 1]);
            if (stop == -1) return;
            if (start > stop) {
                addReplyErrorFormat(c, "start slot number %d is greater than end slot number %d", start, stop);
                return;
            }
        }
        // Every slot in the range is checked. Adding needs the slot unassigned, deleting needs it
        // assigned, and no slot may appear twice across all arguments. Example: ADDSLOTS 5 5 fails
        // on the second 5, and ranges 0-10 and 10-20 fail on slot 10.
        for (int slot = start; slot <= stop; slot++) {
            if (add && server_cluster->slots[slot]) {
                addReplyErrorFormat(c, "Slot %d is already busy", slot);
                return;
            }
            if (!add && !server_cluster->slots[slot]) {
                addReplyErrorFormat(c, "Slot %d is already unassigned", slot);
                return;
            }
            // The post-increment tests the old mark, so the first mention passes and also records
            // the slot.
            if (seen[slot]++) {
                addReplyErrorFormat(c, "Slot %d specified multiple times", slot);
                return;
            }
        }
    }
    // Changes are applied only after every check has passed, in ascending slot order.
    for (int slot = 0; slot < CLUSTER_SLOTS; slot++) {
        if (!seen[slot]) continue;
        // Any pending import of the slot is cleared whether it is being added or deleted.
        clusterSetSlotImporting(slot, nullptr);
        if (add)
            clusterAddSlot(myself, slot);
        else
            clusterDelSlot(slot);
    }
    // The state update and the config save are requested here and run later, before the event loop
    // sleeps.
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

// Handles CLUSTER SETSLOT <slot> MIGRATING|IMPORTING|STABLE|NODE. Each action needs its exact
// argument count, 5 or 4 for STABLE; a wrong count falls through to the generic error. Only a
// master accepts the command.
static void clusterSetSlotCommand(client *c) {
    clusterNode *myself = server_cluster->myself;
    if (nodeIsSlave(myself)) {
        addReplyError(c, "Please use SETSLOT only with masters.");
        return;
    }
    int slot = getSlotOrReply(c, c->argv[2]);
    if (slot == -1) return;
    const char *action = (const char *)c->argv[3]->ptr;
    // A node name exists only when argc is 5. Otherwise nodename is null and namelen is 0.
    const char *nodename = c->argc == 5 ? (const char *)c->argv[4]->ptr : nullptr;
    size_t namelen = nodename ? sdslen((sds)c->argv[4]->ptr) : 0;

    if (!strcasecmp(action, "migrating") && c->argc == 5) {
        // Only the slot's current owner can mark it as migrating.
        if (server_cluster->slots[slot] != myself) {
            addReplyErrorFormat(c, "I'm not the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = clusterLookupNode(nodename, namelen);
        if (n == nullptr) {
            addReplyErrorFormat(c, "I don't know about node %s", nodename);
            return;
        }
        clusterSetSlotMigrating(slot, n);
    } else if (!strcasecmp(action, "importing") && c->argc == 5) {
        // Importing is refused when this node already owns the slot.
        if (server_cluster->slots[slot] == myself) {
            addReplyErrorFormat(c, "I'm already the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = clusterLookupNode(nodename, namelen);
        if (n == nullptr) {
            addReplyErrorFormat(c, "I don't know about node %s", nodename);
            return;
        }
        clusterSetSlotImporting(slot, n);
    } else if (!strcasecmp(action, "stable") && c->argc == 4) {
        // STABLE clears the slot's move in both directions.
        clusterSetSlotImporting(slot, nullptr);
        clusterSetSlotMigrating(slot, nullptr);
    } else if (!strcasecmp(action, "node") && c->argc == 5) {
        clusterNode *n = clusterLookupNode(nodename, namelen);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", nodename);
            return;
        }
        // This node can hand a slot it owns to another node only once it holds no keys in that
        // slot, so keys are never left behind on a node that no longer owns them.
        if (server_cluster->slots[slot] == myself && n != myself && countKeysInSlot(slot) != 0) {
            addReplyErrorFormat(c,
                                "Can't assign hashslot %d to a different node while I still hold keys for this "
                                "hash slot.",
                                slot);
            return;
        }
        /* The last key moved away: the migration of this slot is over. */
        if (countKeysInSlot(slot) == 0 && server_cluster->migrating_slots_to[slot])
            clusterSetSlotMigrating(slot, nullptr);
        // The slot is deleted before it is added, so it moves to n instead of being listed under
        // two owners.
        clusterDelSlot(slot);
        clusterAddSlot(n, slot);
        if (n == myself && server_cluster->importing_slots_from[slot]) {
            /* Our claim must win over the old owner's: a new epoch, without
             * waiting for agreement, since the slot is ours by hand-over. */
            if (clusterBumpConfigEpochWithoutConsensus() == C_OK)
                serverLog(LL_WARNING, "configEpoch updated after importing slot %d", slot);
            // After taking the slot, the import mark is dropped and a pong goes to all nodes,
            // spreading the new ownership and epoch.
            clusterSetSlotImporting(slot, nullptr);
            clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
        }
    } else {
        addReplyError(c, "Invalid CLUSTER SETSLOT action or number of arguments. Try CLUSTER HELP");
        return;
    }
    // Only successful actions reach this point; every error has already returned.
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    addReply(c, shared.ok);
}

static void clusterHelp(client *c) {
    // Entries come in pairs, a subcommand line then its indented description, and nullptr ends the
    // list for addReplyHelp.
    const char *help[] = {
        "ADDSLOTS <slot> [<slot> ...]",
        "    Assign slots to current node.",
        "ADDSLOTSRANGE <start slot> <end slot> [<start slot> <end slot> ...]",
        "    Assign slots which are between <start-slot> and <end-slot> to current node.",
        "BUMPEPOCH",
        "    Advance the cluster config epoch.",
        "COUNT-FAILURE-REPORTS <node-id>",
        "    Return number of failure reports for <node-id>.",
        "COUNTKEYSINSLOT <slot>",
        "    Return the number of keys in <slot>.",
        "DELSLOTS <slot> [<slot> ...]",
        "    Delete slots information from current node.",
        "DELSLOTSRANGE <start slot> <end slot> [<start slot> <end slot> ...]",
        "    Delete slots information which are between <start-slot> and <end-slot>.",
        "FAILOVER [FORCE|TAKEOVER]",
        "    Promote current replica node to being a master.",
        "FORGET <node-id>",
        "    Remove a node from the cluster.",
        "GETKEYSINSLOT <slot> <count>",
        "    Return key names stored by current node in a slot.",
        "FLUSHSLOTS",
        "    Delete current node own slots information.",
        "INFO",
        "    Return information about the cluster.",
        "KEYSLOT <key>",
        "    Return the hash slot for <key>.",
        "MEET <ip> <port> [<bus-port>]",
        "    Connect nodes into a working cluster.",
        "MYID",
        "    Return the node id.",
        "NODES",
        "    Return cluster configuration seen by node. Output format:",
        "    <id> <ip:port@bus-port> <flags> <master> <pings> <pongs> <epoch> <link> <slot> ...",
        "REPLICATE <node-id>",
        "    Configure current node as replica to <node-id>.",
        "RESET [HARD|SOFT]",
        "    Reset current node (default: soft).",
        "SET-CONFIG-EPOCH <epoch>",
        "    Set config epoch of current node.",
        "SETSLOT <slot> (IMPORTING <node-id>|MIGRATING <node-id>|STABLE|NODE <node-id>)",
        "    Set slot state.",
        "REPLICAS <node-id>",
        "    Return <node-id> replicas.",
        "SAVECONFIG",
        "    Force saving cluster configuration on disk.",
        "SLOTS",
        "    Return information about slots range mappings. Each range is made of:",
        "    start, end, master and replicas IP addresses, ports and ids",
        nullptr};
    addReplyHelp(c, help);
}

// Dispatches CLUSTER subcommands. Each is matched case-insensitively together with its allowed
// argument counts, so a known name given with the wrong count falls to the syntax error at the
// end. Every branch sends exactly one reply, except FAILOVER, which leaves the reply to
// clusterManualFailoverRequest.
void clusterCommand(client *c) {
    if (!server.cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    clusterNode *myself = server_cluster->myself;
    const char *sub = (const char *)c->argv[1]->ptr;

    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        clusterHelp(c);
    } else if (!strcasecmp(sub, "meet") && (c->argc == 4 || c->argc == 5)) {
        long long port, cport;
        if (getLongLongFromObject(c->argv[3], &port) != C_OK) {
            addReplyErrorFormat(c, "Invalid TCP base port specified: %s", (char *)c->argv[3]->ptr);
            return;
        }
        if (c->argc == 5) {
            if (getLongLongFromObject(c->argv[4], &cport) != C_OK) {
                addReplyErrorFormat(c, "Invalid TCP bus port specified: %s", (char *)c->argv[4]->ptr);
                return;
            }
        } else {
            // With no bus port given, the bus port is the base port plus CLUSTER_PORT_INCR.
            cport = port + CLUSTER_PORT_INCR;
        }
        int valid = port > 0 && port <= 65535 && cport > 0 && cport <= 65535;
        // errno is reset so that an EINVAL read after the call can only come from this handshake
        // attempt.
        errno = 0;
        // A zero return means an error only when errno is EINVAL; a zero return with any other
        // errno still replies OK.
        if (!valid || (clusterStartHandshake((char *)c->argv[2]->ptr, (int)port, (int)cport) == 0 && errno == EINVAL)) {
            addReplyErrorFormat(c, "Invalid node address specified: %s:%s", (char *)c->argv[2]->ptr,
                                (char *)c->argv[3]->ptr);
            return;
        }
        /* A handshake already under way with that address is fine too. */
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "nodes") && c->argc == 2) {
        // Filter 0 lists every known node.
        sds nodes = clusterGenNodesDescription(0, clusterClientWantsPport(c));
        addReplyVerbatim(c, nodes, sdslen(nodes), "txt");
        sdsfree(nodes);
    } else if (!strcasecmp(sub, "myid") && c->argc == 2) {
        addReplyBulkCBuffer(c, myself->name, CLUSTER_NAMELEN);
    } else if (!strcasecmp(sub, "slots") && c->argc == 2) {
        clusterReplyMultiBulkSlots(c);
    } else if (!strcasecmp(sub, "flushslots") && c->argc == 2) {
        // Only database 0 is checked for keys before this node's slots are dropped.
        if (dictSize(server.db[0].dict) != 0) {
            addReplyError(c, "DB must be empty to perform CLUSTER FLUSHSLOTS.");
            return;
        }
        clusterDelNodeSlots(myself);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if ((!strcasecmp(sub, "addslots") || !strcasecmp(sub, "delslots")) && c->argc >= 3) {
        // The last argument 0 means each argument is a single slot.
        clusterAddDelSlots(c, !strcasecmp(sub, "addslots"), 0);
    } else if ((!strcasecmp(sub, "addslotsrange") || !strcasecmp(sub, "delslotsrange")) && c->argc >= 4) {
        clusterAddDelSlots(c, !strcasecmp(sub, "addslotsrange"), 1);
    } else if (!strcasecmp(sub, "setslot") && c->argc >= 4) {
        clusterSetSlotCommand(c);
    } else if (!strcasecmp(sub, "bumpepoch") && c->argc == 2) {
        // The reply is a status line, BUMPED when the epoch changed and STILL when it did not,
        // followed by this node's config epoch either way.
        int retval = clusterBumpConfigEpochWithoutConsensus();
        sds reply = sdscatprintf(sdsempty(), "+%s %llu\r\n", retval == C_OK ? "BUMPED" : "STILL",
                                 (unsigned long long)myself->configEpoch);
        addReplySds(c, reply);
    } else if (!strcasecmp(sub, "info") && c->argc == 2) {
        sds info = clusterGenInfoBody();
        addReplyVerbatim(c, info, sdslen(info), "txt");
        sdsfree(info);
    } else if (!strcasecmp(sub, "saveconfig") && c->argc == 2) {
        if (clusterSaveConfig(1) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyErrorFormat(c, "error saving the cluster node config: %s", strerror(errno));
    } else if (!strcasecmp(sub, "keyslot") && c->argc == 3) {
        sds key = (sds)c->argv[2]->ptr;
        // The slot is computed from the raw bytes of the argument; the key does not need to exist.
        addReplyLongLong(c, keyHashSlot(key, (int)sdslen(key)));
    } else if (!strcasecmp(sub, "countkeysinslot") && c->argc == 3) {
        long long slot;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != C_OK) return;
        // The slot is range-checked after parsing, with its own error text.
        if (slot < 0 || slot >= CLUSTER_SLOTS) {
            addReplyError(c, "Invalid slot");
            return;
        }
        addReplyLongLong(c, countKeysInSlot((unsigned int)slot));
    } else if (!strcasecmp(sub, "getkeysinslot") && c->argc == 4) {
        long long slot, maxkeys;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != C_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &maxkeys, nullptr) != C_OK) return;
        if (slot < 0 || slot >= CLUSTER_SLOTS || maxkeys < 0) {
            addReplyError(c, "Invalid slot or number of keys");
            return;
        }
        // The count asked for is the smaller of maxkeys and the keys present. Example: maxkeys 100
        // with 3 keys asks for 3; maxkeys 0 asks for 0.
        unsigned int keys_in_slot = countKeysInSlot((unsigned int)slot);
        unsigned int numkeys = maxkeys > keys_in_slot ? keys_in_slot : (unsigned int)maxkeys;
        // At least one element is allocated, so the allocation is never zero-sized even when
        // numkeys is 0.
        robj **keys = (robj **)zmalloc(sizeof(robj *) * (numkeys ? numkeys : 1));
        // The count actually filled in sets the reply length. Each key's reference is released
        // once it has been added to the reply.
        numkeys = getKeysInSlot((unsigned int)slot, keys, numkeys);
        addReplyArrayLen(c, numkeys);
        for (unsigned int j = 0; j < numkeys; j++) {
            addReplyBulk(c, keys[j]);
            decrRefCount(keys[j]);
        }
        zfree(keys);
    } else if (!strcasecmp(sub, "forget") && c->argc == 3) {
        sds name = (sds)c->argv[2]->ptr;
        clusterNode *n = clusterLookupNode(name, sdslen(name));
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", name);
            return;
        } else if (n == myself) {
            addReplyError(c, "I tried hard but I can't forget myself...");
            return;
        } else if (nodeIsSlave(myself) && myself->slaveof == n) {
            addReplyError(c, "Can't forget my master!");
            return;
        }
        // The node is put on the blacklist first and then deleted from the node table.
        clusterBlacklistAddNode(n);
        clusterDelNode(n);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "replicate") && c->argc == 3) {
        sds name = (sds)c->argv[2]->ptr;
        clusterNode *n = clusterLookupNode(name, sdslen(name));
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", name);
            return;
        }
        if (n == myself) {
            addReplyError(c, "Can't replicate myself");
            return;
        }
        if (nodeIsSlave(n)) {
            addReplyError(c, "I can only replicate a master, not a replica.");
            return;
        }
        // A master can become a replica only when it owns no slots and database 0 is empty; a
        // replica can change masters without this check.
        if (nodeIsMaster(myself) && (myself->numslots != 0 || dictSize(server.db[0].dict) != 0)) {
            addReplyError(c, "To set a master the node must be empty and without assigned slots.");
            return;
        }
        clusterSetMaster(n);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if ((!strcasecmp(sub, "slaves") || !strcasecmp(sub, "replicas")) && c->argc == 3) {
        sds name = (sds)c->argv[2]->ptr;
        clusterNode *n = clusterLookupNode(name, sdslen(name));
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", name);
            return;
        }
        if (nodeIsSlave(n)) {
            addReplyError(c, "The specified node is not a master");
            return;
        }
        // Each replica is sent as one bulk string in CLUSTER NODES line format, without the
        // newline.
        addReplyArrayLen(c, n->numslaves);
        for (int j = 0; j < n->numslaves; j++) {
            sds ni = clusterGenNodeDescription(n->slaves[j], clusterClientWantsPport(c));
            addReplyBulkCString(c, ni);
            sdsfree(ni);
        }
    } else if (!strcasecmp(sub, "count-failure-reports") && c->argc == 3) {
        sds name = (sds)c->argv[2]->ptr;
        clusterNode *n = clusterLookupNode(name, sdslen(name));
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", name);
            return;
        }
        addReplyLongLong(c, clusterNodeFailureReportsCount(n));
    } else if (!strcasecmp(sub, "failover") && (c->argc == 2 || c->argc == 3)) {
        int force = 0, takeover = 0;
        if (c->argc == 3) {
            const char *opt = (const char *)c->argv[2]->ptr;
            if (!strcasecmp(opt, "force")) {
                force = 1;
            } else if (!strcasecmp(opt, "takeover")) {
                takeover = 1;
                // TAKEOVER implies FORCE.
                force = 1;
            } else {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        }
        // The failover request function sends the reply itself.
        clusterManualFailoverRequest(c, force, takeover);
    } else if (!strcasecmp(sub, "set-config-epoch") && c->argc == 3) {
        long long epoch;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &epoch, nullptr) != C_OK) return;
        // There are three preconditions, checked in order: the epoch is not negative, the nodes
        // table holds only this node, and this node's epoch is still 0.
        if (epoch < 0) {
            addReplyErrorFormat(c, "Invalid config epoch specified: %lld", epoch);
        } else if (dictSize(server_cluster->nodes) > 1) {
            addReplyError(c, "The user can assign a config epoch only when the node does not know any other node.");
        } else if (myself->configEpoch != 0) {
            addReplyError(c, "Node config epoch is already non-zero");
        } else {
            myself->configEpoch = (uint64_t)epoch;
            serverLog(LL_WARNING, "configEpoch set to %llu via CLUSTER SET-CONFIG-EPOCH",
                      (unsigned long long)myself->configEpoch);
            // currentEpoch never moves backward; it is raised to the given epoch only when lower.
            if (server_cluster->currentEpoch < (uint64_t)epoch) server_cluster->currentEpoch = (uint64_t)epoch;
            // Besides saving, this path also asks for the config file to be fsynced.
            clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
            addReply(c, shared.ok);
        }
    } else if (!strcasecmp(sub, "reset") && (c->argc == 2 || c->argc == 3)) {
        int hard = 0;
        if (c->argc == 3) {
            const char *opt = (const char *)c->argv[2]->ptr;
            // No option, or SOFT, gives a soft reset; any word other than HARD or SOFT is a syntax
            // error.
            if (!strcasecmp(opt, "hard")) {
                hard = 1;
            } else if (strcasecmp(opt, "soft")) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        }
        // A replica can reset while holding keys; a master must have an empty database 0.
        if (nodeIsMaster(myself) && dictSize(server.db[0].dict) != 0) {
            addReplyError(c, "CLUSTER RESET can't be called with master nodes containing keys");
            return;
        }
        clusterReset(hard);
        addReply(c, shared.ok);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

/* ------------------------------------------------------------------------ */
/* Client modes                                                             */
/* ------------------------------------------------------------------------ */

void askingCommand(client *c) {
    if (!server.cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // The flag only marks the client. getNodeByQuery reads it to serve a slot that this node is
    // importing.
    c->flags |= CLIENT_ASKING;
    addReply(c, shared.ok);
}

void readonlyCommand(client *c) {
    if (!server.cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // With this flag, getNodeByQuery lets a replica serve read-only commands for its own master's
    // slots.
    c->flags |= CLIENT_READONLY;
    addReply(c, shared.ok);
}

void readwriteCommand(client *c) {
    // This only clears the flag and works even when cluster support is disabled.
    c->flags &= ~CLIENT_READONLY;
    addReply(c, shared.ok);
}

/* ------------------------------------------------------------------------ */
/* Redirection                                                              */
/* ------------------------------------------------------------------------ */

static bool keyMissingHere(robj *key) {
    // True when the key is absent from database 0; only that database is checked.
    return lookupKeyReadWithFlags(&server.db[0], key, LOOKUP_NOTOUCH | LOOKUP_NONOTIFY) == nullptr;
}

// A quick test that a one-key command can run here without the full redirect path. It is true only
// when the command names exactly one key by position, that key is string-encoded, the cluster is
// OK, this node owns the key's slot, and the slot is neither migrating nor importing. False means
// the caller must take the full path, not that the command is refused.
bool clusterServesSingleKeyHere(const zolvaCommand *cmd, robj **argv, int argc) {
    if (cmd->getkeys_proc || (cmd->flags & CMD_MODULE_GETKEYS) || cmd->firstkey <= 0 ||
        cmd->lastkey != cmd->firstkey || cmd->firstkey >= argc || server_cluster->state != CLUSTER_OK)
        return false;
    robj *key = argv[cmd->firstkey];
    if (!sdsEncodedObject(key)) return false;
    int slot = (int)keyHashSlot((sds)key->ptr, (int)sdslen((sds)key->ptr));
    /* The 2 KB bitmap of our own slots stays in cache; the per-slot arrays
     * (128 KB each) are read only while some slot is moving. */
    if (!clusterBitmapTest(server_cluster->myself->slots, slot)) return false;
    // When no slot is moving anywhere, the per-slot move arrays need not be read.
    if (server_cluster->migrating_count == 0 && server_cluster->importing_count == 0) return true;
    return !server_cluster->migrating_slots_to[slot] && !server_cluster->importing_slots_from[slot];
}

/* The owner of slot (null while unassigned) and whether the slot moves:
 * out of this node, or into it. */
static clusterNode *slotOwnerAndMoves(int slot, int *migrating_slot, int *importing_slot) {
    // This sets at most one flag: migrating when this node owns the slot and has a migration
    // target for it, otherwise importing when an import source is recorded. Flags are only set,
    // never cleared, so callers start them at 0.
    clusterNode *n = server_cluster->slots[slot];
    if (n == nullptr) return nullptr;
    if (n == server_cluster->myself && server_cluster->migrating_slots_to[slot] != nullptr)
        *migrating_slot = 1;
    else if (server_cluster->importing_slots_from[slot] != nullptr)
        *importing_slot = 1;
    return n;
}

// Decides where a command, or at EXEC every queued command together, must run. It returns myself
// to run here, another node with error_code MOVED or ASK, or null with the refusal code. All keys
// must hash to one slot, which is written to hashslot when any key is found.
clusterNode *getNodeByQuery(client *c, zolvaCommand *cmd, robj **argv, int argc, int *hashslot, int *error_code) {
    clusterNode *myself = server_cluster->myself;
    clusterNode *n = nullptr;
    robj *firstkey = nullptr;
    int multiple_keys = 0;
    multiState ms, *msp;
    multiCmd mc;
    int slot = 0, migrating_slot = 0, importing_slot = 0, missing_keys = 0;

    if (error_code) *error_code = CLUSTER_REDIR_NONE;
    // When a module turns redirection off, every command runs here.
    if (server_cluster->module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return myself;

    // EXEC checks all queued commands as one unit, and EXEC outside MULTI runs here. Any other
    // command is wrapped in a one-entry multiState on the stack, so the loop below serves both
    // cases.
    if (cmd->proc == execCommand) {
        if (!(c->flags & CLIENT_MULTI)) return myself;
        msp = &c->mstate;
    } else {
        ms.commands = &mc;
        ms.count = 1;
        mc.argv = argv;
        mc.argc = argc;
        mc.cmd = cmd;
        msp = &ms;
    }

    /* One command with one key and no key procedure (most traffic): its
     * slot straight from the argument, without the key-finding machinery. */
    bool single = msp == &ms && !cmd->getkeys_proc && !(cmd->flags & CMD_MODULE_GETKEYS) && cmd->firstkey > 0 &&
                  cmd->lastkey == cmd->firstkey && cmd->firstkey < argc && sdsEncodedObject(argv[cmd->firstkey]);
    // Fast path for one positional key: the slot is taken straight from the argument, with no
    // getKeysFromCommand call and no reference counting.
    if (single) {
        robj *key = argv[cmd->firstkey];
        slot = (int)keyHashSlot((sds)key->ptr, (int)sdslen((sds)key->ptr));
        n = slotOwnerAndMoves(slot, &migrating_slot, &importing_slot);
        if (n == nullptr) {
            if (error_code) *error_code = CLUSTER_REDIR_DOWN_UNBOUND;
            return nullptr;
        }
        // A missing key is counted only while the slot is moving; for a stable slot, whether the
        // key exists does not matter.
        if ((migrating_slot || importing_slot) && keyMissingHere(key)) missing_keys++;
    }

    for (int i = 0; !single && i < msp->count; i++) {
        zolvaCommand *mcmd = msp->commands[i].cmd;
        robj **margv = msp->commands[i].argv;
        int margc = msp->commands[i].argc;
        getKeysResult result;
        int numkeys = getKeysFromCommand(mcmd, margv, margc, &result);
        for (int j = 0; j < numkeys; j++) {
            // getDecodedObject returns a reference released at the end of each pass, while
            // firstkey keeps an extra reference so later keys can be compared with it.
            robj *thiskey = getDecodedObject(margv[result.keys[j]]);
            sds k = (sds)thiskey->ptr;
            int thisslot = (int)keyHashSlot(k, (int)sdslen(k));
            if (firstkey == nullptr) {
                firstkey = thiskey;
                incrRefCount(firstkey);
                slot = thisslot;
                n = slotOwnerAndMoves(slot, &migrating_slot, &importing_slot);
                if (n == nullptr) {
                    decrRefCount(thiskey);
                    decrRefCount(firstkey);
                    if (error_code) *error_code = CLUSTER_REDIR_DOWN_UNBOUND;
                    return nullptr;
                }
            } else {
                // Keys in different slots are refused even if one node owns both. Example: keys in
                // slots 10 and 11 give CROSS_SLOT.
                if (slot != thisslot) {
                    decrRefCount(thiskey);
                    decrRefCount(firstkey);
                    if (error_code) *error_code = CLUSTER_REDIR_CROSS_SLOT;
                    return nullptr;
                }
                // The same key repeated does not set multiple_keys, so it cannot trigger the
                // TRYAGAIN refusal below.
                if (!equalStringObjects(firstkey, thiskey)) multiple_keys = 1;
            }
            if ((migrating_slot || importing_slot) && keyMissingHere(thiskey)) missing_keys++;
            decrRefCount(thiskey);
        }
    }
    // This releases the extra reference taken on the first key.
    if (firstkey) decrRefCount(firstkey);

    // With no key at all, such as a keyless command or an empty MULTI, the command runs here and
    // hashslot is not written.
    if (n == nullptr) return myself;
    if (hashslot) *hashslot = slot;

    // While the cluster is down, reads may be allowed by configuration, but any write is refused;
    // for EXEC this uses the combined flags of the queued commands.
    if (server_cluster->state != CLUSTER_OK) {
        if (!server.cluster_allow_reads_when_down) {
            if (error_code) *error_code = CLUSTER_REDIR_DOWN_STATE;
            return nullptr;
        }
        uint64_t flags = cmd->proc == execCommand ? c->mstate.cmd_flags : cmd->flags;
        if (flags & CMD_WRITE) {
            if (error_code) *error_code = CLUSTER_REDIR_DOWN_RO_STATE;
            return nullptr;
        }
    }

    // MIGRATE runs here whenever its slot is moving in either direction, however many keys are
    // missing.
    if ((migrating_slot || importing_slot) && cmd->proc == migrateCommand) return myself;

    // When this node's slot is migrating and any key is already gone from here, the client is sent
    // to the target with ASK. If all keys are present, the owner check below serves it here.
    if (migrating_slot && missing_keys) {
        if (error_code) *error_code = CLUSTER_REDIR_ASK;
        return server_cluster->migrating_slots_to[slot];
    }

    // An importing slot is served here only after ASKING or for commands flagged
    // CMD_CLUSTER_ASKING. A request with several distinct keys, some missing, gets TRYAGAIN
    // because the rest may still be on the source. Without ASKING it falls through to MOVED toward
    // the owner.
    if (importing_slot && ((c->flags & CLIENT_ASKING) || (cmd->flags & CMD_CLUSTER_ASKING))) {
        if (multiple_keys && missing_keys) {
            if (error_code) *error_code = CLUSTER_REDIR_UNSTABLE;
            return nullptr;
        }
        return myself;
    }

    // For EXEC, read-only means no queued command writes. A single command must carry the
    // CMD_READ_ONLY flag itself.
    int is_write = cmd->proc == execCommand ? (c->mstate.cmd_flags & CMD_WRITE) != 0 : (cmd->flags & CMD_WRITE) != 0;
    int is_readonly = cmd->proc == execCommand ? !is_write : (cmd->flags & CMD_READ_ONLY) != 0;
    // A READONLY client on a replica is served here for slots owned by that replica's own master.
    if ((c->flags & CLIENT_READONLY) && is_readonly && nodeIsSlave(myself) && myself->slaveof == n) return myself;

    // The code stays NONE when the owner is this node; MOVED is set only for another owner.
    if (n != myself && error_code) *error_code = CLUSTER_REDIR_MOVED;
    return n;
}

// Turns an error_code from getNodeByQuery into the client's reply. Only MOVED and ASK read n and
// hashslot, giving "-MOVED <slot> <ip>:<port>" with the port chosen by the client's TLS state. Any
// other code, including CLUSTER_REDIR_NONE, panics.
void clusterRedirectClient(client *c, clusterNode *n, int hashslot, int error_code) {
    if (error_code == CLUSTER_REDIR_CROSS_SLOT) {
        addReplyError(c, "-CROSSSLOT Keys in request don't hash to the same slot");
    } else if (error_code == CLUSTER_REDIR_UNSTABLE) {
        addReplyError(c, "-TRYAGAIN Multiple keys request during rehashing of slot");
    } else if (error_code == CLUSTER_REDIR_DOWN_STATE) {
        addReplyError(c, "-CLUSTERDOWN The cluster is down");
    } else if (error_code == CLUSTER_REDIR_DOWN_RO_STATE) {
        addReplyError(c, "-CLUSTERDOWN The cluster is down and only accepts read commands");
    } else if (error_code == CLUSTER_REDIR_DOWN_UNBOUND) {
        addReplyError(c, "-CLUSTERDOWN Hash slot not served");
    } else if (error_code == CLUSTER_REDIR_MOVED || error_code == CLUSTER_REDIR_ASK) {
        int port;
        clusterNodeAnnouncedPort(n, clusterClientWantsPport(c), &port);
        addReplyErrorSds(c, sdscatprintf(sdsempty(), "-%s %d %s:%d",
                                         error_code == CLUSTER_REDIR_ASK ? "ASK" : "MOVED", hashslot, n->ip, port));
    } else {
        serverPanic("getNodeByQuery() unknown error.");
    }
}

/* The text a script gets instead of running a command on keys this node
 * does not serve, or null when it may. */
const char *clusterScriptRefusal(client *lua_client, client *caller, zolvaCommand *cmd) {
    // The script client's READONLY and ASKING flags are replaced by the caller's, so a script gets
    // the same routing as the client that ran it.
    lua_client->flags &= ~(CLIENT_READONLY | CLIENT_ASKING);
    lua_client->flags |= caller->flags & (CLIENT_READONLY | CLIENT_ASKING);
    int error_code;
    clusterNode *n = getNodeByQuery(lua_client, cmd, lua_client->argv, lua_client->argc, nullptr, &error_code);
    // Anything other than running here is a refusal, including MOVED and ASK, since a script
    // cannot follow a redirect.
    if (n == server_cluster->myself) return nullptr;
    if (error_code == CLUSTER_REDIR_DOWN_RO_STATE)
        return "Lua script attempted to execute a write command while the cluster is down and readonly";
    if (error_code == CLUSTER_REDIR_DOWN_STATE) return "Lua script attempted to execute a command while the cluster is down";
    // All remaining codes share this text: MOVED, ASK, CROSS_SLOT, DOWN_UNBOUND and UNSTABLE.
    return "Lua script attempted to access a non local key in a cluster node";
}

// For a client blocked on keys, returns 1 after sending a down error or a redirect when it should
// stop waiting here, and 0 otherwise. Keys are checked in dictionary order, and the first key that
// fails decides the reply.
int clusterRedirectBlockedClientIfNeeded(client *c) {
    if (!server_cluster || !(c->flags & CLIENT_BLOCKED)) return 0;
    if (!c->bpop.keys || dictSize(c->bpop.keys) == 0) return 0;
    // Only the CLUSTER_FAIL state gives the down error here, before any key is looked at.
    if (server_cluster->state == CLUSTER_FAIL) {
        clusterRedirectClient(c, nullptr, 0, CLUSTER_REDIR_DOWN_STATE);
        return 1;
    }
    dictIter di(c->bpop.keys, false);
    while (dictEntry *de = di.next()) {
        robj *key = (robj *)dictGetKey(de);
        sds k = (sds)key->ptr;
        int slot = (int)keyHashSlot(k, (int)sdslen(k));
        clusterNode *node = server_cluster->slots[slot];
        // An unassigned slot ends the wait with "Hash slot not served".
        if (node == nullptr) {
            clusterRedirectClient(c, nullptr, 0, CLUSTER_REDIR_DOWN_UNBOUND);
            return 1;
        }
        clusterNode *myself = server_cluster->myself;
        // A slot owned elsewhere that this node is importing keeps the client waiting here.
        if (node != myself && server_cluster->importing_slots_from[slot] == nullptr) {
            // This is the same READONLY rule as getNodeByQuery, and it also needs the blocked
            // command to carry CMD_READ_ONLY.
            int readonly_ok = (c->flags & CLIENT_READONLY) && c->cmd && (c->cmd->flags & CMD_READ_ONLY) && nodeIsSlave(myself) &&
                              myself->slaveof == node;
            if (!readonly_ok) {
                clusterRedirectClient(c, node, slot, CLUSTER_REDIR_MOVED);
                return 1;
            }
        }
    }
    return 0;
}
