#include <gtest/gtest.h>

#include <cstring>

#include "core/server.h"

namespace {

class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            done = true;
        }
    }
};

TEST_F(Server, DynamicHzDoublesUntilFewClientsPerTick) {
    struct {
        int config_hz;
        unsigned long clients;
        int hz;
    } cases[] = {
        {10, 0, 10},       {10, 2000, 10},   /* 2000 / 10 = 200 is not above 200 */
        {10, 2010, 20},    {10, 4000, 20},   /* 4000 / 20 = 200 */
        {10, 4020, 40},    {10, 200000, 500}, /* capped */
        {500, 1000000, 500}, {1, 201, 2},
    };
    for (auto &c : cases) EXPECT_EQ(serverDynamicHz(c.config_hz, c.clients), c.hz) << c.clients;
}

TEST_F(Server, RunWithPeriod) {
    /* With hz 10, a 100 ms duty runs every time, a 1000 ms one every 10th. */
    server.hz = 10;
    int every100 = 0, every1000 = 0;
    for (server.cronloops = 0; server.cronloops < 30; server.cronloops++) {
        run_with_period(100) every100++;
        run_with_period(1000) every1000++;
    }
    EXPECT_EQ(every100, 30);
    EXPECT_EQ(every1000, 3);
    server.cronloops = 0;
}

TEST_F(Server, ProcTitleTemplates) {
    server.port = 6379;
    struct {
        const char *tmpl;
        int valid;
    } cases[] = {
        {"{title} {listen-addr} {server-mode}", 1},
        {"{listen-addr}", 1},
        {"{config-file} {port} {tls-port} {unixsocket}", 1},
        {"fixed text", 1},
        {"{title} {nope}", 0},   /* unknown variable */
        {"{title}", 0},          /* expands to nothing with an empty title */
        {"   {server-mode}  ", 0}, /* spaces only */
        {"{title", 0},           /* unterminated */
    };
    for (auto &c : cases) EXPECT_EQ(validateProcTitleTemplate(c.tmpl), c.valid) << c.tmpl;
}

TEST_F(Server, InstantaneousMetricAveragesSixteenSamples) {
    resetServerStats();
    /* A sample taken in the same millisecond as the last counts as 0. */
    for (int i = 0; i < 16; i++) trackInstantaneousMetric(STATS_METRIC_COMMAND, 0);
    EXPECT_EQ(getInstantaneousMetric(STATS_METRIC_COMMAND), 0);
    /* 160000 more over the last 100 s: 1600/s in one of the 16 slots. The
     * window is long so that a slow machine hardly moves the rate. */
    server.inst_metric[STATS_METRIC_COMMAND].last_sample_time -= 100000;
    trackInstantaneousMetric(STATS_METRIC_COMMAND, 160000);
    long long avg = getInstantaneousMetric(STATS_METRIC_COMMAND);
    EXPECT_GE(avg, 95);
    EXPECT_LE(avg, 100);
}

TEST_F(Server, IgnoreWarnings) {
    char list[] = "ARM64-COW-BUG other";
    char *old = server.ignore_warnings;
    server.ignore_warnings = list;
    EXPECT_TRUE(checkIgnoreWarning("arm64-cow-bug"));
    EXPECT_TRUE(checkIgnoreWarning("OTHER"));
    EXPECT_FALSE(checkIgnoreWarning("third"));
    server.ignore_warnings = old;
}

}  // namespace
