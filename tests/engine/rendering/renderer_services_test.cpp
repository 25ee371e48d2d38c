// Renderer services: the block-name registry (one entry per hash, the first name of a hash kept,
// growth past its first 16), the box-against-planes test, the bracketed name list, the god-rays
// defaults, the upscaler range's conditions and the GPU summary on lavapipe.
#include "engine/rendering/renderer_services.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer.h"
#include "lib/checksum.h"
#include "lib/memory.h"

namespace {

TEST(RendererServices, block_names_keep_one_entry_per_hash_and_the_first_name_of_a_hash) {
    RendererState* r = renderer_state_create(QV_MB(1));
    renderer_note_block_name(r, nullptr);
    renderer_note_block_name(r, "");
    EXPECT_EQ(r->block_name_count, 0u);
    // Two names with one FNV-1a 32 hash: the first stays.
    ASSERT_EQ(fnv1a32_cstr("costarring"), fnv1a32_cstr("liquid"));
    renderer_note_block_name(r, "costarring");
    renderer_note_block_name(r, "liquid");
    renderer_note_block_name(r, "costarring");
    EXPECT_EQ(r->block_name_count, 1u);
    EXPECT_STREQ(renderer_block_name(r, fnv1a32_cstr("liquid")), "costarring");
    // Past the first 16 the list grows and every name stays readable; the caller's text is copied.
    for (u32 i = 0; i < 40; i++) {
        std::string name = "_Block" + std::to_string(i);
        renderer_note_block_name(r, name.c_str());
        name[1] = 'X';  // the registry kept its own copy
    }
    EXPECT_EQ(r->block_name_count, 41u);
    for (u32 i = 0; i < 40; i++) {
        std::string name = "_Block" + std::to_string(i);
        EXPECT_STREQ(renderer_block_name(r, fnv1a32_cstr(name.c_str())), name.c_str());
    }
    EXPECT_EQ(renderer_block_name(r, fnv1a32_cstr("_Unseen")), nullptr);
    Arena* arena = r->arena;
    arena_destroy(arena);
}

TEST(RendererServices, a_box_is_out_only_when_one_plane_has_it_wholly_outside) {
    const f32 box[6] = {-1, -1, -1, 1, 1, 1};
    const f32 planes[][4] = {
        {1, 0, 0, 1},    // x >= -1: the box touches it from inside
        {-1, 0, 0, 5},   // x <= 5: inside
        {0, 1, 0, -0.5f},  // y >= 0.5: crossed
        {0, 0, 1, -2},   // z >= 2: wholly outside
        {0, -1, 0, -1},  // y <= -1: touched from inside at the box's bottom face
    };
    struct Case {
        const char* what;
        u32 first, count, expect;
    } cases[] = {
        {"no planes", 0, 0, 1},
        {"touching from inside", 0, 1, 1},
        {"inside and crossing", 0, 3, 1},
        {"one plane has it outside", 0, 4, 0},
        {"the outside plane alone", 3, 1, 0},
        {"a face lying on the plane", 4, 1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(renderer_box_in_planes(box, &planes[c.first], c.count), c.expect) << c.what;
    // Either side of z = 2: a box just inside it is in, one ending just short of it is out.
    const f32 past[6] = {-1, -1, 2.001f, 1, 1, 3};
    EXPECT_EQ(renderer_box_in_planes(past, &planes[3], 1), 1u);
    const f32 before[6] = {-1, -1, 0, 1, 1, 1.999f};
    EXPECT_EQ(renderer_box_in_planes(before, &planes[3], 1), 0u);
}

TEST(RendererServices, name_lists_are_bracketed_and_space_separated) {
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    const char* names[] = {"bloom", "taa", "shadows"};
    struct Case {
        const char* prefix;
        u32 count;
        const char* expect;
    } cases[] = {{"features ", 0, "features []"}, {"features ", 1, "features [bloom]"}, {"", 3, "[bloom taa shadows]"}};
    for (const Case& c : cases) EXPECT_STREQ(renderer_format_name_list(&allocator, c.prefix, names, c.count), c.expect);
    arena_destroy(arena);
}

TEST(RendererServices, god_rays_defaults_overwrite_every_field) {
    GodRaysParams p;
    memset(&p, 0xCD, sizeof p);
    EXPECT_EQ(god_rays_params_default(&p), &p);
    const GodRaysParams expect = {1.0f, 0.85f, 0.96f, 32, 0.75f, 0.0f, 0.0f, 0.0f, 12.0f};
    EXPECT_EQ(memcmp(&p, &expect, sizeof p), 0);
    EXPECT_EQ(p.density, 0.85f);
    EXPECT_EQ(p.samples, 32u);
}

// Without temporal upscaling asked for, or with the software upscaler forced, the hardware
// upscaler gives no range and the outputs stay as they were.
TEST(RendererServices, the_upscaler_range_needs_the_hardware_upscaler_wanted) {
    RendererState* r = renderer_state_create(QV_MB(1));
    struct Case {
        u32 upscale, software, wanted;
    } cases[] = {{0, 0, 1}, {1, 1, 1}, {1, 0, 0}};
    for (const Case& c : cases) {
        r->desc.upscale = c.upscale;
        r->desc.software_upscale = c.software;
        r->hardware_upscale_wanted = c.wanted;
        u32 v[4] = {7, 7, 7, 7};
        EXPECT_EQ(renderer_upscaler_size_range(r, 1920, 1080, &v[0], &v[1], &v[2], &v[3]), 0u);
        for (u32 k = 0; k < 4; k++) EXPECT_EQ(v[k], 7u);
    }
    Arena* arena = r->arena;
    arena_destroy(arena);
}

// The summary on lavapipe: the adapter's kind, memory and name (cut to 32 bytes, the rest of the
// text area zero), the output's pixels at the pixel ratio, and tier 0 (the built-in table is empty).
struct RendererServicesDeviceTest : GpuValidatedDeviceTest {};

TEST_F(RendererServicesDeviceTest, the_gpu_summary_reads_the_adapter_and_the_output_size) {
    RendererState* r = renderer_state_create(QV_MB(1));
    r->display_width = 1280;
    r->display_height = 721;
    r->pixel_ratio = 1.5f;
    RendererGpuSummary s;
    memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(renderer_gpu_summary(&s, r), &s);
    GpuAdapterInfo adapter = {};
    gpu_adapter_info(&adapter);
    EXPECT_EQ(s.mobile, 0u);
    EXPECT_EQ(s.memory_kind, adapter.kind);
    EXPECT_EQ(s.video_memory, adapter.memory_bytes);
    EXPECT_EQ(s.output_pixels, 1920ull * 1081ull);  // 721 x 1.5 = 1081.5, cut before multiplying
    EXPECT_EQ(s.tier, 0u);
    ASSERT_GT(strlen(adapter.name), 0u);
    EXPECT_EQ(std::string(s.description), std::string(adapter.name).substr(0, 32));
    for (u32 i = (u32)strlen(s.description); i < sizeof s.description; i++) ASSERT_EQ(s.description[i], 0) << i;
    Arena* arena = r->arena;
    arena_destroy(arena);
}

}  // namespace
