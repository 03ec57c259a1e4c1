/* Micro-benchmarks of the permission check every command goes through:
 * the default user (everything allowed) and a restricted user with ten key
 * patterns and a category list, on GET and SET. Compare the figures with
 * the server's CPU time per request (a few hundred ns at depth 32). */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "acl/acl.h"
#include "core/commands.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"

namespace {

user *restricted = nullptr;

void setupOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    ACLInit();
    restricted = ACLCreateUnlinkedUser("bench");
    for (const char *r : {"on", ">pw", "~p1:*", "~p2:*", "~p3:*", "~p4:*", "~p5:*", "~p6:*", "~p7:*", "~p8:*",
                          "~p9:*", "~key:*", "resetchannels", "-@all", "+@read", "+@write", "+@string", "+@fast",
                          "+@connection", "-@dangerous"})
        ACLSetUser(restricted, r, -1);
    done = true;
}

/* A client holding one command: the matching key is the last pattern. */
client *commandClient(user *u, std::initializer_list<const char *> args) {
    client *c = createClient(nullptr);
    c->user = u;
    c->argc = (int)args.size();
    c->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * args.size()));
    c->argv_sized = nullptr; /* not the parser's array any more */
    int j = 0;
    for (const char *a : args) c->argv[j++] = createStringObject(a, strlen(a));
    c->cmd = lookupCommandByCString(static_cast<const char *>(c->argv[0]->ptr));
    return c;
}

void checkLoop(benchmark::State &state, client *c) {
    for (auto _ : state) {
        int pos = 0;
        int r = ACLCheckAllPerm(c, &pos);
        benchmark::DoNotOptimize(r);
    }
    if (ACLCheckAllPerm(c, nullptr) != ACL_OK) state.SkipWithError("refused");
}

}  // namespace

static void BM_checkDefaultGet(benchmark::State &state) {
    setupOnce();
    checkLoop(state, commandClient(DefaultUser, {"get", "key:000000012345"}));
}
BENCHMARK(BM_checkDefaultGet);

static void BM_checkRestrictedGet(benchmark::State &state) {
    setupOnce();
    checkLoop(state, commandClient(restricted, {"get", "key:000000012345"}));
}
BENCHMARK(BM_checkRestrictedGet);

static void BM_checkRestrictedSet(benchmark::State &state) {
    setupOnce();
    checkLoop(state, commandClient(restricted, {"set", "key:000000012345", "xxx"}));
}
BENCHMARK(BM_checkRestrictedSet);

BENCHMARK_MAIN();
