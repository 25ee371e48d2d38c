// Pipelines, their binding layouts and the uniform chain on a real Vulkan device (lavapipe in CI)
// with the validation layer on: every shader record becomes a pipeline, the failure paths refuse
// with their messages, the blend write-mask rule, and the uniform chain's offsets and growth.
#include "engine/gpu/gpu_pipeline.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_test_shutdown.h"
#include "gpu_test_thread.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"

// Makes real pipelines from shader records, layouts from hand-written binding lists and uniform
// uploads, and compares the handles, the records behind them and the exact log lines with expected
// values. GpuValidatedDeviceTest gives the fixture's tests a device; drawable turns a record into
// a description that a test then bends. Refused pipelines and uploads are told apart by their
// messages, so a reworded log line breaks a test here. The test that needs another start shuts the
// device down and calls SetUp again, and the death test makes its own device in a child process.
extern const GpuShaderRecordTable test_gpu_shader_records;

namespace {

struct GpuPipelineTest : GpuValidatedDeviceTest {
    // Looks for a whole message anywhere in the capture, for lines that another message may
    // follow; log.last() serves where the line is the final one.
    static bool logged(const TestLogCapture& log, const std::string& line) {
        for (auto& l : log.lines)
            if (l.message == line) return true;
        return false;
    }
};

// The engine's records with the fixed-function state their users set (no depth, blending on).
GpuPipelineDesc drawable(const GpuPipelineDesc* record) {
    GpuPipelineDesc d = *record;
    d.depth_test = 0;
    d.depth_write = 0;
    d.cull_mode = GPU_CULL_NONE;
    // Premultiplied alpha blending, for colour and alpha alike: source + destination * (1 - source
    // alpha). A source of 0.25 with alpha 0.5 over 0.8 gives 0.25 + 0.8 * 0.5 = 0.65.
    d.blend = {1,
               GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD,
               GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD};
    return d;
}

// Walks both tables, so a record added to either is covered without a change here.
TEST_F(GpuPipelineTest, EveryShaderRecordBecomesAPipeline) {
    for (const GpuShaderRecordTable* table : {&gpu_shader_records, &test_gpu_shader_records})
        for (u32 i = 0; i < table->count; i++) {
            const GpuShaderRecordEntry& e = table->entries[i];
            SCOPED_TRACE(e.name);
            if (e.graphics) {
                GpuPipelineDesc d = drawable(e.graphics);
                if (e.graphics->fs_output_mask == 0) {  // depth only: writes depth, no colour
                    d.depth_test = 1;
                    d.depth_write = 1;
                    d.depth_compare = GPU_COMPARE_ALWAYS;
                    d.color_write_disabled = 1;
                }
                GpuPipeline p = gpu_make_pipeline(&d);
                ASSERT_NE(p, 0u);
                EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY);
                EXPECT_STREQ(gpu_pipeline_name(p), e.name);
                gpu_destroy_pipeline(p);
                // A destroyed handle answers FAILED and a null name instead of trapping.
                EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_FAILED);
                EXPECT_EQ(gpu_pipeline_name(p), nullptr);
            } else {
                GpuComputePipeline p = gpu_make_compute_pipeline(e.compute);
                ASSERT_NE(p, 0u);
                EXPECT_EQ(gpu_compute_pipeline_status(p), (u32)GPU_PIPELINE_READY);
                gpu_destroy_compute_pipeline(p);
            }
        }
    EXPECT_EQ(gpu_pipelines_pending(), 0u);
    // The depth resolve's multiview twins make a two-view pipeline where the device has views.
    if (gpu_max_view_count() >= 2) {
        GpuPipelineDesc d = *gpu_shader_msaa_depth_resolve();
        d.color_write_disabled = 1;
        d.depth_compare = GPU_COMPARE_ALWAYS;
        ASSERT_TRUE(gpu_pipeline_desc_set_view_count(&d, 2));
        GpuPipeline p = gpu_make_pipeline(&d);
        EXPECT_NE(p, 0u);
        EXPECT_EQ(gpu_vk_pipeline_get(p)->view_count, 2u);
        gpu_destroy_pipeline(p);
    }
}

TEST_F(GpuPipelineTest, RefusalsNameTheirReason) {
    TestLogCapture log;
    u32 max_views = gpu_max_view_count();
    GpuPipelineDesc views = drawable(gpu_shader_splash());
    views.view_count = max_views + 1;
    EXPECT_EQ(gpu_make_pipeline(&views), 0u);
    EXPECT_TRUE(logged(log, "gpu_make_pipeline: 'splash' asks for " + std::to_string(max_views + 1) +
                                " views, gpu_max_view_count() is " + std::to_string(max_views) + "; refused"));

    // A SPIR-V module begins with the word 0x07230203. This one does not, while its length is a
    // whole number of words, so the length is not what is wrong with it.
    static const u32 not_spirv[8] = {0x43425844, 1, 2, 3, 4, 5, 6, 7};
    GpuPipelineDesc bad = drawable(gpu_shader_splash());
    bad.fs_code = not_spirv;
    bad.fs_code_len = sizeof not_spirv;
    EXPECT_EQ(gpu_make_pipeline(&bad), 0u);
    // Two lines are logged for one failure, the shader's and then the pipeline's, so the first
    // needs logged() and the second is last().
    EXPECT_TRUE(logged(log, "vulkan: pipeline shader bytecode is not a SPIR-V module"));
    EXPECT_NE(log.last().find("gpu_make_pipeline: vkCreateGraphicsPipelines failed for 'splash', 1 views"),
              std::string::npos)
        << log.last();

    // A single texture in the set its slot table takes cannot be laid out.
    GpuPipelineDesc bindless = drawable(gpu_shader_splash());
    bindless.has_srv_heap = 1;
    bindless.texture_bindings.count = 2;
    // Item 0 is an unbounded table (array size 0) in space 2; item 1 puts a single texture at
    // register 1 of the same space. A set given over to the slot table has no room for a binding
    // of its own.
    bindless.texture_bindings.items[0] = {GPU_STAGE_FRAGMENT, 0, 2, 0, GPU_TEX_BIND_BINDLESS, 0, 0, 0};
    bindless.texture_bindings.items[1] = {GPU_STAGE_FRAGMENT, 1, 2, 0, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    EXPECT_EQ(gpu_make_pipeline(&bindless), 0u);
    EXPECT_EQ(log.last(), "gpu_make_pipeline: the binding layout of 'splash' cannot be described");

    GpuComputePipelineDesc cs = *gpu_shader_find_compute(&test_gpu_shader_records, "test_fill");
    cs.cs_code_len = 0;
    EXPECT_EQ(gpu_make_compute_pipeline(&cs), 0u);
    EXPECT_EQ(log.last(), "gpu_make_compute_pipeline: vkCreateComputePipelines failed");

    // A stale handle warns.
    GpuPipelineDesc ok = drawable(gpu_shader_splash());
    GpuPipeline p = gpu_make_pipeline(&ok);
    ASSERT_NE(p, 0u);
    gpu_destroy_pipeline(p);
    gpu_destroy_pipeline(p);
    EXPECT_EQ(log.last(), "gpu_destroy_pipeline: invalid pipeline handle");
}

// Handles of the two kinds live in separate arrays that both count from their first slot: a
// handle of one kind, live or destroyed, must name nothing to the other kind's calls.
TEST_F(GpuPipelineTest, HandlesOfOneKindAreInvalidToTheOther) {
    const GpuComputePipelineDesc* fill = gpu_shader_find_compute(&test_gpu_shader_records, "test_fill");
    ASSERT_NE(fill, nullptr);
    // Four of each, so that graphics[i] and compute[i] name the same slot in their own arrays and
    // the kind has to tell them apart.
    GpuPipeline graphics[4];
    GpuComputePipeline compute[4];
    for (u32 i = 0; i < 4; i++) {
        GpuPipelineDesc d = drawable(gpu_shader_splash());
        graphics[i] = gpu_make_pipeline(&d);
        compute[i] = gpu_make_compute_pipeline(fill);
        ASSERT_NE(graphics[i], 0u);
        ASSERT_NE(compute[i], 0u);
    }
    TestLogCapture log;
    for (u32 i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Status and name calls take a live handle of the other kind and answer as for an invalid
        // one. The destroy calls trap on it, as DestroyingTheOtherKindTraps shows, so here they
        // get the other kind's handles after those are destroyed.
        EXPECT_EQ(gpu_pipeline_status(compute[i]), (u32)GPU_PIPELINE_FAILED);
        EXPECT_EQ(gpu_compute_pipeline_status(graphics[i]), (u32)GPU_PIPELINE_FAILED);
        EXPECT_EQ(gpu_pipeline_name(compute[i]), nullptr);
        // A graphics handle destroyed twice is stale to both kinds: a warning, never the trap for a
        // live pipeline of the other kind, and the compute pipelines stay.
        gpu_destroy_pipeline(graphics[i]);
        gpu_destroy_pipeline(graphics[i]);
        EXPECT_EQ(log.last(), "gpu_destroy_pipeline: invalid pipeline handle");
        gpu_destroy_compute_pipeline(graphics[i]);
        EXPECT_EQ(log.last(), "gpu_destroy_compute_pipeline: invalid pipeline handle");
        EXPECT_EQ(gpu_compute_pipeline_status(compute[i]), (u32)GPU_PIPELINE_READY);
    }
    // A stale compute handle is stale to the graphics side too, with a live graphics pipeline made
    // since in the slot it would name there.
    gpu_destroy_compute_pipeline(compute[0]);
    // All four graphics slots are free by now, so this pipeline can take the one whose index
    // compute[0] carries. Passing the stale compute handle must not destroy it.
    GpuPipelineDesc d = drawable(gpu_shader_splash());
    GpuPipeline again = gpu_make_pipeline(&d);
    ASSERT_NE(again, 0u);
    gpu_destroy_pipeline(compute[0]);
    EXPECT_EQ(log.last(), "gpu_destroy_pipeline: invalid pipeline handle");
    EXPECT_EQ(gpu_pipeline_status(again), (u32)GPU_PIPELINE_READY);
    gpu_destroy_pipeline(again);
    for (u32 i = 1; i < 4; i++) gpu_destroy_compute_pipeline(compute[i]);
}

// Builds layouts straight from binding lists, without shaders. Register spaces 2 to 5 stand for
// the slot tables of sets 2 to 5: 2D, cube, array and volume. A space with a table becomes a bit
// of slot_sets, as in (1 << 4) | (1 << 5) = 48 for the array and volume tables.
TEST_F(GpuPipelineTest, SlotTablesFollowTheBindingModes) {
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = gpu_vk_pipelines();
    ASSERT_TRUE(d && p);
    // An unbounded table (array size 0) takes the whole slot count, so that expected length comes
    // from the device's resources and not from a constant.
    const u32 all = gpu_res()->slot_count;
    ASSERT_GT(all, 0u);
    struct Binding {
        u32 reg, space, array_size, mode;
    };
    struct {
        const char* what;
        u32 compute;
        Binding textures[2];
        u32 texture_count;
        u32 sampler_space;  // a sampler binding in this set; 7: none
        bool ok;
        // length2 is the expected length of set 2's table, table_lengths[0]; 0 there means set 2
        // has no table. Compute takes the length from its first binding whatever the mode, so
        // array size 8 gives 8, and with no binding it gets the full count.
        u32 slot_sets, length2;
        u32 own_binding_set;  // a set with a binding of its own (the single texture's); 7: none
    } cases[] = {
        {"unbounded 2D table", 0, {{0, 2, 0, GPU_TEX_BIND_BINDLESS}}, 1, 0, true, 1u << 2, all, 7},
        {"16-slot 2D table", 0, {{0, 2, 16, GPU_TEX_BIND_BINDLESS}}, 1, 0, true, 1u << 2, 16, 7},
        {"space 3 makes the cube table whatever the mode",
         0,
         {{0, 3, 0, GPU_TEX_BIND_ARRAY}},
         1,
         7,
         true,
         1u << 3,
         0,
         7},
        {"a cube binding in space 2 adds nothing",
         0,
         {{0, 2, 0, GPU_TEX_BIND_BINDLESS}, {0, 2, 0, GPU_TEX_BIND_CUBE}},
         2,
         7,
         true,
         1u << 2,
         all,
         7},
        {"array and volume tables",
         0,
         {{0, 4, 0, GPU_TEX_BIND_BINDLESS_ARRAY}, {0, 5, 0, GPU_TEX_BIND_BINDLESS_3D}},
         2,
         7,
         true,
         (1u << 4) | (1u << 5),
         0,
         7},
        {"a single texture keeps its own binding",
         0,
         {{1, 0, 0, GPU_TEX_BIND_SINGLE}, {0, 2, 0, GPU_TEX_BIND_BINDLESS}},
         2,
         7,
         true,
         1u << 2,
         all,
         0},
        {"a single texture in the table's set",
         0,
         {{0, 2, 0, GPU_TEX_BIND_BINDLESS}, {1, 2, 0, GPU_TEX_BIND_SINGLE}},
         2,
         7,
         false,
         0,
         0,
         7},
        {"an array texture outside every table", 0, {{0, 0, 0, GPU_TEX_BIND_ARRAY}}, 1, 7, false, 0, 0, 7},
        {"a sampler in the table's set", 0, {{0, 2, 0, GPU_TEX_BIND_BINDLESS}}, 1, 2, false, 0, 0, 7},
        {"compute always has the 2D table", 1, {}, 0, 7, true, 1u << 2, all, 7},
        {"compute: the first binding's length", 1, {{0, 2, 8, GPU_TEX_BIND_SINGLE}}, 1, 7, true, 1u << 2, 8, 7},
        {"compute: every texture is a table", 1, {{0, 0, 0, GPU_TEX_BIND_SINGLE}}, 1, 7, false, 0, 0, 7},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuUniformBlockList uniforms = {};
        GpuStructuredBufferList buffers = {};
        GpuTextureBindingList textures = {};
        GpuSamplerBindingList samplers = {};
        for (u32 i = 0; i < c.texture_count; i++)
            textures.items[i] = {GPU_STAGE_FRAGMENT,
                                 c.textures[i].reg,
                                 c.textures[i].space,
                                 c.textures[i].array_size,
                                 c.textures[i].mode,
                                 0,
                                 0,
                                 0};
        textures.count = c.texture_count;
        if (c.sampler_space < 7) {
            samplers.items[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, c.sampler_space, 0};
            samplers.count = 1;
        }
        GpuVkLayoutDesc ld = {
            &uniforms, &buffers, c.compute ? &buffers : nullptr, nullptr, &textures, &samplers, c.compute, 0, 0, 1, 0};
        GpuVkLayout layout;
        VkResult r = gpu_vk_layout_build(d, p, &ld, &layout);
        EXPECT_EQ(r == VK_SUCCESS, c.ok);
        if (r != VK_SUCCESS) continue;
        EXPECT_EQ(layout.slot_sets, c.slot_sets);
        EXPECT_EQ(layout.table_lengths[0], c.length2);
        for (u32 s = 2; s <= 5; s++)
            if (c.slot_sets & (1u << s)) {
                EXPECT_EQ(layout.sets[s], gpu_res()->slot_layout) << s;
                EXPECT_EQ(layout.table_lengths[s - 2] != 0, true) << s;
            }
        EXPECT_EQ(layout.used_sets & c.slot_sets, 0u);  // the slot set is bound at apply, not per draw
        if (c.own_binding_set < 7) {
            // The slot table adds no entry, so the single texture is the one entry, and its
            // binding is the texture base plus its register, 1.
            ASSERT_EQ(layout.entry_count, 1u);
            EXPECT_EQ(layout.entries[0].set, c.own_binding_set);
            EXPECT_EQ(layout.entries[0].binding, GPU_BINDING_BASE_TEXTURE + 1);
        }
        gpu_vk_layout_release(d, p, &layout);
    }
}

// The record's tile_stage is 0 without tiles, 1 for the first stage and 2 for a later one. In the
// last case tile_pass and tile_stage are 0, yet tile input 5 alone makes it 2. Coverage adds a
// second colour target and a variant in stage 1, but neither in stage 2.
TEST_F(GpuPipelineTest, TileStagesFollowTheDescription) {
    struct {
        const char* what;
        u32 tile_pass, tile_stage, tile_input, tile_coverage;
        u32 stage, coverage, colors;
        VkFormat color0, color1, depth;
        bool variant;
        u32 tile_inputs;  // set 6 bindings of the layout
    } cases[] = {
        {"no tile pass", 0, 0, 0, 0, 0, 0, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_FORMAT_D32_SFLOAT,
         false, 0},
        {"the first stage renders the tile format", 1, 0, 0, 0, 1, 0, 1, VK_FORMAT_R16G16B16A16_SFLOAT,
         VK_FORMAT_UNDEFINED, VK_FORMAT_D32_SFLOAT, false, 0},
        {"coverage adds an R8 target and a variant without it", 1, 0, 0, 1, 1, 1, 2, VK_FORMAT_R16G16B16A16_SFLOAT,
         VK_FORMAT_R8_UNORM, VK_FORMAT_D32_SFLOAT, true, 0},
        {"a later stage has no depth", 1, 1, 0, 0, 2, 0, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED, false, 0},
        {"tile inputs make a later stage", 0, 0, 5, 1, 2, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED, false, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuPipelineDesc d = drawable(gpu_shader_splash());
        d.color_attachment_count = 1;
        // This format and the tile format below differ so that the record shows which one was
        // taken: RGBA16F in the first stage, RGBA8 in a later one or without tiles.
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        d.tile_pass = c.tile_pass;
        d.tile_stage = c.tile_stage;
        d.tile_input = c.tile_input;
        d.tile_coverage = c.tile_coverage;
        d.tile_format = GPU_TEXTURE_FORMAT_RGBA16F;
        GpuPipeline p = gpu_make_pipeline(&d);
        ASSERT_NE(p, 0u);
        const GpuVkPipeline* rec = gpu_vk_pipeline_get(p);
        EXPECT_EQ(rec->tile_stage, c.stage);
        EXPECT_EQ(rec->coverage, c.coverage);
        EXPECT_EQ(rec->color_count, c.colors);
        EXPECT_EQ(rec->color_formats[0], c.color0);
        if (c.colors > 1) {
            EXPECT_EQ(rec->color_formats[1], c.color1);
        }
        EXPECT_EQ(rec->depth_format, c.depth);
        EXPECT_EQ(rec->variant != VK_NULL_HANDLE, c.variant);
        EXPECT_EQ(rec->layout.tile_inputs, c.tile_inputs);
        gpu_destroy_pipeline(p);
    }
}

// gpu_make_pipeline writes its decision back into the caller's description, which is where the
// test reads it. Bit i of fs_output_mask says that the shader writes target i: with mask 1 and
// three targets, targets 1 and 2 are silenced with 0x10 while target 0 keeps 0. A mask of 0
// silences nothing.
TEST_F(GpuPipelineTest, WriteMaskRuleSilencesTargetsTheShaderLeavesAlone) {
    struct {
        const char* what;
        u32 fs_output_mask, attachments;
        GpuBlendState blend;
        u8 masks[3];
        u32 independent;
    } cases[] = {
        {"unwritten targets 1 and 2", 1, 3, {}, {0, 0x10, 0x10}, 1},
        {"a shader that writes none disables nothing", 0, 3, {}, {0, 0, 0}, 0},
        {"blend that keeps the destination",
         1,
         1,
         {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD},
         {0x10, 0, 0},
         1},
        {"every target written", 7, 3, {}, {0, 0, 0}, 0},
    };
    // In the third case the shader does write target 0, but source * 0 + destination * 1 gives
    // back the destination, so the target is silenced all the same.
    for (auto& c : cases) {
        GpuPipelineDesc d = drawable(gpu_shader_splash());
        d.blend = c.blend;
        d.fs_output_mask = c.fs_output_mask;
        d.color_attachment_count = c.attachments;
        for (u32 i = 0; i < c.attachments; i++) d.color_formats[i] = 0;  // RGBA8
        GpuPipeline p = gpu_make_pipeline(&d);
        EXPECT_NE(p, 0u) << c.what;
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(d.color_write_mask[i], c.masks[i]) << c.what << " target " << i;
        EXPECT_EQ(d.independent_blend, c.independent) << c.what;
        gpu_destroy_pipeline(p);
    }
}

// Registers index lookup arrays of 32, so 31 is the last that fits and 32 must fail the build
// rather than reach past the array. For a storage texture the binding numbers set the limit:
// register 32 would land on sampler 0's binding.
TEST_F(GpuPipelineTest, RegistersPastThirtyOneAreRefusedByTheLayout) {
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = gpu_vk_pipelines();
    ASSERT_TRUE(d && p);
    enum { UNIFORM, SRV, UAV, STORAGE_TEXTURE };
    struct {
        const char* what;
        u32 kind, reg;
        bool ok;
    } cases[] = {
        {"uniform register 31", UNIFORM, 31, true},
        {"uniform register 32", UNIFORM, 32, false},
        {"buffer register 32", SRV, 32, false},
        {"read-write buffer register 31", UAV, 31, true},
        {"read-write buffer register 32", UAV, 32, false},
        {"read-write buffer register 40", UAV, 40, false},
        {"storage texture register 31", STORAGE_TEXTURE, 31, true},
        {"storage texture register 32 (sampler 0's binding)", STORAGE_TEXTURE, 32, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuUniformBlockList uniforms = {};
        GpuStructuredBufferList srv = {}, uav = {};
        GpuStorageTextureBindingList storage = {};
        GpuTextureBindingList textures = {};
        GpuSamplerBindingList samplers = {};
        samplers.items[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, 0, 0};
        samplers.count = 1;
        if (c.kind == UNIFORM) uniforms.items[uniforms.count++] = {GPU_STAGE_FRAGMENT, 16, c.reg, 0, 0};
        if (c.kind == SRV) srv.items[srv.count++] = {GPU_STAGE_FRAGMENT, c.reg, 1, 16, 0};
        if (c.kind == UAV) uav.items[uav.count++] = {GPU_STAGE_FRAGMENT, c.reg, 0, 16, 0};
        if (c.kind == STORAGE_TEXTURE) storage.items[storage.count++] = {c.reg, GPU_TEXTURE_FORMAT_RGBA8, 1, 0, 0};
        GpuVkLayoutDesc ld = {&uniforms, &srv, &uav, &storage, &textures, &samplers, 1, 0, 0, 0, 0};
        GpuVkLayout layout;
        VkResult r = gpu_vk_layout_build(d, p, &ld, &layout);
        EXPECT_EQ(r == VK_SUCCESS, c.ok);
        if (r != VK_SUCCESS) continue;
        // The lookups name the one binding and nothing else.
        u32 named = 0;
        // GPU_VK_NONE marks a register without a binding. Counting over the three arrays catches a
        // binding entered under a second register or in another kind's array.
        for (u32 i = 0; i < 32; i++)
            named += (layout.uniform_by_register[i] != GPU_VK_NONE) + (layout.srv_by_register[i] != GPU_VK_NONE) +
                     (layout.uav_by_register[i] != GPU_VK_NONE);
        // A storage texture is in none of these three arrays, so its count is 0. The layout still
        // has exactly one entry, since the sampler adds none.
        EXPECT_EQ(named, c.kind == STORAGE_TEXTURE ? 0u : 1u);
        EXPECT_EQ(layout.entry_count, 1u);
        gpu_vk_layout_release(d, p, &layout);
    }
}

// The layout hash depends on the bindings, and the key on fixed-function state as well, but
// neither on the name: the twin matches in both, while another cull mode changes the key and
// leaves the layout hash alone.
TEST_F(GpuPipelineTest, KeysFollowTheDescriptionAndStatisticsCountLivePipelines) {
    GpuPipelineDesc a = drawable(gpu_shader_ui_quad_surface());
    GpuPipelineDesc b = drawable(gpu_shader_ui_quad_surface());  // same bindings, same code, another name
    b.name = "ui_quad_surface_twin";
    GpuPipelineDesc c = drawable(gpu_shader_ui_quad_surface());
    c.cull_mode = GPU_CULL_BACK;
    GpuPipeline pa = gpu_make_pipeline(&a), pb = gpu_make_pipeline(&b), pc = gpu_make_pipeline(&c);
    ASSERT_TRUE(pa && pb && pc);
    GpuVkPipeline *ra = gpu_vk_pipeline_get(pa), *rb = gpu_vk_pipeline_get(pb), *rc = gpu_vk_pipeline_get(pc);
    EXPECT_EQ(ra->layout.hash, rb->layout.hash);
    EXPECT_EQ(ra->key, rb->key);
    EXPECT_EQ(ra->layout.hash, rc->layout.hash);
    EXPECT_NE(ra->key, rc->key);
    GpuVkPipeline* rs = nullptr;
    GpuPipelineDesc s = drawable(gpu_shader_splash());
    GpuPipeline ps = gpu_make_pipeline(&s);
    rs = gpu_vk_pipeline_get(ps);
    EXPECT_NE(rs->layout.hash, ra->layout.hash);
    // Set 0 (uniform blocks) is pushed; the quad's layout spans sets 0 to 2.
    EXPECT_EQ(ra->layout.push_set, 1u);
    EXPECT_EQ(ra->layout.set_count, 3u);
    // The lookups turn a register into an index: uniform register 0 gives 0 and buffer register 4
    // gives 2. Register 1 has no buffer.
    EXPECT_EQ(ra->layout.uniform_by_register[0], 0u);
    EXPECT_EQ(ra->layout.srv_by_register[4], 2u);
    EXPECT_EQ(ra->layout.srv_by_register[1], GPU_VK_NONE);
    gpu_begin_frame();
    gpu_end_frame();
    gpu_begin_frame();
    gpu_end_frame();
    GpuFrameStats stats;
    gpu_frame_stats_get(&stats);
    // pa and pb share a key but count as two: the number is of live pipelines, not of different
    // ones.
    EXPECT_EQ(stats.live_pipelines, 4u);
    for (GpuPipeline p : {pa, pb, pc, ps}) gpu_destroy_pipeline(p);
}

TEST_F(GpuPipelineTest, LeakedPipelinesAreNamedAtShutdown) {
    GpuPipelineDesc d = drawable(gpu_shader_ui_text());
    // The handle is dropped on purpose, so the pipeline is still alive at gpu_shutdown.
    ASSERT_NE(gpu_make_pipeline(&d), 0u);
    TestLogCapture log;
    gpu_shutdown();
    bool named = false;
    for (auto& l : log.lines)
        if (l.message.find("gpu_shutdown: leaked pipeline 'ui_text'") == 0) named = true;
    EXPECT_TRUE(named);
    // The fixture's shutdown finds no device.
}

TEST_F(GpuPipelineTest, UniformChainHandsOutAlignedSpaceAndGrows) {
    gpu_begin_frame();
    GpuUniformRef r[3];
    void* cpu[3];
    // Offsets are rounded up to 256: 10 bytes end at 10, so the next upload starts at 256, and 256
    // + 300 = 556 rounds up to 768. The reference still keeps the size asked for.
    u32 sizes[3] = {10, 300, 100};
    u32 offsets[3] = {0, 256, 768};
    for (u32 i = 0; i < 3; i++) {
        gpu_upload_uniforms(&r[i], sizes[i], &cpu[i]);
        ASSERT_NE(cpu[i], nullptr);
        EXPECT_EQ(r[i].offset, offsets[i]) << i;
        EXPECT_EQ(r[i].size, sizes[i]);
        EXPECT_EQ(r[i].block, 0u);
        EXPECT_EQ(r[i].frame, gpu_get_frame_index());
    }
    // 20 MiB does not fit the 8 MiB block: a 20 MiB block joins; the next overflow doubles.
    TestLogCapture log;
    GpuUniformRef big;
    void* p;
    // Doubling 8 MiB gives 16, too little for this request, so the new block takes the request's
    // own 20 MiB = 20971520 bytes.
    gpu_upload_uniforms(&big, 20u << 20, &p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(big.block, 1u);
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(log.last(), "vulkan: uniform chain of frame slot 0 grows by 20971520");
    // Every block is in the memory tracker with its mapping.
    const GpuMemoryStats* stats = gpu_get_memory_stats();
    u32 blocks = 0;
    u64 bytes = 0;
    for (u32 i = 0; i < stats->entry_count; i++)
        if (stats->entries[i].label && !strcmp(stats->entries[i].label, "uniform_block")) {
            blocks++;
            bytes += stats->entries[i].bytes;
            EXPECT_EQ(stats->entries[i].kind, (u32)GPU_MEMORY_OTHER);
            EXPECT_NE(stats->entries[i].mapped, nullptr);
        }
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(bytes, (8ull << 20) + (20ull << 20));
    // The 20 MiB block is full, so 1 MiB more adds a block of 2 * 20 = 40 MiB. The chain does not
    // go back to block 0, although that still has room for it.
    gpu_upload_uniforms(&big, 1u << 20, &p);
    EXPECT_EQ(big.block, 2u);
    EXPECT_EQ(log.last(), "vulkan: uniform chain of frame slot 0 grows by 41943040");
    // One byte over 1 GiB. The block named in the message is 1 GiB, too small by that byte, and
    // the caller gets a null pointer and a size of 0, so a caller must test the pointer before it
    // writes.
    gpu_upload_uniforms(&big, (1u << 30) + 1, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(big.size, 0u);
    EXPECT_EQ(log.last(), "gpu_upload_uniforms: uniform block of 1073741824 failed, 1073741825 bytes dropped");
    gpu_end_frame();
    // Outside a frame nothing is handed out.
    gpu_upload_uniforms(&big, 16, &p);
    EXPECT_EQ(p, nullptr);
}

TEST_F(GpuPipelineTest, UniformChainRefusesPastSixteenBlocks) {
    gpu_shutdown();
    // With a first block of 256 bytes the sixteenth is 256 * 2^15 = 8 MiB, so the chain can be
    // filled with little memory. The size is set between shutdown and SetUp, so that the new
    // device starts with it.
    gpu_vk_uniform_set_first_block_size(256);
    SetUp();
    gpu_begin_frame();
    GpuUniformRef r;
    void* p;
    // Each upload is larger than every block so far: a new block each time, until 16.
    for (u32 i = 0; i < GPU_UNIFORM_CHAIN_BLOCKS; i++) {
        gpu_upload_uniforms(&r, 256u << i, &p);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(r.block, i);
    }
    TestLogCapture log;
    gpu_upload_uniforms(&r, 256u << 16, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(log.last(), "gpu_upload_uniforms: uniform chain full (16 blocks), 16777216 bytes dropped");
    gpu_end_frame();
    gpu_shutdown();
    // Must come before SetUp: otherwise the next device would start with a 256-byte block again.
    gpu_vk_uniform_set_first_block_size(0);
    SetUp();
}

TEST_F(GpuPipelineTest, FrameUniformBlocksRegisterOnceAndKeepTheirSize) {
    TestLogCapture log;
    u32 id = fnv1a32_cstr("_SceneParams");
    // Registering the same name and size twice is silent and adds no second row, as the count of 1
    // below shows.
    gpu_register_frame_uniform_block(id, 880);
    gpu_register_frame_uniform_block(id, 880);
    EXPECT_TRUE(log.lines.empty());
    gpu_register_frame_uniform_block(id, 1024);
    char hex[16];
    snprintf(hex, sizeof hex, "%x", id);
    EXPECT_EQ(log.last(), "gpu_register_frame_uniform_block: block " + std::string(hex) +
                              " grew from 880 to 1024 bytes; larger values bind per draw");
    GpuVkFrameBlocks* t = gpu_vk_frame_blocks();
    EXPECT_EQ(t->count, 1u);
    // The first size wins: the row keeps 880 although 1024 was asked for later.
    EXPECT_EQ(t->sizes[0], 880u);
    // 64 ids fill the table; the 65th binds per draw.
    for (u32 i = 1; i < GPU_FRAME_BLOCKS_MAX; i++) gpu_register_frame_uniform_block(i, 16);
    EXPECT_EQ(t->count, GPU_FRAME_BLOCKS_MAX);
    gpu_register_frame_uniform_block(0xabcdef, 16);
    EXPECT_EQ(log.last(), "gpu_register_frame_uniform_block: table full, block abcdef binds per draw");
    // A pipeline whose block carries a registered name finds it.
    GpuPipelineDesc d = drawable(gpu_shader_ui_quad());
    // Pipelines find frame blocks by name hash, so giving the first block the registered id is
    // enough to link it to row 0. An index of 255 means no row.
    d.uniform_blocks.items[0].name_hash = id;
    GpuPipeline p = gpu_make_pipeline(&d);
    EXPECT_EQ(gpu_vk_frame_block_index(gpu_vk_pipeline_get(p), 0), 0u);
    EXPECT_EQ(gpu_vk_frame_block_index(gpu_vk_pipeline_get(p), 1), 255u);
    gpu_destroy_pipeline(p);
}

}  // namespace

namespace {

// The threadsafe style runs the program anew in a child process for each death check, instead of
// carrying on in a bare fork of a process that may have threads. The device is made inside the
// lambda, so it exists in the child that is meant to die.
TEST(GpuPipelineDeathTest, DestroyingTheOtherKindTraps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto destroy_wrong_kind = [](u32 compute_first) {
        TestMainThread main_thread;
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = desc.height = 16;
        // Without a device the lambda returns alive, and EXPECT_DEATH then reports a failure
        // rather than a pass.
        if (!gpu_init(&desc)) return;
        if (compute_first) {
            GpuComputePipeline c =
                gpu_make_compute_pipeline(gpu_shader_find_compute(&test_gpu_shader_records, "test_fill"));
            // The handle is live here. A destroyed one of the other kind draws a warning and no
            // trap, as HandlesOfOneKindAreInvalidToTheOther checks.
            gpu_destroy_pipeline(c);
        } else {
            GpuPipelineDesc d = *gpu_shader_splash();
            GpuPipeline g = gpu_make_pipeline(&d);
            gpu_destroy_compute_pipeline(g);
        }
    };
    // The text is matched against what the child writes to standard error, so the trap has to name
    // the call and the kind it was given.
    EXPECT_DEATH(destroy_wrong_kind(1), "gpu_destroy_pipeline called with compute pipeline");
    EXPECT_DEATH(destroy_wrong_kind(0), "gpu_destroy_compute_pipeline called with graphics pipeline");
}

}  // namespace
