/* The Sentinel's commands: SENTINEL and its subcommands, INFO, ROLE and
 * PUBLISH, and the command table that replaces the server's in Sentinel
 * mode. Every argument is checked before anything changes; state changes go
 * through the functions of sentinel.cpp, which save the configuration. */
#include <strings.h>

#include <climits>
#include <cstring>
#include <vector>

#include "acl/acl.h"
#include "base/util.h"
#include "core/clientadmin.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/info.h"
#include "core/networking.h"
#include "core/object.h"
#include "messaging/pubsub.h"
#include "net/anet.h"
#include "sentinel/sentinel.h"
#include "sentinel/sentinel_int.h"
#include "sentinel/sentinel_parse.h"

/* ------------------------------------------------------------------------ */
/* Replies                                                                  */
/* ------------------------------------------------------------------------ */

static const char *sentinelFailoverStateStr(int state) {
    // Maps the failover state of a master to the name shown in the failover-state field. A value
    // outside the known states shows as "unknown" rather than failing the reply.
    switch (state) {
    case SENTINEL_FAILOVER_STATE_NONE: return "none";
    case SENTINEL_FAILOVER_STATE_WAIT_START: return "wait_start";
    case SENTINEL_FAILOVER_STATE_SELECT_SLAVE: return "select_slave";
    case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE: return "send_slaveof_noone";
    case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION: return "wait_promotion";
    case SENTINEL_FAILOVER_STATE_RECONF_SLAVES: return "reconf_slaves";
    case SENTINEL_FAILOVER_STATE_UPDATE_CONFIG: return "update_config";
    default: return "unknown";
    }
}

// Builds a comma-separated list of the instance's flags in a fixed order. The disconnected entry
// comes from the link's state, not from ri->flags.
static sds sentinelFlagsString(sentinelZolvaInstance *ri) {
    sds flags = sdsempty();
    if (ri->flags & SRI_S_DOWN) flags = sdscat(flags, "s_down,");
    if (ri->flags & SRI_O_DOWN) flags = sdscat(flags, "o_down,");
    if (ri->flags & SRI_MASTER) flags = sdscat(flags, "master,");
    if (ri->flags & SRI_SLAVE) flags = sdscat(flags, "slave,");
    if (ri->flags & SRI_SENTINEL) flags = sdscat(flags, "sentinel,");
    if (ri->link->disconnected) flags = sdscat(flags, "disconnected,");
    if (ri->flags & SRI_MASTER_DOWN) flags = sdscat(flags, "master_down,");
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) flags = sdscat(flags, "failover_in_progress,");
    if (ri->flags & SRI_PROMOTED) flags = sdscat(flags, "promoted,");
    if (ri->flags & SRI_RECONF_SENT) flags = sdscat(flags, "reconf_sent,");
    if (ri->flags & SRI_RECONF_INPROG) flags = sdscat(flags, "reconf_inprog,");
    if (ri->flags & SRI_RECONF_DONE) flags = sdscat(flags, "reconf_done,");
    if (ri->flags & SRI_FORCE_FAILOVER) flags = sdscat(flags, "force_failover,");
    if (ri->flags & SRI_SCRIPT_KILL_SENT) flags = sdscat(flags, "script_kill_sent,");
    // Every name is appended with a trailing comma, so the last character is cut: "s_down,master,"
    // becomes "s_down,master". With no flags and a live link the string stays empty and the cut is
    // skipped.
    if (sdslen(flags) != 0) sdsrange(flags, 0, -2);
    return flags;
}

// Replies with one map describing a master, replica or Sentinel. Which fields appear depends on
// the flags, so the map length is not known up front. A deferred length is reserved first and
// filled in at the end with the count kept by field().
static void addReplySentinelInstance(client *c, sentinelZolvaInstance *ri) {
    long long now = mstime();
    int fields = 0;
    void *mbl = addReplyDeferredLen(c);
    // Each call writes a key and counts one pair. Every call must be followed by exactly one value
    // reply, or the deferred map length will not match the pairs written.
    auto field = [&](const char *name) {
        addReplyBulkCString(c, name);
        fields++;
    };

    field("name");
    addReplyBulkCString(c, ri->name);
    field("ip");
    addReplyBulkCString(c, announceSentinelAddr(ri->addr));
    field("port");
    addReplyBulkLongLong(c, ri->addr->port);
    field("runid");
    addReplyBulkCString(c, ri->runid ? ri->runid : "");
    field("flags");
    addReplyBulkSds(c, sentinelFlagsString(ri));
    field("link-pending-commands");
    addReplyBulkLongLong(c, ri->link->pending_commands);
    field("link-refcount");
    addReplyBulkLongLong(c, ri->link->refcount);
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
        field("failover-state");
        addReplyBulkCString(c, sentinelFailoverStateStr(ri->failover_state));
    }
    field("last-ping-sent");
    // Times are reported as milliseconds elapsed up to now, not as timestamps; a ping sent at
    // now-250 shows 250. A zero act_ping_time is shown as 0 rather than the time since the clock's
    // origin.
    addReplyBulkLongLong(c, ri->link->act_ping_time ? (now - ri->link->act_ping_time) : 0);
    field("last-ok-ping-reply");
    addReplyBulkLongLong(c, now - ri->link->last_avail_time);
    field("last-ping-reply");
    addReplyBulkLongLong(c, now - ri->link->last_pong_time);
    // The down durations appear only while the matching flag is set, so s-down-time is shown only
    // for an instance currently seen as subjectively down.
    if (ri->flags & SRI_S_DOWN) {
        field("s-down-time");
        addReplyBulkLongLong(c, now - ri->s_down_since_time);
    }
    if (ri->flags & SRI_O_DOWN) {
        field("o-down-time");
        addReplyBulkLongLong(c, now - ri->o_down_since_time);
    }
    field("down-after-milliseconds");
    addReplyBulkLongLong(c, ri->down_after_period);
    field("info-refresh");
    // As with the ping time, a zero info_refresh is reported as 0 rather than as the time since
    // the clock's origin.
    addReplyBulkLongLong(c, ri->info_refresh ? (now - ri->info_refresh) : 0);

    if (ri->flags & (SRI_MASTER | SRI_SLAVE)) {
        field("role-reported");
        // Any reported role other than SRI_MASTER is shown as "slave".
        addReplyBulkCString(c, (ri->role_reported == SRI_MASTER) ? "master" : "slave");
        field("role-reported-time");
        addReplyBulkLongLong(c, now - ri->role_reported_time);
    }
    if (ri->flags & SRI_MASTER) {
        field("config-epoch");
        addReplyBulkLongLong(c, (long long)ri->config_epoch);
        field("num-slaves");
        addReplyBulkLongLong(c, dictSize(ri->slaves));
        field("num-other-sentinels");
        // Only the Sentinels stored for this master are counted. The INFO and CKQUORUM code below
        // add one for this Sentinel on top of this number.
        addReplyBulkLongLong(c, dictSize(ri->sentinels));
        field("quorum");
        addReplyBulkLongLong(c, ri->quorum);
        field("failover-timeout");
        addReplyBulkLongLong(c, ri->failover_timeout);
        field("parallel-syncs");
        addReplyBulkLongLong(c, ri->parallel_syncs);
        if (ri->notification_script) {
            field("notification-script");
            addReplyBulkCString(c, ri->notification_script);
        }
        if (ri->client_reconfig_script) {
            field("client-reconfig-script");
            addReplyBulkCString(c, ri->client_reconfig_script);
        }
    }
    if (ri->flags & SRI_SLAVE) {
        field("master-link-down-time");
        addReplyBulkLongLong(c, ri->master_link_down_time);
        field("master-link-status");
        // Any link status other than up is shown as "err", and a missing master host is shown as
        // "?".
        addReplyBulkCString(c, (ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP) ? "ok" : "err");
        field("master-host");
        addReplyBulkCString(c, ri->slave_master_host ? ri->slave_master_host : "?");
        field("master-port");
        addReplyBulkLongLong(c, ri->slave_master_port);
        field("slave-priority");
        addReplyBulkLongLong(c, ri->slave_priority);
        field("slave-repl-offset");
        addReplyBulkLongLong(c, (long long)ri->slave_repl_offset);
        field("replica-announced");
        addReplyBulkLongLong(c, ri->replica_announced);
    }
    if (ri->flags & SRI_SENTINEL) {
        field("last-hello-message");
        addReplyBulkLongLong(c, now - ri->last_hello_time);
        field("voted-leader");
        // "?" is shown when no leader is recorded for this Sentinel.
        addReplyBulkCString(c, ri->leader ? ri->leader : "?");
        field("voted-leader-epoch");
        addReplyBulkLongLong(c, (long long)ri->leader_epoch);
    }
    setDeferredMapLen(c, mbl, fields);
}

// Replies with an array of one map per value of the dict, in the dict's iteration order. The array
// length is taken from dictSize before iterating, so the dict must not change while the reply is
// built.
static void addReplyDictOfInstances(client *c, dict *instances) {
    addReplyArrayLen(c, dictSize(instances));
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) addReplySentinelInstance(c, static_cast<sentinelZolvaInstance *>(dictGetVal(de)));
    dictReleaseIterator(di);
}

// Returns null after the error reply has already been written, so callers only need to return when
// they get null.
static sentinelZolvaInstance *sentinelGetMasterByNameOrReplyError(client *c, robj *name) {
    sentinelZolvaInstance *ri = sentinelGetMasterByName(static_cast<sds>(name->ptr));
    if (!ri) addReplyError(c, "No such master with that name");
    return ri;
}

/* ------------------------------------------------------------------------ */
/* SENTINEL subcommands                                                     */
/* ------------------------------------------------------------------------ */

static void sentinelIsMasterDownByAddrCommand(client *c) {
    // The arguments are ip, port, epoch and run id at argv[2..5]. The epoch is parsed before the
    // port, so a request with both bad reports the epoch error.
    long long req_epoch, port;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &req_epoch, nullptr) != C_OK) return;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &port, nullptr) != C_OK) return;
    // A negative epoch is refused here because it is cast to uint64_t for the vote below, where -1
    // would become the largest epoch.
    if (req_epoch < 0) {
        addReplyError(c, "Invalid epoch");
        return;
    }
    const char *runid = static_cast<sds>(c->argv[5]->ptr);
    // A run id of "*" only asks whether the master is down. Any other value asks for this
    // Sentinel's vote and must be a well-formed run id.
    bool vote = strcmp(runid, "*") != 0;
    if (vote && !sentinelValidRunId(runid, sdslen(static_cast<sds>(c->argv[5]->ptr)))) {
        addReplyError(c, "Invalid run id");
        return;
    }

    sentinelZolvaInstance *ri = nullptr;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    const char *ip = static_cast<sds>(c->argv[2]->ptr);
    // The master is matched on port plus either its IP or its hostname, so a peer may name it
    // either way. The first match in the table wins.
    while ((de = dictNext(di)) != nullptr) {
        auto *m = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        if (m->addr->port == port && (!strcmp(m->addr->ip, ip) || !strcmp(m->addr->hostname, ip))) {
            ri = m;
            break;
        }
    }
    dictReleaseIterator(di);

    // A master is reported down only when this Sentinel itself sees it as subjectively down and is
    // not in tilt. An unknown address reports 0.
    int isdown = ri && !sentinel.tilt && (ri->flags & SRI_S_DOWN) && (ri->flags & SRI_MASTER);
    sds leader = nullptr;
    uint64_t leader_epoch = 0;
    // A vote is cast only for a known master and only when a run id was given. sentinelVoteLeader
    // returns the leader now held and writes the epoch that leader applies to.
    if (ri && (ri->flags & SRI_MASTER) && vote) leader = sentinelVoteLeader(ri, (uint64_t)req_epoch, runid, &leader_epoch);

    // The reply always has three elements: the down flag, the leader run id (or "*" when no vote
    // was asked for or returned), and the leader epoch, which is 0 when no vote was cast.
    addReplyArrayLen(c, 3);
    addReplyLongLong(c, isdown);
    addReplyBulkCString(c, leader ? leader : "*");
    addReplyLongLong(c, (long long)leader_epoch);
    sdsfree(leader);
}

// With names given, it lists only the masters that exist, each once even if named twice, in the
// order first named. Unknown names are skipped without an error. With no names, it lists every
// master.
static void sentinelInfoCacheCommand(client *c) {
    std::vector<sentinelZolvaInstance *> masters;
    if (c->argc > 2) {
        for (int j = 2; j < c->argc; j++) {
            sentinelZolvaInstance *ri = sentinelGetMasterByName(static_cast<sds>(c->argv[j]->ptr));
            if (!ri) continue;
            bool seen = false;
            for (auto *m : masters) seen = seen || m == ri;
            if (!seen) masters.push_back(ri);
        }
    } else {
        dictIterator *di = dictGetIterator(sentinel.masters);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) masters.push_back(static_cast<sentinelZolvaInstance *>(dictGetVal(de)));
        dictReleaseIterator(di);
    }

    long long now = mstime();
    // Writes one [age, text] pair: the milliseconds since the INFO text was stored (0 when never
    // refreshed), then the cached text as verbatim, or null when none is cached.
    auto addInfo = [&](sentinelZolvaInstance *ri) {
        addReplyArrayLen(c, 2);
        addReplyLongLong(c, ri->info_refresh ? now - ri->info_refresh : 0);
        if (ri->info)
            addReplyVerbatim(c, ri->info, sdslen(ri->info), "txt");
        else
            addReplyNull(c);
    };
    // The reply alternates a master name and an array, so its length is twice the number of
    // masters. Each inner array holds the master's own entry first, then one entry per replica.
    addReplyArrayLen(c, (long)masters.size() * 2);
    for (sentinelZolvaInstance *ri : masters) {
        addReplyBulkCBuffer(c, ri->name, sdslen(ri->name));
        addReplyArrayLen(c, dictSize(ri->slaves) + 1);
        addInfo(ri);
        dictIterator *di = dictGetIterator(ri->slaves);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) addInfo(static_cast<sentinelZolvaInstance *>(dictGetVal(de)));
        dictReleaseIterator(di);
    }
}

// Counts this Sentinel plus every known Sentinel of the master that is not flagged subjectively or
// objectively down. That count is checked against both the configured quorum and a strict majority
// of all known Sentinels, this one included.
static void sentinelCkquorumCommand(client *c, sentinelZolvaInstance *ri) {
    int usable = 1; /* ourselves */
    int voters = (int)dictSize(ri->sentinels) + 1;
    dictIterator *di = dictGetIterator(ri->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *s = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        if (s->flags & (SRI_S_DOWN | SRI_O_DOWN)) continue;
        usable++;
    }
    dictReleaseIterator(di);

    // Example: four other Sentinels give voters 5 and a majority of 3. With one of them down,
    // usable is 4. A quorum of 5 then fails while the majority passes, so only the quorum message
    // is sent.
    bool no_quorum = usable < (int)ri->quorum, no_majority = usable < voters / 2 + 1;
    if (!no_quorum && !no_majority) {
        addReplyStatusFormat(c, "OK %d usable Sentinels. Quorum and failover authorization can be reached", usable);
        return;
    }
    // Both reasons can be given at once, joined by ". " after the usable count. The reply is an
    // error carrying the NOQUORUM code.
    sds e = sdscatprintf(sdsempty(), "-NOQUORUM %d usable Sentinels. ", usable);
    if (no_quorum) e = sdscat(e, "Not enough available Sentinels to reach the specified quorum for this master");
    if (no_majority) {
        if (no_quorum) e = sdscat(e, ". ");
        e = sdscat(e, "Not enough available Sentinels to reach the majority and authorize a failover");
    }
    addReplyErrorSds(c, e);
}

/* SENTINEL SET name option value [option value ...]: every pair is checked
 * before any is applied. */
static void sentinelSetCommand(client *c) {
    // An unknown master name ends the command, with the error already sent.
    sentinelZolvaInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (!ri) return;

    // One validated option: its kind, the argv index of its option name, and for numeric kinds the
    // parsed value, so the apply pass does not parse again.
    struct change {
        int kind;
        int argpos;
        long long ll;
    };
    enum { DOWN_AFTER, FAILOVER_TIMEOUT, PARALLEL_SYNCS, NOTIFICATION, RECONFIG, AUTH_PASS, AUTH_USER, QUORUM, RENAME };
    std::vector<change> changes;

    int j = 3;
    while (j < c->argc) {
        // moreargs is how many arguments follow the option name. Most options need one value;
        // rename-command needs two, the old and the new name. Example: with argc 7 and j 3,
        // moreargs is 3.
        int moreargs = (c->argc - 1) - j;
        const char *option = static_cast<sds>(c->argv[j]->ptr);
        auto badarg = [&](int pos) {
            addReplyErrorFormat(c, "Invalid argument '%s' for SENTINEL SET '%s'", static_cast<sds>(c->argv[pos]->ptr),
                                option);
        };
        long long ll = 0;
        int kind;
        if (!strcasecmp(option, "down-after-milliseconds") && moreargs > 0)
            kind = DOWN_AFTER;
        else if (!strcasecmp(option, "failover-timeout") && moreargs > 0)
            kind = FAILOVER_TIMEOUT;
        else if (!strcasecmp(option, "parallel-syncs") && moreargs > 0)
            kind = PARALLEL_SYNCS;
        else if (!strcasecmp(option, "quorum") && moreargs > 0)
            kind = QUORUM;
        else if (!strcasecmp(option, "notification-script") && moreargs > 0)
            kind = NOTIFICATION;
        else if (!strcasecmp(option, "client-reconfig-script") && moreargs > 0)
            kind = RECONFIG;
        else if (!strcasecmp(option, "auth-pass") && moreargs > 0)
            kind = AUTH_PASS;
        else if (!strcasecmp(option, "auth-user") && moreargs > 0)
            kind = AUTH_USER;
        else if (!strcasecmp(option, "rename-command") && moreargs > 1)
            kind = RENAME;
        else {
            // An unknown option, or one missing its value, ends the command here before any
            // earlier pair has been applied.
            addReplyErrorFormat(c, "Unknown option or number of arguments for SENTINEL SET '%s'", option);
            return;
        }

        // argv[j + 1] exists for every kind, because each kind was chosen only when moreargs was
        // at least 1.
        const char *value = static_cast<sds>(c->argv[j + 1]->ptr);
        switch (kind) {
        case DOWN_AFTER:
        case FAILOVER_TIMEOUT:
        case PARALLEL_SYNCS:
        case QUORUM:
            // Numeric values must be positive. The two count options must fit in an int, since
            // they are stored as int or unsigned. The two time options are bounded by
            // SENTINEL_MAX_TIME_PARAM.
            if (getLongLongFromObject(c->argv[j + 1], &ll) == C_ERR || ll <= 0 ||
                ((kind == PARALLEL_SYNCS || kind == QUORUM) && ll > INT_MAX) ||
                ((kind == DOWN_AFTER || kind == FAILOVER_TIMEOUT) && ll > SENTINEL_MAX_TIME_PARAM)) {
                badarg(j + 1);
                return;
            }
            break;
        case NOTIFICATION:
        case RECONFIG:
            // While deny-scripts-reconfig is on, script paths cannot be changed through this
            // command, whatever the value.
            if (sentinel.deny_scripts_reconfig) {
                addReplyError(c,
                              "Reconfiguration of scripts path is denied for security reasons. Check the "
                              "deny-scripts-reconfig configuration directive in your Sentinel configuration");
                return;
            }
            // An empty value clears the script and needs no file. Any other path must pass
            // sentinelScriptIsExecutable now, when it is set.
            if (strlen(value) && !sentinelScriptIsExecutable(value)) {
                addReplyError(c, kind == NOTIFICATION ? "Notification script seems non existing or non executable"
                                                      : "Client reconfiguration script seems non existing or non "
                                                        "executable");
                return;
            }
            break;
        case RENAME:
            // Both command names must be non-empty. If the new name is non-empty, the empty one is
            // the old name, so the error always names an argument that is empty.
            if (sdslen(static_cast<sds>(c->argv[j + 1]->ptr)) == 0 || sdslen(static_cast<sds>(c->argv[j + 2]->ptr)) == 0) {
                badarg(sdslen(static_cast<sds>(c->argv[j + 2]->ptr)) ? j + 1 : j + 2);
                return;
            }
            break;
        default: break;
        }
        // The pair is only recorded here; nothing on ri changes until every pair has passed.
        changes.push_back({kind, j, ll});
        // rename-command uses the option plus two names; every other option uses one value.
        j += (kind == RENAME) ? 3 : 2;
    }

    // Reached only when every pair passed, so changes are applied in the order given. A later pair
    // for the same option overrides an earlier one.
    for (const change &ch : changes) {
        const char *option = static_cast<sds>(c->argv[ch.argpos]->ptr);
        const char *value = static_cast<sds>(c->argv[ch.argpos + 1]->ptr);
        switch (ch.kind) {
        case DOWN_AFTER:
            ri->down_after_period = ch.ll;
            sentinelPropagateDownAfterPeriod(ri);
            break;
        case FAILOVER_TIMEOUT: ri->failover_timeout = ch.ll; break;
        case PARALLEL_SYNCS: ri->parallel_syncs = (int)ch.ll; break;
        case QUORUM: ri->quorum = (unsigned)ch.ll; break;
        case NOTIFICATION:
            sdsfree(ri->notification_script);
            // An empty value stores null. The instance reply then omits the script field.
            ri->notification_script = strlen(value) ? sdsnew(value) : nullptr;
            break;
        case RECONFIG:
            sdsfree(ri->client_reconfig_script);
            ri->client_reconfig_script = strlen(value) ? sdsnew(value) : nullptr;
            break;
        case AUTH_PASS:
            sdsfree(ri->auth_pass);
            ri->auth_pass = strlen(value) ? sdsnew(value) : nullptr;
            // The instance's connections are dropped right after the credential is stored; an
            // empty value clears it.
            dropInstanceConnections(ri);
            break;
        case AUTH_USER:
            sdsfree(ri->auth_user);
            ri->auth_user = strlen(value) ? sdsnew(value) : nullptr;
            dropInstanceConnections(ri);
            break;
        case RENAME: {
            sds oldname = static_cast<sds>(c->argv[ch.argpos + 1]->ptr);
            sds newname = static_cast<sds>(c->argv[ch.argpos + 2]->ptr);
            // Any mapping for the old name is removed first. If the new name equals the old one
            // ignoring case, nothing is added back, so renaming a command to its own name removes
            // its rename.
            dictDelete(ri->renamed_commands, oldname);
            if (!dictSdsKeyCaseCompare(nullptr, oldname, newname))
                dictAdd(ri->renamed_commands, sdsdup(oldname), sdsdup(newname));
            break;
        }
        }
        // Each applied change raises a +set event. For rename-command it carries the option, old
        // and new names. The password is masked in the event; the user name is not.
        if (ch.kind == RENAME)
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s %s", option, value,
                          static_cast<sds>(c->argv[ch.argpos + 2]->ptr));
        else
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, ch.kind == AUTH_PASS ? "******" : value);
    }
    // The configuration is saved once for the whole command, after every change is applied.
    if (!changes.empty()) sentinelFlushConfig();
    addReply(c, shared.ok);
}

// The arguments are name, host, port and quorum at argv[2..5]. Quorum is checked before port, and
// every check comes before the instance is created.
static void sentinelMonitorCommand(client *c) {
    long quorum, port;
    char ip[NET_IP_STR_LEN];
    if (getLongFromObjectOrReply(c, c->argv[5], &quorum, "Invalid quorum") != C_OK) return;
    if (getLongFromObjectOrReply(c, c->argv[4], &port, "Invalid port") != C_OK) return;
    if (quorum <= 0) {
        addReplyError(c, "Quorum must be 1 or greater.");
        return;
    }
    // Port 0 passes this range check.
    if (port < 0 || port > 65535) {
        addReplyError(c, "Invalid port number.");
        return;
    }
    sds name = static_cast<sds>(c->argv[2]->ptr);
    if (!sentinelValidMasterName(name, sdslen(name))) {
        addReplyError(c, "Invalid master name");
        return;
    }
    const char *host = static_cast<sds>(c->argv[3]->ptr);
    // When resolve-hostnames is off, resolution accepts only a literal IP, so a hostname is
    // refused. When it is on, the host must resolve now. Either way the instance is created with
    // the host text as given.
    if (!sentinelValidHost(host, strlen(host)) ||
        anetResolve(nullptr, host, ip, sizeof(ip), sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) ==
            ANET_ERR) {
        addReplyError(c, "Invalid IP address or hostname specified");
        return;
    }
    // A null return means creation failed. The error text then comes from
    // sentinelCheckCreateInstanceErrors for the master kind.
    sentinelZolvaInstance *ri = createSentinelZolvaInstance(name, SRI_MASTER, host, (int)port, (unsigned)quorum, nullptr);
    if (ri == nullptr) {
        addReplyError(c, sentinelCheckCreateInstanceErrors(SRI_MASTER));
        return;
    }
    // The new master is saved to the configuration before the +monitor event is raised and OK is
    // sent.
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %u", ri->quorum);
    addReply(c, shared.ok);
}

// Replies with a map of the global options whose names match the glob pattern, ignoring case (the
// last stringmatchlen argument). Example: "announce-*" matches announce-hostnames, announce-ip and
// announce-port, giving a map of 3.
static void sentinelConfigGetReply(client *c, const char *pattern) {
    void *len = addReplyDeferredLen(c);
    int matches = 0;
    auto emit = [&](const char *name, const char *value) {
        if (!stringmatchlen(pattern, (int)strlen(pattern), name, (int)strlen(name), 1)) return;
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        matches++;
    };
    // The port is turned into text first because emit takes only strings.
    char port[32];
    ll2string(port, sizeof(port), sentinel.announce_port);
    emit("resolve-hostnames", sentinel.resolve_hostnames ? "yes" : "no");
    emit("announce-hostnames", sentinel.announce_hostnames ? "yes" : "no");
    // An unset announce IP or user is shown as the empty string.
    emit("announce-ip", sentinel.announce_ip ? sentinel.announce_ip : "");
    emit("announce-port", port);
    emit("sentinel-user", sentinel.sentinel_auth_user ? sentinel.sentinel_auth_user : "");
    /* The password is written, never read back. */
    emit("sentinel-pass", sentinel.sentinel_auth_pass ? "******" : "");
    setDeferredMapLen(c, len, matches);
}

// GET needs exactly one option pattern, and SET exactly one option and one value. Any other shape
// gets the usage error.
static void sentinelConfigCommand(client *c) {
    const char *usage = "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported.";
    if (c->argc == 4 && !strcasecmp(static_cast<sds>(c->argv[2]->ptr), "get")) {
        sentinelConfigGetReply(c, static_cast<sds>(c->argv[3]->ptr));
        return;
    }
    if (c->argc != 5 || strcasecmp(static_cast<sds>(c->argv[2]->ptr), "set") != 0) {
        addReplyError(c, usage);
        return;
    }
    const char *option = static_cast<sds>(c->argv[3]->ptr);
    sds value = static_cast<sds>(c->argv[4]->ptr);
    auto badvalue = [&]() {
        addReplyErrorFormat(c, "Invalid value '%s' to SENTINEL CONFIG SET '%s'", value, option);
    };
    if (!strcasecmp(option, "resolve-hostnames") || !strcasecmp(option, "announce-hostnames")) {
        int v = yesnotoi(value);
        // yesnotoi returns -1 for anything that is not a yes/no word. That value is refused
        // without changing either flag.
        if (v == -1) return badvalue();
        if (!strcasecmp(option, "resolve-hostnames"))
            sentinel.resolve_hostnames = v;
        else
            sentinel.announce_hostnames = v;
    } else if (!strcasecmp(option, "announce-ip")) {
        // An empty value clears announce-ip; any other value must pass sentinelValidHost.
        if (sdslen(value) && !sentinelValidHost(value, sdslen(value))) return badvalue();
        zfree(sentinel.announce_ip);
        sentinel.announce_ip = sdslen(value) ? zstrdup(value) : nullptr;
    } else if (!strcasecmp(option, "announce-port")) {
        long long v;
        // announce-port accepts 0 to 65535.
        if (getLongLongFromObject(c->argv[4], &v) == C_ERR || v < 0 || v > 65535) return badvalue();
        sentinel.announce_port = (int)v;
    } else if (!strcasecmp(option, "sentinel-user") || !strcasecmp(option, "sentinel-pass")) {
        // Both credentials share one path: the pointer to the right global is picked, the old
        // string is freed, and an empty value stores null.
        char **target = !strcasecmp(option, "sentinel-user") ? &sentinel.sentinel_auth_user
                                                             : &sentinel.sentinel_auth_pass;
        zfree(*target);
        *target = sdslen(value) ? zstrdup(value) : nullptr;
    } else {
        addReplyErrorFormat(c, "Invalid argument '%s' to SENTINEL CONFIG SET", option);
        return;
    }
    // Every accepted SET saves the configuration, even when the value did not change.
    sentinelFlushConfig();
    addReply(c, shared.ok);
}

// Builds the flag set from scratch, so each call replaces the previous simulation instead of
// adding to it. An unknown word stops with an error and leaves the old flags. "help" anywhere
// lists the names and also leaves them unchanged.
static void sentinelSimulateFailureCommand(client *c) {
    unsigned long flags = SENTINEL_SIMFAILURE_NONE;
    for (int j = 2; j < c->argc; j++) {
        const char *arg = static_cast<sds>(c->argv[j]->ptr);
        if (!strcasecmp(arg, "crash-after-election")) {
            flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION;
        } else if (!strcasecmp(arg, "crash-after-promotion")) {
            flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION;
        } else if (!strcasecmp(arg, "help")) {
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "crash-after-election");
            addReplyBulkCString(c, "crash-after-promotion");
            return;
        } else {
            addReplyError(c, "Unknown failure simulation specified");
            return;
        }
    }
    sentinel.simfailure_flags = flags;
    if (flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION)
        serverLog(LL_WARNING,
                  "Failure simulation: this Sentinel will crash after being successfully elected as failover leader");
    if (flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION)
        serverLog(LL_WARNING, "Failure simulation: this Sentinel will crash after promoting the selected replica to master");
    addReply(c, shared.ok);
}

// Pairs of a usage line and its indented description. The null entry ends the list for
// addReplyHelp.
static const char *sentinelHelp[] = {
    "CKQUORUM <master-name>",
    "    Check if the current Sentinel configuration is able to reach the quorum needed",
    "    to failover a master and the majority needed to authorize the failover.",
    "CONFIG SET <param> <value>",
    "    Set a global Sentinel configuration parameter.",
    "CONFIG GET <param>",
    "    Get global Sentinel configuration parameter.",
    "GET-MASTER-ADDR-BY-NAME <master-name>",
    "    Return the ip and port number of the master with that name.",
    "FAILOVER <master-name>",
    "    Manually failover a master node without asking for agreement from other",
    "    Sentinels",
    "FLUSHCONFIG",
    "    Force Sentinel to rewrite its configuration on disk, including the current",
    "    Sentinel state.",
    "INFO-CACHE <master-name>",
    "    Return last cached INFO output from masters and all its replicas.",
    "IS-MASTER-DOWN-BY-ADDR <ip> <port> <current-epoch> <runid>",
    "    Check if the master specified by ip:port is down from current Sentinel's",
    "    point of view.",
    "MASTER <master-name>",
    "    Show the state and info of the specified master.",
    "MASTERS",
    "    Show a list of monitored masters and their state.",
    "MONITOR <name> <ip> <port> <quorum>",
    "    Start monitoring a new master with the specified name, ip, port and quorum.",
    "MYID",
    "    Return the ID of the Sentinel instance.",
    "PENDING-SCRIPTS",
    "    Get pending scripts information.",
    "REMOVE <master-name>",
    "    Remove master from Sentinel's monitor list.",
    "REPLICAS <master-name>",
    "    Show a list of replicas for this master and their state.",
    "RESET <pattern>",
    "    Reset masters for specific master name matching this pattern.",
    "SENTINELS <master-name>",
    "    Show a list of Sentinel instances for this master and their state.",
    "SET <master-name> <option> <value> [<option> <value> ...]",
    "    Set configuration parameters for certain masters.",
    "SIMULATE-FAILURE [CRASH-AFTER-ELECTION] [CRASH-AFTER-PROMOTION] [HELP]",
    "    Simulate a Sentinel crash.",
    nullptr,
};

// Dispatches on the subcommand name, ignoring case. Each branch checks its argument count before
// doing any work, so the helpers can index argv without further checks.
void sentinelCommand(client *c) {
    const char *sub = static_cast<sds>(c->argv[1]->ptr);
    auto wrongArgs = [&]() { addReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub); };
    sentinelZolvaInstance *ri;

    // HELP is recognised only with no extra argument. "help" with more arguments falls through to
    // the syntax error at the end.
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, sentinelHelp);
    } else if (!strcasecmp(sub, "masters")) {
        if (c->argc != 2) return wrongArgs();
        addReplyDictOfInstances(c, sentinel.masters);
    } else if (!strcasecmp(sub, "master")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        addReplySentinelInstance(c, ri);
    } else if (!strcasecmp(sub, "slaves") || !strcasecmp(sub, "replicas")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        addReplyDictOfInstances(c, ri->slaves);
    } else if (!strcasecmp(sub, "sentinels")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        addReplyDictOfInstances(c, ri->sentinels);
    } else if (!strcasecmp(sub, "myid")) {
        if (c->argc != 2) return wrongArgs();
        // The id is sent as exactly CONFIG_RUN_ID_SIZE bytes from the buffer.
        addReplyBulkCBuffer(c, sentinel.myid, CONFIG_RUN_ID_SIZE);
    } else if (!strcasecmp(sub, "is-master-down-by-addr")) {
        if (c->argc != 6) return wrongArgs();
        sentinelIsMasterDownByAddrCommand(c);
    } else if (!strcasecmp(sub, "reset")) {
        if (c->argc != 3) return wrongArgs();
        // Replies with how many masters matched and were reset. The configuration is saved only
        // when at least one was.
        int reset = sentinelResetMastersByPattern(static_cast<sds>(c->argv[2]->ptr), SENTINEL_GENERATE_EVENT);
        if (reset) sentinelFlushConfig();
        addReplyLongLong(c, reset);
    } else if (!strcasecmp(sub, "get-master-addr-by-name")) {
        if (c->argc != 3) return wrongArgs();
        ri = sentinelGetMasterByName(static_cast<sds>(c->argv[2]->ptr));
        // An unknown name gets a null array here, not an error.
        if (ri == nullptr) {
            addReplyNullArray(c);
            return;
        }
        // The address comes from sentinelGetCurrentMasterAddress, not from ri->addr directly. The
        // IP goes through announceSentinelAddr, as in the other replies.
        const sentinelAddr *addr = sentinelGetCurrentMasterAddress(ri);
        addReplyArrayLen(c, 2);
        addReplyBulkCString(c, announceSentinelAddr(addr));
        addReplyBulkLongLong(c, addr->port);
    } else if (!strcasecmp(sub, "failover")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        // A failover is refused while one is running, and also when sentinelSelectSlave finds no
        // suitable replica right now. Only after both checks is it started.
        if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
            addReplyError(c, "-INPROG Failover already in progress");
            return;
        }
        if (sentinelSelectSlave(ri) == nullptr) {
            addReplyError(c, "-NOGOODSLAVE No suitable replica to promote");
            return;
        }
        serverLog(LL_WARNING, "Executing user requested FAILOVER of '%s'", ri->name);
        sentinelStartFailover(ri);
        // SRI_FORCE_FAILOVER is added after sentinelStartFailover returns, on this user-requested
        // path.
        ri->flags |= SRI_FORCE_FAILOVER;
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "pending-scripts")) {
        if (c->argc != 2) return wrongArgs();
        sentinelPendingScriptsCommand(c);
    } else if (!strcasecmp(sub, "monitor")) {
        if (c->argc != 6) return wrongArgs();
        sentinelMonitorCommand(c);
    } else if (!strcasecmp(sub, "flushconfig")) {
        if (c->argc != 2) return wrongArgs();
        sentinelFlushConfig();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "remove")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        // The -monitor event is raised while the master is still in the table, before dictDelete
        // removes it by the name given.
        sentinelEvent(LL_WARNING, "-monitor", ri, "%@");
        dictDelete(sentinel.masters, c->argv[2]->ptr);
        sentinelFlushConfig();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "ckquorum")) {
        if (c->argc != 3) return wrongArgs();
        if ((ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2])) == nullptr) return;
        sentinelCkquorumCommand(c, ri);
    } else if (!strcasecmp(sub, "set")) {
        if (c->argc < 5) return wrongArgs();
        sentinelSetCommand(c);
    } else if (!strcasecmp(sub, "config")) {
        if (c->argc < 4) return wrongArgs();
        sentinelConfigCommand(c);
    } else if (!strcasecmp(sub, "info-cache")) {
        if (c->argc < 2) return wrongArgs();
        sentinelInfoCacheCommand(c);
    } else if (!strcasecmp(sub, "simulate-failure")) {
        // At least one failure name or HELP is required.
        if (c->argc < 3) return wrongArgs();
        sentinelSimulateFailureCommand(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// Accepts at most one section argument. The server sections come from genZolvaInfoString; the
// Sentinel section is built here. "default" or "all" gives every section. An unknown section name
// gives an empty text reply, not an error.
void sentinelInfoCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    const char *section = c->argc == 2 ? static_cast<sds>(c->argv[1]->ptr) : "default";
    bool all = !strcasecmp(section, "default") || !strcasecmp(section, "all");
    sds info = sdsempty();
    int sections = 0;
    for (const char *name : {"server", "clients", "cpu", "stats"}) {
        if (!all && strcasecmp(section, name) != 0) continue;
        // sections counts what has been written, so a blank line separates sections but none comes
        // before the first.
        if (sections++) info = sdscat(info, "\r\n");
        sds part = genZolvaInfoString(name);
        info = sdscatsds(info, part);
        sdsfree(part);
    }
    if (all || !strcasecmp(section, "sentinel")) {
        if (sections++) info = sdscat(info, "\r\n");
        info = sdscatprintf(info,
                            "# Sentinel\r\n"
                            "sentinel_masters:%lu\r\n"
                            "sentinel_tilt:%d\r\n"
                            "sentinel_running_scripts:%d\r\n"
                            "sentinel_scripts_queue_length:%ld\r\n"
                            "sentinel_simulate_failure_flags:%lu\r\n",
                            dictSize(sentinel.masters), sentinel.tilt, sentinel.running_scripts,
                            (long)listLength(sentinel.scripts_queue), sentinel.simfailure_flags);
        dictIterator *di = dictGetIterator(sentinel.masters);
        dictEntry *de;
        int master_id = 0;
        while ((de = dictNext(di)) != nullptr) {
            auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
            // Objectively down outranks subjectively down when both flags are set.
            const char *status = (ri->flags & SRI_O_DOWN) ? "odown" : (ri->flags & SRI_S_DOWN) ? "sdown" : "ok";
            // The sentinels count adds one for this Sentinel. Master indexes run from 0 in dict
            // iteration order.
            info = sdscatprintf(info, "master%d:name=%s,status=%s,address=%s:%d,slaves=%lu,sentinels=%lu\r\n",
                                master_id++, ri->name, status, announceSentinelAddr(ri->addr), ri->addr->port,
                                dictSize(ri->slaves), dictSize(ri->sentinels) + 1);
        }
        dictReleaseIterator(di);
    }
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
}

// Replies with the role name and an array of the monitored master names.
void sentinelRoleCommand(client *c) {
    addReplyArrayLen(c, 2);
    addReplyBulkCBuffer(c, "sentinel", 8);
    addReplyArrayLen(c, dictSize(sentinel.masters));
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        addReplyBulkCBuffer(c, ri->name, sdslen(ri->name));
    }
    dictReleaseIterator(di);
}

// Only messages to the hello channel are accepted. The payload goes to
// sentinelProcessHelloMessage, and the reply is 1 whatever that call does with it.
void sentinelPublishCommand(client *c) {
    if (strcmp(static_cast<sds>(c->argv[1]->ptr), SENTINEL_HELLO_CHANNEL) != 0) {
        addReplyError(c, "Only HELLO messages are accepted by Sentinel instances.");
        return;
    }
    sds payload = static_cast<sds>(c->argv[2]->ptr);
    sentinelProcessHelloMessage(payload, sdslen(payload));
    addReplyLongLong(c, 1);
}

/* The Sentinel's commands, replacing the whole table. Rows of commands the
 * server also has keep that row's ACL id. */
/* "struct": the client library has a function of that name. */
static struct zolvaCommand sentinelcmds[] = {
    {"ping", pingCommand, 1, "fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sentinel", sentinelCommand, -2, "admin", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"subscribe", subscribeCommand, -2, "pub-sub", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"psubscribe", psubscribeCommand, -2, "pub-sub", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"publish", sentinelPublishCommand, 3, "pub-sub fast", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"info", sentinelInfoCommand, -1, "random @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"role", sentinelRoleCommand, 1, "fast read-only @dangerous", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"client", clientCommand, -2, "admin random @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"shutdown", shutdownCommand, -1, "admin", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"auth", authCommand, -2, "no-auth fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"hello", helloCommand, -1, "no-auth fast @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"acl", aclCommand, -2, "admin", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
    {"command", commandCommand, -1, "random @connection", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Replaces both command dicts with the Sentinel table. Both dicts hold pointers to the same static
// rows, so flags and ids set here are seen through either one.
void sentinelInstallCommandTable(void) {
    dictEmpty(server.commands, nullptr);
    dictEmpty(server.orig_commands, nullptr);
    for (struct zolvaCommand &cmd : sentinelcmds) {
        // An unsupported flag word in a row stops the process, since the table is fixed in the
        // source.
        if (populateCommandTableParseFlags(&cmd, cmd.sflags) == C_ERR) serverPanic("Unsupported command flag");
        /* The server's row of the same name gives the ACL id; the
         * Sentinel's own command takes the first id past the table. */
        cmd.id = zolvaCommandTableSize;
        // Each row's id starts just past the server's table and is replaced by the id of a server
        // command with the same name. Every Sentinel row with no match therefore shares the single
        // id zolvaCommandTableSize.
        for (int j = 0; j < zolvaCommandTableSize; j++)
            if (!strcmp(zolvaCommandTable[j].name, cmd.name)) cmd.id = zolvaCommandTable[j].id;
        int r1 = dictAdd(server.commands, sdsnew(cmd.name), &cmd);
        int r2 = dictAdd(server.orig_commands, sdsnew(cmd.name), &cmd);
        // The assert fails if a name appears twice in the table.
        serverAssert(r1 == DICT_OK && r2 == DICT_OK);
    }
    // commandTableChanged is called once, after all rows are in place.
    commandTableChanged();
}

