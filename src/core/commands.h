/* commands: the command table, its two name indexes and key extraction.
 *
 * Every command is one row of a static table (the record `zolvaCommand` and
 * the CMD_* bits are in server.h). populateCommandTable() parses each row's
 * flag words once and indexes the rows by name in two dicts that share them:
 * server.commands, which rename-command may change, and server.orig_commands,
 * which keeps the built-in names for good.
 *
 * Guarantees:
 *   - Rows keep their table position as ACL id, registered or not.
 *   - A row whose handler is not linked into this server is parsed (so a bad
 *     flag word still stops start-up) but not registered: to clients it is
 *     an unknown command, and COMMAND does not list it.
 *   - Lookups are case-insensitive and cost one hash-table access; the
 *     cached lookup returns what lookupCommand would return now.
 *   - getKeysFromCommand never reads an argument at or beyond argc; it returns
 *     the number of keys with the positions in result->keys. */
#pragma once

#include "base/dict.h"
#include "core/server.h"

/* The rows, in table order. */
extern zolvaCommand zolvaCommandTable[];
extern const int zolvaCommandTableSize;

/* Name -> row, keys are sds compared without case; the dict owns its keys. */
extern dictType commandTableDictType;

/* The command categories (the "@name" flag words, ACL's categories), in
 * flag-bit order: the order COMMAND and ACL CAT list them in. */
struct commandCategory {
    const char *name;
    uint64_t flag;
};
inline constexpr commandCategory commandCategories[] = {
    {"keyspace", CMD_CATEGORY_KEYSPACE},   {"read", CMD_CATEGORY_READ},
    {"write", CMD_CATEGORY_WRITE},         {"set", CMD_CATEGORY_SET},
    {"sortedset", CMD_CATEGORY_SORTEDSET}, {"list", CMD_CATEGORY_LIST},
    {"hash", CMD_CATEGORY_HASH},           {"string", CMD_CATEGORY_STRING},
    {"bitmap", CMD_CATEGORY_BITMAP},       {"hyperloglog", CMD_CATEGORY_HYPERLOGLOG},
    {"geo", CMD_CATEGORY_GEO},             {"stream", CMD_CATEGORY_STREAM},
    {"pubsub", CMD_CATEGORY_PUBSUB},       {"admin", CMD_CATEGORY_ADMIN},
    {"fast", CMD_CATEGORY_FAST},           {"slow", CMD_CATEGORY_SLOW},
    {"blocking", CMD_CATEGORY_BLOCKING},   {"dangerous", CMD_CATEGORY_DANGEROUS},
    {"connection", CMD_CATEGORY_CONNECTION}, {"transaction", CMD_CATEGORY_TRANSACTION},
    {"scripting", CMD_CATEGORY_SCRIPTING},
};
inline constexpr int commandCategoryCount = sizeof(commandCategories) / sizeof(commandCategories[0]);

/* Parses strflags into c->flags (categories implied by flag words and the
 * slow category included). C_ERR on an unknown word, leaving c->flags as it
 * was. */
int populateCommandTableParseFlags(zolvaCommand *c, const char *strflags);
/* Builds both tables and the cached rows. Stops the process on a bad row. */
void populateCommandTable(void);
/* Zeroes every row's statistics (CONFIG RESETSTAT). */
void resetCommandTableStats(void);

zolvaCommand *lookupCommand(sds name);

/* Bumped by every change of server.commands (building it, rename-command):
 * code that adds or removes names elsewhere must call commandTableChanged()
 * too. 0 before the table exists, so that an empty cache never matches. */
extern uint64_t commandTableGeneration;
inline void commandTableChanged(void) { commandTableGeneration++; }

/* lookupCommand for the name a client sent, remembering the last hit in
 * *cache: a client sends the same few names over and over, and comparing
 * the exact bytes is cheaper than hashing them without case. */
zolvaCommand *lookupCommandAndRemember(commandLookupCache *cache, sds name);
inline zolvaCommand *lookupCommandCached(commandLookupCache *cache, sds name) {
    size_t len = sdslen(name);
    if (cache->generation == commandTableGeneration && cache->len == len) {
        /* A few bytes: a plain loop beats the library call. */
        size_t i = 0;
        while (i < len && cache->name[i] == name[i]) i++;
        if (i == len) return cache->cmd;
    }
    return lookupCommandAndRemember(cache, name);
}
zolvaCommand *lookupCommandByCString(const char *s);
/* The current table first, then the built-in names: for code that must find
 * a command even when the configuration renamed or removed it. */
zolvaCommand *lookupCommandOrOriginal(sds name);

/* rename-command: removes `from` from the current table and, unless `to` is
 * empty, adds the row again as `to`. C_ERR with *err set when `from` is not
 * a command or `to` already is one (nothing changes then). */
int renameCommandInTable(const char *from, const char *to, const char **err);
/* Applies the rename-command lines of the configuration in file order; a bad
 * line ends the process with the configuration error report. */
void applyRenameCommandLines(void);

/* Key extraction. */
int *getKeysPrepareResult(getKeysResult *result, int numkeys);
void getKeysFreeResult(getKeysResult *result);
int getKeysUsingCommandTable(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int getKeysFromCommand(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
/* True when the keys must be found by a procedure rather than first/last/step. */
int cmdHasMovableKeys(zolvaCommand *cmd);

int zunionInterDiffStoreGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int zunionInterDiffGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int evalGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int sortGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int migrateGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int georadiusGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int lcsGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int memoryGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);
int xreadGetKeys(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);

/* COMMAND and its per-command description. */
void addReplyCommand(client *c, zolvaCommand *cmd);
void commandCommand(client *c);
