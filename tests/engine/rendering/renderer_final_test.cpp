// The final pass's records: each block's size as the built-in shaders declare it, and the rows of
// the effect table naming built-in variants that exist.
#include <string.h>

#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_final.h"
#include "lib/checksum.h"
#include "renderer_test_util.h"

namespace {

u32 final_test_block_size(const char* variant, const char* block) {
    GpuPipelineDesc d;
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), variant, &state, &d)) return 0;
    for (u32 i = 0; i < d.uniform_blocks.count; i++)
        if (d.uniform_blocks.items[i].name_hash == fnv1a32_cstr(block)) return d.uniform_blocks.items[i].size;
    return 0;
}

TEST(RendererFinal, blocks_match_what_the_shaders_read) {
    TestMainThread main_thread;
    EXPECT_EQ(final_test_block_size("standard_final", "_FinalParams"), sizeof(FinalConstants));
    EXPECT_EQ(final_test_block_size("final_upscale_gsr1", "_UpscaleParams"), sizeof(FinalUpscaleConstants));
    EXPECT_EQ(final_test_block_size("final_rcas", "_RcasParams"), sizeof(FinalRcasConstants));
}

TEST(RendererFinal, effect_rows_name_built_in_variants) {
    TestMainThread main_thread;
    EXPECT_EQ(renderer_final_row_name(0, 2), nullptr);
    // Grain alone: the noise row for every sharpening mode.
    for (i32 mode : {0, 1, 2}) EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_NOISE, mode), "standard_final_fx_noise");
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE, 2), "standard_final_fx_source_rcas");
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE | RENDERER_FINAL_DISPLAY, 1),
                 "standard_final_fx_source_display_cas");
    EXPECT_STREQ(renderer_final_row_name(7, 5), "standard_final_fx_source_display_noise_plain");
    for (u32 bits = 1; bits < 8; bits++)
        for (i32 mode : {0, 1, 2}) EXPECT_NE(builtin_shader_variant(renderer_final_row_name(bits, mode)), nullptr);
    for (u32 bits = 0; bits < 4; bits++) EXPECT_NE(builtin_shader_variant(renderer_final_split_name(bits)), nullptr);
    EXPECT_STREQ(renderer_final_split_name(RENDERER_FINAL_DISPLAY | RENDERER_FINAL_NOISE), "standard_final_split_display");
}

}  // namespace
