/* t_string: the string commands.
 *
 * A string value is one binary-safe byte string per key, which the INCR
 * family reads as a signed 64-bit integer and INCRBYFLOAT as an extended
 * precision float. Every command here validates all of its arguments and
 * replies its error before it changes anything (the one exception is
 * SET ... GET, which has replied the old value before it sets).
 *
 * What is propagated is always deterministic: relative expiry times leave as
 * PX milliseconds, absolute ones as PXAT, INCRBYFLOAT as SET ... KEEPTTL with
 * the formatted result, GETEX and GETDEL as the PEXPIRE / PEXPIREAT /
 * PERSIST / DEL / UNLINK that describes what they changed.
 *
 * Growth through APPEND and SETRANGE is bounded by proto-max-bulk-len, except
 * for commands arriving from our master, which are always applied. */
#pragma once

#include "core/server.h"

/* SET / GETEX option bits (internal, only distinct). */
#define OBJ_NO_FLAGS 0
#define OBJ_SET_NX (1 << 0)
#define OBJ_SET_XX (1 << 1)
#define OBJ_EX (1 << 2)
#define OBJ_PX (1 << 3)
#define OBJ_KEEPTTL (1 << 4)
#define OBJ_SET_GET (1 << 5)
#define OBJ_EXAT (1 << 6)
#define OBJ_PXAT (1 << 7)
#define OBJ_PERSIST (1 << 8)

/* Expiry argument units. */
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

/* Which grammar parseExtendedStringArgumentsOrReply applies. */
#define COMMAND_GET 0
#define COMMAND_SET 1

/* C_ERR (with the error replied) when a string would grow past
 * proto-max-bulk-len by adding `append` bytes to `size`. */
int checkStringLength(client *c, long long size, long long append);

int parseExtendedStringArgumentsOrReply(client *c, int *flags, int *unit, robj **expire, int command_type);
/* expire may be null; ok_reply / abort_reply null select the defaults
 * (+OK, and the null of the client's protocol). */
void setGenericCommand(client *c, int flags, robj *key, robj *val, robj *expire, int unit, robj *ok_reply,
                       robj *abort_reply);
/* Replies the value of argv[1]; C_ERR only after a wrong-type error. */
int getGenericCommand(client *c);
void incrDecrCommand(client *c, long long incr);
void msetGenericCommand(client *c, int nx);
void stralgoLCS(client *c);

void getCommand(client *c);
void getexCommand(client *c);
void getdelCommand(client *c);
void getsetCommand(client *c);
void setCommand(client *c);
void setnxCommand(client *c);
void setexCommand(client *c);
void psetexCommand(client *c);
void appendCommand(client *c);
void strlenCommand(client *c);
void setrangeCommand(client *c);
void getrangeCommand(client *c);
void incrCommand(client *c);
void decrCommand(client *c);
void incrbyCommand(client *c);
void decrbyCommand(client *c);
void incrbyfloatCommand(client *c);
void mgetCommand(client *c);
void msetCommand(client *c);
void msetnxCommand(client *c);
void stralgoCommand(client *c);
