// The JSON writer: tokens appended into one fixed buffer with a bounds check per piece (inline,
// the failing case out of line).
#include "lib/data/json_serializer.h"

#include <string.h>

#include <charconv>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/simd_int.h"
#include "os/os_assert.h"
#include "os/os_log.h"

void json_serializer_init(JsonSerializer* serializer, Allocator* alloc, u32 capacity) {
    serializer->buf = (char*)alloc->alloc(alloc->user, capacity, 16, 1);
    QV_ASSERTF(serializer->buf || capacity == 0, "json_serializer_init: the allocator refused % bytes", capacity);
    serializer->len = 0;
    serializer->capacity = serializer->buf ? capacity : 0;
    serializer->alloc = alloc;
    serializer->bounded = 0;
    serializer->full = 0;
}

void json_serializer_init_bounded(JsonSerializer* serializer, Allocator* alloc, u32 capacity) {
    json_serializer_init(serializer, alloc, capacity);
    serializer->bounded = 1;
}

// The need check: the buffer always keeps one byte beyond what was written. This is the path for
// a piece that does not fit (or a serializer already full); put() handles the rest inline.
static void put_slow(JsonSerializer* serializer, const void* bytes, u32 n) {
    u64 needed = (u64)serializer->len + n;
    if (serializer->full) return;
    if (serializer->bounded && needed >= serializer->capacity) {
        // Nothing more is kept: a later, smaller piece would leave a gap in the text.
        QV_LOG_ERROR("json", "json: the text needs more than the serializer's %; it is dropped",
                     fmt_arg_size(serializer->capacity));
        serializer->full = 1;
        return;
    }
    QV_ASSERT(needed < serializer->capacity);
    memcpy(serializer->buf + serializer->len, bytes, n);
    serializer->len += n;
}

// 1 when n more bytes fit with the spare byte kept (and the serializer is not full): the writes
// below then copy without further checks.
static inline i32 room_for(const JsonSerializer* serializer, u64 n) {
    return !serializer->full && (u64)serializer->len + n < serializer->capacity;
}

static inline void put(JsonSerializer* serializer, const void* bytes, u32 n) {
    if (__builtin_expect(room_for(serializer, n), 1)) {
        memcpy(serializer->buf + serializer->len, bytes, n);
        serializer->len += n;
        return;
    }
    put_slow(serializer, bytes, n);
}

static inline void put_char(JsonSerializer* s, char c) {
    if (__builtin_expect(room_for(s, 1), 1)) {
        s->buf[s->len++] = c;
        return;
    }
    put_slow(s, &c, 1);
}

const char* json_serializer_finish(JsonSerializer* serializer) {
    put_char(serializer, 0);
    if (serializer->full) return nullptr;
    serializer->len--;
    return serializer->buf;
}

void json_write_object_begin(JsonSerializer* serializer) {
    put_char(serializer, '{');
}
void json_write_object_end(JsonSerializer* serializer) {
    put_char(serializer, '}');
}
void json_write_array_begin(JsonSerializer* serializer) {
    put_char(serializer, '[');
}
void json_write_array_end(JsonSerializer* serializer) {
    put_char(serializer, ']');
}
void json_write_comma(JsonSerializer* serializer) {
    put_char(serializer, ',');
}
void json_write_colon(JsonSerializer* serializer) {
    put_char(serializer, ':');
}
void json_write_char(JsonSerializer* serializer, char c) {
    put_char(serializer, c);
}

// What a string byte becomes: 0 copied as it is, 1 dropped, else the letter after a backslash.
static const u8 k_string_escape[256] = {
    1, 1, 1,   1, 1, 1, 1, 1, 'b', 't', 'n', 1, 'f', 'r', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,    1, 1, 1,
    0, 0, '"', 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0,
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0,
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 1,
};

// One string byte to out; returns the bytes written (0 to 2).
static inline u32 string_byte(u8 c, char* out) {
    u8 e = k_string_escape[c];
    out[0] = e > 1 ? '\\' : (char)c;
    out[1] = (char)e;
    return e == 0 ? 1 : (e == 1 ? 0 : 2);
}

// Bit i set for each of the 16 bytes that is not copied as it is: below 32, '"', '\\' or 127.
static inline u32 string_specials(const u8* p) {
    V128 v = v128_load(p);
    V128 limit = v128_splat_u8(31), quote = v128_splat_u8('"'), backslash = v128_splat_u8('\\'),
         del = v128_splat_u8(127);
    V128 low_max = v128_max_u8(&v, &limit);
    V128 low = v128_cmpeq_i8(&low_max, &limit);
    V128 q = v128_cmpeq_i8(&v, &quote), b = v128_cmpeq_i8(&v, &backslash), d = v128_cmpeq_i8(&v, &del);
    V128 qb = v128_or(&q, &b), ld = v128_or(&low, &d), any = v128_or(&qb, &ld);
    return v128_movemask_u8(&any);
}

// The whole string when its worst case (every byte escaped) fits: sixteen bytes at a time are
// copied whole and only the bytes the scan marks are looked at. The stores never pass the worst
// case's end, which lies inside the buffer.
static void write_string_fits(JsonSerializer* serializer, const u8* bytes, u32 length) {
    char* out = serializer->buf + serializer->len;
    *out++ = '"';
    u32 i = 0;
    while (i + 16 <= length) {
        V128 v = v128_load(bytes + i);
        v128_store(out, &v);
        u32 specials = string_specials(bytes + i);
        if (!specials) {
            i += 16;
            out += 16;
            continue;
        }
        u32 k = (u32)__builtin_ctz(specials);
        out += k;
        out += string_byte(bytes[i + k], out);
        i += k + 1;
    }
    for (; i < length; i++) out += string_byte(bytes[i], out);
    *out++ = '"';
    serializer->len = (u32)(out - serializer->buf);
}

void json_write_string_n(JsonSerializer* serializer, const char* bytes, u32 length) {
    if (bytes && room_for(serializer, 2 * (u64)length + 2)) {
        write_string_fits(serializer, (const u8*)bytes, length);
        return;
    }
    // Byte by byte, so that a string that does not fit stops (or ends the process) at the same
    // byte as any other write would.
    put_char(serializer, '"');
    for (u32 i = 0; bytes && i < length; ++i) {
        char pair[2];
        u32 n = string_byte((u8)bytes[i], pair);
        if (n) put(serializer, pair, n);
    }
    put_char(serializer, '"');
}

void json_write_string(JsonSerializer* serializer, const char* text) {
    json_write_string_n(serializer, text, text ? (u32)strlen(text) : 0);
}

void json_write_key(JsonSerializer* serializer, const char* key) {
    json_write_string(serializer, key);
    put_char(serializer, ':');
}

// A finite double of 2^53 and more is an integer: its exact decimal digits, by doubling a base
// 10^9 number (the fixed-point path of the formatter saturates at 2^64).
static u32 exact_integer_digits(f64 mag, char* out) {
    i32 exp;
    f64 frac = __builtin_frexp(mag, &exp);  // mag = frac * 2^exp, frac in [0.5, 1)
    u64 mant = (u64)__builtin_ldexp(frac, 53);
    exp -= 53;
    u32 limbs[40] = {};  // 360 digits hold 2^1024
    u32 count = 0;
    for (u64 m = mant; m; m /= 1000000000u) limbs[count++] = (u32)(m % 1000000000u);
    for (i32 i = 0; i < exp; ++i) {
        u32 carry = 0;
        for (u32 j = 0; j < count; ++j) {
            u64 v = (u64)limbs[j] * 2 + carry;
            limbs[j] = (u32)(v % 1000000000u);
            carry = (u32)(v / 1000000000u);
        }
        if (carry) limbs[count++] = carry;
    }
    u32 n = fmt_u64(limbs[count - 1], out);
    for (i32 j = (i32)count - 2; j >= 0; --j) n += (u32)fmt_u64_padded(out + n, 10, limbs[j], 9);
    return n;
}

void json_write_number(JsonSerializer* serializer, f64 value) {
    char buf[400];
    u32 n;
    f64 mag = value < 0 ? -value : value;
    if (mag > 9007199254740992.0 && mag != __builtin_inf()) {
        n = 0;
        if (value < 0) buf[n++] = '-';
        n += exact_integer_digits(mag, buf + n);
    } else if (mag >= 4096 && mag != __builtin_inf() && value != (f64)(i64)value) {
        // From 4,096 on a unit of the twelfth decimal is finer than the double's own spacing, and
        // twelve decimals worked out by scaling would show digits the value does not have (some
        // reading back as another double): the shortest decimals that read back as the same
        // double, rounded to 12 when more would be needed.
        std::to_chars_result shortest = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        n = (u32)(shortest.ptr - buf);
        const char* point = (const char*)memchr(buf, '.', n);
        if (!point || n - (u32)(point - buf) - 1 > 12) n = fmt_f64_trim(value, buf, 12);
    } else if (room_for(serializer, 64)) {
        // Integers, zeros, nan and the infinities. The printer needs 64 bytes of room for its
        // text and terminator; the terminator lands in the spare byte or beyond, where the next
        // write goes.
        serializer->len += fmt_f64_trim(value, serializer->buf + serializer->len, 12);
        return;
    } else {
        n = fmt_f64_trim(value, buf, 12);
    }
    put(serializer, buf, n);
}

void json_write_bool(JsonSerializer* serializer, i32 flag) {
    if (flag)
        put(serializer, "true", 4);
    else
        put(serializer, "false", 5);
}

void json_write_null(JsonSerializer* serializer) {
    put(serializer, "null", 4);
}

void json_write_raw(JsonSerializer* serializer, const char* text) {
    if (text) put(serializer, text, (u32)strlen(text));
}
