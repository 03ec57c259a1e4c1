/* anet: the thin layer over the operating system's sockets.
 *
 * Listening sockets for TCP over IPv4 and IPv6 and for Unix domain sockets,
 * accepting, outgoing connects (blocking or not, with an optional source
 * address), socket options and address formatting.
 *
 * Contract:
 * - Every function that can fail returns ANET_ERR (-1) and, when the caller
 *   passed an error buffer (ANET_ERR_LEN bytes, may be null), formats the
 *   reason into it ("bind: Address already in use"). errno still holds the
 *   system error of the failure, so callers can tell the reasons apart.
 * - Descriptors returned by the server and connect functions belong to the
 *   caller; on failure nothing is left open. */
#pragma once

#include <sys/types.h>

#define ANET_OK 0
#define ANET_ERR -1
#define ANET_ERR_LEN 256

/* anetResolve flags. */
#define ANET_NONE 0
#define ANET_IP_ONLY (1 << 0)

/* Which side of a socket anetFdToString and anetFormatFdAddr describe. */
#define FD_TO_PEER_NAME 0
#define FD_TO_SOCK_NAME 1

/* Listening sockets. addr "*" (or null; for IPv6 also "::*") means every
 * interface; port 0 lets the system choose. */
int anetTcpServer(char *err, int port, const char *bindaddr, int backlog);
int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog);
/* perm 0 keeps the mode the umask gave the socket file. */
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog);

/* Accepts one connection, retrying when interrupted. ip may be null. */
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port);
int anetUnixAccept(char *err, int serversock);

/* Outgoing TCP connects; source_addr may be null. A non-blocking connect
 * still in progress counts as success. */
int anetTcpConnect(char *err, const char *addr, int port);
int anetTcpNonBlockConnect(char *err, const char *addr, int port);
int anetTcpNonBlockBindConnect(char *err, const char *addr, int port, const char *source_addr);
int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr);
int anetUnixConnect(char *err, const char *path);
int anetUnixNonBlockConnect(char *err, const char *path);

/* First address of host as text. */
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags);

/* Socket options. */
int anetNonBlock(char *err, int fd);
int anetBlock(char *err, int fd);
int anetCloexec(int fd);
/* Turns keep-alive on; a positive interval (seconds) also sets the idle time
 * before the first probe, so that a dead peer is noticed within about two
 * intervals. */
int anetKeepAlive(char *err, int fd, int interval);
int anetEnableTcpNoDelay(char *err, int fd);
int anetDisableTcpNoDelay(char *err, int fd);
int anetSendTimeout(char *err, int fd, long long ms);
int anetRecvTimeout(char *err, int fd, long long ms);

/* Address of one side of fd: numeric address and port for TCP, "/unixsocket"
 * and port 0 for Unix sockets. On failure ip holds "?" (or "" when ip_len is
 * 1), port 0 and the result is -1. ip and port may be null. */
int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type);
/* "[ip]:port" when ip contains ':', else "ip:port"; returns as snprintf. */
int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port);
int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type);
