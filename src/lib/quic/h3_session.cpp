// h3_session.cpp: the HTTP/3 session: control stream and SETTINGS, classification of the peer's
// streams, the frame parser with its placement rules, stream ends and resets, and the peer's QPACK
// instruction streams.
#include <string.h>

#include "lib/memory.h"
#include "lib/quic/h3.h"
#include "lib/quic/quic_stream.h"
#include "lib/thread_context.h"

namespace {

// Unknown frame types have no entry here; their payload is skipped unless h3_frame_allowed refuses
// them. H3_FRAME_WT_STREAM has no length: as the first varint of a bidirectional stream it is
// followed by a session id, and h3_stream_classify takes it before the frame parser runs.
enum H3FrameType : u64 {
    H3_FRAME_DATA = 0x00,
    H3_FRAME_HEADERS = 0x01,
    H3_FRAME_CANCEL_PUSH = 0x03,
    H3_FRAME_SETTINGS = 0x04,
    H3_FRAME_PUSH_PROMISE = 0x05,
    H3_FRAME_GOAWAY = 0x07,
    H3_FRAME_MAX_PUSH_ID = 0x0d,
    H3_FRAME_WT_STREAM = 0x41,
};

// Leading varint of a unidirectional WebTransport stream, the counterpart of H3_FRAME_WT_STREAM on
// bidirectional ones.
constexpr u64 H3_STREAM_TYPE_WT = 0x54;
// Held in wt_session between reading the stream's type and its session id, so that a later call
// resumes at the id. A varint ends at 2^62 - 1, so no id from the wire can equal this or H3_NONE.
constexpr u64 H3_WT_SESSION_READING = H3_NONE - 1;
// Payload limit for buffered frames other than HEADERS, which h3_frame_begin holds to
// max_field_section_size instead.
constexpr u32 H3_BUFFERED_FRAME_MAX = 16384;
// Room for what h3_settings_send writes: a server with 8-byte values everywhere needs 9 bytes for
// the section size, 28 for the flags and 30 for the three limits, 67 in all.
constexpr u32 H3_SETTINGS_BUF = 160;
constexpr u32 H3_INSTRUCTION_MAX = 10;

// The top two bits of the first byte give the length as a power of two: 0x40 >> 6 is 1, so the
// varint takes 2 bytes.
u32 varint_need(u8 first) {
    return 1u << (first >> 6);
}

// Drops the two length bits and joins the rest in big-endian order: 0x40 0x41 gives 0, then 0 << 8
// | 0x41, which is 65.
u64 varint_value(const u8* b, u32 n) {
    u64 v = b[0] & 0x3F;
    for (u32 i = 1; i < n; i++) v = (v << 8) | b[i];
    return v;
}

// Gathers one byte of a varint in the stream's buffer; 1 with the value when it is complete.
int varint_gather(H3Stream* st, u8 byte, u64* value) {
    // buf is shared by varints and QPACK instructions, so buf_len must be 0 when a new value
    // starts. A nonzero buf_len also tells h3_stream_ended that the stream stopped inside a value.
    st->buf[st->buf_len++] = byte;
    u32 need = varint_need(st->buf[0]);
    if (st->buf_len < need) return 0;
    *value = varint_value(st->buf, need);
    st->buf_len = 0;
    return 1;
}

// Reads exactly the bytes a varint still lacks, so nothing after it is consumed.
int h3_stream_read_varint(H3Session* s, H3Stream* st, u64* value, int* fin) {
    *fin = 0;
    for (;;) {
        // The first byte has to be read alone, since it alone tells how many more belong to the
        // varint.
        u32 need = st->buf_len == 0 ? 1 : varint_need(st->buf[0]);
        if (st->buf_len == need) {
            *value = varint_value(st->buf, need);
            st->buf_len = 0;
            return 1;
        }
        int f = 0;
        u32 n = quic_stream_read(s->conn, st->id, st->buf + st->buf_len, need - st->buf_len, &f);
        st->buf_len += n;
        // The end may come with the varint's last byte, so it is remembered while the loop goes
        // round once more to decode. A result of 1 can therefore come with *fin set.
        if (f) *fin = 1;
        if (n == 0) return 0;
    }
}

bool quic_stream_exists(H3Session* s, u64 id) {
    return quic_map_get(&s->conn->streams, id) != nullptr;
}

// A peer stream without a record is new only while none of its bytes have been read: one read
// from before was dropped or handed to the caller, and what follows is not a stream type.
bool h3_stream_is_new(H3Session* s, u64 id) {
    const QuicStream* q = (const QuicStream*)quic_map_get(&s->conn->streams, id);
    return q && q->read_offset == 0 && h3_is_peer_stream(s, id);
}

// A payload that is exactly one varint.
int one_varint(const u8* p, u32 n, u64* value) {
    // An empty, truncated or overlong payload gives 0. *value is written in those cases too, so it
    // counts only after a 1.
    QuicReader r = quic_rd_init(p, n);
    *value = quic_rd_varint(&r);
    return !r.error && quic_rd_remaining(&r) == 0;
}

// Open-addressing set of setting identifiers (keys are identifier + 1, 0 marks a free slot).
int h3_setting_seen(u64* slots, u32 mask, u64 id) {
    // Identifier 0 is a legal key on the wire and would look like a free slot, hence the shift by
    // one.
    u64 key = id + 1;
    // mask must be a power of two minus one, and the table must keep a free slot or the probe
    // below would not end. h3_settings_parse sizes it for that.
    u32 i = (u32)((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (slots[i]) {
        if (slots[i] == key) return 1;
        i = (i + 1) & mask;
    }
    slots[i] = key;
    return 0;
}

}  // namespace

// ---- records ----

void h3_config_default(H3Config* out) {
    memset(out, 0, sizeof *out);
    out->path = "/qv";
    out->authority = "localhost";
    // Without an origin, h3_wt_connect leaves the origin field out of its request.
    out->origin = nullptr;
    out->max_field_section_size = 16384;
    // 4 MiB. h3_wt_data_received renews the window once less than half of it is left.
    out->wt_max_data = 0x400000;
    out->wt_max_streams_bidi = 16;
    out->wt_max_streams_uni = 64;
}

void h3_session_init(H3Session* s, QuicConn* conn, Allocator* alloc, u32 is_server, const H3Config* config) {
    memset(s, 0, sizeof *s);
    s->conn = conn;
    s->alloc = alloc;
    // The strings are copied as pointers only. h3_wt_connect reads them later, so the caller must
    // keep them alive until then.
    s->config = *config;
    s->is_server = is_server;
    // Stream id 0 is valid, so the zeros from memset cannot stand for "none": h3_stream_reset
    // would take stream 0 for a critical stream.
    s->local_control_id = s->peer_control_id = s->peer_encoder_id = s->peer_decoder_id = H3_NONE;
    s->goaway_id = s->max_push_id = H3_NONE;
    s->wt_session_id = H3_NONE;
    s->peer_wt_initial_max_data = s->peer_wt_initial_max_streams_uni = s->peer_wt_initial_max_streams_bidi = H3_NONE;
    // One buffer serves the reads of all streams, and the next read overwrites it. The feed
    // functions must copy what they keep beyond a call.
    s->read_buffer = (u8*)alloc->alloc(alloc->user, H3_READ_CHUNK, 16, 0);
    quic_map_init(&s->streams, alloc, 16);
}

void h3_session_free(H3Session* s) {
    // alloc doubles as the "initialised" mark. It is cleared at the end, which makes a second call
    // do nothing.
    if (!s->alloc) return;
    Allocator* a = s->alloc;
    // mask is the slot count minus one, hence the <=. Records are freed straight from the slots,
    // without h3_stream_free, so the map does not change during the walk.
    for (u32 i = 0; i <= s->streams.mask; i++) {
        H3Stream* st = (H3Stream*)s->streams.slots[i].value;
        if (!st) continue;
        if (st->payload) a->free(a->user, st->payload);
        if (st->capsule) a->free(a->user, st->capsule);
        a->free(a->user, st);
    }
    quic_map_free(&s->streams);
    a->free(a->user, s->read_buffer);
    // Only the entries from requests_head on still have their block freed here;
    // current_request_buffer is released separately below.
    for (u32 i = s->requests_head; i < s->requests_count; i++) a->free(a->user, s->requests[i].block);
    if (s->requests) a->free(a->user, s->requests);
    if (s->current_request_buffer) a->free(a->user, s->current_request_buffer);
    s->read_buffer = nullptr;
    s->requests = nullptr;
    s->current_request_buffer = nullptr;
    s->alloc = nullptr;
}

// The first error wins. Later calls, often consequences of the first, change neither code nor
// text. A set error_code also stops the parsing loops and makes h3_stream_readable return 8.
void h3_fail(H3Session* s, u64 code, const char* text) {
    if (s->error_code) return;
    s->error_code = code;
    size_t n = strlen(text);
    // Text that is too long is cut so that the terminating zero fits.
    if (n >= sizeof s->error_text) n = sizeof s->error_text - 1;
    memcpy(s->error_text, text, n);
    s->error_text[n] = 0;
}

H3Stream* h3_stream_new(H3Session* s, u64 id) {
    // Only id and wt_session are set below, so the other fields, kind and buf_len among them,
    // depend on the allocation being zeroed.
    H3Stream* st = (H3Stream*)s->alloc->alloc(s->alloc->user, sizeof(H3Stream), 16, 1);
    st->id = id;
    st->wt_session = H3_NONE;
    quic_map_set(&s->streams, id, st);
    return st;
}

// st is dead after this call. The pending list and the accept queue hold ids, not pointers, so a
// stale entry there fails its map lookup and is skipped.
void h3_stream_free(H3Session* s, H3Stream* st) {
    quic_map_remove(&s->streams, st->id);
    if (st->payload) s->alloc->free(s->alloc->user, st->payload);
    if (st->capsule) s->alloc->free(s->alloc->user, st->capsule);
    s->alloc->free(s->alloc->user, st);
}

// Ends the stream but keeps its record as H3_STREAM_FAILED. That makes h3_frames_feed stop and
// lets h3_stream_readable read the stream to its end before the record goes.
void h3_stream_abort(H3Session* s, H3Stream* st, u64 code) {
    // quic_stream_reset and _stop_sending ignore a side the stream does not have.
    quic_stream_reset(s->conn, st->id, code);
    quic_stream_stop_sending(s->conn, st->id, code);
    st->kind = H3_STREAM_FAILED;
}

void h3_stream_abort_free(H3Session* s, H3Stream* st, u64 code) {
    h3_stream_abort(s, st, code);
    h3_stream_free(s, st);
}

// Appends n bytes and grows the buffer by doubling from 256: a need of 700 gives 512, then 1024.
// data must not point into *buf, because the old block is freed before data is copied.
void h3_buf_append(H3Session* s, u8** buf, u32* len, u32* cap, const u8* data, u32 n) {
    u32 need = *len + n;
    if (need > *cap) {
        u32 c = *cap ? *cap : 256;
        while (c < need) c *= 2;
        u8* fresh = (u8*)s->alloc->alloc(s->alloc->user, c, 16, 0);
        if (*len) memcpy(fresh, *buf, *len);
        if (*buf) s->alloc->free(s->alloc->user, *buf);
        *buf = fresh;
        *cap = c;
    }
    if (n) memcpy(*buf + *len, data, n);
    *len = need;
}

bool h3_is_reserved_id(u64 value) {
    // The reserved values are 0x21 + 0x1f * k, for example 0x21, 0x40 and 0x5f.
    return value >= 0x21 && (value - 0x21) % 0x1f == 0;
}

bool h3_is_peer_stream(const H3Session* s, u64 id) {
    // The low bit of a QUIC stream id names the initiator: 0 for the client, 1 for the server. A
    // server's peer streams are thus the even ids.
    return (id & 1) == (s->is_server ? 0u : 1u);
}

// ---- sending ----

u32 h3_data_frame_header(u64 length, u8* dst) {
    // A length no varint can hold yields the type byte alone, and the return value is 1.
    if (length > QUIC_VARINT_MAX) {
        if (dst) dst[0] = 0x00;
        return 1;
    }
    // With a null dst the function just measures. A length of 100 needs a 2-byte varint, so the
    // result is 3.
    u32 n = quic_varint_len(length);
    if (dst) {
        dst[0] = 0x00;
        quic_varint_put(dst + 1, length, n);
    }
    return 1 + n;
}

// Returns the bytes accepted by the last write made: the payload's, or the header's when the
// payload is empty or the header was not taken whole.
u32 h3_frame_send(H3Session* s, u64 id, u64 type, const u8* payload, u32 length, bool fin) {
    u8 header[16];
    QuicWriter w;
    quic_wr_init(&w, header, sizeof header);
    quic_wr_varint(&w, type);
    quic_wr_varint(&w, length);
    u32 hlen = quic_wr_offset(&w, header);
    // FIN goes with the header only for an empty payload; otherwise it must wait for the payload's
    // last byte.
    u32 n = quic_stream_write(s->conn, id, header, hlen, fin && length == 0);
    if (n == hlen && length > 0) n = quic_stream_write(s->conn, id, payload, length, fin);
    return n;
}

static void h3_settings_put_wt(H3Session* s, QuicWriter* w) {
    // WebTransport needs datagrams here, so without local datagram support none of its settings
    // are announced.
    if (!s->conn->config.max_datagram_frame_size) return;
    quic_wr_varint(w, 0x33);
    quic_wr_varint(w, 1);
    // A client leaves these out and announces just the common identifier further down. 0x08 is the
    // extended CONNECT switch; h3_settings_parse takes the other three as signs of WebTransport
    // support.
    if (s->is_server) {
        static const u64 server_only[] = {0x08, 0x2b603742, 0xc671706a, 0x14e9cd29};
        for (u64 id : server_only) {
            quic_wr_varint(w, id);
            quic_wr_varint(w, 1);
        }
    }
    quic_wr_varint(w, 0x2c7cf000);
    quic_wr_varint(w, 1);
    // These three identifiers are the ones h3_settings_parse stores as the peer's initial limits,
    // so both functions must agree on them.
    quic_wr_varint(w, 0x2b64);
    quic_wr_varint(w, s->config.wt_max_streams_uni);
    quic_wr_varint(w, 0x2b65);
    quic_wr_varint(w, s->config.wt_max_streams_bidi);
    quic_wr_varint(w, 0x2b61);
    quic_wr_varint(w, s->config.wt_max_data);
}

static void h3_settings_send(H3Session* s) {
    u8 payload[H3_SETTINGS_BUF];
    QuicWriter w;
    quic_wr_init(&w, payload, sizeof payload);
    quic_wr_varint(&w, 0x06);
    quic_wr_varint(&w, s->config.max_field_section_size);
    h3_settings_put_wt(s, &w);
    h3_frame_send(s, s->local_control_id, H3_FRAME_SETTINGS, payload, quic_wr_offset(&w, payload), false);
}

void h3_start(H3Session* s) {
    // Makes repeated calls harmless. control_open is set only after a stream was obtained, and
    // h3_wt_maybe_connect waits for it.
    if (s->control_open) return;
    u64 id = 0;
    if (!quic_conn_open_stream(s->conn, 0, &id)) {
        h3_fail(s, H3_STREAM_CREATION_ERROR, "no room for the control stream");
        return;
    }
    s->control_open = 1;
    s->local_control_id = id;
    // The type byte has to come first because the receiver classifies the stream by it; SETTINGS
    // must then be the first frame.
    u8 type = 0x00;
    quic_stream_write(s->conn, id, &type, 1, 0);
    h3_settings_send(s);
}

// ---- SETTINGS and control frames ----

static void h3_settings_parse(H3Session* s, const u8* p, u32 n) {
    // The scratch table lives in a temp scope, so errors below leave the loop with break and never
    // return past temp_scope_end.
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    // A setting takes at least two bytes, so n bytes hold at most n / 2 of them. With at least n
    // slots the table stays half empty and the probing ends.
    u32 slots = 16;
    while (slots < n) slots *= 2;
    u64* seen = arena_push_array(arena, u64, slots);
    QuicReader r = quic_rd_init(p, n);
    // The error check ends the loop after a failure raised inside the switch, where break leaves
    // just the switch.
    while (quic_rd_remaining(&r) > 0 && !s->error_code) {
        u64 id = quic_rd_varint(&r);
        u64 value = quic_rd_varint(&r);
        if (r.error) {
            h3_fail(s, H3_FRAME_ERROR, "truncated SETTINGS");
            break;
        }
        if (h3_setting_seen(seen, slots - 1, id)) {
            h3_fail(s, H3_SETTINGS_ERROR, "repeated setting");
            break;
        }
        switch (id) {
            case 0x00:
            case 0x02:
            case 0x03:
            case 0x04:
            case 0x05:
                h3_fail(s, H3_SETTINGS_ERROR, "HTTP/2 setting");
                break;
            case 0x06:
                s->peer_max_field_section_size = value;
                break;
            case 0x08:
                if (value > 1) h3_fail(s, H3_SETTINGS_ERROR, "ENABLE_CONNECT_PROTOCOL above 1");
                s->peer_connect_protocol = value == 1;
                break;
            case 0x33:
                if (value > 1) h3_fail(s, H3_SETTINGS_ERROR, "H3_DATAGRAM above 1");
                s->peer_h3_datagram = value == 1;
                break;
            // A second identifier for the datagram setting. Other values than 1 are ignored here,
            // not refused as for 0x33.
            case 0xffd277:
                if (value == 1) s->peer_h3_datagram = 1;
                break;
            case 0x2b61:
                s->peer_wt_initial_max_data = value;
                break;
            case 0x2b64:
                s->peer_wt_initial_max_streams_uni = value;
                break;
            case 0x2b65:
                s->peer_wt_initial_max_streams_bidi = value;
                break;
            // One nonzero value among these four is enough. A zero does not withdraw support that
            // another of them announced.
            case 0x14e9cd29:
            case 0x2b603742:
            case 0x2c7cf000:
            case 0xc671706a:
                if (value) s->peer_webtransport = 1;
                break;
            default:
                break;  // QPACK table settings (0x01, 0x07) and unknown ones
        }
    }
    temp_scope_end(scope);
    if (s->error_code) return;
    // Set only after the whole payload was accepted, because a client may send its CONNECT once
    // this is set. The call below applies the limits and may answer a waiting CONNECT.
    s->settings_received = 1;
    h3_wt_settings_received(s);
}

// Rules of RFC 9114 on which frame may arrive where; 0 when the frame was refused.
static int h3_frame_allowed(H3Session* s, H3Stream* st, u64 type) {
    // Checked before the stream kind, so such a type as the first control frame gives
    // H3_FRAME_UNEXPECTED and not H3_MISSING_SETTINGS.
    if (type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09) {
        h3_fail(s, H3_FRAME_UNEXPECTED, "HTTP/2 frame type");
        return 0;
    }
    if (st->kind == H3_STREAM_CONTROL) {
        // h3_frame_begin has already counted this frame, so 1 means the first one.
        if (st->frames == 1 && type != H3_FRAME_SETTINGS) {
            h3_fail(s, H3_MISSING_SETTINGS, "control stream must start with SETTINGS");
            return 0;
        }
        // SETTINGS is in the list because it may come just once. GOAWAY, CANCEL_PUSH and unknown
        // types pass, and MAX_PUSH_ID passes on a server only.
        if (st->frames > 1 && (type == H3_FRAME_DATA || type == H3_FRAME_HEADERS || type == H3_FRAME_SETTINGS ||
                               type == H3_FRAME_PUSH_PROMISE || type == H3_FRAME_WT_STREAM ||
                               (type == H3_FRAME_MAX_PUSH_ID && !s->is_server))) {
            h3_fail(s, H3_FRAME_UNEXPECTED, "frame not allowed on the control stream");
            return 0;
        }
        return 1;
    }
    // On a client PUSH_PROMISE passes this test; h3_control_frame refuses it with H3_ID_ERROR once
    // its payload is in.
    if (type == H3_FRAME_CANCEL_PUSH || type == H3_FRAME_SETTINGS || type == H3_FRAME_GOAWAY ||
        type == H3_FRAME_MAX_PUSH_ID || (type == H3_FRAME_PUSH_PROMISE && s->is_server)) {
        h3_fail(s, H3_FRAME_UNEXPECTED, "frame not allowed on a request stream");
        return 0;
    }
    if (type == H3_FRAME_WT_STREAM) {
        h3_fail(s, H3_FRAME_ERROR, "WT_STREAM after the start of a stream");
        return 0;
    }
    // headers_state is 0 before HEADERS, 1 while DATA may follow and 2 after trailers.
    if (type == H3_FRAME_DATA && st->headers_state != 1) {
        h3_fail(s, H3_FRAME_UNEXPECTED, st->headers_state == 0 ? "DATA before HEADERS" : "DATA after trailers");
        return 0;
    }
    if (type == H3_FRAME_HEADERS && st->headers_state == 2) {
        h3_fail(s, H3_FRAME_UNEXPECTED, "HEADERS after trailers");
        return 0;
    }
    return 1;
}

static void h3_control_frame(H3Session* s, H3Stream* st) {
    const u8* p = st->payload;
    u32 n = st->payload_len;
    u64 v = 0;
    if (st->kind == H3_STREAM_REQUEST) {
        if (st->frame_type == H3_FRAME_HEADERS) {
            h3_headers_frame(s, st, p, n);
        } else if (st->frame_type == H3_FRAME_PUSH_PROMISE) {
            h3_fail(s, H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID");
        }
        return;
    }
    switch (st->frame_type) {
        case H3_FRAME_SETTINGS:
            h3_settings_parse(s, p, n);
            break;
        case H3_FRAME_GOAWAY:
            // The id may stay equal or fall but not rise: 8, then 4 is accepted, a further 8
            // fails. A client also requires a multiple of 4, the form of client bidirectional
            // stream ids.
            if (!one_varint(p, n, &v)) {
                h3_fail(s, H3_FRAME_ERROR, "malformed GOAWAY");
            } else if (s->goaway_id != H3_NONE && v > s->goaway_id) {
                h3_fail(s, H3_ID_ERROR, "GOAWAY id increased");
            } else if (!s->is_server && (v & 3) != 0) {
                h3_fail(s, H3_ID_ERROR, "GOAWAY not on a request stream");
            } else {
                s->goaway_id = v;
            }
            break;
        // H3_NONE has to be tested before comparing. It is the largest u64, so the first
        // MAX_PUSH_ID would otherwise count as a decrease. CANCEL_PUSH tests it for the opposite
        // reason: no id exceeds it.
        case H3_FRAME_MAX_PUSH_ID:
            if (!one_varint(p, n, &v)) {
                h3_fail(s, H3_FRAME_ERROR, "malformed MAX_PUSH_ID");
            } else if (s->max_push_id != H3_NONE && v < s->max_push_id) {
                h3_fail(s, H3_ID_ERROR, "MAX_PUSH_ID decreased");
            } else {
                s->max_push_id = v;
            }
            break;
        case H3_FRAME_CANCEL_PUSH:
            if (!one_varint(p, n, &v)) {
                h3_fail(s, H3_FRAME_ERROR, "malformed CANCEL_PUSH");
            } else if (!s->is_server) {
                h3_fail(s, H3_ID_ERROR, "CANCEL_PUSH for a push never allowed");
            } else if (s->max_push_id == H3_NONE || v > s->max_push_id) {
                h3_fail(s, H3_ID_ERROR, "CANCEL_PUSH beyond MAX_PUSH_ID");
            }
            break;
        default:
            break;
    }
}

// These frames are handled only as a whole. DATA and unknown types are consumed as they arrive, so
// their length needs no limit.
static bool h3_frame_buffered(u64 type) {
    return type == H3_FRAME_HEADERS || type == H3_FRAME_CANCEL_PUSH || type == H3_FRAME_SETTINGS ||
           type == H3_FRAME_PUSH_PROMISE || type == H3_FRAME_GOAWAY || type == H3_FRAME_MAX_PUSH_ID;
}

// A frame's type and length are in: check it and set up its payload handling. 0 ends parsing.
static int h3_frame_begin(H3Session* s, H3Stream* st) {
    // Counted before the check, since h3_frame_allowed recognises the first frame by a count of 1.
    st->frames++;
    if (!h3_frame_allowed(s, st, st->frame_type)) return 0;
    st->buffering = h3_frame_buffered(st->frame_type);
    if (st->buffering) {
        // The announced length is checked before any payload is stored. An oversized frame ends
        // the whole session on the control stream, but only its own stream elsewhere.
        u64 limit = st->frame_type == H3_FRAME_HEADERS ? s->config.max_field_section_size : H3_BUFFERED_FRAME_MAX;
        if (st->frame_left > limit) {
            if (st->kind == H3_STREAM_CONTROL) {
                h3_fail(s, H3_EXCESSIVE_LOAD, "frame too large to buffer");
            } else {
                h3_stream_abort(s, st, H3_EXCESSIVE_LOAD);
            }
            return 0;
        }
        st->payload_len = 0;
    }
    st->in_frame = 1;
    return 1;
}

static void h3_frame_end(H3Session* s, H3Stream* st) {
    // The frame is closed before it is handled, so that the parser does not finish it twice.
    st->in_frame = 0;
    if (!st->buffering) return;
    st->buffering = 0;
    // st is written right after this call, so a handler must not free the record; it reports
    // failure through error_code or kind.
    h3_control_frame(s, st);
    st->payload_len = 0;
}

void h3_frames_feed(H3Session* s, H3Stream* st, const u8* data, u32 n) {
    u32 i = 0;
    for (;;) {
        // Tested on each round because a handler or the capsule parser may have failed the session
        // or the stream during the previous one.
        if (s->error_code || st->kind == H3_STREAM_FAILED) return;
        // This comes before the end-of-data test, so a frame of length 0, or one whose payload
        // ends exactly with the chunk, is completed now and not at the next read.
        if (st->in_frame && st->frame_left == 0) {
            h3_frame_end(s, st);
            continue;
        }
        if (i >= n) return;
        if (!st->in_frame) {
            u64 v = 0;
            if (!varint_gather(st, data[i++], &v)) continue;
            // Two varints make a header: the first is the type, the second the length. have_type
            // survives between calls, and h3_stream_classify sets it when it has already read the
            // first frame's type.
            if (!st->have_type) {
                st->frame_type = v;
                st->have_type = 1;
                continue;
            }
            st->have_type = 0;
            st->frame_left = v;
            if (!h3_frame_begin(s, st)) return;
            continue;
        }
        // Takes the smaller of frame and chunk. For a 5-byte payload with 2 bytes at hand, it
        // takes 2 and leaves frame_left at 3 for the next chunk.
        u32 take = (u32)(st->frame_left < n - i ? st->frame_left : n - i);
        // Payload matching neither branch, such as unknown frames or DATA outside the CONNECT
        // stream, is counted down and dropped.
        if (st->buffering) {
            h3_buf_append(s, &st->payload, &st->payload_len, &st->payload_cap, data + i, take);
        } else if (st->frame_type == H3_FRAME_DATA && st->is_connect) {
            h3_wt_capsules_feed(s, st, data + i, take);
        }
        i += take;
        st->frame_left -= take;
    }
}

// ---- the peer's QPACK instruction streams ----

// Both streams carry one kind of instruction we can accept, each a prefix integer: gather it
// byte by byte and report it once complete (1), still incomplete (0) or malformed (-1).
static int qpack_instruction_gather(H3Stream* st, u8 byte, u32 n, u64* value) {
    // The integer is decoded again from its first byte whenever a byte arrives, so no partial
    // value has to be kept.
    st->buf[st->buf_len++] = byte;
    u32 pos = 0;
    if (qpack_int_read(st->buf, st->buf_len, &pos, n, value)) {
        st->buf_len = 0;
        return 1;
    }
    // Ten bytes may be incomplete; an eleventh that still does not finish the integer is
    // malformed. buf must therefore hold at least 11 bytes.
    return st->buf_len > H3_INSTRUCTION_MAX ? -1 : 0;
}

void qpack_encoder_stream_feed(H3Session* s, H3Stream* st, const u8* bytes, u32 count) {
    for (u32 i = 0; i < count && !s->error_code; i++) {
        // Only the first byte of an instruction carries its pattern. 001xxxxx sets the table
        // capacity; continuation bytes skip this test because buf_len is no longer 0.
        if (st->buf_len == 0 && (bytes[i] & 0xE0) != 0x20) {
            h3_fail(s, H3_QPACK_ENCODER_STREAM_ERROR, "insert into a table of capacity 0");
            return;
        }
        u64 capacity = 0;
        int r = qpack_instruction_gather(st, bytes[i], 5, &capacity);
        if (r < 0) h3_fail(s, H3_QPACK_ENCODER_STREAM_ERROR, "malformed capacity");
        // Only capacity 0 is accepted: the byte 0x20 passes, while 0x21 asks for 1 and fails the
        // session.
        if (r > 0 && capacity != 0) {
            h3_fail(s, H3_QPACK_ENCODER_STREAM_ERROR, "dynamic table capacity above our maximum");
        }
    }
}

void qpack_decoder_stream_feed(H3Session* s, H3Stream* st, const u8* bytes, u32 count) {
    for (u32 i = 0; i < count && !s->error_code; i++) {
        // 01xxxxxx is the accepted pattern: 0x44 cancels stream 4. The other instructions refer to
        // table entries, and there are none with a capacity of 0.
        if (st->buf_len == 0 && (bytes[i] & 0xC0) != 0x40) {
            h3_fail(s, H3_QPACK_DECODER_STREAM_ERROR, "acknowledgement for a table never used");
            return;
        }
        u64 stream_id = 0;
        // A Stream Cancellation: we keep no per-stream QPACK state, so it is dropped.
        if (qpack_instruction_gather(st, bytes[i], 6, &stream_id) < 0) {
            h3_fail(s, H3_QPACK_DECODER_STREAM_ERROR, "malformed stream cancellation");
        }
    }
}

// ---- reading streams ----

static void h3_stream_ended(H3Session* s, H3Stream* st) {
    // Except for the critical streams, this may free st, so callers must not use the record
    // afterwards.
    switch (st->kind) {
        case H3_STREAM_CONTROL:
        case H3_STREAM_QPACK_ENCODER:
        case H3_STREAM_QPACK_DECODER:
            h3_fail(s, H3_CLOSED_CRITICAL_STREAM, "critical stream closed");
            return;
        case H3_STREAM_REQUEST:
            // The three tests cover an unfinished payload, a partial varint and a type without its
            // length.
            if (st->in_frame || st->buf_len || st->have_type) {
                h3_fail(s, H3_FRAME_ERROR, "stream ended inside a frame");
            } else if (st->is_connect) {
                h3_wt_connect_stream_ended(s, st, 0);
            } else if (s->is_server && st->headers_state == 0) {
                // A request that ended without HEADERS cannot be answered, so it is reset as
                // incomplete.
                h3_stream_abort_free(s, st, H3_REQUEST_INCOMPLETE);
            } else {
                h3_stream_free(s, st);
            }
            return;
        default:
            return;
    }
}

// Reads a dropped or failed stream to its end, so that it closes and the peer gets its stream
// credit back, and frees the record once the stream has ended or is gone.
static void h3_stream_discard(H3Session* s, H3Stream* st, int* fin) {
    // The loop ends at FIN or when nothing more is available; in the second case the record stays
    // for the next call.
    while (!*fin && quic_stream_read(s->conn, st->id, s->read_buffer, H3_READ_CHUNK, fin) > 0) {
    }
    if (*fin || !quic_stream_exists(s, st->id)) h3_stream_free(s, st);
}

// Classifies a new peer stream by its leading varint(s). Returns the result for the caller, or
// 0 with *go set when the stream's remaining bytes are to be read as its kind.
static u32 h3_stream_classify(H3Session* s, H3Stream* st, int* go, int* fin) {
    *go = 0;
    u64 v = 0;
    // When the type was read by an earlier call, only the session id is missing, and control goes
    // straight to the second read.
    if (st->wt_session != H3_WT_SESSION_READING) {
        if (!h3_stream_read_varint(s, st, &v, fin)) {
            // The stream ended before a whole type arrived, so there is nothing to classify.
            if (*fin) h3_stream_free(s, st);
            return 0;
        }
        bool uni = (st->id & 2) != 0;
        if (!uni) {
            if (v == H3_FRAME_WT_STREAM) {
                st->wt_session = H3_WT_SESSION_READING;
            } else if (!s->is_server) {
                h3_fail(s, H3_STREAM_CREATION_ERROR, "server-initiated bidirectional stream");
                st->kind = H3_STREAM_FAILED;
                return 8;
            } else {
                st->kind = H3_STREAM_REQUEST;
                // On a request stream the varint just read is already the type of its first frame,
                // so it is handed to h3_frames_feed as if gathered there.
                st->frame_type = v;
                st->have_type = 1;
                *go = 1;
                return 0;
            }
        } else if (v == 0x00 || v == 0x02 || v == 0x03) {
            // The peer may open one stream of each of these types. The slot remembers its id,
            // which h3_stream_reset uses to recognise a critical stream.
            u64* slot = v == 0x00 ? &s->peer_control_id : v == 0x02 ? &s->peer_encoder_id : &s->peer_decoder_id;
            if (*slot != H3_NONE) {
                h3_fail(s, H3_STREAM_CREATION_ERROR, v == 0x00 ? "second control stream" : "second QPACK stream");
                st->kind = H3_STREAM_FAILED;
                return 8;
            }
            *slot = st->id;
            st->kind = v == 0x00 ? H3_STREAM_CONTROL : v == 0x02 ? H3_STREAM_QPACK_ENCODER : H3_STREAM_QPACK_DECODER;
            *go = 1;
            return 0;
        } else if (v == 0x01) {
            h3_fail(s, s->is_server ? H3_STREAM_CREATION_ERROR : H3_ID_ERROR, "push stream");
            st->kind = H3_STREAM_FAILED;
            return 8;
        } else if (v == H3_STREAM_TYPE_WT) {
            st->wt_session = H3_WT_SESSION_READING;
        } else {
            // The record stays until the stream ends or is reset, so that both are known as ours.
            quic_stream_stop_sending(s->conn, st->id, H3_STREAM_CREATION_ERROR);
            st->kind = H3_STREAM_DROPPED;
            *go = 1;
            return 0;
        }
        if (*fin && st->wt_session == H3_WT_SESSION_READING) {
            // The stream ended right after its type: no session id will come.
            h3_stream_free(s, st);
            return 4;
        }
    }
    int f = 0;
    // The end of the stream goes into f and on to h3_wt_stream_header, which treats a stream with
    // no bytes after its header specially.
    if (!h3_stream_read_varint(s, st, &v, &f)) {
        if (f) {
            h3_stream_free(s, st);
            return 4;
        }
        return 0;
    }
    st->wt_session = v;
    return h3_wt_stream_header(s, st, f);
}

u32 h3_stream_readable(H3Session* s, u64 id) {
    if (s->error_code) return 8;
    H3Stream* st = (H3Stream*)quic_map_get(&s->streams, id);
    if (!st) {
        // Also the way out for streams already handed to the caller: they have no record here and
        // their read offset is past 0.
        if (!h3_stream_is_new(s, id)) return 8;
        st = h3_stream_new(s, id);
    }
    int fin = 0;
    if (st->kind == H3_STREAM_NEW) {
        int go = 0;
        // st may be freed inside this call, so when go is 0 the record is looked up again by id.
        u32 r = h3_stream_classify(s, st, &go, &fin);
        if (!go) {
            // A stream refused on its header is read to its end like any failed one.
            H3Stream* left = (H3Stream*)quic_map_get(&s->streams, id);
            if (left && left->kind == H3_STREAM_FAILED && !s->error_code) h3_stream_discard(s, left, &fin);
            return r;
        }
    }
    // The stream waits for its session or for h3_wt_accept_stream. Its bytes stay unread so that
    // the application gets them.
    if (st->kind == H3_STREAM_WT_BIDI || st->kind == H3_STREAM_WT_UNI) return 0;
    if (st->kind == H3_STREAM_DROPPED || st->kind == H3_STREAM_FAILED) {
        u32 r = st->kind == H3_STREAM_DROPPED ? 4 : 8;
        h3_stream_discard(s, st, &fin);
        return r;
    }
    // Copied because st may be freed, or its kind changed to failed, before the return.
    u32 kind = st->kind;
    // fin may already be set by the classification; the loop is then skipped and the end handled
    // below.
    while (!fin) {
        u32 n = quic_stream_read(s->conn, id, s->read_buffer, H3_READ_CHUNK, &fin);
        if (kind == H3_STREAM_QPACK_ENCODER) {
            qpack_encoder_stream_feed(s, st, s->read_buffer, n);
        } else if (kind == H3_STREAM_QPACK_DECODER) {
            qpack_decoder_stream_feed(s, st, s->read_buffer, n);
        } else {
            h3_frames_feed(s, st, s->read_buffer, n);
        }
        // A read of 0 bytes without FIN means no more data for now; the parser state in st carries
        // over.
        if (s->error_code || st->kind == H3_STREAM_FAILED || (n == 0 && !fin)) break;
    }
    if (!s->error_code && st->kind == H3_STREAM_FAILED) {
        h3_stream_discard(s, st, &fin);
    } else if (fin && !s->error_code) {
        h3_stream_ended(s, st);
    }
    return kind;
}

// Returns 1 when the reset was dealt with here and 0 when it is left to the caller.
int h3_stream_reset(H3Session* s, u64 id) {
    if (id == s->peer_control_id || id == s->peer_encoder_id || id == s->peer_decoder_id || id == s->local_control_id) {
        h3_fail(s, H3_CLOSED_CRITICAL_STREAM, "critical stream reset");
        return 1;
    }
    H3Stream* st = (H3Stream*)quic_map_get(&s->streams, id);
    if (id == s->wt_session_id && st && st->is_connect) {
        h3_wt_connect_stream_ended(s, st, 1);
        return 1;
    }
    if (!st) return 0;
    if (st->kind == H3_STREAM_WT_BIDI || st->kind == H3_STREAM_WT_UNI) {
        // A parked stream gives its place back at once, since h3_wt_stream_header refuses streams
        // when the list is full. The last entry fills the gap, so the order may change.
        for (u32 i = 0; i < s->pending_count; i++) {
            if (s->pending[i] == id) {
                s->pending[i] = s->pending[--s->pending_count];
                break;
            }
        }
        // A queued stream keeps its record, because h3_wt_accept_stream skips ids without one and
        // would never report it.
        if (st->queued) return 0;
    }
    h3_stream_free(s, st);
    return 1;
}
