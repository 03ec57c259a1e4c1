/* The socket connection kind driven by a real event loop, on loopback only. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/ae.h"
#include "net/anet.h"
#include "net/connection.h"

namespace {

/* Every test runs its own loop, installed as the connections' loop, with a
 * ticking timer so that no iteration waits for long. */
class ConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the server does: a dead peer is an error code
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
        connSetEventLoop(el);
        // Returning 5 re-arms the timer 5 ms later, so an iteration with no socket activity lasts
        // about 5 ms and runUntil's 2000 iterations give up after roughly 10 seconds.
        aeCreateTimeEvent(el, 5, [](aeEventLoop *, long long, void *) { return 5; }, nullptr, nullptr);
    }
    // Runs the steps of SetUp in reverse: the connections' loop is cleared before the loop object
    // itself is deleted.
    void TearDown() override {
        connSetEventLoop(nullptr);
        aeDeleteEventLoop(el);
    }
    template <class Done>
    bool runUntil(Done done) {
        // The condition is checked again after the loop so that a condition first met on the final
        // iteration still counts as success.
        for (int i = 0; i < 2000 && !done(); i++) aeProcessEvents(el, AE_PROC_ALL_EVENTS);
        return done();
    }
    /* A connected socket connection and the raw descriptor of its peer. */
    connection *connectedPair(int *peer) {
        // Both ends are made non-blocking so that a read with nothing queued returns -1 instead of
        // hanging; ReadWriteStateMachine depends on this.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        anetNonBlock(nullptr, sv[0]);
        anetNonBlock(nullptr, sv[1]);
        // EXPECT rather than ASSERT is used here because gtest's ASSERT macros can only appear in
        // functions returning void; connAccept with no handler moves the connection from accepting
        // to connected.
        connection *conn = connCreateAcceptedSocket(sv[0]);
        EXPECT_EQ(connAccept(conn, nullptr), C_OK);
        EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
        *peer = sv[1];
        return conn;
    }
    int closedPort() {
        // Binding to port 0 lets the kernel pick a free port; the listener is then closed, so
        // connects to that port are most likely refused.
        int fd = anetTcpServer(nullptr, 0, "127.0.0.1", 1);
        int port = 0;
        anetFdToString(fd, nullptr, 0, &port, FD_TO_SOCK_NAME);
        close(fd);
        return port;
    }

    aeEventLoop *el = nullptr;
};

/* ------------------------------------------------------------------------ */
/* Accept, connect, read and write                                            */
/* ------------------------------------------------------------------------ */

/* Fixed-size on purpose: the test compares allocator totals. */
struct EchoState {
    // Set by acceptProc and cleared by serverEcho when the server side closes, so it is non-null
    // only while the server connection is open.
    connection *server = nullptr;
    // A value of -1 means the corresponding callback has not run yet.
    int server_ready_state = -1;
    int client_connected_state = -1;
    int server_closed = 0;
    // clientRead never fills the last byte, and the zero initialisation therefore keeps the buffer
    // NUL-terminated for EXPECT_STREQ.
    char received[64] = {};
    size_t received_len = 0;
};

// Echoes whatever arrives back to the sender. A return of 0 is end of stream, handled by closing
// from inside the handler; a would-block -1 is ignored until the next readable event.
void serverEcho(connection *conn) {
    auto *st = static_cast<EchoState *>(connGetPrivateData(conn));
    char buf[64];
    ssize_t n = connRead(conn, buf, sizeof(buf));
    if (n > 0) {
        EXPECT_EQ(connWrite(conn, buf, n), n);
    } else if (n == 0) {
        EXPECT_EQ(connGetState(conn), CONN_STATE_CLOSED);
        st->server_closed = 1;
        st->server = nullptr;
        connClose(conn);
        /* Still allocated until this handler returns. */
        EXPECT_EQ(conn->fd, -1);
        EXPECT_TRUE(conn->flags & CONN_FLAG_CLOSE_SCHEDULED);
    }
}

// Accept callback: it records the state seen at completion and only then starts echoing.
void serverReady(connection *conn) {
    auto *st = static_cast<EchoState *>(connGetPrivateData(conn));
    st->server_ready_state = connGetState(conn);
    EXPECT_EQ(connSetReadHandler(conn, serverEcho), C_OK);
}

// Listener callback. The ASSERT in this void function returns early if accept fails; private data
// is attached before connAccept so that serverReady can find the shared state.
void acceptProc(aeEventLoop *, int fd, void *clientData, int) {
    auto *st = static_cast<EchoState *>(clientData);
    char ip[64];
    int port;
    int cfd = anetTcpAccept(nullptr, fd, ip, sizeof(ip), &port);
    ASSERT_NE(cfd, ANET_ERR);
    connection *conn = connCreateAcceptedSocket(cfd);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ACCEPTING);
    EXPECT_EQ(connNonBlock(conn), C_OK);
    connSetPrivateData(conn, st);
    st->server = conn;
    EXPECT_EQ(connAccept(conn, serverReady), C_OK);
}

// Appends to the received buffer. The space offered is 64 minus 1 minus what is already held, so
// after "ping" 59 bytes remain.
void clientRead(connection *conn) {
    auto *st = static_cast<EchoState *>(connGetPrivateData(conn));
    ssize_t n = connRead(conn, st->received + st->received_len, sizeof(st->received) - 1 - st->received_len);
    if (n > 0) st->received_len += n;
}

// Connect callback: it installs the reader before sending, and the 4 bytes of "ping" come back
// through serverEcho into clientRead.
void clientConnected(connection *conn) {
    auto *st = static_cast<EchoState *>(connGetPrivateData(conn));
    st->client_connected_state = connGetState(conn);
    EXPECT_EQ(connSetReadHandler(conn, clientRead), C_OK);
    EXPECT_EQ(connWrite(conn, "ping", 4), 4);
}

TEST_F(ConnTest, EchoRoundTripThroughTheLoop) {
    // Allocator total sampled first, so the final check proves that both connections and
    // everything they allocated were released.
    size_t used_before = zmalloc_used_memory();
    EchoState st;
    // Port 0 again lets the kernel choose; the chosen port is read back on the next lines and used
    // as the connect target.
    int lfd = anetTcpServer(nullptr, 0, "127.0.0.1", 16);
    ASSERT_NE(lfd, ANET_ERR);
    anetNonBlock(nullptr, lfd);
    int port;
    anetFdToString(lfd, nullptr, 0, &port, FD_TO_SOCK_NAME);
    ASSERT_EQ(aeCreateFileEvent(el, lfd, AE_READABLE, acceptProc, &st), AE_OK);

    // A fresh socket connection has no descriptor until connConnect creates one.
    connection *client = connCreateSocket();
    EXPECT_EQ(connGetState(client), CONN_STATE_NONE);
    EXPECT_EQ(client->fd, -1);
    connSetPrivateData(client, &st);
    // The connect is non-blocking: it returns C_OK while the handshake is still pending, and
    // clientConnected runs later from the loop.
    ASSERT_EQ(connConnect(client, "127.0.0.1", port, nullptr, clientConnected), C_OK);
    EXPECT_EQ(connGetState(client), CONN_STATE_CONNECTING);

    // Done once exactly the 4 echoed bytes have arrived.
    ASSERT_TRUE(runUntil([&] { return st.received_len == 4; }));
    EXPECT_STREQ(st.received, "ping");
    EXPECT_EQ(st.client_connected_state, CONN_STATE_CONNECTED);
    EXPECT_EQ(st.server_ready_state, CONN_STATE_CONNECTED);
    EXPECT_EQ(client->conn_handler, nullptr);  // called once, then cleared
    EXPECT_EQ(connGetType(client), CONN_TYPE_SOCKET);

    /* Both ends name each other. */
    ASSERT_NE(st.server, nullptr);
    char ip[64], buf[128];
    int peer_port = 0, sock_port = 0;
    // The server's peer port is the client's local port, which is checked on the next lines from
    // the client side.
    EXPECT_EQ(connPeerToString(st.server, ip, sizeof(ip), &peer_port), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(connSockName(client, ip, sizeof(ip), &sock_port), 0);
    EXPECT_EQ(peer_port, sock_port);
    connFormatFdAddr(client, buf, sizeof(buf), FD_TO_PEER_NAME);
    // From the client, the peer name formats as address:port of the listener.
    EXPECT_EQ(std::string(buf), "127.0.0.1:" + std::to_string(port));
    // With no address involved, connGetInfo here yields just the descriptor in the form fd=N.
    EXPECT_EQ(std::string(connGetInfo(client, buf, sizeof(buf))), "fd=" + std::to_string(client->fd));

    /* Closing outside any handler frees at once; the server sees the end of
     * the stream and closes from inside its read handler. */
    connClose(client);
    ASSERT_TRUE(runUntil([&] { return st.server_closed == 1; }));
    // The file event is removed before the listening descriptor is closed, so the loop never holds
    // a closed descriptor.
    aeDeleteFileEvent(el, lfd, AE_READABLE);
    close(lfd);
    EXPECT_EQ(zmalloc_used_memory(), used_before);
}

/* ------------------------------------------------------------------------ */
/* Handler order, barrier and close from inside a handler                     */
/* ------------------------------------------------------------------------ */

struct OrderState {
    // Log of handler calls in order: "R" for read, "W" for write.
    std::string calls;
    // Names the handler that closes the connection: "R", "W", or empty for neither.
    const char *close_in = "";
};

void orderRead(connection *conn) {
    auto *st = static_cast<OrderState *>(connGetPrivateData(conn));
    st->calls += "R";
    if (!strcmp(st->close_in, "R")) connClose(conn);
}

void orderWrite(connection *conn) {
    auto *st = static_cast<OrderState *>(connGetPrivateData(conn));
    st->calls += "W";
    if (!strcmp(st->close_in, "W")) connClose(conn);
}

// Expected orders: without the barrier read runs before write, with it write runs first. When the
// first handler closes the connection, the second handler is not called.
TEST_F(ConnTest, HandlerOrderBarrierAndDeferredClose) {
    struct Case {
        int barrier;
        const char *close_in;
        const char *calls;
    };
    for (Case c : {Case{0, "", "RW"}, Case{1, "", "WR"}, Case{0, "R", "R"}, Case{1, "W", "W"}}) {
        SCOPED_TRACE(std::string("barrier ") + std::to_string(c.barrier) + " close in '" + c.close_in + "'");
        OrderState st;
        st.close_in = c.close_in;
        st.calls.reserve(16);
        size_t used_before = zmalloc_used_memory();
        int peer;
        connection *conn = connectedPair(&peer);
        connSetPrivateData(conn, &st);
        ASSERT_EQ(write(peer, "x", 1), 1);  // readable and writable in the same iteration
        ASSERT_EQ(connSetReadHandler(conn, orderRead), C_OK);
        ASSERT_EQ(connSetWriteHandlerWithBarrier(conn, orderWrite, c.barrier), C_OK);
        // One pass over file events only. The peer's "x" makes the socket readable, and its empty
        // send buffer makes it writable.
        aeProcessEvents(el, AE_PROC_FILE_EVENTS);
        EXPECT_EQ(st.calls, c.calls);
        if (*c.close_in) {
            /* Freed when the handler returned, and the descriptor is gone. */
            EXPECT_EQ(zmalloc_used_memory(), used_before);
            char b;
            ssize_t r = read(peer, &b, 1);  // a reset: the "x" was never read
            EXPECT_TRUE(r == 0 || (r == -1 && errno == ECONNRESET)) << r << " " << strerror(errno);
        } else {
            // In the cases where no handler closed the connection, it is closed here outside any
            // handler.
            connClose(conn);
        }
        close(peer);
    }
}

void closeOnAccept(connection *conn) { connClose(conn); }
void unexpectedHandler(connection *) { ADD_FAILURE() << "handler called"; }

TEST_F(ConnTest, AcceptRules) {
    /* A handler that closes makes connAccept fail but leaves the object for
     * the caller, which still has to find its owner through it. */
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    connection *conn = connCreateAcceptedSocket(sv[0]);
    int owner = 42;
    connSetPrivateData(conn, &owner);
    // C_ERR because the accept handler closed the connection; the object is still readable
    // afterwards, as the next lines show.
    EXPECT_EQ(connAccept(conn, closeOnAccept), C_ERR);
    EXPECT_EQ(connGetPrivateData(conn), &owner);
    EXPECT_EQ(conn->fd, -1);
    connClose(conn);  // now freed (the sanitizer build checks)
    close(sv[1]);

    /* Only an accepting connection can be accepted. */
    int peer;
    // Already connected, so accepting again fails without calling the handler.
    conn = connectedPair(&peer);
    EXPECT_EQ(connAccept(conn, unexpectedHandler), C_ERR);
    // A new socket connection is in the none state, not accepting, so it is rejected too.
    connection *fresh = connCreateSocket();
    EXPECT_EQ(connAccept(fresh, unexpectedHandler), C_ERR);
    connClose(fresh);
    connClose(conn);
    close(peer);
}

/* ------------------------------------------------------------------------ */
/* Errors and states                                                          */
/* ------------------------------------------------------------------------ */

struct ConnectResult {
    // Number of connect-handler calls; RefusedConnects expects exactly one.
    int calls = 0;
    // Connection state captured inside the handler.
    int state = -1;
};

void recordConnect(connection *conn) {
    auto *r = static_cast<ConnectResult *>(connGetPrivateData(conn));
    r->calls++;
    r->state = connGetState(conn);
}

TEST_F(ConnTest, RefusedConnects) {
    int port = closedPort();
    const std::string refused = strerror(ECONNREFUSED);

    ConnectResult r;
    connection *conn = connCreateSocket();
    connSetPrivateData(conn, &r);
    // A refusal may be reported at once, making connConnect return C_ERR without calling the
    // handler. Either way the state and last error are checked below.
    if (connConnect(conn, "127.0.0.1", port, nullptr, recordConnect) == C_OK) {
        ASSERT_TRUE(runUntil([&] { return r.calls > 0; }));
        /* Further iterations must not report it again. */
        for (int i = 0; i < 3; i++) aeProcessEvents(el, AE_PROC_FILE_EVENTS | AE_PROC_DONT_WAIT);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.state, CONN_STATE_ERROR);
    }
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_EQ(connGetLastError(conn), refused);
    connClose(conn);

    conn = connCreateSocket();
    // The blocking variant with a 1000 ms timeout must fail the same way and leave the same error
    // text.
    EXPECT_EQ(connBlockingConnect(conn, "127.0.0.1", port, 1000), C_ERR);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_EQ(connGetLastError(conn), refused);
    connClose(conn);
}

TEST_F(ConnTest, BlockingConnectTimesOut) {
    /* A listener whose accept queue is full drops new handshakes, so a
     * connect to it never completes, without leaving the loopback. */
    int lfd = anetTcpServer(nullptr, 0, "127.0.0.1", 0);
    ASSERT_NE(lfd, ANET_ERR);
    int port;
    anetFdToString(lfd, nullptr, 0, &port, FD_TO_SOCK_NAME);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) fillers.push_back(anetTcpNonBlockConnect(nullptr, "127.0.0.1", port));
    usleep(50 * 1000);  // let the handshakes settle

    connection *conn = connCreateSocket();
    // A 100 ms timeout keeps the test short when the handshake stalls.
    int rc = connBlockingConnect(conn, "127.0.0.1", port, 100);
    // GTEST_SKIP returns from the test, so the cleanup has to happen before it on this path.
    if (rc == C_OK) {
        connClose(conn);
        for (int fd : fillers) close(fd);
        close(lfd);
        GTEST_SKIP() << "this kernel completed the handshake despite the full queue";
    }
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_EQ(connGetLastError(conn), std::string(strerror(ETIMEDOUT)));
    connClose(conn);
    for (int fd : fillers) close(fd);
    close(lfd);
}

TEST_F(ConnTest, ReadWriteStateMachine) {
    int peer;
    connection *conn = connectedPair(&peer);
    char buf[256];

    /* Would-block leaves the connection connected and no error behind. */
    EXPECT_EQ(connRead(conn, buf, sizeof(buf)), -1);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    EXPECT_EQ(conn->last_errno, 0);
    memset(buf, 'w', sizeof(buf));
    // Writes until the socket buffer is full and a write stops returning a positive count, which
    // again must not count as a failure.
    while (connWrite(conn, buf, sizeof(buf)) > 0) {
    }
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    EXPECT_EQ(conn->last_errno, 0);

    /* The peer's last bytes, then the end of the stream. */
    close(peer);
    int peer2;
    connection *conn2 = connectedPair(&peer2);
    ASSERT_EQ(write(peer2, "hi", 2), 2);
    close(peer2);
    // Bytes sent before the peer closed are still delivered, and the state stays connected.
    EXPECT_EQ(connRead(conn2, buf, sizeof(buf)), 2);
    EXPECT_EQ(connGetState(conn2), CONN_STATE_CONNECTED);
    // Only the following read returns 0, and that marks the connection closed.
    EXPECT_EQ(connRead(conn2, buf, sizeof(buf)), 0);
    EXPECT_EQ(connGetState(conn2), CONN_STATE_CLOSED);
    /* A failure after that is recorded but the state stays closed. */
    EXPECT_EQ(connWrite(conn2, "x", 1), -1);
    EXPECT_EQ(connGetState(conn2), CONN_STATE_CLOSED);
    EXPECT_EQ(connGetLastError(conn2), std::string(strerror(EPIPE)));

    /* A connected connection that fails moves to the error state. */
    EXPECT_EQ(connWrite(conn, "x", 1), -1);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_EQ(connGetLastError(conn), std::string(strerror(EPIPE)));
    connClose(conn);
    connClose(conn2);
}

TEST_F(ConnTest, WithoutDescriptor) {
    connection *conn = connCreateSocket();
    // Installing a handler needs a descriptor, so both fail; clearing the read handler with
    // nullptr still succeeds.
    EXPECT_EQ(connSetReadHandler(conn, unexpectedHandler), C_ERR);
    EXPECT_EQ(connSetWriteHandler(conn, unexpectedHandler), C_ERR);
    EXPECT_FALSE(connHasReadHandler(conn));
    EXPECT_FALSE(connHasWriteHandler(conn));
    EXPECT_EQ(connSetReadHandler(conn, nullptr), C_OK);
    for (int rc : {connBlock(conn), connNonBlock(conn), connEnableTcpNoDelay(conn), connDisableTcpNoDelay(conn),
                   connKeepAlive(conn, 10), connSendTimeout(conn, 10), connRecvTimeout(conn, 10)})
        EXPECT_EQ(rc, C_ERR);
    char buf[64];
    // Preset to 9 so the check below proves the port is overwritten with 0.
    int port = 9;
    // A connection without a descriptor and a null pointer must give the same fallback results.
    for (connection *c : {conn, static_cast<connection *>(nullptr)}) {
        EXPECT_EQ(connPeerToString(c, buf, sizeof(buf), &port), -1);
        EXPECT_STREQ(buf, "?");
        EXPECT_EQ(port, 0);
        EXPECT_EQ(connSockName(c, buf, sizeof(buf), &port), -1);
        EXPECT_STREQ(connGetInfo(c, buf, sizeof(buf)), "fd=-1");
    }
    connClose(conn);
}

TEST_F(ConnTest, HandlerInstallation) {
    int peer;
    connection *conn = connectedPair(&peer);
    ASSERT_EQ(connSetWriteHandler(conn, unexpectedHandler), C_OK);
    EXPECT_TRUE(connHasWriteHandler(conn));
    // Installing the write handler registers writable interest on the descriptor in this loop.
    EXPECT_EQ(aeGetFileEvents(el, conn->fd) & AE_WRITABLE, AE_WRITABLE);
    /* The same handler again changes nothing, not even the barrier. */
    ASSERT_EQ(connSetWriteHandlerWithBarrier(conn, unexpectedHandler, 1), C_OK);
    EXPECT_FALSE(conn->flags & CONN_FLAG_WRITE_BARRIER);
    ASSERT_EQ(connSetWriteHandler(conn, nullptr), C_OK);
    // Removing the only handler leaves no interest registered at all.
    EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_NONE);
    ASSERT_EQ(connSetReadHandler(conn, unexpectedHandler), C_OK);
    EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_READABLE);
    ASSERT_EQ(connSetReadHandler(conn, nullptr), C_OK);
    EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_NONE);

    /* Synchronous reads work on the same descriptor. */
    ASSERT_EQ(write(peer, "+OK\r\n", 5), 5);
    char line[16];
    // Returns 4, the line length without the trailing carriage return and newline, which are
    // stripped from the buffer.
    EXPECT_EQ(connSyncReadLine(conn, line, sizeof(line), 1000), 4);
    EXPECT_STREQ(line, "+OK");
    // Synchronous write with a 1000 ms timeout; the peer then reads exactly those 3 bytes.
    EXPECT_EQ(connSyncWrite(conn, "abc", 3, 1000), 3);
    EXPECT_EQ(read(peer, line, sizeof(line)), 3);
    connClose(conn);
    close(peer);
}

}  // namespace
