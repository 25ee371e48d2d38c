// fmt.cpp: the '%' formatter engine and its number and date printers.
// Results of the f64 printer depend on exact IEEE double arithmetic (no fused or reassociated
// operations): the build never uses -ffast-math.
#include "lib/fmt.h"

#include <string.h>

#include <charconv>

#include "lib/memory.h"
#include "lib/type_desc.h"

// Exact powers of ten as doubles and as integers (10^19 is the largest that fits a u64).
static const f64 k_pow10_f64[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

const u64 fmt_pow10_u64[20] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

static const char k_hex_digits[] = "0123456789abcdef";

// "00" to "99": decimal digits are written two at a time.
static const char k_digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of value (1 for 0).
static u32 decimal_digit_count(u64 value) {
    value |= 1;  // 0 has one digit, as 1 has; no power of ten above 1 is odd
    u32 bits = 64 - (u32)__builtin_clzll(value);
    u32 n = (bits * 1233) >> 12;  // floor(bits × log10(2)): the count, or one less
    return n + 1 - (value < fmt_pow10_u64[n]);
}

// Exactly `count` decimal digits of value (its low ones when it has more), from the last.
static void write_decimal(u64 value, u32 count, char* out) {
    char* p = out + count;
    while (p - out >= 2) {
        p -= 2;
        memcpy(p, k_digit_pairs + (value % 100) * 2, 2);
        value /= 100;
    }
    if (p > out) *--p = (char)('0' + value % 10);
}

// Digits in reverse into a scratch buffer, then copied forward. Returns the count.
static u32 write_digits(u64 value, u32 base, char* out) {
    if (base == 10) {
        u32 n = decimal_digit_count(value);
        write_decimal(value, n, out);
        return n;
    }
    char tmp[24];
    u32 n = 0;
    do {
        tmp[n++] = k_hex_digits[value % base];
        value /= base;
    } while (value);
    for (u32 i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    return n;
}

u32 fmt_u64(u64 value, char* out) {
    u32 n = write_digits(value, 10, out);
    out[n] = 0;
    return n;
}

u32 fmt_i64(i64 value, char* out) {
    u32 n = 0;
    u64 mag = (u64)value;
    if (value < 0) {
        out[n++] = '-';
        mag = 0 - mag;  // wraps correctly for the smallest value
    }
    n += write_digits(mag, 10, out + n);
    out[n] = 0;
    return n;
}

u32 fmt_hex_u64(u64 value, char* out) {
    u32 n = write_digits(value, 16, out);
    out[n] = 0;
    return n;
}

// Zero padding then digits, cut to `room` bytes; `pad_limit` caps the zeros.
static u64 write_padded(char* out, u64 room, u64 value, u32 base, u32 min_digits, u32 pad_limit) {
    char digits[24];
    u32 len = write_digits(value, base, digits);
    u32 pad = min_digits > len ? min_digits - len : 0;
    if (pad > pad_limit) pad = pad_limit;
    u64 n = 0;
    for (u32 i = 0; i < pad && n < room; i++) out[n++] = '0';
    for (u32 i = 0; i < len && n < room; i++) out[n++] = digits[i];
    return n;
}

u64 fmt_u64_padded(char* out, u64 room, u64 value, u32 min_digits) {
    return write_padded(out, room, value, 10, min_digits, 0xFFFFFFFFu);
}

u64 f64_scale_round(f64 value, u64 scale) {
    f64 scaled = value * (f64)scale + 0.5;
    // Out-of-range conversions are undefined in C++: clamp (2^64 itself does not fit).
    if (!(scaled >= 0.0)) return 0;
    if (scaled >= 18446744073709551616.0) return ~(u64)0;
    return (u64)scaled;
}

// mag x 10^d rounded half up, exactly, from the double's bits: m x 2^e x 10^d with m below 2^53 and
// 10^d at most 10^17 fits in 128 bits. The caller keeps mag x 10^d below 2^64.
static u64 scale_round_exact(f64 mag, i32 d) {
    u64 bits;
    memcpy(&bits, &mag, sizeof bits);
    u32 biased = (u32)(bits >> 52) & 0x7FF;
    u64 m = bits & ((1ull << 52) - 1);
    i32 e = -1074;
    if (biased) m |= 1ull << 52, e = (i32)biased - 1075;
    unsigned __int128 p = (unsigned __int128)m * fmt_pow10_u64[d];
    if (e >= 0) return (u64)(p << e);
    u32 s = (u32)-e;
    if (s >= 120) return 0;  // p is below 2^110: less than a half
    return (u64)((p + ((unsigned __int128)1 << (s - 1))) >> s);
}

// Magnitudes of 2^64 and above saturate to 18446744073709551615 in the integer part: the digits
// printed for them do not represent the value.
u32 fmt_f64(f64 value, char* out, i32 decimals, i32 exact) {
    u32 n = 0;
    if (value != value) {
        memcpy(out, "nan", 4);
        return 3;
    }
    if (value == __builtin_inf()) {
        memcpy(out, "inf", 4);
        return 3;
    }
    if (value == -__builtin_inf()) {
        memcpy(out, "-inf", 5);
        return 4;
    }
    f64 mag = value;
    if (!(value >= 0)) {
        out[n++] = '-';
        mag = -value;
    }
    // A magnitude past what a u64 holds has no decimals to give and its integer part would not
    // fit the 64 bytes: the shortest exponent form that reads back as the same double.
    if (mag >= 18446744073709551616.0) {
        std::to_chars_result r = std::to_chars(out + n, out + 63, mag, std::chars_format::scientific);
        n = (u32)(r.ptr - out);
        out[n] = 0;
        return n;
    }
    i32 nd = decimals < 0 ? 0 : (decimals > 17 ? 17 : decimals);

    if (mag <= 9007199254740992.0 && mag == (f64)(u64)mag && (!exact || nd == 0)) {
        n += fmt_u64((u64)mag, out + n);
        return n;
    }

    i32 d = 0;
    while (d < nd && !(k_pow10_f64[d + 1] * mag >= 9e18)) d++;
    u64 scale = fmt_pow10_u64[d];
    // From 2^53 on the double product has lost units of its last place: those would print as
    // digits the value does not have (2^53 + 2 with two decimals as 9007199254740994.56), so the
    // product is then taken exactly. Below it the product rounds half up as it stands.
    u64 scaled = mag * (f64)scale >= 9007199254740992.0 && mag < 18446744073709551616.0 ? scale_round_exact(mag, d)
                                                                                        : f64_scale_round(mag, scale);
    n += write_digits(scaled / scale, 10, out + n);
    u64 frac = scaled % scale;
    if (d > 0 && frac != 0 && !exact) {
        // The trailing zeros go before any digit is written: frac / 10^zeros, padded to d - zeros.
        i32 digits = d;
        while (frac % 10 == 0) frac /= 10, digits--;
        out[n++] = '.';
        write_decimal(frac, (u32)digits, out + n);
        n += (u32)digits;
    } else if (d > 0 && exact) {
        out[n++] = '.';
        write_decimal(frac, (u32)d, out + n);
        n += (u32)d;
        for (i32 i = d; i < nd; i++) out[n++] = '0';
    } else if (d == 0 && exact && nd > 0) {
        out[n++] = '.';
        for (i32 i = 0; i < nd; i++) out[n++] = '0';
    }
    out[n] = 0;
    return n;
}

u32 fmt_f64_trim(f64 value, char* out, i32 decimals) {
    return fmt_f64(value, out, decimals, 0);
}

// The date's text cut to cap bytes (no terminator); *cut tells whether any of it did not fit.
static u64 date_write(FmtDateTime date, const char* pattern, char* out, u64 cap, i32* cut) {
    u64 n = 0;
    const char* p = pattern ? pattern : "";
    *cut = 0;
    while (*p && n < cap) {
        u32 field = 0, digits = 0, skip = 1;
        if (p[0] == 'y' && p[1] == 'y' && p[2] == 'y' && p[3] == 'y') {
            field = date.year, digits = 4, skip = 4;
        } else if (p[1] == p[0]) {
            switch (p[0]) {
                case 'M':
                    field = date.month, digits = 2;
                    break;
                case 'd':
                    field = date.day, digits = 2;
                    break;
                case 'H':
                    field = date.hour, digits = 2;
                    break;
                case 'm':
                    field = date.minute, digits = 2;
                    break;
                case 's':
                    field = date.second, digits = 2;
                    break;
                default:
                    break;
            }
            if (digits) skip = 2;
        }
        if (digits) {
            u32 len = decimal_digit_count(field);
            u64 w = write_padded(out + n, cap - n, field, 10, digits, 0xFFFFFFFFu);
            if (w < (len > digits ? len : digits)) *cut = 1;
            n += w;
        } else {
            out[n++] = *p;
        }
        p += skip;
    }
    if (*p) *cut = 1;
    return n;
}

u64 fmt_date(FmtDateTime date, const char* pattern, char* out, u64 room) {
    if (!out || room == 0) return 0;
    i32 cut;
    u64 n = date_write(date, pattern, out, room - 1, &cut);
    out[n] = 0;
    return n;
}

FmtDateTime date_from_unix_ms(u64 unix_ms) {
    // Days since 1970-01-01 mapped onto eras of 400 years counted from 0000-03-01.
    i64 z = (i64)(unix_ms / 86400000ull) + 719468;
    i64 era = z / 146097;
    u64 doe = (u64)(z - era * 146097);
    u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 y = (i64)yoe + era * 400;
    u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    u64 mp = (5 * doy + 2) / 153;
    u64 d = doy - (153 * mp + 2) / 5 + 1;
    u64 m = mp < 10 ? mp + 3 : mp - 9;
    u64 secs = (unix_ms / 1000) % 86400;
    FmtDateTime r;
    r.year = (u32)(y + (m <= 2));
    r.month = (u32)m;
    r.day = (u32)d;
    r.hour = (u32)(secs / 3600);
    r.minute = (u32)(secs / 60 % 60);
    r.second = (u32)(secs % 60);
    return r;
}

// Kinds that print into a 64-byte scratch first. Returns the text length.
static u32 format_small(const FmtArg* a, char* tmp) {
    switch (a->kind) {
        case FMT_KIND_F64: {
            f64 v;
            memcpy(&v, &a->value, sizeof v);
            if (a->precision == 0) return fmt_f64(v, tmp, 2, 0);
            return fmt_f64(v, tmp, (i32)a->precision - 1, 1);
        }
        case FMT_KIND_I64:
            return fmt_i64((i64)a->value, tmp);
        case FMT_KIND_U64:
            // The padding stops where the digits would no longer fit the scratch.
            return (u32)write_padded(tmp, 63, a->value, 10, a->width, 63 - decimal_digit_count(a->value));
        case FMT_KIND_CHAR:
            tmp[0] = (char)(a->value & 0xFF);
            return 1;
        case FMT_KIND_HEX:
            return (u32)write_padded(tmp, 63, a->value, 16, a->width, 47);
        case FMT_KIND_SIZE: {
            static const char* const units[4] = {" B", " KB", " MB", " GB"};
            u64 bytes = a->value;
            u32 unit = bytes < QV_KB(1) ? 0 : bytes < QV_MB(1) ? 1 : bytes < QV_GB(1) ? 2 : 3;
            f64 shown = unit == 0 ? (f64)bytes : (f64)bytes / (f64)(1ull << (10 * unit));
            u32 n = fmt_f64(shown, tmp, 2, 0);
            u32 ulen = (u32)strlen(units[unit]);
            memcpy(tmp + n, units[unit], ulen);
            return n + ulen;
        }
        default:
            return 0;
    }
}

u64 fmt_write(char* out, u64 size, const char* pattern, const FmtArgs* args, i32* truncated) {
    if (truncated) *truncated = 0;
    if (!out || size == 0 || !pattern) return 0;
    u64 room = size - 1;
    u32 count = args ? args->count : 0;
    u32 next = 0;
    i32 cut = 0;
    u64 n = 0;
    const char* p = pattern;
    while (*p && n < room) {
        if (*p != '%' || next >= count) {
            out[n++] = *p++;
            continue;
        }
        p++;
        const FmtArg* a = &args->args[next++];
        u64 left = room - n;
        const char* text = 0;
        u64 len = 0;
        char tmp[64];
        switch (a->kind) {
            case FMT_KIND_CSTR:
                text = (const char*)(uintptr_t)a->value;
                if (!text) text = "(null)";
                len = strlen(text);
                break;
            case FMT_KIND_STRING:
                text = (const char*)(uintptr_t)a->pointer;
                len = text ? (u32)a->value : 6;
                if (!text) text = "(null)";
                break;
            case FMT_KIND_REFLECT: {
                // The free part of the output serves as a fixed builder of left + 1 bytes.
                StringBuilder sb;
                sb_init(&sb, out + n, left + 1);
                const TypeDesc* type = (const TypeDesc*)(uintptr_t)a->pointer;
                if (type && type->name) sb_append_cstr(&sb, type->name);
                sb_append_char(&sb, ' ');
                reflect_hook_print_inline(&sb, (const void*)(uintptr_t)a->value, type);
                n += sb.length;
                if (sb.length >= left) cut = 1;
                continue;
            }
            case FMT_KIND_DATE: {
                u64 words[3] = {a->value, a->pointer, a->extra};
                FmtDateTime date;
                memcpy(&date, words, sizeof date);
                i32 date_cut;
                n += date_write(date, (const char*)(uintptr_t)a->pattern, out + n, left, &date_cut);
                cut |= date_cut;
                continue;
            }
            default:
                text = tmp;
                len = format_small(a, tmp);
                break;
        }
        if (len > left) {
            len = left;
            cut = 1;
        }
        memcpy(out + n, text, len);
        n += len;
    }
    if (*p) cut = 1;
    out[n] = 0;
    if (truncated) *truncated = cut;
    return n;
}

u64 fmt_buf(char* out, u64 size, const char* pattern, const FmtArgs* args) {
    return fmt_write(out, size, pattern, args, 0);
}

String string_fmt(Allocator* allocator, const char* pattern, const FmtArgs* args) {
    String result = {0, 0};
    if (!allocator || !pattern) return result;
    u64 size = 2 * (u64)strlen(pattern) + 256;
    for (;;) {
        char* buf = (char*)allocator->alloc(allocator->user, size, 16, 1);
        if (!buf) return result;
        i32 cut = 0;
        u64 n = fmt_write(buf, size, pattern, args, &cut);
        if (!cut) {
            result.value = buf;
            result.len = (u32)n;
            return result;
        }
        size *= 2;
    }
}
