// physics_island.h: islands, the sets of non-static bodies joined (directly or through other
// bodies) by touching contacts and joints: the island record and the world's island table, their
// creation and freeing, the lists of bodies and constraints with their back links, the merge of
// two islands when a constraint joins them, and the deferred split into connected parts.
// Read once per level build through physics_level.h.
// Callers: body creation and destruction (commands), the contact state stage (contacts begin and
// stop touching, contact destruction), joint addition and removal, sleep and wake (physics_sleep.h),
// the step (the split of the step's candidate during the narrowphase stage).
// Threads: islands change only on the one lane that owns the world at that moment (commands,
// stage 4, the sleep stage) or in the split task, which the narrowphase never reads.
// Never: splits an island that sleeps or has no removals; keeps an empty island alive; lets an
// entry's back link point elsewhere than the entry.

namespace QV_LEVEL_NS {

// One constraint of an island: its index (contact, joint or wheel id) and its two bodies.
struct PhysicsIslandEntry {
    u32 index;
    u32 body_a;
    u32 body_b;
};

struct PhysicsIsland {
    u32* bodies;
    PhysicsIslandEntry* contacts;  // touching contacts
    PhysicsIslandEntry* joints;
    PhysicsIslandEntry* wheels;  // wheels standing on a non-static body
    u32 body_count, body_capacity;
    u32 contact_count, contact_capacity;
    u32 joint_count, joint_capacity;
    u32 wheel_count, wheel_capacity;
    u32 solver_set;     // 1 awake, 2 and up asleep; PHYSICS_NONE while free
    u32 set_index;      // position in the set's island list; PHYSICS_NONE while free
    u32 removed_count;  // constraints removed since the island was last found connected
    u32 pad;
};
static_assert(sizeof(PhysicsIsland) == 80, "island records are 80 bytes");

static inline PhysicsIsland* physics_island_at(PhysicsWorld* world, u32 island) {
    return &((PhysicsIsland*)world->islands)[island];
}

// An id from the free stack (last pushed first), else a new slot (table and free stack grown
// together); the record is left as it was.
u32 physics_island_alloc(PhysicsWorld* world);
// A fresh island in the set's island list.
u32 physics_island_create(PhysicsWorld* world, u32 set);
u32 physics_island_create_for_body(PhysicsWorld* world, u32 set, u32 body);
// Out of its set's list, arrays freed, the id pushed on the free stack.
void physics_island_free(PhysicsWorld* world, u32 island);
// The same, clearing the split candidate when it names the island.
void physics_island_release(PhysicsWorld* world, u32 island);

void physics_island_add_body(PhysicsWorld* world, u32 island, u32 body);
void physics_island_add_contact(PhysicsWorld* world, u32 island, u32 contact);
void physics_island_add_joint(PhysicsWorld* world, u32 island, u32 joint);
// Wheel `wheel_id` of the chassis standing on the ground body; the wheel records its place.
void physics_island_add_wheel(PhysicsWorld* world, u32 island, u32 wheel_id, u32 chassis, u32 ground);
// The body leaves its island (nothing when it has none); an island left empty is released and
// must hold no constraint.
void physics_island_remove_body(PhysicsWorld* world, u32 body);
// Swap-removal of the constraint's entry; the island counts one removal.
void physics_island_remove_contact(PhysicsWorld* world, u32 contact);
void physics_island_remove_joint(PhysicsWorld* world, u32 joint);
// Nothing when the wheel is in no island's list.
void physics_island_remove_wheel(PhysicsWorld* world, u32 wheel_id);
// The smaller island moved into the larger (a on a tie); PHYSICS_NONE stands for a static body's
// missing island. Returns the surviving id.
u32 physics_island_merge(PhysicsWorld* world, u32 a, u32 b);
// Wakes a sleeping side joined to an awake one, merges the bodies' islands and lists the
// constraint in the result.
void physics_island_link_contact(PhysicsWorld* world, u32 contact);
void physics_island_link_joint(PhysicsWorld* world, u32 joint);
// An awake island with removals into its connected parts (new islands at the end of the awake
// set's list); one part only resets its removal count. Union-find arrays from `scratch`.
void physics_island_split(PhysicsWorld* world, u32 island, const Allocator* scratch);
// Root of the element's set, halving the path on the way.
u32 physics_island_find_root(u32* parent, u32 element);

}  // namespace QV_LEVEL_NS
