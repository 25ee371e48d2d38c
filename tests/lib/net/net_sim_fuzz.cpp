// Fuzz entry for the link simulator's outside inputs. First byte 0: the rest is profile text for
// net_sim_profile_parse, which either refuses it and leaves the profile alone or writes only the
// fields it read (parsing the same text twice gives the same profile). First byte 1: the next 108
// bytes are a profile, the rest a list of operations (push with a length, pop, clock steps) on a
// simulator; every datagram comes out at most once per copy, never before it is due, and a
// direction without reordering keeps its order. net_sim_test.cpp drives it with seeded mutation
// loops; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a
// coverage-guided fuzzer.
#include "net_sim_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "lib/memory.h"
#include "lib/net/net_sim.h"

static void net_sim_fuzz_check(bool ok) {
    if (!ok) abort();
}

static int net_sim_fuzz_profile(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    NetSimProfile a, b;
    net_sim_profile_copy(&a, net_sim_profile(16));
    net_sim_profile_copy(&b, &a);
    i32 ok = net_sim_profile_parse(&a, (const char*)data, (u32)size);
    if (!ok) {
        net_sim_fuzz_check(memcmp(&a, net_sim_profile(16), sizeof a) == 0);
        return 0;
    }
    net_sim_fuzz_check(net_sim_profile_parse(&b, (const char*)data, (u32)size) == 1);
    net_sim_fuzz_check(memcmp(&a, &b, sizeof a) == 0);
    return 0;
}

static int net_sim_fuzz_run(const uint8_t* data, size_t size) {
    if (size < sizeof(NetSimProfile)) return 0;
    NetSimProfile p;
    memcpy(&p, data, sizeof p);
    data += sizeof p;
    size -= sizeof p;
    // Keep delays within a few wheel turns so a run stays short.
    for (NetSimDir* d : {&p.send, &p.recv}) {
        d->lag_ms %= 10000;
        d->jitter_ms %= 1000;
        d->reorder_ms %= 1000;
    }
    static Arena* arena = arena_create_raw(QV_MB(256), 0);
    arena_reset(arena);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetSim sim;
    net_sim_create(&sim, &p, size, &alloc);
    sim.orientation = size & 1;
    u64 now = 0;
    u32 next_index[2] = {0, 0}, last_seen[2] = {0, 0};
    u8 buf[NET_SIM_MAX_DATAGRAM + 32];
    OsNetAddress peer = {};
    for (size_t i = 0; i + 2 < size && i < 3 * 4000; i += 3) {
        const u32 dir = data[i] & 1, op = (data[i] >> 1) & 3;
        const u32 arg = (u32)data[i + 1] | (u32)data[i + 2] << 8;
        if (op == 0) {
            u32 length = 8 + arg % (NET_SIM_MAX_DATAGRAM + 16);
            memset(buf, 0, length);
            u32 index = ++next_index[dir];
            memcpy(buf, &index, 4);
            memcpy(buf + 4, &index, 4);
            net_sim_push(&sim, dir, now, &peer, buf, length);
        } else if (op == 1) {
            now += arg * 17u;
        } else {
            const u64 due = net_sim_next_due(&sim, dir);
            OsNetAddress from;
            u32 n = net_sim_pop(&sim, dir, now, &from, buf, arg % 2 ? sizeof buf : 1200);
            net_sim_fuzz_check(n == 0 || due <= now);
            if (n >= 8 && memcmp(buf, buf + 4, 4) == 0) {  // bytes intact: check the order
                u32 index;
                memcpy(&index, buf, 4);
                net_sim_fuzz_check(index >= 1 && index <= next_index[dir]);
                const bool sender_reorders =
                    ((dir == NET_SIM_IN) == (sim.orientation == 1) ? p.send : p.recv).reorder_ms != 0;
                if (!sender_reorders) net_sim_fuzz_check(index >= last_seen[dir]);
                last_seen[dir] = index;
            }
        }
    }
    const NetSimCounters* c = sim.counters;
    for (u32 d = 0; d < 2; d++)
        net_sim_fuzz_check(c[d].delivered + sim.dir[d].held ==
                           c[d].offered - c[d].lost - c[d].rate_dropped - c[d].too_big + c[d].duplicated);
    net_sim_destroy(&sim);
    return 0;
}

int net_sim_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    return data[0] == 0 ? net_sim_fuzz_profile(data + 1, size - 1) : net_sim_fuzz_run(data + 1, size - 1);
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_sim_fuzz_one(data, size);
}
#endif
