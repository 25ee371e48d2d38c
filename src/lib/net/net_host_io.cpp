// net_host_io.cpp: the host's sockets as its slots see them: receive (gathered datagrams first,
// then the slot's ready sockets, steering what belongs elsewhere into the forward queue), send
// (RSS socket, peer socket or outbound queue), peer sockets and the listening socket's side.
#include "lib/net/internal/net_host_io.h"

#include <string.h>

#include "os/os_log.h"

static u32 net_host_min(u32 a, u32 b) {
    return a < b ? a : b;
}

// The slot of a datagram read by `slot`; with RSS sockets a QUIC Initial or 0-RTT packet stays
// where it arrived (its connection id is the client's own choice).
static u32 net_host_target(const VadIzor* h, const NetHostSlot* slot, const u8* data, u32 length) {
    // Bits 0x30 hold the packet type of a QUIC version 1 long header: 0x00 is Initial, 0x10 is
    // 0-RTT and higher values are Handshake and Retry. A first byte of 0xC3 stays on this slot,
    // while 0xE0 is steered by byte 6, which by then holds an id issued by the slot that answered.
    if (h->mode == NET_HOST_RSS_SOCKETS && length && (data[0] & 0x80) && (data[0] & 0x30) <= 0x10) return slot->index;
    return net_host_steer(data, length, h->slot_count);
}

// 0 when the queue is full or the datagram too large: counted as a drop.
static i32 net_host_queue_push(const VadIzor* h, NetHostQueue* q, const OsNetAddress* peer, const u8* data, u32 length,
                               u32 target) {
    // Each record's buffer holds max_datagram bytes, so the length check is what keeps the copy
    // below within bounds.
    if (q->count == NET_HOST_QUEUE || length > h->max_datagram) {
        q->drops++;
        return 0;
    }
    NetDatagram* r = &q->records[q->count];
    memcpy(r->data, data, length);
    r->length = length;
    r->peer = *peer;
    q->targets[q->count++] = (u8)target;
    return 1;
}

// ---- peer map: open addressing by address hash, removal by backward shift ----

void net_host_peers_init(NetHostSlot* s, u32 capacity) {
    // The capacity must be a power of two, because probing wraps with capacity - 1 as a mask.
    // Entries have to start zeroed, as a null socket marks an empty one.
    s->peers = (NetHostPeer*)s->allocator.alloc(s->allocator.user, (u64)capacity * sizeof(NetHostPeer), 16, 1);
    s->peer_capacity = capacity;
    s->peer_count = 0;
}

static NetHostPeer* net_host_peer_find(NetHostSlot* s, const OsNetAddress* a) {
    // Also keeps slots without a map out of the probe, where a capacity of 0 would make a useless
    // mask. The loop itself ends because inserting keeps the map at most half full, so a probe
    // reaches an empty entry.
    if (!s->peer_count) return nullptr;
    u32 mask = s->peer_capacity - 1;
    for (u32 i = (u32)net_address_hash(a) & mask;; i = (i + 1) & mask) {
        NetHostPeer* p = &s->peers[i];
        if (!p->socket) return nullptr;
        if (os_net_address_eq(&p->address, a)) return p;
    }
}

// Does not look for an existing entry, so the caller must have searched for the address first.
// Growing replaces the array, which makes earlier NetHostPeer pointers into it invalid.
static void net_host_peer_insert(NetHostSlot* s, const NetHostPeer* peer) {
    // With 64 entries the 33rd peer triggers the growth, as 33 x 2 exceeds 64. The new map starts
    // with a count of 0 and the reinserted peers count themselves again; at double the size they
    // cannot trigger another growth.
    if ((s->peer_count + 1) * 2 > s->peer_capacity) {
        NetHostPeer* old = s->peers;
        u32 old_capacity = s->peer_capacity;
        net_host_peers_init(s, old_capacity * 2);
        for (u32 i = 0; i < old_capacity; i++) {
            if (old[i].socket) net_host_peer_insert(s, &old[i]);
        }
        s->allocator.free(s->allocator.user, old);
    }
    u32 mask = s->peer_capacity - 1;
    u32 i = (u32)net_address_hash(&peer->address) & mask;
    while (s->peers[i].socket) i = (i + 1) & mask;
    s->peers[i] = *peer;
    s->peer_count++;
}

// A lookup stops at the first empty entry, so a plain gap would hide peers stored behind it. Later
// entries of the run are moved back until an empty one is met. The entry is wiped first, so its
// socket must be closed before the call.
static void net_host_peer_remove(NetHostSlot* s, NetHostPeer* p) {
    u32 mask = s->peer_capacity - 1;
    u32 hole = (u32)(p - s->peers);
    s->peers[hole] = {};
    s->peer_count--;
    for (u32 i = (hole + 1) & mask; s->peers[i].socket; i = (i + 1) & mask) {
        u32 home = (u32)net_address_hash(&s->peers[i].address) & mask;
        // Entry i may move into the hole when its home is not in (hole, i] (cyclically).
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            // Example with capacity 8 and the hole at 2: an entry at 3 with home 2 moves (1 >= 1),
            // one at 4 with home 4 stays (0 < 2). The masked differences give the same answer when
            // the run wraps past the end.
            s->peers[hole] = s->peers[i];
            s->peers[i] = {};
            hole = i;
        }
    }
}

void net_host_peers_close(NetHostSlot* s) {
    for (u32 i = 0; i < s->peer_capacity; i++) {
        if (s->peers[i].socket) os_net_close(s->peers[i].socket);
    }
    if (s->peers) s->allocator.free(s->allocator.user, s->peers);
    s->peers = nullptr;
    s->peer_count = s->peer_capacity = 0;
}

// A session starts (active) or stops using a peer address.
static void net_host_on_peer(void* context, const OsNetAddress* address, u32 active) {
    NetHostSlot* s = (NetHostSlot*)context;
    VadIzor* h = s->host;
    // Sessions at one address share one socket, and refs counts them; the socket is closed when
    // the last one leaves.
    NetHostPeer* p = net_host_peer_find(s, address);
    if (active) {
        if (p) {
            p->refs++;
            return;
        }
        // Starts from the listener's bound address and port, so the peer keeps seeing the same
        // server address. The remote address ties the socket to this peer, and the flags replace
        // those of the listener.
        OsNetSocketDesc d = h->bind;
        d.remote = *address;
        d.flags = OS_NET_SOCK_PER_PEER;
        d.buffer_size = QV_KB(256);
        d.max_datagram = h->max_datagram;
        d.poller = s->poller;
        OsNetSocket* socket = os_net_open(&d, &s->allocator);
        if (!socket) {
            // Not fatal: with no map entry, replies to this peer go through the outbound queue and
            // its datagrams keep arriving on the listener. Only the first failure of a slot is
            // logged, the rest are just counted.
            if (s->peer_failures++ == 0) {
                QV_LOG_WARN("net", "net host: slot % keeps a peer on the listening socket (peer socket failed)",
                            s->index);
            }
            return;
        }
        NetHostPeer peer = {*address, socket, 1};
        net_host_peer_insert(s, &peer);
        return;
    }
    if (!p || --p->refs) return;
    // What the socket still holds goes to its slot by the next gather.
    for (;;) {
        u8 buffer[2048];
        OsNetDatagram d = {{}, buffer, 0, net_host_min(h->max_datagram, sizeof buffer), 0};
        if (!os_net_recv(p->socket, &d, 1)) break;
        // The target is worked out from each datagram, as one address can have connections on
        // several slots. A full forward queue drops it.
        net_host_queue_push(h, &s->forward, &d.peer, d.data, d.length, net_host_steer(d.data, d.length, h->slot_count));
    }
    os_net_poller_remove(s->poller, p->socket);
    os_net_close(p->socket);
    net_host_peer_remove(s, p);
}

// ---- the slot's NetSocket ----

static u32 net_host_recv(void* context, NetDatagram* records, u32 n) {
    NetHostSlot* s = (NetHostSlot*)context;
    VadIzor* h = s->host;
    u32 filled = 0;
    // This slot's gathered datagrams lie between its own offset and the next slot's, so slot jobs
    // on other lanes read other entries and need no lock.
    u32 end = h->slot_offsets[s->index + 1];
    while (filled < n && s->cursor < end) {
        const NetDatagram* g = &h->gather[h->gather_order[s->cursor++]];
        // A datagram larger than the record is dropped, never cut.
        if (g->length > records[filled].capacity) continue;
        memcpy(records[filled].data, g->data, g->length);
        records[filled].length = g->length;
        records[filled].peer = g->peer;
        records[filled].segment_size = 0;
        filled++;
        s->delivered++;
    }
    if (!s->polled) {
        s->polled = 1;
        s->ready_count = os_net_poller_wait(s->poller, 0, s->ready, NET_HOST_READY);
        s->ready_cursor = 0;
    }
    while (filled < n && s->ready_cursor < s->ready_count) {
        OsNetSocket* socket = s->ready[s->ready_cursor];
        u32 want = net_host_min(n - filled, NET_HOST_BATCH);
        OsNetDatagram batch[NET_HOST_BATCH];
        // Datagrams are received straight into the caller's buffers, behind the records already
        // filled, which saves a copy for those that stay on this slot.
        for (u32 i = 0; i < want; i++) batch[i] = {{}, records[filled + i].data, 0, records[filled + i].capacity, 0};
        u32 got = os_net_recv(socket, batch, want);
        s->read += got;
        u32 kept = 0;
        for (u32 i = 0; i < got; i++) {
            u32 target = net_host_target(h, s, batch[i].data, batch[i].length);
            if (target != s->index) {
                // The owning slot may be running on another lane, so nothing is given to it
                // directly. The datagram waits in this slot's queue until lane 0 gathers it in the
                // next receive pass.
                net_host_queue_push(h, &s->forward, &batch[i].peer, batch[i].data, batch[i].length, target);
                continue;
            }
            // Kept records move down by trading buffers: the caller sets every record's buffer
            // again before its next receive.
            NetDatagram* to = &records[filled + kept++];
            NetDatagram* from = &records[filled + i];
            // If the second of three datagrams belongs elsewhere, the third moves to record 1 and
            // record 2 gets the spare buffer. Trading instead of overwriting keeps every buffer
            // attached to exactly one record; a record that does not move trades with itself.
            u8* spare = to->data;
            to->data = from->data;
            from->data = spare;
            to->length = batch[i].length;
            to->peer = batch[i].peer;
            to->segment_size = batch[i].segment_size;
        }
        filled += kept;
        s->delivered += kept;
        // A short batch means the socket has been emptied. After a full one the cursor stays, so
        // the same socket is read again, in this call or in the next one if the records have run
        // out.
        if (got < want) s->ready_cursor++;
    }
    return filled;
}

// Returns how many records were taken from the front. Sending stops at the first short batch, so
// the untaken ones are always a tail the caller can keep in order.
static u32 net_host_send_on(OsNetSocket* socket, NetDatagram* records, u32 n) {
    u32 taken = 0;
    while (taken < n) {
        u32 want = net_host_min(n - taken, NET_HOST_BATCH);
        OsNetDatagram batch[NET_HOST_BATCH];
        for (u32 i = 0; i < want; i++) {
            const NetDatagram* r = &records[taken + i];
            batch[i] = {r->peer, r->data, r->length, r->length, r->segment_size};
        }
        u32 sent = os_net_send(socket, batch, want);
        taken += sent;
        if (sent < want) break;
    }
    return taken;
}

static u32 net_host_send_records(void* context, NetDatagram* records, u32 n) {
    NetHostSlot* s = (NetHostSlot*)context;
    VadIzor* h = s->host;
    if (h->mode == NET_HOST_RSS_SOCKETS) {
        u32 sent = net_host_send_on(s->rss_socket, records, n);
        s->sent += sent;
        if (sent < n) s->short_sends++;
        return sent;
    }
    u32 i = 0;
    while (i < n) {
        NetHostPeer* p = net_host_peer_find(s, &records[i].peer);
        if (p) {
            // Neighbouring records for the same peer go out together: peers A, A, B make one send
            // of two and one of one.
            u32 j = i + 1;
            while (j < n && os_net_address_eq(&records[j].peer, &p->address)) j++;
            u32 sent = net_host_send_on(p->socket, records + i, j - i);
            s->sent += sent;
            if (sent < j - i) {
                s->short_sends++;
                // Everything before this index was sent or queued, so the result is again a count
                // from the front, even when the records go to several peers.
                return i + sent;
            }
            i = j;
            continue;
        }
        // The listener is shared by all slots, so a slot job only queues for it, and net_host_send
        // sends after the jobs have ended. The payload is copied, so the caller's buffers are free
        // again on return.
        if (!net_host_queue_push(h, &s->outbound, &records[i].peer, records[i].data, records[i].length, s->index)) {
            return i;
        }
        i++;
    }
    return n;
}

// The context is a pointer to the slot, so the slot array must stay in place for as long as the
// endpoint uses this socket. Peer events are wired up only in the mode that has peer sockets.
NetSocket net_host_slot_socket(NetHostSlot* s) {
    NetSocket socket = {};
    socket.context = s;
    socket.recv = net_host_recv;
    socket.send = net_host_send_records;
    socket.local_address = s->host->local_address;
    socket.receive_size = s->host->max_datagram;
    socket.send_offload = 0;
    socket.on_peer = s->host->mode == NET_HOST_PEER_SOCKETS ? net_host_on_peer : nullptr;
    return socket;
}

// ---- the listening socket (peer sockets) ----

u32 net_host_gather_listener(VadIzor* h, u32 n) {
    // Reads into the gather buffers directly, after the n forwarded datagrams already there.
    // Reading ends at a short batch or a full area; in the second case the rest stays in the
    // socket for a later pass.
    while (n < NET_HOST_GATHER) {
        u32 want = net_host_min(NET_HOST_GATHER - n, NET_HOST_BATCH);
        OsNetDatagram batch[NET_HOST_BATCH];
        for (u32 i = 0; i < want; i++) batch[i] = {{}, h->gather[n + i].data, 0, h->max_datagram, 0};
        u32 got = os_net_recv(h->listener, batch, want);
        h->listener_read += got;
        for (u32 i = 0; i < got; i++) {
            NetDatagram* g = &h->gather[n + i];
            g->length = batch[i].length;
            g->peer = batch[i].peer;
            h->gather_targets[n + i] = (u8)net_host_steer(g->data, g->length, h->slot_count);
        }
        n += got;
        if (got < want) break;
    }
    return n;
}

void net_host_send_outbound(VadIzor* h) {
    for (u32 i = 0; i < h->slot_count; i++) {
        NetHostQueue* q = &h->slots[i].outbound;
        if (!q->count) continue;
        u32 sent = net_host_send_on(h->listener, q->records, q->count);
        h->listener_sent += sent;
        if (sent < q->count) h->listener_short++;
        // What was not sent stays at the front, in the queue's own buffers.
        for (u32 k = sent; k < q->count; k++) {
            // Payloads are copied and the data pointers left alone, so record k keeps its own
            // buffer. With 5 queued and 3 sent, records 3 and 4 move to 0 and 1, and they go out
            // first in the next send step.
            NetDatagram* to = &q->records[k - sent];
            const NetDatagram* from = &q->records[k];
            memmove(to->data, from->data, from->length);
            to->length = from->length;
            to->peer = from->peer;
        }
        q->count -= sent;
    }
}
