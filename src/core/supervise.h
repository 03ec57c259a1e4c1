/* supervise: telling a service manager of the systemd kind what the server
 * is doing, through the datagram socket named by NOTIFY_SOCKET.
 *
 * The protocol is one datagram of "NAME=value" lines: READY=1 once the data
 * is loaded and clients are served, STATUS=<text> for what is going on
 * (loading, syncing with the master), STOPPING=1 when shutdown begins. No
 * library is involved; the address is a file system path or, when it starts
 * with "@", an abstract socket name.
 *
 * Guarantees: nothing is sent unless superviseNotifyInit() found a usable
 * NOTIFY_SOCKET; a send never blocks the caller (the socket is non-blocking
 * and a full queue drops the message) and never fails the server. Main
 * thread only. */
#pragma once

/* Remembers the address from NOTIFY_SOCKET: 1 when it is usable, else 0
 * (unset, or too long / malformed, which is logged). */
int superviseNotifyInit(void);

/* Sends state ("READY=1", "STOPPING=1", "STATUS=...", or several of them
 * separated by newlines) when supervised by systemd. 1 if it was sent. */
int superviseNotify(const char *state);

/* superviseNotify of "STATUS=" followed by the formatted text. */
int superviseNotifyStatus(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* "READY=1" with a status line saying so. */
void superviseNotifyReady(void);
/* "STOPPING=1" with a status line saying so. */
void superviseNotifyStopping(void);
