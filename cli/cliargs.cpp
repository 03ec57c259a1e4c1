/*
 * Splits a command line into arguments at blanks, decoding escapes inside double quotes and taking
 * single-quoted text literally. The status separates three cases: a complete line, a line that
 * ends inside a quote, and a line whose closing quote is followed by more characters. A quote may
 * open in the middle of a word and join with it: ab"c d" gives the single argument "abc d".
 */
#include "cliargs.h"

#include <cctype>

// Returns the value of one hex digit in either case, or -1 otherwise, so one call both tests and
// decodes.
static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// out is cleared first. On a non-OK status it still holds the arguments completed before the
// error. An empty pair of quotes "" yields one empty argument.
cliSplitStatus cliSplitArgs(std::string_view line, std::vector<std::string> &out) {
    out.clear();
    size_t i = 0, n = line.size();
    while (true) {
        while (i < n && isBlank(line[i])) i++;
        if (i == n) return CLI_SPLIT_OK;
        std::string arg;
        bool dq = false, sq = false, done = false;
        while (!done) {
            if (dq) {
                if (i == n) return CLI_SPLIT_OPEN_QUOTE;
                char c = line[i];
                // \x needs two hex digits after it: "\x41" gives 'A'. For "\x4" followed by a
                // non-hex character, this branch is skipped and the next one yields 'x'.
                if (c == '\\' && i + 3 < n && line[i + 1] == 'x' && hexValue(line[i + 2]) >= 0 &&
                    hexValue(line[i + 3]) >= 0) {
                    arg += (char)(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
                    i += 4;
                } else if (c == '\\' && i + 1 < n) {
                    char e = line[i + 1];
                    switch (e) {
                    case 'n': arg += '\n'; break;
                    case 'r': arg += '\r'; break;
                    case 't': arg += '\t'; break;
                    case 'b': arg += '\b'; break;
                    case 'a': arg += '\a'; break;
                    default: arg += e; break;
                    }
                    i += 2;
                } else if (c == '"') {
                    /* "a"b is a typo more often than an intent: refuse it. */
                    if (i + 1 < n && !isBlank(line[i + 1])) return CLI_SPLIT_BAD;
                    i++;
                    done = true;
                } else {
                    arg += c;
                    i++;
                }
            } else if (sq) {
                if (i == n) return CLI_SPLIT_OPEN_QUOTE;
                char c = line[i];
                // Inside single quotes only \' is an escape; every other backslash is literal.
                if (c == '\\' && i + 1 < n && line[i + 1] == '\'') {
                    arg += '\'';
                    i += 2;
                } else if (c == '\'') {
                    if (i + 1 < n && !isBlank(line[i + 1])) return CLI_SPLIT_BAD;
                    i++;
                    done = true;
                } else {
                    arg += c;
                    i++;
                }
            } else {
                // A blank or the end of the line closes an unquoted argument. A quote character
                // instead starts quoting within the same argument.
                if (i == n || isBlank(line[i])) {
                    done = true;
                } else if (line[i] == '"') {
                    dq = true;
                    i++;
                } else if (line[i] == '\'') {
                    sq = true;
                    i++;
                } else {
                    arg += line[i++];
                }
            }
        }
        out.push_back(std::move(arg));
    }
}
