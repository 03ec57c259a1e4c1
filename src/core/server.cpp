/* The server process: start-up, the periodic cron, the per-iteration hooks of
 * the event loop, signals, shutdown and the log.
 *
 * Every duty here runs on the main thread. The few fields that other threads
 * read (the cached clock, the LRU clock) are atomics; the signal handlers only
 * set a flag or exit, and log through the async-signal-safe path. */
#include "core/server.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "acl/acl.h"
#include "base/dict.h"
#include "base/rax.h"
#include "base/util.h"
#include "cluster/cluster.h"
#include "cluster/migrate.h"
#include "core/commands.h"
#include "core/childproc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/iothreads.h"
#include "core/localtime.h"
#include "core/networking.h"
#include "core/release.h"
#include "core/setproctitle.h"
#include "core/supervise.h"
#include "diag/memtest.h"
#include "diag/metrics.h"
#include "memory/bio.h"
#include "memory/expire.h"
#include "messaging/pubsub.h"
#include "modules/module.h"
#include "messaging/tracking.h"
#include "net/anet.h"
#include "net/tls.h"
#include "persist/aof.h"
#include "persist/checktool.h"
#include "persist/snapshot.h"
#include "replication/replication.h"
#include "scripting/debugger.h"
#include "scripting/scripting.h"
#include "sentinel/sentinel.h"
#include "types/blocked.h"
#include "types/timeout.h"

// The one process-wide state record: every function below reads and writes it directly, and the
// signal handlers read a few of its fields.
zolvaServer server;

/* ------------------------------------------------------------------------ */
/* Logging                                                                  */
/* ------------------------------------------------------------------------ */

static bool logToStdout(void) { return server.logfile == nullptr || server.logfile[0] == '\0'; }

/* Role of this process as shown in every log line. A forked child has
 * another pid than the one initServer records; before that record exists the
 * process is the server itself, still starting. */
static char logRoleChar(void) {
    // Sentinel mode wins over every other role, then a forked child ('C'), then 'S' when a master
    // host is configured, else 'M'.
    if (server.sentinel_mode) return 'X';
    // server.pid stays 0 until initServer records it, so log lines written before that never read
    // as a child's.
    if (server.pid != 0 && getpid() != server.pid) return 'C';
    return server.masterhost ? 'S' : 'M';
}

void serverLogRaw(int level, const char *msg) {
    // Both tables are indexed by the level after it has been clamped to LL_WARNING below.
    static const int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};
    static const char levelChars[] = ".-*#";
    // The raw flag is read before the mask below strips every bit above the low byte from the
    // level.
    int rawmode = level & LL_RAW;

    level &= 0xff;
    // A message below the configured verbosity is dropped before any file is opened.
    if (level < server.verbosity) return;
    if (level > LL_WARNING) level = LL_WARNING;

    bool to_stdout = logToStdout();
    // The file is opened and closed for each message, so a log file moved away is recreated by the
    // next line; when the open fails the message is lost without notice.
    FILE *fp = to_stdout ? stdout : fopen(server.logfile, "a");
    if (!fp) return;

    if (rawmode) {
        fprintf(fp, "%s", msg);
    } else {
        struct timeval tv;
        struct tm tm;
        char buf[64];
        gettimeofday(&tv, nullptr);
        nolocks_localtime(&tm, tv.tv_sec, server.timezone, server.daylight_active);
        // strftime fills the date and time up to the trailing dot and the milliseconds go after
        // it: tv_usec 123456 gives "123".
        int off = (int)strftime(buf, sizeof(buf), "%d %b %Y %H:%M:%S.", &tm);
        snprintf(buf + off, sizeof(buf) - off, "%03d", (int)tv.tv_usec / 1000);
        // Each line reads pid, role character, timestamp, level character, then the message.
        fprintf(fp, "%d:%c %s %c %s\n", (int)getpid(), logRoleChar(), buf, levelChars[level], msg);
    }
    fflush(fp);
    if (!to_stdout) fclose(fp);
    // Syslog receives the message as well, whatever happened to the file write, with the clamped
    // level mapped to its syslog priority.
    if (server.syslog_enabled) syslog(syslogLevelMap[level], "%s", msg);
}

void _serverLog(int level, const char *fmt, ...) {
    char msg[LOG_MAX_LEN];
    // Checked here too so that a filtered message is never formatted; text beyond LOG_MAX_LEN is
    // cut off by vsnprintf.
    if ((level & 0xff) < server.verbosity) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    serverLogRaw(level, msg);
}

/* Only async-signal-safe calls: no stdio, no allocation, no locale. */
void serverLogFromHandler(int level, const char *msg) {
    bool to_stdout = logToStdout();
    // Nothing is written when the log goes to stdout of a daemonized process, whose standard
    // streams daemonize points at /dev/null.
    if ((level & 0xff) < server.verbosity || (to_stdout && server.daemonize)) return;
    // open, write and close instead of stdio, because those are async-signal-safe; the file is
    // created when missing.
    int fd = to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return;

    char buf[64];
    bool ok = true;
    // After the first failed write every later piece is skipped, so a line never resumes after a
    // gap.
    auto put = [&](const char *s, size_t len) {
        if (ok && write(fd, s, len) == -1) ok = false;
    };
    // The line comes out as "<pid>:signal-handler (<unix seconds>) <msg>", with numbers formatted
    // by ll2string instead of printf.
    ll2string(buf, sizeof(buf), getpid());
    put(buf, strlen(buf));
    put(":signal-handler (", 17);
    ll2string(buf, sizeof(buf), time(nullptr));
    put(buf, strlen(buf));
    put(") ", 2);
    put(msg, strlen(msg));
    put("\n", 1);
    if (!to_stdout) close(fd);
}

/* Writes the stack of the calling thread to the log, where a crash report
 * belongs. Uses no allocation besides what backtrace() itself needs. */
static void logStackTrace(void) {
    void *frames[64];
    // At most 64 frames are captured; deeper frames are left out.
    int n = backtrace(frames, 64);
    bool to_stdout = logToStdout();
    int fd = to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return;
    // backtrace_symbols_fd writes one line per frame straight to the descriptor, without the
    // malloc that backtrace_symbols needs.
    backtrace_symbols_fd(frames, n, fd);
    if (!to_stdout) close(fd);
}

/* Installed as the reporter of serverAssert/serverPanic: the message, one
 * log line per line of text, then the stack. */
static void serverAssertReport(const char *msg) {
    serverLogRaw(LL_WARNING, "------------------------------------------------");
    const char *p = msg;
    // Each newline-separated piece of the message becomes its own warning line; an empty piece
    // between two newlines logs an empty line.
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        char line[LOG_MAX_LEN];
        // A piece longer than the buffer is cut to LOG_MAX_LEN - 1 bytes; p then advances only by
        // the copied length, so the remainder starts the next log line.
        if (len >= sizeof(line)) len = sizeof(line) - 1;
        memcpy(line, p, len);
        line[len] = '\0';
        serverLogRaw(LL_WARNING, line);
        p += len;
        if (*p == '\n') p++;
    }
    serverLogRaw(LL_WARNING, "------ STACK TRACE ------");
    logStackTrace();
    serverLogRaw(LL_WARNING, "------------------------------------------------");
    /* The abort that follows must not produce a second report. */
    removeSignalHandlers();
}

void zolvaOutOfMemoryHandler(size_t allocation_size) {
    // Logs the failed size on a line of its own, then hands the same size to serverPanic.
    serverLog(LL_WARNING, "Out Of Memory allocating %zu bytes!", allocation_size);
    serverPanic("Zolva aborting for OUT OF MEMORY. Allocating %zu bytes!", allocation_size);
}

/* ------------------------------------------------------------------------ */
/* Time                                                                     */
/* ------------------------------------------------------------------------ */

long long ustime(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock microseconds since the epoch, so the value steps with any change of the system
    // time.
    return ((long long)tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Integer division truncates: 1999 µs reads as 1 ms.
long long mstime(void) { return ustime() / 1000; }

/* The daylight flag needs localtime_r, which may take a lock: only the cron
 * asks for it, never a path that can run in a signal handler or a child. */
void updateCachedTime(int update_daylight_info) {
    /* Through the command clock, so that the cached time does not step back
     * between the commands of one iteration. */
    long long us = commandClockRefresh();
    // All three cached fields come from one reading and therefore agree: us 5000123456 gives
    // mstime 5000123 and unixtime 5000.
    server.ustime = us;
    server.mstime = us / 1000;
    server.unixtime = (time_t)(us / 1000000);
    if (update_daylight_info) {
        struct tm tm;
        time_t ut = server.unixtime;
        localtime_r(&ut, &tm);
        // tm_isdst is stored as localtime_r returns it (positive, zero or negative) and is what
        // the log's nolocks_localtime receives.
        server.daylight_active = tm.tm_isdst;
    }
}

/* ------------------------------------------------------------------------ */
/* Statistics                                                               */
/* ------------------------------------------------------------------------ */

void trackInstantaneousMetric(int metric, long long current_reading) {
    instMetric &m = server.inst_metric[metric];
    long long now = mstime();
    // The rate is the change in the counter times 1000 over the elapsed milliseconds: 500 more
    // commands in 100 ms records 5000 per second; zero elapsed time records 0 instead of dividing
    // by zero.
    long long t = now - m.last_sample_time;
    long long ops = current_reading - m.last_sample_count;
    long long ops_sec = t > 0 ? (ops * 1000 / t) : 0;
    m.samples[m.idx] = ops_sec;
    // The index wraps, so the ring holds the last STATS_METRIC_SAMPLES rates and overwrites the
    // oldest first.
    m.idx = (m.idx + 1) % STATS_METRIC_SAMPLES;
    m.last_sample_time = now;
    m.last_sample_count = current_reading;
}

long long getInstantaneousMetric(int metric) {
    long long sum = 0;
    for (long long s : server.inst_metric[metric].samples) sum += s;
    // A plain mean over every slot, including those still zero after a reset, so the reported rate
    // climbs to its true level over the first STATS_METRIC_SAMPLES samples.
    return sum / STATS_METRIC_SAMPLES;
}

void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage) {
    // The largest input and output usage found in any slot; clientsCron fills one slot per second
    // of unixtime, so this is the peak over the last CLIENTS_PEAK_MEM_USAGE_SLOTS seconds.
    size_t i = 0, o = 0;
    for (int j = 0; j < CLIENTS_PEAK_MEM_USAGE_SLOTS; j++) {
        if (server.clients_peak_mem_input[j] > i) i = server.clients_peak_mem_input[j];
        if (server.clients_peak_mem_output[j] > o) o = server.clients_peak_mem_output[j];
    }
    *in_usage = i;
    *out_usage = o;
}

// stat_peak_memory and stat_starttime are left untouched here; initServer sets them separately
// after calling this.
void resetServerStats(void) {
    server.stat_numcommands = 0;
    server.stat_net_input_bytes = 0;
    server.stat_net_output_bytes = 0;
    server.stat_numconnections = 0;
    server.stat_rejected_conn = 0;
    server.stat_total_reads_processed = 0;
    server.stat_total_writes_processed = 0;
    server.stat_total_error_replies = 0;
    server.stat_unexpected_error_replies = 0;
    server.stat_evictedkeys = 0;
    server.stat_keyspace_hits = 0;
    server.stat_keyspace_misses = 0;
    server.stat_expiredkeys = 0;
    server.stat_fork_time = 0;
    server.stat_fork_rate = 0;
    server.stat_total_forks = 0;
    expire_cycle_stats = expireCycleStats{};
    for (instMetric &m : server.inst_metric) {
        m.idx = 0;
        // Each metric restarts its time base at now and its count at 0, matching the counters
        // zeroed above, so the next sample measures from the reset.
        m.last_sample_time = mstime();
        m.last_sample_count = 0;
        memset(m.samples, 0, sizeof(m.samples));
    }
}

static void cronUpdateMemoryStats(void) {
    // The peak is raised on every cron run; the costlier figures below are refreshed less often.
    size_t used = zmalloc_used_memory();
    if (used > server.stat_peak_memory) server.stat_peak_memory = used;

    run_with_period(100) {
        /* Sampled rather than read per command: reading /proc is not cheap. */
        server.cron_malloc_stats.process_rss = zmalloc_get_rss();
        server.cron_malloc_stats.zmalloc_used = used;
        zmalloc_get_allocator_info(&server.cron_malloc_stats.allocator_allocated,
                                   &server.cron_malloc_stats.allocator_active,
                                   &server.cron_malloc_stats.allocator_resident);
        // Allocator figures that read 0 fall back in a chain (resident to process RSS, active to
        // resident, allocated to zmalloc's own count), so every figure derived from them has a
        // value.
        if (!server.cron_malloc_stats.allocator_resident)
            server.cron_malloc_stats.allocator_resident = server.cron_malloc_stats.process_rss;
        if (!server.cron_malloc_stats.allocator_active)
            server.cron_malloc_stats.allocator_active = server.cron_malloc_stats.allocator_resident;
        if (!server.cron_malloc_stats.allocator_allocated)
            server.cron_malloc_stats.allocator_allocated = server.cron_malloc_stats.zmalloc_used;
    }
}

/* ------------------------------------------------------------------------ */
/* Cron                                                                     */
/* ------------------------------------------------------------------------ */

/* Rehashing while a child shares our pages would copy them all. */
void updateDictResizePolicy(void) {
    // A forked child forbids resizing outright, the parent only avoids it while a child runs, and
    // it is enabled otherwise.
    if (server.in_fork_child != CHILD_TYPE_NONE)
        dictSetResizeEnabled(DICT_RESIZE_FORBID);
    else if (hasActiveChildProcess())
        dictSetResizeEnabled(DICT_RESIZE_AVOID);
    else
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
}

/* Visits every client about once per second, at least a few per call, so
 * the cost per cron run stays flat whatever the number of clients. */
void clientsCron(void) {
    unsigned long numclients = listLength(server.clients);
    // Visiting clients / hz per call covers each client about once per second: 1000 clients at hz
    // 10 means 100 per call.
    unsigned long iterations = numclients / server.hz;

    const int CLIENTS_CRON_MIN_ITERATIONS = 5;
    // Below the minimum of 5, every client is visited when there are fewer than 5, else exactly 5:
    // 3 clients gives 3 per call.
    if (iterations < CLIENTS_CRON_MIN_ITERATIONS)
        iterations = numclients < CLIENTS_CRON_MIN_ITERATIONS ? numclients : CLIENTS_CRON_MIN_ITERATIONS;

    // Slots are chosen by wall-clock second, so all cron runs within one second feed the same
    // slot.
    int curr_peak_mem_usage_slot = server.unixtime % CLIENTS_PEAK_MEM_USAGE_SLOTS;
    /* The slot after the current one is the oldest: it starts afresh. */
    int zeroidx = (curr_peak_mem_usage_slot + 1) % CLIENTS_PEAK_MEM_USAGE_SLOTS;
    // The next slot is zeroed on every call until its own second arrives, so it then holds only
    // that second's readings.
    server.clients_peak_mem_input[zeroidx] = 0;
    server.clients_peak_mem_output[zeroidx] = 0;

    long long now = mstime();
    // Also stops early when the duties free clients until the list is empty.
    while (listLength(server.clients) && iterations--) {
        /* Rotate so that the next call starts where this one stopped. */
        listRotateTailToHead(server.clients);
        client *c = static_cast<client *>(listNodeValue(listFirst(server.clients)));
        /* Each duty returns 1 when it freed the client. A blocked client's
         * deadline is also checked here, in case no event woke the loop. */
        checkBlockedClientTimeout(c, now);
        // Every duty that freed the client ends its round with continue, since any later duty
        // would touch freed memory.
        if (clientsCronHandleIdleTimeout(c, now)) continue;
        if (clientsCronResizeQueryBuffer(c)) continue;
        if (clientsCronTrackExpansiveClients(c, curr_peak_mem_usage_slot)) continue;
        if (clientsCronTrackClientsMemUsage(c)) continue;
        if (closeClientOnOutputBufferLimitReached(c, 0)) continue;
    }
}

/* A table is sparse below 10% fill. */
#define HASHTABLE_MIN_FILL 10

static bool htNeedsResize(dict *d) {
    unsigned long size = dictSlots(d), used = dictSize(d);
    // Integer math: 1000 slots holding 90 keys gives 9% and is shrunk; tables at the initial size
    // are never shrunk whatever their fill.
    return size > DICT_HT_INITIAL_SIZE && used * 100 / size < HASHTABLE_MIN_FILL;
}

/* Shrinks the keyspace and expiry tables of a database that became sparse:
 * besides the memory, the active expire cycle skips tables below 1% fill. */
static void tryResizeHashTables(int dbid) {
    // The keyspace and the expiry table are tested independently; either may shrink alone.
    if (htNeedsResize(server.db[dbid].dict)) dictResize(server.db[dbid].dict);
    if (htNeedsResize(server.db[dbid].expires)) dictResize(server.db[dbid].expires);
}

/* 1 ms of rehashing for the first table of the database that needs it;
 * returns 1 if some work was done. */
static int incrementallyRehash(int dbid) {
    // The keyspace table goes first; the expiry table gets its millisecond only once the keyspace
    // is no longer rehashing, so one call spends at most about 1 ms.
    if (dictIsRehashing(server.db[dbid].dict)) {
        dictRehashMilliseconds(server.db[dbid].dict, 1);
        return 1;
    }
    if (dictIsRehashing(server.db[dbid].expires)) {
        dictRehashMilliseconds(server.db[dbid].expires, 1);
        return 1;
    }
    return 0;
}

/* Housekeeping of the databases: active expiry, then, while no child shares
 * our pages, shrinking of sparse tables and 1 ms of incremental rehashing,
 * at most 16 databases per run in round-robin order. Each duty joins here
 * with the keyspace it works on. */
void databasesCron(void) {
    /* A replica leaves expiry to its master, except for the TTLs its own
     * clients set while it accepts writes. */
    if (server.active_expire_enabled) {
        // No master host configured means this instance is a master and expires keys itself.
        if (server.masterhost == nullptr)
            activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
        else
            expireSlaveKeys();
    }

    /* Resizing and rehashing would copy every page a child shares with us. */
    if (hasActiveChildProcess()) return;

    // The counters are static, so each run picks up the round-robin where the previous one
    // stopped; with dbnum 3, each run tries to shrink databases 0, 1 and 2.
    static unsigned int resize_db = 0, rehash_db = 0;
    int dbs_per_call = server.dbnum < CRON_DBS_PER_CALL ? server.dbnum : CRON_DBS_PER_CALL;
    for (int j = 0; j < dbs_per_call; j++) tryResizeHashTables(resize_db++ % server.dbnum);
    if (server.activerehashing) {
        /* The counter stays on a database until its rehashing is done. */
        for (int j = 0; j < dbs_per_call; j++) {
            // Stopping after the first database that did work caps rehashing at about 1 ms per
            // cron run; rehash_db is not advanced, so the same database is served next time.
            if (incrementallyRehash(rehash_db % server.dbnum)) break;
            rehash_db++;
        }
    }
}

/* Raise hz with many clients so that each cron run still visits few. */
int serverDynamicHz(int config_hz, unsigned long numclients) {
    int hz = config_hz;
    // hz doubles until clients per tick no longer exceed the limit L: 3L clients at hz 1 go to 2
    // (1.5L per tick) and stop at 4 (0.75L); passing CONFIG_MAX_HZ returns the cap.
    while (numclients / hz > MAX_CLIENTS_PER_CLOCK_TICK) {
        hz *= 2;
        if (hz > CONFIG_MAX_HZ) return CONFIG_MAX_HZ;
    }
    return hz;
}

int serverCron(aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop;
    (void)id;
    (void)clientData;

    // First, so every duty below sees one consistent now, with the daylight flag refreshed.
    updateCachedTime(1);

    // Recomputed on every run; the 1000 / hz returned at the end is the delay to the next run, so
    // a raised hz takes effect immediately.
    server.hz = server.dynamic_hz ? serverDynamicHz(server.config_hz, listLength(server.clients))
                                  : server.config_hz;

    // A paused cron skips every duty but keeps rescheduling itself at the current rate.
    if (server.pause_cron) return 1000 / server.hz;

    run_with_period(100) {
        trackInstantaneousMetric(STATS_METRIC_COMMAND, server.stat_numcommands);
        trackInstantaneousMetric(STATS_METRIC_NET_INPUT, server.stat_net_input_bytes);
        trackInstantaneousMetric(STATS_METRIC_NET_OUTPUT, server.stat_net_output_bytes);
    }

    // A relaxed store: other threads need only the value, not ordering against other fields.
    server.lruclock.store(getLRUClock(), std::memory_order_relaxed);

    cronUpdateMemoryStats();

    // The signal handlers only set shutdown_asap; the shutdown itself runs here on the main
    // thread.
    if (server.shutdown_asap) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) exit(0);
        serverLog(LL_WARNING,
                  "SIGTERM received but errors trying to shut down the server, check the logs for more information");
        // On failure the request is dropped, so a new signal or command is needed to try again.
        server.shutdown_asap = 0;
    }

    if (!server.sentinel_mode) {
        run_with_period(5000) {
            serverLog(LL_DEBUG, "%lu clients connected (%lu replicas), %zu bytes in use",
                      listLength(server.clients) - listLength(server.slaves), listLength(server.slaves),
                      zmalloc_used_memory());
        }
    }

    clientsCron();
    databasesCron();

    /* Forked debugging sessions are reaped here too. */
    if (hasActiveChildProcess() || ldbPendingChildren()) {
        // While a child runs, its reported data is read once per second and its exit checked on
        // every run; snapshotCron only runs when there is no child.
        run_with_period(1000) receiveChildInfo();
        checkChildrenDone();
    } else {
        snapshotCron();
    }
    // aofCron runs on every cron run, child or not.
    aofCron();

    /* Every second; ten times a second while a FAILOVER waits for its replica. */
    if (server_repl.failover_state != NO_FAILOVER) {
        run_with_period(100) replicationCron();
    } else {
        run_with_period(1000) replicationCron();
    }

    // This and the other function-pointer hooks below are tested for null before the call and
    // skipped when unset.
    if (migrateCloseTimedoutSockets) run_with_period(1000) migrateCloseTimedoutSockets();
    if (server.cluster_enabled) {
        run_with_period(100) clusterCron();
    }

    if (server.sentinel_mode && sentinelTimer) sentinelTimer();

    if (server.tracking_clients) trackingLimitUsedSlots();
    stopThreadedIOIfNeeded();

    // After the child checks above, so a child that just ended lets resizing resume in the same
    // run.
    updateDictResizePolicy();
    snapshotScheduledCron();

    if (moduleFireServerEvent) moduleFireServerEvent(MODULE_EVENT_CRON_LOOP, 0, nullptr);
    server.cronloops++;
    // The delay in milliseconds before the next run: hz 10 gives 100.
    return 1000 / server.hz;
}

/* ------------------------------------------------------------------------ */
/* Event loop hooks                                                         */
/* ------------------------------------------------------------------------ */

void beforeSleep(aeEventLoop *eventLoop) {
    (void)eventLoop;
    size_t zmalloc_used = zmalloc_used_memory();
    // Sampled before every sleep as well, nearer to when commands ran than the cron's reading.
    if (zmalloc_used > server.stat_peak_memory) server.stat_peak_memory = zmalloc_used;

    /* Re-entered from a long operation: only the I/O duties that keep
     * clients moving, nothing that could run a command. */
    if (server.processing_events_while_blocked) {
        long long processed = tlsProcessPendingData();
        processed += handleClientsWithPendingWrites();
        processed += freeClientsInAsyncFreeQueue();
        // These counts go into the same counter processEventsWhileBlocked adds its events to.
        server.events_processed_while_blocked += processed;
        return;
    }

    // Blocked clients whose deadline has passed get their timeout handled before any new input is
    // read.
    handleBlockedClientsTimeout();

    handleClientsWithPendingReadsUsingThreads();

    /* Bytes already decrypted never wake the poll: serve them now, and do
     * not sleep while some remain. */
    tlsProcessPendingData();
    // While decrypted bytes remain, the next poll returns at once instead of waiting.
    aeSetDontWait(server.el, tlsHasPendingData());

    if (server.cluster_enabled) clusterBeforeSleep();

    // The fast expire cycle runs on a master only, as in databasesCron.
    if (server.active_expire_enabled && server.masterhost == nullptr) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);

    if (moduleCount && moduleCount()) moduleHandleBlockedClients();
    if (listLength(server.unblocked_clients)) processUnblockedClients();
    /* Before the writes, so that whoever was served hears it this turn. */
    if (listLength(server.ready_keys)) handleClientsBlockedOnKeys();
    /* WAIT answers, acknowledgement requests, FAILOVER progress. */
    replicationBeforeSleep();
    /* Expiry above may have invalidated keys for no current client. */
    trackingBroadcastInvalidationMessages();
    trackingHandlePendingKeyInvalidations();

    /* The log is written (and, with "always", synced) before the replies
     * that acknowledge it. */
    if (server_aof.state == AOF_ON) flushAppendOnlyFile(0);

    /* Replies go out before the clients closing after them are freed. */
    handleClientsWithPendingWritesUsingThreads();
    // Clients queued for closing are freed only after the writes above, so their last replies are
    // already handed to the socket.
    freeClientsInAsyncFreeQueue();

    /* Module threads may touch the data set while we wait. Nothing after this. */
    if (moduleReleaseGIL) moduleReleaseGIL();
}

void afterSleep(aeEventLoop *eventLoop) {
    (void)eventLoop;
    // The lock released at the end of beforeSleep is taken back first; a nested round never
    // released it and so does not take it again.
    if (!server.processing_events_while_blocked && moduleAcquireGIL) moduleAcquireGIL(); /* before anything else */
    /* Inside a long operation the outer iteration goes on: its commands'
     * time may not step back. */
    commandClockRebase(!server.processing_events_while_blocked);
    if (server.processing_events_while_blocked) return;
}

/* ------------------------------------------------------------------------ */
/* Long blocking operations                                                 */
/* ------------------------------------------------------------------------ */

void blockingOperationStarts(void) {
    // Only the outermost start records the time; the nesting counter lets nested starts and ends
    // pair up.
    if (!server.blocking_op_nesting++) {
        updateCachedTime(0);
        // A nonzero blocked_last_cron marks that a long operation is in progress; whileBlockedCron
        // asserts on it.
        server.blocked_last_cron = server.mstime;
    }
}

void blockingOperationEnds(void) {
    // Only the end matching the outermost start clears the mark.
    if (!(--server.blocking_op_nesting)) server.blocked_last_cron = 0;
}

/* The share of the cron that must still run while the main loop is stuck in
 * a long operation. */
void whileBlockedCron(void) {
    serverAssert(server.blocked_last_cron);
    if (server.blocked_last_cron >= server.mstime) return;
    // Catches up one tick per 1000 / hz ms, so cronloops keeps its pace while the real cron cannot
    // run: hz 10, last 1000, now 1250 steps to 1100, 1200, 1300, three ticks.
    while (server.blocked_last_cron < server.mstime) {
        server.blocked_last_cron += (1000 / server.hz);
        server.cronloops++;
    }
    // Memory figures are only refreshed here while loading.
    if (server.loading) cronUpdateMemoryStats();
}

void processEventsWhileBlocked(void) {
    /* A few rounds only: the caller is in the middle of a long operation
     * and must get back to it. */
    int iterations = 4;
    // Without the daylight refresh, which needs localtime_r and may take a lock.
    updateCachedTime(0);
    // While this counter is nonzero, beforeSleep and afterSleep take their reduced paths.
    server.processing_events_while_blocked++;
    while (iterations--) {
        long long events = aeProcessEvents(server.el, AE_PROC_FILE_EVENTS | AE_PROC_DONT_WAIT |
                                                          AE_PROC_CALL_BEFORE_SLEEP | AE_PROC_CALL_AFTER_SLEEP);
        server.events_processed_while_blocked += events;
        // Stops as soon as a round handles no event.
        if (!events) break;
    }
    // Requires a preceding blockingOperationStarts; otherwise the assertion in whileBlockedCron
    // stops the process.
    whileBlockedCron();
    server.processing_events_while_blocked--;
}

/* ------------------------------------------------------------------------ */
/* Signals                                                                  */
/* ------------------------------------------------------------------------ */

/* The temporary snapshot of this process, removed with signal-safe calls
 * only. The descriptor is deliberately leaked: the process exits next. */
static void removeTempSnapshotFromHandler(void) {
    // Builds "temp-<pid>.zdb" without printf: ll2string writes the pid after the prefix, with 4
    // bytes held back for the suffix.
    char name[64] = "temp-";
    ll2string(name + 5, sizeof(name) - 5 - 4, getpid());
    strcat(name, ".zdb");
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    // The file is unlinked only when the open succeeds.
    if (fd != -1) unlink(name);
}

// Installed for SIGTERM and SIGINT.
static void sigShutdownHandler(int sig) {
    const char *msg;
    switch (sig) {
    case SIGINT: msg = "Received SIGINT scheduling shutdown..."; break;
    case SIGTERM: msg = "Received SIGTERM scheduling shutdown..."; break;
    default: msg = "Received shutdown signal, scheduling shutdown...";
    }

    /* A second SIGINT means the operator does not want to wait for the
     * orderly shutdown (a long final save, for instance). */
    if (server.shutdown_asap && sig == SIGINT) {
        serverLogFromHandler(LL_WARNING, "You insist... exiting now.");
        removeTempSnapshotFromHandler();
        // _exit skips atexit handlers and stdio flushing, neither of which may run from a signal
        // handler.
        _exit(1);
    } else if (server.loading) {
        serverLogFromHandler(LL_WARNING, "Received shutdown signal during loading, exiting now.");
        // A shutdown during loading exits at once with status 0, without the orderly path.
        _exit(0);
    }

    serverLogFromHandler(LL_WARNING, msg);
    // Only the flag is set; serverCron performs the shutdown.
    server.shutdown_asap = 1;
}

static void sigCrashHandler(int sig, siginfo_t *info, void *secret) {
    (void)secret;
    // The text is assembled with ll2string and strcat only; the prefix, the separator and two
    // numbers of up to 20 digits fit in 128 bytes.
    char buf[128] = "Crashed by signal: ";
    ll2string(buf + strlen(buf), 20, sig);
    strcat(buf, ", si_code: ");
    ll2string(buf + strlen(buf), 20, info ? info->si_code : 0);
    serverLogFromHandler(LL_WARNING, "------------------------------------------------");
    serverLogFromHandler(LL_WARNING, buf);
    logStackTrace();
    serverLogFromHandler(LL_WARNING, "------------------------------------------------");
    /* Let the default action end the process (and dump core if enabled). */
    struct sigaction act;
    // Reset to the default action and re-raise; with SA_NODEFER the signal is not blocked inside
    // this handler, so the kill is delivered at once.
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_DFL;
    sigaction(sig, &act, nullptr);
    kill(getpid(), sig);
}

/* Under AddressSanitizer its own handler reports memory faults better than
 * ours, so we leave SIGSEGV, SIGBUS and SIGFPE to it. */
#if defined(__SANITIZE_ADDRESS__)
static const int crashSignals[] = {SIGILL, SIGABRT};
#else
// The same list drives both setupSignalHandlers and removeSignalHandlers.
static const int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#endif

void setupSignalHandlers(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    // sa_flags 0 sets no SA_RESTART, so a system call interrupted by these signals fails with
    // EINTR.
    act.sa_handler = sigShutdownHandler;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);

    if (server.crashlog_enabled) {
        sigemptyset(&act.sa_mask);
        // SA_SIGINFO delivers the siginfo that supplies si_code; SA_RESETHAND restores the default
        // action on entry, so a fault inside the handler ends the process instead of re-entering
        // it.
        act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
        act.sa_sigaction = sigCrashHandler;
        for (int sig : crashSignals) sigaction(sig, &act, nullptr);
    }
}

void removeSignalHandlers(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    // Only the crash signals go back to their defaults; SIGTERM and SIGINT keep the shutdown
    // handler.
    for (int sig : crashSignals) sigaction(sig, &act, nullptr);
}

static void sigKillChildHandler(int sig) {
    (void)sig;
    // A child forked for a module logs this at verbose level, every other child as a warning.
    int level = server.in_fork_child == CHILD_TYPE_MODULE ? LL_VERBOSE : LL_WARNING;
    serverLogFromHandler(level, "Received SIGUSR1 in child, exiting now.");
    _exit(255); /* the parent reads 255 as "stopped by us", not as a failure */
}

void setupChildSignalHandlers(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigKillChildHandler;
    // Flags 0 and an empty mask, as for the parent's shutdown handler.
    sigaction(SIGUSR1, &act, nullptr);
}

/* ------------------------------------------------------------------------ */
/* Listeners                                                                */
/* ------------------------------------------------------------------------ */

static void listenWarning(const char *msg) { serverLog(LL_WARNING, "%s", msg); }

/* Opens the TCP, TLS and Unix listeners of the configuration; any failure
 * ends the start. */
static void openServerListeners(void) {
    // Port 0 disables the TCP listener, and likewise tls_port 0 the TLS one.
    if (server.port != 0 &&
        listenToPort(server.bindaddr, server.bindaddr_count, server.port, server.tcp_backlog, &server.ipfd,
                     listenWarning) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TCP), aborting.", server.port);
        exit(1);
    }
    if (server.tls_port != 0 &&
        listenToPort(server.bindaddr, server.bindaddr_count, server.tls_port, server.tcp_backlog, &server.tlsfd,
                     listenWarning) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TLS), aborting.", server.tls_port);
        exit(1);
    }
    if (server.unixsocket != nullptr) {
        char err[ANET_ERR_LEN];
        server.sofd = listenToUnixSocket(err, server.unixsocket, server.unixsocketperm, server.tcp_backlog);
        if (server.sofd == -1) {
            serverLog(LL_WARNING, "Opening Unix socket: %s", err);
            exit(1);
        }
    }
    // At least one of the three listener kinds must be open.
    if (server.ipfd.count == 0 && server.tlsfd.count == 0 && server.sofd < 0) {
        serverLog(LL_WARNING, "Configured to not listen anywhere, exiting.");
        exit(1);
    }
}

/* Registers the accept handlers on every listener. */
static void registerServerAcceptHandlers(void) {
    if (createSocketAcceptHandler(server.el, &server.ipfd, acceptTcpHandler) != C_OK)
        serverPanic("Unrecoverable error creating TCP socket accept handler.");
    if (createSocketAcceptHandler(server.el, &server.tlsfd, acceptTLSHandler) != C_OK)
        serverPanic("Unrecoverable error creating TLS socket accept handler.");
    // The Unix socket is registered only when sofd is positive.
    if (server.sofd > 0 && aeCreateFileEvent(server.el, server.sofd, AE_READABLE, acceptUnixHandler, nullptr) == AE_ERR)
        serverPanic("Unrecoverable error creating server.sofd file event.");
}

static void closeServerListeners(void) {
    closeSocketListeners(server.el, &server.ipfd);
    closeSocketListeners(server.el, &server.tlsfd);
    if (server.sofd != -1) {
        // The event may only be removed once an event loop exists; this can run before one is
        // created.
        if (server.el) aeDeleteFileEvent(server.el, server.sofd, AE_READABLE);
        close(server.sofd);
        // Marking it -1 makes a second call leave the socket alone.
        server.sofd = -1;
    }
}

static void logServerReady(void) {
    if (server.ipfd.count > 0 || server.tlsfd.count > 0) serverLog(LL_NOTICE, "Ready to accept connections");
    if (server.sofd > 0)
        serverLog(LL_NOTICE, "The server is now ready to accept connections at %s", server.unixsocket);
}

/* ------------------------------------------------------------------------ */
/* Shutdown and restart                                                     */
/* ------------------------------------------------------------------------ */

void closeListeningSockets(int unlink_unix_socket) {
    closeServerListeners();
    // The socket file is removed only when asked and when one is configured.
    if (unlink_unix_socket && server.unixsocket) {
        serverLog(LL_NOTICE, "Removing the unix socket file.");
        unlink(server.unixsocket);
    }
}

int prepareForShutdown(int flags) {
    /* Nothing to save while loading (the data set is incomplete) or as a
     * Sentinel (no data set at all). */
    if (server.loading || server.sentinel_mode) flags = (flags & ~SHUTDOWN_SAVE) | SHUTDOWN_NOSAVE;

    serverLog(LL_WARNING, "User requested shutdown...");
    superviseNotifyStopping();
    ldbKillForkedSessions();

    // AOF preparation goes first and a failure there skips the snapshot; on either failure the
    // server keeps running.
    if (aofPrepareForShutdown() != C_OK || snapshotPrepareForShutdown(flags) != C_OK) {
        superviseNotifyReady(); /* still serving */
        return C_ERR;
    }
    /* What replicas have not received yet is theirs before we go. */
    if (listLength(server.slaves)) flushSlavesOutputBuffers();
    moduleServerEvent(MODULE_EVENT_SHUTDOWN, 0);

    if (server.pidfile) { /* also set when we daemonized without one */
        serverLog(LL_NOTICE, "Removing the pid file.");
        unlink(server.pidfile);
    }

    // Listeners close only after the data is written and replicas are flushed.
    closeListeningSockets(1);
    serverLog(LL_WARNING, "%s is now ready to exit, bye bye...", server.sentinel_mode ? "Sentinel" : "Zolva");
    return C_OK;
}

int restartServer(int flags, long long delay_ms) {
    // Checked first so a restart that cannot exec fails before anything is shut down.
    if (access(server.executable, X_OK) == -1) {
        serverLog(LL_WARNING, "Can't restart: this process has no permissions to execute %s", server.executable);
        return C_ERR;
    }
    // The configuration is rewritten only when asked and when a config file exists.
    if ((flags & RESTART_SERVER_CONFIG_REWRITE) && server.configfile && rewriteConfig(server.configfile, 0) == -1) {
        serverLog(LL_WARNING, "Can't restart: configuration rewrite process failed");
        return C_ERR;
    }
    // A failed graceful preparation aborts the restart with the server still serving.
    if ((flags & RESTART_SERVER_GRACEFULLY) && prepareForShutdown(SHUTDOWN_NOFLAGS) != C_OK) {
        serverLog(LL_WARNING, "Can't restart: error preparing for shutdown");
        return C_ERR;
    }

    /* The new image must not inherit our sockets and files. */
    for (long long j = 3; j < (long long)server.maxclients + 1024; j++) {
        // F_GETFD probes whether the descriptor is open; descriptors 0 to 2 are kept.
        if (fcntl((int)j, F_GETFD) != -1) close((int)j);
    }

    if (delay_ms) usleep(delay_ms * 1000);
    zfree(server.exec_argv[0]);
    // argv[0] becomes the absolute executable path; the other arguments go to the new image as
    // stored, including the absolute config path serverMain put in argv[1].
    server.exec_argv[0] = zstrdup(server.executable);
    execve(server.executable, server.exec_argv, environ);

    /* Still here: the image could not be replaced. */
    _exit(1);
}

/* ------------------------------------------------------------------------ */
/* Process                                                                  */
/* ------------------------------------------------------------------------ */

void adjustOpenFilesLimit(void) {
    // Every client needs a descriptor, plus CONFIG_MIN_RESERVED_FDS kept for the server's own use.
    rlim_t maxfiles = server.maxclients + CONFIG_MIN_RESERVED_FDS;
    struct rlimit limit;

    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        serverLog(LL_WARNING,
                  "Unable to obtain the current NOFILE limit (%s), assuming 1024 and setting the max clients "
                  "configuration accordingly.",
                  strerror(errno));
        // When the limit cannot be read, 1024 is assumed and maxclients shrunk to fit it.
        server.maxclients = 1024 - CONFIG_MIN_RESERVED_FDS;
        return;
    }

    rlim_t oldlimit = limit.rlim_cur;
    // A current limit that is already high enough is left as it is.
    if (oldlimit >= maxfiles) return;

    /* Try the full amount, then step down by 16 while that still beats what
     * we have; the first value the kernel accepts wins. */
    rlim_t hardlimit = limit.rlim_max;
    rlim_t bestlimit = maxfiles;
    int setrlimit_error = 0;
    while (bestlimit > oldlimit) {
        limit.rlim_cur = bestlimit;
        // The hard limit is raised only when the wanted value exceeds it, which the kernel allows
        // only a privileged process.
        limit.rlim_max = bestlimit > hardlimit ? bestlimit : hardlimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != -1) break;
        setrlimit_error = errno;
        // Worked: wanting 10032 with current 1024 and hard limit 4096, unprivileged, every try
        // above 4096 fails and the steps of 16 land on 4096, which succeeds.
        bestlimit = bestlimit > 16 ? bestlimit - 16 : 0;
    }
    // When every try failed, the loop ends at or below the old limit and the old limit stands.
    if (bestlimit < oldlimit) bestlimit = oldlimit;

    if (bestlimit < maxfiles) {
        unsigned int old_maxclients = server.maxclients;
        // maxclients shrinks to what the granted limit allows after the reserve; a limit at or
        // below the reserve ends the process just below.
        server.maxclients = bestlimit - CONFIG_MIN_RESERVED_FDS;
        if (bestlimit <= CONFIG_MIN_RESERVED_FDS) {
            serverLog(LL_WARNING,
                      "Your current 'ulimit -n' of %llu is not enough for the server to start. Please increase "
                      "your open file limit to at least %llu. Exiting.",
                      (unsigned long long)oldlimit, (unsigned long long)maxfiles);
            exit(1);
        }
        serverLog(LL_WARNING, "You requested maxclients of %d requiring at least %llu max file descriptors.",
                  old_maxclients, (unsigned long long)maxfiles);
        serverLog(LL_WARNING, "Server can't set maximum open files to %llu because of OS error: %s.",
                  (unsigned long long)maxfiles, strerror(setrlimit_error));
        serverLog(LL_WARNING,
                  "Current maximum open files is %llu. maxclients has been reduced to %d to compensate for low "
                  "ulimit. If you need higher maxclients increase 'ulimit -n'.",
                  (unsigned long long)bestlimit, server.maxclients);
    } else {
        serverLog(LL_NOTICE, "Increased maximum number of open files to %llu (it was originally set to %llu).",
                  (unsigned long long)maxfiles, (unsigned long long)oldlimit);
    }
}

void createPidFile(void) {
    // The default path is used when none is configured; a failed open writes no pid and is not
    // reported.
    if (!server.pidfile) server.pidfile = zstrdup(CONFIG_DEFAULT_PID_FILE);
    FILE *fp = fopen(server.pidfile, "w");
    if (fp) {
        fprintf(fp, "%d\n", (int)getpid());
        fclose(fp);
    }
}

void daemonize(void) {
    // The parent exits; only the child returns from here, and setsid detaches it from the
    // terminal.
    if (fork() != 0) exit(0); /* the parent's job is done */
    setsid();
    int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // The /dev/null descriptor itself is closed unless it landed on one of the three standard
        // slots.
        if (fd > STDERR_FILENO) close(fd);
    }
}

/* Returns the supervisor that watches us (SUPERVISED_UPSTART or
 * SUPERVISED_SYSTEMD), or 0; when supervised we neither fork into the
 * background nor need a pid file. */
int zolvaIsSupervised(int mode) {
    // Autodetection prefers upstart when UPSTART_JOB is set, then systemd when NOTIFY_SOCKET is
    // set; with neither, mode stays autodetect and the switch returns 0.
    if (mode == SUPERVISED_AUTODETECT) {
        if (getenv("UPSTART_JOB")) {
            mode = SUPERVISED_UPSTART;
        } else if (getenv("NOTIFY_SOCKET")) {
            mode = SUPERVISED_SYSTEMD;
        }
    }
    switch (mode) {
    case SUPERVISED_UPSTART:
        if (!getenv("UPSTART_JOB")) {
            serverLog(LL_WARNING, "upstart supervision requested, but UPSTART_JOB not found!");
            return 0;
        }
        serverLog(LL_NOTICE, "supervised by upstart, will stop to signal readiness.");
        // The stop tells upstart the server is ready; the variable is then removed so that
        // processes started later do not see it.
        raise(SIGSTOP);
        unsetenv("UPSTART_JOB");
        return SUPERVISED_UPSTART;
    case SUPERVISED_SYSTEMD:
        /* No library needed: readiness is a datagram to NOTIFY_SOCKET. */
        if (!superviseNotifyInit()) {
            serverLog(LL_WARNING, "systemd supervision requested or auto-detected, but NOTIFY_SOCKET is missing!");
            return 0;
        }
        serverLog(LL_NOTICE, "supervised by systemd, will tell it when ready and when stopping.");
        return SUPERVISED_SYSTEMD;
    default: return 0;
    }
}

int checkIgnoreWarning(const char *warning) {
    // A missing or empty ignore list ignores nothing.
    if (!server.ignore_warnings || !server.ignore_warnings[0]) return 0;
    int argc;
    // The list is split with sdssplitargs' quoting rules and matched case-insensitively; a list
    // that fails to parse ignores nothing.
    sds *argv = sdssplitargs(server.ignore_warnings, &argc);
    if (!argv) return 0;
    int found = 0;
    for (int j = 0; j < argc && !found; j++) {
        if (!strcasecmp(argv[j], warning)) found = 1;
    }
    sdsfreesplitres(argv, argc);
    return found;
}

static const char *serverModeName(void) {
    if (server.cluster_enabled) return "cluster";
    if (server.sentinel_mode) return "sentinel";
    return "standalone";
}

static void zolvaAsciiArt(void) {
    // The logo is drawn when the log is a terminal on stdout or when always_show_logo forces it;
    // otherwise one short line is logged.
    int show_logo = (logToStdout() && isatty(fileno(stdout))) || server.always_show_logo;
    const char *mode = serverModeName();
    // The TLS port is shown when the TCP port is 0.
    int port = server.port ? server.port : server.tls_port;

    if (!show_logo) {
        serverLog(LL_NOTICE, "Running mode=%s, port=%d.", mode, port);
        return;
    }
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "\n"
             "     .----------------------------.\n"
             "     |   z   o   l   v   a        |     Zolva %s (%s/%d) 64 bit\n"
             "     |   ~~~~~~~~~~~~~~~~~~~~     |\n"
             "     |   in-memory structures     |     Running in %s mode\n"
             "     |   [] -> [] -> [] -> []     |     Port: %d\n"
             "     '----------------------------'     PID: %ld\n\n",
             ZOLVA_VERSION, zolvaGitSHA1(), (int)strtol(zolvaGitDirty(), nullptr, 10) > 0, mode, port,
             (long)getpid());
    serverLogRaw(LL_NOTICE | LL_RAW, buf);
}

[[noreturn]] void version(void) {
    // The dirty flag prints as 0 or 1 and the build id as unpadded hex.
    printf("Zolva server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", ZOLVA_VERSION, zolvaGitSHA1(),
           atoi(zolvaGitDirty()) > 0, ZMALLOC_LIB, (int)(sizeof(long) * 8), (unsigned long long)zolvaBuildId());
    exit(0);
}

[[noreturn]] void usage(void) {
    fprintf(stderr, "Usage: ./zolva-server [/path/to/zolva.conf] [options] [-]\n");
    fprintf(stderr, "       ./zolva-server - (read config from stdin)\n");
    fprintf(stderr, "       ./zolva-server -v or --version\n");
    fprintf(stderr, "       ./zolva-server -h or --help\n");
    fprintf(stderr, "       ./zolva-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./zolva-server (run the server with default conf)\n");
    fprintf(stderr, "       ./zolva-server /etc/zolva/6379.conf\n");
    fprintf(stderr, "       ./zolva-server --port 7777\n");
    fprintf(stderr, "       ./zolva-server --port 7777 --replicaof 127.0.0.1 8888\n");
    fprintf(stderr, "       ./zolva-server /etc/myzolva.conf --loglevel verbose -\n");
    fprintf(stderr, "       ./zolva-server /etc/myzolva.conf --loglevel verbose\n");
    fprintf(stderr, "       echo \"maxmemory 100mb\" | ./zolva-server - --port 7777\n\n");
    fprintf(stderr, "Sentinel mode:\n");
    fprintf(stderr, "       ./zolva-server /etc/sentinel.conf --sentinel\n");
    exit(1);
}

/* ------------------------------------------------------------------------ */
/* Process title                                                            */
/* ------------------------------------------------------------------------ */

sds zolvaProcTitleGetVariable(const sds varname, void *arg) {
    // Returning null for an unknown name makes sdstemplate fail, which marks the whole template
    // invalid.
    if (!strcmp(varname, "title")) {
        return sdsnew((const char *)arg);
    } else if (!strcmp(varname, "listen-addr")) {
        // With a TCP or TLS port, the first bind address (or "*") and that port; otherwise the
        // Unix socket path after "unixsocket:".
        if (server.port || server.tls_port)
            return sdscatprintf(sdsempty(), "%s:%u", server.bindaddr_count ? server.bindaddr[0] : "*",
                                server.port ? server.port : server.tls_port);
        return sdscatprintf(sdsempty(), "unixsocket:%s", server.unixsocket ? server.unixsocket : "");
    } else if (!strcmp(varname, "server-mode")) {
        if (server.cluster_enabled) return sdsnew("[cluster]");
        if (server.sentinel_mode) return sdsnew("[sentinel]");
        return sdsempty();
    } else if (!strcmp(varname, "config-file")) {
        return sdsnew(server.configfile ? server.configfile : "-");
    } else if (!strcmp(varname, "port")) {
        return sdscatprintf(sdsempty(), "%u", server.port);
    } else if (!strcmp(varname, "tls-port")) {
        return sdscatprintf(sdsempty(), "%u", server.tls_port);
    } else if (!strcmp(varname, "unixsocket")) {
        return sdsnew(server.unixsocket ? server.unixsocket : "");
    }
    return nullptr; /* unknown variable: the template is invalid */
}

static sds expandProcTitleTemplate(const char *tmpl, const char *title) {
    sds res = sdstemplate(tmpl, zolvaProcTitleGetVariable, (void *)title);
    if (!res) return nullptr;
    // Spaces are trimmed at both ends, so a template whose variables all expand empty yields "".
    return sdstrim(res, " ");
}

int validateProcTitleTemplate(const char *tmpl) {
    // Validated with an empty title; an unknown variable or an empty result after trimming makes
    // it invalid.
    sds res = expandProcTitleTemplate(tmpl, "");
    if (!res) return 0;
    int ok = sdslen(res) != 0;
    sdsfree(res);
    return ok;
}

int zolvaSetProcTitle(const char *title) {
    // Without a title, argv[0] as kept in exec_argv is used.
    if (!title) title = server.exec_argv[0];
    sds proc_title = expandProcTitleTemplate(server.proc_title_template, title);
    if (!proc_title) return C_ERR;
    setproctitle("%s", proc_title);
    sdsfree(proc_title);
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Shared objects                                                           */
/* ------------------------------------------------------------------------ */

sharedObjectsStruct shared;

// Built through createStringObject, so the encoding depends on the length.
static robj *sharedString(const char *s) { return createStringObject(s, strlen(s)); }

static robj *sharedPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static robj *sharedPrintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // The formatted sds becomes the object's own buffer, with no extra copy.
    return createObject(OBJ_STRING, s);
}

void createSharedObjects(void) {
    shared.crlf = sharedString("\r\n");
    shared.ok = sharedString("+OK\r\n");
    shared.err = sharedString("-ERR\r\n");
    shared.emptybulk = sharedString("$0\r\n\r\n");
    shared.czero = sharedString(":0\r\n");
    shared.cone = sharedString(":1\r\n");
    shared.emptyarray = sharedString("*0\r\n");
    shared.pong = sharedString("+PONG\r\n");
    shared.queued = sharedString("+QUEUED\r\n");
    shared.emptyscan = sharedString("*2\r\n$1\r\n0\r\n*0\r\n");
    shared.space = sharedString(" ");
    shared.colon = sharedString(":");
    shared.plus = sharedString("+");

    shared.wrongtypeerr = sharedString("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    shared.nokeyerr = sharedString("-ERR no such key\r\n");
    shared.syntaxerr = sharedString("-ERR syntax error\r\n");
    shared.sameobjecterr = sharedString("-ERR source and destination objects are the same\r\n");
    shared.outofrangeerr = sharedString("-ERR index out of range\r\n");
    shared.noscripterr = sharedString("-NOSCRIPT No matching script. Please use EVAL.\r\n");
    shared.loadingerr = sharedString("-LOADING Zolva is loading the dataset in memory\r\n");
    shared.slowscripterr =
        sharedString("-BUSY Zolva is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    shared.masterdownerr = sharedString(
        "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    shared.bgsaveerr = sharedString(
        "-MISCONF Zolva is configured to save ZDB snapshots, but it is currently not able to persist on disk. "
        "Commands that may modify the data set are disabled, because this instance is configured to report "
        "errors during writes if ZDB snapshotting fails (stop-writes-on-bgsave-error option). Please check the "
        "Zolva logs for details about the ZDB error.\r\n");
    shared.roslaveerr = sharedString("-READONLY You can't write against a read only replica.\r\n");
    shared.noautherr = sharedString("-NOAUTH Authentication required.\r\n");
    shared.oomerr = sharedString("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.execaborterr = sharedString("-EXECABORT Transaction discarded because of previous errors.\r\n");
    shared.noreplicaserr = sharedString("-NOREPLICAS Not enough good replicas to write.\r\n");
    shared.busykeyerr = sharedString("-BUSYKEY Target key name already exists.\r\n");

    /* Indexed by protocol version; 0 and 1 stay empty. */
    shared.null[2] = sharedString("$-1\r\n");
    shared.null[3] = sharedString("_\r\n");
    shared.nullarray[2] = sharedString("*-1\r\n");
    shared.nullarray[3] = sharedString("_\r\n");
    shared.emptymap[2] = sharedString("*0\r\n");
    shared.emptymap[3] = sharedString("%0\r\n");
    shared.emptyset[2] = sharedString("*0\r\n");
    shared.emptyset[3] = sharedString("~0\r\n");

    for (int j = 0; j < (int)(sizeof(shared.select) / sizeof(shared.select[0])); j++) {
        char dictid_str[64];
        // dictid_len is the digit count of j: j 3 gives "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n".
        int dictid_len = ll2string(dictid_str, sizeof(dictid_str), j);
        shared.select[j] = sharedPrintf("*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", dictid_len, dictid_str);
    }

    shared.messagebulk = sharedString("$7\r\nmessage\r\n");
    shared.pmessagebulk = sharedString("$8\r\npmessage\r\n");
    shared.subscribebulk = sharedString("$9\r\nsubscribe\r\n");
    shared.unsubscribebulk = sharedString("$11\r\nunsubscribe\r\n");
    shared.psubscribebulk = sharedString("$10\r\npsubscribe\r\n");
    shared.punsubscribebulk = sharedString("$12\r\npunsubscribe\r\n");

    /* Command names and arguments for rewriting what gets propagated. */
    shared.del = sharedString("DEL");
    shared.unlink = sharedString("UNLINK");
    shared.rpop = sharedString("RPOP");
    shared.lpop = sharedString("LPOP");
    shared.lpush = sharedString("LPUSH");
    shared.rpoplpush = sharedString("RPOPLPUSH");
    shared.lmove = sharedString("LMOVE");
    shared.blmove = sharedString("BLMOVE");
    shared.zpopmin = sharedString("ZPOPMIN");
    shared.zpopmax = sharedString("ZPOPMAX");
    shared.multi = sharedString("MULTI");
    shared.exec = sharedString("EXEC");
    shared.hset = sharedString("HSET");
    shared.srem = sharedString("SREM");
    shared.xgroup = sharedString("XGROUP");
    shared.xclaim = sharedString("XCLAIM");
    shared.script = sharedString("SCRIPT");
    shared.replconf = sharedString("REPLCONF");
    shared.pexpireat = sharedString("PEXPIREAT");
    shared.pexpire = sharedString("PEXPIRE");
    shared.persist = sharedString("PERSIST");
    shared.set = sharedString("SET");
    shared.eval = sharedString("EVAL");
    shared.left = sharedString("left");
    shared.right = sharedString("right");
    shared.pxat = sharedString("PXAT");
    shared.px = sharedString("PX");
    shared.time = sharedString("TIME");
    shared.retrycount = sharedString("RETRYCOUNT");
    shared.force = sharedString("FORCE");
    shared.justid = sharedString("JUSTID");
    shared.lastid = sharedString("LASTID");
    shared.default_username = sharedString("default");
    shared.ping = sharedString("ping");
    shared.setid = sharedString("SETID");
    shared.keepttl = sharedString("KEEPTTL");
    shared.load = sharedString("LOAD");
    shared.createconsumer = sharedString("CREATECONSUMER");
    shared.getack = sharedString("GETACK");
    shared.special_asterick = sharedString("*");
    shared.special_equals = sharedString("=");
    // Only this object and the integers below are made shared; the rest keep refcount 1 and are
    // simply never freed.
    shared.redacted = makeObjectShared(sharedString("(redacted)"));

    for (long j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        // The integer j sits in ptr itself; the encoding is set to INT afterwards since
        // createObject takes only a type.
        shared.integers[j] = makeObjectShared(createObject(OBJ_STRING, (void *)j));
        shared.integers[j]->encoding = OBJ_ENCODING_INT;
    }
    for (int j = 0; j < OBJ_SHARED_BULKHDR_LEN; j++) {
        // Headers for the lengths 0 to OBJ_SHARED_BULKHDR_LEN - 1; "%%" emits a literal percent
        // sign.
        shared.mbulkhdr[j] = sharedPrintf("*%d\r\n", j);
        shared.bulkhdr[j] = sharedPrintf("$%d\r\n", j);
        shared.maphdr[j] = sharedPrintf("%%%d\r\n", j);
        shared.sethdr[j] = sharedPrintf("~%d\r\n", j);
    }

    /* Compared by address only: the range code uses them as "-" and "+". */
    shared.minstring = sdsnew("minstring");
    shared.maxstring = sdsnew("maxstring");
}

/* ------------------------------------------------------------------------ */
/* Initialisation                                                           */
/* ------------------------------------------------------------------------ */

void initServerConfig(void) {
    // First, so anything below that reads the cached time sees a current value.
    updateCachedTime(1);
    getRandomHexChars(server.runid, CONFIG_RUN_ID_SIZE);
    server.runid[CONFIG_RUN_ID_SIZE] = '\0';
    getRandomHexChars(server.replid, CONFIG_RUN_ID_SIZE);
    server.replid[CONFIG_RUN_ID_SIZE] = '\0';
    // replid2 is filled with '0' characters and its offset set to -1.
    memset(server.replid2, '0', CONFIG_RUN_ID_SIZE);
    server.replid2[CONFIG_RUN_ID_SIZE] = '\0';
    server.second_replid_offset = -1;
    server.hz = CONFIG_DEFAULT_HZ;
    server.timezone = getTimeZone();
    server.arch_bits = (sizeof(long) == 8) ? 64 : 32;
    server.configfile = nullptr;
    server.executable = nullptr;
    server.child_pid = -1;
    server.child_type = CHILD_TYPE_NONE;
    server.lruclock = getLRUClock();
    server.ipfd.count = 0;
    server.tlsfd.count = 0;
    // -1 marks the Unix listener as not open; openServerListeners and closeServerListeners both
    // test against it.
    server.sofd = -1;

    /* Before the configuration is read: rename-command acts on the table. */
    initCommandDispatch();

    /* Every configuration parameter's default, last, so that the values
     * above can be overridden by the parameter table. */
    initConfigValues();
}

void initServer(void) {
    signal(SIGHUP, SIG_IGN);
    // With SIGPIPE ignored, writing to a closed socket returns EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);

    if (server.syslog_enabled) openlog(server.syslog_ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, server.syslog_facility);

    server.hz = server.config_hz;
    // The pid logRoleChar compares against to tell a forked child from the server.
    server.pid = getpid();
    server.in_fork_child = CHILD_TYPE_NONE;
    server.main_thread_id = pthread_self();
    server.clients = listCreate();
    server.clients_to_close = listCreate();
    server.slaves = listCreate();
    server.ready_keys = listCreate();
    server.unblocked_clients = listCreate();
    server.clients_timeout_table = raxNew();
    networkingInit();
    server.system_memory_size = zmalloc_get_memory_size();
    server.blocked_last_cron = 0;
    server.blocking_op_nesting = 0;

    createSharedObjects();
    // The cache belongs to the calling thread, which here is the main thread that will create and
    // free command arguments.
    embstrCacheEnable(true);
    // Before the event loop is sized from maxclients below, because this may lower maxclients.
    adjustOpenFilesLimit();
    if ((server.tls_port || server.tls_replication || server.tls_cluster) && configureTLS() == C_ERR) {
        serverLog(LL_WARNING, "Failed to configure TLS. Check logs for more info.");
        exit(1);
    }
    const char *clk_msg = monotonicInit();
    serverLog(LL_NOTICE, "monotonic clock: %s", clk_msg);
    commandClockInit();

    // The loop is sized for maxclients descriptors plus CONFIG_FDSET_INCR more.
    server.el = aeCreateEventLoop(server.maxclients + CONFIG_FDSET_INCR);
    if (server.el == nullptr) {
        serverLog(LL_WARNING, "Failed creating the event loop. Error message: '%s'", strerror(errno));
        exit(1);
    }

    connSetEventLoop(server.el);
    openServerListeners();
    // Listeners open before the databases are set up and long before the data is loaded.
    initDatabases();

    server.cronloops = 0;
    server.child_pid = -1;
    server.child_type = CHILD_TYPE_NONE;
    server.lastsave = time(nullptr); /* at start-up the data set counts as saved */
    server.lastbgsave_try = 0;
    server.lastbgsave_status = C_OK;
    server.bgsave_scheduled = 0;
    server.zdb_child_type = ZDB_CHILD_TYPE_NONE;
    server.zdb_save_time_start = -1;
    server.zdb_save_time_last = -1;
    server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
    // Loading handles events after every 2 MiB read.
    server.loading_process_events_interval_bytes = 2 * 1024 * 1024;
    resetServerStats();
    server.stat_starttime = time(nullptr);
    server.stat_peak_memory = 0;
    server.aof_bio_fsync_status = C_OK;
    server.aof_bio_fsync_errno = 0;
    evictionPoolAlloc();
    pubsubInit();
    server.tracking_pending_keys = listCreate();
    replicationInit();
    if (server.cluster_enabled) clusterInit();
    scriptingInit(1);

    // The cron first fires after 1 ms; its return value reschedules every later run.
    if (aeCreateTimeEvent(server.el, 1, serverCron, nullptr, nullptr) == AE_ERR) {
        serverPanic("Can't create event loop timers.");
    }

    registerServerAcceptHandlers();

    /* Before any data is loaded: loading runs the loop re-entrantly. */
    aeSetBeforeSleepProc(server.el, beforeSleep);
    aeSetAfterSleepProc(server.el, afterSleep);
}

void InitServerLast(void) {
    // Background threads start only here, after serverMain has loaded modules and users, and the
    // memory baseline is taken once they exist.
    bioInit();
    initThreadedIO();
    set_jemalloc_bg_thread(server.jemalloc_bg_thread);
    server.initial_memory_usage = zmalloc_used_memory();
}

/* ------------------------------------------------------------------------ */
/* main                                                                     */
/* ------------------------------------------------------------------------ */

static int checkForSentinelMode(int argc, char **argv) {
    // Sentinel mode when the program name contains "zolva-sentinel" or "--sentinel" appears
    // anywhere among the arguments.
    if (strstr(argv[0], "zolva-sentinel") != nullptr) return 1;
    for (int j = 1; j < argc; j++)
        if (!strcmp(argv[j], "--sentinel")) return 1;
    return 0;
}

/* A Sentinel keeps its state in its configuration file. */
static void sentinelCheckConfigFile(void) {
    // A Sentinel needs a config file that exists and is writable, or start-up ends here.
    if (server.configfile == nullptr) {
        serverLog(LL_WARNING, "Sentinel needs config file on disk to save state. Exiting...");
        exit(1);
    } else if (access(server.configfile, W_OK) == -1) {
        serverLog(LL_WARNING, "Sentinel config file %s is not writable: %s. Exiting...", server.configfile,
                  strerror(errno));
        exit(1);
    }
}

int serverMain(int argc, char **argv) {
    struct timeval tv;

    spt_init(argc, argv);
    // The collation taken from the environment is what OBJ_COMPARE_COLL comparisons follow.
    setlocale(LC_COLLATE, "");
    tzset();
    zmalloc_set_oom_handler(zolvaOutOfMemoryHandler);
    serverSetAssertReporter(serverAssertReport);

    gettimeofday(&tv, nullptr);
    // Both generators are seeded from time, pid and microseconds, so two processes started
    // together differ.
    srand(time(nullptr) ^ getpid() ^ tv.tv_usec);
    srandom(time(nullptr) ^ getpid() ^ tv.tv_usec);
    // umask can only be read by setting it, so it is set to 0777 and the returned old value put
    // back.
    mode_t um = umask(0777);
    umask(um);
    server.umask = um;

    uint8_t hashseed[16];
    getRandomBytes(hashseed, sizeof(hashseed));
    // A random seed per process keeps the dict hash order different across runs.
    dictSetHashFunctionSeed(hashseed);

    server.sentinel_mode = checkForSentinelMode(argc, argv);
    initServerConfig();
    if (server.sentinel_mode && sentinelInitConfig) sentinelInitConfig();
    tlsInit(listenWarning);
    if (ACLInit) ACLInit();

    sds exec_path = getAbsolutePath(argv[0]);
    server.executable = zstrdup(exec_path ? exec_path : argv[0]);
    sdsfree(exec_path);
    // A copy of the arguments for restartServer, null-terminated as execve needs.
    server.exec_argv = (char **)zmalloc(sizeof(char *) * (argc + 1));
    server.exec_argv[argc] = nullptr;
    for (int j = 0; j < argc; j++) server.exec_argv[j] = zstrdup(argv[j]);

    /* A Sentinel listens on its own well-known port unless told otherwise. */
    if (server.sentinel_mode) server.port = CONFIG_SENTINEL_PORT;

    /* The check tools share this executable and are chosen by its name. */
    if (strstr(argv[0], "zolva-check-zdb") != nullptr)
        zolva_check_zdb_main(argc, argv, nullptr);
    else if (strstr(argv[0], "zolva-check-aof") != nullptr)
        zolva_check_aof_main(argc, argv);

    if (argc >= 2) {
        int j = 1;
        sds options = sdsempty();
        int config_from_stdin = 0;

        // These options are honoured only as the first argument.
        if (!strcmp(argv[1], "-v") || !strcmp(argv[1], "--version")) version();
        if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) usage();
        if (!strcmp(argv[1], "--test-memory")) {
            if (argc == 3) {
                memtest(atoi(argv[2]), 50);
                exit(0);
            }
            fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
            fprintf(stderr, "Example: ./zolva-server --test-memory 4096\n\n");
            exit(1);
        }

        // A first argument not starting with '-' is the config file; its absolute path also
        // replaces exec_argv[1] so that a restart passes the same file.
        if (argv[1][0] != '-') {
            sds abs = getAbsolutePath(argv[1]);
            server.configfile = zstrdup(abs ? abs : argv[1]);
            sdsfree(abs);
            zfree(server.exec_argv[1]);
            server.exec_argv[1] = zstrdup(server.configfile);
            j = 2;
        }

        for (; j < argc; j++) {
            // "-" reads the configuration from stdin only as the first or the last argument.
            if (!strcmp(argv[j], "-") && (j == 1 || j == argc - 1)) {
                config_from_stdin = 1;
            } else if (argv[j][0] == '-' && argv[j][1] == '-') {
                if (sdslen(options)) options = sdscat(options, "\n");
                options = sdscat(options, argv[j] + 2);
                options = sdscat(options, " ");
            } else {
                options = sdscatrepr(options, argv[j], strlen(argv[j]));
                options = sdscat(options, " ");
            }
        }

        loadServerConfig(server.configfile, config_from_stdin, options);
        sdsfree(options);
    }
    // Also runs when there are no arguments, after any configuration has been read.
    applyRenameCommandLines();

    if (server.sentinel_mode) {
        if (sentinelApplyConfig) sentinelApplyConfig();
        sentinelCheckConfigFile();
    }

    server.supervised = zolvaIsSupervised(server.supervised_mode);
    // A supervised server stays in the foreground even when daemonize is set.
    int background = server.daemonize && !server.supervised;
    if (background) {
        daemonize();
        server.daemonized = 1;
    }

    serverLog(LL_WARNING, "oO0OoO0OoO0Oo Zolva is starting oO0OoO0OoO0Oo");
    serverLog(LL_WARNING, "Zolva version=%s, bits=%d, commit=%s, modified=%d, pid=%d, just started", ZOLVA_VERSION,
              (sizeof(long) == 8) ? 64 : 32, zolvaGitSHA1(), (int)strtol(zolvaGitDirty(), nullptr, 10) > 0,
              (int)getpid());
    if (argc == 1) {
        serverLog(LL_WARNING,
                  "Warning: no config file specified, using the default config. In order to specify a config "
                  "file use %s /path/to/zolva.conf",
                  argv[0]);
    } else {
        serverLog(LL_WARNING, "Configuration loaded");
    }

    // The module system is initialised before initServer.
    if (moduleInitModulesSystem) moduleInitModulesSystem();
    initServer();
    metricsInit();
    setOOMScoreAdj(-1);
    // A daemonized server writes a pid file even without one configured; createPidFile then uses
    // the default path.
    if (background || server.pidfile) createPidFile();
    if (server.set_proc_title) zolvaSetProcTitle(nullptr);
    zolvaAsciiArt();

    if (!server.sentinel_mode) {
        serverLog(LL_WARNING, "Server initialized");
        if (moduleLoadFromQueue) moduleLoadFromQueue();
        if (ACLLoadUsersAtStartup) ACLLoadUsersAtStartup();
        InitServerLast();
        superviseNotifyStatus("Loading the data set");
        // Loading comes after listeners and loop hooks exist, since it runs the loop re-entrantly;
        // the supervisor hears ready only afterwards.
        loadDataFromDisk();
        if (server.cluster_enabled) clusterVerifyDataAfterLoad();
        logServerReady();
        superviseNotifyReady();
        // A replica connects to its master only after its own data is loaded.
        if (server.masterhost) replicationStartupConnect();
    } else {
        if (ACLLoadUsersAtStartup) ACLLoadUsersAtStartup();
        InitServerLast();
        if (sentinelStart) sentinelStart();
    }

    // A nonzero maxmemory below 1 MiB only draws a warning.
    if (server.maxmemory > 0 && server.maxmemory < 1024 * 1024) {
        serverLog(LL_WARNING,
                  "WARNING: You specified a maxmemory value that is less than 1MB (current value is %llu bytes). "
                  "Are you sure this is what you really want?",
                  (unsigned long long)server.maxmemory);
    }

    // aeMain runs the loop until it is stopped; the loop is then deleted and serverMain returns 0.
    aeMain(server.el);
    aeDeleteEventLoop(server.el);
    return 0;
}
