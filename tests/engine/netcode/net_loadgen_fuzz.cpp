// Fuzz entry for what a load-generator player reads from a server: the bytes are cut into
// messages ([u16 LE length][message]) that one player with a sight of 3 hands to the sight decoder
// (a failure resyncs it, as the step does) and one player without a sight hands to the own-ghost
// scan, each followed by the player's command packet. Whatever the bytes, nothing traps, the store
// never holds more than sight + 1 ghosts, every entry and its index map agree, rings hold at most
// 32 states of a registered type, and an own ghost is a kept ghost of a type with an input. The
// NetLoadgenFuzz test of net_loadgen_test.cpp drives it with a fixed-seed mutation loop; linked
// alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>

#include "net_loadgen_types.h"

using namespace net_loadgen_test;

static void net_loadgen_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void fuzz_input(void*, const NetLoadgenInputContext* c, void* out) {
    BotInput* in = (BotInput*)out;
    in->axis = c->tick + c->view_count;
    for (u32 k = 0; k < c->view_count; k++) {
        net_server_test::SrvBody body;
        if (net_loadgen_view_component(c, &c->views[k], &net_server_test::k_body, &body)) in->buttons ^= body.n;
    }
}

static void fuzz_desc(NetLoadgenDesc* d) {
    d->input_callback = fuzz_input;
}

static void store_check(const NetLoadgen* g, const NetLoadgenPlayer* p) {
    net_loadgen_fuzz_check(p->seen_count <= g->d.sight + 1 && p->seen_count <= p->seen_capacity);
    for (u32 k = 0; k < p->seen_count; k++) {
        const NetLoadgenSeen* e = &p->seen[k];
        net_loadgen_fuzz_check(e->index != 0 && e->index < p->seen_map_capacity && p->seen_map[e->index] == k + 1);
        net_loadgen_fuzz_check(e->count <= NET_LOADGEN_RING && e->head < NET_LOADGEN_RING && e->type < g->type_count);
        net_loadgen_fuzz_check(e->states != nullptr);
    }
    if (p->own_ghost) {
        const NetLoadgenSeen* own = net_loadgen_seen_find(p, p->own_ghost);
        net_loadgen_fuzz_check(own && own->owned && g->d.registry->ghost_types[own->type]->input);
    }
}

int net_loadgen_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    Offline seeing(3, fuzz_desc), scanning(0, fuzz_desc);
    u32 tick = 1;
    for (size_t at = 0; at + 2 <= size;) {
        u32 n = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = (u32)(size - at);
        const u8* m = data + at;
        at += n;
        tick++;
        if (!seeing.decode(m, n)) net_loadgen_resync_player(seeing.p());
        store_check(seeing.g, seeing.p());
        net_loadgen_scan_snapshot(scanning.g, scanning.p(), m, n);
        const NetLoadgenPlayer* sp = scanning.p();
        net_loadgen_fuzz_check(!sp->own_ghost || (sp->own_type < scanning.g->type_count &&
                                                  scanning.g->d.registry->ghost_types[sp->own_type]->input));
        net_loadgen_message_epoch(m, n);
        for (Offline* o : {&seeing, &scanning}) {
            o->p()->last_tick = tick;
            const u32 bytes = net_loadgen_write_commands(o->g, o->lane(), o->p(), 0, tick);
            net_loadgen_fuzz_check(bytes <= NET_LOADGEN_BUFFER);
        }
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_loadgen_fuzz_one(data, size);
}
#endif
