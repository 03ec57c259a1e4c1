/* module: loading shared-library modules and the API they call.
 *
 * A module is loaded by "loadmodule" lines after start-up or by MODULE LOAD;
 * its ZolvaModule_OnLoad receives a context whose first field is the API
 * lookup (include/zolvamodule.h). Everything a module registers (commands,
 * data types, filters, subscriptions, listeners, timers, shared APIs) is
 * recorded on its ZolvaModule record, so a failed load or an unload removes
 * exactly that.
 *
 * Guarantees:
 *   - Module code runs on the main thread, or on the module's own threads
 *     only while they hold the global lock, which the main thread releases
 *     just while it waits in the event loop (moduleReleaseGIL in beforeSleep,
 *     moduleAcquireGIL in afterSleep). ZM_UnblockClient is the one call safe
 *     without the lock.
 *   - The entry points the rest of the server calls are declared weak here,
 *     so a build without this module still links and every caller tests the
 *     address first. */
#pragma once

#include <cstdint>
#include <cstddef>

#include "core/server.h"

struct rio;
struct readyList;
struct ZolvaModuleType;
typedef ZolvaModuleType moduleType;

/* A module data type's value under a key (OBJ_MODULE / OBJ_ENCODING_RAW). */
struct moduleValue {
    moduleType *type;
    void *value;
};

/* Start-up: the module system (API table, lists, wake-up pipe), then the
 * modules the configuration named. */
__attribute__((weak)) void moduleInitModulesSystem(void);
__attribute__((weak)) void moduleLoadFromQueue(void);
/* How many modules are loaded. */
__attribute__((weak)) size_t moduleCount(void);

/* The global lock: held by the main thread except while it sleeps. */
__attribute__((weak)) void moduleAcquireGIL(void);
__attribute__((weak)) void moduleReleaseGIL(void);

/* Before sleeping: clients that modules unblocked (from any thread). */
__attribute__((weak)) void moduleHandleBlockedClients(void);

/* Blocking (types/blocked.cpp calls these for BLOCKED_MODULE clients). */
__attribute__((weak)) int moduleClientIsBlockedOnKeys(client *c);
__attribute__((weak)) void unblockClientFromModule(client *c);
__attribute__((weak)) void moduleBlockedClientTimedOut(client *c);
__attribute__((weak)) void serveClientsBlockedOnKeyByModule(readyList *rl);

/* Keyspace events, for the modules subscribed to them (messaging/notify),
 * called only while moduleKeyspaceSubscribersListed is not 0. Every event
 * moves moduleKeyspaceEpoch first: a value may have changed in place, and
 * the modules' walks over values seek again. */
__attribute__((weak)) void moduleNotifyKeyspaceEvent(int type, const char *event, robj *key, int dbid);
__attribute__((weak)) extern size_t moduleKeyspaceSubscribersListed;
__attribute__((weak)) extern uint64_t moduleKeyspaceEpoch;
/* A module value leaves the keyspace (db.cpp, lazyfree.cpp). */
__attribute__((weak)) void moduleNotifyKeyUnlink(robj *key, robj *val);
/* Cost of freeing a module value, for lazy freeing. */
__attribute__((weak)) size_t moduleGetFreeEffort(robj *key, robj *val);

/* Command filters, run on every command's argv before dispatch. */
__attribute__((weak)) void moduleCallCommandFilters(client *c);
/* How many command filters are registered: with 0 the command path skips
 * the call. */
__attribute__((weak)) extern size_t moduleCommandFiltersListed;
/* Key positions of a "getkeys-api" module command. */
__attribute__((weak)) int moduleGetCommandKeysViaAPI(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);

/* Server events: the ZOLVAMODULE_EVENT_* and _SUBEVENT_* numbers of
 * zolvamodule.h, repeated here for the core, which does not include the
 * module API. The listeners' data records are built from the server's state;
 * the core passes data only with CLIENT_CHANGE (the client), FLUSHDB (a
 * moduleFlushEvent) and SWAPDB (int[2], the two database numbers). */
#define MODULE_EVENT_REPLICATION_ROLE_CHANGED 0
#define MODULE_SUBEVENT_ROLE_NOW_MASTER 0
#define MODULE_SUBEVENT_ROLE_NOW_REPLICA 1
#define MODULE_EVENT_PERSISTENCE 1
#define MODULE_SUBEVENT_PERSISTENCE_ZDB_START 0
#define MODULE_SUBEVENT_PERSISTENCE_AOF_START 1
#define MODULE_SUBEVENT_PERSISTENCE_SYNC_ZDB_START 2
#define MODULE_SUBEVENT_PERSISTENCE_ENDED 3
#define MODULE_SUBEVENT_PERSISTENCE_FAILED 4
#define MODULE_EVENT_FLUSHDB 2
#define MODULE_SUBEVENT_FLUSHDB_START 0
#define MODULE_SUBEVENT_FLUSHDB_END 1
#define MODULE_EVENT_LOADING 3
#define MODULE_SUBEVENT_LOADING_ZDB_START 0
#define MODULE_SUBEVENT_LOADING_AOF_START 1
#define MODULE_SUBEVENT_LOADING_REPL_START 2
#define MODULE_SUBEVENT_LOADING_ENDED 3
#define MODULE_SUBEVENT_LOADING_FAILED 4
#define MODULE_EVENT_CLIENT_CHANGE 4
#define MODULE_SUBEVENT_CLIENT_CONNECTED 0
#define MODULE_SUBEVENT_CLIENT_DISCONNECTED 1
#define MODULE_EVENT_SHUTDOWN 5
#define MODULE_EVENT_REPLICA_CHANGE 6
#define MODULE_SUBEVENT_REPLICA_ONLINE 0
#define MODULE_SUBEVENT_REPLICA_OFFLINE 1
#define MODULE_EVENT_MASTER_LINK_CHANGE 7
#define MODULE_SUBEVENT_MASTER_LINK_UP 0
#define MODULE_SUBEVENT_MASTER_LINK_DOWN 1
#define MODULE_EVENT_CRON_LOOP 8
#define MODULE_EVENT_LOADING_PROGRESS 10
#define MODULE_SUBEVENT_LOADING_PROGRESS_ZDB 0
#define MODULE_SUBEVENT_LOADING_PROGRESS_AOF 1
#define MODULE_EVENT_SWAPDB 11
#define MODULE_EVENT_REPL_BACKUP 12
#define MODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define MODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define MODULE_SUBEVENT_REPL_BACKUP_DISCARD 2
#define MODULE_EVENT_FORK_CHILD 13
#define MODULE_SUBEVENT_FORK_CHILD_BORN 0
#define MODULE_SUBEVENT_FORK_CHILD_DIED 1

struct moduleFlushEvent {
    int sync;   /* 1: the keys are freed before the flush returns */
    int dbnum;  /* -1: every database */
};

__attribute__((weak)) void moduleFireServerEvent(uint64_t eid, int subid, void *data);
/* What the core calls: nothing happens unless a module listens. */
inline void moduleServerEvent(uint64_t eid, int subid, void *data = nullptr) {
    if (moduleFireServerEvent) moduleFireServerEvent(eid, subid, data);
}
/* A module fork child ended (core/childproc). */
__attribute__((weak)) void ModuleForkDoneHandler(int exitcode, int bysignal);

/* Module values: the object record, its release, its size, its name. */
__attribute__((weak)) robj *createModuleObject(moduleType *mt, void *value);
__attribute__((weak)) void moduleFreeValue(robj *o);
__attribute__((weak)) size_t moduleMemUsage(robj *key, robj *o);
__attribute__((weak)) const char *moduleTypeName(robj *o);

/* Snapshots and DUMP payloads: the type owning an id (null: none), a value
 * read through the type's loader (null on error, already logged), a value
 * written (-1 on error, else bytes written; zdb may be null to count). */
__attribute__((weak)) moduleType *moduleTypeLookupModuleByID(uint64_t id);
__attribute__((weak)) void *moduleTypeLoadValue(rio *zdb, moduleType *mt, uint64_t moduleid, int with_opcodes);
__attribute__((weak)) void moduleTypeFreeValueOf(moduleType *mt, void *value);
__attribute__((weak)) ssize_t moduleTypeSaveValue(rio *zdb, robj *o, robj *key);
/* Module aux records (opcode 247) of every type whose aux-save triggers hold
 * `when` (the public ZOLVAMODULE_AUX_BEFORE_ZDB / _AFTER_ZDB); nothing for a type that
 * writes nothing. C_ERR on a write error. */
enum { MODULE_AUX_BEFORE_KEYSPACE = 1, MODULE_AUX_AFTER_KEYSPACE = 2 };
__attribute__((weak)) int moduleSaveAuxRecords(rio *zdb, int when);
/* The type's aux loader on the record's data (the end marker is the
 * caller's): loaded, failed (the loader said so or ran out of data), or the
 * type has no aux loader. */
enum moduleAuxLoad { MODULE_AUX_LOADED, MODULE_AUX_FAILED, MODULE_AUX_NO_LOADER };
__attribute__((weak)) moduleAuxLoad moduleLoadAuxData(rio *zdb, moduleType *mt, uint64_t moduleid, int when);
/* COPY of a module value through its type's copy callback; null (after
 * replying) when the type cannot copy or the callback failed. */
__attribute__((weak)) robj *moduleTypeDupOrReply(client *c, robj *fromkey, robj *tokey, robj *value);
/* Append-only rewrite: 1 written, 0 write error, -1 the type has no rewrite callback. */
__attribute__((weak)) int moduleRewriteValue(rio *aof, robj *key, robj *o);
/* DEBUG DIGEST: mixes the value into digest (20 bytes). */
__attribute__((weak)) void moduleDigestValue(unsigned char *digest, robj *o);

/* INFO "# Modules" lines and HELLO's list. */
__attribute__((weak)) sds genModulesInfoString(sds info);
/* INFO: the sections modules add through their info functions. section:
 * the one asked for, or null for all; sections: how many the text already
 * holds (for the blank line between sections). */
__attribute__((weak)) sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections);
/* The client's user changes (AUTH, HELLO AUTH, RESET, the user deleted) or
 * the client goes away: a module that authenticated it is told, once. */
__attribute__((weak)) void moduleNotifyUserChanged(client *c);

void moduleCommand(client *c);
