// Streams of a connection: records, byte rings, the application's calls, received data and
// resets, acknowledgements and losses of sent data, flow-control credit, the send queue and the
// stream frames of packet assembly.
#include "lib/quic/quic_stream.h"

#include <string.h>

// Marks a final_size that is not known yet. QUIC offsets stop below 2^62, so no real final size or
// read_offset can equal it.
static const u64 QUIC_NONE = ~0ull;
// Must be a power of two: quic_ring_fit only doubles it, and the ring functions use size - 1 as a
// mask.
constexpr u32 QUIC_RING_FIRST = 4096;

static u64 quic_min(u64 a, u64 b) {
    return a < b ? a : b;
}

// Bit 1 of a stream id is the direction, bit 0 the side that opened it.
static int quic_id_uni(u64 id) {
    return (int)((id >> 1) & 1);
}

// A unidirectional stream carries data only from its opener, so sending needs a bidirectional
// stream or one opened here.
static int quic_has_send(const QuicStream* s) {
    return !quic_id_uni(s->id) || s->local;
}

static int quic_has_recv(const QuicStream* s) {
    return !quic_id_uni(s->id) || !s->local;
}

// ---- byte rings ----

static void quic_ring_write(u8* ring, u32 k, u64 offset, const u8* src, u64 n) {
    // Stream offsets map to ring positions modulo k. With k 4096, writing 10 bytes at offset 8190
    // starts at 4094: 2 bytes go to the end and 8 to the front. n must not exceed k, or the second
    // copy overruns the ring.
    u32 at = (u32)(offset & (k - 1));
    u64 first = quic_min(n, k - at);
    memcpy(ring + at, src, first);
    if (n > first) memcpy(ring, src + first, n - first);
}

static void quic_ring_read(const u8* ring, u32 k, u64 offset, u8* dst, u64 n) {
    u32 at = (u32)(offset & (k - 1));
    u64 first = quic_min(n, k - at);
    memcpy(dst, ring + at, first);
    if (n > first) memcpy(dst + first, ring, n - first);
}

// A byte's position depends on the ring size, so growing means placing each byte again by its
// stream offset. Runs are cut where the old ring wraps; quic_ring_write handles the wrap of the
// new one.
static void quic_ring_copy(const u8* old, u32 old_k, u8* ring, u32 k, u64 from, u64 to) {
    if (!old) return;
    while (from < to) {
        u32 at = (u32)(from & (old_k - 1));
        u64 run = quic_min(to - from, old_k - at);
        quic_ring_write(ring, k, from, old + at, run);
        from += run;
    }
}

// Makes the ring hold the offsets [from, to), keeping the bytes of [from, keep_to).
static void quic_ring_fit(Allocator* a, u8** ring, u32* k, u64 from, u64 keep_to, u64 to) {
    // Only the span counts, not the absolute offsets, so a long stream keeps reusing a small ring
    // as `from` advances.
    if (*ring && to - from <= *k) return;
    // Doubling keeps the power of two: a span of 10000 on a 4096 ring goes to 8192, then 16384.
    u64 size = *k ? *k : QUIC_RING_FIRST;
    while (size < to - from) size *= 2;
    u8* grown = (u8*)a->alloc(a->user, size, 16, 0);
    // Holes left by data not yet received are copied too; that does no harm because `received`
    // tells which bytes count.
    quic_ring_copy(*ring, *k, grown, (u32)size, from, keep_to);
    if (*ring) a->free(a->user, *ring);
    *ring = grown;
    *k = (u32)size;
}

// ---- records and the send queue ----

QuicStream* quic_stream_create(QuicConn* conn, u64 id) {
    Allocator* a = conn->allocator;
    // Fields not assigned below, such as send_base, queued and the ring pointers, are later read
    // as zero, so the record has to start zeroed.
    QuicStream* s = (QuicStream*)a->alloc(a->user, sizeof(QuicStream), 16, 1);
    s->id = id;
    // Clients open even ids and servers odd ones; the comparison needs is_server to be exactly 0
    // or 1.
    s->local = (id & 1) == conn->is_server;
    int uni = quic_id_uni(id);
    const QuicTransportParams* p = &conn->peer_params;
    const QuicConfig* c = &conn->config;
    // The peer names its limits from its own side, so a bidirectional stream opened here is
    // "remote" to the peer. The receive window below comes from our own config and uses the
    // opposite choice.
    s->send_limit = uni ? p->initial_max_stream_data_uni
                        : s->local ? p->initial_max_stream_data_bidi_remote : p->initial_max_stream_data_bidi_local;
    s->recv_window = uni ? c->initial_max_stream_data_uni
                         : s->local ? c->initial_max_stream_data_bidi_local : c->initial_max_stream_data_bidi_remote;
    s->recv_limit = s->recv_window;
    s->final_size = QUIC_NONE;
    s->acked.allocator = s->retransmit.allocator = s->received.allocator = a;
    quic_map_set(&conn->streams, id, s);
    return s;
}

// Appends to the tail. A stream already queued keeps its place, so callers may enqueue whenever
// there might be something to send.
void quic_stream_enqueue(QuicConn* conn, QuicStream* s) {
    if (s->queued) return;
    s->queued = 1;
    s->next = nullptr;
    s->prev = (QuicStream*)conn->send_tail;
    if (s->prev) {
        s->prev->next = s;
    } else {
        conn->send_head = s;
    }
    conn->send_tail = s;
}

void quic_stream_dequeue(QuicConn* conn, QuicStream* s) {
    if (!s->queued) return;
    if (s->prev) {
        s->prev->next = s->next;
    } else {
        conn->send_head = s->next;
    }
    if (s->next) {
        s->next->prev = s->prev;
    } else {
        conn->send_tail = s->prev;
    }
    s->next = s->prev = nullptr;
    s->queued = 0;
}

// Leaves the map and the send queue alone; the caller has to unlink the record from both.
static void quic_stream_release(Allocator* a, QuicStream* s) {
    quic_ranges_free(&s->acked);
    quic_ranges_free(&s->retransmit);
    quic_ranges_free(&s->received);
    if (s->send_buf) a->free(a->user, s->send_buf);
    if (s->recv_buf) a->free(a->user, s->recv_buf);
    a->free(a->user, s);
}

void quic_stream_free(QuicConn* conn, QuicStream* s) {
    quic_stream_dequeue(conn, s);
    quic_map_remove(&conn->streams, s->id);
    quic_stream_release(conn->allocator, s);
}

// Releases records without dequeuing them, so queue links point at freed memory until head and
// tail are cleared at the end.
void quic_streams_free_all(QuicConn* conn) {
    QuicMap* m = &conn->streams;
    if (!m->slots) return;
    for (u32 i = 0; i <= m->mask; i++) {
        if (m->slots[i].value) quic_stream_release(conn->allocator, (QuicStream*)m->slots[i].value);
        m->slots[i].value = nullptr;
    }
    m->count = 0;
    conn->send_head = conn->send_tail = nullptr;
}

// Frees the stream once both directions are finished and no control frame waits. Callers must not
// touch `s` afterwards, which is why it is their last use of it.
void quic_stream_maybe_close(QuicConn* conn, QuicStream* s) {
    // The fin can be acknowledged before earlier data, so send_base must also have reached
    // write_end.
    int send_done = !quic_has_send(s) || (s->reset ? s->reset_acked : s->fin_acked && s->send_base == s->write_end);
    // A fin that has merely arrived is not enough: the application must have read up to it, or its
    // unread bytes would be freed.
    int recv_done = !quic_has_recv(s) || s->peer_reset || s->fin_read;
    if (!send_done || !recv_done || s->max_stream_data_pending || s->stop_sending_pending || s->reset_pending) return;
    if (!s->local && !s->closed_counted) {
        s->closed_counted = 1;
        u32 kind = (u32)quic_id_uni(s->id);
        u64 initial = kind ? conn->config.initial_max_streams_uni : conn->config.initial_max_streams_bidi;
        // Closed peer streams are handed back as new credit in batches. With initial 100 and
        // max_streams 100, the 50th close gives limit 150, and 50 >= 50 raises the limit; the 49
        // closes before it announce nothing.
        u64 limit = ++conn->peer_streams_closed[kind] + initial;
        if (limit - conn->max_streams[kind] >= (initial + 1) / 2) {
            conn->max_streams[kind] = limit;
            conn->max_streams_pending[kind] = 1;
        }
    }
    quic_stream_free(conn, s);
}

// ---- application side ----

int quic_conn_open_stream(QuicConn* conn, int bidirectional, u64* id) {
    // During the handshake a stream may open only once the peer's parameters are applied, because
    // quic_stream_create takes send_limit from them.
    if (conn->state != QUIC_CONN_OPEN && !(conn->state == QUIC_CONN_HANDSHAKE && conn->peer_params_applied)) return 0;
    u32 kind = bidirectional ? 0 : 1;
    u64 n = conn->next_stream[kind];
    if (n >= conn->peer_max_streams[kind]) return 0;
    // The index counts streams of one kind: the third unidirectional stream of a server has n = 2
    // and id 2 * 4 + 2 + 1 = 11.
    conn->next_stream[kind] = n + 1;
    *id = n * 4 + (kind ? 2 : 0) + conn->is_server;
    quic_stream_create(conn, *id);
    return 1;
}

static QuicStream* quic_stream_find(QuicConn* conn, u64 id) {
    return (QuicStream*)quic_map_get(&conn->streams, id);
}

// Accepts as much as the send buffer has room for and returns that count; the caller offers the
// rest again later. 0 means either a full buffer or a stream that takes no more data.
u32 quic_stream_write(QuicConn* conn, u64 id, const u8* data, u32 length, int fin) {
    QuicStream* s = quic_stream_find(conn, id);
    if (!s || !quic_has_send(s) || s->fin_queued || s->reset || conn->state >= QUIC_CONN_CLOSING) return 0;
    // Sent bytes stay in the ring until acknowledged, since a loss reads them again. With a buffer
    // of 65536, write_end 70000 and send_base 10000, 60000 are held and 5536 can be taken.
    u64 held = s->write_end - s->send_base;
    u64 room = conn->config.stream_send_buffer > held ? conn->config.stream_send_buffer - held : 0;
    u32 n = (u32)quic_min(length, room);
    if (n) {
        quic_ring_fit(conn->allocator, &s->send_buf, &s->send_cap, s->send_base, s->write_end, s->write_end + n);
        quic_ring_write(s->send_buf, s->send_cap, s->write_end, data, n);
        s->write_end += n;
    }
    // After a partial write the fin is not recorded, as it would cut off the remainder; the caller
    // must pass it again with the last piece. A zero-length write with fin ends the stream.
    if (fin && n == length) s->fin_queued = 1;
    if (n || s->fin_queued) quic_stream_enqueue(conn, s);
    return n;
}

u32 quic_stream_read(QuicConn* conn, u64 id, u8* buffer, u32 length, int* fin) {
    *fin = 0;
    QuicStream* s = quic_stream_find(conn, id);
    if (!s || !quic_has_recv(s) || s->peer_reset) return 0;
    u32 n = 0;
    // Ranges are ordered by offset, so if the first one starts beyond read_offset there is a gap
    // and nothing can be delivered yet.
    if (s->received.count && s->received.ranges[0] <= s->read_offset) {
        n = (u32)quic_min(s->received.ranges[1] - s->read_offset, length);
        quic_ring_read(s->recv_buf, s->recv_cap, s->read_offset, buffer, n);
        s->read_offset += n;
        // Dropping what was read keeps `received` to unread bytes, whose ring space must not be
        // reused yet.
        quic_ranges_remove(&s->received, 0, s->read_offset);
        conn->data_consumed += n;
    }
    if (s->final_size == s->read_offset) {
        *fin = 1;
        // Also reached when no bytes were copied, as with an empty fin. No more window is needed
        // then, so the update below is skipped.
        s->fin_read = 1;
    } else if (s->recv_limit - s->read_offset < s->recv_window / 2) {
        // Credit is renewed when less than half the window is left, which avoids an update per
        // read. With a window of 65536 and read_offset 32769, 32767 remain, so the limit moves to
        // 98305.
        s->recv_limit = s->read_offset + s->recv_window;
        s->max_stream_data_pending = 1;
        quic_stream_enqueue(conn, s);
    }
    // The same half-window rule for the whole connection, checked even when this call read
    // nothing.
    if (conn->max_data - conn->data_consumed < conn->config.initial_max_data / 2) {
        conn->max_data = conn->data_consumed + conn->config.initial_max_data;
        conn->max_data_pending = 1;
    }
    // May free the stream, so it comes after the last access to `s`.
    if (*fin) quic_stream_maybe_close(conn, s);
    return n;
}

// Abandons sending. Repeated calls change nothing, and a stream whose fin was acknowledged is left
// alone because the peer already has its end.
void quic_stream_reset(QuicConn* conn, u64 id, u64 code) {
    QuicStream* s = quic_stream_find(conn, id);
    if (!s || !quic_has_send(s) || s->reset || s->fin_acked) return;
    s->reset = 1;
    s->reset_pending = 1;
    s->reset_code = code;
    // Data is no longer resent after a reset; quic_stream_controls writes the RESET_STREAM frame
    // when the queue reaches the stream.
    quic_ranges_free(&s->retransmit);
    quic_stream_enqueue(conn, s);
}

void quic_stream_stop_sending(QuicConn* conn, u64 id, u64 code) {
    QuicStream* s = quic_stream_find(conn, id);
    // Once the final size is known the peer has finished or reset its side, so asking it to stop
    // has no use.
    if (!s || !quic_has_recv(s) || s->peer_reset || s->stop_sending_done || s->final_size != QUIC_NONE) return;
    s->stop_sending_pending = 1;
    s->stop_sending_code = code;
    quic_stream_enqueue(conn, s);
}

// ---- frame side: receiving ----

QuicStream* quic_stream_get_or_open(QuicConn* conn, u64 id, u32* error) {
    *error = 0;
    QuicStream* s = quic_stream_find(conn, id);
    if (s) return s;
    u32 kind = (u32)quic_id_uni(id);
    u64 index = id >> 2;
    // An id of our own that was never opened is an error. One that was opened but is gone has been
    // closed, and null with error 0 makes the caller ignore the late frame.
    if ((id & 1) == conn->is_server) {
        if (index >= conn->next_stream[kind]) *error = QUIC_ERR_STREAM_STATE;
        return nullptr;
    }
    // Peer streams are opened without skipping, so a lower index that is not in the map belongs to
    // a closed stream.
    if (index < conn->next_peer_stream[kind]) return nullptr;
    if (index >= conn->max_streams[kind]) {
        *error = QUIC_ERR_STREAM_LIMIT;
        return nullptr;
    }
    // Opening a stream opens the lower ones of its kind too: with next_peer_stream 1 and index 3,
    // streams 1, 2 and 3 are created, each with an event, and `s` ends as the requested one.
    for (u64 i = conn->next_peer_stream[kind]; i <= index; i++) {
        s = quic_stream_create(conn, i * 4 + (kind ? 2 : 0) + (conn->is_server ? 0 : 1));
        quic_conn_push_event(conn, QUIC_EV_STREAM_OPENED, s->id, 0);
    }
    conn->next_peer_stream[kind] = index + 1;
    return s;
}

// The connection-level share of newly reached offsets.
static u32 quic_stream_reach(QuicConn* conn, QuicStream* s, u64 end) {
    // Only growth of the highest offset is charged, so resent or overlapping data costs nothing:
    // with recv_highest 1000, an end of 1500 adds 500 and an end of 900 adds 0. Callers raise
    // recv_highest themselves afterwards.
    if (end <= s->recv_highest) return 0;
    conn->data_received += end - s->recv_highest;
    return conn->data_received > conn->max_data ? QUIC_ERR_FLOW_CONTROL : 0;
}

u32 quic_stream_on_data(QuicConn* conn, QuicStream* s, u64 offset, const u8* data, u32 length, int fin) {
    u64 end = offset + length;
    if (s->final_size != QUIC_NONE) {
        // A known final size is fixed: data may not pass it, and another fin must repeat it.
        if (end > s->final_size || (fin && end != s->final_size)) return QUIC_ERR_FINAL_SIZE;
    }
    if (fin && end < s->recv_highest) return QUIC_ERR_FINAL_SIZE;
    if (end > s->recv_limit) return QUIC_ERR_FLOW_CONTROL;
    u32 err = quic_stream_reach(conn, s, end);
    if (err) return err;
    if (fin) s->final_size = end;
    // The size and credit checks still apply after a reset; just the payload is discarded.
    if (s->peer_reset) return 0;
    if (end > s->read_offset) {
        // Cuts off the part already read: offset 100, length 50 and read_offset 120 store the last
        // 30 bytes, from data + 20.
        u64 from = offset > s->read_offset ? offset : s->read_offset;
        // Bytes above a gap have to survive growth as well, so the ring keeps everything up to
        // recv_highest, not just the contiguous part.
        u64 kept = s->recv_highest > s->read_offset ? s->recv_highest : s->read_offset;
        quic_ring_fit(conn->allocator, &s->recv_buf, &s->recv_cap, s->read_offset, kept, end);
        quic_ring_write(s->recv_buf, s->recv_cap, from, data + (from - offset), end - from);
        quic_ranges_insert(&s->received, from, end);
        // Bounds the list of separate pieces a peer can create by leaving gaps.
        if (s->received.count > QUIC_STREAM_RANGES_MAX) return QUIC_ERR_PROTOCOL_VIOLATION;
    }
    if (end > s->recv_highest) s->recv_highest = end;
    // The second test covers an empty fin, where no bytes wait but the reader still has to learn
    // of the end.
    if ((s->received.count && s->received.ranges[0] <= s->read_offset) || s->final_size == s->read_offset) {
        quic_conn_push_event(conn, QUIC_EV_STREAM_READABLE, s->id, 0);
    }
    return 0;
}

u32 quic_stream_on_reset(QuicConn* conn, QuicStream* s, u64 code, u64 final_size) {
    if ((s->final_size != QUIC_NONE && final_size != s->final_size) || final_size < s->recv_highest) {
        return QUIC_ERR_FINAL_SIZE;
    }
    if (final_size > s->recv_limit) return QUIC_ERR_FLOW_CONTROL;
    u32 err = quic_stream_reach(conn, s, final_size);
    if (err) return err;
    s->recv_highest = final_size;
    s->final_size = final_size;
    if (s->peer_reset) return 0;
    s->peer_reset = 1;
    s->peer_reset_code = code;
    // Bytes the application will never read count as consumed; otherwise their share of the
    // connection window would be lost. A final size of 5000 with 2000 read adds 3000.
    if (final_size > s->read_offset) conn->data_consumed += final_size - s->read_offset;
    s->read_offset = final_size;
    // No more data is coming, and a pending window update would keep quic_stream_maybe_close from
    // freeing the stream.
    s->max_stream_data_pending = 0;
    quic_conn_push_event(conn, QUIC_EV_STREAM_RESET, s->id, code);
    quic_stream_maybe_close(conn, s);
    return 0;
}

// Every frame handled here has the stream id in v[0]. A null stream returns err, which is 0 for
// frames of closed streams.
u32 quic_conn_stream_frame(QuicConn* conn, const QuicFrame* f) {
    u32 err;
    QuicStream* s = quic_stream_get_or_open(conn, f->v[0], &err);
    if (!s) return err;
    u64 t = f->type;
    if (t >= QUIC_FRAME_STREAM && t <= 0x0f) return quic_stream_on_data(conn, s, f->v[1], f->data, f->len, (int)f->fin);
    switch (t) {
        case QUIC_FRAME_RESET_STREAM:
            return quic_stream_on_reset(conn, s, f->v[1], f->v[2]);
        case QUIC_FRAME_STOP_SENDING:
            quic_conn_push_event(conn, QUIC_EV_STOP_SENDING, s->id, f->v[1]);
            // Answers with a reset carrying the peer's code; it has no effect if the stream was
            // already reset or its fin acknowledged.
            quic_stream_reset(conn, s->id, f->v[1]);
            return 0;
        case QUIC_FRAME_MAX_STREAM_DATA:
            // Limits only grow, so an older frame arriving late is ignored. Queuing matters
            // because the stream may have been blocked on the old limit.
            if (f->v[1] > s->send_limit) {
                s->send_limit = f->v[1];
                quic_stream_enqueue(conn, s);
            }
            return 0;
        default:
            return 0;  // STREAM_DATA_BLOCKED: the stream is opened, nothing more
    }
}

// ---- frame side: sending ----

void quic_stream_on_acked(QuicConn* conn, QuicStream* s, u64 offset, u64 length, int fin) {
    quic_ranges_insert(&s->acked, offset, offset + length);
    if (fin) s->fin_acked = 1;
    // Acknowledgements arrive in any order. From send_base 0, one for [1000, 2000) waits in
    // `acked`; the one for [0, 1000) then reaches send_base and lets it advance.
    if (s->acked.count && s->acked.ranges[0] <= s->send_base) {
        u64 base = s->acked.ranges[1] > s->send_base ? s->acked.ranges[1] : s->send_base;
        int moved = base != s->send_base;
        s->send_base = base;
        quic_ranges_remove(&s->acked, 0, base);
        // Ring space below send_base may be overwritten by the next quic_stream_write, so nothing
        // there may remain due for resending.
        quic_ranges_remove(&s->retransmit, 0, base);
        if (moved && !s->fin_queued) quic_conn_push_event(conn, QUIC_EV_STREAM_WRITABLE, s->id, 0);
    }
    quic_stream_maybe_close(conn, s);
}

void quic_stream_on_lost(QuicConn* conn, QuicStream* s, u64 offset, u64 length, int fin) {
    if (s->reset) return;
    // The part below send_base is acknowledged and may no longer be in the ring.
    u64 start = offset > s->send_base ? offset : s->send_base;
    // Pieces acknowledged through another packet are left out, so just the missing bytes are sent
    // again.
    quic_ranges_insert_minus(&s->retransmit, start, offset + length, &s->acked);
    if (fin && !s->fin_acked) s->fin_resend = 1;
    if (s->retransmit.count || s->fin_resend) quic_stream_enqueue(conn, s);
}

int quic_stream_next_send(QuicConn* conn, const QuicStream* s, u64* offset, u64* length, int* fin, int* fresh) {
    *fresh = 0;
    // Lost data goes first and ignores flow control, because its bytes were charged when first
    // sent. `fresh` stays 0 so that they are not charged again.
    if (s->retransmit.count) {
        *offset = s->retransmit.ranges[0];
        *length = s->retransmit.ranges[1] - *offset;
        *fin = s->fin_queued && s->retransmit.ranges[1] == s->write_end;
        return 1;
    }
    // A lost fin with no data left to resend travels alone in an empty frame at the end of the
    // stream.
    if (s->fin_resend) {
        *offset = s->write_end;
        *length = 0;
        *fin = 1;
        return 1;
    }
    u64 credit = conn->peer_max_data > conn->data_sent ? conn->peer_max_data - conn->data_sent : 0;
    // The tightest of three bounds wins: with write_end 10000, send_limit 8000, send_next 6000 and
    // credit 1500, the limit is 7500 and 1500 bytes may go, without the fin.
    u64 limit = quic_min(quic_min(s->write_end, s->send_limit), s->send_next + credit);
    if (limit <= s->send_next) {
        // An empty fin uses no credit, so it can go even when the windows are exhausted.
        if (s->fin_queued && !s->fin_sent && s->send_next == s->write_end) {
            *offset = s->send_next;
            *length = 0;
            *fin = 1;
            *fresh = 1;
            return 1;
        }
        return 0;
    }
    *offset = s->send_next;
    *length = limit - s->send_next;
    *fin = s->fin_queued && limit == s->write_end;
    *fresh = 1;
    return 1;
}

// Ignores flow control: a blocked stream still wants to send, although quic_stream_next_send
// offers nothing for it.
int quic_stream_wants_send(const QuicStream* s) {
    return s->retransmit.count || s->fin_resend || s->send_next < s->write_end || (s->fin_queued && !s->fin_sent);
}

static int quic_stream_control_due(const QuicStream* s) {
    return s->stop_sending_pending || s->max_stream_data_pending || s->reset_pending;
}

// Tells whether something could be written now, so queued streams that are blocked by flow control
// do not count.
int quic_streams_have_data(const QuicConn* conn) {
    for (const QuicStream* s = (const QuicStream*)conn->send_head; s; s = s->next) {
        u64 off, len;
        int fin, fresh;
        if (quic_stream_control_due(s)) return 1;
        if (!s->reset && quic_stream_next_send((QuicConn*)conn, s, &off, &len, &fin, &fresh)) return 1;
    }
    return 0;
}

static u32 quic_stream_controls(QuicConn* conn, QuicStream* s, QuicBuilder* b) {
    QuicWriter* w = &b->w;
    // The size tests cover the longest encoding: a type byte and two 8-byte varints make 17 here,
    // and three varints make 25 for RESET_STREAM. A frame that does not fit stays pending.
    if (s->stop_sending_pending && b->frame_count < 24 && quic_wr_remaining(w) > 17) {
        u64 v[2] = {s->id, s->stop_sending_code};
        quic_builder_frame(conn, b, QUIC_FRAME_STOP_SENDING, QUIC_FR_STOP_SENDING, s->id, v, 2);
        s->stop_sending_pending = 0;
        s->stop_sending_done = 1;
    }
    if (s->max_stream_data_pending && b->frame_count < 24 && quic_wr_remaining(w) > 20) {
        // The limit is read when the frame is written, so a resent update carries the newest
        // value.
        u64 v[2] = {s->id, s->recv_limit};
        quic_builder_frame(conn, b, QUIC_FRAME_MAX_STREAM_DATA, QUIC_FR_MAX_STREAM_DATA, s->id, v, 2);
        s->max_stream_data_pending = 0;
    }
    if (s->reset_pending && b->frame_count < 24 && quic_wr_remaining(w) > 28) {
        // The final size is what was actually sent and charged, not what was buffered. It cannot
        // change if the frame is resent, since a reset stream sends no more data.
        u64 v[3] = {s->id, s->reset_code, s->send_next};
        quic_builder_frame(conn, b, QUIC_FRAME_RESET_STREAM, QUIC_FR_RESET_STREAM, s->id, v, 3);
        s->reset_pending = 0;
    }
    return (u32)quic_stream_control_due(s);
}

// Stream frames of one stream while they fit; 1 when something was written.
static int quic_stream_data_frames(QuicConn* conn, QuicStream* s, QuicBuilder* b) {
    int wrote = 0;
    while (!s->reset && b->frame_count < 24) {
        u64 offset, length;
        int fin, fresh;
        if (!quic_stream_next_send(conn, s, &offset, &length, &fin, &fresh)) break;
        // Type byte, id, the offset when it is not 0, and a length fixed at two bytes so that it
        // can be written before the payload size matters.
        u32 header = 1 + quic_varint_len(s->id) + (offset ? quic_varint_len(offset) : 0) + 2;
        u32 room = quic_wr_remaining(&b->w);
        // Data needs room for at least one byte; an empty fin frame needs just the header.
        if (room < header + (length ? 1 : 0)) {
            b->full = 1;
            break;
        }
        // 16383 is the largest value a two-byte varint holds.
        u64 n = quic_min(quic_min(length, room - header), 16383);
        int fin_now = fin && n == length;
        // 0x08 is the STREAM type, 0x02 says a length is present, 0x04 an offset, 0x01 the fin.
        quic_wr_u8(&b->w, 0x08 | 0x02 | (offset ? 0x04 : 0) | (fin_now ? 0x01 : 0));
        quic_wr_varint(&b->w, s->id);
        if (offset) quic_wr_varint(&b->w, offset);
        quic_wr_varint_n(&b->w, n, 2);
        u8* dst = quic_wr_reserve(&b->w, (u32)n);
        if (n) quic_ring_read(s->send_buf, s->send_cap, offset, dst, n);
        QuicFrameRecord* r = quic_frame_push(conn, b, QUIC_FR_STREAM);
        r->id = s->id;
        r->offset = offset;
        r->length = (u16)n;
        r->fin = (u8)fin_now;
        // New bytes advance send_next and use connection credit. Resent ones just leave the
        // retransmit list; if lost again, the frame record pushed above brings them back.
        if (fresh) {
            s->send_next += n;
            conn->data_sent += n;
        } else {
            quic_ranges_remove(&s->retransmit, offset, offset + n);
        }
        if (fin_now) {
            s->fin_sent = 1;
            s->fin_resend = 0;
        }
        b->ack_eliciting = 1;
        wrote = 1;
        // The packet, not the stream, ended this frame, so other streams cannot use it either.
        if (n < length && n == room - header) {
            b->full = 1;
            break;
        }
    }
    return wrote;
}

// False for a stream blocked by flow control, which therefore stays queued until credit arrives.
static int quic_stream_drained(const QuicStream* s) {
    return s->reset || (!s->retransmit.count && !s->fin_resend && s->send_next == s->write_end &&
                        (s->fin_sent || !s->fin_queued));
}

void quic_conn_write_streams(QuicConn* conn, QuicBuilder* b) {
    QuicStream* s = (QuicStream*)conn->send_head;
    while (s && b->frame_count < 24 && quic_wr_remaining(&b->w) >= 25) {
        // Taken first because quic_stream_maybe_close may free `s`.
        QuicStream* next = s->next;
        u32 wrote_before = b->frame_count;
        u32 control = quic_stream_controls(conn, s, b);
        int wrote = quic_stream_data_frames(conn, s, b) || b->frame_count != wrote_before;
        if (!control && quic_stream_drained(s)) {
            quic_stream_dequeue(conn, s);
            quic_stream_maybe_close(conn, s);
        } else if (wrote && (b->full || control || quic_wr_remaining(&b->w) < 25)) {
            // A stream that used up the packet but has more to send moves to the tail, so the next
            // packet starts with another stream; otherwise one large stream could hold back the
            // rest.
            quic_stream_dequeue(conn, s);
            quic_stream_enqueue(conn, s);
            return;
        }
        s = next;
    }
}

// ---- loss recovery's hooks ----

void quic_stream_record_acked(QuicConn* conn, const QuicFrameRecord* r) {
    QuicStream* s = quic_stream_find(conn, r->id);
    // The stream may have been freed while the packet was in flight; its records then have nothing
    // to update.
    if (!s) return;
    if (r->kind == QUIC_FR_STREAM) {
        quic_stream_on_acked(conn, s, r->offset, r->length, r->fin);
    } else if (r->kind == QUIC_FR_RESET_STREAM) {
        s->reset_acked = 1;
        quic_stream_maybe_close(conn, s);
    }
}

void quic_stream_record_lost(QuicConn* conn, const QuicFrameRecord* r) {
    QuicStream* s = quic_stream_find(conn, r->id);
    if (!s) return;
    // Window updates and STOP_SENDING are pointless once the end of the peer's data is known, so
    // their loss is ignored.
    int open_recv = s->final_size == QUIC_NONE && !s->peer_reset;
    switch (r->kind) {
        case QUIC_FR_STREAM:
            quic_stream_on_lost(conn, s, r->offset, r->length, r->fin);
            return;
        case QUIC_FR_MAX_STREAM_DATA:
            if (!open_recv) return;
            s->max_stream_data_pending = 1;
            break;
        case QUIC_FR_RESET_STREAM:
            if (s->reset_acked) return;
            s->reset_pending = 1;
            break;
        case QUIC_FR_STOP_SENDING:
            if (!open_recv) return;
            s->stop_sending_pending = 1;
            break;
        default:
            return;
    }
    quic_stream_enqueue(conn, s);
}
