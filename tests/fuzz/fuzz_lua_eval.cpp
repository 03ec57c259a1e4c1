/* Script text from a client, run by EVAL through processCommand on one
 * client of an initialised server: the Lua parser and VM with our patch,
 * the sandbox, every library a script can reach (string, table, math,
 * cjson, cmsgpack, struct, bit), the command bridge and both reply
 * conversions. The input is the script body; a first line "--3" runs it
 * for a client of protocol 3. KEYS are k1 k2, ARGV a 1.5.
 * Loops end: the interpreter's run bounds (scriptingSetRunBounds) fail a
 * script after a number of VM instructions or past a memory budget, as no
 * one is there to SCRIPT KILL it.
 * Checks: no crash or sanitizer report (deep nesting is an error, not a
 * stack overflow); the interpreter's stack is empty and the engine idle
 * after every run, whatever the script did. Each input starts from a
 * fresh interpreter (as after SCRIPT FLUSH) and an empty data set. The
 * caller's user may run no command that leaves the process (MIGRATE), and
 * strings stay at a megabyte. */
#include <unistd.h>

#include <string>
#include <vector>

#include "acl/acl.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"
#include "scripting/scripting.h"

extern "C" {
#include "lua.h"
}

namespace {

constexpr long long MAX_STEPS = 100000;
constexpr size_t MAX_LUA_BYTES = 8 * 1024 * 1024;

void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    if (ACLInit) ACLInit();
    server.port = 0;
    static std::string sock = "/tmp/zolva-fuzz-lua-eval-" + std::to_string(getpid()) + ".sock";
    server.unixsocket = zstrdup(sock.c_str());
    atexit([] { unlink(sock.c_str()); });
    server.saveparamslen = 0;
    server.verbosity = LL_WARNING + 1;
    server.crashlog_enabled = 0;
    server.proto_max_bulk_len = 1024 * 1024;
    initServer();
    InitServerLast();
    /* The bounds stand in for the time limit and SCRIPT KILL. */
    server.lua_time_limit = 0;
    scriptingSetRunBounds(MAX_STEPS, MAX_LUA_BYTES);
    done = true;
}

void run(client *c, const std::vector<std::string> &args) {
    freeClientArgv(c);
    c->argv = static_cast<robj **>(zrealloc(c->argv, sizeof(robj *) * args.size()));
    c->argv_sized = nullptr;
    c->argc = 0;
    for (const std::string &a : args) c->argv[c->argc++] = createStringObject(a.data(), a.size());
    processCommandAndResetClient(c);
}

/* Everything but leaving the process. */
user *fuzzUser() {
    static user *u = nullptr;
    if (!u) {
        u = ACLCreateUnlinkedUser("fuzz");
        for (const char *rule : {"on", "nopass", "~*", "&*", "+@all"}) FUZZ_CHECK(ACLSetUser(u, rule, -1) == C_OK);
        ACLSetUser(u, "-migrate", -1); /* unknown in a build without the cluster */
    }
    return u;
}

/* A caller without a connection: what it is sent goes nowhere, which is
 * fine, the checks look at the engine. */
client *newCaller(int toka) {
    client *c = createClient(nullptr);
    selectDb(c, 0);
    c->toka = toka;
    c->user = fuzzUser();
    c->authenticated = 1;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    std::string body(reinterpret_cast<const char *>(data), size);
    int toka = body.rfind("--3\n", 0) == 0 ? 3 : 2;
    client *c = newCaller(toka);

    run(c, {"eval", body, "2", "k1", "k2", "a", "1.5"});
    FUZZ_CHECK(lua_gettop(server.lua) == 0);
    FUZZ_CHECK(!server.in_eval && server.lua_caller == nullptr && !server.lua_timedout);
    freeClient(c);

    /* A fresh interpreter and data set for the next input. */
    scriptingRelease(0);
    scriptingInit(0);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    return 0;
}
