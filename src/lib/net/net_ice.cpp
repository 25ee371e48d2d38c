// net_ice.cpp: the ICE transport: pseudo addresses, peer slots, signalling lines, TURN streams, the
// event pump, routes and the ICE socket's send and receive.
#include "lib/net/net_ice.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/net/net_stun.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_tcp.h"

// The tag fills bytes 0 to 5 of every pseudo address. Bytes 6 to 11 stay zero, 12 and 13 hold the
// slot's generation, 14 and 15 its index, both high byte first.
static const char NET_ICE_PSEUDO_TAG[6] = {(char)0xFD, 'q', 'v', 'i', 'c', 'e'};
// Ceiling for a stream's reconnect delay, in milliseconds like retry_ms.
static const u32 NET_ICE_RETRY_MAX_MS = 60000;

static void* net_ice_take(NetIce* ice, u64 size) {
    return ice->allocator->alloc(ice->allocator->user, size, 16, 1);
}

static void net_ice_give(NetIce* ice, void* p) {
    if (p) ice->allocator->free(ice->allocator->user, p);
}

// ---- Pseudo addresses and slots ----

static OsNetAddress net_ice_pseudo(u32 index, u16 generation) {
    // Slot 3 in generation 0x0102 ends in the bytes 01 02 00 03. Only the low 16 bits of the index
    // are stored, so slot numbers have to stay below 65536. The port is fixed at 1 and is checked
    // again when the address is read back.
    OsNetAddress a = {};
    a.family = OS_NET_FAMILY_IPV6;
    a.port = 1;
    memcpy(a.address, NET_ICE_PSEUDO_TAG, 6);
    a.address[12] = (u8)(generation >> 8);
    a.address[13] = (u8)generation;
    a.address[14] = (u8)(index >> 8);
    a.address[15] = (u8)index;
    return a;
}

// Turns a pseudo address back into its slot, or -1. An address handed out before the slot was
// reopened carries an older generation and no longer matches, so late datagrams for a closed peer
// cannot reach the new one.
static i32 net_ice_slot_of_address(const NetIce* ice, const OsNetAddress* a) {
    if (a->family != OS_NET_FAMILY_IPV6 || a->port != 1 || memcmp(a->address, NET_ICE_PSEUDO_TAG, 6) != 0) return -1;
    u32 index = (u32)a->address[14] << 8 | a->address[15];
    u16 generation = (u16)(a->address[12] << 8 | a->address[13]);
    // The range test has to come first, since the index is read from the address and may lie past
    // the array.
    if (index >= ice->peer_count || !ice->peers[index].in_use || ice->peers[index].generation != generation) return -1;
    return (i32)index;
}

static i32 net_ice_slot_of_handle(const NetIce* ice, u32 handle) {
    // Slots and agent peers are both taken lowest-free first, so the handle's own index is the
    // usual answer; the walk covers the rest.
    u32 guess = handle & 0xFFFF;
    // A closed slot keeps its last handle, so in_use must be tested too or a closed peer would
    // still be found.
    if (guess < ice->peer_count && ice->peers[guess].in_use && ice->peers[guess].handle == handle) return (i32)guess;
    for (u32 i = 0; i < ice->peer_count; i++) {
        if (ice->peers[i].in_use && ice->peers[i].handle == handle) return (i32)i;
    }
    return -1;
}

// An unknown or closed handle gives an all-zero address, which no slot lookup accepts.
OsNetAddress net_ice_peer_address(const NetIce* ice, u32 handle) {
    i32 s = net_ice_slot_of_handle(ice, handle);
    return s < 0 ? OsNetAddress{} : net_ice_pseudo((u32)s, ice->peers[s].generation);
}

i32 net_ice_peer_handle(const NetIce* ice, const OsNetAddress* address) {
    i32 s = net_ice_slot_of_address(ice, address);
    return s < 0 ? -1 : (i32)ice->peers[s].handle;
}

NetIceCore* net_ice_core(NetIce* ice) {
    return ice->agent;
}

// ---- Signalling queue ----

static NetIceSignal* net_ice_signal_push(NetIce* ice, u32 handle) {
    // The queue is a ring that doubles when full, starting at 64. Growing moves the entries, so a
    // pointer returned by an earlier push is not valid after the next one.
    if (ice->signal_count == ice->signal_capacity) {
        u32 cap = ice->signal_capacity ? ice->signal_capacity * 2 : 64;
        NetIceSignal* fresh = (NetIceSignal*)net_ice_take(ice, sizeof(NetIceSignal) * cap);
        // Copying unrolls the ring, oldest entry first. With capacity 64 and head 60, old
        // positions 60 to 63 land in 0 to 3 and 0 to 59 in 4 to 63, which is why the head restarts
        // at 0. On the first allocation the loop does not run, so there is no division by zero
        // capacity.
        for (u32 i = 0; i < ice->signal_count; i++)
            fresh[i] = ice->signals[(ice->signal_head + i) % ice->signal_capacity];
        net_ice_give(ice, ice->signals);
        ice->signals = fresh;
        ice->signal_capacity = cap;
        ice->signal_head = 0;
    }
    NetIceSignal* s = &ice->signals[(ice->signal_head + ice->signal_count++) % ice->signal_capacity];
    memset(s, 0, sizeof *s);
    s->peer = handle;
    return s;
}

static void net_ice_signal_text(NetIce* ice, u32 handle, const char* text, u32 length) {
    NetIceSignal* s = net_ice_signal_push(ice, handle);
    // Longer text is cut to 255 bytes. The entry was cleared by the push, so the bytes after the
    // text are zero.
    s->length = length < 255 ? length : 255;
    memcpy(s->text, text, s->length);
}

// Hands out the oldest line as a copy and returns 1, or 0 when none waits. The empty test also
// keeps the modulo below away from a capacity of zero.
i32 net_ice_signal_next(NetIce* ice, NetIceSignal* out) {
    if (ice->signal_count == 0) return 0;
    *out = ice->signals[ice->signal_head];
    ice->signal_head = (ice->signal_head + 1) % ice->signal_capacity;
    ice->signal_count--;
    return 1;
}

void net_ice_signal_send(NetIce* ice, u32 handle, const char* text) {
    net_ice_signal_text(ice, handle, text, (u32)strlen(text));
}

static const char NET_ICE_END[] = "end-of-candidates";

// Takes back the end lines still queued because more candidates may follow. Clearing end_sent lets
// the next finished gathering announce the end again. Lines already fetched with
// net_ice_signal_next cannot be recalled, and their peers keep end_sent set.
static void net_ice_withdraw_end_of_candidates(NetIce* ice) {
    u32 kept = 0;
    for (u32 i = 0; i < ice->signal_count; i++) {
        NetIceSignal* s = &ice->signals[(ice->signal_head + i) % ice->signal_capacity];
        // sizeof counts the terminating zero, hence the minus 1: 18 - 1 = 17 bytes of text.
        if (s->length == sizeof NET_ICE_END - 1 && memcmp(s->text, NET_ICE_END, s->length) == 0) {
            i32 slot = net_ice_slot_of_handle(ice, s->peer);
            if (slot >= 0) ice->peers[slot].end_sent = 0;
            continue;
        }
        // Compacts the ring in place and keeps the order. For candidate A, end, candidate B, the
        // last entry moves from position 2 to 1 and the count becomes 2. kept never passes i, so
        // no unread entry is overwritten.
        if (kept != i) ice->signals[(ice->signal_head + kept) % ice->signal_capacity] = *s;
        kept++;
    }
    ice->signal_count = kept;
}

static void net_ice_signal_candidate(NetIce* ice, u32 handle, const NetIceCandidate* c) {
    NetIceSignal* s = net_ice_signal_push(ice, handle);
    s->length = net_ice_candidate_write(c, s->text, sizeof s->text);
    if (s->length == 0) ice->signal_count--;  // does not fit: taken back
}

// Queues everything the other side needs to start: credentials, then the candidates known so far,
// then the end line if gathering is over. Opening and restarting a peer both come through here, as
// does answering new remote credentials.
static void net_ice_send_credentials(NetIce* ice, u32 slot) {
    NetIcePeerSlot* p = &ice->peers[slot];
    String ufrag, password;
    net_ice_core_local_credentials(ice->agent, p->handle, &ufrag, &password);
    char line[256];
    u64 n = fmt_buf(line, sizeof line, "ice-credentials % %", FMT_ARGS(ufrag, password));
    net_ice_signal_text(ice, p->handle, line, (u32)n);
    NetIceCandidate locals[NET_ICE_MAX_LOCALS];
    u32 count = net_ice_core_local_candidates(ice->agent, p->handle, locals, NET_ICE_MAX_LOCALS);
    for (u32 i = 0; i < count; i++) net_ice_signal_candidate(ice, p->handle, &locals[i]);
    // Assigned rather than only set, so a restart sends the end line again. If gathering still
    // runs, end_sent is 0 and the gathered event sends the line later.
    p->end_sent = net_ice_core_gathering_done(ice->agent);
    if (p->end_sent) net_ice_signal_text(ice, p->handle, NET_ICE_END, sizeof NET_ICE_END - 1);
}

// ---- Outgoing ----

static void net_ice_send_batch(NetIce* ice, u32* count) {
    // The number of datagrams the socket took is not looked at. The batch is emptied either way,
    // so what it refused is lost like any UDP datagram.
    if (*count) ice->socket.send(ice->socket.context, ice->send_batch, *count);
    *count = 0;
}

static u32 net_ice_stream_send(NetIce* ice, u32 server, const u8* bytes, u32 length) {
    NetIceStream* s = server < NET_ICE_MAX_SERVERS ? &ice->streams[server] : nullptr;
    // A stream that is absent, still connecting or refusing the bytes costs the datagram, which is
    // counted in dropped. The tests run left to right, so the send operation is reached only with
    // an open stream, and streams exist only when stream operations were supplied.
    if (!s || !s->stream || !s->open || !ice->stream_ops.send(ice->stream_ops.ctx, s->stream, bytes, length)) {
        ice->dropped++;
        return 0;
    }
    return 1;
}

// Drains the agent's outgoing datagrams, to a TURN stream or in batches to the UDP socket. It uses
// the same send_batch and send_buffers as net_ice_socket_send, so neither may run while the other
// has a batch half filled.
static void net_ice_flush_outgoing(NetIce* ice) {
    NetIceDatagram d;
    u32 n = 0;
    while (net_ice_core_next_datagram(ice->agent, &d)) {
        if (d.over_stream) {
            net_ice_stream_send(ice, d.server, d.data, d.length);
            continue;
        }
        if (d.length > NET_ICE_SEND_SIZE) continue;
        NetDatagram* r = &ice->send_batch[n];
        r->peer = d.destination;
        // Each payload gets its own cell of send_buffers, because d is overwritten by the next
        // turn of the loop while the batch still waits.
        r->data = ice->send_buffers + (u64)n * NET_ICE_SEND_SIZE;
        memcpy(r->data, d.data, d.length);
        r->length = d.length;
        r->capacity = d.length;
        r->segment_size = 0;
        if (++n == NET_ICE_SEND_BATCH) net_ice_send_batch(ice, &n);
    }
    net_ice_send_batch(ice, &n);
}

// Slots cache their route so that sending need not ask the agent for each datagram. The cache is
// reloaded only when the agent's change count differs from the last one seen.
static void net_ice_refresh_paths(NetIce* ice) {
    u32 changes = net_ice_core_change_count(ice->agent);
    if (changes == ice->changes_seen) return;
    ice->changes_seen = changes;
    for (u32 i = 0; i < ice->peer_count; i++) {
        NetIcePeerSlot* p = &ice->peers[i];
        if (p->in_use && !net_ice_core_peer_route(ice->agent, p->handle, &p->route)) p->route.kind = NET_ICE_ROUTE_NONE;
    }
}

// Holds a datagram for a peer that has no route yet. net_ice_flush_pending sends it once a route
// appears.
static void net_ice_pend(NetIce* ice, NetIcePeerSlot* p, const u8* bytes, u32 length) {
    if (length > NET_ICE_PENDING_SIZE) {
        ice->dropped++;
        return;
    }
    // Allocated on the first need and kept when the peer closes, so the slot's next peer reuses
    // it. net_ice_destroy frees it.
    if (!p->pending) p->pending = (u8*)net_ice_take(ice, (u64)NET_ICE_PENDING * NET_ICE_PENDING_SIZE);
    // When full, the oldest datagram gives way to the newest. Payloads and lengths sit in parallel
    // arrays and must shift together.
    if (p->pending_count == NET_ICE_PENDING) {
        memmove(p->pending, p->pending + NET_ICE_PENDING_SIZE, (u64)(NET_ICE_PENDING - 1) * NET_ICE_PENDING_SIZE);
        memmove(p->pending_lengths, p->pending_lengths + 1, sizeof(u16) * (NET_ICE_PENDING - 1));
        p->pending_count--;
        ice->dropped++;
    }
    memcpy(p->pending + (u64)p->pending_count * NET_ICE_PENDING_SIZE, bytes, length);
    p->pending_lengths[p->pending_count++] = (u16)length;
}

u32 net_ice_socket_send(void* context, NetDatagram* records, u32 count) {
    // Sends records in order, by one of three ways chosen per peer: held back without a route,
    // passed to the socket when direct, or wrapped in TURN framing when relayed. Returns how many
    // records were dealt with, and dropped, held and relayed ones count as dealt with.
    NetIce* ice = (NetIce*)context;
    net_ice_refresh_paths(ice);
    u32 i = 0, relayed = 0;
    while (i < count) {
        NetDatagram* d = &records[i];
        i32 slot = net_ice_slot_of_address(ice, &d->peer);
        if (slot < 0) {
            ice->dropped++;
            i++;
            continue;
        }
        NetIcePeerSlot* p = &ice->peers[slot];
        // A record may carry several datagrams of segment_size bytes. Length 3000 with segment
        // 1200 gives 1200, 1200 and 600. A segment size of zero, or one not below the length,
        // means a single datagram.
        u32 seg = d->segment_size && d->segment_size < d->length ? d->segment_size : d->length;
        if (p->route.kind == NET_ICE_ROUTE_NONE) {
            u32 at = 0;
            // The body runs before the test so that an empty datagram, where seg is 0, still goes
            // through once.
            do {
                u32 n = d->length - at < seg ? d->length - at : seg;
                net_ice_pend(ice, p, d->data + at, n);
                at += n;
            } while (at < d->length);
            i++;
            continue;
        }
        if (p->route.kind == NET_ICE_ROUTE_DIRECT) {
            // Relayed datagrams waiting in send_batch go out first, since the direct run below
            // fills the same array from 0. This also keeps the order of the records.
            net_ice_send_batch(ice, &relayed);
            // A run of direct datagrams goes to the socket as one batch, payloads not copied.
            u32 start = i, n = 0;
            while (i < count && n < NET_ICE_SEND_BATCH) {
                // The first record's slot and route are already known to fit, so n is at least 1
                // and the outer loop moves on.
                i32 s = i == start ? slot : net_ice_slot_of_address(ice, &records[i].peer);
                if (s < 0 || ice->peers[s].route.kind != NET_ICE_ROUTE_DIRECT) break;
                NetDatagram* r = &ice->send_batch[n++];
                *r = records[i];
                // Only the copy gets the real destination, so the caller's records keep their
                // pseudo addresses. The copy also keeps segment_size and leaves the splitting to
                // the socket.
                r->peer = ice->peers[s].route.destination;
                i++;
            }
            u32 taken = ice->socket.send(ice->socket.context, ice->send_batch, n);
            // A full socket ends the call early. With start 4 and 3 taken of the run, the result
            // is 7: records 0 to 6 are dealt with and the caller still holds the rest.
            if (taken < n) return start + taken;
            continue;
        }
        u32 at = 0;
        do {
            u32 n = d->length - at < seg ? d->length - at : seg;
            // The cell follows relayed, which moves only for datagrams bound for the UDP socket. A
            // framed datagram sent over a stream is passed on at once, so its cell is used again.
            u8* out = ice->send_buffers + (u64)relayed * NET_ICE_SEND_SIZE;
            u32 framed = turn_wrap(ice->agent, &p->route, d->data + at, n, out, NET_ICE_SEND_SIZE);
            at += n;
            // Zero means that no framed datagram was produced, for which nothing can be sent.
            if (framed == 0) {
                ice->dropped++;
            } else if (p->route.over_stream) {
                net_ice_stream_send(ice, p->route.server, out, framed);
            } else {
                NetDatagram* r = &ice->send_batch[relayed];
                r->peer = p->route.destination;
                r->data = out;
                r->length = framed;
                r->capacity = framed;
                r->segment_size = 0;
                if (++relayed == NET_ICE_SEND_BATCH) net_ice_send_batch(ice, &relayed);
            }
        } while (at < d->length);
        i++;
    }
    net_ice_send_batch(ice, &relayed);
    return count;
}

static void net_ice_flush_pending(NetIce* ice) {
    net_ice_refresh_paths(ice);
    for (u32 i = 0; i < ice->peer_count; i++) {
        NetIcePeerSlot* p = &ice->peers[i];
        if (!p->in_use || !p->pending_count || p->route.kind == NET_ICE_ROUTE_NONE) continue;
        u32 count = p->pending_count;
        // Cleared before sending, because net_ice_socket_send may hold a datagram back again in
        // this same array. Clearing afterwards would wipe out that entry.
        p->pending_count = 0;
        for (u32 k = 0; k < count; k++) {
            NetDatagram d = {};
            d.peer = net_ice_pseudo(i, p->generation);
            d.data = p->pending + (u64)k * NET_ICE_PENDING_SIZE;
            d.length = p->pending_lengths[k];
            d.capacity = d.length;
            net_ice_socket_send(ice, &d, 1);
        }
    }
}

// ---- Receiving ----

u32 net_ice_socket_recv(void* context, NetDatagram* records, u32 capacity) {
    // Fills records with application payloads only, first those that net_ice_update took from TURN
    // streams, then those from the UDP socket. STUN traffic is handed to the agent and does not
    // show in the result.
    NetIce* ice = (NetIce*)context;
    u32 kept = 0;
    while (ice->stream_queue_read < ice->stream_queue_count && kept < capacity) {
        const NetDatagram* q = &ice->stream_queue[ice->stream_queue_read++];
        NetDatagram* r = &records[kept];
        if (r->capacity < q->length) continue;  // does not fit: discarded
        r->peer = q->peer;
        memcpy(r->data, q->data, q->length);
        r->length = q->length;
        r->segment_size = 0;
        kept++;
    }
    // The stream queue is a plain array, not a ring. Its space comes free only when all of it has
    // been read, and then both indices restart at 0.
    if (ice->stream_queue_read == ice->stream_queue_count) ice->stream_queue_read = ice->stream_queue_count = 0;
    u32 consumed = 0;
    // A batch may consist of STUN alone and leave kept unchanged, so the socket is asked again.
    // The pass limit keeps a flood of such traffic from holding the caller here.
    for (u32 pass = 0; kept < capacity && pass < NET_ICE_RECV_PASSES; pass++) {
        u32 got = ice->socket.recv(ice->socket.context, records + kept, capacity - kept);
        if (got == 0) break;
        // Fixed before the loop, since kept grows while the batch is being sorted.
        u32 end = kept + got;
        for (u32 i = kept; i < end; i++) {
            NetDatagram* d = &records[i];
            NetIceInbound in = {};
            in.source = d->peer;
            in.data = d->data;
            in.length = d->length;
            NetIcePayload payload;
            i32 result = net_ice_core_receive(ice->agent, &in, ice->now, &payload);
            if (result == NET_ICE_APPLICATION) {
                i32 slot = net_ice_slot_of_handle(ice, (u32)payload.peer);
                if (slot < 0) {
                    ice->dropped++;
                    continue;
                }
                // Relayed payloads sit inside their framing; a direct one is already in place.
                if (payload.data != d->data) memmove(d->data, payload.data, payload.length);
                d->length = payload.length;
                d->segment_size = 0;
                d->peer = net_ice_pseudo((u32)slot, ice->peers[slot].generation);
                // Payloads are moved to the front by swapping whole records. If record 0 was STUN
                // and record 1 a payload, record 0 takes over buffer 1 and record 1 gets buffer 0.
                // A plain copy would leave two records pointing to one buffer and lose the other.
                if (i != kept) {
                    NetDatagram t = records[kept];
                    records[kept] = *d;
                    *d = t;
                }
                kept++;
            } else if (result == NET_ICE_CONSUMED) {
                consumed = 1;
            } else {
                ice->dropped++;
            }
        }
    }
    // What the agent consumed may call for a reply or open a route, so both queues are flushed now
    // instead of at the next update. Events still wait for net_ice_update.
    if (consumed) {
        net_ice_flush_outgoing(ice);
        net_ice_flush_pending(ice);
    }
    return kept;
}

// The layer above reports here when it takes up or ends a peer. An end is acted on only after a
// start, so a peer that is still connecting stays open. While active is set, a failed ICE state
// does not close the peer either.
void net_ice_socket_on_peer(void* context, const OsNetAddress* address, u32 active) {
    NetIce* ice = (NetIce*)context;
    i32 slot = net_ice_slot_of_address(ice, address);
    if (slot < 0) return;
    NetIcePeerSlot* p = &ice->peers[slot];
    if (active) {
        p->active = 1;
    } else if (p->active) {
        net_ice_peer_close(ice, p->handle);
    }
}

// The socket holds a plain pointer to ice, so ice must stay in place and outlive it. The local
// address is copied as it is at this moment.
NetSocket net_ice_socket(NetIce* ice) {
    NetSocket s = {};
    s.context = ice;
    s.recv = net_ice_socket_recv;
    s.send = net_ice_socket_send;
    s.local_address = ice->socket.local_address;
    s.on_peer = net_ice_socket_on_peer;
    return s;
}

// ---- TURN streams ----

static void net_ice_stream_backoff(NetIceStream* s, u64 now) {
    // Times are in microseconds, the delay in milliseconds. From 1000 the waits are 1, 2, 4, 8,
    // 16, 32 and then 60 seconds, since 64000 would pass the limit.
    s->next_attempt = now + (u64)s->retry_ms * 1000;
    s->retry_ms = s->retry_ms * 2 < NET_ICE_RETRY_MAX_MS ? s->retry_ms * 2 : NET_ICE_RETRY_MAX_MS;
}

// Copies a payload out of the stream's buffer, whose bytes are shifted as soon as this returns.
// The caller has already made sure that the queue has a free entry.
static void net_ice_stream_queue(NetIce* ice, const NetIcePayload* payload) {
    i32 slot = net_ice_slot_of_handle(ice, (u32)payload->peer);
    if (slot < 0 || payload->length > NET_ICE_STREAM_DATAGRAM) return;
    if (!ice->stream_queue) {
        ice->stream_queue = (NetDatagram*)net_ice_take(ice, sizeof(NetDatagram) * NET_ICE_STREAM_QUEUE);
        ice->stream_buffers = (u8*)net_ice_take(ice, (u64)NET_ICE_STREAM_QUEUE * NET_ICE_STREAM_DATAGRAM);
    }
    NetDatagram* q = &ice->stream_queue[ice->stream_queue_count];
    q->data = ice->stream_buffers + (u64)ice->stream_queue_count * NET_ICE_STREAM_DATAGRAM;
    memcpy(q->data, payload->data, payload->length);
    q->length = payload->length;
    q->capacity = NET_ICE_STREAM_DATAGRAM;
    q->segment_size = 0;
    q->peer = net_ice_pseudo((u32)slot, ice->peers[slot].generation);
    ice->stream_queue_count++;
}

// Runs each TURN connection through its life: open when the retry time has come, report it to the
// agent once connected, cut the received bytes into frames, and close and retry on loss.
static void net_ice_update_streams(NetIce* ice) {
    if (!ice->has_stream_ops) return;
    const NetStreamOps* ops = &ice->stream_ops;
    for (u32 i = 0; i < NET_ICE_MAX_SERVERS; i++) {
        if (!net_ice_core_server_uses_stream(ice->agent, i)) continue;
        NetIceStream* s = &ice->streams[i];
        if (!s->stream) {
            if (ice->now < s->next_attempt) continue;
            const NetIceServerDesc* server = net_ice_core_server(ice->agent, i);
            s->stream =
                ops->open(ops->ctx, &server->address, ice->server_hosts[i], server->transport == NET_ICE_TRANSPORT_TLS);
            if (!s->stream) {
                net_ice_stream_backoff(s, ice->now);
                continue;
            }
            // The buffer survives reconnects, but held restarts at 0 so that half a frame from the
            // old connection is not joined to bytes of the new one.
            if (!s->buffer) s->buffer = (u8*)net_ice_take(ice, NET_ICE_STREAM_BUFFER);
            s->held = 0;
        }
        u32 state = ops->state(ops->ctx, s->stream);
        if (state == NET_STREAM_CLOSED) {
            QV_LOG_WARN("net", "net ice: TURN stream % % (retry in % ms)", i, s->open ? "lost" : "failed to open",
                        s->retry_ms);
            // The agent hears of a loss only if it was told of the opening, so this must run
            // before open is cleared.
            if (s->open) net_ice_core_set_stream_state(ice->agent, i, 0, ice->now);
            ops->close(ops->ctx, s->stream);
            s->stream = nullptr;
            s->open = 0;
            net_ice_stream_backoff(s, ice->now);
            continue;
        }
        if (state == NET_STREAM_CONNECTING && !s->open) continue;
        if (state == NET_STREAM_OPEN && !s->open) {
            s->open = 1;
            // A connection that succeeds resets the delay, so the next loss is retried after one
            // second again.
            s->retry_ms = 1000;
            net_ice_core_set_stream_state(ice->agent, i, 1, ice->now);
        }
        // Alternates between reading and taking one frame off the front, until no whole frame is
        // left, the queue is full or the stream is broken.
        for (;;) {
            if (s->held < NET_ICE_STREAM_BUFFER) {
                s->held += ops->recv(ops->ctx, s->stream, s->buffer + s->held, NET_ICE_STREAM_BUFFER - s->held);
            }
            u32 frame = stun_frame_length(s->buffer, s->held);
            // A STUN frame may announce up to 65552 bytes, more than the buffer: one that does not
            // fit a full buffer would be waited on for ever.
            const char* bad = frame == STUN_FRAME_INVALID ? "sent bytes that are neither STUN nor ChannelData"
                              : frame == 0 && s->held == NET_ICE_STREAM_BUFFER ? "sent a frame longer than its buffer"
                                                                               : nullptr;
            if (bad) {
                QV_LOG_WARN("net", "net ice: TURN stream % %; reconnecting", i, bad);
                ops->close(ops->ctx, s->stream);
                s->stream = nullptr;
                s->open = 0;
                net_ice_core_set_stream_state(ice->agent, i, 0, ice->now);
                break;
            }
            // Zero means the frame is not complete yet. With a full queue the frame stays in the
            // buffer undecoded until net_ice_socket_recv has emptied the queue and a later update
            // comes back to it.
            if (frame == 0 || ice->stream_queue_count == NET_ICE_STREAM_QUEUE) break;
            NetIceInbound in = {};
            in.from_stream = 1;
            in.server = i;
            in.data = s->buffer;
            in.length = frame;
            NetIcePayload payload;
            if (net_ice_core_receive(ice->agent, &in, ice->now, &payload) == NET_ICE_APPLICATION) {
                net_ice_stream_queue(ice, &payload);
            }
            // Moves the rest to the front: with 300 bytes held and a frame of 120, the 180 left
            // start at 0.
            memmove(s->buffer, s->buffer + frame, s->held - frame);
            s->held -= frame;
        }
    }
}

// ---- Events ----

static void net_ice_pump_events(NetIce* ice) {
    NetIceEvent e;
    while (net_ice_core_next_event(ice->agent, &e)) {
        if (e.type == NET_ICE_EVENT_CANDIDATE) {
            // Candidates found after a peer was opened go out one by one to each open peer that
            // accepts them. Those found earlier were sent with its credentials.
            for (u32 i = 0; i < ice->peer_count; i++) {
                NetIcePeerSlot* p = &ice->peers[i];
                if (p->in_use && net_ice_core_peer_accepts(ice->agent, p->handle, &e.first)) {
                    net_ice_signal_candidate(ice, p->handle, &e.first);
                }
            }
        } else if (e.type == NET_ICE_EVENT_GATHERED) {
            // Gathering may have started again since the event was queued, for example after a
            // server was added. The end line then waits for a later event.
            if (!net_ice_core_gathering_done(ice->agent)) continue;
            for (u32 i = 0; i < ice->peer_count; i++) {
                NetIcePeerSlot* p = &ice->peers[i];
                // Peers opened after gathering finished already got the end line with their
                // credentials.
                if (!p->in_use || p->end_sent) continue;
                p->end_sent = 1;
                net_ice_signal_text(ice, p->handle, NET_ICE_END, sizeof NET_ICE_END - 1);
            }
        } else if (e.type == NET_ICE_EVENT_PEER_STATE && e.state == NET_ICE_PEER_FAILED) {
            i32 slot = net_ice_slot_of_handle(ice, e.peer);
            // An active peer belongs to the layer above, which ends it through
            // net_ice_socket_on_peer.
            if (slot < 0 || ice->peers[slot].active) continue;
            // A non-zero counted_kind shows that the peer once had a path, which separates a lost
            // connection from one that never came about.
            if (ice->peers[slot].counted_kind) {
                ice->failed_after_path++;
            } else {
                ice->failed_before_path++;
            }
            net_ice_peer_close(ice, e.peer);
        } else if (e.type == NET_ICE_EVENT_PATH) {
            i32 slot = net_ice_slot_of_handle(ice, e.peer);
            if (slot < 0) continue;
            NetIcePeerSlot* p = &ice->peers[slot];
            NetIcePath path;
            net_ice_peer_path(ice->agent, e.peer, &path);
            // on_path counts open peers by their present path kind. A change from kind 1 to kind 2
            // takes one off the first and adds one to the second, while a repeated report of the
            // same kind changes nothing.
            if (path.kind == p->counted_kind) continue;
            if (p->counted_kind) ice->on_path[p->counted_kind]--;
            ice->on_path[path.kind]++;
            p->counted_kind = path.kind;
            QV_LOG_INFO("net", "net_ice: peer % on % (% to %, rtt % us)", fmt_arg_hex(e.peer),
                        net_ice_path_kind_name(path.kind), net_ice_candidate_type_name((i32)path.local_type),
                        net_ice_candidate_type_name((i32)path.remote_type), path.rtt);
        }
    }
}

// ---- Life ----

i32 net_ice_init(NetIce* ice, const NetIceDesc* desc, Allocator* allocator, u64 now) {
    // Clearing first leaves agent null if init fails, so net_ice_destroy then returns at once.
    memset(ice, 0, sizeof *ice);
    // Each received record is given to the agent as one datagram, so a buffer with several joined
    // together would be misread.
    if (desc->socket.receive_size > 2048) {
        QV_LOG_ERROR("net",
                     "net ice: the socket must not coalesce received datagrams (open it without OS_NET_SOCK_GRO)", 0);
        return 0;
    }
    ice->allocator = allocator;
    ice->socket = desc->socket;
    ice->now = now;
    NetIceCoreDesc agent = desc->agent;
    // Without a port of its own, the agent takes the one the socket is bound to.
    if (agent.port == 0) agent.port = desc->socket.local_address.port;
    ice->agent = net_ice_core_create(&agent, allocator, now);
    ice->peer_count = agent.max_peers ? agent.max_peers : 1;
    // in_use and pending are read before anything here writes them, so this array has to arrive
    // zeroed. The same holds for server_hosts below.
    ice->peers = (NetIcePeerSlot*)net_ice_take(ice, sizeof(NetIcePeerSlot) * ice->peer_count);
    ice->send_batch = (NetDatagram*)net_ice_take(ice, sizeof(NetDatagram) * NET_ICE_SEND_BATCH);
    ice->send_buffers = (u8*)net_ice_take(ice, (u64)NET_ICE_SEND_BATCH * NET_ICE_SEND_SIZE);
    // One less than the current count forces the first refresh. At count 0 it wraps to the largest
    // u32, which still differs.
    ice->changes_seen = net_ice_core_change_count(ice->agent) - 1;
    if (desc->stream_ops) {
        ice->stream_ops = *desc->stream_ops;
        ice->has_stream_ops = 1;
    }
    ice->server_hosts = (char**)net_ice_take(ice, sizeof(char*) * NET_ICE_MAX_SERVERS);
    for (u32 i = 0; desc->server_hosts && i < agent.server_count && i < NET_ICE_MAX_SERVERS; i++) {
        const char* h = desc->server_hosts[i];
        // The names are duplicated, so the caller's strings need not outlive this call.
        if (h && h[0]) ice->server_hosts[i] = (char*)string_dup_cstr(h, allocator).value;
    }
    for (NetIceStream& s : ice->streams) s.retry_ms = 1000;
    net_ice_flush_outgoing(ice);
    return 1;
}

void net_ice_destroy(NetIce* ice) {
    // A null agent means that init failed or destroy already ran. The memset at the end makes a
    // second call harmless.
    if (!ice->agent) return;
    for (u32 i = 0; i < NET_ICE_MAX_SERVERS; i++) {
        NetIceStream* s = &ice->streams[i];
        if (s->stream) ice->stream_ops.close(ice->stream_ops.ctx, s->stream);
        net_ice_give(ice, s->buffer);
        net_ice_give(ice, ice->server_hosts[i]);
    }
    net_ice_give(ice, ice->stream_queue);
    net_ice_give(ice, ice->stream_buffers);
    net_ice_give(ice, ice->signals);
    net_ice_give(ice, ice->server_hosts);
    net_ice_give(ice, ice->send_buffers);
    net_ice_give(ice, ice->send_batch);
    // The pending buffers hang off the slots, so they go before the array that points to them. The
    // UDP socket itself is not closed here.
    for (u32 i = 0; i < ice->peer_count; i++) net_ice_give(ice, ice->peers[i].pending);
    net_ice_give(ice, ice->peers);
    net_ice_core_destroy(ice->agent);
    memset(ice, 0, sizeof *ice);
}

// One turn of the transport. Streams are read first so that the agent's update sees their frames,
// then its events become signalling lines and its datagrams go out. Held datagrams come last and
// can use a route found in this same turn. A now earlier than the stored one is ignored, so time
// does not run backwards.
void net_ice_update(NetIce* ice, u64 now) {
    if (now > ice->now) ice->now = now;
    net_ice_update_streams(ice);
    net_ice_core_update(ice->agent, ice->now);
    net_ice_pump_events(ice);
    net_ice_flush_outgoing(ice);
    net_ice_flush_pending(ice);
}

// The earlier of the agent's own wake time and the next reconnect of a stream that is down. Data
// arriving on an open stream is not foreseen here.
u64 net_ice_next_wake(const NetIce* ice) {
    u64 wake = net_ice_core_next_wake(ice->agent);
    for (u32 i = 0; ice->has_stream_ops && i < NET_ICE_MAX_SERVERS; i++) {
        const NetIceStream* s = &ice->streams[i];
        if (!s->stream && net_ice_core_server_uses_stream(ice->agent, i) && s->next_attempt < wake)
            wake = s->next_attempt;
    }
    return wake;
}

i32 net_ice_add_server(NetIce* ice, const NetIceServerDesc* server, const char* host) {
    i32 index = net_ice_core_add_server(ice->agent, server);
    if (index < 0) return -1;
    // If the new server set gathering going again, end lines not yet fetched would be wrong and
    // are taken back.
    if (!net_ice_core_gathering_done(ice->agent)) net_ice_withdraw_end_of_candidates(ice);
    if (host && host[0]) {
        // The entry may hold a name already, so that one is freed first. An absent or empty host
        // leaves it as it is.
        net_ice_give(ice, ice->server_hosts[index]);
        ice->server_hosts[index] = (char*)string_dup_cstr(host, ice->allocator).value;
    }
    net_ice_flush_outgoing(ice);
    return index;
}

// Opens a span in which servers are added. Queued end lines are taken back so that they do not
// overtake candidates still to come, and net_ice_gather_end closes the span.
void net_ice_gather_begin(NetIce* ice) {
    net_ice_core_hold_gathering(ice->agent);
    net_ice_withdraw_end_of_candidates(ice);
}

void net_ice_gather_end(NetIce* ice) {
    net_ice_core_release_gathering(ice->agent);
    net_ice_flush_outgoing(ice);
}

// ---- Peers ----

OsNetAddress net_ice_peer_open(NetIce* ice, const u32 options[2], i32* handle) {
    *handle = -1;
    for (u32 i = 0; i < ice->peer_count; i++) {
        NetIcePeerSlot* p = &ice->peers[i];
        if (p->in_use) continue;
        i32 h = net_ice_core_open_peer(ice->agent, options[0], options[1]);
        // Nothing in the slot has been changed yet, so a refusal leaves it free. The caller sees
        // handle -1 and a zero address, the same as when no slot is free.
        if (h < 0) return OsNetAddress{};
        // Makes every address given out for the slot's former peer stale.
        p->generation++;
        p->handle = (u32)h;
        p->route.kind = NET_ICE_ROUTE_NONE;
        p->pending_count = 0;
        p->active = 0;
        p->counted_kind = 0;
        p->in_use = 1;
        // The route was just reset by hand, so the next send must ask the agent even if its change
        // count has not moved.
        ice->changes_seen = net_ice_core_change_count(ice->agent) - 1;
        net_ice_send_credentials(ice, i);
        *handle = h;
        return net_ice_pseudo(i, p->generation);
    }
    return OsNetAddress{};
}

// Frees the slot but leaves handle, generation and the pending buffer in place. Lookups fail from
// here on because they test in_use. Signalling lines already queued for the peer are still handed
// out.
void net_ice_peer_close(NetIce* ice, u32 handle) {
    i32 slot = net_ice_slot_of_handle(ice, handle);
    if (slot < 0) return;
    NetIcePeerSlot* p = &ice->peers[slot];
    net_ice_core_close_peer(ice->agent, handle);
    if (p->counted_kind) {
        ice->on_path[p->counted_kind]--;
        // Only peers that were in use by the layer above count as ended on a path. Failed attempts
        // are counted in net_ice_pump_events.
        if (p->active) ice->ended_on_path[p->counted_kind]++;
    }
    p->in_use = 0;
    p->pending_count = 0;
}

void net_ice_peer_restart(NetIce* ice, u32 handle) {
    i32 slot = net_ice_slot_of_handle(ice, handle);
    if (slot < 0) return;
    // The restart comes first, so the lines sent next carry the credentials the agent holds after
    // it.
    net_ice_core_restart_peer(ice->agent, handle);
    net_ice_send_credentials(ice, (u32)slot);
}

static i32 net_ice_starts_with(String s, const char* prefix) {
    u32 n = (u32)strlen(prefix);
    // A String carries its length, so that is checked before the bytes are compared.
    return s.len >= n && memcmp(s.value, prefix, n) == 0;
}

// Takes one line from the other side and returns non-zero if it was understood. Trailing line
// breaks are stripped first, on the local copy of line only.
i32 net_ice_signal_recv(NetIce* ice, u32 handle, String line) {
    i32 slot = net_ice_slot_of_handle(ice, handle);
    if (slot < 0) return 0;
    while (line.len && (line.value[line.len - 1] == '\r' || line.value[line.len - 1] == '\n')) line.len--;
    if (line.len == sizeof NET_ICE_END - 1 && memcmp(line.value, NET_ICE_END, line.len) == 0) {
        net_ice_core_end_of_candidates(ice->agent, handle);
        return 1;
    }
    if (net_ice_starts_with(line, "ice-credentials ")) {
        // 16 is the length of the prefix with its blank. For "ice-credentials ab cd" the rest is
        // "ab cd", the blank sits at 2, and the password length is 5 - 2 - 1 = 2. A further blank
        // would stay in the password and be left to the validity check.
        String rest = {line.value + 16, line.len - 16};
        const char* blank = (const char*)memchr(rest.value, ' ', rest.len);
        if (!blank) return 0;
        String ufrag = {rest.value, (u32)(blank - rest.value)};
        String password = {blank + 1, (u32)(rest.value + rest.len - blank - 1)};
        if (!net_ice_credentials_valid(ufrag, password)) return 0;
        // Own credentials go back only on a result of 1. If both sides answered every credentials
        // line, they would keep answering each other.
        if (net_ice_core_set_remote_credentials(ice->agent, handle, ufrag, password) == 1) {
            net_ice_send_credentials(ice, (u32)slot);
        }
        return 1;
    }
    NetIceCandidate c;
    if (net_ice_candidate_parse(line, &c)) return net_ice_core_add_remote_candidate(ice->agent, handle, &c);
    if (net_ice_candidate_is_mdns(line)) net_ice_core_remote_mdns(ice->agent, handle);
    // A candidate line that could not be parsed still counts as understood, so a kind this side
    // cannot use is skipped and not reported as an error.
    return net_ice_starts_with(line, "candidate:");
}

// ---- The platform's TCP/TLS connections ----

static void* net_ice_tcp_open(void*, const OsNetAddress* server, const char* host, u32 tls) {
    // With TLS and a known host name the connection is made by name. In the other cases the
    // numeric address is written out as text, since os_tcp_connect takes a string.
    if (tls && host && host[0]) return os_tcp_connect(host, server->port, 1);
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    char* text = (char*)arena_push(arena, 64, 1, 1);
    net_address_to_text(server, text, 64);
    void* conn = os_tcp_connect(text, server->port, tls ? 1 : 0);
    temp_scope_end(scope);
    return conn;
}

static u32 net_ice_tcp_state(void*, void* stream) {
    u32 s = os_tcp_state((OsTcpConn*)stream);
    // Any state other than connecting or open becomes closed, which makes net_ice_update_streams
    // drop the connection and schedule a retry.
    return s == OS_TCP_CONNECTING ? NET_STREAM_CONNECTING : s == OS_TCP_OPEN ? NET_STREAM_OPEN : NET_STREAM_CLOSED;
}

static u32 net_ice_tcp_recv(void*, void* stream, void* buffer, u32 capacity) {
    return os_tcp_recv((OsTcpConn*)stream, buffer, capacity, nullptr);
}

static u32 net_ice_tcp_send(void*, void* stream, const void* bytes, u32 length) {
    OsTcpConn* c = (OsTcpConn*)stream;
    // Refuses bytes once more than 1 MiB would wait unsent, so a stalled server cannot make memory
    // grow without end. With 1048000 pending, 576 more are accepted and 577 are not. The sum is
    // 64-bit so it cannot wrap.
    if ((u64)os_tcp_send_pending(c) + length > 1048576) return 0;
    return os_tcp_send(c, bytes, length) ? 1 : 0;
}

static void net_ice_tcp_close(void*, void* stream) {
    os_tcp_close((OsTcpConn*)stream);
}

// Fills in the operations for the platform's own connections. They keep no state of their own, so
// ctx is null, and net_ice_init copies the table from its description.
void net_ice_stream_ops(NetStreamOps* out) {
    out->ctx = nullptr;
    out->open = net_ice_tcp_open;
    out->state = net_ice_tcp_state;
    out->recv = net_ice_tcp_recv;
    out->send = net_ice_tcp_send;
    out->close = net_ice_tcp_close;
}
