// physics_graph.cpp: colours, colour choice and the graph membership of contacts (see
// physics_graph.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The zero fill gives every colour null arrays, zero counts and an empty bitset, so `lanes` is the
// one field left to set. The overflow colour gets one lane because its constraints may share a
// body and so cannot be solved side by side. The joint lists are one flat block, colours times
// joint types.
void physics_graph_create(PhysicsWorld* world) {
    world->colours = (PhysicsColour*)physics_realloc_zero(world, nullptr, 0, sizeof(PhysicsColour) * PHYSICS_COLOURS, 64);
    for (u32 c = 0; c < PHYSICS_COLOURS; c++)
        world->colours[c].lanes = c == PHYSICS_COLOUR_OVERFLOW ? 1u : PHYS_LANES;
    world->joint_lists = (PhysicsJointList*)physics_realloc_zero(
        world, nullptr, 0, sizeof(PhysicsJointList) * PHYSICS_COLOURS * PHYSICS_JOINT_TYPE_COUNT, 64);
}

// The bit sits in word body / 64 at position body mod 64: body 130 is bit 2 of word 2.
void physics_colour_mark_body(PhysicsWorld* world, u32 colour, u32 body) {
    PhysicsColour* c = &world->colours[colour];
    u32 word = body >> 6;
    if (word >= c->body_bit_words) {
        // Growth goes straight to the size the world's whole handle capacity needs, so later marks
        // seldom grow it again: a capacity of 100 gives 2 words. The second step covers a body
        // index beyond that capacity.
        u32 words = (world->handle_capacity + 63) / 64;
        words = words > word + 1 ? words : word + 1;
        c->body_bits = (u64*)physics_realloc_zero(world, c->body_bits, 8ull * c->body_bit_words, 8ull * words, 64);
        // Stored only after the reallocation, which needs the old word count as its old size.
        c->body_bit_words = words;
    }
    c->body_bits[word] |= 1ull << (body & 63);
}

// A body past the end of the bitset was never marked in this colour. The range test must come
// first, because it guards the read.
static inline u32 phys_colour_has(const PhysicsColour* c, u32 body) {
    u32 word = body >> 6;
    return word < c->body_bit_words && (c->body_bits[word] >> (body & 63)) & 1u;
}

// One bit is enough, with no use count, because a colour below the overflow holds at most one
// constraint that moves a given body. For a body beyond the bitset there is nothing to clear.
void physics_colour_unmark_body(PhysicsWorld* world, u32 colour, u32 body) {
    PhysicsColour* c = &world->colours[colour];
    u32 word = body >> 6;
    if (word < c->body_bit_words) c->body_bits[word] &= ~(1ull << (body & 63));
}

// Flag bits are only added here, so the caller must pass flags with `bit_a` and `bit_b` clear.
// They record exactly which marks a later removal has to undo.
u32 physics_colour_choose(PhysicsWorld* world, u32 body_a, u32 body_b, u32* flags, u32 bit_a, u32 bit_b) {
    u32 a_moves = world->cold[body_a].type == PHYSICS_BODY_DYNAMIC;
    u32 b_moves = world->cold[body_b].type == PHYSICS_BODY_DYNAMIC;
    if (a_moves && b_moves) {
        // The lowest colour free of both bodies wins: with body a marked in colour 0 and body b in
        // colour 1, the pair lands in colour 2.
        for (u32 c = 0; c < PHYSICS_COLOUR_TWO_BODY_END; c++) {
            const PhysicsColour* colour = &world->colours[c];
            if (phys_colour_has(colour, body_a) || phys_colour_has(colour, body_b)) continue;
            physics_colour_mark_body(world, c, body_a);
            physics_colour_mark_body(world, c, body_b);
            *flags |= bit_a | bit_b;
            return c;
        }
        // The overflow colour marks no body and sets no flag, so removal from it leaves the
        // bitsets alone.
        return PHYSICS_COLOUR_OVERFLOW;
    }
    if (!a_moves && !b_moves) return PHYSICS_COLOUR_OVERFLOW;
    // One dynamic body: from the top, leaving the low colours to pairs of dynamic bodies.
    u32 body = a_moves ? body_a : body_b;
    // Stopping at 1 keeps colour 0 for pairs of dynamic bodies, and also keeps the unsigned
    // counter from wrapping below zero.
    for (u32 c = PHYSICS_COLOUR_ONE_BODY_FIRST; c >= 1; c--) {
        if (phys_colour_has(&world->colours[c], body)) continue;
        physics_colour_mark_body(world, c, body);
        *flags |= a_moves ? bit_a : bit_b;
        return c;
    }
    return PHYSICS_COLOUR_OVERFLOW;
}

void physics_colour_reserve_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 count) {
    if (count <= colour->contact_capacity) return;
    u32 old = colour->contact_capacity;
    u32 capacity = (u32)physics_capacity_grow(old, count);
    // Rounds up to whole bundles, so that the divisions below are exact. With 8 lanes, a capacity
    // of 20 becomes (20 + 7) / 8 * 8 = 24.
    capacity = (capacity + colour->lanes - 1) / colour->lanes * colour->lanes;
    u32 old_bundles = old / colour->lanes, bundles = capacity / colour->lanes;
    colour->contact_ids = (u32*)physics_realloc(world, colour->contact_ids, 4ull * old, 4ull * capacity, 64);
    colour->contact_bundles = (ContactBundle*)physics_realloc(world, colour->contact_bundles, sizeof(ContactBundle) * old_bundles,
                                                              sizeof(ContactBundle) * bundles, 64);
    colour->contact_states = (ContactBundleState*)physics_realloc_zero(
        world, colour->contact_states, sizeof(ContactBundleState) * old_bundles, sizeof(ContactBundleState) * bundles, 64);
    // The bundle array is not zeroed when it grows, unlike the states, so new bundles are cleared
    // by hand. The loop covers PHYS_LANES even in the overflow colour, whose bundles have the same
    // layout but use lane 0 alone.
    for (u32 b = old_bundles; b < bundles; b++)
        for (u32 l = 0; l < PHYS_LANES; l++) physics_contact_bundle_clear_lane(&colour->contact_bundles[b], l);
    colour->contact_capacity = capacity;
}

// The 17 state rows of one lane.
static inline f32* phys_state_word(ContactBundleState* state, u32 row, u32 lane) {
    // A state is read as rows of PHYS_LANES floats: with 4 lanes, row 6 of lane 1 is float 25.
    // Rows 0 to 2 hold the normal, 3 to 5 the friction and twist impulses, 6 to 9 the normal
    // impulses and 10 to 12 the first tangent.
    return &((f32*)state)[row * PHYS_LANES + lane];
}

void physics_colour_add_contact(PhysicsWorld* world, u32 colour_index, u32 contact) {
    PhysicsColour* colour = &world->colours[colour_index];
    // Reserving can move the id and state arrays, so pointers into them are taken only afterwards.
    physics_colour_reserve_contacts(world, colour, colour->contact_count + 1);
    u32 slot = colour->contact_count++;
    colour->contact_ids[slot] = contact;
    u32 lane;
    ContactBundleState* state = physics_colour_contact_state(colour, slot, &lane);
    for (u32 r = 0; r < 17; r++) *phys_state_word(state, r, lane) = 0.0f;
    PhysicsContact* c = physics_contact_at(world, contact);
    c->colour = colour_index;
    c->slot = slot;
}

void physics_contact_record_unpack(const PhysicsContactSleepRecord* record, f32 out[7]) {
    // The table counts words with the contact as word 0, hence the minus 1: out[3] reads state[4],
    // the first friction impulse, and out[6] reads state[3], the normal impulse of point 3.
    static const u8 order[7] = {1, 2, 3, 5, 6, 7, 4};
    for (u32 k = 0; k < 7; k++) out[k] = record->state[order[k] - 1];
}

void physics_graph_add_contact(PhysicsWorld* world, u32 contact, const PhysicsContactSleepRecord* record) {
    PhysicsContact* c = physics_contact_at(world, contact);
    u32 colour_index = physics_colour_choose(world, c->body_a, c->body_b, &c->flags, PHYSICS_CONTACT_COLOUR_A,
                                             PHYSICS_CONTACT_COLOUR_B);
    c->set = 1;
    world->touching_count++;
    // Removal decrements under the same flag, so changing the flag while the contact is in the
    // graph must adjust this count as well.
    if (c->flags & PHYSICS_CONTACT_HITS) world->hit_event_contacts++;
    PhysicsColour* colour = &world->colours[colour_index];
    // Mesh contacts own no lane, so they return before the restore and any record passed in is
    // ignored.
    if (c->flags & PHYSICS_CONTACT_MESH) {
        colour->mesh_contact_ids = (u32*)physics_array_grow(world, colour->mesh_contact_ids, colour->mesh_contact_count,
                                                            &colour->mesh_contact_capacity,
                                                            colour->mesh_contact_count + 1, 4);
        c->colour = colour_index;
        c->slot = colour->mesh_contact_count;
        colour->mesh_contact_ids[colour->mesh_contact_count++] = contact;
        return;
    }
    physics_colour_add_contact(world, colour_index, contact);
    if (!record) return;
    u32 lane;
    ContactBundleState* state = physics_colour_contact_state(colour, c->slot, &lane);
    for (u32 k = 0; k < 4; k++) *phys_state_word(state, 6 + k, lane) = record->state[k];
    for (u32 k = 0; k < 3; k++) *phys_state_word(state, 3 + k, lane) = record->state[4 + k];
    // The record carries impulses only. The tangent is derived again from the touch normal, which
    // therefore has to be valid before the contact is placed.
    v3 n = world->touches[c->touch].normal;
    v3 t1 = physics_perpendicular(n);
    for (u32 k = 0; k < 3; k++) {
        *phys_state_word(state, k, lane) = physics_vec3_component(n, k);
        *phys_state_word(state, 10 + k, lane) = physics_vec3_component(t1, k);
    }
}

void physics_graph_remove_contact(PhysicsWorld* world, u32 contact, PhysicsContactSleepRecord* record) {
    PhysicsContact* c = physics_contact_at(world, contact);
    PHYSICS_ASSERTF(c->colour < PHYSICS_COLOURS, "physics: contact % is not in the constraint graph", fmt_arg(contact));
    PhysicsColour* colour = &world->colours[c->colour];
    // The flags, not the bodies' current types, decide what to unmark, so the marks are undone
    // just as they were set. This must happen while `c->colour` is still valid.
    if (c->flags & PHYSICS_CONTACT_COLOUR_A) physics_colour_unmark_body(world, c->colour, c->body_a);
    if (c->flags & PHYSICS_CONTACT_COLOUR_B) physics_colour_unmark_body(world, c->colour, c->body_b);
    c->flags &= ~(PHYSICS_CONTACT_COLOUR_A | PHYSICS_CONTACT_COLOUR_B);
    if (c->flags & PHYSICS_CONTACT_HITS) world->hit_event_contacts--;
    world->touching_count--;
    u32 slot = c->slot;
    if (c->flags & PHYSICS_CONTACT_MESH) {
        // If the removed contact is itself the last, this writes its own slot back to it, and the
        // end of the function then resets that slot.
        u32 last = colour->mesh_contact_ids[--colour->mesh_contact_count];
        colour->mesh_contact_ids[slot] = last;
        physics_contact_at(world, last)->slot = slot;
        // This clears the whole record, its contact field included, while the lane path below
        // writes only the seven state words.
        if (record) *record = PhysicsContactSleepRecord{};
    } else {
        u32 lane;
        ContactBundleState* state = physics_colour_contact_state(colour, slot, &lane);
        // Saving comes before the swap, which overwrites this lane.
        if (record) {
            for (u32 k = 0; k < 4; k++) record->state[k] = *phys_state_word(state, 6 + k, lane);
            for (u32 k = 0; k < 3; k++) record->state[4 + k] = *phys_state_word(state, 3 + k, lane);
        }
        u32 end = --colour->contact_count;
        u32 last = colour->contact_ids[end];
        u32 last_lane;
        ContactBundleState* last_state = physics_colour_contact_state(colour, end, &last_lane);
        if (end != slot) {
            colour->contact_ids[slot] = last;
            for (u32 r = 0; r < 17; r++) *phys_state_word(state, r, lane) = *phys_state_word(last_state, r, last_lane);
            physics_contact_at(world, last)->slot = slot;
        }
        // Zeroes the vacated end lane, so lanes past the count carry no old impulses. When the
        // removed contact was the last, this is its own lane.
        for (u32 r = 0; r < 17; r++) *phys_state_word(last_state, r, last_lane) = 0.0f;
    }
    c->colour = PHYSICS_NONE;
    c->slot = PHYSICS_NONE;
}

void physics_graph_flatten(PhysicsWorld* world) {
    // The count is given as 0 because the old list is rebuilt from nothing and need not be
    // preserved.
    world->touching = (u32*)physics_array_grow(world, world->touching, 0, &world->touching_capacity,
                                               world->touching_count, sizeof(u32));
    u32 n = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        const PhysicsColour* colour = &world->colours[c];
        for (u32 k = 0; k < colour->contact_count; k++) world->touching[n++] = colour->contact_ids[k];
        for (u32 k = 0; k < colour->mesh_contact_count; k++) world->touching[n++] = colour->mesh_contact_ids[k];
    }
    PHYSICS_ASSERT(n == world->touching_count, "physics: the graph's contact count is off");
}

}  // namespace QV_LEVEL_NS
