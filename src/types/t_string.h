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

/* Expiry argument units. */
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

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
