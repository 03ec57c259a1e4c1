/* What a Sentinel reads from peers it does not control: hello messages of
 * other Sentinels and the INFO text of monitored servers (sentinel_parse.h).
 * The first byte picks the parser, the rest is the peer's bytes.
 * Checks: an accepted hello prints back, field by field, as the message it
 * came from and every field is within its bounds; INFO fields that were
 * taken are within their bounds, and each "slave<N>:" line that was kept
 * holds the address and port it names. */
#include <string>

#include "fuzz.h"
#include "sentinel/sentinel_parse.h"

namespace {

bool printableNoSpace(const std::string &s) {
    for (unsigned char c : s)
        if (c <= ' ' || c >= 127) return false;
    return true;
}

bool isHexId(const std::string &s) {
    if (s.size() != SENTINEL_RUNID_LEN) return false;
    for (char c : s)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

void checkHello(const std::string &msg) {
    sentinelHelloMsg h;
    if (!sentinelParseHello(msg.data(), msg.size(), &h)) return;
    std::string back = h.ip + "," + std::to_string(h.port) + "," + h.runid + "," + std::to_string(h.current_epoch) +
                       "," + h.master_name + "," + h.master_ip + "," + std::to_string(h.master_port) + "," +
                       std::to_string(h.master_config_epoch);
    FUZZ_CHECK(back == msg);
    FUZZ_CHECK(h.port >= 1 && h.port <= 65535 && h.master_port >= 1 && h.master_port <= 65535);
    FUZZ_CHECK(isHexId(h.runid));
    FUZZ_CHECK(h.current_epoch <= (uint64_t)INT64_MAX && h.master_config_epoch <= (uint64_t)INT64_MAX);
    FUZZ_CHECK(!h.ip.empty() && h.ip.size() <= SENTINEL_MAX_HOST_LEN && printableNoSpace(h.ip));
    FUZZ_CHECK(!h.master_ip.empty() && h.master_ip.size() <= SENTINEL_MAX_HOST_LEN && printableNoSpace(h.master_ip));
    FUZZ_CHECK(!h.master_name.empty() && printableNoSpace(h.master_name));
    FUZZ_CHECK(h.ip.find(',') == std::string::npos && h.master_ip.find(',') == std::string::npos);
}

void checkInfo(const std::string &text) {
    sentinelInfoReply r;
    sentinelParseInfo(text.data(), text.size(), &r);
    if (r.has_run_id) {
        FUZZ_CHECK(isHexId(r.run_id));
        FUZZ_CHECK(text.find("run_id:" + r.run_id) != std::string::npos);
    }
    FUZZ_CHECK(r.replicas.size() <= SENTINEL_INFO_MAX_REPLICAS);
    for (const sentinelInfoReplica &rep : r.replicas) {
        FUZZ_CHECK(rep.port >= 1 && rep.port <= 65535);
        FUZZ_CHECK(!rep.ip.empty() && printableNoSpace(rep.ip));
        FUZZ_CHECK(text.find(rep.ip) != std::string::npos && text.find(std::to_string(rep.port)) != std::string::npos);
    }
    if (r.has_master_port) FUZZ_CHECK(r.master_port >= 1 && r.master_port <= 65535);
    if (r.has_master_host) FUZZ_CHECK(!r.master_host.empty() && printableNoSpace(r.master_host));
    if (r.has_link_down_since) FUZZ_CHECK(r.link_down_since_seconds >= -1);
    if (r.has_priority) FUZZ_CHECK(r.slave_priority >= 0);
    if (r.has_repl_offset) FUZZ_CHECK(r.slave_repl_offset >= 0);
    if (r.has_replica_announced) FUZZ_CHECK(r.replica_announced == 0 || r.replica_announced == 1);
    if (r.role == SENTINEL_INFO_ROLE_MASTER) FUZZ_CHECK(text.find("role:master") != std::string::npos);
    if (r.role == SENTINEL_INFO_ROLE_SLAVE) FUZZ_CHECK(text.find("role:slave") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        checkInfo(rest);
    else
        checkHello(rest);
    return 0;
}
