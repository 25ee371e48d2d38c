// string_builder.h: the engine's text layer. Owns the String slice, the fixed-capacity strings of
// cooked data, helpers over terminated strings and slices (search, compare, split, tokenise, trim,
// replace, path pieces, numbers), the line iterator, the tagged text list and the StringBuilder.
// Called by every subsystem; any thread may call it, each builder used by one thread at a time.
// All text is UTF-8 and every operation works on bytes; case folding touches ASCII letters only.
// Never owns memory on its own: copies come from the Allocator the caller passes, and builders
// over a caller buffer never grow.
#pragma once

#include "lib/base.h"

struct Allocator;
struct FmtArgs;

// A view of UTF-8 bytes. Never owns them; copies made here carry a zero byte after `len`.
struct String {
    const char* value;
    u32 len;
};

static inline String string_make(const char* value, u32 len) {
    return String{value, len};
}

// Fixed strings as stored in cooked data and reflected records: at most N-1 bytes plus a
// terminator, compared and copied byte for byte.
struct String32Bytes {
    u32 len;
    char value[32];
};
struct String64Bytes {
    u32 len;
    char value[64];
};
struct String128Bytes {
    u32 len;
    char value[128];
};
struct String256Bytes {
    u32 len;
    char value[256];
};
struct String512Bytes {
    u32 len;
    char value[512];
};
static_assert(sizeof(String32Bytes) == 36 && offsetof(String32Bytes, value) == 4, "String32Bytes layout");
static_assert(sizeof(String64Bytes) == 68 && offsetof(String64Bytes, value) == 4, "String64Bytes layout");
static_assert(sizeof(String128Bytes) == 132 && offsetof(String128Bytes, value) == 4, "String128Bytes layout");
static_assert(sizeof(String256Bytes) == 260 && offsetof(String256Bytes, value) == 4, "String256Bytes layout");
static_assert(sizeof(String512Bytes) == 516 && offsetof(String512Bytes, value) == 4, "String512Bytes layout");

// Growable text over an allocator, or a fixed buffer the caller owns (allocator null).
// Invariant: when capacity > 0, data[length] == 0 and length <= capacity - 1.
struct StringBuilder {
    char* data;
    u64 capacity;
    u64 length;
    Allocator* allocator;
};

struct StringSplitter {
    const char* text;
    u32 text_len;
    i32 position;  // -1 once the last piece was returned
    const char* separator;
    u32 separator_len;
};

struct StringTokenizer {
    const char* text;
    u32 text_len;
    u32 position;
    const char* delimiters;  // terminated set of delimiter bytes
};

struct LineIterator {
    const char* text;
    u32 size;
    u32 position;
    u32 line;  // 1-based number of the next line
};

// One line inside the iterated text, without its line feed and one carriage return before it.
struct TextLine {
    const char* value;
    u32 len;
    u32 line;
    u32 offset;
};

// Result of string_split_first / string_split_last: a copy of what precedes the separator and a
// view of what follows it.
struct StringSplit {
    String head;
    String tail;
};

struct TaggedText {
    i32 kind;
    char* text;  // terminated copy
    u32 length;
    i32 value;
};

struct TaggedTextList {
    Allocator* allocator;
    TaggedText* entries;
    u32 count;
    u32 capacity;
};

// ---- String builder. Appends return 0, or -1 when a fixed buffer could not take everything. ----

StringBuilder sb_create(u64 capacity, Allocator* allocator);
void sb_init(StringBuilder* sb, char* buffer, u64 capacity);
static inline const char* sb_cstr(const StringBuilder* sb) {
    return sb->data;
}
static inline u64 sb_len(const StringBuilder* sb) {
    return sb->length;
}
u64 sb_remaining(const StringBuilder* sb);
void sb_clear(StringBuilder* sb);
void sb_reserve(StringBuilder* sb, u64 bytes_needed);
i32 sb_append(StringBuilder* sb, const void* bytes, u32 count);
i32 sb_append_cstr(StringBuilder* sb, const char* text);
i32 sb_append_string(StringBuilder* sb, String text);
i32 sb_append_char(StringBuilder* sb, char c);
i32 sb_append_space(StringBuilder* sb);
i32 sb_append_line(StringBuilder* sb, const char* text);
void sb_append_indent(StringBuilder* sb, i32 depth);
i32 sb_append_u32(StringBuilder* sb, u32 value);
i32 sb_append_u64(StringBuilder* sb, u64 value);
i32 sb_append_f64(StringBuilder* sb, f64 value, u32 decimals);
i32 sb_fmt(StringBuilder* sb, const char* pattern, const FmtArgs* args);
i32 sb_append_sh_quoted(StringBuilder* sb, const char* text);
i32 sb_append_quoted(StringBuilder* sb, const char* text);
i32 sb_append_win_arg(StringBuilder* sb, const char* text);

// ---- Terminated strings. Null pointers are accepted where noted in the source. ----

u32 cstr_len(const char* s);
i32 cstr_eq(const char* a, const char* b);
i32 cstr_eq_nocase(const char* a, const char* b);
i32 cstr_cmp(const char* a, const char* b);
i32 bytes_eq(const void* a, u32 a_len, const void* b, u32 b_len);
i32 cstr_contains(const char* haystack, const char* needle);
i32 cstr_contains_nocase(const char* haystack, const char* needle);
const char* cstr_find(const char* haystack, const char* needle);
u32 cstr_index_of(const char* haystack, const char* needle);
const char* cstr_find_last_char(const char* s, char c);
// Two lower-case hex digits per byte, high four bits first, and a terminator (2 * length + 1
// bytes); the digits written.
u32 hex_from_bytes(const void* data, u32 length, char* out);
// The part of a path after its last '/' or '\\' (the whole text without one).
const char* path_base_name(const char* path);
i32 cstr_ends_with(const char* s, const char* suffix);
i32 cstr_ends_with_nocase(const char* s, const char* suffix);
u32 cstr_copy(char* dst, const char* src, u32 size);
u32 cstr_copy_n(char* dst, u32 size, const char* src, u32 n);
char* cstr_dup_n(Allocator* allocator, const char* src, u32 n);

// Copies text and its terminator to buffer + index when it fits in capacity: 1; else 0.
u32 cstr_put_at(char* buffer, u32 capacity, u32 index, const char* text);

// ---- Numbers in terminated strings and slices. parse_f64 is fast rather than correctly rounded:
// its results are fixed by its scaling steps, which rely on exact IEEE double arithmetic. ----

// The double of the longest numeric prefix after white space; 0 when there is none.
f64 parse_f64(const char* p, u32 length);
// A decimal number's digits as parse_f64 gathers them, for readers with a grammar of their own
// around the same digits (the JSON reader): digits join the mantissa while it is at most
// QV_DECIMAL_MANTISSA_LIMIT; past that an integer digit adds 1 to the exponent and a fraction
// digit is dropped. The exponent's own digits stop growing past 99999.
#define QV_DECIMAL_MANTISSA_LIMIT 0x1999999999999998ull  // mantissa x 10 + 9 still fits in u64
struct DecimalDigits {
    u64 mantissa;
    i32 exponent;
    u32 digits;  // mantissa digits seen, kept or not
};
// Integer digits, then '.' and fraction digits when a '.' follows, from p[i]; the index after.
static inline u32 decimal_digits_scan(const char* p, u32 i, u32 length, DecimalDigits* d) {
    for (; i < length && p[i] >= '0' && p[i] <= '9'; i++, d->digits++) {
        if (d->mantissa <= QV_DECIMAL_MANTISSA_LIMIT)
            d->mantissa = d->mantissa * 10 + (u64)(p[i] - '0');
        else
            d->exponent++;
    }
    if (i < length && p[i] == '.') {
        for (i++; i < length && p[i] >= '0' && p[i] <= '9'; i++, d->digits++) {
            if (d->mantissa <= QV_DECIMAL_MANTISSA_LIMIT) {
                d->mantissa = d->mantissa * 10 + (u64)(p[i] - '0');
                d->exponent--;
            }
        }
    }
    return i;
}
// At 'e' or 'E': the letter, a sign and digits, added to the exponent; the index after. Elsewhere
// i unchanged.
static inline u32 decimal_exponent_scan(const char* p, u32 i, u32 length, DecimalDigits* d) {
    if (i >= length || (p[i] != 'e' && p[i] != 'E')) return i;
    i++;
    i32 sign = 1;
    if (i < length && (p[i] == '-' || p[i] == '+')) sign = p[i++] == '-' ? -1 : 1;
    i32 value = 0;
    for (; i < length && p[i] >= '0' && p[i] <= '9'; i++)
        if (value <= 99999) value = value * 10 + (p[i] - '0');
    d->exponent += sign * value;
    return i;
}
// A number from p[0]: an optional sign, digits with an optional fraction, then an exponent with
// its digits when an 'e' follows; the index after it, or 0 when p does not begin with one ("1e",
// ".", "x"). *sign is 1 or -1.
static inline u32 decimal_number_scan(const char* p, u32 length, DecimalDigits* d, f64* sign) {
    u32 i = 0;
    *sign = 1;
    if (i < length && (p[i] == '-' || p[i] == '+')) *sign = p[i++] == '-' ? -1 : 1;
    i = decimal_digits_scan(p, i, length, d);
    if (!d->digits) return 0;
    u32 exponent = i;
    i = decimal_exponent_scan(p, i, length, d);
    if (i > exponent && !(p[i - 1] >= '0' && p[i - 1] <= '9')) return 0;
    return i;
}
// What parse_f64 makes of the digits: mantissa × 10^exponent, times sign (1 or -1).
f64 f64_from_decimal(u64 mantissa, i32 exponent, f64 sign);
f64 cstr_to_f64(const char* s);
// The wrappers check the shape first (white space, optional sign, then a digit or '.'); they
// write their output only on success (result 1).
i32 cstr_parse_f64(const char* s, f64* out);
i32 cstr_parse_f32(const char* s, f32* out);
i32 string_parse_f64(String s, f64* out);
// Digits wrap around in 32 bits; text after the digits is ignored.
i32 cstr_parse_i32(const char* s, i32* out);
i32 cstr_parse_u32(const char* s, u32* out);

// ---- Fixed strings: `_n` forms clear the whole array first so equal texts are equal bytes. ----

void string32_set(String32Bytes* dst, const char* src);
void string32_set_n(String32Bytes* dst, const char* src, u32 len);
void string64_set(String64Bytes* dst, const char* src);
void string64_set_n(String64Bytes* dst, const char* src, u32 len);
void string256_set(String256Bytes* dst, const char* src);

// ---- String slices. Copies come from the allocator (alignment 16, zeroed, terminated). ----

String string_dup(const char* value, u32 len, Allocator* allocator);
String string_dup_cstr(const char* text, Allocator* allocator);
String string_dup_prefix(String text, u32 n, Allocator* allocator);
char* string_to_cstr(String text, Allocator* allocator);
i32 string_eq(String a, String b);
i32 string_eq_nocase(String a, String b);
i32 string_cmp(String a, String b);
u32 string_mismatch(String a, String b);
i32 string_starts_with(String text, String prefix);
i32 string_ends_with(String text, String suffix);
i32 string_contains(String text, String needle);
i32 string_contains_nocase(String text, String needle);
i32 string_find(String text, String needle);
i32 string_find_last(String text, String needle);
i32 string_find_any(String text, const char* set);
u32 string_count(String text, String needle);
i32 string_split_first(String text, String separator, StringSplit* out, Allocator* allocator);
i32 string_split_last(String text, String separator, StringSplit* out, Allocator* allocator);
String string_strip_prefix(String text, String prefix);
String string_strip_suffix_dup(String text, String suffix, Allocator* allocator);
String string_trim_dup(String text, Allocator* allocator);
String string_trim_chars_dup(String text, const char* set, Allocator* allocator);
// The null String, and a length of 0xFFFFFFFF, when the replaced text would need 4 GiB or more.
String string_replace_all(String text, String find, String replacement, Allocator* allocator);
u32 string_replace_len(String text, String find, String replacement);
u32 string_replace_into(String text, String find, String replacement, char* dst);
void string_lower_into(char* dst, String text);
void string_upper_into(char* dst, String text);
String string_camel_to_words(String text, Allocator* allocator);

void string_splitter_init(StringSplitter* it, String text, String separator);
i32 string_split_next(StringSplitter* it, String* piece);
void string_tokenizer_init(StringTokenizer* it, String text, const char* delimiters);
i32 string_tokenize_next(StringTokenizer* it, String* token);

// ---- Tagged text list: a bounded list of copied texts, its array allocated once. ----

void tagged_text_list_init(TaggedTextList* list, Allocator* allocator, u32 capacity);
TaggedText* tagged_text_list_push(TaggedTextList* list, i32 kind, const char* text, u32 length, i32 value);
TaggedText* tagged_text_list_push_text(TaggedTextList* list, const char* text, u32 length);
TaggedText* tagged_text_list_push_value(TaggedTextList* list, const char* text, u32 length, i32 value);
TaggedText* tagged_text_list_at(TaggedTextList* list, u32 index);
u32 tagged_text_list_count(const TaggedTextList* list);
void tagged_text_list_clear(TaggedTextList* list);

// ---- Lines of a text buffer, as views; a final line feed gives no empty last line. ----

void line_iter_init(LineIterator* it, const char* text, u32 size);
i32 line_iter_next(LineIterator* it, TextLine* line);

// ---- Paths: both '/' and '\' separate. ----

String string_path_filename(String path);
String string_path_dir(String path, Allocator* allocator);
u32 string_path_dir_len(String path);
String string_path_ext(String path);
String string_path_stem(String path, Allocator* allocator);
String string_path_join(String left, String right, Allocator* allocator);
