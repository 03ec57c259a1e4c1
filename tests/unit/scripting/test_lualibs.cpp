/*
 * Exercises the struct and cmsgpack Lua libraries through a fresh Lua state for each test. SetUp
 * opens the base, table, string and math libraries and the two under test, then runs PRELUDE so
 * every chunk can call hex, show and all. eval runs one chunk and turns its result or its error
 * into text. expectAll runs a list of chunk and expected-text pairs through eval. TearDown closes
 * the state, so no global set in one test reaches the next.
 */
#include "scripting/lualibs.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
}

namespace {

/* hex(s): the bytes of s in hex. show(v): v written out, table keys sorted,
 * so that results compare as text. */
const char *const PRELUDE = R"(
function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end
function show(v)
  if type(v) ~= 'table' then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. show(v[k]) end
  return '{' .. table.concat(out, ',') .. '}'
end
function all(...) local t = {...} for i = 1, select('#', ...) do t[i] = show(t[i]) end
  return table.concat(t, ' ') end
)";

class LuaLibs : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        // Each opener is pushed and called like any Lua function, with no arguments and no results
        // kept, so the stack is empty again after the loop. The chunks then reach the libraries as
        // the globals struct and cmsgpack.
        for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math, luaopen_struct,
                                   luaopen_cmsgpack}) {
            lua_pushcfunction(L, open);
            lua_call(L, 0, 0);
        }
        // An ASSERT here stops the test before its body runs, which matters because every case
        // calls hex, show or all.
        ASSERT_EQ(luaL_dostring(L, PRELUDE), 0);
    }
    void TearDown() override { lua_close(L); }

    /* The string the chunk returns, or "error: " and its message. */
    std::string eval(const std::string &chunk) {
        // The || runs lua_pcall only after a successful load. Either failure leaves its message on
        // top of the stack, where it is read and then popped to keep the stack balanced.
        if (luaL_loadstring(L, chunk.c_str()) || lua_pcall(L, 0, 1, 0)) {
            std::string err = std::string("error: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return err;
        }
        size_t len = 0;
        const char *s = lua_tolstring(L, -1, &len);
        // lua_tolstring also converts a number result to its text, so "return struct.size(...)"
        // yields "12". Only results such as nil, booleans or tables give the marker.
        std::string out = s ? std::string(s, len) : "(not a string)";
        lua_pop(L, 1);
        return out;
    }

    /* An expected "error: text" matches an error whose message holds text. */
    void expectAll(std::initializer_list<std::pair<const char *, const char *>> cases) {
        for (auto &[chunk, want] : cases) {
            std::string got = eval(chunk);
            std::string w = want;
            // rfind(prefix, 0) == 0 tests whether the string starts with the prefix, and substr(7)
            // drops the seven characters of "error: ". So "error: offset" passes for any error
            // whose message contains "offset" anywhere, whatever text precedes it.
            if (w.rfind("error: ", 0) == 0)
                EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.find(w.substr(7)) != std::string::npos)
                    << chunk << "\n  got: " << got << "\n  want: " << w;
            else
                EXPECT_EQ(got, w) << chunk;
        }
    }

    lua_State *L = nullptr;
};

// Trace of the first case: '>' writes 258 = 0x0102 big-endian as 01 02, then '<' switches to
// little-endian and -2 fills four bytes as fe ff ff ff. Under '!4', i4 is padded to offset 4 after
// the one-byte b, so size('!4 b i4 c3 x') is 1 + 3 + 4 + 3 + 1 = 12. '>d<I3 h' has no '!', so its
// sizes simply add: 8 + 3 + 2 = 13.
TEST_F(LuaLibs, StructPacksTheDocumentedLayouts) {
    expectAll({
        {"return hex(struct.pack('>I2<i4', 258, -2))", "0102feffffff"},
        {"return hex(struct.pack('>i3', -2))", "fffffe"},
        {"return hex(struct.pack('<i16', -1))", "ffffffffffffffffffffffffffffffff"},
        {"return hex(struct.pack('!4 b i4', 1, 2))", "0100000002000000"},
        {"return hex(struct.pack('<!8 b d', 1, 1.5))", "0100000000000000000000000000f83f"},
        {"return hex(struct.pack('>f', 1.5))", "3fc00000"},
        {"return hex(struct.pack('c2 s x', 'abc', 'de'))", "6162646500" "00"},
        {"return hex(struct.pack('c0', 'xyz'))", "78797a"},
        {"return struct.size('!4 b i4 c3 x')", "12"},
        {"return struct.size('>d<I3 h')", "13"},
    });
}

// unpack returns the values, then the 1-based position after the last byte it read. '>bHd' reads 1
// + 2 + 8 = 11 bytes, so 12 follows. In 'B c0 s', B reads 3, c0 takes that many bytes ("abc"), and
// s reads up to the NUL, ending at position 8. '<i2' starting at position 3 reads "ab" as 0x61 +
// 0x62 * 256 = 25185.
TEST_F(LuaLibs, StructRoundTrips) {
    expectAll({
        {"return all(struct.unpack('>bHd', struct.pack('>bHd', -5, 65535, 1.5)))", "-5 65535 1.5 12"},
        {"return all(struct.unpack('<i16', struct.pack('<i16', -123456789)))", "-123456789 17"},
        {"return all(struct.unpack('>I8', struct.pack('>I8', 2^53)))", "9.007199254741e+15 9"},
        {"return all(struct.unpack('B c0 s', '\\3abcde\\0'))", "abc de 8"},
        {"return all(struct.unpack('!4 b i4', struct.pack('!4 b i4', 7, -7)))", "7 -7 9"},
        {"return all(struct.unpack('<i2', 'xxab', 3))", "25185 5"},
        {"return all(struct.unpack('<f', struct.pack('<f', 0.25)))", "0.25 5"},
    });
}

// Each case pairs a call with a part of the error text it must raise. Offsets past the data, or
// NaN from 0/0, are refused. size() refuses 's' and 'c0' because their length depends on the data.
TEST_F(LuaLibs, StructRefusesMalformedFormatsAndData) {
    expectAll({
        {"return struct.unpack('i4', 'ab')", "error: data string too short"},
        {"return struct.unpack('<I9', ('\\0'):rep(8) .. '\\1')", "error: does not fit into Lua Integer"},
        {"return struct.unpack('<i9', ('\\255'):rep(8) .. '\\0')", "error: does not fit into Lua Integer"},
        {"return struct.pack('i40', 1)", "error: larger than limit"},
        {"return struct.pack('I0', 1)", "error: at least 1"},
        {"return struct.pack('i99999999999', 1)", "error: integral size overflow"},
        {"return struct.pack('!3 i', 1)", "error: power of 2"},
        {"return struct.pack('i')", "error: number expected"},
        {"return struct.pack('c5', 'abc')", "error: string too short"},
        {"return struct.pack('q', 1)", "error: invalid format option 'q'"},
        {"return struct.unpack('s', 'abc')", "error: unfinished string"},
        {"return struct.unpack('c0', 'x')", "error: needs a previous size"},
        {"return struct.unpack('B c0', '\\9ab')", "error: data string too short"},
        {"return struct.unpack('b', 'ab', 4)", "error: offset"},
        {"return struct.unpack('b', 'ab', 0/0)", "error: offset"},
        {"return struct.size('s')", "error: undefined sizes"},
        {"return struct.size('c0')", "error: undefined sizes"},
    });
}

// Each number takes the smallest msgpack form that holds it. 1, 127, -1 and -32 are one byte each,
// while 128 needs a prefix byte and 2^32 needs the eight-byte form. 1.5 is exact as a 32-bit
// float, so it takes 4 bytes after its prefix; 0.1 is not exact and takes 8.
TEST_F(LuaLibs, MsgpackEncodesEachTypeInItsSmallestForm) {
    expectAll({
        {"return hex(cmsgpack.pack(1, 127, -1, -32))", "017fffe0"},
        {"return hex(cmsgpack.pack(128, 256, 65536, 2^32))", "cc80cd0100ce00010000cf0000000100000000"},
        {"return hex(cmsgpack.pack(-33, -129, -32769, -2^31 - 1))", "d0dfd1ff7fd2ffff7fffd3ffffffff7fffffff"},
        {"return hex(cmsgpack.pack(1.5, 0.1))", "ca3fc00000cb3fb999999999999a"},
        {"return hex(cmsgpack.pack(true, false, nil))", "c3c2c0"},
        {"return hex(cmsgpack.pack('a', ('x'):rep(32))):sub(1, 8)", "a161d920"},
        {"return hex(cmsgpack.pack(('x'):rep(256))):sub(1, 6)", "da0100"},
        {"return hex(cmsgpack.pack({1, 2}, {a = 1}, {}))", "92010281a1610190"},
        /* Not 1 .. n: a map. */
        {"return hex(cmsgpack.pack({[1] = 1, [3] = 3})):sub(1, 2)", "82"},
    });
}

// unpack_one and unpack_limit first return the byte offset where decoding stopped, then the
// values, with -1 once the data is used up. pack(1, 2) is two bytes, so reading one value gives
// offset 1, and reading from offset 1 gives -1 and the 2. A self-referential table still packs to
// a finite 17 bytes.
TEST_F(LuaLibs, MsgpackRoundTrips) {
    expectAll({
        {"return all(cmsgpack.unpack(cmsgpack.pack(0, -1, 2^40, -2^40, 1.5, 1e300, 'hi', true, false)))",
         "0 -1 1099511627776 -1099511627776 1.5 1e+300 hi true false"},
        {"return all(cmsgpack.unpack(cmsgpack.pack({1, {2, {3}}, x = {y = 'z'}})))", "{1=1,2={1=2,2={1=3}},x={y=z}}"},
        {"local t = {} for i = 1, 70000 do t[i] = i end "
         "local u = cmsgpack.unpack(cmsgpack.pack(t)) return #u .. ' ' .. u[70000]",
         "70000 70000"},
        {"local s = ('\\0\\255'):rep(40000) return tostring(cmsgpack.unpack(cmsgpack.pack(s)) == s)", "true"},
        /* Deeper than the encoder goes: the rest is nil. */
        {"local t = {} local c = t for i = 1, 20 do c[1] = {} c = c[1] end "
         "local u = cmsgpack.unpack(cmsgpack.pack(t)) local d = 0 while type(u) == 'table' do d = d + 1 u = u[1] end "
         "return tostring(d)",
         "16"},
        {"local t = {} t[1] = t return tostring(#cmsgpack.pack(t))", "17"},
        {"return all(cmsgpack.unpack_one(cmsgpack.pack(1, 2)))", "1 1"},
        {"return all(cmsgpack.unpack_one(cmsgpack.pack(1, 2), 1))", "-1 2"},
        {"return all(cmsgpack.unpack_limit(cmsgpack.pack(1, 2, 3), 2))", "2 1 2"},
    });
}

// The deep-nesting input is 5000 copies of one byte ahead of a final value. unpack_limit is
// refused both for a start offset past the one-byte input and for a negative limit. The last case
// must decode without error, into an empty table.
TEST_F(LuaLibs, MsgpackRefusesMalformedInput) {
    expectAll({
        {"return cmsgpack.unpack('\\220')", "error: Missing bytes"},
        {"return cmsgpack.unpack('\\146\\1')", "error: Missing bytes"},
        {"return cmsgpack.unpack('\\193')", "error: Bad data format"},
        {"return cmsgpack.unpack('\\221\\255\\255\\255\\255')", "error: Missing bytes"},
        {"return cmsgpack.unpack('\\223\\255\\255\\255\\255\\1\\1')", "error: Missing bytes"},
        {"return cmsgpack.unpack('\\219\\255\\255\\255\\255ab')", "error: Missing bytes"},
        {"return cmsgpack.unpack('\\203\\0\\0')", "error: Missing bytes"},
        {"return cmsgpack.unpack(('\\145'):rep(5000) .. '\\1')", "error: Too deep nesting"},
        {"return cmsgpack.unpack_limit('\\1', 1, 5)", "error: Invalid request"},
        {"return cmsgpack.unpack_limit('\\1', -1)", "error: Invalid request"},
        {"return cmsgpack.pack()", "error: needs input"},
        {"return show(cmsgpack.unpack('\\129\\192\\1'))", "{}"},
    });
}

} // namespace
