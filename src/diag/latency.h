/* latency: per-event history of latency spikes (the latency monitor), the
 * LATENCY command, its graph and its doctor report.
 *
 * Guarantees: each event keeps a fixed ring of LATENCY_TS_LEN samples and
 * at most one sample per second (the larger one wins); nothing is recorded
 * while "latency-monitor-threshold" is 0. Main thread only; the history is
 * neither persisted nor cleared by FLUSHALL or CONFIG RESETSTAT. */
#pragma once

#include <cstdint>

#include "base/sds.h"
#include "core/server.h"

#define LATENCY_TS_LEN 160

struct latencySample {
    int32_t time;     /* Unix seconds; 0 marks an empty slot */
    uint32_t latency; /* milliseconds */
};

struct latencyTimeSeries {
    int idx;      /* next slot to write */
    uint32_t max; /* all-time highest latency */
    latencySample samples[LATENCY_TS_LEN];
};

struct latencyStats {
    uint32_t all_time_high;
    uint32_t avg;
    uint32_t min;
    uint32_t max;
    uint32_t mad; /* mean absolute deviation */
    uint32_t samples;
    time_t period; /* seconds since the oldest sample, at least 1 */
};

/* Weak so that code outside the diagnostics (memory/, persist/) can record
 * events in builds that leave this module out; callers test the address. */
__attribute__((weak)) void latencyAddSample(const char *event, long long latency);

/* The guard every caller uses: records only at or above the threshold. */
inline void latencyAddSampleIfNeeded(const char *event, long long ms) {
    if (server.latency_monitor_threshold && ms >= server.latency_monitor_threshold && latencyAddSample)
        latencyAddSample(event, ms);
}

int latencyResetEvent(const char *event);
void analyzeLatencyForEvent(const char *event, latencyStats *ls);
sds createLatencyReport(void);
sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts);
int THPGetAnonHugePagesSize(void);
void latencyCommand(client *c);

/* Per-command latency histograms ("command-latency-tracking"). Each command
 * that ran owns one fixed log-linear histogram of its execution time in
 * microseconds: values below 16 are exact, larger ones fall in buckets 1/16
 * of a power of two wide, reported at the bucket's middle, so a percentile
 * is off by at most 1/32 of the value. A histogram is allocated at its
 * command's first call and never grows; recording is a few arithmetic
 * operations and one increment. */
extern int command_latency_tracking;
extern sds command_latency_percentiles; /* "50 99 99.9": each above 0, at most 100 */

void commandLatencyRecord(const zolvaCommand *cmd, long long usec);
void commandLatencyReset(void);
/* The value reported for percentile p (0 < p <= 100) of cmd, or -1 when
 * the command has not run since the last reset. */
long long commandLatencyPercentile(const zolvaCommand *cmd, double p);
int isValidCommandLatencyPercentiles(const char *s, const char **err);
sds genCommandLatencyInfo(sds info);
