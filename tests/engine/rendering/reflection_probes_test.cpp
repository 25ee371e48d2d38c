// Reflection probes: the atlas geometry and fit as a table; the octahedral mapping round trip and
// its border continuation; the capture schedule (one face per frame at a budget of one, whole cubes
// for update-always probes, the probe under way first, refresh lifting the budget, relevant and
// irrelevant desc changes); the _QvProbes list (smallest first, slot order among equals, faded
// probes left out, fade and flags); capture bytes checked; and through whole renderer frames on
// lavapipe, a probe inside a uniform-colour source cube captures that colour on every face and
// its SH matches the closed form.
#include "engine/rendering/reflection_probes.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/features/reflection_probes.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/renderer_queries.h"
#include "ktx_mutation_test_util.h"
#include "lib/image/ktx.h"
#include "lib/rng.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

RendererReflectionProbeDesc probe_desc(f32 size) {
    RendererReflectionProbeDesc d = {};
    d.size[0] = d.size[1] = d.size[2] = size;
    d.intensity = 1;
    d.max_distance = 10;
    return d;
}

TEST(ReflectionProbes, atlas_geometry_and_fit) {
    struct Case {
        const char* name;
        RendererReflectionProbesInitDesc desc;
        bool ok;
        u32 border, tile, count, per_row, atlas;
        const char* log;  // the one line logged, "" for none
    };
    const Case cases[] = {
        {"defaults", {}, true, 128, 768, 64, 8, 6144, ""},
        {"512 px, 8 mips, 64 asked",
         {512, 64, 8, 0, 0},
         true,
         128,
         1280,
         36,
         6,
         7680,
         "renderer_reflection_probes_add: 36 probes of 64 fit an 8192 atlas at reflection_size 512"},
        {"1024 px, count left at 0: no warning", {1024, 0, 8, 0, 0}, true, 128, 2304, 9, 3, 6912, ""},
        {"8192 px cannot fit one tile",
         {8192, 0, 0, 0, 0},
         false,
         0,
         0,
         0,
         0,
         0,
         "renderer_reflection_probes_add: one 16640 px tile exceeds the 8192 atlas"},
        {"2^31 px, whose tile wraps 32 bits",
         {0x80000000u, 0, 0, 0, 0},
         false,
         0,
         0,
         0,
         0,
         0,
         "renderer_reflection_probes_add: one 4294967552 px tile exceeds the 8192 atlas"},
        {"not a power of two",
         {100, 0, 0, 0, 0},
         false,
         0,
         0,
         0,
         0,
         0,
         "renderer_reflection_probes_add: reflection_size 100 must be a power of two >= 4"},
        {"mips capped by the size", {4, 2, 8, 0, 0}, true, 4, 16, 2, 2, 32, ""},
    };
    for (const Case& c : cases) {
        ReflectionProbes p = {};
        TestLogCapture log;
        EXPECT_EQ(reflection_probes_setup(&p, &c.desc), c.ok) << c.name;
        EXPECT_EQ(log.last(), c.log) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(p.border, c.border) << c.name;
        EXPECT_EQ(p.tile, c.tile) << c.name;
        EXPECT_EQ(p.probe_count, c.count) << c.name;
        EXPECT_EQ(p.tiles_per_row, c.per_row) << c.name;
        EXPECT_EQ(p.atlas_size, c.atlas) << c.name;
    }
    // With the default budget every level below roughness 1 takes 64 samples, the last 128.
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(reflection_probes_level_samples(32, ibl_mip_roughness(i, 8)), i == 7 ? 128u : 64u) << i;
}

TEST(ReflectionProbes, default_description_is_a_20_unit_box_of_unit_intensity) {
    RendererReflectionProbeDesc d;
    memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(renderer_reflection_probe_desc_default(&d), &d);
    RendererReflectionProbeDesc want = {};
    want.size[0] = want.size[1] = want.size[2] = 20;
    want.intensity = 1;
    want.blend_distance = 1;
    want.ambient_color_energy = 1;
    EXPECT_EQ(memcmp(&d, &want, sizeof d), 0) << "every other field, padding included, is zero";
    EXPECT_EQ(d.update_mode, (u32)RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    EXPECT_EQ(d.ambient_mode, (u32)RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT);
    EXPECT_EQ(d.fade, 0.0f);
    EXPECT_EQ(d.max_distance, 0.0f);
    EXPECT_EQ(d.source, 0u);
}

TEST(ReflectionProbes, octahedral_mapping_round_trips_directions) {
    Pcg32 g;
    pcg32_seed(&g, 0x0c7au, 1);
    f32 worst = 0;
    for (u32 i = 0; i < 20000; i++) {
        f32 d[3];
        for (f32& v : d) v = (f32)pcg32_range_u32(&g, 0, 1u << 20) / (f32)(1u << 19) - 1.0f;
        f32 l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (l < 1e-3f) continue;
        for (f32& v : d) v /= l;
        f32 uv[2], back[3];
        probe_oct_encode(d, uv);
        ASSERT_TRUE(uv[0] >= 0 && uv[0] <= 1 && uv[1] >= 0 && uv[1] <= 1);
        probe_oct_decode(uv, back);
        for (u32 k = 0; k < 3; k++) worst = fmaxf(worst, fabsf(back[k] - d[k]));
    }
    EXPECT_LT(worst, 1e-5f);
    // The axes and the fold: straight up is the centre, straight down every corner.
    const f32 up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
    f32 uv[2];
    probe_oct_encode(up, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.5f);
    EXPECT_FLOAT_EQ(uv[1], 0.5f);
    probe_oct_encode(down, uv);
    EXPECT_FLOAT_EQ(fabsf(uv[0] - 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(fabsf(uv[1] - 0.5f), 0.5f);
    // Across an edge the map continues mirrored through the edge's midpoint: (0, v) and (0, 1 - v)
    // are one direction.
    for (f32 v : {0.1f, 0.3f, 0.45f}) {
        f32 a[3], b[3];
        const f32 ua[2] = {0, v}, ub[2] = {0, 1 - v};
        probe_oct_decode(ua, a);
        probe_oct_decode(ub, b);
        for (u32 k = 0; k < 3; k++) EXPECT_NEAR(a[k], b[k], 1e-6f);
    }
}

// A schedule whose faces succeed unless told otherwise, recording what it did.
struct FakeWork {
    std::vector<std::pair<u32, u32>> faces;  // (slot, face)
    std::vector<u32> bakes;
    bool fail = false;
    static u32 face(ReflectionProbes*, u32 slot, u32 f, void* user) {
        auto* w = (FakeWork*)user;
        if (w->fail) return 0;
        w->faces.push_back({slot, f});
        return 1;
    }
    static void bake(ReflectionProbes*, u32 slot, void* user) { ((FakeWork*)user)->bakes.push_back(slot); }
    ReflectionProbeWork work() { return {face, bake, this}; }
};

TEST(ReflectionProbes, captures_proceed_one_face_per_frame_at_a_budget_of_one) {
    ReflectionProbes p = {};
    RendererReflectionProbesInitDesc d = {16, 4, 3, 8, 1};
    ASSERT_TRUE(reflection_probes_setup(&p, &d));
    RendererReflectionProbeDesc pd = probe_desc(2);
    u64 a = reflection_probe_create(&p, &pd);
    u64 b = reflection_probe_create(&p, &pd);
    reflection_probe_request_capture(&p, b);  // already pending: stays 1
    EXPECT_EQ(reflection_probes_pending_faces(&p), 12u);
    FakeWork w;
    ReflectionProbeWork work = w.work();
    for (u32 frame = 0; frame < 6; frame++) {
        EXPECT_EQ(reflection_probes_schedule(&p, &work), 1u) << frame;
        EXPECT_EQ(w.faces.back(), std::make_pair(0u, frame)) << frame;
        EXPECT_EQ(reflection_probe_record(&p, a)->faces_done, frame == 5 ? 0u : frame + 1) << frame;
    }
    EXPECT_EQ(w.bakes, std::vector<u32>({0}));
    const ReflectionProbeRecord* ra = reflection_probe_record(&p, a);
    EXPECT_EQ(ra->has_data, 1u);
    EXPECT_EQ(ra->pending, 0u);
    EXPECT_EQ(reflection_probes_pending_faces(&p), 6u);
    // A failing face keeps the count; the next frame goes on from it.
    reflection_probes_schedule(&p, &work);
    w.fail = true;
    EXPECT_EQ(reflection_probes_schedule(&p, &work), 0u);
    EXPECT_EQ(reflection_probe_record(&p, b)->faces_done, 1u);
    w.fail = false;
    // Refresh lifts the budget until the work is done: b's five faces and a second pass over both.
    reflection_probes_refresh(&p, 1);
    EXPECT_EQ(reflection_probes_schedule(&p, &work), 5u + 12u);
    EXPECT_EQ(p.refresh, 0u);
    EXPECT_EQ(reflection_probes_pending_faces(&p), 0u);

    // Only capture-relevant changes restart a capture; a locked probe drops its work.
    pd.intensity = 3;
    reflection_probe_set(&p, a, &pd);
    EXPECT_EQ(reflection_probe_record(&p, a)->pending, 0u);
    EXPECT_EQ(p.dirty, 1u);
    pd.origin_offset[1] = 0.5f;
    reflection_probe_set(&p, a, &pd);
    EXPECT_EQ(reflection_probe_record(&p, a)->pending, 1u);
    pd.locked = 1;
    reflection_probe_set(&p, a, &pd);
    EXPECT_EQ(reflection_probe_record(&p, a)->pending, 0u);

    // An update-always probe is captured whole every frame, locked or not, budget or not.
    RendererReflectionProbeDesc always = probe_desc(1);
    always.update_mode = RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS;
    always.locked = 1;
    reflection_probe_create(&p, &always);
    for (u32 frame = 0; frame < 2; frame++) {
        w.faces.clear();
        EXPECT_EQ(reflection_probes_schedule(&p, &work), 6u);
        EXPECT_EQ(w.faces.front(), std::make_pair(2u, 0u));
    }
}

TEST(ReflectionProbes, block_lists_probes_smallest_first_and_leaves_faded_ones_out) {
    ReflectionProbes p = {};
    ASSERT_TRUE(reflection_probes_setup(&p, nullptr));
    struct Probe {
        f32 size;
        f32 fade;
    };
    const Probe probes[] = {{4, 0}, {2, 0.25f}, {4, 0}, {1, 1.0f}, {3, 0}};
    for (const Probe& q : probes) {
        RendererReflectionProbeDesc d = probe_desc(q.size);
        d.fade = q.fade;
        d.box_projection = 1;
        d.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_COLOR;
        d.ambient_color[0] = 1, d.ambient_color_energy = 2;
        reflection_probe_create(&p, &d);
    }
    ReflectionProbesBlock block;
    reflection_probes_block(&p, 7, &block);
    ASSERT_EQ(block.count, 4);
    const i32 slots[] = {1, 4, 0, 2};  // volumes 8, 27, 64, 64 (slot order among equals)
    for (u32 i = 0; i < 4; i++) {
        i32 slot, flags;
        memcpy(&slot, &block.entries[i].rows[4][3], 4);
        memcpy(&flags, &block.entries[i].rows[3][3], 4);
        EXPECT_EQ(slot, slots[i]) << i;
        EXPECT_EQ(flags, 2 | 4) << i;  // no data yet, box projection, ambient colour
        EXPECT_FLOAT_EQ(block.entries[i].rows[5][0], 2.0f) << i;
    }
    EXPECT_FLOAT_EQ(block.entries[0].rows[5][3], 0.75f);
    EXPECT_FLOAT_EQ(block.entries[0].rows[1][0], 1.0f);  // half the size
    EXPECT_EQ(block.atlas_idx, 7);
    EXPECT_EQ(block.tiles_per_row, 8);
    EXPECT_FLOAT_EQ(block.max_mip, 7.0f);
    EXPECT_FLOAT_EQ(block.tile_uv[0], 768.0f / 6144.0f);
    EXPECT_FLOAT_EQ(block.border_uv, 128.0f / 768.0f);
    EXPECT_FLOAT_EQ(block.inner_uv, 1.0f - 256.0f / 768.0f);
}

// ---- Whole frames ----

struct ReflectionProbesFrameTest : RendererFrameFixture {
    RendererReflectionProbesInitDesc probes = {16, 4, 3, 8, 1};
    void describe(RendererInitDesc* d) override {
        d->reflection_probes_enabled = 1;
        d->reflection_probes = &probes;
    }
};

TEST_F(ReflectionProbesFrameTest, a_probe_in_a_uniform_colour_room_captures_it_on_every_face_and_its_sh) {
    ReflectionProbes* p = renderer_reflection_probes_get(r);
    ASSERT_NE(p, nullptr);
    const u32 side = 8;
    const u8 texel[4] = {64, 128, 192, 255};
    std::vector<u8> faces(6 * side * side * 4);
    for (u32 i = 0; i < 6 * side * side; i++) memcpy(&faces[i * 4], texel, 4);
    GpuTexture room = gpu_make_cubemap_rgba8(faces.data(), side, 0);
    ASSERT_NE(room, 0u);
    RendererReflectionProbeDesc d = probe_desc(2);
    d.source = room;
    d.source_intensity = 1.0f / renderer_exposure(r);
    renderer_reflection_probes_set_export(r, 1);
    u64 probe = renderer_create_reflection_probe(r, &d);
    ASSERT_NE(probe, 0u);
    ReflectionProbeRecord* rec = reflection_probe_record(p, probe);

    // One face per frame once the pipelines have compiled (a deadline, not a speed check).
    u32 last_faces = 0;
    std::vector<u32> faces_seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!rec->has_data && std::chrono::steady_clock::now() < deadline) {
        frame();
        if (rec->faces_done != last_faces || rec->has_data) faces_seen.push_back(rec->has_data ? 6 : rec->faces_done);
        last_faces = rec->faces_done;
        if (!p->ready) os_sleep_us(2000);
    }
    ASSERT_EQ(rec->has_data, 1u);
    EXPECT_EQ(faces_seen, std::vector<u32>({1, 2, 3, 4, 5, 6}));
    frame();  // the export's frame is behind the GPU's now

    const f32 want[3] = {64.0f / 255.0f, 128.0f / 255.0f, 192.0f / 255.0f};
    u64 bytes = renderer_reflection_probes_capture_bytes(r);
    std::vector<u16> cube(bytes / 2);
    f32 exposure = 0;
    ASSERT_EQ(renderer_reflection_probe_read_capture(r, probe, cube.data(), bytes, &exposure), 1u);
    EXPECT_FLOAT_EQ(exposure, renderer_exposure(r));
    auto half = [](u16 h) {
        u32 e = h >> 10 & 31, m = h & 1023;
        return e ? ldexpf(1.0f + (f32)m / 1024.0f, (i32)e - 15) : ldexpf((f32)m / 1024.0f, -14);
    };
    f32 worst = 0;
    for (u32 t = 0; t < 6 * 16 * 16; t++)
        for (u32 c = 0; c < 3; c++) worst = fmaxf(worst, fabsf(half(cube[t * 4 + c]) - want[c]));
    EXPECT_LT(worst, 4e-3f);

    // SH of a constant environment: 4 pi Y00 c for band 0, nothing above.
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 144, 0, nullptr, 1, "probe SH readback", 0};
    GpuBuffer rb = gpu_make_buffer(&rd);
    gpu_begin_frame();
    gpu_copy_buffer(rb, 0, p->sh_buffer, 0, 144);
    gpu_queue_buffer_read(rb);
    gpu_end_frame();
    gpu_wait_idle();
    f32 sh[36];
    ASSERT_EQ(gpu_get_buffer_read(rb, 0, sh, 144), 1u);
    gpu_destroy_buffer(rb);
    const f32 y00 = 4.0f * 3.14159265f * 0.2820948f;
    for (u32 c = 0; c < 3; c++) EXPECT_NEAR(sh[c], want[c] * y00, 2e-2f) << c;
    for (u32 k = 1; k < 9; k++)
        for (u32 c = 0; c < 3; c++) EXPECT_NEAR(sh[k * 4 + c], 0.0f, 1e-2f) << k << " " << c;
    gpu_destroy_texture(room);
}

TEST_F(ReflectionProbesFrameTest, captures_of_the_wrong_size_or_format_are_refused) {
    RendererReflectionProbeDesc d = probe_desc(2);
    d.locked = 1;
    u64 probe = renderer_create_reflection_probe(r, &d);
    u64 bytes = renderer_reflection_probes_capture_bytes(r);
    EXPECT_EQ(bytes, 16u * 16u * 48u);
    std::vector<u8> data(bytes);
    TestLogCapture log;
    EXPECT_EQ(renderer_reflection_probe_set_capture(r, probe, data.data(), bytes - 8, 1.0f), 0u);
    EXPECT_EQ(log.last(), "renderer_reflection_probe_set_capture: 12280 bytes, the 16 px faces take 12288");
    EXPECT_EQ(renderer_reflection_probe_set_capture(r, probe + (1ull << 32), data.data(), bytes, 1.0f), 0u);
    EXPECT_EQ(log.last(), "renderer_reflection_probe_set_capture: invalid probe");
    EXPECT_EQ(renderer_reflection_probe_set_capture(r, probe, data.data(), bytes, 1.0f), 1u);
    // KTX files: a 2D RGBA8 file and a cut cube are refused; a whole RGBA16F cube is taken.
    ReflectionProbes* p = renderer_reflection_probes_get(r);
    std::vector<u8> face(16 * 16 * 8, 0);
    KtxCubeLevel level = {
        {face.data(), face.data(), face.data(), face.data(), face.data(), face.data()}, (u32)face.size(), 16, 16};
    std::vector<u8> ktx(64 + 4 + 6 * face.size());
    ASSERT_GT(ktx_write_cubemap_to_buffer(0x881A, 0x1908, 0x140B, &level, 1, ktx.data(), ktx.size()), 0u);
    EXPECT_EQ(reflection_probe_set_capture_ktx(p, probe, ktx.data(), ktx.size(), 2.0f), 1u);
    EXPECT_EQ(reflection_probe_set_capture_ktx(p, probe, ktx.data(), ktx.size() - 100, 2.0f), 0u);
    EXPECT_EQ(log.last(), "renderer_reflection_probe_set_capture_asset: the faces are not an RGBA16F cubemap");
    std::vector<u8> flat(ktx_rgba8_file_size(16, 16, 1));
    u64 offsets[1];
    ktx_rgba8_write_header(flat.data(), 16, 16, 1, 0, offsets);
    EXPECT_EQ(reflection_probe_set_capture_ktx(p, probe, flat.data(), flat.size(), 2.0f), 0u);
    EXPECT_EQ(log.last(), "renderer_reflection_probe_set_capture_asset: the faces are not an RGBA16F cubemap");

    // Seeded mutations of the cube file: each is refused or taken whole (six faces of the probes'
    // size inside the bytes, made into the loaded capture).
    Pcg32 g;
    pcg32_seed(&g, 0x9b0eu, 111);
    const std::string good(ktx.begin(), ktx.end());
    std::string body = good;
    u32 accepted = 0;
    for (u32 i = 0; i < 1500; i++) {
        ktx_mutation_step(&body, good, &g, 0x881A);
        if (log.lines.size() > 256) log.lines.clear();
        accepted += reflection_probe_set_capture_ktx(p, probe, body.data(), body.size(), 1.0f);
    }
    EXPECT_GT(accepted, 20u);
}

}  // namespace
