// net_field_ghosts.cpp: far ghosts as entities of the client's world: creation and removal on the
// client's time, their far values and extrapolated positions, blending, and the hand-over of
// entities to and from snapshot ghosts.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Keeps entities in the client's world for far ghosts that should exist at the interpolated tick.
// net_field_apply_entities works through the dirty list to create, destroy or re-equip them, and
// queues slots whose state will change with time alone. net_field_apply_ghost then writes changed
// far values and the extrapolated position into the component columns. Adopting and taking pass an
// entity between the field and a snapshot slot without destroying it, and set blend_restart so
// that the next position step starts from where the entity stands. The blend state in
// NetFieldGhost is shared by both position paths.
#define NET_FIELD_BLEND_SECONDS 0.3f

static const u32* net_field_values_of(const NetFieldClient* f, u32 slot) {
    return f->values + (u64)slot * f->words;
}

// Optional components outside the far field are dropped even if the presence word has them. With
// all = 1111, optional = 1100, far = 0101 and presence 1111 in binary, the result is 0111. The
// last mask clears the high bits that the complement sets.
u32 net_field_ghost_components(const NetGhostType* t, const u32* values) {
    u32 present = t->first_value ? values[0] & t->all_components : t->all_components;
    u32 carried = ~t->desc.optional_components | t->desc.far_components;
    return present & carried & t->all_components;
}

// Adds the wanted components the entity lacks (values from the ghost's words) and removes the
// optional ones it should not have.
static void net_field_sync_components(NetcodeClient* c, NetFieldGhost* g, const u32* values, u32 wanted) {
    const NetGhostType* t = &c->types[g->type];
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    // At least one byte is requested, so a zero maximum size does not lead to an empty push.
    u8* value = (u8*)arena_push(scratch, c->max_component_size ? c->max_component_size : 1, 16, 0);
    for (u32 k = 0; k < t->desc.component_count; k++) {
        u32 bit = 1u << k;
        const NetComponentDesc* d = t->desc.components[k];
        if ((wanted & bit) && !(g->components & bit)) {
            // Bytes of the component that the ghost's words do not cover start at zero instead of
            // keeping the previous component's data.
            memset(value, 0, d->size);
            net_client_component_write(c, d, values + t->comp_first_value[k], value);
            ecs_set(c->world, g->entity, t->component_ids[k], value);
        } else if (!(wanted & bit) && (g->components & bit) && (t->desc.optional_components & bit)) {
            ecs_remove(c->world, g->entity, t->component_ids[k]);
        }
    }
    temp_scope_end(scope);
    u32 keep = g->components & ~(t->desc.optional_components & t->desc.far_components);
    g->components = wanted | keep;
}

// The flag keeps a slot from being queued twice, which bounds the list by the number of ghosts.
static void net_field_recheck(NetFieldClient* f, u32 slot) {
    NetFieldGhost* g = &f->ghosts[slot];
    if (g->recheck) return;
    g->recheck = 1;
    f->recheck[f->recheck_count++] = slot;
}

// Brings the entities of dirty slots in line with the interpolated tick. While that tick is 0, the
// time tests all come out false: nothing lingers for a removal or departure, and nothing waits for
// its spawn tick.
void net_field_apply_entities(NetcodeClient* c, NetFieldClient* f) {
    const u32 t = c->time.interp_tick;
    // Queued slots become dirty before the main loop, and the list is emptied here because that
    // loop fills it again for the next call.
    for (u32 i = 0; i < f->recheck_count; i++) {
        u32 s = f->recheck[i];
        f->ghosts[s].recheck = 0;
        net_field_mark_ghost(f, s);
    }
    f->recheck_count = 0;
    for (u32 i = 0; i < f->dirty_count; i++) {
        const u32 s = f->dirty[i];
        NetFieldGhost* g = &f->ghosts[s];
        g->dirty = 0;
        const u32 h = g->has_values;
        // A removed ghost keeps an existing entity until the interpolated time passes the removal
        // tick: with removal at 500 it still stands at 500 and goes at 501. Requiring g->entity
        // means that a removed ghost never gets a new one.
        const u32 removal = h && g->removal_tick && g->entity && t && !net_tick_newer(t, g->removal_tick);
        // The same grace applies to a ghost that left the far chain, measured against left_tick.
        const u32 departure =
            h && !g->in_far_chain && g->left_tick && g->entity && t && !net_tick_newer(t, g->left_tick);
        // A ghost that spawns at 620 gets no entity while the world is shown at 600.
        const u32 ahead = g->spawn_tick && t && net_tick_newer(g->spawn_tick, t);
        // A removal tick overrides chain membership and spawn records: once it is set, only the
        // grace period keeps the entity wanted.
        const u32 wanted_entry =
            h && (removal || (!g->removal_tick && (g->in_far_chain || g->spawned_by_record || departure))) && !ahead;
        const u32 held = c->slots[s].in_use;
        // These states end as time passes, without new data to mark the slot dirty, so the slot
        // must be looked at again next time.
        if ((removal || departure || (ahead && h && !g->removal_tick)) && !held) net_field_recheck(f, s);
        // The field lets go of its entity when it must be rebuilt, is no longer wanted, or a
        // snapshot ghost holds the slot.
        if (g->entity && (g->recreate || !wanted_entry || held)) {
            // A snapshot ghost that took the entity over keeps it.
            if ((!held || c->slots[s].entity != g->entity) && ecs_is_alive(c->world, g->entity))
                ecs_entity_destroy(c->world, g->entity, "netcode field");
            g->entity = 0;
        }
        g->recreate = 0;
        if (!wanted_entry || held) continue;
        const NetGhostType* type = &c->types[g->type];
        const u32* values = net_field_values_of(f, s);
        const u32 wanted = net_field_ghost_components(type, values);
        if (g->entity && !ecs_is_alive(c->world, g->entity)) g->entity = 0;  // destroyed behind our back
        if (!g->entity) {
            NetGhost record = {g->type, s, g->spawn_tick, 0};
            g->entity =
                c->spawn ? c->spawn(c->spawn_user, c->world, &record, wanted) : net_client_entity_create(c, &record);
            g->components = 0;
            // The components are read back from the world because the spawn callback may have
            // added a different set than wanted. net_field_sync_components then settles the
            // difference.
            for (u32 k = 0; k < type->desc.component_count; k++)
                if (ecs_has(c->world, g->entity, type->component_ids[k])) g->components |= 1u << k;
            // The new entity needs its far values written by net_field_apply_ghost, and must not
            // inherit the blend of an earlier entity in this slot.
            g->values_changed = 1;
            g->ring_used = 0;
            g->blend_left = 0;
        }
        if (g->components != wanted) net_field_sync_components(c, g, values, wanted);
    }
    f->dirty_count = 0;
}

// Slot 0 is never a ghost; valid slots run from 1 to max_ghosts inclusive.
u64 net_field_ghost_entity(const NetcodeClient* c, u32 slot) {
    const NetFieldClient* f = c->field;
    if (!f || !f->configured || !slot || slot > c->max_ghosts) return 0;
    return f->ghosts[slot].entity;
}

// ---- Positions ----

static const NetFieldSample* net_field_pick_sample(const NetFieldSample* ring, u32 count, u32 head, u32 t,
                                                   f32 fraction) {
    // Walks from the newest sample back to the first that is not in the future, falling back to
    // the oldest. With samples at 110, 100 and 90 and time 105.5, it picks 100. Adding
    // NET_FIELD_RING before the subtraction keeps the unsigned index from wrapping.
    for (u32 i = 0; i < count; i++) {
        const NetFieldSample* s = &ring[(head + NET_FIELD_RING - i) % NET_FIELD_RING];
        if ((f32)net_tick_distance(t, s->tick) + fraction >= 0) return s;
    }
    return &ring[(head + NET_FIELD_RING - (count - 1)) % NET_FIELD_RING];
}

// The far ghost's position at the client's interpolation time into out; 0 without a sample.
static u32 net_field_estimate(const NetcodeClient* c, const NetFieldClient* f, const NetFieldGhost* g, u32* ring,
                              u32* tick, f32 out[3]) {
    const u32 t = c->time.interp_tick;
    const f32 fraction = c->time.interp_frac;
    // Fine samples are used only while the owning tile is recent, within three tile periods: 36
    // ticks for a period of 12. After that the coarse ring takes over, if it has samples.
    u32 fine = g->owner_tile && g->fine_count &&
               net_tick_distance(f->latest_tick, g->owner_tick) <= 3 * (i32)f->layout.tile_period;
    if (!fine && !g->coarse_count) fine = 1;
    const NetFieldSample* ring_samples = fine ? g->fine : g->coarse;
    const u32 count = fine ? g->fine_count : g->coarse_count;
    if (!count) return 0;
    const NetFieldSample* s =
        net_field_pick_sample(ring_samples, count, fine ? g->fine_head : g->coarse_head, t, fraction);
    // The elapsed time is negative when even the oldest sample is still ahead, and the position is
    // then extrapolated backwards.
    f32 e = (f32)net_tick_distance(t, s->tick) + fraction;
    net_field_sample_position(fine ? &f->layout.fine : &f->layout.coarse, s, e, out);
    *ring = fine ? 1 : 2;
    *tick = s->tick;
    return 1;
}

// The correction fades linearly over NET_FIELD_BLEND_SECONDS. With 0.3 s left and dt 0.1, 0.2 s
// remain and two thirds of the correction is added.
static void net_field_blend_step(NetFieldGhost* g, f32 dt, const f32 p[3], f32 out[3]) {
    if (g->blend_left > 0) {
        g->blend_left = g->blend_left > dt ? g->blend_left - dt : 0;
    }
    const f32 w = g->blend_left / NET_FIELD_BLEND_SECONDS;
    for (u32 a = 0; a < 3; a++) out[a] = p[a] + g->correction[a] * w;
}

// Returns the mask of components whose bytes really changed. The row is touched only if its entity
// is the one this field holds for the slot and the types agree, so rows of snapshot ghosts pass
// through untouched.
u32 net_field_apply_ghost(NetcodeClient* c, const NetClientApplyItem* item, u32 row, u8* value) {
    NetFieldClient* f = c->field;
    const NetGhost* rec = &item->ghosts[row];
    if (!f || !f->configured || !rec->id || rec->id > c->max_ghosts) return 0;
    NetFieldGhost* g = &f->ghosts[rec->id];
    if (!g->entity || g->entity != item->entities[row] || (!g->fine_count && !g->coarse_count)) return 0;
    const NetGhostType* type = &c->types[item->type];
    if (g->type != item->type) return 0;
    u32 changed = 0;
    if (g->values_changed) {
        const u32* values = net_field_values_of(f, rec->id);
        for (u32 k = 0; k < type->desc.component_count; k++) {
            const u32 bit = 1u << k;
            if (!item->columns[k] || !(type->desc.far_components & bit) || !(g->components & bit)) continue;
            const NetComponentDesc* d = type->desc.components[k];
            u8* now = item->columns[k] + (u64)row * d->size;
            // The copy starts from the current bytes, so whatever net_client_component_write
            // leaves alone survives, and the comparison afterwards avoids reporting an unchanged
            // component.
            memcpy(value, now, d->size);
            net_client_component_write(c, d, values + type->comp_first_value[k], value);
            if (memcmp(value, now, d->size)) {
                memcpy(now, value, d->size);
                changed |= bit;
            }
        }
        g->values_changed = 0;
    }
    const NetGhostPlace* place = &type->desc.position;
    if (!place->set || place->component >= type->desc.component_count || !item->columns[place->component] ||
        !c->time.interp_tick)
        return changed;
    const NetComponentDesc* d = type->desc.components[place->component];
    f32* pos = (f32*)(item->columns[place->component] + (u64)row * d->size + place->offset);
    f32 p[3];
    u32 ring, tick;
    if (!net_field_estimate(c, f, g, &ring, &tick, p)) return changed;
    if (g->blend_restart) {
        // After a hand-over the correction is the gap between the position shown and the new
        // estimate, so the blend begins where the entity stands.
        for (u32 a = 0; a < 3; a++) g->correction[a] = pos[a] - p[a];
        g->blend_left = NET_FIELD_BLEND_SECONDS;
        g->blend_restart = 0;
    } else if (g->ring_used && (g->ring_used != ring || g->blend_tick != tick)) {
        // Switching ring or sample makes the estimate jump. The new correction bridges from the
        // point last shown: with last estimate 10, correction 2 at half weight and new estimate
        // 10.5, it becomes 0.5.
        const f32 w = g->blend_left / NET_FIELD_BLEND_SECONDS;
        for (u32 a = 0; a < 3; a++) g->correction[a] = g->last_position[a] + g->correction[a] * w - p[a];
        g->blend_left = NET_FIELD_BLEND_SECONDS;
    }
    g->ring_used = (u8)ring;
    g->blend_tick = tick;
    // The bare estimate is stored, without its correction; otherwise the next switch would count
    // the correction twice.
    memcpy(g->last_position, p, sizeof p);
    f32 out[3];
    net_field_blend_step(g, c->dt, p, out);
    if (memcmp(out, pos, sizeof out)) {
        memcpy(pos, out, sizeof out);
        changed |= 1u << place->component;
    }
    return changed;
}

// The counterpart of net_field_apply_ghost for a snapshot ghost: it blends the position inside the
// ghost's value words. When no blend is running, values_out is left as the caller filled it.
void net_field_blend_position(NetcodeClient* c, u32 slot, const NetGhostType* type, const u32* new_values,
                              u32* values_out) {
    NetFieldClient* f = c->field;
    const NetGhostPlace* place = &type->desc.position;
    if (!f || !f->configured || !slot || slot > c->max_ghosts || !place->set) return;
    NetFieldGhost* g = &f->ghosts[slot];
    // The place's offset is in bytes, while values are indexed in 32-bit words.
    const u32 at = type->comp_first_value[place->component] + place->offset / 4;
    f32 p[3];
    memcpy(p, new_values + at, sizeof p);
    if (g->blend_restart) {
        const NetClientSlot* s = &c->slots[slot];
        const u8* comp =
            s->entity ? (const u8*)ecs_get(c->world, s->entity, type->component_ids[place->component]) : nullptr;
        f32 now[3];
        if (comp)
            memcpy(now, comp + place->offset, sizeof now);
        else
            memcpy(now, p, sizeof now);
        for (u32 a = 0; a < 3; a++) g->correction[a] = now[a] - p[a];
        g->blend_left = NET_FIELD_BLEND_SECONDS;
        g->blend_restart = 0;
    }
    if (g->blend_left <= 0) return;
    f32 out[3];
    net_field_blend_step(g, c->dt, p, out);
    memcpy(values_out + at, out, sizeof out);
}

// ---- Hand-over ----

u32 net_field_adopt_entity(NetcodeClient* c, u32 id) {
    // Moves a snapshot slot's entity to the field. Returns 1 once the field holds it, or 0 with
    // nothing changed.
    NetFieldClient* f = c->field;
    const NetClientSlot* s = &c->slots[id];
    if (!f || !f->configured || !id || id > c->max_ghosts) return 0;
    // A ghost this client owns or predicts stays the snapshots' business to the end.
    if (s->owned || s->predict_index) return 0;
    NetFieldGhost* g = &f->ghosts[id];
    // The field must have a live claim to the ghost; otherwise net_field_apply_entities would soon
    // destroy what was adopted.
    if (!g->has_values || g->removal_tick || !(g->in_far_chain || g->spawned_by_record) || g->type != s->type) return 0;
    if ((g->spawn_tick && g->spawn_tick != s->spawn_tick) || !s->entity || !ecs_is_alive(c->world, s->entity)) return 0;
    // The field may already have made its own entity for this ghost. It is destroyed so that the
    // ghost does not appear twice.
    if (g->entity && g->entity != s->entity && ecs_is_alive(c->world, g->entity))
        ecs_entity_destroy(c->world, g->entity, "netcode field");
    g->entity = s->entity;
    g->spawn_tick = s->spawn_tick;
    // The snapshot's presence mask describes what the entity has now. Marking the slot dirty below
    // lets the next pass add or remove components from there.
    g->components = s->presence;
    g->ring_used = 0;
    g->blend_restart = 1;
    g->values_changed = 1;
    net_field_mark_ghost(f, id);
    return 1;
}

// Hands the field's entity to a snapshot ghost and gives up ownership in either case: the entity
// is returned if type and spawn tick fit, and destroyed if they do not. A spawn tick of 0 on the
// field's side counts as unknown and fits any.
u64 net_field_take_entity(NetcodeClient* c, u32 id, u32 type, u32 spawn_tick) {
    NetFieldClient* f = c->field;
    if (!f || !f->configured || !id || id > c->max_ghosts) return 0;
    NetFieldGhost* g = &f->ghosts[id];
    if (!g->entity) return 0;
    u64 e = g->entity;
    g->entity = 0;
    const u32 alive = ecs_is_alive(c->world, e);
    if (g->type == type && (!g->spawn_tick || g->spawn_tick == spawn_tick) && alive) {
        g->spawn_tick = spawn_tick;
        // Makes net_field_blend_position start from the entity's present place when snapshot
        // values arrive.
        g->blend_restart = 1;
        return e;
    }
    if (alive) ecs_entity_destroy(c->world, e, "netcode field");
    return 0;
}
