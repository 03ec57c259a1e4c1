/* t_zset: sorted sets, their two encodings and every sorted-set command.
 *
 * A sorted set maps unique binary members to double scores, ordered by
 * (score, member) with members compared byte-wise. NaN is never stored.
 *
 * Small sets are a ziplist of alternating member, score entries in order;
 * the score is written as d2string text (which the ziplist keeps as an
 * integer entry when it is one). A set leaves that encoding as soon as it
 * would hold more than zset-max-ziplist-entries members, a member longer
 * than zset-max-ziplist-value, or pass the ziplist's 1 GiB limit; only the
 * results of store commands ever move back.
 *
 * Larger sets are a `zset`: a skip list (levels carry spans so ranks are
 * O(log N)) and a member dict pointing at each node's score. Each node holds
 * its member's bytes in its own allocation, just before the node, as a
 * read-only sds that `ele` points at: a search reads a node's score and
 * member together instead of taking a second miss on a separate string.
 * The dict's keys are those same sds and it frees nothing; a node never moves
 * in memory (a rescored member is relinked, not copied), so they stay valid
 * until the member is removed.
 *
 * Guarantees:
 * - Both encodings answer every operation identically (ranks, ranges,
 *   iteration order); tests hold them to a sorted multimap.
 * - A member appears once; a broken invariant is a fatal assertion.
 * - Ziplist payloads from outside must pass zsetZiplistValidateIntegrity
 *   before any other function here touches them. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/dict.h"
#include "base/sds.h"
#include "base/ziplist.h"
#include "core/server.h"

#define ZSKIPLIST_MAXLEVEL 32
#define ZSKIPLIST_P 0.25

struct zskiplistNode {
    sds ele; /* in this node's allocation, before it; never grown nor freed alone */
    double score;
    zskiplistNode *backward;
    struct zskiplistLevel {
        zskiplistNode *forward;
        unsigned long span; /* level-0 steps that forward jumps */
    } level[];
};

struct zskiplist {
    zskiplistNode *header, *tail;
    unsigned long length;
    int level;
};

/* The dict stays the first field: the lazy-free cost estimate reads it. */
struct zset {
    ::dict *dict;
    zskiplist *zsl;
};

struct zrangespec {
    double min, max;
    int minex, maxex; /* 1: that bound is exclusive */
};

/* min/max may be shared.minstring / shared.maxstring, told apart by identity. */
struct zlexrangespec {
    sds min, max;
    int minex, maxex;
};

/* zsetAdd input flags. */
#define ZADD_IN_NONE 0
#define ZADD_IN_INCR (1 << 0)
#define ZADD_IN_NX (1 << 1)
#define ZADD_IN_XX (1 << 2)
#define ZADD_IN_GT (1 << 3)
#define ZADD_IN_LT (1 << 4)

/* zsetAdd output flags. */
#define ZADD_OUT_NOP (1 << 0)
#define ZADD_OUT_NAN (1 << 1)
#define ZADD_OUT_ADDED (1 << 2)
#define ZADD_OUT_UPDATED (1 << 3)

extern dictType zsetDictType;

/* --- Skip list ------------------------------------------------------------ */

zskiplist *zslCreate(void);
void zslFree(zskiplist *zsl);
/* The member must be absent; its bytes are copied into the new node. */
zskiplistNode *zslInsert(zskiplist *zsl, double score, const char *ele, size_t len);
/* A node unlinked by zslDelete, member included. */
void zslFreeNode(zskiplistNode *node);
/* 1 when (score, ele) was found; the node goes to *node (free it with
 * zslFreeNode), or is freed when node is null. */
int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node);
/* Returns the member's node: the same one, moved if the order changed. */
zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore);
/* 1-based; 0 when absent. */
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele);
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank);
int zslValueGteMin(double value, const zrangespec *range);
int zslValueLteMax(double value, const zrangespec *range);
int zslIsInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range);
int sdscmplex(sds a, sds b);
int zslLexValueGteMin(sds value, const zlexrangespec *range);
int zslLexValueLteMax(sds value, const zlexrangespec *range);
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range);
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *d);
unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *d);
/* start and end are 1-based and inclusive. */
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end, dict *d);
/* C_OK or C_ERR (the caller replies). */
int zslParseRange(robj *min, robj *max, zrangespec *range);
int zslParseLexRange(robj *min, robj *max, zlexrangespec *range);
void zslFreeLexRange(zlexrangespec *range);

/* --- Ziplist encoding ----------------------------------------------------- */

double zzlStrtod(unsigned char *vstr, unsigned int vlen);
double zzlGetScore(unsigned char *sptr);
/* The entry as a new sds (integer entries formatted). */
sds ziplistGetObject(unsigned char *sptr);
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen);
unsigned int zzlLength(unsigned char *zl);
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlFind(unsigned char *zl, sds ele, double *score);
unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr);
unsigned char *zzlInsert(unsigned char *zl, sds ele, double score);
unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start, unsigned int end,
                                    unsigned long *deleted);

/* --- Sorted-set values ------------------------------------------------------ */

robj *createZsetObject(void); /* skiplist encoding; createZsetZiplistObject in object.h */
void freeZsetValue(robj *o);  /* the representation of either encoding */
size_t zsetComputeSize(robj *o, size_t samples);
unsigned long zsetLength(const robj *zobj);
/* For prefetch hints only: the table a member of `zobj` is looked up in (sds
 * keys hashed by dictSdsHash, values pointing at the node's score), or null
 * while the set is a ziplist. */
dict *zsetMemberDict(const robj *zobj);
/* A hint for a batch of pipelined ZADDs, changing nothing: walks the searches
 * their inserts (or the moves of members they rescore) will make, so that the
 * cache misses of all of them overlap. zobjs[i] is the value at the request's
 * key (null or any type: skipped), mhashes[i] the member's dictSdsHash, and
 * scores[i] the score to add (NaN: skipped). At most 32 requests are looked at.
 * While recent batches rarely held two inserts, most batches are left alone. */
void zsetPrefetchInsertPaths(robj *const *zobjs, const char *const *members, const size_t *mlens,
                             const uint64_t *mhashes, const double *scores, int n);
/* Keeps the hashes of the ZADD members of a pipelined batch for the
 * commands, which then need not hash them again. Unlike the hints above,
 * mhashes[i] must be exactly dictGenHashFunction(members[i], mlens[i]);
 * zobjs and scores select the requests as for zsetPrefetchInsertPaths. */
void zsetNoteMemberHashes(robj *const *zobjs, const char *const *members, const size_t *mlens,
                          const uint64_t *mhashes, const double *scores, int n);
void zsetConvert(robj *zobj, int encoding);
void zsetConvertToZiplistIfNeeded(robj *zobj, size_t maxelelen, size_t totelelen);
/* C_OK with *score, or C_ERR for a missing object or member. */
int zsetScore(robj *zobj, sds member, double *score);
/* 0 only when the result would be NaN (ZADD_OUT_NAN). */
int zsetAdd(robj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore);
int zsetDel(robj *zobj, sds ele);
/* 0-based, -1 when absent. */
long zsetRank(robj *zobj, sds ele, int reverse);
robj *zsetDup(robj *o);
void zsetTypeRandomElement(robj *zsetobj, unsigned long zsetsize, ziplistEntry *key, double *score);
int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);

/* --- Commands ---------------------------------------------------------------- */

void zaddCommand(client *c);
void zincrbyCommand(client *c);
void zremCommand(client *c);
void zremrangebyscoreCommand(client *c);
void zremrangebyrankCommand(client *c);
void zremrangebylexCommand(client *c);
void zunionstoreCommand(client *c);
void zinterstoreCommand(client *c);
void zdiffstoreCommand(client *c);
void zunionCommand(client *c);
void zinterCommand(client *c);
void zdiffCommand(client *c);
void zrangeCommand(client *c);
void zrangestoreCommand(client *c);
void zrevrangeCommand(client *c);
void zrangebyscoreCommand(client *c);
void zrevrangebyscoreCommand(client *c);
void zrangebylexCommand(client *c);
void zrevrangebylexCommand(client *c);
void zcountCommand(client *c);
void zlexcountCommand(client *c);
void zcardCommand(client *c);
void zscoreCommand(client *c);
void zmscoreCommand(client *c);
void zrankCommand(client *c);
void zrevrankCommand(client *c);
void zpopminCommand(client *c);
void zpopmaxCommand(client *c);
void bzpopminCommand(client *c);
void bzpopmaxCommand(client *c);
void zrandmemberCommand(client *c);
void zscanCommand(client *c);
