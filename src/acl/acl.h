/* acl: users, passwords and the permission check of every command.
 *
 * Every connection acts as a user (client->user; null for internal clients,
 * which may do anything). A user is a name, on/off, password hashes, a
 * 1024-bit map of allowed command ids (the command's table position) with
 * optional allowed first arguments, key patterns and channel patterns.
 *
 * Guarantees:
 *   - No clear-text password is kept: passwords are hashed on arrival
 *     (SHA-256, lower-case hex) and compared in constant time.
 *   - A rule list is applied to a copy: a failing rule changes nothing.
 *     ACL LOAD builds a whole new set and swaps it in only when every line
 *     is valid.
 *   - ACLDescribeUser gives rules that, applied to a new user, rebuild the
 *     same flags, hashes, patterns and command map.
 *   - The user named "default" always exists and keeps its address, so
 *     clients pointing to it stay valid across ACL LOAD.
 *
 * The core reaches this module only through the weak entry points below,
 * so builds without it keep the one-user behaviour of "requirepass". */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/sds.h"
#include "core/server.h"

/* User flags, in the order GETUSER lists them. */
#define USER_FLAG_ENABLED (1 << 0)
#define USER_FLAG_DISABLED (1 << 1)
#define USER_FLAG_ALLKEYS (1 << 2)
#define USER_FLAG_ALLCOMMANDS (1 << 3)
#define USER_FLAG_NOPASS (1 << 4)
#define USER_FLAG_ALLCHANNELS (1 << 5)
#define USER_FLAG_SANITIZE_PAYLOAD (1 << 6)
#define USER_FLAG_SANITIZE_PAYLOAD_SKIP (1 << 7)

#define USER_COMMAND_BITS_COUNT 1024
/* Bit 1023 is no command: set by +@all, it lets the user run commands
 * created later. */
#define USER_COMMAND_FUTURE_BIT (USER_COMMAND_BITS_COUNT - 1)

/* Permission check results. */
#define ACL_OK 0
#define ACL_DENIED_CMD 1
#define ACL_DENIED_KEY 2
#define ACL_DENIED_AUTH 3
#define ACL_DENIED_CHANNEL 4

/* Contexts of a log entry. */
#define ACL_LOG_CTX_TOPLEVEL 0
#define ACL_LOG_CTX_LUA 1
#define ACL_LOG_CTX_MULTI 2

struct user {
    std::string name;
    uint64_t flags = 0;
    uint64_t allowed_commands[USER_COMMAND_BITS_COUNT / 64] = {};
    /* Command id -> allowed first arguments (lower case), only for commands
     * whose bit is clear. */
    std::map<int, std::vector<std::string>> allowed_subcommands;
    std::vector<std::string> passwords; /* hex digests */
    std::vector<std::string> patterns;
    /* Per key pattern: the length of its literal part when it is "literal*"
     * (a prefix test then decides), else -1. */
    std::vector<int> pattern_prefix;
    std::vector<std::string> channels;
};

extern user *DefaultUser;

/* Start-up: the empty set and the default user (+@all ~* &* on nopass). */
__attribute__((weak)) void ACLInit(void);
/* After the configuration: "requirepass", the "user" lines, then the ACL
 * file. Any error ends the process with status 1. */
__attribute__((weak)) void ACLLoadUsersAtStartup(void);
/* A fresh client's user: the default one, authenticated exactly when the
 * default user is on and nopass. Also RESET. */
__attribute__((weak)) void ACLSetClientDefaultUser(client *c);
/* True when clients need no AUTH: the default user is on and nopass. */
__attribute__((weak)) int ACLDefaultUserIsOpen(void);
/* HELLO AUTH and AUTH: C_OK and the client switched, or C_ERR with a log
 * entry. */
__attribute__((weak)) int ACLAuthenticateUser(client *c, robj *username, robj *password);
/* ACL_OK or the reason; *idxptr is the refused argument's position. */
__attribute__((weak)) int ACLCheckAllPerm(client *c, int *idxptr);
/* Records a refusal (reason ACL_DENIED_*, argpos as given by the check);
 * username only for ACL_DENIED_AUTH. */
__attribute__((weak)) void addACLLogEntry(client *c, int reason, int argpos, sds username);
/* The client's user name for CLIENT LIST, or null for none. */
inline const char *ACLClientUserName(client *c) { return c->user ? c->user->name.c_str() : nullptr; }
/* A "user <name> <rules...>" configuration line, checked on a scratch user
 * (unknown commands and categories pass: modules may add them later):
 * null, or the error text (a new sds). */
__attribute__((weak)) sds ACLCheckConfigUserLine(sds *argv, int argc);
/* Looks a user up by exact name; null when unknown. */
__attribute__((weak)) user *ACLGetUserByName(const char *name, size_t len);

/* --- Rules (for the tests and the file loader) ------------------------------ */

/* A new user, not in the table: off, no passwords, keys or commands. */
user *ACLCreateUnlinkedUser(const char *name);
void ACLFreeUser(user *u);
/* Applies one rule. C_OK, or C_ERR with errno set to one of the kinds
 * ACLSetUserStringError describes. */
int ACLSetUser(user *u, const char *op, ssize_t oplen);
const char *ACLSetUserStringError(void);
sds ACLDescribeUser(user *u);
sds ACLDescribeUserCommandRules(user *u);
int ACLCheckUserCredentials(robj *username, robj *password);
int ACLUserCanExecuteFutureCommands(user *u);

sds ACLLoadFromFile(const char *filename); /* null on success, else the errors */
int ACLSaveToFile(const char *filename);
/* "requirepass": resetpass, then nopass (null or empty) or >password. */
__attribute__((weak)) void ACLUpdateDefaultUserPassword(sds password);

void authCommand(client *c);
void aclCommand(client *c);
