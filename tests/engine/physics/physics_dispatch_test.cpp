// The dispatch layer: every public function reaches its slot through the world's table with its
// arguments and result unchanged; the choice of build at creation; the tables of the three builds.
#include "engine/physics_dispatch/physics_dispatch.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/physics_dispatch/internal/physics_levels.h"
#include "os/os_cpu_level.h"
#include "support/test_log_capture.h"

namespace {

// What the last recording slot saw: its number and the bytes of its arguments in order.
struct DispatchRecord {
    // No slot has this number, so a wrapper that never reaches a recorder fails the slot
    // comparison instead of matching a default of 0.
    u32 slot = ~0u;
    std::vector<u8> bytes;
};
// Shared by the recorders and the checks. A recorder must have the exact signature of its table
// slot, which leaves no parameter for a context, so what it saw travels through this global. It
// holds one call only, the latest.
DispatchRecord g_dispatch_record;

// The old size is taken before the resize and data() after it, because growing the vector can move
// its storage.
void dispatch_append_bytes(std::vector<u8>* out, const void* bytes, size_t size) {
    size_t at = out->size();
    out->resize(at + size);
    memcpy(out->data() + at, bytes, size);
}

// The comma fold runs left to right, so the bytes land in argument order. A pointer contributes
// its own address, not what it points to, and a struct contributes all of its sizeof, padding
// included.
template <typename... A>
void dispatch_append_args(std::vector<u8>* out, const A&... args) {
    (dispatch_append_bytes(out, &args, sizeof args), ...);
}

template <typename... A>
void dispatch_record_args(const A&... args) {
    // Appending never discards, so without this the bytes of an earlier call would stay in front
    // of the new ones.
    g_dispatch_record.bytes.clear();
    dispatch_append_args(&g_dispatch_record.bytes, args...);
}

// A result that names its slot, so a wrapper that called the wrong slot or dropped the result shows.
template <typename R>
R dispatch_result_for(u32 slot) {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        // Made-up address for comparison only, never to be read: slot 17 gives 0x10000 + 1088 =
        // 0x10440.
        return (R)(uintptr_t)(0x10000 + slot * 64);
    } else if constexpr (std::is_same_v<R, PhysicsContactEvents>) {
        PhysicsContactEvents events = {};
        events.begin = (const PhysicsContactBeginEvent*)(uintptr_t)(0x20000 + slot);
        events.begin_count = slot;
        events.end_count = slot + 1;
        events.hit_count = slot + 2;
        return events;
    } else if constexpr (std::is_same_v<R, PhysicsSensorEvents>) {
        PhysicsSensorEvents events = {};
        events.end = (const PhysicsSensorEndEvent*)(uintptr_t)(0x30000 + slot);
        events.begin_count = slot + 3;
        events.end_count = slot + 4;
        return events;
    } else {
        // Never zero, so a lost result that came back as zero shows: slot 17 gives 52. Converted
        // to bool it is true for each slot, and then only the recorded slot number tells two slots
        // apart.
        return (R)(slot * 3 + 1);
    }
}

// Field by field: the event records end in padding.
bool dispatch_same_result(const PhysicsContactEvents& a, const PhysicsContactEvents& b) {
    return a.begin == b.begin && a.end == b.end && a.hit == b.hit && a.begin_count == b.begin_count &&
           a.end_count == b.end_count && a.hit_count == b.hit_count;
}
bool dispatch_same_result(const PhysicsSensorEvents& a, const PhysicsSensorEvents& b) {
    return a.begin == b.begin && a.end == b.end && a.begin_count == b.begin_count && a.end_count == b.end_count;
}
// Overload resolution prefers the two plain functions above for the event records; the other
// result types land here and are compared by their bits.
template <typename R>
bool dispatch_same_result(const R& a, const R& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Written by hand because creation has a table field of its own, physics_world_create_level, which
// the fill through PHYSICS_SLOTS does not set.
PhysicsWorld* dispatch_recorded_create(const PhysicsWorldDesc* desc) {
    g_dispatch_record.slot = 0;
    dispatch_record_args(desc);
    return dispatch_result_for<PhysicsWorld*>(0);
}

// `params` and `args` arrive with their parentheses, so `dispatch_record_args args` expands to a
// complete call. The macro has to accept the full parameter list that PHYSICS_SLOTS passes, even
// though `first` is not used here. For a void slot the final return is still valid, since it
// returns a void expression.
#define DISPATCH_RECORDER(first, slot_number, name, result, params, args) \
    result dispatch_recorded_##name params {                              \
        g_dispatch_record.slot = slot_number;                             \
        dispatch_record_args args;                                        \
        return dispatch_result_for<result>(slot_number);                  \
    }
PHYSICS_SLOTS(DISPATCH_RECORDER)

PhysicsDispatchTable dispatch_recording_table(void) {
    PhysicsDispatchTable table = {};
    // Level 7 and 5 lanes occur in none of the three real tables. The world size does equal the
    // real one, because creation stops on a table whose size differs from the baseline's.
    table.level = 7;
    table.lanes = 5;
    table.world_size = 13632;
    table.physics_world_create_level = dispatch_recorded_create;
#define DISPATCH_FILL(first, slot, name, result, params, args) table.name = dispatch_recorded_##name;
    // Assigns each recorder to the field of the same name, so a recorder whose signature differs
    // from the slot's does not compile.
    PHYSICS_SLOTS(DISPATCH_FILL)
#undef DISPATCH_FILL
    return table;
}

// A world and a snapshot as the dispatch layer sees them: their first words.
struct DispatchFakeWorld {
    // Nothing lies behind this word. The fake works only because the recorders store the world
    // pointer and never look inside it.
    const PhysicsDispatchTable* table;
};
struct DispatchFakeSnapshot {
    // A snapshot reaches its table in two steps: this world, then that world's first word.
    PhysicsWorld* world;
};

// The wrappers read their table through these two pointers, so they must point at live fakes,
// unlike the other pointer arguments, which are only compared.
struct DispatchTargets {
    PhysicsWorld* world;
    PhysicsSnapshot* snapshot;
};

// A distinct value for argument `index` of slot `slot`, of every type the interface passes.
template <typename T>
T dispatch_arg(u32 slot, u32 index, const DispatchTargets& targets) {
    // Slot 3, index 2 gives 50.25. The step of 16 keeps the arguments of neighbouring slots apart,
    // and the quarter is exact in an f32, while a detour through an integer would lose it.
    f32 base = (f32)(slot * 16 + index) + 0.25f;
    // The two exact matches must come before the general pointer case. They ignore const variants:
    // a const-qualified world or snapshot pointer falls through to a made-up address that must not
    // be read.
    if constexpr (std::is_same_v<T, PhysicsWorld*>) {
        return targets.world;
    } else if constexpr (std::is_same_v<T, PhysicsSnapshot*>) {
        return targets.snapshot;
    } else if constexpr (std::is_pointer_v<T>) {
        // Slot 2, index 1 gives 0x500208. With 256 bytes per slot and 8 per argument, addresses
        // stay distinct for up to 32 arguments.
        return reinterpret_cast<T>((uintptr_t)(0x500000 + slot * 256 + index * 8));
    } else if constexpr (std::is_same_v<T, v3>) {
        return v3{base, base + 1.5f, -base};
    } else if constexpr (std::is_same_v<T, quat>) {
        return quat{base, -base, base + 2.5f, 0.5f};
    } else if constexpr (std::is_same_v<T, aabb>) {
        return aabb{{base, base + 1, base + 2}, {base + 3, base + 4, base + 5}};
    } else if constexpr (std::is_same_v<T, PhysicsShapeRef>) {
        return PhysicsShapeRef{slot, index, 0xABC0u + index};
    } else if constexpr (std::is_same_v<T, f32>) {
        return base;
    } else if constexpr (std::is_same_v<T, u64>) {
        // The upper half is nonzero, so a wrapper that narrowed the value to 32 bits would change
        // the recorded bytes.
        return 0x0123456789000000ull + slot * 0x10000ull + index;
    } else {
        // A new argument type in the interface stops the build here until it gets a branch of its
        // own.
        static_assert(std::is_integral_v<T>, "an argument type the table does not pass");
        return (T)(slot * 100 + index + 1);
    }
}

// The index sequence gives each argument type its position, so two arguments of the same integer
// type still differ and a swapped pair is noticed.
template <typename R, typename... A, size_t... I>
std::tuple<A...> dispatch_args(u32 slot, const DispatchTargets& targets, std::index_sequence<I...>) {
    return std::tuple<A...>{dispatch_arg<A>(slot, (u32)I, targets)...};
}

// Calls the public function with distinct arguments and checks that the recording slot got them,
// byte for byte, and that its result came back unchanged.
template <typename R, typename... A>
void dispatch_check_forwarding(R (*fn)(A...), u32 slot, const char* name, const DispatchTargets& targets) {
    SCOPED_TRACE(name);
    std::tuple<A...> args = dispatch_args<R, A...>(slot, targets, std::index_sequence_for<A...>{});
    std::vector<u8> expected;
    // The expected bytes come from the same tuple that is passed to the function, through the same
    // append helper the recorders use, so both sides lay the arguments out identically.
    std::apply([&](const A&... a) { dispatch_append_args(&expected, a...); }, args);
    // Clears the previous call's record; otherwise a wrapper that called nothing could be judged
    // by old data.
    g_dispatch_record = DispatchRecord{};
    if constexpr (std::is_void_v<R>) {
        std::apply(fn, args);
    } else {
        R result = std::apply(fn, args);
        R want = dispatch_result_for<R>(slot);
        EXPECT_TRUE(dispatch_same_result(result, want));
    }
    EXPECT_EQ(g_dispatch_record.slot, slot);
    EXPECT_EQ(g_dispatch_record.bytes, expected);
}

// Restores QV_CPU_LEVEL (which CTest sets for the per-level runs) when a test is done with it.
struct DispatchCpuLevelEnv {
    // A copy, because the pointer from getenv may not survive a later setenv or unsetenv.
    std::string saved;
    // Tells an unset variable from one set to an empty string, so the destructor restores the
    // right one of the two.
    bool had = false;
    DispatchCpuLevelEnv() {
        const char* value = getenv("QV_CPU_LEVEL");
        had = value != nullptr;
        if (had) saved = value;
    }
    ~DispatchCpuLevelEnv() {
        if (had)
            setenv("QV_CPU_LEVEL", saved.c_str(), 1);
        else
            unsetenv("QV_CPU_LEVEL");
    }
};

}  // namespace

TEST(PhysicsDispatch, every_wrapper_forwards_its_arguments_and_result_unchanged) {
    PhysicsDispatchTable table = dispatch_recording_table();
    DispatchFakeWorld world = {&table};
    DispatchFakeSnapshot snapshot = {(PhysicsWorld*)&world};
    DispatchTargets targets = {(PhysicsWorld*)&world, (PhysicsSnapshot*)&snapshot};
    // Pins the number of PHYSICS_SLOTS entries: adding or removing a slot must be matched by the
    // count expected below.
    u32 checked = 0;
#define DISPATCH_CHECK(first, slot, name, result, params, args) \
    dispatch_check_forwarding(&::name, slot, #name, targets);   \
    checked++;
    PHYSICS_SLOTS(DISPATCH_CHECK)
#undef DISPATCH_CHECK
    EXPECT_EQ(checked, 82u);
}

TEST(PhysicsDispatch, snapshot_slots_take_the_table_of_the_snapshots_world) {
    PhysicsDispatchTable table = dispatch_recording_table();
    DispatchFakeWorld world = {&table};
    DispatchFakeSnapshot snapshot = {(PhysicsWorld*)&world};
    // Its null world holds no table, so the comparison can only reach the recorder through the
    // first snapshot.
    DispatchFakeSnapshot other = {nullptr};
    u32 first_difference = 0;
    EXPECT_EQ(physics_snapshot_compare((PhysicsSnapshot*)&snapshot, (const PhysicsSnapshot*)&other, &first_difference),
              dispatch_result_for<u32>(17));
    EXPECT_EQ(g_dispatch_record.slot, 17u);
    EXPECT_EQ(physics_snapshot_hash((PhysicsSnapshot*)&snapshot), dispatch_result_for<u64>(18));
    EXPECT_EQ(g_dispatch_record.slot, 18u);
}

TEST(PhysicsDispatch, null_world_reaches_the_baseline) {
    // Null is treated in two ways: physics_dispatch_table falls back to the baseline so that calls
    // still have a target, while physics_world_table reports that there is no table. The lane
    // count follows the baseline, 4.
    const PhysicsDispatchTable* baseline = &qv_sse42::physics_level_table;
    EXPECT_EQ(physics_dispatch_table(nullptr), baseline);
    EXPECT_EQ(physics_world_table(nullptr), nullptr);
    EXPECT_EQ(physics_world_lanes(nullptr), 4u);
    // The baseline's destroy accepts the null world and does nothing.
    physics_world_destroy(nullptr);
}

TEST(PhysicsDispatch, the_three_tables_describe_their_builds) {
    struct Row {
        const PhysicsDispatchTable* table;
        u32 level;
        u32 lanes;
    };
    const Row rows[] = {
        {&qv_sse42::physics_level_table, 0, 4},
        {&qv_avx::physics_level_table, 1, 4},
        {&qv_avx2::physics_level_table, 2, 8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.table->level, row.level);
        EXPECT_EQ(row.table->lanes, row.lanes);
        // The size must be the same in each build, since creation asserts it against the
        // baseline's.
        EXPECT_EQ(row.table->world_size, 13632u);
        EXPECT_NE(row.table->physics_world_create_level, nullptr);
        EXPECT_NE(row.table->physics_world_destroy, nullptr);
        EXPECT_EQ(physics_level_table_for((i32)row.level), row.table);
    }
    // A negative level also resolves to the baseline table.
    EXPECT_EQ(physics_level_table_for(-1), &qv_sse42::physics_level_table);
}

// No public function jumps through an empty slot, and every level builds every operation: the last
// two to arrive answer an empty world of each level with their zero result and no refusal line.
TEST(PhysicsDispatch, every_slot_is_filled_and_every_level_builds_every_operation) {
    const PhysicsDispatchTable* tables[] = {&qv_sse42::physics_level_table, &qv_avx::physics_level_table,
                                            &qv_avx2::physics_level_table};
    for (const PhysicsDispatchTable* table : tables) {
        SCOPED_TRACE(table->level);
        u32 empty = 0;
// Adds 1 for each null field. The creation field is outside this list and is checked in the test
// above.
#define DISPATCH_COUNT_EMPTY(first, slot, name, result, params, args) empty += table->name == nullptr;
        PHYSICS_SLOTS(DISPATCH_COUNT_EMPTY)
#undef DISPATCH_COUNT_EMPTY
        EXPECT_EQ(empty, 0u);
    }
    DispatchCpuLevelEnv env;
    i32 detected = os_cpu_level_detect();
    // Stops at the detected level, because a wider build could use instructions this processor
    // lacks.
    for (i32 level = 0; level <= detected; level++) {
        SCOPED_TRACE(os_cpu_level_name(level));
        setenv("QV_CPU_LEVEL", os_cpu_level_name(level), 1);
        PhysicsWorldDesc desc = {};
        PhysicsWorld* world = physics_world_create(&desc);
        ASSERT_EQ(physics_world_table(world)->level, (u32)level);
        // Starts after creation, so only lines logged by the two calls below are counted. Those
        // calls run while the rows are being initialised, before the log is checked.
        TestLogCapture log;
        alignas(8) u8 point[256] = {};  // room for the point record, which this layer never opens
        struct Row {
            const char* name;
            bool zero;
        } rows[] = {
            {"physics_body_contact_data", physics_body_contact_data(world, 0, nullptr, 0) == 0},
            {"physics_world_contact_point",
             physics_world_contact_point(world, 0, 0, (PhysicsContactPointData*)point) == 0},
        };
        for (const Row& row : rows) EXPECT_TRUE(row.zero) << row.name;
        EXPECT_EQ(log.lines.size(), 0u) << (log.lines.empty() ? std::string() : log.lines[0].message);
        physics_world_destroy(world);
    }
}

TEST(PhysicsDispatch, slot_zero_gets_the_description_alone) {
    PhysicsDispatchTable table = dispatch_recording_table();
    PhysicsWorldDesc desc = {};
    const PhysicsWorldDesc* passed = &desc;
    EXPECT_EQ(physics_world_create_on(&table, &desc), dispatch_result_for<PhysicsWorld*>(0));
    EXPECT_EQ(g_dispatch_record.slot, 0u);
    std::vector<u8> expected;
    // Appends the pointer itself, so the test shows that the description's address arrives
    // unchanged and that the table is not passed along with it.
    dispatch_append_args(&expected, passed);
    EXPECT_EQ(g_dispatch_record.bytes, expected);
}

TEST(PhysicsDispatch, cpu_level_variable_only_lowers_the_level) {
    DispatchCpuLevelEnv env;
    i32 detected = os_cpu_level_detect();
    // Expected levels are capped by the processor: with detected = 0, "avx" gives 0; with detected
    // = 2 it gives 1; with detected = 1, "avx2" stays at 1.
    const struct {
        const char* value;
        i32 level;
    } rows[] = {
        {"sse42", 0},
        {"avx", detected < 1 ? detected : 1},
        {"avx2", detected},
        {nullptr, detected},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value)
            setenv("QV_CPU_LEVEL", row.value, 1);
        else
            unsetenv("QV_CPU_LEVEL");
        PhysicsWorldDesc desc = {};
        PhysicsWorld* world = physics_world_create(&desc);
        ASSERT_NE(world, nullptr);
        const PhysicsDispatchTable* table = physics_world_table(world);
        EXPECT_EQ(table, physics_level_table_for(row.level));
        EXPECT_EQ(physics_world_lanes(world), row.level == 2 ? 8u : 4u);
        EXPECT_EQ(physics_dispatch_table(world), table);
        physics_world_destroy(world);
    }
}

TEST(PhysicsDispatch, unknown_cpu_level_value_is_logged_and_ignored) {
    DispatchCpuLevelEnv env;
    setenv("QV_CPU_LEVEL", "avx512", 1);
    TestLogCapture log;
    PhysicsWorldDesc desc = {};
    PhysicsWorld* world = physics_world_create(&desc);
    // An unknown value behaves like an unset one: the world gets the detected level.
    EXPECT_EQ(physics_world_table(world), physics_level_table_for(os_cpu_level_detect()));
    physics_world_destroy(world);
    // Searches all captured lines, since creating and destroying a world may log others around the
    // expected one.
    bool found = false;
    for (const TestLogCapture::Line& line : log.lines)
        found |= line.message == "QV_CPU_LEVEL=avx512: expected sse42, avx or avx2" && line.level == OS_LOG_ERROR;
    EXPECT_TRUE(found) << log.last();
}

TEST(PhysicsDispatch, worlds_of_two_levels_keep_their_own_tables) {
    // With a single level both worlds would share one table and the test would show nothing.
    if (os_cpu_level_detect() < 1) GTEST_SKIP() << "this processor has one level only (sse42)";
    DispatchCpuLevelEnv env;
    PhysicsWorldDesc desc = {};
    setenv("QV_CPU_LEVEL", "sse42", 1);
    PhysicsWorld* low = physics_world_create(&desc);
    // The variable takes effect at each creation, so clearing it here gives the second world the
    // detected level. Both tables are read only after both worlds exist, which shows that the
    // second creation left the first world's table alone.
    unsetenv("QV_CPU_LEVEL");
    PhysicsWorld* high = physics_world_create(&desc);
    EXPECT_EQ(physics_world_table(low)->level, 0u);
    EXPECT_EQ(physics_world_table(high)->level, (u32)os_cpu_level_detect());
    // The world's first word is the table of the build that created it.
    EXPECT_EQ(*(const PhysicsDispatchTable* const*)low, &qv_sse42::physics_level_table);
    physics_world_destroy(low);
    physics_world_destroy(high);
}

TEST(PhysicsDispatchDeathTest, a_build_with_another_world_size_stops_creation) {
    PhysicsDispatchTable table = dispatch_recording_table();
    // Eight bytes more than the baseline's 13632. The expected message also carries level 7 from
    // the recording table. EXPECT_DEATH runs the call in a child process, so the stop does not end
    // the test program.
    table.world_size = 13640;
    PhysicsWorldDesc desc = {};
    EXPECT_DEATH(physics_world_create_on(&table, &desc),
                 "assert triggered: PhysicsWorld is 13640 bytes at level 7, 13632 at the baseline");
}
