// physics_contact.cpp: contact records, the pair set, the body contact lists and the awake,
// dormant and touching lists; contact creation and destruction; mesh pair records (see
// physics_contact.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Growth ----

// An array alone in its arena grows in place: the new bytes follow the old ones, zeroed.
static void* phys_arena_array_grow(Arena* arena, void* array, u64 old_bytes, u64 new_bytes) {
    // A first push is aligned to 64 bytes. Later growth is pushed with alignment 1 so that no
    // padding can fall between the old bytes and the new ones.
    if (!array) {
        void* block = arena_push(arena, new_bytes, 64, 1);
        PHYSICS_ASSERTF(block, "physics: out of memory growing an array to %", fmt_arg_size(new_bytes));
        return block;
    }
    u8* more = (u8*)arena_push(arena, new_bytes - old_bytes, 1, 1);
    // Contiguity is what lets the old pointer be returned, so record pointers held across a growth
    // stay valid. Any other push into the same arena would break this.
    PHYSICS_ASSERTF(more == (u8*)array + old_bytes, "physics: out of memory growing an array to %",
                    fmt_arg_size(new_bytes));
    return array;
}

static u32 phys_capacity_for(u32 capacity, u32 needed) {
    // The capacity stays in 64 bits until it has been checked against the reserve limit, so a
    // large value cannot be truncated into a small one that passes.
    u64 cap = physics_capacity_grow(capacity, needed);
    PHYSICS_ASSERTF(cap <= PHYSICS_CONTACT_RESERVE_COUNT, "physics: out of memory growing to %", fmt_arg(cap));
    return (u32)cap;
}

static u32 phys_contact_slot(PhysicsWorld* world) {
    // The most recently freed slot is reused first: with contact_free holding {7, 3}, this returns
    // 3 and leaves {7}. With nothing free, the slot at contact_high is taken and the mark moves up
    // by one.
    if (world->contact_free_count) return world->contact_free[--world->contact_free_count];
    u32 c = world->contact_high;
    physics_contact_reserve(world, c + 1);
    world->contact_high = c + 1;
    return c;
}

void physics_contact_reserve(PhysicsWorld* world, u32 needed) {
    if (needed <= world->contact_capacity) return;
    u32 old = world->contact_capacity, cap = phys_capacity_for(old, needed);
    // Records, samples and the free stack grow to the same count. The free stack can therefore
    // hold every slot at once, which is why physics_contact_destroy pushes to it without a
    // capacity check.
    world->contacts = phys_arena_array_grow(world->contact_arena, world->contacts, 108ull * old, 108ull * cap);
    world->contact_samples =
        phys_arena_array_grow(world->contact_sample_arena, world->contact_samples, 16ull * old, 16ull * cap);
    world->contact_free =
        (u32*)phys_arena_array_grow(world->contact_free_arena, world->contact_free, 4ull * old, 4ull * cap);
    world->contact_capacity = cap;
}

void physics_touch_reserve(PhysicsWorld* world, u32 needed) {
    if (needed <= world->touch_capacity) return;
    u32 old = world->touch_capacity, cap = phys_capacity_for(old, needed);
    world->touches = (PhysicsTouch*)phys_arena_array_grow(
        world->touch_arena, world->touches, sizeof(PhysicsTouch) * (u64)old, sizeof(PhysicsTouch) * (u64)cap);
    // Sized like the touches array, so physics_touch_release can push without checking for room.
    world->touch_free = (u32*)phys_arena_array_grow(world->touch_free_arena, world->touch_free, 4ull * old, 4ull * cap);
    world->touch_capacity = cap;
}

void physics_mesh_record_reserve(PhysicsWorld* world, u32 needed) {
    if (needed <= world->mesh_record_capacity) return;
    u32 old = world->mesh_record_capacity, cap = phys_capacity_for(old, needed);
    // phys_mesh_pair indexes this memory as PhysicsMeshPair, so the 72 bytes per record must stay
    // equal to the size of that type.
    world->mesh_records =
        phys_arena_array_grow(world->mesh_record_arena, world->mesh_records, 72ull * old, 72ull * cap);
    world->mesh_record_capacity = cap;
}

// ---- Lists ----

// Appends to a heap list, setting the contact's slot.
static void phys_list_push(PhysicsWorld* world, u32** list, u32* count, u32* capacity, u32 contact) {
    *list = (u32*)physics_array_grow(world, *list, *count, capacity, *count + 1, sizeof(u32));
    physics_contact_at(world, contact)->slot = *count;
    (*list)[(*count)++] = contact;
}

// Swap-removal; the moved contact's slot follows.
static void phys_list_remove(PhysicsWorld* world, u32* list, u32* count, u32 contact) {
    PhysicsContact* c = physics_contact_at(world, contact);
    // The list must not be empty, since the count is lowered before anything is checked. Removing
    // 5 from {5, 8, 9} reads last = 9, writes it at index 0 and gives contact 9 slot 0, leaving
    // {9, 8}.
    u32 at = c->slot, last = list[--*count];
    PHYSICS_ASSERTF(at <= *count && (at == *count || list[at] == contact), "physics: contact % is not in its list",
                    fmt_arg(contact));
    list[at] = last;
    physics_contact_at(world, last)->slot = at;
    // Must come after the moved contact's slot is written: when the removed contact is itself the
    // last one, both writes hit the same record and PHYSICS_NONE has to win.
    c->slot = PHYSICS_NONE;
}

// The touching contacts are kept by the graph rather than in a flat list. Any value of which other
// than the two tested means the dormant list.
void physics_contact_list_push(PhysicsWorld* world, u32 which, u32 contact) {
    if (which == PHYSICS_LIST_NONTOUCH)
        phys_list_push(world, &world->nontouch, &world->nontouch_count, &world->nontouch_capacity, contact);
    else if (which == PHYSICS_LIST_TOUCHING)
        physics_graph_add_contact(world, contact, nullptr);
    else
        phys_list_push(world, &world->dormant, &world->dormant_count, &world->dormant_capacity, contact);
}

void physics_contact_list_remove(PhysicsWorld* world, u32 which, u32 contact) {
    if (which == PHYSICS_LIST_NONTOUCH)
        phys_list_remove(world, world->nontouch, &world->nontouch_count, contact);
    else if (which == PHYSICS_LIST_TOUCHING)
        physics_graph_remove_contact(world, contact, nullptr);
    else
        phys_list_remove(world, world->dormant, &world->dormant_count, contact);
}

// An edge is one contact seen from one of its bodies, numbered 2 * contact for body A and 2 *
// contact + 1 for body B. Edge 13 is thus contact 6 on its B side and uses next_b and prev_b.
static inline u32* phys_edge_next(PhysicsWorld* world, u32 edge) {
    PhysicsContact* c = physics_contact_at(world, edge >> 1);
    return (edge & 1) ? &c->next_b : &c->next_a;
}

static inline u32* phys_edge_prev(PhysicsWorld* world, u32 edge) {
    PhysicsContact* c = physics_contact_at(world, edge >> 1);
    return (edge & 1) ? &c->prev_b : &c->prev_a;
}

// The new edge goes in at the head, so linking takes constant time and touches just one other
// contact, the former head.
static void phys_edge_link(PhysicsWorld* world, u32 body, u32 edge) {
    PhysicsBodyCold* cold = &world->cold[body];
    u32 head = (u32)cold->contact_head;
    *phys_edge_next(world, edge) = head;
    *phys_edge_prev(world, edge) = PHYSICS_NONE;
    if (head != PHYSICS_NONE) *phys_edge_prev(world, head) = edge;
    // PHYSICS_NONE must turn negative in this cast, because the loops over a body's contacts stop
    // at the first negative edge.
    cold->contact_head = (i32)edge;
    cold->contact_count++;
}

// The edge must be in this body's list. Its own next and prev are left as they were, so a walk has
// to fetch the next edge before destroying the current contact.
static void phys_edge_unlink(PhysicsWorld* world, u32 body, u32 edge) {
    PhysicsBodyCold* cold = &world->cold[body];
    u32 next = *phys_edge_next(world, edge), prev = *phys_edge_prev(world, edge);
    if (prev != PHYSICS_NONE)
        *phys_edge_next(world, prev) = next;
    else
        cold->contact_head = (i32)next;
    if (next != PHYSICS_NONE) *phys_edge_prev(world, next) = prev;
    cold->contact_count--;
}

// ---- Pair set ----

u32 physics_pair_find(PhysicsWorld* world, u64 key) {
    return physics_pair_find_hashed(world, key, physics_table_hash(key));
}

u32 physics_pair_find_hashed(PhysicsWorld* world, u64 key, u32 hash) {
    const PhysicsHashTable* t = &world->pair_set;
    const PhysicsPairFindContext context = {world, key};
    // Linear probing that wraps through the mask: with mask 7 and hash 14 it visits 6, 7, 0 and so
    // on. It ends at an empty slot, so the table must never be full; physics_contact_create grows
    // it before it passes half full.
    for (u32 i = hash & t->mask;; i = (i + 1) & t->mask) {
        u64 slot = t->slots[i];
        u32 contact = (u32)(slot >> 32);
        if (contact == PHYSICS_NONE) return 0;
        // The low half of a slot keeps the full hash, so most mismatches are rejected without
        // reading a contact record.
        if ((u32)slot == hash && physics_pair_key_matches(&context, contact)) return 1;
    }
}

// ---- Mesh pairs ----

static PhysicsMeshPair* phys_mesh_pair(PhysicsWorld* world, u32 index) {
    return &((PhysicsMeshPair*)world->mesh_records)[index];
}

static void* phys_world_block(PhysicsWorld* world, u64 bytes) {
    void* block = tlsf_alloc(world->heap, bytes, 64, 1);
    PHYSICS_ASSERTF(block, "physics: out of memory growing to %", fmt_arg_size(bytes));
    return block;
}

void physics_mesh_pair_create(PhysicsWorld* world, u32 contact) {
    u32 index = world->mesh_record_free;
    // Free records are chained through next_free. The list ends in PHYSICS_NONE, as 0 is a valid
    // record index.
    if (index != PHYSICS_NONE) {
        world->mesh_record_free = phys_mesh_pair(world, index)->next_free;
    } else {
        index = world->mesh_record_count;
        physics_mesh_record_reserve(world, index + 1);
        world->mesh_record_count++;
    }
    // Looked up after any reserve, and cleared only once next_free has been read from it above.
    PhysicsMeshPair* p = phys_mesh_pair(world, index);
    *p = PhysicsMeshPair{};
    TriangleCacheEntry* entries =
        (TriangleCacheEntry*)phys_world_block(world, sizeof(TriangleCacheEntry) * TRIANGLE_CACHE_CAPACITY);
    physics_triangle_cache_reset(&p->cache, entries);
    p->manifolds = (PhysicsMeshContactManifold*)phys_world_block(world, 2 * sizeof(PhysicsMeshContactManifold));
    // Room for 20 bytes of speeds per manifold; this block and the manifolds block both have to
    // match manifold_capacity.
    p->speeds = (f32*)phys_world_block(world, 2 * 20);
    p->manifold_capacity = 2;
    p->next_free = PHYSICS_NONE;
    // For a mesh contact, cache[0] holds the index of its pair record. Release and
    // physics_contact_mesh_pair depend on it, so nothing else may write there while the contact
    // lives.
    physics_contact_at(world, contact)->cache[0] = index;
}

void physics_mesh_pair_release(PhysicsWorld* world, u32 contact) {
    u32 index = physics_contact_at(world, contact)->cache[0];
    PhysicsMeshPair* p = phys_mesh_pair(world, index);
    allocator_free_if(&world->allocator, p->cache.entries);
    allocator_free_if(&world->allocator, p->manifolds);
    allocator_free_if(&world->allocator, p->speeds);
    *p = PhysicsMeshPair{};
    // Chained after the record is cleared, since clearing would wipe the link.
    p->next_free = world->mesh_record_free;
    world->mesh_record_free = index;
}

PhysicsMeshPair* physics_contact_mesh_pair(PhysicsWorld* world, const PhysicsContact* c) {
    return phys_mesh_pair(world, c->cache[0]);
}

// ---- Touch records ----

u32 physics_touch_take(PhysicsWorld* world) {
    // Neither taking nor releasing clears the record, so a reused one still holds its previous
    // contents and the caller has to fill it in.
    if (world->touch_free_count) return world->touch_free[--world->touch_free_count];
    u32 t = world->touch_high;
    physics_touch_reserve(world, t + 1);
    world->touch_high = t + 1;
    return t;
}

void physics_touch_release(PhysicsWorld* world, PhysicsContact* c) {
    // The contact must hold a touch record. Setting touch to PHYSICS_NONE afterwards marks that it
    // no longer owns one.
    world->touch_free[world->touch_free_count++] = c->touch;
    c->touch = PHYSICS_NONE;
}

// ---- Creation and destruction ----

// Spheres 0, capsules 1, terrains and meshes 3, every other kind 2.
static u32 phys_kind_rank(u32 kind) {
    if (kind == ColliderType_Sphere) return 0;
    if (kind == ColliderType_Capsule) return 1;
    return kind == ColliderType_Terrain || kind == ColliderType_TriMesh ? 3u : 2u;
}

// What creating the contact of keys[k] touches, fetched while earlier contacts are made: its two
// shapes eight keys ahead; four ahead (the shapes there fetched by then) their bodies' records,
// the pair set's bucket and the contact slot it will take (record and samples); two ahead the contacts at the heads of
// the bodies' lists, which the new one links before. Every key is a random place in all of them.
static void phys_contact_create_prefetch(PhysicsWorld* world, const u64* keys, u32 count, u32 k) {
    // These fetches are hints: a wrong guess costs time but does not change the result.
    if (k + 8 < count) {
        // Both lines of a record: its kind before the body, flags and restitution.
        const u32 shapes[2] = {(u32)(keys[k + 8] >> 32), (u32)keys[k + 8]};
        for (u32 s : shapes) {
            __builtin_prefetch(&world->shapes[s]);
            __builtin_prefetch(&world->shapes[s].body);
        }
    }
    if (k + 4 < count) {
        u32 bodies[2] = {world->shapes[(u32)(keys[k + 4] >> 32)].body, world->shapes[(u32)keys[k + 4]].body};
        for (u32 b : bodies) {
            prefetch_for_write(&world->cold[b]);
            __builtin_prefetch(&world->handles[b]);
        }
        const PhysicsHashTable* t = &world->pair_set;
        prefetch_for_write(&t->slots[physics_table_hash(keys[k + 4]) & t->mask]);
        // phys_contact_slot's pick for the fifth contact from here.
        u32 slot = world->contact_free_count > 4 ? world->contact_free[world->contact_free_count - 5]
                                                 : world->contact_high + (4 - world->contact_free_count);
        // With two free slots, contacts k and k + 1 take those, k + 2 and k + 3 take contact_high
        // and the one after, and k + 4 takes contact_high + 2, which is 4 - 2. A slot beyond the
        // capacity has no record to fetch yet.
        if (slot < world->contact_capacity) {
            const u8* record = (const u8*)physics_contact_at(world, slot);
            // A step below the 64-byte cache line skips no line, and the fetch of the last byte
            // covers a record that straddles one more.
            for (u32 at = 0; at < sizeof(PhysicsContact); at += 54) prefetch_for_write(record + at);
            prefetch_for_write(record + sizeof(PhysicsContact) - 1);
            prefetch_for_write((const u8*)world->contact_samples + 16ull * slot);
        }
    }
    if (k + 2 < count) {
        u32 bodies[2] = {world->shapes[(u32)(keys[k + 2] >> 32)].body, world->shapes[(u32)keys[k + 2]].body};
        for (u32 b : bodies) {
            i32 head = world->cold[b].contact_head;
            if (head >= 0) prefetch_for_write(physics_contact_at(world, (u32)head >> 1));
        }
    }
}

// Each key holds one shape index in its high 32 bits and the other in its low 32. Keys must be
// distinct and not yet in the pair set, because no lookup is made before inserting.
void physics_contact_create(PhysicsWorld* world, const u64* keys, u32 count) {
    for (u32 k = 0; k < count; k++) {
        phys_contact_create_prefetch(world, keys, count, k);
        u32 i = (u32)(keys[k] >> 32), j = (u32)keys[k];
        // The shape of higher rank becomes A, and equal ranks keep the key's order. A sphere (0)
        // in the high half with a mesh (3) in the low half is swapped, so testing shape A alone is
        // enough to find mesh pairs.
        if (phys_kind_rank(world->shapes[j].kind) > phys_kind_rank(world->shapes[i].kind)) {
            u32 t = i;
            i = j;
            j = t;
        }
        const PhysicsShapeRecord* sa = &world->shapes[i];
        const PhysicsShapeRecord* sb = &world->shapes[j];
        u32 c = phys_contact_slot(world);
        PhysicsContact* r = physics_contact_at(world, c);
        *r = PhysicsContact{};
        r->shape_a = i;
        r->shape_b = j;
        r->body_a = sa->body;
        r->body_b = sb->body;
        // Zero is a usable index, so the cleared record needs explicit PHYSICS_NONE here;
        // physics_contact_destroy reads colour to decide whether the graph holds the contact.
        r->colour = r->slot = r->touch = PHYSICS_NONE;
        // The low two flags of either shape land in bits 8 and 9 of the contact: 1 on one shape
        // and 2 on the other give 0x300.
        u32 flags = ((sa->shape_flags | sb->shape_flags) & 3u) << 8;
        u32 bouncy = physics_maxf(sa->restitution, sb->restitution) > 0.0f;
        r->flags = flags | PHYSICS_CONTACT_LIVE | ((bouncy || (flags & PHYSICS_CONTACT_HITS)) ? PHYSICS_CONTACT_SPEEDS : 0u);
        if (phys_kind_rank(sa->kind) == 3) {
            r->flags |= PHYSICS_CONTACT_MESH;
            physics_mesh_pair_create(world, c);
        }
        // The slot may be a reused one, with samples left by its former contact.
        __builtin_memset((u8*)world->contact_samples + 16ull * c, 0, 16);
        phys_edge_link(world, r->body_a, 2 * c);
        phys_edge_link(world, r->body_b, 2 * c + 1);
        PhysicsHashTable* t = &world->pair_set;
        // Counts the contact being added, which is not in contact_live yet. With 8 slots, a fourth
        // contact fits (8 is not below 8) and a fifth grows the table (8 is below 10).
        if ((u64)t->mask + 1 < 2ull * (world->contact_live + 1)) physics_hash_grow(t);
        // Removal rebuilds this hash from shape_a and shape_b after the swap above, so
        // physics_pair_key must give the same key as keys[k] in either order.
        physics_hash_insert(t, physics_table_hash(keys[k]), c);
        // Set 1 holds the awake bodies. One awake body is enough to put the contact on the awake
        // list; otherwise it starts dormant in set 0.
        u32 awake = world->handles[r->body_a].set == 1 || world->handles[r->body_b].set == 1;
        r->set = awake ? 1u : 0u;
        physics_contact_list_push(world, awake ? PHYSICS_LIST_NONTOUCH : PHYSICS_LIST_DORMANT, c);
        world->contact_live++;
        world->contacts_created++;
    }
}

void physics_contact_destroy(PhysicsWorld* world, u32 contact, u32 wake) {
    PhysicsContact* c = physics_contact_at(world, contact);
    u32 touching = (c->flags & PHYSICS_CONTACT_TOUCHING) != 0;
    // Leaves the island first, while the touching flag, the touch record and the list membership
    // are all still intact.
    if (touching) physics_island_remove_contact(world, contact);
    // A contact sits in exactly one place: the graph if it has a colour, a sleeping set's records
    // if its set is 2 or more, or else the dormant or non-touching list.
    if (c->colour != PHYSICS_NONE)
        physics_graph_remove_contact(world, contact, nullptr);
    else if (c->set >= 2)
        physics_set_remove_contact_record(world, contact);
    else
        physics_contact_list_remove(world, c->set == 0 ? PHYSICS_LIST_DORMANT : PHYSICS_LIST_NONTOUCH, contact);
    // A touching contact destroyed stops touching, whichever stage destroys it.
    if (touching) {
        // Raised while c->touch still names its record, which the next call gives up.
        physics_contact_end_event(world, contact);
        physics_touch_release(world, c);
        world->touches_ended++;
    }
    u32 removed = physics_hash_remove(&world->pair_set, physics_table_hash(physics_pair_key(c->shape_a, c->shape_b)),
                                      contact);
    PHYSICS_ASSERTF(removed, "physics: contact % is missing from the pair set", fmt_arg(contact));
    phys_edge_unlink(world, c->body_a, 2 * contact);
    phys_edge_unlink(world, c->body_b, 2 * contact + 1);
    if (c->flags & PHYSICS_CONTACT_MESH) physics_mesh_pair_release(world, contact);
    // Drops the live flag along with the rest. The other fields stay readable until the slot is
    // taken again, and the wake step below reads the bodies from them.
    c->flags = 0;
    world->contact_free[world->contact_free_count++] = contact;
    world->contact_live--;
    world->contacts_destroyed++;
    if (wake && touching) {
        u32 bodies[2] = {c->body_a, c->body_b};
        // Waking comes last, when the contact is out of every structure. The set is read afresh
        // for each body, so if waking the first also brought the second out of its sleeping set,
        // the second is not woken again.
        for (u32 body : bodies)
            if (world->handles[body].set >= 2) physics_solver_set_wake(world, (u32)world->handles[body].set);
    }
}

void physics_body_contacts_destroy(PhysicsWorld* world, u32 body, u32 wake) {
    // The head is read again each time because every destroy unlinks it, which is also what ends
    // the loop.
    for (i32 edge = world->cold[body].contact_head; edge >= 0; edge = world->cold[body].contact_head)
        physics_contact_destroy(world, (u32)edge >> 1, wake);
}

void physics_contacts_destroy_between(PhysicsWorld* world, u32 body_a, u32 body_b) {
    // Either body's list contains every shared contact, so the shorter one is walked: 3 steps
    // rather than 40 when the counts are 3 and 40.
    u32 walk = world->cold[body_a].contact_count < world->cold[body_b].contact_count ? body_a : body_b;
    u32 other = walk == body_a ? body_b : body_a;
    for (i32 edge = world->cold[walk].contact_head; edge >= 0;) {
        u32 contact = (u32)edge >> 1;
        const PhysicsContact* c = physics_contact_at(world, contact);
        // Read before the destroy, which frees the contact this edge belongs to.
        edge = (i32)*phys_edge_next(world, (u32)edge);
        // The other body can be on either side, since sides are set by shape rank. Passing 0 for
        // wake leaves sleeping bodies asleep.
        if (c->body_a == other || c->body_b == other) physics_contact_destroy(world, contact, 0);
    }
}

}  // namespace QV_LEVEL_NS
