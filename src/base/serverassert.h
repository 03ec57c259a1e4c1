/* serverassert: the assertion facility of the whole tree.
 *
 * A broken invariant stops the process: the condition text (or formatted
 * message), file and line are reported and the process aborts. The low-level
 * modules (strings, tables, encodings) use only this header, so they build
 * and test without the rest of the server; the server installs a reporter
 * that writes the crash report to its log. */
#pragma once

#define C_OK 0
#define C_ERR -1

[[noreturn]] void _serverAssert(const char *estr, const char *file, int line);
[[noreturn]] void _serverPanic(const char *file, int line, const char *msg, ...)
    __attribute__((format(printf, 3, 4)));

/* The server's crash reporter: receives the whole message before the abort. */
using serverAssertReporter = void (*)(const char *msg);
void serverSetAssertReporter(serverAssertReporter reporter);

#define serverAssert(_e) (__builtin_expect(!!(_e), 1) ? (void)0 : _serverAssert(#_e, __FILE__, __LINE__))
#define serverPanic(...) _serverPanic(__FILE__, __LINE__, __VA_ARGS__)
