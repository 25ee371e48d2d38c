// Unreliable DATAGRAM payloads of a connection: the record queue ring both directions use, the
// application's send and receive calls, and the allowances the controller gives datagram senders.
#include <string.h>

#include "lib/quic/quic_conn.h"

// Datagrams wait in a ring of records, each a two-byte big-endian length followed by its bytes,
// and the ring doubles by copying into a new block until it reaches its cap. A record is never
// split: if it does not fit before the end, the tail moves to offset 0, and a 0xFF 0xFF marker or
// a gap under two bytes sends readers there too. Peeking returns a pointer into the ring, so the
// bytes must be used before a later push can replace the block. The connection calls check state
// and size before queueing, and the allowances subtract what is already queued.
constexpr u32 QUIC_RQ_RING_MAX = 65536;
constexpr u32 QUIC_RQ_RING_FIRST = 4096;

// ---- the record queue ----

void quic_rq_init(QuicRecordQueue* q, u32 max_count) {
    memset(q, 0, sizeof *q);
    q->max_count = max_count;
}

// Counts length prefixes and any gap skipped at a wrap, not just payload. With cap 4096, head 4000
// and tail 100 it gives 196. The empty test also avoids a modulo by zero before the first
// allocation.
u32 quic_rq_bytes(const QuicRecordQueue* q) {
    if (!q->count) return 0;
    return (q->tail + q->cap - q->head) % q->cap;
}

// Where the record at `at` really starts: past the ring's end or a wrap marker it is offset 0.
static u32 quic_rq_start(const QuicRecordQueue* q, u32 at) {
    if (q->cap - at < 2 || (q->data[at] == 0xFF && q->data[at + 1] == 0xFF)) return 0;
    return at;
}

static u32 quic_rq_length_at(const QuicRecordQueue* q, u32 at) {
    return (u32)q->data[at] << 8 | q->data[at + 1];
}

// Whether a record of `need` bytes (length included) fits at the tail; wraps the tail to offset 0
// (writing the marker when there is room for it) when that is where it fits.
static int quic_rq_room(QuicRecordQueue* q, u32 need) {
    if (!q->data) return 0;
    u32 used = quic_rq_bytes(q);
    // The two spare bytes keep a ring from filling completely, which the modulo in quic_rq_bytes
    // would report as 0.
    if (q->cap < need + used + 2) return 0;
    // Once wrapped, the free space is the gap up to head; the extra byte keeps tail from landing
    // on head.
    if (q->count && q->tail < q->head) return q->head - q->tail >= need + 1;
    if (need <= q->cap - q->tail) return 1;
    if (q->count && q->head < need + 1) return 0;
    // With fewer than two bytes left no marker is needed, as quic_rq_start treats that position as
    // the end.
    if (q->cap - q->tail >= 2) q->data[q->tail] = q->data[q->tail + 1] = 0xFF;
    q->tail = 0;
    if (!q->count) q->head = 0;
    return 1;
}

// Copies the records in order to the front of the new block, dropping markers and gaps, so the
// tail ends at the sum of their sizes. size must hold all of them.
int quic_rq_repack(QuicRecordQueue* q, Allocator* allocator, u32 size) {
    u8* ring = (u8*)allocator->alloc(allocator->user, size, 16, 0);
    u32 at = 0, head = q->head;
    for (u32 i = 0; i < q->count; i++) {
        head = quic_rq_start(q, head);
        u32 n = 2 + quic_rq_length_at(q, head);
        memcpy(ring + at, q->data + head, n);
        at += n;
        head += n;
    }
    if (q->data) allocator->free(allocator->user, q->data);
    q->data = ring;
    q->cap = size;
    q->head = 0;
    q->tail = at;
    return 1;
}

int quic_rq_push(QuicRecordQueue* q, Allocator* allocator, const u8* prefix, u32 prefix_len, const u8* payload,
                 u32 length) {
    // Summed in 64 bits so that two large lengths cannot wrap past the limit test.
    u64 n = (u64)prefix_len + length;
    if (n > QUIC_RQ_RECORD_MAX || q->count >= q->max_count) return 0;
    u32 need = (u32)n + 2;
    if (!quic_rq_room(q, need)) {
        if (q->cap >= QUIC_RQ_RING_MAX) return 0;
        u32 used = quic_rq_bytes(q);
        // A first record of 5000 bytes needs 5002, so the size goes from 4096 to 8192 before the
        // ring is allocated.
        u32 size = q->cap ? 2 * q->cap : QUIC_RQ_RING_FIRST;
        while (size < need + used + 4 && size < QUIC_RQ_RING_MAX) size *= 2;
        if (size > QUIC_RQ_RING_MAX) size = QUIC_RQ_RING_MAX;
        quic_rq_repack(q, allocator, size);
        // This can still fail at the maximum size; the queued records are kept and only the new
        // one is refused.
        if (!quic_rq_room(q, need)) return 0;
    }
    u8* at = q->data + q->tail;
    at[0] = (u8)(n >> 8);
    at[1] = (u8)n;
    if (prefix_len) memcpy(at + 2, prefix, prefix_len);
    if (length) memcpy(at + 2 + prefix_len, payload, length);
    q->tail += need;
    q->count++;
    return 1;
}

int quic_rq_push_one(QuicRecordQueue* q, Allocator* allocator, const u8* payload, u32 length) {
    return quic_rq_push(q, allocator, nullptr, 0, payload, length);
}

// On an empty queue the result is null and *length is left unwritten.
const u8* quic_rq_peek(const QuicRecordQueue* q, u32* length) {
    if (!q->count) return nullptr;
    u32 at = quic_rq_start(q, q->head);
    *length = quic_rq_length_at(q, at);
    return q->data + at + 2;
}

void quic_rq_pop(QuicRecordQueue* q) {
    if (!q->count) return;
    u32 at = quic_rq_start(q, q->head);
    q->head = at + 2 + quic_rq_length_at(q, at);
    // Resetting both offsets when the queue empties gives the next record the whole ring in one
    // piece.
    if (--q->count == 0) q->head = q->tail = 0;
}

// Keeps max_count, so the queue can be used again and the next push allocates a new ring.
void quic_rq_free(QuicRecordQueue* q, Allocator* allocator) {
    if (q->data) allocator->free(allocator->user, q->data);
    u32 max = q->max_count;
    memset(q, 0, sizeof *q);
    q->max_count = max;
}

// ---- the connection's datagrams ----

static u32 quic_path_mtu(const QuicConn* conn) {
    return conn->path.mtu ? conn->path.mtu : 1200;
}

// Takes the smaller of the path and peer limits, or 0 while datagrams are unavailable. With an MTU
// of 1200, an 8-byte connection ID and a peer limit of 65535, that is min(1168, 65532) = 1168.
u32 quic_conn_datagram_max(const QuicConn* conn) {
    u64 peer = conn->peer_params.max_datagram_frame_size;
    if (!conn->peer_params_applied || !peer || !conn->config.max_datagram_frame_size) return 0;
    u64 overhead = (u64)quic_conn_dcid(conn)->len + 24;
    u64 mtu = quic_path_mtu(conn);
    u64 by_path = mtu > overhead ? mtu - overhead : 0;
    u64 by_peer = peer >= 4 ? peer - 3 : 0;
    return (u32)(by_path < by_peer ? by_path : by_peer);
}

int quic_conn_send_datagram(QuicConn* conn, const u8* prefix, u32 prefix_len, const u8* payload, u32 length) {
    if (conn->state != QUIC_CONN_OPEN || (u64)prefix_len + length > quic_conn_datagram_max(conn)) return 0;
    return quic_rq_push(&conn->dgram_send, conn->allocator, prefix, prefix_len, payload, length);
}

int quic_conn_send_datagram_one(QuicConn* conn, const u8* payload, u32 length) {
    return quic_conn_send_datagram(conn, nullptr, 0, payload, length);
}

u32 quic_conn_recv_datagram(QuicConn* conn, u8* buffer, u32 capacity) {
    u32 len;
    const u8* p = quic_rq_peek(&conn->dgram_recv, &len);
    if (!p) return 0;
    // A datagram longer than the buffer is cut to capacity and the rest is lost with the pop. A
    // return of 0 can mean an empty queue or an empty datagram.
    u32 n = len < capacity ? len : capacity;
    memcpy(buffer, p, n);
    quic_rq_pop(&conn->dgram_recv);
    return n;
}

// The controller's byte allowance and what the send queue already holds; 0 allowance when
// datagrams cannot be sent.
static u64 quic_dgram_allowance(const QuicConn* conn, u64 now, u64 look_ahead, u64* queued) {
    *queued = quic_rq_bytes(&conn->dgram_send);
    if (conn->state != QUIC_CONN_OPEN || !quic_conn_datagram_max(conn)) return 0;
    return quic_cc_send_allowance(&conn->cc, &conn->rtt, now, look_ahead);
}

u64 quic_conn_pacing_budget(const QuicConn* conn, u64 now, u64 look_ahead) {
    u64 queued;
    u64 allowance = quic_dgram_allowance(conn, now, look_ahead, &queued);
    if (queued >= allowance) return 0;
    // Scales the unqueued allowance from packet bytes to payload bytes: 12000 left with a maximum
    // of 1168 and an MTU of 1200 gives 11680.
    return (allowance - queued) * quic_conn_datagram_max(conn) / quic_path_mtu(conn);
}

u32 quic_conn_send_allowance(const QuicConn* conn, u64 now, u64 look_ahead) {
    u64 queued;
    u64 allowance = quic_dgram_allowance(conn, now, look_ahead, &queued);
    u32 max = quic_conn_datagram_max(conn);
    u64 overhead = quic_path_mtu(conn) - max;
    // Comparing sums before subtracting avoids unsigned underflow. With an allowance of 1000, 200
    // queued and an overhead of 32, 768 bytes remain.
    u64 r = overhead + queued < allowance ? allowance - queued - overhead : 0;
    return (u32)(r < max ? r : max);
}
