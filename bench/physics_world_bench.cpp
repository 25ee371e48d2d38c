// The physics world's step against a textbook broadphase (sort and sweep on x, bench/physics_peers.h)
// on the same scene: 10k spheres and boxes spread over a static ground box. Each step 1000 of them
// (round robin) teleport by 0.3 units, past their fat boxes. Ours: the setters queue the moves and
// physics_world_step runs them on 1, 2, 4 or 8 lanes (stage 1 applies the commands, stage 2 finds
// the new pairs, stage 3 rebuilds the awake tree; the later stages have no work yet). The peer:
// the same 1000 boxes grown as our fat boxes are, the order on x kept by insertion sort, one sweep
// for every overlapping pair and the pairs with a moved member picked out (what our step hands on
// as new) on one lane. After the rounds the peer replays the ten steps before our last one and its
// pairs must be our last step's new pairs, key for key. Rounds of STEPS steps interleave the two,
// taking turns at going first; the row reports the median step time of each, the ratio (the peer's
// time over ours), the speed-up of our step over its one-lane time measured in the same process,
// our new pairs per second and the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "lib/lane_scope.h"
#include "lib/rng.h"
#include "os/os_time.h"
#include "physics_peers.h"

namespace {

constexpr u32 WORLD_BENCH_BODIES = 10000;
constexpr u32 WORLD_BENCH_MOVES = 1000;
constexpr u32 WORLD_BENCH_STEPS = 20;
constexpr u32 WORLD_BENCH_ROUNDS = 7;

struct WorldBenchBody {
    v3 position;
    v3 half;  // box half extents; a sphere has x = y = z = its radius
    u32 sphere;
};

struct WorldBenchScene {
    std::vector<WorldBenchBody> bodies;
    std::vector<v3> offsets;  // per step: the move of that step's bodies
};

WorldBenchScene world_bench_scene(void) {
    WorldBenchScene s;
    Pcg32 g;
    pcg32_seed(&g, 112, 3);
    for (u32 i = 0; i < WORLD_BENCH_BODIES; i++) {
        WorldBenchBody b;
        b.sphere = pcg32_range_f32(&g, 0, 1) < 0.5f;
        f32 r = pcg32_range_f32(&g, 0.2f, 0.6f);
        b.half = b.sphere ? v3{r, r, r} : v3{r, pcg32_range_f32(&g, 0.2f, 0.6f), pcg32_range_f32(&g, 0.2f, 0.6f)};
        b.position = v3{pcg32_range_f32(&g, -100, 100), pcg32_range_f32(&g, 0.5f, 3), pcg32_range_f32(&g, -100, 100)};
        s.bodies.push_back(b);
    }
    for (u32 i = 0; i < WORLD_BENCH_STEPS; i++)
        s.offsets.push_back(v3{(i & 1) ? -0.3f : 0.3f, 0, (i & 2) ? -0.3f : 0.3f});
    return s;
}

// The step number's bodies and where they go.
v3 world_bench_target(const WorldBenchScene* s, u32 body, u32 step) {
    v3 p = s->bodies[body].position;
    v3 o = s->offsets[step % WORLD_BENCH_STEPS];
    return v3{p.x + o.x, p.y, p.z + o.z};
}

u32 world_bench_mover(u32 step, u32 k) {
    return (step * WORLD_BENCH_MOVES + k) % WORLD_BENCH_BODIES;
}

// The peer's boxes (the ground last), each grown by what our world adds to its shape's box.
struct WorldBenchPeer {
    std::vector<aabb> boxes;
    std::vector<f32> grow;
    std::vector<u32> moved_at;  // step + 1 of a body's last move
    PeerSweep sweep;
    std::vector<u64> moved_pairs;
};

aabb world_bench_grown(v3 c, v3 h, f32 g) {
    return aabb{{c.x - h.x - g, c.y - h.y - g, c.z - h.z - g}, {c.x + h.x + g, c.y + h.y + g, c.z + h.z + g}};
}

// `grow` per body from our world's fat boxes (half width on x over the shape's).
void world_bench_peer_make(WorldBenchPeer* p, const WorldBenchScene* s, const std::vector<f32>& grow) {
    p->grow = grow;
    for (u32 i = 0; i < s->bodies.size(); i++)
        p->boxes.push_back(world_bench_grown(s->bodies[i].position, s->bodies[i].half, grow[i]));
    p->boxes.push_back(world_bench_grown(v3{0, -0.5f, 0}, v3{120, 0.5f, 120}, grow.back()));
    p->moved_at.assign(p->boxes.size(), 0);
    peer_sweep_init(&p->sweep, (u32)p->boxes.size());
}

void world_bench_peer_step(WorldBenchPeer* p, const WorldBenchScene* s, u32 step) {
    for (u32 k = 0; k < WORLD_BENCH_MOVES; k++) {
        u32 i = world_bench_mover(step, k);
        p->boxes[i] = world_bench_grown(world_bench_target(s, i, step), s->bodies[i].half, p->grow[i]);
        p->moved_at[i] = step + 1;
    }
    // One static box: every pair is pairable.
    peer_sweep_step(&p->sweep, p->boxes.data(), [](u32, u32) { return true; });
    p->moved_pairs.clear();
    for (u64 key : p->sweep.pairs)
        if (p->moved_at[key >> 32] == step + 1 || p->moved_at[(u32)key] == step + 1) p->moved_pairs.push_back(key);
    std::sort(p->moved_pairs.begin(), p->moved_pairs.end());
}

PhysicsWorld* world_bench_ours_make(const WorldBenchScene* s, std::vector<PhysicsHandle>* handles) {
    PhysicsWorldDesc desc = {};
    PhysicsWorld* world = physics_world_create(&desc);
    std::vector<PhysicsShapeDesc> shapes(s->bodies.size() + 1);
    std::vector<PhysicsBodyDesc> descs(s->bodies.size() + 1);
    for (u32 i = 0; i <= s->bodies.size(); i++) {
        PhysicsShapeDesc& sh = shapes[i];
        sh = PhysicsShapeDesc{};
        sh.rotation = quat{0, 0, 0, 1};
        sh.density = 1;
        PhysicsBodyDesc& d = descs[i];
        d = PhysicsBodyDesc{};
        d.rotation = quat{0, 0, 0, 1};
        d.shapes = &sh;
        d.shape_count = 1;
        if (i == s->bodies.size()) {
            sh.collider.type = ColliderType_Box;
            sh.collider.box = BoxCollider{v3{0, 0, 0}, v3{120, 0.5f, 120}};
            d.type = 0;
            d.position = v3{0, -0.5f, 0};
            continue;
        }
        const WorldBenchBody& b = s->bodies[i];
        d.type = 2;
        d.position = b.position;
        if (b.sphere) {
            sh.collider.type = ColliderType_Sphere;
            sh.collider.sphere = SphereCollider{v3{0, 0, 0}, b.half.x};
        } else {
            sh.collider.type = ColliderType_Box;
            sh.collider.box = BoxCollider{v3{0, 0, 0}, b.half};
        }
    }
    handles->assign(descs.size(), 0);
    physics_add_batch(world, descs.data(), (u32)descs.size(), handles->data());
    return world;
}

// The new pairs of the world's last step: the record's layout is the same at every level.
u32 world_bench_new_pairs(PhysicsWorld* world) {
    return ((const qv_sse42::PhysicsWorld*)world)->step.new_pair_count;
}

std::vector<u64> world_bench_new_pair_keys(PhysicsWorld* world) {
    const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
    return std::vector<u64>(w->step.new_pairs, w->step.new_pairs + w->step.new_pair_count);
}

// What our world adds to each shape's box on every side (shape i is body i, the ground last).
std::vector<f32> world_bench_growth(PhysicsWorld* world, const WorldBenchScene* s) {
    const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
    std::vector<f32> grow;
    for (u32 i = 0; i <= s->bodies.size(); i++) {
        f32 half = i < s->bodies.size() ? s->bodies[i].half.x : 120.0f;
        grow.push_back(0.5f * (w->fat_aabbs[i].max.x - w->fat_aabbs[i].min.x) - half);
    }
    return grow;
}

void world_bench_row(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    WorldBenchScene scene = world_bench_scene();
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer, ours_one;
    u64 pairs = 0, pair_steps = 0, peer_pairs = 0;
    bool same_pairs = true;
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static PhysicsWorld* world;
            static std::vector<PhysicsHandle> handles;
            static WorldBenchPeer* sweep;
            static u32 step;
            if (is_main_thread()) {
                world = world_bench_ours_make(&scene, &handles);
                step = 0;
            }
            LANE_SYNC();
            // Ours at `n` lanes over the next STEPS steps; the main lane queues the moves.
            auto ours_steps = [&](u32 n) {
                for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) {
                    if (lane_scope_begin(n)) {
                        if (is_main_thread())
                            for (u32 m = 0; m < WORLD_BENCH_MOVES; m++) {
                                u32 i = world_bench_mover(step + k, m);
                                physics_body_set_transform(world, handles[i], world_bench_target(&scene, i, step + k),
                                                           quat{0, 0, 0, 1});
                            }
                        physics_world_step(world, 1.0f / 60);
                        if (is_main_thread() && step > 0) {
                            pairs += world_bench_new_pairs(world);
                            pair_steps++;
                        }
                        lane_scope_end();
                    }
                }
            };
            ours_steps(lanes);  // warm: the first step takes the batch in
            step += WORLD_BENCH_STEPS;
            if (is_main_thread()) {
                sweep = new WorldBenchPeer;
                world_bench_peer_make(sweep, &scene, world_bench_growth(world, &scene));
                for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) world_bench_peer_step(sweep, &scene, k);
            }
            LANE_SYNC();
            for (u32 round = 0; round < WORLD_BENCH_ROUNDS; round++) {
                for (u32 side = 0; side < 3; side++) {
                    u32 which = (side + round) % 3;  // 0 ours, 1 the peer, 2 ours on one lane
                    if (which == 2 && lanes == 1) continue;
                    if (is_main_thread()) bench_load_sample(&load);
                    LANE_SYNC();
                    u64 t0 = os_now_ns();
                    if (which == 1) {
                        if (is_main_thread())
                            for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) world_bench_peer_step(sweep, &scene, step + k);
                    } else {
                        ours_steps(which == 0 ? lanes : 1);
                    }
                    LANE_SYNC();
                    if (is_main_thread()) {
                        double t = (double)(os_now_ns() - t0) / WORLD_BENCH_STEPS;
                        (which == 0 ? ours : which == 1 ? peer : ours_one).push_back(t);
                        if (which == 1) peer_pairs = sweep->moved_pairs.size();
                        step += which == 1 ? 0 : WORLD_BENCH_STEPS;
                    }
                    LANE_SYNC();
                }
            }
            LANE_SYNC();
            if (is_main_thread()) {
                // Every body's place comes from the last ten steps (1000 movers a step, round robin).
                for (u32 k = step - WORLD_BENCH_BODIES / WORLD_BENCH_MOVES; k < step; k++)
                    world_bench_peer_step(sweep, &scene, k);
                same_pairs = sweep->moved_pairs == world_bench_new_pair_keys(world);
                physics_world_destroy(world);
                delete sweep;
            }
        });
    }
    if (!same_pairs) {
        state.SkipWithError("the new pairs differ from the peer's");
        return;
    }
    double o = bench_median(ours), p = bench_median(peer);
    double one = lanes == 1 ? o : bench_median(ours_one);
    state.counters["ours_step_us"] = o / 1e3;
    state.counters["peer_step_us"] = p / 1e3;
    state.counters["ratio"] = p / o;
    state.counters["speedup"] = one / o;
    state.counters["pairs_per_step"] = pair_steps ? (double)pairs / (double)pair_steps : 0.0;
    state.counters["pairs_per_s"] = pair_steps ? (double)pairs / (double)pair_steps * 1e9 / o : 0.0;
    state.counters["peer_pairs_per_step"] = (double)peer_pairs;
    bench_load_report(state, &load, lanes);
}

}  // namespace

BENCHMARK(world_bench_row)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
