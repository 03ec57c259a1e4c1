/*
 * Implements the cluster administration commands. cliClusterMain parses the words into positional
 * arguments and the shared options in opt, loads the cluster by connecting to an entry node and
 * every peer its CLUSTER NODES lists, then dispatches to one command function. Each loaded node
 * keeps its own view of slots, open migrations and known peers in a cmNode, and views are compared
 * through a sorted signature string to judge agreement. Every slot move follows one path: SETSLOT
 * IMPORTING on the target, MIGRATING on the source, batched MIGRATE of the keys, then SETSLOT NODE
 * everywhere, with local slot maps updated only after success. Connections sit in the connected
 * list and are freed by an exit handler, so fatal() may end the program from anywhere.
 */
#include "clicluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/util.h"
#include "cliformat.h"
#include "rivuver.h"

namespace {

// Number of hash slots. Every per-node slot map is a vector of this many flags, indexed 0 to
// 16383.
constexpr int SLOTS = 16384;

// Values of the --cluster-* options, filled once by parseArgs and read by every command through
// the global opt. The defaults stand when an option is absent.
struct cmOptions {
    // Replicas per master for create. The node count divided by replicas+1 gives the number of
    // masters.
    int replicas = 0;
    bool yes = false;
    std::vector<std::string> from; /* ids, or "all" */
    std::string to;
    // Number of slots reshard moves. The default 0 means unset and is refused by cmdReshard.
    long long slots = 0;
    // Keys fetched per GETKEYSINSLOT, and so keys sent per MIGRATE.
    int pipeline = 10;
    long long timeout = 60000; /* MIGRATE's, ms */
    bool replace = false;
    // Weight per node id or id prefix, resolved through nodeById in cmdRebalance.
    std::map<std::string, double> weights;
    double threshold = 2.0; /* percent */
    bool useEmpty = false;
    bool simulate = false;
    bool slave = false;
    std::string masterId;
};

cmOptions opt;
// Credentials set by cliClusterMain before any connection is made. connectNode and authArgs both
// read them.
cliClusterAuth auth;

/* A node as it describes itself (its own line of CLUSTER NODES). */
struct cmNode {
    std::string host;
    int port = 0;
    // Owned through the connected list and freed by the exit handler.
    zolvaContext *ctx = nullptr;
    std::string name, flags, master; /* master: the id it replicates, or "-" */
    bool isMaster = false;
    // One flag per slot this node claims in its own line. slotCount must be kept equal to the
    // number of true entries.
    std::vector<bool> slots = std::vector<bool>(SLOTS, false);
    int slotCount = 0;
    unsigned long long epoch = 0;
    // Filled from the bracketed entries of the node's own line. An entry with neither arrow form
    // is dropped.
    std::map<int, std::string> migrating, importing; /* slot -> other node's id */
    long long keys = 0;
    // Holds one line per entry: "id ranges" for each master with slots, plus "node id" for each
    // known node, sorted. Two nodes with the same peers and slot owners therefore get equal
    // strings.
    std::string signature; /* its view of who serves what, to compare views */
    size_t knownNodes = 0; /* lines of its CLUSTER NODES, handshakes excluded */
    std::vector<std::string> otherLines; /* the other nodes' lines as it sees them */
    double weight = 1;
    // Used by rebalance: slots beyond the expected share. A positive value gives slots away; a
    // negative one receives them.
    long long balance = 0;

    std::string addr() const { return host + ":" + std::to_string(port); }
};

std::vector<cmNode *> nodes;     /* the cluster as loaded */
std::vector<cmNode *> connected; /* every node connected to, freed at exit */

// Prints fmt with a and b as its first two %s arguments, then exits with status 1. The exit
// handler registered in cliClusterMain still closes the connections.
[[noreturn]] void fatal(const char *fmt, const std::string &a = "", const std::string &b = "") {
    fprintf(stderr, fmt, a.c_str(), b.c_str());
    fputc('\n', stderr);
    exit(1);
}

// Splits at the last colon, so a host containing colons keeps them: "::1:7000" gives host "::1"
// and port 7000. An empty host or a port that is non-numeric or outside 1..65535 returns false and
// leaves host and port untouched.
bool splitAddr(const std::string &s, std::string &host, int &port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    long long p;
    if (!string2ll(s.data() + colon + 1, s.size() - colon - 1, &p) || p < 1 || p > 65535) return false;
    host = s.substr(0, colon);
    port = (int)p;
    return true;
}

// Sends args as binary-safe arguments with explicit lengths. A null reply ends the program, so
// callers never see null but must free what they get.
zolvaReply *call(cmNode *n, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const std::string &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto *r = static_cast<zolvaReply *>(zolvaCommandArgv(n->ctx, (int)argv.size(), argv.data(), lens.data()));
    if (!r) fatal("[ERR] Connection to %s lost: %s", n->addr(), n->ctx->errstr);
    return r;
}

/* Runs a command that must succeed; false (with the error printed) if not. */
bool callOk(cmNode *n, const std::vector<std::string> &args, bool quiet = false) {
    zolvaReply *r = call(n, args);
    bool ok = r->type != ZOLVA_REPLY_ERROR;
    if (!ok && !quiet) fprintf(stderr, "[ERR] %s %s: %s\n", n->addr().c_str(), args[0].c_str(), r->str);
    freeReplyObject(r);
    return ok;
}

// Returns the text of a string, verbatim or status reply. An error reply is printed, and any other
// type gives an empty string, which callers treat as failure.
std::string callText(cmNode *n, const std::vector<std::string> &args) {
    zolvaReply *r = call(n, args);
    std::string s;
    if (r->type == ZOLVA_REPLY_STRING || r->type == ZOLVA_REPLY_VERB || r->type == ZOLVA_REPLY_STATUS) s.assign(r->str, r->len);
    else if (r->type == ZOLVA_REPLY_ERROR) fprintf(stderr, "[ERR] %s %s: %s\n", n->addr().c_str(), args[0].c_str(), r->str);
    freeReplyObject(r);
    return s;
}

// Gives -1 for any non-integer reply, error replies included; errors are not printed here.
long long callInt(cmNode *n, const std::vector<std::string> &args) {
    zolvaReply *r = call(n, args);
    long long v = r->type == ZOLVA_REPLY_INTEGER ? r->integer : -1;
    freeReplyObject(r);
    return v;
}

// The node joins connected before the attempt, so even a failed one is freed at exit. With must,
// failure is fatal; otherwise it warns and returns null. The 10-second limit covers both
// connecting and each later command. A failing AUTH ends the program.
cmNode *connectNode(const std::string &host, int port, bool must) {
    auto *n = new cmNode;
    connected.push_back(n);
    n->host = host;
    n->port = port;
    struct timeval tv = {10, 0};
    n->ctx = zolvaConnectWithTimeout(host.c_str(), port, tv);
    if (!n->ctx || n->ctx->err) {
        if (must) fatal("[ERR] Could not connect to %s: %s", n->addr(), n->ctx ? n->ctx->errstr : "out of memory");
        fprintf(stderr, "[WARNING] Could not connect to %s\n", n->addr().c_str());
        return nullptr;
    }
    zolvaSetTimeout(n->ctx, tv);
    if (!auth.password.empty()) {
        std::vector<std::string> a = {"AUTH"};
        // AUTH gets user and password when a user is given, the password alone otherwise.
        if (!auth.user.empty()) a.push_back(auth.user);
        a.push_back(auth.password);
        if (!callOk(n, a)) exit(1);
    }
    return n;
}

// Splits on spaces only and skips runs of them: "a  b" gives "a" and "b".
std::vector<std::string> splitWords(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') j++;
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// True when f equals one whole comma-separated item of flags. "myself,master" contains "master",
// but "mast" is not found.
bool hasFlag(const std::string &flags, const char *f) {
    size_t pos = 0;
    std::string want = f;
    while (pos <= flags.size()) {
        size_t comma = flags.find(',', pos);
        if (comma == std::string::npos) comma = flags.size();
        if (flags.compare(pos, comma - pos, want) == 0) return true;
        pos = comma + 1;
    }
    return false;
}

/* Reads the node's own view: its line and the other lines of CLUSTER NODES. */
bool loadNodeInfo(cmNode *n) {
    // An empty text (an error or a non-text reply) leaves the node's fields as they were and
    // reports failure.
    std::string text = callText(n, {"CLUSTER", "NODES"});
    if (text.empty()) return false;
    // Counters and lists are reset because waitForCluster and cmdFix reload the same node many
    // times.
    n->otherLines.clear();
    n->knownNodes = 0;
    std::vector<std::string> sig;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> w = splitWords(line);
        // Lines with fewer than 8 words cannot hold the id, address, flags, master, epoch and link
        // fields, so they are ignored, as is a "vars" line.
        if (w.size() < 8 || w[0] == "vars") continue;
        // Nodes still in handshake are neither counted nor put in the signature, so waitForCluster
        // waits for the handshake to finish.
        if (hasFlag(w[2], "handshake")) continue;
        n->knownNodes++;
        bool master = hasFlag(w[2], "master");
        std::string ranges;
        // Bracketed migration entries are left out of the signature; only plain slot ranges count.
        for (size_t i = 8; i < w.size(); i++)
            if (w[i][0] != '[') ranges += " " + w[i];
        if (master && !ranges.empty()) sig.push_back(w[0] + ranges);
        sig.push_back("node " + w[0]); /* who knows whom is part of the view */
        if (!hasFlag(w[2], "myself")) {
            n->otherLines.push_back(line);
            continue;
        }
        // Only the line flagged myself fills the node's own fields. If no line has that flag, name
        // stays empty and the load returns false.
        n->name = w[0];
        n->flags = w[2];
        n->master = w[3];
        n->isMaster = master;
        // The epoch is the seventh word.
        n->epoch = strtoull(w[6].c_str(), nullptr, 10);
        // Slot state is rebuilt from scratch, so slots the node gave up since the last load
        // disappear.
        std::fill(n->slots.begin(), n->slots.end(), false);
        n->slotCount = 0;
        n->migrating.clear();
        n->importing.clear();
        for (size_t i = 8; i < w.size(); i++) {
            const std::string &s = w[i];
            if (s[0] == '[') {
                /* [slot->-id] or [slot-<-id] */
                int slot = atoi(s.c_str() + 1);
                // For "[42->-abcd]", arrow is 3 and the substring from 6 of length 11-3-4 = 4 is
                // "abcd", which drops the closing bracket.
                size_t arrow = s.find("->-"), back = s.find("-<-");
                if (arrow != std::string::npos) n->migrating[slot] = s.substr(arrow + 3, s.size() - arrow - 4);
                else if (back != std::string::npos) n->importing[slot] = s.substr(back + 3, s.size() - back - 4);
                continue;
            }
            // "5-10" gives from 5 to 10, and "7" gives 7 to 7. Slots outside 0..16383 are skipped,
            // and a slot listed twice is counted once.
            int from = atoi(s.c_str()), to = from;
            size_t dash = s.find('-');
            if (dash != std::string::npos) to = atoi(s.c_str() + dash + 1);
            for (int k = from; k <= to && k < SLOTS; k++)
                if (k >= 0 && !n->slots[k]) n->slots[k] = true, n->slotCount++;
        }
    }
    // Sorting makes the signature independent of the order of the lines.
    std::sort(sig.begin(), sig.end());
    n->signature.clear();
    for (const std::string &s : sig) n->signature += s + "\n";
    // This key count feeds the emptiness checks of create and add-node and the totals of info.
    n->keys = callInt(n, {"DBSIZE"});
    return !n->name.empty();
}

/* Every node reachable from the entry node, each with its own view. */
void loadCluster(const std::string &entryAddr) {
    std::string host;
    int port;
    if (!splitAddr(entryAddr, host, port)) fatal("[ERR] Invalid address '%s' (host:port)", entryAddr);
    cmNode *entry = connectNode(host, port, true);
    if (!loadNodeInfo(entry)) fatal("[ERR] %s is not a cluster node (or CLUSTER NODES failed)", entry->addr());
    nodes.push_back(entry);
    // Peers are taken from the entry node's view only; each one is then asked for its own view.
    for (const std::string &line : entry->otherLines) {
        std::vector<std::string> w = splitWords(line);
        // Peers flagged noaddr or fail are never connected to, so they are absent from nodes.
        if (hasFlag(w[2], "noaddr") || hasFlag(w[2], "fail")) {
            fprintf(stderr, "[WARNING] Node %s is in state %s: skipped\n", w[0].c_str(), w[2].c_str());
            continue;
        }
        // The address word may carry "@busport"; only the host:port before the '@' is used.
        std::string addr = w[1].substr(0, w[1].find('@'));
        std::string h;
        int p;
        if (!splitAddr(addr, h, p)) continue;
        cmNode *n = connectNode(h, p, false);
        if (!n) continue;
        // A peer that connects but does not describe itself stays in connected for cleanup but is
        // left out of nodes.
        if (!loadNodeInfo(n)) {
            fprintf(stderr, "[WARNING] Node %s did not describe itself: skipped\n", n->addr().c_str());
            continue;
        }
        nodes.push_back(n);
    }
}

// An exact id match wins at once. Otherwise a prefix of at least 4 characters that matches exactly
// one node is accepted, and a prefix matching two or more gives null.
cmNode *nodeById(const std::string &id) {
    cmNode *found = nullptr;
    for (cmNode *n : nodes) {
        if (n->name == id) return n;
        if (id.size() >= 4 && n->name.compare(0, id.size(), id) == 0) {
            if (found) return nullptr; /* ambiguous prefix */
            found = n;
        }
    }
    return found;
}

std::vector<cmNode *> masters() {
    std::vector<cmNode *> m;
    for (cmNode *n : nodes)
        if (n->isMaster) m.push_back(n);
    return m;
}

// Replicas are found by the master id each non-master reported for itself.
std::vector<cmNode *> replicasOf(const cmNode *m) {
    std::vector<cmNode *> r;
    for (cmNode *n : nodes)
        if (!n->isMaster && n->master == m->name) r.push_back(n);
    return r;
}

// Compresses the flags into ranges: slots 0, 1, 2 and 5 give "0-2,5", and no slots give an empty
// string.
std::string slotRanges(const std::vector<bool> &slots) {
    std::string out;
    for (int i = 0; i < SLOTS; i++) {
        if (!slots[i]) continue;
        int j = i;
        while (j + 1 < SLOTS && slots[j + 1]) j++;
        if (!out.empty()) out += ",";
        out += j == i ? std::to_string(i) : std::to_string(i) + "-" + std::to_string(j);
        i = j;
    }
    return out;
}

void printNode(const cmNode *n) {
    printf("%s: %s %s\n", n->isMaster ? "M" : "S", n->name.c_str(), n->addr().c_str());
    printf("   slots:[%s] (%d slots) %s\n", slotRanges(n->slots).c_str(), n->slotCount,
           n->isMaster ? "master" : "replica");
    if (n->isMaster) {
        size_t r = replicasOf(n).size();
        if (r) printf("   %zu additional replica(s)\n", r);
    } else {
        printf("   replicates %s\n", n->master.c_str());
    }
}

// --cluster-yes skips the prompt. Only "yes" followed by a newline, or at the end of the buffer,
// accepts; end of input rejects.
bool askYes(const char *question) {
    if (opt.yes) return true;
    printf("%s (type 'yes' to accept): ", question);
    fflush(stdout);
    char buf[64];
    if (!fgets(buf, sizeof(buf), stdin)) return false;
    return strncmp(buf, "yes", 3) == 0 && (buf[3] == '\n' || buf[3] == '\0');
}

/* ---- check ------------------------------------------------------------------ */

struct cmProblems {
    // Three flags: disagree means some signature differs from the entry node's; open means some
    // node has a migrating or importing slot; uncovered means some slot is claimed by no master.
    bool disagree = false, open = false, uncovered = false;
    bool any() const { return disagree || open || uncovered; }
};

// Prints the report unless quiet, but the checks run either way, so the quiet form serves as a
// poll in cmdFix.
cmProblems checkCluster(bool quiet = false) {
    cmProblems p;
    if (!quiet) {
        printf(">>> Performing Cluster Check (using node %s)\n", nodes[0]->addr().c_str());
        for (cmNode *n : nodes)
            if (n->isMaster) printNode(n);
        for (cmNode *n : nodes)
            if (!n->isMaster) printNode(n);
    }
    // Comparing each node with nodes[0], the entry node, is enough: if all equal it, all equal one
    // another.
    for (cmNode *n : nodes)
        if (n->signature != nodes[0]->signature) p.disagree = true;
    if (!quiet)
        printf(p.disagree ? "[ERR] Nodes don't agree about configuration!\n"
                          : "[OK] All nodes agree about slots configuration.\n");

    if (!quiet) printf(">>> Check for open slots...\n");
    std::set<int> open;
    for (cmNode *n : nodes) {
        if (!n->migrating.empty() || !n->importing.empty()) p.open = true;
        for (const auto &[slot, id] : n->migrating) open.insert(slot);
        for (const auto &[slot, id] : n->importing) open.insert(slot);
        if (quiet) continue;
        auto list = [](const std::map<int, std::string> &m) {
            std::string s;
            for (const auto &[slot, id] : m) s += (s.empty() ? "" : ",") + std::to_string(slot);
            return s;
        };
        if (!n->migrating.empty())
            printf("[WARNING] Node %s has slots in migrating state %s.\n", n->addr().c_str(), list(n->migrating).c_str());
        if (!n->importing.empty())
            printf("[WARNING] Node %s has slots in importing state %s.\n", n->addr().c_str(), list(n->importing).c_str());
    }
    if (!open.empty() && !quiet) {
        std::string s;
        for (int slot : open) s += (s.empty() ? "" : ",") + std::to_string(slot);
        printf("[WARNING] The following slots are open: %s.\n", s.c_str());
    }

    if (!quiet) printf(">>> Check slots coverage...\n");
    int covered = 0;
    // A slot counts as covered when any master claims it in its own view, even if the views
    // disagree.
    for (int s = 0; s < SLOTS; s++) {
        bool c = false;
        for (cmNode *n : nodes) c = c || (n->isMaster && n->slots[s]);
        covered += c;
    }
    p.uncovered = covered != SLOTS;
    if (!quiet) {
        if (p.uncovered)
            printf("[ERR] Not all %d slots are covered by nodes (%d are).\n", SLOTS, covered);
        else
            printf("[OK] All %d slots covered.\n", SLOTS);
    }
    return p;
}

/* ---- moving slots ------------------------------------------------------------- */

std::vector<std::string> authArgs() {
    // Authentication options appended to MIGRATE so the source can log into the target: AUTH with
    // the password alone, AUTH2 with user and password, nothing without a password.
    if (auth.password.empty()) return {};
    if (auth.user.empty()) return {"AUTH", auth.password};
    return {"AUTH2", auth.user, auth.password};
}

/* Moves every key of the slot from src to dst, a batch of opt.pipeline at a
 * time. With replace, a key the target already holds is overwritten (what a
 * resumed migration needs: it was copied there before). */
bool moveSlotKeys(cmNode *src, cmNode *dst, int slot, bool replace, bool dots) {
    // Each round asks for up to opt.pipeline keys still in the slot. Migrated keys leave the
    // source, so the next round gets the next batch, and an empty array ends the loop with
    // success.
    while (true) {
        zolvaReply *r = call(src, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(opt.pipeline)});
        if (r->type != ZOLVA_REPLY_ARRAY) {
            fprintf(stderr, "[ERR] GETKEYSINSLOT on %s: %s\n", src->addr().c_str(),
                    r->type == ZOLVA_REPLY_ERROR ? r->str : "not an array");
            freeReplyObject(r);
            return false;
        }
        if (r->elements == 0) {
            freeReplyObject(r);
            return true;
        }
        // The empty key and database 0 are followed by KEYS and the batch, so one MIGRATE carries
        // every key of the batch.
        std::vector<std::string> m = {"MIGRATE", dst->host, std::to_string(dst->port), "", "0",
                                      std::to_string(opt.timeout)};
        if (replace) m.push_back("REPLACE");
        for (const std::string &a : authArgs()) m.push_back(a);
        m.push_back("KEYS");
        for (size_t i = 0; i < r->elements; i++) m.emplace_back(r->element[i]->str, r->element[i]->len);
        freeReplyObject(r);
        zolvaReply *mr = call(src, m);
        bool ok = mr->type != ZOLVA_REPLY_ERROR;
        bool busy = !ok && strstr(mr->str, "BUSYKEY") != nullptr;
        // A BUSYKEY error is tolerated only when --cluster-replace is set and this call did not
        // already use REPLACE. Any other error, or a busy key without that option, fails the move.
        if (!ok && !(busy && !replace && opt.replace)) {
            fprintf(stderr, "\n[ERR] Calling MIGRATE on %s: %s\n", src->addr().c_str(), mr->str);
            if (busy) fprintf(stderr, "*** The target holds some of these keys already: --cluster-replace overwrites them.\n");
            freeReplyObject(mr);
            return false;
        }
        freeReplyObject(mr);
        // The batch stayed on the source, so the next round fetches the same keys and sends them
        // with REPLACE. REPLACE then stays on for the rest of the slot.
        if (!ok) replace = true; /* a busy key with --cluster-replace: once more, overwriting */
        if (dots) {
            putchar('.');
            fflush(stdout);
        }
    }
}

/* SETSLOT NODE on the new owner first (it stops importing and bumps its
 * epoch), then on the old one, then on every other master. */
bool assignSlotEverywhere(int slot, cmNode *owner, cmNode *previous) {
    std::vector<std::string> cmd = {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", owner->name};
    if (!callOk(owner, cmd)) return false;
    if (previous && previous != owner && !callOk(previous, cmd)) return false;
    // Errors from the other masters are silenced and ignored; only the new owner and the previous
    // one must accept.
    for (cmNode *n : masters())
        if (n != owner && n != previous) callOk(n, cmd, true);
    return true;
}

bool moveSlot(cmNode *src, cmNode *dst, int slot, bool verbose) {
    if (verbose) {
        printf("Moving slot %d from %s to %s: ", slot, src->addr().c_str(), dst->addr().c_str());
        fflush(stdout);
    }
    // The target is told to import before the source is told to migrate. Any failing step stops
    // the chain there, leaving the slot open for cmdFix, and the local slot maps are left
    // unchanged.
    if (!callOk(dst, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", src->name}) ||
        !callOk(src, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", dst->name}) ||
        !moveSlotKeys(src, dst, slot, false, verbose) || !assignSlotEverywhere(slot, dst, src))
        return false;
    if (verbose) putchar('\n');
    // The local maps follow the move, so later plans and takeSlots see the new owner without
    // reloading.
    src->slots[slot] = false, src->slotCount--;
    dst->slots[slot] = true, dst->slotCount++;
    return true;
}

/* ---- create -------------------------------------------------------------------- */

/* Waits until every node lists all the others (no handshakes left) and,
 * with full, until their views of the slots agree. */
bool waitForCluster(size_t count, bool full) {
    // Runs at most 600 rounds 100 ms apart, about a minute. Each round reloads every node and
    // prints a dot.
    for (int tries = 0; tries < 600; tries++) {
        bool done = true;
        for (cmNode *n : nodes) {
            loadNodeInfo(n);
            // count is the number of nodes in the new cluster; each node must list exactly that
            // many lines, itself included.
            done = done && n->knownNodes == count && (!full || n->signature == nodes[0]->signature);
        }
        if (done) return true;
        putchar('.');
        fflush(stdout);
        usleep(100000);
    }
    return false;
}

int cmdCreate(const std::vector<std::string> &addrs) {
    if (addrs.empty()) fatal("[ERR] create needs host:port of every node");
    for (const std::string &a : addrs) {
        std::string h;
        int p;
        if (!splitAddr(a, h, p)) fatal("[ERR] Invalid address '%s' (host:port)", a);
        cmNode *n = connectNode(h, p, true);
        std::string info = callText(n, {"INFO", "cluster"});
        if (info.find("cluster_enabled:1") == std::string::npos)
            fatal("[ERR] Node %s is not configured as a cluster node.", n->addr());
        if (!loadNodeInfo(n)) fatal("[ERR] CLUSTER NODES failed on %s", n->addr());
        // A node is accepted only with no keys, no peer besides itself and no slots.
        if (n->keys != 0 || n->knownNodes != 1 || n->slotCount != 0)
            fatal("[ERR] Node %s is not empty. Either the node already knows other nodes (check with CLUSTER "
                  "NODES) or contains some key in database 0.",
                  n->addr());
        nodes.push_back(n);
    }
    // With 7 nodes and --cluster-replicas 1, perMaster is 2 and nmasters is 3; the seventh node is
    // left for the extra-replica loop.
    size_t total = nodes.size(), perMaster = (size_t)opt.replicas + 1;
    size_t nmasters = total / perMaster;
    if (nmasters < 3)
        fatal("[ERR] A cluster needs at least 3 masters: %s nodes with %s replicas each are not enough.",
              std::to_string(total), std::to_string(opt.replicas));

    /* Masters spread over the hosts first: one per host in turn. */
    std::map<std::string, std::vector<cmNode *>> byHost;
    // byHost is ordered by host name, so each pass of the next loop takes the first remaining node
    // of every host in that order: hosts A (a1, a2) and B (b1) give a1, b1, a2.
    for (cmNode *n : nodes) byHost[n->host].push_back(n);
    std::vector<cmNode *> order;
    while (order.size() < total)
        for (auto &[host, list] : byHost)
            if (!list.empty()) order.push_back(list.front()), list.erase(list.begin());
    // The first nmasters nodes of that order become masters, so they fall on as many different
    // hosts as exist.
    std::vector<cmNode *> ms(order.begin(), order.begin() + (long)nmasters);
    std::vector<cmNode *> rest(order.begin() + (long)nmasters, order.end());

    /* Slots in even ranges. */
    printf(">>> Performing hash slots allocation on %zu nodes...\n", total);
    // For 3 masters per is 5461.33. Master 0 gets 0-5460; master 1 runs from llround(5461.33) =
    // 5461 to llround(10921.67) = 10922; master 2 starts at 10923 and ends at 16383.
    double per = (double)SLOTS / (double)nmasters, cursor = 0;
    for (size_t i = 0; i < nmasters; i++) {
        int first = (int)llround(cursor), last = (int)llround(cursor + per - 1);
        // The last master always ends at 16383, so rounding can leave no slot unassigned.
        if (i == nmasters - 1 || last > SLOTS - 1) last = SLOTS - 1;
        for (int s = first; s <= last; s++) ms[i]->slots[s] = true, ms[i]->slotCount++;
        ms[i]->isMaster = true;
        printf("Master[%zu] -> Slots %d - %d\n", i, first, last);
        cursor += per;
    }

    /* Replicas: for each master in turn, a node of another host when there is one. */
    std::map<cmNode *, cmNode *> replicaOf;
    for (int round = 0; round < opt.replicas; round++) {
        for (cmNode *m : ms) {
            if (rest.empty()) break;
            // Prefers the first remaining node on a host other than the master's, falling back to
            // the first remaining node.
            auto pick = std::find_if(rest.begin(), rest.end(), [m](cmNode *n) { return n->host != m->host; });
            if (pick == rest.end()) pick = rest.begin();
            replicaOf[*pick] = m;
            printf("Adding replica %s to %s\n", (*pick)->addr().c_str(), m->addr().c_str());
            rest.erase(pick);
        }
    }
    /* Nodes left over (the count did not divide evenly) replicate in turn. */
    for (size_t i = 0; i < rest.size(); i++) {
        // Left-over nodes go to the masters in order, starting from the first.
        replicaOf[rest[i]] = ms[i % nmasters];
        printf("Adding extra replica %s to %s\n", rest[i]->addr().c_str(), ms[i % nmasters]->addr().c_str());
    }
    // Roles are applied after planning so the printed plan shows them; nothing is sent until the
    // user accepts.
    for (auto &[r, m] : replicaOf) r->isMaster = false, r->master = m->name;
    for (cmNode *n : ms) printNode(n);
    for (auto &[r, m] : replicaOf) printNode(r);
    if (!askYes("Can I set the above configuration?")) return 1;

    printf(">>> Nodes configuration updated\n>>> Assign a different config epoch to each node\n");
    for (cmNode *m : ms) {
        // Sends one ADDSLOTS per master, listing every slot it was planned to serve.
        std::vector<std::string> add = {"CLUSTER", "ADDSLOTS"};
        for (int s = 0; s < SLOTS; s++)
            if (m->slots[s]) add.push_back(std::to_string(s));
        if (!callOk(m, add)) return 1;
    }
    // Each node gets a distinct epoch, 1 to N in command-line order. Failures are silenced and
    // ignored.
    for (size_t i = 0; i < nodes.size(); i++)
        callOk(nodes[i], {"CLUSTER", "SET-CONFIG-EPOCH", std::to_string(i + 1)}, true);

    printf(">>> Sending CLUSTER MEET messages to join the cluster\n");
    cmNode *first = nodes[0];
    // Every node meets the first one. waitForCluster then waits until each node knows all the
    // others.
    for (size_t i = 1; i < nodes.size(); i++)
        if (!callOk(nodes[i], {"CLUSTER", "MEET", first->host, std::to_string(first->port)})) return 1;
    printf("Waiting for the cluster to join\n");
    if (!waitForCluster(total, false)) fatal("\n[ERR] The nodes did not all meet in time.");
    putchar('\n');
    // REPLICATE needs the replica to know its master, hence it comes after the first wait.
    for (auto &[r, m] : replicaOf)
        if (!callOk(r, {"CLUSTER", "REPLICATE", m->name})) return 1;
    if (!waitForCluster(total, true)) fatal("\n[ERR] The nodes did not agree on the configuration in time.");
    putchar('\n');
    // Reloads every node so the final check sees the state after the waits.
    for (cmNode *n : nodes) loadNodeInfo(n);
    cmProblems p = checkCluster();
    return p.any() ? 1 : 0;
}

/* ---- fix ---------------------------------------------------------------------- */

/* Finishes or rolls back each open slot, then gives every slot nobody serves
 * to a master (the one holding its keys, if any). */
int cmdFix() {
    // The full report is printed first, and a cluster with no problems is left untouched.
    cmProblems before = checkCluster();
    if (!before.any()) {
        printf("[OK] Nothing to fix.\n");
        return 0;
    }
    // Disagreement alone is treated as transient and is not acted on.
    if (before.disagree && !before.open && !before.uncovered) {
        printf("*** The nodes' views differ but no slot is open or uncovered: wait for them to converge.\n");
        return 1;
    }
    std::set<int> open;
    for (cmNode *n : nodes) {
        for (const auto &[slot, id] : n->migrating) open.insert(slot);
        for (const auto &[slot, id] : n->importing) open.insert(slot);
    }
    std::vector<int> uncovered;
    for (int s = 0; s < SLOTS; s++) {
        bool c = false;
        for (cmNode *n : masters()) c = c || n->slots[s];
        // Open slots are left out here because the first pass settles them, including giving them
        // an owner.
        if (!c && !open.count(s)) uncovered.push_back(s);
    }
    printf(">>> Fixing %zu open slot(s) and %zu uncovered slot(s)\n", open.size(), uncovered.size());
    if (!askYes("Fix them?")) return 1;

    for (int slot : open) {
        cmNode *owner = nullptr, *migrating = nullptr, *importing = nullptr;
        // Only masters are examined. When several masters are in the same state, the last one in
        // load order wins.
        for (cmNode *n : masters()) {
            if (n->slots[slot]) owner = n;
            if (n->migrating.count(slot)) migrating = n;
            if (n->importing.count(slot)) importing = n;
        }
        // A slot nobody claims goes to the node migrating it, or else to the one importing it.
        if (!owner) owner = migrating ? migrating : importing;
        printf(">>> Fixing open slot %d (owner %s)\n", slot, owner->addr().c_str());
        if (migrating && importing && migrating != importing) {
            /* Half moved: finish the move. Keys already copied are
             * overwritten by the same values. */
            printf("Finishing the migration of slot %d from %s to %s: ", slot, migrating->addr().c_str(),
                   importing->addr().c_str());
            // The remaining keys go over with REPLACE, then ownership is set on the importing
            // node.
            if (!moveSlotKeys(migrating, importing, slot, true, true) ||
                !assignSlotEverywhere(slot, importing, migrating))
                return 1;
            putchar('\n');
        } else if (importing && importing != owner) {
            /* Only the target was told: its keys of the slot go back. */
            printf("Rolling back the import of slot %d into %s\n", slot, importing->addr().c_str());
            // Keys the importing node holds move back to the owner with REPLACE, then its
            // importing state is cleared.
            if (!moveSlotKeys(importing, owner, slot, true, false) ||
                !callOk(importing, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"}))
                return 1;
        } else {
            /* Only the source was told, or a node imports a slot it owns. */
            for (cmNode *n : {migrating, importing})
                if (n && !callOk(n, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"})) return 1;
            if (!owner->slots[slot] && !assignSlotEverywhere(slot, owner, nullptr)) return 1;
        }
    }

    std::vector<cmNode *> ms = masters();
    size_t next = 0;
    for (int slot : uncovered) {
        cmNode *holder = nullptr;
        long long most = 0;
        for (cmNode *m : ms) {
            // Picks the master with the most keys in the slot, more than zero; on ties the first
            // one is kept.
            long long k = callInt(m, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)});
            if (k > most) most = k, holder = m;
        }
        // With no keys anywhere, slots are dealt to masters in turn: with 3 masters, uncovered
        // slots 10, 11, 12 and 13 go to masters 0, 1, 2 and 0.
        cmNode *to = holder ? holder : ms[next++ % ms.size()];
        printf("Covering slot %d with %s\n", slot, to->addr().c_str());
        if (!callOk(to, {"CLUSTER", "ADDSLOTS", std::to_string(slot)})) return 1;
        /* Keys of the slot on other masters join the new owner. */
        for (cmNode *m : ms)
            if (m != to && callInt(m, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}) > 0) {
                if (!callOk(m, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", to->name}) ||
                    !callOk(to, {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", m->name}) ||
                    !moveSlotKeys(m, to, slot, true, false) || !assignSlotEverywhere(slot, to, m))
                    return 1;
            }
        to->slots[slot] = true;
    }
    /* Let the new ownership travel, then look again. */
    for (int tries = 0; tries < 100; tries++) {
        for (cmNode *n : nodes) loadNodeInfo(n);
        if (!checkCluster(true).any()) break;
        usleep(100000);
    }
    return checkCluster().any() ? 1 : 0;
}

/* ---- reshard and rebalance ---------------------------------------------------- */

bool refuseUnlessSound() {
    // Moving slots on a cluster with problems is refused; the full report is printed either way.
    cmProblems p = checkCluster();
    if (!p.any()) return true;
    fprintf(stderr, "*** Please fix your cluster problems before moving slots (zolva-cli --cluster fix).\n");
    return false;
}

/* The first `count` slots of src, in order. */
std::vector<int> takeSlots(cmNode *src, long long count) {
    std::vector<int> out;
    for (int s = 0; s < SLOTS && (long long)out.size() < count; s++)
        if (src->slots[s]) out.push_back(s);
    return out;
}

int cmdReshard() {
    if (!refuseUnlessSound()) return 1;
    // Uses the same range parseArgs enforces, which also catches the unset default 0.
    if (opt.slots <= 0 || opt.slots > SLOTS) fatal("[ERR] --cluster-slots needs a number from 1 to 16384");
    cmNode *to = nodeById(opt.to);
    if (!to || !to->isMaster) fatal("[ERR] --cluster-to '%s' is not the id of a master", opt.to);
    std::vector<cmNode *> sources;
    // "all" takes every other master that has slots. Otherwise each id must name a master other
    // than the target.
    bool all = opt.from.size() == 1 && opt.from[0] == "all";
    if (all) {
        for (cmNode *m : masters())
            if (m != to && m->slotCount) sources.push_back(m);
    } else {
        for (const std::string &id : opt.from) {
            cmNode *n = nodeById(id);
            if (!n || !n->isMaster) fatal("[ERR] --cluster-from '%s' is not the id of a master", id);
            if (n == to) fatal("[ERR] The target %s cannot also be a source", id);
            sources.push_back(n);
        }
    }
    long long available = 0;
    for (cmNode *s : sources) available += s->slotCount;
    if (sources.empty() || available < opt.slots)
        fatal("[ERR] The sources hold %s slots: not enough to move %s", std::to_string(available),
              std::to_string(opt.slots));

    /* From each source its share, the rounding made up by the first ones. */
    std::vector<std::pair<cmNode *, std::vector<int>>> plan;
    long long planned = 0;
    for (cmNode *s : sources) {
        // Each source gives slots in proportion to what it holds, rounded down: moving 100 slots
        // from sources of 5461 and 5462 (10923 in all) gives shares 49 and 50, so 99 are planned.
        long long share = (long long)((double)opt.slots * s->slotCount / (double)available);
        plan.push_back({s, takeSlots(s, share)});
        planned += share;
    }
    // Missing slots are added one per source, starting from the first: in that example the first
    // source rises to 50, making 100. A source with no further slot to give is skipped.
    for (auto &[s, list] : plan) {
        if (planned >= opt.slots) break;
        std::vector<int> more = takeSlots(s, (long long)list.size() + 1);
        if (more.size() > list.size()) list = more, planned++;
    }
    printf("Ready to move %lld slots.\n  Source nodes:\n", opt.slots);
    for (auto &[s, list] : plan) printf("    %s %s (%zu slots)\n", s->name.c_str(), s->addr().c_str(), list.size());
    printf("  Destination node:\n    %s %s\n", to->name.c_str(), to->addr().c_str());
    if (!askYes("Do you want to proceed with the proposed reshard plan?")) return 1;
    // Slots move one at a time in plan order. The first failure stops the run and leaves the rest
    // unmoved.
    for (auto &[s, list] : plan)
        for (int slot : list)
            if (!moveSlot(s, to, slot, true)) return 1;
    printf("[OK] %lld slots moved to %s.\n", planned, to->addr().c_str());
    return 0;
}

int cmdRebalance() {
    if (!refuseUnlessSound()) return 1;
    std::vector<cmNode *> ms;
    double totalWeight = 0;
    // Each master's weight starts at 1 and is replaced by a matching --cluster-weight. Masters
    // without slots get weight 0 unless --cluster-use-empty-masters is set.
    for (cmNode *m : masters()) {
        m->weight = 1;
        for (const auto &[id, w] : opt.weights)
            if (nodeById(id) == m) m->weight = w;
        if (!m->slotCount && !opt.useEmpty) m->weight = 0;
        ms.push_back(m);
        totalWeight += m->weight;
    }
    // Every given id must resolve to a master; an unknown or ambiguous prefix ends the program.
    for (const auto &[id, w] : opt.weights)
        if (!nodeById(id) || !nodeById(id)->isMaster) fatal("[ERR] --cluster-weight: no master '%s'", id);
    if (totalWeight <= 0) fatal("[ERR] Every master has weight 0");

    /* Expected slots per master; the remainder of the rounding goes to the
     * first ones, so the balances add up to zero. */
    long long assigned = 0;
    bool reached = false;
    for (cmNode *m : ms) {
        // With three masters of weight 1, expected is floor(16384/3) = 5461. A master holding 5600
        // has balance 139, and 139*100/5461 ≈ 2.55%, above the default 2%, so rebalancing is
        // needed.
        long long expected = (long long)std::floor(SLOTS * m->weight / totalWeight);
        m->balance = m->slotCount - expected;
        assigned += expected;
        if (expected > 0 && std::fabs((double)m->balance) * 100.0 / (double)expected > opt.threshold) reached = true;
        // A weight-0 master still holding slots always triggers rebalancing, so it gets emptied.
        if (expected == 0 && m->slotCount > 0) reached = true;
    }
    // The rounding deficit is smaller than the number of weighted masters, so each of the first
    // weighted masters takes at most one extra slot. In the example 5461*3 = 16383, and the first
    // master's balance drops by one.
    for (cmNode *m : ms)
        if (assigned < SLOTS && m->weight > 0) m->balance--, assigned++;
    if (!reached) {
        printf("*** No rebalancing needed! All nodes are within the %.2f%% threshold.\n", opt.threshold);
        return 0;
    }
    // Ascending balance puts receivers (negative) at the front and givers (positive) at the back;
    // the two indexes then walk inward.
    std::sort(ms.begin(), ms.end(), [](cmNode *a, cmNode *b) { return a->balance < b->balance; });
    size_t dst = 0, src = ms.size() - 1;
    long long moved = 0;
    while (dst < src) {
        cmNode *d = ms[dst], *s = ms[src];
        if (d->balance >= 0 || s->balance <= 0) break;
        // Each step moves the smaller of the receiver's need and the giver's surplus. Balances
        // -100, 30 and 70 move 70 from the last node to the first, then 30 from the middle one,
        // leaving all at zero.
        long long n = std::min(-d->balance, s->balance);
        printf("Moving %lld slots from %s to %s\n", n, s->addr().c_str(), d->addr().c_str());
        // With --cluster-simulate nothing is sent, but the balances are still updated so the
        // printed plan is complete.
        if (!opt.simulate) {
            // takeSlots copies the slot numbers before moveSlot changes the giver's map.
            for (int slot : takeSlots(s, n)) {
                if (!moveSlot(s, d, slot, false)) return 1;
                putchar('#');
                fflush(stdout);
            }
            putchar('\n');
        }
        moved += n;
        d->balance += n;
        s->balance -= n;
        if (d->balance == 0) dst++;
        if (s->balance == 0) src--;
    }
    printf("[OK] %s %lld slots.\n", opt.simulate ? "Would move" : "Moved", moved);
    return 0;
}

/* ---- info, add-node, del-node, call, set-timeout, backup ------------------------ */

int cmdInfo() {
    long long keys = 0;
    std::vector<cmNode *> ms = masters();
    // Key counts come from DBSIZE at load time, and %.8s shows the first eight characters of the
    // id.
    for (cmNode *m : ms) {
        printf("%s (%.8s...) -> %lld keys | %d slots | %zu replicas.\n", m->addr().c_str(), m->name.c_str(), m->keys,
               m->slotCount, replicasOf(m).size());
        keys += m->keys;
    }
    // The average divides by all 16384 slots, not only by the slots of the listed masters.
    printf("[OK] %lld keys in %zu masters.\n%.2f keys per slot on average.\n", keys, ms.size(),
           (double)keys / SLOTS);
    return 0;
}

int cmdAddNode(const std::string &newAddr) {
    std::string h;
    int p;
    if (!splitAddr(newAddr, h, p)) fatal("[ERR] Invalid address '%s' (host:port)", newAddr);
    cmNode *n = connectNode(h, p, true);
    std::string info = callText(n, {"INFO", "cluster"});
    if (info.find("cluster_enabled:1") == std::string::npos)
        fatal("[ERR] Node %s is not configured as a cluster node.", n->addr());
    // Applies the same emptiness rule as create: no keys, no peers and no slots.
    if (!loadNodeInfo(n) || n->keys != 0 || n->knownNodes != 1 || n->slotCount != 0)
        fatal("[ERR] Node %s is not empty. Either the node already knows other nodes (check with CLUSTER NODES) "
              "or contains some key in database 0.",
              n->addr());
    // Problems only produce a warning here; the node is added regardless.
    if (checkCluster().any()) printf("[WARNING] The cluster has problems; adding the node all the same.\n");

    cmNode *master = nullptr;
    if (opt.slave) {
        if (!opt.masterId.empty()) {
            master = nodeById(opt.masterId);
            if (!master || !master->isMaster) fatal("[ERR] No master with id %s", opt.masterId);
        } else {
            // Without --cluster-master-id, the master with the fewest replicas is chosen, the
            // first one on ties.
            for (cmNode *m : masters())
                if (!master || replicasOf(m).size() < replicasOf(master).size()) master = m;
        }
        printf("Automatically selected master %s\n", master->addr().c_str());
    }
    printf(">>> Send CLUSTER MEET to node %s to make it join the cluster.\n", n->addr().c_str());
    // The new node meets the entry node.
    if (!callOk(n, {"CLUSTER", "MEET", nodes[0]->host, std::to_string(nodes[0]->port)})) return 1;
    if (master) {
        /* REPLICATE needs the new node to know the master first. */
        printf("Waiting for the cluster to join");
        bool known = false;
        // Waits up to 300 rounds 100 ms apart, about 30 seconds, until the new node lists the
        // master's id outside handshake.
        for (int tries = 0; tries < 300 && !known; tries++) {
            loadNodeInfo(n);
            for (const std::string &line : n->otherLines)
                known = known || (line.compare(0, master->name.size(), master->name) == 0 &&
                                  !hasFlag(splitWords(line)[2], "handshake"));
            if (!known) {
                putchar('.');
                fflush(stdout);
                usleep(100000);
            }
        }
        putchar('\n');
        if (!known) fatal("[ERR] Node %s did not learn about %s in time.", n->addr(), master->addr());
        printf(">>> Configure node as replica of %s.\n", master->addr().c_str());
        if (!callOk(n, {"CLUSTER", "REPLICATE", master->name})) return 1;
    }
    printf("[OK] New node added correctly.\n");
    return 0;
}

int cmdDelNode(const std::string &id) {
    cmNode *gone = nodeById(id);
    if (!gone) fatal("[ERR] No such node ID %s", id);
    printf(">>> Removing node %s from cluster %s\n", gone->name.c_str(), nodes[0]->addr().c_str());
    // The slot count comes from the node's own view; a node still serving slots is refused.
    if (gone->slotCount > 0)
        fatal("[ERR] Node %s is not empty! Reshard data away and try again.", gone->addr());
    /* Its replicas follow another master before it is forgotten. */
    cmNode *heir = nullptr;
    // The heir is the master, other than the removed node, with the fewest replicas, the first on
    // ties. It is needed only if the removed node has replicas.
    for (cmNode *m : masters())
        if (m != gone && (!heir || replicasOf(m).size() < replicasOf(heir).size())) heir = m;
    for (cmNode *r : replicasOf(gone)) {
        if (!heir) fatal("[ERR] No other master to take over the replicas of %s", gone->addr());
        printf(">>> %s will replicate %s\n", r->addr().c_str(), heir->addr().c_str());
        if (!callOk(r, {"CLUSTER", "REPLICATE", heir->name})) return 1;
    }
    printf(">>> Sending CLUSTER FORGET messages to the cluster...\n");
    for (cmNode *n : nodes) {
        if (n == gone) continue;
        /* A node that never heard of it has nothing to forget. */
        zolvaReply *r = call(n, {"CLUSTER", "FORGET", gone->name});
        // "ERR Unknown node" is 16 characters long, and a reply starting with it counts as
        // success.
        bool ok = r->type != ZOLVA_REPLY_ERROR || strncmp(r->str, "ERR Unknown node", 16) == 0;
        if (!ok) fprintf(stderr, "[ERR] %s CLUSTER FORGET: %s\n", n->addr().c_str(), r->str);
        freeReplyObject(r);
        if (!ok) return 1;
    }
    printf(">>> Resetting the removed node %s.\n", gone->addr().c_str());
    // The removed node gets a soft reset only after every other node has forgotten it.
    if (!callOk(gone, {"CLUSTER", "RESET", "SOFT"})) return 1;
    return 0;
}

// Sends the same command to every loaded node, masters and replicas alike, printing each raw
// reply. Any error reply makes the status 1, but the remaining nodes are still called.
int cmdCall(const std::vector<std::string> &command) {
    if (command.empty()) fatal("[ERR] call needs a command");
    printf(">>> Calling %s\n", command[0].c_str());
    int status = 0;
    for (cmNode *n : nodes) {
        zolvaReply *r = call(n, command);
        if (r->type == ZOLVA_REPLY_ERROR) status = 1;
        std::string text = cliFormatReply(r, CLI_OUT_RAW);
        printf("%s: %s", n->addr().c_str(), text.c_str());
        freeReplyObject(r);
    }
    return status;
}

int cmdSetTimeout(const std::string &ms) {
    long long v;
    // Once the value parses as a number of at least 100, it is sent exactly as written.
    if (!string2ll(ms.data(), ms.size(), &v) || v < 100) fatal("[ERR] Invalid timeout '%s' (milliseconds, at least 100)", ms);
    int ok = 0, failed = 0;
    for (cmNode *n : nodes) {
        if (callOk(n, {"CONFIG", "SET", "cluster-node-timeout", ms})) {
            ok++;
            /* A server started without a configuration file cannot rewrite it. */
            callOk(n, {"CONFIG", "REWRITE"}, true);
        } else {
            failed++;
        }
    }
    printf(">>> New node timeout set. %d OK, %d ERR.\n", ok, failed);
    return failed ? 1 : 0;
}

/* A snapshot of the master through the replication handshake (snapshot only,
 * no stream after it), written to dir/<id>.zdb. */
bool backupMaster(cmNode *m, const std::string &dir) {
    // The master is asked for the snapshot alone before SYNC, so no command stream follows it.
    if (!callOk(m, {"REPLCONF", "zdb-only", "1"})) return false;
    // SYNC is appended and the output buffer is pushed until fully written. The answer is then
    // read from the socket directly, without the reply parser.
    if (zolvaAppendCommand(m->ctx, "SYNC") != ZOLVA_OK) return false;
    int done = 0;
    while (!done)
        if (zolvaBufferWrite(m->ctx, &done) != ZOLVA_OK) return false;
    /* "$<len>\r\n" then the bytes (newlines before it keep the link alive),
     * or "$EOF:<40 bytes>\r\n" then the bytes and the same 40 bytes. */
    int fd = m->ctx->fd;
    std::string header;
    char ch;
    while (true) {
        if (read(fd, &ch, 1) != 1) return false;
        // Newlines before the header are skipped. A header longer than 128 bytes, or a socket that
        // closes first, fails the backup.
        if (header.empty() && ch == '\n') continue;
        header += ch;
        if (ch == '\n') break;
        if (header.size() > 128) return false;
    }
    // Anything other than '$', such as an error line, is printed and fails the backup.
    if (header[0] != '$') {
        fprintf(stderr, "[ERR] %s answered SYNC with %s", m->addr().c_str(), header.c_str());
        return false;
    }
    std::string path = dir + "/" + m->name + ".zdb";
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out == -1) fatal("[ERR] Cannot write %s: %s", path, strerror(errno));
    std::vector<char> buf(1 << 16);
    bool ok = true;
    if (header.compare(0, 5, "$EOF:") == 0) {
        // The 40 bytes after "$EOF:" form the end mark.
        std::string mark = header.substr(5, 40), tail;
        while (ok) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) {
                ok = false;
                break;
            }
            tail.append(buf.data(), (size_t)n);
            // When the held bytes end with the mark, everything before it is written and reading
            // stops.
            if (tail.size() >= 40 && tail.compare(tail.size() - 40, 40, mark) == 0) {
                ok = write(out, tail.data(), tail.size() - 40) == (ssize_t)(tail.size() - 40);
                break;
            }
            // The last 40 bytes are always held back since they may begin the mark: with 100 bytes
            // held and no mark, 60 are written and 40 kept.
            if (tail.size() > 40) {
                size_t flush = tail.size() - 40;
                ok = write(out, tail.data(), flush) == (ssize_t)flush;
                tail.erase(0, flush);
            }
        }
    } else {
        // "$1234\r\n" gives 1234 bytes to copy, read at most 64 KiB at a time.
        long long left = strtoll(header.c_str() + 1, nullptr, 10);
        while (ok && left > 0) {
            ssize_t n = read(fd, buf.data(), (size_t)std::min<long long>(left, (long long)buf.size()));
            ok = n > 0 && write(out, buf.data(), (size_t)n) == n;
            left -= n;
        }
    }
    // fsync runs even after a failure, and its result is folded into ok.
    ok = fsync(out) == 0 && ok;
    close(out);
    if (ok) printf("%s -> %s\n", m->addr().c_str(), path.c_str());
    return ok;
}

int cmdBackup(const std::string &dir) {
    // An existing directory is reused, and files in it with the same names are overwritten.
    if (mkdir(dir.c_str(), 0755) == -1 && errno != EEXIST) fatal("[ERR] Cannot create %s: %s", dir, strerror(errno));
    if (checkCluster().any()) printf("[WARNING] The cluster has problems; backing it up all the same.\n");
    // nodes.txt holds the entry node's CLUSTER NODES text.
    std::string text = callText(nodes[0], {"CLUSTER", "NODES"});
    std::string path = dir + "/nodes.txt";
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        fatal("[ERR] Cannot write %s", path);
    printf(">>> Node configuration saved to %s\n", path.c_str());
    for (cmNode *m : masters()) {
        // Masters with no slots are skipped; any failed snapshot ends the program.
        if (!m->slotCount) continue;
        if (!backupMaster(m, dir)) fatal("[ERR] Backup of %s failed", m->addr());
    }
    printf("[OK] Backup created in %s\n", dir.c_str());
    return 0;
}

void help() {
    printf("Cluster administration: zolva-cli --cluster <command> [args...] [options...]\n"
           "  create         host1:port1 ... hostN:portN\n"
           "                 --cluster-replicas <arg>\n"
           "  check          host:port\n"
           "  info           host:port\n"
           "  fix            host:port\n"
           "  reshard        host:port\n"
           "                 --cluster-from <ids|all>    (ids separated by commas)\n"
           "                 --cluster-to <id>\n"
           "                 --cluster-slots <number>\n"
           "                 --cluster-pipeline <keys per MIGRATE, default 10>\n"
           "                 --cluster-timeout <MIGRATE timeout in ms, default 60000>\n"
           "                 --cluster-replace           (overwrite keys the target holds)\n"
           "  rebalance      host:port\n"
           "                 --cluster-weight <node1=w1...nodeN=wN>\n"
           "                 --cluster-use-empty-masters\n"
           "                 --cluster-threshold <percent, default 2>\n"
           "                 --cluster-simulate\n"
           "                 --cluster-pipeline, --cluster-timeout, --cluster-replace as above\n"
           "  add-node       new_host:new_port existing_host:existing_port\n"
           "                 --cluster-slave\n"
           "                 --cluster-master-id <id>\n"
           "  del-node       host:port node_id\n"
           "  call           host:port command arg arg .. arg\n"
           "  set-timeout    host:port milliseconds\n"
           "  backup         host:port backup_directory\n"
           "  help\n"
           "Every command that changes the cluster shows its plan and asks first;\n"
           "--cluster-yes answers yes. Node ids may be given by a unique prefix (4 characters\n"
           "or more). -a and --user authenticate to every node.\n");
}

/* Splits the words into positional arguments and --cluster-* options. */
bool parseArgs(const std::vector<std::string> &args, std::vector<std::string> &pos) {
    // Accepts only a whole decimal number within lo..hi inclusive.
    auto number = [](const std::string &s, long long lo, long long hi, long long &out) {
        return string2ll(s.data(), s.size(), &out) && out >= lo && out <= hi;
    };
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Words that do not start with "--cluster-" are kept as positional arguments, in order.
        if (a.compare(0, 10, "--cluster-") != 0) {
            pos.push_back(a);
            continue;
        }
        bool takesValue = a == "--cluster-replicas" || a == "--cluster-from" || a == "--cluster-to" ||
                          a == "--cluster-slots" || a == "--cluster-pipeline" || a == "--cluster-timeout" ||
                          a == "--cluster-weight" || a == "--cluster-threshold" || a == "--cluster-master-id";
        // A value-taking option given as the last word is an error.
        if (takesValue && i + 1 >= args.size()) {
            fprintf(stderr, "zolva-cli: %s needs a value\n", a.c_str());
            return false;
        }
        long long n = 0;
        const std::string v = takesValue ? args[++i] : "";
        // An out-of-range number leaves its option unmatched, so it falls to the final branch and
        // is reported as an invalid value.
        if (a == "--cluster-replicas" && number(v, 0, 100, n)) opt.replicas = (int)n;
        else if (a == "--cluster-slots" && number(v, 1, SLOTS, n)) opt.slots = n;
        else if (a == "--cluster-pipeline" && number(v, 1, 100000, n)) opt.pipeline = (int)n;
        else if (a == "--cluster-timeout" && number(v, 1, 3600000, n)) opt.timeout = n;
        else if (a == "--cluster-to") opt.to = v;
        else if (a == "--cluster-master-id") opt.masterId = v;
        else if (a == "--cluster-from") {
            // Commas split the ids and empty pieces are dropped: "a,,b," gives a and b.
            size_t p = 0;
            while (p <= v.size()) {
                size_t c = v.find(',', p);
                if (c == std::string::npos) c = v.size();
                if (c > p) opt.from.push_back(v.substr(p, c - p));
                p = c + 1;
            }
        } else if (a == "--cluster-weight") {
            /* id=w, repeated as further words until the next option */
            for (size_t j = i; j < args.size() && args[j].compare(0, 2, "--") != 0; j++) {
                size_t eq = args[j].find('=');
                char *end = nullptr;
                double w = eq == std::string::npos ? -1 : strtod(args[j].c_str() + eq + 1, &end);
                if (eq == std::string::npos || !end || *end || !(w >= 0)) {
                    fprintf(stderr, "zolva-cli: --cluster-weight wants node=weight, not '%s'\n", args[j].c_str());
                    return false;
                }
                opt.weights[args[j].substr(0, eq)] = w;
                i = j;
            }
        } else if (a == "--cluster-threshold") {
            char *end = nullptr;
            opt.threshold = strtod(v.c_str(), &end);
            // The whole value must parse as a number, and it must not be negative.
            if (!end || *end || !(opt.threshold >= 0)) {
                fprintf(stderr, "zolva-cli: invalid --cluster-threshold '%s'\n", v.c_str());
                return false;
            }
        } else if (a == "--cluster-yes") opt.yes = true;
        else if (a == "--cluster-replace") opt.replace = true;
        else if (a == "--cluster-use-empty-masters") opt.useEmpty = true;
        else if (a == "--cluster-simulate") opt.simulate = true;
        else if (a == "--cluster-slave" || a == "--cluster-replica") opt.slave = true;
        else {
            fprintf(stderr, "zolva-cli: %s %s: unknown option or invalid value\n", a.c_str(), v.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// Returns the command's exit status, or 1 for usage errors. With no command, help is printed and 1
// returned; "help" returns 0.
int cliClusterMain(const std::vector<std::string> &args, const cliClusterAuth &a) {
    auth = a;
    /* Every way out, fatal() included, closes the connections. */
    atexit([] {
        for (cmNode *n : connected) {
            if (n->ctx) zolvaFree(n->ctx);
            delete n;
        }
        connected.clear();
        nodes.clear();
    });
    std::vector<std::string> pos;
    if (!parseArgs(args, pos)) return 1;
    if (pos.empty() || pos[0] == "help") {
        help();
        return pos.empty() ? 1 : 0;
    }
    const std::string cmd = pos[0];
    std::vector<std::string> rest(pos.begin() + 1, pos.end());
    // need ends the program through fatal when fewer than n words follow the command.
    auto need = [&](size_t n, const char *usage) {
        if (rest.size() < n) fatal("[ERR] Wrong number of arguments: %s %s", cmd, usage);
    };
    if (cmd == "create") return cmdCreate(rest);
    if (cmd == "add-node") {
        need(2, "new_host:new_port existing_host:existing_port");
        // add-node loads the cluster through the existing node, the second word, then adds the
        // first.
        loadCluster(rest[1]);
        return cmdAddNode(rest[0]);
    }
    static const std::set<std::string> known = {"check", "info", "fix", "reshard", "rebalance",
                                                 "del-node", "call", "set-timeout", "backup"};
    if (!known.count(cmd)) {
        fprintf(stderr, "zolva-cli: unknown cluster command '%s' (zolva-cli --cluster help)\n", cmd.c_str());
        return 1;
    }
    // Every other command takes the entry address as its first word.
    need(1, "host:port ...");
    loadCluster(rest[0]);
    if (cmd == "check") return checkCluster().any() ? 1 : 0;
    if (cmd == "info") return cmdInfo();
    if (cmd == "fix") return cmdFix();
    if (cmd == "reshard") return cmdReshard();
    if (cmd == "rebalance") return cmdRebalance();
    if (cmd == "del-node") {
        need(2, "host:port node_id");
        return cmdDelNode(rest[1]);
    }
    // For call, the words after the address form the command.
    if (cmd == "call") return cmdCall(std::vector<std::string>(rest.begin() + 1, rest.end()));
    if (cmd == "set-timeout") {
        need(2, "host:port milliseconds");
        return cmdSetTimeout(rest[1]);
    }
    // backup is the only known command left at this point.
    need(2, "host:port backup_directory");
    return cmdBackup(rest[1]);
}
