/* The cluster's byte formats: key slots, bus message checks, node lines. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/sds.h"
#include "cluster/cluster_wire.h"

namespace {

unsigned slotOf(const std::string &k) { return keyHashSlot(k.data(), (int)k.size()); }

/* The bit-at-a-time definition, against which the table-driven one is checked. */
uint16_t crc16Reference(const std::string &s) {
    // A 16-bit CRC with polynomial 0x1021 and initial value 0, processing each byte's most
    // significant bit first.
    uint16_t crc = 0;
    for (unsigned char ch : s) {
        crc ^= (uint16_t)(ch << 8);
        for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

TEST(ClusterKeySlot, Crc16MatchesTheBitwiseDefinitionAtEveryLength) {
    std::string s;
    unsigned seed = 12345;
    // Lengths 0 to 69, adding one byte from a linear congruential generator each step, so the
    // table version is compared at every length, including empty input.
    for (int len = 0; len < 70; len++) {
        EXPECT_EQ(crc16(s.data(), (int)s.size()), crc16Reference(s)) << len;
        seed = seed * 1103515245 + 12345;
        s.push_back((char)(seed >> 16));
    }
}

TEST(ClusterKeySlot, HashTags) {
    EXPECT_EQ(crc16("123456789", 9), 0x31C3); /* the XMODEM check value */
    struct {
        const char *key, *same_as;
    } cases[] = {
        {"{foo}bar", "foo"}, {"a{foo}", "foo"},  {"{a}{b}", "a"},     {"x{a}}", "a"},
        {"{user1}:a", "user1"},
    };
    // Only the first brace pair with a non-empty body is hashed: "{a}{b}" and "x{a}}" both hash
    // "a".
    for (auto &c : cases) EXPECT_EQ(slotOf(c.key), slotOf(c.same_as)) << c.key;
    /* No usable tag: the whole key. */
    for (const char *k : {"{}foo", "foo{", "foo}", "}{"})
        EXPECT_EQ(slotOf(k), crc16(k, (int)strlen(k)) & (CLUSTER_SLOTS - 1)) << k;
    EXPECT_LT(slotOf(std::string(1000, 'x')), (unsigned)CLUSTER_SLOTS);
}

/* A well-formed message of the given type with room for a body. */
std::vector<uint8_t> message(uint16_t type, size_t bodylen, uint16_t count = 0) {
    // The buffer is zero-filled, then given its signature, total length, version, type and count;
    // the sender is filled with 'a', which passes the hex check.
    std::vector<uint8_t> m(CLUSTERMSG_HDRLEN + bodylen, 0);
    memcpy(m.data(), "ZCmb", 4);
    clusterPut32(&m[CLUSTERMSG_OFF_TOTLEN], (uint32_t)m.size());
    clusterPut16(&m[CLUSTERMSG_OFF_VER], CLUSTER_BUS_VERSION);
    clusterPut16(&m[CLUSTERMSG_OFF_TYPE], type);
    clusterPut16(&m[CLUSTERMSG_OFF_COUNT], count);
    memset(&m[CLUSTERMSG_OFF_SENDER], 'a', CLUSTER_NAMELEN);
    return m;
}

void setGossip(std::vector<uint8_t> &m, int i, const char *name, const char *ip) {
    // Gossip entries follow the header at a fixed stride; within an entry, offset 48 holds the IP
    // text and offset 94 the port.
    uint8_t *g = &m[CLUSTERMSG_HDRLEN + (size_t)i * CLUSTERMSG_GOSSIPLEN];
    memcpy(g, name, CLUSTER_NAMELEN);
    strncpy((char *)g + 48, ip, CLUSTER_IPLEN);
    clusterPut16(g + 94, 7000);
}

TEST(ClusterBus, MessageChecks) {
    const std::string name(40, 'b');
    auto ping = message(CLUSTERMSG_TYPE_PING, 2 * CLUSTERMSG_GOSSIPLEN, 2);
    setGossip(ping, 0, name.c_str(), "10.0.0.1");
    setGossip(ping, 1, name.c_str(), "10.0.0.1\n6379 x");
    clusterMsgHeader h;
    // The message check passes even though entry 1 holds a bad address; that entry is only
    // rejected when it is read by index.
    ASSERT_EQ(clusterMsgCheck(ping.data(), ping.size(), &h), CLUSTERMSG_OK);
    EXPECT_EQ(h.count, 2);
    EXPECT_FALSE(h.has_master);
    clusterMsgGossip g;
    ASSERT_TRUE(clusterMsgGossipAt(ping.data(), 0, &g));
    EXPECT_STREQ(g.ip, "10.0.0.1");
    EXPECT_EQ(g.port, 7000);
    EXPECT_FALSE(clusterMsgGossipAt(ping.data(), 1, &g)); /* an address that is not one */

    struct {
        const char *what;
        std::vector<uint8_t> msg;
        size_t len; /* 0: the whole message */
        clusterMsgVerdict want;
    } cases[] = {
        {"version 2", [] { auto m = message(CLUSTERMSG_TYPE_PING, 0); clusterPut16(&m[CLUSTERMSG_OFF_VER], 2); return m; }(), 0, CLUSTERMSG_DROP},
        {"count lies", [] { auto m = message(CLUSTERMSG_TYPE_PING, 0); clusterPut16(&m[CLUSTERMSG_OFF_COUNT], 3); return m; }(), 0, CLUSTERMSG_DROP},
        {"truncated", message(CLUSTERMSG_TYPE_FAIL, CLUSTER_NAMELEN), CLUSTERMSG_FAIL_LEN - 1, CLUSTERMSG_DROP},
        {"short header", message(CLUSTERMSG_TYPE_PING, 0), 100, CLUSTERMSG_DROP},
        {"signature", [] { auto m = message(CLUSTERMSG_TYPE_PING, 0); m[0] = 'X'; return m; }(), 0, CLUSTERMSG_DROP},
        {"sender not hex", [] { auto m = message(CLUSTERMSG_TYPE_PING, 0); m[CLUSTERMSG_OFF_SENDER] = ' '; return m; }(), 0, CLUSTERMSG_DROP},
        {"publish overflow", [] {
             auto m = message(CLUSTERMSG_TYPE_PUBLISH, 8);
             clusterPut32(&m[CLUSTERMSG_HDRLEN], 0xffffffffu);
             clusterPut32(&m[CLUSTERMSG_HDRLEN + 4], 9);
             return m; }(), 0, CLUSTERMSG_DROP},
        {"publish exact", [] {
             auto m = message(CLUSTERMSG_TYPE_PUBLISH, 8 + 5);
             clusterPut32(&m[CLUSTERMSG_HDRLEN], 2);
             clusterPut32(&m[CLUSTERMSG_HDRLEN + 4], 3);
             return m; }(), 0, CLUSTERMSG_OK},
        {"module too short", message(CLUSTERMSG_TYPE_MODULE, 4), 0, CLUSTERMSG_DROP},
        {"update", message(CLUSTERMSG_TYPE_UPDATE, 8 + CLUSTER_NAMELEN + CLUSTERMSG_SLOTBYTES), 0, CLUSTERMSG_OK},
        {"auth-req with a body", message(CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST, 1), 0, CLUSTERMSG_DROP},
        {"unknown type", message(42, 0), 0, CLUSTERMSG_UNKNOWN_TYPE},
    };
    // A len of 0 means the whole message. Each case breaks one rule; e.g. "publish exact" has 8
    // bytes of lengths plus 2 + 3 bytes of data, while a 0xffffffff length must not wrap around.
    for (auto &c : cases) {
        size_t len = c.len ? c.len : c.msg.size();
        EXPECT_EQ(clusterMsgCheck(c.msg.data(), len, &h), c.want) << c.what;
    }

    uint32_t totlen;
    auto big = message(CLUSTERMSG_TYPE_PING, 0);
    // The prefix check reads the total length; a value of 16, smaller than a header, fails.
    EXPECT_TRUE(clusterMsgPrefixIsValid(big.data(), &totlen));
    clusterPut32(&big[CLUSTERMSG_OFF_TOTLEN], 16);
    EXPECT_FALSE(clusterMsgPrefixIsValid(big.data(), &totlen));
}

clusterConfVerdict parse(const std::string &line, clusterConfNode *n) {
    int argc;
    // sdssplitargs returns null for unbalanced quotes, which is treated as a corrupt line.
    sds *argv = sdssplitargs(line.c_str(), &argc);
    if (!argv) return CLUSTERCONF_CORRUPT;
    clusterConfVerdict v = clusterConfParseNode(argc, argv, n);
    sdsfreesplitres(argv, argc);
    return v;
}

TEST(ClusterNodesFile, NodeLines) {
    const std::string a(40, 'a'), b(40, 'b');
    clusterConfNode n;
    // Slots 0-2 and 7 are owned; [8->-b] is a slot moving out (importing false) and [9-<-b] a slot
    // moving in.
    ASSERT_EQ(parse(a + " 127.0.0.1:7000@17000 myself,master - 0 1 5 connected 0-2 7 [8->-" + b + "] [9-<-" + b + "]", &n),
              CLUSTERCONF_OK);
    EXPECT_EQ(n.flags, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
    EXPECT_EQ(n.port, 7000);
    EXPECT_EQ(n.cport, 17000);
    EXPECT_EQ(n.configEpoch, 5u);
    for (int s : {0, 1, 2, 7}) EXPECT_TRUE(clusterBitmapTest(n.slots, s)) << s;
    EXPECT_FALSE(clusterBitmapTest(n.slots, 3));
    ASSERT_EQ(n.moving.size(), 2u);
    EXPECT_FALSE(n.moving[0].importing);
    EXPECT_TRUE(n.moving[1].importing);

    // A bracketed IPv6 address is rejected, while a bare one splits at its last colon; without "@"
    // the bus port is port + 10000, so 7001 gives 17001.
    ASSERT_EQ(parse(b + " [::1]:7001 slave,fail? " + a + " 0 0 0 disconnected", &n), CLUSTERCONF_CORRUPT);
    ASSERT_EQ(parse(b + " ::1:7001 slave,fail? " + a + " 0 0 0 disconnected", &n), CLUSTERCONF_OK);
    EXPECT_STREQ(n.ip, "::1");
    EXPECT_EQ(n.cport, 17001); /* no "@": port + 10000 */
    EXPECT_TRUE(n.has_master);

    const char *bad[] = {
        " 127.0.0.1:70000@17000 master - 0 0 0 connected",           /* port */
        " 127.0.0.1:60000 master - 0 0 0 connected",                  /* derived bus port */
        " evil\nhost:7000@17000 master - 0 0 0 connected",            /* not an address */
        " 127.0.0.1:7000@17000 master - 0 0 0 connected 16384",      /* slot */
        " 127.0.0.1:7000@17000 master - 0 0 0 connected 5-2",        /* range */
        " 127.0.0.1:7000@17000 master - 0 0 0 connected [1->-xyz]",  /* moving */
        " 127.0.0.1:7000@17000 master - 0 0 -1 connected",           /* epoch */
        " 127.0.0.1:7000@17000 master - 0 0 0 maybe",                /* link */
        " 127.0.0.1:7000@17000 master - 0 0",                         /* too few */
    };
    // Each line has one defect, noted beside it; e.g. port 60000 would derive bus port 70000.
    for (const char *rest : bad) EXPECT_EQ(parse(a + rest, &n), CLUSTERCONF_CORRUPT) << rest;
    // Node names must be 40 lowercase hex characters; a short name or uppercase hex is corrupt.
    EXPECT_EQ(parse("abc 127.0.0.1:7000@17000 master - 0 0 0 connected", &n), CLUSTERCONF_CORRUPT);
    EXPECT_EQ(parse(std::string(40, 'A') + " 127.0.0.1:7000@17000 master - 0 0 0 connected", &n), CLUSTERCONF_CORRUPT);
    // An unknown flag has its own verdict, separate from a corrupt line.
    EXPECT_EQ(parse(a + " 127.0.0.1:7000@17000 master,leader - 0 0 0 connected", &n), CLUSTERCONF_UNKNOWN_FLAG);

    char flags[128];
    // Zero flags print as "noflags"; PFAIL prints as "fail?", and MEET does not appear in the
    // output.
    EXPECT_STREQ(clusterFlagsToString(0, flags, sizeof(flags)), "noflags");
    EXPECT_STREQ(clusterFlagsToString(CLUSTER_NODE_SLAVE | CLUSTER_NODE_PFAIL | CLUSTER_NODE_MEET, flags, sizeof(flags)),
                 "slave,fail?");
}

}  // namespace
