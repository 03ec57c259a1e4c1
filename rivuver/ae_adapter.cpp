/*
 * Connects an async context to an ae event loop by filling the context's event hook table with
 * functions that add and remove readable and writable file events on the context's socket.
 * zolvaAeAttach allocates one zolvaAeEvents record and hands it to every hook as private data.
 * When the loop fires, the two event handlers forward readiness to zolvaAsyncHandleRead or
 * zolvaAsyncHandleWrite. The reading and writing flags make repeated add or delete requests do
 * nothing. Cleanup removes both events and then frees the record.
 */
#include "rivuver_ae.h"

namespace {

/* One per attached context; lives until the context's cleanup hook. */
struct zolvaAeEvents {
    zolvaAsyncContext *context;
    aeEventLoop *loop;
    // Copied from the context at attach time; every later hook uses this copy.
    int fd;
    bool reading, writing;
};

void zolvaAeReadEvent(aeEventLoop *, int, void *privdata, int) {
    zolvaAsyncHandleRead(static_cast<zolvaAeEvents *>(privdata)->context);
}

void zolvaAeWriteEvent(aeEventLoop *, int, void *privdata, int) {
    zolvaAsyncHandleWrite(static_cast<zolvaAeEvents *>(privdata)->context);
}

void zolvaAeAddRead(void *privdata) {
    auto *e = static_cast<zolvaAeEvents *>(privdata);
    // The flag is set only when registration succeeds, so a failed add is tried again on the next
    // request.
    if (!e->reading && aeCreateFileEvent(e->loop, e->fd, AE_READABLE, zolvaAeReadEvent, e) == AE_OK)
        e->reading = true;
}

void zolvaAeDelRead(void *privdata) {
    auto *e = static_cast<zolvaAeEvents *>(privdata);
    if (e->reading) {
        e->reading = false;
        aeDeleteFileEvent(e->loop, e->fd, AE_READABLE);
    }
}

void zolvaAeAddWrite(void *privdata) {
    auto *e = static_cast<zolvaAeEvents *>(privdata);
    if (!e->writing && aeCreateFileEvent(e->loop, e->fd, AE_WRITABLE, zolvaAeWriteEvent, e) == AE_OK)
        e->writing = true;
}

void zolvaAeDelWrite(void *privdata) {
    auto *e = static_cast<zolvaAeEvents *>(privdata);
    if (e->writing) {
        e->writing = false;
        aeDeleteFileEvent(e->loop, e->fd, AE_WRITABLE);
    }
}

void zolvaAeCleanup(void *privdata) {
    auto *e = static_cast<zolvaAeEvents *>(privdata);
    zolvaAeDelRead(privdata);
    zolvaAeDelWrite(privdata);
    rv_free(e);
}

}  // namespace

int zolvaAeAttach(aeEventLoop *loop, zolvaAsyncContext *ac) {
    // A context whose hooks already carry data is refused, so it is never attached twice.
    if (ac->ev.data) return ZOLVA_ERR;
    auto *e = static_cast<zolvaAeEvents *>(rv_calloc(1, sizeof(zolvaAeEvents)));
    if (!e) return ZOLVA_ERR;
    e->context = ac;
    e->loop = loop;
    e->fd = ac->c.fd;
    ac->ev.data = e;
    ac->ev.addRead = zolvaAeAddRead;
    ac->ev.delRead = zolvaAeDelRead;
    ac->ev.addWrite = zolvaAeAddWrite;
    ac->ev.delWrite = zolvaAeDelWrite;
    ac->ev.cleanup = zolvaAeCleanup;
    return ZOLVA_OK;
}
