/* Blocking operations: clients waiting on keys, the ready-key queue and the
 * serving of list waiters; the time-out table is timeout.cpp. */
#include "types/blocked.h"

#include "base/dict.h"
#include "base/rax.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "diag/slowlog.h"
#include "net/monotonic.h"
#include "types/t_list.h"
#include "types/t_stream.h"
#include "types/timeout.h"

/* Parts of other subsystems that blocking calls into when they exist. */
__attribute__((weak)) void unblockClientWaitingReplicas(client *c);
__attribute__((weak)) int replicationCountAcksByOffset(long long offset);
__attribute__((weak)) int moduleClientIsBlockedOnKeys(client *c);
__attribute__((weak)) void unblockClientFromModule(client *c);
__attribute__((weak)) void moduleBlockedClientTimedOut(client *c);

/* bpop.keys: key robj -> bkinfo, freed with the entry. */
static dictType keyToBkinfoDictType = {
    dictObjHash, nullptr, nullptr, dictObjKeyCompare, dictObjectDestructor,
    [](void *privdata, void *val) {
        (void)privdata;
        zfree(val);
    },
    nullptr,
};

/* The block type whose clients a value of this type may wake. */
static int blockedTypeForValueType(int type) {
    switch (type) {
    case OBJ_LIST: return BLOCKED_LIST;
    case OBJ_ZSET: return BLOCKED_ZSET;
    case OBJ_STREAM: return BLOCKED_STREAM;
    case OBJ_MODULE: return BLOCKED_MODULE;
    default: return BLOCKED_NONE;
    }
}

/* ------------------------------------------------------------------------ */
/* Blocking and unblocking                                                  */
/* ------------------------------------------------------------------------ */

void blockClient(client *c, int btype) {
    /* Our master's stream is applied in order: it never waits on our data. */
    serverAssert(!(c->flags & CLIENT_MASTER && btype != BLOCKED_MODULE && btype != BLOCKED_PAUSE));
    serverAssert(btype > BLOCKED_NONE && btype < BLOCKED_NUM);
    c->flags |= CLIENT_BLOCKED;
    c->btype = btype;
    server.blocked_clients++;
    server.blocked_clients_by_type[btype]++;
    addClientToTimeoutTable(c);
}

void blockForKeys(client *c, int btype, robj **keys, int numkeys, long long timeout, robj *target,
                  const blockingListPos *listpos, const streamID *ids) {
    c->bpop.timeout = timeout;
    c->bpop.target = target;
    if (target) incrRefCount(target);
    if (listpos) c->bpop.listpos = *listpos;
    if (!c->bpop.keys) c->bpop.keys = dictCreate(&keyToBkinfoDictType, nullptr);

    for (int j = 0; j < numkeys; j++) {
        auto *bki = static_cast<bkinfo *>(zmalloc(sizeof(bkinfo)));
        bki->listnode = nullptr;
        bki->stream_id = ids ? ids[j] : streamID{0, 0};
        if (dictAdd(c->bpop.keys, keys[j], bki) != DICT_OK) {
            zfree(bki); /* named twice: waited on once */
            continue;
        }
        incrRefCount(keys[j]);

        list *l;
        dictEntry *de = dictFind(c->db->blocking_keys, keys[j]);
        if (de == nullptr) {
            l = listCreate();
            int retval = dictAdd(c->db->blocking_keys, keys[j], l);
            serverAssert(retval == DICT_OK);
            incrRefCount(keys[j]);
        } else {
            l = static_cast<list *>(dictGetVal(de));
        }
        listAddNodeTail(l, c);
        bki->listnode = listLast(l);
    }
    blockClient(c, btype);
}

/* Removes c from the waiting list of every key it waits on. */
static void unblockClientWaitingData(client *c) {
    if (c->bpop.keys) {
        serverAssert(dictSize(c->bpop.keys) != 0);
        { /* the iterator must be gone before the dict is emptied */
            dictIter di(c->bpop.keys, true);
            while (dictEntry *de = di.next()) {
                robj *key = static_cast<robj *>(dictGetKey(de));
                auto *bki = static_cast<bkinfo *>(dictGetVal(de));
                list *l = static_cast<list *>(dictFetchValue(c->db->blocking_keys, key));
                serverAssert(l != nullptr);
                listDelNode(l, bki->listnode);
                if (listLength(l) == 0) dictDelete(c->db->blocking_keys, key);
            }
        }
        dictEmpty(c->bpop.keys, nullptr);
    }
    if (c->bpop.target) {
        decrRefCount(c->bpop.target);
        c->bpop.target = nullptr;
    }
    if (c->bpop.xread_group) {
        decrRefCount(c->bpop.xread_group);
        decrRefCount(c->bpop.xread_consumer);
        c->bpop.xread_group = c->bpop.xread_consumer = nullptr;
    }
}

void unblockClient(client *c) {
    switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM: unblockClientWaitingData(c); break;
    case BLOCKED_WAIT:
        if (unblockClientWaitingReplicas) unblockClientWaitingReplicas(c);
        break;
    case BLOCKED_MODULE:
        if (moduleClientIsBlockedOnKeys && moduleClientIsBlockedOnKeys(c)) unblockClientWaitingData(c);
        if (unblockClientFromModule) unblockClientFromModule(c);
        break;
    case BLOCKED_PAUSE: break; /* the pause keeps its own list of clients */
    default: serverPanic("Unknown btype in unblockClient().");
    }

    /* The arguments were kept for the serving code; a paused client still
     * has its command to run. */
    if (c->btype != BLOCKED_PAUSE) resetClient(c);

    server.blocked_clients--;
    server.blocked_clients_by_type[c->btype]--;
    c->flags &= ~CLIENT_BLOCKED;
    c->btype = BLOCKED_NONE;
    removeClientFromTimeoutTable(c);
    c->bpop.timeout = 0;
    queueClientForReprocessing(c);
}

void queueClientForReprocessing(client *c) {
    if (c->flags & CLIENT_UNBLOCKED) return;
    c->flags |= CLIENT_UNBLOCKED;
    listAddNodeTail(server.unblocked_clients, c);
}

void processUnblockedClients(void) {
    while (listLength(server.unblocked_clients)) {
        listNode *ln = listFirst(server.unblocked_clients);
        client *c = static_cast<client *>(listNodeValue(ln));
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~CLIENT_UNBLOCKED;

        /* It may have blocked again meanwhile, on a pause for instance. */
        if (c->flags & CLIENT_BLOCKED) continue;
        if (processPendingCommandsAndResetClient(c) == C_ERR) continue;
        if (c->querybuf && sdslen(c->querybuf) > 0) processInputBuffer(c);
    }
}

void replyToBlockedClientTimedOut(client *c) {
    switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM: addReplyNullArray(c); break;
    case BLOCKED_WAIT:
        addReplyLongLong(c, replicationCountAcksByOffset ? replicationCountAcksByOffset(c->bpop.reploffset) : 0);
        break;
    case BLOCKED_MODULE:
        if (moduleBlockedClientTimedOut) moduleBlockedClientTimedOut(c);
        break;
    default: serverPanic("Unknown btype in replyToBlockedClientTimedOut().");
    }
}

void disconnectAllBlockedClients(void) {
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li))) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (!(c->flags & CLIENT_BLOCKED) || c->btype == BLOCKED_NONE || c->btype == BLOCKED_PAUSE) continue;
        addReplyError(c, "-UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)");
        unblockClient(c);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }
}

void updateStatsOnUnblock(client *c, long blocked_us, long reply_us) {
    /* call() counted the command's own run in its statistics when it
     * blocked, but left the slow log to now: the entry must carry the whole
     * cost, and the arguments are still the client's until unblockClient. */
    zolvaCommand *cmd = c->cmd ? c->cmd : c->last_cmd;
    if (cmd) {
        cmd->usec += blocked_us + reply_us;
        slowlogPushCurrentCommand(c, cmd, c->duration + blocked_us + reply_us);
    }
    latencyAddSampleIfNeeded("command-unblocking", reply_us / 1000);
}

void freeClientBlockingState(client *c) {
    if ((c->flags & CLIENT_BLOCKED) && c->btype != BLOCKED_NONE) unblockClient(c);
    if (c->flags & CLIENT_UNBLOCKED) {
        listNode *ln = listSearchKey(server.unblocked_clients, c);
        serverAssert(ln != nullptr);
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~CLIENT_UNBLOCKED;
    }
    if (c->bpop.keys) {
        dictRelease(c->bpop.keys);
        c->bpop.keys = nullptr;
    }
}

int unblockClientByRequest(client *c, int error) {
    if (!(c->flags & CLIENT_BLOCKED)) return 0;
    switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM:
    case BLOCKED_WAIT:
    case BLOCKED_MODULE: break;
    default: return 0; /* a pause never times out */
    }
    if (error)
        addReplyError(c, "-UNBLOCKED client unblocked via CLIENT UNBLOCK");
    else
        replyToBlockedClientTimedOut(c);
    unblockClient(c);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Ready keys                                                               */
/* ------------------------------------------------------------------------ */

void signalKeyAsReady(zolvaDb *db, robj *key, int type) {
    int btype = blockedTypeForValueType(type);
    if (btype == BLOCKED_NONE) return;
    /* The common case, nobody waiting for this type, costs two reads. */
    if (!server.blocked_clients_by_type[btype] && !server.blocked_clients_by_type[BLOCKED_MODULE]) return;
    if (dictFind(db->blocking_keys, key) == nullptr) return;
    if (dictFind(db->ready_keys, key) != nullptr) return;

    /* A key on the stack (a static object) cannot be kept: keep a copy. */
    if (key->refcount == OBJ_STATIC_REFCOUNT) {
        key = createStringObject(static_cast<const char *>(key->ptr), sdslen(static_cast<sds>(key->ptr)));
    } else {
        incrRefCount(key);
    }
    auto *rl = static_cast<readyList *>(zmalloc(sizeof(readyList)));
    rl->key = key;
    rl->db = db;
    listAddNodeTail(server.ready_keys, rl);

    incrRefCount(key);
    serverAssert(dictAdd(db->ready_keys, key, nullptr) == DICT_OK);
}

/* Hands one element to a client blocked on a list. C_ERR (with the
 * wrong-type error replied) when BLMOVE's destination is not a list. */
static int serveClientBlockedOnList(client *receiver, robj *key, robj *dstkey, zolvaDb *db, robj *value,
                                    int wherefrom, int whereto) {
    robj *argv[5];
    if (dstkey == nullptr) {
        argv[0] = wherefrom == LIST_HEAD ? shared.lpop : shared.rpop;
        argv[1] = key;
        propagate(wherefrom == LIST_HEAD ? server.lpopCommand : server.rpopCommand, db->id, argv, 2,
                  PROPAGATE_AOF | PROPAGATE_REPL);
        addReplyArrayLen(receiver, 2);
        addReplyBulk(receiver, key);
        addReplyBulk(receiver, value);
        notifyKeyspaceEvent(NOTIFY_LIST, wherefrom == LIST_HEAD ? "lpop" : "rpop", key, receiver->db->id);
        return C_OK;
    }

    robj *dstobj = lookupKeyWrite(receiver->db, dstkey);
    if (dstobj && checkType(receiver, dstobj, OBJ_LIST)) return C_ERR;
    lmoveHandlePush(receiver, dstkey, dstobj, value, whereto);
    if (receiver->cmd && receiver->cmd->proc == brpoplpushCommand) {
        argv[0] = shared.rpoplpush;
        argv[1] = key;
        argv[2] = dstkey;
        propagate(server.rpoplpushCommand, db->id, argv, 3, PROPAGATE_AOF | PROPAGATE_REPL);
    } else {
        argv[0] = shared.lmove;
        argv[1] = key;
        argv[2] = dstkey;
        argv[3] = getStringObjectFromListPosition(wherefrom);
        argv[4] = getStringObjectFromListPosition(whereto);
        propagate(server.lmoveCommand, db->id, argv, 5, PROPAGATE_AOF | PROPAGATE_REPL);
    }
    notifyKeyspaceEvent(NOTIFY_LIST, wherefrom == LIST_HEAD ? "lpop" : "rpop", key, receiver->db->id);
    return C_OK;
}

static void serveClientsBlockedOnListKey(robj *o, readyList *rl) {
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de) {
        list *clients = static_cast<list *>(dictGetVal(de));
        /* Each pass serves or rotates the first waiter. The list is freed by
         * unblockClient when its last client leaves, which is also the last
         * pass: every pass that does not rotate removes one client. */
        unsigned long numclients = listLength(clients);
        while (numclients--) {
            client *receiver = static_cast<client *>(listNodeValue(listFirst(clients)));
            if (receiver->btype != BLOCKED_LIST) {
                listRotateHeadToTail(clients);
                continue;
            }

            robj *dstkey = receiver->bpop.target;
            int wherefrom = receiver->bpop.listpos.wherefrom;
            int whereto = receiver->bpop.listpos.whereto;
            robj *value = listTypePop(o, wherefrom);
            if (!value) break;

            if (dstkey) incrRefCount(dstkey); /* unblockClient releases the target */
            client *old_client = server.current_client;
            server.current_client = receiver;
            monotime reply_start = getMonotonicUs();
            if (serveClientBlockedOnList(receiver, rl->key, dstkey, rl->db, value, wherefrom, whereto) == C_ERR) {
                /* The element goes back where it came from. */
                listTypePush(o, value, wherefrom);
            }
            updateStatsOnUnblock(receiver, 0, static_cast<long>(getMonotonicUs() - reply_start));
            unblockClient(receiver);
            server.current_client = old_client;
            if (dstkey) decrRefCount(dstkey);
            decrRefCount(value);
        }
    }

    if (listTypeLength(o) == 0) {
        dbDelete(rl->db, rl->key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", rl->key, rl->db->id);
    }
}

void handleClientsBlockedOnKeys(void) {
    while (listLength(server.ready_keys) != 0) {
        /* Serving may signal more keys (BLMOVE pushes): they wait for the
         * next round of this loop. */
        list *l = server.ready_keys;
        server.ready_keys = listCreate();

        while (listLength(l) != 0) {
            listNode *ln = listFirst(l);
            auto *rl = static_cast<readyList *>(listNodeValue(ln));
            dictDelete(rl->db->ready_keys, rl->key);

            /* One instant for every expiry decision while this key is served. */
            server.fixed_time_expire++;
            updateCachedTime(0);

            robj *o = lookupKeyWrite(rl->db, rl->key);
            if (o != nullptr) {
                if (o->type == OBJ_LIST) {
                    serveClientsBlockedOnListKey(o, rl);
                } else if (o->type == OBJ_ZSET) {
                    if (serveClientsBlockedOnSortedSetKey) serveClientsBlockedOnSortedSetKey(o, rl);
                } else if (o->type == OBJ_STREAM) {
                    if (serveClientsBlockedOnStreamKey) serveClientsBlockedOnStreamKey(o, rl);
                }
                if (serveClientsBlockedOnKeyByModule) serveClientsBlockedOnKeyByModule(rl);
            }
            server.fixed_time_expire--;

            decrRefCount(rl->key);
            zfree(rl);
            listDelNode(l, ln);
        }
        listRelease(l);
    }
}
