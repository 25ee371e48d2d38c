// HTTP/1.x message heads (dispatched to the scan kernel of this processor) and chunked bodies,
// parsed in place.

#include "os/os_http_parser.h"

#include <string.h>
#include <strings.h>

#include "os/internal/os_http_classes.h"
#include "os/internal/os_http_head_levels.h"
#include "os/os_cpu_level.h"

namespace {

enum { PARSE_ERROR = -1, PARSE_INCOMPLETE = -2 };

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

HttpScanKernel http_scan_kernel_for_level(i32 cpu_level) {
    return cpu_level >= OS_CPU_LEVEL_AVX2 ? HTTP_SCAN_AVX2 : HTTP_SCAN_SSE42;
}

HttpScanKernel http_scan_kernel(void) {
    // Read once: os_cpu_level reads the environment, and every thread computes the same answer,
    // so a race between first callers is harmless.
    static i32 kernel = -1;
    i32 k = __atomic_load_n(&kernel, __ATOMIC_RELAXED);
    if (k < 0) {
        k = (i32)http_scan_kernel_for_level(os_cpu_level());
        __atomic_store_n(&kernel, k, __ATOMIC_RELAXED);
    }
    return (HttpScanKernel)k;
}

int http_parse_response_with(HttpScanKernel kernel, const char* buf, size_t len, int* minor_version, int* status,
                             const char** msg, size_t* msg_len, phr_header* headers, size_t* num_headers,
                             size_t last_len) {
    if (!head_may_be_complete(buf, len, last_len)) return PARSE_INCOMPLETE;
    switch (kernel) {
        case HTTP_SCAN_AVX2:
            return qv_avx2::http_head_parse_response(buf, len, minor_version, status, msg, msg_len, headers,
                                                     num_headers);
        case HTTP_SCAN_SSE42:
            return qv_sse42::http_head_parse_response(buf, len, minor_version, status, msg, msg_len, headers,
                                                      num_headers);
        default:
            return qv_scalar::http_head_parse_response(buf, len, minor_version, status, msg, msg_len, headers,
                                                       num_headers);
    }
}

int http_parse_request_with(HttpScanKernel kernel, const char* buf, size_t len, const char** method, size_t* method_len,
                            const char** path, size_t* path_len, int* minor_version, phr_header* headers,
                            size_t* num_headers, size_t last_len) {
    if (!head_may_be_complete(buf, len, last_len)) return PARSE_INCOMPLETE;
    switch (kernel) {
        case HTTP_SCAN_AVX2:
            return qv_avx2::http_head_parse_request(buf, len, method, method_len, path, path_len, minor_version,
                                                    headers, num_headers);
        case HTTP_SCAN_SSE42:
            return qv_sse42::http_head_parse_request(buf, len, method, method_len, path, path_len, minor_version,
                                                     headers, num_headers);
        default:
            return qv_scalar::http_head_parse_request(buf, len, method, method_len, path, path_len, minor_version,
                                                      headers, num_headers);
    }
}

int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       phr_header* headers, size_t* num_headers, size_t last_len) {
    return http_parse_response_with(http_scan_kernel(), buf, len, minor_version, status, msg, msg_len, headers,
                                    num_headers, last_len);
}

int phr_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                      size_t* path_len, int* minor_version, phr_header* headers, size_t* num_headers, size_t last_len) {
    return http_parse_request_with(http_scan_kernel(), buf, len, method, method_len, path, path_len, minor_version,
                                   headers, num_headers, last_len);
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
                if (http_is_class(ch, HTTP_CLASS_HEX)) {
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
                } else if (!(http_is_blank(ch) || (d->_digits == 2 && http_is_class(ch, HTTP_CLASS_TEXT)))) {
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
                } else if (http_is_class(ch, HTTP_CLASS_TOKEN)) {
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
                } else if (!http_is_class(ch, HTTP_CLASS_TEXT)) {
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
