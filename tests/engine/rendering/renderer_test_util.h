// The renderer tests' fixture: the test thread as the main thread and an empty renderer record,
// plus a small frame pipeline shaped like the built-in one (shadows, pre-pass, lit scene,
// post effects, overlay) to register features against.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_uniforms.h"
#include "material_blob_test_util.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

inline void renderer_test_frame(RendererState*, void*, RendererPipelineRun*) {}

// sRGB to linear, as material colours and clear colours are stored.
inline f32 renderer_test_srgb_linear(f32 x) {
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}

// A grey RGBA float image of f sampled at each pixel centre moved by (jx, jy) pixels: the frames
// a temporal pass sees of a static scene under its jitter.
inline std::vector<f32> renderer_test_jittered_image(const std::function<f32(f32 x, f32 y)>& f, u32 width, u32 height,
                                                     f32 jx, f32 jy) {
    std::vector<f32> px((size_t)width * height * 4);
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            f32* p = &px[((size_t)y * width + x) * 4];
            p[0] = p[1] = p[2] = f((f32)x + 0.5f + jx, (f32)y + 0.5f + jy);
            p[3] = 1.0f;
        }
    return px;
}

// A width x height RGBA32F texture of `layers` layers from their texels in order: a 2D array for
// two or more (what a renderer drawing several views hands its passes), else plain 2D.
inline GpuTexture renderer_test_layered_image(u32 width, u32 height, u32 layers, const std::vector<f32>& px) {
    GpuTextureMipsDesc d = {layers > 1 ? (u32)GPU_TEXTURE_KIND_ARRAY : (u32)GPU_TEXTURE_KIND_2D,
                            GPU_TEXTURE_FORMAT_RGBA32F,
                            width,
                            height,
                            layers,
                            1,
                            px.data(),
                            px.size() * sizeof(f32),
                            "test views"};
    return gpu_make_texture_mips(&d);
}

inline RendererPipelinePass renderer_test_pass(const char* name, u8 color, u32 writes, std::initializer_list<u8> phases,
                                               u32 open = 0) {
    RendererPipelinePass p = {};
    p.name = name;
    p.open = open;
    memset(p.phases, RENDERER_NONE_U8, sizeof p.phases);
    u32 i = 0;
    for (u8 ph : phases) p.phases[i++] = ph;
    p.color_target = color;
    p.depth_target = RENDERER_NONE_U8;
    p.resolve_target = RENDERER_NONE_U8;
    p.writes = writes;
    return p;
}

// Targets: 0 "hdr" (RGBA16F + depth), 1 "normals" (RG16F sharing hdr's depth), 2 the output (external).
// Passes: 0 shadows (open, writes bit 5), 1 prepass into normals, 2 scene, 3 post (open, writes bit 4),
// 4 overlay into the output.
inline RendererPipelineDesc renderer_test_pipeline_desc(void) {
    RendererPipelineDesc d = {};
    d.name = "test_forward";
    d.target_count = 3;
    d.targets[0] = {};
    d.targets[0].name = "hdr";
    d.targets[0].color_count = 1;
    d.targets[0].color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    d.targets[0].depth = 1;
    d.targets[1].name = "normals";
    d.targets[1].color_count = 1;
    d.targets[1].color_formats[0] = GPU_TEXTURE_FORMAT_RG16F;
    d.targets[2].name = "output";
    d.targets[2].external = 1;
    d.pass_count = 5;
    d.passes[0] =
        renderer_test_pass("shadows", RENDERER_NONE_U8, 1u << 5,
                           {RENDERER_PHASE_BEFORE_SHADOWS, RENDERER_PHASE_SHADOW, RENDERER_PHASE_AFTER_SHADOWS}, 1);
    d.passes[1] = renderer_test_pass("prepass", 1, RENDERER_RESOURCE_NORMALS | RENDERER_RESOURCE_DEPTH,
                                     {RENDERER_PHASE_DEPTH_PREPASS});
    d.passes[1].depth_target = 0;
    d.passes[2] =
        renderer_test_pass("scene", 0, RENDERER_RESOURCE_HDR_COLOR,
                           {RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT});
    d.passes[3] = renderer_test_pass("post", RENDERER_NONE_U8, 1u << 4, {RENDERER_PHASE_AFTER_RESOLVE}, 1);
    d.passes[4] = renderer_test_pass("overlay", 2, 0, {RENDERER_PHASE_OVERLAY});
    d.output_target = 2;
    d.outputs[0] = {0, RENDERER_ATTACHMENT_DEPTH};
    d.outputs[1] = {1, 0};
    d.outputs[3] = {0, 0};
    d.output_mask = 0xB;  // depth, normals, HDR colour
    d.frame = renderer_test_frame;
    return d;
}

// Target 3 of a test pipeline: "motion", RG16F with its own depth (what the MOTION phase draws).
inline void renderer_test_add_motion_target(RendererPipelineDesc* d) {
    d->target_count = 4;
    d->targets[3] = {};
    d->targets[3].name = "motion";
    d->targets[3].color_count = 1;
    d->targets[3].color_formats[0] = GPU_TEXTURE_FORMAT_RG16F;
    d->targets[3].depth = 1;
}

// An empty renderer record with a 64 x 32 output, and its release.
inline void renderer_test_state_init(RendererState* r) {
    renderer_state_init(r, QV_MB(16));
    r->render_width = r->display_width = 64;
    r->render_height = r->display_height = 32;
    r->pixel_ratio = 1.0f;
}
inline void renderer_test_state_release(RendererState* r) {
    renderer_pipelines_release(r);
    renderer_state_release(r);
}

struct RendererTest : ::testing::Test {
    TestMainThread main_thread;
    RendererState r;
    void SetUp() override { renderer_test_state_init(&r); }
    void TearDown() override { renderer_test_state_release(&r); }
    // Registers the test pipeline as the main one (no GPU: its targets stay unmade).
    RendererPipeline* main_pipeline(void) {
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        r.main_pipeline = renderer_register_pipeline(&r, &d);
        return r.main_pipeline;
    }
};

// The renderer record on a validated lavapipe device, with the same output size.
struct RendererDeviceFixture : GpuValidatedDeviceTest {
    RendererState r;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        renderer_test_state_init(&r);
    }
    void TearDown() override {
        renderer_test_state_release(&r);
        GpuValidatedDeviceTest::TearDown();
    }
};

// The same with a main pipeline (`make_desc`'s, the test pipeline unless a fixture sets another
// before SetUp) for features to attach to; features still live are released before the device.
struct RendererFeatureDeviceFixture : RendererDeviceFixture {
    RendererPipelineDesc (*make_desc)(void) = renderer_test_pipeline_desc;
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        RendererPipelineDesc d = make_desc();
        r.main_pipeline = renderer_register_pipeline(&r, &d);
        ASSERT_NE(r.main_pipeline, nullptr);
    }
    void TearDown() override {
        renderer_features_release(&r);
        RendererDeviceFixture::TearDown();
    }
    // One frame in which `slot`'s record function for `phase` runs as the frame's drawing does,
    // then waits for the device.
    void record_in_frame(RendererFeatureSlot* slot, u32 phase, RendererPhaseContext* c, void* user) {
        gpu_begin_frame();
        r.draw_frame = 1;
        r.recording_feature = (i32)(slot - r.feature_slots);
        slot->record[phase](&r, c, user);
        r.recording_feature = -1;
        r.draw_frame = 0;
        gpu_end_frame();
        gpu_wait_idle();
    }
};

// The same with the material tables (64 materials, 1024 words growing to 4096), one sample and
// the test pipeline as the main one, so materials get their lit-pass pipelines.
struct RendererMaterialFixture : RendererDeviceFixture {
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        r.sample_count = 1;
        renderer_materials_init(&r, 64, 1024, 4096);
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        r.main_pipeline = renderer_register_pipeline(&r, &d);
    }
    void TearDown() override {
        renderer_materials_release(&r);
        renderer_pipeline_table_release(&r);
        RendererDeviceFixture::TearDown();
    }
};

// The same with the lit variant cooked at build time, and lit material descriptions over it.
struct RendererLitMaterialFixture : RendererMaterialFixture {
    std::vector<u64> lit_bytes;
    const ShaderVariantBlobAsset* lit = nullptr;
    void SetUp() override {
        RendererMaterialFixture::SetUp();
        lit = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
        ASSERT_NE(lit, nullptr);
    }
    MaterialDesc lit_desc(const char* name) {
        MaterialDesc d = test_lit_material_desc(name);
        ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
        EXPECT_TRUE(shader_variant_to_pipeline_desc(lit, name, &state, &d.pipeline));
        return d;
    }
};

inline void renderer_test_record(RendererState*, RendererPhaseContext*, void*) {}

// A float property of a material as stored, or -1 when the material has no such property.
inline f32 renderer_test_material_float(RendererState* r, u64 material, const char* name) {
    const RendererMaterial* m = nullptr;
    u32 at = 0;
    f32 v = -1.0f;
    if (material_find_property(r, material, name, &m, &at))
        renderer_material_read(r, material, &m->mat.properties[at], &v, 4);
    return v;
}

// Waits (twenty seconds at most: a deadline, not a speed check; the lit shaders take lavapipe
// seconds to compile on a loaded machine) for an asynchronous compile; true when it is ready.
inline bool renderer_test_wait_ready(GpuPipeline p) {
    for (u32 i = 0; i < 20000 && gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    return gpu_pipeline_status(p) == GPU_PIPELINE_READY;
}

// The compute form of the wait above.
inline bool renderer_test_wait_compute_ready(GpuComputePipeline p) {
    for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    return gpu_compute_pipeline_status(p) == GPU_PIPELINE_READY;
}

// renderer_test_wait_ready for the final pass pipeline the renderer picks for its output.
inline bool renderer_test_wait_final_ready(RendererState* renderer) {
    i32 row;
    MaterialHandle material;
    GpuPipeline pipeline;
    renderer_final_choose(renderer, &row, &material, &pipeline);
    return renderer_test_wait_ready(pipeline);
}

// The first `count` half floats of mip 0, slice or layer `slice`, of a half-float texture, read
// back outside a frame and widened.
inline std::vector<f32> renderer_test_read_halves(GpuTexture texture, u32 count, u32 slice = 0) {
    std::vector<u16> half(count);
    EXPECT_NE(gpu_read_texture(texture, 0, slice, half.data(), count * 2), 0u);
    std::vector<f32> out(count);
    for (u32 i = 0; i < count; i++) out[i] = mesh_half_to_float(half[i]);
    return out;
}

// The first `texels` RGBA texels of mip 0 of a colour texture of `format` (RGBA8, its sRGB form,
// RGBA16F, RGBA32F or RGBA16_UNORM), read back outside a frame as linear floats.
inline std::vector<f32> renderer_test_read_rgba(GpuTexture texture, u32 format, u32 texels) {
    u32 count = texels * 4;
    if (format == GPU_TEXTURE_FORMAT_RGBA16F) return renderer_test_read_halves(texture, count);
    std::vector<f32> out(count);
    if (format == GPU_TEXTURE_FORMAT_RGBA32F) {
        EXPECT_NE(gpu_read_texture(texture, 0, 0, out.data(), count * 4), 0u);
        return out;
    }
    if (format == GPU_TEXTURE_FORMAT_RGBA16_UNORM) {
        std::vector<u16> words(count);
        EXPECT_NE(gpu_read_texture(texture, 0, 0, words.data(), count * 2), 0u);
        for (u32 i = 0; i < count; i++) out[i] = (f32)words[i] / 65535.0f;
        return out;
    }
    std::vector<u8> bytes(count);
    EXPECT_NE(gpu_read_texture(texture, 0, 0, bytes.data(), count), 0u);
    bool srgb = format == GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    for (u32 i = 0; i < count; i++)
        out[i] = srgb && i % 4 != 3 ? renderer_test_srgb_linear((f32)bytes[i] / 255.0f) : (f32)bytes[i] / 255.0f;
    return out;
}

// An offscreen output of one colour of `format`; with `depth` a depth texture too (what TILE and
// DIRECT output ask of their output).
inline GpuRenderTarget renderer_test_output(u32 width, u32 height, const char* label, u32 format, u32 views = 0,
                                            u32 depth = 0) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = width;
    d.height = height;
    d.color_count = 1;
    d.color_formats[0] = format;
    d.view_count = views;
    d.needs_depth = d.depth_output = depth;
    return gpu_make_render_target(&d);
}

// An offscreen RGBA16F output (graded values above 1 survive it).
inline GpuRenderTarget renderer_test_float_output(u32 width, u32 height, const char* label, u32 views = 0,
                                                  u32 depth = 0) {
    return renderer_test_output(width, height, label, GPU_TEXTURE_FORMAT_RGBA16F, views, depth);
}

// What a jitter source does with its pixel jitter: moves the projection against it, so that render
// pixel i samples the unjittered image at i + 0.5 + jitter.
inline void renderer_test_jitter_projection(const RendererState* r, const f32 pixels[2], f32 proj[16]) {
    const f32 offsets[2] = {-2.0f * pixels[0] / (f32)r->render_width, -2.0f * pixels[1] / (f32)r->render_height};
    projection_offset(proj, offsets);
}

// One GPU frame of a whole renderer with a default camera.
inline void renderer_test_gpu_frame(RendererState* r) {
    Camera cam = {};
    RendererBeginFrameDesc begin = {};
    begin.camera = &cam;
    gpu_begin_frame();
    renderer_update(r, &begin);
    gpu_end_frame();
}

// A whole renderer over an RGBA16F output of side_x x side_y (32 square unless a fixture says
// otherwise before SetUp), its description completed by describe(), with a camera at (0, 0, 4)
// looking down -Z; frame() runs one GPU frame of it.
struct RendererFrameFixture : GpuValidatedDeviceTest {
    RendererState* r = nullptr;
    GpuRenderTarget output = 0;
    Camera cam = {};
    u32 side_x = 32, side_y = 32;
    virtual void describe(RendererInitDesc*) {}
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        output = renderer_test_float_output(side_x, side_y, "frame fixture output");
        RendererInitDesc d = {};
        d.output_target = output;
        d.output_width = side_x;
        d.output_height = side_y;
        describe(&d);
        r = renderer_init(&d);
        CameraDesc c = {};
        c.position[2] = 4.0f;
        camera_init(&cam, &c);
        camera_update(&cam, side_x, side_y);
    }
    void TearDown() override {
        if (r) renderer_shutdown(r);
        gpu_destroy_render_target(output);
        GpuValidatedDeviceTest::TearDown();
    }
    void frame() {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
    }
};
