/* Transactions: the queue of a client inside MULTI, EXEC with its
 * propagation bracket, and the watch tables of WATCH. */
#include "messaging/multi.h"

#include <cstring>

#include "acl/acl.h"
#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/clientadmin.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "messaging/pubsub.h"
#include "messaging/tracking.h"

namespace {

/* One entry of a client's watch list: the key (one reference) in the
 * database it was watched in. */
struct watchedKey {
    robj *key;
    zolvaDb *db;
};

} // namespace

/* ------------------------------------------------------------------------ */
/* The queue                                                                */
/* ------------------------------------------------------------------------ */

void initClientMultiState(client *c) {
    c->mstate.commands = nullptr;
    c->mstate.count = 0;
    c->mstate.cmd_flags = 0;
    c->mstate.cmd_inv_flags = 0;
}

void freeClientMultiState(client *c) {
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd *mc = c->mstate.commands + j;
        for (int i = 0; i < mc->argc; i++) decrRefCount(mc->argv[i]);
        zfree(mc->argv);
    }
    zfree(c->mstate.commands);
    c->mstate.commands = nullptr;
}

void queueMultiCommand(client *c) {
    /* Bound to abort: spend no memory on it. */
    if (c->flags & CLIENT_DIRTY_EXEC) return;

    c->mstate.commands = (multiCmd *)zrealloc(c->mstate.commands, sizeof(multiCmd) * (c->mstate.count + 1));
    multiCmd *mc = c->mstate.commands + c->mstate.count;
    mc->cmd = c->cmd;
    mc->argc = c->argc;
    mc->argv = (robj **)zmalloc(sizeof(robj *) * c->argc);
    memcpy(mc->argv, c->argv, sizeof(robj *) * c->argc);
    for (int j = 0; j < c->argc; j++) incrRefCount(mc->argv[j]);
    c->mstate.count++;
    c->mstate.cmd_flags |= c->cmd->flags;
    c->mstate.cmd_inv_flags |= ~c->cmd->flags;
}

void discardTransaction(client *c) {
    freeClientMultiState(c);
    initClientMultiState(c);
    c->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC);
    unwatchAllKeys(c);
}

void flagTransaction(client *c) {
    if (c->flags & CLIENT_MULTI) c->flags |= CLIENT_DIRTY_EXEC;
}

void execCommandAbort(client *c, const char *error) {
    discardTransaction(c);
    size_t len = strlen(error);
    if (len && error[0] == '-') error++, len--;
    while (len && (error[len - 1] == '\r' || error[len - 1] == '\n')) len--;
    addReplyErrorFormat(c, "-EXECABORT Transaction discarded because of: %.*s", (int)len, error);

    /* The EXEC never reaches call(), which would show it to monitors. */
    if (monitorsListed && !(c->cmd->flags & (CMD_ADMIN | CMD_NO_MONITOR)))
        replicationFeedMonitors(c, nullptr, c->db->id, c->argv, c->argc);
}

/* ------------------------------------------------------------------------ */
/* Propagation bracket                                                      */
/* ------------------------------------------------------------------------ */

void beforePropagateMulti(void) {
    serverAssert(!server.propagate_in_transaction);
    server.propagate_in_transaction = 1;
}

void afterPropagateExec(void) {
    serverAssert(server.propagate_in_transaction == 1);
    server.propagate_in_transaction = 0;
}

void execCommandPropagateMulti(int dbid) {
    /* Set first: propagate() would otherwise open the bracket again. */
    beforePropagateMulti();
    propagate(server.multiCommand, dbid, &shared.multi, 1, PROP_AOF | PROP_REPL);
}

void execCommandPropagateExec(int dbid) {
    propagate(server.execCommand, dbid, &shared.exec, 1, PROP_AOF | PROP_REPL);
    afterPropagateExec();
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

void multiCommand(client *c) {
    if (c->flags & CLIENT_MULTI) {
        addReplyError(c, "MULTI calls can not be nested");
        return;
    }
    c->flags |= CLIENT_MULTI;
    addReply(c, shared.ok);
}

void discardCommand(client *c) {
    if (!(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "DISCARD without MULTI");
        return;
    }
    discardTransaction(c);
    addReply(c, shared.ok);
}

void execCommand(client *c) {
    if (!(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "EXEC without MULTI");
        return;
    }

    if (isWatchedKeyExpired(c)) c->flags |= CLIENT_DIRTY_CAS;

    if (c->flags & (CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC)) {
        if (c->flags & CLIENT_DIRTY_EXEC)
            addReplyErrorObject(c, shared.execaborterr);
        else
            addReplyNullArray(c);
        discardTransaction(c);
        return;
    }

    uint64_t old_flags = c->flags;
    c->flags |= CLIENT_DENY_BLOCKING;
    /* What the transaction itself does to its watched keys must not matter. */
    unwatchAllKeys(c);
    server.in_exec = 1;

    robj **orig_argv = c->argv;
    int orig_argc = c->argc;
    zolvaCommand *orig_cmd = c->cmd;

    addReplyArrayLen(c, c->mstate.count);
    for (int j = 0; j < c->mstate.count; j++) {
        c->argc = c->mstate.commands[j].argc;
        c->argv = c->mstate.commands[j].argv;
        c->cmd = c->mstate.commands[j].cmd;
        /* The rules may have changed since the command was queued. */
        int argpos = 0;
        int acl_res = ACLCheckAllPerm ? ACLCheckAllPerm(c, &argpos) : ACL_OK;
        if (acl_res != ACL_OK) {
            addACLLogEntry(c, acl_res, argpos, nullptr);
            const char *reason = acl_res == ACL_DENIED_CMD       ? "no permission to execute the command or subcommand"
                                 : acl_res == ACL_DENIED_KEY     ? "no permission to touch the specified keys"
                                 : acl_res == ACL_DENIED_CHANNEL ? "no permission to access one of the channels used "
                                                                   "as arguments"
                                                                 : "no permission";
            addReplyErrorFormat(c,
                                "-NOPERM ACLs rules changed between the moment the transaction was accumulated and "
                                "the EXEC call. This command is no longer allowed for the following reason: %s",
                                reason);
        } else {
            call(c, server.loading ? CALL_NONE : CALL_FULL);
        }
        serverAssert((c->flags & CLIENT_BLOCKED) == 0);

        /* The command may have rewritten its arguments for propagation. */
        c->mstate.commands[j].argc = c->argc;
        c->mstate.commands[j].argv = c->argv;
        c->mstate.commands[j].cmd = c->cmd;
    }

    if (!(old_flags & CLIENT_DENY_BLOCKING)) c->flags &= ~CLIENT_DENY_BLOCKING;
    c->argv = orig_argv;
    c->argc = orig_argc;
    c->cmd = orig_cmd;
    discardTransaction(c);

    /* Something was propagated, so a MULTI went first: call() closes the
     * bracket by propagating this EXEC. (With replication: a master turned
     * replica meanwhile appends the EXEC to its backlog itself.) */
    if (server.propagate_in_transaction) {
        server.dirty++;
        afterPropagateExec();
    }
    server.in_exec = 0;

    /* Values the transaction stored may have been referenced by its queued
     * arguments until the discard above: only now may another thread free
     * databases emptied meanwhile. */
    lazyfreeSubmitDeferred();
}

/* ------------------------------------------------------------------------ */
/* WATCH                                                                    */
/* ------------------------------------------------------------------------ */

void watchForKey(client *c, robj *key) {
    if (!c->watched_keys) c->watched_keys = listCreate();

    /* Already watched by c here? Asked of the key's watchers rather than of
     * c's own list, which a single WATCH can make a million keys long. */
    robj *k = getDecodedObject(key); /* the watch tables hash sds keys */
    dictEntry *de = dictFind(c->db->watched_keys, k);
    if (de && listSearchKey((list *)dictGetVal(de), c)) {
        decrRefCount(k);
        return;
    }
    list *clients;
    if (de == nullptr) {
        clients = listCreate();
        dictAdd(c->db->watched_keys, k, clients);
        incrRefCount(k);
    } else {
        clients = (list *)dictGetVal(de);
    }
    listAddNodeTail(clients, c);

    watchedKey *wk = (watchedKey *)zmalloc(sizeof(*wk));
    wk->key = k; /* our reference from getDecodedObject */
    wk->db = c->db;
    listAddNodeTail(c->watched_keys, wk);
}

void unwatchAllKeys(client *c) {
    if (!c->watched_keys || listLength(c->watched_keys) == 0) return;
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li)) != nullptr) {
        watchedKey *wk = (watchedKey *)listNodeValue(ln);
        dictEntry *de = dictFind(wk->db->watched_keys, wk->key);
        list *clients = de ? (list *)dictGetVal(de) : nullptr;
        serverAssert(clients != NULL);
        listNode *cn = listSearchKey(clients, c);
        serverAssert(cn != NULL);
        listDelNode(clients, cn);
        if (listLength(clients) == 0) dictDelete(wk->db->watched_keys, wk->key);
        listDelNode(c->watched_keys, ln);
        decrRefCount(wk->key);
        zfree(wk);
    }
}

int isWatchedKeyExpired(client *c) {
    if (!c->watched_keys) return 0;
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li)) != nullptr) {
        watchedKey *wk = (watchedKey *)listNodeValue(ln);
        if (keyIsExpired(wk->db, wk->key)) return 1;
    }
    return 0;
}

static void touchClientsWatching(dictEntry *de) {
    listIter li;
    listNode *ln;
    listRewind((list *)dictGetVal(de), &li);
    while ((ln = listNext(&li)) != nullptr) ((client *)listNodeValue(ln))->flags |= CLIENT_DIRTY_CAS;
}

void touchWatchedKey(zolvaDb *db, robj *key) {
    if (dictSize(db->watched_keys) == 0) return;
    robj *k = getDecodedObject(key);
    dictEntry *de = dictFind(db->watched_keys, k);
    decrRefCount(k);
    if (de) touchClientsWatching(de);
}

void touchAllWatchedKeysInDb(zolvaDb *emptied, zolvaDb *replaced_with) {
    if (dictSize(emptied->watched_keys) == 0) return;
    dictIter di(emptied->watched_keys, true);
    while (dictEntry *de = di.next()) {
        robj *key = (robj *)dictGetKey(de);
        sds k = (sds)key->ptr;
        bool exists = dictFind(emptied->dict, k) || (replaced_with && dictFind(replaced_with->dict, k));
        if (exists) touchClientsWatching(de);
    }
}

void watchCommand(client *c) {
    if (c->flags & CLIENT_MULTI) {
        addReplyError(c, "WATCH inside MULTI is not allowed");
        return;
    }
    for (int j = 1; j < c->argc; j++) watchForKey(c, c->argv[j]);
    addReply(c, shared.ok);
}

void unwatchCommand(client *c) {
    unwatchAllKeys(c);
    c->flags &= ~CLIENT_DIRTY_CAS;
    addReply(c, shared.ok);
}

/* ------------------------------------------------------------------------ */
/* Client lifetime                                                          */
/* ------------------------------------------------------------------------ */

void resetClientMessagingState(client *c) {
    if (c->flags & CLIENT_TRACKING) disableTracking(c);
    discardTransaction(c);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    c->flags &= ~CLIENT_PUBSUB;
}

void freeClientMessagingState(client *c) {
    resetClientMessagingState(c);
    if (c->pubsub_channels) dictRelease(c->pubsub_channels);
    if (c->pubsub_patterns) listRelease(c->pubsub_patterns);
    if (c->watched_keys) listRelease(c->watched_keys);
    c->pubsub_channels = nullptr;
    c->pubsub_patterns = nullptr;
    c->watched_keys = nullptr;
}
