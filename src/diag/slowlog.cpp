/*
 * Keeps a bounded, newest-first list of commands whose duration reached the configured threshold,
 * and serves the SLOWLOG command over it. slowlogPushCurrentCommand skips commands flagged as not
 * loggable, picks the argument array and hands off to slowlogPushEntryIfNeeded. That creates the
 * list on first use, puts a size-capped entry at the head and trims the oldest from the tail. The
 * list and the id counter are file-level state shared by every function here. The list's free
 * method releases an entry whenever its node is deleted, by trim or by reset.
 */
#include "diag/slowlog.h"

#include <strings.h>

#include <ctime>

#include "core/networking.h"
#include "core/object.h"

namespace {

// Null until slowlogInit first runs; the length and trim functions treat null as an empty log.
list *slowlog = nullptr;
// Set to 0 only when the list is created, so SLOWLOG RESET does not restart the ids.
long long slowlog_entry_id = 0;

// The list's free method: drops the entry's reference to each stored argument, then frees the
// array, both strings and the entry.
void slowlogFreeEntry(void *septr) {
    auto *se = static_cast<slowlogEntry *>(septr);
    for (int j = 0; j < se->argc; j++) decrRefCount(se->argv[j]);
    zfree(se->argv);
    sdsfree(se->cname);
    sdsfree(se->peerid);
    zfree(se);
}

slowlogEntry *slowlogCreateEntry(client *c, robj **argv, int argc, long long duration) {
    auto *se = static_cast<slowlogEntry *>(zmalloc(sizeof(slowlogEntry)));
    // Example: 40 arguments give slargc 32, and slot 31 holds "... (9 more arguments)" (40 - 32 +
    // 1) in place of a 32nd argument.
    int slargc = argc < SLOWLOG_ENTRY_MAX_ARGC ? argc : SLOWLOG_ENTRY_MAX_ARGC;
    se->argc = slargc;
    se->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * slargc));
    for (int j = 0; j < slargc; j++) {
        if (slargc != argc && j == slargc - 1) {
            se->argv[j] = createObject(OBJ_STRING, sdscatprintf(sdsempty(), "... (%d more arguments)", argc - slargc + 1));
        } else if (argv[j]->type == OBJ_STRING && sdsEncodedObject(argv[j]) &&
                   sdslen(static_cast<sds>(argv[j]->ptr)) > SLOWLOG_ENTRY_MAX_STRING) {
            // Only sds-encoded strings are cut. A 200-byte argument keeps its first 128 bytes plus
            // "... (72 more bytes)".
            sds s = sdsnewlen(argv[j]->ptr, SLOWLOG_ENTRY_MAX_STRING);
            s = sdscatprintf(s, "... (%lu more bytes)",
                             (unsigned long)sdslen(static_cast<sds>(argv[j]->ptr)) - SLOWLOG_ENTRY_MAX_STRING);
            se->argv[j] = createObject(OBJ_STRING, s);
        } else if (argv[j]->refcount == OBJ_SHARED_REFCOUNT) {
            // Objects marked shared are stored as they are, with no copy.
            se->argv[j] = argv[j];
        } else {
            /* A private copy: the command's own argument may be changed in
             * place later (an sds reused by the client, a value stored). */
            se->argv[j] = dupStringObject(argv[j]);
        }
    }
    se->time = time(nullptr);
    se->duration = duration;
    // Post-increment: the first entry after init gets id 0.
    se->id = slowlog_entry_id++;
    se->peerid = sdsnew(getClientPeerId(c));
    se->cname = c->name ? sdsnew(static_cast<const char *>(c->name->ptr)) : sdsempty();
    return se;
}

}  // namespace

void slowlogInit(void) {
    // Later calls do nothing, so the list and id counter survive repeated init calls.
    if (slowlog) return;
    slowlog = listCreate();
    slowlog_entry_id = 0;
    listSetFreeMethod(slowlog, slowlogFreeEntry);
}

/* Drops the oldest entries beyond slowlog-max-len: after every entry
 * added, and when either setting changes (with the log on). */
void slowlogTrim(void) {
    // A negative threshold turns logging off and also disables trimming. With slowlog-max-len 0,
    // each pushed entry is removed at once.
    if (server.slowlog_log_slower_than < 0 || !slowlog) return;
    while (listLength(slowlog) > static_cast<unsigned long>(server.slowlog_max_len))
        listDelNode(slowlog, listLast(slowlog));
}

void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration) {
    // Tested before anything is allocated, so a command under the threshold creates nothing.
    if (!slowlogWants(duration)) return;
    slowlogInit();
    // The head is the newest entry: trim removes from the tail and GET reads from the head.
    listAddNodeHead(slowlog, slowlogCreateEntry(c, argv, argc, duration));
    slowlogTrim();
}

void slowlogPushCurrentCommand(client *c, zolvaCommand *cmd, long long duration) {
    if (cmd->flags & CMD_NO_SLOWLOG) return;
    // orig_argv, when set, takes precedence over argv, and its own count goes with it.
    robj **argv = c->orig_argv ? c->orig_argv : c->argv;
    int argc = c->orig_argv ? c->orig_argc : c->argc;
    slowlogPushEntryIfNeeded(c, argv, argc, duration);
}

// Each deletion runs the free method. The list itself stays, and ids keep counting.
void slowlogReset(void) {
    if (!slowlog) return;
    while (listLength(slowlog) > 0) listDelNode(slowlog, listLast(slowlog));
}

unsigned long slowlogLength(void) { return slowlog ? listLength(slowlog) : 0; }

void slowlogCommand(client *c) {
    // Ensures LEN and GET work on a list that has never had an entry.
    slowlogInit();
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {
            "GET [<count>]",
            "    The <count> newest entries (default 10, a negative count gives all), each",
            "    made of id, Unix time, duration in microseconds, arguments, client",
            "    address and client name.",
            "LEN",
            "    The number of entries.",
            "RESET",
            "    Remove every entry.",
            nullptr};
        addReplyHelp(c, help);
    } else if (c->argc == 2 && !strcasecmp(sub, "reset")) {
        slowlogReset();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "len")) {
        addReplyLongLong(c, static_cast<long long>(listLength(slowlog)));
    } else if ((c->argc == 2 || c->argc == 3) && !strcasecmp(sub, "get")) {
        long count = 10;
        // A count that fails to parse ends the command here.
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
        unsigned long n = listLength(slowlog);
        // A negative count, or one above the length, returns every entry. With 3 entries, count 5
        // or -1 gives 3 and count 2 gives 2.
        if (count >= 0 && static_cast<unsigned long>(count) < n) n = static_cast<unsigned long>(count);
        // n never exceeds the list length, so the loop emits exactly the announced number of
        // entries.
        addReplyArrayLen(c, static_cast<long>(n));
        listIter li;
        listRewind(slowlog, &li);
        listNode *ln;
        while (n-- && (ln = listNext(&li))) {
            auto *se = static_cast<slowlogEntry *>(listNodeValue(ln));
            // The six fields follow the order given in the help text.
            addReplyArrayLen(c, 6);
            addReplyLongLong(c, se->id);
            addReplyLongLong(c, se->time);
            addReplyLongLong(c, se->duration);
            addReplyArrayLen(c, se->argc);
            for (int j = 0; j < se->argc; j++) addReplyBulk(c, se->argv[j]);
            addReplyBulkCBuffer(c, se->peerid, sdslen(se->peerid));
            addReplyBulkCBuffer(c, se->cname, sdslen(se->cname));
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
