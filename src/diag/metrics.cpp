/*
 * Turns the text of INFO into Prometheus exposition text and serves it from a small HTTP listener
 * driven by the server's event loop. A scrape flows from acceptHandler, which puts a metricsConn
 * in a free slot of conns, to readHandler, which gathers bytes until a blank line ends the head.
 * handleRequest then asks metricsCheckRequest for a verdict and, when it may serve, runs
 * metricsFromInfo over a fresh INFO everything string. respond and writeHandler send the answer,
 * and closeConn ends the exchange. The listener fd, the timeout timer and the conns slots are
 * shared state, rebuilt by relisten when metrics-port or metrics-bind change at run time.
 */
#include "diag/metrics.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/info.h"
#include "core/server.h"
#include "net/ae.h"
#include "net/anet.h"

// Zero means no listener: metricsInit returns at once and relisten closes whatever is open.
int metrics_port = 0;
char *metrics_bind = nullptr;

/* ------------------------------------------------------------------------ */
/* INFO text to exposition text                                             */
/* ------------------------------------------------------------------------ */

namespace {

enum class metricType { gauge, counter };

// samples holds finished lines such as `zolva_db_keys{db="0"} 5`, so render only has to put the
// HELP and TYPE lines in front.
struct metricFamily {
    std::string name;
    metricType type;
    std::string help;
    std::string samples; /* complete sample lines */
};

/* Families in first-seen order: the format wants every sample of a family
 * together, while INFO gives one command's figures of several families per
 * line. */
class familySet {
  public:
    // The first call for a name fixes the family's type and help; later calls only append a sample
    // line, and a different help text is ignored.
    void add(const std::string &name, metricType type, const std::string &help, const std::string &labels,
             std::string_view value) {
        auto it = index_.find(name);
        if (it == index_.end()) {
            it = index_.emplace(name, families_.size()).first;
            families_.push_back({name, type, help, {}});
        }
        metricFamily &f = families_[it->second];
        // The family keeps its first type and this sample is dropped.
        if (f.type != type) return; /* the same name for two kinds: keep the first */
        f.samples += name;
        if (!labels.empty()) f.samples += "{" + labels + "}";
        f.samples += ' ';
        f.samples.append(value.data(), value.size());
        f.samples += '\n';
    }
    // Lets metricsFromInfo skip a plain field whose name an earlier section already produced.
    bool has(const std::string &name) const { return index_.count(name) != 0; }

    // Families come out in first-seen order, each as HELP, TYPE, then all its samples; the caller
    // owns the returned sds.
    sds render() const {
        sds out = sdsempty();
        for (const metricFamily &f : families_) {
            out = sdscatprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name.c_str(), f.help.c_str(), f.name.c_str(),
                               f.type == metricType::counter ? "counter" : "gauge");
            out = sdscatlen(out, f.samples.data(), f.samples.size());
        }
        return out;
    }

  private:
    std::vector<metricFamily> families_;
    // Maps a name to its position in families_; positions stay valid because families_ only grows
    // by push_back.
    std::unordered_map<std::string, size_t> index_;
};

/* Only plain decimal numbers: "12", "-3", "0.75". Not "nan", "0x1f", "12%". */
bool isPlainNumber(std::string_view v) {
    // Digits are counted on both sides of the point, so "5." and ".5" pass while "-", "." and ""
    // fail.
    size_t i = 0, digits = 0;
    if (i < v.size() && v[i] == '-') i++;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, digits++;
    if (i < v.size() && v[i] == '.') {
        i++;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, digits++;
    }
    return digits > 0 && i == v.size();
}

std::string metricName(std::string_view field) {
    // The prefix is stripped first so it is not doubled, then every character outside letters,
    // digits and '_' becomes '_': "a-b" gives "zolva_a_b".
    if (field.starts_with("zolva_")) field.remove_prefix(6);
    std::string out = "zolva_";
    for (char c : field) out += (isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return out;
}

// Escapes backslash, double quote and newline, the characters the exposition format does not allow
// raw inside a quoted label value.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

/* Fields that only ever grow (until CONFIG RESETSTAT or a restart). */
bool isCounterField(std::string_view f) {
    static constexpr std::string_view counters[] = {
        "expired_keys", "expired_time_cap_reached_count", "expire_cycle_cpu_milliseconds", "evicted_keys",
        "keyspace_hits", "keyspace_misses", "rejected_connections", "sync_full", "sync_partial_ok",
        "sync_partial_err", "unexpected_error_replies", "dump_payload_sanitizations", "io_threaded_reads_processed",
        "io_threaded_writes_processed", "lazyfreed_objects", "active_defrag_hits", "active_defrag_misses",
        "active_defrag_key_hits", "active_defrag_key_misses", "used_cpu_sys", "used_cpu_user",
        "used_cpu_sys_children", "used_cpu_user_children",
    };
    // Any total_ field is a counter, besides the listed names.
    if (f.starts_with("total_")) return true;
    for (std::string_view c : counters)
        if (f == c) return true;
    return false;
}

/* Identifiers that happen to be written in digits are not measurements. */
bool isIdentifierField(std::string_view f) {
    return f == "zolva_git_sha1" || f == "zolva_build_id" || f == "run_id" || f == "master_replid" ||
           f == "master_replid2";
}

/* "a=1,b=2" into pairs. */
std::vector<std::pair<std::string_view, std::string_view>> splitPairs(std::string_view v) {
    // Items without '=' are dropped and only the first '=' splits: "calls=3,x,a=b=c" gives
    // (calls,3) and (a,b=c).
    std::vector<std::pair<std::string_view, std::string_view>> out;
    while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return out;
}

/* "99.9" (a percentile) into "0.999" (a quantile). */
std::string quantileOf(std::string_view percentile) {
    // strtod needs a NUL-terminated copy of the view; "%.6g" turns 99.9/100 into "0.999" and
    // 50/100 into "0.5".
    char buf[64];
    std::string p(percentile);
    snprintf(buf, sizeof(buf), "%.6g", strtod(p.c_str(), nullptr) / 100.0);
    return buf;
}

void addCommandStats(familySet &fs, std::string_view cmd, std::string_view v) {
    // Keys other than the four below are ignored, and values that are not plain numbers are
    // skipped.
    std::string label = "cmd=\"" + labelValue(cmd) + "\"";
    for (auto &[k, val] : splitPairs(v)) {
        if (!isPlainNumber(val)) continue;
        if (k == "calls")
            fs.add("zolva_command_calls_total", metricType::counter, "Calls of the command.", label, val);
        else if (k == "usec")
            fs.add("zolva_command_duration_microseconds_total", metricType::counter,
                   "Microseconds spent running the command.", label, val);
        else if (k == "rejected_calls")
            fs.add("zolva_command_rejected_calls_total", metricType::counter,
                   "Calls of the command refused before running.", label, val);
        else if (k == "failed_calls")
            fs.add("zolva_command_failed_calls_total", metricType::counter,
                   "Calls of the command that replied an error.", label, val);
    }
}

void addCommandLatency(familySet &fs, std::string_view cmd, std::string_view v) {
    for (auto &[k, val] : splitPairs(v)) {
        // Keys must be 'p' followed by a number, so "p99.9=12.5" becomes a sample with
        // quantile="0.999" and value 12.5.
        if (k.size() < 2 || k[0] != 'p' || !isPlainNumber(k.substr(1)) || !isPlainNumber(val)) continue;
        std::string labels = "cmd=\"" + labelValue(cmd) + "\",quantile=\"" + quantileOf(k.substr(1)) + "\"";
        fs.add("zolva_command_latency_microseconds", metricType::gauge,
               "Execution time percentiles of the command (command-latency-percentiles).", labels, val);
    }
}

void addKeyspace(familySet &fs, std::string_view db, std::string_view v) {
    // For "db0:keys=5,expires=1" the label is db="0" and two gauges are added.
    std::string label = "db=\"" + labelValue(db) + "\"";
    for (auto &[k, val] : splitPairs(v)) {
        if (!isPlainNumber(val)) continue;
        if (k == "keys")
            fs.add("zolva_db_keys", metricType::gauge, "Keys in the database.", label, val);
        else if (k == "expires")
            fs.add("zolva_db_expires", metricType::gauge, "Keys with an expiry in the database.", label, val);
        else if (k == "avg_ttl")
            fs.add("zolva_db_avg_ttl_milliseconds", metricType::gauge,
                   "Estimated average time to live of the database's keys with an expiry.", label, val);
    }
}

} // namespace

metricsRequestVerdict metricsCheckRequest(std::string_view head) {
    // Only the first line is judged, and it must have exactly two spaces: "GET /metrics?x=1
    // HTTP/1.1" serves, since the query is cut off before the path compare.
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    // When there is no first space, npos carries over and the request is rejected below.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return METRICS_BAD_REQUEST;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    // The method must be one or more uppercase ASCII letters.
    bool token = !method.empty();
    for (char ch : method) token = token && ch >= 'A' && ch <= 'Z';
    // Syntax is checked before path and path before method, so "POST /other HTTP/1.1" gets 404,
    // not 405.
    if (!token || target.empty() || target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return METRICS_BAD_REQUEST;
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics") return METRICS_NOT_FOUND;
    if (method != "GET") return METRICS_BAD_METHOD;
    return METRICS_SERVE;
}

sds metricsFromInfo(const char *info, size_t len) {
    familySet fs;
    // Lowercased header text of the last "#" line with leading spaces removed: "# Keyspace" gives
    // "keyspace"; it applies to all following lines.
    std::string section;
    std::string_view text(info, len);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A final line without a newline consumes the rest of the text and ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == '#') {
            section.assign(line.substr(1));
            while (!section.empty() && section[0] == ' ') section.erase(0, 1);
            for (char &c : section) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            continue;
        }
        size_t colon = line.find(':');
        // The split is at the first colon, so a value may itself contain colons; lines with an
        // empty field name are skipped.
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view field = line.substr(0, colon), value = line.substr(colon + 1);

        // The numbers passed to substr are the lengths of the matched prefixes.
        if (section == "commandstats" && field.starts_with("cmdstat_")) {
            addCommandStats(fs, field.substr(8), value);
        } else if (section == "commandlatency" && field.starts_with("cmdlat_")) {
            addCommandLatency(fs, field.substr(7), value);
        } else if (section == "errorstats" && field.starts_with("errorstat_")) {
            for (auto &[k, val] : splitPairs(value))
                if (k == "count" && isPlainNumber(val))
                    fs.add("zolva_errors_total", metricType::counter, "Error replies by error code.",
                           "code=\"" + labelValue(field.substr(10)) + "\"", val);
        } else if (section == "keyspace" && field.starts_with("db")) {
            addKeyspace(fs, field.substr(2), value);
        } else if (isPlainNumber(value) && !isIdentifierField(field)) {
            bool counter = isCounterField(field);
            std::string name = metricName(field.starts_with("total_") ? field.substr(6) : field);
            if (counter) name += "_total";
            // Checked before add, so the section that comes first keeps the name.
            if (fs.has(name)) continue; /* a field repeated by another section */
            std::string help = "INFO " + section + " field " + std::string(field) + ".";
            fs.add(name, counter ? metricType::counter : metricType::gauge, help, "", value);
        }
    }
    return fs.render();
}

/* ------------------------------------------------------------------------ */
/* The HTTP listener                                                        */
/* ------------------------------------------------------------------------ */

namespace {

// out stays null while the head is read; respond fills it and the connection then only writes.
struct metricsConn {
    int fd;
    // Absolute time from mstime at accept, covering the whole exchange.
    long long deadline; /* ms */
    size_t inlen;
    char in[METRICS_MAX_REQUEST];
    sds out; /* null while the request is being read */
    size_t outpos;
};

int listenFd = -1;
long long timerId = -1;
// Fixed slots, null when free; their count bounds how many scrapes run at once.
metricsConn *conns[METRICS_MAX_CONNS];

// The slot is cleared first so the loops over conns never see a freed pointer; events are deleted
// only while an event loop exists.
void closeConn(metricsConn *c) {
    for (auto &slot : conns)
        if (slot == c) slot = nullptr;
    if (server.el) aeDeleteFileEvent(server.el, c->fd, AE_READABLE | AE_WRITABLE);
    close(c->fd);
    sdsfree(c->out);
    zfree(c);
}

// Writes until the whole answer is out, then closes, as the answer promises "Connection: close".
void writeHandler(aeEventLoop *, int, void *data, int) {
    auto *c = static_cast<metricsConn *>(data);
    while (c->outpos < sdslen(c->out)) {
        // A zero return or any error other than EINTR or EAGAIN closes the connection.
        ssize_t n = write(c->fd, c->out + c->outpos, sdslen(c->out) - c->outpos);
        if (n > 0) {
            c->outpos += static_cast<size_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else if (n == -1 && errno == EAGAIN) {
            return; /* the writable event calls again */
        } else {
            closeConn(c);
            return;
        }
    }
    closeConn(c);
}

// Takes ownership of body; extra_headers must be empty or end with "\r\n", since the blank line
// follows it directly.
void respond(metricsConn *c, const char *status, const char *extra_headers, sds body) {
    // Stops reading, so bytes sent after the head are never looked at.
    aeDeleteFileEvent(server.el, c->fd, AE_READABLE);
    c->out = sdscatprintf(sdsempty(),
                          "HTTP/1.1 %s\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                          "Content-Length: %zu\r\nConnection: close\r\n%s\r\n",
                          status, sdslen(body), extra_headers);
    c->out = sdscatsds(c->out, body);
    sdsfree(body);
    c->outpos = 0;
    if (aeCreateFileEvent(server.el, c->fd, AE_WRITABLE, writeHandler, c) == AE_ERR) {
        closeConn(c);
        return;
    }
    // Tries to send at once; whatever does not fit is left to the writable event.
    writeHandler(server.el, c->fd, c, AE_WRITABLE);
}

void respondError(metricsConn *c, const char *status, const char *extra_headers = "") {
    respond(c, status, extra_headers, sdscatprintf(sdsempty(), "%s\n", status));
}

/* The request head is complete: its first line decides. */
void handleRequest(metricsConn *c, std::string_view head) {
    switch (metricsCheckRequest(head)) {
    case METRICS_BAD_REQUEST: respondError(c, "400 Bad Request"); return;
    case METRICS_NOT_FOUND: respondError(c, "404 Not Found"); return;
    case METRICS_BAD_METHOD: respondError(c, "405 Method Not Allowed", "Allow: GET\r\n"); return;
    case METRICS_SERVE: break;
    }
    // The body is freed inside respond.
    sds info = genZolvaInfoString("everything");
    sds body = metricsFromInfo(info, sdslen(info));
    sdsfree(info);
    respond(c, "200 OK", "", body);
}

void readHandler(aeEventLoop *, int, void *data, int) {
    auto *c = static_cast<metricsConn *>(data);
    ssize_t n = read(c->fd, c->in + c->inlen, sizeof(c->in) - c->inlen);
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        closeConn(c);
        return;
    }
    // Searching restarts 3 bytes before the old end, so a terminator split across two reads is
    // still found.
    size_t scanned = c->inlen >= 3 ? c->inlen - 3 : 0;
    c->inlen += static_cast<size_t>(n);
    std::string_view got(c->in, c->inlen);
    size_t end = got.find("\r\n\r\n", scanned);
    // Bare-LF heads are accepted as well.
    if (end == std::string_view::npos) end = got.find("\n\n", scanned);
    if (end != std::string_view::npos) {
        handleRequest(c, got.substr(0, end));
    } else if (c->inlen == sizeof(c->in)) {
        respondError(c, "431 Request Header Fields Too Large");
    }
}

void acceptHandler(aeEventLoop *, int fd, void *, int) {
    // At most MAX_ACCEPTS_PER_CALL accepts per event, so a flood of connections cannot hold the
    // loop here.
    for (int max = MAX_ACCEPTS_PER_CALL; max--;) {
        char err[ANET_ERR_LEN];
        int cfd = anetTcpAccept(err, fd, nullptr, 0, nullptr);
        if (cfd == ANET_ERR) return; /* EAGAIN, or an error the next event retries */
        anetCloexec(cfd);
        metricsConn **slot = nullptr;
        for (auto &s : conns)
            if (!s) {
                slot = &s;
                break;
            }
        // With no free slot, or when the socket cannot be made non-blocking, the connection is
        // closed at once.
        if (!slot || anetNonBlock(nullptr, cfd) == ANET_ERR) {
            close(cfd); /* too many scrapers at once */
            continue;
        }
        auto *c = static_cast<metricsConn *>(zmalloc(sizeof(metricsConn)));
        c->fd = cfd;
        c->deadline = mstime() + METRICS_TIMEOUT_MS;
        c->inlen = 0;
        c->out = nullptr;
        c->outpos = 0;
        *slot = c;
        // On failure closeConn also frees the struct and empties the slot just taken.
        if (aeCreateFileEvent(server.el, cfd, AE_READABLE, readHandler, c) == AE_ERR) closeConn(c);
    }
}

/* Closes connections that ran out of time, whatever they were doing. */
int timeoutCron(aeEventLoop *, long long, void *) {
    // Runs every 250 ms, so a connection may outlive its deadline by up to that much.
    long long now = mstime();
    for (auto &c : conns)
        if (c && c->deadline <= now) closeConn(c);
    return 250;
}

// Also closes every open scrape; relisten relies on this when it swaps listeners.
void closeListener(void) {
    for (auto &c : conns)
        if (c) closeConn(c);
    if (listenFd != -1) {
        aeDeleteFileEvent(server.el, listenFd, AE_READABLE);
        close(listenFd);
        listenFd = -1;
    }
    if (timerId != -1) {
        aeDeleteTimeEvent(server.el, timerId);
        timerId = -1;
    }
}

/* The listener for the configured address and port, or -1 (logged). */
int openListener(void) {
    char err[ANET_ERR_LEN];
    const char *addr = metrics_bind && metrics_bind[0] ? metrics_bind : "127.0.0.1";
    // Backlog of 64 pending connections.
    int fd = strchr(addr, ':') ? anetTcp6Server(err, metrics_port, addr, 64)
                               : anetTcpServer(err, metrics_port, addr, 64);
    if (fd == ANET_ERR) {
        serverLog(LL_WARNING, "Failed listening for metrics on %s:%d: %s", addr, metrics_port, err);
        return -1;
    }
    anetNonBlock(nullptr, fd);
    anetCloexec(fd);
    if (aeCreateFileEvent(server.el, fd, AE_READABLE, acceptHandler, nullptr) == AE_ERR) {
        close(fd);
        serverLog(LL_WARNING, "Failed to serve metrics: the event loop refused the listener");
        return -1;
    }
    serverLog(LL_NOTICE, "Serving metrics at http://%s:%d/metrics", addr, metrics_port);
    return fd;
}

} // namespace

void metricsInit(void) {
    if (!metrics_port) return;
    listenFd = openListener();
    if (listenFd == -1) exit(1);
    // Timer for timeoutCron; its id lets closeListener remove it.
    timerId = aeCreateTimeEvent(server.el, 250, timeoutCron, nullptr, nullptr);
}

namespace {

/* Listens with the current values. The old listener stays until the new one
 * works, unless the two cannot coexist (the same port on an overlapping
 * address): then it goes first. False (logged) when nothing listens now. */
bool relisten(void) {
    if (!metrics_port) {
        closeListener();
        return true;
    }
    // The new listener is opened while the old one still runs, so a failure leaves the old one
    // serving; only if that fails is the old one closed and the open retried.
    int fd = openListener();
    if (fd == -1 && listenFd != -1) {
        closeListener();
        fd = openListener();
    }
    if (fd == -1) return false;
    // Drops the old listener, its connections and its timer, then installs the new fd with a fresh
    // timer.
    closeListener();
    listenFd = fd;
    timerId = aeCreateTimeEvent(server.el, 250, timeoutCron, nullptr, nullptr);
    return true;
}

const char *relistenError = "Unable to listen on the metrics port. Check server logs.";

} // namespace

int metricsUpdatePort(configValue val, configValue prev, const char **err) {
    // server.el is null at start-up, so metricsInit does the opening; an unchanged port does
    // nothing.
    if (!server.el || val.ll == prev.ll) return 1; /* start-up: metricsInit opens it */
    if (relisten()) return 1;
    /* Back to the old listener; the caller restores the field for good. */
    metrics_port = static_cast<int>(prev.ll);
    relisten();
    metrics_port = static_cast<int>(val.ll);
    *err = relistenError;
    return 0;
}

int metricsUpdateBind(configValue val, configValue prev, const char **err) {
    // When either string is null the values count as changed.
    if (!server.el || (val.str && prev.str && !strcmp(val.str, prev.str))) return 1;
    if (relisten()) return 1;
    metrics_bind = const_cast<char *>(prev.str);
    relisten();
    metrics_bind = const_cast<char *>(val.str);
    *err = relistenError;
    return 0;
}

// Closes fds and frees memory without closeConn or aeDeleteFileEvent, which would touch the event
// loop shared with the parent; timerId is left as it is.
void metricsCloseAfterFork(void) {
    for (auto &c : conns) {
        if (!c) continue;
        close(c->fd);
        sdsfree(c->out);
        zfree(c);
        c = nullptr;
    }
    if (listenFd != -1) close(listenFd);
    listenFd = -1;
}
