// HTTP/1.x message heads and chunked bodies, parsed in place.

#include "os/os_http_parser.h"

#include <nmmintrin.h>
#include <string.h>
#include <strings.h>

namespace {

enum { PARSE_ERROR = -1, PARSE_INCOMPLETE = -2 };

enum : u8 {
    CLASS_TOKEN = 1,   // may appear in a method or a header name
    CLASS_TEXT = 2,    // may appear in a header value or a reason phrase (HTAB, SP, visible, 0x80+)
    CLASS_TARGET = 4,  // may appear in a request target (visible ASCII)
    CLASS_HEX = 8,
};

struct CharClasses {
    u8 of[256];
};

constexpr CharClasses make_classes() {
    CharClasses c{};
    const char* token_punct = "!#$%&'*+-.^_`|~";
    for (int i = 0; i < 256; i++) {
        u8 k = 0;
        bool alnum = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
        bool punct = false;
        for (const char* p = token_punct; *p; p++) punct |= (*p == i);
        if (alnum || punct) k |= CLASS_TOKEN;
        if (i == '\t' || (i >= 0x20 && i != 0x7f)) k |= CLASS_TEXT;
        if (i > 0x20 && i < 0x7f) k |= CLASS_TARGET;
        if ((i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F')) k |= CLASS_HEX;
        c.of[i] = k;
    }
    return c;
}

constexpr CharClasses CLASSES = make_classes();

inline bool is_class(char ch, u8 cls) {
    return (CLASSES.of[(u8)ch] & cls) != 0;
}

// Cursor over the caller's bytes; every step either advances, reports that the bytes ran out
// (incomplete) or reports a malformed message.
struct Cursor {
    const char* p;
    const char* end;
};

// Skips bytes of one class; returns false when the buffer ends before a byte outside it.
bool skip_class(Cursor* c, u8 cls) {
    while (c->p < c->end && is_class(*c->p, cls)) c->p++;
    return c->p < c->end;
}

// Skips header-value bytes. Values are most of a head's bytes, so 16 bytes are tested at a
// time for the first byte that is not value text (controls other than HTAB, and DEL).
bool skip_text(Cursor* c) {
    alignas(16) static const char forbidden[16] = {0x00, 0x08, 0x0a, 0x1f, 0x7f, 0x7f};
    const __m128i ranges = _mm_load_si128((const __m128i*)forbidden);
    while (c->end - c->p >= 16) {
        __m128i bytes = _mm_loadu_si128((const __m128i*)c->p);
        int at = _mm_cmpestri(ranges, 6, bytes, 16, _SIDD_UBYTE_OPS | _SIDD_CMP_RANGES | _SIDD_LEAST_SIGNIFICANT);
        c->p += at;
        if (at != 16) return true;
    }
    return skip_class(c, CLASS_TEXT);
}

// Reads a line end at the cursor: CR LF or a lone LF. A CR followed by anything else is
// refused, since it would end a line for some readers and not for others.
int take_line_end(Cursor* c) {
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
int take_literal(Cursor* c, const char* text) {
    for (; *text; text++) {
        if (c->p == c->end) return PARSE_INCOMPLETE;
        if (*c->p != *text) return PARSE_ERROR;
        c->p++;
    }
    return 0;
}

// "HTTP/1." and one digit.
int take_version(Cursor* c, int* minor_version) {
    int r = take_literal(c, "HTTP/1.");
    if (r) return r;
    if (c->p == c->end) return PARSE_INCOMPLETE;
    if (*c->p < '0' || *c->p > '9') return PARSE_ERROR;
    *minor_version = *c->p - '0';
    c->p++;
    return 0;
}

inline bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

int take_headers(Cursor* c, phr_header* headers, size_t* num_headers) {
    size_t room = *num_headers;
    size_t n = 0;
    for (;;) {
        if (c->p == c->end) return PARSE_INCOMPLETE;
        if (*c->p == '\r' || *c->p == '\n') {
            int r = take_line_end(c);
            if (r) return r;
            *num_headers = n;
            return 0;
        }
        if (n == room) return PARSE_ERROR;
        // A line starting with a blank would continue the previous one (obsolete folding);
        // it fails here as an empty name.
        const char* name = c->p;
        if (!skip_class(c, CLASS_TOKEN)) return PARSE_INCOMPLETE;
        if (c->p == name || *c->p != ':') return PARSE_ERROR;
        size_t name_len = (size_t)(c->p - name);
        c->p++;
        while (c->p < c->end && is_blank(*c->p)) c->p++;
        const char* value = c->p;
        if (!skip_text(c)) return PARSE_INCOMPLETE;
        const char* value_end = c->p;
        int r = take_line_end(c);
        if (r) return r;
        while (value_end > value && is_blank(value_end[-1])) value_end--;
        headers[n].name = name;
        headers[n].name_len = name_len;
        headers[n].value = value;
        headers[n].value_len = (size_t)(value_end - value);
        n++;
    }
}

// With the previous length known, a head is complete only when the new bytes (and the three
// before them) hold an empty line; skipping the parse otherwise keeps byte-by-byte arrival
// linear instead of quadratic.
bool head_may_be_complete(const char* buf, size_t len, size_t last_len) {
    if (last_len == 0 || last_len > len) return true;
    size_t from = last_len < 3 ? 0 : last_len - 3;
    for (size_t i = from; i + 1 < len; i++) {
        if (buf[i] != '\n') continue;
        if (buf[i + 1] == '\n') return true;
        if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return true;
    }
    return false;
}

}  // namespace

int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       phr_header* headers, size_t* num_headers, size_t last_len) {
    if (!head_may_be_complete(buf, len, last_len)) return PARSE_INCOMPLETE;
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
        if (!skip_text(&c)) return PARSE_INCOMPLETE;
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

int phr_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                      size_t* path_len, int* minor_version, phr_header* headers, size_t* num_headers, size_t last_len) {
    if (!head_may_be_complete(buf, len, last_len)) return PARSE_INCOMPLETE;
    Cursor c = {buf, buf + len};
    const char* m = c.p;
    if (!skip_class(&c, CLASS_TOKEN)) return PARSE_INCOMPLETE;
    if (c.p == m || *c.p != ' ') return PARSE_ERROR;
    const char* m_end = c.p++;
    const char* target = c.p;
    if (!skip_class(&c, CLASS_TARGET)) return PARSE_INCOMPLETE;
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

namespace {

// Decoder states; 0 must be the start of a chunk-size line so that a zeroed decoder is ready.
enum : u8 {
    CHUNK_SIZE = 0,       // hex digits of the size
    CHUNK_EXTENSION,      // after the digits: blanks and ";name=value" extensions up to the line end
    CHUNK_SIZE_LF,        // CR of the size line seen
    CHUNK_DATA,           // data bytes
    CHUNK_DATA_CR,        // CR or LF after the data
    CHUNK_DATA_LF,        // LF after the data's CR
    CHUNK_TRAILER_START,  // start of a trailer line, or the final empty line
    CHUNK_TRAILER_LINE,   // inside a trailer line
    CHUNK_TRAILER_LF,     // CR of a trailer line seen
    CHUNK_END_LF,         // CR of the final empty line seen
    CHUNK_DONE,
};

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return ch - 'A' + 10;
}

// After a size line: data follows, or for the last chunk the trailer section, which is
// left undecoded unless the caller asked for it to be read. Returns true when decoding ends.
bool chunk_line_done(phr_chunked_decoder* d) {
    if (d->bytes_left_in_chunk) {
        d->_state = CHUNK_DATA;
        return false;
    }
    d->_state = d->consume_trailer ? CHUNK_TRAILER_START : CHUNK_DONE;
    return d->_state == CHUNK_DONE;
}

}  // namespace

i64 phr_decode_chunked(phr_chunked_decoder* d, char* buf, size_t* bufsz) {
    size_t len = *bufsz;
    size_t src = 0;
    size_t dst = 0;
    while (src < len) {
        char ch = buf[src];
        switch (d->_state) {
            case CHUNK_SIZE:
                if (is_class(ch, CLASS_HEX)) {
                    // Sizes stay below 2^60: a size that would not fit cannot be a body we can hold,
                    // and refusing it early keeps the arithmetic below free of overflow.
                    if (d->bytes_left_in_chunk >> 56) return PARSE_ERROR;
                    d->bytes_left_in_chunk = (d->bytes_left_in_chunk << 4) | (size_t)hex_value(ch);
                    d->_digits = 1;
                    src++;
                    break;
                }
                if (!d->_digits) return PARSE_ERROR;
                d->_state = CHUNK_EXTENSION;
                break;
            case CHUNK_EXTENSION:
                // Blanks, then extensions introduced by ';' (their text is not interpreted).
                if (ch == '\r') {
                    d->_state = CHUNK_SIZE_LF;
                } else if (ch == '\n') {
                    src++;
                    if (chunk_line_done(d)) goto done;
                    break;
                } else if (ch == ';') {
                    d->_digits = 2;
                } else if (!(is_blank(ch) || (d->_digits == 2 && is_class(ch, CLASS_TEXT)))) {
                    return PARSE_ERROR;
                }
                src++;
                break;
            case CHUNK_SIZE_LF:
                if (ch != '\n') return PARSE_ERROR;
                src++;
                if (chunk_line_done(d)) goto done;
                break;
            case CHUNK_DATA: {
                size_t n = len - src;
                if (n > d->bytes_left_in_chunk) n = d->bytes_left_in_chunk;
                if (dst != src) memmove(buf + dst, buf + src, n);
                dst += n;
                src += n;
                d->bytes_left_in_chunk -= n;
                if (d->bytes_left_in_chunk == 0) d->_state = CHUNK_DATA_CR;
                break;
            }
            case CHUNK_DATA_CR:
                if (ch == '\r') {
                    d->_state = CHUNK_DATA_LF;
                } else if (ch == '\n') {
                    d->_state = CHUNK_SIZE;
                    d->_digits = 0;
                } else {
                    return PARSE_ERROR;
                }
                src++;
                break;
            case CHUNK_DATA_LF:
                if (ch != '\n') return PARSE_ERROR;
                src++;
                d->_state = CHUNK_SIZE;
                d->_digits = 0;
                break;
            case CHUNK_TRAILER_START:
                if (ch == '\r') {
                    d->_state = CHUNK_END_LF;
                } else if (ch == '\n') {
                    d->_state = CHUNK_DONE;
                } else if (is_class(ch, CLASS_TOKEN)) {
                    d->_state = CHUNK_TRAILER_LINE;
                } else {
                    return PARSE_ERROR;
                }
                src++;
                if (d->_state == CHUNK_DONE) goto done;
                break;
            case CHUNK_TRAILER_LINE:
                if (ch == '\r') {
                    d->_state = CHUNK_TRAILER_LF;
                } else if (ch == '\n') {
                    d->_state = CHUNK_TRAILER_START;
                } else if (!is_class(ch, CLASS_TEXT)) {
                    return PARSE_ERROR;
                }
                src++;
                break;
            case CHUNK_TRAILER_LF:
            case CHUNK_END_LF:
                if (ch != '\n') return PARSE_ERROR;
                src++;
                d->_state = d->_state == CHUNK_END_LF ? CHUNK_DONE : CHUNK_TRAILER_START;
                if (d->_state == CHUNK_DONE) goto done;
                break;
            default:
                // Called again after the end: nothing more is part of the body.
                goto done;
        }
    }
    *bufsz = dst;
    return PARSE_INCOMPLETE;

done : {
    size_t rest = len - src;
    if (rest && dst != src) memmove(buf + dst, buf + src, rest);
    *bufsz = dst;
    return (i64)rest;
}
}

bool phr_header_name_is(const phr_header& h, const char* name) {
    size_t n = strlen(name);
    return h.name_len == n && strncasecmp(h.name, name, n) == 0;
}

bool phr_header_value_is(const phr_header& h, const char* value) {
    size_t n = strlen(value);
    return h.value_len == n && strncasecmp(h.value, value, n) == 0;
}

bool phr_header_has_token(const phr_header& h, const char* token) {
    size_t n = strlen(token);
    size_t i = 0;
    while (i < h.value_len) {
        while (i < h.value_len && (h.value[i] == ' ' || h.value[i] == '\t' || h.value[i] == ',')) i++;
        size_t start = i;
        while (i < h.value_len && h.value[i] != ',') i++;
        size_t end = i;
        while (end > start && (h.value[end - 1] == ' ' || h.value[end - 1] == '\t')) end--;
        if (end - start == n && strncasecmp(h.value + start, token, n) == 0) return true;
    }
    return false;
}
