// Fixed RPC declarations shared by the RPC tests and the RPC fuzz entry: a "Shot" (a target
// entity packed as ghost id and spawn tick, and a coded amount) whose check refuses negative
// amounts, a rate-limited "Ping" of one raw word, and the registry built from them in a world.
#pragma once

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_rpc.h"

namespace net_rpc_test {

struct Shot {
    u64 target;
    i32 amount;
    u32 pad;
};

inline void shot_pack(void* user, const void* value, u32* words, const NetComponentDesc*) {
    const NetRpcContext* c = (const NetRpcContext*)user;
    const Shot* s = (const Shot*)value;
    words[0] = words[1] = 0;
    if (c && c->ghost_of) c->ghost_of(c->user, s->target, &words[0], &words[1]);
    words[2] = (u32)s->amount;
}

inline void shot_unpack(void* user, const u32* words, void* value) {
    const NetRpcContext* c = (const NetRpcContext*)user;
    Shot* s = (Shot*)value;
    s->target = c && c->entity_of ? c->entity_of(c->user, words[0], words[1]) : 0;
    s->amount = (i32)words[2];
}

inline u32 shot_check(const void* value) {
    return ((const Shot*)value)->amount < 0;
}

inline const u8 k_shot_classes[3] = {0, 0, 0};
inline const u8 k_ping_classes[1] = {1};
inline NET_RPC(k_shot, .name = "NetTestShot", .type_hash = 0x900, .size = sizeof(Shot), .align = 8, .word_count = 3,
               .word_class = k_shot_classes, .pack = shot_pack, .unpack = shot_unpack, .check = shot_check);
inline NET_RPC(k_ping, .name = "NetTestPing", .type_hash = 0x100, .size = 4, .align = 4, .word_count = 1,
               .word_class = k_ping_classes, .rate = 10);

// Ping sorts first by its hash: index 0 Ping, 1 Shot.
inline const NetComponentDesc* const k_rpcs[2] = {&k_shot, &k_ping};

}  // namespace net_rpc_test
