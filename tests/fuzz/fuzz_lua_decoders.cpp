/* The decoders a script can feed with client bytes, called directly in the
 * scripting engine's interpreter (scriptingInit, no server running):
 * cjson.decode, cmsgpack.unpack / unpack_limit and struct.unpack. The first
 * byte picks the decoder; for struct, the format runs up to the first NUL
 * byte and the data is the rest; for unpack_limit two bytes give the limit
 * and the offset.
 * Checks: no crash or sanitizer report (deep nesting is an error, not a
 * stack overflow); a decoded value encodes and decodes back to an equal
 * value (cjson numbers to its 14 printed digits, msgpack values exactly,
 * below the encoder's nesting limit); struct.unpack ends where
 * struct.size says a format without variable-length items ends. */
#include <algorithm>
#include <cmath>
#include <string>

#include "acl/acl.h"
#include "core/config.h"
#include "core/server.h"
#include "fuzz.h"
#include "scripting/scripting.h"

extern "C" {
#include "lua.h"
}

namespace {

/* Far above what the checks below look at, far below the fuzzer's. */
constexpr size_t MAX_LUA_BYTES = 64 * 1024 * 1024;
/* The msgpack encoder writes tables deeper than this as nil. */
constexpr int MSGPACK_ENCODE_DEPTH = 16;

lua_State *setUp() {
    static bool done = false;
    if (!done) {
        initServerConfig();
        if (ACLInit) ACLInit();
        server.verbosity = LL_WARNING + 1;
        scriptingSetRunBounds(0, MAX_LUA_BYTES);
        scriptingInit(1);
        done = true;
    }
    return server.lua;
}

/* Pushes lib.fn. */
void pushFunction(lua_State *L, const char *lib, const char *fn) {
    lua_getglobal(L, lib);
    lua_getfield(L, -1, fn);
    lua_remove(L, -2);
}

/* Calls lib.fn with the nargs values on top; leaves its results (and
 * returns their count) or nothing (returning -1) on error. */
int call(lua_State *L, const char *lib, const char *fn, int nargs) {
    int base = lua_gettop(L) - nargs;
    pushFunction(L, lib, fn);
    lua_insert(L, base + 1);
    if (lua_pcall(L, nargs, LUA_MULTRET, 0) != 0) {
        lua_pop(L, 1);
        return -1;
    }
    return lua_gettop(L) - base;
}

bool closeEnough(double a, double b, bool exact) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (exact || a == b) return a == b;
    return std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
}

/* Whether the values at a and b are equal, tables by content; keys must be
 * strings or numbers (the only keys JSON yields; others make it false via
 * *comparable). */
bool sameValue(lua_State *L, int a, int b, bool exact, bool *comparable, int depth = 0) {
    a = a < 0 ? lua_gettop(L) + a + 1 : a;
    b = b < 0 ? lua_gettop(L) + b + 1 : b;
    if (lua_type(L, a) != lua_type(L, b)) return false;
    switch (lua_type(L, a)) {
    case LUA_TNUMBER: return closeEnough(lua_tonumber(L, a), lua_tonumber(L, b), exact);
    case LUA_TTABLE: break;
    default: return lua_rawequal(L, a, b);
    }
    if (depth > 1100 || !lua_checkstack(L, 6)) {
        *comparable = false;
        return true;
    }
    size_t count_a = 0, count_b = 0;
    lua_pushnil(L);
    while (lua_next(L, b)) {
        lua_pop(L, 1);
        count_b++;
    }
    lua_pushnil(L);
    while (lua_next(L, a)) {
        count_a++;
        int kt = lua_type(L, -2);
        if (kt != LUA_TSTRING && kt != LUA_TNUMBER) {
            *comparable = false;
            lua_pop(L, 2);
            return true;
        }
        lua_pushvalue(L, -2);
        lua_rawget(L, b);
        bool same = sameValue(L, -2, -1, exact, comparable, depth + 1);
        lua_pop(L, 2);
        if (!same) {
            lua_pop(L, 1);
            return false;
        }
    }
    return count_a == count_b;
}

/* Depth of the value at idx: 0 for a non-table. */
int tableDepth(lua_State *L, int idx, int depth = 0) {
    idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    if (!lua_istable(L, idx)) return 0;
    if (depth > 1100 || !lua_checkstack(L, 4)) return depth;
    int deepest = 0;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        deepest = std::max(deepest, std::max(tableDepth(L, -1, depth + 1), tableDepth(L, -2, depth + 1)));
        lua_pop(L, 1);
    }
    return deepest + 1;
}

void checkJson(lua_State *L, const std::string &text) {
    lua_pushlstring(L, text.data(), text.size());
    if (call(L, "cjson", "decode", 1) != 1) return;
    lua_pushvalue(L, -1);
    /* NaN, infinities and nesting at the limit may not encode: fine. */
    if (call(L, "cjson", "encode", 1) != 1) return;
    FUZZ_CHECK(lua_type(L, -1) == LUA_TSTRING);
    int n = call(L, "cjson", "decode", 1);
    FUZZ_CHECK(n == 1);
    bool comparable = true;
    bool same = sameValue(L, -2, -1, false, &comparable);
    FUZZ_CHECK(same || !comparable);
}

void checkMsgpack(lua_State *L, const std::string &bytes, int limit, int offset) {
    int base = lua_gettop(L);
    lua_pushlstring(L, bytes.data(), bytes.size());
    int n;
    if (limit < 0) {
        n = call(L, "cmsgpack", "unpack", 1);
    } else {
        lua_pushnumber(L, limit);
        lua_pushnumber(L, offset);
        n = call(L, "cmsgpack", "unpack_limit", 3);
        if (n >= 1) {
            /* The offset after what was read, or -1 at the end. */
            double next = lua_tonumber(L, base + 1);
            FUZZ_CHECK(next == -1 || (next > offset && next < (double)bytes.size()));
            lua_remove(L, base + 1);
            n--;
        }
    }
    if (n < 0) return;
    for (int i = 1; i <= n; i++)
        if (tableDepth(L, base + i) >= MSGPACK_ENCODE_DEPTH) return;
    if (n == 0) return; /* pack needs a value */
    /* The values, a copy of them and the decoded copy. */
    if (!lua_checkstack(L, 2 * n + 8)) return;
    for (int i = 1; i <= n; i++) lua_pushvalue(L, base + i);
    int packed = call(L, "cmsgpack", "pack", n);
    FUZZ_CHECK(packed == 1);
    int again = call(L, "cmsgpack", "unpack", 1);
    FUZZ_CHECK(again == n);
    for (int i = 1; i <= n; i++) {
        bool comparable = true;
        bool same = sameValue(L, base + i, base + n + i, true, &comparable);
        FUZZ_CHECK(same || !comparable);
    }
}

void checkStruct(lua_State *L, const std::string &in) {
    size_t nul = in.find('\0');
    std::string fmt = in.substr(0, nul);
    std::string bytes = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    int base = lua_gettop(L);
    lua_pushlstring(L, fmt.data(), fmt.size());
    lua_pushlstring(L, bytes.data(), bytes.size());
    int n = call(L, "struct", "unpack", 2);
    if (n < 0) return;
    FUZZ_CHECK(n >= 1 && lua_isnumber(L, -1));
    double next = lua_tonumber(L, -1);
    FUZZ_CHECK(next >= 1 && next <= (double)bytes.size() + 1);
    lua_settop(L, base);
    lua_pushlstring(L, fmt.data(), fmt.size());
    if (call(L, "struct", "size", 1) == 1) FUZZ_CHECK(lua_tonumber(L, -1) + 1 == next);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lua_State *L = setUp();
    fuzz::Input in(data, size);
    uint8_t pick = in.byte();
    switch (pick % 4) {
    case 0: checkJson(L, in.rest()); break;
    case 1: checkMsgpack(L, in.rest(), -1, 0); break;
    case 2: {
        int limit = in.byte() % 8;
        int offset = in.byte() % 8;
        checkMsgpack(L, in.rest(), limit, offset);
        break;
    }
    case 3: checkStruct(L, in.rest()); break;
    }
    lua_settop(L, 0);
    static unsigned runs = 0;
    if (++runs % 64 == 0) lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
