/*
 * Implements the DEBUG command and the data set digest that DEBUG DIGEST and DIGEST-VALUE report.
 * The digest folds values into 20-byte SHA1 states in one of two ways: xorDigest combines inputs
 * regardless of their order, while mixDigest makes order count by rehashing the state after each
 * input. xorObjectDigest walks each value type and picks between the two per type, so the same
 * data gives the same digest whatever its encoding, and computeDatasetDigest does this per key
 * over every non-empty database. debugCommand dispatches on the subcommand name and argument
 * count, either to inline branches or to helpers in the anonymous namespace, and each branch
 * writes its own reply.
 */
#include "diag/debug.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/quicklist.h"
#include "base/sha1.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "modules/module.h"
#include "persist/aof.h"
#include "persist/snapshot.h"
#include "persist/zdb.h"
#include "replication/replication.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"

/* ------------------------------------------------------------------------ */
/* Digest                                                                   */
/* ------------------------------------------------------------------------ */

void xorDigest(unsigned char *digest, const void *ptr, size_t len) {
    // Hashes the bytes on their own and XORs that hash into digest; since XOR commutes, the order
    // of calls never changes the result, which is what unordered collections need.
    unsigned char hash[SHA1_DIGEST_LEN];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, static_cast<const unsigned char *>(ptr), len);
    SHA1Final(hash, &ctx);
    for (int j = 0; j < SHA1_DIGEST_LEN; j++) digest[j] ^= hash[j];
}

// XOR first, then replace digest with the SHA1 of itself, so each later input meets a state that
// depends on all earlier ones: mixing "a" then "b" gives a different result from "b" then "a".
void mixDigest(unsigned char *digest, const void *ptr, size_t len) {
    xorDigest(digest, ptr, len);
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, digest, SHA1_DIGEST_LEN);
    SHA1Final(digest, &ctx);
}

namespace {

void mixStringObjectDigest(unsigned char *digest, robj *o) {
    // getDecodedObject yields a string form for integer-encoded values too, so 123 stored as an
    // integer digests like the string "123"; the reference it returns is released right after.
    o = getDecodedObject(o);
    mixDigest(digest, o->ptr, sdslen(static_cast<sds>(o->ptr)));
    decrRefCount(o);
}

/* A ziplist entry as text: integers in decimal, as every encoding spells them. */
void mixZiplistEntryDigest(unsigned char *digest, unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    // ziplistGet fills either vstr and vlen or, leaving vstr null, vll for an integer entry.
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) {
        mixDigest(digest, vstr, vlen);
    } else {
        char buf[LONG_STR_SIZE];
        int len = ll2string(buf, sizeof(buf), vll);
        mixDigest(digest, buf, len);
    }
}

void mixScoreDigest(unsigned char *digest, double score) {
    char buf[128];
    // %.17g prints enough digits for a double to read back unchanged, so both sorted set encodings
    // produce the same text for one score.
    int len = snprintf(buf, sizeof(buf), "%.17g", score);
    mixDigest(digest, buf, len);
}

void hexDigest(char *out, const unsigned char *digest) {
    // Each byte becomes two hex digits; snprintf with size 3 also writes a NUL, which the next
    // byte overwrites, so out needs 41 bytes and ends NUL-terminated.
    for (int j = 0; j < SHA1_DIGEST_LEN; j++) snprintf(out + j * 2, 3, "%02x", digest[j]);
}

}  // namespace

void xorObjectDigest(zolvaDb *db, robj *keyobj, unsigned char *digest, robj *o) {
    // The type is mixed first, in network byte order, so values of different types with the same
    // elements give different digests, and the bytes hashed are the same on any host.
    uint32_t aux = htonl(static_cast<uint32_t>(o->type));
    mixDigest(digest, &aux, sizeof(aux));
    // Without a database and key object the value is digested as having no expire.
    long long expiretime = db && keyobj ? getExpire(db, keyobj) : -1;

    if (o->type == OBJ_STRING) {
        mixStringObjectDigest(digest, o);
    } else if (o->type == OBJ_LIST) {
        // Lists keep their order, so each element is mixed in turn from index 0 toward the tail.
        listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            robj *eleobj = listTypeGet(&entry);
            mixStringObjectDigest(digest, eleobj);
            decrRefCount(eleobj);
        }
        listTypeReleaseIterator(li);
    } else if (o->type == OBJ_SET) {
        setTypeIterator *si = setTypeInitIterator(o);
        sds sdsele;
        while ((sdsele = setTypeNextObject(si)) != nullptr) {
            // Set members are XORed, so the digest does not depend on the order in which the
            // encoding yields them.
            xorDigest(digest, sdsele, sdslen(sdsele));
            sdsfree(sdsele);
        }
        setTypeReleaseIterator(si);
    } else if (o->type == OBJ_ZSET) {
        // Each member and its score go into a per-element digest that starts at zero, which is
        // then XORed into the value digest: a member stays bound to its score, while the order of
        // pairs does not count.
        unsigned char eledigest[SHA1_DIGEST_LEN];
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            unsigned char *eptr = ziplistIndex(zl, 0);
            // In a ziplist-encoded sorted set the member and its score sit in adjacent entries, so
            // sptr trails eptr by one and zzlNext advances both by a whole pair.
            unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
            while (eptr != nullptr) {
                memset(eledigest, 0, sizeof(eledigest));
                mixZiplistEntryDigest(eledigest, eptr);
                mixScoreDigest(eledigest, zzlGetScore(sptr));
                xorDigest(digest, eledigest, sizeof(eledigest));
                zzlNext(zl, &eptr, &sptr);
            }
        } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
            zset *zs = static_cast<zset *>(o->ptr);
            // Walking level 0 from the header reaches every node exactly once, in score order.
            for (zskiplistNode *ln = zs->zsl->header->level[0].forward; ln; ln = ln->level[0].forward) {
                memset(eledigest, 0, sizeof(eledigest));
                mixDigest(eledigest, ln->ele, sdslen(ln->ele));
                mixScoreDigest(eledigest, ln->score);
                xorDigest(digest, eledigest, sizeof(eledigest));
            }
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    } else if (o->type == OBJ_HASH) {
        hashTypeIterator *hi = hashTypeInitIterator(o);
        // Each field is mixed before its value, so swapping a field with its value changes the
        // element digest, while fields as a whole are XORed in any order.
        while (hashTypeNext(hi) != -1) {
            unsigned char eledigest[SHA1_DIGEST_LEN];
            memset(eledigest, 0, sizeof(eledigest));
            sds field = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            sds value = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
            mixDigest(eledigest, field, sdslen(field));
            mixDigest(eledigest, value, sdslen(value));
            sdsfree(field);
            sdsfree(value);
            xorDigest(digest, eledigest, sizeof(eledigest));
        }
        hashTypeReleaseIterator(hi);
    } else if (o->type == OBJ_STREAM) {
        /* Entries in ID order; consumer groups are not digested. */
        streamIterator si;
        streamIteratorStart(&si, static_cast<stream *>(o->ptr), nullptr, nullptr, 0);
        streamID id;
        int64_t numfields;
        while (streamIteratorGetID(&si, &id, &numfields)) {
            // The entry ID is mixed as "ms.seq" text, and mixDigest keeps both the entry order and
            // the field order within each entry.
            sds itemid = sdscatfmt(sdsempty(), "%U.%U", id.ms, id.seq);
            mixDigest(digest, itemid, sdslen(itemid));
            sdsfree(itemid);
            while (numfields--) {
                unsigned char *field, *value;
                int64_t field_len, value_len;
                streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
                mixDigest(digest, field, static_cast<size_t>(field_len));
                mixDigest(digest, value, static_cast<size_t>(value_len));
            }
        }
        streamIteratorStop(&si);
    } else if (o->type == OBJ_MODULE) {
        // Module values add to the digest only through this hook when it is set; otherwise only
        // the type mixed above counts.
        if (moduleDigestValue) moduleDigestValue(digest, o);
    } else {
        serverPanic("Unknown object type");
    }
    // Only whether an expire exists is recorded, not its time, so two copies of a key with
    // different expire times still digest alike.
    if (expiretime != -1) xorDigest(digest, "!!expire!!", 10);
}

void computeDatasetDigest(unsigned char *final) {
    // final starts at zero and every database adds to it; a data set with no keys leaves it all
    // zeros.
    memset(final, 0, SHA1_DIGEST_LEN);
    for (int j = 0; j < server.dbnum; j++) {
        zolvaDb *db = server.db + j;
        // Empty databases are skipped entirely, so their index does not enter the digest.
        if (dictSize(db->dict) == 0) continue;
        uint32_t aux = htonl(static_cast<uint32_t>(j));
        // The database index is mixed in before that database's keys, but the keys themselves are
        // XORed in, so their order in the table does not matter.
        mixDigest(final, &aux, sizeof(aux));

        dictIter di(db->dict, true);
        while (dictEntry *de = di.next()) {
            unsigned char digest[SHA1_DIGEST_LEN];
            memset(digest, 0, sizeof(digest));
            sds key = static_cast<sds>(dictGetKey(de));
            // The key object exists only so xorObjectDigest can look up the expire, and its
            // reference is dropped after.
            robj *keyobj = createStringObject(key, sdslen(key));
            // Each key starts a zeroed digest with its name mixed in before its value, so equal
            // values under different names contribute differently.
            mixDigest(digest, key, sdslen(key));
            xorObjectDigest(db, keyobj, digest, dbEntryValue(de));
            xorDigest(final, digest, sizeof(digest));
            decrRefCount(keyobj);
        }
    }
}

/* ------------------------------------------------------------------------ */
/* DEBUG                                                                    */
/* ------------------------------------------------------------------------ */

namespace {

/* Strings handed to DEBUG LEAK: kept reachable only from here, on purpose
 * never freed, so that leak checkers have something to find. */
sds leaked_strings[64];
// Number of leaked_strings slots filled so far; the LEAK branch stops adding at the array size of
// 64.
int leaked_count = 0;

void debugObject(client *c) {
    // A direct dictFind with no expiry check in this function, so a key still in the table is
    // reported even if its time has passed.
    dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
    if (de == nullptr) {
        addReplyError(c, "no such key");
        return;
    }
    robj *val = dbEntryValue(de);
    sds extra = sdsempty();
    if (val->type == OBJ_LIST && val->encoding == OBJ_ENCODING_QUICKLIST) {
        quicklist *ql = static_cast<quicklist *>(val->ptr);
        unsigned long long used = 0;
        // Sums each node's sz for the uncompressed size; avg is entries per node, such as 300
        // entries in 4 nodes giving 75.00, and 0 when there are no nodes so nothing is divided by
        // zero.
        for (quicklistNode *node = ql->head; node; node = node->next) used += node->sz;
        double avg = ql->len ? static_cast<double>(ql->count) / ql->len : 0;
        extra = sdscatprintf(extra, " ql_nodes:%lu ql_avg_node:%.2f ql_ziplist_max:%d ql_compressed:%d "
                                    "ql_uncompressed_size:%lu",
                             ql->len, avg, static_cast<int>(ql->fill), ql->compress != 0,
                             static_cast<unsigned long>(used));
    }
    // estimateObjectIdleTime is divided by 1000 to report whole seconds; serializedlength is what
    // the snapshot writer would emit for this value under this key.
    addReplyStatusFormat(c, "Value at:%p refcount:%d encoding:%s serializedlength:%zu lru:%d lru_seconds_idle:%llu%s",
                         static_cast<void *>(val), static_cast<int>(objectVisibleRefCount(val)), strEncoding(val->encoding),
                         zdbSavedObjectLen(val, c->argv[2]), static_cast<int>(val->lru),
                         estimateObjectIdleTime(val) / 1000,
                         extra);
    sdsfree(extra);
}

void debugPopulate(client *c) {
    long count, size = 0;
    // count comes from argv[2]; size is read only when all five arguments are given, and otherwise
    // stays 0 so values are the short "value:<n>" text.
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
    if (c->argc == 5 && getPositiveLongFromObjectOrReply(c, c->argv[4], &size, nullptr) != C_OK) return;
    // A count of zero replies OK without touching the table.
    if (count <= 0) {
        addReply(c, shared.ok);
        return;
    }
    // The prefix is argv[3] when present, otherwise "key", giving keys such as key:0, key:1.
    const char *prefix = c->argc >= 4 ? static_cast<const char *>(c->argv[3]->ptr) : "key";
    // Grows the table once for the whole batch, so inserting count keys does not resize it step by
    // step.
    dictExpand(c->db->dict, dictSize(c->db->dict) + static_cast<unsigned long>(count));
    for (long j = 0; j < count; j++) {
        char buf[128];
        sds key = sdscatprintf(sdsempty(), "%s:%lu", prefix, static_cast<unsigned long>(j));
        robj *keyobj = createObject(OBJ_STRING, key);
        // An existing key is left as it is and its index is still used up: POPULATE 3 over an
        // existing key:1 adds only key:0 and key:2.
        if (lookupKeyWrite(c->db, keyobj) != nullptr) {
            decrRefCount(keyobj);
            continue;
        }
        int vlen = snprintf(buf, sizeof(buf), "value:%lu", static_cast<unsigned long>(j));
        robj *val;
        if (c->argc == 5) {
            val = createStringObject(nullptr, static_cast<size_t>(size));
            // With a size, the value is size bytes with the "value:<n>" text copied at its start,
            // cut short when size is smaller: size 4 with j of 7 copies "valu".
            memcpy(val->ptr, buf, static_cast<size_t>(size) < static_cast<size_t>(vlen) ? size : vlen);
        } else {
            val = createStringObject(buf, static_cast<size_t>(vlen));
        }
        dbAdd(c->db, keyobj, val);
        signalModifiedKey(c, c->db, keyobj);
        decrRefCount(keyobj);
    }
    addReply(c, shared.ok);
}

void debugProtocol(client *c) {
    const char *name = static_cast<const char *>(c->argv[2]->ptr);
    if (!strcasecmp(name, "string")) {
        addReplyBulkCString(c, "Hello World");
    } else if (!strcasecmp(name, "integer")) {
        addReplyLongLong(c, 12345);
    } else if (!strcasecmp(name, "double")) {
        addReplyDouble(c, 3.14159265359);
    } else if (!strcasecmp(name, "bignum")) {
        const char *num = "1234567999999999999999999999999999999";
        addReplyBigNum(c, num, strlen(num));
    } else if (!strcasecmp(name, "null")) {
        addReplyNull(c);
    } else if (!strcasecmp(name, "array")) {
        addReplyArrayLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "set")) {
        addReplySetLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "map")) {
        addReplyMapLen(c, 3);
        for (int j = 0; j < 3; j++) {
            addReplyLongLong(c, j);
            addReplyBool(c, j == 1);
        }
    } else if (!strcasecmp(name, "attrib")) {
        // The attribute is sent before the reply only when toka is 3 or more; otherwise the client
        // gets just the plain string.
        if (c->toka >= 3) {
            addReplyAttributeLen(c, 1);
            addReplyBulkCString(c, "key-popularity");
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "key:123");
            addReplyLongLong(c, 90);
        }
        addReplyBulkCString(c, "Some real reply following the attribute");
    } else if (!strcasecmp(name, "push")) {
        /* Protocol 2 has no push type: the message goes out as an array,
         * the way pub/sub messages reach such clients. */
        if (c->toka >= 3)
            addReplyPushLen(c, 2);
        else
            addReplyArrayLen(c, 2);
        // The two push elements follow the header either way, and a separate ordinary reply comes
        // after them, so the client receives two replies for one command.
        addReplyBulkCString(c, "server-cpu-usage");
        addReplyLongLong(c, 42);
        addReplyBulkCString(c, "Some real reply following the push reply");
    } else if (!strcasecmp(name, "true")) {
        addReplyBool(c, 1);
    } else if (!strcasecmp(name, "false")) {
        addReplyBool(c, 0);
    } else if (!strcasecmp(name, "verbatim")) {
        const char *text = "This is a verbatim\nstring";
        addReplyVerbatim(c, text, strlen(text), "txt");
    } else {
        addReplyError(c, "Wrong protocol type name. Please use one of the following: "
                         "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false");
    }
}

void debugHtstats(client *c) {
    long dbid;
    if (getLongFromObjectOrReply(c, c->argv[2], &dbid, nullptr) != C_OK) return;
    // dbid must index server.db, from 0 to dbnum - 1.
    if (dbid < 0 || dbid >= server.dbnum) {
        addReplyError(c, "Out of range database");
        return;
    }
    zolvaDb *db = server.db + dbid;
    char buf[4096];
    sds stats = sdsnew("[Dictionary HT]\n");
    // buf is reused for both tables; each result is appended to stats before the next dictGetStats
    // call overwrites it.
    dictGetStats(buf, sizeof(buf), db->dict);
    stats = sdscat(stats, buf);
    stats = sdscat(stats, "[Expires HT]\n");
    dictGetStats(buf, sizeof(buf), db->expires);
    stats = sdscat(stats, buf);
    addReplyVerbatim(c, stats, sdslen(stats), "txt");
    sdsfree(stats);
}

void debugHtstatsKey(client *c) {
    dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
    if (de == nullptr) {
        addReplyError(c, "no such key");
        return;
    }
    robj *o = dbEntryValue(de);
    dict *ht = nullptr;
    // Only hash-table encodings have a table to report: sets and hashes keep theirs as the value
    // itself, and skiplist sorted sets keep one beside the skiplist.
    if ((o->type == OBJ_SET || o->type == OBJ_HASH) && o->encoding == OBJ_ENCODING_HT)
        ht = static_cast<dict *>(o->ptr);
    else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST)
        ht = static_cast<zset *>(o->ptr)->dict;
    if (ht == nullptr) {
        addReplyError(c, "The value stored at the specified key is not represented using an hash table");
        return;
    }
    char buf[4096];
    dictGetStats(buf, sizeof(buf), ht);
    addReplyVerbatim(c, buf, strlen(buf), "txt");
}

/* Random short strings over a small alphabet, so that patterns match often
 * enough to walk every branch of the matcher. */
void stringmatchFuzz(void) {
    char pattern[64], str[64];
    for (int iter = 0; iter < 100000; iter++) {
        // Lengths run from 0 to 63; neither buffer is NUL-terminated, since both lengths are
        // passed explicitly to the matcher.
        int plen = rand() % static_cast<int>(sizeof(pattern));
        int slen = rand() % static_cast<int>(sizeof(str));
        // The pattern alphabet holds the glob metacharacters and the escape, negation and range
        // characters, while strings use only a, b, '-' and ']', so classes and ranges often meet
        // their edge cases.
        for (int j = 0; j < plen; j++) pattern[j] = "ab*?[]\\^-"[rand() % 9];
        for (int j = 0; j < slen; j++) str[j] = "ab-]"[rand() % 4];
        // The result is ignored: the test passes as long as the matcher returns on every input.
        stringmatchlen(pattern, plen, str, slen, 0);
    }
}

// Help text for DEBUG HELP, as pairs of a syntax line and indented description lines; the final
// nullptr ends the array for addReplyHelp.
const char *debug_help[] = {
    "AOF-FLUSH-SLEEP <microsec>",
    "    Sleep this long before each append-only flush that has data (tests).",
    "ASSERT",
    "    Stop the server through a failed assertion.",
    "CHANGE-REPL-ID",
    "    Give the server a new replication id and clear the secondary one.",
    "    Only for tests of replication.",
    "CONFIG-REWRITE-FORCE-ALL",
    "    Rewrite the configuration file with every parameter, defaults included.",
    "CRASH-AND-RECOVER [<milliseconds>]",
    "    Restart the process after the delay, without saving anything.",
    "DIGEST",
    "    The digest of the whole data set, as 40 hexadecimal characters.",
    "DIGEST-VALUE <key> [<key> ...]",
    "    The digest of each key's value (zeros for a missing key).",
    "ERROR <string>",
    "    Reply <string> as an error; newlines become spaces.",
    "LOG <message>",
    "    Write <message> to the server log at warning level.",
    "HTSTATS <dbid>",
    "    Statistics of the keyspace and expires tables of database <dbid>.",
    "HTSTATS-KEY <key>",
    "    Statistics of the hash table that holds <key>'s value.",
    "LOADAOF",
    "    Flush the append-only buffer, empty the data set and load the append-only file.",
    "LUA-ALWAYS-REPLICATE-COMMANDS <0|1>",
    "    Scripts replicate their single commands (1) or themselves (0).",
    "OBJECT <key>",
    "    Low level information about <key>'s value.",
    "OOM",
    "    Stop the server through the out-of-memory handler.",
    "PANIC",
    "    Stop the server through the panic routine.",
    "POPULATE <count> [<prefix>] [<size>]",
    "    Create the string keys <prefix>:0 .. <prefix>:<count>-1 (prefix 'key')",
    "    holding value:<n>, or <size> bytes starting with it; existing keys stay.",
    "DEBUG PROTOCOL <type>",
    "    Reply a test value of <type>: string, integer, double, bignum, null,",
    "    array, set, map, attrib, push, verbatim, true or false.",
    "RELOAD [MERGE] [NOFLUSH] [NOSAVE]",
    "    Save the snapshot, empty the data set and load the snapshot back.",
    "    MERGE: loaded keys replace existing ones; NOFLUSH: keep the data set;",
    "    NOSAVE: load the snapshot file that exists.",
    "RESTART [<milliseconds>]",
    "    Save, rewrite the configuration and restart the process after the delay.",
    "SDSLEN <key>",
    "    Lengths, free space and allocation sizes of <key> and its string value.",
    "SEGFAULT",
    "    Stop the server through an invalid memory write.",
    "SET-ACTIVE-EXPIRE <0|1>",
    "    Turn the background expiry of keys off (0) or back on (1).",
    "SET-SKIP-CHECKSUM-VALIDATION <0|1>",
    "    Skip (1) the checksum checks of snapshot files and RESTORE payloads.",
    "SLEEP <seconds>",
    "    Block the whole server for <seconds> (decimals allowed).",
    "STRINGMATCH-TEST",
    "    Run random patterns and strings through the glob matcher.",
    "STRUCTSIZE",
    "    The sizes of the core records in bytes.",
    "ZIPLIST <key>",
    "    Print the ziplist that holds <key>'s value on standard output.",
    "PAUSE-CRON <0|1>",
    "    Stop (1) or resume (0) the periodic work.",
    nullptr};

/* Saves, empties and loads the data set back: the round trip through the
 * snapshot format, in place. */
void debugReload(client *c) {
    /* Not from inside a load: the loader still holds the databases. */
    if (server.loading) {
        addReplyErrorObject(c, shared.loadingerr);
        return;
    }
    // By default the reload saves, empties and then loads strictly; each option changes one of
    // these, and any other word rejects the whole command before anything is done.
    int flush = 1, save = 1, flags = ZDBFLAGS_NONE;
    for (int j = 2; j < c->argc; j++) {
        const char *opt = static_cast<const char *>(c->argv[j]->ptr);
        if (!strcasecmp(opt, "merge")) {
            flags |= ZDBFLAGS_ALLOW_DUP;
        } else if (!strcasecmp(opt, "noflush")) {
            flush = 0;
        } else if (!strcasecmp(opt, "nosave")) {
            save = 0;
        } else {
            addReplyError(c, "DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options.");
            return;
        }
    }
    if (save) {
        // A failed save stops here, before any database is emptied, so the data set stays as it
        // was.
        zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
        if (zdbSave(server.zdb_filename, rsiptr) != C_OK) {
            addReplyErrorObject(c, shared.err);
            return;
        }
    }
    // Emptying every database (-1) happens only after a successful save, or at once with NOSAVE.
    if (flush) emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    /* Events are served while loading; this client must survive them. */
    protectClient(c);
    int ret = zdbLoad(server.zdb_filename, nullptr, flags);
    unprotectClient(c);
    // A failed load replies with an error; by then the databases were already emptied when flush
    // was on.
    if (ret != C_OK) {
        addReplyError(c, "Error trying to load the ZDB dump");
        return;
    }
    serverLog(LL_WARNING, "DB reloaded by DEBUG RELOAD");
    addReply(c, shared.ok);
}

}  // namespace

void debugCommand(client *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);

    // help is recognised only with no further argument; many branches below also require an exact
    // argc, so a wrong count falls through to the syntax error at the end.
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, debug_help);
    } else if (!strcasecmp(sub, "segfault")) {
        /* A write the kernel refuses, so the crash report shows a real fault. */
        *static_cast<volatile char *>(reinterpret_cast<void *>(-1)) = 'x';
    } else if (!strcasecmp(sub, "panic")) {
        // The panic message carries the Unix time of the call.
        serverPanic("DEBUG PANIC called at Unix time %lld", static_cast<long long>(time(nullptr)));
    } else if (!strcasecmp(sub, "assert")) {
        serverAssert(1 == 2);
    } else if (!strcasecmp(sub, "oom")) {
        /* Larger than any allocator grants: the out-of-memory handler runs. */
        void *ptr = zmalloc(SIZE_MAX / 2);
        // Runs only if zmalloc returns, in which case the block is freed and the client gets OK.
        zfree(ptr);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "restart") || !strcasecmp(sub, "crash-and-recover")) {
        long long delay = 0;
        if (c->argc >= 3 && getLongLongFromObjectOrReply(c, c->argv[2], &delay, nullptr) != C_OK) return;
        /* A delay past ten minutes is taken as ten minutes: the sleep must
         * not overflow into an endless one. */
        if (delay < 0) delay = 0;
        if (delay > 600000) delay = 600000;
        // RESTART asks for a graceful restart with a configuration rewrite; CRASH-AND-RECOVER
        // restarts with no flags.
        int flags = !strcasecmp(sub, "restart") ? (RESTART_SERVER_GRACEFULLY | RESTART_SERVER_CONFIG_REWRITE)
                                                 : RESTART_SERVER_NONE;
        restartServer(flags, delay);
        // Reached only when restartServer returns, and then the reply is an error.
        addReplyError(c, "failed to restart the server. Check server logs.");
    } else if (c->argc == 3 && !strcasecmp(sub, "sdslen")) {
        dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
        robj *val = de ? dbEntryValue(de) : nullptr;
        if (val == nullptr) {
            addReplyError(c, "no such key");
        } else if (val->type != OBJ_STRING || !sdsEncodedObject(val)) {
            addReplyError(c, "Not an sds encoded string.");
        } else {
            sds key = static_cast<sds>(dictGetKey(de));
            sds v = static_cast<sds>(val->ptr);
            /* Keys live inside their table entry, embedded strings inside
             * their value record or, when small enough, in the key's entry
             * too: those report the bytes of the block they share. */
            long long val_alloc = val->encoding == OBJ_ENCODING_RAW ? static_cast<long long>(sdsAllocSize(v))
                                  : dbEntryHoldsValue(de)           ? static_cast<long long>(zmalloc_size(de))
                                                                    : static_cast<long long>(zmalloc_size(val));
            addReplyStatusFormat(c,
                                 "key_sds_len:%lld, key_sds_avail:%lld, key_zmalloc: %lld, val_sds_len:%lld, "
                                 "val_sds_avail:%lld, val_zmalloc: %lld",
                                 static_cast<long long>(sdslen(key)), static_cast<long long>(sdsavail(key)),
                                 static_cast<long long>(sdsAllocSize(key)), static_cast<long long>(sdslen(v)),
                                 static_cast<long long>(sdsavail(v)), val_alloc);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "log")) {
        serverLog(LL_WARNING, "DEBUG LOG: %s", static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "leak")) {
        /* Bounded: a client looping on LEAK must not exhaust memory. */
        if (leaked_count < static_cast<int>(sizeof(leaked_strings) / sizeof(leaked_strings[0])))
            leaked_strings[leaked_count++] = sdsdup(static_cast<sds>(c->argv[2]->ptr));
        // Past 64 strings the argument is dropped without notice and OK is still replied.
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "object")) {
        debugObject(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "ziplist")) {
        dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
        robj *o = de ? dbEntryValue(de) : nullptr;
        if (o == nullptr) {
            addReplyError(c, "no such key");
        } else if (o->encoding != OBJ_ENCODING_ZIPLIST) {
            addReplyError(c, "Not a ziplist encoded object.");
        } else {
            // The dump goes to the server's standard output, not to the client, which gets only a
            // status line.
            ziplistRepr(static_cast<unsigned char *>(o->ptr));
            addReplyStatus(c, "Ziplist structure printed on stdout");
        }
    } else if (c->argc >= 3 && c->argc <= 5 && !strcasecmp(sub, "populate")) {
        // argc is 3 to 5 here; debugPopulate reads argv[3] and argv[4] only when they are present.
        debugPopulate(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "digest")) {
        unsigned char digest[SHA1_DIGEST_LEN];
        // Two hex digits per digest byte plus the NUL that hexDigest writes last.
        char hex[SHA1_DIGEST_LEN * 2 + 1];
        computeDatasetDigest(digest);
        hexDigest(hex, digest);
        addReplyStatus(c, hex);
    } else if (c->argc >= 2 && !strcasecmp(sub, "digest-value")) {
        // One status reply per key argument, so DIGEST-VALUE with no keys replies an empty array.
        addReplyArrayLen(c, c->argc - 2);
        for (int j = 2; j < c->argc; j++) {
            unsigned char digest[SHA1_DIGEST_LEN];
            char hex[SHA1_DIGEST_LEN * 2 + 1];
            memset(digest, 0, sizeof(digest));
            dictEntry *de = dictFind(c->db->dict, c->argv[j]->ptr);
            // Unlike DIGEST, the key name is not mixed in, so two keys with equal values and the
            // same expire presence give equal digests.
            if (de) xorObjectDigest(c->db, c->argv[j], digest, dbEntryValue(de));
            hexDigest(hex, digest);
            addReplyStatus(c, hex);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "protocol")) {
        debugProtocol(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "sleep")) {
        // strtod gives 0 for text that is not a number, so such input does not sleep; 1.5 becomes
        // 1500000 microseconds, split into 1 second and 500000000 nanoseconds.
        double dtime = strtod(static_cast<const char *>(c->argv[2]->ptr), nullptr);
        /* A negative or absurd value must not wrap into an endless sleep. */
        if (!(dtime > 0)) dtime = 0;
        if (dtime > 86400.0 * 365) dtime = 86400.0 * 365;
        long long utime = static_cast<long long>(dtime * 1000000);
        struct timespec tv;
        tv.tv_sec = utime / 1000000;
        tv.tv_nsec = (utime % 1000000) * 1000;
        // nanosleep writes the remaining time back into tv, so after a signal the loop sleeps only
        // for what is left.
        while (nanosleep(&tv, &tv) == -1 && errno == EINTR) {
        }
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "set-active-expire")) {
        // atoi reads non-numeric text as 0 without an error reply, and the same holds for the two
        // settings below.
        server.active_expire_enabled = atoi(static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "lua-always-replicate-commands")) {
        server.lua_always_replicate_commands = atoi(static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "pause-cron")) {
        server.pause_cron = atoi(static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "error")) {
        // The reply is written raw: the leading '-' marks it as an error, CR and LF in the text
        // become spaces so the line cannot end early, and the trailing CRLF closes it.
        sds errstr = sdsnewlen("-", 1);
        errstr = sdscatsds(errstr, static_cast<sds>(c->argv[2]->ptr));
        sdsmapchars(errstr, "\n\r", "  ", 2);
        errstr = sdscatlen(errstr, "\r\n", 2);
        addReplySds(c, errstr);
    } else if (c->argc == 2 && !strcasecmp(sub, "structsize")) {
        sds sizes = sdsempty();
        // bits is the pointer width of the build; the other figures are the compiled sizes of each
        // record.
        sizes = sdscatprintf(sizes, "bits:%d ", static_cast<int>(sizeof(void *) * 8));
        sizes = sdscatprintf(sizes, "robj:%d ", static_cast<int>(sizeof(robj)));
        sizes = sdscatprintf(sizes, "dictentry:%d ", static_cast<int>(sizeof(dictEntry)));
        sizes = sdscatprintf(sizes, "sdshdr5:%d ", static_cast<int>(sizeof(struct sdshdr5)));
        sizes = sdscatprintf(sizes, "sdshdr8:%d ", static_cast<int>(sizeof(struct sdshdr8)));
        sizes = sdscatprintf(sizes, "sdshdr16:%d ", static_cast<int>(sizeof(struct sdshdr16)));
        sizes = sdscatprintf(sizes, "sdshdr32:%d ", static_cast<int>(sizeof(struct sdshdr32)));
        sizes = sdscatprintf(sizes, "sdshdr64:%d ", static_cast<int>(sizeof(struct sdshdr64)));
        addReplyBulkSds(c, sizes);
    } else if (c->argc == 3 && !strcasecmp(sub, "htstats")) {
        debugHtstats(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "htstats-key")) {
        debugHtstatsKey(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "set-skip-checksum-validation")) {
        // Any nonzero number turns skipping on; text that is not a number turns it off.
        zdbSkipChecksumValidation = atoi(static_cast<const char *>(c->argv[2]->ptr)) != 0;
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "reload")) {
        // No argc check here: debugReload accepts any number of options and validates each one.
        debugReload(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "loadaof")) {
        // With the append-only file on, its buffer is flushed first, so the file holds every write
        // before the data set is emptied and replayed from it.
        if (server_aof.state == AOF_ON) flushAppendOnlyFile(1);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        protectClient(c);
        loadAppendOnlyFile(server.aof_filename); /* a damaged file ends the process */
        unprotectClient(c);
        server.dirty = 0; /* what was loaded is already in the file */
        serverLog(LL_WARNING, "Append Only File loaded by DEBUG LOADAOF");
        addReply(c, shared.ok);
    } else if (c->argc == 3 && !strcasecmp(sub, "aof-flush-sleep")) {
        long long us;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &us, nullptr) != C_OK) return;
        // Clamped to the range 0..INT_MAX so the value fits the int field: -5 becomes 0.
        server_aof.flush_sleep = us < 0 ? 0 : (us > INT_MAX ? INT_MAX : (int)us);
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "change-repl-id")) {
        serverLog(LL_WARNING, "Changing replication IDs after receiving DEBUG change-repl-id");
        // Both ids change together, so the server keeps no earlier replication id.
        changeReplicationId();
        clearReplicationId2();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "config-rewrite-force-all")) {
        // Without a configuration file there is nothing to rewrite and the command fails;
        // otherwise the rewrite is asked to write every parameter.
        if (server.configfile == nullptr || rewriteConfig(server.configfile, 1) == -1)
            addReplyError(c, "CONFIG-REWRITE-FORCE-ALL failed");
        else
            addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "stringmatch-test")) {
        stringmatchFuzz();
        addReplyStatus(c, "Apparently Zolva did not crash: test passed");
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
