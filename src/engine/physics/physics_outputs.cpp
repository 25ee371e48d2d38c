// physics_outputs.cpp: the step's outputs (see physics_outputs.h): the readers of dispatch slots 5
// to 10, the step option of slot 21, and the step's writes of moves, counters and phase times.
#include "engine/physics/physics_level.h"
#include "os/os_time.h"

namespace QV_LEVEL_NS {

// ---- The profile clock ----

void physics_profile_begin(PhysicsProfileClock* clock) {
    // A null clock turns profiling off: this call and physics_profile_mark then do nothing, so
    // callers need no test of their own.
    if (!clock) return;
    *clock = PhysicsProfileClock{};
    // Both times start equal, but only last moves with each mark. start stays put, so that
    // physics_outputs_step_end can measure the whole step from it.
    clock->start = clock->last = os_now_ns();
}

// Nanoseconds from *mark to now (0 should the clock read earlier); the mark moves to now.
static u64 phys_elapsed_ns(u64* mark) {
    u64 now = os_now_ns();
    // The times are unsigned, so without the comparison a clock reading slightly behind the mark
    // would wrap to an enormous duration.
    u64 elapsed = now > *mark ? now - *mark : 0;
    *mark = now;
    return elapsed;
}

void physics_profile_mark(PhysicsProfileClock* clock, u32 phase) {
    if (!clock) return;
    // The time since the previous mark is charged to the phase just finished. With the clock begun
    // at 0, marking phase 2 at 300 and phase 3 at 500 gives them 300 and 200. A phase marked twice
    // adds up. The phase must be below PHYSICS_PHASE_COUNT.
    clock->ns[phase] += phys_elapsed_ns(&clock->last);
}

// Works on a mark kept by the caller instead of a profile clock, and answers in milliseconds:
// 2,500,000 ns gives 2.5. Since the mark moves on, successive calls time successive stages.
f64 physics_stage_time(u64* mark) {
    return (f64)phys_elapsed_ns(mark) / 1e6;
}

// ---- Readers ----

const PhysicsWorldCounters* physics_world_counters(::PhysicsWorld* handle) {
    // The result points into the world itself and is not a snapshot, so its values change as later
    // steps write their counters.
    return handle ? &physics_world_of(handle)->outputs.counters : nullptr;
}

const PhysicsProfile* physics_world_profile(::PhysicsWorld* handle) {
    return handle ? &physics_world_of(handle)->outputs.profile : nullptr;
}

// A list and its count; an empty list for a null world.
template <typename T>
static const T* phys_output_list(T* list, u32 n, u32* count) {
    // The count is written for an empty list too, so a caller may loop over the result without
    // testing the pointer. A null count is accepted.
    if (count) *count = n;
    return list;
}

// The array belongs to the world. A later step rewrites it and may move it when it grows, so the
// pointer should not be held across steps. The same holds for the slept and woken lists below.
const PhysicsBodyMove* physics_world_body_moves(::PhysicsWorld* handle, u32* count) {
    if (!handle) return phys_output_list<PhysicsBodyMove>(nullptr, 0, count);
    PhysicsStepOutputs* o = &physics_world_of(handle)->outputs;
    return phys_output_list(o->moves, o->move_count, count);
}

const PhysicsHandle* physics_world_slept_bodies(::PhysicsWorld* handle, u32* count) {
    if (!handle) return phys_output_list<PhysicsHandle>(nullptr, 0, count);
    PhysicsStepOutputs* o = &physics_world_of(handle)->outputs;
    return phys_output_list(o->slept, o->slept_count, count);
}

const PhysicsHandle* physics_world_woken_bodies(::PhysicsWorld* handle, u32* count) {
    if (!handle) return phys_output_list<PhysicsHandle>(nullptr, 0, count);
    PhysicsStepOutputs* o = &physics_world_of(handle)->outputs;
    return phys_output_list(o->woken, o->woken_count, count);
}

const PhysicsBodyMove* physics_world_body_move(::PhysicsWorld* handle, PhysicsHandle body) {
    PhysicsWorld* world = physics_world_of(handle);
    const PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    if (!e || e->set == PHYSICS_SET_FREE) return nullptr;
    // The low 32 bits of a handle are the body's index.
    u32 index = (u32)body;
    u32 at = (u32)world->move_index[index];  // -1 reads as past every count
    const PhysicsStepOutputs* o = &world->outputs;
    if (at >= o->move_count) return nullptr;
    const PhysicsBodyMove* move = &o->moves[at];
    // move_index is only a hint, since it keeps the row of the last move written for this index
    // while the rows themselves are rewritten each time. Comparing the body turns away a row that
    // now belongs to another one, and comparing the generation turns away a move made by an
    // earlier body with the same index.
    return move->body == index && move->generation == e->generation ? move : nullptr;
}

void physics_world_set_step_option(::PhysicsWorld* handle, i32 value) {
    if (handle) physics_world_of(handle)->step_option = value;
}

// ---- Contacts ----

// A contact side as the events and the table name it.
static PhysicsShapeRef phys_contact_side(const PhysicsWorld* world, u32 shape, u32 body) {
    // The generation and key are read at the time of the call, so the body and shape must still be
    // in their tables when an event is recorded.
    return PhysicsShapeRef{body, world->handles[body].generation, world->shapes[shape].key};
}

PhysicsContactEvents physics_world_contact_events(::PhysicsWorld* handle) {
    // The lists are borrowed from the world and their counts return to zero in
    // physics_outputs_step_begin, so events have to be read before the next step starts.
    PhysicsContactEvents events = {};
    if (!handle) return events;
    const PhysicsStepOutputs* o = &physics_world_of(handle)->outputs;
    events.begin = o->begin_events;
    events.end = o->end_events;
    events.hit = o->hit_events;
    events.begin_count = o->begin_count;
    events.end_count = o->end_count;
    events.hit_count = o->hit_count;
    return events;
}

u32 physics_world_contact_capacity(::PhysicsWorld* handle) {
    // This is an upper bound for indices, not the number of live contacts. A caller runs from 0 up
    // to it and skips those for which physics_world_contact_at returns 0.
    return handle ? physics_world_of(handle)->contact_high : 0;
}

u32 physics_world_contact_at(::PhysicsWorld* handle, u32 index, PhysicsContactInfo* info) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !info || index >= world->contact_high) return 0;
    const PhysicsContact* c = physics_contact_at(world, index);
    // A slot below the bound may be unused at the moment. In that case, as with the other
    // failures, info is left as it was.
    if (!(c->flags & PHYSICS_CONTACT_LIVE)) return 0;
    u32 touching = (c->flags & PHYSICS_CONTACT_TOUCHING) != 0;
    u32 mesh = (c->flags & PHYSICS_CONTACT_MESH) != 0;
    *info = PhysicsContactInfo{};
    info->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
    info->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
    info->touching = touching;
    info->mesh = mesh;
    info->colour = c->colour;
    // Only a touching contact has a world touch record, so the island is looked up under that
    // condition alone.
    info->island = touching ? world->touches[c->touch].island : PHYSICS_NONE;
    info->awake = c->set == 1 ? 1u : 2u;
    // A touching convex contact counts as one manifold, and a mesh contact has as many as its pair
    // stores. This is the range of manifold indices that physics_world_contact_point accepts.
    info->manifold_count = !touching ? 0u : mesh ? physics_contact_mesh_pair(world, c)->manifold_count : 1u;
    return 1;
}

// Body A's centre of mass, wherever its body lives.
static v3 phys_contact_centre_a(const PhysicsWorld* world, const PhysicsContact* c) {
    // Anchors are offsets from this centre, so adding anchor_a to it gives a contact point in
    // world space.
    const PhysicsBodyHandleEntry* e = &world->handles[c->body_a];
    return world->solver_sets[e->set].body_sims[e->row].center;
}

// Normal impulse k of a convex contact's point `point`: its colour's bundle state while it is in
// the graph (k 0: the accumulated impulse, k 1: the relax passes' sum); a sleeping contact keeps
// only its accumulated impulses, in its set's row; anything else has none.
static f32 phys_contact_impulse(PhysicsWorld* world, const PhysicsContact* c, u32 contact, u32 point, u32 k,
                                u32 sleeping) {
    if (c->colour < PHYSICS_COLOURS) {
        u32 lane;
        ContactBundleState* state = physics_colour_contact_state(&world->colours[c->colour], c->slot, &lane);
        return k == 0 ? state->impulse[point].lane[lane] : state->total[point].lane[lane];
    }
    // The sleeping argument is the caller's choice: physics_world_contact_point asks for stored
    // impulses, while physics_body_contact_data does not and so reports zero for a sleeping convex
    // contact.
    if (!sleeping || k != 0 || c->set < 2) return 0.0f;
    const PhysicsSolverSet* set = &world->solver_sets[c->set];
    // The slot is checked against the set's record count, and the record must name this very
    // contact, before its impulses are believed. A row that belongs to another contact gives 0.
    if (c->slot >= set->contact_count) return 0.0f;
    const PhysicsContactSleepRecord* r = &((const PhysicsContactSleepRecord*)set->contact_records)[c->slot];
    return r->contact == contact ? r->state[point] : 0.0f;
}

// Returns how many manifolds the body's touching contacts have, even when that is more than
// capacity. With five manifolds and room for three, three are written and 5 is returned. A first
// call with capacity 0 writes nothing and tells the caller how much room to provide.
u32 physics_body_contact_data(::PhysicsWorld* handle, PhysicsHandle body, PhysicsContactData* data, u32 capacity) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !physics_body_entry_live(world, body)) return 0;
    u32 n = 0;
    // An edge packs a contact index with the side this body is on: edge 13 is contact 6 seen from
    // body B, so the walk goes on through next_b. The next edge is taken before the touching test,
    // because the skip below would otherwise repeat the same contact for ever.
    for (u32 edge = (u32)world->cold[(u32)body].contact_head; edge != PHYSICS_NONE;) {
        u32 contact = edge >> 1;
        const PhysicsContact* c = physics_contact_at(world, contact);
        edge = (edge & 1) ? c->next_b : c->next_a;
        if (!(c->flags & PHYSICS_CONTACT_TOUCHING)) continue;
        v3 centre = phys_contact_centre_a(world, c);
        if (c->flags & PHYSICS_CONTACT_MESH) {
            const PhysicsMeshPair* p = physics_contact_mesh_pair(world, c);
            for (u32 m = 0; m < p->manifold_count; m++, n++) {
                // Skipping instead of leaving the loop keeps n counting once the array is full.
                if (n >= capacity) continue;
                const PhysicsMeshContactManifold* manifold = &p->manifolds[m];
                PhysicsContactData* d = &data[n];
                *d = PhysicsContactData{};
                d->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
                d->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
                d->normal = manifold->normal;
                d->point_count = manifold->count;
                for (u32 i = 0; i < manifold->count && i < 4; i++) {
                    const PhysicsMeshContactPoint* q = &manifold->points[i];
                    d->points[i] = PhysicsContactDataPoint{physics_vec3_add(centre, q->anchor_a), q->separation,
                                                           q->normal_impulse, q->aux_impulse};
                }
            }
            continue;
        }
        if (n < capacity) {
            const PhysicsTouch* touch = &world->touches[c->touch];
            PhysicsContactData* d = &data[n];
            *d = PhysicsContactData{};
            d->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
            d->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
            d->normal = touch->normal;
            d->point_count = touch->count;
            // The two impulses are the accumulated one and the sum of the relax passes, chosen by
            // the argument 0 or 1.
            for (u32 i = 0; i < touch->count && i < 4; i++)
                d->points[i] = PhysicsContactDataPoint{physics_vec3_add(centre, touch->points[i].anchor_a),
                                                       touch->points[i].separation,
                                                       phys_contact_impulse(world, c, contact, i, 0, 0),
                                                       phys_contact_impulse(world, c, contact, i, 1, 0)};
        }
        n++;
    }
    return n;
}

u32 physics_world_contact_point(::PhysicsWorld* handle, u32 contact, u32 manifold, PhysicsContactPointData* out) {
    PhysicsWorld* world = physics_world_of(handle);
    // Failures up to the touching test leave out untouched. After that it is cleared, so an
    // unknown manifold index returns 0 with an empty result.
    if (!world || !out || contact >= world->contact_high) return 0;
    const PhysicsContact* c = physics_contact_at(world, contact);
    if (!(c->flags & PHYSICS_CONTACT_LIVE) || !(c->flags & PHYSICS_CONTACT_TOUCHING)) return 0;
    v3 centre = phys_contact_centre_a(world, c);
    *out = PhysicsContactPointData{};
    if (c->flags & PHYSICS_CONTACT_MESH) {
        const PhysicsMeshPair* p = physics_contact_mesh_pair(world, c);
        if (manifold >= p->manifold_count) return 0;
        const PhysicsMeshContactManifold* m = &p->manifolds[manifold];
        out->normal = m->normal;
        out->point_count = m->count;
        for (u32 i = 0; i < m->count && i < 4; i++) {
            out->positions[i] = physics_vec3_add(centre, m->points[i].anchor_a);
            out->separations[i] = m->points[i].separation;
            out->normal_impulses[i] = m->points[i].normal_impulse;
        }
        return 1;
    }
    // A convex contact has a single manifold, so index 0 is the only valid one.
    if (manifold != 0) return 0;
    const PhysicsTouch* touch = &world->touches[c->touch];
    out->normal = touch->normal;
    out->point_count = touch->count;
    for (u32 i = 0; i < touch->count && i < 4; i++) {
        out->positions[i] = physics_vec3_add(centre, touch->points[i].anchor_a);
        out->separations[i] = touch->points[i].separation;
        // Stored impulses are asked for here, so a sleeping contact still shows the load it went
        // to sleep with.
        out->normal_impulses[i] = phys_contact_impulse(world, c, contact, i, 0, 1);
    }
    return 1;
}

void physics_contact_begin_event(PhysicsWorld* world, u32 contact) {
    const PhysicsContact* c = physics_contact_at(world, contact);
    // Contacts without the events flag leave no record. For the others this must run after
    // phys_touch_create, which makes the touch record read below; a mesh contact's record is still
    // zeroed then, so its event has a zero normal and no points.
    if (!(c->flags & PHYSICS_CONTACT_EVENTS)) return;
    PhysicsStepOutputs* o = &world->outputs;
    // Growing may move the array, so the pointer is stored back before the new element's address
    // is taken. The count rises only once there is room for it.
    o->begin_events =
        (PhysicsContactBeginEvent*)physics_array_grow(world, o->begin_events, o->begin_count, &o->begin_capacity,
                                                      o->begin_count + 1, sizeof(PhysicsContactBeginEvent));
    PhysicsContactBeginEvent* e = &o->begin_events[o->begin_count++];
    *e = PhysicsContactBeginEvent{};
    e->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
    e->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
    const PhysicsTouch* touch = &world->touches[c->touch];
    e->normal = touch->normal;
    e->point_count = touch->count;
    const PhysicsBodyHandleEntry* entry = &world->handles[c->body_a];
    v3 centre = world->solver_sets[entry->set].body_sims[entry->row].center;
    for (u32 i = 0; i < touch->count && i < 4; i++) e->points[i] = physics_vec3_add(centre, touch->points[i].anchor_a);
}

// The event names only the two sides, so the touch record is not needed. It must run while the
// contact, its shapes and its bodies can still be looked up.
void physics_contact_end_event(PhysicsWorld* world, u32 contact) {
    const PhysicsContact* c = physics_contact_at(world, contact);
    if (!(c->flags & PHYSICS_CONTACT_EVENTS)) return;
    PhysicsStepOutputs* o = &world->outputs;
    o->end_events = (PhysicsContactEndEvent*)physics_array_grow(world, o->end_events, o->end_count, &o->end_capacity,
                                                                o->end_count + 1, sizeof(PhysicsContactEndEvent));
    PhysicsContactEndEvent* e = &o->end_events[o->end_count++];
    e->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
    e->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
}

// The world point halfway between the two anchors of a contact point.
static v3 phys_hit_point(const PhysicsWorld* world, const PhysicsContact* c, v3 anchor_a, v3 anchor_b) {
    // Each body places the point with its own anchor, and the two places separate as the bodies
    // move. If A puts it at height 1.00 and B at 1.04, the event reports 1.02.
    const PhysicsBodyHandleEntry* ea = &world->handles[c->body_a];
    const PhysicsBodyHandleEntry* eb = &world->handles[c->body_b];
    v3 a = physics_vec3_add(world->solver_sets[ea->set].body_sims[ea->row].center, anchor_a);
    v3 b = physics_vec3_add(world->solver_sets[eb->set].body_sims[eb->row].center, anchor_b);
    return physics_vec3_scale(physics_vec3_add(a, b), 0.5f);
}

// Of the points whose bit is set in `mask`, the one approaching fastest beyond `*best` (the first on
// a tie); its index, or PHYSICS_NONE.
static u32 phys_hit_best(const f32* speeds, u32 count, u32 mask, f32* best) {
    u32 chosen = PHYSICS_NONE;
    // Starting from a best of 1, speeds {-2, -5, -5, 1} and mask 1101 choose point 2 with a best
    // of 5: point 1 is masked out, and point 3 is separating. The best value stays with the
    // caller, so a mesh contact's manifolds compete with one another across calls.
    for (u32 i = 0; i < count && i < 4; i++) {
        if (!(mask & (1u << i))) continue;
        f32 speed = -speeds[i];
        if (speed > *best) {
            *best = speed;
            chosen = i;
        }
    }
    return chosen;
}

static void phys_hit_mark(u64* bits, u32 contact) {
    bits[contact >> 6] |= 1ull << (contact & 63);
}

void physics_hit_events(PhysicsWorld* world, Arena* scratch) {
    // There is nothing to do if no contact wants hit events or no time passes. Written as a
    // negation, the test also turns away a NaN time step.
    if (!world->hit_event_contacts || !(world->solver_plan.step.dt > 0.0f)) return;
    u32 words = (world->contact_high + 63) / 64;
    // Contacts are first marked in a bit set, colour by colour, and then reported in rising index.
    // The order of events thus does not depend on colouring, and a contact marked by several
    // manifolds is still visited once. The words must start at zero.
    u64* candidates = arena_push_array(scratch, u64, words ? words : 1);
    for (u32 k = 0; k < PHYSICS_COLOURS; k++) {
        const PhysicsColour* colour = &world->colours[k];
        for (u32 slot = 0; slot < colour->contact_count; slot++) {
            // Contacts are packed side by side in bundles: with eight lanes, slot 11 is lane 3 of
            // bundle 1. The low four bits of its flags word stand for its points.
            const ContactBundle* bundle = &colour->contact_bundles[slot / colour->lanes];
            if (bundle->flags.lane[slot % colour->lanes] & 0xF) phys_hit_mark(candidates, colour->contact_ids[slot]);
        }
        for (u32 m = 0; m < colour->mesh_contact_count; m++) {
            u32 contact = colour->mesh_contact_ids[m];
            const PhysicsMeshPair* p = physics_contact_mesh_pair(world, physics_contact_at(world, contact));
            for (u32 j = 0; j < p->manifold_count; j++) {
                u32 mask;
                // The fifth word of each manifold's speeds holds a bit mask and not a speed, so
                // its bytes are copied into an integer. Converting the float by value would give
                // different bits.
                __builtin_memcpy(&mask, &p->speeds[5ull * j + 4], 4);
                if (mask) phys_hit_mark(candidates, contact);
            }
        }
    }
    PhysicsStepOutputs* o = &world->outputs;
    for (u32 w = 0; w < words; w++) {
        for (u64 bits = candidates[w]; bits; bits &= bits - 1) {
            u32 contact = w * 64 + (u32)__builtin_ctzll(bits);
            const PhysicsContact* c = physics_contact_at(world, contact);
            // Beginning at the threshold means that a point must approach strictly faster than it
            // to count. A contact whose marked points are all slower leaves found at 0 and makes
            // no event.
            f32 best = world->hit_event_threshold;
            v3 point = {}, normal = {};
            u32 found = 0;
            if (c->flags & PHYSICS_CONTACT_MESH) {
                const PhysicsMeshPair* p = physics_contact_mesh_pair(world, c);
                for (u32 j = 0; j < p->manifold_count; j++) {
                    const PhysicsMeshContactManifold* m = &p->manifolds[j];
                    u32 mask;
                    __builtin_memcpy(&mask, &p->speeds[5ull * j + 4], 4);
                    u32 i = phys_hit_best(&p->speeds[5ull * j], m->count, mask, &best);
                    // No point here beat the best so far, so the point and normal of an earlier
                    // manifold stand. A contact gives at most one event, for its fastest point.
                    if (i == PHYSICS_NONE) continue;
                    point = phys_hit_point(world, c, m->points[i].anchor_a, m->points[i].anchor_b);
                    normal = m->normal;
                    found = 1;
                }
            } else if (c->flags & PHYSICS_CONTACT_SPEEDS) {
                const PhysicsTouch* touch = &world->touches[c->touch];
                const ContactBundle* bundle =
                    &world->colours[c->colour].contact_bundles[c->slot / world->colours[c->colour].lanes];
                u32 mask = (u32)bundle->flags.lane[c->slot % world->colours[c->colour].lanes] & 0xFu;
                u32 i = phys_hit_best((const f32*)world->contact_samples + 4ull * contact, touch->count, mask, &best);
                if (i != PHYSICS_NONE) {
                    point = phys_hit_point(world, c, touch->points[i].anchor_a, touch->points[i].anchor_b);
                    normal = touch->normal;
                    found = 1;
                }
            }
            if (!found) continue;
            o->hit_events = (PhysicsContactHitEvent*)physics_array_grow(
                world, o->hit_events, o->hit_count, &o->hit_capacity, o->hit_count + 1, sizeof(PhysicsContactHitEvent));
            PhysicsContactHitEvent* e = &o->hit_events[o->hit_count++];
            e->shape_a = phys_contact_side(world, c->shape_a, c->body_a);
            e->shape_b = phys_contact_side(world, c->shape_b, c->body_b);
            e->point = point;
            e->normal = normal;
            e->approach_speed = best;
            e->zero = 0;
        }
    }
}

// ---- The step's writes ----

void physics_outputs_step_begin(PhysicsWorld* world) {
    PhysicsStepOutputs* o = &world->outputs;
    // Only the counts return to zero; the arrays and their capacity stay for this step to reuse.
    // The move count is not touched here, since physics_outputs_moves_close sets it.
    o->slept_count = o->woken_count = 0;
    o->begin_count = o->end_count = o->hit_count = 0;
    PhysicsWorldCounters* c = &o->counters;
    c->contact_begin_events = c->contact_end_events = c->hit_events = 0;
    c->sensor_begin_events = c->sensor_end_events = 0;
    c->island_splits = c->islands_slept = c->sets_woken = c->bodies_slept = 0;
}

void physics_outputs_plan(PhysicsWorld* world) {
    PhysicsStepOutputs* o = &world->outputs;
    // Room for all awake bodies is made before any move is written, because
    // physics_body_move_write indexes the array without checking or growing it. Old rows need not
    // survive, so the used count is passed as 0.
    u32 n = world->solver_sets[1].body_count;
    o->moves = (PhysicsBodyMove*)physics_array_grow(world, o->moves, 0, &o->move_capacity, n, sizeof(PhysicsBodyMove));
}

void physics_body_move_write(PhysicsWorld* world, u32 row) {
    // A body's move sits at the same row as the body in the awake set, so writing one row does not
    // disturb another. The row must be below the count used in physics_outputs_plan.
    const PhysicsSolverSet* set = &world->solver_sets[1];
    const SolverBodyPose* sim = &set->body_sims[row];
    const SolverBodyState* state = &set->solver_bodies[row];
    u32 body = set->body_masses[row].body;
    PhysicsBodyMove* move = &world->outputs.moves[row];
    move->body = body;
    move->generation = world->handles[body].generation;
    move->position = sim->position;
    move->rotation = sim->rotation;
    move->linear_velocity = state->v;
    move->angular_velocity = state->w;
    move->flags = 0;
    // This back reference lets physics_world_body_move find the row from a handle without
    // searching.
    world->move_index[body] = (i32)row;
}

void physics_outputs_moves_close(PhysicsWorld* world) {
    // The count is published after the rows are filled. It is read again from the awake set, so
    // that set must not gain, lose or reorder bodies between the plan and this call.
    world->outputs.move_count = world->solver_sets[1].body_count;
}

// The stage-4 figures of the constraint graph as the solver's plan grouped it.
static void phys_graph_counters(PhysicsWorld* world, PhysicsWorldCounters* c) {
    const PhysicsSolverPlan* plan = &world->solver_plan;
    // Marks the colour standing first in each group whose parallel bit is set. The loop over
    // colours uses the marks to tell parallel work from items left to a single lane.
    u32 parallel[PHYSICS_COLOURS] = {};
    for (u32 g = 0; g < plan->stage_group_count; g++)
        if (plan->parallel_group_mask & (1u << g)) parallel[plan->colour_order[plan->group_start[g]]] = 1;
    c->graph_contacts = c->colours_used = c->parallel_groups = c->single_lane_items = 0;
    c->contact_bundles = c->graph_joints = c->joint_bundles = 0;
    for (u32 k = 0; k < PHYSICS_COLOURS; k++) {
        const PhysicsColour* colour = &world->colours[k];
        u32 contacts = colour->contact_count + colour->mesh_contact_count;
        u32 joints = 0;
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) joints += physics_joint_list(world, k, t)->count;
        c->graph_contacts += contacts;
        c->graph_joints += joints;
        // Rounds up, since a partly filled bundle still counts as one: 17 contacts on eight lanes
        // give (17 + 7) / 8 = 3. Mesh contacts are not bundled and add nothing here.
        c->contact_bundles += (colour->contact_count + colour->lanes - 1) / colour->lanes;
        c->joint_bundles += physics_joint_colour_bundles(world, k);
        if (contacts + joints) c->colours_used++;
        if (parallel[k])
            c->parallel_groups++;
        else
            c->single_lane_items += contacts + joints;
        // The overflow colour is included in the totals above and also reported by itself.
        if (k == PHYSICS_COLOUR_OVERFLOW) {
            c->overflow_contacts = contacts;
            c->overflow_joints = joints;
        }
    }
}

// Copies the finished step's figures into the counters and then closes the profile. It has to run
// after the last event is recorded, because the event counters are taken from the list lengths.
// Unlike the other profile calls, it needs a clock that is not null.
void physics_outputs_step_end(PhysicsWorld* world, const PhysicsProfileClock* clock, u64 base) {
    const PhysicsStepState* st = &world->step;
    PhysicsWorldCounters* c = &world->outputs.counters;
    c->step = st->steps_done;
    c->static_bodies = world->solver_sets[0].body_count;
    c->awake_bodies = world->solver_sets[1].body_count;
    c->sleeping_bodies = world->sleeping_body_count;
    c->live_sets = world->solver_set_live;
    c->live_shapes = world->shape_live;
    c->commands = st->command_count;
    c->commands_rejected = st->rejected_commands;
    c->bodies_created = st->created_bodies;
    c->bodies_destroyed = st->destroyed_bodies;
    c->valid = 1;
    c->contacts = world->contact_live;
    c->contacts_created = world->contacts_created;
    c->contacts_destroyed = world->contacts_destroyed;
    c->touches_begun = world->touches_begun;
    c->touches_ended = world->touches_ended;
    c->broadphase_done = st->broadphase_done;
    c->tree_rebuilt = st->tree_rebuilt;
    c->joints = world->joint_live;
    c->islands = world->island_live;
    c->awake_islands = world->solver_sets[1].island_count;
    c->contact_begin_events = world->outputs.begin_count;
    c->contact_end_events = world->outputs.end_count;
    c->hit_events = world->outputs.hit_count;
    c->sensor_begin_events = world->sensor.begin_count;
    c->sensor_end_events = world->sensor.end_count;
    phys_graph_counters(world, c);
    physics_vehicle_counters(world, base);

    PhysicsProfile* p = &world->outputs.profile;
    // The profile is filled as an array of doubles starting at total, so its fields must follow
    // one another in phase order. Entry 0 is the total itself, which is why the loop starts at 1.
    f64* out = &p->total;
    for (u32 i = 1; i < PHYSICS_PHASE_COUNT; i++) out[i] = os_ns_to_ms(clock->ns[i]);
    u64 now = os_now_ns();
    // The total is measured from the start of the step and not summed from the phases, so time
    // that no mark covers is still included.
    p->total = os_ns_to_ms(now > clock->start ? now - clock->start : 0);
}

}  // namespace QV_LEVEL_NS
