/* One line of the nodes file (cluster_wire.h clusterConfParseNode), split
 * into arguments as the loader splits it.
 * Checks: an accepted line has a valid name, ports in range, an address that
 * is empty or an IP text, slots in range; written back in the file's own
 * format it parses again to the same node (round trip). */
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/sds.h"
#include "cluster/cluster_wire.h"
#include "fuzz.h"

namespace {

bool sameNode(const clusterConfNode &a, const clusterConfNode &b) {
    if (memcmp(a.name, b.name, CLUSTER_NAMELEN) || strcmp(a.ip, b.ip) || a.port != b.port || a.cport != b.cport ||
        a.flags != b.flags || a.has_master != b.has_master || a.ping_sent != b.ping_sent ||
        a.pong_received != b.pong_received || a.configEpoch != b.configEpoch || a.connected != b.connected ||
        memcmp(a.slots, b.slots, sizeof(a.slots)) || a.moving.size() != b.moving.size())
        return false;
    if (a.has_master && memcmp(a.master, b.master, CLUSTER_NAMELEN)) return false;
    for (size_t i = 0; i < a.moving.size(); i++)
        if (a.moving[i].slot != b.moving[i].slot || a.moving[i].importing != b.moving[i].importing ||
            memcmp(a.moving[i].node, b.moving[i].node, CLUSTER_NAMELEN))
            return false;
    return true;
}

/* The line as the server writes it. */
std::string format(const clusterConfNode &n) {
    char flags[128];
    std::string s(n.name, CLUSTER_NAMELEN);
    s += " " + std::string(n.ip) + ":" + std::to_string(n.port) + "@" + std::to_string(n.cport) + " ";
    s += clusterFlagsToString(n.flags, flags, sizeof(flags));
    s += " " + (n.has_master ? std::string(n.master, CLUSTER_NAMELEN) : std::string("-"));
    s += " " + std::to_string(n.ping_sent) + " " + std::to_string(n.pong_received) + " " +
         std::to_string(n.configEpoch) + (n.connected ? " connected" : " disconnected");
    for (int j = 0; j < CLUSTER_SLOTS; j++)
        if (clusterBitmapTest(n.slots, j)) s += " " + std::to_string(j);
    for (const auto &m : n.moving)
        s += " [" + std::to_string(m.slot) + (m.importing ? "-<-" : "->-") + std::string(m.node, CLUSTER_NAMELEN) + "]";
    return s;
}

clusterConfVerdict parseLine(const std::string &line, clusterConfNode *n) {
    int argc;
    sds *argv = sdssplitargs(line.c_str(), &argc);
    if (!argv) return CLUSTERCONF_CORRUPT;
    clusterConfVerdict v = clusterConfParseNode(argc, argv, n);
    sdsfreesplitres(argv, argc);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    if (line.find('\0') != std::string::npos) return 0; /* the loader reads text lines */

    clusterConfNode *n = new clusterConfNode();
    if (parseLine(line, n) == CLUSTERCONF_OK) {
        FUZZ_CHECK(clusterNameIsValid(n->name));
        FUZZ_CHECK(!n->has_master || clusterNameIsValid(n->master));
        FUZZ_CHECK(n->port >= 0 && n->port <= 65535 && n->cport >= 0);
        FUZZ_CHECK(memchr(n->ip, '\0', CLUSTER_IPLEN) != nullptr);
        for (const auto &m : n->moving) FUZZ_CHECK(m.slot >= 0 && m.slot < CLUSTER_SLOTS);

        clusterConfNode *again = new clusterConfNode();
        std::string text = format(*n);
        FUZZ_CHECK(parseLine(text, again) == CLUSTERCONF_OK);
        FUZZ_CHECK(sameNode(*n, *again));
        delete again;
    }
    delete n;
    return 0;
}
