// Fuzz entry for what a qv/1 peer sends on a session: the first input byte picks where the rest
// goes. 0: the control stream of a server session still before HELLO; 1: the control stream of an
// open server session; 2: a data stream of an open server session; 3: the control stream of a
// client session waiting for WELCOME; 4: one control frame, kind from byte 1, body the rest.
// Whatever the bytes, the session's state stays one of its five, its buffered byte count matches
// its streams, and the messages of one input stay within the update's budget. The test
// net_session_fuzz_test.cpp drives it with seeded mutation loops; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include "net_session_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "lib/net/net_session.h"

static void net_fuzz_check(bool ok) {
    if (!ok) abort();
}

// The endpoints' allocator takes back what they free (a session record and its streams per input),
// as the runtime's heaps do: a standalone fuzzer runs for millions of inputs in constant memory.
struct NetFuzzWorld {
    TlsfHeap* heap;
    Allocator alloc;
    NetEndpoint server, client;
};

static NetFuzzWorld* net_fuzz_world() {
    static NetFuzzWorld* w = [] {
        NetFuzzWorld* n = new NetFuzzWorld;
        n->heap = tlsf_create_raw(QV_MB(512), QV_MB(1));
        tlsf_allocator(&n->alloc, n->heap);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.max_message_size = 4096;  // small, so the limits are reached by short inputs
        net_server_init(&n->server, &d, &n->alloc, nullptr, 1000000, 1766016100);
        OsNetAddress peer = {};
        peer.family = OS_NET_FAMILY_IPV4;
        peer.port = 1;
        net_client_init(&n->client, &d, &n->alloc, nullptr, &peer, nullptr, 0, nullptr, 1000000, 1766016100);
        return n;
    }();
    return w;
}

static void net_fuzz_reset(NetEndpoint* e) {
    arena_reset(e->arena);
    e->message_count = e->message_read = 0;
    e->message_bytes = 0;
    NetEvent ev;
    while (net_endpoint_poll_event(e, &ev)) {
    }
}

static u32 net_fuzz_buffered(const NetSession* s) {
    u32 sum = 0;
    for (u32 i = 0; s->streams.slots && i <= s->streams.mask; i++) {
        const NetStreamIn* in = (const NetStreamIn*)s->streams.slots[i].value;
        if (in) sum += in->length;
    }
    return sum;
}

int net_session_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    NetFuzzWorld* w = net_fuzz_world();
    u32 mode = data[0] % 5;
    NetEndpoint* e = mode == 3 ? &w->client : &w->server;
    net_fuzz_reset(e);
    NetSession* s = mode == 3 ? net_session_get(e, e->main_session) : net_session_alloc(e, nullptr);
    net_fuzz_check(s != nullptr);
    QuicConn* conn = s->quic;
    s->quic = nullptr;  // the bytes reach the protocol directly; nothing goes on a wire
    if (mode == 3) s->state = NET_SESSION_CONNECTING;
    if (mode == 1 || mode == 2) s->state = NET_SESSION_OPEN;
    const u8* body = data + 1;
    u32 length = (u32)size - 1;
    if (mode == 4) {
        if (length) net_session_control(e, s, body[0], body + 1, length - 1);
    } else {
        NetStreamIn* in = (NetStreamIn*)e->allocator->alloc(e->allocator->user, sizeof(NetStreamIn), 16, 1);
        in->id = mode == 2 ? 2 : 0;
        in->channel = -1;
        in->control = mode != 2;
        quic_map_set(&s->streams, in->id, in);
        // Split the input at a few places, as reads would.
        u32 at = 0, step = length / 3 + 1;
        while (at < length && s->state != NET_SESSION_CLOSED) {
            u32 n = length - at < step ? length - at : step;
            net_session_stream_bytes(e, s, in, body + at, n);
            at += n;
        }
    }
    net_fuzz_check(s->state <= NET_SESSION_CLOSED);
    net_fuzz_check(s->recv_buffered == net_fuzz_buffered(s));
    net_fuzz_check(e->message_bytes <= NET_UPDATE_MESSAGE_BUDGET);
    for (u32 i = 0; i < e->message_count; i++) {
        net_fuzz_check(e->messages[i].channel < NET_CHANNELS);
        net_fuzz_check(e->messages[i].length <= e->desc.max_message_size);
    }
    s->quic = conn;
    if (mode == 3) {
        // The client keeps its one main slot: reset it for the next input.
        net_session_free(e, s);
        NetSession* again = net_session_alloc(e, conn);
        e->main_session = net_session_handle(again);
        e->admitted = 0;
    } else {
        net_session_free(e, s);
        e->admitted = 0;
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_session_fuzz_one(data, size);
}
#endif
