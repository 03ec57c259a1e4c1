/* cliargs: the quoting rules of zolva-cli's command lines.
 *
 * Arguments are separated by blanks. "..." holds any bytes through the
 * escapes \n \r \t \b \a \\ \" and \xHH; '...' is literal but for \'.
 * A closing quote must end the argument. A line whose quote is still open
 * is reported as such, so the prompt can ask for the rest (the line break
 * becomes part of the argument). */
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum cliSplitStatus { CLI_SPLIT_OK, CLI_SPLIT_OPEN_QUOTE, CLI_SPLIT_BAD };

cliSplitStatus cliSplitArgs(std::string_view line, std::vector<std::string> &out);
