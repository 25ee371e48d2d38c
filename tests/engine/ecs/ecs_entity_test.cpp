// Tests of the world and its entity ids.
#include "engine/ecs/ecs_entity.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "support/test_log_capture.h"

namespace {

TEST(EcsEntity, ids_are_issued_recycled_and_validated) {
    EcsTestWorld w;
    EcsEntity a = ecs_entity_create(w);
    EcsEntity b = ecs_entity_create(w);
    EXPECT_EQ(a, ecs_entity_make(385, 0));
    EXPECT_EQ(b, ecs_entity_make(386, 0));
    EXPECT_EQ(ecs_entity_count(w), 2);

    ecs_entity_destroy(w, a, "here.cpp:1");
    EXPECT_FALSE(ecs_is_alive(w, a));
    EXPECT_STREQ(ecs_entity_destroy_site(w, a), "here.cpp:1");
    EcsEntity a1 = ecs_entity_create(w);
    EXPECT_EQ(a1, ecs_entity_make(385, 1)) << "the freed index comes back a generation up";
    EXPECT_FALSE(ecs_is_alive(w, a));
    EXPECT_STREQ(ecs_entity_destroy_site(w, a), "here.cpp:1");

    ecs_entity_destroy(w, a1, "there.cpp:2");
    EXPECT_EQ(ecs_entity_destroy_site(w, a), nullptr) << "a later destroy hides the older site";
    EXPECT_STREQ(ecs_entity_destroy_site(w, a1), "there.cpp:2");
    EXPECT_EQ(ecs_entity_destroy_site(w, b), nullptr) << "alive";

    // Destroying twice, or a stale id, changes nothing.
    i32 count = ecs_entity_count(w);
    ecs_entity_destroy(w, a1, nullptr);
    ecs_entity_destroy(w, a, nullptr);
    EXPECT_EQ(ecs_entity_count(w), count);
    EXPECT_STREQ(ecs_entity_destroy_site(w, a1), "there.cpp:2");
    EXPECT_TRUE(ecs_is_alive(w, b));
    EXPECT_EQ(ecs_entity_table(w, b), w->root_table);
}

// Sites are kept per page of 1024 indices, made by the first destroy there that names one: a page
// without them must answer as one whose sites are null, and a later destroy without a site must
// still hide an older one.
TEST(EcsEntity, destroy_sites_across_pages_follow_the_last_destroy) {
    EcsTestWorld w;
    std::vector<EcsEntity> ids(3000);
    for (EcsEntity& id : ids) id = ecs_entity_create(w);
    EcsEntity quiet = ids[0], named = ids[1000], after = ids[1001], far = ids[2500];
    ASSERT_NE(ecs_entity_index(quiet) / ECS_ENTITY_PAGE_SLOTS, ecs_entity_index(named) / ECS_ENTITY_PAGE_SLOTS);
    ASSERT_NE(ecs_entity_index(named) / ECS_ENTITY_PAGE_SLOTS, ecs_entity_index(far) / ECS_ENTITY_PAGE_SLOTS);

    ecs_entity_destroy(w, quiet, nullptr);
    ecs_entity_destroy(w, named, "a.cpp:1");
    ecs_entity_destroy(w, after, nullptr);
    ecs_entity_destroy(w, far, "b.cpp:2");
    struct Case {
        EcsEntity id;
        const char* site;
    } before[] = {{quiet, nullptr}, {named, "a.cpp:1"}, {after, nullptr}, {far, "b.cpp:2"}, {ids[2], nullptr}};
    for (const Case& c : before) EXPECT_STREQ(ecs_entity_destroy_site(w, c.id), c.site) << ecs_entity_index(c.id);

    // Last freed first: `far`, then `after`, then `named` come back a generation up.
    EcsEntity far1 = ecs_entity_create(w), after1 = ecs_entity_create(w), named1 = ecs_entity_create(w);
    ASSERT_EQ(named1, ecs_entity_make(ecs_entity_index(named), 1));
    EXPECT_STREQ(ecs_entity_destroy_site(w, named), "a.cpp:1") << "alive again at a later generation";
    ecs_entity_destroy(w, named1, nullptr);
    ecs_entity_destroy(w, far1, nullptr);
    ecs_entity_destroy(w, after1, "c.cpp:3");
    Case later[] = {{named, nullptr}, {named1, nullptr},   {far, nullptr},  {far1, nullptr},
                    {after, nullptr}, {after1, "c.cpp:3"}, {quiet, nullptr}};
    for (const Case& c : later) EXPECT_STREQ(ecs_entity_destroy_site(w, c.id), c.site) << ecs_entity_index(c.id);
}

TEST(EcsEntity, generation_wraps_from_all_ones_to_zero) {
    EcsTestWorld w;
    EcsEntity old = ecs_entity_make(600, 0xFFFFFFFFu);
    ecs_entity_create_at(w, old);
    ASSERT_TRUE(ecs_is_alive(w, old));
    ecs_entity_destroy(w, old, nullptr);
    EcsEntity next = ecs_entity_create(w);
    EXPECT_EQ(next, ecs_entity_make(600, 0));
    EXPECT_FALSE(ecs_is_alive(w, old));
}

TEST(EcsEntity, create_at_raises_max_index_only_past_it) {
    EcsTestWorld w;
    ecs_entity_create_at(w, ecs_entity_make(5, 0));
    EXPECT_TRUE(ecs_is_alive(w, ecs_entity_make(5, 0)));
    EXPECT_EQ(w->entities.max_index, 384u);
    ecs_entity_create_at(w, ecs_entity_make(1000, 0));
    EXPECT_EQ(w->entities.max_index, 1000u);
    EXPECT_EQ(ecs_entity_create(w), ecs_entity_make(1001, 0));
    EXPECT_EQ(ecs_entity_count(w), 3);
}

TEST(EcsEntity, create_at_an_index_alive_at_another_generation_is_refused_with_an_error) {
    EcsTestWorld w;
    EcsEntity e = ecs_entity_create(w);
    EcsEntity other = ecs_entity_make(ecs_entity_index(e), ecs_entity_generation(e) + 5);
    TestLogCapture log;
    ecs_entity_create_at(w, other);
    EXPECT_FALSE(ecs_is_alive(w, other));
    EXPECT_TRUE(ecs_is_alive(w, e));
    ASSERT_EQ(log.lines.size(), 1u) << "it did nothing, silently";
    EXPECT_EQ(log.last().rfind("ecs_entity_create_at: index ", 0), 0u) << log.last();
}

TEST(EcsEntity, create_at_the_index_of_a_deferred_create_of_the_region_is_refused) {
    struct Case {
        const char* what;
        u32 generation_step;
    } cases[] = {{"the same id", 0}, {"another generation", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcsTestWorld w;
        ecs_begin(w);
        EcsEntity queued = ecs_entity_create(w);
        EcsEntity at = ecs_entity_make(ecs_entity_index(queued), ecs_entity_generation(queued) + c.generation_step);
        {
            TestLogCapture log;
            ecs_entity_create_at(w, at);
            ASSERT_EQ(log.lines.size(), 1u) << "it took the queued entity's index";
            EXPECT_EQ(log.last().rfind("ecs_entity_create_at: index ", 0), 0u) << log.last();
        }
        EXPECT_FALSE(ecs_is_alive(w, at));
        ecs_end(w);
        EXPECT_TRUE(ecs_is_alive(w, queued));
        EXPECT_EQ(ecs_entity_count(w), 1) << "two entities on one index";
    }
}

// Two lanes record creates while two others make ids alive at the next fresh index, each at a
// generation of its own: every id that was handed out or accepted must end up alive on an index
// nobody else got.
TEST(EcsEntity, deferred_creates_racing_create_at_get_indices_of_their_own) {
    constexpr u32 kLanes = 4, kRounds = 40, kPerRound = 400;
    static std::vector<EcsEntity> made[kLanes];
    for (std::vector<EcsEntity>& m : made) m.clear();
    TestLogCapture log;  // the refused create_at calls
    ecs_test_lanes(kLanes, [](EcsWorld* w) {
        u32 lane = tctx_current()->lane;
        for (u32 round = 0; round < kRounds; round++) {
            ecs_begin(w);
            for (u32 i = 0; i < kPerRound; i++) {
                if (lane < 2) {
                    made[lane].push_back(ecs_entity_create(w));
                    continue;
                }
                EcsEntity id = ecs_entity_make((u32)ecs_load(w->entities.max_index) + 1, lane);
                ecs_entity_create_at(w, id);
                if (ecs_is_alive(w, id)) made[lane].push_back(id);
            }
            ecs_end(w);
        }
        LANE_SYNC();
        if (!is_main_thread()) return;
        std::set<u32> indices;
        size_t total = 0;
        for (const std::vector<EcsEntity>& m : made) {
            for (EcsEntity id : m) {
                EXPECT_TRUE(ecs_is_alive(w, id)) << "index " << ecs_entity_index(id) << " went to another id";
                indices.insert(ecs_entity_index(id));
            }
            total += m.size();
        }
        EXPECT_EQ(made[0].size() + made[1].size(), (size_t)kRounds * kPerRound * 2);
        EXPECT_EQ(indices.size(), total) << "one index handed to two entities";
        EXPECT_EQ(ecs_entity_count(w), (i32)total);
    });
}

TEST(EcsEntity, batch_destroy_removes_each_live_entity_once) {
    EcsTestWorld w;
    u64 pos = ecs_test_component(w, "Pos", sizeof(EcsTestPos));
    u64 hp = ecs_test_component(w, "Hp", sizeof(EcsTestHp));
    struct Case {
        const char* what;
        bool one_table;
    } cases[] = {{"one table", true}, {"several tables", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EcsEntity> ids;
        for (u32 i = 0; i < 12; i++) {
            EcsEntity e = ecs_entity_create(w);
            EcsTestPos p = {(f32)i, 0};
            ecs_set(w, e, pos, &p);
            if (!c.one_table && i % 3 == 0) ecs_set(w, e, hp, &i);
            ids.push_back(e);
        }
        EcsEntity stale = ecs_entity_create(w);
        ecs_entity_destroy(w, stale, nullptr);
        EcsEntity no_table = ecs_entity_create(w);
        // Every other entity, one listed twice, a stale id and one without a table.
        std::vector<EcsEntity> kill = {ids[0], ids[3], stale, ids[3], ids[6], no_table, ids[11], ids[0]};
        std::set<EcsEntity> killed(kill.begin(), kill.end());
        i32 before = ecs_entity_count(w);
        ecs_entity_destroy_batch(w, kill.data(), (u32)kill.size(), "batch.cpp:9");
        EXPECT_EQ(ecs_entity_count(w), before - 5);
        for (u32 i = 0; i < ids.size(); i++) {
            bool gone = killed.count(ids[i]) != 0;
            EXPECT_EQ(ecs_is_alive(w, ids[i]), !gone) << i;
            if (gone) {
                EXPECT_STREQ(ecs_entity_destroy_site(w, ids[i]), "batch.cpp:9");
                continue;
            }
            EcsTestPos* p = (EcsTestPos*)ecs_get(w, ids[i], pos);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->x, (f32)i) << "surviving rows keep their values";
        }
        ecs_test_check_tables(w);
        for (EcsEntity e : ids) ecs_entity_destroy(w, e, nullptr);
    }
}

// What a removal hook of one table's part of a batch does to an entity of another table's part.
struct BatchHookTarget {
    EcsEntity entity;
    u64 component;
    bool add;  // else set the component to 99
};
BatchHookTarget g_batch_target;
void batch_hook_touch(EcsWorld* w, EcsEntity, const EcsComponentInfo*) {
    u32 v = 99;
    if (g_batch_target.add)
        ecs_add(w, g_batch_target.entity, g_batch_target.component);
    else
        ecs_set(w, g_batch_target.entity, g_batch_target.component, &v);
}

// A batch over several tables removed each table's rows in turn and freed the ids at the end. A
// hook of a later table's rows that wrote an entity of an earlier table reached that entity's old
// row, now another entity's; a hook of an earlier table that moved an entity of a later table
// left its new row behind, held by a dead id.
TEST(EcsEntity, batch_destroy_over_tables_survives_hooks_touching_the_other_tables_entities) {
    struct Case {
        const char* what;
        bool hook_on_first;  // the hook sits on the first table's component, touching the second's entity
    } cases[] = {{"a later table's hook writes an earlier table's entity", false},
                 {"an earlier table's hook moves a later table's entity", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcsTestWorld w;
        u64 a = ecs_test_component(w, "A", 4);
        u64 b = ecs_test_component(w, "B", 4);
        u64 extra = ecs_test_component(w, "Extra", 4);
        auto make = [&](u64 component, u32 v) {
            EcsEntity e = ecs_entity_create(w);
            ecs_set(w, e, component, &v);
            return e;
        };
        EcsEntity x = make(a, 1), kept_a = make(a, 2);  // the table of A comes first
        EcsEntity y = make(b, 3), kept_b = make(b, 4);
        ecs_component_set_removal_hook(w, c.hook_on_first ? a : b, batch_hook_touch);
        g_batch_target = c.hook_on_first ? BatchHookTarget{y, extra, true} : BatchHookTarget{x, a, false};
        EcsEntity kill[] = {x, y};
        ecs_entity_destroy_batch(w, kill, 2);
        EXPECT_FALSE(ecs_is_alive(w, x));
        EXPECT_FALSE(ecs_is_alive(w, y));
        EXPECT_EQ(*(u32*)ecs_get(w, kept_a, a), 2u);
        EXPECT_EQ(*(u32*)ecs_get(w, kept_b, b), 4u);
        EXPECT_EQ(ecs_entity_count(w), 2 + 3);
        ecs_test_check_tables(w);
    }
}

// An entity of the batch without components was only freed at the end: when a removal hook of
// another listed entity gave it a component first, its new row stayed behind, held by a dead id.
TEST(EcsEntity, batch_destroy_removes_the_row_a_hook_gave_a_listed_entity_without_components) {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u64 extra = ecs_test_component(w, "Extra", 4);
    EcsEntity x = ecs_entity_create(w);
    u32 v = 1;
    ecs_set(w, x, a, &v);
    EcsEntity bare = ecs_entity_create(w);
    ecs_component_set_removal_hook(w, a, batch_hook_touch);
    g_batch_target = BatchHookTarget{bare, extra, true};
    EcsEntity kill[] = {x, bare};
    ecs_entity_destroy_batch(w, kill, 2);
    EXPECT_FALSE(ecs_is_alive(w, x));
    EXPECT_FALSE(ecs_is_alive(w, bare));
    EXPECT_EQ(ecs_component_entity_count(w, extra), 0u);
    ecs_test_check_tables(w);
}

TEST(EcsEntity, worlds_get_consecutive_ids_and_last_world_starts_null) {
    EcsTestWorld a;
    EcsTestWorld b;
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(ecs_last_world(), nullptr);
    EXPECT_EQ(ecs_world_find_live(a->id), a.world);
}

TEST(EcsEntity, reserve_takes_free_ids_last_first_then_fresh_ones) {
    EcsTestWorld w;
    EcsEntity e[3];
    for (EcsEntity& x : e) x = ecs_entity_create(w);
    ecs_entity_destroy(w, e[0], nullptr);
    ecs_entity_destroy(w, e[1], nullptr);
    EcsEntity out[4];
    ecs_entity_reserve(w, out, 4);
    // From the end of the free part: the first freed sits last once the second is freed in front.
    EXPECT_EQ(out[0], ecs_entity_make(385, 1));
    EXPECT_EQ(out[1], ecs_entity_make(386, 1));
    EXPECT_EQ(out[2], ecs_entity_make(388, 0));
    EXPECT_EQ(out[3], ecs_entity_make(389, 0));
    for (EcsEntity x : out) EXPECT_FALSE(ecs_is_alive(w, x)) << "reserved ids are not alive";
    EXPECT_EQ(ecs_entity_create(w), ecs_entity_make(390, 0)) << "reserved free ids are no longer free";
}

TEST(EcsEntityDeathTest, fresh_ids_past_32_bits_assert) {
    EXPECT_DEATH(
        {
            EcsWorld* w = ecs_world_create_default();
            w->entities.max_index = 0xFFFFFFFFull;
            ecs_entity_create(w);
        },
        "assert triggered: ecs: entity ids exhausted");
}

}  // namespace
