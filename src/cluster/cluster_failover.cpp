/* Failure detection, configuration epochs, slot ownership updates, replica
 * election and voting, manual failover and replica migration. */
#include <cstring>

#include "base/dict.h"
#include "cluster/cluster_internal.h"
#include "core/clientadmin.h"
#include "core/networking.h"
#include "replication/replication.h"

// Majority of server_cluster->size by integer division: size 5 gives 3 and size 4 also gives 3.
// Both marking a node FAIL and winning a replica election need this many.
static int clusterNeededQuorum(void) { return server_cluster->size / 2 + 1; }

/* ------------------------------------------------------------------------ */
/* Failure detection                                                        */
/* ------------------------------------------------------------------------ */

void markNodeAsFailingIfNeeded(clusterNode *node) {
    clusterNode *myself = server_cluster->myself;
    // Only a node that nodeTimedOut reports and that is not yet FAIL goes on. A node already FAIL
    // is not announced again.
    if (!nodeTimedOut(node) || nodeFailed(node)) return;
    int failures = clusterNodeFailureReportsCount(node);
    // A master adds its own timeout observation to the reports it holds; a replica's view is not
    // counted. With quorum 2, one report plus a master myself gives 2 and the node is failed.
    if (nodeIsMaster(myself)) failures++;
    if (failures < clusterNeededQuorum()) return;

    serverLog(LL_NOTICE, "Marking node %.40s as failing (quorum reached).", node->name);
    node->flags &= ~CLUSTER_NODE_PFAIL;
    node->flags |= CLUSTER_NODE_FAIL;
    // fail_time is what clearNodeFailureIfNeeded later measures the undo delay from.
    node->fail_time = mstime();
    clusterSendFail(node->name);
    // The state refresh and config save are deferred to before the next event-loop sleep rather
    // than done inline.
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clearNodeFailureIfNeeded(clusterNode *node) {
    long long now = mstime();
    // Precondition: the node must already be FAIL, or the assert stops the server.
    serverAssert(nodeFailed(node));
    // Replicas and slotless masters hold no slots that another node could be taking over, so their
    // FAIL is lifted at once.
    if (nodeIsSlave(node) || node->numslots == 0) {
        serverLog(LL_NOTICE, "Clear FAIL state for node %.40s: %s is reachable again.", node->name,
                  nodeIsSlave(node) ? "replica" : "master without slots");
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        return;
    }
    /* Its slots were not taken over after a long time: let it serve them. */
    if (now - node->fail_time > server.cluster_node_timeout * CLUSTER_FAIL_UNDO_TIME_MULT) {
        serverLog(LL_NOTICE,
                  "Clear FAIL state for node %.40s: is reachable again and nobody is serving its slots after some "
                  "time.",
                  node->name);
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    }
}

/* ------------------------------------------------------------------------ */
/* Epochs                                                                   */
/* ------------------------------------------------------------------------ */

static uint64_t clusterGetMaxEpoch(void) {
    // Returns the highest configEpoch of any known node, raised to currentEpoch if that is larger:
    // node epochs 3 and 7 with currentEpoch 9 give 9.
    uint64_t max = 0;
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->configEpoch > max) max = node->configEpoch;
    }
    if (max < server_cluster->currentEpoch) max = server_cluster->currentEpoch;
    return max;
}

int clusterBumpConfigEpochWithoutConsensus(void) {
    clusterNode *myself = server_cluster->myself;
    uint64_t maxEpoch = clusterGetMaxEpoch();
    // A zero epoch, or one that is not the maximum, gets a fresh epoch; otherwise C_ERR and
    // nothing changes. With currentEpoch 9 and own epoch 5, both become 10.
    if (myself->configEpoch == 0 || myself->configEpoch != maxEpoch) {
        server_cluster->currentEpoch++;
        myself->configEpoch = server_cluster->currentEpoch;
        // Besides saving, the config is fsynced so the new epoch is durable.
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        serverLog(LL_WARNING, "New configEpoch set to %llu", (unsigned long long)myself->configEpoch);
        return C_OK;
    }
    return C_ERR;
}

/* Two masters with the same epoch: the one with the smaller name moves on. */
void clusterHandleConfigEpochCollision(clusterNode *sender) {
    clusterNode *myself = server_cluster->myself;
    // Only two masters that share the same configEpoch are resolved here; any other pair returns.
    if (sender->configEpoch != myself->configEpoch || !nodeIsMaster(sender) || !nodeIsMaster(myself)) return;
    // Identical names compare equal and also return, so only the node whose name sorts lower takes
    // a new epoch.
    if (memcmp(sender->name, myself->name, CLUSTER_NAMELEN) <= 0) return;
    server_cluster->currentEpoch++;
    myself->configEpoch = server_cluster->currentEpoch;
    // Saved immediately instead of through the before-sleep flags, so the new epoch is persisted
    // before anything else runs.
    clusterSaveConfigOrDie(1);
    serverLog(LL_VERBOSE, "WARNING: configEpoch collision with node %.40s. configEpoch set to %llu", sender->name,
              (unsigned long long)myself->configEpoch);
}

/* ------------------------------------------------------------------------ */
/* Slot ownership                                                           */
/* ------------------------------------------------------------------------ */

void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch, const uint8_t *slots) {
    clusterNode *myself = server_cluster->myself;
    // curmaster is myself or the master we replicate; slots moving away from it mean our shard
    // lost ownership.
    clusterNode *curmaster = nodeIsMaster(myself) ? myself : myself->slaveof;
    clusterNode *newmaster = nullptr;
    int dirty_slots_count = 0, sender_slots = 0, migrated_our_slots = 0;
    // Static scratch shared by every call; each slot is added at most once per call, so the count
    // never exceeds CLUSTER_SLOTS.
    static int dirty_slots[CLUSTER_SLOTS];

    if (sender == myself) {
        serverLog(LL_NOTICE, "Discarding UPDATE message about myself.");
        return;
    }
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterBitmapTest(slots, j)) continue;
        sender_slots++;
        clusterNode *owner = server_cluster->slots[j];
        if (owner == sender) continue;
        /* Slots being imported are ours to settle with SETSLOT. */
        if (server_cluster->importing_slots_from[j]) continue;
        // An owner whose epoch is equal or newer keeps the slot: owner 7 against sender 7 is not
        // changed. Unowned slots are always taken by the sender.
        if (owner != nullptr && owner->configEpoch >= senderConfigEpoch) continue;
        // Our own slots that still hold keys are remembered so the keys can be dropped if we stay
        // a master.
        if (owner == myself && countKeysInSlot(j) && sender != myself) dirty_slots[dirty_slots_count++] = j;
        // Counts slots taken from our shard, to tell a full handover from a partial one.
        if (owner != nullptr && owner == curmaster) {
            newmaster = sender;
            migrated_our_slots++;
        }
        clusterDelSlot(j);
        clusterAddSlot(sender, j);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
    }

    // With the module no-redirection flag set, neither the role change nor the key deletion below
    // happens.
    if (server_cluster->module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return;
    // Switch to replicating the sender only if our master lost every slot, and migration is
    // allowed or all the sender's claimed slots came from us. Example: the sender claims 100
    // slots, all 100 taken from us, so 100 == 100.
    if (newmaster && curmaster && curmaster->numslots == 0 &&
        (server.cluster_allow_replica_migration || sender_slots == migrated_our_slots)) {
        serverLog(LL_WARNING, "Configuration change detected. Reconfiguring myself as a replica of %.40s",
                  sender->name);
        clusterSetMaster(sender);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
    } else {
        /* Keys of slots that are no longer ours would be served by nobody. */
        for (int j = 0; j < dirty_slots_count; j++) delKeysInSlot(dirty_slots[j]);
    }
}

/* ------------------------------------------------------------------------ */
/* Voting                                                                   */
/* ------------------------------------------------------------------------ */

void clusterSendFailoverAuthIfNeeded(clusterNode *node, uint64_t requestCurrentEpoch, uint64_t requestConfigEpoch,
                                     const uint8_t *claimed, int force_ack) {
    clusterNode *myself = server_cluster->myself;
    clusterNode *master = node->slaveof;
    // Only masters that serve slots vote.
    if (nodeIsSlave(myself) || myself->numslots == 0) return;

    // A request from an older epoch comes from a node that has not caught up and is ignored.
    if (requestCurrentEpoch < server_cluster->currentEpoch) {
        serverLog(LL_WARNING, "Failover auth denied to %.40s: reqEpoch (%llu) < curEpoch(%llu)", node->name,
                  (unsigned long long)requestCurrentEpoch, (unsigned long long)server_cluster->currentEpoch);
        return;
    }
    // At most one vote per epoch; lastVoteEpoch is set below before the vote is sent.
    if (server_cluster->lastVoteEpoch == server_cluster->currentEpoch) {
        serverLog(LL_WARNING, "Failover auth denied to %.40s: already voted for epoch %llu", node->name,
                  (unsigned long long)server_cluster->currentEpoch);
        return;
    }
    // The requester must be a replica whose master we know and see as FAIL. force_ack lets a
    // manual failover skip the FAIL check.
    if (nodeIsMaster(node) || master == nullptr || (!nodeFailed(master) && !force_ack)) {
        if (nodeIsMaster(node))
            serverLog(LL_WARNING, "Failover auth denied to %.40s: it is a master node", node->name);
        else if (master == nullptr)
            serverLog(LL_WARNING, "Failover auth denied to %.40s: I don't know its master", node->name);
        else
            serverLog(LL_WARNING, "Failover auth denied to %.40s: its master is up", node->name);
        return;
    }
    long long now = mstime();
    // Votes for replicas of the same master are spaced at least 2 x node_timeout apart: 30000 ms
    // with a 15000 ms timeout. The log shows the time remaining.
    if (now - master->voted_time < server.cluster_node_timeout * 2) {
        serverLog(LL_WARNING, "Failover auth denied to %.40s: can't vote about this master before %lld milliseconds",
                  node->name, server.cluster_node_timeout * 2 - (now - master->voted_time));
        return;
    }
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterBitmapTest(claimed, j)) continue;
        clusterNode *owner = server_cluster->slots[j];
        // Any claimed slot whose current owner has a strictly newer configEpoch than the request
        // means the requester's slot view is stale. Equal epochs pass.
        if (owner == nullptr || owner->configEpoch <= requestConfigEpoch) continue;
        serverLog(LL_WARNING, "Failover auth denied to %.40s: slot %d epoch (%llu) > reqEpoch (%llu)", node->name, j,
                  (unsigned long long)owner->configEpoch, (unsigned long long)requestConfigEpoch);
        return;
    }

    // The vote is recorded both per epoch and per master before anything is sent.
    server_cluster->lastVoteEpoch = server_cluster->currentEpoch;
    master->voted_time = now;
    /* The vote is on disk before it leaves. */
    clusterSaveConfigOrDie(1);
    clusterSendFailoverAuth(node);
    serverLog(LL_WARNING, "Failover auth granted to %.40s for epoch %llu", node->name,
              (unsigned long long)server_cluster->currentEpoch);
}

/* ------------------------------------------------------------------------ */
/* Replica election                                                         */
/* ------------------------------------------------------------------------ */

static int clusterGetSlaveRank(void) {
    // Rank is the number of other replicas of the same master that can fail over and have a
    // strictly larger replication offset. With others at 100 and 200 and ours at 150, rank is 1;
    // ties do not raise it.
    clusterNode *myself = server_cluster->myself;
    clusterNode *master = myself->slaveof;
    // A replica with no known master ranks 0.
    if (master == nullptr) return 0;
    long long myoffset = replicationGetSlaveOffset();
    int rank = 0;
    for (int j = 0; j < master->numslaves; j++)
        if (master->slaves[j] != myself && !nodeCantFailover(master->slaves[j]) &&
            master->slaves[j]->repl_offset > myoffset)
            rank++;
    return rank;
}

static void clusterLogCantFailover(int reason) {
    // Static across calls: when the same reason was last logged.
    static time_t lastlog_time = 0;
    clusterNode *myself = server_cluster->myself;
    long long nolog_fail_time = server.cluster_node_timeout + 5000;
    // The same reason is logged at most once per CLUSTER_CANT_FAILOVER_RELOG_PERIOD (300 s); a new
    // reason is logged at once.
    if (reason == server_cluster->cant_failover_reason && time(nullptr) - lastlog_time < CLUSTER_CANT_FAILOVER_RELOG_PERIOD)
        return;
    // The reason is stored even when the quiet window below suppresses the log line.
    server_cluster->cant_failover_reason = reason;
    /* Quiet while the master has only just failed. */
    if (myself->slaveof && nodeFailed(myself->slaveof) && mstime() - myself->slaveof->fail_time < nolog_fail_time)
        return;
    const char *msg;
    switch (reason) {
    case CLUSTER_CANT_FAILOVER_DATA_AGE:
        msg = "Disconnected from master for longer than allowed. Please check the "
              "'cluster-replica-validity-factor' configuration option.";
        break;
    case CLUSTER_CANT_FAILOVER_WAITING_DELAY: msg = "Waiting the delay before I can start a new failover."; break;
    case CLUSTER_CANT_FAILOVER_EXPIRED: msg = "Failover attempt expired."; break;
    case CLUSTER_CANT_FAILOVER_WAITING_VOTES: msg = "Waiting for votes, but majority still not reached."; break;
    default: msg = "Unknown reason code."; break;
    }
    lastlog_time = time(nullptr);
    serverLog(LL_WARNING, "Currently unable to failover: %s", msg);
}

static void clusterFailoverReplaceYourMaster(void) {
    clusterNode *myself = server_cluster->myself;
    clusterNode *oldmaster = myself->slaveof;
    // Only a replica with a known master can replace it.
    if (nodeIsMaster(myself) || oldmaster == nullptr) return;

    // The role flips and replication stops before the slots move, so the slots land on a node
    // already marked master.
    clusterSetNodeAsMaster(myself);
    replicationUnsetMaster();
    // Every slot in the old master's bitmap is moved to myself. The move is done before the state
    // update and the config save, so both see the new ownership.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterBitmapTest(oldmaster->slots, j)) continue;
        clusterDelSlot(j);
        clusterAddSlot(myself, j);
    }
    clusterUpdateState();
    clusterSaveConfigOrDie(1);
    clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
    // This also unpauses clients if mf_slave was set.
    resetManualFailover();
}

void clusterHandleSlaveFailover(void) {
    clusterNode *myself = server_cluster->myself;
    long long now = mstime();
    int needed_quorum = clusterNeededQuorum();
    // A manual failover counts only once it has a deadline and is allowed to start.
    int manual_failover = server_cluster->mf_end != 0 && server_cluster->mf_can_start;
    // Worked numbers: a 15000 ms timeout gives a 30000 ms vote window and a 60000 ms retry; a 500
    // ms timeout is raised to 2000 and 4000.
    long long auth_timeout = server.cluster_node_timeout * 2;
    if (auth_timeout < 2000) auth_timeout = 2000;
    long long auth_retry_time = auth_timeout * 2;

    if (nodeIsMaster(myself) || myself->slaveof == nullptr || (!nodeFailed(myself->slaveof) && !manual_failover) ||
        (server.cluster_slave_no_failover && !manual_failover) ||
        ((server_cluster->module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER) && !manual_failover) ||
        myself->slaveof->numslots == 0) {
        // No failover applies here, so the stored reason is reset and the next real reason is
        // logged at once.
        server_cluster->cant_failover_reason = CLUSTER_CANT_FAILOVER_NONE;
        return;
    }

    /* How old our data is: since the last word from the master. */
    long long data_age;
    if (server_repl.repl_state == REPL_STATE_STREAMING && server_repl.master)
        data_age = (long long)(server.unixtime - server_repl.master->last_interaction) * 1000;
    else
        data_age = (long long)(server.unixtime - server_repl.repl_down_since) * 1000;
    // The first node_timeout of silence is not counted: 20000 ms of age with a 15000 ms timeout
    // counts as 5000.
    if (data_age > server.cluster_node_timeout) data_age -= server.cluster_node_timeout;

    // A zero validity factor turns the check off. Otherwise the limit is ping period x 1000 +
    // timeout x factor: 10 s, 15000 ms and factor 10 give 160000 ms.
    if (server.cluster_slave_validity_factor &&
        data_age > (long long)server.repl_ping_slave_period * 1000 +
                       server.cluster_node_timeout * server.cluster_slave_validity_factor) {
        if (!manual_failover) {
            clusterLogCantFailover(CLUSTER_CANT_FAILOVER_DATA_AGE);
            return;
        }
    }

    // A new attempt is scheduled 500 to 999 ms ahead, plus 1000 ms per rank: rank 2 gives 2500 to
    // 2999 ms. While that start is still ahead, now minus it is negative, so it is not
    // rescheduled.
    if (now - server_cluster->failover_auth_time > auth_retry_time) {
        server_cluster->failover_auth_time = now + 500 + random() % 500;
        server_cluster->failover_auth_count = 0;
        server_cluster->failover_auth_sent = 0;
        server_cluster->failover_auth_rank = clusterGetSlaveRank();
        server_cluster->failover_auth_time += server_cluster->failover_auth_rank * 1000LL;
        // A manual failover starts at once as rank 0 and asks for failover handling before the
        // next sleep.
        if (server_cluster->mf_end) {
            server_cluster->failover_auth_time = now;
            server_cluster->failover_auth_rank = 0;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        }
        serverLog(LL_WARNING, "Start of election delayed for %lld milliseconds (rank #%d, offset %lld).",
                  server_cluster->failover_auth_time - now, server_cluster->failover_auth_rank,
                  replicationGetSlaveOffset());
        clusterBroadcastPong(CLUSTER_BROADCAST_LOCAL_SLAVES);
        return;
    }

    // Before requests go out, a worse rank learned since scheduling adds 1000 ms per step: rank 1
    // to 3 adds 2000 ms. The rank is only raised, never lowered.
    if (!server_cluster->failover_auth_sent && !server_cluster->mf_end) {
        int newrank = clusterGetSlaveRank();
        if (newrank > server_cluster->failover_auth_rank) {
            long long added_delay = (newrank - server_cluster->failover_auth_rank) * 1000LL;
            server_cluster->failover_auth_time += added_delay;
            server_cluster->failover_auth_rank = newrank;
            serverLog(LL_WARNING, "Replica rank updated to #%d, added %lld milliseconds of delay.", newrank,
                      added_delay);
        }
    }

    if (now < server_cluster->failover_auth_time) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_DELAY);
        return;
    }
    // Once the vote window after the scheduled start has passed, the attempt is dead until
    // auth_retry_time passes and the block above schedules a new one.
    if (now - server_cluster->failover_auth_time > auth_timeout) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_EXPIRED);
        return;
    }

    // Sent once per attempt: the epoch is bumped and votes are requested only the first time, and
    // failover_auth_sent stops a second bump.
    if (server_cluster->failover_auth_sent == 0) {
        server_cluster->currentEpoch++;
        server_cluster->failover_auth_epoch = server_cluster->currentEpoch;
        serverLog(LL_WARNING, "Starting a failover election for epoch %llu.",
                  (unsigned long long)server_cluster->currentEpoch);
        clusterRequestFailoverAuth();
        server_cluster->failover_auth_sent = 1;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
        return;
    }

    // failover_auth_count is compared against the same majority used for FAIL, e.g. 3 votes of 5.
    if (server_cluster->failover_auth_count >= needed_quorum) {
        serverLog(LL_WARNING, "Failover election won: I'm the new master.");
        // The election epoch is adopted only if it is higher than our current configEpoch.
        if (myself->configEpoch < server_cluster->failover_auth_epoch) {
            myself->configEpoch = server_cluster->failover_auth_epoch;
            serverLog(LL_WARNING, "configEpoch set to %llu after successful failover",
                      (unsigned long long)myself->configEpoch);
        }
        clusterFailoverReplaceYourMaster();
    } else {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_VOTES);
    }
}

/* ------------------------------------------------------------------------ */
/* Manual failover                                                          */
/* ------------------------------------------------------------------------ */

void resetManualFailover(void) {
    /* A master that paused its clients for the replica lets them go,
     * whatever came of it. */
    if (server_cluster->mf_slave) unpauseClients();
    // Zeroing mf_end ends the manual failover and its deadline check.
    server_cluster->mf_end = 0;
    server_cluster->mf_can_start = 0;
    server_cluster->mf_slave = nullptr;
    // -1 means the master's offset is not yet known, which keeps clusterHandleManualFailover
    // waiting.
    server_cluster->mf_master_offset = -1;
}

void manualFailoverCheckTimeout(void) {
    // mf_end is an absolute deadline in ms; 0 means no manual failover is running.
    if (server_cluster->mf_end && server_cluster->mf_end < mstime()) {
        serverLog(LL_WARNING, "Manual failover timed out.");
        resetManualFailover();
    }
}

void clusterHandleManualFailover(void) {
    // Nothing to do when no manual failover runs, when it may already start, or while the master's
    // offset is still unknown.
    if (server_cluster->mf_end == 0 || server_cluster->mf_can_start || server_cluster->mf_master_offset == -1) return;
    // Only an exact match of offsets lets the failover start, so the replica has applied
    // everything the master reported.
    if (server_cluster->mf_master_offset == replicationGetSlaveOffset()) {
        server_cluster->mf_can_start = 1;
        serverLog(LL_WARNING, "All master replication stream processed, manual failover can start.");
        clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
    }
}

void clusterManualFailoverRequest(client *c, int force, int takeover) {
    clusterNode *myself = server_cluster->myself;
    if (nodeIsMaster(myself)) {
        addReplyError(c, "You should send CLUSTER FAILOVER to a replica");
        return;
    } else if (myself->slaveof == nullptr) {
        addReplyError(c, "I'm a replica but my master is unknown to me");
        return;
    } else if (!force && (nodeFailed(myself->slaveof) || myself->slaveof->link == nullptr)) {
        addReplyError(c, "Master is down or failed, please use CLUSTER FAILOVER FORCE");
        return;
    }
    // Any earlier attempt is cleared first, then a fresh deadline of CLUSTER_MF_TIMEOUT (5000 ms)
    // is set.
    resetManualFailover();
    server_cluster->mf_end = mstime() + CLUSTER_MF_TIMEOUT;

    if (takeover) {
        /* No votes: this node claims the master's slots with a new epoch. */
        serverLog(LL_WARNING, "Taking over the master (user request).");
        // If myself already holds the highest nonzero epoch, no new one is taken and the takeover
        // proceeds with the current epoch.
        clusterBumpConfigEpochWithoutConsensus();
        clusterFailoverReplaceYourMaster();
    } else if (force) {
        serverLog(LL_WARNING, "Forced failover user request accepted.");
        // FORCE skips the offset sync: clusterHandleSlaveFailover may start an election on its
        // next run, even with the master failed.
        server_cluster->mf_can_start = 1;
    } else {
        serverLog(LL_WARNING, "Manual failover user request accepted.");
        // mf_can_start stays 0 until clusterHandleManualFailover sees our offset match the one the
        // master reports.
        clusterSendMFStart(myself->slaveof);
    }
    addReply(c, shared.ok);
}

/* ------------------------------------------------------------------------ */
/* Replica migration                                                        */
/* ------------------------------------------------------------------------ */

void clusterHandleSlaveMigration(int max_slaves) {
    clusterNode *myself = server_cluster->myself;
    clusterNode *mymaster = myself->slaveof;
    // Runs only when the cluster state is OK and myself replicates a known master.
    if (server_cluster->state != CLUSTER_OK || mymaster == nullptr) return;

    int okslaves = clusterCountNonFailingSlaves(mymaster);
    // Leaving must keep more than the barrier behind: barrier 1 with 2 healthy replicas allows a
    // move, leaving 1.
    if (okslaves <= server.cluster_migration_barrier) return;

    // candidate only moves to names that sort lower, so myself migrates only if no replica of a
    // best-served master sorts below it.
    clusterNode *candidate = myself, *target = nullptr;
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        int ok = 0, is_orphaned = 1;
        // Orphaned means a master that is not failed, is flagged MIGRATE_TO, and has no
        // non-failing replica.
        if (nodeIsSlave(node) || nodeFailed(node)) is_orphaned = 0;
        if (!(node->flags & CLUSTER_NODE_MIGRATE_TO)) is_orphaned = 0;
        if (nodeIsMaster(node)) ok = clusterCountNonFailingSlaves(node);
        if (ok > 0) is_orphaned = 0;
        if (is_orphaned) {
            // The first orphaned master with slots in dictionary iteration order becomes the
            // target.
            if (!target && node->numslots > 0) target = node;
            // orphaned_time keeps the first moment the master was seen orphaned and resets to 0
            // once it is not.
            if (!node->orphaned_time) node->orphaned_time = mstime();
        } else {
            node->orphaned_time = 0;
        }
        /* The replica with the smallest name of the best-served masters moves. */
        if (ok == max_slaves) {
            for (int j = 0; j < node->numslaves; j++)
                if (memcmp(node->slaves[j]->name, candidate->name, CLUSTER_NAMELEN) < 0) candidate = node->slaves[j];
        }
    }
    // Migrate only if myself is the chosen candidate, the target has been orphaned for over 5000
    // ms, and the module no-failover flag is not set.
    if (target && candidate == myself && (mstime() - target->orphaned_time) > CLUSTER_SLAVE_MIGRATION_DELAY &&
        !(server_cluster->module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) {
        serverLog(LL_WARNING, "Migrating to orphaned master %.40s", target->name);
        clusterSetMaster(target);
    }
}
