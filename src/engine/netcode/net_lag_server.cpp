// The server's lag-compensated queries as the game calls them: the view of a connection for one of
// its commands, casts, rays, overlaps and rewound component reads, each checked against what the
// lag history holds before it reaches the history, and the counters.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Answers lag queries against the history, with net_lag_query_held as the gate: casts, rays,
// overlaps and component reads return 0 when it refuses the view, and it logs the reason under the
// caller's name. Where a shape is passed, it is checked before the view. The cast and the ray
// clear their hit first, so a refusal leaves a defined result, while the overlap and the component
// read leave the output untouched.
u32 net_lag_query_held(const NetcodeServer* s, const NetLagQuery* q, const char* caller) {
    const NetLagView* v = &q->view;
    // This comes before the status test because the connection indexes both conns and connections
    // below, so even a view with no rewind must name a valid one.
    if (v->connection >= s->max_connections) {
        QV_LOG_ERROR("netcode", "%: connection % is beyond the server's % connections", caller, v->connection,
                     s->max_connections);
        return 0;
    }
    // Such a view passes without its ticks being looked at, and passes even when the server has no
    // lag history.
    if (v->status == NET_LAG_VIEW_NONE) return 1;
    const NetLagConn* lc = s->lag ? &s->lag->conns[v->connection] : nullptr;
    u32 now = s->current_tick;
    // A tick of 0 counts as unset. The distance is signed, so it is tested both ways round to
    // bound interp_tick on either side of now. The fraction tests are written as what must hold,
    // so a NaN fails them.
    u32 held = lc && lc->open && s->connections[v->connection].in_use && now && v->newest && v->interp_tick &&
               !net_tick_newer(v->newest, now) && net_tick_distance(v->interp_tick, now) < (i32)NET_LAG_VIEWS &&
               net_tick_distance(now, v->interp_tick) < (i32)NET_LAG_VIEWS && v->fraction >= 0.0f &&
               v->fraction <= 1.0f && v->status <= NET_LAG_VIEW_CLAMPED;
    if (held) return 1;
    QV_LOG_ERROR("netcode", "%: the view of connection % (ticks % and %) is not one the lag history holds at tick %",
                 caller, v->connection, v->newest, v->interp_tick, now);
    return 0;
}

static void lag_hit_clear(NetLagHit* out) {
    memset(out, 0, sizeof(*out));
    out->fraction = 1.0f;
}

u32 netcode_server_lag_cast(NetcodeServer* s, const NetLagQuery* q, const Collider* shape, const f32 rotation[4],
                            const f32 origin[3], const f32 translation[3], NetLagHit* out) {
    lag_hit_clear(out);
    if (!net_lag_shape_ok(shape, "netcode_server_lag_cast")) return 0;
    if (!net_lag_query_held(s, q, "netcode_server_lag_cast")) return 0;
    const f32 end[3] = {origin[0] + translation[0], origin[1] + translation[1], origin[2] + translation[2]};
    return net_lag_cast(s, q, shape, rotation, origin, end, out);
}

u32 netcode_server_lag_ray(NetcodeServer* s, const NetLagQuery* q, const f32 origin[3], const f32 translation[3],
                           NetLagHit* out) {
    lag_hit_clear(out);
    if (!net_lag_query_held(s, q, "netcode_server_lag_ray")) return 0;
    const f32 end[3] = {origin[0] + translation[0], origin[1] + translation[1], origin[2] + translation[2]};
    return net_lag_cast(s, q, nullptr, nullptr, origin, end, out);
}

u32 netcode_server_lag_overlap(NetcodeServer* s, const NetLagQuery* q, const Collider* shape, const f32 rotation[4],
                               const f32 position[3], NetLagHit* out, u32 max) {
    // The lag pointer needs its own test here, since the view check lets a NET_LAG_VIEW_NONE view
    // through without one.
    if (!s->lag || !max) return 0;
    if (!net_lag_shape_ok(shape, "netcode_server_lag_overlap")) return 0;
    if (!net_lag_query_held(s, q, "netcode_server_lag_overlap")) return 0;
    static const f32 identity[4] = {0, 0, 0, 1};
    return net_lag_overlap(s, q, shape, rotation ? rotation : identity, position, out, max);
}

u32 netcode_server_lag_component(NetcodeServer* s, const NetLagQuery* q, u32 ghost, const NetComponentDesc* component,
                                 void* out) {
    NetLagHistory* h = s->lag;
    // Ghost ids run from 1 to max_ghosts inclusive, and 0 names no ghost.
    if (!h || ghost == 0 || ghost > s->max_ghosts || !component) return 0;
    if (!net_lag_query_held(s, q, "netcode_server_lag_component")) return 0;
    const NetGhostRecord* g = &s->ghosts[ghost];
    if (g->state == GHOST_FREE || !h->type_flags[g->type]) return 0;
    const NetGhostDesc* d = &s->types[g->type].desc;
    u32 k = 0;
    while (k < d->component_count && d->components[k]->type_hash != component->type_hash) k++;
    if (k == d->component_count) return 0;
    u32 stride = h->largest_component;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // One slot of the largest component's size per component, so any index can be addressed as k *
    // stride. With a stride of 64, three components and k = 2, this takes 192 bytes and the result
    // is read at offset 128.
    u8* scratch = (u8*)arena_push(scope.arena, (u64)stride * d->component_count, 16, 1);
    u32 ok = scratch && net_lag_component_rewind(s, q, ghost, 1u << k, scratch, stride) != 0;
    // The size comes from the ghost type's own description, so out must have room for that many
    // bytes.
    if (ok) memcpy(out, scratch + (u64)k * stride, d->components[k]->size);
    temp_alloc_scope_end(&scope);
    return ok;
}

void netcode_server_lag_view(NetLagView* out, NetcodeServer* s, u32 connection, u32 tick) {
    net_lag_rewind(out, s, connection, tick, 1);
}

void netcode_server_lag_stats(NetLagStats* out, const NetcodeServer* s) {
    memset(out, 0, sizeof(*out));
    if (s->lag) memcpy(out, s->lag->counters, sizeof(*out));
}
