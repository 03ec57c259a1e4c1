/*
 * Opens, replaces and closes the server's TCP listening sockets and its Unix listener.
 * listenToPort fills an empty socketFds with one non-blocking, close-on-exec descriptor per usable
 * bind address, createSocketAcceptHandler registers the accept handler on each, and
 * closeSocketListeners undoes both. changeListenPort opens and registers the new set before
 * closing the old one. changeBindAddr instead closes both old sets first and, if the new list
 * fails, listens on the saved old list again.
 */
#include "net/listen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/anet.h"

namespace {

/* Every IPv4 interface, and every IPv6 one where this host has IPv6. */
const char *const defaultBindaddr[] = {"*", "-::*"};

// Formats into a fixed 1024-byte buffer, so longer warnings are cut short; with a null log nothing
// is formatted.
__attribute__((format(printf, 2, 3))) void listenLog(listenLogProc log, const char *fmt, ...) {
    if (!log) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    log(msg);
}

/* Failures that only say this host cannot serve that kind of address. */
bool unsupportedHere(int err) {
    return err == ENOPROTOOPT || err == EPROTONOSUPPORT || err == ESOCKTNOSUPPORT || err == EPFNOSUPPORT ||
           err == EAFNOSUPPORT;
}

void freeBindaddr(char **bindaddr, int count) {
    for (int j = 0; j < count; j++) {
        zfree(bindaddr[j]);
        bindaddr[j] = nullptr;
    }
}

}  // namespace

int listenToPort(const char *const *bindaddr, int bindaddr_count, int port, int backlog, socketFds *sfd,
                 listenLogProc log) {
    // An empty list means the defaults: bindaddr_count becomes 2, and the IPv6 entry carries the
    // optional '-' mark.
    if (bindaddr_count == 0) {
        bindaddr = defaultBindaddr;
        bindaddr_count = sizeof(defaultBindaddr) / sizeof(defaultBindaddr[0]);
    }
    // The set must start empty, and the list may not exceed the CONFIG_BINDADDR_MAX slots of
    // sfd->fd.
    serverAssert(sfd->count == 0 && bindaddr_count <= CONFIG_BINDADDR_MAX);

    for (int j = 0; j < bindaddr_count; j++) {
        const char *addr = bindaddr[j];
        // The dash is stripped before the address is used, so "-::*" is listened on as "::*".
        int optional = *addr == '-';
        if (optional) addr++;

        char err[ANET_ERR_LEN];
        int fd = strchr(addr, ':') ? anetTcp6Server(err, port, addr, backlog) : anetTcpServer(err, port, addr, backlog);
        if (fd == ANET_ERR) {
            // Saved at once because logging may overwrite errno; it is put back before returning
            // C_ERR.
            int net_errno = errno;
            listenLog(log, "Warning: Could not create server TCP listening socket %s:%d: %s", addr, port, err);
            // Skipped entries leave the set with fewer descriptors than addresses, possibly none,
            // yet the call still returns C_OK.
            if ((net_errno == EADDRNOTAVAIL && optional) || unsupportedHere(net_errno)) continue;
            // No loop is passed because none of these descriptors has been registered yet.
            closeSocketListeners(nullptr, sfd);
            errno = net_errno;
            return C_ERR;
        }
        anetNonBlock(nullptr, fd);
        anetCloexec(fd);
        sfd->fd[sfd->count++] = fd;
    }
    return C_OK;
}

void closeSocketListeners(aeEventLoop *el, socketFds *sfd) {
    for (int j = 0; j < sfd->count; j++) {
        if (sfd->fd[j] == -1) continue;
        if (el) aeDeleteFileEvent(el, sfd->fd[j], AE_READABLE);
        close(sfd->fd[j]);
        sfd->fd[j] = -1;
    }
    sfd->count = 0;
}

int createSocketAcceptHandler(aeEventLoop *el, socketFds *sfd, aeFileProc accept_handler) {
    for (int j = 0; j < sfd->count; j++) {
        if (aeCreateFileEvent(el, sfd->fd[j], AE_READABLE, accept_handler, nullptr) == AE_ERR) {
            // Only the registrations before the failing index are removed; the descriptors stay
            // open for the caller to close.
            for (j = j - 1; j >= 0; j--) aeDeleteFileEvent(el, sfd->fd[j], AE_READABLE);
            return C_ERR;
        }
    }
    return C_OK;
}

int changeListenPort(aeEventLoop *el, const char *const *bindaddr, int bindaddr_count, int backlog, int port,
                     socketFds *sfd, aeFileProc accept_handler, listenLogProc log) {
    if (port == 0) {
        closeSocketListeners(el, sfd);
        return C_OK;
    }

    // Built on the side so that the old listeners keep accepting until the new ones are open and
    // registered.
    socketFds new_sfd = {};
    if (listenToPort(bindaddr, bindaddr_count, port, backlog, &new_sfd, log) != C_OK) return C_ERR;
    if (createSocketAcceptHandler(el, &new_sfd, accept_handler) != C_OK) {
        closeSocketListeners(el, &new_sfd);
        return C_ERR;
    }
    closeSocketListeners(el, sfd);
    *sfd = new_sfd;
    return C_OK;
}

int changeBindAddr(const listenerConfig *cfg, const char *const *addrs, int count) {
    serverAssert(count > 0 && count <= CONFIG_BINDADDR_MAX);

    // Both old sets are closed first, so that the new list, or the restore, can bind the same
    // addresses and ports again.
    closeSocketListeners(cfg->el, cfg->ipfd);
    closeSocketListeners(cfg->el, cfg->tlsfd);

    // The old pointers are freed only after the new list has been listened on, and copied back
    // otherwise.
    char *prev_bindaddr[CONFIG_BINDADDR_MAX];
    int prev_count = *cfg->bindaddr_count;
    memcpy(prev_bindaddr, cfg->bindaddr, sizeof(prev_bindaddr));
    // Slots from count on are set to null, so the array holds exactly count copies.
    for (int j = 0; j < CONFIG_BINDADDR_MAX; j++) cfg->bindaddr[j] = j < count ? zstrdup(addrs[j]) : nullptr;
    *cfg->bindaddr_count = count;

    // Reads cfg->bindaddr at call time, so the same lambda serves the new list and then the
    // restored one.
    auto listenAll = [cfg]() {
        const char *const *list = cfg->bindaddr;
        if (cfg->port != 0 &&
            listenToPort(list, *cfg->bindaddr_count, cfg->port, cfg->backlog, cfg->ipfd, cfg->log) != C_OK)
            return C_ERR;
        if (cfg->tls_port != 0 &&
            listenToPort(list, *cfg->bindaddr_count, cfg->tls_port, cfg->backlog, cfg->tlsfd, cfg->log) != C_OK) {
            /* The TCP listeners on the new list must not outlive it. */
            closeSocketListeners(cfg->el, cfg->ipfd);
            return C_ERR;
        }
        return C_OK;
    };

    int result = C_OK;
    if (listenAll() != C_OK) {
        listenLog(cfg->log, "Failed to bind, trying to restore old listening sockets.");
        // Frees the count new copies before the saved pointers overwrite them.
        freeBindaddr(cfg->bindaddr, count);
        memcpy(cfg->bindaddr, prev_bindaddr, sizeof(prev_bindaddr));
        *cfg->bindaddr_count = prev_count;
        if (listenAll() != C_OK) serverPanic("Failed to restore old listening sockets.");
        result = C_ERR;
    } else {
        freeBindaddr(prev_bindaddr, prev_count);
    }

    // Runs on success and after a restore alike; a set left empty (port 0 or every address
    // skipped) registers nothing.
    if (cfg->ipfd->count && createSocketAcceptHandler(cfg->el, cfg->ipfd, cfg->tcp_accept_handler) != C_OK)
        serverPanic("Unrecoverable error creating TCP socket accept handler.");
    if (cfg->tlsfd->count && createSocketAcceptHandler(cfg->el, cfg->tlsfd, cfg->tls_accept_handler) != C_OK)
        serverPanic("Unrecoverable error creating TLS socket accept handler.");
    return result;
}

int listenToUnixSocket(char *err, const char *path, mode_t perm, int backlog) {
    unlink(path);  // a file left by an earlier run would make bind fail
    int fd = anetUnixServer(err, path, perm, backlog);
    if (fd == ANET_ERR) return -1;
    anetNonBlock(nullptr, fd);
    anetCloexec(fd);
    return fd;
}
