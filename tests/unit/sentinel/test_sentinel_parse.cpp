/*
 * Checks two sentinel parsers against hand-built input. sentinelParseHello takes a pointer and a
 * length for a comma-separated hello payload, returns whether it accepts it, and fills a
 * sentinelHelloMsg. sentinelParseInfo reads INFO text into a sentinelInfoReply, marking each field
 * it accepts with a has_ flag or adding a replica list entry. The case tables pin down which
 * numbers, ranges and text forms each parser takes.
 */
#include <gtest/gtest.h>

#include <string>

#include "sentinel/sentinel_parse.h"

namespace {

// Forty hex digits in mixed case. The hello cases accept the full string but refuse it when cut to
// 39 characters or padded back to 40 with a non-hex 'g'.
const std::string ID = "0123456789abcdef0123456789ABCDEF01234567";

// Joins the eight fields in this order, separated by commas, with no trailing comma. An empty
// field still keeps its comma, so appending ",extra" gives nine fields.
std::string hello(const std::string &ip, const std::string &port, const std::string &id, const std::string &epoch,
                  const std::string &name, const std::string &mip, const std::string &mport,
                  const std::string &mepoch) {
    return ip + "," + port + "," + id + "," + epoch + "," + name + "," + mip + "," + mport + "," + mepoch;
}

// The table fixes the rules: a port must be 1 to 65535, and an epoch may go up to
// 9223372036854775807 (2^63 - 1), with 2^63 refused. No sign, leading zero, empty field or
// embedded space is taken, and there must be exactly eight fields.
TEST(SentinelParse, HelloAcceptsOnlyWellFormedMessages) {
    struct Case {
        std::string msg;
        bool ok;
    } cases[] = {
        {hello("127.0.0.1", "26379", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), true},
        {hello("::1", "1", ID, "0", "m", "fe80::1", "65535", "9223372036854775807"), true},
        {hello("::1", "1", ID, "0", "m", "fe80::1", "65535", "9223372036854775808"), false},
        {hello("127.0.0.1", "0", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "65536", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "-1", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "-3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "18446744073709551616", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "03", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID.substr(1), "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID.substr(1) + "g", "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("", "26379", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("1.2.3.4 ", "26379", ID, "3", "mymaster", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "3", "", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "3", "my master", "127.0.0.1", "6379", "2"), false},
        {hello("127.0.0.1", "26379", ID, "3", "mymaster", "127.0.0.1", "6379x", "2"), false},
        {hello("127.0.0.1", "26379", ID, "3", "mymaster", "127.0.0.1", "6379", "") + ",extra", false},
        {"127.0.0.1,26379," + ID + ",3,mymaster,127.0.0.1,6379", false},
        {"", false},
    };
    // A fresh sentinelHelloMsg for each case, so no field left by an earlier parse can hide a
    // failure.
    for (const Case &c : cases) {
        sentinelHelloMsg h;
        EXPECT_EQ(sentinelParseHello(c.msg.data(), c.msg.size(), &h), c.ok) << c.msg;
    }

    sentinelHelloMsg h;
    std::string ok = hello("10.0.0.7", "26380", ID, "42", "cache-1", "10.0.0.8", "6390", "41");
    ASSERT_TRUE(sentinelParseHello(ok.data(), ok.size(), &h));
    EXPECT_EQ(h.ip, "10.0.0.7");
    EXPECT_EQ(h.port, 26380);
    EXPECT_EQ(h.runid, ID);
    EXPECT_EQ(h.current_epoch, 42u);
    EXPECT_EQ(h.master_name, "cache-1");
    EXPECT_EQ(h.master_ip, "10.0.0.8");
    EXPECT_EQ(h.master_port, 6390);
    EXPECT_EQ(h.master_config_epoch, 41u);
}

// connected_slaves says 5, yet three replicas are expected: entries come only from slaveN lines
// whose values pass. Both the key=value form, in any key order, and the ip,port,state form are
// taken. port=0 and a host with a space drop their lines, and the slaveX line is not taken.
TEST(SentinelParse, InfoOfAMasterListsItsValidReplicas) {
    std::string text =
        "# Server\r\nrun_id:" + ID +
        "\r\n\r\n# Replication\r\nrole:master\r\nconnected_slaves:5\r\n"
        "slave0:ip=127.0.0.1,port=6380,state=online,offset=10,lag=0\r\n"
        "slave1:10.1.1.1,6381,online\r\n"
        "slave2:ip=127.0.0.1,port=0,state=online\r\n"
        "slave3:ip=bad host,port=6382\r\n"
        "slave4:port=6383,ip=::1,state=online\r\n"
        "slaveX:ip=1.1.1.1,port=1\r\n";
    sentinelInfoReply r;
    sentinelParseInfo(text.data(), text.size(), &r);
    EXPECT_TRUE(r.has_run_id);
    EXPECT_EQ(r.run_id, ID);
    EXPECT_EQ(r.role, SENTINEL_INFO_ROLE_MASTER);
    ASSERT_EQ(r.replicas.size(), 3u);
    EXPECT_EQ(r.replicas[0].ip, "127.0.0.1");
    EXPECT_EQ(r.replicas[0].port, 6380);
    EXPECT_EQ(r.replicas[1].ip, "10.1.1.1");
    EXPECT_EQ(r.replicas[1].port, 6381);
    EXPECT_EQ(r.replicas[2].ip, "::1");
    EXPECT_EQ(r.replicas[2].port, 6383);
}

// Each has_ flag records whether that value was accepted. Priority 0 passes and -1 fails; a
// negative or empty replication offset fails. The link-down time takes -1 but not -2 or 1e3.
TEST(SentinelParse, InfoFieldsOfAReplicaAreTakenOnlyWhenValid) {
    struct Case {
        std::string text;
        bool port_ok, prio_ok, offset_ok, down_ok;
    } cases[] = {
        {"role:slave\nmaster_port:6379\nslave_priority:0\nslave_repl_offset:5\nmaster_link_down_since_seconds:-1\n",
         true, true, true, true},
        {"role:slave\nmaster_port:0\nslave_priority:-1\nslave_repl_offset:-5\nmaster_link_down_since_seconds:-2\n",
         false, false, false, false},
        {"role:slave\nmaster_port:65536\nslave_priority:x\nslave_repl_offset:\nmaster_link_down_since_seconds:1e3\n",
         false, false, false, false},
    };
    // The cases use bare \n line ends, while the other INFO texts use \r\n, so both endings are
    // covered.
    for (const Case &c : cases) {
        sentinelInfoReply r;
        sentinelParseInfo(c.text.data(), c.text.size(), &r);
        EXPECT_EQ(r.role, SENTINEL_INFO_ROLE_SLAVE);
        EXPECT_EQ(r.has_master_port, c.port_ok) << c.text;
        EXPECT_EQ(r.has_priority, c.prio_ok) << c.text;
        EXPECT_EQ(r.has_repl_offset, c.offset_ok) << c.text;
        EXPECT_EQ(r.has_link_down_since, c.down_ok) << c.text;
    }

    // A run_id as short as "short" is not taken. "up" sets both the presence flag and the link
    // state.
    std::string text =
        "role:slave\r\nmaster_host:10.0.0.1\r\nmaster_port:6379\r\nmaster_link_status:up\r\nrun_id:short\r\n";
    sentinelInfoReply r;
    sentinelParseInfo(text.data(), text.size(), &r);
    EXPECT_EQ(r.master_host, "10.0.0.1");
    EXPECT_TRUE(r.has_link_status);
    EXPECT_TRUE(r.master_link_up);
    EXPECT_FALSE(r.has_run_id);
}

}  // namespace
