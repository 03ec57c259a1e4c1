/* The list type: the listType* layer over the quicklist, the list commands
 * and the blocking pops and moves (whose waiting side is blocked.cpp). */
#include "types/t_list.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "base/util.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "types/blocked.h"
#include "types/timeout.h"

/* ------------------------------------------------------------------------ */
/* List-type layer                                                          */
/* ------------------------------------------------------------------------ */

/* The bytes of a string object; integer-encoded ones are formatted into buf. */
static const char *objectBytes(const robj *o, char (&buf)[LONG_STR_SIZE], size_t *len) {
    // Raw and embstr objects both pass sdsEncodedObject, and for them the returned pointer points
    // straight into the object's own sds. An integer-encoded object is formatted as decimal text
    // into the caller's buf, so that pointer stays valid only while buf is in scope.
    if (sdsEncodedObject(o)) {
        *len = sdslen(static_cast<sds>(o->ptr));
        return static_cast<const char *>(o->ptr);
    }
    // Any encoding other than sds or int stops the server here rather than being read as bytes.
    serverAssert(o->encoding == OBJ_ENCODING_INT);
    *len = static_cast<size_t>(ll2string(buf, sizeof(buf), (long)o->ptr));
    return buf;
}

// Length of the string form: an integer-encoded 12345 counts as 5 bytes, the same as the text
// "12345".
static size_t objectLength(const robj *o) {
    char buf[LONG_STR_SIZE];
    size_t len;
    objectBytes(o, buf, &len);
    return len;
}

// Every caller that goes through this accessor panics on a list that is not quicklist-encoded, so
// a ziplist-encoded list must pass through listTypeConvert first.
static quicklist *listQuicklist(const robj *subject) {
    if (subject->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    return static_cast<quicklist *>(subject->ptr);
}

// The node size and compression depth are read from the server settings at the moment the list is
// created.
robj *listTypeCreate(void) {
    robj *o = createQuicklistObject();
    quicklistSetOptions(static_cast<quicklist *>(o->ptr), server.list_max_ziplist_size, server.list_compress_depth);
    return o;
}

// The string form of value is pushed, so an integer-encoded object goes in as its decimal text. No
// reference is taken on value, so the caller keeps its own.
void listTypePush(robj *subject, robj *value, int where) {
    char buf[LONG_STR_SIZE];
    size_t len;
    const char *p = objectBytes(value, buf, &len);
    quicklistPush(listQuicklist(subject), p, len, where == LIST_HEAD ? QUICKLIST_HEAD : QUICKLIST_TAIL);
}

// Callback for quicklistPopCustom: a string entry becomes a new string object, which is written
// back through the data pointer given to the pop.
static void *listPopSaver(unsigned char *data, unsigned int sz) {
    return createStringObject(reinterpret_cast<char *>(data), sz);
}

robj *listTypePop(robj *subject, int where) {
    long long vlong;
    robj *value = nullptr;
    int ql_where = where == LIST_HEAD ? QUICKLIST_HEAD : QUICKLIST_TAIL;
    // On a string entry the saver's object lands in value. On an integer entry value stays null
    // and vlong is set. On an empty list the call returns 0 and the function returns null.
    if (quicklistPopCustom(listQuicklist(subject), ql_where, reinterpret_cast<unsigned char **>(&value), nullptr,
                           &vlong, listPopSaver)) {
        // Integer entries have no bytes for the saver to wrap, so the object is built from vlong.
        // Either way the caller owns one reference.
        if (!value) value = createStringObjectFromLongLong(vlong);
    }
    return value;
}

// Counts elements, not quicklist nodes.
unsigned long listTypeLength(const robj *subject) { return quicklistCount(listQuicklist(subject)); }

listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction) {
    // LIST_TAIL means walking toward the tail, which starts from the head side. index may be
    // negative, so -1 is the last element.
    int ql_direction = direction == LIST_TAIL ? AL_START_HEAD : AL_START_TAIL;
    quicklistIter *qi = quicklistGetIteratorAtIdx(listQuicklist(subject), ql_direction, index);
    // An out-of-range index yields no iterator. Callers test `iter &&` before calling
    // listTypeNext, and release accepts null.
    if (!qi) return nullptr;
    auto *li = static_cast<listTypeIterator *>(zmalloc(sizeof(listTypeIterator)));
    li->subject = subject;
    // The encoding is captured so that listTypeNext can assert the object was not converted while
    // the iterator was live.
    li->encoding = subject->encoding;
    li->direction = direction;
    li->iter = qi;
    return li;
}

void listTypeReleaseIterator(listTypeIterator *li) {
    // Null is tolerated so callers can release an iterator that failed to initialise without
    // testing it first.
    if (!li) return;
    quicklistReleaseIterator(li->iter);
    zfree(li);
}

int listTypeNext(listTypeIterator *li, listTypeEntry *entry) {
    serverAssert(li->subject->encoding == li->encoding);
    // The entry keeps its iterator so that Get, Insert, Equal and Delete can reach the subject and
    // its encoding through it.
    entry->li = li;
    if (li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // Nonzero while there is an element, 0 at the end.
    return quicklistNext(li->iter, &entry->entry);
}

robj *listTypeGet(listTypeEntry *entry) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // Each call creates a new object that the caller must decrRefCount. A null value pointer marks
    // an integer entry, which is rebuilt from longval.
    if (entry->entry.value)
        return createStringObject(reinterpret_cast<char *>(entry->entry.value), entry->entry.sz);
    return createStringObjectFromLongLong(entry->entry.longval);
}

void listTypeInsert(listTypeEntry *entry, robj *value, int where) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    char buf[LONG_STR_SIZE];
    size_t len;
    const char *p = objectBytes(value, buf, &len);
    quicklist *ql = static_cast<quicklist *>(entry->li->subject->ptr);
    // LIST_TAIL inserts after the current entry and LIST_HEAD before it, matching LINSERT's
    // AFTER/BEFORE. linsertCommand stops iterating right after the insert.
    if (where == LIST_TAIL)
        quicklistInsertAfter(ql, &entry->entry, p, len);
    else
        quicklistInsertBefore(ql, &entry->entry, p, len);
}

int listTypeEqual(listTypeEntry *entry, robj *o) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    char buf[LONG_STR_SIZE];
    size_t len;
    // The string form of o is compared, so an integer-encoded argument matches by its decimal
    // text.
    const char *p = objectBytes(o, buf, &len);
    /* Elements longer than a ziplist can hold never got into the list. */
    if (len >= UINT32_MAX) return 0;
    return quicklistCompare(entry->entry.zi, reinterpret_cast<const unsigned char *>(p), static_cast<int>(len));
}

void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry) {
    if (iter->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // Deletion goes through the iterator, which lremCommand keeps using for the next element after
    // a removal.
    quicklistDelEntry(iter->iter, &entry->entry);
}

int listTypeReplaceAtIndex(robj *subject, long index, robj *value) {
    char buf[LONG_STR_SIZE];
    size_t len;
    const char *p = objectBytes(value, buf, &len);
    // Returns 0 when index is outside the list; lsetCommand turns that into the out-of-range
    // error.
    return quicklistReplaceAtIndex(listQuicklist(subject), index, p, len);
}

// start may be negative and count is a number of elements. ltrimCommand uses (-rtrim, rtrim) to
// cut rtrim elements off the tail.
void listTypeDelRange(robj *subject, long start, long count) { quicklistDelRange(listQuicklist(subject), start, count); }

void listTypeConvert(robj *subject, int enc) {
    serverAssert(subject->type == OBJ_LIST);
    // The only conversion supported is ziplist to quicklist: the ziplist is handed to
    // quicklistCreateFromZiplist under the current server settings. Any other pair panics.
    if (subject->encoding == OBJ_ENCODING_ZIPLIST && enc == OBJ_ENCODING_QUICKLIST) {
        subject->ptr = quicklistCreateFromZiplist(server.list_max_ziplist_size, server.list_compress_depth,
                                                  static_cast<unsigned char *>(subject->ptr));
        subject->encoding = OBJ_ENCODING_QUICKLIST;
    } else {
        serverPanic("Unsupported list conversion");
    }
}

robj *listTypeDup(robj *o) {
    serverAssert(o->type == OBJ_LIST);
    // The copy keeps the source's encoding, and listQuicklist has already required that to be
    // quicklist.
    robj *lobj = createObject(OBJ_LIST, quicklistDup(listQuicklist(o)));
    lobj->encoding = o->encoding;
    return lobj;
}

/* ------------------------------------------------------------------------ */
/* Helpers shared by the commands                                           */
/* ------------------------------------------------------------------------ */

static int checkElementSizeOrReply(client *c, robj *o) {
    // The error is replied before any lookup or write in every caller, so an oversized element
    // leaves the keyspace untouched.
    if (objectLength(o) > LIST_MAX_ITEM_SIZE) {
        addReplyError(c, "Element too large");
        return C_ERR;
    }
    return C_OK;
}

void listElementsRemoved(client *c, robj *key, int where, robj *o, long count) {
    // Order: the pop event, then deletion plus a "del" event if the list is now empty, then the
    // modified-key signal, so an empty list never stays in the keyspace. count is added to dirty
    // in one step.
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpop" : "rpop", key, c->db->id);
    if (listTypeLength(o) == 0) {
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        dbDelete(c->db, key);
    }
    signalModifiedKey(c, c->db, key);
    server.dirty += count;
}

void addListRangeReply(client *c, robj *o, long start, long end, int reverse) {
    long llen = static_cast<long>(listTypeLength(o));
    // Negative bounds count from the end. With llen 5, start -3 and end -1 become 2 and 4, giving
    // rangelen 3. A start of -10 becomes -5 and is then clamped to 0.
    if (start < 0) start += llen;
    if (end < 0) end += llen;
    if (start < 0) start = 0;
    // An inverted range, or a start past the end, replies an empty array. An end past the end is
    // clamped to llen-1.
    if (start > end || start >= llen) {
        addReply(c, shared.emptyarray);
        return;
    }
    if (end >= llen) end = llen - 1;
    long rangelen = end - start + 1;

    // The array length is sent before the walk. The assert makes sure the iterator yields exactly
    // rangelen elements, so the reply can never come out shorter than its header.
    addReplyArrayLen(c, rangelen);
    quicklistIter *iter =
        quicklistGetIteratorAtIdx(listQuicklist(o), reverse ? AL_START_TAIL : AL_START_HEAD, reverse ? end : start);
    quicklistEntry entry;
    while (rangelen--) {
        serverAssert(quicklistNext(iter, &entry));
        if (entry.value)
            addReplyBulkCBuffer(c, entry.value, entry.sz);
        else
            addReplyBulkLongLong(c, entry.longval);
    }
    quicklistReleaseIterator(iter);
}

/* ------------------------------------------------------------------------ */
/* Pushes                                                                   */
/* ------------------------------------------------------------------------ */

static void pushGenericCommand(client *c, int where, int xx) {
    // All elements are checked before the lookup, so one oversized element rejects the whole
    // command without creating the key.
    for (int j = 2; j < c->argc; j++)
        if (checkElementSizeOrReply(c, c->argv[j]) != C_OK) return;

    robj *lobj = lookupKeyWrite(c->db, c->argv[1]);
    // checkType replies the wrong-type error and returns nonzero; a null lobj passes it.
    if (checkType(c, lobj, OBJ_LIST)) return;
    if (!lobj) {
        // LPUSHX/RPUSHX on a missing key reply 0 and create nothing.
        if (xx) {
            addReply(c, shared.czero);
            return;
        }
        lobj = listTypeCreate();
        dbAdd(c->db, c->argv[1], lobj);
    }

    // Each element is pushed in turn, so LPUSH k a b c leaves c b a at the head and adds 3 to
    // dirty.
    for (int j = 2; j < c->argc; j++) {
        listTypePush(lobj, c->argv[j], where);
        server.dirty++;
    }
    // The reply is the length after all pushes.
    addReplyLongLong(c, static_cast<long long>(listTypeLength(lobj)));
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpush" : "rpush", c->argv[1], c->db->id);
}

void lpushCommand(client *c) { pushGenericCommand(c, LIST_HEAD, 0); }
void rpushCommand(client *c) { pushGenericCommand(c, LIST_TAIL, 0); }
void lpushxCommand(client *c) { pushGenericCommand(c, LIST_HEAD, 1); }
void rpushxCommand(client *c) { pushGenericCommand(c, LIST_TAIL, 1); }

void linsertCommand(client *c) {
    int where;
    // The position word is matched case-insensitively. Both it and the element size are validated
    // before the key is looked up.
    if (!strcasecmp(static_cast<const char *>(c->argv[2]->ptr), "after")) {
        where = LIST_TAIL;
    } else if (!strcasecmp(static_cast<const char *>(c->argv[2]->ptr), "before")) {
        where = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (checkElementSizeOrReply(c, c->argv[4]) != C_OK) return;

    // A missing key replies 0, unlike a missing pivot, which replies -1.
    robj *subject = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (!subject || checkType(c, subject, OBJ_LIST)) return;

    bool inserted = false;
    // The walk starts at the head, and only the first element equal to the pivot is used.
    listTypeIterator *iter = listTypeInitIterator(subject, 0, LIST_TAIL);
    listTypeEntry entry;
    while (iter && listTypeNext(iter, &entry)) {
        if (listTypeEqual(&entry, c->argv[3])) {
            listTypeInsert(&entry, c->argv[4], where);
            inserted = true;
            break;
        }
    }
    listTypeReleaseIterator(iter);

    // Pivot not found: reply -1, with no dirty increment and no events.
    if (!inserted) {
        addReplyLongLong(c, -1);
        return;
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, "linsert", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(subject)));
}

/* ------------------------------------------------------------------------ */
/* Pops                                                                     */
/* ------------------------------------------------------------------------ */

static void popGenericCommand(client *c, int where) {
    if (c->argc > 3) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    bool hascount = c->argc == 3;
    long count = 0;
    // Negative counts are rejected by getPositiveLongFromObjectOrReply; 0 is accepted and handled
    // below.
    if (hascount && getPositiveLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;

    // A missing key replies a null array when a count was given and a plain null otherwise, each
    // picked through c->toka.
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], hascount ? shared.nullarray[c->toka] : shared.null[c->toka]);
    if (!o || checkType(c, o, OBJ_LIST)) return;

    // A count of 0 on an existing list replies an empty array and removes nothing, but only after
    // the type check.
    if (hascount && count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    if (!hascount) {
        robj *value = listTypePop(o, where);
        if (!value) {
            addReply(c, shared.null[c->toka]);
            return;
        }
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, c->argv[1], where, o, 1);
        return;
    }

    // Example: llen 5, count 3 from the tail gives rangelen 3 and the range -3..-1, replied
    // tail-first as elements 4, 3, 2. A count of 10 is capped at 5.
    long llen = static_cast<long>(listTypeLength(o));
    if (llen == 0) {
        addReply(c, shared.nullarray[c->toka]);
        return;
    }
    long rangelen = count > llen ? llen : count;
    long rangestart = where == LIST_HEAD ? 0 : -rangelen;
    long rangeend = where == LIST_HEAD ? rangelen - 1 : -1;
    // The reply is built before the deletion because it reads the elements that are about to be
    // removed.
    addListRangeReply(c, o, rangestart, rangeend, where == LIST_TAIL);
    listTypeDelRange(o, rangestart, rangelen);
    listElementsRemoved(c, c->argv[1], where, o, rangelen);
}

void lpopCommand(client *c) { popGenericCommand(c, LIST_HEAD); }
void rpopCommand(client *c) { popGenericCommand(c, LIST_TAIL); }

/* ------------------------------------------------------------------------ */
/* Reads by index                                                           */
/* ------------------------------------------------------------------------ */

void llenCommand(client *c) {
    // A missing key replies 0.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (!o || checkType(c, o, OBJ_LIST)) return;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(o)));
}

void lindexCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->toka]);
    if (!o || checkType(c, o, OBJ_LIST)) return;
    long index;
    // The index is parsed after the lookup, so a missing key replies null even when the index is
    // not a number.
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != C_OK) return;

    /* Through an iterator, so that a compressed node is compressed again. */
    listTypeIterator *iter = listTypeInitIterator(o, index, LIST_TAIL);
    listTypeEntry entry;
    // A null iterator means the index is out of range, which replies null.
    if (iter && listTypeNext(iter, &entry)) {
        if (entry.entry.value)
            addReplyBulkCBuffer(c, entry.entry.value, entry.entry.sz);
        else
            addReplyBulkLongLong(c, entry.entry.longval);
    } else {
        addReply(c, shared.null[c->toka]);
    }
    listTypeReleaseIterator(iter);
}

void lsetCommand(client *c) {
    // A missing key replies the no-such-key error. Here the element size is checked after the type
    // check.
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (!o || checkType(c, o, OBJ_LIST)) return;
    if (checkElementSizeOrReply(c, c->argv[3]) != C_OK) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != C_OK) return;

    if (!listTypeReplaceAtIndex(o, index, c->argv[3])) {
        addReplyErrorObject(c, shared.outofrangeerr);
        return;
    }
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, "lset", c->argv[1], c->db->id);
    server.dirty++;
}

void lrangeCommand(client *c) {
    long start, end;
    // Both bounds are parsed before the lookup, so a bad number errors even on a missing key, and
    // a missing key replies an empty array.
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
        return;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (!o || checkType(c, o, OBJ_LIST)) return;
    addListRangeReply(c, o, start, end, 0);
}

void ltrimCommand(client *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
        return;
    // A missing key replies OK.
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.ok);
    if (!o || checkType(c, o, OBJ_LIST)) return;

    // Example: llen 10, start 2, end -3 gives end 7, so ltrim is 2 and rtrim is 2, keeping
    // elements 2..7. An empty range sets ltrim to llen, which removes everything and deletes the
    // key below.
    long llen = static_cast<long>(listTypeLength(o));
    if (start < 0) start += llen;
    if (end < 0) end += llen;
    if (start < 0) start = 0;
    long ltrim, rtrim;
    if (start > end || start >= llen) {
        ltrim = llen;
        rtrim = 0;
    } else {
        if (end >= llen) end = llen - 1;
        ltrim = start;
        rtrim = llen - end - 1;
    }
    // The head is cut first. The tail cut then counts back from the end of the already shortened
    // list.
    listTypeDelRange(o, 0, ltrim);
    listTypeDelRange(o, -rtrim, rtrim);

    // The "ltrim" event fires even when nothing was removed. dirty grows by the number of elements
    // removed.
    notifyKeyspaceEvent(NOTIFY_LIST, "ltrim", c->argv[1], c->db->id);
    if (listTypeLength(o) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    server.dirty += ltrim + rtrim;
    addReply(c, shared.ok);
}

/* ------------------------------------------------------------------------ */
/* Searches                                                                 */
/* ------------------------------------------------------------------------ */

static bool argIs(robj *o, const char *word) {
    // Only sds-encoded arguments can match a keyword, so an integer-encoded argument never matches
    // one.
    return sdsEncodedObject(o) && !strcasecmp(static_cast<const char *>(o->ptr), word);
}

void lposCommand(client *c) {
    robj *ele = c->argv[2];
    if (checkElementSizeOrReply(c, ele) != C_OK) return;

    // rank 1 is the first match; maxlen 0 means there is no limit on how many elements are
    // compared.
    long rank = 1, count = -1, maxlen = 0; /* count -1: not given */
    for (int j = 3; j < c->argc; j++) {
        bool moreargs = j + 1 < c->argc;
        // Each option needs a following value. A keyword at the end, or an unknown word, is a
        // syntax error.
        if (argIs(c->argv[j], "RANK") && moreargs) {
            j++;
            if (getLongFromObjectOrReply(c, c->argv[j], &rank, nullptr) != C_OK) return;
            if (rank == 0) {
                addReplyError(c, "RANK can't be zero: use 1 to start from the first match, 2 from the second, ...");
                return;
            }
            /* Its negation is not a long; no list is that long anyway. */
            if (rank == LONG_MIN) rank = LONG_MIN + 1;
        } else if (argIs(c->argv[j], "COUNT") && moreargs) {
            j++;
            if (getPositiveLongFromObjectOrReply(c, c->argv[j], &count, "COUNT can't be negative") != C_OK) return;
        } else if (argIs(c->argv[j], "MAXLEN") && moreargs) {
            j++;
            if (getPositiveLongFromObjectOrReply(c, c->argv[j], &maxlen, "MAXLEN can't be negative") != C_OK) return;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    int direction = LIST_TAIL;
    // A negative rank searches from the tail, so rank -2 is the second match counted from the
    // tail.
    if (rank < 0) {
        rank = -rank;
        direction = LIST_HEAD;
    }

    // A plain lookup is used because the reply for a missing key depends on COUNT: an empty array
    // if it was given, null if not.
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (!o) {
        if (count != -1)
            addReply(c, shared.emptyarray);
        else
            addReply(c, shared.null[c->toka]);
        return;
    }
    if (checkType(c, o, OBJ_LIST)) return;

    // With COUNT, the number of matches is known only after the scan, so the array length is
    // deferred.
    void *arraylenptr = count != -1 ? addReplyDeferredLen(c) : nullptr;
    long llen = static_cast<long>(listTypeLength(o));
    long index = 0, matches = 0, matchindex = -1, arraylen = 0;
    listTypeIterator *li = listTypeInitIterator(o, direction == LIST_HEAD ? -1 : 0, direction);
    listTypeEntry entry;
    // index counts the elements visited, so MAXLEN caps comparisons and not matches.
    while (li && listTypeNext(li, &entry) && (maxlen == 0 || index < maxlen)) {
        if (listTypeEqual(&entry, ele)) {
            matches++;
            if (matches >= rank) {
                // Positions are always reported from the head. Scanning a 6-element list from the
                // tail, the element at index 1 is position 6-1-1 = 4.
                matchindex = direction == LIST_TAIL ? index : llen - index - 1;
                if (arraylenptr) {
                    arraylen++;
                    addReplyLongLong(c, matchindex);
                    // COUNT 0 collects every match. With rank 2 and count 2, matches 2 and 3 are
                    // replied, and the scan stops when 3-2+1 reaches 2.
                    if (count && matches - rank + 1 >= count) break;
                } else {
                    break;
                }
            }
        }
        index++;
        // Reset after each element, so after the loop matchindex stays set only when the loop
        // broke on a match without COUNT.
        matchindex = -1;
    }
    listTypeReleaseIterator(li);

    if (arraylenptr) {
        setDeferredArrayLen(c, arraylenptr, arraylen);
    } else if (matchindex != -1) {
        addReplyLongLong(c, matchindex);
    } else {
        addReply(c, shared.null[c->toka]);
    }
}

// The sign of the count picks the direction: negative scans from the tail, positive from the head.
// 0 removes every match.
void lremCommand(client *c) {
    robj *obj = c->argv[3];
    if (checkElementSizeOrReply(c, obj) != C_OK) return;
    long toremove;
    if (getLongFromObjectOrReply(c, c->argv[2], &toremove, nullptr) != C_OK) return;
    robj *subject = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (!subject || checkType(c, subject, OBJ_LIST)) return;

    listTypeIterator *li =
        toremove < 0 ? listTypeInitIterator(subject, -1, LIST_HEAD) : listTypeInitIterator(subject, 0, LIST_TAIL);
    /* -toremove without overflow: LONG_MIN means "as many as there are". */
    unsigned long limit = toremove < 0 ? 0UL - static_cast<unsigned long>(toremove) : static_cast<unsigned long>(toremove);
    unsigned long removed = 0;
    listTypeEntry entry;
    while (li && listTypeNext(li, &entry)) {
        if (listTypeEqual(&entry, obj)) {
            listTypeDelete(li, &entry);
            server.dirty++;
            removed++;
            // limit 0 never triggers the break, so the whole list is scanned.
            if (limit && removed == limit) break;
        }
    }
    listTypeReleaseIterator(li);

    if (removed) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_LIST, "lrem", c->argv[1], c->db->id);
    }
    // When the last element was removed the key is deleted, keeping to the rule that no list stays
    // in the keyspace empty.
    if (listTypeLength(subject) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    addReplyLongLong(c, static_cast<long long>(removed));
}

/* ------------------------------------------------------------------------ */
/* Moves                                                                    */
/* ------------------------------------------------------------------------ */

void lmoveHandlePush(client *c, robj *dstkey, robj *dstobj, robj *value, int where) {
    // A missing destination is created. The reply is the moved element, and value is not released
    // here: lmoveGenericCommand keeps its reference and drops it afterward.
    if (!dstobj) {
        dstobj = listTypeCreate();
        dbAdd(c->db, dstkey, dstobj);
    }
    signalModifiedKey(c, c->db, dstkey);
    listTypePush(dstobj, value, where);
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpush" : "rpush", dstkey, c->db->id);
    addReplyBulk(c, value);
}

int getListPositionFromObjectOrReply(client *c, robj *arg, int *position) {
    // "right" maps to LIST_TAIL and "left" to LIST_HEAD, matched case-insensitively; anything else
    // is a syntax error.
    if (argIs(arg, "right")) {
        *position = LIST_TAIL;
    } else if (argIs(arg, "left")) {
        *position = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

// Inverse mapping, to the shared argument objects used when commands are rewritten.
robj *getStringObjectFromListPosition(int position) { return position == LIST_HEAD ? shared.left : shared.right; }

void lmoveGenericCommand(client *c, int wherefrom, int whereto) {
    // A missing or empty source replies null and changes nothing.
    robj *sobj = lookupKeyWriteOrReply(c, c->argv[1], shared.null[c->toka]);
    if (!sobj || checkType(c, sobj, OBJ_LIST)) return;
    if (listTypeLength(sobj) == 0) {
        addReply(c, shared.null[c->toka]);
        return;
    }

    robj *dobj = lookupKeyWrite(c->db, c->argv[2]);
    robj *touchedkey = c->argv[1];
    // The destination's type is checked before the pop, so a wrong-type destination leaves the
    // source untouched.
    if (checkType(c, dobj, OBJ_LIST)) return;

    robj *value = listTypePop(sobj, wherefrom);
    // This cannot fail because the source was just found non-empty.
    serverAssert(value);
    /* The source may be the destination: pushing before the source's empty
     * test keeps a one-element rotation from deleting the key. */
    lmoveHandlePush(c, c->argv[2], dobj, value, whereto);

    notifyKeyspaceEvent(NOTIFY_LIST, wherefrom == LIST_HEAD ? "lpop" : "rpop", touchedkey, c->db->id);
    if (listTypeLength(sobj) == 0) {
        dbDelete(c->db, touchedkey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", touchedkey, c->db->id);
    }
    signalModifiedKey(c, c->db, touchedkey);
    // The pushed list holds the value's bytes, so the popped object is released after the push and
    // reply.
    decrRefCount(value);
    server.dirty++;

    /* Served at once on behalf of a blocking command: propagate what ran. */
    if (c->cmd->proc == blmoveCommand) {
        // When a blocking command was served at once, the command vector is rewritten into its
        // non-blocking equivalent. BLMOVE's direction words are carried over as they stand.
        rewriteClientCommandVector(c, 5, shared.lmove, c->argv[1], c->argv[2], c->argv[3], c->argv[4]);
    } else if (c->cmd->proc == brpoplpushCommand) {
        rewriteClientCommandVector(c, 3, shared.rpoplpush, c->argv[1], c->argv[2]);
    }
}

// RPOPLPUSH is a move from the source's tail to the destination's head.
void rpoplpushCommand(client *c) { lmoveGenericCommand(c, LIST_TAIL, LIST_HEAD); }

void lmoveCommand(client *c) {
    int wherefrom, whereto;
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK) return;
    if (getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK) return;
    lmoveGenericCommand(c, wherefrom, whereto);
}

/* ------------------------------------------------------------------------ */
/* Blocking pops and moves                                                  */
/* ------------------------------------------------------------------------ */

/* Inside MULTI or a script a blocking command answers as if timed out. */
static bool clientMayBlock(client *c) {
    /* Our master's stream must never stall on our data: it gets the answer at once too. */
    return !(c->flags & (CLIENT_DENY_BLOCKING | CLIENT_MULTI | CLIENT_SCRIPT | CLIENT_MASTER));
}

static void blockingPopGenericCommand(client *c, int where) {
    long long timeout;
    // The timeout is the last argument and is parsed before any key is examined.
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    // Keys are tried in argument order and the first non-empty list is served. A wrong-type key
    // met before that aborts with an error.
    for (int j = 1; j < c->argc - 1; j++) {
        robj *o = lookupKeyWrite(c->db, c->argv[j]);
        if (!o) continue;
        if (checkType(c, o, OBJ_LIST)) return;
        if (listTypeLength(o) == 0) continue; /* only with old data */

        robj *key = c->argv[j];
        robj *value = listTypePop(o, where);
        serverAssert(value);
        addReplyArrayLen(c, 2);
        addReplyBulk(c, key);
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, key, where, o, 1);
        /* What ran is a plain pop; a replica must not wait. */
        rewriteClientCommandVector(c, 2, where == LIST_HEAD ? shared.lpop : shared.rpop, key);
        return;
    }

    // No key had elements. A client that may not block gets a null array at once.
    if (!clientMayBlock(c)) {
        addReplyNullArray(c);
        return;
    }
    blockingListPos pos = {where, LIST_TAIL};
    // It blocks on every key, leaving out the command name and the trailing timeout; pos carries
    // the pop end.
    blockForKeys(c, BLOCKED_LIST, c->argv + 1, c->argc - 2, timeout, nullptr, &pos, nullptr);
}

void blpopCommand(client *c) { blockingPopGenericCommand(c, LIST_HEAD); }
void brpopCommand(client *c) { blockingPopGenericCommand(c, LIST_TAIL); }

static void blmoveGenericCommand(client *c, int wherefrom, int whereto, long long timeout) {
    robj *key = lookupKeyWrite(c->db, c->argv[1]);
    // Only the source key is examined before deciding whether to block.
    if (checkType(c, key, OBJ_LIST)) return;

    if (!key) {
        if (!clientMayBlock(c)) {
            /* The element it would have moved, not a [key, element] pair:
             * a null bulk, unlike BLPOP's null array. */
            addReplyNull(c);
            return;
        }
        blockingListPos pos = {wherefrom, whereto};
        // It blocks on the source key alone, with argv[2] passed as the destination for when it is
        // served.
        blockForKeys(c, BLOCKED_LIST, c->argv + 1, 1, timeout, c->argv[2], &pos, nullptr);
        return;
    }
    /* The key exists, so it has elements: an ordinary move. */
    serverAssert(listTypeLength(key) > 0);
    // lmoveGenericCommand looks the key up again, and since c->cmd->proc is a blocking command it
    // rewrites the propagated command.
    lmoveGenericCommand(c, wherefrom, whereto);
}

void blmoveCommand(client *c) {
    int wherefrom, whereto;
    // Both directions and then the timeout are validated before any key is looked up.
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK) return;
    if (getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK) return;
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[5], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, wherefrom, whereto, timeout);
}

void brpoplpushCommand(client *c) {
    long long timeout;
    // BRPOPLPUSH's timeout is its third argument, and its move is fixed as tail to head.
    if (getTimeoutFromObjectOrReply(c, c->argv[3], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, LIST_TAIL, LIST_HEAD, timeout);
}
