// physics_island.cpp: the island table, island lists and their back links, merging and the split
// into connected parts (see physics_island.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Back links ----

static void phys_body_link(PhysicsWorld* world, u32 body, u32 island, u32 row) {
    // The row doubles as the body's union-find element during a split, so it must equal the body's
    // position in the island's list.
    world->cold[body].island = (i32)island;
    world->cold[body].island_row = (i32)row;
}

// The link lives in the contact's touch record, not in the contact itself. A contact outside any
// island has PHYSICS_NONE there, whereas bodies and joints use -1.
static void phys_contact_link(PhysicsWorld* world, u32 contact, u32 island, u32 row) {
    PhysicsTouch* t = &world->touches[physics_contact_at(world, contact)->touch];
    t->island = island;
    t->island_slot = row;
}

static void phys_joint_link(PhysicsWorld* world, u32 joint, u32 island, u32 row) {
    world->joints[joint].island = (i32)island;
    world->joints[joint].island_index = (i32)row;
}

static PhysicsIslandEntry* phys_entries_grow(PhysicsWorld* world, PhysicsIslandEntry* list, u32 count, u32* capacity,
                                             u32 needed) {
    return (PhysicsIslandEntry*)physics_array_grow(world, list, count, capacity, needed, sizeof(PhysicsIslandEntry));
}

// ---- The table ----

u32 physics_island_alloc(PhysicsWorld* world) {
    u32 id;
    // Freed ids are reused last in, first out. A recycled or new record is not initialised here;
    // physics_island_create does that.
    if (world->island_free_count) {
        id = world->island_free[--world->island_free_count];
    } else {
        id = world->island_count;
        if (id == world->island_capacity) {
            // Both arrays grow from the same old capacity, each through its own copy, because
            // growing updates the capacity it is handed. The shared value is stored once both are
            // done. The free list thus has room for every id in the table.
            u32 cap = world->island_capacity;
            world->islands = physics_array_grow(world, world->islands, id, &cap, id + 1, sizeof(PhysicsIsland));
            u32 free_cap = world->island_capacity;
            world->island_free = (u32*)physics_array_grow(world, world->island_free, world->island_free_count,
                                                          &free_cap, id + 1, sizeof(u32));
            world->island_capacity = cap;
        }
        world->island_count++;
    }
    world->island_live++;
    return id;
}

u32 physics_island_create(PhysicsWorld* world, u32 set) {
    u32 id = physics_island_alloc(world);
    // Looked up after the allocation, which may have moved the table.
    PhysicsIsland* island = physics_island_at(world, id);
    *island = PhysicsIsland{};
    island->solver_set = set;
    island->set_index = PHYSICS_NONE;
    physics_set_add_island(world, set, id);
    return id;
}

u32 physics_island_create_for_body(PhysicsWorld* world, u32 set, u32 body) {
    u32 id = physics_island_create(world, set);
    physics_island_add_body(world, id, body);
    return id;
}

void physics_island_free(PhysicsWorld* world, u32 id) {
    PhysicsIsland* island = physics_island_at(world, id);
    // An island that is in no set's list has PHYSICS_NONE here and skips the removal.
    if (island->set_index != PHYSICS_NONE) physics_set_remove_island(world, id);
    island = physics_island_at(world, id);
    // Only the lists are freed; back links in bodies, contacts, joints and wheels are not touched.
    // The members must already have been relinked or detached, or they would name a dead id.
    allocator_free_if(&world->allocator, island->bodies);
    allocator_free_if(&world->allocator, island->contacts);
    allocator_free_if(&world->allocator, island->joints);
    allocator_free_if(&world->allocator, island->wheels);
    *island = PhysicsIsland{};
    island->solver_set = island->set_index = PHYSICS_NONE;
    // No capacity check is needed, since the free list is grown along with the table.
    world->island_free[world->island_free_count++] = id;
    world->island_live--;
}

void physics_island_release(PhysicsWorld* world, u32 id) {
    // The id can be handed out again, and a candidate left in place would then point at an
    // unrelated island.
    if (world->split_candidate == (i32)id) world->split_candidate = -1;
    physics_island_free(world, id);
}

// ---- Lists ----

void physics_island_add_body(PhysicsWorld* world, u32 id, u32 body) {
    PhysicsIsland* island = physics_island_at(world, id);
    island->bodies = (u32*)physics_array_grow(world, island->bodies, island->body_count, &island->body_capacity,
                                              island->body_count + 1, sizeof(u32));
    island->bodies[island->body_count] = body;
    // The row passed is the count before the increment, which is the index just written.
    phys_body_link(world, body, id, island->body_count++);
}

void physics_island_add_contact(PhysicsWorld* world, u32 id, u32 contact) {
    PhysicsIsland* island = physics_island_at(world, id);
    const PhysicsContact* c = physics_contact_at(world, contact);
    island->contacts = phys_entries_grow(world, island->contacts, island->contact_count, &island->contact_capacity,
                                         island->contact_count + 1);
    // The entry copies the body pair, so that a split can find connections without loading each
    // contact.
    island->contacts[island->contact_count] = PhysicsIslandEntry{contact, c->body_a, c->body_b};
    phys_contact_link(world, contact, id, island->contact_count++);
}

void physics_island_add_joint(PhysicsWorld* world, u32 id, u32 joint) {
    PhysicsIsland* island = physics_island_at(world, id);
    const PhysicsJoint* j = &world->joints[joint];
    island->joints = phys_entries_grow(world, island->joints, island->joint_count, &island->joint_capacity,
                                       island->joint_count + 1);
    island->joints[island->joint_count] = PhysicsIslandEntry{joint, j->body_a, j->body_b};
    phys_joint_link(world, joint, id, island->joint_count++);
}

static void phys_wheel_link(PhysicsWorld* world, u32 wheel_id, u32 island, u32 slot) {
    PhysicsWheel* wheel = physics_wheel_by_id(world, wheel_id);
    wheel->island = island;
    wheel->island_slot = slot;
}

// Unlike contacts and joints, whose bodies are read from their own records, a wheel's two bodies
// come from the caller. They fill the entry's body_a and body_b, and a split treats them as a
// connection like any other.
void physics_island_add_wheel(PhysicsWorld* world, u32 id, u32 wheel_id, u32 chassis, u32 ground) {
    PhysicsIsland* island = physics_island_at(world, id);
    island->wheels = phys_entries_grow(world, island->wheels, island->wheel_count, &island->wheel_capacity,
                                       island->wheel_count + 1);
    island->wheels[island->wheel_count] = PhysicsIslandEntry{wheel_id, chassis, ground};
    phys_wheel_link(world, wheel_id, id, island->wheel_count++);
}

void physics_island_remove_body(PhysicsWorld* world, u32 body) {
    PhysicsBodyCold* cold = &world->cold[body];
    if (cold->island < 0) return;
    u32 id = (u32)cold->island, row = (u32)cold->island_row;
    PhysicsIsland* island = physics_island_at(world, id);
    u32 last = --island->body_count;
    // The last body fills the gap and has its row corrected. With 5 bodies, removing row 1 moves
    // the body of row 4 there; removing row 4 moves nothing.
    if (row != last) {
        u32 moved = island->bodies[last];
        island->bodies[row] = moved;
        world->cold[moved].island_row = (i32)row;
    }
    cold->island = cold->island_row = -1;
    // The last body takes the island with it, so constraints must be removed before their bodies.
    // `island` is dead after the release.
    if (island->body_count == 0) {
        PHYSICS_ASSERT(island->contact_count == 0 && island->joint_count == 0 && island->wheel_count == 0,
                       "physics: an empty island still holds constraints");
        physics_island_release(world, id);
    }
}

// Swap-removal of entry `row`; `relink` points the moved entry's record at its new row.
template <typename Relink>
static void phys_entry_remove(PhysicsIsland* island, PhysicsIslandEntry* list, u32* count, u32 row, Relink relink) {
    u32 last = --*count;
    if (row != last) {
        list[row] = list[last];
        relink(list[row].index, row);
    }
    // A removed constraint may have been the only link between two halves, so this count is what
    // lets physics_island_split do its work. Removing a body does not raise it.
    island->removed_count++;
}

void physics_island_remove_contact(PhysicsWorld* world, u32 contact) {
    PhysicsTouch* t = &world->touches[physics_contact_at(world, contact)->touch];
    if (t->island == PHYSICS_NONE) return;
    u32 id = t->island;
    PhysicsIsland* island = physics_island_at(world, id);
    // The island is found through the back link, so the cost does not depend on its size. The
    // contact's own link is cleared last, because its row is needed for the removal.
    phys_entry_remove(island, island->contacts, &island->contact_count, t->island_slot,
                      [&](u32 moved, u32 row) { phys_contact_link(world, moved, id, row); });
    t->island = t->island_slot = PHYSICS_NONE;
}

void physics_island_remove_joint(PhysicsWorld* world, u32 joint) {
    PhysicsJoint* j = &world->joints[joint];
    if (j->island < 0) return;
    u32 id = (u32)j->island;
    PhysicsIsland* island = physics_island_at(world, id);
    phys_entry_remove(island, island->joints, &island->joint_count, (u32)j->island_index,
                      [&](u32 moved, u32 row) { phys_joint_link(world, moved, id, row); });
    j->island = j->island_index = -1;
}

void physics_island_remove_wheel(PhysicsWorld* world, u32 wheel_id) {
    PhysicsWheel* wheel = physics_wheel_by_id(world, wheel_id);
    if (wheel->island == PHYSICS_NONE) return;
    u32 id = wheel->island;
    PhysicsIsland* island = physics_island_at(world, id);
    phys_entry_remove(island, island->wheels, &island->wheel_count, wheel->island_slot,
                      [&](u32 moved, u32 row) { phys_wheel_link(world, moved, id, row); });
    wheel->island = wheel->island_slot = PHYSICS_NONE;
}

// ---- Merging and linking ----

u32 physics_island_merge(PhysicsWorld* world, u32 a, u32 b) {
    // When neither side has an island, both ids are PHYSICS_NONE and the equality test returns
    // that, which callers read as no island.
    if (a == b || b == PHYSICS_NONE) return a;
    if (a == PHYSICS_NONE) return b;
    // Keeping the island with more bodies means fewer links to rewrite: with 3 bodies in a and 5
    // in b, b stays and 3 bodies move. A tie keeps a.
    u32 keep = physics_island_at(world, b)->body_count > physics_island_at(world, a)->body_count ? b : a;
    u32 gone = keep == a ? b : a;
    // Both pointers hold through the copying, because only the lists grow here and the island
    // table does not.
    PhysicsIsland* to = physics_island_at(world, keep);
    PhysicsIsland* from = physics_island_at(world, gone);
    to->bodies = (u32*)physics_array_grow(world, to->bodies, to->body_count, &to->body_capacity,
                                          to->body_count + from->body_count, sizeof(u32));
    for (u32 i = 0; i < from->body_count; i++) {
        to->bodies[to->body_count] = from->bodies[i];
        phys_body_link(world, from->bodies[i], keep, to->body_count++);
    }
    if (from->contact_count) {
        to->contacts = phys_entries_grow(world, to->contacts, to->contact_count, &to->contact_capacity,
                                         to->contact_count + from->contact_count);
        for (u32 i = 0; i < from->contact_count; i++) {
            to->contacts[to->contact_count] = from->contacts[i];
            phys_contact_link(world, from->contacts[i].index, keep, to->contact_count++);
        }
    }
    if (from->joint_count) {
        to->joints = phys_entries_grow(world, to->joints, to->joint_count, &to->joint_capacity,
                                       to->joint_count + from->joint_count);
        for (u32 i = 0; i < from->joint_count; i++) {
            to->joints[to->joint_count] = from->joints[i];
            phys_joint_link(world, from->joints[i].index, keep, to->joint_count++);
        }
    }
    if (from->wheel_count) {
        to->wheels = phys_entries_grow(world, to->wheels, to->wheel_count, &to->wheel_capacity,
                                       to->wheel_count + from->wheel_count);
        for (u32 i = 0; i < from->wheel_count; i++) {
            to->wheels[to->wheel_count] = from->wheels[i];
            phys_wheel_link(world, from->wheels[i].index, keep, to->wheel_count++);
        }
    }
    // Removals not yet examined by a split carry over, so a possible gap in the absorbed island is
    // still looked for in the merged one.
    to->removed_count += from->removed_count;
    // The members now belong to the kept island. The list pointers stay set, so that the release
    // frees the absorbed island's arrays.
    from->body_count = from->contact_count = from->joint_count = from->wheel_count = 0;
    physics_island_release(world, gone);
    return keep;
}

// A sleeping body joined to an awake one wakes its set first: an island is never split between
// the awake set and a sleeping one.
static u32 phys_link_islands(PhysicsWorld* world, u32 body_a, u32 body_b) {
    // Set 1 is the awake set and sets from 2 up are sleeping ones. If neither body is in set 1,
    // nothing is woken.
    i32 sa = world->handles[body_a].set, sb = world->handles[body_b].set;
    if (sa == 1 && sb >= 2) physics_solver_set_wake(world, (u32)sb);
    // Read again because waking changes the sets: once the first test has woken body b's set, the
    // second must not act on the old values.
    sa = world->handles[body_a].set;
    sb = world->handles[body_b].set;
    if (sb == 1 && sa >= 2) physics_solver_set_wake(world, (u32)sa);
    // Islands are read only after the waking. A body without one holds -1, and the merge relies on
    // that cast to u32 being equal to PHYSICS_NONE.
    u32 ia = (u32)world->cold[body_a].island, ib = (u32)world->cold[body_b].island;
    return physics_island_merge(world, ia, ib);
}

void physics_island_link_contact(PhysicsWorld* world, u32 contact) {
    const PhysicsContact* c = physics_contact_at(world, contact);
    u32 id = phys_link_islands(world, c->body_a, c->body_b);
    // A contact between two bodies that have no island stays out of every island, and its removal
    // later returns early.
    if (id != PHYSICS_NONE) physics_island_add_contact(world, id, contact);
}

void physics_island_link_joint(PhysicsWorld* world, u32 joint) {
    const PhysicsJoint* j = &world->joints[joint];
    u32 id = phys_link_islands(world, j->body_a, j->body_b);
    PHYSICS_ASSERTF(id != PHYSICS_NONE, "physics: joint % has no island body", fmt_arg(joint));
    physics_island_add_joint(world, id, joint);
}

// ---- Split ----

u32 physics_island_find_root(u32* parent, u32 element) {
    while (parent[element] != element) {
        // Each step points the element at its grandparent, so paths shorten as they are walked.
        // For the chain 3 to 2 to 1 to 0, a search from 3 sets parent[3] to 1, moves to 1 and then
        // reaches 0.
        parent[element] = parent[parent[element]];
        element = parent[element];
    }
    return element;
}

// Per union-find root: the constraints its part holds.
struct PhysSplitCounts {
    u32 contacts, joints, wheels;
};

static u32 phys_unite(u32* parent, u32* rank, PhysSplitCounts* counts, u32 a, u32 b) {
    u32 ra = physics_island_find_root(parent, a), rb = physics_island_find_root(parent, b);
    if (ra == rb) return ra;
    // The root of lower rank is hung under the other, which keeps the trees shallow. Only a tie
    // raises the rank, since only then can the tree get deeper.
    u32 root = ra, hung = rb;
    if (rank[ra] < rank[rb]) {
        root = rb;
        hung = ra;
    } else if (rank[ra] == rank[rb]) {
        rank[ra]++;
    }
    parent[hung] = root;
    // The hung root's counts are added to the new root. From here on only entries of `counts` at a
    // root are current; the hung one is stale.
    counts[root].contacts += counts[hung].contacts;
    counts[root].joints += counts[hung].joints;
    counts[root].wheels += counts[hung].wheels;
    return root;
}

// The entry's root (its static side carries no position), counted once for the entry.
static u32 phys_entry_root(PhysicsWorld* world, u32* parent, u32* rank, PhysSplitCounts* counts,
                           const PhysicsIslandEntry* e) {
    i32 pa = world->cold[e->body_a].island_row, pb = world->cold[e->body_b].island_row;
    // Membership is judged by the island field, so a row left over on a body outside any island is
    // never taken for an element.
    if (world->cold[e->body_a].island < 0) pa = -1;
    if (world->cold[e->body_b].island < 0) pb = -1;
    // At least one of the two bodies must be in the island; with neither, this would index the
    // parents with -1. The linking functions ensure it by adding an entry only when they found an
    // island.
    if (pa < 0) return physics_island_find_root(parent, (u32)pb);
    if (pb < 0) return physics_island_find_root(parent, (u32)pa);
    phys_unite(parent, rank, counts, (u32)pa, (u32)pb);
    return physics_island_find_root(parent, (u32)pa);
}

static u32 phys_exact_capacity(u32 count) {
    // Starts at 16 and doubles: 10 gives 16 and 40 gives 64.
    u32 cap = 16;
    while (cap < count) cap *= 2;
    return cap;
}

// The island the entry goes to: its body a's, or body b's when body a has none.
static u32 phys_entry_island(PhysicsWorld* world, const PhysicsIslandEntry* e) {
    i32 ia = world->cold[e->body_a].island;
    return ia >= 0 ? (u32)ia : (u32)world->cold[e->body_b].island;
}

// Works in four passes: unite the bodies joined by each entry, count the separate parts, create
// one island per part with lists sized for it, then deal out the old lists and free the old
// island. Scratch blocks are not freed here, which leaves them to the owner of `scratch`.
void physics_island_split(PhysicsWorld* world, u32 id, const Allocator* scratch) {
    PhysicsIsland* island = physics_island_at(world, id);
    // Without a removal since the last check the island cannot have come apart, and a sleeping one
    // is left whole.
    if (island->solver_set != 1 || island->removed_count == 0) return;
    u32 n = island->body_count;
    u32* parent = (u32*)scratch->alloc(scratch->user, sizeof(u32) * n, 4, 0);
    // Ranks and counts are added to from the start and so must begin at zero, while `parent` is
    // filled just below.
    u32* rank = (u32*)scratch->alloc(scratch->user, sizeof(u32) * n, 4, 1);
    PhysSplitCounts* counts = (PhysSplitCounts*)scratch->alloc(scratch->user, sizeof(PhysSplitCounts) * n, 4, 1);
    for (u32 i = 0; i < n; i++) parent[i] = i;
    // The root is found after the entry's two bodies are united, so the entry is counted once, in
    // the part that holds both.
    for (u32 i = 0; i < island->contact_count; i++)
        counts[phys_entry_root(world, parent, rank, counts, &island->contacts[i])].contacts++;
    for (u32 i = 0; i < island->joint_count; i++)
        counts[phys_entry_root(world, parent, rank, counts, &island->joints[i])].joints++;
    for (u32 i = 0; i < island->wheel_count; i++)
        counts[phys_entry_root(world, parent, rank, counts, &island->wheels[i])].wheels++;
    u32 roots = 0;
    for (u32 i = 0; i < n; i++) {
        // Pointing each body straight at its root lets the code below read parent[i] as the root
        // without searching. A body that is its own parent marks one part.
        parent[i] = physics_island_find_root(parent, i);
        roots += parent[i] == i;
    }
    if (roots <= 1) {
        // Still connected, so the removals are settled and no further attempt is made until
        // another constraint is removed.
        island->removed_count = 0;
        return;
    }

    // The old lists, detached: freeing the record frees none of them.
    PhysicsIsland old = *island;
    // The copy in `old` is also needed because creating the parts can grow and move the island
    // table, so `island` is not used after this block.
    island->bodies = nullptr;
    island->contacts = island->joints = island->wheels = nullptr;
    island->body_count = island->contact_count = island->joint_count = island->wheel_count = 0;
    u32* component = (u32*)scratch->alloc(scratch->user, sizeof(u32) * n, 4, 0);
    PhysSplitCounts* parts = (PhysSplitCounts*)scratch->alloc(scratch->user, sizeof(PhysSplitCounts) * roots, 4, 0);
    u32* part_bodies = (u32*)scratch->alloc(scratch->user, sizeof(u32) * roots, 4, 1);
    for (u32 i = 0; i < n; i++) component[i] = PHYSICS_NONE;
    u32 next = 0;
    // Parts are numbered in the order their first body appears, which keeps the result independent
    // of which body became root. With parents 1, 1, 4, 1, 4, root 1 becomes part 0 with 3 bodies
    // and root 4 becomes part 1 with 2.
    for (u32 i = 0; i < n; i++) {
        u32 root = parent[i];
        if (component[root] == PHYSICS_NONE) {
            component[root] = next;
            parts[next++] = counts[root];
        }
        part_bodies[component[root]]++;
    }
    u32* ids = (u32*)scratch->alloc(scratch->user, sizeof(u32) * roots, 4, 0);
    for (u32 p = 0; p < roots; p++) {
        ids[p] = physics_island_create(world, 1);
        // This pointer lasts only for the current pass, because the next create may move the
        // table.
        PhysicsIsland* part = physics_island_at(world, ids[p]);
        // Allocates each list once at its final size, so the adds below need not grow it step by
        // step. An empty list stays null with capacity 0.
        auto take = [&](u32 count, u32* capacity, u32 size) -> void* {
            if (count == 0) return nullptr;
            *capacity = phys_exact_capacity(count);
            return physics_realloc(world, nullptr, 0, (u64)*capacity * size, 64);
        };
        part->bodies = (u32*)take(part_bodies[p], &part->body_capacity, sizeof(u32));
        part->contacts = (PhysicsIslandEntry*)take(parts[p].contacts, &part->contact_capacity, sizeof(PhysicsIslandEntry));
        part->joints = (PhysicsIslandEntry*)take(parts[p].joints, &part->joint_capacity, sizeof(PhysicsIslandEntry));
        part->wheels = (PhysicsIslandEntry*)take(parts[p].wheels, &part->wheel_capacity, sizeof(PhysicsIslandEntry));
    }
    // Bodies go first: adding one rewrites its island field, and the entry loops below read that
    // field to pick the part. The old order is kept within each part.
    for (u32 i = 0; i < n; i++) physics_island_add_body(world, ids[component[parent[i]]], old.bodies[i]);
    for (u32 i = 0; i < old.contact_count; i++)
        physics_island_add_contact(world, phys_entry_island(world, &old.contacts[i]), old.contacts[i].index);
    for (u32 i = 0; i < old.joint_count; i++)
        physics_island_add_joint(world, phys_entry_island(world, &old.joints[i]), old.joints[i].index);
    // The wheel's bodies are passed on from the old entry, as the add does not look them up
    // itself.
    for (u32 i = 0; i < old.wheel_count; i++) {
        const PhysicsIslandEntry* e = &old.wheels[i];
        physics_island_add_wheel(world, phys_entry_island(world, e), e->index, e->body_a, e->body_b);
    }
    // After the parts exist, so that none of them takes the old id.
    physics_island_free(world, id);
    // The old arrays are freed only now, because the loops above were still reading from them.
    allocator_free_if(&world->allocator, old.bodies);
    allocator_free_if(&world->allocator, old.contacts);
    allocator_free_if(&world->allocator, old.joints);
    allocator_free_if(&world->allocator, old.wheels);
    // Reached only when the island really came apart; a check that found one part returned
    // earlier.
    world->outputs.counters.island_splits++;
}

}  // namespace QV_LEVEL_NS
