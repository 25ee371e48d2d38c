// physics_contact_batch.cpp: the stateless contact batch: its input checks, colouring and arena,
// the stages over its bundles, reset and read back (see physics_contact_batch.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Turns a self-contained list of bodies and contacts into solver bundles and runs the contact
// solver over them without a world. Creation checks the input, gives each contact a colour, sorts
// contacts by colour into slots, cuts the slots into bundles and keeps it all in one arena.
// Prepare fills the bundles from the slots and current velocities; warm start, solve and relax
// then work through those bundles in order, changing the shared velocity array in place. Prepare
// therefore has to run first, and again after a reset, which restores the starting velocities and
// empties the bundles.
static const char* const CONTACT_BATCH_NAME = "physics_contact_batch_create";

// ---- Checks and size ----

i32 physics_contact_batch_check(const PhysicsContactBatchDesc* desc) {
    // Writing the test as !(dt > 0) also rejects a NaN dt, which dt <= 0 would let through. A null
    // contact array is accepted when its count is 0.
    if (!desc || !desc->bodies || desc->body_count == 0 || (!desc->contacts && desc->contact_count != 0) ||
        !(desc->dt > 0.0f)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: no bodies, a contact count without contacts, or dt not above zero",
                    fmt_arg(CONTACT_BATCH_NAME));
        return 0;
    }
    for (u32 b = 0; b < desc->body_count; b++)
        if (!physics_batch_body_shapes_valid(&desc->bodies[b])) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: body % has a bad type or shape", fmt_arg(CONTACT_BATCH_NAME), fmt_arg(b));
            return 0;
        }
    for (u32 i = 0; i < desc->contact_count; i++) {
        const PhysicsBatchContact* c = &desc->contacts[i];
        if (c->body_a >= desc->body_count || c->body_b >= desc->body_count || c->body_a == c->body_b) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: contact % names a missing body or one body twice",
                        fmt_arg(CONTACT_BATCH_NAME), fmt_arg(i));
            return 0;
        }
        // Two static or kinematic bodies are refused because the colouring in create needs at
        // least one dynamic body whose colour mask it can mark.
        if (desc->bodies[c->body_a].type != PHYSICS_BODY_DYNAMIC && desc->bodies[c->body_b].type != PHYSICS_BODY_DYNAMIC) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: contact % has no dynamic body", fmt_arg(CONTACT_BATCH_NAME), fmt_arg(i));
            return 0;
        }
        // The upper bound matches the four-entry speeds array in prepare and the point array of a
        // touch record.
        if (c->manifold.count < 1 || c->manifold.count > 4) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: contact % has % points (1 to 4)", fmt_arg(CONTACT_BATCH_NAME), fmt_arg(i),
                        fmt_arg(c->manifold.count));
            return 0;
        }
    }
    return 1;
}

// The terms mirror the arena pushes in physics_contact_batch_create, including the one spare
// element of each array, so an array added or resized there needs the same change here. Counts are
// widened to 64 bits before they are multiplied, so large inputs do not wrap.
u64 physics_contact_batch_arena_size(u32 body_count, u32 solver_body_count, u32 contact_count, u32 bundle_count) {
    // Per solver body its pose, mass record, inertia, working and initial state; per body its index;
    // per contact its slot; per bundle the bundle, its extra and its start; one spare of each, and a
    // fixed slack for the record and the 64-byte alignment of every array.
    u64 per_body = sizeof(SolverBodyPose) + sizeof(PhysicsBodyMass) + sizeof(SolverBodyInertia) + 2 * sizeof(SolverBodyState);
    u64 per_bundle = sizeof(ContactBundle) + sizeof(ContactBundleState) + 4;
    return 4ull * ((u64)body_count + 1) + sizeof(PhysicsBatchContactSlot) * ((u64)contact_count + 1) +
           per_body * ((u64)solver_body_count + 1) + per_bundle * ((u64)bundle_count + 1) + 66840ull;
}

// ---- Life ----

PhysicsContactBatch* physics_contact_batch_create(const PhysicsContactBatchDesc* desc) {
    // The check runs before the scratch scope opens, so this return has nothing to close; later
    // exits must call physics_scratch_end.
    if (!physics_contact_batch_check(desc)) return nullptr;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    const u32 n_bodies = desc->body_count, n_contacts = desc->contact_count;
    u32* index_map = (u32*)scratch.alloc(scratch.user, sizeof(u32) * (u64)n_bodies, 4, 0);
    u32 solver_count = 0;
    // Bodies that are not static get consecutive solver indices, kinematic ones included. Static,
    // dynamic, kinematic maps to PHYSICS_NONE, 0, 1.
    for (u32 b = 0; b < n_bodies; b++)
        index_map[b] = desc->bodies[b].type == PHYSICS_BODY_STATIC ? PHYSICS_NONE : solver_count++;

    // Colours as the world chooses them: two dynamic bodies take the lowest of 0 to 19 free on both,
    // one dynamic body the highest of 22 down to 1 free on it, the rest the overflow colour.
    u32* used = (u32*)scratch.alloc(scratch.user, sizeof(u32) * ((u64)solver_count + 1), 4, 1);
    u8* colour = (u8*)scratch.alloc(scratch.user, (u64)n_contacts + 1, 1, 0);
    u32 per_colour[PHYSICS_COLOURS] = {};
    // The colouring is greedy and follows input order, so reordering the contacts can change
    // colours and bundle counts. Bit k of a body's mask means colour k already holds a contact of
    // that body.
    for (u32 i = 0; i < n_contacts; i++) {
        const PhysicsBatchContact* c = &desc->contacts[i];
        bool dyn_a = desc->bodies[c->body_a].type == PHYSICS_BODY_DYNAMIC;
        bool dyn_b = desc->bodies[c->body_b].type == PHYSICS_BODY_DYNAMIC;
        u32 pick = PHYSICS_COLOUR_OVERFLOW;
        if (dyn_a && dyn_b) {
            u32* ua = &used[index_map[c->body_a]];
            u32* ub = &used[index_map[c->body_b]];
            // In a chain of dynamic bodies 0-1, 1-2, 2-3, the first contact takes colour 0, the
            // second finds bit 0 set on body 1 and takes 1, and the third takes 0 again because
            // body 2 has only bit 1 set. When no colour is free on both, pick stays at the
            // overflow colour.
            for (u32 k = 0; k < PHYSICS_COLOUR_TWO_BODY_END; k++)
                if (!((*ua | *ub) & (1u << k))) {
                    pick = k;
                    *ua |= 1u << k;
                    *ub |= 1u << k;
                    break;
                }
        } else {
            // Only the dynamic body is marked. A static or kinematic partner keeps no mask entry
            // here, so many contacts of one colour may share it, such as boxes resting on one
            // floor.
            u32* u = &used[index_map[dyn_a ? c->body_a : c->body_b]];
            // Three contacts of one dynamic body with static ones take 22, 21 and 20, filling from
            // the end opposite to the two-body contacts. Stopping at 1 keeps colour 0 out of this
            // search and keeps the unsigned counter from wrapping.
            for (u32 k = PHYSICS_COLOUR_ONE_BODY_FIRST; k >= 1; k--)
                if (!(*u & (1u << k))) {
                    pick = k;
                    *u |= 1u << k;
                    break;
                }
        }
        colour[i] = (u8)pick;
        per_colour[pick]++;
    }
    // Colour order 23, 0, 1, ..., 22: each colour's contacts in consecutive slots, in input order.
    u32 order[PHYSICS_COLOURS];
    order[0] = PHYSICS_COLOUR_OVERFLOW;
    for (u32 k = 0; k < PHYSICS_COLOUR_OVERFLOW; k++) order[k + 1] = k;
    u32 first_slot[PHYSICS_COLOURS] = {};
    u32 bundles = 0, colours = 0;
    // A running sum gives each colour its first slot. Contacts of an ordinary colour share no
    // dynamic body, so they can fill a bundle's lanes together: with four lanes, 5 contacts need
    // (5 + 3) / 4 = 2 bundles. Overflow contacts may share bodies, so each gets a bundle of its
    // own.
    for (u32 k = 0, slot = 0; k < PHYSICS_COLOURS; k++) {
        u32 c = order[k], n = per_colour[c];
        first_slot[c] = slot;
        slot += n;
        bundles += c == PHYSICS_COLOUR_OVERFLOW ? n : (n + PHYS_LANES - 1) / PHYS_LANES;
        colours += n != 0;
    }

    u64 bytes = physics_contact_batch_arena_size(n_bodies, solver_count, n_contacts, bundles);
    if (!physics_batch_size_check(bytes, CONTACT_BATCH_NAME)) {
        physics_scratch_end(&scope);
        return nullptr;
    }
    // The batch record and its arrays all live in this arena, so destroying it releases everything
    // at once.
    Arena* arena = arena_create(bytes, 65536, __FILE__, __LINE__);
    arena_set_name(arena, "physics_contact_batch");
    arena_register(arena);
    PhysicsContactBatch* batch = (PhysicsContactBatch*)arena_push(arena, sizeof(PhysicsContactBatch), 64, 1);
    batch->arena = arena;
    const u64 s = solver_count;
    batch->sims = (SolverBodyPose*)arena_push(arena, sizeof(SolverBodyPose) * (s + 1), 64, 1);
    batch->masses = (PhysicsBodyMass*)arena_push(arena, sizeof(PhysicsBodyMass) * (s + 1), 64, 1);
    batch->inertias = (SolverBodyInertia*)arena_push(arena, sizeof(SolverBodyInertia) * (s + 1), 64, 1);
    batch->states = (SolverBodyState*)arena_push(arena, sizeof(SolverBodyState) * (s + 1), 64, 1);
    batch->initial_states = (SolverBodyState*)arena_push(arena, sizeof(SolverBodyState) * (s + 1), 64, 1);
    batch->index_map = (u32*)arena_push(arena, sizeof(u32) * ((u64)n_bodies + 1), 64, 0);
    // The map is copied because the scratch version ends with the scope, while velocity queries
    // need it for the batch's whole life.
    __builtin_memcpy(batch->index_map, index_map, sizeof(u32) * (u64)n_bodies);
    batch->contacts =
        (PhysicsBatchContactSlot*)arena_push(arena, sizeof(PhysicsBatchContactSlot) * ((u64)n_contacts + 1), 64, 1);
    batch->bundles = (ContactBundle*)arena_push(arena, sizeof(ContactBundle) * ((u64)bundles + 1), 64, 1);
    batch->extras = (ContactBundleState*)arena_push(arena, sizeof(ContactBundleState) * ((u64)bundles + 1), 64, 1);
    batch->bundle_starts = (u32*)arena_push(arena, sizeof(u32) * ((u64)bundles + 1), 64, 1);
    batch->body_count = n_bodies;
    batch->solver_body_count = solver_count;
    batch->contact_count = n_contacts;
    batch->bundle_count = bundles;
    batch->colour_count = colours;
    batch->static_state = physics_static_body_state();

    for (u32 b = 0; b < n_bodies; b++) {
        if (index_map[b] == PHYSICS_NONE) continue;
        u32 k = index_map[b];
        physics_body_desc_to_sim(&desc->bodies[b], &batch->sims[k], &batch->masses[k], &batch->initial_states[k]);
        // The world inverse inertia is worked out once from the starting pose; neither reset nor
        // prepare computes it again.
        batch->inertias[k] = physics_body_world_inverse_inertia(&batch->sims[k], &batch->masses[k]);
    }
    // Each contact into its colour slot, its anchors from each body's centre of mass (a static body's
    // from its description's placement).
    u32 filled[PHYSICS_COLOURS] = {};
    for (u32 i = 0; i < n_contacts; i++) {
        const PhysicsBatchContact* c = &desc->contacts[i];
        // Contacts keep their input order within a colour. With colours 0, 1, 0 and no overflow,
        // colour 0 starts at slot 0 and colour 1 at slot 2, so the contacts land in slots 0, 2 and
        // 1.
        PhysicsBatchContactSlot* slot = &batch->contacts[first_slot[colour[i]] + filled[colour[i]]++];
        v3 centre[2];
        for (u32 side = 0; side < 2; side++) {
            u32 body = side ? c->body_b : c->body_a;
            if (index_map[body] != PHYSICS_NONE) {
                centre[side] = batch->sims[index_map[body]].center;
            } else {
                // A static body has no solver entry to read, so its description is converted into
                // temporaries and only the centre is kept.
                SolverBodyPose pose;
                PhysicsBodyMass mass;
                SolverBodyState state;
                physics_body_desc_to_sim(&desc->bodies[body], &pose, &mass, &state);
                centre[side] = pose.center;
            }
        }
        slot->body_a = index_map[c->body_a] == PHYSICS_NONE ? SOLVER_SLOT_NONE : (i32)index_map[c->body_a];
        slot->body_b = index_map[c->body_b] == PHYSICS_NONE ? SOLVER_SLOT_NONE : (i32)index_map[c->body_b];
        slot->normal = c->manifold.normal;
        slot->count = c->manifold.count;
        // A negative or NaN friction holds nothing, as the world's material mixing counts it.
        slot->friction = physics_maxf(c->friction, 0.0f);
        slot->restitution = c->restitution;
        for (u32 j = 0; j < c->manifold.count; j++) {
            const PhysicsManifoldPoint* q = &c->manifold.points[j];
            // The world-space point becomes an offset from each centre: a point at (1, 2, 0) with
            // A's centre at (1, 3, 0) gives anchor_a (0, -1, 0). The given separation serves as
            // both the current and the base value.
            slot->points[j] = PhysicsTouchPoint{physics_vec3_sub(q->point, centre[0]), q->separation,
                                                physics_vec3_sub(q->point, centre[1]), q->separation, q->id};
        }
    }
    // This must cut the slots with the same widths the bundle count used, or b would not end at
    // bundles. With four lanes, 2 overflow contacts and 5 of colour 0, the starts are 0, 1, 2 and
    // 6.
    for (u32 k = 0, b = 0; k < PHYSICS_COLOURS; k++) {
        u32 c = order[k], n = per_colour[c];
        u32 width = c == PHYSICS_COLOUR_OVERFLOW ? 1u : PHYS_LANES;
        for (u32 first = 0; first < n; first += width) batch->bundle_starts[b++] = first_slot[c] + first;
    }
    // The closing entry lets prepare get the last bundle's size by subtraction, 7 - 6 = 1 in that
    // example. Without contacts it is the only entry, held by the array's spare element.
    batch->bundle_starts[bundles] = n_contacts;

    // Zero, negative and NaN settings all fail the > 0 tests and take the default; for substeps
    // only 0 does.
    SolverSettings settings = {desc->dt,
                               desc->substeps ? desc->substeps : 4u,
                               desc->contact_hertz > 0.0f ? desc->contact_hertz : 30.0f,
                               desc->contact_damping_ratio > 0.0f ? desc->contact_damping_ratio : 10.0f,
                               desc->contact_push_velocity > 0.0f ? desc->contact_push_velocity : 3.0f,
                               desc->restitution_threshold > 0.0f ? desc->restitution_threshold : 1.0f,
                               0,
                               0};
    physics_solver_context_make(&batch->constants, &settings);
    physics_scratch_end(&scope);
    // Reset copies initial_states into states, which have held only zeros so far, so it has to
    // follow the body loop and the setting of the counts.
    physics_contact_batch_reset(batch);
    return batch;
}

// Null is accepted. The batch pointer itself dies with the arena.
void physics_contact_batch_destroy(PhysicsContactBatch* batch) {
    if (batch) arena_destroy(batch->arena);
}

// Clearing the extras drops what earlier runs carried over, such as the friction state, so a
// repeated run starts from the same state as the first. Contact slots, bundle starts and solver
// constants stay as creation left them.
void physics_contact_batch_reset(PhysicsContactBatch* batch) {
    __builtin_memcpy(batch->states, batch->initial_states, sizeof(SolverBodyState) * batch->solver_body_count);
    __builtin_memset(batch->extras, 0, sizeof(ContactBundleState) * batch->bundle_count);
    for (u32 b = 0; b < batch->bundle_count; b++)
        for (u32 l = 0; l < PHYS_LANES; l++) physics_contact_bundle_clear_lane(&batch->bundles[b], l);
}

// ---- Stages ----

static const SolverBodyState* contact_batch_state(const PhysicsContactBatch* batch, i32 slot) {
    // A negative slot stands for a static body, and all of those share one read-only state.
    return slot >= 0 ? &batch->states[slot] : &batch->static_state;
}

void physics_contact_batch_prepare(PhysicsContactBatch* batch) {
    ContactPrepareInput input = {&batch->constants, batch->states, batch->inertias};
    for (u32 b = 0; b < batch->bundle_count; b++) {
        ContactBundle* bundle = &batch->bundles[b];
        ContactBundleState* extra = &batch->extras[b];
        // The count is below PHYS_LANES for a colour's partly filled last bundle, and 1 for an
        // overflow bundle.
        u32 first = batch->bundle_starts[b], n = batch->bundle_starts[b + 1] - first;
        for (u32 lane = 0; lane < PHYS_LANES; lane++) {
            // The solver takes a bundle at full width, so lanes without a contact are cleared
            // rather than left holding old data.
            if (lane >= n) {
                physics_contact_bundle_clear_lane(bundle, lane);
                continue;
            }
            const PhysicsBatchContactSlot* c = &batch->contacts[first + lane];
            const SolverBodyState* a = contact_batch_state(batch, c->body_a);
            const SolverBodyState* s_b = contact_batch_state(batch, c->body_b);
            f32 speeds[4] = {};
            for (u32 j = 0; j < c->count; j++) {
                // The velocity of a body at the contact point is its linear velocity plus w cross
                // anchor. It is read from the current states, so running prepare after a solve
                // would sample velocities the solver has already changed.
                v3 va = physics_vec3_add(a->v, physics_vec3_cross(a->w, c->points[j].anchor_a));
                v3 vb = physics_vec3_add(s_b->v, physics_vec3_cross(s_b->w, c->points[j].anchor_b));
                // The sign is positive when B moves along the normal relative to A. With A still,
                // B moving at (0, -2, 0) and normal (0, 1, 0), the speed is -2, an approach.
                // Entries past the contact's count stay 0.
                speeds[j] = physics_vec3_dot(c->normal, physics_vec3_sub(vb, va));
            }
            // The lane's friction state is read before the lane is prepared and written back
            // afterwards, so it survives from one prepare to the next whatever the call stores
            // there.
            v3 carried = physics_contact_lane_friction(extra, lane);
            physics_contact_prepare_lane(&input, bundle, extra, lane, c->body_a, c->body_b, c->friction, c->restitution, 0,
                                         c->normal, c->points, sizeof(PhysicsTouchPoint), speeds, c->count);
            physics_contact_lane_set_friction(extra, lane, carried);
        }
    }
}

// Bundles run one after another, so a later bundle sees the velocities an earlier one wrote.
// Overflow bundles come first in this order, here and in solve and relax.
void physics_contact_batch_warm_start(PhysicsContactBatch* batch) {
    for (u32 b = 0; b < batch->bundle_count; b++)
        physics_contact_warm_start(batch->states, &batch->static_state, &batch->bundles[b], &batch->extras[b]);
}

void physics_contact_batch_solve(PhysicsContactBatch* batch) {
    for (u32 b = 0; b < batch->bundle_count; b++)
        physics_contact_solve(batch->states, &batch->static_state, &batch->bundles[b], &batch->extras[b], &batch->constants);
}

void physics_contact_batch_relax(PhysicsContactBatch* batch) {
    for (u32 b = 0; b < batch->bundle_count; b++)
        physics_contact_relax(batch->states, &batch->static_state, &batch->bundles[b], &batch->extras[b], &batch->constants);
}

// ---- Read back ----

void physics_contact_batch_info(PhysicsContactBatchInfo* out, const PhysicsContactBatch* batch) {
    out->colour_count = batch->colour_count;
    out->bundle_count = batch->bundle_count;
    // This counts the bundle together with its extra state, while
    // physics_contact_batch_bundle_size counts the bundle alone.
    out->bundle_bytes = (u32)(sizeof(ContactBundle) + sizeof(ContactBundleState));
}

u32 physics_contact_batch_bundle_size(void) {
    return (u32)sizeof(ContactBundle);
}

u32 physics_contact_batch_lanes(void) {
    return PHYS_LANES;
}

// The index is the body's place in the description, not its solver index. An index out of range
// returns 0 and leaves both outputs untouched; either output may be null, and a static body
// reports zero velocity.
u32 physics_contact_batch_body_velocity(const PhysicsContactBatch* batch, u32 body, v3* linear, v3* angular) {
    if (body >= batch->body_count) return 0;
    u32 k = batch->index_map[body];
    v3 v = k == PHYSICS_NONE ? v3{0, 0, 0} : batch->states[k].v;
    v3 w = k == PHYSICS_NONE ? v3{0, 0, 0} : batch->states[k].w;
    if (linear) *linear = v;
    if (angular) *angular = w;
    return 1;
}

}  // namespace QV_LEVEL_NS
