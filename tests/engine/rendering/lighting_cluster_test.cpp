// Light clustering on the GPU (lavapipe, validation on): a seeded mix of points, spots and rects,
// some removed, clustered by the compute passes and read back: the light buffer holds the packed
// records byte for byte, no cluster misses a light the CPU reference finds, the lists stay tight,
// summary and count words agree with the light words, and tile statistics match; the depth range
// of a cleared depth target and the slices it cuts, and of a two-layer one through the layered
// twin with both views clustered; grid defaults and resizing; the cone sphere.
#include "engine/rendering/lighting_cluster.h"

#include <math.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer_camera.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// A linear congruential generator whose state wraps at 32 bits. The upper 24 bits, which a float
// holds exactly, are divided by 2^24 to give a fraction below 1: an upper part of 8388608 is one
// half, so next(-30, 30) returns 0. Equal seeds replay equal sequences, which the tests use to
// build the same lights twice.
struct ClusterSeed {
    u32 state;
    f32 next(f32 lo, f32 hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * (f32)(state >> 8) / 16777216.0f;
    }
};

// Owns one cluster state and one camera per test. The state starts zeroed, so teardown can tell
// from the bitmask handle whether there is anything to destroy.
struct LightingClusterTest : GpuValidatedDeviceTest {
    TestArena arena;
    ClusterLightsGpu s = {};
    Camera cam = {};
    void init(u32 width, u32 height, u32 max_lights, f32 far_limit) {
        // The two zeros after max_lights ask for defaults, which come out as 32-pixel tiles and 16
        // slices. The last value is the view count.
        ClusterLightsGpuDesc d = {arena.get(), width, height, 1.0f, max_lights, 0, 0, far_limit, 1};
        cluster_lights_gpu_init(&s, &d);
    }
    void TearDown() override {
        // The cluster buffers have to go before the base class runs its own teardown.
        if (s.bitmask) cluster_lights_gpu_destroy(&s);
        GpuValidatedDeviceTest::TearDown();
    }
    // A camera at (1, 2, 8) looking at (0, 0, -10), near 0.5, far 200.
    void look(u32 width, u32 height) {
        CameraDesc d = {{1, 2, 8}, {0, 0, -10}, {}, 0, 70};
        camera_init(&cam, &d);
        // The planes are set between camera_init and the matrix update, so the matrices are built
        // from these values and not from the ones camera_init left.
        cam.near_plane = 0.5f;
        cam.far_plane = 200.0f;
        camera_update_matrices(&cam, width, height);
    }
    // A render target with an RGBA8 colour and a D32 depth of `views` layers.
    GpuRenderTarget depth_target(u32 width, u32 height, u32 views, const char* label) {
        GpuRenderTargetDesc td = {};
        td.label = label;
        td.width = width;
        td.height = height;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        td.needs_depth = 1;
        td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        td.view_count = views;
        return gpu_make_render_target(&td);
    }
    // Clears the target's depth (every layer) to a surface `z` units in front of `cam` and runs
    // the depth pass on it. Reversed depth: d = (n f / z + n) / (f - n).
    void measure(GpuRenderTarget target, f32 z) {
        const f32 n = cam.near_plane, f = cam.far_plane;
        GpuPassDesc pass = {};
        pass.render_target = target;
        pass.clear_depth = (n * f / z + n) / (f - n);
        // The pass draws nothing; beginning and ending it is enough to write the clear depth.
        gpu_begin_pass(&pass);
        gpu_end_pass();
        GpuTexture depth = gpu_get_render_target_depth(target);
        // The depth was just written as an attachment, so it needs this transition before the
        // compute pass samples it.
        gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
        cluster_lights_gpu_depth_range(&s, &cam, depth);
    }
    // Runs `record` in one frame and reads `buffer` back (its first `words` words).
    template <typename F>
    std::vector<u32> frame_and_read(F record, GpuBuffer buffer, u32 words) {
        // A separate buffer that is marked for readback receives a copy, so the tested buffer
        // needs no readback flag of its own.
        GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, words * 4, 0, nullptr, 1, "cluster readback", 0};
        GpuBuffer rb = gpu_make_buffer(&rd);
        gpu_begin_frame();
        record();
        // The copy is recorded after the caller's work in the same frame, so it sees that work's
        // results. An empty `record` reads what earlier frames left behind.
        gpu_copy_buffer(rb, 0, buffer, 0, words * 4);
        gpu_queue_buffer_read(rb);
        gpu_end_frame();
        // The wait makes the queued read complete before its result is fetched; the expectation
        // below fails if it is not available.
        gpu_wait_idle();
        std::vector<u32> out(words);
        EXPECT_EQ(gpu_get_buffer_read(rb, 0, out.data(), words * 4), 1u);
        gpu_destroy_buffer(rb);
        return out;
    }
};

// The index picks the kind: i % 3 of 0 is a point, 1 a spot, 2 a rect. Kinds draw different
// numbers of values from the seed, so replaying a light needs the same indices in the same order
// from the start.
RendererLocalLightDesc cluster_test_light(ClusterSeed* seed, u32 i) {
    RendererLocalLightDesc d = {};
    d.position[0] = seed->next(-30, 30);
    d.position[1] = seed->next(-15, 15);
    d.position[2] = seed->next(-120, 6);
    d.radius = seed->next(0.5f, 12.0f);
    for (f32& c : d.color) c = seed->next(0, 1);
    d.intensity = seed->next(1, 50);
    d.direction[0] = seed->next(-1, 1);
    d.direction[1] = seed->next(-1, 1);
    d.direction[2] = seed->next(-1, 1);
    if (i % 3 == 1) {  // spots, narrow and wide
        d.cone_outer = seed->next(0.1f, 1.5f);
        d.cone_inner = d.cone_outer * 0.5f;
    } else if (i % 3 == 2) {  // rects
        d.kind = LOCAL_LIGHT_KIND_RECT;
        // Turning the direction a quarter in the xy plane gives a vector perpendicular to it; the
        // added z of 0.5 tilts it, so the up vector is not exactly perpendicular and cannot be
        // zero.
        d.up[0] = -d.direction[1];
        d.up[1] = d.direction[0];
        d.up[2] = 0.5f;
        d.size[0] = seed->next(0.2f, 3.0f);
        d.size[1] = seed->next(0.2f, 3.0f);
    }
    return d;
}

TEST_F(LightingClusterTest, seeded_lights_land_in_every_cluster_the_cpu_reference_finds_and_few_others) {
    const u32 width = 200, height = 120, max_lights = 256, added = 200;
    init(width, height, max_lights, 100.0f);
    look(width, height);
    ClusterSeed seed = {88};
    std::vector<u64> handles;
    for (u32 i = 0; i < added; i++) {
        RendererLocalLightDesc d = cluster_test_light(&seed, i);
        handles.push_back(cluster_lights_gpu_add(&s, &d));
    }
    // Removes slots 0, 17, 34 and so on up to 187, twelve lights in all. The count stays at 200
    // because it covers slots and not live lights, so the holes keep their bit positions.
    for (u32 i = 0; i < added; i += 17) cluster_lights_gpu_remove(&s, handles[i]);
    ASSERT_EQ(cluster_lights_gpu_light_count(&s), added);

    // The records as the buffer must hold them.
    std::vector<LocalLightGpuRecord> packed(2 * max_lights);
    // The same seed replays the lights added above. This relies on light i having been given slot
    // i.
    ClusterSeed again = {88};
    for (u32 slot = 0; slot < added; slot++) {
        RendererLocalLightDesc d = cluster_test_light(&again, slot);
        LocalLightRecord item;
        local_light_build_records(&d, &item);
        RectLightGpuExtension ext;
        // A nonzero return means the light has an extension, which is stored in the second half of
        // the buffer at max_lights + slot.
        if (local_light_gpu_pack(&item, slot, max_lights, 1.0f, 255, &packed[slot], &ext))
            memcpy(&packed[max_lights + slot], &ext, sizeof ext);
        // A removed light's record is zero; a rect's extension stays, referred to by nothing.
        if (slot % 17 == 0) packed[slot] = {};
    }

    const ClusterGrid& g = s.grid;
    // The GPU packs its lists by the slots in use, 200 lights in 7 words, while the CPU reference
    // strides by the capacity, 256 lights in 8 words. The two must not be mixed when indexing.
    const u32 W = (added + 31) / 32, S = (W + 31) / 32;
    // The region is sized for full capacity. With 7 x 4 x 16 = 448 clusters it has (8 + 1 + 1) *
    // 448 + 2 = 4482 words, of which 200 lights use (7 + 1 + 1) * 448 + 2 = 4034.
    std::vector<u32> words =
        frame_and_read([&] { cluster_lights_gpu_dispatch_view(&s, &cam, 0); }, s.bitmask, g.view_words);
    // This frame records only the copy, so the records must already have been uploaded by the
    // dispatch frame before it. Each record takes 12 words, and the buffer has two halves of
    // max_lights records.
    std::vector<u32> lights = frame_and_read([] {}, cluster_lights_gpu_light_buffer(&s), 2 * max_lights * 12);
    EXPECT_EQ(memcmp(lights.data(), packed.data(), lights.size() * 4), 0) << "light records differ";

    ClusterView v = {};
    memcpy(v.view, cam.view, sizeof v.view);
    camera_tangents(&cam, cam.aspect, v.tangents);
    v.near_plane = cam.near_plane;
    // The far end of the slices is the limit given to init, not the camera's far plane of 200.
    v.slice_far = 100.0f;
    std::vector<u32> ref((size_t)g.clusters * g.light_words);
    cluster_cpu_assign(&g, &v, packed.data(), added, ref.data());

    u32 missed = 0, ref_bits = 0, gpu_bits = 0, removed_bits = 0;
    std::string first_miss;
    for (u32 c = 0; c < g.clusters; c++)
        for (u32 i = 0; i < added; i++) {
            // The shift binds tighter than the `&`, so this extracts bit i % 32. Reference and GPU
            // words use their own strides.
            bool want = ref[c * g.light_words + i / 32] >> (i % 32) & 1u;
            bool got = words[c * W + i / 32] >> (i % 32) & 1u;
            ref_bits += want;
            gpu_bits += got;
            removed_bits += got && i % 17 == 0;
            if (want && !got && missed++ == 0)
                first_miss = "cluster " + std::to_string(c) + " light " + std::to_string(i);
        }
    EXPECT_EQ(missed, 0u) << "first: " << first_miss;
    EXPECT_EQ(removed_bits, 0u);
    EXPECT_GT(ref_bits, 200u) << "the scene should light many clusters";
    // The GPU may mark more than the reference, since a missed light is an error and an extra one
    // only costs time. The factor of two keeps it from passing by marking everything.
    EXPECT_LE(gpu_bits, ref_bits * 2) << "lists far looser than the lights' reach";

    // Summary bits, counts and the region's trailing words follow the light words.
    u32 summary_base = g.clusters * W, count_base = summary_base + g.clusters * S;
    for (u32 c = 0; c < g.clusters; c++) {
        u32 summary = 0, count = 0;
        for (u32 w = 0; w < W; w++) {
            // Bit w of the summary says that light word w is not empty. Seven light words fit into
            // one summary word, so S is 1 and only one word per cluster is compared.
            summary |= words[c * W + w] ? 1u << w : 0u;
            count += (u32)__builtin_popcount(words[c * W + w]);
        }
        EXPECT_EQ(words[summary_base + c * S], summary) << "cluster " << c;
        EXPECT_EQ(words[count_base + c], count) << "cluster " << c;
    }
    // The last two words tell a reader the strides in use, 7 and 1 here. They follow the counts,
    // at 448 * 9 = 4032 and 4033.
    EXPECT_EQ(words[count_base + g.clusters], W);
    EXPECT_EQ(words[count_base + g.clusters + 1], S);

    // Tile statistics: lights reaching any slice of the tile.
    u32 most = 0;
    for (u32 t = 0; t < g.tiles_x * g.tiles_y; t++) {
        u32 n = 0;
        for (u32 i = 0; i < added; i++) {
            bool any = false;
            // A light that reaches several slices of a tile counts once, so the slices are
            // combined before adding.
            for (u32 k = 0; k < g.z_slices; k++)
                any |= (words[(k * g.tiles_x * g.tiles_y + t) * W + i / 32] >> (i % 32) & 1u) != 0;
            n += any;
        }
        most = n > most ? n : most;
    }
    // The statistics are requested in a frame of their own and fetched after the wait, as their
    // result comes back from the GPU later.
    gpu_begin_frame();
    cluster_lights_gpu_request_tile_stats(&s);
    gpu_end_frame();
    gpu_wait_idle();
    ClusterTileStats stats;
    ASSERT_EQ(cluster_lights_gpu_tile_stats(&s, &stats), 1u);
    EXPECT_EQ(stats.tile_count, g.tiles_x * g.tiles_y);
    EXPECT_EQ(stats.max_tile_lights, most);
    // Only 200 lights exist, so no tile can exceed 1024.
    EXPECT_EQ(stats.tiles_over_1024, 0u);
}

TEST_F(LightingClusterTest, the_depth_range_cuts_slices_beyond_the_farthest_surface_and_alternates_slots) {
    const u32 width = 200, height = 120;
    init(width, height, 64, 100.0f);
    look(width, height);
    ClusterSeed seed = {7};
    for (u32 i = 0; i < 64; i++) {
        RendererLocalLightDesc d = cluster_test_light(&seed, i);
        cluster_lights_gpu_add(&s, &d);
    }
    GpuRenderTarget target = depth_target(width, height, 1, "cluster test depth");
    ASSERT_NE(gpu_get_render_target_depth(target), 0u);
    const f32 n = cam.near_plane, z = 40.0f;  // a surface 40 units away
    auto frame = [&] {
        // The measurement has to come before the dispatch, which uses up the measured slot.
        measure(target, z);
        cluster_lights_gpu_dispatch_view(&s, &cam, 0);
    };
    // The buffer holds two slots of two words: minimum and maximum of slot 0, then the same for
    // slot 1. The words are float bits, so they are copied into floats and not converted.
    std::vector<u32> range = frame_and_read(frame, s.depth_range, 4);
    f32 lo, hi;
    memcpy(&lo, &range[0], 4);
    memcpy(&hi, &range[1], 4);
    EXPECT_NEAR(lo, z, 0.01f);
    EXPECT_NEAR(hi, z, 0.01f);
    // All ones and zero are the starting values for a minimum and a maximum taken on the bits as
    // unsigned integers, an order that matches the floats' own for positive values.
    EXPECT_EQ(range[2], 0xFFFFFFFFu) << "the other slot is reset for the next frame";
    EXPECT_EQ(range[3], 0u);
    EXPECT_EQ(s.depth_slot, -1) << "the measured slot serves one dispatch";
    EXPECT_EQ(s.parity, 1u);

    const ClusterGrid& g = s.grid;
    // All 64 slots are in use, so the lists take 64 / 32 = 2 words per cluster.
    const u32 W = 2;
    std::vector<u32> words = frame_and_read(frame, s.bitmask, g.view_words);
    f32 scale, bias;
    cluster_slice_terms(g.z_slices, n, 100.0f, &scale, &bias);
    // With slices from 0.5 to 100, depth 40 gives 16 * log(80) / log(200) = 13.2, so slice 13 is
    // the last one allowed to hold lights and slices 14 and 15 must be empty.
    u32 cut = cluster_slice_of(z, scale, bias, g.z_slices);
    u32 near_bits = 0, far_bits = 0;
    for (u32 k = 0; k < g.z_slices; k++)
        for (u32 t = 0; t < g.tiles_x * g.tiles_y; t++)
            for (u32 w = 0; w < W; w++) {
                u32 bits = (u32)__builtin_popcount(words[(k * g.tiles_x * g.tiles_y + t) * W + w]);
                (k > cut ? far_bits : near_bits) += bits;
            }
    EXPECT_EQ(far_bits, 0u) << "slices beyond the farthest surface";
    // Without this an empty bitmask would satisfy the cut.
    EXPECT_GT(near_bits, 0u);
    range = frame_and_read([] {}, s.depth_range, 4);
    // Word 3 is the maximum of slot 1. Slot 0 has been reset in turn, ready for the third frame.
    memcpy(&hi, &range[3], 4);
    EXPECT_NEAR(hi, z, 0.01f) << "the second frame measures into slot 1";
    EXPECT_EQ(range[0], 0xFFFFFFFFu);
    gpu_destroy_render_target(target);
}

TEST_F(LightingClusterTest, two_views_measure_a_layered_depth_and_cluster_each_view_in_its_region) {
    const u32 width = 200, height = 120;
    {
        // The capture lives only in this block, so it sees the messages of init alone.
        TestLogCapture log;
        ClusterLightsGpuDesc d = {arena.get(), width, height, 1.0f, 64, 0, 0, 100.0f, 2};
        cluster_lights_gpu_init(&s, &d);
        for (const auto& line : log.lines)
            EXPECT_EQ(line.message.find("no layered twin"), std::string::npos) << line.message;
    }
    // The rest of the test depends on the layered pipeline, so it stops here if there is none.
    ASSERT_NE(s.depth_pipeline_layered, 0u);
    // Two eyes 0.6 to either side of the test camera.
    look(width, height);
    Camera eyes[2] = {cam, cam};
    for (u32 v = 0; v < 2; v++) {
        // Eye and target move by the same 0.6, so both eyes look in the same direction as the test
        // camera: 0 - 1, -0.6 - 0.4 and 0.6 - 1.6 all give -1 in x.
        CameraDesc d = {{v ? 1.6f : 0.4f, 2, 8}, {v ? 0.6f : -0.6f, 0, -10}, {}, 0, 70};
        camera_init(&eyes[v], &d);
        eyes[v].near_plane = 0.5f;
        eyes[v].far_plane = 200.0f;
        camera_update_matrices(&eyes[v], width, height);
    }
    ClusterSeed seed = {21};
    std::vector<LocalLightGpuRecord> packed(64);
    for (u32 i = 0; i < 64; i++) {
        RendererLocalLightDesc d = cluster_test_light(&seed, i);
        cluster_lights_gpu_add(&s, &d);
        LocalLightRecord item;
        local_light_build_records(&d, &item);
        RectLightGpuExtension ext;
        // The extension is dropped because the CPU reference is handed just the 64 records.
        local_light_gpu_pack(&item, i, 64, 1.0f, 255, &packed[i], &ext);
    }
    GpuRenderTarget target = depth_target(width, height, 2, "cluster stereo depth");
    GpuTextureInfo info = {};
    ASSERT_NE(gpu_get_texture_info(gpu_get_render_target_depth(target), &info), 0u);
    ASSERT_EQ(info.layers, 2u);
    const f32 n = cam.near_plane, z = 40.0f;
    auto frame = [&] {
        measure(target, z);
        // View 0 must go first: the measured range serves one dispatch, so view 1 is left without
        // one.
        for (u32 v = 0; v < 2; v++) cluster_lights_gpu_dispatch_view(&s, &eyes[v], v);
    };
    const ClusterGrid& g = s.grid;
    // The regions lie one after the other, view v starting at v * view_words, so both come back in
    // a single read.
    std::vector<u32> words = frame_and_read(frame, s.bitmask, 2 * g.view_words);
    std::vector<u32> range = frame_and_read([] {}, s.depth_range, 4);
    f32 lo, hi;
    memcpy(&lo, &range[0], 4);
    memcpy(&hi, &range[1], 4);
    EXPECT_NEAR(lo, z, 0.01f) << "the layered pass measures the stereo depth";
    EXPECT_NEAR(hi, z, 0.01f);

    // View 0 takes the measured range (nothing beyond its far slice); view 1 is clustered over
    // its whole depth. Both hold every light the CPU reference finds for their eye up to there.
    const u32 W = 2;
    for (u32 v = 0; v < 2; v++) {
        ClusterView view = {};
        memcpy(view.view, eyes[v].view, sizeof view.view);
        camera_tangents(&eyes[v], eyes[v].aspect, view.tangents);
        view.near_plane = eyes[v].near_plane;
        view.slice_far = 100.0f;
        std::vector<u32> ref((size_t)g.clusters * g.light_words);
        cluster_cpu_assign(&g, &view, packed.data(), 64, ref.data());
        f32 scale, bias;
        cluster_slice_terms(g.z_slices, n, view.slice_far, &scale, &bias);
        // For view 1 the cut is the last slice, so nothing can lie beyond it and every reference
        // light must be present.
        u32 cut = v == 0 ? cluster_slice_of(z, scale, bias, g.z_slices) : g.z_slices - 1;
        const u32* region = words.data() + v * g.view_words;
        u32 missed = 0, beyond = 0, bits = 0;
        for (u32 c = 0; c < g.clusters; c++) {
            u32 slice = c / (g.tiles_x * g.tiles_y);
            for (u32 i = 0; i < 64; i++) {
                bool want = ref[c * g.light_words + i / 32] >> (i % 32) & 1u;
                bool got = region[c * W + i / 32] >> (i % 32) & 1u;
                bits += got;
                beyond += got && slice > cut;
                // Past the cut a missing light is expected, so only slices up to it count as
                // missed.
                missed += want && !got && slice <= cut;
            }
        }
        EXPECT_EQ(missed, 0u) << "view " << v;
        EXPECT_EQ(beyond, 0u) << "view " << v;
        EXPECT_GT(bits, 0u) << "view " << v;
    }
    // The two regions differ: each view's lists come from its own eye.
    EXPECT_NE(memcmp(words.data(), words.data() + g.view_words, g.view_words * 4), 0);
    gpu_destroy_render_target(target);
}

TEST_F(LightingClusterTest, init_takes_defaults_and_resizing_rebuilds_only_for_a_new_tile_grid) {
    // Zero selects 64 lights and 16 slices, and a far limit of zero or less selects 1000. The view
    // count of 0 passed below becomes 1.
    struct Case {
        u32 max_lights, z_slices;
        f32 far;
        u32 want_lights, want_slices;
        f32 want_far;
    } cases[] = {
        {0, 0, 0.0f, 64, 16, 1000.0f},
        {100, 8, -5.0f, 100, 8, 1000.0f},
        {64, 32, 250.0f, 64, 32, 250.0f},
    };
    for (const Case& c : cases) {
        std::string what = "max_lights " + std::to_string(c.max_lights) + " slices " + std::to_string(c.z_slices);
        ClusterLightsGpuDesc d = {arena.get(), 1920, 1080, 1.0f, c.max_lights, 0, c.z_slices, c.far, 0};
        {
            TestLogCapture log;
            cluster_lights_gpu_init(&s, &d);
            ASSERT_FALSE(log.lines.empty());
            // 1920 / 32 is 60, and 1080 / 32 = 33.75 rounds up to 34.
            u32 clusters = 60 * 34 * c.want_slices;
            EXPECT_EQ(log.lines.back().message, "cluster lights gpu: 60x34x" + std::to_string(c.want_slices) +
                                                    " grid (" + std::to_string(clusters) + " clusters)");
        }
        EXPECT_EQ(s.grid.max_lights, c.want_lights) << what;
        EXPECT_EQ(s.grid.z_slices, c.want_slices) << what;
        EXPECT_EQ(s.far_limit, c.want_far) << what;
        EXPECT_EQ(s.view_count, 1u) << what;
        u32 W = (c.want_lights + 31) / 32;
        // For 100 lights and 8 slices W is 4 with one summary word, so the region has (4 + 1 + 1)
        // * 16320 + 2 = 97922 words.
        EXPECT_EQ(s.grid.view_words, (W + (W + 31) / 32 + 1) * s.grid.clusters + 2) << what;
        ClusterParams p = cluster_lights_gpu_params(&s);
        EXPECT_EQ(p.view_words, (i32)s.grid.view_words) << what;
        // The region size follows the capacity, but the list stride follows the slots in use, and
        // no light has been added.
        EXPECT_EQ(p.bitmask_words, 0) << what << ": no light slot in use";
        cluster_lights_gpu_destroy(&s);
    }
    init(1920, 1080, 64, 0.0f);
    // Kept to tell a rebuild from an update in place by comparing handles.
    GpuBuffer bitmask = s.bitmask;
    {
        TestLogCapture log;
        // 1900 / 32 = 59.4 and 1070 / 32 = 33.4 round up to the same tiles, so the buffers stay
        // and nothing is logged, but the pixel size and the dpr must still be updated.
        cluster_lights_gpu_resize(&s, 1900, 1070, 2.0f);  // still 60 x 34 tiles
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(s.bitmask, bitmask);
        EXPECT_EQ(s.grid.width, 1900u);
        EXPECT_EQ(s.dpr, 2.0f);
        cluster_lights_gpu_resize(&s, 640, 360, 1.0f);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, "cluster lights resized: 20x12x16 grid (3840 clusters)");
    }
    EXPECT_NE(s.bitmask, bitmask);
    // 64 lights need 2 light words, one summary word and one count per cluster.
    EXPECT_EQ(s.grid.view_words, 4u * 3840u + 2u);
    // The setter follows the same rule as init: zero means 1000.
    cluster_lights_gpu_set_far(&s, 0.0f);
    EXPECT_EQ(s.far_limit, 1000.0f);
    cluster_lights_gpu_set_far(&s, 300.0f);
    EXPECT_EQ(s.far_limit, 300.0f);
}

TEST(LightingCluster, spot_spheres_hold_their_cones_and_the_cone_test_never_drops_a_touching_sphere) {
    const f32 apex[3] = {1, -2, 3};
    const f32 axis[3] = {0.6f, 0.0f, -0.8f};
    ClusterSeed seed = {5};
    // The half angles run from about 8 degrees through 45 (cosine 0.7071) to 90, so both narrow
    // and wide cones are covered.
    for (f32 cos_half : {0.99f, 0.8f, 0.70710677f, 0.5f, 0.1f, 0.0f}) {
        const f32 range = 4.0f;
        f32 sphere[4];
        cluster_spot_bounding_sphere(apex, axis, range, cos_half, sphere);
        // A sphere around the apex with the full range as its radius would already hold the cone,
        // so a larger one would gain nothing.
        EXPECT_LE(sphere[3], range * 1.0001f) << cos_half;
        // Any unit vector perpendicular to the axis.
        const f32 side[3] = {0.8f, 0.0f, 0.6f}, up[3] = {0.0f, 1.0f, 0.0f};
        for (u32 i = 0; i < 400; i++) {
            f32 angle = seed.next(0, 6.2831853f), dist = seed.next(0, range);
            // Drawing the cosine between cos_half and 1 keeps the point inside the cone. The fmaxf
            // guards the root against a value just below zero from rounding.
            f32 c = seed.next(cos_half, 1.0f), sn = sqrtf(fmaxf(1.0f - c * c, 0.0f));
            f32 p[3];
            for (u32 k = 0; k < 3; k++)
                p[k] = apex[k] + dist * (axis[k] * c + sn * (cosf(angle) * side[k] + sinf(angle) * up[k]));
            f32 d2 = 0;
            for (u32 k = 0; k < 3; k++) d2 += (p[k] - sphere[k]) * (p[k] - sphere[k]);
            ASSERT_LE(sqrtf(d2), sphere[3] * 1.0001f) << "cos " << cos_half << " point " << i;
            // A small sphere around a point of the cone is never excluded.
            EXPECT_FALSE(cluster_cone_excludes_sphere(apex, axis, range, cos_half, p, 0.01f)) << cos_half;
        }
        // Behind the apex and past the range: excluded.
        const f32 behind[3] = {apex[0] - axis[0] * 2, apex[1], apex[2] - axis[2] * 2};
        EXPECT_TRUE(cluster_cone_excludes_sphere(apex, axis, range, cos_half, behind, 0.5f)) << cos_half;
        // Six units along the axis is 2 past the range of 4, more than the sphere's radius of 1.
        const f32 past[3] = {apex[0] + axis[0] * 6, apex[1], apex[2] + axis[2] * 6};
        EXPECT_TRUE(cluster_cone_excludes_sphere(apex, axis, range, cos_half, past, 1.0f)) << cos_half;
    }
}

TEST_F(LightingClusterTest, a_disabled_light_stays_dark_through_a_new_description_until_enabled) {
    init(64, 64, 8, 0.0f);
    ClusterSeed seed = {31};
    // Index 1 makes a spot and index 2 a rect, so the later change also switches the kind of
    // light.
    RendererLocalLightDesc first = cluster_test_light(&seed, 1), moved = cluster_test_light(&seed, 2);
    u64 light = cluster_lights_gpu_add(&s, &first);
    ASSERT_NE(light, 0u);
    cluster_lights_gpu_set_enabled(&s, light, 0);
    cluster_lights_gpu_set(&s, light, &moved);  // a spot becomes a rect while switched off
    // Both the new description and the new scale could cause the record to be packed again, so
    // both are applied while the light is off.
    cluster_lights_gpu_set_intensity_scale(&s, 2.0f);
    // Flushes the pending record writes without clustering, which is all the comparison needs.
    auto upload = [&] { gpu_stream_buffer_flush(&s.light_buffer); };
    const LocalLightGpuRecord zero = {};
    // Twelve words are one record, the first in the buffer, where the only light added is
    // expected.
    std::vector<u32> rows = frame_and_read(upload, cluster_lights_gpu_light_buffer(&s), 12);
    EXPECT_EQ(memcmp(rows.data(), &zero, sizeof zero), 0) << "the disabled light was lit by its new description";

    cluster_lights_gpu_set_enabled(&s, light, 1);
    LocalLightRecord item;
    local_light_build_records(&moved, &item);
    LocalLightGpuRecord want;
    RectLightGpuExtension ext;
    // The expected record uses the second description and the scale of 2 set while the light was
    // off, so neither change may be lost.
    local_light_gpu_pack(&item, handle_slot(light), 8, 2.0f, 255, &want, &ext);
    rows = frame_and_read(upload, cluster_lights_gpu_light_buffer(&s), 12);
    EXPECT_EQ(memcmp(rows.data(), &want, sizeof want), 0) << "enabled again: the new description";
}

// The limits are caller errors, stopped before anything is made.
TEST(LightingClusterDeathTest, limits_past_the_maxima_assert) {
    TestArena arena;
    // Left uninitialised because EXPECT_DEATH runs the call in a child process; the parent does
    // not read it. There is no device fixture either, so the asserts have to fire before any GPU
    // work.
    ClusterLightsGpu s;
    ClusterLightsGpuDesc lights = {arena.get(), 64, 32, 1.0f, CLUSTER_GPU_MAX_LIGHTS_LIMIT + 1, 0, 0, 0.0f, 1};
    EXPECT_DEATH(cluster_lights_gpu_init(&s, &lights),
                 "assert triggered: cluster_lights_gpu_init: max_lights above CLUSTER_GPU_MAX_LIGHTS_LIMIT");
    // The light count is valid here, so only the slice limit can trigger.
    ClusterLightsGpuDesc slices = {arena.get(), 64, 32, 1.0f, 64, 0, CLUSTER_GPU_MAX_Z_SLICES + 1, 0.0f, 1};
    EXPECT_DEATH(cluster_lights_gpu_init(&s, &slices),
                 "assert triggered: cluster_lights_gpu_init: z_slices above CLUSTER_GPU_MAX_Z_SLICES");
}

}  // namespace
