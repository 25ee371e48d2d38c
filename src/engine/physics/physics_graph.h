// physics_graph.h: the constraint graph of the awake set: 24 colours, each holding the touching
// contacts that share no dynamic body, with the contact lanes' carried solver state; colour
// choice from per-colour body bitsets; placing and removing contacts (saving and restoring their
// state through sleep records). Read once per level build through physics_level.h.
// Callers: the contact state stage (contacts begin and stop touching), contact destruction, the
// solver sets (sleep and wake), the narrowphase plan (the flat list of touching contacts).
// Threads: every change runs on the one lane that owns the world (stage 4, commands, API calls).
// Never: lets a colour below 23 hold two constraints that move the same body; marks a kinematic
// or static body in a colour; moves bundle rows (the preparation rebuilds them every step).

namespace QV_LEVEL_NS {

// Contact flag bits: body_a and body_b are marked in the contact's colour.
constexpr u32 PHYSICS_CONTACT_COLOUR_A = 0x40;
constexpr u32 PHYSICS_CONTACT_COLOUR_B = 0x80;

struct PhysicsColour {
    u64* body_bits;  // bit per body index: a dynamic body of one of the colour's constraints
    u32 body_bit_words;
    u32 contact_count;
    u32 contact_capacity;  // a multiple of `lanes`
    u32 lanes;             // constraints per bundle: PHYS_LANES, 1 in the overflow colour
    u32* contact_ids;      // slot k: lane k mod lanes of bundle k / lanes
    ContactBundle* contact_bundles;
    ContactBundleState* contact_states;
    u32* mesh_contact_ids;  // contacts with mesh manifolds: no lane of their own
    u32 mesh_contact_count;
    u32 mesh_contact_capacity;
    // Remade by every step's plan in the world's mesh-row arena. Work item m groups the `lanes`
    // mesh contacts from m x lanes; its bundles mesh_work_offsets[m] to before [m + 1] hold, bundle
    // k, manifold k - offsets[m] of each of them in lane order (as many bundles as the group's
    // contact with the most manifolds has manifolds).
    u32 mesh_work_count;
    u32 mesh_bundle_count;
    u32* mesh_work_offsets;  // mesh_work_count + 1 entries
    u32* mesh_bundle_work;   // the work item of each mesh bundle
    ContactBundle* mesh_bundles;
    ContactBundleState* mesh_states;
};
static_assert(sizeof(PhysicsColour) == 104, "colour records are 104 bytes");

// A touching contact's solver state while its island sleeps: the contact, then the accumulated
// normal impulses of points 0 to 3 and the friction and twist impulses.
struct PhysicsContactSleepRecord {
    u32 contact;
    f32 state[7];
};
static_assert(sizeof(PhysicsContactSleepRecord) == 32, "contact sleep records are 32 bytes");
// The record's seven state words (words 1 to 7 after the contact) in the order 1, 2, 3, 5, 6, 7,
// 4: the normal impulses of points 0 to 2, the two friction impulses, the twist impulse, then the
// normal impulse of point 3.
void physics_contact_record_unpack(const PhysicsContactSleepRecord* record, f32 out[7]);

// The 24 colours and their joint lists, empty (colour 23 one lane per bundle); from the world's heap, which the world
// frees whole.
void physics_graph_create(PhysicsWorld* world);

// Sets the body's bit in the colour, growing its bitset (new words zero).
void physics_colour_mark_body(PhysicsWorld* world, u32 colour, u32 body);
void physics_colour_unmark_body(PhysicsWorld* world, u32 colour, u32 body);
// The colour of a constraint between body_a and body_b: 0 to 19 for two dynamic bodies, 22 down
// to 1 for one, 23 when none fits or neither is dynamic. Marks the dynamic bodies and sets
// `bit_a` / `bit_b` in *flags for each body marked.
u32 physics_colour_choose(PhysicsWorld* world, u32 body_a, u32 body_b, u32* flags, u32 bit_a, u32 bit_b);
// Room for `count` lane contacts (capacity doubling from 16, a multiple of lanes); new bundles
// have every lane cleared and new states are zero.
void physics_colour_reserve_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 count);
// Appends the contact to the colour with a zero state; the contact keeps colour and slot.
void physics_colour_add_contact(PhysicsWorld* world, u32 colour, u32 contact);

// Places a touching contact (set 1); with a record its carried state is restored, its normal and
// tangent taken from the touch record.
void physics_graph_add_contact(PhysicsWorld* world, u32 contact, const PhysicsContactSleepRecord* record);
// Takes it out; with a record its carried state is saved there first. The colour's last contact
// moves into the freed slot; colour and slot become PHYSICS_NONE.
void physics_graph_remove_contact(PhysicsWorld* world, u32 contact, PhysicsContactSleepRecord* record);

// The slot's bundle and its lane.
static inline ContactBundle* physics_colour_contact_bundle(PhysicsColour* colour, u32 slot, u32* lane) {
    *lane = slot % colour->lanes;
    return &colour->contact_bundles[slot / colour->lanes];
}
static inline ContactBundleState* physics_colour_contact_state(PhysicsColour* colour, u32 slot, u32* lane) {
    *lane = slot % colour->lanes;
    return &colour->contact_states[slot / colour->lanes];
}
// The world's touching list remade from the graph, colour by colour (lane contacts, then mesh
// contacts): the order the narrowphase visits them in.
void physics_graph_flatten(PhysicsWorld* world);

}  // namespace QV_LEVEL_NS
