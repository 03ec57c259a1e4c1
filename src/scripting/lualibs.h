/* lualibs: the struct and cmsgpack libraries of the scripting engine.
 *
 * struct packs and unpacks binary records by a format string (endianness,
 * alignment, integers of 1 to 32 bytes, floats, fixed and zero-terminated
 * strings); cmsgpack encodes Lua values to MessagePack and back. Both read
 * bytes a client sent: every length is checked against the input before it
 * is used, nesting is bounded, and a bad input is a Lua error. */
#pragma once

struct lua_State;

int luaopen_struct(lua_State *L);
int luaopen_cmsgpack(lua_State *L);
