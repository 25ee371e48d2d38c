// ecs_bench: the entity component system against plain-array limits measured in the same process
// (no independent ECS is packaged for the target system). Each row runs interleaved rounds of
// ours and the plain form on the same data, checks both outputs, and reports the medians and the
// ratio beside its limit:
//   foreach:    1M entities of two components through ECS_FOREACH on 1/2/4/8 lanes, against a loop
//               over two arrays of the same records split the same way: ours/plain <= 1.2;
//   spawn:      a 1M spawn block (two columns) against memcpy of its column bytes into fresh
//               memory: memcpy/ours >= 0.5;
//   create:     create then destroy 1M ids against a plain index free list: ours/plain <= 3;
//   moves:      100k moves between tables, with the row bytes they copied and memcpy of as many;
//   flush:      a cached flush of 200 systems on 8 lanes against one 8-lane lane_sync round trip:
//               flush/sync <= 20; the schedule build of the same 200 systems is reported;
//   balanced:   a balanced system over an uneven table mix, 8 lanes against 1: the speed-up.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <utility>
#include <vector>

#include "app/app.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_system.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"

// Worlds register console commands and read frame statistics from the engine skeleton.
const QvAppConfig qv_app_config = {.name = "ecs bench"};

namespace {

// Rounds alternate which side goes first, so with seven rounds one side leads four times and the
// other three. The number also feeds checks: the foreach test expects y to be 2 * 7 = 14 at the
// end.
constexpr u32 kRounds = 7;
// 1,048,576 rows. Indices stay below 2^24, so storing them in an f32, and adding small whole
// numbers to them, is exact and the outputs can be compared with ==.
constexpr u32 kEntities = 1u << 20;

// Eight bytes aligned to four: this must match the 8, 4 given to each registration and query term
// that uses it.
struct V2 {
    f32 x, y;
};

// A million entities need more than the default 32 MiB world arena (slots, dense ids, columns).
static EcsWorld* big_world(void) {
    // The caller owns the world and has to destroy it.
    EcsWorldDesc desc = {};
    desc.arena_reserve = QV_MB(512);
    return ecs_world_create(&desc);
}

// The steady clock does not jump when the wall clock is set, so the difference of two readings is
// a true duration.
static double now_ns() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void report(benchmark::State& state, std::vector<double> ours, std::vector<double> plain, bool plain_over_ours,
                   double limit, const BenchLoad* load, unsigned threads) {
    double o = bench_median(ours), p = bench_median(plain);
    state.counters["ours_ms"] = o / 1e6;
    state.counters["plain_ms"] = p / 1e6;
    double ratio = plain_over_ours ? p / o : o / p;
    state.counters[plain_over_ours ? "plain/ours" : "ours/plain"] = ratio;
    state.counters["limit"] = limit;
    // Shown as 1 or 0. A missed limit does not fail the row; only the callers' output checks do
    // that, through SkipWithError.
    state.counters["holds"] = plain_over_ours ? ratio >= limit : ratio <= limit;
    bench_load_report(state, load, threads);
    // Manual time is in seconds. The rows run a single benchmark iteration, so the time printed
    // for a row is the median of ours and not the sum of the rounds.
    state.SetIterationTime(o / 1e9);
}

// The order matters: ecs_iter_column is asked for column 0 as the written position and column 1 as
// the read velocity. The names must equal the registered ones.
const EcsQueryTerm kTerms[] = {{8, 4, "Pos", ECS_ACCESS_INOUT, ECS_OP_AND, 0},
                               {8, 4, "Vel", ECS_ACCESS_IN, ECS_OP_AND, 0}};

static void BM_ecs_foreach_vs_plain_arrays(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    // ours and plain are references into times, so the samples that bench_lane_rounds files under
    // index 0 or 1 are the ones reported below.
    std::vector<double> times[2], &ours = times[0], &plain = times[1];
    bool ok = true;
    for (auto _ : state) {
        // The lambda body runs once per lane. These statics are one copy for all lanes: the main
        // thread sets them and the others read them after the next LANE_SYNC.
        static EcsWorld* world;
        static V2 *plain_pos, *plain_vel;
        bench_run_lanes(lanes, [&](u32) {
            if (is_main_thread()) {
                world = big_world();
                u64 pos = ecs_component_register(world, 8, 4, "Pos");
                u64 vel = ecs_component_register(world, 8, 4, "Vel");
                std::vector<V2> p(kEntities), v(kEntities);
                // Each update adds (1, 2), so after seven rounds row i must hold (i + 7, 14).
                for (u32 i = 0; i < kEntities; i++) p[i] = {(f32)i, 0}, v[i] = {1, 2};
                EcsSpawnColumn cols[] = {{pos, p.data(), 0, nullptr, nullptr}, {vel, v.data(), 0, nullptr, nullptr}};
                EcsSpawnBlock block = {nullptr, nullptr, kEntities, cols, 2};
                ecs_spawn_block(world, &block);
                // The plain arrays live on the heap because p and v go out of scope at the end of
                // this block, before the rounds run.
                plain_pos = (V2*)malloc(sizeof(V2) * kEntities);
                plain_vel = (V2*)malloc(sizeof(V2) * kEntities);
                memcpy(plain_pos, p.data(), sizeof(V2) * kEntities);
                memcpy(plain_vel, v.data(), sizeof(V2) * kEntities);
            }
            // Holds the other lanes back until the world and the plain arrays exist.
            LANE_SYNC();
            bench_lane_rounds(kRounds, &load, times, [&](u32 which) {
                if (which == 0) {
                    ECS_FOREACH(world, it, kTerms, 2) {
                        V2* p = (V2*)ecs_iter_column(&it, 0);
                        const V2* v = (const V2*)ecs_iter_column(&it, 1);
                        for (i32 i = 0; i < it.row_count; i++) {
                            p[i].x += v[i].x;
                            p[i].y += v[i].y;
                        }
                    }
                } else {
                    // Each lane updates only its own slice of the indices, so no two lanes write
                    // the same row and no locking is needed.
                    u64 r = LANE_RANGE(kEntities);
                    for (u32 i = range_begin(r); i < range_end(r); i++) {
                        plain_pos[i].x += plain_vel[i].x;
                        plain_pos[i].y += plain_vel[i].y;
                    }
                }
            });
            // All lanes must be done with their rows before the main thread compares them and
            // frees the memory.
            LANE_SYNC();
            if (is_main_thread()) {
                // Both sides ran the same updates: every position must agree.
                u64 pos = ecs_component_register(world, 8, 4, "Pos");
                // The block's row i has entity index ECS_FIRST_ENTITY_INDEX + 1 + i and generation
                // 0, so this is its first entity. All rows carry the same two components and share
                // one table, so finding one entity's table finds the whole column.
                EcsTable* t = ecs_entity_table(world, ecs_entity_make(ECS_FIRST_ENTITY_INDEX + 1, 0));
                V2* p = (V2*)ecs_table_column(t, pos, nullptr);
                // Stops at the first mismatch, because ok is part of the loop condition.
                for (u32 i = 0; i < kEntities && ok; i++)
                    ok = p[i].x == plain_pos[i].x && p[i].y == plain_pos[i].y && p[i].y == 2.0f * kRounds;
                ecs_world_destroy(world);
                free(plain_pos);
                free(plain_vel);
            }
        });
    }
    if (!ok) state.SkipWithError("the loops' outputs differ");
    report(state, ours, plain, false, 1.2, &load, lanes);
}
BENCHMARK(BM_ecs_foreach_vs_plain_arrays)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

static void BM_ecs_spawn_block_vs_memcpy(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, plain;
    std::vector<V2> p(kEntities), v(kEntities);
    // Velocity y holds the row number, so reading the last row's y on either side shows that the
    // copy reached the end.
    for (u32 i = 0; i < kEntities; i++) p[i] = {(f32)i, 1}, v[i] = {2, (f32)i};
    bool ok = true;
    for (auto _ : state) {
        for (u32 round = 0; round < kRounds; round++) {
            for (u32 side = 0; side < 2; side++) {
                bench_load_sample(&load);
                // Round 0 runs ours then plain, round 1 plain then ours, and so on, so a slow
                // drift of the machine's speed does not favour one side.
                if ((side ^ (round & 1)) == 0) {
                    EcsWorld* w = big_world();
                    u64 pos = ecs_component_register(w, 8, 4, "Pos");
                    u64 vel = ecs_component_register(w, 8, 4, "Vel");
                    EcsSpawnColumn cols[] = {{pos, p.data(), 0, nullptr, nullptr},
                                             {vel, v.data(), 0, nullptr, nullptr}};
                    EcsSpawnBlock block = {nullptr, nullptr, kEntities, cols, 2};
                    // Creating the world and registering the components stay outside the timed
                    // part; only the block spawn is measured. A new world per round keeps one
                    // round's rows out of the next.
                    double t0 = now_ns();
                    ecs_spawn_block(w, &block);
                    ours.push_back(now_ns() - t0);
                    EcsEntity last = ecs_entity_make(ECS_FIRST_ENTITY_INDEX + kEntities, 0);
                    // The two registered components count as entities too, hence the + 2. The
                    // create benchmark below registers none and expects exactly kEntities.
                    ok &= ecs_entity_count(w) == (i32)kEntities + 2 &&
                          ((V2*)ecs_get(w, last, vel))->y == (f32)(kEntities - 1);
                    ecs_world_destroy(w);
                } else {
                    // The allocations are timed along with the copies, since a spawn also has to
                    // find room for its columns. The frees come after the clock is read.
                    double t0 = now_ns();
                    V2* dp = (V2*)malloc(sizeof(V2) * kEntities);
                    V2* dv = (V2*)malloc(sizeof(V2) * kEntities);
                    memcpy(dp, p.data(), sizeof(V2) * kEntities);
                    memcpy(dv, v.data(), sizeof(V2) * kEntities);
                    plain.push_back(now_ns() - t0);
                    ok &= dv[kEntities - 1].y == (f32)(kEntities - 1);
                    free(dp);
                    free(dv);
                }
            }
        }
    }
    if (!ok) state.SkipWithError("a spawn or copy came out wrong");
    report(state, ours, plain, true, 0.5, &load, 1);
}
BENCHMARK(BM_ecs_spawn_block_vs_memcpy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The plain form: generations by index and a stack of free indices, last freed first.
struct PlainIds {
    // An id packs the index in its low 32 bits and the generation in its high 32 bits. The entry
    // here is the generation that a live id for that index must carry.
    std::vector<u32> generation;
    std::vector<u32> free;
    // Reuses the last freed index if there is one, otherwise appends a new one. The first create
    // returns 0; after destroy(0) the next create returns index 0 with generation 1, which is
    // 4294967296.
    u64 create() {
        if (!free.empty()) {
            u32 i = free.back();
            free.pop_back();
            return (u64)i | (u64)generation[i] << 32;
        }
        generation.push_back(0);
        // A new index has generation 0, so the bare index is already the complete id.
        return generation.size() - 1;
    }
    void destroy(u64 id) {
        u32 i = (u32)id;
        // Ignores an index that was never handed out and a stale id. Destroying the same id twice
        // therefore pushes its index only once; a second push would hand one index to two owners.
        if (i >= generation.size() || generation[i] != (u32)(id >> 32)) return;
        // Raising the generation on destroy is what makes ids still held for this index stale.
        generation[i]++;
        free.push_back(i);
    }
};

static void BM_ecs_create_destroy_vs_free_list(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, plain;
    std::vector<u64> ids(kEntities);
    // The world and the plain list are kept across rounds, so from each side's second pass on,
    // creation draws on ids freed by the pass before.
    EcsWorld* w = big_world();
    PlainIds plain_ids;
    // Reserved up front so that vector growth does not land in the plain side's timed loops.
    plain_ids.generation.reserve(kEntities);
    plain_ids.free.reserve(kEntities);
    bool ok = true;
    for (auto _ : state) {
        for (u32 round = 0; round < kRounds; round++) {
            for (u32 side = 0; side < 2; side++) {
                bench_load_sample(&load);
                double t0 = now_ns();
                if ((side ^ (round & 1)) == 0) {
                    for (u32 i = 0; i < kEntities; i++) ids[i] = ecs_entity_create(w);
                    ok &= ecs_entity_count(w) == (i32)kEntities;
                    for (u32 i = 0; i < kEntities; i++) ecs_entity_destroy(w, ids[i], nullptr);
                    ours.push_back(now_ns() - t0);
                    ok &= ecs_entity_count(w) == 0;
                } else {
                    for (u32 i = 0; i < kEntities; i++) ids[i] = plain_ids.create();
                    for (u32 i = 0; i < kEntities; i++) plain_ids.destroy(ids[i]);
                    plain.push_back(now_ns() - t0);
                    // Every index is back on the stack and none was added beyond the first
                    // million, so later rounds reuse the same set and stay within the reserve.
                    ok &= plain_ids.free.size() == kEntities;
                }
            }
        }
    }
    ecs_world_destroy(w);
    if (!ok) state.SkipWithError("the id counts came out wrong");
    report(state, ours, plain, false, 3.0, &load, 1);
}
BENCHMARK(BM_ecs_create_destroy_vs_free_list)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_ecs_moves_between_tables(benchmark::State& state) {
    constexpr u32 kMoves = 100000;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, plain;
    bool ok = true;
    u64 row_bytes = 0;
    for (auto _ : state) {
        EcsWorld* w = ecs_world_create_default();
        u64 pos = ecs_component_register(w, 8, 4, "Pos");
        u64 vel = ecs_component_register(w, 8, 4, "Vel");
        u64 tag = ecs_component_register(w, 4, 4, "Hp");
        std::vector<EcsEntity> ids(kMoves);
        V2 one = {1, 2};
        for (u32 i = 0; i < kMoves; i++) {
            // Built outside the timed part: every entity starts with both components and without
            // Hp, the state the first pass needs.
            ids[i] = ecs_entity_create(w);
            ecs_set(w, ids[i], pos, &one);
            ecs_set(w, ids[i], vel, &one);
        }
        // A move copies the row's elements and its entity id.
        row_bytes = (u64)kMoves * (8 + 8 + 8);
        std::vector<u8> src(row_bytes), dst(row_bytes);
        for (u32 round = 0; round < kRounds; round++) {
            for (u32 side = 0; side < 2; side++) {
                bench_load_sample(&load);
                double t0 = now_ns();
                if ((side ^ (round & 1)) == 0) {
                    // Ours runs once per round, so even rounds add the tag and odd rounds remove
                    // it. The alternation has to stay: a second add in a row would find the tag
                    // already there, and no entity would change table.
                    bool add = (round & 1) == 0;
                    for (u32 i = 0; i < kMoves; i++) add ? ecs_add(w, ids[i], tag) : ecs_remove(w, ids[i], tag);
                    ours.push_back(now_ns() - t0);
                    // The last entity shows that the pass reached the end, and the first one's
                    // velocity shows that its data came along in the move.
                    ok &= ecs_has(w, ids[kMoves - 1], tag) == add && ((V2*)ecs_get(w, ids[0], vel))->y == 2;
                } else {
                    memcpy(dst.data(), src.data(), row_bytes);
                    plain.push_back(now_ns() - t0);
                    ok &= dst[row_bytes - 1] == src[row_bytes - 1];
                }
            }
        }
        ecs_world_destroy(w);
    }
    if (!ok) state.SkipWithError("the moves came out wrong");
    state.counters["moves"] = kMoves;
    state.counters["row_bytes"] = (double)row_bytes;
    // For example, a median of 10 ms over 100,000 moves is 100 ns per move.
    state.counters["ns_per_move"] = bench_median(ours) / kMoves;
    report(state, ours, plain, false, 0.0, &load, 1);
    // This row has no limit. The 0.0 passed above only fills the parameter, so the two counters
    // that report derives from it are taken out again.
    state.counters.erase("limit");
    state.counters.erase("holds");
}
BENCHMARK(BM_ecs_moves_between_tables)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Systems ----

constexpr u32 kSystems = 200;
static const char* const kChainNames[8] = {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7"};

// Each N gives a separate function with its own pair of components, so the 200 systems have 200
// distinct bodies.
template <int N>
static void chain_body(EcsRun* run) {
    // Light work a row: the cost under test is the schedule and the task queue.
    void* columns[2];
    // These terms must stay equal to those define_chain registers for the same N. System N writes
    // C(N % 8) and reads C((N + 3) % 8), which always differ: system 6 writes C6 and reads C1.
    // Systems eight apart write the same component, so the schedule has real conflicts to order.
    EcsQueryTerm terms[2] = {{4, 4, kChainNames[N % 8], ECS_ACCESS_INOUT, 0, 0},
                             {4, 4, kChainNames[(N + 3) % 8], ECS_ACCESS_IN, 0, 0}};
    ecs_run_columns(run, terms, 2, columns);
    u32* out = (u32*)columns[0];
    const u32* in = (const u32*)columns[1];
    for (i32 i = 0; i < run->row_count; i++) out[i] += in[i] + 1;
}

// The comma fold calls one lambda per N from left to right, so the systems are defined in the
// order 0 to 199.
template <int... N>
static void define_chain(EcsWorld* w, std::integer_sequence<int, N...>) {
    (
        [&] {
            EcsQueryTerm terms[2] = {{4, 4, kChainNames[N % 8], ECS_ACCESS_INOUT, 0, 0},
                                     {4, 4, kChainNames[(N + 3) % 8], ECS_ACCESS_IN, 0, 0}};
            // Systems 9, 19 and so on up to 199 are single, which makes 20 single systems and 180
            // multi.
            u32 kind = N % 10 == 9 ? ecs_schedule_single : ecs_schedule_multi;
            ecs_system_define(w, chain_body<N>, terms, 2, kind, 0, "chain");
        }(),
        ...);
}

// 4096 entities over 8 tables, each carrying every component.
static EcsWorld* chain_world(void) {
    EcsWorld* w = ecs_world_create_default();
    u64 ids[8];
    for (u32 c = 0; c < 8; c++) ids[c] = ecs_component_register(w, 4, 4, kChainNames[c]);
    // Tags of size zero carry no data; they serve only to spread the entities over different
    // tables.
    u64 tags[3] = {ecs_component_register(w, 0, 0, "T0"), ecs_component_register(w, 0, 0, "T1"),
                   ecs_component_register(w, 0, 0, "T2")};
    for (u32 i = 0; i < 4096; i++) {
        EcsEntity e = ecs_entity_create(w);
        u32 one = 1;
        for (u32 c = 0; c < 8; c++) ecs_set(w, e, ids[c], &one);
        // The three low bits of i choose the tags, so each of the eight combinations gets 512
        // entities. Entity 5 is binary 101 and gets T0 and T2.
        for (u32 t = 0; t < 3; t++)
            if ((i % 8) >> t & 1) ecs_add(w, e, tags[t]);
    }
    define_chain(w, std::make_integer_sequence<int, kSystems>());
    return w;
}

static void BM_ecs_cached_flush_vs_lane_sync(benchmark::State& state) {
    // A sync is far shorter than a flush, so more of them go into one sample. Both are divided
    // down to the cost of a single call.
    constexpr u32 kLanes = 8, kFlushes = 200, kSyncs = 2000;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, plain, builds;
    bool ok = true;
    EcsFlushStats stats = {};
    for (auto _ : state) {
        static EcsWorld* world;
        bench_run_lanes(kLanes, [&](u32) {
            if (is_main_thread()) world = chain_world();
            LANE_SYNC();
            ecs_flush(world, 0.0f);  // builds the schedule once
            // The other lanes go straight to the LANE_SYNC below and wait, so the main thread has
            // the scheduler to itself while it clears the cache and rebuilds.
            if (is_main_thread()) {
                // The build alone, cache bypassed, for the same queue.
                for (u32 i = 0; i < kSystems; i++) ecs_system_queue(world, (i32)i);
                for (u32 r = 0; r < kRounds; r++) {
                    // With every entry marked invalid, the build cannot be answered from the cache
                    // and does the full work each time.
                    for (EcsScheduleCacheEntry& e : world->scheduler->cache) e.valid = 0;
                    double t0 = now_ns();
                    ecs_schedule_build(world, 1);
                    builds.push_back(now_ns() - t0);
                }
            }
            LANE_SYNC();
            // Runs the systems queued above before the timed rounds start. It has to find the
            // schedule left by the last timed build, or the count of builds checked at the end
            // would be too high.
            ecs_flush(world, 0.0f);
            if (is_main_thread()) ecs_flush_stats(&stats, world);
            LANE_SYNC();
            for (u32 round = 0; round < kRounds; round++) {
                for (u32 side = 0; side < 2; side++) {
                    u32 which = side ^ (round & 1);
                    if (is_main_thread()) bench_load_sample(&load);
                    // Lines the lanes up so that the clock starts with all of them ready.
                    LANE_SYNC();
                    double t0 = now_ns();
                    if (which == 0)
                        for (u32 f = 0; f < kFlushes; f++) ecs_flush(world, 0.0f);
                    else
                        for (u32 k = 0; k < kSyncs; k++) LANE_SYNC();
                    // The main thread reads the end time only after the slowest lane has arrived,
                    // so a sample covers the work of all lanes.
                    LANE_SYNC();
                    if (is_main_thread())
                        (which == 0 ? ours : plain).push_back((now_ns() - t0) / (which ? kSyncs : kFlushes));
                }
            }
            if (is_main_thread()) {
                // Overwrites the earlier reading, so the counters below come from this one.
                ecs_flush_stats(&stats, world);
                // One build by the first flush and one per timed build; every flush after them hit.
                ok &= world->scheduler->builds == 1 + kRounds;
                ecs_world_destroy(world);
            }
        });
    }
    if (!ok) state.SkipWithError("the flushes did not reuse the cached schedule");
    state.counters["build_us"] = bench_median(builds) / 1e3;
    // Where a flush's time goes (per flush, from the world's own lane records).
    state.counters["append_us"] = stats.flushes ? stats.append_sum / stats.flushes : 0;
    // The guard gives 0 instead of a division by zero when no flush was recorded.
    state.counters["queue_us"] = stats.flushes ? stats.queue_max / stats.flushes : 0;
    state.counters["command_us"] = stats.flushes ? stats.command_sum / stats.flushes : 0;
    state.counters["systems"] = kSystems;
    report(state, ours, plain, false, 20.0, &load, kLanes);
}
BENCHMARK(BM_ecs_cached_flush_vs_lane_sync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Rows of table B cost 32 times those of table A; A comes first, so equal slices leave lanes idle.
static EcsQueryTerm g_uneven_terms[] = {{4, 4, "Work", ECS_ACCESS_INOUT, 0, 0}};
// A row's new value depends on that row alone, so the result is the same however the rows are
// divided among lanes. The checksum comparison relies on this.
static void uneven_body(EcsRun* run) {
    void* columns[1];
    ecs_run_columns(run, g_uneven_terms, 1, columns);
    u32* w = (u32*)columns[0];
    for (i32 i = 0; i < run->row_count; i++) {
        u32 x = w[i];
        for (u32 k = 0; k < (x >> 16); k++) x = x * 1664525u + 1013904223u;
        // Only the low half takes the result. The high half is put back as it was, so the number
        // packed there at setup is still present for the next flush.
        w[i] = (x & 0xFFFFu) | (w[i] & 0xFFFF0000u);
    }
}

// Builds a new world, times kRounds flushes on the given number of lanes and returns their median
// in nanoseconds. The checksum of the final rows goes to *checksum, written by the main thread
// only.
static double balanced_flush_ns(u32 lanes, u32* checksum) {
    std::vector<double> times;
    bench_run_lanes(lanes, [&](u32) {
        static EcsWorld* w;
        if (is_main_thread()) {
            w = big_world();
            u64 work = ecs_component_register(w, 4, 4, "Work");
            u64 heavy = ecs_component_register(w, 0, 0, "Heavy");
            for (u32 i = 0; i < 65536; i++) {
                EcsEntity e = ecs_entity_create(w);
                // The last 8,192 of the 65,536 entities are heavy. Their extra tag puts them in a
                // table of their own.
                bool is_heavy = i >= 57344;
                // The high 16 bits hold 8 or 256 and the low 16 bits the entity number: entity 0
                // gets 0x00080000 and entity 57344 gets 0x0100E000.
                u32 value = ((is_heavy ? 256u : 8u) << 16) | (i & 0xFFFF);
                ecs_set(w, e, work, &value);
                if (is_heavy) ecs_add(w, e, heavy);
            }
            ecs_system_define(w, uneven_body, g_uneven_terms, 1, ecs_schedule_balanced, 0, "uneven");
        }
        LANE_SYNC();
        // One flush before the clock starts, so first-time work such as building the schedule
        // stays out of the samples.
        ecs_flush(w, 0.0f);
        for (u32 r = 0; r < kRounds; r++) {
            LANE_SYNC();
            double t0 = now_ns();
            ecs_flush(w, 0.0f);
            if (is_main_thread()) times.push_back(now_ns() - t0);
        }
        if (is_main_thread()) {
            // Registering the same name again serves as a lookup of the id from setup, which is
            // out of scope here.
            u64 work = ecs_component_register(w, 4, 4, "Work");
            // The multiplication by 31 makes the sum depend on row order as well as on values.
            // Both runs create their entities in the same sequence, so equal rows give equal sums;
            // overflow wraps, which is well defined for u32.
            u32 sum = 0;
            for (u32 t = 0; t < w->table_count; t++) {
                EcsTable* table = ecs_table_at(w, t);
                const u32* col = (const u32*)ecs_table_column(table, work, nullptr);
                // A table without the Work column gives a null col and is skipped.
                for (i32 i = 0; col && i < table->row_count; i++) sum = sum * 31 + col[i];
            }
            *checksum = sum;
            ecs_world_destroy(w);
        }
    });
    return bench_median(times);
}

static void BM_ecs_balanced_speedup(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> one, eight;
    bool ok = true;
    for (auto _ : state) {
        // Each round adds one median per lane count, so the figures below are medians of three
        // medians.
        for (u32 round = 0; round < 3; round++) {
            u32 a = 0, b = 0;
            bench_load_sample(&load);
            one.push_back(balanced_flush_ns(1, &a));
            eight.push_back(balanced_flush_ns(8, &b));
            ok &= a == b;
        }
    }
    if (!ok) state.SkipWithError("1 and 8 lanes computed different rows");
    double o = bench_median(one), e = bench_median(eight);
    state.counters["lane1_ms"] = o / 1e6;
    state.counters["lane8_ms"] = e / 1e6;
    // A plain quotient with no limit attached: 80 ms on one lane and 16 ms on eight would show as
    // 5.
    state.counters["speedup"] = o / e;
    bench_load_report(state, &load, 8);
    state.SetIterationTime(e / 1e9);
}
BENCHMARK(BM_ecs_balanced_speedup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
