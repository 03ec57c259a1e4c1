/*
 * Checks that infoAppendFields renders each name/value field as a name:value line ending in CRLF,
 * appended after the section header the sds already holds. Every value kind is pushed to an edge:
 * integer extremes, a bool, floats shown with two decimals, a percent that rounds up, hex with no
 * prefix, and empty and long strings.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/sds.h"
#include "core/info.h"

namespace {

/* The formats the INFO readers parse: every kind of value, at its edges. */
TEST(Info, AppendFieldsFormatsEachKind) {
    const std::string longText(300, 'x');
    sds info = sdsnew("# Section\r\n");
    info = infoAppendFields(info, {
                                      {"zero", 0},
                                      {"negative", -1},
                                      {"llmin", LLONG_MIN},
                                      {"ullmax", ULLONG_MAX},
                                      {"flag", true},
                                      {"ratio", 1.005f},
                                      {"kbps", 0.0},
                                      infoField::percent("perc", 99.999),
                                      infoField::hex("build", 0xdeadbeefULL),
                                      {"text", "ok"},
                                      {"empty", ""},
                                      {"long", longText.c_str()},
                                  });
    // The sds is copied into a std::string by its explicit length before being freed, so the
    // comparison still works after sdsfree.
    std::string got(info, sdslen(info));
    sdsfree(info);
    // 1.005f prints as 1.00 because the nearest float lies just below 1.005. 99.999 rounds up to
    // 100.00 and gets the percent sign appended.
    EXPECT_EQ(got, "# Section\r\n"
                   "zero:0\r\n"
                   "negative:-1\r\n"
                   "llmin:-9223372036854775808\r\n"
                   "ullmax:18446744073709551615\r\n"
                   "flag:1\r\n"
                   "ratio:1.00\r\n"
                   "kbps:0.00\r\n"
                   "perc:100.00%\r\n"
                   "build:deadbeef\r\n"
                   "text:ok\r\n"
                   "empty:\r\n"
                   "long:" + longText + "\r\n");
}

}  // namespace
