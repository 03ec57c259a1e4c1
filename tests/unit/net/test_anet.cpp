/* Socket toolkit, synchronous I/O and the listener sets, on loopback only. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/ae.h"
#include "net/anet.h"
#include "net/listen.h"
#include "net/syncio.h"

namespace {

/* An address of the documentation range: never assigned to this host, and
 * binding to it sends nothing anywhere. */
constexpr const char *kForeignAddr = "192.0.2.1";

/* Closed however the test ends. */
struct Fd {
    // Owned descriptor; -1 means there is nothing to close.
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd != -1) close(fd);
    }
    // Copying is removed so that each descriptor has a single owner and is closed once.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

int localPort(int fd) {
    char ip[64];
    int port = -1;
    // FD_TO_SOCK_NAME asks for the local end, so this is the port the socket is bound to.
    EXPECT_EQ(anetFdToString(fd, ip, sizeof(ip), &port, FD_TO_SOCK_NAME), 0);
    return port;
}

/* A port nobody listens on right now. */
int freePort() {
    // Port 0 lets the kernel choose; the listener closes on return, leaving that port unused.
    Fd l(anetTcpServer(nullptr, 0, "127.0.0.1", 1));
    return localPort(l.fd);
}

std::string errText(int err) { return strerror(err); }

/* A socket path in a private directory, both removed at the end. */
struct TempPath {
    std::string dir, path;
    explicit TempPath(const char *name) {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zolva-anet-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/" + name;
    }
    ~TempPath() {
        // The socket file goes first because rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

bool hasIpv6Loopback() {
    // Binding ::1 is the probe: failure means IPv6 loopback cannot be used here.
    int fd = anetTcp6Server(nullptr, 0, "::1", 1);
    if (fd == ANET_ERR) return false;
    close(fd);
    return true;
}

/* ------------------------------------------------------------------------ */

TEST(Anet, TcpListenAcceptConnectAndNames) {
    struct Case {
        const char *addr;
        bool v6;
        const char *formatted_prefix;
    };
    // The same steps run over IPv4 and IPv6 loopback; the IPv6 text brackets the address before
    // the port.
    for (Case c : {Case{"127.0.0.1", false, "127.0.0.1:"}, Case{"::1", true, "[::1]:"}}) {
        SCOPED_TRACE(c.addr);
        if (c.v6 && !hasIpv6Loopback()) {
            std::printf("IPv6 loopback not available, skipped\n");
            continue;
        }
        char err[ANET_ERR_LEN] = "";
        // Port 0 picks a free port, read back through localPort.
        Fd l(c.v6 ? anetTcp6Server(err, 0, c.addr, 16) : anetTcpServer(err, 0, c.addr, 16));
        ASSERT_NE(l.fd, ANET_ERR) << err;
        int port = localPort(l.fd);
        ASSERT_GT(port, 0);

        Fd cl(anetTcpConnect(err, c.addr, port));
        ASSERT_NE(cl.fd, ANET_ERR) << err;
        char ip[64];
        int peer_port = 0;
        Fd sv(anetTcpAccept(err, l.fd, ip, sizeof(ip), &peer_port));
        ASSERT_NE(sv.fd, ANET_ERR) << err;
        // Accept reports the client's address and port, and that port is the client's own local
        // port.
        EXPECT_STREQ(ip, c.addr);
        EXPECT_EQ(peer_port, localPort(cl.fd));

        char buf[128];
        // From the client the peer is the listener, so the text ends with the listening port.
        anetFormatFdAddr(cl.fd, buf, sizeof(buf), FD_TO_PEER_NAME);
        EXPECT_EQ(std::string(buf), c.formatted_prefix + std::to_string(port));
        anetFormatFdAddr(sv.fd, buf, sizeof(buf), FD_TO_PEER_NAME);
        EXPECT_EQ(std::string(buf), c.formatted_prefix + std::to_string(peer_port));

        // A one-byte exchange shows the accepted pair is connected.
        ASSERT_EQ(write(cl.fd, "x", 1), 1);
        ASSERT_EQ(read(sv.fd, buf, 1), 1);
    }
}

TEST(Anet, FailuresReportTextAndErrno) {
    int busy_port;
    Fd busy(anetTcpServer(nullptr, 0, "127.0.0.1", 1));
    busy_port = localPort(busy.fd);
    int closed_port = freePort();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Fd p0(pipefd[0]), p1(pipefd[1]);

    struct Case {
        const char *what;
        // Cases call through a plain function pointer; the lambdas capture nothing, so they
        // convert to one.
        int (*call)(char *err, int arg);
        int arg;
        std::string text;
        int err;
    };
    // Expected text is the failing step, a colon and strerror of the code, with errno left set to
    // that same code.
    std::vector<Case> cases = {
        {"port in use", [](char *e, int port) { return anetTcpServer(e, port, "127.0.0.1", 1); }, busy_port,
         "bind: " + errText(EADDRINUSE), EADDRINUSE},
        {"foreign address", [](char *e, int) { return anetTcpServer(e, 0, kForeignAddr, 1); }, 0,
         "bind: " + errText(EADDRNOTAVAIL), EADDRNOTAVAIL},
        {"refused", [](char *e, int port) { return anetTcpConnect(e, "127.0.0.1", port); }, closed_port,
         "creating socket: " + errText(ECONNREFUSED), ECONNREFUSED},
        {"strict source bind",
         [](char *e, int port) { return anetTcpNonBlockBindConnect(e, "127.0.0.1", port, kForeignAddr); }, busy_port,
         "bind: " + errText(EADDRNOTAVAIL), EADDRNOTAVAIL},
        {"unix connect", [](char *e, int) { return anetUnixConnect(e, "/nonexistent/zolva.sock"); }, 0,
         "connect: " + errText(ENOENT), ENOENT},
        /* Cut to the size of the address it would bind (and chmod) another file. */
        {"unix path too long",
         [](char *e, int) {
             // 120 characters after the directory are more than a Unix socket address holds.
             static const std::string path = "/nonexistent/" + std::string(120, 'x');
             return anetUnixServer(e, path.c_str(), 0600, 1);
         },
         0, "unix socket path too long", ENAMETOOLONG},
        {"nonblock bad fd", [](char *e, int) { return anetNonBlock(e, -1); }, 0, "fcntl(F_GETFL): " + errText(EBADF),
         EBADF},
        {"nodelay on pipe", [](char *e, int fd) { return anetEnableTcpNoDelay(e, fd); }, pipefd[0],
         "setsockopt TCP_NODELAY: " + errText(ENOTSOCK), ENOTSOCK},
        {"keepalive on pipe", [](char *e, int fd) { return anetKeepAlive(e, fd, 0); }, pipefd[0],
         "setsockopt SO_KEEPALIVE: " + errText(ENOTSOCK), ENOTSOCK},
        {"send timeout on pipe", [](char *e, int fd) { return anetSendTimeout(e, fd, 10); }, pipefd[0],
         "setsockopt SO_SNDTIMEO: " + errText(ENOTSOCK), ENOTSOCK},
        {"accept on pipe", [](char *e, int fd) { return anetUnixAccept(e, fd); }, pipefd[0],
         "accept: " + errText(ENOTSOCK), ENOTSOCK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty buffer and a cleared errno, so stale values cannot pass.
        char err[ANET_ERR_LEN] = "";
        errno = 0;
        EXPECT_EQ(c.call(err, c.arg), ANET_ERR);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(std::string(err), c.text);
        /* A null error buffer is allowed everywhere. */
        EXPECT_EQ(c.call(nullptr, c.arg), ANET_ERR);
    }
}

TEST(Anet, SourceAddressBinding) {
    Fd l(anetTcpServer(nullptr, 0, "127.0.0.1", 16));
    int port = localPort(l.fd);
    struct Case {
        const char *source;
        bool best_effort;
        const char *peer;
    };
    for (Case c : {Case{"127.0.0.2", false, "127.0.0.2"}, Case{kForeignAddr, true, "127.0.0.1"}}) {
        SCOPED_TRACE(c.source);
        char err[ANET_ERR_LEN] = "";
        Fd cl(c.best_effort ? anetTcpNonBlockBestEffortBindConnect(err, "127.0.0.1", port, c.source)
                            : anetTcpNonBlockBindConnect(err, "127.0.0.1", port, c.source));
        ASSERT_NE(cl.fd, ANET_ERR) << err;
        // Both connect variants return a non-blocking socket.
        EXPECT_TRUE(fcntl(cl.fd, F_GETFL) & O_NONBLOCK);
        char ip[64];
        // With a null port pointer, accept still fills ip.
        Fd sv(anetTcpAccept(err, l.fd, ip, sizeof(ip), nullptr));
        ASSERT_NE(sv.fd, ANET_ERR) << err;
        EXPECT_STREQ(ip, c.peer);
    }
}

TEST(Anet, UnixServerPermissionsAndNames) {
    TempPath tmp("s.sock");
    const std::string &path = tmp.path;
    char err[ANET_ERR_LEN] = "";
    // Mode 0640 is applied to the socket file, checked with stat below.
    Fd l(anetUnixServer(err, path.c_str(), 0640, 4));
    ASSERT_NE(l.fd, ANET_ERR) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    Fd cl(anetUnixNonBlockConnect(err, path.c_str()));
    ASSERT_NE(cl.fd, ANET_ERR) << err;
    Fd sv(anetUnixAccept(err, l.fd));
    ASSERT_NE(sv.fd, ANET_ERR) << err;
    // Unix sockets carry no address text or port: both ends and both name kinds report /unixsocket
    // and 0.
    for (int fd : {cl.fd, sv.fd}) {
        for (int which : {FD_TO_PEER_NAME, FD_TO_SOCK_NAME}) {
            char ip[64];
            int port = -1;
            EXPECT_EQ(anetFdToString(fd, ip, sizeof(ip), &port, which), 0);
            EXPECT_STREQ(ip, "/unixsocket");
            EXPECT_EQ(port, 0);
        }
    }
    /* A second server on a live path is refused. */
    EXPECT_EQ(anetUnixServer(err, path.c_str(), 0, 4), ANET_ERR);
    EXPECT_EQ(std::string(err), "bind: " + errText(EADDRINUSE));
}

TEST(Anet, AddressTextAndFailureResult) {
    char buf[64];
    anetFormatAddr(buf, sizeof(buf), "10.0.0.1", 80);
    EXPECT_STREQ(buf, "10.0.0.1:80");
    // An address containing colons is bracketed so that the port stays distinct.
    anetFormatAddr(buf, sizeof(buf), "fe80::1", 6379);
    EXPECT_STREQ(buf, "[fe80::1]:6379");

    int port = 7;
    // On failure port is zeroed and the buffer holds ?.
    EXPECT_EQ(anetFdToString(-1, buf, sizeof(buf), &port, FD_TO_PEER_NAME), -1);
    EXPECT_STREQ(buf, "?");
    EXPECT_EQ(port, 0);
    // With a one-byte buffer only the terminator fits.
    EXPECT_EQ(anetFdToString(-1, buf, 1, &port, FD_TO_PEER_NAME), -1);
    EXPECT_STREQ(buf, "");
    anetFormatFdAddr(-1, buf, sizeof(buf), FD_TO_SOCK_NAME);
    // The formatted failure combines ? with port 0.
    EXPECT_STREQ(buf, "?:0");

    char ip[64];
    // ANET_IP_ONLY accepts literal IPv4 and IPv6 addresses and returns them unchanged.
    ASSERT_EQ(anetResolve(nullptr, "127.0.0.1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "127.0.0.1");
    ASSERT_EQ(anetResolve(nullptr, "::1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "::1");
    char err[ANET_ERR_LEN] = "";
    // A host name is refused under ANET_IP_ONLY, and an error text is set.
    EXPECT_EQ(anetResolve(err, "localhost", ip, sizeof(ip), ANET_IP_ONLY), ANET_ERR);
    EXPECT_STRNE(err, "");
}

TEST(Anet, SocketOptionsTakeEffect) {
    // A plain, unconnected TCP socket is enough for setting and reading options.
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_NE(s.fd, -1);
    auto intOpt = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof(v);
        EXPECT_EQ(getsockopt(s.fd, level, name, &v, &len), 0);
        return v;
    };
    ASSERT_EQ(anetNonBlock(nullptr, s.fd), ANET_OK);
    EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(anetBlock(nullptr, s.fd), ANET_OK);
    EXPECT_FALSE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    ASSERT_NE(anetCloexec(s.fd), -1);
    EXPECT_TRUE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(anetEnableTcpNoDelay(nullptr, s.fd), ANET_OK);
    EXPECT_NE(intOpt(IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_EQ(anetDisableTcpNoDelay(nullptr, s.fd), ANET_OK);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_NODELAY), 0);

    // Interval 300 sets the idle time to 300 and the probe interval to a third of it, 100.
    ASSERT_EQ(anetKeepAlive(nullptr, s.fd, 300), ANET_OK);
    EXPECT_NE(intOpt(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPIDLE), 300);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPINTVL), 100);

    // 1500 ms becomes 1 s plus 500000 µs in the timeval.
    ASSERT_EQ(anetRecvTimeout(nullptr, s.fd, 1500), ANET_OK);
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
}

/* ------------------------------------------------------------------------ */
/* Synchronous I/O                                                            */
/* ------------------------------------------------------------------------ */

struct SocketPair {
    Fd a, b;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a.fd = sv[0];
        b.fd = sv[1];
        // Both ends are non-blocking, so the sync calls must do their own waiting within their
        // timeouts.
        anetNonBlock(nullptr, a.fd);
        anetNonBlock(nullptr, b.fd);
    }
};

TEST(SyncIo, ReadLine) {
    struct Case {
        std::string input;
        ssize_t size;
        ssize_t result;
        std::string stored;
    };
    // result is the count returned and stored is what buf holds as a C string. A trailing CR is
    // dropped from buf but counted: +OK\r\n gives 4 with +OK stored. size includes the terminator,
    // so size 4 on abcdef keeps abc, and size 1 keeps nothing.
    for (const Case &c : std::vector<Case>{{"+OK\r\n", 64, 4, "+OK"},
                                           {"plain\n", 64, 5, "plain"},
                                           {"\n", 64, 0, ""},
                                           {"\r\n", 64, 1, ""},
                                           {"abcdef\n", 4, 3, "abc"},
                                           {"abc\n", 1, 0, ""}}) {
        SCOPED_TRACE(c.input);
        SocketPair sp;
        ASSERT_EQ(write(sp.b.fd, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        char buf[64];
        // Filling with z shows the stored text is terminated.
        memset(buf, 'z', sizeof(buf));
        EXPECT_EQ(syncReadLine(sp.a.fd, buf, c.size, 1000), c.result);
        EXPECT_EQ(std::string(buf), c.stored);
    }
}

TEST(SyncIo, TransfersAndFailures) {
    SocketPair sp;
    /* More than the socket buffers hold: the writer must wait for the reader,
     * so both run through their retry paths. */
    std::string payload(1 << 20, 'p');
    // A repeating a-to-z pattern makes lost or misordered bytes visible in the comparison.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
    std::string got(payload.size(), '\0');
    ssize_t wrote = -2, readn = -2;
    // The reader runs in its own thread while this thread writes, each with a 10 s limit.
    std::thread reader([&] { readn = syncRead(sp.b.fd, got.data(), got.size(), 10000); });
    wrote = syncWrite(sp.a.fd, payload.data(), payload.size(), 10000);
    reader.join();
    EXPECT_EQ(wrote, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(readn, static_cast<ssize_t>(payload.size()));
    EXPECT_TRUE(got == payload);

    char c;
    // Zero length returns 0 right away.
    EXPECT_EQ(syncRead(sp.a.fd, &c, 0, 10), 0);
    errno = 0;
    EXPECT_EQ(syncRead(sp.a.fd, &c, 1, 20), -1);  // nothing comes
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 0;
    // The reader has drained the socket, yet 1 MiB still cannot fit in its buffers, so the write
    // gives up after 20 ms.
    EXPECT_EQ(syncWrite(sp.a.fd, payload.data(), payload.size(), 20), -1);  // nobody reads
    EXPECT_EQ(errno, ETIMEDOUT);

    close(sp.b.fd);
    sp.b.fd = -1;
    char buf[8];
    // Once the peer is closed, both read calls return -1.
    EXPECT_EQ(syncRead(sp.a.fd, buf, sizeof(buf), 1000), -1);  // end of file
    EXPECT_EQ(syncReadLine(sp.a.fd, buf, sizeof(buf), 1000), -1);
}

/* ------------------------------------------------------------------------ */
/* Listener sets                                                              */
/* ------------------------------------------------------------------------ */

std::vector<std::string> logged;
// Log callback that keeps messages for comparison; tests that use it clear logged first.
void captureLog(const char *msg) { logged.emplace_back(msg); }

// Accept handler that is only registered, never expected to run.
void acceptNothing(aeEventLoop *, int, void *, int) {}

/* Closed however the test ends. */
struct Listeners {
    socketFds sfd = {};
    // With a null event loop only the descriptors are closed.
    ~Listeners() { closeSocketListeners(nullptr, &sfd); }
};

bool canListenOn(const char *addr, int port) {
    // True when the address and port can be bound right now; used to show that a listener was
    // closed.
    int fd = anetTcpServer(nullptr, port, addr, 1);
    if (fd == ANET_ERR) return false;
    close(fd);
    return true;
}

TEST(Listen, BindListOptionalAndMandatoryAddresses) {
    logged.clear();
    int port = freePort();
    // A leading - marks an address as optional.
    std::string foreign = std::string("-") + kForeignAddr;
    {
        Listeners l;
        const char *list[] = {foreign.c_str(), "127.0.0.1"};
        ASSERT_EQ(listenToPort(list, 2, port, 16, &l.sfd, captureLog), C_OK);
        ASSERT_EQ(l.sfd.count, 1);
        // Listeners come back non-blocking and close-on-exec.
        EXPECT_TRUE(fcntl(l.sfd.fd[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(l.sfd.fd[0], F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(localPort(l.sfd.fd[0]), port);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], std::string("Warning: Could not create server TCP listening socket ") + kForeignAddr +
                                 ":" + std::to_string(port) + ": bind: " + errText(EADDRNOTAVAIL));
    }
    {
        /* Without the "-" the same address fails the whole call, and the
         * listener already made for the first address is gone. */
        Listeners l;
        const char *list[] = {"127.0.0.1", kForeignAddr};
        EXPECT_EQ(listenToPort(list, 2, port, 16, &l.sfd, captureLog), C_ERR);
        EXPECT_EQ(l.sfd.count, 0);
        EXPECT_TRUE(canListenOn("127.0.0.1", port));
    }
    {
        /* A port in use is no reason to skip, optional or not. */
        Fd busy(anetTcpServer(nullptr, port, "127.0.0.1", 1));
        Listeners l;
        const char *list[] = {"-127.0.0.1"};
        // A taken port fails the call with errno EADDRINUSE, even on an optional address and with
        // no log callback.
        EXPECT_EQ(listenToPort(list, 1, port, 16, &l.sfd, nullptr), C_ERR);
        EXPECT_EQ(errno, EADDRINUSE);
    }
    {
        /* The default list: every IPv4 interface, plus IPv6 where present. */
        Listeners l;
        ASSERT_EQ(listenToPort(nullptr, 0, port, 16, &l.sfd, nullptr), C_OK);
        EXPECT_GE(l.sfd.count, 1);
        // The count is 1 for IPv4 only and 2 when IPv6 is present.
        EXPECT_EQ(l.sfd.count, hasIpv6Loopback() ? 2 : 1);
    }
}

TEST(Listen, RuntimePortAndBindChanges) {
    aeEventLoop *el = aeCreateEventLoop(256);
    ASSERT_NE(el, nullptr);
    int port1 = freePort(), port2 = freePort();
    const char *list[] = {"127.0.0.1"};
    Listeners ip, tls;
    ASSERT_EQ(listenToPort(list, 1, port1, 16, &ip.sfd, nullptr), C_OK);
    // Registers each listener in the set for readable events with the given handler.
    ASSERT_EQ(createSocketAcceptHandler(el, &ip.sfd, acceptNothing), C_OK);
    int old_fd = ip.sfd.fd[0];
    EXPECT_EQ(aeGetFileEvents(el, old_fd), AE_READABLE);

    /* Port change: new listeners registered, old ones closed. */
    ASSERT_EQ(changeListenPort(el, list, 1, 16, port2, &ip.sfd, acceptNothing, nullptr), C_OK);
    // The new set on port2 is registered for reads.
    ASSERT_EQ(ip.sfd.count, 1);
    EXPECT_EQ(localPort(ip.sfd.fd[0]), port2);
    EXPECT_EQ(aeGetFileEvents(el, ip.sfd.fd[0]), AE_READABLE);
    // port1 is free again, so the old listener was closed.
    EXPECT_TRUE(canListenOn("127.0.0.1", port1));

    /* A port that cannot be listened on leaves the old listeners alone. */
    Fd busy(anetTcpServer(nullptr, port1, "127.0.0.1", 1));
    int cur_fd = ip.sfd.fd[0];
    // The new port is taken, so the call fails and the set keeps the same descriptor on port2.
    EXPECT_EQ(changeListenPort(el, list, 1, 16, port1, &ip.sfd, acceptNothing, nullptr), C_ERR);
    ASSERT_EQ(ip.sfd.count, 1);
    EXPECT_EQ(ip.sfd.fd[0], cur_fd);
    EXPECT_EQ(localPort(cur_fd), port2);

    /* Bind list change, with the server's own storage for the list. */
    logged.clear();
    // Entries are zstrdup copies, freed with zfree at the end.
    char *bindaddr[CONFIG_BINDADDR_MAX] = {zstrdup("127.0.0.1")};
    int bindaddr_count = 1;
    // Positional fields: the loop, the bind list and its count, backlog 16, port2 with the ip set
    // and its handler, then port 0 and no handler for the tls set, and captureLog.
    listenerConfig cfg = {el, bindaddr, &bindaddr_count, 16,        port2, &ip.sfd, acceptNothing,
                          0,  &tls.sfd, nullptr,         captureLog};
    const char *good[] = {"127.0.0.2", "127.0.0.3"};
    ASSERT_EQ(changeBindAddr(&cfg, good, 2), C_OK);
    ASSERT_EQ(bindaddr_count, 2);
    EXPECT_STREQ(bindaddr[0], "127.0.0.2");
    EXPECT_STREQ(bindaddr[1], "127.0.0.3");
    ASSERT_EQ(ip.sfd.count, 2);
    for (int j = 0; j < 2; j++) EXPECT_EQ(aeGetFileEvents(el, ip.sfd.fd[j]), AE_READABLE);
    EXPECT_TRUE(canListenOn("127.0.0.1", port2));
    EXPECT_TRUE(logged.empty());

    const char *bad[] = {"127.0.0.4", kForeignAddr};
    EXPECT_EQ(changeBindAddr(&cfg, bad, 2), C_ERR);
    ASSERT_EQ(bindaddr_count, 2);
    EXPECT_STREQ(bindaddr[0], "127.0.0.2");
    EXPECT_STREQ(bindaddr[1], "127.0.0.3");
    ASSERT_EQ(ip.sfd.count, 2);
    for (int j = 0; j < 2; j++) EXPECT_EQ(aeGetFileEvents(el, ip.sfd.fd[j]), AE_READABLE);
    EXPECT_TRUE(canListenOn("127.0.0.4", port2));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "Failed to bind, trying to restore old listening sockets.");

    /* The TLS port fails on the new list after the TCP port succeeded: the
     * TCP listeners on the new list must go too. */
    int tls_port = freePort();
    Fd tls_busy(anetTcpServer(nullptr, tls_port, "127.0.0.5", 1));
    // From here on the tls set listens too.
    cfg.tls_port = tls_port;
    cfg.tls_accept_handler = acceptNothing;
    const char *tls_bad[] = {"127.0.0.5"};
    EXPECT_EQ(changeBindAddr(&cfg, tls_bad, 1), C_ERR);
    EXPECT_TRUE(canListenOn("127.0.0.5", port2));
    EXPECT_EQ(bindaddr_count, 2);
    EXPECT_EQ(ip.sfd.count, 2);
    ASSERT_EQ(tls.sfd.count, 2);
    EXPECT_EQ(localPort(tls.sfd.fd[0]), tls_port);
    EXPECT_EQ(aeGetFileEvents(el, tls.sfd.fd[0]), AE_READABLE);

    /* Port 0 closes the set. */
    ASSERT_EQ(changeListenPort(el, list, 1, 16, 0, &ip.sfd, acceptNothing, nullptr), C_OK);
    EXPECT_EQ(ip.sfd.count, 0);
    EXPECT_TRUE(canListenOn("127.0.0.2", port2));

    // Only the entries up to bindaddr_count are freed.
    for (int j = 0; j < bindaddr_count; j++) zfree(bindaddr[j]);
    aeDeleteEventLoop(el);
}

TEST(Listen, UnixSocketReplacesStaleFile) {
    TempPath tmp("u.sock");
    const std::string &path = tmp.path;
    FILE *f = fopen(path.c_str(), "w");  // left over by an earlier run
    ASSERT_NE(f, nullptr);
    fclose(f);
    char err[ANET_ERR_LEN] = "";
    // The stale regular file at path is replaced by the socket.
    Fd l(listenToUnixSocket(err, path.c_str(), 0600, 8));
    ASSERT_NE(l.fd, -1) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(l.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(l.fd, F_GETFD) & FD_CLOEXEC);
    // Connecting to the path shows it listens.
    Fd cl(anetUnixConnect(err, path.c_str()));
    EXPECT_NE(cl.fd, ANET_ERR) << err;

    // A missing directory fails at bind with ENOENT.
    EXPECT_EQ(listenToUnixSocket(err, "/nonexistent/dir/u.sock", 0, 8), -1);
    EXPECT_EQ(std::string(err), "bind: " + errText(ENOENT));
}

}  // namespace
