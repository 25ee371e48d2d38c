// fmt.h: the '%' formatter. Every formatted text of the engine goes through it: each '%' in a
// pattern takes the next typed argument and the argument's kind alone decides how it prints.
// There is no escape: "%%" takes two arguments, and a '%' with no argument left prints itself.
// Pure functions of their arguments: any thread may format at any time. Never allocates except
// in string_fmt (from the caller's allocator); never reads the locale.
//
// Building argument lists at a call site:
//   fmt_buf(buf, sizeof buf, "% of % done", FMT_ARGS(count, total));
//   os_log(OS_LOG_INFO, "os", "wrote %", FMT_ARGS(fmt_arg_size(bytes)), __FILE__, __LINE__);
// FMT_ARGS packs its values into a list that lives until the end of the full expression.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct TypeDesc;

enum FmtKind {
    FMT_KIND_F64 = 0,      // f64 in value; precision 0 = at most 2 decimals, n + 1 = exactly n
    FMT_KIND_I64 = 1,      // signed 64-bit in value
    FMT_KIND_U64 = 2,      // u64 in value, zero-padded to width digits when width > 0
    FMT_KIND_CHAR = 3,     // one byte in the low 8 bits of value
    FMT_KIND_CSTR = 4,     // terminated string pointer in value; null prints "(null)"
    FMT_KIND_HEX = 5,      // u64 in value as lower-case hex, zero-padded to width digits
    FMT_KIND_STRING = 6,   // byte count (low 32 bits of value) and data pointer in pointer
    FMT_KIND_REFLECT = 7,  // value pointer in value, TypeDesc pointer in pointer
    FMT_KIND_DATE = 8,     // FmtDateTime in value/pointer/extra, pattern pointer in pattern
    FMT_KIND_SIZE = 9,     // byte count in value, printed with a B/KB/MB/GB unit
};

// Broken-down calendar time; kind 8 carries it in its first three words.
struct FmtDateTime {
    u32 year;
    u32 month;  // 1 to 12
    u32 day;
    u32 hour;
    u32 minute;
    u32 second;
};
static_assert(sizeof(FmtDateTime) == 24, "FmtDateTime fills three argument words");

struct FmtArg {
    u32 kind;
    u8 precision;
    u8 width;
    u64 value;
    u64 pointer;
    u64 extra;
    u64 pattern;
};

// At most 255 arguments, used strictly in order, one per '%'.
struct FmtArgs {
    const FmtArg* args;
    u8 count;
};

// ---- Entry points ----

// Writes at most size - 1 bytes and a terminator; returns the bytes written. `truncated` (may be
// null) is set to 0 on entry and to 1 when anything was cut.
u64 fmt_write(char* out, u64 size, const char* pattern, const FmtArgs* args, i32* truncated);
u64 fmt_buf(char* out, u64 size, const char* pattern, const FmtArgs* args);
// The whole text in memory from the allocator, retried with doubled buffers until it fits.
// Earlier buffers are not freed: meant for arenas and temporary arenas.
String string_fmt(Allocator* allocator, const char* pattern, const FmtArgs* args);
// sb_fmt (appending to a StringBuilder) is declared in lib/string_builder.h.

// ---- Number and date printers (shared with the JSON writer and crash file names) ----

// 10^0 to 10^19, the powers of ten a u64 holds.
extern const u64 fmt_pow10_u64[20];
// `out` must hold 64 bytes. decimals is clamped to 0..17; with `exact` the fraction is padded
// with zeros to exactly `decimals` digits, else trailing zeros are dropped. A magnitude of 2^64
// or more prints in the shortest exponent form that reads back as the same value ("1e+20").
u32 fmt_f64(f64 value, char* out, i32 decimals, i32 exact);
u32 fmt_f64_trim(f64 value, char* out, i32 decimals);
u32 fmt_u64(u64 value, char* out);
u32 fmt_i64(i64 value, char* out);
u32 fmt_hex_u64(u64 value, char* out);
// Zero-padded decimal of at least min_digits digits, no terminator, at most `room` bytes.
u64 fmt_u64_padded(char* out, u64 room, u64 value, u32 min_digits);
// Pattern letters: "yyyy" year, "MM" month, "dd" day, "HH" hour, "mm" minute, "ss" second.
u64 fmt_date(FmtDateTime date, const char* pattern, char* out, u64 room);
FmtDateTime date_from_unix_ms(u64 unix_ms);
// value x scale + 0.5, truncated to u64.
u64 f64_scale_round(f64 value, u64 scale);

// ---- Typed argument builders ----

static inline FmtArg fmt_arg_make(u32 kind, u64 value, u64 pointer) {
    FmtArg a = {};
    a.kind = kind;
    a.value = value;
    a.pointer = pointer;
    return a;
}

static inline FmtArg fmt_arg_f64(f64 v) {
    u64 bits;
    __builtin_memcpy(&bits, &v, sizeof bits);
    return fmt_arg_make(FMT_KIND_F64, bits, 0);
}
// Exactly `decimals` digits after the point (0 to 17), trailing zeros kept.
static inline FmtArg fmt_arg_f64_exact(f64 v, u32 decimals) {
    FmtArg a = fmt_arg_f64(v);
    a.precision = (u8)(decimals > 17 ? 18 : decimals + 1);
    return a;
}
static inline FmtArg fmt_arg_i64(i64 v) {
    return fmt_arg_make(FMT_KIND_I64, (u64)v, 0);
}
static inline FmtArg fmt_arg_u64(u64 v) {
    return fmt_arg_make(FMT_KIND_U64, v, 0);
}
static inline FmtArg fmt_arg_u64_width(u64 v, u8 width) {
    FmtArg a = fmt_arg_make(FMT_KIND_U64, v, 0);
    a.width = width;
    return a;
}
static inline FmtArg fmt_arg_char(char c) {
    return fmt_arg_make(FMT_KIND_CHAR, (u8)c, 0);
}
static inline FmtArg fmt_arg_cstr(const char* s) {
    return fmt_arg_make(FMT_KIND_CSTR, (u64)(uintptr_t)s, 0);
}
static inline FmtArg fmt_arg_hex(u64 v, u8 width = 0) {
    FmtArg a = fmt_arg_make(FMT_KIND_HEX, v, 0);
    a.width = width;
    return a;
}
static inline FmtArg fmt_arg_bytes(const void* data, u32 len) {
    return fmt_arg_make(FMT_KIND_STRING, len, (u64)(uintptr_t)data);
}
static inline FmtArg fmt_arg_string(String s) {
    return fmt_arg_bytes(s.value, s.len);
}
static inline FmtArg fmt_arg_reflect(const void* value, const TypeDesc* type) {
    return fmt_arg_make(FMT_KIND_REFLECT, (u64)(uintptr_t)value, (u64)(uintptr_t)type);
}
static inline FmtArg fmt_arg_date(FmtDateTime date, const char* pattern) {
    FmtArg a = fmt_arg_make(FMT_KIND_DATE, 0, 0);
    u64 words[3];
    __builtin_memcpy(words, &date, sizeof words);
    a.value = words[0];
    a.pointer = words[1];
    a.extra = words[2];
    a.pattern = (u64)(uintptr_t)pattern;
    return a;
}
static inline FmtArg fmt_arg_size(u64 bytes) {
    return fmt_arg_make(FMT_KIND_SIZE, bytes, 0);
}

// Overloads that FMT_ARGS uses to pick a kind from a C++ type. `char` prints as a byte; the
// explicitly signed and unsigned byte types print as numbers; other pointers print in hex.
static inline FmtArg fmt_arg(const FmtArg& a) {
    return a;
}
static inline FmtArg fmt_arg(f64 v) {
    return fmt_arg_f64(v);
}
static inline FmtArg fmt_arg(f32 v) {
    return fmt_arg_f64(v);
}
static inline FmtArg fmt_arg(char v) {
    return fmt_arg_char(v);
}
static inline FmtArg fmt_arg(signed char v) {
    return fmt_arg_i64(v);
}
static inline FmtArg fmt_arg(short v) {
    return fmt_arg_i64(v);
}
static inline FmtArg fmt_arg(int v) {
    return fmt_arg_i64(v);
}
static inline FmtArg fmt_arg(long v) {
    return fmt_arg_i64(v);
}
static inline FmtArg fmt_arg(long long v) {
    return fmt_arg_i64(v);
}
static inline FmtArg fmt_arg(bool v) {
    return fmt_arg_u64(v ? 1 : 0);
}
static inline FmtArg fmt_arg(unsigned char v) {
    return fmt_arg_u64(v);
}
static inline FmtArg fmt_arg(unsigned short v) {
    return fmt_arg_u64(v);
}
static inline FmtArg fmt_arg(unsigned int v) {
    return fmt_arg_u64(v);
}
static inline FmtArg fmt_arg(unsigned long v) {
    return fmt_arg_u64(v);
}
static inline FmtArg fmt_arg(unsigned long long v) {
    return fmt_arg_u64(v);
}
static inline FmtArg fmt_arg(const char* v) {
    return fmt_arg_cstr(v);
}
static inline FmtArg fmt_arg(String v) {
    return fmt_arg_string(v);
}
static inline FmtArg fmt_arg(const void* v) {
    return fmt_arg_hex((u64)(uintptr_t)v);
}

// A stack-held argument list for one call. N is the number of values; an empty list still has
// one (unused) slot so the array is never zero-sized.
template <u32 N>
struct FmtArgPack {
    FmtArg args[N ? N : 1];
    FmtArgs list;
    const FmtArgs* get() {
        list.args = args;
        list.count = (u8)N;
        return &list;
    }
};

template <typename... T>
inline FmtArgPack<sizeof...(T)> fmt_pack(const T&... values) {
    static_assert(sizeof...(T) <= 255, "a pattern takes at most 255 arguments");
    return FmtArgPack<sizeof...(T)>{{fmt_arg(values)...}, {}};
}

#define FMT_ARGS(...) (fmt_pack(__VA_ARGS__).get())
