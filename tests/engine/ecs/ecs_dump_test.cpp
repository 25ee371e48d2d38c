// The world dump: the empty world, tables with and without values, systems with their terms,
// resources and matched tables (empty ones included), entities named through EntityName.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_test_util.h"
#include "support/test_arena.h"

namespace {

// The tests here define systems and dump the world without flushing it, so these bodies do not
// run; the dump shows only what was declared and which tables matched.
void dump_body_a(EcsRun*) {}
void dump_body_b(EcsRun*) {}

// The text lives in the arena, so it is copied into the returned string before the arena is
// destroyed at the end of the function.
std::string dump(EcsWorld* w, i32 with_values) {
    TestArena arena;
    return ecs_world_dump(w, with_values, arena.get()).value;
}

TEST(EcsDump, empty_world_is_the_count_line_and_two_headings) {
    ecs_test_types_ready();
    EcsTestWorld w;
    // The one table counted is the root table, which holds no rows and so does not appear under
    // the tables heading.
    EXPECT_EQ(dump(w, 1), "ecs world: 0 entities, 1 tables, 0 systems\n\n--- tables ---\n\n--- systems ---\n");
}

TEST(EcsDump, tables_values_systems_and_names) {
    ecs_test_types_ready();
    EcsTestWorld w;
    u64 name = ecs_entity_name_id(w);
    u64 stats = ecs_component_register(w, sizeof(EcsTestStats), 8, "EcsTestStats");
    u64 plain = ecs_component_register(w, 4, 4, "Plain");
    u64 gone = ecs_component_register(w, 4, 4, "Gone");
    EcsEntity a = ecs_entity_create(w);
    String64Bytes n = {};
    string64_set(&n, "alpha");
    // Setting the name first and the stats later moves the entity through a table with EntityName
    // alone. That table stays behind empty and is expected below as "(0 entities) [EntityName]".
    ecs_set(w, a, name, &n);
    EcsTestStats s = {};
    s.hp = 5;
    ecs_set(w, a, stats, &s);
    EcsEntity b = ecs_entity_create(w);
    String64Bytes empty = {};
    ecs_set(w, b, name, &empty);
    ecs_set(w, b, stats, &s);
    EcsEntity c = ecs_entity_create(w);
    u32 one = 1;
    ecs_set(w, c, plain, &one);
    ecs_add(w, c, gone);
    ecs_remove(w, c, gone);  // leaves an empty table with Plain and Gone
    ecs_resource_register(w, 4, 4, "Clock");
    // Only EntityName is required. The optional term lets the table without stats match as well,
    // and the NOT term excludes tables with Gone, which gives the two matches expected below.
    EcsQueryTerm terms[] = {{68, 4, "EntityName", ECS_ACCESS_IN, 0, 0},
                            {sizeof(EcsTestStats), 8, "EcsTestStats", ECS_ACCESS_INOUT, ECS_OP_OPTIONAL, 0},
                            {4, 4, "Gone", ECS_ACCESS_NONE, ECS_OP_NOT, 0}};
    EcsQueryTerm resources[] = {{0, 0, "Clock", ECS_ACCESS_OUT, 0, ECS_TERM_RESOURCE}};
    EcsQueryTerm gone_terms[] = {{4, 4, "Gone", ECS_ACCESS_IN, 0, 0}};
    ecs_system_define(w, dump_body_a, terms, 3, ecs_schedule_multi, 0, "named");
    ecs_system_define(w, dump_body_b, resources, 1, ecs_schedule_single, 0, "clock");
    // A null name must be printed as "(unnamed)".
    ecs_system_define(w, [](EcsRun*) {}, gone_terms, 1, ecs_schedule_multi, 0, nullptr);

    // Taken from the world instead of written as 3, because registered components count as
    // entities too.
    i32 entities = ecs_entity_count(w);
    std::string text = dump(w, 1);
    // The world dump prints the index without the generation, so the expected text is built from
    // indices and not from whole ids.
    u32 ai = ecs_entity_index(a), bi = ecs_entity_index(b), ci = ecs_entity_index(c);
    EXPECT_EQ(text.rfind("ecs world: " + std::to_string(entities) + " entities, " + std::to_string(w->table_count) +
                             " tables, 3 systems\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("entities [EntityName, EcsTestStats]\n  entity " + std::to_string(ai) +
                        "\n    EntityName (no reflection)\n    EcsTestStats\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("hp: 5"), std::string::npos) << "values at indent 3: " << text;
    EXPECT_NE(text.find("entities [Plain]\n  entity " + std::to_string(ci) + "\n    Plain (no reflection)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[Plain, Gone]\n  entity"), std::string::npos) << "empty tables are not in the table section";
    // ECS_ACCESS_INOUT is printed as "default". Both entities are listed under their table, but
    // only the first gets a quoted name.
    EXPECT_NE(text.find("system 'named' -> 2 matched tables\n  query:\n    EntityName [in]\n"
                        "    optional EcsTestStats [default]\n    not Gone [none]\n  tables:\n"
                        "    (0 entities) [EntityName]\n    (2 entities) [EntityName, EcsTestStats]\n      entity " +
                        std::to_string(ai) + " 'alpha'\n      entity " + std::to_string(bi) + "\n"),
              std::string::npos)
        << "an empty name prints no name\n" << text;
    // Without query terms the system matches no table, so neither a query nor a tables section may
    // follow.
    EXPECT_NE(text.find("system 'clock' -> 0 matched tables\n  resources:\n    Clock [out]\n"), std::string::npos)
        << "resources only: no query section\n" << text;
    EXPECT_NE(text.find("system '(unnamed)' -> 1 matched tables\n  query:\n    Gone [in]\n  tables:\n"
                        "    (0 entities) [Plain, Gone]\n"),
              std::string::npos)
        << "empty tables are listed under the systems that matched them\n" << text;
    EXPECT_EQ(dump(w, 0).find("(no reflection)"), std::string::npos) << "no values without with_values";
}

// A game's own record under the name EntityName is no String64Bytes: its first word is no length
// of text that follows, so the dump names no entity through it.
TEST(EcsDump, an_entity_name_of_another_size_names_nobody) {
    ecs_test_types_ready();
    EcsTestWorld w;
    u64 name = ecs_component_register(w, 8, 4, "EntityName");
    u64 marker = ecs_component_register(w, 4, 4, "Marker");
    std::vector<EcsEntity> rows;
    for (u32 i = 0; i < 3; i++) {
        EcsEntity e = ecs_entity_create(w);
        // The first word is 60 on a little-endian machine, a plausible length for a 64-byte text,
        // but only 4 bytes of the record follow it. Reading it as a name would run on into the
        // neighbouring rows.
        u8 record[8] = {60, 0, 0, 0, 'a', 'b', 'c', (u8)('d' + i)};
        ecs_set(w, e, name, record);
        ecs_add(w, e, marker);
        rows.push_back(e);
    }
    EcsQueryTerm terms[] = {{4, 4, "Marker", ECS_ACCESS_IN, 0, 0}};
    ecs_system_define(w, dump_body_a, terms, 1, ecs_schedule_multi, 0, "marked");
    std::string text = dump(w, 0);
    // The component still appears in the table's list. Only the entity lines change: each must end
    // right after the index, with no quoted name.
    std::string expected =
        "system 'marked' -> 1 matched tables\n  query:\n    Marker [in]\n  tables:\n"
        "    (3 entities) [EntityName, Marker]\n";
    for (EcsEntity e : rows) expected += "      entity " + std::to_string(ecs_entity_index(e)) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
