// GPU culling on lavapipe with validation: over seeded scenes and 1 to 8 views the kept instances,
// counters and commands against the CPU frustum test of the same planes (as sets: atomics leave
// the order open); boxes behind an analytic wall culled by the pyramid and ones peeking over it,
// in front of it or past the screen kept; the pyramid's texels against a CPU reduction of the
// depth; the counters' readback lowering overflowing draws; the draws of one view issued through
// the device's multi-draw paths; and the clip planes against planes through the frustum's
// corners.
#include "engine/rendering/gpu_cull.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_services.h"
#include "support/test_arena.h"
#include "support/test_xorshift.h"

namespace {

// A camera at the origin looking down -z.
const f32 k_origin[3] = {0, 0, 0}, k_facing[4] = {0, 0, 0, 1};

f32 unit(TestXorshift& rng) {
    return (f32)(rng() >> 40) / (f32)(1u << 24);
}

Camera camera_at(const f32 pos[3], const f32 rot[4], f32 fov, u32 width, u32 height) {
    Camera c = {};
    memcpy(c.pos, pos, sizeof c.pos);
    memcpy(c.rot, rot, sizeof c.rot);
    c.fov = fov;
    c.near_plane = 0.5f;
    c.far_plane = 200.0f;
    camera_update(&c, width, height);
    return c;
}

GpuCullView view_of(const Camera& c, u32 word, const GpuCullHiz* hiz) {
    GpuCullView v = {};
    gpu_cull_frustum_planes(c.view_proj, v.planes);
    v.view_word = word;
    v.hiz = hiz;
    memcpy(v.hiz_view_proj, c.view_proj, sizeof v.hiz_view_proj);
    return v;
}

GpuBuffer instance_buffer(const std::vector<GpuCullInstance>& instances) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE,
                       GPU_BUFFER_STATIC,
                       (u32)(instances.size() * sizeof(GpuCullInstance)),
                       4,
                       instances.data(),
                       0,
                       "test: cull instances",
                       0};
    return gpu_make_buffer(&d);
}

GpuCullInstance box_instance(const f32 centre[3], f32 half, u32 draw, u32 mask = ~0u) {
    GpuCullInstance in = {};
    for (u32 k = 0; k < 3; k++) {
        in.bounds[k] = centre[k] - half;
        in.bounds[3 + k] = centre[k] + half;
    }
    in.draw = draw;
    in.view_mask = mask;
    return in;
}

// Frames pass until the record's and the pyramid's programs have compiled.
void wait_compiled(const GpuCull* c, const GpuCullHiz* hiz) {
    std::vector<GpuComputePipeline> all;
    if (c) all.insert(all.end(), {c->clear, c->objects, c->finalize});
    if (hiz) all.insert(all.end(), {hiz->depth, hiz->down});
    for (u32 frame = 0; frame < 1000; frame++) {
        bool ready = true;
        for (GpuComputePipeline p : all) ready = ready && gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY;
        if (ready) return;
        gpu_begin_frame();
        gpu_end_frame();
        gpu_wait_idle();
    }
    ADD_FAILURE() << "the culling programs never compiled";
}

// What one run left on the GPU, read back.
struct CullResult {
    std::vector<u32> counters, visible, commands, compacted, counts;
    u32 read_ok = 0, overflow = 0;
};


// Runs the views (from first_view) in one frame and reads every list of the record back.
CullResult run_cull(GpuCull* c, GpuBuffer instances, u32 count, const std::vector<GpuCullView>& views, u32 first_view) {
    const u32 views_all = c->max_views, draws = c->draw_count;
    const u32 visible_bytes = views_all * (c->total_instances ? c->total_instances : 1) * 4;
    GpuBuffer rb[4] = {test_storage_buffer(nullptr, visible_bytes, "test: visible"),
                       test_storage_buffer(nullptr, views_all * draws * 24, "test: commands"),
                       test_storage_buffer(nullptr, views_all * draws * 24, "test: compacted"),
                       test_storage_buffer(nullptr, views_all * 4, "test: counts")};
    const GpuBuffer src[4] = {c->visible, c->commands, c->compacted, c->counts};
    const u32 bytes[4] = {visible_bytes, views_all * draws * 24, views_all * draws * 24, views_all * 4};
    gpu_begin_frame();
    gpu_cull_run(c, instances, count, views.data(), (u32)views.size(), first_view);
    gpu_cull_read_counters(c);
    for (u32 i = 0; i < 4; i++) {
        gpu_copy_buffer(rb[i], 0, src[i], 0, bytes[i]);
        gpu_queue_buffer_read(rb[i]);
    }
    gpu_end_frame();
    gpu_wait_idle();
    CullResult r;
    r.counters.resize(views_all * draws);
    r.read_ok = gpu_cull_read_counts(c, r.counters.data(), views_all * draws, &r.overflow);
    r.visible = test_read_words(rb[0], bytes[0] / 4);
    r.commands = test_read_words(rb[1], bytes[1] / 4);
    r.compacted = test_read_words(rb[2], bytes[2] / 4);
    r.counts = test_read_words(rb[3], views_all);
    for (GpuBuffer b : rb) gpu_destroy_buffer(b);
    return r;
}

// The instances the GPU kept for view v, draw d (the visible slots its counter names).
std::set<u32> kept(const GpuCull* c, const CullResult& r, u32 v, u32 d, u32 first_slot) {
    std::set<u32> s;
    u32 n = r.counters[v * c->draw_count + d];
    for (u32 k = 0; k < n; k++) s.insert(r.visible[v * c->total_instances + first_slot + k]);
    return s;
}

// The CPU frustum test of the instance against the planes, each pushed outward by `slack`.
bool cpu_keeps(const GpuCullInstance& in, const f32 planes[6][4], u32 word, f32 slack) {
    f32 p[6][4];
    memcpy(p, planes, sizeof p);
    for (auto& plane : p) plane[3] += slack;
    return (in.view_mask & word) && renderer_box_in_planes(in.bounds, p, 6);
}

using GpuCullTest = GpuValidatedDeviceTest;

}  // namespace

TEST_F(GpuCullTest, kept_instances_counters_and_commands_match_the_cpu_frustum_test_on_1_to_8_views) {
    struct Case {
        u64 seed;
        u32 views, first_view;
        u32 with_empty_hiz;  // the views name a pyramid that was never built: planes only
    };
    const Case cases[] = {{1, 1, 0, 0}, {2, 3, 5, 1}, {3, 8, 0, 0}, {4, 2, 1, 0}};
    TestArena arena;
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << cs.seed << ", " << cs.views << " views from " << cs.first_view);
        TestXorshift rng{cs.seed * 0x9E3779B97F4A7C15ull};
        // Five draws whose instances lie in a 100-unit cube, in shuffled order.
        const u32 draw_count = 5;
        std::vector<GpuCullDraw> draws(draw_count);
        std::vector<GpuCullInstance> instances;
        for (u32 d = 0; d < draw_count; d++) {
            draws[d] = {3 + d * 3, d * 6, (i32)d * 10 - 20, 50 + (u32)(rng() % 400)};
            for (u32 k = 0; k < draws[d].instance_count; k++) {
                f32 centre[3] = {unit(rng) * 100 - 50, unit(rng) * 100 - 50, unit(rng) * 100 - 50};
                instances.push_back(box_instance(centre, 0.1f + unit(rng) * 4, d, (u32)(rng() & rng() & 0xFF) | 1u));
            }
        }
        for (size_t i = instances.size(); i > 1; i--) std::swap(instances[i - 1], instances[rng() % i]);
        GpuCullDesc desc = {draws.data(), draw_count, 8};
        GpuCull* c = gpu_cull_create(&desc, arena.get());
        GpuCullHiz* hiz = gpu_cull_hiz_create(arena.get());
        ASSERT_TRUE(c && hiz);
        wait_compiled(c, hiz);
        std::vector<GpuCullView> views;
        for (u32 v = 0; v < cs.views; v++) {
            f32 pos[3] = {unit(rng) * 40 - 20, unit(rng) * 40 - 20, unit(rng) * 40 - 20};
            f32 rot[4] = {unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f};
            f32 len = sqrtf(rot[0] * rot[0] + rot[1] * rot[1] + rot[2] * rot[2] + rot[3] * rot[3]);
            for (f32& q : rot) q /= len;
            Camera cam = camera_at(pos, rot, 40 + unit(rng) * 50, 160, 90);
            views.push_back(view_of(cam, 1u << ((cs.first_view + v) % 8), cs.with_empty_hiz ? hiz : nullptr));
        }
        GpuBuffer ib = instance_buffer(instances);
        CullResult r = run_cull(c, ib, (u32)instances.size(), views, cs.first_view);
        ASSERT_EQ(r.read_ok, 1u);
        EXPECT_EQ(r.overflow, 0u);

        u32 first_slot = 0, cpu_total = 0, extra = 0;
        for (u32 d = 0; d < draw_count; d++) {
            for (u32 i = 0; i < cs.views; i++) {
                const u32 v = cs.first_view + i;
                std::set<u32> gpu = kept(c, r, v, d, first_slot);
                for (u32 k = 0; k < instances.size(); k++) {
                    const GpuCullInstance& in = instances[k];
                    if (in.draw != d) continue;
                    bool cpu = cpu_keeps(in, views[i].planes, views[i].view_word, 0);
                    cpu_total += cpu;
                    if (cpu) {
                        EXPECT_TRUE(gpu.count(k)) << "view " << v << " dropped instance " << k;
                    } else if (gpu.count(k)) {
                        extra++;
                        EXPECT_TRUE(cpu_keeps(in, views[i].planes, views[i].view_word, 1e-3f))
                            << "view " << v << " kept instance " << k << " far outside";
                    }
                }
                for (u32 k : gpu) EXPECT_EQ(instances[k].draw, d) << "a slot of draw " << d << " holds another draw's";
                // The command: draw index, index count, visible count, first index, base vertex,
                // first instance at the draw's visible slots of this view.
                const u32* cmd = &r.commands[(v * draw_count + d) * 6];
                const u32 want[6] = {d,
                                     draws[d].index_count,
                                     (u32)gpu.size(),
                                     draws[d].first_index,
                                     (u32)draws[d].base_vertex,
                                     v * c->total_instances + first_slot};
                EXPECT_EQ(std::vector<u32>(cmd, cmd + 6), std::vector<u32>(want, want + 6)) << "view " << v;
            }
            first_slot += draws[d].instance_count;
        }
        EXPECT_GT(cpu_total, 0u) << "the scene shows something";
        EXPECT_LE(extra, 2u) << "only boxes on a plane within rounding are kept beyond the CPU test";
        // The compacted list holds the non-empty commands of each view, in any order, and counts them.
        for (u32 i = 0; i < cs.views; i++) {
            const u32 v = cs.first_view + i;
            std::set<std::vector<u32>> want, got;
            for (u32 d = 0; d < draw_count; d++) {
                const u32* cmd = &r.commands[(v * draw_count + d) * 6];
                if (cmd[2]) want.insert(std::vector<u32>(cmd, cmd + 6));
            }
            ASSERT_EQ(r.counts[v], (u32)want.size()) << "view " << v;
            for (u32 k = 0; k < r.counts[v]; k++) {
                const u32* cmd = &r.compacted[(v * draw_count + k) * 6];
                got.insert(std::vector<u32>(cmd, cmd + 6));
            }
            EXPECT_EQ(got, want) << "view " << v;
        }

        // No instances: the objects pass is skipped, the clear and finalize passes still run.
        CullResult empty = run_cull(c, ib, 0, views, cs.first_view);
        for (u32 i = 0; i < cs.views; i++) {
            const u32 v = cs.first_view + i;
            EXPECT_EQ(empty.counts[v], 0u);
            for (u32 d = 0; d < draw_count; d++) {
                EXPECT_EQ(empty.counters[v * draw_count + d], 0u);
                EXPECT_EQ(empty.commands[(v * draw_count + d) * 6 + 2], 0u);
            }
        }
        gpu_destroy_buffer(ib);
        gpu_cull_hiz_destroy(hiz);
        gpu_cull_destroy(c);
    }
}

TEST_F(GpuCullTest, counts_past_a_draws_instance_count_are_lowered_and_never_written_past_it) {
    TestArena arena;
    // Draw 0 may hold 2 instances, draw 1 three; five visible instances name draw 0, one draw 1,
    // and one names a draw the set does not have.
    const GpuCullDraw draws[2] = {{3, 0, 0, 2}, {3, 3, 0, 3}};
    GpuCullDesc desc = {draws, 2, 2};
    GpuCull* c = gpu_cull_create(&desc, arena.get());
    wait_compiled(c, nullptr);
    std::vector<GpuCullInstance> instances;
    const u32 draw_of[7] = {0, 0, 1, 0, 7, 0, 0};
    for (u32 i = 0; i < 7; i++) {
        f32 centre[3] = {(f32)i - 3, 0, -10};
        instances.push_back(box_instance(centre, 0.25f, draw_of[i]));
    }
    GpuBuffer ib = instance_buffer(instances);
    Camera cam = camera_at(k_origin, k_facing, 60, 160, 90);
    std::vector<GpuCullView> views = {view_of(cam, 1, nullptr)};

    u32 before[4] = {9, 9, 9, 9}, flag = 7;
    EXPECT_EQ(gpu_cull_read_counts(c, before, 4, &flag), 0u) << "nothing was read back yet";
    EXPECT_EQ(before[0], 9u);

    CullResult r = run_cull(c, ib, 7, views, 1);
    ASSERT_EQ(r.read_ok, 1u);
    EXPECT_EQ(r.overflow, 1u);
    EXPECT_EQ(r.counters[2], 2u) << "five counted, lowered to the draw's two";
    EXPECT_EQ(r.counters[3], 1u);
    EXPECT_EQ(r.commands[(2 + 0) * 6 + 2], 2u) << "the command draws at most the draw's count";
    // View 1's visible slots: draw 0 at 5..6, draw 1 at 7..9; draw 1's first slot holds its own.
    std::set<u32> zero = {r.visible[5], r.visible[6]};
    for (u32 k : zero) EXPECT_EQ(draw_of[k], 0u);
    EXPECT_EQ(r.visible[7], 2u) << "draw 0's extra instances never reach draw 1's slots";

    // The count is cut to views x draws; without an overflow pointer the values are still lowered.
    std::vector<u32> more(10, 99);
    EXPECT_EQ(gpu_cull_read_counts(c, more.data(), 10, nullptr), 1u);
    EXPECT_EQ(more[2], 2u);
    EXPECT_EQ(more[4], 99u) << "nothing written past views x draws";
    // A draw set of counts all within their draws reports no overflow.
    views[0].view_word = 0;
    CullResult none = run_cull(c, ib, 7, views, 1);
    EXPECT_EQ(none.overflow, 0u);
    EXPECT_EQ(none.counters[2] + none.counters[3], 0u) << "a view word sharing no bit keeps nothing";
    gpu_destroy_buffer(ib);
    gpu_cull_destroy(c);
}

namespace {

// The pyramid rule on the CPU: level 0 at half size from the depth, then each level from the one
// below, every texel the smallest of the texels it covers (odd last rows and columns join).
std::vector<f32> reduce_level(const std::vector<f32>& in, u32 iw, u32 ih, u32 ow, u32 oh) {
    std::vector<f32> out((size_t)ow * oh);
    for (u32 y = 0; y < oh; y++)
        for (u32 x = 0; x < ow; x++) {
            u32 x1 = x == ow - 1 ? iw : std::min(iw, 2 * x + 2), y1 = y == oh - 1 ? ih : std::min(ih, 2 * y + 2);
            f32 best = in[(size_t)std::min(2 * y, ih - 1) * iw + std::min(2 * x, iw - 1)];
            for (u32 yy = std::min(2 * y, ih - 1); yy < std::max(y1, std::min(2 * y, ih - 1) + 1); yy++)
                for (u32 xx = std::min(2 * x, iw - 1); xx < std::max(x1, std::min(2 * x, iw - 1) + 1); xx++)
                    best = std::min(best, in[(size_t)yy * iw + xx]);
            out[(size_t)y * ow + x] = best;
        }
    return out;
}

GpuTexture depth_texture(const std::vector<f32>& depth, u32 w, u32 h) {
    GpuTextureMipsDesc d = {GPU_TEXTURE_KIND_2D,   GPU_TEXTURE_FORMAT_R32F, w, h, 1, 1, depth.data(),
                            (u64)depth.size() * 4, "test: depth values"};
    GpuTexture t = gpu_make_texture_mips(&d);
    for (u32 i = 0; i < 10 && t && !gpu_texture_ready(t); i++) {
        gpu_begin_frame();
        gpu_end_frame();
        gpu_wait_idle();
    }
    EXPECT_TRUE(gpu_texture_ready(t));
    return t;
}

void build(GpuCullHiz* hiz, GpuTexture depth, u32 w, u32 h) {
    gpu_begin_frame();
    gpu_cull_hiz_build(hiz, depth, w, h);
    gpu_end_frame();
    gpu_wait_idle();
}

}  // namespace

TEST_F(GpuCullTest, the_pyramid_holds_the_farthest_depth_of_what_each_texel_covers) {
    struct Size {
        u32 w, h, w0, h0, mips;
    };
    const Size sizes[] = {
        {1, 1, 1, 1, 1}, {37, 19, 18, 9, 5}, {64, 32, 32, 16, 6}, {3, 70, 1, 35, 6}, {1920, 1080, 960, 540, 10}};
    for (const Size& s : sizes) {
        u32 w0, h0, n;
        gpu_cull_hiz_size(s.w, s.h, &w0, &h0, &n);
        EXPECT_EQ(std::vector<u32>({w0, h0, n}), std::vector<u32>({s.w0, s.h0, s.mips})) << s.w << "x" << s.h;
    }
    TestArena arena;
    GpuCullHiz* hiz = gpu_cull_hiz_create(arena.get());
    wait_compiled(nullptr, hiz);
    u32 mips = 99;
    EXPECT_EQ(gpu_cull_hiz_texture(hiz, &mips), 0u);
    EXPECT_EQ(mips, 0u);
    TestXorshift rng{77};
    GpuTexture first = 0;
    for (const Size& s : {sizes[0], sizes[1], sizes[1], sizes[3]}) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
        std::vector<f32> depth((size_t)s.w * s.h);
        for (f32& d : depth) d = unit(rng);
        GpuTexture src = depth_texture(depth, s.w, s.h);
        build(hiz, src, s.w, s.h);
        GpuTexture pyramid = gpu_cull_hiz_texture(hiz, &mips);
        ASSERT_NE(pyramid, 0u);
        ASSERT_EQ(mips, s.mips);
        // The same size keeps the texture; another makes a new one.
        if (s.w == 37 && first) {
            EXPECT_EQ(pyramid, first);
        }
        if (s.w == 3) {
            EXPECT_NE(pyramid, first);
        }
        if (s.w == 37) first = pyramid;
        std::vector<f32> want = depth;
        u32 iw = s.w, ih = s.h;
        for (u32 j = 0; j < mips; j++) {
            u32 ow = std::max(1u, s.w0 >> j), oh = std::max(1u, s.h0 >> j);
            want = reduce_level(want, iw, ih, ow, oh);
            std::vector<f32> got(want.size());
            ASSERT_NE(gpu_read_texture_mip(pyramid, j, got.data(), (u32)got.size() * 4), 0u);
            EXPECT_EQ(got, want) << "level " << j;
            iw = ow;
            ih = oh;
        }
        gpu_destroy_texture(src);
    }
    gpu_cull_hiz_destroy(hiz);
}

TEST_F(GpuCullTest, boxes_behind_a_wall_are_culled_by_the_pyramid_and_visible_ones_kept) {
    // The camera at the origin looks down -z over a 160 x 90 depth buffer. The analytic wall is
    // the plane z = -20 below y = 4; above it the buffer holds the far plane (depth 0).
    const u32 w = 160, h = 90;
    Camera cam = camera_at(k_origin, k_facing, 60, w, h);
    auto project = [&](f32 x, f32 y, f32 z, f32 out[3]) {
        f32 q[4];
        for (u32 r = 0; r < 4; r++)
            q[r] = cam.view_proj[r] * x + cam.view_proj[4 + r] * y + cam.view_proj[8 + r] * z + cam.view_proj[12 + r];
        for (u32 k = 0; k < 3; k++) out[k] = q[k] / q[3];
    };
    f32 top[3];
    project(0, 4, -20, top);
    const f32 wall_depth = top[2];
    std::vector<f32> depth((size_t)w * h);
    for (u32 y = 0; y < h; y++) {
        f32 ndc_y = 1.0f - 2.0f * ((f32)y + 0.5f) / (f32)h;
        for (u32 x = 0; x < w; x++) depth[(size_t)y * w + x] = ndc_y <= top[1] ? wall_depth : 0.0f;
    }
    struct Box {
        const char* name;
        f32 centre[3], half;
        u32 hidden;
    };
    const Box boxes[] = {
        {"behind the wall", {0, -3, -40}, 1, 1},
        {"a large one behind the wall", {-6, -12, -60}, 6, 1},
        {"peeking over the wall", {0, 6, -40}, 2, 0},
        {"in front of the wall", {0, -3, -10}, 1, 0},
        {"behind the wall past the screen's left edge", {-44, -3, -40}, 2, 0},
        {"around the camera", {0, 0, 0}, 1, 0},
        {"above the wall's top", {3, 14, -50}, 1, 0},
    };
    std::vector<GpuCullInstance> instances;
    for (const Box& b : boxes) instances.push_back(box_instance(b.centre, b.half, 0));
    const u32 n = (u32)instances.size();
    TestArena arena;
    const GpuCullDraw draw = {3, 0, 0, n};
    GpuCullDesc desc = {&draw, 1, 2};
    GpuCull* c = gpu_cull_create(&desc, arena.get());
    GpuCullHiz* hiz = gpu_cull_hiz_create(arena.get());
    GpuBuffer ib = instance_buffer(instances);

    // The wall's depth from a value texture, then a real depth buffer cleared to the wall's depth
    // (a wall over the whole screen: only what is in front of it or around the camera stays).
    GpuTexture values = depth_texture(depth, w, h);
    GpuRenderTargetDesc rt = {};
    rt.label = "test: cull depth";
    rt.width = w;
    rt.height = h;
    rt.depth_only = 1;
    rt.needs_depth = 1;
    GpuRenderTarget target = gpu_make_render_target(&rt);
    ASSERT_TRUE(c && hiz && values && target);
    wait_compiled(c, hiz);
    for (u32 full_wall = 0; full_wall < 2; full_wall++) {
        SCOPED_TRACE(full_wall ? "a depth target cleared to the wall" : "the analytic wall");
        if (full_wall) {
            gpu_begin_frame();
            GpuPassDesc pass = {};
            pass.render_target = target;
            pass.clear_depth = wall_depth;
            gpu_begin_pass(&pass);
            gpu_end_pass();
            gpu_cull_hiz_build(hiz, gpu_get_render_target_depth(target), w, h);
            gpu_end_frame();
            gpu_wait_idle();
        } else {
            build(hiz, values, w, h);
        }
        // View 0 with the pyramid, view 1 the same planes without it.
        std::vector<GpuCullView> views = {view_of(cam, 1, hiz), view_of(cam, 1, nullptr)};
        CullResult r = run_cull(c, ib, n, views, 0);
        std::set<u32> with = kept(c, r, 0, 0, 0), without = kept(c, r, 1, 0, 0);
        for (u32 i = 0; i < n; i++) {
            const Box& b = boxes[i];
            bool on_screen = std::string(b.name).find("past") == std::string::npos;
            bool hidden = full_wall
                              ? b.centre[2] + b.half < -20 && std::string(b.name).find("camera") == std::string::npos
                              : b.hidden;
            SCOPED_TRACE(b.name);
            EXPECT_EQ(without.count(i), 1u) << "the planes alone keep every box";
            if (full_wall && !on_screen) {
                EXPECT_EQ(with.count(i), 1u) << "past the screen nothing is known: kept";
            } else {
                EXPECT_EQ(with.count(i), hidden ? 0u : 1u);
            }
        }
    }
    gpu_destroy_render_target(target);
    gpu_destroy_texture(values);
    gpu_destroy_buffer(ib);
    gpu_cull_hiz_destroy(hiz);
    gpu_cull_destroy(c);
}

TEST_F(GpuCullTest, a_views_draws_reach_the_pass_through_either_multi_draw) {
    // 2048 instances, one per pixel of a 64 x 32 target, in four draws; view 1 keeps those left of
    // x = 0 (a plane at the world's x = 0) and with a mask bit, so draws come out partly empty.
    const u32 side_w = 64, side_h = 32, n = side_w * side_h, draw_count = 4;
    std::vector<GpuCullDraw> draws(draw_count);
    for (u32 d = 0; d < draw_count; d++) draws[d] = {3, 3 * d, 3 * (i32)d, d == 3 ? 1u : (n - 1) / 3};
    std::vector<GpuCullInstance> instances(n);
    TestXorshift rng{5};
    std::vector<u32> per_draw(draw_count, 0);
    for (u32 i = 0; i < n; i++) {
        u32 d = (u32)(rng() % 3);
        if (i == n - 1) d = 3;
        per_draw[d]++;
        f32 centre[3] = {unit(rng) * 20 - 10, 0, 0};
        instances[i] = box_instance(centre, 0.01f, d, d == 2 ? 0u : ~0u);
    }
    for (u32 d = 0; d < draw_count; d++) draws[d].instance_count = per_draw[d];
    GpuCullView view = {};
    const f32 planes[6][4] = {{-1, 0, 0, 0},  {0, 1, 0, 100},  {0, -1, 0, 100},
                              {0, 0, 1, 100}, {0, 0, -1, 100}, {1, 0, 0, 100}};
    memcpy(view.planes, planes, sizeof planes);
    view.view_word = 1;

    TestArena arena;
    GpuCullDesc desc = {draws.data(), draw_count, 2};
    // Made while compiles are held: the first frame runs before the programs exist.
    gpu_hold_pipeline_compiles(true);
    GpuCull* c = gpu_cull_create(&desc, arena.get());
    GpuBuffer ib = instance_buffer(instances);
    std::vector<u32> index_words(3 * draw_count);
    for (u32 i = 0; i < index_words.size(); i++) index_words[i] = i % 3;
    GpuBufferDesc id = {GPU_BUFFER_INDEX,
                        GPU_BUFFER_STATIC,
                        (u32)index_words.size() * 4,
                        4,
                        index_words.data(),
                        0,
                        "test: cull indices",
                        0};
    GpuBuffer indices = gpu_make_buffer(&id);
    GpuRenderTargetDesc rt = {};
    rt.label = "test: cull draws";
    rt.width = side_w;
    rt.height = side_h;
    rt.color_count = 1;
    rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget target = gpu_make_render_target(&rt);
    GpuPipelineDesc pd = *gpu_shader_find_pipeline(&test_rendering_shader_records, "test_cull_draw");
    pd.depth_test = pd.depth_write = 0;
    pd.no_depth = 1;
    pd.cull_mode = GPU_CULL_NONE;
    pd.color_attachment_count = 1;
    pd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuPipeline pipe = gpu_make_pipeline(&pd);
    ASSERT_TRUE(c && ib && indices && target && pipe);
    ASSERT_EQ(gpu_cull_supported(), 1u);

    struct Case {
        const char* name;
        u32 compiled, count_buffer;
    };
    const Case cases[] = {{"before the programs compiled: nothing", 0, 1},
                          {"compacted commands with the GPU count", 1, 1},
                          {"every command, empty ones too", 1, 0}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        if (cs.compiled) {
            gpu_hold_pipeline_compiles(false);
            wait_compiled(c, nullptr);
        }
        c->count_buffer = cs.count_buffer;
        gpu_begin_frame();
        gpu_cull_run(c, ib, n, &view, 1, 1);
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        gpu_apply_pipeline(pipe);
        GpuBindings b = {};
        b.index_buffer = gpu_handle32(indices);
        b.index_format = GPU_INDEX_FORMAT_U32;
        b.storage_buffer_count = 1;
        b.storage_buffers[0] = gpu_handle32(gpu_cull_visible_buffer(c));
        ASSERT_EQ(gpu_apply_bindings(&b), 1u);
        gpu_cull_draw(c, 1);
        gpu_end_pass();
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u8> px((size_t)n * 4);
        ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, px.data(), (u32)px.size()), 0u);
        if (!cs.compiled) {
            u32 drawn = 0;
            for (u32 i = 0; i < n; i++) drawn += px[i * 4] != 0;
            EXPECT_EQ(drawn, 0u);
            continue;
        }
        u32 lit = 0;
        for (u32 i = 0; i < n; i++) {
            const GpuCullInstance& in = instances[i];
            bool keep = in.view_mask && renderer_box_in_planes(in.bounds, planes, 6);
            bool edge = !keep && in.view_mask && in.bounds[0] <= 1e-4f;
            if (edge) continue;
            ASSERT_EQ(px[i * 4], keep ? in.draw + 1 : 0u) << "instance " << i << " of draw " << in.draw;
            lit += keep;
        }
        EXPECT_GT(lit, 100u);
    }
    gpu_destroy_pipeline(pipe);
    gpu_destroy_render_target(target);
    gpu_destroy_buffer(indices);
    gpu_destroy_buffer(ib);
    gpu_cull_destroy(c);
}

TEST(GpuCullPlanes, clip_planes_match_planes_through_the_frustums_corners) {
    // A reversed perspective (near at depth 1, far at 0) after each case's view; the inverse
    // takes the clip box's corners to the world, and each side plane passes through four of them,
    // facing inward. The near-row plane (r3 + r2) is extracted for depth -1..1: under 0..1 it
    // lies beyond the far corners, so it is looser there.
    struct Case {
        const char* name;
        f32 pos[3], rot[4], fov;
        u32 w, h;
    };
    const f32 s = sinf(0.3f), co = cosf(0.3f);
    const Case cases[] = {
        {"at the origin", {0, 0, 0}, {0, 0, 0, 1}, 60, 160, 90},
        {"turned and moved", {3, -2, 7}, {0, s, 0, co}, 75, 100, 100},
        {"rolled, narrow", {-1, 4, 0}, {s * 0.6f, 0, s * 0.8f, co}, 20, 64, 32},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Camera cam = camera_at(cs.pos, cs.rot, cs.fov, cs.w, cs.h);
        Frustum f;
        camera_frustum(&cam, &f);
        f32 planes[6][4];
        gpu_cull_frustum_planes(cam.view_proj, planes);
        EXPECT_EQ(memcmp(f.planes, planes, sizeof planes), 0) << "the camera's frustum is the same extraction";
        const f32 n = 0.5f, far = 200.0f, t = tanf(cs.fov * 0.5f * 3.14159265f / 180.0f);
        f32 proj[16] = {};
        proj[0] = 1.0f / (t * (f32)cs.w / (f32)cs.h);
        proj[5] = 1.0f / t;
        proj[10] = n / (far - n);
        proj[11] = -1.0f;
        proj[14] = n * far / (far - n);
        mat4_mul(cam.view_proj, proj, cam.view);
        ASSERT_TRUE(mat4_inverse(cam.inv_view_proj, cam.view_proj));
        gpu_cull_frustum_planes(cam.view_proj, planes);
        auto corner = [&](f32 x, f32 y, f32 z, f32 out[3]) {
            f32 q[4];
            for (u32 r = 0; r < 4; r++)
                q[r] = cam.inv_view_proj[r] * x + cam.inv_view_proj[4 + r] * y + cam.inv_view_proj[8 + r] * z +
                       cam.inv_view_proj[12 + r];
            for (u32 k = 0; k < 3; k++) out[k] = q[k] / q[3];
        };
        // Per plane: the clip axis and side, and a point the true plane leaves inside.
        const f32 ndc_centre[3] = {0, 0, 0.5f};
        for (u32 p = 0; p < 6; p++) {
            u32 axis = p / 2;
            f32 side = p % 2 ? 1.0f : -1.0f;
            f32 lo = axis == 2 ? 0.0f : -1.0f, hi = 1.0f;
            f32 at = side < 0 ? lo : hi;
            // Three corners of that face of the clip box in the world.
            f32 pts[3][3];
            const f32 uv[3][2] = {{-1, -1}, {1, -1}, {-1, 1}};
            for (u32 k = 0; k < 3; k++) {
                f32 ndc[3];
                u32 a = (axis + 1) % 3, b = (axis + 2) % 3;
                ndc[axis] = at;
                ndc[a] = a == 2 ? (uv[k][0] < 0 ? 0.0f : 1.0f) : uv[k][0];
                ndc[b] = b == 2 ? (uv[k][1] < 0 ? 0.0f : 1.0f) : uv[k][1];
                corner(ndc[0], ndc[1], ndc[2], pts[k]);
            }
            f32 e1[3], e2[3], n[3];
            for (u32 k = 0; k < 3; k++) {
                e1[k] = pts[1][k] - pts[0][k];
                e2[k] = pts[2][k] - pts[0][k];
            }
            n[0] = e1[1] * e2[2] - e1[2] * e2[1];
            n[1] = e1[2] * e2[0] - e1[0] * e2[2];
            n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            f32 inside[3];
            corner(ndc_centre[0], ndc_centre[1], ndc_centre[2], inside);
            f32 d = -(n[0] * pts[0][0] + n[1] * pts[0][1] + n[2] * pts[0][2]);
            f32 sgn = n[0] * inside[0] + n[1] * inside[1] + n[2] * inside[2] + d > 0 ? 1.0f : -1.0f;
            f32 want[4] = {sgn * n[0] / len, sgn * n[1] / len, sgn * n[2] / len, sgn * d / len};
            SCOPED_TRACE(::testing::Message() << "plane " << p);
            if (p == 4) {
                // Not the far plane: it keeps every corner of the frustum and what lies past it.
                auto dist = [&](const f32 q[3]) {
                    return planes[p][0] * q[0] + planes[p][1] * q[1] + planes[p][2] * q[2] + planes[p][3];
                };
                for (u32 k = 0; k < 8; k++) {
                    f32 q[3];
                    corner(k & 1 ? 1.0f : -1.0f, k & 2 ? 1.0f : -1.0f, k & 4 ? 1.0f : 0.0f, q);
                    EXPECT_GE(dist(q), -1e-3f) << "corner " << k;
                }
                f32 mid_far[3], beyond[3];
                corner(0, 0, 0, mid_far);
                for (u32 k = 0; k < 3; k++) beyond[k] = cs.pos[k] + 2.0f * (mid_far[k] - cs.pos[k]);
                EXPECT_GT(dist(beyond), 0.0f) << "twice the far distance is still inside: the set is looser there";
                continue;
            }
            f32 tol = 1e-3f * (1.0f + fabsf(want[3]));
            for (u32 k = 0; k < 4; k++) EXPECT_NEAR(planes[p][k], want[k], k == 3 ? tol : 1e-3f) << "component " << k;
        }
    }
}

TEST(GpuCullPlanes, a_degenerate_row_gives_a_zero_plane) {
    f32 m[16] = {};
    m[15] = 1;  // every row but the last is zero: left and right, bottom and top, near and far
    f32 planes[6][4];
    gpu_cull_frustum_planes(m, planes);
    for (u32 p = 0; p < 6; p++)
        for (u32 k = 0; k < 4; k++) EXPECT_EQ(planes[p][k], 0.0f) << p;
}

using GpuCullDeathTest = GpuValidatedDeviceTest;

TEST_F(GpuCullDeathTest, empty_sets_and_views_past_max_views_assert) {
    TestArena arena;
    const GpuCullDraw draw = {3, 0, 0, 1};
    GpuCullDesc none = {&draw, 0, 1}, no_views = {&draw, 1, 0};
    EXPECT_DEATH(gpu_cull_create(&none, arena.get()), "assert triggered: gpu_cull_create: no draws or views");
    EXPECT_DEATH(gpu_cull_create(&no_views, arena.get()), "assert triggered: gpu_cull_create: no draws or views");
    GpuCullDesc desc = {&draw, 1, 4};
    GpuCull* c = gpu_cull_create(&desc, arena.get());
    GpuCullView views[2] = {};
    EXPECT_DEATH(gpu_cull_run(c, 0, 0, views, 2, 3), "assert triggered: gpu_cull_run: views 3 .. 4 past max_views 4");
    EXPECT_DEATH(gpu_cull_draw(c, 4), "assert triggered: gpu_cull_draw: view 4 past max_views 4");
    gpu_cull_destroy(c);
}
