/* debugger: step-by-step debugging of Lua scripts (SCRIPT DEBUG YES|SYNC).
 *
 * After SCRIPT DEBUG YES or SYNC a client's next EVAL becomes a session: the
 * script stops at its first line and the client drives it with short
 * commands sent in the request protocol; the debugger answers with arrays of
 * status lines written straight to the socket, outside the reply path.
 *
 *   - Forked (YES): a child process runs the script on its copy of the data
 *     and owns the conversation; the parent forgets the client at once and
 *     keeps serving. Nothing the child does reaches the parent's data set,
 *     snapshot, append-only file or replicas: the child turns propagation
 *     and saving off before the script starts.
 *   - Synchronous (SYNC): the script runs in the server, which is blocked
 *     for the whole session; its changes are kept.
 *
 * Either way the connection ends with the session. One session per process
 * at a time (the process is blocked while it runs). Input from the client is
 * bounded: malformed requests and a buffer over 1 MiB end the script with a
 * Lua error, never the process. */
#pragma once

#include <sys/types.h>

#include "base/sds.h"
#include "core/server.h"

struct lua_State;
struct lua_Debug;

/* Called once when scripting is first set up. */
void ldbInit(void);

/* SCRIPT DEBUG YES/SYNC arm the client's next EVAL; NO disarms it. */
void ldbEnable(client *c);
void ldbDisable(client *c);

/* EVAL of an armed client: 1 to run the script here (in the child, or in
 * the server for a synchronous session), 0 not to (the parent of a forked
 * session, or a failed fork, whose error has been replied). */
int ldbStartSession(client *c);
/* After the script: the final output and, for a forked session, the EVAL
 * reply; the child then exits. */
void ldbEndSession(client *c);

/* A session is running in this process. */
int ldbIsActive(void);
/* The command bridge logs commands and replies (the client asked to step). */
int ldbIsStepping(void);

/* The hook installed instead of the time-limit hook while a session runs:
 * line events and every 100000 instructions. */
void luaLdbLineHook(lua_State *lua, lua_Debug *ar);

/* zolva.breakpoint() and zolva.debug(). */
int luaZolvaBreakpointCommand(lua_State *lua);
int luaZolvaDebugCommand(lua_State *lua);

/* The bridge's log lines: "<zolva> arg ..." before a command, "<reply> ..."
 * after it (reply: the command's whole reply in protocol form). */
void ldbLogZolvaCommand(robj **argv, int argc);
void ldbLogZolvaReply(const char *reply, size_t len);

/* Queue a line (taking ownership); queue trimmed to maxlen; send the queue. */
void ldbLog(sds entry);
void ldbLogWithMaxLen(sds entry);
void ldbSendLogs(void);

/* Readable forms: of the protocol reply at p (appended to out; *next gets
 * the position after it), and of the Lua value at a stack index. */
/* One request array of the debugging console, from buf[0..len): the
 * arguments (*argcp of them, each 1..1024 bytes, at most 1024) or null,
 * either incomplete (*err null) or malformed (*err says so). The bytes come
 * from the network. */
sds *ldbParseRequest(const char *buf, size_t len, int *argcp, const char **err);
sds ldbZolvaProtocolToHuman(sds out, const char *p, const char *end, const char **next);
sds ldbCatStackValue(sds out, lua_State *lua, int idx);

/* Forked sessions, tracked in the parent. ldbRemoveChild: 1 if pid was one
 * of them (and is forgotten now). Weak: the reaper tests the address. */
__attribute__((weak)) int ldbRemoveChild(pid_t pid);
int ldbPendingChildren(void);
void ldbKillForkedSessions(void);
