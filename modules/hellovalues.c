/* hellovalues: commands that read and write values through the value API
 * instead of through commands: generic key operations, strings, lists,
 * sorted sets and their range cursor, hashes, streams and their iterator,
 * keyspace and value scans, access-time metadata. A few commands change the
 * value in the middle of a walk (through ZM_Call) to show that walks survive
 * it. Errors carry the errno name: "ERR errno ENOENT". */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include "zolvamodule.h"

/* Case-insensitive whole-word match. Lengths are compared first, so "hv.lf" never matches
   "hv.lfu", even though strncasecmp over the shorter length alone would agree. Only len bytes of
   the argument are read, so it need not be null-terminated. */
static int argIs(ZolvaModuleString *arg, const char *word) {
    size_t len;
    const char *p = ZM_StringPtrLen(arg, &len);
    return strlen(word) == len && !strncasecmp(p, word, len);
}

/* Turns the current errno into an "ERR errno NAME" reply. Any errno outside the seven listed
   becomes "OTHER". It must be called before anything else can overwrite errno. The prefix is 10
   bytes and the longest name is 6, well inside 64. */
static int replyErrno(ZolvaModuleCtx *ctx) {
    const char *name = "OTHER";
    switch (errno) {
    case EINVAL: name = "EINVAL"; break;
    case ENOTSUP: name = "ENOTSUP"; break;
    case EBADF: name = "EBADF"; break;
    case ENOENT: name = "ENOENT"; break;
    case EDOM: name = "EDOM"; break;
    case EFBIG: name = "EFBIG"; break;
    case ERANGE: name = "ERANGE"; break;
    }
    char buf[64];
    strcpy(buf, "ERR errno ");
    strcat(buf, name);
    return ZM_ReplyWithError(ctx, buf);
}

static int replyFailed(ZolvaModuleCtx *ctx) { return ZM_ReplyWithError(ctx, "ERR failed"); }

/* Any word other than "head", including a misspelling, selects the tail. */
static int where(ZolvaModuleString *arg) { return argIs(arg, "head") ? ZOLVAMODULE_LIST_HEAD : ZOLVAMODULE_LIST_TAIL; }

/* ---- Generic key operations ---------------------------------------------- */

/* hv.key <op> key [arg]: len, type, del, unlink, ttl, expire ms, expireat ms, dbsize, randomkey */
static int KeyCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* Only the op word is required here; the ops that take a key are checked again further down. */
    if (argc < 2) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    /* dbsize, randomkey and reset take no key, so they are handled before the key-argument check. */
    if (argIs(argv[1], "dbsize")) return ZM_ReplyWithLongLong(ctx, (long long)ZM_DbSize(ctx));
    if (argIs(argv[1], "randomkey")) {
        ZolvaModuleString *k = ZM_RandomKey(ctx);
        /* When ZM_RandomKey returns no key, the reply is null instead of a string. */
        return k ? ZM_ReplyWithString(ctx, k) : ZM_ReplyWithNull(ctx);
    }
    if (argIs(argv[1], "reset")) {
        /* The reply is OK whatever the reset call does. */
        ZM_ResetDataset(1, 0);
        return ZM_ReplyWithSimpleString(ctx, "OK");
    }
    if (argc < 3) return ZM_WrongArity(ctx);
    /* Only len, type and ttl open the key read-only. Every other word, known or not, opens it for
       writing too. */
    int write = !argIs(argv[1], "len") && !argIs(argv[1], "type") && !argIs(argv[1], "ttl");
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[2], ZOLVAMODULE_READ | (write ? ZOLVAMODULE_WRITE : 0));
    /* len and type pass the handle on as opened, without the null check that ttl makes. */
    if (argIs(argv[1], "len")) return ZM_ReplyWithLongLong(ctx, (long long)ZM_ValueLength(key));
    if (argIs(argv[1], "type")) return ZM_ReplyWithLongLong(ctx, ZM_KeyType(key));
    if (argIs(argv[1], "ttl")) {
        /* When the key opens, ttl replies [relative expire, absolute expire]; otherwise it replies
           null. */
        if (!key) return ZM_ReplyWithNull(ctx);
        ZM_ReplyWithArray(ctx, 2);
        ZM_ReplyWithLongLong(ctx, ZM_GetExpire(key));
        return ZM_ReplyWithLongLong(ctx, ZM_GetAbsExpire(key));
    }
    /* An op word matched by none of the branches below leaves ret at ZOLVAMODULE_ERR, and that is
       replied as a number. */
    int ret = ZOLVAMODULE_ERR;
    long long arg = 0;
    /* The optional fourth argument is the milliseconds for expire or expireat and defaults to 0. A
       non-integer fails the whole command before any op runs. */
    if (argc > 3 && ZM_StringToLongLong(argv[3], &arg) != ZOLVAMODULE_OK) return replyFailed(ctx);
    if (argIs(argv[1], "del")) ret = ZM_DeleteKey(key);
    else if (argIs(argv[1], "unlink")) ret = ZM_UnlinkKey(key);
    else if (argIs(argv[1], "expire")) ret = ZM_SetExpire(key, arg);
    else if (argIs(argv[1], "expireat")) ret = ZM_SetAbsExpire(key, arg);
    return ZM_ReplyWithLongLong(ctx, ret);
}

/* hv.lru key [idle-ms] / hv.lfu key [freq]: [result, value read back] */
static int AccessCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 2 && argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    /* One function serves both commands; the name in argv[0] chooses LFU or LRU. */
    int lfu = argIs(argv[0], "hv.lfu");
    /* NOTOUCH keeps this open from updating the very access data that is read back below. */
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_OPEN_KEY_NOTOUCH);
    /* A -1 in the reply's first slot shows that no set was asked for (argc 2). */
    int setret = -1;
    if (argc == 3) {
        long long v;
        if (ZM_StringToLongLong(argv[2], &v) != ZOLVAMODULE_OK) return replyFailed(ctx);
        setret = lfu ? ZM_SetLFU(key, v) : ZM_SetLRU(key, v);
    }
    long long got;
    int getret = lfu ? ZM_GetLFU(key, &got) : ZM_GetLRU(key, &got);
    /* The reply is [set result or -1, get result, value read back]. */
    ZM_ReplyWithArray(ctx, 3);
    ZM_ReplyWithLongLong(ctx, setret);
    ZM_ReplyWithLongLong(ctx, getret);
    return ZM_ReplyWithLongLong(ctx, got);
}

/* ---- Strings ---------------------------------------------------------------- */

/* hv.set key value | hv.get key (through DMA) | hv.upper key (DMA write) |
 * hv.truncate key len */
static int StringCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* Four commands share this function and argv[0] picks the branch. hv.set is tested before any
       argc check, so each branch checks its own arity. */
    ZM_AutoMemory(ctx);
    if (argIs(argv[0], "hv.set")) {
        if (argc != 3) return ZM_WrongArity(ctx);
        /* hv.set opens the key write-only and replies the raw status of ZM_StringSet. */
        ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_WRITE);
        return ZM_ReplyWithLongLong(ctx, ZM_StringSet(key, argv[2]));
    }
    if (argc < 2) return ZM_WrongArity(ctx);
    if (argIs(argv[0], "hv.get")) {
        ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
        if (!key) return ZM_ReplyWithNull(ctx);
        size_t len;
        /* DMA gives a pointer into the stored string itself. A null pointer is reported as a type
           error. */
        char *p = ZM_StringDMA(key, &len, ZOLVAMODULE_READ);
        if (!p) return ZM_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
        return ZM_ReplyWithStringBuffer(ctx, p, len);
    }
    /* upper and truncate both need a writable handle. */
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    if (argIs(argv[0], "hv.upper")) {
        size_t len;
        /* Writing through the DMA pointer changes the stored value in place with no further call.
           For example, "abC1" becomes "ABC1" and the reply is 4. */
        char *p = ZM_StringDMA(key, &len, ZOLVAMODULE_WRITE);
        if (!p) return replyFailed(ctx);
        /* Only the ASCII bytes a to z change; every other byte is left as it is. */
        for (size_t j = 0; j < len; j++)
            if (p[j] >= 'a' && p[j] <= 'z') p[j] = (char)(p[j] - 'a' + 'A');
        return ZM_ReplyWithLongLong(ctx, (long long)len);
    }
    long long newlen;
    /* Wrong arity, a non-integer and a negative length all give the same "ERR failed". */
    if (argc != 3 || ZM_StringToLongLong(argv[2], &newlen) != ZOLVAMODULE_OK || newlen < 0) return replyFailed(ctx);
    return ZM_ReplyWithLongLong(ctx, ZM_StringTruncate(key, (size_t)newlen));
}

/* ---- Lists -------------------------------------------------------------------- */

/* hv.push key head|tail ele [ele ...]: the length | hv.pop key head|tail */
static int ListCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    /* pop takes one element from the chosen end and replies null when none is returned. */
    if (argIs(argv[0], "hv.pop")) {
        ZolvaModuleString *ele = ZM_ListPop(key, where(argv[2]));
        return ele ? ZM_ReplyWithString(ctx, ele) : ZM_ReplyWithNull(ctx);
    }
    /* Elements are pushed one at a time in argument order, so pushing a, b, c at the head leaves c
       first. The first failed push stops the loop, and elements already pushed stay. */
    for (int j = 3; j < argc; j++)
        if (ZM_ListPush(key, where(argv[2]), argv[j]) != ZOLVAMODULE_OK) return replyFailed(ctx);
    /* The reply is the list length after all pushes. */
    return ZM_ReplyWithLongLong(ctx, (long long)ZM_ValueLength(key));
}

/* ---- Sorted sets ------------------------------------------------------------------ */

/* hv.zadd key [xx|nx|gt|lt|incr ...] score member: [result, flags, newscore] */
static int ZaddCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* The minimum is key, score and member. */
    if (argc < 4) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    int flags = 0, incr = 0;
    /* Option words sit between the key and the last two arguments, so with argc 4 the loop runs
       zero times. An unknown word fails before the key is opened. */
    for (int j = 2; j < argc - 2; j++) {
        if (argIs(argv[j], "xx")) flags |= ZOLVAMODULE_ZADD_XX;
        else if (argIs(argv[j], "nx")) flags |= ZOLVAMODULE_ZADD_NX;
        else if (argIs(argv[j], "gt")) flags |= ZOLVAMODULE_ZADD_GT;
        else if (argIs(argv[j], "lt")) flags |= ZOLVAMODULE_ZADD_LT;
        else if (argIs(argv[j], "incr")) incr = 1;
        else return replyFailed(ctx);
    }
    /* newscore stays 0 unless incr is used, so a plain add replies 0 as its third item. */
    double score, newscore = 0;
    if (ZM_StringToDouble(argv[argc - 2], &score) != ZOLVAMODULE_OK) return replyFailed(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    /* flags is passed in and out: it enters with the option bits and comes back holding whatever
       the API wrote, and that is replied second. */
    int ret = incr ? ZM_ZsetIncrby(key, score, argv[argc - 1], &flags, &newscore)
                   : ZM_ZsetAdd(key, score, argv[argc - 1], &flags);
    ZM_ReplyWithArray(ctx, 3);
    ZM_ReplyWithLongLong(ctx, ret);
    ZM_ReplyWithLongLong(ctx, flags);
    return ZM_ReplyWithDouble(ctx, newscore);
}

/* hv.zrem key member: [result, deleted] | hv.zscore key member */
static int ZremCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    /* hv.zscore shares this function. Any failed score lookup replies null. */
    if (argIs(argv[0], "hv.zscore")) {
        ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
        double score;
        if (ZM_ZsetScore(key, argv[2], &score) != ZOLVAMODULE_OK) return ZM_ReplyWithNull(ctx);
        return ZM_ReplyWithDouble(ctx, score);
    }
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    /* deleted starts at -1, so the reply shows whether ZM_ZsetRem wrote to it. */
    int deleted = -1;
    int ret = ZM_ZsetRem(key, argv[2], &deleted);
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithLongLong(ctx, ret);
    return ZM_ReplyWithLongLong(ctx, deleted);
}

/* A score bound as ZRANGEBYSCORE takes it: "(1.5", "-inf", "+inf". */
static int parseScoreBound(ZolvaModuleString *arg, double *v, int *ex) {
    size_t len;
    const char *p = ZM_StringPtrLen(arg, &len);
    *ex = len > 0 && p[0] == '(';
    /* With a leading '(', only the rest is parsed as the number. For example, "(1.5" gives v=1.5
       and ex=1. An empty string gives ex=0 and is parsed whole. */
    if (*ex) {
        /* The temporary string is made with a NULL context, so it is freed by hand right after
           parsing. */
        ZolvaModuleString *rest = ZM_CreateString(NULL, p + 1, len - 1);
        int ret = ZM_StringToDouble(rest, v);
        ZM_FreeString(NULL, rest);
        return ret;
    }
    return ZM_StringToDouble(arg, v);
}

/* hv.zrange key score|lex asc|desc min max [cmd arg ...]: member, score
 * pairs of the range, walked with the cursor (desc from the last element
 * down). With a command, it is run through ZM_Call after the first element,
 * in the middle of the walk. */
static int ZrangeCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* Key, kind, order, min and max are required; anything after them is the optional command. */
    if (argc < 6) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    /* Any word other than "lex" means a score range, and any word other than "desc" means
       ascending. */
    int lex = argIs(argv[2], "lex"), desc = argIs(argv[3], "desc");
    /* Opened for writing because the optional command run mid-walk may change this key. */
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    int ret;
    if (lex) {
        /* Lex bounds are passed to the API as given, unparsed. */
        ret = desc ? ZM_ZsetLastInLexRange(key, argv[4], argv[5]) : ZM_ZsetFirstInLexRange(key, argv[4], argv[5]);
    } else {
        double min, max;
        int minex, maxex;
        if (parseScoreBound(argv[4], &min, &minex) != ZOLVAMODULE_OK ||
            parseScoreBound(argv[5], &max, &maxex) != ZOLVAMODULE_OK)
            return replyFailed(ctx);
        /* desc starts at the last element in range, ascending at the first. */
        ret = desc ? ZM_ZsetLastInScoreRange(key, min, max, minex, maxex)
                   : ZM_ZsetFirstInScoreRange(key, min, max, minex, maxex);
    }
    /* A refused start, whatever its cause, gives the one generic failure. */
    if (ret != ZOLVAMODULE_OK) return replyFailed(ctx);
    /* The item count is unknown until the walk ends, so the length is set afterwards from n. */
    ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
    long n = 0;
    int called = 0;
    while (!ZM_ZsetRangeEndReached(key)) {
        double score;
        ZolvaModuleString *ele = ZM_ZsetRangeCurrentElement(key, &score);
        /* A pair counts as two reply items and a null as one, so n counts items, not elements. */
        if (ele) {
            ZM_ReplyWithString(ctx, ele);
            ZM_ReplyWithDouble(ctx, score);
            n += 2;
        } else {
            ZM_ReplyWithNull(ctx);
            n++;
        }
        /* The command runs only once, after the first element has been replied, so the rest of the
           walk goes over a value that may have changed. */
        if (argc > 6 && !called) {
            called = 1;
            size_t len;
            const char *cmd = ZM_StringPtrLen(argv[6], &len);
            char name[64];
            /* The name is copied to get a null-terminated string; names of 64 bytes or more fail. */
            if (len >= sizeof(name)) return replyFailed(ctx);
            memcpy(name, cmd, len);
            name[len] = 0;
            /* "v" passes the arguments after the command name as an array with its count; the
               call's reply is not inspected. */
            ZM_Call(ctx, name, "v", argv + 7, (size_t)(argc - 7));
        }
        /* A step that returns 0 means no further element, which ends the loop. */
        if (!(desc ? ZM_ZsetRangePrev(key) : ZM_ZsetRangeNext(key))) break;
    }
    /* A second step past the end stays at the end. */
    if ((desc ? ZM_ZsetRangePrev(key) : ZM_ZsetRangeNext(key)) != 0) return replyFailed(ctx);
    /* This sets the real item count on the postponed array. */
    ZM_ReplySetArrayLength(ctx, n);
    ZM_ZsetRangeStop(key);
    return ZOLVAMODULE_OK;
}

/* ---- Hashes -------------------------------------------------------------------------- */

/* hv.hset key none|nx|xx|countall f v [f v]: [count, errno]; a value
 * "__delete__" deletes the field. */
static int HsetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* argc 5 sets one field and argc 7 sets two. */
    if (argc != 5 && argc != 7) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    int flags = ZOLVAMODULE_HASH_NONE;
    /* A mode word not listed keeps HASH_NONE; "bad" passes a bit outside the named flags. */
    if (argIs(argv[2], "nx")) flags = ZOLVAMODULE_HASH_NX;
    else if (argIs(argv[2], "xx")) flags = ZOLVAMODULE_HASH_XX;
    else if (argIs(argv[2], "countall")) flags = ZOLVAMODULE_HASH_COUNT_ALL;
    else if (argIs(argv[2], "bad")) flags = 1 << 20;
    ZolvaModuleString *vals[2] = {NULL, NULL};
    /* Values sit at argv[4] and argv[6]. A value spelled "__delete__" is swapped for the
       ZOLVAMODULE_HASH_DELETE sentinel. */
    for (int j = 0; j < 2 && 4 + j * 2 < argc; j++)
        vals[j] = argIs(argv[4 + j * 2], "__delete__") ? ZOLVAMODULE_HASH_DELETE : argv[4 + j * 2];
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    /* errno is cleared so that the reply reflects only what ZM_HashSet sets. */
    errno = 0;
    int count = argc == 5 ? ZM_HashSet(key, flags, argv[3], vals[0], NULL)
                          : ZM_HashSet(key, flags, argv[3], vals[0], argv[5], vals[1], NULL);
    int err = errno;
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithLongLong(ctx, count);
    /* errno is encoded as 0 for none, 1 for ENOENT, and the negated value for any other; EINVAL,
       for example, comes back as -EINVAL. */
    return ZM_ReplyWithLongLong(ctx, err == ENOENT ? 1 : err == 0 ? 0 : -err);
}

/* hv.hget key f1 f2: the two values (null when absent), then whether each
 * exists, the second looked up by a C string. */
static int HgetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 4) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    ZolvaModuleString *v1 = NULL, *v2 = NULL;
    /* Both values are fetched in one call with a NULL-terminated field list, and each absent field
       stays NULL. A non-OK return is reported as a type error. */
    if (ZM_HashGet(key, ZOLVAMODULE_HASH_NONE, argv[2], &v1, argv[3], &v2, NULL) != ZOLVAMODULE_OK)
        return ZM_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    size_t len;
    const char *f2 = ZM_StringPtrLen(argv[3], &len);
    /* The CFIELDS lookup takes a C string, so the second field is copied and null-terminated;
       fields of 128 bytes or more fail. */
    char cf2[128];
    if (len >= sizeof(cf2)) return replyFailed(ctx);
    memcpy(cf2, f2, len);
    cf2[len] = 0;
    /* -1 marks an existence flag that the lookup did not write. */
    int e1 = -1, e2 = -1;
    /* The first field is checked through its string object and the second through the C string, so
       e2 shows whether the C-string path finds the same field. */
    ZM_HashGet(key, ZOLVAMODULE_HASH_EXISTS, argv[2], &e1, NULL);
    ZM_HashGet(key, ZOLVAMODULE_HASH_EXISTS | ZOLVAMODULE_HASH_CFIELDS, cf2, &e2, NULL);
    ZM_ReplyWithArray(ctx, 4);
    if (v1) ZM_ReplyWithString(ctx, v1); else ZM_ReplyWithNull(ctx);
    if (v2) ZM_ReplyWithString(ctx, v2); else ZM_ReplyWithNull(ctx);
    ZM_ReplyWithLongLong(ctx, e1);
    return ZM_ReplyWithLongLong(ctx, e2);
}

/* ---- Streams ------------------------------------------------------------------------------ */

static int parseID(ZolvaModuleString *arg, ZolvaModuleStreamID *id) { return ZM_StringToStreamID(arg, id); }

/* hv.xadd key id|* field value [field value ...]: the ID added */
static int XaddCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* After the key and ID, fields come in pairs. argc 3 adds an entry with no fields, and argc 4
       is refused. */
    if (argc < 3 || (argc - 3) % 2) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleStreamID id = {0, 0};
    int flags = 0;
    /* With "*" the ID is chosen by the API; otherwise the parsed ID is used. */
    if (argIs(argv[2], "*"))
        flags = ZOLVAMODULE_STREAM_ADD_AUTOID;
    else if (parseID(argv[2], &id) != ZOLVAMODULE_OK)
        return replyFailed(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    /* id is passed in and out: with AUTOID it receives the assigned ID, and that ID is what gets
       replied. With no field pairs, the field pointer is NULL and the count is 0. */
    if (ZM_StreamAdd(key, flags, &id, argc > 3 ? argv + 3 : NULL, (argc - 3) / 2) != ZOLVAMODULE_OK)
        return replyErrno(ctx);
    return ZM_ReplyWithString(ctx, ZM_CreateStringFromStreamID(ctx, &id));
}

/* hv.xdel key id | hv.xtrim key maxlen|minid [~] arg: the count */
static int XdelCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    ZolvaModuleStreamID id;
    /* xdel removes one entry and replies 1; a failure replies its errno name. */
    if (argIs(argv[0], "hv.xdel")) {
        if (parseID(argv[2], &id) != ZOLVAMODULE_OK) return replyFailed(ctx);
        if (ZM_StreamDelete(key, &id) != ZOLVAMODULE_OK) return replyErrno(ctx);
        return ZM_ReplyWithLongLong(ctx, 1);
    }
    if (argc != 4 && argc != 5) return ZM_WrongArity(ctx);
    /* Any fifth argument, not only "~", turns on approximate trimming. The trim argument is always
       the last one. */
    int approx = argc == 5 ? ZOLVAMODULE_STREAM_TRIM_APPROX : 0;
    long long n;
    /* Any word other than "maxlen" is taken as minid. */
    if (argIs(argv[2], "maxlen")) {
        long long len;
        if (ZM_StringToLongLong(argv[argc - 1], &len) != ZOLVAMODULE_OK) return replyFailed(ctx);
        n = ZM_StreamTrimByLength(key, approx, len);
    } else {
        if (parseID(argv[argc - 1], &id) != ZOLVAMODULE_OK) return replyFailed(ctx);
        n = ZM_StreamTrimByID(key, approx, &id);
    }
    /* A negative count signals failure, with the reason in errno. */
    if (n < 0) return replyErrno(ctx);
    return ZM_ReplyWithLongLong(ctx, n);
}

/* hv.xrange key start|- end|+ [rev] [excl] [delete] [call cmd arg ...]: the
 * entries as XRANGE replies them. "delete" removes every entry walked
 * (StreamIteratorDelete); "call" runs the command after the first entry. */
static int XrangeCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 4) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleStreamID start, end;
    /* "-" and "+" mean open ends and are passed as NULL bounds. */
    int has_start = !argIs(argv[2], "-"), has_end = !argIs(argv[3], "+");
    if ((has_start && parseID(argv[2], &start) != ZOLVAMODULE_OK) ||
        (has_end && parseID(argv[3], &end) != ZOLVAMODULE_OK))
        return replyFailed(ctx);
    int flags = 0, del = 0, callpos = 0;
    /* Option scanning stops at "call", and everything after it is the command and its arguments.
       Unrecognised words are skipped. */
    for (int j = 4; j < argc && !callpos; j++) {
        if (argIs(argv[j], "rev")) flags |= ZOLVAMODULE_STREAM_ITERATOR_REVERSE;
        else if (argIs(argv[j], "excl")) flags |= ZOLVAMODULE_STREAM_ITERATOR_EXCLUSIVE;
        else if (argIs(argv[j], "delete")) del = 1;
        else if (argIs(argv[j], "call")) callpos = j + 1;
        else if (argIs(argv[j], "badflags")) flags |= 1 << 10;
    }
    /* Write access is requested only when walked entries are to be deleted. */
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | (del ? ZOLVAMODULE_WRITE : 0));
    if (ZM_StreamIteratorStart(key, flags, has_start ? &start : NULL, has_end ? &end : NULL) != ZOLVAMODULE_OK)
        return replyErrno(ctx);
    /* A second iterator on the same handle is refused. */
    if (ZM_StreamIteratorStart(key, 0, NULL, NULL) == ZOLVAMODULE_OK || errno != EBADF) return replyFailed(ctx);
    /* Entries are counted during the walk, and the length is set once it ends. */
    ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
    long n = 0;
    ZolvaModuleStreamID id;
    long numfields;
    /* Each entry is replied as [id, [f1, v1, ...]]. numfields counts pairs, so the inner array is
       twice as long. */
    while (ZM_StreamIteratorNextID(key, &id, &numfields) == ZOLVAMODULE_OK) {
        ZM_ReplyWithArray(ctx, 2);
        ZM_ReplyWithString(ctx, ZM_CreateStringFromStreamID(ctx, &id));
        ZM_ReplyWithArray(ctx, numfields * 2);
        ZolvaModuleString *f, *v;
        while (ZM_StreamIteratorNextField(key, &f, &v) == ZOLVAMODULE_OK) {
            ZM_ReplyWithString(ctx, f);
            ZM_ReplyWithString(ctx, v);
        }
        /* The field loop must end with ENOENT (fields exhausted); any other errno fails the
           command. */
        if (errno != ENOENT) return replyFailed(ctx);
        /* This deletes the entry the iterator stands on, after its fields have been read. */
        if (del && ZM_StreamIteratorDelete(key) != ZOLVAMODULE_OK) return replyFailed(ctx);
        n++;
        /* The command runs once, since callpos is zeroed after the first entry. A trailing "call"
           with nothing after it leaves callpos equal to argc and runs nothing. */
        if (callpos && callpos < argc) {
            size_t len;
            const char *cmd = ZM_StringPtrLen(argv[callpos], &len);
            char name[64];
            if (len >= sizeof(name)) return replyFailed(ctx);
            memcpy(name, cmd, len);
            name[len] = 0;
            ZM_Call(ctx, name, "v", argv + callpos + 1, (size_t)(argc - callpos - 1));
            callpos = 0;
        }
    }
    /* The entry loop, too, must end with ENOENT. */
    if (errno != ENOENT) return replyFailed(ctx);
    ZM_ReplySetArrayLength(ctx, n);
    /* The first stop must succeed and a second stop on the same handle must fail; either departure
       fails the command. */
    if (ZM_StreamIteratorStop(key) != ZOLVAMODULE_OK || ZM_StreamIteratorStop(key) == ZOLVAMODULE_OK)
        return replyFailed(ctx);
    return ZOLVAMODULE_OK;
}

/* ---- Scanning ------------------------------------------------------------------------------- */

struct scanState {
    /* The context that replies go to. */
    ZolvaModuleCtx *ctx;
    /* The number of keys replied, each one a [name, type] pair. */
    long n;
    /* When set, each key is deleted right after it is replied. */
    int delete_each;
};

/* Called for each key the scan hands out. It replies [name, type] and may delete that same key
   through DEL while the scan is still under way. */
static void scanKeysCallback(ZolvaModuleCtx *ctx, ZolvaModuleString *keyname, ZolvaModuleKey *key, void *privdata) {
    struct scanState *st = privdata;
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithString(ctx, keyname);
    ZM_ReplyWithLongLong(ctx, ZM_KeyType(key));
    st->n++;
    if (st->delete_each) {
        ZolvaModuleCallReply *r = ZM_Call(ctx, "DEL", "s", keyname);
        if (r) ZM_FreeCallReply(r);
    }
}

/* hv.scan [delete]: [name, type] of every key; "delete" deletes each key
 * from inside the callback. Ends with the ENOENT of a done cursor. */
static int ScanCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    /* "delete" is the only option word; any other second argument is ignored. */
    struct scanState st = {ctx, 0, argc > 1 && argIs(argv[1], "delete")};
    ZolvaModuleScanCursor *cursor = ZM_ScanCursorCreate();
    ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
    /* Scan until it returns 0; a single call may run the callback for several keys. */
    while (ZM_Scan(ctx, cursor, scanKeysCallback, &st)) {}
    /* errno must still be 0 right after the final scan for the finish to count as clean. */
    int done_errno = errno;
    /* A further scan on the finished cursor must return 0 and set ENOENT. */
    int again = ZM_Scan(ctx, cursor, scanKeysCallback, &st);
    int ok = done_errno == 0 && again == 0 && errno == ENOENT;
    ZM_ScanCursorDestroy(cursor);
    ZM_ReplyWithLongLong(ctx, ok);
    /* st.n pairs plus the final ok flag; for example, three keys give length 4. */
    ZM_ReplySetArrayLength(ctx, st.n + 1);
    return ZOLVAMODULE_OK;
}

struct scanKeyState {
    ZolvaModuleCtx *ctx;
    long n;
    /* The key name, needed for the HSET that goes through ZM_Call. */
    ZolvaModuleString *keyname;
    /* Cleared after its first use, so the value is edited only once. */
    int edit;
};

/* Called once for each element. value is null for members that carry no value, and that is replied
   as null. */
static void scanFieldsCallback(ZolvaModuleKey *key, ZolvaModuleString *field, ZolvaModuleString *value,
                               void *privdata) {
    struct scanKeyState *st = privdata;
    (void)key;
    ZM_ReplyWithString(st->ctx, field);
    if (value) ZM_ReplyWithString(st->ctx, value); else ZM_ReplyWithNull(st->ctx);
    st->n += 2;
    if (st->edit) {
        /* Grow the value from inside the scan: the scan must survive it. */
        ZolvaModuleCallReply *r = ZM_Call(st->ctx, "HSET", "sbc", st->keyname, "new", (size_t)3, "x");
        if (r) ZM_FreeCallReply(r);
        st->edit = 0;
    }
}

/* hv.scankey key [edit]: field, value pairs of a set, hash or sorted set,
 * then the number of calls that returned 1, then the final errno check. */
static int ScanKeyCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 2) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    /* The handle is read-only; the edit in the callback goes through ZM_Call, not through this
       handle. */
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    /* When the key does not open, the reply is null. */
    if (!key) return ZM_ReplyWithNull(ctx);
    struct scanKeyState st = {ctx, 0, argv[1], argc > 2 && argIs(argv[2], "edit")};
    ZolvaModuleScanCursor *cursor = ZM_ScanCursorCreate();
    ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
    long more = 0;
    while (ZM_ScanKey(key, cursor, scanFieldsCallback, &st)) more++;
    int first_errno = errno;
    int again = ZM_ScanKey(key, cursor, scanFieldsCallback, &st);
    int again_errno = errno;
    ZM_ScanCursorDestroy(cursor);
    ZM_ReplyWithLongLong(ctx, more);
    /* The last item is -1 when the loop ended with EINVAL. Otherwise it is 1 only if errno stayed
       0 and a further call returned 0 with ENOENT, and 0 in any other case. */
    ZM_ReplyWithLongLong(ctx, first_errno == EINVAL ? -1 : (first_errno == 0 && again == 0 && again_errno == ENOENT));
    /* The field and value items plus the two trailing numbers. */
    ZM_ReplySetArrayLength(ctx, st.n + 2);
    return ZOLVAMODULE_OK;
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (ZolvaModule_Init(ctx, "hellovalues", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    /* One table row per command; several rows point at the same handler, which branches on
       argv[0]. */
    struct {
        const char *name;
        ZolvaModuleCmdFunc fn;
        const char *flags;
        int firstkey;
    } cmds[] = {
        {"hv.key", KeyCommand, "write", 0},
        {"hv.lru", AccessCommand, "write", 1},
        {"hv.lfu", AccessCommand, "write", 1},
        {"hv.set", StringCommand, "write", 1},
        {"hv.get", StringCommand, "readonly", 1},
        {"hv.upper", StringCommand, "write", 1},
        {"hv.truncate", StringCommand, "write", 1},
        {"hv.push", ListCommand, "write", 1},
        {"hv.pop", ListCommand, "write", 1},
        {"hv.zadd", ZaddCommand, "write", 1},
        {"hv.zrem", ZremCommand, "write", 1},
        {"hv.zscore", ZremCommand, "readonly", 1},
        {"hv.zrange", ZrangeCommand, "write", 1},
        {"hv.hset", HsetCommand, "write", 1},
        {"hv.hget", HgetCommand, "readonly", 1},
        {"hv.xadd", XaddCommand, "write", 1},
        {"hv.xdel", XdelCommand, "write", 1},
        {"hv.xtrim", XdelCommand, "write", 1},
        {"hv.xrange", XrangeCommand, "write", 1},
        {"hv.scan", ScanCommand, "write", 0},
        {"hv.scankey", ScanKeyCommand, "write", 1},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++) {
        /* k is passed for all three key-position arguments: 0 for the keyless hv.key and hv.scan,
           and 1 for the rest. */
        int k = cmds[j].firstkey;
        if (ZM_CreateCommand(ctx, cmds[j].name, cmds[j].fn, cmds[j].flags, k, k, k) == ZOLVAMODULE_ERR)
            return ZOLVAMODULE_ERR;
    }
    return ZOLVAMODULE_OK;
}
