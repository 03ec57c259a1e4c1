/*
 * Checks cliSplitArgs against a table of lines. The returned status is always compared; the
 * argument list is compared only when the status is OK. The cases cover blank lines, double quotes
 * with backslash and \x escapes, single quotes where only \' is unescaped, text glued before a
 * quote, unclosed quotes, and text right after a closing quote.
 */
#include <gtest/gtest.h>

#include "cliargs.h"

namespace {

struct SplitCase {
    std::string line;
    cliSplitStatus status;
    std::vector<std::string> args;
};

TEST(CliArgs, QuotingRules) {
    const SplitCase cases[] = {
        {"", CLI_SPLIT_OK, {}},
        {"   \t ", CLI_SPLIT_OK, {}},
        {"set  key   value", CLI_SPLIT_OK, {"set", "key", "value"}},
        {"set k \"hello world\"", CLI_SPLIT_OK, {"set", "k", "hello world"}},
        {"set k \"\"", CLI_SPLIT_OK, {"set", "k", ""}},
        {"set k ''", CLI_SPLIT_OK, {"set", "k", ""}},
        {"\"a\\x00b\\xFF\"", CLI_SPLIT_OK, {std::string("a\0b\xff", 4)}},
        {"\"\\n\\r\\t\\b\\a\\\\\\\"\"", CLI_SPLIT_OK, {"\n\r\t\b\a\\\""}},
        {"\"\\xZZ\"", CLI_SPLIT_OK, {"xZZ"}},
        {"'it\\'s' '\\n'", CLI_SPLIT_OK, {"it's", "\\n"}},
        {"pre\"mid\"", CLI_SPLIT_OK, {"premid"}},
        {"\"unterminated", CLI_SPLIT_OPEN_QUOTE, {}},
        {"'open", CLI_SPLIT_OPEN_QUOTE, {}},
        {"\"ends with escape\\", CLI_SPLIT_OPEN_QUOTE, {}},
        {"\"a\"b", CLI_SPLIT_BAD, {}},
        {"'a'b", CLI_SPLIT_BAD, {}},
        {"\"line\none\"", CLI_SPLIT_OK, {"line\none"}},
    };
    // Note that an invalid \x escape such as \xZZ keeps the following letters but drops the
    // backslash.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        std::vector<std::string> out;
        EXPECT_EQ(cliSplitArgs(tc.line, out), tc.status);
        if (tc.status == CLI_SPLIT_OK) {
            EXPECT_EQ(out, tc.args);
        }
    }
}

} // namespace
