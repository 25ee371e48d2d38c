// physics_contact.h: the world's contacts: the contact, touch and mesh-pair records, the pair set
// that finds a contact by its shape pair, the per-body contact lists and the lists of awake and
// dormant contacts; contact creation from the broadphase's new pairs and destruction; the
// narrowphase stage (every contact's manifolds kept or recomputed over the lanes) and the contact
// state stage that applies what the lanes found. Read once per level build through physics_level.h.
// Callers: the step (stage 2 creates, stage 3 updates, stage 4 applies), body destruction, the
// broadphase's pair filter (physics_pair_find), the tests.
// Threads: creation, destruction and stage 4 run on one lane; in stage 3 each contact is updated
// by the one lane that claimed its chunk, which writes only that contact's records and its own
// PhysicsNarrowphaseLane. Bodies, shapes, meshes and terrains are only read during stage 3.
// Never: allocates from shared state in stage 3 (new manifolds and mesh results go to the lane's
// arena); grows a mesh pair's arrays outside stage 4.

namespace QV_LEVEL_NS {

// Contact flag bits (touching and pose-kept are the upkeep's: physics_contact_upkeep.h).
constexpr u32 PHYSICS_CONTACT_LIVE = 0x1;
constexpr u32 PHYSICS_CONTACT_APART = 0x8;   // stage 3: the fat boxes no longer overlap
constexpr u32 PHYSICS_CONTACT_BEGAN = 0x10;  // stage 3: began touching
constexpr u32 PHYSICS_CONTACT_ENDED = 0x20;  // stage 3: stopped touching
constexpr u32 PHYSICS_CONTACT_STAGE_BITS = 0x38;
constexpr u32 PHYSICS_CONTACT_EVENTS = 0x100;
constexpr u32 PHYSICS_CONTACT_HITS = 0x200;
constexpr u32 PHYSICS_CONTACT_SPEEDS = 0x400;
constexpr u32 PHYSICS_CONTACT_MESH = 0x800;  // shape_a is a terrain or a triangle mesh
// A touch reference to a lane's new manifold: 0x80000000 | slot << 24 | index.
constexpr u32 PHYSICS_TOUCH_LANE_REF = 0x80000000u;
// Contacts ask their collide routines for points this far apart.
constexpr f32 PHYSICS_SPECULATIVE_DISTANCE = 0.02f;
// The most manifolds a mesh contact's update may bring (one per cached triangle at most).
constexpr u32 PHYSICS_MESH_MANIFOLD_CAP = 256;

// One pair of shapes whose fat boxes overlap. Edge keys: contact x 2 in body_a's list, x 2 + 1 in
// body_b's.
struct PhysicsContact {
    u32 shape_a;  // the higher kind rank (terrain and mesh above hulls and boxes above capsules above spheres)
    u32 shape_b;
    u32 body_a;
    u32 body_b;
    u32 next_a, next_b;  // edge keys in each body's list, PHYSICS_NONE at the end
    u32 prev_a, prev_b;  // PHYSICS_NONE at the head
    u32 flags;           // 0 marks a free slot
    u32 set;             // 0 dormant, 1 awake, 2 and up a sleeping set
    u32 colour;          // graph colour, PHYSICS_NONE outside the graph
    u32 slot;            // position in the list that holds it
    u32 touch;           // touch record, a lane reference during stage 3, or PHYSICS_NONE
    u32 cache[3];        // mesh: cache[0] is the mesh pair; else the pair routine's cache
    quat rotation_a;     // body rotations and B's position in A's frame at the last full update
    quat rotation_b;
    v3 relative_position;
};
static_assert(sizeof(PhysicsContact) == 108, "contacts are 27 words");

struct PhysicsTouchPoint {
    v3 anchor_a;  // from body_a's centre of mass, world axes
    f32 separation;
    v3 anchor_b;
    f32 base_separation;  // when the manifold was computed
    u32 id;
};
static_assert(sizeof(PhysicsTouchPoint) == 36, "touch points are 36 bytes");

// The manifold of a touching contact (a mesh contact's stays zeroed: its manifolds are its pair's).
struct PhysicsTouch {
    u32 island;
    u32 island_slot;
    f32 friction;
    f32 restitution;
    v3 normal;  // world, from shape A toward shape B
    u32 count;
    PhysicsTouchPoint points[4];
};
static_assert(sizeof(PhysicsTouch) == 176, "touch records are 176 bytes");

// A mesh or terrain contact's persistent state: its triangle cache, its manifolds and their
// relative normal speeds (20 bytes each: four speeds and the solver's point mask).
struct PhysicsMeshPair {
    TriangleCache cache;
    PhysicsMeshContactManifold* manifolds;
    f32* speeds;
    u32 manifold_count;
    u32 manifold_capacity;
    u32 next_free;
    u32 pad;
};
static_assert(sizeof(PhysicsMeshPair) == 72, "mesh pair records are 72 bytes");

// Mesh results that did not fit their pair's arrays, copied into lane memory until stage 4.
struct PhysicsMeshDeferred {
    u32 contact;
    u32 count;
    PhysicsMeshContactManifold* manifolds;
    f32* speeds;
};

// A lane's stage-3 results, valid for the step whose stamp it carries.
struct PhysicsNarrowphaseLane {
    u64 stamp;
    u64* changed;  // one bit per contact slot
    u32 changed_words;
    u32 reused;
    PhysicsTouch* new_manifolds;
    u32 new_count;
    u32 new_capacity;
    PhysicsMeshDeferred* deferred;
    u32 deferred_count;
    u32 deferred_capacity;
    PhysicsMeshManifold* mesh_out;  // the mesh scratch, taken on the lane's first mesh contact
    PhysicsMeshContactManifold* mesh_manifolds;
    f32* mesh_speeds;
    u8* mesh_matched;
};
static_assert(sizeof(PhysicsNarrowphaseLane) <= 128, "the narrowphase block fits before the sleep block");

// ---- Records and lists ----

// Room for `needed` slots: contacts with their samples and free stack, touch records with theirs,
// mesh pair records; each array grows in place in its arena, new entries zeroed.
void physics_contact_reserve(PhysicsWorld* world, u32 needed);
void physics_touch_reserve(PhysicsWorld* world, u32 needed);
void physics_mesh_record_reserve(PhysicsWorld* world, u32 needed);

static inline PhysicsContact* physics_contact_at(PhysicsWorld* world, u32 contact) {
    return &((PhysicsContact*)world->contacts)[contact];
}
static inline PhysicsNarrowphaseLane* physics_narrow_lane(PhysicsLane* lane) {
    return (PhysicsNarrowphaseLane*)lane->blocks;
}
// smaller << 32 | larger.
static inline u64 physics_pair_key(u32 i, u32 j) {
    return i < j ? ((u64)i << 32) | j : ((u64)j << 32) | i;
}
// A pair-set lookup: the world and the key sought.
struct PhysicsPairFindContext {
    PhysicsWorld* world;
    u64 key;
};
// Whether the contact's pair key is the one sought.
static inline u32 physics_pair_key_matches(const PhysicsPairFindContext* context, u32 contact) {
    const PhysicsContact* c = physics_contact_at(context->world, contact);
    return physics_pair_key(c->shape_a, c->shape_b) == context->key;
}
// The lists outside the constraint graph a contact may sit in (its `slot` is its place there).
enum PhysicsContactList : u32 {
    PHYSICS_LIST_DORMANT = 0,   // neither body awake when it was made (set 0)
    PHYSICS_LIST_NONTOUCH = 1,  // awake, not touching
    PHYSICS_LIST_TOUCHING = 2,  // awake, touching: the constraint graph
};
void physics_contact_list_push(PhysicsWorld* world, u32 which, u32 contact);
// Swap-removal; the moved contact's slot follows.
void physics_contact_list_remove(PhysicsWorld* world, u32 which, u32 contact);
PhysicsMeshPair* physics_contact_mesh_pair(PhysicsWorld* world, const PhysicsContact* c);
// A touch record index (the last freed first).
u32 physics_touch_take(PhysicsWorld* world);
// The contact's touch record back on the free list; touch becomes PHYSICS_NONE.
void physics_touch_release(PhysicsWorld* world, PhysicsContact* c);
// 1 when the pair set holds a contact for the pair key.
u32 physics_pair_find(PhysicsWorld* world, u64 key);
// The same with the key's physics_table_hash worked out by the caller.
u32 physics_pair_find_hashed(PhysicsWorld* world, u64 key, u32 hash);
// One contact per key (new, ascending): ordered by kind rank, linked into both bodies' lists and
// the pair set, put in the awake list when either body is awake, else in the dormant one.
void physics_contact_create(PhysicsWorld* world, const u64* keys, u32 count);
// Removes the contact everywhere (island, graph, list or sleeping set); its touch, mesh pair and
// slot are freed for reuse. With `wake`, a touching contact wakes the sleeping sets of its bodies.
void physics_contact_destroy(PhysicsWorld* world, u32 contact, u32 wake);
// Destroys every contact of a body (before the body goes away).
void physics_body_contacts_destroy(PhysicsWorld* world, u32 body, u32 wake);
// Destroys every contact joining the two bodies, walking the shorter contact list (b's on a tie).
void physics_contacts_destroy_between(PhysicsWorld* world, u32 body_a, u32 body_b);
void physics_mesh_pair_create(PhysicsWorld* world, u32 contact);
void physics_mesh_pair_release(PhysicsWorld* world, u32 contact);

// ---- Stages ----

// The narrowphase plan, made on one lane before stage 3 and after the last contact change: stage 3
// visits the awake touching contacts, then the awake ones that do not touch; it also fixes the
// island that stage 3 splits (stage 4 clears the world's candidate while late lanes may still
// count stage 3's tasks).
static inline void physics_narrow_plan(PhysicsWorld* world) {
    physics_graph_flatten(world);
    world->narrow_items = world->touching_count + world->nontouch_count;
    world->sleep.split_plan = world->split_candidate;
}
// Stage 3's work for one contact on the lane of thread slot `slot`.
void physics_contact_update(PhysicsWorld* world, u32 contact, u32 slot);
// What stage 3 reads of one body of a contact: its pose, its solver state (null outside the awake
// set, where it counts as still) and what the reuse test reads.
struct PhysicsContactBody {
    const SolverBodyPose* pose;
    const SolverBodyState* state;
    PhysicsReuseBody reuse;
};
// Stage 3's work for a mesh or terrain contact: its manifolds kept (separations refreshed) or
// computed again against its cached triangles, carrying friction state and impulses; results
// larger than the pair's arrays wait in the lane's deferred list for stage 4.
void physics_mesh_contact_update(PhysicsWorld* world, u32 contact, const PhysicsContactBody* a,
                                 const PhysicsContactBody* b, PhysicsNarrowphaseLane* lane, Arena* arena);
// speeds[5 i + j]: the relative normal speed at point j of manifold i (0 past its count).
void physics_mesh_relative_speeds(const PhysicsContactBody* a, const PhysicsContactBody* b,
                                  const PhysicsMeshContactManifold* manifolds, u32 count, f32* speeds);
// Contacts [first, end) of the work list, the lane's block reset first when its stamp is older.
void physics_narrow_chunk(PhysicsWorld* world, u32 first, u32 end, u32 slot, u64 stamp);
// Stage 4 on one lane: the lanes' deferred mesh manifolds into their pairs, then every contact
// whose bit a lane of step `stamp` set, in ascending index: destroyed, began or stopped touching.
void physics_contact_states_apply(PhysicsWorld* world, u64 stamp);
// Relative normal speeds at a convex contact's points (bodies outside the awake set stand still).
void physics_contact_speed_samples(PhysicsWorld* world, const PhysicsContact* c, const PhysicsTouch* manifold,
                                   f32 samples[4]);

}  // namespace QV_LEVEL_NS
