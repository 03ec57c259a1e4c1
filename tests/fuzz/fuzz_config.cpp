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
    /* CONFIG GET joins the bind addresses with spaces, so an empty address
     * or one with a space in it cannot come back as it was: compare words. */
    for (auto &[name, value] : s) {
        if (name != "bind") continue;
        std::string words;
        size_t i = 0;
        while (i < value.size()) {
            size_t j = value.find(' ', i);
            if (j == std::string::npos) j = value.size();
            if (j > i) words += (words.empty() ? "" : " ") + value.substr(i, j - i);
            i = j + 1;
        }
        value = words;
    }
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

/* The state written as configuration lines the way CONFIG GET shows it;
 * with `base`, only the settings that differ from it. */
std::string rewrite(const State &state, const State *base) {
    std::string rewritten;
    auto quote = [](const std::string &w) {
        sds q = sdscatrepr(sdsempty(), w.data(), w.size());
        std::string out(q, sdslen(q));
        sdsfree(q);
        return out;
    };
    for (size_t k = 0; k < state.size(); k++) {
        auto &[name, value] = state[k];
        /* watchdog-period is set at run time only. */
        if (name == "dir" || name == "logfile" || name == "watchdog-period") continue;
        if (base && k < base->size() && (*base)[k] == state[k]) continue;
        if (lookupConfig(name.c_str())) {
            rewritten += name + " " + quote(value) + "\n";
            continue;
        }
        /* The special ones show space-separated words. The file takes one
         * save point and one client class a line, as CONFIG REWRITE
         * writes them; no master is "no one". */
        std::vector<std::string> words;
        for (size_t i = 0; i <= value.size();) {
            size_t j = value.find(' ', i);
            if (j == std::string::npos) j = value.size();
            if (j > i) words.push_back(value.substr(i, j - i));
            i = j + 1;
        }
        size_t group = name == "save" ? 2 : name == "client-output-buffer-limit" ? 4 : words.size();
        if (name == "slaveof" || name == "replicaof") {
            if (words.empty()) words = {"no", "one"};
            group = words.size();
        }
        if (words.empty()) {
            rewritten += (name == "slaveof" ? std::string("replicaof") : name) + " \"\"\n";
            continue;
        }
        FUZZ_CHECK(group > 0 && words.size() % group == 0);
        for (size_t i = 0; i < words.size(); i += group) {
            rewritten += name == "slaveof" ? std::string("replicaof") : name;
            for (size_t j = i; j < i + group; j++) rewritten += " " + quote(words[j]);
            rewritten += "\n";
        }
    }
    return rewritten;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = false;
    static State defaults;
    if (!init) {
        initServerConfig();
        initConfigValues();
        defaults = snapshot();
        std::string all = rewrite(defaults, nullptr), msg;
        int bad = load(all, &msg);
        if (bad) fprintf(stderr, "the defaults written out are refused at line %d: %s\n%s", bad, msg.c_str(), all.c_str());
        FUZZ_CHECK(bad == 0);
        FUZZ_CHECK(snapshot() == defaults);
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
            State before = snapshot();
            for (size_t i = 0; i < before.size() && i < after.size(); i++)
                if (before[i] != after[i])
                    fprintf(stderr, "line %d (%s) changed %s: '%s' -> '%s'\n", bad, msg.c_str(), after[i].first.c_str(),
                            before[i].second.c_str(), after[i].second.c_str());
            FUZZ_CHECK(before == after);
        }
    } else {
        /* Only what differs from the defaults: loading starts from them, and
         * the defaults written out in full were checked to load back once. */
        std::string rewritten = rewrite(after, &defaults);
        int again = load(rewritten, &msg);
        if (again) fprintf(stderr, "rewritten configuration refused at line %d: %s\n%s", again, msg.c_str(), rewritten.c_str());
        FUZZ_CHECK(again == 0);
        FUZZ_CHECK(snapshot() == after);
    }
    initConfigValues();
    return 0;
}
