/*
 * Checks that cliFormatReply renders every reply kind in TTY, raw and CSV form, and that
 * cliQuoteString leaves only printable ASCII between its quotes. Each case's wire bytes go through
 * the client library's reader, so the formatter works on real parsed reply objects. Each reply is
 * freed after its three renderings.
 */
#include <gtest/gtest.h>

#include "cliformat.h"
#include "rivuver.h"

namespace {

/* Parses one reply from wire bytes with the client library's reader. */
zolvaReply *parse(const std::string &wire) {
    // A new reader is made for each call; the reply it returns outlives the reader and must be
    // freed by the caller with freeReplyObject.
    zolvaReader *rd = zolvaReaderCreate();
    EXPECT_EQ(zolvaReaderFeed(rd, wire.data(), wire.size()), ZOLVA_OK);
    void *reply = nullptr;
    EXPECT_EQ(zolvaReaderGetReply(rd, &reply), ZOLVA_OK);
    zolvaReaderFree(rd);
    return (zolvaReply *)reply;
}

struct FormatCase {
    const char *name;
    std::string wire;
    std::string tty, raw, csv;
};

// TTY output labels types and indents nested items by the width of their prefix; raw output prints
// bare values, one per line, with nil as an empty line; CSV output flattens nested values into one
// comma-joined line.
const FormatCase kCases[] = {
    {"string", "$5\r\nhello\r\n", "\"hello\"\n", "hello\n", "\"hello\"\n"},
    {"binary string", std::string("$4\r\na\"\n\0\r\n", 10), "\"a\\\"\\n\\x00\"\n", std::string("a\"\n\0\n", 5),
     "\"a\\\"\\n\\x00\"\n"},
    {"status", "+OK\r\n", "OK\n", "OK\n", "\"OK\"\n"},
    {"error", "-ERR no such thing\r\n", "(error) ERR no such thing\n", "ERR no such thing\n",
     "ERROR,\"ERR no such thing\"\n"},
    {"integer", ":-42\r\n", "(integer) -42\n", "-42\n", "-42\n"},
    {"nil v2 string", "$-1\r\n", "(nil)\n", "\n", "NULL\n"},
    {"nil v2 array", "*-1\r\n", "(nil)\n", "\n", "NULL\n"},
    {"null v3", "_\r\n", "(nil)\n", "\n", "NULL\n"},
    {"double", ",3.25\r\n", "(double) 3.25\n", "3.25\n", "3.25\n"},
    {"true", "#t\r\n", "(true)\n", "1\n", "true\n"},
    {"false", "#f\r\n", "(false)\n", "0\n", "false\n"},
    {"verbatim", "=15\r\ntxt:line1\nline2\r\n", "line1\nline2\n", "line1\nline2\n", "\"line1\\nline2\"\n"},
    {"empty array", "*0\r\n", "(empty array)\n", "\n", "\n"},
    {"empty map", "%0\r\n", "(empty hash)\n", "\n", "\n"},
    {"empty set", "~0\r\n", "(empty set)\n", "\n", "\n"},
    {"array", "*3\r\n$1\r\na\r\n:2\r\n$-1\r\n", "1) \"a\"\n2) (integer) 2\n3) (nil)\n", "a\n2\n\n",
     "\"a\",2,NULL\n"},
    {"nested array", "*2\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", "1) 1) \"a\"\n   2) \"b\"\n2) \"c\"\n",
     "a\nb\nc\n", "\"a\",\"b\",\"c\"\n"},
    {"two-digit indexes align",
     "*10\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n:6\r\n:7\r\n:8\r\n:9\r\n*1\r\n:10\r\n",
     " 1) (integer) 1\n 2) (integer) 2\n 3) (integer) 3\n 4) (integer) 4\n 5) (integer) 5\n"
     " 6) (integer) 6\n 7) (integer) 7\n 8) (integer) 8\n 9) (integer) 9\n10) 1) (integer) 10\n",
     "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1,2,3,4,5,6,7,8,9,10\n"},
    {"map", "%2\r\n+a\r\n:1\r\n$1\r\nb\r\n#t\r\n", "1# a => (integer) 1\n2# \"b\" => (true)\n", "a\n1\nb\n1\n",
     "\"a\",1,\"b\",true\n"},
    {"map with nested value", "%1\r\n$1\r\nk\r\n*2\r\n:1\r\n:2\r\n",
     "1# \"k\" =>\n      1) (integer) 1\n      2) (integer) 2\n", "k\n1\n2\n", "\"k\",1,2\n"},
    {"set", "~2\r\n$1\r\nx\r\n$1\r\ny\r\n", "1~ \"x\"\n2~ \"y\"\n", "x\ny\n", "\"x\",\"y\"\n"},
    {"push", ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", "1) \"message\"\n2) \"ch\"\n3) \"hi\"\n",
     "message\nch\nhi\n", "\"message\",\"ch\",\"hi\"\n"},
};

TEST(CliFormat, EveryReplyKindInEveryForm) {
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.name);
        zolvaReply *r = parse(tc.wire);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(cliFormatReply(r, CLI_OUT_TTY), tc.tty);
        EXPECT_EQ(cliFormatReply(r, CLI_OUT_RAW), tc.raw);
        EXPECT_EQ(cliFormatReply(r, CLI_OUT_CSV), tc.csv);
        freeReplyObject(r);
    }
}

TEST(CliFormat, QuoteEscapesEveryUnprintableByte) {
    std::string all;
    // All 256 byte values, including NUL, which a C string literal could not hold.
    for (int i = 0; i < 256; i++) all += (char)i;
    std::string q = cliQuoteString(all);
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q.front(), '"');
    EXPECT_EQ(q.back(), '"');
    // Every byte between the quotes must be printable; the \xff and \x1b checks confirm the
    // lowercase hex escape form.
    for (size_t i = 1; i + 1 < q.size(); i++) {
        unsigned char ch = (unsigned char)q[i];
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "raw byte " << (int)ch << " at " << i;
    }
    EXPECT_NE(q.find("\\xff"), std::string::npos);
    EXPECT_NE(q.find("\\x1b"), std::string::npos);
}

} // namespace
