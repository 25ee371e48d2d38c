// string_builder.cpp: the string builder, terminated-string and slice helpers, number parsing,
// fixed strings, the tagged text list, the line iterator and path pieces. Searches are plain byte comparisons.
#include "lib/string_builder.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/utf8.h"
#include "os/os_assert.h"

// Builds, compares, searches, splits and copies text, either in place or through a caller's
// Allocator. Builder writes funnel into sb_append or fmt_write, and both keep room for a
// terminator; a builder with an allocator grows through sb_reserve, while one without it keeps
// what fits and reports -1. Forward substring searches share find_bytes, and most copies go
// through cstr_dup_n, which relies on zero-filled memory for its terminator. Slice functions often
// return views into their input, so a result can live only as long as that text. The splitter,
// tokenizer and line iterator keep their place in a caller-owned struct that must be initialised
// before the first step.
static char* text_alloc(Allocator* allocator, u64 size, u32 zero) {
    if (!allocator) return 0;
    return (char*)allocator->alloc(allocator->user, size, 16, zero);
}

// Both separators count on every platform, so a backslash inside a name also ends a directory
// part.
static inline bool is_path_sep(char c) {
    return c == '/' || c == '\\';
}

// ---- String builder ----

StringBuilder sb_create(u64 capacity, Allocator* allocator) {
    QV_ASSERTF(allocator != 0,
               "sb_create needs an allocator; for a fixed caller-owned buffer use sb_init(&sb, buf, cap) instead");
    StringBuilder sb = {0, 0, 0, allocator};
    if (capacity > 0) {
        // An allocator that refuses (a non-fatal heap) leaves an empty builder that grows later.
        sb.data = text_alloc(allocator, capacity, 1);
        if (sb.data) {
            sb.capacity = capacity;
            sb.data[0] = 0;
        }
    }
    return sb;
}

// The buffer stays the caller's: with a null allocator the builder never grows or replaces it. A
// null buffer forces capacity 0, which makes the other functions leave data alone.
void sb_init(StringBuilder* sb, char* buffer, u64 capacity) {
    sb->data = buffer;
    sb->capacity = buffer ? capacity : 0;
    sb->length = 0;
    sb->allocator = 0;
    if (sb->capacity > 0) buffer[0] = 0;
}

// One byte is held back for the terminator: capacity 8 and length 3 leave 4. The comparison comes
// first so that an empty builder (0 and 0) gives 0 instead of wrapping around.
u64 sb_remaining(const StringBuilder* sb) {
    return sb->capacity > sb->length ? sb->capacity - sb->length - 1 : 0;
}

// The buffer and its capacity are kept, so a builder can be refilled without allocating again.
void sb_clear(StringBuilder* sb) {
    sb->length = 0;
    if (sb->capacity > 0) sb->data[0] = 0;
}

// bytes_needed is a total size that includes the terminator, not an extra amount. Growth doubles
// from the current capacity, or from 64 for an empty builder: a need of 200 from nothing gives
// 256. Nothing is returned, so callers find a refusal by looking at data, capacity or the
// remaining room afterwards.
void sb_reserve(StringBuilder* sb, u64 bytes_needed) {
    if (!sb->allocator || sb->capacity >= bytes_needed) return;
    u64 cap = sb->capacity ? sb->capacity * 2 : 64;
    while (cap < bytes_needed) cap *= 2;
    Allocator* a = sb->allocator;
    char* data = sb->data ? (char*)a->realloc(a->user, sb->data, cap, 1) : text_alloc(a, cap, 1);
    if (!data) return;  // the allocator reports its own failure; the builder stays as it was
    // A first block holds no text yet, so this line makes a new builder a valid empty string.
    data[sb->length] = 0;
    sb->data = data;
    sb->capacity = cap;
}

// Whether p points into the builder's buffer: a piece of its own text, which growing by realloc
// moves (and may free).
static bool sb_holds(const StringBuilder* sb, uintptr_t p) {
    uintptr_t own = (uintptr_t)sb->data;
    return sb->data && p >= own && p < own + sb->capacity;
}

// Returns 0 when all bytes went in, -1 when only a prefix did. The prefix stays in the buffer in
// that case, for a fixed builder and for one whose allocator refused to grow. Empty or null input
// counts as success.
i32 sb_append(StringBuilder* sb, const void* bytes, u32 count) {
    if (!bytes || count == 0) return 0;
    // Bytes from the builder's own buffer move with the buffer when growing reallocates it.
    uintptr_t from = (uintptr_t)bytes, own = (uintptr_t)sb->data;
    // Must be worked out before sb_reserve, since afterwards sb->data may already be another block
    // and the old address says nothing.
    bool inside = sb_holds(sb, from);
    if (sb->allocator) sb_reserve(sb, sb->length + count + 1);
    // The source is found again by its offset: a piece that began 5 bytes into the old block
    // begins 5 bytes into the new one.
    if (inside) bytes = sb->data + (from - own);
    u64 room = sb_remaining(sb);
    u64 n = count <= room ? count : room;
    if (n > 0) {
        // memmove rather than memcpy, because the source may be part of this same buffer and run
        // into the bytes being written.
        memmove(sb->data + sb->length, bytes, n);
        sb->length += n;
        sb->data[sb->length] = 0;
    }
    return n == count ? 0 : -1;
}

i32 sb_append_cstr(StringBuilder* sb, const char* text) {
    return text ? sb_append(sb, text, cstr_len(text)) : 0;
}

i32 sb_append_string(StringBuilder* sb, String text) {
    return sb_append(sb, text.value, text.len);
}

// A zero byte is skipped and counts as success; storing it would make the text look shorter to
// every reader that stops at the terminator.
i32 sb_append_char(StringBuilder* sb, char c) {
    if (c == 0) return 0;
    return sb_append(sb, &c, 1);
}

i32 sb_append_space(StringBuilder* sb) {
    return sb_append_char(sb, ' ');
}

i32 sb_append_line(StringBuilder* sb, const char* text) {
    sb_append_cstr(sb, text);
    return sb_append_char(sb, '\n');
}

void sb_append_indent(StringBuilder* sb, i32 depth) {
    for (i32 i = 0; i < depth; i++) sb_append(sb, "  ", 2);
}

// The digits are made in a local array and then appended, so a fixed builder that is nearly full
// keeps only the leading digits and returns -1.
i32 sb_append_u64(StringBuilder* sb, u64 value) {
    // Growing builders make room for the widest number up front (20 digits and a terminator).
    if (sb->allocator) sb_reserve(sb, sb->length + 21);
    char digits[24];
    u32 n = fmt_u64(value, digits);
    return sb_append(sb, digits, n);
}

i32 sb_append_u32(StringBuilder* sb, u32 value) {
    return sb_append_u64(sb, value);
}

i32 sb_append_f64(StringBuilder* sb, f64 value, u32 decimals) {
    // The formatter's printer keeps the scaled value inside a u64 by giving up decimals a large
    // magnitude cannot carry.
    char text[64];
    // The limit is applied while decimals is still unsigned, so a huge count becomes 17 and not a
    // negative i32.
    u32 n = fmt_f64(value, text, decimals > 17 ? 17 : (i32)decimals, 0);
    return sb_append(sb, text, n);
}

// Room the formatter is likely to need; a growing builder retries with more when it was short.
static u64 fmt_estimate(const char* pattern, const FmtArgs* args) {
    u64 size = cstr_len(pattern) + 64;
    u32 count = args ? args->count : 0;
    for (u32 i = 0; i < count; i++) {
        const FmtArg* a = &args->args[i];
        if (a->kind == FMT_KIND_CSTR) {
            // For a terminated argument the value field carries the address itself; for a String
            // it carries the length in its low 32 bits, with the address in pointer.
            const char* s = (const char*)(uintptr_t)a->value;
            size += s ? strlen(s) : 32;
        } else if (a->kind == FMT_KIND_STRING) {
            size += (u32)a->value;
        } else if (a->kind == FMT_KIND_REFLECT) {
            size += 1024;
        } else {
            size += 32;
        }
    }
    return size;
}

// Whether a text argument points into the builder's buffer (a piece of its own text formatted
// again): growing by realloc would free what it points at.
static bool fmt_args_point_into(const FmtArgs* args, const StringBuilder* sb) {
    for (u32 i = 0; args && i < args->count; i++) {
        const FmtArg* a = &args->args[i];
        u64 at = a->kind == FMT_KIND_CSTR ? a->value : a->kind == FMT_KIND_STRING ? a->pointer : 0;
        if (sb_holds(sb, (uintptr_t)at)) return true;
    }
    return false;
}

// sb_fmt for arguments in the builder's own text: formatted into a new block while the old one,
// which they point at, stays as it is (a terminated argument would otherwise read on into the
// text being written after it); the old block is freed once the text is complete.
static i32 fmt_own_text(StringBuilder* sb, const char* pattern, const FmtArgs* args) {
    Allocator* a = sb->allocator;
    // Capacity cannot be 0 here, because an argument was found inside the buffer, so doubling
    // always makes progress. Each try starts again from the old text, which is untouched until a
    // try has fitted.
    for (u64 cap = sb->capacity;; cap *= 2) {
        char* data = text_alloc(a, cap, 0);
        if (!data) return -1;  // the allocator could not give a block: nothing is appended
        memcpy(data, sb->data, sb->length);
        i32 cut = 0;
        u64 n = fmt_write(data + sb->length, cap - sb->length, pattern, args, &cut);
        if (!cut) {
            // Freed only now: the arguments still pointed into this block during the fmt_write
            // above.
            a->free(a->user, sb->data);
            sb->data = data;
            sb->capacity = cap;
            sb->length += n;
            return 0;
        }
        a->free(a->user, data);
    }
}

// Returns 0 when the whole text was written and -1 when it was cut or no memory could be had.
// Three paths follow: arguments that point into a growing builder's own buffer, an ordinary
// growing builder, and a fixed one.
i32 sb_fmt(StringBuilder* sb, const char* pattern, const FmtArgs* args) {
    if (!pattern) return 0;
    i32 cut = 0;
    // Has to come before any sb_reserve, which could free the text these arguments point at.
    if (sb->allocator && fmt_args_point_into(args, sb)) return fmt_own_text(sb, pattern, args);
    if (sb->allocator) {
        // The estimate can fall short (long dates, wide padding): grow and format again rather
        // than lose the tail of the text.
        sb_reserve(sb, sb->length + fmt_estimate(pattern, args) + 1);
        for (;;) {
            // Still null after the reserve means the builder never had a block and the allocator
            // gave none.
            if (!sb->data) return -1;
            u64 n = fmt_write(sb->data + sb->length, sb->capacity - sb->length, pattern, args, &cut);
            if (!cut) {
                sb->length += n;
                return 0;
            }
            u64 before = sb->capacity;
            // Asking for one byte more than the capacity makes sb_reserve at least double it. The
            // length was not advanced, so the next pass writes over the cut text from the same
            // place.
            sb_reserve(sb, sb->capacity + 1);
            if (sb->capacity == before) {  // the allocator could not grow: keep what fitted
                sb->length += n;
                return -1;
            }
        }
    }
    // A fixed builder keeps every byte that fits, formatting straight into its free space.
    if (sb->capacity == 0) return pattern[0] ? -1 : 0;
    u64 n = fmt_write(sb->data + sb->length, sb->capacity - sb->length, pattern, args, &cut);
    sb->length += n;
    return cut ? -1 : 0;
}

// Writes text as one word for a POSIX shell. Text made only of letters, digits and the listed
// marks goes in bare; anything else is wrapped in single quotes. An empty text is not plain, so it
// becomes '' and still counts as an argument.
i32 sb_append_sh_quoted(StringBuilder* sb, const char* text) {
    u32 len = cstr_len(text);
    bool plain = len > 0;
    for (u32 i = 0; i < len && plain; i++) {
        char c = text[i];
        plain = char_is_alpha(c) || char_is_digit(c) || char_in_set(c, "_%+,-./:=@");
    }
    if (plain) return sb_append(sb, text, len);
    i32 r = sb_append_char(sb, '\'');
    for (u32 i = 0; i < len; i++) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
        // added and the quote is opened again: it's becomes 'it'\''s'.
        if (text[i] == '\'')
            r |= sb_append(sb, "'\\''", 4);
        else
            r |= sb_append_char(sb, text[i]);
    }
    r |= sb_append_char(sb, '\'');
    return r;
}

// Picks the quote by content: text without white space or quotes stays bare, text without a single
// quote gets single quotes unchanged, and the rest gets double quotes with a backslash before each
// double quote and backslash. So a b becomes 'a b' and it's becomes "it's". Empty text becomes ''.
i32 sb_append_quoted(StringBuilder* sb, const char* text) {
    u32 len = cstr_len(text);
    bool has_single = false, plain = len > 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'') plain = false;
        if (c == '\'') has_single = true;
    }
    if (plain) return sb_append(sb, text, len);
    if (!has_single) {
        i32 r = sb_append_char(sb, '\'');
        r |= sb_append(sb, text, len);
        r |= sb_append_char(sb, '\'');
        return r;
    }
    i32 r = sb_append_char(sb, '"');
    for (u32 i = 0; i < len; i++) {
        if (text[i] == '"' || text[i] == '\\') r |= sb_append_char(sb, '\\');
        r |= sb_append_char(sb, text[i]);
    }
    r |= sb_append_char(sb, '"');
    return r;
}

static i32 append_backslashes(StringBuilder* sb, u32 n) {
    i32 r = 0;
    for (u32 i = 0; i < n; i++) r |= sb_append_char(sb, '\\');
    return r;
}

// Follows the argument rules of the Microsoft C runtime, where backslashes are special only when a
// double quote comes after them. That is why they are counted in runs instead of being copied one
// by one.
i32 sb_append_win_arg(StringBuilder* sb, const char* text) {
    u32 len = cstr_len(text);
    bool plain = len > 0;
    for (u32 i = 0; i < len && plain; i++) plain = !char_in_set(text[i], "\t\n\v \"");
    if (plain) return sb_append(sb, text, len);
    i32 r = sb_append_char(sb, '"');
    u32 i = 0;
    while (i < len) {
        u32 run = 0;
        while (i < len && text[i] == '\\') run++, i++;
        if (i == len) {
            r |= append_backslashes(sb, 2 * run);
        } else if (text[i] == '"') {
            // Doubling keeps the run's own backslashes and the extra one escapes the quote: one
            // backslash before a quote turns into three.
            r |= append_backslashes(sb, 2 * run + 1);
            r |= sb_append_char(sb, '"');
            i++;
        } else {
            // Before any other character backslashes are literal, so the run is copied as it is:
            // c:\my dir gets only the outer quotes.
            r |= append_backslashes(sb, run);
            r |= sb_append_char(sb, text[i]);
            i++;
        }
    }
    r |= sb_append_char(sb, '"');
    return r;
}

// ---- Terminated strings ----

u32 cstr_len(const char* s) {
    return s ? (u32)strlen(s) : 0;
}

// Null and the empty string compare equal, since cstr_cmp reads null as "".
i32 cstr_eq(const char* a, const char* b) {
    return cstr_cmp(a, b) == 0;
}

i32 cstr_eq_nocase(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    for (;; a++, b++) {
        if (char_to_lower(*a) != char_to_lower(*b)) return 0;
        // Both bytes matched, so a terminator here means that both strings end together.
        if (!*a) return 1;
    }
}

// Bytes are compared as unsigned, so those from 0x80 up, such as UTF-8 sequences, sort after ASCII
// whatever the sign of char. Only the sign of the result matters for order.
i32 cstr_cmp(const char* a, const char* b) {
    const u8* x = (const u8*)(a ? a : "");
    const u8* y = (const u8*)(b ? b : "");
    while (*x && *x == *y) x++, y++;
    return (i32)*x - (i32)*y;
}

i32 bytes_eq(const void* a, u32 a_len, const void* b, u32 b_len) {
    if (a_len != b_len) return 0;
    // Two empty ranges are equal even if one pointer is null; testing this before the null check
    // lets an empty String match "".
    if (a_len == 0) return 1;
    if (!a || !b) return 0;
    return memcmp(a, b, a_len) == 0;
}

// First occurrence of needle in haystack, or null; optional ASCII folding.
static const char* find_bytes(const char* h, u32 h_len, const char* n, u32 n_len, bool nocase) {
    // Refuses a longer needle early. An empty needle passes and matches at index 0, so callers
    // that want another answer test for it themselves.
    if (n_len > h_len) return 0;
    for (u32 i = 0; i + n_len <= h_len; i++) {
        u32 j = 0;
        if (nocase)
            while (j < n_len && char_to_lower(h[i + j]) == char_to_lower(n[j])) j++;
        else
            while (j < n_len && h[i + j] == n[j]) j++;
        if (j == n_len) return h + i;
    }
    return 0;
}

i32 cstr_contains(const char* haystack, const char* needle) {
    if (!haystack || !needle || !haystack[0]) return 0;
    return find_bytes(haystack, cstr_len(haystack), needle, cstr_len(needle), false) != 0;
}

i32 cstr_contains_nocase(const char* haystack, const char* needle) {
    if (!haystack || !needle) return 0;
    return find_bytes(haystack, cstr_len(haystack), needle, cstr_len(needle), true) != 0;
}

const char* cstr_find(const char* haystack, const char* needle) {
    if (!haystack || !needle || !haystack[0]) return 0;
    return find_bytes(haystack, cstr_len(haystack), needle, cstr_len(needle), false);
}

// The all-ones value stands for not found, because 0 is a valid index.
u32 cstr_index_of(const char* haystack, const char* needle) {
    const char* at = cstr_find(haystack, needle);
    return at ? (u32)(at - haystack) : 0xFFFFFFFFu;
}

// Needs 2 * length + 1 bytes in out. The high half of each byte comes first, so 0x3f is written as
// 3 then f.
u32 hex_from_bytes(const void* data, u32 length, char* out) {
    static const char DIGITS[] = "0123456789abcdef";
    const u8* bytes = (const u8*)data;
    for (u32 i = 0; i < length; i++) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    out[2 * length] = 0;
    return 2 * length;
}

// Returns a pointer into path, which must not be null. A path that ends in a separator gives the
// empty string at its end.
const char* path_base_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; p++) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

const char* cstr_find_last_char(const char* s, char c) {
    if (!s || c == 0) return 0;
    const char* last = 0;
    for (; *s; s++)
        if (*s == c) last = s;
    return last;
}

// Compares the last m bytes of s with the suffix, so an empty suffix matches any string that is
// not null.
static i32 ends_with(const char* s, const char* suffix, bool nocase) {
    if (!s || !suffix) return 0;
    u32 n = cstr_len(s), m = cstr_len(suffix);
    if (m > n) return 0;
    for (u32 i = 0; i < m; i++) {
        char a = s[n - m + i], b = suffix[i];
        if (nocase ? char_to_lower(a) != char_to_lower(b) : a != b) return 0;
    }
    return 1;
}

i32 cstr_ends_with(const char* s, const char* suffix) {
    return ends_with(s, suffix, false);
}
i32 cstr_ends_with_nocase(const char* s, const char* suffix) {
    return ends_with(s, suffix, true);
}

// Leaves dst terminated whenever size is above 0 and returns the length copied: "hello" into size
// 4 stores "hel" and returns 3. A null src gives an empty string.
u32 cstr_copy(char* dst, const char* src, u32 size) {
    if (!dst || size == 0) return 0;
    u32 n = 0;
    if (src)
        while (n + 1 < size && src[n]) dst[n] = src[n], n++;
    dst[n] = 0;
    return n;
}

// Copies by count and does not stop at a zero byte in src, unlike cstr_copy; src must have n
// readable bytes or as many as fit.
u32 cstr_copy_n(char* dst, u32 size, const char* src, u32 n) {
    if (!dst || size == 0) return 0;
    u32 k = n < size - 1 ? n : size - 1;
    if (!src) k = 0;
    if (k) memcpy(dst, src, k);
    dst[k] = 0;
    return k;
}

char* cstr_dup_n(Allocator* allocator, const char* src, u32 n) {
    // The zero fill supplies the terminator, since only n bytes are copied over it. A null src
    // therefore gives n zero bytes.
    char* p = text_alloc(allocator, (u64)n + 1, 1);
    if (p && src && n) memcpy(p, src, n);
    return p;
}

u32 cstr_put_at(char* buffer, u32 capacity, u32 index, const char* text) {
    u32 len = cstr_len(text);
    // All or nothing: text that does not fit whole is not written. The sum is taken in 64 bits so
    // that a large index cannot wrap past the check; index 4 with "abc" exactly fills capacity 8.
    if ((u64)index + len + 1 > capacity) return 0;
    memcpy(buffer + index, text, (u64)len + 1);
    return 1;
}

// ---- Numbers in text ----

// Exact doubles 10^0 to 10^22.
static const f64 k_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

f64 f64_from_decimal(u64 mantissa, i32 exponent, f64 sign) {
    // Keeps the sign of zero, so "-0" gives -0.0.
    if (mantissa == 0) return sign * 0.0;
    f64 d = (f64)mantissa;
    // Large exponents are applied in steps of 22, the last exact table entry: 10^30 is one step of
    // 22 and then one of 8. The loop stops early at infinity with the exponent still above 22,
    // which is why the table index is checked again after it.
    if (exponent > 0) {
        while (exponent > 22 && d < __builtin_inf()) d *= k_pow10[22], exponent -= 22;
        if (exponent <= 22) d *= k_pow10[exponent];
    } else if (exponent < 0) {
        while (exponent < -22 && d > 0) d /= k_pow10[22], exponent += 22;
        if (exponent >= -22) d /= k_pow10[-exponent];
    }
    return sign * d;
}

// Never reports failure: null, blank or non-numeric text is simply read as far as it goes. Callers
// that must tell 0 from no number use the cstr_parse and string_parse forms, which check
// number_start first.
f64 parse_f64(const char* p, u32 length) {
    if (!p) return 0;
    u32 i = 0;
    while (i < length && char_is_space(p[i])) i++;
    if (i == length) return 0;
    f64 sign = 1;
    if (p[i] == '-' || p[i] == '+') sign = p[i++] == '-' ? -1 : 1;
    DecimalDigits d = {};
    i = decimal_digits_scan(p, i, length, &d);
    decimal_exponent_scan(p, i, length, &d);
    return f64_from_decimal(d.mantissa, d.exponent, sign);
}

f64 cstr_to_f64(const char* s) {
    return s ? parse_f64(s, (u32)strlen(s)) : 0;
}

// Index of the first byte after white space and an optional sign when it starts a number
// ('.' or a digit), else -1.
static i64 number_start(const char* s, u32 length) {
    u32 i = 0;
    while (i < length && char_is_space(s[i])) i++;
    if (i < length && (s[i] == '-' || s[i] == '+')) i++;
    // Only this first byte is checked, so words such as inf and nan are refused, while what
    // follows the number is left to the parser.
    if (i < length && (char_is_digit(s[i]) || s[i] == '.')) return i;
    return -1;
}

i32 cstr_parse_f64(const char* s, f64* out) {
    if (!s) return 0;
    u32 length = (u32)strlen(s);
    if (number_start(s, length) < 0) return 0;
    *out = parse_f64(s, length);
    return 1;
}

// On failure out is left as it was, which lets a caller store its default there first.
i32 cstr_parse_f32(const char* s, f32* out) {
    f64 d;
    if (!cstr_parse_f64(s, &d)) return 0;
    *out = (f32)d;
    return 1;
}

i32 string_parse_f64(String s, f64* out) {
    if (!s.value) return 0;
    if (number_start(s.value, s.len) < 0) return 0;
    *out = parse_f64(s.value, s.len);
    return 1;
}

// Stops at the first byte that is not a digit, so "12px" gives 12. The sum is unsigned and wraps
// modulo 2^32 instead of failing: "4294967296" gives 0.
static i32 parse_int32(const char* s, bool allow_sign, u32* out) {
    if (!s || !s[0]) return 0;
    while (char_is_space(*s)) s++;
    bool negative = false;
    if (allow_sign && (*s == '+' || *s == '-')) negative = *s++ == '-';
    if (!char_is_digit(*s)) return 0;
    u32 value = 0;
    for (; char_is_digit(*s); s++) value = value * 10 + (u32)(*s - '0');
    *out = negative ? 0u - value : value;
    return 1;
}

i32 cstr_parse_i32(const char* s, i32* out) {
    u32 v;
    if (!parse_int32(s, true, &v)) return 0;
    *out = (i32)v;
    return 1;
}

i32 cstr_parse_u32(const char* s, u32* out) {
    return parse_int32(s, false, out);
}

// ---- Fixed strings ----

static u32 fixed_set(u32* len, char* value, u32 cap, const char* src, u32 n, bool clear) {
    if (clear) memset(value, 0, cap);
    u32 k = n < cap - 1 ? n : cap - 1;
    if (k && src) memcpy(value, src, k);
    value[k] = 0;
    *len = k;
    return k;
}

void string32_set(String32Bytes* d, const char* s) {
    fixed_set(&d->len, d->value, 32, s, cstr_len(s), false);
}
void string32_set_n(String32Bytes* d, const char* s, u32 n) {
    fixed_set(&d->len, d->value, 32, s, n, true);
}
void string64_set(String64Bytes* d, const char* s) {
    fixed_set(&d->len, d->value, 64, s, cstr_len(s), false);
}
void string64_set_n(String64Bytes* d, const char* s, u32 n) {
    fixed_set(&d->len, d->value, 64, s, n, true);
}
void string256_set(String256Bytes* d, const char* s) {
    fixed_set(&d->len, d->value, 256, s, cstr_len(s), false);
}

// ---- String slices ----

static const String k_null_string = {0, 0};

// A null value in the result means failure. A successful copy of empty text has length 0 but a
// real pointer, so callers can tell the two apart.
String string_dup(const char* value, u32 len, Allocator* allocator) {
    if (!value && len) return k_null_string;
    char* p = cstr_dup_n(allocator, value, len);
    if (!p) return k_null_string;
    return String{p, len};
}

String string_dup_cstr(const char* text, Allocator* allocator) {
    return string_dup(text, cstr_len(text), allocator);
}

String string_dup_prefix(String text, u32 n, Allocator* allocator) {
    return string_dup(text.value, n < text.len ? n : text.len, allocator);
}

// Skips the zero fill because every byte is written here, the terminator included. Zero bytes
// inside the slice are copied too and will end the result early for C string readers.
char* string_to_cstr(String text, Allocator* allocator) {
    char* p = text_alloc(allocator, (u64)text.len + 1, 0);
    if (!p) return 0;
    if (text.len) memcpy(p, text.value, text.len);
    p[text.len] = 0;
    return p;
}

i32 string_eq(String a, String b) {
    return bytes_eq(a.value, a.len, b.value, b.len);
}

i32 string_eq_nocase(String a, String b) {
    if (a.len != b.len) return 0;
    for (u32 i = 0; i < a.len; i++)
        if (char_to_lower(a.value[i]) != char_to_lower(b.value[i])) return 0;
    return 1;
}

// When one string is a prefix of the other, the index is the shorter length: "ab" and "abc" give
// 2. All ones means equal.
u32 string_mismatch(String a, String b) {
    u32 n = a.len < b.len ? a.len : b.len;
    for (u32 i = 0; i < n; i++)
        if (a.value[i] != b.value[i]) return i;
    return a.len == b.len ? 0xFFFFFFFFu : n;
}

i32 string_cmp(String a, String b) {
    u32 i = string_mismatch(a, b);
    if (i == 0xFFFFFFFFu) return 0;
    if (i < a.len && i < b.len) return (i32)(u8)a.value[i] - (i32)(u8)b.value[i];
    // One string is a prefix of the other here, and the shorter sorts first.
    return a.len < b.len ? -1 : 1;
}

// The length test keeps memcmp inside text, and an empty prefix skips it, so null values with
// length 0 are accepted.
i32 string_starts_with(String text, String prefix) {
    return prefix.len <= text.len && (prefix.len == 0 || memcmp(text.value, prefix.value, prefix.len) == 0);
}

i32 string_ends_with(String text, String suffix) {
    return suffix.len <= text.len &&
           (suffix.len == 0 || memcmp(text.value + text.len - suffix.len, suffix.value, suffix.len) == 0);
}

i32 string_contains(String text, String needle) {
    if (needle.len == 0) return 1;
    return find_bytes(text.value, text.len, needle.value, needle.len, false) != 0;
}

i32 string_contains_nocase(String text, String needle) {
    if (needle.len == 0) return 1;
    return find_bytes(text.value, text.len, needle.value, needle.len, true) != 0;
}

i32 string_find(String text, String needle) {
    if (needle.len == 0) return 0;
    const char* at = find_bytes(text.value, text.len, needle.value, needle.len, false);
    return at ? (i32)(at - text.value) : -1;
}

i32 string_find_last(String text, String needle) {
    // An empty needle matches at the end here but at 0 in string_find, the last and first possible
    // places.
    if (needle.len == 0) return (i32)text.len;
    if (needle.len > text.len) return -1;
    // Starts one past the last possible position because the test lowers i before the body uses
    // it: "a/b/c" with "/" tries 4 first and returns 3.
    for (u32 i = text.len - needle.len + 1; i-- > 0;)
        if (memcmp(text.value + i, needle.value, needle.len) == 0) return (i32)i;
    return -1;
}

i32 string_find_any(String text, const char* set) {
    if (!set) return -1;
    for (u32 i = 0; i < text.len; i++)
        if (char_in_set(text.value[i], set)) return (i32)i;
    return -1;
}

u32 string_count(String text, String needle) {
    if (needle.len == 0) return 0;
    u32 count = 0, pos = 0;
    while (pos + needle.len <= text.len) {
        const char* at = find_bytes(text.value + pos, text.len - pos, needle.value, needle.len, false);
        if (!at) break;
        count++;
        // Continues behind the whole match, so matches never overlap: "aaaa" holds "aa" twice, not
        // three times.
        pos = (u32)(at - text.value) + needle.len;
    }
    return count;
}

// The head is a new copy from the allocator, while the tail is a view into text and lives only as
// long as it does. A negative position leaves out untouched. Splitting "k=v=w" at "=" gives "k"
// and "v=w" from the first match, "k=v" and "w" from the last.
static i32 split_at(String text, i32 at, u32 sep_len, StringSplit* out, Allocator* allocator) {
    if (at < 0) return 0;
    out->head = string_dup(text.value, (u32)at, allocator);
    out->tail = String{text.value + at + sep_len, text.len - (u32)at - sep_len};
    return 1;
}

i32 string_split_first(String text, String separator, StringSplit* out, Allocator* allocator) {
    return split_at(text, string_find(text, separator), separator.len, out, allocator);
}

i32 string_split_last(String text, String separator, StringSplit* out, Allocator* allocator) {
    return split_at(text, string_find_last(text, separator), separator.len, out, allocator);
}

// The result is a view, not a copy. A null value means the prefix was absent; text equal to the
// prefix gives an empty slice that still points at its end.
String string_strip_prefix(String text, String prefix) {
    if (!string_starts_with(text, prefix)) return k_null_string;
    return String{text.value + prefix.len, text.len - prefix.len};
}

String string_strip_suffix_dup(String text, String suffix, Allocator* allocator) {
    if (!string_ends_with(text, suffix)) return k_null_string;
    return string_dup(text.value, text.len - suffix.len, allocator);
}

String string_trim_dup(String text, Allocator* allocator) {
    if (!text.value) return k_null_string;
    u32 b = 0, e = text.len;
    while (b < e && char_is_space(text.value[b])) b++;
    while (e > b && char_is_space(text.value[e - 1])) e--;
    // Text that is all white space gives the same null String as a failed allocation, not an empty
    // copy.
    if (b == e) return k_null_string;
    return string_dup(text.value + b, e - b, allocator);
}

String string_trim_chars_dup(String text, const char* set, Allocator* allocator) {
    if (text.len == 0) return k_null_string;
    const char* s = set ? set : "";
    u32 b = 0, e = text.len;
    while (b < e && char_in_set(text.value[b], s)) b++;
    while (e > b && char_in_set(text.value[e - 1], s)) e--;
    if (b == e) return k_null_string;
    return string_dup(text.value + b, e - b, allocator);
}

// Walks the non-overlapping matches left to right; writes into dst when it is not null. The
// length is counted in 64 bits: replacements longer than what they replace can pass 4 GiB.
static u64 replace_walk(String text, String find, String repl, char* dst, u32* replaced) {
    u64 n = 0;
    u32 count = 0, pos = 0;
    while (pos < text.len) {
        // An empty find matches nowhere, so the text is copied unchanged and the count stays 0.
        // Replaced text is not searched again, as pos moves only over the source.
        if (find.len && pos + find.len <= text.len && memcmp(text.value + pos, find.value, find.len) == 0) {
            if (dst && repl.len) memcpy(dst + n, repl.value, repl.len);
            n += repl.len;
            pos += find.len;
            count++;
        } else {
            if (dst) dst[n] = text.value[pos];
            n++;
            pos++;
        }
    }
    if (dst) dst[n] = 0;
    if (replaced) *replaced = count;
    return n;
}

// Gives the size without the terminator, for use before string_replace_into, whose dst needs one
// byte more. Lengths that do not fit are reported as all ones.
u32 string_replace_len(String text, String find, String replacement) {
    u64 n = replace_walk(text, find, replacement, 0, 0);
    return n < 0xFFFFFFFFu ? (u32)n : 0xFFFFFFFFu;
}

u32 string_replace_into(String text, String find, String replacement, char* dst) {
    u32 count = 0;
    replace_walk(text, find, replacement, dst, &count);
    return count;
}

String string_replace_all(String text, String find, String replacement, Allocator* allocator) {
    u32 len = string_replace_len(text, find, replacement);
    if (len == 0xFFFFFFFFu) return k_null_string;  // no String holds it
    char* p = text_alloc(allocator, (u64)len + 1, 1);
    if (!p) return k_null_string;
    replace_walk(text, find, replacement, p, 0);
    return String{p, len};
}

void string_lower_into(char* dst, String text) {
    for (u32 i = 0; i < text.len; i++) dst[i] = char_to_lower(text.value[i]);
    dst[text.len] = 0;
}

void string_upper_into(char* dst, String text) {
    for (u32 i = 0; i < text.len; i++) dst[i] = char_to_upper(text.value[i]);
    dst[text.len] = 0;
}

String string_camel_to_words(String text, Allocator* allocator) {
    // Sized for the worst case of a space before every character, plus the terminator; the
    // returned length counts only what was used.
    char* p = text_alloc(allocator, 2 * (u64)text.len + 1, 1);
    if (!p) return k_null_string;
    u32 n = 0;
    const char* s = text.value;
    for (u32 i = 0; i < text.len; i++) {
        char c = s[i];
        if (i > 0 && char_is_upper(c)) {
            char prev = s[i - 1];
            bool prev_lower_or_digit = char_is_lower(prev) || char_is_digit(prev);
            // The last capital of a run belongs to the next word when a small letter follows it:
            // parseHTTPRequest becomes parse HTTP Request, with the second break found here at R.
            bool acronym_end = char_is_upper(prev) && i + 1 < text.len && char_is_lower(s[i + 1]);
            if (prev_lower_or_digit || acronym_end) p[n++] = ' ';
        }
        p[n++] = c;
    }
    p[n] = 0;
    return String{p, n};
}

void string_splitter_init(StringSplitter* it, String text, String separator) {
    it->text = text.value;
    it->text_len = text.len;
    it->position = 0;
    it->separator = separator.value;
    it->separator_len = separator.len;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," ends with an empty piece. Even
// empty text yields one piece. Position -1 marks the end, because text_len is still a valid place
// for that last empty piece.
i32 string_split_next(StringSplitter* it, String* piece) {
    if (it->position < 0) return 0;
    u32 pos = (u32)it->position;
    String rest = {it->text + pos, it->text_len - pos};
    i32 at = string_find(rest, String{it->separator, it->separator_len});
    // An empty separator is found at 0 each time and would never move the position, so it is sent
    // to the other branch and the whole text becomes one piece.
    if (at >= 0 && it->separator_len > 0) {
        *piece = String{rest.value, (u32)at};
        it->position = (i32)(pos + (u32)at + it->separator_len);
    } else {
        *piece = rest;
        it->position = -1;
    }
    return 1;
}

void string_tokenizer_init(StringTokenizer* it, String text, const char* delimiters) {
    it->text = text.value;
    it->text_len = text.len;
    it->position = 0;
    it->delimiters = delimiters ? delimiters : "";
}

// Treats a run of delimiters as one and never yields an empty token, unlike string_split_next: " a
// b " gives "a" and "b". Tokens are views into the text.
i32 string_tokenize_next(StringTokenizer* it, String* token) {
    u32 p = it->position;
    while (p < it->text_len && char_in_set(it->text[p], it->delimiters)) p++;
    if (p >= it->text_len) {
        it->position = p;
        return 0;
    }
    u32 start = p;
    while (p < it->text_len && !char_in_set(it->text[p], it->delimiters)) p++;
    it->position = p;
    *token = String{it->text + start, p - start};
    return 1;
}

// ---- Tagged text list ----

void tagged_text_list_init(TaggedTextList* list, Allocator* allocator, u32 capacity) {
    list->allocator = allocator;
    list->count = 0;
    list->entries = capacity ? (TaggedText*)allocator->alloc(allocator->user, sizeof(TaggedText) * (u64)capacity,
                                                             alignof(TaggedText), 1)
                             : 0;
    // A refused allocation leaves capacity 0, so later pushes return null instead of writing
    // through a null array. The list never grows, which keeps entry pointers in place.
    list->capacity = list->entries ? capacity : 0;
}

TaggedText* tagged_text_list_push(TaggedTextList* list, i32 kind, const char* text, u32 length, i32 value) {
    if (list->count >= list->capacity || length == 0) return 0;
    char* copy = cstr_dup_n(list->allocator, text, length);
    // The copy is made before count goes up, so a failed one leaves no half-filled entry behind.
    if (!copy) return 0;
    TaggedText* e = &list->entries[list->count++];
    e->kind = kind;
    e->text = copy;
    e->length = length;
    e->value = value;
    return e;
}

TaggedText* tagged_text_list_push_text(TaggedTextList* list, const char* text, u32 length) {
    return tagged_text_list_push(list, 0, text, length, 0);
}

TaggedText* tagged_text_list_push_value(TaggedTextList* list, const char* text, u32 length, i32 value) {
    return tagged_text_list_push(list, 1, text, length, value);
}

TaggedText* tagged_text_list_at(TaggedTextList* list, u32 index) {
    return index < list->count ? &list->entries[index] : 0;
}

u32 tagged_text_list_count(const TaggedTextList* list) {
    return list->count;
}
// Only the count is reset: the array is reused and the copied texts are not freed here. Entry
// pointers kept from before will show new contents after the next pushes.
void tagged_text_list_clear(TaggedTextList* list) {
    list->count = 0;
}

// ---- Lines ----

void line_iter_init(LineIterator* it, const char* text, u32 size) {
    it->text = text;
    it->size = size;
    it->position = 0;
    it->line = 1;
}

// Lines are views without their ending, and a carriage return before the newline is dropped as
// well. A newline at the very end does not start another line, so "a\n" gives one line, while
// "a\n\nb" gives three with the middle one empty.
i32 line_iter_next(LineIterator* it, TextLine* line) {
    if (it->position >= it->size) return 0;
    u32 start = it->position, end = start;
    while (end < it->size && it->text[end] != '\n') end++;
    it->position = end < it->size ? end + 1 : it->size;
    u32 len = end - start;
    if (len > 0 && it->text[start + len - 1] == '\r') len--;
    line->value = it->text + start;
    line->len = len;
    line->line = it->line++;
    line->offset = start;
    return 1;
}

// ---- Paths ----

u32 string_path_dir_len(String path) {
    for (u32 i = path.len; i-- > 0;)
        if (is_path_sep(path.value[i])) return i + 1;
    return 0;
}

String string_path_filename(String path) {
    u32 at = string_path_dir_len(path);
    return String{path.value + at, path.len - at};
}

String string_path_dir(String path, Allocator* allocator) {
    u32 at = string_path_dir_len(path);
    if (at == 0) return k_null_string;
    // Leaves out the separator itself: "a/b.txt" gives "a".
    return string_dup(path.value, at - 1, allocator);
}

// A view that includes the dot and starts at the last one: "a.tar.gz" gives ".gz". Only the file
// name is searched, so a dot in a directory name does not count, and a name such as ".profile" is
// all extension.
String string_path_ext(String path) {
    String name = string_path_filename(path);
    for (u32 i = name.len; i-- > 0;)
        if (name.value[i] == '.') return String{name.value + i, name.len - i};
    return k_null_string;
}

String string_path_stem(String path, Allocator* allocator) {
    String name = string_path_filename(path);
    String ext = string_path_ext(path);
    // Without an extension the result is a view into path, otherwise a copy from the allocator, so
    // a caller must not free it blindly.
    if (!ext.value) return name;
    return string_dup(name.value, name.len - ext.len, allocator);
}

String string_path_join(String left, String right, Allocator* allocator) {
    // With one side empty the other is returned as it came, without a copy; such a result shares
    // the input's lifetime and need not be terminated.
    if (left.len == 0) return right;
    if (right.len == 0) return left;
    bool left_sep = is_path_sep(left.value[left.len - 1]);
    bool right_sep = is_path_sep(right.value[0]);
    // Drops one of two meeting separators, so "a/" and "/b" give "a/b". This can leave right
    // empty, hence the length check before its memcpy.
    if (left_sep && right_sep) right = String{right.value + 1, right.len - 1};
    u32 slash = (left_sep || right_sep) ? 0 : 1;
    u32 len = left.len + slash + right.len;
    char* p = text_alloc(allocator, (u64)len + 1, 1);
    if (!p) return k_null_string;
    memcpy(p, left.value, left.len);
    if (slash) p[left.len] = '/';
    if (right.len) memcpy(p + left.len + slash, right.value, right.len);
    p[len] = 0;
    return String{p, len};
}
