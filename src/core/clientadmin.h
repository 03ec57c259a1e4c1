/* clientadmin: the commands that inspect and steer connections (CLIENT,
 * HELLO, RESET, MONITOR), the client pause and the MONITOR feed.
 *
 * Guarantees:
 * - Invalid arguments reply their error and change nothing.
 * - A pause only ever grows: its type and end time are the larger of the
 *   current and the requested ones until unpauseClients() ends it. Clients
 *   blocked by a pause run their command, in the order they were blocked,
 *   once it ends (on UNPAUSE or when its time is up), never from inside
 *   another client's command.
 * - Monitors and paused clients are remembered by id, so a client freed
 *   while monitoring or paused simply drops out. */
#pragma once

#include "core/server.h"

/* Pause types, in increasing strength. */
#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

void pauseClients(long long end_ms, int type);
void unpauseClients(void);
int areClientsPaused(void);
/* 1 while clients are paused (ending a pause whose time is over). */
int checkClientPauseTimeoutAndReturnIfPaused(void);
/* Called by processCommand: 1 when c was blocked by the pause (its command
 * runs when the pause ends), 0 when it may go on. Weak, like the other
 * entry points the core calls (a null address in a server built without
 * this module): callers test the address first. */
__attribute__((weak)) int blockClientForPauseIfNeeded(client *c, int may_replicate);
/* CLIENT_PAUSE_OFF while no pause is on (its end not looked at): with it
 * the command path skips the call above. */
__attribute__((weak)) extern int clientsPauseType;

/* Every description line (catClientInfoString) of the class, or of all
 * clients with -1, each followed by "\n". */
sds getAllClientsInfoString(int type);
/* -1 (error replied) when the name holds bytes outside '!'..'~'; an empty
 * name removes the name. */
int clientSetNameOrReply(client *c, robj *name);
/* Replaces argument i by "(redacted)" so that it never reaches a listing. */
__attribute__((weak)) void redactClientCommandArgument(client *c, int argc);

/* One line per command to every monitor; a null monitors list means the
 * server's own. */
__attribute__((weak)) void replicationFeedMonitors(client *c, list *monitors, int dictid, robj **argv, int argc);
/* How many monitors the server's own list holds (freed ones included until
 * the next feed drops them): with 0, feeding it does nothing. */
__attribute__((weak)) extern size_t monitorsListed;

void clientCommand(client *c);
void helloCommand(client *c);
void resetCommand(client *c);
void monitorCommand(client *c);
