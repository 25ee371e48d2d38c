// Reflection probes on the standard lit ground in whole renderer frames on lavapipe with
// validation: an even sky environment, and a probe box over part of the ground holding a loaded
// even capture of another colour. Every ground pixel against the CPU environment term
// (lit_environment): the probe's capture where its box holds the point (its intensity, its fade,
// its blend distance toward the box's faces), the sky's environment for what the probe leaves;
// the probe's diffuse from its SH, from its ambient colour or nothing, as its ambient mode says.
// Box projection: a capture whose colour is affine in the direction, so that its prefiltered
// levels are too, seen from ground points inside the box: each pixel's red over green follows the
// direction to where the reflected ray leaves the box, not the reflected ray itself. And a probe in
// a room of coloured boxes captures the instances of its capture list: each box on the cube face
// that looks at it.
#include <math.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "../lit_ground_test_util.h"
#include "engine/rendering/features/reflection_probes.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"

namespace {

struct ProbesLitTest : LitGroundFixture {
    RendererReflectionProbesInitDesc probe_init = {16, 4, 3, 8, 1};
    SkyState* sky = nullptr;
    void SetUp() override {
        probes = &probe_init;
        LitGroundFixture::SetUp();
        sky = small_sky();
        ASSERT_NE(sky, nullptr);
    }
    template <typename T>
    T block(const char* name) {
        T b = {};
        const u8* data = renderer_named_uniform_data(r, fnv1a32_cstr(name), sizeof b);
        if (data) memcpy(&b, data, sizeof b);
        return b;
    }
};

TEST_F(ProbesLitTest, a_ground_inside_the_probe_box_reflects_its_capture_and_blends_into_the_sky_outside) {
    ground();
    const f32 exposure = renderer_exposure(r);
    const u8 texel[4] = {204, 128, 64, 255};
    std::vector<u8> faces(6 * 16 * 16 * 4);
    for (size_t i = 0; i < faces.size(); i += 4) memcpy(&faces[i], texel, 4);
    GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), 16, 0);
    ASSERT_NE(cube, 0u);
    renderer_set_environment_texture(r, cube, 1.0f / exposure, 4.0f / exposure, 0.0f);
    for (u32 i = 0; i < 100 && sky->built_source != cube; i++) run_frames(1);
    ASSERT_EQ(sky->built_source, cube);
    const f64 sky_radiance[3] = {texel[0] / 255.0, texel[1] / 255.0, texel[2] / 255.0};

    // The box holds x 0..3 of the ground (y and z reach past it), blending over 0.5.
    RendererReflectionProbeDesc d = {};
    const f32 at[3] = {1.5f, 0.0f, 0.0f}, size[3] = {3.0f, 2.0f, 8.0f};
    memcpy(d.position, at, sizeof at);
    memcpy(d.size, size, sizeof size);
    d.intensity = 1.5f;
    d.fade = 0.2f;
    d.blend_distance = 0.5f;
    d.ambient_color[0] = 0.5f, d.ambient_color[1] = 0.25f, d.ambient_color[2] = 1.0f;
    d.ambient_color_energy = 2.0f;
    d.locked = 1;
    u64 probe = renderer_create_reflection_probe(r, &d);
    ASSERT_NE(probe, 0u);
    // Halves that hold these exactly.
    const f32 capture[3] = {0.125f, 0.75f, 0.5f};
    u64 bytes = renderer_reflection_probes_capture_bytes(r);
    std::vector<u16> texels(bytes / 2);
    for (size_t i = 0; i < texels.size(); i++) texels[i] = gpu_float_to_half(i % 4 == 3 ? 1.0f : capture[i % 4]);
    ASSERT_EQ(renderer_reflection_probe_set_capture(r, probe, texels.data(), bytes, exposure), 1u);
    ReflectionProbeRecord* rec = reflection_probe_record(renderer_reflection_probes_get(r), probe);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!rec->has_data && std::chrono::steady_clock::now() < deadline) run_frames(1);
    ASSERT_EQ(rec->has_data, 1u);

    struct Case {
        u32 mode;
        const char* name;
    };
    const Case cases[] = {{RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT, "diffuse from the probe's SH"},
                          {RENDERER_REFLECTION_PROBE_AMBIENT_COLOR, "diffuse from the ambient colour"},
                          {RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED, "no diffuse from the probe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.ambient_mode = c.mode;
        renderer_set_reflection_probe(r, probe, &d);
        std::vector<f32> px = frames(2);
        ReflectionProbesBlock list = block<ReflectionProbesBlock>("_QvProbes");
        ASSERT_EQ(list.count, 1);
        ASSERT_GT(list.atlas_idx, 0);
        SkyAmbientInput a = block<SkyAmbientInput>("_QvAmbientInput");
        ASSERT_GE(a.cubemap_idx, 0);
        const f64 k = d.intensity * exposure / rec->capture_exposure;
        u32 whole = 0, blended = 0, outside = 0;
        u32 lit = 0;
        f64 spec_share = 0.0;
        expect_pixels(
            px,
            [&](const LitSurface* s, f64 out[3]) {
                f64 irradiance[3], prefiltered[3], sky_term[3], probe_term[3];
                for (u32 i = 0; i < 3; i++) {
                    irradiance[i] = sky_radiance[i] * a.intensity;
                    prefiltered[i] = sky_radiance[i] * a.specular_intensity;
                }
                lit_environment(s, sky_brdf_table(), SKY_BRDF_TABLE_SIZE, irradiance, prefiltered, sky_term);
                for (u32 i = 0; i < 3; i++) {
                    const f64 ambient = renderer_test_srgb_linear(d.ambient_color[i]) * d.ambient_color_energy;
                    irradiance[i] = c.mode == RENDERER_REFLECTION_PROBE_AMBIENT_COLOR      ? ambient * exposure
                                    : c.mode == RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED ? 0.0
                                                                                           : capture[i] * k;
                    prefiltered[i] = capture[i] * k;
                }
                lit_environment(s, sky_brdf_table(), SKY_BRDF_TABLE_SIZE, irradiance, prefiltered, probe_term);
                f64 inside = 1e30;
                for (u32 i = 0; i < 3; i++) inside = fmin(inside, size[i] * 0.5 - fabs(s->position[i] - at[i]));
                const f64 w = inside < 0.0 ? 0.0 : fmin(inside / d.blend_distance, 1.0) * (1.0 - d.fade);
                (w == 0.0 ? outside : w < 0.79 ? blended : whole)++;
                for (u32 i = 0; i < 3; i++) out[i] = w * probe_term[i] + (1.0 - w) * sky_term[i];
            },
            &lit, &spec_share);
        EXPECT_GT(whole, 200u);
        EXPECT_GT(blended, 50u);
        EXPECT_GT(outside, 200u);
        EXPECT_GT(spec_share, 0.3) << "a surface without the specular term would fail";
    }
    renderer_destroy_reflection_probe(r, probe);
    renderer_environment_texture_released(r, cube);
    gpu_destroy_texture(cube);
}

// ---- Box projection ----

// A probe over x 0..3 of the ground (its box reaching 1 above it), captured at its centre, whose
// capture is red 0.5 + 0.45 x and green and blue 0.5 along a direction (x, y, z): any GGX level
// of it is 0.5 + 0.45 k x along a lobe's axis for one k per level. Under no other light the
// ground's green gives each pixel's split-sum weight, so red / green x 0.5 - 0.5 = 0.45 k x of the
// direction looked up. With box projection that direction runs from the capture point to where
// the reflected ray leaves the box, which a fit of one k matches to the R11G11B10F target's
// precision; the reflected ray itself does not.
struct ProbesBoxTest : LitGroundFixture {
    RendererReflectionProbesInitDesc probe_init = {64, 4, 3, 8, 1};
    void SetUp() override {
        probes = &probe_init;
        LitGroundFixture::SetUp();
    }
};

TEST_F(ProbesBoxTest, box_projection_looks_the_capture_up_toward_where_the_ray_leaves_the_box) {
    ground();
    const f32 exposure = renderer_exposure(r);
    RendererReflectionProbeDesc d = {};
    const f64 centre[3] = {1.5, 0.0, 0.0}, half[3] = {1.5, 1.0, 4.0};
    for (u32 i = 0; i < 3; i++) d.position[i] = (f32)centre[i], d.size[i] = (f32)(2.0 * half[i]);
    d.intensity = 1.0f;
    d.box_projection = 1;
    d.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED;
    d.locked = 1;
    u64 probe = renderer_create_reflection_probe(r, &d);
    ASSERT_NE(probe, 0u);
    const u32 side = probe_init.reflection_size;
    u64 bytes = renderer_reflection_probes_capture_bytes(r);
    ASSERT_EQ(bytes, 6ull * side * side * 8);
    std::vector<u16> texels(bytes / 2);
    for (u32 f = 0; f < 6; f++)
        for (u32 y = 0; y < side; y++)
            for (u32 x = 0; x < side; x++) {
                f32 dir[3];
                ibl_cube_face_direction(f, x, y, side, dir);
                f32 len = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
                u16* t = &texels[((f * side + y) * side + x) * 4];
                t[0] = gpu_float_to_half(0.5f + 0.45f * dir[0] / len);
                t[1] = t[2] = gpu_float_to_half(0.5f);
                t[3] = gpu_float_to_half(1.0f);
            }
    ASSERT_EQ(renderer_reflection_probe_set_capture(r, probe, texels.data(), bytes, exposure), 1u);
    ReflectionProbeRecord* rec = reflection_probe_record(renderer_reflection_probes_get(r), probe);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!rec->has_data && std::chrono::steady_clock::now() < deadline) run_frames(1);
    ASSERT_EQ(rec->has_data, 1u);
    std::vector<f32> px = frames(2);
    // Per judged pixel: the measured 0.45 k x, and x of the two candidate directions.
    std::vector<f64> got, boxed, plain;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            LitSurface s;
            if (!surface((f32)x + 0.5f, (f32)y + 0.5f, &s)) continue;
            if (s.position[0] < 0.3 || s.position[0] > 2.7 || fabs(s.position[2]) > 2.7) continue;
            const f32* g = &px[(y * kSide + x) * 4];
            if (!(g[1] > 0.0f)) continue;
            f64 v[3], n2 = 0.0;
            for (u32 i = 0; i < 3; i++) v[i] = s.eye[i] - s.position[i], n2 += v[i] * v[i];
            for (u32 i = 0; i < 3; i++) v[i] /= sqrt(n2);
            const f64 rd[3] = {-v[0], v[1], -v[2]};  // the view mirrored in the ground's normal
            f64 t = 1e30;
            for (u32 i = 0; i < 3; i++)
                if (fabs(rd[i]) > 1e-9)
                    t = fmin(t, fmax((centre[i] - half[i] - s.position[i]) / rd[i],
                                     (centre[i] + half[i] - s.position[i]) / rd[i]));
            f64 to[3], len = 0.0;
            for (u32 i = 0; i < 3; i++) to[i] = s.position[i] + rd[i] * t - centre[i], len += to[i] * to[i];
            got.push_back((f64)g[0] / g[1] * 0.5 - 0.5);
            boxed.push_back(to[0] / sqrt(len));
            plain.push_back(rd[0]);
        }
    ASSERT_GT(got.size(), 200u);
    // The one-k fit of each candidate and its residual.
    auto fit = [&](const std::vector<f64>& dx, f64* k) {
        f64 num = 0.0, den = 0.0;
        for (size_t i = 0; i < got.size(); i++) num += got[i] * dx[i], den += dx[i] * dx[i];
        *k = num / den;
        f64 sq = 0.0;
        for (size_t i = 0; i < got.size(); i++) sq += (got[i] - *k * dx[i]) * (got[i] - *k * dx[i]);
        return sqrt(sq / (f64)got.size());
    };
    f64 k_box, k_plain;
    f64 box_rms = fit(boxed, &k_box), plain_rms = fit(plain, &k_plain);
    EXPECT_GT(k_box, 0.45 * 0.3) << "a lobe keeps most of the capture's slope";
    EXPECT_LT(k_box, 0.45 * 1.05);
    EXPECT_LT(box_rms, 0.02) << "k " << k_box / 0.45;
    EXPECT_GT(plain_rms, 3.0 * box_rms) << "the reflected ray itself fits " << plain_rms << " against " << box_rms;
    renderer_destroy_reflection_probe(r, probe);
}

// ---- Captures of the scene ----

// A probe at the origin in a room of six boxes of six colours, one along each axis, the capture
// list holding them; flat colours under ambient 1 x 1, no sky.
struct ProbesRoomTest : DrawnSceneFixture {
    RendererReflectionProbesInitDesc probe_init = {16, 4, 3, 8, 6};
    void SetUp() override {
        probes = &probe_init;
        DrawnSceneFixture::SetUp();
    }
};

TEST_F(ProbesRoomTest, each_box_of_the_capture_list_lands_on_the_face_that_looks_at_it) {
    // Cube face order +X, -X, +Y, -Y, +Z, -Z.
    const f32 dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const f32 colours[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    u64 unit = box(-1.0f, 1.0f);
    std::vector<u64> room;
    for (u32 f = 0; f < 6; f++) {
        std::string name = "probe_room_" + std::to_string(f);
        MaterialHandle m = flat(name.c_str(), {colours[f][0], colours[f][1], colours[f][2], 1.0f}, 0);
        room.push_back(place(unit, m, dirs[f][0] * 3.0f, dirs[f][1] * 3.0f, dirs[f][2] * 3.0f));
    }
    RendererReflectionProbeDesc d = {};
    d.size[0] = d.size[1] = d.size[2] = 1.0f;
    d.intensity = 1.0f;
    d.max_distance = 10.0f;
    d.interior = 1;
    u64 probe = renderer_create_reflection_probe(r, &d);
    ASSERT_NE(probe, 0u);
    ReflectionProbeCaptureList list = {room.data(), (u32)room.size()};
    renderer_reflection_probes_set_capture_list(r, 0, &list);
    renderer_reflection_probes_set_export(r, 1);
    ReflectionProbeRecord* rec = reflection_probe_record(renderer_reflection_probes_get(r), probe);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!rec->has_data && std::chrono::steady_clock::now() < deadline) run_frames(1);
    ASSERT_EQ(rec->has_data, 1u);
    run_frames(1);  // the export's frame is behind the GPU's now

    u64 bytes = renderer_reflection_probes_capture_bytes(r);
    std::vector<u16> cube(bytes / 2);
    ASSERT_EQ(renderer_reflection_probe_read_capture(r, probe, cube.data(), bytes, nullptr), 1u);
    // The middle texels of each face (a box of half-width 1 at distance 2 fills the face's middle
    // half) show that face's box.
    for (u32 f = 0; f < 6; f++)
        for (u32 y = 6; y < 10; y++)
            for (u32 x = 6; x < 10; x++) {
                const u16* t = &cube[((f * 16 + y) * 16 + x) * 4];
                for (u32 c = 0; c < 3; c++)
                    ASSERT_NEAR(mesh_half_to_float(t[c]), colours[f][c], 2e-2f)
                        << "face " << f << " texel " << x << ", " << y << " channel " << c;
            }
}

}  // namespace
