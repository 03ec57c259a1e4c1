/* The Lua script debugger: session start and end, the line hook, the command
 * loop with its commands, the value printers and the forked sessions.
 *
 * The hook and the commands run inside the Lua VM and end the script by
 * raising Lua errors (longjmp): nothing here holds an object with a
 * destructor across a call that may raise, and what a function owns is
 * released before it raises. */
#include "scripting/debugger.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/adlist.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/childproc.h"
#include "core/networking.h"
#include "messaging/multi.h"
#include "net/connection.h"
#include "net/monotonic.h"
#include "persist/aof.h"

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

// Breakpoints live in a fixed array of this many lines; ldbAddBreakpoint and ldbBreak refuse any
// beyond it.
#define LDB_BREAKPOINTS_MAX 64
// Trim length for logged replies and value dumps at the start of each session, since ldbInit and
// ldbResetSessionState both set maxlen to it.
#define LDB_MAX_LEN_DEFAULT 256
// Smallest non-zero maxlen accepted. ldbMaxlen raises any value from 1 to 60 up to 60, while 0
// still means no trimming.
#define LDB_MAX_LEN_MIN 60
// Bounds checked by ldbParseRequest on one console request: at most 1024 arguments, each 1 to 1024
// bytes long.
#define LDB_MAX_ARGS 1024
#define LDB_MAX_ARG_LEN 1024
// Unparsed console input above 1 MiB makes ldbRepl clear its buffer and end the script with a Lua
// error.
#define LDB_MAX_INPUT (1024 * 1024)
// Bytes asked for by each connRead in ldbRepl.
#define LDB_READ_CHUNK 1024
// Send timeout in ms set once ldbStartSession makes the connection blocking; ldbEndSession sets it
// back to 0 for a synchronous session.
#define LDB_SEND_TIMEOUT_MS 5000
// Limit the line hook uses for its count events when server.lua_time_limit is 0.
#define LDB_DEFAULT_TIME_LIMIT_MS 5000
// Nesting depth at which ldbCatStackValueRec stops descending and appends a marker instead of the
// nested value.
#define LDB_MAX_VALUE_DEPTH 10
/* A value shown without trimming still stops growing here: a table that
 * holds itself many times over would otherwise print exponentially. */
#define LDB_MAX_VALUE_BYTES (16 * 1024 * 1024)

namespace {

// The single debugger state of this process. ldbInit creates its lists once, ldbResetSessionState
// prepares it for each session, ldbStartSession fills the source lines and ldbEndSession frees
// them again.
struct ldbState {
    connection *conn;  /* of the client being debugged */
    int active;        /* a session runs in this process */
    int forked;        /* it is a forked one (we are the child) */
    list *logs;        /* sds lines waiting to be sent */
    list *children;    /* pids of running forked sessions (parent side) */
    // Breakpoint line numbers in the first bpcount slots, unordered and without duplicates because
    // ldbAddBreakpoint checks before adding; deletion shifts the tail down.
    int bp[LDB_BREAKPOINTS_MAX];
    int bpcount;
    int step;          /* stop at the next line */
    int luabp;         /* zolva.breakpoint() asked to stop at the next line */
    // Filled by sdssplitlen in ldbStartSession; source line N is src[N-1], and lines is its count.
    sds *src;          /* the script body, one line per element */
    int lines;
    // -1 until the line hook first runs inside the script.
    int currentline;
    // Holds bytes read from conn, plus any pipelined bytes taken from the client's query buffer
    // when the session starts.
    sds cbuf;          /* input not parsed yet */
    // Also bounds value rendering in ldbCatStackValue, which stops building a value just past
    // maxlen.
    size_t maxlen;     /* trimming of logged values; 0: none */
    // The trimming hint is logged at most once per session; the maxlen command also sets this.
    int maxlen_hint_sent;
};

// File-local, so every function here shares this one instance.
ldbState ldb;

}  // namespace

/* ------------------------------------------------------------------------ */
/* State                                                                    */
/* ------------------------------------------------------------------------ */

static void ldbFreeLogEntry(void *p) { sdsfree(static_cast<sds>(p)); }

// Run once: the log list gets a free method, so listEmpty and listDelNode free the sds lines it
// holds. children holds forked-session pids on the parent side.
void ldbInit(void) {
    ldb.conn = nullptr;
    ldb.active = 0;
    ldb.forked = 0;
    ldb.logs = listCreate();
    listSetFreeMethod(ldb.logs, ldbFreeLogEntry);
    ldb.children = listCreate();
    ldb.bpcount = 0;
    ldb.step = 0;
    ldb.luabp = 0;
    ldb.src = nullptr;
    ldb.lines = 0;
    ldb.currentline = -1;
    ldb.cbuf = sdsempty();
    ldb.maxlen = LDB_MAX_LEN_DEFAULT;
    ldb.maxlen_hint_sent = 0;
}

/* What a new session starts from: stop at the first line, no breakpoints. */
static void ldbResetSessionState(client *c) {
    // Frees any lines left from an earlier session through the free method set in ldbInit.
    listEmpty(ldb.logs);
    ldb.conn = c->conn;
    ldb.bpcount = 0;
    // step starts at 1 so the first hook call inside the script stops, giving the console control
    // before the first line runs.
    ldb.step = 1;
    ldb.luabp = 0;
    sdsclear(ldb.cbuf);
    ldb.maxlen = LDB_MAX_LEN_DEFAULT;
    ldb.maxlen_hint_sent = 0;
}

// Marks the client for debugging. Session state is reset here, and ldbStartSession resets it again
// for the EVAL's client.
void ldbEnable(client *c) {
    /* YES after SYNC means forked again: SYNC sets its flag after this. */
    c->flags &= ~CLIENT_LUA_DEBUG_SYNC;
    c->flags |= CLIENT_LUA_DEBUG;
    ldbResetSessionState(c);
}

// Clears both the debug flag and the synchronous-mode flag.
void ldbDisable(client *c) { c->flags &= ~(CLIENT_LUA_DEBUG | CLIENT_LUA_DEBUG_SYNC); }

int ldbIsActive(void) { return ldb.active; }
// True only while a session runs and step is set; ldbZolva sets step around its call so the
// command bridge logs.
int ldbIsStepping(void) { return ldb.active && ldb.step; }

/* ------------------------------------------------------------------------ */
/* Output                                                                   */
/* ------------------------------------------------------------------------ */

void ldbLog(sds entry) { listAddNodeTail(ldb.logs, entry); }

// Takes ownership of entry. Example: maxlen 256 and a 300-byte entry keep 256 bytes plus " ...",
// 260 in all. The hint follows the first trimmed entry of a session only.
void ldbLogWithMaxLen(sds entry) {
    int trimmed = 0;
    if (ldb.maxlen && sdslen(entry) > ldb.maxlen) {
        // An end index of maxlen-1 keeps exactly maxlen bytes.
        sdsrange(entry, 0, (ssize_t)ldb.maxlen - 1);
        entry = sdscatlen(entry, " ...", 4);
        trimmed = 1;
    }
    ldbLog(entry);
    if (trimmed && !ldb.maxlen_hint_sent) {
        ldb.maxlen_hint_sent = 1;
        ldbLog(sdsnew("<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."));
    }
}

/* All of buf on the (blocking) debugger connection; a failure is left to
 * the next read to notice. */
static void ldbWriteAll(const char *buf, size_t len) {
    // Partial writes advance buf and len; EINTR retries. An error or a zero-byte write ends the
    // loop without reporting.
    while (len) {
        ssize_t n = connWrite(ldb.conn, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf += n;
        len -= (size_t)n;
    }
}

void ldbSendLogs(void) {
    // All pending lines go out as one array reply with one simple string per line, and the list is
    // drained. Example: lines "a" and "b" give "*2\r\n+a\r\n+b\r\n".
    sds proto = sdscatprintf(sdsempty(), "*%lu\r\n", listLength(ldb.logs));
    while (listLength(ldb.logs)) {
        listNode *ln = listFirst(ldb.logs);
        sds line = static_cast<sds>(listNodeValue(ln));
        // A simple string cannot hold CR or LF, so both become spaces to keep the reply framing
        // intact.
        sdsmapchars(line, "\r\n", "  ", 2);
        proto = sdscatlen(proto, "+", 1);
        proto = sdscatsds(proto, line);
        proto = sdscatlen(proto, "\r\n", 2);
        listDelNode(ldb.logs, ln);
    }
    // Without a connection the lines are still dropped, so the list ends empty either way.
    if (ldb.conn) ldbWriteAll(proto, sdslen(proto));
    sdsfree(proto);
}

/* The client's replies not yet written, taken out of its buffers. */
static sds ldbTakePendingReplies(client *c) {
    // sent_bytes counts bytes of the first pending buffer already written. It applies to the
    // static buffer when that holds data, otherwise to the first reply block, and is zeroed once
    // used.
    sds out = sdsempty();
    size_t skip = c->sent_bytes;
    if (c->buf_used > 0) {
        // Example: buf_used 10 and sent_bytes 4 take bytes 4 to 9.
        out = sdscatlen(out, c->static_buf + skip, (size_t)c->buf_used - skip);
        skip = 0;
    }
    c->buf_used = 0;
    while (listLength(c->reply_list)) {
        listNode *ln = listFirst(c->reply_list);
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        // A node with no block is deleted without output.
        if (b) {
            // A block either references a shared object's string or holds its bytes inline.
            const char *p = b->ref ? static_cast<const char *>(b->ref->ptr) : b->buf;
            out = sdscatlen(out, p + skip, b->used - skip);
            skip = 0;
        }
        listDelNode(c->reply_list, ln);
    }
    // Counters are zeroed so the client's normal write path finds nothing left to send.
    c->reply_bytes = 0;
    c->sent_bytes = 0;
    return out;
}

// Writes the pending replies straight to the blocking connection rather than through the event
// loop.
static void ldbFlushClientReplies(client *c) {
    sds pending = ldbTakePendingReplies(c);
    ldbWriteAll(pending, sdslen(pending));
    sdsfree(pending);
}

/* ------------------------------------------------------------------------ */
/* Sessions                                                                 */
/* ------------------------------------------------------------------------ */

/* In a forked session's child, before the script runs: whatever the script
 * or the client does stays in this process. Nothing is propagated (the
 * append-only file and replicas are the parent's), nothing is saved (a
 * FLUSHALL would otherwise write the parent's snapshot file), the parent's
 * own child is not ours to stop, and the sockets of the other clients are
 * closed so that their peers see the parent's closes when they happen.
 * Descriptors are closed directly: the event loop's epoll instance is
 * shared with the parent, and unregistering them there would deafen it. */
static void ldbDetachFromParent(client *debugged) {
    server.replication_allowed = 0;
    server.saveparamslen = 0;
    server_aof.state = AOF_OFF;
    if (server_aof.fd != -1) {
        close(server_aof.fd);
        server_aof.fd = -1;
    }
    server.child_pid = -1;
    server.child_type = CHILD_TYPE_NONE;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        // The debugged client keeps its socket. Clients with no connection or an already closed
        // descriptor are skipped, and fd becomes -1 so later code in this process sees the socket
        // as closed.
        if (c == debugged || !c->conn || c->conn->fd == -1) continue;
        close(c->conn->fd);
        c->conn->fd = -1;
    }
}

// Returns 1 when the caller should run the script under the debugger. It returns 0 on a failed
// fork, with the error already queued, and 0 in the parent after a fork. The session is forked
// unless the client asked for synchronous mode.
int ldbStartSession(client *c) {
    ldbResetSessionState(c);
    ldb.forked = (c->flags & CLIENT_LUA_DEBUG_SYNC) == 0;
    if (ldb.forked) {
        pid_t cp = zolvaFork(CHILD_TYPE_LDB);
        if (cp == -1) {
            addReplyError(c, "Fork() failed: can't run EVAL in debugging mode.");
            return 0;
        } else if (cp != 0) {
            // The pid is stored as a pointer-sized integer in the node value, for ldbRemoveChild
            // and ldbKillForkedSessions.
            listAddNodeTail(ldb.children, reinterpret_cast<void *>((intptr_t)cp));
            freeClientAsync(c); /* the child owns the conversation now */
            return 0;
        }
        // The child ignores SIGTERM and SIGINT; ldbKillForkedSessions ends it with SIGKILL.
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        ldbDetachFromParent(c);
        serverLog(LL_WARNING, "Zolva forked for debugging eval");
    } else {
        serverLog(LL_WARNING, "Zolva synchronous debugging eval session started");
    }

    // In blocking mode, ldbRepl waits in connRead and ldbWriteAll in connWrite, without the event
    // loop.
    connBlock(ldb.conn);
    connSendTimeout(ldb.conn, LDB_SEND_TIMEOUT_MS);
    ldb.active = 1;
    /* Replies still waiting (a pipelined SCRIPT DEBUG's +OK) go before the
     * session's output; requests already read after the EVAL are the
     * session's first input. */
    ldbFlushClientReplies(c);
    if (c->querybuf && c->qb_pos < sdslen(c->querybuf))
        ldb.cbuf = sdscatlen(ldb.cbuf, c->querybuf + c->qb_pos, sdslen(c->querybuf) - c->qb_pos);

    // getDecodedObject gives a string even for an integer-encoded body. The reference is dropped
    // after the split because the split copies the lines.
    robj *body = getDecodedObject(c->argv[1]);
    size_t srclen = sdslen(static_cast<sds>(body->ptr));
    const char *s = static_cast<const char *>(body->ptr);
    while (srclen && (s[srclen - 1] == '\n' || s[srclen - 1] == '\r')) srclen--;
    ldb.src = sdssplitlen(s, (ssize_t)srclen, "\n", 1, &ldb.lines);
    decrRefCount(body);
    // If the split returns no array, the count is forced to 0 so ldbGetSourceLine and ldbList see
    // an empty source.
    if (!ldb.src) ldb.lines = 0;
    ldb.currentline = -1;
    return 1;
}

// The <endsession> line tells the console the session is over. A forked child then writes the EVAL
// reply itself and exits here. A synchronous session restores non-blocking mode, frees the source
// and marks the client to close after its reply.
void ldbEndSession(client *c) {
    ldbLog(sdsnew("<endsession>"));
    ldbSendLogs();

    if (ldb.forked) {
        ldbFlushClientReplies(c); /* the EVAL reply */
        serverLog(LL_WARNING, "Lua debugging session child exiting");
        exitFromChild(0);
    }
    serverLog(LL_WARNING, "Zolva synchronous debugging eval session ended");
    connNonBlock(ldb.conn);
    connSendTimeout(ldb.conn, 0);
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    if (ldb.src) sdsfreesplitres(ldb.src, ldb.lines);
    ldb.src = nullptr;
    ldb.lines = 0;
    ldb.active = 0;
    ldb.conn = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Forked sessions, parent side                                             */
/* ------------------------------------------------------------------------ */

int ldbRemoveChild(pid_t pid) {
    // Returns 1 and forgets the pid if it belongs to a debugging session, and 0 for any other pid.
    listIter li;
    listNode *ln;
    listRewind(ldb.children, &li);
    while ((ln = listNext(&li)) != nullptr) {
        if ((pid_t)(intptr_t)listNodeValue(ln) == pid) {
            listDelNode(ldb.children, ln);
            return 1;
        }
    }
    return 0;
}

// 0 when the list does not exist yet, before ldbInit.
int ldbPendingChildren(void) { return ldb.children ? (int)listLength(ldb.children) : 0; }

// Sends SIGKILL because the children ignore SIGTERM and SIGINT; the list is emptied without
// waiting for them to exit.
void ldbKillForkedSessions(void) {
    if (!ldb.children) return;
    listIter li;
    listNode *ln;
    listRewind(ldb.children, &li);
    while ((ln = listNext(&li)) != nullptr) {
        pid_t pid = (pid_t)(intptr_t)listNodeValue(ln);
        serverLog(LL_WARNING, "Killing debugging session %ld", (long)pid);
        kill(pid, SIGKILL);
    }
    listEmpty(ldb.children);
}

/* ------------------------------------------------------------------------ */
/* Readable forms                                                           */
/* ------------------------------------------------------------------------ */

/* The line at p ("\r\n"-terminated within end): its length, or -1. */
static ssize_t protoLineLen(const char *p, const char *end) {
    // Scans for CRLF, with q+1<end keeping both bytes in range. Example: "+OK\r\n" gives 3; -1
    // means no complete line yet.
    for (const char *q = p; q + 1 < end; q++)
        if (q[0] == '\r' && q[1] == '\n') return q - p;
    return -1;
}

// Digits that do not parse give 0, so a malformed length reads as an empty aggregate or string.
static long long protoNumber(const char *p, size_t len) {
    long long v = 0;
    if (!string2ll(p, len, &v)) return 0;
    return v;
}

// Renders the n elements after the header recursively, comma-separated, or as "key => value" when
// pairs is set. It stops early when the input ends. Example: "*2\r\n:1\r\n:2\r\n" gives "[1,2]".
static sds protoAggregateToHuman(sds out, const char *p, const char *end, const char **next, const char *open,
                                 const char *close, int pairs) {
    ssize_t ll = protoLineLen(p, end);
    long long n = protoNumber(p + 1, (size_t)ll - 1);
    const char *q = p + ll + 2;
    // A null array, "*-1", prints as NULL.
    if (n == -1 && *p == '*') {
        *next = q;
        return sdscat(out, "NULL");
    }
    out = sdscat(out, open);
    for (long long j = 0; j < n && q < end; j++) {
        if (j) out = sdscatlen(out, ",", 1);
        out = ldbZolvaProtocolToHuman(out, q, end, &q);
        if (pairs) {
            out = sdscat(out, " => ");
            out = ldbZolvaProtocolToHuman(out, q, end, &q);
        }
    }
    *next = q;
    return sdscat(out, close);
}

// Appends one reply in readable form and sets *next just past it. *next starts at end, so
// malformed or truncated input ends the caller's walk there, and a line shorter than one byte
// leaves out unchanged.
sds ldbZolvaProtocolToHuman(sds out, const char *p, const char *end, const char **next) {
    *next = end;
    if (p >= end) return out;
    ssize_t ll = protoLineLen(p, end);
    if (ll < 1) return out;
    const char *body = p + ll + 2;
    switch (*p) {
    case ':':
    case '(': /* big number: its digits */
        *next = body;
        return sdscatlen(out, p + 1, (size_t)ll - 1);
    case '$':
    case '=': {
        long long len = protoNumber(p + 1, (size_t)ll - 1);
        if (len == -1) {
            *next = body;
            return sdscat(out, "NULL");
        }
        // A negative length or one longer than the remaining bytes appends nothing and leaves
        // *next at end.
        if (len < 0 || len + 2 > end - body) return out;
        *next = body + len + 2;
        /* A verbatim string shows its text, without the format. */
        if (*p == '=' && len >= 4) return sdscatrepr(out, body + 4, (size_t)len - 4);
        return sdscatrepr(out, body, (size_t)len);
    }
    case '+':
    case '-':
        *next = body;
        // The +/- prefix is kept in the quoted text: "+OK\r\n" shows as "+OK" in quotes.
        return sdscatrepr(out, p, (size_t)ll);
    case '*':
    case '>': return protoAggregateToHuman(out, p, end, next, "[", "]", 0);
    case '~': return protoAggregateToHuman(out, p, end, next, "~(", ")", 0);
    case '%': return protoAggregateToHuman(out, p, end, next, "{", "}", 1);
    case '_':
        *next = body;
        return sdscat(out, "(null)");
    case '#':
        *next = body;
        // "#t" gives "#true"; any other byte gives "#false".
        return sdscat(out, p[1] == 't' ? "#true" : "#false");
    case ',':
        *next = body;
        out = sdscat(out, "(double) ");
        return sdscatlen(out, p + 1, (size_t)ll - 1);
    case '|': {
        /* Attributes are not part of the value: skip them. */
        sds skipped = protoAggregateToHuman(sdsempty(), p, end, next, "", "", 1);
        sdsfree(skipped);
        return ldbZolvaProtocolToHuman(out, *next, end, next);
    }
    default: return out;
    }
}

// cap is an absolute length of out; past it nothing more is appended. lua_checkstack(3) leaves
// room for lua_next's key and value plus one nested push.
static sds ldbCatStackValueRec(sds out, lua_State *lua, int idx, int level, size_t cap) {
    if (sdslen(out) > cap) return out;
    if (level == LDB_MAX_VALUE_DEPTH || !lua_checkstack(lua, 3))
        return sdscat(out, "<max recursion level reached! Nested table?>");
    // A relative negative index becomes absolute because lua_next pushes key and value, which
    // would shift what -1 refers to. Pseudo-indices such as the registry are left as they are.
    if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(lua) + idx + 1;

    const char *tname = nullptr;
    switch (lua_type(lua, idx)) {
    case LUA_TNIL: return sdscatlen(out, "nil", 3);
    case LUA_TBOOLEAN: return sdscat(out, lua_toboolean(lua, idx) ? "true" : "false");
    // Formatted with %g, so 3 shows "3" and 1e20 shows "1e+20".
    case LUA_TNUMBER: return sdscatprintf(out, "%g", (double)lua_tonumber(lua, idx));
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(lua, idx, &len);
        return sdscatrepr(out, s, len);
    }
    case LUA_TTABLE: {
        /* Built both ways at once; the array form wins if every key was
         * its position. */
        sds values = sdsempty(), pairs = sdsempty();
        int is_array = 1;
        long long expected = 1;
        lua_pushnil(lua);
        // The array test holds only if lua_next visits keys 1, 2, 3 in that order. Example:
        // {10,20} visited in order gives "{10; 20}", while {[2]=5} fails at its first key and
        // gives "{[2]=5}".
        while (lua_next(lua, idx)) {
            if (is_array && (lua_type(lua, -2) != LUA_TNUMBER || lua_tonumber(lua, -2) != (lua_Number)expected))
                is_array = 0;
            if (is_array) {
                values = ldbCatStackValueRec(values, lua, -1, level + 1, cap);
                values = sdscatlen(values, "; ", 2);
            }
            pairs = sdscatlen(pairs, "[", 1);
            pairs = ldbCatStackValueRec(pairs, lua, -2, level + 1, cap);
            pairs = sdscatlen(pairs, "]=", 2);
            pairs = ldbCatStackValueRec(pairs, lua, -1, level + 1, cap);
            pairs = sdscatlen(pairs, "; ", 2);
            // Pops the value and keeps the key, which lua_next needs for the next step.
            lua_pop(lua, 1);
            expected++;
            // Once pairs passes cap the loop stops, so the key is popped here because lua_next
            // will not be called again to remove it.
            if (sdslen(pairs) > cap) {
                lua_pop(lua, 1); /* the key: the iteration ends here */
                break;
            }
        }
        sds chosen = is_array ? values : pairs;
        // Cuts the trailing "; " left by the last element.
        if (sdslen(chosen)) sdsrange(chosen, 0, -3);
        out = sdscatlen(out, "{", 1);
        out = sdscatsds(out, chosen);
        out = sdscatlen(out, "}", 1);
        sdsfree(values);
        sdsfree(pairs);
        return out;
    }
    case LUA_TFUNCTION: tname = "function"; break;
    case LUA_TUSERDATA: tname = "userdata"; break;
    case LUA_TTHREAD: tname = "thread"; break;
    case LUA_TLIGHTUSERDATA: tname = "light-userdata"; break;
    default: return sdscat(out, "\"<unknown-lua-type>\"");
    }
    char buf[128];
    // Other types show their type name and address, as in "function@" followed by the pointer,
    // quoted.
    int n = snprintf(buf, sizeof(buf), "%s@%p", tname, lua_topointer(lua, idx));
    return sdscatrepr(out, buf, (size_t)n);
}

// cap is relative to the current length of out: maxlen+1 bytes past the prefix, enough for
// ldbLogWithMaxLen to see the value as overlong. With maxlen 0 the limit is 16 MiB.
sds ldbCatStackValue(sds out, lua_State *lua, int idx) {
    size_t cap = ldb.maxlen ? ldb.maxlen + 1 : LDB_MAX_VALUE_BYTES;
    return ldbCatStackValueRec(out, lua, idx, 0, sdslen(out) + cap);
}

/* prefix + the value at idx, trimmed. */
static void ldbLogStackValue(lua_State *lua, sds prefix) {
    // Takes the value from the top of the stack without popping it, and passes ownership of prefix
    // into the logged entry.
    ldbLogWithMaxLen(ldbCatStackValue(prefix, lua, -1));
}

/* ------------------------------------------------------------------------ */
/* The command bridge's log                                                 */
/* ------------------------------------------------------------------------ */

void ldbLogZolvaCommand(robj **argv, int argc) {
    // Shows at most ten arguments. Example: twelve arguments log the first ten, then " ... (2
    // more)".
    sds log = sdsnew("<zolva>");
    for (int j = 0; j < argc; j++) {
        if (j == 10) {
            log = sdscatprintf(log, " ... (%d more)", argc - j);
            break;
        }
        log = sdscatlen(log, " ", 1);
        robj *o = getDecodedObject(argv[j]);
        log = sdscatsds(log, static_cast<sds>(o->ptr));
        decrRefCount(o);
    }
    ldbLog(log);
}

void ldbLogZolvaReply(const char *reply, size_t len) {
    const char *next;
    // The reply is rendered with a "<reply> " prefix and trimmed; where the walk ended is not
    // used.
    ldbLogWithMaxLen(ldbZolvaProtocolToHuman(sdsnew("<reply> "), reply, reply + len, &next));
}

/* ------------------------------------------------------------------------ */
/* Source listing                                                           */
/* ------------------------------------------------------------------------ */

static const char *ldbGetSourceLine(int line) {
    // A line outside 1..lines, such as currentline -1 before the hook ran, gets a placeholder
    // instead of an index into src.
    if (line < 1 || line > ldb.lines) return "<out of range source code line>";
    return ldb.src[line - 1];
}

static int ldbIsBreakpoint(int line) {
    for (int j = 0; j < ldb.bpcount; j++)
        if (ldb.bp[j] == line) return 1;
    return 0;
}

// Returns 0 for a line outside the source, a duplicate, or a full array.
static int ldbAddBreakpoint(int line) {
    if (line <= 0 || line > ldb.lines) return 0;
    if (!ldbIsBreakpoint(line) && ldb.bpcount != LDB_BREAKPOINTS_MAX) {
        ldb.bp[ldb.bpcount++] = line;
        return 1;
    }
    return 0;
}

static int ldbDelBreakpoint(int line) {
    for (int j = 0; j < ldb.bpcount; j++) {
        if (ldb.bp[j] == line) {
            ldb.bpcount--;
            // Later entries shift down and keep their order. Example: bp {3,7,9} minus 7 gives
            // bpcount 2 and {3,9}.
            memmove(ldb.bp + j, ldb.bp + j + 1, sizeof(int) * (size_t)(ldb.bpcount - j));
            return 1;
        }
    }
    return 0;
}

static void ldbLogSourceLine(int lnum) {
    const char *line = ldbGetSourceLine(lnum);
    int bp = ldbIsBreakpoint(lnum);
    int current = ldb.currentline == lnum;
    const char *prefix = current ? (bp ? "->#" : "-> ") : (bp ? "  #" : "   ");
    ldbLog(sdscatprintf(sdsempty(), "%s%-3d %s", prefix, lnum, line));
}

/* Every line within context of around (all of them when around is 0). */
static void ldbList(long long around, long long context) {
    for (int j = 1; j <= ldb.lines; j++) {
        long long dist = around > j ? around - j : j - around;
        if (around != 0 && dist > context) continue;
        ldbLogSourceLine(j);
    }
}

/* ------------------------------------------------------------------------ */
/* Client input                                                             */
/* ------------------------------------------------------------------------ */

/* One request array out of ldb.cbuf. Returns the arguments (the buffer is
 * then emptied, bytes after the request included), or null: with *err set
 * for a malformed request, else because more input is needed. */
sds *ldbParseRequest(const char *buf, size_t buflen, int *argcp, const char **err) {
    static const char *protoerr = "protocol error";
    *err = nullptr;
    *argcp = 0;
    const char *end = buf + buflen;
    // An empty buffer returns null without err, meaning more input is needed.
    if (buf == end) return nullptr;

    // Bytes before the first '*' are skipped; a buffer with no '*' at all is a protocol error.
    const char *p = static_cast<const char *>(memchr(buf, '*', (size_t)(end - buf)));
    if (!p) {
        *err = protoerr;
        return nullptr;
    }
    ssize_t ll = protoLineLen(p, end);
    // A header line without its CRLF yet means wait for more input.
    if (ll < 0) return nullptr;
    long long argc;
    // "*0", negative counts and counts above LDB_MAX_ARGS are errors. Example:
    // "*1\r\n$4\r\nstep\r\n" parses to one argument, "step".
    if (!string2ll(p + 1, (size_t)ll - 1, &argc) || argc < 1 || argc > LDB_MAX_ARGS) {
        *err = protoerr;
        return nullptr;
    }
    p += ll + 2;

    // Zeroed so that on failure only the first parsed slots need freeing.
    sds *argv = static_cast<sds *>(zcalloc(sizeof(sds) * (size_t)argc));
    int parsed = 0;
    for (; parsed < argc; parsed++) {
        // The buffer ends between arguments, so the request is incomplete rather than malformed.
        if (p >= end) break; /* incomplete */
        if (*p != '$') {
            *err = protoerr;
            break;
        }
        ll = protoLineLen(p, end);
        if (ll < 0) break;
        long long len;
        // Zero-length arguments are rejected along with lengths over LDB_MAX_ARG_LEN.
        if (!string2ll(p + 1, (size_t)ll - 1, &len) || len < 1 || len > LDB_MAX_ARG_LEN) {
            *err = protoerr;
            break;
        }
        p += ll + 2;
        // The payload and its CRLF have not all arrived yet.
        if (end - p < len + 2) break;
        if (p[len] != '\r' || p[len + 1] != '\n') {
            *err = protoerr;
            break;
        }
        argv[parsed] = sdsnewlen(p, (size_t)len);
        p += len + 2;
    }
    // Incomplete and malformed requests both free what was parsed; err alone tells them apart.
    if (parsed < argc) {
        for (int j = 0; j < parsed; j++) sdsfree(argv[j]);
        zfree(argv);
        return nullptr;
    }
    *argcp = (int)argc;
    return argv;
}

/* The next request of the console from what it sent so far; what follows
 * a complete request is dropped (the console sends one and waits). */
static sds *ldbReplParseCommand(int *argcp, const char **err) {
    // Only a complete request clears the buffer; a partial one stays for the next read to extend.
    sds *argv = ldbParseRequest(ldb.cbuf, sdslen(ldb.cbuf), argcp, err);
    if (argv) sdsclear(ldb.cbuf);
    return argv;
}

static void ldbFreeArgv(sds *argv, int argc) {
    for (int j = 0; j < argc; j++) sdsfree(argv[j]);
    zfree(argv);
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

static void ldbHelp(void) {
    static const char *const lines[] = {
        "Zolva Lua debugger help:",
        "[h]elp               Show this help.",
        "[s]tep               Run current line and stop again.",
        "[n]ext               Alias for step.",
        "[c]continue          Run till next breakpoint.",
        "[l]list              List source code around current line.",
        "[l]list [line]       List source code around [line].",
        "                     line = 0 means: current position.",
        "[l]list [line] [ctx] In this form [ctx] specifies how many lines",
        "                     to show before/after [line].",
        "[w]hole              List all source code. Alias for 'list 1 1000000'.",
        "[p]rint              Show all the local variables.",
        "[p]rint <var>        Show the value of the specified variable.",
        "                     Can also show global vars KEYS and ARGV.",
        "[b]reak              Show all breakpoints.",
        "[b]reak <line>       Add a breakpoint to the specified line.",
        "[b]reak -<line>      Remove breakpoint from the specified line.",
        "[b]reak 0            Remove all breakpoints.",
        "[t]race              Show a backtrace.",
        "[e]eval <code>       Execute some Lua code (in a different callframe).",
        "[z]olva <cmd>        Execute a Zolva command.",
        "[m]axlen [len]       Trim logged Zolva replies and Lua var dumps to len.",
        "                     Specifying zero as <len> means unlimited.",
        "[a]bort              Stop the execution of the script. In sync",
        "                     mode dataset changes will be retained.",
        "",
        "Debugger functions you can call from Lua scripts:",
        "zolva.debug()        Produce logs in the debugger console.",
        "zolva.breakpoint()   Stop execution like if there was a breakpoint in the",
        "                     next line of code.",
    };
    for (const char *l : lines) ldbLog(sdsnew(l));
}

// Frames are searched from the innermost outward and the first matching local wins, so an inner
// local hides an outer one. lua_getlocal pushes each value, which is popped after every check.
// Only KEYS and ARGV are looked up as globals.
static void ldbPrint(lua_State *lua, const char *name) {
    lua_Debug ar;
    for (int level = 0; lua_getstack(lua, level, &ar); level++) {
        const char *n;
        for (int i = 1; (n = lua_getlocal(lua, &ar, i)) != nullptr; i++) {
            if (!strcmp(n, name)) {
                ldbLogStackValue(lua, sdsnew("<value> "));
                lua_pop(lua, 1);
                return;
            }
            lua_pop(lua, 1);
        }
    }
    if (!strcmp(name, "KEYS") || !strcmp(name, "ARGV")) {
        lua_getglobal(lua, name);
        ldbLogStackValue(lua, sdsnew("<value> "));
        lua_pop(lua, 1);
    } else {
        ldbLog(sdsnew("No such variable."));
    }
}

// Looks only at the innermost frame. Lua's internal slots named "(*temporary)" are skipped and not
// counted.
static void ldbPrintAll(lua_State *lua) {
    lua_Debug ar;
    int vars = 0;
    if (lua_getstack(lua, 0, &ar)) {
        const char *n;
        for (int i = 1; (n = lua_getlocal(lua, &ar, i)) != nullptr; i++) {
            if (!strstr(n, "(*temporary)")) {
                ldbLogStackValue(lua, sdscatprintf(sdsempty(), "<value> %s = ", n));
                vars++;
            }
            lua_pop(lua, 1);
        }
    }
    if (vars == 0) ldbLog(sdsnew("No local variables in the current context."));
}

// With arguments, each is applied in order. Example: "b 3 -5 0" adds 3, removes 5, then clears all
// breakpoints.
static void ldbBreak(sds *argv, int argc) {
    if (argc == 1) {
        if (ldb.bpcount == 0) {
            ldbLog(sdsnew("No breakpoints set. Use 'b <line>' to add one."));
            return;
        }
        ldbLog(sdscatprintf(sdsempty(), "%i breakpoints set:", ldb.bpcount));
        for (int j = 0; j < ldb.bpcount; j++) ldbLogSourceLine(ldb.bp[j]);
        return;
    }
    for (int j = 1; j < argc; j++) {
        long long line;
        if (!string2ll(argv[j], sdslen(argv[j]), &line)) {
            ldbLog(sdscatprintf(sdsempty(), "Invalid argument:'%s'", argv[j]));
        } else if (line == 0) {
            ldb.bpcount = 0;
            ldbLog(sdsnew("All breakpoints removed."));
        } else if (line > 0) {
            if (ldb.bpcount == LDB_BREAKPOINTS_MAX) {
                ldbLog(sdsnew("Too many breakpoints set."));
            } else if (line <= INT_MAX && ldbAddBreakpoint((int)line)) {
                ldbList(line, 1);
            } else {
                ldbLog(sdsnew("Wrong line number."));
            }
        } else {
            // Checked against -INT_MAX before negating, so the negation fits in an int.
            if (line >= -INT_MAX && ldbDelBreakpoint((int)-line))
                ldbLog(sdsnew("Breakpoint removed."));
            else
                ldbLog(sdsnew("No breakpoint in the specified line."));
        }
    }
}

// A non-numeric argument reads as 0, meaning unlimited. The hint counts as sent because the user
// has chosen a length. Example: "maxlen 10" sets 60.
static void ldbMaxlen(sds *argv, int argc) {
    if (argc == 2) {
        long long newval = strtoll(argv[1], nullptr, 10);
        ldb.maxlen_hint_sent = 1;
        if (newval != 0 && newval <= LDB_MAX_LEN_MIN) newval = LDB_MAX_LEN_MIN;
        ldb.maxlen = (size_t)newval;
    }
    if (ldb.maxlen)
        ldbLog(sdscatprintf(sdsempty(), "<value> replies are truncated at %zu bytes.", ldb.maxlen));
    else
        ldbLog(sdsnew("<value> replies are unlimited."));
}

// Arguments are joined with spaces and first tried as "return <code>", so "eval 1+1" shows 2. A
// statement like "x = 1" fails that form and loads as written. The chunk name lacks "user_script",
// so the line hook never stops inside it.
static void ldbEval(lua_State *lua, sds *argv, int argc) {
    sds code = sdsempty();
    for (int j = 1; j < argc; j++) {
        if (j > 1) code = sdscatlen(code, " ", 1);
        code = sdscatsds(code, argv[j]);
    }
    sds expr = sdscatsds(sdsnew("return "), code);
    /* An expression first, so that "eval 1+1" shows its value. */
    if (luaL_loadbuffer(lua, expr, sdslen(expr), "@ldb_eval")) {
        lua_pop(lua, 1);
        if (luaL_loadbuffer(lua, code, sdslen(code), "@ldb_eval")) {
            ldbLog(sdscatprintf(sdsempty(), "<error> %s", lua_tostring(lua, -1)));
            lua_pop(lua, 1);
            sdsfree(code);
            sdsfree(expr);
            return;
        }
    }
    sdsfree(code);
    sdsfree(expr);
    // One result is kept; code that returns nothing shows nil.
    if (lua_pcall(lua, 0, 1, 0)) {
        const char *msg = lua_tostring(lua, -1);
        ldbLog(sdscatprintf(sdsempty(), "<error> %s", msg ? msg : "(error object is not a string)"));
        lua_pop(lua, 1);
        return;
    }
    ldbLogStackValue(lua, sdsnew("<retval> "));
    lua_pop(lua, 1);
}

// Calls zolva.call with the arguments after the command name. It runs under pcall, so a failing
// command does not end the script. argc+1 stack slots cover the table, the function and the
// arguments.
static void ldbZolva(lua_State *lua, sds *argv, int argc) {
    if (!lua_checkstack(lua, argc + 1)) {
        ldbLogWithMaxLen(sdsnew("<reply> max lua stack reached"));
        return;
    }
    lua_getglobal(lua, "zolva");
    lua_getfield(lua, -1, "call");
    for (int j = 1; j < argc; j++) lua_pushlstring(lua, argv[j], sdslen(argv[j]));

    /* The command goes to the append-only file and replicas as itself (the
     * EVAL, replicated verbatim, would not repeat it); if that opened the
     * script's MULTI bracket, the bracket is closed again at once. */
    int saved_replicate = server.lua_replicate_commands;
    int saved_multi = server.lua_multi_emitted;
    server.lua_replicate_commands = 1;
    ldb.step = 1; /* the bridge logs the command and its reply */
    // The result is not read here; the bridge logs the command and its reply while step is set.
    lua_pcall(lua, argc - 1, 1, 0);
    ldb.step = 0;
    // The bracket is closed only when this call opened it: replication was off before the call and
    // no MULTI had been emitted.
    if (!saved_replicate && !saved_multi && server.lua_multi_emitted) {
        execCommandPropagateExec(server.lua_caller->db->id);
        server.lua_multi_emitted = 0;
        server.lua_client->flags &= ~CLIENT_MULTI;
    }
    server.lua_replicate_commands = saved_replicate;
    // Leaves the stack as it was before this call.
    lua_pop(lua, 2); /* the result (or error) and the zolva table */
}

static void ldbTrace(lua_State *lua) {
    lua_Debug ar;
    int level = 0;
    for (; lua_getstack(lua, level, &ar); level++) {
        lua_getinfo(lua, "Snl", &ar);
        // Frames that are not from the script are skipped, but level still counts them.
        if (strstr(ar.source, "user_script") == nullptr) continue;
        ldbLog(sdscatprintf(sdsempty(), "%s %s:", level == 0 ? "In" : "From", ar.name ? ar.name : "top level"));
        ldbLogSourceLine(ar.currentline);
    }
    // level 0 here means the stack had no frame at all.
    if (level == 0) ldbLog(sdsnew("<error> Can't retrieve Lua stack."));
}

// Matches the full name or its alias, ignoring case.
static int ldbIs(const char *cmd, const char *name, const char *alias) {
    return !strcasecmp(cmd, name) || !strcasecmp(cmd, alias);
}

/* Reads and runs commands until one resumes the script. C_ERR when the
 * client went away (the script then runs to its end without stopping).
 * Malformed or oversized input raises a Lua error, ending the script. */
static int ldbRepl(lua_State *lua) {
    while (true) {
        int argc;
        const char *err;
        sds *argv;
        // Reads until a complete request parses; a protocol error ends the script through a Lua
        // error.
        while ((argv = ldbReplParseCommand(&argc, &err)) == nullptr) {
            if (err) {
                lua_pushstring(lua, err);
                lua_error(lua);
            }
            char buf[LDB_READ_CHUNK];
            ssize_t nread;
            do {
                nread = connRead(ldb.conn, buf, sizeof(buf));
            } while (nread < 0 && errno == EINTR);
            // On EOF or a read error, step and breakpoints are cleared so the hook stops no more
            // at lines.
            if (nread <= 0) {
                ldb.step = 0;
                ldb.bpcount = 0;
                return C_ERR;
            }
            ldb.cbuf = sdscatlen(ldb.cbuf, buf, (size_t)nread);
            if (sdslen(ldb.cbuf) > LDB_MAX_INPUT) {
                sdsclear(ldb.cbuf);
                lua_pushstring(lua, "max client buffer reached");
                lua_error(lua);
            }
        }

        // "step" sets step before resuming. "continue" resumes with step clear, so the next stop
        // is a breakpoint, zolva.breakpoint() or the time limit.
        const char *cmd = argv[0];
        int resume = 0;
        if (ldbIs(cmd, "help", "h")) {
            ldbHelp();
        } else if (ldbIs(cmd, "step", "s") || ldbIs(cmd, "next", "n")) {
            ldb.step = 1;
            resume = 1;
        } else if (ldbIs(cmd, "continue", "c")) {
            resume = 1;
        } else if (ldbIs(cmd, "trace", "t")) {
            ldbTrace(lua);
        } else if (ldbIs(cmd, "maxlen", "m")) {
            ldbMaxlen(argv, argc);
        } else if (ldbIs(cmd, "break", "b")) {
            ldbBreak(argv, argc);
        } else if (argc > 1 && ldbIs(cmd, "eval", "e")) {
            ldbEval(lua, argv, argc);
        } else if (ldbIs(cmd, "abort", "a")) {
            // argv is freed first because lua_error longjmps past the free at the end of the loop.
            ldbFreeArgv(argv, argc);
            lua_pushstring(lua, "script aborted for user request");
            lua_error(lua);
        } else if (argc > 1 && ldbIs(cmd, "zolva", "z")) {
            ldbZolva(lua, argv, argc);
        } else if (ldbIs(cmd, "print", "p")) {
            if (argc == 2)
                ldbPrint(lua, argv[1]);
            else
                ldbPrintAll(lua);
        } else if (ldbIs(cmd, "list", "l")) {
            // A first argument of 0, a negative number or text keeps the current line; context
            // defaults to 5.
            long long around = ldb.currentline, ctx = 5;
            if (argc > 1) {
                long long num = strtoll(argv[1], nullptr, 10);
                if (num > 0) around = num;
            }
            if (argc > 2) ctx = strtoll(argv[2], nullptr, 10);
            ldbList(around, ctx);
        } else if (ldbIs(cmd, "whole", "w")) {
            ldbList(1, 1000000);
        } else {
            ldbLog(sdsnew("<error> Unknown Zolva Lua debugger command or wrong number of arguments."));
        }
        ldbFreeArgv(argv, argc);
        // Resuming sends nothing now; any logs wait for the next stop or the session end.
        if (resume) return C_OK;
        // Otherwise this command's output goes out as one reply before the next request is read.
        ldbSendLogs();
    }
}

/* ------------------------------------------------------------------------ */
/* The hook and the script's functions                                      */
/* ------------------------------------------------------------------------ */

void luaLdbLineHook(lua_State *lua, lua_Debug *ar) {
    // Called for line events and count events; frame info is fetched again for the innermost
    // frame.
    lua_getstack(lua, 0, ar);
    lua_getinfo(lua, "Sl", ar);
    /* Only the script itself stops: not code run by eval, nor native code. */
    if (strstr(ar->source, "user_script") == nullptr) return;
    ldb.currentline = ar->currentline;

    int bp = ldbIsBreakpoint(ldb.currentline) || ldb.luabp;
    int timeout = 0;
    // A count event with no step and no breakpoint only checks time. Example: limit 5000 ms and
    // 5200 ms elapsed stops with the timeout reason; 4000 ms returns.
    if (ar->event == LUA_HOOKCOUNT && ldb.step == 0 && bp == 0) {
        long long limit = server.lua_time_limit ? server.lua_time_limit : LDB_DEFAULT_TIME_LIMIT_MS;
        long long elapsed = (long long)((getMonotonicUs() - server.lua_time_start) / 1000);
        if (elapsed < limit) return;
        timeout = 1;
    } else if (!ldb.step && !bp) {
        return;
    }

    // The reason is chosen in this order: timeout, zolva.breakpoint(), breakpoint, step.
    const char *reason = timeout ? "timeout reached, infinite loop?"
                         : bp    ? (ldb.luabp ? "zolva.breakpoint() called" : "break point")
                                 : "step over";
    // Both are cleared before the console runs, so "continue" runs on to the next breakpoint.
    ldb.step = 0;
    ldb.luabp = 0;
    ldbLog(sdscatprintf(sdsempty(), "* Stopped at %d, stop reason = %s", ldb.currentline, reason));
    ldbLogSourceLine(ldb.currentline);
    ldbSendLogs();
    // If the client went away after a breakpoint or step stop, the script runs on; after a timeout
    // stop it is ended instead.
    if (ldbRepl(lua) == C_ERR && timeout) {
        /* Nobody is left to stop it again. */
        lua_pushstring(lua, "timeout during Lua debugging with client closing connection");
        lua_error(lua);
    }
    // Restarting the clock keeps the time spent at the console from counting toward the script's
    // time limit.
    server.lua_time_start = getMonotonicUs();
    server.lua_time_snapshot = mstime();
}

// Only during a session does this arm luabp and return true, making the hook stop at the script's
// next line; otherwise it returns false.
int luaZolvaBreakpointCommand(lua_State *lua) {
    if (ldb.active) {
        ldb.luabp = 1;
        lua_pushboolean(lua, 1);
    } else {
        lua_pushboolean(lua, 0);
    }
    return 1;
}

// Outside a session it does nothing and returns no values. Values are capped at 16 MiB rather than
// maxlen, logged untrimmed, and sent at the next stop.
int luaZolvaDebugCommand(lua_State *lua) {
    if (!ldb.active) return 0;
    int argc = lua_gettop(lua);
    sds log = sdscatprintf(sdsempty(), "<debug> line %d: ", ldb.currentline);
    for (int j = 1; j <= argc; j++) {
        if (j > 1) log = sdscatlen(log, ", ", 2);
        log = ldbCatStackValueRec(log, lua, j, 0, LDB_MAX_VALUE_BYTES);
    }
    ldbLog(log);
    return 0;
}
