/* zolva-cli: the command-line client.
 *
 * One-shot when a command is given on the command line, interactive at a
 * terminal otherwise (a prompt with line editing, history and completion),
 * and a line reader of commands when standard input is a pipe. The tools
 * (--pipe, --scan, --bigkeys, --stat, --latency) each run alone, and so
 * does --eval, a script from a file, with the debugger console of --ldb
 * (cliscript.h). */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef ZOLVA_CLI_EDITLINE
#include <editline/readline.h>
#endif

#include "base/util.h"
#include "cliargs.h"
#include "clicluster.h"
#include "commanddocs.h"
#include "cliformat.h"
#include "cliscript.h"
#include "rivuver.h"
#include "rivuver_tls.h"

// Printed by -v, --version and the interactive help header.
#define CLI_VERSION "0.1.0"

namespace {

// Filled once by parseOptions. Later, redirections and the "connect" command rewrite host, port
// and socket, and a successful HELLO rewrites proto.
struct cliConfig {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string socket;
    std::string user;
    std::string auth;
    bool authSet = false;
    int db = 0;
    int proto = 2;
    // Times a one-shot command runs (-1 means forever). The tools read it as a count of lines,
    // samples or rounds.
    long long repeat = 1;
    // Seconds between repeats; the tools use their own default when it is 0.
    double interval = 0;
    bool stdinLast = false;
    bool exitOnError = false;
    cliOutputMode mode = CLI_OUT_TTY;
    // Set by --raw, --no-raw or --csv; when unset, main switches to raw output if stdout is not a
    // terminal.
    bool modeChosen = false;
    bool pipe = false;
    bool scan = false;
    std::string pattern;
    bool latency = false;
    bool stat = false;
    bool bigkeys = false;
    bool memkeys = false;
    bool latencyHistory = false;
    bool latencyDist = false;
    std::string evalFile;
    cliLdbMode ldb = CLI_LDB_NONE;
    bool tls = false;
    bool cluster = false;  /* -c: follow MOVED and ASK */
    // 0 when --cluster is absent. Otherwise the argv index where the cluster tool's own words
    // begin.
    int clusterTool = 0;   /* --cluster: argv index of its first word */
    std::string sni;
    std::string cacert;
    std::string cacertdir;
    std::string cert;
    std::string key;
};

cliConfig config;
// The one connection that every send uses. It is null while disconnected, and runCommand
// reconnects lazily.
zolvaContext *ctx = nullptr;
/* What the session said that a reconnect must say again. */
std::vector<std::string> rememberedAuth;
// The argv of the last successful HELLO, or HELLO 3 from -3. cliConnect sends it again on each new
// connection.
std::vector<std::string> rememberedHello;
// The selected database, shown in the prompt and sent again as SELECT after a reconnect.
int currentDb = 0;
// A database number from a SELECT queued inside MULTI, or -1. It takes effect only when EXEC runs.
int queuedDb = -1;
// Set by any error reply. With -e it turns the exit status into 1.
bool sawErrorReply = false;

/* Command name -> (arity, first key, last key, step, groups), from COMMAND. */
struct cliCommandInfo {
    // Arity counts the command name itself; a negative arity means at least that many words.
    long long arity = 0, first = 0, last = 0, step = 0;
    std::vector<std::string> flags, groups;
};
// Keyed by lower-case name. It is filled lazily by loadCommandTable and used for help, completion
// and argument hints.
std::map<std::string, cliCommandInfo> commandTable;

std::string lower(std::string s) {
    for (auto &ch : s) ch = (char)tolower((unsigned char)ch);
    return s;
}

// A Unix socket, when set, takes the place of host and port.
std::string endpointName() {
    if (!config.socket.empty()) return config.socket;
    return config.host + ":" + std::to_string(config.port);
}

void printReply(const zolvaReply *r) {
    // The same formatter as one-shot and interactive output, so push messages look like replies.
    std::string text = cliFormatReply(r, config.mode);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// Push messages are printed as they arrive and freed here after printing.
void pushCallback(void *, void *reply) {
    printReply((zolvaReply *)reply);
    freeReplyObject(reply);
}

// Pointer and length arrays let any bytes go out at their exact size.
zolvaReply *sendArgv(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (auto &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return (zolvaReply *)zolvaCommandArgv(ctx, (int)argv.size(), argv.data(), lens.data());
}

/* Replays AUTH, HELLO and SELECT; a refusal is shown but keeps the
 * connection, as the server itself would. */
bool replaySessionState() {
    // The lambda returns false only when nothing came back. An error reply is printed and flagged,
    // but the replay goes on.
    auto run = [](const std::vector<std::string> &args) {
        zolvaReply *r = sendArgv(args);
        if (!r) return false;
        if (r->type == ZOLVA_REPLY_ERROR) {
            fprintf(stderr, "%s: %.*s\n", args[0].c_str(), (int)r->len, r->str);
            sawErrorReply = true;
        }
        freeReplyObject(r);
        return true;
    };
    // AUTH, HELLO and SELECT are replayed in that order; the first send that gets no reply stops
    // the replay and fails the connect.
    if (!rememberedAuth.empty() && !run(rememberedAuth)) return false;
    if (!rememberedHello.empty() && !run(rememberedHello)) return false;
    // SELECT is sent only for a nonzero database.
    if (currentDb != 0 && !run({"SELECT", std::to_string(currentDb)})) return false;
    return true;
}

/* The TLS settings, made once for every connection of the session. */
zolvaSSLContext *sslContext(bool quiet) {
    // The static holds the context across reconnects. Because ssl stays null after a failure, the
    // next call tries again.
    static zolvaSSLContext *ssl = nullptr;
    if (ssl) return ssl;
    // An empty option is passed as null rather than as an empty path.
    auto opt = [](const std::string &v) { return v.empty() ? nullptr : v.c_str(); };
    const char *err = nullptr;
    ssl = zolvaCreateSSLContext(opt(config.cacert), opt(config.cacertdir), opt(config.cert), opt(config.key),
                                opt(config.sni), &err);
    if (!ssl && !quiet) fprintf(stderr, "Could not create an SSL context: %s\n", err ? err : "unknown error");
    return ssl;
}

bool cliConnect(bool quiet) {
    // Every connect replaces the old context, so a failed attempt leaves ctx null.
    if (ctx) zolvaFree(ctx);
    ctx = config.socket.empty() ? zolvaConnect(config.host.c_str(), config.port)
                                : zolvaConnectUnix(config.socket.c_str());
    // The TLS handshake is started only on a plain connection that succeeded.
    if (ctx && !ctx->err && config.tls) {
        zolvaSSLContext *ssl = sslContext(quiet);
        if (!ssl) {
            zolvaFree(ctx);
            ctx = nullptr;
            return false;
        }
        zolvaInitiateSSLWithContext(ctx, ssl);
    }
    if (!ctx || ctx->err) {
        if (!quiet)
            fprintf(stderr, "Could not connect to %s: %s\n", endpointName().c_str(),
                    ctx ? ctx->errstr : "Out of memory");
        if (ctx) zolvaFree(ctx);
        ctx = nullptr;
        return false;
    }
    // The push callback is installed before the replay, so pushes that arrive during the replay
    // are printed too.
    zolvaSetPushCallback(ctx, pushCallback);
    // If the replay fails, the fresh connection is dropped entirely and ctx stays null.
    if (!replaySessionState()) {
        if (!quiet) fprintf(stderr, "Error: %s\n", ctx->errstr);
        zolvaFree(ctx);
        ctx = nullptr;
        return false;
    }
    return true;
}

/* True when the server closed the connection while we were idle, so a
 * command can go to a fresh connection instead of being lost. */
bool peerClosed() {
    // No context, or one already in error, counts as closed so the caller reconnects.
    if (!ctx || ctx->err) return true;
    pollfd p = {ctx->fd, POLLIN, 0};
    // The poll uses a zero timeout: nothing readable means the idle connection is still there.
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    char b;
    // One byte is peeked without being consumed. 0 is an orderly close, waiting data means the
    // connection is alive, and EAGAIN means nothing has arrived yet.
    ssize_t n = recv(ctx->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/* Remembers what a successful SELECT, AUTH or HELLO changed. */
void noteSessionChange(const std::vector<std::string> &args, const zolvaReply *r) {
    /* Inside MULTI the reply is QUEUED: nothing has changed yet. */
    bool ok = r->type == ZOLVA_REPLY_STATUS && r->len == 2 && memcmp(r->str, "OK", 2) == 0;
    bool queued = r->type == ZOLVA_REPLY_STATUS && r->len == 6 && memcmp(r->str, "QUEUED", 6) == 0;
    std::string name = lower(args[0]);
    if (name == "select" && args.size() == 2 && ok) {
        // Only a SELECT with exactly one argument and an OK reply moves the prompt's database.
        currentDb = atoi(args[1].c_str());
    } else if (name == "select" && args.size() == 2 && queued) {
        queuedDb = atoi(args[1].c_str());
    } else if (name == "exec" || name == "discard") {
        /* A SELECT queued in the transaction took effect only if EXEC ran it. */
        if (name == "exec" && queuedDb >= 0 && r->type == ZOLVA_REPLY_ARRAY) currentDb = queuedDb;
        queuedDb = -1;
    } else if (name == "auth" && ok) {
        // The whole argv is kept, user name and password included, to be sent again on reconnects.
        rememberedAuth = args;
    } else if (name == "hello" && (r->type == ZOLVA_REPLY_MAP || r->type == ZOLVA_REPLY_ARRAY)) {
        rememberedHello = args;
        // The second word is the protocol version, so "HELLO 3" sets proto to 3.
        if (args.size() >= 2) config.proto = atoi(args[1].c_str());
    }
}

bool isSubscribeCommand(const std::string &name) {
    std::string n = lower(name);
    // After these commands the connection only delivers messages; runCommand then hands it to
    // subscribedLoop.
    return n == "subscribe" || n == "psubscribe" || n == "monitor";
}

/* Prints messages as they come until the connection ends (Ctrl-C leaves). */
int subscribedLoop() {
    while (true) {
        void *reply = nullptr;
        // Each call blocks for the next message. The loop ends only when reading fails.
        if (zolvaGetReply(ctx, &reply) != ZOLVA_OK) {
            fprintf(stderr, "Error: %s\n", ctx->errstr);
            return 1;
        }
        printReply((zolvaReply *)reply);
        freeReplyObject(reply);
    }
}

/* With -c: while the reply is a redirection, moves the session to the node
 * it names (ASKING first for ASK) and sends the command again there. The
 * prompt then shows the new node. */
zolvaReply *followRedirections(const std::vector<std::string> &args, zolvaReply *r) {
    zolvaRedirect to;
    // At most 16 hops are followed. After that, the last reply is returned as it is, even if it is
    // still a redirection.
    for (int hops = 0; r && hops < 16 && zolvaParseRedirect(r, &to) != ZOLVA_REDIRECT_NONE; hops++) {
        freeReplyObject(r);
        printf("-> Redirected to slot [%d] located at %s:%d\n", to.slot, to.host, to.port);
        // The session moves to the named node for good: later commands, reconnects and the prompt
        // all use it.
        config.host = to.host;
        config.port = to.port;
        config.socket.clear();
        // cliConnect replays AUTH, HELLO and SELECT on the new node before the command is sent
        // again.
        if (!cliConnect(false)) return nullptr;
        if (to.kind == ZOLVA_REDIRECT_ASK) {
            // ASKING goes out only for an ASK redirection, right before the resent command on the
            // same connection.
            zolvaReply *ok = sendArgv({"ASKING"});
            if (!ok) return nullptr;
            freeReplyObject(ok);
        }
        r = sendArgv(args);
    }
    return r;
}

/* Runs one command and prints its reply; 1 on a connection failure. */
int runCommand(const std::vector<std::string> &args) {
    // ctx is null after an earlier failure; this connects again before sending.
    if (!ctx && !cliConnect(false)) return 1;
    zolvaReply *r = sendArgv(args);
    if (config.cluster) {
        r = followRedirections(args, r);
        // A failed connect during a redirection leaves ctx null, which counts as a connection
        // failure.
        if (!ctx) return 1;
    }
    if (!r && ctx->err == ZOLVA_ERR_EOF && lower(args[0]) == "shutdown") {
        /* A server that shut down closes the connection: that is its answer. */
        zolvaFree(ctx);
        ctx = nullptr;
        return 0;
    }
    // A dropped connection is freed here, so the next command reconnects.
    if (!r) {
        fprintf(stderr, "Error: %s\n", ctx->err == ZOLVA_ERR_EOF ? "Server closed the connection" : ctx->errstr);
        zolvaFree(ctx);
        ctx = nullptr;
        return 1;
    }
    if (r->type == ZOLVA_REPLY_ERROR) sawErrorReply = true;
    // Session bookkeeping sees every reply, errors included, before it is printed.
    noteSessionChange(args, r);
    printReply(r);
    freeReplyObject(r);
    // After a subscribe command, control stays in subscribedLoop and does not return to the caller
    // until reading fails.
    if (isSubscribeCommand(args[0])) return subscribedLoop();
    return 0;
}

void sleepSeconds(double s) {
    if (s <= 0) return;
    timespec ts;
    // The seconds are split into whole and fractional parts: 1.25 becomes 1 s and 250000000 ns.
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

// Reads until end of file, retrying reads that a signal interrupted; any other error returns
// false.
bool readAll(int fd, std::string &out) {
    char buf[16384];
    while (true) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, (size_t)n);
    }
}

/* ---- Tools --------------------------------------------------------------- */

long long mstime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock makes differences immune to changes of the wall-clock time.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long ustime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Streams standard input (a request stream) to the server while reading
 * replies, then an ECHO of a random mark tells when the last reply is in. */
int pipeMode() {
    if (!cliConnect(false)) return 1;
    // 40 hex characters plus the NUL that snprintf leaves after the last pair.
    char mark[41];
    {
        unsigned char rnd[20];
        int fd = open("/dev/urandom", O_RDONLY);
        // If /dev/urandom cannot be opened or read, the bytes come from rand() instead.
        if (fd < 0 || read(fd, rnd, sizeof(rnd)) != (ssize_t)sizeof(rnd)) {
            for (auto &b : rnd) b = (unsigned char)(rand() & 0xff);
        }
        if (fd >= 0) close(fd);
        // Each byte becomes two hex digits. Each snprintf writes a NUL that the next pair
        // overwrites; the last one ends the string at mark[40].
        for (int i = 0; i < 20; i++) snprintf(mark + 2 * i, 3, "%02x", rnd[i]);
    }
    // The ECHO of the mark, written directly in the request encoding; $40 is the mark's length.
    std::string tail = "*2\r\n$4\r\nECHO\r\n$40\r\n" + std::string(mark, 40) + "\r\n";
    int sfd = ctx->fd;
    // A nonblocking socket keeps the poll loop from stalling on a full send buffer.
    fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
    /* Over TLS the bytes go through the context's layer, which now must
     * treat "would block" as "later". */
    ctx->flags &= ~ZOLVA_BLOCK;
    // Maps the TLS write result onto the conventions of write(): 0 (nothing written yet) becomes
    // -1 with EAGAIN, and a negative result becomes -1 with EIO.
    auto pipeWrite = [&](const char *p, size_t len) -> ssize_t {
        if (!config.tls) return write(sfd, p, len);
        ssize_t w = zolvaSSLWriteRaw(ctx, p, len);
        if (w == 0) errno = EAGAIN, w = -1;
        else if (w < 0) errno = EIO;
        return w;
    };
    // Maps the context's read onto read(): 0 means nothing is decrypted yet (EAGAIN), and an error
    // caused by the server closing becomes 0, like end of file.
    auto pipeRead = [&](char *p, size_t len) -> ssize_t {
        if (!config.tls) return read(sfd, p, len);
        ssize_t n = ctx->funcs->read(ctx, p, len);
        if (n == 0) errno = EAGAIN, n = -1;
        else if (n < 0) n = ctx->err == ZOLVA_ERR_EOF ? 0 : (errno = EIO, -1);
        return n;
    };
    std::string out;
    size_t outpos = 0;
    bool stdinDone = false, tailSent = false, gotMark = false;
    long long replies = 0, errors = 0;
    char buf[65536];
    while (!gotMark) {
        // Standard input is read only while less than one buffer, 64 KiB, of unsent data is
        // waiting. This keeps memory bounded when the server reads slowly.
        if (!stdinDone && out.size() - outpos < sizeof(buf)) {
            ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, (size_t)n);
            } else if (n == 0) {
                stdinDone = true;
            } else if (errno != EINTR) {
                perror("stdin");
                return 1;
            }
        }
        // The tail is appended exactly once, after all of stdin, so its reply is the last one the
        // server sends.
        if (stdinDone && !tailSent) {
            out += tail;
            tailSent = true;
            fprintf(stderr, "All data transferred. Waiting for the last reply...\n");
        }
        pollfd p = {sfd, POLLIN, 0};
        if (outpos < out.size()) p.events |= POLLOUT;
        /* Bytes the TLS layer already decrypted never show up in poll. */
        bool pending = config.tls && zolvaSSLPending(ctx);
        // The poll timeout is 0 when TLS holds decrypted bytes. Otherwise it is 1000 ms once stdin
        // is done or output is pending, and 0 in the remaining case so the loop returns at once to
        // read stdin.
        if (poll(&p, 1, pending ? 0 : stdinDone || outpos < out.size() ? 1000 : 0) < 0 && errno != EINTR) return 1;
        if (pending) p.revents |= POLLIN;
        if (p.revents & POLLOUT) {
            ssize_t w = pipeWrite(out.data() + outpos, out.size() - outpos);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                fprintf(stderr, "Error writing to the server: %s\n", strerror(errno));
                return 1;
            }
            if (w > 0) outpos += (size_t)w;
            // The buffer is emptied once everything is sent. After more than 1 MiB has been sent,
            // the sent prefix is erased so the buffer does not keep growing.
            if (outpos == out.size()) {
                out.clear();
                outpos = 0;
            } else if (outpos > (1 << 20)) {
                out.erase(0, outpos);
                outpos = 0;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = pipeRead(buf, sizeof(buf));
            // A server that closes before the mark comes back is an error.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                fprintf(stderr, "Error reading from the server: %s\n", n == 0 ? "connection closed" : strerror(errno));
                return 1;
            }
            // Raw bytes go straight to the context's reply parser; the context's own read path is
            // not used here.
            if (n > 0 && zolvaReaderFeed(ctx->reader, buf, (size_t)n) != ZOLVA_OK) {
                fprintf(stderr, "Error: %s\n", ctx->reader->errstr);
                return 1;
            }
            // All complete replies are taken off the parser, since one read can hold many.
            while (true) {
                void *rp = nullptr;
                if (zolvaReaderGetReply(ctx->reader, &rp) != ZOLVA_OK) {
                    fprintf(stderr, "Error: %s\n", ctx->reader->errstr);
                    return 1;
                }
                if (!rp) break;
                zolvaReply *r = (zolvaReply *)rp;
                // The mark only counts once the tail has been sent, and it does not count toward
                // replies.
                if (tailSent && r->type == ZOLVA_REPLY_STRING && r->len == 40 && memcmp(r->str, mark, 40) == 0) {
                    gotMark = true;
                } else {
                    replies++;
                    if (r->type == ZOLVA_REPLY_ERROR) {
                        errors++;
                        fprintf(stderr, "%.*s\n", (int)r->len, r->str);
                    }
                }
                freeReplyObject(rp);
            }
        }
    }
    fprintf(stderr, "Last reply received from server.\nerrors: %lld, replies: %lld\n", errors, replies);
    // The exit status is 1 if any reply in the stream was an error.
    return errors ? 1 : 0;
}

/* Walks the whole keyspace with SCAN, handing each key to fn. */
template <typename Fn>
bool scanKeys(const std::string &pattern, Fn fn) {
    // The cursor starts at "0", and a cursor of "0" returned by the server ends the walk.
    std::string cursor = "0";
    do {
        std::vector<std::string> args = {"SCAN", cursor};
        if (!pattern.empty()) {
            args.push_back("MATCH");
            args.push_back(pattern);
        }
        // COUNT 100 asks for about a hundred keys per call.
        args.push_back("COUNT");
        args.push_back("100");
        zolvaReply *r = sendArgv(args);
        if (!r) {
            fprintf(stderr, "Error: %s\n", ctx->errstr);
            return false;
        }
        // Any reply not shaped as [cursor string, key array] ends the walk; it is printed in the
        // terminal form.
        if (r->type != ZOLVA_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != ZOLVA_REPLY_STRING ||
            r->element[1]->type != ZOLVA_REPLY_ARRAY) {
            std::string text = cliFormatReplyTTY(r);
            fprintf(stderr, "SCAN failed: %s", text.c_str());
            freeReplyObject(r);
            return false;
        }
        // The cursor is copied out before the reply is freed.
        cursor.assign(r->element[0]->str, r->element[0]->len);
        zolvaReply *keys = r->element[1];
        // Non-string elements of the key array are skipped.
        for (size_t i = 0; i < keys->elements; i++)
            if (keys->element[i]->type == ZOLVA_REPLY_STRING)
                fn(std::string(keys->element[i]->str, keys->element[i]->len));
        freeReplyObject(r);
    } while (cursor != "0");
    return true;
}

int scanMode() {
    if (!cliConnect(false)) return 1;
    bool ok = scanKeys(config.pattern, [](const std::string &k) {
        // Keys are quoted in the terminal form and printed as raw bytes otherwise.
        std::string text = config.mode == CLI_OUT_TTY ? cliQuoteString(k) : k;
        printf("%s\n", text.c_str());
    });
    return ok ? 0 : 1;
}

/* Biggest key of each type by element count, or (memkeys) by the bytes
 * MEMORY USAGE reports. */
int bigkeysMode(bool memkeys) {
    if (!cliConnect(false)) return 1;
    // Holds, for one type, the size command, its unit, the biggest key so far, and the count and
    // total size of the keys measured.
    struct typeStat {
        const char *sizeCmd;
        const char *unit; /* of the size command's count */
        std::string biggest;
        // Starting at -1 lets even a key of size 0 become the first biggest.
        long long biggestSize = -1;
        long long keys = 0, total = 0;
    };
    std::map<std::string, typeStat> stats = {
        {"string", {"STRLEN", "bytes", "", -1, 0, 0}}, {"list", {"LLEN", "items", "", -1, 0, 0}},
        {"hash", {"HLEN", "fields", "", -1, 0, 0}},     {"set", {"SCARD", "members", "", -1, 0, 0}},
        {"zset", {"ZCARD", "members", "", -1, 0, 0}},
    };
    // MEMORY USAGE reports bytes for every type.
    if (memkeys)
        for (auto &[type, st] : stats) st.unit = "bytes";
    printf("# Scanning the entire keyspace to find the biggest keys per type%s\n\n", memkeys ? " by memory" : "");
    long long sampled = 0;
    bool ok = scanKeys("", [&](const std::string &key) {
        zolvaReply *t = sendArgv({"TYPE", key});
        if (!t) return;
        // A TYPE reply that is not a status line becomes "". Neither that nor any type outside the
        // table matches an entry, so the key is skipped.
        std::string type = t->type == ZOLVA_REPLY_STATUS ? std::string(t->str, t->len) : "";
        freeReplyObject(t);
        auto it = stats.find(type);
        if (it == stats.end()) return;
        zolvaReply *s = memkeys ? sendArgv({"MEMORY", "USAGE", key}) : sendArgv({it->second.sizeCmd, key});
        if (!s) return;
        if (s->type == ZOLVA_REPLY_INTEGER) {
            typeStat &st = it->second;
            sampled++;
            st.keys++;
            st.total += s->integer;
            // Only a strictly greater size replaces the biggest key, so on a tie the first key
            // seen stays.
            if (s->integer > st.biggestSize) {
                st.biggestSize = s->integer;
                st.biggest = key;
                // sampled counts only keys whose size came back as an integer.
                printf("[%05lld] Biggest %-6s found so far %s with %lld %s\n", sampled, type.c_str(),
                       cliQuoteString(key).c_str(), s->integer, st.unit);
            }
        }
        freeReplyObject(s);
    });
    if (!ok) return 1;
    printf("\n-------- summary -------\n\nSampled %lld keys in the keyspace!\n\n", sampled);
    for (auto &[type, st] : stats)
        if (st.keys)
            printf("Biggest %6s found %s has %lld %s\n", type.c_str(), cliQuoteString(st.biggest).c_str(),
                   st.biggestSize, st.unit);
    printf("\n");
    for (auto &[type, st] : stats)
        printf("%lld %s%s with %lld %s (avg size %.2f)\n", st.keys, type.c_str(), type == "hash" ? "es" : "s", st.total, st.unit,
               st.keys ? (double)st.total / (double)st.keys : 0.0);
    return 0;
}

/* Value of "field:" in an INFO text, or "". */
std::string infoField(const std::string &info, const std::string &field) {
    // A field must start a line, so it is searched for after a CRLF; "db1:" never matches inside
    // "db10:".
    size_t p = info.find("\r\n" + field + ":");
    // A field on the very first line has no CRLF before it. For "a:1\r\nb:2", "a" starts at 0 and
    // "b" at 5.
    size_t start = p == std::string::npos ? (info.compare(0, field.size() + 1, field + ":") == 0 ? 0 : p) : p + 2;
    if (start == std::string::npos) return "";
    // Skips the field name and its colon.
    start += field.size() + 1;
    // The value runs to the next CRLF, or to the end of the text.
    size_t end = info.find("\r\n", start);
    return info.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int statMode() {
    if (!cliConnect(false)) return 1;
    long long lastRequests = -1;
    // One second between lines unless -i is given.
    double interval = config.interval > 0 ? config.interval : 1;
    for (long long i = 0;; i++) {
        zolvaReply *r = sendArgv({"INFO"});
        if (!r) {
            fprintf(stderr, "Error: %s\n", ctx->errstr);
            return 1;
        }
        if (r->type != ZOLVA_REPLY_STRING && r->type != ZOLVA_REPLY_VERB) {
            fprintf(stderr, "INFO failed: %s", cliFormatReplyTTY(r).c_str());
            freeReplyObject(r);
            return 1;
        }
        std::string info(r->str, r->len);
        freeReplyObject(r);
        // The header is printed again every 20 lines.
        if (i % 20 == 0) printf("------- data ------ ------ load -----------------------\n"
                                "keys       mem      clients requests            connections\n");
        long long keys = 0;
        // The keys= counts of db0 to db1023 are added up; "keys=5,expires=0" adds 5, because atoll
        // stops at the comma.
        for (int db = 0; db < 1024; db++) {
            std::string v = infoField(info, "db" + std::to_string(db));
            if (v.size() > 5 && v.compare(0, 5, "keys=") == 0) keys += atoll(v.c_str() + 5);
        }
        long long requests = atoll(infoField(info, "total_commands_processed").c_str());
        // The first line has no earlier count, so it shows no difference.
        std::string diff = lastRequests < 0 ? "" : "(+" + std::to_string(requests - lastRequests) + ")";
        lastRequests = requests;
        printf("%-10lld %-8s %-7s %-19s %s\n", keys, infoField(info, "used_memory_human").c_str(),
               infoField(info, "connected_clients").c_str(), (std::to_string(requests) + " " + diff).c_str(),
               infoField(info, "total_connections_received").c_str());
        fflush(stdout);
        // With the default -r of 1 a single line is printed. -r 0 or a negative count keeps
        // printing.
        if (config.repeat > 0 && i + 1 >= config.repeat) return 0;
        sleepSeconds(interval);
    }
}

int latencyMode() {
    if (!cliConnect(false)) return 1;
    long long min = -1, max = 0, total = 0, count = 0;
    long long lastPrint = mstime(), windowStart = lastPrint;
    // --latency-history starts a new line every 15 seconds unless -i is given.
    double historyInterval = config.interval > 0 ? config.interval : 15;
    bool tty = isatty(STDOUT_FILENO);
    while (true) {
        // The round trip of one PING, in microseconds.
        long long start = ustime();
        zolvaReply *r = sendArgv({"PING"});
        if (!r) {
            fprintf(stderr, "\nError: %s\n", ctx->errstr);
            return 1;
        }
        freeReplyObject(r);
        long long us = ustime() - start;
        if (min < 0 || us < min) min = us;
        if (us > max) max = us;
        total += us;
        count++;
        long long now = mstime();
        // With the default -r of 1 this is never true, so sampling runs until interrupted; -r 100
        // stops after 100 samples.
        bool last = config.repeat > 1 && count >= config.repeat;
        // Each history window prints its own statistics and resets them, so every line covers only
        // its own window.
        if (config.latencyHistory && now - windowStart >= (long long)(historyInterval * 1000)) {
            printf("%smin: %.2f, max: %.2f, avg: %.2f (%lld samples) -- %.2f seconds range\n", tty ? "\x1b[0G\x1b[2K" : "",
                   (double)min / 1000, (double)max / 1000, (double)total / (double)count / 1000, count,
                   (double)(now - windowStart) / 1000);
            fflush(stdout);
            min = -1;
            max = total = count = 0;
            windowStart = lastPrint = now;
            // A new window starts right away; the normal print is skipped for this sample.
            continue;
        }
        // At a terminal the line is rewritten after every sample (cursor to column 0, line
        // cleared). Otherwise one line is written per second.
        if (!config.latencyHistory && (tty || last || now - lastPrint >= 1000)) {
            printf("%smin: %.2f, max: %.2f, avg: %.2f (%lld samples) (ms)%s", tty ? "\x1b[0G\x1b[2K" : "",
                   (double)min / 1000, (double)max / 1000, (double)total / (double)count / 1000, count,
                   tty ? "" : "\n");
            fflush(stdout);
            lastPrint = now;
        }
        if (last) {
            if (tty) printf("\n");
            return 0;
        }
        // A 10 ms pause between PINGs.
        sleepSeconds(0.01);
    }
}

/* Each round (-i seconds) prints how many PINGs fell in each power-of-two
 * band of round-trip time, with a bar scaled to the largest band. */
int latencyDistMode() {
    if (!cliConnect(false)) return 1;
    double interval = config.interval > 0 ? config.interval : 1;
    // An -r of 1 or less runs rounds until interrupted; otherwise it is the number of rounds.
    for (long long round = 0; config.repeat <= 1 || round < config.repeat; round++) {
        long long bands[32] = {0}, samples = 0;
        long long start = mstime();
        // A round lasts interval seconds on the monotonic clock.
        while (mstime() - start < (long long)(interval * 1000)) {
            long long t0 = ustime();
            zolvaReply *r = sendArgv({"PING"});
            if (!r) {
                fprintf(stderr, "Error: %s\n", ctx->errstr);
                return 1;
            }
            freeReplyObject(r);
            long long us = ustime() - t0;
            int band = 0;
            while (band < 31 && (1LL << band) < us) band++;
            bands[band]++;
            samples++;
            sleepSeconds(0.001);
        }
        // The largest band scales all bars; it is 0 only in a round with no samples, which then
        // prints no bands.
        long long most = *std::max_element(bands, bands + 32);
        printf("--- %lld samples ---\n", samples);
        for (int b = 0; b < 32; b++) {
            if (!bands[b]) continue;
            // Bars are up to 50 characters and at least one: with most 200, a band of 3 rounds
            // down to 0 and still shows one '#'.
            int bar = most ? (int)(bands[b] * 50 / most) : 0;
            printf("<= %8lld us %8lld %s\n", 1LL << b, bands[b], std::string((size_t)std::max(bar, 1), '#').c_str());
        }
        fflush(stdout);
    }
    return 0;
}

/* ---- Interactive mode ---------------------------------------------------- */

void loadCommandTable() {
    if (!ctx) return;
    zolvaReply *r = sendArgv({"COMMAND"});
    if (!r) return;
    if (r->type == ZOLVA_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; i++) {
            zolvaReply *e = r->element[i];
            // Entries are read by position: name, arity, flags, first key, last key, step, and
            // optionally groups at index 6. Entries that are too short or unnamed are skipped.
            if (e->type != ZOLVA_REPLY_ARRAY || e->elements < 6 || e->element[0]->type != ZOLVA_REPLY_STRING) continue;
            cliCommandInfo info;
            info.arity = e->element[1]->integer;
            for (size_t f = 0; f < e->element[2]->elements; f++)
                info.flags.emplace_back(e->element[2]->element[f]->str, e->element[2]->element[f]->len);
            info.first = e->element[3]->integer;
            info.last = e->element[4]->integer;
            info.step = e->element[5]->integer;
            if (e->elements > 6)
                for (size_t g = 0; g < e->element[6]->elements; g++)
                    info.groups.emplace_back(e->element[6]->element[g]->str, e->element[6]->element[g]->len);
            // Names are stored lower case, and a later duplicate overwrites an earlier one.
            commandTable[lower(std::string(e->element[0]->str, e->element[0]->len))] = std::move(info);
        }
    }
    freeReplyObject(r);
}

std::string usageLine(const std::string &name, const cliCommandInfo &info) {
    std::string out = name;
    // Arity includes the name, so arity 3 gives two words after it, and -3 gives two and then "
    // ...".
    long long need = info.arity < 0 ? -info.arity : info.arity;
    for (long long i = 1; i < need; i++) {
        // A word is a key when it lies between first and last (a negative last runs to the end)
        // and falls on the step. MSET (arity -3, first 1, last -1, step 2) gives "mset key arg
        // ...".
        bool key = info.first > 0 && i >= info.first && (info.last < 0 || i <= info.last) && info.step > 0 &&
                   (i - info.first) % info.step == 0;
        out += key ? " key" : " arg";
    }
    if (info.arity < 0) out += " ...";
    return out;
}

std::string upper(std::string s) {
    for (auto &ch : s) ch = (char)toupper((unsigned char)ch);
    return s;
}

/* "SET key value [NX | XX] ..." from the syntax table, else from the arity
 * and key positions COMMAND gave (a command the table does not know yet). */
std::string commandSyntax(const std::string &name) {
    if (const cliCommandDoc *d = cliFindCommandDoc(name.c_str()))
        return upper(d->name) + (d->syntax[0] ? " " : "") + d->syntax;
    auto it = commandTable.find(lower(name));
    // Names unknown to both the table and COMMAND come back as just the upper-case name.
    return it == commandTable.end() ? upper(name) : upper(usageLine(it->first, it->second));
}

void showHelp(const std::vector<std::string> &args) {
    if (args.size() == 1) {
        printf("zolva-cli %s\nType: \"help @<group>\" to list the commands of a group\n"
               "      \"help <command>\" for help on <command>\n"
               "      \"help <tab>\" to get a list of possible completions\n"
               "      \"quit\" to exit\n"
               "Groups: @string @bitmap @list @hash @set @sortedset @stream @hyperloglog @geo\n"
               "        @keyspace @pubsub @transaction @scripting @connection @server @cluster\n",
               CLI_VERSION);
        return;
    }
    if (commandTable.empty()) loadCommandTable();
    // "@<group>" lists a group; any other word asks for one command.
    if (args[1][0] == '@') {
        /* The subjects of the syntax table, and the server's categories. */
        std::string group = lower(args[1].substr(1));
        std::vector<std::string> names;
        for (size_t i = 0; i < cliCommandDocsCount; i++)
            if (group == cliCommandDocs[i].group) names.push_back(cliCommandDocs[i].name);
        // Table rows come first in table order, then commands only the server lists, without
        // duplicates.
        for (auto &[name, info] : commandTable)
            for (auto &g : info.groups)
                if ((lower(g) == "@" + group || lower(g) == group) &&
                    std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
        if (names.empty()) {
            printf("No commands in group %s\n", args[1].c_str());
            return;
        }
        for (auto &name : names) {
            const cliCommandDoc *d = cliFindCommandDoc(name.c_str());
            printf("\n  %s\n  summary: %s\n", commandSyntax(name).c_str(), d ? d->summary : "");
        }
        printf("\n");
        return;
    }
    std::string name = lower(args[1]);
    const cliCommandDoc *d = cliFindCommandDoc(name.c_str());
    auto it = commandTable.find(name);
    // Help is given when either source knows the command; the summary and group come only from the
    // table.
    if (!d && it == commandTable.end()) {
        printf("No help for \"%s\"\n", args[1].c_str());
        return;
    }
    printf("\n  %s\n", commandSyntax(name).c_str());
    if (d) printf("  summary: %s\n  group: %s\n", d->summary, d->group);
    printf("\n");
}

/* docs/commands.md: the syntax table by subject. */
void printCommandsMarkdown() {
    printf("# Commands\n\n"
           "Generated by `zolva-cli --commands-markdown` from `cli/commanddocs.cpp`; edit that\n"
           "table, not this file. UPPER CASE words are typed as shown, lower case words\n"
           "are values, `[x]` is optional, `a | b` is one of them, `x ...` repeats.\n"
           "In zolva-cli, `help <command>` and `help @<group>` show the same.\n");
    std::string group;
    for (size_t i = 0; i < cliCommandDocsCount; i++) {
        const cliCommandDoc &d = cliCommandDocs[i];
        // A heading starts whenever the group changes, so a group's rows share one heading only if
        // they are adjacent in the table.
        if (group != d.group) {
            group = d.group;
            printf("\n## @%s\n\n| command | summary |\n| --- | --- |\n", d.group);
        }
        std::string syntax = upper(d.name) + (d.syntax[0] ? " " : "") + d.syntax, cell;
        // Pipes in the syntax are escaped so they do not split the Markdown table cell.
        for (char ch : syntax) cell += ch == '|' ? std::string("\\|") : std::string(1, ch);
        printf("| `%s` | %s |\n", cell.c_str(), d.summary);
    }
}

std::string prompt() {
    if (!ctx) return "not connected> ";
    std::string p = endpointName();
    if (currentDb != 0) p += "[" + std::to_string(currentDb) + "]";
    return p + "> ";
}

#ifdef ZOLVA_CLI_EDITLINE
std::vector<std::string> completionWords;

char *completionGenerator(const char *text, int state) {
    // readline calls the generator again and again with a rising state; the statics carry the
    // position between calls, and state 0 restarts it.
    static size_t index;
    static std::string prefix;
    if (state == 0) {
        index = 0;
        prefix = lower(text);
        completionWords.clear();
        for (auto &[name, info] : commandTable)
            if (name.find(' ') == std::string::npos) completionWords.push_back(name);
        for (size_t i = 0; i < cliCommandDocsCount; i++)
            if (!commandTable.count(cliCommandDocs[i].name)) completionWords.push_back(cliCommandDocs[i].name);
        completionWords.push_back("help");
        completionWords.push_back("quit");
    }
    while (index < completionWords.size()) {
        const std::string &w = completionWords[index++];
        if (w.compare(0, prefix.size(), prefix) == 0) {
            // An upper-case first letter gives upper-case matches: "Ge" completes to "GET".
            bool upper = text[0] && isupper((unsigned char)text[0]);
            std::string out = w;
            if (upper)
                for (auto &ch : out) ch = (char)toupper((unsigned char)ch);
            // Each match is a fresh heap copy, which readline frees.
            return strdup(out.c_str());
        }
    }
    return nullptr;
}

/* Tab after the command name shows its syntax under the line, then the line
 * again. */
void showArgumentHint() {
    std::vector<std::string> words;
    // Only CLI_SPLIT_BAD is rejected, so a line with an open quote still gets a hint for its first
    // word.
    if (!rl_line_buffer || cliSplitArgs(rl_line_buffer, words) == CLI_SPLIT_BAD || words.empty()) return;
    if (!cliFindCommandDoc(words[0].c_str()) && !commandTable.count(lower(words[0]))) return;
    printf("\n  %s\n", commandSyntax(words[0]).c_str());
    fflush(stdout);
    // After the hint, the prompt and the typed line are drawn again below it.
    rl_on_new_line();
    rl_forced_update_display();
}

char **completeLine(const char *text, int start, int) {
    /* Command names in the first word; afterwards a hint, since the file
     * names readline would offer make no sense. */
    rl_attempted_completion_over = 1;
    // Any word after the first shows the hint and offers no matches.
    if (start != 0) {
        showArgumentHint();
        return nullptr;
    }
    return rl_completion_matches(text, completionGenerator);
}
#endif

std::string historyPath() {
    const char *env = getenv("ZOLVACLI_HISTFILE");
    // The environment variable wins. Without HOME the path is "", which turns off the history
    // file.
    if (env) return env;
    const char *home = getenv("HOME");
    return home ? std::string(home) + "/.zolvacli_history" : "";
}

/* One line from the terminal (or a pipe); false at end of input. */
bool readInputLine(const std::string &p, bool tty, std::string &line) {
#ifdef ZOLVA_CLI_EDITLINE
    if (tty) {
        char *l = readline(p.c_str());
        if (!l) return false;
        line = l;
        free(l);
        return true;
    }
#endif
    if (tty) {
        fputs(p.c_str(), stdout);
        fflush(stdout);
    }
    line.clear();
    int ch;
    while ((ch = getchar()) != EOF && ch != '\n') line += (char)ch;
    // End of input with a partial final line still returns that line.
    if (ch == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

int interactiveMode() {
    bool tty = isatty(STDIN_FILENO);
    // A failed connect is not fatal: the prompt shows "not connected" and the next command tries
    // again through runCommand.
    cliConnect(false);
    std::string hist = historyPath();
#ifdef ZOLVA_CLI_EDITLINE
    if (tty) {
        // The command table is loaded for completion only at a terminal with a connection.
        if (ctx) loadCommandTable();
        rl_attempted_completion_function = completeLine;
        using_history();
        if (!hist.empty()) read_history(hist.c_str());
    }
#endif
    int status = 0;
    std::string line;
    while (readInputLine(prompt(), tty, line)) {
        std::vector<std::string> args;
        cliSplitStatus st = cliSplitArgs(line, args);
        // While a quote is open, further lines are joined with "\n" and the whole text is split
        // again.
        while (st == CLI_SPLIT_OPEN_QUOTE) {
            std::string more;
            if (!readInputLine("... ", tty, more)) break;
            line += "\n" + more;
            st = cliSplitArgs(line, args);
        }
        // End of input inside an open quote ends the session.
        if (st == CLI_SPLIT_OPEN_QUOTE) {
            fprintf(stderr, "Invalid argument(s): unbalanced quotes\n");
            break;
        }
#ifdef ZOLVA_CLI_EDITLINE
        /* "quit" in the history would be the first thing the up arrow finds next time. */
        bool leaving = st == CLI_SPLIT_OK && args.size() == 1 && (lower(args[0]) == "quit" || lower(args[0]) == "exit");
        if (tty && !line.empty() && !leaving) {
            add_history(line.c_str());
            if (!hist.empty()) {
                write_history(hist.c_str());
                // The history file is rewritten after each line and kept at mode 0600.
                chmod(hist.c_str(), 0600);
            }
        }
#endif
        if (st == CLI_SPLIT_BAD) {
            printf("Invalid argument(s)\n");
            continue;
        }
        if (args.empty()) continue;
        std::string name = lower(args[0]);
        if (name == "quit" || name == "exit") break;
        if (name == "help" || name == "?") {
            showHelp(args);
            continue;
        }
        if (name == "clear") {
            printf("\x1b[H\x1b[2J");
            continue;
        }
        // "connect host [port]" keeps the old port when none is given, drops the socket and resets
        // the database to 0; AUTH and HELLO are still replayed.
        if (name == "connect" && args.size() >= 2) {
            config.socket.clear();
            config.host = args[1];
            if (args.size() >= 3) config.port = atoi(args[2].c_str());
            currentDb = 0;
            cliConnect(false);
            continue;
        }
        /* "5 INCR x" runs the command five times. */
        long long times = 1;
        // A leading all-digit word followed by more words is a repeat count: "5 INCR x" runs INCR
        // five times. A lone "5" is sent as a command.
        if (args.size() > 1 && !args[0].empty() &&
            std::all_of(args[0].begin(), args[0].end(), [](char ch) { return isdigit((unsigned char)ch); })) {
            times = atoll(args[0].c_str());
            args.erase(args.begin());
        }
        // A connection the server closed while idle is dropped first, so the command goes out on a
        // fresh one.
        if (ctx && peerClosed()) {
            zolvaFree(ctx);
            ctx = nullptr;
        }
        for (long long i = 0; i < times; i++) {
            status = runCommand(args);
            // Repeats stop at the first connection failure.
            if (status != 0) break;
        }
        // If the first connect failed, the table is loaded once a later connection succeeds.
        if (tty && ctx && commandTable.empty()) loadCommandTable();
    }
    // The status is 1 after a connection failure in the last command, or after any error reply
    // when -e is set.
    return status != 0 || (config.exitOnError && sawErrorReply) ? 1 : 0;
}

/* ---- Command line -------------------------------------------------------- */

void usage(FILE *f) {
    fprintf(f,
            "NAME\n"
            "    zolva-cli - the command-line client of zolva-server\n\n"
            "SYNOPSIS\n"
            "    zolva-cli [OPTIONS] [command [arg ...]]\n\n"
            "DESCRIPTION\n"
            "    With a command, runs it and prints the reply. Without, reads commands\n"
            "    at a prompt (line editing, history in ~/.zolvacli_history or\n"
            "    $ZOLVACLI_HISTFILE, Tab completes command names) or, when standard input\n"
            "    is not a terminal, one command a line from it.\n\n"
            "    Arguments are split at blanks; \"...\" takes escapes (\\n \\t \\\" \\\\ \\xHH),\n"
            "    '...' is literal. In the prompt, \"help <command>\" and \"help @<group>\"\n"
            "    describe commands, and \"N command\" repeats a command N times.\n\n"
            "OPTIONS\n"
            "    -h <host>       Server host name (default 127.0.0.1).\n"
            "    -p <port>       Server port (default 6379).\n"
            "    -s <socket>     Server Unix socket (overrides host and port).\n"
            "    -a <password>   Password for AUTH.\n"
            "    --user <name>   User name for AUTH (with -a).\n"
            "    -n <db>         Database number.\n"
            "    -c              Cluster mode: follow MOVED and ASK redirections.\n"
            "    --cluster <command> [args] [options]\n"
            "                    Cluster administration (create, check, info, fix, reshard,\n"
            "                    rebalance, add-node, del-node, call, set-timeout, backup);\n"
            "                    --cluster help lists them. Must be the last option.\n"
            "    --tls           Connect over TLS.\n"
            "    --sni <host>    Server name to ask for in the TLS handshake.\n"
            "    --cacert <file> CA certificate(s) to verify the server with.\n"
            "    --cacertdir <dir>  Directory of CA certificates (default: the system's).\n"
            "    --cert <file>   Client certificate to present.\n"
            "    --key <file>    Private key of the client certificate.\n"
            "    -2, -3          Protocol version 2 (default) or 3 (sends HELLO 3).\n"
            "    -r <count>      Run the command count times (-1: forever).\n"
            "    -i <seconds>    Wait this long between repeats (decimals allowed).\n"
            "    -x              Take the last argument from standard input.\n"
            "    -e              Exit with status 1 when the server replies an error.\n"
            "    --raw           Print replies raw (the default when stdout is not a terminal).\n"
            "    --no-raw        Print replies formatted even when stdout is not a terminal.\n"
            "    --csv           Print replies as comma-separated values.\n"
            "    --pipe          Send a request stream from standard input; report the counts\n"
            "                    of replies and errors.\n"
            "    --scan          List the keys with SCAN (with --pattern <glob>).\n"
            "    --bigkeys       Find the biggest key of each type.\n"
            "    --memkeys       Find the key of each type that takes the most memory.\n"
            "    --stat          A rolling line of keys, memory, clients and requests\n"
            "                    (every -i seconds, -r lines).\n"
            "    --latency       Round-trip times of PING until Ctrl-C (or -r samples).\n"
            "    --latency-history  The same, a new line every -i seconds (default 15).\n"
            "    --latency-dist  A text histogram of round-trip times every -i seconds\n"
            "                    (default 1; -r rounds).\n"
            "    --eval <file>   Run the Lua script in file; the words after the options\n"
            "                    are its keys, then \",\" and its arguments.\n"
            "    --ldb           With --eval: debug the script step by step; the server\n"
            "                    runs it on a copy of the data set, changes are dropped.\n"
            "    --ldb-sync-mode With --eval: debug it in the server itself; changes are\n"
            "                    kept, and the server serves nobody else meanwhile.\n"
            "    --commands-markdown  Print the syntax of every command as Markdown\n"
            "                    (docs/commands.md).\n"
            "    --help          This text.\n"
            "    -v, --version   The version.\n\n"
            "EXIT STATUS\n"
            "    0 on success; 1 when the server cannot be reached, a connection fails,\n"
            "    or (with -e) a reply is an error.\n\n"
            "EXAMPLES\n"
            "    zolva-cli SET greeting hello\n"
            "    zolva-cli -n 2 --raw LRANGE mylist 0 -1\n"
            "    cat /etc/motd | zolva-cli -x SET motd\n"
            "    zolva-cli -r 5 -i 0.5 INCR counter\n"
            "    zolva-cli --scan --pattern 'user:*'\n"
            "    zolva-cli --ldb --eval script.lua key1 key2 , arg1\n");
}

/* The server's rules for a whole number. */
bool parseNumber(const char *s, long long &out) { return string2ll(s, strlen(s), &out) != 0; }

/* Parses the options; the index of the first command word, or -1 to exit
 * with *status. */
int parseOptions(int argc, char **argv, int *status) {
    // i is shared with the value lambda, which advances it past the option's value.
    int i = 1;
    auto value = [&](const char *opt) -> const char * {
        if (i + 1 >= argc) {
            fprintf(stderr, "zolva-cli: option %s needs a value\n", opt);
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        // The first word that is empty, does not start with '-', or is a lone "-" ends the
        // options.
        if (a.empty() || a[0] != '-' || a == "-") break;
        const char *v = nullptr;
        long long n;
        if (a == "-h" || a == "-p" || a == "-s" || a == "-a" || a == "-n" || a == "-r" || a == "-i" ||
            a == "--user" || a == "--pattern" || a == "--sni" || a == "--cacert" || a == "--cacertdir" ||
            a == "--cert" || a == "--key" || a == "--eval") {
            // Options that take a value consume it before the dispatch below.
            if (!(v = value(a.c_str()))) {
                *status = 1;
                return -1;
            }
        }
        if (a == "--cluster") {
            config.clusterTool = i + 1;
            // --cluster takes the rest of argv; returning argc leaves no command words.
            return argc;
        } else if (a == "-c") {
            config.cluster = true;
        } else if (a == "-h") {
            config.host = v;
        } else if (a == "-p") {
            // The port must be a whole number from 1 to 65535.
            if (!parseNumber(v, n) || n < 1 || n > 65535) {
                fprintf(stderr, "zolva-cli: invalid port '%s'\n", v);
                *status = 1;
                return -1;
            }
            config.port = (int)n;
        } else if (a == "-s") {
            config.socket = v;
        } else if (a == "-a") {
            config.auth = v;
            config.authSet = true;
        } else if (a == "--user") {
            config.user = v;
        } else if (a == "-n") {
            // Database numbers from 0 to 1000000 are accepted.
            if (!parseNumber(v, n) || n < 0 || n > 1000000) {
                fprintf(stderr, "zolva-cli: invalid database number '%s'\n", v);
                *status = 1;
                return -1;
            }
            config.db = (int)n;
        } else if (a == "-r") {
            if (!parseNumber(v, n)) {
                fprintf(stderr, "zolva-cli: invalid repeat count '%s'\n", v);
                *status = 1;
                return -1;
            }
            config.repeat = n;
        } else if (a == "-i") {
            char *end;
            double d = strtod(v, &end);
            // Trailing text, negatives, NaN (which fails d >= 0) and values above 1e6 are
            // rejected.
            if (end == v || *end || !(d >= 0) || d > 1e6) {
                fprintf(stderr, "zolva-cli: invalid interval '%s'\n", v);
                *status = 1;
                return -1;
            }
            config.interval = d;
        } else if (a == "--pattern") {
            config.pattern = v;
        } else if (a == "--tls") {
            config.tls = true;
        } else if (a == "--sni") {
            config.sni = v;
        } else if (a == "--cacert") {
            config.cacert = v;
        } else if (a == "--cacertdir") {
            config.cacertdir = v;
        } else if (a == "--cert") {
            config.cert = v;
        } else if (a == "--key") {
            config.key = v;
        } else if (a == "-2") {
            config.proto = 2;
        } else if (a == "-3") {
            config.proto = 3;
        } else if (a == "-x") {
            config.stdinLast = true;
        } else if (a == "-e") {
            config.exitOnError = true;
        } else if (a == "--raw") {
            config.mode = CLI_OUT_RAW;
            config.modeChosen = true;
        } else if (a == "--no-raw") {
            config.mode = CLI_OUT_TTY;
            config.modeChosen = true;
        } else if (a == "--csv") {
            config.mode = CLI_OUT_CSV;
            config.modeChosen = true;
        } else if (a == "--pipe") {
            config.pipe = true;
        } else if (a == "--scan") {
            config.scan = true;
        } else if (a == "--bigkeys") {
            config.bigkeys = true;
        } else if (a == "--stat") {
            config.stat = true;
        } else if (a == "--latency") {
            config.latency = true;
        } else if (a == "--latency-history") {
            config.latencyHistory = true;
        } else if (a == "--latency-dist") {
            config.latencyDist = true;
        } else if (a == "--memkeys") {
            config.memkeys = true;
        } else if (a == "--eval") {
            config.evalFile = v;
        } else if (a == "--ldb") {
            config.ldb = CLI_LDB_FORKED;
        } else if (a == "--ldb-sync-mode") {
            config.ldb = CLI_LDB_SYNC;
        } else if (a == "--commands-markdown") {
            printCommandsMarkdown();
            *status = 0;
            // -1 with status 0 tells main to exit successfully after the printed output.
            return -1;
        } else if (a == "--help") {
            usage(stdout);
            *status = 0;
            return -1;
        } else if (a == "-v" || a == "--version") {
            printf("zolva-cli %s\n", CLI_VERSION);
            *status = 0;
            return -1;
        } else {
            fprintf(stderr, "zolva-cli: unknown option '%s' (see --help)\n", a.c_str());
            *status = 1;
            return -1;
        }
    }
    // The index of the first command word; it equals argc when there are none.
    return i;
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    int first = parseOptions(argc, argv, &status);
    if (first < 0) return status;
    // Without --raw, --no-raw or --csv, output is raw whenever stdout is not a terminal.
    if (!config.modeChosen && !isatty(STDOUT_FILENO)) config.mode = CLI_OUT_RAW;
    /* The TLS layer writes with plain write(): a server that went away must
     * be an error we report, not a signal that ends us. */
    if (config.tls) signal(SIGPIPE, SIG_IGN);

    if (config.authSet) {
        // The remembered AUTH is "AUTH [user] password"; the user is included only with --user.
        rememberedAuth = {"AUTH"};
        if (!config.user.empty()) rememberedAuth.push_back(config.user);
        rememberedAuth.push_back(config.auth);
    }
    // -3 is carried out by replaying "HELLO 3" on every connection.
    if (config.proto == 3) rememberedHello = {"HELLO", "3"};
    // The -n database is applied through the replayed SELECT.
    currentDb = config.db;

    if (config.clusterTool) {
        std::vector<std::string> words(argv + config.clusterTool, argv + argc);
        // The cluster tool gets its own words and the credentials, with an empty password when -a
        // was not given.
        return cliClusterMain(words, {config.user, config.authSet ? config.auth : ""});
    }
    // The tools are checked in this order, and only the first one selected runs.
    if (config.pipe) return pipeMode();
    if (config.scan) return scanMode();
    if (config.bigkeys || config.memkeys) return bigkeysMode(config.memkeys);
    if (config.stat) return statMode();
    if (config.latency || config.latencyHistory) return latencyMode();
    if (config.latencyDist) return latencyDistMode();

    if (config.ldb != CLI_LDB_NONE && config.evalFile.empty()) {
        fprintf(stderr, "zolva-cli: --ldb and --ldb-sync-mode need --eval <file>\n");
        return 1;
    }
    if (!config.evalFile.empty()) {
        if (!cliConnect(false)) return 1;
        cliEvalRequest req;
        req.file = config.evalFile;
        // The words after the options become the script's keys and arguments.
        req.words.assign(argv + first, argv + argc);
        req.ldb = config.ldb;
        req.mode = config.mode;
        req.exitOnError = config.exitOnError;
        int st = cliEvalMode(ctx, req);
        zolvaFree(ctx);
        return st;
    }

    // With no command words, the client turns interactive, or reads lines from a pipe.
    if (first >= argc) return interactiveMode();

    std::vector<std::string> args(argv + first, argv + argc);
    // -x adds all of standard input, byte for byte and any trailing newline included, as one last
    // argument.
    if (config.stdinLast) {
        std::string in;
        if (!readAll(STDIN_FILENO, in)) {
            perror("zolva-cli: reading standard input");
            return 1;
        }
        args.push_back(std::move(in));
    }
    if (!cliConnect(false)) return 1;
    // -r -1 repeats forever and -r 0 runs nothing. With -r 3 -i 0.5 the command runs three times
    // with two pauses.
    for (long long i = 0; config.repeat < 0 || i < config.repeat; i++) {
        if (runCommand(args) != 0) return 1;
        // There is no pause after the last run.
        if (config.repeat < 0 || i + 1 < config.repeat) sleepSeconds(config.interval);
    }
    zolvaFree(ctx);
    // Without -e, error replies do not change the exit status.
    return config.exitOnError && sawErrorReply ? 1 : 0;
}
