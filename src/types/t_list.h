/* t_list: the list type and its commands.
 *
 * A list value is an OBJ_LIST object encoded as a quicklist whose node size
 * and compression come from list-max-ziplist-size and list-compress-depth
 * when the list is created. The listType* layer is the only code that knows
 * the representation; commands, the blocking code and other types go
 * through it.
 *
 * Guarantees:
 *   - A list key never exists empty: the command that removes the last
 *     element deletes the key in the same command.
 *   - Every command validates all its arguments (element size, indexes,
 *     option words, the type of every key it touches) and replies its error
 *     before it changes anything.
 *   - Each change is followed by signalModifiedKey, its keyspace event and a
 *     dirty increment per element changed.
 *   - Any encoding other than quicklist met by the layer is fatal. */
#pragma once

#include <cstddef>

#include "base/quicklist.h"
#include "core/server.h"

/* List ends. */
#define LIST_HEAD 0
#define LIST_TAIL 1

/* The longest element any command adds or searches for. */
#define LIST_MAX_ITEM_SIZE ((1ULL << 32) - 1024)

struct listTypeIterator {
    robj *subject;
    unsigned char encoding;
    unsigned char direction; /* LIST_TAIL walks head to tail, LIST_HEAD tail to head */
    quicklistIter *iter;
};

struct listTypeEntry {
    listTypeIterator *li;
    quicklistEntry entry;
};

/* A new, empty list with the configured node options (not yet in a db). */
robj *listTypeCreate(void);
/* Integer-encoded values are pushed as their decimal text. */
void listTypePush(robj *subject, robj *value, int where);
/* The end element as a new string object, or null when the list is empty. */
robj *listTypePop(robj *subject, int where);
unsigned long listTypeLength(const robj *subject);
/* Null when index is out of range. */
listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction);
void listTypeReleaseIterator(listTypeIterator *li);
int listTypeNext(listTypeIterator *li, listTypeEntry *entry);
robj *listTypeGet(listTypeEntry *entry);
/* Before the entry (LIST_HEAD) or after it (LIST_TAIL). The iterator must be
 * released next, without stepping it again. */
void listTypeInsert(listTypeEntry *entry, robj *value, int where);
/* Byte comparison; an integer element also equals the text of its number. */
int listTypeEqual(listTypeEntry *entry, robj *o);
/* Deletes the element just returned; the iterator stays usable. */
void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry);
/* 1 when the element at index existed and was replaced. */
int listTypeReplaceAtIndex(robj *subject, long index, robj *value);
/* Deletes count elements from start (negative from the tail). */
void listTypeDelRange(robj *subject, long start, long count);
void listTypeConvert(robj *subject, int enc);
robj *listTypeDup(robj *o);

/* Shared by the list commands and the blocking code. */
void listElementsRemoved(client *c, robj *key, int where, robj *o, long count);
void addListRangeReply(client *c, robj *o, long start, long end, int reverse);
/* Pushes value into dstkey (created when dstobj is null), signals, fires
 * the push event and replies value to c. */
void lmoveHandlePush(client *c, robj *dstkey, robj *dstobj, robj *value, int where);
/* "left" / "right" into LIST_HEAD / LIST_TAIL, else a syntax error reply. */
int getListPositionFromObjectOrReply(client *c, robj *arg, int *position);
robj *getStringObjectFromListPosition(int position);
/* Pops from the source and pushes to the destination; the propagated form
 * is the caller's command unless the blocking code rewrites it. */
void lmoveGenericCommand(client *c, int wherefrom, int whereto);

void lpushCommand(client *c);
void rpushCommand(client *c);
void lpushxCommand(client *c);
void rpushxCommand(client *c);
void linsertCommand(client *c);
void lpopCommand(client *c);
void rpopCommand(client *c);
void llenCommand(client *c);
void lindexCommand(client *c);
void lsetCommand(client *c);
void lrangeCommand(client *c);
void ltrimCommand(client *c);
void lposCommand(client *c);
void lremCommand(client *c);
void rpoplpushCommand(client *c);
void lmoveCommand(client *c);
void blpopCommand(client *c);
void brpopCommand(client *c);
void brpoplpushCommand(client *c);
void blmoveCommand(client *c);
