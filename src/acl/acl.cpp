/*
 * Keeps the server's access-control users and decides what each client may run. Users live in a
 * rax table keyed by name, so every listing comes out in byte order. ACLSetUser applies textual
 * rules one at a time, such as "on", ">secret", "~key*", "+@read" or "-get". ACLDescribeUser turns
 * a user back into a rule string that rebuilds it, and ACL LIST, ACL SAVE and CONFIG REWRITE all
 * emit that string. ACLCheckAllPerm tests a client's current command against its user's command
 * bits, key patterns and channel patterns; refusals and failed AUTHs go into a bounded log that
 * merges repeats. Loading from the configuration or an ACL file builds users on a scratch copy
 * first, and an ACL file is swapped in only when every line parses; DefaultUser keeps its object
 * throughout, so clients pointing at it stay valid.
 */
#include "acl/acl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/rax.h"
#include "base/sha256.h"
#include "base/util.h"
#include "core/clientadmin.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/networking.h"
#include "core/object.h"
#include "messaging/pubsub.h"
#include "modules/module.h"

// The user every new or reset client points at. ACLLoadFromFile rewrites its rules in place
// instead of replacing the object, so once ACLInit has run the pointer stays the same for the life
// of the process.
user *DefaultUser = nullptr;

namespace {

rax *Users = nullptr; /* name -> user*, so listings come in byte order */

// One line of the ACL log. Refusals that agree in reason, context, object and username collapse
// into one entry: count grows, and ctime and cinfo describe the latest occurrence.
struct ACLLogEntry {
    long long count;
    int reason;
    int context;
    std::string object;
    std::string username;
    long long ctime; /* ms */
    std::string cinfo;
};
// Index 0 is the newest entry, which is the order ACL LOG replies in and the order the merge
// search walks.
std::deque<ACLLogEntry> ACLLog; /* newest first */

// In milliseconds, so two refusals merge only when they are at most one minute apart, checked in
// both directions.
constexpr long long ACL_LOG_GROUPING_MAX_TIME_DELTA = 60000;
// Only the ten newest entries are searched, so a repeat that arrives after ten other distinct
// refusals starts a fresh entry.
constexpr int ACL_LOG_MERGE_WINDOW = 10;
/* A refused key or channel is kept up to this many bytes: the log must not
 * let a user who may do nothing else pin large arguments in memory. */
constexpr size_t ACL_LOG_OBJECT_MAX = 4096;

// Pairs a flag's rule word with its bit. ACLDescribeUser also looks names up here, so a flag
// missing from the table is never described.
struct aclFlagName {
    const char *name;
    uint64_t flag;
};
/* GETUSER order. */
constexpr aclFlagName ACLUserFlags[] = {
    {"on", USER_FLAG_ENABLED},
    {"off", USER_FLAG_DISABLED},
    {"allkeys", USER_FLAG_ALLKEYS},
    {"allchannels", USER_FLAG_ALLCHANNELS},
    {"allcommands", USER_FLAG_ALLCOMMANDS},
    {"nopass", USER_FLAG_NOPASS},
    {"skip-sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD_SKIP},
    {"sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD},
};

/* --- Command bits ------------------------------------------------------------ */

inline bool getCommandBit(const uint64_t *bits, int id) {
    // Bit id lives in word id/64 at position id%64; for example id 70 is bit 6 of word 1. Ids
    // outside the bitmap read as not allowed.
    if (id < 0 || id >= USER_COMMAND_BITS_COUNT) return false;
    return (bits[id / 64] >> (id % 64)) & 1;
}
// Out-of-range ids are ignored, so callers need not check the command id themselves.
inline void setCommandBit(uint64_t *bits, int id, bool value) {
    if (id < 0 || id >= USER_COMMAND_BITS_COUNT) return;
    if (value)
        bits[id / 64] |= 1ULL << (id % 64);
    else
        bits[id / 64] &= ~(1ULL << (id % 64));
}

/* The commands rules can name: the built-in table as registered at
 * start-up, whatever rename-command did since. */
template <typename F> void forEachCommand(F f) {
    // Entries without a proc, and module commands, are skipped: category rules, descriptions and
    // ACL CAT only ever cover built-in commands.
    for (int j = 0; j < zolvaCommandTableSize; j++) {
        zolvaCommand *cmd = &zolvaCommandTable[j];
        if (!cmd->proc || (cmd->flags & CMD_MODULE)) continue;
        f(cmd);
    }
}

// Null until orig_commands exists. The name is copied into an sds because that dictionary's keys
// are sds strings.
zolvaCommand *lookupBuiltinCommand(const char *name, size_t len) {
    if (!server.orig_commands) return nullptr;
    sds s = sdsnewlen(name, len);
    auto *cmd = static_cast<zolvaCommand *>(dictFetchValue(server.orig_commands, s));
    sdsfree(s);
    return cmd;
}

// Exact length and case-insensitive, so "READ" finds the read category but "rea" finds nothing. A
// result of 0 means unknown, which ACLSetUser reports as ENOENT.
uint64_t categoryFlagByName(const char *name, size_t len) {
    for (auto &cat : commandCategories)
        if (strlen(cat.name) == len && !strncasecmp(cat.name, name, len)) return cat.flag;
    return 0;
}

// Allowing or denying a whole command drops any "+cmd|arg" entries recorded for it, since those
// would be redundant or contradictory. A denial also clears ALLCOMMANDS; allowing every command
// one by one never sets it back.
void setUserCommandBit(user *u, int id, bool value) {
    setCommandBit(u->allowed_commands, id, value);
    u->allowed_subcommands.erase(id);
    if (!value) u->flags &= ~USER_FLAG_ALLCOMMANDS;
}

// Sets or clears the bit of every built-in command carrying the category flag; commands in several
// categories are affected by each of them.
void setUserCategory(user *u, uint64_t flag, bool value) {
    forEachCommand([&](zolvaCommand *cmd) {
        if (cmd->flags & flag) setUserCommandBit(u, cmd->id, value);
    });
}

// Rules and names are later joined with spaces into one description line, so a space or NUL inside
// a token would split it or cut it short when it is read back.
bool hasSpaceOrNul(const char *s, size_t len) {
    for (size_t j = 0; j < len; j++)
        if (s[j] == ' ' || s[j] == '\0') return true;
    return false;
}

// Accepts exactly the form hashPassword produces: twice SHA256_BLOCK_SIZE characters, each a digit
// or a lowercase a to f. Uppercase hex is refused with EBADMSG.
bool isValidHash(const char *s, size_t len) {
    if (len != 2 * SHA256_BLOCK_SIZE) return false;
    for (size_t j = 0; j < len; j++) {
        char ch = s[j];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return true;
}

// Only these hex digests are stored, so the clear-text password is never kept in the user.
std::string hashPassword(const char *p, size_t len) {
    char hex[2 * SHA256_BLOCK_SIZE + 1];
    sha256_hex(p, len, hex);
    return std::string(hex, 2 * SHA256_BLOCK_SIZE);
}

// A linear scan. The lists are short, and every insertion uses it to reject duplicates.
template <typename V> bool contains(const V &v, const std::string &s) {
    for (auto &e : v)
        if (e == s) return true;
    return false;
}

/* Both strings padded into zeroed buffers so the time does not depend on
 * where they differ; longer secrets never match. */
int time_independent_strcmp(const char *a, size_t alen, const char *b, size_t blen) {
    // A secret longer than 512 bytes returns 1 at once without comparing. Otherwise all 512 bytes
    // are XORed, so the loop's length never depends on the input.
    char bufa[512] = {0}, bufb[512] = {0};
    if (alen > sizeof(bufa) || blen > sizeof(bufb)) return 1;
    memcpy(bufa, a, alen);
    memcpy(bufb, b, blen);
    unsigned int diff = 0;
    for (size_t j = 0; j < sizeof(bufa); j++) diff |= (unsigned char)(bufa[j] ^ bufb[j]);
    // Folding in the length difference keeps "abc" and "abc" followed by a NUL apart, which
    // otherwise pad to the same buffer. The result is 0 only when both length and bytes agree.
    diff |= (unsigned int)(alen ^ blen);
    return diff;
}

/* --- The user table ----------------------------------------------------------- */

user *newUser(const char *name, size_t len) {
    // A new user starts disabled and gets whatever pubsub flags acl_pubsub_default holds, for
    // example ALLCHANNELS; every other rule starts from the user type's own defaults.
    user *u = new user();
    u->name.assign(name, len);
    u->flags = USER_FLAG_DISABLED | (uint64_t)server.acl_pubsub_default;
    return u;
}

// raxFind returns the raxNotFound sentinel rather than null on a miss; this maps it to nullptr.
user *lookupUser(rax *table, const std::string &name) {
    void *p = raxFind(table, (const unsigned char *)name.data(), name.size());
    return p == raxNotFound ? nullptr : static_cast<user *>(p);
}

// Seeking to "^" starts at the smallest key, so f sees users in byte order of their names.
template <typename F> void forEachUser(rax *table, F f) {
    raxIterator ri;
    raxStart(&ri, table);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) f(static_cast<user *>(ri.data));
    raxStop(&ri);
}

/* The client running the command is closed once its reply is queued; the
 * others before the next sleep. */
void closeClientOf(client *c) {
    // The current client is only flagged, so the reply to the command it is running is still
    // delivered before it closes; freeing it right away would destroy it mid-command.
    if (c == server.current_client)
        c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
    else
        freeClientAsync(c);
}

/* Clients of u fall back to the default user, unauthenticated, and are
 * closed: whatever they were allowed is gone. */
void ACLFreeUserAndKillClients(user *u) {
    // Walks every connected client, so the cost grows with the client count. Each client of u is
    // moved to DefaultUser before u is deleted, so no client is left holding a freed user.
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (c->user != u) continue;
        if (moduleNotifyUserChanged) moduleNotifyUserChanged(c);
        c->user = DefaultUser;
        c->authenticated = 0;
        closeClientOf(c);
    }
    delete u;
}

/* "literal*" patterns are most key patterns: their literal length, else -1. */
int literalPrefixLength(const std::string &p) {
    // For example "user:*" gives 5 and "*" gives 0. "a*b*" gives -1 because of the inner '*', and
    // "abc" gives -1 because it lacks the trailing '*'. A backslash anywhere also gives -1.
    if (p.empty() || p.back() != '*') return -1;
    for (size_t j = 0; j + 1 < p.size(); j++)
        if (p[j] == '*' || p[j] == '?' || p[j] == '[' || p[j] == '\\') return -1;
    return (int)p.size() - 1;
}

/* Glob match of a key or channel (case-sensitive). Most patterns start with
 * a literal byte, and most of them fail on it: that test spares the call. */
inline bool patternMatches(const std::string &p, const char *s, size_t len) {
    // For example pattern "news.*" against channel "sports" fails on 'n' versus 's' before
    // stringmatchlen is called. An empty subject also fails unless the pattern starts with a glob
    // character.
    if (!p.empty()) {
        char first = p[0];
        if (first != '*' && first != '?' && first != '[' && first != '\\' && (len == 0 || s[0] != first)) return false;
    }
    return stringmatchlen(p.data(), (int)p.size(), s, (int)len, 0);
}

// With literal set the name must equal a stored pattern byte for byte, which is how pattern
// subscriptions are checked. Otherwise each stored pattern is matched as a glob against the
// channel name.
bool channelAllowed(const user *u, const char *ch, size_t len, bool literal) {
    if (u->flags & USER_FLAG_ALLCHANNELS) return true;
    for (auto &p : u->channels) {
        if (literal) {
            if (p.size() == len && !memcmp(p.data(), ch, len)) return true;
        } else if (patternMatches(p, ch, len)) {
            return true;
        }
    }
    return false;
}

/* After SETUSER narrowed the channels of an existing user: subscribers
 * whose subscriptions the new rules no longer cover are closed. */
void ACLKillPubsubClientsIfNeeded(user *original, const user *updated) {
    // An updated user with all channels loses nothing. An original limited user whose every
    // pattern is still present has not been narrowed, so no client needs checking. Only a change
    // from all channels, or a removed pattern, leads to the client scan.
    if (updated->flags & USER_FLAG_ALLCHANNELS) return;
    if (!(original->flags & USER_FLAG_ALLCHANNELS)) {
        bool narrowed = false;
        for (auto &p : original->channels)
            if (!contains(updated->channels, p)) narrowed = true;
        if (!narrowed) return;
    }
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        // Only clients of the original user in pubsub mode are checked. Their pattern
        // subscriptions must equal an allowed pattern exactly, and their channel subscriptions
        // must match one as a glob.
        if (c->user != original || !(c->flags & CLIENT_PUBSUB)) continue;
        bool kill = false;
        if (c->pubsub_patterns) {
            listIter pi;
            listNode *pn;
            listRewind(c->pubsub_patterns, &pi);
            while (!kill && (pn = listNext(&pi)) != nullptr) {
                robj *o = static_cast<robj *>(listNodeValue(pn));
                sds s = static_cast<sds>(o->ptr);
                if (!channelAllowed(updated, s, sdslen(s), true)) kill = true;
            }
        }
        if (!kill && c->pubsub_channels) {
            dictIter di(c->pubsub_channels, false);
            dictEntry *de;
            while (!kill && (de = di.next()) != nullptr) {
                robj *o = static_cast<robj *>(dictGetKey(de));
                sds s = static_cast<sds>(o->ptr);
                if (!channelAllowed(updated, s, sdslen(s), false)) kill = true;
            }
        }
        if (kill) closeClientOf(c);
    }
}

// Every user except keep is freed together with its clients, then the tree itself is freed. keep
// survives because it is already linked into the new table.
void freeUserTable(rax *table, user *keep) {
    forEachUser(table, [&](user *u) {
        if (u != keep) ACLFreeUserAndKillClients(u);
    });
    raxFree(table);
}

/* Rules for the file and the configuration start from a new user, the
 * state SETUSER creates, so that a saved user loads back identical. */
user *scratchUser(const std::string &name) { return newUser(name.data(), name.size()); }

// Copies every rule but keeps dst's own name, so a user object can take over another's rules while
// clients keep pointing at it.
void copyUserRules(user *dst, const user *src) {
    std::string name = dst->name;
    *dst = *src;
    dst->name = name;
}

/* A token of a saved line, quoted when the line reader would otherwise
 * take it apart. */
sds catToken(sds out, const char *tok, size_t len) {
    // An empty token, or one with a quote, a backslash, a space, a control byte or a non-ASCII
    // byte, goes through sdscatrepr, which produces a quoted, escaped form. Anything else is
    // appended as it is.
    bool plain = len > 0;
    for (size_t j = 0; j < len; j++) {
        unsigned char ch = (unsigned char)tok[j];
        if (ch == '"' || ch == '\'' || ch == '\\' || ch <= 32 || ch >= 127) plain = false;
    }
    return plain ? sdscatlen(out, tok, len) : sdscatrepr(out, tok, len);
}

/* "user <name> <rules>" with every token safe for the line reader. */
sds userLine(user *u) {
    // Splitting the description on single spaces is sound because ACLSetUser refuses every rule
    // argument that contains a space.
    sds line = sdsnew("user ");
    line = catToken(line, u->name.data(), u->name.size());
    sds desc = ACLDescribeUser(u);
    int count = 0;
    sds *tokens = sdssplitlen(desc, (ssize_t)sdslen(desc), " ", 1, &count);
    for (int j = 0; j < count; j++) {
        line = sdscatlen(line, " ", 1);
        line = catToken(line, tokens[j], sdslen(tokens[j]));
    }
    sdsfreesplitres(tokens, count);
    sdsfree(desc);
    return line;
}

// Names follow the same rule as patterns, since a name is written into the same space-separated
// lines.
bool validUsername(const char *name, size_t len) { return !hasSpaceOrNul(name, len); }

} // namespace

/* ======================================================================== */
/* Rules                                                                    */
/* ======================================================================== */

user *ACLCreateUnlinkedUser(const char *name) { return newUser(name, strlen(name)); }

// Deletes only the object. Clients that still point at it are not moved, unlike with
// ACLFreeUserAndKillClients.
void ACLFreeUser(user *u) { delete u; }

// allcommands, +@all and "reset" set or clear this bit along with all the others; no other rule
// changes it.
int ACLUserCanExecuteFutureCommands(user *u) { return getCommandBit(u->allowed_commands, USER_COMMAND_FUTURE_BIT); }

// Matches a whole rule word, ignoring case: "ON" matches "on", but "onx" does not.
static int ruleIs(const char *op, size_t len, const char *word) {
    return strlen(word) == len && !strncasecmp(op, word, len);
}

// Applies one rule. It returns C_OK, or C_ERR with errno set to a code that ACLSetUserStringError
// turns into text. Every error return happens before u is changed, so a refused rule leaves the
// user as it was.
int ACLSetUser(user *u, const char *op, ssize_t oplen) {
    // An oplen of -1 means op is NUL-terminated. Callers with sds input pass the real length, so
    // bytes after an embedded NUL still count.
    if (oplen == -1) oplen = (ssize_t)strlen(op);
    size_t len = (size_t)oplen;
    // An empty rule is accepted as a no-op, which also makes the op[0] tests below safe.
    if (len == 0) return C_OK;

    if (ruleIs(op, len, "on")) {
        u->flags = (u->flags | USER_FLAG_ENABLED) & ~USER_FLAG_DISABLED;
    } else if (ruleIs(op, len, "off")) {
        u->flags = (u->flags | USER_FLAG_DISABLED) & ~USER_FLAG_ENABLED;
    } else if (ruleIs(op, len, "skip-sanitize-payload")) {
        u->flags = (u->flags | USER_FLAG_SANITIZE_PAYLOAD_SKIP) & ~USER_FLAG_SANITIZE_PAYLOAD;
    } else if (ruleIs(op, len, "sanitize-payload")) {
        u->flags = (u->flags | USER_FLAG_SANITIZE_PAYLOAD) & ~USER_FLAG_SANITIZE_PAYLOAD_SKIP;
    } else if (ruleIs(op, len, "allkeys") || (len == 2 && op[0] == '~' && op[1] == '*')) {
        u->flags |= USER_FLAG_ALLKEYS;
        u->patterns.clear();
        u->pattern_prefix.clear();
    } else if (ruleIs(op, len, "resetkeys")) {
        u->flags &= ~USER_FLAG_ALLKEYS;
        u->patterns.clear();
        u->pattern_prefix.clear();
    } else if (ruleIs(op, len, "allchannels") || (len == 2 && op[0] == '&' && op[1] == '*')) {
        u->flags |= USER_FLAG_ALLCHANNELS;
        u->channels.clear();
    } else if (ruleIs(op, len, "resetchannels")) {
        u->flags &= ~USER_FLAG_ALLCHANNELS;
        u->channels.clear();
    } else if (ruleIs(op, len, "allcommands") || ruleIs(op, len, "+@all")) {
        // Filling the whole bitmap also sets the future bit and the unused bits, which is why
        // describing such a user starts from "+@all".
        memset(u->allowed_commands, 0xff, sizeof(u->allowed_commands));
        u->flags |= USER_FLAG_ALLCOMMANDS;
        u->allowed_subcommands.clear();
    } else if (ruleIs(op, len, "nocommands") || ruleIs(op, len, "-@all")) {
        memset(u->allowed_commands, 0, sizeof(u->allowed_commands));
        u->flags &= ~USER_FLAG_ALLCOMMANDS;
        u->allowed_subcommands.clear();
    } else if (ruleIs(op, len, "nopass")) {
        u->flags |= USER_FLAG_NOPASS;
        u->passwords.clear();
    } else if (ruleIs(op, len, "resetpass")) {
        u->flags &= ~USER_FLAG_NOPASS;
        u->passwords.clear();
    } else if (ruleIs(op, len, "reset")) {
        serverAssert(ACLSetUser(u, "resetpass", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetkeys", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetchannels", -1) == C_OK);
        if (server.acl_pubsub_default & USER_FLAG_ALLCHANNELS)
            serverAssert(ACLSetUser(u, "allchannels", -1) == C_OK);
        serverAssert(ACLSetUser(u, "off", -1) == C_OK);
        serverAssert(ACLSetUser(u, "sanitize-payload", -1) == C_OK);
        serverAssert(ACLSetUser(u, "-@all", -1) == C_OK);
    } else if (op[0] == '~' || op[0] == '&') {
        bool keys = op[0] == '~';
        uint64_t all = keys ? USER_FLAG_ALLKEYS : USER_FLAG_ALLCHANNELS;
        if (u->flags & all) {
            errno = keys ? EEXIST : EISDIR;
            return C_ERR;
        }
        if (hasSpaceOrNul(op + 1, len - 1)) {
            errno = EINVAL;
            return C_ERR;
        }
        std::string p(op + 1, len - 1);
        auto &list = keys ? u->patterns : u->channels;
        if (!contains(list, p)) {
            list.push_back(p);
            // pattern_prefix stays index-aligned with patterns, one entry per pattern, because
            // keyAllowed reads both by the same index.
            if (keys) u->pattern_prefix.push_back(literalPrefixLength(p));
        }
    } else if (op[0] == '>' || op[0] == '#') {
        std::string h;
        if (op[0] == '>') {
            h = hashPassword(op + 1, len - 1);
        } else {
            if (!isValidHash(op + 1, len - 1)) {
                errno = EBADMSG;
                return C_ERR;
            }
            h.assign(op + 1, len - 1);
        }
        if (!contains(u->passwords, h)) u->passwords.push_back(h);
        // Adding any password turns nopass off, so the password takes effect immediately.
        u->flags &= ~USER_FLAG_NOPASS;
    } else if (op[0] == '<' || op[0] == '!') {
        std::string h;
        if (op[0] == '<') {
            h = hashPassword(op + 1, len - 1);
        } else {
            if (!isValidHash(op + 1, len - 1)) {
                errno = EBADMSG;
                return C_ERR;
            }
            h.assign(op + 1, len - 1);
        }
        auto it = u->passwords.begin();
        while (it != u->passwords.end() && *it != h) ++it;
        if (it == u->passwords.end()) {
            errno = ENODEV;
            return C_ERR;
        }
        u->passwords.erase(it);
    } else if ((op[0] == '+' || op[0] == '-') && len > 1 && op[1] == '@') {
        uint64_t flag = categoryFlagByName(op + 2, len - 2);
        if (!flag) {
            errno = ENOENT;
            return C_ERR;
        }
        setUserCategory(u, flag, op[0] == '+');
    } else if (op[0] == '+' || op[0] == '-') {
        // "+cmd" or "+cmd|arg". For example "+config|get" finds the bar at offset 7, giving a
        // 6-byte name "config" and the argument "get".
        const char *bar = static_cast<const char *>(memchr(op + 1, '|', len - 1));
        size_t namelen = bar ? (size_t)(bar - op - 1) : len - 1;
        zolvaCommand *cmd = lookupBuiltinCommand(op + 1, namelen);
        // An unknown command is refused, and so is "-cmd|arg": subcommands can only be added,
        // never removed one by one.
        if (!cmd || (bar && op[0] == '-')) {
            errno = ENOENT;
            return C_ERR;
        }
        if (!bar) {
            setUserCommandBit(u, cmd->id, op[0] == '+');
        } else {
            const char *arg = bar + 1;
            size_t arglen = len - (size_t)(arg - op);
            /* A space would break the description into two rules. */
            if (arglen == 0 || hasSpaceOrNul(arg, arglen)) {
                errno = EINVAL;
                return C_ERR;
            }
            // When the whole command is already allowed the argument is not recorded. Arguments
            // are stored lower-cased, and ACLCheckCommandPerm compares them ignoring case.
            if (!getCommandBit(u->allowed_commands, cmd->id)) {
                std::string a(arg, arglen);
                for (auto &ch : a) ch = (char)tolower((unsigned char)ch);
                auto &args = u->allowed_subcommands[cmd->id];
                if (!contains(args, a)) args.push_back(a);
            }
        }
    } else {
        errno = EINVAL;
        return C_ERR;
    }
    return C_OK;
}

// Reads errno, so it has to be called right after the failing ACLSetUser, before anything else can
// overwrite errno.
const char *ACLSetUserStringError(void) {
    switch (errno) {
    case ENOENT: return "Unknown command or category name in ACL";
    case EINVAL: return "Syntax error";
    case EEXIST:
        return "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
               "effect. Try 'resetkeys' to start with an empty list of patterns";
    case EISDIR:
        return "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have any "
               "effect. Try 'resetchannels' to start with an empty list of channels";
    case ENODEV: return "The password you are trying to remove from the user does not exist";
    case EBADMSG:
        return "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters";
    default: return "Wrong format";
    }
}

/* ======================================================================== */
/* Descriptions                                                             */
/* ======================================================================== */

sds ACLDescribeUserCommandRules(user *u) {
    // Rebuilds the user's command bitmap as rules. It starts from "+@all" or "-@all", greedily
    // adds whole categories, then lists single commands that differ. Every rule is replayed on a
    // scratch user, and the result must reproduce the bitmap exactly.
    sds rules = sdsempty();
    user scratch;
    // The future bit chooses the base. Without it the description is additive, with only "+" rules
    // after "-@all"; with it, subtractive "-" rules follow "+@all".
    bool additive = !ACLUserCanExecuteFutureCommands(u);
    const char *base = additive ? "-@all" : "+@all";
    rules = sdscat(rules, base);
    rules = sdscat(rules, " ");
    ACLSetUser(&scratch, base, -1);

    // work is a copy that the greedy loop wears down: commands already covered by a chosen
    // category are flipped so that they stop counting for later categories.
    uint64_t work[USER_COMMAND_BITS_COUNT / 64];
    memcpy(work, u->allowed_commands, sizeof(work));
    bool used[commandCategoryCount] = {};
    for (;;) {
        int best = -1, best_same = 0, best_diff = 0;
        // For each unused category, count its commands that agree with the wanted direction (same)
        // and those that disagree (diff).
        for (int i = 0; i < commandCategoryCount; i++) {
            if (used[i]) continue;
            int on = 0, off = 0;
            forEachCommand([&](zolvaCommand *cmd) {
                if (!(cmd->flags & commandCategories[i].flag)) return;
                if (getCommandBit(work, cmd->id))
                    on++;
                else
                    off++;
            });
            int same = additive ? on : off, diff = additive ? off : on;
            // A category is used only when most of its commands agree. With 3 of 5 commands
            // allowed it qualifies (3 > 2); with 2 of 4 it does not (2 <= 2), and those commands
            // are listed one by one later.
            if (same <= diff) continue;
            // Prefer the category needing the fewest corrections, and on a tie the one covering
            // more commands. This keeps the description short.
            if (best == -1 || diff < best_diff || (diff == best_diff && same > best_same)) {
                best = i;
                best_same = same;
                best_diff = diff;
            }
        }
        if (best == -1) break;
        used[best] = true;
        sds rule = sdscatfmt(sdsempty(), "%s@%s", additive ? "+" : "-", commandCategories[best].name);
        ACLSetUser(&scratch, rule, (ssize_t)sdslen(rule));
        rules = sdscatsds(rules, rule);
        rules = sdscat(rules, " ");
        sdsfree(rule);
        forEachCommand([&](zolvaCommand *cmd) {
            // Flipping the covered commands in work means a command shared with another category
            // is not counted for that category a second time.
            if (cmd->flags & commandCategories[best].flag) setCommandBit(work, cmd->id, !additive);
        });
    }

    // The correction pass compares each command's wanted bit with what the scratch user reached,
    // and emits "+cmd" or "-cmd" wherever they differ.
    forEachCommand([&](zolvaCommand *cmd) {
        bool want = getCommandBit(u->allowed_commands, cmd->id);
        if (want != getCommandBit(scratch.allowed_commands, cmd->id)) {
            rules = sdscatfmt(rules, "%s%s ", want ? "+" : "-", cmd->name);
            setCommandBit(scratch.allowed_commands, cmd->id, want);
        }
        // Subcommand rules are written only for commands denied as a whole, matching ACLSetUser,
        // which records them only in that case.
        if (!want) {
            auto it = u->allowed_subcommands.find(cmd->id);
            if (it != u->allowed_subcommands.end())
                for (auto &arg : it->second) {
                    rules = sdscatfmt(rules, "+%s|", cmd->name);
                    rules = sdscatlen(rules, arg.data(), arg.size());
                    rules = sdscat(rules, " ");
                }
        }
    });
    // Drops the trailing space left by the last rule.
    if (sdslen(rules)) sdsrange(rules, 0, -2);

    // If replaying the generated rules does not give back the user's exact bitmap, the description
    // would save a different user, so the server stops instead of returning it.
    if (memcmp(scratch.allowed_commands, u->allowed_commands, sizeof(work)) != 0) {
        serverLog(LL_WARNING, "CRITICAL ERROR: User ACLs don't match final bitmap: '%s'", rules);
        serverPanic("No bitmap match in ACLDescribeUserCommandRules()");
    }
    return rules;
}

// Produces rules that, applied to a new user, rebuild u. Flags come first, then password hashes,
// keys, channels and command rules.
sds ACLDescribeUser(user *u) {
    sds res = sdsempty();
    // A fixed order independent of ACLUserFlags. "nopass" precedes the hashes, so a later "#hash"
    // rule, which clears nopass, can only appear when nopass was not set.
    for (const char *name : {"on", "off", "nopass", "skip-sanitize-payload", "sanitize-payload"})
        for (auto &f : ACLUserFlags)
            if (!strcmp(f.name, name) && (u->flags & f.flag)) res = sdscatfmt(res, "%s ", name);
    // Passwords are written as "#hash", so loading them back stores the same hash instead of
    // hashing it a second time.
    for (auto &h : u->passwords) res = sdscatfmt(res, "#%s ", h.c_str());
    if (u->flags & USER_FLAG_ALLKEYS) {
        res = sdscat(res, "~* ");
    } else {
        for (auto &p : u->patterns) {
            res = sdscatlen(res, "~", 1);
            res = sdscatlen(res, p.data(), p.size());
            res = sdscatlen(res, " ", 1);
        }
    }
    if (u->flags & USER_FLAG_ALLCHANNELS) {
        res = sdscat(res, "&* ");
    } else {
        // A new user may start with all channels from acl_pubsub_default, so the description
        // clears channels explicitly before listing its own.
        res = sdscat(res, "resetchannels ");
        for (auto &p : u->channels) {
            res = sdscatlen(res, "&", 1);
            res = sdscatlen(res, p.data(), p.size());
            res = sdscatlen(res, " ", 1);
        }
    }
    sds rules = ACLDescribeUserCommandRules(u);
    res = sdscatsds(res, rules);
    sdsfree(rules);
    return res;
}

/* ======================================================================== */
/* Set-up and the default user                                              */
/* ======================================================================== */

static user *createDefaultUser(void) {
    // The default user: every command, key and channel, enabled, and no password needed.
    user *u = newUser("default", 7);
    for (const char *r : {"+@all", "~*", "&*", "on", "nopass"}) serverAssert(ACLSetUser(u, r, -1) == C_OK);
    return u;
}

void ACLInit(void) {
    // Calling this again does nothing once the table exists.
    if (Users) return;
    /* Bit 1023 is reserved: the table must leave it free. */
    serverAssert(zolvaCommandTableSize < USER_COMMAND_FUTURE_BIT);
    Users = raxNew();
    DefaultUser = createDefaultUser();
    raxInsert(Users, (const unsigned char *)"default", 7, DefaultUser, nullptr);
    ACLLog.clear();
}

int ACLDefaultUserIsOpen(void) {
    /* Before the users exist "requirepass" says it alone. */
    if (!DefaultUser) return server.requirepass == nullptr || sdslen(server.requirepass) == 0;
    // Open only when the user is both enabled and nopass; for example, an enabled default user
    // with a password is not open, so new clients start unauthenticated.
    return (DefaultUser->flags & (USER_FLAG_ENABLED | USER_FLAG_NOPASS)) == (USER_FLAG_ENABLED | USER_FLAG_NOPASS);
}

// The module hook runs before the user changes, and the client counts as authenticated only when
// the default user is open.
void ACLSetClientDefaultUser(client *c) {
    if (moduleNotifyUserChanged) moduleNotifyUserChanged(c);
    c->user = DefaultUser;
    c->authenticated = ACLDefaultUserIsOpen();
}

// requirepass replaces every password of the default user: an empty or null value makes it nopass,
// anything else becomes its only password.
void ACLUpdateDefaultUserPassword(sds password) {
    if (!DefaultUser) return; /* applied by ACLLoadUsersAtStartup */
    ACLSetUser(DefaultUser, "resetpass", -1);
    if (password && sdslen(password)) {
        sds rule = sdscatsds(sdsnew(">"), password);
        ACLSetUser(DefaultUser, rule, (ssize_t)sdslen(rule));
        memset(rule, 0, sdslen(rule)); /* no copy of the secret lingers */
        sdsfree(rule);
    } else {
        ACLSetUser(DefaultUser, "nopass", -1);
    }
}

// Null before ACLInit has created the table.
user *ACLGetUserByName(const char *name, size_t len) {
    if (!Users) return nullptr;
    return lookupUser(Users, std::string(name, len));
}

/* ======================================================================== */
/* Authentication                                                           */
/* ======================================================================== */

int ACLCheckUserCredentials(robj *username, robj *password) {
    // Returns C_OK only for an existing, enabled user that is either nopass or has a stored hash
    // equal to the hash of password.
    sds name = static_cast<sds>(username->ptr), pass = static_cast<sds>(password->ptr);
    user *u = ACLGetUserByName(name, sdslen(name));
    // A disabled user is refused even when nopass is set.
    if (!u || (u->flags & USER_FLAG_DISABLED)) return C_ERR;
    if (u->flags & USER_FLAG_NOPASS) return C_OK;
    std::string h = hashPassword(pass, sdslen(pass));
    int ok = 0;
    // The loop compares every stored hash without breaking, so its time does not show which hash
    // matched.
    for (auto &stored : u->passwords)
        if (time_independent_strcmp(stored.data(), stored.size(), h.data(), h.size()) == 0) ok = 1;
    return ok ? C_OK : C_ERR;
}

int ACLAuthenticateUser(client *c, robj *username, robj *password) {
    // Integer-encoded arguments are decoded into string form, because the checks read the ptr as
    // an sds.
    robj *un = getDecodedObject(username), *pw = getDecodedObject(password);
    int res = ACLCheckUserCredentials(un, pw);
    if (res == C_OK) {
        if (moduleNotifyUserChanged) moduleNotifyUserChanged(c);
        c->user = ACLGetUserByName(static_cast<sds>(un->ptr), sdslen(static_cast<sds>(un->ptr)));
        c->authenticated = 1;
    } else {
        // A failed AUTH is logged under the username that was tried, whether that user exists or
        // not.
        addACLLogEntry(c, ACL_DENIED_AUTH, 0, static_cast<sds>(un->ptr));
    }
    decrRefCount(un);
    decrRefCount(pw);
    return res;
}

void authCommand(client *c) {
    // AUTH accepts only "AUTH password" or "AUTH user password".
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    /* The secrets never reach the slow log or monitors. */
    if (redactClientCommandArgument) {
        redactClientCommandArgument(c, 1);
        if (c->argc == 3) redactClientCommandArgument(c, 2);
    }
    robj *username, *password;
    // The one-argument form authenticates as "default". It is refused when the default user is
    // nopass, since a password could never matter then.
    if (c->argc == 2) {
        if (DefaultUser->flags & USER_FLAG_NOPASS) {
            addReplyError(c, "AUTH <password> called without any password configured for the default user. Are you "
                             "sure your configuration is correct?");
            return;
        }
        // A new object in this branch, and an extra reference in the other, so the single
        // decrRefCount at the end balances both paths.
        username = createStringObject("default", 7);
        password = c->argv[1];
    } else {
        username = c->argv[1];
        incrRefCount(username);
        password = c->argv[2];
    }
    if (ACLAuthenticateUser(c, username, password) == C_OK)
        addReply(c, shared.ok);
    else
        addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
    decrRefCount(username);
}

/* ======================================================================== */
/* The permission check                                                     */
/* ======================================================================== */

static bool keyAllowed(const user *u, robj *key) {
    // Non-sds keys are decoded first. The temporary object is released after the loop.
    robj *dk = sdsEncodedObject(key) ? nullptr : getDecodedObject(key);
    sds k = static_cast<sds>((dk ? dk : key)->ptr);
    size_t klen = sdslen(k);
    bool match = false;
    for (size_t i = 0; i < u->patterns.size() && !match; i++) {
        const std::string &p = u->patterns[i];
        int prefix = u->pattern_prefix[i];
        // A pattern_prefix above 0 compares only the literal prefix; for "user:*" against
        // "user:42", the first 5 bytes decide. 0 matches everything, and -1 falls back to glob
        // matching.
        if (prefix > 0)
            match = klen >= (size_t)prefix && p[0] == k[0] && memcmp(p.data(), k, (size_t)prefix) == 0;
        else if (prefix == 0)
            match = true;
        else
            match = patternMatches(p, k, klen);
    }
    if (dk) decrRefCount(dk);
    return match;
}

// Returns ACL_OK, ACL_DENIED_CMD or ACL_DENIED_KEY. On a key refusal it writes the refused
// argument's index to *keyidxptr when that is given.
static int ACLCheckCommandPerm(client *c, int *keyidxptr) {
    user *u = c->user;
    zolvaCommand *cmd = c->cmd;
    if (!(u->flags & USER_FLAG_ALLCOMMANDS) && !(cmd->flags & CMD_NO_AUTH)) {
        if (!getCommandBit(u->allowed_commands, cmd->id)) {
            // A denied command without a first argument cannot match a subcommand entry, so it is
            // refused.
            if (c->argc < 2) return ACL_DENIED_CMD;
            auto it = u->allowed_subcommands.find(cmd->id);
            if (it == u->allowed_subcommands.end()) return ACL_DENIED_CMD;
            robj *arg = getDecodedObject(c->argv[1]);
            sds a = static_cast<sds>(arg->ptr);
            bool found = false;
            for (auto &allowed : it->second)
                if (allowed.size() == sdslen(a) && !strncasecmp(allowed.data(), a, allowed.size())) found = true;
            decrRefCount(arg);
            if (!found) return ACL_DENIED_CMD;
        }
    }
    // Keys are checked only for users without allkeys and for commands that declare key positions
    // or have a key finder.
    if (!(u->flags & USER_FLAG_ALLKEYS) && (cmd->firstkey || cmd->getkeys_proc)) {
        /* Keys at first/last/step are walked in place; the rest need the
         * command's own key finder. */
        if (!cmd->getkeys_proc && !(cmd->flags & (CMD_MODULE | CMD_MODULE_GETKEYS)) && cmd->keystep > 0) {
            // A negative lastkey counts from the end: with lastkey -1 and 4 arguments the last key
            // is at index 3. pos stays below argc even when the declared range reaches further.
            int last = cmd->lastkey < 0 ? c->argc + cmd->lastkey : cmd->lastkey;
            for (int pos = cmd->firstkey; pos <= last && pos < c->argc; pos += cmd->keystep)
                if (!keyAllowed(u, c->argv[pos])) {
                    if (keyidxptr) *keyidxptr = pos;
                    return ACL_DENIED_KEY;
                }
        } else {
            getKeysResult result;
            // Key positions come from the command's own key finder, as argument indexes.
            int numkeys = getKeysFromCommand(cmd, c->argv, c->argc, &result);
            for (int j = 0; j < numkeys; j++)
                if (!keyAllowed(u, c->argv[result.keys[j]])) {
                    if (keyidxptr) *keyidxptr = result.keys[j];
                    return ACL_DENIED_KEY;
                }
        }
    }
    return ACL_OK;
}

// Returns 1 when the decoded argument passes channelAllowed for u.
static int checkChannelArg(user *u, robj *o, bool literal) {
    robj *d = getDecodedObject(o);
    sds s = static_cast<sds>(d->ptr);
    bool ok = channelAllowed(u, s, sdslen(s), literal);
    decrRefCount(d);
    return ok;
}

/* The checks of a user with limits (ACLCheckAllPerm). */
[[gnu::noinline]] static int ACLCheckLimitedUserPerm(client *c, int *idxptr) {
    user *u = c->user;
    int res = ACLCheckCommandPerm(c, idxptr);
    // Channels are checked only after the command and key checks pass, and never for users with
    // all channels.
    if (res != ACL_OK || (u->flags & USER_FLAG_ALLCHANNELS)) return res;
    zolvaCommandProc *proc = c->cmd->proc;
    // PUBLISH needs its channel to match an allowed pattern as a glob. PSUBSCRIBE needs each
    // pattern to be exactly an allowed one, and SUBSCRIBE needs each channel to match as a glob.
    if (proc == publishCommand) {
        if (!checkChannelArg(u, c->argv[1], false)) {
            if (idxptr) *idxptr = 1;
            return ACL_DENIED_CHANNEL;
        }
    } else if (proc == subscribeCommand || proc == psubscribeCommand) {
        bool literal = proc == psubscribeCommand;
        for (int j = 1; j < c->argc; j++)
            if (!checkChannelArg(u, c->argv[j], literal)) {
                if (idxptr) *idxptr = j;
                return ACL_DENIED_CHANNEL;
            }
    }
    return ACL_OK;
}

/* A user allowed everything, the usual one, costs a load and a compare. */
int ACLCheckAllPerm(client *c, int *idxptr) {
    // No user means no check.
    constexpr uint64_t all = USER_FLAG_ALLCOMMANDS | USER_FLAG_ALLKEYS | USER_FLAG_ALLCHANNELS;
    user *u = c->user;
    if (!u || (u->flags & all) == all) return ACL_OK;
    return ACLCheckLimitedUserPerm(c, idxptr);
}

/* ======================================================================== */
/* The log                                                                  */
/* ======================================================================== */

void addACLLogEntry(client *c, int reason, int argpos, sds username) {
    // Records one refusal. The object is the command name for a command refusal, otherwise the
    // refused argument; the username is the one given, or else the client's user's name.
    ACLLogEntry e;
    e.count = 1;
    e.reason = reason;
    e.context = (c->flags & CLIENT_SCRIPT) ? ACL_LOG_CTX_LUA
                : (c->flags & CLIENT_MULTI) ? ACL_LOG_CTX_MULTI
                                            : ACL_LOG_CTX_TOPLEVEL;
    if (reason == ACL_DENIED_CMD) {
        e.object = c->cmd ? c->cmd->name : "";
    } else if (argpos >= 0 && argpos < c->argc) {
        robj *o = getDecodedObject(c->argv[argpos]);
        size_t len = sdslen(static_cast<sds>(o->ptr));
        // Objects and given usernames are cut at ACL_LOG_OBJECT_MAX bytes. Two long arguments that
        // share their first 4096 bytes therefore merge into one entry.
        e.object.assign(static_cast<sds>(o->ptr), len < ACL_LOG_OBJECT_MAX ? len : ACL_LOG_OBJECT_MAX);
        decrRefCount(o);
    }
    if (username)
        e.username.assign(username, sdslen(username) < ACL_LOG_OBJECT_MAX ? sdslen(username) : ACL_LOG_OBJECT_MAX);
    else if (c->user)
        e.username = c->user->name;
    e.ctime = mstime();
    /* A script's command is logged with the client that ran the script. */
    client *realclient = (c->flags & CLIENT_SCRIPT) && server.lua_caller ? server.lua_caller : c;
    sds info = catClientInfoString(sdsempty(), realclient);
    e.cinfo.assign(info, sdslen(info));
    sdsfree(info);

    // Scans at most ACL_LOG_MERGE_WINDOW of the newest entries. A match takes the new time and
    // client info, gains one on its count, and moves to the front.
    int seen = 0;
    for (auto it = ACLLog.begin(); it != ACLLog.end() && seen < ACL_LOG_MERGE_WINDOW; ++it, ++seen) {
        if (it->reason == e.reason && it->context == e.context && it->object == e.object &&
            it->username == e.username && e.ctime - it->ctime <= ACL_LOG_GROUPING_MAX_TIME_DELTA &&
            it->ctime - e.ctime <= ACL_LOG_GROUPING_MAX_TIME_DELTA) {
            ACLLogEntry merged = std::move(*it);
            merged.count++;
            merged.ctime = e.ctime;
            merged.cinfo = std::move(e.cinfo);
            ACLLog.erase(it);
            ACLLog.push_front(std::move(merged));
            return;
        }
    }
    ACLLog.push_front(std::move(e));
    while ((long long)ACLLog.size() > server.acllog_max_len) ACLLog.pop_back();
}

/* ======================================================================== */
/* ACL file and configuration                                               */
/* ======================================================================== */

sds ACLLoadFromFile(const char *filename) {
    // Parses the whole file into a scratch table and swaps it in only when no line fails. It
    // returns null on success, or an sds listing every error found.
    FILE *fp = fopen(filename, "r");
    if (!fp) return sdscatprintf(sdsempty(), "Error loading ACLs, opening file '%s': %s", filename, strerror(errno));
    sds content = sdsempty();
    char buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) content = sdscatlen(content, buf, n);
    // A read error discards what was read, so a partly read file is never applied.
    int readerr = ferror(fp);
    fclose(fp);
    if (readerr) {
        sdsfree(content);
        return sdscatprintf(sdsempty(), "Error loading ACLs, opening file '%s': %s", filename, "read error");
    }

    int numlines = 0;
    sds *lines = sdssplitlen(content, (ssize_t)sdslen(content), "\n", 1, &numlines);
    sdsfree(content);

    // The scratch table starts with a full default user, so a file without a "user default" line
    // leaves the default with all rights and no password.
    rax *fresh = raxNew();
    user *newdefault = createDefaultUser();
    raxInsert(fresh, (const unsigned char *)"default", 7, newdefault, nullptr);
    sds errors = sdsempty();

    for (int i = 0; i < numlines; i++) {
        int linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (sdslen(lines[i]) == 0) continue;
        int argc = 0;
        // sdssplitargs returns null on unbalanced quotes. That line is reported and skipped, and
        // the other lines are still checked.
        sds *argv = sdssplitargs(lines[i], &argc);
        if (!argv) {
            errors = sdscatprintf(errors, "%s:%d: unbalanced quotes in acl line. ", filename, linenum);
            continue;
        }
        if (argc < 2 || strcmp(argv[0], "user") != 0) {
            errors = sdscatprintf(errors, "%s:%d should start with user keyword followed by the username. ",
                                  filename, linenum);
            sdsfreesplitres(argv, argc);
            continue;
        }
        if (!validUsername(argv[1], sdslen(argv[1]))) {
            errors = sdscatprintf(errors, "'%s:%d: username '%s' contains invalid characters. ", filename, linenum,
                                  argv[1]);
            sdsfreesplitres(argv, argc);
            continue;
        }
        std::string name(argv[1], sdslen(argv[1]));
        user *scratch = scratchUser(name);
        bool bad = false;
        // Every rule of a line is tried, even after one fails, so that all of the line's errors
        // appear in the report.
        for (int j = 2; j < argc; j++) {
            if (ACLSetUser(scratch, argv[j], (ssize_t)sdslen(argv[j])) != C_OK) {
                errors = sdscatprintf(errors, "%s:%d: %s. ", filename, linenum, ACLSetUserStringError());
                bad = true;
            }
        }
        sdsfreesplitres(argv, argc);
        if (bad) {
            delete scratch;
            continue;
        }
        // A later line for the same name replaces the earlier user's rules entirely; it does not
        // add to them.
        user *old = lookupUser(fresh, name);
        if (old) {
            copyUserRules(old, scratch);
            delete scratch;
        } else {
            raxInsert(fresh, (const unsigned char *)name.data(), name.size(), scratch, nullptr);
        }
    }
    sdsfreesplitres(lines, numlines);

    // Any error discards the whole scratch table, and the rules in force stay as they were.
    if (sdslen(errors)) {
        forEachUser(fresh, [](user *u) { delete u; });
        raxFree(fresh);
        return sdscat(errors,
                      "WARNING: ACL errors detected, no change to the previously active ACL rules was performed");
    }
    sdsfree(errors);

    /* Clients authenticated as default keep their user object. */
    user *nd = lookupUser(fresh, "default");
    // DefaultUser takes the loaded rules in place, so its address, which clients hold, does not
    // change.
    copyUserRules(DefaultUser, nd);
    delete nd;
    // The default entry now points at DefaultUser, in place of the deleted nd.
    raxInsert(fresh, (const unsigned char *)"default", 7, DefaultUser, nullptr);
    rax *old = Users;
    Users = fresh;
    // Every other old user is freed and its clients closed, even a user the file defines again
    // under the same name, because the new table holds new objects.
    freeUserTable(old, DefaultUser);
    return nullptr;
}

// Writes one "user" line per user, in name order. Returns C_OK, or C_ERR after logging the failing
// step.
int ACLSaveToFile(const char *filename) {
    sds acl = sdsempty();
    forEachUser(Users, [&](user *u) {
        sds line = userLine(u);
        acl = sdscatsds(acl, line);
        acl = sdscatlen(acl, "\n", 1);
        sdsfree(line);
    });
    // The temporary name uses the target path plus pid and time, so it sits in the same directory
    // and rename can replace the file in one step.
    sds tmpfilename = sdscatfmt(sdsempty(), "%s.tmp-%i-%I", filename, (int)getpid(), (long long)mstime());
    int res = C_ERR;
    // O_EXCL refuses to reuse a file that already exists under the temporary name.
    int fd = open(tmpfilename, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Opening temp ACL file for ACL SAVE: %s", strerror(errno));
    } else {
        size_t off = 0;
        bool ok = true;
        while (off < sdslen(acl)) {
            ssize_t w = write(fd, acl + off, sdslen(acl) - off);
            // EINTR retries the write; a zero-byte write is treated as a failure, so the loop
            // cannot spin forever.
            if (w <= 0) {
                if (w == -1 && errno == EINTR) continue;
                serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", w == -1 ? strerror(errno) : "short write");
                ok = false;
                break;
            }
            off += (size_t)w;
        }
        // The data is synced before the rename, so the file that replaces the old one is already
        // on disk.
        if (ok && fsync(fd) == -1) {
            serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", strerror(errno));
            ok = false;
        }
        close(fd);
        if (ok && rename(tmpfilename, filename) == -1) {
            serverLog(LL_WARNING, "Renaming ACL file for ACL SAVE: %s", strerror(errno));
            ok = false;
        }
        if (ok)
            res = C_OK;
        else
            unlink(tmpfilename);
    }
    sdsfree(tmpfilename);
    sdsfree(acl);
    return res;
}

static void aclStartupError(void) {
    serverLog(LL_WARNING, "Critical error while loading ACLs. Exiting.");
    exit(1);
}

// Startup order: create the table, apply requirepass, then apply "user" lines from the
// configuration or an ACL file, but never both. A "user default" line or the file replaces the
// default user's rules, requirepass included.
void ACLLoadUsersAtStartup(void) {
    ACLInit();
    if (server.requirepass) ACLUpdateDefaultUserPassword(server.requirepass);
    bool have_file = server.acl_filename && server.acl_filename[0];
    bool have_lines = configUserLines && listLength(configUserLines) > 0;
    if (have_file && have_lines) {
        serverLog(LL_WARNING,
                  "Configuring Zolva with users defined in zolva.conf and at the same setting an ACL file path is "
                  "invalid. This setup is very likely to lead to configuration errors and security holes, please "
                  "define either an ACL file or declare users directly in your zolva.conf, but not both.");
        exit(1);
    }
    if (have_lines) {
        listIter li;
        listNode *ln;
        listRewind(configUserLines, &li);
        while ((ln = listNext(&li)) != nullptr) {
            auto *l = static_cast<configDeferredLine *>(listNodeValue(ln));
            // Lines with fewer than two words name no user and are skipped here.
            if (l->argc < 2) continue;
            sds name = l->argv[1];
            if (!validUsername(name, sdslen(name))) {
                serverLog(LL_WARNING, "Spaces not allowed in ACL usernames");
                aclStartupError();
            }
            std::string n(name, sdslen(name));
            user *scratch = scratchUser(n);
            for (int j = 2; j < l->argc; j++) {
                if (ACLSetUser(scratch, l->argv[j], (ssize_t)sdslen(l->argv[j])) != C_OK) {
                    /* A password rule is not written to the log. */
                    const char *shown = (l->argv[j][0] == '>' || l->argv[j][0] == '<') ? "(redacted)" : l->argv[j];
                    serverLog(LL_WARNING, "Error loading ACL rule '%s' for the user named '%s': %s", shown, name,
                              ACLSetUserStringError());
                    delete scratch;
                    aclStartupError();
                }
            }
            // A name declared twice keeps only its last line's rules, applied to the user object
            // already in the table.
            user *existing = lookupUser(Users, n);
            if (existing) {
                copyUserRules(existing, scratch);
                delete scratch;
            } else {
                raxInsert(Users, (const unsigned char *)n.data(), n.size(), scratch, nullptr);
                existing = scratch;
            }
            if (!(existing->flags & USER_FLAG_ENABLED))
                serverLog(LL_NOTICE,
                          "The user '%s' is disabled (there is no 'on' modifier in the user description). Make sure "
                          "this is not a configuration error.",
                          name);
        }
    }
    // Any error in the file aborts startup, so the server never runs on a partial rule set.
    if (have_file) {
        sds errors = ACLLoadFromFile(server.acl_filename);
        if (errors) {
            serverLog(LL_WARNING, "Aborting Zolva startup because of ACL errors: %s", errors);
            sdsfree(errors);
            exit(1);
        }
    }
}

// Checks one configuration "user" line on a scratch user that is then discarded. Returns null, or
// the first error's text.
sds ACLCheckConfigUserLine(sds *argv, int argc) {
    if (argc < 2) return sdsnew("Missing user name");
    if (!validUsername(argv[1], sdslen(argv[1])))
        return sdscatprintf(sdsempty(), "Error in user declaration '%s': %s", argv[1],
                            "Spaces not allowed in ACL usernames");
    user *scratch = scratchUser(std::string(argv[1], sdslen(argv[1])));
    sds err = nullptr;
    for (int j = 2; j < argc && !err; j++) {
        // Unknown command or category names (ENOENT) do not fail this check; any other refused
        // rule does.
        if (ACLSetUser(scratch, argv[j], (ssize_t)sdslen(argv[j])) != C_OK && errno != ENOENT)
            err = sdscatprintf(sdsempty(), "Error in user declaration '%s': %s", argv[1], ACLSetUserStringError());
    }
    delete scratch;
    return err;
}

void rewriteConfigUserOption(rewriteConfigState *state) {
    if (!Users) return;
    // One "user" line per user, in name order, in the same form ACL SAVE writes.
    forEachUser(Users, [&](user *u) { rewriteConfigRewriteLine(state, "user", userLine(u), 1); });
}

/* ======================================================================== */
/* ACL command                                                              */
/* ======================================================================== */

static void addReplyStringList(client *c, const std::vector<std::string> &v, bool all) {
    // A user with the all-flag is shown as the single pattern "*", whatever its list holds.
    if (all) {
        addReplyArrayLen(c, 1);
        addReplyBulkCBuffer(c, "*", 1);
        return;
    }
    addReplyArrayLen(c, (long)v.size());
    for (auto &s : v) addReplyBulkCBuffer(c, s.data(), s.size());
}

// Works on a copy, so a failing rule leaves an existing user unchanged and a new name
// unregistered.
static void aclSetUserCommand(client *c) {
    /* Passwords among the rules must not reach the slow log or monitors. */
    if (redactClientCommandArgument)
        for (int j = 2; j < c->argc; j++) redactClientCommandArgument(c, j);
    sds name = static_cast<sds>(c->argv[2]->ptr);
    if (!validUsername(name, sdslen(name))) {
        addReplyError(c, "Usernames can't contain spaces or null characters");
        return;
    }
    std::string n(name, sdslen(name));
    user *existing = lookupUser(Users, n);
    // A new user starts from newUser's state, the same starting point the file and configuration
    // loaders use.
    user copy;
    if (existing)
        copy = *existing;
    else {
        user *fresh = newUser(n.data(), n.size());
        copy = *fresh;
        delete fresh;
    }
    for (int j = 3; j < c->argc; j++) {
        robj *r = getDecodedObject(c->argv[j]);
        sds rule = static_cast<sds>(r->ptr);
        if (ACLSetUser(&copy, rule, (ssize_t)sdslen(rule)) != C_OK) {
            const char *err = ACLSetUserStringError();
            addReplyErrorFormat(c, "Error in ACL SETUSER modifier '%s': %s", rule, err);
            decrRefCount(r);
            return;
        }
        decrRefCount(r);
    }
    if (existing) {
        // Compares the old channel rules with the new ones before they are assigned. Clients keep
        // their pointer, because the new rules are copied into the same object.
        ACLKillPubsubClientsIfNeeded(existing, &copy);
        *existing = copy;
    } else {
        user *u = new user(copy);
        raxInsert(Users, (const unsigned char *)n.data(), n.size(), u, nullptr);
    }
    addReply(c, shared.ok);
}

static void aclGetUserCommand(client *c) {
    sds name = static_cast<sds>(c->argv[2]->ptr);
    user *u = ACLGetUserByName(name, sdslen(name));
    if (!u) {
        addReplyNull(c);
        return;
    }
    // The reply is a map of five fields: flags, passwords, commands, keys and channels.
    addReplyMapLen(c, 5);
    addReplyBulkCString(c, "flags");
    int nflags = 0;
    for (auto &f : ACLUserFlags)
        if (u->flags & f.flag) nflags++;
    // The flags are sent as a set, in ACLUserFlags order.
    addReplySetLen(c, nflags);
    for (auto &f : ACLUserFlags)
        if (u->flags & f.flag) addReplyBulkCString(c, f.name);
    addReplyBulkCString(c, "passwords");
    addReplyStringList(c, u->passwords, false);
    addReplyBulkCString(c, "commands");
    addReplyBulkSds(c, ACLDescribeUserCommandRules(u));
    addReplyBulkCString(c, "keys");
    addReplyStringList(c, u->patterns, u->flags & USER_FLAG_ALLKEYS);
    addReplyBulkCString(c, "channels");
    addReplyStringList(c, u->channels, u->flags & USER_FLAG_ALLCHANNELS);
}

static void aclLogCommand(client *c) {
    // Shows 10 entries by default. "RESET" clears the log, a negative count shows none, and any
    // count above the log's size shows every entry.
    long count = 10;
    if (c->argc == 3) {
        if (!strcasecmp(static_cast<char *>(c->argv[2]->ptr), "reset")) {
            ACLLog.clear();
            addReply(c, shared.ok);
            return;
        }
        if (getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
        if (count < 0) count = 0;
    }
    if ((size_t)count > ACLLog.size()) count = (long)ACLLog.size();
    addReplyArrayLen(c, count);
    long long now = mstime();
    static const char *reasons[] = {"", "command", "key", "auth", "channel"};
    static const char *contexts[] = {"toplevel", "lua", "multi"};
    for (long j = 0; j < count; j++) {
        const ACLLogEntry &e = ACLLog[(size_t)j];
        addReplyMapLen(c, 7);
        addReplyBulkCString(c, "count");
        addReplyLongLong(c, e.count);
        addReplyBulkCString(c, "reason");
        // Reason codes outside 1 to 4 are shown as "unknown".
        addReplyBulkCString(c, e.reason >= 1 && e.reason <= 4 ? reasons[e.reason] : "unknown");
        addReplyBulkCString(c, "context");
        addReplyBulkCString(c, contexts[e.context]);
        addReplyBulkCString(c, "object");
        addReplyBulkCBuffer(c, e.object.data(), e.object.size());
        addReplyBulkCString(c, "username");
        addReplyBulkCBuffer(c, e.username.data(), e.username.size());
        addReplyBulkCString(c, "age-seconds");
        // The age is the difference of two millisecond clocks, shown in seconds with fractions.
        addReplyDouble(c, (double)(now - e.ctime) / 1000);
        addReplyBulkCString(c, "client-info");
        addReplyBulkCBuffer(c, e.cinfo.data(), e.cinfo.size());
    }
}

static const char *aclNoFileText =
    "This Zolva instance is not configured to use an ACL file. You may want to specify users via the ACL SETUSER "
    "command and then issue a CONFIG REWRITE (assuming you have a Zolva configuration file set) in order to store "
    "users in the Zolva configuration.";

// Dispatches ACL subcommands by name, ignoring case, each with its own argument count; any other
// form gets a syntax error.
void aclCommand(client *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "setuser") && c->argc >= 3) {
        aclSetUserCommand(c);
    } else if (!strcasecmp(sub, "deluser") && c->argc >= 3) {
        // Every name is checked before any deletion, so a request that includes "default" deletes
        // nothing.
        for (int j = 2; j < c->argc; j++) {
            if (!strcmp(static_cast<char *>(c->argv[j]->ptr), "default")) {
                addReplyError(c, "The 'default' user cannot be removed");
                return;
            }
        }
        long long deleted = 0;
        for (int j = 2; j < c->argc; j++) {
            sds name = static_cast<sds>(c->argv[j]->ptr);
            void *old = nullptr;
            // Unknown names are skipped. The reply counts only the users actually removed, whose
            // clients are also closed.
            if (raxRemove(Users, (const unsigned char *)name, sdslen(name), &old)) {
                ACLFreeUserAndKillClients(static_cast<user *>(old));
                deleted++;
            }
        }
        addReplyLongLong(c, deleted);
    } else if (!strcasecmp(sub, "getuser") && c->argc == 3) {
        aclGetUserCommand(c);
    } else if ((!strcasecmp(sub, "list") || !strcasecmp(sub, "users")) && c->argc == 2) {
        bool justnames = !strcasecmp(sub, "users");
        // The reply length is the table size, because every user produces one element.
        addReplyArrayLen(c, (long)raxSize(Users));
        forEachUser(Users, [&](user *u) {
            if (justnames) {
                addReplyBulkCBuffer(c, u->name.data(), u->name.size());
                return;
            }
            sds line = sdsnew("user ");
            line = sdscatlen(line, u->name.data(), u->name.size());
            line = sdscatlen(line, " ", 1);
            sds desc = ACLDescribeUser(u);
            line = sdscatsds(line, desc);
            sdsfree(desc);
            addReplyBulkSds(c, line);
        });
    } else if (!strcasecmp(sub, "whoami") && c->argc == 2) {
        if (c->user)
            addReplyBulkCBuffer(c, c->user->name.data(), c->user->name.size());
        else
            addReplyNull(c);
    } else if (!strcasecmp(sub, "load") && c->argc == 2) {
        if (!server.acl_filename || !server.acl_filename[0]) {
            addReplyError(c, aclNoFileText);
            return;
        }
        sds errors = ACLLoadFromFile(server.acl_filename);
        if (!errors) {
            addReply(c, shared.ok);
        } else {
            addReplyErrorSds(c, errors);
        }
    } else if (!strcasecmp(sub, "save") && c->argc == 2) {
        if (!server.acl_filename || !server.acl_filename[0]) {
            addReplyError(c, aclNoFileText);
            return;
        }
        if (ACLSaveToFile(server.acl_filename) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyError(c, "There was an error trying to save the ACLs. Please check the server logs for more "
                             "information");
    } else if (!strcasecmp(sub, "cat") && c->argc == 2) {
        addReplyArrayLen(c, commandCategoryCount);
        for (auto &cat : commandCategories) addReplyBulkCString(c, cat.name);
    } else if (!strcasecmp(sub, "cat") && c->argc == 3) {
        sds name = static_cast<sds>(c->argv[2]->ptr);
        uint64_t flag = categoryFlagByName(name, sdslen(name));
        if (!flag) {
            addReplyErrorFormat(c, "Unknown category '%s'", name);
            return;
        }
        void *dl = addReplyDeferredLen(c);
        long n = 0;
        forEachCommand([&](zolvaCommand *cmd) {
            if (!(cmd->flags & flag)) return;
            addReplyBulkCString(c, cmd->name);
            n++;
        });
        setDeferredArrayLen(c, dl, n);
    } else if (!strcasecmp(sub, "genpass") && (c->argc == 2 || c->argc == 3)) {
        constexpr long GENPASS_MAX_BITS = 4096;
        long bits = 256;
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &bits, nullptr) != C_OK) return;
        if (bits <= 0 || bits > GENPASS_MAX_BITS) {
            addReplyErrorFormat(c,
                                "ACL GENPASS argument must be the number of bits for the output password, a positive "
                                "number up to %ld",
                                GENPASS_MAX_BITS);
            return;
        }
        // One hex digit carries 4 bits, rounded up: 256 bits give 64 characters and 10 bits give
        // 3.
        size_t chars = (size_t)(bits + 3) / 4;
        // 4096 bits need at most 1024 characters, so the buffer always fits, with one byte to
        // spare.
        char buf[GENPASS_MAX_BITS / 4 + 1];
        getRandomHexChars(buf, chars);
        addReplyBulkCBuffer(c, buf, chars);
    } else if (!strcasecmp(sub, "log") && (c->argc == 2 || c->argc == 3)) {
        aclLogCommand(c);
    } else if (!strcasecmp(sub, "help") && c->argc == 2) {
        const char *help[] = {
            "CAT [<category>]",
            "    List all commands that belong to <category>, or all command categories",
            "    when no category is specified.",
            "DELUSER <username> [<username> ...]",
            "    Delete a list of users.",
            "GETUSER <username>",
            "    Get the user's details.",
            "GENPASS [<bits>]",
            "    Generate a secure 256-bit user password. The optional `bits` argument can",
            "    be used to specify a different size.",
            "LIST",
            "    Show users details in config file format.",
            "LOAD",
            "    Reload users from the ACL file.",
            "LOG [<count> | RESET]",
            "    Show the ACL log entries.",
            "SAVE",
            "    Save the current config to the ACL file.",
            "SETUSER <username> <attribute> [<attribute> ...]",
            "    Create or modify a user with the specified attributes.",
            "USERS",
            "    List all the registered usernames.",
            "WHOAMI",
            "    Return the current connection username.",
            nullptr};
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
