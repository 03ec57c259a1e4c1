/* The module value API against the commands: each operation the input
 * picks runs twice, once through the ZM_* value functions (called in
 * process, on a context of our own, in database 0) and once as the
 * equivalent command through processCommand (database 1). After each one
 * both sides must have raised the same keyspace events and counted the same
 * changes; at the end every key must hold the same type, encoding and value
 * (digest) with an expiry on both sides or on neither, and the data set must
 * save and load back. A line "#small" sets tiny encoding limits, so values
 * change encoding often. Walk operations move a sorted-set range or a
 * stream iterator while other writes change the value under it: checked by
 * the sanitizers, and a walk must end.
 *
 * FUZZ_SHOW=1 prints each operation with its events and changes.
 *
 * The input is lines; a line's first byte picks the operation, the second
 * the key, the rest are its arguments (split at spaces). */
#define ZOLVAMODULE_CORE
#include "../../include/zolvamodule.h"

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "dataset.h"
#include "diag/debug.h"
#include "fuzz.h"
#include "modules/module.h"
#include "types/t_hash.h"

namespace {

// Lines skipped below (too short, or starting with '#') still count toward this cap, because the
// loop counter rises on every line read.
constexpr int MAX_OPS = 150;
// Keys are k0 to k3, chosen by a line's second byte modulo this; the closing loop compares all
// four, including keys no operation touched.
constexpr int KEYS = 4;

// The encoding thresholds that setSmall changes, captured once after the server is initialised so
// that every input can start from the defaults again.
struct limits {
    size_t hash_entries, hash_value, zset_entries, zset_value, stream_bytes;
    long long stream_entries;
    int list_size;
};

limits saved;

// Called with false at the start of every input, so a "#small" line in one input does not carry
// over into the next; with true, limits of 2 entries, 4 bytes and 64 stream bytes push values out
// of their compact encodings after a few writes.
void setSmall(bool small) {
    if (!small) {
        server.hash_max_ziplist_entries = saved.hash_entries;
        server.hash_max_ziplist_value = saved.hash_value;
        server.zset_max_ziplist_entries = saved.zset_entries;
        server.zset_max_ziplist_value = saved.zset_value;
        server.stream_node_max_bytes = saved.stream_bytes;
        server.stream_node_max_entries = saved.stream_entries;
        server.list_max_ziplist_size = saved.list_size;
        return;
    }
    server.hash_max_ziplist_entries = 2;
    server.hash_max_ziplist_value = 4;
    server.zset_max_ziplist_entries = 2;
    server.zset_max_ziplist_value = 4;
    server.stream_node_max_bytes = 64;
    server.stream_node_max_entries = 2;
    server.list_max_ziplist_size = 2;
}

/* The keyspace events of each side, as "event key". */
std::vector<std::string> events[2];

// The module context selects database 0 and the command client database 1, so events[0] collects
// the module side and events[1] the command side; events from any other database are ignored.
int recordEvent(ZolvaModuleCtx *ctx, int, const char *event, ZolvaModuleString *key) {
    int db = ZM_GetSelectedDb(ctx);
    if (db < 0 || db > 1) return 0;
    size_t len;
    const char *p = ZM_StringPtrLen(key, &len);
    events[db].push_back(std::string(event) + " " + std::string(p, len));
    return 0;
}

// Selected to database 0 before the subscription is made; every key handle in the operations is
// opened through it.
ZolvaModuleCtx *mctx;
client *cmdclient;
long long commandDirty; /* changes counted by the command side of the operation */
bool walked;            /* the operation was a walk: the sides were reset */

// Runs once per process; the module system is initialised before initServer, and the saved limits
// are read only after initServer and InitServerLast have set the configuration.
void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    if (ACLInit) ACLInit();
    server.port = 0;
    static std::string sock = "/tmp/zolva-fuzz-module-values-" + std::to_string(getpid()) + ".sock";
    server.unixsocket = zstrdup(sock.c_str());
    atexit([] { unlink(sock.c_str()); });
    server.saveparamslen = 0;
    server.verbosity = LL_WARNING + 1;
    server.crashlog_enabled = 0;
    // Loaded payloads get deep sanitisation, so the closing save-and-load round trip also runs the
    // payload validators.
    server.sanitize_dump_payload = SANITIZE_DUMP_YES;
    moduleInitModulesSystem();
    initServer();
    InitServerLast();
    saved = {server.hash_max_ziplist_entries, server.hash_max_ziplist_value, server.zset_max_ziplist_entries,
             server.zset_max_ziplist_value, server.stream_node_max_bytes, server.stream_node_max_entries,
             server.list_max_ziplist_size};
    mctx = ZM_GetThreadSafeContext(nullptr);
    ZM_SelectDb(mctx, 0);
    ZM_SubscribeToKeyspaceEvents(mctx, ZOLVAMODULE_NOTIFY_ALL, recordEvent);
    cmdclient = createClient(nullptr);
    cmdclient->flags |= CLIENT_SCRIPT; /* replies collected, never sent */
    selectDb(cmdclient, 1);
    done = true;
}

// Only the change in server.dirty across this one call is added to commandDirty, so whatever the
// module side changed in between stays out of the command's share.
void command(const std::vector<std::string> &args) {
    client *c = cmdclient;
    freeClientArgv(c);
    c->argv = static_cast<robj **>(zrealloc(c->argv, sizeof(robj *) * args.size()));
    c->argv_sized = nullptr;
    c->argc = 0;
    for (const std::string &a : args) c->argv[c->argc++] = createStringObject(a.data(), a.size());
    long long before = server.dirty;
    processCommandAndResetClient(c);
    commandDirty += server.dirty - before;
    /* The replies are not compared: drop them. */
    c->buf_used = 0;
    listEmpty(c->reply_list);
    c->reply_bytes = 0;
}

// Splits at every single space and keeps empty words: from 3 in "ab 5 7" gives "5","7"; "ab 5 "
// gives "5","", because a trailing space yields an empty last word; from at or past the end gives
// no words.
std::vector<std::string> words(const std::string &line, size_t from) {
    std::vector<std::string> w;
    size_t i = from;
    while (i <= line.size() && from < line.size()) {
        size_t sp = line.find(' ', i);
        if (sp == std::string::npos) sp = line.size();
        w.push_back(line.substr(i, sp - i));
        i = sp + 1;
    }
    return w;
}

// A missing argument yields the default, so short lines still run every operation.
std::string arg(const std::vector<std::string> &w, size_t i, const char *dflt) {
    return i < w.size() ? w[i] : std::string(dflt);
}

// A polynomial hash of the word, reduced modulo mod, so any text maps into range; a missing word
// hashes "0" (byte 48): num with mod 6 gives 0, and an empty word gives 0.
long long num(const std::vector<std::string> &w, size_t i, long long mod) {
    std::string s = arg(w, i, "0");
    unsigned long long h = 0;
    for (unsigned char ch : s) h = h * 31 + ch;
    return (long long)(h % (unsigned long long)mod);
}

// The caller owns the returned reference and releases it with decrRefCount.
robj *str(const std::string &s) { return createStringObject(s.data(), s.size()); }

/* The value of key in database db, straight from the table. */
robj *valueOf(int db, const std::string &key) {
    // The temporary sds is freed right after the lookup; the result is nullptr when the key is
    // absent and belongs to the database, not the caller.
    sds k = sdsnewlen(key.data(), key.size());
    robj *o = dbFindValue(server.db[db].dict, k);
    sdsfree(k);
    return o;
}

// Handles open read-write by default, in database 0 through mctx.
ZolvaModuleKey *openKey(const std::string &key, int mode = ZOLVAMODULE_READ | ZOLVAMODULE_WRITE) {
    robj *k = str(key);
    ZolvaModuleKey *kp = ZM_OpenKey(mctx, k, mode);
    decrRefCount(k);
    return kp;
}

// Formats a stream ID as XADD and XDEL take it: 7 and 2 give "7-2".
std::string idText(long long ms, long long seq) { return std::to_string(ms) + "-" + std::to_string(seq); }

/* Writes through the module API used inside walks too. */
void moduleWriteInWalk(ZolvaModuleKey *kp, int what, long long n) {
    // Elements are m0 to m7; the stream ID below has ms 1 to 50 and seq 0, and the trim keeps 0 to
    // 3 entries. These writes happen on the module side only, and the walk case resets both sides
    // afterwards.
    robj *e = str("m" + std::to_string(n % 8));
    switch (what % 5) {
    case 0: ZM_ZsetAdd(kp, (double)(n % 10), e, nullptr); break;
    case 1: ZM_ZsetRem(kp, e, nullptr); break;
    case 2: {
        ZolvaModuleStreamID id = {(uint64_t)(n % 50 + 1), 0};
        robj *fv[2] = {e, e};
        ZM_StreamAdd(kp, 0, &id, fv, 1);
        break;
    }
    case 3: ZM_StreamTrimByLength(kp, 0, n % 4); break;
    case 4: ZM_DeleteKey(kp); break;
    }
    decrRefCount(e);
}

/* One operation on both sides. */
void runOp(unsigned char opbyte, const std::string &key, const std::vector<std::string> &w) {
    // Every case except the walk falls through to the close and release at the end of this
    // function.
    ZolvaModuleKey *kp = openKey(key);
    // The element name is e0 to e5, taken from the first word.
    std::string e = "e" + std::to_string(num(w, 0, 6));
    robj *ele = str(e);
    switch (opbyte % 18) {
    case 0: {
        std::string v = arg(w, 1, "");
        robj *vo = str(v);
        ZM_StringSet(kp, vo);
        decrRefCount(vo);
        command({"SET", key, v});
        break;
    }
    case 1: {
        /* Growth only: the command side is SETRANGE. */
        robj *o = valueOf(1, key);
        if (o && o->type != OBJ_STRING) break;
        size_t cur = o ? stringObjectLen(o) : 0;
        size_t len = cur + (size_t)num(w, 1, 20) + 1;
        ZM_StringTruncate(kp, len);
        command({"SETRANGE", key, std::to_string(len - 1), std::string(1, '\0')});
        break;
    }
    case 2: ZM_DeleteKey(kp); command({"DEL", key}); break;
    case 3: ZM_UnlinkKey(kp); command({"UNLINK", key}); break;
    // 100000000 ms is about 28 hours, far beyond any single run, so the expiry never lapses during
    // the comparison.
    case 4: ZM_SetExpire(kp, 100000000); command({"PEXPIRE", key, "100000000"}); break;
    case 5: ZM_SetExpire(kp, -1); command({"PERSIST", key}); break;
    case 6: {
        bool head = num(w, 1, 2);
        ZM_ListPush(kp, head ? ZOLVAMODULE_LIST_HEAD : ZOLVAMODULE_LIST_TAIL, ele);
        command({head ? "LPUSH" : "RPUSH", key, e});
        break;
    }
    case 7: {
        bool head = num(w, 1, 2);
        robj *p = ZM_ListPop(kp, head ? ZOLVAMODULE_LIST_HEAD : ZOLVAMODULE_LIST_TAIL);
        if (p) decrRefCount(p);
        command({head ? "LPOP" : "RPOP", key});
        break;
    }
    case 8: {
        // flags and words are parallel: index f picks both the module flag bits and the ZADD
        // options, and "XX GT" is split into two arguments.
        static const int flags[] = {0, ZOLVAMODULE_ZADD_XX, ZOLVAMODULE_ZADD_NX, ZOLVAMODULE_ZADD_GT,
                                    ZOLVAMODULE_ZADD_LT, ZOLVAMODULE_ZADD_XX | ZOLVAMODULE_ZADD_GT};
        static const char *const words[] = {nullptr, "XX", "NX", "GT", "LT", "XX GT"};
        int f = (int)num(w, 1, 6);
        // num in 0..20 gives a score from -5 to 5 in steps of 0.5, e.g. 3 gives -3.5; %.17g below
        // prints it so that it parses back to the same double.
        double score = (double)(num(w, 2, 21) - 10) / 2;
        int inout = flags[f];
        ZM_ZsetAdd(kp, score, ele, &inout);
        std::vector<std::string> cmd = {"ZADD", key};
        if (words[f]) {
            std::string ws = words[f];
            size_t sp = ws.find(' ');
            cmd.push_back(ws.substr(0, sp));
            if (sp != std::string::npos) cmd.push_back(ws.substr(sp + 1));
        }
        char buf[64];
        snprintf(buf, sizeof(buf), "%.17g", score);
        cmd.push_back(buf);
        cmd.push_back(e);
        command(cmd);
        break;
    }
    case 9: {
        long long n = num(w, 1, 5);
        // n of 4 or 3 gives +inf or -inf, otherwise 0, 1 or 2, so a sequence of operations can
        // reach infinite scores and sums of opposite infinities on both sides.
        double incr = n == 4 ? INFINITY : n == 3 ? -INFINITY : (double)n;
        int f = 0;
        double ns;
        ZM_ZsetIncrby(kp, incr, ele, &f, &ns);
        command({"ZINCRBY", key, n == 4 ? "inf" : n == 3 ? "-inf" : std::to_string(n), e});
        break;
    }
    case 10: ZM_ZsetRem(kp, ele, nullptr); command({"ZREM", key, e}); break;
    case 11: {
        int mode = (int)num(w, 1, 4);
        std::string v = arg(w, 2, "v");
        robj *vo = str(v);
        if (mode == 0) {
            ZM_HashSet(kp, ZOLVAMODULE_HASH_NONE, ele, vo, nullptr);
            command({"HSET", key, e, v});
        } else if (mode == 1) {
            ZM_HashSet(kp, ZOLVAMODULE_HASH_NX, ele, vo, nullptr);
            command({"HSETNX", key, e, v});
        } else if (mode == 2) {
            ZM_HashSet(kp, ZOLVAMODULE_HASH_NONE, ele, ZOLVAMODULE_HASH_DELETE, nullptr);
            command({"HDEL", key, e});
        } else {
            // With no command for set-if-exists, the command side runs HSET only when the field
            // already exists there, mirroring XX.
            ZM_HashSet(kp, ZOLVAMODULE_HASH_XX, ele, vo, nullptr);
            robj *o = valueOf(1, key);
            sds f = sdsnewlen(e.data(), e.size());
            if (o && o->type == OBJ_HASH && hashTypeExists(o, f)) command({"HSET", key, e, v});
            sdsfree(f);
        }
        decrRefCount(vo);
        break;
    }
    case 12: {
        // ms 0..39 and seq 0..2 give both sides the same explicit ID, including 0-0.
        long long ms = num(w, 1, 40), seq = num(w, 2, 3);
        ZolvaModuleStreamID id = {(uint64_t)ms, (uint64_t)seq};
        // Pairs are e=e, then g=value; nf of 1 or 2 says how many pairs are added, matching the
        // extra XADD arguments. Only the two objects created here are released here.
        robj *fv[4] = {ele, ele, str("g"), str(arg(w, 3, "x"))};
        int64_t nf = 1 + num(w, 4, 2);
        ZM_StreamAdd(kp, 0, &id, fv, nf);
        std::vector<std::string> cmd = {"XADD", key, idText(ms, seq), e, e};
        if (nf == 2) {
            cmd.push_back("g");
            cmd.push_back(arg(w, 3, "x"));
        }
        command(cmd);
        decrRefCount(fv[2]);
        decrRefCount(fv[3]);
        break;
    }
    case 13: {
        long long ms = num(w, 1, 40), seq = num(w, 2, 3);
        ZolvaModuleStreamID id = {(uint64_t)ms, (uint64_t)seq};
        ZM_StreamDelete(kp, &id);
        command({"XDEL", key, idText(ms, seq)});
        break;
    }
    case 14: {
        // Length 0 to 5, trimmed exactly ("=") or approximately ("~") in both forms.
        long long len = num(w, 1, 6);
        bool approx = num(w, 2, 2);
        ZM_StreamTrimByLength(kp, approx ? ZOLVAMODULE_STREAM_TRIM_APPROX : 0, len);
        command({"XTRIM", key, "MAXLEN", approx ? "~" : "=", std::to_string(len)});
        break;
    }
    case 15: {
        long long ms = num(w, 1, 40);
        bool approx = num(w, 2, 2);
        ZolvaModuleStreamID id = {(uint64_t)ms, 0};
        ZM_StreamTrimByID(kp, approx ? ZOLVAMODULE_STREAM_TRIM_APPROX : 0, &id);
        command({"XTRIM", key, "MINID", approx ? "~" : "=", idText(ms, 0)});
        break;
    }
    case 16:
    case 17: {
        /* A walk with writes in between, through a second handle and through
         * the walking one; then the same writes on the command side. */
        bool zset = opbyte % 18 == 16;
        ZolvaModuleKey *other = openKey(key);
        // The sorted-set walk spans every score; the stream iterator gets an input-chosen flag
        // value of 0 to 3.
        bool started = zset ? ZM_ZsetFirstInScoreRange(kp, -INFINITY, INFINITY, 0, 0) == ZOLVAMODULE_OK
                            : ZM_StreamIteratorStart(kp, num(w, 1, 4), nullptr, nullptr) == ZOLVAMODULE_OK;
        // At most 64 steps, reading words from index 2 on. Once the words run out, n is 48: 48 % 3
        // is 0, so each step removes m0 through kp (48/3 = 16, 16 % 5 = 1) and, since 48 % 7 is
        // not 0, steps forward.
        for (size_t j = 0; started && j < 64; j++) {
            long long n = num(w, j + 2, 1000);
            // Odd n writes through the second handle, even n through the walking one.
            if (n % 3 == 0) moduleWriteInWalk(n % 2 ? other : kp, (int)(n / 3), n);
            bool more;
            if (zset) {
                double score;
                robj *cur = ZM_ZsetRangeCurrentElement(kp, &score);
                if (cur) decrRefCount(cur);
                // Every seventh value steps back, so a walk can move back and forth; the 64-step
                // cap ends it.
                more = (n % 7 == 0 ? ZM_ZsetRangePrev(kp) : ZM_ZsetRangeNext(kp)) != 0;
            } else {
                ZolvaModuleStreamID id;
                long nf;
                more = ZM_StreamIteratorNextID(kp, &id, &nf) == ZOLVAMODULE_OK;
                robj *f, *v;
                while (more && ZM_StreamIteratorNextField(kp, &f, &v) == ZOLVAMODULE_OK) {
                    decrRefCount(f);
                    decrRefCount(v);
                }
                // Deletes the entry just read whenever n % 5 is 0.
                if (more && n % 5 == 0) ZM_StreamIteratorDelete(kp);
            }
            if (!more) break;
        }
        ZM_CloseKey(other);
        /* The two sides differ now: make them equal again. */
        ZM_CloseKey(kp);
        // Released here because this case returns before the common release at the end.
        decrRefCount(ele);
        // Both sides delete the key, then the recorded events are cleared and walked is set, so
        // the reset's events and uneven change counts are not compared; the digest check still
        // requires the key to be gone on both sides.
        command({"DEL", key});
        kp = openKey(key);
        ZM_DeleteKey(kp);
        ZM_CloseKey(kp);
        events[0].clear();
        events[1].clear();
        walked = true;
        return;
    }
    }
    ZM_CloseKey(kp);
    decrRefCount(ele);
}

// Gives "type/encoding/" followed by the 20 raw digest bytes, which may include NULs; an absent
// key gives "none".
std::string keyDigest(int db, const std::string &key) {
    robj *k = str(key);
    robj *o = valueOf(db, key);
    std::string out = "none";
    if (o) {
        unsigned char d[20] = {0};
        xorObjectDigest(&server.db[db], k, d, o);
        out = std::to_string(o->type) + "/" + std::to_string(o->encoding) + "/" +
              std::string(reinterpret_cast<char *>(d), sizeof(d));
    }
    decrRefCount(k);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    setSmall(false);
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    for (int n = 0; n < MAX_OPS && pos < in.size(); n++) {
        size_t eol = in.find('\n', pos);
        if (eol == std::string::npos) eol = in.size();
        std::string line = in.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.size() < 2) continue;
        if (line[0] == '#') {
            if (line == "#small") setSmall(true);
            continue;
        }
        std::string key = "k" + std::to_string((unsigned char)line[1] % KEYS);
        events[0].clear();
        events[1].clear();
        long long before = server.dirty;
        commandDirty = 0;
        walked = false;
        // Arguments start after byte 2, or byte 3 when the third byte is a space: "8k 3 4" gives
        // "3","4", while "8k34" gives "34".
        runOp((unsigned char)line[0], key, words(line, line.size() > 2 && line[2] == ' ' ? 3 : 2));
        // The module side's share is the total change minus the command's: dirty rising from 10 to
        // 12 with commandDirty 1 gives 1 for each side.
        long long moduleDirty = server.dirty - before - commandDirty;
        /* FUZZ_SHOW=1: each operation, its events and changes. */
        static bool show = getenv("FUZZ_SHOW") != nullptr;
        if (show) {
            fprintf(stderr, "op %d %s:", (unsigned char)line[0] % 18, key.c_str());
            for (const std::string &e : events[0]) fprintf(stderr, " [%s]", e.c_str());
            fprintf(stderr, " | changes %lld/%lld%s\n", moduleDirty, commandDirty, walked ? " (walk)" : "");
        }
        // Events must match in order, not only as a set.
        FUZZ_CHECK(events[0] == events[1]);
        FUZZ_CHECK(walked || moduleDirty == commandDirty);
        FUZZ_CHECK(keyDigest(0, key) == keyDigest(1, key));
    }
    for (int k = 0; k < KEYS; k++) {
        std::string key = "k" + std::to_string(k);
        FUZZ_CHECK(keyDigest(0, key) == keyDigest(1, key));
    }
    // Both databases are emptied afterwards, so the next input starts from an empty data set.
    fuzz::checkDatasetRoundTrip();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    return 0;
}
