// Tests of the component registry and its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/checksum.h"
#include "support/test_log_capture.h"

namespace {

// Checks how component names become ids, what happens when names clash or the fast id range runs
// out, and when removal hooks are accepted and called. Components register under a name and act as
// entities themselves, so their ids share the index space with ordinary entities: the first ones
// start at 8, and entities start at 385. The tests register components, use the returned ids in
// tables, and read the registry back through ecs_component_info and its relatives. Refusals are
// checked through the captured log, which has to be in place before the call that logs.
TEST(EcsComponent, names_map_to_one_id_from_the_fast_range_up) {
    EcsTestWorld w;
    u64 pos = ecs_test_component(w, "Pos", 8);
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(ecs_component_register(w, 64, 16, "Pos"), pos) << "a later size is ignored";
    EXPECT_EQ(ecs_component_info(w, pos)->size, 8u);
    EXPECT_STREQ(ecs_component_name(w, pos), "Pos");
    EXPECT_TRUE(ecs_is_alive(w, pos)) << "a component is an entity of the fast range";
    EXPECT_EQ(ecs_entity_create(w), ecs_entity_make(385, 0));
}

// Components past the fast range take fresh indices. One lane registers them while another makes
// ids alive at the next fresh index: each component must stay alive as its own entity, on an
// index of its own.
TEST(EcsComponent, components_past_the_fast_range_racing_create_at_get_indices_of_their_own) {
    // Far more than the 248 that fit the fast range, so over a thousand registrations draw on the
    // same counter that the other lane is aiming at.
    constexpr u32 kComponents = 1500;
    static std::vector<std::string> names;
    static std::vector<u64> ids;
    static std::vector<EcsEntity> made;
    names.clear();
    ids.clear();
    made.clear();
    for (u32 i = 0; i < kComponents; i++) names.push_back("R" + std::to_string(i));
    static std::atomic<u32> done;
    done = 0;
    TestLogCapture log;  // the refused create_at calls
    ecs_test_lanes(2, [](EcsWorld* w) {
        if (is_main_thread()) {
            for (const std::string& n : names) ids.push_back(ecs_component_register(w, 4, 4, n.c_str()));
            done = 1;
        } else {
            // Keeps targeting the index right after the current maximum, which is the one the next
            // registration wants. The flag is atomic because the main thread sets it while this
            // loop is reading it.
            while (!done) {
                EcsEntity id = ecs_entity_make((u32)ecs_load(w->entities.max_index) + 1, 1);
                ecs_entity_create_at(w, id);
                // The call may lose the race and be refused, so just the ids that really came
                // alive are kept. Their generation 1 sets them apart from a component on the same
                // index, whose generation is 0.
                if (ecs_is_alive(w, id)) made.push_back(id);
            }
        }
        // After this the vectors are no longer written by either lane, so the main thread can read
        // both.
        LANE_SYNC();
        if (!is_main_thread()) return;
        std::set<u32> indices;
        for (u64 id : ids) {
            EXPECT_TRUE(ecs_is_alive(w, id)) << "component " << id << " lost its index to another id";
            indices.insert(ecs_entity_index(id));
        }
        for (EcsEntity id : made) indices.insert(ecs_entity_index(id));
        // The set drops repeated indices, so it is smaller than the two lists together as soon as
        // one index went to two owners.
        EXPECT_EQ(indices.size(), ids.size() + made.size()) << "one index handed to two";
    });
}

TEST(EcsComponent, colliding_names_are_refused_not_merged) {
    // Two names with one FNV-1a 32 hash: the second once took the first's id and size, so a set
    // of the second's larger value wrote past the first's element.
    const char* first = "comp_3179";
    const char* second = "comp_1476864";
    // The test means something only while both names share a hash; this stops it if the hash
    // function changes.
    ASSERT_EQ(fnv1a32_cstr(first), fnv1a32_cstr(second));
    EcsTestWorld w;
    u64 small = ecs_component_register(w, 4, 4, first);
    ASSERT_NE(small, 0u);
    TestLogCapture log;
    EXPECT_EQ(ecs_component_register(w, 64, 8, second), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 3);
    EXPECT_EQ(log.lines[0].tag, "ecs");
    // The message has to begin with the refused name, and the next check wants the name that
    // already owns the hash, so that a reader can tell which two clash.
    EXPECT_EQ(log.lines[0].message.rfind("ecs_component_register: 'comp_1476864'", 0), 0u) << log.last();
    EXPECT_NE(log.last().find("'comp_3179'"), std::string::npos);
    EXPECT_EQ(ecs_component_register(w, 4, 4, first), small) << "the first keeps its id";

    // The refused id 0 is no component: nothing is added, nothing written.
    EcsEntity e = ecs_entity_create(w);
    u8 big[64] = {1};
    // The value is 64 bytes long, as the refused component would have been. Passing id 0 on to set
    // and add without checking the registration must leave the entity in the root table.
    ecs_set(w, e, 0, big);
    ecs_add(w, e, 0);
    EXPECT_EQ(ecs_entity_table(w, e), w->root_table);
    EXPECT_EQ(ecs_get(w, e, 0), nullptr);
}

TEST(EcsComponent, the_249th_component_leaves_the_fast_range_with_one_message) {
    EcsTestWorld w;
    static std::vector<std::string> names;
    names.clear();
    // The first 248 names, C0 to C247, take ids 8 to 255. C248 to C259 lie past that range, and
    // the twelve of them together may log just one message.
    for (u32 i = 0; i < 260; i++) names.push_back("C" + std::to_string(i));
    TestLogCapture log;
    std::vector<u64> ids;
    for (const std::string& n : names) ids.push_back(ecs_component_register(w, 4, 4, n.c_str()));
    EXPECT_EQ(ids[0], 8u);
    EXPECT_EQ(ids[247], 255u);
    EXPECT_EQ(ids[248], 385u) << "the first id past the fast range comes from the entity counter";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.last().find("ecs: component C248 is past the fast range (248 user components)"), std::string::npos);
    // Looking up again by name and by id has to work on both sides of the border, so the loop runs
    // over the fast and the slow ids alike.
    for (u32 i = 0; i < ids.size(); i++) {
        EXPECT_EQ(ecs_component_register(w, 4, 4, names[i].c_str()), ids[i]);
        EXPECT_EQ(ecs_component_info(w, ids[i])->id, ids[i]);
    }
    u64 listed[300];
    EXPECT_EQ(ecs_component_ids(w, listed, 300), 260u);
    // The list follows the order of registration: the last of the 260 entries is the last
    // component registered.
    EXPECT_EQ(listed[259], ids[259]);
    // Slow components work in tables like fast ones.
    EcsEntity e = ecs_entity_create(w);
    u32 v = 77;
    ecs_set(w, e, ids[255], &v);
    // One slow and one fast component share a row. Removing the slow one moves the entity to
    // another table, and the fast one's 77 has to move with it.
    ecs_set(w, e, ids[3], &v);
    EXPECT_EQ(*(u32*)ecs_get(w, e, ids[255]), 77u);
    EXPECT_TRUE(ecs_has(w, e, ids[255]));
    ecs_remove(w, e, ids[255]);
    EXPECT_FALSE(ecs_has(w, e, ids[255]));
    EXPECT_EQ(*(u32*)ecs_get(w, e, ids[3]), 77u);
}

TEST(EcsComponent, find_by_name_sees_only_components_in_some_table) {
    EcsTestWorld w;
    u64 pos = ecs_test_component(w, "Pos", 8);
    // Registration alone isn't enough to be found: the name resolves only after the add below has
    // put the component into a table.
    EXPECT_EQ(ecs_component_find_by_name(w, "Pos"), 0u);
    ecs_add(w, ecs_entity_create(w), pos);
    EXPECT_EQ(ecs_component_find_by_name(w, "Pos"), pos);
}

// Both hooks are empty because the test compares their addresses and never needs them to run.
void hook_a(EcsWorld*, EcsEntity, const EcsComponentInfo*) {}
void hook_b(EcsWorld*, EcsEntity, const EcsComponentInfo*) {}

TEST(EcsComponent, a_second_removal_hook_is_refused_until_the_first_is_cleared) {
    EcsTestWorld w;
    u64 pos = ecs_test_component(w, "Pos", 8);
    TestLogCapture log;
    ecs_component_set_removal_hook(w, pos, hook_a);
    // Setting the same hook again counts as no change and logs nothing. A different one is
    // refused, and the first stays in place until it is cleared with null.
    ecs_component_set_removal_hook(w, pos, hook_a);
    EXPECT_TRUE(log.lines.empty());
    ecs_component_set_removal_hook(w, pos, hook_b);
    EXPECT_EQ(log.last(), "ecs: component Pos already has a removal hook; the second is refused");
    EXPECT_EQ(ecs_component_info(w, pos)->removal_hook, hook_a);
    ecs_component_set_removal_hook(w, pos, nullptr);
    ecs_component_set_removal_hook(w, pos, hook_b);
    EXPECT_EQ(ecs_component_info(w, pos)->removal_hook, hook_b);
    // An id that belongs to no component is reported and otherwise ignored.
    ecs_component_set_removal_hook(w, 100000, hook_a);
    EXPECT_EQ(log.last(), "ecs: entity 100000 is not a registered component");
}

// A batch removal hook set on its own was never called: tables counted only the other hooks.
u32 g_batch_calls, g_batch_entities;
// Counts calls and entities separately, which tells one call for three entities from three calls
// for one.
void on_batch(EcsWorld*, const EcsEntity*, u32 count, const EcsComponentInfo*) {
    g_batch_calls++;
    g_batch_entities += count;
}

TEST(EcsComponent, a_batch_removal_hook_alone_runs_once_per_batch_destroy) {
    EcsTestWorld w;
    u64 a = ecs_test_component(w, "A", 4);
    ecs_component_set_batch_removal_hook(w, a, on_batch);
    u32 v = 3;
    EcsEntity es[3];
    for (EcsEntity& e : es) {
        e = ecs_entity_create(w);
        ecs_set(w, e, a, &v);
    }
    // Cleared just before the destroy, so the setup can't add to the counts. The three entities
    // have the same components and so share one table, which gives one call with a count of 3.
    g_batch_calls = g_batch_entities = 0;
    ecs_entity_destroy_batch(w, es, 3);
    EXPECT_EQ(g_batch_calls, 1u);
    EXPECT_EQ(g_batch_entities, 3u);
}

}  // namespace
