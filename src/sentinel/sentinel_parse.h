/* sentinel_parse: the texts a Sentinel reads from the network, parsed
 * without touching any state.
 *
 * Two inputs come from peers we do not control: the hello messages other
 * Sentinels publish ("ip,port,runid,epoch,name,master-ip,master-port,
 * master-epoch") and the INFO text of monitored servers. Both parsers are
 * pure: they fill a plain record and never fail on any byte string.
 *
 * Guarantees:
 *   - A hello is accepted only as a whole: exactly eight fields, ports in
 *     1..65535, epochs in canonical decimal up to INT64_MAX, a run id of 40 hex
 *     digits, addresses and a name of printable bytes without spaces and of
 *     bounded length. Anything else is refused and nothing is reported.
 *   - INFO fields are taken one by one; a malformed field is left unset (its
 *     has_ flag stays false), the others still count. A replica line is kept
 *     only with a valid address and port; at most SENTINEL_INFO_MAX_REPLICAS
 *     are kept. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define SENTINEL_RUNID_LEN 40
#define SENTINEL_MAX_HOST_LEN 255       // host names and addresses
#define SENTINEL_MAX_NAME_LEN 255       // master names in hellos
#define SENTINEL_INFO_MAX_REPLICAS 4096

struct sentinelHelloMsg {
    std::string ip;
    int port = 0;
    std::string runid;
    uint64_t current_epoch = 0;
    std::string master_name;
    std::string master_ip;
    int master_port = 0;
    uint64_t master_config_epoch = 0;
};

/* true and *out filled when msg[0..len) is a well-formed hello. */
bool sentinelParseHello(const char *msg, size_t len, sentinelHelloMsg *out);

/* The role INFO reports. */
enum sentinelInfoRole { SENTINEL_INFO_ROLE_UNKNOWN = 0, SENTINEL_INFO_ROLE_MASTER, SENTINEL_INFO_ROLE_SLAVE };

struct sentinelInfoReplica {
    std::string ip;
    int port = 0;
};

struct sentinelInfoReply {
    bool has_run_id = false;
    std::string run_id;  // 40 hex digits when has_run_id
    sentinelInfoRole role = SENTINEL_INFO_ROLE_UNKNOWN;
    std::vector<sentinelInfoReplica> replicas;  // "slave<N>:" lines of a master
    bool has_link_down_since = false;
    long long link_down_since_seconds = 0;      // may be -1: never connected
    bool has_master_host = false;
    std::string master_host;
    bool has_master_port = false;
    int master_port = 0;
    bool has_link_status = false;
    bool master_link_up = false;
    bool has_priority = false;
    int slave_priority = 0;
    bool has_repl_offset = false;
    long long slave_repl_offset = 0;
    bool has_replica_announced = false;
    int replica_announced = 1;
};

/* Parses an INFO text; never fails (what is not understood is skipped). */
void sentinelParseInfo(const char *info, size_t len, sentinelInfoReply *out);

/* Helpers shared with the configuration and command parsers. */
bool sentinelValidRunId(const char *s, size_t len);
bool sentinelValidHost(const char *s, size_t len);
/* A port in 1..65535 written in canonical decimal. */
bool sentinelParsePort(const char *s, size_t len, int *port);
/* Canonical unsigned decimal up to INT64_MAX. */
bool sentinelParseEpoch(const char *s, size_t len, uint64_t *epoch);
