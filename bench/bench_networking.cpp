/* Micro-benchmarks of the request and reply hot paths: parsing a pipelined
 * buffer of commands into argv, building typical replies, and a whole
 * pipelined batch from the query buffer to the replies, sockets aside. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "base/dict.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "net/monotonic.h"
#include "persist/aof.h"
#include "replication/replication.h"

namespace {

void setupOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    networkingInit();
    done = true;
}

std::string pipelinedSets(int count, size_t value_len) {
    std::string value(value_len, 'v');
    std::string out;
    for (int i = 0; i < count; i++) {
        std::string key = "key:" + std::to_string(i);
        out += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
               std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    return out;
}

/* The parsing half of processInputBuffer, without running the commands. */
int parseAll(client *c) {
    int commands = 0;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (!c->request_kind)
            c->request_kind = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        int r = c->request_kind == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkBuffer(c);
        if (r != C_OK) break;
        commands += c->argc > 0;
        resetClient(c);
    }
    return commands;
}

}  // namespace

/* 32 pipelined SET commands, as one read would deliver them. */
static void BM_parseMultibulkPipeline(benchmark::State &state) {
    setupOnce();
    const std::string input = pipelinedSets(32, static_cast<size_t>(state.range(0)));
    client *c = createClient(nullptr);
    for (auto _ : state) {
        sdsclear(c->querybuf);
        c->qb_pos = 0;
        c->querybuf = sdscatlen(c->querybuf, input.data(), input.size());
        int n = parseAll(c);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    freeClient(c);
}
BENCHMARK(BM_parseMultibulkPipeline)->Arg(8)->Arg(100)->Arg(4096);

/* The same 32 commands in the inline form. */
static void BM_parseInlinePipeline(benchmark::State &state) {
    setupOnce();
    std::string input;
    for (int i = 0; i < 32; i++) input += "SET key:" + std::to_string(i) + " value\r\n";
    client *c = createClient(nullptr);
    for (auto _ : state) {
        sdsclear(c->querybuf);
        c->qb_pos = 0;
        c->querybuf = sdscatlen(c->querybuf, input.data(), input.size());
        int n = parseAll(c);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 32);
    freeClient(c);
}
BENCHMARK(BM_parseInlinePipeline);

/* Replies of a GET-heavy pipeline: a bulk each, into the static buffer and
 * then the block list. */
static void BM_addReplyBulk(benchmark::State &state) {
    setupOnce();
    const std::string value(static_cast<size_t>(state.range(0)), 'x');
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT; /* collects replies without a socket */
    for (auto _ : state) {
        for (int i = 0; i < 32; i++) addReplyBulkCBuffer(c, value.data(), value.size());
        /* Drop what a write would have sent. */
        c->buf_used = 0;
        listEmpty(c->reply_list);
        c->reply_bytes = 0;
    }
    state.SetItemsProcessed(state.iterations() * 32);
    freeClient(c);
}
BENCHMARK(BM_addReplyBulk)->Arg(8)->Arg(1024);

/* An array whose length is known only at the end. */
static void BM_deferredArray(benchmark::State &state) {
    setupOnce();
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT;
    for (auto _ : state) {
        void *len = addReplyDeferredLen(c);
        for (int i = 0; i < 100; i++) addReplyLongLong(c, i * 1000);
        setDeferredArrayLen(c, len, 100);
        c->buf_used = 0;
        listEmpty(c->reply_list);
        c->reply_bytes = 0;
    }
    freeClient(c);
}
BENCHMARK(BM_deferredArray);

/* What the server's user-space time per request is at depth 32, without the
 * kernel's share and its noise: batches of 32 SET or GET requests of random
 * keys out of 100 000 (3-byte values), parsed, looked ahead, dispatched and
 * replied to, as processInputBuffer does for a client whose read brought
 * them. Arg: 0 = SET, 1 = GET, 2 = SET with a replica attached (the backlog
 * fed and the replica's output buffer filled, not sent), 3 = SET with the
 * append-only file on (its buffer filled, not written). */
static void BM_pipelinedBatch(benchmark::State &state) {
    static bool ready = false;
    if (!ready) {
        setupOnce();
        if (ACLInit) ACLInit();
        monotonicInit();
        commandClockInit();
        initDatabases();
        embstrCacheEnable(true); /* as the server runs */
        ready = true;
    }
    constexpr int KEYS = 100000, DEPTH = 32, BATCHES = 256;
    auto key = [](int i) {
        char k[32];
        snprintf(k, sizeof(k), "key:%012d", i);
        return std::string(k);
    };
    for (int i = 0; i < KEYS; i++) {
        std::string k = key(i);
        robj *ko = createStringObject(k.data(), k.size());
        robj *vo = createStringObject("xxx", 3);
        setKey(nullptr, &server.db[0], ko, vo);
        decrRefCount(ko);
        decrRefCount(vo);
    }
    /* As a server that has been up a while: no table half moved. */
    while (dictIsRehashing(server.db[0].dict)) dictRehash(server.db[0].dict, 1000);
    const bool get = state.range(0) == 1, with_replica = state.range(0) == 2, with_aof = state.range(0) == 3;
    std::mt19937 rng(42);
    std::vector<std::string> batches(BATCHES);
    for (std::string &b : batches)
        for (int i = 0; i < DEPTH; i++) {
            std::string k = key(static_cast<int>(rng() % KEYS));
            b += get ? "*2\r\n$3\r\nGET\r\n$16\r\n" + k + "\r\n"
                     : "*3\r\n$3\r\nSET\r\n$16\r\n" + k + "\r\n$3\r\nxxx\r\n";
        }
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT; /* collects replies without a socket */
    selectDb(c, 0);
    client *replica = nullptr;
    if (with_replica) {
        if (!server.slaves) server.slaves = listCreate();
        createReplicationBacklog();
        replica = createClient(nullptr);
        replica->flags |= CLIENT_REPLICA | CLIENT_SCRIPT; /* buffers the stream without a socket */
        replica->repl.sync_state = REPLICA_ONLINE;
        listAddNodeTail(server.slaves, replica);
    }
    if (with_aof) {
        server_aof.state = AOF_ON;
        if (!server_aof.buf) server_aof.buf = sdsempty();
    }
    size_t next = 0;
    for (auto _ : state) {
        const std::string &b = batches[next++ % BATCHES];
        c->querybuf = sdscatlen(c->querybuf, b.data(), b.size());
        processInputBuffer(c);
        for (client *r : {c, replica}) {
            if (!r) continue;
            r->buf_used = 0;
            listEmpty(r->reply_list);
            r->reply_bytes = 0;
        }
        if (with_aof) sdsclear(server_aof.buf);
    }
    state.SetItemsProcessed(state.iterations() * DEPTH);
    state.SetLabel(get ? "GET" : with_replica ? "SET, replica attached" : with_aof ? "SET, append-only file on" : "SET");
    if (with_aof) server_aof.state = AOF_OFF;
    if (replica) {
        listDelNode(server.slaves, listSearchKey(server.slaves, replica));
        replica->flags &= ~CLIENT_REPLICA;
        freeClient(replica);
        freeReplicationBacklog();
    }
    freeClient(c);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}
BENCHMARK(BM_pipelinedBatch)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
