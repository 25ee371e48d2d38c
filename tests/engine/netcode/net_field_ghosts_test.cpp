// Far ghosts as entities: created and removed on the client's interpolation tick, their positions
// extrapolated from the samples and blended across a change of ring, and the hand-over of one
// entity between the far field and a snapshot ghost.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_predict.h"
#include "net_field_bed.h"

using namespace net_field_test;
using net_server_test::SrvBody;

namespace {

// Puts the client on an exact interpolation tick and runs one apply pass, the far field first and
// then the client's own list. The fraction is zeroed so expected positions fall on whole ticks.
// The tick alone sets how far a sample is extrapolated, while dt advances a blend, so a test can
// move either one without the other.
void apply_at(FieldBed& bed, u32 tick, f32 dt = 1.0f / 60) {
    bed.c->time.interp_tick = tick;
    bed.c->time.interp_frac = 0;
    bed.c->dt = dt;
    net_field_apply_entities(bed.c, bed.f());
    net_client_apply_list(bed.c);
    net_client_apply(bed.c, 0, 1);
}

// Null when the entity lacks the type's first component, so callers check the entity before
// reading through the result.
const SrvBody* body_of(FieldBed& bed, u64 e) {
    return (const SrvBody*)ecs_get(bed.world, e, bed.type()->component_ids[0]);
}

}  // namespace

// The steps share one bed and run in rising tick order, each building on the state the previous
// one left.
TEST(NetFieldGhosts, entities_follow_the_client_time_across_spawn_and_removal) {
    FieldBed bed;
    Blob spawn = bed.tick_record(1000, {{3, sample(40, 4, 40, 0, 0, 1000), 7}}, {});
    bed.send(1000, {{NET_FIELD_PART_TICKS, 0, 1000, 0, &spawn}});
    Blob removal = bed.tick_record(2000, {}, {{3, 1000}});
    struct Step {
        const char* name;
        // Removal is strict: at 2000 the ghost still exists, and 2001 is the first tick without
        // it.
        u32 interp_tick;
        bool removal_sent;
        bool alive;
    } steps[] = {
        {"before the spawn tick", 990, false, false},
        {"at the spawn tick", 1000, false, true},
        {"removal known, its tick not reached", 1500, true, true},
        {"at the removal tick", 2000, true, true},
        {"past the removal tick", 2001, true, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The record goes out once, at the 1500 step; after that the ghost's own removal_tick
        // keeps the later steps from sending it again.
        if (s.removal_sent && !bed.ghost(3).removal_tick)
            bed.send(2000, {{NET_FIELD_PART_TICKS, 0, 2000, 0, &removal}});
        apply_at(bed, s.interp_tick);
        u64 e = net_field_ghost_entity(bed.c, 3);
        EXPECT_EQ(e != 0, s.alive);
        if (e) {
            ASSERT_TRUE(ecs_is_alive(bed.world, e));
            ASSERT_NE(body_of(bed, e), nullptr);
            EXPECT_EQ(body_of(bed, e)->n, 7u);
            EXPECT_FLOAT_EQ(body_of(bed, e)->p[0], 10.0f);  // cell 40 of 0.25 m
        }
    }
    EXPECT_EQ(bed.f()->counters[NET_FIELD_LATE_SPAWNS], 0u);
    // A spawn the client's time has already passed is late, and counted with its lateness.
    Blob late = bed.tick_record(2100, {{5, sample(8, 1, 8, 0, 0, 2100), 1}}, {});
    // The client's time has to be set before the send, because lateness is measured on receipt and
    // no apply runs before the counters are read: 2130 - 2100 = 30 ticks.
    bed.c->time.interp_tick = 2130;
    bed.send(2100, {{NET_FIELD_PART_TICKS, 0, 2100, 0, &late}});
    EXPECT_EQ(bed.f()->counters[NET_FIELD_LATE_SPAWNS], 1u);
    EXPECT_EQ(bed.f()->counters[NET_FIELD_LATE_MAX], 30u);
}

TEST(NetFieldGhosts, positions_extrapolate_and_a_change_of_ring_is_blended_out) {
    FieldBed bed;
    // Coarse: 1 cell (0.25 m) a tick along x from 10 m at tick 60.
    Blob full = bed.far_full(0, 60, {{3, sample(40, 4, 40, 512, 0, 60), 0}});
    bed.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &full}});
    apply_at(bed, 60);
    apply_at(bed, 70);
    u64 e = net_field_ghost_entity(bed.c, 3);
    ASSERT_NE(e, 0u);
    // Ten ticks past the sample at 0.25 m a tick: 10 + 2.5 = 12.5 m. The z velocity is zero, so z
    // stays at 40 * 0.25 = 10 m.
    EXPECT_FLOAT_EQ(body_of(bed, e)->p[0], 12.5f);
    EXPECT_FLOAT_EQ(body_of(bed, e)->p[2], 10.0f);
    // A tile lists it 0.5 m further along and still: the output starts where it was.
    const u32 F = bed.layout.far_chains, tile = 0;
    i32 o[3];
    net_field_tile_origin(&bed.layout, tile, o);
    // 13 m over 416 cells makes a fine cell 1/32 m, so z cell 320 is the same 10 m as before and
    // the change of ring shows in x alone.
    const f32 fine_x = 13.0f;  // 416 fine cells
    Blob t = bed.tile_full(tile, {{3, sample(416 - o[0] + o[0], 32, 320, 0, 0, 70), 0}}, 70);
    bed.send(70, {{NET_FIELD_PART_FULL, F + tile, 70, 0, &t}});
    // owner_tile holds the chain index plus one, and tile chains are numbered after the far
    // chains, hence F + tile + 1.
    ASSERT_EQ(bed.ghost(3).owner_tile, F + tile + 1);
    // With a dt of zero the blend starts but does not advance, so the output keeps the full -0.5 m
    // offset from the new position. The tick stays at 70 from here on, leaving the blend as the
    // only thing that moves x.
    apply_at(bed, 70, 0.0f);
    EXPECT_FLOAT_EQ(body_of(bed, e)->p[0], 12.5f) << "no jump when the ring changes";
    // 0.15 of 0.3 s leaves half the offset: 13 - 0.25 = 12.75 m.
    apply_at(bed, 70, 0.15f);
    EXPECT_NEAR(body_of(bed, e)->p[0], 12.75f, 1e-4f) << "half way through the blend";
    // Time adds up over the calls, 0 + 0.15 + 0.2 = 0.35 s, which is past the end of the blend.
    apply_at(bed, 70, 0.2f);
    EXPECT_FLOAT_EQ(body_of(bed, e)->p[0], fine_x) << "the blend is over after 0.3 s";
}

// Checks the two directions separately: taking runs on a new bed for each case, since a take
// empties the far ghost either way, and giving back runs on the outer bed with its entity e.
TEST(NetFieldGhosts, one_entity_is_handed_between_the_far_field_and_a_snapshot_ghost) {
    FieldBed bed;
    Blob full = bed.far_full(0, 60, {{3, sample(40, 4, 40, 0, 0, 60), 0}});
    bed.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &full}});
    apply_at(bed, 60);
    u64 e = net_field_ghost_entity(bed.c, 3);
    ASSERT_NE(e, 0u);
    // The snapshots take it: another type or incarnation gets nothing and the far entity goes.
    struct Take {
        const char* name;
        u32 type, spawn_tick;
        bool given;
    } takes[] = {
        {"another incarnation", 0, 61, false},
        {"the same ghost", 0, 60, true},
    };
    for (const Take& k : takes) {
        SCOPED_TRACE(k.name);
        FieldBed b;
        b.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &full}});
        // The tick record gives the far ghost its spawn tick of 60, which the cases are compared
        // with: 61 is refused and 60 matches.
        Blob spawn = b.tick_record(60, {{3, sample(40, 4, 40, 0, 0, 60), 0}}, {});
        b.send(61, {{NET_FIELD_PART_TICKS, 0, 60, 0, &spawn}});
        apply_at(b, 60);
        u64 far = net_field_ghost_entity(b.c, 3);
        ASSERT_NE(far, 0u);
        u64 got = net_field_take_entity(b.c, 3, k.type, k.spawn_tick);
        EXPECT_EQ(got == far, k.given);
        // A refused take destroys the far entity instead of leaving it in place, so two entities
        // never stand for one id.
        EXPECT_EQ(ecs_is_alive(b.world, far), k.given);
        EXPECT_EQ(net_field_ghost_entity(b.c, 3), 0u);
        if (k.given) {
            // A successful take also leaves blend_restart set on the far ghost, which outlives the
            // entity it gave away.
            EXPECT_EQ(b.ghost(3).blend_restart, 1);
        }
    }
    // Given back: the entry keeps the same entity unless the ghost is owned or predicted.
    u64 taken = net_field_take_entity(bed.c, 3, 0, 0);
    EXPECT_EQ(taken, e);
    NetClientSlot* slot = &bed.c->slots[3];
    struct Adopt {
        const char* name;
        // A nonzero predict_index is what marks a slot as predicted.
        u32 owned, predicted;
        bool adopted;
    } adopts[] = {{"owned", 1, 0, false}, {"predicted", 0, 1, false}, {"neither", 0, 0, true}};
    // The refused cases come first because the last one fills the far ghost's entry. A refusal
    // leaves e alive, so the same entity can be offered again.
    for (const Adopt& a : adopts) {
        SCOPED_TRACE(a.name);
        memset(slot, 0, sizeof *slot);
        slot->in_use = 1, slot->entity = e, slot->type = 0, slot->spawn_tick = 0, slot->presence = 1;
        slot->owned = a.owned, slot->predict_index = a.predicted;
        EXPECT_EQ(net_field_adopt_entity(bed.c, 3) != 0, a.adopted);
    }
    // Clearing the slot leaves the far ghost as the only holder of e, which the lookup by id below
    // depends on.
    memset(slot, 0, sizeof *slot);
    EXPECT_EQ(net_field_ghost_entity(bed.c, 3), e);
    // One more apply must reuse the adopted entity and not create a second one for the ghost.
    apply_at(bed, 61);
    EXPECT_EQ(net_field_ghost_entity(bed.c, 3), e) << "the far ghost keeps the entity it was handed";
    EXPECT_EQ(netcode_client_ghost_entity(bed.c, 3), e) << "no snapshot ghost holds the id: the far ghost's entity";
    EXPECT_TRUE(ecs_is_alive(bed.world, e));
}

// Goes through the client's real slot creation and release, where the test above calls take and
// adopt directly with a hand-filled slot.
TEST(NetFieldGhosts, a_released_snapshot_ghost_hands_its_entity_back_only_when_it_was_not_predicted) {
    struct Case {
        const char* pins;
        bool predicted;
        bool handed_back;
    } cases[] = {
        {"an interpolated ghost's entity goes back to the far ghost", false, true},
        {"a predicted ghost's entity ends with it", true, false},
    };
    for (const Case& k : cases) {
        FieldBed bed;
        Blob full = bed.far_full(0, 60, {{3, sample(40, 4, 40, 0, 0, 60), 0}});
        bed.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &full}});
        apply_at(bed, 60);
        const u64 far = net_field_ghost_entity(bed.c, 3);
        ASSERT_NE(far, 0u) << k.pins;
        u32 state[4] = {0, 0, 0, 0};
        net_client_slot_create(bed.c, 3, 0, 60, 0, state);
        ASSERT_EQ(bed.c->slots[3].entity, far) << k.pins << ": the snapshot ghost took the far entity";
        if (k.predicted) {
            // Prediction is set up and the ghost added after the slot exists and before its
            // release, as the release decides by the slot's state at that moment.
            net_predict_setup(bed.c);
            ASSERT_EQ(net_predict_add(bed.c, 3), 1u) << k.pins;
        }
        net_client_slot_release(bed.c, 3);
        EXPECT_EQ(ecs_is_alive(bed.world, far), k.handed_back) << k.pins;
        // For a predicted ghost the far ghost is left without the old entity, and nothing here
        // applies again to make a new one.
        EXPECT_EQ(net_field_ghost_entity(bed.c, 3) == far, k.handed_back) << k.pins;
    }
}
