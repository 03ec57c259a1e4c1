/* The set type: the encoding-hiding layer, then the commands. */
#include "types/t_set.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/intset.h"
#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"

/* Members are copied into their entries: one allocation per member. */
dictType setDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr, dictSdsEmbedSize, dictSdsEmbed,
};

namespace {

/* Temporary member tables of SRANDMEMBER. */
dictType setReplyDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr,
};

/* Larger limits would make single inserts move gigabytes. */
size_t maxIntsetEntries() {
    // Clamps the configured limit to 2^30 (1073741824) entries: a configured 2^31 yields 2^30,
    // while 512 stays 512.
    const size_t cap = 1ULL << 30;
    return server.set_max_intset_entries > cap ? cap : server.set_max_intset_entries;
}

// Shrinks only past the initial table size and when fewer than 10% of the slots are used, using
// integer division: 100 members in 1024 slots give 100*100/1024 = 9, so the table is resized.
void shrinkIfSparse(dict *d) {
    unsigned long size = dictSlots(d), used = dictSize(d);
    if (size > DICT_HT_INITIAL_SIZE && used * 100 / size < 10) dictResize(d);
}

inline intset *is(robj *o) { return (intset *)o->ptr; }

/* Adds an integer member without going through text when the set is an intset. */
int setTypeAddInt(robj *set, int64_t v) {
    if (set->encoding == OBJ_ENCODING_INTSET) {
        uint8_t success = 0;
        // intsetAdd may move the intset, so the returned pointer is stored back into the object
        // before anything else reads it.
        set->ptr = intsetAdd(is(set), v, &success);
        // Only a successful add can cross the limit, so conversion happens once: with a limit of
        // 512, the add that makes member 513 switches the set to a hash table.
        if (success && intsetLen(is(set)) > maxIntsetEntries()) setTypeConvert(set, OBJ_ENCODING_HT);
        return success;
    }
    // A hash-table set holds integers as decimal text, so the number is formatted into a temporary
    // sds that is freed once the table has taken its copy.
    sds s = sdsfromlonglong(v);
    int added = setTypeAdd(set, s);
    sdsfree(s);
    return added;
}

/* Adds what setTypeNext / setTypeRandomElement gave. */
int addMember(robj *set, int encoding, sds str, int64_t llele) {
    // encoding is that of the source the member came from, not of set: an intset source fills
    // llele and leaves str null, while a hash-table source fills str.
    return encoding == OBJ_ENCODING_INTSET ? setTypeAddInt(set, llele) : setTypeAdd(set, str);
}

int removeMember(robj *set, int encoding, sds str, int64_t llele) {
    // A text member goes through the generic remove; an integer member is removed straight from an
    // intset destination, otherwise by its decimal text.
    if (encoding == OBJ_ENCODING_HT) return setTypeRemove(set, str);
    if (set->encoding == OBJ_ENCODING_INTSET) {
        int success = 0;
        set->ptr = intsetRemove(is(set), llele, &success);
        return success;
    }
    sds s = sdsfromlonglong(llele);
    int removed = setTypeRemove(set, s);
    sdsfree(s);
    return removed;
}

int isMemberOf(robj *set, int encoding, sds str, int64_t llele) {
    // Follows the same dispatch as removeMember: text members by text, integers directly in an
    // intset or by their decimal text in a hash table.
    if (encoding == OBJ_ENCODING_HT) return setTypeIsMember(set, str);
    if (set->encoding == OBJ_ENCODING_INTSET) return intsetFind(is(set), llele);
    sds s = sdsfromlonglong(llele);
    int found = setTypeIsMember(set, s);
    sdsfree(s);
    return found;
}

void replyMember(client *c, int encoding, sds str, int64_t llele) {
    // An intset member exists only as llele, so it is replied as a number; a hash-table member is
    // replied from its bytes.
    if (encoding == OBJ_ENCODING_INTSET)
        addReplyBulkLongLong(c, llele);
    else
        addReplyBulkCBuffer(c, str, sdslen(str));
}

robj *memberObject(int encoding, sds str, int64_t llele) {
    // Returns a new object holding a copy of the member, so it stays valid after the member is
    // removed from its set; the caller must decrRefCount it.
    return encoding == OBJ_ENCODING_INTSET ? createStringObjectFromLongLong(llele)
                                           : createStringObject(str, sdslen(str));
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Set-type layer                                                           */
/* ------------------------------------------------------------------------ */

robj *setTypeCreate(sds value) {
    // The encoding is chosen from this one value: "42" starts an intset, "a" a hash table; later
    // adds convert as needed.
    if (isSdsRepresentableAsLongLong(value, nullptr) == C_OK) return createIntsetObject();
    return createSetObject();
}

int setTypeAdd(robj *subject, sds value) {
    long long llval;
    if (subject->encoding == OBJ_ENCODING_HT) {
        dict *ht = (dict *)subject->ptr;
        // dictAddRaw returns null when the member is already present, so a duplicate reports 0 and
        // leaves the set unchanged.
        return dictAddRaw(ht, value, nullptr) != nullptr;
    } else if (subject->encoding == OBJ_ENCODING_INTSET) {
        // Integer text stays in the intset through setTypeAddInt, which may still convert the set
        // when it grows past the entry limit.
        if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) return setTypeAddInt(subject, llval);
        /* A non-integer member ends the compact form at once. */
        setTypeConvert(subject, OBJ_ENCODING_HT);
        // Every earlier member was an integer, so a non-integer value cannot already be in the new
        // table and the add must succeed.
        serverAssert(dictAdd((dict *)subject->ptr, value, nullptr) == DICT_OK);
        return 1;
    }
    serverPanic("Unknown set encoding");
}

int setTypeRemove(robj *setobj, sds value) {
    long long llval;
    if (setobj->encoding == OBJ_ENCODING_HT) {
        if (dictDelete((dict *)setobj->ptr, value) != DICT_OK) return 0;
        // The table is checked for shrinking only after a real deletion.
        shrinkIfSparse((dict *)setobj->ptr);
        return 1;
    } else if (setobj->encoding == OBJ_ENCODING_INTSET) {
        // Text that is not an integer cannot be in an intset, so it is reported as absent without
        // a lookup.
        if (isSdsRepresentableAsLongLong(value, &llval) != C_OK) return 0;
        int success = 0;
        setobj->ptr = intsetRemove(is(setobj), llval, &success);
        return success;
    }
    serverPanic("Unknown set encoding");
}

int setTypeIsMember(robj *set, sds value) {
    long long llval;
    if (set->encoding == OBJ_ENCODING_HT) return dictFind((dict *)set->ptr, value) != nullptr;
    if (set->encoding == OBJ_ENCODING_INTSET)
        return isSdsRepresentableAsLongLong(value, &llval) == C_OK && intsetFind(is(set), llval);
    serverPanic("Unknown set encoding");
}

setTypeIterator *setTypeInitIterator(robj *subject) {
    setTypeIterator *si = (setTypeIterator *)zmalloc(sizeof(*si));
    si->subject = subject;
    // The encoding is captured at creation; ii is the next intset position and di is the table
    // iterator, which is created only for hash tables and released in setTypeReleaseIterator.
    si->encoding = subject->encoding;
    si->ii = 0;
    si->di = nullptr;
    if (si->encoding == OBJ_ENCODING_HT)
        si->di = dictGetIterator((dict *)subject->ptr);
    else if (si->encoding != OBJ_ENCODING_INTSET)
        serverPanic("Unknown set encoding");
    return si;
}

void setTypeReleaseIterator(setTypeIterator *si) {
    if (si->encoding == OBJ_ENCODING_HT) dictReleaseIterator(si->di);
    zfree(si);
}

// Returns the encoding of the member just produced, which tells the caller whether sdsele or llele
// is valid, or -1 at the end; sdsele points into the table entry and stays valid only while that
// member is in the set.
int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele) {
    if (si->encoding == OBJ_ENCODING_HT) {
        dictEntry *de = dictNext(si->di);
        if (de == nullptr) return -1;
        *sdsele = (sds)dictGetKey(de);
        *llele = -123456789; /* not meant to be used */
    } else if (si->encoding == OBJ_ENCODING_INTSET) {
        // ii is post-incremented, so the positions run 0, 1, 2 and so on; intsetGet fails past the
        // last position, which ends the walk.
        if (!intsetGet(is(si->subject), si->ii++, llele)) return -1;
        *sdsele = nullptr;
    } else {
        serverPanic("Wrong set encoding in setTypeNext");
    }
    return si->encoding;
}

// Unlike setTypeNext, returns a new sds for either encoding, which the caller owns and must free;
// null marks the end.
sds setTypeNextObject(setTypeIterator *si) {
    sds sdsele = nullptr;
    int64_t intele = 0;
    switch (setTypeNext(si, &sdsele, &intele)) {
    case -1: return nullptr;
    case OBJ_ENCODING_INTSET: return sdsfromlonglong(intele);
    case OBJ_ENCODING_HT: return sdsdup(sdsele);
    default: serverPanic("Unsupported encoding");
    }
}

int setTypeRandomElement(robj *setobj, sds *sdsele, int64_t *llele) {
    if (setobj->encoding == OBJ_ENCODING_HT) {
        // Hash tables use the fair random pick; the returned sds is the table's own key, not a
        // copy, so it dies when that member is removed.
        dictEntry *de = dictGetFairRandomKey((dict *)setobj->ptr);
        *sdsele = (sds)dictGetKey(de);
        *llele = -123456789;
    } else if (setobj->encoding == OBJ_ENCODING_INTSET) {
        *llele = intsetRandom(is(setobj));
        *sdsele = nullptr;
    } else {
        serverPanic("Unknown set encoding");
    }
    return setobj->encoding;
}

dict *setTypeMemberDict(const robj *o) {
    // Returns null both for intset-encoded sets and for objects that are not sets, so callers get
    // the table only when one exists.
    return o->type == OBJ_SET && o->encoding == OBJ_ENCODING_HT ? static_cast<dict *>(o->ptr) : nullptr;
}

unsigned long setTypeSize(const robj *subject) {
    if (subject->encoding == OBJ_ENCODING_HT) return dictSize((const dict *)subject->ptr);
    if (subject->encoding == OBJ_ENCODING_INTSET) return intsetLen((const intset *)subject->ptr);
    serverPanic("Unknown set encoding");
}

void setTypeConvert(robj *setobj, int enc) {
    serverAssert(setobj->type == OBJ_SET);
    // The only conversion supported is intset to hash table; any other pair panics.
    if (setobj->encoding != OBJ_ENCODING_INTSET || enc != OBJ_ENCODING_HT) serverPanic("Unsupported set conversion");

    dict *d = dictCreate(&setDictType, nullptr);
    /* Sized once up front: no rehashing while we fill it. */
    dictExpand(d, intsetLen(is(setobj)));
    setTypeIterator *si = setTypeInitIterator(setobj);
    sds element;
    int64_t intele;
    while (setTypeNext(si, &element, &intele) != -1) {
        // Members are read through llele alone, because the iterator's subject is an intset.
        sds member = sdsfromlonglong(intele); /* the table keeps a copy */
        serverAssert(dictAdd(d, member, nullptr) == DICT_OK);
        sdsfree(member);
    }
    setTypeReleaseIterator(si);

    // The intset is freed only after every member has been copied into the table, and then the
    // object is switched to the new encoding and pointer.
    zfree(setobj->ptr);
    setobj->encoding = OBJ_ENCODING_HT;
    setobj->ptr = d;
}

robj *setTypeDup(robj *o) {
    serverAssert(o->type == OBJ_SET);
    if (o->encoding == OBJ_ENCODING_INTSET) {
        // An intset is one contiguous blob, so a byte copy of intsetBlobLen bytes is a complete
        // duplicate.
        size_t size = intsetBlobLen(is(o));
        void *copy = zmalloc(size);
        memcpy(copy, o->ptr, size);
        robj *set = createObject(OBJ_SET, copy);
        set->encoding = OBJ_ENCODING_INTSET;
        return set;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        robj *set = createSetObject();
        // A hash-table set is rebuilt member by member into a table presized to the source's size;
        // each setTypeAdd copies the member.
        dictExpand((dict *)set->ptr, setTypeSize(o));
        setTypeIterator *si = setTypeInitIterator(o);
        sds elesds;
        int64_t llele;
        while (setTypeNext(si, &elesds, &llele) != -1) setTypeAdd(set, elesds);
        setTypeReleaseIterator(si);
        return set;
    }
    serverPanic("Unknown set encoding");
}

/* ------------------------------------------------------------------------ */
/* Single-key commands                                                      */
/* ------------------------------------------------------------------------ */

void saddCommand(client *c) {
    robj *set = lookupKeyWrite(c->db, c->argv[1]);
    // checkType replies and returns nonzero only for an existing key of another type; a missing
    // key (null) passes and is created below.
    if (checkType(c, set, OBJ_SET)) return;
    if (set == nullptr) {
        // The encoding comes from the first member argument only, which is why setTypeAdd may
        // still convert while the rest are added.
        set = setTypeCreate((sds)c->argv[2]->ptr);
        dbAdd(c->db, c->argv[1], set);
    }

    int added = 0;
    // Duplicates, within the arguments or already present, add 0, so added counts only new
    // members; the reply and dirty both use it.
    for (int j = 2; j < c->argc; j++) added += setTypeAdd(set, (sds)c->argv[j]->ptr);
    if (added) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", c->argv[1], c->db->id);
    }
    server.dirty += added;
    addReplyLongLong(c, added);
}

void sremCommand(client *c) {
    // A missing key replies 0 here and returns null.
    robj *set = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;

    int deleted = 0, keyremoved = 0;
    for (int j = 2; j < c->argc; j++) {
        if (setTypeRemove(set, (sds)c->argv[j]->ptr)) {
            deleted++;
            // Once the last member goes, the key is deleted and the loop stops; the remaining
            // arguments cannot match in an empty set.
            if (setTypeSize(set) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                break;
            }
        }
    }
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_SET, "srem", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void smoveCommand(client *c) {
    // Both keys are looked up before any check; a missing source replies 0 before the
    // destination's type is checked.
    robj *srcset = lookupKeyWrite(c->db, c->argv[1]);
    robj *dstset = lookupKeyWrite(c->db, c->argv[2]);
    sds ele = (sds)c->argv[3]->ptr;

    if (srcset == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (checkType(c, srcset, OBJ_SET) || checkType(c, dstset, OBJ_SET)) return;

    // The same key as source and destination moves nothing: the reply is only whether the member
    // is present.
    if (srcset == dstset) {
        addReply(c, setTypeIsMember(srcset, ele) ? shared.cone : shared.czero);
        return;
    }
    // Removal comes first, so a member absent from the source changes neither key.
    if (!setTypeRemove(srcset, ele)) {
        addReply(c, shared.czero);
        return;
    }
    notifyKeyspaceEvent(NOTIFY_SET, "srem", c->argv[1], c->db->id);
    // Deleting an emptied source happens before the destination is touched; ele still points at
    // the argument, not at the removed entry.
    if (setTypeSize(srcset) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    if (dstset == nullptr) {
        // A missing destination is created from the moved member, so an integer member starts an
        // intset.
        dstset = setTypeCreate(ele);
        dbAdd(c->db, c->argv[2], dstset);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    // One dirty increment covers the removal; a second is added only when the destination did not
    // already hold the member.
    server.dirty++;
    if (setTypeAdd(dstset, ele)) {
        server.dirty++;
        signalModifiedKey(c, c->db, c->argv[2]);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", c->argv[2], c->db->id);
    }
    addReply(c, shared.cone);
}

void sismemberCommand(client *c) {
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    addReply(c, setTypeIsMember(set, (sds)c->argv[2]->ptr) ? shared.cone : shared.czero);
}

void smismemberCommand(client *c) {
    // A missing key is not an error here: every queried member is then answered 0.
    robj *set = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, set, OBJ_SET)) return;
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++)
        addReply(c, set && setTypeIsMember(set, (sds)c->argv[j]->ptr) ? shared.cone : shared.czero);
}

void scardCommand(client *c) {
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    addReplyLongLong(c, (long long)setTypeSize(set));
}

void sscanCommand(client *c) {
    unsigned long cursor;
    // The cursor is parsed before the lookup, so an invalid cursor is an error even when the key
    // is missing.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    scanGenericCommand(c, set, cursor);
}

/* ------------------------------------------------------------------------ */
/* SPOP and SRANDMEMBER                                                     */
/* ------------------------------------------------------------------------ */

#define SET_OP_UNION 0
#define SET_OP_DIFF 1
// Declared ahead because SPOP with a count replies a whole set through the union code.
static void sunionDiffGenericCommand(client *c, robj **setkeys, int setnum, robj *dstkey, int op);

/* Past this ratio of what stays to what goes, SPOP rebuilds the remainder
 * instead of drawing the popped members one by one. */
#define SPOP_MOVE_STRATEGY_MUL 5

static void spopWithCountCommand(client *c) {
    long l;
    // Negative counts are rejected with an error reply; zero is accepted and handled after the
    // type check.
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &l, nullptr) != C_OK) return;
    unsigned long count = (unsigned long)l;

    robj *set = lookupKeyWriteOrReply(c, c->argv[1], shared.emptyset[c->toka]);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    if (count == 0) {
        addReply(c, shared.emptyset[c->toka]);
        return;
    }

    unsigned long size = setTypeSize(set);
    notifyKeyspaceEvent(NOTIFY_SET, "spop", c->argv[1], c->db->id);
    // Dirty counts the members actually removed: count 20 on a 10-member set adds 10.
    server.dirty += count >= size ? size : count;

    /* Everything goes: reply it, drop the key, propagate a delete. */
    if (count >= size) {
        // A one-key union with no destination replies the whole set; this must happen before the
        // key is deleted.
        sunionDiffGenericCommand(c, c->argv + 1, 1, nullptr, SET_OP_UNION);
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        // Replicas and the AOF get a DEL or UNLINK of the key, depending on the lazyfree setting,
        // instead of a random pop that could pick other members.
        rewriteClientCommandVector(c, 2, server.lazyfree_lazy_server_del ? shared.unlink : shared.del, c->argv[1]);
        signalModifiedKey(c, c->db, c->argv[1]);
        return;
    }

    /* Each removed member goes out as its own SREM; the SPOP itself is not
     * propagated. */
    robj *propargv[3];
    propargv[0] = shared.srem;
    propargv[1] = c->argv[1];
    // Builds "SREM key member" for one popped member and releases its temporary member object
    // after propagating.
    auto propagateRemoval = [&](int encoding, sds str, int64_t llele) {
        propargv[2] = memberObject(encoding, str, llele);
        alsoPropagate(server.sremCommand, c->db->id, propargv, 3, PROPAGATE_AOF | PROPAGATE_REPL);
        decrRefCount(propargv[2]);
    };

    addReplySetLen(c, (long)count);
    unsigned long remaining = size - count;
    sds sdsele;
    int64_t llele;
    // Draws when the survivors outnumber the popped members by more than the multiplier: size 10
    // and count 3 give remaining 7, and 7*5 = 35 > 3, so 3 draws; count 9 gives 1*5 = 5, which is
    // not > 9, so the rebuild path runs.
    if (remaining * SPOP_MOVE_STRATEGY_MUL > count) {
        while (count--) {
            int encoding = setTypeRandomElement(set, &sdsele, &llele);
            replyMember(c, encoding, sdsele, llele);
            propagateRemoval(encoding, sdsele, llele);
            /* The member's sds dies with its entry: remove last. */
            removeMember(set, encoding, sdsele, llele);
        }
    } else {
        /* Move the few survivors to a new set and reply what is left. */
        robj *newset = nullptr;
        // count < size here, so remaining is at least 1 and newset is created on the first draw,
        // with the first drawn member's encoding.
        while (remaining--) {
            int encoding = setTypeRandomElement(set, &sdsele, &llele);
            if (newset == nullptr)
                newset = encoding == OBJ_ENCODING_INTSET ? createIntsetObject() : createSetObject();
            addMember(newset, encoding, sdsele, llele);
            // Each survivor is removed from the old set, so the old set is left holding exactly
            // the popped members that the iteration below replies and propagates.
            removeMember(set, encoding, sdsele, llele);
        }
        setTypeIterator *si = setTypeInitIterator(set);
        int encoding;
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
            replyMember(c, encoding, sdsele, llele);
            propagateRemoval(encoding, sdsele, llele);
        }
        setTypeReleaseIterator(si);
        // The survivors replace the old set under the same key, only after the iteration over the
        // old set has ended.
        dbOverwrite(c->db, c->argv[1], newset);
    }
    // The popped members went out as SREMs, so the SPOP itself must not be propagated as well.
    preventCommandPropagation(c);
    signalModifiedKey(c, c->db, c->argv[1]);
}

void spopCommand(client *c) {
    if (c->argc == 3) {
        spopWithCountCommand(c);
        return;
    } else if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    robj *set = lookupKeyWriteOrReply(c, c->argv[1], shared.null[c->toka]);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;

    sds sdsele;
    int64_t llele;
    int encoding = setTypeRandomElement(set, &sdsele, &llele);
    // The member is copied before removal because sdsele points into the entry that removeMember
    // frees.
    robj *ele = memberObject(encoding, sdsele, llele);
    removeMember(set, encoding, sdsele, llele);
    notifyKeyspaceEvent(NOTIFY_SET, "spop", c->argv[1], c->db->id);

    // Rewritten as SREM of the popped member so that replicas and the AOF remove that exact member
    // rather than draw again.
    rewriteClientCommandVector(c, 3, shared.srem, c->argv[1], ele);
    addReplyBulk(c, ele);
    decrRefCount(ele);

    if (setTypeSize(set) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    server.dirty++;
}

/* Past this ratio of the size to the count, SRANDMEMBER draws distinct
 * members; below it, it removes random ones from a full copy. */
#define SRANDMEMBER_SUB_STRATEGY_MUL 3

static void srandmemberWithCountCommand(client *c) {
    long l;
    // The range starts at -LONG_MAX, so negating any accepted value fits: l = -5 gives count 5
    // with repetitions allowed.
    if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
    bool uniq = l >= 0;
    unsigned long count = uniq ? (unsigned long)l : -(unsigned long)l;

    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    if (count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }
    unsigned long size = setTypeSize(set);
    sds sdsele;
    int64_t llele;

    /* Repetitions allowed: independent draws. */
    if (!uniq || count == 1) {
        addReplyArrayLen(c, (long)count);
        while (count--) {
            int encoding = setTypeRandomElement(set, &sdsele, &llele);
            replyMember(c, encoding, sdsele, llele);
            // The loop ends early when clientDrawReplyMustStop returns true.
            if (clientDrawReplyMustStop(c)) break;
        }
        return;
    }

    /* The whole set. */
    if (count >= size) {
        addReplyArrayLen(c, (long)size);
        setTypeIterator *si = setTypeInitIterator(set);
        int encoding;
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) replyMember(c, encoding, sdsele, llele);
        setTypeReleaseIterator(si);
        return;
    }

    // The temporary table owns its members: setReplyDictType frees each key on delete and on
    // release.
    dict *d = dictCreate(&setReplyDictType, nullptr);
    // Copies and prunes when count*3 > size: size 100 and count 40 give 120 > 100, so all 100 are
    // copied and 60 random ones deleted; count 10 gives 30, so 10 distinct members are drawn
    // instead.
    if (count * SRANDMEMBER_SUB_STRATEGY_MUL > size) {
        /* Most of the set: copy it and remove random entries. */
        dictExpand(d, size);
        setTypeIterator *si = setTypeInitIterator(set);
        sds member;
        while ((member = setTypeNextObject(si)) != nullptr) serverAssert(dictAdd(d, member, nullptr) == DICT_OK);
        setTypeReleaseIterator(si);
        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            dictDelete(d, dictGetKey(de));
            size--;
        }
    } else {
        /* A small sample of a large set: draw until count are distinct. */
        unsigned long added = 0;
        while (added < count) {
            int encoding = setTypeRandomElement(set, &sdsele, &llele);
            sds member = encoding == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele) : sdsdup(sdsele);
            // A repeated draw fails dictAdd and its copy is freed here, so only distinct members
            // count toward count.
            if (dictAdd(d, member, nullptr) == DICT_OK)
                added++;
            else
                sdsfree(member);
        }
    }
    addReplyArrayLen(c, (long)count);
    {
        dictIter it(d, false);
        while (dictEntry *de = it.next()) {
            sds member = (sds)dictGetKey(de);
            addReplyBulkCBuffer(c, member, sdslen(member));
        }
    }
    dictRelease(d);
}

void srandmemberCommand(client *c) {
    if (c->argc == 3) {
        srandmemberWithCountCommand(c);
        return;
    } else if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // Without a count the reply is one random member, or null for a missing key; the set is not
    // changed.
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    sds sdsele;
    int64_t llele;
    int encoding = setTypeRandomElement(set, &sdsele, &llele);
    replyMember(c, encoding, sdsele, llele);
}

/* ------------------------------------------------------------------------ */
/* Multi-key algebra                                                        */
/* ------------------------------------------------------------------------ */

/* Every key's value (null when missing), after checking all their types;
 * null (after the reply) when one holds another type. Writes look up with
 * the write rule. The caller frees the array. */
static robj **lookupSets(client *c, robj **setkeys, int setnum, bool write) {
    // Missing keys leave null entries; the first key of another type frees the array and returns
    // null after checkType has replied.
    robj **sets = (robj **)zmalloc(sizeof(robj *) * setnum);
    for (int j = 0; j < setnum; j++) {
        sets[j] = write ? lookupKeyWrite(c->db, setkeys[j]) : lookupKeyRead(c->db, setkeys[j]);
        if (checkType(c, sets[j], OBJ_SET)) {
            zfree(sets);
            return nullptr;
        }
    }
    return sets;
}

/* An empty result under dstkey: the destination goes away. */
static void storeEmptyResult(client *c, robj *dstkey) {
    // Dirty, the signal and the del event happen only when a destination actually existed and was
    // deleted; the reply is 0 either way.
    if (dbDelete(c->db, dstkey)) {
        signalModifiedKey(c, c->db, dstkey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
        server.dirty++;
    }
    addReply(c, shared.czero);
}

static void storeResult(client *c, robj *dstkey, robj *dstset, const char *event) {
    // A non-empty result replaces whatever the destination held, and the reply is its size.
    if (setTypeSize(dstset) > 0) {
        setKey(c, c->db, dstkey, dstset);
        addReplyLongLong(c, (long long)setTypeSize(dstset));
        notifyKeyspaceEvent(NOTIFY_SET, event, dstkey, c->db->id);
        server.dirty++;
    } else {
        storeEmptyResult(c, dstkey);
    }
    // Drops the reference taken when dstset was created, in both branches; an empty result is
    // released here.
    decrRefCount(dstset);
}

static void sinterGenericCommand(client *c, robj **setkeys, unsigned long setnum, robj *dstkey) {
    robj **sets = lookupSets(c, setkeys, (int)setnum, dstkey != nullptr);
    if (sets == nullptr) return;
    for (unsigned long j = 0; j < setnum; j++) {
        // A missing key is an empty set, so the intersection is empty without looking at the
        // others.
        if (sets[j] == nullptr) {
            zfree(sets);
            if (dstkey)
                storeEmptyResult(c, dstkey);
            else
                addReply(c, shared.emptyset[c->toka]);
            return;
        }
    }

    /* Walk the smallest set: every member of the result is in it. */
    std::sort(sets, sets + setnum, [](robj *a, robj *b) { return setTypeSize(a) < setTypeSize(b); });

    // The plain reply's length is deferred because the cardinality is known only after the walk;
    // the store variant builds dstset instead, starting as an intset that addMember converts when
    // needed.
    void *replylen = nullptr;
    robj *dstset = nullptr;
    if (dstkey)
        dstset = createIntsetObject();
    else
        replylen = addReplyDeferredLen(c);

    unsigned long cardinality = 0;
    setTypeIterator *si = setTypeInitIterator(sets[0]);
    sds elesds;
    int64_t intobj;
    int encoding;
    while ((encoding = setTypeNext(si, &elesds, &intobj)) != -1) {
        unsigned long j;
        for (j = 1; j < setnum; j++) {
            // The same key given twice yields the same object, which holds every member, so it is
            // skipped.
            if (sets[j] == sets[0]) continue;
            if (!isMemberOf(sets[j], encoding, elesds, intobj)) break;
        }
        // j reaches setnum only when no other set lacked the member: with sizes 3, 50 and 100, the
        // 3 members of the smallest are tested against the other two.
        if (j == setnum) {
            if (dstkey)
                addMember(dstset, encoding, elesds, intobj);
            else
                replyMember(c, encoding, elesds, intobj);
            cardinality++;
        }
    }
    setTypeReleaseIterator(si);
    zfree(sets);

    if (dstkey)
        storeResult(c, dstkey, dstset, "sinterstore");
    else
        setDeferredSetLen(c, replylen, (long)cardinality);
}

void sinterCommand(client *c) { sinterGenericCommand(c, c->argv + 1, c->argc - 1, nullptr); }

void sinterstoreCommand(client *c) { sinterGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1]); }

static void sunionDiffGenericCommand(client *c, robj **setkeys, int setnum, robj *dstkey, int op) {
    robj **sets = lookupSets(c, setkeys, setnum, dstkey != nullptr);
    if (sets == nullptr) return;

    /* Difference: algorithm 1 is O(N*M) in the first set's size N and the
     * number of sets M; algorithm 2 is O(total size). Algorithm 1 is favoured
     * a little, since it can stop early and allocates less. */
    int diff_algo = 1;
    // Work estimates skip missing sets: a first set of 100 with others of 10 and 20 gives
    // (100*3)/2 = 150 against 130, so algorithm 2 runs; 100 against 1000 gives 100 <= 1100, so
    // algorithm 1 runs.
    if (op == SET_OP_DIFF && sets[0]) {
        long long algo_one_work = 0, algo_two_work = 0;
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            algo_one_work += (long long)setTypeSize(sets[0]);
            algo_two_work += (long long)setTypeSize(sets[j]);
        }
        algo_one_work /= 2;
        diff_algo = algo_one_work <= algo_two_work ? 1 : 2;
        /* Largest sets first: a member is then likely found (and dropped)
         * sooner. Missing sets go last. */
        if (diff_algo == 1 && setnum > 1)
            std::stable_sort(sets + 1, sets + setnum, [](robj *a, robj *b) {
                return (a ? setTypeSize(a) : 0) > (b ? setTypeSize(b) : 0);
            });
    }

    robj *dstset = createIntsetObject();
    sds sdsele;
    int64_t llele;
    int encoding;

    if (op == SET_OP_UNION) {
        // Every existing set is added in; addMember ignores members already present.
        for (int j = 0; j < setnum; j++) {
            if (!sets[j]) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) addMember(dstset, encoding, sdsele, llele);
            setTypeReleaseIterator(si);
        }
    } else if (op == SET_OP_DIFF && sets[0] && diff_algo == 1) {
        setTypeIterator *si = setTypeInitIterator(sets[0]);
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
            int j;
            for (j = 1; j < setnum; j++) {
                if (!sets[j]) continue;
                // The first key repeated later is the same object, so every member is excluded and
                // the difference is empty.
                if (sets[j] == sets[0]) break; /* the first set minus itself */
                if (isMemberOf(sets[j], encoding, sdsele, llele)) break;
            }
            // A member is kept only when the loop ran through all sets without finding it.
            if (j == setnum) addMember(dstset, encoding, sdsele, llele);
        }
        setTypeReleaseIterator(si);
    } else if (op == SET_OP_DIFF && sets[0] && diff_algo == 2) {
        for (int j = 0; j < setnum; j++) {
            if (!sets[j]) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
                // The first set seeds the result and each later set's members are removed from it;
                // the loop stops once the result is empty, since nothing more can be removed.
                if (j == 0)
                    addMember(dstset, encoding, sdsele, llele);
                else
                    removeMember(dstset, encoding, sdsele, llele);
            }
            setTypeReleaseIterator(si);
            if (setTypeSize(dstset) == 0) break;
        }
    }
    // A missing first set takes none of the branches above, so the difference is empty.
    zfree(sets);

    if (dstkey == nullptr) {
        addReplySetLen(c, (long)setTypeSize(dstset));
        setTypeIterator *si = setTypeInitIterator(dstset);
        while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) replyMember(c, encoding, sdsele, llele);
        setTypeReleaseIterator(si);
        // Without a destination the result is only a temporary for the reply; it is freed in the
        // background when lazy server deletion is on.
        if (server.lazyfree_lazy_server_del)
            freeObjAsync(nullptr, dstset);
        else
            decrRefCount(dstset);
    } else {
        // The store variants go through storeResult, which also deletes the destination on an
        // empty result.
        storeResult(c, dstkey, dstset, op == SET_OP_UNION ? "sunionstore" : "sdiffstore");
    }
}

void sunionCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, SET_OP_UNION); }

// The store variants take the destination at argv[1] and the source keys from argv[2] on.
void sunionstoreCommand(client *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SET_OP_UNION);
}

void sdiffCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, SET_OP_DIFF); }

void sdiffstoreCommand(client *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SET_OP_DIFF);
}
