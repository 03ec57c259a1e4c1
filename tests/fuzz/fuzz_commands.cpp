/* Every command a client may send, with arguments the fuzzer picks, run
 * through processCommand on one client, as the event loop would run them:
 * the argument parsers of the commands, and the data structures their
 * writes leave behind. The input is lines; a line's first byte picks the
 * command, the rest, split at spaces, are its arguments. A line "#small"
 * sets tiny encoding limits, so that values change encoding often.
 * Checks: no crash or sanitizer report; and the data set the commands made
 * saves, and loads back with every deep check of the loader on, to the same
 * data set (every value a command can build is one a snapshot can hold).
 * Left out: what stops, blocks or leaves the process (SHUTDOWN, DEBUG,
 * MONITOR, replication, CLIENT KILL and PAUSE), writes files (SAVE, BGSAVE,
 * BGREWRITEAOF, CONFIG, ACL) or connects elsewhere (MIGRATE); and counts
 * that ask for millions of reply elements by design. */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "base/dict.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "dataset.h"
#include "fuzz.h"

namespace {

constexpr size_t MAX_ARGS = 64;
constexpr int MAX_COMMANDS = 200;
/* A count beyond this asks for that many reply elements (SRANDMEMBER,
 * ZRANDMEMBER, HRANDFIELD with a negative count repeat elements): time and
 * memory, not a parser question. */
constexpr long long MAX_REPEAT_COUNT = 100000;

/* The encoding limits: as configured by default, or tiny, so that a few
 * elements or bytes convert a value to its general encoding. */
struct encodingLimits {
    size_t hash_entries, hash_value, intset_entries, zset_entries, zset_value, stream_bytes;
    long long stream_entries;
    int list_size;
};

encodingLimits currentLimits() {
    return {server.hash_max_ziplist_entries, server.hash_max_ziplist_value, server.set_max_intset_entries,
            server.zset_max_ziplist_entries, server.zset_max_ziplist_value, server.stream_node_max_bytes,
            server.stream_node_max_entries, server.list_max_ziplist_size};
}

void setLimits(const encodingLimits &l) {
    server.hash_max_ziplist_entries = l.hash_entries;
    server.hash_max_ziplist_value = l.hash_value;
    server.set_max_intset_entries = l.intset_entries;
    server.zset_max_ziplist_entries = l.zset_entries;
    server.zset_max_ziplist_value = l.zset_value;
    server.stream_node_max_bytes = l.stream_bytes;
    server.stream_node_max_entries = l.stream_entries;
    server.list_max_ziplist_size = l.list_size;
}

const encodingLimits &defaultLimits() {
    static encodingLimits d = currentLimits();
    return d;
}

constexpr encodingLimits SMALL_LIMITS = {.hash_entries = 2,
                                         .hash_value = 4,
                                         .intset_entries = 2,
                                         .zset_entries = 2,
                                         .zset_value = 4,
                                         .stream_bytes = 64,
                                         .stream_entries = 2,
                                         .list_size = 2};

bool deniedCommand(const std::string &name) {
    static const char *const denied[] = {
        "acl",     "bgrewriteaof", "bgsave",   "config",  "debug",  "failover",   "migrate",  "module",
        "monitor", "psync",        "replconf", "replicaof", "save", "shutdown",   "slaveof",  "sync",
        "pfselftest",
    };
    for (const char *d : denied)
        if (name == d) return true;
    return false;
}

std::vector<std::string> &commandNames() {
    static std::vector<std::string> names;
    return names;
}

void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    if (ACLInit) ACLInit();
    /* The server must listen somewhere: a socket file of this process,
     * never connected to. */
    server.port = 0;
    static std::string sock = "/tmp/zolva-fuzz-commands-" + std::to_string(getpid()) + ".sock";
    server.unixsocket = zstrdup(sock.c_str());
    atexit([] { unlink(sock.c_str()); });
    server.saveparamslen = 0; /* FLUSHALL saves nothing */
    server.verbosity = LL_WARNING + 1;
    /* The fuzzer's own handlers keep the input of a failed check. */
    server.crashlog_enabled = 0;
    /* Strings of a megabyte at most: SETRANGE and friends stay fast. */
    server.proto_max_bulk_len = 1024 * 1024;
    server.sanitize_dump_payload = SANITIZE_DUMP_YES;
    initServer();
    InitServerLast();
    dictIterator *di = dictGetIterator(server.commands);
    while (dictEntry *de = dictNext(di)) {
        std::string name(static_cast<sds>(dictGetKey(de)), sdslen(static_cast<sds>(dictGetKey(de))));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (!deniedCommand(name)) commandNames().push_back(name);
    }
    dictReleaseIterator(di);
    std::sort(commandNames().begin(), commandNames().end());
    defaultLimits();
    done = true;
}

/* The words of line from `from` on, split at every space: empty ones are
 * arguments too. Nothing for an empty rest. */
std::vector<std::string> splitAtSpaces(const std::string &line, size_t from) {
    std::vector<std::string> words;
    if (from >= line.size()) return words;
    for (size_t i = from; i <= line.size();) {
        size_t sp = std::min(line.find(' ', i), line.size());
        words.push_back(line.substr(i, sp - i));
        i = sp + 1;
    }
    return words;
}

bool argIs(const std::string &a, const char *word) { return strcasecmp(a.c_str(), word) == 0; }

/* Calls left out (see the top), by their arguments. */
bool deniedCall(const std::vector<std::string> &argv) {
    const std::string &name = argv[0];
    if (name == "client" && argv.size() > 1 &&
        (argIs(argv[1], "kill") || argIs(argv[1], "pause") || argIs(argv[1], "unpause")))
        return true;
    if ((name == "srandmember" || name == "zrandmember" || name == "hrandfield" || name == "spop") &&
        argv.size() > 2) {
        long long n = strtoll(argv[2].c_str(), nullptr, 10);
        if (n > MAX_REPEAT_COUNT || n < -MAX_REPEAT_COUNT) return true;
    }
    return false;
}

/* FUZZ_SHOW=1 in the environment prints each command and what it replied:
 * for reading a finding. */
bool show() {
    static bool on = getenv("FUZZ_SHOW") != nullptr;
    return on;
}

/* What the client has been sent so far. */
std::string replyText(client *c) {
    std::string out(c->static_buf, c->buf_used);
    listIter li;
    listNode *ln;
    listRewind(c->reply_list, &li);
    while ((ln = listNext(&li)))
        if (auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln))) out.append(b->buf, b->used);
    return out;
}

void run(client *c, const std::vector<std::string> &args) {
    freeClientArgv(c);
    c->argv = static_cast<robj **>(zrealloc(c->argv, sizeof(robj *) * args.size()));
    c->argv_sized = nullptr; /* not the parser's array */
    c->argc = 0;
    for (const std::string &a : args) c->argv[c->argc++] = createStringObject(a.data(), a.size());
    size_t from = show() ? replyText(c).size() : 0;
    processCommandAndResetClient(c);
    if (show()) {
        sds line = sdsempty();
        for (const std::string &a : args) line = sdscatrepr(sdscatlen(line, " ", a.empty() ? 0 : 1), a.data(), a.size());
        std::string reply = replyText(c).substr(from);
        sds r = sdscatrepr(sdsempty(), reply.data(), std::min<size_t>(reply.size(), 200));
        fprintf(stderr, "%s\n  -> %s\n", line, r);
        sdsfree(line);
        sdsfree(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    const std::vector<std::string> &names = commandNames();
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT; /* replies collected; blocking commands answer at once */
    selectDb(c, 0);

    setLimits(defaultLimits());
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    for (int n = 0; n < MAX_COMMANDS && pos < in.size(); n++) {
        size_t eol = in.find('\n', pos);
        if (eol == std::string::npos) eol = in.size();
        std::string line = in.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty()) continue;
        /* "#small": tiny encoding limits from here on. */
        if (line[0] == '#') {
            if (line == "#small") setLimits(SMALL_LIMITS);
            continue;
        }
        /* A line that starts with a command's name is that command (seeds
         * stay readable); any other names one by its first byte. */
        std::vector<std::string> argv = splitAtSpaces(line, 0);
        std::string first = argv[0];
        std::transform(first.begin(), first.end(), first.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (std::binary_search(names.begin(), names.end(), first)) {
            argv[0] = first;
        } else {
            argv = splitAtSpaces(line, 1);
            argv.insert(argv.begin(), names[static_cast<unsigned char>(line[0]) % names.size()]);
        }
        if (argv.size() > MAX_ARGS) argv.resize(MAX_ARGS);
        if (deniedCall(argv)) continue;
        run(c, argv);
        /* QUIT, or a reply past the client's limits. */
        if (c->flags & (CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP)) break;
    }
    freeClient(c);
    fuzz::checkDatasetRoundTrip();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    return 0;
}
