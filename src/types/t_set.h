/* t_set: the set value type and its commands.
 *
 * A set is an unordered collection of distinct binary strings. While every
 * member is a strict decimal integer and there are at most
 * set-max-intset-entries of them, a set is an intset; otherwise it is a dict
 * of member sds -> nothing. Conversion is one way. The layer below hides the
 * encoding from the commands, SORT and the persistence writers.
 *
 * Guarantees:
 * - A set key never exists empty.
 * - Commands validate every argument (every key's type included) and reply
 *   the error before changing anything.
 * - Random pops propagate deterministically: SPOP as SREM of what it removed,
 *   or as DEL (UNLINK under lazyfree-lazy-server-del) when it took it all. */
#pragma once

#include <cstdint>

#include "base/dict.h"
#include "core/server.h"

struct intset;

/* member sds -> no value; members are owned by the table. */
extern dictType setDictType;

struct setTypeIterator {
    robj *subject;
    int encoding;
    uint32_t ii; /* intset position */
    dictIterator *di;
};

/* An empty set of the encoding that fits `value` as its first member. */
robj *setTypeCreate(sds value);
/* 1 when added, 0 when already present. The caller keeps value. */
int setTypeAdd(robj *subject, sds value);
int setTypeRemove(robj *subject, sds value);
int setTypeIsMember(robj *subject, sds value);
setTypeIterator *setTypeInitIterator(robj *subject);
void setTypeReleaseIterator(setTypeIterator *si);
/* The next member's encoding, with *sdsele (table; not a copy) or *llele
 * (intset) set, or -1 at the end. */
int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele);
/* The next member as a new sds, or null at the end. */
sds setTypeNextObject(setTypeIterator *si);
/* A random member, as setTypeNext gives it; the set must not be empty. */
int setTypeRandomElement(robj *setobj, sds *sdsele, int64_t *llele);
unsigned long setTypeSize(const robj *subject);
/* For prefetch hints only: the table a member of `o` is looked up in (sds
 * keys hashed by dictSdsHash), or null while the set is an intset. */
dict *setTypeMemberDict(const robj *o);
void setTypeConvert(robj *subject, int enc);
robj *setTypeDup(robj *o);

void saddCommand(client *c);
void sremCommand(client *c);
void smoveCommand(client *c);
void sismemberCommand(client *c);
void smismemberCommand(client *c);
void scardCommand(client *c);
void spopCommand(client *c);
void srandmemberCommand(client *c);
void sinterCommand(client *c);
void sinterstoreCommand(client *c);
void sunionCommand(client *c);
void sunionstoreCommand(client *c);
void sdiffCommand(client *c);
void sdiffstoreCommand(client *c);
void sscanCommand(client *c);
