// The JSON writer: tokens appended into one fixed buffer with a bounds check per piece.
#include "lib/data/json_serializer.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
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

// The need check: the buffer always keeps one byte beyond what was written.
static void put(JsonSerializer* serializer, const void* bytes, u32 n) {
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

static void put_char(JsonSerializer* s, char c) {
    put(s, &c, 1);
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

void json_write_string_n(JsonSerializer* serializer, const char* bytes, u32 length) {
    put_char(serializer, '"');
    for (u32 i = 0; bytes && i < length; ++i) {
        u8 c = (u8)bytes[i];
        char esc = 0;
        switch (c) {
            case '\b':
                esc = 'b';
                break;
            case '\t':
                esc = 't';
                break;
            case '\n':
                esc = 'n';
                break;
            case '\f':
                esc = 'f';
                break;
            case '\r':
                esc = 'r';
                break;
            case '"':
                esc = '"';
                break;
            case '\\':
                esc = '\\';
                break;
            default:
                break;
        }
        if (esc) {
            char pair[2] = {'\\', esc};
            put(serializer, pair, 2);
        } else if (c >= 32 && c != 127) {
            put_char(serializer, (char)c);
        }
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
    if (mag >= 9e18 && mag != __builtin_inf()) {
        n = 0;
        if (value < 0) buf[n++] = '-';
        n += exact_integer_digits(mag, buf + n);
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
