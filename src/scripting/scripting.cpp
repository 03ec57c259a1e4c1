/* scripting: the Lua interpreter, the command bridge, EVAL, EVALSHA, SCRIPT.
 *
 * Lua reports errors by longjmp: the functions it calls back (the `zolva`
 * table, the hooks, the guards) and everything they call before raising
 * hold no object with a destructor, and release what they own before the
 * raise. */
#include "scripting/scripting.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "acl/acl.h"
#include "base/dict.h"
#include "base/sha1.h"
#include "base/util.h"
#include "cluster/cluster.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "memory/expire.h"
#include "messaging/multi.h"
#include "net/monotonic.h"
#include "persist/aof.h"
#include "persist/rio.h"
#include "persist/snapshot.h"
#include "persist/zdb.h"
#include "replication/replication.h"
#include "scripting/debugger.h"
#include "scripting/lualibs.h"
#include "types/blocked.h"

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
// These two loaders are declared with C linkage so that the names match the C library openers that
// scriptingInit hands to luaLoadLib, next to the ones the Lua headers already declare.
int luaopen_cjson(lua_State *L);
int luaopen_bit(lua_State *L);
}

// The first 32 argument positions of zolva.call each keep at most one reusable string object, and
// only when its buffer's allocation is at most LUA_CMD_OBJCACHE_MAX_LEN bytes (see luaReleaseArgv
// and luaArgObject).
#define LUA_CMD_OBJCACHE_SIZE 32
#define LUA_CMD_OBJCACHE_MAX_LEN 64
// Period, in VM instructions, of the count hook used for the time limit and by the debugger's line
// hook in evalGenericCommand.
#define LUA_HOOK_INSTRUCTIONS 100000
// evalGenericCommand runs one incremental GC step, of this size, once every this many script runs.
#define LUA_GC_CYCLE_PERIOD 50

/* ------------------------------------------------------------------------ */
/* The script cache's dict and small helpers                                */
/* ------------------------------------------------------------------------ */

static dictType shaScriptObjectDictType = {
    dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, dictObjectDestructor, nullptr,
    nullptr, nullptr};

// Writes the SHA1 of the bytes as 40 lowercase hex characters plus a NUL, so digest needs 41
// bytes; each hash byte gives its high nibble then its low nibble, e.g. 0xA3 becomes "a3".
static void sha1hex(char *digest, const char *script, size_t len) {
    SHA1_CTX ctx;
    unsigned char hash[20];
    static const char cset[] = "0123456789abcdef";
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(script), len);
    SHA1Final(hash, &ctx);
    for (int j = 0; j < 20; j++) {
        digest[j * 2] = cset[(hash[j] & 0xF0) >> 4];
        digest[j * 2 + 1] = cset[hash[j] & 0xF];
    }
    digest[40] = '\0';
}

/* scriptingSetRunBounds; the interpreter's bytes are counted always. */
static long long lua_max_steps = 0;
// Instructions charged so far to the running script, in steps of LUA_STEP_HOOK_INSTRUCTIONS;
// evalGenericCommand resets it to 0 before each run that has a step bound, and a bound of 0
// installs no step hook at all.
static long long lua_steps = 0;
/* The error handler, kept in the registry: fetched by index on every run
 * instead of by name. */
static int lua_err_handler_ref = LUA_NOREF;
// A byte bound of 0 means no bound (luaAlloc tests it first); lua_bytes is the running total of
// what Lua holds through luaAlloc and is not reset between runs, only lowered as blocks are freed.
static size_t lua_max_bytes = 0;
static size_t lua_bytes = 0;

// Lua's allocator contract: nsize 0 frees, a null ptr allocates, anything else resizes. Example
// with lua_max_bytes 1000 and lua_bytes 900: growing a block from 100 to 300 bytes would make 900
// - 100 + 300 = 1100, so it returns null; shrinking it from 300 to 100 is always attempted.
static void *luaAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    if (ptr == nullptr) osize = 0; /* no block, no bytes */
    if (nsize == 0) {
        zfree(ptr);
        lua_bytes -= osize;
        return nullptr;
    }
    /* Only growth is refused: Lua takes a failed shrink for a broken
     * allocator. */
    if (lua_max_bytes && nsize > osize && lua_bytes - osize + nsize > lua_max_bytes) return nullptr;
    /* A refusal becomes Lua's "not enough memory" error, not a stop. */
    void *p = ztryrealloc(ptr, nsize);
    // The total moves only on success; when ztryrealloc fails the old block is still live at its
    // old size, so the count must stay as it was.
    if (p) lua_bytes = lua_bytes - osize + nsize;
    return p;
}

/* "source:line: " of the running Lua code, for errors returned as values. */
static sds luaWhere(lua_State *lua, sds s) {
    // Level 0 is the C function running now and level 1 is the Lua code that called it; a C caller
    // reports currentline -1, so nothing is added and s comes back unchanged.
    lua_Debug dbg;
    if (lua_getstack(lua, 1, &dbg) && lua_getinfo(lua, "nSl", &dbg) && dbg.currentline > 0)
        s = sdscatprintf(s, "%s:%d: ", dbg.source, dbg.currentline);
    return s;
}

/* Pushes {err = error}. */
static void luaPushErrorTable(lua_State *lua, const char *error, size_t len) {
    // Leaves exactly one value, the new table, on the stack: the key and text are consumed by
    // lua_settable.
    lua_newtable(lua);
    lua_pushstring(lua, "err");
    lua_pushlstring(lua, error, len);
    lua_settable(lua, -3);
}

// Same as luaPushErrorTable for a NUL-terminated message.
static void luaPushError(lua_State *lua, const char *error) { luaPushErrorTable(lua, error, strlen(error)); }

/* A shared "-CODE text\r\n" reply as an error table's text. */
static void luaPushSharedError(lua_State *lua, robj *err) {
    // Example: the shared text "-READONLY You can't write\r\n" becomes "READONLY You can't write";
    // one leading '-' and every trailing CR or LF are dropped, so the error table holds the bare
    // text.
    const char *s = static_cast<const char *>(err->ptr);
    size_t len = sdslen(static_cast<sds>(err->ptr));
    if (len && s[0] == '-') s++, len--;
    while (len && (s[len - 1] == '\r' || s[len - 1] == '\n')) len--;
    luaPushErrorTable(lua, s, len);
}

/* Raises the `err` field of the error table on top. */
[[noreturn]] static void luaRaiseError(lua_State *lua) {
    // Expects an error table on top; its `err` string, not the table, becomes the error value the
    // handler sees. The table stays under it, but lua_error longjmps, so the pushes are discarded
    // with the frame.
    lua_pushstring(lua, "err");
    lua_gettable(lua, -2);
    lua_error(lua);
    __builtin_unreachable();
}

/* ------------------------------------------------------------------------ */
/* Protocol reply -> Lua value                                              */
/* ------------------------------------------------------------------------ */

/* Each parser takes the reply at p (the type byte) and returns the position
 * after it, having pushed one Lua value. The reply is our own server's. */
static const char *zolvaProtocolToLuaType(lua_State *lua, const char *p);

// Reads the decimal between the type byte and the CR and sets *next past the CRLF; e.g. ":42\r\n"
// gives 42 and *next = p + 5. A text string2ll rejects yields 0. A CR must follow p, which holds
// for replies produced by the server's own reply functions.
static long long protoLen(const char *p, const char **next) {
    const char *crlf = strchr(p + 1, '\r');
    long long v = 0;
    string2ll(p + 1, crlf - p - 1, &v);
    *next = crlf + 2;
    return v;
}

// A null aggregate (length -1) becomes false. Maps become {map = {k = v}}, sets {set = {member =
// true}}, and arrays and pushes a 1-based table; e.g. "*2\r\n:1\r\n:2\r\n" gives {1, 2}. Each
// element is parsed recursively, so q always points past the last element parsed.
static const char *protoAggregate(lua_State *lua, const char *p, int kind) {
    const char *q;
    long long n = protoLen(p, &q);
    if (n == -1) { /* null array */
        lua_pushboolean(lua, 0);
        return q;
    }
    lua_newtable(lua);
    // Inside the loop the stack is outer table, "map"/"set", inner table, key, value;
    // lua_settable(-3) stores into the inner table, and a repeated map key keeps its last value.
    if (kind == '%' || kind == '~') {
        lua_pushstring(lua, kind == '%' ? "map" : "set");
        lua_newtable(lua);
        for (long long j = 0; j < n; j++) {
            q = zolvaProtocolToLuaType(lua, q);
            if (kind == '%')
                q = zolvaProtocolToLuaType(lua, q);
            else
                lua_pushboolean(lua, 1);
            lua_settable(lua, -3);
        }
        lua_settable(lua, -3);
        return q;
    }
    // Keys are pushed before parsing the element so that the element lands on top, as
    // lua_settable(-3) needs: table, index, value.
    for (long long j = 0; j < n; j++) {
        lua_pushnumber(lua, (lua_Number)(j + 1));
        q = zolvaProtocolToLuaType(lua, q);
        lua_settable(lua, -3);
    }
    return q;
}

// Every call, and so every nesting level, asks for 5 free slots; a reply nested too deep for the
// Lua stack stops the server with a panic rather than returning a partial value.
static const char *zolvaProtocolToLuaType(lua_State *lua, const char *p) {
    if (!lua_checkstack(lua, 5)) serverPanic("lua stack limit reach when parsing zolva.call reply");
    const char *q;
    switch (*p) {
    // Integers become Lua numbers (doubles), so values beyond 2^53 arrive rounded.
    case ':': {
        long long v = protoLen(p, &q);
        lua_pushnumber(lua, (lua_Number)v);
        return q;
    }
    // A -1 length is a null string and becomes false. Example of a verbatim string:
    // "=9\r\ntxt:hello\r\n" has length 9; the four bytes "txt:" are skipped and "hello" (length 5)
    // is pushed. The return skips the payload and its CRLF.
    case '$':
    case '=': {
        long long len = protoLen(p, &q);
        if (len == -1) {
            lua_pushboolean(lua, 0);
            return q;
        }
        /* A verbatim string reaches the script as its text, without the
         * format. */
        if (*p == '=' && len >= 4)
            lua_pushlstring(lua, q + 4, (size_t)len - 4);
        else
            lua_pushlstring(lua, q, (size_t)len);
        return q + len + 2;
    }
    // Status and error lines carry no length: the text runs from after the type byte to the first
    // CR.
    case '+':
    case '-': {
        const char *crlf = strchr(p + 1, '\r');
        lua_newtable(lua);
        lua_pushstring(lua, *p == '+' ? "ok" : "err");
        lua_pushlstring(lua, p + 1, crlf - p - 1);
        lua_settable(lua, -3);
        return crlf + 2;
    }
    case '*':
    case '>':
    case '%':
    case '~': return protoAggregate(lua, p, *p);
    // "_\r\n" is three bytes and "#t\r\n" four; any byte other than 't' after '#' reads as false.
    case '_':
        lua_pushnil(lua);
        return p + 3;
    case '#':
        lua_pushboolean(lua, p[1] == 't');
        return p + 4;
    // The text is copied into a NUL-terminated buffer because strtod would otherwise read past the
    // CR; a text longer than 5120 bytes is not parsed and leaves 0.0 in the {double = d} table.
    case ',': {
        const char *crlf = strchr(p + 1, '\r');
        size_t len = crlf - p - 1;
        double d = 0;
        if (len <= 5120) {
            char buf[5121];
            memcpy(buf, p + 1, len);
            buf[len] = '\0';
            d = strtod(buf, nullptr);
        }
        lua_newtable(lua);
        lua_pushstring(lua, "double");
        lua_pushnumber(lua, d);
        lua_settable(lua, -3);
        return crlf + 2;
    }
    // Big numbers are kept as their digits in a string, since a Lua number could not hold them
    // exactly.
    case '(': {
        const char *crlf = strchr(p + 1, '\r');
        lua_newtable(lua);
        lua_pushstring(lua, "big_number");
        lua_pushlstring(lua, p + 1, crlf - p - 1);
        lua_settable(lua, -3);
        return crlf + 2;
    }
    // n counts key/value pairs, so 2n values are parsed and popped before the value they describe
    // is parsed and left as the result.
    case '|': {
        /* Attributes are not shown to scripts: skip them, keep the value. */
        long long n = protoLen(p, &q);
        for (long long j = 0; j < n * 2; j++) {
            q = zolvaProtocolToLuaType(lua, q);
            lua_pop(lua, 1);
        }
        return zolvaProtocolToLuaType(lua, q);
    }
    // Any other byte means the reply text is not in the protocol this parser reads; the server
    // stops rather than guess its length.
    default: serverPanic("unknown reply type byte from a command called by a script");
    }
}

/* ------------------------------------------------------------------------ */
/* Lua value -> reply                                                       */
/* ------------------------------------------------------------------------ */

/* The value on top of the stack, replied to c (and left there). */
static void luaReplyToZolvaReply(client *c, lua_State *lua) {
    // Replies for the value on top without popping it, so callers pop afterwards; each level of
    // nesting needs 4 free slots (table, key, value, copy), and when that fails the reply gets an
    // error in place of that value.
    if (!lua_checkstack(lua, 4)) {
        /* Deep or cyclic tables end here instead of overflowing the C stack. */
        addReplyErrorFormat(c, "reached lua stack limit");
        return;
    }
    switch (lua_type(lua, -1)) {
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(lua, -1, &len);
        addReplyBulkCBuffer(c, s, len);
        break;
    }
    // Under TOKA 2 (the script client's toka, reset to 2 at each run and changed by zolva.settoka)
    // true becomes the integer 1 and false a null; under TOKA 3 it becomes a native boolean.
    case LUA_TBOOLEAN:
        if (server.lua_client->toka == 2) {
            if (lua_toboolean(lua, -1))
                addReply(c, shared.cone);
            else
                addReplyNull(c);
        } else {
            addReplyBool(c, lua_toboolean(lua, -1));
        }
        break;
    // Examples: 3.9 replies 3, -3.9 replies -3, 1e30 replies LLONG_MAX and NaN replies 0.
    case LUA_TNUMBER: {
        /* Truncated toward zero; out of range or NaN clamps instead of
         * being undefined. */
        double d = lua_tonumber(lua, -1);
        long long v;
        if (std::isnan(d))
            v = 0;
        else if (d >= 9223372036854775807.0)
            v = LLONG_MAX;
        else if (d <= -9223372036854775808.0)
            v = LLONG_MIN;
        else
            v = (long long)d;
        addReplyLongLong(c, v);
        break;
    }
    // The first of these fields with the right type decides the reply; lua_rawget skips
    // metatables, so an __index cannot make a table look like an error or status.
    case LUA_TTABLE: {
        /* err, ok, double, map, set, big_number, by raw reads. */
        lua_pushstring(lua, "err");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(lua, -1, &len);
            // A missing leading '-' is added and CR and LF become spaces so the error stays one
            // protocol line; e.g. {err = "ERR x\r\ny"} replies "-ERR x  y".
            sds err = s[0] == '-' ? sdsnewlen(s, len) : sdscatlen(sdsnew("-"), s, len);
            sdsmapchars(err, "\r\n", "  ", 2);
            addReplyErrorSds(c, err);
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        // Status text gets the same CR/LF replacement so it cannot end the status line early.
        lua_pushstring(lua, "ok");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(lua, -1, &len);
            sds ok = sdsnewlen(s, len);
            sdsmapchars(ok, "\r\n", "  ", 2);
            addReplyStatusLength(c, ok, sdslen(ok));
            sdsfree(ok);
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        lua_pushstring(lua, "double");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TNUMBER) {
            addReplyDouble(c, lua_tonumber(lua, -1));
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        // The pair count is unknown until lua_next has walked the table, hence the deferred
        // length. The key is copied to the top because the converter reads only the top; popping
        // the copy and then the value leaves the original key in place for the next lua_next.
        lua_pushstring(lua, "map");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TTABLE) {
            long len = 0;
            void *replylen = addReplyDeferredLen(c);
            lua_pushnil(lua);
            while (lua_next(lua, -2)) {
                lua_pushvalue(lua, -2); /* the key, converted on top */
                luaReplyToZolvaReply(c, lua);
                lua_pop(lua, 1);
                luaReplyToZolvaReply(c, lua);
                lua_pop(lua, 1);
                len++;
            }
            setDeferredMapLen(c, replylen, len);
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        // Only keys are members: the value is popped first, the key is copied and replied, and the
        // copy is popped so the original key is left for lua_next.
        lua_pushstring(lua, "set");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TTABLE) {
            long len = 0;
            void *replylen = addReplyDeferredLen(c);
            lua_pushnil(lua);
            while (lua_next(lua, -2)) {
                lua_pop(lua, 1);
                lua_pushvalue(lua, -1);
                luaReplyToZolvaReply(c, lua);
                lua_pop(lua, 1);
                len++;
            }
            setDeferredSetLen(c, replylen, len);
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        // Big-number text gets the same CR/LF replacement so it stays on one line.
        lua_pushstring(lua, "big_number");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(lua, -1, &len);
            sds num = sdsnewlen(s, len);
            sdsmapchars(num, "\r\n", "  ", 2);
            addReplyBigNum(c, num, sdslen(num));
            sdsfree(num);
            lua_pop(lua, 1);
            return;
        }
        lua_pop(lua, 1);

        /* An array up to the first nil. */
        void *replylen = addReplyDeferredLen(c);
        // Only the array part up to the first nil is sent: {1, nil, 3} replies a single element,
        // and string keys are ignored. With three elements the loop stops at j = 4, so the length
        // is j - 1 = 3.
        long j = 1;
        for (;; j++) {
            lua_rawgeti(lua, -1, (int)j);
            if (lua_isnil(lua, -1)) {
                lua_pop(lua, 1);
                break;
            }
            luaReplyToZolvaReply(c, lua);
            lua_pop(lua, 1);
        }
        setDeferredArrayLen(c, replylen, j - 1);
        break;
    }
    // nil, functions, userdata and threads all reply a null.
    default: addReplyNull(c); break;
    }
}

/* ------------------------------------------------------------------------ */
/* The command bridge                                                       */
/* ------------------------------------------------------------------------ */

/* Reused across calls: the argument array, and the string objects of the
 * first positions with their buffers (null when the slot is empty). */
static robj **lua_argv = nullptr;
// lua_argv_size is the count recorded for lua_argv; a slot of lua_args_cached_objects is emptied
// when luaArgObject hands its object out and refilled by luaReleaseArgv.
static int lua_argv_size = 0;
static robj *lua_args_cached_objects[LUA_CMD_OBJCACHE_SIZE];

// Called once per zolva.call after the command or a refusal; each argument is either parked in the
// cache slot of its position, dropping whatever was parked there, or released. refcount 1 means
// the command kept no reference of its own, e.g. by storing the object as a value.
static void luaReleaseArgv(client *c) {
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        if (!o) continue;
        /* Only a plain string nobody else holds goes back to the cache. */
        if (j < LUA_CMD_OBJCACHE_SIZE && o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_RAW &&
            o->refcount == 1 && sdsalloc(static_cast<sds>(o->ptr)) <= LUA_CMD_OBJCACHE_MAX_LEN) {
            if (lua_args_cached_objects[j]) decrRefCount(lua_args_cached_objects[j]);
            lua_args_cached_objects[j] = o;
        } else {
            decrRefCount(o);
        }
    }
    /* A command that rewrote its arguments replaced the array: adopt it. */
    if (c->argv != lua_argv) {
        zfree(lua_argv);
        lua_argv = c->argv;
        lua_argv_size = c->argc;
    }
    // The script client's argv fields are cleared so that nothing later frees or reuses the array
    // lua_argv still owns.
    c->argv = nullptr;
    c->argv_sized = nullptr;
    c->argc = 0;
    c->argv_bytes = 0;
}

// Reuses the position's cached object when its buffer can hold len bytes plus the terminator; the
// slot is emptied so the same object is never handed out twice. Example: a cached buffer of
// allocation 16 serves "hello" (length set to 5), while a 20-byte argument gets a new object and
// the cached one stays for a later call.
static robj *luaArgObject(int j, const char *s, size_t len) {
    robj *o = j < LUA_CMD_OBJCACHE_SIZE ? lua_args_cached_objects[j] : nullptr;
    if (o && sdsalloc(static_cast<sds>(o->ptr)) >= len) {
        lua_args_cached_objects[j] = nullptr;
        sds buf = static_cast<sds>(o->ptr);
        memcpy(buf, s, len);
        buf[len] = '\0';
        sdssetlen(buf, len);
        return o;
    }
    return createRawStringObject(s, len);
}

/* The whole reply of the scripting client, as one string; its reply state
 * is emptied. */
static sds luaTakeClientReply(client *c) {
    // Joins the static buffer and then every reply block, in order, into one string and frees the
    // blocks; the byte counters are zeroed so the next command's reply starts empty.
    sds reply = sdsnewlen(c->static_buf, c->buf_used);
    c->buf_used = 0;
    while (listLength(c->reply_list)) {
        listNode *ln = listFirst(c->reply_list);
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        if (b) {
            if (b->ref)
                reply = sdscatlen(reply, b->ref->ptr, sdslen(static_cast<sds>(b->ref->ptr)));
            else
                reply = sdscatlen(reply, b->buf, b->used);
        }
        listDelNode(c->reply_list, ln);
    }
    c->reply_bytes = 0;
    c->sent_bytes = 0;
    return reply;
}

/* Why a command may not run from this script now, or null. */
static robj *luaCommandRefusal(zolvaCommand *cmd, const char **msg) {
    *msg = nullptr;
    if (cmd->flags & CMD_WRITE) {
        int deny_write_type = writeCommandsDeniedByDiskError();
        if (server.lua_random_dirty && !server.lua_replicate_commands) {
            *msg = "Write commands not allowed after non deterministic commands. Call "
                   "zolva.replicate_commands() at the start of your script in order to switch to single commands "
                   "replication mode.";
            return nullptr;
        }
        if (server.masterhost && server.repl_slave_ro && !server.loading &&
            !(server.lua_caller->flags & CLIENT_MASTER))
            return shared.roslaveerr;
        if (server.masterhost == nullptr && deny_write_type != DISK_ERROR_TYPE_NONE) {
            if (deny_write_type == DISK_ERROR_TYPE_ZDB) return shared.bgsaveerr;
            *msg = "aof"; /* formatted by the caller */
            return nullptr;
        }
        if (replicationTooFewGoodReplicas()) return shared.noreplicaserr;
    }
    /* A script that has written is never cut in the middle by memory. */
    if (server.maxmemory && !server.loading && !server.masterhost && !server.lua_write_dirty && server.lua_oom &&
        (cmd->flags & CMD_USE_MEMORY))
        return shared.oomerr;
    return nullptr;
}

// The common path of zolva.call (raise_error 1) and zolva.pcall (0): the Lua arguments become
// string objects, the command is checked and run on the script client, its reply is parsed into
// one Lua value on the stack, and the arguments are released. Errors come back as {err = text}
// tables, and are also raised when raise_error is set.
static int luaZolvaGenericCommand(lua_State *lua, int raise_error) {
    // Guards against a command run by a script re-entering zolva.call (e.g. through a debug hook)
    // while lua_argv is in use; the nested call gets an error table, not raised even under
    // zolva.call.
    static int inuse = 0;
    client *c = server.lua_client;
    int argc = lua_gettop(lua);

    if (inuse) {
        const char *recursion_warning =
            "luaZolvaGenericCommand() recursive call detected. Are you doing funny stuff with Lua debug hooks?";
        serverLog(LL_WARNING, "%s", recursion_warning);
        luaPushError(lua, recursion_warning);
        return 1;
    }
    if (argc == 0) {
        luaPushError(lua, "Please specify at least one argument for zolva.call()");
        if (raise_error) luaRaiseError(lua);
        return 1;
    }

    // The array only grows to fit the largest argument count seen; objects are written from index
    // 0 each time.
    if (lua_argv_size < argc) {
        lua_argv = static_cast<robj **>(zrealloc(lua_argv, sizeof(robj *) * argc));
        lua_argv_size = argc;
    }
    for (int j = 0; j < argc; j++) {
        char dbuf[64];
        const char *s = nullptr;
        size_t len = 0;
        // Numbers are formatted with %.17g so they round-trip: 3 gives "3" and 0.1 gives
        // "0.10000000000000001". Only true strings and numbers are accepted, so booleans, nil and
        // tables are refused.
        if (lua_type(lua, j + 1) == LUA_TNUMBER) {
            len = (size_t)snprintf(dbuf, sizeof(dbuf), "%.17g", (double)lua_tonumber(lua, j + 1));
            s = dbuf;
        } else if (lua_type(lua, j + 1) == LUA_TSTRING) {
            s = lua_tolstring(lua, j + 1, &len);
        }
        // The objects already built are released before the error, so a bad argument in the middle
        // leaks nothing; their cache positions are not refilled.
        if (!s) {
            for (int k = 0; k < j; k++) decrRefCount(lua_argv[k]);
            luaPushError(lua, "Lua zolva() command arguments must be strings or integers");
            if (raise_error) luaRaiseError(lua);
            return 1;
        }
        lua_argv[j] = luaArgObject(j, s, len);
    }

    // From here on every exit must call luaReleaseArgv, clear c->user and decrement inuse before
    // any raise, because luaRaiseError longjmps past this frame.
    inuse++;
    c->argv = lua_argv;
    c->argc = argc;
    c->argv_bytes = 0;
    // Borrowing the calling client's user makes ACL checks run against whoever sent EVAL; it is
    // cleared again on both exits.
    c->user = server.lua_caller->user;
    if (ldbIsStepping()) ldbLogZolvaCommand(c->argv, argc);

    /* The checks, each an error value. */
    const char *refusal = nullptr;
    robj *shared_refusal = nullptr;
    sds aof_error = nullptr;
    zolvaCommand *cmd = lookupCommand(static_cast<sds>(c->argv[0]->ptr));
    int acl_res = ACL_OK;
    if (!cmd) {
        refusal = "Unknown Zolva command called from Lua script";
    } else if ((cmd->arity > 0 && cmd->arity != argc) || argc < -cmd->arity) {
        refusal = "Wrong number of args calling Zolva command From Lua script";
    } else if (cmd->flags & CMD_NO_SCRIPT) {
        refusal = "This Zolva command is not allowed from scripts";
    }
    // On a denial the ACL log entry is written first, then the denial kind is mapped to one of the
    // texts below.
    if (!refusal && ACLCheckAllPerm) {
        c->cmd = c->last_cmd = cmd;
        int argpos = 0;
        acl_res = ACLCheckAllPerm(c, &argpos);
        if (acl_res != ACL_OK) {
            addACLLogEntry(c, acl_res, argpos, nullptr);
            switch (acl_res) {
            case ACL_DENIED_CHANNEL:
                refusal = "The user executing the script can't publish to the channel mentioned in the command";
                break;
            case ACL_DENIED_KEY:
                refusal = "The user executing the script can't access at least one of the keys mentioned in the "
                          "command arguments";
                break;
            case ACL_DENIED_CMD: refusal = "The user executing the script can't run this command or subcommand"; break;
            default: refusal = "The user executing the script is lacking the permissions for the command"; break;
            }
        }
    }
    // The disk-error text is built only here because it needs the saved errno; aof_error owns it
    // until the error exit frees it.
    if (!refusal) {
        shared_refusal = luaCommandRefusal(cmd, &refusal);
        if (refusal && !strcmp(refusal, "aof")) {
            aof_error = sdscatprintf(sdsempty(), "MISCONF Errors writing to the AOF file: %s",
                                     strerror(aofLastWriteErrno()));
            refusal = aof_error;
        }
    }
    // Cluster checks are skipped for scripts sent by the master link and while loading, the same
    // exemptions as the read-only replica check.
    if (!refusal && !shared_refusal && server.cluster_enabled && !server.loading &&
        !(server.lua_caller->flags & CLIENT_MASTER))
        refusal = clusterScriptRefusal(c, server.lua_caller, cmd);
    // Error exit: the error table is pushed before the arguments are released, since
    // luaPushSharedError and luaPushError may still read the texts, and aof_error is freed before
    // any raise.
    if (refusal || shared_refusal) {
        if (shared_refusal)
            luaPushSharedError(lua, shared_refusal);
        else
            luaPushError(lua, refusal);
        if (aof_error) sdsfree(aof_error);
        luaReleaseArgv(c);
        c->user = nullptr;
        inuse--;
        if (raise_error) luaRaiseError(lua);
        return 1;
    }

    // Both flags are set before the command runs: a random command makes later writes refusable in
    // verbatim replication mode, and a write makes the script unkillable, exempts later commands
    // from the memory check and blocks zolva.replicate_commands.
    if (cmd->flags & CMD_RANDOM) server.lua_random_dirty = 1;
    if (cmd->flags & CMD_WRITE) server.lua_write_dirty = 1;

    /* Effects replication: the first write opens the MULTI bracket, unless
     * the caller's own EXEC already does. */
    if (server.lua_replicate_commands && !server.lua_multi_emitted && !(server.lua_caller->flags & CLIENT_MULTI) &&
        server.lua_write_dirty && server.lua_repl != PROPAGATE_NONE) {
        // lua_multi_emitted is reset per run by evalGenericCommand, which also propagates the
        // matching EXEC and clears CLIENT_MULTI from the script client after the run.
        execCommandPropagateMulti(server.lua_caller->db->id);
        server.lua_multi_emitted = 1;
        c->flags |= CLIENT_MULTI;
    }

    // Commands propagate themselves only in effects mode, each to the targets zolva.set_repl left
    // in lua_repl; otherwise the EVAL itself is what gets propagated.
    int call_flags = CALL_SLOWLOG | CALL_STATS;
    if (server.lua_replicate_commands) {
        if (server.lua_repl & PROPAGATE_AOF) call_flags |= CALL_PROPAGATE_AOF;
        if (server.lua_repl & PROPAGATE_REPL) call_flags |= CALL_PROPAGATE_REPL;
    }
    c->cmd = c->last_cmd = cmd;
    call(c, call_flags);
    // The script client is created with CLIENT_DENY_BLOCKING, so a command run here must have
    // replied instead of blocking.
    serverAssert((c->flags & CLIENT_BLOCKED) == 0);

    sds reply = luaTakeClientReply(c);
    zolvaProtocolToLuaType(lua, reply);
    if (ldbIsStepping()) ldbLogZolvaReply(reply, sdslen(reply));
    // Only an error at the top level raises under zolva.call; errors nested inside an array reach
    // the script as {err = ...} elements.
    int is_error = reply[0] == '-';
    /* Orders that depend on the hash table's layout are sorted, so the
     * script (replicated as itself) sees the same on every server. */
    if ((cmd->flags & CMD_TO_SORT) && !server.lua_replicate_commands && reply[0] == '*' && reply[1] != '-') {
        lua_getglobal(lua, "table");
        lua_pushstring(lua, "sort");
        lua_gettable(lua, -2);
        lua_pushvalue(lua, -3);
        if (lua_pcall(lua, 1, 0, 0)) lua_pop(lua, 1); /* unsortable: left as it came */
        lua_pop(lua, 1);
    }
    sdsfree(reply);

    // The reply value stays on the stack as the result; the arguments are released only after the
    // reply was parsed.
    luaReleaseArgv(c);
    c->user = nullptr;
    inuse--;
    // Raised only after all cleanup, because lua_error never returns here.
    if (raise_error && is_error) luaRaiseError(lua);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* The zolva table                                                          */
/* ------------------------------------------------------------------------ */

static int luaZolvaCallCommand(lua_State *lua) { return luaZolvaGenericCommand(lua, 1); }
// Same command path as zolva.call, but errors come back as {err = ...} tables instead of being
// raised.
static int luaZolvaPCallCommand(lua_State *lua) { return luaZolvaGenericCommand(lua, 0); }

// Needs exactly one argument; a number is hashed as its string form, and any value lua_tolstring
// cannot convert (table, nil, boolean) is hashed as the empty string.
static int luaZolvaSha1hexCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) {
        lua_pushstring(lua, "wrong number of arguments");
        return lua_error(lua);
    }
    char digest[41];
    size_t len = 0;
    const char *s = lua_tolstring(lua, 1, &len);
    if (!s) s = "", len = 0;
    sha1hex(digest, s, len);
    lua_pushstring(lua, digest);
    return 1;
}

/* error_reply and status_reply: {field = the one string argument}. */
static int luaReturnSingleFieldTable(lua_State *lua, const char *field) {
    // A wrong call returns an error table prefixed with the script's "source:line: " instead of
    // raising. On success the stack is argument, new table, field name, copy of the argument
    // (index -3 at that moment), and lua_settable leaves only the table to return.
    if (lua_gettop(lua) != 1 || lua_type(lua, -1) != LUA_TSTRING) {
        sds msg = luaWhere(lua, sdsempty());
        msg = sdscat(msg, "wrong number or type of arguments");
        luaPushErrorTable(lua, msg, sdslen(msg));
        sdsfree(msg);
        return 1;
    }
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushvalue(lua, -3);
    lua_settable(lua, -3);
    return 1;
}

static int luaZolvaErrorReplyCommand(lua_State *lua) { return luaReturnSingleFieldTable(lua, "err"); }
static int luaZolvaStatusReplyCommand(lua_State *lua) { return luaReturnSingleFieldTable(lua, "ok"); }

// Refused once the script has written, since its writes so far were not propagated one by one.
// Reseeding from rand() means math.random no longer repeats the same sequence per run, which is
// acceptable only because the effects, not the script, are what replicate.
static int luaZolvaReplicateCommandsCommand(lua_State *lua) {
    if (server.lua_write_dirty) {
        lua_pushboolean(lua, 0);
    } else {
        server.lua_replicate_commands = 1;
        /* From now on the numbers need not repeat: the effects replicate. */
        zolvaSrand48((int32_t)rand());
        lua_pushboolean(lua, 1);
    }
    return 1;
}

// Requires effects mode and exactly one argument. The flags must be a whole number from
// PROPAGATE_NONE to PROPAGATE_AOF | PROPAGATE_REPL: 1.5 fails the floor test, and NaN fails the
// range test.
static int luaZolvaSetReplCommand(lua_State *lua) {
    if (!server.lua_replicate_commands) {
        lua_pushstring(lua, "You can set the replication behavior only after turning on single commands "
                            "replication with zolva.replicate_commands().");
        return lua_error(lua);
    }
    if (lua_gettop(lua) != 1) {
        lua_pushstring(lua, "zolva.set_repl() requires two arguments.");
        return lua_error(lua);
    }
    lua_Number flags = lua_tonumber(lua, -1);
    if (!(flags >= PROPAGATE_NONE && flags <= (PROPAGATE_AOF | PROPAGATE_REPL)) || flags != std::floor(flags)) {
        lua_pushstring(lua, "Invalid replication flags. Use REPL_AOF, REPL_REPLICA, REPL_ALL or REPL_NONE.");
        return lua_error(lua);
    }
    server.lua_repl = (int)flags;
    return 0;
}

// The level must be a number from LL_DEBUG to LL_WARNING; a message under the server's verbosity
// returns before any string is built. Strings and numbers are joined with single spaces and other
// argument types are skipped.
static int luaLogCommand(lua_State *lua) {
    int argc = lua_gettop(lua);
    if (argc < 2) {
        lua_pushstring(lua, "zolva.log() requires two arguments or more.");
        return lua_error(lua);
    }
    if (!lua_isnumber(lua, 1)) {
        lua_pushstring(lua, "First argument must be a number (log level).");
        return lua_error(lua);
    }
    lua_Number level = lua_tonumber(lua, 1);
    if (!(level >= LL_DEBUG && level <= LL_WARNING)) {
        lua_pushstring(lua, "Invalid debug level.");
        return lua_error(lua);
    }
    if ((int)level < server.verbosity) return 0;
    sds log = sdsempty();
    for (int j = 2; j <= argc; j++) {
        int t = lua_type(lua, j);
        if (t != LUA_TSTRING && t != LUA_TNUMBER) continue;
        size_t len;
        const char *s = lua_tolstring(lua, j, &len);
        if (j != 2) log = sdscatlen(log, " ", 1);
        log = sdscatlen(log, s, len);
    }
    serverLogRaw((int)level, log);
    sdsfree(log);
    return 0;
}

// Sets the protocol version of the script client, which decides how the replies of later
// zolva.call commands look and how Lua booleans are replied; evalGenericCommand sets it back to 2
// before each run.
static int luaSetTokaCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) {
        lua_pushstring(lua, "zolva.settoka() requires one argument.");
        return lua_error(lua);
    }
    lua_Number toka = lua_tonumber(lua, -1);
    if (toka != 2 && toka != 3) {
        lua_pushstring(lua, "TOKA version must be 2 or 3.");
        return lua_error(lua);
    }
    server.lua_client->toka = (int)toka;
    return 0;
}

/* zolva.breakpoint and zolva.debug are the debugger's (debugger.cpp). */

/* ------------------------------------------------------------------------ */
/* Deterministic random numbers                                             */
/* ------------------------------------------------------------------------ */

static uint64_t rand48_state = 0x330E;

// The 48-bit state puts the 32-bit seed in its high bits and the constant 0x330E in its low 16, so
// seed 1 gives 0x1330E; evalGenericCommand seeds 0 before each run so math.random repeats per
// script.
void zolvaSrand48(int32_t seedval) { rand48_state = ((uint64_t)(uint32_t)seedval << 16) | 0x330E; }

// One step of the 48-bit linear congruential generator, state = (0x5DEECE66D * state + 11) mod
// 2^48; shifting right by 17 keeps the top 31 bits, so the result is never negative.
int32_t zolvaLrand48(void) {
    rand48_state = (0x5DEECE66DULL * rand48_state + 11) & ((1ULL << 48) - 1);
    return (int32_t)(rand48_state >> 17);
}

/* An integer argument, clamped into int instead of an undefined cast. */
static int luaClampedInt(lua_State *L, int arg) {
    lua_Number d = luaL_checknumber(L, arg);
    if (std::isnan(d)) return 0;
    if (d > INT_MAX) return INT_MAX;
    if (d < INT_MIN) return INT_MIN;
    return (int)d;
}

static int zolva_math_random(lua_State *L) {
    // r lies in [0, 1) because the 31-bit value is reduced modulo 2147483647 before dividing by
    // it.
    lua_Number r = (lua_Number)(zolvaLrand48() % 2147483647) / (lua_Number)2147483647;
    switch (lua_gettop(L)) {
    case 0: lua_pushnumber(L, r); break;
    case 1: {
        int u = luaClampedInt(L, 1);
        luaL_argcheck(L, 1 <= u, 1, "interval is empty");
        // math.random(u) gives floor(r * u) + 1, from 1 to u; e.g. u = 10 and r = 0.73 give 8.
        lua_pushnumber(L, std::floor(r * u) + 1);
        break;
    }
    case 2: {
        int l = luaClampedInt(L, 1);
        int u = luaClampedInt(L, 2);
        luaL_argcheck(L, l <= u, 2, "interval is empty");
        // math.random(l, u) scales over u - l + 1 values computed in doubles, so a wide interval
        // cannot overflow int; e.g. l = 3, u = 5 and r = 0.5 give floor(1.5) + 3 = 4.
        lua_pushnumber(L, std::floor(r * ((lua_Number)u - l + 1)) + l);
        break;
    }
    default: return luaL_error(L, "wrong number of arguments");
    }
    return 1;
}

static int zolva_math_randomseed(lua_State *L) {
    // A missing or non-numeric seed raises through luaL_checknumber; the seed only lasts until the
    // next run reseeds with 0.
    zolvaSrand48(luaClampedInt(L, 1));
    return 0;
}

/* ------------------------------------------------------------------------ */
/* The sandbox                                                              */
/* ------------------------------------------------------------------------ */

static const char *const lua_libraries_allow_list[] = {"string", "cjson", "bit", "cmsgpack", "math", "table",
                                                       "struct", nullptr};
// Names the scripting API itself adds to the globals during initialization.
static const char *const zolva_api_allow_list[] = {"zolva", "__zolva__err__handler", nullptr};
static const char *const lua_builtins_allow_list[] = {
    "xpcall", "tostring",    "getfenv",  "setmetatable", "next",     "assert", "tonumber",
    "rawequal", "collectgarbage", "getmetatable", "rawset", "pcall",  "coroutine", "type",
    "_G",     "select",      "unpack",   "gcinfo",       "pairs",    "rawget", "loadstring",
    "ipairs", "_VERSION",    "setfenv",  "load",         "error",    "print",  nullptr};
static const char *const lua_builtins_not_documented_allow_list[] = {"newproxy", nullptr};
// debug may be added while the libraries load, because the error handler chunk takes a local copy
// of it and then sets the global to nil.
static const char *const lua_builtins_removed_after_initialization_allow_list[] = {"debug", nullptr};
// Listing a name here only keeps its refusal out of the warning log; it is still not stored.
static const char *const deny_list[] = {"dofile", "loadfile", nullptr};

// Linear scan of a nullptr-terminated list with exact, case-sensitive comparison.
static bool inList(const char *const *list, const char *name) {
    for (; *list; list++)
        if (!strcmp(*list, name)) return true;
    return false;
}

// The __newindex of the globals during initialization; Lua calls it with (table, key, value) for
// absent keys only. The key is copied before lua_tostring, which would otherwise turn a numeric
// key into a string in place. Refused names are dropped without an error; allowed ones are stored
// with lua_rawset so this handler is not called again.
static int luaNewIndexAllowList(lua_State *lua) {
    if (lua_gettop(lua) != 3) {
        serverLog(LL_WARNING, "malicious code trying to call luaNewIndexAllowList with wrong arguments");
        luaL_error(lua, "Wrong number of arguments to luaNewIndexAllowList");
    }
    if (!lua_istable(lua, -3)) luaL_error(lua, "first argument to luaNewIndexAllowList must be a table");
    if (!lua_isstring(lua, -2) && !lua_isnumber(lua, -2))
        luaL_error(lua, "Second argument to luaNewIndexAllowList must be a string or number");
    lua_pushvalue(lua, -2);
    const char *name = lua_tostring(lua, -1);
    bool allowed = inList(lua_libraries_allow_list, name) || inList(zolva_api_allow_list, name) ||
                   inList(lua_builtins_allow_list, name) || inList(lua_builtins_not_documented_allow_list, name) ||
                   inList(lua_builtins_removed_after_initialization_allow_list, name);
    if (!allowed) {
        if (!inList(deny_list, name))
            serverLog(LL_WARNING,
                      "A key '%s' was added to Lua globals which is not on the globals allow list nor listed on the "
                      "deny list.",
                      name);
        // The stack is table, key, value, key copy: the copy is popped and lua_rawset(-3) stores
        // the value under the original key.
        lua_pop(lua, 1);
        return 0;
    }
    lua_pop(lua, 1);
    lua_rawset(lua, -3);
    return 0;
}

// The __index of the globals after initialization: reading any global that does not exist raises,
// so a misspelled name fails instead of yielding nil. The key is copied for lua_tostring as in
// luaNewIndexAllowList.
static int luaProtectedTableError(lua_State *lua) {
    if (lua_gettop(lua) != 2) {
        serverLog(LL_WARNING, "malicious code trying to call luaProtectedTableError with wrong arguments");
        luaL_error(lua, "Wrong number of arguments to luaProtectedTableError");
    }
    if (!lua_isstring(lua, -1) && !lua_isnumber(lua, -1))
        luaL_error(lua, "Second argument to luaProtectedTableError must be a string or number");
    lua_pushvalue(lua, -1);
    const char *name = lua_tostring(lua, -1);
    luaL_error(lua, "Script attempted to access nonexistent global variable '%s'", name);
    return 0;
}

/* The table on top, every table reachable from it and their metatables. */
static void luaSetTableProtectionRecursively(lua_State *lua) {
    if (lua_isreadonlytable(lua, -1)) return;
    if (!lua_checkstack(lua, 2)) serverPanic("lua stack limit reached while protecting the globals");
    lua_enablereadonlytable(lua, -1, 1);
    if (lua_getmetatable(lua, -1)) {
        luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1);
    }
    lua_pushnil(lua);
    while (lua_next(lua, -2)) {
        if (lua_istable(lua, -1)) luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1);
    }
}

// Calls the library opener with its name as the one argument, the way Lua's own library loading
// does; any global the opener sets goes through luaNewIndexAllowList.
static void luaLoadLib(lua_State *lua, const char *libname, lua_CFunction luafunc) {
    lua_pushcfunction(lua, luafunc);
    lua_pushstring(lua, libname);
    lua_call(lua, 1, 0);
}

// Both helpers store into the table on top of the stack and leave it there.
static void luaSetField(lua_State *lua, const char *name, lua_CFunction f) {
    lua_pushstring(lua, name);
    lua_pushcfunction(lua, f);
    lua_settable(lua, -3);
}

static void luaSetNumberField(lua_State *lua, const char *name, int v) {
    lua_pushstring(lua, name);
    lua_pushnumber(lua, v);
    lua_settable(lua, -3);
}

// setup is 1 on the first start and 0 when SCRIPT FLUSH rebuilds the interpreter, which keeps the
// script client and the debugger state. The order matters: the allow-list guard before the
// libraries, then the zolva table, the math overrides and the error handler, and the read-only
// protection last, since after it no global can be added.
void scriptingInit(int setup) {
    lua_State *lua = lua_newstate(luaAlloc, nullptr);
    serverAssert(lua != nullptr);

    if (setup) {
        server.lua_client = nullptr;
        server.lua_caller = nullptr;
        server.lua_cur_script = nullptr;
        server.lua_timedout = 0;
        ldbInit();
    }

    /* The allow-list guard decides which globals the libraries may add. */
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    lua_newtable(lua);
    lua_pushstring(lua, "__newindex");
    lua_pushcfunction(lua, luaNewIndexAllowList);
    lua_rawset(lua, -3);
    lua_setmetatable(lua, -2);
    lua_pop(lua, 1);

    // The base library takes the empty name, so its functions land directly in the globals.
    luaLoadLib(lua, "", luaopen_base);
    luaLoadLib(lua, LUA_TABLIBNAME, luaopen_table);
    luaLoadLib(lua, LUA_STRLIBNAME, luaopen_string);
    luaLoadLib(lua, LUA_MATHLIBNAME, luaopen_math);
    luaLoadLib(lua, LUA_DBLIBNAME, luaopen_debug);
    luaLoadLib(lua, "cjson", luaopen_cjson);
    luaLoadLib(lua, "struct", luaopen_struct);
    luaLoadLib(lua, "cmsgpack", luaopen_cmsgpack);
    luaLoadLib(lua, "bit", luaopen_bit);

    // A fresh cache dict each time: scriptingRelease freed the previous one together with the old
    // interpreter.
    server.lua_scripts = dictCreate(&shaScriptObjectDictType, nullptr);
    server.lua_scripts_mem = 0;

    lua_newtable(lua);
    luaSetField(lua, "call", luaZolvaCallCommand);
    luaSetField(lua, "pcall", luaZolvaPCallCommand);
    luaSetField(lua, "log", luaLogCommand);
    luaSetNumberField(lua, "LOG_DEBUG", LL_DEBUG);
    luaSetNumberField(lua, "LOG_VERBOSE", LL_VERBOSE);
    luaSetNumberField(lua, "LOG_NOTICE", LL_NOTICE);
    luaSetNumberField(lua, "LOG_WARNING", LL_WARNING);
    luaSetField(lua, "settoka", luaSetTokaCommand);
    luaSetField(lua, "sha1hex", luaZolvaSha1hexCommand);
    luaSetField(lua, "error_reply", luaZolvaErrorReplyCommand);
    luaSetField(lua, "status_reply", luaZolvaStatusReplyCommand);
    luaSetField(lua, "replicate_commands", luaZolvaReplicateCommandsCommand);
    luaSetField(lua, "set_repl", luaZolvaSetReplCommand);
    luaSetNumberField(lua, "REPL_NONE", PROPAGATE_NONE);
    luaSetNumberField(lua, "REPL_AOF", PROPAGATE_AOF);
    luaSetNumberField(lua, "REPL_SLAVE", PROPAGATE_REPL);
    // REPL_SLAVE and REPL_REPLICA are two names for the same value.
    luaSetNumberField(lua, "REPL_REPLICA", PROPAGATE_REPL);
    luaSetNumberField(lua, "REPL_ALL", PROPAGATE_AOF | PROPAGATE_REPL);
    luaSetField(lua, "breakpoint", luaZolvaBreakpointCommand);
    luaSetField(lua, "debug", luaZolvaDebugCommand);
    lua_setglobal(lua, "zolva");

    // The math library's random functions are replaced by the seeded generator above, so a script
    // run twice from the same seed draws the same numbers.
    lua_getglobal(lua, "math");
    luaSetField(lua, "random", zolva_math_random);
    luaSetField(lua, "randomseed", zolva_math_randomseed);
    lua_pop(lua, 1);

    /* The error handler adds where the error happened: two levels up, or
     * three when two is a native function (error(), zolva.call). The debug
     * library stays reachable to it alone. */
    static const char errh_func[] =
        "local dbg = debug\n"
        "debug = nil\n"
        "function __zolva__err__handler(err)\n"
        "  local i = dbg.getinfo(2,'nSl')\n"
        "  if i and i.what == 'C' then\n"
        "    i = dbg.getinfo(3,'nSl')\n"
        "  end\n"
        "  if type(err) ~= 'string' then\n"
        "    return err\n"
        "  end\n"
        "  if i then\n"
        "    return i.source .. ':' .. i.currentline .. ': ' .. err\n"
        "  else\n"
        "    return err\n"
        "  end\n"
        "end\n";
    // The chunk is part of the server itself, so failing to compile it is fatal; running it
    // defines the handler and leaves debug reachable only through its local.
    serverAssert(luaL_loadbuffer(lua, errh_func, sizeof(errh_func) - 1, "@err_handler_def") == 0);
    lua_pcall(lua, 0, 0, 0);
    lua_getglobal(lua, "__zolva__err__handler");
    // luaL_ref pops the handler and keeps it in the registry; evalGenericCommand pushes it by this
    // index as the message handler of every run.
    lua_err_handler_ref = luaL_ref(lua, LUA_REGISTRYINDEX);

    if (server.lua_client == nullptr) {
        server.lua_client = createClient(nullptr);
        // CLIENT_DENY_BLOCKING makes commands called by a script reply instead of blocking, which
        // the assertion after call() in luaZolvaGenericCommand relies on.
        server.lua_client->flags |= CLIENT_SCRIPT | CLIENT_DENY_BLOCKING;
    }

    /* From now on reading a missing global is an error, and nothing
     * reachable from the globals can be changed. */
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    lua_newtable(lua);
    lua_pushstring(lua, "__index");
    lua_pushcfunction(lua, luaProtectedTableError);
    lua_rawset(lua, -3);
    lua_setmetatable(lua, -2);
    luaSetTableProtectionRecursively(lua);
    lua_pop(lua, 1);
    /* Strings share one metatable, reachable through getmetatable(""): a
     * script changing it would change the string methods of every later
     * script. */
    lua_pushstring(lua, "");
    if (lua_getmetatable(lua, -1)) {
        luaSetTableProtectionRecursively(lua);
        lua_pop(lua, 1);
    }
    lua_pop(lua, 1);

    // server.lua is published only once the state is complete, the last step of initialization.
    server.lua = lua;
}

// The cache dict is freed before the state; lua_close then frees every compiled script held in the
// registry.
void scriptingRelease(int async) {
    (void)async; /* the cache is small next to a data set: freed here either way */
    dictRelease(server.lua_scripts);
    server.lua_scripts = nullptr;
    server.lua_scripts_mem = 0;
    lua_close(server.lua);
    server.lua = nullptr;
}

/* ------------------------------------------------------------------------ */
/* The script cache                                                         */
/* ------------------------------------------------------------------------ */

sds luaCreateFunction(client *c, robj *body) {
    lua_State *lua = server.lua;
    // "f_" plus 40 hex characters plus the terminator make 43 bytes.
    char funcname[43];
    robj *b = getDecodedObject(body);
    const char *src = static_cast<const char *>(b->ptr);
    size_t len = sdslen(static_cast<sds>(b->ptr));

    funcname[0] = 'f';
    funcname[1] = '_';
    sha1hex(funcname + 2, src, len);
    sds sha = sdsnewlen(funcname + 2, 40);
    dictEntry *de = dictFind(server.lua_scripts, sha);
    if (de) {
        sdsfree(sha);
        decrRefCount(b);
        return static_cast<sds>(dictGetKey(de));
    }

    if (luaL_loadbuffer(lua, src, len, "@user_script")) {
        if (c) addReplyErrorFormat(c, "Error compiling script (new function): %s\n", lua_tostring(lua, -1));
        lua_pop(lua, 1);
        sdsfree(sha);
        decrRefCount(b);
        return nullptr;
    }
    serverAssert(lua_isfunction(lua, -1));
    // lua_setfield pops the compiled function, so a successful call leaves the stack as it found
    // it.
    lua_setfield(lua, LUA_REGISTRYINDEX, funcname);

    /* The cache keeps a copy: the argument may be a shared or embedded
     * object, or a large request buffer. */
    robj *copy = createRawStringObject(src, len);
    decrRefCount(b);
    int retval = dictAdd(server.lua_scripts, sha, copy);
    serverAssert(retval == DICT_OK);
    // Counts the key's and body's allocations plus the object header; the dict's own entries and
    // slots are added by scriptingCacheMemory.
    server.lua_scripts_mem += sdsAllocSize(sha) + sizeof(robj) + sdsAllocSize(static_cast<sds>(copy->ptr));
    return sha;
}

size_t scriptingLuaMemory(void) {
    // LUA_GCCOUNT reports whole kilobytes, so the result is a multiple of 1024 and drops any
    // remainder below 1 KB.
    return server.lua ? (size_t)lua_gc(server.lua, LUA_GCCOUNT, 0) * 1024 : 0;
}

size_t scriptingCacheMemory(void) {
    if (!server.lua_scripts) return 0;
    // Example: 10 cached scripts in a table of 16 slots add 10 dictEntry sizes and 16 pointer
    // sizes to the bytes counted at insertion.
    return server.lua_scripts_mem + dictSize(server.lua_scripts) * sizeof(dictEntry) +
           dictSlots(server.lua_scripts) * sizeof(dictEntry *);
}

unsigned long scriptingCachedScripts(void) { return server.lua_scripts ? dictSize(server.lua_scripts) : 0; }

// Writes each cached body as one "lua" auxiliary field and returns 1, or -1 at the first write
// error; the iterator is released on both paths, and a missing cache writes nothing.
int scriptingSaveAuxFields(rio *zdb) {
    if (!server.lua_scripts) return 1;
    dictIterator *di = dictGetIterator(server.lua_scripts);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        robj *body = static_cast<robj *>(dictGetVal(de));
        if (zdbSaveAuxField(zdb, "lua", 3, body->ptr, sdslen(static_cast<sds>(body->ptr))) == -1) {
            dictReleaseIterator(di);
            return -1;
        }
    }
    dictReleaseIterator(di);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Running scripts                                                          */
/* ------------------------------------------------------------------------ */

/* KEYS and ARGV, fresh arrays of strings; the globals' read-only flag is
 * lifted for these two stores only. */
static void luaSetGlobalArray(lua_State *lua, const char *var, robj **elev, int elec) {
    lua_newtable(lua);
    for (int j = 0; j < elec; j++) {
        robj *o = getDecodedObject(elev[j]);
        lua_pushlstring(lua, static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
        decrRefCount(o);
        lua_rawseti(lua, -2, j + 1);
    }
    lua_enablereadonlytable(lua, LUA_GLOBALSINDEX, 0);
    lua_setglobal(lua, var);
    lua_enablereadonlytable(lua, LUA_GLOBALSINDEX, 1);
}

// Runs every LUA_HOOK_INSTRUCTIONS instructions. The first time the elapsed milliseconds reach the
// time limit it logs, enters the timed-out state once and protects the caller; from then on each
// call serves pending events, through which SCRIPT KILL can set lua_kill.
static void luaMaskCountHook(lua_State *lua, lua_Debug *ar) {
    (void)ar;
    long long elapsed = (long long)((getMonotonicUs() - server.lua_time_start) / 1000);
    if (elapsed >= server.lua_time_limit && server.lua_timedout == 0) {
        serverLog(LL_WARNING,
                  "Lua slow script detected: still in execution after %lld milliseconds. You can try killing the "
                  "script using the SCRIPT KILL command. Script SHA1 is: %s",
                  elapsed, server.lua_cur_script);
        server.lua_timedout = 1;
        blockingOperationStarts();
        /* The caller must outlive the events served meanwhile. */
        protectClient(server.lua_caller);
    }
    if (server.lua_timedout) processEventsWhileBlocked();
    if (server.lua_kill) {
        serverLog(LL_WARNING, "Lua script killed by user with SCRIPT KILL.");
        /* Every line from now on, so that a script catching the error is
         * stopped again at once. */
        lua_sethook(lua, luaMaskCountHook, LUA_MASKLINE, 0);
        lua_pushstring(lua, "Script killed by user with SCRIPT KILL...");
        lua_error(lua);
    }
}

// Either bound may be 0 to turn it off; the step bound applies from the next run on, the byte
// bound to the very next allocation.
void scriptingSetRunBounds(long long max_steps, size_t max_bytes) {
    lua_max_steps = max_steps;
    lua_max_bytes = max_bytes;
}

// Period of the step hook while under the bound; lua_steps grows by this much per call.
#define LUA_STEP_HOOK_INSTRUCTIONS 1000

/* Past the bound, every instruction raises again, so that a script which
 * catches the error is stopped at once. */
static void luaStepLimitHook(lua_State *lua, lua_Debug *ar) {
    (void)ar;
    // The charge is coarse: with a bound of 2500 the calls at 1000 and 2000 pass and the one at
    // 3000 raises, so a script may run up to 1000 instructions past the bound.
    lua_steps += LUA_STEP_HOOK_INSTRUCTIONS;
    if (lua_steps <= lua_max_steps) return;
    lua_sethook(lua, luaStepLimitHook, LUA_MASKCOUNT, 1);
    lua_pushstring(lua, "Script exceeded its step limit");
    lua_error(lua);
}

/* The text of a Lua error value. */
static const char *luaErrorText(lua_State *lua) {
    if (lua_istable(lua, -1)) {
        lua_pushstring(lua, "err");
        lua_rawget(lua, -2);
        if (lua_type(lua, -1) == LUA_TSTRING) {
            lua_replace(lua, -2);
        } else {
            lua_pop(lua, 1);
        }
    }
    const char *msg = lua_tostring(lua, -1);
    return msg ? msg : "(error object is not a string)";
}

// argv is EVAL|EVALSHA, the body or its SHA1, numkeys, the keys, then the other arguments. Per-run
// state is reset first, the function is found or compiled, a single bounding hook is installed,
// the script runs on the handler and function pushed on the stack, and the replication of the
// script or of its effects is settled last.
static void evalGenericCommand(client *c, int evalsha) {
    lua_State *lua = server.lua;
    char funcname[43];
    long long numkeys;
    static long gc_count = 0;

    zolvaSrand48(0);
    server.lua_write_dirty = 0;
    server.lua_random_dirty = 0;
    server.lua_multi_emitted = 0;
    // Every run starts in verbatim mode unless the server always replicates effects, and with both
    // propagation targets enabled.
    server.lua_replicate_commands = server.lua_always_replicate_commands;
    server.lua_repl = PROPAGATE_AOF | PROPAGATE_REPL;
    // Saved so that, after the run, a script that changed nothing can be propagated as SCRIPT LOAD
    // instead of as EVAL.
    long long initial_server_dirty = server.dirty;

    if (getLongLongFromObjectOrReply(c, c->argv[2], &numkeys, nullptr) != C_OK) return;
    // Example: "EVAL body 2 a" has argc 4, so only one argument follows numkeys and 2 keys is
    // refused.
    if (numkeys > (c->argc - 3)) {
        addReplyError(c, "Number of keys can't be greater than number of args");
        return;
    } else if (numkeys < 0) {
        addReplyError(c, "Number of keys can't be negative");
        return;
    }

    funcname[0] = 'f';
    funcname[1] = '_';
    if (!evalsha) {
        robj *b = getDecodedObject(c->argv[1]);
        sha1hex(funcname + 2, static_cast<const char *>(b->ptr), sdslen(static_cast<sds>(b->ptr)));
        decrRefCount(b);
    } else {
        robj *s = c->argv[1];
        // Anything that is not a 40-character string cannot name a cached script and gets the
        // NOSCRIPT error.
        if (!sdsEncodedObject(s) || sdslen(static_cast<sds>(s->ptr)) != 40) {
            addReplyErrorObject(c, shared.noscripterr);
            return;
        }
        if (c->flags & CLIENT_LUA_DEBUG) {
            addReplyError(c, "Please use EVAL instead of EVALSHA for debugging");
            return;
        }
        const char *sha = static_cast<const char *>(s->ptr);
        for (int j = 0; j < 40; j++) {
            char ch = sha[j];
            // Registry names use lowercase hex, so an uppercase SHA1 is folded to lowercase and
            // still finds the script.
            funcname[j + 2] = ch >= 'A' && ch <= 'Z' ? (char)(ch | 0x20) : ch;
        }
        funcname[42] = '\0';
    }

    // Stack: message handler, then the function. Every return from here on pops both, which is why
    // a miss pops twice.
    lua_rawgeti(lua, LUA_REGISTRYINDEX, lua_err_handler_ref);
    lua_getfield(lua, LUA_REGISTRYINDEX, funcname);
    // A miss under EVALSHA is NOSCRIPT; under EVAL the body is compiled now, and a compile error
    // has already been replied by luaCreateFunction.
    if (lua_isnil(lua, -1)) {
        lua_pop(lua, 1);
        if (evalsha) {
            lua_pop(lua, 1);
            addReplyErrorObject(c, shared.noscripterr);
            return;
        }
        if (luaCreateFunction(c, c->argv[1]) == nullptr) {
            lua_pop(lua, 1);
            return;
        }
        lua_getfield(lua, LUA_REGISTRYINDEX, funcname);
        serverAssert(!lua_isnil(lua, -1));
    }

    luaSetGlobalArray(lua, "KEYS", c->argv + 3, (int)numkeys);
    luaSetGlobalArray(lua, "ARGV", c->argv + 3 + numkeys, (int)(c->argc - 3 - numkeys));

    // These fields are what the hooks, SCRIPT KILL and scriptingBusyAllows look at while the
    // script runs; the script name points into funcname, a local, and is cleared after the run.
    server.in_eval = 1;
    server.lua_caller = c;
    server.lua_cur_script = funcname;
    server.lua_time_start = getMonotonicUs();
    server.lua_time_snapshot = mstime();
    server.lua_kill = 0;
    /* Keys expire against the script's start: what it saw exist still
     * exists at its end, on the master as on replicas. */
    expireFreezeScriptTime(server.lua_time_snapshot);
    // At most one hook is installed: the debugger's, the step bound's or the time limit's. With a
    // step bound set, the time-limit hook is not installed, so the run never enters the timed-out
    // state.
    if (ldbIsActive()) {
        lua_sethook(lua, luaLdbLineHook, LUA_MASKLINE | LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    } else if (lua_max_steps > 0) {
        lua_steps = 0;
        lua_sethook(lua, luaStepLimitHook, LUA_MASKCOUNT, LUA_STEP_HOOK_INSTRUCTIONS);
    } else if (server.lua_time_limit > 0) {
        lua_sethook(lua, luaMaskCountHook, LUA_MASKCOUNT, LUA_HOOK_INSTRUCTIONS);
    }

    client *lc = server.lua_client;
    selectDb(lc, c->db->id);
    // Each run starts with the script client on the caller's database and in TOKA 2, whatever a
    // previous script set with zolva.settoka.
    lc->toka = 2;
    // Inside the caller's transaction the script client is marked as well, so the MULTI bracket of
    // effects replication is not opened a second time.
    if (c->flags & CLIENT_MULTI) lc->flags |= CLIENT_MULTI;

    // No arguments and one result; the handler at -2 adds "source:line: " to string errors.
    int err = lua_pcall(lua, 0, 1, -2);

    lc->flags &= ~CLIENT_MULTI;
    // The hook is removed before any more Lua runs, so a kill or step error cannot be raised
    // outside the script.
    lua_sethook(lua, nullptr, 0, 0);
    // Undoes the timed-out state entered by luaMaskCountHook: blocking ends and the caller is
    // unprotected.
    if (server.lua_timedout) {
        server.lua_timedout = 0;
        blockingOperationEnds();
        unprotectClient(c);
        /* The master's stream waited in its query buffer meanwhile
         * (processInputBuffer): apply it now. */
        if (server.masterhost && server_repl.master) queueClientForReprocessing(server_repl.master);
    }
    server.in_eval = 0;
    server.lua_caller = nullptr;
    server.lua_cur_script = nullptr;
    // Expiry goes back to the live clock only after the script state is cleared.
    expireUnfreezeScriptTime();

    // One incremental step every LUA_GC_CYCLE_PERIOD runs keeps garbage left by scripts from
    // piling up between full collections.
    if (++gc_count == LUA_GC_CYCLE_PERIOD) {
        lua_gc(lua, LUA_GCSTEP, LUA_GC_CYCLE_PERIOD);
        gc_count = 0;
    }

    if (err) {
        addReplyErrorFormat(c, "Error running script (call to %s): %s\n", funcname, luaErrorText(lua));
        lua_pop(lua, 2); /* the error and the handler */
    } else {
        luaReplyToZolvaReply(c, lua);
        lua_pop(lua, 2); /* the result and the handler */
    }

    // In effects mode the EVAL itself is not propagated, and an EXEC closes the MULTI opened at
    // the first write. In verbatim mode an EVALSHA whose SHA1 replicas may not know is propagated
    // with its body: as SCRIPT LOAD if nothing changed, otherwise as EVAL body with the same
    // arguments.
    if (server.lua_replicate_commands) {
        /* The effects went out one by one; the script itself does not. */
        preventCommandPropagation(c);
        if (server.lua_multi_emitted) execCommandPropagateExec(c->db->id);
    } else if (evalsha) {
        /* Replicas and the file may not know this SHA1: send the body. */
        sds sha = static_cast<sds>(c->argv[1]->ptr);
        if (!replicationScriptCacheExists(sha)) {
            sds key = sdsnewlen(funcname + 2, 40);
            robj *body = static_cast<robj *>(dictFetchValue(server.lua_scripts, key));
            sdsfree(key);
            serverAssert(body != nullptr);
            replicationScriptCacheAdd(sha);
            if (server.dirty == initial_server_dirty) {
                rewriteClientCommandVector(c, 3, shared.script, shared.load, body);
            } else {
                rewriteClientCommandArgument(c, 0, shared.eval);
                rewriteClientCommandArgument(c, 1, body);
            }
            forceCommandPropagation(c, PROPAGATE_REPL | PROPAGATE_AOF);
        }
    }
}

// A debugging session starts only for a client in debug mode that has a connection and is not the
// master link; when ldbStartSession fails, debug mode is turned off and the script does not run.
void evalCommand(client *c) {
    /* An armed client's EVAL is a debugging session (debugger.h). */
    if (!(c->flags & CLIENT_LUA_DEBUG) || !c->conn || (c->flags & CLIENT_MASTER)) {
        evalGenericCommand(c, 0);
    } else if (ldbStartSession(c)) {
        evalGenericCommand(c, 0);
        ldbEndSession(c);
    } else {
        ldbDisable(c);
    }
}
void evalshaCommand(client *c) { evalGenericCommand(c, 1); }

/* ------------------------------------------------------------------------ */
/* SCRIPT and the BUSY state                                                */
/* ------------------------------------------------------------------------ */

bool scriptingBusyAllows(client *c) {
    const char *name = c->cmd->name;
    if (!strcmp(name, "auth") || !strcmp(name, "hello") || !strcmp(name, "replconf") || !strcmp(name, "multi") ||
        !strcmp(name, "discard") || !strcmp(name, "watch") || !strcmp(name, "unwatch") || !strcmp(name, "reset"))
        return true;
    if (c->argc == 2) {
        char first = static_cast<const char *>(c->argv[1]->ptr)[0];
        if (!strcmp(name, "shutdown") && (first == 'n' || first == 'N')) return true;
        if (!strcmp(name, "script") && (first == 'k' || first == 'K')) return true;
    }
    return false;
}

void scriptCommand(client *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *help[] = {
            "DEBUG (YES|SYNC|NO)",
            "    Set the debug mode for subsequent scripts executed.",
            "EXISTS <sha1> [<sha1> ...]",
            "    Return information about the existence of the scripts in the script cache.",
            "FLUSH [ASYNC|SYNC]",
            "    Flush the Lua scripts cache. Very dangerous on replicas.",
            "    When called without the optional mode argument, the behavior is determined by the",
            "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
            "    * ASYNC: Asynchronously flush the scripts cache.",
            "    * SYNC: Synchronously flush the scripts cache.",
            "KILL",
            "    Kill the currently executing Lua script.",
            "LOAD <script>",
            "    Load a script into the scripts cache without executing it.",
            nullptr};
        addReplyHelp(c, help);
    } else if (c->argc >= 2 && !strcasecmp(sub, "flush")) {
        int async;
        if (c->argc == 2) {
            async = server.lazyfree_lazy_user_flush;
        } else if (c->argc == 3 && !strcasecmp(static_cast<char *>(c->argv[2]->ptr), "sync")) {
            async = 0;
        } else if (c->argc == 3 && !strcasecmp(static_cast<char *>(c->argv[2]->ptr), "async")) {
            async = 1;
        } else {
            addReplyError(c, "SCRIPT FLUSH only support SYNC|ASYNC option");
            return;
        }
        scriptingRelease(async);
        scriptingInit(0);
        replicationScriptCacheFlush();
        // Bumping dirty makes SCRIPT FLUSH itself propagate.
        server.dirty++; /* propagated, so replicas flush too */
        addReply(c, shared.ok);
    } else if (c->argc >= 2 && !strcasecmp(sub, "exists")) {
        addReplyArrayLen(c, c->argc - 2);
        for (int j = 2; j < c->argc; j++) {
            robj *o = c->argv[j];
            // The cache dict hashes and compares case-insensitively, so an uppercase SHA1 matches;
            // an argument without sds encoding counts as not cached.
            bool found = sdsEncodedObject(o) && dictFind(server.lua_scripts, o->ptr);
            addReply(c, found ? shared.cone : shared.czero);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "load")) {
        sds sha = luaCreateFunction(c, c->argv[2]);
        if (sha == nullptr) return; /* the compile error was replied */
        addReplyBulkCBuffer(c, sha, 40);
        forceCommandPropagation(c, PROPAGATE_REPL | PROPAGATE_AOF);
    } else if (c->argc == 2 && !strcasecmp(sub, "kill")) {
        if (server.lua_caller == nullptr) {
            addReplyError(c, "-NOTBUSY No scripts in execution right now.");
        } else if (server.lua_caller->flags & CLIENT_MASTER) {
            addReplyError(c, "-UNKILLABLE The busy script was sent by a master instance in the context of "
                             "replication and cannot be killed.");
        } else if (server.lua_write_dirty) {
            addReplyError(c, "-UNKILLABLE Sorry the script already executed write commands against the dataset. "
                             "You can either wait the script termination or kill the server in a hard way using the "
                             "SHUTDOWN NOSAVE command.");
        } else {
            server.lua_kill = 1;
            addReply(c, shared.ok);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "debug")) {
        const char *mode = static_cast<const char *>(c->argv[2]->ptr);
        /* The session writes to the socket directly: nothing may be queued
         * before it (this also refuses SCRIPT DEBUG inside EXEC). */
        if (clientHasPendingReplies(c)) {
            addReplyError(c, "SCRIPT DEBUG must be called outside a pipeline");
        } else if (!strcasecmp(mode, "no")) {
            ldbDisable(c);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "yes")) {
            ldbEnable(c);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "sync")) {
            ldbEnable(c);
            addReply(c, shared.ok);
            c->flags |= CLIENT_LUA_DEBUG_SYNC;
        } else {
            addReplyError(c, "Use SCRIPT DEBUG YES/SYNC/NO");
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
