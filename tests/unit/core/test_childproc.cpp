/*
 * Tests the child-process bookkeeping: the info pipe that carries fixed-size messages from a
 * forked child to the parent, the names of child types, and how the end of a snapshot child sets
 * the last background save status. The suite configures the server and the monotonic clock once
 * per process. Before each test the fixture marks that no child and no pipe exist, and after it
 * the pipe is closed. Tests open the pipe themselves, write raw bytes or send through
 * sendChildInfoGeneric, then call receiveChildInfo, which folds whatever is readable into the
 * server's stats fields.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/childproc.h"
#include "core/server.h"
#include "net/monotonic.h"
#include "persist/snapshot.h"

namespace {

class ChildProc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            monotonicInit();
            server.verbosity = LL_WARNING + 1; /* keep the test output clean */
            done = true;
        }
    }
    void SetUp() override {
        // Resetting these fields makes openChildInfoPipe and zolvaFork start from an idle state,
        // whatever the previous test left behind.
        server.child_pid = -1;
        server.child_type = CHILD_TYPE_NONE;
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
    }
    void TearDown() override { closeChildInfoPipe(); }
};

/* The 40-byte message as the child writes it. */
struct rawInfo {
    // The order and width of the fields must match the child's message byte for byte: three 8-byte
    // counters, an 8-byte double and two 4-byte words make the 40 bytes.
    uint64_t keys, cow, cow_updated;
    double progress;
    uint32_t type, padding;
};

TEST_F(ChildProc, InfoMessagesReachTheirFieldsEvenInPieces) {
    openChildInfoPipe();
    ASSERT_NE(server.child_info_pipe[0], -1);

    // Five messages of 40 bytes each make 200 bytes in total. The two current-info messages
    // overwrite the same stats, so the second one's values are the ones that survive. The three
    // cow-size messages each fill a separate field.
    rawInfo msgs[] = {
        {42, 1 << 20, 7, 0.25, CHILD_INFO_TYPE_CURRENT_INFO, 0},
        {43, 2 << 20, 8, -1, CHILD_INFO_TYPE_CURRENT_INFO, 0}, /* -1 keeps the progress */
        {0, 3 << 20, 9, -1, CHILD_INFO_TYPE_ZDB_COW_SIZE, 0},
        {0, 4 << 20, 9, -1, CHILD_INFO_TYPE_AOF_COW_SIZE, 0},
        {0, 5 << 20, 9, -1, CHILD_INFO_TYPE_MODULE_COW_SIZE, 0},
    };
    const char *bytes = reinterpret_cast<const char *>(msgs);
    size_t total = sizeof(msgs);
    /* Cut so that a message is split across reads. */
    ASSERT_EQ(write(server.child_info_pipe[1], bytes, 57), 57);
    receiveChildInfo();
    EXPECT_EQ(server.stat_current_save_keys_processed, 42u);
    // The remaining 143 bytes finish the second message and carry the other three.
    ASSERT_EQ(write(server.child_info_pipe[1], bytes + 57, total - 57), (ssize_t)(total - 57));
    receiveChildInfo();

    EXPECT_EQ(server.stat_current_save_keys_processed, 43u);
    EXPECT_EQ(server.stat_current_cow_bytes, 2u << 20);
    EXPECT_EQ(server.stat_current_cow_updated, 8u);
    // The second message sent -1, so the progress of 0.25 from the first message remains.
    EXPECT_DOUBLE_EQ(server.stat_module_progress, 0.25);
    EXPECT_EQ(server.stat_zdb_cow_bytes, 3u << 20);
    EXPECT_EQ(server.stat_aof_cow_bytes, 4u << 20);
    EXPECT_EQ(server.stat_module_cow_bytes, 5u << 20);
}

TEST_F(ChildProc, SentProgressIsReceived) {
    openChildInfoPipe();
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 1234, 0.5, "ZDB");
    receiveChildInfo();
    EXPECT_EQ(server.stat_current_save_keys_processed, 1234u);
    EXPECT_DOUBLE_EQ(server.stat_module_progress, 0.5);
    // The test sent no cow-updated value, so a nonzero result shows that sendChildInfoGeneric
    // fills that field itself.
    EXPECT_NE(server.stat_current_cow_updated, 0u);
}

TEST_F(ChildProc, ChildTypeNames) {
    struct {
        int type;
        const char *name;
    } cases[] = {{CHILD_TYPE_ZDB, "ZDB"},       {CHILD_TYPE_AOF, "AOF"}, {CHILD_TYPE_LDB, "LDB"},
                 {CHILD_TYPE_MODULE, "MODULE"}, {0, "Unknown"},          {99, "Unknown"}};
    // Type 0 and type 99 both fall through to "Unknown".
    for (auto &c : cases) EXPECT_STREQ(strChildType(c.type), c.name) << c.type;
}

/* How a snapshot child ends decides the last background save status: our
 * own stop (status 255, read as SIGUSR1) leaves it as it was. */
TEST_F(ChildProc, SnapshotChildOutcomes) {
    struct {
        int exit_status; /* -1: killed by SIGKILL */
        int status_before, status_after;
    } cases[] = {
        {0, C_ERR, C_OK},
        {1, C_OK, C_ERR},
        {255, C_OK, C_OK},
        {255, C_ERR, C_ERR},
        {-1, C_OK, C_ERR},
    };
    int dbnum = server.dbnum;
    server.dbnum = 0; /* no keyspace here to count */
    for (auto &c : cases) {
        server.lastbgsave_status = c.status_before;
        server.zdb_child_type = ZDB_CHILD_TYPE_DISK;
        server.zdb_save_time_start = time(nullptr);
        // In the child zolvaFork returns 0. For the -1 case the child waits in pause until the
        // parent kills it; every other case exits at once with its status.
        pid_t pid = zolvaFork(CHILD_TYPE_ZDB);
        if (pid == 0) {
            if (c.exit_status == -1) pause();
            exitFromChild(c.exit_status);
        }
        ASSERT_GT(pid, 0);
        // While the first child is alive, a second fork of the same exclusive kind is refused with
        // -1.
        EXPECT_EQ(zolvaFork(CHILD_TYPE_ZDB), -1) << "one exclusive child at a time";
        if (c.exit_status == -1) kill(pid, SIGKILL);
        // The loop polls every millisecond until checkChildrenDone has reaped the child and
        // cleared the active-child state.
        while (hasActiveChildProcess()) {
            checkChildrenDone();
            usleep(1000);
        }
        EXPECT_EQ(server.lastbgsave_status, c.status_after) << c.exit_status;
        // Reaping also resets the save start time to -1 and closes the info pipe, so each case
        // begins the same way.
        EXPECT_EQ(server.zdb_save_time_start, -1);
        EXPECT_EQ(server.child_info_pipe[0], -1);
    }
    server.dbnum = dbnum;
}

}  // namespace
