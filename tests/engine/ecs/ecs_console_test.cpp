// The console commands and the world dump, run through the command registry as the console and
// command files run them, against a small world flushed on a real lane: names, positions,
// reflected fields, the explanations of find, and a table of malformed arguments that must each
// log one WARN line and change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_test_util.h"
#include "engine/qv_command_registry.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Ten packed floats, the layout the commands read for both WorldTransform and LocalTransform. The
// tests cast ecs_get pointers to it, so reordering its members would make them check the wrong
// floats even though the size assert still holds.
struct Transform {
    f32 position[3];
    f32 rotation[4];
    f32 scale[3];
};
static_assert(sizeof(Transform) == 40, "transform layout");

// Filled by position in console_ids, so the order of the members here and of the registrations
// there must stay the same.
struct ConsoleIds {
    u64 name, world_tf, local_tf, visibility, stats, marker, lonely;
};

// Doubles as the lookup: test bodies and world_bytes call it again on a world that already has
// these components and rely on getting the same ids back. The sizes and alignments must therefore
// be the same on each call, which keeping them in one place ensures.
ConsoleIds console_ids(EcsWorld* w) {
    return {ecs_component_register(w, 68, 4, "EntityName"),  ecs_component_register(w, 40, 4, "WorldTransform"),
            ecs_component_register(w, 40, 4, "LocalTransform"), ecs_component_register(w, 20, 4, "EcsVisibility"),
            ecs_component_register(w, sizeof(EcsTestStats), 8, "EcsTestStats"),
            ecs_component_register(w, 4, 4, "Marker"),          ecs_component_register(w, 4, 4, "Lonely")};
}

EcsEntity named(EcsWorld* w, const ConsoleIds& ids, const char* name) {
    EcsEntity e = ecs_entity_create(w);
    String64Bytes n = {};
    string64_set(&n, name);
    ecs_set(w, e, ids.name, &n);
    return e;
}

void place(EcsWorld* w, EcsEntity e, u64 component, f32 x, f32 y, f32 z) {
    // Identity rotation and unit scale, so dumps print "scale 1 1 1" and a teleport that touched
    // more than the position would show in scale.
    Transform t = {{x, y, z}, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, e, component, &t);
}

struct ConsoleWorld {
    EcsEntity hero, twin_a, twin_b, ghost, lonely_a, lonely_b;
};

// hero (world transform, stats, visible), two "twin"s at one spot carrying Marker and stats, a
// "ghost" with only a local transform, two transformless carriers of Lonely; Unused is
// registered but carried by nobody.
ConsoleWorld console_world(EcsWorld* w) {
    ConsoleIds ids = console_ids(w);
    // The id is dropped because nobody carries the component. The commands are expected to answer
    // for it as for a name that was never registered, unlike Marker, which has carriers and is
    // merely not reflected.
    ecs_component_register(w, 4, 4, "Unused");
    ConsoleWorld cw;
    cw.hero = named(w, ids, "hero");
    place(w, cw.hero, ids.world_tf, 1, 2, 3);
    // Later checks lean on these start values: the dump must print "hp: 10", slots 1 2 3 4 reveal
    // a write to the wrong element, and the zeros at the end reveal a write to wide[1] that spills
    // into wide[0].
    EcsTestStats stats = {10, -1, 1.5f, 1, 2.0, {1, 2, 3, 4}, {0, 0, 1}, 7, -7, {0, 0}};
    ecs_set(w, cw.hero, ids.stats, &stats);
    // Five words make up the 20 bytes registered for EcsVisibility. Only hero gets them, so its
    // dump says "visible" while the twins' dump says "ABSENT".
    u32 vis[5] = {1, 1, 0, 0, 0};
    ecs_set(w, cw.hero, ids.visibility, vis);
    cw.twin_a = named(w, ids, "twin");
    cw.twin_b = named(w, ids, "twin");
    // Both twins get the same position, so a search by place cannot tell them apart and the order
    // of creation and marking decides which one find names.
    for (EcsEntity t : {cw.twin_a, cw.twin_b}) {
        place(w, t, ids.world_tf, 0, 4, 0);
        ecs_set(w, t, ids.stats, &stats);
        ecs_add(w, t, ids.marker);
    }
    cw.ghost = named(w, ids, "ghost");
    place(w, cw.ghost, ids.local_tf, 9, 9, 9);
    // No name and no transform: teleport cannot reach these two by name, and find can only count
    // them.
    cw.lonely_a = ecs_entity_create(w);
    cw.lonely_b = ecs_entity_create(w);
    ecs_add(w, cw.lonely_a, ids.lonely);
    ecs_add(w, cw.lonely_b, ids.lonely);
    return cw;
}

// Every byte a command could change.
std::string world_bytes(EcsWorld* w, const ConsoleWorld& cw) {
    ConsoleIds ids = console_ids(w);
    std::string out;
    // A missing component adds "-" instead of bytes, so adding or removing one changes the string
    // as well. The ghost, for example, contributes "-", its 40 bytes of local transform, and "-".
    // Names, visibility and the two Lonely entities are not part of the string; a command that
    // wrote those would need them added here.
    for (EcsEntity e : {cw.hero, cw.twin_a, cw.twin_b, cw.ghost})
        for (u64 c : {ids.world_tf, ids.local_tf, ids.stats}) {
            const void* p = ecs_get(w, e, c);
            u32 size = ecs_component_info(w, c)->size;
            out += p ? std::string((const char*)p, size) : std::string("-");
        }
    return out;
}

// Runs body(world, console world) on one lane after a flush made the world the last flushed.
template <typename F>
void with_console_world(F body) {
    ecs_test_types_ready();
    ecs_test_lanes(1, [&](EcsWorld* w) {
        ConsoleWorld cw = console_world(w);
        // The commands take the world flushed last, so without this flush each of them would
        // answer that no world has been flushed yet.
        ecs_flush(w, 0.0f);
        // A failed ASSERT returns from this lambda only, which is enough to keep body from running
        // commands against a world they do not see.
        ASSERT_EQ(ecs_last_world(), w);
        body(w, cw);
    });
}

// Clears the capture first, so that log.lines holds just what this command logged: its size counts
// the command's lines and lines[0] is its first. Without the clear, a command that logged nothing
// would seem to repeat the message of the one before.
std::string run(TestLogCapture& log, const std::string& line) {
    log.lines.clear();
    qv_command_run_line(line.c_str());
    return log.last();
}

TEST(EcsConsole, every_command_waits_for_a_flushed_world) {
    // The test depends on no world being left over: a flushed world that was still alive would
    // answer the commands below.
    ASSERT_EQ(ecs_last_world(), nullptr) << "worlds of earlier tests were destroyed";
    {
        EcsTestWorld unflushed;  // registers the commands without becoming the last world
        TestLogCapture log;
        // The same argument goes to all six commands, though "set hero" has neither a field nor a
        // value. The expected answer is still the missing world, so that check must come before
        // the arguments are parsed, and "dump_world hero" must not create a file called hero.
        for (const char* c : {"dump_entity", "dump_world", "find", "set", "teleport", "ecs_report"}) {
            EXPECT_EQ(run(log, std::string(c) + " hero"), std::string(c) + ": no world has been flushed yet");
            EXPECT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, 2);
        }
    }
    // This world does become the last flushed one, but it is gone once ecs_test_lanes returns. If
    // the pointer outlived it, the next command would read freed memory.
    ecs_test_lanes(1, [](EcsWorld* w) { ecs_flush(w, 0.0f); });
    EXPECT_EQ(ecs_last_world(), nullptr) << "a destroyed world is forgotten";
}

TEST(EcsConsole, set_writes_reflected_fields_on_every_carrier) {
    with_console_world([](EcsWorld* w, const ConsoleWorld& cw) {
        ConsoleIds ids = console_ids(w);
        TestLogCapture log;
        // The three carriers are hero and the twins, which sit in different tables because only
        // hero has EcsVisibility and only the twins have Marker. The command has to visit both
        // tables to reach the count.
        EXPECT_EQ(run(log, "set EcsTestStats.hp=42"), "set: EcsTestStats.hp = 42 on 3 entities");
        for (EcsEntity e : {cw.hero, cw.twin_a, cw.twin_b})
            EXPECT_EQ(((EcsTestStats*)ecs_get(w, e, ids.stats))->hp, 42u);
        run(log, "set EcsTestStats.level=-2.9");
        run(log, "set EcsTestStats.speed=0.25");
        run(log, "set EcsTestStats.mass=12345.5");
        run(log, "set EcsTestStats.alive=0");
        // This is 2^64 - 2048, the largest double below 2^64, so it comes out the same whether the
        // text is parsed as an integer or as a double. The table further down covers values where
        // the two differ.
        run(log, "set EcsTestStats.big=18446744073709549568");
        run(log, "set EcsTestStats.delta=-9e18");
        run(log, "set EcsTestStats.slots[2]=99");
        // With a stride of 4 instead of 8, the value 5 would land in the upper half of wide[0] on
        // a little-endian machine, making it 5 * 2^32 and leaving wide[1] at 0.
        run(log, "set EcsTestStats.wide[1]=5");
        // Fetched once and read again after each later command, which works because set writes
        // fields in place and does not move hero's row.
        const EcsTestStats* s = (const EcsTestStats*)ecs_get(w, cw.hero, ids.stats);
        EXPECT_EQ(s->level, -2) << "truncated toward zero";
        EXPECT_EQ(s->speed, 0.25f);
        EXPECT_EQ(s->mass, 12345.5);
        EXPECT_EQ(s->alive, 0u);
        EXPECT_EQ(s->big, 18446744073709549568ull);
        EXPECT_EQ(s->delta, (i64)-9e18);
        EXPECT_EQ(s->slots[0], 1u);
        EXPECT_EQ(s->slots[1], 2u);
        EXPECT_EQ(s->slots[2], 99u) << "only the indexed element";
        EXPECT_EQ(s->slots[3], 4u);
        EXPECT_EQ(s->wide[0], 0u) << "8-byte elements are 8 bytes apart";
        EXPECT_EQ(s->wide[1], 5u);
        // 64-bit integer fields take integer text exactly, past the 2^53 a double holds.
        const struct {
            // Each row states both 64-bit fields after its command, so the rows build on each
            // other and cannot be reordered freely. For example, big stays at 2^64 - 1 through the
            // three delta rows until the last row sets it to 1500.
            const char* line;
            u64 big;
            i64 delta;
        } exact[] = {
            {"set EcsTestStats.big=9007199254740993", 9007199254740993ull, (i64)-9e18},
            {"set EcsTestStats.big=18446744073709551615", ~0ull, (i64)-9e18},
            {"set EcsTestStats.delta=-9223372036854775808", ~0ull, INT64_MIN},
            {"set EcsTestStats.delta=+9223372036854775807", ~0ull, INT64_MAX},
            {"set EcsTestStats.delta= -9007199254740993 ", ~0ull, -9007199254740993ll},
            {"set EcsTestStats.big=1.5e3", 1500, -9007199254740993ll},
        };
        // The first row is 2^53 + 1, which a double would round to 9007199254740992. Others reach
        // the ends of both ranges, use a leading plus sign, and put blanks around the number.
        // "1.5e3" is no integer text, yet it is accepted because its value fits the field.
        for (const auto& c : exact) {
            run(log, c.line);
            EXPECT_EQ(s->big, c.big) << c.line;
            EXPECT_EQ(s->delta, c.delta) << c.line;
        }
        // Leaves hero as the single carrier, which also switches the message from "entities" to
        // "entity".
        ecs_remove(w, cw.twin_a, ids.stats);
        ecs_remove(w, cw.twin_b, ids.stats);
        EXPECT_EQ(run(log, "set EcsTestStats.hp=1"), "set: EcsTestStats.hp = 1 on 1 entity");
    });
}

TEST(EcsConsole, teleport_find_and_explanations) {
    with_console_world([](EcsWorld* w, const ConsoleWorld& cw) {
        ConsoleIds ids = console_ids(w);
        TestLogCapture log;
        EXPECT_EQ(run(log, "teleport hero:4,5.5,-6"), "teleport: hero -> 4 5.5 -6");
        const Transform* t = (const Transform*)ecs_get(w, cw.hero, ids.world_tf);
        EXPECT_EQ(t->position[0], 4.0f);
        EXPECT_EQ(t->position[1], 5.5f);
        EXPECT_EQ(t->position[2], -6.0f);
        EXPECT_EQ(t->scale[0], 1.0f) << "only the position";
        // The ghost has no WorldTransform, so the position goes into its LocalTransform. Text
        // after a further comma is ignored, whereas "3x" in the third number is refused in the
        // table of malformed arguments.
        EXPECT_EQ(run(log, "teleport ghost:1,1,1,ignored"), "teleport: ghost -> 1 1 1");
        EXPECT_EQ(((const Transform*)ecs_get(w, cw.ghost, ids.local_tf))->position[0], 1.0f);

        // Both twins stand at 0 4 0; twin_a was created and marked first, so it must be the one
        // reported.
        std::string found = run(log, "find Marker");
        EXPECT_EQ(found, "find: Marker -> entity " + std::to_string(cw.twin_a) + " at 0 4 0") << "ties: the first seen";
        // Carriers without a position get an explanation with their count, so this case can be
        // told apart from a component that nobody carries.
        EXPECT_EQ(run(log, "find Lonely"),
                  "find: 2 entities carry 'Lonely', but none has a WorldTransform -- these commands address things "
                  "through a position, so a componentless or transformless singleton is invisible to them");
        EXPECT_EQ(log.lines[0].level, 2);
        // Unused is registered, but having no carrier makes it count as absent for find and for
        // set.
        EXPECT_EQ(run(log, "find Unused"), "find: no component named 'Unused' exists in this world");
        EXPECT_EQ(run(log, "set Unused.x=1"), "set: no component named 'Unused'");
    });
}

TEST(EcsConsole, dumps_to_the_log_and_to_files) {
    with_console_world([](EcsWorld* w, const ConsoleWorld& cw) {
        TestLogCapture log;
        std::string text = run(log, "dump_entity twin");
        // rfind with position 0 can match only at the very start, so comparing its result with 0
        // tests for a prefix. The whole dump arrives as one log line under the heading "ecs
        // dump:".
        EXPECT_EQ(text.rfind("ecs dump:\nentity " + std::to_string(cw.twin_a) + " name=twin\n", 0), 0u) << text;
        EXPECT_NE(text.find("entity " + std::to_string(cw.twin_b) + " name=twin\n"), std::string::npos)
            << "both twins, in query order";
        EXPECT_NE(text.find("  world pos 0 4 0  scale 1 1 1\n  EcsVisibility: ABSENT - renderer will not sync this\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("hp: 10"), std::string::npos) << "reflected fields at indent 1: " << text;
        EXPECT_EQ(run(log, "dump_entity nobody"), "ecs dump:\nno entity named 'nobody'\n");

        // The "|" separates the entity name from the output path. The file gets the bare dump,
        // without the "ecs dump:" heading that the log version carries, and the log gets only the
        // path.
        std::string path = testing::TempDir() + "ecs_console_hero.txt";
        EXPECT_EQ(run(log, "dump_entity hero|" + path), "ecs dump -> " + path);
        TestArena arena;
        OsFileData file = os_read_file(path.c_str(), arena.get());
        ASSERT_NE(file.data, nullptr);
        // The bytes are copied out, after which the file is deleted before the checks, so a
        // failing expectation leaves nothing behind in the temporary directory.
        std::string body((const char*)file.data, file.size);
        os_delete_file(path.c_str());
        EXPECT_EQ(body.rfind("entity " + std::to_string(cw.hero) + " name=hero\n  world pos 1 2 3  scale 1 1 1\n"
                             "  EcsVisibility: visible\n",
                             0),
                  0u)
            << body;

        // A path that cannot be written is reported, never announced as written.
        std::string missing = testing::TempDir() + "ecs_console_no_such_dir/out.txt";
        // Each string ends with the separator its command needs, "|" after the name or a blank, so
        // the path can be appended directly. All three commands share the same failure message.
        for (const char* command : {"dump_entity hero|", "dump_world ", "ecs_report "}) {
            EXPECT_EQ(run(log, command + missing), "ecs dump: could not write '" + missing + "'") << command;
            EXPECT_EQ(log.lines.back().level, 2) << command;
        }

        std::string world = run(log, "dump_world");
        EXPECT_EQ(world.rfind("ecs dump:\necs world: ", 0), 0u);
        EXPECT_NE(world.find("\n--- systems ---\n"), std::string::npos);
        // Measuring starts with this very command and no flush has followed it, so there is no
        // finished window to report yet.
        EXPECT_EQ(run(log, "ecs_report"), "ecs dump:\necs report: no closed window yet");
        EXPECT_TRUE(ecs_report_enabled(w)) << "the command switches measuring on";
    });
}

TEST(EcsConsole, a_reflected_layout_longer_than_the_component_is_not_used) {
    // "EcsTestStats" stored in 8 bytes: its reflected fields past them belong to other rows.
    ecs_test_types_ready();
    ecs_test_lanes(1, [](EcsWorld* w) {
        // Only name is set, because named() reads no other id.
        ConsoleIds ids = {};
        ids.name = ecs_component_register(w, 68, 4, "EntityName");
        u64 short_stats = ecs_component_register(w, 8, 4, "EcsTestStats");
        std::vector<EcsEntity> rows;
        // Row i holds the pair i, i, and the rows are read back together, so a write that ran past
        // one row's 8 bytes into another row would change the string.
        for (u32 i = 0; i < 8; i++) {
            EcsEntity e = named(w, ids, "row");
            u32 v[2] = {i, i};
            ecs_set(w, e, short_stats, v);
            rows.push_back(e);
        }
        ecs_flush(w, 0.0f);
        // Fetches each pointer again on every call instead of keeping them, so it does not depend
        // on rows staying where they were.
        auto bytes = [&] {
            std::string out;
            for (EcsEntity e : rows) out += std::string((const char*)ecs_get(w, e, short_stats), 8);
            return out;
        };
        std::string before = bytes();
        TestLogCapture log;
        const struct {
            const char* line;
            const char* message;
        } cases[] = {
            {"set EcsTestStats.big=1", "set: 'EcsTestStats' is not reflected"},
            {"set EcsTestStats.wide[1]=1", "set: 'EcsTestStats' is not reflected"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(run(log, c.line), c.message);
            EXPECT_EQ(bytes(), before) << c.line << " wrote past the component";
        }
        // hp is the first field and would fit into the 8 bytes, but it must not be printed either:
        // a layout that does not fit is rejected as a whole, not field by field.
        EXPECT_EQ(run(log, "dump_entity row").find("hp:"), std::string::npos) << "fields read past the component";
        TestArena arena;
        std::string dump = ecs_world_dump(w, 1, arena.get()).value;
        EXPECT_EQ(dump.find("hp:"), std::string::npos) << dump;
    });
}

TEST(EcsConsole, malformed_arguments_log_one_warning_and_change_nothing) {
    // 300 characters are more than the 191 that dump_entity accepts, and the 2000 below are more
    // than the 1023 allowed for a path.
    std::string long_name(300, 'n');
    std::string long_path(2000, 'p');
    // Pairs of command line and expected message. An empty message leaves the wording open, but
    // the row must still log one warning and change nothing. Several numbers sit just past a
    // limit: 4294967296 is 2^32 for hp, 18446744073709551616 is 2^64 for big, and the two long
    // delta values lie one beyond either end of a signed 64-bit integer. 1e999 exceeds even a
    // double and so is no number at all, while 1e39 is a valid double that only a float cannot
    // hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dump_entity ", "dump_entity: expected <name>[|<path>] of at most 191 characters, got ''"},
        {"dump_entity " + long_name, ""},
        {"dump_entity |/tmp/x", ""},
        {"dump_world " + long_path, "dump_world: an output path of at most 1023 characters, got one longer"},
        {"ecs_report " + long_path, "ecs_report: an output path of at most 1023 characters, got one longer"},
        {"find ", "find: no component named '' exists in this world"},
        {"find " + long_name, ""},
        {"find 12", ""},
        {"set ", "set: expected <Component>.<field>=<value>, got ''"},
        {"set EcsTestStats", ""},
        {"set EcsTestStats.hp", ""},
        {"set " + long_name + ".hp=1", ""},
        {"set EcsTestStats." + long_name + "=1", ""},
        {"set EcsTestStats.hp=", "set: '' is not a number"},
        {"set EcsTestStats.hp=abc", "set: 'abc' is not a number"},
        {"set EcsTestStats.hp=nan", "set: 'nan' is not a number"},
        {"set EcsTestStats.hp=5x", "set: '5x' is not a number"},
        {"set EcsTestStats.hp=1e999", "set: '1e999' is not a number"},
        {"set EcsTestStats.hp=" + long_name, ""},
        {"set EcsTestStats.hp=-1", "set: -1 is outside the range of field 'hp'"},
        {"set EcsTestStats.hp=4294967296", ""},
        {"set EcsTestStats.level=3e9", ""},
        {"set EcsTestStats.speed=1e39", ""},
        {"set EcsTestStats.big=-5", ""},
        {"set EcsTestStats.big=18446744073709551616", ""},
        {"set EcsTestStats.big=-1", ""},
        {"set EcsTestStats.delta=9223372036854775808", ""},
        {"set EcsTestStats.delta=-9223372036854775809", ""},
        {"set EcsTestStats.slots[4]=1", "set: index 4 is past the 4 elements of 'EcsTestStats.slots'"},
        {"set EcsTestStats.slots[99999999999]=1", ""},
        {"set EcsTestStats.slots[x]=1", ""},
        {"set EcsTestStats.slots[1.5]=1", ""},
        {"set EcsTestStats.slots[1]x=1", ""},
        {"set EcsTestStats.hp[0]=1", "set: field 'hp' takes no index"},
        {"set EcsTestStats.mass[2]=1", "set: field 'mass' takes no index"},
        {"set EcsTestStats.dir=1", "set: field 'dir' is not a scalar"},
        {"set EcsTestStats.nofield=1", "set: 'EcsTestStats' has no field 'nofield'"},
        {"set Marker.x=1", "set: 'Marker' is not reflected"},
        {"set Nope.hp=1", "set: no component named 'Nope'"},
        {"teleport ", "teleport: expected <name>:<x>,<y>,<z>, got ''"},
        {"teleport :1,2,3", ""},
        {"teleport hero:1,2", ""},
        {"teleport hero:1,2,3x", ""},
        {"teleport hero:nan,0,0", ""},
        {"teleport hero:1e39,0,0", ""},
        {"teleport hero:a,b,c", ""},
        {"teleport hero:,,", ""},
        {"teleport " + long_name + ":1,2,3", ""},
        {"teleport nobody:1,2,3", "teleport: no entity named 'nobody'"},
        {"teleport Lonely:1,2,3", "teleport: no entity named 'Lonely'"},
    };
    with_console_world([&](EcsWorld* w, const ConsoleWorld& cw) {
        // One snapshot serves all rows, since no row may change anything. That is why the
        // comparison at the end of the loop is an ASSERT: after a first change, each later row
        // would fail too and hide the culprit.
        std::string before = world_bytes(w, cw);
        TestLogCapture log;
        for (const auto& [line, message] : cases) {
            std::string got = run(log, line);
            // Must stop the test on failure, because the next checks index lines[0]. The messages
            // cut the command to 60 characters to keep the 300 and 2000 character arguments out of
            // the output.
            ASSERT_EQ(log.lines.size(), 1u) << line.substr(0, 60);
            EXPECT_EQ(log.lines[0].level, 2) << line.substr(0, 60) << ": " << got.substr(0, 120);
            EXPECT_EQ(log.lines[0].tag, "ecs");
            if (!message.empty()) {
                EXPECT_EQ(got, message) << line.substr(0, 60);
            }
            ASSERT_EQ(world_bytes(w, cw), before) << line.substr(0, 60) << " changed the world";
        }
    });
}

// A game may register the engine's component names with layouts of its own: the commands that
// read them with the engine's layout must refuse, and write nothing into the rows.
TEST(EcsConsole, engine_components_of_another_size_are_refused) {
    // Registered sizes in bytes of the four engine components, in the order in which the ids array
    // below registers them.
    struct ForeignSizes {
        u32 name, world_tf, local_tf, visibility;
    };
    const ForeignSizes ours = {68, 40, 40, 20};
    // Starts from the engine's sizes and lets f change one, so each case differs in a single
    // component and the message must name exactly that one.
    auto with = [&](auto f) {
        ForeignSizes s = ours;
        f(s);
        return s;
    };
    // Both smaller and larger sizes occur, 8 and 44 in place of 40, since the commands require the
    // exact size and not merely enough bytes.
    const struct {
        ForeignSizes sizes;
        const char* line;
        const char* message;
    } cases[] = {
        {with([](ForeignSizes& s) { s.world_tf = 8; }), "teleport a:9,9,9",
         "teleport: 'WorldTransform' is registered with 8 bytes in this world, not the 40 this command reads"},
        {with([](ForeignSizes& s) { s.local_tf = 8; }), "teleport a:9,9,9",
         "teleport: 'LocalTransform' is registered with 8 bytes in this world, not the 40 this command reads"},
        {with([](ForeignSizes& s) { s.name = 16; }), "teleport a:9,9,9",
         "teleport: 'EntityName' is registered with 16 bytes in this world, not the 68 this command reads"},
        {with([](ForeignSizes& s) { s.world_tf = 8; }), "find Marker",
         "find: 'WorldTransform' is registered with 8 bytes in this world, not the 40 this command reads"},
        {with([](ForeignSizes& s) { s.world_tf = 44; }), "find Marker",
         "find: 'WorldTransform' is registered with 44 bytes in this world, not the 40 this command reads"},
        {with([](ForeignSizes& s) { s.world_tf = 8; }), "dump_entity a",
         "dump_entity: 'WorldTransform' is registered with 8 bytes in this world, not the 40 this command reads"},
        {with([](ForeignSizes& s) { s.visibility = 2; }), "dump_entity a",
         "dump_entity: 'EcsVisibility' is registered with 2 bytes in this world, not the 20 this command reads"},
        {with([](ForeignSizes& s) { s.name = 16; }), "dump_entity a",
         "dump_entity: 'EntityName' is registered with 16 bytes in this world, not the 68 this command reads"},
    };
    for (const auto& c : cases) {
        // Each case gets a world of its own, because the same four names are registered with other
        // sizes each time.
        ecs_test_lanes(1, [&](EcsWorld* w) {
            const ForeignSizes& z = c.sizes;
            u64 ids[] = {ecs_component_register(w, z.name, 4, "EntityName"),
                         ecs_component_register(w, z.world_tf, 4, "WorldTransform"),
                         ecs_component_register(w, z.local_tf, 4, "LocalTransform"),
                         ecs_component_register(w, z.visibility, 4, "EcsVisibility")};
            u64 marker = ecs_component_register(w, 4, 4, "Marker");
            std::vector<EcsEntity> rows;
            for (const char* name : {"a", "b", "c"}) {
                EcsEntity e = ecs_entity_create(w);
                String64Bytes text = {};
                string64_set(&text, name);
                // Serves as the source for all four components, whatever size a case gives them,
                // so it must be at least as long as the largest one. A case with more than 68
                // bytes would need a longer buffer.
                u8 bytes[68];
                memcpy(bytes, &text, sizeof bytes);
                ecs_set(w, e, ids[0], bytes);
                // Byte i of row n is n * 64 + i, so the rows start at 0, 64 and 128 and differ at
                // each offset. Bytes written into a neighbouring row therefore do not go
                // unnoticed.
                for (u32 i = 0; i < sizeof bytes; i++) bytes[i] = (u8)(rows.size() * 64 + i);
                for (u64 id : {ids[1], ids[2], ids[3]}) ecs_set(w, e, id, bytes);
                ecs_add(w, e, marker);
                rows.push_back(e);
            }
            ecs_flush(w, 0.0f);
            // Reads each component at the size registered in this world, not the engine's, so the
            // snapshot itself stays within the rows.
            auto snapshot = [&] {
                std::string out;
                for (EcsEntity e : rows)
                    for (u64 id : ids)
                        out += std::string((const char*)ecs_get(w, e, id), ecs_component_info(w, id)->size);
                return out;
            };
            std::string before = snapshot();
            TestLogCapture log;
            std::string got = run(log, c.line);
            ASSERT_EQ(log.lines.size(), 1u) << c.line;
            EXPECT_EQ(log.lines[0].level, 2) << c.line << ": " << got;
            EXPECT_EQ(got, c.message) << c.line;
            // Compared inside EXPECT_TRUE, so a failure prints the command and not two strings of
            // raw bytes.
            EXPECT_TRUE(snapshot() == before) << c.line << " wrote into the rows";
        });
    }
}

}  // namespace
