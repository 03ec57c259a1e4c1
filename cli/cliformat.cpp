/*
 * Turns a parsed reply tree into text in one of three forms, chosen by mode in cliFormatReply. The
 * terminal form recurses through aggregates and passes down a prefix of spaces so each nested
 * element lines up under its parent's text. Scalars go through a per-type table of markers, and
 * strings through the server's own escaping. The raw and CSV forms also recurse, but they flatten
 * aggregates by joining elements with newlines or commas and add no final newline; cliFormatReply
 * adds exactly one for them. Every terminal-form result already ends in a newline.
 */
#include "cliformat.h"

#include <cstdio>

#include "base/sds.h"

/* The server's own quoting, so a value reads the same in both. */
std::string cliQuoteString(std::string_view s) {
    // sdscatrepr appends the quoted form to a fresh sds. The copy into std::string uses the sds
    // length, and the sds is freed so the caller owns only the returned string.
    sds q = sdscatrepr(sdsempty(), s.data(), s.size());
    std::string out(q, sdslen(q));
    sdsfree(q);
    return out;
}

static std::string_view replyText(const zolvaReply *r) {
    // A reply with no string buffer, such as an integer, nil or aggregate, reads as an empty view
    // rather than a null pointer with a length.
    return r->str ? std::string_view(r->str, r->len) : std::string_view();
}

static bool isAggregate(const zolvaReply *r) {
    // Only these four types carry child elements; every other type goes through formatScalarTTY,
    // or through the scalar cases of the raw and CSV switches.
    return r->type == ZOLVA_REPLY_ARRAY || r->type == ZOLVA_REPLY_MAP || r->type == ZOLVA_REPLY_SET ||
           r->type == ZOLVA_REPLY_PUSH;
}

/* Prints one non-aggregate reply for a person, without the newline. */
static std::string formatScalarTTY(const zolvaReply *r) {
    switch (r->type) {
    // Bulk strings are quoted and escaped, while status lines are printed as they are; that is how
    // "OK" and "\"OK\"" stay distinguishable on screen.
    case ZOLVA_REPLY_STRING: return cliQuoteString(replyText(r));
    case ZOLVA_REPLY_STATUS: return std::string(replyText(r));
    case ZOLVA_REPLY_ERROR: return "(error) " + std::string(replyText(r));
    case ZOLVA_REPLY_INTEGER: return "(integer) " + std::to_string(r->integer);
    case ZOLVA_REPLY_NIL: return "(nil)";
    case ZOLVA_REPLY_DOUBLE: return "(double) " + std::string(replyText(r));
    // A boolean reply keeps its value in the integer field.
    case ZOLVA_REPLY_BOOL: return r->integer ? "(true)" : "(false)";
    case ZOLVA_REPLY_VERB: return std::string(replyText(r));
    // The raw numeric type is printed so an unexpected type still yields a line instead of
    // nothing.
    default: return "(unknown reply type " + std::to_string(r->type) + ")";
    }
}

std::string cliFormatReplyTTY(const zolvaReply *r, const std::string &prefix) {
    // The newline is added here, so every result of this function, scalar or aggregate, ends in
    // exactly one newline; the map branch below relies on this when it strips the key's newline.
    if (!isAggregate(r)) return formatScalarTTY(r) + "\n";
    // An empty aggregate is a single line. Arrays and push messages share "(empty array)" through
    // the default case.
    if (r->elements == 0) {
        switch (r->type) {
        case ZOLVA_REPLY_MAP: return "(empty hash)\n";
        case ZOLVA_REPLY_SET: return "(empty set)\n";
        default: return "(empty array)\n";
        }
    }
    bool map = r->type == ZOLVA_REPLY_MAP;
    // The marker after each index shows the kind: "1) " for arrays and push messages, "1# " for
    // maps, "1~ " for sets.
    char mark = map ? '#' : r->type == ZOLVA_REPLY_SET ? '~' : ')';
    // A map's elements alternate key and value, so six elements make three numbered entries.
    size_t count = map ? r->elements / 2 : r->elements;
    // The digits of the largest index set the column width. With 12 entries the width is 2, and
    // every index is right-aligned to that width.
    size_t width = std::to_string(count).size();
    /* Lines of an element after its first line start under its text. */
    std::string inner = prefix + std::string(width + 2, ' ');
    std::string out;
    for (size_t i = 0; i < count; i++) {
        // The first line needs no prefix because the caller has already written its own text, such
        // as the parent's index, on that line.
        if (i > 0) out += prefix;
        std::string num = std::to_string(i + 1);
        // With 12 entries, entry 3 is written as " 3) ": one pad space, the digit, the marker and
        // a space.
        out += std::string(width - num.size(), ' ') + num + mark + ' ';
        if (map) {
            const zolvaReply *key = r->element[2 * i];
            // An odd element count leaves the last key without a value; that key is printed with "
            // (nil)".
            const zolvaReply *val = 2 * i + 1 < r->elements ? r->element[2 * i + 1] : nullptr;
            std::string k = cliFormatReplyTTY(key, inner);
            // The key's trailing newline is dropped so " =>" and a scalar value follow on the same
            // line.
            k.pop_back();
            out += k + " =>";
            if (!val) {
                out += " (nil)\n";
            } else if (isAggregate(val) && val->elements > 0) {
                /* A nested value cannot sit beside a multi-line key: it starts on its own line. */
                out += "\n" + inner + "   " + cliFormatReplyTTY(val, inner + "   ");
            } else {
                // A scalar or an empty aggregate fits on the line after "=>"; its own newline ends
                // the entry.
                out += " " + cliFormatReplyTTY(val, inner);
            }
        } else {
            // The element's later lines, if it is itself an aggregate, start under the text after
            // this index.
            out += cliFormatReplyTTY(r->element[i], inner);
        }
    }
    return out;
}

std::string cliFormatReplyRaw(const zolvaReply *r) {
    switch (r->type) {
    case ZOLVA_REPLY_STRING:
    case ZOLVA_REPLY_STATUS:
    case ZOLVA_REPLY_ERROR:
    case ZOLVA_REPLY_VERB:
    // Text-like types are written as their bytes, unescaped and unquoted; for a double, the
    // server's text of the number is written.
    case ZOLVA_REPLY_DOUBLE: return std::string(replyText(r));
    case ZOLVA_REPLY_INTEGER: return std::to_string(r->integer);
    case ZOLVA_REPLY_NIL: return "";
    case ZOLVA_REPLY_BOOL: return r->integer ? "1" : "0";
    default: break;
    }
    // Types that are neither handled above nor aggregates produce nothing.
    if (!isAggregate(r)) return "";
    std::string out;
    for (size_t i = 0; i < r->elements; i++) {
        // Nested aggregates flatten: an array holding [a, b] and then c prints "a\nb\nc", with no
        // marker of the nesting.
        if (i > 0) out += '\n';
        out += cliFormatReplyRaw(r->element[i]);
    }
    return out;
}

std::string cliFormatReplyCSV(const zolvaReply *r) {
    switch (r->type) {
    case ZOLVA_REPLY_STRING:
    case ZOLVA_REPLY_VERB: return cliQuoteString(replyText(r));
    case ZOLVA_REPLY_STATUS: return cliQuoteString(replyText(r));
    // The prefix keeps an error apart from a string holding the same text.
    case ZOLVA_REPLY_ERROR: return "ERROR," + cliQuoteString(replyText(r));
    case ZOLVA_REPLY_INTEGER: return std::to_string(r->integer);
    case ZOLVA_REPLY_DOUBLE: return std::string(replyText(r));
    // NULL is unquoted, unlike a string that reads "NULL".
    case ZOLVA_REPLY_NIL: return "NULL";
    case ZOLVA_REPLY_BOOL: return r->integer ? "true" : "false";
    default: break;
    }
    if (!isAggregate(r)) return "";
    std::string out;
    for (size_t i = 0; i < r->elements; i++) {
        // Nesting flattens here too: [1, [2, 3]] becomes 1,2,3.
        if (i > 0) out += ',';
        out += cliFormatReplyCSV(r->element[i]);
    }
    return out;
}

std::string cliFormatReply(const zolvaReply *r, cliOutputMode mode) {
    switch (mode) {
    case CLI_OUT_TTY: return cliFormatReplyTTY(r);
    // The raw and CSV forms come without a final newline, so exactly one is added per top-level
    // reply; the terminal form already ends in one.
    case CLI_OUT_RAW: return cliFormatReplyRaw(r) + "\n";
    case CLI_OUT_CSV: return cliFormatReplyCSV(r) + "\n";
    }
    // Reached only for a mode value outside the enum.
    return "";
}
