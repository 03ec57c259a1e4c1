/* gopher: serves the Gopher protocol on the server's own port, when
 * "gopher-enabled" is on.
 *
 * A Gopher request is an inline line that is empty or holds one selector
 * beginning with "/". The reply is the raw bytes of the string stored at that
 * key (the empty selector reads the key "/"), or two Gopher info lines naming
 * the error, with no protocol framing; the connection closes after it.
 *
 * Guarantees:
 * - Only connections that have never sent a multi-bulk request are served:
 *   a protocol client's empty inline line is never taken for a request. */
#pragma once

#include "core/server.h"

/* True when the inline command c just parsed is to be served as a Gopher
 * request. */
bool isGopherRequest(const client *c);

/* Appends the reply to c's output and marks c to close after it. */
void processGopherRequest(client *c);
