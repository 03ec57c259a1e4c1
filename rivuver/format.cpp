/* Command formatting: a format string or an argument vector becomes the
 * request array that the server parses. */
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "rivuver.h"

namespace {

/* Decimal digits of v. */
size_t countDigits(size_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

/* Bytes that "$<len>\r\n<data>\r\n" takes. */
size_t bulkLength(size_t len) { return 1 + countDigits(len) + 2 + len + 2; }

/* Writes the request array into a fresh block; arg(j) gives argument j as
 * a string_view. Returns the length, or -1 when memory runs out. */
template <class GetArg>
long long writeRequest(char **target, int argc, GetArg arg) {
    size_t total = 1 + countDigits(static_cast<size_t>(argc)) + 2;
    for (int j = 0; j < argc; j++) total += bulkLength(arg(j).size());
    char *cmd = static_cast<char *>(rv_malloc(total + 1));
    if (!cmd) return -1;
    size_t pos = static_cast<size_t>(sprintf(cmd, "*%d\r\n", argc));
    for (int j = 0; j < argc; j++) {
        std::string_view a = arg(j);
        pos += static_cast<size_t>(sprintf(cmd + pos, "$%zu\r\n", a.size()));
        if (!a.empty()) memcpy(cmd + pos, a.data(), a.size());
        pos += a.size();
        cmd[pos++] = '\r';
        cmd[pos++] = '\n';
    }
    cmd[pos] = '\0';
    *target = cmd;
    return static_cast<long long>(pos);
}

/* Growable list of the arguments gathered so far. */
struct ArgList {
    sds *items = nullptr;
    int count = 0;
    int cap = 0;

    ~ArgList() {
        for (int j = 0; j < count; j++) sdsfree(items[j]);
        rv_free(items);
    }
    bool push(sds arg) {
        if (count == cap) {
            int ncap = cap ? cap * 2 : 8;
            auto *n = static_cast<sds *>(rv_realloc(items, sizeof(sds) * static_cast<size_t>(ncap)));
            if (!n) return false;
            items = n;
            cap = ncap;
        }
        items[count++] = arg;
        return true;
    }
};

const char *skipChars(const char *p, const char *set) {
    while (*p && strchr(set, *p)) p++;
    return p;
}

/* Parses a printf-like directive starting after its '%' and formats the
 * matching argument into *arg. Returns the position after the directive, or
 * null when the conversion is not one we accept. */
const char *formatDirective(const char *p, va_list *ap, sds *arg) {
    const char *start = p - 1; /* the '%' */
    p = skipChars(p, "#0-+ ");
    p = skipChars(p, "0123456789");
    if (*p == '.') {
        p++;
        p = skipChars(p, "0123456789");
    }
    enum { INT, LONG, LONGLONG, DOUBLE } kind;
    const char *conv = p;
    if (*conv && strchr("eEfFgGaA", *conv)) {
        kind = DOUBLE;
    } else {
        kind = INT;
        if (conv[0] == 'h' && conv[1] == 'h') {
            conv += 2;
        } else if (conv[0] == 'h') {
            conv += 1;
        } else if (conv[0] == 'l' && conv[1] == 'l') {
            kind = LONGLONG;
            conv += 2;
        } else if (conv[0] == 'l') {
            kind = LONG;
            conv += 1;
        }
        if (!*conv || !strchr("diouxX", *conv)) return nullptr;
    }
    size_t dlen = static_cast<size_t>(conv - start) + 1;

    /* Consume the argument whatever happens, so later directives stay in
     * step; an overlong directive is dropped. */
    char directive[16];
    bool keep = dlen < sizeof(directive) - 2;
    if (keep) {
        memcpy(directive, start, dlen);
        directive[dlen] = '\0';
    }
    sds out = nullptr;
    switch (kind) {
    case INT: {
        int v = va_arg(*ap, int);
        if (keep) out = sdscatprintf(*arg, directive, v);
        break;
    }
    case LONG: {
        long v = va_arg(*ap, long);
        if (keep) out = sdscatprintf(*arg, directive, v);
        break;
    }
    case LONGLONG: {
        long long v = va_arg(*ap, long long);
        if (keep) out = sdscatprintf(*arg, directive, v);
        break;
    }
    case DOUBLE: {
        double v = va_arg(*ap, double);
        if (keep) out = sdscatprintf(*arg, directive, v);
        break;
    }
    }
    /* A width too large for printf fails the call and leaves arg as it was. */
    if (out) *arg = out;
    return conv + 1;
}

}  // namespace

int zolvavFormatCommand(char **target, const char *format, va_list ap) {
    if (!target) return -1;
    ArgList args;
    sds cur = sdsempty();
    bool touched = false; /* cur exists as an argument even if empty */
    va_list cpy;
    va_copy(cpy, ap);
    int rc = 0;

    for (const char *c = format; *c; c++) {
        if (*c == ' ') {
            if (touched) {
                if (!args.push(cur)) {
                    rc = -1;
                    break;
                }
                cur = sdsempty();
                touched = false;
            }
            continue;
        }
        touched = true;
        if (*c != '%') {
            cur = sdscatlen(cur, c, 1);
            continue;
        }
        c++;
        if (*c == 's') {
            const char *s = va_arg(cpy, const char *);
            cur = sdscat(cur, s);
        } else if (*c == 'b') {
            const char *s = va_arg(cpy, const char *);
            size_t len = va_arg(cpy, size_t);
            if (len) cur = sdscatlen(cur, s, len);
        } else if (*c == '%') {
            cur = sdscatlen(cur, "%", 1);
        } else {
            const char *next = *c ? formatDirective(c, &cpy, &cur) : nullptr;
            if (!next) {
                rc = -2;
                break;
            }
            c = next - 1;
        }
    }
    va_end(cpy);

    if (rc == 0 && touched) {
        if (args.push(cur))
            cur = nullptr;
        else
            rc = -1;
    }
    sdsfree(cur);
    if (rc != 0) return rc;

    const sds *items = args.items;
    long long len = writeRequest(target, args.count, [items](int j) {
        return std::string_view(items[j], sdslen(items[j]));
    });
    if (len > INT_MAX) {
        rv_free(*target);
        *target = nullptr;
        return -1;
    }
    return static_cast<int>(len);
}

int zolvaFormatCommand(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int len = zolvavFormatCommand(target, format, ap);
    va_end(ap);
    return len;
}

long long zolvaFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen) {
    if (!target || argc < 0) return -1;
    return writeRequest(target, argc, [argv, argvlen](int j) {
        return argvlen ? std::string_view(argv[j], argvlen[j]) : std::string_view(argv[j]);
    });
}

long long zolvaFormatSdsCommandArgv(sds *target, int argc, const char **argv, const size_t *argvlen) {
    if (!target || argc < 0) return -1;
    sds cmd = sdsempty();
    cmd = sdscatfmt(cmd, "*%i\r\n", argc);
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        cmd = sdscatfmt(cmd, "$%U\r\n", static_cast<unsigned long long>(len));
        cmd = sdscatlen(cmd, argv[j], len);
        cmd = sdscatlen(cmd, "\r\n", 2);
    }
    *target = cmd;
    return static_cast<long long>(sdslen(cmd));
}

void zolvaFreeCommand(char *cmd) { rv_free(cmd); }

void zolvaFreeSdsCommand(sds cmd) { sdsfree(cmd); }
