// System tasks: how each kind spreads rows over lanes (multi slices, single on one lane, balanced
// claims, lockstep on every lane, once bodies), the flush's passes and steps, and the change ticks
// a multi system's query sees after it ran.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_test_util.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

namespace {

struct BodyCall {
    u32 lane;
    u32 row_base;
    u32 first_row;
    i32 row_count;
    bool has_table;
};

std::mutex g_body_calls_lock;
std::vector<BodyCall> g_body_calls;

void record_body_call(EcsRun* run) {
    std::lock_guard<std::mutex> lock(g_body_calls_lock);
    g_body_calls.push_back({run->lane, run->row_base, run->first_row, run->row_count, run->table != nullptr});
}

void task_spawn(EcsWorld* w, const char* second, u32 n) {
    u64 a = ecs_component_register(w, 4, 4, "TA");
    u64 b = second ? ecs_component_register(w, 4, 4, second) : 0;
    for (u32 i = 0; i < n; i++) {
        EcsEntity e = ecs_entity_create(w);
        ecs_add(w, e, a);
        if (b) ecs_add(w, e, b);
    }
}

EcsQueryTerm g_ta_in[] = {{4, 4, "TA", ECS_ACCESS_IN, 0, 0}};
EcsQueryTerm g_res_only[] = {{0, 0, "TRes", ECS_ACCESS_IN, 0, ECS_TERM_RESOURCE}};

// Runs one flush of one system of `kind` over the tables made by make(w) on `lanes` lanes.
std::vector<BodyCall> run_kind(u32 lanes, u32 kind, const EcsQueryTerm* terms, void (*make)(EcsWorld*)) {
    g_body_calls.clear();
    ecs_test_lanes(lanes, [&](EcsWorld* w) {
        if (is_main_thread()) {
            static u64 storage;
            ecs_resource_bind(w, ecs_resource_declare(w, "TRes"), &storage);
            make(w);
            ecs_system_define(w, record_body_call, terms, 1, kind, 0, "kind");
        }
        LANE_SYNC();
        ecs_flush(w, 0.0f);
    });
    return g_body_calls;
}

TEST(EcsTask, multi_calls_only_lanes_whose_slice_has_rows) {
    auto calls = run_kind(4, ecs_schedule_multi, g_ta_in, [](EcsWorld* w) { task_spawn(w, nullptr, 2); });
    ASSERT_EQ(calls.size(), 2u);
    std::set<u32> lanes;
    for (const BodyCall& c : calls) {
        lanes.insert(c.lane);
        EXPECT_EQ(c.row_count, 1);
        EXPECT_EQ(c.first_row, c.lane);
    }
    EXPECT_EQ(lanes, (std::set<u32>{0, 1}));
}

TEST(EcsTask, single_walks_both_tables_on_one_lane_with_row_base) {
    auto calls = run_kind(4, ecs_schedule_single, g_ta_in, [](EcsWorld* w) {
        task_spawn(w, nullptr, 3);
        task_spawn(w, "TB", 5);
    });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].row_base, 0u);
    EXPECT_EQ(calls[0].row_count, 3);
    EXPECT_EQ(calls[1].row_base, 3u);
    EXPECT_EQ(calls[1].row_count, 5);
    EXPECT_EQ(calls[0].lane, calls[1].lane);
}

TEST(EcsTask, balanced_visits_every_row_once_in_chunks_of_64) {
    auto calls = run_kind(4, ecs_schedule_balanced, g_ta_in, [](EcsWorld* w) {
        task_spawn(w, nullptr, 600);
        task_spawn(w, "TB", 400);
    });
    std::vector<u32> seen(1000, 0);
    for (const BodyCall& c : calls) {
        EXPECT_LE(c.row_count, 64);
        for (i32 r = 0; r < c.row_count; r++) seen[c.row_base + c.first_row + (u32)r]++;
    }
    for (u32 r = 0; r < 1000; r++) ASSERT_EQ(seen[r], 1u) << "row " << r;
}

TEST(EcsTask, once_bodies_run_per_lane_task_without_rows) {
    struct Case {
        u32 kind;
        size_t calls;
    } cases[] = {{ecs_schedule_single, 1}, {ecs_schedule_multi, 3}, {ecs_schedule_balanced, 3}, {ecs_schedule_lockstep, 3}};
    for (const Case& c : cases) {
        auto calls = run_kind(3, c.kind, g_res_only, [](EcsWorld*) {});
        ASSERT_EQ(calls.size(), c.calls) << ecs_report_kind_name(c.kind);
        std::set<u32> lanes;
        for (const BodyCall& b : calls) {
            EXPECT_EQ(b.row_count, 1);
            EXPECT_FALSE(b.has_table);
            lanes.insert(b.lane);
        }
        EXPECT_EQ(lanes.size(), c.calls) << "one call per lane";
    }
}

TEST(EcsTask, lane_range_splits_10_items_over_4_lanes_3_3_2_2) {
    EcsRun run = {};
    run.lane_count = 4;
    u32 expect[][2] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
    for (u8 lane = 0; lane < 4; lane++) {
        run.lane = lane;
        u64 r = ecs_run_lane_range(&run, 10);
        EXPECT_EQ((u32)r, expect[lane][0]);
        EXPECT_EQ((u32)(r >> 32), expect[lane][1]);
        EXPECT_EQ(run.first_row, expect[lane][0]);
        EXPECT_EQ((u32)run.row_count, expect[lane][1] - expect[lane][0]);
    }
}

std::atomic<u32> g_step_runs;
void count_run(EcsRun*) {
    g_step_runs++;
}

TEST(EcsTask, flush_steps_passes_and_commands) {
    // steps 0: no system runs, commands still apply; a system queued twice runs once per step;
    // apply_commands_per_step makes one pass a step, applying the commands after each.
    ecs_test_lanes(2, [](EcsWorld* w) {
        static EcsSystem* s;
        static u64 marker;
        if (is_main_thread()) {
            g_step_runs = 0;
            static u64 storage;
            ecs_resource_bind(w, ecs_resource_declare(w, "TRes"), &storage);
            s = ecs_system_define(w, count_run, g_res_only, 1, ecs_schedule_single, 0, "counter");
            marker = ecs_component_register(w, 4, 4, "Marker");
        }
        LANE_SYNC();
        struct Case {
            i32 steps;
            i32 per_step;
            u32 runs;
        } cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 0, 3}, {3, 1, 3}, {1, 1, 1}};
        for (const Case& c : cases) {
            if (is_main_thread()) {
                g_step_runs = 0;
                ecs_system_queue(w, s->index);
                ecs_system_queue(w, s->index);
            }
            EcsFlushOptions o = {0.0f, c.steps, c.per_step};
            ecs_flush_ex(w, &o);
            if (is_main_thread()) {
                EXPECT_EQ(g_step_runs.load(), c.runs) << c.steps << " steps, per-step " << c.per_step;
            }
        }
        // Commands recorded inside a region around a flush with steps 0 apply at the region's end.
        ecs_begin(w);
        static EcsEntity made;
        if (is_main_thread()) {
            made = ecs_entity_create(w);
            u32 v = 7;
            ecs_set(w, made, marker, &v);
        }
        EcsFlushOptions none = {0.0f, 0, 0};
        ecs_flush_ex(w, &none);
        ecs_end(w);
        if (is_main_thread()) {
            ASSERT_TRUE(ecs_is_alive(w, made));
            EXPECT_EQ(*(u32*)ecs_get(w, made, marker), 7u);
        }
    });
}

TEST(EcsTask, per_step_commands_inside_a_region_log_and_make_one_pass) {
    ecs_test_lanes(1, [](EcsWorld* w) {
        TestLogCapture log;
        ecs_begin(w);
        EcsFlushOptions o = {0.0f, 3, 1};
        ecs_flush_ex(w, &o);
        ecs_end(w);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, 3);
        EXPECT_EQ(log.last(),
                  "ecs_flush_ex: apply_commands_per_step inside ecs_begin/ecs_end; the region's ecs_end applies them");
    });
}

EcsQueryTerm g_tick_terms[] = {{4, 4, "TA", ECS_ACCESS_INOUT, 0, 0}};
void tick_writer(EcsRun* run) {
    u32 written[] = {1};
    ecs_run_mark_written(run, g_tick_terms, 1, written);
}

TEST(EcsTask, a_multi_system_ignores_its_own_writes_but_sees_later_ones) {
    ecs_test_lanes(2, [](EcsWorld* w) {
        static EcsSystem* s;
        if (is_main_thread()) {
            task_spawn(w, nullptr, 10);
            s = ecs_system_define(w, tick_writer, g_tick_terms, 1, ecs_schedule_multi, 0, "writer");
        }
        LANE_SYNC();
        ecs_flush(w, 0.0f);
        if (is_main_thread()) {
            EXPECT_FALSE(ecs_query_changed(s->query)) << "its own writes are not changes to it";
            EcsEntity e = ecs_entity_make(ECS_FIRST_ENTITY_INDEX + 1, 0);
            ecs_modified(w, e, ecs_component_register(w, 4, 4, "TA"));
            EXPECT_TRUE(ecs_query_changed(s->query)) << "a later write is";
        }
    });
}

}  // namespace

namespace {

// Long enough that lanes without work give up spinning and park.
template <int N>
void grow_body(EcsRun*) {
    u64 until = os_now_ns() + 50000;
    while (os_now_ns() < until) {
    }
    g_step_runs++;
}

template <int... N>
void define_grow(EcsWorld* w, std::integer_sequence<int, N...>) {
    (ecs_system_define(w, grow_body<N>, g_res_only, 1, N % 2 ? ecs_schedule_single : ecs_schedule_multi, 0, "grow"),
     ...);
}

TEST(EcsTask, a_flush_that_outgrows_the_task_queue_still_runs_every_system) {
    // The lanes read the queue's counters before its entry barrier: growing it while they wait
    // there once left one lane parked on the old counters and the flush hung.
    ecs_test_lanes(4, [](EcsWorld* w) {
        if (is_main_thread()) {
            g_step_runs = 0;
            static u64 storage;
            ecs_resource_bind(w, ecs_resource_declare(w, "TRes"), &storage);
            define_grow(w, std::make_integer_sequence<int, 40>());
        }
        LANE_SYNC();
        ecs_flush(w, 0.0f);
        EcsFlushOptions three = {0.0f, 3, 0};
        ecs_flush_ex(w, &three);
        if (is_main_thread()) {
            EXPECT_EQ(g_step_runs.load(), 4u * (20 * 4 + 20));
        }
    });
}

TEST(EcsTask, flushes_of_thousands_of_tasks_run_every_step) {
    // 16 lanes, one system. Single over 4000 steps: the queue's reservation bound (lanes + 1) x
    // steps passes its largest size while the 4000 tasks fit, and the queue must not grow once
    // the lanes wait at its entry barrier. Multi over 400 steps: 6800 tasks, whose dependency
    // reduction must not take the square of the whole task count from the temporary arena.
    struct Case {
        u32 kind;
        i32 steps;
        u32 runs;
    };
    static const Case cases[] = {{ecs_schedule_single, 4000, 4000}, {ecs_schedule_multi, 400, 400 * 16}};
    for (const Case& c : cases) {
        static const Case* now;
        now = &c;
        ecs_test_lanes(16, [](EcsWorld* w) {
            if (is_main_thread()) {
                g_step_runs = 0;
                static u64 storage;
                ecs_resource_bind(w, ecs_resource_declare(w, "TRes"), &storage);
                ecs_system_define(w, count_run, g_res_only, 1, now->kind, 0, "counter");
            }
            LANE_SYNC();
            EcsFlushOptions many = {0.0f, now->steps, 0};
            ecs_flush_ex(w, &many);
            if (is_main_thread()) {
                EXPECT_EQ(g_step_runs.load(), now->runs) << now->steps << " steps";
            }
        });
    }
}

}  // namespace
