/* Following cluster redirections from a blocking context. */
#include <cstdlib>
#include <cstring>

#include "cluster/cluster_wire.h"
#include "rivuver.h"

int zolvaParseRedirect(const zolvaReply *r, zolvaRedirect *out) {
    out->kind = ZOLVA_REDIRECT_NONE;
    if (!r || r->type != ZOLVA_REPLY_ERROR) return ZOLVA_REDIRECT_NONE;
    int kind;
    const char *p = r->str, *end = r->str + r->len;
    if (r->len > 6 && memcmp(p, "MOVED ", 6) == 0) {
        kind = ZOLVA_REDIRECT_MOVED;
        p += 6;
    } else if (r->len > 4 && memcmp(p, "ASK ", 4) == 0) {
        kind = ZOLVA_REDIRECT_ASK;
        p += 4;
    } else {
        return ZOLVA_REDIRECT_NONE;
    }

    /* <slot> <host>:<port>, the port after the last colon (IPv6 hosts hold colons). */
    int slot = 0, digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 6) slot = slot * 10 + (*p++ - '0'), digits++;
    // At most six digits are read, so a seventh digit fails the space test; the slot must also be
    // below 16384.
    if (!digits || slot >= 16384 || p >= end || *p++ != ' ') return ZOLVA_REDIRECT_NONE;
    const char *colon = nullptr;
    for (const char *q = p; q < end; q++)
        if (*q == ':') colon = q;
    // The host is all text before the last colon; it must be non-empty and fit in out->host with
    // its terminator.
    if (!colon || colon == p || (size_t)(colon - p) >= sizeof(out->host)) return ZOLVA_REDIRECT_NONE;
    int port = 0;
    digits = 0;
    for (const char *q = colon + 1; q < end; q++) {
        if (*q < '0' || *q > '9' || ++digits > 5) return ZOLVA_REDIRECT_NONE;
        port = port * 10 + (*q - '0');
    }
    if (!digits || port < 1 || port > 65535) return ZOLVA_REDIRECT_NONE;

    memcpy(out->host, p, colon - p);
    out->host[colon - p] = '\0';
    out->slot = slot;
    out->port = port;
    out->kind = kind;
    return kind;
}

unsigned int zolvaKeyHashSlot(const char *key, size_t len) { return keyHashSlot(key, (int)len); }

static zolvaContext *connectTo(const zolvaRedirect &to, const struct timeval *tv) {
    return tv ? zolvaConnectWithTimeout(to.host, to.port, *tv) : zolvaConnect(to.host, to.port);
}

// Follows up to max_redirects redirects. MOVED replaces *c with the new connection; ASK uses a
// temporary one and leaves *c alone. Once the limit is reached, the last reply is returned even if
// it is still a redirect.
void *zolvaClusterCommandArgv(zolvaContext **c, int argc, const char **argv, const size_t *argvlen,
                              int max_redirects, const struct timeval *tv) {
    auto *reply = static_cast<zolvaReply *>(zolvaCommandArgv(*c, argc, argv, argvlen));
    for (int hops = 0; reply && hops < max_redirects; hops++) {
        zolvaRedirect to;
        if (zolvaParseRedirect(reply, &to) == ZOLVA_REDIRECT_NONE) break;
        freeReplyObject(reply);
        zolvaContext *next = connectTo(to, tv);
        if (!next || next->err) {
            /* Keep the failed context in *c so the caller sees why. */
            if (next) {
                zolvaFree(*c);
                *c = next;
            }
            return nullptr;
        }
        if (tv) zolvaSetTimeout(next, *tv);
        if (to.kind == ZOLVA_REDIRECT_MOVED) {
            zolvaFree(*c);
            *c = next;
            reply = static_cast<zolvaReply *>(zolvaCommandArgv(*c, argc, argv, argvlen));
            continue;
        }
        /* ASK: one command, on the importing node, right after ASKING. */
        zolvaAppendCommand(next, "ASKING");
        zolvaAppendCommandArgv(next, argc, argv, argvlen);
        void *asking = nullptr;
        // The ASKING reply comes first and is dropped; a failed read of either reply yields null.
        if (zolvaGetReply(next, &asking) != ZOLVA_OK || zolvaGetReply(next, (void **)&reply) != ZOLVA_OK)
            reply = nullptr;
        freeReplyObject(asking);
        zolvaFree(next);
        if (!reply) return nullptr;
    }
    return reply;
}
