/* listen: the server's listening sockets and their run-time replacement.
 *
 * A listener set holds the TCP listeners of one port, one per address of the
 * bind list. Every function takes what it needs explicitly (addresses, port,
 * backlog, loop, handlers), so this module does not depend on the server
 * record; the server passes its configured fields.
 *
 * Guarantees:
 * - A listener in a set is non-blocking and close-on-exec.
 * - A failing call leaves no listener of its own open: listenToPort empties
 *   the set it was filling, changeListenPort keeps the old listeners, and
 *   changeBindAddr restores the old address list and its listeners (or stops
 *   the process when even that fails).
 * - Warnings go to the caller's log function (may be null), one line each. */
#pragma once

#include <sys/types.h>

#include "net/ae.h"

#ifndef CONFIG_BINDADDR_MAX
#define CONFIG_BINDADDR_MAX 16
#endif

struct socketFds {
    int fd[CONFIG_BINDADDR_MAX];
    int count;
};

/* Receives one warning-level log line. */
using listenLogProc = void (*)(const char *msg);

/* Fills the empty set sfd with listeners on port, one per address of
 * bindaddr (bindaddr_count 0: every IPv4 interface and, if this host has IPv6,
 * every IPv6 one). An address containing ':' is IPv6. An address that fails is
 * skipped, after a warning, when its protocol or address family is not
 * supported here, or when it is optional ("-" prefix) and not available on
 * this host; any other failure closes the listeners made so far, empties sfd
 * and returns C_ERR with errno set. */
int listenToPort(const char *const *bindaddr, int bindaddr_count, int port, int backlog, socketFds *sfd,
                 listenLogProc log);

/* Closes every listener of sfd, removes its events from el (may be null) and
 * empties the set. */
void closeSocketListeners(aeEventLoop *el, socketFds *sfd);

/* Registers accept_handler (client data null) for readability of every
 * listener; on failure removes those already registered and returns C_ERR. */
int createSocketAcceptHandler(aeEventLoop *el, socketFds *sfd, aeFileProc accept_handler);

/* Run-time change of "port" or "tls-port" for the listeners in sfd. Port 0
 * closes them. Otherwise the new listeners are opened and registered before
 * the old ones are closed; on failure (C_ERR) the old ones stay as they were.
 * The caller refreshes the process title. */
int changeListenPort(aeEventLoop *el, const char *const *bindaddr, int bindaddr_count, int backlog, int port,
                     socketFds *sfd, aeFileProc accept_handler, listenLogProc log);

/* The server fields that a change of the bind list touches. */
struct listenerConfig {
    aeEventLoop *el;
    char **bindaddr;  // CONFIG_BINDADDR_MAX slots of zmalloc'ed texts, replaced on success
    int *bindaddr_count;
    int backlog;
    int port;  // 0: no TCP listeners
    socketFds *ipfd;
    aeFileProc tcp_accept_handler;
    int tls_port;  // 0: no TLS listeners
    socketFds *tlsfd;
    aeFileProc tls_accept_handler;
    listenLogProc log;
};

/* Run-time change of "bind": re-listens the TCP and TLS ports on copies of
 * addrs (1 to CONFIG_BINDADDR_MAX texts). On failure the old list and its
 * listeners are restored and C_ERR returned; stops the process if the old
 * addresses cannot be listened on again. Either way the accept handlers are
 * registered on the listeners now open. The caller refreshes the process
 * title. */
int changeBindAddr(const listenerConfig *cfg, const char *const *addrs, int count);

/* Removes a stale file at path and creates the non-blocking, close-on-exec
 * Unix listener with mode perm (0: leave the mode alone). Returns its
 * descriptor, or -1 with the reason in err (ANET_ERR_LEN bytes, may be null). */
int listenToUnixSocket(char *err, const char *path, mode_t perm, int backlog);
