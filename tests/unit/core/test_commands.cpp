/*
 * Tests the static command table and everything built from it: the rows and their flag words, the
 * parser that turns words into bits, the two name dictionaries with rename and removal, the
 * per-client lookup cache, and the extraction of key positions from argument vectors. The suite
 * loads the server defaults once. Each test then rebuilds both dictionaries from the rows with
 * freshTables, so a rename made in one test does not carry into the next. Three helpers serve the
 * tests: row finds a raw row, ownerModule maps a row to the module that defines its handler, and
 * keysOf runs key extraction over plain strings.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/dict.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/object.h"
#include "core/server.h"

namespace {

/* Rebuilds both name tables from the rows, dropping any earlier renames. */
void freshTables() {
    // The old dictionaries are released before populateCommandTable fills the server fields again.
    if (server.commands) dictRelease(server.commands);
    if (server.orig_commands) dictRelease(server.orig_commands);
    populateCommandTable();
}

class Commands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig(); /* the clock and the defaults objects rely on */
            done = true;
        }
    }
    void SetUp() override { freshTables(); }
};

// Google Test runs suites whose names end in DeathTest before the others, because they fork.
class CommandsDeathTest : public Commands {};

// A case-sensitive linear search over the static rows. It finds rows that have no handler and that
// were never registered; unlike the dictionary lookups, it returns null only for names that are
// not in the table at all.
zolvaCommand *row(const char *name) {
    for (int j = 0; j < zolvaCommandTableSize; j++)
        if (!strcmp(zolvaCommandTable[j].name, name)) return &zolvaCommandTable[j];
    return nullptr;
}

/* ---- The table ---------------------------------------------------------- */

TEST_F(Commands, TableHasEveryRowInOrder) {
    // With 225 rows the last index is 224. Each row's id must equal its position, each name must
    // be unique, and no name may contain capital letters.
    ASSERT_EQ(zolvaCommandTableSize, 225);
    /* A few anchors: the ACL ids are the positions, so the order matters. */
    EXPECT_STREQ(zolvaCommandTable[0].name, "module");
    EXPECT_STREQ(zolvaCommandTable[1].name, "get");
    EXPECT_STREQ(zolvaCommandTable[224].name, "sort_ro");
    EXPECT_STREQ(zolvaCommandTable[223].name, "failover");
    EXPECT_STREQ(zolvaCommandTable[222].name, "reset");

    std::set<std::string> names;
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        const zolvaCommand &c = zolvaCommandTable[j];
        EXPECT_EQ(c.id, j) << c.name;
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
        for (const char *p = c.name; *p; p++) EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << c.name;
    }
}

TEST_F(Commands, EveryRowIsConsistent) {
    /* Write commands without key arguments at all. */
    const std::set<std::string> keylessWrites = {"swapdb", "flushdb", "flushall"};
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand &c = zolvaCommandTable[j];
        SCOPED_TRACE(c.name);
        uint64_t flags = c.flags;
        // Parsing the row's flag words again must give the same bits the row already holds, so the
        // stored flags are exactly what the words produce.
        EXPECT_EQ(populateCommandTableParseFlags(&c, c.sflags), C_OK);
        EXPECT_EQ(c.flags, flags);
        EXPECT_NE(c.arity, 0);

        /* Exactly one of fast and slow. */
        EXPECT_NE(!!(c.flags & CMD_CATEGORY_FAST), !!(c.flags & CMD_CATEGORY_SLOW));
        // Each behaviour flag must match its ACL category bit in both directions.
        EXPECT_EQ(!!(c.flags & CMD_FAST), !!(c.flags & CMD_CATEGORY_FAST));
        EXPECT_EQ(!!(c.flags & CMD_WRITE), !!(c.flags & CMD_CATEGORY_WRITE));
        EXPECT_EQ(!!(c.flags & CMD_READ_ONLY), !!(c.flags & CMD_CATEGORY_READ));
        if (c.flags & CMD_ADMIN) {
            EXPECT_TRUE(c.flags & CMD_CATEGORY_DANGEROUS);
        }
        // Built-in rows never carry the module-only bits.
        EXPECT_EQ(c.flags & (CMD_MODULE | CMD_MODULE_GETKEYS | CMD_MODULE_NO_CLUSTER), 0u);

        // A row with no first key must also have no last key and no key step. Otherwise the keys
        // start at 1 or later and move forward by at least one.
        if (c.firstkey == 0) {
            EXPECT_EQ(c.lastkey, 0);
            EXPECT_EQ(c.keystep, 0);
        } else {
            EXPECT_GT(c.firstkey, 0);
            EXPECT_GE(c.keystep, 1);
            if (c.lastkey > 0) {
                EXPECT_GE(c.lastkey, c.firstkey);
            }
            /* A fixed arity must hold every declared key. */
            if (c.arity > 0) {
                // A negative lastkey counts from the end. For example, arity 3 with lastkey -1
                // gives position 2, which must fall below the arity and at or after firstkey.
                int last = c.lastkey < 0 ? c.arity + c.lastkey : c.lastkey;
                EXPECT_LT(last, c.arity);
                EXPECT_GE(last, c.firstkey);
            }
        }
        // Apart from the three listed keyless commands, a write command must expose its keys
        // either through fixed positions or through a getkeys procedure.
        if ((c.flags & CMD_WRITE) && !keylessWrites.count(c.name)) {
            EXPECT_TRUE(c.firstkey > 0 || c.getkeys_proc != nullptr);
        }
    }
}

// Words are matched without regard to case, as the mixed-case row shows. When fast is absent the
// parser adds the slow category, so even the empty string yields that category.
TEST_F(Commands, FlagWordsParseIntoBits) {
    struct {
        const char *words;
        uint64_t flags;
    } cases[] = {
        {"read-only fast @string", CMD_READ_ONLY | CMD_FAST | CMD_CATEGORY_READ | CMD_CATEGORY_FAST | CMD_CATEGORY_STRING},
        {"write", CMD_WRITE | CMD_CATEGORY_WRITE | CMD_CATEGORY_SLOW},
        {"admin", CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS | CMD_CATEGORY_SLOW},
        {"pub-sub", CMD_PUB_SUB | CMD_CATEGORY_PUBSUB | CMD_CATEGORY_SLOW},
        {"WRITE Use-Memory @LIST @blocking", CMD_WRITE | CMD_USE_MEMORY | CMD_CATEGORY_WRITE | CMD_CATEGORY_LIST |
                                                 CMD_CATEGORY_BLOCKING | CMD_CATEGORY_SLOW},
        {"no-auth no-script ok-loading ok-stale no-monitor no-slowlog cluster-asking may-replicate random to-sort",
         CMD_NO_AUTH | CMD_NO_SCRIPT | CMD_OK_LOADING | CMD_OK_STALE | CMD_NO_MONITOR | CMD_NO_SLOWLOG |
             CMD_CLUSTER_ASKING | CMD_MAY_REPLICATE | CMD_RANDOM | CMD_TO_SORT | CMD_CATEGORY_SLOW},
        {"@keyspace @scripting @transaction @connection @geo @hyperloglog @stream @bitmap @hash @set @sortedset",
         CMD_CATEGORY_KEYSPACE | CMD_CATEGORY_SCRIPTING | CMD_CATEGORY_TRANSACTION | CMD_CATEGORY_CONNECTION |
             CMD_CATEGORY_GEO | CMD_CATEGORY_HYPERLOGLOG | CMD_CATEGORY_STREAM | CMD_CATEGORY_BITMAP |
             CMD_CATEGORY_HASH | CMD_CATEGORY_SET | CMD_CATEGORY_SORTEDSET | CMD_CATEGORY_SLOW},
        {"", CMD_CATEGORY_SLOW},
    };
    for (auto &tc : cases) {
        zolvaCommand c{};
        ASSERT_EQ(populateCommandTableParseFlags(&c, tc.words), C_OK) << tc.words;
        EXPECT_EQ(c.flags, tc.flags) << tc.words;
    }

    /* Unknown words are refused and change nothing. */
    for (const char *bad : {"write bogus", "@nosuchcategory", "readonly", "@", "module"}) {
        zolvaCommand c{};
        c.flags = 12345;
        EXPECT_EQ(populateCommandTableParseFlags(&c, bad), C_ERR) << bad;
        EXPECT_EQ(c.flags, 12345u) << bad;
    }
}

/* ---- Name tables -------------------------------------------------------- */

TEST_F(Commands, OnlyRowsWithHandlersAreRegistered) {
    unsigned long withHandler = 0;
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand *c = &zolvaCommandTable[j];
        SCOPED_TRACE(c->name);
        // A row is registered only when it has a handler, so the count of rows with handlers must
        // equal the size of each dictionary.
        if (c->proc) withHandler++;
        EXPECT_EQ(lookupCommandByCString(c->name), c->proc ? c : nullptr);
    }
    EXPECT_EQ(dictSize(server.commands), withHandler);
    EXPECT_EQ(dictSize(server.orig_commands), withHandler);

    /* The commands this module itself provides are always there. */
    for (const char *name : {"ping", "echo", "time", "command", "post", "host:"})
        EXPECT_NE(lookupCommandByCString(name), nullptr) << name;
    // "host:" and "post" are two names bound to one handler.
    EXPECT_EQ(lookupCommandByCString("host:")->proc, lookupCommandByCString("post")->proc);
}

/* The module that owns a command's handler: the one of its data type, of
 * its messaging or scripting area, or null for the core's own commands,
 * whose modules are always built. */
const char *ownerModule(const zolvaCommand *c) {
    // sort and sort_ro are mapped by name before any flag word is examined.
    if (!strcmp(c->name, "sort") || !strcmp(c->name, "sort_ro")) return "sort";
    static const std::pair<const char *, const char *> owners[] = {
        {"@string", "t_string"}, {"@list", "t_list"},         {"@hash", "t_hash"},         {"@set", "t_set"},
        {"@sortedset", "t_zset"}, {"@stream", "t_stream"},   {"@hyperloglog", "hyperloglog"}, {"@bitmap", "bitops"},
        {"@geo", "geo"},         {"@transaction", "multi"}, {"@scripting", "scripting"},  {"pub-sub", "pubsub"},
    };
    for (const auto &[word, module] : owners) {
        // A word counts only as a whole word: it must start at the beginning of the string or
        // after a space, and end at a space or at the end of the string. Entries are tried in
        // order and the first match wins.
        for (const char *p = strstr(c->sflags, word); p; p = strstr(p + 1, word)) {
            char after = p[strlen(word)];
            if ((p == c->sflags || p[-1] == ' ') && (after == ' ' || after == '\0')) return module;
        }
    }
    return nullptr;
}

/* A handler that its module defines with another signature than the table
 * declares links as null, and the command silently stays unknown: every
 * command of a module in this build has its handler. */
TEST_F(Commands, EveryCommandOfABuiltModuleIsBound) {
    std::set<std::string> built;
    std::string list = ZOLVA_BUILT_MODULES;
    // Splits the comma-separated list. The bound is <= size so that the last piece is kept; for
    // example, "a,b" yields "a" and "b".
    for (size_t from = 0, comma; from <= list.size(); from = comma + 1) {
        comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        built.insert(list.substr(from, comma - from));
    }
    // The list must be parsed correctly for the check that follows to mean anything.
    ASSERT_TRUE(built.count("commands"));
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        const zolvaCommand *c = &zolvaCommandTable[j];
        const char *owner = ownerModule(c);
        if (owner && built.count(owner)) {
            EXPECT_NE(c->proc, nullptr) << c->name << " of " << owner;
        }
    }
    EXPECT_STREQ(ownerModule(row("lpush")), "t_list");
    EXPECT_STREQ(ownerModule(row("setbit")), "bitops");
    EXPECT_STREQ(ownerModule(row("get")), "t_string");
    EXPECT_STREQ(ownerModule(row("publish")), "pubsub");
    EXPECT_EQ(ownerModule(row("ping")), nullptr);
}

TEST_F(Commands, LookupIgnoresCase) {
    zolvaCommand *ping = row("ping");
    for (const char *name : {"ping", "PING", "Ping", "pInG"}) EXPECT_EQ(lookupCommandByCString(name), ping) << name;
    // Neither a prefix nor a longer name matches, and neither does the empty name.
    EXPECT_EQ(lookupCommandByCString("pin"), nullptr);
    EXPECT_EQ(lookupCommandByCString("pingg"), nullptr);
    EXPECT_EQ(lookupCommandByCString(""), nullptr);
}

TEST_F(Commands, RenameAndRemove) {
    zolvaCommand *echo = row("echo"), *ping = row("ping");
    const char *err = nullptr;

    ASSERT_EQ(renameCommandInTable("ECHO", "shout", &err), C_OK);
    EXPECT_EQ(lookupCommandByCString("echo"), nullptr);
    EXPECT_EQ(lookupCommandByCString("SHOUT"), echo);
    sds old = sdsnew("echo");
    // lookupCommandOrOriginal also searches orig_commands, which keeps the built-in names whatever
    // renames have been made.
    EXPECT_EQ(lookupCommandOrOriginal(old), echo); /* built-in names stay reachable */
    sdsfree(old);

    /* Refusals change nothing. */
    EXPECT_EQ(renameCommandInTable("echo", "x", &err), C_ERR);
    EXPECT_STREQ(err, "No such command in rename-command");
    // The clash check ignores case, so "PING" collides with the existing "ping".
    EXPECT_EQ(renameCommandInTable("shout", "PING", &err), C_ERR);
    EXPECT_STREQ(err, "Target command name already exists");
    EXPECT_EQ(lookupCommandByCString("shout"), echo);
    EXPECT_EQ(lookupCommandByCString("ping"), ping);

    /* Same name in another case is no clash. */
    EXPECT_EQ(renameCommandInTable("ping", "PING", &err), C_OK);
    EXPECT_EQ(lookupCommandByCString("ping"), ping);

    /* An empty target removes the command. */
    EXPECT_EQ(renameCommandInTable("ping", "", &err), C_OK);
    EXPECT_EQ(lookupCommandByCString("ping"), nullptr);
    sds p = sdsnew("PING");
    EXPECT_EQ(lookupCommandOrOriginal(p), ping);
    sdsfree(p);
}

/* The per-client cache answers what lookupCommand answers at that moment,
 * through hits, misses, renames, removals and a rebuilt table. */
TEST_F(Commands, CachedLookupFollowsTheTable) {
    zolvaCommand *get = row("get"), *echo = row("echo");
    commandLookupCache cache = {};
    const char *err = nullptr;
    // At every step the lambda checks that the cached answer equals an uncached lookupCommand, so
    // a stale cache entry shows up as a mismatch.
    auto cached = [&](const char *name) {
        sds s = sdsnew(name);
        zolvaCommand *cmd = lookupCommandCached(&cache, s);
        EXPECT_EQ(cmd, lookupCommand(s)) << name;
        sdsfree(s);
        return cmd;
    };
    struct Step {
        const char *rename_from, *rename_to; /* null: no rename before the lookup */
        const char *name;
        zolvaCommand *want;
    };
    // This name is longer than the cache can hold, so it never comes from the cache. After the
    // rename it must still resolve to get through the table.
    const char *long_name = "a-command-name-longer-than-the-cache-holds";
    const Step steps[] = {
        {nullptr, nullptr, "get", get},   {nullptr, nullptr, "get", get},  /* miss, then hit */
        {nullptr, nullptr, "GET", get},   {nullptr, nullptr, "gex", nullptr}, /* same length, other bytes */
        {nullptr, nullptr, "get", get},   {"get", "fetch", "get", nullptr},   /* renamed away after a hit */
        {nullptr, nullptr, "fetch", get}, {"fetch", "get", "get", get},       /* and back */
        {nullptr, nullptr, "echo", echo}, {"echo", "", "echo", nullptr},      /* removed after a hit */
        {nullptr, nullptr, long_name, nullptr}, {"get", long_name, long_name, get}, /* never cached */
        {nullptr, nullptr, long_name, get},
    };
    for (const Step &st : steps) {
        if (st.rename_from) {
            ASSERT_EQ(renameCommandInTable(st.rename_from, st.rename_to, &err), C_OK) << err;
        }
        EXPECT_EQ(cached(st.name), st.want) << st.name;
    }
    /* A rebuilt table brings the built-in names back. */
    freshTables();
    EXPECT_EQ(cached("echo"), echo);
    EXPECT_EQ(cached(long_name), nullptr);
}

TEST_F(Commands, ResetStatsZeroesEveryRow) {
    zolvaCommand *c = row("get");
    c->usec = 5;
    c->calls = 6;
    c->rejected_calls = 7;
    c->failed_calls = 8;
    // resetCommandTableStats zeroes all four counters, so their sum must be 0.
    resetCommandTableStats();
    EXPECT_EQ(c->usec + c->calls + c->rejected_calls + c->failed_calls, 0);
}

/* ---- Key extraction ----------------------------------------------------- */

std::vector<int> keysOf(const std::vector<std::string> &args) {
    // Builds string objects from the arguments and lowercases the command name to find its row. It
    // then checks that the returned count equals numkeys and that every key index lies inside
    // argc, and frees the objects afterwards.
    std::vector<robj *> argv;
    for (const std::string &a : args) argv.push_back(createStringObject(a.data(), a.size()));
    std::string name = args[0];
    for (char &ch : name) ch = (char)tolower((unsigned char)ch);
    zolvaCommand *cmd = row(name.c_str());
    EXPECT_NE(cmd, nullptr) << name;

    std::vector<int> out;
    if (cmd) {
        getKeysResult result;
        int n = getKeysFromCommand(cmd, argv.data(), (int)argv.size(), &result);
        EXPECT_EQ(n, result.numkeys);
        for (int j = 0; j < result.numkeys; j++) {
            EXPECT_LT(result.keys[j], (int)argv.size());
            out.push_back(result.keys[j]);
        }
    }
    for (robj *o : argv) decrRefCount(o);
    return out;
}

// MSET steps by 2, so with "a 1 b 2" only positions 1 and 3 are keys. BLPOP's key range stops one
// before the end, which leaves out the timeout.
TEST_F(Commands, KeysFromTablePositions) {
    struct {
        std::vector<std::string> args;
        std::vector<int> keys;
    } cases[] = {
        {{"GET", "k"}, {1}},
        {{"MGET", "a", "b", "c"}, {1, 2, 3}},
        {{"MSET", "a", "1", "b", "2"}, {1, 3}},
        {{"BLPOP", "a", "b", "0"}, {1, 2}},
        {{"RPOPLPUSH", "s", "d"}, {1, 2}},
        {{"BITOP", "AND", "d", "a", "b"}, {2, 3, 4}},
        {{"OBJECT", "ENCODING", "k"}, {2}},
        {{"OBJECT", "HELP"}, {}}, /* key position past argc: no keys */
        {{"XINFO", "HELP"}, {}},
        {{"PING"}, {}},
        {{"SINTERSTORE", "d", "a"}, {1, 2}},
    };
    for (auto &tc : cases) EXPECT_EQ(keysOf(tc.args), tc.keys) << tc.args[0] << " " << tc.args.size();
}

// The numkeys-style commands put the destination last. For example, ZUNIONSTORE yields sources 3
// and 4 and then destination 1. A count that is larger than the arguments present, zero, negative
// or not a number gives no keys.
TEST_F(Commands, KeysFromProcedures) {
    struct {
        std::vector<std::string> args;
        std::vector<int> keys;
    } cases[] = {
        /* destination last */
        {{"ZUNIONSTORE", "d", "2", "a", "b", "WEIGHTS", "1", "2"}, {3, 4, 1}},
        {{"ZDIFFSTORE", "d", "1", "a"}, {3, 1}},
        {{"ZINTERSTORE", "d", "3", "a", "b"}, {}},
        {{"ZINTERSTORE", "d", "0", "a"}, {}},
        {{"ZINTERSTORE", "d", "x", "a"}, {}},
        {{"ZUNION", "2", "a", "b", "WITHSCORES"}, {2, 3}},
        {{"ZDIFF", "3", "a", "b"}, {}},
        {{"ZINTER", "-1", "a"}, {}},
        {{"EVAL", "return 1", "2", "k1", "k2", "arg"}, {3, 4}},
        {{"EVALSHA", "abc", "1", "k"}, {3}},
        {{"EVAL", "return 1", "0"}, {}},
        {{"EVAL", "return 1", "2", "k"}, {}},
        /* option arguments are skipped, the last STORE wins */
        {{"SORT", "k"}, {1}},
        {{"SORT", "k", "BY", "store", "LIMIT", "0", "1", "GET", "#", "STORE", "d"}, {1, 10}},
        {{"SORT", "k", "store", "a", "STORE", "b"}, {1, 5}},
        {{"SORT", "k", "STORE"}, {1}},
        {{"MIGRATE", "h", "1", "k", "0", "10"}, {3}},
        {{"MIGRATE", "h", "1", "", "0", "10", "COPY", "KEYS", "a", "b"}, {8, 9}},
        {{"MIGRATE", "h", "1", "", "0", "10", "keys"}, {}},
        {{"MIGRATE", "h", "1", "k", "0", "10", "KEYS", "a"}, {3}},
        {{"GEORADIUS", "k", "1", "2", "3", "km"}, {1}},
        {{"GEORADIUS", "k", "1", "2", "3", "km", "STORE", "d"}, {1, 7}},
        {{"GEORADIUS", "k", "1", "2", "3", "km", "STORE", "d", "storedist", "e"}, {1, 9}},
        {{"GEORADIUSBYMEMBER", "k", "m", "3", "km", "STOREDIST", "d"}, {1, 6}},
        {{"GEORADIUSBYMEMBER", "k", "m", "3", "km", "STORE"}, {1}},
        {{"STRALGO", "LCS", "KEYS", "a", "b"}, {3, 4}},
        {{"STRALGO", "LCS", "STRINGS", "a", "b"}, {}},
        {{"STRALGO", "LCS", "STRINGS", "keys", "a", "b"}, {}},
        {{"STRALGO", "LCS", "KEYS", "a"}, {}},
        {{"MEMORY", "USAGE", "k"}, {2}},
        {{"MEMORY", "usage", "k", "SAMPLES", "5"}, {2}},
        {{"MEMORY", "USAGE"}, {}},
        {{"MEMORY", "STATS"}, {}},
        /* "streams" may also be a group or consumer name */
        {{"XREAD", "COUNT", "2", "STREAMS", "a", "b", "0", "0"}, {4, 5}},
        {{"XREAD", "BLOCK", "0", "streams", "a", "$"}, {4}},
        {{"XREAD", "STREAMS", "a"}, {}},
        {{"XREAD", "STREAMS"}, {}},
        {{"XREAD", "COUNT", "1", "bogus", "STREAMS", "a", "0"}, {}},
        {{"XREADGROUP", "GROUP", "g", "c", "NOACK", "STREAMS", "a", ">"}, {6}},
        {{"XREADGROUP", "GROUP", "streams", "streams", "STREAMS", "s", "t", "0", "0"}, {5, 6}},
    };
    for (auto &tc : cases) {
        std::string line;
        for (auto &a : tc.args) line += a + " ";
        EXPECT_EQ(keysOf(tc.args), tc.keys) << line;
    }
}

// A thousand keys are more than the built-in buffer holds, so the result must move to a larger
// allocation with positions 1 to 1000 kept in order.
TEST_F(Commands, ManyKeysLeaveTheBuiltInBuffer) {
    std::vector<std::string> args = {"DEL"};
    for (int j = 0; j < 1000; j++) args.push_back("k" + std::to_string(j));
    std::vector<int> keys = keysOf(args);
    ASSERT_EQ(keys.size(), 1000u);
    for (int j = 0; j < 1000; j++) EXPECT_EQ(keys[j], j + 1);

    /* Growing keeps what is there. */
    getKeysResult r;
    // Three slots fit in the built-in buffer, so no allocation is made.
    int *k = getKeysPrepareResult(&r, 3);
    EXPECT_EQ(k, r.keysbuf);
    k[0] = 7, k[1] = 8, k[2] = 9;
    r.numkeys = 3;
    // Growing past MAX_KEYS_BUFFER moves the result off the built-in buffer and copies the three
    // keys across; 7+8+9 gives the 24 checked below.
    k = getKeysPrepareResult(&r, MAX_KEYS_BUFFER + 1);
    EXPECT_NE(k, r.keysbuf);
    EXPECT_EQ(r.size, MAX_KEYS_BUFFER + 1);
    EXPECT_EQ(k[0] + k[1] + k[2], 24);
    // A second growth of an array that is already allocated still keeps the earlier contents.
    k = getKeysPrepareResult(&r, 4 * MAX_KEYS_BUFFER);
    EXPECT_EQ(k[2], 9);
    // Freeing the result points keys back at the built-in buffer.
    getKeysFreeResult(&r);
    EXPECT_EQ(r.keys, r.keysbuf);
}

/* A module command that finds its keys through the API has movable keys
 * (the module itself answers for them: tested with a loaded module). */
TEST_F(Commands, ModuleKeyFlagMakesKeysMovable) {
    // The test works on a copy so the real row keeps its flags.
    zolvaCommand c = *row("get");
    c.flags |= CMD_MODULE_GETKEYS;
    EXPECT_TRUE(cmdHasMovableKeys(&c));
    EXPECT_FALSE(cmdHasMovableKeys(row("get")));
    // sort finds its keys through a procedure, so it has movable keys without any module flag.
    EXPECT_TRUE(cmdHasMovableKeys(row("sort")));
}

TEST_F(CommandsDeathTest, FixedArityKeysBeyondArgcStop) {
    /* A built-in command with fixed arity never gets here with fewer
     * arguments: key positions past argc mean the row itself is wrong. */
    zolvaCommand bad = {"bad", nullptr, 2, "write", 0, nullptr, 1, 3, 1, 0, 0, 0, 0, 0};
    robj *argv[2] = {createStringObject("bad", 3), createStringObject("k", 1)};
    getKeysResult r;
    EXPECT_DEATH(getKeysUsingCommandTable(&bad, argv, 2, &r), "keys positions not matching the arity");
    bad.arity = -2; /* with a variable arity the command reports the error */
    // With a negative arity the same key range yields zero keys and does not abort.
    EXPECT_EQ(getKeysUsingCommandTable(&bad, argv, 2, &r), 0);
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

} // namespace
