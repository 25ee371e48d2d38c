// Fuzz entry for RPC messages a server receives: the bytes are one message read by
// net_rpc_receive for the fixed registry of net_rpc_types.h with a limiter of 4 connections, the
// connection taken from the first byte. Whatever the bytes, the reader never traps, makes at most
// one entity per entry its bits can hold, gives every entity a registered value and the right
// NetRpcReceived, and keeps the limiter's counts within their bounds. The NetRpcFuzz test of
// net_rpc_test.cpp drives it with a fixed-seed mutation loop; linked alone with -fsanitize=fuzzer
// and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include "engine/ecs/ecs_table.h"
#include "lib/memory.h"
#include "net_rpc_types.h"

static void net_rpc_check(bool ok) {
    if (!ok) abort();
}

int net_rpc_fuzz_one(const uint8_t* data, size_t size) {
    using namespace net_rpc_test;
    if (size < 1 || size > (1u << 16)) return 0;
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    EcsWorld* world = ecs_world_create_default();
    NetRpcRegistry r;
    net_rpc_registry_init(&r, k_rpcs, 2, world, &a);
    NetRpcLimiter l;
    net_rpc_limiter_init(&l, &r, 4, &a);
    net_rpc_limiter_tick(&l, 100);
    u32 connection = data[0] % 4;
    u32 ok = net_rpc_receive(&r, world, data + 1, (u32)(size - 1), connection, nullptr, &a, &l);
    net_rpc_check(ok <= 1);
    // An entry takes at least 31 bits after the type byte.
    net_rpc_check((u64)r.delivered_count * 31 <= (u64)size * 8);
    net_rpc_check(l.this_tick[connection] <= l.max_per_tick && l.this_tick[connection] >= r.delivered_count);
    for (u32 i = 0; i < r.delivered_count; i++) {
        const NetRpcReceived* from = (const NetRpcReceived*)ecs_get(world, r.delivered[i], r.received);
        net_rpc_check(from && from->connection == connection);
        const Shot* s = (const Shot*)ecs_get(world, r.delivered[i], r.components[1]);
        net_rpc_check(!s || (s->amount >= 0 && s->target == 0));
    }
    net_rpc_entities_destroy(&r, world, r.delivered_count);
    net_rpc_check(r.delivered_count == 0);
    net_rpc_limiter_free(&l, &a);
    net_rpc_registry_free(&r, &a);
    ecs_world_destroy(world);
    arena_destroy(arena);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_rpc_fuzz_one(data, size);
}
#endif
