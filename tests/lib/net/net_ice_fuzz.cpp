// Fuzz entry for what a remote side sends to ICE: the first input byte picks where the rest goes.
// 0: a UDP datagram from the peer's address; 1: a datagram from the TURN server's address;
// 2: bytes on the TURN server's stream; 3: signalling lines (split at line feeds) for the peer.
// The agent is controlled, knows the peer's credentials and has one remote candidate, so requests
// that pass integrity reach the check engine (local ufrag "fuzzfuzz", password
// "fuzzpasswordfuzzpassword"). Whatever the bytes, every table stays within its
// limit and the outgoing ring holds only datagrams of at most 576 bytes. The test
// net_ice_fuzz_test.cpp drives it with seeded mutation loops; linked alone with -fsanitize=fuzzer
// and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include "net_ice_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/memory.h"
#include "lib/net/net_ice.h"

static void net_ice_fuzz_check(bool ok) {
    if (!ok) abort();
}

static OsNetAddress net_ice_fuzz_addr(u8 a, u8 b, u8 c, u8 d, u16 port) {
    OsNetAddress x = {};
    x.family = OS_NET_FAMILY_IPV4;
    x.port = port;
    x.address[0] = a, x.address[1] = b, x.address[2] = c, x.address[3] = d;
    return x;
}

static u32 net_ice_fuzz_null_io(void*, NetDatagram*, u32) {
    return 0;
}

static u32 net_ice_fuzz_stream_state(void*, void*) {
    return NET_STREAM_OPEN;
}

int net_ice_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    OsNetAddress host = net_ice_fuzz_addr(10, 0, 0, 2, 5000), peer = net_ice_fuzz_addr(10, 0, 0, 9, 6000);
    NetIceServerDesc turn = {};
    turn.kind = NET_ICE_SERVER_TURN;
    turn.transport = data[0] % 4 == 2 ? NET_ICE_TRANSPORT_TCP : NET_ICE_TRANSPORT_UDP;
    turn.address = net_ice_fuzz_addr(192, 0, 2, 1, 3478);
    turn.username = "u";
    turn.username_length = 1;
    turn.password = "p";
    turn.password_length = 1;
    static u32 dummy;
    NetStreamOps ops = {};
    ops.open = [](void*, const OsNetAddress*, const char*, u32) -> void* { return &dummy; };
    ops.state = net_ice_fuzz_stream_state;
    ops.recv = [](void*, void*, void*, u32) -> u32 { return 0; };
    ops.send = [](void*, void*, const void*, u32) -> u32 { return 1; };
    ops.close = [](void*, void*) {};
    u8 seed[32] = {};
    NetIceDesc d = {};
    d.socket.recv = net_ice_fuzz_null_io;
    d.socket.send = net_ice_fuzz_null_io;
    d.socket.local_address = host;
    d.agent.addresses = &host;
    d.agent.address_count = 1;
    d.agent.servers = &turn;
    d.agent.server_count = 1;
    d.agent.seed = seed;
    d.stream_ops = &ops;
    NetIce ice;
    net_ice_init(&ice, &d, &alloc, 1000);
    net_ice_update(&ice, 2000);
    NetIceCore* agent = net_ice_core(&ice);
    const u32 options[2] = {0, 0};
    i32 handle;
    net_ice_peer_open(&ice, options, &handle);
    // Known local credentials, so seeds can carry requests that pass integrity.
    NetIcePeer* own = &agent->peers[handle & 0xFFFF];
    memcpy(own->local_ufrag, "fuzzfuzz", 8);
    memcpy(own->local_password, "fuzzpasswordfuzzpassword", 24);
    net_ice_core_set_remote_credentials(agent, (u32)handle, String{"abcd", 4}, String{"0123456789abcdefghijkl", 22});
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_HOST;
    c.address = peer;
    c.priority = 2130706431;
    memcpy(c.foundation, "1", 2);
    net_ice_core_add_remote_candidate(agent, (u32)handle, &c);
    const u8* body = data + 1;
    u32 n = (u32)size - 1;
    u32 mode = data[0] % 4;
    if (mode == 3) {
        for (u32 at = 0; at < n;) {
            const u8* lf = (const u8*)memchr(body + at, '\n', n - at);
            u32 end = lf ? (u32)(lf - body) : n;
            net_ice_signal_recv(&ice, (u32)handle, String{(const char*)body + at, end - at});
            at = end + 1;
        }
    } else if (n) {
        NetIceInbound in = {};
        in.from_stream = mode == 2;
        in.source = mode == 0 ? peer : turn.address;
        in.data = body;
        in.length = n;
        NetIcePayload p;
        i32 r = net_ice_core_receive(agent, &in, 3000, &p);
        net_ice_fuzz_check(r >= NET_ICE_CONSUMED && r <= NET_ICE_NOT_OURS);
        if (r == NET_ICE_APPLICATION) net_ice_fuzz_check(p.data >= body && p.data + p.length <= body + n);
    }
    for (u64 t = 4000; t < 10000000; t += 1000000) net_ice_update(&ice, t);
    net_ice_fuzz_check(agent->local_count <= NET_ICE_MAX_LOCALS && agent->out_count <= NET_ICE_OUT_RING);
    for (u32 i = 0; i < agent->peer_capacity; i++) {
        const NetIcePeer* p = &agent->peers[i];
        net_ice_fuzz_check(p->remote_count <= NET_ICE_MAX_REMOTES && p->pair_count <= NET_ICE_MAX_PAIRS);
        for (u32 k = 0; k < p->pair_count; k++) {
            net_ice_fuzz_check(p->pairs[k].local < agent->local_count && p->pairs[k].remote < p->remote_count);
        }
        net_ice_fuzz_check(p->selected < (i32)p->pair_count && p->nominating < (i32)p->pair_count);
    }
    NetIceDatagram out;
    while (net_ice_core_next_datagram(agent, &out)) net_ice_fuzz_check(out.length > 0 && out.length <= NET_ICE_OUT_MAX);
    net_ice_destroy(&ice);
    arena_destroy(arena);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_ice_fuzz_one(data, size);
}
#endif
