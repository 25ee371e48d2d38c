// h3_request.cpp: what a session does with a complete HEADERS frame: QPACK decoding, the checks
// of requests, responses and trailers, the server's answers and plain-request queue, and the
// client's reading of the answer to its CONNECT.
#include <string.h>

#include "lib/memory.h"
#include "lib/quic/h3.h"
#include "lib/quic/quic_stream.h"
#include "lib/thread_context.h"

namespace {

constexpr u32 H3_STATUS_BLOCK = 128;
constexpr u32 H3_RESPOND_BLOCK = 124;
constexpr u32 H3_RESPOND_DIGITS = 28;

H3Field h3_text_field(const char* name, const char* value) {
    return H3Field{(const u8*)name, (const u8*)value, (u32)strlen(name), (u32)strlen(value)};
}

bool h3_bytes_eq(const u8* p, u32 n, const char* text) {
    size_t t = strlen(text);
    return t == n && (n == 0 || memcmp(p, text, n) == 0);
}

}  // namespace

bool h3_field_name_eq(const H3Field* f, const char* text) {
    return h3_bytes_eq(f->name, f->name_len, text);
}

bool h3_field_value_eq(const H3Field* f, const char* text) {
    return f && h3_bytes_eq(f->value, f->value_len, text);
}

bool h3_is_name_char(u8 c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int h3_fields_validate(const H3Field* fields, u32 count, int trailers, int response, const H3Field** pseudo,
                       u32* status) {
    static const char* const k_pseudo[H3_PSEUDO_COUNT] = {":method", ":scheme", ":authority", ":path", ":protocol"};
    for (u32 i = 0; i < H3_PSEUDO_COUNT; i++) pseudo[i] = nullptr;
    bool regular_seen = false, status_seen = false;
    const H3Field* host = nullptr;
    for (u32 i = 0; i < count; i++) {
        const H3Field* f = &fields[i];
        if (f->name_len == 0) return 0;
        for (u32 k = 0; k < f->value_len; k++) {
            u8 c = f->value[k];
            if (c == 0x00 || c == 0x0A || c == 0x0D) return 0;
        }
        if (f->name[0] == ':') {
            if (trailers || regular_seen) return 0;
            if (response) {
                if (!h3_field_name_eq(f, ":status") || status_seen || f->value_len != 3) return 0;
                u32 v = 0;
                for (u32 k = 0; k < 3; k++) {
                    if (f->value[k] < '0' || f->value[k] > '9') return 0;
                    v = v * 10 + (f->value[k] - '0');
                }
                status_seen = true;
                *status = v;
                continue;
            }
            u32 slot = H3_PSEUDO_COUNT;
            for (u32 k = 0; k < H3_PSEUDO_COUNT; k++) {
                if (h3_field_name_eq(f, k_pseudo[k])) slot = k;
            }
            if (slot == H3_PSEUDO_COUNT || pseudo[slot]) return 0;
            pseudo[slot] = f;
            continue;
        }
        regular_seen = true;
        for (u32 k = 0; k < f->name_len; k++) {
            if (!h3_is_name_char(f->name[k])) return 0;
        }
        if (h3_field_name_eq(f, "connection") || h3_field_name_eq(f, "keep-alive") ||
            h3_field_name_eq(f, "proxy-connection") || h3_field_name_eq(f, "transfer-encoding") ||
            h3_field_name_eq(f, "upgrade")) {
            return 0;
        }
        if (h3_field_name_eq(f, "te") && !h3_field_value_eq(f, "trailers")) return 0;
        if (h3_field_name_eq(f, "host")) host = f;
    }
    if (trailers) return 1;
    if (response) return status_seen;
    const H3Field* method = pseudo[H3_PSEUDO_METHOD];
    const H3Field* path = pseudo[H3_PSEUDO_PATH];
    const H3Field* authority = pseudo[H3_PSEUDO_AUTHORITY];
    if (!method) return 0;
    // The authority is never empty, and a host field beside it must name the same one.
    if ((authority && authority->value_len == 0) || (host && host->value_len == 0)) return 0;
    if (authority && host &&
        (authority->value_len != host->value_len || memcmp(authority->value, host->value, host->value_len) != 0)) {
        return 0;
    }
    if (h3_field_value_eq(method, "CONNECT")) {
        if (!pseudo[H3_PSEUDO_PROTOCOL]) {
            return pseudo[H3_PSEUDO_AUTHORITY] && !pseudo[H3_PSEUDO_SCHEME] && !path;
        }
        return pseudo[H3_PSEUDO_SCHEME] && pseudo[H3_PSEUDO_AUTHORITY] && path && path->value_len > 0;
    }
    if (pseudo[H3_PSEUDO_PROTOCOL]) return 0;
    return pseudo[H3_PSEUDO_SCHEME] && path && path->value_len > 0 && (pseudo[H3_PSEUDO_AUTHORITY] || host);
}

void h3_headers_frame(H3Session* s, H3Stream* st, const u8* payload, u32 length) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    H3Field* fields = arena_push_array(arena, H3Field, H3_MAX_FIELD_LINES);
    u32 huff_size = qpack_huffman_decoded_max(length);
    u8* huff = (u8*)arena_push(arena, huff_size, 1, 0);
    u32 count = 0;
    u32 r = qpack_decode(payload, length, fields, H3_MAX_FIELD_LINES, &count, huff, huff_size,
                         s->config.max_field_section_size);
    if (r == QPACK_MALFORMED) {
        h3_fail(s, H3_QPACK_DECOMPRESSION_FAILED, "QPACK decompression failed");
    } else if (r == QPACK_TOO_LARGE) {
        h3_stream_abort(s, st, H3_EXCESSIVE_LOAD);
    } else if (st->headers_state == 0) {
        st->headers_state = 1;
        if (s->is_server) {
            h3_request_headers(s, st, fields, count);
        } else {
            h3_response_headers(s, st, fields, count);
        }
    } else {
        st->headers_state = 2;
        const H3Field* pseudo[H3_PSEUDO_COUNT];
        u32 status = 0;
        if (!h3_fields_validate(fields, count, 1, 0, pseudo, &status)) h3_stream_abort(s, st, H3_MESSAGE_ERROR);
    }
    temp_scope_end(scope);
}

void h3_request_headers(H3Session* s, H3Stream* st, const H3Field* fields, u32 count) {
    const H3Field* pseudo[H3_PSEUDO_COUNT];
    u32 status = 0;
    if (!h3_fields_validate(fields, count, 0, 0, pseudo, &status)) {
        h3_stream_abort(s, st, H3_MESSAGE_ERROR);
        return;
    }
    const H3Field* protocol = pseudo[H3_PSEUDO_PROTOCOL];
    const H3Field* method = pseudo[H3_PSEUDO_METHOD];
    const H3Field* path = pseudo[H3_PSEUDO_PATH];
    if (protocol && (h3_field_value_eq(protocol, "webtransport-h3") || h3_field_value_eq(protocol, "webtransport"))) {
        u32 path_len = 0;
        while (path_len < path->value_len && path->value[path_len] != '?') path_len++;
        if (!h3_bytes_eq(path->value, path_len, s->config.path)) {
            s->requests_answered++;
            h3_send_status(s, st, "404", 1);
            return;
        }
        if (s->wt_state != H3_WT_NONE) {
            h3_stream_abort(s, st, H3_REQUEST_REJECTED);
            return;
        }
        st->is_connect = 1;
        s->wt_session_id = st->id;
        s->wt_state = H3_WT_CONNECTING;
        if (s->settings_received) h3_wt_accept_session(s);
        return;
    }
    if (s->config.serve_plain_requests && !protocol &&
        (h3_field_value_eq(method, "GET") || h3_field_value_eq(method, "HEAD"))) {
        h3_request_queue_push(s, st->id, method, path);
        return;
    }
    s->requests_answered++;
    h3_send_status(s, st, protocol || h3_field_value_eq(method, "CONNECT") ? "501" : "404", 1);
}

void h3_response_headers(H3Session* s, H3Stream* st, const H3Field* fields, u32 count) {
    const H3Field* pseudo[H3_PSEUDO_COUNT];
    u32 status = 0;
    if (!h3_fields_validate(fields, count, 0, 1, pseudo, &status)) {
        h3_stream_abort(s, st, H3_MESSAGE_ERROR);
        if (st->is_connect) s->wt_state = H3_WT_CLOSED;
        return;
    }
    if (status >= 100 && status < 200) {
        st->headers_state = 0;  // interim: the next HEADERS is the response again
        return;
    }
    if (!st->is_connect) return;
    s->wt_status = status;
    // Outside 100..599 a status is invalid and counts as a failure, not as success or interim.
    if (status < 200 || status >= 300) {
        s->wt_state = H3_WT_CLOSED;
        return;
    }
    s->wt_recv_max_data = s->config.wt_max_data;
    s->wt_recv_max_streams_bidi = s->config.wt_max_streams_bidi;
    s->wt_recv_max_streams_uni = s->config.wt_max_streams_uni;
    h3_wt_session_open(s);
}

static void h3_send_block(H3Session* s, u64 id, QuicWriter* w, const u8* start, int fin) {
    if (w->error) return;  // sized for its fixed fields; never sent cut short
    h3_frame_send(s, id, 0x01, start, quic_wr_offset(w, start), fin != 0);
}

void h3_send_status(H3Session* s, H3Stream* st, const char* status, int fin) {
    u8 block[H3_STATUS_BLOCK];
    QuicWriter w;
    quic_wr_init(&w, block, sizeof block);
    H3Field fields[2] = {h3_text_field(":status", status), h3_text_field("sec-webtransport-http3-draft", "draft02")};
    qpack_encode(&w, fields, fin ? 1 : 2);
    h3_send_block(s, st->id, &w, block, fin);
    st->responded = 1;
}

void h3_respond(H3Session* s, u64 id, u32 status, u64 content_length, int body_follows) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8* area = (u8*)arena_push(arena, H3_RESPOND_BLOCK, 8, 0);
    char* digits = (char*)area;  // status (3 + NUL), then the length (up to 20 + NUL)
    digits[0] = (char)('0' + status / 100 % 10);
    digits[1] = (char)('0' + status / 10 % 10);
    digits[2] = (char)('0' + status % 10);
    digits[3] = 0;
    char* len = digits + 4;
    char tmp[24];
    u32 n = 0;
    do {
        tmp[n++] = (char)('0' + content_length % 10);
        content_length /= 10;
    } while (content_length);
    for (u32 i = 0; i < n; i++) len[i] = tmp[n - 1 - i];
    len[n] = 0;
    H3Field fields[2] = {h3_text_field(":status", digits), h3_text_field("content-length", len)};
    u8* block = area + H3_RESPOND_DIGITS;
    QuicWriter w;
    quic_wr_init(&w, block, H3_RESPOND_BLOCK - H3_RESPOND_DIGITS);
    qpack_encode(&w, fields, 2);
    h3_send_block(s, id, &w, block, !body_follows);
    H3Stream* st = (H3Stream*)quic_map_get(&s->streams, id);
    if (st) st->responded = 1;
    temp_scope_end(scope);
}

void h3_request_queue_push(H3Session* s, u64 id, const H3Field* method, const H3Field* path) {
    Allocator* a = s->alloc;
    if (s->requests_head == s->requests_count) s->requests_head = s->requests_count = 0;
    if (s->requests_count == s->requests_cap) {
        u32 cap = s->requests_cap ? s->requests_cap * 2 : 16;
        H3PlainRequest* fresh = (H3PlainRequest*)a->alloc(a->user, sizeof(H3PlainRequest) * (u64)cap, 16, 1);
        if (s->requests_count) memcpy(fresh, s->requests, sizeof(H3PlainRequest) * s->requests_count);
        if (s->requests) a->free(a->user, s->requests);
        s->requests = fresh;
        s->requests_cap = cap;
    }
    H3PlainRequest* r = &s->requests[s->requests_count++];
    r->stream_id = id;
    r->method_len = method->value_len;
    r->path_len = path->value_len;
    r->block = (u8*)a->alloc(a->user, (u64)method->value_len + path->value_len + 1, 1, 0);
    memcpy(r->block, method->value, method->value_len);
    memcpy(r->block + method->value_len, path->value, path->value_len);
    r->block[method->value_len + path->value_len] = 0;
}

int h3_next_request(H3Session* s, u64* id, const u8** method, u32* method_len, const u8** path, u32* path_len) {
    if (s->current_request_buffer) {
        s->alloc->free(s->alloc->user, s->current_request_buffer);
        s->current_request_buffer = nullptr;
    }
    if (s->requests_head == s->requests_count) return 0;
    H3PlainRequest* r = &s->requests[s->requests_head++];
    s->current_request_buffer = r->block;
    *id = r->stream_id;
    *method = r->block;
    *method_len = r->method_len;
    *path = r->block + r->method_len;
    *path_len = r->path_len;
    s->requests_answered++;
    return 1;
}
