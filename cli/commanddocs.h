/* commanddocs: what people need to type each command of zolva-server: its
 * arguments, options and repetitions, and a one-line summary.
 *
 * This table is the one place the syntax is written down: zolva-cli shows it
 * for "help <command>", "help @<group>" and as the argument hint while
 * typing, and `zolva-cli --commands-markdown` prints docs/commands.md from it.
 * A test checks that every command the server's COMMAND lists has a row. */
#pragma once

#include <cstddef>

struct cliCommandDoc {
    const char *name;    /* lower case, as COMMAND lists it */
    const char *group;   /* the subject: "string", "list", "sortedset", ... */
    const char *syntax;  /* the arguments after the name; "" when there are none */
    const char *summary; /* one sentence */
};

extern const cliCommandDoc cliCommandDocs[];
extern const size_t cliCommandDocsCount;

/* The row of name (any case), or null. */
const cliCommandDoc *cliFindCommandDoc(const char *name);
