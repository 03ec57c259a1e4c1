/*
 * Tests the ACL rule parser. Each rule list is applied to a user made with ACLCreateUnlinkedUser,
 * and the user's description is split back into rules and applied to a fresh user. The two users
 * must then agree field by field and in their descriptions. Other cases check the exact error
 * string for a rule that is refused, and that passwords are kept only in hashed form.
 */
#include "acl/acl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/sds.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/server.h"

namespace {

class Acl : public ::testing::Test {
protected:
    // The static flag makes a second call do nothing, so the server config and the ACL state are
    // set up once per process.
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig(); /* the command table the rules name */
            ACLInit();
            done = true;
        }
    }
};

// Copies the description into a std::string and frees the sds, so callers own nothing.
std::string describe(user *u) {
    sds d = ACLDescribeUser(u);
    std::string s(d, sdslen(d));
    sdsfree(d);
    return s;
}

/* Applies the rules; the first failing one stops (and fails the test). */
user *build(const std::vector<std::string> &rules) {
    user *u = ACLCreateUnlinkedUser("u");
    for (auto &r : rules) EXPECT_EQ(ACLSetUser(u, r.data(), (ssize_t)r.size()), C_OK) << r;
    return u;
}

// Builds a second user from the first one's description alone. The round trip only works if every
// rule in the description is a single token with no spaces. Each token is passed with its sds
// length, not as a C string.
user *reparse(user *u) {
    std::string d = describe(u);
    int n = 0;
    sds *tokens = sdssplitlen(d.data(), (ssize_t)d.size(), " ", 1, &n);
    user *v = ACLCreateUnlinkedUser("u");
    for (int j = 0; j < n; j++) EXPECT_EQ(ACLSetUser(v, tokens[j], (ssize_t)sdslen(tokens[j])), C_OK) << tokens[j];
    sdsfreesplitres(tokens, n);
    return v;
}

// Compares the command bitmap bytewise over its whole size, then every rule-bearing field.
// Comparing the descriptions last also checks that describing the rebuilt user reproduces the same
// text.
void expectSameUser(user *a, user *b, const std::string &label) {
    EXPECT_EQ(memcmp(a->allowed_commands, b->allowed_commands, sizeof(a->allowed_commands)), 0) << label;
    EXPECT_EQ(a->flags, b->flags) << label;
    EXPECT_EQ(a->passwords, b->passwords) << label;
    EXPECT_EQ(a->patterns, b->patterns) << label;
    EXPECT_EQ(a->pattern_prefix, b->pattern_prefix) << label;
    // patterns and pattern_prefix must stay the same length, entry for entry.
    EXPECT_EQ(a->patterns.size(), a->pattern_prefix.size()) << label;
    EXPECT_EQ(a->channels, b->channels) << label;
    EXPECT_EQ(a->allowed_subcommands, b->allowed_subcommands) << label;
    EXPECT_EQ(describe(a), describe(b)) << label;
}

// The expected strings show the description's own order and defaults. Without "on" the user is
// described as "off", and "&*" appears when no channel rule was given. Subcommand names are
// lowercased, so "+config|SET" comes back as "+config|set".
TEST_F(Acl, DescriptionsRebuildTheSameUser) {
    struct {
        std::vector<std::string> rules;
        const char *description; /* null: only the round trip is checked */
    } cases[] = {
        {{"+@all", "~*", "&*", "on", "nopass"}, "on nopass ~* &* +@all"},
        {{"+@all", "-@dangerous"}, "off &* +@all -@dangerous"},
        {{"on", ">p1", "~cache:*", "+get"}, nullptr},
        {{"on", "nopass", "+config|get", "+config|SET"}, "on nopass &* -@all +config|get +config|set"},
        {{"resetchannels", "&news.*", "&a", "+@pubsub", "-publish"}, nullptr},
        {{"+@read", "+@write", "-@keyspace", "+del", "~a", "~b"}, nullptr},
        {{"allcommands", "-get", "-@hash", "+hget", "-@sortedset", "+client|list"}, nullptr},
        {{"#" + std::string(64, 'a'), ">x", "sanitize-payload"}, nullptr},
        {{"skip-sanitize-payload", "-@all", "+@slow", "-@admin", "+debug"}, nullptr},
    };
    for (auto &tc : cases) {
        std::string label;
        // The label joins the rules so that a failing expectation names the case.
        for (auto &r : tc.rules) label += r + " ";
        user *u = build(tc.rules);
        if (tc.description) {
            EXPECT_EQ(describe(u), tc.description) << label;
        }
        user *v = reparse(u);
        expectSameUser(u, v, label);
        ACLFreeUser(u);
        ACLFreeUser(v);
    }
}

// Random rule lists are drawn from categories, key and channel patterns, and every command that
// has a proc in its +, - and "+name|x" forms. The fixed seed 12345 makes each run draw the same
// 300 lists, each of 1 to 12 rules.
TEST_F(Acl, RandomRuleListsRoundTrip) {
    std::vector<std::string> words = {"+@all", "-@all", "nopass",    "on", "off",
                                      "~k*",   "~a?b*", "~x\\\\*", "resetkeys", "&c", "allchannels"};
    const char *cats[] = {"keyspace", "read", "write", "set", "sortedset", "list", "hash", "string", "bitmap",
                          "hyperloglog", "geo", "stream", "pubsub", "admin", "fast", "slow", "blocking",
                          "dangerous", "connection", "transaction", "scripting"};
    for (const char *c : cats) {
        words.push_back(std::string("+@") + c);
        words.push_back(std::string("-@") + c);
    }
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand *cmd = &zolvaCommandTable[j];
        if (!cmd->proc) continue;
        words.push_back(std::string("+") + cmd->name);
        words.push_back(std::string("-") + cmd->name);
        words.push_back(std::string("+") + cmd->name + "|x");
    }
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 300; iter++) {
        std::vector<std::string> rules;
        int n = 1 + (int)(rng() % 12);
        for (int k = 0; k < n; k++) rules.push_back(words[rng() % words.size()]);
        /* Rules that fail (a channel after allchannels) are simply skipped. */
        user *u = ACLCreateUnlinkedUser("u");
        std::string label;
        for (auto &r : rules) {
            // Only rules that succeed go into the label, so it lists exactly what the user holds.
            if (ACLSetUser(u, r.data(), (ssize_t)r.size()) == C_OK) label += r + " ";
        }
        user *v = reparse(u);
        expectSameUser(u, v, label);
        ACLFreeUser(u);
        ACLFreeUser(v);
    }
}

// Each case first applies its before rules through build, then expects the tested rule to return
// C_ERR with exactly this message.
TEST_F(Acl, RuleErrors) {
    struct {
        std::vector<std::string> before;
        std::string rule;
        const char *error;
    } cases[] = {
        {{}, "+nosuchcmd", "Unknown command or category name in ACL"},
        {{}, "-@nosuchcat", "Unknown command or category name in ACL"},
        {{}, "-config|get", "Unknown command or category name in ACL"},
        {{}, "+config|", "Syntax error"},
        {{}, "bogus", "Syntax error"},
        {{}, std::string("~a\0b", 4), "Syntax error"},
        {{"~*"}, "~foo",
         "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any effect. "
         "Try 'resetkeys' to start with an empty list of patterns"},
        {{"allchannels"}, "&foo",
         "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have any "
         "effect. Try 'resetchannels' to start with an empty list of channels"},
        {{}, "#abc",
         "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
        {{}, "#" + std::string(64, 'A'),
         "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
        {{">a"}, "<b", "The password you are trying to remove from the user does not exist"},
    };
    // "~a\0b" is four bytes with the NUL inside, passed by length, and is refused as a syntax
    // error. "#abc" is too short, and 64 uppercase 'A's fail the lowercase-hex rule.
    for (auto &tc : cases) {
        user *u = build(tc.before);
        errno = 0;
        EXPECT_EQ(ACLSetUser(u, tc.rule.data(), (ssize_t)tc.rule.size()), C_ERR) << tc.rule;
        EXPECT_STREQ(ACLSetUserStringError(), tc.error) << tc.rule;
        ACLFreeUser(u);
    }
}

// ">secret" given twice is stored once, and the literal hash adds a second entry, giving two. The
// plain text never shows up in the description. Removing the password and then "nopass" leaves the
// list empty.
TEST_F(Acl, PasswordsAreStoredAsHashesOnly) {
    user *u = build({">secret", ">secret", "#" + std::string(64, 'b')});
    ASSERT_EQ(u->passwords.size(), 2u);
    EXPECT_EQ(u->passwords[0], "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411");
    EXPECT_EQ(describe(u).find("secret"), std::string::npos);
    ASSERT_EQ(ACLSetUser(u, "<secret", -1), C_OK);
    ASSERT_EQ(ACLSetUser(u, "nopass", -1), C_OK);
    EXPECT_TRUE(u->passwords.empty());
    ACLFreeUser(u);
}

} // namespace
