// Submesh instance and frame preparation tests' fixture: a whole renderer on lavapipe with
// validation, box submeshes (each its own geometry range), lit materials opaque or transparent,
// and a camera at the origin looking down -z.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/assets/import/asset_importer_material_custom.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/shadow_maps.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "renderer_test_util.h"

// The lane count a test's frames run on: QV_LANES when set (the CTest entries set 1 and 8), else 1.
inline u32 instances_test_lanes(void) {
    const char* v = getenv("QV_LANES");
    u32 n = v ? (u32)atoi(v) : 1;
    return n ? n : 1;
}

// The value v for which `exposed(v)` is exactly `wanted`: the frame lighting multiplies by the
// exposure, so a test that wants its shader to see 1 sets the inverse, nudged by an ulp or two.
template <typename F>
inline f32 instances_test_unexposed(f32 wanted, F exposed) {
    f32 v = exposed(1.0f) > 0.0f ? wanted / exposed(1.0f) : 0.0f;
    for (u32 i = 0; i < 8 && exposed(v) != wanted; i++) v = nextafterf(v, exposed(v) < wanted ? 1e30f : -1e30f);
    return v;
}
// The ambient the scene constants get at the next frame: the linear colour `linear` times `k`.
inline void instances_test_set_ambient(RendererState* r, f32 linear, f32 k) {
    for (u32 c = 0; c < 3; c++) r->ambient_color[c] = linear;
    const f32 e = renderer_exposure(r);
    r->ambient_intensity = instances_test_unexposed(k, [e](f32 v) { return v * e; });
}
// The intensity to set on a directional light so that the shaders see `wanted`.
inline f32 instances_test_light_intensity(const RendererState* r, f32 wanted) {
    const f32 k = exp2f(r->exposure_ev100);
    return instances_test_unexposed(wanted, [k](f32 v) { return v * 0.26525822f / k; });
}

struct InstancesFixture : GpuValidatedDeviceTest {
    RendererState* r = nullptr;
    std::vector<u64> lit_bytes;
    const ShaderVariantBlobAsset* lit = nullptr;
    Camera cam = {};
    u32 max_transparent = 0;
    u32 shadows = 0;
    u32 motion_vectors = 0;
    u32 gpu_bones = 0;
    u32 max_lights = 0;
    const void* shadow_settings = nullptr;  // RendererShadowDesc
    u32 batch_instances = 0;                // max_batch_instances
    u32 shadow_casters = 0;                 // max_shadow_caster_instances (0: the default)
    u32 gpu_morph_weights = 0;              // max_gpu_morph_weights
    u32 morph_meshes = 0;                   // blendshape.mesh_capacity
    u32 depth_prepass = 0;
    u32 gtao = 0;                  // gtao_enabled (with the pre-pass normals it implies)
    const Camera* eyes = nullptr;  // two cameras: the views of a stereo frame
    f32 clear_srgb[4] = {};        // the frames' clear colour (sRGB)

    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        RendererInitDesc d = {};
        d.output_width = 64;
        d.output_height = 32;
        d.max_submeshes = 64;
        d.max_submesh_instances = 4096;
        d.max_transparent_instances = max_transparent;
        d.shadows_enabled = shadows;
        d.shadow_settings = shadow_settings;
        d.motion_vectors_enabled = motion_vectors;
        d.max_gpu_bones = gpu_bones;
        d.max_batch_instances = batch_instances;
        d.max_shadow_caster_instances = shadow_casters;
        d.max_gpu_morph_weights = gpu_morph_weights;
        d.blendshape.mesh_capacity = morph_meshes;
        d.max_lights = max_lights;
        d.depth_prepass = depth_prepass;
        d.vertex_buffer_reserve = QV_MB(16);
        d.index_buffer_reserve = QV_MB(8);
        r = renderer_init(&d);
        lit = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
        ASSERT_NE(lit, nullptr);
        // Looking down -z from the origin: every plane passes points with -100 < z < -0.1.
        for (u32 i = 0; i < 16; i += 5) cam.view[i] = cam.proj[i] = cam.view_proj[i] = 1.0f;
        f32 planes[6][4] = {{0, 0, -1, -0.1f}, {0, 0, 1, 100},  {1, 0, 0, 1000},
                            {-1, 0, 0, 1000},  {0, 1, 0, 1000}, {0, -1, 0, 1000}};
        memcpy(cam.frustum.planes, planes, sizeof planes);
        r->camera = cam;
    }
    // `n` frames through the renderer with `cam` (and `eyes` as the views of a stereo frame), waited for.
    void run_frames(u32 n) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        memcpy(begin.clear_color, clear_srgb, sizeof clear_srgb);
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
    void TearDown() override {
        if (r) renderer_shutdown(r);
        GpuValidatedDeviceTest::TearDown();
    }

    MaterialHandle material(const char* name, u32 transparent) {
        MaterialDesc d = test_lit_material_desc(name);
        d.is_transparent = transparent;
        ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
        EXPECT_TRUE(shader_variant_to_pipeline_desc(lit, name, &state, &d.pipeline));
        return renderer_create_material(r, &d);
    }

    // A box from `lo` to `hi` (8 corners, 12 triangles) with its own geometry range; `flat`: only
    // its z = lo face (a quad of two triangles).
    u64 box(f32 lo, f32 hi, bool flat = false) {
        std::vector<f32> pos, nrm;
        for (u32 i = 0; i < 8; i++) {
            pos.insert(pos.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        }
        std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        if (flat) idx.resize(6);
        SubMeshDesc d = {};
        d.vertex_count = 8;
        d.index_count = (u32)idx.size();
        d.indices = idx.data();
        d.positions = pos.data();
        d.normals = nrm.data();
        return renderer_upload_submesh(r, &d);
    }

    // A unit square in z = 0 of 130 x 130 vertices (33282 triangles): enough for a draw timed in
    // a GPU scope of its own.
    u64 dense_square() {
        const u32 n = 130;
        std::vector<f32> pos, nrm;
        std::vector<u16> idx;
        for (u32 y = 0; y < n; y++)
            for (u32 x = 0; x < n; x++) {
                pos.insert(pos.end(), {(f32)x / (n - 1) - 0.5f, (f32)y / (n - 1) - 0.5f, 0.0f});
                nrm.insert(nrm.end(), {0.0f, 0.0f, 1.0f});
            }
        for (u32 y = 0; y + 1 < n; y++)
            for (u32 x = 0; x + 1 < n; x++) {
                u16 a = (u16)(y * n + x), b = (u16)(a + 1), c = (u16)(a + n), d = (u16)(c + 1);
                idx.insert(idx.end(), {a, b, c, c, b, d});
            }
        SubMeshDesc square = {};
        square.vertex_count = n * n;
        square.index_count = (u32)idx.size();
        square.indices = idx.data();
        square.positions = pos.data();
        square.normals = nrm.data();
        return renderer_upload_submesh(r, &square);
    }

    u64 place(u64 submesh, MaterialHandle m, f32 x, f32 y, f32 z, i16 order = 0) {
        RendererSubmeshInstanceDesc d = {};
        d.submesh = submesh;
        d.material = m;
        d.transform = {{x, y, z}, {0, 0, 0, 1}, {1, 1, 1}};
        d.sort_order = order;
        return renderer_instantiate(r, &d);
    }

    // One preparation on `lanes` lanes (the renderer's camera as the frame's).
    void prepare(u32 lanes) {
        static RendererState* target;
        target = r;
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        static RendererBeginFrameDesc frame;
        frame = begin;
        LanePlan plan = {};
        plan.lanes = plan.threads = lanes;
        mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) { renderer_prepare_frame(target, &frame); });
    }

    std::vector<u32> indices() {
        const RendererFrameLists* f = r->frame_lists;
        const u32* p = renderer_instance_indices(r);
        return std::vector<u32>(p, p + f->visible + f->transparent_count);
    }
    std::vector<u32> draw_data() {
        const u32* p = renderer_instance_draw_record(r, 0);
        return std::vector<u32>(p, p + RENDERER_DRAW_RECORD_WORDS * r->instances->records.slot_count);
    }
};

// The same renderer with the shadows feature: four cascades of 256 texels.
struct InstancesShadowFixture : InstancesFixture {
    RendererShadowDesc shadow_desc = {256, {}, 0, 0, {}, 0, 0, 0};
    void SetUp() override {
        shadows = 1;
        shadow_settings = &shadow_desc;
        InstancesFixture::SetUp();
    }
};

// ---- A whole renderer drawing into a float output, with a CPU reference of box silhouettes ----

constexpr u32 kSide = 64;  // the drawn scene fixture's output, square

// A kSide x kSide half-float texture's texels as f32 (`channels` a texel).
inline std::vector<f32> read_half_texels(GpuTexture texture, u32 channels, u32 layer = 0) {
    return renderer_test_read_halves(texture, kSide * kSide * channels, layer);
}

// The two eyes of the stereo tests: 0.6 to either side of the frame camera at z = 4, both looking
// down -z, over a `side`-pixel square.
inline void stereo_test_eyes(Camera pair[2], u32 side) {
    for (u32 v = 0; v < 2; v++) {
        CameraDesc c = {};
        c.position[0] = c.target[0] = v ? 0.6f : -0.6f;
        c.position[2] = 4.0f;
        camera_init(&pair[v], &c);
        camera_update(&pair[v], side, side);
    }
}

struct Pt {
    f32 x, y;
};

inline f32 cross(Pt o, Pt a, Pt b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull of projected points (counter-clockwise in the y-down pixel frame's mirror).
inline std::vector<Pt> hull(std::vector<Pt> p) {
    std::sort(p.begin(), p.end(), [](Pt a, Pt b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Pt> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); i++) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) k--;
        h[k++] = p[i];
    }
    for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], p[i]) <= 0) k--;
        h[k++] = p[i];
    }
    h.resize(k - 1);
    return h;
}

// Signed distance in pixels from the hull's boundary, positive inside.
inline f32 inside_by(const std::vector<Pt>& h, Pt q) {
    f32 d = 1e30f;
    for (size_t i = 0; i < h.size(); i++) {
        Pt a = h[i], b = h[(i + 1) % h.size()];
        f32 len = sqrtf((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
        d = std::min(d, cross(a, b, q) / len);
    }
    return d;
}

struct DrawnSceneFixture : InstancesFixture {
    GpuRenderTarget output = 0;
    std::vector<u64> shader_bytes;
    u32 samples = 0;                         // the renderer's sample count (0: 1)
    u32 views = 0;                           // 2: a stereo renderer over a two-view output, drawing the multiview forms
    u32 output_mode = RENDERER_OUTPUT_FULL;  // TILE and DIRECT get an output with depth
    const char* flat_variant = "standard_static";
    u32 atmosphere = 0;                                        // the renderer's physical sky
    const RendererReflectionProbesInitDesc* probes = nullptr;  // the reflection probes feature when set
    AssetSystem* assets = nullptr;                             // the renderer's asset system (decal textures)
    u32 gbuffer = 0;                                           // the gbuffer mode (flat materials in its form)
    u32 upscale = 0;                                           // with gbuffer: the temporal upscaling path
    u32 ssr = 0;                                               // screen-space reflections (with the pre-pass normals)
    u32 prepass_normals = 0;                                   // the structure pass writes normals
    u32 water = 0;                                             // water_enabled
    void SetUp() override {
        width = height = kSide;
        GpuValidatedDeviceTest::SetUp();
        output =
            renderer_test_float_output(kSide, kSide, "draw lists output", views, output_mode != RENDERER_OUTPUT_FULL);
        if (views >= 2) flat_variant = "standard_static_mv";
        if (gbuffer) flat_variant = views >= 2 ? "standard_static_gbuffer_mv" : "standard_static_gbuffer";
        RendererInitDesc d = {};
        d.output_target = output;
        d.sample_count = samples;
        d.view_count = views ? views : 1;
        d.output_width = d.output_height = kSide;
        d.output_mode = output_mode;
        d.max_submeshes = 64;
        d.max_submesh_instances = 1024;
        d.shadows_enabled = shadows;
        d.shadow_settings = shadow_settings;
        d.motion_vectors_enabled = motion_vectors;
        d.max_batch_instances = batch_instances;
        d.max_shadow_caster_instances = shadow_casters;
        d.max_lights = max_lights;
        d.depth_prepass = depth_prepass;
        d.atmosphere_enabled = atmosphere;
        d.gtao_enabled = gtao;
        d.gbuffer_enabled = gbuffer;
        d.upscale = upscale;
        d.ssr_enabled = ssr;
        d.prepass_normals = ssr || prepass_normals;
        d.reflection_probes_enabled = probes ? 1u : 0u;
        d.reflection_probes = probes;
        d.assets = assets;
        d.water_enabled = water;
        r = renderer_init(&d);
        CameraDesc c = {};
        c.position[2] = 4.0f;
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
        u32 size = 0;
        shader_bytes = test_material_shader_blob({{"color", MAT_PROP_COLOR4, 0, 0}}, 4, &size);
        // The unlit colour times ambient 1 x 1: what the material says reaches the HDR target.
        instances_test_set_ambient(r, 1.0f, 1.0f);
    }
    void TearDown() override {
        if (r) renderer_shutdown(r);
        r = nullptr;
        gpu_destroy_render_target(output);
        GpuValidatedDeviceTest::TearDown();
    }
    MaterialHandle flat(const char* name, ColorF32 color, u32 transparent, u8 cull = GPU_CULL_NONE) {
        const ShaderPipelineStateBlob state = {cull, {}, 1, transparent ? 0u : 1u};
        const char* variant = flat_variant;
        MaterialHandle m;
        if (transparent) {
            MaterialDesc d = {};
            d.pipeline.name = name;
            EXPECT_TRUE(
                shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), name, &state, &d.pipeline));
            material_desc_read_properties(&d, (const MaterialShaderBlobAsset*)shader_bytes.data());
            d.pipeline.blend = material_alpha_blend();
            d.is_transparent = 1;
            m = renderer_create_material(r, &d);
        } else {
            m = renderer_create_material_from_variant(r, name, builtin_shader_variant(variant)->get(),
                                                      (const MaterialShaderBlobAsset*)shader_bytes.data(), &state);
        }
        material_set_color(r, m, "color", color);
        EXPECT_TRUE(renderer_test_wait_ready(
            renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline));
        return m;
    }
    // A transparent material whose pipeline writes depth, marked as a material asset with a
    // depth-writing transparent pass is.
    MaterialHandle depth_writer(const char* name, ColorF32 color) {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, 1};
        MaterialDesc d = {};
        d.pipeline.name = name;
        EXPECT_TRUE(
            shader_variant_to_pipeline_desc(builtin_shader_variant(flat_variant)->get(), name, &state, &d.pipeline));
        material_desc_read_properties(&d, (const MaterialShaderBlobAsset*)shader_bytes.data());
        d.pipeline.blend = material_alpha_blend();
        d.is_transparent = 1;
        d.transparent_depth_write = 1;
        MaterialHandle m = renderer_create_material(r, &d);
        material_set_color(r, m, "color", color);
        RendererMaterial* rec = const_cast<RendererMaterial*>(renderer_get_material(r, m));
        renderer_sort_transparent_passes(rec, true);
        EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, rec->pipeline_index)->pipeline));
        return m;
    }
    // Frames until the final pass draws (its pipelines compile on the first ones).
    std::vector<f32> frames(u32 n, u32 layer = 0) {
        run_frames(n);
        return read_half_texels(gpu_get_render_target_color(output, 0), 4, layer);
    }
    // Pixels off by more than 2/255 from the reference: inside a silhouette by a pixel or more the
    // shape's colour (sRGB, stored linear), outside all by a pixel or more black; the band along
    // the edges is not judged. `in` and `out` count the judged pixels.
    u32 mismatches(const std::vector<f32>& px, const std::vector<std::vector<Pt>>& shapes, const f32 (*colors)[3],
                   u32* in, u32* out) {
        u32 bad = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
                i32 owner = -1;
                bool edge = false;
                for (u32 s = 0; s < shapes.size(); s++) {
                    f32 d = inside_by(shapes[s], q);
                    if (fabsf(d) < 1.0f) edge = true;
                    if (d >= 1.0f) owner = (i32)s;
                }
                if (edge) continue;
                const f32* got = &px[(y * kSide + x) * 4];
                for (u32 c = 0; c < 3; c++) {
                    f32 want = owner < 0 ? 0.0f : renderer_test_srgb_linear(colors[owner][c]);
                    bad += fabsf(got[c] - want) > 2.0f / 255.0f;
                }
                (owner < 0 ? *out : *in)++;
            }
        return bad;
    }
    std::vector<Pt> silhouette(f32 lo, f32 hi, const f32 at[3], const Camera* seen_by = nullptr) {
        std::vector<Pt> p;
        for (u32 i = 0; i < 8; i++) {
            f32 w[3] = {at[0] + (i & 1 ? hi : lo), at[1] + (i & 2 ? hi : lo), at[2] + (i & 4 ? hi : lo)};
            f32 s[2];
            project_to_screen((seen_by ? seen_by : &cam)->view_proj, w, (f32)kSide, (f32)kSide, s);
            p.push_back({s[0], s[1]});
        }
        return hull(p);
    }
};
