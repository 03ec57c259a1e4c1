/* module_services: the service functions of the module API that hold no
 * keyspace value: the module dictionary, INFO sections and server-info
 * snapshots, module users and client authentication, and the cluster
 * members (module messages over the bus, the node table as modules see it).
 *
 * Dictionary iterators stay valid when their dictionary changes: each
 * records the dictionary's version, and a step taken after a change seeks
 * again from the key the iterator stands on (the iterator's own copy), so no
 * step follows a radix-tree node that a change freed. */
#include "modules/module_internal.h"

#include <errno.h>
#include <strings.h>

#include <cstring>

#include "acl/acl.h"
#include "cluster/cluster.h"
#include "base/dict.h"
#include "base/rax.h"
#include "base/util.h"
#include "core/db.h"
#include "core/info.h"
#include "core/networking.h"

/* ------------------------------------------------------------------------ */
/* Dictionaries                                                             */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleDict {
    ::rax *tree;
    uint64_t version;           /* moves with every change */
};

// A cursor that stays usable while its dictionary changes. On every step, version is compared with
// the dictionary's. Then positioned decides how to resume: strictly past the key ri stands on, or
// by redoing the recorded seek (op with seekkey). seekkey is the iterator's own copy of the seek
// key; it is replaced on each reseek and freed on stop.
struct ZolvaModuleDictIter {
    ZolvaModuleDict *dict;
    raxIterator ri;
    uint64_t version;           /* of the dictionary at the last seek or step */
    bool positioned;            /* ri.key is a key the iterator returned */
    // Holds at most two characters plus the terminator. Only operators accepted by dictSeekOpValid
    // are ever copied in.
    char op[3];                 /* the last seek, redone when nothing was returned yet */
    sds seekkey;
};

// ctx may be null. With a context, the dictionary is recorded in the context's auto memory under
// ZOLVAMODULE_AM_DICT, and ZM_FreeDict drops that record again.
ZolvaModuleDict *ZM_CreateDict(ZolvaModuleCtx *ctx) {
    auto *d = (ZolvaModuleDict *)zmalloc(sizeof(ZolvaModuleDict));
    d->tree = raxNew();
    d->version = 0;
    if (ctx) autoMemoryAdd(ctx, ZOLVAMODULE_AM_DICT, d);
    return d;
}

// Frees the tree nodes and the handle only. The pointers stored as values belong to the caller and
// are not released. Pass the same ctx that was used at creation so the auto-memory record goes
// too.
void ZM_FreeDict(ZolvaModuleCtx *ctx, ZolvaModuleDict *d) {
    if (!d) return;
    if (ctx) autoMemoryFreed(ctx, ZOLVAMODULE_AM_DICT, d);
    raxFree(d->tree);
    zfree(d);
}

uint64_t ZM_DictSize(ZolvaModuleDict *d) { return raxSize(d->tree); }

// Insert-only. raxTryInsert refuses a key that is already present, so the stored pointer stays,
// ERR is returned and the version does not move. Iterators are disturbed only by a real insert.
int ZM_DictSetC(ZolvaModuleDict *d, void *key, size_t keylen, void *ptr) {
    if (!raxTryInsert(d->tree, (unsigned char *)key, keylen, ptr, nullptr)) return ZOLVAMODULE_ERR;
    d->version++;
    return ZOLVAMODULE_OK;
}

// Stores ptr whether or not the key existed. raxInsert reports non-zero only for a new key, so OK
// means added and ERR means an existing value was overwritten. The version moves in both cases.
int ZM_DictReplaceC(ZolvaModuleDict *d, void *key, size_t keylen, void *ptr) {
    int added = raxInsert(d->tree, (unsigned char *)key, keylen, ptr, nullptr);
    d->version++;
    return added ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

// A stored null pointer and a missing key both return null. nokey tells them apart and is set to 1
// only when the key is absent.
void *ZM_DictGetC(ZolvaModuleDict *d, void *key, size_t keylen, int *nokey) {
    void *res = raxFind(d->tree, (unsigned char *)key, keylen);
    if (nokey) *nokey = res == raxNotFound;
    return res == raxNotFound ? nullptr : res;
}

// oldval, when given, is the address of a void * that receives the removed value, so the caller
// can free it. When the key is missing, nothing is written and ERR is returned with the version
// unchanged.
int ZM_DictDelC(ZolvaModuleDict *d, void *key, size_t keylen, void *oldval) {
    void *old = nullptr;
    if (!raxRemove(d->tree, (unsigned char *)key, keylen, &old)) return ZOLVAMODULE_ERR;
    d->version++;
    if (oldval) *(void **)oldval = old;
    return ZOLVAMODULE_OK;
}

// Bytes and length of a module string, so binary keys with embedded zero bytes keep their full
// length in every wrapper below.
static const char *stringBytes(ZolvaModuleString *s, size_t *len) { return ZM_StringPtrLen(s, len); }

int ZM_DictSet(ZolvaModuleDict *d, ZolvaModuleString *key, void *ptr) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictSetC(d, (void *)p, len, ptr);
}

int ZM_DictReplace(ZolvaModuleDict *d, ZolvaModuleString *key, void *ptr) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictReplaceC(d, (void *)p, len, ptr);
}

void *ZM_DictGet(ZolvaModuleDict *d, ZolvaModuleString *key, int *nokey) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictGetC(d, (void *)p, len, nokey);
}

int ZM_DictDel(ZolvaModuleDict *d, ZolvaModuleString *key, void *oldval) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictDelC(d, (void *)p, len, oldval);
}

// The operators the module API accepts. The translation to raxSeek's spelling of equality happens
// in dictIterSeek, not here.
static bool dictSeekOpValid(const char *op) {
    static const char *const ops[] = {"^", "$", ">", ">=", "<", "<=", "=="};
    for (const char *o : ops)
        if (!strcmp(op, o)) return true;
    return false;
}

/* raxSeek knows equality as "=". */
static int dictIterSeek(ZolvaModuleDictIter *di, const char *op, const unsigned char *key, size_t keylen) {
    return raxSeek(&di->ri, strcmp(op, "==") ? op : "=", key, keylen);
}

// Repositions the iterator and records the operator and a private copy of the key, so a step after
// a later change can redo this seek. positioned is cleared, so the next Next or Prev returns the
// sought element itself. The version is synced, so that step does not seek again. A null key seeks
// with an empty key. An unknown operator returns ERR before any state is touched.
int ZM_DictIteratorReseekC(ZolvaModuleDictIter *di, const char *op, void *key, size_t keylen) {
    if (!dictSeekOpValid(op)) return ZOLVAMODULE_ERR;
    memcpy(di->op, op, strlen(op) + 1);
    sdsfree(di->seekkey);
    di->seekkey = sdsnewlen(key, key ? keylen : 0);
    di->positioned = false;
    di->version = di->dict->version;
    return dictIterSeek(di, op, (unsigned char *)di->seekkey, sdslen(di->seekkey)) ? ZOLVAMODULE_OK
                                                                                    : ZOLVAMODULE_ERR;
}

int ZM_DictIteratorReseek(ZolvaModuleDictIter *di, const char *op, ZolvaModuleString *key) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictIteratorReseekC(di, op, (void *)p, len);
}

// zcalloc leaves op empty and seekkey null. When the operator is refused, no seek is recorded and
// dictIterRevalidate never re-seeks. raxStart has to run before the seek, which uses ri.
ZolvaModuleDictIter *ZM_DictIteratorStartC(ZolvaModuleDict *d, const char *op, void *key, size_t keylen) {
    auto *di = (ZolvaModuleDictIter *)zcalloc(sizeof(ZolvaModuleDictIter));
    di->dict = d;
    raxStart(&di->ri, d->tree);
    /* An unknown operator leaves the iterator at its end. */
    ZM_DictIteratorReseekC(di, op, key, keylen);
    return di;
}

ZolvaModuleDictIter *ZM_DictIteratorStart(ZolvaModuleDict *d, const char *op, ZolvaModuleString *key) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictIteratorStartC(d, op, (void *)p, len);
}

void ZM_DictIteratorStop(ZolvaModuleDictIter *di) {
    raxStop(&di->ri);
    sdsfree(di->seekkey);
    zfree(di);
}

/* After a change of the dictionary: the next step in direction dir starts
 * from the key returned last, or from the last seek. */
static void dictIterRevalidate(ZolvaModuleDictIter *di, int dir) {
    // Example: the iterator returned "b", then "c" was deleted. On the next forward step the
    // versions differ, so it seeks ">" from "b", and raxNext yields the first key after "b" that
    // still exists. The current key is copied first because the seek rebuilds ri.key, the very
    // buffer it would otherwise read from. With no key returned yet, the original seek is redone,
    // for example ">=" "b" again.
    if (di->version == di->dict->version) return;
    di->version = di->dict->version;
    if (di->positioned) {
        sds cur = sdsnewlen(di->ri.key, di->ri.key_len);
        raxSeek(&di->ri, dir > 0 ? ">" : "<", (unsigned char *)cur, sdslen(cur));
        sdsfree(cur);
    } else if (dictSeekOpValid(di->op)) {
        dictIterSeek(di, di->op, (unsigned char *)di->seekkey, sdslen(di->seekkey));
    }
}

// Revalidates, then steps with raxNext or raxPrev. At the end it returns null and leaves
// positioned as it was. The returned key points into the iterator's own buffer, which the next
// step rewrites, so callers that keep a key must copy it.
static void *dictIterStep(ZolvaModuleDictIter *di, int dir, size_t *keylen, void **dataptr) {
    dictIterRevalidate(di, dir);
    if (!(dir > 0 ? raxNext(&di->ri) : raxPrev(&di->ri))) return nullptr;
    di->positioned = true;
    if (keylen) *keylen = di->ri.key_len;
    if (dataptr) *dataptr = di->ri.data;
    return di->ri.key;
}

void *ZM_DictNextC(ZolvaModuleDictIter *di, size_t *keylen, void **dataptr) {
    return dictIterStep(di, 1, keylen, dataptr);
}

void *ZM_DictPrevC(ZolvaModuleDictIter *di, size_t *keylen, void **dataptr) {
    return dictIterStep(di, -1, keylen, dataptr);
}

// The same step, but the key comes back as a new string object, added to ctx's auto memory when a
// context is given. The value still goes out through dataptr.
static ZolvaModuleString *dictIterStepString(ZolvaModuleCtx *ctx, ZolvaModuleDictIter *di, int dir,
                                             void **dataptr) {
    size_t len;
    void *key = dictIterStep(di, dir, &len, dataptr);
    if (!key) return nullptr;
    robj *s = createStringObject((const char *)key, len);
    if (ctx) autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, s);
    return s;
}

ZolvaModuleString *ZM_DictNext(ZolvaModuleCtx *ctx, ZolvaModuleDictIter *di, void **dataptr) {
    return dictIterStepString(ctx, di, 1, dataptr);
}

ZolvaModuleString *ZM_DictPrev(ZolvaModuleCtx *ctx, ZolvaModuleDictIter *di, void **dataptr) {
    return dictIterStepString(ctx, di, -1, dataptr);
}

// Compares the key the iterator last returned with key. It gives ERR before any key was returned
// and after the walk ended. The module's "=" is rax's "==", the reverse of the spelling change
// made for seeks.
int ZM_DictCompareC(ZolvaModuleDictIter *di, const char *op, void *key, size_t keylen) {
    if (raxEOF(&di->ri) || !di->positioned) return ZOLVAMODULE_ERR;
    const char *raxop = strcmp(op, "=") ? op : "==";
    return raxCompare(&di->ri, raxop, (unsigned char *)key, keylen) ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

int ZM_DictCompare(ZolvaModuleDictIter *di, const char *op, ZolvaModuleString *key) {
    size_t len;
    const char *p = stringBytes(key, &len);
    return ZM_DictCompareC(di, op, (void *)p, len);
}

/* ------------------------------------------------------------------------ */
/* INFO sections                                                            */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleInfoCtx {
    ZolvaModule *module;
    const char *requested;      /* null: every section */
    sds info;
    // Non-zero means a blank line goes before the next header. It is seeded from the caller so the
    // count runs across modules.
    int sections;               /* sections in the text so far */
    // Set by an accepted section and cleared by a filtered one. Every field is refused while it is
    // 0.
    int in_section;
    // A dict field line is open and still waits for ZM_InfoEndDictField to end it.
    int in_dict_field;
};

// Only a context that has a module can register. A later call replaces the callback.
int ZM_RegisterInfoFunc(ZolvaModuleCtx *ctx, ZolvaModuleInfoFunc cb) {
    if (!ctx->module) return ZOLVAMODULE_ERR;
    ctx->module->info_cb = cb;
    return ZOLVAMODULE_OK;
}

// Ends an open dict field. Its last "k=v," piece ends in a comma, which is dropped before the line
// end. Example: field stats with a=1 and b=2 becomes "mod_stats:a=1,b=2\r\n". Returns ERR when no
// field is open; the internal callers that close defensively ignore that.
int ZM_InfoEndDictField(ZolvaModuleInfoCtx *ctx) {
    if (!ctx->in_dict_field) return ZOLVAMODULE_ERR;
    if (sdslen(ctx->info) && ctx->info[sdslen(ctx->info) - 1] == ',') sdsIncrLen(ctx->info, -1);
    ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->in_dict_field = 0;
    return ZOLVAMODULE_OK;
}

// Starts a section named after the module. Module mod with name cache gives "# mod_cache"; a null
// or empty name gives "# mod". When a section is requested, the header is written only if the
// request matches the full name or the bare module name, ignoring case. Otherwise in_section drops
// to 0 and fields are refused until the next accepted section. Any open dict field is closed
// first.
int ZM_InfoAddSection(ZolvaModuleInfoCtx *ctx, const char *name) {
    ZM_InfoEndDictField(ctx);
    sds full = sdsnew(ctx->module->name);
    if (name && *name) full = sdscatfmt(full, "_%s", name);
    if (ctx->requested && strcasecmp(ctx->requested, full) && strcasecmp(ctx->requested, ctx->module->name)) {
        sdsfree(full);
        ctx->in_section = 0;
        return ZOLVAMODULE_ERR;
    }
    // The first section written gets no leading blank line; each later one is separated from the
    // previous by one.
    if (ctx->sections++) ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->info = sdscatfmt(ctx->info, "# %S\r\n", full);
    sdsfree(full);
    ctx->in_section = 1;
    return ZOLVAMODULE_OK;
}

/* "<module>_<name>:" with both parts made safe for the INFO layout. */
static sds infoFieldName(ZolvaModuleInfoCtx *ctx, sds info, const char *name) {
    // Both parts go through getSafeInfoString so that a name cannot break the name:value line
    // layout.
    sds m = getSafeInfoString(ctx->module->name, strlen(ctx->module->name));
    sds f = getSafeInfoString(name, strlen(name));
    info = sdscatfmt(info, "%S_%S:", m, f);
    sdsfree(m);
    sdsfree(f);
    return info;
}

// Refused outside an accepted section. The field name is written at once and the line stays open;
// infoAddField then appends "field=value," pieces to it.
int ZM_InfoBeginDictField(ZolvaModuleInfoCtx *ctx, const char *name) {
    if (!ctx->in_section) return ZOLVAMODULE_ERR;
    ZM_InfoEndDictField(ctx);
    ctx->info = infoFieldName(ctx, ctx->info, name);
    ctx->in_dict_field = 1;
    return ZOLVAMODULE_OK;
}

/* One field with its value text. */
static int infoAddField(ZolvaModuleInfoCtx *ctx, const char *field, const char *value, size_t len) {
    // Inside a dict field, the field name goes through getSafeInfoString and is appended as
    // "field=value,". Otherwise a whole "module_field:value" line is written. Value bytes are
    // copied as given, with their length, so they are not stopped at a zero byte.
    if (!ctx->in_section) return ZOLVAMODULE_ERR;
    if (ctx->in_dict_field) {
        sds f = getSafeInfoString(field, strlen(field));
        ctx->info = sdscatfmt(ctx->info, "%S=", f);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, ",", 1);
        sdsfree(f);
        return ZOLVAMODULE_OK;
    }
    ctx->info = infoFieldName(ctx, ctx->info, field);
    ctx->info = sdscatlen(ctx->info, value, len);
    ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    return ZOLVAMODULE_OK;
}

int ZM_InfoAddFieldString(ZolvaModuleInfoCtx *ctx, const char *field, ZolvaModuleString *value) {
    size_t len;
    const char *p = ZM_StringPtrLen(value, &len);
    return infoAddField(ctx, field, p, len);
}

int ZM_InfoAddFieldCString(ZolvaModuleInfoCtx *ctx, const char *field, const char *value) {
    return infoAddField(ctx, field, value, strlen(value));
}

int ZM_InfoAddFieldDouble(ZolvaModuleInfoCtx *ctx, const char *field, double value) {
    char buf[64];
    // %.17g prints enough digits for the text to read back as the same double.
    int len = snprintf(buf, sizeof(buf), "%.17g", value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

int ZM_InfoAddFieldLongLong(ZolvaModuleInfoCtx *ctx, const char *field, long long value) {
    char buf[32];
    int len = ll2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

int ZM_InfoAddFieldULongLong(ZolvaModuleInfoCtx *ctx, const char *field, unsigned long long value) {
    char buf[32];
    int len = ull2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

// Runs each module's info callback into one growing text. Each context is seeded with the caller's
// section filter and the running section count, so separators stay right across modules. A dict
// field the callback left open is closed afterwards. Every append may reallocate the text, so info
// and the count are taken back from the context after each module. Without a module table the text
// is returned unchanged.
sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections) {
    if (!modules) return info;
    dictIter di(modules, false);
    while (dictEntry *de = di.next()) {
        auto *m = (ZolvaModule *)dictGetVal(de);
        if (!m->info_cb) continue;
        ZolvaModuleInfoCtx ictx = {m, section, info, sections, 0, 0};
        m->info_cb(&ictx, for_crash_report);
        ZM_InfoEndDictField(&ictx);
        info = ictx.info;
        sections = ictx.sections;
    }
    return info;
}

/* ---- Server-info snapshots ------------------------------------------------- */

struct ZolvaModuleServerInfoData {
    ::rax *fields;              /* field name -> value sds */
};

// Frees one stored value when a snapshot's tree is freed.
static void freeSdsVoid(void *p) { sdsfree((sds)p); }

// Takes one INFO text (section "default" when null) and splits it at CRLF into name:value pairs.
// Lines starting with # and lines without a colon are skipped. The split is at the first colon, so
// a value may contain more colons. Example: "role:master" stores key role with value "master".
// When a name repeats, the first value stays and the later copy is freed.
ZolvaModuleServerInfoData *ZM_GetServerInfo(ZolvaModuleCtx *ctx, const char *section) {
    sds info = genZolvaInfoString(section ? section : "default");
    auto *d = (ZolvaModuleServerInfoData *)zmalloc(sizeof(ZolvaModuleServerInfoData));
    d->fields = raxNew();
    int count = 0;
    sds *lines = sdssplitlen(info, (ssize_t)sdslen(info), "\r\n", 2, &count);
    for (int j = 0; j < count; j++) {
        sds line = lines[j];
        if (sdslen(line) == 0 || line[0] == '#') continue;
        char *colon = (char *)memchr(line, ':', sdslen(line));
        if (!colon) continue;
        size_t namelen = (size_t)(colon - line);
        sds value = sdsnewlen(colon + 1, sdslen(line) - namelen - 1);
        if (!raxTryInsert(d->fields, (unsigned char *)line, namelen, value, nullptr)) sdsfree(value);
    }
    sdsfreesplitres(lines, count);
    sdsfree(info);
    if (ctx) autoMemoryAdd(ctx, ZOLVAMODULE_AM_INFO, d);
    return d;
}

// Frees the tree together with every value string. ctx must be the one given at creation for the
// auto-memory record to be dropped.
void ZM_FreeServerInfo(ZolvaModuleCtx *ctx, ZolvaModuleServerInfoData *data) {
    if (!data) return;
    if (ctx) autoMemoryFreed(ctx, ZOLVAMODULE_AM_INFO, data);
    raxFreeWithCallback(data->fields, freeSdsVoid);
    zfree(data);
}

// Null when the snapshot has no such field.
static sds serverInfoField(ZolvaModuleServerInfoData *data, const char *field) {
    void *v = raxFind(data->fields, (const unsigned char *)field, strlen(field));
    return v == raxNotFound ? nullptr : (sds)v;
}

// Returns a new string copied from the snapshot, or null. The copy goes to auto memory when a
// context is given.
ZolvaModuleString *ZM_ServerInfoGetField(ZolvaModuleCtx *ctx, ZolvaModuleServerInfoData *data, const char *field) {
    sds v = serverInfoField(data, field);
    if (!v) return nullptr;
    robj *o = createStringObject(v, sdslen(v));
    if (ctx) autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, o);
    return o;
}

// Returns the snapshot's own string, which stays valid until the snapshot is freed.
const char *ZM_ServerInfoGetFieldC(ZolvaModuleServerInfoData *data, const char *field) {
    return serverInfoField(data, field);
}

// out_err is 1 when the field is missing or does not parse as an integer; the result is then 0, so
// a 0 alone does not tell success from failure.
long long ZM_ServerInfoGetFieldSigned(ZolvaModuleServerInfoData *data, const char *field, int *out_err) {
    sds v = serverInfoField(data, field);
    long long ll;
    bool ok = v && string2ll(v, sdslen(v), &ll);
    if (out_err) *out_err = !ok;
    return ok ? ll : 0;
}

// Same contract as the signed form, parsed with string2ull.
unsigned long long ZM_ServerInfoGetFieldUnsigned(ZolvaModuleServerInfoData *data, const char *field, int *out_err) {
    sds v = serverInfoField(data, field);
    unsigned long long ull;
    bool ok = v && string2ull(v, &ull);
    if (out_err) *out_err = !ok;
    return ok ? ull : 0;
}

// Same contract again, with string2d as the parser.
double ZM_ServerInfoGetFieldDouble(ZolvaModuleServerInfoData *data, const char *field, int *out_err) {
    sds v = serverInfoField(data, field);
    double d;
    bool ok = v && string2d(v, sdslen(v), &d);
    if (out_err) *out_err = !ok;
    return ok ? d : 0;
}

/* ------------------------------------------------------------------------ */
/* Users and client authentication                                          */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleUser {
    ::user *acluser;
    ZolvaModule *module;        /* the module that created it while loading; null when unknown */
};

/* The user-changed callback a module left on a client. Kept here, by
 * client id, rather than on the client record. */
struct moduleClientAuth {
    ZolvaModuleUserChangedFunc callback;
    void *privdata;
    // The module that registered the callback. Unloading that module closes the client.
    ZolvaModule *module;
};

// Every user created through ZM_CreateModuleUser and not yet freed. The list is created on first
// use.
static list *moduleUsers;       /* ZolvaModuleUser */
// Created at the first authentication that comes with a callback. It holds at most one entry per
// client id, because an older entry is removed before a new one is inserted.
static rax *moduleAuthClients;  /* 8-byte big-endian client id -> moduleClientAuth */

// Example: id 258 gives the bytes 00 00 00 00 00 00 01 02. The fixed width keeps every key 8 bytes
// long.
static void clientIdKey(uint64_t id, unsigned char *key) {
    for (int j = 7; j >= 0; j--, id >>= 8) key[j] = (unsigned char)(id & 0xff);
}

// Runs and forgets the callback attached to c, if there is one. The size check skips building the
// key when nothing is registered. A client without an entry is left alone, so repeated calls run a
// callback at most once.
void moduleNotifyUserChanged(client *c) {
    if (!moduleAuthClients || raxSize(moduleAuthClients) == 0) return;
    unsigned char key[8];
    clientIdKey(c->id, key);
    void *old = nullptr;
    if (!raxRemove(moduleAuthClients, key, 8, &old)) return;
    auto *auth = (moduleClientAuth *)old;
    /* Removed first: the callback may authenticate the client again. */
    auth->callback(c->id, auth->privdata);
    zfree(auth);
}

/* The client falls back to the default user, unauthenticated, and is
 * closed: once its reply is out when it runs the current command. */
static void moduleDeauthenticateAndClose(client *c) {
    // The callback runs before the user is switched. The client is never freed synchronously here,
    // so callers walking server.clients can go on with their walk.
    moduleNotifyUserChanged(c);
    c->user = DefaultUser;
    c->authenticated = 0;
    if (c == server.current_client)
        c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
    else
        freeClientAsync(c);
}

// u->module records moduleLoading at creation. This is how moduleUnregisterServicesOf later finds
// the users belonging to a module.
ZolvaModuleUser *ZM_CreateModuleUser(const char *name) {
    if (!moduleUsers) moduleUsers = listCreate();
    auto *u = (ZolvaModuleUser *)zmalloc(sizeof(ZolvaModuleUser));
    u->acluser = ACLCreateUnlinkedUser(name);
    u->module = moduleLoading;
    listAddNodeTail(moduleUsers, u);
    return u;
}

// Every client still using this ACL user is deauthenticated and closed before the user is freed,
// so no client keeps a pointer to it. The handle is unlinked from moduleUsers when found there.
// The result is OK in every case.
int ZM_FreeModuleUser(ZolvaModuleUser *u) {
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li))) {
        auto *c = (client *)listNodeValue(ln);
        if (c->user == u->acluser) moduleDeauthenticateAndClose(c);
    }
    listNode *self = listSearchKey(moduleUsers, u);
    if (self) listDelNode(moduleUsers, self);
    ACLFreeUser(u->acluser);
    zfree(u);
    return ZOLVAMODULE_OK;
}

// The whole string goes to ACLSetUser, and its C_OK or failure maps to OK or ERR.
int ZM_SetModuleUserACL(ZolvaModuleUser *u, const char *acl) {
    return ACLSetUser(u->acluser, acl, -1) == C_OK ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

// Refuses a missing or disabled user, a context without a client, and the server's own module
// clients. Any previous callback of the client is run before the switch, so a client has at most
// one pending callback. With a callback, an entry keyed by the client id stores it along with the
// calling module. client_id receives the id that callback will later be given.
static int moduleAuthenticateClient(ZolvaModuleCtx *ctx, user *u, ZolvaModuleUserChangedFunc callback,
                                    void *privdata, uint64_t *client_id) {
    if (!u || (u->flags & USER_FLAG_DISABLED)) return ZOLVAMODULE_ERR;
    client *c = ctx->client;
    if (!c || (c->flags & CLIENT_MODULE)) return ZOLVAMODULE_ERR;
    moduleNotifyUserChanged(c);
    c->user = u;
    c->authenticated = 1;
    if (callback) {
        if (!moduleAuthClients) moduleAuthClients = raxNew();
        auto *auth = (moduleClientAuth *)zmalloc(sizeof(moduleClientAuth));
        *auth = {callback, privdata, ctx->module};
        unsigned char key[8];
        clientIdKey(c->id, key);
        raxInsert(moduleAuthClients, key, 8, auth, nullptr);
    }
    if (client_id) *client_id = c->id;
    return ZOLVAMODULE_OK;
}

int ZM_AuthenticateClientWithUser(ZolvaModuleCtx *ctx, ZolvaModuleUser *u, ZolvaModuleUserChangedFunc callback,
                                  void *privdata, uint64_t *client_id) {
    return moduleAuthenticateClient(ctx, u ? u->acluser : nullptr, callback, privdata, client_id);
}

// Looks up an existing ACL user by its name bytes and length. An unknown name becomes a null user,
// which moduleAuthenticateClient refuses.
int ZM_AuthenticateClientWithACLUser(ZolvaModuleCtx *ctx, const char *name, size_t len,
                                     ZolvaModuleUserChangedFunc callback, void *privdata, uint64_t *client_id) {
    user *u = ACLGetUserByName ? ACLGetUserByName(name, len) : nullptr;
    return moduleAuthenticateClient(ctx, u, callback, privdata, client_id);
}

// ERR when no client has that id. Otherwise the client is deauthenticated and closed as
// moduleDeauthenticateAndClose does.
int ZM_DeauthenticateAndCloseClient(ZolvaModuleCtx *ctx, uint64_t client_id) {
    (void)ctx;
    client *c = lookupClientByID(client_id);
    if (!c) return ZOLVAMODULE_ERR;
    moduleDeauthenticateAndClose(c);
    return ZOLVAMODULE_OK;
}

static void moduleUnregisterClusterReceivers(ZolvaModule *module);

// Releases what a module holds here: its cluster receivers first, then clients whose callback it
// registered, then the users it created. listNext has already moved past the node it returned, so
// ZM_FreeModuleUser unlinking that node does not derail the walk.
void moduleUnregisterServicesOf(ZolvaModule *module) {
    moduleUnregisterClusterReceivers(module);
    /* Clients whose callback lives in the module: told now, then closed. */
    if (moduleAuthClients && raxSize(moduleAuthClients)) {
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        while ((ln = listNext(&li))) {
            auto *c = (client *)listNodeValue(ln);
            unsigned char key[8];
            clientIdKey(c->id, key);
            void *p = raxFind(moduleAuthClients, key, 8);
            // Closing runs and removes the callback entry, so each client is handled once.
            if (p != raxNotFound && ((moduleClientAuth *)p)->module == module) moduleDeauthenticateAndClose(c);
        }
    }
    if (!moduleUsers) return;
    listIter li;
    listNode *ln;
    listRewind(moduleUsers, &li);
    while ((ln = listNext(&li))) {
        auto *u = (ZolvaModuleUser *)listNodeValue(ln);
        if (u->module == module) ZM_FreeModuleUser(u);
    }
}

/* ------------------------------------------------------------------------ */
/* Cluster                                                                  */
/* ------------------------------------------------------------------------ */

/* A module's identifier on the bus: its name encoded as a data-type id of
 * encoding version 0, or 0 when the name is not 9 characters of the type
 * name set. */
static uint64_t moduleClusterId(const char *name) {
    static const char charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (!name || strlen(name) != 9) return 0;
    // Example: each of the 9 characters becomes its 6-bit index in charset, so 'A' is 0 and '_' is
    // 63. "AAAAAAAAB" packs to 1, and the shift by 10 gives 1024. Nine times six is 54 bits, and
    // the shift of 10 fills all 64.
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(charset, name[j]);
        if (!p || !name[j]) return 0;
        id = (id << 6) | (uint64_t)(p - charset);
    }
    return id << 10;
}

// One module's handler for one message type. module_id is computed once, at registration, from the
// module name and matched against incoming messages.
struct moduleClusterReceiver {
    uint64_t module_id;
    ZolvaModule *module;
    ZolvaModuleClusterMessageReceiver callback;
    moduleClusterReceiver *next;
};

// One list per 8-bit message type, with new receivers at the head. Registration keeps at most one
// entry per module and type.
static moduleClusterReceiver *clusterReceivers[256];

// A module's later registration for the same type replaces its callback. A null callback removes
// its entry, or does nothing when there is none. The call is ignored outside cluster mode or
// without a module.
void ZM_RegisterClusterMessageReceiver(ZolvaModuleCtx *ctx, uint8_t type,
                                       ZolvaModuleClusterMessageReceiver callback) {
    if (!server.cluster_enabled || !ctx->module) return;
    // pr points at the link that would be rewritten, so removing the head and removing an inner
    // node take the same path.
    moduleClusterReceiver **pr = &clusterReceivers[type];
    while (*pr) {
        moduleClusterReceiver *r = *pr;
        if (r->module == ctx->module) {
            if (callback) {
                r->callback = callback;
                return;
            }
            *pr = r->next;
            zfree(r);
            return;
        }
        pr = &r->next;
    }
    if (!callback) return;
    auto *r = (moduleClusterReceiver *)zmalloc(sizeof(moduleClusterReceiver));
    *r = {moduleClusterId(ctx->module->name), ctx->module, callback, clusterReceivers[type]};
    clusterReceivers[type] = r;
}

/* Unloading: the module's receivers go. */
static void moduleUnregisterClusterReceivers(ZolvaModule *module) {
    // Walks each type's list and unlinks through the link pointer, so consecutive matching entries
    // are all removed without skipping any.
    for (auto &head : clusterReceivers) {
        moduleClusterReceiver **pr = &head;
        while (*pr) {
            moduleClusterReceiver *r = *pr;
            if (r->module == module) {
                *pr = r->next;
                zfree(r);
            } else {
                pr = &r->next;
            }
        }
    }
}

// Delivers a bus message to the first receiver of its type whose module id matches; no later
// receiver is tried. The callback runs in a fresh context of that module with a temporary client,
// and the context is freed right after. A message with no match is dropped.
void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type,
                                const unsigned char *payload, uint32_t len) {
    for (moduleClusterReceiver *r = clusterReceivers[type]; r; r = r->next) {
        if (r->module_id != module_id) continue;
        callbackClient cc(false, 0);
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, r->module, 0);
        ctx.client = cc.c;
        r->callback(&ctx, sender_id, type, payload, len);
        moduleFreeContext(&ctx);
        return;
    }
}

// The sender id is derived from the module name on each send, the same way receivers compute
// theirs, so both ends of one module agree.
int ZM_SendClusterMessage(ZolvaModuleCtx *ctx, const char *target_id, uint8_t type, const unsigned char *msg,
                          uint32_t len) {
    if (!server.cluster_enabled || !ctx->module) return ZOLVAMODULE_ERR;
    uint64_t id = moduleClusterId(ctx->module->name);
    return clusterSendModuleMessageToTarget(target_id, id, type, msg, len) == C_OK ? ZOLVAMODULE_OK
                                                                                   : ZOLVAMODULE_ERR;
}

/* Nodes a module may see: known, out of the handshake, with an address. */
static bool clusterNodeVisible(const clusterNode *n) { return !nodeInHandshake(n) && nodeHasAddr(n); }

// Returns the ids of visible nodes only. Each id is a copy of CLUSTER_NAMELEN bytes with no
// terminator of its own, and the array ends with a null pointer; it is sized for every node plus
// that terminator. numnodes gets the visible count. Null when cluster mode is off. Free the result
// with ZM_FreeClusterNodesList.
char **ZM_GetClusterNodesList(ZolvaModuleCtx *, size_t *numnodes) {
    if (numnodes) *numnodes = 0;
    if (!server.cluster_enabled) return nullptr;
    auto **ids = (char **)zmalloc(sizeof(char *) * (dictSize(server_cluster->nodes) + 1));
    size_t j = 0;
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        auto *n = (clusterNode *)dictGetVal(de);
        if (!clusterNodeVisible(n)) continue;
        ids[j] = (char *)zmalloc(CLUSTER_NAMELEN);
        memcpy(ids[j], n->name, CLUSTER_NAMELEN);
        j++;
    }
    ids[j] = nullptr;
    if (numnodes) *numnodes = j;
    return ids;
}

// Frees each id up to the null terminator, then the array itself. A null list is accepted.
void ZM_FreeClusterNodesList(char **ids) {
    if (!ids) return;
    for (int j = 0; ids[j]; j++) zfree(ids[j]);
    zfree(ids);
}

const char *ZM_GetMyClusterID(void) {
    return server.cluster_enabled ? server_cluster->myself->name : nullptr;
}

// Counts every known node, including those still in handshake or without an address, which the
// node list leaves out.
size_t ZM_GetClusterSize(void) { return server.cluster_enabled ? dictSize(server_cluster->nodes) : 0; }

// id is read as CLUSTER_NAMELEN bytes. ip receives CLUSTER_IPLEN bytes and master_id receives
// CLUSTER_NAMELEN bytes; master_id is zeroed when the node is not a replica or its primary is
// unknown. Every output is optional. Nodes left out of the node list are refused here as well.
int ZM_GetClusterNodeInfo(ZolvaModuleCtx *, const char *id, char *ip, char *master_id, int *port, int *flags) {
    if (!server.cluster_enabled || !id) return ZOLVAMODULE_ERR;
    clusterNode *n = clusterLookupNode(id, CLUSTER_NAMELEN);
    if (!n || !clusterNodeVisible(n)) return ZOLVAMODULE_ERR;
    if (ip) memcpy(ip, n->ip, CLUSTER_IPLEN);
    if (master_id) {
        if (nodeIsSlave(n) && n->slaveof)
            memcpy(master_id, n->slaveof->name, CLUSTER_NAMELEN);
        else
            memset(master_id, 0, CLUSTER_NAMELEN);
    }
    if (port) *port = n->port;
    if (flags) {
        *flags = 0;
        if (clusterNodeIsMyself(n)) *flags |= ZOLVAMODULE_NODE_MYSELF;
        if (nodeIsMaster(n)) *flags |= ZOLVAMODULE_NODE_MASTER;
        if (nodeIsSlave(n)) *flags |= ZOLVAMODULE_NODE_SLAVE;
        if (nodeTimedOut(n)) *flags |= ZOLVAMODULE_NODE_PFAIL;
        if (nodeFailed(n)) *flags |= ZOLVAMODULE_NODE_FAIL;
        if (nodeCantFailover(n)) *flags |= ZOLVAMODULE_NODE_NOFAILOVER;
    }
    return ZOLVAMODULE_OK;
}

// Maps the module flags to cluster module flags and adds them. This call never clears a flag, and
// bits it does not know are ignored.
void ZM_SetClusterFlags(ZolvaModuleCtx *, uint64_t flags) {
    if (!server.cluster_enabled) return;
    int add = 0;
    if (flags & ZOLVAMODULE_CLUSTER_FLAG_NO_FAILOVER) add |= CLUSTER_MODULE_FLAG_NO_FAILOVER;
    if (flags & ZOLVAMODULE_CLUSTER_FLAG_NO_REDIRECTION) add |= CLUSTER_MODULE_FLAG_NO_REDIRECTION;
    if (add) clusterAddModuleFlags(add);
}
