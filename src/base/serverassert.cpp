/*
 * Formats a failed assertion or panic into one bounded message, gives it to the installed reporter
 * if any, prints it to stderr and aborts.
 */
#include "base/serverassert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
serverAssertReporter reporter = nullptr;

// The reporter runs first but cannot prevent the abort; stderr receives the message even when a
// reporter is installed.
[[noreturn]] void reportAndAbort(const char *msg) {
    if (reporter) reporter(msg);
    fprintf(stderr, "%s\n", msg);
    fflush(stderr);
    abort();
}
}  // namespace

void serverSetAssertReporter(serverAssertReporter r) { reporter = r; }

void _serverAssert(const char *estr, const char *file, int line) {
    char msg[1024];
    snprintf(msg, sizeof(msg), "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true", file, line, estr);
    reportAndAbort(msg);
}

void _serverPanic(const char *file, int line, const char *fmt, ...) {
    char text[768], msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    snprintf(msg, sizeof(msg), "=== PANIC ===\n==> %s:%d %s", file, line, text);
    reportAndAbort(msg);
}
