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

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/dict.h"
#include "base/rax.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "cluster/cluster.h"
#include "cluster/migrate.h"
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
#include "modules/module.h"
#include "net/monotonic.h"
#include "persist/zdb.h"
#include "messaging/pubsub.h"
#include "messaging/tracking.h"
#include "persist/zdb.h" /* dump_payload_sanitizations */
#include "persist/aof.h"
#include "replication/replication.h"
#include "scripting/scripting.h"
#include "net/ae.h"
#include "net/monotonic.h"

/* ------------------------------------------------------------------------ */
/* Helpers                                                                  */
/* ------------------------------------------------------------------------ */

void bytesToHuman(char *s, size_t size, unsigned long long n) {
    // Units are binary with two decimals: 1536 gives "1.50K" and 1048576 gives "1.00M"; anything
    // under 1024 prints as plain bytes.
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
        // Values of 2^60 and above have no larger unit here, so they fall back to the exact byte
        // count with a "B" suffix.
        snprintf(s, size, "%lluB", n);
    }
}

sds getSafeInfoString(const char *s, size_t len) {
    // Every '#', ':', newline and carriage return becomes '_', so a name taken from outside cannot
    // end a "name:value\r\n" line early or look like a "# Section" header: "a:b" prints as "a_b".
    // The caller frees the result.
    sds safe = sdsnewlen(s, len);
    memmapchars(safe, sdslen(safe), "#:\n\r", "____", 4);
    return safe;
}

// Each field becomes one "name:value\r\n" line appended to info, which may be reallocated, so the
// returned string must replace the one passed in.
sds infoAppendFields(sds info, std::initializer_list<infoField> fields) {
    for (const infoField &f : fields) {
        switch (f.kind) {
        case infoField::SIGNED: info = sdscatprintf(info, "%s:%lld\r\n", f.name, f.i); break;
        case infoField::UNSIGNED: info = sdscatprintf(info, "%s:%llu\r\n", f.name, f.u); break;
        // Plain ratios print with two decimals, so 1.234 appears as 1.23.
        case infoField::FLOAT: info = sdscatprintf(info, "%s:%.2f\r\n", f.name, f.d); break;
        // The doubled percent sign yields a literal '%' after the number, as in "50.00%".
        case infoField::PERCENT: info = sdscatprintf(info, "%s:%.2f%%\r\n", f.name, f.d); break;
        // Lowercase hexadecimal with no "0x" prefix.
        case infoField::HEX: info = sdscatprintf(info, "%s:%llx\r\n", f.name, f.u); break;
        // A null text prints an empty value instead of being handed to printf.
        case infoField::TEXT: info = sdscatprintf(info, "%s:%s\r\n", f.name, f.s ? f.s : ""); break;
        }
    }
    return info;
}

namespace {

/* A human size as a value to print in place. */
struct humanBytes {
    // The buffer lives as long as the temporary object. In a field list that is the end of the
    // whole infoAppendFields call, so the pointer from str() stays valid while the fields are
    // printed.
    char buf[64];
    explicit humanBytes(unsigned long long n) { bytesToHuman(buf, sizeof(buf), n); }
    const char *str() const { return buf; }
};

/* uname() does not change while we run, so it is asked once. */
const char *osName(void) {
    // Filled on the first call only; an empty first byte marks it as not yet filled.
    static char name[256];
    if (!name[0]) {
        struct utsname u;
        // If uname fails, the name becomes "unknown", which is not empty, so the call is not
        // repeated.
        if (uname(&u) == 0)
            snprintf(name, sizeof(name), "%s %s %s", u.sysname, u.release, u.machine);
        else
            snprintf(name, sizeof(name), "unknown");
    }
    return name;
}

const char *serverMode(void) {
    // Cluster mode is checked before sentinel mode, so it wins when both flags are set.
    if (server.cluster_enabled) return "cluster";
    if (server.sentinel_mode) return "sentinel";
    return "standalone";
}

// A list that does not exist yet counts as 0 entries, so the client counts work before those lists
// are created.
unsigned long listLen(list *l) { return l ? listLength(l) : 0; }

/* Text made by a format, as a value to print in place. */
struct formatted {
    char buf[128];
    // Text longer than 127 characters is cut off by vsnprintf, and the buffer is still
    // NUL-terminated.
    explicit formatted(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
    }
    const char *str() const { return buf; }
};

/* getrusage time as seconds with six decimals. */
formatted cpuSeconds(const struct timeval &tv) {
    // Microseconds are zero-padded to six digits: tv_sec 3 with tv_usec 42 gives "3.000042".
    return formatted("%ld.%06ld", (long)tv.tv_sec, (long)tv.tv_usec);
}

/* ------------------------------------------------------------------------ */
/* Sections                                                                 */
/* ------------------------------------------------------------------------ */

sds infoServer(sds info) {
    // Uptime uses the cached unixtime, not a fresh clock reading, so it moves in step with the
    // server's own clock updates.
    long long uptime = (long long)(server.unixtime.load() - server.stat_starttime);
    const char *supervised = server.supervised == SUPERVISED_SYSTEMD ? "systemd"
                             : server.supervised == SUPERVISED_UPSTART ? "upstart"
                                                                       : "no";
    info = sdscat(info, "# Server\r\n");
    // zolva_git_dirty is 1 only when its string parses as a positive number. tcp_port falls back
    // to the TLS port when the plain port is 0. uptime_in_days truncates, so 100000 seconds shows
    // as 1.
    return infoAppendFields(
        info, {
                  {"zolva_version", ZOLVA_VERSION},
                  {"zolva_git_sha1", zolvaGitSHA1()},
                  {"zolva_git_dirty", atoi(zolvaGitDirty()) > 0},
                  infoField::hex("zolva_build_id", (unsigned long long)zolvaBuildId()),
                  {"zolva_mode", serverMode()},
                  {"os", osName()},
                  {"arch_bits", (int)(sizeof(long) * 8)},
                  {"monotonic_clock", monotonicInfoString()},
                  {"multiplexing_api", aeGetApiName()},
                  {"atomicvar_api", "c11-builtin"},
                  {"gcc_version", formatted("%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__).str()},
                  {"process_id", (long long)server.pid},
                  {"process_supervised", supervised},
                  {"run_id", server.runid},
                  {"tcp_port", server.port ? server.port : server.tls_port},
                  {"server_time_usec", (long long)server.ustime.load()},
                  {"uptime_in_seconds", uptime},
                  {"uptime_in_days", uptime / 86400},
                  {"hz", server.hz},
                  {"configured_hz", server.config_hz},
                  {"lru_clock", server.lruclock.load()},
                  {"executable", server.executable ? server.executable : ""},
                  {"config_file", server.configfile ? server.configfile : ""},
                  {"io_threads_active", ioThreadsActive()},
              });
}

sds infoClients(sds info) {
    size_t maxin, maxout;
    getExpansiveClientsInfo(&maxin, &maxout);
    info = sdscat(info, "# Clients\r\n");
    // connected_clients subtracts the replica list from the full client list, so replicas are not
    // counted as clients. The timeout-table size reads 0 while that table does not exist.
    return infoAppendFields(
        info, {
                  {"connected_clients", listLen(server.clients) - listLen(server.slaves)},
                  {"cluster_connections", (long long)clusterLinkCount()},
                  {"maxclients", server.maxclients},
                  {"client_recent_max_input_buffer", maxin},
                  {"client_recent_max_output_buffer", maxout},
                  {"blocked_clients", (int)server.blocked_clients},
                  {"tracking_clients", server.tracking_clients},
                  {"clients_in_timeout_table",
                   server.clients_timeout_table ? (int)raxSize(server.clients_timeout_table) : 0},
              });
}

sds infoMemory(sds info) {
    // The overhead data is allocated by this call, and it is freed only after every field that
    // reads mh has been appended.
    memoryOverhead *mh = getMemoryOverheadData();
    /* One reading of used_memory for the whole section, so that the figures
     * derived from it agree with each other. */
    size_t used = mh->total_allocated;
    // The peak is raised to the current reading here as well, so used_memory_peak is never below
    // used_memory and the percentage below never exceeds 100.
    if (used > server.stat_peak_memory) server.stat_peak_memory = used;
    // For example, 512 MiB used against a 1 GiB peak gives 50.00.
    double peak_perc = (double)used * 100 / (double)server.stat_peak_memory;
    const auto &ms = server.cron_malloc_stats;
    // Read once so the raw and human Lua figures describe the same value.
    const long long lua_memory = (long long)scriptingLuaMemory();

    info = sdscat(info, "# Memory\r\n");
    // The RSS and allocator figures come from cron_malloc_stats, filled outside this function, so
    // they can be older than used_memory, which mh supplies for this call.
    info = infoAppendFields(
        info, {
                  {"used_memory", used},
                  {"used_memory_human", humanBytes(used).str()},
                  {"used_memory_rss", ms.process_rss},
                  {"used_memory_rss_human", humanBytes(ms.process_rss).str()},
                  {"used_memory_peak", server.stat_peak_memory},
                  {"used_memory_peak_human", humanBytes(server.stat_peak_memory).str()},
                  infoField::percent("used_memory_peak_perc", peak_perc),
                  {"used_memory_overhead", mh->overhead_total},
                  {"used_memory_startup", mh->startup_allocated},
                  {"used_memory_dataset", mh->dataset},
                  infoField::percent("used_memory_dataset_perc", (double)mh->dataset_perc),
                  {"allocator_allocated", ms.allocator_allocated},
                  {"allocator_active", ms.allocator_active},
                  {"allocator_resident", ms.allocator_resident},
                  {"total_system_memory", server.system_memory_size},
                  {"total_system_memory_human", humanBytes(server.system_memory_size).str()},
                  {"used_memory_lua", lua_memory},
                  {"used_memory_lua_human", humanBytes(lua_memory).str()},
                  {"used_memory_scripts", mh->lua_caches},
                  {"used_memory_scripts_human", humanBytes(mh->lua_caches).str()},
                  {"number_of_cached_scripts", scriptingCachedScripts()},
                  {"maxmemory", server.maxmemory},
                  {"maxmemory_human", humanBytes(server.maxmemory).str()},
                  {"maxmemory_policy", evictPolicyToString()},
                  {"allocator_frag_ratio", (double)mh->allocator_frag},
                  {"allocator_frag_bytes", mh->allocator_frag_bytes},
                  {"allocator_rss_ratio", (double)mh->allocator_rss},
                  {"allocator_rss_bytes", mh->allocator_rss_bytes},
                  {"rss_overhead_ratio", (double)mh->rss_extra},
                  {"rss_overhead_bytes", mh->rss_extra_bytes},
                  {"mem_fragmentation_ratio", (double)mh->total_frag},
                  {"mem_fragmentation_bytes", mh->total_frag_bytes},
                  {"mem_not_counted_for_evict", freeMemoryGetNotCountedMemory()},
                  {"mem_replication_backlog", mh->repl_backlog},
                  {"mem_clients_slaves", mh->clients_slaves},
                  {"mem_clients_normal", mh->clients_normal},
                  {"mem_aof_buffer", mh->aof_buffer},
                  {"mem_allocator", ZMALLOC_LIB},
                  /* the system allocator cannot be defragmented */
                  {"active_defrag_running", 0},
                  {"lazyfree_pending_objects", lazyfreeGetPendingObjectsCount()},
                  {"lazyfreed_objects", lazyfreeGetFreedObjectsCount()},
              });
    freeMemoryOverheadData(mh);
    return info;
}

sds infoPersistence(sds info) {
    /* The rewrite and module-fork figures stay idle until those children
     * exist. */
    double fork_perc = 0;
    // A module child's reported progress is used first. Otherwise progress is keys saved over keys
    // total: 250 of 1000 gives 25.
    if (server.stat_module_progress) {
        fork_perc = server.stat_module_progress * 100;
    } else if (server.stat_current_save_keys_total) {
        fork_perc = ((double)server.stat_current_save_keys_processed / server.stat_current_save_keys_total) * 100;
    }
    // Seconds since the copy-on-write size was last updated, from the monotonic microsecond clock;
    // 0 while it has never been updated.
    long long cow_age = server.stat_current_cow_updated
                            ? (long long)(getMonotonicUs() - server.stat_current_cow_updated) / 1000000
                            : 0;
    info = sdscat(info, "# Persistence\r\n");
    // zdb_current_bgsave_time_sec and aof_current_rewrite_time_sec read -1 when no such job is
    // running, instead of an elapsed time.
    info = infoAppendFields(
        info,
        {
            {"loading", server.loading},
            {"current_cow_size", server.stat_current_cow_bytes},
            {"current_cow_size_age", cow_age},
            {"current_fork_perc", fork_perc},
            {"current_save_keys_processed", server.stat_current_save_keys_processed},
            {"current_save_keys_total", server.stat_current_save_keys_total},
            {"zdb_changes_since_last_save", server.dirty},
            {"zdb_bgsave_in_progress", server.child_type == CHILD_TYPE_ZDB},
            {"zdb_last_save_time", (long long)server.lastsave},
            {"zdb_last_bgsave_status", server.lastbgsave_status == C_OK ? "ok" : "err"},
            {"zdb_last_bgsave_time_sec", (long long)server.zdb_save_time_last},
            {"zdb_current_bgsave_time_sec",
             (long long)(server.child_type != CHILD_TYPE_ZDB ? -1 : time(nullptr) - server.zdb_save_time_start)},
            {"zdb_last_cow_size", server.stat_zdb_cow_bytes},
            {"aof_enabled", server_aof.state != AOF_OFF},
            {"aof_rewrite_in_progress", aofRewriteInProgress()},
            {"aof_rewrite_scheduled", server_aof.rewrite_scheduled},
            {"aof_last_rewrite_time_sec", (int)server_aof.rewrite_time_last},
            {"aof_current_rewrite_time_sec",
             (int)(server_aof.rewrite_time_start == -1 ? -1 : time(nullptr) - server_aof.rewrite_time_start)},
            {"aof_last_bgrewrite_status", server_aof.lastbgrewrite_status == C_OK ? "ok" : "err"},
            {"aof_last_write_status", aofLastWriteStatusName()},
            {"aof_last_cow_size", server.stat_aof_cow_bytes},
            {"module_fork_in_progress", server.child_type == CHILD_TYPE_MODULE},
            {"module_fork_last_cow_size", server.stat_module_cow_bytes},
        });
    // The append-only file adds its own fields to the same section, after the common ones.
    info = aofInfoFields(info);

    // The loading progress fields appear only while a load is in progress.
    if (server.loading) {
        double perc = 0;
        time_t eta, elapsed;
        // Starting at 1 keeps the estimate above zero when neither the file size nor the recorded
        // memory is known.
        off_t remaining_bytes = 1;
        if (server.loading_total_bytes) {
            // With the total size known, progress is by bytes: 200 of 800 loaded gives 25.00 and
            // 600 remaining.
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
        // In the first second nothing can be measured yet, so the estimate is 1 rather than a
        // division by zero elapsed time.
        if (elapsed == 0) {
            eta = 1; /* nothing measured yet */
        } else {
            // The time per byte so far is projected over the bytes left: 10 seconds for 100 MB
            // with 300 MB left gives about 30. The +1 keeps the divisor nonzero when nothing has
            // been read.
            eta = (elapsed * remaining_bytes) / (server.loading_loaded_bytes + 1);
        }
        info = infoAppendFields(info, {
                                          {"loading_start_time", (intmax_t)server.loading_start_time},
                                          {"loading_total_bytes", (size_t)server.loading_total_bytes},
                                          {"loading_zdb_used_mem", (size_t)zdbLoadedUsedMem},
                                          {"loading_loaded_bytes", (size_t)server.loading_loaded_bytes},
                                          {"loading_loaded_perc", perc},
                                          {"loading_eta_seconds", (intmax_t)eta},
                                      });
    }
    return info;
}

sds infoStats(sds info) {
    info = sdscat(info, "# Stats\r\n");
    // Byte rates are divided by 1024 to give the kbps fields. The stale fraction is scaled by 100
    // to a percentage, and the expire cycle's microseconds are divided by 1000.
    // migrateCachedSocketCount is a weak symbol whose address is tested, giving 0 when it is not
    // linked.
    return infoAppendFields(
        info, {
                  {"total_connections_received", server.stat_numconnections},
                  {"total_commands_processed", server.stat_numcommands},
                  {"instantaneous_ops_per_sec", getInstantaneousMetric(STATS_METRIC_COMMAND)},
                  {"total_net_input_bytes", server.stat_net_input_bytes.load()},
                  {"total_net_output_bytes", server.stat_net_output_bytes.load()},
                  {"instantaneous_input_kbps", (double)getInstantaneousMetric(STATS_METRIC_NET_INPUT) / 1024},
                  {"instantaneous_output_kbps", (double)getInstantaneousMetric(STATS_METRIC_NET_OUTPUT) / 1024},
                  {"rejected_connections", server.stat_rejected_conn},
                  /* no replica ever synchronised */
                  {"sync_full", server_repl.stat_sync_full},
                  {"sync_partial_ok", server_repl.stat_sync_partial_ok},
                  {"sync_partial_err", server_repl.stat_sync_partial_err},
                  {"expired_keys", server.stat_expiredkeys},
                  {"expired_stale_perc", expire_cycle_stats.stale_perc * 100},
                  {"expired_time_cap_reached_count", expire_cycle_stats.time_cap_reached_count},
                  {"expire_cycle_cpu_milliseconds", expire_cycle_stats.cycle_time_used / 1000},
                  {"evicted_keys", server.stat_evictedkeys},
                  {"keyspace_hits", server.stat_keyspace_hits},
                  {"keyspace_misses", server.stat_keyspace_misses},
                  {"pubsub_channels", (int)pubsubTotalChannels()},
                  {"pubsub_patterns", (int)pubsubTotalPatterns()},
                  {"latest_fork_usec", server.stat_fork_time},
                  {"total_forks", server.stat_total_forks},
                  {"migrate_cached_sockets",
                   migrateCachedSocketCount ? (long long)migrateCachedSocketCount() : 0},
                  {"slave_expires_tracked_keys", getSlaveKeyWithExpireCount()},
                  /* no defragmentation */
                  {"active_defrag_hits", 0},
                  {"active_defrag_misses", 0},
                  {"active_defrag_key_hits", 0},
                  {"active_defrag_key_misses", 0},
                  {"tracking_total_keys", (int)trackingGetTotalKeys()},
                  {"tracking_total_items", (int)trackingGetTotalItems()},
                  {"tracking_total_prefixes", (int)trackingGetTotalPrefixes()},
                  {"unexpected_error_replies", server.stat_unexpected_error_replies},
                  {"total_error_replies", server.stat_total_error_replies},
                  {"dump_payload_sanitizations", (int)zdbStatDumpPayloadSanitizations},
                  {"total_reads_processed", server.stat_total_reads_processed.load()},
                  {"total_writes_processed", server.stat_total_writes_processed.load()},
                  {"io_threaded_reads_processed", ioThreadedReadsProcessed()},
                  {"io_threaded_writes_processed", ioThreadedWritesProcessed()},
              });
}

sds infoReplication(sds info) {
    info = sdscat(info, "# Replication\r\n");
    // The replication fields come entirely from the replication module, after the header.
    return genReplicationInfoString(info);
}

sds infoCpu(sds info) {
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    // RUSAGE_CHILDREN covers child processes that have ended and been waited for, not a child
    // still running.
    getrusage(RUSAGE_CHILDREN, &children);
    info = sdscat(info, "# CPU\r\n");
    return infoAppendFields(info, {
                                      {"used_cpu_sys", cpuSeconds(self.ru_stime).str()},
                                      {"used_cpu_user", cpuSeconds(self.ru_utime).str()},
                                      {"used_cpu_sys_children", cpuSeconds(children.ru_stime).str()},
                                      {"used_cpu_user_children", cpuSeconds(children.ru_utime).str()},
                                  });
}

sds infoModules(sds info) {
    info = sdscat(info, "# Modules\r\n");
    // genModulesInfoString is tested by address, so without it the section is only its header.
    return genModulesInfoString ? genModulesInfoString(info) : info;
}

sds infoCommandstats(sds info) {
    info = sdscat(info, "# Commandstats\r\n");
    // Before the command table exists the section is only its header.
    if (!server.commands) return info;
    dictIter it(server.commands, false);
    while (dictEntry *de = it.next()) {
        zolvaCommand *c = static_cast<zolvaCommand *>(dictGetVal(de));
        // Commands that were never called, failed or rejected are left out, which keeps the
        // section to the commands actually seen.
        if (!c->calls && !c->failed_calls && !c->rejected_calls) continue;
        sds name = getSafeInfoString(c->name, strlen(c->name));
        // usec_per_call is 0.00 when a command has only failed or rejected calls: 1500 usec over 3
        // calls gives 500.00.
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
    // Seeking to "^" starts at the smallest key, so errors are listed in the rax's byte order of
    // their codes.
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        const errorStat *e = static_cast<const errorStat *>(ri.data);
        // Rax keys are not NUL-terminated, so the code is copied with its explicit length before
        // sanitising.
        sds code = getSafeInfoString(reinterpret_cast<const char *>(ri.key), ri.key_len);
        info = sdscatprintf(info, "errorstat_%s:count=%lld\r\n", code, e->count);
        sdsfree(code);
    }
    // Releases the iterator's state once the walk ends.
    raxStop(&ri);
    return info;
}

sds infoCluster(sds info) {
    info = sdscat(info, "# Cluster\r\n");
    return infoAppendFields(info, {{"cluster_enabled", server.cluster_enabled != 0}});
}

sds infoKeyspace(sds info) {
    info = sdscat(info, "# Keyspace\r\n");
    // The null test on server.db lets INFO run before the databases are created.
    for (int j = 0; server.db && j < server.dbnum; j++) {
        const zolvaDb *db = server.db + j;
        long long keys = (long long)dictSize(db->dict);
        long long vkeys = (long long)dictSize(db->expires);
        // Databases holding neither keys nor expiry entries print no line, as in
        // "db0:keys=10,expires=2,avg_ttl=0".
        if (keys || vkeys)
            info = sdscatprintf(info, "db%d:keys=%lld,expires=%lld,avg_ttl=%lld\r\n", j, keys, vkeys, db->avg_ttl);
    }
    return info;
}

/* Which selectors produce a section. */
enum : unsigned {
    // A bit mask: a section may belong to several selectors.
    IN_DEFAULT = 1 << 0, /* "default" and no argument */
    IN_ALL = 1 << 1,     /* "all" and "everything" */
};

struct infoSection {
    const char *name;
    // The selector bits that include this section. A request naming the section itself matches
    // through name, whatever its bits.
    unsigned in;
    sds (*gen)(sds);
};

// Table order is output order. commandstats and commandlatency carry only IN_ALL, so the plain
// request leaves them out, but they still appear when asked for by name.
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
    // Any other word leaves the selector at 0, so only a section whose name equals the word,
    // case-insensitively, is produced: "MEMORY" yields only the memory section.
    if (!strcasecmp(section, "default"))
        selector = IN_DEFAULT;
    else if (!strcasecmp(section, "all") || !strcasecmp(section, "everything"))
        selector = IN_ALL;

    sds info = sdsempty();
    int produced = 0;
    for (const infoSection &s : infoSections) {
        if (!(s.in & selector) && strcasecmp(section, s.name) != 0) continue;
        // The count of sections already produced puts one blank line between sections and none
        // before the first.
        if (produced++) info = sdscatlen(info, "\r\n", 2);
        info = s.gen(info);
    }
    /* Sections contributed by modules: all of them for "everything" and
     * "modules", else the one named, when no built-in section has the name. */
    if (modulesCollectInfo) {
        // "everything" and "modules" collect every module section. A section name unknown to the
        // built-in table is passed to the modules so that one of them can answer it.
        bool all = !strcasecmp(section, "everything") || !strcasecmp(section, "modules");
        if (all)
            info = modulesCollectInfo(info, nullptr, 0, produced);
        else if (!selector && !produced)
            info = modulesCollectInfo(info, section, 0, produced);
    }
    return info;
}

void infoCommand(client *c) {
    // INFO takes at most one section argument; more than that is a syntax error.
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The argument's sds is NUL-terminated, so it is passed as a C string; with no argument the
    // default selection applies.
    sds info = genZolvaInfoString(c->argc == 2 ? static_cast<const char *>(c->argv[1]->ptr) : "default");
    // Sent as a verbatim string tagged "txt"; the generated text is freed right after the reply
    // call returns.
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
}
