// net_host.cpp: the host: creation in one of its three modes, passes (begin, slot job, send),
// the gather and counting sort of datagrams by slot, and teardown. The sockets each slot
// receives and sends through live in net_host_io.cpp.
#include "lib/net/net_host.h"

#include <string.h>

#include <new>

#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/net/internal/net_host_io.h"
#include "lib/net/net_resume.h"
#include "lib/thread_context.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Turns a request for zero bytes into one byte, so callers need no special case for empty arrays.
// Callers count on the memory being zeroed: teardown and net_host_open_rss leave entries that were
// never set as null, and net_host_close_sockets tests for that.
static void* net_host_alloc(VadIzor* h, u64 size) {
    return h->allocator.alloc(h->allocator.user, size ? size : 1, 64, 1);
}

static void net_host_free(VadIzor* h, void* p) {
    if (p) h->allocator.free(h->allocator.user, p);
}

const char* net_host_mode_name(u32 mode) {
    switch (mode) {
        case NET_HOST_KERNEL_STEERED:
            return "kernel-steered";
        case NET_HOST_PEER_SOCKETS:
            return "peer sockets";
        case NET_HOST_RSS_SOCKETS:
            return "RSS sockets";
        default:
            return "none";
    }
}

// Byte 6 is where the destination connection id of a QUIC long header starts: one flag byte, four
// version bytes and one length byte come first. A short header has its id right after the flag
// byte. With 4 slots, an id byte of 2 gives slot 2 and a client-chosen byte of 10 also gives 10 %
// 4 = 2. An id issued by slot i begins with i, which is below slot_count, so the modulo leaves it
// alone.
u32 net_host_steer(const u8* data, u32 length, u32 slot_count) {
    if (length == 0) return 0;
    u32 at = (data[0] & 0x80) ? 6 : 1;
    return length > at ? data[at] % slot_count : 0;
}

// Each record keeps its own max_datagram-sized piece of one buffer block, and later code copies
// payloads instead of moving these pointers. The memory comes from the slot's heap and goes away
// with it, so there is no matching free.
static void net_host_queue_init(VadIzor* h, NetHostSlot* s, NetHostQueue* q) {
    q->records = (NetDatagram*)s->allocator.alloc(s->allocator.user, NET_HOST_QUEUE * sizeof(NetDatagram), 16, 1);
    q->buffers = (u8*)s->allocator.alloc(s->allocator.user, (u64)NET_HOST_QUEUE * h->max_datagram, 16, 0);
    q->targets = (u8*)s->allocator.alloc(s->allocator.user, NET_HOST_QUEUE, 16, 1);
    for (u32 i = 0; i < NET_HOST_QUEUE; i++) q->records[i].data = q->buffers + (u64)i * h->max_datagram;
}

// Sockets and pollers of every slot, the listening and RSS sockets; safe on a partly made host.
static void net_host_close_sockets(VadIzor* h) {
    // Entry 0 is the listener itself, which is closed separately at the end; starting at 0 would
    // close it twice.
    for (u32 i = 1; i < h->rss_count; i++) {
        if (h->rss[i]) os_net_close(h->rss[i]);
    }
    for (u32 i = 0; i < h->slot_count; i++) {
        NetHostSlot* s = &h->slots[i];
        if (h->udps) net_udp_socket_close(&h->udps[i]);
        net_host_peers_close(s);
        if (s->poller) {
            // In RSS mode the listener was added to slot 0's poller, so it has to leave that
            // poller before the poller is destroyed. In the other modes it belongs to no poller.
            if (i == 0 && h->listener && h->mode == NET_HOST_RSS_SOCKETS) os_net_poller_remove(s->poller, h->listener);
            os_net_poller_destroy(s->poller);
            s->poller = nullptr;
        }
    }
    if (h->listener) os_net_close(h->listener);
    h->listener = nullptr;
}

// Order matters here. Endpoints go first, while the sockets and slot allocators they were made
// with still exist. Sockets follow, since closing the peer map frees memory through the slot's
// allocator, and only then are the heaps destroyed. endpoints_made is 0 when creation failed
// before any endpoint was initialised.
static void net_host_release(VadIzor* h, u32 endpoints_made) {
    for (u32 i = 0; i < endpoints_made; i++) net_endpoint_deinit(&h->endpoints[i]);
    net_host_close_sockets(h);
    for (u32 i = 0; i < h->slot_count; i++) {
        if (h->slots[i].heap) tlsf_destroy(h->slots[i].heap);
    }
    if (h->owns_token_cache) net_token_cache_free(&h->token_cache);
    net_host_free(h, h->gather);
    net_host_free(h, h->gather_buffers);
    net_host_free(h, h->gather_targets);
    net_host_free(h, h->gather_order);
    net_host_free(h, h->slot_offsets);
    net_host_free(h, h->rss);
    net_host_free(h, h->udps);
    net_host_free(h, h->endpoints);
    net_host_free(h, h->slots);
    net_host_free(h, h->claims);
    // The allocator outlives the wipe, while the null endpoints pointer left behind makes a later
    // net_host_destroy return at once.
    Allocator a = h->allocator;
    memset((void*)h, 0, sizeof *h);
    h->allocator = a;
}

// Kernel-steered: one socket per slot in a group the kernel steers. 1 on success.
static i32 net_host_open_group(VadIzor* h, const OsNetSocketDesc* desc, NetSocket* sockets) {
    h->udps = (NetUdpSocket*)net_host_alloc(h, (u64)h->slot_count * sizeof(NetUdpSocket));
    if (net_udp_socket_open_group(h->udps, h->slot_count, desc, &h->allocator, sockets)) {
        h->local_address = sockets[0].local_address;
        return 1;
    }
    // The array must be null after a failure, because net_host_close_sockets takes a non-null udps
    // to mean that every slot has a socket there. In mode 0 creation goes on to try a listener
    // after this.
    net_host_free(h, h->udps);
    h->udps = nullptr;
    return 0;
}

// RSS sockets 1 .. count - 1 on the bound port, each in the poller of slot i mod slot count.
static i32 net_host_open_rss(VadIzor* h, const OsNetSocketDesc* desc) {
    // There are at least as many sockets as slots, so that every slot has one to poll and send on.
    // With 4 slots and 16 CPUs, slot 1 polls sockets 1, 5, 9 and 13.
    h->rss_count = os_cpu_count();
    if (h->rss_count < h->slot_count) h->rss_count = h->slot_count;
    h->rss = (OsNetSocket**)net_host_alloc(h, (u64)h->rss_count * sizeof(OsNetSocket*));
    h->rss[0] = h->listener;
    if (!os_net_poller_add(h->slots[0].poller, h->listener)) return 0;
    u64 each = desc->buffer_size ? desc->buffer_size : QV_MB(4);
    // The buffer space of one socket per slot is spread over all the RSS sockets, with a floor of
    // 512 KiB. For example, 4 slots at 4 MiB over 16 sockets get 1 MiB each, while 2 slots over 32
    // sockets would get 256 KiB and are raised to 512 KiB.
    u64 buffer = (u64)h->slot_count * each / h->rss_count;
    if (buffer < QV_KB(512)) buffer = QV_KB(512);
    for (u32 i = 1; i < h->rss_count; i++) {
        OsNetSocketDesc d = h->bind;
        d.flags |= OS_NET_SOCK_RSS;
        d.cpu = (u16)i;
        d.buffer_size = (u32)buffer;
        d.poller = h->slots[i % h->slot_count].poller;
        h->rss[i] = os_net_open(&d, &h->allocator);
        if (!h->rss[i]) {
            QV_LOG_ERROR("net", "net host: RSS socket % of % failed", i, h->rss_count);
            return 0;
        }
    }
    // Socket j is polled by slot j, as j is below slot_count, so a slot sends on a socket that it
    // also reads.
    for (u32 j = 0; j < h->slot_count; j++) h->slots[j].rss_socket = h->rss[j];
    return 1;
}

i32 net_host_create(VadIzor* h, const NetHostDesc* desc, Allocator* allocator, u64 now, u64 wall_s) {
    memset((void*)h, 0, sizeof *h);
    h->allocator = *allocator;
    u32 slots = desc->slot_count ? desc->slot_count : lane_count();
    if (slots < 1) slots = 1;
    if (slots > NET_HOST_SLOTS_MAX) slots = NET_HOST_SLOTS_MAX;
    h->slot_count = slots;
    h->endpoints = (NetEndpoint*)net_host_alloc(h, (u64)slots * sizeof(NetEndpoint));
    h->slots = (NetHostSlot*)net_host_alloc(h, (u64)slots * sizeof(NetHostSlot));
    h->claims = (std::atomic<u32>*)net_host_alloc(h, (u64)slots * sizeof(std::atomic<u32>));
    for (u32 i = 0; i < slots; i++) new (&h->claims[i]) std::atomic<u32>(0);
    h->max_datagram = desc->socket.max_datagram ? desc->socket.max_datagram : 2048;
    OsNetSocketDesc sd = desc->socket;
    sd.max_datagram = h->max_datagram;
    sd.poller = nullptr;

    // Scratch array for the sockets of a kernel-steered group. Each path out of this function
    // below has to free it, because net_host_release does not know about it.
    NetSocket* group = (NetSocket*)net_host_alloc(h, (u64)slots * sizeof(NetSocket));
    // Mode 0 tries the steered group first and falls through to a listener when that fails. An
    // explicit request for kernel steering skips the listener branch, which leaves h->mode at 0
    // and makes creation fail.
    if ((desc->mode == 0 || desc->mode == NET_HOST_KERNEL_STEERED) && net_host_open_group(h, &sd, group)) {
        h->mode = NET_HOST_KERNEL_STEERED;
    } else if (desc->mode != NET_HOST_KERNEL_STEERED) {
        OsNetSocketDesc ld = sd;
        ld.flags |= OS_NET_SOCK_RSS;
        ld.cpu = 0;
        h->listener = os_net_open(&ld, &h->allocator);
        if (h->listener) {
            h->local_address = os_net_local_address(h->listener);
            h->bind = sd;
            // The requested port may be 0, so the port really bound is written back; RSS and peer
            // sockets opened later from this descriptor then share the listener's port.
            h->bind.local.port = h->local_address.port;
            u32 rss = (os_net_flags(h->listener) & OS_NET_FLAG_RSS) != 0;
            h->mode = desc->mode ? desc->mode : rss ? (u32)NET_HOST_RSS_SOCKETS : (u32)NET_HOST_PEER_SOCKETS;
            // RSS sockets asked for by name are refused when the listener did not get the RSS
            // flag; with mode 0 the same listener would serve as peer sockets instead.
            if (h->mode == NET_HOST_RSS_SOCKETS && !rss) h->mode = 0;
        }
    }
    if (!h->mode) {
        net_host_free(h, group);
        net_host_release(h, 0);
        return 0;
    }
    // Only the modes that steer in user space need a gather area. The offsets have one entry more
    // than there are slots, so that slot i's range always ends at entry i + 1.
    if (h->mode != NET_HOST_KERNEL_STEERED) {
        h->gather = (NetDatagram*)net_host_alloc(h, NET_HOST_GATHER * sizeof(NetDatagram));
        h->gather_buffers = (u8*)net_host_alloc(h, (u64)NET_HOST_GATHER * h->max_datagram);
        h->gather_targets = (u8*)net_host_alloc(h, NET_HOST_GATHER);
        h->gather_order = (u32*)net_host_alloc(h, NET_HOST_GATHER * sizeof(u32));
        h->slot_offsets = (u32*)net_host_alloc(h, ((u64)slots + 1) * sizeof(u32));
        for (u32 i = 0; i < NET_HOST_GATHER; i++) h->gather[i].data = h->gather_buffers + (u64)i * h->max_datagram;
    }

    NetEndpointDesc ed = desc->endpoint;
    // One token cache serves all slots, so a token used on one slot is known on the others. It is
    // sized for four times the sessions but at least 64: 10 sessions give 64, 100 give 400. A
    // cache passed in by the caller stays the caller's, and owns_token_cache keeps teardown from
    // freeing it.
    if (!ed.token_cache) {
        u32 expected = ed.max_sessions * 4 > 64 ? ed.max_sessions * 4 : 64;
        net_token_cache_init(&h->token_cache, &h->allocator, expected);
        h->owns_token_cache = 1;
        ed.token_cache = &h->token_cache;
    }
    ed.shared_session_count = &h->session_count;
    u64 reserve = desc->arena_reserve;
    if (!reserve) {
        // Sessions per slot are rounded up. 8192 sessions on 4 slots give 2048 x 256 KiB = 512 MiB
        // for each heap, while 1000 sessions give only 62.5 MiB and get the 256 MiB minimum.
        u64 per_slot = ((u64)ed.max_sessions + slots - 1) / slots * QV_KB(256);
        reserve = per_slot > QV_MB(256) ? per_slot : QV_MB(256);
    }

    for (u32 i = 0; i < slots; i++) {
        NetHostSlot* s = &h->slots[i];
        s->host = h;
        s->index = i;
        // Reserved address space only: pages are committed as the heap grows.
        s->heap = TLSF_CREATE(reserve, QV_MB(1));
        tlsf_allocator(&s->allocator, s->heap);
        if (h->mode == NET_HOST_KERNEL_STEERED) continue;
        s->poller = os_net_poller_create(&s->allocator);
        s->ready = (OsNetSocket**)s->allocator.alloc(s->allocator.user, NET_HOST_READY * sizeof(OsNetSocket*), 16, 1);
        net_host_queue_init(h, s, &s->forward);
        if (h->mode == NET_HOST_PEER_SOCKETS) {
            net_host_peers_init(s, 64);
            net_host_queue_init(h, s, &s->outbound);
        }
    }
    // This has to follow the loop above, because each RSS socket is opened into the poller of its
    // slot.
    if (h->mode == NET_HOST_RSS_SOCKETS && !net_host_open_rss(h, &sd)) {
        net_host_free(h, group);
        net_host_release(h, 0);
        return 0;
    }

    for (u32 i = 0; i < slots; i++) {
        NetEndpointDesc d = ed;
        d.endpoint_id = (u8)i;  // the QUIC server's connection ids begin with it
        NetSocket socket = h->mode == NET_HOST_KERNEL_STEERED ? group[i] : net_host_slot_socket(&h->slots[i]);
        net_server_init(&h->endpoints[i], &d, &h->slots[i].allocator, &socket, now, wall_s);
        h->endpoints[i].host_slot = &h->slots[i];
    }
    net_host_free(h, group);
    QV_LOG_INFO("net", "net host: % slots on port %, %", slots, h->local_address.port, net_host_mode_name(h->mode));
    return 1;
}

// Every slot's forward queue, then (peer sockets) the listening socket, into the gather area,
// sorted by slot with a counting sort; each slot's cursor starts at its offset.
static void net_host_gather(VadIzor* h) {
    u32 n = 0;
    for (u32 i = 0; i < h->slot_count; i++) {
        NetHostQueue* q = &h->slots[i].forward;
        for (u32 j = 0; j < q->count; j++) {
            if (n == NET_HOST_GATHER) {
                // The area is full: what is left in the forward queues is counted and lost, since
                // every queue is emptied below either way. Forwarded datagrams are taken before
                // the listener is read, so they get the space first.
                q->drops++;
                continue;
            }
            NetDatagram* g = &h->gather[n];
            memcpy(g->data, q->records[j].data, q->records[j].length);
            g->length = q->records[j].length;
            g->peer = q->records[j].peer;
            h->gather_targets[n++] = q->targets[j];
        }
        q->count = 0;
    }
    if (h->mode == NET_HOST_PEER_SOCKETS) n = net_host_gather_listener(h, n);
    if (n == NET_HOST_GATHER) h->gathers_full++;
    h->gathered = n;
    u32* offsets = h->slot_offsets;
    memset(offsets, 0, ((u64)h->slot_count + 1) * sizeof(u32));
    // Counts are stored one entry late so that the running sum gives start offsets. For targets 2,
    // 0, 2, 1 on 3 slots the counts are 0, 1, 1, 2, the offsets become 0, 1, 2, 4 and the order is
    // 1, 3, 0, 2. Slot 2 then reads entries 2 and 3, still in arrival order.
    for (u32 k = 0; k < n; k++) offsets[h->gather_targets[k] + 1]++;
    for (u32 i = 0; i < h->slot_count; i++) offsets[i + 1] += offsets[i];
    for (u32 i = 0; i < h->slot_count; i++) h->slots[i].cursor = offsets[i];
    // The cursors double as fill positions, then go back to their offsets.
    for (u32 k = 0; k < n; k++) h->gather_order[h->slots[h->gather_targets[k]].cursor++] = k;
    for (u32 i = 0; i < h->slot_count; i++) h->slots[i].cursor = offsets[i];
}

void net_host_begin(VadIzor* h, u64 now, u32 kind) {
    h->pass++;
    if (h->pass == 0) h->pass = 1;  // 0 is the never-claimed word
    h->pass_time = now;
    h->pass_kind = kind;
    // A flush pass reads nothing, so forwarded datagrams stay queued until the next receive pass.
    // Kernel-steered hosts have no gather arrays to touch.
    if (kind != NET_HOST_PASS_RECEIVE || h->mode == NET_HOST_KERNEL_STEERED) return;
    bool forwarded = false;
    for (u32 i = 0; i < h->slot_count && !forwarded; i++) forwarded = h->slots[i].forward.count != 0;
    if (h->mode == NET_HOST_PEER_SOCKETS || forwarded) {
        net_host_gather(h);
    } else {
        // Nothing to hand out, but the offsets of the last gather must still be cleared: with them
        // in place, net_host_recv would deliver the old datagrams again.
        memset(h->slot_offsets, 0, ((u64)h->slot_count + 1) * sizeof(u32));
        for (u32 i = 0; i < h->slot_count; i++) h->slots[i].cursor = 0;
        h->gathered = 0;
    }
}

static void net_host_run_slot(VadIzor* h, u32 i) {
    NetEndpoint* e = &h->endpoints[i];
    NetHostSlot* s = &h->slots[i];
    u64 start = os_now_ns();
    if (h->pass_kind == NET_HOST_PASS_RECEIVE) {
        // Lets net_host_recv poll the slot's sockets once in this pass, however many times the
        // endpoint calls it.
        s->polled = 0;
        net_endpoint_update(e, h->pass_time);
        s->receive_ns += os_now_ns() - start;
    } else {
        net_endpoint_flush(e, h->pass_time);
        s->flush_ns += os_now_ns() - start;
    }
}

// Each lane walks all slots once, wrapping at the end: from start 6 of 8 slots, k = 3 gives slot
// 1. A lane that finishes early thus picks up slots that others have not reached. The modulo on
// start covers a range that begins at count, as may happen with more lanes than slots.
void net_host_slots(VadIzor* h, u32 lane, u32 lanes) {
    u32 count = h->slot_count;
    // Lanes start at different slots so that they rarely contend for the same claim word.
    u32 start = range_begin(range_split(lane, lanes ? lanes : 1, count)) % count;
    for (u32 k = 0; k < count; k++) {
        u32 i = start + k < count ? start + k : start + k - count;
        u32 seen = h->claims[i].load(std::memory_order_acquire);
        if (seen == h->pass) continue;
        // Of the lanes that saw the old pass number, exactly one succeeds in the exchange and runs
        // the slot. The claim is set before the job runs, so it means taken, not finished; the
        // barrier in net_host_run is what tells that all jobs are done.
        if (!h->claims[i].compare_exchange_strong(seen, h->pass, std::memory_order_acq_rel)) continue;
        net_host_run_slot(h, i);
    }
}

void net_host_send(VadIzor* h) {
    if (h->mode == NET_HOST_PEER_SOCKETS) net_host_send_outbound(h);
    if (h->pass_kind != NET_HOST_PASS_RECEIVE) return;
    // A moving session's new connection is steered by its connection id, so it may land on
    // another slot than its WebSocket: ATTACHes are matched here, over all slots at once.
    for (u32 i = 0; i < h->slot_count; i++) {
        // One pending endpoint is enough, as the match is given the whole array and needs to run
        // only once.
        if (h->endpoints[i].pending_attach) {
            net_resume_match(h->endpoints, h->slot_count);
            return;
        }
    }
}

void net_host_run(VadIzor* h, u64 now, u32 kind) {
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    u32 lanes = ctx ? ctx->lanes : 1;
    if (lane == 0) net_host_begin(h, now, kind);
    // Slot jobs read the pass number, kind and gathered ranges that lane 0 has just written, so no
    // lane may start before this point. Every lane of the scope must therefore call net_host_run;
    // without a thread context it runs as a single lane with no barriers.
    if (lanes > 1) LANE_SYNC();
    net_host_slots(h, lane, lanes);
    // Every slot job ends before lane 0 sends what they queued.
    if (lanes > 1) LANE_SYNC();
    if (lane == 0) net_host_send(h);
    // Holds the other lanes until lane 0 is done, since the send step still works on the endpoints
    // and queues of every slot.
    if (lanes > 1) LANE_SYNC();
}

void net_host_update(VadIzor* h, u64 now) {
    net_host_run(h, now, NET_HOST_PASS_RECEIVE);
}

void net_host_flush(VadIzor* h, u64 now) {
    net_host_run(h, now, NET_HOST_PASS_FLUSH);
}

NetEndpoint* net_host_endpoint(VadIzor* h, u32 i) {
    return i < h->slot_count ? &h->endpoints[i] : nullptr;
}

u64 net_host_next_wake(const VadIzor* h) {
    u64 wake = ~0ull;
    for (u32 i = 0; i < h->slot_count; i++) {
        u64 w = net_endpoint_next_wake(&h->endpoints[i]);
        if (w < wake) wake = w;
    }
    return wake;
}

void net_host_destroy(VadIzor* h) {
    // Covers a host whose creation failed and one already destroyed, both of which were zeroed by
    // net_host_release.
    if (!h->endpoints) return;
    net_host_release(h, h->slot_count);
}
