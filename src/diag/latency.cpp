/*
 * Keeps two in-memory stores of latency data and reports on them. A dict, created on first use,
 * maps event names to fixed rings of per-second millisecond samples. latencyAddSample fills these
 * rings; analyzeLatencyForEvent, the doctor report, the sparkline graph and the LATENCY
 * subcommands read them, and LATENCY RESET deletes entries. A second store is an array indexed by
 * command id that holds log-linear microsecond histograms. commandLatencyRecord fills them,
 * commandLatencyPercentile reads them, and the INFO section prints the percentiles listed in a
 * space-separated configuration string.
 */
#include "diag/latency.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/info.h"
#include "core/networking.h"
#include "diag/sparkline.h"

namespace {

// Hashes only the bytes before the terminating NUL, so keys must be NUL-terminated C strings.
uint64_t dictStringHash(const void *key) {
    return dictGenHashFunction(key, strlen(static_cast<const char *>(key)));
}

// Returns nonzero on an exact, case-sensitive match, so dict lookups by event name are
// case-sensitive even though RESET and the doctor match names case-insensitively.
int dictStringKeyCompare(void *, const void *key1, const void *key2) {
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}

// Serves as both key and value destructor: keys come from zstrdup and values from zcalloc in
// latencyAddSample, so deleting or emptying an entry releases both.
void dictVanillaFree(void *, void *val) { zfree(val); }

// The dict owns its keys (copied event names) and its values (latencyTimeSeries), and frees both
// on delete.
dictType latencyTimeSeriesDictType = {
    dictStringHash,       /* hash function */
    nullptr,              /* key dup */
    nullptr,              /* val dup */
    dictStringKeyCompare, /* key compare */
    dictVanillaFree,      /* key destructor */
    dictVanillaFree,      /* val destructor */
    nullptr,              /* allow to expand */
    nullptr,
    nullptr,
};

// Stays null until the first sample or the first read that goes through latencyEvents(); functions
// that only read test it directly so they do not create it.
dict *latency_events = nullptr;

dict *latencyEvents(void) {
    if (!latency_events) latency_events = dictCreate(&latencyTimeSeriesDictType, nullptr);
    return latency_events;
}

/* Seconds on the 32-bit sample clock. */
int32_t latencyNow(void) { return static_cast<int32_t>(time(nullptr)); }

}  // namespace

void latencyAddSample(const char *event, long long latency) {
    dict *events = latencyEvents();
    auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(events, event));
    /* Latencies are kept as 32-bit milliseconds: anything longer than 49
     * days is recorded as the largest value rather than wrapped. */
    uint32_t ms = latency < 0 ? 0 : latency > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(latency);
    // Compared with the previous slot's time below, so two samples in the same wall-clock second
    // merge into one slot.
    int32_t now = latencyNow();

    // The first sample of an event creates a zeroed series: idx 0, max 0 and every slot time 0,
    // which marks the slot empty. The name is duplicated because the dict frees its keys.
    if (ts == nullptr) {
        ts = static_cast<latencyTimeSeries *>(zcalloc(sizeof(latencyTimeSeries)));
        dictAdd(events, zstrdup(event), ts);
    }
    // The all-time maximum is kept apart from the ring, so it survives overwrites of old slots.
    if (ms > ts->max) ts->max = ms;

    // The last written slot. For a fresh series with idx 0 this is (0+159)%160 = 159, whose time
    // is 0, so the first sample never merges.
    int prev = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
    // Same second: keep only the larger latency, so spikes 30 ms and then 50 ms in one second
    // leave a single 50 ms sample.
    if (ts->samples[prev].time == now) {
        if (ms > ts->samples[prev].latency) ts->samples[prev].latency = ms;
        return;
    }
    ts->samples[ts->idx].time = now;
    ts->samples[ts->idx].latency = ms;
    // Once all 160 slots are used, the write position wraps and each new second overwrites the
    // oldest sample.
    ts->idx = (ts->idx + 1) % LATENCY_TS_LEN;
}

// Deletes every entry whose name equals event ignoring case and returns how many were deleted. The
// dict compares case-sensitively, so "fork" and "FORK" can both exist and both be removed. Returns
// 0 when no event was ever recorded.
int latencyResetEvent(const char *event) {
    if (!latency_events) return 0;
    int resets = 0;
    dictIter di(latency_events, true);
    while (dictEntry *de = di.next()) {
        const char *name = static_cast<const char *>(dictGetKey(de));
        if (!strcasecmp(name, event)) {
            // name is the dict's own key and is freed by this delete, so it must not be used after
            // this line.
            dictDelete(latency_events, name);
            resets++;
        }
    }
    return resets;
}

// Fills ls from the ring of event. Unknown events leave ls all zero. min starts at UINT32_MAX so
// the first sample replaces it, and oldest is the smallest nonzero slot time.
void analyzeLatencyForEvent(const char *event, latencyStats *ls) {
    memset(ls, 0, sizeof(*ls));
    auto *ts = latency_events ? static_cast<latencyTimeSeries *>(dictFetchValue(latency_events, event)) : nullptr;
    if (ts == nullptr) return;

    ls->all_time_high = ts->max;
    ls->min = UINT32_MAX;
    unsigned long long sum = 0;
    int32_t oldest = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        if (ts->samples[j].time == 0) continue;
        ls->samples++;
        uint32_t l = ts->samples[j].latency;
        if (l > ls->max) ls->max = l;
        if (l < ls->min) ls->min = l;
        sum += l;
        if (oldest == 0 || ts->samples[j].time < oldest) oldest = ts->samples[j].time;
    }
    // With no filled slot, min is put back to 0 so every field of the result reads as zero.
    if (ls->samples == 0) {
        ls->min = 0;
        return;
    }
    // Integer averages truncate. For samples 10, 20 and 30 ms, avg = 20 and the absolute
    // deviations 10+0+10 = 20 give mad = 20/3 = 6.
    ls->avg = static_cast<uint32_t>(sum / ls->samples);
    ls->period = latencyNow() - oldest;
    // Kept at least 1, which also covers a clock set back behind the oldest sample.
    if (ls->period <= 0) ls->period = 1;

    unsigned long long dev = 0;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        if (ts->samples[j].time == 0) continue;
        long long delta = static_cast<long long>(ls->avg) - ts->samples[j].latency;
        dev += static_cast<unsigned long long>(delta < 0 ? -delta : delta);
    }
    ls->mad = static_cast<uint32_t>(dev / ls->samples);
}

// Reads the process's AnonHugePages total from /proc/self/smaps_rollup and returns it in bytes,
// capped at INT32_MAX. Returns 0 when the file cannot be opened, the line is absent or the value
// is not positive. For example "AnonHugePages:  4096 kB" gives 4096*1024 = 4194304.
int THPGetAnonHugePagesSize(void) {
    FILE *fp = fopen("/proc/self/smaps_rollup", "r");
    if (!fp) return 0;
    char line[256];
    long long kb = 0;
    while (fgets(line, sizeof(line), fp)) {
        // 14 is the length of "AnonHugePages:"; strtoll skips the spaces after it and stops at "
        // kB".
        if (!strncmp(line, "AnonHugePages:", 14)) {
            kb = strtoll(line + 14, nullptr, 10);
            break;
        }
    }
    fclose(fp);
    if (kb <= 0) return 0;
    long long bytes = kb * 1024;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
}

// Builds the LATENCY DOCTOR text. One line is written per event that has samples, and each
// matching event name sets advice flags. Each flag prints its paragraph at most once, however many
// events raise it. advices only counts raisings, to choose which closing text to write.
sds createLatencyReport(void) {
    sds report = sdsempty();
    dict *events = latencyEvents();
    bool advise_better_vm = false, advise_slowlog_enabled = false, advise_slowlog_tuning = false,
         advise_slowlog_inspect = false, advise_disk_contention = false, advise_scheduler = false,
         advise_data_writeback = false, advise_no_appendfsync = false, advise_local_disk = false,
         advise_ssd = false, advise_write_load_info = false, advise_hz = false, advise_large_objects = false,
         advise_mass_eviction = false, advise_relax_fsync_policy = false, advise_disable_thp = false;
    int advices = 0;

    // With no recorded events and the monitor off (threshold 0), only this notice is returned. If
    // events remain from an earlier, nonzero threshold, they are still reported.
    if (dictSize(events) == 0 && server.latency_monitor_threshold == 0) {
        return sdscat(report,
                      "Dave, I cannot help you here. Latency monitoring is disabled in this Zolva instance. "
                      "Turn it on with \"CONFIG SET latency-monitor-threshold <milliseconds>.\" and ask me "
                      "again once the server has run for a while.\n");
    }

    int eventnum = 0;
    dictIter di(events, true);
    while (dictEntry *de = di.next()) {
        const char *event = static_cast<const char *>(dictGetKey(de));
        latencyStats ls;
        analyzeLatencyForEvent(event, &ls);
        if (ls.samples == 0) continue;
        if (eventnum == 0)
            report = sdscat(report,
                            "Dave, I have observed latency spikes in this Zolva instance. "
                            "You don't mind talking about it, do you Dave?\n\n");
        eventnum++;
        // The "period" shown is seconds per spike: for example 10 samples spread over 50 seconds
        // print 5.00.
        report = sdscatprintf(report,
                              "%d. %s: %d latency spikes (average %lums, mean deviation %lums, period %.2f sec). "
                              "Worst all time event %lums.",
                              eventnum, event, static_cast<int>(ls.samples), static_cast<unsigned long>(ls.avg),
                              static_cast<unsigned long>(ls.mad),
                              static_cast<double>(ls.period) / ls.samples,
                              static_cast<unsigned long>(ls.all_time_high));
        report = sdscatlen(report, "\n", 1);

        if (!strcasecmp(event, "command")) {
            // The slow log threshold is in microseconds and the monitor threshold in milliseconds.
            // A negative value means the slow log is off. Otherwise, with 10000 us (10 ms) against
            // a 5 ms monitor threshold, tuning advice is added because spikes between 5 and 10 ms
            // would be missing from the slow log.
            if (server.slowlog_log_slower_than < 0) {
                advise_slowlog_enabled = true;
                advices++;
            } else if (server.slowlog_log_slower_than / 1000 > server.latency_monitor_threshold) {
                advise_slowlog_tuning = true;
                advices++;
            }
            advise_slowlog_inspect = true;
            advise_large_objects = true;
            advices += 2;
        }
        if (!strcasecmp(event, "fast-command")) {
            advise_scheduler = true;
            advices++;
        }
        if (!strcasecmp(event, "aof-write-pending-fsync") || !strcasecmp(event, "aof-write-active-child") ||
            !strcasecmp(event, "aof-write-alone") || !strcasecmp(event, "aof-write")) {
            advise_disk_contention = true;
            advise_local_disk = true;
            // Suggested only when no-appendfsync-on-rewrite is not already on.
            if (!server.aof_no_fsync_on_rewrite) advise_no_appendfsync = true;
            advise_ssd = true;
            advise_data_writeback = true;
            advices += 5;
        }
        if (!strcasecmp(event, "aof-fsync-always")) {
            advise_relax_fsync_policy = true;
            advices++;
        }
        if (!strcasecmp(event, "aof-fstat") || !strcasecmp(event, "zdb-unlink-temp-file")) {
            advise_disk_contention = true;
            advise_local_disk = true;
            advices += 2;
        }
        if (!strcasecmp(event, "aof-rewrite-diff-write") || !strcasecmp(event, "aof-rename")) {
            advise_write_load_info = true;
            advices++;
        }
        if (!strcasecmp(event, "expire-cycle")) {
            if (server.hz < 100) {
                advise_hz = true;
                advices++;
            }
            advise_large_objects = true;
            advices++;
        }
        if (!strcasecmp(event, "eviction-del")) {
            advise_large_objects = true;
            advices++;
        }
        if (!strcasecmp(event, "eviction-cycle")) {
            advise_mass_eviction = true;
            advices++;
        }
        // Fork advice needs a mean fork latency above 100 ms, not a single spike.
        if (!strcasecmp(event, "fork") && ls.avg > 100) {
            advise_better_vm = true;
            advices++;
        }
    }

    // Checked whatever events exist, so an instance with the monitor on but no events can still
    // print advice without any event lines.
    if (THPGetAnonHugePagesSize() > 0) {
        advise_disable_thp = true;
        advices++;
    }

    // Three outcomes: nothing recorded and no advice, events but no advice, or the advice list
    // (possibly with no event lines above it).
    if (eventnum == 0 && advices == 0) {
        report = sdscat(report,
                        "Dave, no latency spike was observed during the lifetime of this Zolva instance, "
                        "not in the slightest bit. Nothing to worry about, as far as I can tell.\n");
    } else if (eventnum > 0 && advices == 0) {
        report = sdscat(report,
                        "\nWhile there are latency events logged, I'm not able to suggest any easy fix. "
                        "Please use the slow log and the latency graphs to find out more.\n");
    } else {
        report = sdscat(report, "\nI have a few advices for you:\n\n");
        if (advise_slowlog_enabled)
            report = sdscatprintf(report,
                                  "- Some commands are slow, but the slow log is off, so they are not recorded. "
                                  "Turn it on with 'CONFIG SET slowlog-log-slower-than %llu'.\n",
                                  static_cast<unsigned long long>(server.latency_monitor_threshold) * 1000);
        if (advise_slowlog_tuning)
            report = sdscatprintf(report,
                                  "- The slow log threshold is above the latency monitor threshold, so the slow "
                                  "commands seen here are missing from it: use 'CONFIG SET "
                                  "slowlog-log-slower-than %llu'.\n",
                                  static_cast<unsigned long long>(server.latency_monitor_threshold) * 1000);
        if (advise_slowlog_inspect)
            report = sdscat(report,
                            "- Read the slow log (SLOWLOG GET) to find which commands take long, and on which "
                            "keys.\n");
        if (advise_scheduler)
            report = sdscat(report,
                            "- Even commands that do constant work were slow: the process is not getting the "
                            "CPU. Lower the load of the machine, give the server a machine of its own, and "
                            "check with 'zolva-server --test-memory' that the memory is sound.\n");
        if (advise_disk_contention)
            report = sdscat(report,
                            "- The system writes to disk slowly: other processes may be competing for the "
                            "disk. Check the I/O load of the system with tools like iostat.\n");
        if (advise_local_disk)
            report = sdscat(report,
                            "- Make sure the append-only file lives on a local disk, not on a network file "
                            "system.\n");
        if (advise_no_appendfsync)
            report = sdscat(report,
                            "- Consider 'CONFIG SET no-appendfsync-on-rewrite yes': fsyncs then stop while a "
                            "rewrite runs, at the price of losing up to 30 seconds of writes on a crash.\n");
        if (advise_ssd)
            report = sdscat(report,
                            "- Solid state disks lower the latency of the append-only file writes a lot.\n");
        if (advise_data_writeback)
            report = sdscat(report,
                            "- On ext3/4 file systems, mounting with data=writeback can avoid writes "
                            "waiting on unrelated journal flushes.\n");
        // The fsync policy is checked again here, so the flag alone does not print this paragraph
        // unless the policy is still "always" when the report is built.
        if (advise_relax_fsync_policy && server.aof_fsync == AOF_FSYNC_ALWAYS)
            report = sdscat(report,
                            "- Your fsync policy is 'always': every write waits for the disk. The 'everysec' "
                            "policy keeps at most one second of writes at risk and is much faster.\n");
        if (advise_write_load_info)
            report = sdscat(report,
                            "- Finishing an append-only rewrite had to write a large buffer of changes made "
                            "meanwhile: rewrite when the write load is lower.\n");
        if (advise_hz)
            report = sdscat(report,
                            "- Raising 'hz' to 100 ('CONFIG SET hz 100') spreads expiry work over more, "
                            "shorter cycles.\n");
        if (advise_large_objects)
            report = sdscat(report,
                            "- Deleting, expiring or evicting large objects (lists, sets, hashes, sorted sets "
                            "with many elements) blocks the server: split them, or enable lazy freeing.\n");
        if (advise_mass_eviction)
            report = sdscat(report,
                            "- Memory use jumped above 'maxmemory' suddenly and many keys had to be evicted "
                            "at once: look for large writes or a 'maxmemory' lowered at run time.\n");
        if (advise_better_vm)
            report = sdscat(report,
                            "- Forking is slow on this system: some virtual machines copy page tables very "
                            "slowly. Consider a better virtual machine or bare metal.\n");
        if (advise_disable_thp)
            report = sdscat(report,
                            "- Transparent huge pages are in use: copy-on-write after a fork then copies 2 MB "
                            "pages, which causes big latency spikes. Disable them with 'echo never > "
                            "/sys/kernel/mm/transparent_hugepage/enabled'.\n");
    }
    return report;
}

// Renders the samples of ts as a sparkline titled with event. Starting at idx visits the ring from
// its oldest slot to its newest, skipping empty slots, so the graph runs left to right from old to
// new. high and low cover only the samples shown, while the all-time high comes from ts->max.
sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts) {
    sparklineSequence *seq = createSparklineSequence();
    uint32_t min = 0, max = 0;
    int32_t now = latencyNow();
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        int i = (ts->idx + j) % LATENCY_TS_LEN;
        if (ts->samples[i].time == 0) continue;
        uint32_t l = ts->samples[i].latency;
        // The first sample added, while the sequence is still empty, seeds both min and max so
        // that the zero initial values are not used.
        if (seq->length == 0) min = max = l;
        if (l > max) max = l;
        if (l < min) min = l;
        long long elapsed = static_cast<long long>(now) - ts->samples[i].time;
        // A sample time ahead of the clock (clock set back) is shown as age 0.
        if (elapsed < 0) elapsed = 0;
        char buf[64];
        // Each label is the sample's age in the largest whole unit: 45 s gives "45s", 90 s gives
        // "1m", 7200 s gives "2h" and 200000 s gives "2d".
        if (elapsed < 60)
            snprintf(buf, sizeof(buf), "%llds", elapsed);
        else if (elapsed < 3600)
            snprintf(buf, sizeof(buf), "%lldm", elapsed / 60);
        else if (elapsed < 3600 * 24)
            snprintf(buf, sizeof(buf), "%lldh", elapsed / 3600);
        else
            snprintf(buf, sizeof(buf), "%lldd", elapsed / (3600 * 24));
        sparklineSequenceAddSample(seq, l, buf);
    }
    sds graph = sdscatprintf(sdsempty(), "%s - high %lu ms, low %lu ms (all time high %lu ms)\n", event,
                             static_cast<unsigned long>(max), static_cast<unsigned long>(min),
                             static_cast<unsigned long>(ts->max));
    // Draws an 80-character rule under the title line, before the graph.
    for (int j = 0; j < 80; j++) graph = sdscatlen(graph, "-", 1);
    graph = sdscatlen(graph, "\n", 1);
    graph = sparklineRender(graph, seq, 80, 4, SPARKLINE_FILL);
    freeSparklineSequence(seq);
    return graph;
}

// Dispatches on the subcommand, matched ignoring case, and on its exact argument count. Any other
// combination gets the subcommand syntax error. Event names given to HISTORY and GRAPH are looked
// up case-sensitively.
void latencyCommand(client *c) {
    dict *events = latencyEvents();
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);

    // HISTORY answers an unknown event with an empty array rather than an error.
    if (!strcasecmp(sub, "history") && c->argc == 3) {
        auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(events, c->argv[2]->ptr));
        if (!ts) {
            addReplyArrayLen(c, 0);
            return;
        }
        long n = 0;
        // The array length must be sent before the elements, so filled slots are counted first and
        // then emitted oldest first, from idx.
        for (int j = 0; j < LATENCY_TS_LEN; j++)
            if (ts->samples[j].time) n++;
        addReplyArrayLen(c, n);
        for (int j = 0; j < LATENCY_TS_LEN; j++) {
            int i = (ts->idx + j) % LATENCY_TS_LEN;
            if (ts->samples[i].time == 0) continue;
            addReplyArrayLen(c, 2);
            addReplyLongLong(c, ts->samples[i].time);
            addReplyLongLong(c, ts->samples[i].latency);
        }
    } else if (!strcasecmp(sub, "graph") && c->argc == 3) {
        const char *event = static_cast<const char *>(c->argv[2]->ptr);
        auto *ts = static_cast<latencyTimeSeries *>(dictFetchValue(events, event));
        if (!ts) {
            addReplyErrorFormat(c, "No samples available for event '%s'", event);
            return;
        }
        sds graph = latencyCommandGenSparkeline(event, ts);
        addReplyVerbatim(c, graph, sdslen(graph), "txt");
        sdsfree(graph);
    } else if (!strcasecmp(sub, "latest") && c->argc == 2) {
        addReplyArrayLen(c, static_cast<long>(dictSize(events)));
        dictIter di(events, false);
        while (dictEntry *de = di.next()) {
            const char *event = static_cast<const char *>(dictGetKey(de));
            auto *ts = static_cast<latencyTimeSeries *>(dictGetVal(de));
            // The slot before idx is the one written last, so this reports the newest sample of
            // each event.
            int last = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
            addReplyArrayLen(c, 4);
            addReplyBulkCString(c, event);
            addReplyLongLong(c, ts->samples[last].time);
            addReplyLongLong(c, ts->samples[last].latency);
            addReplyLongLong(c, ts->max);
        }
    } else if (!strcasecmp(sub, "doctor") && c->argc == 2) {
        sds report = createLatencyReport();
        addReplyVerbatim(c, report, sdslen(report), "txt");
        sdsfree(report);
    } else if (!strcasecmp(sub, "reset") && c->argc >= 2) {
        // With no names, the reply is the number of events that existed before the dict was
        // emptied.
        if (c->argc == 2) {
            long long n = static_cast<long long>(dictSize(events));
            dictEmpty(events, nullptr);
            addReplyLongLong(c, n);
        } else {
            int resets = 0;
            // Each name removes all case-insensitive matches. A name given twice finds nothing the
            // second time, so it adds 0.
            for (int j = 2; j < c->argc; j++) resets += latencyResetEvent(static_cast<const char *>(c->argv[j]->ptr));
            addReplyLongLong(c, resets);
        }
    } else if (!strcasecmp(sub, "help") && c->argc == 2) {
        // addReplyHelp takes a nullptr-terminated list of lines.
        const char *help[] = {
            "DOCTOR",
            "    A written analysis of the recorded latency events, with advice.",
            "GRAPH <event>",
            "    A text graph of the recent samples of <event>.",
            "HISTORY <event>",
            "    The [time, latency] pairs of <event>, oldest first.",
            "LATEST",
            "    For each event: name, time and latency of its latest sample, all-time maximum.",
            "RESET [<event> ...]",
            "    Forget the named events, or every event when none is named.",
            nullptr};
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

/* ------------------------------------------------------------------------ */
/* Per-command latency percentiles                                          */
/* ------------------------------------------------------------------------ */

int command_latency_tracking = 1;
// Held as text and parsed again on every INFO call. Null or invalid text gives command lines with
// no percentile fields.
sds command_latency_percentiles = nullptr;

namespace {

// Each power of two from 16 upward is split into 2^4 = 16 equal sub-buckets.
constexpr int CMDLAT_SUB_BITS = 4;
constexpr int CMDLAT_SUB = 1 << CMDLAT_SUB_BITS;
constexpr int CMDLAT_MAX_EXP = 40; /* about 12 days; longer runs share the last bucket */
// 16 exact buckets for 0..15 plus 37 powers (exponents 4 to 40) of 16 sub-buckets each: 16 + 37*16
// = 608 buckets.
constexpr int CMDLAT_BUCKETS = CMDLAT_SUB + (CMDLAT_MAX_EXP - CMDLAT_SUB_BITS + 1) * CMDLAT_SUB;
/* Command ids are table positions; ids past this (none today) go untracked. */
constexpr int CMDLAT_MAX_COMMANDS = 1024;
// Also the size of every array that parsePercentiles fills.
constexpr int CMDLAT_MAX_PERCENTILES = 16;

// total always equals the sum of counts, since both are changed only together in
// commandLatencyRecord and commandLatencyReset.
struct cmdLatencyHistogram {
    uint64_t total;
    uint64_t counts[CMDLAT_BUCKETS];
};

// Indexed by command id; an entry stays null until that command is first recorded.
cmdLatencyHistogram *cmdlat_hist[CMDLAT_MAX_COMMANDS];

// Values below 16 map to themselves. Otherwise e is the index of the highest set bit and sub is
// the 4 bits after it. For example v = 100 (binary 1100100) gives e = 6 and sub = (100>>2)&15 = 9,
// so bucket 16+2*16+9 = 57. Values of 2^41 and above share the last bucket.
inline int cmdlatBucket(uint64_t v) {
    if (v < static_cast<uint64_t>(CMDLAT_SUB)) return static_cast<int>(v);
    int e = 63 - __builtin_clzll(v);
    if (e > CMDLAT_MAX_EXP) return CMDLAT_BUCKETS - 1;
    int sub = static_cast<int>((v >> (e - CMDLAT_SUB_BITS)) & (CMDLAT_SUB - 1));
    return CMDLAT_SUB + (e - CMDLAT_SUB_BITS) * CMDLAT_SUB + sub;
}

// Inverse of cmdlatBucket, returning the bucket's middle. For bucket 57: e = 41/16+4 = 6, sub = 9,
// width = 4, so (16+9)*4+2 = 102 for the range 100..103. Values 16..31 have width 1 and come back
// exact.
inline long long cmdlatBucketValue(int idx) {
    if (idx < CMDLAT_SUB) return idx;
    int e = (idx - CMDLAT_SUB) / CMDLAT_SUB + CMDLAT_SUB_BITS;
    int sub = (idx - CMDLAT_SUB) % CMDLAT_SUB;
    long long width = 1LL << (e - CMDLAT_SUB_BITS);
    return (CMDLAT_SUB + sub) * width + width / 2;
}

/* Parses "50 99 99.9"; 0 with *err set on anything else. */
int parsePercentiles(const char *s, double *out, int *count, const char **err) {
    int n = 0;
    const char *p = s;
    // Only spaces separate numbers; a tab or any other character is rejected. An empty or
    // all-space string succeeds with count 0.
    while (*p) {
        while (*p == ' ') p++;
        if (!*p) break;
        char *end;
        errno = 0;
        double v = strtod(p, &end);
        // Rejects text with no number, out-of-range conversions, numbers glued to other characters
        // and values outside (0, 100]. A NaN fails the !(v > 0) test.
        if (end == p || errno || (*end && *end != ' ') || !(v > 0 && v <= 100)) {
            *err = "percentiles must be numbers above 0 and at most 100, separated by spaces";
            return 0;
        }
        if (n == CMDLAT_MAX_PERCENTILES) {
            *err = "at most 16 percentiles";
            return 0;
        }
        out[n++] = v;
        p = end;
    }
    *count = n;
    return 1;
}

}  // namespace

// Commands whose id falls outside the array are silently not recorded. A negative duration counts
// as 0 us.
void commandLatencyRecord(const zolvaCommand *cmd, long long usec) {
    if (cmd->id < 0 || cmd->id >= CMDLAT_MAX_COMMANDS) return;
    cmdLatencyHistogram *h = cmdlat_hist[cmd->id];
    if (h == nullptr) {
        h = static_cast<cmdLatencyHistogram *>(zcalloc(sizeof(cmdLatencyHistogram)));
        cmdlat_hist[cmd->id] = h;
    }
    h->counts[cmdlatBucket(usec < 0 ? 0 : static_cast<uint64_t>(usec))]++;
    h->total++;
}

// Zeroes the histograms but keeps them allocated, so recording after a reset does not allocate
// again. Percentiles read -1 until the command runs again.
void commandLatencyReset(void) {
    for (auto &h : cmdlat_hist) {
        if (h) memset(h, 0, sizeof(*h));
    }
}

long long commandLatencyPercentile(const zolvaCommand *cmd, double p) {
    if (cmd->id < 0 || cmd->id >= CMDLAT_MAX_COMMANDS) return -1;
    const cmdLatencyHistogram *h = cmdlat_hist[cmd->id];
    if (h == nullptr || h->total == 0) return -1;
    /* The smallest value with at least p% of the calls at or below it. */
    double want = p / 100.0 * static_cast<double>(h->total);
    uint64_t rank = static_cast<uint64_t>(want);
    if (static_cast<double>(rank) < want) rank++;
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (int j = 0; j < CMDLAT_BUCKETS; j++) {
        seen += h->counts[j];
        if (seen >= rank) return cmdlatBucketValue(j);
    }
    // Reached only if rank exceeds total, which a p above 100 would cause.
    return cmdlatBucketValue(CMDLAT_BUCKETS - 1);
}

// A null string is checked as an empty one, which is valid. The parsed values are discarded; only
// the verdict and *err are returned.
int isValidCommandLatencyPercentiles(const char *s, const char **err) {
    double v[CMDLAT_MAX_PERCENTILES];
    int n;
    return parsePercentiles(s ? s : "", v, &n, err);
}

// Appends the "Commandlatency" INFO section. The header is written even when there is no command
// table. Each command with at least one call since the last reset gets one line, such as
// "cmdlat_get:p50=12,p99=102".
sds genCommandLatencyInfo(sds info) {
    info = sdscat(info, "# Commandlatency\r\n");
    double pct[CMDLAT_MAX_PERCENTILES];
    int npct = 0;
    const char *err;
    if (!command_latency_percentiles ||
        !parsePercentiles(command_latency_percentiles, pct, &npct, &err))
        npct = 0;
    if (!server.commands) return info;
    dictIter it(server.commands, false);
    while (dictEntry *de = it.next()) {
        auto *cmd = static_cast<zolvaCommand *>(dictGetVal(de));
        // Percentile 100 is -1 exactly when the command has no histogram or none of its calls
        // remain since the last reset, so this skips commands with nothing to show.
        if (commandLatencyPercentile(cmd, 100) < 0) continue;
        // The command name goes through getSafeInfoString before it is used in the field name.
        sds name = getSafeInfoString(cmd->name, strlen(cmd->name));
        info = sdscatprintf(info, "cmdlat_%s:", name);
        sdsfree(name);
        for (int j = 0; j < npct; j++) {
            char num[64];
            // %.6g keeps labels short: 50 prints as "50" and 99.9 as "99.9".
            snprintf(num, sizeof(num), "%.6g", pct[j]);
            info = sdscatprintf(info, "%sp%s=%lld", j ? "," : "", num, commandLatencyPercentile(cmd, pct[j]));
        }
        info = sdscat(info, "\r\n");
    }
    return info;
}
