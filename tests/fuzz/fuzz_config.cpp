/* The configuration file parser. Directives that touch the file system or
 * the process (dir, include, logfile) are dropped from the input first.
 * Checks: a line that is refused changes nothing (the state equals that of
 * loading only the lines before it); and the state after a successful load,
 * written out as configuration lines the way CONFIG GET shows it, loads back
 * into the same state. */
#include <string>
#include <utility>
#include <vector>

#include "base/sds.h"
#include "core/config.h"
#include "core/server.h"
#include "fuzz.h"

namespace {

using State = std::vector<std::pair<std::string, std::string>>;

void emit(void *ctx, const char *name, const char *value, size_t valuelen) {
    static_cast<State *>(ctx)->emplace_back(name, std::string(value, valuelen));
}

State snapshot() {
    State s;
    configGetMatching("*", 1, emit, &s);
    return s;
}

bool dropped(const char *line) {
    int argc = 0;
    sds *argv = sdssplitargs(line, &argc);
    bool drop = false;
    if (argv && argc > 0) {
        sdstolower(argv[0]);
        for (const char *d : {"dir", "include", "logfile"})
            if (!strcmp(argv[0], d)) drop = true;
    }
    if (argv) sdsfreesplitres(argv, argc);
    return drop;
}

/* Loads text into a fresh default state; the error's line or 0. */
int load(const std::string &text, std::string *msg = nullptr) {
    initConfigValues();
    configLoadError err;
    int rc = configLoadFromString(text.c_str(), &err);
    int line = 0;
    if (rc != C_OK) {
        line = err.linenum;
        FUZZ_CHECK(err.msg != nullptr);
        if (msg) *msg = err.msg;
        FUZZ_CHECK(line >= 1);
    }
    configLoadErrorReset(&err);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = false;
    if (!init) {
        initServerConfig();
        init = true;
    }
    std::string input(reinterpret_cast<const char *>(data), size);
    input = input.substr(0, input.find('\0'));

    /* Line by line as the parser cuts it, dropping the unsafe directives. */
    std::vector<std::string> lines;
    std::string text;
    size_t from = 0;
    while (from <= input.size()) {
        size_t nl = input.find('\n', from);
        std::string l = input.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (dropped(l.c_str())) l = "#";
        lines.push_back(l);
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); i++) text += (i ? "\n" : "") + lines[i];

    std::string msg;
    int bad = load(text, &msg);
    State after = snapshot();
    if (bad) {
        FUZZ_CHECK(static_cast<size_t>(bad) <= lines.size());
        if (msg.find("cluster mode") == std::string::npos) {
            std::string prefix;
            for (int i = 0; i < bad - 1; i++) prefix += lines[i] + "\n";
            FUZZ_CHECK(load(prefix) == 0);
            FUZZ_CHECK(snapshot() == after);
        }
    } else {
        std::string rewritten;
        for (auto &[name, value] : after) {
            /* watchdog-period is set at run time only. */
            if (name == "dir" || name == "logfile" || name == "watchdog-period") continue;
            /* The file takes one save point and one client class a line, as
             * CONFIG REWRITE writes them. */
            if (name == "client-output-buffer-limit" || (name == "save" && !value.empty())) {
                int argc;
                sds *argv = sdssplitargs(value.c_str(), &argc);
                int group = name == "save" ? 2 : 4;
                FUZZ_CHECK(argv && argc % group == 0);
                for (int i = 0; i < argc; i += group) {
                    rewritten += name;
                    for (int j = i; j < i + group; j++) rewritten += std::string(" ") + argv[j];
                    rewritten += "\n";
                }
                sdsfreesplitres(argv, argc);
                continue;
            }
            if (name == "slaveof" || name == "replicaof") {
                rewritten += "replicaof " + (value.empty() ? std::string("no one") : value) + "\n";
                continue;
            }
            rewritten += name + " ";
            if (lookupConfig(name.c_str())) {
                sds q = sdscatrepr(sdsempty(), value.data(), value.size());
                rewritten.append(q, sdslen(q));
                sdsfree(q);
            } else {
                rewritten += value.empty() ? "\"\"" : value;
            }
            rewritten += "\n";
        }
        int again = load(rewritten, &msg);
        if (again) fprintf(stderr, "rewritten configuration refused at line %d: %s\n%s", again, msg.c_str(), rewritten.c_str());
        FUZZ_CHECK(again == 0);
        FUZZ_CHECK(snapshot() == after);
    }
    initConfigValues();
    return 0;
}
