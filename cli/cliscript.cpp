/* zolva-cli --eval and the debugger console (cliscript.h). */
#include "cliscript.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef ZOLVA_CLI_EDITLINE
#include <editline/readline.h>
#endif

#include "cliargs.h"

namespace {

/* The debugger takes requests of 1 to 1024 arguments of 1 to 1024 bytes
 * and ends the script on anything else: refused here instead. */
constexpr size_t LDB_MAX_ARGS = 1024;
// nextCommand checks both limits before anything is sent to the debugger.
constexpr size_t LDB_MAX_ARG_LEN = 1024;

bool readFile(const std::string &path, std::string &out) {
    // Binary mode keeps the script's bytes as they are, including CR and NUL.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    // ferror separates a read error from a normal end of file. A failed read returns false even
    // though out may already hold part of the file.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Parallel pointer and length arrays let arguments holding any bytes, NUL included, go out at
// their exact size. The pointers refer into args, which outlives the call.
zolvaReply *sendWords(zolvaContext *ctx, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (auto &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<zolvaReply *>(zolvaCommandArgv(ctx, (int)argv.size(), argv.data(), lens.data()));
}

bool useColor() {
    const char *term = getenv("TERM");
    // Colour is used only when stdout is a terminal, NO_COLOR is unset, and TERM is not "dumb".
    return isatty(STDOUT_FILENO) && !getenv("NO_COLOR") && !(term && !strcmp(term, "dumb"));
}

/* "<tag> rest": the tag in a colour of its own. */
struct tagColor {
    const char *tag, *color;
};
// showLine checks these in order and uses the first tag that starts the line.
constexpr tagColor TAG_COLORS[] = {
    {"<error>", "\x1b[31m"}, {"<hint>", "\x1b[2m"},   {"<value>", "\x1b[32m"}, {"<retval>", "\x1b[32m"},
    {"<reply>", "\x1b[36m"}, {"<zolva>", "\x1b[33m"}, {"<debug>", "\x1b[35m"},
};

void showLine(const std::string &line, bool color) {
    if (color) {
        // The current-line marker ("->") and the stop notice are made bold as a whole line rather
        // than by tag.
        if (line.compare(0, 2, "->") == 0 || line.compare(0, 12, "* Stopped at") == 0) {
            printf("\x1b[1m%s\x1b[0m\n", line.c_str());
            return;
        }
        for (const auto &tc : TAG_COLORS) {
            size_t n = strlen(tc.tag);
            if (line.compare(0, n, tc.tag) == 0) {
                // Only the tag itself is coloured; the reset code comes before the rest of the
                // line.
                printf("%s%s\x1b[0m%s\n", tc.color, tc.tag, line.c_str() + n);
                return;
            }
        }
    }
    printf("%s\n", line.c_str());
}

bool isDebuggerOutput(const zolvaReply *r) {
    // A reply counts as debugger output when it is an array made only of status lines, so an empty
    // array counts too. Any other reply is taken as the script's own result.
    if (r->type != ZOLVA_REPLY_ARRAY) return false;
    for (size_t j = 0; j < r->elements; j++)
        if (r->element[j]->type != ZOLVA_REPLY_STATUS) return false;
    return true;
}

/* Shows the lines; true when the session ended with them. */
bool showDebuggerOutput(const zolvaReply *r) {
    bool color = useColor(), ended = false;
    for (size_t j = 0; j < r->elements; j++) {
        std::string line(r->element[j]->str, r->element[j]->len);
        // "<endsession>" is not shown. It only tells the caller that the script's reply comes next
        // as a separate reply.
        if (line == "<endsession>") {
            ended = true;
            continue;
        }
        showLine(line, color);
    }
    // Output is flushed before the prompt is read, so the lines appear ahead of it.
    fflush(stdout);
    return ended;
}

/* One console line; false at the end of input. */
bool readConsoleLine(std::string &line) {
    const char *prompt = "lua debugger> ";
    bool tty = isatty(STDIN_FILENO);
#ifdef ZOLVA_CLI_EDITLINE
    if (tty) {
        char *l = readline(prompt);
        if (!l) return false;
        line = l;
        free(l);
        // Empty lines are kept out of the history.
        if (!line.empty()) add_history(line.c_str());
        return true;
    }
#endif
    if (tty) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
    line.clear();
    int ch;
    while ((ch = getchar()) != EOF && ch != '\n') line += (char)ch;
    // End of input with a partial last line still returns that line; only an empty read at end of
    // input reports the end.
    if (ch == EOF && line.empty()) return false;
    // One trailing CR is dropped so CRLF input splits the same as LF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

/* The next console command, or {"abort"} when input ends. */
std::vector<std::string> nextCommand() {
    while (true) {
        std::string line;
        if (!readConsoleLine(line)) {
            printf("\n");
            // When input ends, the word "abort" is sent as the next debugger command, and the loop
            // never waits for more input.
            return {"abort"};
        }
        std::vector<std::string> args;
        // Bad quoting re-prompts without sending anything to the debugger.
        if (cliSplitArgs(line, args) != CLI_SPLIT_OK) {
            printf("Invalid argument(s)\n");
            continue;
        }
        if (args.empty()) continue;
        bool fits = args.size() <= LDB_MAX_ARGS;
        // fits becomes false once any argument is empty or longer than 1024 bytes, and stays
        // false.
        for (auto &a : args) fits = fits && !a.empty() && a.size() <= LDB_MAX_ARG_LEN;
        if (!fits) {
            printf("The debugger takes at most %zu arguments of 1 to %zu bytes each\n", LDB_MAX_ARGS,
                   LDB_MAX_ARG_LEN);
            continue;
        }
        return args;
    }
}

int connectionLost(zolvaContext *ctx) {
    // A connection closed by the server is reported by name; other failures use the context's
    // error text.
    fprintf(stderr, "Error: %s\n", ctx->err == ZOLVA_ERR_EOF ? "Server closed the connection" : ctx->errstr);
    return 1;
}

int showFinalReply(zolvaReply *r, const cliEvalRequest &req) {
    std::string text = cliFormatReply(r, req.mode);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    // The status is 1 only with exitOnError and a top-level error reply. The reply is freed here,
    // so callers must not touch it afterwards.
    int status = req.exitOnError && r->type == ZOLVA_REPLY_ERROR ? 1 : 0;
    freeReplyObject(r);
    return status;
}

int debugSession(zolvaContext *ctx, zolvaReply *r, const cliEvalRequest &req) {
    while (true) {
        // A null reply means sending or reading failed on the connection.
        if (!r) return connectionLost(ctx);
        /* Not a session at all (the fork failed, say): just the reply. */
        if (!isDebuggerOutput(r)) return showFinalReply(r, req);
        // The reply's lines are printed and the reply freed before the next command is read.
        bool ended = showDebuggerOutput(r);
        freeReplyObject(r);
        if (ended) {
            void *last = nullptr;
            // After "<endsession>" the script's result is read as a further reply, without sending
            // anything.
            if (zolvaGetReply(ctx, &last) != ZOLVA_OK || !last) return connectionLost(ctx);
            int status = showFinalReply(static_cast<zolvaReply *>(last), req);
            printf("\n(Lua debugging session ended%s)\n",
                   req.ldb == CLI_LDB_FORKED ? " -- dataset changes rolled back" : "");
            fflush(stdout);
            return status;
        }
        // Each command's reply goes through the same checks at the top of the loop.
        r = sendWords(ctx, nextCommand());
    }
}

}  // namespace

int cliEvalMode(zolvaContext *ctx, const cliEvalRequest &req) {
    std::string body;
    if (!readFile(req.file, body)) {
        fprintf(stderr, "zolva-cli: can't read %s: %s\n", req.file.c_str(), strerror(errno));
        return 1;
    }
    std::vector<std::string> keys, args;
    bool afterComma = false;
    for (auto &w : req.words) {
        // Only the first lone "," splits the words. "k1 , a , b" gives keys [k1] and arguments [a,
        // ",", b].
        if (w == "," && !afterComma) {
            afterComma = true;
            continue;
        }
        (afterComma ? args : keys).push_back(w);
    }

    if (req.ldb != CLI_LDB_NONE) {
        // Debugging is switched on for this connection before the EVAL: SYNC for --ldb-sync-mode,
        // YES for the forked mode.
        zolvaReply *r = sendWords(ctx, {"SCRIPT", "DEBUG", req.ldb == CLI_LDB_SYNC ? "SYNC" : "YES"});
        if (!r) return connectionLost(ctx);
        // Any reply other than a status line is a refusal; it is printed and the run ends with 1.
        bool ok = r->type == ZOLVA_REPLY_STATUS;
        if (!ok) fprintf(stderr, "SCRIPT DEBUG: %.*s\n", (int)r->len, r->str);
        freeReplyObject(r);
        if (!ok) return 1;
    }

    // The words follow the EVAL form: the script text, the key count, the keys, then the
    // arguments. Two keys and one argument give EVAL body 2 k1 k2 a1.
    std::vector<std::string> eval = {"EVAL", body, std::to_string(keys.size())};
    eval.insert(eval.end(), keys.begin(), keys.end());
    eval.insert(eval.end(), args.begin(), args.end());
    zolvaReply *r = sendWords(ctx, eval);
    // In debug mode a null reply is left to debugSession, which reports it.
    if (req.ldb != CLI_LDB_NONE) return debugSession(ctx, r, req);
    if (!r) return connectionLost(ctx);
    return showFinalReply(r, req);
}
