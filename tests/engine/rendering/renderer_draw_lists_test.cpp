// The prepared lists drawn by the whole renderer (forward3d, lavapipe, validation on), checked
// against a CPU reference of the same camera maths: flat-coloured boxes cover exactly the pixels
// their projected silhouettes hold, one draw per distinct bucket key, and two overlapping
// transparent quads blend back to front.
#include "engine/rendering/renderer_draw_lists.h"

#include <math.h>

#include <algorithm>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_final.h"
#include "instances_test_util.h"

namespace {

constexpr u32 kSide = 64;

struct Pt {
    f32 x, y;
};

f32 cross(Pt o, Pt a, Pt b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull of projected points (counter-clockwise in the y-down pixel frame's mirror).
std::vector<Pt> hull(std::vector<Pt> p) {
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
f32 inside_by(const std::vector<Pt>& h, Pt q) {
    f32 d = 1e30f;
    for (size_t i = 0; i < h.size(); i++) {
        Pt a = h[i], b = h[(i + 1) % h.size()];
        f32 len = sqrtf((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
        d = std::min(d, cross(a, b, q) / len);
    }
    return d;
}

struct RendererDrawListsTest : InstancesFixture {
    GpuRenderTarget output = 0;
    std::vector<u64> shader_bytes;
    void SetUp() override {
        width = height = kSide;
        GpuValidatedDeviceTest::SetUp();
        output = renderer_test_float_output(kSide, kSide, "draw lists output");
        RendererInitDesc d = {};
        d.output_target = output;
        d.output_width = d.output_height = kSide;
        d.max_submeshes = 64;
        d.max_submesh_instances = 1024;
        r = renderer_init(&d);
        CameraDesc c = {};
        c.position[2] = 4.0f;
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
        u32 size = 0;
        shader_bytes = test_material_shader_blob({{"color", MAT_PROP_COLOR4, 0, 0}}, 4, &size);
        // The unlit colour times ambient 1 x 1: what the material says reaches the HDR target.
        const f32 ambient[4] = {1, 1, 1, 1};
        memcpy(r->frame_lists->scene_constants + 624, ambient, 16);
    }
    void TearDown() override {
        if (r) renderer_shutdown(r);
        r = nullptr;
        gpu_destroy_render_target(output);
        GpuValidatedDeviceTest::TearDown();
    }
    MaterialHandle flat(const char* name, ColorF32 color, u32 transparent) {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, transparent ? 0u : 1u};
        const char* variant = "standard_static";
        MaterialHandle m;
        if (transparent) {
            MaterialDesc d = {};
            d.pipeline.name = name;
            EXPECT_TRUE(shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), name, &state,
                                                        &d.pipeline));
            material_desc_read_properties(&d, (const MaterialShaderBlobAsset*)shader_bytes.data());
            d.pipeline.blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
                                GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
            d.is_transparent = 1;
            m = renderer_create_material(r, &d);
        } else {
            m = renderer_create_material_from_variant(r, name, builtin_shader_variant(variant)->get(),
                                                      (const MaterialShaderBlobAsset*)shader_bytes.data(), &state);
        }
        material_set_color(r, m, "color", color);
        EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)
                                                 ->pipeline));
        return m;
    }
    // Frames until the final pass draws (its pipelines compile on the first ones).
    std::vector<f32> frames(u32 n) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
        std::vector<u16> half(kSide * kSide * 4);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(output, 0), 0, 0, half.data(), (u32)half.size() * 2), 0u);
        std::vector<f32> out(half.size());
        for (size_t i = 0; i < half.size(); i++) out[i] = mesh_half_to_float(half[i]);
        return out;
    }
    std::vector<Pt> silhouette(f32 lo, f32 hi, const f32 at[3]) {
        std::vector<Pt> p;
        for (u32 i = 0; i < 8; i++) {
            f32 w[3] = {at[0] + (i & 1 ? hi : lo), at[1] + (i & 2 ? hi : lo), at[2] + (i & 4 ? hi : lo)};
            f32 s[2];
            project_to_screen(cam.view_proj, w, (f32)kSide, (f32)kSide, s);
            p.push_back({s[0], s[1]});
        }
        return hull(p);
    }
};

}  // namespace

TEST_F(RendererDrawListsTest, flat_boxes_cover_their_projected_silhouettes) {
    MaterialHandle red = flat("dl_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0);
    MaterialHandle blue = flat("dl_blue", {0.125f, 0.5f, 1.0f, 1.0f}, 0);
    u64 small = box(-0.4f, 0.4f), large = box(-0.6f, 0.6f);
    const f32 at[3][3] = {{-1.2f, 0.8f, 0}, {1.1f, 0.9f, -1}, {0, -1.1f, 0.5f}};
    place(small, red, at[0][0], at[0][1], at[0][2]);
    place(large, blue, at[1][0], at[1][1], at[1][2]);
    place(small, red, at[2][0], at[2][1], at[2][2]);
    std::vector<f32> px = frames(4);
    EXPECT_EQ(r->buckets.count, 2u) << "two (geometry, material) keys, one instanced draw each";
    const f32 colors[3][3] = {{0.75f, 0.25f, 0.5f}, {0.125f, 0.5f, 1.0f}, {0.75f, 0.25f, 0.5f}};
    std::vector<std::vector<Pt>> shapes = {silhouette(-0.4f, 0.4f, at[0]), silhouette(-0.6f, 0.6f, at[1]),
                                           silhouette(-0.4f, 0.4f, at[2])};
    u32 checked_in = 0, checked_out = 0, bad = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
            i32 owner = -1;
            bool edge = false;
            for (u32 s = 0; s < 3; s++) {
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
            (owner < 0 ? checked_out : checked_in)++;
        }
    EXPECT_GT(checked_in, 200u);
    EXPECT_GT(checked_out, 200u);
    EXPECT_EQ(bad, 0u);
}

TEST_F(RendererDrawListsTest, overlapping_transparent_quads_blend_back_to_front) {
    MaterialHandle far_red = flat("dl_glass_red", {1.0f, 0.0f, 0.0f, 0.5f}, 1);
    MaterialHandle near_blue = flat("dl_glass_blue", {0.0f, 0.0f, 1.0f, 0.5f}, 1);
    u64 quad = box(-1.0f, 1.0f, true);
    // Placed near first so that slot order alone would draw them the wrong way round.
    u64 n = place(quad, near_blue, 0.3f, 0, 0.5f);
    u64 f = place(quad, far_red, -0.3f, 0, -1.5f);
    std::vector<f32> px = frames(4);
    ASSERT_EQ(renderer_transparent_count(r), 2u);
    EXPECT_EQ(r->frame_lists->transparent[r->frame_lists->transparent_order[0]].slot, handle_slot(f));
    // Where both cover the centre: red over black gives 0.5, blue over that gives (0.25, 0, 0.5).
    const f32* c = &px[(kSide / 2 * kSide + kSide / 2) * 4];
    EXPECT_NEAR(c[0], 0.25f, 1.0f / 255.0f);
    EXPECT_NEAR(c[1], 0.0f, 1.0f / 255.0f);
    EXPECT_NEAR(c[2], 0.5f, 1.0f / 255.0f);
}
