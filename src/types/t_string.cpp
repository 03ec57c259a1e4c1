/* The string commands: SET and its relatives, GET and its relatives, the
 * integer and float counters, APPEND / SETRANGE / GETRANGE, MGET / MSET and
 * STRALGO LCS. */
#include "types/t_string.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/expire.h"

/* SET / GETEX option bits (internal, only distinct). */
#define OBJ_NO_FLAGS 0
// Each option is a separate bit so that the parser can reject a conflicting combination by testing
// the flags gathered so far against one mask.
#define OBJ_SET_NX (1 << 0)
#define OBJ_SET_XX (1 << 1)
#define OBJ_EX (1 << 2)
#define OBJ_PX (1 << 3)
#define OBJ_KEEPTTL (1 << 4)
#define OBJ_SET_GET (1 << 5)
#define OBJ_EXAT (1 << 6)
#define OBJ_PXAT (1 << 7)
#define OBJ_PERSIST (1 << 8)

/* Which grammar parseExtendedStringArgumentsOrReply applies. */
#define COMMAND_GET 0
// SET's options begin at argv[3], after the value; GETEX's begin at argv[2], right after the key.
#define COMMAND_SET 1

/* Replies the value of argv[1]; C_ERR only after a wrong-type error. */
static int getGenericCommand(client *c);
static void stralgoLCS(client *c);

/* The bytes of a string value; integer-encoded ones are formatted into buf. */
static std::string_view stringBytes(robj *o, char (&buf)[LONG_STR_SIZE]) {
    // Raw and embedded strings hold their bytes in ptr; otherwise the value is integer-encoded and
    // ptr holds the long itself, e.g. 123 is formatted as "123" with size 3. The view points into
    // buf, so it is only valid while the caller's buffer lives.
    if (sdsEncodedObject(o)) return {static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr))};
    int n = ll2string(buf, sizeof(buf), (long)o->ptr);
    return {buf, static_cast<size_t>(n)};
}

// Only sds-encoded arguments can match a keyword, compared without regard to case; an
// integer-encoded argument never matches.
static bool argIs(robj *o, const char *word) {
    return sdsEncodedObject(o) && !strcasecmp(static_cast<const char *>(o->ptr), word);
}

/* C_ERR (with the error replied) when a string would grow past
 * proto-max-bulk-len by adding `append` bytes to `size`. */
static int checkStringLength(client *c, long long size, long long append) {
    /* Our master already accepted the write: refusing it would fork the data. */
    if (c->flags & CLIENT_MASTER) return C_OK;
    // The builtin catches a sum that overflows long long as well as one above the limit. With a
    // 512 MiB limit, appending 100 MiB to a 500 MiB string gives 600 MiB and is refused.
    long long total;
    if (__builtin_add_overflow(size, append, &total) || total > server.proto_max_bulk_len) {
        addReplyError(c, "string exceeds maximum allowed size (proto-max-bulk-len)");
        return C_ERR;
    }
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* SET and GETEX option grammar                                             */
/* ------------------------------------------------------------------------ */

static int parseExtendedStringArgumentsOrReply(client *c, int *flags, int *unit, robj **expire, int command_type) {
    /* SET key value [...] and GETEX key [...]. */
    int j = command_type == COMMAND_GET ? 2 : 3;
    // Each branch consumes one token, or two when the option takes a value.
    for (; j < c->argc; j++) {
        // Null on the last argument, so an option that needs a value and comes last falls through
        // to the syntax error.
        robj *next = (j == c->argc - 1) ? nullptr : c->argv[j + 1];
        // The conflict tests use the flags from earlier tokens only. An option never excludes
        // itself, so "EX 10 EX 20" is accepted and the later value wins.
        int f = *flags;
        // NX conflicts with both XX and GET, while XX and GET may be combined; the command-type
        // test keeps SET-only words out of GETEX.
        if (argIs(c->argv[j], "nx") && !(f & (OBJ_SET_XX | OBJ_SET_GET)) && command_type == COMMAND_SET) {
            *flags |= OBJ_SET_NX;
        } else if (argIs(c->argv[j], "xx") && !(f & OBJ_SET_NX) && command_type == COMMAND_SET) {
            *flags |= OBJ_SET_XX;
        } else if (argIs(c->argv[j], "get") && !(f & OBJ_SET_NX) && command_type == COMMAND_SET) {
            *flags |= OBJ_SET_GET;
        } else if (argIs(c->argv[j], "keepttl") && !(f & (OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PX | OBJ_PXAT)) &&
                   command_type == COMMAND_SET) {
            *flags |= OBJ_KEEPTTL;
        } else if (argIs(c->argv[j], "persist") && command_type == COMMAND_GET &&
                   !(f & (OBJ_EX | OBJ_EXAT | OBJ_PX | OBJ_PXAT | OBJ_KEEPTTL))) {
            *flags |= OBJ_PERSIST;
        } else if (argIs(c->argv[j], "ex") && next &&
                   !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EXAT | OBJ_PX | OBJ_PXAT))) {
            *flags |= OBJ_EX;
            *expire = next;
            // Skips the value token; EX and EXAT leave unit at the caller's default of seconds.
            j++;
        } else if (argIs(c->argv[j], "px") && next &&
                   !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PXAT))) {
            *flags |= OBJ_PX;
            *unit = UNIT_MILLISECONDS;
            *expire = next;
            j++;
        } else if (argIs(c->argv[j], "exat") && next &&
                   !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_PX | OBJ_PXAT))) {
            *flags |= OBJ_EXAT;
            *expire = next;
            j++;
        } else if (argIs(c->argv[j], "pxat") && next &&
                   !(f & (OBJ_KEEPTTL | OBJ_PERSIST | OBJ_EX | OBJ_EXAT | OBJ_PX))) {
            *flags |= OBJ_PXAT;
            *unit = UNIT_MILLISECONDS;
            *expire = next;
            j++;
        } else {
            // An unknown word, a conflicting option or an option meant for the other command all
            // end here.
            addReplyErrorObject(c, shared.syntaxerr);
            return C_ERR;
        }
    }
    return C_OK;
}

/* Validates an expiry argument. *relative gets the time in milliseconds as
 * given (seconds multiplied), *absolute the Unix time in ms it stands for. */
static int getExpireMillisecondsOrReply(client *c, robj *expire, int flags, int unit, long long *relative,
                                        long long *absolute) {
    long long ms;
    if (getLongLongFromObjectOrReply(c, expire, &ms, nullptr) != C_OK) return C_ERR;
    // Zero and negative times are refused, and so are seconds that would overflow once multiplied
    // by 1000.
    bool bad = ms <= 0 || (unit == UNIT_SECONDS && ms > LLONG_MAX / 1000);
    // EX 10 becomes 10000 ms; EX and EXAT both come in seconds.
    if (!bad && unit == UNIT_SECONDS) ms *= 1000;
    long long when = ms;
    // Only EX and PX are relative to the current time: PX 5000 at mstime 1000000 gives when =
    // 1005000. For EXAT and PXAT, when is the given time itself.
    if (!bad && (flags & (OBJ_PX | OBJ_EX))) bad = __builtin_add_overflow(ms, mstime(), &when);
    // Also refuses the sum when it is not positive.
    if (bad || when <= 0) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return C_ERR;
    }
    *relative = ms;
    *absolute = when;
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* SET family                                                               */
/* ------------------------------------------------------------------------ */

/* The argument vector without the GET options, so that replaying the write
 * does not depend on what the old value was. */
static void dropGetFromPropagatedSet(client *c) {
    // The new vector can only be shorter, so argc slots are enough.
    robj **argv = static_cast<robj **>(zmalloc(sizeof(robj *) * c->argc));
    int argc = 0;
    for (int j = 0; j < c->argc; j++) {
        // Starting at argument 3 keeps a key or value that happens to be the word "get": in "SET k
        // get GET", argv[2] stays.
        if (j >= 3 && argIs(c->argv[j], "get")) continue;
        argv[argc++] = c->argv[j];
        // The new vector holds a reference of its own to each argument it keeps.
        incrRefCount(c->argv[j]);
    }
    replaceClientCommandVector(c, argc, argv);
}

/* expire may be null; ok_reply / abort_reply null select the defaults
 * (+OK, and the null of the client's protocol). */
static void setGenericCommand(client *c, int flags, robj *key, robj *val, robj *expire, int unit, robj *ok_reply,
                              robj *abort_reply) {
    // Only meaningful when expire is given.
    long long relative = 0, when = 0;
    // A bad expiry is refused before the key is looked up or written.
    if (expire && getExpireMillisecondsOrReply(c, expire, flags, unit, &relative, &when) != C_OK) return;

    // NX aborts when the key exists and XX when it is missing; the abort reply is null for SET and
    // 0 for SETNX.
    if ((flags & OBJ_SET_NX && lookupKeyWrite(c->db, key) != nullptr) ||
        (flags & OBJ_SET_XX && lookupKeyWrite(c->db, key) == nullptr)) {
        if (abort_reply)
            addReply(c, abort_reply);
        else
            addReply(c, shared.null[c->toka]);
        return;
    }

    // GET replies the old value (or null when the key is missing) before the overwrite; a wrong
    // type aborts with nothing written.
    if ((flags & OBJ_SET_GET) && getGenericCommand(c) == C_ERR) return;

    // The third argument keeps the key's current expiry when KEEPTTL was given.
    genericSetKey(c, c->db, key, val, flags & OBJ_KEEPTTL, 1);
    server.dirty++;
    notifyKeyspaceEvent(NOTIFY_STRING, "set", key, c->db->id);

    // The new expiry is set after the value, because the value was just written.
    if (expire) {
        setExpire(c, c->db, key, when);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
        /* Relative times stay relative (in ms), absolute ones absolute: the
         * keyword is always the fourth argument, where the append-only file
         * looks for it. */
        robj *ms = createStringObjectFromLongLong(relative);
        // Example: EXAT 1000 has relative 1000000, propagated as "SET k v PXAT 1000000"; PX 5000
        // goes out as "SET k v PX 5000".
        robj *kw = (flags & (OBJ_EX | OBJ_PX)) ? shared.px : shared.pxat;
        // The five-argument vector also drops NX, XX and GET from what is propagated.
        rewriteClientCommandVector(c, 5, shared.set, key, val, kw, ms);
        decrRefCount(ms);
    }

    // With GET, the old value already served as the reply.
    if (!(flags & OBJ_SET_GET)) addReply(c, ok_reply ? ok_reply : shared.ok);

    // Without an expiry the vector was not rewritten, so the GET words must be removed here.
    if ((flags & OBJ_SET_GET) && !expire) dropGetFromPropagatedSet(c);
}

/* SET key value [NX|XX] [GET] [EX s|PX ms|EXAT ts|PXAT ts-ms|KEEPTTL] */
void setCommand(client *c) {
    robj *expire = nullptr;
    int unit = UNIT_SECONDS;
    int flags = OBJ_NO_FLAGS;
    /* Options follow the value, if any. */
    if (c->argc > 3 && parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_SET) != C_OK) return;
    // The encoded object is stored back into argv, so the key and the propagated command share it.
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setGenericCommand(c, flags, c->argv[1], c->argv[2], expire, unit, nullptr, nullptr);
}

void setnxCommand(client *c) {
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    // SETNX replies 1 when it wrote and 0 when the key already existed.
    setGenericCommand(c, OBJ_SET_NX, c->argv[1], c->argv[2], nullptr, 0, shared.cone, shared.czero);
}

void setexCommand(client *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    // SETEX key seconds value: the expiry is argv[2] and the value argv[3].
    setGenericCommand(c, OBJ_EX, c->argv[1], c->argv[3], c->argv[2], UNIT_SECONDS, nullptr, nullptr);
}

void psetexCommand(client *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    // PSETEX takes the same arguments as SETEX, but in milliseconds.
    setGenericCommand(c, OBJ_PX, c->argv[1], c->argv[3], c->argv[2], UNIT_MILLISECONDS, nullptr, nullptr);
}

/* ------------------------------------------------------------------------ */
/* GET family                                                               */
/* ------------------------------------------------------------------------ */

static int getGenericCommand(client *c) {
    // A missing key replies null and returns C_OK, so SET ... GET on a missing key still writes.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (o == nullptr) return C_OK;
    // checkType replies the wrong-type error itself; C_ERR tells callers not to write.
    if (checkType(c, o, OBJ_STRING)) return C_ERR;
    addReplyBulkByRef(c, o);
    return C_OK;
}

void getCommand(client *c) { getGenericCommand(c); }

/* GETEX key [EX s|PX ms|EXAT ts|PXAT ts-ms|PERSIST] */
void getexCommand(client *c) {
    robj *expire = nullptr;
    int unit = UNIT_SECONDS;
    int flags = OBJ_NO_FLAGS;
    // With COMMAND_GET, NX, XX, GET and KEEPTTL are syntax errors.
    if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, COMMAND_GET) != C_OK) return;

    // A missing key replies null, and no expiry is changed.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;

    long long relative = 0, when = 0;
    // The expiry is checked only after the lookup, so a missing key with a bad time replies null
    // rather than an error.
    if (expire && getExpireMillisecondsOrReply(c, expire, flags, unit, &relative, &when) != C_OK) return;

    // The value is replied before the key can be deleted or changed below.
    addReplyBulkByRef(c, o);

    robj *key = c->argv[1];
    // Only absolute times can already be past; relative ones were checked above to be positive.
    if (((flags & OBJ_PXAT) || (flags & OBJ_EXAT)) && checkAlreadyExpired(when)) {
        /* A time already past is a delete, and is propagated as one. */
        int deleted = server.lazyfree_lazy_expire ? dbAsyncDelete(c->db, key) : dbSyncDelete(c->db, key);
        // The key was found just above, so the delete must succeed.
        serverAssert(deleted);
        // The propagated command names the kind of delete that was done, UNLINK or DEL.
        robj *aux = server.lazyfree_lazy_expire ? shared.unlink : shared.del;
        rewriteClientCommandVector(c, 2, aux, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        server.dirty++;
    } else if (expire) {
        setExpire(c, c->db, key, when);
        robj *t;
        // Relative times go out as PEXPIRE with the ms count (EX 10 becomes "PEXPIRE k 10000"),
        // absolute ones as PEXPIREAT with when.
        if (flags & (OBJ_EX | OBJ_PX)) {
            t = createStringObjectFromLongLong(relative);
            rewriteClientCommandVector(c, 3, shared.pexpire, key, t);
        } else {
            t = createStringObjectFromLongLong(when);
            rewriteClientCommandVector(c, 3, shared.pexpireat, key, t);
        }
        decrRefCount(t);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
        server.dirty++;
    } else if (flags & OBJ_PERSIST) {
        // When the key had no expiry, nothing is signalled, notified or counted as dirty.
        if (removeExpire(c->db, key)) {
            signalModifiedKey(c, c->db, key);
            rewriteClientCommandVector(c, 2, shared.persist, key);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", key, c->db->id);
            server.dirty++;
        }
    }
}

void getdelCommand(client *c) {
    // A wrong type stops here; a missing key was replied null, and the delete below then finds
    // nothing.
    if (getGenericCommand(c) == C_ERR) return;
    robj *key = c->argv[1];
    // Whether the delete is lazy follows lazyfree-lazy-user-del, and the propagated command below
    // matches it.
    int deleted = server.lazyfree_lazy_user_del ? dbAsyncDelete(c->db, key) : dbSyncDelete(c->db, key);
    if (deleted) {
        robj *aux = server.lazyfree_lazy_user_del ? shared.unlink : shared.del;
        rewriteClientCommandVector(c, 2, aux, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        server.dirty++;
    }
}

void getsetCommand(client *c) {
    // The old value (or null) is the reply, and a wrong type leaves the key unchanged.
    if (getGenericCommand(c) == C_ERR) return;
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setKey(c, c->db, c->argv[1], c->argv[2]);
    notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[1], c->db->id);
    server.dirty++;
    // "GETSET k v" is propagated as "SET k v"; the other arguments are already in place.
    rewriteClientCommandArgument(c, 0, shared.set);
}

/* ------------------------------------------------------------------------ */
/* Ranges and lengths                                                       */
/* ------------------------------------------------------------------------ */

void setrangeCommand(client *c) {
    long offset;
    char buf[LONG_STR_SIZE];
    // The bytes of the new value are read first; an integer-encoded argument is formatted into
    // buf.
    std::string_view value = stringBytes(c->argv[3], buf);
    size_t vlen = value.size();

    if (getLongFromObjectOrReply(c, c->argv[2], &offset, nullptr) != C_OK) return;
    // Negative offsets are refused rather than counted from the end.
    if (offset < 0) {
        addReplyError(c, "offset is out of range");
        return;
    }

    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        /* Writing nothing to a missing key creates nothing. */
        if (vlen == 0) {
            addReply(c, shared.czero);
            return;
        }
        // Example: offset 10 with "ab" creates a 12-byte string whose bytes 10 and 11 are "ab".
        if (checkStringLength(c, offset, (long long)vlen) != C_OK) return;
        o = createObject(OBJ_STRING, sdsnewlen(nullptr, offset + vlen));
        dbAdd(c->db, c->argv[1], o);
    } else {
        if (checkType(c, o, OBJ_STRING)) return;
        size_t olen = stringObjectLen(o);
        // An empty value changes nothing on an existing key either; the reply is its current
        // length and no event is sent.
        if (vlen == 0) {
            addReplyLongLong(c, (long long)olen);
            return;
        }
        if (checkStringLength(c, offset, (long long)vlen) != C_OK) return;
        // The object returned replaces o and is the one written in place below.
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }

    // The string only grows, padded with zero bytes: "Hello World" (11 bytes) with offset 6 and
    // "Redis" stays at 11 bytes, so the reply is 11.
    o->ptr = sdsgrowzero(static_cast<sds>(o->ptr), offset + vlen);
    memcpy(static_cast<char *>(o->ptr) + offset, value.data(), vlen);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "setrange", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, (long long)sdslen(static_cast<sds>(o->ptr)));
}

/* GETRANGE key start end (SUBSTR is the same command). */
void getrangeCommand(client *c) {
    long long start, end;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK) return;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK) return;

    // A missing key replies an empty bulk.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptybulk);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;

    char buf[LONG_STR_SIZE];
    std::string_view str = stringBytes(o, buf);
    long long len = static_cast<long long>(str.size());

    // Without this, both ends could clamp to 0 and return a byte: on "abc", start -5 and end -10
    // become -2 and -7, then 0 and 0, which is "a".
    if (start < 0 && end < 0 && start > end) {
        addReply(c, shared.emptybulk);
        return;
    }
    // Negative indexes count from the end: -1 is the last byte, so on "Hello" 0 and -1 give 0..4.
    if (start < 0) start += len;
    if (end < 0) end += len;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    // An end past the string is cut to its last byte; len 0 makes this -1, which the test below
    // catches.
    if (end >= len) end = len - 1;
    // An empty string always gives an empty reply.
    if (start > end || len == 0) {
        addReply(c, shared.emptybulk);
        return;
    }
    addReplyBulkCBuffer(c, str.data() + start, static_cast<size_t>(end - start + 1));
}

void strlenCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    addReplyLongLong(c, static_cast<long long>(stringObjectLen(o)));
}

void appendCommand(client *c) {
    size_t totlen;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        // A missing key takes the argument object itself as its value.
        c->argv[2] = tryObjectEncoding(c->argv[2]);
        // The keyspace and argv now each hold a reference.
        incrRefCount(c->argv[2]);
        dbAdd(c->db, c->argv[1], c->argv[2]);
        totlen = stringObjectLen(c->argv[2]);
    } else {
        if (checkType(c, o, OBJ_STRING)) return;
        char buf[LONG_STR_SIZE];
        std::string_view append = stringBytes(c->argv[2], buf);
        // The check uses the current length plus the appended bytes.
        if (checkStringLength(c, (long long)stringObjectLen(o), (long long)append.size()) != C_OK) return;
        // The object returned is the one appended to in place below.
        o = dbUnshareStringValue(c->db, c->argv[1], o);
        o->ptr = sdscatlen(static_cast<sds>(o->ptr), append.data(), append.size());
        totlen = sdslen(static_cast<sds>(o->ptr));
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "append", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(totlen));
}

/* ------------------------------------------------------------------------ */
/* MGET / MSET                                                              */
/* ------------------------------------------------------------------------ */

void mgetCommand(client *c) {
    addReplyArrayLen(c, c->argc - 1);
    for (int j = 1; j < c->argc; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j]);
        // A key of another type gives null, not a wrong-type error.
        if (o == nullptr || o->type != OBJ_STRING)
            addReplyNull(c);
        else
            addReplyBulkByRef(c, o);
    }
}

static void msetGenericCommand(client *c, int nx) {
    // argc counts the command name, so an even argc leaves a key without a value: "MSET a 1 b" has
    // argc 4.
    if ((c->argc % 2) == 0) {
        addReplyError(c, "wrong number of arguments for MSET");
        return;
    }
    // Every key is checked before any is written, so MSETNX sets all the keys or none.
    if (nx) {
        for (int j = 1; j < c->argc; j += 2) {
            if (lookupKeyWrite(c->db, c->argv[j]) != nullptr) {
                addReply(c, shared.czero);
                return;
            }
        }
    }
    for (int j = 1; j < c->argc; j += 2) {
        c->argv[j + 1] = tryObjectEncoding(c->argv[j + 1]);
        setKey(c, c->db, c->argv[j], c->argv[j + 1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[j], c->db->id);
    }
    // Dirty grows by one per pair written.
    server.dirty += (c->argc - 1) / 2;
    // MSETNX replies 1 when it wrote; the 0 case returned above.
    addReply(c, nx ? shared.cone : shared.ok);
}

void msetCommand(client *c) { msetGenericCommand(c, 0); }
void msetnxCommand(client *c) { msetGenericCommand(c, 1); }

/* ------------------------------------------------------------------------ */
/* Counters                                                                 */
/* ------------------------------------------------------------------------ */

/* Adds incr to the integer at argv[1], or subtracts it: DECRBY of the most
 * negative integer cannot be turned into an addition. */
static void incrDecrApply(client *c, long long incr, bool subtract) {
    // On a missing key o is null; the else branch below adds a new key.
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return;
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, nullptr) != C_OK) return;

    long long result;
    // Subtraction is done directly so that DECRBY of LLONG_MIN needs no negation; INCR, DECR and
    // INCRBY always add.
    bool overflow = subtract ? __builtin_sub_overflow(value, incr, &result) : __builtin_add_overflow(value, incr, &result);
    if (overflow) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }

    // In-place only for an object held by the key alone, already integer-encoded, with a result
    // that fits a long and lies outside 0 to OBJ_SHARED_INTEGERS-1; results in that range always
    // take the else branch.
    if (o && (o->refcount == 1 || o->refcount == OBJ_EMBEDDED_REFCOUNT) && o->encoding == OBJ_ENCODING_INT &&
        (result < 0 || result >= OBJ_SHARED_INTEGERS) && result >= LONG_MIN && result <= LONG_MAX) {
        /* Private and already an integer: no allocation on the hot path. */
        o->ptr = reinterpret_cast<void *>(static_cast<long>(result));
    } else {
        // Existing keys are overwritten and missing ones added.
        robj *n = createStringObjectFromLongLongForValue(result);
        if (o)
            dbOverwrite(c->db, c->argv[1], n);
        else
            dbAdd(c->db, c->argv[1], n);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    // All four integer commands send the "incrby" event.
    notifyKeyspaceEvent(NOTIFY_STRING, "incrby", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, result);
}

static void incrDecrCommand(client *c, long long incr) { incrDecrApply(c, incr, false); }

void incrCommand(client *c) { incrDecrCommand(c, 1); }
// DECR adds -1 rather than taking the subtract path.
void decrCommand(client *c) { incrDecrCommand(c, -1); }

void incrbyCommand(client *c) {
    long long incr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, nullptr) != C_OK) return;
    incrDecrCommand(c, incr);
}

void decrbyCommand(client *c) {
    long long decr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &decr, nullptr) != C_OK) return;
    // DECRBY k -9223372036854775808 is computed as value - LLONG_MIN, which only overflows for a
    // negative value.
    incrDecrApply(c, decr, true);
}

void incrbyfloatCommand(client *c) {
    long double incr, value;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return;
    // The stored value and the increment are both parsed as long doubles; either failing replies
    // an error.
    if (getLongDoubleFromObjectOrReply(c, o, &value, nullptr) != C_OK ||
        getLongDoubleFromObjectOrReply(c, c->argv[2], &incr, nullptr) != C_OK)
        return;

    value += incr;
    // A sum that is NaN or infinite is refused and the key is left unchanged.
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }
    robj *n = createStringObjectFromLongDouble(value, 1);
    incrRefCount(n); /* the keyspace's; ours serves the reply and the propagation */
    if (o)
        dbOverwrite(c->db, c->argv[1], n);
    else
        dbAdd(c->db, c->argv[1], n);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "incrbyfloat", c->argv[1], c->db->id);
    server.dirty++;
    // The reply is the same text that was stored.
    addReplyBulk(c, n);

    /* Float formatting may differ elsewhere: replicas and the append-only
     * file get the exact text we stored, with the expiry left alone. */
    rewriteClientCommandVector(c, 4, shared.set, c->argv[1], n, shared.keepttl);
    // Drops this function's reference; the keyspace keeps its own from above.
    decrRefCount(n);
}

/* ------------------------------------------------------------------------ */
/* STRALGO LCS                                                              */
/* ------------------------------------------------------------------------ */

void stralgoCommand(client *c) {
    // LCS is the only subcommand; anything else is a syntax error.
    if (argIs(c->argv[1], "lcs"))
        stralgoLCS(c);
    else
        addReplyErrorObject(c, shared.syntaxerr);
}

/* STRALGO LCS [IDX] [LEN] [WITHMATCHLEN] [MINMATCHLEN n] STRINGS a b | KEYS k1 k2 */
namespace {

/* STRALGO LCS as the client asked for it. The two inputs are referenced. */
struct lcsRequest {
    // Decoded objects whose ptr is an sds; both stay null until STRINGS or KEYS is parsed.
    robj *a = nullptr, *b = nullptr;
    // 0 means no lower bound on the length of a reported match.
    long long minmatchlen = 0;
    bool getlen = false, getidx = false, withmatchlen = false;
    // Releasing the inputs here covers every early return in stralgoLCS.
    ~lcsRequest() {
        if (a) decrRefCount(a);
        if (b) decrRefCount(b);
    }
};

/* The (alen+1) x (blen+1) table: at(i, j) is the LCS length of the first i
 * bytes of a and the first j bytes of b. */
struct lcsTable {
    // Row-major, each row holding blen+1 cells: with blen 3, at(1, 2) is cell 2 + 1*4 = 6.
    uint32_t *cells = nullptr;
    uint32_t alen = 0, blen = 0;
    uint32_t &at(uint32_t i, uint32_t j) {
        // The indexes are widened to size_t before multiplying, so a large table cannot wrap
        // 32-bit arithmetic.
        return cells[static_cast<size_t>(j) + static_cast<size_t>(i) * (static_cast<size_t>(blen) + 1)];
    }
    ~lcsTable() { zfree(cells); }
};

}  // namespace

/* Options from argument 2 on; false when an error was replied. */
static bool lcsParseOrReply(client *c, lcsRequest &req) {
    // argv[1] is the word "lcs", so options start at argument 2.
    for (int j = 2; j < c->argc; j++) {
        // The number of arguments after this one, telling whether an option's values are present.
        int moreargs = (c->argc - 1) - j;
        if (argIs(c->argv[j], "idx")) {
            req.getidx = true;
        } else if (argIs(c->argv[j], "len")) {
            req.getlen = true;
        } else if (argIs(c->argv[j], "withmatchlen")) {
            req.withmatchlen = true;
        } else if (argIs(c->argv[j], "minmatchlen") && moreargs) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &req.minmatchlen, nullptr) != C_OK) return false;
            // A negative MINMATCHLEN acts as 0, so no match is filtered out.
            if (req.minmatchlen < 0) req.minmatchlen = 0;
            j++;
        } else if (argIs(c->argv[j], "strings") && moreargs > 1) {
            // A set input means STRINGS or KEYS was already given, including the same option
            // twice.
            if (req.a != nullptr) {
                addReplyError(c, "Either use STRINGS or KEYS");
                return false;
            }
            // Decoding gives sds bytes even for integer-encoded arguments.
            req.a = getDecodedObject(c->argv[j + 1]);
            req.b = getDecodedObject(c->argv[j + 2]);
            j += 2;
        } else if (argIs(c->argv[j], "keys") && moreargs > 1) {
            if (req.a != nullptr) {
                addReplyError(c, "Either use STRINGS or KEYS");
                return false;
            }
            robj *a = lookupKeyRead(c->db, c->argv[j + 1]);
            robj *b = lookupKeyRead(c->db, c->argv[j + 2]);
            if ((a && a->type != OBJ_STRING) || (b && b->type != OBJ_STRING)) {
                addReplyError(c, "The specified keys must contain string values");
                return false;
            }
            // A missing key counts as an empty string.
            req.a = a ? getDecodedObject(a) : createStringObject("", 0);
            req.b = b ? getDecodedObject(b) : createStringObject("", 0);
            j += 2;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return false;
        }
    }
    if (req.a == nullptr) {
        addReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
        return false;
    }
    // IDX already includes the length, so IDX together with LEN is refused.
    if (req.getidx && req.getlen) {
        addReplyError(c, "If you want both the length and indexes, please just use IDX.");
        return false;
    }
    return true;
}

/* Allocates the table for inputs of these lengths; false when an error was
 * replied. The size comes from the client: it is bounded before anything is
 * allocated (the table is filled on the main thread, in time quadratic too),
 * and the allocation may still fail without ending the process. */
static bool lcsAllocTableOrReply(client *c, size_t alen, size_t blen, lcsTable &t) {
    // Each dimension plus one must fit in uint32, as do the cell values, which never exceed a
    // string's length.
    if (alen >= UINT32_MAX - 1 || blen >= UINT32_MAX - 1) {
        addReplyError(c, "String too long for LCS");
        return false;
    }
    size_t cells, bytes;
    // Example: two 9999-byte strings need 10000 * 10000 cells of 4 bytes, which is 400,000,000
    // bytes.
    if (__builtin_mul_overflow(alen + 1, blen + 1, &cells) || __builtin_mul_overflow(cells, sizeof(uint32_t), &bytes)) {
        addReplyError(c, "Insufficient memory");
        return false;
    }
    // Refused above lcs-max-table-size, or when the table would push the used memory past
    // maxmemory (only when maxmemory is set).
    if (bytes > static_cast<unsigned long long>(server.lcs_max_table_size) ||
        (server.maxmemory && zmalloc_used_memory() + bytes > server.maxmemory)) {
        addReplyErrorFormat(c, "Insufficient memory, the LCS table would take %zu bytes (lcs-max-table-size %lld%s)",
                            bytes, server.lcs_max_table_size, server.maxmemory ? ", or beyond maxmemory" : "");
        return false;
    }
    if ((t.cells = static_cast<uint32_t *>(ztrymalloc(bytes))) == nullptr) {
        addReplyError(c, "Insufficient memory");
        return false;
    }
    // Set only after success, so a failed allocation leaves the table empty.
    t.alen = static_cast<uint32_t>(alen);
    t.blen = static_cast<uint32_t>(blen);
    return true;
}

static void lcsFill(lcsTable &t, const char *a, const char *b) {
    // Row 0 and column 0 are 0; a matching byte pair extends the diagonal, otherwise a cell takes
    // the larger of the cells above and to the left. With "ab" and "cb", at(2, 2) = at(1, 1) + 1 =
    // 1.
    for (uint32_t i = 0; i <= t.alen; i++) {
        for (uint32_t j = 0; j <= t.blen; j++) {
            if (i == 0 || j == 0)
                t.at(i, j) = 0;
            else if (a[i - 1] == b[j - 1])
                t.at(i, j) = t.at(i - 1, j - 1) + 1;
            else
                t.at(i, j) = t.at(i - 1, j) > t.at(i, j - 1) ? t.at(i - 1, j) : t.at(i, j - 1);
        }
    }
}

/* Walks back from (alen, blen), collecting the subsequence and the ranges
 * that match contiguously in both strings (they come out from the end of
 * the strings towards the start), and replies what was asked for. */
static void lcsReply(client *c, const lcsRequest &req, lcsTable &t, const char *a, const char *b) {
    const uint32_t alen = t.alen, blen = t.blen;
    // idx starts at the LCS length, and the subsequence is written from its end backwards.
    uint32_t idx = t.at(alen, blen);
    // The string itself is built only when neither LEN nor IDX was asked for.
    sds result = !req.getlen && !req.getidx ? sdsnewlen(SDS_NOINIT, idx) : nullptr;
    void *arraylenptr = nullptr;
    long arrayreplylen = 0;
    // The reply is a map of "matches" and "len"; the number of matches is known only after the
    // walk, so its length is deferred.
    if (req.getidx) {
        addReplyMapLen(c, 2);
        addReplyBulkCString(c, "matches");
        arraylenptr = addReplyDeferredLen(c);
    }

    // LEN alone needs only the table's corner, so the walk is skipped.
    bool computelcs = req.getidx || !req.getlen;
    uint32_t i = alen, j = blen;
    // arange_start equal to alen means no open range, since alen is never a valid index.
    uint32_t arange_start = alen, arange_end = 0, brange_start = 0, brange_end = 0; /* alen: none */
    while (computelcs && i > 0 && j > 0) {
        int emit_range = 0;
        // A matching pair is part of the subsequence.
        if (a[i - 1] == b[j - 1]) {
            if (result) result[idx - 1] = a[i - 1];
            if (arange_start == alen) {
                arange_start = arange_end = i - 1;
                brange_start = brange_end = j - 1;
            } else if (arange_start == i && brange_start == j) {
                arange_start--;
                brange_start--;
            } else {
                emit_range = 1;
            }
            // A range that reaches the start of either string is emitted now, since the walk ends
            // there.
            if (arange_start == 0 || brange_start == 0) emit_range = 1;
            idx--;
            i--;
            j--;
        } else {
            // Moves towards the larger neighbour, and j on a tie, following one longest
            // subsequence.
            if (t.at(i - 1, j) > t.at(i, j - 1))
                i--;
            else
                j--;
            // A step without a match closes any open range.
            if (arange_start != alen) emit_range = 1;
        }

        // Example: "abcd" and "xbcd" open a range at d, grow it over c and b, and emit it at the
        // mismatch: a 1..3, b 1..3, length 3.
        if (emit_range) {
            long long match_len = static_cast<long long>(arange_end) - arange_start + 1;
            // With MINMATCHLEN, shorter ranges are walked but not reported.
            if (req.getidx && (req.minmatchlen == 0 || match_len >= req.minmatchlen)) {
                // Each match is [a range, b range], plus its length with WITHMATCHLEN.
                addReplyArrayLen(c, 2 + req.withmatchlen);
                addReplyArrayLen(c, 2);
                addReplyLongLong(c, arange_start);
                addReplyLongLong(c, arange_end);
                addReplyArrayLen(c, 2);
                addReplyLongLong(c, brange_start);
                addReplyLongLong(c, brange_end);
                if (req.withmatchlen) addReplyLongLong(c, match_len);
                arrayreplylen++;
            }
            // The range is closed whether it was reported or filtered out.
            arange_start = alen;
        }
    }

    if (req.getidx) {
        // The deferred "matches" length is filled in with the number of ranges actually reported.
        setDeferredArrayLen(c, arraylenptr, arrayreplylen);
        addReplyBulkCString(c, "len");
        addReplyLongLong(c, t.at(alen, blen));
    } else if (req.getlen) {
        addReplyLongLong(c, t.at(alen, blen));
    } else {
        addReplyBulkSds(c, result);
    }
}

static void stralgoLCS(client *c) {
    lcsRequest req;
    if (!lcsParseOrReply(c, req)) return;
    // Both inputs were decoded when parsed, so their ptr is an sds.
    const char *a = static_cast<const char *>(req.a->ptr), *b = static_cast<const char *>(req.b->ptr);
    lcsTable t;
    // On any early return, the destructors of t and req release the table and the inputs.
    if (!lcsAllocTableOrReply(c, sdslen(static_cast<sds>(req.a->ptr)), sdslen(static_cast<sds>(req.b->ptr)), t)) return;
    lcsFill(t, a, b);
    lcsReply(c, req, t, a, b);
}
