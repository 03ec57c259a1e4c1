/* The TLS connection kind against the client library's TLS layer, in one
 * process: an echo server of accepted CT_TLS connections runs its own event
 * loop in a thread; the tests are its clients (the blocking and synchronous
 * calls kept for replication, and the library's blocking and asynchronous
 * contexts). Certificates come from the openssl command. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/ae.h"
#include "net/anet.h"
#include "net/connection.h"
#include "net/tls.h"
#include "rivuver.h"
#include "rivuver_ae.h"
#include "rivuver_async.h"
#include "rivuver_tls.h"

namespace {

// Temporary directory that holds the generated CA, server and client certificates. SetUpTestSuite
// fills it, TearDownTestSuite removes it, and path() joins file names onto it.
std::string certDir;
// Port the listener actually got. It is read back from the socket's own address after binding,
// because the listener is created with port 0.
int echoPort;
// The echo server's event loop. Once serverThread starts aeMain on it, only that thread drives it,
// and stopCheck is how the main thread ends it.
aeEventLoop *serverLoop;
std::thread serverThread;
// Written by the main thread in teardown and polled by stopCheck on the server thread, so it has
// to be atomic.
std::atomic<bool> serverStop{false};
// Counts accepted connections whose peer certificate came back as PEM text. The server thread
// increments it and test bodies read it, so it is atomic. Tests compare it against a snapshot
// taken before they connect, never against an absolute value.
std::atomic<int> peerCertsSeen{0};

// Runs a shell command with all output discarded. It returns true only when the exit status is
// zero, so setup can assert on every openssl step.
bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string path(const char *name) { return certDir + "/" + name; }

// Read handler: takes up to 16 KiB per readable event and writes it straight back, so a client
// receives exactly the bytes it sent, in order.
void echoRead(connection *conn) {
    char buf[16384];
    ssize_t n = connRead(conn, buf, sizeof(buf));
    // A read of zero or less closes the connection only if it has left the connected state. A read
    // that yields nothing while still connected keeps the connection open for the next event.
    if (n <= 0) {
        if (connGetState(conn) != CONN_STATE_CONNECTED) connClose(conn);
        return;
    }
    /* The tests keep their messages small enough for the socket buffers. */
    ssize_t off = 0;
    // Retries partial writes until all n bytes are echoed. A write returning zero or less is
    // retried at once, and the loop gives up only if the connection leaves the connected state.
    while (off < n) {
        ssize_t w = connWrite(conn, buf + off, static_cast<size_t>(n - off));
        if (w > 0) off += w;
        else if (connGetState(conn) != CONN_STATE_CONNECTED) break;
    }
}

// Called when the server-side handshake finishes. A handshake that failed leaves the state
// non-connected and the connection is closed here. Otherwise the peer certificate is inspected and
// the echo read handler is installed.
void echoAccepted(connection *conn) {
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        connClose(conn);
        return;
    }
    sds cert = connTLSGetPeerCert(conn);
    // 27 is the length of the PEM header string. cert is null when the peer presented no
    // certificate, and the null check keeps that case from being counted.
    if (cert && !strncmp(cert, "-----BEGIN CERTIFICATE-----", 27)) peerCertsSeen++;
    sdsfree(cert);
    connSetReadHandler(conn, echoRead);
}

// Listener handler. It accepts one socket, makes it non-blocking and wraps it as an accepted TLS
// connection with optional client authentication. It then starts the handshake with echoAccepted
// as the completion callback.
void echoAccept(aeEventLoop *, int fd, void *, int) {
    char ip[64];
    int port;
    int cfd = anetTcpAccept(nullptr, fd, ip, sizeof(ip), &port);
    if (cfd == ANET_ERR) return;
    anetNonBlock(nullptr, cfd);
    connection *conn = connCreateAcceptedTLS(cfd, TLS_CLIENT_AUTH_OPTIONAL);
    // connAccept can return C_ERR while the connection is still usable, so only a connection in
    // the error state is closed here.
    if (connAccept(conn, echoAccepted) == C_ERR && connGetState(conn) == CONN_STATE_ERROR) connClose(conn);
}

// Returning 10 reschedules this timer 10 ms later. The loop therefore notices serverStop within
// about 10 ms of teardown setting it, and join() does not hang.
int stopCheck(aeEventLoop *el, long long, void *) {
    if (serverStop) aeStop(el);
    return 10;
}

// Before each poll, hands on data the TLS layer already holds, then makes the next poll
// non-blocking while any is left. Bytes kept inside the TLS layer do not make the socket readable,
// so without this they could wait indefinitely.
void serverBeforeSleep(aeEventLoop *el) {
    tlsProcessPendingData();
    aeSetDontWait(el, tlsHasPendingData());
}

class Tls : public ::testing::Test {
protected:
    // Order matters here: certificates must exist before tlsConfigure reads them, and
    // connSetEventLoop must precede the first accepted connection. The server thread starts last,
    // after the loop is fully set up.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zolva-tls-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        certDir = tmpl;
        std::string d = "cd " + certDir + " && ";
        std::string req = "openssl req -new -nodes -newkey rsa:2048 -sha256 ";
        // Self-signed CA, valid two days, that signs both leaf certificates below.
        ASSERT_TRUE(run(d + "openssl req -x509 -new -nodes -newkey rsa:2048 -sha256 -days 2 -subj /CN=ca "
                            "-keyout ca.key -out ca.crt"));
        // Both leaves get CN=localhost, the name ClientLibraryBlockingContext asks the client
        // library to verify.
        for (const char *name : {"server", "client"}) {
            std::string n = name;
            ASSERT_TRUE(run(d + req + "-subj /CN=localhost -keyout " + n + ".key -out " + n + ".csr"));
            ASSERT_TRUE(run(d + "openssl x509 -req -in " + n + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                                "-days 2 -out " + n + ".crt"));
        }

        tlsInit(nullptr);
        std::string crt = path("server.crt"), key = path("server.key"), ca = path("ca.crt"),
                    ccrt = path("client.crt"), ckey = path("client.key");
        // One configuration covers both roles. The server key pair serves accepted connections,
        // and the client key pair is presented by this process's outgoing TLS connections.
        // BlockingConnectAndSynchronousIo sees that client certificate arrive at the echo server.
        tlsConfig cfg{};
        cfg.cert_file = crt.c_str();
        cfg.key_file = key.c_str();
        cfg.ca_cert_file = ca.c_str();
        cfg.client_cert_file = ccrt.c_str();
        cfg.client_key_file = ckey.c_str();
        cfg.session_caching = 1;
        cfg.session_cache_size = 100;
        cfg.session_cache_timeout = 60;
        // Optional client authentication lets the blocking client-library test connect without a
        // certificate, while clients that do present one still have it read in echoAccepted.
        cfg.auth_clients = TLS_CLIENT_AUTH_OPTIONAL;
        ASSERT_EQ(tlsConfigure(&cfg), C_OK);

        int lfd = anetTcpServer(nullptr, 0, "127.0.0.1", 16);
        ASSERT_NE(lfd, ANET_ERR);
        char ip[64];
        anetFdToString(lfd, ip, sizeof(ip), &echoPort, FD_TO_SOCK_NAME);
        anetNonBlock(nullptr, lfd);
        serverLoop = aeCreateEventLoop(256);
        // Connections created from here on register their handlers on serverLoop, so this has to
        // precede any accept.
        connSetEventLoop(serverLoop);
        aeCreateFileEvent(serverLoop, lfd, AE_READABLE, echoAccept, nullptr);
        aeCreateTimeEvent(serverLoop, 10, stopCheck, nullptr, nullptr);
        aeSetBeforeSleepProc(serverLoop, serverBeforeSleep);
        // From this point serverLoop belongs to the server thread. The main thread only touches
        // serverStop.
        serverThread = std::thread([] { aeMain(serverLoop); });
    }

    // Raises the stop flag and joins the thread once stopCheck has ended aeMain, then deletes the
    // certificate directory.
    static void TearDownTestSuite() {
        serverStop = true;
        if (serverThread.joinable()) serverThread.join();
        run("rm -rf " + certDir);
    }
};

// Every invalid configuration must return C_ERR, and tlsIsConfigured must still hold afterwards.
// That shows a failed tlsConfigure leaves the suite's working contexts in place. The cases cover a
// missing certificate, a missing key, required client auth without a CA, an unaccepted protocol
// name and a nonexistent file.
TEST_F(Tls, ConfigurationErrorsKeepTheOldContexts) {
    std::string crt = path("server.crt"), key = path("server.key"), missing = path("missing");
    struct {
        const char *cert, *key, *protocols;
        int auth;
    } bad[] = {
        {nullptr, key.c_str(), nullptr, TLS_CLIENT_AUTH_NO},
        {crt.c_str(), nullptr, nullptr, TLS_CLIENT_AUTH_NO},
        {crt.c_str(), key.c_str(), nullptr, TLS_CLIENT_AUTH_YES},  // no CA
        {crt.c_str(), key.c_str(), "TLSv1.2 SSLv3", TLS_CLIENT_AUTH_NO},
        {missing.c_str(), key.c_str(), nullptr, TLS_CLIENT_AUTH_NO},
    };
    for (const auto &b : bad) {
        tlsConfig cfg{};
        cfg.cert_file = b.cert;
        cfg.key_file = b.key;
        cfg.protocols = b.protocols;
        cfg.auth_clients = b.auth;
        EXPECT_EQ(tlsConfigure(&cfg), C_ERR);
    }
    EXPECT_TRUE(tlsIsConfigured());
}

TEST_F(Tls, BlockingConnectAndSynchronousIo) {
    connection *conn = connCreateTLS();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(connGetType(conn), CONN_TYPE_TLS);
    // The count is taken before connecting. The later check follows echo round trips, and
    // echoAccepted runs before the read handler exists, so the increment is certain to have
    // happened by then.
    int seen = peerCertsSeen;
    ASSERT_EQ(connBlockingConnect(conn, "127.0.0.1", echoPort, 5000), C_OK) << connGetLastError(conn);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);

    const char lines[] = "+OK\r\nsecond\n";
    ASSERT_EQ(connSyncWrite(conn, lines, sizeof(lines) - 1, 5000), static_cast<ssize_t>(sizeof(lines) - 1));
    char buf[64];
    // The return counts the line up to the newline, and the buffer holds it without a trailing CR.
    // "+OK\r\n" gives 4 with "+OK", and "second\n" gives 6 with "second".
    EXPECT_EQ(connSyncReadLine(conn, buf, sizeof(buf), 5000), 4);
    EXPECT_STREQ(buf, "+OK");
    EXPECT_EQ(connSyncReadLine(conn, buf, sizeof(buf), 5000), 6);
    EXPECT_STREQ(buf, "second");

    /* Larger than a record: written in full, read back in full. */
    std::string big(50000, 'x');
    // A repeating a–z pattern means misordered or duplicated records show as a content mismatch,
    // not just a length mismatch.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(connSyncWrite(conn, big.data(), static_cast<ssize_t>(big.size()), 5000),
              static_cast<ssize_t>(big.size()));
    std::string back(big.size(), '\0');
    ASSERT_EQ(connSyncRead(conn, back.data(), static_cast<ssize_t>(back.size()), 5000),
              static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, big);

    /* Nothing comes: the time limit ends the read. */
    EXPECT_EQ(connSyncRead(conn, buf, 1, 100), -1);
    EXPECT_EQ(peerCertsSeen, seen + 1);  // the client context's certificate
    connClose(conn);

    // A plain socket connection has no TLS peer, so asking for its certificate yields null.
    connection *plain = connCreateSocket();
    EXPECT_EQ(connTLSGetPeerCert(plain), nullptr);
    connClose(plain);
}

TEST_F(Tls, ClientLibraryBlockingContext) {
    const char *err = nullptr;
    std::string ca = path("ca.crt");
    // Context trusting only the suite CA, with no client certificate, verifying the server name
    // "localhost".
    zolvaSSLContext *ssl = zolvaCreateSSLContext(ca.c_str(), nullptr, nullptr, nullptr, "localhost", &err);
    ASSERT_NE(ssl, nullptr) << err;

    zolvaContext *c = zolvaConnect("127.0.0.1", echoPort);
    ASSERT_EQ(c->err, 0);
    ASSERT_EQ(zolvaInitiateSSLWithContext(c, ssl), ZOLVA_OK) << c->errstr;
    // The echo server returns the request bytes themselves. These parse as an array of the two
    // words, "ECHO" and "over tls".
    auto *r = static_cast<zolvaReply *>(zolvaCommand(c, "ECHO %s", "over tls"));
    ASSERT_NE(r, nullptr) << c->errstr;
    /* The echo server sends the request back: an array of the words. */
    ASSERT_EQ(r->type, ZOLVA_REPLY_ARRAY);
    ASSERT_EQ(r->elements, 2u);
    EXPECT_STREQ(r->element[1]->str, "over tls");
    freeReplyObject(r);
    // A context already set up for TLS refuses a second initiation, with this exact message.
    EXPECT_EQ(zolvaInitiateSSLWithContext(c, ssl), ZOLVA_ERR);
    EXPECT_STREQ(c->errstr, "zolvaContext was already associated");
    zolvaFree(c);

    /* A server the CA did not sign is refused. */
    std::string own = path("client.crt");
    // Uses the client leaf certificate as the trust anchor. The server certificate is not signed
    // by it, so the handshake fails, and the error text begins with the 20-character prefix
    // checked below.
    zolvaSSLContext *wrong = zolvaCreateSSLContext(own.c_str(), nullptr, nullptr, nullptr, nullptr, &err);
    ASSERT_NE(wrong, nullptr) << err;
    c = zolvaConnect("127.0.0.1", echoPort);
    EXPECT_EQ(zolvaInitiateSSLWithContext(c, wrong), ZOLVA_ERR);
    EXPECT_EQ(strncmp(c->errstr, "SSL_connect failed: ", 20), 0) << c->errstr;
    zolvaFree(c);

    // A client certificate given without its key makes context creation fail and return null.
    EXPECT_EQ(zolvaCreateSSLContext(ca.c_str(), nullptr, own.c_str(), nullptr, nullptr, &err), nullptr);
    zolvaFreeSSLContext(wrong);
    zolvaFreeSSLContext(ssl);
}

// Shared between the test and asyncReply: the loop to stop, the concatenated echoed payloads and
// the number of replies received.
struct asyncResult {
    aeEventLoop *loop = nullptr;
    std::string got;
    int replies = 0;
};

// Appends each reply's second element, which is the echoed argument. Replies come back in command
// order, so got reads "one", big, "three". The third reply disconnects and stops the loop, which
// is what lets aeMain return.
void asyncReply(zolvaAsyncContext *ac, void *reply, void *privdata) {
    auto *res = static_cast<asyncResult *>(privdata);
    auto *r = static_cast<zolvaReply *>(reply);
    if (r && r->type == ZOLVA_REPLY_ARRAY && r->elements == 2) res->got += r->element[1]->str;
    if (++res->replies == 3) {
        zolvaAsyncDisconnect(ac);
        aeStop(res->loop);
    }
}

TEST_F(Tls, ClientLibraryAsyncContext) {
    std::string ca = path("ca.crt"), crt = path("client.crt"), key = path("client.key");
    const char *err = nullptr;
    // This context presents the client certificate and key, so the server's optional client auth
    // receives one.
    zolvaSSLContext *ssl = zolvaCreateSSLContext(ca.c_str(), nullptr, crt.c_str(), key.c_str(), nullptr, &err);
    ASSERT_NE(ssl, nullptr) << err;

    aeEventLoop *loop = aeCreateEventLoop(64);
    asyncResult res;
    res.loop = loop;
    zolvaAsyncContext *ac = zolvaAsyncConnect("127.0.0.1", echoPort);
    ASSERT_EQ(ac->err, 0);
    /* Initiated while the connect is still in progress: the handshake
     * finishes during the first reads and writes. */
    ASSERT_EQ(zolvaInitiateSSLWithContext(&ac->c, ssl), ZOLVA_OK) << ac->c.errstr;
    ASSERT_EQ(zolvaAeAttach(loop, ac), ZOLVA_OK);
    // 40000 bytes exceed the 16 KiB the echo server reads per event. The request and its echo
    // therefore travel in several pieces that the client must reassemble into one reply.
    std::string big(40000, 'b');
    ASSERT_EQ(zolvaAsyncCommand(ac, asyncReply, &res, "ECHO %s", "one"), ZOLVA_OK);
    ASSERT_EQ(zolvaAsyncCommand(ac, asyncReply, &res, "ECHO %s", big.c_str()), ZOLVA_OK);
    ASSERT_EQ(zolvaAsyncCommand(ac, asyncReply, &res, "ECHO %s", "three"), ZOLVA_OK);
    // Guard timer: if the replies never arrive, the loop stops after 10 s and the expectations
    // fail instead of the test hanging. Returning -1 keeps it from being rescheduled.
    aeCreateTimeEvent(loop, 10000, [](aeEventLoop *el, long long, void *) { aeStop(el); return -1; }, nullptr,
                      nullptr);
    aeMain(loop);
    EXPECT_EQ(res.replies, 3);
    EXPECT_EQ(res.got, "one" + big + "three");
    aeDeleteEventLoop(loop);
    zolvaFreeSSLContext(ssl);
}

}  // namespace
