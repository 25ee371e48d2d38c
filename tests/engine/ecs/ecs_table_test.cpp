// Tests of archetype tables and the immediate component API.
#include "engine/ecs/ecs_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "lib/string_builder.h"

namespace {

struct HookLog {
    std::vector<std::pair<EcsEntity, u64>> removed;  // (entity, component)
    std::vector<u32> elements;                       // values of elements that left storage
};
HookLog g_hooks;

void log_removal(EcsWorld*, EcsEntity e, const EcsComponentInfo* info) {
    g_hooks.removed.push_back({e, info->id});
}
void log_element(void* element, u32, const EcsComponentInfo*, EcsWorld*) {
    g_hooks.elements.push_back(*(u32*)element);
}

struct TableFixture {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    u64 b = ecs_test_component(w, "B", 4);
    u64 tag = ecs_test_component(w, "Tag", 0);
    EcsEntity spawn(u32 va, u32 vb) {
        EcsEntity e = ecs_entity_create(w);
        if (va) ecs_set(w, e, a, &va);
        if (vb) ecs_set(w, e, b, &vb);
        return e;
    }
};

TEST(EcsTable, a_tag_is_in_the_set_without_a_column) {
    TableFixture f;
    EcsEntity e = f.spawn(1, 0);
    ecs_add(f.w, e, f.tag);
    EcsTable* t = ecs_entity_table(f.w, e);
    EXPECT_TRUE(ecs_has(f.w, e, f.tag));
    EXPECT_EQ(ecs_get(f.w, e, f.tag), nullptr);
    EXPECT_EQ(ecs_table_column_index(t, f.tag), -1);
    EXPECT_LT(t->column_map[f.tag], 0);
    EXPECT_EQ(t->column_count, 1);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e, f.a), 1u);
    char text[64];
    StringBuilder sb;
    sb_init(&sb, text, sizeof(text));
    ecs_table_type_str(&sb, t);
    EXPECT_STREQ(sb_cstr(&sb), "[A, Tag]");
}

TEST(EcsTable, adding_a_held_or_removing_a_missing_component_changes_nothing) {
    TableFixture f;
    EcsEntity e = f.spawn(1, 0);
    EcsTable* t = ecs_entity_table(f.w, e);
    ecs_add(f.w, e, f.b);  // make the edges and tables once
    ecs_remove(f.w, e, f.b);
    u64 version = f.w->version;
    std::vector<u64> ticks(t->ticks, t->ticks + t->column_count + 1);
    ecs_add(f.w, e, f.a);
    ecs_remove(f.w, e, f.b);
    EXPECT_EQ(f.w->version, version);
    EXPECT_EQ(std::vector<u64>(t->ticks, t->ticks + t->column_count + 1), ticks);
    EXPECT_EQ(ecs_entity_table(f.w, e), t);
}

TEST(EcsTable, removing_the_only_component_calls_its_hooks_and_leaves_no_table) {
    TableFixture f;
    ecs_component_set_removal_hook(f.w, f.a, log_removal);
    ecs_component_set_element_hook(f.w, f.a, log_element);
    g_hooks = {};
    EcsEntity e = f.spawn(7, 0);
    ecs_remove(f.w, e, f.a);
    EXPECT_TRUE(ecs_is_alive(f.w, e));
    EXPECT_EQ(ecs_entity_table(f.w, e), f.w->root_table);
    EXPECT_EQ(ecs_entity_slot(f.w, e)->table, nullptr);
    ASSERT_EQ(g_hooks.removed.size(), 1u);
    EXPECT_EQ(g_hooks.removed[0], std::make_pair(e, f.a));
    EXPECT_EQ(g_hooks.elements, std::vector<u32>{7});
    EXPECT_EQ(f.w->root_table->row_count, 0);
    ecs_add(f.w, e, f.b);
    u32 holding = 0;
    for (u32 t = 0; t < f.w->table_count; t++) {
        EcsTable* table = ecs_table_at(f.w, t);
        for (i32 r = 0; r < table->row_count; r++) holding += table->entities[r] == e;
    }
    EXPECT_EQ(holding, 1u);
}

TEST(EcsTable, moving_calls_the_hooks_of_exactly_the_components_left_behind) {
    TableFixture f;
    ecs_component_set_removal_hook(f.w, f.a, log_removal);
    ecs_component_set_removal_hook(f.w, f.b, log_removal);
    ecs_component_set_element_hook(f.w, f.b, log_element);
    g_hooks = {};
    EcsEntity e = f.spawn(3, 4);
    ecs_remove(f.w, e, f.b);
    EXPECT_EQ(g_hooks.removed, (std::vector<std::pair<EcsEntity, u64>>{{e, f.b}}));
    EXPECT_EQ(g_hooks.elements, std::vector<u32>{4});
    EXPECT_EQ(*(u32*)ecs_get(f.w, e, f.a), 3u);
}

EcsEntity g_hook_victim;
u32 g_hook_calls;
void destroy_hook_victim(EcsWorld* w, EcsEntity, const EcsComponentInfo*) {
    g_hook_calls++;
    EcsEntity victim = g_hook_victim;
    g_hook_victim = 0;  // once: the victim's own removal calls the hook as well
    ecs_entity_destroy(w, victim, nullptr);
}

// A removal hook that destroys another entity of the table swaps the last row, the entity being
// removed, into the freed one: the removal must go on from the entity's row as it is after the hook.
TEST(EcsTable, a_removal_hook_destroying_a_table_mate_leaves_every_row_right) {
    struct Case {
        const char* what;
        bool destroy;
    } cases[] = {{"remove B", false}, {"destroy", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        ecs_component_set_removal_hook(f.w, f.b, destroy_hook_victim);
        EcsEntity victim = f.spawn(1, 1), other = f.spawn(2, 2), e = f.spawn(3, 3);  // e holds the last row
        g_hook_victim = victim;
        if (c.destroy)
            ecs_entity_destroy(f.w, e, nullptr);
        else
            ecs_remove(f.w, e, f.b);
        EXPECT_FALSE(ecs_is_alive(f.w, victim));
        EXPECT_EQ(ecs_is_alive(f.w, e), !c.destroy);
        if (!c.destroy) {
            EXPECT_FALSE(ecs_has(f.w, e, f.b));
            ASSERT_NE(ecs_get(f.w, e, f.a), nullptr);
            EXPECT_EQ(*(u32*)ecs_get(f.w, e, f.a), 3u);
        }
        ASSERT_NE(ecs_get(f.w, other, f.b), nullptr);
        EXPECT_EQ(*(u32*)ecs_get(f.w, other, f.b), 2u);
        EXPECT_EQ(ecs_component_entity_count(f.w, f.b), 1u);
        ecs_test_check_tables(f.w);
    }
}

// A batch destroy whose removal hook destroys an entity of the batch, or another one of the
// table: each destroyed entity's hook runs once, and the rows left are the survivors'.
TEST(EcsTable, a_batch_destroy_whose_hook_destroys_an_entity_keeps_the_survivors_rows) {
    struct Case {
        const char* what;
        u32 victim;
    } cases[] = {{"an entity of the batch", 1}, {"another entity of the table", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        ecs_component_set_removal_hook(f.w, f.b, destroy_hook_victim);
        EcsEntity e[4];
        for (u32 i = 0; i < 4; i++) e[i] = f.spawn(10 + i, 1);
        g_hook_victim = e[c.victim];
        g_hook_calls = 0;
        ecs_entity_destroy_batch(f.w, e, 2);
        for (u32 i = 0; i < 4; i++) {
            bool lives = i >= 2 && i != c.victim;
            EXPECT_EQ(ecs_is_alive(f.w, e[i]), lives) << i;
            if (lives) {
                EXPECT_EQ(*(u32*)ecs_get(f.w, e[i], f.a), 10 + i) << i;
            }
        }
        EXPECT_EQ(g_hook_calls, c.victim == 1 ? 2u : 3u) << "one removal hook call per destroyed entity";
        EXPECT_EQ(ecs_component_entity_count(f.w, f.a), c.victim == 1 ? 2u : 1u) << "a survivor lost its row";
        ecs_test_check_tables(f.w);
    }
}

std::vector<EcsEntity> g_batch_seen;  // entities a batch removal hook was called with
void destroy_victim_batch(EcsWorld* w, const EcsEntity* e, u32 n, const EcsComponentInfo* info) {
    g_batch_seen.insert(g_batch_seen.end(), e, e + n);
    destroy_hook_victim(w, 0, info);
}

// B's hook destroys e1, listed in the same batch, after A's hooks (the earlier column) ran for both:
// e1's own destroy must not call A's hooks, or B's batch hook, a second time.
TEST(EcsTable, a_batch_hook_destroying_a_listed_entity_calls_no_hook_twice) {
    struct Case {
        const char* what;
        bool batch_hook;
    } cases[] = {{"removal hook", false}, {"batch removal hook", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        ecs_component_set_removal_hook(f.w, f.a, log_removal);
        ecs_component_set_element_hook(f.w, f.a, log_element);
        if (c.batch_hook)
            ecs_component_set_batch_removal_hook(f.w, f.b, destroy_victim_batch);
        else
            ecs_component_set_removal_hook(f.w, f.b, destroy_hook_victim);
        EcsEntity e[3];
        for (u32 i = 0; i < 3; i++) e[i] = f.spawn(10 + i, 1);
        g_hooks = {};
        g_batch_seen.clear();
        g_hook_calls = 0;
        g_hook_victim = e[1];
        ecs_entity_destroy_batch(f.w, e, 2);
        EXPECT_EQ(g_hooks.removed, (std::vector<std::pair<EcsEntity, u64>>{{e[0], f.a}, {e[1], f.a}}));
        EXPECT_EQ(g_hooks.elements, (std::vector<u32>{10, 11}));
        if (c.batch_hook) {
            EXPECT_EQ(g_batch_seen, (std::vector<EcsEntity>{e[0], e[1]}));
        } else {
            EXPECT_EQ(g_hook_calls, 2u);
        }
        EXPECT_FALSE(ecs_is_alive(f.w, e[1]));
        EXPECT_EQ(*(u32*)ecs_get(f.w, e[2], f.a), 12u);
        ecs_test_check_tables(f.w);
    }
}

u64 g_move_component;
bool g_move_adds;
void move_the_removed(EcsWorld* w, EcsEntity e, const EcsComponentInfo*) {
    if (g_move_adds)
        ecs_add(w, e, g_move_component);
    else
        ecs_remove(w, e, g_move_component);
}

// A removal hook that adds or removes a component of the entity being destroyed moves it to
// another table: the destroy must take its row out of that table too, not leave a dead entity there.
// Makes C and has move_the_removed add it (`adds`) or take A off; returns C.
u64 move_the_removed_by(TableFixture& f, bool adds) {
    u64 cc = ecs_test_component(f.w, "C", 4);
    g_move_component = adds ? cc : f.a;
    g_move_adds = adds;
    return cc;
}

TEST(EcsTable, a_removal_hook_moving_the_destroyed_entity_leaves_no_row_behind) {
    struct Case {
        const char* what;
        bool adds;
        bool batch;
    } cases[] = {{"adds C, destroy", true, false},
                 {"removes A, destroy", false, false},
                 {"adds C, batch", true, true},
                 {"removes A, batch", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        u64 cc = move_the_removed_by(f, c.adds);
        ecs_component_set_removal_hook(f.w, f.b, move_the_removed);
        EcsEntity e[3];
        for (u32 i = 0; i < 3; i++) e[i] = f.spawn(10 + i, 1);
        if (c.batch)
            ecs_entity_destroy_batch(f.w, e, 2);
        else
            ecs_entity_destroy(f.w, e[0], nullptr);
        u32 dead = c.batch ? 2 : 1;
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(ecs_is_alive(f.w, e[i]), i >= dead) << i;
        EXPECT_EQ(ecs_component_entity_count(f.w, f.a), 3 - dead);
        EXPECT_EQ(ecs_component_entity_count(f.w, f.b), 3 - dead);
        EXPECT_EQ(ecs_component_entity_count(f.w, cc), 0u);
        EXPECT_EQ(*(u32*)ecs_get(f.w, e[2], f.a), 12u);
        ecs_test_check_tables(f.w);
    }
}

u32 g_remove_moving_calls;
void remove_moving_hook(EcsWorld* w, EcsEntity e, const EcsComponentInfo* info) {
    g_remove_moving_calls++;
    move_the_removed(w, e, info);
}

// ecs_remove of B whose removal hook moves the entity to another table (adding C, or taking A off):
// B must still leave the entity, its hooks once each, and its destroy later must not meet B again.
TEST(EcsTable, a_removal_hook_moving_its_entity_during_remove_still_removes_the_component) {
    struct Case {
        const char* what;
        bool adds;
        bool with_a;  // B is the entity's only component otherwise
    } cases[] = {{"adds C", true, true}, {"removes A", false, true}, {"adds C to B alone", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        u64 cc = move_the_removed_by(f, c.adds);
        ecs_component_set_removal_hook(f.w, f.b, remove_moving_hook);
        ecs_component_set_element_hook(f.w, f.b, log_element);
        EcsEntity e[2];
        for (u32 i = 0; i < 2; i++) e[i] = f.spawn(c.with_a ? 10 + i : 0, 20 + i);
        g_hooks = {};
        g_remove_moving_calls = 0;
        ecs_remove(f.w, e[0], f.b);
        EXPECT_TRUE(ecs_is_alive(f.w, e[0]));
        EXPECT_FALSE(ecs_has(f.w, e[0], f.b));
        EXPECT_EQ(ecs_has(f.w, e[0], f.a), c.with_a && c.adds);
        EXPECT_EQ(ecs_has(f.w, e[0], cc), c.adds);
        EXPECT_EQ(g_remove_moving_calls, 1u);
        EXPECT_EQ(g_hooks.elements, std::vector<u32>{20});
        EXPECT_EQ(ecs_component_entity_count(f.w, f.b), 1u);
        EXPECT_EQ(*(u32*)ecs_get(f.w, e[1], f.b), 21u);
        ecs_test_check_tables(f.w);
        ecs_entity_destroy(f.w, e[0], nullptr);
        EXPECT_EQ(g_remove_moving_calls, 1u) << "the destroy met B again";
        EXPECT_EQ(g_hooks.elements, std::vector<u32>{20});
    }
}

TEST(EcsTable, removal_swaps_the_last_row_in_and_removing_the_last_moves_nothing) {
    TableFixture f;
    EcsEntity e[4];
    for (u32 i = 0; i < 4; i++) e[i] = f.spawn(10 + i, 0);
    EcsTable* t = ecs_entity_table(f.w, e[0]);
    ecs_entity_destroy(f.w, e[1], nullptr);
    EXPECT_EQ(ecs_entity_slot(f.w, e[3])->row, 1u);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e[3], f.a), 13u);
    ecs_entity_destroy(f.w, e[2], nullptr);  // rows are now e0, e3, e2: the last row goes
    EXPECT_EQ(t->row_count, 2);
    EXPECT_EQ(ecs_entity_slot(f.w, e[0])->row, 0u);
    EXPECT_EQ(ecs_entity_slot(f.w, e[3])->row, 1u);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e[0], f.a), 10u);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e[3], f.a), 13u);
    ecs_test_check_tables(f.w);
}

TEST(EcsTable, set_adds_the_component_keeps_the_others_and_stamps_the_current_tick) {
    TableFixture f;
    EcsEntity e = f.spawn(5, 0);
    ecs_world_tick_advance(f.w);
    u32 v = 9;
    ecs_set(f.w, e, f.b, &v);
    EcsTable* t = ecs_entity_table(f.w, e);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e, f.a), 5u);
    EXPECT_EQ(*(u32*)ecs_get(f.w, e, f.b), 9u);
    EXPECT_EQ(t->ticks[ecs_table_column_index(t, f.b) + 1], f.w->world_tick);
}

TEST(EcsTable, batch_removal_of_every_row_raises_the_row_tick_by_the_count) {
    TableFixture f;
    std::vector<EcsEntity> ids;
    for (u32 i = 0; i < 9; i++) ids.push_back(f.spawn(i + 1, 0));
    EcsTable* t = ecs_entity_table(f.w, ids[0]);
    u64 before = t->ticks[0];
    ecs_entity_destroy_batch(f.w, ids.data(), (u32)ids.size());
    EXPECT_EQ(t->row_count, 0);
    EXPECT_EQ(t->ticks[0], before + 9);
}

TEST(EcsTable, storage_past_the_threshold_is_given_back_and_regrown_in_its_arenas) {
    EcsWorldDesc desc = {};
    desc.table_storage_threshold = 1024;
    EcsWorld* w = ecs_world_create(&desc);
    u64 a = ecs_test_component(w, "A", 4);
    std::vector<EcsEntity> ids;
    for (u32 i = 0; i < 200; i++) {
        ids.push_back(ecs_entity_create(w));
        ecs_set(w, ids.back(), a, &i);
    }
    EcsTable* t = ecs_entity_table(w, ids[0]);
    ASSERT_NE(t->entity_arena, nullptr);
    Arena* column_arena = t->columns[0].arena;
    ecs_begin(w);
    for (EcsEntity e : ids) ecs_entity_destroy(w, e, nullptr);
    ecs_end(w);
    EXPECT_EQ(t->row_count, 0);
    EXPECT_EQ(t->row_capacity, 0);
    EXPECT_EQ(t->entities, nullptr);
    EXPECT_EQ(t->columns[0].data, nullptr);
    for (u32 i = 0; i < 300; i++) {
        EcsEntity e = ecs_entity_create(w);
        ecs_set(w, e, a, &i);
        ASSERT_EQ(*(u32*)ecs_get(w, e, a), i);
    }
    EXPECT_EQ(t->columns[0].arena, column_arena) << "growth reuses the table's arena";
    EXPECT_EQ(t->row_count, 300);
    ecs_world_destroy(w);
}

TEST(EcsTable, columns_of_over_aligned_components_keep_their_alignment_as_they_grow) {
    const struct {
        u32 size, align;
        u64 threshold;  // 0: the default; small: the table moves into arenas of its own
    } cases[] = {{128, 128, 0}, {256, 256, 0}, {256, 256, 1024}, {4096, 4096, 0}, {64, 64, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.align);
        EcsWorldDesc desc = {};
        desc.table_storage_threshold = c.threshold;
        EcsWorld* w = ecs_world_create(&desc);
        u64 wide = ecs_component_register(w, c.size, c.align, "Wide");
        u64 a = ecs_test_component(w, "A", 4);
        std::vector<EcsEntity> ids;
        for (u32 i = 0; i < 40; i++) {
            ids.push_back(ecs_entity_create(w));
            ecs_add(w, ids.back(), a);  // a row that moves into the wide table
            ecs_add(w, ids.back(), wide);
            for (EcsEntity e : ids) ASSERT_EQ((uintptr_t)ecs_get(w, e, wide) % c.align, 0u) << "row " << i;
        }
        ecs_world_destroy(w);
    }
}

}  // namespace

enum class SelfHook { destroy, remove_a };
SelfHook g_self_hook;
u64 g_self_a;
u32 g_self_calls;
// B's removal hook turns on its own entity: it destroys it, or takes A off it.
void turn_on_self(EcsWorld* w, EcsEntity e, const EcsComponentInfo*) {
    g_self_calls++;
    if (g_self_calls > 8) return;  // bounds a hook that the entity's removal would call forever
    if (g_self_hook == SelfHook::destroy)
        ecs_entity_destroy(w, e, nullptr);
    else
        ecs_remove(w, e, g_self_a);
}

// A removal hook that destroys its own entity, or removes another component of it, meets the
// hooks its removal called already as called: each hook runs once for the entity.
TEST(EcsTable, a_removal_hook_turning_on_its_own_entity_calls_no_hook_twice) {
    enum class How { destroy, destroy_batch, remove_b };
    struct Case {
        const char* what;
        How how;
        SelfHook hook;
    } cases[] = {{"destroy, the hook destroys", How::destroy, SelfHook::destroy},
                 {"remove B, the hook destroys", How::remove_b, SelfHook::destroy},
                 {"destroy, the hook removes A", How::destroy, SelfHook::remove_a},
                 {"batch, the hook removes A", How::destroy_batch, SelfHook::remove_a}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFixture f;
        ecs_component_set_removal_hook(f.w, f.a, log_removal);
        ecs_component_set_element_hook(f.w, f.a, log_element);
        ecs_component_set_removal_hook(f.w, f.b, turn_on_self);
        EcsEntity e[3];
        for (u32 i = 0; i < 3; i++) e[i] = f.spawn(10 + i, 1);
        g_hooks = {};
        g_self_hook = c.hook;
        g_self_a = f.a;
        g_self_calls = 0;
        u32 gone = c.how == How::destroy_batch ? 2 : 1;
        if (c.how == How::destroy)
            ecs_entity_destroy(f.w, e[0], nullptr);
        else if (c.how == How::destroy_batch)
            ecs_entity_destroy_batch(f.w, e, 2);
        else
            ecs_remove(f.w, e[0], f.b);
        EXPECT_EQ(g_self_calls, gone);
        std::vector<std::pair<EcsEntity, u64>> removed;
        std::vector<u32> elements;
        for (u32 i = 0; i < gone; i++) {
            removed.push_back({e[i], f.a});
            elements.push_back(10 + i);
        }
        EXPECT_EQ(g_hooks.removed, removed);
        EXPECT_EQ(g_hooks.elements, elements);
        bool destroyed = c.how != How::remove_b;
        if (c.hook == SelfHook::destroy) destroyed = true;
        for (u32 i = 0; i < gone; i++) EXPECT_EQ(ecs_is_alive(f.w, e[i]), !destroyed) << i;
        EXPECT_EQ(*(u32*)ecs_get(f.w, e[2], f.a), 12u);
        ecs_test_check_tables(f.w);
    }
}

// Removing an entity's last component took out the row its slot named after the hooks: when the
// removal hook destroyed the entity, that was row 0 of the table, another entity's, whose slot
// then named a row holding a third entity.
TEST(EcsTable, a_removal_hook_destroying_its_entity_as_the_last_component_goes_keeps_the_others) {
    TableFixture f;
    ecs_component_set_removal_hook(f.w, f.b, turn_on_self);
    EcsEntity e[3];
    for (u32 i = 0; i < 3; i++) e[i] = f.spawn(0, 20 + i);
    g_self_hook = SelfHook::destroy;
    g_self_calls = 0;
    ecs_remove(f.w, e[1], f.b);
    EXPECT_EQ(g_self_calls, 1u);
    EXPECT_FALSE(ecs_is_alive(f.w, e[1]));
    for (u32 i : {0u, 2u}) {
        ASSERT_TRUE(ecs_has(f.w, e[i], f.b)) << i;
        EXPECT_EQ(*(u32*)ecs_get(f.w, e[i], f.b), 20 + i) << i;
    }
    EXPECT_EQ(ecs_entity_table(f.w, e[0])->row_count, 2);
    ecs_test_check_tables(f.w);
}
