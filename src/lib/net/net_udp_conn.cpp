// net_udp_conn.cpp: one UDP carrier connection: packet assembly and parsing, acknowledgements,
// loss detection and probe timeouts, stream reassembly, path MTU probing, path validation, closing.
#include "lib/net/net_udp_conn.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/memory.h"
#include "lib/net/net_endpoint.h"
#include "lib/quic/quic_cursor.h"

// Runs one connection from derived keys to the last CLOSE: net_udp_conn_recv opens and parses
// packets, net_udp_build_packet writes them, and net_udp_tick drives the timers. A ring of sent
// packets ties these together, since each record names the stream ranges its packet carried. An
// ACK settles the records; a loss puts the ranges into the stream's lost set, which is written
// before new data. Time comes in as an argument, and net_udp_next_wake tells the caller when to
// come back. The all-ones value marks "no packet number" and "no wake time", as 0 is a valid
// packet number.
constexpr u64 NET_UDP_NONE = ~0ull;
// An ACK describes the 62 packets below its largest, one bit each, so higher bits are cut off.
constexpr u64 NET_UDP_MASK62 = (1ull << 62) - 1;

static void net_udp_free(NetUdpConn* c, void* p) {
    if (p && c->allocator->free) c->allocator->free(c->allocator->user, p);
}

// ---- Path MTU ----

static void net_udp_mtu_reset(NetUdpConn* c, u64 now) {
    // A path starts at the minimum size, and the congestion controller must be told the same size.
    // Clearing probe_pn makes a late ACK or loss of an older probe count for nothing.
    c->datagram_size = NET_UDP_MIN_DATAGRAM;
    quic_cc_set_datagram_size(&c->cc.state, c->datagram_size);
    c->probe_pn = NET_UDP_NONE;
    c->probe_in_flight = 0;
    c->mtu_upper = c->desc.max_udp_payload > NET_UDP_MIN_DATAGRAM ? c->desc.max_udp_payload : NET_UDP_MIN_DATAGRAM;
    // A bound at most one byte above the minimum is not worth a search, and probe_size 0 turns
    // probing off.
    if (c->mtu_upper > NET_UDP_MIN_DATAGRAM + 1) {
        c->probe_failures = 0;
        c->probe_size = NET_UDP_MIN_DATAGRAM + ((c->mtu_upper - (NET_UDP_MIN_DATAGRAM - 1)) >> 1);
        c->probe_time = now;
    } else {
        c->probe_size = 0;
    }
}

static void net_udp_mtu_next(NetUdpConn* c, u64 now) {
    c->probe_in_flight = 0;
    c->probe_pn = NET_UDP_NONE;
    // Below the bound the next probe is at least one byte larger, so the search ends at the bound
    // itself: 1326, 1389, 1421, 1437, 1445, 1449, 1451, 1452 for a 1452-byte limit.
    if (c->datagram_size < c->mtu_upper) {
        c->probe_failures = 0;
        // The gap is halved rounding up: confirmed 1389 under a bound of 1452 gives 1389 + ((63 +
        // 1) >> 1) = 1421.
        c->probe_size = c->datagram_size + ((c->mtu_upper - c->datagram_size + 1) >> 1);
        c->probe_time = now;
    } else {
        c->probe_size = 0;
    }
}

// ---- Lifecycle ----

void net_udp_conn_init(NetUdpConn* c, const NetUdpConnDesc* desc, const u8 secret[32], const NetUdpHooks* hooks,
                       Allocator* allocator, CryptoRng* rng, u64 now) {
    memset(c, 0, sizeof *c);
    c->desc = *desc;
    c->allocator = allocator;
    c->rng = rng;
    c->hooks = *hooks;
    c->state = NET_UDP_STATE_ESTABLISHED;
    // Keys depend on the secret, cookie, id, cipher and side, so both ends must hold the same
    // values for packets to open.
    net_udp_derive_keys(secret, desc->cookie, desc->connection_id, desc->cipher, desc->is_server, &c->send_keys,
                        &c->recv_keys);
    c->largest_acked = NET_UDP_NONE;
    // The capacity must be a power of two, because a packet's slot is its number masked with
    // capacity - 1.
    c->ring_capacity = NET_UDP_RING_FIRST;
    c->ring = (NetUdpSentPacket*)allocator->alloc(allocator->user, sizeof(NetUdpSentPacket) * c->ring_capacity, 16, 1);
    quic_cc_init(&c->cc, NET_UDP_MIN_DATAGRAM, desc->send_rate, desc->send_interval_us,
                 (u64)desc->max_ack_delay_ms * 1000);
    // Comes after quic_cc_init because it sets the datagram size inside the controller.
    net_udp_mtu_reset(c, now);
}

void net_udp_conn_release(NetUdpConn* c) {
    // A connection that was never set up has no allocator, and the wipe at the end clears it
    // again, so releasing twice is harmless.
    if (!c->allocator) return;
    for (u32 i = 0; i < NET_UDP_SLOTS; i++) {
        net_udp_free(c, c->send[i].buffer);
        net_range_free(&c->send[i].in_flight, c->allocator);
        net_range_free(&c->send[i].lost, c->allocator);
        for (u32 k = 0; k < c->recv_streams[i].count; k++) net_udp_free(c, c->recv_streams[i].segments[k].bytes);
        net_udp_free(c, c->recv_streams[i].segments);
    }
    net_udp_free(c, c->queue);
    net_udp_free(c, c->ring);
    crypto_wipe(c, sizeof *c);
}

void net_udp_conn_close(NetUdpConn* c, u64 now, u32 code, const char* reason) {
    // The first close fixes the code and reason; later calls return here.
    if (c->state != NET_UDP_STATE_ESTABLISHED) return;
    c->state = NET_UDP_STATE_CLOSING;
    c->close_code = code;
    u32 n = reason ? (u32)strlen(reason) : 0;
    c->close_reason_len = n < NET_UDP_REASON_MAX ? n : NET_UDP_REASON_MAX;
    // The reason is copied and cut to NET_UDP_REASON_MAX, so the caller's text need not outlive
    // the call.
    memcpy(c->close_reason, reason ? reason : "", c->close_reason_len);
    // The connection lingers for three probe timeouts so that a lost CLOSE can be sent again when
    // the peer keeps talking.
    c->closing_end = now + 3 * quic_cc_pto(&c->cc);
}

static void net_udp_fail(NetUdpConn* c, u64 now, const char* reason) {
    // The session hears of the failure before the connection starts closing; the 0 at the end
    // marks it as a local close.
    if (c->hooks.closed) c->hooks.closed(c->hooks.user, NET_CLOSE_PROTOCOL, (const u8*)reason, (u32)strlen(reason), 0);
    net_udp_conn_close(c, now, NET_CLOSE_PROTOCOL, reason);
}

// ---- Sent packets ----

static NetUdpSentPacket* net_udp_sent(NetUdpConn* c, u64 pn) {
    // Null for a number outside the window, a packet already settled or one that needed no ACK.
    // With a capacity of 8, packets 3 and 11 share slot 3, so the stored number must match too.
    if (pn < c->oldest || pn >= c->next_pn) return nullptr;
    NetUdpSentPacket* r = &c->ring[pn & (c->ring_capacity - 1)];
    return r->in_flight && r->cc.pn == pn ? r : nullptr;
}

static void net_udp_ring_grow(NetUdpConn* c) {
    const u32 cap = c->ring_capacity * 2;
    NetUdpSentPacket* fresh =
        (NetUdpSentPacket*)c->allocator->alloc(c->allocator->user, sizeof(NetUdpSentPacket) * cap, 16, 1);
    // Each record moves to its slot under the new mask: going from 8 to 16 slots, packet 11 moves
    // from slot 3 to slot 11.
    for (u64 pn = c->oldest; pn < c->next_pn; pn++) fresh[pn & (cap - 1)] = c->ring[pn & (c->ring_capacity - 1)];
    net_udp_free(c, c->ring);
    c->ring = fresh;
    c->ring_capacity = cap;
}

static void net_udp_on_acked(NetUdpConn* c, NetUdpSentPacket* r, u64 now) {
    // Cleared first, so a later ACK that names the packet again finds nothing through
    // net_udp_sent.
    r->in_flight = 0;
    if (r->mtu_probe) {
        // A probe is taken back from the congestion controller instead of being counted as
        // delivered or lost, since its fate speaks about the path's size and not its load.
        quic_cc_on_discarded(&c->cc, &r->cc);
        if (r->cc.pn == c->probe_pn) {
            if (c->probe_size > c->datagram_size) {
                // The larger size is in use from here on, because the path has carried it.
                c->datagram_size = c->probe_size;
                quic_cc_set_datagram_size(&c->cc.state, c->datagram_size);
            }
            net_udp_mtu_next(c, now);
        }
        return;
    }
    c->packets_acked++;
    for (u32 k = 0; k < r->chunk_count; k++) {
        NetUdpSendStream* s = &c->send[r->chunks[k].slot];
        // Confirmed bytes leave both sets, so they are not sent again.
        net_range_remove(&s->in_flight, c->allocator, r->chunks[k].offset, r->chunks[k].length, nullptr);
        net_range_remove(&s->lost, c->allocator, r->chunks[k].offset, r->chunks[k].length, nullptr);
    }
    if (r->cc.in_flight) quic_cc_on_acked(&c->cc, &r->cc, now);
}

static void net_udp_on_lost(NetUdpConn* c, NetUdpSentPacket* r, u64 now) {
    r->in_flight = 0;
    if (r->mtu_probe) {
        quic_cc_on_discarded(&c->cc, &r->cc);
        if (r->cc.pn == c->probe_pn) {
            c->probe_in_flight = 0;
            // One loss may be chance, so the same size is tried three times before the bound drops
            // below it. If 1421 fails three times above a confirmed 1389, the bound becomes 1420
            // and the next probe is 1389 + 16 = 1405.
            if (++c->probe_failures >= 3) {
                c->mtu_upper = c->probe_size - 1;
                net_udp_mtu_next(c, now);
            } else {
                c->probe_time = now;
            }
        }
        return;
    }
    c->packets_lost++;
    for (u32 k = 0; k < r->chunk_count; k++) {
        NetUdpSendStream* s = &c->send[r->chunks[k].slot];
        // Whatever is still in flight of this range moves over to the lost set, from which
        // net_udp_write_streams sends it again.
        net_range_remove(&s->in_flight, c->allocator, r->chunks[k].offset, r->chunks[k].length, &s->lost);
    }
    if (r->cc.in_flight) quic_cc_on_lost(&c->cc, &r->cc, now);
}

// Packet threshold 3, time threshold 9/8 of the RTT, and only below the largest acknowledged.
static void net_udp_detect_losses(NetUdpConn* c, u64 now) {
    c->loss_timer = 0;
    if (c->largest_acked == NET_UDP_NONE) return;
    // The larger of the latest and the smoothed value keeps a sudden rise in delay from looking
    // like loss. An RTT of 40,000 us gives a wait of 45,000 us, and the wait has a floor of 1 ms.
    u64 rtt = c->cc.rtt.latest_rtt > c->cc.rtt.smoothed_rtt ? c->cc.rtt.latest_rtt : c->cc.rtt.smoothed_rtt;
    u64 delay = rtt * 9 / 8;
    if (delay < 1000) delay = 1000;
    const u64 a = c->largest_acked;
    for (u64 p = c->oldest; p < a && p < c->next_pn; p++) {
        NetUdpSentPacket* r = net_udp_sent(c, p);
        if (!r) continue;
        // With 10 as the largest acknowledged, packets 8 and 9 wait for their time, while 7 and
        // below are lost at once. The earliest of the waiting times becomes the loss timer.
        if (a - p < NET_UDP_PACKET_THRESHOLD && now < r->cc.time_sent + delay) {
            const u64 at = r->cc.time_sent + delay;
            if (!c->loss_timer || at < c->loss_timer) c->loss_timer = at;
        } else {
            net_udp_on_lost(c, r, now);
        }
    }
}

static void net_udp_on_ack(NetUdpConn* c, u64 now, u64 largest, u64 bitmap, u64 delay_us, u64 peer_time_us) {
    // An ACK for a packet that was not sent yet is ignored.
    if (largest >= c->next_pn) return;
    quic_cc_sample_begin(&c->cc);
    QuicSentPacket newest;
    const QuicSentPacket* sample = nullptr;
    if (NetUdpSentPacket* r = net_udp_sent(c, largest)) {
        if (r->ack_eliciting) {
            // Copied before net_udp_on_acked settles the record, because the controller needs the
            // packet as it was sent for its RTT sample at the end. There is a sample only when the
            // largest packet is newly acknowledged here.
            newest = r->cc;
            sample = &newest;
        }
        net_udp_on_acked(c, r, now);
    }
    // Bit k stands for packet largest - k - 1: for largest 20, bit 0 is 19 and bit 4 is 15. The
    // bound on k keeps the number from going below 0.
    for (u32 k = 0; k < 62 && k + 1 <= largest; k++)
        if ((bitmap >> k) & 1)
            if (NetUdpSentPacket* r = net_udp_sent(c, largest - k - 1)) net_udp_on_acked(c, r, now);
    if (c->largest_acked == NET_UDP_NONE || largest > c->largest_acked) c->largest_acked = largest;
    quic_cc_ack_end_stamped(&c->cc, sample, delay_us, peer_time_us, now);
    // The peer answers again, so the probe timeout's back-off starts over. Loss detection comes
    // last since it measures against the updated largest_acked.
    c->pto_count = 0;
    net_udp_detect_losses(c, now);
}

// ---- Receiving ----

static i32 net_udp_addr_same(const OsNetAddress* a, const OsNetAddress* b) {
    return os_net_address_eq(a, b);
}

// In-order bytes to the reader; 0 when it stopped.
static i32 net_udp_feed(NetUdpConn* c, u64 id, const u8* data, u32 length) {
    // Without a hook the bytes count as taken and the stream moves on.
    return !c->hooks.stream_bytes || c->hooks.stream_bytes(c->hooks.user, id, data, length);
}

static void net_udp_stream_recv(NetUdpConn* c, u64 now, u64 id, u64 offset, const u8* data, u32 n, i32* stop) {
    const i32 slot = net_udp_stream_slot(id);
    if (slot < 0) {
        net_udp_fail(c, now, "bad stream");
        *stop = 1;
        return;
    }
    // The client's first frame on stream 0 also opens the server's sending side of it, so that
    // replies can go out.
    if (c->desc.is_server && id == 0 && !c->send[0].active) {
        c->send[0].active = 1;
        c->send[0].id = 0;
    }
    NetUdpRecvStream* r = &c->recv_streams[slot];
    // All of these bytes were delivered before.
    if (offset + n <= r->next) return;
    if (offset <= r->next) {
        // Bytes already delivered are skipped: with next at 100, a frame of 50 bytes at offset 80
        // skips 20, feeds 30 and moves next to 130.
        const u32 skip = (u32)(r->next - offset);
        if (!net_udp_feed(c, id, data + skip, n - skip)) return;
        r->next = offset + n;
        // The new bytes may have closed a gap. Stored segments are drained in offset order as far
        // as they connect; one that is covered already is freed without being fed.
        while (r->count && r->segments[0].offset <= r->next) {
            NetUdpSegment seg = r->segments[0];
            memmove(r->segments, r->segments + 1, (u64)(r->count - 1) * sizeof(NetUdpSegment));
            // The segment leaves the list and the byte budget before the reader runs, so the list
            // no longer refers to it during the hook.
            r->count--;
            c->segment_bytes -= seg.length;
            i32 fed = 1;
            if (seg.offset + seg.length > r->next) {
                const u32 from = (u32)(r->next - seg.offset);
                fed = net_udp_feed(c, id, seg.bytes + from, seg.length - from);
                r->next = seg.offset + seg.length;
            }
            net_udp_free(c, seg.bytes);
            if (!fed) break;
        }
        return;
    }
    // An empty frame past the gap holds nothing; stored, each would cost a segment outside the budget.
    if (n == 0) return;
    if (c->segment_bytes + n > NET_UDP_REASSEMBLY_MAX) return;  // sent again by the peer's recovery
    // The list stays sorted by offset, which is what lets the drain above look at the first
    // segment alone.
    u32 at = 0;
    while (at < r->count && r->segments[at].offset < offset) at++;
    // A stored segment with the same start and at least this length makes the frame a duplicate. A
    // longer frame goes in ahead of the shorter one, which the drain then skips.
    if (at < r->count && r->segments[at].offset == offset && r->segments[at].length >= n) return;
    if (r->count == r->capacity) {
        u32 cap = r->capacity ? r->capacity * 2 : 8;
        NetUdpSegment* fresh =
            (NetUdpSegment*)c->allocator->alloc(c->allocator->user, sizeof(NetUdpSegment) * cap, 16, 0);
        if (r->count) memcpy(fresh, r->segments, sizeof(NetUdpSegment) * r->count);
        net_udp_free(c, r->segments);
        r->segments = fresh;
        r->capacity = cap;
    }
    memmove(r->segments + at + 1, r->segments + at, (u64)(r->count - at) * sizeof(NetUdpSegment));
    // The frame points into the datagram's buffer, so bytes kept for later need a copy of their
    // own.
    u8* copy = (u8*)c->allocator->alloc(c->allocator->user, n ? n : 1, 16, 0);
    memcpy(copy, data, n);
    r->segments[at] = NetUdpSegment{offset, n, copy};
    r->count++;
    c->segment_bytes += n;
}

// 1 when the packet held an ack-eliciting frame.
static i32 net_udp_parse_frames(NetUdpConn* c, u64 now, const OsNetAddress* source, const u8* frames, u32 length,
                                i32* closed) {
    QuicReader r = quic_rd_init(frames, length);
    i32 eliciting = 0, stop = 0;
    while (!stop && quic_rd_remaining(&r)) {
        const u8 type = quic_rd_u8(&r);
        // Padding ends the packet; what follows it is not read.
        if (type == NET_UDP_FRAME_PADDING) break;
        switch (type) {
            case NET_UDP_FRAME_ACK: {
                const u16 low = quic_rd_u16(&r);
                const u64 missing = quic_rd_varint(&r), delay = quic_rd_varint(&r);
                const u32 stamp = quic_rd_u24(&r);
                if (r.error || c->next_pn == 0) break;
                // The ACK holds 16 bits of the number, completed from the last packet sent. With
                // 0x10005 as the last and low 0xFFFE, the first guess 0x1FFFE lies ahead of it, so
                // 0x10000 comes off and leaves 0xFFFE. A guess too small to step back is ignored.
                u64 largest = ((c->next_pn - 1) & ~0xFFFFull) | low;
                if (largest > c->next_pn - 1) {
                    if (largest < 0x10000) break;
                    largest -= 0x10000;
                }
                if (!c->peer_timestamp_set) {
                    c->peer_timestamp = stamp;
                    c->peer_timestamp_set = 1;
                } else {
                    // The 24-bit stamp is extended past its wrap: 0x000010 after 0xFFFFF0 differs
                    // by 0x20 and gives 0x1000010. A difference with the top bit set is an older
                    // stamp from a reordered packet and changes nothing.
                    const u64 diff = (stamp - c->peer_timestamp) & 0xFFFFFF;
                    if (!(diff & 0x800000)) c->peer_timestamp += diff;
                }
                // The frame lists missing packets, so its bits are inverted into received ones.
                // Delay and stamp travel in units of 8 us.
                net_udp_on_ack(c, now, largest, ~missing & NET_UDP_MASK62, delay * 8, c->peer_timestamp * 8);
                break;
            }
            case NET_UDP_FRAME_MESSAGE:
            case NET_UDP_FRAME_MESSAGE_END: {
                // The END form has no length field and runs to the end of the packet.
                const u64 size = type == NET_UDP_FRAME_MESSAGE ? quic_rd_varint(&r) : quic_rd_remaining(&r);
                const u8* body = size <= quic_rd_remaining(&r) ? quic_rd_bytes(&r, (u32)size) : nullptr;
                if (r.error || (size && !body)) {
                    r.error = 1;
                    break;
                }
                eliciting = 1;
                // The first byte is the channel. An empty message or a channel of 16 and above is
                // skipped, but the packet is still acknowledged.
                if (size && body[0] < 16 && c->hooks.message)
                    c->hooks.message(c->hooks.user, body[0], body + 1, (u32)size - 1);
                break;
            }
            case NET_UDP_FRAME_STREAM:
            case NET_UDP_FRAME_STREAM_END: {
                const u64 id = quic_rd_varint(&r), offset = quic_rd_varint(&r);
                const u64 n = type == NET_UDP_FRAME_STREAM ? quic_rd_varint(&r) : quic_rd_remaining(&r);
                const u8* data = n <= quic_rd_remaining(&r) ? quic_rd_bytes(&r, (u32)n) : nullptr;
                // Also bounds the end of the frame, so the offset arithmetic in
                // net_udp_stream_recv stays inside the varint range.
                if (r.error || (n && !data) || offset + n > QUIC_VARINT_MAX) {
                    r.error = 1;
                    break;
                }
                eliciting = 1;
                net_udp_stream_recv(c, now, id, offset, data, (u32)n, &stop);
                break;
            }
            case NET_UDP_FRAME_PING:
                eliciting = 1;
                break;
            case NET_UDP_FRAME_CLOSE: {
                const u64 code = quic_rd_varint(&r), n = quic_rd_varint(&r);
                const u8* reason = n <= quic_rd_remaining(&r) ? quic_rd_bytes(&r, (u32)n) : nullptr;
                if (r.error || (n && !reason)) {
                    r.error = 1;
                    break;
                }
                // State and done are set before the hook runs, so the session sees a finished
                // connection. Returning 0 with closed set schedules no ACK for it.
                c->state = NET_UDP_STATE_CLOSING;
                c->done = 1;
                *closed = 1;
                if (c->hooks.closed)
                    c->hooks.closed(c->hooks.user, (u32)code, reason,
                                    n < NET_UDP_REASON_MAX ? (u32)n : NET_UDP_REASON_MAX, 1);
                return 0;
            }
            case NET_UDP_FRAME_PATH_CHALLENGE: {
                const u8* data = quic_rd_bytes(&r, 8);
                if (!data) break;
                eliciting = 1;
                // There is room for one response: a newer challenge replaces the waiting one. The
                // answer goes to the address the challenge came from, which need not be the
                // current peer.
                memcpy(c->response_data, data, 8);
                c->response_address = *source;
                c->send_response = 1;
                break;
            }
            case NET_UDP_FRAME_PATH_RESPONSE: {
                const u8* data = quic_rd_bytes(&r, 8);
                if (!data) break;
                eliciting = 1;
                // The peer moves only when the same bytes come back from the very address that was
                // challenged. The new path may carry less, so the size search starts over.
                if (c->challenge_pending && net_udp_addr_same(source, &c->challenge_address) &&
                    crypto_equal(data, c->challenge_data, 8)) {
                    c->desc.peer = c->challenge_address;
                    c->challenge_pending = c->send_challenge = 0;
                    net_udp_mtu_reset(c, now);
                }
                break;
            }
            default:
                // An unknown frame has no known length, so nothing after it could be read.
                r.error = 1;
                break;
        }
        if (r.error) {
            net_udp_fail(c, now, "malformed UDP carrier frame");
            return 0;
        }
    }
    return eliciting;
}

static void net_udp_close_resend_check(NetUdpConn* c, u64 now) {
    // A closing connection repeats its CLOSE in reply to incoming packets, at most once per probe
    // timeout.
    if (c->close_sent && !c->done && now >= c->close_resend_time) {
        c->close_resend_due = 1;
        c->close_resend_time = now + quic_cc_pto(&c->cc);
    }
}

void net_udp_conn_recv(NetUdpConn* c, u64 now, const OsNetAddress* source, u8* d, u32 length) {
    if (c->done || length == 0) return;
    if (c->state == NET_UDP_STATE_CLOSING) {
        net_udp_close_resend_check(c, now);
        return;
    }
    const u8 type = d[0];
    u32 h;
    if (c->desc.is_server)
        h = type == NET_UDP_FIRST_DATA ? NET_UDP_FIRST_DATA_HEADER : NET_UDP_CLIENT_HEADER;
    else
        h = NET_UDP_SERVER_HEADER;
    const bool plain = type == NET_UDP_PLAIN;
    // Plain and sealed data packets must match the connection's mode. A first data packet is
    // sealed in both modes.
    if ((plain && !c->desc.plain) || (type == NET_UDP_DATA && c->desc.plain) ||
        (type == NET_UDP_FIRST_DATA && !c->desc.is_server) || type < NET_UDP_FIRST_DATA || type > NET_UDP_PLAIN)
        return;
    if (length < h + (plain ? 0 : NET_UDP_TAG)) return;
    // The packet number is the last two bytes of each header form, so the header's length locates
    // it.
    const u64 pn = net_udp_pn_decode(&c->recv, load_be16(d + h - 2));
    // Repeated numbers are dropped here, before the cost of opening the packet.
    if (!net_udp_pn_is_new(&c->recv, pn)) return;
    const u32 frames = length - h - (plain ? 0 : NET_UDP_TAG);
    if (!plain && !net_udp_open(&c->recv_keys, pn, d, h, frames)) return;
    c->packets_received++;
    // Recorded only now, so a packet that fails to open does not move the receive window.
    const i32 largest = net_udp_pn_record(&c->recv, pn);
    if (largest) c->largest_recv_time = now;
    // A new source address starts path validation and does not yet change the peer. Only the
    // newest packet counts, since a late one may still come from the old address, and an address
    // that is being tested or has failed is not challenged again.
    if (c->desc.is_server && largest && !net_udp_addr_same(source, &c->desc.peer) &&
        !((c->challenge_pending || c->challenge_failed) && net_udp_addr_same(source, &c->challenge_address))) {
        c->challenge_pending = c->send_challenge = 1;
        c->challenge_tries = c->challenge_failed = 0;
        c->challenge_address = *source;
        crypto_rng_fill(c->rng, c->challenge_data, 8);
        c->challenge_started_us = now;
    }
    // The first packet from the server proves that the connection was accepted: later headers go
    // without the cookie, and the size search starts over.
    if (!c->desc.is_server && !c->heard) {
        c->heard = 1;
        net_udp_mtu_reset(c, now);
    }
    // A packet without eliciting frames sets no deadline, so its ACK waits for another packet to
    // ride on; otherwise two ends could acknowledge ACKs forever.
    c->ack_pending = 1;
    i32 closed = 0;
    const i32 eliciting = net_udp_parse_frames(c, now, source, d + h, frames, &closed);
    if (eliciting && !closed) {
        if (!c->ack_deadline) c->ack_deadline = now + (u64)c->desc.max_ack_delay_ms * 1000;
        // The first eliciting packet starts the delay, and after NET_UDP_ACK_EVERY of them the ACK
        // is due at once.
        if (++c->eliciting_unacked >= NET_UDP_ACK_EVERY) c->ack_deadline = now;
    }
}

// ---- Sending ----

static i32 net_udp_has_data(const NetUdpConn* c) {
    // A pending ping counts as data, so that a probe timeout gets a packet even with empty
    // streams.
    if (c->queue_count || c->ping) return 1;
    for (const NetUdpSendStream& s : c->send)
        if (s.active && (s.lost.count || s.next < s.end)) return 1;
    return 0;
}

static u32 net_udp_write_header(NetUdpConn* c, u8* out) {
    const u8 type = c->desc.plain ? NET_UDP_PLAIN : NET_UDP_DATA;
    const u16 pn = (u16)c->next_pn;
    if (c->desc.is_server) {
        out[0] = type;
        store_be16(out + 1, pn);
        return NET_UDP_SERVER_HEADER;
    }
    // Until the server is heard, each packet repeats the cookie, so any one of them can create the
    // connection if the others are lost.
    if (!c->heard) {
        out[0] = NET_UDP_FIRST_DATA;
        store_be32(out + 1, c->desc.connection_id);
        memcpy(out + 5, c->desc.cookie, NET_UDP_COOKIE_SIZE);
        store_be16(out + 99, pn);
        return NET_UDP_FIRST_DATA_HEADER;
    }
    out[0] = type;
    store_be32(out + 1, c->desc.connection_id);
    store_be16(out + 5, pn);
    return NET_UDP_CLIENT_HEADER;
}

static void net_udp_write_ack(NetUdpConn* c, QuicWriter* w, u64 now) {
    quic_wr_u8(w, NET_UDP_FRAME_ACK);
    quic_wr_u16(w, (u16)c->recv.largest);
    // Missing packets are sent as ones so that the usual case is short: with nothing missing the
    // varint is 0, and with just bit 3 missing it is 8, one byte either way.
    quic_wr_varint(w, ~c->recv.bitmap & NET_UDP_MASK62);
    quic_wr_varint(w, (now - c->largest_recv_time) >> 3);
    quic_wr_u24(w, (u32)(now >> 3) & 0xFFFFFF);
    // Whatever packet carries the ACK settles the debt, so the deadline and count start over.
    c->ack_pending = 0;
    c->ack_deadline = 0;
    c->eliciting_unacked = 0;
}

// Stream frames, at most NET_UDP_CHUNKS; lost ranges first.
static void net_udp_write_streams(NetUdpConn* c, QuicWriter* w, u8* base, NetUdpSentPacket* rec) {
    // Each slot gets at most one frame per packet, and lower slots are served first.
    for (u32 slot = 0; slot < NET_UDP_SLOTS && rec->chunk_count < NET_UDP_CHUNKS; slot++) {
        NetUdpSendStream* s = &c->send[slot];
        if (!s->active || (!s->lost.count && s->next >= s->end)) continue;
        const bool retransmit = s->lost.count != 0;
        const u64 start = retransmit ? s->lost.items[0].start : s->next;
        const u64 range = retransmit ? s->lost.items[0].length : s->end - s->next;
        // Type, id, offset and a 2-byte length. A slot with no room for at least one byte after
        // that is passed over.
        const u32 head = 1 + quic_varint_len(s->id) + quic_varint_len(start) + 2;
        const u32 room = quic_wr_remaining(w);
        if (room < head + 1) continue;
        u32 n = (u32)(range < room - head ? range : room - head);
        if (n > 16383) n = 16383;  // a 2-byte length
        quic_wr_u8(w, NET_UDP_FRAME_STREAM);
        quic_wr_varint(w, s->id);
        quic_wr_varint(w, start);
        quic_wr_varint_n(w, n, 2);
        // The buffer starts at stream offset s->base, not at 0.
        quic_wr_bytes(w, s->buffer + (start - s->base), n);
        if (retransmit)
            net_range_remove(&s->lost, c->allocator, start, n, nullptr);
        else
            s->next += n;
        // The range is noted in the stream and in the packet's record; net_udp_on_acked and
        // net_udp_on_lost use the record to find it again.
        net_range_add(&s->in_flight, c->allocator, start, n);
        rec->chunks[rec->chunk_count++] = NetUdpChunk{(u8)slot, start, n};
    }
    (void)base;
}

static i32 net_udp_write_messages(NetUdpConn* c, QuicWriter* w) {
    i32 wrote = 0;
    while (c->queue_count) {
        const u8* m = c->queue + c->queue_read;
        // Queued messages carry a 2-byte size in front, high byte first: bytes 1 and 44 mean 300.
        const u32 size = ((u32)m[0] << 8) | m[1];
        // A message goes whole or waits for the next packet, and the loop stops there to keep the
        // order. Messages are not noted in the packet's record, so a lost one is not sent again.
        if (quic_wr_remaining(w) < 1 + quic_varint_len(size) + size) break;
        quic_wr_u8(w, NET_UDP_FRAME_MESSAGE);
        quic_wr_varint(w, size);
        quic_wr_bytes(w, m + 2, size);
        c->queue_read += size + 2;
        c->queue_bytes -= size + 2;
        c->queue_count--;
        c->messages_sent++;
        wrote = 1;
    }
    if (!c->queue_count) c->queue_read = 0;
    return wrote;
}

u32 net_udp_build_packet(NetUdpConn* c, u64 now, u8* out, OsNetAddress* destination) {
    if (c->done) return 0;
    const bool closing = c->state == NET_UDP_STATE_CLOSING;
    // Once the CLOSE is out, a closing connection stays silent until net_udp_close_resend_check
    // asks for another.
    if (closing && c->close_sent && !c->close_resend_due) return 0;
    bool ack_due = false, path = false, data = false, probe = false;
    if (!closing) {
        ack_due = c->ack_pending && c->ack_deadline && now >= c->ack_deadline;
        path = c->send_challenge || c->send_response;
        data = net_udp_has_data(c);
        // A probe spends allowance like data, and waits while a path frame is to be sent or an
        // earlier probe is unsettled.
        probe = !path && c->probe_size && !c->probe_in_flight && now >= c->probe_time &&
                quic_cc_allowance(&c->cc, now, 0) != 0;
        if (!ack_due && !data && !path && !probe) return 0;
        // Without allowance, data waits and a due ACK goes alone. Path frames and the ping of a
        // probe timeout pass, because their answers are what gets a stalled connection moving.
        if (data && !path && !c->ping && !probe && quic_cc_allowance(&c->cc, now, 0) == 0) {
            if (!ack_due) return 0;
            data = false;
        }
        while (c->oldest < c->next_pn && !c->ring[c->oldest & (c->ring_capacity - 1)].in_flight) c->oldest++;
        // The window has filled the ring, which grows up to its maximum. After that data and
        // probes wait, while an ACK, path frame or ping still goes out by counting the oldest
        // packet as lost.
        if (c->next_pn - c->oldest >= c->ring_capacity) {
            if (c->ring_capacity < NET_UDP_RING_MAX) {
                net_udp_ring_grow(c);
            } else if ((data || probe) && !path && !c->ping) {
                return 0;
            } else {
                net_udp_on_lost(c, &c->ring[c->oldest & (c->ring_capacity - 1)], now);
                c->oldest++;
            }
        }
    }
    const u32 h = net_udp_write_header(c, out);
    const bool sealed = out[0] != NET_UDP_PLAIN;
    // A probe must have its full trial size on the wire, so header, frames and tag together fill
    // probe_size.
    const u32 size = probe ? c->probe_size : c->datagram_size;
    QuicWriter w;
    quic_wr_init(&w, out + h, size - h - (sealed ? NET_UDP_TAG : 0));
    *destination = c->desc.peer;
    // A waiting ACK rides along on whatever packet is built, even before its deadline.
    if (c->ack_pending && c->recv.any) net_udp_write_ack(c, &w, now);
    NetUdpSentPacket rec = {};
    i32 eliciting = 0;
    if (closing) {
        quic_wr_u8(&w, NET_UDP_FRAME_CLOSE);
        quic_wr_varint(&w, c->close_code);
        quic_wr_varint(&w, c->close_reason_len);
        quic_wr_bytes(&w, c->close_reason, c->close_reason_len);
        if (!c->close_sent) c->close_resend_time = now + quic_cc_pto(&c->cc);
        c->close_sent = 1;
        c->close_resend_due = 0;
    } else if (path) {
        // One path frame goes per packet. The challenge is first, and a waiting response keeps its
        // flag for the next call.
        if (c->send_challenge) {
            quic_wr_u8(&w, NET_UDP_FRAME_PATH_CHALLENGE);
            quic_wr_bytes(&w, c->challenge_data, 8);
            *destination = c->challenge_address;
            c->send_challenge = 0;
            // The wait doubles with each try up to a factor of 64: with a 100 ms timeout, try 0
            // waits 100 ms, try 3 waits 800 ms, and 6 or more wait 6.4 s.
            c->challenge_resend_us = now + (quic_cc_pto(&c->cc) << (c->challenge_tries < 6 ? c->challenge_tries : 6));
        } else {
            quic_wr_u8(&w, NET_UDP_FRAME_PATH_RESPONSE);
            quic_wr_bytes(&w, c->response_data, 8);
            *destination = c->response_address;
            c->send_response = 0;
        }
        eliciting = 1;
    } else if (probe) {
        // The PING calls for an ACK and zeros fill the rest. A probe carries no stream data, so
        // losing one costs the streams nothing.
        quic_wr_u8(&w, NET_UDP_FRAME_PING);
        const u32 pad = quic_wr_remaining(&w);
        u8* zeros = quic_wr_reserve(&w, pad);
        if (zeros) memset(zeros, 0, pad);
        c->probe_pn = c->next_pn;
        c->probe_in_flight = 1;
        rec.mtu_probe = 1;
        eliciting = 1;
    } else if (data) {
        net_udp_write_streams(c, &w, out, &rec);
        eliciting = rec.chunk_count != 0;
        eliciting |= net_udp_write_messages(c, &w);
        // Stream data or a message already calls for an ACK, so a separate PING frame is needed
        // only when neither was written.
        if (c->ping && !eliciting && quic_wr_remaining(&w) >= 1) {
            quic_wr_u8(&w, NET_UDP_FRAME_PING);
            eliciting = 1;
        }
        c->ping = 0;
    }
    const u32 frames = quic_wr_offset(&w, out + h);
    // Leaves before the packet number is used, so an empty build makes no gap in the numbers.
    if (frames == 0) return 0;
    // The number goes into the seal and rises right after, so no two packets are sealed under the
    // same number and key.
    if (sealed) net_udp_seal(&c->send_keys, c->next_pn, out, h, frames);
    const u32 total = h + frames + (sealed ? NET_UDP_TAG : 0);
    const u64 pn = c->next_pn++;
    c->packets_sent++;
    c->bytes_sent += total;
    NetUdpSentPacket* slot = &c->ring[pn & (c->ring_capacity - 1)];
    // A packet that is not acknowledged leaves a blank record, which also clears what an older
    // packet with the same slot left behind.
    if (!eliciting || closing) {
        c->non_eliciting_sent++;
        *slot = {};
        return total;
    }
    rec.cc.pn = pn;
    rec.cc.size = total;
    rec.cc.ack_eliciting = 1;
    rec.cc.in_flight = 1;
    quic_cc_on_sent(&c->cc, &rec.cc, now);
    rec.ack_eliciting = 1;
    rec.in_flight = 1;
    *slot = rec;
    // The probe timeout counts from the last packet that asks for an ACK.
    c->last_eliciting_us = now;
    return total;
}

// ---- Timers ----

static i32 net_udp_unacked(const NetUdpConn* c) {
    // Looks for any packet still awaiting its fate; records that are settled or blank do not
    // count.
    for (u64 p = c->oldest; p < c->next_pn; p++)
        if (c->ring[p & (c->ring_capacity - 1)].in_flight) return 1;
    return 0;
}

static u64 net_udp_pto_at(const NetUdpConn* c) {
    // Each timeout without an ACK doubles the wait, up to 64 times.
    return c->last_eliciting_us + (quic_cc_pto(&c->cc) << (c->pto_count < 6 ? c->pto_count : 6));
}

void net_udp_tick(NetUdpConn* c, u64 now) {
    if (c->done) return;
    if (c->state == NET_UDP_STATE_CLOSING) {
        // The linger ends by time, as a CLOSE is not acknowledged.
        if (now >= c->closing_end) c->done = 1;
        return;
    }
    if (c->loss_timer && now >= c->loss_timer) net_udp_detect_losses(c, now);
    // A probe timeout marks nothing as lost. It forces out a packet that calls for an ACK, and
    // that ACK lets net_udp_detect_losses judge the older ones.
    if (c->bytes_sent && c->last_eliciting_us && now >= net_udp_pto_at(c) && net_udp_unacked(c)) {
        c->pto_count++;
        c->ping = 1;
        // Restarts the wait from now; left alone, the old time could fire again on the next tick.
        c->last_eliciting_us = now;
    }
    // An unanswered path challenge goes again with back-off, a bounded number of times and never
    // past the idle timeout; then the path has failed.
    if (c->challenge_pending && !c->send_challenge && now >= c->challenge_resend_us) {
        if (c->challenge_tries + 1 >= NET_UDP_CHALLENGE_SENDS ||
            now - c->challenge_started_us >= c->desc.idle_timeout_us) {
            c->challenge_pending = 0;
            c->challenge_failed = 1;
        } else {
            c->challenge_tries++;
            c->send_challenge = 1;
        }
    }
}

u64 net_udp_next_wake(const NetUdpConn* c, u64 now) {
    if (c->done) return NET_UDP_NONE;
    // A CLOSE that is due goes out now; otherwise the connection has just its end to wait for.
    if (c->state == NET_UDP_STATE_CLOSING) return c->close_sent && !c->close_resend_due ? c->closing_end : now;
    if (c->send_challenge || c->send_response || c->ping) return now;
    u64 wake = NET_UDP_NONE;
    if (c->ack_deadline) wake = c->ack_deadline;
    if (c->loss_timer && c->loss_timer < wake) wake = c->loss_timer;
    // The probe timeout matters only while something is unacknowledged, the same condition
    // net_udp_tick uses.
    if (c->last_eliciting_us && net_udp_unacked(c) && net_udp_pto_at(c) < wake) wake = net_udp_pto_at(c);
    if (c->challenge_pending && c->challenge_resend_us < wake) wake = c->challenge_resend_us;
    const bool probe_due = c->probe_size && !c->probe_in_flight && now >= c->probe_time;
    // With nothing to send, the timers alone decide.
    if (!net_udp_has_data(c) && !probe_due) return wake;
    const u64 pace = quic_cc_next_send_time(&c->cc, now);
    if (pace) return pace < wake ? pace : wake;
    // Data that has no allowance waits for a timer or an incoming ACK; returning now would make
    // the caller spin.
    return quic_cc_allowance(&c->cc, now, 0) ? now : wake;
}
