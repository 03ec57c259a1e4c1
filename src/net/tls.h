/* tls: the TLS kind of connection (CT_TLS), behind the same contract as
 * plain sockets (connection.h), and the library contexts it draws from.
 *
 * Guarantees:
 * - tlsConfigure either installs complete new contexts or keeps the old ones
 *   (a failed reconfiguration changes nothing and logs why).
 * - Handshakes never block the event loop: accepted and outgoing connections
 *   register exactly the direction the library waits for, and their accept /
 *   connect handler runs once the handshake is over (or failed).
 * - Bytes the library has already decrypted are not forgotten when the socket
 *   goes quiet: such connections sit in a pending list that beforeSleep
 *   drains (tlsProcessPendingData) while telling the loop not to sleep.
 * - The library's headers stay inside tls.cpp; callers see plain types. */
#pragma once

#include <cstddef>

#include "base/sds.h"
#include "net/connection.h"

/* "tls-auth-clients" (the same values as the configuration's enumeration). */
#define TLS_CLIENT_AUTH_NO 0
#define TLS_CLIENT_AUTH_YES 1
#define TLS_CLIENT_AUTH_OPTIONAL 2

/* What the contexts are built from; texts may be null (none). */
struct tlsConfig {
    const char *cert_file;
    const char *key_file;
    const char *key_file_pass;
    const char *client_cert_file;
    const char *client_key_file;
    const char *client_key_file_pass;
    const char *dh_params_file;
    const char *ca_cert_file;
    const char *ca_cert_dir;
    const char *protocols;
    const char *ciphers;
    const char *ciphersuites;
    int prefer_server_ciphers;
    int session_caching;
    int session_cache_size;
    int session_cache_timeout;
    int auth_clients;  // TLS_CLIENT_AUTH_*
    int replication;   // "tls-replication": outgoing links need the CA too
    int cluster;       // "tls-cluster"
};

/* Receives one warning-level log line. */
using tlsLogProc = void (*)(const char *msg);

extern ConnectionType CT_TLS;

/* Initialises the library and the pending list; log may be null. */
void tlsInit(tlsLogProc log);
/* Builds new contexts from config: 0 and the old ones replaced, or -1 with
 * the reason logged and the old ones kept. */
int tlsConfigure(const tlsConfig *config);
/* Whether tlsConfigure has succeeded at least once. */
int tlsIsConfigured(void);
void tlsCleanup(void);

/* Outgoing connection (state none), from the client context if there is one,
 * else from the server context. Null when TLS is not configured. */
connection *connCreateTLS(void);
/* Accepted descriptor, state accepting, peer verification after auth_mode
 * (TLS_CLIENT_AUTH_*). If the library cannot make its object the connection
 * is in the error state with the library's reason as its last error. */
connection *connCreateAcceptedTLS(int fd, int auth_mode);

int tlsHasPendingData(void);
/* Handles every connection with decrypted bytes waiting as readable; returns
 * how many were handled. Main thread only. */
int tlsProcessPendingData(void);

/* The peer's certificate in PEM, or null (not TLS, or no certificate). */
sds connTLSGetPeerCert(connection *conn);
