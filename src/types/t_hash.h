/* t_hash: the hash value type and its commands.
 *
 * A hash maps binary fields to binary values. Small hashes are one ziplist of
 * alternating field and value entries in insertion order; a hash converts,
 * once and for good, to a dict of sds field -> sds value when it would hold
 * more than hash-max-ziplist-entries pairs, when a field or value longer than
 * hash-max-ziplist-value bytes is written, or when the ziplist would pass its
 * safety size. The layer below is what the commands, SORT, the persistence
 * writers and modules use; it hides the encoding.
 *
 * Guarantees:
 * - A hash key never stays in the keyspace empty.
 * - Commands validate every argument and reply the error before changing
 *   anything; HINCRBYFLOAT propagates as HSET with the value it stored.
 * - A ziplist with a repeated field is corruption: it is caught by the deep
 *   validation of loaded payloads, and met anywhere else it stops the server. */
#pragma once

#include <cstddef>

#include "base/dict.h"
#include "core/server.h"

/* hashTypeSet flags: the layer takes ownership of the given sds. */
#define HASH_SET_TAKE_FIELD (1 << 0)
#define HASH_SET_TAKE_VALUE (1 << 1)
#define HASH_SET_COPY 0

/* Iterator selectors. */
#define OBJ_HASH_KEY 1
#define OBJ_HASH_VALUE 2

/* field sds -> value sds, both owned by the table. */
extern dictType hashDictType;

struct hashTypeIterator {
    robj *subject;
    int encoding;
    unsigned char *fptr, *vptr; /* ziplist: current field and value entries */
    dictIterator *di;
    dictEntry *de;
};

void hashTypeTryConversion(robj *o, robj **argv, int start, int end);
/* 1 when an existing field was updated, 0 when a field was inserted. */
int hashTypeSet(robj *o, sds field, sds value, int flags);
int hashTypeDelete(robj *o, sds field);
int hashTypeExists(robj *o, sds field);
/* 0 with the value (a ziplist integer entry gives *vstr null and *vll), or
 * -1 when the field is absent. */
int hashTypeGetValue(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll);
robj *hashTypeGetValueObject(robj *o, sds field);
size_t hashTypeGetValueLength(robj *o, sds field);
unsigned long hashTypeLength(const robj *o);
/* For prefetch hints only: the table a field of `o` is looked up in (sds
 * keys hashed by dictSdsHash), or null while the hash is a ziplist. */
dict *hashTypeMemberDict(const robj *o);

hashTypeIterator *hashTypeInitIterator(robj *subject);
void hashTypeReleaseIterator(hashTypeIterator *hi);
/* 0 on an element, -1 at the end. */
int hashTypeNext(hashTypeIterator *hi);
void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll);
sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what);
void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                           long long *vll);
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what);

void hashTypeConvert(robj *o, int enc);
robj *hashTypeDup(robj *o);
/* For loaders: deep mode also rejects repeated fields and an odd count. */
int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);
/* Write lookup that creates a missing key as an empty hash; null (after the
 * wrong-type reply) when the key holds another type. */
robj *hashTypeLookupWriteOrCreate(client *c, robj *key);

void hsetCommand(client *c);
void hsetnxCommand(client *c);
void hgetCommand(client *c);
void hmgetCommand(client *c);
void hincrbyCommand(client *c);
void hincrbyfloatCommand(client *c);
void hdelCommand(client *c);
void hlenCommand(client *c);
void hstrlenCommand(client *c);
void hkeysCommand(client *c);
void hvalsCommand(client *c);
void hgetallCommand(client *c);
void hexistsCommand(client *c);
void hrandfieldCommand(client *c);
void hscanCommand(client *c);
