/* cliscript: zolva-cli --eval, and the script debugger's console (--ldb,
 * --ldb-sync-mode).
 *
 * --eval FILE [key ...] [, arg ...] sends the file's text as an EVAL, the
 * words before a lone "," as keys and the words after it as arguments. With
 * --ldb the EVAL is a forked debugging session (the server's data set is
 * left as it was), with --ldb-sync-mode a synchronous one (changes are
 * kept, the server is blocked while the session lasts). The debugger's
 * status lines are shown as they come, the current line marked; commands
 * are typed at a prompt with line editing and history; the session ends
 * with the script's reply. */
#pragma once

#include <string>
#include <vector>

#include "cliformat.h"
#include "rivuver.h"

enum cliLdbMode { CLI_LDB_NONE, CLI_LDB_FORKED, CLI_LDB_SYNC };

struct cliEvalRequest {
    std::string file;
    std::vector<std::string> words; /* keys, optionally "," and arguments */
    cliLdbMode ldb = CLI_LDB_NONE;
    cliOutputMode mode = CLI_OUT_TTY;
    bool exitOnError = false;
};

/* Runs the request on a connected context: 0, or 1 when the file cannot be
 * read, the connection fails, or (with exitOnError) the reply is an error. */
int cliEvalMode(zolvaContext *ctx, const cliEvalRequest &req);
