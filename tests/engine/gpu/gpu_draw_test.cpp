// Draws and dispatches on a real Vulkan device (lavapipe in CI) with the validation layer on: a
// triangle and a textured quad drawn into a render target and read back, checked pixel by pixel
// against what the geometry says; both stages of a tile pass; several viewports; a compute
// dispatch writing a buffer; the skip paths.
#include "engine/gpu/gpu_draw.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_draw_fixture.h"
#include "gpu_test_shutdown.h"
#include "lib/checksum.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"

namespace {

struct Vertex {
    f32 x, y;
    f32 r, g, b, a;
};

// A storage buffer of 4-byte elements with initial contents.
GpuBuffer storage_buffer(const void* data, u32 size, u32 usage, u32 allow_readback) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = usage;
    bd.size = size;
    bd.stride = 4;
    bd.data = data;
    bd.allow_readback = allow_readback;
    return gpu_make_buffer(&bd);
}

GpuBuffer vertex_buffer(const Vertex* v, u32 count) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_VERTEX;
    bd.size = count * sizeof(Vertex);
    bd.stride = sizeof(Vertex);
    bd.data = v;
    return gpu_make_buffer(&bd);
}

TEST_F(GpuDrawTest, TriangleCoversTheLowerLeftHalf) {
    // Corners bottom left, bottom right, top left (clip space, y up): a pixel is inside when its
    // centre lies below the diagonal, px < py in pixel rows from the top.
    Vertex v[3] = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}};
    GpuBuffer vb = vertex_buffer(v, 3);
    GpuPipeline p = pipeline("test_triangle");
    ASSERT_TRUE(vb && p);
    gpu_begin_frame();
    begin_vertex_draw(p, vb);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            if (x == y) continue;  // centres on the edge
            const u8* c = &px[(y * SIZE + x) * 4];
            u8 red = x < y ? 255 : 0;
            ASSERT_EQ(c[0], red) << x << "," << y;
            ASSERT_EQ(c[1], 0) << x << "," << y;
            ASSERT_EQ(c[3], 255) << x << "," << y;
        }
    gpu_destroy_pipeline(p);
    gpu_destroy_buffer(vb);
}

TEST_F(GpuDrawTest, TexturedQuadShowsEachTexelAsABlockTimesTheTint) {
    u8 texels[4 * 4 * 4];
    for (u32 i = 0; i < 16; i++) {
        texels[i * 4 + 0] = (u8)(i * 16);
        texels[i * 4 + 1] = (u8)(255 - i * 16);
        texels[i * 4 + 2] = (u8)(i % 4 * 80);
        texels[i * 4 + 3] = 255;
    }
    GpuTexture tex = gpu_make_texture_rgba8(4, 4, texels, 0);
    GpuPipeline p = pipeline("test_textured");
    ASSERT_TRUE(tex && p);
    // The copy lands before the texture can be drawn: frames pass until it has.
    ASSERT_TRUE(gpu_test_wait_ready(tex));
    gpu_begin_frame();
    begin_texture_draw(p, tex);
    f32 rect[4] = {-1, -1, 1, 1};
    f32 tint[4] = {1, 0.5f, 1, 1};
    // The rectangle is a registered frame block: the same bytes again in this frame are not
    // uploaded again (the next upload lands right after the two there are).
    gpu_register_frame_uniform_block(fnv1a32_cstr("_Rect"), sizeof rect);
    gpu_apply_uniform_data(0, rect, sizeof rect);
    gpu_apply_uniform_data(1, tint, sizeof tint);
    gpu_apply_uniform_data(0, rect, sizeof rect);
    GpuUniformRef probe;
    void* cpu;
    gpu_upload_uniforms(&probe, 4, &cpu);
    EXPECT_EQ(probe.offset, 512u);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            const u8* c = &px[(y * SIZE + x) * 4];
            const u8* t = &texels[((y / 4) * 4 + x / 4) * 4];
            ASSERT_EQ(c[0], t[0]) << x << "," << y;
            ASSERT_NEAR(c[1], t[1] * 0.5, 1.0) << x << "," << y;
            ASSERT_EQ(c[2], t[2]) << x << "," << y;
        }
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex);
}

// The UI's own program: quads from a buffer written this frame, a white texture, blending on.
GpuPipeline ui_quad_pipeline() {
    GpuPipelineDesc d = *gpu_shader_ui_quad();
    d.depth_test = 0;
    d.depth_write = 0;
    d.no_depth = 1;
    d.cull_mode = GPU_CULL_NONE;
    d.blend = {1,
               GPU_BLEND_SRC_ALPHA,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD,
               GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD};
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return gpu_make_pipeline(&d);
}

// The three storage buffers the quad program reads (quads, then two the test leaves zero).
void ui_quad_buffers(GpuBuffer* buffers) {
    u32 strides[3] = {160, 176, 144};
    for (u32 i = 0; i < 3; i++) {
        GpuBufferDesc bd = {};
        bd.type = GPU_BUFFER_STORAGE;
        bd.usage = GPU_BUFFER_CPU_WRITE;
        bd.size = strides[i] * 4;
        bd.stride = strides[i];
        buffers[i] = gpu_make_buffer(&bd);
        ASSERT_NE(buffers[i], 0u);
    }
}

// One draw of the quad program reading its quads from `quads` and zeros from the other two.
void ui_quad_draw(GpuBuffer quads, const GpuBuffer* buffers, GpuTexture tex) {
    GpuBindings b = {};
    b.storage_buffer_count = 3;
    b.storage_buffers[0] = gpu_handle32(quads);
    for (u32 i = 1; i < 3; i++) b.storage_buffers[i] = gpu_handle32(buffers[i]);
    b.texture_count = 2;
    b.textures[0] = b.textures[1] = gpu_handle32(tex);
    EXPECT_EQ(gpu_apply_bindings(&b), 1u);
    f32 vs[8] = {(f32)GpuDrawTest::SIZE, (f32)GpuDrawTest::SIZE};
    gpu_apply_uniform_data(0, vs, sizeof vs);
    gpu_draw(6, 1);
}

TEST_F(GpuDrawTest, UiQuadDrawsItsBoxFromTheQuadBuffer) {
    GpuPipeline p = ui_quad_pipeline();
    u8 white[4] = {255, 255, 255, 255};
    GpuTexture tex = gpu_make_texture_rgba8(1, 1, white, 0);
    GpuBuffer buffers[3];
    ui_quad_buffers(buffers);
    ASSERT_TRUE(p && tex);
    ASSERT_TRUE(gpu_test_wait_ready(tex));
    f32 quad[40] = {4, 2, 8, 6, 0, 1, 0, 1};  // box x, y, w, h in pixels; colour green
    u8 zeros[176] = {};
    gpu_begin_frame();
    ASSERT_EQ(gpu_append_buffer(buffers[0], quad, sizeof quad), 0u);
    gpu_append_buffer(buffers[1], zeros, 176);
    gpu_append_buffer(buffers[2], zeros, 144);
    begin_pass();
    gpu_apply_pipeline(p);
    ui_quad_draw(buffers[0], buffers, tex);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    for (u32 y = 0; y < SIZE; y++)
        for (u32 x = 0; x < SIZE; x++) {
            bool inside = x >= 4 && x < 12 && y >= 2 && y < 8;
            ASSERT_EQ(px[(y * SIZE + x) * 4 + 1], inside ? 255 : 0) << x << "," << y;
            ASSERT_EQ(px[(y * SIZE + x) * 4 + 0], 0) << x << "," << y;
        }
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex);
    for (GpuBuffer buf : buffers) gpu_destroy_buffer(buf);
}

// Draws of one frame that bind the same buffers share their descriptors; a draw that binds
// another buffer between them must still read its own: green, red, then green again, each box
// where its own buffer puts it, over two frames (the second reuses the first one's slot memory).
TEST_F(GpuDrawTest, DrawsBetweenSharedBindingsReadTheirOwnBuffers) {
    GpuPipeline p = ui_quad_pipeline();
    u8 white[4] = {255, 255, 255, 255};
    GpuTexture tex = gpu_make_texture_rgba8(1, 1, white, 0);
    GpuBuffer buffers[3], red_quads[3];  // the red draw reads only the first of its three
    ui_quad_buffers(buffers);
    ui_quad_buffers(red_quads);
    ASSERT_TRUE(p && tex);
    ASSERT_TRUE(gpu_test_wait_ready(tex));
    u8 zeros[176] = {};
    for (u32 frame = 0; frame < 2; frame++) {
        f32 green[40] = {0, 0, 4, 4, 0, 1, 0, 1};  // x, y, w, h; colour
        f32 red[40] = {8, 8, 4, 4, 1, 0, 0, 1};
        gpu_begin_frame();
        gpu_append_buffer(buffers[0], green, sizeof green);
        gpu_append_buffer(red_quads[0], red, sizeof red);
        gpu_append_buffer(buffers[1], zeros, 176);
        gpu_append_buffer(buffers[2], zeros, 144);
        begin_pass();
        gpu_apply_pipeline(p);
        ui_quad_draw(buffers[0], buffers, tex);
        ui_quad_draw(red_quads[0], buffers, tex);
        gpu_apply_pipeline(p);  // the same bindings again after the pipeline is applied anew
        ui_quad_draw(buffers[0], buffers, tex);
        gpu_end_pass();
        gpu_end_frame();
        SCOPED_TRACE("frame " + std::to_string(frame));
        expect_target([](u32 x, u32 y, u8* want) {
            bool g = x < 4 && y < 4, r = x >= 8 && x < 12 && y >= 8 && y < 12;
            want[0] = r ? 255 : 0, want[1] = g ? 255 : 0, want[2] = 0, want[3] = 255;
        });
    }
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex);
    for (u32 i = 0; i < 3; i++) gpu_destroy_buffer(buffers[i]), gpu_destroy_buffer(red_quads[i]);
}

TEST_F(GpuDrawTest, SkippedDrawsLeaveTheTargetCleared) {
    Vertex v[3] = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};  // covers everything
    GpuBuffer vb = vertex_buffer(v, 3);
    GpuPipeline p = pipeline("test_triangle");
    TestLogCapture log;
    gpu_begin_frame();
    begin_pass();
    // No pipeline applied in this frame; an empty scissor; a failed bindings call.
    GpuBindings b = {};
    b.vertex_buffer = gpu_handle32(vb);
    EXPECT_EQ(gpu_apply_bindings(&b), 0u);
    gpu_draw(3, 1);
    gpu_apply_pipeline(p);
    gpu_set_scissor(0, 0, 0, SIZE);
    gpu_draw(3, 1);
    GpuViewport vp = {0, 0, (f32)SIZE, (f32)SIZE, 0, 1};
    gpu_set_viewports(&vp, 1);
    b.vertex_buffer = {7, 9};
    EXPECT_EQ(gpu_apply_bindings(&b), 0u);
    EXPECT_EQ(log.last(), "gpu_apply_bindings: invalid vertex buffer handle");
    gpu_draw(3, 1);
    // A pipeline made for four samples does not fit this one-sample pass: reported once.
    GpuPipelineDesc msaa = *gpu_shader_find_pipeline(&test_gpu_shader_records, "test_triangle");
    msaa.depth_test = 0;
    msaa.color_attachment_count = 1;
    msaa.sample_count = 4;
    GpuPipeline p4 = gpu_make_pipeline(&msaa);
    ASSERT_NE(p4, 0u);
    gpu_apply_pipeline(p4);
    u32 before = (u32)log.lines.size();
    gpu_apply_pipeline(p);
    gpu_apply_pipeline(p4);
    EXPECT_EQ(log.lines.size(), (size_t)before);
    EXPECT_NE(log.lines[before - 1].message.find("gpu_apply_pipeline 'test_triangle': 1 views, 4 samples"),
              std::string::npos);
    EXPECT_EQ(gpu_apply_bindings(&b), 0u);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    for (u32 i = 0; i < SIZE * SIZE; i++) ASSERT_EQ(px[i * 4 + 1], 0) << i;
    gpu_destroy_pipeline(p4);
    gpu_destroy_pipeline(p);
    gpu_destroy_buffer(vb);
}

TEST_F(GpuDrawTest, PipelinesForAnotherKindOfPassSkipTheirDraws) {
    Vertex v[3] = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};  // covers everything
    GpuBuffer vb = vertex_buffer(v, 3);
    ASSERT_NE(vb, 0u);
    struct {
        const char* what;
        u32 tile_pass, color_format, no_depth;
        const char* message;
    } cases[] = {
        {"a first tile stage", 1, GPU_TEXTURE_FORMAT_RGBA8, 1,
         "gpu_apply_pipeline 'test_triangle': 1 views, 1 samples, tile stage 1 (0 = none), tile_coverage 0; the pass "
         "renders 1 views, 1 samples, tile stage 0, tile_coverage 0; draws skipped"},
        {"another colour format", 0, GPU_TEXTURE_FORMAT_RGBA16F, 1,
         "gpu_apply_pipeline 'test_triangle': 1 colour targets (97), depth 0; the pass renders 1 colour targets "
         "(37), depth 0; draws skipped"},
        {"a depth target the pass lacks", 0, GPU_TEXTURE_FORMAT_RGBA8, 0,
         "gpu_apply_pipeline 'test_triangle': 1 colour targets (37), depth 126; the pass renders 1 colour targets "
         "(37), depth 0; draws skipped"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuPipelineDesc d = *gpu_shader_find_pipeline(&test_gpu_shader_records, "test_triangle");
        d.depth_test = 0;
        d.cull_mode = GPU_CULL_NONE;
        d.color_attachment_count = 1;
        d.color_formats[0] = c.color_format;
        d.no_depth = c.no_depth;
        d.tile_pass = c.tile_pass;
        d.tile_format = GPU_TEXTURE_FORMAT_RGBA8;
        GpuPipeline p = gpu_make_pipeline(&d);
        ASSERT_NE(p, 0u);
        TestLogCapture log;
        gpu_begin_frame();
        for (u32 i = 0; i < 2; i++) {  // reported once
            begin_pass();
            gpu_apply_pipeline(p);
            GpuBindings b = {};
            b.vertex_buffer = gpu_handle32(vb);
            EXPECT_EQ(gpu_apply_bindings(&b), 0u);
            gpu_draw(3, 1);
            gpu_end_pass();
        }
        gpu_end_frame();
        u32 said = 0;
        for (auto& l : log.lines) said += l.message == c.message;
        EXPECT_EQ(said, 1u) << log.last();
        std::vector<u8> px = read_target();
        for (u32 i = 0; i < SIZE * SIZE; i++) ASSERT_EQ(px[i * 4 + 1], 0) << i;
        gpu_destroy_pipeline(p);
    }
    gpu_destroy_buffer(vb);
}

TEST_F(GpuDrawTest, TilePassLaterStageReadsWhatTheFirstStageRendered) {
    GpuPipelineDesc first = *gpu_shader_find_pipeline(&test_gpu_shader_records, "test_tile_first");
    GpuPipelineDesc later = *gpu_shader_find_pipeline(&test_gpu_shader_records, "test_tile_resolve");
    for (GpuPipelineDesc* d : {&first, &later}) {
        d->depth_test = d->depth_write = 0;
        d->no_depth = 1;
        d->cull_mode = GPU_CULL_NONE;
        d->color_attachment_count = 1;
        d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        d->tile_pass = 1;
        d->tile_format = GPU_TEXTURE_FORMAT_RGBA8;
        d->tile_coverage = 1;
    }
    GpuPipeline p1 = gpu_make_pipeline(&first), p2 = gpu_make_pipeline(&later);
    ASSERT_TRUE(p1 && p2);
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.tile_pass = 1;
    pass.tile_format = GPU_TEXTURE_FORMAT_RGBA8;
    pass.tile_coverage = 1;
    const f32 clear[4] = {0, 1, 0, 0.4f};  // the coverage clears to the alpha: 102 of 255
    memcpy(pass.clear_color, clear, sizeof clear);
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p1);
    gpu_draw(6, 1);
    gpu_next_stage(&pass);
    gpu_apply_pipeline(p2);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    // Left half: the first stage's red at full coverage; right half: the clears it kept.
    expect_target([](u32 x, u32, u8* w) {
        bool left = x < SIZE / 2;
        const u8 want[4] = {(u8)(left ? 255 : 0), (u8)(left ? 0 : 255), (u8)(left ? 255 : 102), 255};
        memcpy(w, want, 4);
    });
    gpu_destroy_pipeline(p1);
    gpu_destroy_pipeline(p2);
}

TEST_F(GpuDrawTest, ViewportsTakeTheDrawsThatNameThemAndTheScissorClipsEach) {
    if (!gpu_supports_viewport_array()) GTEST_SKIP() << "the device draws through one viewport";
    GpuPipeline p = pipeline("test_viewports");
    ASSERT_NE(p, 0u);
    const f32 h = SIZE / 2;
    const GpuViewport quadrants[4] = {{0, 0, h, h, 0, 1}, {h, 0, h, h, 0, 1}, {0, h, h, h, 0, 1}, {h, h, h, h, 0, 1}};
    const u8 colors[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    const u8 black[4] = {0, 0, 0, 255};
    struct Case {
        const char* what;
        i32 scissor[4];       // x, y, width, height; width 0: none set
        u32 whole_quadrants;  // 1: each quadrant in its colour; 0: only the scissor's part of each
    } cases[] = {
        {"four viewports, four instances", {0, 0, 0, 0}, 1},
        {"one scissor clips every viewport", {4, 4, 8, 8}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpu_begin_frame();
        begin_pass();
        gpu_apply_pipeline(p);
        gpu_set_viewports(quadrants, 4);
        if (c.scissor[2]) gpu_set_scissor(c.scissor[0], c.scissor[1], c.scissor[2], c.scissor[3]);
        gpu_draw(6, 4);
        gpu_end_pass();
        gpu_end_frame();
        expect_target([&](u32 x, u32 y, u8* w) {
            bool inside = c.whole_quadrants || ((i32)x >= c.scissor[0] && (i32)x < c.scissor[0] + c.scissor[2] &&
                                                (i32)y >= c.scissor[1] && (i32)y < c.scissor[1] + c.scissor[3]);
            memcpy(w, inside ? colors[(y >= h ? 2 : 0) + (x >= h ? 1 : 0)] : black, 4);
        });
    }
    // A new pass draws through its one viewport again, whatever the last pass left: here four
    // viewports and an empty scissor, which skips that pass's draw.
    gpu_begin_frame();
    begin_pass();
    gpu_apply_pipeline(p);
    gpu_set_viewports(quadrants, 4);
    gpu_set_scissor(0, 0, 0, 0);
    gpu_draw(6, 4);
    gpu_end_pass();
    begin_pass();
    gpu_apply_pipeline(p);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    expect_target([&](u32, u32, u8* w) { memcpy(w, colors[0], 4); });
    // A device without the viewport index draws through the first viewport alone, and says so.
    gpu_vk_device()->viewport_array = 0;
    TestLogCapture log;
    gpu_begin_frame();
    begin_pass();
    gpu_apply_pipeline(p);
    gpu_set_viewports(quadrants, 4);
    EXPECT_EQ(log.last(), "gpu_set_viewports: 4 viewports, but the device draws through one; the first is used");
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    expect_target([&](u32 x, u32 y, u8* w) { memcpy(w, x < h && y < h ? colors[0] : black, 4); });
    gpu_destroy_pipeline(p);
}

TEST_F(GpuDrawTest, ComputeDispatchWritesTheBuffer) {
    const u32 count = 200, words = 256;
    std::vector<u32> zeros(words, 0);
    GpuBuffer out = storage_buffer(zeros.data(), words * 4, GPU_BUFFER_GPU_WRITE, 1);
    GpuComputePipeline cp = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_fill"));
    ASSERT_TRUE(out && cp);
    TestLogCapture log;
    gpu_begin_frame();
    // A wider push than the pipeline declares is refused.
    gpu_apply_compute_pipeline(cp);
    GpuComputeBindings b = {};
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(out);
    gpu_apply_compute_bindings(&b);
    u32 params[2] = {100, count};
    gpu_apply_compute_uniforms(0, params, sizeof params);
    u32 push[2] = {7, 9};
    gpu_set_push_constants(push, 8);
    EXPECT_EQ(log.last(), "gpu_set_push_constants: 8 bytes for 'test_fill', which declares 4; refused");
    gpu_set_push_constants(push, 4);
    gpu_dispatch(words / 64, 1, 1);
    gpu_queue_buffer_read(out);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u32> data(words);
    ASSERT_NE(gpu_get_buffer_read(out, 0, data.data(), words * 4), 0u);
    for (u32 i = 0; i < words; i++) ASSERT_EQ(data[i], i < count ? 107 + i : 0u) << i;
    gpu_destroy_compute_pipeline(cp);
    gpu_destroy_buffer(out);
}

TEST_F(GpuDrawTest, IndirectDrawAndDispatchReadTheirArguments) {
    Vertex v[3] = {{-1, -1, 0, 0, 1, 1}, {3, -1, 0, 0, 1, 1}, {-1, 3, 0, 0, 1, 1}};  // covers everything, blue
    GpuBuffer vb = vertex_buffer(v, 3);
    u32 args[8] = {3, 1, 0, 0, 2, 1, 1, 0};  // a draw of 3 vertices; a dispatch of 2 x 1 x 1 groups
    GpuBuffer ab = storage_buffer(args, sizeof args, GPU_BUFFER_STATIC, 0);
    std::vector<u32> zeros(256, 0);
    GpuBuffer out = storage_buffer(zeros.data(), 1024, GPU_BUFFER_GPU_WRITE, 1);
    GpuPipeline p = pipeline("test_triangle");
    GpuComputePipeline cp = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_fill"));
    ASSERT_TRUE(vb && ab && out && p && cp);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(cp);
    GpuComputeBindings cb = {};
    cb.uav_buffer_count = 1;
    cb.uav_buffers[0] = gpu_handle32(out);
    gpu_apply_compute_bindings(&cb);
    u32 params[2] = {1000, 256};
    gpu_apply_compute_uniforms(0, params, sizeof params);
    gpu_dispatch_indirect(ab, 16);
    gpu_queue_buffer_read(out);
    begin_vertex_draw(p, vb);
    gpu_draw_indirect(ab, 0);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> px = read_target();
    for (u32 i = 0; i < SIZE * SIZE; i++) ASSERT_EQ(px[i * 4 + 2], 255) << i;
    std::vector<u32> data(256);
    ASSERT_NE(gpu_get_buffer_read(out, 0, data.data(), 1024), 0u);
    for (u32 i = 0; i < 256; i++) ASSERT_EQ(data[i], i < 128 ? 1000 + i : 0u) << i;  // two groups of 64
    gpu_destroy_pipeline(p);
    gpu_destroy_compute_pipeline(cp);
    for (GpuBuffer buf : {vb, ab, out}) gpu_destroy_buffer(buf);
}

TEST_F(GpuDrawTest, MultiDrawRunsAsManyRecordsAsTheCountBufferSays) {
    // Two triangles: the left half red, the right half green (clip space, y up).
    Vertex v[6] = {{-1, -1, 1, 0, 0, 1}, {0, -1, 1, 0, 0, 1}, {-1, 3, 1, 0, 0, 1},
                   {0, -1, 0, 1, 0, 1},  {1, -1, 0, 1, 0, 1}, {0, 3, 0, 1, 0, 1}};
    GpuBuffer vb = vertex_buffer(v, 6);
    // Each record: the base instance, then vertex count, instance count, first vertex, first instance.
    u32 records[10] = {0, 3, 1, 0, 0, 0, 3, 1, 3, 0};
    u32 one = 1;
    GpuBuffer args = storage_buffer(records, sizeof records, GPU_BUFFER_STATIC, 0);
    GpuBuffer count = storage_buffer(&one, 4, GPU_BUFFER_STATIC, 0);
    GpuPipeline p = pipeline("test_multidraw");
    ASSERT_TRUE(vb && args && count && p);
    for (u32 with_count : {1u, 0u}) {
        gpu_begin_frame();
        begin_vertex_draw(p, vb);
        gpu_draw_indirect_multi(args, 0, 2, with_count ? count : 0, 0);
        gpu_end_pass();
        gpu_end_frame();
        std::vector<u8> px = read_target();
        u32 x_left = 2, x_right = SIZE - 3, y = SIZE / 2;
        EXPECT_EQ(px[(y * SIZE + x_left) * 4 + 0], 255) << with_count;
        EXPECT_EQ(px[(y * SIZE + x_right) * 4 + 1], with_count ? 0 : 255) << with_count;
    }
    gpu_destroy_pipeline(p);
    for (GpuBuffer buf : {vb, args, count}) gpu_destroy_buffer(buf);
}

TEST_F(GpuDrawTest, DroppedDispatchesAreReportedOncePerFrame) {
    TestLogCapture log;
    const std::string dropped = "vulkan: dispatch dropped: incomplete compute bindings (see prior errors)";
    for (u32 frame = 0; frame < 2; frame++) {
        gpu_begin_frame();
        gpu_apply_compute_pipeline(0);
        gpu_dispatch(1, 1, 1);
        gpu_dispatch(1, 1, 1);
        gpu_dispatch(0, 1, 1);
        gpu_end_frame();
    }
    u32 lines = 0;
    for (auto& l : log.lines) lines += l.message == dropped;
    EXPECT_EQ(lines, 2u);
    gpu_dispatch(1, 1, 1);
    EXPECT_EQ(log.last(), "gpu_dispatch must be called inside a frame");
    EXPECT_EQ(gpu_draw_caps(), (0xFFFFFFFFull << 32) | 6u);
}

}  // namespace
