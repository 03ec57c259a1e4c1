/*
 * Tests the converter that turns INFO text into exposition text with "# TYPE" comment lines and
 * labelled samples. convert runs metricsFromInfo and copies the result into a std::string. Each
 * case gives an INFO fragment, the sample lines expected in order, and optionally one TYPE line
 * that must appear somewhere in the output. The loop drops every comment line from the output and
 * compares what remains with the expected samples.
 */
#include "diag/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies exactly sdslen bytes and then frees the sds, so the returned string owns its own data.
std::string convert(const std::string &info) {
    sds out = metricsFromInfo(info.data(), info.size());
    std::string s(out, sdslen(out));
    sdsfree(out);
    return s;
}

/* Each INFO line becomes these samples (or none), with these TYPE lines. */
TEST(Metrics, InfoLinesToSamples) {
    // The cases show several rules. Values such as 1.00K, 12.50%, nan or 0x1f produce no sample.
    // Some counters get a _total suffix. A commandstats line splits into one family per field,
    // with the commands grouped under each family. Quotes and backslashes in label values are
    // escaped. Replication slave lines produce nothing. When a field repeats in a later section,
    // only the first value is kept.
    struct {
        const char *info;
        const char *samples; /* the non-comment lines, in order */
        const char *type;    /* one expected TYPE line, or "" */
    } cases[] = {
        {"# Memory\r\nused_memory:1024\r\nused_memory_human:1.00K\r\n", "zolva_used_memory 1024\n",
         "# TYPE zolva_used_memory gauge"},
        {"# Stats\r\ntotal_commands_processed:7\r\nkeyspace_hits:2\r\n",
         "zolva_commands_processed_total 7\nzolva_keyspace_hits_total 2\n",
         "# TYPE zolva_keyspace_hits_total counter"},
        {"# Server\r\nzolva_git_dirty:0\r\nzolva_build_id:1234\r\nrun_id:99\r\n", "zolva_git_dirty 0\n", ""},
        {"# Memory\r\nmem_fragmentation_ratio:1.25\r\nused_memory_peak_perc:12.50%\r\nx:nan\r\ny:0x1f\r\n",
         "zolva_mem_fragmentation_ratio 1.25\n", ""},
        {"# Commandstats\r\ncmdstat_get:calls=3,usec=30,usec_per_call=10.00,rejected_calls=1,failed_calls=0\r\n"
         "cmdstat_set:calls=2,usec=8,usec_per_call=4.00,rejected_calls=0,failed_calls=1\r\n",
         "zolva_command_calls_total{cmd=\"get\"} 3\nzolva_command_calls_total{cmd=\"set\"} 2\n"
         "zolva_command_duration_microseconds_total{cmd=\"get\"} 30\n"
         "zolva_command_duration_microseconds_total{cmd=\"set\"} 8\n"
         "zolva_command_rejected_calls_total{cmd=\"get\"} 1\nzolva_command_rejected_calls_total{cmd=\"set\"} 0\n"
         "zolva_command_failed_calls_total{cmd=\"get\"} 0\nzolva_command_failed_calls_total{cmd=\"set\"} 1\n",
         "# TYPE zolva_command_calls_total counter"},
        {"# Commandlatency\r\ncmdlat_a\"b\\c:p50=3,p99.9=40\r\n",
         "zolva_command_latency_microseconds{cmd=\"a\\\"b\\\\c\",quantile=\"0.5\"} 3\n"
         "zolva_command_latency_microseconds{cmd=\"a\\\"b\\\\c\",quantile=\"0.999\"} 40\n",
         "# TYPE zolva_command_latency_microseconds gauge"},
        {"# Errorstats\r\nerrorstat_WRONGTYPE:count=4\r\n", "zolva_errors_total{code=\"WRONGTYPE\"} 4\n", ""},
        {"# Keyspace\r\ndb0:keys=5,expires=1,avg_ttl=900\r\n",
         "zolva_db_keys{db=\"0\"} 5\nzolva_db_expires{db=\"0\"} 1\nzolva_db_avg_ttl_milliseconds{db=\"0\"} 900\n", ""},
        {"# Replication\r\nrole:master\r\nslave0:ip=1.2.3.4,port=6380,state=online,offset=5,lag=0\r\n", "", ""},
        /* The same field in two sections is one family. */
        {"# A\r\nfoo:1\r\n\r\n# B\r\nfoo:2\r\n", "zolva_foo 1\n", ""},
    };
    // Cuts the output into lines, each keeping its newline, and keeps only lines that do not start
    // with '#', so HELP and TYPE lines are left out of the comparison.
    for (auto &tc : cases) {
        std::string out = convert(tc.info), samples;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl - pos + 1);
            if (line[0] != '#') samples += line;
            pos = nl + 1;
        }
        EXPECT_EQ(samples, tc.samples) << tc.info;
        // An empty type skips this check. The added newline makes the expected TYPE text match up
        // to the end of a line.
        if (tc.type[0]) {
            EXPECT_NE(out.find(std::string(tc.type) + "\n"), std::string::npos) << out;
        }
    }
}

} // namespace
