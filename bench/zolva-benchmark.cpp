/* zolva-benchmark: drives a server with many connections and measures
 * throughput and latency per command.
 *
 * Built so that the tool is not what limits the figures:
 * - Every connection keeps a precomputed request buffer (the command repeated
 *   pipeline times); random keys are patched in place, so sending a batch is
 *   one write with no formatting.
 * - Replies are counted by a scanner that finds where each one ends without
 *   building it (--reader switches to the client library's full reader).
 * - The next batch is written straight from the read handler, so a socket
 *   needs write interest only when the kernel's send buffer is full.
 * - With --threads the connections are split over threads, each running its
 *   own event loop; shared state is one atomic request counter.
 *
 * Latency is measured per reply, from the start of the batch write to the
 * read that completed the reply, into log-linear histograms in nanoseconds. */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zmalloc.h"
#include "cluster/cluster_wire.h"
#include "net/ae.h"
#include "net/anet.h"
#include "rivuver.h"
#include "rivuver_tls.h"
#include "zolva-benchmark-util.h"

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
constexpr int PROGRESS_MS = 250;
constexpr int LIST_FILL = 600; /* elements the LRANGE tests read from */

zbOptions opts;
char endpoint[512];    /* "host:port" or the socket path, for messages */
bool showProgress;     /* stdout is a terminal and not CSV */
int *pool;             /* one socket per client, kept across tests; -1: closed */
zolvaContext **tlsPool; /* with --tls: the context owning each pooled socket */
zolvaSSLContext *sslCtx; /* with --tls */
zolvaContext *control; /* blocking connection for the list fill */
char *payload;         /* -d bytes of 'x' */
int exitStatus = 0;

/* --cluster: the masters, and which of them serves each slot (-1: none).
 * Every client talks to one master; a test with random keys picks, for
 * each request, a number whose key lands on that client's master; a test
 * on a fixed key sends every client to the key's master. */
struct clusterMaster {
    std::string host;
    int port;
};
std::vector<clusterMaster> masters;
int slotOwner[CLUSTER_SLOTS];
int *poolMaster; /* the master each pooled socket talks to (-1: the -h/-p server) */

uint64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

/* ---- Connections ----------------------------------------------------------- */

[[noreturn]] void connectFailed(const char *why) {
    fprintf(stderr, "Could not connect to server at %s: %s\n", endpoint, why);
    exit(1);
}

/* Runs one set-up command; any failure ends the program. */
void setupCommand(zolvaContext *c, const char *what, int argc, const char **argv) {
    zolvaReply *r = static_cast<zolvaReply *>(zolvaCommandArgv(c, argc, argv, nullptr));
    if (!r) connectFailed(c->errstr);
    if (r->type == ZOLVA_REPLY_ERROR) {
        fprintf(stderr, "%s failed: %s\n", what, r->str);
        exit(1);
    }
    freeReplyObject(r);
}

/* A blocking connection, authenticated and switched to protocol 3 as asked;
 * to a cluster master when master >= 0. */
zolvaContext *openConnection(int master = -1) {
    zolvaContext *c = master >= 0 ? zolvaConnect(masters[master].host.c_str(), masters[master].port)
                      : opts.socketpath ? zolvaConnectUnix(opts.socketpath)
                                        : zolvaConnect(opts.host, opts.port);
    if (!c) connectFailed("Out of memory");
    if (c->err) connectFailed(c->errstr);
    if (opts.tls && zolvaInitiateSSLWithContext(c, sslCtx) != ZOLVA_OK) connectFailed(c->errstr);
    if (opts.password) {
        const char *auth[] = {"AUTH", opts.user ? opts.user : opts.password, opts.password};
        setupCommand(c, "AUTH", opts.user ? 3 : 2, auth);
    }
    if (opts.proto3) {
        const char *hello[] = {"HELLO", "3"};
        setupCommand(c, "HELLO 3", 2, hello);
    }
    return c;
}

/* A connected non-blocking socket for the event loops (over TLS its context
 * stays, in tlsPool, to carry the session). */
int openClientSocket(int idx, int master) {
    zolvaContext *c = openConnection(master);
    poolMaster[idx] = master;
    int fd = c->fd;
    if (opts.tls) {
        tlsPool[idx] = c;
        c->flags &= ~ZOLVA_BLOCK; /* "would block" now means "later" */
    } else {
        zolvaFreeKeepFd(c);
    }
    char err[ANET_ERR_LEN];
    if (anetNonBlock(err, fd) == ANET_ERR) connectFailed(err);
    return fd;
}

void closePooled(int idx) {
    if (tlsPool && tlsPool[idx]) {
        zolvaFree(tlsPool[idx]);
        tlsPool[idx] = nullptr;
    } else if (pool[idx] >= 0) {
        close(pool[idx]);
    }
    pool[idx] = -1;
}

/* A command on the control connection, reconnecting once if it was closed.
 * Returns the reply (never null). */
zolvaReply *controlCommand(int argc, const char **argv) {
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!control) control = openConnection();
        zolvaReply *r = static_cast<zolvaReply *>(
            opts.cluster ? zolvaClusterCommandArgv(&control, argc, argv, nullptr, 5, nullptr)
                         : zolvaCommandArgv(control, argc, argv, nullptr));
        if (r) return r;
        zolvaFree(control);
        control = nullptr;
    }
    connectFailed("the connection was lost");
}

/* --cluster: the masters and the slot map, from CLUSTER SLOTS. */
bool loadClusterSlots() {
    const char *argv[] = {"CLUSTER", "SLOTS"};
    zolvaReply *r = controlCommand(2, argv);
    if (r->type != ZOLVA_REPLY_ARRAY) {
        fprintf(stderr, "CLUSTER SLOTS failed: %s\n", r->type == ZOLVA_REPLY_ERROR ? r->str : "not an array");
        freeReplyObject(r);
        return false;
    }
    for (int &o : slotOwner) o = -1;
    for (size_t i = 0; i < r->elements; i++) {
        const zolvaReply *range = r->element[i];
        if (range->type != ZOLVA_REPLY_ARRAY || range->elements < 3) continue;
        const zolvaReply *from = range->element[0], *to = range->element[1], *node = range->element[2];
        if (from->type != ZOLVA_REPLY_INTEGER || to->type != ZOLVA_REPLY_INTEGER || node->type != ZOLVA_REPLY_ARRAY ||
            node->elements < 2 || node->element[0]->type != ZOLVA_REPLY_STRING ||
            node->element[1]->type != ZOLVA_REPLY_INTEGER || from->integer < 0 || to->integer >= CLUSTER_SLOTS ||
            from->integer > to->integer)
            continue;
        std::string host(node->element[0]->str, node->element[0]->len);
        if (host.empty()) host = opts.host; /* a node that does not know its own address */
        int port = static_cast<int>(node->element[1]->integer);
        int m = 0;
        while (m < static_cast<int>(masters.size()) && (masters[m].host != host || masters[m].port != port)) m++;
        if (m == static_cast<int>(masters.size())) masters.push_back({host, port});
        for (long long s = from->integer; s <= to->integer; s++) slotOwner[s] = m;
    }
    freeReplyObject(r);
    if (masters.empty()) {
        fprintf(stderr, "The cluster serves no slot\n");
        return false;
    }
    if (!opts.quiet && !opts.csv) printf("Cluster: %zu masters\n", masters.size());
    return true;
}

/* ---- One test run ---------------------------------------------------------- */

struct benchThread;

struct benchRun {
    const char *title;
    long long requests;
    size_t cmdlen; /* bytes of one formatted request */
    std::vector<size_t> randpos; /* "__rand_int__" offsets within cmd */
    size_t keyoff = 0, keylen = 0; /* --cluster: the first key within cmd */
    bool spreadKeys = false;       /* --cluster: the key is random, picked per master */
    uint64_t start;

    std::atomic<long long> issued{0};
    std::atomic<bool> stop{false};

    std::mutex mu; /* guards what follows */
    long long errors = 0, dropped = 0;
    char skiptext[256] = "", /* set: the server does not know the command */
        errtext[256] = "", droptext[256] = "";
};

struct benchClient {
    int idx; /* in pool */
    int master; /* --cluster: the master this client talks to, else -1 */
    int fd;
    zolvaContext *tls; /* with --tls: the session over fd */
    benchThread *t;
    char *obuf; /* the command, pipeline times */
    size_t tosend, sent;
    int pending; /* replies still due for the batch in flight */
    bool writing; /* write interest registered */
    uint64_t start; /* when the batch in flight started */
    char *ibuf;     /* unfinished reply carried over to the next read */
    size_t ilen, icap;
    zbScanState scan;
    zolvaReader *reader; /* --reader only */
};

struct benchThread {
    aeEventLoop *el = nullptr;
    benchRun *run = nullptr;
    std::vector<benchClient *> clients;
    int active = 0;
    uint64_t end = 0; /* when the last client finished */
    uint64_t rng = 0;
    char *rbuf = nullptr;
    zbHistogram *hist = nullptr;
    /* Read by the progress line; written only by this thread. */
    std::atomic<uint64_t> replies{0}, latsum{0};
};

/* Shared by the worker threads and the main thread's progress loop. */
std::mutex doneMu;
std::condition_variable doneCv;
int threadsDone;

void recordTrouble(benchRun *r, char *slot, long long *counter, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(r->mu);
    if (counter) (*counter)++;
    /* Clamped first: a length past INT_MAX would cast to a negative
     * precision, which reads up to a NUL the reply does not have. */
    if (!slot[0]) snprintf(slot, 256, "%.*s", static_cast<int>(len < 255 ? len : 255), text);
}

void clientStopped(benchClient *c) {
    benchThread *t = c->t;
    if (--t->active == 0) {
        t->end = nowNs();
        aeStop(t->el);
    }
}

/* Leaves the socket open for the next test. */
void clientDone(benchClient *c) {
    aeDeleteFileEvent(c->t->el, c->fd, AE_READABLE | AE_WRITABLE);
    clientStopped(c);
}

void clientFail(benchClient *c, const char *why) {
    benchRun *r = c->t->run;
    recordTrouble(r, r->droptext, &r->dropped, why, strlen(why));
    aeDeleteFileEvent(c->t->el, c->fd, AE_READABLE | AE_WRITABLE);
    closePooled(c->idx);
    c->fd = -1;
    c->tls = nullptr;
    clientStopped(c);
}

/* Up to one pipeline's worth of requests from the shared budget. */
int claimRequests(benchRun *r) {
    if (r->stop.load(std::memory_order_relaxed)) return 0;
    long long prev = r->issued.fetch_add(opts.pipeline, std::memory_order_relaxed);
    if (prev >= r->requests) return 0;
    long long left = r->requests - prev;
    return left < opts.pipeline ? static_cast<int>(left) : opts.pipeline;
}

void writeHandler(aeEventLoop *el, int fd, void *data, int mask);

/* Writes what the socket takes; asks for write readiness only when it is full. */
void flushClient(benchClient *c) {
    while (c->sent < c->tosend) {
        ssize_t n;
        if (c->tls) {
            n = zolvaSSLWriteRaw(c->tls, c->obuf + c->sent, c->tosend - c->sent);
            if (n < 0) {
                clientFail(c, c->tls->errstr);
                return;
            }
            if (n == 0) n = -1, errno = EAGAIN;
        } else {
            n = write(c->fd, c->obuf + c->sent, c->tosend - c->sent);
        }
        if (n > 0) {
            c->sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!c->writing) {
                if (aeCreateFileEvent(c->t->el, c->fd, AE_WRITABLE, writeHandler, c) == AE_ERR) {
                    clientFail(c, "cannot watch the socket");
                    return;
                }
                c->writing = true;
            }
            return;
        } else {
            clientFail(c, n < 0 ? strerror(errno) : "write returned 0");
            return;
        }
    }
    if (c->writing) {
        aeDeleteFileEvent(c->t->el, c->fd, AE_WRITABLE);
        c->writing = false;
    }
}

void writeHandler(aeEventLoop *, int, void *data, int) { flushClient(static_cast<benchClient *>(data)); }

void sendBatch(benchClient *c) {
    benchThread *t = c->t;
    benchRun *r = t->run;
    int k = claimRequests(r);
    if (k == 0) {
        clientDone(c);
        return;
    }
    if (r->spreadKeys) {
        /* One number for every mark of a request, so that a multi-key
         * command stays within one slot; tried until the key is the
         * client's master's (a master with very few slots may miss). */
        for (int j = 0; j < k; j++) {
            char *req = c->obuf + static_cast<size_t>(j) * r->cmdlen;
            for (int tries = 0; tries < 64; tries++) {
                uint64_t n = zbRandBelow(&t->rng, static_cast<uint64_t>(opts.keyspace));
                for (size_t off : r->randpos) zbWriteRandKey(req + off, n);
                if (slotOwner[keyHashSlot(req + r->keyoff, static_cast<int>(r->keylen))] == c->master) break;
            }
        }
    } else if (!r->randpos.empty()) {
        for (int j = 0; j < k; j++) {
            char *req = c->obuf + static_cast<size_t>(j) * r->cmdlen;
            for (size_t off : r->randpos)
                zbWriteRandKey(req + off, zbRandBelow(&t->rng, static_cast<uint64_t>(opts.keyspace)));
        }
    }
    c->pending = k;
    c->tosend = static_cast<size_t>(k) * r->cmdlen;
    c->sent = 0;
    c->start = nowNs();
    flushClient(c);
}

/* Accounts one complete reply; text[0..len) is an error reply's message.
 * False when the client was dropped. */
bool gotReply(benchClient *c, uint64_t now, bool error, const char *text, size_t len) {
    benchThread *t = c->t;
    if (c->pending == 0) {
        clientFail(c, "a reply arrived for no request");
        return false;
    }
    uint64_t lat = now - c->start;
    zbHistRecord(t->hist, lat);
    t->replies.store(t->replies.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    t->latsum.store(t->latsum.load(std::memory_order_relaxed) + lat, std::memory_order_relaxed);
    c->pending--;
    if (error) {
        benchRun *r = t->run;
        static constexpr char unknown[] = "ERR unknown command";
        if (len >= sizeof(unknown) - 1 && !memcmp(text, unknown, sizeof(unknown) - 1)) {
            /* Stop issuing: the batches in flight still drain. */
            r->stop.store(true, std::memory_order_relaxed);
            recordTrouble(r, r->skiptext, nullptr, text, len);
        } else {
            recordTrouble(r, r->errtext, &r->errors, text, len);
        }
    }
    return true;
}

/* Counts the replies in buf[0..len) with the scanner; keeps an unfinished
 * tail in the client's carry-over buffer. False when the client was dropped. */
bool scanReplies(benchClient *c, const char *buf, size_t len, uint64_t now) {
    if (c->ilen) {
        if (c->ilen + len > c->icap) {
            c->icap = (c->ilen + len) * 2;
            c->ibuf = static_cast<char *>(zrealloc(c->ibuf, c->icap));
        }
        memcpy(c->ibuf + c->ilen, buf, len);
        c->ilen += len;
        buf = c->ibuf;
        len = c->ilen;
    }
    size_t off = 0;
    while (off < len) {
        const char *p = buf + off;
        int rc = zbScanReply(p, len - off, &c->scan);
        if (rc == 0) break;
        if (rc < 0) {
            clientFail(c, "Protocol error: malformed reply");
            return false;
        }
        size_t rlen = c->scan.pos;
        c->scan = zbScanState{};
        off += rlen;
        if (p[0] == '>') continue; /* out-of-band push, not an answer */
        bool error = p[0] == '-' || p[0] == '!';
        const char *text = p + 1;
        size_t tlen = 0;
        if (error) {
            const char *cr = static_cast<const char *>(memchr(p, '\r', rlen));
            if (p[0] == '!') text = cr + 2, tlen = rlen - static_cast<size_t>(cr + 2 - p) - 2;
            else tlen = static_cast<size_t>(cr - text);
        }
        if (!gotReply(c, now, error, text, tlen)) return false;
    }
    size_t rest = len - off;
    if (buf == c->ibuf) {
        memmove(c->ibuf, c->ibuf + off, rest);
    } else if (rest) {
        if (rest > c->icap) {
            c->icap = rest * 2 > 16384 ? rest * 2 : 16384;
            c->ibuf = static_cast<char *>(zrealloc(c->ibuf, c->icap));
        }
        memcpy(c->ibuf, buf + off, rest);
    }
    c->ilen = rest;
    return true;
}

/* The same with the client library's reader, which builds every reply. */
bool readReplies(benchClient *c, const char *buf, size_t len, uint64_t now) {
    if (zolvaReaderFeed(c->reader, buf, len) != ZOLVA_OK) {
        clientFail(c, c->reader->errstr);
        return false;
    }
    while (true) {
        void *obj;
        if (zolvaReaderGetReply(c->reader, &obj) != ZOLVA_OK) {
            clientFail(c, c->reader->errstr);
            return false;
        }
        if (!obj) return true;
        zolvaReply *r = static_cast<zolvaReply *>(obj);
        bool ok = true;
        if (r->type != ZOLVA_REPLY_PUSH)
            ok = gotReply(c, now, r->type == ZOLVA_REPLY_ERROR, r->str, r->type == ZOLVA_REPLY_ERROR ? r->len : 0);
        freeReplyObject(r);
        if (!ok) return false;
    }
}

/* One read through the TLS session; as read() otherwise, with *more set when
 * the library holds further decrypted bytes. */
ssize_t tlsRead(benchClient *c, bool *more) {
    ssize_t n = c->tls->funcs->read(c->tls, c->t->rbuf, READ_CHUNK);
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (n < 0) {
        errno = EIO;
        return c->tls->err == ZOLVA_ERR_EOF ? 0 : -1;
    }
    *more = zolvaSSLPending(c->tls);
    return n;
}

void readHandler(aeEventLoop *, int fd, void *data, int) {
    benchClient *c = static_cast<benchClient *>(data);
    bool more = false;
    /* A write that waited for the peer goes on first. */
    if (c->tls && c->sent < c->tosend) {
        flushClient(c);
        if (c->fd < 0) return;
    }
    ssize_t n = c->tls ? tlsRead(c, &more) : read(fd, c->t->rbuf, READ_CHUNK);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        clientFail(c, n == 0 ? "Server closed the connection" : strerror(errno));
        return;
    }
    uint64_t now = nowNs();
    size_t len = static_cast<size_t>(n);
    bool ok = opts.fullreader ? readReplies(c, c->t->rbuf, len, now) : scanReplies(c, c->t->rbuf, len, now);
    if (!ok) return;
    /* Decrypted bytes left in the library never make the socket readable. */
    if (more && c->pending) {
        readHandler(nullptr, fd, data, 0);
        return;
    }
    if (c->pending == 0) sendBatch(c);
}

/* ---- Progress and results ---------------------------------------------------- */

int progressLen; /* characters of the progress line on screen */

void showProgressLine(benchRun *r, std::vector<benchThread *> &threads) {
    static uint64_t lastTime, lastReplies, lastLat;
    uint64_t now = nowNs(), replies = 0, lat = 0;
    for (benchThread *t : threads) {
        replies += t->replies.load(std::memory_order_relaxed);
        lat += t->latsum.load(std::memory_order_relaxed);
    }
    if (replies == 0 || lastTime < r->start) lastTime = r->start, lastReplies = 0, lastLat = 0;
    double dt = static_cast<double>(now - lastTime) / 1e9, all = static_cast<double>(now - r->start) / 1e9;
    uint64_t dn = replies - lastReplies;
    double rps = dt > 0 ? static_cast<double>(dn) / dt : 0;
    double overall = all > 0 ? static_cast<double>(replies) / all : 0;
    double avg = dn ? static_cast<double>(lat - lastLat) / static_cast<double>(dn) / 1e6 : 0;
    double avgAll = replies ? static_cast<double>(lat) / static_cast<double>(replies) / 1e6 : 0;
    int len = printf("\r%s: rps=%.1f (overall: %.1f) avg_msec=%.3f (overall: %.3f)", r->title, rps, overall, avg,
                     avgAll);
    if (len - 1 < progressLen) printf("%*s", progressLen - len + 1, "");
    progressLen = len - 1;
    fflush(stdout);
    lastTime = now, lastReplies = replies, lastLat = lat;
}

void clearProgressLine() {
    if (!progressLen) return;
    printf("\r%*s\r", progressLen, "");
    progressLen = 0;
}

struct progressTimerData {
    benchRun *run;
    std::vector<benchThread *> *threads;
};

int progressTimer(aeEventLoop *, long long, void *data) {
    progressTimerData *p = static_cast<progressTimerData *>(data);
    showProgressLine(p->run, *p->threads);
    return PROGRESS_MS;
}

double msec(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

void printResults(benchRun *r, const zbHistogram *h, uint64_t elapsed) {
    double secs = static_cast<double>(elapsed) / 1e9;
    double rps = secs > 0 ? static_cast<double>(h->count) / secs : 0;
    double avg = h->count ? static_cast<double>(h->sum) / static_cast<double>(h->count) : 0;
    uint64_t min = h->count ? h->min : 0;
    if (opts.csv) {
        printf("\"%s\",\"%.2f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\",\"%.3f\"\n", r->title, rps, avg / 1e6,
               msec(min), msec(zbHistPercentile(h, 50)), msec(zbHistPercentile(h, 95)),
               msec(zbHistPercentile(h, 99)), msec(h->max));
    } else if (opts.quiet) {
        printf("%s: %.2f requests per second, p50=%.3f msec\n", r->title, rps, msec(zbHistPercentile(h, 50)));
    } else {
        printf("====== %s ======\n", r->title);
        printf("  %llu requests completed in %.2f seconds\n", static_cast<unsigned long long>(h->count), secs);
        printf("  %d parallel clients\n", opts.clients);
        printf("  %lld bytes payload\n", opts.datasize);
        printf("  pipeline depth %d\n", opts.pipeline);
        printf("  %.2f requests per second\n", rps);
        printf("  latency (msec): min=%.3f avg=%.3f p50=%.3f p95=%.3f p99=%.3f max=%.3f\n\n", msec(min), avg / 1e6,
               msec(zbHistPercentile(h, 50)), msec(zbHistPercentile(h, 95)), msec(zbHistPercentile(h, 99)),
               msec(h->max));
    }
    fflush(stdout);
}

void printSkipped(const char *title, const char *why) {
    FILE *out = opts.csv ? stderr : stdout;
    fprintf(out, "%s: skipped, the server does not know the command (%s)\n", title, why);
    if (!opts.quiet && !opts.csv) fputc('\n', out);
    fflush(out);
}

/* ---- Running a test -------------------------------------------------------- */

void threadMain(benchThread *t) {
    for (benchClient *c : t->clients) sendBatch(c);
    if (t->active > 0) aeMain(t->el);
    std::lock_guard<std::mutex> lock(doneMu);
    threadsDone++;
    doneCv.notify_one();
}

/* Runs one formatted request opts.requests times over every client. */
void runTest(const char *title, const char *cmd, size_t cmdlen) {
    benchRun run;
    run.title = title;
    run.requests = opts.requests;
    run.cmdlen = cmdlen;
    if (opts.keyspace) {
        size_t n = zbFindRandMarks(cmd, cmdlen, nullptr, 0);
        run.randpos.resize(n);
        zbFindRandMarks(cmd, cmdlen, run.randpos.data(), n);
    }

    /* The request buffer: shared when nothing is patched, else one per client. */
    size_t olen = cmdlen * static_cast<size_t>(opts.pipeline);
    char *shared = static_cast<char *>(zmalloc(olen));
    for (int j = 0; j < opts.pipeline; j++) memcpy(shared + static_cast<size_t>(j) * cmdlen, cmd, cmdlen);

    /* --cluster: which master each client talks to in this test. */
    std::vector<int> target(static_cast<size_t>(opts.clients), -1);
    if (opts.cluster) {
        bool haveKey = zbFirstKeySpan(cmd, cmdlen, &run.keyoff, &run.keylen);
        bool randomKey = false;
        for (size_t off : run.randpos) randomKey |= off >= run.keyoff && off < run.keyoff + run.keylen;
        int fixed = haveKey && !randomKey ? slotOwner[keyHashSlot(cmd + run.keyoff, static_cast<int>(run.keylen))]
                                          : -1;
        for (int i = 0; i < opts.clients; i++)
            target[static_cast<size_t>(i)] = fixed >= 0 ? fixed : i % static_cast<int>(masters.size());
        run.spreadKeys = randomKey;
    }

    int maxfd = 0;
    for (int i = 0; i < opts.clients; i++) {
        if (pool[i] >= 0 && poolMaster[i] != target[static_cast<size_t>(i)]) closePooled(i);
        if (pool[i] < 0) pool[i] = openClientSocket(i, target[static_cast<size_t>(i)]);
        if (pool[i] > maxfd) maxfd = pool[i];
    }

    int nthreads = opts.threads > 0 ? opts.threads : 1;
    if (nthreads > opts.clients) nthreads = opts.clients;
    std::vector<benchThread *> threads;
    for (int i = 0; i < nthreads; i++) {
        benchThread *t = new benchThread;
        t->el = aeCreateEventLoop(maxfd + 64);
        if (!t->el) {
            fprintf(stderr, "Cannot create an event loop: %s\n", strerror(errno));
            exit(1);
        }
        t->run = &run;
        t->rbuf = static_cast<char *>(zmalloc(READ_CHUNK));
        t->hist = static_cast<zbHistogram *>(zmalloc(sizeof(zbHistogram)));
        zbHistReset(t->hist);
        t->rng = (nowNs() ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1))) | 1;
        threads.push_back(t);
    }
    std::vector<benchClient> clients(static_cast<size_t>(opts.clients));
    for (int i = 0; i < opts.clients; i++) {
        benchClient *c = &clients[static_cast<size_t>(i)];
        memset(c, 0, sizeof(*c));
        c->idx = i;
        c->master = target[static_cast<size_t>(i)];
        c->fd = pool[i];
        c->tls = tlsPool ? tlsPool[i] : nullptr;
        c->t = threads[static_cast<size_t>(i % nthreads)];
        if (run.randpos.empty()) {
            c->obuf = shared;
        } else {
            c->obuf = static_cast<char *>(zmalloc(olen));
            memcpy(c->obuf, shared, olen);
        }
        if (opts.fullreader) c->reader = zolvaReaderCreate();
        if (aeCreateFileEvent(c->t->el, c->fd, AE_READABLE, readHandler, c) == AE_ERR) {
            fprintf(stderr, "Cannot watch a socket: %s\n", strerror(errno));
            exit(1);
        }
        c->t->clients.push_back(c);
        c->t->active++;
    }

    progressTimerData ptd = {&run, &threads};
    threadsDone = 0;
    run.start = nowNs();
    if (opts.threads == 0) {
        if (showProgress) aeCreateTimeEvent(threads[0]->el, PROGRESS_MS, progressTimer, &ptd, nullptr);
        threadMain(threads[0]);
    } else {
        std::vector<std::thread> workers;
        for (benchThread *t : threads) workers.emplace_back(threadMain, t);
        std::unique_lock<std::mutex> lock(doneMu);
        while (threadsDone < nthreads) {
            doneCv.wait_for(lock, std::chrono::milliseconds(PROGRESS_MS));
            if (showProgress && threadsDone < nthreads) showProgressLine(&run, threads);
        }
        lock.unlock();
        for (std::thread &w : workers) w.join();
    }
    if (showProgress) clearProgressLine();

    zbHistogram *h = static_cast<zbHistogram *>(zmalloc(sizeof(zbHistogram)));
    zbHistReset(h);
    uint64_t end = run.start;
    for (benchThread *t : threads) {
        zbHistMerge(h, t->hist);
        if (t->end > end) end = t->end;
    }

    if (run.skiptext[0]) printSkipped(title, run.skiptext);
    else if (h->count || !run.dropped) printResults(&run, h, end - run.start);
    if (run.errors) {
        fprintf(stderr, "%s: %lld error replies, the first: %s\n", title, run.errors, run.errtext);
        exitStatus = 1;
    }
    if (run.dropped) {
        fprintf(stderr, "%s: %lld connections lost, the first: %s\n", title, run.dropped, run.droptext);
        exitStatus = 1;
    }

    for (benchClient &c : clients) {
        if (c.obuf != shared) zfree(c.obuf);
        zfree(c.ibuf);
        if (c.reader) zolvaReaderFree(c.reader);
        /* A client stopped mid-batch (by a skip) would see stale replies next time. */
        if (c.fd >= 0 && (c.pending || c.ilen)) closePooled(c.idx);
    }
    for (benchThread *t : threads) {
        aeDeleteEventLoop(t->el);
        zfree(t->rbuf);
        zfree(t->hist);
        delete t;
    }
    zfree(h);
    zfree(shared);
}

/* Formats argv and runs it. */
void runCommandTest(const char *title, std::vector<const char *> argv) {
    char *cmd;
    long long len = zolvaFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), nullptr);
    if (len < 0) {
        fprintf(stderr, "Out of memory\n");
        exit(1);
    }
    runTest(title, cmd, static_cast<size_t>(len));
    zolvaFreeCommand(cmd);
}

/* ---- The tests ----------------------------------------------------------- */

const char *const testNames[] = {
    "PING_INLINE", "PING_MBULK", "SET",  "GET",  "INCR",    "LPUSH",      "RPUSH",      "LPOP",       "RPOP",
    "SADD",        "HSET",       "SPOP", "ZADD", "ZPOPMIN", "LRANGE_100", "LRANGE_300", "LRANGE_500", "LRANGE_600",
    "MSET",        "CONNECT",
};

bool selected(const char *name) { return !opts.tests || zbListHas(opts.tests, name); }

/* LPUSH of LIST_FILL elements for the LRANGE tests. False when the server
 * does not know LPUSH (the LRANGE tests are then skipped). */
bool fillList() {
    std::vector<const char *> argv = {"LPUSH", "mylist"};
    for (int i = 0; i < LIST_FILL; i++) argv.push_back(payload);
    zolvaReply *r = controlCommand(static_cast<int>(argv.size()), argv.data());
    bool ok = true;
    if (r->type == ZOLVA_REPLY_ERROR) {
        if (!strncmp(r->str, "ERR unknown command", 19)) {
            ok = false;
        } else {
            fprintf(stderr, "Filling the list for LRANGE failed: %s\n", r->str);
            exitStatus = 1;
        }
    }
    freeReplyObject(r);
    return ok;
}

/* CONNECT: every request is a fresh connection (with --tls, a full
 * handshake), one PING and the close; what a connection costs. Connections
 * are opened one after the other by each of the --threads threads (at least
 * one). */
void runConnectTest() {
    benchRun run;
    run.title = "CONNECT";
    run.requests = opts.requests;
    int nthreads = opts.threads > 0 ? opts.threads : 1;
    std::vector<zbHistogram *> hists;
    for (int i = 0; i < nthreads; i++) {
        hists.push_back(static_cast<zbHistogram *>(zmalloc(sizeof(zbHistogram))));
        zbHistReset(hists.back());
    }
    auto work = [&run](zbHistogram *h) {
        while (run.issued.fetch_add(1, std::memory_order_relaxed) < run.requests) {
            uint64_t start = nowNs();
            zolvaContext *c = openConnection();
            zolvaReply *r = static_cast<zolvaReply *>(zolvaCommand(c, "PING"));
            if (!r) connectFailed(c->errstr);
            freeReplyObject(r);
            zolvaFree(c);
            zbHistRecord(h, nowNs() - start);
        }
    };
    run.start = nowNs();
    std::vector<std::thread> workers;
    for (int i = 0; i < nthreads; i++) workers.emplace_back(work, hists[static_cast<size_t>(i)]);
    for (std::thread &w : workers) w.join();
    uint64_t end = nowNs();
    for (int i = 1; i < nthreads; i++) zbHistMerge(hists[0], hists[static_cast<size_t>(i)]);
    printResults(&run, hists[0], end - run.start);
    for (zbHistogram *h : hists) zfree(h);
}

void runTests() {
    const char *d = payload;
    if (selected("PING_INLINE")) runTest("PING_INLINE", "PING\r\n", 6);
    if (selected("PING_MBULK")) runCommandTest("PING_MBULK", {"PING"});
    if (selected("SET")) runCommandTest("SET", {"SET", "key:__rand_int__", d});
    if (selected("GET")) runCommandTest("GET", {"GET", "key:__rand_int__"});
    if (selected("INCR")) runCommandTest("INCR", {"INCR", "counter:__rand_int__"});
    if (selected("LPUSH")) runCommandTest("LPUSH", {"LPUSH", "mylist", d});
    if (selected("RPUSH")) runCommandTest("RPUSH", {"RPUSH", "mylist", d});
    if (selected("LPOP")) runCommandTest("LPOP", {"LPOP", "mylist"});
    if (selected("RPOP")) runCommandTest("RPOP", {"RPOP", "mylist"});
    if (selected("SADD")) runCommandTest("SADD", {"SADD", "myset", "element:__rand_int__"});
    if (selected("HSET")) runCommandTest("HSET", {"HSET", "myhash", "element:__rand_int__", d});
    if (selected("SPOP")) runCommandTest("SPOP", {"SPOP", "myset"});
    if (selected("ZADD")) runCommandTest("ZADD", {"ZADD", "myzset", "0", "element:__rand_int__"});
    if (selected("ZPOPMIN")) runCommandTest("ZPOPMIN", {"ZPOPMIN", "myzset"});
    static const struct {
        const char *name, *last;
    } ranges[] = {{"LRANGE_100", "99"}, {"LRANGE_300", "299"}, {"LRANGE_500", "499"}, {"LRANGE_600", "599"}};
    bool filled = false, haveList = true;
    for (const auto &rg : ranges) {
        if (!selected(rg.name)) continue;
        if (!filled) haveList = fillList(), filled = true;
        if (!haveList) {
            printSkipped(rg.name, "ERR unknown command 'LPUSH'");
            continue;
        }
        runCommandTest(rg.name, {"LRANGE", "mylist", "0", rg.last});
    }
    if (selected("MSET")) {
        std::vector<const char *> argv = {"MSET"};
        for (int i = 0; i < 10; i++) argv.push_back("key:__rand_int__"), argv.push_back(d);
        runCommandTest("MSET (10 keys)", argv);
    }
    /* Only on request: a default run would use up the local ports. */
    if (opts.tests && selected("CONNECT")) runConnectTest();
}

void usage(FILE *out) {
    fprintf(out,
            "Usage: zolva-benchmark [options] [--] [command args...]\n"
            "\n"
            "  -h <host>        server host name (default 127.0.0.1)\n"
            "  -p <port>        server port (default 6379)\n"
            "  -s <socket>      server Unix socket (overrides host and port)\n"
            "  -a <password>    password for AUTH\n"
            "  --user <name>    user name for AUTH (needs -a)\n"
            "  -c <clients>     parallel connections (default 50)\n"
            "  -n <requests>    requests per test (default 100000)\n"
            "  -d <size>        bytes of SET/GET value data (default 3)\n"
            "  -P <depth>       requests in flight per connection (default 1: no pipelining)\n"
            "  -r <keyspace>    replace __rand_int__ in keys and arguments with a random\n"
            "                   12-digit number below <keyspace>\n"
            "  -3               speak protocol version 3 (HELLO 3 on connect)\n"
            "  --threads <n>    split the connections over n threads, each with its own loop\n"
            "  -t <tests>       comma-separated tests to run (case-insensitive)\n"
            "  -q               quiet: one line per test with its throughput\n"
            "  --csv            CSV output: a header line and one line per test\n"
            "  -l               loop: run the tests forever\n"
            "  --reader         build every reply with the client library's reader instead of\n"
            "                   only finding where replies end (slower; for checking)\n"
            "  --cluster        the server is a cluster node: spread the clients over the\n"
            "                   masters and send each request to the master of its key\n"
            "                   (random keys are picked per master; a fixed key goes to\n"
            "                   its master)\n"
            "  --tls            connect over TLS\n"
            "  --sni <host>     server name to ask for in the TLS handshake\n"
            "  --cacert <file>  CA certificate(s) to verify the server with (default: the\n"
            "                   system's)\n"
            "  --cert <file>    client certificate to present (with --key)\n"
            "  --key <file>     private key of the client certificate\n"
            "  --help           this text\n"
            "\n"
            "Tests: PING_INLINE, PING_MBULK, SET, GET, INCR, LPUSH, RPUSH, LPOP, RPOP, SADD,\n"
            "HSET, SPOP, ZADD, ZPOPMIN, LRANGE_100, LRANGE_300, LRANGE_500, LRANGE_600\n"
            "(read the first 100..600 elements of a list filled with 600), MSET (10 keys),\n"
            "CONNECT (a fresh connection per request, with its TLS handshake under --tls;\n"
            "only when named in -t).\n"
            "A test whose command the server does not know is reported as skipped.\n"
            "\n"
            "Examples:\n"
            "  zolva-benchmark -q -t set,get -n 1000000 -P 32\n"
            "  zolva-benchmark -r 100000 -n 1000000 -- SET key:__rand_int__ value\n"
            "  zolva-benchmark -n 100000 LPUSH list:__rand_int__ x\n");
}

} // namespace

int main(int argc, char **argv) {
    char err[256];
    int rc = zbParseOptions(argc, argv, &opts, err, sizeof(err));
    if (rc == ZB_PARSE_HELP) {
        usage(stdout);
        return 0;
    }
    if (rc == ZB_PARSE_ERR) {
        fprintf(stderr, "zolva-benchmark: %s\n", err);
        return 1;
    }
    if (opts.tests && !opts.cmdargc) {
        char bad[128];
        if (zbListUnknown(opts.tests, testNames, sizeof(testNames) / sizeof(testNames[0]), bad, sizeof(bad))) {
            fprintf(stderr, "zolva-benchmark: unknown test '%s' (try --help)\n", bad);
            return 1;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (opts.socketpath) snprintf(endpoint, sizeof(endpoint), "%s", opts.socketpath);
    else snprintf(endpoint, sizeof(endpoint), "%s:%d", opts.host, opts.port);
    showProgress = !opts.csv && isatty(STDOUT_FILENO);

    /* Room for every client's socket. */
    struct rlimit rl;
    rlim_t want = static_cast<rlim_t>(opts.clients) + 128;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < want) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    if (opts.tls) {
        const char *why = nullptr;
        sslCtx = zolvaCreateSSLContext(opts.cacert, nullptr, opts.cert, opts.key, opts.sni, &why);
        if (!sslCtx) {
            fprintf(stderr, "Could not create an SSL context: %s\n", why);
            return 1;
        }
    }
    control = openConnection(); /* fails at once when the server cannot be reached */
    if (opts.cluster && !loadClusterSlots()) return 1;
    payload = static_cast<char *>(zmalloc(static_cast<size_t>(opts.datasize) + 1));
    memset(payload, 'x', static_cast<size_t>(opts.datasize));
    payload[opts.datasize] = '\0';
    pool = static_cast<int *>(zmalloc(sizeof(int) * static_cast<size_t>(opts.clients)));
    poolMaster = static_cast<int *>(zmalloc(sizeof(int) * static_cast<size_t>(opts.clients)));
    for (int i = 0; i < opts.clients; i++) pool[i] = -1;
    if (opts.tls)
        tlsPool = static_cast<zolvaContext **>(zcalloc(sizeof(zolvaContext *) * static_cast<size_t>(opts.clients)));

    if (opts.csv)
        printf("\"test\",\"rps\",\"avg_latency_ms\",\"min_latency_ms\",\"p50_latency_ms\",\"p95_latency_ms\","
               "\"p99_latency_ms\",\"max_latency_ms\"\n");

    char title[128];
    if (opts.cmdargc) {
        size_t off = 0;
        for (int i = 0; i < opts.cmdargc && off + 1 < sizeof(title); i++)
            off += static_cast<size_t>(snprintf(title + off, sizeof(title) - off, "%s%s", i ? " " : "",
                                                opts.cmdargv[i]));
    }
    do {
        if (opts.cmdargc) {
            std::vector<const char *> cmd(opts.cmdargv, opts.cmdargv + opts.cmdargc);
            runCommandTest(title, cmd);
        } else {
            runTests();
        }
    } while (opts.loop);

    for (int i = 0; i < opts.clients; i++) closePooled(i);
    zfree(pool);
    zfree(poolMaster);
    zfree(tlsPool);
    zolvaFreeSSLContext(sslCtx);
    zfree(payload);
    if (control) zolvaFree(control);
    return exitStatus;
}
