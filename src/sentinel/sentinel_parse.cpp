/* The hello and INFO parsers (see sentinel_parse.h). Everything here reads
 * bounded byte ranges: no NUL termination is assumed, nothing is trusted. */
#include "sentinel/sentinel_parse.h"

#include <cstring>
#include <string_view>

#include "base/util.h"

namespace {

// Accepts both letter cases, so a run id in upper-case hex passes as readily as lower-case.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text is refused; the 20-byte cap equals the length of the most negative long long with its
// sign, so no value that fits is cut off, and the conversion itself is string2ll's.
bool parseDecimal(std::string_view s, long long *v) {
    if (s.empty() || s.size() > 20) return false;
    return string2ll(s.data(), s.size(), v) != 0;
}

/* Splits s at sep into at most max+1 pieces (so "too many" shows). */
std::vector<std::string_view> split(std::string_view s, char sep, size_t max) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Runs while at most max pieces exist, so it stops at max+1 and drops the rest of s: "a,b,c"
    // with max 1 gives "a","b". A nine-field hello thus makes nine pieces and fails the caller's
    // size test. Empty input yields one empty piece.
    while (out.size() <= max) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

}  // namespace

bool sentinelValidRunId(const char *s, size_t len) {
    if (len != SENTINEL_RUNID_LEN) return false;
    for (size_t j = 0; j < len; j++)
        if (!isHex(s[j])) return false;
    return true;
}

/* Host names, IPv4 and IPv6 addresses: printable, no spaces, no separators
 * the configuration or the hello format would split on. */
bool sentinelValidHost(const char *s, size_t len) {
    if (len == 0 || len > SENTINEL_MAX_HOST_LEN) return false;
    for (size_t j = 0; j < len; j++) {
        unsigned char c = (unsigned char)s[j];
        // Bytes up to space cover space and all control bytes, 127 and up cover DEL and every
        // non-ASCII byte, so UTF-8 names are refused; colons pass, as IPv6 needs.
        if (c <= ' ' || c >= 127 || c == ',' || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

bool sentinelParsePort(const char *s, size_t len, int *port) {
    long long v;
    // The range test turns away 0 and anything from 65536 up.
    if (!parseDecimal(std::string_view(s, len), &v) || v < 1 || v > 65535) return false;
    *port = (int)v;
    return true;
}

bool sentinelParseEpoch(const char *s, size_t len, uint64_t *epoch) {
    // The own digit scan lets no sign through, and a leading zero is allowed only for "0" itself.
    // Twenty digits always exceed INT64_MAX's nineteen, so the length cap turns away no valid
    // epoch.
    if (len == 0 || len > 20) return false;
    for (size_t j = 0; j < len; j++)
        if (s[j] < '0' || s[j] > '9') return false;
    if (len > 1 && s[0] == '0') return false;
    // string2ull reads a NUL-terminated string, so the bounded field is copied into 21 bytes: 20
    // digits and the terminator.
    char buf[21];
    memcpy(buf, s, len);
    buf[len] = '\0';
    unsigned long long v;
    /* Epochs travel as signed 64-bit integers in replies, and are
     * incremented: a peer must not be able to make them wrap. */
    if (!string2ull(buf, &v) || v > (unsigned long long)INT64_MAX) return false;
    *epoch = v;
    return true;
}

bool sentinelParseHello(const char *msg, size_t len, sentinelHelloMsg *out) {
    // Fields are checked in wire order into a local record that is moved into *out only after all
    // pass, so a refused hello leaves *out unchanged.
    auto f = split(std::string_view(msg, len), ',', 8);
    if (f.size() != 8) return false;
    sentinelHelloMsg h;
    if (!sentinelValidHost(f[0].data(), f[0].size())) return false;
    if (!sentinelParsePort(f[1].data(), f[1].size(), &h.port)) return false;
    if (!sentinelValidRunId(f[2].data(), f[2].size())) return false;
    if (!sentinelParseEpoch(f[3].data(), f[3].size(), &h.current_epoch)) return false;
    // Unlike a host, the name may hold quotes and backslashes; commas cannot occur, split having
    // cut on them.
    if (f[4].empty() || f[4].size() > SENTINEL_MAX_NAME_LEN) return false;
    for (char c : f[4])
        if ((unsigned char)c <= ' ' || (unsigned char)c >= 127) return false;
    if (!sentinelValidHost(f[5].data(), f[5].size())) return false;
    if (!sentinelParsePort(f[6].data(), f[6].size(), &h.master_port)) return false;
    if (!sentinelParseEpoch(f[7].data(), f[7].size(), &h.master_config_epoch)) return false;
    h.ip.assign(f[0]);
    h.runid.assign(f[2]);
    h.master_name.assign(f[4]);
    h.master_ip.assign(f[5]);
    *out = std::move(h);
    return true;
}

/* "slave<N>:ip=...,port=...,state=..." or the older "slave<N>:<ip>,<port>,<state>". */
static bool parseReplicaLine(std::string_view l, sentinelInfoReplica *r) {
    size_t colon = l.find(':');
    // The bytes between "slave" and the colon must all be digits, so "slave12x:" is refused.
    if (colon == std::string_view::npos || colon == 5) return false;
    for (size_t j = 5; j < colon; j++)
        if (l[j] < '0' || l[j] > '9') return false;
    std::string_view rest = l.substr(colon + 1);
    std::string_view ip, port;
    if (rest.find("ip=") == std::string_view::npos) {
        auto f = split(rest, ',', 3);
        if (f.size() < 2) return false;
        ip = f[0];
        port = f[1];
    } else {
        for (std::string_view kv : split(rest, ',', 64)) {
            if (hasPrefix(kv, "ip=")) ip = kv.substr(3);
            else if (hasPrefix(kv, "port=")) port = kv.substr(5);
        }
    }
    if (!sentinelValidHost(ip.data(), ip.size())) return false;
    if (!sentinelParsePort(port.data(), port.size(), &r->port)) return false;
    r->ip.assign(ip);
    return true;
}

void sentinelParseInfo(const char *info, size_t len, sentinelInfoReply *out) {
    *out = sentinelInfoReply();
    std::string_view text(info, len);
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline is still read.
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view l = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        long long v;

        if (hasPrefix(l, "run_id:")) {
            std::string_view id = l.substr(7);
            if (sentinelValidRunId(id.data(), id.size())) {
                out->has_run_id = true;
                out->run_id.assign(id);
            }
        } else if (hasPrefix(l, "slave") && l.size() > 5 && l[5] >= '0' && l[5] <= '9') {
            sentinelInfoReplica r;
            if (out->replicas.size() < SENTINEL_INFO_MAX_REPLICAS && parseReplicaLine(l, &r))
                out->replicas.push_back(std::move(r));
        } else if (hasPrefix(l, "master_link_down_since_seconds:")) {
            if (parseDecimal(l.substr(31), &v) && v >= -1 && v < (1LL << 40)) {
                out->has_link_down_since = true;
                out->link_down_since_seconds = v;
            }
        } else if (l == "role:master") {
            out->role = SENTINEL_INFO_ROLE_MASTER;
        } else if (l == "role:slave") {
            out->role = SENTINEL_INFO_ROLE_SLAVE;
        } else if (hasPrefix(l, "master_host:")) {
            std::string_view h = l.substr(12);
            if (sentinelValidHost(h.data(), h.size())) {
                out->has_master_host = true;
                out->master_host.assign(h);
            }
        } else if (hasPrefix(l, "master_port:")) {
            std::string_view p = l.substr(12);
            if (sentinelParsePort(p.data(), p.size(), &out->master_port)) out->has_master_port = true;
        } else if (hasPrefix(l, "master_link_status:")) {
            out->has_link_status = true;
            // has_link_status is set whatever the value; anything but exactly "up" reads as down.
            out->master_link_up = l.substr(19) == "up";
        } else if (hasPrefix(l, "slave_priority:")) {
            if (parseDecimal(l.substr(15), &v) && v >= 0 && v <= INT32_MAX) {
                out->has_priority = true;
                out->slave_priority = (int)v;
            }
        } else if (hasPrefix(l, "slave_repl_offset:")) {
            if (parseDecimal(l.substr(18), &v) && v >= 0) {
                out->has_repl_offset = true;
                out->slave_repl_offset = v;
            }
        } else if (hasPrefix(l, "replica_announced:")) {
            // Only 0 and 1 are taken; otherwise replica_announced keeps the default of 1 the reset
            // restored.
            if (parseDecimal(l.substr(18), &v) && (v == 0 || v == 1)) {
                out->has_replica_announced = true;
                out->replica_announced = (int)v;
            }
        }
    }
}
