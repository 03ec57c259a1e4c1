/* A message as the cluster bus receives it (cluster_wire.h): the length
 * prefix, the header and every body the checker lets through.
 * Checks: an accepted message's declared length equals what its type and
 * counts imply and lies within the bytes given; every decoded name is 40
 * lower-case hex characters, every decoded address is terminated and empty
 * or an IP address text; the publish and module bodies end exactly at the
 * declared length. Under ASan, any read past the buffer is a finding too. */
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cluster/cluster_wire.h"
#include "fuzz.h"

namespace {

void checkName(const char *name) {
    for (int i = 0; i < CLUSTER_NAMELEN; i++) {
        char ch = name[i];
        FUZZ_CHECK((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    }
}

void checkIp(const char *ip) {
    FUZZ_CHECK(memchr(ip, '\0', CLUSTER_IPLEN) != nullptr);
    if (!ip[0]) return;
    unsigned char addr[16];
    FUZZ_CHECK(inet_pton(AF_INET, ip, addr) == 1 || inet_pton(AF_INET6, ip, addr) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* An exact-size copy, so that ASan sees any read past the end. */
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t *p = buf.data();

    if (size >= CLUSTERMSG_MIN_LEN) {
        uint32_t totlen;
        bool ok = clusterMsgPrefixIsValid(p, &totlen);
        FUZZ_CHECK(!ok || (totlen >= CLUSTERMSG_HDRLEN && memcmp(p, "ZCmb", 4) == 0));
    }

    clusterMsgHeader h;
    clusterMsgVerdict v = clusterMsgCheck(p, size, &h);
    if (v == CLUSTERMSG_DROP) return 0;
    FUZZ_CHECK(h.totlen >= CLUSTERMSG_HDRLEN && h.totlen <= size);
    FUZZ_CHECK(h.ver == CLUSTER_BUS_VERSION);
    checkName(h.sender);
    if (h.has_master) checkName(h.slaveof);
    checkIp(h.myip);
    if (v == CLUSTERMSG_UNKNOWN_TYPE) {
        FUZZ_CHECK(h.type >= CLUSTERMSG_TYPE_COUNT);
        return 0;
    }

    switch (h.type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    case CLUSTERMSG_TYPE_MEET:
        FUZZ_CHECK(h.totlen == CLUSTERMSG_HDRLEN + (size_t)CLUSTERMSG_GOSSIPLEN * h.count);
        for (int i = 0; i < h.count; i++) {
            clusterMsgGossip g;
            if (!clusterMsgGossipAt(p, i, &g)) continue;
            checkName(g.nodename);
            checkIp(g.ip);
        }
        break;
    case CLUSTERMSG_TYPE_FAIL: {
        FUZZ_CHECK(h.totlen == CLUSTERMSG_FAIL_LEN);
        char name[CLUSTER_NAMELEN];
        if (clusterMsgFailNode(p, name)) checkName(name);
        break;
    }
    case CLUSTERMSG_TYPE_PUBLISH: {
        const uint8_t *c, *m;
        uint32_t clen, mlen;
        clusterMsgPublishBody(p, &c, &clen, &m, &mlen);
        FUZZ_CHECK(m + mlen == p + h.totlen);
        /* Touch every byte: out of bounds would be an ASan report. */
        unsigned sum = 0;
        for (uint32_t i = 0; i < clen; i++) sum += c[i];
        for (uint32_t i = 0; i < mlen; i++) sum += m[i];
        (void)sum;
        break;
    }
    case CLUSTERMSG_TYPE_UPDATE: {
        FUZZ_CHECK(h.totlen == CLUSTERMSG_UPDATE_LEN);
        uint64_t epoch;
        char name[CLUSTER_NAMELEN];
        const uint8_t *slots;
        if (clusterMsgUpdateBody(p, &epoch, name, &slots)) checkName(name);
        FUZZ_CHECK(slots + CLUSTERMSG_SLOTBYTES == p + h.totlen);
        break;
    }
    case CLUSTERMSG_TYPE_MODULE: {
        uint64_t id;
        uint8_t type;
        const uint8_t *payload;
        uint32_t len;
        clusterMsgModuleBody(p, &id, &type, &payload, &len);
        FUZZ_CHECK(payload + len == p + h.totlen);
        break;
    }
    default: FUZZ_CHECK(h.totlen == CLUSTERMSG_HDRLEN); break;
    }
    return 0;
}
