/* The cluster's node table, its nodes file, the slot-to-key index and the
 * cluster state (cluster.h). The bus lives in cluster_bus.cpp, the failover
 * logic in cluster_failover.cpp, the commands in cluster_commands.cpp. */
#include "cluster/cluster.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/rax.h"
#include "base/util.h"
#include "cluster/cluster_internal.h"
#include "core/db.h"
#include "core/networking.h"
#include "memory/lazyfree.h"
#include "replication/replication.h"

// Null until clusterInit() runs; slotToKeyAdd, slotToKeyDel, slotToKeyFlush,
// clusterSlotIsMigrating, clusterSlotIsImporting and clusterAddModuleFlags check for null, so they
// can be called outside cluster mode.
clusterState *server_cluster = nullptr;

/* ------------------------------------------------------------------------ */
/* Dictionaries                                                             */
/* ------------------------------------------------------------------------ */

static uint64_t clusterSdsHash(const void *key) { return dictGenHashFunction(key, sdslen((sds)key)); }
// Lengths are compared first, so memcmp never reads past the shorter of two names.
static int clusterSdsCompare(void *, const void *a, const void *b) {
    return sdslen((sds)a) == sdslen((sds)b) && memcmp(a, b, sdslen((sds)a)) == 0;
}
static void clusterSdsFree(void *, void *key) { sdsfree((sds)key); }

// Keys are node names copied into sds strings and freed by the dict; the value destructor is null,
// so deleting an entry leaves the clusterNode alive and freeClusterNode must free it.
static dictType clusterNodesDictType = {clusterSdsHash, nullptr, nullptr, clusterSdsCompare, clusterSdsFree,
                                        nullptr,        nullptr, nullptr, nullptr};
// Keys are node names; each value is an unsigned integer holding the unix time at which the entry
// expires.
static dictType clusterNodesBlackListDictType = {clusterSdsHash, nullptr, nullptr, clusterSdsCompare,
                                                 clusterSdsFree, nullptr, nullptr, nullptr, nullptr};

/* ------------------------------------------------------------------------ */
/* Nodes                                                                    */
/* ------------------------------------------------------------------------ */

clusterNode *createClusterNode(const char *nodename, int flags) {
    // zcalloc zeroes every field, so slaves, slaveof, link and numslaves start empty without
    // explicit assignments.
    clusterNode *node = (clusterNode *)zcalloc(sizeof(*node));
    // A given name must hold at least CLUSTER_NAMELEN bytes; it is copied without a terminator. A
    // null name gets a random hex name.
    if (nodename)
        memcpy(node->name, nodename, CLUSTER_NAMELEN);
    else
        getRandomHexChars(node->name, CLUSTER_NAMELEN);
    node->ctime = mstime();
    node->flags = flags;
    // Each report is zmalloc'ed in clusterNodeAddFailureReport, so the list frees its values with
    // zfree when a node is deleted or the list is released.
    node->fail_reports = listCreate();
    listSetFreeMethod(node->fail_reports, zfree);
    node->repl_offset = 0;
    return node;
}

// Any length other than CLUSTER_NAMELEN is a miss without touching the dict; otherwise a temporary
// sds key is built only for the lookup.
clusterNode *clusterLookupNode(const char *name, size_t len) {
    if (len != CLUSTER_NAMELEN) return nullptr;
    sds s = sdsnewlen(name, len);
    dictEntry *de = dictFind(server_cluster->nodes, s);
    sdsfree(s);
    return de ? (clusterNode *)dictGetVal(de) : nullptr;
}

// On a duplicate name the new key is freed and C_ERR is returned; the node is then not in the
// table.
int clusterAddNode(clusterNode *node) {
    sds key = sdsnewlen(node->name, CLUSTER_NAMELEN);
    int retval = dictAdd(server_cluster->nodes, key, node);
    if (retval != DICT_OK) sdsfree(key);
    return retval == DICT_OK ? C_OK : C_ERR;
}

// Removal keeps the order of the remaining replicas. Example: slaves [A,B,C], removing B: j=1, C
// is moved to index 1, numslaves becomes 2; the array is not shrunk. C_ERR when slave is not
// listed.
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++) {
        if (master->slaves[j] != slave) continue;
        if (j + 1 < master->numslaves)
            memmove(master->slaves + j, master->slaves + j + 1, sizeof(clusterNode *) * (master->numslaves - j - 1));
        master->numslaves--;
        // A master left with no replicas stops being flagged as a migration target.
        if (master->numslaves == 0) master->flags &= ~CLUSTER_NODE_MIGRATE_TO;
        return C_OK;
    }
    return C_ERR;
}

// A replica already listed is refused with C_ERR and nothing changes; otherwise the array grows by
// one slot per call and the master becomes a migration target.
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++)
        if (master->slaves[j] == slave) return C_ERR;
    master->slaves = (clusterNode **)zrealloc(master->slaves, sizeof(clusterNode *) * (master->numslaves + 1));
    master->slaves[master->numslaves++] = slave;
    master->flags |= CLUSTER_NODE_MIGRATE_TO;
    return C_OK;
}

int clusterCountNonFailingSlaves(clusterNode *n) {
    int ok = 0;
    for (int j = 0; j < n->numslaves; j++)
        if (!nodeFailed(n->slaves[j])) ok++;
    return ok;
}

// Unlinks the node before freeing: its replicas lose their master pointer, it leaves its own
// master's list, and its dict entry must exist, since the assertion stops the process otherwise.
static void freeClusterNode(clusterNode *n) {
    /* Nobody may keep pointing at it. */
    for (int j = 0; j < n->numslaves; j++) n->slaves[j]->slaveof = nullptr;
    if (n->slaveof) clusterNodeRemoveSlave(n->slaveof, n);
    sds key = sdsnewlen(n->name, CLUSTER_NAMELEN);
    serverAssert(dictDelete(server_cluster->nodes, key) == DICT_OK);
    sdsfree(key);
    // The link is freed here, so a link must not be used after its node is deleted.
    if (n->link) freeClusterLink(n->link);
    listRelease(n->fail_reports);
    zfree(n->slaves);
    zfree(n);
}

// Deleting myself is an assertion failure. Every slot that points at the node (owner, importing
// source, migrating target) is cleared first, so no slot table keeps a dangling pointer.
void clusterDelNode(clusterNode *delnode) {
    serverAssert(delnode != server_cluster->myself);
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (server_cluster->importing_slots_from[j] == delnode) clusterSetSlotImporting(j, nullptr);
        if (server_cluster->migrating_slots_to[j] == delnode) clusterSetSlotMigrating(j, nullptr);
        if (server_cluster->slots[j] == delnode) clusterDelSlot(j);
    }
    /* Its failure reports about others go with it. */
    dictIter di(server_cluster->nodes, true);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        // Any report the node made about other nodes is dropped from their lists, because those
        // reports point at the node.
        if (node != delnode) clusterNodeDelFailureReport(node, delnode);
    }
    // An ongoing manual failover that involves this replica is cancelled before the node is freed.
    if (server_cluster->mf_slave == delnode) resetManualFailover();
    freeClusterNode(delnode);
}

// The node is re-keyed: the old key is deleted (the dict frees only the key), the name is
// overwritten in place, and the node is added under the new key. Pointers to the node stay valid.
void clusterRenameNode(clusterNode *node, const char *newname) {
    serverLog(LL_DEBUG, "Renaming node %.40s into %.40s", node->name, newname);
    sds key = sdsnewlen(node->name, CLUSTER_NAMELEN);
    serverAssert(dictDelete(server_cluster->nodes, key) == DICT_OK);
    sdsfree(key);
    memcpy(node->name, newname, CLUSTER_NAMELEN);
    clusterAddNode(node);
}

/* --- Failure reports --------------------------------------------------------- */

int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender) {
    listIter li;
    listRewind(failing->fail_reports, &li);
    while (listNode *ln = listNext(&li)) {
        auto *fr = (clusterNodeFailReport *)listNodeValue(ln);
        if (fr->node == sender) {
            fr->time = mstime();
            return 0;
        }
    }
    auto *fr = (clusterNodeFailReport *)zmalloc(sizeof(clusterNodeFailReport));
    fr->node = sender;
    fr->time = mstime();
    listAddNodeTail(failing->fail_reports, fr);
    return 1;
}

// Drops reports older than node timeout × CLUSTER_FAIL_REPORT_VALIDITY_MULT. If the multiplier
// were 2, a 15000 ms timeout would keep reports for 30000 ms.
static void clusterNodeCleanupFailureReports(clusterNode *node) {
    long long maxtime = server.cluster_node_timeout * CLUSTER_FAIL_REPORT_VALIDITY_MULT;
    long long now = mstime();
    listIter li;
    listRewind(node->fail_reports, &li);
    while (listNode *ln = listNext(&li)) {
        auto *fr = (clusterNodeFailReport *)listNodeValue(ln);
        if (now - fr->time > maxtime) listDelNode(node->fail_reports, ln);
    }
}

// Returns 1 when a report from sender existed and was removed, else 0; expired reports are pruned
// in both cases.
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender) {
    listIter li;
    listRewind(node->fail_reports, &li);
    while (listNode *ln = listNext(&li)) {
        auto *fr = (clusterNodeFailReport *)listNodeValue(ln);
        if (fr->node == sender) {
            listDelNode(node->fail_reports, ln);
            clusterNodeCleanupFailureReports(node);
            return 1;
        }
    }
    clusterNodeCleanupFailureReports(node);
    return 0;
}

// Expired reports are pruned first, so the count covers only reports still valid now.
int clusterNodeFailureReportsCount(clusterNode *node) {
    clusterNodeCleanupFailureReports(node);
    return (int)listLength(node->fail_reports);
}

/* --- Roles ------------------------------------------------------------------- */

int nodeIsMasterOf(const clusterNode *n) { return n->numslaves > 0; }

// No-op for a node that is already a master. A replica other than myself that becomes a master is
// marked as a migration target. Config save and state update are deferred to clusterBeforeSleep.
void clusterSetNodeAsMaster(clusterNode *n) {
    if (nodeIsMaster(n)) return;
    if (n->slaveof) {
        clusterNodeRemoveSlave(n->slaveof, n);
        if (n != server_cluster->myself) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    n->flags &= ~CLUSTER_NODE_SLAVE;
    n->flags |= CLUSTER_NODE_MASTER;
    n->slaveof = nullptr;
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
}

/* Makes this node a replica of n and points replication at it. */
void clusterSetMaster(clusterNode *n) {
    // Preconditions, enforced by assertions: n is another node and myself owns no slots. A former
    // master also drops every migrating and importing mark; a former replica leaves its old
    // master's list before joining n's.
    clusterNode *myself = server_cluster->myself;
    serverAssert(n != myself);
    serverAssert(myself->numslots == 0);
    if (nodeIsMaster(myself)) {
        myself->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
        myself->flags |= CLUSTER_NODE_SLAVE;
        clusterCloseAllSlots();
    } else if (myself->slaveof) {
        clusterNodeRemoveSlave(myself->slaveof, myself);
    }
    myself->slaveof = n;
    clusterNodeAddSlave(n, myself);
    replicationSetMaster(n->ip, n->port);
    // A manual failover in progress is cancelled, since the master it concerned is no longer ours.
    resetManualFailover();
}

/* ------------------------------------------------------------------------ */
/* Slots                                                                    */
/* ------------------------------------------------------------------------ */

static int clusterNodeSetSlotBit(clusterNode *n, int slot) {
    // Slot s lives in byte s>>3, bit s&7. Example: slot 10 is bit 2 of byte 1. The old bit is
    // returned, and numslots grows only when the bit was clear, so setting a slot twice counts
    // once.
    int old = clusterBitmapTest(n->slots, slot);
    n->slots[slot >> 3] |= (uint8_t)(1 << (slot & 7));
    if (!old) {
        n->numslots++;
        /* A master that gets its first slot while others have replicas is a
         * target of replica migration. */
        if (n->numslots == 1 && clusterMastersHaveSlaves()) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    return old;
}

// numslots drops only when the bit was set, so clearing an unowned slot changes nothing.
static int clusterNodeClearSlotBit(clusterNode *n, int slot) {
    int old = clusterBitmapTest(n->slots, slot);
    n->slots[slot >> 3] &= (uint8_t)~(1 << (slot & 7));
    if (old) n->numslots--;
    return old;
}

// Replicas are skipped; returns 1 as soon as any master has at least one replica.
int clusterMastersHaveSlaves(void) {
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (nodeIsSlave(node)) continue;
        if (node->numslaves) return 1;
    }
    return 0;
}

// Only an unowned slot can be claimed; a slot owned by any node, including n itself, returns C_ERR
// and nothing changes.
int clusterAddSlot(clusterNode *n, int slot) {
    if (server_cluster->slots[slot]) return C_ERR;
    clusterNodeSetSlotBit(n, slot);
    server_cluster->slots[slot] = n;
    return C_OK;
}

// The owner's bitmap and the slot table are cleared together, keeping numslots equal to the number
// of set bits. An unowned slot returns C_ERR.
int clusterDelSlot(int slot) {
    clusterNode *n = server_cluster->slots[slot];
    if (!n) return C_ERR;
    clusterNodeClearSlotBit(n, slot);
    server_cluster->slots[slot] = nullptr;
    return C_OK;
}

// Walks the node's own bitmap and counts every set bit, clearing each slot through the slot table.
int clusterDelNodeSlots(clusterNode *node) {
    int deleted = 0;
    for (int j = 0; j < CLUSTER_SLOTS; j++)
        if (clusterBitmapTest(node->slots, j)) {
            clusterDelSlot(j);
            deleted++;
        }
    return deleted;
}

// Clears migration state only; slot ownership is left as it is.
void clusterCloseAllSlots(void) {
    memset(server_cluster->migrating_slots_to, 0, sizeof(server_cluster->migrating_slots_to));
    memset(server_cluster->importing_slots_from, 0, sizeof(server_cluster->importing_slots_from));
    server_cluster->migrating_count = server_cluster->importing_count = 0;
}

// The counter tracks how many slots have a non-null target. Example: null to A adds 1, A to B adds
// 0, A to null subtracts 1.
void clusterSetSlotMigrating(int slot, clusterNode *to) {
    clusterNode *&cur = server_cluster->migrating_slots_to[slot];
    server_cluster->migrating_count += (to != nullptr) - (cur != nullptr);
    cur = to;
}

void clusterSetSlotImporting(int slot, clusterNode *from) {
    clusterNode *&cur = server_cluster->importing_slots_from[slot];
    server_cluster->importing_count += (from != nullptr) - (cur != nullptr);
    cur = from;
}

// False before clusterInit and for slots outside 0..CLUSTER_SLOTS-1 instead of indexing out of
// range.
int clusterSlotIsMigrating(int slot) {
    return server_cluster && slot >= 0 && slot < CLUSTER_SLOTS && server_cluster->migrating_slots_to[slot];
}
int clusterSlotIsImporting(int slot) {
    return server_cluster && slot >= 0 && slot < CLUSTER_SLOTS && server_cluster->importing_slots_from[slot];
}

/* --- Slot-to-key index ----------------------------------------------------------
 * Elements are the slot in two bytes, high byte first, then the key. */

static void slotToKeyUpdateKey(sds key, int add) {
    // The two-byte big-endian slot prefix makes all keys of one slot contiguous and sorted by
    // slot. Example: slot 4660 becomes bytes 0x12 0x34. Keys up to 62 bytes use the stack buffer;
    // longer ones use a heap buffer.
    size_t keylen = sdslen(key);
    unsigned int hashslot = keyHashSlot(key, (int)keylen);
    unsigned char buf[64];
    unsigned char *indexed = keylen + 2 > sizeof(buf) ? (unsigned char *)zmalloc(keylen + 2) : buf;
    indexed[0] = (hashslot >> 8) & 0xff;
    indexed[1] = hashslot & 0xff;
    memcpy(indexed + 2, key, keylen);
    if (add) {
        // The per-slot counter moves only when the insert or remove returns nonzero, so a repeated
        // add or a removal of an absent key leaves it unchanged.
        if (raxInsert(server_cluster->slots_to_keys, indexed, keylen + 2, nullptr, nullptr))
            server_cluster->slots_keys_count[hashslot]++;
    } else {
        if (raxRemove(server_cluster->slots_to_keys, indexed, keylen + 2, nullptr))
            server_cluster->slots_keys_count[hashslot]--;
    }
    if (indexed != buf) zfree(indexed);
}

// No-op outside cluster mode.
void slotToKeyAdd(sds key) {
    if (server_cluster) slotToKeyUpdateKey(key, 1);
}
void slotToKeyDel(sds key) {
    if (server_cluster) slotToKeyUpdateKey(key, 0);
}

// A new empty index and zeroed counters are installed before the old tree is released, so the
// index is never seen half freed. With async, the old tree goes to the lazyfree path.
void slotToKeyFlush(int async) {
    if (!server_cluster) return;
    rax *old = server_cluster->slots_to_keys;
    server_cluster->slots_to_keys = raxNew();
    memset(server_cluster->slots_keys_count, 0, sizeof(server_cluster->slots_keys_count));
    if (async)
        freeSlotsToKeysMapAsync(old);
    else
        raxFree(old);
}

// Reads the per-slot counter kept by slotToKeyUpdateKey; the cluster state must exist.
unsigned int countKeysInSlot(unsigned int slot) { return (unsigned int)server_cluster->slots_keys_count[slot]; }

// Seeks to the first element at or after the two-byte prefix and stops at the first element whose
// prefix differs, or after count keys. keys must have room for count entries; each returned object
// is new and the caller must release it. With count 0 nothing is read and 0 is returned.
unsigned int getKeysInSlot(unsigned int slot, robj **keys, unsigned int count) {
    unsigned char start[2] = {(unsigned char)((slot >> 8) & 0xff), (unsigned char)(slot & 0xff)};
    unsigned int j = 0;
    raxIterator iter;
    raxStart(&iter, server_cluster->slots_to_keys);
    raxSeek(&iter, ">=", start, 2);
    while (count-- && raxNext(&iter)) {
        if (iter.key_len < 2 || iter.key[0] != start[0] || iter.key[1] != start[1]) break;
        keys[j++] = createStringObject((char *)iter.key + 2, iter.key_len - 2);
    }
    raxStop(&iter);
    return j;
}

// Fetches one key per round with a new seek, because dbDelete changes the database while an
// iterator would be open. It stops when the counter reaches zero or no key is found. Only database
// 0 is touched.
unsigned int delKeysInSlot(unsigned int slot) {
    unsigned int deleted = 0;
    robj *key;
    while (server_cluster->slots_keys_count[slot] && getKeysInSlot(slot, &key, 1) == 1) {
        dbDelete(&server.db[0], key);
        decrRefCount(key);
        deleted++;
    }
    return deleted;
}

/* ------------------------------------------------------------------------ */
/* Blacklist                                                                */
/* ------------------------------------------------------------------------ */

static void clusterBlacklistCleanup(void) {
    // Removes entries whose expiry is earlier than server.unixtime; the iterator is created with
    // true because entries are deleted while it walks.
    dictIter di(server_cluster->nodes_black_list, true);
    while (dictEntry *de = di.next()) {
        int64_t expire = (int64_t)dictGetUnsignedIntegerVal(de);
        if (expire < (int64_t)server.unixtime) dictDelete(server_cluster->nodes_black_list, dictGetKey(de));
    }
}

// Existing entries are reused: when the name is already present, dictAddOrFind returns that entry,
// whose key is not id, so the new copy is freed. Each add resets the expiry to now plus
// CLUSTER_BLACKLIST_TTL.
void clusterBlacklistAddNode(clusterNode *node) {
    sds id = sdsnewlen(node->name, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    dictEntry *de = dictAddOrFind(server_cluster->nodes_black_list, id);
    if (dictGetKey(de) != id) sdsfree(id);
    dictSetUnsignedIntegerVal(de, (uint64_t)time(nullptr) + CLUSTER_BLACKLIST_TTL);
}

// Expired entries are removed first, so a node whose ban has run out is reported as absent.
int clusterBlacklistExists(const char *nodeid) {
    sds id = sdsnewlen(nodeid, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    int retval = dictFind(server_cluster->nodes_black_list, id) != nullptr;
    sdsfree(id);
    return retval;
}

/* ------------------------------------------------------------------------ */
/* Nodes file                                                               */
/* ------------------------------------------------------------------------ */

static int cluster_config_lock_fd = -1;

/* Held for the life of the process, so that two servers never share it. */
static void clusterLockConfig(const char *filename) {
    // O_CLOEXEC keeps the descriptor out of child processes, which would otherwise inherit the
    // lock.
    int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't open %s in order to acquire a lock: %s", filename, strerror(errno));
        exit(1);
    }
    // LOCK_NB makes the call fail at once with EWOULDBLOCK when another process holds the lock, so
    // a second server exits instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            serverLog(LL_WARNING,
                      "Sorry, the cluster configuration file %s is already used by a different Zolva Cluster node. "
                      "Please make sure that different nodes use different cluster configuration files.",
                      filename);
        } else {
            serverLog(LL_WARNING, "Impossible to lock %s: %s", filename, strerror(errno));
        }
        exit(1);
    }
    // The descriptor stays open and stored, because closing it would release the lock.
    cluster_config_lock_fd = fd;
}

static void clusterConfigCorrupted(void) {
    serverLog(LL_WARNING, "Unrecoverable error: corrupted cluster config file.");
    exit(1);
}

/* Applies one parsed node line. C_ERR when it contradicts what came before. */
static int clusterApplyConfNode(const clusterConfNode &cn) {
    // A node is created on its first mention, whether on its own line, as a master, or as a
    // slot-move peer; such placeholders keep flags 0 until their own line arrives. The line's
    // address, ports and flags overwrite whatever was set before.
    clusterNode *n = clusterLookupNode(cn.name, CLUSTER_NAMELEN);
    if (!n) {
        n = createClusterNode(cn.name, 0);
        clusterAddNode(n);
    }
    memcpy(n->ip, cn.ip, CLUSTER_IPLEN);
    n->port = cn.port;
    n->cport = cn.cport;
    n->flags = cn.flags;
    if (n->flags & CLUSTER_NODE_MYSELF) {
        // Two different lines flagged as myself make the file invalid.
        if (server_cluster->myself && server_cluster->myself != n) return C_ERR;
        server_cluster->myself = n;
    }
    // Failure times are not stored; a node loaded as failing counts from now.
    if (n->flags & CLUSTER_NODE_PFAIL) n->fail_time = mstime();
    if (n->flags & CLUSTER_NODE_FAIL) n->fail_time = mstime();
    if (cn.has_master) {
        /* Only a replica has a master, and a replica serves no slot. */
        if (!(cn.flags & CLUSTER_NODE_SLAVE) || (cn.flags & CLUSTER_NODE_MASTER)) return C_ERR;
        // A replica line that lists any slot is rejected.
        for (int j = 0; j < CLUSTERMSG_SLOTBYTES; j++)
            if (cn.slots[j]) return C_ERR;
        // A node that names itself as its master is rejected.
        if (!memcmp(cn.master, cn.name, CLUSTER_NAMELEN)) return C_ERR;
        clusterNode *master = clusterLookupNode(cn.master, CLUSTER_NAMELEN);
        if (!master) {
            master = createClusterNode(cn.master, 0);
            clusterAddNode(master);
        }
        // If the node was already attached to a different master, it leaves that master's list
        // first, so it appears in only one list.
        if (n->slaveof && n->slaveof != master) clusterNodeRemoveSlave(n->slaveof, n);
        n->slaveof = master;
        clusterNodeAddSlave(master, n);
    }
    // Only the presence of a ping or pong is kept; the time is reset to now.
    if (cn.ping_sent) n->ping_sent = mstime();
    if (cn.pong_received) n->pong_received = mstime();
    n->configEpoch = cn.configEpoch;
    // A slot already owned by this node is skipped; a slot owned by another node means two owners
    // and rejects the file.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterBitmapTest(cn.slots, j)) continue;
        if (server_cluster->slots[j] == n) continue;
        if (clusterAddSlot(n, j) != C_OK) return C_ERR; /* two owners */
    }
    // Slot-move entries mark the slot as importing from, or migrating to, the named node, which is
    // created as a placeholder if unknown.
    for (const auto &st : cn.moving) {
        clusterNode *other = clusterLookupNode(st.node, CLUSTER_NAMELEN);
        if (!other) {
            other = createClusterNode(st.node, 0);
            clusterAddNode(other);
        }
        if (st.importing)
            clusterSetSlotImporting(st.slot, other);
        else
            clusterSetSlotMigrating(st.slot, other);
    }
    return C_OK;
}

/* C_ERR when there is no configuration (no file or an empty one); a bad
 * file stops the process. */
static int clusterLoadConfig(const char *filename) {
    // A missing file, like an empty one, returns C_ERR so that the caller starts a new identity;
    // any other open error ends the process.
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        if (errno == ENOENT) return C_ERR;
        serverLog(LL_WARNING, "Loading the cluster node config from %s: %s", filename, strerror(errno));
        exit(1);
    }
    struct stat sb;
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        fclose(fp);
        return C_ERR;
    }

    // A line that fills the whole buffer without a newline is treated as corruption. Example: with
    // a 1024-byte buffer, fgets returns 1023 characters and len equals maxline-1.
    const size_t maxline = CLUSTER_CONF_MAX_LINE;
    char *line = (char *)zmalloc(maxline);
    clusterConfNode *cn = new clusterConfNode();
    int ok = 1;
    while (ok && fgets(line, (int)maxline, fp) != nullptr) {
        size_t len = strlen(line);
        if (len == maxline - 1 && line[len - 1] != '\n') {
            ok = 0; /* longer than any line this node writes */
            break;
        }
        // Blank lines, including the newline padding clusterSaveConfig may leave, are skipped.
        sds trimmed = sdstrim(sdsnewlen(line, len), " \r\n\t");
        if (sdslen(trimmed) == 0) {
            sdsfree(trimmed);
            continue;
        }
        int argc;
        // sdssplitargs returns null for input it cannot split, such as unbalanced quotes, and the
        // file is then rejected.
        sds *argv = sdssplitargs(trimmed, &argc);
        sdsfree(trimmed);
        if (argv == nullptr) {
            ok = 0;
            break;
        }
        if (!strcasecmp(argv[0], "vars")) {
            // "vars" must be followed by name/value pairs; an even argc means a name without a
            // value. Example: "vars currentEpoch 5 lastVoteEpoch 3" has argc 5.
            if (argc % 2 == 0) ok = 0;
            for (int j = 1; ok && j + 1 < argc; j += 2) {
                unsigned long long v;
                char *end;
                errno = 0;
                v = strtoull(argv[j + 1], &end, 10);
                // A value must be all decimal digits and must start with a digit, so "-1", "+1"
                // and overflowing numbers are rejected.
                if (errno || *end || argv[j + 1][0] < '0' || argv[j + 1][0] > '9') {
                    ok = 0;
                } else if (!strcasecmp(argv[j], "currentEpoch")) {
                    server_cluster->currentEpoch = v;
                } else if (!strcasecmp(argv[j], "lastVoteEpoch")) {
                    server_cluster->lastVoteEpoch = v;
                } else {
                    serverLog(LL_WARNING, "Skipping unknown cluster config variable '%s'", argv[j]);
                }
            }
        } else {
            // The same parse object is reused for every line. An unknown flag ends the process at
            // once; any other parse or apply failure marks the file corrupted.
            clusterConfVerdict v = clusterConfParseNode(argc, argv, cn);
            if (v == CLUSTERCONF_UNKNOWN_FLAG) {
                serverLog(LL_WARNING, "Unknown flag in zolva cluster config file");
                exit(1);
            }
            if (v != CLUSTERCONF_OK || clusterApplyConfNode(*cn) != C_OK) ok = 0;
        }
        sdsfreesplitres(argv, argc);
    }
    delete cn;
    zfree(line);
    fclose(fp);
    // Any error, or a file without a myself line, ends the process through clusterConfigCorrupted.
    if (!ok || server_cluster->myself == nullptr) clusterConfigCorrupted();

    /* A node named as somebody's master but without a line of its own
     * has no address: it waits for gossip. */
    dictIter di(server_cluster->nodes, false);
    // Placeholders still at flags 0 become address-less masters. currentEpoch is raised to the
    // highest configEpoch, so it is never below any node's epoch.
    while (dictEntry *de = di.next()) {
        clusterNode *n = (clusterNode *)dictGetVal(de);
        if (n->flags == 0) n->flags = CLUSTER_NODE_MASTER | CLUSTER_NODE_NOADDR;
        if (n->configEpoch > server_cluster->currentEpoch) server_cluster->currentEpoch = n->configEpoch;
    }
    serverLog(LL_NOTICE, "Node configuration loaded, I'm %.40s", server_cluster->myself->name);
    return C_OK;
}

int clusterSaveConfig(int do_fsync) {
    // The pending-save flag is cleared first; a change made after this point sets it again.
    server_cluster->todo_before_sleep &= ~CLUSTER_TODO_SAVE_CONFIG;
    sds ci = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE, 0);
    // The vars line is always written last, after the node lines.
    ci = sdscatprintf(ci, "vars currentEpoch %llu lastVoteEpoch %llu\n",
                      (unsigned long long)server_cluster->currentEpoch,
                      (unsigned long long)server_cluster->lastVoteEpoch);
    size_t content_size = sdslen(ci);
    // No O_TRUNC: the file is overwritten in place, and its old length is handled by the padding
    // below.
    int fd = open(server.cluster_configfile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        sdsfree(ci);
        return C_ERR;
    }
    /* Written in place: pad to the old size first, so that a crash in the
     * middle never leaves a shorter file with half a line at its end. */
    struct stat sb;
    if (fstat(fd, &sb) == -1) goto err;
    // Example: a 500-byte old file and 420 bytes of content give 80 newline characters, 500 bytes
    // are written, and the file is then truncated to 420.
    if (sb.st_size > (off_t)content_size) {
        ci = sdsgrowzero(ci, (size_t)sb.st_size);
        memset(ci + content_size, '\n', (size_t)sb.st_size - content_size);
    }
    {
        size_t left = sdslen(ci), off = 0;
        // pwrite may write less than asked, so the loop continues from the offset reached; EINTR
        // is retried and a zero-byte write counts as failure.
        while (left) {
            ssize_t n = pwrite(fd, ci + off, left, (off_t)off);
            if (n <= 0) {
                if (n == -1 && errno == EINTR) continue;
                goto err;
            }
            off += (size_t)n;
            left -= (size_t)n;
        }
    }
    if (do_fsync) {
        // A sync done here also satisfies any pending fsync request.
        server_cluster->todo_before_sleep &= ~CLUSTER_TODO_FSYNC_CONFIG;
        if (fsync(fd) == -1) goto err;
    }
    if (content_size != sdslen(ci) && ftruncate(fd, (off_t)content_size) == -1) {
        /* The padding is harmless: the loader skips empty lines. */
    }
    close(fd);
    sdsfree(ci);
    return C_OK;
err:
    close(fd);
    sdsfree(ci);
    return C_ERR;
}

// Saving is required to succeed; any failure ends the process.
void clusterSaveConfigOrDie(int do_fsync) {
    if (clusterSaveConfig(do_fsync) == C_ERR) {
        serverLog(LL_WARNING, "Fatal: can't update cluster config file.");
        exit(1);
    }
}

/* ------------------------------------------------------------------------ */
/* Start-up                                                                 */
/* ------------------------------------------------------------------------ */

void clusterInit(void) {
    int saveconfig = 0;
    // The cluster starts in the FAIL state, and clusterUpdateState decides when it becomes OK.
    server_cluster = (clusterState *)zcalloc(sizeof(clusterState));
    server_cluster->state = CLUSTER_FAIL;
    server_cluster->size = 1;
    server_cluster->nodes = dictCreate(&clusterNodesDictType, nullptr);
    server_cluster->nodes_black_list = dictCreate(&clusterNodesBlackListDictType, nullptr);
    server_cluster->slots_to_keys = raxNew();
    server_cluster->mf_master_offset = -1;

    // The lock is taken before loading, so another server cannot use the same file while this one
    // reads or rewrites it.
    clusterLockConfig(server.cluster_configfile);
    if (clusterLoadConfig(server.cluster_configfile) == C_ERR) {
        // Without a configuration the node gets a random name as a master and the new file is
        // written with fsync before the bus starts.
        server_cluster->myself = createClusterNode(nullptr, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        serverLog(LL_NOTICE, "No cluster configuration found, I'm %.40s", server_cluster->myself->name);
        clusterAddNode(server_cluster->myself);
        saveconfig = 1;
    }
    if (saveconfig) clusterSaveConfigOrDie(1);

    int port = server.tls_cluster ? server.tls_port : server.port;
    // The bus port is the client port plus CLUSTER_PORT_INCR unless an announced bus port is set;
    // the log text assumes an increment of 10000, which makes 55535 the highest usable port.
    if (!server.cluster_announce_bus_port && port > 65535 - CLUSTER_PORT_INCR) {
        serverLog(LL_WARNING,
                  "Zolva port number too high. Cluster communication port is 10,000 port numbers higher than your "
                  "Zolva port. Your Zolva port number must be 55535 or less.");
        exit(1);
    }
    if (clusterListen() == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (cluster), aborting.", (unsigned)clusterBusPort());
        exit(1);
    }
    clusterUpdateMyselfAnnouncedPorts();
    resetManualFailover();
}

void clusterAddModuleFlags(int flags) {
    // Flags are ORed in, so they accumulate; this is a no-op outside cluster mode.
    if (server_cluster) server_cluster->module_flags |= flags;
}

void clusterVerifyDataAfterLoad(void) {
    // Database 0 is skipped; a key in any other database ends the process.
    for (int j = 1; j < server.dbnum; j++) {
        if (dictSize(server.db[j].dict) == 0) continue;
        serverLog(LL_WARNING, "You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting.");
        exit(1);
    }
}

/* ------------------------------------------------------------------------ */
/* Cluster state                                                            */
/* ------------------------------------------------------------------------ */

void clusterDoBeforeSleep(int flags) { server_cluster->todo_before_sleep |= flags; }

void clusterUpdateState(void) {
    // Both statics persist across calls; among_minority_time starts at 0, meaning no minority has
    // been seen yet.
    static long long among_minority_time;
    static long long first_call_time = 0;
    clusterNode *myself = server_cluster->myself;

    // The pending flag is cleared even when the function returns early, so another update needs a
    // new request.
    server_cluster->todo_before_sleep &= ~CLUSTER_TODO_UPDATE_STATE;
    if (first_call_time == 0) first_call_time = mstime();
    /* A master that just started waits for the others to tell it what
     * changed while it was away. */
    if (nodeIsMaster(myself) && server_cluster->state == CLUSTER_FAIL &&
        mstime() - first_call_time < CLUSTER_WRITABLE_DELAY)
        return;

    int new_state = CLUSTER_OK;
    // With full coverage required, one unowned slot or one slot owned by a FAIL node makes the
    // state FAIL.
    if (server.cluster_require_full_coverage) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (server_cluster->slots[j] == nullptr || (server_cluster->slots[j]->flags & CLUSTER_NODE_FAIL)) {
                new_state = CLUSTER_FAIL;
                break;
            }
        }
    }

    int reachable_masters = 0;
    server_cluster->size = 0;
    {
        dictIter di(server_cluster->nodes, false);
        while (dictEntry *de = di.next()) {
            clusterNode *node = (clusterNode *)dictGetVal(de);
            if (nodeIsMaster(node) && node->numslots) {
                server_cluster->size++;
                if ((node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) == 0) reachable_masters++;
            }
        }
    }
    // size counts masters owning at least one slot. Example: size 5 needs 3 reachable masters and
    // size 4 also needs 3; size 0 needs 1, so a cluster with no slot-owning master is FAIL.
    int needed_quorum = server_cluster->size / 2 + 1;
    if (reachable_masters < needed_quorum) {
        new_state = CLUSTER_FAIL;
        among_minority_time = mstime();
    }

    if (new_state != server_cluster->state) {
        // The delay is the node timeout clamped to
        // CLUSTER_MIN_REJOIN_DELAY..CLUSTER_MAX_REJOIN_DELAY; a master that was in a minority
        // stays FAIL until that long after the last minority reading.
        long long rejoin_delay = server.cluster_node_timeout;
        if (rejoin_delay > CLUSTER_MAX_REJOIN_DELAY) rejoin_delay = CLUSTER_MAX_REJOIN_DELAY;
        if (rejoin_delay < CLUSTER_MIN_REJOIN_DELAY) rejoin_delay = CLUSTER_MIN_REJOIN_DELAY;
        if (new_state == CLUSTER_OK && nodeIsMaster(myself) && mstime() - among_minority_time < rejoin_delay) return;
        serverLog(LL_WARNING, "Cluster state changed: %s", new_state == CLUSTER_OK ? "ok" : "fail");
        server_cluster->state = new_state;
    }
}

/* ------------------------------------------------------------------------ */
/* Reset                                                                    */
/* ------------------------------------------------------------------------ */

void clusterReset(int hard) {
    // A replica first becomes a master, stops replicating and empties every database (-1). Then
    // migrations, manual failover and all slot ownership are cleared, and every other node is
    // deleted.
    clusterNode *myself = server_cluster->myself;
    if (nodeIsSlave(myself)) {
        clusterSetNodeAsMaster(myself);
        replicationUnsetMaster();
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
    clusterCloseAllSlots();
    resetManualFailover();
    for (int j = 0; j < CLUSTER_SLOTS; j++) clusterDelSlot(j);

    {
        // The iterator is created with true because clusterDelNode removes entries from this dict
        // while it walks.
        dictIter di(server_cluster->nodes, true);
        while (dictEntry *de = di.next()) {
            clusterNode *node = (clusterNode *)dictGetVal(de);
            if (node == myself) continue;
            clusterDelNode(node);
        }
    }

    // A hard reset also zeroes the epochs and gives myself a new random name.
    if (hard) {
        server_cluster->currentEpoch = 0;
        server_cluster->lastVoteEpoch = 0;
        myself->configEpoch = 0;
        serverLog(LL_WARNING, "configEpoch set to 0 via CLUSTER RESET HARD");
        char newname[CLUSTER_NAMELEN];
        getRandomHexChars(newname, CLUSTER_NAMELEN);
        clusterRenameNode(myself, newname);
        serverLog(LL_NOTICE, "Node hard reset, now I'm %.40s", newname);
    }
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
}

/* ------------------------------------------------------------------------ */
/* Before sleep                                                             */
/* ------------------------------------------------------------------------ */

void clusterBeforeSleep(void) {
    // The flags are copied and cleared before any handler runs, so flags set by the handlers wait
    // for the next call.
    int flags = server_cluster->todo_before_sleep;
    server_cluster->todo_before_sleep = 0;
    // A manual failover is handled only on a replica, and it also runs the regular failover step;
    // a plain failover request is then ignored for this round.
    if (flags & CLUSTER_TODO_HANDLE_MANUALFAILOVER) {
        if (nodeIsSlave(server_cluster->myself)) {
            clusterHandleManualFailover();
            clusterHandleSlaveFailover();
        }
    } else if (flags & CLUSTER_TODO_HANDLE_FAILOVER) {
        clusterHandleSlaveFailover();
    }
    if (flags & CLUSTER_TODO_UPDATE_STATE) clusterUpdateState();
    // The save is synced only when an fsync was requested.
    if (flags & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie((flags & CLUSTER_TODO_FSYNC_CONFIG) != 0);
}
