// h3_wt.cpp: the one WebTransport session of an HTTP/3 session: extended CONNECT on both sides,
// the peer's WebTransport streams (parked until the session opens, counted against the advertised
// windows), capsules on the CONNECT stream, session flow control, datagram prefixes and close.
#include <string.h>

#include "lib/memory.h"
#include "lib/quic/h3.h"
#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_stream.h"
#include "lib/thread_context.h"

namespace {

// h3_capsule_known tests the flow control types as one range from MAX_DATA to STREAMS_BLOCKED_UNI,
// so they must stay consecutive.
enum H3Capsule : u64 {
    H3_CAPSULE_CLOSE = 0x2843,
    H3_CAPSULE_DRAIN = 0x78ae,
    H3_CAPSULE_MAX_DATA = 0x190b4d3d,
    H3_CAPSULE_MAX_STREAM_DATA = 0x190b4d3e,
    H3_CAPSULE_MAX_STREAMS_BIDI = 0x190b4d3f,
    H3_CAPSULE_MAX_STREAMS_UNI = 0x190b4d40,
    H3_CAPSULE_DATA_BLOCKED = 0x190b4d41,
    H3_CAPSULE_STREAM_DATA_BLOCKED = 0x190b4d42,
    H3_CAPSULE_STREAMS_BLOCKED_BIDI = 0x190b4d43,
    H3_CAPSULE_STREAMS_BLOCKED_UNI = 0x190b4d44,
};

// The largest capsule sent is CLOSE: 2 bytes of type, 2 of length and at most 68 of payload, 72 in
// all.
constexpr u32 H3_CAPSULE_BUF = 96;
// Bounds what a known capsule can make h3_wt_capsules_feed hold while waiting for its end.
constexpr u64 H3_CAPSULE_KNOWN_MAX = 1036;
constexpr u64 H3_WT_APP_BASE = 0x52e4a40fa8dbull;
// Distance from the base to the value for application code 0xffffffff: 0xffffffff plus one skipped
// value per 30 codes, 0x8888888.
constexpr u64 H3_WT_APP_SPAN = 0x108888887ull;
// Stream ids stay below 2^62, so a quarter of one stays below 2^60.
constexpr u64 H3_QUARTER_ID_LIMIT = 1ull << 60;

bool h3_capsule_known(u64 type) {
    return type == H3_CAPSULE_CLOSE || type == H3_CAPSULE_DRAIN ||
           (type >= H3_CAPSULE_MAX_DATA && type <= H3_CAPSULE_STREAMS_BLOCKED_UNI);
}

H3Stream* h3_connect_stream(H3Session* s) {
    return s->wt_session_id == H3_NONE ? nullptr : (H3Stream*)quic_map_get(&s->streams, s->wt_session_id);
}

}  // namespace

// ---- opening ----

void h3_wt_maybe_connect(H3Session* s) {
    // May be called after any event. The request needs the server's SETTINGS to judge its support,
    // and leaving H3_WT_NONE prevents a second one.
    if (s->is_server || s->error_code || !s->control_open || !s->settings_received || s->wt_state != H3_WT_NONE) return;
    h3_wt_connect(s);
}

void h3_wt_connect(H3Session* s) {
    if (!s->peer_webtransport || !s->peer_h3_datagram || !s->peer_connect_protocol ||
        !s->conn->peer_params.max_datagram_frame_size) {
        h3_fail(s, H3_GENERAL_PROTOCOL_ERROR, "server does not offer WebTransport");
        return;
    }
    u64 id = 0;
    if (!quic_conn_open_stream(s->conn, 1, &id)) return;  // tried again at the next event
    H3Stream* st = h3_stream_new(s, id);
    // With the kind set, h3_stream_readable skips classification and parses the response as
    // frames. is_connect sends the DATA payload to the capsule parser.
    st->kind = H3_STREAM_REQUEST;
    st->is_connect = 1;
    s->wt_session_id = id;
    s->wt_state = H3_WT_CONNECTING;
    const H3Config* c = &s->config;
    u32 origin_len = c->origin ? (u32)strlen(c->origin) : 0;
    // The 64 bytes are for everything in the block besides the three configured strings.
    u32 size = (u32)strlen(c->authority) + (u32)strlen(c->path) + origin_len + 64;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u8* block = (u8*)arena_push(arena, size, 1, 0);
    H3Field fields[6] = {
        {(const u8*)":method", (const u8*)"CONNECT", 7, 7},
        {(const u8*)":protocol", (const u8*)"webtransport-h3", 9, 15},
        {(const u8*)":scheme", (const u8*)"https", 7, 5},
        {(const u8*)":authority", (const u8*)c->authority, 10, (u32)strlen(c->authority)},
        {(const u8*)":path", (const u8*)c->path, 5, (u32)strlen(c->path)},
        {(const u8*)"origin", (const u8*)c->origin, 6, origin_len},
    };
    QuicWriter w;
    quic_wr_init(&w, block, size);
    // origin is the last field, so a count of 5 leaves it out.
    qpack_encode(&w, fields, c->origin ? 6 : 5);
    if (!w.error) h3_frame_send(s, id, 0x01, block, quic_wr_offset(&w, block), false);
    temp_scope_end(scope);
}

void h3_wt_accept_session(H3Session* s) {
    H3Stream* st = h3_connect_stream(s);
    if (!st) return;
    // Without datagrams on the peer's side the request is rejected and the state becomes closed,
    // so later streams for it are refused.
    if (!s->peer_h3_datagram || !s->conn->peer_params.max_datagram_frame_size) {
        h3_stream_abort(s, st, H3_REQUEST_REJECTED);
        s->wt_state = H3_WT_CLOSED;
        return;
    }
    // The status has to go out first, because capsules travel in DATA frames and those may not
    // precede HEADERS.
    h3_send_status(s, st, "200", 0);
    // The receive limits must be in place before h3_wt_session_open, which checks the parked
    // streams against them.
    s->wt_recv_max_data = s->config.wt_max_data;
    s->wt_recv_max_streams_bidi = s->config.wt_max_streams_bidi;
    s->wt_recv_max_streams_uni = s->config.wt_max_streams_uni;
    h3_wt_capsule_send_varint(s, H3_CAPSULE_MAX_DATA, s->wt_recv_max_data);
    h3_wt_capsule_send_varint(s, H3_CAPSULE_MAX_STREAMS_BIDI, s->wt_recv_max_streams_bidi);
    h3_wt_capsule_send_varint(s, H3_CAPSULE_MAX_STREAMS_UNI, s->wt_recv_max_streams_uni);
    h3_wt_session_open(s);
}

void h3_wt_settings_received(H3Session* s) {
    u64 data = s->peer_wt_initial_max_data, uni = s->peer_wt_initial_max_streams_uni,
        bidi = s->peer_wt_initial_max_streams_bidi;
    // Unannounced limits stay all ones (no limit); any announced nonzero one puts flow control in force.
    bool any = (data != H3_NONE && data) || (uni != H3_NONE && uni) || (bidi != H3_NONE && bidi);
    // Once one limit is nonzero, an announced 0 is a real limit. With data 0, uni unannounced and
    // bidi 16, no data may be sent, uni is unlimited and bidi stops at 16. Zeros alone leave flow
    // control off.
    if (any) {
        s->wt_flow_control = 1;
        s->wt_send_max_data = data;
        s->wt_send_max_streams_bidi = bidi;
        s->wt_send_max_streams_uni = uni;
    } else {
        s->wt_flow_control = 0;
        s->wt_send_max_data = s->wt_send_max_streams_bidi = s->wt_send_max_streams_uni = H3_NONE;
    }
    // A CONNECT that arrived ahead of the peer's SETTINGS is answered here, now that its datagram
    // support is known.
    if (s->is_server && s->wt_state == H3_WT_CONNECTING) h3_wt_accept_session(s);
}

void h3_wt_session_open(H3Session* s) {
    // Unidirectional streams that ended without data before the session opened left only this
    // count, but they still use up the peer's stream limit.
    s->wt_peer_opened_uni += s->pending_empty_uni;
    // Set before the calls below, since h3_wt_stream_closed does nothing unless the session is
    // open.
    s->wt_state = H3_WT_OPEN;
    if (s->wt_flow_control && s->wt_recv_max_streams_uni < s->wt_peer_opened_uni) {
        h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
        return;
    }
    u32 empty = s->pending_empty_uni;
    s->pending_empty_uni = 0;
    for (u32 i = 0; i < empty; i++) h3_wt_stream_closed(s, 0);
    for (u32 i = 0; i < s->pending_count; i++) {
        H3Stream* st = (H3Stream*)quic_map_get(&s->streams, s->pending[i]);
        if (!st) continue;
        if (st->wt_session != s->wt_session_id) {
            h3_stream_abort(s, st, H3_WT_SESSION_GONE);  // the record takes the peer's reset
            continue;
        }
        // When the count fails, st is already freed; the short circuit keeps it from being
        // touched.
        if (h3_wt_count_peer_stream(s, st) && s->accept_count < H3_WT_ACCEPT_MAX) {
            st->queued = 1;
            s->accept_queue[s->accept_count++] = st->id;
        }
        // A stream over the limit has closed the session, so the rest are not counted or queued.
        if (s->wt_state != H3_WT_OPEN) break;
    }
    s->pending_count = 0;
}

// ---- streams ----

int h3_wt_count_peer_stream(H3Session* s, H3Stream* st) {
    bool bidi = (st->id & 2) == 0;
    // Counts streams ever opened, not those open now, and the advertised limits are cumulative
    // too. With a limit of 16, the 17th stream fails the session even if all others have closed.
    u64 opened = bidi ? ++s->wt_peer_opened_bidi : ++s->wt_peer_opened_uni;
    u64 limit = bidi ? s->wt_recv_max_streams_bidi : s->wt_recv_max_streams_uni;
    if (s->wt_flow_control && opened > limit) {
        if (bidi) quic_stream_reset(s->conn, st->id, H3_WT_FLOW_CONTROL_ERROR);
        quic_stream_stop_sending(s->conn, st->id, H3_WT_FLOW_CONTROL_ERROR);
        // After a result of 0 the record is gone, and callers must not use st.
        h3_stream_free(s, st);
        h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
        return 0;
    }
    return 1;
}

u32 h3_wt_stream_header(H3Session* s, H3Stream* st, int fin) {
    // Client bidirectional stream ids are multiples of 4: 8 is accepted, while 6 fails the whole
    // HTTP/3 session.
    if ((st->wt_session & 3) != 0) {
        h3_fail(s, H3_ID_ERROR, "session id is not a client bidirectional stream");
        st->kind = H3_STREAM_FAILED;
        return 8;
    }
    bool bidi = (st->id & 2) == 0;
    st->kind = bidi ? H3_STREAM_WT_BIDI : H3_STREAM_WT_UNI;
    bool empty = !bidi && fin;
    if (s->wt_state == H3_WT_OPEN && st->wt_session == s->wt_session_id) {
        if (!h3_wt_count_peer_stream(s, st)) return 8;
        // The stream now belongs to the caller, told by 6 (bidirectional) or 7 (unidirectional).
        // Without a record, h3_stream_readable no longer reads from it.
        h3_stream_free(s, st);
        if (empty) {
            // An empty unidirectional stream is never shown to the caller, so its credit is
            // returned here.
            h3_wt_stream_closed(s, 0);
            return 4;
        }
        return bidi ? 6 : 7;
    }
    // A refused stream keeps its record (failed) so that the peer's reset of it stays ours.
    if (s->wt_state == H3_WT_CLOSED || s->wt_state == H3_WT_OPEN) {
        h3_stream_abort(s, st, H3_WT_SESSION_GONE);
        return 8;
    }
    if (empty) {
        // A count suffices until the session opens, so empty streams take no place in the pending
        // list.
        s->pending_empty_uni++;
        h3_stream_free(s, st);
        return 4;
    }
    if (s->pending_count >= H3_WT_PENDING_MAX) {
        h3_stream_abort(s, st, H3_WT_BUFFERED_STREAM_REJECTED);
        return 8;
    }
    // Only the id is parked. The data stays in the transport, and h3_wt_session_open checks the
    // session id later.
    s->pending[s->pending_count++] = st->id;
    return 0;
}

int h3_wt_open_stream(H3Session* s, int bidirectional, u64* id) {
    if (s->wt_state != H3_WT_OPEN) return 0;
    u64 opened = bidirectional ? s->wt_opened_bidi : s->wt_opened_uni;
    u64 limit = bidirectional ? s->wt_send_max_streams_bidi : s->wt_send_max_streams_uni;
    // Without flow control the limits are H3_NONE, which no count reaches.
    if (opened >= limit) {
        h3_wt_capsule_send_varint(s, bidirectional ? H3_CAPSULE_STREAMS_BLOCKED_BIDI : H3_CAPSULE_STREAMS_BLOCKED_UNI,
                                  limit);
        return 0;
    }
    if (!quic_conn_open_stream(s->conn, bidirectional, id)) return 0;
    if (bidirectional) {
        s->wt_opened_bidi++;
    } else {
        s->wt_opened_uni++;
    }
    u8 header[16];
    QuicWriter w;
    quic_wr_init(&w, header, sizeof header);
    // The same two varints h3_stream_classify expects: the stream type, then the session id. They
    // must be written before any application data.
    quic_wr_varint(&w, bidirectional ? 0x41 : 0x54);
    quic_wr_varint(&w, s->wt_session_id);
    quic_stream_write(s->conn, *id, header, quic_wr_offset(&w, header), 0);
    return 1;
}

int h3_wt_accept_stream(H3Session* s, u64* id, int* bidirectional) {
    while (s->accept_count > 0) {
        u64 next = s->accept_queue[0];
        // The count is lowered first, so the move shifts exactly the entries behind the one taken
        // out.
        s->accept_count--;
        memmove(s->accept_queue, s->accept_queue + 1, sizeof(u64) * s->accept_count);
        H3Stream* st = (H3Stream*)quic_map_get(&s->streams, next);
        if (!st) continue;
        // From here on the stream is the caller's.
        h3_stream_free(s, st);
        *id = next;
        *bidirectional = (next & 2) == 0;
        return 1;
    }
    return 0;
}

void h3_wt_stream_closed(H3Session* s, int bidirectional) {
    if (s->wt_state != H3_WT_OPEN) return;
    u64 closed = bidirectional ? ++s->wt_peer_closed_bidi : ++s->wt_peer_closed_uni;
    u64 window = bidirectional ? s->config.wt_max_streams_bidi : s->config.wt_max_streams_uni;
    u64* advertised = bidirectional ? &s->wt_recv_max_streams_bidi : &s->wt_recv_max_streams_uni;
    // Announces a new limit once it gains at least half a window. With a window of 64 and 64
    // advertised, the 32nd close gives 32 + 64 - 64 = 32 and raises the limit to 96. Rounding up
    // keeps the threshold at 1 for a window of 1.
    if (closed + window - *advertised >= (window + 1) / 2) {
        *advertised = closed + window;
        h3_wt_capsule_send_varint(s, bidirectional ? H3_CAPSULE_MAX_STREAMS_BIDI : H3_CAPSULE_MAX_STREAMS_UNI,
                                  *advertised);
    }
}

// ---- flow control ----

void h3_wt_data_received(H3Session* s, u64 bytes) {
    // Counted in other states too, so bytes that arrive before the session opens are part of the
    // total.
    s->wt_bytes_received += bytes;
    if (s->wt_state != H3_WT_OPEN) return;
    if (s->wt_flow_control && s->wt_bytes_received > s->wt_recv_max_data) {
        h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
        return;
    }
    // With flow control off the total may pass the limit, and the first test keeps the subtraction
    // from wrapping. With a 4 MiB window, 2097153 received bytes leave less than 2 MiB and move
    // the limit to 6291457.
    if (s->wt_bytes_received <= s->wt_recv_max_data &&
        s->wt_recv_max_data - s->wt_bytes_received < s->config.wt_max_data / 2) {
        s->wt_recv_max_data = s->wt_bytes_received + s->config.wt_max_data;
        h3_wt_capsule_send_varint(s, H3_CAPSULE_MAX_DATA, s->wt_recv_max_data);
    }
}

void h3_wt_data_sent(H3Session* s, u64 bytes) {
    s->wt_bytes_sent += bytes;
    // Reported once per limit: the flag stays set until a MAX_DATA capsule raises the limit.
    if (s->wt_flow_control && s->wt_state == H3_WT_OPEN && !s->wt_data_blocked_sent &&
        s->wt_bytes_sent >= s->wt_send_max_data) {
        h3_wt_capsule_send_varint(s, H3_CAPSULE_DATA_BLOCKED, s->wt_send_max_data);
        s->wt_data_blocked_sent = 1;
    }
}

u64 h3_wt_send_credit(const H3Session* s) {
    if (!s->wt_flow_control) return H3_NONE;
    // At or past the limit the credit is 0; a plain subtraction would wrap to a huge value.
    return s->wt_send_max_data > s->wt_bytes_sent ? s->wt_send_max_data - s->wt_bytes_sent : 0;
}

// ---- capsules ----

void h3_wt_capsule_send(H3Session* s, u64 type, const u8* payload, u32 length, int fin) {
    u8 buf[H3_CAPSULE_BUF];
    QuicWriter w;
    quic_wr_init(&w, buf, sizeof buf);
    quic_wr_varint(&w, type);
    quic_wr_varint(&w, length);
    quic_wr_bytes(&w, payload, length);
    // A capsule that does not fit the buffer is dropped whole, not sent cut off.
    if (w.error) return;
    // Capsules travel as DATA frame payload on the CONNECT stream, one per frame here. The
    // receiving side does not depend on that.
    h3_frame_send(s, s->wt_session_id, 0x00, buf, quic_wr_offset(&w, buf), fin != 0);
}

void h3_wt_capsule_send_varint(H3Session* s, u64 type, u64 value) {
    u8 v[8];
    u32 n = quic_varint_len(value);
    quic_varint_put(v, value, n);
    h3_wt_capsule_send(s, type, v, n, 0);
}

static void h3_wt_capsule_handle(H3Session* s, H3Stream* st, u64 type, const u8* p, u32 n) {
    if (type == H3_CAPSULE_CLOSE) {
        // Four bytes of code must be present, and the reason may take up to 1024 more.
        if (n < 4 || n > 1028) {
            h3_wt_session_fail(s, H3_MESSAGE_ERROR);
            return;
        }
        // Makes h3_wt_capsules_feed abort the stream if more data follows the close.
        s->wt_closed = 1;
        s->wt_close_code = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
        // The stored reason is cut to the size of its field, so wt_close_reason_len may be less
        // than what the peer sent.
        u32 keep = n - 4 < sizeof s->wt_close_reason ? n - 4 : (u32)sizeof s->wt_close_reason;
        memcpy(s->wt_close_reason, p + 4, keep);
        s->wt_close_reason_len = keep;
        // Answers with our FIN unless h3_wt_close or an earlier step has already sent it.
        if (!s->wt_fin_sent) {
            quic_stream_write(s->conn, st->id, nullptr, 0, 1);
            s->wt_fin_sent = 1;
        }
        s->wt_state = H3_WT_CLOSED;
        return;
    }
    if (type == H3_CAPSULE_DRAIN) {
        s->wt_drain_received = 1;
        return;
    }
    if (type == H3_CAPSULE_MAX_STREAM_DATA || type == H3_CAPSULE_STREAM_DATA_BLOCKED) {
        h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
        return;
    }
    u64 v = 0;
    QuicReader r = quic_rd_init(p, n);
    v = quic_rd_varint(&r);
    // The remaining types carry exactly one varint. It is checked even when flow control is off
    // and the value goes unused.
    if (r.error || quic_rd_remaining(&r) != 0) {
        h3_wt_session_fail(s, H3_DATAGRAM_ERROR);
        return;
    }
    if (!s->wt_flow_control) return;
    if (type == H3_CAPSULE_MAX_DATA) {
        if (v < s->wt_send_max_data) {
            h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
            return;
        }
        // A repeated equal limit is accepted but brings no credit, so only a real increase allows
        // another DATA_BLOCKED.
        if (v > s->wt_send_max_data) s->wt_data_blocked_sent = 0;
        s->wt_send_max_data = v;
    } else if (type == H3_CAPSULE_MAX_STREAMS_BIDI || type == H3_CAPSULE_MAX_STREAMS_UNI) {
        u64* limit = type == H3_CAPSULE_MAX_STREAMS_BIDI ? &s->wt_send_max_streams_bidi : &s->wt_send_max_streams_uni;
        // More than 2^60 streams of one type would need ids beyond 2^62, so this fails the HTTP/3
        // session, not just the WebTransport one.
        if (v > (1ull << 60)) {
            h3_fail(s, H3_DATAGRAM_ERROR, "WT_MAX_STREAMS above 2^60");
        } else if (v < *limit) {
            h3_wt_session_fail(s, H3_WT_FLOW_CONTROL_ERROR);
        } else {
            *limit = v;
        }
    }
}

void h3_wt_capsules_feed(H3Session* s, H3Stream* st, const u8* data, u32 n) {
    if (s->wt_closed) {
        h3_stream_abort(s, st, H3_MESSAGE_ERROR);
        return;
    }
    // After a local h3_wt_close the state is closed while wt_closed is still 0, so data the peer
    // had under way is ignored here.
    if (s->wt_state != H3_WT_CONNECTING && s->wt_state != H3_WT_OPEN) return;
    // First finishes an unknown capsule from earlier calls. With 4900 bytes to skip and 1000 at
    // hand, all 1000 are dropped and 3900 remain.
    if (st->capsule_skip) {
        u32 drop = (u32)(st->capsule_skip < n ? st->capsule_skip : n);
        st->capsule_skip -= drop;
        data += drop;
        n -= drop;
    }
    if (n == 0) return;
    h3_buf_append(s, &st->capsule, &st->capsule_len, &st->capsule_cap, data, n);
    u32 used = 0;
    // Handles as many whole capsules as the buffer holds. A close or failure ends the loop, so
    // whatever follows it is not interpreted.
    while (used < st->capsule_len && s->wt_state != H3_WT_CLOSED && !s->error_code) {
        QuicReader r = quic_rd_init(st->capsule + used, st->capsule_len - used);
        u64 type = quic_rd_varint(&r);
        u64 length = quic_rd_varint(&r);
        if (r.error) break;  // the header is not whole yet
        // The header's size is what the reader consumed: everything from used on, less what
        // remains.
        u32 header = st->capsule_len - used - quic_rd_remaining(&r);
        u32 have = quic_rd_remaining(&r);
        if (h3_capsule_known(type)) {
            // Checked before waiting for the body, so an oversized length cannot make the buffer
            // grow.
            if (length > H3_CAPSULE_KNOWN_MAX) {
                h3_wt_session_fail(s, H3_MESSAGE_ERROR);
                break;
            }
            // The partial capsule stays at the front of the buffer and is parsed again from its
            // header when more data comes.
            if (have < length) break;
            h3_wt_capsule_handle(s, st, type, st->capsule + used + header, (u32)length);
            used += header + (u32)length;
        } else if (have >= length) {
            used += header + (u32)length;
        } else {
            // An unknown capsule's body is dropped as it arrives, however long it is.
            st->capsule_skip = length - have;
            used = st->capsule_len;
        }
    }
    if (!h3_connect_stream(s)) return;  // the stream record went with a failure
    // Moves the unparsed tail to the front; the next call appends behind it.
    memmove(st->capsule, st->capsule + used, st->capsule_len - used);
    st->capsule_len -= used;
}

// ---- closing ----

void h3_wt_session_fail(H3Session* s, u64 code) {
    // Only the first failure acts. It ends the WebTransport session alone: error_code stays unset
    // and the HTTP/3 session goes on. The CONNECT record is not freed, so callers may still use
    // it.
    if (s->wt_state == H3_WT_CLOSED) return;
    s->wt_state = H3_WT_CLOSED;
    s->wt_closed = 1;
    s->wt_close_code = 0;
    s->wt_close_reason_len = 0;
    if (s->wt_session_id == H3_NONE) return;
    quic_stream_reset(s->conn, s->wt_session_id, code);
    quic_stream_stop_sending(s->conn, s->wt_session_id, code);
}

void h3_wt_close(H3Session* s, u32 code, const u8* reason, u32 length) {
    // Without a session, or once our FIN is out, there is nothing left to close.
    if (s->wt_session_id == H3_NONE || s->wt_state == H3_WT_NONE || s->wt_fin_sent) return;
    u32 was = s->wt_state;
    s->wt_fin_sent = 1;
    s->wt_state = H3_WT_CLOSED;
    if (was != H3_WT_OPEN) return;
    u8 payload[4 + 64];
    payload[0] = (u8)(code >> 24);
    payload[1] = (u8)(code >> 16);
    payload[2] = (u8)(code >> 8);
    payload[3] = (u8)code;
    // The reason is cut to 64 bytes, which also keeps the capsule within H3_CAPSULE_BUF.
    u32 keep = length < 64 ? length : 64;
    if (keep) memcpy(payload + 4, reason, keep);
    // The FIN goes out with the capsule, so nothing can follow it on the stream.
    h3_wt_capsule_send(s, H3_CAPSULE_CLOSE, payload, 4 + keep, 1);
}

void h3_wt_connect_stream_ended(H3Session* s, H3Stream* st, int reset) {
    // After an earlier close, the recorded code and reason stay as they are.
    if (s->wt_state != H3_WT_CLOSED) {
        s->wt_state = H3_WT_CLOSED;
        s->wt_closed = 1;
    }
    // A clean end by the peer is answered with our own FIN; after a reset none is sent.
    if (!reset && !s->wt_fin_sent) {
        quic_stream_write(s->conn, st->id, nullptr, 0, 1);
        s->wt_fin_sent = 1;
    }
    h3_stream_free(s, st);
}

int h3_session_drained(const H3Session* s) {
    if (s->wt_session_id == H3_NONE) return 1;
    const QuicStream* q = (const QuicStream*)quic_map_get(&s->conn->streams, s->wt_session_id);
    // Drained once the transport no longer knows the CONNECT stream or its send_base has caught up
    // with write_end. Without a session the answer is 1.
    return !q || q->send_base == q->write_end;
}

// ---- datagrams and error codes ----

u32 h3_wt_datagram_prefix(const H3Session* s, u8* dst) {
    // Datagrams name their session by a quarter of its stream id: session 8 gives the prefix 2.
    // wt_session_id must be set, and dst needs room for up to 8 bytes.
    u64 q = s->wt_session_id / 4;
    u32 n = quic_varint_len(q);
    quic_varint_put(dst, q, n);
    return n;
}

int h3_wt_datagram_parse(H3Session* s, const u8* datagram, u32 length, u32* prefix_len) {
    QuicReader r = quic_rd_init(datagram, length);
    u64 q = quic_rd_varint(&r);
    // An empty or truncated datagram is ignored; only an id out of range fails the session.
    if (length == 0 || r.error) return 0;
    if (q >= H3_QUARTER_ID_LIMIT) {
        h3_fail(s, H3_DATAGRAM_ERROR, "quarter stream id out of range");
        return 0;
    }
    // Datagrams for another session, or outside the open state, are dropped without an error.
    if (s->wt_state != H3_WT_OPEN || q * 4 != s->wt_session_id) return 0;
    *prefix_len = length - quic_rd_remaining(&r);
    return 1;
}

int h3_wt_app_error_from_h3(u64 h3_code, u32* code) {
    // Reserved values lie between the application codes and carry none. Offset 30 is one: it would
    // give 30, the same as offset 31.
    if (h3_code < H3_WT_APP_BASE || h3_is_reserved_id(h3_code)) return 0;
    u64 d = h3_code - H3_WT_APP_BASE;
    // Each 31 offsets hold 30 codes, so d / 0x1f removes the skipped ones: offset 29 gives 29,
    // offset 31 gives 31 - 1 = 30. The span limit keeps the result within 32 bits.
    if (d > H3_WT_APP_SPAN) return 0;
    *code = (u32)(d - d / 0x1f);
    return 1;
}
