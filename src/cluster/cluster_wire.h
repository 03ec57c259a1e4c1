/* cluster_wire: the byte formats of the cluster, read and written without
 * touching any server state: the key-to-slot function, the bus message
 * (header, gossip entries, bodies) and the lines of the nodes file.
 *
 * Everything that arrives on the bus port or is read back from the nodes
 * file goes through the decoders here first, so that the rest of the
 * cluster code only ever sees checked values.
 *
 * Guarantees:
 * - No decoder reads a byte at or beyond the length it is given.
 * - clusterMsgCheck accepts a message only when its declared length equals
 *   the length its type and counts imply, so every body field lies inside
 *   the buffer.
 * - Decoded node names are 40 lower-case hexadecimal characters and decoded
 *   addresses are terminated and parse as IPv4 or IPv6 (or are empty); a
 *   message or line that lies about them is refused, so nothing a peer says
 *   can break the nodes file or a CLUSTER NODES line. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define CLUSTER_SLOTS 16384
#define CLUSTER_NAMELEN 40
#define CLUSTER_IPLEN 46 /* an IPv6 text and its terminator */
#define CLUSTER_PORT_INCR 10000

/* Node flags: the values travel in messages and are fixed. */
#define CLUSTER_NODE_MASTER 1
#define CLUSTER_NODE_SLAVE 2
#define CLUSTER_NODE_PFAIL 4
#define CLUSTER_NODE_FAIL 8
#define CLUSTER_NODE_MYSELF 16
#define CLUSTER_NODE_HANDSHAKE 32
#define CLUSTER_NODE_NOADDR 64
#define CLUSTER_NODE_MEET 128
#define CLUSTER_NODE_MIGRATE_TO 256
#define CLUSTER_NODE_NOFAILOVER 512

/* Message types. */
#define CLUSTERMSG_TYPE_PING 0
#define CLUSTERMSG_TYPE_PONG 1
#define CLUSTERMSG_TYPE_MEET 2
#define CLUSTERMSG_TYPE_FAIL 3
#define CLUSTERMSG_TYPE_PUBLISH 4
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST 5
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK 6
#define CLUSTERMSG_TYPE_UPDATE 7
#define CLUSTERMSG_TYPE_MFSTART 8
#define CLUSTERMSG_TYPE_MODULE 9
#define CLUSTERMSG_TYPE_COUNT 10

/* mflags[0] */
#define CLUSTERMSG_FLAG0_PAUSED (1 << 0)
#define CLUSTERMSG_FLAG0_FORCEACK (1 << 1)

#define CLUSTER_BUS_VERSION 1
#define CLUSTERMSG_HDRLEN 2256
#define CLUSTERMSG_GOSSIPLEN 104
#define CLUSTERMSG_SLOTBYTES (CLUSTER_SLOTS / 8)
#define CLUSTERMSG_MIN_LEN 8 /* what the reader needs to know the length */
#define CLUSTERMSG_FAIL_LEN (CLUSTERMSG_HDRLEN + CLUSTER_NAMELEN)
#define CLUSTERMSG_UPDATE_LEN (CLUSTERMSG_HDRLEN + 8 + CLUSTER_NAMELEN + CLUSTERMSG_SLOTBYTES)
#define CLUSTERMSG_PUBLISH_MIN (CLUSTERMSG_HDRLEN + 8)
#define CLUSTERMSG_MODULE_MIN (CLUSTERMSG_HDRLEN + 13)
/* Larger than any message this node accepts: a PUBLISH may carry up to
 * what a client may send in one argument, twice. */
#define CLUSTERMSG_MAX_LEN (1024LL * 1024 * 1024)

/* Field offsets of the header. */
#define CLUSTERMSG_OFF_TOTLEN 4
#define CLUSTERMSG_OFF_VER 8
#define CLUSTERMSG_OFF_PORT 10
#define CLUSTERMSG_OFF_TYPE 12
#define CLUSTERMSG_OFF_COUNT 14
#define CLUSTERMSG_OFF_CURRENTEPOCH 16
#define CLUSTERMSG_OFF_CONFIGEPOCH 24
#define CLUSTERMSG_OFF_OFFSET 32
#define CLUSTERMSG_OFF_SENDER 40
#define CLUSTERMSG_OFF_MYSLOTS 80
#define CLUSTERMSG_OFF_SLAVEOF 2128
#define CLUSTERMSG_OFF_MYIP 2168
#define CLUSTERMSG_OFF_PPORT 2246
#define CLUSTERMSG_OFF_CPORT 2248
#define CLUSTERMSG_OFF_FLAGS 2250
#define CLUSTERMSG_OFF_STATE 2252
#define CLUSTERMSG_OFF_MFLAGS 2253

/* --- Key to slot --------------------------------------------------------- */

/* CRC-16/XMODEM. */
uint16_t crc16(const char *buf, int len);
/* The slot of a key: the bytes between the first "{" and the next "}" if
 * there is at least one, else the whole key. */
unsigned int keyHashSlot(const char *key, int keylen);

/* --- Names and addresses ------------------------------------------------- */

/* Whether the 40 bytes are a node name as this system makes them. */
bool clusterNameIsValid(const char *name);
/* Whether the 40 bytes are all zero (no master). */
bool clusterNameIsNull(const char *name);
/* Copies an address field of up to CLUSTER_IPLEN bytes into out (terminated);
 * false when it is neither empty nor an IPv4/IPv6 address text. */
bool clusterDecodeIp(const uint8_t *field, char out[CLUSTER_IPLEN]);

/* --- Bus messages -------------------------------------------------------- */

/* The first 8 bytes of a message: signature and length. The reader closes
 * the link unless this holds. */
bool clusterMsgPrefixIsValid(const uint8_t *buf, uint32_t *totlen);

enum clusterMsgVerdict {
    CLUSTERMSG_OK,           /* process it */
    CLUSTERMSG_DROP,         /* ignore it silently */
    CLUSTERMSG_UNKNOWN_TYPE, /* a type above the known ones: log and ignore */
};

/* Decoded header; the slot bitmap stays in the message buffer. */
struct clusterMsgHeader {
    uint32_t totlen;
    uint16_t ver, port, type, count;
    uint64_t currentEpoch, configEpoch, offset;
    char sender[CLUSTER_NAMELEN];
    const uint8_t *myslots; /* CLUSTERMSG_SLOTBYTES bytes */
    char slaveof[CLUSTER_NAMELEN];
    bool has_master;
    char myip[CLUSTER_IPLEN]; /* "" when not announced */
    uint16_t pport, cport, flags;
    uint8_t state;
    uint8_t mflags0;
};

struct clusterMsgGossip {
    char nodename[CLUSTER_NAMELEN];
    uint32_t ping_sent, pong_received; /* seconds */
    char ip[CLUSTER_IPLEN];
    uint16_t port, cport, flags, pport;
};

/* Checks a complete message of len bytes (what was received) and decodes
 * its header into h when the verdict is not DROP. */
clusterMsgVerdict clusterMsgCheck(const uint8_t *buf, size_t len, clusterMsgHeader *h);
/* Gossip entry i of a checked PING/PONG/MEET (i < h.count); false when the
 * entry lies about its name or address and must be skipped. */
bool clusterMsgGossipAt(const uint8_t *buf, int i, clusterMsgGossip *g);

/* Bodies of checked messages. */
bool clusterMsgFailNode(const uint8_t *buf, char name[CLUSTER_NAMELEN]);
void clusterMsgPublishBody(const uint8_t *buf, const uint8_t **channel, uint32_t *channel_len,
                           const uint8_t **message, uint32_t *message_len);
bool clusterMsgUpdateBody(const uint8_t *buf, uint64_t *configEpoch, char name[CLUSTER_NAMELEN],
                          const uint8_t **slots);
void clusterMsgModuleBody(const uint8_t *buf, uint64_t *module_id, uint8_t *type, const uint8_t **payload,
                          uint32_t *len);

/* Big-endian helpers shared with the writer. */
void clusterPut16(uint8_t *p, uint16_t v);
void clusterPut32(uint8_t *p, uint32_t v);
void clusterPut64(uint8_t *p, uint64_t v);
uint16_t clusterGet16(const uint8_t *p);
uint32_t clusterGet32(const uint8_t *p);
uint64_t clusterGet64(const uint8_t *p);

inline bool clusterBitmapTest(const uint8_t *bitmap, int slot) { return (bitmap[slot >> 3] >> (slot & 7)) & 1; }

/* --- Nodes file ---------------------------------------------------------- */

struct clusterConfSlotState {
    int slot;
    bool importing; /* else migrating */
    char node[CLUSTER_NAMELEN];
};

struct clusterConfNode {
    char name[CLUSTER_NAMELEN];
    char ip[CLUSTER_IPLEN];
    int port, cport;
    int flags;
    bool has_master;
    char master[CLUSTER_NAMELEN];
    long long ping_sent, pong_received;
    uint64_t configEpoch;
    bool connected;
    uint8_t slots[CLUSTERMSG_SLOTBYTES];
    std::vector<clusterConfSlotState> moving; /* importing/migrating, myself only */
};

enum clusterConfVerdict {
    CLUSTERCONF_OK,
    CLUSTERCONF_CORRUPT,      /* "Unrecoverable error: corrupted cluster config file." */
    CLUSTERCONF_UNKNOWN_FLAG, /* "Unknown flag in zolva cluster config file" */
};

/* Parses the arguments of one node line (at least 8). */
clusterConfVerdict clusterConfParseNode(int argc, char **argv, clusterConfNode *n);
/* Flag names as printed ("myself,master", "noflags") into buf; returns buf. */
char *clusterFlagsToString(int flags, char *buf, size_t len);
