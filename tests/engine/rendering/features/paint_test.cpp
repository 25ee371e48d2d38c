// The "qv_paint" feature on the test pipeline whose post pass replaces the HDR colour (lavapipe,
// validation on): its row (name, order, masks), the defaults without it, the setters, the enable
// word and the lowest quality turning it off, resizes, and the record: without a camera nothing,
// with one the filter's output becomes the post colour, and a uniform picture stays uniform.
#include "engine/rendering/features/paint.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_settings.h"

namespace {

RendererPipelineDesc paint_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[3].writes |= RENDERER_RESOURCE_HDR_COLOR;
    return d;
}
struct PaintFeature : RendererFeatureDeviceFixture {
    PaintFeature() { make_desc = paint_test_pipeline; }
};

}  // namespace

TEST_F(PaintFeature, follows_its_parameters_and_quality_and_hands_over_a_uniform_picture_unchanged) {
    PaintParams defaults;
    paint_params_default(&defaults);
    PaintParams absent = renderer_paint_params(&r);
    EXPECT_EQ(memcmp(&absent, &defaults, sizeof defaults), 0) << "the defaults without the feature";
    EXPECT_EQ(renderer_paint_set_params(&r, &defaults), nullptr);

    u32 h = renderer_paint_add(&r, &r.allocator, nullptr);
    ASSERT_NE(h, 0u);
    RendererPaintState* s = renderer_paint_state(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->feature, h);
    RendererFeatureSlot* slot = renderer_feature_slot(&r, h);
    EXPECT_STREQ(slot->name, "qv_paint");
    EXPECT_EQ(slot->order, 1000002);
    EXPECT_EQ(slot->reads, 9u);
    EXPECT_EQ(slot->writes, 8u);
    EXPECT_EQ(s->paint.width, 64u);
    EXPECT_EQ(s->paint.height, 32u);

    // Enabled while the enable word is set and the level is not the lowest.
    EXPECT_NE(slot->enabled(s), 0);
    PaintParams p = defaults;
    p.enabled = 0;
    p.radius = 2.5f;
    EXPECT_EQ(renderer_paint_set_params(&r, &p), s);
    EXPECT_EQ(renderer_paint_params(&r).radius, 2.5f);
    EXPECT_EQ(slot->enabled(s), 0);
    p.enabled = 1;
    renderer_paint_set_params(&r, &p);
    const struct {
        u32 level;
        int enabled;
    } levels[] = {{RENDERER_QUALITY_LOW, 0}, {RENDERER_QUALITY_MEDIUM, 1}, {RENDERER_QUALITY_ULTRA, 1}};
    for (const auto& l : levels) {
        slot->quality_changed(&r, l.level, s);
        EXPECT_EQ(slot->enabled(s) != 0, l.enabled != 0) << "level " << l.level;
    }

    // Resize to a new output size rebuilds the targets; the same size keeps them.
    const RendererResizeInfo info = {16, 8, 32, 16};
    slot->resize(&r, &info, s);
    EXPECT_EQ(s->paint.width, 32u);
    EXPECT_EQ(s->paint.half_height, 8u);
    GpuTexture output = s->paint.output;
    slot->resize(&r, &info, s);
    EXPECT_EQ(s->paint.output, output);

    // The record: a uniform picture over a sky (depth 0) in the distance mode, which paints the
    // sky fully, comes back as its colour through the filter.
    p.mask_mode = 1;
    renderer_paint_set_params(&r, &p);
    const f32 flat[4] = {0.6f, 0.2f, 1.3f, 1.0f};
    std::vector<f32> px(32 * 16 * 4), depth(32 * 16, 0.0f);
    for (u32 i = 0; i < 32 * 16; i++) memcpy(&px[i * 4], flat, sizeof flat);
    GpuTexture colour = gpu_make_texture_rgba_float(32, 16, px.data(), 1);
    GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, 32,           16, 1, 1,
                             depth.data(),        depth.size() * 4,        "paint depth"};
    GpuTexture depth_copy = gpu_make_texture_mips(&dd);
    Camera camera = {};
    for (u32 i = 0; i < 16; i++) camera.inv_view_proj[i] = i % 5 == 0 ? 1.0f : 0.0f;
    RendererPhaseContext c = {};
    c.width = 32;
    c.height = 16;
    c.phase = RENDERER_PHASE_AFTER_RESOLVE;
    c.inputs[0] = colour;
    c.inputs[7] = depth_copy;
    for (const Camera* cam : {(const Camera*)nullptr, (const Camera*)&camera}) {
        c.camera = cam;
        r.post_color = 0;
        record_in_frame(slot, RENDERER_PHASE_AFTER_RESOLVE, &c, s);
        EXPECT_EQ(r.post_color, cam ? s->paint.output : 0u) << "camera " << (cam != nullptr);
    }
    std::vector<u16> half(32 * 16 * 4);
    ASSERT_EQ(gpu_read_texture(s->paint.output, 0, 0, half.data(), (u32)half.size() * 2), 1u);
    u32 off = 0;
    for (u32 i = 0; i < 32 * 16; i++)
        for (u32 k = 0; k < 3; k++) off += fabsf(mesh_half_to_float(half[i * 4 + k]) - flat[k]) > flat[k] * 2e-3f;
    EXPECT_EQ(off, 0u);
    gpu_destroy_texture(colour);
    gpu_destroy_texture(depth_copy);
    ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    EXPECT_EQ(renderer_paint_state(&r), nullptr);
}
