// The runtime's platform transport paths: a server's path slots, each with an endpoint of its own
// whose datagrams go through the attached path, attaching and detaching paths while the server
// runs, and the check that a player arriving on a path is the one its ticket was minted for.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/allocator_tlsf.h"
#include "lib/net/net_session.h"
#include "os/os_log.h"
#include "os/os_time.h"

#define NETCODE_PATH_HEAP_RESERVE (256ull << 20)
#define NETCODE_PATH_HEAP_COMMIT (1ull << 20)
#define NETCODE_PATH_DATAGRAM 1200u
#define NETCODE_PATH_RECEIVE 4096u

// The slot endpoint's socket: while a path is attached its functions serve; a free slot receives
// nothing and takes every send, so that its endpoint's sessions simply time out.
static u32 path_recv(void* context, NetDatagram* records, u32 count) {
    NetcodePathSlot* slot = (NetcodePathSlot*)context;
    if (!slot->in_use || !slot->path.socket.recv) return 0;
    return slot->path.socket.recv(slot->path.socket.context, records, count);
}

static u32 path_send(void* context, NetDatagram* records, u32 count) {
    NetcodePathSlot* slot = (NetcodePathSlot*)context;
    if (!slot->in_use || !slot->path.socket.send) return count;
    return slot->path.socket.send(slot->path.socket.context, records, count);
}

static void path_on_peer(void* context, const OsNetAddress* address, u32 active) {
    NetcodePathSlot* slot = (NetcodePathSlot*)context;
    if (slot->in_use && slot->path.socket.on_peer)
        slot->path.socket.on_peer(slot->path.socket.context, address, active);
}

void net_runtime_paths_open(NetcodeRuntime* rt, const NetEndpointDesc* options, u32 first) {
    const u32 paths = rt->options.paths;
    if (!paths) return;
    rt->path_slots = (NetcodePathSlot*)net_alloc(rt->alloc, sizeof(NetcodePathSlot) * paths);
    for (u32 i = 0; i < paths; i++) {
        NetcodePathSlot* slot = &rt->path_slots[i];
        slot->endpoint_index = first + i;
        slot->heap = tlsf_create_raw(NETCODE_PATH_HEAP_RESERVE, NETCODE_PATH_HEAP_COMMIT);
        tlsf_allocator(&slot->alloc, slot->heap);
        slot->endpoint = (NetEndpoint*)net_alloc(&slot->alloc, sizeof(NetEndpoint));
        NetSocket socket = {};
        socket.context = slot;
        socket.recv = path_recv;
        socket.send = path_send;
        socket.on_peer = path_on_peer;
        socket.receive_size = NETCODE_PATH_RECEIVE;
        NetEndpointDesc d = *options;
        d.quic.max_udp_payload = NETCODE_PATH_DATAGRAM;
        d.token_cache = rt->local_tokens ? rt->local_tokens : &rt->host.token_cache;
        d.endpoint_id = (u8)slot->endpoint_index;
        net_server_init(slot->endpoint, &d, &slot->alloc, &socket, rt->now_us, os_unix_time_ms() / 1000);
        rt->endpoints[slot->endpoint_index] = slot->endpoint;
    }
}

void net_runtime_paths_close(NetcodeRuntime* rt) {
    if (!rt->path_slots) return;
    for (u32 i = 0; i < rt->options.paths; i++) {
        NetcodePathSlot* slot = &rt->path_slots[i];
        net_endpoint_deinit(slot->endpoint);
        tlsf_destroy(slot->heap);
    }
    net_free(rt->alloc, rt->path_slots);
    rt->path_slots = nullptr;
}

i32 netcode_path_attach(NetcodeRuntime* rt, const NetcodePath* path) {
    if (!rt->server || !rt->opened) {
        QV_LOG_ERROR("netcode", "netcode_path_attach: a server or host once it is RUNNING");
        return -1;
    }
    for (u32 i = 0; i < rt->options.paths; i++) {
        NetcodePathSlot* slot = &rt->path_slots[i];
        if (slot->in_use) continue;
        slot->path = *path;
        slot->in_use = 1;
        return (i32)i;
    }
    QV_LOG_ERROR("netcode", "netcode_path_attach: every kept path slot is in use (NetcodeServerOptions.paths %)",
                 rt->options.paths);
    return -1;
}

void netcode_path_detach(NetcodeRuntime* rt, u32 index) {
    if (!rt->server || !rt->path_slots || index >= rt->options.paths || !rt->path_slots[index].in_use) return;
    NetcodePathSlot* slot = &rt->path_slots[index];
    NetEndpoint* e = slot->endpoint;
    for (u32 s = 0; s < e->slots_made; s++) {
        NetSession* session = &e->blocks[s / NET_SLOT_BLOCK][s % NET_SLOT_BLOCK];
        if (session->state == NET_SESSION_CONNECTING || session->state == NET_SESSION_OPEN)
            net_session_close(e, net_session_handle(session), "the platform transport closed");
    }
    net_endpoint_flush(e, rt->now_us);
    slot->in_use = 0;
    memset(&slot->path, 0, sizeof slot->path);
}

u32 netcode_path_check(NetcodeRuntime* rt, u32 endpoint, const NetEvent* ev) {
    if (ev->kind != NET_EVENT_CONNECTED || !rt->path_slots) return 0;
    for (u32 i = 0; i < rt->options.paths; i++) {
        NetcodePathSlot* slot = &rt->path_slots[i];
        // A detached slot has no verify function left, yet its endpoint still names the path it
        // served: a player arriving there cannot be checked and is turned away.
        if (slot->endpoint_index != endpoint) continue;
        if (slot->in_use && !slot->path.verify) return 0;
        OsNetAddress peer;
        if (slot->in_use && net_session_peer(slot->endpoint, ev->session, &peer) &&
            slot->path.verify(slot->path.user, &peer, ev->user_data, sizeof ev->user_data))
            return 0;
        QV_LOG_WARN("netcode", "netcode: a connection on platform path % is not the player its ticket was minted for",
                    i);
        net_session_close(slot->endpoint, ev->session, "not the ticket's player");
        return 1;
    }
    return 0;
}
