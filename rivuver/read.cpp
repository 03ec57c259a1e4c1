/* The reply parser and the default reply objects.
 *
 * Parsing is a loop over an explicit stack of tasks, one per open aggregate.
 * Each step parses one item at the current level; an incomplete item leaves
 * the read position where it was, so the same item is tried again after the
 * next feed. Objects are attached to their parent as soon as they exist, so
 * dropping the top-level object drops everything built so far. */
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sds.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "rivuver.h"

namespace {

constexpr int TASK_STACK_STEP = 9;
/* Longest double line accepted, terminator excluded, plus one. */
constexpr size_t MAX_DOUBLE_CHARS = 326;
/* Consumed input is dropped once the read position passes this. */
constexpr size_t DISCARD_THRESHOLD = 1024;

/* Stands for an item whose builder is absent. */
inline void *placeholder() { return reinterpret_cast<void *>(1); }

/* Drops a top-level object, unless there is nothing to drop. */
inline void freeTopObject(zolvaReader *r, void *obj) {
    if (obj && obj != placeholder() && r->fn->freeObject) r->fn->freeObject(obj);
}

/* ---- Default objects ---------------------------------------------------- */

zolvaReply *createReplyObject(int type) {
    auto *r = static_cast<zolvaReply *>(rv_calloc(1, sizeof(zolvaReply)));
    if (r) r->type = type;
    return r;
}

bool isAggregate(int type) {
    return type == ZOLVA_REPLY_ARRAY || type == ZOLVA_REPLY_MAP || type == ZOLVA_REPLY_SET ||
           type == ZOLVA_REPLY_PUSH;
}

/* Slots an aggregate gets before its children arrive: its count is only
 * the peer's word. Past this the slots double as children come in. */
constexpr size_t ARRAY_INITIAL_SLOTS = 1024;

/* Hooks a fresh child into its parent, which the reader created earlier.
 * Children arrive in order; the parent's element count is the number hooked
 * so far, which reaches the announced count when the parent is complete.
 * Returns r, or null (r freed) when the parent's slots cannot grow. */
zolvaReply *attachToParent(const zolvaReadTask *task, zolvaReply *r) {
    if (!task->parent) return r;
    auto *parent = static_cast<zolvaReply *>(task->parent->obj);
    serverAssert(isAggregate(parent->type));
    size_t idx = static_cast<size_t>(task->idx), announced = static_cast<size_t>(task->parent->elements);
    serverAssert(task->idx >= 0 && idx == parent->elements && idx < announced);
    if (idx >= ARRAY_INITIAL_SLOTS && (idx & (idx - 1)) == 0) {
        size_t slots = std::min(announced, 2 * idx);
        auto *grown = static_cast<zolvaReply **>(rv_realloc(parent->element, slots * sizeof(zolvaReply *)));
        if (!grown) {
            freeReplyObject(r);
            return nullptr;
        }
        parent->element = grown;
    }
    parent->element[idx] = r;
    parent->elements = idx + 1;
    return r;
}

void *createStringObject(const zolvaReadTask *task, char *str, size_t len) {
    serverAssert(task->type == ZOLVA_REPLY_STRING || task->type == ZOLVA_REPLY_STATUS ||
                 task->type == ZOLVA_REPLY_ERROR || task->type == ZOLVA_REPLY_VERB);
    zolvaReply *r = createReplyObject(task->type);
    if (!r) return nullptr;
    if (task->type == ZOLVA_REPLY_VERB) {
        /* The reader has checked the "xxx:" prefix. */
        serverAssert(len >= 4);
        memcpy(r->vtype, str, 3);
        r->vtype[3] = '\0';
        str += 4;
        len -= 4;
    }
    char *buf = static_cast<char *>(rv_malloc(len + 1));
    if (!buf) {
        rv_free(r);
        return nullptr;
    }
    memcpy(buf, str, len);
    buf[len] = '\0';
    r->str = buf;
    r->len = len;
    return attachToParent(task, r);
}

void *createArrayObject(const zolvaReadTask *task, size_t elements) {
    zolvaReply *r = createReplyObject(task->type);
    if (!r) return nullptr;
    if (elements > 0) {
        size_t slots = std::min(elements, ARRAY_INITIAL_SLOTS);
        r->element = static_cast<zolvaReply **>(rv_calloc(slots, sizeof(zolvaReply *)));
        if (!r->element) {
            rv_free(r);
            return nullptr;
        }
    }
    return attachToParent(task, r);
}

void *createIntegerObject(const zolvaReadTask *task, long long value) {
    zolvaReply *r = createReplyObject(ZOLVA_REPLY_INTEGER);
    if (!r) return nullptr;
    r->integer = value;
    return attachToParent(task, r);
}

void *createDoubleObject(const zolvaReadTask *task, double value, char *str, size_t len) {
    zolvaReply *r = createReplyObject(ZOLVA_REPLY_DOUBLE);
    if (!r) return nullptr;
    r->dval = value;
    r->str = static_cast<char *>(rv_malloc(len + 1));
    if (!r->str) {
        rv_free(r);
        return nullptr;
    }
    memcpy(r->str, str, len);
    r->str[len] = '\0';
    r->len = len;
    return attachToParent(task, r);
}

void *createNilObject(const zolvaReadTask *task) {
    zolvaReply *r = createReplyObject(ZOLVA_REPLY_NIL);
    if (!r) return nullptr;
    return attachToParent(task, r);
}

void *createBoolObject(const zolvaReadTask *task, int bval) {
    zolvaReply *r = createReplyObject(ZOLVA_REPLY_BOOL);
    if (!r) return nullptr;
    r->integer = bval != 0;
    return attachToParent(task, r);
}

/* ---- Parsing helpers ------------------------------------------------------ */

/* Integers are read as the server writes them: the canonical decimal form
 * (string2ll), one parser for both ends of the protocol. */
inline bool parseLongLong(const char *s, size_t len, long long *value) { return string2ll(s, len, value) != 0; }

/* Position of the "\r\n" that ends the line starting at s, or null. */
const char *seekNewline(const char *s, size_t len) {
    while (len >= 2) {
        const char *cr = static_cast<const char *>(memchr(s, '\r', len - 1));
        if (!cr) return nullptr;
        if (cr[1] == '\n') return cr;
        len -= static_cast<size_t>(cr + 1 - s);
        s = cr + 1;
    }
    return nullptr;
}

/* Shows a byte the way the error texts quote it: as the server's own
 * quoting (sdscatrepr) does, the one quoter of both ends. */
void quoteByte(char *buf, size_t size, unsigned char byte) {
    sds q = sdscatrepr(sdsempty(), reinterpret_cast<const char *>(&byte), 1);
    snprintf(buf, size, "%s", q);
    sdsfree(q);
}

int typeFromByte(char byte) {
    switch (byte) {
    case '-': return ZOLVA_REPLY_ERROR;
    case '+': return ZOLVA_REPLY_STATUS;
    case ':': return ZOLVA_REPLY_INTEGER;
    case ',': return ZOLVA_REPLY_DOUBLE;
    case '_': return ZOLVA_REPLY_NIL;
    case '$': return ZOLVA_REPLY_STRING;
    case '*': return ZOLVA_REPLY_ARRAY;
    case '%': return ZOLVA_REPLY_MAP;
    case '~': return ZOLVA_REPLY_SET;
    case '#': return ZOLVA_REPLY_BOOL;
    case '=': return ZOLVA_REPLY_VERB;
    case '>': return ZOLVA_REPLY_PUSH;
    default: return -1;
    }
}

/* ---- Reader state --------------------------------------------------------- */

/* Records the error, drops the partial reply and the buffered input. */
void readerSetError(zolvaReader *r, int type, const char *str) {
    freeTopObject(r, r->reply);
    r->reply = nullptr;
    sdsclear(r->buf);
    r->pos = 0;
    r->len = 0;
    r->ridx = -1;
    r->err = type;
    snprintf(r->errstr, sizeof(r->errstr), "%s", str);
}

void readerSetErrorOOM(zolvaReader *r) { readerSetError(r, ZOLVA_ERR_OOM, "Out of memory"); }

void readerSetErrorProtocolByte(zolvaReader *r, unsigned char byte) {
    char quoted[8], msg[64];
    quoteByte(quoted, sizeof(quoted), byte);
    snprintf(msg, sizeof(msg), "Protocol error, got %s as reply type byte", quoted);
    readerSetError(r, ZOLVA_ERR_PROTOCOL, msg);
}

/* Appends without ending the process when memory is short: a peer decides
 * how much arrives, so a failure must be a reader error. */
sds tryCatLen(sds s, const char *p, size_t n) {
    size_t len = sdslen(s);
    if (sdsavail(s) >= n) {
        memcpy(s + len, p, n);
        sdsIncrLen(s, static_cast<ssize_t>(n));
        return s;
    }
    size_t need = len + n;
    if (need < len) return nullptr;
    size_t cap = need < SDS_MAX_PREALLOC ? need * 2 : need + SDS_MAX_PREALLOC;
    if (cap < 64) cap = 64;
    sds grown = sdstrynewlen(SDS_NOINIT, cap);
    if (!grown) return nullptr;
    memcpy(grown, s, len);
    memcpy(grown + len, p, n);
    sdssetlen(grown, need);
    grown[need] = '\0';
    sdsfree(s);
    return grown;
}

/* The item at the current level is complete: advance to the next sibling, or
 * close every aggregate that this item completes. */
void moveToNextTask(zolvaReader *r) {
    while (r->ridx >= 0) {
        if (r->ridx == 0) {
            r->ridx--;
            return;
        }
        zolvaReadTask *cur = r->task[r->ridx];
        zolvaReadTask *prv = r->task[r->ridx - 1];
        serverAssert(prv->type >= 0 && isAggregate(prv->type));
        if (cur->idx == prv->elements - 1) {
            r->ridx--;
        } else {
            serverAssert(cur->idx < prv->elements);
            cur->type = -1;
            cur->elements = -1;
            cur->idx++;
            return;
        }
    }
}

/* Stores a freshly built object; null means memory ran out. */
bool placeObject(zolvaReader *r, void *obj) {
    if (!obj) {
        readerSetErrorOOM(r);
        return false;
    }
    if (r->ridx == 0) r->reply = obj;
    return true;
}

/* Each process function returns ZOLVA_OK when the item is complete and
 * ZOLVA_ERR when it is incomplete or wrong (r->err tells which). */

int processLineItem(zolvaReader *r) {
    zolvaReadTask *cur = r->task[r->ridx];
    char *p = r->buf + r->pos;
    const char *end = seekNewline(p, r->len - r->pos);
    if (!end) return ZOLVA_ERR;
    size_t len = static_cast<size_t>(end - p);
    void *obj;

    switch (cur->type) {
    case ZOLVA_REPLY_INTEGER: {
        long long v;
        if (!parseLongLong(p, len, &v)) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bad integer value");
            return ZOLVA_ERR;
        }
        obj = r->fn->createInteger ? r->fn->createInteger(cur, v) : placeholder();
        break;
    }
    case ZOLVA_REPLY_DOUBLE: {
        if (len >= MAX_DOUBLE_CHARS) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL, "Double value is too large");
            return ZOLVA_ERR;
        }
        char buf[MAX_DOUBLE_CHARS + 1];
        memcpy(buf, p, len);
        buf[len] = '\0';
        char *eptr = buf;
        double d = len > 0 && !isspace(static_cast<unsigned char>(buf[0])) ? strtod(buf, &eptr) : NAN;
        if (len == 0 || eptr != buf + len || std::isnan(d)) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bad double value");
            return ZOLVA_ERR;
        }
        obj = r->fn->createDouble ? r->fn->createDouble(cur, d, p, len) : placeholder();
        break;
    }
    case ZOLVA_REPLY_NIL:
        obj = r->fn->createNil ? r->fn->createNil(cur) : placeholder();
        break;
    case ZOLVA_REPLY_BOOL: {
        if (len != 1 || (p[0] != 't' && p[0] != 'f')) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bad bool value");
            return ZOLVA_ERR;
        }
        int bval = p[0] == 't';
        obj = r->fn->createBool ? r->fn->createBool(cur, bval) : placeholder();
        break;
    }
    default: /* STATUS, ERROR */
        obj = r->fn->createString ? r->fn->createString(cur, p, len) : placeholder();
        break;
    }
    if (!placeObject(r, obj)) return ZOLVA_ERR;
    r->pos += len + 2;
    moveToNextTask(r);
    return ZOLVA_OK;
}

int processBulkItem(zolvaReader *r) {
    zolvaReadTask *cur = r->task[r->ridx];
    char *p = r->buf + r->pos;
    size_t avail = r->len - r->pos;
    const char *end = seekNewline(p, avail);
    if (!end) return ZOLVA_ERR;
    size_t hdrlen = static_cast<size_t>(end - p) + 2;
    long long len;
    if (!parseLongLong(p, hdrlen - 2, &len)) {
        readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bad bulk string length");
        return ZOLVA_ERR;
    }
    if (len < -1) {
        readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bulk string length out of range");
        return ZOLVA_ERR;
    }

    void *obj;
    size_t consumed;
    if (len == -1) {
        obj = r->fn->createNil ? r->fn->createNil(cur) : placeholder();
        consumed = hdrlen;
    } else {
        /* Data and its terminator must be buffered; compare without
         * overflowing on absurd lengths. */
        size_t rest = avail - hdrlen;
        if (rest < 2 || static_cast<unsigned long long>(len) > rest - 2) return ZOLVA_ERR;
        char *data = p + hdrlen;
        if (cur->type == ZOLVA_REPLY_VERB && (len < 4 || data[3] != ':')) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL,
                           "Verbatim string 4 bytes of content type are missing or incorrectly encoded.");
            return ZOLVA_ERR;
        }
        obj = r->fn->createString ? r->fn->createString(cur, data, static_cast<size_t>(len))
                                  : placeholder();
        consumed = hdrlen + static_cast<size_t>(len) + 2;
    }
    if (!placeObject(r, obj)) return ZOLVA_ERR;
    r->pos += consumed;
    moveToNextTask(r);
    return ZOLVA_OK;
}

/* Room for one more level; tasks are separate blocks so that parent links
 * survive growing the array of pointers. Steps of 9 cover every real reply;
 * past that the stack grows by half its size, so that a peer nesting
 * aggregates a million deep costs linear, not quadratic, copying. */
bool growTaskStack(zolvaReader *r) {
    int step = r->tasks / 2 > TASK_STACK_STEP ? r->tasks / 2 : TASK_STACK_STEP;
    if (r->tasks > INT_MAX - step) return false;
    int newlen = r->tasks + step;
    auto **aux = static_cast<zolvaReadTask **>(rv_realloc(r->task, sizeof(*r->task) * newlen));
    if (!aux) return false;
    r->task = aux;
    for (; r->tasks < newlen; r->tasks++) {
        r->task[r->tasks] = static_cast<zolvaReadTask *>(rv_calloc(1, sizeof(zolvaReadTask)));
        if (!r->task[r->tasks]) return false;
    }
    return true;
}

int processAggregateItem(zolvaReader *r) {
    if (r->ridx == r->tasks - 1 && !growTaskStack(r)) {
        readerSetErrorOOM(r);
        return ZOLVA_ERR;
    }
    zolvaReadTask *cur = r->task[r->ridx];
    char *p = r->buf + r->pos;
    const char *end = seekNewline(p, r->len - r->pos);
    if (!end) return ZOLVA_ERR;
    size_t hdrlen = static_cast<size_t>(end - p) + 2;
    long long elements;
    if (!parseLongLong(p, hdrlen - 2, &elements)) {
        readerSetError(r, ZOLVA_ERR_PROTOCOL, "Bad multi-bulk length");
        return ZOLVA_ERR;
    }
    if (elements < -1 || (r->maxelements > 0 && elements > r->maxelements)) {
        readerSetError(r, ZOLVA_ERR_PROTOCOL, "Multi-bulk length out of range");
        return ZOLVA_ERR;
    }

    if (elements == -1) {
        void *obj = r->fn->createNil ? r->fn->createNil(cur) : placeholder();
        if (!placeObject(r, obj)) return ZOLVA_ERR;
        r->pos += hdrlen;
        moveToNextTask(r);
        return ZOLVA_OK;
    }

    if (cur->type == ZOLVA_REPLY_MAP) {
        if (elements > LLONG_MAX / 2) {
            readerSetError(r, ZOLVA_ERR_PROTOCOL, "Multi-bulk length out of range");
            return ZOLVA_ERR;
        }
        elements *= 2;
    }
    if (static_cast<unsigned long long>(elements) > SIZE_MAX || elements > INT_MAX) {
        /* Children are indexed by int; no real reply comes near this. */
        readerSetError(r, ZOLVA_ERR_PROTOCOL, "Multi-bulk length out of range");
        return ZOLVA_ERR;
    }
    void *obj = r->fn->createArray ? r->fn->createArray(cur, static_cast<size_t>(elements))
                                   : placeholder();
    if (!placeObject(r, obj)) return ZOLVA_ERR;
    r->pos += hdrlen;

    if (elements > 0) {
        cur->elements = elements;
        cur->obj = obj;
        r->ridx++;
        zolvaReadTask *child = r->task[r->ridx];
        child->type = -1;
        child->elements = -1;
        child->idx = 0;
        child->obj = nullptr;
        child->parent = cur;
        child->privdata = r->privdata;
    } else {
        moveToNextTask(r);
    }
    return ZOLVA_OK;
}

int processItem(zolvaReader *r) {
    zolvaReadTask *cur = r->task[r->ridx];
    if (cur->type < 0) {
        if (r->pos >= r->len) return ZOLVA_ERR;
        unsigned char byte = static_cast<unsigned char>(r->buf[r->pos]);
        cur->type = typeFromByte(static_cast<char>(byte));
        if (cur->type < 0) {
            readerSetErrorProtocolByte(r, byte);
            return ZOLVA_ERR;
        }
        r->pos++;
    }
    switch (cur->type) {
    case ZOLVA_REPLY_ERROR:
    case ZOLVA_REPLY_STATUS:
    case ZOLVA_REPLY_INTEGER:
    case ZOLVA_REPLY_DOUBLE:
    case ZOLVA_REPLY_NIL:
    case ZOLVA_REPLY_BOOL: return processLineItem(r);
    case ZOLVA_REPLY_STRING:
    case ZOLVA_REPLY_VERB: return processBulkItem(r);
    default: return processAggregateItem(r);
    }
}

}  // namespace

/* ---- Public interface ------------------------------------------------------ */

const zolvaReplyObjectFunctions zolvaDefaultReplyFunctions = {
    createStringObject, createArrayObject, createIntegerObject, createDoubleObject,
    createNilObject,    createBoolObject,  freeReplyObject,
};

void freeReplyObject(void *reply) {
    /* Aggregates waiting to be freed are chained through their str field,
     * which an aggregate never uses: no recursion and no extra memory, so a
     * reply of any depth can be freed. */
    auto *pending = static_cast<zolvaReply *>(reply);
    while (pending) {
        zolvaReply *r = pending;
        pending = reinterpret_cast<zolvaReply *>(r->str);
        if (isAggregate(r->type)) {
            for (size_t j = 0; j < r->elements; j++) {
                zolvaReply *child = r->element ? r->element[j] : nullptr;
                if (!child) continue;
                if (isAggregate(child->type)) {
                    child->str = reinterpret_cast<char *>(pending);
                    pending = child;
                } else {
                    rv_free(child->str);
                    rv_free(child);
                }
            }
            rv_free(r->element);
        } else {
            /* Only the top-level object can be a plain one here. */
            rv_free(r->str);
            pending = nullptr;
        }
        rv_free(r);
    }
}

zolvaReader *zolvaReaderCreateWithFunctions(const zolvaReplyObjectFunctions *fn) {
    auto *r = static_cast<zolvaReader *>(rv_calloc(1, sizeof(zolvaReader)));
    if (!r) return nullptr;
    r->buf = sdstrynewlen("", 0);
    if (!r->buf) {
        rv_free(r);
        return nullptr;
    }
    r->fn = fn ? fn : &zolvaDefaultReplyFunctions;
    r->maxbuf = ZOLVA_READER_MAX_BUF;
    r->maxelements = ZOLVA_READER_MAX_ARRAY_ELEMENTS;
    r->ridx = -1;
    if (!growTaskStack(r)) {
        zolvaReaderFree(r);
        return nullptr;
    }
    return r;
}

zolvaReader *zolvaReaderCreate(void) { return zolvaReaderCreateWithFunctions(nullptr); }

void zolvaReaderFree(zolvaReader *r) {
    if (!r) return;
    freeTopObject(r, r->reply);
    if (r->task) {
        for (int i = 0; i < r->tasks; i++) rv_free(r->task[i]);
        rv_free(r->task);
    }
    sdsfree(r->buf);
    rv_free(r);
}

int zolvaReaderFeed(zolvaReader *r, const char *buf, size_t len) {
    if (r->err) return ZOLVA_ERR;
    if (!buf || len == 0) return ZOLVA_OK;
    /* Give back the room a large reply left behind once it is consumed. */
    if (r->len == 0 && r->maxbuf != 0 && sdsavail(r->buf) > r->maxbuf) {
        sds fresh = sdstrynewlen("", 0);
        if (!fresh) {
            readerSetErrorOOM(r);
            return ZOLVA_ERR;
        }
        sdsfree(r->buf);
        r->buf = fresh;
        r->pos = 0;
    }
    sds grown = tryCatLen(r->buf, buf, len);
    if (!grown) {
        readerSetErrorOOM(r);
        return ZOLVA_ERR;
    }
    r->buf = grown;
    r->len = sdslen(r->buf);
    return ZOLVA_OK;
}

int zolvaReaderGetReply(zolvaReader *r, void **reply) {
    if (reply) *reply = nullptr;
    if (r->err) return ZOLVA_ERR;
    if (r->len == 0) return ZOLVA_OK;

    if (r->ridx == -1) {
        zolvaReadTask *top = r->task[0];
        top->type = -1;
        top->elements = -1;
        top->idx = -1;
        top->obj = nullptr;
        top->parent = nullptr;
        top->privdata = r->privdata;
        r->ridx = 0;
    }
    while (r->ridx >= 0)
        if (processItem(r) != ZOLVA_OK) break;
    if (r->err) return ZOLVA_ERR;

    if (r->pos >= DISCARD_THRESHOLD) {
        sdsrange(r->buf, static_cast<ssize_t>(r->pos), -1);
        r->pos = 0;
        r->len = sdslen(r->buf);
    }
    if (r->ridx == -1) {
        if (reply)
            *reply = r->reply;
        else
            freeTopObject(r, r->reply);
        r->reply = nullptr;
    }
    return ZOLVA_OK;
}
