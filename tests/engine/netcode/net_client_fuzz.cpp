// Fuzz entries for what a client receives from outside: server messages and pasted join tickets.
// net_client_fuzz_one reads [u16 LE length][message] records, hands each to net_client_receive of a
// client over the server tests' fixed registry (64 ghost ids) and runs one client step after each;
// whatever the bytes, nothing traps, the queues and slots stay within their caps, and every live
// slot names a registered type with a ring. net_ticket_fuzz_one parses the bytes as a ticket and as
// hex text; a ticket that parses has fields that add up to its length. The NetClientFuzz tests
// drive both with fixed-seed mutation loops; linked alone with -fsanitize=fuzzer and
// QV_FUZZ_STANDALONE defined (the first byte choosing the entry) they serve a coverage-guided
// fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_ticket.h"
#include "lib/memory.h"
#include "net_server_test_world.h"

static void net_client_fuzz_check(bool ok) {
    if (!ok) abort();
}

int net_client_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    Arena* arena = arena_create_raw(QV_MB(256), 0);
    Allocator a;
    arena_allocator(&a, arena);
    EcsWorld* world = ecs_world_create_default();
    NetcodeClientDesc d = {};
    d.world = world;
    d.registry = &net_server_test::k_server_registry;
    d.max_ghosts = 64;
    d.alloc = &a;
    NetcodeClient* c = netcode_client_create(&d);
    u64 now = 1000000;
    for (size_t at = 0; at + 2 <= size;) {
        u32 n = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = (u32)(size - at);
        net_client_receive(c, data + at, n);
        at += n;
        now += 16667;
        netcode_client_update(c, 1.0f / 60, now);
        net_client_fuzz_check(c->pending_count <= NET_CLIENT_PENDING && c->block_count <= NET_CLIENT_BLOCKS);
        net_client_fuzz_check(c->job_count <= c->max_ghosts);
        for (u32 id = 1; id <= c->max_ghosts; id++) {
            const NetClientSlot* s = &c->slots[id];
            if (!s->in_use) continue;
            net_client_fuzz_check(s->type < c->type_count && s->values && s->fill <= NET_CLIENT_RING);
            net_client_fuzz_check(ecs_is_alive(world, s->entity));
        }
    }
    netcode_client_destroy(c);
    ecs_world_destroy(world);
    arena_destroy(arena);
    return 0;
}

int net_ticket_fuzz_one(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    NetcodeTicket t;
    if (netcode_ticket_parse(data, (u32)size, &t)) {
        net_client_fuzz_check(61ull + t.host_length + 32ull * t.fingerprint_count + t.token_length == size);
        net_client_fuzz_check(t.secret + 32 == data + size && t.net_interval >= 1 && t.net_interval <= 16);
    }
    char text[4097];
    memcpy(text, data, size);
    text[size] = 0;
    u8 out[NET_TICKET_MAX_BYTES];
    u32 n = netcode_ticket_from_hex(text, out, sizeof out, &t);
    net_client_fuzz_check(n == 0 || (n <= sizeof out && 2ull * n == strlen(text)));
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    return data[0] & 1 ? net_ticket_fuzz_one(data + 1, size - 1) : net_client_fuzz_one(data + 1, size - 1);
}
#endif
