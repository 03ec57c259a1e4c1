/*
 * Answers Gopher requests that arrive as inline lines on the normal port. isGopherRequest is the
 * test made on a just-parsed inline command. When it holds, processGopherRequest looks the
 * selector up as a key, writes either the stored string's bytes or two error info lines, and marks
 * the client to close after the reply.
 */
#include "core/gopher.h"

#include "core/db.h"
#include "core/iothreads.h"
#include "core/networking.h"
#include "core/object.h"

bool isGopherRequest(const client *c) {
    if (!server.gopher_enabled || c->sent_multibulk) return false;
    if (ioThreadsActive() && server.io_threads_do_reads) return false;
    if (c->argc == 0) return true;
    // The length test comes before reading byte 0, so an empty argument is refused without reading
    // past its end: "/docs" qualifies, "GET" does not.
    return c->argc == 1 && sdslen(static_cast<sds>(c->argv[0]->ptr)) > 0 &&
           static_cast<sds>(c->argv[0]->ptr)[0] == '/';
}

/* One Gopher info line: the selector type "i", the text, two placeholder
 * fields for host and port, and a zero. */
static void addReplyGopherItem(client *c, const char *type, const char *descr) {
    sds item = sdscatfmt(sdsempty(), "%s%s\t%s\t%s\t%i\r\n", type, descr, "(NULL)", "(NULL)", 0);
    addReplySds(c, item);
}

void processGopherRequest(client *c) {
    robj *keyname = c->argc == 0 ? createStringObject("/", 1) : c->argv[0];
    robj *o = lookupKeyRead(c->db, keyname);

    if (o == nullptr || o->type != OBJ_STRING) {
        addReplyGopherItem(c, "i",
                           o == nullptr ? "Error: no content at the specified key"
                                        : "Error: selected key type is invalid for Gopher output");
        addReplyGopherItem(c, "i", "Zolva Gopher server");
    } else {
        robj *decoded = getDecodedObject(o);
        addReplyProto(c, static_cast<const char *>(decoded->ptr), sdslen(static_cast<sds>(decoded->ptr)));
        decrRefCount(decoded);
    }
    // Only the "/" object created above is released here; argv[0] stays owned by the client.
    if (c->argc == 0) decrRefCount(keyname);
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;
}
