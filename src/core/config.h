/* config: the table of tunable parameters and the reading of the configuration.
 *
 * Every tunable is either a row of the table `configs` (typed: yes/no, string,
 * sds string, enumeration, numeric of a given width, optionally with memory
 * units) or one of a few special directives with structured values (save,
 * bind, client-output-buffer-limit, ...). Each row points at its field of the
 * `server` record; the fields live in the configuration block of server.h.
 *
 * Guarantees:
 *   - initConfigValues() stores every default, standard and special, and may be
 *     called again: it frees what the previous values owned.
 *   - Setting a parameter (from a file line or at run time) parses and checks
 *     the whole value before storing anything, so a rejected line or value
 *     leaves its parameter exactly as it was; a failing run-time hook restores
 *     the previous value.
 *   - loadServerConfig() reads the file, then standard input, then the option
 *     lines, so that later lines override earlier ones; the first bad line
 *     stops the process with the fatal configuration report and exit status 1.
 *   - Lines whose directive belongs to a subsystem that applies it later
 *     ("user", "rename-command", "sentinel", "loadmodule") are kept, with their
 *     position, in the deferred lists below; configReportLoadError() lets that
 *     subsystem report a bad one exactly like any other configuration error.
 *   - CONFIG SET changes one parameter or nothing: a refused value, or a
 *     failing apply step, leaves the old value in place and in effect.
 *   - CONFIG REWRITE edits the file in place (comments, unknown lines and the
 *     order of lines survive) and never leaves a partly written file: the new
 *     text goes to a temporary file that is synced and renamed over the old. */
#pragma once

#include <climits>
#include <cstddef>
#include <ctime>

#include "base/sds.h"

struct list;
struct client;

/* --- Enumerations shared with the subsystems that read them ---------------- */

/* maxmemory-policy: low bits say how keys are scored. */
#define MAXMEMORY_FLAG_LRU (1 << 0)
#define MAXMEMORY_FLAG_LFU (1 << 1)
#define MAXMEMORY_FLAG_ALLKEYS (1 << 2)
#define MAXMEMORY_FLAG_NO_SHARED_INTEGERS (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU)
#define MAXMEMORY_VOLATILE_LRU ((0 << 8) | MAXMEMORY_FLAG_LRU)
#define MAXMEMORY_VOLATILE_LFU ((1 << 8) | MAXMEMORY_FLAG_LFU)
#define MAXMEMORY_VOLATILE_TTL (2 << 8)
#define MAXMEMORY_VOLATILE_RANDOM (3 << 8)
#define MAXMEMORY_ALLKEYS_LRU ((4 << 8) | MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_LFU ((5 << 8) | MAXMEMORY_FLAG_LFU | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_ALLKEYS_RANDOM ((6 << 8) | MAXMEMORY_FLAG_ALLKEYS)
#define MAXMEMORY_NO_EVICTION (7 << 8)

/* appendfsync */
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2

/* repl-diskless-load */
#define REPL_DISKLESS_LOAD_DISABLED 0
#define REPL_DISKLESS_LOAD_WHEN_DB_EMPTY 1
#define REPL_DISKLESS_LOAD_SWAPDB 2

/* tls-auth-clients */
#define TLS_CLIENT_AUTH_NO 0
#define TLS_CLIENT_AUTH_YES 1
#define TLS_CLIENT_AUTH_OPTIONAL 2

/* oom-score-adj, and the slots of oom-score-adj-values. */
#define OOM_SCORE_ADJ_NO 0
#define OOM_SCORE_RELATIVE 1
#define OOM_SCORE_ADJ_ABSOLUTE 2
#define CONFIG_OOM_MASTER 0
#define CONFIG_OOM_REPLICA 1
#define CONFIG_OOM_BGCHILD 2
#define CONFIG_OOM_COUNT 3

/* sanitize-dump-payload */
#define SANITIZE_DUMP_NO 0
#define SANITIZE_DUMP_YES 1
#define SANITIZE_DUMP_CLIENTS 2

/* acl-pubsub-default: the channel flag a new user starts with (the user flag
 * "allchannels" of the access-control layer, or nothing). */
#define ACL_PUBSUB_DEFAULT_ALLCHANNELS 32
#define ACL_PUBSUB_DEFAULT_RESETCHANNELS 0

#define CONFIG_DEFAULT_CLUSTER_CONFIG_FILE "nodes.conf"
#define CONFIG_DEFAULT_MASTER_PORT 6379

struct configEnum {
    const char *name;
    int val;
};

/* Name tables, each ended by a row with a null name. */
extern const configEnum maxmemory_policy_enum[];
extern const configEnum syslog_facility_enum[];
extern const configEnum loglevel_enum[];
extern const configEnum supervised_mode_enum[];
extern const configEnum aof_fsync_enum[];
extern const configEnum repl_diskless_load_enum[];
extern const configEnum tls_auth_clients_enum[];
extern const configEnum oom_score_adj_enum[];
extern const configEnum acl_pubsub_default_enum[];
extern const configEnum sanitize_dump_payload_enum[];

/* Case-insensitive; INT_MIN when the name is not in the table. */
int configEnumGetValue(const configEnum *ce, const char *name);
/* First name carrying val, or null. */
const char *configEnumGetName(const configEnum *ce, int val);
const char *configEnumGetNameOrUnknown(const configEnum *ce, int val);
const char *evictPolicyToString(void);
/* 1 for "yes", 0 for "no" (any case), else -1. */
int yesnotoi(const char *s);

/* --- The parameter table --------------------------------------------------- */

/* Row flags. */
#define IMMUTABLE_CONFIG (1 << 0)     // set at start-up only; CONFIG SET does not see it
#define SENSITIVE_CONFIG (1 << 1)     // CONFIG SET's value is redacted from logs and feeds
#define MEMORY_CONFIG (1 << 2)        // numeric: accepts memory units, shown in them
#define EMPTY_STRING_IS_NULL (1 << 3) // string: an empty value stores none

enum configType {
    CONFIG_TYPE_BOOL,
    CONFIG_TYPE_STRING,  // char *, owned (zstrdup)
    CONFIG_TYPE_SDS,     // sds, owned, binary-safe
    CONFIG_TYPE_ENUM,
    CONFIG_TYPE_NUMERIC,
};

/* A candidate or stored value as the checks and hooks see it: `ll` for the
 * yes/no, enumeration and numeric types (unsigned fields bit-cast into it),
 * `str` for the string types (null for none; an sds for CONFIG_TYPE_SDS). */
union configValue {
    long long ll;
    const char *str;
};

/* Checks a candidate before it is stored: 1, or 0 with *err set. */
typedef int (*configIsValidFn)(configValue val, const char **err);
/* Applies a stored change at run time: 1, or 0 with *err set (may stay null),
 * after which the previous value is put back. */
typedef int (*configUpdateFn)(configValue val, configValue prev, const char **err);

struct standardConfig {
    const char *name;   // lower case; null ends the table
    const char *alias;  // older spelling accepted everywhere, or null
    unsigned int flags;
    configType type;
    void *field;        // the server field
    /* Numeric rows: how to read and write a field of the row's width, and
     * whether its bounds and value compare unsigned. */
    long long (*load)(const void *field);
    void (*store)(void *field, long long value);
    bool is_unsigned;
    const configEnum *enum_names;  // enumeration rows
    long long default_ll;          // yes/no, enumeration and numeric rows
    const char *default_str;       // string rows; null for none
    long long lower, upper;        // numeric rows, inclusive
    configIsValidFn is_valid;
    configUpdateFn update;
};

extern const standardConfig configs[];

/* The row named name or aliased name (case-insensitive), or null. */
const standardConfig *lookupConfig(const char *name);
/* Stores the row's default, freeing the value it replaces. */
void configInitValue(const standardConfig *config);
/* Parses, checks and stores value (an sds, so that sds rows stay binary
 * safe); with use_hook also runs the row's update hook (run time). 1 on
 * success, else 0 with *err set (CONFIG SET words it without a text when *err
 * stays null) and the old value in place. */
int configSetValue(const standardConfig *config, sds value, int use_hook, const char **err);

/* --- Start-up -------------------------------------------------------------- */

/* Every parameter's default, the special ones included. */
void initConfigValues(void);
/* Reads filename (exit 1 when it cannot be opened), then standard input when
 * asked, then options (already in configuration-line form), and parses it all.
 * Any error ends the process with the fatal configuration report. */
void loadServerConfig(const char *filename, int config_from_stdin, const char *options);
void loadServerConfigFromString(const char *config);

/* Position and text of a configuration error. */
struct configLoadError {
    int linenum;   // 1-based, within the text (or included file) holding the line
    sds line;      // the offending line, trimmed; null when none
    sds msg;       // the error text
};
/* The parser behind loadServerConfigFromString, reporting instead of exiting:
 * C_OK, or C_ERR with *error filled (release it with configLoadErrorReset).
 * Lines before the bad one stay applied; the bad one changes nothing. A "dir"
 * that cannot be entered still ends the process: nothing after it could find
 * its files. */
int configLoadFromString(const char *config, configLoadError *error);
void configLoadErrorReset(configLoadError *error);
/* The text printed to standard error for a configuration error. */
sds configFormatLoadError(int linenum, const char *line, const char *msg);
/* Prints that text and ends the process with status 1. */
[[noreturn]] void configReportLoadError(int linenum, const char *line, const char *msg);

/* --- Save points ----------------------------------------------------------- */

void appendServerSaveParams(time_t seconds, int changes);
void resetServerSaveParams(void);

/* --- Lines applied later by their own subsystem ----------------------------- */

struct configDeferredLine {
    int linenum;
    sds line;    // as written, trimmed
    int argc;
    sds *argv;   // argv[0] is the directive, lower case
};

/* Lists of configDeferredLine (their free method releases them), created by
 * initConfigValues, in file order:
 *   configUserLines           "user <name> <rules...>", for the access-control layer
 *   configRenameCommandLines  "rename-command <name> <new name>", for the command table
 *   configSentinelLines       "sentinel ..." read in sentinel mode */
extern list *configUserLines;
extern list *configRenameCommandLines;
extern list *configSentinelLines;
void configDeferredLineFree(void *line);

/* An entry of server.loadmodule_queue: a "loadmodule" line, loaded after
 * start-up. */
struct moduleLoadQueueEntry {
    sds path;
    int argc;
    sds *argv;  // the module's arguments
};
void queueLoadModule(sds path, sds *argv, int argc);
void moduleLoadQueueEntryFree(void *entry);

/* --- Run time: CONFIG GET / SET / RESETSTAT / REWRITE ------------------------ */

void configCommand(client *c);
void configGetCommand(client *c);
void configSetCommand(client *c);

/* The value of a standard parameter as CONFIG GET shows it (a new sds). */
sds configGetValue(const standardConfig *config);
/* Calls emit for every parameter, standard (by name, and again by alias) or
 * special, whose name matches the glob pattern, in CONFIG GET order. */
typedef void (*configGetEmitFn)(void *ctx, const char *name, const char *value, size_t valuelen);
int configGetMatching(const char *pattern, size_t patternlen, configGetEmitFn emit, void *ctx);
/* CONFIG SET of one parameter, by name or alias (any case): null on success,
 * else the text of the error reply (a new sds, without the "-ERR " code). */
sds configSetParameter(const char *name, sds value);

/* Applies "oom-score-adj" and the values of class process_class
 * (CONFIG_OOM_*, or -1 for this process's role) to the process. */
int setOOMScoreAdj(int process_class);

/* CONFIG REWRITE. The state holds the old file's lines and which options
 * were produced; the rewrite of every option goes through
 * rewriteConfigRewriteLine or rewriteConfigMarkAsProcessed. */
struct rewriteConfigState;
#define CONFIG_REWRITE_SIGNATURE "# Generated by CONFIG REWRITE"

/* Rewrites path from the current values (force_all: write every option even
 * when at its default). 0, or -1 with errno set and a log line. */
int rewriteConfig(const char *path, int force_all);
/* Null with errno set when path exists but cannot be read. */
rewriteConfigState *rewriteConfigReadOldFile(const char *path);
rewriteConfigState *rewriteConfigCreateState(const char *content, size_t len);
void rewriteConfigReleaseState(rewriteConfigState *state);
/* Produces every option into state and blanks the orphaned old lines. */
void rewriteConfigAllOptions(rewriteConfigState *state);
/* Marks option as processed and places line (consumed): when forced (the
 * value is not the default, or everything is forced) over the first old line
 * of option left, else at the end below the signature line; when not forced
 * it is dropped, and the option's old lines are blanked as orphans. */
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force);
void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option);
void rewriteConfigRemoveOrphaned(rewriteConfigState *state);
/* The new file text: every line followed by a newline, runs of empty lines
 * folded into one. */
sds rewriteConfigGetContentFromState(rewriteConfigState *state);
/* Writes content over configfile through a synced temporary file. 0, or -1
 * with errno set (a log line says which step failed). */
int rewriteConfigOverwriteFile(const char *configfile, sds content);
/* bytes in the largest unit that divides it exactly: "1gb", "512mb", "3kb",
 * else plain digits. */
sds rewriteConfigFormatMemory(long long bytes);

/* Supplied by the subsystems that own these options, when they are part of
 * the server (the rewrite keeps their old lines otherwise): the access-control
 * layer writes one forced "user <name> <rules>" line per user, the Sentinel
 * its state lines. Weak: null without them. */
__attribute__((weak)) void rewriteConfigUserOption(rewriteConfigState *state);
__attribute__((weak)) void rewriteConfigSentinelOption(rewriteConfigState *state);

/* Builds the TLS contexts from the "tls-*" parameters: C_OK, or C_ERR with
 * the reason logged and the old contexts kept. */
int configureTLS(void);
