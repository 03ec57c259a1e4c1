/* A client without a socket that runs command handlers directly, for unit
 * tests of what a command leaves behind: its replies (collected as a module
 * client's are) and its argument vector, which is what replicas and the
 * append-only file get. */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"

/* The configuration, shared objects and databases live for the whole test
 * process: made once, whichever suite comes first. */
inline void initKeyspaceOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    networkingInit();
    initDatabases();
    done = true;
}

class CommandClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initKeyspaceOnce(); }
    void SetUp() override {
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE; /* collects replies without a socket */
        selectDb(c, 0);
    }
    void TearDown() override {
        freeClient(c);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
    /* Runs the handler as call() would, minus the bookkeeping. */
    void run(std::initializer_list<const char *> args) {
        freeClientArgv(c);
        c->argv = (robj **)zrealloc(c->argv, sizeof(robj *) * args.size());
        c->argv_sized = nullptr; /* not the parser's array any more */
        c->argc = 0;
        for (const char *a : args) c->argv[c->argc++] = createStringObject(a, strlen(a));
        c->cmd = lookupCommandByCString(args.begin()[0]);
        ASSERT_NE(c->cmd, nullptr);
        c->cmd->proc(c);
    }
    /* The argument vector as one space-separated line. */
    std::string argvText() {
        std::string out;
        for (int j = 0; j < c->argc; j++) {
            robj *d = getDecodedObject(c->argv[j]);
            out += (j ? " " : "") + std::string((const char *)d->ptr, sdslen((sds)d->ptr));
            decrRefCount(d);
        }
        return out;
    }
    client *c = nullptr;
};
