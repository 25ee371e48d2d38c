// Fuzz entries for what a client receives from outside: server messages and pasted join tickets.
// net_client_fuzz_one reads [u16 LE length][message] records, hands each to net_client_receive of a
// client over the server tests' fixed registry (64 ghost ids) and runs one client step after each;
// whatever the bytes, nothing traps, the queues and slots stay within their caps, and every live
// slot names a registered type with a ring. net_client_lanes_fuzz_one reads [flags][records] and
// feeds the records to clients of 1024 ghost ids (room for messages of many chunks of records)
// stepping on 1, 2 and 4 lanes (flags bit 0: the clients bind a scene of three entities under key
// NET_CLIENT_FUZZ_SCENE; bit 1: the machine counts as oversubscribed, so the scan walks the records
// itself): after every step the clients on more lanes hold what the one-lane client holds, slot
// for slot and counter for counter. net_ticket_fuzz_one parses the
// bytes as a ticket and as hex text; a ticket that parses has fields that add up to its length. The
// NetClientFuzz tests drive them with fixed-seed mutation loops; linked alone with -fsanitize=fuzzer
// and QV_FUZZ_STANDALONE defined (the first byte choosing the entry, or with QV_FUZZ_LANES the
// lanes entry alone) they serve a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_ticket.h"
#include "lib/checksum.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "net_client_world.h"

static void net_client_fuzz_check(bool ok) {
    if (!ok) abort();
}

// The key of the scene the lanes entry binds when its flags ask.
#define NET_CLIENT_FUZZ_SCENE 0xABCull

// A client over the server tests' registry in its own world and arena.
struct NetClientFuzzBed {
    explicit NetClientFuzzBed(u32 max_ghosts) : client(&net_server_test::k_server_registry, max_ghosts) {}
    net_client_test::Client client;
    EcsWorld* world = client.world;
    NetcodeClient* c = client.c;
    // Three markers with stable ids 30, 10 and 20 bound as one scene.
    void bind_scene() {
        const u64 stable_ids[3] = {30, 10, 20};
        u64 entities[3];
        for (u32 i = 0; i < 3; i++) {
            EcsEntity e = ecs_entity_create(world);
            net_server_test::SrvBody b = {{3.0f * i, 1.0f, 7}, 0};
            NetGhost g = {1, 0, 0, 0};
            ecs_set(world, e, c->types[1].component_ids[0], &b);
            ecs_set(world, e, c->ghost_component, &g);
            ecs_set(world, e, c->stable_component, &stable_ids[i]);
            entities[i] = e;
        }
        netcode_client_scene_add(c, NET_CLIENT_FUZZ_SCENE, entities, 3);
    }
    // The caps hold and every live slot names a registered type with a ring and a live entity.
    void check() const {
        net_client_fuzz_check(c->pending_count <= NET_CLIENT_PENDING && c->block_count <= NET_CLIENT_BLOCKS);
        net_client_fuzz_check(c->job_count <= c->max_ghosts);
        for (u32 id = 1; id <= c->max_ghosts; id++) {
            const NetClientSlot* s = &c->slots[id];
            if (!s->in_use) continue;
            net_client_fuzz_check(s->type < c->type_count && s->values && s->fill <= NET_CLIENT_RING);
            net_client_fuzz_check(ecs_is_alive(world, s->entity));
        }
    }
    // What a step left, as one checksum: every slot's use, and a live one's incarnation, ring and the
    // tick that last named it; the scenes bound, the resyncs, the acknowledgements and the receive
    // counters.
    u32 digest() const {
        u32 sum = crc32(0, c->counters, sizeof c->counters);
        sum = crc32(sum, &c->resyncs, sizeof c->resyncs);
        const u32 acks[] = {c->epoch, c->newest_snapshot_tick, c->acked_tick};
        sum = crc32(sum, acks, sizeof acks);
        sum = crc32(sum, c->acked_window, sizeof c->acked_window);
        for (u32 i = 0; i < c->scene_count; i++) sum = crc32(sum, &c->scenes[i].bound, sizeof c->scenes[i].bound);
        for (u32 id = 1; id <= c->max_ghosts; id++) {
            const NetClientSlot* s = &c->slots[id];
            sum = crc32(sum, &s->in_use, sizeof s->in_use);
            if (!s->in_use) continue;  // a free slot's stamp is stale after a failed walk, which ends apart
            const u32 words[] = {s->named_tick,  s->type, s->spawn_tick, s->owned,
                                 s->scene_bound, s->head, s->fill,       s->received};
            sum = crc32(sum, words, sizeof words);
            sum = crc32(sum, s->ticks, sizeof s->ticks);
            sum = crc32(sum, s->values, 4ull * c->types[s->type].value_count * NET_CLIENT_RING);
        }
        return sum;
    }
};

// Hands the [u16 LE length][message] records to the client one step each, on the calling lanes
// (the main lane receives, every lane steps); `each` runs on the main lane after every step.
template <class F>
static void net_client_fuzz_feed(NetcodeClient* c, const uint8_t* data, size_t size, u32 lanes, F&& each) {
    const u32 lane = lanes > 1 ? tctx_current()->lane : 0;
    u64 now = 1000000;
    for (size_t at = 0; at + 2 <= size;) {
        u32 n = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = (u32)(size - at);
        if (lane == 0) net_client_receive(c, data + at, n);
        at += n;
        now += 16667;
        if (lanes > 1) LANE_SYNC();
        netcode_client_update(c, 1.0f / 60, now);
        if (lanes > 1) LANE_SYNC();
        if (lane == 0) each();
    }
}

int net_client_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    NetClientFuzzBed bed(64);
    net_client_fuzz_feed(bed.c, data, size, 1, [&] { bed.check(); });
    return 0;
}

int net_client_lanes_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    const u32 flags = data[0];
    lane_load_force(flags & 2 ? 1 : 0);
    std::vector<u32> one;
    {
        NetClientFuzzBed bed(1024);
        if (flags & 1) bed.bind_scene();
        net_client_fuzz_feed(bed.c, data + 1, size - 1, 1, [&] {
            bed.check();
            one.push_back(bed.digest());
        });
    }
    for (u32 lanes : {2u, 4u}) {
        NetClientFuzzBed bed(1024);
        if (flags & 1) bed.bind_scene();
        u32 step = 0;
        lane_test::run_lanes(lanes, [&](u32) {
            net_client_fuzz_feed(bed.c, data + 1, size - 1, lanes, [&] {
                bed.check();
                net_client_fuzz_check(bed.digest() == one[step++]);
            });
        });
        net_client_fuzz_check(step == one.size());
    }
    lane_load_force(-1);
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
#ifdef QV_FUZZ_LANES
    return net_client_lanes_fuzz_one(data, size);
#else
    if (size == 0) return 0;
    return data[0] & 1 ? net_ticket_fuzz_one(data + 1, size - 1) : net_client_fuzz_one(data + 1, size - 1);
#endif
}
#endif
