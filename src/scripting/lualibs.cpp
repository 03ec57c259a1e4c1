/* lualibs: struct and cmsgpack for scripts. These functions are called by
 * Lua and raise Lua errors (longjmp): they hold nothing with a destructor,
 * and their buffers live on the Lua stack, so an error leaks nothing. */
#include "scripting/lualibs.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

namespace {

/* ------------------------------------------------------------------------ */
/* A growing byte buffer kept in a stack slot (userdata)                     */
/* ------------------------------------------------------------------------ */

struct LuaBuf {
    // State whose stack holds the buffer; every allocation and error goes through it, so an error
    // unwinds with the buffer still owned by Lua.
    lua_State *L;
    // Stack index of the userdata holding the bytes. It stays fixed for the buffer's life: growth
    // replaces the value in this slot instead of pushing, so nothing the caller pushes above it
    // moves.
    int slot;
    // Points into the userdata currently in slot; it is valid only while that userdata stays
    // anchored there.
    char *p;
    // len bytes are used out of cap allocated; len never exceeds cap.
    size_t len, cap;
};

// Pushes a 64-byte userdata on top of the stack and records its index; callers must leave that
// slot in place until bufPush.
void bufInit(LuaBuf *b, lua_State *L) {
    b->L = L;
    b->cap = 64;
    b->len = 0;
    b->p = static_cast<char *>(lua_newuserdata(L, b->cap));
    b->slot = lua_gettop(L);
}

// Doubles the capacity until more bytes fit, e.g. cap 64, len 60, more 10 gives 128. Testing
// before each doubling keeps cap from wrapping around. The new block is filled and then moved into
// the slot, so the stack height is unchanged and the old block, no longer referenced, is left to
// the collector.
void bufReserve(LuaBuf *b, size_t more) {
    if (b->cap - b->len >= more) return;
    size_t cap = b->cap;
    while (cap - b->len < more) {
        if (cap > SIZE_MAX / 2) luaL_error(b->L, "buffer too large");
        cap *= 2;
    }
    char *np = static_cast<char *>(lua_newuserdata(b->L, cap));
    memcpy(np, b->p, b->len);
    lua_replace(b->L, b->slot);
    b->p = np;
    b->cap = cap;
}

void bufAdd(LuaBuf *b, const void *s, size_t len) {
    bufReserve(b, len);
    memcpy(b->p + b->len, s, len);
    b->len += len;
}

void bufAddByte(LuaBuf *b, unsigned char c) { bufAdd(b, &c, 1); }

/* Pushes the bytes as a string in place of the buffer's slot. */
void bufPush(LuaBuf *b) {
    // lua_pushlstring copies the bytes, and replacing the slot drops the userdata. The string
    // lands at the slot, which the callers keep at the top, so returning 1 returns it.
    lua_pushlstring(b->L, b->p, b->len);
    lua_replace(b->L, b->slot);
}

/* A double as an integer of the given signedness, saturated instead of an
 * undefined conversion. */
uint64_t numberToBits(lua_Number n) {
    // NaN has no integer value and packs as zero.
    if (std::isnan(n)) return 0;
    if (n < 0) {
        // Negatives go through int64_t so the bits are two's complement, e.g. -1.0 gives all ones;
        // -2^63 and below saturate to INT64_MIN.
        if (n <= -9223372036854775808.0) return (uint64_t)INT64_MIN;
        return (uint64_t)(int64_t)n;
    }
    // 2^64 and above saturate to all ones; values from 2^63 up to that convert directly as
    // unsigned.
    if (n >= 18446744073709551616.0) return UINT64_MAX;
    return (uint64_t)n;
}

/* ======================================================================== */
/* struct                                                                   */
/* ======================================================================== */

constexpr int MAXINTSIZE = 32;
// Alignment used by a bare '!' with no digits.
constexpr int MAXALIGN = 8;
// getnum checks before each digit that a*10+9 stays within this bound, so a count in a format
// cannot exceed 2^24.
constexpr int MAXNUMSIZE = 1 << 24; /* no count in a format goes beyond */

struct Header {
    // Byte order for the options that follow; '<' and '>' change it mid-format.
    bool little;
    // Largest padding unit; it starts at 1, so there is no padding until '!' raises it.
    int align;
};

// Looks at the lowest-addressed byte of the int 1, which is 1 only on a little-endian machine.
bool isNativeLittle() {
    const int one = 1;
    return *reinterpret_cast<const char *>(&one) == 1;
}

// Reads a decimal count at *fmt and advances past it; with no digit there it returns df and
// consumes nothing. For "i4", called after the 'i', it returns 4.
int getnum(lua_State *L, const char **fmt, int df) {
    if (!isdigit((unsigned char)**fmt)) return df;
    int a = 0;
    do {
        if (a > (MAXNUMSIZE - 9) / 10) luaL_error(L, "integral size overflow");
        a = a * 10 + *((*fmt)++) - '0';
    } while (isdigit((unsigned char)**fmt));
    return a;
}

// Byte size of one option, consuming any count that follows 'c', 'i' or 'I'. 'c' defaults to 1 and
// may be 0 (length taken from elsewhere). 's' and the control options give 0. Digits after any
// other option are not consumed here.
size_t optsize(lua_State *L, char opt, const char **fmt) {
    switch (opt) {
    case 'B':
    case 'b': return 1;
    case 'H':
    case 'h': return sizeof(short);
    case 'L':
    case 'l': return sizeof(long);
    case 'T': return sizeof(size_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'x': return 1;
    case 'c': return (size_t)getnum(L, fmt, 1);
    case 'i':
    case 'I': {
        int sz = getnum(L, fmt, sizeof(int));
        if (sz > MAXINTSIZE) luaL_error(L, "integral size %d is larger than limit of %d", sz, MAXINTSIZE);
        if (sz == 0) luaL_error(L, "integral size must be at least 1");
        return (size_t)sz;
    }
    default: return 0;
    }
}

// Padding needed before a field at offset len. The unit is min(size, align) and must be a power of
// two. E.g. after "!8", an "i4" at offset 5 gives unit 4 and (4 - 1) & 3 = 3 bytes, placing it at
// 8. With the default align of 1 the unit is 1 and the result is 0. 'c' is skipped because its
// size is a count, not a width.
size_t gettoalign(lua_State *L, size_t len, Header *h, int opt, size_t size) {
    if (size <= 1 || opt == 'c') return 0;
    if (size > (size_t)h->align) size = (size_t)h->align;
    if (size & (size - 1)) luaL_argerror(L, 1, "alignment must be power of 2");
    return (size - (len & (size - 1))) & (size - 1);
}

/* Options that change the header rather than the data. */
void controloptions(lua_State *L, int opt, const char **fmt, Header *h) {
    // Reached for every option with no data case, so any unknown character in a format ends in the
    // error below.
    switch (opt) {
    case ' ': return;
    case '>': h->little = false; return;
    case '<': h->little = true; return;
    case '!': {
        // The digits after '!' are consumed here, since optsize returned 0 without reading them.
        int a = getnum(L, fmt, MAXALIGN);
        if (a == 0 || (a & (a - 1))) luaL_error(L, "alignment %d is not a power of 2", a);
        h->align = a;
        return;
    }
    default: luaL_error(L, "invalid format option '%c'", opt);
    }
}

// Writes the low size bytes of the value, least significant first, into the requested order. Bytes
// past the eighth are sign fill, so -2 as "i10" gives eight bytes of the value followed by two
// 0xff. Values wider than size keep only their low bytes, e.g. 300 as 'b' gives 0x2c. buff holds
// MAXINTSIZE bytes, which optsize never exceeds.
void putinteger(LuaBuf *b, lua_Number n, bool little, size_t size) {
    unsigned char buff[MAXINTSIZE];
    uint64_t value = numberToBits(n);
    bool negative = n < 0;
    for (size_t i = 0; i < size; i++) {
        unsigned char byte = i < 8 ? (unsigned char)(value >> (8 * i)) : (negative ? 0xff : 0);
        buff[little ? i : size - 1 - i] = byte;
    }
    bufAdd(b, buff, size);
}

// Copies the native representation (4 or 8 bytes) and reverses it when the requested order differs
// from the machine's.
void putfloat(LuaBuf *b, const void *p, size_t size, bool little) {
    unsigned char buff[8];
    memcpy(buff, p, size);
    if (little != isNativeLittle())
        for (size_t i = 0; i < size / 2; i++) {
            unsigned char t = buff[i];
            buff[i] = buff[size - 1 - i];
            buff[size - 1 - i] = t;
        }
    bufAdd(b, buff, size);
}

// Packs arguments 2.. according to the format in argument 1. totalsize tracks the output offset,
// matching b.len, so that alignment is computed against the bytes already written.
int b_pack(lua_State *L) {
    const char *fmt = luaL_checkstring(L, 1);
    Header h = {isNativeLittle(), 1};
    int arg = 2;
    size_t totalsize = 0;
    LuaBuf b;
    bufInit(&b, L); /* above the arguments, which stay where they are */
    while (*fmt != '\0') {
        int opt = *fmt++;
        size_t size = optsize(L, (char)opt, &fmt);
        size_t toalign = gettoalign(L, totalsize, &h, opt, size);
        totalsize += toalign;
        while (toalign-- > 0) bufAddByte(&b, 0);
        switch (opt) {
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'l':
        case 'L':
        case 'T':
        case 'i':
        case 'I': {
            // The buffer sits directly above the last argument, so reaching its slot means the
            // arguments have run out. Without this check the userdata would be read as an
            // argument.
            if (arg >= b.slot) luaL_argerror(L, arg, "number expected, got no value");
            lua_Number n = luaL_checknumber(L, arg++);
            putinteger(&b, n, h.little, size);
            break;
        }
        case 'x': bufAddByte(&b, 0); break;
        case 'f': {
            if (arg >= b.slot) luaL_argerror(L, arg, "number expected, got no value");
            float f = (float)luaL_checknumber(L, arg++);
            putfloat(&b, &f, size, h.little);
            break;
        }
        case 'd': {
            if (arg >= b.slot) luaL_argerror(L, arg, "number expected, got no value");
            double d = luaL_checknumber(L, arg++);
            putfloat(&b, &d, size, h.little);
            break;
        }
        // For 'c' with no count (c0) and for 's', size is 0 and the whole string is taken. A
        // longer string is cut to a 'cN' count: "c3" with "abcdef" gives "abc". 's' adds a
        // terminating zero, so "ab" takes 3 bytes.
        case 'c':
        case 's': {
            if (arg >= b.slot) luaL_argerror(L, arg, "string expected, got no value");
            size_t l;
            const char *s = luaL_checklstring(L, arg++, &l);
            if (size == 0) size = l;
            luaL_argcheck(L, l >= size, arg - 1, "string too short");
            bufAdd(&b, s, size);
            if (opt == 's') {
                bufAddByte(&b, 0);
                size++;
            }
            break;
        }
        default: controloptions(L, opt, &fmt, &h);
        }
        // Control options add 0 here, and 's' has already counted its zero byte.
        totalsize += size;
    }
    bufPush(&b);
    return 1;
}

// Accumulates bytes most significant first whatever the stored order, keeping only the low 8.
// Higher bytes must be pure sign extension of bit 63 (signed) or zero (unsigned), or the value is
// rejected. Sizes under 8 are then sign-extended: 0xfffe as 'h' has mask 0x8000 set and becomes
// -2.
lua_Number getinteger(lua_State *L, const unsigned char *buff, bool little, bool issigned, size_t size) {
    uint64_t l = 0;
    for (size_t i = 0; i < size; i++) {
        unsigned char byte = buff[little ? size - 1 - i : i]; /* most significant first */
        if (size - i > 8) {
            /* Bytes beyond 64 bits may only extend the sign. */
            unsigned char top = buff[little ? 7 : size - 8] & 0x80 ? 0xff : 0;
            if (byte != (issigned ? top : 0)) luaL_error(L, "%d-byte integer does not fit into Lua Integer", (int)size);
            continue;
        }
        l = (l << 8) | byte;
    }
    if (issigned && size < 8) {
        uint64_t mask = 1ULL << (size * 8 - 1);
        if (l & mask) l |= ~((mask << 1) - 1);
    }
    if (issigned) return (lua_Number)(int64_t)l;
    return (lua_Number)l;
}

// Returns the unpacked values followed by the 1-based position after them. The optional start is
// 1-based and may be one past the end, which leaves an empty remainder.
int b_unpack(lua_State *L) {
    Header h = {isNativeLittle(), 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t ld;
    const char *data = luaL_checklstring(L, 2, &ld);
    lua_Number start = luaL_optnumber(L, 3, 1);
    luaL_argcheck(L, start >= 1 && start <= (lua_Number)ld + 1, 3, "offset must be 1 or greater");
    size_t pos = (size_t)start - 1;
    int n = 0; /* values pushed */
    // Dropping the offset argument means the results start right after the data string, so c0 can
    // read the previous result from the top.
    lua_settop(L, 2);
    while (*fmt) {
        int opt = *fmt++;
        size_t size = optsize(L, (char)opt, &fmt);
        pos += gettoalign(L, pos, &h, opt, size);
        // Written as two comparisons so pos + size cannot overflow; padding that pushes pos past
        // the data also fails here.
        luaL_argcheck(L, pos <= ld && size <= ld - pos, 2, "data string too short");
        luaL_checkstack(L, 2, "too many results");
        switch (opt) {
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'l':
        case 'L':
        case 'T':
        case 'i':
        case 'I': {
            // Lower-case integer options are signed and upper-case ones unsigned.
            bool issigned = islower(opt);
            lua_pushnumber(L, getinteger(L, reinterpret_cast<const unsigned char *>(data + pos), h.little, issigned,
                                         size));
            n++;
            break;
        }
        case 'x': break;
        case 'f': {
            float f;
            unsigned char buff[4];
            memcpy(buff, data + pos, 4);
            if (h.little != isNativeLittle()) std::swap(buff[0], buff[3]), std::swap(buff[1], buff[2]);
            memcpy(&f, buff, 4);
            lua_pushnumber(L, f);
            n++;
            break;
        }
        case 'd': {
            double d;
            unsigned char buff[8];
            memcpy(buff, data + pos, 8);
            if (h.little != isNativeLittle())
                for (int i = 0; i < 4; i++) std::swap(buff[i], buff[7 - i]);
            memcpy(&d, buff, 8);
            lua_pushnumber(L, d);
            n++;
            break;
        }
        // A length from optsize of 0 means c0. The value just unpacked is popped and becomes the
        // length, so it is not returned: unpack("Bc0", "\3abc") yields "abc" and 6.
        case 'c': {
            if (size == 0) {
                /* c0: the length is the value unpacked just before. */
                if (n == 0 || !lua_isnumber(L, -1)) luaL_error(L, "format 'c0' needs a previous size");
                lua_Number l = lua_tonumber(L, -1);
                lua_pop(L, 1);
                n--;
                luaL_argcheck(L, l >= 0 && l <= (lua_Number)(ld - pos), 2, "data string too short");
                size = (size_t)l;
            }
            lua_pushlstring(L, data + pos, size);
            n++;
            break;
        }
        case 's': {
            // The size from optsize was 0, so the bounds check passed trivially; the string runs
            // to the first zero byte inside the data. pos moves past that zero byte, which the
            // pushed string leaves out.
            const char *e = static_cast<const char *>(memchr(data + pos, '\0', ld - pos));
            if (e == nullptr) luaL_error(L, "unfinished string in data");
            size = (size_t)(e - (data + pos)) + 1;
            lua_pushlstring(L, data + pos, size - 1);
            n++;
            break;
        }
        default: controloptions(L, opt, &fmt, &h);
        }
        pos += size;
    }
    // This position can be passed back as the start of a further call.
    lua_pushnumber(L, (lua_Number)pos + 1);
    return n + 1;
}

// Sums field sizes and padding exactly as pack lays them out; the length-dependent 's' and c0 are
// rejected.
int b_size(lua_State *L) {
    Header h = {isNativeLittle(), 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t pos = 0;
    while (*fmt) {
        int opt = *fmt++;
        size_t size = optsize(L, (char)opt, &fmt);
        pos += gettoalign(L, pos, &h, opt, size);
        if (opt == 's')
            luaL_argerror(L, 1, "options 'c0' - 's' have undefined sizes");
        else if (opt == 'c' && size == 0)
            luaL_argerror(L, 1, "options 'c0' - 's' have undefined sizes");
        // Only non-alphanumeric options reach controloptions here, so '<', '>' and '!' update the
        // header the later alignment depends on.
        if (!isalnum(opt)) controloptions(L, opt, &fmt, &h);
        pos += size;
    }
    lua_pushnumber(L, (lua_Number)pos);
    return 1;
}

const luaL_Reg struct_funcs[] = {{"pack", b_pack}, {"unpack", b_unpack}, {"size", b_size}, {nullptr, nullptr}};

/* ======================================================================== */
/* cmsgpack                                                                 */
/* ======================================================================== */

constexpr int MSGPACK_MAX_NESTING = 16;    /* deeper tables encode as nil */
// Decoding a value nested deeper than this raises an error instead of encoding it as nil.
constexpr int MSGPACK_MAX_DECODE_DEPTH = 1000;

// Emits the type byte and then the low `bytes` bytes of v in big-endian order; buf fits the type
// plus 8 bytes. (0xcd, 300, 2) gives cd 01 2c, and negative values passed as their unsigned bits
// keep two's complement, e.g. -200 in 2 bytes gives ff 38.
void mpPutBE(LuaBuf *b, unsigned char type, uint64_t v, int bytes) {
    unsigned char buf[9];
    buf[0] = type;
    for (int i = 0; i < bytes; i++) buf[1 + i] = (unsigned char)(v >> (8 * (bytes - 1 - i)));
    bufAdd(b, buf, (size_t)bytes + 1);
}

// Picks the smallest form. 0..127 and -32..-1 are single fixint bytes (e.g. -1 becomes 0xff).
// Other non-negative values use the unsigned forms, e.g. 200 becomes cc c8, and other negative
// values use the signed forms, e.g. -100 becomes d0 9c.
void mpEncodeInt(LuaBuf *b, int64_t n) {
    if (n >= 0) {
        uint64_t u = (uint64_t)n;
        if (u <= 127)
            bufAddByte(b, (unsigned char)u);
        else if (u <= 0xff)
            mpPutBE(b, 0xcc, u, 1);
        else if (u <= 0xffff)
            mpPutBE(b, 0xcd, u, 2);
        else if (u <= 0xffffffffULL)
            mpPutBE(b, 0xce, u, 4);
        else
            mpPutBE(b, 0xcf, u, 8);
    } else {
        if (n >= -32)
            bufAddByte(b, (unsigned char)(int8_t)n);
        else if (n >= -128)
            mpPutBE(b, 0xd0, (uint64_t)n, 1);
        else if (n >= -32768)
            mpPutBE(b, 0xd1, (uint64_t)n, 2);
        else if (n >= -2147483648LL)
            mpPutBE(b, 0xd2, (uint64_t)n, 4);
        else
            mpPutBE(b, 0xd3, (uint64_t)n, 8);
    }
}

void mpEncodeNumber(LuaBuf *b, lua_Number n) {
    // Finite integral values within the int64 range are sent as integers, so 3.0 takes the single
    // byte 03.
    if (std::isfinite(n) && std::floor(n) == n && n >= -9223372036854775808.0 && n < 9223372036854775808.0) {
        mpEncodeInt(b, (int64_t)n);
        return;
    }
    float f = (float)n;
    // Non-integral values that a float holds exactly, NaN and infinities take 5 bytes as float32;
    // others, such as 0.1, take 9 bytes as float64.
    if ((double)f == n || std::isnan(n)) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        mpPutBE(b, 0xca, bits, 4);
    } else {
        uint64_t bits;
        memcpy(&bits, &n, 8);
        mpPutBE(b, 0xcb, bits, 8);
    }
}

// Every Lua string is encoded with the str family (never bin): fixstr below 32 bytes, then 8, 16
// and 32-bit lengths. A 40-byte string starts d9 28.
void mpEncodeBytes(LuaBuf *b, const char *s, size_t len) {
    if (len < 32)
        bufAddByte(b, (unsigned char)(0xa0 | len));
    else if (len <= 0xff)
        mpPutBE(b, 0xd9, len, 1);
    else if (len <= 0xffff)
        mpPutBE(b, 0xda, len, 2);
    else
        mpPutBE(b, 0xdb, len, 4);
    bufAdd(b, s, len);
}

/* The table on top: its length as an array (1 .. n, nothing else), or -1. */
long long mpTableArrayLen(lua_State *L) {
    long long count = 0;
    lua_Number max = 0;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        lua_Number k;
        if (lua_type(L, -1) != LUA_TNUMBER || (k = lua_tonumber(L, -1)) < 1 || std::floor(k) != k) {
            // Leaving the traversal early leaves its key on the stack, so it is popped here; a
            // finished lua_next loop pops it itself.
            lua_pop(L, 1);
            return -1;
        }
        if (k > max) max = k;
        count++;
    }
    return max == (lua_Number)count ? count : -1;
}

void mpEncodeValue(LuaBuf *b, int level);

// Encodes the table on top of the stack, leaving it there. The four slots cover the traversal key,
// value, key copy and counting.
void mpEncodeTable(LuaBuf *b, int level) {
    lua_State *L = b->L;
    luaL_checkstack(L, 4, "nesting too deep");
    long long len = mpTableArrayLen(L);
    if (len >= 0) {
        if (len <= 15)
            bufAddByte(b, (unsigned char)(0x90 | len));
        else if (len <= 0xffff)
            mpPutBE(b, 0xdc, (uint64_t)len, 2);
        else
            mpPutBE(b, 0xdd, (uint64_t)len, 4);
        for (long long j = 1; j <= len; j++) {
            // rawgeti reads elements without metamethods, in order 1..len.
            lua_rawgeti(L, -1, (int)j);
            mpEncodeValue(b, level + 1);
            lua_pop(L, 1);
        }
        return;
    }
    // A map header carries its pair count before the entries, so the table is traversed once just
    // to count.
    long long pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        pairs++;
    }
    if (pairs <= 15)
        bufAddByte(b, (unsigned char)(0x80 | pairs));
    else if (pairs <= 0xffff)
        mpPutBE(b, 0xde, (uint64_t)pairs, 2);
    else
        mpPutBE(b, 0xdf, (uint64_t)pairs, 4);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        // The key is copied so it can be encoded and popped while the original stays beneath the
        // value for lua_next; the value is then on top for its own encoding.
        lua_pushvalue(L, -2);
        mpEncodeValue(b, level + 1);
        lua_pop(L, 1);
        mpEncodeValue(b, level + 1);
        lua_pop(L, 1);
    }
}

/* Encodes the value on top (left there). */
void mpEncodeValue(LuaBuf *b, int level) {
    lua_State *L = b->L;
    switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(L, -1, &len);
        mpEncodeBytes(b, s, len);
        break;
    }
    case LUA_TBOOLEAN: bufAddByte(b, lua_toboolean(L, -1) ? 0xc3 : 0xc2); break;
    case LUA_TNUMBER: mpEncodeNumber(b, lua_tonumber(L, -1)); break;
    case LUA_TTABLE:
        if (level >= MSGPACK_MAX_NESTING)
            bufAddByte(b, 0xc0);
        else
            mpEncodeTable(b, level);
        break;
    default: bufAddByte(b, 0xc0); break;
    }
}

// Encodes each argument in order into one concatenated string. The buffer sits above the
// arguments, and each argument is copied to the top because mpEncodeValue works on the top value.
int mp_pack(lua_State *L) {
    int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_argerror(L, 0, "MessagePack pack needs input.");
    LuaBuf b;
    bufInit(&b, L);
    for (int i = 1; i <= nargs; i++) {
        lua_pushvalue(L, i);
        mpEncodeValue(&b, 0);
        lua_pop(L, 1);
    }
    bufPush(&b);
    return 1;
}

// p is the next unread byte and left the count still available; every read checks left before
// touching p.
struct MpCursor {
    const unsigned char *p;
    size_t left;
};

// luaL_error does not return; the marker lets callers rely on that.
[[noreturn]] void mpMissing(lua_State *L) {
    luaL_error(L, "Missing bytes in input.");
    __builtin_unreachable();
}

// Reads a big-endian unsigned value of `bytes` bytes and advances, failing when fewer remain.
uint64_t mpReadBE(lua_State *L, MpCursor *c, int bytes) {
    if (c->left < (size_t)bytes) mpMissing(L);
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | c->p[i];
    c->p += bytes;
    c->left -= (size_t)bytes;
    return v;
}

void mpDecodeValue(lua_State *L, MpCursor *c, int depth);

// Each element needs at least one byte, so a count above the remaining input is rejected before
// lua_createtable can preallocate for it.
void mpDecodeArray(lua_State *L, MpCursor *c, uint64_t n, int depth) {
    /* Every element takes a byte at least: no count beyond the input. */
    if (n > c->left) mpMissing(L);
    lua_createtable(L, (int)n, 0);
    for (uint64_t j = 1; j <= n; j++) {
        mpDecodeValue(L, c, depth + 1);
        lua_rawseti(L, -2, (int)j);
    }
}

// Each pair needs at least two bytes, hence half the remaining input. With rawset a repeated key
// keeps its last value.
void mpDecodeMap(lua_State *L, MpCursor *c, uint64_t n, int depth) {
    if (n > c->left / 2) mpMissing(L);
    lua_createtable(L, 0, (int)n);
    for (uint64_t j = 0; j < n; j++) {
        mpDecodeValue(L, c, depth + 1);
        mpDecodeValue(L, c, depth + 1);
        /* A nil key cannot be stored: the pair is dropped. */
        if (lua_isnil(L, -2))
            lua_pop(L, 2);
        else
            lua_rawset(L, -3);
    }
}

// str and bin payloads alike become Lua strings of exactly len bytes.
void mpDecodeBytes(lua_State *L, MpCursor *c, uint64_t len) {
    if (c->left < len) mpMissing(L);
    lua_pushlstring(L, reinterpret_cast<const char *>(c->p), (size_t)len);
    c->p += len;
    c->left -= len;
}

// Pushes one decoded value. The three stack slots cover a map's table, key and value at each
// level. Type bytes fall into fixint 0x00-0x7f, negative fixint 0xe0-0xff (0xff gives -1), fixmap,
// fixarray, fixstr (length in the low 5 bits), then the explicit codes.
void mpDecodeValue(lua_State *L, MpCursor *c, int depth) {
    if (depth > MSGPACK_MAX_DECODE_DEPTH) luaL_error(L, "Too deep nesting in input.");
    luaL_checkstack(L, 3, "Too deep nesting in input.");
    if (c->left == 0) mpMissing(L);
    unsigned char t = *c->p++;
    c->left--;
    if (t <= 0x7f) {
        lua_pushnumber(L, t);
    } else if (t >= 0xe0) {
        lua_pushnumber(L, (int8_t)t);
    } else if ((t & 0xf0) == 0x80) {
        mpDecodeMap(L, c, t & 0x0f, depth);
    } else if ((t & 0xf0) == 0x90) {
        mpDecodeArray(L, c, t & 0x0f, depth);
    } else if ((t & 0xe0) == 0xa0) {
        mpDecodeBytes(L, c, t & 0x1f);
    } else {
        switch (t) {
        case 0xc0: lua_pushnil(L); break;
        case 0xc2: lua_pushboolean(L, 0); break;
        case 0xc3: lua_pushboolean(L, 1); break;
        case 0xc4:
        case 0xd9: mpDecodeBytes(L, c, mpReadBE(L, c, 1)); break;
        case 0xc5:
        case 0xda: mpDecodeBytes(L, c, mpReadBE(L, c, 2)); break;
        case 0xc6:
        case 0xdb: mpDecodeBytes(L, c, mpReadBE(L, c, 4)); break;
        case 0xca: {
            uint32_t bits = (uint32_t)mpReadBE(L, c, 4);
            float f;
            memcpy(&f, &bits, 4);
            lua_pushnumber(L, f);
            break;
        }
        case 0xcb: {
            uint64_t bits = mpReadBE(L, c, 8);
            double d;
            memcpy(&d, &bits, 8);
            lua_pushnumber(L, d);
            break;
        }
        case 0xcc: lua_pushnumber(L, (lua_Number)mpReadBE(L, c, 1)); break;
        case 0xcd: lua_pushnumber(L, (lua_Number)mpReadBE(L, c, 2)); break;
        case 0xce: lua_pushnumber(L, (lua_Number)mpReadBE(L, c, 4)); break;
        case 0xcf: lua_pushnumber(L, (lua_Number)mpReadBE(L, c, 8)); break;
        // The casts sign-extend the read bits, so d0 9c yields -100.
        case 0xd0: lua_pushnumber(L, (int8_t)mpReadBE(L, c, 1)); break;
        case 0xd1: lua_pushnumber(L, (int16_t)mpReadBE(L, c, 2)); break;
        case 0xd2: lua_pushnumber(L, (int32_t)mpReadBE(L, c, 4)); break;
        case 0xd3: lua_pushnumber(L, (lua_Number)(int64_t)mpReadBE(L, c, 8)); break;
        case 0xdc: mpDecodeArray(L, c, mpReadBE(L, c, 2), depth); break;
        case 0xdd: mpDecodeArray(L, c, mpReadBE(L, c, 4), depth); break;
        case 0xde: mpDecodeMap(L, c, mpReadBE(L, c, 2), depth); break;
        case 0xdf: mpDecodeMap(L, c, mpReadBE(L, c, 4), depth); break;
        // Type bytes with no case here, such as the extension types, are rejected.
        default: luaL_error(L, "Bad data format in input.");
        }
    }
}

/* Decodes up to limit values (0: all) from offset; with offset_mode the
 * first result is the offset after them (-1 at the end of the input). */
int mpUnpackFull(lua_State *L, lua_Number limit, lua_Number offset, bool offset_mode) {
    size_t len;
    const char *s = luaL_checklstring(L, 1, &len);
    if (limit < 0 || offset < 0 || offset > (lua_Number)len)
        return luaL_error(L, "Invalid request to unpack with offset of %f and limit of %f.", (double)offset,
                          (double)limit);
    MpCursor c = {reinterpret_cast<const unsigned char *>(s) + (size_t)offset, len - (size_t)offset};
    int base = lua_gettop(L);
    // A nil is pushed first to reserve the offset's place ahead of the values, since the offset is
    // known only after decoding.
    if (offset_mode) lua_pushnil(L); /* the offset's place */
    long long count = 0;
    while (c.left > 0 && (limit == 0 || count < limit)) {
        luaL_checkstack(L, 1, "too many decoded values");
        mpDecodeValue(L, &c, 0);
        count++;
    }
    if (offset_mode) {
        // For "\1\2", unpack_one from 0 returns 1 and 1; called again from offset 1 it returns -1
        // and 2.
        lua_pushnumber(L, c.left == 0 ? -1 : (lua_Number)(len - c.left));
        lua_replace(L, base + 1);
    }
    return lua_gettop(L) - base;
}

// Decodes every value in the string, with no offset result.
int mp_unpack(lua_State *L) { return mpUnpackFull(L, 0, 0, false); }
// Arguments: string, optional offset (default 0).
int mp_unpack_one(lua_State *L) { return mpUnpackFull(L, 1, luaL_optnumber(L, 2, 0), true); }
// Arguments: string, limit (0 meaning all), optional offset.
int mp_unpack_limit(lua_State *L) {
    return mpUnpackFull(L, luaL_checknumber(L, 2), luaL_optnumber(L, 3, 0), true);
}

const luaL_Reg cmsgpack_funcs[] = {{"pack", mp_pack},
                                   {"unpack", mp_unpack},
                                   {"unpack_one", mp_unpack_one},
                                   {"unpack_limit", mp_unpack_limit},
                                   {nullptr, nullptr}};

} // namespace

// luaL_register fills the "struct" table and leaves it on the stack, which is the one result.
int luaopen_struct(lua_State *L) {
    luaL_register(L, "struct", struct_funcs);
    return 1;
}

// Same registration; the _NAME field is set on the table left on top by luaL_register.
int luaopen_cmsgpack(lua_State *L) {
    luaL_register(L, "cmsgpack", cmsgpack_funcs);
    lua_pushstring(L, "_NAME");
    lua_pushstring(L, "cmsgpack");
    lua_settable(L, -3);
    return 1;
}
