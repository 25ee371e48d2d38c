// Ghost types: value and field layout, field sets, saved-copy layout, ECS ids, the declaration
// checks, the schema hash and close reasons.
#include "engine/netcode/net_ghost.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_codes.h"
#include "lib/checksum.h"
#include "net_test_types.h"
#include "support/test_arena.h"

namespace {

// One entry per word of a three-word component. Every word names field 0, so the three words share
// a single field bit.
const u8 k_ghost_fields3[3] = {0, 0, 0};
const u8 k_ghost_classes3[3] = {0, 0, 0};

// Builds a description whose words each get their own field when there is more than one field, and
// all fall in field 0 otherwise. The arrays are static because the description keeps only pointers
// to them. With several fields, word_count may be at most 16, the length of field_of; with one
// field or none, at most 64.
NetComponentDesc ghost_component(const char* name, u32 size, u32 words, u32 fields) {
    static const u8 field_of[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const u8 zeros[64] = {};
    NetComponentDesc c = {};
    c.name = name;
    c.size = size;
    c.align = 4;
    c.word_count = words;
    c.field_count = fields;
    c.word_field = fields > 1 ? field_of : zeros;
    c.word_class = zeros;
    return c;
}

// One registered type of the given components; the arena keeps its arrays.
NetGhostType ghost_register(const NetGhostDesc& d, TestArena* arena, EcsWorld* world = nullptr) {
    NetGhostType t;
    const NetGhostDesc* descs[1] = {&d};
    net_ghost_types_register(&t, descs, 1, world, arena->get());
    return t;
}

// Appends the value as eight bytes, lowest first, and returns the vector so that calls chain. A
// plain literal widens to u64, so bytes << 3 adds 03 and seven zero bytes. A shifted operand needs
// its own parentheses, or its shift would be taken as another append.
std::vector<u8>& operator<<(std::vector<u8>& bytes, u64 v) {
    for (u32 i = 0; i < 8; i++) bytes.push_back((u8)(v >> (8 * i)));
    return bytes;
}

// Four bytes, lowest first, for the 32-bit members of a declaration; the stream operator above
// would write eight and change the hash.
void ghost_put_u32(std::vector<u8>* bytes, u32 v) {
    for (u32 i = 0; i < 4; i++) bytes->push_back((u8)(v >> (8 * i)));
}

}  // namespace

TEST(NetGhost, value_and_saved_copy_layouts) {
    TestArena arena;
    const NetComponentDesc three = {.name = "Three",
                                    .size = 12,
                                    .align = 4,
                                    .word_count = 3,
                                    .field_count = 1,
                                    .word_field = k_ghost_fields3,
                                    .word_class = k_ghost_classes3};
    NET_GHOST(plain, .name = "Plain", .components = {&three}, .component_count = 1);
    NetGhostType t = ghost_register(plain, &arena);
    EXPECT_EQ(t.value_count, 3u);
    EXPECT_EQ(t.first_value, 0u);
    EXPECT_EQ(t.field_count, 1u);
    EXPECT_EQ(t.mask_words, 1u);
    EXPECT_EQ(t.all_components, 1u);
    // Component data starts 16 bytes into a saved copy. Twelve bytes of data end at 28, and the
    // total is rounded up to a multiple of 16, giving 32.
    EXPECT_EQ(t.state_offsets[0], 16u);
    EXPECT_EQ(t.state_bytes, 32u);
    EXPECT_EQ(t.priority, 1.0f);
    EXPECT_EQ(t.component_ids[0], 0u) << "no world, no ids";

    // Making component 0 optional puts one extra value in front: the count goes from 3 to 4 and
    // the component's own values start at 1. Value 0 belongs to no component, hence
    // NET_NO_COMPONENT.
    NetGhostDesc optional = plain;
    optional.optional_components = 1;
    NetGhostType o = ghost_register(optional, &arena);
    EXPECT_EQ(o.value_count, 4u);
    EXPECT_EQ(o.value_component[0], NET_NO_COMPONENT);
    EXPECT_EQ(o.comp_first_value[0], 1u);
    EXPECT_EQ(o.value_component[1], 0u);

    NetComponentDesc transform = ghost_component("Transform", 40, 7, 2);
    // The helper's default would give word i field i, and words 2 to 6 would then lie past the two
    // declared fields, so the map is replaced before registration.
    const u8 transform_fields[7] = {0, 0, 0, 1, 1, 1, 1};
    transform.word_field = transform_fields;
    NetComponentDesc body = ghost_component("Body", 60, 2, 2);
    NET_GHOST(two, .name = "Two", .components = {&transform, &body}, .component_count = 2, .priority = 2.5f,
              .locals = {{"Local", 20, 4}}, .local_count = 1);
    NetGhostType w = ghost_register(two, &arena);
    // Offsets advance in steps of 16: 16 + 40 = 56 becomes 64, 64 + 60 = 124 becomes 128, and the
    // local state's 128 + 20 = 148 becomes a total of 160.
    EXPECT_EQ(w.state_offsets[0], 16u);
    EXPECT_EQ(w.state_offsets[1], 64u);
    EXPECT_EQ(w.state_offsets[2], 128u) << "local states follow the components";
    EXPECT_EQ(w.state_bytes, 160u);
    // Field numbers run on across components. Transform takes fields 0 and 1, so Body starts at 2;
    // Transform's seven words are values 0 to 6, so value 8 is Body's word 1, in field 2 + 1 = 3.
    EXPECT_EQ(w.comp_first_field[1], 2u);
    EXPECT_EQ(w.value_field[3], 1u) << "rotation words share field 1";
    EXPECT_EQ(w.value_field[8], 3u) << "body word 1 is the type's field 3";
    EXPECT_EQ(w.priority, 2.5f);
}

TEST(NetGhost, field_sets_follow_view_audience_owner_and_smoothing) {
    TestArena arena;
    struct Case {
        const char* name;
        u32 view, audience, owner_fields, smoothed, far;
        // Bit 0 is the rightmost digit. Among sets 0 to 3 the odd ones serve the owner and the
        // upper two a predicting viewer, so 0b001010 means the owner only, in sets 1 and 3. A far
        // component adds set 4 unless it is limited to the owner, and a smoothed field adds set 5.
        u32 sets;  // bit s: the component's field 0 is in set s
    } cases[] = {
        {"everyone", 0, 0, 0, 0, 0, 0b001111},
        {"owner_field", 0, 0, 1, 0, 0, 0b001010},
        {"audience_owner_only", 0, 1, 0, 0, 0, 0b001010},
        {"audience_not_owner", 0, 2, 0, 0, 0, 0b000101},
        {"view_interpolating", 1, 0, 0, 0, 0, 0b000011},
        {"view_predicting", 2, 0, 0, 0, 0, 0b001100},
        {"far_component", 0, 0, 0, 0, 1, 0b011111},
        {"far_but_owner_only", 0, 0, 1, 0, 1, 0b001010},
        {"smoothed", 0, 0, 0, 1, 0, 0b101111},
    };
    for (const Case& c : cases) {
        NetComponentDesc comp = ghost_component("Comp", 4, 1, 1);
        comp.view = c.view;
        comp.audience = c.audience;
        comp.owner_fields = c.owner_fields;
        comp.smoothed_fields = c.smoothed;
        NET_GHOST(d, .name = "Sets", .components = {&comp}, .component_count = 1, .far_components = c.far);
        NetGhostType t = ghost_register(d, &arena);
        u32 sets = 0;
        // One component with one field occupies bit 0 of mask word 0, so that bit alone tells
        // whether the set holds the field. The loop gathers it from every set into one number to
        // compare with the table.
        for (u32 s = 0; s < NET_FIELD_SETS; s++) sets |= (t.field_masks[s][0] & 1) << s;
        EXPECT_EQ(sets, c.sets) << c.name;
    }
}

TEST(NetGhost, audience_index_by_prediction_and_owner) {
    TestArena arena;
    NetComponentDesc comp = ghost_component("Comp", 4, 1, 1);
    struct Case {
        // The expected index is 1 for the owner plus 2 when that viewer predicts. With
        // NET_PREDICT_OWNER only the owner predicts, which gives 0 for others and 3 for the owner.
        u32 prediction, other, owner;
    } cases[] = {{NET_PREDICT_NONE, 0, 1}, {NET_PREDICT_ALL, 2, 3}, {NET_PREDICT_OWNER, 0, 3}};
    for (const Case& c : cases) {
        NET_GHOST(d, .name = "P", .components = {&comp}, .component_count = 1, .prediction = c.prediction);
        NetGhostType t = ghost_register(d, &arena);
        EXPECT_EQ(net_ghost_audience(&t, 0), c.other) << c.prediction;
        // Passing 7 rather than 1 checks that the argument counts only as zero or nonzero and is
        // not added to the index.
        EXPECT_EQ(net_ghost_audience(&t, 7), c.owner) << c.prediction;
    }
}

TEST(NetGhost, a_world_gives_component_input_and_local_ids) {
    TestArena arena;
    EcsWorld* world = ecs_world_create(nullptr);
    ASSERT_NE(world, nullptr);
    NET_GHOST(d, .name = "Player", .components = {&net_test::k_transform, &net_test::k_flag}, .component_count = 2,
              .input = &net_test::k_input, .locals = {{"NetTestLocal", 8, 8}}, .local_count = 1);
    NetGhostType t = ghost_register(d, &arena, world);
    EXPECT_NE(t.component_ids[0], 0u);
    // The expected id comes from registering the same name, size and alignment again, which must
    // return the id that already exists. The numbers here therefore have to match the shared
    // descriptions.
    EXPECT_EQ(t.component_ids[0], ecs_component_register(world, 40, 4, "NetTestTransform"));
    EXPECT_EQ(t.component_ids[1], ecs_component_register(world, 4, 4, "NetTestFlag"));
    EXPECT_EQ(t.input_id, ecs_component_register(world, 8, 4, "NetTestInput"));
    EXPECT_EQ(t.local_ids[0], ecs_component_register(world, 8, 8, "NetTestLocal"));
    EXPECT_EQ(ecs_component_info(world, t.local_ids[0]) != nullptr, true);
    EXPECT_NE(t.input_id, 0u);
    ecs_world_destroy(world);
}

TEST(NetGhostDeathTest, bad_declarations_stop_before_any_mask_is_written) {
    TestArena arena;
    NetComponentDesc ok = ghost_component("Ok", 4, 1, 1);
    NET_GHOST(good, .name = "Good", .components = {&ok}, .component_count = 1);
    // All 257 entries point to the same valid description, so only the count can be refused. The
    // types array has room for two, so the check has to come before entries are written.
    std::vector<const NetGhostDesc*> many(257, &good);
    NetGhostType types[2];
    // EXPECT_DEATH runs its statement in a child process, so the test goes on afterwards with its
    // own data unchanged. The message is matched as a regular expression, which is why its
    // parentheses are escaped.
    EXPECT_DEATH(net_ghost_types_register(types, many.data(), 257, nullptr, arena.get()),
                 "assert triggered: netcode: 257 ghost types \\(1..256\\)");
    NetGhostDesc none = good;
    none.component_count = 0;
    EXPECT_DEATH(ghost_register(none, &arena),
                 "assert triggered: netcode: ghost type Good has 0 components \\(1..15\\)");
    NetGhostDesc sixteen = good;
    sixteen.component_count = 16;
    EXPECT_DEATH(ghost_register(sixteen, &arena), "ghost type Good has 16 components \\(1..15\\)");
    NetGhostDesc locals = good;
    locals.local_count = 9;
    EXPECT_DEATH(ghost_register(locals, &arena), "ghost type Good has 9 local states \\(at most 8\\)");
    NetGhostDesc input = good;
    input.input = &ok;
    EXPECT_DEATH(ghost_register(input, &arena), "ghost type Good's input Ok is not a NET_INPUT");

    // Field counts outside 1..32 and word fields past the count would write masks out of bounds.
    NetComponentDesc no_fields = ghost_component("NoFields", 4, 1, 0);
    NET_GHOST(a, .name = "A", .components = {&no_fields}, .component_count = 1);
    EXPECT_DEATH(ghost_register(a, &arena), "ghost type A's component NoFields has 0 fields \\(1..32\\)");
    NetComponentDesc wide = ghost_component("Wide", 4, 1, 33);
    NET_GHOST(b, .name = "B", .components = {&wide}, .component_count = 1);
    EXPECT_DEATH(ghost_register(b, &arena), "component Wide has 33 fields \\(1..32\\)");
    // Word 1 names field 2 while the component declares two fields, 0 and 1: the smallest step out
    // of range.
    const u8 past[2] = {0, 2};
    NetComponentDesc stray = ghost_component("Stray", 8, 2, 2);
    stray.word_field = past;
    NET_GHOST(c, .name = "C", .components = {&stray}, .component_count = 1);
    EXPECT_DEATH(ghost_register(c, &arena), "component Stray gives word 1 field 2 \\(fields 0..1\\)");
    NetComponentDesc full = ghost_component("Full", 4, 1, 32);
    NET_GHOST(d, .name = "D",
              .components = {&full, &full, &full, &full, &full, &full, &full, &full, &full, &full, &full, &full, &full,
                             &full, &full},
              .component_count = 15);
    NetGhostType fits = ghost_register(d, &arena);
    EXPECT_EQ(fits.mask_words, 15u) << "15 x 32 fields is the limit itself";
    // The last mask word is full although the component has a single word, since mask bits follow
    // the declared field count and not the fields that words use.
    EXPECT_EQ(fits.field_masks[0][14], 0xFFFFFFFFu);
}

TEST(NetGhost, schema_hash_is_fnv1a_over_the_declared_bytes) {
    NetcodeRegistry empty = {};
    std::vector<u8> bytes;
    // Even an empty registry hashes 24 bytes: the leading 3, a ghost type count of zero and an RPC
    // count of zero.
    bytes << 3 << 0 << 0;
    EXPECT_EQ(netcode_schema_hash(&empty), fnv1a64(bytes.data(), (u32)bytes.size()));

    // The shared registry, fed by hand: name with its zero, the packed word, each component's two
    // hashes, the input's two hashes, far_components and lag_compensation, then the RPC count.
    bytes.clear();
    bytes << 3 << 2;
    bytes.insert(bytes.end(), {'M', 'o', 'v', 'e', 'r', 0});
    bytes << ((u64)1 << 40) << 0x1111 << 0x2222 << 0;  // no input: eight zero bytes
    ghost_put_u32(&bytes, 0);
    ghost_put_u32(&bytes, 0);
    bytes.insert(bytes.end(), {'P', 'l', 'a', 'y', 'e', 'r', 0});
    // The component count sits from bit 40 of the packed word upwards, 2 here and 1 for Mover. The
    // last two hashes are the input's; a type without an input has one zero word in their place.
    bytes << (((u64)2 << 40) + (2 << 8) + 2) << 0x1111 << 0x2222 << 0x3333 << 0x4444 << 0x5555 << 0x6666;
    ghost_put_u32(&bytes, 1);
    ghost_put_u32(&bytes, 0);
    bytes << 0;
    u64 want = fnv1a64(bytes.data(), (u32)bytes.size());
    EXPECT_EQ(netcode_schema_hash(&net_test::k_registry), want);
    // The comparison above would still pass if the hash and this hand-built list were changed
    // together. The constant catches that, and must be updated when the hashed layout or the
    // shared registry changes on purpose.
    EXPECT_EQ(want, 0x50dd3876935c5f34ull) << std::hex << want << ": the golden value of the shared registry";
}

TEST(NetGhost, schema_hash_sees_order_names_and_layout_but_not_placement) {
    const u64 base = netcode_schema_hash(&net_test::k_registry);
    const NetGhostDesc* swapped[2] = {&net_test::k_player, &net_test::k_mover};
    NetcodeRegistry r = net_test::k_registry;
    r.ghost_types = swapped;
    EXPECT_NE(netcode_schema_hash(&r), base) << "swapping ghost types";

    NetGhostDesc mover = net_test::k_mover;
    // The array points at the local mover, so each later edit to it shows in the next hash without
    // touching the registry again.
    const NetGhostDesc* one[2] = {&mover, &net_test::k_player};
    r.ghost_types = one;
    mover.priority = 9;
    mover.position = {1, 0, 4};
    mover.rotation = {1, 0, 12};
    mover.send_interval = 3;
    EXPECT_EQ(netcode_schema_hash(&r), base) << "priority, position, rotation, send interval";
    // The placement edits are still in force, but they were just shown to leave the hash alone, so
    // a difference here comes from the prediction mode.
    mover.prediction = NET_PREDICT_ALL;
    EXPECT_NE(netcode_schema_hash(&r), base) << "prediction mode";
    mover = net_test::k_mover;
    mover.name = nullptr;
    u64 unnamed = netcode_schema_hash(&r);
    mover.name = "";
    EXPECT_NE(netcode_schema_hash(&r), unnamed) << "a null name hashes no bytes, an empty one its zero byte";

    // A is listed first in ab but has the larger type_hash, 50 against 7, so hashing in type_hash
    // order has to reorder that array and leave ba as it is.
    NetComponentDesc rpc_a = {.name = "A", .type_hash = 50, .layout_hash = 1};
    NetComponentDesc rpc_b = {.name = "B", .type_hash = 7, .layout_hash = 2};
    const NetComponentDesc* ab[2] = {&rpc_a, &rpc_b};
    const NetComponentDesc* ba[2] = {&rpc_b, &rpc_a};
    NetcodeRegistry with_rpcs = net_test::k_registry;
    with_rpcs.rpc_types = ab;
    with_rpcs.rpc_type_count = 2;
    u64 h_ab = netcode_schema_hash(&with_rpcs);
    with_rpcs.rpc_types = ba;
    EXPECT_EQ(netcode_schema_hash(&with_rpcs), h_ab) << "RPCs are hashed in type_hash order";
    EXPECT_EQ(ab[0], &rpc_a) << "the registry's own array is not sorted";
    EXPECT_NE(h_ab, base);
}

TEST(NetGhost, codes_hash_and_close_reasons) {
    NetCodes codes = {};
    codes.types_hash = 0x0123456789abcdefull;
    // With a zero codebook_hash the result is types_hash itself. A nonzero one is folded in by
    // continuing FNV-1a from types_hash over its eight bytes, lowest first, as spelled out in le.
    EXPECT_EQ(net_codes_hash(&codes), codes.types_hash);
    codes.codebook_hash = 0x1122334455667788ull;
    const u8 le[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(net_codes_hash(&codes), fnv1a64_update(codes.types_hash, le, 8));
    EXPECT_STREQ(net_close_reason_text(1), "malformed netcode message");
    EXPECT_STREQ(net_close_reason_text(2), "client netcode types differ from the server's (rebuild it)");
    EXPECT_STREQ(net_close_reason_text(3), "the player's login did not verify on this host");
    // Codes just outside 1 to 3 give an empty string; EXPECT_STREQ would fail on a null pointer,
    // so callers can print the result directly.
    EXPECT_STREQ(net_close_reason_text(0), "");
    EXPECT_STREQ(net_close_reason_text(4), "");
}
