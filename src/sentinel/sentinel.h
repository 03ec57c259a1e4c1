/* sentinel: monitoring of masters, agreement on their failure, leader
 * election and automatic failover, run when the process starts in Sentinel
 * mode ("--sentinel" or the program name zolva-sentinel).
 *
 * The Sentinel serves no data. Its command table replaces the normal one;
 * its state lives in memory and in the "sentinel ..." lines of the
 * configuration file, which is rewritten and synced after every change that
 * must survive a restart. Outbound links to masters, replicas and other
 * Sentinels are asynchronous client connections driven by the server's event
 * loop. Everything runs on the main thread; scripts run in child processes
 * reaped by the timer.
 *
 * Guarantees:
 *   - Input from the network (INFO replies, hello messages, replies to our
 *     commands) is validated before it changes any state; a malformed field
 *     is ignored.
 *   - A Sentinel votes at most once per epoch, and fails a master over only
 *     when it won a majority of the known Sentinels and the quorum.
 *   - Scripts are run with fork and execve of the configured path, never
 *     through a shell, and a script path set by a client is refused while
 *     deny-scripts-reconfig is on (the default). */
#pragma once

#include "core/server.h"

struct rewriteConfigState;

/* Start-up, in this order: sentinelInitConfig right after the server's
 * defaults (installs the Sentinel command table), then, once the
 * configuration file is read, sentinelApplyConfig (the queued "sentinel"
 * lines; a bad line ends the process with the configuration error report),
 * and last sentinelStart, once the event loop exists. Weak, like the timer:
 * a build without this module has no Sentinel mode. */
__attribute__((weak)) void sentinelInitConfig(void);
__attribute__((weak)) void sentinelApplyConfig(void);
__attribute__((weak)) void sentinelStart(void);

/* Called by serverCron on every run. */
__attribute__((weak)) void sentinelTimer(void);

/* The Sentinel state lines of the configuration rewrite. */
void rewriteConfigSentinelOption(rewriteConfigState *state);

/* The commands of the Sentinel table. */
void sentinelCommand(client *c);
void sentinelInfoCommand(client *c);
void sentinelRoleCommand(client *c);
void sentinelPublishCommand(client *c);
