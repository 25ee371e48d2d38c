// Systems and their schedule: definition limits and redefinition, the task numbering and the
// dependencies of the flush's task graph (after transitive reduction), the schedule cache, and
// flush results that do not depend on the lane count.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Checks how systems are defined and how a queue of them becomes a graph of tasks, then runs real
// flushes through it. The graph tests define systems, queue them, build a schedule for some number
// of steps and read the dependency handles of single tasks. Within a step, tasks are numbered in
// queue order: a system's lanes first, then a join if it has more than one lane. The flush tests
// compare positions and totals between lane counts and watch the build counter to tell cache hits
// from rebuilds. The empty bodies are separate functions because a body identifies its system.
void sched_body_a(EcsRun*) {}
void sched_body_b(EcsRun*) {}
void sched_body_c(EcsRun*) {}

// Size and alignment are 4, matching the components that spawn_rows registers under the same
// names.
EcsQueryTerm comp(const char* name, u16 access, u16 op = ECS_OP_AND) {
    return EcsQueryTerm{4, 4, name, access, op, ECS_TERM_COMPONENT};
}
// Size and alignment stay 0 because the term only names the resource; its registration gives the
// size.
EcsQueryTerm res(const char* name, u16 access) {
    return EcsQueryTerm{0, 0, name, access, ECS_OP_AND, ECS_TERM_RESOURCE};
}

// The dependency handles of one task of the current schedule.
std::vector<u32> task_deps(EcsWorld* w, u32 handle) {
    // The dependencies of all tasks lie in one array. A task's own start at task_offsets[handle]
    // and run for task_counts[handle] entries, so a task that waits for nothing gives an empty
    // list.
    const EcsSchedule* s = &w->scheduler->current;
    std::vector<u32> out;
    for (u32 i = 0; i < s->task_counts[handle]; i++) out.push_back(s->task_deps[s->task_offsets[handle] + i]);
    return out;
}

void spawn_rows(EcsWorld* w, std::initializer_list<const char*> components, u32 n) {
    for (u32 i = 0; i < n; i++) {
        EcsEntity e = ecs_entity_create(w);
        // Looking the component up again for every entity gives the same id, so all n entities end
        // in one table.
        for (const char* c : components) ecs_add(w, e, ecs_test_component(w, c, 4));
    }
}

TEST(EcsSchedule, worked_numbering_of_move_count_draw_on_4_lanes_and_2_steps) {
    ecs_test_lanes(4, [](EcsWorld* w) {
        if (!is_main_thread()) return;
        spawn_rows(w, {"A"}, 8);
        EcsQueryTerm move[] = {comp("A", ECS_ACCESS_OUT)};
        EcsQueryTerm read[] = {comp("A", ECS_ACCESS_IN)};
        EcsSystem* m = ecs_system_define(w, sched_body_a, move, 1, ecs_schedule_multi, 0, "Move");
        EcsSystem* c = ecs_system_define(w, sched_body_b, read, 1, ecs_schedule_single, 0, "Count");
        EcsSystem* d = ecs_system_define(w, sched_body_c, read, 1, ecs_schedule_multi, 0, "Draw");
        // The queue order decides both the numbering and which of two conflicting systems goes
        // first.
        for (EcsSystem* s : {m, c, d}) ecs_system_queue(w, s->index);
        ecs_schedule_build(w, 2);
        const EcsSchedule* s = &w->scheduler->current;
        // Move takes 0 to 3 and its join 4, Count is 5 and needs no join, Draw takes 6 to 9 and
        // its join 10: 11 tasks.
        EXPECT_EQ(s->tasks_per_step, 11u);
        EXPECT_EQ(s->widths[0], 4);
        EXPECT_EQ(s->widths[1], 1);
        EXPECT_EQ(s->widths[2], 4);
        // The arguments are step, place in the queue and lane.
        EXPECT_EQ(ecs_schedule_task(w, 0, 1, 0), 5u);
        // Step 1 starts after the 11 tasks of step 0.
        EXPECT_EQ(ecs_schedule_task(w, 1, 0, 0), 11u);
        EXPECT_EQ(task_deps(w, 4), (std::vector<u32>{0, 1, 2, 3})) << "Move's join";
        EXPECT_EQ(task_deps(w, 5), (std::vector<u32>{4})) << "Count waits for all of Move";
        for (u32 j = 0; j < 4; j++) {
            // Move and Draw split the same table in the same way, so lane j reads only what lane j
            // wrote and need not wait for the join.
            EXPECT_EQ(task_deps(w, 6 + j), (std::vector<u32>{j})) << "Draw lane " << j << " after Move lane " << j;
            EXPECT_EQ(task_deps(w, 11 + j), (std::vector<u32>{6 + j, 5}))
                << "step 1 Move lane " << j << ": {4, 5, 6 + j} reduced, 5 already follows 4";
        }
        // Handle 16 is 11 + 5, Count in step 1, and 15 is 11 + 4, Move's join there. Waiting for
        // step 0's Count as well would add nothing, since Move's lanes in step 1 already follow
        // it.
        EXPECT_EQ(task_deps(w, 16), (std::vector<u32>{15})) << "step 1 Count: Move's step-1 join covers its own step 0";
    });
}

// More lanes than twice the queue: every join of a long schedule waits for exactly its own lanes,
// and no lane task of step 0 waits for anything.
TEST(EcsSchedule, joins_of_a_wide_system_over_many_steps_wait_for_their_own_lanes) {
    ecs_test_lanes(8, [](EcsWorld* w) {
        if (!is_main_thread()) return;
        spawn_rows(w, {"A"}, 8);
        // INOUT makes the system conflict with itself, so its steps have to follow one another.
        EcsQueryTerm t[] = {comp("A", ECS_ACCESS_INOUT)};
        EcsSystem* s = ecs_system_define(w, sched_body_a, t, 1, ecs_schedule_multi, 0, "wide");
        ASSERT_NE(s, nullptr);
        ecs_system_queue(w, s->index);
        const i32 steps = 300;
        ecs_schedule_build(w, steps);
        // 8 lanes and their join.
        ASSERT_EQ(w->scheduler->current.tasks_per_step, 9u);
        for (u32 j = 0; j < 8; j++) EXPECT_EQ(task_deps(w, j), std::vector<u32>{}) << "step 0 lane " << j;
        for (i32 step = 0; step < steps; step++) {
            // First handle of the step: step 2 has lanes 18 to 25 and join 26.
            u32 base = (u32)step * 9;
            std::vector<u32> lanes;
            for (u32 j = 0; j < 8; j++) lanes.push_back(base + j);
            ASSERT_EQ(task_deps(w, base + 8), lanes) << "join of step " << step;
        }
    });
}

// Two queued systems; what the second's lane 0 waits for in a one-step schedule on 2 lanes.
struct OrderCase {
    const char* what;
    // Room for two terms; first_count says how many are filled in, and the rest are zero.
    EcsQueryTerm first[2];
    i32 first_count;
    u32 first_kind;
    EcsQueryTerm second[2];
    i32 second_count;
    u32 second_kind;
    const char* tables;  // "shared" or "apart"
    // The first system has lanes 0 and 1 and join 2, so {0} means lane to lane, {2} means waiting
    // for the whole system and an empty list means no order at all.
    std::vector<u32> second_lane0_deps;
};

TEST(EcsSchedule, ordering_between_two_queued_systems) {
    // Lane to lane order needs both systems to split the rows alike. A balanced system hands rows
    // to whichever lane is free, and a resource is not split by rows, so where those conflict the
    // join is the dependency.
    const OrderCase cases[] = {
        {"writer then reader sharing a table: lane to lane",
         {comp("X", ECS_ACCESS_OUT)}, 1, ecs_schedule_multi, {comp("X", ECS_ACCESS_IN)}, 1, ecs_schedule_multi,
         "shared", {0}},
        {"writer then reader sharing no table: unordered",
         {comp("X", ECS_ACCESS_OUT), comp("P", ECS_ACCESS_IN)}, 2, ecs_schedule_multi,
         {comp("X", ECS_ACCESS_IN), comp("Q", ECS_ACCESS_IN)}, 2, ecs_schedule_multi, "apart", {}},
        {"extern_out writer: the reader waits for the join",
         {comp("P", ECS_ACCESS_IN), comp("X", ECS_ACCESS_EXTERN_OUT)}, 2, ecs_schedule_multi,
         {comp("X", ECS_ACCESS_IN)}, 1, ecs_schedule_multi, "shared", {2}},
        {"two readers: unordered",
         {comp("X", ECS_ACCESS_IN)}, 1, ecs_schedule_multi, {comp("X", ECS_ACCESS_IN)}, 1, ecs_schedule_multi,
         "shared", {}},
        {"resource out twice by multi systems: unordered (out promises disjoint writes)",
         {res("R", ECS_ACCESS_OUT)}, 1, ecs_schedule_multi, {res("R", ECS_ACCESS_OUT)}, 1, ecs_schedule_multi,
         "shared", {}},
        {"resource inout twice: the later waits for the earlier's join",
         {res("R", ECS_ACCESS_INOUT)}, 1, ecs_schedule_multi, {res("R", ECS_ACCESS_INOUT)}, 1, ecs_schedule_multi,
         "shared", {2}},
        {"resource out then a single reader: the join",
         {res("R", ECS_ACCESS_OUT)}, 1, ecs_schedule_multi, {res("R", ECS_ACCESS_IN)}, 1, ecs_schedule_single,
         "shared", {2}},
        {"resource reader then an out writer: the writer waits for the reader's join",
         {res("R", ECS_ACCESS_IN)}, 1, ecs_schedule_multi, {res("R", ECS_ACCESS_OUT)}, 1, ecs_schedule_multi,
         "shared", {2}},
        {"balanced writer: the reader waits for the join",
         {comp("X", ECS_ACCESS_OUT)}, 1, ecs_schedule_balanced, {comp("X", ECS_ACCESS_IN)}, 1, ecs_schedule_multi,
         "shared", {2}},
    };
    for (const OrderCase& c : cases) {
        ecs_test_lanes(2, [&](EcsWorld* w) {
            if (!is_main_thread()) return;
            // Registered for every case, including those that only use components, so that the
            // resource terms find their entry.
            ecs_resource_register(w, 8, 8, "R");
            if (cstr_eq(c.tables, "shared")) spawn_rows(w, {"X", "P", "Q"}, 4);
            else {
                // Both tables hold X, but the first system also needs P and the second Q. No table
                // matches both, so the write and the read of X never meet.
                spawn_rows(w, {"X", "P"}, 4);
                spawn_rows(w, {"X", "Q"}, 4);
            }
            EcsSystem* a = ecs_system_define(w, sched_body_a, c.first, c.first_count, c.first_kind, 0, "first");
            EcsSystem* b = ecs_system_define(w, sched_body_b, c.second, c.second_count, c.second_kind, 0, "second");
            // A refused definition gives null, and the index is read from both pointers next.
            ASSERT_TRUE(a && b) << c.what;
            ecs_system_queue(w, a->index);
            ecs_system_queue(w, b->index);
            ecs_schedule_build_one(w);
            // Place 1 in the queue, lane 0: handle 3 when the first system has two lanes and a
            // join.
            EXPECT_EQ(task_deps(w, ecs_schedule_task(w, 0, 1, 0)), c.second_lane0_deps) << c.what;
        });
    }
}

TEST(EcsSchedule, steps_below_one_build_an_empty_schedule) {
    ecs_test_lanes(1, [](EcsWorld* w) {
        EcsQueryTerm t[] = {comp("A", ECS_ACCESS_OUT)};
        EcsSystem* s = ecs_system_define(w, sched_body_a, t, 1, ecs_schedule_multi, 0, "s");
        ecs_system_queue(w, s->index);
        ecs_schedule_build(w, 0);
        EXPECT_EQ(w->scheduler->current.count, 0);
        // The queue is still there after the empty build, so the same system can be scheduled
        // again without queueing it.
        ecs_schedule_build(w, 2);
        EXPECT_EQ(w->scheduler->current.steps, 2);
        // With a single lane there is nothing to join, so a step is one task.
        EXPECT_EQ(w->scheduler->current.tasks_per_step, 1u);
    });
}

TEST(EcsSchedule, term_limits_at_definition) {
    static const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8",
                                  "c9", "c10", "c11", "c12", "c13", "c14", "c15", "c16"};
    static const char* resources[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"};
    struct Case {
        i32 components;
        i32 resources;
        // Sixteen terms, and eight resources among them, are still accepted. One more of either is
        // refused, and so is an empty list.
        bool accepted;
        const char* log;
    } cases[] = {
        {16, 0, true, nullptr},
        {8, 8, true, nullptr},
        {17, 0, false, "ecs: system 'limits' has 17 walked terms (at most 16), 0 of them resources or arrays (at most 8): refused"},
        {0, 9, false, "ecs: system 'limits' has 9 walked terms (at most 16), 9 of them resources or arrays (at most 8): refused"},
        {0, 0, false, "ecs: system 'limits' has 0 walked terms (at most 16), 0 of them resources or arrays (at most 8): refused"},
    };
    for (const Case& c : cases) {
        // A fresh world each time: in a shared one the body would already be defined, and the
        // first system would come back instead of a check of the new terms.
        EcsTestWorld w;
        std::vector<EcsQueryTerm> terms;
        for (i32 i = 0; i < c.components; i++) terms.push_back(comp(names[i], ECS_ACCESS_IN));
        for (i32 i = 0; i < c.resources; i++) {
            ecs_resource_register(w, 4, 4, resources[i]);
            terms.push_back(res(resources[i], ECS_ACCESS_IN));
        }
        // Starts after the resources are registered, so the single line counted below comes from
        // the definition.
        TestLogCapture log;
        EcsSystem* s = ecs_system_define(w, sched_body_a, terms.data(), (i32)terms.size(), ecs_schedule_multi, 0, "limits");
        EXPECT_EQ(s != nullptr, c.accepted) << c.components << " + " << c.resources;
        if (c.log) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, 3);
            EXPECT_EQ(log.last(), c.log);
            // A refusal leaves no half-made system behind.
            EXPECT_EQ(ecs_system_count(w), 0u);
        }
    }
}

TEST(EcsSchedule, define_keeps_the_first_record_and_redefine_replaces_it) {
    EcsTestWorld w;
    EcsQueryTerm a[] = {comp("A", ECS_ACCESS_OUT)};
    EcsQueryTerm b[] = {comp("B", ECS_ACCESS_IN), res("R", ECS_ACCESS_INOUT)};
    ecs_resource_register(w, 4, 4, "R");
    EcsSystem* s = ecs_system_define(w, sched_body_a, a, 1, ecs_schedule_multi, 0, "first");
    // The body is already known, so the first record comes back and the new terms, kind and name
    // are ignored.
    EXPECT_EQ(ecs_system_define(w, sched_body_a, b, 2, ecs_schedule_single, 0, "second"), s);
    EXPECT_STREQ(s->name, "first");
    EcsComponentIndex* ai = ecs_component_index_of(w, ecs_component_register(w, 4, 4, "A"));
    ASSERT_EQ(ai->writer_count, 1);
    // Marked valid by hand, without a build, so that the redefinition has something to clear.
    w->scheduler->cache[3].valid = 1;
    // The record is replaced in place: the pointer and the index stay the same, so handles held
    // elsewhere go on naming this system.
    EXPECT_EQ(ecs_system_redefine(w, sched_body_a, b, 2, ecs_schedule_single, 0, "second"), s);
    EXPECT_STREQ(s->name, "second");
    EXPECT_EQ(s->kind, (u32)ecs_schedule_single);
    EXPECT_EQ(s->index, 0);
    EXPECT_EQ(ai->writer_count, 0) << "the old terms left the conflict lists";
    // Only R counts here; the component B is walked by tables.
    EXPECT_EQ(s->array_access_count, 1);
    EXPECT_EQ(s->writes_outside, 1u) << "writes a resource";
    // R is the only resource in this world, so its id is 1.
    EXPECT_EQ(ecs_resource_entry(w, 1)->writer_count, 1);
    EXPECT_EQ(w->scheduler->cache[3].valid, 0u) << "redefinition invalidates the cache";
}

// ---- Flushes ----

struct FlushPos {
    f32 x;
};
struct FlushVel {
    f32 v;
};
struct FlushTotal {
    f64 sum;
    u32 lockstep_calls;
};

// The order matters: ecs_run_columns fills cols in term order, so cols[0] is the position and
// cols[1] the velocity.
EcsQueryTerm g_integrate_terms[] = {{4, 4, "FPos", ECS_ACCESS_INOUT, 0, 0}, {4, 4, "FVel", ECS_ACCESS_IN, 0, 0}};
EcsQueryTerm g_sum_terms[] = {{4, 4, "FPos", ECS_ACCESS_IN, 0, 0}, {0, 0, "FTotal", ECS_ACCESS_INOUT, 0, ECS_TERM_RESOURCE}};
EcsQueryTerm g_bump_terms[] = {{4, 4, "FVel", ECS_ACCESS_INOUT, 0, 0}};

void flush_integrate(EcsRun* run) {
    void* cols[2];
    ecs_run_columns(run, g_integrate_terms, 2, cols);
    FlushPos* p = (FlushPos*)cols[0];
    const FlushVel* v = (const FlushVel*)cols[1];
    // A run covers only its own share of rows, so the loop ends at row_count and not at the size
    // of the table.
    for (i32 i = 0; i < run->row_count; i++) p[i].x += v[i].v * run->dt;
}
void flush_bump(EcsRun* run) {
    void* cols[1];
    ecs_run_columns(run, g_bump_terms, 1, cols);
    FlushVel* v = (FlushVel*)cols[0];
    // The amount depends on the row's place in the whole walk, not in this run: row 4 adds 1 + 4 %
    // 3 = 2 whichever lane claims it. Using i alone would make the result depend on how the rows
    // were divided.
    for (i32 i = 0; i < run->row_count; i++) v[i].v += 1.0f + (f32)((run->row_base + run->first_row + (u32)i) % 3);
}
void flush_sum(EcsRun* run) {
    void* cols[2];
    ecs_run_columns(run, g_sum_terms, 2, cols);
    const FlushPos* p = (const FlushPos*)cols[0];
    FlushTotal* total = (FlushTotal*)cols[1];
    // The system is single, so one lane adds the rows in a fixed order and the sum can be compared
    // between lane counts.
    for (i32 i = 0; i < run->row_count; i++) total->sum += p[i].x;
}

// Positions after three flushes of bump (balanced), integrate (multi) and sum (single).
std::vector<f32> flush_positions(u32 lanes, f64* total_out, u32* builds_out) {
    std::vector<f32> out;
    ecs_test_lanes(lanes, [&](EcsWorld* w) {
        static FlushTotal total;
        if (is_main_thread()) {
            // The total is static and would otherwise carry over from the previous lane count.
            total = {};
            u32 id = ecs_resource_declare(w, "FTotal");
            // The declaration alone has no storage, and a system whose resource has none is
            // skipped, so the total is bound before the first flush.
            ecs_resource_bind(w, id, &total);
            u64 pos = ecs_component_register(w, 4, 4, "FPos");
            u64 vel = ecs_component_register(w, 4, 4, "FVel");
            u64 tag = ecs_component_register(w, 0, 0, "FTag");
            for (u32 i = 0; i < 300; i++) {
                EcsEntity e = ecs_entity_create(w);
                FlushPos p = {(f32)i};
                FlushVel v = {(f32)(i % 7)};
                ecs_set(w, e, pos, &p);
                ecs_set(w, e, vel, &v);
                // Every third entity moves to a second table, 100 of the 300, so the systems have
                // to walk and split more than one table.
                if (i % 3 == 0) ecs_add(w, e, tag);
            }
            // Nothing is queued by hand, so the flushes use the automatic queue.
            ecs_system_define(w, flush_bump, g_bump_terms, 1, ecs_schedule_balanced, 0, "bump");
            ecs_system_define(w, flush_integrate, g_integrate_terms, 2, ecs_schedule_multi, 0, "integrate");
            ecs_system_define(w, flush_sum, g_sum_terms, 2, ecs_schedule_single, 0, "sum");
        }
        // Holds the other lanes back until entities and systems exist; after it, all lanes call
        // the flush together.
        LANE_SYNC();
        for (u32 f = 0; f < 3; f++) ecs_flush(w, 0.5f);
        if (is_main_thread()) {
            *builds_out = w->scheduler->builds;
            *total_out = total.sum;
            u64 pos = ecs_component_find_by_name(w, "FPos");
            EcsEntity first = ecs_entity_make(ECS_FIRST_ENTITY_INDEX + 1, 0);
            // Read by entity and not by table row, so element i is the same entity for every lane
            // count. This relies on the 300 entities having consecutive handles.
            for (u32 i = 0; i < 300; i++) out.push_back(((FlushPos*)ecs_get(w, first + i, pos))->x);
        }
    });
    return out;
}

TEST(EcsSchedule, flush_results_are_equal_on_1_2_4_and_8_lanes) {
    f64 total1 = 0;
    u32 builds = 0;
    // One lane has no division of rows and serves as the reference for the others.
    std::vector<f32> one = flush_positions(1, &total1, &builds);
    ASSERT_EQ(one.size(), 300u);
    EXPECT_EQ(builds, 1u) << "the same queue three times: one build, then cache hits";
    // Entity 0: velocity 0 bumped by 1, 2 (or 3) per flush, integrated over dt 0.5.
    EXPECT_NE(one[0], 0.0f);
    for (u32 lanes : {2u, 4u, 8u}) {
        f64 total = 0;
        std::vector<f32> got = flush_positions(lanes, &total, &builds);
        // The floats are compared exactly, which works because each entity goes through the same
        // additions whichever lane holds it.
        EXPECT_EQ(got, one) << lanes << " lanes";
        EXPECT_DOUBLE_EQ(total, total1) << lanes << " lanes";
    }
}

TEST(EcsSchedule, cache_hits_an_unchanged_queue_and_rebuilds_a_changed_one) {
    ecs_test_lanes(2, [](EcsWorld* w) {
        // Static, so that the pointers the main lane stores are shared by all lanes.
        static EcsSystem* a;
        static EcsSystem* b;
        if (is_main_thread()) {
            spawn_rows(w, {"A"}, 4);
            EcsQueryTerm t[] = {comp("A", ECS_ACCESS_INOUT)};
            a = ecs_system_define(w, sched_body_a, t, 1, ecs_schedule_multi, 0, "a");
            b = ecs_system_define(w, sched_body_b, t, 1, ecs_schedule_multi, 0, "b");
            EXPECT_TRUE(a && b);
        }
        LANE_SYNC();
        struct Step {
            std::vector<i32> queue;  // empty: the automatic queue
            // Total builds so far. Automatic, {1} and {1, 0} each build once, giving 3. {0, 1} is
            // the same queue as the automatic one and hits, and the last {1, 0} hits too, so
            // several schedules are kept at a time and order is part of the key.
            u32 builds;
        } steps[] = {{{}, 1}, {{}, 1}, {{1}, 2}, {{1}, 2}, {{1, 0}, 3}, {{0, 1}, 3}, {{1, 0}, 3}};
        for (const Step& s : steps) {
            if (is_main_thread())
                for (i32 i : s.queue) ecs_system_queue(w, i);
            ecs_flush(w, 0.0f);
            if (is_main_thread()) {
                // A flush uses up the queue: were {1} still there when it is queued again, the
                // queue would have changed and the count would go to 3.
                EXPECT_EQ(w->scheduler->builds, s.builds);
            }
        }
        if (is_main_thread()) {
            spawn_rows(w, {"A", "B"}, 1);  // a new table changes the key
        }
        ecs_flush(w, 0.0f);
        if (is_main_thread()) {
            // The queue is the automatic one, built in the first step, but the table A+B is new,
            // so the old schedule no longer applies.
            EXPECT_EQ(w->scheduler->builds, 4u);
        }
    });
}

}  // namespace
