/* The cluster's byte formats (cluster_wire.h). No server state here. */
#include "cluster/cluster_wire.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"

/* --- Key to slot ---------------------------------------------------------- */

namespace {

// The table entry for byte n: n goes into the high byte and is shifted out over eight steps,
// XOR-ing in the polynomial 0x1021 whenever a 1 leaves the top bit, with no final XOR.
constexpr uint16_t crc16Entry(uint16_t n) {
    uint16_t crc = (uint16_t)(n << 8);
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    return crc;
}

/* t[k][v]: the CRC of byte v followed by k zero bytes. The CRC is linear, so
 * four bytes fold in with four lookups at once ("slicing"): every command
 * with a key pays for this in cluster mode. */
struct crc16Tables {
    // Four rows of 256 entries, 2 KiB in all, built at compile time because the constructor and
    // crc16tab are constexpr.
    uint16_t t[4][256];
    constexpr crc16Tables() : t() {
        for (int i = 0; i < 256; i++) t[0][i] = crc16Entry((uint16_t)i);
        for (int k = 1; k < 4; k++)
            for (int i = 0; i < 256; i++)
                t[k][i] = (uint16_t)((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    }
};

constexpr crc16Tables crc16tab;

}  // namespace

uint16_t crc16(const char *buf, int len) {
    const auto *p = reinterpret_cast<const uint8_t *>(buf);
    // The CRC starts at 0, so an empty buffer hashes to 0.
    uint16_t crc = 0;
    // Each round folds four bytes. The CRC's high and low bytes are XOR-ed into the first two data
    // bytes. Each byte is looked up in the row for how many bytes follow it in the round: p[0] in
    // row 3 and p[3] in row 0. The four results XOR together into the CRC after the round.
    for (; len >= 4; len -= 4, p += 4)
        crc = (uint16_t)(crc16tab.t[3][(crc >> 8) ^ p[0]] ^ crc16tab.t[2][(crc & 0xff) ^ p[1]] ^
                         crc16tab.t[1][p[2]] ^ crc16tab.t[0][p[3]]);
    // The 0 to 3 leftover bytes go one at a time; len 7 is one four-byte round and three single
    // steps.
    for (; len > 0; len--, p++) crc = (uint16_t)((crc << 8) ^ crc16tab.t[0][(crc >> 8) ^ *p]);
    return crc;
}

unsigned int keyHashSlot(const char *key, int keylen) {
    // memchr is skipped for an empty key and only the first '{' counts: "{user1000}.following"
    // hashes "user1000", "foo{}{bar}" hashes the whole key, "foo{{bar}}" hashes "{bar".
    const char *open = keylen > 0 ? static_cast<const char *>(memchr(key, '{', (size_t)keylen)) : nullptr;
    // CLUSTER_SLOTS is 16384, a power of two, so the mask keeps the low 14 bits, the same as
    // taking the CRC modulo 16384.
    if (open == nullptr) return crc16(key, keylen) & (CLUSTER_SLOTS - 1);
    int s = (int)(open - key), e;
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    /* No "}" or nothing between the braces: the whole key. */
    if (e == keylen || e == s + 1) return crc16(key, keylen) & (CLUSTER_SLOTS - 1);
    // The tag runs from s+1 up to but not including e, so its length is e-s-1.
    return crc16(key + s + 1, e - s - 1) & (CLUSTER_SLOTS - 1);
}

/* --- Names and addresses ------------------------------------------------- */

bool clusterNameIsValid(const char *name) {
    // Exactly 40 bytes are read and no terminator is needed, so the caller must supply 40 readable
    // bytes; upper-case hex digits are refused.
    for (int i = 0; i < CLUSTER_NAMELEN; i++) {
        char ch = name[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return true;
}

bool clusterNameIsNull(const char *name) {
    for (int i = 0; i < CLUSTER_NAMELEN; i++)
        if (name[i]) return false;
    return true;
}

bool clusterDecodeIp(const uint8_t *field, char out[CLUSTER_IPLEN]) {
    // The field need not be terminated: the last of the 46 copied bytes is overwritten, so a full
    // field keeps at most 45 characters.
    memcpy(out, field, CLUSTER_IPLEN);
    out[CLUSTER_IPLEN - 1] = '\0';
    // An empty field is accepted as an address that was not announced.
    if (out[0] == '\0') return true;
    // Sized for an IPv6 address, which also covers the four bytes an IPv4 parse writes.
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, out, addr) == 1 || inet_pton(AF_INET6, out, addr) == 1) return true;
    // On failure out is emptied, so a caller that ignores the result sees "" rather than the
    // rejected text.
    out[0] = '\0';
    return false;
}

/* --- Integers ------------------------------------------------------------- */

void clusterPut16(uint8_t *p, uint16_t v) {
    // Big-endian: clusterPut16(p, 0x1234) stores 0x12 then 0x34, and the Get functions read that
    // order back.
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void clusterPut32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void clusterPut64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
}
uint16_t clusterGet16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t clusterGet32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
uint64_t clusterGet64(const uint8_t *p) {
    // Two 32-bit reads, the first giving the high half.
    return ((uint64_t)clusterGet32(p) << 32) | clusterGet32(p + 4);
}

/* --- Bus messages ---------------------------------------------------------- */

bool clusterMsgPrefixIsValid(const uint8_t *buf, uint32_t *totlen) {
    *totlen = clusterGet32(buf + CLUSTERMSG_OFF_TOTLEN);
    // Only the first 8 bytes are read. The length must be at least a full header (2256) and at
    // most CLUSTERMSG_MAX_LEN (1 GiB).
    return memcmp(buf, "ZCmb", 4) == 0 && *totlen >= CLUSTERMSG_HDRLEN && *totlen <= CLUSTERMSG_MAX_LEN;
}

/* The length a message of this type must have, or -1 for a type whose
 * length is not checked. 64-bit: the counts in the body may be anything. */
static long long clusterMsgExpectedLen(const uint8_t *buf, uint16_t type, uint16_t count) {
    switch (type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    // A PING with count 3 must be 2256 + 3 * 104 = 2568 bytes.
    case CLUSTERMSG_TYPE_MEET: return CLUSTERMSG_HDRLEN + (long long)CLUSTERMSG_GOSSIPLEN * count;
    case CLUSTERMSG_TYPE_FAIL: return CLUSTERMSG_FAIL_LEN;
    case CLUSTERMSG_TYPE_PUBLISH:
        // The body starts with the channel and message lengths: channel length 5 and message
        // length 11 give 2264 + 5 + 11 = 2280. The long long cast keeps the sum of two 32-bit
        // values from wrapping.
        return CLUSTERMSG_PUBLISH_MIN + (long long)clusterGet32(buf + CLUSTERMSG_HDRLEN) +
               clusterGet32(buf + CLUSTERMSG_HDRLEN + 4);
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
    case CLUSTERMSG_TYPE_MFSTART: return CLUSTERMSG_HDRLEN;
    case CLUSTERMSG_TYPE_UPDATE: return CLUSTERMSG_UPDATE_LEN;
    // The 13 fixed bytes (id, length, type) plus the payload length read at offset 8 of the body.
    case CLUSTERMSG_TYPE_MODULE: return CLUSTERMSG_MODULE_MIN + (long long)clusterGet32(buf + CLUSTERMSG_HDRLEN + 8);
    default: return -1;
    }
}

clusterMsgVerdict clusterMsgCheck(const uint8_t *buf, size_t len, clusterMsgHeader *h) {
    /* Every type has the full header, whatever the table of lengths says
     * for the unknown ones: the sender fields are read for all of them. */
    if (len < CLUSTERMSG_HDRLEN || memcmp(buf, "ZCmb", 4) != 0) return CLUSTERMSG_DROP;
    uint32_t totlen = clusterGet32(buf + CLUSTERMSG_OFF_TOTLEN);
    // totlen must fit in what was received, so each read later bounded by totlen stays inside buf.
    if (totlen < CLUSTERMSG_HDRLEN || totlen > len) return CLUSTERMSG_DROP;
    if (clusterGet16(buf + CLUSTERMSG_OFF_VER) != CLUSTER_BUS_VERSION) return CLUSTERMSG_DROP;
    uint16_t type = clusterGet16(buf + CLUSTERMSG_OFF_TYPE);
    uint16_t count = clusterGet16(buf + CLUSTERMSG_OFF_COUNT);
    /* The bodies' own length fields are read only when they are there. */
    if (type == CLUSTERMSG_TYPE_PUBLISH && totlen < CLUSTERMSG_PUBLISH_MIN) return CLUSTERMSG_DROP;
    if (type == CLUSTERMSG_TYPE_MODULE && totlen < CLUSTERMSG_MODULE_MIN) return CLUSTERMSG_DROP;
    long long expected = clusterMsgExpectedLen(buf, type, count);
    // Types with expected -1 skip this check; having at least a header, they still get their
    // header decoded.
    if (expected >= 0 && expected != (long long)totlen) return CLUSTERMSG_DROP;

    memcpy(h->sender, buf + CLUSTERMSG_OFF_SENDER, CLUSTER_NAMELEN);
    // sender must be 40 lower-case hex characters; slaveof may instead be all zero, meaning no
    // master.
    if (!clusterNameIsValid(h->sender)) return CLUSTERMSG_DROP;
    memcpy(h->slaveof, buf + CLUSTERMSG_OFF_SLAVEOF, CLUSTER_NAMELEN);
    h->has_master = !clusterNameIsNull(h->slaveof);
    if (h->has_master && !clusterNameIsValid(h->slaveof)) return CLUSTERMSG_DROP;
    /* An announced address that is not one is as good as none. */
    clusterDecodeIp(buf + CLUSTERMSG_OFF_MYIP, h->myip);

    h->totlen = totlen;
    h->ver = CLUSTER_BUS_VERSION;
    h->port = clusterGet16(buf + CLUSTERMSG_OFF_PORT);
    h->type = type;
    h->count = count;
    h->currentEpoch = clusterGet64(buf + CLUSTERMSG_OFF_CURRENTEPOCH);
    h->configEpoch = clusterGet64(buf + CLUSTERMSG_OFF_CONFIGEPOCH);
    h->offset = clusterGet64(buf + CLUSTERMSG_OFF_OFFSET);
    // myslots points into buf, so it is usable only while the message buffer lives.
    h->myslots = buf + CLUSTERMSG_OFF_MYSLOTS;
    h->pport = clusterGet16(buf + CLUSTERMSG_OFF_PPORT);
    h->cport = clusterGet16(buf + CLUSTERMSG_OFF_CPORT);
    h->flags = clusterGet16(buf + CLUSTERMSG_OFF_FLAGS);
    h->state = buf[CLUSTERMSG_OFF_STATE];
    h->mflags0 = buf[CLUSTERMSG_OFF_MFLAGS];
    // UNKNOWN_TYPE still comes with h filled in, so the caller can report the sender.
    return expected < 0 ? CLUSTERMSG_UNKNOWN_TYPE : CLUSTERMSG_OK;
}

bool clusterMsgGossipAt(const uint8_t *buf, int i, clusterMsgGossip *g) {
    // The size_t cast widens the multiplication. i < count together with the checked total length
    // keeps the 104-byte entry inside the message.
    const uint8_t *p = buf + CLUSTERMSG_HDRLEN + (size_t)i * CLUSTERMSG_GOSSIPLEN;
    memcpy(g->nodename, p, CLUSTER_NAMELEN);
    if (!clusterNameIsValid(g->nodename)) return false;
    // Entry layout: name 0..39, ping_sent 40, pong_received 44, address 48..93, then port, cport,
    // flags and pport as 16-bit values at 94, 96, 98 and 100.
    g->ping_sent = clusterGet32(p + 40);
    g->pong_received = clusterGet32(p + 44);
    // Unlike the header's address, a bad gossip address rejects the whole entry.
    if (!clusterDecodeIp(p + 48, g->ip)) return false;
    g->port = clusterGet16(p + 94);
    g->cport = clusterGet16(p + 96);
    g->flags = clusterGet16(p + 98);
    g->pport = clusterGet16(p + 100);
    return true;
}

bool clusterMsgFailNode(const uint8_t *buf, char name[CLUSTER_NAMELEN]) {
    // A FAIL message is exactly header plus 40 bytes, so this copy stays in bounds.
    memcpy(name, buf + CLUSTERMSG_HDRLEN, CLUSTER_NAMELEN);
    return clusterNameIsValid(name);
}

// Two 32-bit lengths follow the header, then the channel and message bytes back to back. The
// returned pointers are not terminated; clusterMsgCheck already matched the lengths against
// totlen.
void clusterMsgPublishBody(const uint8_t *buf, const uint8_t **channel, uint32_t *channel_len,
                           const uint8_t **message, uint32_t *message_len) {
    *channel_len = clusterGet32(buf + CLUSTERMSG_HDRLEN);
    *message_len = clusterGet32(buf + CLUSTERMSG_HDRLEN + 4);
    *channel = buf + CLUSTERMSG_PUBLISH_MIN;
    *message = *channel + *channel_len;
}

bool clusterMsgUpdateBody(const uint8_t *buf, uint64_t *configEpoch, char name[CLUSTER_NAMELEN],
                          const uint8_t **slots) {
    *configEpoch = clusterGet64(buf + CLUSTERMSG_HDRLEN);
    // Body layout: 8-byte epoch, 40-byte name, then the 2048-byte slot bitmap, which ends exactly
    // at CLUSTERMSG_UPDATE_LEN. slots is set even when the name is refused.
    memcpy(name, buf + CLUSTERMSG_HDRLEN + 8, CLUSTER_NAMELEN);
    *slots = buf + CLUSTERMSG_HDRLEN + 8 + CLUSTER_NAMELEN;
    return clusterNameIsValid(name);
}

// Body layout: 8-byte id copied as is, 32-bit payload length at +8, one type byte at +12, payload
// from +13.
void clusterMsgModuleBody(const uint8_t *buf, uint64_t *module_id, uint8_t *type, const uint8_t **payload,
                          uint32_t *len) {
    /* The id travels in the order the module interface gives it. */
    memcpy(module_id, buf + CLUSTERMSG_HDRLEN, 8);
    *len = clusterGet32(buf + CLUSTERMSG_HDRLEN + 8);
    *type = buf[CLUSTERMSG_HDRLEN + 12];
    *payload = buf + CLUSTERMSG_MODULE_MIN;
}

/* --- Nodes file ------------------------------------------------------------ */

namespace {

struct flagName {
    int flag;
    const char *name;
};

/* Printing order. */
constexpr flagName flagNames[] = {
    {CLUSTER_NODE_MYSELF, "myself"},     {CLUSTER_NODE_MASTER, "master"},
    {CLUSTER_NODE_SLAVE, "slave"},       {CLUSTER_NODE_PFAIL, "fail?"},
    {CLUSTER_NODE_FAIL, "fail"},         {CLUSTER_NODE_HANDSHAKE, "handshake"},
    {CLUSTER_NODE_NOADDR, "noaddr"},     {CLUSTER_NODE_NOFAILOVER, "nofailover"},
};

// out is left untouched when the text is not an integer or falls outside [min, max].
bool parseInt(const char *s, size_t len, long long min, long long max, long long *out) {
    long long v;
    if (!string2ll(s, len, &v) || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseSlot(const char *s, size_t len, int *slot) {
    long long v;
    if (!parseInt(s, len, 0, CLUSTER_SLOTS - 1, &v)) return false;
    *slot = (int)v;
    return true;
}

/* "[slot->-name]" or "[slot-<-name]". */
bool parseMovingSlot(const char *s, size_t len, clusterConfSlotState *st) {
    // The caller has checked s[0] == '['; the last byte must be ']'.
    if (len < 2 || s[len - 1] != ']') return false;
    // The first '-' inside the brackets is taken as the arrow, so a '-' in the slot text would be
    // read as the arrow.
    const char *dash = (const char *)memchr(s + 1, '-', len - 2);
    if (!dash) return false;
    // For "[93->-" + 40 hex + "]": len is 47 and dash is at index 3, so rest = 47 - 1 - 3 = 43 = 3
    // + 40, and the slot text is "93".
    size_t rest = (size_t)(s + len - 1 - dash);
    if (rest != 3 + CLUSTER_NAMELEN || (memcmp(dash, "->-", 3) != 0 && memcmp(dash, "-<-", 3) != 0)) return false;
    if (!parseSlot(s + 1, (size_t)(dash - s - 1), &st->slot)) return false;
    // '<' in the middle means importing from the node; '>' means migrating to it.
    st->importing = dash[1] == '<';
    memcpy(st->node, dash + 3, CLUSTER_NAMELEN);
    return clusterNameIsValid(st->node);
}

}  // namespace

// buf needs len of at least 1. Flags 16|1 print as "myself,master", in table order rather than bit
// order; MEET and MIGRATE_TO have no name here.
char *clusterFlagsToString(int flags, char *buf, size_t len) {
    size_t used = 0;
    buf[0] = '\0';
    for (const auto &f : flagNames) {
        if (!(flags & f.flag)) continue;
        int n = snprintf(buf + used, len - used, "%s%s", used ? "," : "", f.name);
        // A name that does not fit whole ends the loop without being counted, and later flags are
        // not tried.
        if (n < 0 || (size_t)n >= len - used) break;
        used += (size_t)n;
    }
    if (used == 0) snprintf(buf, len, "noflags");
    return buf;
}

// Fields in order: name, ip:port[@cport], flags, master or "-", ping_sent, pong_received,
// configEpoch, link state, then any slot arguments.
clusterConfVerdict clusterConfParseNode(int argc, char **argv, clusterConfNode *n) {
    if (argc < 8) return CLUSTERCONF_CORRUPT;
    // Reset first, so slots and moving entries from an earlier use of n do not carry over.
    memset(n->slots, 0, sizeof(n->slots));
    n->moving.clear();

    if (strlen(argv[0]) != CLUSTER_NAMELEN || !clusterNameIsValid(argv[0])) return CLUSTERCONF_CORRUPT;
    memcpy(n->name, argv[0], CLUSTER_NAMELEN);

    /* ip:port[@cport]; the address itself may hold ':' (IPv6). */
    const char *addr = argv[1];
    // The first '@' splits off the bus port, and the last ':' before it ends the address:
    // "::1:7000@17000" gives ip "::1", port 7000, cport 17000.
    const char *at = strchr(addr, '@');
    size_t hostport_len = at ? (size_t)(at - addr) : strlen(addr);
    const char *colon = nullptr;
    for (size_t i = hostport_len; i > 0; i--)
        if (addr[i - 1] == ':') {
            colon = addr + i - 1;
            break;
        }
    if (!colon) return CLUSTERCONF_CORRUPT;
    size_t iplen = (size_t)(colon - addr);
    // 46 or more characters leave no room for a terminator. ipfield is zeroed, so the copy is
    // terminated, and an empty address before the colon decodes as "".
    if (iplen >= CLUSTER_IPLEN) return CLUSTERCONF_CORRUPT;
    uint8_t ipfield[CLUSTER_IPLEN] = {0};
    memcpy(ipfield, addr, iplen);
    if (!clusterDecodeIp(ipfield, n->ip)) return CLUSTERCONF_CORRUPT;
    long long v;
    if (!parseInt(colon + 1, hostport_len - iplen - 1, 0, 65535, &v)) return CLUSTERCONF_CORRUPT;
    n->port = (int)v;
    if (at) {
        if (!parseInt(at + 1, strlen(at + 1), 0, 65535, &v)) return CLUSTERCONF_CORRUPT;
        n->cport = (int)v;
    } else {
        // Without @cport the bus port is port + 10000: 7000 gives 17000, while 60000 would give
        // 70000 and is refused.
        n->cport = n->port + CLUSTER_PORT_INCR;
        if (n->cport > 65535) return CLUSTERCONF_CORRUPT;
    }

    n->flags = 0;
    {
        /* Comma list of flag names. */
        const char *p = argv[2];
        // An empty piece, as in "master,,slave", matches no name and yields UNKNOWN_FLAG, a
        // separate verdict from CORRUPT. "noflags" may appear anywhere and sets nothing; a
        // repeated name sets the same bit again.
        while (true) {
            const char *end = strchr(p, ',');
            size_t l = end ? (size_t)(end - p) : strlen(p);
            bool known = false;
            if (l == 7 && !memcmp(p, "noflags", 7)) {
                known = true;
            } else {
                for (const auto &f : flagNames)
                    if (strlen(f.name) == l && !memcmp(p, f.name, l)) {
                        n->flags |= f.flag;
                        known = true;
                    }
            }
            if (!known) return CLUSTERCONF_UNKNOWN_FLAG;
            if (!end) break;
            p = end + 1;
        }
    }

    if (!strcmp(argv[3], "-")) {
        n->has_master = false;
    } else {
        if (strlen(argv[3]) != CLUSTER_NAMELEN || !clusterNameIsValid(argv[3])) return CLUSTERCONF_CORRUPT;
        n->has_master = true;
        memcpy(n->master, argv[3], CLUSTER_NAMELEN);
    }

    // Both times must be nonnegative.
    if (!parseInt(argv[4], strlen(argv[4]), 0, LLONG_MAX, &n->ping_sent)) return CLUSTERCONF_CORRUPT;
    if (!parseInt(argv[5], strlen(argv[5]), 0, LLONG_MAX, &n->pong_received)) return CLUSTERCONF_CORRUPT;
    char *end = nullptr;
    const char *ep = argv[6];
    // The first character must be a digit because strtoull would otherwise accept leading spaces
    // or a sign. errno catches values beyond 64 bits, and *end catches trailing text.
    if (!*ep || *ep < '0' || *ep > '9') return CLUSTERCONF_CORRUPT;
    errno = 0;
    n->configEpoch = strtoull(ep, &end, 10);
    if (errno || *end) return CLUSTERCONF_CORRUPT;
    if (!strcmp(argv[7], "connected"))
        n->connected = true;
    else if (!strcmp(argv[7], "disconnected"))
        n->connected = false;
    else
        return CLUSTERCONF_CORRUPT;

    for (int j = 8; j < argc; j++) {
        const char *s = argv[j];
        size_t l = strlen(s);
        // An argument starting with '[' is an importing or migrating slot, added to moving only
        // after it parses.
        if (s[0] == '[') {
            clusterConfSlotState st;
            if (!parseMovingSlot(s, l, &st)) return CLUSTERCONF_CORRUPT;
            n->moving.push_back(st);
            continue;
        }
        const char *dash = strchr(s, '-');
        int start, stop;
        if (dash) {
            // A range "a-b" needs both ends in 0..16383 and a <= b; a lone number is a range of
            // one.
            if (!parseSlot(s, (size_t)(dash - s), &start) || !parseSlot(dash + 1, strlen(dash + 1), &stop) ||
                start > stop)
                return CLUSTERCONF_CORRUPT;
        } else {
            if (!parseSlot(s, l, &start)) return CLUSTERCONF_CORRUPT;
            stop = start;
        }
        // Slot s sets bit s & 7 of byte s >> 3, the layout clusterBitmapTest reads: slot 10 sets
        // bit 2 of byte 1. Overlapping ranges set the same bits again without error.
        for (int slot = start; slot <= stop; slot++) n->slots[slot >> 3] |= (uint8_t)(1 << (slot & 7));
    }
    return CLUSTERCONF_OK;
}
