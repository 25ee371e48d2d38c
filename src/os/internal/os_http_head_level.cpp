// The HTTP/1.x head grammar over one scan kernel, built three times (QV_LEVEL_NS names the
// build's namespace): qv_scalar tests a byte at a time (QV_HTTP_SCAN_SCALAR), qv_sse42 scans 16
// bytes a step, qv_avx2 32 bytes a step. Only where a header name or a text ends is searched with
// vectors; the few bytes around them (version, status, line ends) are read one by one.
#include <immintrin.h>

#include "os/internal/os_http_classes.h"
#include "os/os_http_parser.h"

namespace QV_LEVEL_NS {

#include "os/internal/os_http_head_level_api.h"

enum { PARSE_ERROR = -1, PARSE_INCOMPLETE = -2 };

// Cursor over the caller's bytes; every step either advances, reports that the bytes ran out
// (incomplete) or reports a malformed message.
struct Cursor {
    const char* p;
    const char* end;
};

static inline const char* skip_class(const char* p, const char* end, u8 cls) {
    while (p < end && http_is_class(*p, cls)) p++;
    return p;
}

#if !defined(QV_HTTP_SCAN_SCALAR)
// Byte classes as two-nibble lookups. For a byte b below 0x80, bit (b >> 4) of LOW[b & 15] says
// whether b is in the looked-up set. A shuffle with b itself as the index reads LOW[b & 15], or 0
// when b is 0x80 or above; a second shuffle, shared by both lookups, turns the high nibble into
// its bit. Token bytes are all below 0x80, and bytes from 0x80 up are text, so the token table
// holds the members (0 means "stop") and the text table the non-members (0 means "go on").
// Tables repeat for the two 128-bit halves of a 256-bit shuffle.
struct alignas(32) NibbleTable {
    u8 b[32];
};

static constexpr NibbleTable low_nibbles(u8 cls, bool members) {
    NibbleTable t{};
    for (int low = 0; low < 16; low++) {
        u8 bits = 0;
        for (int high = 0; high < 8; high++) {
            bool in = (HTTP_CLASSES.of[high * 16 + low] & cls) != 0;
            if (in == members) bits |= (u8)(1u << high);
        }
        t.b[low] = t.b[low + 16] = bits;
    }
    return t;
}

static constexpr NibbleTable high_nibble_bits() {
    NibbleTable t{};
    for (int high = 0; high < 8; high++) t.b[high] = t.b[high + 16] = (u8)(1u << high);
    return t;
}

static constexpr NibbleTable TOKEN_LOW = low_nibbles(HTTP_CLASS_TOKEN, true);
static constexpr NibbleTable NOT_TEXT_LOW = low_nibbles(HTTP_CLASS_TEXT, false);
static constexpr NibbleTable HIGH_BITS = high_nibble_bits();

// One bit per byte of the 16 (or 32) at p: in *token the bytes that are not token bytes, in *text
// the bytes that are not text. A caller using one of them leaves the other's work to dead-code
// elimination.
static inline void stops16(const char* p, u32* token, u32* text) {
    __m128i v = _mm_loadu_si128((const __m128i*)p);
    __m128i high = _mm_shuffle_epi8(_mm_load_si128((const __m128i*)HIGH_BITS.b),
                                    _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0f)));
    __m128i token_bits = _mm_and_si128(_mm_shuffle_epi8(_mm_load_si128((const __m128i*)TOKEN_LOW.b), v), high);
    __m128i stop_bits = _mm_and_si128(_mm_shuffle_epi8(_mm_load_si128((const __m128i*)NOT_TEXT_LOW.b), v), high);
    *token = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(token_bits, _mm_setzero_si128()));
    *text = (u32)_mm_movemask_epi8(_mm_cmpeq_epi8(stop_bits, _mm_setzero_si128())) ^ 0xffffu;
}

#if defined(__AVX2__)
static inline void stops32(const char* p, u32* token, u32* text) {
    __m256i v = _mm256_loadu_si256((const __m256i*)p);
    __m256i high = _mm256_shuffle_epi8(_mm256_load_si256((const __m256i*)HIGH_BITS.b),
                                       _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f)));
    __m256i token_bits = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_load_si256((const __m256i*)TOKEN_LOW.b), v), high);
    __m256i stop_bits =
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_load_si256((const __m256i*)NOT_TEXT_LOW.b), v), high);
    *token = (u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(token_bits, _mm256_setzero_si256()));
    *text = ~(u32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(stop_bits, _mm256_setzero_si256()));
}
#else
static inline void stops32(const char* p, u32* token, u32* text) {
    u32 token_high, text_high;
    stops16(p, token, text);
    stops16(p + 16, &token_high, &text_high);
    *token |= token_high << 16;
    *text |= text_high << 16;
}
#endif

static inline u32 class_stops(u32 token, u32 text, u8 cls) {
    return cls == HTTP_CLASS_TOKEN ? token : text;
}
#endif

// The first byte at or after p outside the class (HTTP_CLASS_TOKEN or HTTP_CLASS_TEXT), or end.
// Vector steps never read past end: the last bytes of the buffer are tested one at a time.
static inline const char* scan(const char* p, const char* end, u8 cls) {
#if !defined(QV_HTTP_SCAN_SCALAR)
    u32 token, text;
    while (end - p >= 32) {
        stops32(p, &token, &text);
        if (u32 stops = class_stops(token, text, cls)) return p + __builtin_ctz(stops);
        p += 32;
    }
    while (end - p >= 16) {
        stops16(p, &token, &text);
        if (u32 stops = class_stops(token, text, cls)) return p + __builtin_ctz(stops);
        p += 16;
    }
#endif
    return skip_class(p, end, cls);
}

// Where the name and the text of a header line starting at p end: *name_end at the first byte
// that is not a token byte, *text_end at the first that is not text (the name, its colon and the
// blanks after it are all text, so that is also where the value ends). Both come from one pass
// over the line's first 64 bytes (names are looked for in the first 32), which holds most lines
// whole; the next line's start then
// depends on a single search, not on a chain of them. Returns false, setting nothing, when fewer
// than 64 bytes are left.
static inline bool line_stops(const char* p, const char* end, const char** name_end, const char** text_end) {
#if !defined(QV_HTTP_SCAN_SCALAR)
    if (end - p < 64) return false;
    u32 token, text, token_unused, text_high;
    stops32(p, &token, &text);
    stops32(p + 32, &token_unused, &text_high);
    *name_end = token ? p + __builtin_ctz(token) : scan(p + 32, end, HTTP_CLASS_TOKEN);
    u64 text_stops = text | (u64)text_high << 32;
    *text_end = text_stops ? p + __builtin_ctzll(text_stops) : scan(p + 64, end, HTTP_CLASS_TEXT);
    return true;
#else
    (void)p, (void)end, (void)name_end, (void)text_end;
    return false;
#endif
}

// Reads a line end at the cursor: CR LF or a lone LF. A CR followed by anything else is
// refused, since it would end a line for some readers and not for others.
static inline int take_line_end(Cursor* c) {
    if (c->p == c->end) return PARSE_INCOMPLETE;
    if (*c->p == '\n') {
        c->p++;
        return 0;
    }
    if (*c->p != '\r') return PARSE_ERROR;
    if (c->p + 1 == c->end) return PARSE_INCOMPLETE;
    if (c->p[1] != '\n') return PARSE_ERROR;
    c->p += 2;
    return 0;
}

// Matches literal text at the cursor, byte by byte so that a prefix reads as incomplete.
static int take_literal(Cursor* c, const char* text) {
    for (; *text; text++) {
        if (c->p == c->end) return PARSE_INCOMPLETE;
        if (*c->p != *text) return PARSE_ERROR;
        c->p++;
    }
    return 0;
}

// "HTTP/1." and one digit.
static int take_version(Cursor* c, int* minor_version) {
    int r = take_literal(c, "HTTP/1.");
    if (r) return r;
    if (c->p == c->end) return PARSE_INCOMPLETE;
    if (*c->p < '0' || *c->p > '9') return PARSE_ERROR;
    *minor_version = *c->p - '0';
    c->p++;
    return 0;
}

static int take_headers(Cursor* c, phr_header* headers, size_t* num_headers) {
    size_t room = *num_headers;
    size_t n = 0;
    const char* p = c->p;
    const char* end = c->end;
    for (;;) {
        if (p == end) return PARSE_INCOMPLETE;
        if (*p == '\r' || *p == '\n') {
            c->p = p;
            int r = take_line_end(c);
            if (r) return r;
            *num_headers = n;
            return 0;
        }
        if (n == room) return PARSE_ERROR;
        // A line starting with a blank would continue the previous one (obsolete folding);
        // it fails here as an empty name.
        const char* name = p;
        const char* name_end;
        const char* text_end = nullptr;
        if (!line_stops(p, end, &name_end, &text_end)) name_end = scan(p, end, HTTP_CLASS_TOKEN);
        if (name_end == end) return PARSE_INCOMPLETE;
        if (name_end == name || *name_end != ':') return PARSE_ERROR;
        size_t name_len = (size_t)(name_end - name);
        const char* value = name_end + 1;
        while (value < end && http_is_blank(*value)) value++;
        if (!text_end) text_end = scan(value, end, HTTP_CLASS_TEXT);
        p = text_end;
        if (p == end) return PARSE_INCOMPLETE;
        const char* value_end = p;
        if (*p == '\r') {
            if (p + 1 == end) return PARSE_INCOMPLETE;
            if (p[1] != '\n') return PARSE_ERROR;
            p += 2;
        } else if (*p == '\n') {
            p++;
        } else {
            return PARSE_ERROR;
        }
        while (value_end > value && http_is_blank(value_end[-1])) value_end--;
        headers[n].name = name;
        headers[n].name_len = name_len;
        headers[n].value = value;
        headers[n].value_len = (size_t)(value_end - value);
        n++;
    }
}

int http_head_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg,
                             size_t* msg_len, phr_header* headers, size_t* num_headers) {
    Cursor c = {buf, buf + len};
    int minor = 0;
    int r = take_version(&c, &minor);
    if (r) return r;
    r = take_literal(&c, " ");
    if (r) return r;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        if (c.p == c.end) return PARSE_INCOMPLETE;
        if (*c.p < '0' || *c.p > '9') return PARSE_ERROR;
        code = code * 10 + (*c.p - '0');
        c.p++;
    }
    if (code < 100) return PARSE_ERROR;
    // The reason phrase may be missing altogether ("HTTP/1.1 200\r\n").
    if (c.p == c.end) return PARSE_INCOMPLETE;
    const char* reason = c.p;
    if (*c.p == ' ') {
        c.p++;
        reason = c.p;
        c.p = scan(c.p, c.end, HTTP_CLASS_TEXT);
        if (c.p == c.end) return PARSE_INCOMPLETE;
    }
    const char* reason_end = c.p;
    r = take_line_end(&c);
    if (r) return r;
    r = take_headers(&c, headers, num_headers);
    if (r) return r;
    *minor_version = minor;
    *status = code;
    *msg = reason;
    *msg_len = (size_t)(reason_end - reason);
    return (int)(c.p - buf);
}

int http_head_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                            size_t* path_len, int* minor_version, phr_header* headers, size_t* num_headers) {
    Cursor c = {buf, buf + len};
    const char* m = c.p;
    c.p = scan(c.p, c.end, HTTP_CLASS_TOKEN);
    if (c.p == c.end) return PARSE_INCOMPLETE;
    if (c.p == m || *c.p != ' ') return PARSE_ERROR;
    const char* m_end = c.p++;
    const char* target = c.p;
    c.p = skip_class(c.p, c.end, HTTP_CLASS_TARGET);
    if (c.p == c.end) return PARSE_INCOMPLETE;
    if (c.p == target || *c.p != ' ') return PARSE_ERROR;
    const char* target_end = c.p++;
    int minor = 0;
    int r = take_version(&c, &minor);
    if (r) return r;
    r = take_line_end(&c);
    if (r) return r;
    r = take_headers(&c, headers, num_headers);
    if (r) return r;
    *method = m;
    *method_len = (size_t)(m_end - m);
    *path = target;
    *path_len = (size_t)(target_end - target);
    *minor_version = minor;
    return (int)(c.p - buf);
}

}  // namespace QV_LEVEL_NS
