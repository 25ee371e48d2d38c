// physics_sleep.cpp: solver sets, islands falling asleep, sets waking, the sleep stage and the
// sleep command (see physics_sleep.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Sets ----

u32 physics_set_alloc(PhysicsWorld* world) {
    // Reuse takes the head of the free list while physics_set_free appends at the tail, so the set
    // freed longest ago comes back first. Without a free set the array grows and may move, which
    // makes any PhysicsSolverSet pointer held across this call stale.
    u32 s = world->solver_set_free_head;
    if (s != PHYSICS_NONE) {
        world->solver_set_free_head = world->solver_sets[s].next_free;
        // Taking the last free set must clear the tail too, or the next free would link onto a set
        // that is in use.
        if (world->solver_set_free_head == PHYSICS_NONE) world->solver_set_free_tail = PHYSICS_NONE;
    } else {
        s = world->solver_set_count;
        world->solver_sets = (PhysicsSolverSet*)physics_array_grow(
            world, world->solver_sets, s, &world->solver_set_capacity, s + 1, sizeof(PhysicsSolverSet));
        world->solver_set_count++;
    }
    PhysicsSolverSet* set = &world->solver_sets[s];
    // Only the counts are reset. A reused set keeps its arrays and capacities, so it allocates
    // again only once it outgrows them.
    set->body_count = set->island_count = set->contact_count = set->joint_count = 0;
    set->snapshot_version = 0;
    set->next_free = PHYSICS_NONE;
    world->solver_set_live++;
    return s;
}

// Sets 0 and 1 are fixed and never come here. Only the body count is asserted; physics_set_merge
// and physics_solver_set_wake also zero the contact, joint and island counts before they call
// this.
void physics_set_free(PhysicsWorld* world, u32 s) {
    PhysicsSolverSet* set = &world->solver_sets[s];
    PHYSICS_ASSERT(s > 1 && set->body_count == 0, "physics: freeing a non-empty or fixed set");
    set->next_free = PHYSICS_NONE;
    set->snapshot_version = 0;
    if (world->solver_set_free_tail == PHYSICS_NONE)
        world->solver_set_free_head = s;
    else
        world->solver_sets[world->solver_set_free_tail].next_free = s;
    world->solver_set_free_tail = s;
    world->solver_set_live--;
}

// Grows the parallel per-body arrays together. Each growth starts from its own copy of the old
// capacity, since one shared variable would already hold the new size after the first array and
// the others would stay short. The set's capacity is written last, once all of them have it.
void physics_set_reserve_bodies(PhysicsWorld* world, u32 set_index, u32 needed) {
    PhysicsSolverSet* set = &world->solver_sets[set_index];
    if (needed <= set->body_capacity) return;
    // Growth may move the awake arrays, so it is ruled out while in_contact_states is set; room
    // has to be reserved before that.
    PHYSICS_ASSERT(!(set_index == 1 && world->sleep.in_contact_states), "physics: stage 4 grew the awake set");
    u32 cap = set->body_capacity;
    set->body_sims = (SolverBodyPose*)physics_array_grow(world, set->body_sims, set->body_count, &cap, needed,
                                                         sizeof(SolverBodyPose));
    cap = set->body_capacity;
    set->body_masses = (PhysicsBodyMass*)physics_array_grow(world, set->body_masses, set->body_count, &cap, needed,
                                                            sizeof(PhysicsBodyMass));
    if (set_index == 1) {
        cap = set->body_capacity;
        set->solver_bodies = (SolverBodyState*)physics_array_grow(world, set->solver_bodies, set->body_count, &cap,
                                                                  needed, sizeof(SolverBodyState));
        // The arrays indexed by awake row follow: moves and forces keep their contents, the
        // inverse inertias are remade by every step's plan.
        PhysicsStepOutputs* o = &world->outputs;
        o->moves = (PhysicsBodyMove*)physics_array_grow(world, o->moves, o->move_count, &o->move_capacity, cap,
                                                        sizeof(PhysicsBodyMove));
        PhysicsSolverPlan* plan = &world->solver_plan;
        world->awake_inertia = (SolverBodyInertia*)physics_array_grow(world, world->awake_inertia, 0,
                                                                      &plan->inertia_capacity, cap,
                                                                      sizeof(SolverBodyInertia));
        PhysicsStepState* st = &world->step;
        // Forces grow only if the array exists already and is shorter than the new capacity.
        if (st->awake_forces && st->force_capacity < cap) {
            st->awake_forces = (PhysicsForce*)physics_realloc_zero(world, st->awake_forces,
                                                                   sizeof(PhysicsForce) * st->force_capacity,
                                                                   sizeof(PhysicsForce) * cap, 64);
            st->force_capacity = cap;
        }
    }
    set->body_capacity = cap;
}

// Appends a row to each per-body array and points the body's handle at it. The state is read for
// set 1 alone, so other sets may pass null. The source rows must not lie in the target set's own
// arrays, because the reservation may move those.
void physics_set_add_body(PhysicsWorld* world, u32 set_index, u32 body, const SolverBodyPose* sim,
                          const PhysicsBodyMass* mass_row, const SolverBodyState* state) {
    PhysicsSolverSet* set = &world->solver_sets[set_index];
    physics_set_reserve_bodies(world, set_index, set->body_count + 1);
    u32 row = set->body_count++;
    set->body_sims[row] = *sim;
    set->body_masses[row] = *mass_row;
    // The row has to name its body: physics_set_remove_body finds the handle of a moved row
    // through this field.
    set->body_masses[row].body = body;
    if (set_index == 1) {
        SolverBodyState* s = &set->solver_bodies[row];
        *s = *state;
        u32 dynamic = world->cold[body].type == PHYSICS_BODY_DYNAMIC ? (u32)SOLVER_BODY_DYNAMIC : 0u;
        u32 capped = mass_row->max_linear_speed > 0.0f || mass_row->max_angular_speed > 0.0f;
        // The flags are built anew, not copied from the given state: the body type, the locks in
        // the pose and whether either speed limit is above 0 decide them. A limit of 0 means no
        // cap.
        s->flags = dynamic | (sim->flags & SOLVER_BODY_LOCKS) | (capped ? PHYSICS_STATE_SPEED_CAPS : 0u);
    }
    set->snapshot_version = 0;
    world->handles[body].set = (i32)set_index;
    world->handles[body].row = row;
}

// The last row fills the gap, so removal takes constant time but row order isn't kept. With rows A
// B C D, removing B puts D in row 1 and changes D's handle from 3 to 1. The removed body's own
// handle stays as it was, for the caller to set by adding the body elsewhere.
void physics_set_remove_body(PhysicsWorld* world, u32 body) {
    PhysicsBodyHandleEntry* e = &world->handles[body];
    PhysicsSolverSet* set = &world->solver_sets[e->set];
    u32 row = e->row, last = --set->body_count;
    set->snapshot_version = 0;
    if (row == last) return;
    set->body_sims[row] = set->body_sims[last];
    set->body_masses[row] = set->body_masses[last];
    if (e->set == 1) {
        set->solver_bodies[row] = set->solver_bodies[last];
        // Only a live force record moves: the array may be shorter than the set's capacity
        // when no force was ever set since it last grew.
        if (set->solver_bodies[row].flags & PHYSICS_STATE_FORCES) world->step.awake_forces[row] = world->step.awake_forces[last];
    }
    world->handles[set->body_masses[row].body].row = row;
}

// Swaps the last record into the gap and updates that contact's slot. The removed contact loses
// its slot but keeps its set number, which is the caller's to change.
void physics_set_remove_contact_record(PhysicsWorld* world, u32 contact) {
    PhysicsContact* c = physics_contact_at(world, contact);
    PhysicsSolverSet* set = &world->solver_sets[c->set];
    PhysicsContactSleepRecord* records = (PhysicsContactSleepRecord*)set->contact_records;
    u32 last = --set->contact_count;
    if (c->slot != last) {
        records[c->slot] = records[last];
        physics_contact_at(world, records[c->slot].contact)->slot = c->slot;
    }
    c->slot = PHYSICS_NONE;
    set->snapshot_version = 0;
}

// Appends a joint to a set's records and takes it out of any colour. The record is zeroed first,
// so null impulses or a null reaction simply leave zeros.
void physics_set_add_joint_record(PhysicsWorld* world, u32 set_id, u32 joint, const f32* impulses, const v3* reaction) {
    PhysicsSolverSet* set = &world->solver_sets[set_id];
    set->joint_records = physics_array_grow(world, set->joint_records, set->joint_count, &set->joint_capacity,
                                            set->joint_count + 1, sizeof(JointSleepRecord));
    JointSleepRecord* r = &((JointSleepRecord*)set->joint_records)[set->joint_count];
    *r = JointSleepRecord{};
    r->joint = (i32)joint;
    if (impulses) __builtin_memcpy(r->impulses, impulses, sizeof r->impulses);
    if (reaction) {
        r->force = reaction[0];
        r->torque = reaction[1];
    }
    PhysicsJoint* j = &world->joints[joint];
    j->solver_set = (i32)set_id;
    j->colour = -1;
    j->set_index = (i32)set->joint_count++;
    set->snapshot_version = 0;
}

// The last record fills the gap and its joint learns the new index. The removed joint's solver_set
// is left for the caller.
void physics_set_remove_joint_record(PhysicsWorld* world, u32 joint) {
    PhysicsJoint* j = &world->joints[joint];
    PhysicsSolverSet* set = &world->solver_sets[j->solver_set];
    JointSleepRecord* records = (JointSleepRecord*)set->joint_records;
    u32 last = --set->joint_count;
    if ((u32)j->set_index != last) {
        records[j->set_index] = records[last];
        world->joints[records[j->set_index].joint].set_index = j->set_index;
    }
    j->set_index = -1;
    set->snapshot_version = 0;
}

// Lists the island in the set and overwrites its back references without touching the list it was
// in before. Where the old set lives on, physics_set_remove_island must run first; merging and
// waking skip that because they empty the whole old list.
void physics_set_add_island(PhysicsWorld* world, u32 set_id, u32 island_id) {
    PhysicsSolverSet* set = &world->solver_sets[set_id];
    set->island_ids = (u32*)physics_array_grow(world, set->island_ids, set->island_count, &set->island_capacity,
                                               set->island_count + 1, sizeof(u32));
    PhysicsIsland* island = physics_island_at(world, island_id);
    island->solver_set = set_id;
    island->set_index = set->island_count;
    set->island_ids[set->island_count++] = island_id;
}

// The last island takes the freed place, so set_index values are not stable across a removal;
// physics_sleep_stage relies on just this movement.
void physics_set_remove_island(PhysicsWorld* world, u32 island_id) {
    PhysicsIsland* island = physics_island_at(world, island_id);
    PhysicsSolverSet* set = &world->solver_sets[island->solver_set];
    u32 at = island->set_index, last = --set->island_count;
    if (at != last) {
        u32 moved = set->island_ids[last];
        set->island_ids[at] = moved;
        physics_island_at(world, moved)->set_index = at;
    }
    island->set_index = PHYSICS_NONE;
}

// Joins two sleeping sets and returns the survivor; the other number is freed and must not be used
// afterwards. The set with more bodies survives, a on a tie, so the fewer body rows move. No
// solver state is passed, so neither set may be the awake one.
u32 physics_set_merge(PhysicsWorld* world, u32 a, u32 b) {
    u32 keep = world->solver_sets[a].body_count < world->solver_sets[b].body_count ? b : a;
    u32 gone = keep == a ? b : a;
    PhysicsSolverSet* from = &world->solver_sets[gone];
    // Room for all rows is made at once instead of row by row.
    physics_set_reserve_bodies(world, keep, world->solver_sets[keep].body_count + from->body_count);
    from = &world->solver_sets[gone];
    for (u32 r = 0; r < from->body_count; r++)
        physics_set_add_body(world, keep, from->body_masses[r].body, &from->body_sims[r], &from->body_masses[r], nullptr);
    PhysicsSolverSet* to = &world->solver_sets[keep];
    if (from->contact_count) {
        to->contact_records = physics_array_grow(world, to->contact_records, to->contact_count, &to->contact_capacity,
                                                 to->contact_count + from->contact_count,
                                                 sizeof(PhysicsContactSleepRecord));
        const PhysicsContactSleepRecord* records = (const PhysicsContactSleepRecord*)from->contact_records;
        for (u32 r = 0; r < from->contact_count; r++) {
            PhysicsContact* c = physics_contact_at(world, records[r].contact);
            // The set and slot change along with the copied record; a later removal finds the
            // record through them.
            c->set = keep;
            c->slot = to->contact_count;
            ((PhysicsContactSleepRecord*)to->contact_records)[to->contact_count++] = records[r];
        }
    }
    if (from->joint_count) {
        to->joint_records = physics_array_grow(world, to->joint_records, to->joint_count, &to->joint_capacity,
                                               to->joint_count + from->joint_count, sizeof(JointSleepRecord));
        const JointSleepRecord* records = (const JointSleepRecord*)from->joint_records;
        for (u32 r = 0; r < from->joint_count; r++) {
            PhysicsJoint* j = &world->joints[records[r].joint];
            j->solver_set = (i32)keep;
            j->set_index = (i32)to->joint_count;
            ((JointSleepRecord*)to->joint_records)[to->joint_count++] = records[r];
        }
    }
    // Islands change lists only and stay separate islands within the joined set.
    for (u32 i = 0; i < from->island_count; i++) physics_set_add_island(world, keep, from->island_ids[i]);
    from = &world->solver_sets[gone];
    // The rows now belong to the other set, and physics_set_free asserts an empty one.
    from->body_count = from->contact_count = from->joint_count = from->island_count = 0;
    physics_set_free(world, gone);
    world->solver_sets[keep].snapshot_version = 0;
    return keep;
}

// ---- Falling asleep ----

// The body's contacts that touch nothing and whose other body is not awake go to `dormant`.
static void phys_contacts_to_dormant(PhysicsWorld* world, u32 body) {
    // An edge holds the contact index times two, with the low bit telling which side the body is
    // on: edge 7 is contact 3 seen from body_b. A negative edge ends the list.
    for (i32 edge = world->cold[body].contact_head; edge >= 0;) {
        u32 contact = (u32)edge >> 1;
        PhysicsContact* c = physics_contact_at(world, contact);
        edge = (i32)((edge & 1) ? c->next_b : c->next_a);
        // Contacts in the graph or touching are left out here; the island's own contacts get sleep
        // records instead.
        if (c->colour != PHYSICS_NONE || c->set != 1 || (c->flags & PHYSICS_CONTACT_TOUCHING)) continue;
        u32 other = c->body_a == body ? c->body_b : c->body_a;
        // Between two bodies of one island the contact is passed over while the second is still
        // awake, and moves when that second body is handled.
        if (world->handles[other].set == 1) continue;
        physics_contact_list_remove(world, PHYSICS_LIST_NONTOUCH, contact);
        c->set = 0;
        physics_contact_list_push(world, PHYSICS_LIST_DORMANT, contact);
    }
}

// Moves a whole island from the awake set into a new set of its own and returns 1, or returns 0
// with nothing changed. It refuses an island of several bodies with removed links, as these may no
// longer hang together; a single body can't come apart.
u32 physics_island_sleep(PhysicsWorld* world, u32 island_id) {
    PhysicsIsland* island = physics_island_at(world, island_id);
    if (island->removed_count > 0 && island->body_count > 1) return 0;
    u32 n = island->body_count;
    u32 s = physics_set_alloc(world);
    physics_set_reserve_bodies(world, s, n);
    PhysicsStepOutputs* o = &world->outputs;
    o->slept = (PhysicsHandle*)physics_array_grow(world, o->slept, o->slept_count, &world->sleep.slept_capacity,
                                                  o->slept_count + n, sizeof(PhysicsHandle));
    island = physics_island_at(world, island_id);
    for (u32 i = 0; i < n; i++) {
        u32 body = island->bodies[i];
        o->slept[o->slept_count++] = physics_body_handle(world, body);
        // If this step reported a move for the body, bit 0 of that report marks that it fell
        // asleep. The entry must name the same body, because the stored index may belong to an
        // earlier list.
        i32 move = world->move_index[body];
        if (move >= 0 && (u32)move < o->move_capacity && o->moves[move].body == body) {
            o->moves[move].flags |= 1u;
            world->move_index[body] = -1;
        }
        const PhysicsBodyHandleEntry* e = &world->handles[body];
        // Copies, not pointers: physics_set_remove_body fills this row with the last body's data,
        // and a pointer would then read the wrong body. The solver state is not saved.
        SolverBodyPose sim = world->solver_sets[1].body_sims[e->row];
        PhysicsBodyMass mass = world->solver_sets[1].body_masses[e->row];
        physics_set_remove_body(world, body);
        physics_set_add_body(world, s, body, &sim, &mass, nullptr);
        phys_contacts_to_dormant(world, body);
    }

    PhysicsSolverSet* set = &world->solver_sets[s];
    set->contact_records = physics_array_grow(world, set->contact_records, 0, &set->contact_capacity,
                                              island->contact_count, sizeof(PhysicsContactSleepRecord));
    for (u32 i = 0; i < island->contact_count; i++) {
        u32 contact = island->contacts[i].index;
        PhysicsContactSleepRecord* r = &((PhysicsContactSleepRecord*)set->contact_records)[set->contact_count];
        // The contact leaves the graph while it still counts as awake; its set and slot change
        // only afterwards.
        physics_graph_remove_contact(world, contact, r);
        r->contact = contact;
        PhysicsContact* c = physics_contact_at(world, contact);
        c->set = s;
        c->slot = set->contact_count++;
    }

    for (u32 i = 0; i < island->joint_count; i++) {
        u32 joint = island->joints[i].index;
        PhysicsJoint* j = &world->joints[joint];
        v3 reaction[2] = {{0, 0, 0}, {0, 0, 0}};
        f32 impulses[JOINT_IMPULSE_WORDS] = {};
        if (j->solver_set == 1 && j->colour >= 0) {
            // The reaction is read before the joint leaves the graph. The handle has the
            // generation in the upper 32 bits and the index in the lower: generation 3, joint 5 is
            // 0x0000000300000005. A joint outside the graph gets a record of zeros.
            QV_LEVEL_NS::physics_joint_reaction((::PhysicsWorld*)world, ((u64)j->generation << 32) | joint,
                                                &reaction[0], &reaction[1]);
            physics_graph_remove_joint(world, joint, impulses);
        }
        physics_set_add_joint_record(world, s, joint, impulses, reaction);
    }

    // Removal must come first, since it finds the old place through solver_set and set_index,
    // which the next call overwrites.
    physics_set_remove_island(world, island_id);
    physics_set_add_island(world, s, island_id);
    // An island that sleeps is no longer up for splitting.
    if (world->split_candidate == (i32)island_id) world->split_candidate = -1;
    world->sleeping_body_count += n;
    o->counters.bodies_slept += n;
    o->counters.islands_slept++;
    return 1;
}

// ---- Waking ----

// The body's dormant contacts go back to `nontouch`; a contact met from both bodies moves once.
static void phys_contacts_from_dormant(PhysicsWorld* world, u32 body) {
    // One awake body is enough to bring a contact back, even if the other body still sleeps; going
    // dormant needs both not awake.
    for (i32 edge = world->cold[body].contact_head; edge >= 0;) {
        u32 contact = (u32)edge >> 1;
        PhysicsContact* c = physics_contact_at(world, contact);
        edge = (i32)((edge & 1) ? c->next_b : c->next_a);
        if (c->set != 0) continue;
        physics_contact_list_remove(world, PHYSICS_LIST_DORMANT, contact);
        c->set = 1;
        physics_contact_list_push(world, PHYSICS_LIST_NONTOUCH, contact);
    }
}

// Returns a whole sleeping set to the awake set and frees it. Bodies get their awake rows first,
// so that the contacts and joints added later find their handles pointing into set 1. The old rows
// stay readable until the counts are zeroed near the end.
void physics_solver_set_wake(PhysicsWorld* world, u32 s) {
    PHYSICS_ASSERT(s >= 2 && s < world->solver_set_count, "physics: waking a set that does not sleep");
    u32 n = world->solver_sets[s].body_count;
    physics_set_reserve_bodies(world, 1, world->solver_sets[1].body_count + n);
    PhysicsStepOutputs* o = &world->outputs;
    o->woken = (PhysicsHandle*)physics_array_grow(world, o->woken, o->woken_count, &world->sleep.woken_capacity,
                                                  o->woken_count + n, sizeof(PhysicsHandle));
    PhysicsSolverSet* set = &world->solver_sets[s];
    for (u32 r = 0; r < n; r++) {
        u32 body = set->body_masses[r].body;
        // No solver state was kept during sleep, so a new one is made with the inverse mass from
        // the pose row; physics_set_add_body fills in the flags.
        SolverBodyState state = physics_static_body_state();
        state.inv_mass = set->body_sims[r].inv_mass;
        physics_set_add_body(world, 1, body, &set->body_sims[r], &set->body_masses[r], &state);
        o->woken[o->woken_count++] = physics_body_handle(world, body);
        // Without this reset the body would still be past the sleep time, and physics_sleep_note
        // would count it as sleepy straight away.
        world->cold[body].sleep_time = 0.0f;
        phys_contacts_from_dormant(world, body);
    }
    // A lone body needs no scratch memory for the index list.
    if (n == 1) {
        u32 body = set->body_masses[0].body;
        physics_proxy_add_bodies(world, &body, 1, 0);
    } else if (n > 1) {
        TempAllocScope scope;
        Allocator scratch = physics_scratch_begin(&scope, nullptr);
        u32* bodies = (u32*)scratch.alloc(scratch.user, sizeof(u32) * n, 4, 0);
        for (u32 r = 0; r < n; r++) bodies[r] = set->body_masses[r].body;
        physics_proxy_add_bodies(world, bodies, n, 0);
        physics_scratch_end(&scope);
    }

    set = &world->solver_sets[s];
    const PhysicsContactSleepRecord* records = (const PhysicsContactSleepRecord*)set->contact_records;
    for (u32 r = 0; r < set->contact_count; r++) {
        u32 contact = records[r].contact;
        PhysicsContact* c = physics_contact_at(world, contact);
        c->set = 1;
        c->slot = PHYSICS_NONE;
        // Each contact owns four floats here, so contact 3 clears floats 12 to 15 and no sample
        // from before the sleep is carried over.
        __builtin_memset((f32*)world->contact_samples + 4ull * contact, 0, 16);
        if (c->flags & PHYSICS_CONTACT_MESH) {
            // The approach speeds go; each manifold's touched-point word stays.
            PhysicsMeshPair* p = physics_contact_mesh_pair(world, c);
            // Each manifold has five words, of which the first four are cleared: for manifold 2
            // these are words 10 to 13, and word 14 stays.
            for (u32 m = 0; m < p->manifold_count; m++) __builtin_memset(p->speeds + 5ull * m, 0, 16);
        }
        physics_graph_add_contact(world, contact, &records[r]);
    }
    physics_joint_set_wake(world, s);

    set = &world->solver_sets[s];
    // No removal from the old list is needed, as its count drops to 0 just below.
    for (u32 i = 0; i < set->island_count; i++) physics_set_add_island(world, 1, world->solver_sets[s].island_ids[i]);
    set = &world->solver_sets[s];
    // Zeroed only now, after the last read of the set's rows, and before physics_set_free asserts
    // that no bodies remain.
    set->body_count = set->contact_count = set->joint_count = set->island_count = 0;
    world->sleeping_body_count -= n;
    physics_set_free(world, s);
    o->counters.sets_woken++;
}

// ---- The sleep stage ----

void physics_sleep_note(PhysicsWorld* world, PhysicsLane* block, u32 body) {
    // Records one body in its lane's own block, so lanes share no writes here. The body must
    // belong to an island, whose index is used unchecked.
    if (!world->sleep_enabled) return;
    PhysicsSleepLane* lane = physics_sleep_lane(block);
    u64 stamp = world->step.stamp_base + 1;
    // The first body of a step resets the lane's record. The stamp also lets physics_sleep_stage
    // skip lanes that noted nothing this step, so old records need no clearing.
    if (lane->stamp != stamp) {
        u32 islands = world->solver_sets[1].island_count;
        *lane = PhysicsSleepLane{};
        lane->stamp = stamp;
        lane->best_island = PHYSICS_NONE;
        // One bit per awake island, rounded up to whole words and never fewer than one: 64 islands
        // take 1 word, 65 take 2.
        lane->bit_words = islands > 64 ? (islands + 63) / 64 : 1;
        lane->island_awake_bits = (u64*)arena_push(block->lane_arena, sizeof(u64) * lane->bit_words, 64, 1);
    }
    const PhysicsBodyCold* cold = &world->cold[body];
    const PhysicsIsland* island = physics_island_at(world, (u32)cold->island);
    // A single body short of the sleep time keeps its whole island awake. An island at index 70
    // sets bit 6 of word 1.
    if (cold->sleep_time < PHYSICS_TIME_TO_SLEEP) {
        lane->island_awake_bits[island->set_index >> 6] |= 1ull << (island->set_index & 63);
        return;
    }
    lane->sleepy++;
    // Only islands that lost a link are candidates for splitting; the others can sleep as they
    // are.
    if (island->removed_count == 0) return;
    u32 id = (u32)cold->island;
    // The longest rest wins and a tie goes to the higher island id, so the result doesn't depend
    // on the order in which bodies are noted.
    if (cold->sleep_time > lane->best_time ||
        (cold->sleep_time == lane->best_time && (lane->best_island == PHYSICS_NONE || id > lane->best_island))) {
        lane->best_time = cold->sleep_time;
        lane->best_island = id;
    }
}

// Joins what the lanes noted, picks the island to split and puts to sleep each awake island that
// no lane marked. The stamp must be the one physics_sleep_note used, or every lane is passed over.
void physics_sleep_stage(PhysicsWorld* world, PhysicsLane* lanes, u64 stamp, u32 sleep_enabled,
                         const Allocator* scratch) {
    if (!sleep_enabled) return;
    u32 sleepy = 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsSleepLane* lane = physics_sleep_lane(&lanes[s]);
        if (lane->stamp == stamp) sleepy += lane->sleepy;
    }
    // Without a body past the sleep time no island can be ready, so the merge of the bits is
    // saved.
    if (sleepy == 0) return;
    f32 best = 0.0f;
    u32 chosen = PHYSICS_NONE;
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsSleepLane* lane = physics_sleep_lane(&lanes[s]);
        if (lane->stamp != stamp || lane->best_island == PHYSICS_NONE) continue;
        // The same tie rule as within a lane, so the choice is the same however the bodies were
        // spread over the lanes.
        if (lane->best_time > best ||
            (lane->best_time == best && (chosen == PHYSICS_NONE || lane->best_island >= chosen))) {
            best = lane->best_time;
            chosen = lane->best_island;
        }
    }
    world->split_candidate = (i32)chosen;

    PhysicsSolverSet* awake = &world->solver_sets[1];
    u32 words = awake->island_count > 64 ? (awake->island_count + 63) / 64 : 1;
    u64* bits = (u64*)scratch->alloc(scratch->user, sizeof(u64) * words, 8, 1);
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsSleepLane* lane = physics_sleep_lane(&lanes[s]);
        if (lane->stamp != stamp) continue;
        // A bit set by any lane is enough to keep the island awake, since its bodies may have been
        // noted by different lanes.
        for (u32 w = 0; w < lane->bit_words && w < words; w++) bits[w] |= lane->island_awake_bits[w];
    }
    // Downwards: an island that falls asleep is replaced by the last one, already visited.
    for (u32 k = world->solver_sets[1].island_count; k-- > 0;) {
        // The bits use the places from when the bodies were noted. With five islands, putting
        // index 2 to sleep moves index 4 into its place and the loop goes on at 1, whose place
        // hasn't changed.
        if (bits[k >> 6] & (1ull << (k & 63))) continue;
        u32 id = world->solver_sets[1].island_ids[k];
        // A refusal leaves the island awake and in its place.
        if (!physics_island_sleep(world, id)) continue;
        const PhysicsIsland* island = physics_island_at(world, id);
        physics_proxy_add_bodies(world, island->bodies, island->body_count, 1);
    }
}

// Puts the body's whole island to sleep at once, whatever the bodies' sleep times. A body outside
// the awake set or without an island is left alone.
void physics_body_sleep(PhysicsWorld* world, u32 body) {
    if (world->handles[body].set != 1 || world->cold[body].island < 0) return;
    u32 id = (u32)world->cold[body].island;
    // physics_island_sleep refuses an island of several bodies with removed links, so the split
    // comes first. The candidate mark is dropped before it, as the split is done here.
    if (physics_island_at(world, id)->removed_count > 0) {
        if (world->split_candidate == (i32)id) world->split_candidate = -1;
        TempAllocScope scope;
        Allocator scratch = physics_scratch_begin(&scope, nullptr);
        physics_island_split(world, id, &scratch);
        physics_scratch_end(&scope);
        // The split may have put the body in another island, so its id is read again; only the
        // part that still hangs together with this body goes to sleep.
        id = (u32)world->cold[body].island;
    }
    if (!physics_island_sleep(world, id)) return;
    const PhysicsIsland* island = physics_island_at(world, id);
    physics_proxy_add_bodies(world, island->bodies, island->body_count, 1);
}

}  // namespace QV_LEVEL_NS
