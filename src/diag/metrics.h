/* metrics: the server's figures over HTTP for monitoring systems that scrape
 * the Prometheus text exposition format.
 *
 * With "metrics-port" set (0, the default, means off) the server listens on
 * "metrics-bind" (default 127.0.0.1) and answers GET /metrics with the
 * numeric fields of INFO everything: gauges, counters (names ending in
 * _total), per-command calls, times and latency percentiles and per-error
 * counts as labelled series, and keys per database.
 *
 * The listener faces outside input, so it is bounded: one request per
 * connection, at most METRICS_MAX_REQUEST bytes of request head, at most
 * METRICS_TIMEOUT_MS from accept to the last byte of the answer, at most
 * METRICS_MAX_CONNS connections at a time (others are closed at once). Only
 * GET /metrics is served; anything else gets 400, 404, 405 or 431 and the
 * connection is closed. Every socket is non-blocking and served from the
 * event loop, so a slow or hostile peer never holds up the server. Nothing a
 * peer sends is logged. Main thread only. */
#pragma once

#include <cstddef>
#include <string_view>

#include "base/sds.h"

#define METRICS_MAX_REQUEST 8192
#define METRICS_TIMEOUT_MS 5000
#define METRICS_MAX_CONNS 16

/* Configuration fields ("metrics-port", "metrics-bind"). */
extern int metrics_port;
extern char *metrics_bind;

/* Opens the listener when metrics-port is set; at start-up a failure ends
 * the process (as for the client port). */
void metricsInit(void);
/* Run-time hooks of "metrics-port" and "metrics-bind": listen with the new
 * value; on failure the old listener is back and 0 is returned with *err. */
union configValue;
int metricsUpdatePort(configValue val, configValue prev, const char **err);
int metricsUpdateBind(configValue val, configValue prev, const char **err);
/* In a forked child: drops the listener and connections without touching the
 * event loop the child shares with its parent. */
void metricsCloseAfterFork(void);

/* What a complete request head (the bytes before the blank line, from the
 * network) asks for: only "GET /metrics[?...] HTTP/1.x" is served. */
enum metricsRequestVerdict { METRICS_SERVE, METRICS_BAD_REQUEST, METRICS_NOT_FOUND, METRICS_BAD_METHOD };
metricsRequestVerdict metricsCheckRequest(std::string_view head);

/* The exposition text for an INFO text (sections of "name:value" lines). */
sds metricsFromInfo(const char *info, size_t len);
