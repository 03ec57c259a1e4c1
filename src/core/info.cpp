/* The INFO text: section selection, layout and the figures derived from the
 * counters other modules keep.
 *
 * A field whose subsystem is not part of this server is printed only where
 * its idle value is simply true here (no rewrite child ever ran, nothing is blocked,
 * no replica is attached); the others stay out until their subsystem comes. */
#include "core/info.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/dict.h"
#include "base/rax.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/iothreads.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/release.h"
#include "diag/latency.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "net/monotonic.h"
#include "persist/zdb.h"
#include "messaging/pubsub.h"
#include "messaging/tracking.h"
#include "persist/zdb.h" /* dump_payload_sanitizations */
#include "persist/aof.h"
#include "net/ae.h"
#include "net/monotonic.h"

/* ------------------------------------------------------------------------ */
/* Helpers                                                                  */
/* ------------------------------------------------------------------------ */

void bytesToHuman(char *s, size_t size, unsigned long long n) {
    const double d = (double)n;
    if (n < 1024) {
        snprintf(s, size, "%lluB", n);
    } else if (n < (1ULL << 20)) {
        snprintf(s, size, "%.2fK", d / (1ULL << 10));
    } else if (n < (1ULL << 30)) {
        snprintf(s, size, "%.2fM", d / (1ULL << 20));
    } else if (n < (1ULL << 40)) {
        snprintf(s, size, "%.2fG", d / (1ULL << 30));
    } else if (n < (1ULL << 50)) {
        snprintf(s, size, "%.2fT", d / (1ULL << 40));
    } else if (n < (1ULL << 60)) {
        snprintf(s, size, "%.2fP", d / (1ULL << 50));
    } else {
        snprintf(s, size, "%lluB", n);
    }
}

sds getSafeInfoString(const char *s, size_t len) {
    sds safe = sdsnewlen(s, len);
    memmapchars(safe, sdslen(safe), "#:\n\r", "____", 4);
    return safe;
}

namespace {

/* A human size as a value to print in place. */
struct humanBytes {
    char buf[64];
    explicit humanBytes(unsigned long long n) { bytesToHuman(buf, sizeof(buf), n); }
    const char *str() const { return buf; }
};

/* uname() does not change while we run, so it is asked once. */
const char *osName(void) {
    static char name[256];
    if (!name[0]) {
        struct utsname u;
        if (uname(&u) == 0)
            snprintf(name, sizeof(name), "%s %s %s", u.sysname, u.release, u.machine);
        else
            snprintf(name, sizeof(name), "unknown");
    }
    return name;
}

const char *serverMode(void) {
    if (server.cluster_enabled) return "cluster";
    if (server.sentinel_mode) return "sentinel";
    return "standalone";
}

unsigned long listLen(list *l) { return l ? listLength(l) : 0; }

/* ------------------------------------------------------------------------ */
/* Sections                                                                 */
/* ------------------------------------------------------------------------ */

sds infoServer(sds info) {
    long long uptime = (long long)(server.unixtime.load() - server.stat_starttime);
    /* Supervision without libsystemd can only be upstart. */
    const char *supervised = server.supervised ? "upstart" : "no";
    return sdscatprintf(info,
                        "# Server\r\n"
                        "zolva_version:%s\r\n"
                        "zolva_git_sha1:%s\r\n"
                        "zolva_git_dirty:%d\r\n"
                        "zolva_build_id:%llx\r\n"
                        "zolva_mode:%s\r\n"
                        "os:%s\r\n"
                        "arch_bits:%d\r\n"
                        "monotonic_clock:%s\r\n"
                        "multiplexing_api:%s\r\n"
                        "atomicvar_api:%s\r\n"
                        "gcc_version:%d.%d.%d\r\n"
                        "process_id:%lld\r\n"
                        "process_supervised:%s\r\n"
                        "run_id:%s\r\n"
                        "tcp_port:%d\r\n"
                        "server_time_usec:%lld\r\n"
                        "uptime_in_seconds:%lld\r\n"
                        "uptime_in_days:%lld\r\n"
                        "hz:%d\r\n"
                        "configured_hz:%d\r\n"
                        "lru_clock:%u\r\n"
                        "executable:%s\r\n"
                        "config_file:%s\r\n"
                        "io_threads_active:%d\r\n",
                        ZOLVA_VERSION, zolvaGitSHA1(), atoi(zolvaGitDirty()) > 0,
                        (unsigned long long)zolvaBuildId(), serverMode(), osName(),
                        (int)(sizeof(long) * 8), monotonicInfoString(), aeGetApiName(), "c11-builtin",
                        __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, (long long)server.pid, supervised,
                        server.runid, server.port ? server.port : server.tls_port,
                        (long long)server.ustime.load(), uptime, uptime / 86400, server.hz, server.config_hz,
                        server.lruclock.load(), server.executable ? server.executable : "",
                        server.configfile ? server.configfile : "",
                        ioThreadsActive());
}

sds infoClients(sds info) {
    size_t maxin, maxout;
    getExpansiveClientsInfo(&maxin, &maxout);
    /* No cluster bus exists here, so its count is 0 by construction. */
    return sdscatprintf(info,
                        "# Clients\r\n"
                        "connected_clients:%lu\r\n"
                        "cluster_connections:%d\r\n"
                        "maxclients:%u\r\n"
                        "client_recent_max_input_buffer:%zu\r\n"
                        "client_recent_max_output_buffer:%zu\r\n"
                        "blocked_clients:%d\r\n"
                        "tracking_clients:%d\r\n"
                        "clients_in_timeout_table:%d\r\n",
                        listLen(server.clients) - listLen(server.slaves), 0, server.maxclients, maxin, maxout,
                        (int)server.blocked_clients, server.tracking_clients,
                        server.clients_timeout_table ? (int)raxSize(server.clients_timeout_table) : 0);
}

sds infoMemory(sds info) {
    memoryOverhead *mh = getMemoryOverheadData();
    /* One reading of used_memory for the whole section, so that the figures
     * derived from it agree with each other. */
    size_t used = mh->total_allocated;
    if (used > server.stat_peak_memory) server.stat_peak_memory = used;
    double peak_perc = (double)used * 100 / (double)server.stat_peak_memory;
    const auto &ms = server.cron_malloc_stats;
    /* No scripting engine runs in this server: it holds no memory. */
    const long long lua_memory = 0;

    info = sdscatprintf(info,
                        "# Memory\r\n"
                        "used_memory:%zu\r\n"
                        "used_memory_human:%s\r\n"
                        "used_memory_rss:%zu\r\n"
                        "used_memory_rss_human:%s\r\n"
                        "used_memory_peak:%zu\r\n"
                        "used_memory_peak_human:%s\r\n"
                        "used_memory_peak_perc:%.2f%%\r\n"
                        "used_memory_overhead:%zu\r\n"
                        "used_memory_startup:%zu\r\n"
                        "used_memory_dataset:%zu\r\n"
                        "used_memory_dataset_perc:%.2f%%\r\n"
                        "allocator_allocated:%zu\r\n"
                        "allocator_active:%zu\r\n"
                        "allocator_resident:%zu\r\n"
                        "total_system_memory:%llu\r\n"
                        "total_system_memory_human:%s\r\n"
                        "used_memory_lua:%lld\r\n"
                        "used_memory_lua_human:%s\r\n"
                        "used_memory_scripts:%zu\r\n"
                        "used_memory_scripts_human:%s\r\n"
                        "number_of_cached_scripts:%d\r\n"
                        "maxmemory:%llu\r\n"
                        "maxmemory_human:%s\r\n"
                        "maxmemory_policy:%s\r\n",
                        used, humanBytes(used).str(), ms.process_rss, humanBytes(ms.process_rss).str(),
                        server.stat_peak_memory, humanBytes(server.stat_peak_memory).str(), peak_perc,
                        mh->overhead_total, mh->startup_allocated, mh->dataset, (double)mh->dataset_perc,
                        ms.allocator_allocated, ms.allocator_active, ms.allocator_resident,
                        server.system_memory_size, humanBytes(server.system_memory_size).str(), lua_memory,
                        humanBytes(lua_memory).str(), mh->lua_caches, humanBytes(mh->lua_caches).str(), 0,
                        server.maxmemory, humanBytes(server.maxmemory).str(), evictPolicyToString());
    info = sdscatprintf(info,
                        "allocator_frag_ratio:%.2f\r\n"
                        "allocator_frag_bytes:%lld\r\n"
                        "allocator_rss_ratio:%.2f\r\n"
                        "allocator_rss_bytes:%lld\r\n"
                        "rss_overhead_ratio:%.2f\r\n"
                        "rss_overhead_bytes:%lld\r\n"
                        "mem_fragmentation_ratio:%.2f\r\n"
                        "mem_fragmentation_bytes:%lld\r\n"
                        "mem_not_counted_for_evict:%zu\r\n"
                        "mem_replication_backlog:%zu\r\n"
                        "mem_clients_slaves:%zu\r\n"
                        "mem_clients_normal:%zu\r\n"
                        "mem_aof_buffer:%zu\r\n"
                        "mem_allocator:%s\r\n"
                        "active_defrag_running:%d\r\n"
                        "lazyfree_pending_objects:%zu\r\n"
                        "lazyfreed_objects:%zu\r\n",
                        (double)mh->allocator_frag, mh->allocator_frag_bytes, (double)mh->allocator_rss,
                        mh->allocator_rss_bytes, (double)mh->rss_extra, mh->rss_extra_bytes,
                        (double)mh->total_frag, mh->total_frag_bytes, freeMemoryGetNotCountedMemory(),
                        mh->repl_backlog, mh->clients_slaves, mh->clients_normal, mh->aof_buffer, ZMALLOC_LIB,
                        0 /* the system allocator cannot be defragmented */, lazyfreeGetPendingObjectsCount(),
                        lazyfreeGetFreedObjectsCount());
    freeMemoryOverheadData(mh);
    return info;
}

sds infoPersistence(sds info) {
    /* The rewrite and module-fork figures stay idle until those children
     * exist. */
    const char *aof_write_status = aofLastWriteStatusName();
    double fork_perc = 0;
    if (server.stat_module_progress) {
        fork_perc = server.stat_module_progress * 100;
    } else if (server.stat_current_save_keys_total) {
        fork_perc = ((double)server.stat_current_save_keys_processed / server.stat_current_save_keys_total) * 100;
    }
    long long cow_age = server.stat_current_cow_updated
                            ? (long long)(getMonotonicUs() - server.stat_current_cow_updated) / 1000000
                            : 0;
    info = sdscatprintf(info,
                        "# Persistence\r\n"
                        "loading:%d\r\n"
                        "current_cow_size:%zu\r\n"
                        "current_cow_size_age:%lld\r\n"
                        "current_fork_perc:%.2f\r\n"
                        "current_save_keys_processed:%zu\r\n"
                        "current_save_keys_total:%zu\r\n"
                        "zdb_changes_since_last_save:%lld\r\n"
                        "zdb_bgsave_in_progress:%d\r\n"
                        "zdb_last_save_time:%lld\r\n"
                        "zdb_last_bgsave_status:%s\r\n"
                        "zdb_last_bgsave_time_sec:%lld\r\n"
                        "zdb_current_bgsave_time_sec:%lld\r\n"
                        "zdb_last_cow_size:%zu\r\n"
                        "aof_enabled:%d\r\n"
                        "aof_rewrite_in_progress:%d\r\n"
                        "aof_rewrite_scheduled:%d\r\n"
                        "aof_last_rewrite_time_sec:%d\r\n"
                        "aof_current_rewrite_time_sec:%d\r\n"
                        "aof_last_bgrewrite_status:%s\r\n"
                        "aof_last_write_status:%s\r\n"
                        "aof_last_cow_size:%zu\r\n"
                        "module_fork_in_progress:%d\r\n"
                        "module_fork_last_cow_size:%zu\r\n",
                        server.loading, server.stat_current_cow_bytes, cow_age, fork_perc,
                        server.stat_current_save_keys_processed, server.stat_current_save_keys_total, server.dirty,
                        server.child_type == CHILD_TYPE_ZDB, (long long)server.lastsave,
                        server.lastbgsave_status == C_OK ? "ok" : "err", (long long)server.zdb_save_time_last,
                        (long long)(server.child_type != CHILD_TYPE_ZDB ? -1 : time(nullptr) - server.zdb_save_time_start),
                        server.stat_zdb_cow_bytes, server_aof.state != AOF_OFF, aofRewriteInProgress(),
                        server_aof.rewrite_scheduled, (int)server_aof.rewrite_time_last,
                        (int)(server_aof.rewrite_time_start == -1 ? -1 : time(nullptr) - server_aof.rewrite_time_start),
                        server_aof.lastbgrewrite_status == C_OK ? "ok" : "err", aof_write_status,
                        server.stat_aof_cow_bytes, server.child_type == CHILD_TYPE_MODULE, server.stat_module_cow_bytes);
    info = aofInfoFields(info);

    if (server.loading) {
        double perc = 0;
        time_t eta, elapsed;
        off_t remaining_bytes = 1;
        if (server.loading_total_bytes) {
            perc = ((double)server.loading_loaded_bytes / server.loading_total_bytes) * 100;
            remaining_bytes = server.loading_total_bytes - server.loading_loaded_bytes;
        } else if (zdbLoadedUsedMem) {
            perc = ((double)server.loading_loaded_bytes / zdbLoadedUsedMem) * 100;
            /* The file may be larger than the memory it described. */
            if (perc > 99.99) perc = 99.99;
            remaining_bytes = zdbLoadedUsedMem - server.loading_loaded_bytes;
            if (remaining_bytes < 1) remaining_bytes = 1;
        }
        elapsed = time(nullptr) - server.loading_start_time;
        if (elapsed == 0) {
            eta = 1; /* nothing measured yet */
        } else {
            eta = (elapsed * remaining_bytes) / (server.loading_loaded_bytes + 1);
        }
        info = sdscatprintf(info,
                            "loading_start_time:%jd\r\n"
                            "loading_total_bytes:%zu\r\n"
                            "loading_zdb_used_mem:%zu\r\n"
                            "loading_loaded_bytes:%zu\r\n"
                            "loading_loaded_perc:%.2f\r\n"
                            "loading_eta_seconds:%jd\r\n",
                            (intmax_t)server.loading_start_time, (size_t)server.loading_total_bytes,
                            (size_t)zdbLoadedUsedMem, (size_t)server.loading_loaded_bytes, perc, (intmax_t)eta);
    }
    return info;
}

sds infoStats(sds info) {
    return sdscatprintf(
        info,
        "# Stats\r\n"
        "total_connections_received:%lld\r\n"
        "total_commands_processed:%lld\r\n"
        "instantaneous_ops_per_sec:%lld\r\n"
        "total_net_input_bytes:%lld\r\n"
        "total_net_output_bytes:%lld\r\n"
        "instantaneous_input_kbps:%.2f\r\n"
        "instantaneous_output_kbps:%.2f\r\n"
        "rejected_connections:%lld\r\n"
        "sync_full:%d\r\n"
        "sync_partial_ok:%d\r\n"
        "sync_partial_err:%d\r\n"
        "expired_keys:%lld\r\n"
        "expired_stale_perc:%.2f\r\n"
        "expired_time_cap_reached_count:%lld\r\n"
        "expire_cycle_cpu_milliseconds:%lld\r\n"
        "evicted_keys:%lld\r\n"
        "keyspace_hits:%lld\r\n"
        "keyspace_misses:%lld\r\n"
        "pubsub_channels:%d\r\n"
        "pubsub_patterns:%d\r\n"
        "latest_fork_usec:%lld\r\n"
        "total_forks:%lld\r\n"
        "migrate_cached_sockets:%d\r\n"
        "slave_expires_tracked_keys:%zu\r\n"
        "active_defrag_hits:%d\r\n"
        "active_defrag_misses:%d\r\n"
        "active_defrag_key_hits:%d\r\n"
        "active_defrag_key_misses:%d\r\n"
        "tracking_total_keys:%d\r\n"
        "tracking_total_items:%d\r\n"
        "tracking_total_prefixes:%d\r\n"
        "unexpected_error_replies:%lld\r\n"
        "total_error_replies:%lld\r\n"
        "dump_payload_sanitizations:%d\r\n"
        "total_reads_processed:%lld\r\n"
        "total_writes_processed:%lld\r\n"
        "io_threaded_reads_processed:%lld\r\n"
        "io_threaded_writes_processed:%lld\r\n",
        server.stat_numconnections, server.stat_numcommands, getInstantaneousMetric(STATS_METRIC_COMMAND),
        server.stat_net_input_bytes.load(), server.stat_net_output_bytes.load(),
        (double)getInstantaneousMetric(STATS_METRIC_NET_INPUT) / 1024,
        (double)getInstantaneousMetric(STATS_METRIC_NET_OUTPUT) / 1024, server.stat_rejected_conn,
        /* no replica ever synchronised */ 0, 0, 0, server.stat_expiredkeys,
        expire_cycle_stats.stale_perc * 100, expire_cycle_stats.time_cap_reached_count,
        expire_cycle_stats.cycle_time_used / 1000, server.stat_evictedkeys, server.stat_keyspace_hits,
        server.stat_keyspace_misses, (int)pubsubTotalChannels(), (int)pubsubTotalPatterns(), server.stat_fork_time,
        server.stat_total_forks, /* no MIGRATE */ 0,
        getSlaveKeyWithExpireCount(), /* no defragmentation */ 0, 0, 0, 0,
        (int)trackingGetTotalKeys(), (int)trackingGetTotalItems(), (int)trackingGetTotalPrefixes(),
        server.stat_unexpected_error_replies, server.stat_total_error_replies, (int)zdbStatDumpPayloadSanitizations,
        server.stat_total_reads_processed.load(), server.stat_total_writes_processed.load(),
        ioThreadedReadsProcessed(), ioThreadedWritesProcessed());
}

sds infoReplication(sds info) {
    info = sdscatprintf(info, "# Replication\r\nrole:%s\r\n", server.masterhost ? "slave" : "master");
    if (server.masterhost) {
        /* The link to the master is never established in this server, so it
         * reads as down since start with no master client and no transfer. */
        info = sdscatprintf(info,
                            "master_host:%s\r\n"
                            "master_port:%d\r\n"
                            "master_link_status:%s\r\n"
                            "master_last_io_seconds_ago:%d\r\n"
                            "master_sync_in_progress:%d\r\n"
                            "slave_read_repl_offset:%d\r\n"
                            "slave_repl_offset:%d\r\n"
                            "master_link_down_since_seconds:%d\r\n"
                            "slave_priority:%d\r\n"
                            "slave_read_only:%d\r\n"
                            "replica_announced:%d\r\n",
                            server.masterhost, server.masterport, "down", -1, 0, 1, 1, -1, server.slave_priority,
                            server.repl_slave_ro, server.replica_announced);
    }
    info = sdscatprintf(info, "connected_slaves:%lu\r\n", listLen(server.slaves));
    if (server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag)
        info = sdscatprintf(info, "min_slaves_good_slaves:%d\r\n", 0);
    /* No replication stream exists yet: the offset is 0 and no backlog is
     * held. */
    return sdscatprintf(info,
                        "master_failover_state:%s\r\n"
                        "master_replid:%s\r\n"
                        "master_replid2:%s\r\n"
                        "master_repl_offset:%d\r\n"
                        "second_repl_offset:%lld\r\n"
                        "repl_backlog_active:%d\r\n"
                        "repl_backlog_size:%lld\r\n"
                        "repl_backlog_first_byte_offset:%d\r\n"
                        "repl_backlog_histlen:%d\r\n",
                        "no-failover", server.replid, server.replid2, 0, server.second_replid_offset, 0,
                        server.repl_backlog_size, 0, 0);
}

sds infoCpu(sds info) {
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return sdscatprintf(info,
                        "# CPU\r\n"
                        "used_cpu_sys:%ld.%06ld\r\n"
                        "used_cpu_user:%ld.%06ld\r\n"
                        "used_cpu_sys_children:%ld.%06ld\r\n"
                        "used_cpu_user_children:%ld.%06ld\r\n",
                        (long)self.ru_stime.tv_sec, (long)self.ru_stime.tv_usec, (long)self.ru_utime.tv_sec,
                        (long)self.ru_utime.tv_usec, (long)children.ru_stime.tv_sec,
                        (long)children.ru_stime.tv_usec, (long)children.ru_utime.tv_sec,
                        (long)children.ru_utime.tv_usec);
}

sds infoModules(sds info) { return sdscat(info, "# Modules\r\n"); }

sds infoCommandstats(sds info) {
    info = sdscat(info, "# Commandstats\r\n");
    if (!server.commands) return info;
    dictIter it(server.commands, false);
    while (dictEntry *de = it.next()) {
        zolvaCommand *c = static_cast<zolvaCommand *>(dictGetVal(de));
        if (!c->calls && !c->failed_calls && !c->rejected_calls) continue;
        sds name = getSafeInfoString(c->name, strlen(c->name));
        info = sdscatprintf(info,
                            "cmdstat_%s:calls=%lld,usec=%lld,usec_per_call=%.2f,rejected_calls=%lld,"
                            "failed_calls=%lld\r\n",
                            name, c->calls, c->usec, c->calls ? (double)c->usec / c->calls : 0.0,
                            c->rejected_calls, c->failed_calls);
        sdsfree(name);
    }
    return info;
}

sds infoErrorstats(sds info) {
    info = sdscat(info, "# Errorstats\r\n");
    if (!server.errors) return info;
    raxIterator ri;
    raxStart(&ri, server.errors);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        const errorStat *e = static_cast<const errorStat *>(ri.data);
        sds code = getSafeInfoString(reinterpret_cast<const char *>(ri.key), ri.key_len);
        info = sdscatprintf(info, "errorstat_%s:count=%lld\r\n", code, e->count);
        sdsfree(code);
    }
    raxStop(&ri);
    return info;
}

sds infoCluster(sds info) {
    return sdscatprintf(info, "# Cluster\r\ncluster_enabled:%d\r\n", server.cluster_enabled != 0);
}

sds infoKeyspace(sds info) {
    info = sdscat(info, "# Keyspace\r\n");
    for (int j = 0; server.db && j < server.dbnum; j++) {
        const zolvaDb *db = server.db + j;
        long long keys = (long long)dictSize(db->dict);
        long long vkeys = (long long)dictSize(db->expires);
        if (keys || vkeys)
            info = sdscatprintf(info, "db%d:keys=%lld,expires=%lld,avg_ttl=%lld\r\n", j, keys, vkeys, db->avg_ttl);
    }
    return info;
}

/* Which selectors produce a section. */
enum : unsigned {
    IN_DEFAULT = 1 << 0, /* "default" and no argument */
    IN_ALL = 1 << 1,     /* "all" and "everything" */
};

struct infoSection {
    const char *name;
    unsigned in;
    sds (*gen)(sds);
};

constexpr infoSection infoSections[] = {
    {"server", IN_DEFAULT | IN_ALL, infoServer},
    {"clients", IN_DEFAULT | IN_ALL, infoClients},
    {"memory", IN_DEFAULT | IN_ALL, infoMemory},
    {"persistence", IN_DEFAULT | IN_ALL, infoPersistence},
    {"stats", IN_DEFAULT | IN_ALL, infoStats},
    {"replication", IN_DEFAULT | IN_ALL, infoReplication},
    {"cpu", IN_DEFAULT | IN_ALL, infoCpu},
    {"modules", IN_DEFAULT | IN_ALL, infoModules},
    {"commandstats", IN_ALL, infoCommandstats},
    {"commandlatency", IN_ALL, genCommandLatencyInfo},
    {"errorstats", IN_DEFAULT | IN_ALL, infoErrorstats},
    {"cluster", IN_DEFAULT | IN_ALL, infoCluster},
    {"keyspace", IN_DEFAULT | IN_ALL, infoKeyspace},
};

}  // namespace

/* ------------------------------------------------------------------------ */
/* The text and the command                                                 */
/* ------------------------------------------------------------------------ */

sds genZolvaInfoString(const char *section) {
    if (!section) section = "default";
    unsigned selector = 0;
    if (!strcasecmp(section, "default"))
        selector = IN_DEFAULT;
    else if (!strcasecmp(section, "all") || !strcasecmp(section, "everything"))
        selector = IN_ALL;

    sds info = sdsempty();
    int produced = 0;
    for (const infoSection &s : infoSections) {
        if (!(s.in & selector) && strcasecmp(section, s.name) != 0) continue;
        if (produced++) info = sdscatlen(info, "\r\n", 2);
        info = s.gen(info);
    }
    /* Sections contributed by modules ("everything", "modules" or their own
     * name) come here once modules can be loaded. */
    return info;
}

void infoCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    sds info = genZolvaInfoString(c->argc == 2 ? static_cast<const char *>(c->argv[1]->ptr) : "default");
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
}
