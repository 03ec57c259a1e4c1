/* cliformat: how zolva-cli shows a reply.
 *
 * Three forms: for a person at a terminal (typed markers such as
 * "(integer) 1", quoted strings with escapes, numbered and indented
 * aggregates), raw (the bytes themselves, one element a line, for pipes and
 * scripts) and CSV. The functions only read the reply, never fail, and give
 * text ending in a newline (raw and CSV: without the final newline, which
 * the caller adds once per top-level reply). Any byte is shown safely: the
 * terminal form escapes everything that is not printable ASCII. */
#pragma once

#include <string>
#include <string_view>

#include "rivuver.h"

enum cliOutputMode { CLI_OUT_TTY, CLI_OUT_RAW, CLI_OUT_CSV };

/* "..." with \n, \r, \t, \a, \b, \\, \" and \xHH escapes. */
std::string cliQuoteString(std::string_view s);
/* Whole reply in the terminal form, lines after the first prefixed. */
std::string cliFormatReplyTTY(const zolvaReply *r, const std::string &prefix = "");
std::string cliFormatReplyRaw(const zolvaReply *r);
std::string cliFormatReplyCSV(const zolvaReply *r);
/* The reply in the given form with exactly one trailing newline. */
std::string cliFormatReply(const zolvaReply *r, cliOutputMode mode);
