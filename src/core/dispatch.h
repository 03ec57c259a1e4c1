/* dispatch: admission and execution of commands, and propagation.
 *
 * processCommand() takes a client with a complete argument vector, applies
 * the admission checks in their fixed order (each refusal is an error reply
 * and a rejected call of the command) and runs the command through call().
 * call() times the handler, keeps the per-command statistics and decides what
 * goes to the append-only file and the replicas: the command itself when it
 * changed data (or was forced to), then the extra operations it queued with
 * alsoPropagate(), wrapped in MULTI/EXEC when there are several.
 *
 * Guarantees:
 *   - A refused command never runs; its error reply goes through the error
 *     functions, so it is counted, and inside MULTI it makes EXEC fail.
 *   - call() nests (scripts, EXEC, modules): the propagation flags and the
 *     extra-operations array are saved and restored around each handler, and
 *     the cached time stays frozen from the outermost call on.
 *   - A command's received arguments survive a rewrite of its argument vector
 *     (orig_argv), for MONITOR, the slow log and client listings. */
#pragma once

#include "core/server.h"

/* The command tables and the dispatch state; run once at start, before the
 * configuration is read, so that rename-command finds the table. */
void initCommandDispatch(void);

/* 0 normally, C_ERR when the client must not be touched any more (QUIT, or it
 * was freed while the command was admitted). */
int processCommand(client *c);
void call(client *c, int flags);

/* Chooses the counter call() times commands with (see commandClockRebase):
 * the hardware monotonic clock when installed, else the time-stamp counter
 * where it can be trusted (tscClockInit), else none. After monotonicInit. */
void commandClockInit(void);
/* Start of an event-loop iteration: with a counter (commandClockInit), the
 * commands until the next one take their time from a wall-clock reading made
 * here plus the counter's time elapsed since (never going back in between).
 * A wall clock set back is followed only where may_step_back (a new outermost
 * iteration, not one nested in a long operation). */
void commandClockRebase(bool may_step_back);
/* A batch of commands run back to back, for as long as the object lives:
 * each outermost command starts at the clock reading that ended the one
 * before. Batches nest (a client's buffer inside the iteration's batch of
 * clients, or other clients served inside a long command). */
class CommandClockChain {
  public:
    CommandClockChain();
    ~CommandClockChain();
    CommandClockChain(const CommandClockChain &) = delete;
    CommandClockChain &operator=(const CommandClockChain &) = delete;

  private:
    bool outer_;
};
/* Work that may take long ran since the last command (evictions, the freeing
 * of a large request): the next command reads the clock afresh. */
void commandClockChainBreak(void);
/* The wall clock read now, also taken as the base; never below a time the
 * commands of this iteration were given. */
long long commandClockRefresh(void);

void propagate(zolvaCommand *cmd, int dbid, robj **argv, int argc, int targets);
void alsoPropagate(zolvaCommand *cmd, int dbid, robj **argv, int argc, int targets);
/* Whether anything (the append-only file, once replication lands its
 * backlog too) would receive a propagated command now. A command that
 * rewrites its arguments only for what it propagates may skip the rewrite
 * when nothing would. */
bool propagationWanted(void);
void forceCommandPropagation(client *c, int targets);
void preventCommandPropagation(client *c);
void preventCommandAOF(client *c);
void preventCommandReplication(client *c);

void zolvaOpArrayInit(zolvaOpArray *oa);
int zolvaOpArrayAppend(zolvaOpArray *oa, zolvaCommand *cmd, int dbid, robj **argv, int argc, int target);
void zolvaOpArrayFree(zolvaOpArray *oa);

/* Refusals before execution. */
void rejectCommand(client *c, robj *reply);
void rejectCommandFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Argument rewriting, for commands that propagate another form than the one
 * they received. Each keeps the received vector in orig_argv on first use and
 * looks the command up again when argv[0] changes (it must exist). The
 * objects given to rewriteClientCommandVector and rewriteClientCommandArgument
 * get a new reference; replaceClientCommandVector takes over the array and
 * the references in it. */
void rewriteClientCommandVector(client *c, int argc, ...);
void replaceClientCommandVector(client *c, int argc, robj **argv);
void rewriteClientCommandArgument(client *c, int i, robj *newval);

/* Connection-level commands. */
void pingCommand(client *c);
void echoCommand(client *c);
void timeCommand(client *c);
/* "post" and "host:": an HTTP request sent to our port. */
void securityWarningCommand(client *c);
