#include "core/setproctitle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {
char *titleBase = nullptr; /* start of the argument area */
char *titleEnd = nullptr;  /* one past its last byte */
char *firstArg = nullptr;  /* where argv[0] lives from now on */


/* The argument area outlives every allocator accounting: these copies live
 * until exit, so they come from the C library directly. */
char *dupOrNull(const char *s) { return s ? strdup(s) : nullptr; }
}  // namespace

/* Our copies of the environment strings. unsetenv() drops entries from
 * environ; this keeps every copy owned (and visible to leak checkers), so it
 * has external linkage: a write-only internal variable may be optimised out. */
char **spt_env_copies = nullptr;

void spt_init(int argc, char *argv[]) {
    if (argc < 1 || !argv[0]) return;
    char *base = argv[0];
    char *end = base + strlen(base) + 1;

    /* Only the arguments and environment strings that follow each other
     * directly form the area we may reuse. */
    for (int i = 1; i < argc; i++) {
        if (argv[i] != end) break;
        end = argv[i] + strlen(argv[i]) + 1;
    }
    int envc = 0;
    while (environ && environ[envc]) envc++;
    for (int i = 0; i < envc; i++) {
        if (environ[i] != end) continue;
        end = environ[i] + strlen(environ[i]) + 1;
    }

    char **newenv = (char **)malloc(sizeof(char *) * (envc + 1));
    spt_env_copies = (char **)malloc(sizeof(char *) * (envc + 1));
    if (!newenv || !spt_env_copies) return;
    for (int i = 0; i < envc; i++) {
        newenv[i] = dupOrNull(environ[i]);
        if (!newenv[i]) return; /* keep the original area untouched */
    }
    newenv[envc] = nullptr;
    memcpy(spt_env_copies, newenv, sizeof(char *) * (envc + 1));
    for (int i = 1; i < argc; i++) {
        char *copy = dupOrNull(argv[i]);
        if (!copy) return;
        argv[i] = copy;
    }
    firstArg = dupOrNull(argv[0]);
    if (!firstArg) return;
    argv[0] = firstArg;
    environ = newenv;
    titleBase = base;
    titleEnd = end;
}

void setproctitle(const char *fmt, ...) {
    if (!titleBase) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (len < 0) return;
    size_t room = (size_t)(titleEnd - titleBase);
    size_t n = strlen(buf);
    if (n >= room) n = room - 1;
    memcpy(titleBase, buf, n);
    memset(titleBase + n, '\0', room - n);
}
