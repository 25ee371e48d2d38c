// Tests of deferred regions: recording, reads of a lane's own queue, and application order.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/internal/ecs_internal.h"

namespace {

// Checks what happens to commands recorded between ecs_begin and ecs_end: what a lane can read of
// its own queue before the end, and in which order the commands take effect afterwards. Most tests
// use this fixture, whose world is declared first because the three component ids are registered
// in it during member initialisation. They record sets, adds, destroys or calls, look at the state
// inside the region, end it and compare the result. Several count steps of the world's version to
// see how many row moves the application took. Tests that need two lanes share their ids through
// statics.
struct CmdFixture {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u64 b = ecs_test_component(w, "B", 4);
    u64 c = ecs_test_component(w, "C", 4);
};

// Returns a marker when ecs_get gives null, so a missing component shows up as a plain number in a
// comparison. The tests here store small values that can't be mistaken for it.
u32 read(EcsWorld* w, EcsEntity e, u64 id) {
    u32* p = (u32*)ecs_get(w, e, id);
    return p ? *p : 0xDEADu;
}

TEST(EcsCommand, a_lane_reads_its_own_queued_set_and_others_read_the_table) {
    static EcsEntity e;
    static u64 a;
    ecs_test_lanes(2, [](EcsWorld* w) {
        if (is_main_thread()) {
            a = ecs_test_component(w, "A", 4);
            e = ecs_entity_create(w);
            u32 v = 1;
            ecs_set(w, e, a, &v);
        }
        ecs_begin(w);
        if (is_main_thread()) {
            u32 v = 2;
            ecs_set(w, e, a, &v);
        }
        LANE_SYNC();
        // The table lacks nothing here: both lanes read the stored value, the queued one waits.
        EXPECT_EQ(read(w, e, a), 1u);
        // Once ecs_end returns, both lanes see the value that one of them queued, with no further
        // sync between the end and the read.
        ecs_end(w);
        EXPECT_EQ(read(w, e, a), 2u);

        ecs_begin(w);
        EcsEntity fresh = 0;
        if (is_main_thread()) {
            // This entity has no row in any table yet, so a read has no stored value to find and
            // the lane's own queue answers instead. That is the difference from the read above,
            // where the stored value won.
            fresh = ecs_entity_create(w);
            u32 v = 7;
            ecs_set(w, fresh, a, &v);
            EXPECT_EQ(read(w, fresh, a), 7u) << "the same lane sees its queued value";
            EXPECT_TRUE(ecs_has(w, fresh, a));
            EXPECT_FALSE(ecs_is_alive(w, fresh));
            // Handing the id over through the static before the sync lets the other lane ask about
            // an entity that exists only in this lane's queue.
            e = fresh;
        }
        LANE_SYNC();
        if (!is_main_thread()) {
            EXPECT_EQ(read(w, e, a), 0xDEADu) << "another lane sees nothing";
            EXPECT_FALSE(ecs_has(w, e, a));
        }
        LANE_SYNC();
        ecs_end(w);
        EXPECT_TRUE(ecs_is_alive(w, e));
        EXPECT_EQ(read(w, e, a), 7u);
    });
}

TEST(EcsCommand, set_then_add_reads_null_until_applied_then_keeps_the_set_value) {
    CmdFixture f;
    EcsEntity e = ecs_entity_create(f.w);
    ecs_add(f.w, e, f.b);
    ecs_begin(f.w);
    u32 v = 11;
    ecs_set(f.w, e, f.a, &v);
    ecs_add(f.w, e, f.a);
    // The add carries no value, so there is nothing to point to, although a set with 11 is queued
    // before it. Applying the add later must not reset the component, which is why 11 is still
    // expected after the end.
    EXPECT_EQ(ecs_get(f.w, e, f.a), nullptr) << "the latest command for the pair is the add";
    EXPECT_TRUE(ecs_has(f.w, e, f.a));
    // Reusing v is allowed because a queued set keeps its own copy: A still ends up as 11.
    v = 12;
    ecs_set(f.w, e, f.c, &v);
    v = 13;
    ecs_set(f.w, e, f.c, &v);
    ecs_end(f.w);
    EXPECT_EQ(read(f.w, e, f.a), 11u);
    EXPECT_EQ(read(f.w, e, f.c), 13u) << "the later of two sets wins";
}

TEST(EcsCommand, one_entitys_run_of_sets_is_one_move) {
    struct Case {
        const char* what;
        bool interleave;
        // In a row, the sets of A, B and C join into one move straight to the final table. With
        // another entity's command between them the run breaks, and e passes through {A}, {A, B}
        // and {A, B, C}, which makes three moves.
        u64 moves;
    } cases[] = {{"in a row", false, 1}, {"split by another entity", true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmdFixture f;
        EcsEntity e = ecs_entity_create(f.w);
        EcsEntity other = ecs_entity_create(f.w);
        u32 v = 1;
        ecs_set(f.w, other, f.a, &v);
        // Make every table of the way first, so only rows move while the commands apply.
        EcsEntity probe = ecs_entity_create(f.w);
        ecs_set(f.w, probe, f.a, &v);
        ecs_set(f.w, probe, f.b, &v);
        ecs_set(f.w, probe, f.c, &v);
        ecs_entity_destroy(f.w, probe, nullptr);
        ecs_begin(f.w);
        u64 ids[] = {f.a, f.b, f.c};
        for (u64 id : ids) {
            ecs_set(f.w, e, id, &v);
            // The other entity already has A, so this set splits the run without moving a row and
            // adds nothing to the version count.
            if (c.interleave) ecs_set(f.w, other, f.a, &v);
        }
        // Read after recording and right before the end, so the setup moves, including those of
        // probe, stay out of the count.
        u64 version = f.w->version;
        ecs_end(f.w);
        // A move appends a row in one table and removes one from another: two steps each; the
        // first "move" of a tableless entity is an append alone.
        u64 steps = f.w->version - version;
        // One move gives 1 step; three give 5, the first being an append and the other two an
        // append and a removal each.
        EXPECT_EQ(steps, c.moves * 2 - 1);
        EXPECT_EQ(read(f.w, e, f.c), 1u);
        ecs_test_check_tables(f.w);
    }
}

TEST(EcsCommand, a_destroy_on_lane_zero_beats_a_set_on_lane_one) {
    static EcsEntity e;
    static u64 a;
    ecs_test_lanes(2, [](EcsWorld* w) {
        if (is_main_thread()) {
            a = ecs_test_component(w, "A", 4);
            e = ecs_entity_create(w);
        }
        ecs_begin(w);
        u32 v = 3;
        // The two lanes record without waiting for each other, so the outcome can't depend on who
        // was quicker: lane 0's commands apply first, and the set then meets a dead entity and is
        // dropped without bringing it back.
        if (is_main_thread()) ecs_entity_destroy(w, e, nullptr);
        else ecs_set(w, e, a, &v);
        ecs_end(w);
        EXPECT_FALSE(ecs_is_alive(w, e));
        EXPECT_EQ(ecs_component_entity_count(w, a), 0u);
    });
}

TEST(EcsCommand, a_plan_is_built_only_from_256_commands_and_gives_the_same_result) {
    // The limit counts commands, not entities. With 100 entities there are 100 sets and 50 adds,
    // 150 in total and below 256; with 300 there are 450. Both sizes lie on the same side of 256
    // either way.
    for (u32 n : {100u, 300u}) {
        SCOPED_TRACE(n);
        CmdFixture f;
        std::vector<EcsEntity> ids;
        for (u32 i = 0; i < n; i++) ids.push_back(ecs_entity_create(f.w));
        ecs_begin(f.w);
        for (u32 i = 0; i < n; i++) {
            ecs_set(f.w, ids[i], f.a, &i);
            if (i % 2) ecs_add(f.w, ids[i], f.b);
        }
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        // Built by hand while the region is still open, just to inspect it. The queue has to
        // survive this, because ecs_end below still applies the same commands.
        EcsApplyPlan* plan = ecs_apply_plan(f.w, scope.arena);
        EXPECT_EQ(plan != nullptr, n >= 256);
        if (plan) {
            EXPECT_EQ(plan->group_count, 2) << "A alone, and A then B, from the root table";
            // The set and the add of an odd entity follow one another and form one run, so there
            // is one run per entity and not one per command.
            EXPECT_EQ(plan->run_count, (i32)n);
        }
        // The plan lives in this scope's arena, so it may be used only before this point.
        temp_alloc_scope_end(&scope);
        ecs_end(f.w);
        for (u32 i = 0; i < n; i++) {
            ASSERT_EQ(read(f.w, ids[i], f.a), i);
            ASSERT_EQ(ecs_has(f.w, ids[i], f.b), (i % 2) == 1);
        }
        ecs_test_check_tables(f.w);
    }
}

TEST(EcsCommand, a_region_opened_inside_another_applies_with_the_outer_one) {
    CmdFixture f;
    EcsEntity e = ecs_entity_create(f.w);
    ecs_begin(f.w);
    u32 v = 5;
    ecs_set(f.w, e, f.a, &v);
    // Regions nest: the inner end merely closes its own level, and the commands of both levels
    // wait in order for the outermost end.
    ecs_begin(f.w);
    u32 u = 6;
    ecs_set(f.w, e, f.b, &u);
    EcsEntity made = ecs_entity_create(f.w);
    ecs_end(f.w);
    EXPECT_FALSE(ecs_is_alive(f.w, made)) << "the inner end applies nothing";
    EXPECT_TRUE(ecs_deferred_here(f.w));
    ecs_end(f.w);
    EXPECT_FALSE(ecs_deferred_here(f.w));
    EXPECT_TRUE(ecs_is_alive(f.w, made));
    EXPECT_EQ(read(f.w, e, f.a), 5u) << "recorded before the inner region";
    EXPECT_EQ(read(f.w, e, f.b), 6u);
}

TEST(EcsCommand, a_queued_value_read_back_keeps_its_components_alignment) {
    const u32 aligns[] = {32, 64, 128, 256};
    for (u32 align : aligns) {
        SCOPED_TRACE(align);
        CmdFixture f;
        u64 wide = ecs_component_register(f.w, align, align, "Wide");
        ecs_begin(f.w);
        for (u32 i = 0; i < 8; i++) {
            EcsEntity e = ecs_entity_create(f.w);
            u32 small = i;
            ecs_set(f.w, e, f.a, &small);  // a 4-byte payload between the wide ones
            std::vector<u8> value(align, (u8)i);
            ecs_set(f.w, e, wide, value.data());
            // The entity isn't alive yet, so the pointer leads into the queue's own storage. The
            // small payload before each wide one shifts the position, so the queue has to pad
            // every wide value up to its component's alignment.
            const u8* read = (const u8*)ecs_get(f.w, e, wide);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ((uintptr_t)read % align, 0u) << "entity " << i;
            // The last byte is compared to show that the whole value was copied, not just its
            // beginning.
            EXPECT_EQ(read[align - 1], (u8)i);
        }
        ecs_end(f.w);
    }
}

struct CallLog {
    std::vector<u32> values;
};
CallLog g_calls;
// Adds 1000 if the call runs while still in deferred mode, so a value such as 1002 in the log
// would reveal a call made too early.
void record_call(EcsWorld* w, void* data) {
    g_calls.values.push_back(*(u32*)data + (ecs_deferred_here(w) ? 1000 : 0));
}

TEST(EcsCommand, deferred_calls_run_in_order_after_the_region) {
    CmdFixture f;
    g_calls = {};
    u32 v = 1;
    // Outside a region the call runs immediately, which is why the log already holds 1 before the
    // region ends.
    ecs_defer_call(f.w, record_call, &v, 4);
    ecs_begin(f.w);
    v = 2;
    ecs_defer_call(f.w, record_call, &v, 4);
    v = 3;  // the call keeps its own copy
    ecs_defer_call(f.w, record_call, &v, 4);
    EXPECT_EQ(g_calls.values, std::vector<u32>{1});
    ecs_end(f.w);
    EXPECT_EQ(g_calls.values, (std::vector<u32>{1, 2, 3})) << "applied with deferred mode cleared";
}

// A removal hook or a deferred call that opens a region of its own while commands apply.
EcsEntity g_side;
u64 g_side_c;
// Opens and closes a complete region of its own. Run during the outer ecs_end, its end must apply
// this one set without discarding the outer commands that still wait.
void set_side_in_region(EcsWorld* w) {
    ecs_begin(w);
    u32 v = 9;
    ecs_set(w, g_side, g_side_c, &v);
    ecs_end(w);
}
void region_hook(EcsWorld* w, EcsEntity, const EcsComponentInfo*) {
    set_side_in_region(w);
}
void region_call(EcsWorld* w, void*) {
    set_side_in_region(w);
}

TEST(EcsCommand, a_region_opened_while_commands_apply_keeps_the_rest_of_the_buffer) {
    for (bool by_hook : {true, false}) {
        SCOPED_TRACE(by_hook ? "removal hook" : "deferred call");
        CmdFixture f;
        // The hook sits on C and doomed is given C below, so applying the queued destroy is what
        // sets it off in the middle of the buffer.
        if (by_hook) ecs_component_set_removal_hook(f.w, f.c, region_hook);
        EcsEntity doomed = ecs_entity_create(f.w);
        u32 one = 1;
        ecs_set(f.w, doomed, f.c, &one);
        g_side = ecs_entity_create(f.w);
        g_side_c = f.b;
        EcsEntity later = ecs_entity_create(f.w);
        ecs_begin(f.w);
        if (by_hook)
            ecs_entity_destroy(f.w, doomed, nullptr);
        else
            ecs_defer_call(f.w, region_call, nullptr, 0);
        // Queued after the command that opens the inner region: these two are what would be lost
        // if the inner end cleared the buffer or restarted it.
        u32 v = 7;
        ecs_set(f.w, later, f.a, &v);
        EcsEntity made = ecs_entity_create(f.w);
        ecs_end(f.w);
        EXPECT_EQ(read(f.w, g_side, f.b), 9u) << "the inner region's set";
        EXPECT_EQ(read(f.w, later, f.a), 7u) << "recorded after the hook's command";
        EXPECT_TRUE(ecs_is_alive(f.w, made));
        EXPECT_FALSE(ecs_deferred_here(f.w));
    }
}

TEST(EcsCommand, ensure_on_an_entity_created_in_the_region_adds_the_component) {
    struct Case {
        const char* what;
        bool destroyed_first;  // the lane destroyed its new entity before the ensure
        bool has_after;
    } cases[] = {{"created on this lane", false, true}, {"created then destroyed", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmdFixture f;
        ecs_begin(f.w);
        // Until the region ends there is no row for this entity, so ecs_ensure can't return a
        // pointer to the component. It has to queue an add and return null.
        EcsEntity fresh = ecs_entity_create(f.w);
        u32 v = 4;
        ecs_set(f.w, fresh, f.b, &v);
        // The lane also sees its own queued destroy, so the ensure that follows must neither make
        // the component visible nor revive the entity.
        if (c.destroyed_first) ecs_entity_destroy(f.w, fresh, nullptr);
        EXPECT_EQ(ecs_ensure(f.w, fresh, f.a), nullptr) << "the add waits for the region's end";
        EXPECT_EQ(ecs_has(f.w, fresh, f.a), c.has_after) << "the lane reads its own queued add";
        ecs_end(f.w);
        EXPECT_EQ(ecs_is_alive(f.w, fresh), !c.destroyed_first);
        EXPECT_EQ(ecs_has(f.w, fresh, f.a), c.has_after);
        if (c.has_after) {
            EXPECT_EQ(read(f.w, fresh, f.a), 0u) << "added zeroed";
            EXPECT_EQ(read(f.w, fresh, f.b), 4u);
        }
        // Counted through the component as well, so a row left behind by the destroyed entity
        // would show even though its id is dead.
        EXPECT_EQ(ecs_component_entity_count(f.w, f.a), c.has_after ? 1u : 0u);
        ecs_test_check_tables(f.w);
    }
}

}  // namespace
